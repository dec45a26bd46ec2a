/*
 * Saves Vault Sync roots, tracked items, conditions and mutation intents through the SQLite state
 * store, then checks what comes back, what is refused and what a refused call leaves behind. Small
 * builder functions give complete records, and the tests vary a few fields of them. The main
 * fixture stores root r1 before the test body runs, because items and conditions that name an
 * unknown root are refused. A second, raw connection to the same database dumps the data, plants
 * triggers and alters the schema behind the store's back. Several tests also compare string
 * buffers and SQLite memory figures, so they fix how rows are held in memory as well as their
 * values.
 */
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/state/vault_sync_tracked_table.h"
#include "lib/desktop_client/state/state_store_test_support.h"

#include <QJsonValue>

#include <sqlite3.h>

#include <algorithm>
#include <tuple>

namespace vorlen::desktop {
namespace {

using testing::RawConnection;
using testing::StateStoreTest;

// Gives a root with enough metadata to be accepted; blanking its id or its local path gets it
// refused. The tracking tests compare a caller's root with the stored one by /tmp/sync, written
// there as /tmp/sync/ and /tmp/SYNC too, so a new path here has to be carried over to them.
DesktopVaultSyncRoot root(const QString &id = QStringLiteral("r1"))
{
    DesktopVaultSyncRoot r;
    r.sync_root_id = id;
    r.workspace_id = QStringLiteral("ws");
    r.vault_id = QStringLiteral("vault");
    r.scope_object_id = QStringLiteral("scope");
    r.local_path = QStringLiteral("/tmp/sync");
    r.updated_at = 50;
    return r;
}

// Gives a row under r1 whose object id comes from its path unless one is passed: a/b becomes
// obj-a/b, so distinct paths get distinct objects. The local relative path stays empty, which the
// store reads back as the relative path itself.
DesktopVaultSyncItem item(const QString &path, const QString &object = QString())
{
    DesktopVaultSyncItem i;
    i.sync_root_id = QStringLiteral("r1");
    i.relative_path = path;
    i.object_id = object.isEmpty() ? QStringLiteral("obj-") + path : object;
    i.object_kind = QStringLiteral("file");
    i.updated_at = 60;
    return i;
}

// Leaves condition_id empty on purpose: the store then derives the id from the content, so saving
// two records of equal content hits one row.
DesktopVaultSyncCondition condition()
{
    DesktopVaultSyncCondition c;
    c.sync_root_id = QStringLiteral("r1");
    c.severity = QStringLiteral("failure");
    c.category = QStringLiteral("transfer");
    c.reason = QStringLiteral("transfer-failed");
    c.relative_path = QStringLiteral("a/b.txt");
    c.message = QStringLiteral("Vault Sync download failed.");
    return c;
}

class VaultSyncTest : public StateStoreTest
{
protected:
    // A failed ASSERT here stops googletest from running the test body, so no test goes on without
    // the stored root r1.
    void SetUp() override
    {
        StateStoreTest::SetUp();
        store_ = open_store();
        QString error;
        ASSERT_TRUE(store_->save_vault_sync_root(root(), &error)) << error.toStdString();
    }
    // Owns the connection under test. Some tests reset it to close the database, either to start
    // with an empty page cache or to show that rows already read do not depend on it.
    std::unique_ptr<SqliteDesktopStateStore> store_;
};

// The id has to be the same for each report of one problem, since it decides whether a save
// updates a row or adds one. It therefore takes in only identifying fields, in normalised form,
// and leaves out texts for display, timestamps, and the workspace and vault ids.
TEST(DesktopVaultSyncCondition, IdIsStableForEqualContent)
{
    const DesktopVaultSyncCondition base = condition();
    const QString id = desktop_vault_sync_condition_id(base);
    ASSERT_EQ(id.size(), 64);
    EXPECT_EQ(id, id.toLower());
    DesktopVaultSyncCondition same = base;
    // Trimmed and lower-cased, this is the base's severity again, and the padded root id below
    // likewise becomes r1.
    same.severity = QStringLiteral("Failure ");
    same.sync_root_id = QStringLiteral(" r1 ");
    same.message = QStringLiteral("Another sentence.");
    same.display_name = QStringLiteral("b.txt");
    same.local_path = QStringLiteral("/tmp/sync/a/b.txt");
    same.workspace_id = QStringLiteral("other");
    same.vault_id = QStringLiteral("other");
    same.updated_at = 99;
    EXPECT_EQ(desktop_vault_sync_condition_id(same), id);
    DesktopVaultSyncCondition other = base;
    // Paths count with their case: A/b.txt and a/b.txt may be two files, so they must not share an
    // id.
    other.relative_path = QStringLiteral("A/b.txt");
    EXPECT_NE(desktop_vault_sync_condition_id(other), id);
    other = base;
    // A root id that is blank after trimming yields no id at all, so a condition without a root
    // cannot be mistaken for an identified one.
    other.sync_root_id = QStringLiteral(" ");
    EXPECT_TRUE(desktop_vault_sync_condition_id(other).isEmpty());

    const QJsonObject json = desktop_vault_sync_condition_to_safe_json(base);
    // A field added to this JSON has to be counted here too. Numbers are written as strings as
    // well, which is why an unresolved condition's time reads as "0" below.
    EXPECT_EQ(json.size(), 18);
    for (auto it = json.begin(); it != json.end(); ++it)
        EXPECT_TRUE(it.value().isString()) << it.key().toStdString();
    EXPECT_EQ(json.value(QStringLiteral("resolved_at")).toString(), QStringLiteral("0"));
}

// Five saves leave four rows, because the second save of the first condition lands on its existing
// row. The listing goes by severity before time: failures updated at 30 come before a warning
// updated at 100 and a note updated at 200.
TEST_F(VaultSyncTest, ConditionsSaveReadOrderAndResolve)
{
    QString error;
    DesktopVaultSyncCondition first = condition();
    first.created_at = 10;
    first.updated_at = 10;
    ASSERT_TRUE(store_->save_vault_sync_condition(first, &error)) << error.toStdString();
    DesktopVaultSyncCondition again = first;
    // Normalises to the severity already stored, so the derived id is equal and the row is
    // updated. The later created_at of 20 must not replace the first one of 10, while the new
    // message must.
    again.severity = QStringLiteral(" FAILURE");
    again.created_at = 20;
    again.updated_at = 30;
    again.message = QStringLiteral("Changed.");
    DesktopVaultSyncCondition warning = condition();
    warning.severity = QStringLiteral("warning");
    warning.updated_at = 100;
    DesktopVaultSyncCondition other = condition();
    other.severity = QStringLiteral("note");
    other.updated_at = 200;
    DesktopVaultSyncCondition explicit_id = condition();
    // An id given by the caller is used instead of a derived one, after trimming.
    explicit_id.condition_id = QStringLiteral(" abc ");
    explicit_id.relative_path = QStringLiteral("B");
    explicit_id.updated_at = 30;
    ASSERT_TRUE(store_->save_vault_sync_conditions({ again, warning, other, explicit_id }, &error))
        << error.toStdString();
    // Lookups trim the root id just as saves do, so a padded argument finds the rows of r1.
    const auto open = store_->vault_sync_conditions(QStringLiteral(" r1 "), &error);
    ASSERT_EQ(open.size(), 4U);
    EXPECT_EQ(open[0].relative_path, QStringLiteral("a/b.txt"));
    EXPECT_EQ(open[0].created_at, 10);
    EXPECT_EQ(open[0].message, QStringLiteral("Changed."));
    // Both failures were updated at 30, so this place is settled by a tie-break. Plain byte order
    // of the paths would have put B before a/b.txt.
    EXPECT_EQ(open[1].condition_id, QStringLiteral("abc"));
    EXPECT_EQ(open[2].severity, QStringLiteral("warning"));
    EXPECT_EQ(open[3].severity, QStringLiteral("note"));

    // The same id twice, once padded, and a blank one are all tolerated in a batch: the call
    // succeeds and resolves abc once.
    ASSERT_TRUE(store_->resolve_vault_sync_conditions(
        { QStringLiteral(" abc"), QStringLiteral("abc"), QStringLiteral(" ") }, 500, &error));
    // Resolving an already resolved condition succeeds but must keep the first time, so 500 stays
    // and 900 is dropped.
    ASSERT_TRUE(store_->resolve_vault_sync_condition(QStringLiteral("abc"), 900, &error));
    // Read past the store, because its listing leaves out conditions that are resolved.
    RawConnection raw(path());
    EXPECT_EQ(raw.scalar(QStringLiteral(
                  "select resolved_at from vault_sync_conditions where condition_id = 'abc'")),
        QStringLiteral("500"));
    // A time of 0 still has to resolve the rows, although 0 is also what an unresolved condition
    // carries; the empty listing after it proves that it did.
    ASSERT_TRUE(store_->resolve_vault_sync_conditions_for_root(QStringLiteral("r1"), 0, &error));
    EXPECT_TRUE(store_->vault_sync_conditions(QStringLiteral("r1")).empty());
    EXPECT_TRUE(store_->vault_sync_conditions(QStringLiteral(" ")).empty());
}

TEST_F(VaultSyncTest, ConditionsRefuseIncompleteMetadataAndUnknownRoots)
{
    RawConnection raw(path());
    // A full dump taken before the refused saves; comparing it at the end catches a stray row in
    // other tables as well.
    const QString before = testing::data_dump(raw);
    DesktopVaultSyncCondition blank_root = condition();
    blank_root.sync_root_id = QStringLiteral("  ");
    DesktopVaultSyncCondition blank_category = condition();
    blank_category.category.clear();
    QString error;
    for (const auto &c : { blank_root, blank_category }) {
        EXPECT_FALSE(store_->save_vault_sync_condition(c, &error));
        EXPECT_EQ(error, QStringLiteral("Vault Sync condition metadata is incomplete"));
    }
    DesktopVaultSyncCondition unknown = condition();
    unknown.sync_root_id = QStringLiteral("nowhere");
    // The valid condition comes first, so it would already be written when the unknown root fails.
    // The unchanged dump shows that the batch is all or nothing.
    EXPECT_FALSE(store_->save_vault_sync_conditions({ condition(), unknown }, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(testing::data_dump(raw), before);
}

// Ids are trimmed on their way in, but paths are kept to the character, since spaces at either end
// of a file name are part of that name.
TEST_F(VaultSyncTest, RootsAndItemsKeepTheirWrittenForms)
{
    QString error;
    DesktopVaultSyncRoot second = root(QStringLiteral(" r2 "));
    second.local_path = QStringLiteral("/tmp/other  ");
    // Makes r2 newer than r1, which was updated at 50. Both belong to workspace ws, and the lookup
    // by workspace has to choose r2.
    second.updated_at = 70;
    ASSERT_TRUE(store_->save_vault_sync_root(second, &error));
    EXPECT_EQ(store_->vault_sync_root_for_workspace(QStringLiteral(" ws "))->sync_root_id,
        QStringLiteral("r2"));
    EXPECT_EQ(store_->vault_sync_root(QStringLiteral("r2"))->local_path,
        QStringLiteral("/tmp/other  "));
    EXPECT_EQ(store_->vault_sync_roots().size(), 2U);
    DesktopVaultSyncRoot incomplete = root(QStringLiteral("r3"));
    // Trimming is used to judge whether a path is blank, though not to change what is stored, so a
    // lone space is refused while the trailing spaces above survive.
    incomplete.local_path = QStringLiteral(" ");
    EXPECT_FALSE(store_->save_vault_sync_root(incomplete, &error));
    EXPECT_EQ(error, QStringLiteral("Sync root metadata is incomplete"));

    DesktopVaultSyncItem padded = item(QStringLiteral(" p "));
    ASSERT_TRUE(store_->save_vault_sync_items({ item(QStringLiteral("b")), padded }, &error));
    // The blank third path fails the batch after two good items, and neither c nor d may remain:
    // the count of two further down covers only b and the padded p.
    EXPECT_FALSE(store_->save_vault_sync_items(
        { item(QStringLiteral("c")), item(QStringLiteral("d")), item(QStringLiteral("  ")) },
        &error));
    EXPECT_EQ(error, QStringLiteral("Sync item metadata is incomplete"));
    // A complete item can still be refused because its root is not stored.
    DesktopVaultSyncItem orphan = item(QStringLiteral("x"));
    orphan.sync_root_id = QStringLiteral("nowhere");
    EXPECT_FALSE(store_->save_vault_sync_item(orphan, &error));
    EXPECT_FALSE(error.isEmpty());
    auto items = store_->vault_sync_items(QStringLiteral("r1"));
    ASSERT_EQ(items.size(), 2U);
    // Rows come back ordered by path, and a space sorts before the letter b.
    EXPECT_EQ(items[0].relative_path, QStringLiteral(" p "));
    // No local path was given, so the relative path stands in for it with its spaces intact.
    EXPECT_EQ(items[0].local_relative_path, QStringLiteral(" p "));

    // The batch removal trims what it is given; the single one matches exactly.
    ASSERT_TRUE(store_->remove_vault_sync_items(QStringLiteral("r1"), { QStringLiteral(" p ") }));
    // The batch call looked for p without spaces, found no such row and still reported success, so
    // its result does not tell whether anything was deleted.
    EXPECT_EQ(store_->vault_sync_items(QStringLiteral("r1")).size(), 2U);
    ASSERT_TRUE(store_->remove_vault_sync_item(QStringLiteral("r1"), QStringLiteral(" p ")));
    EXPECT_EQ(store_->vault_sync_items(QStringLiteral("r1")).size(), 1U);
}

// While a pass runs, a control may save the same root. The pass started from older values, so its
// save may write the scan results but must not carry its old switches and path over the newer
// ones.
TEST_F(VaultSyncTest, APassOutcomeWritesItsOwnColumnsAndKeepsWhatAControlSaved)
{
    // Saved by a control: disabled, paused, moved.
    DesktopVaultSyncRoot controlled = root();
    controlled.enabled = false;
    controlled.paused = true;
    controlled.local_path = QStringLiteral("/tmp/moved");
    ASSERT_TRUE(store_->save_vault_sync_root(controlled));
    // Stands for the pass's copy of the root, which still has the old path and is neither disabled
    // nor paused. These stale values are what must not reach the stored row.
    DesktopVaultSyncRoot outcome = root();
    outcome.read_only = true;
    outcome.last_scan_at = 90;
    outcome.last_error = QStringLiteral("Vault Sync failed.");
    outcome.updated_at = 91;
    QString error;
    ASSERT_TRUE(store_->save_vault_sync_root_after_pass(outcome, &error)) << error.toStdString();
    std::optional<DesktopVaultSyncRoot> stored = store_->vault_sync_root(QStringLiteral("r1"));
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->enabled);
    // The outcome says not paused, yet the stored pause holds: a pass does not lift a pause that
    // was set while it ran.
    EXPECT_TRUE(stored->paused);
    EXPECT_EQ(stored->local_path, QStringLiteral("/tmp/moved"));
    EXPECT_TRUE(stored->read_only);
    EXPECT_EQ(stored->last_scan_at, 90);
    EXPECT_EQ(stored->last_error, QStringLiteral("Vault Sync failed."));
    EXPECT_EQ(stored->updated_at, 91);

    // The pass's own pause is saved; a root not yet stored is saved whole.
    outcome = root(QStringLiteral("r2"));
    outcome.paused = true;
    ASSERT_TRUE(store_->save_vault_sync_root_after_pass(outcome));
    stored = store_->vault_sync_root(QStringLiteral("r2"));
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->paused);
    EXPECT_EQ(stored->local_path, QStringLiteral("/tmp/sync"));
    // By now r2 is stored and its path would be kept anyway, but the metadata check still looks at
    // the record passed in and refuses it.
    outcome.local_path = QStringLiteral(" ");
    EXPECT_FALSE(store_->save_vault_sync_root_after_pass(outcome, &error));
    EXPECT_EQ(error, QStringLiteral("Sync root metadata is incomplete"));
}

// A row a pass refreshed is its stored row with new numbers: while the stored row is still as
// the pass read it, only the numbers are written, and the row ends exactly as a whole save
// leaves it. One changed or gone meanwhile is written whole, as before.
TEST_F(VaultSyncTest, ARefreshedRowEndsAsAWholeSaveLeavesItWhateverHappenedToTheStoredRow)
{
    DesktopVaultSyncItem stored = item(QStringLiteral("docs/a.txt"));
    stored.local_relative_path = QStringLiteral("docs/a.txt");
    stored.parent_object_id = QStringLiteral("parent");
    stored.local_fingerprint = QStringLiteral("10:1000");
    stored.local_size = 10;
    stored.local_last_modified_ms = 1000;
    stored.object_version = 0;
    stored.metadata_generation = 1;
    // Differs from the stored row only in native identity, change stamp, object version and update
    // time, which is the usual result of looking again at an unchanged file.
    DesktopVaultSyncItem refreshed = stored;
    refreshed.local_native_identity = QStringLiteral("dev:ino:1");
    refreshed.local_change_stamp = 4242;
    refreshed.object_version = 1;
    refreshed.updated_at = 90;
    // What befalls the stored row between the moment a pass reads it and the moment it saves its
    // refreshed copy.
    enum class Meanwhile { nothing, object_replaced, parent_moved, gone };
    const struct
    {
        const char *name;
        Meanwhile meanwhile;
        // The answer given to the store's second callback: whether the caller presents the row as
        // a refresh of one it read, which permits the narrower write, or as a row of its own.
        bool refreshed;
    } cases[] = {
        { "the stored row as the pass read it", Meanwhile::nothing, true },
        { "its object replaced by another upload since", Meanwhile::object_replaced, true },
        { "moved under another parent since", Meanwhile::parent_moved, true },
        { "removed since", Meanwhile::gone, true },
        { "a row of the pass's own", Meanwhile::nothing, false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        // Each case must start without the row. On the first round there is nothing to remove, and
        // that counts as success too.
        ASSERT_TRUE(store_->remove_vault_sync_item(QStringLiteral("r1"), stored.relative_path, &error));
        DesktopVaultSyncItem now = stored;
        if (c.meanwhile == Meanwhile::object_replaced) {
            // If only the numbers were written over this row, it would end up with object
            // obj-newer at version 1, a pair that never existed. The store has to notice the
            // change and write the whole row.
            now.object_id = QStringLiteral("obj-newer");
            now.object_version = 3;
        } else if (c.meanwhile == Meanwhile::parent_moved) {
            now.parent_object_id = QStringLiteral("elsewhere");
        }
        // In the removed case nothing is saved, so the refreshed copy has no row to update and
        // must be inserted.
        if (c.meanwhile != Meanwhile::gone) {
            ASSERT_TRUE(store_->save_vault_sync_item(now, &error)) << error.toStdString();
        }
        // This overload takes a count and two callbacks by index, one giving the item and one
        // telling whether it is a refresh, so the caller need not build a vector of items.
        ASSERT_TRUE(store_->save_vault_sync_items(
            1, [&](std::size_t) { return refreshed; }, [&](std::size_t) { return c.refreshed; }, &error))
            << error.toStdString();
        const std::vector<DesktopVaultSyncItem> rows = store_->vault_sync_items(QStringLiteral("r1"));
        ASSERT_EQ(rows.size(), 1U);
        const DesktopVaultSyncItem &row = rows.front();
        // The columns are compared one by one so that a failure names the column a narrower write
        // missed.
        EXPECT_EQ(row.relative_path, refreshed.relative_path);
        EXPECT_EQ(row.local_relative_path, refreshed.local_relative_path);
        EXPECT_EQ(row.object_id, refreshed.object_id);
        EXPECT_EQ(row.parent_object_id, refreshed.parent_object_id);
        EXPECT_EQ(row.object_kind, refreshed.object_kind);
        EXPECT_EQ(row.local_fingerprint, refreshed.local_fingerprint);
        EXPECT_EQ(row.local_native_identity, refreshed.local_native_identity);
        EXPECT_EQ(row.local_size, refreshed.local_size);
        EXPECT_EQ(row.local_last_modified_ms, refreshed.local_last_modified_ms);
        EXPECT_EQ(row.local_missing_since_ms, refreshed.local_missing_since_ms);
        EXPECT_EQ(row.object_version, refreshed.object_version);
        EXPECT_EQ(row.metadata_generation, refreshed.metadata_generation);
        EXPECT_EQ(row.deleted, refreshed.deleted);
        EXPECT_EQ(row.conflict, refreshed.conflict);
        EXPECT_EQ(row.updated_at, refreshed.updated_at);
        EXPECT_EQ(row.local_change_stamp, refreshed.local_change_stamp);
    }
}

// Object ids are matched inside one root: r2 holds a row for the same object, and it must not
// appear among the rows of r1.
TEST_F(VaultSyncTest, RowsOfOneObjectAreFoundWithinTheirRootOnly)
{
    ASSERT_TRUE(store_->save_vault_sync_root(root(QStringLiteral("r2"))));
    DesktopVaultSyncItem elsewhere = item(QStringLiteral("b"), QStringLiteral("shared"));
    elsewhere.sync_root_id = QStringLiteral("r2");
    // Saved with z before a, so the result a, z below shows ordering by path and not by insertion.
    ASSERT_TRUE(store_->save_vault_sync_items({item(QStringLiteral("z"), QStringLiteral("shared")),
                                               item(QStringLiteral("a"), QStringLiteral("shared")),
                                               item(QStringLiteral("c"), QStringLiteral("other"))}));
    ASSERT_TRUE(store_->save_vault_sync_item(elsewhere));
    // Seeded with text so that the emptiness check proves the call clears the error on success,
    // which an error string that began empty could not show.
    QString error = QStringLiteral("untouched");
    const auto rows = store_->vault_sync_items_for_object(QStringLiteral(" r1 "), QStringLiteral(" shared "), &error);
    EXPECT_TRUE(error.isEmpty());
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].relative_path, QStringLiteral("a"));
    EXPECT_EQ(rows[1].relative_path, QStringLiteral("z"));
    EXPECT_TRUE(store_->vault_sync_items_for_object(QStringLiteral("r1"), QStringLiteral("none")).empty());
}

// A removal of many paths is split over several statements, and it has to stay one transaction:
// either all the paths go or none do.
TEST_F(VaultSyncTest, BatchRemovalSpansStatementsInOneTransaction)
{
    std::vector<DesktopVaultSyncItem> items;
    QStringList paths;
    for (int i = 0; i < 1000; ++i) {
        // Padded to four digits, so f0000 to f0999 sort alike as text and as numbers, and f0900 is
        // the 901st path in the list.
        const QString path = QStringLiteral("f%1").arg(i, 4, 10, QLatin1Char('0'));
        items.push_back(item(path));
        paths << path;
    }
    QString error;
    ASSERT_TRUE(store_->save_vault_sync_items(items, &error));
    // A row that refuses deletion in the third chunk undoes the first two.
    RawConnection raw(path());
    // The trigger aborts the delete of a single late row, which makes a statement fail after
    // earlier ones have already deleted theirs.
    ASSERT_EQ(raw.exec(QStringLiteral(
                  "create trigger refuse_f0900 before delete on vault_sync_items when "
                  "old.relative_path = 'f0900' begin select raise(abort, 'refused'); end")),
        QString());
    EXPECT_FALSE(store_->remove_vault_sync_items(QStringLiteral("r1"), paths, &error));
    EXPECT_EQ(store_->vault_sync_items(QStringLiteral("r1")).size(), 1000U);
    // With the trigger gone the same call has to succeed, which also shows that the failed one
    // left no transaction open on the store's connection.
    ASSERT_EQ(raw.exec(QStringLiteral("drop trigger refuse_f0900")), QString());
    ASSERT_TRUE(store_->remove_vault_sync_items(QStringLiteral("r1"), paths, &error));
    EXPECT_TRUE(store_->vault_sync_items(QStringLiteral("r1")).empty());
}

// A large root's rows are held by the whole pass: the texts many rows repeat are read once and
// shared, and every column still reads back as written.
TEST_F(VaultSyncTest, TrackedRowsReadEveryColumnAndShareTheTextsTheyRepeat)
{
    DesktopVaultSyncItem folder = item(QStringLiteral("d"), QStringLiteral("folder-1"));
    folder.object_kind = QStringLiteral("folder");
    folder.local_fingerprint = QStringLiteral("dir");
    DesktopVaultSyncItem first = item(QStringLiteral("d/a"));
    first.parent_object_id = QStringLiteral("folder-1");
    first.local_relative_path = QStringLiteral("d/a");
    first.local_fingerprint = QStringLiteral("4096:1700000000123");
    first.local_native_identity = QStringLiteral("v1:803:0:2f5c1");
    first.local_size = 4096;
    first.local_last_modified_ms = 1700000000123;
    first.local_missing_since_ms = 77;
    // Larger than 2^53, so a detour through a double on the way in or out would lose the last
    // digits.
    first.local_change_stamp = 1700000000123456789;
    first.object_version = 3;
    first.metadata_generation = 4;
    first.conflict = true;
    DesktopVaultSyncItem second = item(QStringLiteral("d/b"));
    second.parent_object_id = QStringLiteral("folder-1");
    second.local_relative_path = QStringLiteral("d/B safe");
    second.deleted = true;
    // A run of one parent broken by another and taken up again: both come back equal.
    DesktopVaultSyncItem other_parent = item(QStringLiteral("d/c"));
    other_parent.parent_object_id = QStringLiteral("folder-9");
    DesktopVaultSyncItem back = item(QStringLiteral("d/d"));
    back.parent_object_id = QStringLiteral("folder-1");
    back.object_kind = QStringLiteral("folder");
    QString error;
    // Saved out of order on purpose. They read back by path as d, d/a, d/b, d/c, d/d, and the
    // indexes used below rely on that.
    ASSERT_TRUE(store_->save_vault_sync_items({ second, folder, back, first, other_parent }, &error))
        << error.toStdString();
    // The same bytes in another column are no text of that column.
    RawConnection raw_rows(path());
    // Puts the text file, otherwise an object kind, into the parent column of the first row. Were
    // repeated texts remembered without regard to their column, values of the two columns could be
    // mixed up.
    ASSERT_EQ(raw_rows.exec(QStringLiteral("update vault_sync_items set parent_object_id = "
                                           "'file' where relative_path = 'd'")),
        QString());

    error = QStringLiteral("untouched");
    const auto all_rows = store_->vault_sync_items(QStringLiteral(" r1 "), &error);
    EXPECT_TRUE(error.isEmpty());
    ASSERT_EQ(all_rows.size(), 5U);
    EXPECT_EQ(all_rows[0].parent_object_id, QStringLiteral("file"));
    EXPECT_EQ(all_rows[3].parent_object_id, QStringLiteral("folder-9"));
    EXPECT_EQ(all_rows[3].object_kind, QStringLiteral("file"));
    EXPECT_EQ(all_rows[4].parent_object_id, QStringLiteral("folder-1"));
    EXPECT_EQ(all_rows[4].object_kind, QStringLiteral("folder"));
    // Equal data pointers mean that both strings use one buffer, not merely equal text. The
    // folder-1 of d/d is shared with d/a although d/c with folder-9 was read in between.
    EXPECT_EQ(all_rows[4].parent_object_id.constData(), all_rows[1].parent_object_id.constData());
    EXPECT_EQ(all_rows[4].object_kind.constData(), all_rows[0].object_kind.constData());
    // With no local path of its own, the row hands out its relative path a second time without
    // copying it.
    EXPECT_EQ(all_rows[3].local_relative_path.constData(), all_rows[3].relative_path.constData());
    // Takes away the rows that served the sharing checks, and the update below clears the odd
    // parent, leaving d, d/a and d/b for the column-by-column reading.
    ASSERT_TRUE(store_->remove_vault_sync_items(
        QStringLiteral("r1"), { QStringLiteral("d/c"), QStringLiteral("d/d") }, &error));
    ASSERT_EQ(raw_rows.exec(QStringLiteral("update vault_sync_items set parent_object_id = '' "
                                           "where relative_path = 'd'")),
        QString());

    const auto rows = store_->vault_sync_items(QStringLiteral(" r1 "), &error);
    EXPECT_TRUE(error.isEmpty());
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0].relative_path, QStringLiteral("d"));
    EXPECT_EQ(rows[0].object_kind, QStringLiteral("folder"));
    // Row d/a has a value other than the default in nearly every column, so two columns swapped
    // while reading would show up here.
    const DesktopVaultSyncItem &a = rows[1];
    EXPECT_EQ(a.sync_root_id, QStringLiteral("r1"));
    EXPECT_EQ(a.relative_path, QStringLiteral("d/a"));
    EXPECT_EQ(a.local_relative_path, QStringLiteral("d/a"));
    EXPECT_EQ(a.object_id, QStringLiteral("obj-d/a"));
    EXPECT_EQ(a.parent_object_id, QStringLiteral("folder-1"));
    EXPECT_EQ(a.object_kind, QStringLiteral("file"));
    EXPECT_EQ(a.local_fingerprint, QStringLiteral("4096:1700000000123"));
    EXPECT_EQ(a.local_native_identity, QStringLiteral("v1:803:0:2f5c1"));
    EXPECT_EQ(a.local_size, 4096);
    EXPECT_EQ(a.local_last_modified_ms, 1700000000123);
    EXPECT_EQ(a.local_missing_since_ms, 77);
    EXPECT_EQ(a.local_change_stamp, 1700000000123456789);
    EXPECT_EQ(a.object_version, 3);
    EXPECT_EQ(a.metadata_generation, 4);
    EXPECT_FALSE(a.deleted);
    EXPECT_TRUE(a.conflict);
    EXPECT_EQ(a.updated_at, 60);
    const DesktopVaultSyncItem &b = rows[2];
    EXPECT_EQ(b.local_relative_path, QStringLiteral("d/B safe"));
    EXPECT_TRUE(b.deleted);
    EXPECT_FALSE(b.conflict);

    EXPECT_EQ(a.sync_root_id.constData(), b.sync_root_id.constData());
    EXPECT_EQ(a.sync_root_id.constData(), rows[0].sync_root_id.constData());
    EXPECT_EQ(a.object_kind.constData(), b.object_kind.constData());
    EXPECT_EQ(a.parent_object_id.constData(), b.parent_object_id.constData());
    EXPECT_EQ(a.local_relative_path.constData(), a.relative_path.constData());
    // d/b has a different local path, d/B safe, so here the two strings must not share a buffer.
    EXPECT_NE(b.local_relative_path.constData(), b.relative_path.constData());

    // The list a pass keeps holds the same rows in the same order, made at its size at once.
    const auto fields = [](const DesktopVaultSyncItem &r) {
        return std::tie(r.sync_root_id, r.relative_path, r.local_relative_path, r.object_id,
            r.parent_object_id, r.object_kind, r.local_fingerprint, r.local_native_identity,
            r.local_size, r.local_last_modified_ms, r.local_missing_since_ms, r.object_version,
            r.metadata_generation, r.deleted, r.conflict, r.updated_at, r.local_change_stamp);
    };
    error = QStringLiteral("untouched");
    const QList<DesktopVaultSyncItem> list = store_->vault_sync_item_list(QStringLiteral(" r1 "), &error);
    EXPECT_TRUE(error.isEmpty());
    ASSERT_EQ(list.size(), 3);
    // Capacity equal to size shows that the list was allocated once for its final length; growing
    // it row by row would normally leave spare room for as long as the pass holds it.
    EXPECT_EQ(list.capacity(), list.size());
    for (qsizetype i = 0; i < list.size(); ++i)
        EXPECT_TRUE(fields(list[i]) == fields(rows[std::size_t(i)])) << i;
    EXPECT_EQ(list[1].sync_root_id.constData(), list[2].sync_root_id.constData());
    EXPECT_EQ(list[1].local_relative_path.constData(), list[1].relative_path.constData());
    // A root without rows, here one that was never stored, gives an empty list and no error, so
    // callers need the error text to tell nothing found from a failed read.
    EXPECT_TRUE(store_->vault_sync_item_list(QStringLiteral("r2"), &error).isEmpty());
    EXPECT_TRUE(error.isEmpty());

    // A table that cannot be read gives no rows and says why.
    RawConnection raw(path());
    // Renaming the table over another connection makes the store's next read fail, even though its
    // own connection is healthy.
    ASSERT_EQ(raw.exec(QStringLiteral("alter table vault_sync_items rename to gone")), QString());
    EXPECT_TRUE(store_->vault_sync_items(QStringLiteral("r1"), &error).empty());
    EXPECT_TRUE(error.contains(QStringLiteral("vault_sync_items"))) << error.toStdString();
    // Cleared so that the message left by the vector reader cannot satisfy the check on the list
    // reader.
    error.clear();
    EXPECT_TRUE(store_->vault_sync_item_list(QStringLiteral("r1"), &error).isEmpty());
    EXPECT_TRUE(error.contains(QStringLiteral("vault_sync_items"))) << error.toStdString();
}

