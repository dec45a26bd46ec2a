/*
 * Exercises the sync engine's timers, generation counters and busy flags without waiting for real
 * time to pass. EngineFixture owns the vault state and gives the engine callbacks that count
 * broadcasts and collect bootstrap reasons; tests reach internal state through Impl and the
 * pointers in Resources. A timer is armed through the engine and then set off with fire(), which
 * needs it to be active. The engine must be initialized before a timeout has any effect. Reset and
 * lock advance counters, so work that began under an older value counts as stale.
 */
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_service.h"
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_testing.h"
#include "desktop_agent/vault_sync/engine/reconcile/desktop_agent_vault_sync_reconcile_service.h"
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_runtime.h"

#include <QCoreApplication>
#include <QObject>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

using namespace vorlen::desktop;
using namespace vorlen::desktop::agent_detail;

namespace {

// Runs a single-shot timer's timeout now, as the event loop would once it elapsed.
bool fire(QTimer *timer)
{
    // A timer that is not armed counts as a failure, so asserting the result also proves that the
    // engine had armed it.
    if (!timer->isActive())
        return false;
    // Stopped before the signal, as Qt does with a single-shot timer. If a slot arms it again, it
    // is therefore still active afterwards, which the tests check.
    timer->stop();
    // The direct call emits the signal now, so the slots have run by the time this returns.
    return QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection);
}

// An engine over a Vault state of its own, with no store, pool or coordinator: what the
// lifecycle needs and nothing a pass would.
struct EngineFixture
{
    // The engine keeps pointers to the state and the context. Both are declared before it and so
    // are destroyed after it.
    AgentVaultState vault_state;
    QObject context;
    // Read through a callback each time the engine asks, so a test can change it between two
    // ticks.
    bool background_allowed = true;
    int broadcasts = 0;
    QStringList bootstrap_reasons;
    std::unique_ptr<AgentVaultSyncEngineService> engine;

    // The callbacks capture this fixture by address, so it must stay where it was built. A test
    // may pass its own timer configuration; the default one is used otherwise.
    explicit EngineFixture(AgentVaultSyncRuntime::Configuration configuration = {})
    {
        AgentVaultSyncEngineService::Dependencies deps;
        deps.vault_state = &vault_state;
        deps.runtime_context = &context;
        deps.runtime_configuration = configuration;
        deps.background_work_allowed = [this] { return background_allowed; };
        deps.broadcast_snapshot = [this] {
            ++broadcasts;
            return QJsonObject();
        };
        engine = std::make_unique<AgentVaultSyncEngineService>(std::move(deps));
    }

    // A reference into the engine, valid only while the engine exists.
    AgentVaultSyncEngineService::Impl &impl() { return AgentVaultSyncEngineTesting::impl(*engine); }
    // Returns a small set of pointers by value. A copy kept by a test still shows the live timers
    // and counters, so later changes are visible through it.
    AgentVaultSyncRuntime::Resources resources() { return impl().resources(); }
    // Kept out of the constructor so that a tick without a handler can be tested too.
    void install_handler()
    {
        engine->set_background_bootstrap_handler(
            [this](const QString &reason) { bootstrap_reasons.append(reason); });
    }
};

// Checks the default configuration before anything is scheduled: the poll and bootstrap timers
// have their intervals but do not run yet.
TEST(VaultSyncEngineLifecycle, TimersStartSingleShotWithTheConfiguredIntervals)
{
    EngineFixture f;
    const auto r = f.resources();
    EXPECT_TRUE(r.poll_timer->isSingleShot());
    EXPECT_TRUE(r.bootstrap_timer->isSingleShot());
    EXPECT_TRUE(r.debounce_timer->isSingleShot());
    EXPECT_TRUE(r.immediate_trash_timer->isSingleShot());
    EXPECT_EQ(r.poll_timer->interval(), 60000);
    EXPECT_EQ(r.bootstrap_timer->interval(), 60000);
    EXPECT_EQ(r.debounce_timer->interval(), 1500);
    EXPECT_EQ(r.immediate_trash_timer->interval(), 250);
    EXPECT_FALSE(r.poll_timer->isActive());
    EXPECT_FALSE(r.bootstrap_timer->isActive());
}

