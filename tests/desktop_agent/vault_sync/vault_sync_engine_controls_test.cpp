// Root controls: what each writes to the profile database, and what the engine mirrors in
// memory, in the transfer queue and in the running transfers.

#include "desktop_agent/vault_sync/desktop_agent_vault_sync_engine_jobs.h"
#include "vault_sync_engine_store_rows.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vorlen::desktop::agent_detail {
namespace {

using namespace vault_sync_engine_testing;
using Control = AgentVaultSyncEngineService::InteractiveControl;
using S = DesktopTransferQueueState;

// Runs the control job on a real SQLite file and keeps in memory the root that was written there,
// so a test can compare stored rows, the job's result and the starting state with one another. The
// tests call the job directly, with no engine around it.
class ControlPersistenceTest : public ::testing::Test
{
protected:
    void SetUp() override { reset(QStringLiteral("state")); }

    // A fresh database of its own for each row of a table.
    void reset(const QString &name)
    {
        // These assertions return from this helper alone, so a failure here is recorded but does
        // not by itself leave a test body that called it.
        ASSERT_TRUE(dir.isValid());
        database = dir.filePath(name + QStringLiteral(".sqlite"));
        store = std::make_unique<SqliteDesktopStateStore>(database);
        ASSERT_TRUE(store->open());
        populated = populated_root(QStringLiteral("root-1"), dir.filePath(QStringLiteral("folder")));
        // The same data goes to disk and stays in the fixture. Later comparisons with `populated`
        // therefore mean "unchanged since reset".
        write_populated_root(*store, populated);
    }

    // Builds the request for an enabled root with the database open. The decision and pending keys
    // stay unset, so a test that wants a setting written or cleared has to name its key itself.
    AgentVaultSyncControlPersistenceRequest request(Control control) const
    {
        AgentVaultSyncControlPersistenceRequest r;
        r.control = control;
        r.database_path = database;
        r.store_open = true;
        r.root = populated.root;
        r.sync_root_id = populated.root.sync_root_id;
        r.queue_records = populated.queue;
        r.resume_records = populated.resumes_in_memory;
        return r;
    }

    int open_conditions() const
    {
        return static_cast<int>(store->vault_sync_conditions(QStringLiteral("root-1")).size());
    }

