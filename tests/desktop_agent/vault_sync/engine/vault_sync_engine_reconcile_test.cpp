// The reconcile scheduler and the handling of pass results: real timers (fired by hand, never
// waited for), a real state database, the real workspace services over a vault state set up
// by hand, and a host that records what the engine would be asked. Passes that must finish go
// to the devservice; the others are held at their first gate until they are cancelled.

#include "../vault_sync_synced_root.h"

#include "desktop_agent/runtime_core/desktop_agent_runtime_snapshot_builder.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_support.h"
#include "desktop_agent/vault/desktop_agent_vault_runtime_service.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_activation_service.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_context_service.h"
#include "desktop_agent/vault_sync/engine/reconcile/desktop_agent_vault_sync_reconcile_service.h"
#include "desktop_agent/vault_sync/pass/vault_sync_held_uploads.h"
#include "desktop_client/state/desktop_vault_sync_mutation_intent.h"
#include "desktop_client/vault_sync/vault_sync_root_status.h"
#include "desktop_client/vault_sync/vault_sync_safety_event.h"
#include "support/qt_gtest_printers.h"
#include "support/wait_until.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMetaObject>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <vector>

namespace vorlen::desktop::agent_detail {
namespace {

using vorlen::desktop::vault_sync::VaultSyncWorkerContext;
using vorlen::desktop::vault_sync::VaultSyncWorkerResult;

// What the engine would be asked, with answers a test sets.
class RecordingHost final : public AgentVaultSyncReconcileHost
{
public:
    // The log holds calls in the order they arrive, as a name with an optional ":argument", such
    // as "pause:" plus the sentence or "begin_watcher:A". Tests search it for single entries,
    // clear it between steps, or compare the whole list to show that nothing more was asked. Plain
    // queries such as busy or degraded are not logged, so asking them does not disturb such a
    // comparison.
    QStringList calls;
    bool busy = false;
    // Roots that a Delete now job is said to hold. Unlike the pass and job flags in the vault
    // state, this answers per root, so B can count as busy while C may run.
    QSet<QString> trash_roots;
    bool folder_ok = true;
    QString folder_error = QStringLiteral("The local sync folder is missing or cannot be read.");
    // One answer for whichever root is asked about, since root_watch_degraded ignores its
    // argument. A test that sets it must set it back before a later row expects a healthy root.
    bool degraded = false;
    bool queue_ok = true;
    QString queue_error = QStringLiteral("Could not queue Vault Sync transfers.");
    QStringList entitlement_loads;
    // A copy of the conditions of the last save. A result that fails, is cancelled or cannot be
    // queued is expected not to reach this call at all, which tests check through the
    // "save_conditions" entry in the log.
    std::vector<DesktopVaultSyncCondition> saved_conditions;
    std::vector<DesktopVaultSyncRoot> paused_roots;
    QStringList restored_directories;
    // Keeps the apply flag of the last watcher restore together with its folders. The status table
    // compares it with the result's ok flag, so even a failed pass must restore the watcher, only
    // without applying its folders.
    bool restored_apply = false;
    // Set by the rig, so a pause does what the engine's does to the counters and timers.
    std::uint64_t *run_counter = nullptr;
    QTimer *poll = nullptr;
    QTimer *debounce = nullptr;

    void reset_watcher(const QString &reason) override
    {
        calls << QStringLiteral("reset_watcher:") + reason;
    }
    void rebuild_watcher() override { calls << QStringLiteral("rebuild_watcher"); }
    void begin_reconcile_watcher(const DesktopVaultSyncRoot &root) override
    {
        calls << QStringLiteral("begin_watcher:") + root.sync_root_id;
    }
    void restore_watcher_after_reconcile(const DesktopVaultSyncRoot &root, const QString &,
        const QStringList &directories, bool apply) override
    {
        calls << QStringLiteral("restore_watcher:") + root.sync_root_id;
        restored_directories = directories;
        restored_apply = apply;
    }
    bool validate_local_folder(DesktopVaultSyncRoot *root, QString *error) override
    {
        // Logged before the answer is chosen, so a refused folder still shows that it was asked
        // about.
        calls << QStringLiteral("validate:") + root->sync_root_id;
        if (!folder_ok) {
            *error = folder_error;
            return false;
        }
        // The root is an in and out parameter: on success the caller goes on with the absolute
        // form of the path, and on failure the root is left as it was with only the error text
        // filled in.
        root->local_path = QDir(root->local_path).absolutePath();
        return true;
    }
    // The root comes by value, so pausing it here changes only the recorded copy. The database and
    // the vault state stay untouched, which lets a test look at the pause request by itself. The
    // answer is false in every case.
    bool pause_root_for_error(DesktopVaultSyncRoot root, const QString &error) override
    {
        calls << QStringLiteral("pause:") + error;
        root.paused = true;
        root.last_error = error;
        paused_roots.push_back(root);
        // The three pointers are checked because they can be null: the status table replaces the
        // host with a fresh RecordingHost and sets only run_counter again, which leaves both
        // timers unset. A pause raises the counter so that a result carrying the earlier number no
        // longer matches it.
        if (run_counter)
            ++*run_counter;
        if (poll)
            poll->stop();
        if (debounce)
            debounce->stop();
        return false;
    }
    void clear_trash_snapshot() override { calls << QStringLiteral("clear_trash"); }
    void refresh_trash_for_root(const DesktopVaultSyncRoot &root, bool, bool) override
    {
        calls << QStringLiteral("refresh_trash:") + root.sync_root_id;
    }
    void refresh_settings_from_store() override { calls << QStringLiteral("refresh_settings"); }
    void reconcile_finished() override { calls << QStringLiteral("reconcile_finished"); }
    bool interactive_operation_busy() const override { return busy; }
    bool immediate_trash_affects_root(const QString &id) const override
    {
        return trash_roots.contains(id);
    }
    void start_entitlements_load(const vault::VaultWorkspace &workspace) override
    {
        entitlement_loads << workspace.workspace_id;
    }
    bool queue_worker_result(const VaultSyncWorkerResult &result, int *uploads, int *downloads,
        int *, int *, QString *error) override
    {
        // The entry is written before queue_ok is looked at, so a failed queueing is logged as
        // well. Only the first two counts are filled in; the other two output parameters are
        // ignored and keep the caller's values.
        calls << QStringLiteral("queue");
        if (!queue_ok) {
            *error = queue_error;
            return false;
        }
        *uploads = static_cast<int>(result.upload_specs.size());
        *downloads = static_cast<int>(result.download_specs.size());
        // Replaced on success only. A failed call leaves the batch of the last good one in place,
        // so a test that expects an empty list has to clear it first.
        queued_uploads = result.upload_specs;
        return true;
    }
    bool save_conditions_and_resolve_stale(const DesktopVaultSyncRoot &,
        const std::vector<DesktopVaultSyncCondition> &conditions) override
    {
        calls << QStringLiteral("save_conditions");
        saved_conditions = conditions;
        return true;
    }
    int prune_invalid_parent_failures(const QString &id, bool) override
    {
        calls << QStringLiteral("prune:") + id;
        return 0;
    }
    bool root_watch_degraded(const QString &) const override { return degraded; }
    bool control_stops_root(const QString &id) const override
    {
        // The id is trimmed before the lookup, so " A " finds "A". Ids put into stopping_roots
        // must therefore have no blanks around them, or they would never match.
        return stopping_roots.contains(id.trimmed());
    }
    QSet<QString> stopping_roots;
    // The uploads of the last result queued.
    QList<vault_sync::VaultSyncUploadQueueSpec> queued_uploads;
};

// Fires a timer's timeout as its expiry would, without waiting for it.
void fire_timer(QTimer &timer)
{
    // A single-shot timer that has expired is inactive when its slots run. Without this stop the
    // timer would still count as running, and armed_ms would report the old interval even where
    // the handler armed nothing.
    timer.stop();
    // The signal is raised by name, and the direct connection runs the connected slots before this
    // call returns. The lines after fire_timer can therefore check the outcome at once. The ASSERT
    // leaves only this helper, not the test that called it.
    ASSERT_TRUE(QMetaObject::invokeMethod(&timer, "timeout", Qt::DirectConnection));
}

// The interval a timer runs at, or 0 when it is stopped.
int armed_ms(const QTimer &timer)
{
    // This is the interval the timer was started with, not the time left, so a poll armed at 60000
    // reads 60000 however slowly the test runs. A timer that is active at 0 ms also reads 0, which
    // is why tests of an immediate batch check isActive() and interval() separately.
    return timer.isActive() ? timer.interval() : 0;
}

const QString kPersonal = QStringLiteral("personal");
const QString kTeam = QStringLiteral("team-north");

// One engine's reconcile service over a state database of its own.
class ReconcileRig
{
public:
    // The config function may be left empty: held passes are cancelled at their first gate before
    // they need a vault client. Tests that run whole passes hand in one that builds the
    // devservice's configuration.
    explicit ReconcileRig(const QString &database,
        std::function<vault::VaultClientConfig(const vault::VaultWorkspace &)> config = {})
        : runtime_({})
        , state(runtime_.state())
        , store(database)
    {
        // EXPECT is used because a constructor cannot hold a fatal ASSERT, which returns from the
        // function. If the database does not open, the rig still gets built and the failure is
        // reported here.
        EXPECT_TRUE(store.open());
        // Both timers are single-shot, so a timer that is active after its handler ran was armed
        // again by that handler. With repeating timers the back-off tests could not tell the two
        // apart.
        poll.setSingleShot(true);
        poll.setInterval(60000);
        debounce.setSingleShot(true);
        debounce.setInterval(1500);
        host.run_counter = &run_counter;
        host.poll = &poll;
        host.debounce = &debounce;

        // The activation service is built first because the context service and the reconcile
        // service both receive a raw pointer to it. The unique_ptr members of the rig own these
        // objects and have to outlive the reconcile service.
        AgentVaultWorkspaceActivationService::Dependencies activation_deps;
        activation_deps.runtime = runtime_.workspace_activation_runtime_references();
        activation_deps.session_state = &session_;
        activation_deps.runtime_context = &context;
        activation_deps.fallback_error = &runtime_support::fallback_error;
        activation_
            = std::make_unique<AgentVaultWorkspaceActivationService>(std::move(activation_deps));
        workspaces_ = std::make_unique<AgentVaultWorkspaceContextService>(
            AgentVaultWorkspaceContextService::Dependencies {
                &state, nullptr, activation_.get(), [] { return true; } });

        AgentVaultSyncReconcileService::Dependencies deps(state);
        deps.workspaces_generation = &workspaces_generation;
        deps.state_store_available = &store_available;
        deps.state_store = &store;
        deps.context_object = &context;
        // The ordinary poll. The 60000 expected throughout the tests comes from here, while 900000
        // is the longer idle poll that a healthy root with nothing left to do is expected to get.
        deps.poll_interval_ms = 60000;
        // The runtime thread asks the test's switch; a pass is held at its first gate until
        // the test lets it run or cancels it.
        deps.background_work_allowed = [this, main = QThread::currentThread()]() {
            // The thread that built the rig is captured when the lambda is made and compared at
            // each call. The test's thread gets runtime_allowed, which is true by default; any
            // other thread gets passes_may_run, which is false by default. So run_root may launch
            // a pass while the pass itself stays held at its gate. Both switches are atomic
            // because the pass thread reads them as well.
            return QThread::currentThread() == main ? runtime_allowed.load()
                                                    : passes_may_run.load();
        };
        deps.workspace_context = workspaces_.get();
        deps.workspace_activation = activation_.get();
        deps.vault_config_for_workspace = std::move(config);
        // Only counted. Nothing is sent, so a test can compare the number before and after one
        // progress update and see whether that update would have reached a client.
        deps.schedule_snapshot_broadcast = [this] { ++scheduled_broadcasts; };
        deps.broadcast_snapshot = [this] {
            ++broadcasts;
            return QJsonObject();
        };
        deps.safe_error_text = &runtime_support::fallback_error;
        deps.sync_timer = &poll;
        deps.debounce_timer = &debounce;
        deps.run_sequence = &run_counter;
        deps.context_generation = &context_generation;
        deps.runtime_generation = runtime_generation;
        deps.host = &host;
        // The service's clock stands still unless a test moves it. Waits and ages can then be
        // checked to the millisecond, for example 59999 ms after a failed load against 60000 ms.
        // The QTimers still run in real time, and changing clock_ms does not make them fire.
        deps.clock_ms = [this] { return clock_ms; };
        deps.pass_starting = [this](const VaultSyncWorkerContext &pass) {
            // Notes what the pass was given at its start, before it is cancelled. This is how
            // tests see the expected counts without letting a scan run.
            started_passes.push_back(
                { pass.root.sync_root_id, pass.expected_local_files, pass.expected_local_dirs });
        };
        service = std::make_unique<AgentVaultSyncReconcileService>(std::move(deps));
        service->initialize();
    }

    ~ReconcileRig()
    {
        // A held pass is cancelled and joined by the service itself.
        service.reset();
    }

    void unlock()
    {
        // Three separate signs of an unlocked vault are set. Tests take them back one at a time,
        // because a missing master key, locked key material and a vault that is not unlocked are
        // checked as different situations.
        state.key_material_unlocked = true;
        state.user_master_key = std::array<std::uint8_t, 32> {};
        state.unlocked = true;
    }

    // Adds both the workspace and its cached key context under the same ids. The refusal for
    // missing key material is produced by clearing that cache along with the key flag. With
    // `entitled` false the plan would count as not loaded, which is a different state from a plan
    // without Vault Sync.
    void add_workspace(const QString &workspace_id, const QString &vault_id,
        const QString &root_object_id, const vault::Key32 &key = {},
        const vault::VaultIntakeKeyContext &intake = {}, bool entitled = true)
    {
        vault::VaultWorkspace workspace;
        workspace.workspace_id = workspace_id;
        workspace.vault_id = vault_id;
        workspace.root_object_id = root_object_id;
        workspace.can_write = true;
        state.workspaces.push_back(workspace);
        AgentVaultWorkspaceKeyContext cached;
        cached.workspace_id = workspace_id;
        cached.vault_id = vault_id;
        cached.vault_key = key;
        cached.vault_intake_key_context = intake;
        state.workspace_key_contexts.insert(workspace_id, cached);
        if (entitled)
            entitle(workspace_id, true);
    }

    void entitle(const QString &workspace_id, bool vault_sync)
    {
        // The entry is marked as loaded whether or not the plan has Vault Sync, and it replaces an
        // earlier entry. "Not loaded yet" can therefore only be produced by removing the entry, as
        // the entitlement tests do by clearing the map.
        native::WorkspaceEntitlements entitlements;
        entitlements.loaded = true;
        entitlements.vault_sync_enabled = vault_sync;
        state.sync.entitlements_by_workspace.insert(workspace_id, entitlements);
    }

    // Saved with `updated_at` as given: the store lists the most recently updated first.
    DesktopVaultSyncRoot add_root(const QString &id, const QString &workspace_id,
        const QString &vault_id, const QString &local_path, std::int64_t updated_at)
    {
        // The returned root is a copy. Changing it, as tests do with `paused`, has no effect on
        // the scheduler's choice of the next root until it is saved again, because that choice is
        // made from the stored roots.
        DesktopVaultSyncRoot root;
        root.sync_root_id = id;
        root.workspace_id = workspace_id;
        root.vault_id = vault_id;
        root.local_path = local_path;
        root.updated_at = updated_at;
        EXPECT_TRUE(store.save_vault_sync_root(root));
        return root;
    }

    void select(const DesktopVaultSyncRoot &root)
    {
        // Sets the shown workspace and the loaded root in memory only. Some tests let this copy
        // differ from the stored row on purpose, to check which of the two wins when a result is
        // saved.
        state.selected_workspace_id = root.workspace_id;
        state.sync.root = root;
    }

    [[nodiscard]] std::optional<DesktopVaultSyncRoot> stored(const QString &id)
    {
        return store.vault_sync_root(id);
    }

    // Cancels the running pass as the engine's cancel does and waits until it is handled and
    // its thread has ended.
    void cancel_running_pass()
    {
        // Without a cancel flag there is no real pass to stop, for example after pretend_pass,
        // which sets none. Waiting checks the state and the thread separately, because the state
        // can let go of a pass while its thread is still ending, and a new run asked for in that
        // gap is refused.
        ASSERT_TRUE(state.sync.pass_cancel);
        state.sync.pass_cancel->store(true);
        ASSERT_TRUE(vf::test_support::wait_until(
            [this] { return !state.sync.pass_running && !service->pass_thread_running(); }, 20000));
    }

