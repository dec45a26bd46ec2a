// Root controls: what each writes to the profile database, and what the engine mirrors in
// memory, in the transfer queue and in the running transfers.

#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_jobs.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_coordinator_testing.h"
#include "vault_sync_engine_rig.h"
#include "vault_sync_engine_store_rows.h"
#include "desktop_client/vault_sync/vault_sync_settings.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

namespace vorlen::desktop::agent_detail {
namespace {

using namespace vault_sync_engine_testing;
using Control = AgentVaultSyncEngineService::InteractiveControl;
using S = DesktopTransferQueueState;

// Drives run_vault_sync_control_persistence directly, with no engine around it: a test fills a
// request, calls the job on its own thread, then compares the returned result with what `store`
// reads back from the same database file.
class ControlPersistenceTest : public ::testing::Test
{
protected:
    // GoogleTest skips the test body after a fatal failure in SetUp, so a test never starts on a
    // store that did not open.
    void SetUp() override { reset(QStringLiteral("state")); }

    // A fresh database of its own for each row of a table.
    void reset(const QString &name)
    {
        // If the temporary directory could not be created, filePath would return an empty string
        // and the store would be built on no path at all.
        ASSERT_TRUE(dir.isValid());
        database = dir.filePath(name + QStringLiteral(".sqlite"));
        // The name passed to reset must be new within the test. The same name would reopen the
        // earlier file, and the rows a previous control left there would mix with the fresh ones.
        store = std::make_unique<SqliteDesktopStateStore>(database);
        ASSERT_TRUE(store->open());
        // `populated` stays in memory as the reference copy: later checks compare the rows on disk
        // with it to show that a control left them alone.
        populated = populated_root(QStringLiteral("root-1"), dir.filePath(QStringLiteral("folder")));
        write_populated_root(*store, populated);
    }

    // Builds a request that any control can start from. The decision key, decision value and
    // pending key stay empty, so a test of a review decision has to fill them in itself.
    AgentVaultSyncControlPersistenceRequest request(Control control) const
    {
        AgentVaultSyncControlPersistenceRequest r;
        r.control = control;
        r.database_path = database;
        r.store_open = true;
        // The root travels both as a full record and as an id. Tests that blank the record force
        // the job to find the root in the database by its id.
        r.root = populated.root;
        r.sync_root_id = populated.root.sync_root_id;
        r.queue_records = populated.queue;
        r.resume_records = populated.resumes_in_memory;
        return r;
    }

    // Conditions of root-1 still in the database. The populated root starts with one, so 1 means
    // untouched and 0 means the control cleared it.
    int open_conditions() const
    {
        return static_cast<int>(store->vault_sync_conditions(QStringLiteral("root-1")).size());
    }