    // Declared before the store because members are destroyed in reverse order: the store goes
    // first, then the directory deletes the database file.
    QTemporaryDir dir;
    QString database;
    std::unique_ptr<SqliteDesktopStateStore> store;
    PopulatedRoot populated;
};

// One control and the state it must leave behind. Counts and queue ids are for root-1 alone; rows
// belonging to others are checked separately through kUntouched.
struct ControlRow
{
    const char *name;
    Control control;
    // Empty for a control that carries no decision. The test then sends neither decision key nor
    // pending key, except that disable still names the pending key.
    QString decision_value;
    bool enabled;
    bool paused;
    int tracking_rows;
    int open_conditions;
    bool pending_key_kept;
    // Queue rows of the root left on disk, by id, and which of them the job rewrote.
    QStringList queue_left;
    QStringList updated;
    // Also tells whether the queue was emptied: when this list is not empty, the job must report
    // all seven ids of kAllOfRoot as removed.
    QStringList resumes_removed;
};

// Queue rows that no control on root-1 may change or delete, although they share the table with
// the root's own rows.
const QStringList kUntouched = {QStringLiteral("q-browser"), QStringLiteral("q-other-root"),
                                QStringLiteral("q-relay")};
// Kept in alphabetical order, because it is compared as a list with removed ids that the test
// sorts first.
const QStringList kAllOfRoot = {QStringLiteral("q-cancelled"), QStringLiteral("q-completed"),
                                QStringLiteral("q-failed"),    QStringLiteral("q-orphan"),
                                QStringLiteral("q-paused"),    QStringLiteral("q-queued"),
                                QStringLiteral("q-running")};

// Runs six requests, each on a fresh database, and checks the stored root, settings, queue and
// resume rows as well as the returned result, since a job could get one right and the other wrong.
TEST_F(ControlPersistenceTest, EachControlWritesItsRowOfTheTable)
{
    // Five ids for seven queue rows: q-queued and q-orphan have no resume record among those
    // expected to go.
    const QStringList removed_resumes = {QStringLiteral("t-cancelled"), QStringLiteral("t-completed"),
                                         QStringLiteral("t-failed"), QStringLiteral("t-paused"),
                                         QStringLiteral("t-running")};
    // Resuming or deciding rewrites just the failed and the paused row. Queued and running rows
    // are left out of the expected updates.
    const QStringList requeued = {QStringLiteral("q-failed"), QStringLiteral("q-paused")};
    // Cancel and disable both empty the root's queue, but cancel keeps the root enabled with its 2
    // tracking rows, while disable drops these to 0. Pause alone leaves the condition open. Apply
    // and revert differ here only in the decision value stored.
    const ControlRow rows[] = {
        {"disable", Control::disable, {}, false, false, 0, 0, false, {}, {}, removed_resumes},
        {"pause", Control::pause, {}, true, true, 2, 1, true, kAllOfRoot,
         {QStringLiteral("q-orphan"), QStringLiteral("q-paused"), QStringLiteral("q-queued"),
          QStringLiteral("q-running")},
         {}},
        {"resume", Control::resume, {}, true, false, 2, 0, true, kAllOfRoot, requeued, {}},
        {"cancel", Control::cancel, {}, true, false, 2, 0, true, {}, {}, removed_resumes},
        {"apply", Control::safety_apply, QStringLiteral("apply"), true, false, 2, 0, false, kAllOfRoot,
         requeued, {}},
        {"revert", Control::safety_apply, QStringLiteral("revert"), true, false, 2, 0, false, kAllOfRoot,
         requeued, {}},
    };
    for (const ControlRow &row : rows) {
        SCOPED_TRACE(row.name);
        // Without a new database the pause row would start from what disable left: no tracking
        // rows and no queue, where it expects 2 and seven.
        reset(QString::fromLatin1(row.name));
        AgentVaultSyncControlPersistenceRequest r = request(row.control);
        const QString decision_key = vault_sync::vault_sync_safety_decision_key(
            QStringLiteral("root-1"), QStringLiteral("fp-1"));
        const QString pending_key = vault_sync::vault_sync_safety_pending_key(QStringLiteral("root-1"));
        if (!row.decision_value.isEmpty()) {
            r.decision_key = decision_key;
            r.decision_value = row.decision_value;
        }
        // The pending setting is expected to disappear exactly in the rows that name its key here.
        // Pause, resume and cancel leave the key out and must find the setting still stored.
        if (row.control == Control::disable || !row.decision_value.isEmpty())
            r.pending_key = pending_key;
        // Taken before the job runs and compared with "at least", because the job can finish
        // within the same second.
        const qint64 before = QDateTime::currentSecsSinceEpoch();

        const AgentVaultSyncControlPersistenceResult result = run_vault_sync_control_persistence(r);

        ASSERT_TRUE(result.ok) << result.error.toStdString();
        const std::optional<DesktopVaultSyncRoot> saved = store->vault_sync_root(QStringLiteral("root-1"));
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->enabled, row.enabled);
        EXPECT_EQ(saved->paused, row.paused);
        EXPECT_TRUE(saved->last_error.isEmpty());
        EXPECT_GE(saved->updated_at, before);
        // The returned root is checked apart from the stored one: a job that saved the new flags
        // but handed back the old copy would pass the checks above.
        EXPECT_EQ(result.root.enabled, row.enabled);
        EXPECT_EQ(result.root.paused, row.paused);
        EXPECT_EQ(static_cast<int>(store->vault_sync_items(QStringLiteral("root-1")).size()), row.tracking_rows);
        EXPECT_EQ(open_conditions(), row.open_conditions);
        EXPECT_EQ(store->setting(pending_key).has_value(), row.pending_key_kept);
        // A missing setting reads as an empty string, which matches the empty decision value of
        // the rows without a decision.
        EXPECT_EQ(store->setting(decision_key).value_or(QString()), row.decision_value);

        // Takes the three foreign ids out, proving they are still there, and compares the rest.
        // After pause ten ids are read and seven remain; after cancel three are read and none
        // remain.
        QStringList left = queue_ids(store->transfer_queue_records());
        for (const QString &id : kUntouched)
            EXPECT_TRUE(left.removeOne(id)) << id.toStdString();
        EXPECT_EQ(left, row.queue_left);
        EXPECT_EQ(queue_ids(result.updated_queue_records), row.updated);
        QStringList removed_ids = result.removed_queue_ids;
        removed_ids.sort();
        EXPECT_EQ(removed_ids, row.resumes_removed.isEmpty() ? QStringList() : kAllOfRoot);
        EXPECT_EQ(resume_ids(result.removed_resume_records), row.resumes_removed);
        for (const QString &id : row.resumes_removed) {
            EXPECT_FALSE(store->vault_resume_record(id).has_value()) << id.toStdString();
            // The reference is the prefix plus the transfer id, for example
            // vault-upload-key:t-failed. A removed resume record must also have its key reported
            // for release.
            EXPECT_TRUE(result.released_secret_refs.contains(QStringLiteral("vault-upload-key:") + id));
        }
        EXPECT_TRUE(store->vault_resume_record(QStringLiteral("t-other-root")).has_value());
        EXPECT_TRUE(store->vault_resume_record(QStringLiteral("t-browser")).has_value());

        const std::vector<DesktopTransferQueueRecord> stored = store->transfer_queue_records();
        for (const QString &id : row.updated) {
            const std::optional<DesktopTransferQueueRecord> written = row_of(stored, id);
            ASSERT_TRUE(written) << id.toStdString();
            // Compares the whole record, so a field changed on disk but not in the returned copy,
            // or the other way round, fails here.
            EXPECT_EQ(*written, *row_of(result.updated_queue_records, id));
            EXPECT_EQ(written->next_attempt_at, 0);
            // A paused row keeps its retry count of 2 and carries a message. A requeued row starts
            // over with count 0 and no message.
            if (row.control == Control::pause) {
                EXPECT_EQ(written->state, S::paused);
                EXPECT_TRUE(written->user_paused);
                EXPECT_EQ(written->retry_count, 2);
                EXPECT_FALSE(written->safe_error_message.isEmpty());
            } else {
                EXPECT_EQ(written->state, S::queued);
                EXPECT_FALSE(written->user_paused);
                EXPECT_EQ(written->retry_count, 0);
                EXPECT_TRUE(written->safe_error_message.isEmpty());
            }
        }
        for (const QString &id : kUntouched)
            EXPECT_EQ(*row_of(stored, id), *row_of(populated.queue, id)) << id.toStdString();
        // Finished rows must survive pause and resume unchanged. Disable and cancel delete them,
        // so there would be no stored row to dereference.
        if (row.control == Control::pause || row.control == Control::resume) {
            for (const QString &id : {QStringLiteral("q-completed"), QStringLiteral("q-cancelled")})
                EXPECT_EQ(*row_of(stored, id), *row_of(populated.queue, id)) << id.toStdString();
        }
    }
}

