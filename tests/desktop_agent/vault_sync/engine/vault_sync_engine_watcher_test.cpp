// The engine's side of the folder watcher over a real inotify descriptor: which root it
// watches, what a pass's end does with the folders the pass reported, and when a root counts
// as degraded. Time and the apply's steps move only when the test moves them.
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_service.h"
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_testing.h"
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_watcher_service.h"
#include "support/wait_until.h"
#include "vault_sync_engine_rig.h"
#include "vault_sync_watcher_test_support.h"

#include <QDir>
#include <QObject>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>

using namespace vorlen::desktop;
using namespace vorlen::desktop::agent_detail;
using vorlen::desktop::vault_sync::testing::FaultInotify;
using vorlen::desktop::vault_sync::testing::ManualScheduler;

namespace {

// Writes the whole of `bytes` to `path` as a user's save would, and closes the file.
bool save_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

struct WatcherEngineFixture
{
    QTemporaryDir temp;
    QString root_path;
    AgentVaultState vault_state;
    QObject context;
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<FaultInotify> inotify = std::make_shared<FaultInotify>();
    std::unique_ptr<AgentVaultSyncEngineService> engine;

    WatcherEngineFixture()
    {
        root_path = QDir::cleanPath(temp.path() + QStringLiteral("/root"));
        QDir().mkpath(root_path + QStringLiteral("/a/b"));
        QDir().mkpath(root_path + QStringLiteral("/c"));
        vault_state.unlocked = true;
        vault_state.selected_workspace_id = QStringLiteral("ws-1");
        DesktopVaultSyncRoot root;
        root.sync_root_id = QStringLiteral("root-1");
        root.workspace_id = QStringLiteral("ws-1");
        root.vault_id = QStringLiteral("vault-1");
        root.local_path = root_path;
        vault_state.sync.root = root;

        AgentVaultSyncEngineService::Dependencies deps;
        deps.vault_state = &vault_state;
        deps.runtime_context = &context;
        deps.broadcast_snapshot = [] { return QJsonObject(); };
        deps.clock_ms = [this] { return scheduler->now; };
        deps.watcher_scheduler = scheduler;
        deps.watcher_system = inotify;
        engine = std::make_unique<AgentVaultSyncEngineService>(std::move(deps));
        engine->initialize_watcher();
    }