    // The state a launch leaves, for results handed over by hand.
    void pretend_pass(const DesktopVaultSyncRoot &root)
    {
        // No thread and no cancel flag come with this, only the fields that say a pass runs. The
        // counter is raised as the last step, and callers then hand the result over with the new
        // value. A result carrying a lower number is treated as an older pass's and dropped.
        state.sync.pass_running = true;
        state.sync.pass_root_id = root.sync_root_id;
        state.sync.pass_workspace_id = root.workspace_id;
        state.sync.progress.active = true;
        ++run_counter;
    }

private:
    // Declared before `state`, which is a reference into it. Members are built in the order of
    // declaration, so moving this below `state` would bind the reference to an object that does
    // not exist yet.
    AgentVaultRuntimeService runtime_;
    AgentSessionState session_;

public:
    AgentVaultState &state;
    QObject context;
    QTimer poll;
    QTimer debounce;
    SqliteDesktopStateStore store;
    bool store_available = true;
    std::uint64_t run_counter = 0;
    std::uint64_t context_generation = 0;
    std::uint64_t workspaces_generation = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> runtime_generation
        = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::atomic<bool> runtime_allowed { true };
    // False unless a test asks for whole passes. A launched pass then waits at its gate, and its
    // outcome comes from the test: a cancel, or a result handed over by hand.
    std::atomic<bool> passes_may_run { false };
    int broadcasts = 0;
    int scheduled_broadcasts = 0;
    // An arbitrary start, well above zero. Tests that loop over ages set it back to this value for
    // each row, so that every plan is made at the same moment.
    std::int64_t clock_ms = 1000000;
    RecordingHost host;
    // Each pass started: its root and the scan's counts it was handed.
    struct StartedPass
    {
        QString root_id;
        std::int32_t expected_files = 0;
        std::int32_t expected_dirs = 0;
        bool operator==(const StartedPass &) const = default;
        friend void PrintTo(const StartedPass &pass, std::ostream *out)
        {
            *out << pass.root_id.toStdString() << " " << pass.expected_files << " files "
                 << pass.expected_dirs << " folders";
        }
    };
    // Appended to, never cleared by the rig, so a helper that wants only the latest launch clears
    // it first.
    std::vector<StartedPass> started_passes;

private:
    std::unique_ptr<AgentVaultWorkspaceActivationService> activation_;
    std::unique_ptr<AgentVaultWorkspaceContextService> workspaces_;

public:
    // Declared last and thus destroyed first, since it holds pointers to the timers, the store,
    // the host and the counters above. The destructor also resets it explicitly, so that no pass
    // thread is left when those members go.
    std::unique_ptr<AgentVaultSyncReconcileService> service;
};

// Three roots in two workspaces without a service behind them: passes are held, never run.
class ReconcileSchedulerTest : public ::testing::Test
{
protected:
    // The update times 300, 200 and 100 fix the store's order as A, B, C. A belongs to the
    // personal workspace, B and C to the team one.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        rig = std::make_unique<ReconcileRig>(dir.filePath(QStringLiteral("state.db")));
        rig->unlock();
        rig->add_workspace(kPersonal, QStringLiteral("vault-p"), QStringLiteral("root-p"));
        rig->add_workspace(kTeam, QStringLiteral("vault-t"), QStringLiteral("root-t"));
        for (const QString &name :
            { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") })
            ASSERT_TRUE(QDir().mkpath(dir.filePath(name)));
        a = rig->add_root(QStringLiteral("A"), kPersonal, QStringLiteral("vault-p"),
            dir.filePath(QStringLiteral("a")), 300);
        b = rig->add_root(QStringLiteral("B"), kTeam, QStringLiteral("vault-t"),
            dir.filePath(QStringLiteral("b")), 200);
        c = rig->add_root(QStringLiteral("C"), kTeam, QStringLiteral("vault-t"),
            dir.filePath(QStringLiteral("c")), 100);
        // With A selected, B and C are roots of a workspace that is not shown. Much of the suite
        // depends on this: their passes run and are saved, but must leave the shown status, error
        // and root alone.
        rig->select(a);
    }

    // Declared before the rig so that it is destroyed after it. The directory holds the database
    // and the roots' folders, which must not be removed while the rig still has the database open.
    QTemporaryDir dir;
    std::unique_ptr<ReconcileRig> rig;
    DesktopVaultSyncRoot a;
    DesktopVaultSyncRoot b;
    DesktopVaultSyncRoot c;
};

TEST_F(ReconcileSchedulerTest, RoundRobinOverThreeRootsInTwoWorkspacesRunsOnePassAtATime)
{
    EXPECT_EQ(rig->service->seed_startup_roots(), 3);
    EXPECT_EQ(rig->service->pending_root_ids(), (QStringList { "A", "B", "C" }));
    rig->state.sync.status_text = QStringLiteral("before");

    QStringList started;
    // Seven rounds cover the three seeded roots and then four turns of plain rotation. That is
    // more than one full round, so a root that is skipped or run twice would show in the list.
    for (int round = 0; round < 7; ++round) {
        ASSERT_TRUE(rig->service->run_next_root(false)) << round;
        const QString running = rig->state.sync.pass_root_id;
        started << running;
        EXPECT_TRUE(rig->state.sync.pass_running);
        EXPECT_EQ(rig->state.sync.progress.job_id.size(), 36);
        EXPECT_EQ(rig->state.sync.progress.sync_root_id, running);
        EXPECT_EQ(rig->state.sync.pass_workspace_id, running == "A" ? kPersonal : kTeam);
        if (running == "A") {
            EXPECT_EQ(rig->state.sync.status_text, QStringLiteral("Loading remote snapshot"));
            EXPECT_TRUE(rig->host.calls.contains(QStringLiteral("begin_watcher:A")));
        } else {
            // Another workspace's root leaves the selected root's texts alone.
            EXPECT_EQ(rig->state.sync.root->sync_root_id, QStringLiteral("A"));
            EXPECT_NE(rig->state.sync.status_text, QStringLiteral("Loading remote snapshot"));
        }

        // While it runs nothing else starts, and texts and timers stay as they are.
        const QString status = rig->state.sync.status_text;
        // An interval used nowhere else. If a refused run touched the timer, the check below would
        // see some other number or 0.
        rig->poll.start(12345);
        EXPECT_FALSE(rig->service->run_next_root(true));
        EXPECT_FALSE(rig->service->run_root(c, true));
        EXPECT_FALSE(rig->service->run_root(a, true));
        EXPECT_EQ(rig->state.sync.status_text, status);
        EXPECT_EQ(armed_ms(rig->poll), 12345);
        // A poll that fires while a pass runs must not start another one, but it has to arm itself
        // again. Without that, the chain of polls would end here.
        fire_timer(rig->poll);
        EXPECT_EQ(armed_ms(rig->poll), 60000);
        EXPECT_EQ(rig->state.sync.pass_root_id, running);

        rig->cancel_running_pass();
        // The cancelled pass of the shown root left its own text behind. It is replaced so that
        // the next rounds start from a neutral text.
        if (running == "A")
            rig->state.sync.status_text = QStringLiteral("before");
        // Passes a second or more apart: the root just run is the store's most recent.
        std::optional<DesktopVaultSyncRoot> saved = rig->stored(running);
        ASSERT_TRUE(saved);
        // These times lie above the original 300, 200 and 100, so the root just run moves to the
        // front of the store's list. After the third round the list reads C (1002), B (1001), A
        // (1000). Taking the entry after C in that list would give B, yet A is expected, so the
        // rotation must not depend on how recently a root was updated.
        saved->updated_at = 1000 + round;
        ASSERT_TRUE(rig->store.save_vault_sync_root(*saved));
    }
    // The pending roots in their order, then the rotation after the last one tried; every
    // pass makes its root the most recently updated, and still none is left out.
    EXPECT_EQ(started, (QStringList { "A", "B", "C", "A", "B", "C", "A" }));
    EXPECT_EQ(rig->service->last_root_id(), QStringLiteral("A"));
}

TEST_F(ReconcileSchedulerTest, RotationStartsAfterTheLastRootAndDropsPendingRootsThatCannotRun)
{
    // Last tried: B. A paused root and an unknown one are dropped from the pending list.
    c.paused = true;
    ASSERT_TRUE(rig->store.save_vault_sync_root(c));
    // Each replan goes to the front of the list, so "ghost" followed by "C" ends as C, ghost.
    // Running B directly leaves both in place, because only choosing the next root goes through
    // the pending list.
    rig->service->schedule_replan(QStringLiteral("ghost"));
    rig->service->schedule_replan(QStringLiteral("C"));
    ASSERT_TRUE(rig->service->run_root(b, false));
    rig->cancel_running_pass();
    EXPECT_EQ(rig->service->pending_root_ids(), (QStringList { "C", "ghost" }));
    c.paused = false;
    ASSERT_TRUE(rig->store.save_vault_sync_root(c));
    // C can run again and is taken first. The list is expected to be empty afterwards, so the
    // unknown id was removed in the same turn and does not come up at every later poll.
    ASSERT_TRUE(rig->service->run_next_root(false));
    EXPECT_EQ(rig->state.sync.pass_root_id, QStringLiteral("C"));
    EXPECT_TRUE(rig->service->pending_root_ids().isEmpty());
    rig->cancel_running_pass();

    // Store order A, B, C; after C comes A.
    ASSERT_TRUE(rig->service->run_next_root(false));
    EXPECT_EQ(rig->state.sync.pass_root_id, QStringLiteral("A"));
    rig->cancel_running_pass();

    // A pending root paused since is dropped and the rotation goes on.
    c.paused = true;
    ASSERT_TRUE(rig->store.save_vault_sync_root(c));
    rig->service->schedule_replan(QStringLiteral("C"));
    // C was at the front of the list but is paused now. It is dropped and the choice falls back to
    // the rotation, which after A gives B. The turn is not lost on the root that cannot run.
    ASSERT_TRUE(rig->service->run_next_root(false));
    EXPECT_EQ(rig->state.sync.pass_root_id, QStringLiteral("B"));
    EXPECT_TRUE(rig->service->pending_root_ids().isEmpty());
}

TEST_F(ReconcileSchedulerTest, ReplanPutsTheRootFirstOnceAndPollsAfterOneSecond)
{
    ASSERT_EQ(rig->service->seed_startup_roots(), 3);
    // The id is trimmed, and a root that already waits is moved rather than added again: A, B, C
    // becomes C, A, B. Asking a second time changes nothing, and a blank id is ignored.
    rig->service->schedule_replan(QStringLiteral(" C "));
    EXPECT_EQ(rig->service->pending_root_ids(), (QStringList { "C", "A", "B" }));
    EXPECT_EQ(armed_ms(rig->poll), 1000);
    rig->service->schedule_replan(QStringLiteral("C"));
    EXPECT_EQ(rig->service->pending_root_ids(), (QStringList { "C", "A", "B" }));
    rig->service->schedule_replan(QStringLiteral("  "));
    EXPECT_EQ(rig->service->pending_root_ids(), (QStringList { "C", "A", "B" }));

    fire_timer(rig->poll);
    EXPECT_EQ(rig->state.sync.pass_root_id, QStringLiteral("C"));
    rig->cancel_running_pass();

    // Without key material the list still changes but nothing polls.
    rig->state.key_material_unlocked = false;
    // The request is kept although no poll is armed, so the root still has its place in the list
    // when the vault is unlocked. The poll itself would have nothing to work with until then.
    rig->service->schedule_replan(QStringLiteral("B"));
    EXPECT_EQ(rig->service->pending_root_ids().first(), QStringLiteral("B"));
    EXPECT_EQ(armed_ms(rig->poll), 0);
}

TEST_F(ReconcileSchedulerTest, PollIntervalsAreClampedAndNeedKeyMaterial)
{
    struct Case
    {
        int asked;
        bool key;
        int armed;
    };
    const Case cases[] = {
        { 500, true, 1000 },
        { 1000, true, 1000 },
        { 1001, true, 1001 },
        { 90000, true, 90000 },
        { -5, true, 1000 },
        { 0, true, 1000 },
        { 500, false, 0 },
        { 90000, false, 0 },
    };
    // The lower bound is 1000 ms and also applies to zero and negative values, while 1001 and
    // 90000 pass through unchanged. The timer runs at 777 beforehand, so the expected 0 of the
    // rows without key material shows that a running poll gets stopped, not merely that none was
    // started.
    for (const Case &item : cases) {
        rig->state.key_material_unlocked = item.key;
        rig->poll.start(777);
        rig->service->schedule_poll(item.asked);
        EXPECT_EQ(armed_ms(rig->poll), item.armed) << item.asked << " " << item.key;
    }
}

TEST_F(ReconcileSchedulerTest, SyncTimerTicksBackOffWhileWorkMustWait)
{
    struct Case
    {
        const char *name;
        std::function<void(ReconcileRig &)> given;
        int armed;
        bool starts;
    };
    // The rows give three kinds of answer to a tick: look again in one second while something
    // short blocks the work, wait for the ordinary poll while a pass runs or nothing can start,
    // and arm nothing without key material or once a pass has started.
    const std::vector<Case> cases = {
        { "background work not allowed", [](ReconcileRig &r) { r.runtime_allowed = false; }, 1000,
            false },
        { "not allowed and no key material",
            [](ReconcileRig &r) {
                // Two reasons to wait at once. The missing key has to win, otherwise a locked
                // agent would wake up every second for nothing.
                r.runtime_allowed = false;
                r.state.user_master_key.reset();
            },
            0, false },
        { "no key material", [](ReconcileRig &r) { r.state.key_material_unlocked = false; }, 0,
            false },
        { "a pass runs", [](ReconcileRig &r) { r.state.sync.pass_running = true; }, 60000, false },
        { "a Delete now job runs",
            [](ReconcileRig &r) { r.state.sync.immediate_trash_running = true; }, 1000, false },
        { "an interactive operation runs", [](ReconcileRig &r) { r.host.busy = true; }, 1000,
            false },
        { "nothing can start", [](ReconcileRig &r) { r.store_available = false; }, 60000, false },
        { "a root starts", [](ReconcileRig &) {}, 0, true },
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        // Each row gets a database and a rig of its own, because the changes made by one row, such
        // as a removed key or a missing store, would carry over into the next. The directory is
        // declared first so that the rig is gone before it is removed.
        QTemporaryDir own;
        ReconcileRig r(own.filePath(QStringLiteral("state.db")));
        r.unlock();
        r.add_workspace(kPersonal, QStringLiteral("vault-p"), QStringLiteral("root-p"));
        r.select(
            r.add_root(QStringLiteral("A"), kPersonal, QStringLiteral("vault-p"), own.path(), 1));
        item.given(r);
        fire_timer(r.poll);
        EXPECT_EQ(armed_ms(r.poll), item.armed);
        // The pass root is empty unless the tick launched something. The row named "a pass runs"
        // sets only the running flag, so its root stays empty too and counts as not started.
        EXPECT_EQ(r.state.sync.pass_root_id == QStringLiteral("A"), item.starts);
    }
}

TEST_F(ReconcileSchedulerTest, ARootFoundDegradedAfterItsResultIsPolledNoLaterThanTheDegradedPoll)
{
    struct Case
    {
        const char *name;
        int armed; // 0: stopped
        bool key;
        int after;
    };
    // The new poll is the smaller of what is armed and 60000 ms: 900000 and 240000 come down to
    // 60000, while 1000 stays because it is sooner already. A stopped poll stays stopped, and
    // without key material the armed interval is not touched.
    const Case cases[] = {
        { "healthy idle poll", 900000, true, 60000 },
        { "a spaced-out follow-up", 240000, true, 60000 },
        { "already the degraded poll", 60000, true, 60000 },
        { "a replan", 1000, true, 1000 },
        // A pass runs, or the root was stopped: no poll is started.
        { "stopped", 0, true, 0 },
        { "no key material", 900000, false, 900000 },
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        rig->state.key_material_unlocked = item.key;
        rig->poll.stop();
        // A timer started with 0 would be active and fire at the next turn of the event loop. The
        // row that means "stopped" must therefore skip the start altogether.
        if (item.armed > 0)
            rig->poll.start(item.armed);
        rig->service->note_root_degraded(QStringLiteral("A"));
        EXPECT_EQ(armed_ms(rig->poll), item.after);
    }
}

TEST_F(ReconcileSchedulerTest, DebounceRetriesEvery25MsOnceBackgroundWorkWasRefused)
{
    rig->service->schedule_debounced_run();
    // The first interval is the 1500 ms set on the timer by the rig. The later 25 ms is a lasting
    // change made by the service once background work was refused.
    EXPECT_EQ(armed_ms(rig->debounce), 1500);

    rig->runtime_allowed = false;
    fire_timer(rig->debounce);
    EXPECT_EQ(armed_ms(rig->debounce), 25);
    EXPECT_FALSE(rig->state.sync.pass_running);
    // The short interval stays for later local changes too.
    rig->debounce.stop();
    rig->service->schedule_debounced_run();
    EXPECT_EQ(armed_ms(rig->debounce), 25);

    // Busy: the timer is started again at its interval; a pass waits for its end.
    rig->runtime_allowed = true;
    rig->host.busy = true;
    fire_timer(rig->debounce);
    EXPECT_EQ(armed_ms(rig->debounce), 25);
    rig->debounce.stop();
    rig->service->schedule_debounced_run();
    // While an interactive operation runs, a new local change does not start a stopped debounce,
    // although the timer's own expiry above does arm it again. The two paths are checked
    // separately for that reason.
    EXPECT_EQ(armed_ms(rig->debounce), 0);
    rig->host.busy = false;

    // The ordinary poll is running when the debounce starts the pass. It must be stopped by the
    // launch, since the end of the pass chooses the next poll.
    rig->poll.start(60000);
    fire_timer(rig->debounce);
    EXPECT_TRUE(rig->state.sync.pass_running);
    EXPECT_EQ(rig->state.sync.pass_root_id, QStringLiteral("A"));
    EXPECT_EQ(armed_ms(rig->poll), 0);

    // While it runs the debounce keeps re-arming itself for the selected root.
    fire_timer(rig->debounce);
    EXPECT_EQ(armed_ms(rig->debounce), 25);
    // Stopped first: armed at 25 ms it fires while the cancel winds down and, once the old pass
    // has ended, starts a new one that nothing cancels.
    rig->debounce.stop();
    rig->cancel_running_pass();

    // A paused or locked root is not run by a local change.
    DesktopVaultSyncRoot paused = a;
    paused.paused = true;
    // Only the root in memory is paused here, not the stored row. The debounce serves the selected
    // root, so it has to look at the loaded copy.
    rig->state.sync.root = paused;
    rig->service->schedule_debounced_run();
    EXPECT_EQ(armed_ms(rig->debounce), 0);
    fire_timer(rig->debounce);
    EXPECT_FALSE(rig->state.sync.pass_running);
    rig->state.sync.root = a;
    // The second half uses the unlocked flag alone, while the key material is still marked as
    // available. A local change must not start a pass in that state either.
    rig->state.unlocked = false;
    rig->service->schedule_debounced_run();
    EXPECT_EQ(armed_ms(rig->debounce), 0);
}

TEST_F(ReconcileSchedulerTest, RefusalsExplainThemselvesOnlyForTheSelectedWorkspace)
{
    struct Case
    {
        const char *name;
        std::function<void(ReconcileRig &, DesktopVaultSyncRoot &)> given;
        QString error;
        bool stops_timers;
    };
    // `given` may change the rig, the root handed to run_root, or both. The first four rows are
    // short waits: they give no error and leave the timers running, so the root is tried again by
    // itself. The others stop both timers. A plan that is not loaded yet stops them without an
    // error, since the load that was started is what brings the root back.
    const std::vector<Case> cases = {
        { "a pass runs",
            [](ReconcileRig &r, DesktopVaultSyncRoot &) { r.state.sync.pass_running = true; }, {},
            false },
        { "a Delete now job runs",
            [](ReconcileRig &r, DesktopVaultSyncRoot &) {
                r.state.sync.immediate_trash_running = true;
            },
            {}, false },
        { "an interactive operation runs",
            [](ReconcileRig &r, DesktopVaultSyncRoot &) { r.host.busy = true; }, {}, false },
        { "a Delete now job binds the root",
            [](ReconcileRig &r, DesktopVaultSyncRoot &root) {
                r.host.trash_roots.insert(root.sync_root_id);
            },
            {}, false },
        { "no state storage",
            [](ReconcileRig &r, DesktopVaultSyncRoot &) { r.store_available = false; },
            QStringLiteral("Local state storage is required for Vault Sync."), true },
        { "unknown workspace",
            [](ReconcileRig &, DesktopVaultSyncRoot &root) {
                root.workspace_id = QStringLiteral("gone");
            },
            QStringLiteral("Select the matching Vault before syncing."), true },
        { "another vault",
            [](ReconcileRig &, DesktopVaultSyncRoot &root) {
                root.vault_id = QStringLiteral("other");
            },
            QStringLiteral("Select the matching Vault before syncing."), true },
        { "key material not cached",
            [](ReconcileRig &r, DesktopVaultSyncRoot &) {
                // The cached key contexts and the key flag are cleared together, which leaves no
                // key for the workspace from either source.
                r.state.workspace_key_contexts.clear();
                r.state.key_material_unlocked = false;
            },
            QStringLiteral("Unlock key material before syncing this Vault."), true },
        { "entitlements not loaded yet",
            [](ReconcileRig &r, DesktopVaultSyncRoot &) {
                r.state.sync.entitlements_by_workspace.clear();
            },
            {}, true },
        { "plan without Vault Sync",
            [](ReconcileRig &r, DesktopVaultSyncRoot &) { r.entitle(kPersonal, false); },
            QStringLiteral("Vault Sync is not available for this workspace or plan."), true },
        { "paused", [](ReconcileRig &, DesktopVaultSyncRoot &root) { root.paused = true; },
            QStringLiteral("Resume Vault Sync before syncing."), true },
    };
    for (const bool selected : { true, false }) {
        for (const Case &item : cases) {
            SCOPED_TRACE(
                std::string(item.name) + (selected ? " (selected)" : " (other workspace)"));
            QTemporaryDir own;
            ReconcileRig r(own.filePath(QStringLiteral("state.db")));
            r.unlock();
            r.add_workspace(kPersonal, QStringLiteral("vault-p"), QStringLiteral("root-p"));
            DesktopVaultSyncRoot root = r.add_root(
                QStringLiteral("A"), kPersonal, QStringLiteral("vault-p"), own.path(), 1);
            r.select(root);
            item.given(r, root);
            // Set after `given` ran. In the second round another workspace is shown, so the
            // refusal must be the same but its sentence must not appear, because it would be read
            // as an error of the vault on the screen.
            r.state.selected_workspace_id = selected ? root.workspace_id : kTeam;
            r.state.sync.error = QString();
            r.poll.start(60000);
            r.debounce.start(1500);
            const std::uint64_t sequence = r.run_counter;
            EXPECT_FALSE(r.service->run_root(root, true));
            EXPECT_EQ(r.state.sync.error, selected ? item.error : QString());
            EXPECT_EQ(r.poll.isActive(), !item.stops_timers);
            EXPECT_EQ(r.debounce.isActive(), !item.stops_timers);
            // A refusal must not use up a run number. A raised counter would make the result of a
            // pass that is still running look out of date, and that result would be dropped.
            EXPECT_EQ(r.run_counter, sequence);
            // Of the refusals, only an unusable folder is expected to pause a root. The reasons in
            // this table lie outside the root, so a pause here would leave it stopped after the
            // reason is gone.
            EXPECT_TRUE(r.host.paused_roots.empty());
        }
    }
}

TEST_F(ReconcileSchedulerTest, AnUnusableFolderPausesTheRootThroughTheHost)
{
    rig->host.folder_ok = false;
    rig->poll.start(60000);
    EXPECT_FALSE(rig->service->run_root(a, false));
    // The pause is handed to the host with the folder's own error text. The stopped timers checked
    // below are the work of the recording host's pause, which copies what the engine does to them.
    ASSERT_EQ(rig->host.paused_roots.size(), 1u);
    EXPECT_TRUE(rig->host.paused_roots.front().paused);
    EXPECT_EQ(rig->host.paused_roots.front().last_error, rig->host.folder_error);
    EXPECT_FALSE(rig->state.sync.pass_running);
    EXPECT_EQ(armed_ms(rig->poll), 0);
    EXPECT_EQ(armed_ms(rig->debounce), 0);
    // The sentence is the root's, not the state's.
    EXPECT_TRUE(rig->state.sync.error.isEmpty());
}

TEST_F(ReconcileSchedulerTest, EntitlementsLoadOffTheRuntimeThreadAndBringTheRootBack)
{
    rig->state.sync.entitlements_by_workspace.clear();
    EXPECT_FALSE(rig->service->run_root(b, false));
    EXPECT_FALSE(rig->service->run_root(c, false));
    // Both roots belong to the same workspace and each refusal asks for the plan. The requests are
    // not merged at this point; the test records two calls for the same id.
    EXPECT_EQ(rig->host.entitlement_loads, (QStringList { kTeam, kTeam }));
    EXPECT_TRUE(rig->state.sync.error.isEmpty());

    // A failed load keeps the ordinary poll, and its sentence shows once the root is tried again.
    rig->poll.start(60000);
    rig->state.sync.entitlement_errors_by_workspace.insert(
        kTeam, QStringLiteral("Plan lookup failed."));
    // With no success there is nothing to run yet, so the poll stays at its ordinary interval and
    // is not shortened to a second. The sentence appears at the next attempt, and only because the
    // team workspace is selected by then.
    rig->service->entitlements_load_finished(kTeam, false);
    EXPECT_EQ(armed_ms(rig->poll), 60000);
    rig->state.selected_workspace_id = kTeam;
    EXPECT_FALSE(rig->service->run_root(b, false));
    EXPECT_EQ(rig->state.sync.error, QStringLiteral("Plan lookup failed."));
    rig->state.selected_workspace_id = kPersonal;
    rig->state.sync.error.clear();
    rig->poll.start(60000);

    EXPECT_FALSE(rig->service->run_root(c, false));
    EXPECT_FALSE(rig->service->run_root(b, false));
    EXPECT_TRUE(rig->state.sync.error.isEmpty());
    // The entitlement has to be in the state before the service is told that the load finished,
    // since that is where the next run_root looks for it.
    rig->entitle(kTeam, true);
    rig->service->entitlements_load_finished(kTeam, true);
    EXPECT_EQ(armed_ms(rig->poll), 1000);
    // In the order they were refused.
    EXPECT_EQ(rig->service->pending_root_ids(), (QStringList { "B", "C" }));
    fire_timer(rig->poll);
    EXPECT_EQ(rig->state.sync.pass_root_id, QStringLiteral("B"));
}

TEST_F(ReconcileSchedulerTest, AFailedPlanLoadIsAskedAgainOnlyAfterTheOrdinaryPoll)
{
    rig->state.sync.entitlements_by_workspace.clear();
    // The first ask always loads; while nothing failed, every refusal asks again.
    EXPECT_FALSE(rig->service->run_root(a, false));
    EXPECT_FALSE(rig->service->run_root(a, false));
    EXPECT_EQ(rig->host.entitlement_loads.size(), 2);
    // After a failure a poll a second later does not ask the server again.
    rig->state.sync.entitlement_errors_by_workspace.insert(
        kPersonal, QStringLiteral("Plan lookup failed."));
    rig->service->entitlements_load_finished(kPersonal, false);
    // The failure is at 1000000 on the test's clock. Attempts 1000 ms and 59999 ms later only
    // repeat the known sentence, and the one at exactly 60000 ms loads again, so the bound itself
    // already counts as over.
    rig->clock_ms += 1000;
    EXPECT_FALSE(rig->service->run_root(a, false));
    rig->clock_ms += 58999;
    EXPECT_FALSE(rig->service->run_root(a, false));
    EXPECT_EQ(rig->host.entitlement_loads.size(), 2);
    EXPECT_EQ(rig->state.sync.error, QStringLiteral("Plan lookup failed."));
    rig->clock_ms += 1;
    EXPECT_FALSE(rig->service->run_root(a, false));
    EXPECT_EQ(rig->host.entitlement_loads.size(), 3);

    // A user's request asks again at once, even right after a failure.
    rig->service->entitlements_load_finished(kPersonal, false);
    rig->clock_ms += 1000;
    // The second argument marks a request by the user. It skips the wait after a failed load, here
    // only 1000 ms old, because someone who has just corrected the plan should not have to wait a
    // minute.
    EXPECT_FALSE(rig->service->run_root(a, true));
    EXPECT_EQ(rig->host.entitlement_loads.size(), 4);
}

TEST_F(ReconcileSchedulerTest, AFailedPlanLoadLeavesTheOrdinaryPollArmedForTheRootsItRefused)
{
    rig->state.sync.entitlements_by_workspace.clear();
    // The refusal stops the timers, as every refusal of a run does.
    EXPECT_FALSE(rig->service->run_root(a, true));
    EXPECT_FALSE(rig->poll.isActive());
    rig->state.sync.entitlement_errors_by_workspace.insert(
        kPersonal, QStringLiteral("Plan lookup failed."));
    rig->service->entitlements_load_finished(kPersonal, false);
    // The refusal above had stopped the poll. Without arming it again here, the refused root would
    // have no timer left that brings it back after a failed load.
    EXPECT_EQ(armed_ms(rig->poll), 60000);
    // A load nobody waits for arms nothing.
    rig->poll.stop();
    rig->service->entitlements_load_finished(kTeam, false);
    EXPECT_FALSE(rig->poll.isActive());
}

TEST_F(ReconcileSchedulerTest, SeedingListsOnlyRunnableRootsInStoreOrder)
{
    // D has the newest update time and would come first in the store's order. It is stored as
    // disabled and B as paused, which leaves A and C, and the returned number counts just those
    // two.
    DesktopVaultSyncRoot disabled
        = rig->add_root(QStringLiteral("D"), kTeam, QStringLiteral("vault-t"), dir.path(), 400);
    disabled.enabled = false;
    ASSERT_TRUE(rig->store.save_vault_sync_root(disabled));
    b.paused = true;
    ASSERT_TRUE(rig->store.save_vault_sync_root(b));
    EXPECT_EQ(rig->service->seed_startup_roots(), 2);
    EXPECT_EQ(rig->service->pending_root_ids(), (QStringList { "A", "C" }));

    rig->store_available = false;
    // An unavailable store gives 0 and also empties the list filled a moment ago. Old ids are not
    // kept for a store that cannot be read.
    EXPECT_EQ(rig->service->seed_startup_roots(), 0);
    EXPECT_TRUE(rig->service->pending_root_ids().isEmpty());
}

TEST_F(ReconcileSchedulerTest, ActiveWorkAndQueueSummaryCountOnlyTheRootsUnfinishedRecords)
{
    const auto record
        = [](const QString &batch, DesktopTransferQueueState state,
              DesktopTransferQueueProduct product = DesktopTransferQueueProduct::vault) {
              DesktopTransferQueueRecord r;
              r.batch_id = batch;
              r.state = state;
              r.product = product;
              return r;
          };
    // Of the records for A, running, queued, retrying and paused ones count, which makes 4; queued
    // and retrying together are the 2 waiting. Failed and completed ones are finished, and the
    // relay record belongs to another product although it has the same batch id. The browser
    // record has a batch that names no root.
    rig->state.vault_records = {
        record(QStringLiteral("vault-sync:A"), DesktopTransferQueueState::running),
        record(QStringLiteral("vault-sync:A"), DesktopTransferQueueState::queued),
        record(QStringLiteral("vault-sync:A"), DesktopTransferQueueState::retrying),
        record(QStringLiteral("vault-sync:A"), DesktopTransferQueueState::paused),
        record(QStringLiteral("vault-sync:A"), DesktopTransferQueueState::failed),
        record(QStringLiteral("vault-sync:A"), DesktopTransferQueueState::completed),
        record(QStringLiteral("vault-sync:A"), DesktopTransferQueueState::queued,
            DesktopTransferQueueProduct::relay),
        record(QStringLiteral("vault-sync:B"), DesktopTransferQueueState::cancelled),
        record(QStringLiteral("browser"), DesktopTransferQueueState::running),
    };
    const AgentVaultSyncReconcileService::QueueSummary summary
        = rig->service->queue_summary(QStringLiteral(" A "));
    EXPECT_EQ(summary.total, 4);
    EXPECT_EQ(summary.running, 1);
    EXPECT_EQ(summary.waiting, 2);
    EXPECT_EQ(summary.paused, 1);
    // An empty id must match nothing. If it were turned into a batch prefix it could take in
    // records of every root.
    EXPECT_EQ(rig->service->queue_summary(QString()).total, 0);

    EXPECT_TRUE(rig->service->root_has_active_work(QStringLiteral("A")));
    EXPECT_FALSE(rig->service->root_has_active_work(QStringLiteral("B")));
    EXPECT_FALSE(rig->service->root_has_active_work(QString()));
    // Work is more than transfers: a Delete now job that holds the root counts, and so does the
    // running pass further down. B's only record is cancelled, so without the job it has no active
    // work.
    rig->host.trash_roots.insert(QStringLiteral("B"));
    EXPECT_TRUE(rig->service->root_has_active_work(QStringLiteral("B")));
    rig->host.trash_roots.clear();
    ASSERT_TRUE(rig->service->run_root(c, false));
    EXPECT_TRUE(rig->service->root_has_active_work(QStringLiteral("C")));
    EXPECT_FALSE(rig->service->root_has_active_work(QStringLiteral("B")));
}

TEST(ReconcileRefusedUploadsTest, OnlyFailedUploadsNoRetryWillMendAreRefusedWithTheirSourcesFingerprint)
{
    struct Row
    {
        const char *name;
        const char *batch;
        DesktopTransferQueueState state;
        DesktopTransferQueueDirection direction;
        const char *error;
        bool resume_by_transfer_id; // the record names its resume record only by its transfer id
        bool has_resume;
        const char *path;
    };
    // One row for each thing that decides the outcome: state, direction, root, whether the error
    // is one that a retry may mend, and whether a resume record exists. Only the first two rows
    // meet all conditions.
    const Row rows[] = {
        {"refused", "vault-sync:A", DesktopTransferQueueState::failed, DesktopTransferQueueDirection::upload,
         "Could not prepare Vault upload.", false, true, "d//a.txt"},
        {"by transfer id", "vault-sync:A", DesktopTransferQueueState::failed, DesktopTransferQueueDirection::upload,
         "Encrypted Vault metadata name does not match the local item.", true, true, "b.txt"},
        {"network fault", "vault-sync:A", DesktopTransferQueueState::failed, DesktopTransferQueueDirection::upload,
         "Network timeout after 30 seconds", false, true, "c.txt"},
        {"download", "vault-sync:A", DesktopTransferQueueState::failed, DesktopTransferQueueDirection::download,
         "Could not prepare Vault download.", false, true, "e.txt"},
        {"still queued", "vault-sync:A", DesktopTransferQueueState::queued, DesktopTransferQueueDirection::upload,
         "", false, true, "f.txt"},
        {"other root", "vault-sync:B", DesktopTransferQueueState::failed, DesktopTransferQueueDirection::upload,
         "Could not prepare Vault upload.", false, true, "g.txt"},
        {"browser upload", "browser", DesktopTransferQueueState::failed, DesktopTransferQueueDirection::upload,
         "Could not prepare Vault upload.", false, true, "h.txt"},
        {"no resume record", "vault-sync:A", DesktopTransferQueueState::failed, DesktopTransferQueueDirection::upload,
         "Could not prepare Vault upload.", false, false, "i.txt"},
        // Answered 409 before the agent last started: the vault changed, nothing was refused.
        {"vault changed", "vault-sync:A", DesktopTransferQueueState::failed, DesktopTransferQueueDirection::upload,
         "The vault changed while this file was uploaded; Vault Sync offers it again.", false, true, "j.txt"},
    };
    std::vector<DesktopTransferQueueRecord> records;
    QHash<QString, DesktopVaultResumeRecord> resumes;
    int n = 0;
    for (const Row &row : rows) {
        // Numbers start at 1 and go into the ids, sizes and times, so each row has a fingerprint
        // of its own. A fingerprint taken from the wrong resume record would therefore not match.
        const QString id = QStringLiteral("t-%1").arg(++n);
        DesktopTransferQueueRecord record;
        record.queue_id = QStringLiteral("vault:") + id;
        record.batch_id = QString::fromLatin1(row.batch);
        record.state = row.state;
        record.direction = row.direction;
        record.safe_error_message = QString::fromLatin1(row.error);
        record.transfer_id = id;
        // One row leaves the resume id empty, so its resume record can only be found through the
        // transfer id. Both ways must lead to the same kind of entry.
        if (!row.resume_by_transfer_id)
            record.resume_id = id;
        records.push_back(record);
        // Without a resume record neither the size nor the time of the refused file is known. No
        // fingerprint can be made, so such a row must not hold anything back.
        if (!row.has_resume)
            continue;
        DesktopVaultResumeRecord resume;
        resume.transfer_id = id;
        resume.batch_id = record.batch_id;
        resume.direction = row.direction == DesktopTransferQueueDirection::upload
            ? vault::VaultTransferDirection::upload : vault::VaultTransferDirection::download;
        resume.relative_path = QString::fromLatin1(row.path);
        resume.file_size = 5 + n;
        resume.file_last_modified_ms = 2000 + n;
        resumes.insert(id, resume);
    }
    const QHash<QString, QString> refused
        = AgentVaultSyncReconcileService::refused_upload_fingerprints(records, resumes, QStringLiteral(" A "));
    // For the first row n is 1, which gives size 6 and time 2001; the second has 7 and 2002. The
    // path "d//a.txt" is expected as "d/a.txt", the form in which a scan of the folder would name
    // the file. The fingerprint ties the refusal to these bytes, so an edited file is offered
    // again.
    const QHash<QString, QString> expected {
        {QStringLiteral("d/a.txt"), vault_sync::local_fingerprint(6, 2001)},
        {QStringLiteral("b.txt"), vault_sync::local_fingerprint(7, 2002)},
    };
    EXPECT_EQ(refused, expected);
    EXPECT_TRUE(AgentVaultSyncReconcileService::refused_upload_fingerprints(records, resumes, QString()).isEmpty());
}

TEST_F(ReconcileSchedulerTest, WorkspaceActivationResetsTheStateAndRearmsThePoll)
{
    // Fields are filled with leftovers first, so that the checks below show them being cleared and
    // not merely being empty from the start.
    rig->state.sync.conditions.push_back(DesktopVaultSyncCondition {});
    rig->state.sync.error = QStringLiteral("old");
    rig->state.sync.context_error = QStringLiteral("old");
    rig->state.sync.entitlements.loaded = true;
    rig->poll.start(5000);
    vault::VaultWorkspace shared;
    shared.workspace_id = kTeam;
    shared.can_write = true;
    shared.is_shared_scope = true;
    rig->service->prepare_for_workspace_activation(shared);
    EXPECT_FALSE(rig->state.sync.root.has_value());
    EXPECT_TRUE(rig->state.sync.conditions.empty());
    EXPECT_TRUE(rig->state.sync.error.isEmpty());
    EXPECT_TRUE(rig->state.sync.context_error.isEmpty());
    EXPECT_FALSE(rig->state.sync.entitlements.loaded);
    EXPECT_EQ(rig->state.sync.context_workspace_id, kTeam);
    // The shared workspace counts as read-only here although its can_write flag is set, so write
    // access is not decided by that flag alone.
    EXPECT_TRUE(rig->state.sync.read_only);
    EXPECT_EQ(
        rig->state.sync.status_text, QStringLiteral("Choose a local folder to sync this Vault"));
    EXPECT_EQ(armed_ms(rig->poll), 0);
    EXPECT_TRUE(rig->host.calls.contains(QStringLiteral("reset_watcher:vault-created")));
    EXPECT_TRUE(rig->host.calls.contains(QStringLiteral("clear_trash")));

    // Preparing has emptied the loaded root, and in this test nothing loads it again. It is set by
    // hand so that completing the activation finds a root worth polling.
    rig->state.sync.root = a;
    rig->service->complete_workspace_activation(shared, true);
    // The poll that was due within 5 s stays due by then; nothing due sooner, the full poll.
    EXPECT_GE(armed_ms(rig->poll), 1000);
    EXPECT_LE(armed_ms(rig->poll), 5000);
    EXPECT_TRUE(rig->host.calls.contains(QStringLiteral("rebuild_watcher")));
    rig->poll.stop();
    rig->service->prepare_for_workspace_activation(shared);
    rig->state.sync.root = a;
    rig->service->complete_workspace_activation(shared, true);
    // Here the poll was stopped before the activation began, so no earlier due time could be
    // carried over. The full 60000 ms is the expected fallback.
    EXPECT_EQ(armed_ms(rig->poll), 60000);
    rig->state.user_master_key.reset();
    rig->service->complete_workspace_activation(shared, false);
    EXPECT_EQ(armed_ms(rig->poll), 0);

    // The two counters are separate: beginning a context change yields a token but does not raise
    // the run counter, while a lock raises it by exactly one. The token stops being current at the
    // lock, so work begun before it can tell that its context is gone.
    const std::uint64_t before = rig->run_counter;
    const std::uint64_t token = rig->service->begin_context_transition();
    EXPECT_TRUE(rig->service->context_is_current(token));
    rig->service->stop_for_lock();
    EXPECT_FALSE(rig->service->context_is_current(token));
    EXPECT_EQ(rig->run_counter, before + 1);
    EXPECT_TRUE(rig->host.calls.contains(QStringLiteral("reset_watcher:vault-locked")));
}

TEST_F(ReconcileSchedulerTest, AResultThatArrivesAfterALockChangesNothing)
{
    ASSERT_TRUE(rig->service->run_root(a, false));
    const std::optional<DesktopVaultSyncRoot> before = rig->stored(QStringLiteral("A"));
    ASSERT_TRUE(before);
    // A lock as the activation service makes it: counters first, then the pass is let go.
    rig->service->stop_for_lock();
    // A copy of the shared flag is kept before the state lets go of it. The held pass would
    // otherwise have no one left to cancel it, and the wait below would run into its limit.
    std::shared_ptr<std::atomic<bool>> cancel = rig->state.sync.pass_cancel;
    rig->state.sync.pass_running = false;
    rig->state.sync.pass_cancel.reset();
    rig->state.sync.status_text = QStringLiteral("locked");
    const int broadcasts = rig->broadcasts;
    // Taken after the lock has made its own calls. Whatever is added from here on could only come
    // from the late result, so the two lists must be equal at the end.
    const QStringList calls = rig->host.calls;
    cancel->store(true);
    ASSERT_TRUE(vf::test_support::wait_until(
        [this] { return !rig->service->pass_thread_running(); }, 20000));

    const std::optional<DesktopVaultSyncRoot> after = rig->stored(QStringLiteral("A"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->updated_at, before->updated_at);
    EXPECT_EQ(after->last_error, before->last_error);
    EXPECT_EQ(rig->state.sync.status_text, QStringLiteral("locked"));
    EXPECT_EQ(rig->broadcasts, broadcasts);
    EXPECT_EQ(rig->host.calls, calls);
}

TEST_F(ReconcileSchedulerTest, ARootAskedForWhileAStoppedPassWindsDownRunsOnceItHasEnded)
{
    ASSERT_TRUE(rig->service->run_root(a, false));
    // A control stops the pass: the state lets go at once, the thread ends a little later.
    std::shared_ptr<std::atomic<bool>> cancel = rig->state.sync.pass_cancel;
    // The higher number makes the stopped pass's result out of date, so only the end of its thread
    // is left to notice. That notice is what this test is about.
    ++rig->run_counter;
    rig->state.sync.pass_running = false;
    rig->state.sync.pass_cancel.reset();
    // Refused because the old thread has not ended, even though the state says that no pass runs.
    // The request must be remembered, as it has no timer of its own to bring it back.
    EXPECT_FALSE(rig->service->run_root(b, true));
    EXPECT_TRUE(rig->service->pass_thread_running());
    // With the poll stopped, the 1000 ms expected at the end can only have been armed by the
    // notice that the thread has ended.
    rig->poll.stop();
    cancel->store(true);
    ASSERT_TRUE(vf::test_support::wait_until(
        [this] { return !rig->service->pass_thread_running(); }, 20000));
    EXPECT_EQ(rig->service->pending_root_ids().value(0), QStringLiteral("B"));
    EXPECT_EQ(armed_ms(rig->poll), 1000);
}

// Roots asked for by others or seeded after an unlock, and polls that fire, while a stopped
// pass's thread ends: none of them loses its place, and they run one at a time afterwards.
TEST_F(ReconcileSchedulerTest, RootsAskedForWhileAStoppedPassWindsDownAllRunInTurnOnceItHasEnded)
{
    struct Case
    {
        const char *name;
        std::function<void(ReconcileRig &)> ask;
        QStringList runs;
    };
    // Each replan goes to the front, so asking for C and then B has to run B first. The seeds keep
    // the store's order instead.
    const std::vector<Case> cases = {
        { "replans asked by other roots",
            [](ReconcileRig &r) {
                r.service->schedule_replan(QStringLiteral("C"));
                r.service->schedule_replan(QStringLiteral("B"));
            },
            { "B", "C" } },
        { "startup seeds after an unlock",
            [](ReconcileRig &r) { EXPECT_EQ(r.service->seed_startup_roots(), 3); },
            { "A", "B", "C" } },
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        // The first rig has to be gone before SetUp builds another over the same database file.
        // SetUp saves the three roots with their original times, so the second row starts from the
        // same order as the first.
        rig.reset();
        SetUp();
        ASSERT_TRUE(rig->service->run_root(a, false));
        // A lock stops the pass: the state lets go at once, the thread ends a little later.
        std::shared_ptr<std::atomic<bool>> cancel = rig->state.sync.pass_cancel;
        rig->service->stop_for_lock();
        rig->state.sync.pass_running = false;
        rig->state.sync.pass_cancel.reset();
        item.ask(*rig);
        const QStringList pending = rig->service->pending_root_ids();
        ASSERT_EQ(pending.size(), item.runs.size());
        // The timer, a scheduled turn and a user's turn are all tried while the old thread is
        // still ending. Each must be refused before it takes an id from the list or moves the
        // rotation on, since a root removed here would be lost without having run.
        fire_timer(rig->poll);
        EXPECT_FALSE(rig->service->run_next_root(false));
        EXPECT_FALSE(rig->service->run_next_root(true));
        EXPECT_FALSE(rig->state.sync.pass_running);
        EXPECT_EQ(rig->service->pending_root_ids(), pending) << "no root lost its place";
        EXPECT_EQ(rig->service->last_root_id(), QStringLiteral("A")) << "nor the rotation";

        cancel->store(true);
        ASSERT_TRUE(vf::test_support::wait_until(
            [this] { return !rig->service->pass_thread_running(); }, 20000));
        EXPECT_EQ(armed_ms(rig->poll), 1000);
        QStringList started;
        for (qsizetype i = 0; i < item.runs.size(); ++i) {
            // The polls are fired by hand, one for each expected pass. Cancelling at the end of
            // the round lets the next poll find no pass and no thread.
            fire_timer(rig->poll);
            ASSERT_TRUE(rig->state.sync.pass_running) << i;
            started << rig->state.sync.pass_root_id;
            EXPECT_FALSE(rig->service->run_next_root(true)) << "one pass at a time";
            rig->cancel_running_pass();
        }
        EXPECT_EQ(started, item.runs);
        EXPECT_TRUE(rig->service->pending_root_ids().isEmpty());
        rig.reset();
    }
}

TEST_F(ReconcileSchedulerTest, QuitDuringAPassJoinsItAndDropsItsResult)
{
    ASSERT_TRUE(rig->service->run_root(a, false));
    const std::optional<DesktopVaultSyncRoot> before = rig->stored(QStringLiteral("A"));
    rig->poll.start(60000);
    // Unlike a cancel or a lock, this call joins the thread before it returns, so the next line
    // checks without waiting.
    rig->service->stop_for_shutdown();
    EXPECT_FALSE(rig->service->pass_thread_running());
    EXPECT_FALSE(rig->state.sync.pass_running);
    EXPECT_EQ(armed_ms(rig->poll), 0);
    // Whatever the pass posted before it ended is dropped.
    const QStringList calls = rig->host.calls;
    // Events that the pass thread queued for this thread before it ended are delivered now. A
    // result handled here would show up in the host's log or in the root's update time.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(rig->host.calls, calls);
    EXPECT_EQ(rig->stored(QStringLiteral("A"))->updated_at, before->updated_at);
    // Nothing starts afterwards, and a second stop is harmless.
    EXPECT_FALSE(rig->service->run_root(a, true));
    rig->service->stop_for_shutdown();
}

// Passes run one after another on one thread that outlives them (so that a pass reuses the heap
// the last one freed), and what a pass left to be deleted goes before the next one starts.
TEST(VaultSyncPassHostTest, RunsEveryJobInTurnOnOneThreadThatOutlivesThem)
{
    struct Ran
    {
        QThread *thread = nullptr;
        int jobs_on_thread = 0; // this job included
        bool earlier_object_deleted = false;
    };
    // Each thread has its own copy of this counter. The jobs count 1, 2, 3 only if the same thread
    // runs them all; comparing thread pointers alone would not prove it, because a new QThread may
    // be given the address of a deleted one.
    static thread_local int jobs_on_this_thread = 0;
    VaultSyncPassHost host;
    std::atomic_bool deleted { false };
    std::vector<Ran> ran(3);
    for (int i = 0; i < 3; ++i) {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> ended = done->get_future();
        // The index and the promise are copied into the job, while the results are captured by
        // reference. The test waits for each job before it posts the next, so the references stay
        // valid and the vector is read only after the job has written to it.
        host.post([&, i, done] {
            ran[i] = { QThread::currentThread(), ++jobs_on_this_thread, deleted.load() };
            if (i == 0) {
                auto *left = new QObject;
                QObject::connect(left, &QObject::destroyed, [&deleted] { deleted = true; });
                // The object belongs to the pass thread and is deleted once control is back in
                // that thread's event loop. The first job therefore still sees it alive, and the
                // second must find it gone.
                left->deleteLater();
            }
            done->set_value();
        });
        ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "job " << i;
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(ran[i].thread, QThread::currentThread()) << "job " << i;
        EXPECT_EQ(ran[i].thread, ran[0].thread) << "job " << i;
        EXPECT_EQ(ran[i].jobs_on_thread, i + 1) << "job " << i;
    }
    EXPECT_FALSE(ran[0].earlier_object_deleted);
    EXPECT_TRUE(ran[1].earlier_object_deleted);
    ASSERT_NE(host.thread(), nullptr);
    // This call has to wait for the thread's end, and the thread pointer is null only after that.
    // A stop with nothing left to end returns true as well.
    EXPECT_TRUE(host.stop(-1));
    EXPECT_EQ(host.thread(), nullptr);
    EXPECT_TRUE(host.stop(0)); // a second stop is harmless
}

// A stop lets the job that runs and those queued behind it end (a cancelled pass, then its
// end's notice), reports a thread that outlasts the limit, and a later job starts a new thread.
TEST(VaultSyncPassHostTest, AStopRunsTheQueuedJobsAndSaysWhenTheLimitPassedFirst)
{
    VaultSyncPassHost host;
    std::promise<void> gate;
    // The gate is a shared future, so the job holds a copy of its own to wait on. The test decides
    // when the job may end.
    std::shared_future<void> open = gate.get_future().share();
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> running = started->get_future();
    std::atomic_int after { 0 };
    host.post([open, started] {
        started->set_value();
        open.wait();
    });
    host.post([&after] { ++after; });
    // The first job has to be running before the stop. Otherwise the answer false below could come
    // from a thread that was only starting up, and not from a job that blocks.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // With a limit of 0 and a job that cannot end, the stop gives up but keeps the thread. Once
    // the gate is open, a second stop succeeds, and the job queued behind the first has run
    // exactly once by then.
    EXPECT_FALSE(host.stop(0));
    EXPECT_NE(host.thread(), nullptr);
    gate.set_value();
    EXPECT_TRUE(host.stop(-1));
    EXPECT_EQ(after.load(), 1);

    std::promise<void> done;
    std::future<void> ended = done.get_future();
    host.post([&done] { done.set_value(); });
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_NE(host.thread(), nullptr);
}

TEST(VaultSyncProgressThrottleTest, ForwardsChangesAndFinalUpdatesAtOnceAndTheRestEvery250Ms)
{
    struct Step
    {
        std::int64_t at_ms;
        const char *phase;
        const char *detail;
        std::int64_t completed;
        std::int64_t total;
        bool waiting;
        bool forwarded;
    };
    const Step steps[] = {
        { 0, "Scanning", "a", 1, 10, false, true }, // the first always goes
        { 100, "Scanning", "a", 2, 10, false, false }, // same texts 100 ms later
        { 249, "Scanning", "a", 3, 10, false, false },
        { 250, "Scanning", "a", 4, 10, false, true }, // 250 ms after the last forward
        { 251, "Scanning", "b", 4, 10, false, true }, // detail changed
        { 252, "Hashing", "b", 4, 10, false, true }, // phase changed
        { 253, "Hashing", "b", 4, 10, true, true }, // memory wait changed
        { 254, "Hashing", "b", 10, 10, true, true }, // final
        { 255, "Hashing", "b", 11, 10, true, true }, // beyond the total counts as final
        { 256, "Hashing", "b", 0, 0, true, false }, // no total is never final
    };
    VaultSyncProgressThrottle throttle;
    // One throttle sees the steps in this order, and each forwarded update sets a new starting
    // point for the 250 ms. The update at 249 is held back and the one at 250 goes, both measured
    // from 0. The last step comes 1 ms after a forwarded one with the same texts and no total, so
    // nothing lets it through.
    for (const Step &step : steps) {
        vault_sync::VaultSyncProgressUpdate update;
        update.phase = QString::fromLatin1(step.phase);
        update.detail = QString::fromLatin1(step.detail);
        update.completed = step.completed;
        update.total = step.total;
        update.waiting_for_memory = step.waiting;
        EXPECT_EQ(throttle.admit(update, step.at_ms), step.forwarded) << step.at_ms;
    }
}

// Results handed over by hand, as a finished pass would post them.
class ReconcileResultTest : public ReconcileSchedulerTest
{
protected:
    // The smallest result that counts as a completed pass: ok is set and one watched folder is
    // named. Tests change single fields from here, so the counts they leave alone stay at their
    // defaults.
    [[nodiscard]] VaultSyncWorkerResult succeeded(const DesktopVaultSyncRoot &root) const
    {
        VaultSyncWorkerResult result;
        result.ok = true;
        result.root = root;
        result.watch_directories = { root.local_path };
        return result;
    }

    // The result is handled in this call, on the test's thread, with the number that pretend_pass
    // has just made current. Each call stands for one whole pass, so calling it repeatedly plays a
    // series of passes.
    void finish(const VaultSyncWorkerResult &result)
    {
        rig->pretend_pass(result.root);
        rig->service->finish_worker_result(result, rig->run_counter);
    }

    // The resume row of an upload of root A's file, its relative path as the row stores it.
    [[nodiscard]] DesktopVaultResumeRecord upload_in_a(const QString &stored_relative_path,
        const QString &relative_path, qint64 size, qint64 modified_ms) const
    {
        DesktopVaultResumeRecord resume;
        resume.transfer_id = QStringLiteral("t-1");
        resume.direction = vault::VaultTransferDirection::upload;
        resume.batch_id = vault_sync::batch_id(QStringLiteral("A"));
        resume.relative_path = stored_relative_path;
        resume.local_path = a.local_path + QLatin1Char('/') + relative_path;
        resume.file_size = size;
        resume.file_last_modified_ms = modified_ms;
        return resume;
    }

    // The severity "skipped" is what counts here: conditions of other severities do not enter the
    // signature by which repeated follow-ups are recognised.
    [[nodiscard]] static DesktopVaultSyncCondition skip(const QString &reason, const QString &path)
    {
        DesktopVaultSyncCondition condition;
        condition.severity = QStringLiteral("skipped");
        condition.reason = reason;
        condition.relative_path = path;
        return condition;
    }
};

TEST_F(ReconcileResultTest, StatusLineAndNextPollFollowWhatThePassLeft)
{
    struct Case
    {
        const char *name;
        std::function<void(VaultSyncWorkerResult &, RecordingHost &)> given;
        QString status;
        int poll;
    };
    const auto uploads = [](VaultSyncWorkerResult &r, int n) {
        for (int i = 0; i < n; ++i)
            r.upload_specs.append(vault_sync::VaultSyncUploadQueueSpec {});
    };
    // The expected polls follow one pattern. Work that was queued, held back or failed is looked
    // at again after 60000 ms. Items that only wait, or are skipped, leave the long poll of 900000
    // ms, since another pass would find the same. A pause arms nothing.
    const std::vector<Case> cases = {
        { "nothing to do", [](VaultSyncWorkerResult &, RecordingHost &) {},
            QStringLiteral("Vault Sync is current"), 900000 },
        { "nothing to do, watcher degraded",
            [](VaultSyncWorkerResult &, RecordingHost &h) { h.degraded = true; },
            QStringLiteral("Vault Sync is current"), 60000 },
        { "one upload", [&](VaultSyncWorkerResult &r, RecordingHost &) { uploads(r, 1); },
            QStringLiteral("1 upload(s) queued"), 60000 },
        { "uploads and a download",
            [&](VaultSyncWorkerResult &r, RecordingHost &) {
                uploads(r, 2);
                r.download_specs.append(vault_sync::VaultSyncDownloadQueueSpec {});
            },
            QStringLiteral("2 upload(s) queued - 1 download(s) queued"), 60000 },
        { "one folder tree",
            [](VaultSyncWorkerResult &r, RecordingHost &) {
                r.deletions = 1;
                r.local_tree_trash_ops = 1;
            },
            QStringLiteral("1 folder tree moved to Sync Trash"), 60000 },
        { "two folder trees",
            [](VaultSyncWorkerResult &r, RecordingHost &) {
                r.deletions = 2;
                r.local_tree_trash_ops = 2;
            },
            QStringLiteral("2 folder trees moved to Sync Trash"), 60000 },
        { "four deletions, one a folder tree",
            [](VaultSyncWorkerResult &r, RecordingHost &) {
                // The folder trees are part of the deletions, so 4 deletions with 1 tree read as 1
                // tree and 3 others. In the rows where both numbers are equal, the second part of
                // the sentence is left out.
                r.deletions = 4;
                r.local_tree_trash_ops = 1;
            },
            QStringLiteral("1 folder tree moved to Sync Trash - 3 other delete(s) reconciled"),
            60000 },
        { "preserved before download",
            [](VaultSyncWorkerResult &r, RecordingHost &) { r.remote_authoritative_preserves = 1; },
            QStringLiteral("1 local file(s) preserved in Sync Trash before Vault download"),
            900000 },
        { "folder deletion pending",
            [](VaultSyncWorkerResult &r, RecordingHost &) { r.tombstones_retained = 2; },
            QStringLiteral("2 folder deletion(s) pending retry"), 60000 },
        { "skipped items do not shorten the poll",
            [](VaultSyncWorkerResult &r, RecordingHost &) { r.skipped = 3; },
            QStringLiteral("3 item(s) skipped"), 900000 },
        { "items held back",
            [](VaultSyncWorkerResult &r, RecordingHost &) {
                // Uploads and downloads that were held back are added up: 2 and 1 give the 3
                // remaining items.
                r.deferred_uploads = 2;
                r.deferred_downloads = 1;
            },
            QStringLiteral("3 item(s) remaining"), 60000 },
        // What the pass found waiting in the folder itself keeps the root from being current.
        { "entries neither in step nor planned",
            [](VaultSyncWorkerResult &r, RecordingHost &) { r.entries_waiting_for_vault = 2; },
            QStringLiteral("2 item(s) waiting for the vault"), 900000 },
        { "a local deletion waiting out its grace",
            [](VaultSyncWorkerResult &r, RecordingHost &) { r.local_deletions_waiting = 1; },
            QStringLiteral("1 local deletion(s) waiting for the vault"), 900000 },
        { "bytes the vault refused for good",
            [](VaultSyncWorkerResult &r, RecordingHost &) { r.refused_uploads = 1; },
            QStringLiteral("1 file(s) not uploaded because the vault refused it"), 900000 },
        // Among the pass's skips, counted once, under their own cause.
        { "names that meet in the vault",
            [](VaultSyncWorkerResult &r, RecordingHost &) {
                // The two name skips are contained in the three skips. The line has to show 1 and
                // 2, not 3 and 2, or the same items would be counted twice.
                r.skipped = 3;
                r.name_skips = 2;
            },
            QStringLiteral("1 item(s) skipped - 2 item(s) skipped because of its name"), 900000 },
        { "entries in a folder in Vault Trash",
            [](VaultSyncWorkerResult &r, RecordingHost &) { r.pending_delete_folder_entries = 1; },
            QStringLiteral("1 item(s) inside a folder that waits in Vault Trash"), 900000 },
        // Recovery settled an intent and the pass ended before it looked at the folder.
        { "the folder not looked at",
            [](VaultSyncWorkerResult &r, RecordingHost &) { r.entries_counted = false; },
            QStringLiteral("Checking the folder again"), 900000 },
        { "queueing failed",
            [](VaultSyncWorkerResult &r, RecordingHost &h) {
                h.queue_ok = false;
                r.upload_specs.append(vault_sync::VaultSyncUploadQueueSpec {});
            },
            QStringLiteral("Could not queue Vault Sync transfers."), 60000 },
        { "failed",
            [](VaultSyncWorkerResult &r, RecordingHost &) {
                r.ok = false;
                r.message = QStringLiteral("Could not load Vault sync snapshot.");
            },
            QStringLiteral("Could not load Vault sync snapshot."), 60000 },
        { "canceled",
            [](VaultSyncWorkerResult &r, RecordingHost &) {
                r.ok = false;
                r.cancelled = true;
                r.message = QStringLiteral("Vault Sync canceled");
            },
            QStringLiteral("Vault Sync canceled"), 60000 },
        { "canceled by a pause",
            [](VaultSyncWorkerResult &r, RecordingHost &) {
                r.ok = false;
                r.cancelled = true;
                r.paused = true;
            },
            QStringLiteral("Vault Sync is paused"), 0 },
        // Its downloads may still keep a conflict copy beside an edit that is only here.
        { "a download of an earlier pass still runs",
            [this](VaultSyncWorkerResult &, RecordingHost &) {
                // The record lives in the vault state and not in the result, so the status must
                // also look at transfers that this pass knows nothing about. The records are
                // cleared at the start of each row for that reason.
                DesktopTransferQueueRecord record;
                record.queue_id = QStringLiteral("vault:t-earlier");
                record.transfer_id = QStringLiteral("t-earlier");
                record.product = DesktopTransferQueueProduct::vault;
                record.direction = DesktopTransferQueueDirection::download;
                record.batch_id = vault_sync::batch_id(QStringLiteral("A"));
                record.state = DesktopTransferQueueState::running;
                rig->state.vault_records.push_back(record);
            },
            QStringLiteral("1 transfer(s) still in progress"), 900000 },
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        rig->state.vault_records.clear();
        // A fresh host drops the answers of the previous row. The run counter has to be connected
        // again by hand, while the host's timer pointers stay null, which is enough because no row
        // in this table is expected to pause through the host.
        rig->host = RecordingHost {};
        rig->host.run_counter = &rig->run_counter;
        VaultSyncWorkerResult result = succeeded(a);
        item.given(result, rig->host);
        rig->poll.stop();
        // An old error is put in place for each row, so success and cancellation must clear it
        // actively.
        rig->state.sync.error = QStringLiteral("earlier");
        finish(result);
        EXPECT_EQ(rig->state.sync.status_text, item.status);
        EXPECT_EQ(armed_ms(rig->poll), item.poll);
        const bool failed = !result.ok || !rig->host.queue_ok;
        // A cancelled pass changes the status line but is not an error. A failed queueing is one,
        // even though the pass itself was ok, and it shows the same sentence in both fields.
        EXPECT_EQ(rig->state.sync.error, failed && !result.cancelled ? item.status : QString());
        EXPECT_FALSE(rig->state.sync.pass_running);
        EXPECT_TRUE(rig->state.sync.pass_root_id.isEmpty());
        EXPECT_FALSE(rig->state.sync.progress.active);
        EXPECT_FALSE(rig->state.sync.pass_cancel);
        EXPECT_TRUE(rig->host.calls.contains(QStringLiteral("reconcile_finished")));
        EXPECT_TRUE(rig->host.calls.contains(QStringLiteral("refresh_trash:A")));
        EXPECT_EQ(rig->host.calls.contains(QStringLiteral("save_conditions")),
            result.ok && rig->host.queue_ok);
        // Only a completed pass hands its folders to the watcher.
        EXPECT_EQ(rig->host.restored_apply, result.ok);
        const std::optional<DesktopVaultSyncRoot> saved = rig->stored(QStringLiteral("A"));
        ASSERT_TRUE(saved);
        EXPECT_GE(saved->updated_at, QDateTime::currentSecsSinceEpoch() - 60);
        // The stored error follows the pass and not the queueing. In the row where queueing failed
        // the result is still ok, so the root's own last_error stays empty although the state
        // shows an error.
        EXPECT_EQ(saved->last_error, result.ok ? QString() : result.message);
    }
}

// A pass's scan makes its lists for what the root's last completed pass found, so that a
// folder larger than its rows grows none of them; a failed or cancelled pass's count is not
// taken, nor another root's.
TEST_F(ReconcileResultTest, TheNextPassIsHandedTheEntriesTheRootsLastCompletedPassFound)
{
    using Started = ReconcileRig::StartedPass;
    // Launches a pass and cancels it, then returns what was noted at its start. Because each probe
    // is itself a cancelled pass, it also shows that a cancel leaves the remembered counts alone.
    const auto next_pass = [this](const DesktopVaultSyncRoot &root) {
        rig->started_passes.clear();
        EXPECT_TRUE(rig->service->run_root(root, true));
        rig->cancel_running_pass();
        return rig->started_passes;
    };
    EXPECT_EQ(next_pass(a), std::vector<Started>({{"A", 0, 0}}));

    VaultSyncWorkerResult found = succeeded(a);
    found.local_files = 1234;
    found.local_dirs = 56;
    finish(found);
    EXPECT_EQ(next_pass(a), std::vector<Started>({{"A", 1234, 56}}));
    // The cancelled pass just above left the count as it was; so does a failed one.
    VaultSyncWorkerResult failed = succeeded(a);
    failed.ok = false;
    failed.local_files = 7;
    failed.local_dirs = 1;
    finish(failed);
    EXPECT_EQ(next_pass(a), std::vector<Started>({{"A", 1234, 56}}));
    // B has not completed a pass, so it starts from zero although A's counts are known. The
    // numbers are kept per root.
    rig->select(b);
    EXPECT_EQ(next_pass(b), std::vector<Started>({{"B", 0, 0}}));

    found.local_files = 1300;
    found.local_dirs = 57;
    rig->select(a);
    // A later completed pass replaces the old counts, and they are not added up: 1234 and 56
    // become 1300 and 57.
    finish(found);
    EXPECT_EQ(next_pass(a), std::vector<Started>({{"A", 1300, 57}}));
}

TEST_F(ReconcileResultTest, AQueuedReplanMakesTheNextPollOneSecond)
{
    for (const bool ok : { true, false }) {
        // B waits in the list while A's pass ends. Its turn should come after one second whether A
        // succeeded, which alone would give 900000 ms, or failed, which would give 60000 ms.
        rig->service->schedule_replan(QStringLiteral("B"));
        VaultSyncWorkerResult result = succeeded(a);
        result.ok = ok;
        finish(result);
        EXPECT_EQ(armed_ms(rig->poll), 1000) << ok;
    }
}

TEST_F(ReconcileResultTest, ARequestThatArrivesWhileThePassRunsIsNotFoldedIntoIt)
{
    struct Case
    {
        const char *name;
        std::function<void(ReconcileRig &)> during_pass;
        bool again;
    };
    const std::vector<Case> cases = {
        { "sync now", [](ReconcileRig &r) {
              EXPECT_TRUE(r.service->request_pass_after_running(QStringLiteral("A")));
          }, true },
        { "folder change", [](ReconcileRig &r) { r.service->schedule_debounced_run(); }, true },
        { "two of them", [](ReconcileRig &r) {
              r.service->schedule_debounced_run();
              EXPECT_TRUE(r.service->request_pass_after_running(QStringLiteral("A")));
          }, true },
        { "nothing", [](ReconcileRig &) {}, false },
    };
    for (const Case &c : cases) {
        rig->pretend_pass(a);
        c.during_pass(*rig);
        // The debounce that the change may have armed is stopped, so the extra pass can only come
        // from the mark left on the running one.
        rig->debounce.stop();
        rig->service->finish_worker_result(succeeded(a), rig->run_counter);
        // A mark set during the pass turns the long idle poll into one second and puts the root on
        // the list. Two requests in one pass are expected to lead to a single further pass, like
        // one request does.
        EXPECT_EQ(armed_ms(rig->poll), c.again ? 1000 : 900000) << c.name;
        EXPECT_EQ(rig->service->pending_root_ids().contains(QStringLiteral("A")), c.again)
            << c.name;

        // The pass after it (the list it left taken) asks for no other: the root goes quiet.
        rig->service->clear_for_vault_state_reset();
        rig->pretend_pass(a);
        rig->service->finish_worker_result(succeeded(a), rig->run_counter);
        EXPECT_EQ(armed_ms(rig->poll), 900000) << c.name;
        EXPECT_TRUE(rig->service->pending_root_ids().isEmpty()) << c.name;
    }
    // No pass runs: nothing to fold into, so nothing is marked.
    EXPECT_FALSE(rig->service->request_pass_after_running(QStringLiteral("A")));
}

TEST_F(ReconcileResultTest, AnotherWorkspacesResultIsSavedButLeavesTheShownRootAlone)
{
    rig->state.sync.status_text = QStringLiteral("shown");
    rig->state.sync.error = QStringLiteral("shown error");
    VaultSyncWorkerResult result = succeeded(b);
    // An old error is carried in the result's root. It must be gone from the stored row after a
    // good pass, even though nothing of B is shown.
    result.root.last_error = QStringLiteral("old");
    finish(result);
    EXPECT_EQ(rig->state.sync.root->sync_root_id, QStringLiteral("A"));
    EXPECT_EQ(rig->state.sync.status_text, QStringLiteral("shown"));
    EXPECT_EQ(rig->state.sync.error, QStringLiteral("shown error"));
    EXPECT_FALSE(rig->host.calls.contains(QStringLiteral("refresh_trash:B")));
    EXPECT_TRUE(rig->stored(QStringLiteral("B"))->last_error.isEmpty());
    EXPECT_GT(rig->stored(QStringLiteral("B"))->last_scan_at, 0);
}

TEST_F(ReconcileResultTest, APauseMadeDuringThePassWinsOverTheResult)
{
    DesktopVaultSyncRoot loaded = a;
    loaded.paused = true;
    // The loaded root differs from the result in two ways, its pause and its folder. Both must
    // survive, because the pass worked on a copy taken before the user made these changes.
    loaded.local_path = dir.filePath(QStringLiteral("moved"));
    rig->state.sync.root = loaded;
    finish(succeeded(a));
    EXPECT_TRUE(rig->state.sync.root->paused);
    EXPECT_EQ(rig->state.sync.root->local_path, loaded.local_path);
    EXPECT_TRUE(rig->stored(QStringLiteral("A"))->paused);
}

// A control's job writes the root on its own connection and is applied here later: a pass
// that ends in between must not write its older flags over what the control saved.
TEST_F(ReconcileResultTest, AControlSavedWhileThePassEndedKeepsItsFlagsInTheDatabase)
{
    struct Case
    {
        const char *name;
        bool saved_enabled;
        bool saved_paused;
        bool pass_paused;
        bool enabled;
        bool paused;
    };
    // The stored flags are the ones to keep, and a pause by the pass is added to them. With a
    // saved pause and a pass that did not pause, the root stays paused; with nothing saved but a
    // pass that paused itself, it becomes paused. A saved disable stays in both flags as it was
    // written.
    const Case cases[] = {
        {"a pause saved", true, true, false, true, true},
        {"a disable saved", false, false, false, false, false},
        {"the pass paused itself", true, false, true, true, true},
        {"nothing saved", true, false, false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DesktopVaultSyncRoot saved = a;
        saved.enabled = c.saved_enabled;
        saved.paused = c.saved_paused;
        ASSERT_TRUE(rig->store.save_vault_sync_root(saved));
        // Memory still holds the root as it was before the control.
        rig->state.sync.root = a;
        VaultSyncWorkerResult result = succeeded(a);
        result.paused = c.pass_paused;
        finish(result);
        const std::optional<DesktopVaultSyncRoot> stored = rig->stored(QStringLiteral("A"));
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->enabled, c.enabled);
        EXPECT_EQ(stored->paused, c.paused);
        EXPECT_EQ(stored->local_path, a.local_path);
        // The pass's own outcome is saved all the same.
        EXPECT_GT(stored->last_scan_at, 0);
        EXPECT_TRUE(stored->last_error.isEmpty());
        // Writes the untouched root back, so that the flags of this row do not leak into the next
        // one.
        ASSERT_TRUE(rig->store.save_vault_sync_root(a));
    }
}

TEST_F(ReconcileResultTest, StaleAndForeignUpdatesAndResultsAreDropped)
{
    ASSERT_TRUE(rig->service->run_root(a, false));
    const std::uint64_t sequence = rig->run_counter;
    EXPECT_EQ(rig->state.sync.progress.phase_text, QStringLiteral("Loading remote snapshot"));
    EXPECT_EQ(rig->state.sync.progress.detail_text, QStringLiteral("Reading Vault updates"));
    EXPECT_TRUE(rig->state.sync.progress.indeterminate);
    VaultSyncWorkerResult result = succeeded(a);
    // One less than the current number stands for a result of an earlier pass. It must not end the
    // running pass or reach the host, and the pass can still be cancelled in the usual way
    // afterwards.
    rig->service->finish_worker_result(result, sequence - 1);
    EXPECT_TRUE(rig->state.sync.pass_running);
    EXPECT_FALSE(rig->host.calls.contains(QStringLiteral("reconcile_finished")));
    rig->cancel_running_pass();
    EXPECT_EQ(rig->state.sync.status_text, QStringLiteral("Vault Sync canceled"));
}

TEST_F(ReconcileResultTest, ProgressReachesTheStateOnlyFromTheRunningPass)
{
    ASSERT_TRUE(rig->service->run_root(a, false));
    const std::uint64_t sequence = rig->run_counter;
    const QString job = rig->state.sync.progress.job_id;
    struct Case
    {
        const char *name;
        std::int64_t completed;
        std::int64_t total;
        bool indeterminate;
        QString run_id;
        std::uint64_t sequence;
        bool applied;
        double fraction;
    };
    // The fraction is kept between 0 and 1, while the raw counts are passed on unchanged: 12 of 10
    // gives 1.0 with done still 12, and -4 of 10 gives 0.0. A total of 0 gives 0.0 instead of a
    // division. The last two rows differ only in the run number or the run id, and either one is
    // enough to have the update dropped.
    const Case cases[] = {
        { "half way", 5, 10, false, job, sequence, true, 0.5 },
        { "no total yet", 3, 0, true, job, sequence, true, 0.0 },
        { "beyond the total", 12, 10, false, job, sequence, true, 1.0 },
        { "negative counts", -4, 10, false, job, sequence, true, 0.0 },
        { "an older pass", 7, 10, false, job, sequence - 1, false, 0.0 },
        { "another run id", 7, 10, false, QStringLiteral("other"), sequence, false, 0.0 },
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        // Neutral texts before each row make a dropped update visible, as both must still read
        // "before" afterwards.
        rig->state.sync.progress.phase_text = QStringLiteral("before");
        rig->state.sync.status_text = QStringLiteral("before");
        const int scheduled = rig->scheduled_broadcasts;
        vault_sync::VaultSyncProgressUpdate update;
        update.phase = QStringLiteral("Hashing");
        update.detail = QStringLiteral("a.txt");
        update.completed = item.completed;
        update.total = item.total;
        update.indeterminate = item.indeterminate;
        update.waiting_for_memory = true;
        rig->service->apply_progress(update, item.run_id, item.sequence);
        const AgentVaultSyncProgressState &p = rig->state.sync.progress;
        EXPECT_EQ(
            p.phase_text, item.applied ? QStringLiteral("Hashing") : QStringLiteral("before"));
        EXPECT_EQ(rig->state.sync.status_text,
            item.applied ? QStringLiteral("Hashing") : QStringLiteral("before"));
        EXPECT_EQ(rig->scheduled_broadcasts, scheduled + (item.applied ? 1 : 0));
        if (item.applied) {
            EXPECT_DOUBLE_EQ(p.progress, item.fraction);
            EXPECT_EQ(p.done, item.completed);
            EXPECT_EQ(p.total, item.total);
            EXPECT_EQ(p.detail_text, QStringLiteral("a.txt"));
            EXPECT_EQ(p.indeterminate, item.indeterminate);
            EXPECT_TRUE(p.waiting_for_transfer_memory);
        }
    }
    // Another workspace's pass moves its progress but not the shown status line.
    rig->state.selected_workspace_id = kTeam;
    rig->state.sync.status_text = QStringLiteral("team");
    vault_sync::VaultSyncProgressUpdate update;
    update.phase = QStringLiteral("Scanning");
    rig->service->apply_progress(update, job, sequence);
    EXPECT_EQ(rig->state.sync.progress.phase_text, QStringLiteral("Scanning"));
    EXPECT_EQ(rig->state.sync.status_text, QStringLiteral("team"));
    rig->state.selected_workspace_id = kPersonal;
    rig->cancel_running_pass();
    // Once the pass is over nothing it still sends counts.
    rig->service->apply_progress(update, job, rig->run_counter);
    EXPECT_TRUE(rig->state.sync.progress.phase_text.isEmpty());
}

TEST_F(ReconcileResultTest, APendingReviewIsPersistedShownAndClearedByTheNextGoodPass)
{
    DesktopVaultSyncSafetyEvent event;
    // The id is given with blanks around it. It is expected to be trimmed before it is shown and
    // before it becomes part of the settings key, since the lookup below uses the plain "A".
    event.sync_root_id = QStringLiteral(" A ");
    event.workspace_id = kPersonal;
    event.reason = QStringLiteral("empty-tracked-local-scan");
    event.fingerprint = QString(64, QLatin1Char('f'));
    event.title = QStringLiteral("Review empty sync folder");
    event.message = QStringLiteral("Inspect before continuing.");
    event.affected_paths = { QStringLiteral("x.txt") };
    event.created_at = 1700000000;
    VaultSyncWorkerResult result = succeeded(a);
    result.ok = false;
    result.paused = true;
    result.root.paused = true;
    result.message = event.message;
    result.safety_event = event;
    finish(result);

    ASSERT_TRUE(rig->state.sync.safety_event);
    EXPECT_EQ(rig->state.sync.safety_event->sync_root_id, QStringLiteral("A"));
    EXPECT_EQ(rig->state.sync.status_text, event.title);
    EXPECT_EQ(rig->state.sync.error, event.message);
    EXPECT_TRUE(rig->stored(QStringLiteral("A"))->paused);

    // As a restarted agent reads it, on a connection of its own.
    {
        // A second connection to the same file sees only what was really written. Reading through
        // the rig's own store could not tell that apart from something kept in memory.
        SqliteDesktopStateStore reopened(rig->store.database_path());
        ASSERT_TRUE(reopened.open());
        const std::optional<QString> text
            = reopened.setting(vault_sync::vault_sync_safety_pending_key(QStringLiteral("A")));
        ASSERT_TRUE(text);
        const std::optional<DesktopVaultSyncSafetyEvent> read
            = vault_sync::vault_sync_safety_event_from_json(*text);
        ASSERT_TRUE(read);
        EXPECT_TRUE(read->pending);
        EXPECT_EQ(read->sync_root_id, QStringLiteral("A"));
        EXPECT_EQ(read->fingerprint, event.fingerprint);
        EXPECT_EQ(read->title, event.title);
        EXPECT_EQ(read->affected_paths, event.affected_paths);
        EXPECT_EQ(read->created_at, 1700000000);
    }
    // A paused root is refused until the user decides.
    EXPECT_FALSE(rig->service->run_root(*rig->stored(QStringLiteral("A")), true));
    EXPECT_EQ(rig->state.sync.error, QStringLiteral("Resume Vault Sync before syncing."));

    // A completed pass removes the event from the state and from the settings. Were only the state
    // cleared, the question would come back at the next start of the agent.
    finish(succeeded(a));
    EXPECT_FALSE(rig->state.sync.safety_event);
    EXPECT_FALSE(
        rig->store.setting(vault_sync::vault_sync_safety_pending_key(QStringLiteral("A"))));
}

TEST_F(ReconcileResultTest, AReviewWithoutRootOrFingerprintIsNeitherShownNorStored)
{
    // The two rounds leave out one part each: first the root id is empty while a fingerprint is
    // present, then the root is named but its fingerprint is only blanks.
    for (const QString &root_id : { QString(), QStringLiteral("A") }) {
        DesktopVaultSyncSafetyEvent event;
        event.sync_root_id = root_id;
        event.fingerprint = root_id.isEmpty() ? QStringLiteral("f") : QStringLiteral("  ");
        rig->service->set_pending_safety_event(event);
        EXPECT_FALSE(rig->state.sync.safety_event);
        EXPECT_FALSE(
            rig->store.setting(vault_sync::vault_sync_safety_pending_key(QStringLiteral("A"))));
    }
}

TEST_F(ReconcileResultTest, LostVaultAccessClearsTheRootsWorkButKeepsDownloadReplacements)
{
    struct Case
    {
        const char *name;
        int status;
        const char *code;
        bool generation_failure;
        QString status_text;
        QString last_error;
        int poll;
    };
    const Case cases[] = {
        { "revoked", 403, "vault_authorization_revoked", false,
            QStringLiteral("Waiting for Vault access"), QStringLiteral("waiting_for_access"),
            60000 },
        { "stale generation", 409, "vault_authorization_generation_stale", true,
            QStringLiteral("Refreshing Vault access"), QString(), 1000 },
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        // One stored intent for each kind, all in the same state and for the same object, so the
        // kind alone decides which one is kept. They are saved again for each row, because the
        // previous row removed two of them.
        for (const QString &kind : { QStringLiteral("download_replacement"),
                 QStringLiteral("remote_rename"), QStringLiteral("remote_delete") }) {
            DesktopVaultSyncMutationIntent intent;
            intent.intent_id = kind + QStringLiteral(":1");
            intent.sync_root_id = QStringLiteral("A");
            intent.mutation_kind = kind;
            intent.mutation_state = QStringLiteral("prepared");
            intent.object_id = QStringLiteral("object-1");
            QString error;
            ASSERT_TRUE(rig->store.save_vault_sync_mutation_intent(intent, &error))
                << error.toStdString();
        }
        VaultSyncWorkerResult result = succeeded(a);
        result.ok = false;
        // The result arrives as paused, yet the stored root must not be: losing access is waited
        // out, and a paused root would not run again by itself when access returns.
        result.paused = true;
        result.root.paused = true;
        result.http_status = item.status;
        result.error_code = QString::fromLatin1(item.code);
        result.authorization_generation_failure = item.generation_failure;
        result.message = QStringLiteral("access");
        rig->poll.stop();
        finish(result);
        EXPECT_EQ(rig->state.sync.status_text, item.status_text);
        EXPECT_TRUE(rig->state.sync.error.isEmpty());
        EXPECT_EQ(armed_ms(rig->poll), item.poll);
        const std::optional<DesktopVaultSyncRoot> saved = rig->stored(QStringLiteral("A"));
        ASSERT_TRUE(saved);
        EXPECT_TRUE(saved->enabled);
        EXPECT_FALSE(saved->paused);
        EXPECT_EQ(saved->last_error, item.last_error);
        QStringList kinds;
        for (const DesktopVaultSyncMutationIntent &kept :
            rig->store.vault_sync_mutation_intents(QStringLiteral("A")))
            kinds << kept.mutation_kind;
        // The intents for a rename and a deletion in the vault are dropped with the lost access.
        // The one for a download replacement concerns a file on this disk and has to stay.
        EXPECT_EQ(kinds, QStringList { QStringLiteral("download_replacement") });
        if (item.poll == 1000) {
            // An outdated authorization only needs to be read afresh, so the root goes to the
            // front and is polled after a second. Access that was revoked waits for the ordinary
            // poll and gets no place in the list.
            EXPECT_EQ(rig->service->pending_root_ids().value(0), QStringLiteral("A"));
        }
    }
}

// A result that arrives while a control of its root is being saved is a cancelled pass's: the
// control decides what becomes of the root, not the outcome of a pass it was about to stop.
TEST_F(ReconcileResultTest, APassEndingWhileAControlOfItsRootIsSavedIsACancelledOne)
{
    struct Case
    {
        const char *name;
        bool ok;
        int status;
        const char *code;
        bool with_review;
    };
    const Case cases[] = {
        { "a success", true, 0, "", false },
        { "lost access", false, 403, "vault_authorization_revoked", false },
        { "a review", false, 0, "", true },
    };
    // Each row would normally lead somewhere else: queueing, waiting for access, or a pending
    // question. With a control on its way for A, all three have to end as "Vault Sync canceled",
    // with nothing queued and no event kept.
    rig->host.stopping_roots.insert(QStringLiteral("A"));
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        // The disable was saved first; memory still holds the root as it was.
        DesktopVaultSyncRoot saved = a;
        saved.enabled = false;
        ASSERT_TRUE(rig->store.save_vault_sync_root(saved));
        rig->state.sync.root = a;
        rig->host.calls.clear();
        VaultSyncWorkerResult result = succeeded(a);
        result.ok = item.ok;
        result.http_status = item.status;
        result.error_code = QString::fromLatin1(item.code);
        result.message = QStringLiteral("stopped");
        if (item.with_review) {
            DesktopVaultSyncSafetyEvent review;
            review.sync_root_id = QStringLiteral("A");
            review.fingerprint = QStringLiteral("fp-1");
            review.title = QStringLiteral("Review");
            result.safety_event = review;
        }
        finish(result);
        EXPECT_FALSE(rig->host.calls.contains(QStringLiteral("queue")));
        EXPECT_FALSE(rig->host.calls.contains(QStringLiteral("save_conditions")));
        EXPECT_FALSE(rig->state.sync.safety_event.has_value());
        EXPECT_EQ(rig->state.sync.status_text, QStringLiteral("Vault Sync canceled"));
        const std::optional<DesktopVaultSyncRoot> stored = rig->stored(QStringLiteral("A"));
        ASSERT_TRUE(stored);
        EXPECT_FALSE(stored->enabled);
    }
    // Another root's control leaves this root's result alone.
    rig->host.stopping_roots = { QStringLiteral("B") };
    ASSERT_TRUE(rig->store.save_vault_sync_root(a));
    rig->host.calls.clear();
    finish(succeeded(a));
    EXPECT_TRUE(rig->host.calls.contains(QStringLiteral("queue")));
}

TEST_F(ReconcileResultTest, SkipsThatStaySpaceTheirFollowUpsUpToTheIdlePoll)
{
    const auto result_with = [this](const QList<DesktopVaultSyncCondition> &skips) {
        VaultSyncWorkerResult result = succeeded(a);
        // The pass asks for a follow-up by itself, and the conditions give the reason. Only when
        // the same skips come back does the follow-up count as a repeat.
        result.replan_requested = true;
        result.skipped = static_cast<int>(skips.size());
        for (const DesktopVaultSyncCondition &condition : skips)
            result.conditions.push_back(condition);
        return result;
    };
    const DesktopVaultSyncCondition rename
        = skip(QStringLiteral("case-only-rename"), QStringLiteral("Doc.txt"));
    const DesktopVaultSyncCondition occupied
        = skip(QStringLiteral("rename-target-occupied"), QStringLiteral("b.txt"));

    QList<int> delays;
    // The delay starts at 1000 ms and doubles with each repeat up to 512000. The next step would
    // be 1024000 and is cut to the idle poll of 900000. The root stays at the front of the list
    // throughout, so only its time changes and not its turn.
    for (int i = 0; i < 13; ++i) {
        finish(result_with({ rename, occupied }));
        delays << armed_ms(rig->poll);
        EXPECT_EQ(rig->service->pending_root_ids().value(0), QStringLiteral("A"));
    }
    EXPECT_EQ(delays,
        (QList<int> { 1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 512000, 900000,
            900000, 900000 }));
    // The same skips in another order are the same signature.
    finish(result_with({ occupied, rename }));
    EXPECT_EQ(armed_ms(rig->poll), 900000);

    struct Reset
    {
        const char *name;
        std::function<void()> act;
    };
    const std::vector<Reset> resets = {
        { "another signature", [&] { finish(result_with({ rename })); } },
        { "a result asking nothing", [&] { finish(succeeded(a)); } },
        { "a failed pass",
            [&] {
                VaultSyncWorkerResult failed = succeeded(a);
                failed.ok = false;
                finish(failed);
            } },
        { "a local change", [&] { rig->service->schedule_debounced_run(); } },
        { "a replan", [&] { rig->service->schedule_replan(QStringLiteral("A")); } },
        { "a user request",
            [&] {
                ASSERT_TRUE(rig->service->run_root(a, true));
                rig->cancel_running_pass();
            } },
    };
    for (const Reset &reset : resets) {
        SCOPED_TRACE(reset.name);
        // Two equal results bring the delay above 1000 ms whatever the previous row left behind.
        // Only then can the reset under test show that the count starts over.
        finish(result_with({ rename, occupied }));
        finish(result_with({ rename, occupied }));
        ASSERT_GT(rig->service->follow_up_delay_ms(QStringLiteral("A")), 1000);
        reset.act();
        finish(result_with({ rename, occupied }));
        EXPECT_EQ(armed_ms(rig->poll), 1000);
        EXPECT_EQ(rig->service->follow_up_delay_ms(QStringLiteral("A")), 1000);
    }
}

// An edit that lost the race to another device's upload met a 409. Taking it as a refusal for
// good left the edit on this disk only while the root said it was current.
TEST_F(ReconcileResultTest, AnUploadAnswered409IsPlannedAgainAtOnceAndARepeatBacksOffWithoutALoop)
{
    DesktopVaultResumeRecord resume
        = upload_in_a(QStringLiteral("d//c1.txt"), QStringLiteral("d/c1.txt"), 300, 5000);

    rig->poll.stop();
    // The returned number counts the refusals of these bytes. The first only asks for a pass,
    // which can plan the edit against the changed vault, and holds nothing back; a hold begins
    // with the second.
    EXPECT_EQ(rig->service->note_upload_met_vault_change(QStringLiteral("A"), resume), 1);
    // At once, not at the next poll, and nothing held back: the next pass offers it.
    EXPECT_EQ(rig->service->pending_root_ids().value(0), QStringLiteral("A"));
    EXPECT_EQ(armed_ms(rig->poll), 1000);
    EXPECT_TRUE(rig->service->uploads_held_after_vault_change(QStringLiteral("A")).isEmpty());

    // Each further 409 of the same bytes waits twice as long, up to the idle poll.
    QList<int> waits;
    for (int i = 0; i < 12; ++i) {
        // The poll is set to its longest interval for each round, so the refusal has to shorten it
        // to its own wait. The wait is read back under the clean path "d/c1.txt" although the row
        // stores "d//c1.txt".
        rig->poll.start(900000);
        EXPECT_EQ(rig->service->note_upload_met_vault_change(QStringLiteral("A"), resume), i + 2);
        const QHash<QString, std::int64_t> held
            = rig->service->uploads_held_after_vault_change(QStringLiteral("A"));
        ASSERT_EQ(held.keys(), QStringList { QStringLiteral("d/c1.txt") });
        waits << static_cast<int>(held.value(QStringLiteral("d/c1.txt")));
        EXPECT_EQ(armed_ms(rig->poll), waits.last());
    }
    EXPECT_EQ(waits,
        (QList<int> { 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 512000, 900000, 900000,
            900000 }));

    // While it waits the root is not current, and a quiet pass does not push its turn back.
    rig->clock_ms += 400000;
    finish(succeeded(a));
    EXPECT_EQ(rig->state.sync.status_text, QStringLiteral("1 upload(s) waiting for the vault"));
    EXPECT_GT(armed_ms(rig->poll), 0);
    EXPECT_LE(armed_ms(rig->poll), 500000);
    EXPECT_TRUE(rig->service->pending_root_ids().contains(QStringLiteral("A")));
    // Once the wait is over nothing is held back; but a pass that began while it still held
    // (this one) did not offer the edit, which stays only here: not current until a pass has.
    rig->clock_ms += 500000;
    finish(succeeded(a));
    EXPECT_EQ(rig->state.sync.status_text, QStringLiteral("1 upload(s) waiting for the vault"));
    EXPECT_TRUE(rig->service->uploads_held_after_vault_change(QStringLiteral("A")).isEmpty());
    EXPECT_EQ(armed_ms(rig->poll), 1000);

    // Other bytes of the file are another edit: counted from the first 409 again.
    resume.file_last_modified_ms = 6000;
    EXPECT_EQ(rig->service->note_upload_met_vault_change(QStringLiteral("A"), resume), 1);
    EXPECT_EQ(armed_ms(rig->poll), 1000);
    EXPECT_EQ(rig->service->note_upload_met_vault_change(QStringLiteral("A"), resume), 2);
    // A completed upload of the path ends the count.
    rig->service->forget_upload_vault_change(QStringLiteral("A"), QStringLiteral("d/c1.txt"));
    EXPECT_TRUE(rig->service->uploads_held_after_vault_change(QStringLiteral("A")).isEmpty());
    EXPECT_EQ(rig->service->note_upload_met_vault_change(QStringLiteral("A"), resume), 1);
}

// The vault answered 409 and was then opened again (its rights or scope changed) before the
// replan ran: the reset's stopped timers once left the edit to wait for the minute's poll.
TEST_F(ReconcileResultTest, A409sReplanSurvivesTheResetOfAVaultOpenedAgainBeforeIt)
{
    const DesktopVaultResumeRecord resume
        = upload_in_a(QStringLiteral("c1.txt"), QStringLiteral("c1.txt"), 4, 5000);
    vault::VaultWorkspace personal;
    personal.workspace_id = kPersonal;
    personal.vault_id = QStringLiteral("vault-p");
    personal.root_object_id = QStringLiteral("root-p");
    personal.can_write = true;

    rig->poll.stop();
    ASSERT_EQ(rig->service->note_upload_met_vault_change(QStringLiteral("A"), resume), 1);
    ASSERT_EQ(armed_ms(rig->poll), 1000);
    // Opening the vault again stops the timers. The root's place in the list is kept through that,
    // and completing the activation must arm the short poll for it instead of the ordinary 60000
    // ms.
    rig->service->prepare_for_workspace_activation(personal);
    EXPECT_EQ(armed_ms(rig->poll), 0);
    rig->state.sync.root = a;
    rig->service->complete_workspace_activation(personal, true);
    EXPECT_EQ(armed_ms(rig->poll), 1000);
    EXPECT_EQ(rig->service->pending_root_ids().value(0), QStringLiteral("A"));
    fire_timer(rig->poll);
    EXPECT_TRUE(rig->state.sync.pass_running);
    EXPECT_EQ(rig->state.sync.pass_root_id, QStringLiteral("A"));
    rig->cancel_running_pass();
}

// A rename, move or Vault Trash move refused with 409 met a vault that moved on: the root is
// planned again at once, and spaced out only while the same refusal repeats.
TEST_F(ReconcileResultTest, AnEditWhoseHoldRunsOutWhileThePassThatHeldItRunsIsOfferedRightAfter)
{
    const DesktopVaultResumeRecord resume
        = upload_in_a(QStringLiteral("c1.txt"), QStringLiteral("c1.txt"), 4, 5000);
    {
        QFile file(resume.local_path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write("B-c1"), 4);
        ASSERT_TRUE(file.flush());
        // The file on disk gets the size 4 and the time 5000 of the resume row. A hold belongs to
        // particular bytes and is forgotten when the file no longer has them, so a file that did
        // not match would end the wait too early for this test.
        ASSERT_TRUE(file.setFileTime(QDateTime::fromMSecsSinceEpoch(5000),
                                     QFileDevice::FileModificationTime));
    }
    ASSERT_EQ(rig->service->note_upload_met_vault_change(QStringLiteral("A"), resume), 1);
    // The pass that offered it ran; the vault refused it again.
    rig->poll.stop();
    ASSERT_EQ(rig->service->note_upload_met_vault_change(QStringLiteral("A"), resume), 2);
    ASSERT_EQ(armed_ms(rig->poll), 2000);

    // The poll came a little early: the pass still held the edit back, and ends after its hold.
    rig->clock_ms += 1990;
    ASSERT_TRUE(rig->service->run_root(a, false));
    EXPECT_TRUE(rig->service->pending_root_ids().isEmpty());
    rig->clock_ms += 20;
    rig->service->finish_worker_result(succeeded(a), rig->run_counter);
    EXPECT_EQ(armed_ms(rig->poll), 1000);
    EXPECT_EQ(rig->service->pending_root_ids(), QStringList { QStringLiteral("A") });
}

// An agent started again resumes its uploads while its first pass plans around them; the vault
// refused them (409) before that pass ended, and its end once said "current" with every edit
// only on this disk. A first refusal waits for a pass begun after it, as later ones do.
TEST_F(ReconcileResultTest, AFirst409IsWaitedForUntilAPassBegunAfterItHasOfferedTheEdit)
{
    const auto refused_edit = [this](const QString &path) {
        DesktopVaultResumeRecord resume = upload_in_a(path, path, 4, 5000);
        // Each edit gets a transfer id of its own, as upload_in_a gives the same one to both. The
        // files are written for real so that their size and time agree with the rows.
        resume.transfer_id = QStringLiteral("t-") + path;
        QFile file(resume.local_path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_EQ(file.write("B-c1"), 4);
        EXPECT_TRUE(file.flush());
        EXPECT_TRUE(file.setFileTime(QDateTime::fromMSecsSinceEpoch(5000), QFileDevice::FileModificationTime));
        return resume;
    };
    const DesktopVaultResumeRecord c1 = refused_edit(QStringLiteral("c1.txt"));
    const DesktopVaultResumeRecord c2 = refused_edit(QStringLiteral("c2.txt"));

    // No pass runs: the root says at once what it waits for.
    rig->state.sync.status_text = vault_sync::vault_sync_current_text();
    ASSERT_EQ(rig->service->note_upload_met_vault_change(QStringLiteral("A"), c1), 1);
    // With no pass running, no result is due that would correct the line. The refusal itself has
    // to replace the text that says the root is current.
    EXPECT_EQ(rig->state.sync.status_text, QStringLiteral("1 upload(s) waiting for the vault"));
    EXPECT_EQ(rig->service->pending_root_ids().value(0), QStringLiteral("A"));
    EXPECT_EQ(armed_ms(rig->poll), 1000);

    // c2 is refused while a pass runs that planned before it: that pass offered neither.
    rig->pretend_pass(a);
    ASSERT_EQ(rig->service->note_upload_met_vault_change(QStringLiteral("A"), c2), 1);
    // A first refusal is not a hold, so the list of held uploads is empty although two edits are
    // still only on this disk. The status must come from the refusals that no later pass has
    // answered yet, which gives 2.
    EXPECT_TRUE(rig->service->uploads_held_after_vault_change(QStringLiteral("A")).isEmpty());
    rig->service->finish_worker_result(succeeded(a), rig->run_counter);
    EXPECT_EQ(rig->state.sync.status_text, QStringLiteral("2 upload(s) waiting for the vault"));
    EXPECT_EQ(armed_ms(rig->poll), 1000);

    // A pass begun after both offers them, and may say the root is current.
    ASSERT_TRUE(rig->service->run_root(a, false));
    rig->service->finish_worker_result(succeeded(a), rig->run_counter);
    EXPECT_EQ(rig->state.sync.status_text, vault_sync::vault_sync_current_text());
}

TEST_F(ReconcileResultTest, AMutationAnswered409PlansTheRootAgainAtOnceAndSpacesOutARepeat)
{
    const auto refused = [this](int status) {
        VaultSyncWorkerResult result = succeeded(a);
        result.ok = false;
        result.http_status = status;
        result.error_code = QStringLiteral("sync_mutation_precondition_failed");
        result.message = QStringLiteral("the object changed");
        result.conditions.push_back(
            skip(QStringLiteral("rename-conflict"), QStringLiteral("f.txt")));
        return result;
    };
    // Any other refusal waits for the ordinary poll, as before.
    finish(refused(400));
    EXPECT_EQ(armed_ms(rig->poll), 60000);
    EXPECT_TRUE(rig->service->pending_root_ids().isEmpty());
    QList<int> polls;
    // Repeated 409 answers space out like repeated skips: 1000, 2000, then 4000 ms. A 400 in
    // between ends the series, so the delay reads 1000 again, as it does for a root without any
    // history.
    for (int i = 0; i < 3; ++i) {
        finish(refused(409));
        polls << armed_ms(rig->poll);
        EXPECT_EQ(rig->service->pending_root_ids().value(0), QStringLiteral("A"));
    }
    EXPECT_EQ(polls, (QList<int> { 1000, 2000, 4000 }));
    finish(refused(400));
    EXPECT_EQ(rig->service->follow_up_delay_ms(QStringLiteral("A")), 1000);
}

TEST_F(ReconcileResultTest, ADegradedRootsFollowUpsStopAtTheDegradedPoll)
{
    rig->host.degraded = true;
    VaultSyncWorkerResult result = succeeded(a);
    result.replan_requested = true;
    result.conditions.push_back(
        skip(QStringLiteral("case-only-rename"), QStringLiteral("Doc.txt")));
    QList<int> delays;
    // The doubling is the same as for a healthy root, but the limit is the degraded poll: after
    // 32000 the next step would be 64000 and is cut to 60000. Polling is all that such a root can
    // rely on, so it must not be spaced out further.
    for (int i = 0; i < 9; ++i) {
        finish(result);
        delays << armed_ms(rig->poll);
    }
    EXPECT_EQ(delays, (QList<int> { 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000 }));
}

TEST_F(ReconcileResultTest, ASpacedOutRootWaitsBehindRootsThatAskedForAPass)
{
    VaultSyncWorkerResult result = succeeded(a);
    result.replan_requested = true;
    result.conditions.push_back(
        skip(QStringLiteral("case-only-rename"), QStringLiteral("Doc.txt")));
    finish(result);
    finish(result);
    EXPECT_EQ(armed_ms(rig->poll), 2000);
    rig->service->schedule_replan(QStringLiteral("B"));
    // A's own follow-up would now be due after 4000 ms, but B was asked for directly. B keeps the
    // front, A goes behind it, and the poll takes the shorter of the two times, 1000 ms.
    finish(result);
    EXPECT_EQ(rig->service->pending_root_ids(), (QStringList { "B", "A" }));
    EXPECT_EQ(armed_ms(rig->poll), 1000);
}

TEST_F(ReconcileResultTest, AVaultStateResetForgetsWhatWaitedAndHowItWasSpaced)
{
    VaultSyncWorkerResult result = succeeded(a);
    result.replan_requested = true;
    result.conditions.push_back(
        skip(QStringLiteral("case-only-rename"), QStringLiteral("Doc.txt")));
    finish(result);
    finish(result);
    rig->service->schedule_replan(QStringLiteral("C"));
    ASSERT_EQ(rig->service->follow_up_delay_ms(QStringLiteral("A")), 2000);
    // The order list, the rotation and the spacing are forgotten together. Leaving only the
    // spacing behind would make the next vault state begin with a delay that belongs to the old
    // one.
    rig->service->clear_for_vault_state_reset();
    EXPECT_TRUE(rig->service->pending_root_ids().isEmpty());
    EXPECT_TRUE(rig->service->last_root_id().isEmpty());
    EXPECT_EQ(rig->service->follow_up_delay_ms(QStringLiteral("A")), 1000);
    // The next follow-up of the same skips starts the spacing over.
    finish(result);
    EXPECT_EQ(rig->service->follow_up_delay_ms(QStringLiteral("A")), 1000);
    EXPECT_EQ(armed_ms(rig->poll), 1000);
}

TEST(VaultSyncSkipSignatureTest, NamesSkippedItemsByReasonAndPathFingerprintInAnyOrder)
{
    const auto condition = [](const char *severity, const char *reason, const char *path) {
        DesktopVaultSyncCondition c;
        c.severity = QString::fromLatin1(severity);
        c.reason = QString::fromLatin1(reason);
        c.relative_path = QString::fromLatin1(path);
        return c;
    };
    // The two lists differ in order, in the case of the severity and in how the paths are written
    // ("./c.txt", "a//b.txt"), and one also has a warning. The signature must be the same,
    // otherwise harmless differences would restart the spacing at every pass.
    const QString one = vault_sync_skip_signature({ condition("skipped", "x", "a/b.txt"),
        condition("skipped", "y", "c.txt"), condition("warning", "w", "d") });
    const QString two = vault_sync_skip_signature(
        { condition("Skipped", "y", "./c.txt"), condition("skipped", "x", "a//b.txt") });
    EXPECT_EQ(one, two);
    // File names do not appear in the signature in readable form. With no skipped item among the
    // conditions it is empty, so there is nothing to compare a repeat with.
    EXPECT_FALSE(one.contains(QStringLiteral("b.txt")));
    EXPECT_NE(one, vault_sync_skip_signature({ condition("skipped", "x", "a/b.txt") }));
    EXPECT_TRUE(vault_sync_skip_signature({ condition("failure", "x", "a") }).isEmpty());
}

// Whole passes of a real root against the devservice.
class ReconcilePassTest : public vault_sync::testing::VaultSyncSyncedRootTest
{
protected:
    // The rig opens the database that the synced root was made in, so its tracking rows are there
    // from the start. The gate is opened for passes, and the workspace carries the vault's real
    // keys, because these passes talk to the devservice and run to their end.
    std::unique_ptr<ReconcileRig> rig_for(const vault_sync::testing::SyncedRoot &made)
    {
        auto rig
            = std::make_unique<ReconcileRig>(made.database, [this](const vault::VaultWorkspace &) {
                  return seed.config(account, vault.authorization_generation);
              });
        rig->unlock();
        rig->passes_may_run = true;
        rig->add_workspace(
            kPersonal, vault.vault_id, vault.root_object_id, vault.root_dir_key, vault.intake);
        DesktopVaultSyncRoot root = root_of(made);
        // The rig knows only the workspace added above. The root is moved to it and saved again,
        // since run_root refuses a root whose workspace it cannot find.
        root.workspace_id = kPersonal;
        EXPECT_TRUE(rig->store.save_vault_sync_root(root));
        rig->select(root);
        return rig;
    }

    static void run_and_wait(ReconcileRig &rig, bool user_requested = true)
    {
        // Runs the root as it is loaded in the state, so changes made by the previous pass are
        // included. By default the run counts as a user's request, which does not wait out a hold;
        // tests about waiting pass false.
        ASSERT_TRUE(rig.service->run_root(*rig.state.sync.root, user_requested));
        ASSERT_TRUE(vf::test_support::wait_until(
            [&rig] { return !rig.state.sync.pass_running && !rig.service->pass_thread_running(); },
            60000));
    }
};

TEST_F(ReconcilePassTest, APassOfAnUnchangedRootIsCurrentAndANewFileQueuesAnUpload)
{
    const vault_sync::testing::SyncedRoot made
        = synced_root(QStringLiteral("steady"), {}, { QStringLiteral("a.txt") });
    std::unique_ptr<ReconcileRig> rig = rig_for(made);
    run_and_wait(*rig);
    EXPECT_EQ(rig->state.sync.status_text, QStringLiteral("Vault Sync is current"));
    EXPECT_TRUE(rig->state.sync.error.isEmpty());
    EXPECT_EQ(armed_ms(rig->poll), 900000);
    EXPECT_TRUE(rig->host.restored_apply);
    EXPECT_TRUE(rig->host.restored_directories.contains(made.local_root));
    EXPECT_GT(rig->stored(made.sync_root_id)->last_scan_at, 0);
    // Its progress arrived through the posted path.
    EXPECT_GT(rig->scheduled_broadcasts, 0);

    QFile added(made.local_root + QStringLiteral("/new.txt"));
    ASSERT_TRUE(added.open(QIODevice::WriteOnly));
    added.write("fresh");
    // Closed before the pass starts, so that the scan finds the complete file with its final size
    // and time.
    added.close();
    run_and_wait(*rig);
    EXPECT_EQ(rig->state.sync.status_text, QStringLiteral("1 upload(s) queued"));
    EXPECT_EQ(armed_ms(rig->poll), 60000);
}

// The failed row a 409 leaves is no refusal for good: a real pass offers the edit again, holds
// it back while a repeated 409 waits, and forgets it once the file changed or went.
TEST_F(ReconcilePassTest, AnEditTheVaultAnswered409IsOfferedAgainWhereARefusalForGoodIsNot)
{
    const vault_sync::testing::SyncedRoot made
        = synced_root(QStringLiteral("raced"), {}, { QStringLiteral("c1.txt") });
    std::unique_ptr<ReconcileRig> rig = rig_for(made);
    const QString path = made.local_root + QStringLiteral("/c1.txt");
    QFile edited(path);
    ASSERT_TRUE(edited.open(QIODevice::WriteOnly | QIODevice::Truncate));
    edited.write("this device's edit");
    edited.close();
    // Read after the file was closed. The size and time go into the resume row and have to be
    // exactly what the pass's own scan will find, or the refusal would not be matched with this
    // file.
    const QFileInfo info(path);

    // The row the transfer coordinator leaves for a failed prepare of these bytes.
    DesktopVaultResumeRecord resume;
    resume.transfer_id = QStringLiteral("t-raced");
    resume.direction = vault::VaultTransferDirection::upload;
    resume.batch_id = vault_sync::batch_id(made.sync_root_id);
    resume.relative_path = QStringLiteral("c1.txt");
    resume.local_path = path;
    resume.file_size = info.size();
    resume.file_last_modified_ms = info.lastModified().toMSecsSinceEpoch();
    DesktopTransferQueueRecord record;
    record.queue_id = QStringLiteral("vault:t-raced");
    record.transfer_id = resume.transfer_id;
    record.resume_id = resume.transfer_id;
    record.batch_id = resume.batch_id;
    record.state = DesktopTransferQueueState::failed;
    record.safe_error_message = QStringLiteral("Could not prepare Vault upload.");
    // Both parts are needed: the failed record says that the upload was refused, and the resume
    // row says for which bytes. Together they make the fingerprint by which the pass leaves the
    // file out.
    rig->state.vault_records.push_back(record);
    rig->state.resume_records.insert(resume.transfer_id, resume);

    // Refused for good (not a 409): not offered again, and never "current" while its bytes are
    // only here.
    run_and_wait(*rig);
    EXPECT_EQ(rig->state.sync.status_text,
        QStringLiteral("1 file(s) not uploaded because the vault refused it"));

    // The failed record is still there, but noting the conflict takes the edit out of the
    // permanent refusals. The next pass queues it again.
    EXPECT_EQ(rig->service->note_upload_met_vault_change(made.sync_root_id, resume), 1);
    run_and_wait(*rig);
    EXPECT_EQ(rig->state.sync.status_text, QStringLiteral("1 upload(s) queued"));

    // The retry met a 409 too: held back until its wait is over, and never "current".
    EXPECT_EQ(rig->service->note_upload_met_vault_change(made.sync_root_id, resume), 2);
    run_and_wait(*rig, false);
    EXPECT_EQ(rig->state.sync.status_text, QStringLiteral("1 upload(s) waiting for the vault"));
    // The second refusal holds for 2000 ms. The pass before this step starts within the hold and
    // offers nothing, and the one after it starts exactly at its end and may queue the upload.
    rig->clock_ms += 2000;
    run_and_wait(*rig, false);
    EXPECT_EQ(rig->state.sync.status_text, QStringLiteral("1 upload(s) queued"));
    // The user's Sync now does not wait it out.
    EXPECT_EQ(rig->service->note_upload_met_vault_change(made.sync_root_id, resume), 3);
    run_and_wait(*rig, false);
    EXPECT_EQ(rig->state.sync.status_text, QStringLiteral("1 upload(s) waiting for the vault"));
    // The hold of the third refusal is 4000 ms and the clock has not moved. The only difference
    // from the run before is that this one is a user's request.
    run_and_wait(*rig);
    EXPECT_EQ(rig->state.sync.status_text, QStringLiteral("1 upload(s) queued"));

    // Deleted between the 409 and the next pass: nothing waits for bytes that are gone.
    EXPECT_EQ(rig->service->note_upload_met_vault_change(made.sync_root_id, resume), 4);
    // The count of refusals is 4 at this point, so a hold is in force. The pass finds no file with
    // the refused bytes and must drop it, or the status would wait for an upload that cannot
    // happen any more.
    ASSERT_TRUE(QFile::remove(path));
    run_and_wait(*rig, false);
    EXPECT_TRUE(rig->service->uploads_held_after_vault_change(made.sync_root_id).isEmpty());
    EXPECT_FALSE(rig->state.sync.status_text.contains(QStringLiteral("waiting for the vault")))
        << rig->state.sync.status_text.toStdString();
}

// `count` uploads of the root still running, each of a path of its own outside the root's files.
void add_uploads_in_flight(ReconcileRig &rig, const QString &sync_root_id, int count)
{
    for (int i = 0; i < count; ++i) {
        vault::VaultTransferSnapshot snapshot;
        // The batch id ties each snapshot to the root and makes it count against the root's limit.
        // The paths lie apart from the files of the test, so no transfer is taken for the upload
        // of the new file itself.
        snapshot.batch_id = vault_sync::batch_id(sync_root_id);
        snapshot.relative_path = QStringLiteral("elsewhere/%1.bin").arg(i);
        snapshot.state = vault::VaultTransferState::uploading;
        rig.state.transfers.push_back(snapshot);
    }
}

TEST_F(ReconcilePassTest, TransfersInFlightShrinkWhatAPassMayQueue)
{
    const vault_sync::testing::SyncedRoot made
        = synced_root(QStringLiteral("busy"), {}, { QStringLiteral("a.txt") });
    std::unique_ptr<ReconcileRig> rig = rig_for(made);
    // 500 transfers of this root still running: the pass may queue nothing more.
    add_uploads_in_flight(*rig, made.sync_root_id, 500);
    QFile added(made.local_root + QStringLiteral("/new.txt"));
    ASSERT_TRUE(added.open(QIODevice::WriteOnly));
    added.write("fresh");
    added.close();
    run_and_wait(*rig);
    // With 500 transfers under way the new file is planned but not queued, and it is reported as
    // remaining. Removing one snapshot leaves 499, which is room for exactly this one file.
    EXPECT_EQ(rig->state.sync.status_text, QStringLiteral("1 item(s) remaining"));
    EXPECT_EQ(armed_ms(rig->poll), 60000);

    // With one slot left it is queued.
    rig->state.transfers.pop_back();
    run_and_wait(*rig);
    EXPECT_EQ(rig->state.sync.status_text, QStringLiteral("1 upload(s) queued"));
}

TEST_F(ReconcilePassTest, ARevokedVaultWaitsForAccessWithTheRootLeftRunnable)
{
    const vault_sync::testing::SyncedRoot made
        = synced_root(QStringLiteral("revoked"), {}, { QStringLiteral("a.txt") });
    std::unique_ptr<ReconcileRig> rig = rig_for(made);
    // The access is taken away on the service's side, after the rig was set up with a valid
    // configuration. The pass learns of it only from the answer to its own request.
    ASSERT_TRUE(host.service().vault_revoke(vault.vault_id, account.username));
    run_and_wait(*rig);
    EXPECT_EQ(rig->state.sync.status_text, QStringLiteral("Waiting for Vault access"));
    EXPECT_TRUE(rig->state.sync.error.isEmpty());
    EXPECT_EQ(armed_ms(rig->poll), 60000);
    const std::optional<DesktopVaultSyncRoot> saved = rig->stored(made.sync_root_id);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->enabled);
    EXPECT_FALSE(saved->paused);
    EXPECT_EQ(saved->last_error, QStringLiteral("waiting_for_access"));
    // The tracking rows stay for when access comes back.
    EXPECT_EQ(rig->store.vault_sync_items(made.sync_root_id).size(), made.rows.size());
}

TEST_F(ReconcilePassTest, AReviewRaisedByARealPassIsThereAfterARestart)
{
    const vault_sync::testing::SyncedRoot made = synced_root(QStringLiteral("emptied"),
        { QStringLiteral("docs") }, { QStringLiteral("docs/a.txt"), QStringLiteral("b.txt") });
    // Everything the root tracks is removed from the disk. An empty folder with tracked rows may
    // also be a disk that is not there, so the pass must ask before it takes this as a wish to
    // delete it all in the vault.
    remove_local(made, QStringLiteral("docs"));
    remove_local(made, QStringLiteral("b.txt"));
    QString fingerprint;
    {
        std::unique_ptr<ReconcileRig> rig = rig_for(made);
        run_and_wait(*rig);
        ASSERT_TRUE(rig->state.sync.safety_event);
        // Kept beyond the block, which destroys the rig and with it the in-memory state. What is
        // read afterwards can only come from the database.
        fingerprint = rig->state.sync.safety_event->fingerprint;
        EXPECT_EQ(rig->state.sync.status_text, QStringLiteral("Review empty sync folder"));
        EXPECT_TRUE(rig->state.sync.root->paused);
        EXPECT_EQ(armed_ms(rig->poll), 60000);
    }
    // Nothing was deleted in the vault, and the review reads back from a fresh connection.
    SqliteDesktopStateStore reopened(made.database);
    ASSERT_TRUE(reopened.open());
    const std::optional<QString> text
        = reopened.setting(vault_sync::vault_sync_safety_pending_key(made.sync_root_id));
    ASSERT_TRUE(text);
    const std::optional<DesktopVaultSyncSafetyEvent> read
        = vault_sync::vault_sync_safety_event_from_json(*text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->fingerprint, fingerprint);
    EXPECT_TRUE(reopened.vault_sync_root(made.sync_root_id)->paused);
    vault::VaultClient client(seed.config(account, vault.authorization_generation));
    const vault::VaultSyncSnapshotResult scope
        = client.sync_snapshot(vault.vault_id, made.scope_object_id, nullptr);
    ASSERT_TRUE(scope.ok);
    // Items waiting in Vault Trash are not counted as live. The bound is "at least", because the
    // scope may list more items than the rows that the root tracks.
    int live = 0;
    for (const vault::VaultSyncItem &item : scope.items)
        live += item.is_pending_delete ? 0 : 1;
    EXPECT_GE(live, static_cast<int>(made.rows.size()));
}

} // namespace
} // namespace vorlen::desktop::agent_detail

namespace vorlen::desktop::agent_detail {
namespace {

// A pass that planned more uploads than it queued, its held uploads real files of root A.
class ReconcileHeldBatchTest : public ReconcileResultTest
{
protected:
    // The base class makes the folders and the rig first, since the held files are written into
    // A's folder. A fatal failure inside make_held only leaves that function, so it is checked
    // here to stop the test as well.
    void SetUp() override
    {
        ReconcileResultTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_held());
    }

