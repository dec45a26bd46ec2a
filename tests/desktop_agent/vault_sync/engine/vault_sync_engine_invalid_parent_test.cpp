// A sync upload into a folder another device moved to Vault Trash, run for real: the
// coordinator's lane uploads against the devservice, the upload ends "Invalid parent folder",
// and the engine maps the root again without touching the local file.
#include "../../vault/agent_vault_test_support.h"

#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_service.h"
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_service_p.h"
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_testing.h"
#include "desktop_agent/vault_sync/pass/vault_sync_worker.h"
#include "desktop_client/vault/vault_client.h"

#include <QDir>
#include <QFile>

namespace vorlen::desktop::agent_detail::vault_sync_invalid_parent_test {

using vault_testing::VaultAgent;
using State = DesktopTransferQueueState;

// Wires the engine by hand around a running agent: it shares the agent's vault state, session,
// worker pool and transfer coordinator. The test can then feed the engine directly while the
// agent's own lane carries out the uploads.
class VaultSyncEngineInvalidParentTest : public vault_testing::SeededVaultTest
{
protected:
    void SetUp() override
    {
        SeededVaultTest::SetUp();
        a = agent(QStringLiteral("agent"));
        a->session().secure_store_available = true;
        // The workspace is selected, unlocked and its browser loaded before the engine is built,
        // so the engine starts on a vault that is ready to use.
        ASSERT_TRUE(open());
        // A store opened on the agent's own state path. The engine gets this same object, so roots
        // and items that the test saves through it are the ones the engine works on, and the test
        // sees the engine's deletions in it.
        store = std::make_unique<SqliteDesktopStateStore>(a->session().state_store_path);
        ASSERT_TRUE(store->open());
        // Most dependencies are raw pointers into the agent, the store and the context, so all of
        // those must outlive the engine.
        AgentVaultSyncEngineService::Dependencies d;
        d.vault_state = &a->state();
        d.session_state = &a->session();
        d.state_store = store.get();
        d.runtime_context = &context;
        d.ipc_worker_pool = &a->pool();
        d.transfer_coordinator = &a->coordinator();
        d.secure_store = secrets.get();
        d.workspace_context = &a->workspace_context();
        d.workspace_activation = &a->activation();
        d.background_work_allowed = [] { return true; };
        // Queued rows start only when the coordinator is told to look at its queue; this hook
        // leads from the engine to that call.
        d.schedule_transfers = [this] { a->coordinator().schedule(); };
        d.make_queue_record = &AgentVaultTransferCoordinatorService::make_queue_record;
        // Removes the secrets at once instead of queueing them. The second argument and the result
        // of each removal are ignored.
        d.enqueue_secure_removes = [this](const QStringList &refs, const QString &) {
            for (const QString &ref : refs)
                secrets->remove(ref, nullptr);
        };
        d.safe_error_text = &runtime_support::fallback_error;
        engine = std::make_unique<AgentVaultSyncEngineService>(std::move(d));
        engine->initialize();
    }

    void TearDown() override
    {
        // The engine goes first because it still points into the agent's state, pool and
        // coordinator.
        engine.reset();
        a.reset();
    }

    // Brings the agent to an unlocked, loaded vault: refresh the workspaces, select the one that
    // owns the seeded vault, unlock, then wait for the browser. Returns false at the first step
    // that fails, and settles the agent between steps so that one call's follow-up work is done
    // before the next begins.
    bool open()
    {
        if (!VaultAgent::ok(a->call(QStringLiteral("vault.refreshWorkspaces"))) || !a->settle())
            return false;
        for (const vault::VaultWorkspace &workspace : a->state().workspaces) {
            // Selects only when the workspace owns the seeded vault and is not selected yet; the
            // other workspaces are passed over without a call.
            if (workspace.vault_id == v.vault_id && a->state().selected_workspace_id != workspace.workspace_id
                && (!VaultAgent::ok(a->call(QStringLiteral("vault.selectWorkspace"),
                                            QJsonObject{{QStringLiteral("workspace_id"), workspace.workspace_id}}))
                    || !a->settle()))
                return false;
        }
        if (!VaultAgent::ok(a->call(QStringLiteral("vault.unlock"), vault_testing::setup_unlock_params(ada))))
            return false;
        // The reply to the unlock does not mean that the browser is loaded, so this polls the
        // state for up to 30 seconds and settles only if that succeeds.
        return vf::test_support::wait_until([&] { return a->state().browser_loaded; }, 30000) && a->settle();
    }

