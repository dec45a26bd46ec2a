#include "vault_sync_planner/vault_sync_types.h"

#include <gtest/gtest.h>

#include <QHash>
#include <QSet>

#include <functional>
#include <random>

namespace {

using namespace vorlen::desktop::vault_sync;

RemoteNode named(const QString &name)
{
    RemoteNode node;
    node.name = name;
    return node;
}

// Every key of the reference is found with its node, no other key is, and a walk meets each
// node once.
void expect_same(const RemoteNodeTable &table, const QHash<QString, RemoteNode> &reference, int keys)
{
    ASSERT_EQ(table.size(), reference.size());
    for (int k = 0; k < keys; ++k) {
        const QString key = QStringLiteral("folder/file-%1").arg(k);
        const auto expected = reference.constFind(key);
        const auto found = table.constFind(key);
        if (expected == reference.cend()) {
            EXPECT_TRUE(found == table.cend()) << key.toStdString();
            EXPECT_FALSE(table.contains(key));
            continue;
        }
        ASSERT_TRUE(found != table.cend()) << key.toStdString();
        EXPECT_EQ(found.key(), key);
        EXPECT_EQ(found->name, expected->name);
    }
    QSet<QString> walked;
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        EXPECT_FALSE(walked.contains(it.key()));
        walked.insert(it.key());
        EXPECT_EQ(it->name, reference.value(it.key()).name);
    }
    EXPECT_EQ(walked.size(), reference.size());
}

// Removals from the middle of a run of colliding slots must leave every later node of the run
// reachable; a table that only cleared the slot lost them.
// The same with nodes under their own paths, whose keys the table reads from the nodes.
TEST(RemoteNodeTable, removals_inside_colliding_runs_keep_every_other_node_reachable)
{
    for (const bool own_paths : {false, true})
    for (const int keys : {24, 200, 3000}) {
        SCOPED_TRACE(keys);
        SCOPED_TRACE(own_paths);
        std::mt19937 random(static_cast<unsigned>(keys));
        RemoteNodeTable table;
        QHash<QString, RemoteNode> reference;
        for (int step = 0; step < keys * 20; ++step) {
            const QString key = QStringLiteral("folder/file-%1").arg(int(random() % unsigned(keys)));
            switch (random() % 4) {
            case 0:
            case 1: {
                const QString name = QStringLiteral("v%1").arg(step);
                RemoteNode node = named(name);
                if (own_paths) {
                    node.relative_path = key;
                    table.add(key, node);
                } else {
                    table.insert(key, node);
                }
                reference.insert(key, node);
                break;
            }
            case 2:
                EXPECT_EQ(table.remove(key), reference.remove(key));
                break;
            default:
                EXPECT_EQ(table.take(key).name, reference.take(key).name);
                break;
            }
            if (step % keys == 0)
                expect_same(table, reference, keys);
        }
        expect_same(table, reference, keys);
        EXPECT_EQ(table.keys_apart(), !own_paths);
        while (!reference.isEmpty()) {
            const QString key = reference.cbegin().key();
            EXPECT_TRUE(table.remove(key));
            reference.remove(key);
        }
        expect_same(table, reference, keys);
    }
}

// The planner's input takes the pass's tree by copy: a copy must share the nodes, and a change
// to either must stay its own.
TEST(RemoteNodeTable, a_copy_shares_the_nodes_until_one_side_changes)
{
    RemoteNodeTable pass_tree;
    for (int i = 0; i < 100; ++i)
        pass_tree.insert(QStringLiteral("p/%1").arg(i), named(QStringLiteral("n%1").arg(i)));
    const RemoteNodeTable planner_input = pass_tree;
    EXPECT_EQ(planner_input.node(QStringLiteral("p/7")), std::as_const(pass_tree).node(QStringLiteral("p/7")));

    RemoteNodeTable edited = pass_tree;
    edited[QStringLiteral("p/7")].name = QStringLiteral("changed");
    edited[QStringLiteral("p/new")].name = QStringLiteral("added");
    EXPECT_TRUE(edited.remove(QStringLiteral("p/8")));
    EXPECT_EQ(pass_tree.value(QStringLiteral("p/7")).name, QStringLiteral("n7"));
    EXPECT_FALSE(pass_tree.contains(QStringLiteral("p/new")));
    EXPECT_TRUE(pass_tree.contains(QStringLiteral("p/8")));
    EXPECT_EQ(pass_tree.size(), 100);
    EXPECT_EQ(edited.value(QStringLiteral("p/7")).name, QStringLiteral("changed"));
    EXPECT_EQ(edited.size(), 100);
    EXPECT_EQ(planner_input.node(QStringLiteral("p/9")), std::as_const(pass_tree).node(QStringLiteral("p/9")));
}