// Uses the runtime alone, with no engine around it. For 0, -1 and -60000 alike, the four timers
// end up at 1 ms.
TEST(VaultSyncEngineLifecycle, ConfiguredIntervalsBelowOneBecomeOneMillisecond)
{
    for (const int value : {0, -1, -60000}) {
        SCOPED_TRACE(value);
        AgentVaultSyncRuntime runtime(AgentVaultSyncRuntime::Configuration{value, value, value});
        const auto r = runtime.resources();
        EXPECT_EQ(r.poll_timer->interval(), 1);
        EXPECT_EQ(r.bootstrap_timer->interval(), 1);
        EXPECT_EQ(r.debounce_timer->interval(), 1);
        EXPECT_EQ(r.immediate_trash_timer->interval(), 1);
    }
}

// The floor applies to the requested delay: 25 becomes 1000, while 1001 stays as it is. All rows
// share one engine, so from the second row on this also shows that scheduling again replaces the
// interval of a timer that is already armed.
TEST(VaultSyncEngineLifecycle, BootstrapIsNeverSoonerThanOneSecond)
{
    struct Case
    {
        int requested;
        int interval;
    };
    const Case cases[] = {{-5, 1000}, {0, 1000}, {25, 1000}, {1000, 1000}, {1001, 1001}, {60000, 60000}};
    EngineFixture f;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.requested);
        f.engine->schedule_bootstrap(c.requested);
        EXPECT_TRUE(f.resources().bootstrap_timer->isActive());
        EXPECT_EQ(f.resources().bootstrap_timer->interval(), c.interval);
    }
}

// The requested 0 is raised to a second, so the tick is set off by hand. One tick gives one
// handler call and one broadcast, and leaves the timer off: another retry has to be scheduled
// anew.
TEST(VaultSyncEngineLifecycle, BootstrapTickRunsTheHandlerWithRetryAndBroadcastsOnce)
{
    EngineFixture f;
    f.engine->initialize();
    f.install_handler();
    f.engine->schedule_bootstrap(0);
    ASSERT_TRUE(fire(f.resources().bootstrap_timer));
    EXPECT_EQ(f.bootstrap_reasons, QStringList{QStringLiteral("retry")});
    EXPECT_EQ(f.broadcasts, 1);
    EXPECT_FALSE(f.resources().bootstrap_timer->isActive());
}

// While background work is not allowed, a tick only postpones itself. It arms the timer for 1000
// ms, not for the 60000 first requested, and calls neither the handler nor the broadcast.
TEST(VaultSyncEngineLifecycle, BootstrapTickWithoutBackgroundWorkRearmsForOneSecondOnly)
{
    EngineFixture f;
    f.engine->initialize();
    f.install_handler();
    f.background_allowed = false;
    f.engine->schedule_bootstrap(60000);
    // Several ticks in a row show that the waiting goes on for as long as work is not allowed, not
    // just once.
    for (int tick = 0; tick < 3; ++tick) {
        ASSERT_TRUE(fire(f.resources().bootstrap_timer));
        EXPECT_TRUE(f.resources().bootstrap_timer->isActive());
        EXPECT_EQ(f.resources().bootstrap_timer->interval(), 1000);
    }
    EXPECT_TRUE(f.bootstrap_reasons.isEmpty());
    EXPECT_EQ(f.broadcasts, 0);
    // The retry is not lost by waiting: the first tick after work is allowed again reaches the
    // handler.
    f.background_allowed = true;
    ASSERT_TRUE(fire(f.resources().bootstrap_timer));
    EXPECT_EQ(f.bootstrap_reasons.size(), 1);
}

