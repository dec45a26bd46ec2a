/*
 * Checks the lookup tables the sync planner builds before it decides anything, and the plans that
 * rest on them. Most tests describe a local folder, a vault and its saved rows with
 * PlanInputBuilder, run the planner as far as Through::Aliases, and query the PlannerState that
 * comes back. The tests on thousands of files compare whole plans from plan_sync with those of a
 * small folder holding the same changes, or with a stored digest. The last tests drive the text
 * sort and RecordIndex directly, against QString's comparison and a QHash. A state refers to
 * strings and rows inside its input, so each test keeps the input in a variable that outlives the
 * state.
 */
#include "plan_input_builder.h"
#include "vault_sync_planner/vault_sync_planner_p.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

namespace vorlen::desktop::vault_sync {
namespace vault_sync_planner_indexes_test {

using vault_sync_planner_testing::default_id;
using vault_sync_planner_testing::describe_plan;
using vault_sync_planner_testing::joined;
using vault_sync_planner_testing::plan_text;
using vault_sync_planner_testing::PlanInputBuilder;
using vault_sync_planner_testing::run_through;
using vault_sync_planner_testing::Through;

// The paths of the walk over the vault tree, in its order; each node is the one the index
// holds at its path.
QStringList remote_walk_paths(const planner::PlannerState &state)
{
    QStringList paths;
    for (const RemoteNode *node : state.remote_nodes_in_order) {
        // The comparison is by address, not by content: two nodes that share a path would look
        // alike as text, but the index holds one of them, so a walk that still listed the other
        // would fail here. The check is an EXPECT because gtest's ASSERT macros return without a
        // value and cannot stand in a function that returns a list.
        EXPECT_EQ(state.remote_by_path.find(node->relative_path), node)
            << node->relative_path.toStdString();
        paths.append(node->relative_path);
    }
    return paths;
}

// One question to local_path_exists: the volume's case rule, the path asked for and the answer
// expected. The local tree is the same for each row of the table, so a difference between answers
// comes from the rule or the probe.
struct ExistsCase
{
    const char *name;
    bool case_insensitive;
    const char *probe;
    bool exists;
};

TEST(VaultSyncPlannerIndexes, FoldedPeersAndLocalExistenceFollowTheVolume)
{
    const ExistsCase cases[] = {
        {"insensitive: other case found", true, "a/b.TXT", true},
        {"insensitive: exact name found", true, "a/b.txt", true},
        {"insensitive: folder found by case", true, "A", true},
        {"sensitive: other case not found", false, "a/b.TXT", false},
        {"sensitive: exact name found", false, "a/b.txt", true},
        {"sensitive: exact folder found", false, "a", true},
        {"ignored files are never found", true, "a/.DS_Store", false},
        {"partial downloads are never found", false, "a/movie.part", false},
        {"the root is never found", true, "", false},
    };
    for (const ExistsCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The input is rebuilt for each case because the case rule is part of it. The tree holds
        // a/B.txt and a/b.txt side by side, which fold to one key, so the sensitive cases show
        // that a probe matching neither spelling exactly, a/b.TXT, finds nothing even though the
        // key has two peers.
        const PlanInput input = PlanInputBuilder()
                                    .local_dir(QStringLiteral("a"))
                                    .local_file(QStringLiteral("a/B.txt"))
                                    .local_file(QStringLiteral("a/b.txt"))
                                    .local_file(QStringLiteral("a/.DS_Store"))
                                    .local_file(QStringLiteral("a/movie.part"))
                                    .with([&](PlanInput &in) { in.case_insensitive = c.case_insensitive; })
                                    .build();
        const planner::PlannerState state = run_through(input, Through::Aliases);
        // Peers are kept on every volume; only the existence test reads the volume's rule.
        EXPECT_EQ(joined(state.folded_peers.value(planner::folded_path(QStringLiteral("a/b.txt")))),
                  QStringLiteral("a/B.txt,a/b.txt"));
        // Four files go in and two are indexed: a/.DS_Store and a/movie.part are dropped, which is
        // also why probing for them by their exact names fails above.
        EXPECT_EQ(state.local_files_by_path.size(), 2);
        EXPECT_EQ(state.local_path_exists(QString::fromUtf8(c.probe)), c.exists);
    }
}

// The path sets a plan keeps (the paths it saves a row for, the paths it adopts) answer as sets
// of their texts would: a path their index holds stands by a bit of its position there, any
// other path by its text, and two spellings of one file are two paths, as two texts are.
template <typename Set>
void expect_answers_as_texts(Set &set, const char *name)
{
    // Names the set in failure output, since both sets run through the same checks and the line
    // number alone would not tell them apart.
    SCOPED_TRACE(name);
    EXPECT_EQ(set.size(), 0);
    // Five inserts hold three different paths. The input of the test below knows a/one.txt and a,
    // so those are kept by position and repeating one sets the same bit again; untracked.txt is
    // unknown there, so it is kept as a text, and inserting it twice must still leave one.
    for (const char *path : {"a/one.txt", "untracked.txt", "a/one.txt", "a", "untracked.txt"})
        set.insert(QString::fromUtf8(path));
    EXPECT_EQ(set.size(), 3);
    EXPECT_EQ(set.texts_held(), 1) << "only the path outside the index is a text";
    const struct
    {
        const char *path;
        bool held;
    } cases[] = {
        { "a/one.txt", true },
        { "a", true },
        { "untracked.txt", true },
        { "a/two.txt", false },
        { "A/one.txt", false },
        { "a/one.txt/", false },
        { "", false },
    };
    // The misses cover both ways of holding a path. a/two.txt has a position in the index but was
    // not inserted, so its bit must be clear. A/one.txt and a/one.txt/ have no position and must
    // not be folded or tidied into a/one.txt. The empty path must not match by accident.
    for (const auto &c : cases)
        EXPECT_EQ(set.contains(QString::fromUtf8(c.path)), c.held) << c.path;
}

TEST(VaultSyncPlannerIndexes, PositionedPathSetsAnswerAsTheirTextsWould)
{
    const PlanInput input = PlanInputBuilder()
                                .tracked_file(QStringLiteral("a/one.txt"))
                                .tracked_file(QStringLiteral("a/two.txt"))
                                .tracked_folder(QStringLiteral("a"))
                                .remote_folder(QStringLiteral("a"))
                                .remote_file(QStringLiteral("a/one.txt"))
                                .remote_file(QStringLiteral("a/two.txt"))
                                .build();
    // The state is not const because the checks insert into its sets. Both sets must still be
    // empty at this stage, which the helper tests first; each starts from its own empty set, so
    // filling the first does not disturb the second.
    planner::PlannerState state = run_through(input, Through::Aliases);
    expect_answers_as_texts(state.tracking_saved_paths, "saved tracking rows");
    expect_answers_as_texts(state.adopted_paths, "adopted vault files");
}

// The same visible name can be written with one code unit for the accented letter or with a plain
// e followed by a combining accent. Folding has to bring both to one key, or a file whose name was
// stored in one form would be missed when asked for in the other.
TEST(VaultSyncPlannerIndexes, PrecomposedAndDecomposedNamesAreOneLocalName)
{
    const QString precomposed = QStringLiteral("Caf\u00e9");
    const QString decomposed = QStringLiteral("Cafe\u0301");
    const PlanInput input = PlanInputBuilder()
                                .local_dir(precomposed)
                                .local_dir(decomposed)
                                .with([](PlanInput &in) { in.case_insensitive = true; })
                                .build();
    const planner::PlannerState state = run_through(input, Through::Aliases);
    // An ASSERT, because the lookup below uses the folded form of just one spelling and would mean
    // nothing if the two keys differed.
    ASSERT_EQ(planner::folded_path(precomposed), planner::folded_path(decomposed));
    EXPECT_EQ(state.folded_peers.value(planner::folded_path(precomposed)).size(), 2);
    // The probe differs from both folders in case and from one of them in composition as well, so
    // it is found only if folding removes both differences together.
    EXPECT_TRUE(state.local_path_exists(QStringLiteral("CAFE\u0301")));
    EXPECT_TRUE(planner::local_paths_equal(precomposed, decomposed, true));
    // With the case-sensitive rule the two spellings are different paths, so composition is
    // forgiven only together with case.
    EXPECT_FALSE(planner::local_paths_equal(precomposed, decomposed, false));
}

TEST(VaultSyncPlannerIndexes, FoldersAreOrderedByDepthThenCaseSensitivePath)
{
    const PlanInput input = PlanInputBuilder()
                                .local_dir(QStringLiteral("b"))
                                .local_dir(QStringLiteral("a/c"))
                                .local_dir(QStringLiteral("a"))
                                .local_dir(QStringLiteral("B"))
                                .local_dir(QStringLiteral(".vorlenfile-sync"))
                                .build();
    const planner::PlannerState state = run_through(input, Through::Aliases);
    QStringList order;
    // Depth comes first, so a/c follows b although it sorts before b as text; this puts a parent
    // ahead of what lies inside it. Within one depth the order is by code unit: the dot (0x2E)
    // comes before B (0x42), and B before a (0x61).
    for (const LocalNode &node : state.ordered_local_directories) {
        order.append(node.relative_path());
    }
    // The control folder stays in the ordered list but out of the index.
    EXPECT_EQ(order.join(u','), QStringLiteral(".vorlenfile-sync,B,a,b,a/c"));
    EXPECT_FALSE(state.local_directories_by_path.contains(QStringLiteral(".vorlenfile-sync")));
}

TEST(VaultSyncPlannerIndexes, RemoteNodesAreIndexedByTheirVaultSidePath)
{
    // The nodes are put into the input by hand rather than through the builder's own calls, so
    // that they can carry what those calls would not give: a missing path, an untidy key, an id
    // with spaces round it, and paths the planner has to leave out.
    PlanInputBuilder builder;
    builder.remote_file(QStringLiteral("docs/a.txt"))
        .with([](PlanInput &in) {
            // A node without its own path stands under its key.
            RemoteNode keyed;
            keyed.item.edit().object_id = QStringLiteral(" id-keyed ");
            keyed.item.edit().object_kind = QStringLiteral("file");
            // The key is tidied before it becomes the node's path, so ./keyed//x.txt is indexed as
            // keyed/x.txt, and the id loses its outer spaces. The lookup by id-keyed further down
            // depends on both.
            in.remote_nodes.insert(QStringLiteral("./keyed//x.txt"), keyed);
            // Ignored on the vault side, although its made-safe local name would not be.
            RemoteNode dots;
            dots.item.edit().object_id = QStringLiteral("id-dots");
            dots.item.edit().object_kind = QStringLiteral("file");
            dots.relative_path = QStringLiteral("docs/..");
            in.remote_nodes.insert(QStringLiteral("docs/.."), dots);
            RemoteNode control;
            control.item.edit().object_id = QStringLiteral("id-control");
            control.item.edit().object_kind = QStringLiteral("folder");
            control.relative_path = QStringLiteral("x/.vorlenfile-sync");
            in.remote_nodes.insert(QStringLiteral("x/.vorlenfile-sync"), control);
            // A name the local platform cannot hold is made safe.
            RemoteNode colon;
            colon.item.edit().object_id = QStringLiteral("id-colon");
            colon.item.edit().object_kind = QStringLiteral("folder");
            colon.relative_path = QStringLiteral("R:1");
            in.remote_nodes.insert(QStringLiteral("R:1"), colon);
            in.path_platform = LocalPathPlatform::Windows;
        });
    const PlanInput input = builder.build();
    // Secures the premise of the dots case: the local name made for docs/.. is an ordinary one,
    // docs/id-dots. The node's absence below can therefore come only from its vault path being
    // refused, not from its local name.
    ASSERT_EQ(materialize_relative_path(QStringLiteral("docs/.."), QStringLiteral("id-dots"),
                                        LocalPathPlatform::Windows),
              QStringLiteral("docs/id-dots"));
    const planner::PlannerState state = run_through(input, Through::Aliases);
    const QStringList walk = remote_walk_paths(state);
    // The walk goes through a set here because this test asks which nodes were kept, not in what
    // order. docs/.. and x/.vorlenfile-sync must be missing from it.
    EXPECT_EQ(joined(QSet<QString>(walk.cbegin(), walk.cend())),
        QStringLiteral("R:1,docs/a.txt,keyed/x.txt"));
    EXPECT_EQ(state.remote_by_object_id.value(QStringLiteral("id-keyed")).relative_path,
              QStringLiteral("keyed/x.txt"));
    EXPECT_FALSE(state.remote_by_object_id.contains(QStringLiteral("id-dots")));
    EXPECT_FALSE(state.remote_by_object_id.contains(QStringLiteral("id-control")));
    // A Windows file name cannot hold a colon, so the node has two names: R:1 in the vault and R_1
    // on disk. Each table is keyed by its own side's name and must lead back to the other, or a
    // local path could not be matched to its vault item.
    EXPECT_EQ(state.remote_by_path.value(QStringLiteral("R:1")).local_relative_path, QStringLiteral("R_1"));
    EXPECT_EQ(state.remote_by_local_path.value(QStringLiteral("R_1")).relative_path, QStringLiteral("R:1"));
    // The control folder is a folder too, so its id would show up here if it had been dropped from
    // the path table alone.
    EXPECT_EQ(joined(state.remote_folder_object_ids), QStringLiteral("id-colon"));
}

TEST(VaultSyncPlannerIndexes, CollidingRemoteNodesKeepTheLastInKeyOrder)
{
    PlanInputBuilder builder;
    builder.with([](PlanInput &in) {
        // Three nodes under different keys claim the one path same.txt. The winner is chosen by
        // key, so it is id-k3 even though k1 goes in after k2.
        for (const char *key : {"k2", "k1", "k3"}) {
            RemoteNode node;
            node.item.edit().object_id = QStringLiteral("id-") + QString::fromLatin1(key);
            node.item.edit().object_kind = QStringLiteral("file");
            node.relative_path = QStringLiteral("same.txt");
            in.remote_nodes.insert(QString::fromLatin1(key), node);
        }
    });
    const PlanInput input = builder.build();
    // The same input is worked out three times and must give the same winner each time: a choice
    // that hung on the iteration order of a table could change from one state to the next.
    for (int round = 0; round < 3; ++round) {
        const planner::PlannerState state = run_through(input, Through::Aliases);
        EXPECT_EQ(state.remote_by_path.value(QStringLiteral("same.txt")).item->object_id,
            QStringLiteral("id-k3"));
    }
}

// A folder large enough that its indexes are built side by side gives the plan its changes give
// alone: the entries in step add nothing, and colliding vault nodes still keep the last in key
// order.
TEST(VaultSyncPlannerIndexes, LargeFoldersGiveThePlanTheirChangesGiveAlone)
{
    // Both builders get the changes through this one lambda, so the two inputs differ by the bulk
    // folder and nothing else, and any difference between the plans comes from the size of the
    // folder.
    const auto add_changes = [](PlanInputBuilder &builder) {
        builder.synced_folder(QStringLiteral("work"))
            .local_file(QStringLiteral("work/edited.txt"), 9, 2000)
            .remote_file(QStringLiteral("work/edited.txt"))
            .tracked_file(QStringLiteral("work/edited.txt"))
            .local_file(QStringLiteral("work/new.txt"))
            .local_file(QStringLiteral("work/Thumbs.db"))
            .remote_file(QStringLiteral("work/vault-only.txt"))
            .remote_file(QStringLiteral("work/gone-locally.txt"))
            .tracked_file(QStringLiteral("work/gone-locally.txt"))
            .with([](PlanInput &in) {
                // The colliding nodes sit inside the synced work folder and name it as their
                // parent, so the collision is settled in the midst of real changes and its winner
                // is visible in the plan as well as in the index.
                for (const char *key : {"k2", "k1", "k3"}) {
                    RemoteNode node;
                    node.item.edit().object_id = QStringLiteral("id-") + QString::fromLatin1(key);
                    node.item.edit().object_kind = QStringLiteral("file");
                    node.item.edit().parent_object_id = QStringLiteral("id:work");
                    node.relative_path = QStringLiteral("work/same.txt");
                    in.remote_nodes.insert(QString::fromLatin1(key), node);
                }
            });
    };
    PlanInputBuilder small;
    add_changes(small);
    PlanInputBuilder large;
    large.synced_folder(QStringLiteral("bulk"));
    // Each bulk file is in step but has a time value of its own, 1000 to 6999, so an entry
    // compared with its neighbour's values instead of its own would look changed and add a line to
    // the plan.
    for (int i = 0; i < 6000; ++i) {
        large.synced_file(QStringLiteral("bulk/f%1.txt").arg(i), 3, 1000 + i);
    }
    add_changes(large);
    const PlanInput small_input = small.build();
    const PlanInput large_input = large.build();

    const QStringList alone = describe_plan(plan_sync(small_input));
    // Guards the comparison that follows: two empty plans would also be equal and would prove
    // nothing.
    EXPECT_GE(alone.size(), 3) << plan_text(alone);
    EXPECT_EQ(plan_text(describe_plan(plan_sync(large_input))), plan_text(alone));
    const planner::PlannerState state = run_through(large_input, Through::Aliases);
    EXPECT_EQ(state.remote_by_path.value(QStringLiteral("work/same.txt")).item->object_id,
        QStringLiteral("id-k3"));
    const QStringList walk = remote_walk_paths(state);
    // Equal sizes show that the nodes which lost a collision are gone from the walk too. A longer
    // walk would visit work/same.txt more than once.
    EXPECT_EQ(walk.size(), state.remote_by_path.size());
    EXPECT_TRUE(std::is_sorted(walk.cbegin(), walk.cend()));
    // 6000 bulk files plus work/edited.txt and work/new.txt. work/Thumbs.db is ignored, and the
    // files that exist only in the vault are not counted here.
    EXPECT_EQ(state.local_files_by_path.size(), 6002);
}

// Rows saved with untidy texts (a path to normalise, an id to trim, a kind to lower) at the
// first, middle and last rows of a folder large enough that its terms are worked out side by
// side: each row's terms hold the tidy texts and find what the tidy row finds, and the rows
// whose texts are tidy already lean on the row's own.
TEST(VaultSyncPlannerIndexes, UntidyTrackedTextsAreWorkedOutInEverySlice)
{
    PlanInputBuilder builder;
    builder.synced_folder(QStringLiteral("bulk"));
    for (int i = 0; i < 6000; ++i) {
        builder.synced_file(QStringLiteral("bulk/f%1.txt").arg(i));
    }
    const QStringList untidy = { QStringLiteral("bulk/f0.txt"), QStringLiteral("bulk/f3000.txt"),
        QStringLiteral("bulk/f5999.txt") };
    builder.with([&](PlanInput &in) {
        for (VaultSyncTrackedRow &row : in.tracked_items) {
            if (untidy.contains(row.relative_path)) {
                // bulk/f0.txt becomes ./bulk//f0.txt: replace changes the row's own string in
                // place, and the prefixed result is then stored back. The id gains spaces on both
                // sides and the kind becomes a spaced, capitalised File, so each text of the row
                // needs a different kind of tidying.
                row.relative_path
                    = QStringLiteral("./") + row.relative_path.replace(u'/', QStringLiteral("//"));
                row.set_local_relative_path(QStringLiteral(" ") + row.local_relative_path());
                row.object_id = QStringLiteral("  ") + row.object_id + QStringLiteral(" ");
                row.set_object_kind(QStringLiteral(" File"));
            }
        }
    });
    const PlanInput input = builder.build();
    const planner::PlannerState state = run_through(input, Through::Aliases);
    // Terms and rows are matched by position, tracked_terms.at(i) belonging to
    // tracked_items.at(i), so the sizes must agree before the loop indexes both.
    ASSERT_EQ(state.tracked_terms.size(), input.tracked_items.size());
    // Tidied texts have no home in the input, so the state has to keep them itself. With three
    // untidy rows this store cannot be empty.
    EXPECT_FALSE(state.worked_out_texts.empty());
    qsizetype seen = 0;
    for (qsizetype i = 0; i < input.tracked_items.size(); ++i) {
        const VaultSyncTrackedRow &row = input.tracked_items.at(i);
        const planner::TrackedRowTerms &terms = state.tracked_terms.at(i);
        const QString path = normalize_relative_path(row.relative_path);
        if (!untidy.contains(path)) {
            // The addresses are compared, not the texts: a tidy row's terms must point at the
            // strings inside the row instead of copying them. This saves thousands of copies, and
            // it is the reason the input must stay alive and unchanged while the state is in use.
            EXPECT_EQ(&terms.relative_path(), &row.relative_path) << path.toStdString();
            EXPECT_EQ(&terms.object_id(), &row.object_id) << path.toStdString();
            continue;
        }
        SCOPED_TRACE(path.toStdString());
        ++seen;
        EXPECT_EQ(terms.relative_path(), path);
        EXPECT_EQ(terms.local_relative_path(), path);
        EXPECT_EQ(terms.object_id(), default_id(path));
        EXPECT_EQ(terms.kind(), QStringLiteral("file"));
        EXPECT_TRUE(terms.is_file);
        ASSERT_NE(state.remote_at_path_of(terms), nullptr);
        EXPECT_EQ(state.remote_at_path_of(terms)->relative_path, path);
        // Both lookups must end at the same node object. The id was saved with spaces, so the
        // lookup by id succeeds only with the trimmed form.
        EXPECT_EQ(state.remote_by_object_id_of(terms), state.remote_at_path_of(terms));
        ASSERT_NE(state.local_file_of(terms), nullptr);
        EXPECT_EQ(state.local_file_of(terms)->relative_path(), path);
        // The tables are keyed by the tidy path but lead to the row as it was saved, at its place
        // in the input.
        EXPECT_EQ(state.tracked_by_path.find(path), &row);
        EXPECT_EQ(state.tracked_by_local_path.find(path), &row);
    }
    // The loop above skips whatever does not normalise to one of the three paths, so without this
    // count it could pass without having checked any untidy row.
    EXPECT_EQ(seen, untidy.size());
    // The walk over local files maps each file to its row's tidy path.
    for (qsizetype i = 0; i < input.local_files.size(); ++i) {
        if (untidy.contains(input.local_files.at(i).relative_path())) {
            const planner::LocalFileTerms &terms = state.local_file_terms.at(i);
            EXPECT_EQ(terms.relative_path(), input.local_files.at(i).relative_path());
            ASSERT_NE(state.tracked_of(terms), nullptr);
            // The row found still holds its untidy text, since terms are worked out beside it and
            // do not rewrite it. The path is copied into a new QString first because replace
            // changes the string it is called on, and terms hands out a shared one.
            EXPECT_EQ(state.tracked_of(terms)->relative_path, QStringLiteral("./") + QString(terms.relative_path()).replace(u'/', QStringLiteral("//")));
            EXPECT_TRUE(terms.tracked_at_local_path);
        }
    }
}

// Rows whose local path is not their vault path, at the first, middle and last rows of a large
// folder: a tidy one is read where the row holds it, an untidy one as its tidy form, and
// either finds the row by its local path and no file where none stands.
TEST(VaultSyncPlannerIndexes, ALocalPathApartFromTheRowsPathIsReadInItsOwnForm)
{
    PlanInputBuilder builder;
    builder.synced_folder(QStringLiteral("bulk"));
    for (int i = 0; i < 6000; ++i) {
        builder.synced_file(QStringLiteral("bulk/f%1.txt").arg(i));
    }
    // stored_local is the text the row is saved with and local is the tidy form expected from it.
    // Where the two are equal, nothing needs working out and the row's own string can be used.
    struct Moved
    {
        const char *path;
        const char *stored_local;
        const char *local;
    };
    const std::vector<Moved> moved{
        {"bulk/f1.txt", "moved/f1.txt", "moved/f1.txt"},
        {"bulk/f3001.txt", "./moved//f3001.txt", "moved/f3001.txt"},
        {"bulk/f5998.txt", "moved/\u00e9t\u00e9/f5998.txt", "moved/\u00e9t\u00e9/f5998.txt"},
        {"bulk/f5999.txt", "moved//\u65e5\u672c/f5999.txt", "moved/\u65e5\u672c/f5999.txt"},
    };
    builder.with([&](PlanInput &in) {
        for (VaultSyncTrackedRow &row : in.tracked_items) {
            for (const Moved &entry : moved) {
                if (row.relative_path == QString::fromUtf8(entry.path)) {
                    // Only the row is changed: the file on disk and the vault node stay under
                    // bulk/. The row therefore points at a local path where nothing stands, while
                    // its vault path still finds its node.
                    row.set_local_relative_path(QString::fromUtf8(entry.stored_local));
                }
            }
        }
    });
    const PlanInput input = builder.build();
    const planner::PlannerState state = run_through(input, Through::Aliases);
    qsizetype seen = 0;
    for (qsizetype i = 0; i < input.tracked_items.size(); ++i) {
        const VaultSyncTrackedRow &row = input.tracked_items.at(i);
        const planner::TrackedRowTerms &terms = state.tracked_terms.at(i);
        const auto entry = std::find_if(moved.cbegin(), moved.cend(),
            [&](const Moved &m) { return row.relative_path == QString::fromUtf8(m.path); });
        if (entry == moved.cend()) {
            continue;
        }
        SCOPED_TRACE(row.relative_path.toStdString());
        ++seen;
        const QString local = QString::fromUtf8(entry->local);
        EXPECT_EQ(&terms.relative_path(), &row.relative_path);
        EXPECT_EQ(terms.local_relative_path(), local);
        // The terms may share the row's string exactly when it is tidy already. For moved/f1.txt
        // both sides are true; for ./moved//f3001.txt the tidy form is a different text, so both
        // sides must be false.
        EXPECT_EQ(&terms.local_relative_path() == &row.local_relative_path(),
            row.local_relative_path() == local);
        EXPECT_EQ(&terms.object_id(), &row.object_id);
        EXPECT_TRUE(terms.is_file);
        // Nothing was ever put under moved/, so neither a file nor a folder may be found. Finding
        // bulk/f1.txt here would mean the lookup had used the row's vault path in place of its
        // local one.
        EXPECT_EQ(state.local_file_of(terms), nullptr);
        EXPECT_EQ(state.local_directory_of(terms), nullptr);
        ASSERT_NE(state.remote_at_path_of(terms), nullptr);
        EXPECT_EQ(state.remote_at_path_of(terms)->relative_path, row.relative_path);
        EXPECT_EQ(state.tracked_by_local_path.find(local), &row);
        EXPECT_EQ(state.tracked_by_path.find(row.relative_path), &row);
        // The table of local paths must not know the row by its vault path as well, or the file
        // still lying there would be taken for this row's copy.
        EXPECT_FALSE(state.tracked_by_local_path.contains(row.relative_path));
    }
    EXPECT_EQ(seen, qsizetype(moved.size()));
}

// Changes of each kind spread through a folder large enough that its walks are decided side by
// side, at its first, middle and last entries: the plan is the one the changes give alone, in
// the same order, with the same counts, whichever slice holds them.
struct SpreadCase
{
    const char *name;
    // Adds the changes of one spot, each named with the prefix.
    std::function<void(PlanInputBuilder &, const QString &)> changes;
};

TEST(VaultSyncPlannerIndexes, ChangesSpreadThroughALargeFolderPlanAsAlone)
{
    const SpreadCase cases[] = {
        {"edited and new files upload and hold the downloads back",
         [](PlanInputBuilder &b, const QString &p) {
             // The case's name gives what is at stake: the downloads of a folder are held back
             // while it has uploads. vault-only.txt is such a download, so the deferred counts
             // compared at the end matter here as much as the actions.
             b.local_file(p + QStringLiteral("edited.txt"), 9, 2000)
                 .remote_file(p + QStringLiteral("edited.txt"))
                 .tracked_file(p + QStringLiteral("edited.txt"))
                 .local_file(p + QStringLiteral("new.txt"))
                 .remote_file(p + QStringLiteral("vault-only.txt"));
         }},
        {"vault files download beside files in step",
         [](PlanInputBuilder &b, const QString &p) {
             b.remote_file(p + QStringLiteral("vault-only.txt"))
                 .local_file(p + QStringLiteral("revised.txt"))
                 .remote_file(p + QStringLiteral("revised.txt"), 3, 2)
                 .tracked_file(p + QStringLiteral("revised.txt"));
         }},
        {"a vault deletion trashes the copy and a local one is first seen",
         [](PlanInputBuilder &b, const QString &p) {
             // The two halves mirror each other. The first file has a copy and a row, but its
             // vault node is replaced by a tombstone; the second has a node and a row, but no file
             // on disk.
             b.local_file(p + QStringLiteral("deleted-in-vault.txt"))
                 .tracked_file(p + QStringLiteral("deleted-in-vault.txt"))
                 .tombstone(QStringLiteral("file"), p + QStringLiteral("deleted-in-vault.txt"))
                 .remote_file(p + QStringLiteral("deleted-here.txt"))
                 .tracked_file(p + QStringLiteral("deleted-here.txt"));
         }},
        {"rows are refreshed and untracked copies are adopted or kept apart",
         [](PlanInputBuilder &b, const QString &p) {
             // new-identity.txt has an identity its row lacks. proven.txt and unproven.txt exist
             // on both sides without a row and differ in one thing: the first is listed in
             // content_matches, so its copies are known to be equal.
             b.local_file(p + QStringLiteral("new-identity.txt"), 3, 1000, QStringLiteral("v1:0:0:n"))
                 .remote_file(p + QStringLiteral("new-identity.txt"))
                 .tracked_file(p + QStringLiteral("new-identity.txt"))
                 .local_file(p + QStringLiteral("proven.txt"))
                 .remote_file(p + QStringLiteral("proven.txt"))
                 .local_file(p + QStringLiteral("unproven.txt"))
                 .remote_file(p + QStringLiteral("unproven.txt"))
                 .with([p](PlanInput &in) {
                     in.content_matches.insert(p + QStringLiteral("proven.txt"));
                 });
         }},
        {"a local rename is replayed in the vault and a swap is left alone",
         [](PlanInputBuilder &b, const QString &p) {
             // renamed-here.txt carries the identity saved in the row of named-before.txt, which
             // no longer exists on disk: that is the trace of a rename. one.txt and two.txt carry
             // each other's saved identity, with both names still taken. The prefix is part of
             // each identity, so a file of one spot cannot be matched to a row of another.
             b.local_file(p + QStringLiteral("renamed-here.txt"), 3, 1000, QStringLiteral("v1:0:0:r") + p)
                 .remote_file(p + QStringLiteral("named-before.txt"))
                 .tracked_file(p + QStringLiteral("named-before.txt"), 3, 1000, 1, {}, QStringLiteral("v1:0:0:r") + p)
                 .local_file(p + QStringLiteral("one.txt"), 3, 1000, QStringLiteral("v1:0:0:2") + p)
                 .local_file(p + QStringLiteral("two.txt"), 3, 1000, QStringLiteral("v1:0:0:1") + p)
                 .remote_file(p + QStringLiteral("one.txt"))
                 .remote_file(p + QStringLiteral("two.txt"))
                 .tracked_file(p + QStringLiteral("one.txt"), 3, 1000, 1, {}, QStringLiteral("v1:0:0:1") + p)
                 .tracked_file(p + QStringLiteral("two.txt"), 3, 1000, 1, {}, QStringLiteral("v1:0:0:2") + p);
         }},
        {"a vault rename is followed or replaced",
         [](PlanInputBuilder &b, const QString &p) {
             // The rename is on the vault side: the row and the node share an object id but not a
             // name, while the local file still has the old name and the identity its row expects.
             b.local_file(p + QStringLiteral("old-name.txt"), 3, 1000, QStringLiteral("v1:0:0:o"))
                 .tracked_file(p + QStringLiteral("old-name.txt"), 3, 1000, 1, QStringLiteral("id-moved-") + p,
                               QStringLiteral("v1:0:0:o"))
                 .remote_file(p + QStringLiteral("new-name.txt"), 3, 1, QStringLiteral("id-moved-") + p);
         }},
    };
    const QStringList spots{QStringLiteral("a"), QStringLiteral("f03000x"), QStringLiteral("z")};
    for (const SpreadCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The folder's own entries are in step; the spots' names sort first, amid and last, and
        // stand there in the scan too.
        PlanInputBuilder small;
        PlanInputBuilder large;
        small.synced_folder(QStringLiteral("bulk"));
        large.synced_folder(QStringLiteral("bulk"));
        const auto spot_changes = [&c](PlanInputBuilder &b, const QString &spot) {
            c.changes(b, QStringLiteral("bulk/") + spot + QStringLiteral("-"));
        };
        for (int i = 0; i < 6000; ++i) {
            // The first spot goes in before any bulk file, the second before file 3000 and the
            // third after the loop, so the order in which entries are added follows the order of
            // their names.
            if (i == 0 || i == 3000) {
                spot_changes(large, spots.at(i == 0 ? 0 : 1));
            }
            // The number is padded to five digits so that text order is number order. Unpadded,
            // f10 would sort before f2; padded, the names starting with f03000x- fall between
            // f03000.txt and f03001.txt, in the middle of the folder.
            large.synced_file(QStringLiteral("bulk/f%1.txt").arg(i, 5, 10, QLatin1Char('0')), 3, 1000 + i);
        }
        spot_changes(large, spots.at(2));
        for (const QString &spot : spots) {
            spot_changes(small, spot);
        }
        // Each input is a temporary that is gone at the end of its statement, so a plan has to own
        // all it holds. A PlannerState could not be got this way, since it refers to its input.
        const Plan alone = plan_sync(small.build());
        const Plan spread = plan_sync(large.build());
        EXPECT_FALSE(alone.actions.isEmpty());
        EXPECT_EQ(plan_text(describe_plan(spread)), plan_text(describe_plan(alone)));
        EXPECT_EQ(spread.deferred_uploads, alone.deferred_uploads);
        EXPECT_EQ(spread.deferred_downloads, alone.deferred_downloads);
        EXPECT_EQ(spread.follow_up_requested, alone.follow_up_requested);
    }
}

// A local path and the vault path it should map to. The names differ where a known folder has
// another name in the vault, and are equal where the path is taken over as it is.
struct MappingCase
{
    const char *name;
    const char *local;
    const char *remote;
};

TEST(VaultSyncPlannerIndexes, LocalPathsMapThroughTheirNearestKnownAncestor)
{
    // The longest known ancestor is swapped for its vault name and the rest is kept: for x/y/z,
    // neither x/y/z nor x/y is known, x maps to X, and y/z is put back behind it. With no known
    // ancestor the path comes back unchanged.
    const MappingCase cases[] = {
        {"below a tracked folder with another vault name", "x/y/z", "X/y/z"},
        {"the tracked folder itself", "x", "X"},
        {"below a made-safe vault folder", "R_1/f.txt", "R:1/f.txt"},
        {"nothing known", "p/q/r", "p/q/r"},
        {"a top-level name maps to itself", "top", "top"},
        {"the root", "", ""},
    };
    const PlanInput input = PlanInputBuilder()
                                .with([](PlanInput &in) {
                                    // The row is written as a DesktopVaultSyncItem, whose fields
                                    // are set directly, and turns into the input's row type when
                                    // it is appended. Its vault name X and local name x differ in
                                    // case only, which is enough to tell the two sides apart.
                                    DesktopVaultSyncItem row;
                                    row.relative_path = QStringLiteral("X");
                                    row.local_relative_path = QStringLiteral("x");
                                    row.object_id = QStringLiteral("id-x");
                                    row.object_kind = QStringLiteral("folder");
                                    in.tracked_items.append(row);
                                    // This node has no row, so R_1 can be mapped back to R:1 only
                                    // through the vault node's made-safe local name.
                                    RemoteNode colon;
                                    colon.item.edit().object_id = QStringLiteral("id-colon");
                                    colon.item.edit().object_kind = QStringLiteral("folder");
                                    in.remote_nodes.insert(QStringLiteral("R:1"), colon);
                                    in.path_platform = LocalPathPlatform::Windows;
                                })
                                .build();
    const planner::PlannerState state = run_through(input, Through::Aliases);
    for (const MappingCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(state.remote_path_for_local_path(QString::fromUtf8(c.local)), QString::fromUtf8(c.remote));
    }
}

// An item that waits on an intent needs its folders to stay where they are, so these are collected
// on both sides. The item's own path is not in the sets, and quiet, whose file has no intent, must
// not appear either.
TEST(VaultSyncPlannerIndexes, AnIntentProtectsOnlyTheAncestorsOfItsItem)
{
    struct Case
    {
        const char *name;
        bool case_insensitive;
        const char *remote;
        const char *local;
    };
    const Case cases[] = {
        {"case-sensitive", false, "F/G", "F/G"},
        {"case-insensitive keys are folded", true, "F/G", "f/g"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const PlanInput input = PlanInputBuilder()
                                    .tracked_file(QStringLiteral("F/G/g.txt"))
                                    .remote_file(QStringLiteral("H/h.txt"), 3, 1, QStringLiteral("id-h"))
                                    .tracked_file(QStringLiteral("quiet/q.txt"))
                                    .with([&](PlanInput &in) {
                                        in.case_insensitive = c.case_insensitive;
                                        // The first id is found through a saved row and the second
                                        // through a vault node that has no row, so both sources
                                        // have to be searched.
                                        in.pending_intent_object_ids = {QStringLiteral("id:F/G/g.txt"),
                                                                        QStringLiteral("id-h")};
                                    })
                                    .build();
        const planner::PlannerState state = run_through(input, Through::Aliases);
        EXPECT_EQ(joined(state.protected_remote_ancestors), QStringLiteral("F,F/G,H"));
        // The vault side keeps its spelling under either rule. The local side is folded on a
        // case-insensitive volume, so whoever looks up a path in that set has to fold it first.
        EXPECT_EQ(joined(state.protected_local_ancestors),
                  QString::fromUtf8(c.case_insensitive ? "f,f/g,h" : "F,F/G,H"));
    }
}

// A pending deletion names an object id, and the planner needs to know which paths it covers. When
// the id cannot be turned into a path, this is flagged instead of being passed over in silence.
TEST(VaultSyncPlannerIndexes, PendingDeleteSubtreesAreFoundOnceFromRootsRowsOrChildren)
{
    struct Case
    {
        const char *name;
        std::function<void(PlanInput &)> change;
        const char *subtrees;
        bool unlocated;
    };
    const auto pending = [](std::initializer_list<const char *> ids) {
        // The list's array ends with the call that gives it: the change keeps its own copy.
        return [kept = std::vector<const char *>(ids)](PlanInput &in) {
            for (const char *id : kept) {
                in.pending_delete_root_ids.insert(QString::fromLatin1(id));
            }
        };
    };
    // Each subtree is written as vault path, bar, local path. r|r-local shows the two sides
    // staying apart, and the spaces round that entry's id do no harm.
    const Case cases[] = {
        {"two tracked children of an untracked pending folder add it once",
         pending({"id:p"}), "p|p", false},
        {"a tracked pending folder", pending({"id:t"}), "t|t", false},
        {"an id nothing locates", pending({"id:nowhere"}), "", true},
        {"a root entry with its paths",
         [](PlanInput &in) {
             in.pending_delete_roots.append(
                 PendingDeleteRoot{QStringLiteral(" id-r "), QStringLiteral("r"), QStringLiteral("r-local")});
         },
         "r|r-local", false},
        {"a root entry without paths stays unlocated",
         [](PlanInput &in) { in.pending_delete_roots.append(PendingDeleteRoot{QStringLiteral("id-r"), {}, {}}); },
         "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // p has no row of its own, so it can be located only through the rows of its children, and
        // both of them lead to it. t has a row, which gives its paths directly.
        const PlanInput input = PlanInputBuilder()
                                    .tracked_file(QStringLiteral("p/one.txt"))
                                    .tracked_file(QStringLiteral("p/two.txt"))
                                    .tracked_folder(QStringLiteral("t"))
                                    .with(c.change)
                                    .build();
        const planner::PlannerState state = run_through(input, Through::Aliases);
        EXPECT_EQ(joined(state.pending_delete_subtrees), QString::fromUtf8(c.subtrees));
        // Set for id:nowhere and for the root entry without paths. An empty list of subtrees
        // therefore does not by itself mean that nothing is pending.
        EXPECT_EQ(state.pending_delete_unlocated, c.unlocated);
    }
}

TEST(VaultSyncPlannerIndexes, ActiveTransfersCoverTheirFoldersOnly)
{
    const PlanInput input = PlanInputBuilder()
                                .with([](PlanInput &in) {
                                    // The first path needs tidying to a/b/f.bin. The second is
                                    // blank and must be dropped: kept as an empty path, it would
                                    // stand for the root.
                                    in.active_transfer_paths = {QStringLiteral("./a/b/f.bin"), QStringLiteral(" ")};
                                })
                                .build();
    const planner::PlannerState state = run_through(input, Through::Aliases);
    EXPECT_EQ(joined(state.active_paths), QStringLiteral("a/b/f.bin"));
    EXPECT_TRUE(state.has_active_transfer_at_or_below(QStringLiteral("a")));
    EXPECT_TRUE(state.has_active_transfer_at_or_below(QStringLiteral("a/b/f.bin")));
    // a/b/f is a prefix of the active path as text but not a folder above it, so the test has to
    // stop at a slash or at the end. The empty path is refused too, although everything lies below
    // the root.
    EXPECT_FALSE(state.has_active_transfer_at_or_below(QStringLiteral("a/b/f")));
    EXPECT_FALSE(state.has_active_transfer_at_or_below(QStringLiteral("a/bc")));
    EXPECT_FALSE(state.has_active_transfer_at_or_below(QString()));
    EXPECT_TRUE(state.has_active_transfer_at(QStringLiteral("a/b/f.bin")));
    // This query answers for the transfer's own path and not for its folders, unlike the one
    // above.
    EXPECT_FALSE(state.has_active_transfer_at(QStringLiteral("a/b")));
}

TEST(VaultSyncPlannerIndexes, PathTestsCompareWholeSegments)
{
    // A path counts as its own descendant or as one below when the other path ends at a segment
    // boundary: a/b covers a/b/c but not a/bc. An empty ancestor covers nothing, and case counts
    // unless the local variant is told otherwise.
    EXPECT_TRUE(planner::path_is_same_or_descendant(QStringLiteral("a/b/c"), QStringLiteral("a/b")));
    EXPECT_FALSE(planner::path_is_same_or_descendant(QStringLiteral("a/bc"), QStringLiteral("a/b")));
    EXPECT_FALSE(planner::path_is_same_or_descendant(QStringLiteral("a"), QString()));
    EXPECT_FALSE(planner::path_is_same_or_descendant(QStringLiteral("A/b"), QStringLiteral("a")));
    EXPECT_TRUE(planner::local_path_is_same_or_descendant(QStringLiteral("A/b"), QStringLiteral("a"), true));
    EXPECT_FALSE(planner::local_path_is_same_or_descendant(QStringLiteral("A/b"), QStringLiteral("a"), false));
    EXPECT_EQ(planner::normalized_object_kind(QStringLiteral(" Directory ")), QStringLiteral("folder"));
    EXPECT_EQ(planner::normalized_object_kind(QStringLiteral("File")), QStringLiteral("file"));
    // No kind stays no kind: it is not replaced with file or folder by default.
    EXPECT_EQ(planner::normalized_object_kind(QString()), QString());
}


// A folder of `count` files in a few folders (case and composition variants among them), the
// first `busy` of them each in a state drawn from `seed`, the rest in step: in step, edited on either side, gone from the disk, deleted
// in the vault, moved on either side, new on either side, beside a name the vault had to rename,
// or beside a local name that differs only in case.
PlanInput generated_tree(std::uint32_t seed, int count, int busy, bool case_insensitive)
{
    // The sequence depends on the seed alone, in unsigned arithmetic that wraps at 32 bits, so it
    // is the same on each platform. The digests below rest on it: adding, removing or reordering a
    // draw changes the trees from that point on.
    std::uint32_t draw = seed;
    const auto next = [&draw](std::uint32_t bound) {
        draw = draw * 1664525u + 1013904223u;
        // The lowest eight bits are dropped because the low bits of such a generator repeat in
        // very short cycles; the lowest one simply alternates.
        return (draw >> 8) % bound;
    };
    const QStringList folders{QStringLiteral("docs"), QStringLiteral("Docs"), QStringLiteral("d/e"),
                              QString::fromUtf8("caf\xc3\xa9"), QString::fromUtf8("cafe\xcc\x81"),
                              QStringLiteral("x/y/z")};
    PlanInputBuilder builder;
    // The folders between, d, x and x/y, are added as well, so that each nested folder has its
    // parent in the tree. The two accented spellings follow separately.
    for (const char *folder : {"docs", "Docs", "d", "d/e", "x", "x/y", "x/y/z"}) {
        builder.synced_folder(QString::fromUtf8(folder));
    }
    builder.synced_folder(folders.at(3)).synced_folder(folders.at(4));
    for (int i = 0; i < count; ++i) {
        const QString folder = folders.at(qsizetype(next(std::uint32_t(folders.size()))));
        const QString name = QStringLiteral("f%1.txt").arg(i);
        const QString path = folder + u'/' + name;
        // Drawn for each file, even where the state does not use it, so the number of draws does
        // not depend on the state chosen. The name begins with m, so it differs from the file's
        // own name even when the same folder is drawn twice.
        const QString elsewhere = folders.at(qsizetype(next(std::uint32_t(folders.size())))) + QStringLiteral("/m%1.txt").arg(i);
        const QString identity = QStringLiteral("1:%1").arg(i + 100);
        // Files from busy onwards take state 11 without a draw and fall to the default branch. For
        // busy files 10 and 11 both land there, so about two in twelve of them are in step too.
        switch (i < busy ? next(12) : 11) {
        case 0:
            builder.local_file(path, 5, 2000 + i).remote_file(path).tracked_file(path);
            break;
        case 1:
            builder.local_file(path).remote_file(path, 4, 2).tracked_file(path);
            break;
        case 2:
            builder.remote_file(path).tracked_file(path);
            break;
        case 3:
            builder.local_file(path).tracked_file(path).tombstone(QStringLiteral("file"), path);
            break;
        case 4:
            // A move on disk: the file lies elsewhere with the identity that the row saved for the
            // old path, and the vault still has the old path.
            builder.local_file(elsewhere, 3, 1000, identity).remote_file(path).tracked_file(path, 3, 1000, 1, {}, identity);
            break;
        case 5:
            // A move in the vault: the node lies elsewhere but keeps the id belonging to the row's
            // path, while the disk still has the old path.
            builder.local_file(path).tracked_file(path).remote_file(elsewhere, 3, 1, default_id(path));
            break;
        case 6:
            builder.local_file(path);
            break;
        case 7:
            builder.remote_file(path);
            break;
        case 8:
            // Adds a second node whose name in the vault is the same as the first one's but whose
            // path is set apart, such as docs/f7.txt (2), with a note of the path it duplicates.
            // It copies its parent from the node at path, so synced_file has to come before this
            // callback.
            builder.synced_file(path).with([path, i](PlanInput &input) {
                RemoteNode node;
                node.item.edit().object_id = QStringLiteral("dup-%1").arg(i);
                node.item.edit().parent_object_id
                    = input.remote_nodes.value(path).item->parent_object_id;
                node.item.edit().object_kind = QStringLiteral("file");
                node.item.edit().plain_byte_size = 3;
                node.item.edit().object_version = 1;
                node.name = file_name(path);
                node.relative_path = path + QStringLiteral(" (2)");
                node.set_duplicate_of(path);
                input.remote_nodes.insert(node.relative_path, node);
            });
            break;
        case 9:
            // For f7.txt this adds F7.TXT to the same folder, on disk only. It is a separate file
            // under the case-sensitive rule and folds to the same name under the other.
            builder.synced_file(path, 3, 1000 + i).local_file(folder + u'/' + name.toUpper());
            break;
        default:
            builder.synced_file(path, 3, 1000 + i, identity);
            break;
        }
    }
    builder.with([case_insensitive](PlanInput &input) { input.case_insensitive = case_insensitive; });
    return builder.build();
}

// The arguments of one generated tree and the digest its plan must have. A digest belongs to
// exactly these values, so changing any of them calls for a new one.
struct GeneratedTreeCase
{
    std::uint32_t seed;
    int count;
    int busy;
    bool case_insensitive;
    // SHA-256 of the plan as text, from the planner before its indexes held keys by address.
    const char *digest;
};

TEST(VaultSyncPlannerIndexes, GeneratedTreesPlanAsBeforeTheIndexesHeldKeysByAddress)
{
    // The large trees pass the size from which the indexes are built side by side.
    const GeneratedTreeCase cases[] = {
        {1, 60, 60, false, "04bc244ec85a1082fdb117427b155e6dee5d297003910842d22be97a00382302"},
        {2, 60, 60, true, "25d9d71e31847ea6a0d9f6a19b9802a7e2da7c96205a8db4ade85f060d37baf4"},
        {3, 400, 400, true, "9bb7785258bd45b2925307d4380ed96ed3f15a07016390387252b767a42dfe24"},
        {4, 400, 400, false, "61c8596d98a7f2f885f423a955bd76be67fd954decb6b8fd328da8db9db1c79e"},
        {5, 4200, 300, false, "9592af2b780f811872596f8f8f88b6b7407a7536bc2663283c2ecbe5f8da6883"},
        {6, 4200, 300, true, "e1dbe321df6ba32868d3ef62f7a08b96136574d42a948e9d0e7451466d4a6047"},
    };
    for (const GeneratedTreeCase &tree : cases) {
        SCOPED_TRACE(testing::Message() << "seed " << tree.seed << ", " << tree.count << " files");
        const PlanInput input = generated_tree(tree.seed, tree.count, tree.busy, tree.case_insensitive);
        // The stages the indexes serve; the names the vault holds as one are held back before them.
        const QStringList plan = describe_plan(planner::plan_stages(input));
        // Keeps a tree from passing with a nearly empty plan: 400 busy files, for instance, must
        // give more than 100 lines.
        EXPECT_GT(plan.size(), tree.busy / 4);
        // The full planner must give the same lines in the same order, apart from the Skip lines
        // it adds for names that collide in the vault. These are taken out before the comparison;
        // anything else it added, dropped or moved would show.
        QStringList whole = describe_plan(plan_sync(input));
        whole.erase(std::remove_if(whole.begin(), whole.end(),
                        [](const QString &line) {
                            return line.startsWith(QStringLiteral("Skip "))
                                && line.endsWith(QStringLiteral(" reason=vault-name-collision"));
                        }),
            whole.end());
        EXPECT_EQ(whole, plan);
        // The digest covers the text of the plan, so it also changes when describe_plan or
        // plan_text words a line differently, even if the planner decides the same. The comparison
        // just above does not depend on the wording, which helps to tell the two apart.
        const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(plan_text(plan)),
                                                           QCryptographicHash::Sha256).toHex();
        EXPECT_EQ(digest.toStdString(), tree.digest);
    }
}

// The walk order's sort against QString's own comparison, on texts that share long prefixes,
// end inside another, repeat, or hold units on either side of the surrogates.
TEST(VaultSyncPlannerIndexes, TextOrderIsTheOrderQStringComparisonGives)
{
    // Builds a string from raw UTF-16 units with an explicit length, so a zero unit inside it
    // counts as text instead of ending it, and unpaired surrogates can be written too.
    const auto text = [](std::initializer_list<char16_t> units) { return QString(reinterpret_cast<const QChar *>(units.begin()), qsizetype(units.size())); };
    // QString compares by UTF-16 unit, not by code point: the pair 0xd83d 0xde00 sorts before
    // 0xe000 although the character it encodes has the higher code point. a/b stands here twice to
    // test ties, and the top00 paths differ only in where they end.
    QStringList mixed{QString(), QStringLiteral("a"), QStringLiteral("a/b"), QStringLiteral("a/b"), QStringLiteral("a.b"),
                      QStringLiteral("A"), QStringLiteral("ab"), QStringLiteral("a/"), text({u'a', 0x0000}),
                      text({u'a', 0x0000, u'b'}), text({0xd83d, 0xde00}), text({0xe000}), text({0xffff}),
                      text({0xd800}), QString::fromUtf8("caf\xc3\xa9"), QString::fromUtf8("cafe\xcc\x81"),
                      QStringLiteral("top00/folder0000/file000001.txt"), QStringLiteral("top00/folder0000/file000001.tx"),
                      QStringLiteral("top00/folder0000/file000001.txt2")};
    QStringList large;
    std::uint32_t draw = 7;
    for (int i = 0; i < 9000; ++i) {
        draw = draw * 1664525u + 1013904223u;
        // Few distinct units at the end, so whole groups share prefixes of every length.
        QString path = QStringLiteral("top%1/folder%2/").arg(draw % 3).arg((draw >> 4) % 5);
        // The last part has 0 to 8 letters out of a, b and c, read from the digits of rest in base
        // three. With rest at 14 there are 14 % 9 = 5 letters: 2, 1, 1, 0, 0, which gives cbbaa.
        for (std::uint32_t rest = draw >> 8, n = rest % 9; n > 0; --n, rest /= 3) {
            path += QChar(char16_t(u'a' + rest % 3));
        }
        // Each fiftieth entry comes from the mixed list instead, taken in turn, so the awkward
        // texts also turn up, repeatedly, in a list of thousands.
        large.append(i % 50 == 0 ? mixed.at(i / 50 % mixed.size()) : path);
    }
    for (const QStringList &texts : {QStringList(), QStringList{QStringLiteral("x")}, mixed, large}) {
        SCOPED_TRACE(testing::Message() << texts.size() << " texts");
        // The views point into the strings of texts and copy nothing, so that list must stay
        // unchanged until the sort has been compared.
        std::vector<QStringView> views(texts.cbegin(), texts.cend());
        std::vector<std::uint32_t> expected(views.size());
        for (std::uint32_t i = 0; i < expected.size(); ++i) {
            expected[i] = i;
        }
        // The expected result is a list of positions, and the sort is stable: equal texts keep
        // their input order, so the two a/b entries of the mixed list must come out as 2 and then
        // 3.
        std::stable_sort(expected.begin(), expected.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return texts.at(a) < texts.at(b); });
        EXPECT_EQ(planner::ascending_text_order(views), expected);
    }
}

// Positions into a list of texts and a list of records, as the planner's sources read them.
struct TextsAndRecords
{
    using Record = int;
    // Both pointers are borrowed: the lists must outlive any index that uses them. The index
    // stores positions and asks key and record for the rest, so what stands at a position must not
    // change either while it is in use.
    const QStringList *texts = nullptr;
    const std::vector<int> *records = nullptr;
    [[nodiscard]] const QString &key(std::uint32_t position) const { return texts->at(position); }
    [[nodiscard]] const int *record(std::uint32_t position) const { return &records->at(position); }
};

// The index against a QHash given the same inserts: keys that repeat (the later record wins),
// keys that differ only in case, by a unit or by composition, empty and non-ASCII keys, texts
// equal but held apart, and growth from empty against a table reserved once.
TEST(VaultSyncPlannerIndexes, RecordIndexAnswersAsAHashGivenTheSameInserts)
{
    QStringList keys;
    std::uint32_t draw = 11;
    for (int i = 0; i < 3000; ++i) {
        draw = draw * 1664525u + 1013904223u;
        // The numbers stay below 1500, so d/1500, looked up further down, lies just past the
        // range.
        keys.append(QStringLiteral("%1/%2").arg(draw % 2 ? u'd' : u'D').arg((draw >> 8) % 1500));
    }
    // Composed and decomposed forms are different keys; so are texts one unit apart.
    keys += QStringList{QString(), QStringLiteral("caf\u00e9"), QStringLiteral("cafe\u0301"),
        QStringLiteral("\u65e5\u672c/\u6587\u4ef6"), QStringLiteral("\U0001F600.txt"), QString(),
        QStringLiteral("d/7"), QStringLiteral("caf\u00e9")};
    // The same text in a buffer of its own, so equal keys compare by content, not address.
    keys.append(QString::fromUtf8("d/7"));
    std::vector<int> records(std::size_t(keys.size()));
    for (int i = 0; i < int(records.size()); ++i) {
        // Each record holds its own position, which lets the checks below read the position
        // expected from position_of straight out of the record.
        records[std::size_t(i)] = i;
    }
    const TextsAndRecords source{&keys, &records};
    // The same inserts go into a table that grows as it fills and into one given its full size at
    // the start. Growth has to move the entries without losing one or bringing back a record that
    // was replaced.
    for (const bool reserved : {false, true}) {
        SCOPED_TRACE(reserved ? "reserved" : "grown");
        planner::RecordIndex<TextsAndRecords> index(source);
        QHash<QString, const int *> hash;
        if (reserved) {
            index.reserve(keys.size());
        }
        for (qsizetype i = 0; i < keys.size(); ++i) {
            index.insert(std::uint32_t(i));
            // QHash replaces the value when a key repeats, so it ends up pointing at the last
            // record for each key, the same rule the index has to follow.
            hash.insert(keys.at(i), &records[std::size_t(i)]);
        }
        ASSERT_EQ(index.size(), hash.size());
        QStringList seen;
        for (auto it = index.cbegin(); it != index.cend(); ++it) {
            seen.append(it.key());
            // Records are compared by address, so finding an earlier record for a repeated key
            // would count as wrong.
            EXPECT_EQ(&*it, hash.value(it.key()));
            EXPECT_EQ(it.operator->(), hash.value(it.key()));
        }
        QStringList expected = hash.keys();
        std::sort(seen.begin(), seen.end());
        std::sort(expected.begin(), expected.end());
        // Iteration order is not promised, so both lists are sorted first. Equal lists then also
        // show that a repeated key is visited once.
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(planner::sorted_keys(index), expected);
        const QStringList absent{QStringLiteral("d/1500"), QStringLiteral("d/"), QStringLiteral("x"),
            QStringLiteral("caf"), QStringLiteral("CAF\u00c9"), QStringLiteral("\U0001F601.txt")};
        // The expected answers come from the hash and not from assumptions about which keys are
        // present. The absent keys are near misses: a number just out of range, a key cut short, a
        // different case, and an emoji one unit away.
        for (const QString &key : keys + absent) {
            const int *expected_record = hash.value(key, nullptr);
            EXPECT_EQ(index.find(key), expected_record) << key.toStdString();
            EXPECT_EQ(index.contains(key), hash.contains(key));
            EXPECT_EQ(index.constFind(key) == index.cend(), !hash.contains(key));
            // A missing key gives -1, because 0 is a valid position. value, in contrast, gives 0
            // both for a missing key and for the record at position 0, so it cannot be used to
            // test for presence.
            EXPECT_EQ(index.position_of(key), expected_record ? qint64(*expected_record) : -1);
            EXPECT_EQ(index.value(key), expected_record ? *expected_record : 0);
        }
        // A sharing index answers the same; one insert later it has a table of its own, and
        // still answers once the first is gone.
        planner::RecordIndex<TextsAndRecords> shared(source);
        shared.share(index);
        EXPECT_EQ(shared.find(QStringLiteral("d/7")), index.find(QStringLiteral("d/7")));
        QStringList more = keys;
        more.append(QStringLiteral("extra"));
        std::vector<int> more_records = records;
        more_records.push_back(int(more_records.size()));
        // The new source repeats the old keys in the same places and adds one at the end, so the
        // positions taken over keep their meaning. It has to be set before the insert, because the
        // position of extra lies past the end of the first list.
        shared.set_source(TextsAndRecords{&more, &more_records});
        shared.insert(std::uint32_t(more.size() - 1));
        // The insert must not reach the index that shared its table: it still lacks the key and is
        // one entry shorter.
        EXPECT_FALSE(index.contains(QStringLiteral("extra")));
        EXPECT_EQ(shared.size(), index.size() + 1);
        { const planner::RecordIndex<TextsAndRecords> gone = std::move(index); }
        EXPECT_EQ(shared.find(QStringLiteral("extra")), &more_records.back());
        // The records now come from the second source, and the position is the last one for the
        // key: d/7 was appended at the very end of keys, and the empty key below resolves to the
        // later of its two places.
        EXPECT_EQ(shared.find(QStringLiteral("d/7")), &more_records[std::size_t(keys.size() - 1)]);
        EXPECT_EQ(shared.find(QString()), &more_records[std::size_t(keys.lastIndexOf(QString()))]);
    }
    // An index that has had no insert must answer each query without a table to look in: nothing
    // found, position -1, and begin equal to end.
    const planner::RecordIndex<TextsAndRecords> empty(source);
    EXPECT_EQ(empty.find(QStringLiteral("d/1")), nullptr);
    EXPECT_EQ(empty.position_of(QStringLiteral("d/1")), -1);
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.cbegin(), empty.cend());
}

} // namespace vault_sync_planner_indexes_test
} // namespace vorlen::desktop::vault_sync