// The scan's identity table is made for the rows a root tracks and squeezed to what it found:
// after the squeeze every node must still be found, later changes must still work, and a copy
// taken before must keep its nodes.
TEST(RemoteNodeTable, a_squeeze_after_removals_keeps_every_node_and_leaves_a_copy_alone)
{
    const int keys = 3000;
    std::mt19937 random(7);
    RemoteNodeTable table;
    QHash<QString, RemoteNode> reference;
    table.reserve(4 * keys);
    for (int k = 0; k < keys; ++k) {
        const QString key = QStringLiteral("folder/file-%1").arg(k);
        table.insert(key, named(key));
        reference.insert(key, named(key));
    }
    for (int k = 0; k < 2 * keys; ++k) {
        const QString key = QStringLiteral("folder/file-%1").arg(int(random() % unsigned(keys)));
        EXPECT_EQ(table.remove(key), reference.remove(key));
    }
    const RemoteNodeTable before = table;
    const QHash<QString, RemoteNode> reference_before = reference;
    const std::size_t grown = table.slot_count();
    table.squeeze();
    EXPECT_LT(table.slot_count(), grown);
    EXPECT_GE(table.slot_count(), std::size_t(2 * reference.size()));
    expect_same(table, reference, keys);
    expect_same(before, reference_before, keys);

    for (int k = 0; k < keys; k += 3) {
        const QString key = QStringLiteral("folder/file-%1").arg(k);
        table.insert(key, named(QStringLiteral("again")));
        reference.insert(key, named(QStringLiteral("again")));
    }
    expect_same(table, reference, keys);
    expect_same(before, reference_before, keys);
    RemoteNodeTable empty;
    empty.squeeze();
    EXPECT_TRUE(empty.isEmpty());
}

} // namespace

namespace {

RemoteNode at_path(const QString &path)
{
    RemoteNode node;
    node.relative_path = path;
    node.name = path.section(QLatin1Char('/'), -1);
    return node;
}

// Every key reads back as it went in, null or empty alike, and finds its node; a walk meets each.
void expect_keys(const RemoteNodeTable &table, const QList<QString> &keys)
{
    ASSERT_EQ(table.size(), keys.size());
    for (const QString &key : keys) {
        SCOPED_TRACE(key.toStdString());
        const auto found = table.constFind(key);
        ASSERT_TRUE(found != table.cend());
        EXPECT_EQ(found.key(), key);
        EXPECT_EQ(found.key().isNull(), key.isNull());
        EXPECT_EQ(table.key_at_position(table.position_of(key)), key);
    }
    qsizetype walked = 0;
    for (auto it = table.cbegin(); it != table.cend(); ++it, ++walked)
        EXPECT_TRUE(keys.contains(it.key())) << it.key().toStdString();
    EXPECT_EQ(walked, keys.size());
}

} // namespace

// The vault tree's nodes sit under their own paths, so the table keeps no copy of those keys;
// a node under any other key, and every way in that could change a node, must still find each
// node by exactly the key it went in with, as a table with keys apart always did.
TEST(RemoteNodeTable, nodes_under_their_own_paths_keep_no_key_and_any_other_key_still_finds_its_node)
{
    // A long path, non-ASCII names, the composed and the decomposed spelling of one name, and
    // equal texts in separate buffers.
    const QString long_path = QStringList(200, QStringLiteral("segment")).join(QLatin1Char('/'));
    const QString composed = QStringLiteral("caf\u00e9.txt");
    const QString decomposed = QStringLiteral("cafe\u0301.txt");
    const QList<QString> own_paths{QStringLiteral("a.txt"), QStringLiteral("\u65e5\u672c/\u6587\u66f8.txt"),
                                   composed, decomposed, long_path};
    struct Case
    {
        const char *what;
        // Applied after the nodes under their own paths went in.
        std::function<void(RemoteNodeTable &, QList<QString> &)> then;
        bool keys_apart;
    };
    const std::vector<Case> cases{
        {"only own paths", [](RemoteNodeTable &, QList<QString> &) {}, false},
        {"an own path again, from another buffer",
         [](RemoteNodeTable &table, QList<QString> &) {
             const QString again = QString::fromUtf8("a.txt");
             table.add(again, at_path(QString::fromUtf8("a.txt")));
         },
         false},
        {"a node under another key",
         [](RemoteNodeTable &table, QList<QString> &keys) {
             table.add(QStringLiteral("./keyed//x.txt"), at_path(QStringLiteral("keyed/x.txt")));
             keys.append(QStringLiteral("./keyed//x.txt"));
         },
         true},
        {"a node without a path",
         [](RemoteNodeTable &table, QList<QString> &keys) {
             table.add(QStringLiteral("unnamed"), RemoteNode{});
             keys.append(QStringLiteral("unnamed"));
         },
         true},
        {"an empty path under the null key",
         [](RemoteNodeTable &table, QList<QString> &keys) {
             table.add(QString(), at_path(QLatin1String("")));
             keys.append(QString());
         },
         true},
        {"a node changed in place",
         [](RemoteNodeTable &table, QList<QString> &) {
             table[QStringLiteral("a.txt")].relative_path = QStringLiteral("moved.txt");
         },
         true},
        {"a node taken out",
         [composed](RemoteNodeTable &table, QList<QString> &keys) {
             EXPECT_EQ(table.take(composed).name, composed);
             keys.removeOne(composed);
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RemoteNodeTable table;
        QList<QString> keys;
        for (const QString &path : own_paths) {
            table.add(path, at_path(path));
            keys.append(path);
        }
        const RemoteNodeTable before = table;
        c.then(table, keys);
        EXPECT_EQ(table.keys_apart(), c.keys_apart);
        expect_keys(table, keys);
        EXPECT_FALSE(before.keys_apart());
        expect_keys(before, own_paths);
        EXPECT_FALSE(table.contains(QStringLiteral("moved.txt")));
        EXPECT_NE(table.node(composed), table.node(decomposed));
        if (!table.keys_apart()) {
            // The key is the node's own text, not a copy of it.
            for (auto it = table.cbegin(); it != table.cend(); ++it)
                EXPECT_EQ(it.key().constData(), it->relative_path.constData());
        }
    }
}
