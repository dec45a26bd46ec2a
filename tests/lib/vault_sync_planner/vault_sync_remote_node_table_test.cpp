#include "vault_sync_planner/vault_sync_types.h"

#include <gtest/gtest.h>

#include <QHash>
#include <QSet>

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
TEST(RemoteNodeTable, removals_inside_colliding_runs_keep_every_other_node_reachable)
{
    for (const int keys : {24, 200, 3000}) {
        SCOPED_TRACE(keys);
        std::mt19937 random(static_cast<unsigned>(keys));
        RemoteNodeTable table;
        QHash<QString, RemoteNode> reference;
        for (int step = 0; step < keys * 20; ++step) {
            const QString key = QStringLiteral("folder/file-%1").arg(int(random() % unsigned(keys)));
            switch (random() % 4) {
            case 0:
            case 1: {
                const QString name = QStringLiteral("v%1").arg(step);
                table.insert(key, named(name));
                reference.insert(key, named(name));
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
