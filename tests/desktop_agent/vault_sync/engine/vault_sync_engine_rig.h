#pragma once

// One agent's vault services in the test process (signed in, the vault's workspace selected
// and unlocked against the devservice over real sockets) with the Vault Sync engine over them:
// the real worker pool, the real transfer coordinator, the profile database in a folder of the
// test and a runtime-thread store connection of its own. The test's thread is the runtime
// thread; queued results arrive while it waits.

#include "../../vault/agent_vault_test_support.h"
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_jobs.h"
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_service.h"
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_testing.h"
#include "desktop_agent/vault_sync/engine/reconcile/desktop_agent_vault_sync_reconcile_service.h"
#include "desktop_agent/vault_sync/pass/vault_sync_worker.h"
#include "native_relay/vault/vault_download_output.h"
#include "native_relay/vault/vault_transfer_worker_testing.h"
#include "support/qt_gtest_printers.h"
#include "vault_sync_engine_store_rows.h"

#include <QDir>
#include <QFile>
#include <QObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace vorlen::desktop::agent_detail::vault_sync_engine_testing {

using vault_testing::VaultAgent;

// The devservice's plan of the account's own workspace, with or without Vault Sync.
inline void set_vault_sync_plan(vault::testing::VaultDevServiceSeed &seed, bool vault_sync)
{
    ASSERT_EQ(seed.control(QStringLiteral("/__dev/entitlements"),
                           QJsonObject{{QStringLiteral("team_id"), QString()},
                                       {QStringLiteral("entitlements"),
                                        QJsonObject{{QStringLiteral("plan"), QStringLiteral("Plus")},
                                                    {QStringLiteral("vault_sync_enabled"), vault_sync}}}}),
              200);
}

// What a completion was called with, and how often.
struct Outcome
{
    int calls = 0;
    bool ok = false;
    AgentVaultSyncEngineService::Completion callback()
    {
        return [this](bool value) {
            ++calls;
            ok = value;
        };
    }
};