    // Files written afresh (six unless told) and held as a pass would hold them.
    void make_held(int count = 6)
    {
        auto made = std::make_shared<vault_sync::VaultSyncHeldUploads>();
        made->root_absolute_path = a.local_path;
        const std::optional<vault_sync::VaultSyncNativePathIdentity> root
            = vault_sync::vault_sync_native_path_identity(a.local_path);
        ASSERT_TRUE(root);
        made->root_identity = *root;
        made->authorization_generation = QStringLiteral("7");
        for (int i = 0; i < count; ++i) {
            const QString name = QStringLiteral("f%1.txt").arg(i);
            QFile file(a.local_path + QLatin1Char('/') + name);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("held " + name.toUtf8());
            file.close();
            struct stat status {};
            // The status is read after the file was closed and becomes the source identity kept
            // with the upload. Appending to the file later changes that status, which is how an
            // edited file can be told from the one that was planned.
            ASSERT_EQ(::lstat(QFile::encodeName(file.fileName()).constData(), &status), 0);
            ASSERT_TRUE(made->append(name, name, QStringLiteral("parent-1"), 1,
                desktop_upload_source_identity_of_status(status)));
        }
        // Published only when every file has been added. From here on the list is shared as const,
        // so the service and the test can hold the same object.
        held = made;
    }