// Rows written before the change time was kept (no such column): the open adds the column,
// every row loads as it was with no change time known, and a row saved again keeps one.
TEST_F(StateStoreTest, TrackingRowsOfTheFormerFormatLoadAndLearnTheirChangeTime)
{
    {
        // Opened and closed once only to create the schema and the root. The older table shape is
        // then made by hand while no store has the file open.
        auto store = open_store();
        QString error;
        ASSERT_TRUE(store->save_vault_sync_root(root(), &error)) << error.toStdString();
    }
    {
        RawConnection raw(path());
        // Dropping the column gives the table its former shape. The insert after it cannot name
        // that column, just as an older writer would not have.
        ASSERT_EQ(raw.exec({ QStringLiteral("alter table vault_sync_items drop column local_change_stamp"),
                      QStringLiteral("insert into vault_sync_items(sync_root_id, relative_path, local_relative_path, "
                                     "object_id, parent_object_id, object_kind, local_fingerprint, "
                                     "local_native_identity, local_size, local_last_modified_ms, object_version, "
                                     "updated_at) values('r1', 'd/a', 'd/a', 'obj-a', 'folder-1', 'file', "
                                     "'4096:1700000000123', 'v1:803:0:2f5c1', 4096, 1700000000123, 3, 60)") }),
            QString());
    }
    // This second open is the one under test: it has to bring the column back before any row is
    // read.
    auto store = open_store();
    QString error;
    const std::vector<DesktopVaultSyncItem> rows = store->vault_sync_items(QStringLiteral("r1"), &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].relative_path, QStringLiteral("d/a"));
    EXPECT_EQ(rows[0].local_fingerprint, QStringLiteral("4096:1700000000123"));
    EXPECT_EQ(rows[0].local_native_identity, QStringLiteral("v1:803:0:2f5c1"));
    EXPECT_EQ(rows[0].local_size, 4096);
    EXPECT_EQ(rows[0].object_version, 3);
    // Zero stands for a change time that is not known; the row must load without one being
    // invented.
    EXPECT_EQ(rows[0].local_change_stamp, 0);
    const VaultSyncTrackedTable table = store->vault_sync_tracked_table(QStringLiteral("r1"), &error);
    ASSERT_EQ(table.size(), 1);
    EXPECT_EQ(table.at(0).local_change_stamp, 0);
    // The fingerprint is exactly the row's size and modification time joined by a colon, 4096 and
    // 1700000000123, so it can be rebuilt from those two numbers.
    EXPECT_TRUE(table.at(0).local_fingerprint_from_numbers());

    // Saves the row as it was read, with only the change time filled in, which is how an older row
    // gains one.
    DesktopVaultSyncItem learned = rows[0];
    learned.local_change_stamp = 1700000000123456789;
    ASSERT_TRUE(store->save_vault_sync_item(learned, &error)) << error.toStdString();
    EXPECT_EQ(store->vault_sync_tracked_table(QStringLiteral("r1"), &error).at(0).local_change_stamp,
        1700000000123456789);
}