// With no handler set, the tick ends without a broadcast and does not arm the timer again.
TEST(VaultSyncEngineLifecycle, BootstrapTickWithoutHandlerDoesNothing)
{
    EngineFixture f;
    f.engine->initialize();
    f.engine->schedule_bootstrap(0);
    ASSERT_TRUE(fire(f.resources().bootstrap_timer));
    EXPECT_EQ(f.broadcasts, 0);
    EXPECT_FALSE(f.resources().bootstrap_timer->isActive());
}

// A second connection of the same timer would run the slot twice per tick, and both counts below
// would be 2.
TEST(VaultSyncEngineLifecycle, SecondInitializeMakesNoSecondConnection)
{
    EngineFixture f;
    f.engine->initialize();
    f.engine->initialize();
    f.install_handler();
    f.engine->schedule_bootstrap(0);
    ASSERT_TRUE(fire(f.resources().bootstrap_timer));
    EXPECT_EQ(f.bootstrap_reasons.size(), 1);
    EXPECT_EQ(f.broadcasts, 1);
}

TEST(VaultSyncEngineLifecycle, TimerSlotsDoNothingOnceTheEngineIsGone)
{
    auto f = std::make_unique<EngineFixture>();
    f->engine->initialize();
    f->install_handler();
    // A timer outliving the engine cannot exist, but a queued timeout can: the connection
    // holds the engine only weakly.
    std::weak_ptr<AgentVaultSyncEngineService::Impl> weak = f->impl().weak_self;
    // Expires only if nothing else owns the implementation. A slot or callback that held a strong
    // reference would keep it alive here.
    f->engine.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(VaultSyncEngineLifecycle, StopForLockStopsTheBootstrapTimer)
{
    EngineFixture f;
    f.engine->initialize();
    f.engine->schedule_bootstrap(5000);
    f.engine->stop_for_lock();
    EXPECT_FALSE(f.resources().bootstrap_timer->isActive());
}

// A bootstrap that begins while a retry is armed takes its place; only an armed one is taken,
// including one the engine re-armed while background work waited.
TEST(VaultSyncEngineLifecycle, CancelBootstrapStopsTheArmedRetryAndSaysWhetherThereWasOne)
{
    EngineFixture f;
    f.engine->initialize();
    f.install_handler();
    // Nothing has been armed yet, so there is nothing to take over.
    EXPECT_FALSE(f.engine->cancel_bootstrap());
    f.engine->schedule_bootstrap(25);
    EXPECT_TRUE(f.engine->cancel_bootstrap());
    EXPECT_FALSE(f.resources().bootstrap_timer->isActive());
    // The first cancel used up the armed retry, so a second one finds none.
    EXPECT_FALSE(f.engine->cancel_bootstrap());

    f.background_allowed = false;
    f.engine->schedule_bootstrap(0);
    // Work is not allowed, so this tick arms the timer again instead of calling the handler. That
    // new retry must be cancellable like one armed from outside.
    ASSERT_TRUE(fire(f.resources().bootstrap_timer));
    EXPECT_TRUE(f.engine->cancel_bootstrap());
    EXPECT_FALSE(f.resources().bootstrap_timer->isActive());
    EXPECT_TRUE(f.bootstrap_reasons.isEmpty());
}

// Control is checked before trash and trash before settings, so with all three flags set the
// control text wins. The settings text alone depends on who asks: another settings change is told
// that an update is in progress, any other request is told to wait for it.
TEST(VaultSyncEngineLifecycle, BusyRuleRefusesInItsOrderAndClearsOnVaultReset)
{
    struct Case
    {
        const char *name;
        bool control;
        bool trash;
        bool settings;
        const char *setter_text;
        const char *other_text;
    };
    // Empty texts mean that the request is not refused.
    const Case cases[] = {
        {"none", false, false, false, "", ""},
        {"control", true, false, false, "A Vault Sync control update is already in progress.",
         "A Vault Sync control update is already in progress."},
        {"trash", false, true, false, "Wait for the active Sync Trash operation to finish.",
         "Wait for the active Sync Trash operation to finish."},
        {"settings", false, false, true, "A Vault Sync settings update is already in progress.",
         "Wait for the active Vault Sync settings update to finish."},
        {"control before trash", true, true, false, "A Vault Sync control update is already in progress.",
         "A Vault Sync control update is already in progress."},
        {"trash before settings", false, true, true, "Wait for the active Sync Trash operation to finish.",
         "Wait for the active Sync Trash operation to finish."},
        {"all three", true, true, true, "A Vault Sync control update is already in progress.",
         "A Vault Sync control update is already in progress."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EngineFixture f;
        // The flags are set straight through the resource pointers, so no real operation has to
        // run to make the engine busy.
        auto r = f.resources();
        *r.control_busy = c.control;
        *r.trash_operation_busy = c.trash;
        *r.settings_busy = c.settings;
        EXPECT_EQ(f.engine->interactive_operation_busy(), c.control || c.trash || c.settings);
        EXPECT_EQ(f.impl().busy_refusal_text(true), QString::fromUtf8(c.setter_text));
        EXPECT_EQ(f.impl().busy_refusal_text(false), QString::fromUtf8(c.other_text));
        // A reset drops all three flags, whichever were set, so a cancelled operation cannot leave
        // the engine refusing requests.
        f.engine->clear_for_vault_state_reset();
        EXPECT_FALSE(f.engine->interactive_operation_busy());
    }
}

// Work that runs across a reset recognises itself as outdated by comparing the counter value it
// started with. So the reset has to advance the counters, stop the timers and forget its notes on
// running loads and past prunes.
TEST(VaultSyncEngineLifecycle, VaultResetMakesEverythingInFlightStale)
{
    EngineFixture f;
    f.engine->initialize();
    auto r = f.resources();
    *r.run_sequence = 4;
    *r.settings_refresh_pending = true;
    // This counter is atomic and read with load(), so it is checked apart from the plain ones
    // below.
    const std::uint64_t worker_generation = r.worker_context_generation->load();
    // Copies the values now, since the pointers would show the new ones after the reset. The order
    // must match the second array below, as the two are compared by position.
    const std::uint64_t before[] = {*r.run_sequence, *r.trash_refresh_generation,
                                    *r.trash_operation_generation, *r.settings_generation,
                                    *r.control_generation, *r.context_generation};
    // Started directly, without going through the engine's scheduling, so that there is something
    // running for the reset to stop.
    r.poll_timer->start();
    r.debounce_timer->start();
    r.immediate_trash_timer->start();
    f.engine->schedule_bootstrap(0);
    // Entries made by hand stand for a plan load in progress and a recent prune. Left in place,
    // they could hold back the same work after the reset.
    f.impl().entitlement_loads_running.insert(QStringLiteral("workspace-1"), 1);
    f.impl().last_prune_ms_by_root.insert(QStringLiteral("root-1"), 1000);

    f.engine->clear_for_vault_state_reset();

    const std::uint64_t after[] = {*r.run_sequence, *r.trash_refresh_generation,
                                   *r.trash_operation_generation, *r.settings_generation,
                                   *r.control_generation, *r.context_generation};
    // Each counter moves by exactly one; the number in the message is its position in the arrays.
    for (std::size_t i = 0; i < std::size(before); ++i)
        EXPECT_EQ(after[i], before[i] + 1) << "counter " << i;
    EXPECT_EQ(r.worker_context_generation->load(), worker_generation + 1);
    EXPECT_FALSE(*r.settings_refresh_pending);
    EXPECT_FALSE(r.poll_timer->isActive());
    EXPECT_FALSE(r.bootstrap_timer->isActive());
    EXPECT_FALSE(r.debounce_timer->isActive());
    EXPECT_FALSE(r.immediate_trash_timer->isActive());
    // Nothing of the loads and prunes before: the next run loads the plan at once.
    EXPECT_TRUE(f.impl().entitlement_loads_running.isEmpty());
    EXPECT_TRUE(f.impl().last_prune_ms_by_root.isEmpty());
}

// A settings write that is still waiting when the vault is reset must not be applied later, yet
// its caller still needs an answer. It gets false, exactly once.
TEST(VaultSyncEngineLifecycle, VaultResetAnswersAWaitingSettingsWriteWithFalseAndDropsIt)
{
    EngineFixture f;
    auto &impl = f.impl();
    int calls = 0;
    // Starts as true so that the false checked below can only come from the completion.
    bool outcome = true;
    auto write = std::make_shared<AgentVaultSyncEngineService::Impl::PendingSettingWrite>();
    write->key = QStringLiteral("app.vault_sync.pause_on_empty_scan.v1");
    write->value = QStringLiteral("false");
    // Applying the dropped write would change a setting after the reset, so a mere call to this
    // fails the test.
    write->apply = [](AgentVaultSyncEngineService::Impl &) { ADD_FAILURE() << "applied"; };
    write->completion = [&](bool ok) {
        ++calls;
        outcome = ok;
    };
    // The engine shares ownership with the local variable, so the check below shows that the
    // engine let go of the write, not that it was destroyed.
    impl.pending_setting_write = write;
    *f.resources().settings_busy = true;

    f.engine->clear_for_vault_state_reset();

    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(outcome);
    EXPECT_FALSE(impl.pending_setting_write);
    EXPECT_FALSE(f.engine->interactive_operation_busy());
    // A second reset finds no waiting write, so the count stays at 1.
    f.engine->clear_for_vault_state_reset();
    EXPECT_EQ(calls, 1);
}

// A token is current only until the next transition begins. With tokens first and second, starting
// the second makes the first stale, and a vault reset makes the second stale without handing out a
// new one.
TEST(VaultSyncEngineLifecycle, ContextTransitionsAreCurrentUntilTheNextOneOrAVaultReset)
{
    EngineFixture f;
    const std::uint64_t first = f.engine->begin_context_transition();
    EXPECT_TRUE(f.engine->context_is_current(first));
    const std::uint64_t second = f.engine->begin_context_transition();
    EXPECT_FALSE(f.engine->context_is_current(first));
    EXPECT_TRUE(f.engine->context_is_current(second));
    f.engine->clear_for_vault_state_reset();
    EXPECT_FALSE(f.engine->context_is_current(second));
}

// With no refresh thread registered there is nothing to wait for. Shutting down afterwards must
// also work and leave no busy flag behind.
TEST(VaultSyncEngineLifecycle, QuitWithoutRefreshThreadsReturnsAtOnce)
{
    EngineFixture f;
    f.engine->initialize();
    f.engine->stop_refresh_threads();
    EXPECT_TRUE(f.resources().refresh_threads->isEmpty());
    f.engine->shutdown_runtime();
    EXPECT_FALSE(f.engine->interactive_operation_busy());
}

// Without a sync root a refresh succeeds, because an empty trash is the right answer: 12 bytes
// become 0 and the old error goes. A restore or an emptying has nothing to act on and is refused.
TEST(VaultSyncEngineLifecycle, SyncTrashRequestsWithoutARootClearTheFiguresOrAskForOne)
{
    EngineFixture f;
    f.vault_state.sync.trash_bytes = 12;
    f.vault_state.sync.trash_error = QStringLiteral("old");
    // Empty until the completion runs, which proves that the answer came before the call returned
    // and was not merely left at a default.
    std::optional<bool> refreshed;
    f.engine->refresh_trash_interactive([&](bool ok) { refreshed = ok; });
    ASSERT_TRUE(refreshed.has_value());
    EXPECT_TRUE(*refreshed);
    EXPECT_EQ(f.vault_state.sync.trash_bytes, 0);
    EXPECT_TRUE(f.vault_state.sync.trash_error.isEmpty());
    for (const bool restore : {true, false}) {
        std::optional<bool> mutated;
        f.engine->mutate_trash_interactive({restore, QStringLiteral("20260101-000000"), {}},
                                           [&](bool ok) { mutated = ok; });
        ASSERT_TRUE(mutated.has_value());
        EXPECT_FALSE(*mutated);
        EXPECT_EQ(f.vault_state.sync.trash_error, QStringLiteral("Enable Vault Sync first."));
    }
    // The refusal belongs to the trash error alone; the general sync error must stay empty.
    EXPECT_TRUE(f.vault_state.sync.error.isEmpty());
}

// Leaves the enabled flag at its default; a test that depends on it sets it itself.
DesktopVaultSyncRoot engine_test_root(const QString &id, const QString &workspace, const QString &vault)
{
    DesktopVaultSyncRoot root;
    root.sync_root_id = id;
    root.workspace_id = workspace;
    root.vault_id = vault;
    root.local_path = QStringLiteral("/tmp/vault-sync-engine-root");
    return root;
}

vault::VaultWorkspace engine_test_workspace(const QString &workspace, const QString &vault)
{
    vault::VaultWorkspace w;
    w.workspace_id = workspace;
    w.vault_id = vault;
    return w;
}

// A replan is accepted only if the given workspace is the selected one and the current root is
// enabled and belongs to the same workspace and vault. Each row after the first two breaks one of
// these conditions or leaves an id blank.
TEST(VaultSyncEngineLifecycle, ReplanForTheActiveWorkspaceGoesOnlyToItsOwnEnabledRoot)
{
    struct Case
    {
        const char *name;
        const char *selected;
        bool has_root;
        bool enabled;
        const char *root_id;
        const char *root_workspace;
        const char *root_vault;
        const char *workspace;
        const char *vault;
        bool replanned;
    };
    // Ids are compared without their surrounding blanks, and " r1 " is queued as "r1". An id made
    // only of blanks counts as missing. In the last row the empty workspace ids match one another
    // everywhere, but equality is not enough and the replan is still refused.
    const Case cases[] = {
        {"own root", "w1", true, true, "r1", "w1", "v1", "w1", "v1", true},
        {"padded ids", " w1 ", true, true, " r1 ", "w1 ", " v1", " w1", "v1 ", true},
        {"another workspace selected", "w2", true, true, "r1", "w1", "v1", "w1", "v1", false},
        {"no root", "w1", false, true, "r1", "w1", "v1", "w1", "v1", false},
        {"root disabled", "w1", true, false, "r1", "w1", "v1", "w1", "v1", false},
        {"root of another vault", "w1", true, true, "r1", "w1", "v2", "w1", "v1", false},
        {"root of another workspace", "w1", true, true, "r1", "w9", "v1", "w1", "v1", false},
        {"root without id", "w1", true, true, "  ", "w1", "v1", "w1", "v1", false},
        {"workspace without vault", "w1", true, true, "r1", "w1", "v1", "w1", "", false},
        {"workspace without id", "", true, true, "r1", "", "v1", "", "v1", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine for each row, so a root queued by one row cannot be taken for the result of
        // the next.
        EngineFixture f;
        f.engine->initialize();
        // The engine needs unlocked key material to arm its poll timer, so these are set in each
        // row. A row without a replan then fails because of its ids or flags, not for lack of
        // keys.
        f.vault_state.key_material_unlocked = true;
        f.vault_state.user_master_key = std::array<std::uint8_t, 32>{};
        f.vault_state.selected_workspace_id = QString::fromUtf8(c.selected);
        if (c.has_root) {
            DesktopVaultSyncRoot root = engine_test_root(QString::fromUtf8(c.root_id), QString::fromUtf8(c.root_workspace),
                                                         QString::fromUtf8(c.root_vault));
            root.enabled = c.enabled;
            f.vault_state.sync.root = root;
        }
        f.engine->schedule_replan_for_active_workspace(
            engine_test_workspace(QString::fromUtf8(c.workspace), QString::fromUtf8(c.vault)));
        const QStringList pending = f.impl().reconcile->pending_root_ids();
        if (c.replanned) {
            // Must hold before the first element is read below.
            ASSERT_FALSE(pending.isEmpty());
            EXPECT_EQ(pending.front(), QStringLiteral("r1"));
            EXPECT_TRUE(f.resources().poll_timer->isActive());
            // A replan asks for the earliest poll allowed, which is one second away.
            EXPECT_EQ(f.resources().poll_timer->interval(), 1000);
        } else {
            EXPECT_TRUE(pending.isEmpty());
            EXPECT_FALSE(f.resources().poll_timer->isActive());
        }
    }
}

TEST(VaultSyncEngineLifecycle, VaultResetLeavesTheSchedulerNothingToRun)
{
    EngineFixture f;
    f.engine->initialize();
    f.vault_state.key_material_unlocked = true;
    f.vault_state.user_master_key = std::array<std::uint8_t, 32>{};
    f.engine->schedule_replan(QStringLiteral("r1"));
    f.engine->schedule_replan(QStringLiteral("r2"));
    // The root asked for last comes first, so r2 stands before r1.
    ASSERT_EQ(f.impl().reconcile->pending_root_ids(), (QStringList{QStringLiteral("r2"), QStringLiteral("r1")}));

    // The reset has to empty the queue as well as stop the timer; roots left in it would be taken
    // up by the next poll.
    f.engine->clear_for_vault_state_reset();

    EXPECT_TRUE(f.impl().reconcile->pending_root_ids().isEmpty());
    EXPECT_FALSE(f.resources().poll_timer->isActive());
}

// Locking has to stop what is armed and also outdate what already runs: the run counter advances
// by one and the context token taken before is no longer current.
TEST(VaultSyncEngineLifecycle, LockStopsEveryTimerAndMakesRunningWorkStale)
{
    EngineFixture f;
    f.engine->initialize();
    f.vault_state.key_material_unlocked = true;
    f.vault_state.user_master_key = std::array<std::uint8_t, 32>{};
    auto r = f.resources();
    f.engine->schedule_bootstrap(5000);
    f.engine->schedule_poll(5000);
    // Started directly, because no change in a folder is there to set it off.
    r.debounce_timer->start();
    const std::uint64_t run = *r.run_sequence;
    const std::uint64_t token = f.engine->begin_context_transition();
    ASSERT_TRUE(r.poll_timer->isActive());

    f.engine->stop_for_lock();

    EXPECT_FALSE(r.bootstrap_timer->isActive());
    EXPECT_FALSE(r.poll_timer->isActive());
    EXPECT_FALSE(r.debounce_timer->isActive());
    EXPECT_EQ(*r.run_sequence, run + 1);
    EXPECT_FALSE(f.engine->context_is_current(token));
}

// Delays below a second are raised to 1000 and longer ones are kept, such as 900000.
TEST(VaultSyncEngineLifecycle, PollNeverRunsFasterThanOnceASecondAndStopsWithoutKeys)
{
    EngineFixture f;
    f.engine->initialize();
    auto r = f.resources();
    f.vault_state.key_material_unlocked = true;
    f.vault_state.user_master_key = std::array<std::uint8_t, 32>{};
    for (const int requested : {-1, 0, 999, 1000}) {
        SCOPED_TRACE(requested);
        f.engine->schedule_poll(requested);
        EXPECT_TRUE(r.poll_timer->isActive());
        EXPECT_EQ(r.poll_timer->interval(), 1000);
    }
    f.engine->schedule_poll(900000);
    EXPECT_EQ(r.poll_timer->interval(), 900000);
    // Only the flag is cleared and the key stays set, so the flag alone decides here. The timer
    // still runs from the call before; asking for a poll now has to stop it, not just decline to
    // start it.
    f.vault_state.key_material_unlocked = false;
    f.engine->schedule_poll(5000);
    EXPECT_FALSE(r.poll_timer->isActive());
}

} // namespace