    // Declared before `store`, so it is destroyed after it: the database is closed by the time the
    // directory and its files are deleted.
    QTemporaryDir dir;
    QString database;
    std::unique_ptr<SqliteDesktopStateStore> store;
    PopulatedRoot populated;
};

// One control with everything it should leave behind, both on disk and in the job's result.
struct ControlRow
{
    const char *name;
    Control control;
    // Serves as input and as expectation: a non-empty value is sent with its decision key and must
    // be read back from the settings. Empty means no decision is sent and none may be stored.
    QString decision_value;
    bool enabled;
    bool paused;
    // Expected count of the root's item records. The populated root has two; disable is the one
    // control in the table that clears them, while cancel drops the transfers and keeps the
    // tracking.
    int tracking_rows;
    int open_conditions;
    // Whether the setting that marks a pending review is still there afterwards.
    bool pending_key_kept;
    // Queue rows of the root left on disk, by id, and which of them the job rewrote.
    QStringList queue_left;
    // Must be in the order queue_ids gives, since the lists are compared element by element.
    QStringList updated;
    // Also decides what the test expects of the queue: a non-empty list marks a control that
    // removes the root's transfers, so all seven queue rows must then be reported as removed.
    QStringList resumes_removed;
};

// Rows that no control of root-1 may remove or change, although they sit in the same queue table.
const QStringList kUntouched = {QStringLiteral("q-browser"), QStringLiteral("q-other-root"),
                                QStringLiteral("q-relay")};
// Kept in alphabetical order because it is compared with sorted lists, and QStringList equality
// depends on order.
const QStringList kAllOfRoot = {QStringLiteral("q-cancelled"), QStringLiteral("q-completed"),
                                QStringLiteral("q-failed"),    QStringLiteral("q-orphan"),
                                QStringLiteral("q-paused"),    QStringLiteral("q-queued"),
                                QStringLiteral("q-running")};

// Runs each control against its own fresh database and checks the same facts from two sides: what
// the store now holds, and what the result tells the caller to mirror.
TEST_F(ControlPersistenceTest, EachControlWritesItsRowOfTheTable)
{
    // Five records for seven queue rows: the queued and the orphan row have none here. t-completed
    // is not among the records passed in the request, so finding it in the result shows that the
    // job reads the database too.
    const QStringList removed_resumes = {QStringLiteral("t-cancelled"), QStringLiteral("t-completed"),
                                         QStringLiteral("t-failed"), QStringLiteral("t-paused"),
                                         QStringLiteral("t-running")};
    // Resume and both review decisions rewrite just the failed and the paused row. The queued and
    // running rows need no requeue, and the completed and cancelled ones are final.
    const QStringList requeued = {QStringLiteral("q-failed"), QStringLiteral("q-paused")};
    // Disable and cancel both empty the root's queue, but cancel keeps the root enabled, its two
    // item records and the pending review. Pause keeps the condition that resume and cancel clear.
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
    // Each row of the table gets a new database through reset, so no control sees the effects of
    // the one before it.
    for (const ControlRow &row : rows) {
        SCOPED_TRACE(row.name);
        reset(QString::fromLatin1(row.name));
        AgentVaultSyncControlPersistenceRequest r = request(row.control);
        // The decision key holds the root and the review's fingerprint, the pending key just the
        // root. Both are derived for all rows, so their absence can be checked for controls that
        // send neither.
        const QString decision_key = vault_sync::vault_sync_safety_decision_key(
            QStringLiteral("root-1"), QStringLiteral("fp-1"));
        const QString pending_key = vault_sync::vault_sync_safety_pending_key(QStringLiteral("root-1"));
        if (!row.decision_value.isEmpty()) {
            r.decision_key = decision_key;
            r.decision_value = row.decision_value;
        }
        // The job drops the pending key it is given. Pause, resume and cancel pass none, which is
        // why the setting survives them.
        if (row.control == Control::disable || !row.decision_value.isEmpty())
            r.pending_key = pending_key;
        // Whole seconds, taken before the job runs. The later check is "not earlier than", so a
        // job that finishes within the same second still passes.
        const qint64 before = QDateTime::currentSecsSinceEpoch();

        const AgentVaultSyncControlPersistenceResult result = run_vault_sync_control_persistence(r);

        ASSERT_TRUE(result.ok) << result.error.toStdString();
        const std::optional<DesktopVaultSyncRoot> saved = store->vault_sync_root(QStringLiteral("root-1"));
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->enabled, row.enabled);
        EXPECT_EQ(saved->paused, row.paused);
        EXPECT_TRUE(saved->last_error.isEmpty());
        EXPECT_GE(saved->updated_at, before);
        // The returned root has to agree with the saved one, because it is what a caller can take
        // over without reading the database again.
        EXPECT_EQ(result.root.enabled, row.enabled);
        EXPECT_EQ(result.root.paused, row.paused);
        EXPECT_EQ(static_cast<int>(store->vault_sync_items(QStringLiteral("root-1")).size()), row.tracking_rows);
        EXPECT_EQ(open_conditions(), row.open_conditions);
        EXPECT_EQ(store->setting(pending_key).has_value(), row.pending_key_kept);
        // value_or folds a missing setting into an empty string, so controls without a decision
        // are checked by the same line.
        EXPECT_EQ(store->setting(decision_key).value_or(QString()), row.decision_value);

        // removeOne both proves that a foreign row is present and takes it out, so that just the
        // root's rows remain for the next comparison. A duplicated foreign row would leave one
        // copy behind and fail there.
        QStringList left = queue_ids(store->transfer_queue_records());
        for (const QString &id : kUntouched)
            EXPECT_TRUE(left.removeOne(id)) << id.toStdString();
        EXPECT_EQ(left, row.queue_left);
        EXPECT_EQ(queue_ids(result.updated_queue_records), row.updated);
        // Sorted first, so the test does not depend on the order in which the job reports its
        // removals.
        QStringList removed_ids = result.removed_queue_ids;
        removed_ids.sort();
        // For disable and cancel all seven ids are expected, including the queued and orphan rows
        // that have no resume record. For the other controls the list must be empty.
        EXPECT_EQ(removed_ids, row.resumes_removed.isEmpty() ? QStringList() : kAllOfRoot);
        EXPECT_EQ(resume_ids(result.removed_resume_records), row.resumes_removed);
        // Removing a resume record also has to give up the key kept for it. For t-paused the
        // reference is "vault-upload-key:t-paused". The check uses contains, so further references
        // would not fail it.
        for (const QString &id : row.resumes_removed) {
            EXPECT_FALSE(store->vault_resume_record(id).has_value()) << id.toStdString();
            EXPECT_TRUE(result.released_secret_refs.contains(QStringLiteral("vault-upload-key:") + id));
        }
        // Resume records of another root and of a browser transfer must survive even a disable.
        EXPECT_TRUE(store->vault_resume_record(QStringLiteral("t-other-root")).has_value());
        EXPECT_TRUE(store->vault_resume_record(QStringLiteral("t-browser")).has_value());

        const std::vector<DesktopTransferQueueRecord> stored = store->transfer_queue_records();
        // Compares whole records, not just their states: if the returned row differed from the
        // stored one, a caller mirroring the result would hold something other than what the
        // database has.
        for (const QString &id : row.updated) {
            const std::optional<DesktopTransferQueueRecord> written = row_of(stored, id);
            ASSERT_TRUE(written) << id.toStdString();
            EXPECT_EQ(*written, *row_of(result.updated_queue_records, id));
            EXPECT_EQ(written->next_attempt_at, 0);
            // Pause and requeue end in opposite states. A paused row keeps a retry count of 2 and
            // carries a message, while a requeued row starts over with a count of 0 and no
            // message. In both cases no later attempt time is set.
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
        // Finished rows are not paused or requeued with the rest. Cancel and disable are left out
        // because they delete these rows, and row_of would have nothing to dereference.
        if (row.control == Control::pause || row.control == Control::resume) {
            for (const QString &id : {QStringLiteral("q-completed"), QStringLiteral("q-cancelled")})
                EXPECT_EQ(*row_of(stored, id), *row_of(populated.queue, id)) << id.toStdString();
        }
    }
}

// Pause, resume, cancel and a review decision are refused on a disabled root, while a second
// disable succeeds, so disabling can be repeated without an error.
TEST_F(ControlPersistenceTest, OnlyDisableActsOnADisabledRoot)
{
    DesktopVaultSyncRoot disabled = populated.root;
    disabled.enabled = false;
    ASSERT_TRUE(store->save_vault_sync_root(disabled));
    for (Control control : {Control::pause, Control::resume, Control::cancel, Control::safety_apply}) {
        AgentVaultSyncControlPersistenceRequest r = request(control);
        // With a blank root the job has to load the stored one, which is disabled. The root from
        // `request` still says enabled and would hide the refusal.
        r.root = DesktopVaultSyncRoot();
        const AgentVaultSyncControlPersistenceResult result = run_vault_sync_control_persistence(r);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, QStringLiteral("Enable Vault Sync first."));
        EXPECT_TRUE(result.removed_queue_ids.isEmpty());
    }
    // The refused controls must have left the queue and the open condition as they were; this is
    // checked before the disable below removes them.
    EXPECT_EQ(store->transfer_queue_records().size(), populated.queue.size());
    EXPECT_EQ(open_conditions(), 1);

    AgentVaultSyncControlPersistenceRequest again = request(Control::disable);
    again.root = DesktopVaultSyncRoot();
    const AgentVaultSyncControlPersistenceResult result = run_vault_sync_control_persistence(again);
    EXPECT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_FALSE(result.root.enabled);
}

// A request may carry just an id. The job then takes the root from the database, and fails if the
// id is unknown there.
TEST_F(ControlPersistenceTest, ARootTheEngineDoesNotHoldIsReadById)
{
    AgentVaultSyncControlPersistenceRequest r = request(Control::pause);
    r.root = DesktopVaultSyncRoot();
    const AgentVaultSyncControlPersistenceResult result = run_vault_sync_control_persistence(r);
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    // The request held no path, so a matching local path can only have come from the database.
    EXPECT_EQ(result.root.local_path, populated.root.local_path);
    EXPECT_TRUE(store->vault_sync_root(QStringLiteral("root-1"))->paused);

    r.sync_root_id = QStringLiteral("root-unknown");
    const AgentVaultSyncControlPersistenceResult unknown = run_vault_sync_control_persistence(r);
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.error, QStringLiteral("Vault Sync root is unavailable."));
}