// A large root's rows share a few chunks of text: changing one row's text, or closing the
// store, leaves every other row as it was read.
TEST_F(VaultSyncTest, TrackedRowTextsStayApartThoughTheyShareChunks)
{
    std::vector<DesktopVaultSyncItem> saved;
    for (int i = 0; i < 3000; ++i) {
        // The accented letters take more than one byte in UTF-8, so a mix-up between byte and
        // character offsets into shared text would garble the rows that follow.
        DesktopVaultSyncItem row
            = item(QStringLiteral("f%1/\u00e9t\u00e9-%2.txt").arg(i % 30).arg(i));
        row.local_fingerprint = QStringLiteral("%1:1700000000%2").arg(i).arg(i % 1000);
        row.local_native_identity = QStringLiteral("v1:803:0:%1").arg(i, 0, 16);
        // Rows 0, 7, 14 and so on get a local path of their own; the others leave it empty and
        // read back their relative path, so both kinds lie side by side.
        if (i % 7 == 0)
            row.local_relative_path = row.relative_path + QStringLiteral(" (local)");
        saved.push_back(row);
    }
    QString error;
    ASSERT_TRUE(store_->save_vault_sync_items(saved, &error)) << error.toStdString();
    QList<DesktopVaultSyncItem> rows = store_->vault_sync_item_list(QStringLiteral("r1"), &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    ASSERT_EQ(rows.size(), 3000);
    // The rows' own texts are views of shared chunks, not a block each.
    QString first_path = rows[0].relative_path;
    // Copying a QString shares its allocation, so these copies still point at the block of the
    // original rows. The header compared next belongs to that block, and one header for two
    // different texts means that both lie in one allocation.
    QString next_id = rows[1].object_id;
    EXPECT_EQ(first_path.data_ptr().d_ptr(), next_id.data_ptr().d_ptr());
    // The store is closed before the texts are used again, so the rows have to keep their own
    // memory alive without the connection.
    store_.reset();
    std::sort(saved.begin(), saved.end(),
        [](const auto &a, const auto &b) { return a.relative_path < b.relative_path; });
    // Built before any row is altered, so each original path still leads to its row after half of
    // the paths have changed.
    QHash<QString, qsizetype> by_path;
    for (qsizetype i = 0; i < rows.size(); ++i)
        by_path.insert(rows[i].relative_path, i);
    ASSERT_EQ(by_path.size(), 3000);

    // Only even rows are altered, so each has an untouched neighbour. Appending, overwriting and
    // shortening are three ways in which a write could spill into shared text if the string did
    // not detach first.
    for (qsizetype i = 0; i < rows.size(); i += 2) {
        rows[i].relative_path.append(QStringLiteral("~changed"));
        rows[i].object_id[0] = u'O';
        rows[i].local_fingerprint.truncate(1);
    }
    for (const DesktopVaultSyncItem &want : saved) {
        const qsizetype i = by_path.value(want.relative_path, -1);
        ASSERT_GE(i, 0) << want.relative_path.toStdString();
        const DesktopVaultSyncItem &got = rows[i];
        // The index comes from the list as it was read, so its parity tells whether the loop above
        // altered this row.
        const bool changed = i % 2 == 0;
        EXPECT_EQ(got.relative_path,
            changed ? want.relative_path + QStringLiteral("~changed") : want.relative_path);
        // Checked against the original for altered rows too: the local path may share its buffer
        // with the relative path, and appending to one must leave the other as it was.
        EXPECT_EQ(got.local_relative_path,
            want.local_relative_path.isEmpty() ? want.relative_path : want.local_relative_path);
        // An altered id differs in its first letter alone, so obj- has become Obj- and the rest
        // must be intact.
        EXPECT_EQ(got.object_id,
            changed ? QStringLiteral("O") + want.object_id.mid(1) : want.object_id);
        EXPECT_EQ(got.local_fingerprint,
            changed ? want.local_fingerprint.left(1) : want.local_fingerprint);
        EXPECT_EQ(got.local_native_identity, want.local_native_identity);
    }
}

// A folder's id goes on into the uploads a pass queues into it, which outlive the pass: were it a
// view of the rows' chunks, each queued upload would keep a chunk of other rows' texts alive (a
// first sync of ten thousand files grew by a third that way).
TEST_F(VaultSyncTest, FolderIdsKeptByQueuedUploadsHoldNoChunkOfOtherRows)
{
    std::vector<DesktopVaultSyncItem> saved;
    // Three folders with twenty files each make 3 * 21 = 63 rows.
    for (int folder = 0; folder < 3; ++folder) {
        DesktopVaultSyncItem dir
            = item(QStringLiteral("d%1").arg(folder), QStringLiteral("folder-id-%1").arg(folder));
        dir.object_kind = QStringLiteral("folder");
        saved.push_back(dir);
        for (int i = 0; i < 20; ++i) {
            DesktopVaultSyncItem file = item(QStringLiteral("d%1/f%2").arg(folder).arg(i));
            file.parent_object_id = dir.object_id;
            saved.push_back(file);
        }
    }
    QString error;
    ASSERT_TRUE(store_->save_vault_sync_items(saved, &error)) << error.toStdString();
    const QList<DesktopVaultSyncItem> rows
        = store_->vault_sync_item_list(QStringLiteral("r1"), &error);
    ASSERT_EQ(rows.size(), 63);
    // Takes the string by value, which shares the allocation instead of copying it, and returns
    // that allocation's header as its identity.
    const auto block = [](QString text) { return text.data_ptr().d_ptr(); };
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const DesktopVaultSyncItem &row = rows[i];
        if (row.object_kind != QLatin1String("folder"))
            continue;
        // Rows are ordered by path, so d0 is followed directly by its first file d0/f0. The bound
        // guards the access to the next row in case that order ever fails.
        ASSERT_LT(i + 1, rows.size());
        const DesktopVaultSyncItem &file = rows[i + 1];
        EXPECT_EQ(file.parent_object_id, row.object_id);
        // The file's parent id is the folder's own string, so twenty files cost no further copies
        // of it.
        EXPECT_EQ(block(file.parent_object_id), block(row.object_id));
        // The folder id must lie outside the blocks that hold paths and object ids; otherwise a
        // copy of the id kept for long would hold on to all the text in such a block.
        for (const QString &other : {row.relative_path, file.relative_path, file.object_id})
            EXPECT_NE(block(row.object_id), block(other)) << row.relative_path.toStdString();
    }
}