TEST_F(ControlPersistenceTest, OnlyDisableActsOnADisabledRoot)
{
    DesktopVaultSyncRoot disabled = populated.root;
    disabled.enabled = false;
    ASSERT_TRUE(store->save_vault_sync_root(disabled));
    for (Control control : {Control::pause, Control::resume, Control::cancel, Control::safety_apply}) {
        AgentVaultSyncControlPersistenceRequest r = request(control);
        // With an empty root in the request the job has to read the stored row, which is disabled.
        // The fixture's own copy still says enabled.
        r.root = DesktopVaultSyncRoot();
        const AgentVaultSyncControlPersistenceResult result = run_vault_sync_control_persistence(r);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, QStringLiteral("Enable Vault Sync first."));
        // This covers cancel too, which on an enabled root would report seven ids.
        EXPECT_TRUE(result.removed_queue_ids.isEmpty());
    }
    EXPECT_EQ(store->transfer_queue_records().size(), populated.queue.size());
    EXPECT_EQ(open_conditions(), 1);

    // Disabling a root that is already disabled succeeds, so the control can be repeated.
    AgentVaultSyncControlPersistenceRequest again = request(Control::disable);
    again.root = DesktopVaultSyncRoot();
    const AgentVaultSyncControlPersistenceResult result = run_vault_sync_control_persistence(again);
    EXPECT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_FALSE(result.root.enabled);
}

TEST_F(ControlPersistenceTest, ARootTheEngineDoesNotHoldIsReadById)
{
    AgentVaultSyncControlPersistenceRequest r = request(Control::pause);
    r.root = DesktopVaultSyncRoot();
    const AgentVaultSyncControlPersistenceResult result = run_vault_sync_control_persistence(r);
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    // The request held no path, so a matching one shows that the root came from the database.
    EXPECT_EQ(result.root.local_path, populated.root.local_path);
    EXPECT_TRUE(store->vault_sync_root(QStringLiteral("root-1"))->paused);

    r.sync_root_id = QStringLiteral("root-unknown");
    const AgentVaultSyncControlPersistenceResult unknown = run_vault_sync_control_persistence(r);
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.error, QStringLiteral("Vault Sync root is unavailable."));
}