    // The pass's result arrives; it queued nothing itself here.
    void finish_with_held(std::int64_t pass_elapsed_ms = 0)
    {
        VaultSyncWorkerResult result = succeeded(a);
        result.held_uploads = held;
        result.pass_elapsed_ms = pass_elapsed_ms;
        // The pass reports its held uploads as deferred too, which matches a plan larger than what
        // could be queued.
        result.deferred_uploads = static_cast<std::int32_t>(held->size());
        finish(result);
        ASSERT_EQ(rig->service->held_upload_count(QStringLiteral("A")), held->size());
        // The log and the last batch are cleared after the result was handled, so later checks see
        // only what handing out the held uploads has caused.
        rig->host.calls.clear();
        rig->host.queued_uploads.clear();
    }

    std::shared_ptr<const vault_sync::VaultSyncHeldUploads> held;
};

TEST_F(ReconcileHeldBatchTest, TheQueueRunningLowHandsOutTheHeldUploadsWithoutAPass)
{
    ASSERT_NO_FATAL_FAILURE(finish_with_held());
    EXPECT_TRUE(rig->service->schedule_held_batch(QStringLiteral("A")));
    EXPECT_EQ(rig->service->pending_root_ids().value(0), QStringLiteral("A"));
    // run_root reports true because it did something for the root, yet no pass runs: the held
    // uploads went straight to the queue. A test must look at pass_running to tell the two
    // outcomes apart.
    ASSERT_TRUE(rig->service->run_root(a, false));
    EXPECT_FALSE(rig->state.sync.pass_running);
    EXPECT_FALSE(rig->service->pass_thread_running());
    EXPECT_FALSE(rig->host.calls.contains(QStringLiteral("begin_watcher:A")));
    ASSERT_EQ(rig->host.queued_uploads.size(), 6);
    // The order of the held list is kept, and each spec carries the generation and the source
    // identity from the plan, so the upload can be checked against the file and the access that
    // were planned.
    for (int i = 0; i < 6; ++i) {
        const vault_sync::VaultSyncUploadQueueSpec &spec = rig->host.queued_uploads.at(i);
        EXPECT_EQ(spec.relative_path, QStringLiteral("f%1.txt").arg(i));
        EXPECT_EQ(spec.parent_object_id, QStringLiteral("parent-1"));
        EXPECT_EQ(spec.authorization_generation, QStringLiteral("7"));
        EXPECT_TRUE(spec.expected_source_identity);
    }
    EXPECT_EQ(rig->service->held_upload_count(QStringLiteral("A")), 0u);
    EXPECT_EQ(rig->state.sync.status_text, QStringLiteral("6 upload(s) queued"));
    // With nothing held any more, the next low-water mark plans the root again.
    EXPECT_FALSE(rig->service->schedule_held_batch(QStringLiteral("A")));
    ASSERT_TRUE(rig->service->run_root(a, false));
    EXPECT_TRUE(rig->state.sync.pass_running);
    rig->cancel_running_pass();
}

// The held batch waited out the passes' one-second minimum, and the call for an empty queue
// started that second again: the lanes stood idle between batches of a large first sync.
TEST_F(ReconcileHeldBatchTest, HeldUploadsGoOutAtTheNextTurnWhileAPassStillWaitsItsMinimum)
{
    ASSERT_NO_FATAL_FAILURE(finish_with_held());
    rig->poll.stop();
    EXPECT_TRUE(rig->service->schedule_held_batch(QStringLiteral("A")));
    EXPECT_TRUE(rig->poll.isActive());
    // An active timer with interval 0 fires at the next turn of the event loop. The interval is
    // read directly because armed_ms would return 0 for a stopped timer as well.
    EXPECT_EQ(rig->poll.interval(), 0);
    // The queue emptied before the timer fired: the batch is not put off.
    EXPECT_TRUE(rig->service->schedule_held_batch(QStringLiteral("A")));
    EXPECT_EQ(rig->poll.interval(), 0);
    // No timer is fired by hand here. The zero poll expires on its own during the wait, which
    // shows that the batch goes out without any further request.
    ASSERT_TRUE(vf::test_support::wait_until([&] { return rig->host.queued_uploads.size() == 6; }));
    EXPECT_FALSE(rig->state.sync.pass_running);
    EXPECT_EQ(rig->service->held_upload_count(QStringLiteral("A")), 0u);
    // Nothing held: a whole pass is asked for, and that keeps its minimum.
    rig->poll.stop();
    EXPECT_FALSE(rig->service->schedule_held_batch(QStringLiteral("A")));
    EXPECT_TRUE(rig->poll.isActive());
    EXPECT_EQ(rig->poll.interval(), 1000);
}

// The minimum spaces passes out. The pass that confirms a root once its last transfer ended
// waits only what is left of it since the last pass: at the end of a first sync, whose last
// pass ended long before, the root is confirmed at once instead of a second later.
TEST_F(ReconcileHeldBatchTest, TheLastTransfersEndWaitsOnlyWhatIsLeftOfTheMinimumSinceTheLastPass)
{
    ASSERT_NO_FATAL_FAILURE(finish_with_held());
    EXPECT_TRUE(rig->service->schedule_held_batch(QStringLiteral("A")));
    ASSERT_TRUE(vf::test_support::wait_until([&] { return rig->host.queued_uploads.size() == 6; }));
    ASSERT_FALSE(rig->state.sync.pass_running);
    struct Step
    {
        std::int64_t advance_ms;
        bool queue_empty;
        int interval_ms;
    };
    // The minimum is 1000 ms, counted on the test's clock from the end of the last pass; the held
    // batch handed out above was no pass and does not restart it. After 400 ms 600 are left, and
    // after 600 more nothing is. As long as the queue is not empty the full 1000 is used, whatever
    // time has passed.
    const Step steps[] = {
        {0, true, 1000},     // the last pass has only just ended
        {400, true, 600},    // what is left of the second
        {0, false, 1000},    // the queue ran low but not empty: the lanes still have work
        {600, true, 0},      // the second is over
        {60000, true, 0},
        {0, false, 1000},
    };
    for (const Step &step : steps) {
        rig->clock_ms += step.advance_ms;
        rig->poll.stop();
        EXPECT_FALSE(rig->service->schedule_held_batch(QStringLiteral("A"), step.queue_empty));
        EXPECT_TRUE(rig->poll.isActive());
        EXPECT_EQ(rig->poll.interval(), step.interval_ms) << "after " << step.advance_ms << " ms, empty " << step.queue_empty;
    }
    EXPECT_EQ(rig->service->pending_root_ids().value(0), QStringLiteral("A"));
}

TEST_F(ReconcileHeldBatchTest, AnythingThatMayHaveChangedTheHeldPlanBringsAWholePassInstead)
{
    struct Case
    {
        const char *name;
        std::function<void()> change;
        bool user_requested = false;
    };
    // A held plan is only valid for the folder, the vault and the access it was made with. Each
    // row breaks one of these, or asks for a pass outright, and has to discard the plan as a
    // whole.
    const std::vector<Case> cases = {
        {"a change seen in the folder", [this] { rig->service->schedule_debounced_run(); }},
        {"a change noted for the root", [this] { rig->service->note_local_change(QStringLiteral("A")); }},
        {"a change waiting for the watcher's quiet window",
            [this] { rig->service->note_change_waiting(QStringLiteral("A")); }},
        {"watches that lost events", [this] { rig->host.degraded = true; }},
        {"watches refused", [this] { rig->service->note_root_degraded(QStringLiteral("A")); }},
        {"the vault changed under an upload",
            [this] {
                DesktopVaultResumeRecord resume;
                resume.transfer_id = QStringLiteral("t-1");
                resume.direction = vault::VaultTransferDirection::upload;
                resume.batch_id = vault_sync::batch_id(QStringLiteral("A"));
                resume.relative_path = QStringLiteral("other.txt");
                resume.local_path = a.local_path + QStringLiteral("/other.txt");
                (void)rig->service->note_upload_met_vault_change(QStringLiteral("A"), resume);
            }},
        {"a plan older than its bound, so the vault is read again",
            [this] { rig->clock_ms += 60001; }},
        {"a held file edited",
            [this] {
                // One changed file out of six is enough: the other five are not handed out either.
                // The whole pass that follows looks at all of them again.
                QFile file(a.local_path + QStringLiteral("/f4.txt"));
                ASSERT_TRUE(file.open(QIODevice::Append));
                file.write(" edited");
            }},
        {"a control stopping the root", [this] { rig->host.stopping_roots.insert(QStringLiteral("A")); }},
        {"the vault locked", [this] { rig->service->stop_for_lock(); }},
        {"the user asking for a pass", [] {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rig->host.degraded = false;
        rig->host.stopping_roots.clear();
        // Set back for each row, because one row moves the clock and the age of a plan is counted
        // from the moment its pass ended. The degraded flag and the stopping roots are reset for
        // the same reason.
        rig->clock_ms = 1000000;
        ASSERT_NO_FATAL_FAILURE(finish_with_held());
        (void)rig->service->schedule_held_batch(QStringLiteral("A"));
        ASSERT_NO_FATAL_FAILURE(c.change());
        // A pass must start, nothing may be queued from the old plan, and the held list must be
        // empty. If it stayed, a later low-water mark would hand out uploads that were planned
        // before the change.
        EXPECT_TRUE(rig->service->run_root(a, c.user_requested));
        EXPECT_TRUE(rig->state.sync.pass_running);
        EXPECT_TRUE(rig->host.queued_uploads.isEmpty());
        EXPECT_EQ(rig->service->held_upload_count(QStringLiteral("A")), 0u);
        // Every row is looked at, also after one that failed.
        if (rig->state.sync.pass_running) {
            ASSERT_NO_FATAL_FAILURE(rig->cancel_running_pass());
        }
        // Writes the six files afresh, which also undoes the edit of f4.txt, and makes a new list
        // with their current identities.
        ASSERT_NO_FATAL_FAILURE(make_held());
    }
}

TEST_F(ReconcileHeldBatchTest, APlanFromALongPassIsKeptLongerSoPassesStayASmallShareOfALargeSync)
{
    struct Case
    {
        const char *name;
        std::int64_t pass_elapsed_ms;
        std::int64_t later_ms;
        bool held_batch;
    };
    // The age allowed is the larger of 60000 ms and thirty times the pass. A pass of 500 ms would
    // give 15000, so 60000 applies; a pass of 10000 ms gives 300000. Both bounds are still within
    // the limit themselves, and 1 ms more ends the plan. A negative time is treated like a very
    // short pass.
    const std::vector<Case> cases = {
        {"a quick pass's plan at its bound", 500, 60000, true},
        {"a quick pass's plan past its bound", 500, 60001, false},
        {"a 10 s pass's plan past the ordinary bound", 10000, 60001, true},
        {"a 10 s pass's plan at thirty times its pass", 10000, 300000, true},
        {"a 10 s pass's plan past thirty times its pass", 10000, 300001, false},
        {"a pass that reports no time", -5, 60001, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rig->clock_ms = 1000000;
        ASSERT_NO_FATAL_FAILURE(finish_with_held(c.pass_elapsed_ms));
        (void)rig->service->schedule_held_batch(QStringLiteral("A"));
        rig->clock_ms += c.later_ms;
        ASSERT_TRUE(rig->service->run_root(a, false));
        EXPECT_EQ(rig->state.sync.pass_running, !c.held_batch);
        EXPECT_EQ(rig->host.queued_uploads.size(), c.held_batch ? 6 : 0);
        if (rig->state.sync.pass_running) {
            ASSERT_NO_FATAL_FAILURE(rig->cancel_running_pass());
        }
        // Rows that started a pass have used up the list already, and so have those that handed it
        // out. Dropping it here makes sure that the next row starts without any leftover.
        rig->service->drop_held_uploads(QStringLiteral("A"));
        ASSERT_NO_FATAL_FAILURE(make_held());
    }
}

// A large first sync's plan can age with only its last files still held. Handing them out is
// sooner than the whole pass a fresh plan costs, and the pass after its last batch reads the
// vault anyway; with more than a short overrun's worth left, the vault is read again first.
TEST_F(ReconcileHeldBatchTest, APlanPastItsAgeWithOnlyItsLastFilesLeftHandsThemOut)
{
    struct Case
    {
        const char *name;
        std::int64_t later_ms;
        bool held_batch;
    };
    // Eleven of twelve go out at once and the last one later: at that pace the last is out
    // 12/11 of the plan's age after it was made, within a tenth over the 60 s age up to 60.5 s.
    const std::vector<Case> cases = {
        {"the rest out within a tenth over the age", 60500, true},
        {"the rest out past a tenth over the age", 60600, false},
    };
    // The limit is 500 transfers for a root, so 489 under way leave room for 11. This splits the
    // twelve held files into a batch of eleven and one that stays behind.
    add_uploads_in_flight(*rig, QStringLiteral("A"), 489);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rig->clock_ms = 1000000;
        ASSERT_NO_FATAL_FAILURE(make_held(12));
        ASSERT_NO_FATAL_FAILURE(finish_with_held());
        // 489 of this root's transfers in flight leave room for eleven.
        (void)rig->service->schedule_held_batch(QStringLiteral("A"));
        ASSERT_TRUE(rig->service->run_root(a, false));
        ASSERT_EQ(rig->host.queued_uploads.size(), 11);
        ASSERT_EQ(rig->service->held_upload_count(QStringLiteral("A")), 1u);
        // The first batch is removed from the record, so the size checked below is that of the
        // second hand-out alone.
        rig->host.queued_uploads.clear();

        rig->clock_ms += c.later_ms;
        EXPECT_EQ(rig->service->schedule_held_batch(QStringLiteral("A")), true);
        ASSERT_TRUE(rig->service->run_root(a, false));
        EXPECT_EQ(rig->state.sync.pass_running, !c.held_batch);
        ASSERT_EQ(rig->host.queued_uploads.size(), c.held_batch ? 1 : 0);
        if (c.held_batch) {
            // The names count from f0.txt, so f11.txt is the twelfth file, the one that found no
            // room in the first batch.
            EXPECT_EQ(rig->host.queued_uploads.at(0).relative_path, QStringLiteral("f11.txt"));
        }
        EXPECT_EQ(rig->service->held_upload_count(QStringLiteral("A")), 0u);
        if (rig->state.sync.pass_running) {
            ASSERT_NO_FATAL_FAILURE(rig->cancel_running_pass());
        }
        rig->service->drop_held_uploads(QStringLiteral("A"));
        rig->host.queued_uploads.clear();
    }
    rig->state.transfers.clear();
}

} // namespace
} // namespace vorlen::desktop::agent_detail