// Describes a move of old/x to new/x in the prepared state. The object id is the one item()
// derives for old/x, so the intent and that tracking row name the same object.
DesktopVaultSyncMutationIntent intent()
{
    DesktopVaultSyncMutationIntent i;
    i.intent_id = QStringLiteral("i1");
    i.sync_root_id = QStringLiteral("r1");
    i.mutation_kind = QStringLiteral("remote_relocation");
    i.mutation_state = QStringLiteral("prepared");
    i.object_id = QStringLiteral("obj-old/x");
    i.source_relative_path = QStringLiteral("old/x");
    i.destination_relative_path = QStringLiteral("new/x");
    i.request_payload_version = 1;
    i.request_payload_json = QStringLiteral("{}");
    i.created_at = 5;
    i.updated_at = 5;
    return i;
}

// Rows of a large root: together they fill well over a megabyte of pages.
std::vector<DesktopVaultSyncItem> many_rows(int count)
{
    std::vector<DesktopVaultSyncItem> rows;
    for (int i = 0; i < count; ++i) {
        // Forty letters pad each object id, so a few thousand rows fill enough database pages for
        // the cache tests to measure.
        DesktopVaultSyncItem row = item(QStringLiteral("folder-%1/file-%2.bin").arg(i % 40).arg(i),
            QStringLiteral("object-%1-%2").arg(i).arg(QString(40, QLatin1Char('x'))));
        row.local_fingerprint = QStringLiteral("4096:%1").arg(1700000000000 + i);
        rows.push_back(row);
    }
    return rows;
}