TEST_F(ControlPersistenceTest, BadRequestsFailAndWriteNothing)
{
    struct Case
    {
        const char *name;
        bool store_open;
        QString database;
        bool with_root;
        QString root_id;
        QString error;
    };
    // A root id of blanks counts as none. An id alone is not enough while the store is closed,
    // even with a valid path. An open store with a blank path fails although the root was
    // supplied.
    const Case cases[] = {
        {"no root id", true, database, false, QStringLiteral("  "), QStringLiteral("Vault Sync root is unavailable.")},
        {"no store and no root", false, database, false, QStringLiteral("root-1"),
         QStringLiteral("Vault Sync root is unavailable.")},
        {"store open without a path", true, QStringLiteral(" "), true, QStringLiteral("root-1"),
         QStringLiteral("Local Vault Sync storage is unavailable.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Disable would change the most, so a write that slipped through would show in the enabled
        // flag or the queue count.
        AgentVaultSyncControlPersistenceRequest r = request(Control::disable);
        r.store_open = c.store_open;
        r.database_path = c.database;
        if (!c.with_root)
            r.root = DesktopVaultSyncRoot();
        r.sync_root_id = c.root_id;
        const AgentVaultSyncControlPersistenceResult result = run_vault_sync_control_persistence(r);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.error);
        EXPECT_TRUE(store->vault_sync_root(QStringLiteral("root-1"))->enabled);
        EXPECT_EQ(store->transfer_queue_records().size(), populated.queue.size());
    }
}

// With the store closed the job works from the queue and resume records in the request and still
// succeeds.
TEST_F(ControlPersistenceTest, WithoutADatabaseItReportsWhatItWouldRemoveAndTouchesNothing)
{
    AgentVaultSyncControlPersistenceRequest r = request(Control::cancel);
    r.store_open = false;
    r.database_path.clear();
    const AgentVaultSyncControlPersistenceResult result = run_vault_sync_control_persistence(r);
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    QStringList removed = result.removed_queue_ids;
    removed.sort();
    EXPECT_EQ(removed, kAllOfRoot);
    // Only what memory holds: the completed row's resume row is on disk alone.
    EXPECT_EQ(resume_ids(result.removed_resume_records),
              QStringList({QStringLiteral("t-cancelled"), QStringLiteral("t-failed"),
                           QStringLiteral("t-paused"), QStringLiteral("t-running")}));
    // The four resume records stay on disk, and none of their keys is reported for release.
    EXPECT_TRUE(result.released_secret_refs.isEmpty());
    EXPECT_EQ(store->transfer_queue_records().size(), populated.queue.size());
    EXPECT_EQ(store->all_vault_resume_records().size(), populated.resumes_on_disk.size());
    EXPECT_EQ(open_conditions(), 1);

    AgentVaultSyncControlPersistenceRequest pause = request(Control::pause);
    // The path is still set here, so the closed flag alone must keep the job from writing. The
    // four updated rows are the ones pause rewrites in the table above.
    pause.store_open = false;
    const AgentVaultSyncControlPersistenceResult paused = run_vault_sync_control_persistence(pause);
    ASSERT_TRUE(paused.ok);
    EXPECT_EQ(paused.updated_queue_records.size(), 4U);
    EXPECT_FALSE(store->vault_sync_root(QStringLiteral("root-1"))->paused);
}

TEST_F(ControlPersistenceTest, ADecisionAnswersOnlyTheReviewOfItsFingerprint)
{
    AgentVaultSyncControlPersistenceRequest r = request(Control::safety_apply);
    r.decision_key = vault_sync::vault_sync_safety_decision_key(QStringLiteral("root-1"), QStringLiteral("fp-1"));
    r.decision_value = QStringLiteral("apply");
    ASSERT_TRUE(run_vault_sync_control_persistence(r).ok);
    EXPECT_EQ(store->setting(r.decision_key).value_or(QString()), QStringLiteral("apply"));
    // The fingerprint is part of the key, so an answer given to fp-1 is not found when fp-2 is
    // looked up.
    EXPECT_FALSE(store->setting(vault_sync::vault_sync_safety_decision_key(QStringLiteral("root-1"),
                                                                           QStringLiteral("fp-2")))
                     .has_value());
}

} // namespace
} // namespace vorlen::desktop::agent_detail