    AgentVaultSyncEngineService::Impl &impl() { return AgentVaultSyncEngineTesting::impl(*engine); }
    vault_sync::AgentVaultSyncWatcherService &watcher() { return impl().runtime->watcher_service(); }
    QSet<QString> watched() { return watcher().watched_paths(); }
    const DesktopVaultSyncRoot &root() { return *vault_state.sync.root; }
    QStringList pass_directories()
    {
        return {root_path, root_path + QStringLiteral("/a"), root_path + QStringLiteral("/a/b"),
                root_path + QStringLiteral("/c")};
    }
};

TEST(VaultSyncEngineWatcher, APassEndWatchesTheFoldersItReportedOnlyWhileTheRootMayBeWatched)
{
    struct Case
    {
        const char *name;
        std::function<void(WatcherEngineFixture &)> arrange;
        bool apply;
        int watched;
    };
    const Case cases[] = {
        {"eligible", [](WatcherEngineFixture &) {}, true, 4},
        {"paused", [](WatcherEngineFixture &f) { f.vault_state.sync.root->paused = true; }, true, 0},
        {"disabled", [](WatcherEngineFixture &f) { f.vault_state.sync.root->enabled = false; }, true, 0},
        {"vault locked", [](WatcherEngineFixture &f) { f.vault_state.unlocked = false; }, true, 0},
        // The pass of the root that is running again keeps its root-only watcher.
        {"a pass of the root runs",
         [](WatcherEngineFixture &f) {
             f.vault_state.sync.pass_running = true;
             f.vault_state.sync.pass_root_id = QStringLiteral("root-1");
         },
         true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WatcherEngineFixture f;
        f.impl().install_root_watcher(f.root(), QStringLiteral("reconcile-start-root-only"));
        ASSERT_EQ(f.watched(), (QSet<QString>{f.root_path}));
        c.arrange(f);
        f.impl().restore_watcher_after_reconcile(f.root(), f.root_path, f.pass_directories(), c.apply);
        f.scheduler->run_all();
        EXPECT_EQ(f.watched().size(), c.watched);
    }
}

TEST(VaultSyncEngineWatcher, APassOfAnotherRootOrWorkspaceLeavesTheWatcherAlone)
{
    WatcherEngineFixture f;
    f.impl().install_root_watcher(f.root(), QStringLiteral("reconcile-start-root-only"));
    const quint64 generation = f.watcher().watcher_owner()->generation();

    DesktopVaultSyncRoot other_workspace = f.root();
    other_workspace.workspace_id = QStringLiteral("ws-2");
    DesktopVaultSyncRoot other_root = f.root();
    other_root.sync_root_id = QStringLiteral("root-2");
    for (const DesktopVaultSyncRoot &root : {other_workspace, other_root}) {
        f.impl().restore_watcher_after_reconcile(root, f.root_path, f.pass_directories(), true);
        f.scheduler->run_all();
    }
    EXPECT_EQ(f.watcher().watcher_owner()->generation(), generation) << "no reset";
    EXPECT_EQ(f.watched(), (QSet<QString>{f.root_path}));
}

TEST(VaultSyncEngineWatcher, TheFoldersOfAPassAreInstalledAfterTheResetThatSuppressesChanges)
{
    WatcherEngineFixture f;
    f.impl().restore_watcher_after_reconcile(f.root(), f.root_path, f.pass_directories(), true);
    // The first step is posted at once, later ones 25 ms apart; nothing is watched before it runs.
    EXPECT_EQ(f.scheduler->delays, (QList<int>{0}));
    EXPECT_TRUE(f.watched().isEmpty());
    EXPECT_EQ(f.watcher().suppressed_until_ms(), f.scheduler->now + 2500);
    f.scheduler->run_all();
    EXPECT_EQ(f.watched().size(), 4);
}

TEST(VaultSyncEngineWatcher, RefusedWatchesDegradeTheCurrentRootUntilAnApplyInstallsAll)
{
    WatcherEngineFixture f;
    EXPECT_FALSE(f.impl().root_watch_degraded(QStringLiteral("root-1")));
    f.inotify->refuse_all = true;
    f.impl().restore_watcher_after_reconcile(f.root(), f.root_path, f.pass_directories(), true);
    f.scheduler->run_all();
    EXPECT_EQ(f.watcher().last_apply_failed(), 4);
    EXPECT_TRUE(f.impl().root_watch_degraded(QStringLiteral("root-1")));
    EXPECT_TRUE(f.impl().root_watch_degraded(QStringLiteral(" root-1 "))) << "ids are compared trimmed";
    // No store here: another root is judged by nothing it could show.
    EXPECT_FALSE(f.impl().root_watch_degraded(QStringLiteral("root-2")));

    f.inotify->refuse_all = false;
    f.impl().restore_watcher_after_reconcile(f.root(), f.root_path, f.pass_directories(), true);
    f.scheduler->run_all();
    EXPECT_FALSE(f.impl().root_watch_degraded(QStringLiteral("root-1")));
}

// A tree that outgrows the user's inotify watches: the root's own watch, installed alone again
// at every pass start and rebuild, still works, while the folders refused stay unwatched.
TEST(VaultSyncEngineWatcher, SubfolderWatchesRefusedKeepTheRootDegradedUntilAnApplyInstallsAll)
{
    WatcherEngineFixture f;
    const QString root_id = QStringLiteral("root-1");
    f.inotify->refuse_name_prefix = QStringLiteral("b");
    f.impl().install_root_watcher(f.root(), QStringLiteral("reconcile-start-root-only"));
    f.impl().restore_watcher_after_reconcile(f.root(), f.root_path, f.pass_directories(), true);
    f.scheduler->run_all();
    ASSERT_EQ(f.watched().size(), 3) << "a/b refused";
    EXPECT_TRUE(f.impl().root_watch_degraded(root_id));

    // A pass start keeps the folders that were installed; the others watch the root alone.
    const QSet<QString> installed = f.watched();
    const std::pair<const char *, QSet<QString>> root_only[]
        = { { "reconcile-start-root-only", installed },
              { "rebuild-root-only", { f.root_path } },
              { "immediate-trash-start-root-only", { f.root_path } } };
    for (const auto &[reason, expected] : root_only) {
        SCOPED_TRACE(reason);
        f.impl().install_root_watcher(f.root(), QString::fromLatin1(reason));
        ASSERT_EQ(f.watched(), expected) << "the root's own watch works";
        EXPECT_TRUE(f.impl().root_watch_degraded(root_id));
    }
    // An apply that a reset stops before its end installs nothing it could vouch for.
    f.inotify->refuse_name_prefix.clear();
    f.impl().restore_watcher_after_reconcile(f.root(), f.root_path, f.pass_directories(), true);
    f.impl().reset_watcher(QStringLiteral("sync-paused"));
    f.scheduler->run_all();
    EXPECT_TRUE(f.impl().root_watch_degraded(root_id));
    // The refusals were the old folder's: a root moved to another folder starts afresh.
    const QString moved = QDir::cleanPath(f.temp.path() + QStringLiteral("/moved"));
    ASSERT_TRUE(QDir().mkpath(moved));
    DesktopVaultSyncRoot elsewhere = f.root();
    elsewhere.local_path = moved;
    f.vault_state.sync.root = elsewhere;
    f.impl().install_root_watcher(elsewhere, QStringLiteral("rebuild-root-only"));
    EXPECT_FALSE(f.impl().root_watch_degraded(root_id));
    f.vault_state.sync.root->local_path = f.root_path;
    f.impl().install_root_watcher(f.root(), QStringLiteral("rebuild-root-only"));
    EXPECT_TRUE(f.impl().root_watch_degraded(root_id));

    f.impl().restore_watcher_after_reconcile(f.root(), f.root_path, f.pass_directories(), true);
    f.scheduler->run_all();
    ASSERT_EQ(f.watched().size(), 4);
    f.impl().install_root_watcher(f.root(), QStringLiteral("reconcile-start-root-only"));
    EXPECT_FALSE(f.impl().root_watch_degraded(root_id));
}

// The result of a quiet pass arms the healthy idle poll before its folders are installed; the
// apply that then finds watches refused brings it forward.
TEST(VaultSyncEngineWatcher, AnApplyWithRefusedWatchesBringsTheHealthyIdlePollForward)
{
    for (const bool refuse : { false, true }) {
        SCOPED_TRACE(refuse ? "refused" : "all installed");
        WatcherEngineFixture f;
        f.vault_state.key_material_unlocked = true;
        f.vault_state.user_master_key = std::array<std::uint8_t, 32> {};
        QTimer *poll = f.impl().resources().poll_timer;
        poll->start(900000);
        if (refuse)
            f.inotify->refuse_name_prefix = QStringLiteral("c");
        f.impl().restore_watcher_after_reconcile(f.root(), f.root_path, f.pass_directories(), true);
        EXPECT_EQ(poll->interval(), 900000) << "nothing is known before the steps run";
        f.scheduler->run_all();
        EXPECT_TRUE(poll->isActive());
        EXPECT_EQ(poll->interval(), refuse ? 60000 : 900000);
    }
}

TEST(VaultSyncEngineWatcher, AnOverflowDegradesTheRootThroughThePassThatFollowsIt)
{
    WatcherEngineFixture f;
    f.impl().install_root_watcher(f.root(), QStringLiteral("reconcile-start-root-only"));
    f.watcher().handle_overflow();
    EXPECT_TRUE(f.impl().root_watch_degraded(QStringLiteral("root-1")));
    // The pass it asked for starts; its idle poll must still be the short one.
    f.impl().install_root_watcher(f.root(), QStringLiteral("reconcile-start-root-only"));
    EXPECT_TRUE(f.impl().root_watch_degraded(QStringLiteral("root-1")));
    // Rebuilding the watcher outside a pass is no pass start.
    f.impl().install_root_watcher(f.root(), QStringLiteral("rebuild-root-only"));
    EXPECT_TRUE(f.impl().root_watch_degraded(QStringLiteral("root-1")));
    f.impl().install_root_watcher(f.root(), QStringLiteral("reconcile-start-root-only"));
    EXPECT_FALSE(f.impl().root_watch_degraded(QStringLiteral("root-1")));
}

// A pass's scan cannot see a change made after it: the folders the last pass installed stay
// watched through the next pass, unless the root folder itself was replaced since.
TEST(VaultSyncEngineWatcher, APassStartKeepsTheLastPassFoldersWatchedSoALateChangeIsSeen)
{
    struct Case
    {
        const char *name;
        std::function<void(WatcherEngineFixture &)> arrange;
        bool kept;
    };
    const Case cases[] = {
        {"the same root folder", [](WatcherEngineFixture &) {}, true},
        {"a root folder put in its place",
         [](WatcherEngineFixture &f) {
             ASSERT_TRUE(QDir().rename(f.root_path, f.root_path + QStringLiteral("-old")));
             ASSERT_TRUE(QDir().mkpath(f.root_path + QStringLiteral("/a/b")));
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WatcherEngineFixture f;
        f.impl().install_root_watcher(f.root(), QStringLiteral("reconcile-start-root-only"));
        f.impl().restore_watcher_after_reconcile(f.root(), f.root_path, f.pass_directories(), true);
        f.scheduler->run_all();
        ASSERT_EQ(f.watched().size(), 4);
        c.arrange(f);
        const quint64 before = f.watcher().watcher_owner()->generation();
        f.impl().install_root_watcher(f.root(), QStringLiteral("reconcile-start-root-only"));
        EXPECT_GT(f.watcher().watcher_owner()->generation(), before) << "older steps go stale";
        EXPECT_EQ(f.watched().size(), c.kept ? 4 : 1);
        EXPECT_EQ(f.watcher().watcher_owner()->watchCount(), c.kept ? 4 : 1);
    }
}

TEST(VaultSyncEngineWatcher, AResetDropsEveryWatchAndStopsAnApplyUnderWay)
{
    WatcherEngineFixture f;
    QStringList many;
    for (int i = 0; i < 100; ++i) {
        const QString dir = f.root_path + QStringLiteral("/many/d%1").arg(i, 3, 10, QLatin1Char('0'));
        ASSERT_TRUE(QDir().mkpath(dir));
        many.append(dir);
    }
    f.impl().restore_watcher_after_reconcile(f.root(), f.root_path, many, true);
    ASSERT_EQ(f.scheduler->steps.size(), 1u);
    auto first = std::move(f.scheduler->steps.front());
    f.scheduler->steps.pop_front();
    first();
    EXPECT_EQ(f.watched().size(), 64);
    f.impl().reset_watcher(QStringLiteral("sync-paused"));
    f.scheduler->run_all();
    EXPECT_TRUE(f.watched().isEmpty()) << "the second step found a newer generation";
}

// Real passes against the devservice, the watcher's steps run by hand over the real kernel.
class EngineWatcherPassTest : public vault_sync_engine_testing::EngineRigTest
{
protected:
    void SetUp() override
    {
        watcher_scheduler = scheduler;
        watcher_system = inotify;
        EngineRigTest::SetUp();
        engine->initialize_watcher();
        vorlen::native::WorkspaceEntitlements plan;
        plan.loaded = true;
        plan.vault_sync_enabled = true;
        sync().entitlements_by_workspace.insert(workspace().workspace_id, plan);
    }

    // A pass of the root to its result; the batched install of its folders waits for the test.
    void run_pass(const DesktopVaultSyncRoot &root)
    {
        ASSERT_TRUE(impl().run_root(root, true)) << sync().error.toStdString();
        ASSERT_TRUE(vf::test_support::wait_until(
            [this] { return !sync().pass_running && !impl().reconcile->pass_thread_running(); },
            60000));
        EXPECT_EQ(sync().status_text, QStringLiteral("Vault Sync is current"));
    }

    [[nodiscard]] int armed_poll_ms()
    {
        QTimer *poll = resources().poll_timer;
        return poll->isActive() ? poll->interval() : 0;
    }

    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<FaultInotify> inotify = std::make_shared<FaultInotify>();
};

// The user's watch limit runs out partway through the tree: the root's own watch, installed
// alone at each pass start, works, and only some folders below it are refused.
TEST_F(EngineWatcherPassTest, SubfolderWatchesRefusedGiveTheNextQuietPassTheDegradedIdlePoll)
{
    const QString folder = dir.filePath(QStringLiteral("sync"));
    for (const char *sub : { "a", "b/inner" })
        ASSERT_TRUE(QDir().mkpath(folder + QLatin1Char('/') + QLatin1String(sub)));
    const DesktopVaultSyncRoot root = publish_root(QStringLiteral("root-1"), folder);
    inotify->refuse_name_prefix = QStringLiteral("b");

    // The first quiet pass arms the healthy poll; its folders' install then finds b refused.
    ASSERT_NO_FATAL_FAILURE(run_pass(root));
    EXPECT_EQ(armed_poll_ms(), 900000);
    scheduler->run_all();
    const QSet<QString> watched = impl().runtime->watcher_service().watched_paths();
    EXPECT_EQ(watched.size(), 3) << "the root, a and b/inner";
    EXPECT_FALSE(watched.contains(folder + QStringLiteral("/b")));
    EXPECT_EQ(inotify->refused, 1);
    EXPECT_EQ(armed_poll_ms(), 60000);

    // The next pass starts by watching the root alone, which works; its result still knows.
    ASSERT_NO_FATAL_FAILURE(run_pass(*sync().root));
    EXPECT_TRUE(impl().root_watch_degraded(QStringLiteral("root-1")));
    EXPECT_EQ(armed_poll_ms(), 60000);
    scheduler->run_all();
    EXPECT_EQ(armed_poll_ms(), 60000);
    EXPECT_EQ(inotify->refused, 2);
}

// The restore moves files in while the watcher overlooks the agent's own changes (its clock
// stands still here) and the poll is hours away: only a pass the restore asks for itself
// takes the restored file to the vault.
class EngineRestorePassTest : public EngineWatcherPassTest
{
protected:
    void SetUp() override
    {
        runtime_configuration.timer_interval_ms = 6 * 3600 * 1000;
        EngineWatcherPassTest::SetUp();
        // The timers lead to passes as in the agent.
        engine->initialize();
    }

    // Runs the watcher's steps until `saved` is queued for upload, noting each status the root
    // shows on the way (after any the caller noted itself).
    bool queued_noting_status(const QString &saved, QStringList &shown, int timeout_ms = 30000)
    {
        return vf::test_support::wait_until(
            [&] {
                scheduler->run_all();
                note_status(shown);
                return transfer_queued_for(saved);
            },
            timeout_ms);
    }
    void note_status(QStringList &shown)
    {
        if (shown.isEmpty() || shown.last() != sync().status_text)
            shown.append(sync().status_text);
    }
    static void expect_never_current(const QStringList &shown)
    {
        EXPECT_FALSE(shown.contains(QStringLiteral("Vault Sync is current")))
            << "current while the saved file was only here: "
            << shown.join(QStringLiteral(" | ")).toStdString();
    }
};

TEST_F(EngineRestorePassTest, AFileRestoredFromTheSyncTrashIsUploadedWithoutWaitingForAPoll)
{
    const QString folder = dir.filePath(QStringLiteral("sync"));
    const DesktopVaultSyncRoot root = publish_root(QStringLiteral("root-1"), folder);
    ASSERT_NO_FATAL_FAILURE(run_pass(root));
    scheduler->run_all();
    const QString batch = QStringLiteral("20260101-000000");
    const QString trashed = folder + QStringLiteral("/.vorlenfile-sync/trash/") + batch
        + QStringLiteral("/docs/a.txt");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(trashed).absolutePath()));
    ASSERT_TRUE(save_file(trashed, "back from the trash"));
    ASSERT_FALSE(transfer_queued_for(QStringLiteral("docs/a.txt")));

    vault_sync_engine_testing::Outcome restored;
    engine->mutate_trash_interactive(
        { true, batch, { QStringLiteral("docs/a.txt") } }, restored.callback());
    ASSERT_TRUE(wait(restored));
    ASSERT_TRUE(restored.ok) << sync().trash_error.toStdString();
    ASSERT_TRUE(QFileInfo::exists(folder + QStringLiteral("/docs/a.txt")));
    EXPECT_LT(armed_poll_ms(), 900000) << "the next pass is not the poll";
    EXPECT_TRUE(vf::test_support::wait_until(
        [this] { return transfer_queued_for(QStringLiteral("docs/a.txt")); }, 60000))
        << sync().status_text.toStdString();
}

// A pass held after its scan (its folder creation's reply waits at the devservice) while the
// user saves a file in a folder the last pass watched, or in the very folder this pass found;
// the poll is hours away and nobody asks for "Sync now": only the watcher can take the file to
// the vault, and the root must not say it is current before that.
TEST_F(EngineRestorePassTest, AFileSavedInASubfolderWhileAPassRunsIsPlannedWithoutAPoll)
{
    const QString folder = dir.filePath(QStringLiteral("sync"));
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/docs")));
    const DesktopVaultSyncRoot root = publish_root(QStringLiteral("root-1"), folder);
    ASSERT_NO_FATAL_FAILURE(run_pass(root));
    scheduler->run_all();
    ASSERT_TRUE(impl().runtime->watcher_service().watched_paths().contains(folder + QStringLiteral("/docs")));

    const QString folders = QStringLiteral("/api/v1/vaults/%1/folders").arg(vault->vault_id);
    const struct
    {
        const char *name;
        const char *fresh_folder;
        // Folders named `fresh_folder`-N beside it, walked side by side at the pass's end.
        int more_fresh;
        const char *saved;
    } cases[] = {
        {"the folder this pass found", "fresh-1", 0, "fresh-1/late.txt"},
        {"a folder the last pass watched", "fresh-2", 0, "docs/late.txt"},
        {"the last of many folders this pass found", "fresh-3", 23, "fresh-3-23/late.txt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The pass has a folder to create in the vault, after its scan.
        ASSERT_TRUE(QDir(folder).mkpath(QLatin1String(c.fresh_folder)));
        for (int i = 1; i <= c.more_fresh; ++i)
            ASSERT_TRUE(QDir(folder).mkpath(QStringLiteral("%1-%2").arg(QLatin1String(c.fresh_folder)).arg(i)));
        // Its creation is seen before the pass starts, as it would be long before in the agent.
        impl().runtime->watcher_service().watcher_owner()->readQueuedEvents();
        vorlen::devservice::DevFault held;
        held.hold_reply = true;
        host->service().queue_fault(folders, held);
        const auto asked = host->service().requests_to(folders).size();
        ASSERT_TRUE(impl().run_root(*sync().root, true)) << sync().error.toStdString();
        ASSERT_TRUE(vf::test_support::wait_until(
            [&] { return host->service().requests_to(folders).size() > asked; }, 60000));

        const QString saved = QString::fromLatin1(c.saved);
        ASSERT_TRUE(save_file(QDir(folder).filePath(saved), "saved while the pass ran"));
        host->service().release_held();

        QStringList shown;
        EXPECT_TRUE(queued_noting_status(saved, shown, 60000))
            << shown.join(QStringLiteral(" | ")).toStdString();
        expect_never_current(shown);
        ASSERT_TRUE(vf::test_support::wait_until(
            [this] { return !sync().pass_running && !impl().reconcile->pass_thread_running(); }, 60000));
        scheduler->run_all();
    }
}

// The watcher overlooks changes for a while after each pass, as the agent's own writes land
// then; a user's save in that window must still reach the vault without a poll (hours away
// here) or "Sync now", and the root must not say it is current before it does. The test's
// clock stands still, so the window ends only when its posted end runs.
class EngineSuppressionWindowTest : public EngineRestorePassTest
{
protected:
    vault_sync::AgentVaultSyncWatcherService &watcher()
    {
        return impl().runtime->watcher_service();
    }
    std::uint64_t passes() { return *resources().run_sequence; }

    // No pass runs or is coming: nothing waits for the window, the debounce or a quick replan.
    bool settled()
    {
        return vf::test_support::wait_until(
            [this] {
                scheduler->run_all();
                watcher().watcher_owner()->readQueuedEvents();
                const int poll = armed_poll_ms();
                return !sync().pass_running && !impl().reconcile->pass_thread_running()
                    && scheduler->steps.empty() && !watcher().change_waiting()
                    && !resources().debounce_timer->isActive() && (poll == 0 || poll >= 60000);
            },
            60000);
    }

    // A root in step whose folders are watched, inside the window its last pass opened.
    void sync_quiet_root(const QString &folder)
    {
        ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/docs")));
        const DesktopVaultSyncRoot root = publish_root(QStringLiteral("root-1"), folder);
        ASSERT_NO_FATAL_FAILURE(run_pass(root));
        ASSERT_TRUE(settled());
        ASSERT_NO_FATAL_FAILURE(run_pass(*sync().root));
        scheduler->run_all();
        ASSERT_TRUE(watcher().watched_paths().contains(folder + QStringLiteral("/docs")));
        ASSERT_GT(watcher().suppressed_until_ms(), scheduler->now) << "inside the window";
    }
};

TEST_F(EngineSuppressionWindowTest, AFileSavedRightAfterAPassEndsIsUploadedWithoutAPoll)
{
    const QString folder = dir.filePath(QStringLiteral("sync"));
    ASSERT_NO_FATAL_FAILURE(sync_quiet_root(folder));
    const QString saved = QStringLiteral("docs/right-after.txt");
    ASSERT_TRUE(save_file(QDir(folder).filePath(saved), "saved as the pass ended"));
    watcher().watcher_owner()->readQueuedEvents();

    QStringList shown { sync().status_text };
    EXPECT_TRUE(queued_noting_status(saved, shown))
        << shown.join(QStringLiteral(" | ")).toStdString();
    expect_never_current(shown);
    EXPECT_EQ(shown.front(), QStringLiteral("Checking again for changes made during the pass"));
}

// An interactive operation started on a root in step; true when its answer says it worked.
struct InteractiveCase
{
    const char *name;
    std::function<void(AgentVaultSyncEngineService &engine, const QString &folder,
        vault_sync_engine_testing::Outcome &done)>
        start;
    bool ok;
};

class EngineInteractiveOperationTest : public EngineSuppressionWindowTest,
                                       public ::testing::WithParamInterface<InteractiveCase>
{
};

// While the user empties the Sync Trash, restores from it or changes a setting, a change the
// watcher reports asks for no pass. A file saved meanwhile is still only here when the
// operation ends: it must reach the vault then, not at the poll hours later, and the root must
// not say it is current before it does. One pass takes it, also with a restore's own.
TEST_P(EngineInteractiveOperationTest, AFileSavedWhileItRunsIsUploadedWhenItEnds)
{
    const InteractiveCase &c = GetParam();
    const QString folder = dir.filePath(QStringLiteral("sync"));
    ASSERT_NO_FATAL_FAILURE(sync_quiet_root(folder));
    // Past the window the last pass opened: a change now would ask for a pass at once.
    scheduler->now = watcher().suppressed_until_ms() + 1;
    ASSERT_TRUE(settled());
    const std::uint64_t before = passes();

    vault_sync_engine_testing::Outcome done;
    ASSERT_NO_FATAL_FAILURE(c.start(*engine, folder, done));
    ASSERT_TRUE(impl().interactive_operation_busy()) << sync().trash_error.toStdString();
    const QString saved = QStringLiteral("docs/saved-meanwhile.txt");
    ASSERT_TRUE(save_file(QDir(folder).filePath(saved), "saved while it ran"));
    watcher().watcher_owner()->readQueuedEvents();
    EXPECT_FALSE(resources().debounce_timer->isActive()) << "nothing asked while it ran";

    ASSERT_TRUE(wait(done));
    EXPECT_EQ(done.ok, c.ok) << sync().trash_error.toStdString();
    QStringList shown { sync().status_text };
    EXPECT_TRUE(queued_noting_status(saved, shown))
        << shown.join(QStringLiteral(" | ")).toStdString();
    expect_never_current(shown);
    ASSERT_TRUE(settled());
    EXPECT_EQ(passes() - before, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineInteractiveOperationTest,
    ::testing::Values(
        InteractiveCase { "trash_emptied",
            [](AgentVaultSyncEngineService &engine, const QString &folder,
                vault_sync_engine_testing::Outcome &done) {
                const QString trashed
                    = folder + QStringLiteral("/.vorlenfile-sync/trash/20260101-000000/old.txt");
                ASSERT_TRUE(QDir().mkpath(QFileInfo(trashed).absolutePath()));
                ASSERT_TRUE(save_file(trashed, "trashed"));
                engine.mutate_trash_interactive(
                    { false, QStringLiteral("20260101-000000"), {} }, done.callback());
            },
            true },
        InteractiveCase { "file_restored",
            [](AgentVaultSyncEngineService &engine, const QString &folder,
                vault_sync_engine_testing::Outcome &done) {
                const QString trashed = folder
                    + QStringLiteral("/.vorlenfile-sync/trash/20260101-000000/docs/back.txt");
                ASSERT_TRUE(QDir().mkpath(QFileInfo(trashed).absolutePath()));
                ASSERT_TRUE(save_file(trashed, "back from the trash"));
                engine.mutate_trash_interactive(
                    { true, QStringLiteral("20260101-000000"), { QStringLiteral("docs/back.txt") } },
                    done.callback());
            },
            true },
        InteractiveCase { "restore_of_a_batch_that_is_gone",
            [](AgentVaultSyncEngineService &engine, const QString &,
                vault_sync_engine_testing::Outcome &done) {
                engine.mutate_trash_interactive(
                    { true, QStringLiteral("20990101-000000"), { QStringLiteral("gone.txt") } },
                    done.callback());
            },
            false },
        InteractiveCase { "setting_saved",
            [](AgentVaultSyncEngineService &engine, const QString &,
                vault_sync_engine_testing::Outcome &done) {
                engine.set_trash_retention_days_interactive(45, done.callback());
            },
            true }),
    [](const ::testing::TestParamInfo<InteractiveCase> &info) {
        return std::string(info.param.name);
    });

// "Sync now" while the Sync Trash is emptied is answered at once; the pass it asks for runs
// when the emptying ends, not at the poll.
TEST_F(EngineSuppressionWindowTest, SyncNowDuringASyncTrashOperationRunsAPassWhenItEnds)
{
    const QString folder = dir.filePath(QStringLiteral("sync"));
    ASSERT_NO_FATAL_FAILURE(sync_quiet_root(folder));
    scheduler->now = watcher().suppressed_until_ms() + 1;
    ASSERT_TRUE(settled());
    const std::uint64_t before = passes();

    vault_sync_engine_testing::Outcome emptied;
    engine->mutate_trash_interactive({ false, QString(), {} }, emptied.callback());
    ASSERT_TRUE(impl().interactive_operation_busy()) << sync().trash_error.toStdString();
    vault_sync_engine_testing::Outcome asked;
    engine->sync_now_interactive(asked.callback());
    ASSERT_EQ(asked.calls, 1);
    EXPECT_TRUE(asked.ok);
    EXPECT_NE(sync().status_text, QStringLiteral("Vault Sync is current"));

    ASSERT_TRUE(wait(emptied));
    ASSERT_TRUE(emptied.ok) << sync().trash_error.toStdString();
    EXPECT_TRUE(vf::test_support::wait_until(
        [&] {
            scheduler->run_all();
            return passes() > before;
        },
        30000))
        << sync().status_text.toStdString();
    ASSERT_TRUE(settled());
    EXPECT_EQ(passes() - before, 1u);
    EXPECT_EQ(sync().status_text, QStringLiteral("Vault Sync is current"));
}

// A pass that fails before its scan, and what the root shows until its retry.
struct EarlyExitCase
{
    const char *name;
    int status;
    const char *body;
    // Null: the failure's own message.
    const char *shown;
};

class EngineEarlyExitTest : public EngineSuppressionWindowTest,
                            public ::testing::WithParamInterface<EarlyExitCase>
{
};

// A pass that starts inside the window takes over the change that waited for the window's end,
// as its scan will see it. When that pass ends before its scan (its snapshot request fails),
// the change is still only here: the root must show the failure, not say it is current, and the
// retry the failure arms (never the idle poll) must find the file.
TEST_P(EngineEarlyExitTest, AChangeTakenOverByAPassThatFailsBeforeItsScanIsFoundByTheRetry)
{
    const EarlyExitCase &c = GetParam();
    const QString folder = dir.filePath(QStringLiteral("sync"));
    ASSERT_NO_FATAL_FAILURE(sync_quiet_root(folder));
    const QString saved = QStringLiteral("docs/saved-in-the-window.txt");
    ASSERT_TRUE(save_file(QDir(folder).filePath(saved), "saved in the window"));
    watcher().watcher_owner()->readQueuedEvents();
    ASSERT_TRUE(watcher().change_waiting());

    // The clock stands still: the window has not ended when the next pass starts.
    const QString snapshot = QStringLiteral("/api/v1/vaults/%1/sync-snapshot").arg(vault->vault_id);
    vorlen::devservice::DevFault fault;
    fault.status = c.status;
    fault.body = c.body;
    host->service().queue_fault(snapshot, fault);
    const auto asked = host->service().requests_to(snapshot).size();
    ASSERT_TRUE(impl().run_root(*sync().root, false)) << sync().error.toStdString();
    EXPECT_FALSE(watcher().change_waiting()) << "the pass took the change over";
    QStringList shown { sync().status_text };
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] {
            scheduler->run_all();
            note_status(shown);
            return !sync().pass_running && !impl().reconcile->pass_thread_running();
        },
        60000));
    EXPECT_EQ(host->service().requests_to(snapshot).size(), asked + 1);
    EXPECT_FALSE(transfer_queued_for(saved));
    if (c.shown) {
        EXPECT_EQ(sync().status_text, QString::fromLatin1(c.shown));
    } else {
        EXPECT_FALSE(sync().error.trimmed().isEmpty()) << "the root shows the failure";
        EXPECT_EQ(sync().status_text, sync().error);
    }
    // The window's end asks for nothing now; the failure's retry is the next pass.
    scheduler->run_all();
    drain();
    EXPECT_FALSE(resources().debounce_timer->isActive());
    EXPECT_EQ(armed_poll_ms(), 60000) << "the retry, not the idle poll";

    // The retry fires now instead of a minute from now.
    resources().poll_timer->start(0);
    EXPECT_TRUE(queued_noting_status(saved, shown, 60000))
        << shown.join(QStringLiteral(" | ")).toStdString();
    expect_never_current(shown);
    ASSERT_TRUE(settled());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineEarlyExitTest,
    ::testing::Values(
        EarlyExitCase { "snapshot_refused", 503, R"({"error":"vault_unavailable"})", nullptr },
        EarlyExitCase { "authorization_revoked", 403,
            R"({"error":"vault_authorization_revoked"})", "Waiting for Vault access" }),
    [](const ::testing::TestParamInfo<EarlyExitCase> &info) {
        return std::string(info.param.name);
    });

// Remembering what the window hides must not start passes for ever: the agent's own files
// never ask for one, and a change asks for exactly one, after which the root stays quiet.
TEST_F(EngineSuppressionWindowTest, AQuietFolderSettlesAfterAtMostOneExtraPass)
{
    const struct
    {
        const char *name;
        std::function<void(const QString &folder)> change;
        std::uint64_t extra_passes;
    } cases[] = {
        { "nothing changes", [](const QString &) {}, 0 },
        { "the agent's control folder and Sync Trash are written",
            [](const QString &folder) {
                const QString trash
                    = folder + QStringLiteral("/.vorlenfile-sync/trash/20260101-000000");
                ASSERT_TRUE(QDir().mkpath(trash));
                ASSERT_TRUE(save_file(trash + QStringLiteral("/moved.txt"), "own"));
                ASSERT_TRUE(QFile::setPermissions(folder + QStringLiteral("/.vorlenfile-sync"),
                    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
            },
            0 },
        { "a file is saved in a watched folder",
            [](const QString &folder) {
                ASSERT_TRUE(save_file(folder + QStringLiteral("/docs/new.txt"), "user"));
            },
            1 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder
            = dir.filePath(QString::fromLatin1(c.name).left(12).replace(u' ', u'-'));
        ASSERT_NO_FATAL_FAILURE(sync_quiet_root(folder));
        const std::uint64_t before = passes();
        ASSERT_NO_FATAL_FAILURE(c.change(folder));
        ASSERT_TRUE(settled()) << sync().status_text.toStdString();
        drain();
        ASSERT_TRUE(settled());
        EXPECT_EQ(passes() - before, c.extra_passes);
        EXPECT_NE(
            sync().status_text, QStringLiteral("Checking again for changes made during the pass"));
    }
}

} // namespace