// A pass reads its root's rows once and keeps its store open to its end: the pages that read
// went through are not kept in the connection's cache all that while.
TEST_F(VaultSyncTest, ReadingARootsRowsLeavesNoPagesInTheConnectionsCache)
{
    // Enough rows that pages kept in the cache would far exceed the limit checked below.
    const std::vector<DesktopVaultSyncItem> rows = many_rows(4000);
    QString error;
    ASSERT_TRUE(store_->save_vault_sync_items(rows, &error)) << error.toStdString();
    // A fresh connection: the one that wrote the rows has their pages in its cache already.
    store_.reset();
    store_ = open_store();
    ASSERT_TRUE(store_);
    // Reads SQLite's count of memory in use for the whole process, not for one connection, so only
    // the difference around a read means anything. Another connection opened between the two
    // measurements would count towards it. The final 0 leaves the high-water mark alone.
    const auto sqlite_bytes = [] {
        sqlite3_int64 current = 0;
        sqlite3_int64 highest = 0;
        EXPECT_EQ(sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &current, &highest, 0), SQLITE_OK);
        return current;
    };
    // Both readers are checked, because each could leave pages behind on its own. The second round
    // runs on the connection the first one used.
    for (const bool as_list : {true, false}) {
        SCOPED_TRACE(as_list ? "list" : "vector");
        const sqlite3_int64 before = sqlite_bytes();
        const qsizetype read = as_list
            ? store_->vault_sync_item_list(QStringLiteral("r1"), &error).size()
            : qsizetype(store_->vault_sync_items(QStringLiteral("r1"), &error).size());
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        EXPECT_EQ(read, 4000);
        // The rows fill well over a megabyte of pages; what stays is the statement's own.
        EXPECT_LT(sqlite_bytes() - before, 128 * 1024);
    }
}

