/*
 * Wires a Vault Sync engine to the services it depends on, so a test can hand it the result of a
 * sync pass and look at what was queued. SetUp opens the store, registers one workspace and one
 * sync root, builds the services from the innermost outwards and ends with make_engine. A test
 * then makes specs with upload and download, wraps them with result_of and passes them through
 * queue. The outcome is read from three places: the database, the coordinator's in-memory state,
 * and the fields in which the engine's hooks leave their counts and arguments.
 */
#pragma once

#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_support.h"
#include "desktop_agent/vault/desktop_agent_vault_runtime_service.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_coordinator_service.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_activation_service.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_context_service.h"
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_service.h"
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_service_p.h"
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_testing.h"
#include "desktop_agent/vault_sync/pass/vault_sync_worker.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault/vault_download_auth.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"
#include "support/in_memory_secure_store.h"
#include "support/qt_gtest_printers.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace vorlen::desktop::agent_detail::vault_sync_queue_testing {

// The engine beside a real transfer coordinator, over one real state database and a folder of
// its own, with the secure store in memory. Nothing here runs a transfer (no lane, no unlock):
// scheduling is only counted, so the queue, the records and the hooks are seen as the
// coordinator leaves them.
class VaultSyncEngineQueueTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        // A fatal assertion here ends SetUp and the test body is not run, but TearDown still is,
        // so TearDown has to cope with an engine that was never built.
        ASSERT_TRUE(dir.isValid());
        root_path = dir.filePath(QStringLiteral("root"));
        ASSERT_TRUE(QDir().mkpath(root_path));
        // The open flag is a plain field, separate from the store object opened below. A test can
        // clear it to make the engine see a session without a database while the store itself
        // stays readable for the checks.
        session.state_store_path = dir.filePath(QStringLiteral("state.sqlite"));
        session.state_store_open = true;
        session.signed_in = true;
        store = std::make_unique<SqliteDesktopStateStore>(session.state_store_path);
        QString error;
        ASSERT_TRUE(store->open(&error)) << error.toStdString();

        // The sync root below takes its workspace, vault and scope ids from this entry, so the
        // engine can match a pass to its workspace. With the list cleared, queueing fails before
        // any key is written.
        vault::VaultWorkspace workspace;
        workspace.workspace_id = QStringLiteral("workspace-1");
        workspace.vault_id = QStringLiteral("vault-1");
        workspace.root_object_id = QStringLiteral("vault-root");
        workspace.can_write = true;
        state().workspaces.push_back(workspace);
        state().selected_workspace_id = workspace.workspace_id;

        root.sync_root_id = QStringLiteral("root-1");
        root.workspace_id = workspace.workspace_id;
        root.vault_id = workspace.vault_id;
        root.scope_object_id = workspace.root_object_id;
        root.local_path = root_path;
        root.enabled = true;
        ASSERT_TRUE(store->save_vault_sync_root(root, &error)) << error.toStdString();

        // Each service receives raw pointers to the ones built before it: activation goes into
        // context, context into the coordinator, and all three into the engine. Changing this
        // order would hand out null pointers.
        AgentVaultWorkspaceActivationService::Dependencies a;
        a.runtime = runtime.workspace_activation_runtime_references();
        a.session_state = &session;
        a.runtime_context = &command;
        a.worker_pool = &pool;
        a.background_bootstrap_allowed = [] { return false; };
        a.active_global_account_guid = [] { return QStringLiteral("guid-of-account"); };
        // The hooks capture the fixture and read its fields when called, so a test may change
        // vault_config after SetUp and the services see the new value.
        a.vault_config = [this] { return vault_config; };
        a.vault_config_for_vault_workspace = [this](const vault::VaultWorkspace &) { return vault_config; };
        a.fallback_error = &runtime_support::fallback_error;
        activation = std::make_unique<AgentVaultWorkspaceActivationService>(std::move(a));
        context = std::make_unique<AgentVaultWorkspaceContextService>(AgentVaultWorkspaceContextService::Dependencies{
            &state(), nullptr, activation.get(), [] { return true; }});
        AgentVaultTransferCoordinatorService::Dependencies c;
        c.runtime = runtime.transfer_coordinator_runtime_references();
        c.state_store_status = &session;
        c.state_store = store.get();
        c.secure_store = secrets.get();
        c.runtime_context = &command;
        c.work_admission_allowed = [] { return false; };
        c.workspace_context = context.get();
        c.build_queue_record = &AgentVaultTransferCoordinatorService::make_queue_record;
        // These removals really delete from the in-memory store, unlike the engine's own removal
        // hook in make_engine, which only records what it was asked to remove.
        c.queue_secret_removals = [this](const QStringList &keys, const QString &) {
            for (const QString &key : keys)
                secrets->remove(key, nullptr);
        };
        c.safe_error_text = &runtime_support::fallback_error;
        c.shared_checkpoint_lifetime = runtime.checkpoint_lifetime();
        // Checked on every call, so a clock assigned in a test body takes effect even though the
        // coordinator already exists. The value is in whole seconds.
        c.clock_seconds = [this] { return coordinator_clock ? coordinator_clock() : QDateTime::currentSecsSinceEpoch(); };
        coordinator = std::make_unique<AgentVaultTransferCoordinatorService>(std::move(c));
        make_engine();
    }

    void TearDown() override
    {
        // The engine goes first because its hooks and raw pointers reach into the pool, the
        // coordinator and the counters. The counters are declared after the engine, so leaving it
        // to the destructor would destroy them before it.
        engine.reset();
        pool.stop(5000);
    }

    void make_engine()
    {
        // The old engine is destroyed before the new one is wired up, so two never share the same
        // state. Call this again after changing with_secure_store, which is read only here.
        engine.reset();
        AgentVaultSyncEngineService::Dependencies d;
        d.vault_state = &state();
        d.workspaces_generation = &workspaces_generation;
        d.session_state = &session;
        d.state_store = store.get();
        d.runtime_context = &command;
        d.ipc_worker_pool = &pool;
        d.transfer_coordinator = coordinator.get();
        d.secure_store = with_secure_store ? secrets.get() : nullptr;
        d.workspace_context = context.get();
        d.workspace_activation = activation.get();
        d.background_work_allowed = [] { return true; };
        d.ensure_session_cookie = [this] { return session_cookie_held; };
        d.vault_config_for_workspace = [this](const vault::VaultWorkspace &) { return vault_config; };
        // The empty check matters while known_team has no id of its own: without it, an empty id
        // would equal the empty workspace_id and return a team no test had set.
        d.team_workspace_for_id = [this](const QString &id) -> const teams::TeamWorkspace * {
            return !id.isEmpty() && id == known_team.workspace_id ? &known_team : nullptr;
        };
        d.teams_config_for_workspace = [this](const teams::TeamWorkspace &) { return teams_config; };
        d.schedule_transfers = [this] { ++schedules; };
        d.make_queue_record = &AgentVaultTransferCoordinatorService::make_queue_record;
        // Nothing is deleted here, so after a failed save the key is still in the secure store and
        // can be compared with the references that were handed back.
        d.enqueue_secure_removes = [this](const QStringList &refs, const QString &reason) {
            secure_removes.append({refs, reason});
        };
        d.schedule_snapshot_broadcast = [this] { ++scheduled_broadcasts; };
        d.broadcast_snapshot = [this] {
            ++broadcasts;
            return QJsonObject();
        };
        d.safe_error_text = &runtime_support::fallback_error;
        engine = std::make_unique<AgentVaultSyncEngineService>(std::move(d));
        engine->initialize();
    }

    AgentVaultState &state() { return runtime.state(); }
    AgentVaultSyncState &sync() { return runtime.state().sync; }
    // The reference belongs to the current engine and dangles once make_engine or TearDown has
    // run.
    AgentVaultSyncEngineService::Impl &impl() { return AgentVaultSyncEngineTesting::impl(*engine); }
    QTimer *poll_timer() { return impl().resources().poll_timer; }

    void hold_key_material()
    {
        state().key_material_unlocked = true;
        state().user_master_key = std::array<std::uint8_t, 32>{};
    }

    // A file of `size` bytes under the root; large ones are sparse, so nothing is written.
    QString file(const QString &relative_path, qint64 size)
    {
        // Sizes 1 to 4095 are written out as 'x' bytes, 0 leaves an empty file, and 4096 or more
        // only sets the length. An existing file is truncated first, so a second call for the same
        // path replaces its content.
        const QString path = QDir(root_path).filePath(relative_path);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        if (size > 0 && size < 4096)
            f.write(QByteArray(static_cast<int>(size), 'x'));
        else if (size > 0) {
            EXPECT_TRUE(f.resize(size));
        }
        f.close();
        return path;
    }

    vault_sync::VaultSyncUploadQueueSpec upload(const QString &relative_path, qint64 size)
    {
        vault_sync::VaultSyncUploadQueueSpec spec;
        spec.local_path = file(relative_path, size);
        // The spaces are deliberate input: the saved record is expected to hold "folder-1", which
        // shows that the id is trimmed on the way.
        spec.parent_object_id = QStringLiteral(" folder-1 ");
        spec.relative_path = relative_path;
        spec.authorization_generation = QStringLiteral("7");
        return spec;
    }

    vault_sync::VaultSyncDownloadQueueSpec download(const QString &relative_path, const QString &object_id)
    {
        // Unlike upload, this creates no file, since the local path is only the target.
        vault_sync::VaultSyncDownloadQueueSpec spec;
        spec.item.object_id = object_id;
        spec.item.object_kind = QStringLiteral("file");
        spec.item.object_version = 3;
        spec.item.metadata_generation = 2;
        spec.item.plain_byte_size = 1234;
        // A download without this expectation is skipped, so the flag and the format below are
        // filled in by default and a test clears the flag to get the refusal.
        spec.item.has_authenticated_format_expectation = true;
        vault::VaultEncryptedFileFormat &format = spec.item.authenticated_format_expectation.edit();
        format.format_id = QString::fromLatin1(vault::kVaultV1FormatId);
        format.format_version = 1;
        format.format_version_valid = true;
        format.chunk_nonce_scheme = QString::fromLatin1(vault::kVaultV1ChunkNonceScheme);
        format.manifest_auth_algorithm = QString::fromLatin1(vault::kVaultV1ManifestAuthAlgorithm);
        format.manifest_auth_tag_b64 = QString::fromLatin1(QByteArray(32, 't').toBase64());
        spec.relative_path = relative_path;
        spec.local_path = QDir(root_path).filePath(relative_path);
        return spec;
    }

    vault_sync::VaultSyncWorkerResult result_of(QList<vault_sync::VaultSyncUploadQueueSpec> uploads,
                                                QList<vault_sync::VaultSyncDownloadQueueSpec> downloads = {})
    {
        vault_sync::VaultSyncWorkerResult result;
        result.ok = true;
        // Copied at the time of the call, so changes to the fixture's root must come before it.
        result.root = root;
        result.upload_specs = std::move(uploads);
        result.download_specs = std::move(downloads);
        return result;
    }

    // The counts start at -1, so a zero in a test means the engine wrote a zero and did not just
    // leave the argument alone.
    struct Queued
    {
        bool ok = false;
        int uploads = -1;
        int downloads = -1;
        int skipped = -1;
        int deferred = -1;
        QString error;
    };

    Queued queue(const vault_sync::VaultSyncWorkerResult &result)
    {
        Queued q;
        // Preset so that an empty error after a success proves the engine cleared it.
        q.error = QStringLiteral("untouched");
        q.ok = impl().queue_worker_result(result, &q.uploads, &q.downloads, &q.skipped, &q.deferred, &q.error);
        return q;
    }

    // Makes the store's next writes into `table` fail inside their transaction.
    void fail_inserts_into(const QString &table)
    {
        // Uses the store's own connection, so it must run on the thread that opened the store.
        // RAISE(ABORT) undoes the failing statement but leaves the transaction open, so rolling
        // back the earlier rows is up to the store. The trigger stays in the database for the rest
        // of the test.
        QSqlQuery query(QSqlDatabase::database(store->connection_name()));
        ASSERT_TRUE(query.exec(QStringLiteral("CREATE TRIGGER refuse_%1 BEFORE INSERT ON %1 BEGIN "
                                              "SELECT RAISE(ABORT, 'the disk refused the row'); END")
                                   .arg(table)));
    }

    // Both readers go to the database, not to the coordinator's memory, so a test can compare the
    // two.
    std::vector<DesktopVaultResumeRecord> stored_resumes() { return store->all_vault_resume_records(); }
    SqliteDesktopStateStore::TransferQueueRows stored_queue() { return store->transfer_queue_records(); }

    QStringList bundle_keys() const
    {
        QStringList keys;
        for (const QString &key : secrets->keys()) {
            if (key.startsWith(QLatin1String("vf_vault_upload_bundle_key:")))
                keys.append(key);
        }
        return keys;
    }

    // Declared first and so destroyed last: the folder is removed only after the store inside it
    // has been closed.
    QTemporaryDir dir;
    QString root_path;
    // Declared ahead of the services because they keep pointers into its state and must be
    // destroyed before it.
    AgentVaultRuntimeService runtime{AgentVaultRuntimeService::Configuration{1, 1000, 250, 1250}};
    AgentSessionState session;
    std::unique_ptr<SqliteDesktopStateStore> store;
    std::shared_ptr<vorlen::test::InMemorySecureStore> secrets = std::make_shared<vorlen::test::InMemorySecureStore>();
    bool with_secure_store = true;
    std::uint64_t workspaces_generation = 0;
    bool session_cookie_held = true;
    vault::VaultClientConfig vault_config;
    teams::TeamWorkspace known_team;
    teams::TeamsClientConfig teams_config;
    AgentIpcRuntimeCommandService command;
    AgentIpcBlockingWorkerPool pool;
    std::unique_ptr<AgentVaultWorkspaceActivationService> activation;
    std::unique_ptr<AgentVaultWorkspaceContextService> context;
    std::unique_ptr<AgentVaultTransferCoordinatorService> coordinator;
    std::unique_ptr<AgentVaultSyncEngineService> engine;
    // The coordinator's stamps; empty: the system clock.
    std::function<qint64()> coordinator_clock;
    DesktopVaultSyncRoot root;
    int schedules = 0;
    int broadcasts = 0;
    int scheduled_broadcasts = 0;
    // One entry per call of the hook, holding the key references and the reason given. A call with
    // no references still adds an entry.
    QList<QPair<QStringList, QString>> secure_removes;
};

} // namespace vorlen::desktop::agent_detail::vault_sync_queue_testing