    // Returns a reference into the agent's live list, so it holds only until that list changes.
    // Without a match it falls back to the first workspace, which means the list must not be
    // empty.
    const vault::VaultWorkspace &workspace() const
    {
        for (const vault::VaultWorkspace &w : a->state().workspaces) {
            if (w.workspace_id == a->state().selected_workspace_id)
                return w;
        }
        return a->state().workspaces.front();
    }

    // Creates the missing parent folders first, since opening a file for writing does not. A
    // failed open is recorded as a test failure but does not stop the test. The path comes back so
    // that the call can be used inside an expression.
    QString write(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    // A missing or unreadable file reads as empty, so comparing the result with non-empty text
    // also catches a deleted file.
    QByteArray read(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Counts the file objects that the service itself holds for the vault, not the agent's view of
    // them; each comparison adds 0 or 1.
    int file_objects()
    {
        int count = 0;
        for (const QJsonValue &object : host.service().vault_state(v.vault_id).value(QStringLiteral("objects")).toArray())
            count += object.toObject().value(QStringLiteral("type")).toString() == QStringLiteral("file");
        return count;
    }

    // Returns a copy of the first row with this batch id, so the result stays valid after the live
    // row is dropped. No value means that no such row is left.
    std::optional<DesktopTransferQueueRecord> row_of_batch(const QString &batch)
    {
        for (const DesktopTransferQueueRecord &row : a->state().vault_records) {
            if (row.batch_id == batch)
                return row;
        }
        return std::nullopt;
    }

    std::unique_ptr<VaultAgent> a;
    std::unique_ptr<SqliteDesktopStateStore> store;
    QObject context;
    std::unique_ptr<AgentVaultSyncEngineService> engine;
};

// Plays one sync upload and then one browser upload into the same trashed folder. The first must
// reset the root's map, the second must not.
TEST_F(VaultSyncEngineInvalidParentTest, AnUploadIntoATrashedFolderResetsTheRootAndKeepsTheLocalEdit)
{
    // Another device moved the folder to Vault Trash after this device's snapshot.
    const auto moved = seed.folder(ada, v, QString(), QStringLiteral("Moved away"));
    ASSERT_TRUE(moved) << seed.last_error().toStdString();
    {
        // The delete goes straight to the service through a client of its own, past the agent,
        // just as a change from another device would.
        vault::VaultClient client(seed.config(ada, workspace().authorization_generation));
        vault::VaultDeleteObjectRequest trash;
        trash.object_id = moved->object_id;
        trash.object_ids = {moved->object_id};
        trash.authorization_generation = workspace().authorization_generation;
        const vault::VaultMutationResult done = client.delete_object(v.vault_id, trash);
        ASSERT_TRUE(done.ok) << done.error.toStdString();
    }
    // Counted after the folder went to the trash, so that only a file added by the uploads could
    // change the number. The request log is cleared next for the same reason.
    const int files_before = file_objects();
    host.service().clear_requests();

    DesktopVaultSyncRoot root;
    root.sync_root_id = QStringLiteral("root-1");
    root.workspace_id = workspace().workspace_id;
    root.vault_id = v.vault_id;
    root.scope_object_id = v.root_object_id;
    root.local_path = dir.filePath(QStringLiteral("root"));
    root.enabled = true;
    ASSERT_TRUE(store->save_vault_sync_root(root));
    a->state().sync.root = root;
    // The outdated part of the map: the local path still leads to the object id that is now in the
    // trash. This is the row that the reset has to remove.
    DesktopVaultSyncItem folder;
    folder.sync_root_id = root.sync_root_id;
    folder.relative_path = QStringLiteral("Moved away");
    folder.object_id = moved->object_id;
    folder.object_kind = QStringLiteral("folder");
    ASSERT_TRUE(store->save_vault_sync_item(folder));

    const QByteArray edit = "the edit made while the folder was moved away";
    const QString local = write(QDir(root.local_path).filePath(QStringLiteral("Moved away/notes.txt")), edit);
    // The upload names its parent by object id, so the service has to refuse it once that folder
    // is trashed.
    vault_sync::VaultSyncUploadQueueSpec spec;
    spec.local_path = local;
    spec.parent_object_id = moved->object_id;
    spec.relative_path = QStringLiteral("Moved away/notes.txt");
    spec.authorization_generation = workspace().authorization_generation;
    // A worker result made by hand takes the place of a finished pass, so no scan of the local
    // folder is needed to get the upload queued.
    vault_sync::VaultSyncWorkerResult result;
    result.ok = true;
    result.root = root;
    result.upload_specs = {spec};
    int uploads = 0;
    QString error;
    ASSERT_TRUE(AgentVaultSyncEngineTesting::impl(*engine).queue_worker_result(result, &uploads, nullptr, nullptr,
                                                                                nullptr, &error))
        << error.toStdString();
    ASSERT_EQ(uploads, 1);
    // The batch id is the prefix "vault-sync:" followed by the root id, here "root-1". It ties
    // queue rows to their sync root.
    const QString batch = QStringLiteral("vault-sync:root-1");
    // The row has to be seen here first; otherwise the wait below, which asks for its absence,
    // could pass without any upload having been queued.
    ASSERT_TRUE(row_of_batch(batch));

    // The lane's upload is refused for its parent; the root's records and map go.
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return !row_of_batch(batch) && store->vault_sync_items(root.sync_root_id).empty(); }, 60000));
    EXPECT_EQ(a->state().sync.status_text, QStringLiteral("Vault Sync is rebuilding folder map"));
    EXPECT_TRUE(store->vault_sync_conditions(root.sync_root_id).empty());
    EXPECT_TRUE(a->state().resume_records.isEmpty());
    // The edit exists only on this device, so the reset may drop records but must leave these
    // bytes alone.
    EXPECT_EQ(read(local), edit);
    EXPECT_EQ(file_objects(), files_before);
    // Refused at its first step: nothing of it reached the vault.
    EXPECT_EQ(host.service().requests_to(QStringLiteral("/api/v1/vaults/%1/prepare-upload").arg(v.vault_id)).size(), 1);
    EXPECT_TRUE(host.service().requests_to(QStringLiteral("/api/v1/vaults/%1/finalize-upload").arg(v.vault_id)).isEmpty());