// The connection that wrote a first sync's rows lets their pages go when it turns idle, and
// reads and writes as before once it is used again.
TEST_F(VaultSyncTest, AConnectionThatLetItsCachedPagesGoReadsAndWritesAsBefore)
{
    const std::vector<DesktopVaultSyncItem> rows = many_rows(4000);
    QString error;
    ASSERT_TRUE(store_->save_vault_sync_items(rows, &error)) << error.toStdString();
    // Measured before the release, so that the small figure afterwards cannot come from a cache
    // that was never filled.
    const qint64 filled = store_->cached_page_bytes();
    EXPECT_GT(filled, 512 * 1024) << "the writes went through the connection's cache";

    store_->release_cached_pages();
    // A bound and not zero: the release may leave a little memory with the connection, here less
    // than 65536 bytes.
    EXPECT_LT(store_->cached_page_bytes(), 64 * 1024);
    // Released again with nothing cached: no change.
    store_->release_cached_pages();

    // These pages have to come from the file again, so this read shows that the release dropped no
    // written data.
    const std::vector<DesktopVaultSyncItem> read = store_->vault_sync_items(QStringLiteral("r1"), &error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    ASSERT_EQ(read.size(), rows.size());
    EXPECT_EQ(read.front().relative_path, QStringLiteral("folder-0/file-0.bin"));
    DesktopVaultSyncItem changed = rows.at(17);
    changed.local_size = 8192;
    ASSERT_TRUE(store_->save_vault_sync_item(changed, &error)) << error.toStdString();
    const std::vector<DesktopVaultSyncItem> again = store_->vault_sync_items(QStringLiteral("r1"), &error);
    // Searched by path, because the rows come back in path order while the list they were saved
    // from runs by number.
    const auto found = std::find_if(again.begin(), again.end(),
        [&](const DesktopVaultSyncItem &row) { return row.relative_path == changed.relative_path; });
    ASSERT_NE(found, again.end());
    EXPECT_EQ(found->local_size, 8192);
}

// Saving an intent again moves its state forward but keeps the creation time of the first save.
TEST_F(VaultSyncTest, IntentsKeepTheirFirstCreationAndListOldestFirst)
{
    QString error;
    ASSERT_TRUE(store_->save_vault_sync_mutation_intent(intent(), &error));
    DesktopVaultSyncMutationIntent later = intent();
    // Must be ignored: the stored intent was created at 5 and keeps that. The padded state below
    // is trimmed before it is stored.
    later.created_at = 9;
    later.updated_at = 7;
    later.mutation_state = QStringLiteral(" local_renamed ");
    ASSERT_TRUE(store_->save_vault_sync_mutation_intent(later, &error));
    DesktopVaultSyncMutationIntent b = intent();
    b.intent_id = QStringLiteral("i0");
    // Now i0 and i1 agree in both creation and update time, so neither decides their order; i0 is
    // listed first although it was saved last.
    b.updated_at = 7;
    ASSERT_TRUE(store_->save_vault_sync_mutation_intent(b, &error));
    const auto stored = store_->vault_sync_mutation_intent(QStringLiteral(" i1 "));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->created_at, 5);
    EXPECT_EQ(stored->mutation_state, QStringLiteral("local_renamed"));
    const auto all = store_->vault_sync_mutation_intents(QStringLiteral("r1"));
    ASSERT_EQ(all.size(), 2U);
    EXPECT_EQ(all[0].intent_id, QStringLiteral("i0"));
    DesktopVaultSyncMutationIntent incomplete = intent();
    incomplete.object_id = QStringLiteral(" ");
    EXPECT_FALSE(store_->save_vault_sync_mutation_intent(incomplete, &error));
    EXPECT_EQ(error, QStringLiteral("Vault Sync mutation intent is incomplete"));
    // Removing an intent that is not there counts as done: the call succeeds and clears the error
    // left by the refused save above.
    EXPECT_TRUE(store_->remove_vault_sync_mutation_intent(QStringLiteral("never"), &error));
    EXPECT_TRUE(error.isEmpty());
    // Clearing the tracked items also drops the root's intents, while the root itself remains.
    ASSERT_TRUE(store_->clear_vault_sync_items(QStringLiteral("r1"), &error));
    EXPECT_TRUE(store_->vault_sync_mutation_intents(QStringLiteral("r1")).empty());
    EXPECT_TRUE(store_->vault_sync_root(QStringLiteral("r1")));
}