class EngineRigTest : public ::testing::Test
{
public:
    static void SetUpTestSuite()
    {
        host = new devservice::DevServiceHost();
        seed = new vault::testing::VaultDevServiceSeed(*host);
        ada = new vault::testing::SeedAccount(seed->account(QStringLiteral("ada")));
        if (const std::optional<vault::testing::SeedVault> made =
                seed->first_personal_vault(*ada, QStringLiteral("Sync engine")))
            vault = new vault::testing::SeedVault(*made);
    }
    static void TearDownTestSuite()
    {
        delete vault;
        delete ada;
        delete seed;
        delete host;
        vault = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(host->started());
        ASSERT_TRUE(vault) << seed->last_error().toStdString();
        ASSERT_TRUE(dir.isValid());
        set_plan(true);
        // Each round of a table gets a database of its own.
        // Apart from the folders a test syncs: the database's folder is one Vault Sync refuses.
        EXPECT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("agent-data"))));
        const QString database = dir.filePath(QStringLiteral("agent-data/agent-%1.sqlite").arg(++round));
        agent = std::make_unique<VaultAgent>(*host, *seed, *ada, secrets, database,
                                             AgentVaultRuntimeService::Configuration{1, 1000, 250, 1250});
        agent->session().secure_store_available = true;
        ASSERT_TRUE(open_vault());
        store = std::make_unique<SqliteDesktopStateStore>(agent->session().state_store_path);
        ASSERT_TRUE(store->open());
        (void)agent->coordinator();
        make_engine();
    }

    void TearDown() override
    {
        for (auto it = workers.begin(); it != workers.end(); ++it)
            agent->state().transfer_workers.remove(it->first);
        workers.clear();
        engine.reset();
        store.reset();
        agent.reset();
    }

    static void set_plan(bool vault_sync) { set_vault_sync_plan(*seed, vault_sync); }

    bool open_vault()
    {
        if (!VaultAgent::ok(agent->call(QStringLiteral("vault.refreshWorkspaces"))) || !agent->settle())
            return false;
        for (const vault::VaultWorkspace &workspace : agent->state().workspaces) {
            if (workspace.vault_id == vault->vault_id && agent->state().selected_workspace_id != workspace.workspace_id
                && (!VaultAgent::ok(agent->call(QStringLiteral("vault.selectWorkspace"),
                                                QJsonObject{{QStringLiteral("workspace_id"), workspace.workspace_id}}))
                    || !agent->settle()))
                return false;
        }
        return VaultAgent::ok(agent->call(QStringLiteral("vault.unlock"), vault_testing::setup_unlock_params(*ada)))
               && agent->settle() && agent->state().unlocked && agent->state().key_material_unlocked;
    }

    void make_engine()
    {
        AgentVaultSyncEngineService::Dependencies deps;
        deps.vault_state = &agent->state();
        deps.worker_generation = &agent->runtime().worker_generation();
        deps.workspaces_generation = &agent->runtime().workspaces_generation();
        deps.workspace_selection_generation = &agent->runtime().workspace_selection_generation();
        deps.session_state = &agent->session();
        deps.state_store = store.get();
        deps.runtime_context = &context;
        deps.ipc_worker_pool = &agent->pool();
        deps.transfer_coordinator = &agent->coordinator();
        deps.secure_store = secrets.get();
        deps.background_work_allowed = [] { return true; };
        deps.session_cookie = [this] { return agent->cookie(); };
        deps.workspace_context = &agent->workspace_context();
        deps.workspace_activation = &agent->activation();
        deps.vault_config_for_workspace = [](const vault::VaultWorkspace &workspace) {
            return seed->config(*ada, workspace.authorization_generation);
        };
        deps.schedule_transfers = [this] { ++transfers_scheduled; };
        deps.enqueue_secure_removes = [this](const QStringList &keys, const QString &reason) {
            secure_removes.append(keys);
            secure_remove_reasons.append(reason);
        };
        deps.enqueue_file_removes = [this](const QStringList &paths, const QString &reason) {
            file_removes.append(paths);
            file_remove_reasons.append(reason);
            for (const QString &path : paths)
                QFile::remove(path);
        };
        deps.schedule_auth_rejection_confirmation = [this](int status) { rejections.append(status); };
        deps.broadcast_snapshot = [this] {
            ++broadcasts;
            return QJsonObject();
        };
        deps.schedule_snapshot_broadcast = [this] { ++scheduled_broadcasts; };
        deps.own_file_folders = {dir.filePath(QStringLiteral("logs"))};
        deps.watcher_scheduler = watcher_scheduler;
        deps.watcher_system = watcher_system;
        deps.runtime_configuration = runtime_configuration;
        engine = std::make_unique<AgentVaultSyncEngineService>(std::move(deps));
    }

    AgentVaultSyncEngineService::Impl &impl() { return AgentVaultSyncEngineTesting::impl(*engine); }
    AgentVaultSyncState &sync() { return agent->state().sync; }
    AgentVaultSyncRuntime::Resources resources() { return impl().resources(); }
    const vault::VaultWorkspace &workspace() { return *agent->workspace_context().selected_workspace(); }

    bool wait(const Outcome &outcome, int calls = 1)
    {
        return vf::test_support::wait_until([&] { return outcome.calls >= calls; }, 30000);
    }

    // Runs queued results and zero-delay follow-ups that are already due.
    void drain() { QCoreApplication::processEvents(QEventLoop::AllEvents, 50); }

    // An enabled root of the selected workspace, saved and published as a workspace open does.
    DesktopVaultSyncRoot publish_root(const QString &id, const QString &folder)
    {
        DesktopVaultSyncRoot root = sample_root(id, folder, workspace().workspace_id, workspace().vault_id);
        root.last_error.clear();
        EXPECT_TRUE(QDir().mkpath(folder));
        EXPECT_TRUE(store->save_vault_sync_root(root));
        sync().root = root;
        return root;
    }

    // A pass of the root as the scheduler publishes it; its thread is the test's imagination.
    std::shared_ptr<std::atomic<bool>> start_pass(const QString &root_id = QStringLiteral("root-1"))
    {
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        sync().pass_running = true;
        sync().pass_root_id = root_id;
        sync().pass_workspace_id = workspace().workspace_id;
        sync().pass_cancel = cancel;
        sync().progress.active = true;
        return cancel;
    }

    // The end of the running pass as its thread hands it over: a success that planned one upload
    // of a file it leaves at `relative_path` in the root's folder.
    void end_pass_with_upload(const DesktopVaultSyncRoot &root, const QString &relative_path)
    {
        const QString path = QDir(root.local_path).filePath(relative_path);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("planned");
        file.close();
        vault_sync::VaultSyncWorkerResult result;
        result.ok = true;
        result.root = root;
        vault_sync::VaultSyncUploadQueueSpec upload;
        upload.local_path = path;
        upload.parent_object_id = workspace().root_object_id;
        upload.relative_path = relative_path;
        upload.authorization_generation = workspace().authorization_generation;
        result.upload_specs.append(upload);
        impl().reconcile->finish_worker_result(result, *resources().run_sequence);
    }

    // A transfer of the path is queued, in memory or in the database.
    bool transfer_queued_for(const QString &relative_path)
    {
        for (const DesktopVaultResumeRecord &resume : agent->state().resume_records) {
            if (resume.relative_path == relative_path)
                return true;
        }
        for (const DesktopVaultResumeRecord &resume : store->all_vault_resume_records()) {
            if (resume.relative_path == relative_path)
                return true;
        }
        return false;
    }

    // A transfer worker that never starts, standing in for a running one.
    vault::VaultTransferWorker *running_worker(const QString &transfer_id)
    {
        vault::VaultDownloadTransferRequest request;
        request.transfer_id = transfer_id;
        auto worker = std::make_unique<vault::VaultTransferWorker>(request);
        vault::VaultTransferWorker *raw = worker.get();
        agent->state().transfer_workers.insert(transfer_id, raw);
        workers.emplace_back(transfer_id, std::move(worker));
        return raw;
    }

    static inline devservice::DevServiceHost *host = nullptr;
    static inline vault::testing::VaultDevServiceSeed *seed = nullptr;
    static inline vault::testing::SeedAccount *ada = nullptr;
    static inline vault::testing::SeedVault *vault = nullptr;
    QTemporaryDir dir;
    int round = 0;
    std::shared_ptr<vorlen::test::InMemorySecureStore> secrets = std::make_shared<vorlen::test::InMemorySecureStore>();
    std::unique_ptr<VaultAgent> agent;
    std::unique_ptr<SqliteDesktopStateStore> store;
    QObject context;
    // The watcher's clock and kernel calls; empty: the real ones.
    std::shared_ptr<vault_sync::VaultSyncWatcherScheduler> watcher_scheduler;
    std::shared_ptr<vault_sync::VaultSyncInotifySystem> watcher_system;
    // The engine's timers; a test that must rule the poll out sets it before SetUp.
    AgentVaultSyncRuntime::Configuration runtime_configuration;
    std::unique_ptr<AgentVaultSyncEngineService> engine;
    std::vector<std::pair<QString, std::unique_ptr<vault::VaultTransferWorker>>> workers;
    int transfers_scheduled = 0;
    int broadcasts = 0;
    int scheduled_broadcasts = 0;
    QStringList secure_removes;
    QStringList secure_remove_reasons;
    QStringList file_removes;
    QStringList file_remove_reasons;
    QList<int> rejections;
};

} // namespace vorlen::desktop::agent_detail::vault_sync_engine_testing