    // A browser upload into the same folder fails with its own words and resets nothing.
    ASSERT_TRUE(store->save_vault_sync_item(folder));
    // The map row was saved again just above, so a wrong reset by the browser upload would show up
    // as a missing item.
    const QString other = write(dir.filePath(QStringLiteral("browser.txt")), "from the browser");
    // Queued through the agent's own method instead of the engine's worker result, but with the
    // same trashed parent.
    const QJsonObject queued = a->call(QStringLiteral("vault.queueUploadFile"),
                                       QJsonObject{{QStringLiteral("local_path"), other},
                                                   {QStringLiteral("parent_object_id"), moved->object_id}});
    ASSERT_TRUE(VaultAgent::ok(queued));
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] {
            for (const DesktopTransferQueueRecord &row : a->state().vault_records) {
                if (row.state == State::failed)
                    return true;
            }
            return false;
        },
        60000));
    // Exactly one row: the failed browser upload stays visible, and the sync upload has not come
    // back.
    ASSERT_EQ(a->state().vault_records.size(), 1u);
    EXPECT_EQ(a->state().vault_records.front().safe_error_message, QStringLiteral("Could not prepare Vault upload."));
    EXPECT_EQ(store->vault_sync_items(root.sync_root_id).size(), 1u);
}

} // namespace vorlen::desktop::agent_detail::vault_sync_invalid_parent_test