// Committing a relocation swaps the old tracking rows for the new ones and deletes the intent, all
// in one transaction. It may proceed only if the stored intent still is the one the caller
// prepared.
TEST_F(VaultSyncTest, RelocationCommitDeletesExactlyOneIntent)
{
    QString error;
    ASSERT_TRUE(store_->save_vault_sync_item(item(QStringLiteral("old/x")), &error));
    ASSERT_TRUE(store_->save_vault_sync_mutation_intent(intent(), &error));
    DesktopVaultSyncMutationIntent other = intent();
    // The same move under another id. It must outlive the commit, which shows that the intent is
    // deleted by id and not by object or path.
    other.intent_id = QStringLiteral("i2");
    ASSERT_TRUE(store_->save_vault_sync_mutation_intent(other, &error));
    RawConnection raw(path());
    const QString before = testing::data_dump(raw);

    // A case spoils one of three valid arguments and names the error expected for it.
    struct Case
    {
        std::function<void(DesktopVaultSyncMutationIntent &, QStringList &,
            std::vector<DesktopVaultSyncItem> &)>
            change;
        const char *error;
    };
    const Case cases[] = {
        { [](auto &i, auto &, auto &) { i.mutation_state = QStringLiteral("awaiting_snapshot"); },
            "Vault Sync relocation intent changed before commit" },
        { [](auto &i, auto &, auto &) { i.intent_id = QStringLiteral("missing"); },
            "Vault Sync relocation intent changed before commit" },
        { [](auto &, auto &, auto &items) { items.back().sync_root_id = QStringLiteral("r2"); },
            "Vault Sync relocation destination is outside the prepared root" },
        { [](auto &, auto &paths, auto &) { paths.clear(); },
            "Vault Sync relocation commit is incomplete" },
        { [](auto &, auto &, auto &items) { items.clear(); },
            "Vault Sync relocation commit is incomplete" },
    };
    for (const Case &c : cases) {
        // Built afresh for each case, so one case's change cannot leak into the next and each
        // refusal has a single cause.
        DesktopVaultSyncMutationIntent i = intent();
        QStringList paths { QStringLiteral("old/x") };
        std::vector<DesktopVaultSyncItem> items { item(QStringLiteral("new/x")) };
        c.change(i, paths, items);
        EXPECT_FALSE(store_->commit_vault_sync_relocation(i, paths, items, &error));
        EXPECT_EQ(error, QString::fromUtf8(c.error));
        // A refusal must leave no trace: the old row and both intents are still exactly as before.
        EXPECT_EQ(testing::data_dump(raw), before) << c.error;
    }

    // Only timestamps differ from the stored intent: it still commits.
    DesktopVaultSyncMutationIntent caller = intent();
    caller.updated_at = 1234;
    // The empty path and the repeated one are tolerated. The new row is given the old object id,
    // since a move changes the path and not the object; item() alone would have made obj-new/x.
    ASSERT_TRUE(store_->commit_vault_sync_relocation(caller,
        { QStringLiteral("old/x"), QString(), QStringLiteral("old/x") },
        { item(QStringLiteral("new/x"), QStringLiteral("obj-old/x")) }, &error))
        << error.toStdString();
    const auto items = store_->vault_sync_items(QStringLiteral("r1"));
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items[0].relative_path, QStringLiteral("new/x"));
    const auto left = store_->vault_sync_mutation_intents(QStringLiteral("r1"));
    ASSERT_EQ(left.size(), 1U);
    EXPECT_EQ(left[0].intent_id, QStringLiteral("i2"));
    // The first commit deleted its intent, so running it again finds none and is refused as
    // changed, which keeps a repeated commit from applying twice.
    EXPECT_FALSE(store_->commit_vault_sync_relocation(caller, { QStringLiteral("new/x") },
        { item(QStringLiteral("new/x")) }, &error));
    EXPECT_EQ(error, QStringLiteral("Vault Sync relocation intent changed before commit"));
}

// The tracking rows are already deleted when saving a destination row fails: the whole commit
// rolls back and the connection takes the next transaction.
TEST_F(VaultSyncTest, RelocationCommitFailingAfterItsDeletesRestoresEveryRow)
{
    QString error;
    ASSERT_TRUE(store_->save_vault_sync_items(
        { item(QStringLiteral("old/x")), item(QStringLiteral("old/y")) }, &error));
    ASSERT_TRUE(store_->save_vault_sync_mutation_intent(intent(), &error));
    RawConnection raw(path());
    const QString before = testing::data_dump(raw);
    // Reads over the store's own connection, which would see its own uncommitted deletes. The raw
    // dump sees committed data only, so the two checks together tell a rollback from a transaction
    // left open.
    const auto paths_of = [this] {
        QStringList paths;
        for (const DesktopVaultSyncItem &stored : store_->vault_sync_items(QStringLiteral("r1")))
            paths.append(stored.relative_path);
        paths.sort();
        return paths;
    };

    // The second destination is blank and fails only after both old rows are deleted, so this goes
    // through the rollback and not through a check made up front.
    EXPECT_FALSE(store_->commit_vault_sync_relocation(intent(),
        { QStringLiteral("old/x"), QStringLiteral("old/y") },
        { item(QStringLiteral("new/x")), item(QStringLiteral("  ")) }, &error));
    EXPECT_EQ(error, QStringLiteral("Sync item metadata is incomplete"));
    EXPECT_EQ(paths_of(), (QStringList { QStringLiteral("old/x"), QStringLiteral("old/y") }));
    ASSERT_EQ(store_->vault_sync_mutation_intents(QStringLiteral("r1")).size(), 1U);
    EXPECT_EQ(testing::data_dump(raw), before);

    // Names only old/x, so old/y has to stay. It also shows that the intent survived the failed
    // attempt and can still be committed.
    ASSERT_TRUE(store_->commit_vault_sync_relocation(intent(), { QStringLiteral("old/x") },
        { item(QStringLiteral("new/x"), QStringLiteral("obj-old/x")) }, &error))
        << error.toStdString();
    EXPECT_EQ(paths_of(), (QStringList { QStringLiteral("new/x"), QStringLiteral("old/y") }));
    EXPECT_TRUE(store_->vault_sync_mutation_intents(QStringLiteral("r1")).empty());
}

// Adds four stored rows for the tests of tracking state, in which a caller states which rows it
// believes are stored and which of them its targets cover.
class VaultSyncTrackingTest : public VaultSyncTest
{
protected:
    void SetUp() override
    {
        VaultSyncTest::SetUp();
        ASSERT_TRUE(store_->save_vault_sync_items(tracked_));
    }
    // Keeps apart two results that are easily confused: the call itself must succeed, and whether
    // the state matched comes back as the return value. The flag starts as true, so a mismatch
    // counts only if the store really writes it.
    bool check(const std::vector<DesktopVaultSyncItem> &expected,
        const std::vector<DesktopVaultSyncItem> &covered,
        const std::vector<DesktopVaultSyncItemCoverage> &coverage, QString *error,
        const DesktopVaultSyncRoot &r = root())
    {
        bool matches = true;
        EXPECT_TRUE(store_->validate_vault_sync_tracking_state_and_coverage(
            r, expected, covered, coverage, &matches, error))
            << error->toStdString();
        return matches;
    }
    // a/bc begins with the same characters as a/b without lying inside it, so a plain prefix test
    // would wrongly cover it. The tests pick these rows by index, so their order matters.
    std::vector<DesktopVaultSyncItem> tracked_ { item(QStringLiteral("a/b")),
        item(QStringLiteral("a/b/c")), item(QStringLiteral("a/bc")), item(QStringLiteral("z")) };
};