// Uses disable for each case because its effects are easy to see: had anything been written, the
// root would no longer be enabled and the queue would be shorter.
TEST_F(ControlPersistenceTest, BadRequestsFailAndWriteNothing)
{
    struct Case
    {
        const char *name;
        bool store_open;
        QString database;
        // False blanks the root record, leaving the id as the only way to name a root.
        bool with_root;
        QString root_id;
        QString error;
    };
    // An id of spaces counts as missing. An id alone is not enough without a store to look it up
    // in. A store said to be open but with a blank path is an error, and does not fall back to the
    // mode without a database.
    const Case cases[] = {
        {"no root id", true, database, false, QStringLiteral("  "), QStringLiteral("Vault Sync root is unavailable.")},
        {"no store and no root", false, database, false, QStringLiteral("root-1"),
         QStringLiteral("Vault Sync root is unavailable.")},
        {"store open without a path", true, QStringLiteral(" "), true, QStringLiteral("root-1"),
         QStringLiteral("Local Vault Sync storage is unavailable.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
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

// With store_open false the job works on the records in the request alone. It still succeeds and
// names what the control affects, so memory can be updated although nothing is saved.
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
    // The resume records are still on disk in this mode, so no secret is reported for release.
    EXPECT_TRUE(result.released_secret_refs.isEmpty());
    EXPECT_EQ(store->transfer_queue_records().size(), populated.queue.size());
    EXPECT_EQ(store->all_vault_resume_records().size(), populated.resumes_on_disk.size());
    EXPECT_EQ(open_conditions(), 1);

    // Keeps the database path and clears just the flag, which shows that store_open alone decides
    // whether the database is written.
    AgentVaultSyncControlPersistenceRequest pause = request(Control::pause);
    pause.store_open = false;
    const AgentVaultSyncControlPersistenceResult paused = run_vault_sync_control_persistence(pause);
    ASSERT_TRUE(paused.ok);
    // The same four rows that pause rewrites with a database: orphan, paused, queued and running.
    EXPECT_EQ(paused.updated_queue_records.size(), 4U);
    EXPECT_FALSE(store->vault_sync_root(QStringLiteral("root-1"))->paused);
}

// The fingerprint is part of the decision's key, so an answer to review fp-1 leaves a later review
// fp-2 of the same root unanswered.
TEST_F(ControlPersistenceTest, ADecisionAnswersOnlyTheReviewOfItsFingerprint)
{
    AgentVaultSyncControlPersistenceRequest r = request(Control::safety_apply);
    r.decision_key = vault_sync::vault_sync_safety_decision_key(QStringLiteral("root-1"), QStringLiteral("fp-1"));
    r.decision_value = QStringLiteral("apply");
    ASSERT_TRUE(run_vault_sync_control_persistence(r).ok);
    EXPECT_EQ(store->setting(r.decision_key).value_or(QString()), QStringLiteral("apply"));
    EXPECT_FALSE(store->setting(vault_sync::vault_sync_safety_decision_key(QStringLiteral("root-1"),
                                                                           QStringLiteral("fp-2")))
                     .has_value());
}

} // namespace
} // namespace vorlen::desktop::agent_detail

// ---- The engine: admission, what each control mirrors in memory, and its follow-up ----------

namespace vorlen::desktop::agent_detail {
namespace {

using namespace vault_sync_engine_testing;
using Control = AgentVaultSyncEngineService::InteractiveControl;
using S = DesktopTransferQueueState;

// Runs controls through the engine instead of calling the job. It checks the steps around the job:
// admission, the mirroring of its result into sync state, coordinator and workers, and the
// follow-up.
class EngineControlTest : public EngineRigTest
{
public:
    // The populated root as the selected workspace's current root, its rows in the database and
    // in the coordinator's memory, a worker for the running download, a condition and a review.
    void populate(bool with_review = false)
    {
        root = publish_root(QStringLiteral("root-1"), dir.filePath(QStringLiteral("folder")));
        populated = populated_root(QStringLiteral("root-1"), root.local_path);
        // The published root replaces the sample one before the rows are written, so the root on
        // disk is the same as the one the engine holds.
        populated.root = root;
        write_populated_root(*store, populated);
        for (const DesktopTransferQueueRecord &row : populated.queue)
            agent->coordinator().upsert_queue_record(row, false, false);
        // Takes over just the records meant for memory. The completed row's record stays on disk
        // alone, so a test that sees it acted on knows the database was read.
        for (const DesktopVaultResumeRecord &resume : populated.resumes_in_memory)
            agent->state().resume_records.insert(resume.transfer_id, resume);
        for (const QString &id : {QStringLiteral("t-running"), QStringLiteral("t-paused")}) {
            vault::VaultTransferSnapshot snapshot;
            snapshot.transfer_id = id;
            agent->state().transfers.push_back(snapshot);
        }
        worker = running_worker(QStringLiteral("t-running"));
        // The condition is mirrored by hand, so sync state begins with one entry as the database
        // does, and a control that clears it has something to clear.
        sync().conditions = store->vault_sync_conditions(QStringLiteral("root-1"));
        // Optional because a pending review changes what is admitted: with one present, resume is
        // refused.
        if (with_review) {
            DesktopVaultSyncSafetyEvent review;
            review.sync_root_id = QStringLiteral("root-1");
            review.fingerprint = QStringLiteral("fp-1");
            sync().safety_event = review;
        }
        // The partial file of the running download, which a cancel must not leave behind.
        partial = vault::vault_partial_download_path(populated.resumes_in_memory[0].local_path,
                                                     QStringLiteral("t-running"));
        // QFile does not create missing directories, so the parent is made first. The file is
        // closed when `file` goes out of scope at the end of populate.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(partial).path()));
        QFile file(partial);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("partial");
    }

    // Empty once the coordinator has dropped the row, which is how the tests tell a removed row
    // from a changed one.
    std::optional<DesktopTransferQueueRecord> in_memory(const QString &queue_id)
    {
        return agent->coordinator().queue_record(queue_id);
    }

    // The status as the completion saw it, before a follow-up started a pass.
    QString status_at_completion;

    // Starts one control and waits until it is finished, including work queued behind its
    // completion. An empty root id leaves the choice of root to the engine. Returns what the
    // completion reported.
    bool run(Control control, const QString &root_id = {})
    {
        Outcome outcome;
        // The status is copied inside the completion. By the time run returns, a pass started by
        // the follow-up may have replaced it.
        engine->control_interactive(control, root_id, [this, &outcome](bool ok) {
            status_at_completion = sync().status_text;
            outcome.callback()(ok);
        });
        // These are EXPECT and not ASSERT because ASSERT returns without a value, which does not
        // compile in a function returning bool.
        EXPECT_TRUE(wait(outcome));
        EXPECT_EQ(outcome.calls, 1);
        drain();
        return outcome.ok;
    }

    DesktopVaultSyncRoot root;
    PopulatedRoot populated;
    // Null until populate has run, so tests that look at the worker must call populate first.
    vault::VaultTransferWorker *worker = nullptr;
    QString partial;
};

// A root's pause interrupts its pass and halts its workers, but throws nothing away: rows, resume
// records, the condition and the partial file all have to be there for a later resume.
TEST_F(EngineControlTest, PausePausesRunningWorkersAndKeepsTheRest)
{
    populate();
    // Keeps hold of the pass's own cancel flag, so it can still be read after the pass is no
    // longer the current one.
    const auto cancel = start_pass();
    ASSERT_TRUE(run(Control::pause));

    EXPECT_TRUE(cancel->load());
    EXPECT_FALSE(sync().pass_running);
    EXPECT_FALSE(sync().progress.active);
    // A worker has separate pause and cancel flags. Pause may set just the first; the second is
    // the one a cancel sets, and there the partial file is deleted.
    EXPECT_TRUE(vault::VaultTransferWorkerTesting::stop(*worker)->paused.load());
    EXPECT_FALSE(vault::VaultTransferWorkerTesting::stop(*worker)->cancelled.load());
    EXPECT_EQ(in_memory(QStringLiteral("q-running"))->state, S::paused);
    EXPECT_EQ(in_memory(QStringLiteral("q-queued"))->state, S::paused);
    // A failed row is not turned into a paused one. It stays failed until a resume requeues it.
    EXPECT_EQ(in_memory(QStringLiteral("q-failed"))->state, S::failed);
    // This row is in the paused state from the start, so the check shows that it is still there
    // and unchanged in state.
    EXPECT_EQ(in_memory(QStringLiteral("q-other-root"))->state, S::paused);
    EXPECT_TRUE(sync().root->paused);
    EXPECT_EQ(sync().status_text, QStringLiteral("Vault Sync is paused"));
    EXPECT_EQ(sync().conditions.size(), 1U);
    EXPECT_EQ(agent->state().resume_records.size(), populated.resumes_in_memory.size());
    EXPECT_TRUE(file_removes.isEmpty());
    EXPECT_TRUE(QFileInfo::exists(partial));
    EXPECT_FALSE(resources().poll_timer->isActive());
}

// Cancel goes the other way from pause: rows, resume records, transfer snapshots, partial files
// and upload keys of the root all go, while those of another root and of the browser stay.
TEST_F(EngineControlTest, CancelRemovesTransfersAndTheirPartialFiles)
{
    populate();
    const auto cancel = start_pass();
    // The spaces around the id are deliberate: the engine has to trim it before matching it with
    // the current root.
    ASSERT_TRUE(run(Control::cancel, QStringLiteral(" root-1 ")));

    EXPECT_TRUE(cancel->load());
    EXPECT_TRUE(vault::VaultTransferWorkerTesting::stop(*worker)->cancelled.load());
    for (const QString &id : kAllOfRoot)
        EXPECT_FALSE(in_memory(id).has_value()) << id.toStdString();
    EXPECT_TRUE(in_memory(QStringLiteral("q-other-root")).has_value());
    EXPECT_FALSE(agent->state().resume_records.contains(QStringLiteral("t-running")));
    EXPECT_TRUE(agent->state().resume_records.contains(QStringLiteral("t-browser")));
    EXPECT_TRUE(agent->state().transfers.empty());
    EXPECT_FALSE(QFileInfo::exists(partial));
    EXPECT_EQ(file_remove_reasons.value(0), QStringLiteral("vault-partial-download-cleanup"));
    // Downloads only, and only those with a local path: the running and the completed one.
    EXPECT_EQ(file_removes,
              QStringList({partial, vault::vault_partial_download_path(populated.resumes_in_memory[0].local_path,
                                                                       QStringLiteral("t-completed"))}));
    EXPECT_TRUE(secure_removes.contains(QStringLiteral("vault-upload-key:t-paused")));
    // A list of exactly one reason: the upload keys of all removed transfers are released in a
    // single cleanup.
    EXPECT_EQ(secure_remove_reasons, QStringList{QStringLiteral("vault-resume-cleanup")});
    EXPECT_EQ(sync().status_text, QStringLiteral("Vault Sync canceled"));
    EXPECT_TRUE(sync().conditions.empty());
    EXPECT_FALSE(sync().root->paused);

    // With nothing left to cancel the status says so.
    ASSERT_TRUE(run(Control::cancel));
    EXPECT_EQ(sync().status_text, QStringLiteral("No active Vault Sync transfers"));
}

// Resume requeues the paused and failed rows, starts the transfers, and then starts a new pass of
// the root as its follow-up.
TEST_F(EngineControlTest, ResumeRequeuesAndStartsTheTransfers)
{
    populate();
    DesktopVaultSyncRoot paused = root;
    paused.paused = true;
    // The root is marked paused in memory and on disk by hand, not through the pause control, so
    // the queue rows keep their populated mix of states.
    sync().root = paused;
    ASSERT_TRUE(store->save_vault_sync_root(paused));
    // The workspace gets a loaded plan with Vault Sync enabled before the resume, because the test
    // expects the follow-up to start a pass.
    native::WorkspaceEntitlements plan;
    plan.loaded = true;
    plan.vault_sync_enabled = true;
    sync().entitlements_by_workspace.insert(workspace().workspace_id, plan);
    // Copied before the control, so a higher number afterwards proves that another pass was
    // started.
    const std::uint64_t sequence = *resources().run_sequence;
    ASSERT_TRUE(run(Control::resume));
    EXPECT_EQ(in_memory(QStringLiteral("q-paused"))->state, S::queued);
    EXPECT_EQ(in_memory(QStringLiteral("q-failed"))->state, S::queued);
    EXPECT_EQ(in_memory(QStringLiteral("q-failed"))->retry_count, 0);
    EXPECT_EQ(in_memory(QStringLiteral("q-other-root"))->state, S::paused);
    EXPECT_FALSE(sync().root->paused);
    // Reads the status saved in the completion and not the current one, which the new pass may
    // already have changed.
    EXPECT_EQ(status_at_completion, QStringLiteral("Vault Sync is enabled"));
    EXPECT_TRUE(sync().conditions.empty());
    // Two rows were requeued, but the transfers are scheduled once for both.
    EXPECT_EQ(transfers_scheduled, 1);
    // The follow-up starts the root's pass at once.
    EXPECT_GT(*resources().run_sequence, sequence);
}

// A worker the root's pause reached before it started (a small upload waiting on a lane behind
// another) reports its pause only once it starts, which may be after the root was resumed: that
// late report leaves the requeued row to run, as after a pause and resume of the row itself.
TEST_F(EngineControlTest, APauseReportedAfterTheRootWasResumedLeavesItsRowQueued)
{
    populate();
    ASSERT_TRUE(run(Control::pause));
    ASSERT_TRUE(vault::VaultTransferWorkerTesting::stop(*worker)->paused.load());
    ASSERT_TRUE(run(Control::resume));
    // Confirms the starting point: the row is queued again after pause and resume, so a paused
    // state further down could come only from the late report.
    ASSERT_EQ(in_memory(QStringLiteral("q-running"))->state, S::queued);

    auto &coordinator = AgentVaultTransferCoordinatorTesting::impl(agent->coordinator());
    // Record 0 is the running download. Its snapshot is built from the resume record and then set
    // to paused, to look like a report the worker sends after the resume.
    vault::VaultTransferSnapshot late = snapshot_from_resume_record(populated.resumes_in_memory[0]);
    ASSERT_EQ(late.transfer_id, QStringLiteral("t-running"));
    late.state = vault::VaultTransferState::paused;
    // Captured as the worker's launch captured it, before either control.
    coordinator.deliver_worker_snapshot(late, agent->runtime().worker_generation(), 0);
    // q-queued is checked too, so the late report of one worker must not disturb its neighbour
    // either.
    for (const QString &id : {QStringLiteral("q-running"), QStringLiteral("q-queued")}) {
        const std::optional<DesktopTransferQueueRecord> row = in_memory(id);
        ASSERT_TRUE(row) << id.toStdString();
        EXPECT_EQ(row->state, S::queued) << id.toStdString();
        EXPECT_FALSE(row->user_paused) << id.toStdString();
    }
    // The stored rows are checked as well as those in memory, since a pause written to disk alone
    // would not show in the checks above.
    for (const DesktopTransferQueueRecord &row : store->transfer_queue_records()) {
        if (row.queue_id == QStringLiteral("q-running") || row.queue_id == QStringLiteral("q-queued")) {
            EXPECT_FALSE(row.user_paused || row.state == S::paused) << row.queue_id.toStdString();
        }
    }
}

// Disable removes the transfers as cancel does, and also the pending review and the root's item
// records.
TEST_F(EngineControlTest, DisableDropsTheReviewAndEverythingOfTheRoot)
{
    populate(true);
    // Disable acts on the root the engine holds, whatever id is passed.
    ASSERT_TRUE(run(Control::disable, QStringLiteral("ignored")));
    EXPECT_FALSE(sync().root->enabled);
    EXPECT_FALSE(sync().safety_event.has_value());
    EXPECT_EQ(sync().status_text, QStringLiteral("Vault Sync is disabled"));
    EXPECT_TRUE(store->vault_sync_items(QStringLiteral("root-1")).empty());
    for (const QString &id : kAllOfRoot)
        EXPECT_FALSE(in_memory(id).has_value()) << id.toStdString();
    EXPECT_FALSE(QFileInfo::exists(partial));
    EXPECT_TRUE(sync().error.isEmpty());

    // Nothing held: disable answers at once and changes nothing.
    sync().root.reset();
    sync().status_text = QStringLiteral("unchanged");
    Outcome nothing;
    // No wait is needed: with no root to disable the completion has already run when the call
    // returns, and the busy flag must not be left set.
    engine->control_interactive(Control::disable, {}, nothing.callback());
    EXPECT_EQ(nothing.calls, 1);
    EXPECT_TRUE(nothing.ok);
    EXPECT_EQ(sync().status_text, QStringLiteral("unchanged"));
    EXPECT_FALSE(*resources().control_busy);
}

// A pass may end while a control of its root is being saved, before the control's outcome is
// applied: what that pass planned must not escape the control, as it would have had the pass
// been stopped a moment earlier.
TEST_F(EngineControlTest, APassEndingWhileAControlOfItsRootIsSavedQueuesNothing)
{
    struct Case
    {
        const char *name;
        // The case without a control is the baseline. It proves that the ending pass really does
        // queue its upload, without which the negative results below would mean nothing.
        std::optional<Control> control;
        bool queued;
    };
    const Case cases[] = {
        { "no control", std::nullopt, true },
        { "a pause", Control::pause, false },
        { "a cancel", Control::cancel, false },
        { "a disable", Control::disable, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilds the rig for each case. GoogleTest has already called SetUp once, so TearDown
        // comes first; its own final TearDown then matches the last SetUp made here.
        TearDown();
        SetUp();
        populate();
        (void)start_pass();
        // Lives in the loop body and is captured by the callback, so a case that starts a control
        // has to wait for it before the iteration ends.
        Outcome outcome;
        if (c.control)
            engine->control_interactive(*c.control, {}, outcome.callback());
        // The control's job may be done on the pool; its outcome waits on this thread.
        end_pass_with_upload(root, QStringLiteral("planned.txt"));
        // The control has been started but its outcome is not yet applied, so this is the state in
        // between: the pass is over and its planned upload must already have been held back.
        EXPECT_FALSE(sync().pass_running);
        EXPECT_EQ(transfer_queued_for(QStringLiteral("planned.txt")), c.queued)
            << sync().error.toStdString();
        if (!c.control)
            continue;
        // The same text for pause, cancel and disable, because the control's own status is not set
        // until its outcome is applied.
        EXPECT_EQ(sync().status_text, QStringLiteral("Vault Sync canceled"));
        ASSERT_TRUE(wait(outcome));
        EXPECT_TRUE(outcome.ok);
        drain();
        // Checked a second time after the outcome was applied, so the upload cannot slip into the
        // queue late.
        EXPECT_FALSE(transfer_queued_for(QStringLiteral("planned.txt")));
        const std::optional<DesktopVaultSyncRoot> stored
            = store->vault_sync_root(QStringLiteral("root-1"));
        ASSERT_TRUE(stored);
        // Confirms that the control itself was still saved: just disable clears `enabled`, and
        // just pause sets `paused`.
        EXPECT_EQ(stored->enabled, *c.control != Control::disable);
        EXPECT_EQ(stored->paused, *c.control == Control::pause);
    }
}

// A control can name a root other than the current one. It then changes that root's record and
// queue rows, but not the current root, its status or its condition.
TEST_F(EngineControlTest, AControlOfARootNotCurrentChangesOnlyTheDatabaseAndQueue)
{
    populate();
    // Another workspace's root, known only to the database.
    DesktopVaultSyncRoot other = sample_root(QStringLiteral("root-other"), dir.filePath(QStringLiteral("o")),
                                             QStringLiteral("workspace-elsewhere"));
    // The engine does not hold this root, so it has to be in the database for the control to find
    // it.
    ASSERT_TRUE(store->save_vault_sync_root(other));
    // A marker text: if it is still there afterwards, the control did not write its own status
    // over that of the current root.
    sync().status_text = QStringLiteral("Vault Sync is current");
    ASSERT_TRUE(run(Control::pause, QStringLiteral("root-other")));
    EXPECT_TRUE(store->vault_sync_root(QStringLiteral("root-other"))->paused);
    EXPECT_EQ(in_memory(QStringLiteral("q-other-root"))->state, S::paused);
    EXPECT_EQ(sync().root->sync_root_id, QStringLiteral("root-1"));
    EXPECT_FALSE(sync().root->paused);
    EXPECT_EQ(sync().status_text, QStringLiteral("Vault Sync is current"));
    EXPECT_EQ(sync().conditions.size(), 1U);

    ASSERT_TRUE(run(Control::cancel, QStringLiteral("root-other")));
    // The cancel reaches the coordinator's memory even though the root is not current, and leaves
    // the rows of root-1 in place.
    EXPECT_FALSE(in_memory(QStringLiteral("q-other-root")).has_value());
    EXPECT_TRUE(in_memory(QStringLiteral("q-running")).has_value());
    EXPECT_EQ(sync().status_text, QStringLiteral("Vault Sync is current"));
}

// Covers two ways a control can be overtaken: a second control while the first is being saved, and
// a change of workspace before the outcome is applied.
TEST_F(EngineControlTest, TwoControlsInARowAndAWorkspaceSwitchMidJob)
{
    populate();
    Outcome first;
    engine->control_interactive(Control::pause, {}, first.callback());
    Outcome second;
    // The first outcome is delivered on this thread, which has not waited yet. The first control
    // therefore still counts as running, and the second is refused at once instead of being
    // queued.
    engine->control_interactive(Control::cancel, {}, second.callback());
    EXPECT_EQ(second.calls, 1);
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(sync().error, QStringLiteral("A Vault Sync control update is already in progress."));
    ASSERT_TRUE(wait(first));
    EXPECT_TRUE(first.ok);
    // The success of the first control clears the error that the refused second one left.
    EXPECT_TRUE(sync().error.isEmpty());
    drain();

    // The workspace changes while the job runs: the database changed, memory does not.
    Outcome switched;
    engine->control_interactive(Control::cancel, {}, switched.callback());
    // Raising the generation before waiting makes the outcome arrive for a workspace that is no
    // longer the current one. The engine then reports false and leaves its memory alone.
    ++agent->runtime().worker_generation();
    ASSERT_TRUE(wait(switched));
    EXPECT_FALSE(switched.ok);
    // The busy flag has to be cleared even when the outcome is dropped, or all later controls
    // would be refused as already in progress.
    EXPECT_FALSE(*resources().control_busy);
    EXPECT_TRUE(in_memory(QStringLiteral("q-running")).has_value());
    EXPECT_TRUE(agent->state().resume_records.contains(QStringLiteral("t-running")));
    // Still paused from the first control: the dropped cancel changed neither the root nor its
    // status in memory.
    EXPECT_TRUE(sync().root->paused);
    EXPECT_EQ(sync().status_text, QStringLiteral("Vault Sync is paused"));
    // The database had already been changed, so the row is gone here while the coordinator still
    // has it.
    EXPECT_FALSE(row_of(store->transfer_queue_records(), QStringLiteral("q-running")).has_value());
    // The secrets of the rows already gone are released all the same.
    EXPECT_TRUE(secure_removes.contains(QStringLiteral("vault-upload-key:t-running")));
}

// A refused control answers within the call, sets its error, and leaves no trace in the control
// generation or the stored root.
TEST_F(EngineControlTest, RefusalsOfAdmission)
{
    struct Case
    {
        const char *name;
        Control control;
        QString root_id;
        // A function, not a prepared state, because the rig is rebuilt for each case and the
        // change can be made only after that.
        std::function<void(EngineControlTest &)> arrange;
        QString error;
    };
    // The three busy flags are tried with different controls. Apply and revert share one message
    // when no review is held. With a review but a blank fingerprint or no root id, the review
    // counts as unavailable.
    const Case cases[] = {
        {"control running", Control::pause, {}, [](EngineControlTest &t) { *t.resources().control_busy = true; },
         QStringLiteral("A Vault Sync control update is already in progress.")},
        {"trash operation", Control::resume, {}, [](EngineControlTest &t) { *t.resources().trash_operation_busy = true; },
         QStringLiteral("Wait for the active Sync Trash operation to finish.")},
        {"settings write", Control::cancel, {}, [](EngineControlTest &t) { *t.resources().settings_busy = true; },
         QStringLiteral("Wait for the active Vault Sync settings update to finish.")},
        {"apply without review", Control::safety_apply, {}, [](EngineControlTest &) {},
         QStringLiteral("There is no Vault Sync review to apply.")},
        {"revert without review", Control::safety_revert, {}, [](EngineControlTest &) {},
         QStringLiteral("There is no Vault Sync review to apply.")},
        {"review without fingerprint", Control::safety_apply, {},
         [](EngineControlTest &t) { t.sync().safety_event->fingerprint = QStringLiteral("  "); },
         QStringLiteral("Vault Sync review is unavailable.")},
        {"review without root", Control::safety_revert, {},
         [](EngineControlTest &t) { t.sync().safety_event->sync_root_id.clear(); },
         QStringLiteral("Vault Sync review is unavailable.")},
        {"resume under review", Control::resume, QStringLiteral("root-1"), [](EngineControlTest &) {},
         QStringLiteral("Inspect the Vault Sync review before resuming.")},
        {"pause of nothing", Control::pause, {}, [](EngineControlTest &t) { t.sync().root.reset(); },
         QStringLiteral("Could not pause Vault Sync.")},
        {"resume of nothing", Control::resume, {}, [](EngineControlTest &t) { t.sync().root.reset(); },
         QStringLiteral("Could not resume Vault Sync.")},
        {"cancel of nothing", Control::cancel, {}, [](EngineControlTest &t) { t.sync().root.reset(); },
         QStringLiteral("Could not cancel Vault Sync.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        publish_root(QStringLiteral("root-1"), dir.filePath(QStringLiteral("folder")));
        // The case's name decides whether a review is set up. "review without fingerprint" and
        // "resume under review" get one, while "apply without review" does not. Keep this in mind
        // when renaming or adding cases.
        const bool review = QString::fromLatin1(c.name).contains(QLatin1String("review"))
            && !QString::fromLatin1(c.name).contains(QLatin1String("without review"));
        if (review) {
            DesktopVaultSyncSafetyEvent event;
            event.sync_root_id = QStringLiteral("root-1");
            event.fingerprint = QStringLiteral("fp-1");
            sync().safety_event = event;
        }
        // Runs after the review is in place, since two of the cases change fields of safety_event
        // and need it to hold a value.
        c.arrange(*this);
        // Taken after arrange, so the comparison below covers just the control: an unchanged
        // generation means it was never admitted.
        const std::uint64_t generation = *resources().control_generation;
        Outcome outcome;
        engine->control_interactive(c.control, c.root_id, outcome.callback());
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(sync().error, c.error);
        EXPECT_EQ(*resources().control_generation, generation);
        EXPECT_FALSE(store->vault_sync_root(QStringLiteral("root-1"))->paused);
    }
}

// Answering a review works like a resume of its root: the decision is stored, the pending mark and
// the review are dropped, the root is no longer paused and its paused rows are queued again.
TEST_F(EngineControlTest, AReviewDecisionWritesItAndDropsTheReview)
{
    populate(true);
    DesktopVaultSyncRoot paused = root;
    paused.paused = true;
    sync().root = paused;
    // No root id is passed, and the decision is stored under the root and fingerprint of the
    // review. The control alone determines the stored word, here "revert".
    ASSERT_TRUE(run(Control::safety_revert));
    EXPECT_EQ(store->setting(vault_sync::vault_sync_safety_decision_key(QStringLiteral("root-1"), QStringLiteral("fp-1")))
                  .value_or(QString()),
              QStringLiteral("revert"));
    EXPECT_FALSE(store->setting(vault_sync::vault_sync_safety_pending_key(QStringLiteral("root-1"))).has_value());
    EXPECT_FALSE(sync().safety_event.has_value());
    EXPECT_FALSE(sync().root->paused);
    EXPECT_EQ(status_at_completion, QStringLiteral("Vault Sync is enabled"));
    EXPECT_EQ(in_memory(QStringLiteral("q-paused"))->state, S::queued);
}

} // namespace
} // namespace vorlen::desktop::agent_detail

// ---- Sync now and the settings writes -----------------------------------------------------

namespace vorlen::desktop::agent_detail {
namespace {

using namespace vault_sync_engine_testing;
namespace settings = vault_sync_settings;

// Tests of the setters and of sync now, on a rig without the populated transfers.
class EngineSettingsTest : public EngineRigTest
{
public:
    // Calls one setter and waits for its completion. Taking the call as a function lets a table
    // hold setters with different names and argument types.
    bool set(const std::function<void(AgentVaultSyncEngineService &, AgentVaultSyncEngineService::Completion)> &call)
    {
        Outcome outcome;
        call(*engine, outcome.callback());
        EXPECT_TRUE(wait(outcome));
        return outcome.ok;
    }
};

TEST_F(EngineSettingsTest, EachSetterWritesItsKeyAndPublishesTheValue)
{
    struct Case
    {
        const char *name;
        std::function<void(AgentVaultSyncEngineService &, AgentVaultSyncEngineService::Completion)> call;
        QString key;
        QString stored;
        // Checks the value in sync state, so a setter that saves its key but does not publish the
        // change still fails.
        std::function<bool(const AgentVaultSyncState &)> published;
    };
    // The rows share one engine and build on each other. Each must change the current value,
    // because an unchanged one is not written: the retention goes 30, then -5 raised to 0, then
    // 5000 lowered to 3650, and each switch is moved away from its default.
    const Case cases[] = {
        {"pause on empty scan off",
         [](auto &e, auto c) { e.set_pause_on_empty_scan_interactive(false, std::move(c)); },
         settings::pause_on_empty_scan_key(), QStringLiteral("false"),
         [](const AgentVaultSyncState &s) { return !s.pause_on_empty_scan; }},
        {"restore local deletes on",
         [](auto &e, auto c) { e.set_restore_local_deletes_interactive(true, std::move(c)); },
         settings::restore_local_deletes_key(), QStringLiteral("true"),
         [](const AgentVaultSyncState &s) { return s.restore_local_deletes; }},
        {"auto prune off", [](auto &e, auto c) { e.set_trash_auto_prune_interactive(false, std::move(c)); },
         settings::trash_auto_prune_key(), QStringLiteral("false"),
         [](const AgentVaultSyncState &s) { return !s.trash_auto_prune_enabled; }},
        {"retention 30", [](auto &e, auto c) { e.set_trash_retention_days_interactive(30, std::move(c)); },
         settings::trash_retention_days_key(), QStringLiteral("30"),
         [](const AgentVaultSyncState &s) { return s.trash_retention_days == 30; }},
        {"retention -5 is 0", [](auto &e, auto c) { e.set_trash_retention_days_interactive(-5, std::move(c)); },
         settings::trash_retention_days_key(), QStringLiteral("0"),
         [](const AgentVaultSyncState &s) { return s.trash_retention_days == 0; }},
        {"retention 5000 is 3650",
         [](auto &e, auto c) { e.set_trash_retention_days_interactive(5000, std::move(c)); },
         settings::trash_retention_days_key(), QStringLiteral("3650"),
         [](const AgentVaultSyncState &s) { return s.trash_retention_days == 3650; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Read anew for each row, since the counter goes on rising over the table and just the
        // step made by this setter counts.
        const std::uint64_t sync_generation = resources().worker_context_generation->load();
        // An error left from earlier has to be cleared by a successful write.
        sync().error = QStringLiteral("an earlier failure");
        ASSERT_TRUE(set(c.call));
        EXPECT_EQ(store->setting(c.key).value_or(QString()), c.stored);
        EXPECT_TRUE(c.published(sync()));
        EXPECT_TRUE(sync().error.isEmpty());
        EXPECT_FALSE(*resources().settings_busy);
        // Only the planning setting that changes what a pass deletes moves the pass context.
        EXPECT_EQ(resources().worker_context_generation->load() - sync_generation,
                  c.key == settings::restore_local_deletes_key() ? 1U : 0U);
    }
}

// 14 is the default retention, so nothing changes. The completion runs within the call, no key is
// created, and the earlier error stays because no update took place.
TEST_F(EngineSettingsTest, AnUnchangedValueAnswersAtOnceAndWritesNothing)
{
    sync().error = QStringLiteral("kept");
    Outcome outcome;
    engine->set_trash_retention_days_interactive(14, outcome.callback());
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.ok);
    EXPECT_FALSE(*resources().settings_busy);
    EXPECT_FALSE(store->setting(settings::trash_retention_days_key()).has_value());
    EXPECT_EQ(sync().error, QStringLiteral("kept"));
}

// A setting must not change under a running pass. The setter cancels the pass, claims the busy
// flag at once, and keeps its write back until the pass has ended.
TEST_F(EngineSettingsTest, AWriteDuringAPassInterruptsItAndWaitsForItsEnd)
{
    publish_root(QStringLiteral("root-1"), dir.filePath(QStringLiteral("folder")));
    const auto cancel = start_pass();
    // The long interval keeps the timer from firing during the test. It is started just so that
    // its being stopped can be seen.
    resources().poll_timer->start(60000);

    Outcome write;
    engine->set_pause_on_empty_scan_interactive(false, write.callback());
    EXPECT_TRUE(cancel->load());
    EXPECT_TRUE(*resources().settings_busy);
    // Held in its slot, not yet handed to the pool.
    EXPECT_TRUE(impl().pending_setting_write);
    EXPECT_FALSE(resources().poll_timer->isActive());
    Outcome refused;
    // There is one slot for a waiting write, so a second setter is refused and does not replace
    // the first.
    engine->set_trash_auto_prune_interactive(false, refused.callback());
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(sync().error, QStringLiteral("A Vault Sync settings update is already in progress."));
    Outcome control;
    // The waiting write blocks controls as well, even though nothing has been handed to the pool.
    engine->control_interactive(AgentVaultSyncEngineService::InteractiveControl::pause, {}, control.callback());
    EXPECT_EQ(sync().error, QStringLiteral("Wait for the active Vault Sync settings update to finish."));
    // Nothing is written while the pass runs.
    for (int i = 0; i < 5; ++i)
        drain();
    EXPECT_EQ(write.calls, 0);
    EXPECT_FALSE(store->setting(settings::pause_on_empty_scan_key()).has_value());

    // Ends the pass by hand. The running flag and the cancel flag are cleared before
    // reconcile_finished, so that it finds no pass running when it releases the waiting write.
    sync().pass_running = false;
    sync().pass_cancel.reset();
    impl().reconcile_finished();
    ASSERT_TRUE(wait(write));
    EXPECT_TRUE(write.ok);
    EXPECT_EQ(store->setting(settings::pause_on_empty_scan_key()).value_or(QString()), QStringLiteral("false"));
    EXPECT_FALSE(sync().pause_on_empty_scan);
    EXPECT_FALSE(*resources().settings_busy);
    EXPECT_GE(broadcasts, 1);
}

// A write held back for a pass must not be lost silently when the vault state is reset: its
// completion still runs, with false, and the busy flag is freed.
TEST_F(EngineSettingsTest, AVaultResetCompletesAWaitingWriteWithFalse)
{
    // Setting the flag is enough to make the setter hold its write; no real pass is started.
    sync().pass_running = true;
    Outcome write;
    engine->set_restore_local_deletes_interactive(true, write.callback());
    engine->clear_for_vault_state_reset();
    EXPECT_EQ(write.calls, 1);
    EXPECT_FALSE(write.ok);
    EXPECT_FALSE(*resources().settings_busy);
    // The pass ends after the reset. The dropped write must not be found again here, so the
    // completion count stays at 1 and the key is never stored.
    sync().pass_running = false;
    impl().reconcile_finished();
    for (int i = 0; i < 5; ++i)
        drain();
    EXPECT_EQ(write.calls, 1);
    EXPECT_FALSE(store->setting(settings::restore_local_deletes_key()).has_value());
}

// Covers how stored texts are read, and what happens to the published values once the store cannot
// be used.
TEST_F(EngineSettingsTest, WithoutAStoreTheDefaultsArePublishedAndWritesFail)
{
    // Loose texts on purpose: " 30 " is trimmed and read as 30, "No" counts as false, and the
    // unknown word "maybe" leaves auto prune at its default of true.
    ASSERT_TRUE(store->set_setting(settings::trash_retention_days_key(), QStringLiteral(" 30 ")));
    ASSERT_TRUE(store->set_setting(settings::pause_on_empty_scan_key(), QStringLiteral("No")));
    ASSERT_TRUE(store->set_setting(settings::trash_auto_prune_key(), QStringLiteral("maybe")));
    impl().refresh_settings_from_store();
    EXPECT_EQ(sync().trash_retention_days, 30);
    EXPECT_FALSE(sync().pause_on_empty_scan);
    EXPECT_TRUE(sync().trash_auto_prune_enabled);

    // Just the session's flag is cleared. The store object itself stays usable, so the test can
    // still read what is on disk.
    agent->session().state_store_open = false;
    impl().refresh_settings_from_store();
    // The published values go back to the defaults and do not keep the last ones read: 14 days,
    // not 30.
    EXPECT_EQ(sync().trash_retention_days, 14);
    EXPECT_TRUE(sync().pause_on_empty_scan);
    EXPECT_FALSE(sync().restore_local_deletes);
    EXPECT_TRUE(sync().trash_auto_prune_enabled);
    EXPECT_FALSE(set([](auto &e, auto c) { e.set_trash_retention_days_interactive(7, std::move(c)); }));
    EXPECT_EQ(sync().error, QStringLiteral("Local state storage is required for Vault Sync settings."));
    EXPECT_EQ(sync().trash_retention_days, 14);
    // The failed write left the stored text exactly as it was, spaces included.
    EXPECT_EQ(store->setting(settings::trash_retention_days_key()).value_or(QString()), QStringLiteral(" 30 "));
}

// Sync now answers within the call in all of these cases: false with a reason when the root cannot
// run, true when work is already under way or a pass may start.
TEST_F(EngineSettingsTest, SyncNowRefusesWhatCannotRunAndLeavesBusyWorkAlone)
{
    struct Case
    {
        const char *name;
        std::function<void(EngineSettingsTest &)> arrange;
        bool ok;
        QString error;
    };
    const Case cases[] = {
        {"no root", [](EngineSettingsTest &t) { t.sync().root.reset(); }, false,
         QStringLiteral("Enable Vault Sync first.")},
        {"disabled root", [](EngineSettingsTest &t) { t.sync().root->enabled = false; }, false,
         QStringLiteral("Enable Vault Sync first.")},
        {"paused", [](EngineSettingsTest &t) { t.sync().root->paused = true; }, false,
         QStringLiteral("Resume Vault Sync before syncing.")},
        {"paused for review",
         [](EngineSettingsTest &t) {
             // A root paused with a review pending gets a different message from one that is
             // merely paused, since the review has to be looked at first.
             t.sync().root->paused = true;
             DesktopVaultSyncSafetyEvent review;
             review.sync_root_id = t.sync().root->sync_root_id;
             review.fingerprint = QStringLiteral("fp");
             t.sync().safety_event = review;
         },
         false, QStringLiteral("Inspect the Vault Sync review before syncing.")},
        {"a pass runs", [](EngineSettingsTest &t) { t.sync().pass_running = true; }, true, QString()},
        {"a control runs, even with no root",
         [](EngineSettingsTest &t) {
             // Without a root, sync now normally fails. It succeeds here because a running control
             // is checked before the root is.
             t.sync().root.reset();
             *t.resources().control_busy = true;
         },
         true, QString()},
        {"ready", [](EngineSettingsTest &) {}, true, QStringLiteral("kept")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The rig is not rebuilt between rows, so the root, the review and the busy flags are put
        // back here before the next arrangement.
        publish_root(QStringLiteral("root-1"), dir.filePath(QStringLiteral("folder")));
        sync().safety_event.reset();
        sync().pass_running = false;
        *resources().control_busy = false;
        // A marker that tells three outcomes apart: a refusal replaces it, an answer given while
        // other work runs clears it, and a plain success leaves it.
        sync().error = QStringLiteral("kept");
        c.arrange(*this);
        Outcome outcome;
        engine->sync_now_interactive(outcome.callback());
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.ok, c.ok);
        EXPECT_EQ(sync().error, c.error);
        // Lets work started by a successful call finish before the next row changes the state
        // under it.
        drain();
    }
}

} // namespace
} // namespace vorlen::desktop::agent_detail