// Coverage by path with the last member set, which extends it to everything below the path.
DesktopVaultSyncItemCoverage folder(const QString &path)
{
    return DesktopVaultSyncItemCoverage { QString(), path, QString(), true };
}

TEST_F(VaultSyncTrackingTest, AcceptsDescendantsAndRefusesPathsOutsideTheRoot)
{
    QString error;
    // The folder a/b covers itself and a/b/c, not its sibling a/bc.
    const std::vector<DesktopVaultSyncItem> covered { tracked_[0], tracked_[1] };
    // The target is normalised before it is compared: ./a//b/ becomes a/b and covers the same two
    // rows.
    EXPECT_TRUE(check(tracked_, covered, { folder(QStringLiteral("./a//b/")) }, &error));
    // The folder also covers a/b/c, which the caller's list leaves out. The list has to name
    // exactly the rows that the targets reach.
    EXPECT_FALSE(check(tracked_, { tracked_[0] }, { folder(QStringLiteral("a/b")) }, &error));

    // A root bound to the same folder written with a trailing slash still binds.
    DesktopVaultSyncRoot slash = root();
    slash.local_path = QStringLiteral("/tmp/sync/");
    EXPECT_TRUE(check(tracked_, covered, { folder(QStringLiteral("a/b")) }, &error, slash));

    // Items of another root, paths that leave the root, duplicates: refused, no match.
    DesktopVaultSyncItem foreign = tracked_[0];
    foreign.sync_root_id = QStringLiteral("r2");
    DesktopVaultSyncItem escaping = tracked_[0];
    escaping.relative_path = QStringLiteral("a/..");
    DesktopVaultSyncItem duplicate = tracked_[0];
    duplicate.relative_path = QStringLiteral("a//b");
    // Each bad row is added to an expected list that would otherwise match. The last one, a//b,
    // normalises to a/b, which is already listed, and so becomes a duplicate.
    for (const auto &bad : { foreign, escaping, duplicate }) {
        std::vector<DesktopVaultSyncItem> expected = tracked_;
        expected.push_back(bad);
        EXPECT_FALSE(check(expected, {}, {}, &error));
        // A mismatch is an ordinary answer and not a failure, so it comes without an error text.
        EXPECT_TRUE(error.isEmpty());
    }
    // A target that resolves to the root itself is refused, so the coverage of one entry cannot
    // grow to the whole root.
    EXPECT_FALSE(check(tracked_, covered,
        { DesktopVaultSyncItemCoverage { QString(), QStringLiteral("."), QString(), true } },
        &error));

    // The root moved to another folder, or was disabled: no match.
    DesktopVaultSyncRoot elsewhere = root();
    // The local path is compared with its case, so /tmp/SYNC is another folder than /tmp/sync.
    elsewhere.local_path = QStringLiteral("/tmp/SYNC");
    EXPECT_FALSE(check(tracked_, covered, { folder(QStringLiteral("a/b")) }, &error, elsewhere));
    DesktopVaultSyncRoot disabled = root();
    // Only the stored root is disabled; the caller still passes an enabled one. The check
    // therefore has to read the root from the database.
    disabled.enabled = false;
    ASSERT_TRUE(store_->save_vault_sync_root(disabled));
    EXPECT_FALSE(check(tracked_, covered, { folder(QStringLiteral("a/b")) }, &error));

    DesktopVaultSyncRoot blank = root();
    blank.sync_root_id = QStringLiteral(" ");
    // Called directly because check() expects success. A blank root id is a real failure: the call
    // returns false with an error and also sets the match flag to false.
    bool matches = true;
    EXPECT_FALSE(store_->validate_vault_sync_tracking_state_and_coverage(
        blank, tracked_, {}, {}, &matches, &error));
    EXPECT_FALSE(matches);
    EXPECT_EQ(error, QStringLiteral("Sync root metadata is incomplete"));
}

TEST_F(VaultSyncTrackingTest, ChangedRowsAndNewRowsInsideTargetsGiveNoMatch)
{
    QString error;
    const std::vector<DesktopVaultSyncItem> covered { tracked_[0], tracked_[1] };
    DesktopVaultSyncItem newer = tracked_[3];
    // z lies outside the covered folder, yet its update time of 61 against the expected 60 is
    // enough for a mismatch, since all expected rows are compared and not only the covered ones.
    newer.updated_at = 61;
    ASSERT_TRUE(store_->save_vault_sync_item(newer));
    EXPECT_FALSE(check(tracked_, covered, { folder(QStringLiteral("a/b")) }, &error));
    // Puts the original row back, so the next check starts from a matching state again.
    ASSERT_TRUE(store_->save_vault_sync_item(tracked_[3]));

    DesktopVaultSyncItem case_only = tracked_[3];
    // Object kind and local path are compared without regard to case, so FILE and Z still match
    // the stored file and z.
    case_only.object_kind = QStringLiteral("FILE");
    case_only.local_relative_path = QStringLiteral("Z");
    std::vector<DesktopVaultSyncItem> expected = tracked_;
    expected[3] = case_only;
    EXPECT_TRUE(check(expected, covered, { folder(QStringLiteral("a/b")) }, &error));

    // A new row outside the targets does not disturb the match, as the caller's claim concerns its
    // expected rows and the covered folder. The next row, a/b/new, lies inside that folder and
    // does.
    ASSERT_TRUE(store_->save_vault_sync_item(item(QStringLiteral("outside"))));
    EXPECT_TRUE(check(tracked_, covered, { folder(QStringLiteral("a/b")) }, &error));
    ASSERT_TRUE(store_->save_vault_sync_item(item(QStringLiteral("a/b/new"))));
    EXPECT_FALSE(check(tracked_, covered, { folder(QStringLiteral("a/b")) }, &error));
}

// Check and deletion are one call, so the rows are deleted only if the caller's view of them still
// holds.
TEST_F(VaultSyncTrackingTest, ConditionalRemovalDeletesOnlyTheCoveredRows)
{
    QString error;
    bool removed = false;
    const std::vector<DesktopVaultSyncItem> covered { tracked_[0], tracked_[1] };
    ASSERT_TRUE(store_->remove_vault_sync_items_if_tracking_state_matches(
        root(), tracked_, covered, { folder(QStringLiteral("a/b")) }, &removed, &error));
    EXPECT_TRUE(removed);
    const auto left = store_->vault_sync_items(QStringLiteral("r1"));
    ASSERT_EQ(left.size(), 2U);
    EXPECT_EQ(left[0].relative_path, QStringLiteral("a/bc"));

    // With nothing expected and nothing covered, the state matches trivially: the call reports
    // removal although it deleted no row.
    ASSERT_TRUE(store_->remove_vault_sync_items_if_tracking_state_matches(
        root(), {}, {}, {}, &removed, &error));
    EXPECT_TRUE(removed);

    // A stored a//b matches the expected a/b but is not deleted by its normalised path.
    DesktopVaultSyncItem odd = item(QStringLiteral("q//r"));
    ASSERT_TRUE(store_->save_vault_sync_item(odd));
    DesktopVaultSyncItem expected = odd;
    // The caller writes the path in its normal form while the stored row keeps q//r.
    expected.relative_path = QStringLiteral("q/r");
    expected.local_relative_path = QStringLiteral("q/r");
    ASSERT_TRUE(store_->remove_vault_sync_items_if_tracking_state_matches(root(), { expected },
        { expected }, { DesktopVaultSyncItemCoverage { QString(), QStringLiteral("q/r"), QString(),
                          false } },
        &removed, &error));
    // The call itself succeeds, so only this flag tells the caller that nothing was deleted. The
    // three rows left are a/bc, z and q//r.
    EXPECT_FALSE(removed);
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(store_->vault_sync_items(QStringLiteral("r1")).size(), 3U);
}

} // namespace
} // namespace vorlen::desktop
