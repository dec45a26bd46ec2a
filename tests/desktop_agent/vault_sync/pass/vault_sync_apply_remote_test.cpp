/*
 * Runs the steps that carry local changes into the vault (folder creation, Vault Trash, rename and
 * move) against a devservice host shared by the suite, with a temporary folder and state database
 * for each test. A typical test seeds objects through a peer, stores tracking rows, builds a pass,
 * hands it an Action written the way the planner would write it, and then compares four places:
 * the requests sent, the vault's own objects, the stored mutation intents and the tracking rows.
 * Order matters throughout: seeding and tracking come before the pass is built, since its snapshot
 * and tracked rows are read then, while faults and rival changes come after it. Failure cases are
 * tables, with a new pass for each entry.
 */
#include "desktop_agent/vault_sync/pass/vault_sync_apply_remote.h"
#include "desktop_agent/vault_sync/pass/vault_sync_worker_p.h"

#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault/vault_client.h"
#include "devservice/core/dev_service_host.h"
#include "native_relay/governor/transfer_resources.h"
#include "support/transfer_host_memory_samples.h"
#include "support/vault_devservice_seed.h"
#include "support/vault_sync_peer.h"
#include "../vault_sync_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <optional>

namespace vault_sync_apply_remote_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::vault;
using namespace vorlen::desktop::vault_sync;
using vorlen::desktop::vault::testing::SeedAccount;
using vorlen::desktop::vault::testing::SeedObject;
using vorlen::desktop::vault::testing::SeedVault;
using vorlen::desktop::vault::testing::VaultDevServiceSeed;
using vorlen::desktop::vault::testing::VaultSyncPeer;
using vorlen::devservice::DevFault;
using vorlen::devservice::DevServiceHost;

// The one sync root id of the suite. The context and the rows from track() carry it, and the store
// queries filter by it, so a helper with another id would find no rows and no intents.
constexpr const char *kRoot = "root-1";

// One devservice and one vault for the suite; each test syncs a vault folder of its own, so its
// snapshot lists only what the test made.
using SharedService = vorlen::desktop::vault_sync::testing::VaultSyncSuiteVault;

// A copy of an intent's kind and state taken at one moment. Request overrides collect these while
// a request is under way, so a test can still see "prepared" after the stored intent has become
// committed or has been removed.
struct IntentSeen
{
    QString kind;
    QString state;
};

// The fixture has two lifetimes: the service, account and vault last for the suite, while the
// vault folder, local root, database and contexts belong to one test. Objects from earlier tests
// therefore stay in the vault but sit outside this test's scope folder.
class VaultSyncApplyRemoteTest : public ::testing::Test
{
public:
    // The suite owns the service through a raw static pointer, released in TearDownTestSuite. The
    // second assertion matters to the helpers as well: vault() dereferences the optional without
    // checking it again.
    static void SetUpTestSuite()
    {
        service = new SharedService(QStringLiteral("ann"), QStringLiteral("Sync"));
        ASSERT_TRUE(service->host.started());
        ASSERT_TRUE(service->vault) << service->seed.last_error().toStdString();
    }
    static void TearDownTestSuite()
    {
        delete service;
        service = nullptr;
    }

    // The steps depend on each other: context() reads both scope and root_path, so the vault
    // folder and the local root must exist before the sync root can be saved to the store.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        root_path = dir.filePath(QStringLiteral("root"));
        ASSERT_TRUE(QDir().mkpath(root_path));
        // The folder takes the name of the running test, which is unique within the suite, so two
        // tests never share a folder under the vault's root object.
        const auto made = service->seed.folder(service->account, vault(), vault().root_object_id,
            QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        ASSERT_TRUE(made) << service->seed.last_error().toStdString();
        scope = *made;
        store = std::make_unique<SqliteDesktopStateStore>(dir.filePath(QStringLiteral("state.db")));
        ASSERT_TRUE(store->open());
        ASSERT_TRUE(store->save_vault_sync_root(context().root));
        // Drops the requests made while seeding, so later counts start from zero for this test.
        service->host.service().clear_requests();
    }

    static const SeedVault &vault() { return *service->vault; }
    static DevServiceHost &host() { return service->host; }
    // Stands for another device on the same account. Changes made through it after a pass is built
    // reach the vault but not that pass's snapshot, which is how the conflict cases come about.
    static VaultSyncPeer peer() { return VaultSyncPeer(service->seed, service->account, vault()); }
    // Lets a request override pass its call on to the devservice, so a test can act just before or
    // just after the request and still get the vault's real answer.
    static VaultClient real_client()
    {
        return VaultClient(
            service->seed.config(service->account, vault().authorization_generation));
    }

    // Builds a fresh context with a new run id but the same database path and local root. Two
    // calls thus describe two passes over the same durable state, which the recovery tests rely
    // on.
    [[nodiscard]] VaultSyncWorkerContext context() const
    {
        VaultSyncWorkerContext c;
        c.run_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        c.root.sync_root_id = QString::fromUtf8(kRoot);
        c.root.workspace_id = QStringLiteral("personal");
        c.root.vault_id = vault().vault_id;
        // The sync root is bound to the test's own folder, while the workspace root and search
        // scope below stay at the vault's root object. A top-level local item therefore belongs
        // under scope, not under the vault root.
        c.root.scope_object_id = scope.object_id;
        c.root.local_path = root_path;
        c.workspace.vault_id = vault().vault_id;
        c.workspace.workspace_id = QStringLiteral("personal");
        c.workspace.root_object_id = vault().root_object_id;
        c.workspace.can_write = true;
        c.vault_config = service->seed.config(service->account, vault().authorization_generation);
        c.state_database_path = dir.filePath(QStringLiteral("state.db"));
        c.search_scope_object_id = vault().root_object_id;
        c.metadata_key = vault().root_dir_key;
        c.intake_key_context = vault().intake;
        c.cancel_flag = std::make_shared<std::atomic_bool>(false);
        // Fixes the path rules to POSIX with case sensitivity, so results do not depend on the
        // volume that holds the temporary folder. The case-only rename test replaces this value to
        // get the other behaviour.
        c.local_path_policy_override = LocalPathPolicy { LocalPathPlatform::Posix, false };
        // Uses default transfer limits, with host memory readings supplied by the test support
        // function through the callback.
        c.transfer_resources = std::make_shared<vorlen::native::TransferResources>(
            vorlen::native::TransferResourceLimits {},
            [] { return vf::test_support::host_memory(); });
        return c;
    }

    // A pass of the test's folder through snapshot, tracked rows, tree and scan, as apply meets it.
    std::unique_ptr<VaultSyncPass> pass(VaultSyncWorkerContext given)
    {
        // Each context has its own heap allocation, kept until the test ends. The reference handed
        // to the pass stays valid even when a second pass makes the vector grow and move its
        // pointers.
        contexts.push_back(std::make_unique<VaultSyncWorkerContext>(std::move(given)));
        const VaultSyncWorkerContext &c = *contexts.back();
        auto made = std::make_unique<VaultSyncPass>(c, no_progress);
        // The pass opens its own store on the same database file as the fixture. What the tests
        // then read through the fixture's store is what really reached the database, not a value
        // held in the pass.
        made->store = std::make_unique<SqliteDesktopStateStore>(c.state_database_path);
        EXPECT_TRUE(made->store->open());
        made->client = std::make_unique<VaultClient>(c.vault_config);
        // Each phase works on the same pass object, so this order has to stay: the later ones
        // build on what the earlier ones loaded. Intent recovery is left out, and tests that need
        // it call it themselves.
        for (auto phase : { vault_sync_load_remote_snapshot, vault_sync_load_tracked_state,
                 vault_sync_build_remote_tree, vault_sync_scan_local_folder }) {
            // An empty exit means the pass goes on. EXPECT is used because this function returns a
            // value, and the fatal ASSERT macros need a function that returns void.
            const VaultSyncPhaseExit exit = phase(*made);
            EXPECT_FALSE(exit) << (exit ? exit->message.toStdString() : std::string());
        }
        return made;
    }
    std::unique_ptr<VaultSyncPass> pass() { return pass(context()); }

    QString local(const QString &relative) const { return root_path + QLatin1Char('/') + relative; }
    // Opening for writing truncates an existing file in place, so a rewrite changes the content
    // but not the file's native identity. Parent folders must already exist, or the open fails. A
    // failed assertion here leaves only this helper, not the test that called it.
    void write_local(const QString &relative, const QByteArray &content = "data")
    {
        QFile file(local(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // Returns the identity in the string form that rows and intents store, or an empty string when
    // nothing can be identified at that path. It reads the disk at the moment of the call.
    QString identity(const QString &relative) const
    {
        const auto id = vault_sync_native_path_identity(local(relative));
        return id ? vault_sync_native_path_identity_string(*id) : QString();
    }

    // Saves a row as if an earlier pass had synced the item. Call it before pass(), which loads
    // the tracked rows; a row saved later is in the database but not in that pass. Version,
    // generation and native identity keep their defaults.
    DesktopVaultSyncItem track(
        const QString &path, const QString &object_id, const QString &kind, const QString &parent)
    {
        DesktopVaultSyncItem item;
        item.sync_root_id = QString::fromUtf8(kRoot);
        item.relative_path = path;
        item.local_relative_path = path;
        item.object_id = object_id;
        item.parent_object_id = parent;
        item.object_kind = kind;
        item.local_fingerprint
            = kind == QLatin1String("folder") ? QStringLiteral("dir") : QStringLiteral("4:1000");
        // A non-zero missing mark on purpose: when a restore or rename succeeds, the tests expect
        // it to be 0, which would prove nothing if it had started at 0.
        item.local_missing_since_ms = 1234;
        EXPECT_TRUE(store->save_vault_sync_item(item));
        return item;
    }

    // Reads the store again on each call, so it shows what has been committed. Rows still waiting
    // in state.pending_tracking_saves do not appear here.
    std::optional<DesktopVaultSyncItem> tracked_row(const QString &path) const
    {
        for (const DesktopVaultSyncItem &item : store->vault_sync_items(QString::fromUtf8(kRoot))) {
            if (item.relative_path == path)
                return item;
        }
        return std::nullopt;
    }

    std::vector<IntentSeen> intents() const
    {
        std::vector<IntentSeen> seen;
        for (const auto &intent : store->vault_sync_mutation_intents(QString::fromUtf8(kRoot)))
            seen.push_back({ intent.mutation_kind, intent.mutation_state });
        return seen;
    }
    // Gives an intent only when exactly one is stored. None and several both yield an empty
    // optional, so loops that expect a leftover intent must remove it before their next case.
    std::optional<DesktopVaultSyncMutationIntent> only_intent() const
    {
        const auto all = store->vault_sync_mutation_intents(QString::fromUtf8(kRoot));
        if (all.size() != 1)
            return std::nullopt;
        return all.front();
    }

    // Looks at the devservice's own state instead of asking through the client, so the check adds
    // no request to the log. An unknown id gives an empty object, whose fields then read as empty,
    // zero or false.
    static QJsonObject vault_object(const QString &object_id)
    {
        for (const QJsonValue &value : host()
                                           .service()
                                           .vault_state(vault().vault_id)
                                           .value(QStringLiteral("objects"))
                                           .toArray()) {
            if (value.toObject().value(QStringLiteral("id")).toString() == object_id)
                return value.toObject();
        }
        return {};
    }
    // False also covers an object the vault does not have, so a false result alone does not prove
    // that the object exists.
    static bool pending_in_vault(const QString &object_id)
    {
        return vault_object(object_id).value(QStringLiteral("is_pending_delete")).toBool();
    }

    static QString objects_path()
    {
        return QStringLiteral("/api/v1/vaults/%1/objects").arg(vault().vault_id);
    }
    // The vault takes three kinds of write here by POST: folder creation, rename and move. Tests
    // that do more than one of them must pick the right body from writes().
    static QString folders_path()
    {
        return QStringLiteral("/api/v1/vaults/%1/folders").arg(vault().vault_id);
    }
    static QString restore_path()
    {
        return QStringLiteral("/api/v1/vaults/%1/objects/restore").arg(vault().vault_id);
    }
    // The next request to `path` fails with `status`, or is carried out and left unanswered.
    static void arm_failure(const QString &path, int status, bool drop_after_apply)
    {
        // With neither a status nor a dropped reply there is nothing to arm. The peer-conflict
        // cases depend on this, since their 409 has to come from the vault's own check.
        if (status == 0 && !drop_after_apply)
            return;
        DevFault fault;
        fault.status = status;
        // A 409 here is the refusal of an outdated workspace authorization.
        fault.body = status == 409
            ? R"({"error":"vault_authorization_generation_stale","message":"Stale."})"
            : R"({"error":"internal_error","message":"Boom."})";
        // With status 0 and this flag set, the vault carries the request out but the client gets
        // no answer, which leaves the client unable to tell whether the change happened.
        fault.drop_after_apply = drop_after_apply;
        host().service().queue_fault(path, fault);
    }

    // The bodies of the vault writes sent to `path` with `method`.
    static QList<QJsonObject> writes(const QString &path, const QByteArray &method)
    {
        // Filters by method because one path can serve reads and writes alike. Bodies keep the
        // order in which the requests were logged, so last() is the latest write. A body that is
        // not a JSON object becomes an empty one and still counts.
        QList<QJsonObject> bodies;
        for (const auto &request : host().service().requests_to(path)) {
            if (request.method == method)
                bodies.append(QJsonDocument::fromJson(request.body).object());
        }
        return bodies;
    }

    // Falls back to a static empty node when the id is unknown: the failure is recorded, and the
    // caller still gets a reference that is valid to use.
    const RemoteNode &node(const VaultSyncPass &p, const QString &object_id)
    {
        static const RemoteNode none;
        const RemoteNode *found = p.remote_node_by_object_id(object_id);
        EXPECT_NE(found, nullptr) << object_id.toStdString();
        return found == nullptr ? none : *found;
    }

    // The planner's Vault Trash of a tracked item whose local copy is gone.
    Action delete_action(
        const VaultSyncPass &p, const QString &object_id, const DesktopVaultSyncItem &row)
    {
        // The vault-side path and name come from the snapshot's node and the local source paths
        // from the tracking row, since the two can differ. delete_local_relative_path is left
        // unset, and the recheck test fills it in.
        const RemoteNode &remote = node(p, object_id);
        Action action;
        action.kind = ActionKind::DeleteRemote;
        action.relative_path = remote.relative_path;
        action.local_relative_path = row.local_relative_path;
        action.source_relative_path = row.relative_path;
        action.source_local_relative_path = row.local_relative_path;
        action.local_path = local(row.local_relative_path);
        action.name = file_name(remote.relative_path);
        action.object_id = object_id;
        action.is_folder = row.object_kind == QLatin1String("folder");
        action.remote_item = remote.item;
        action.tracking_item = row;
        return action;
    }

    // The planner's rename or move of a tracked item the user relocated locally.
    Action relocation_action(const VaultSyncPass &p, ActionKind kind, const QString &object_id,
        const DesktopVaultSyncItem &row, const QString &destination)
    {
        // The source fields describe where tracking last knew the item, the destination fields
        // where it is now. Parent id and content digest stay unset, so a test that needs the
        // digest compared must set content_sha256 itself.
        const RemoteNode &remote = node(p, object_id);
        Action action;
        action.kind = kind;
        action.relative_path = destination;
        action.local_relative_path = destination;
        action.source_relative_path = row.relative_path;
        action.source_local_relative_path = row.local_relative_path;
        action.local_path = local(destination);
        action.name = file_name(destination);
        action.parent_relative_path = parent_relative_path(destination);
        action.object_id = object_id;
        // Read from disk now, so the relocated item must already be at its destination. Whatever
        // takes that path later has another identity and is found out when the action is applied.
        action.destination_native_identity = identity(destination);
        action.is_folder = row.object_kind == QLatin1String("folder");
        action.remote_item = remote.item;
        action.tracking_item = row;
        return action;
    }

    // Opens sealed metadata for a given vault, parent, kind and object id. These values take part
    // in the decryption, so success shows not only the name but also that the metadata was sealed
    // for the parent the test expects.
    static std::optional<QJsonObject> opened_metadata(const QJsonObject &envelope,
        const QString &parent, const QString &kind, const QString &object_id)
    {
        const auto encrypted = vault_encrypted_metadata_from_json(envelope);
        if (!encrypted)
            return std::nullopt;
        const VaultMetadataDecryptResult opened
            = decrypt_vault_object_metadata(vault().root_dir_key, *encrypted, vault().vault_id,
                parent, kind, vault().intake, VaultObjectUuid(object_id));
        if (!opened.ok)
            return std::nullopt;
        return opened.metadata;
    }

    static SharedService *service;
    // Declared before the store and the contexts, so it is destroyed after them: the fixture's
    // database object is gone before the temporary folder is deleted.
    QTemporaryDir dir;
    QString root_path;
    SeedObject scope;
    std::unique_ptr<SqliteDesktopStateStore> store;
    // A member and not a temporary, so it outlives every pass a test body holds.
    VaultSyncProgressCallback no_progress;
    std::vector<std::unique_ptr<VaultSyncWorkerContext>> contexts;
};

SharedService *VaultSyncApplyRemoteTest::service = nullptr;

// ---- remote folders -------------------------------------------------------------------------

TEST_F(VaultSyncApplyRemoteTest, FolderUnderAFolderMadeInTheSamePassTakesItsNewId)
{
    // Both folders exist on disk and neither is in the vault. The inner one can be created only if
    // the pass remembers the id the vault has just given to the outer one.
    ASSERT_TRUE(QDir().mkpath(local(QStringLiteral("Docs/Inner"))));
    auto p = pass();
    // With nothing to settle, recovery indexes the scanned entries the rows read identities from.
    ASSERT_FALSE(vault_sync_recover_mutation_intents(*p));
    VaultSyncApplyState state;
    Action outer;
    outer.kind = ActionKind::CreateRemoteFolder;
    outer.relative_path = outer.local_relative_path = QStringLiteral("Docs");
    outer.local_path = local(QStringLiteral("Docs"));
    outer.name = QStringLiteral("Docs");
    outer.parent_relative_path = QString();
    // Copying keeps the action kind. Every path, the name and the parent fields are then replaced,
    // since a field left over from "Docs" would point the second request at the wrong folder.
    Action inner = outer;
    inner.relative_path = inner.local_relative_path = QStringLiteral("Docs/Inner");
    inner.local_path = local(QStringLiteral("Docs/Inner"));
    inner.name = QStringLiteral("Inner");
    inner.parent_relative_path = QStringLiteral("Docs");
    // The planner could not know the parent's id: only the map of this pass has it.
    inner.parent_object_id = QString();

    // Parent first: applying "Docs" enters its new id in remote_folder_ids, and "Docs/Inner" looks
    // up its parent path "Docs" there.
    ASSERT_FALSE(vault_sync_apply_create_remote_dir(*p, state, outer));
    ASSERT_FALSE(vault_sync_apply_create_remote_dir(*p, state, inner));
    const QString docs = p->remote_folder_ids.value(QStringLiteral("Docs"));
    const QString docs_inner = p->remote_folder_ids.value(QStringLiteral("Docs/Inner"));
    ASSERT_FALSE(docs.isEmpty());
    ASSERT_FALSE(docs_inner.isEmpty());
    // The outer action has an empty parent path, which stands for the sync root's scope folder, so
    // that folder's id is what the vault must hold as the parent.
    EXPECT_EQ(
        vault_object(docs).value(QStringLiteral("parent_object_id")).toString(), scope.object_id);
    EXPECT_EQ(vault_object(docs_inner).value(QStringLiteral("parent_object_id")).toString(), docs);
    // Opening with the new id of "Docs" as the parent shows that the inner folder's metadata was
    // sealed for the id learned in this pass, not for an empty or guessed one.
    const auto opened = opened_metadata(
        vault_object(docs_inner).value(QStringLiteral("encrypted_metadata")).toObject(), docs,
        QStringLiteral("folder"), docs_inner);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->value(QStringLiteral("name")).toString(), QStringLiteral("Inner"));

    // Rows are queued in the order the actions were applied, so back() is "Docs/Inner".
    ASSERT_EQ(state.pending_tracking_saves.size(), 2u);
    const DesktopVaultSyncItem &row = state.pending_tracking_saves.back();
    EXPECT_EQ(row.relative_path, QStringLiteral("Docs/Inner"));
    EXPECT_EQ(row.object_id, docs_inner);
    EXPECT_EQ(row.parent_object_id, docs);
    EXPECT_EQ(row.object_kind, QStringLiteral("folder"));
    EXPECT_EQ(row.local_fingerprint, QStringLiteral("dir"));
    EXPECT_EQ(row.local_native_identity, identity(QStringLiteral("Docs/Inner")));
    EXPECT_EQ(row.object_version, 1);
    EXPECT_EQ(row.metadata_generation, 1);
    // Created folders reach tracking only with the end-of-pass save.
    EXPECT_TRUE(store->vault_sync_items(QString::fromUtf8(kRoot)).empty());
    EXPECT_TRUE(p->result.conditions.empty());
    EXPECT_EQ(state.skipped, 0);
    EXPECT_FALSE(state.stop_after_action);
}

// One way folder creation can fail. A failure either skips this folder and records a condition in
// the pass result, or ends the pass with an exit that carries the message and status.
struct FolderFailureCase
{
    const char *label;
    const char *name;
    bool no_parent;
    int fault_status; // 0: none
    const char *fault_body;
    // The reply counts as a success but names no object. Without an id no child could be placed in
    // the folder and no row could be saved for it, so the folder is skipped.
    bool drop_object_id;
    bool pass_ends;
    // False for the first two cases, which must be turned down locally, before any request goes
    // out.
    bool request_sent;
    const char *message;
};

TEST_F(VaultSyncApplyRemoteTest, FolderCreationFailuresSkipOrEndThePassAsTheirCauseSays)
{
    // The split follows the cause. A missing parent, an unusable name, a reply without an id or a
    // 500 costs only this folder. A stale or revoked authorization concerns the workspace and ends
    // the pass.
    const FolderFailureCase cases[] = {
        { "no parent id", "A", true, 0, "", false, false, false,
            "Vault Sync could not find the parent Vault folder." },
        { "blank name", "   ", false, 0, "", false, false, false,
            "Could not create a Vault folder for upload." },
        { "success without an id", "B", false, 0, "", true, false, true,
            "Could not create folder for upload." },
        { "server error", "C", false, 500, R"({"error":"internal_error","message":"Boom."})", false,
            false, true, "Could not create folder." },
        { "stale authorization", "D", false, 409,
            R"({"error":"vault_authorization_generation_stale","message":"Stale grant."})", false,
            true, true, "Could not create folder." },
        { "revoked", "E", false, 403,
            R"({"error":"vault_authorization_revoked","message":"Access revoked."})", false, true,
            true, "Could not create folder." },
    };
    for (const FolderFailureCase &c : cases) {
        SCOPED_TRACE(c.label);
        // A new pass for each case keeps conditions apart: the check for exactly one condition
        // below would fail if the previous case's result were still there. The log is cleared
        // afterwards because building the pass sends requests too.
        auto p = pass();
        host().service().clear_requests();
        if (c.fault_status != 0) {
            DevFault fault;
            fault.status = c.fault_status;
            fault.body = c.fault_body;
            host().service().queue_fault(folders_path(), fault);
        }
        if (c.drop_object_id) {
            // Only two fields of the reply are patched, and no status is set, so the client sees
            // an ordinary success whose object id is null.
            DevFault fault;
            fault.patch = QJsonObject { { QStringLiteral("object_id"), QJsonValue::Null },
                { QStringLiteral("created"), false } };
            host().service().queue_fault(folders_path(), fault);
        }
        Action action;
        action.kind = ActionKind::CreateRemoteFolder;
        action.name = QString::fromUtf8(c.name);
        action.relative_path = action.local_relative_path
            = QStringLiteral("New/%1").arg(action.name);
        // "Nowhere" has no entry in the pass's folder map, so the lookup fails. The empty path in
        // the other cases resolves to the scope folder.
        action.parent_relative_path = c.no_parent ? QStringLiteral("Nowhere") : QString();
        VaultSyncApplyState state;
        const VaultSyncPhaseExit exit = vault_sync_apply_create_remote_dir(*p, state, action);
        // Exactly one request even after a 500: a failed creation is not sent again within the
        // same action.
        EXPECT_EQ(writes(folders_path(), "POST").size(), c.request_sent ? 1 : 0);
        EXPECT_TRUE(state.pending_tracking_saves.empty());
        // An exit that ends the pass reports the HTTP status but adds no condition. Both 409 and
        // 403 end it, yet only the 409 sets authorization_generation_failure.
        if (c.pass_ends) {
            ASSERT_TRUE(exit);
            EXPECT_EQ(exit->message, QString::fromUtf8(c.message));
            EXPECT_EQ(exit->http_status, c.fault_status);
            EXPECT_EQ(exit->authorization_generation_failure, c.fault_status == 409);
            EXPECT_TRUE(exit->conditions.empty());
            continue;
        }
        ASSERT_FALSE(exit);
        EXPECT_EQ(state.skipped, 1);
        ASSERT_EQ(p->result.conditions.size(), 1u);
        const DesktopVaultSyncCondition &condition = p->result.conditions.front();
        EXPECT_EQ(condition.category, QStringLiteral("remote-folder"));
        // The reason separates just two causes: a parent that cannot be resolved, and a creation
        // that failed for whatever other reason. The message tells the latter apart.
        EXPECT_EQ(condition.reason,
            c.no_parent ? QStringLiteral("missing-remote-parent-folder")
                        : QStringLiteral("create-remote-folder-failed"));
        EXPECT_EQ(condition.message, QString::fromUtf8(c.message));
    }
}

// ---- Vault Trash ----------------------------------------------------------------------------

TEST_F(VaultSyncApplyRemoteTest, VaultTrashGuardsTheWholeSubtreeAndCommitsItsIntent)
{
    // The tree is Old, Old/Child and Old/Child/f.txt, but only Old gets a tracking row. The guard
    // over the descendants must therefore come from the vault snapshot and not from tracking.
    const auto folder = peer().folder(scope.object_id, QStringLiteral("Old"));
    ASSERT_TRUE(folder);
    const auto child = peer().folder(folder->object_id, QStringLiteral("Child"));
    const auto file = peer().file(child->object_id, QStringLiteral("f.txt"), "content");
    ASSERT_TRUE(child && file);
    const DesktopVaultSyncItem row = track(
        QStringLiteral("Old"), folder->object_id, QStringLiteral("folder"), scope.object_id);

    std::vector<std::vector<IntentSeen>> seen;
    VaultSyncWorkerContext c = context();
    // Runs at the moment the request would go out, so it captures what the database held by then.
    // The lambda refers to locals of the test, which must stay alive as long as the pass.
    c.delete_object_override
        = [&](const QString &vault_id, const VaultDeleteObjectRequest &request) {
              seen.push_back(intents());
              return real_client().delete_object(vault_id, request);
          };
    auto p = pass(c);
    VaultSyncApplyState state;
    ASSERT_FALSE(
        vault_sync_apply_remote_delete(*p, state, delete_action(*p, folder->object_id, row)));

    // The intent was stored before the request and committed after it.
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen.front().size(), 1u);
    EXPECT_EQ(seen.front().front().kind, QStringLiteral("delete"));
    EXPECT_EQ(seen.front().front().state, QStringLiteral("prepared"));
    const auto intent = only_intent();
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->mutation_state, QStringLiteral("committed"));
    EXPECT_EQ(intent->object_id, folder->object_id);
    EXPECT_EQ(intent->source_local_relative_path, QStringLiteral("Old"));
    // The version recorded is the one in the pass's snapshot, not one read back from the vault
    // after the deletion.
    EXPECT_EQ(intent->expected_object_version, node(*p, folder->object_id).item->object_version);
    EXPECT_EQ(intent->authorization_generation, p->snapshot.authorization_generation);
    // The intent keeps the whole request as JSON, and that text must still parse into a delete
    // request once it has been through the database.
    const auto stored = vault_delete_object_request_from_json(
        QJsonDocument::fromJson(intent->request_payload_json.toUtf8()).object());
    ASSERT_TRUE(stored);

    const QList<QJsonObject> sent = writes(objects_path(), "DELETE");
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent.front().value(QStringLiteral("sync_mutation_protocol_version")).toInt(), 2);
    EXPECT_FALSE(sent.front().value(QStringLiteral("delete_now")).toBool());
    const QJsonArray subtree = sent.front().value(QStringLiteral("expected_subtree")).toArray();
    // The request lists the subtree in order of object id. Ids are generated, so the expected ones
    // are sorted the same way before they are compared index by index.
    QStringList ids { folder->object_id, child->object_id, file->object_id };
    std::sort(ids.begin(), ids.end());
    ASSERT_EQ(subtree.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const QJsonObject entry = subtree.at(i).toObject();
        EXPECT_EQ(entry.value(QStringLiteral("object_id")).toString(), ids.at(i));
        const QJsonObject held = vault_object(ids.at(i));
        // The parents in the request are the ones the vault still holds: moving a subtree to the
        // Vault Trash marks its objects but leaves their parent links alone.
        EXPECT_EQ(entry.value(QStringLiteral("expected_parent_object_id")).toString(),
            held.value(QStringLiteral("parent_object_id")).toString());
        EXPECT_FALSE(entry.value(QStringLiteral("expected_pending_delete")).toBool());
        // The request says "not pending" because that was the state before the deletion.
        // Afterwards all three objects are marked, although only Old was named in the action.
        EXPECT_TRUE(held.value(QStringLiteral("is_pending_delete")).toBool());
    }
    // Counted by action and not by object: three objects went to the Vault Trash and the counter
    // reads 1.
    EXPECT_EQ(state.deletions, 1);
    EXPECT_TRUE(state.stop_after_action);
    // Tracking stays until a later pass's recovery settles the committed intent.
    EXPECT_EQ(store->vault_sync_items(QString::fromUtf8(kRoot)).size(), 1u);
}

// One way a Vault Trash request can fail, with what must remain afterwards in the exit, the intent
// store and the vault.
struct TrashFailureCase
{
    const char *label;
    // What makes the request fail: a peer's change after the snapshot, or a fault rule.
    bool peer_changes_child;
    int fault_status;
    bool drop_after_apply;
    const char *reason;
    const char *message;
    // The status the exit reports, which is 0 when no reply arrived at all.
    int status;
    // The intent after the failure: gone when the vault refused for certain.
    bool intent_kept;
    bool applied_in_vault;
};

TEST_F(VaultSyncApplyRemoteTest, RefusedOrLostVaultTrashKeepsItsIntentOnlyWhenTheOutcomeIsUnknown)
{
    // A 409 proves that the vault changed nothing, so its intent can be dropped. After a 500 or a
    // lost reply the change may or may not have happened, so the prepared intent has to stay for
    // recovery. Only the lost reply leaves the objects really marked in the vault.
    const TrashFailureCase cases[] = {
        { "subtree changed in the vault (409)", true, 0, false, "local-delete-remote-conflict",
            "Could not delete Vault object.", 409, false, false },
        { "server error (500)", false, 500, false, "local-delete-vault-trash-failed",
            "Could not delete Vault object.", 500, true, false },
        { "reply lost after the vault applied it", false, 0, true,
            "local-delete-vault-trash-failed", "", 0, true, true },
        { "authorization generation stale (409)", false, 409, false, "local-delete-remote-conflict",
            "Could not delete Vault object.", 409, false, false },
    };
    for (const TrashFailureCase &c : cases) {
        SCOPED_TRACE(c.label);
        // The first twelve characters of the label serve as folder name: "subtree chan", "server
        // error", "reply lost a" and "authorizatio". They must stay distinct, because the folders
        // of all cases share one parent.
        const auto folder = peer().folder(scope.object_id, QString::fromUtf8(c.label).left(12));
        ASSERT_TRUE(folder);
        const auto child = peer().file(folder->object_id, QStringLiteral("c.txt"), "c");
        ASSERT_TRUE(child);
        const DesktopVaultSyncItem row
            = track(folder->name, folder->object_id, QStringLiteral("folder"), scope.object_id);
        // The snapshot is taken here, between seeding and the peer's change, so it still describes
        // the child under its old name.
        auto p = pass();
        if (c.peer_changes_child) {
            // The rename changes the child's state in the vault, so the subtree in the request no
            // longer matches. This shows that a change deep in the subtree is enough for a
            // refusal, even when the folder itself is untouched.
            ASSERT_TRUE(peer().rename(child->object_id, QStringLiteral("renamed.txt")));
        }
        // Armed after the pass is built, so the fault meets the deletion and not a request of the
        // snapshot. Clearing the log afterwards leaves the queued fault in place.
        arm_failure(objects_path(), c.fault_status, c.drop_after_apply);
        host().service().clear_requests();
        VaultSyncApplyState state;
        const VaultSyncPhaseExit exit
            = vault_sync_apply_remote_delete(*p, state, delete_action(*p, folder->object_id, row));
        ASSERT_TRUE(exit);
        EXPECT_FALSE(exit->ok);
        EXPECT_EQ(exit->http_status, c.status);
        // Only the engine's authorization test needs this flag: the stale generation alone.
        EXPECT_EQ(exit->authorization_generation_failure, c.fault_status == 409);
        // An empty message in the table means the wording is left open: the comparison then holds
        // by itself, and the next check only asks that some message is present.
        const QString message
            = QString::fromUtf8(c.message).isEmpty() ? exit->message : QString::fromUtf8(c.message);
        EXPECT_EQ(exit->message, message);
        EXPECT_FALSE(exit->message.isEmpty());
        ASSERT_EQ(exit->conditions.size(), 1u);
        EXPECT_EQ(exit->conditions.front().category, QStringLiteral("remote-mutation"));
        EXPECT_EQ(exit->conditions.front().reason, QString::fromUtf8(c.reason));
        EXPECT_EQ(exit->conditions.front().message, exit->message);
        EXPECT_EQ(writes(objects_path(), "DELETE").size(), 1);
        const auto left = only_intent();
        EXPECT_EQ(left.has_value(), c.intent_kept);
        if (left) {
            EXPECT_EQ(left->mutation_state, QStringLiteral("prepared"));
        }
        EXPECT_EQ(pending_in_vault(folder->object_id), c.applied_in_vault);
        EXPECT_EQ(pending_in_vault(child->object_id), c.applied_in_vault);
        EXPECT_EQ(state.deletions, 0);
        EXPECT_FALSE(state.stop_after_action);
        // Leftovers would disturb the next case. With a second intent in the store only_intent()
        // returns nothing, and an old row would be loaded into the next pass.
        if (left) {
            ASSERT_TRUE(store->remove_vault_sync_mutation_intent(left->intent_id));
        }
        ASSERT_TRUE(store->remove_vault_sync_item(QString::fromUtf8(kRoot), row.relative_path));
    }
}

// The answer was lost, so the next pass's recovery finds the item in Vault Trash and counts the
// deletion as done: the vault sees the request once.
TEST_F(VaultSyncApplyRemoteTest, LostVaultTrashReplyIsSettledByTheNextPassWithoutASecondRequest)
{
    const auto file = peer().file(scope.object_id, QStringLiteral("gone.txt"), "x");
    ASSERT_TRUE(file);
    const DesktopVaultSyncItem row = track(
        QStringLiteral("gone.txt"), file->object_id, QStringLiteral("file"), scope.object_id);
    auto p = pass();
    // Only the reply is lost. With no status set, the vault handles the request normally.
    DevFault lost;
    lost.drop_after_apply = true;
    host().service().queue_fault(objects_path(), lost);
    VaultSyncApplyState state;
    ASSERT_TRUE(vault_sync_apply_remote_delete(*p, state, delete_action(*p, file->object_id, row)));
    ASSERT_EQ(host().service().requests_to(objects_path()).size(), 1);
    // The service had answered 200, so the deletion was accepted although the pass saw a failure.
    EXPECT_EQ(host().service().requests_to(objects_path()).front().unanswered_status, 200);
    EXPECT_EQ(only_intent()->mutation_state, QStringLiteral("prepared"));

    // A second pass over the same database takes a new snapshot, in which the file is already
    // pending deletion. Recovery compares that with the prepared intent it finds in the store.
    auto next = pass();
    EXPECT_TRUE(vault_sync_recover_mutation_intents(*next));
    EXPECT_EQ(only_intent()->mutation_state, QStringLiteral("committed"));
    // The log has not been cleared since the first attempt, so a count of one means that recovery
    // settled the intent without sending another deletion.
    EXPECT_EQ(writes(objects_path(), "DELETE").size(), 1);
}

TEST_F(VaultSyncApplyRemoteTest, ItemRecreatedRightAfterTheVaultAcceptedIsRestoredThere)
{
    const auto file = peer().file(scope.object_id, QStringLiteral("back.txt"), "x");
    ASSERT_TRUE(file);
    const DesktopVaultSyncItem row = track(
        QStringLiteral("back.txt"), file->object_id, QStringLiteral("file"), scope.object_id);
    VaultSyncWorkerContext c = context();
    bool recreated = false;
    // The file is written after the vault has accepted the deletion but before the result is
    // returned. The check made before sending has thus already passed, and only a second look
    // after the reply can notice the file.
    c.delete_object_override
        = [&](const QString &vault_id, const VaultDeleteObjectRequest &request) {
              const VaultMutationResult result = real_client().delete_object(vault_id, request);
              // The user saves the file again while the answer is on its way.
              write_local(QStringLiteral("back.txt"), "new");
              recreated = result.ok;
              return result;
          };
    auto p = pass(c);
    VaultSyncApplyState state;
    const VaultSyncPhaseExit exit
        = vault_sync_apply_remote_delete(*p, state, delete_action(*p, file->object_id, row));
    // Makes sure that the deletion was accepted first. Had the vault refused it, the checks below
    // would be looking at a different situation.
    ASSERT_TRUE(recreated);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->message,
        QStringLiteral("The local item reappeared during Vault Trash and was restored in Vault."));
    EXPECT_TRUE(exit->conditions.empty());
    EXPECT_FALSE(pending_in_vault(file->object_id));
    // The deletion is undone by exactly one restore request. The intent is then removed, since
    // there is no deletion left to settle.
    EXPECT_EQ(writes(restore_path(), "POST").size(), 1);
    EXPECT_TRUE(intents().empty());
    const auto saved = tracked_row(QStringLiteral("back.txt"));
    ASSERT_TRUE(saved);
    // The row was saved with a missing mark of 1234. The file is back, so the mark must be
    // cleared, or the row would still describe the file as missing.
    EXPECT_EQ(saved->local_missing_since_ms, 0);
    EXPECT_EQ(state.deletions, 0);
    EXPECT_FALSE(state.stop_after_action);
}

TEST_F(VaultSyncApplyRemoteTest, FailedRestoreOfARecreatedItemKeepsTheCommittedIntent)
{
    const auto file = peer().file(scope.object_id, QStringLiteral("back.txt"), "x");
    ASSERT_TRUE(file);
    const DesktopVaultSyncItem row = track(
        QStringLiteral("back.txt"), file->object_id, QStringLiteral("file"), scope.object_id);
    VaultSyncWorkerContext c = context();
    c.delete_object_override
        = [&](const QString &vault_id, const VaultDeleteObjectRequest &request) {
              const VaultMutationResult result = real_client().delete_object(vault_id, request);
              write_local(QStringLiteral("back.txt"), "new");
              return result;
          };
    auto p = pass(c);
    // Queued for the restore path alone, so the deletion before it still succeeds and only the
    // attempt to undo it fails.
    DevFault refused;
    refused.status = 500;
    refused.body = R"({"error":"internal_error","message":"No restore."})";
    host().service().queue_fault(restore_path(), refused);
    VaultSyncApplyState state;
    const VaultSyncPhaseExit exit
        = vault_sync_apply_remote_delete(*p, state, delete_action(*p, file->object_id, row));
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->message, QStringLiteral("Could not restore Vault object."));
    EXPECT_EQ(exit->http_status, 500);
    ASSERT_EQ(exit->conditions.size(), 1u);
    EXPECT_EQ(exit->conditions.front().severity, QStringLiteral("warning"));
    EXPECT_EQ(exit->conditions.front().reason, QStringLiteral("local-delete-compensation-failed"));
    // The vault and the local folder now disagree: the item is in the Vault Trash while the file
    // exists. The committed intent is the stored record of that, so it must not be dropped here.
    EXPECT_TRUE(pending_in_vault(file->object_id));
    ASSERT_TRUE(only_intent());
    EXPECT_EQ(only_intent()->mutation_state, QStringLiteral("committed"));
}

// Each case breaks one condition that a local deletion must still meet just before the request.
// All of them end with the same condition reason, with no request and no stored intent.
struct RecheckCase
{
    const char *label;
    bool restore_local_deletes;
    bool generation_moved_on;
    bool recreate_source;
    bool recreate_current;
    bool blank_object_id;
    bool no_local_path;
    const char *message;
};

TEST_F(VaultSyncApplyRemoteTest, VaultTrashIsNotSentWhenTheLocalDeletionNoLongerHolds)
{
    const RecheckCase cases[] = {
        { "restore local deletes is on", true, false, false, false, false, false,
            "The Vault Sync root or delete policy changed before deletion." },
        { "the workspace context moved on", false, true, false, false, false, false,
            "The Vault Sync root or delete policy changed before deletion." },
        { "the file is back at its tracked path", false, false, true, false, false, false,
            "The locally deleted path reappeared before Vault Trash was applied." },
        { "the file is back where the vault tree puts it", false, false, false, true, false, false,
            "The locally deleted path reappeared before Vault Trash was applied." },
        { "no object id", false, false, false, false, true, false,
            "The locally deleted item changed before Vault Trash." },
        // Nothing names where the item was, so nothing proves it is gone: the root is no item.
        { "no local path at all", false, false, false, false, false, true,
            "The locally deleted path could not be rechecked safely." },
    };
    const auto file = peer().file(scope.object_id, QStringLiteral("f.txt"), "x");
    ASSERT_TRUE(file);
    const DesktopVaultSyncItem row
        = track(QStringLiteral("f.txt"), file->object_id, QStringLiteral("file"), scope.object_id);
    for (const RecheckCase &c : cases) {
        SCOPED_TRACE(c.label);
        VaultSyncWorkerContext ctx = context();
        ctx.restore_local_deletes = c.restore_local_deletes;
        // The callback accepts 7 alone, so the check passes only if the pass asks about the
        // generation in its own context. With generation_moved_on it rejects that one as well.
        ctx.context_generation = 7;
        ctx.context_generation_is_current
            = [&](std::uint64_t g) { return !c.generation_moved_on && g == 7; };
        auto p = pass(ctx);
        Action action = delete_action(*p, file->object_id, row);
        // A second place where the item could be, besides the tracked "f.txt". Both have to be
        // absent, and two separate cases bring the file back at one or the other.
        action.delete_local_relative_path = QStringLiteral("elsewhere/f.txt");
        // Spaces must count as no id. The id in the tracking row is cleared too, so that it cannot
        // stand in for the blank one.
        if (c.blank_object_id) {
            action.object_id = QStringLiteral("  ");
            action.tracking_item.object_id.clear();
        }
        if (c.no_local_path) {
            // With both paths cleared the recheck has no relative path to look at, even though
            // action.local_path is still set. The pass must then refuse, and not take the item's
            // absence for granted.
            action.source_local_relative_path.clear();
            action.delete_local_relative_path.clear();
        }
        // Written after the pass was built, so the scan saw the file as missing and only the
        // recheck on disk can find it.
        if (c.recreate_source)
            write_local(QStringLiteral("f.txt"));
        if (c.recreate_current) {
            ASSERT_TRUE(QDir().mkpath(local(QStringLiteral("elsewhere"))));
            write_local(QStringLiteral("elsewhere/f.txt"));
        }
        host().service().clear_requests();
        VaultSyncApplyState state;
        const VaultSyncPhaseExit exit = vault_sync_apply_remote_delete(*p, state, action);
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->message, QString::fromUtf8(c.message));
        ASSERT_EQ(exit->conditions.size(), 1u);
        EXPECT_EQ(exit->conditions.front().category, QStringLiteral("local-filesystem"));
        EXPECT_EQ(exit->conditions.front().reason, QStringLiteral("local-delete-path-changed"));
        // With a blank id the condition carries a general wording while the exit keeps the
        // specific one. In the other cases the two are equal.
        EXPECT_EQ(exit->conditions.front().message,
            c.blank_object_id ? QStringLiteral("Vault Sync skipped this item.")
                              : QString::fromUtf8(c.message));
        EXPECT_TRUE(writes(objects_path(), "DELETE").isEmpty());
        EXPECT_TRUE(intents().empty());
        // Removes what a case may have created, since a file left behind would make the next case
        // fail for the wrong reason.
        QFile::remove(local(QStringLiteral("f.txt")));
        QDir(local(QStringLiteral("elsewhere"))).removeRecursively();
    }
}

// A folder where the deleted file was, or a file where the deleted folder was, is a new item:
// the deleted one goes to the Vault Trash all the same, and the new one stays where it is.
TEST_F(VaultSyncApplyRemoteTest, AnItemOfTheOtherKindInTheDeletedPlaceDoesNotHoldBackItsVaultTrash)
{
    // Runs both directions, file to folder and folder to file. Names, rows and apply state are
    // separate for each, so the deletion counter is 1 both times.
    for (const bool was_folder : { false, true }) {
        SCOPED_TRACE(was_folder ? "a file where the folder was" : "a folder where the file was");
        const QString name = was_folder ? QStringLiteral("was-folder") : QStringLiteral("was-file");
        QString object_id;
        if (was_folder) {
            const auto made = peer().folder(scope.object_id, name);
            ASSERT_TRUE(made);
            object_id = made->object_id;
        } else {
            const auto made = peer().file(scope.object_id, name, "x");
            ASSERT_TRUE(made);
            object_id = made->object_id;
        }
        const DesktopVaultSyncItem row = track(name, object_id,
            was_folder ? QStringLiteral("folder") : QStringLiteral("file"), scope.object_id);
        // The new item is created before the pass, so the scan already sees something at the
        // tracked path. The folder is not empty, and the last two checks confirm that whichever
        // item is there survives.
        if (was_folder)
            write_local(name, "new file");
        else
            ASSERT_TRUE(QDir().mkpath(local(name + QStringLiteral("/inside"))));
        auto p = pass(context());
        VaultSyncApplyState state;
        const VaultSyncPhaseExit exit
            = vault_sync_apply_remote_delete(*p, state, delete_action(*p, object_id, row));
        EXPECT_FALSE(exit) << (exit ? exit->message.toStdString() : std::string());
        EXPECT_TRUE(pending_in_vault(object_id));
        EXPECT_EQ(state.deletions, 1);
        EXPECT_TRUE(state.stop_after_action);
        EXPECT_EQ(QFileInfo(local(name)).isDir(), !was_folder);
        EXPECT_EQ(QFileInfo(local(name)).isFile(), was_folder);
    }
}

struct GuardCase
{
    const char *label;
    // Applied to the snapshot items after the pass built its tree from them.
    std::function<void(
        std::vector<vault::VaultSyncItem> &, const QString &folder, const QString &child)>
        damage;
};

// A snapshot that cannot prove the whole subtree sends no Vault Trash at all.
TEST_F(VaultSyncApplyRemoteTest, VaultTrashOfASubtreeTheSnapshotCannotProveSendsNothing)
{
    const auto folder = peer().folder(scope.object_id, QStringLiteral("Guarded"));
    ASSERT_TRUE(folder);
    const auto child = peer().folder(folder->object_id, QStringLiteral("Inner"));
    ASSERT_TRUE(child);
    const DesktopVaultSyncItem row = track(
        QStringLiteral("Guarded"), folder->object_id, QStringLiteral("folder"), scope.object_id);
    // Returns a reference into the vector so that a case can edit the item in place. The id must
    // be present, because the result of the search is dereferenced directly. The reference is lost
    // once the vector grows.
    const auto find = [](std::vector<vault::VaultSyncItem> &items,
                          const QString &id) -> vault::VaultSyncItem & {
        return *std::find_if(items.begin(), items.end(),
            [&](const vault::VaultSyncItem &i) { return i.object_id == id; });
    };
    // Each entry makes the snapshot unreliable in one way. The first damages an item that is not
    // in the folder at all, which shows that the whole list has to be sound before a subtree is
    // trusted.
    const GuardCase cases[] = {
        { "an item elsewhere with an empty parent id",
            [](auto &items, const QString &, const QString &) {
                vault::VaultSyncItem stray;
                stray.object_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
                items.push_back(stray);
            } },
        { "a duplicated object id",
            [&](auto &items, const QString &, const QString &c) {
                // Appends a copy of an element of the same vector. That is allowed even when
                // push_back has to reallocate, as the standard library handles an argument that
                // lies inside the container.
                items.push_back(find(items, c));
            } },
        { "a parent cycle below the deleted folder",
            [&](auto &items, const QString &f, const QString &c) {
                // Closes a ring: the new item's parent is the child, and the folder's parent
                // becomes the new item, so a walk would run folder, child, new item and folder
                // again. find() is called anew after push_back, which may have moved the elements.
                vault::VaultSyncItem loop = find(items, c);
                loop.object_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
                loop.parent_object_id = c;
                items.push_back(loop);
                find(items, f).parent_object_id = loop.object_id;
            } },
        { "version 0 in the subtree",
            [&](auto &items, const QString &, const QString &c) {
                // Vault objects start at version 1 and generation 1, so a 0 here or in the next
                // case cannot be used as a precondition.
                find(items, c).object_version = 0;
            } },
        { "generation 0 in the subtree",
            [&](auto &items, const QString &, const QString &c) {
                find(items, c).metadata_generation = 0;
            } },
    };
    for (const GuardCase &c : cases) {
        SCOPED_TRACE(c.label);
        // The damage is done to this pass's items alone, so each case starts from a sound tree.
        // The action is built before the damage and keeps a good copy of the folder.
        auto p = pass();
        const Action action = delete_action(*p, folder->object_id, row);
        ASSERT_TRUE(p->remote_tree_items);
        c.damage(*p->remote_tree_items, folder->object_id, child->object_id);
        // An empty result means "cannot be proved", and the apply step must stop on it. A partial
        // list would leave the omitted descendants without a guard.
        EXPECT_TRUE(
            vault_sync_expected_delete_subtree(*p->remote_tree_items, folder->object_id).empty());
        host().service().clear_requests();
        VaultSyncApplyState state;
        const VaultSyncPhaseExit exit = vault_sync_apply_remote_delete(*p, state, action);
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->message,
            QStringLiteral("Vault Sync could not guard the complete Vault Trash subtree."));
        EXPECT_TRUE(exit->conditions.empty());
        EXPECT_TRUE(writes(objects_path(), "DELETE").isEmpty());
        EXPECT_TRUE(intents().empty());
    }
    EXPECT_FALSE(pending_in_vault(folder->object_id));
}

// ---- renames and moves ----------------------------------------------------------------------

static QString sha256_hex(const QByteArray &bytes)
{
    return VaultSyncPeer::plaintext_sha256_of(bytes);
}

TEST_F(VaultSyncApplyRemoteTest, RenameSealsTheNewNameAtTheNextGenerationAndCommitsTracking)
{
    // Sets up a rename as the scan would find it: the row says "old.txt", the disk has only
    // "new.txt" with the same content, and the vault still holds the old name.
    const auto file = peer().file(scope.object_id, QStringLiteral("old.txt"), "hello");
    ASSERT_TRUE(file);
    DesktopVaultSyncItem row = track(
        QStringLiteral("old.txt"), file->object_id, QStringLiteral("file"), scope.object_id);
    write_local(QStringLiteral("new.txt"), "hello");
    // Taken before the rename, since this metadata is compared below with what the vault holds
    // afterwards.
    const auto before = peer().object(file->object_id);
    ASSERT_TRUE(before);
    const QJsonObject old_metadata = before->metadata;
    std::vector<std::vector<IntentSeen>> seen;
    VaultSyncWorkerContext c = context();
    c.rename_object_override
        = [&](const QString &vault_id, const VaultRenameObjectRequest &request) {
              seen.push_back(intents());
              return real_client().rename_object(vault_id, request);
          };
    auto p = pass(c);
    const int generation = node(*p, file->object_id).item->metadata_generation;
    Action action = relocation_action(
        *p, ActionKind::RenameRemote, file->object_id, row, QStringLiteral("new.txt"));
    // The digest is given in upper case on purpose: comparing it with the file's own digest must
    // not depend on letter case.
    action.content_sha256 = sha256_hex("hello").toUpper();
    VaultSyncApplyState state;
    // Puts the old row in the queue of pending saves, as an earlier step of the pass might have
    // done. A successful rename must take it out again.
    state.pending_tracking_saves.push_back(row);
    const VaultSyncPhaseExit exit = vault_sync_apply_remote_rename(*p, state, action);
    // The text after << is evaluated only when the assertion fails, that is, when exit holds a
    // value, so reading the message here is valid.
    ASSERT_FALSE(exit) << exit->message.toStdString();

    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen.front().size(), 1u);
    EXPECT_EQ(seen.front().front().kind, QStringLiteral("rename"));
    EXPECT_EQ(seen.front().front().state, QStringLiteral("prepared"));
    EXPECT_TRUE(intents().empty());

    // A rename is sent to the folders path even for a file. It names the generation the snapshot
    // saw, and the vault then stores the new metadata under the next one.
    const QList<QJsonObject> sent = writes(folders_path(), "POST");
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent.front().value(QStringLiteral("sync_mutation_protocol_version")).toInt(), 2);
    EXPECT_EQ(
        sent.front().value(QStringLiteral("expected_metadata_generation")).toInt(), generation);
    const QJsonObject held = vault_object(file->object_id);
    EXPECT_EQ(held.value(QStringLiteral("metadata_generation")).toInt(), generation + 1);
    const auto opened = opened_metadata(held.value(QStringLiteral("encrypted_metadata")).toObject(),
        scope.object_id, QStringLiteral("file"), file->object_id);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->value(QStringLiteral("name")).toString(), QStringLiteral("new.txt"));
    EXPECT_EQ(opened->value(QStringLiteral("base_name")).toString(), QStringLiteral("new"));
    EXPECT_EQ(opened->value(QStringLiteral("extension")).toString(), QStringLiteral("txt"));
    // Everything else the metadata held (size, digest, format) travels with the new name.
    QJsonObject rest = *opened;
    QJsonObject was = old_metadata;
    // Takes the three name fields out of both copies, so that what is left must be equal. A rename
    // that rebuilt the metadata from the name alone would lose the other fields and fail here.
    for (const char *key : { "name", "base_name", "extension" }) {
        rest.remove(QString::fromUtf8(key));
        was.remove(QString::fromUtf8(key));
    }
    EXPECT_EQ(rest, was);
    // Guards the comparison above, which would also hold if both objects were empty.
    EXPECT_FALSE(rest.isEmpty());

    EXPECT_FALSE(tracked_row(QStringLiteral("old.txt")));
    const auto moved = tracked_row(QStringLiteral("new.txt"));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->object_id, file->object_id);
    EXPECT_EQ(moved->metadata_generation, generation + 1);
    EXPECT_EQ(moved->local_native_identity, identity(QStringLiteral("new.txt")));
    EXPECT_EQ(moved->local_missing_since_ms, 0);
    // The end-of-pass save must not write the old row back.
    EXPECT_TRUE(state.pending_tracking_saves.empty());
    EXPECT_TRUE(state.stop_after_action);
    EXPECT_TRUE(p->result.conditions.empty());
}

TEST_F(VaultSyncApplyRemoteTest, FolderMovedIntoAFolderMadeInThisPassRebasesTheFolderMap)
{
    const auto a = peer().folder(scope.object_id, QStringLiteral("A"));
    ASSERT_TRUE(a);
    const auto x = peer().folder(a->object_id, QStringLiteral("x"));
    // "Ab" begins with the same letter as the moved folder "A" but is not inside it. Rewriting
    // paths must respect the slash: "A/x" becomes "Dest/A/x", while "Ab" stays as it is.
    const auto sibling = peer().folder(scope.object_id, QStringLiteral("Ab"));
    ASSERT_TRUE(x && sibling);
    const DesktopVaultSyncItem row_a
        = track(QStringLiteral("A"), a->object_id, QStringLiteral("folder"), scope.object_id);
    track(QStringLiteral("A/x"), x->object_id, QStringLiteral("folder"), a->object_id);
    track(QStringLiteral("Ab"), sibling->object_id, QStringLiteral("folder"), scope.object_id);
    // The local side is already in its final shape, with A and its child below Dest. In the vault,
    // A is still at the top and Dest does not exist.
    ASSERT_TRUE(QDir().mkpath(local(QStringLiteral("Dest/A/x"))));
    ASSERT_TRUE(QDir().mkpath(local(QStringLiteral("Ab"))));
    auto p = pass();
    VaultSyncApplyState state;
    Action dest;
    dest.kind = ActionKind::CreateRemoteFolder;
    dest.relative_path = dest.local_relative_path = QStringLiteral("Dest");
    dest.local_path = local(QStringLiteral("Dest"));
    dest.name = QStringLiteral("Dest");
    // Must come before the move, because this is what puts the id of "Dest" in the folder map.
    ASSERT_FALSE(vault_sync_apply_create_remote_dir(*p, state, dest));
    const QString dest_id = p->remote_folder_ids.value(QStringLiteral("Dest"));
    ASSERT_FALSE(dest_id.isEmpty());

    Action move = relocation_action(
        *p, ActionKind::MoveRemote, a->object_id, row_a, QStringLiteral("Dest/A"));
    // Leaves the parent id empty, as it would be for a folder with no id at planning time. The
    // move has to find it through the parent path "Dest".
    move.parent_object_id = QString();
    const VaultSyncPhaseExit exit = vault_sync_apply_remote_move(*p, state, move);
    ASSERT_FALSE(exit) << exit->message.toStdString();
    EXPECT_EQ(
        vault_object(a->object_id).value(QStringLiteral("parent_object_id")).toString(), dest_id);
    // The first POST to this path created Dest, so the move is the last one. It names the new
    // parent and also the old one, which the vault can check before it moves anything.
    const QJsonObject sent = writes(folders_path(), "POST").last();
    EXPECT_EQ(sent.value(QStringLiteral("parent_object_id")).toString(), dest_id);
    EXPECT_EQ(sent.value(QStringLiteral("expected_parent_object_id")).toString(), scope.object_id);

    EXPECT_EQ(p->remote_folder_ids.value(QStringLiteral("Dest/A")), a->object_id);
    EXPECT_EQ(p->remote_folder_ids.value(QStringLiteral("Dest/A/x")), x->object_id);
    EXPECT_FALSE(p->remote_folder_ids.contains(QStringLiteral("A")));
    EXPECT_FALSE(p->remote_folder_ids.contains(QStringLiteral("A/x")));
    EXPECT_EQ(p->remote_folder_ids.value(QStringLiteral("Ab")), sibling->object_id);
    EXPECT_EQ(p->remote_folder_ids.value(QStringLiteral("Dest")), dest_id);

    const auto moved = tracked_row(QStringLiteral("Dest/A"));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->parent_object_id, dest_id);
    // The snapshot's node keeps the generation from before the move, and the row is one ahead
    // because a move seals the metadata again. The child's row only changes its path and keeps its
    // object id.
    EXPECT_EQ(moved->metadata_generation, node(*p, a->object_id).item->metadata_generation + 1);
    ASSERT_TRUE(tracked_row(QStringLiteral("Dest/A/x")));
    EXPECT_EQ(tracked_row(QStringLiteral("Dest/A/x"))->object_id, x->object_id);
    EXPECT_FALSE(tracked_row(QStringLiteral("A")));
    EXPECT_FALSE(tracked_row(QStringLiteral("A/x")));
    EXPECT_TRUE(tracked_row(QStringLiteral("Ab")));
    // The new folder's row still waits for the end-of-pass save.
    ASSERT_EQ(state.pending_tracking_saves.size(), 1u);
    EXPECT_EQ(state.pending_tracking_saves.front().object_id, dest_id);
    EXPECT_TRUE(state.stop_after_action);
    EXPECT_TRUE(intents().empty());
}

// One way a relocation request can fail, with the condition reason, the status and whether the
// intent must survive.
struct RelocationFailureCase
{
    const char *label;
    bool peer_renames_first;
    int fault_status;
    bool drop_after_apply;
    const char *reason;
    int status;
    bool intent_kept;
};

TEST_F(VaultSyncApplyRemoteTest, RefusedOrLostRelocationKeepsItsIntentOnlyWhenTheOutcomeIsUnknown)
{
    // Follows the same rule as for the Vault Trash: a 409 is a certain refusal and drops the
    // intent, while a 500 or a missing reply keeps it, since the vault may have applied the
    // change.
    const RelocationFailureCase cases[] = {
        { "renamed by another device first (409)", true, 0, false, "relocation-remote-conflict",
            409, false },
        { "server error (500)", false, 500, false, "relocation-remote-failed", 500, true },
        { "reply lost after the vault applied it", false, 0, true, "relocation-remote-failed", 0,
            true },
        { "authorization generation stale (409)", false, 409, false, "relocation-remote-conflict",
            409, false },
    };
    int n = 0;
    for (const RelocationFailureCase &c : cases) {
        SCOPED_TRACE(c.label);
        // Gives each case its own pair of names, f1.txt and g1.txt, then f2.txt and g2.txt. Files
        // and rows of earlier cases are not removed, so shared names would collide.
        const QString before = QStringLiteral("f%1.txt").arg(++n);
        const QString after = QStringLiteral("g%1.txt").arg(n);
        const auto file = peer().file(scope.object_id, before, "z");
        ASSERT_TRUE(file);
        const DesktopVaultSyncItem row
            = track(before, file->object_id, QStringLiteral("file"), scope.object_id);
        write_local(after, "z");
        auto p = pass();
        const Action action
            = relocation_action(*p, ActionKind::RenameRemote, file->object_id, row, after);
        if (c.peer_renames_first) {
            // The peer's rename moves the object's metadata on after the snapshot was taken, so
            // the generation this pass expects is out of date and the vault refuses.
            ASSERT_TRUE(peer().rename(file->object_id, QStringLiteral("theirs.txt")));
        }
        arm_failure(folders_path(), c.fault_status, c.drop_after_apply);
        host().service().clear_requests();
        VaultSyncApplyState state;
        const VaultSyncPhaseExit exit = vault_sync_apply_remote_rename(*p, state, action);
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->http_status, c.status);
        EXPECT_EQ(exit->authorization_generation_failure, c.fault_status == 409);
        EXPECT_FALSE(exit->message.isEmpty());
        ASSERT_EQ(exit->conditions.size(), 1u);
        EXPECT_EQ(exit->conditions.front().reason, QString::fromUtf8(c.reason));
        EXPECT_EQ(exit->conditions.front().message, exit->message);
        EXPECT_EQ(writes(folders_path(), "POST").size(), 1);
        const auto left = only_intent();
        EXPECT_EQ(left.has_value(), c.intent_kept);
        if (left) {
            EXPECT_EQ(left->mutation_kind, QStringLiteral("rename"));
            EXPECT_EQ(left->mutation_state, QStringLiteral("prepared"));
            // The intent records both the destination path and the identity of the file there, so
            // the stored change stays tied to that very file and not just to a name.
            EXPECT_EQ(left->destination_local_relative_path, after);
            EXPECT_EQ(left->destination_native_identity, identity(after));
            // Only the intent has to go before the next case, because only_intent() works with a
            // single stored one.
            ASSERT_TRUE(store->remove_vault_sync_mutation_intent(left->intent_id));
        }
        // Tracking moves only with a committed relocation.
        EXPECT_TRUE(tracked_row(before));
        EXPECT_FALSE(tracked_row(after));
        EXPECT_FALSE(state.stop_after_action);
    }
}

// One change that makes the planned relocation invalid. The change function may alter the disk,
// the action or the context, and none of these may lead to a request or a stored intent.
struct EndpointCase
{
    const char *label;
    std::function<void(VaultSyncApplyRemoteTest &, Action &, VaultSyncWorkerContext &)> change;
    const char *message; // empty: the hashing's own error
    bool condition;
};

TEST_F(VaultSyncApplyRemoteTest, RelocationIsNotSentWhenEitherLocalEndpointChanged)
{
    const auto file = peer().file(scope.object_id, QStringLiteral("src.txt"), "body");
    ASSERT_TRUE(file);
    const DesktopVaultSyncItem row = track(
        QStringLiteral("src.txt"), file->object_id, QStringLiteral("file"), scope.object_id);
    const EndpointCase cases[] = {
        { "the root context moved on",
            [](auto &, Action &, VaultSyncWorkerContext &c) {
                c.context_generation_is_current = [](std::uint64_t) { return false; };
            },
            "The Vault Sync root or policy changed before the mutation.", true },
        { "another file took the destination",
            [](auto &t, Action &, VaultSyncWorkerContext &) {
                // Renames a second file over the destination, so path and content stay the same
                // and only the identity differs. Writing to dst.txt directly would keep the same
                // file and not produce this case.
                t.write_local(QStringLiteral("other.txt"), "body");
                ASSERT_EQ(
                    ::rename(QFile::encodeName(t.local(QStringLiteral("other.txt"))).constData(),
                        QFile::encodeName(t.local(QStringLiteral("dst.txt"))).constData()),
                    0);
            },
            "The relocation destination changed after it was scanned.", true },
        { "the destination is not the kind planned",
            [](auto &, Action &a, VaultSyncWorkerContext &) { a.is_folder = true; },
            "The relocation destination is no longer available.", true },
        { "the old name came back",
            [](auto &t, Action &, VaultSyncWorkerContext &) {
                // A file at the old path means that the item may have been copied and not moved,
                // so the source is no longer free as planned.
                t.write_local(QStringLiteral("src.txt"));
            },
            "The relocation source binding changed after it was scanned.", true },
        { "the item that took the old name is gone",
            [](auto &t, Action &a, VaultSyncWorkerContext &) {
                // States that another item was seen at the old path. The path is empty on disk, so
                // the expected replacement is missing, and that counts as a change just as an
                // unexpected file does.
                a.source_replacement_native_identity = t.identity(QStringLiteral("dst.txt"));
            },
            "The relocation source binding changed after it was scanned.", true },
        { "the content is not what the scan hashed",
            [](auto &, Action &a, VaultSyncWorkerContext &) {
                // Has the length and form of a digest but does not match the content, so the
                // refusal comes from comparing it with the file.
                a.content_sha256 = QString(64, QLatin1Char('0'));
            },
            "The relocation destination contents changed after it was scanned.", true },
        { "the file was rewritten after the scan",
            [](auto &t, Action &a, VaultSyncWorkerContext &) {
                // Takes the digest of the old content and then rewrites the file in place. Its
                // identity is unchanged, so only a look at the content or the file's state can
                // reveal the rewrite.
                a.content_sha256 = sha256_hex("body");
                t.write_local(QStringLiteral("dst.txt"), "longer body");
            },
            "", true },
        { "no object id for the item",
            [](auto &, Action &a, VaultSyncWorkerContext &) {
                // Clears the id in both places that could name the object. This is the one case
                // that reports no condition, since no local path is at fault.
                a.object_id.clear();
                a.remote_item.object_id.clear();
            },
            "Vault Sync could not resolve the relocation destination.", false },
    };
    for (const EndpointCase &c : cases) {
        SCOPED_TRACE(c.label);
        QFile::remove(local(QStringLiteral("src.txt")));
        QFile::remove(local(QStringLiteral("dst.txt")));
        write_local(QStringLiteral("dst.txt"), "body");
        VaultSyncWorkerContext ctx = context();
        // The first pass serves only to build the action from a sound state. After the change a
        // second pass is made from the same context object, so that edits to the context take
        // effect too.
        auto p0 = pass(ctx);
        Action action = relocation_action(
            *p0, ActionKind::RenameRemote, file->object_id, row, QStringLiteral("dst.txt"));
        c.change(*this, action, ctx);
        auto p = pass(ctx);
        host().service().clear_requests();
        VaultSyncApplyState state;
        const VaultSyncPhaseExit exit = action.kind == ActionKind::MoveRemote
            ? vault_sync_apply_remote_move(*p, state, action)
            : vault_sync_apply_remote_rename(*p, state, action);
        ASSERT_TRUE(exit);
        if (*c.message) {
            EXPECT_EQ(exit->message, QString::fromUtf8(c.message));
        }
        EXPECT_FALSE(exit->message.isEmpty());
        ASSERT_EQ(exit->conditions.size(), c.condition ? 1u : 0u);
        if (c.condition) {
            EXPECT_EQ(exit->conditions.front().category, QStringLiteral("local-filesystem"));
            EXPECT_EQ(
                exit->conditions.front().reason, QStringLiteral("relocation-endpoint-changed"));
            EXPECT_EQ(exit->conditions.front().message, exit->message);
        }
        EXPECT_TRUE(writes(folders_path(), "POST").isEmpty());
        EXPECT_TRUE(intents().empty());
    }
}

// A move into a folder the vault does not hold yet is skipped as an upload there would be: the
// rest of the pass goes on, and nothing is sent or stored for the move.
TEST_F(VaultSyncApplyRemoteTest, AMoveIntoAFolderTheVaultLacksIsSkippedAndThePassGoesOn)
{
    // The local side is an ordinary relocation from src.txt to dst.txt. What makes the move
    // impossible is the parent that the action names below.
    const auto file = peer().file(scope.object_id, QStringLiteral("src.txt"), "body");
    ASSERT_TRUE(file);
    const DesktopVaultSyncItem row
        = track(QStringLiteral("src.txt"), file->object_id, QStringLiteral("file"), scope.object_id);
    write_local(QStringLiteral("dst.txt"), "body");
    auto p = pass(context());
    Action action = relocation_action(
        *p, ActionKind::MoveRemote, file->object_id, row, QStringLiteral("dst.txt"));
    // This path is not in the folder map and the id is cleared, so neither way of finding the
    // parent works. The result is a skip with a condition and not an exit, unlike the failures
    // above.
    action.parent_relative_path = QStringLiteral("nowhere");
    action.parent_object_id.clear();
    host().service().clear_requests();
    VaultSyncApplyState state;
    EXPECT_FALSE(vault_sync_apply_remote_move(*p, state, action));
    EXPECT_EQ(state.skipped, 1);
    EXPECT_FALSE(state.stop_after_action);
    ASSERT_EQ(p->result.conditions.size(), 1u);
    EXPECT_EQ(p->result.conditions.front().reason, QStringLiteral("missing-remote-parent-folder"));
    EXPECT_TRUE(intents().empty());
    // Checks the whole log and not just the folders path, so a write to any other path would fail
    // the test as well.
    for (const auto &request : host().service().requests())
        EXPECT_EQ(request.method, QByteArray("GET")) << request.path.toStdString();
}

// A case-only rename seen through a volume that ignores case still answers at the old name, and
// only there may the old name resolve to the renamed file itself (a hard link stands in here).
TEST_F(VaultSyncApplyRemoteTest, CaseOnlyRenameIsAcceptedOnlyWhereTheVolumeIgnoresCase)
{
    // Runs the same rename, such as cs.txt to CS.TXT, under both path policies. Only the policy
    // differs, so the outcome depends on that setting and not on the disk.
    for (const bool case_insensitive : { false, true }) {
        SCOPED_TRACE(case_insensitive ? "case-insensitive" : "case-sensitive");
        const QString before
            = case_insensitive ? QStringLiteral("ci.txt") : QStringLiteral("cs.txt");
        const QString after = before.toUpper();
        const auto file = peer().file(scope.object_id, before, "c");
        ASSERT_TRUE(file);
        const DesktopVaultSyncItem row
            = track(before, file->object_id, QStringLiteral("file"), scope.object_id);
        write_local(after, "c");
        // Both names now lead to one file with one identity, as a lookup on a case-insensitive
        // volume would show. The link is made before the pass so that the scan meets it too.
        ASSERT_EQ(::link(QFile::encodeName(local(after)).constData(),
                      QFile::encodeName(local(before)).constData()),
            0);
        VaultSyncWorkerContext ctx = context();
        ctx.local_path_policy_override
            = LocalPathPolicy { LocalPathPlatform::Posix, case_insensitive };
        auto p = pass(ctx);
        const Action action
            = relocation_action(*p, ActionKind::RenameRemote, file->object_id, row, after);
        VaultSyncApplyState state;
        const VaultSyncPhaseExit exit = vault_sync_apply_remote_rename(*p, state, action);
        if (case_insensitive) {
            ASSERT_FALSE(exit) << exit->message.toStdString();
            EXPECT_TRUE(tracked_row(after));
        } else {
            // With case sensitivity the old name is a path of its own, and something is still
            // there, so the source does not count as vacated.
            ASSERT_TRUE(exit);
            EXPECT_EQ(exit->message,
                QStringLiteral("The relocation source binding changed after it was scanned."));
        }
    }
}

TEST_F(VaultSyncApplyRemoteTest, RenamedNamesSplitIntoBaseAndExtensionAtTheirLastInnerDot)
{
    // A dot splits the name only with text on both sides, and the last such dot wins: "a.tar.gz"
    // gives "a.tar" and "gz". A leading or trailing dot stays in the base name, and a folder name
    // such as "dir.d" is never split.
    const struct
    {
        const char *name;
        bool folder;
        const char *base;
        const char *extension;
    } cases[] = {
        { ".bashrc", false, ".bashrc", "" },
        { "notes.", false, "notes.", "" },
        { "a.tar.gz", false, "a.tar", "gz" },
        { "plain", false, "plain", "" },
        { "dir.d", true, "dir.d", "" },
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The old names have no dot, so a base name or extension found afterwards must come from
        // the new name.
        const QString before = QStringLiteral("item%1").arg(++n);
        std::optional<QString> id;
        if (c.folder) {
            const auto made = peer().folder(scope.object_id, before);
            ASSERT_TRUE(made);
            id = made->object_id;
            ASSERT_TRUE(QDir().mkpath(local(QString::fromUtf8(c.name))));
        } else {
            const auto made = peer().file(scope.object_id, before, "n");
            ASSERT_TRUE(made);
            id = made->object_id;
            write_local(QString::fromUtf8(c.name), "n");
        }
        const DesktopVaultSyncItem row = track(before, *id,
            c.folder ? QStringLiteral("folder") : QStringLiteral("file"), scope.object_id);
        auto p = pass();
        VaultSyncApplyState state;
        const VaultSyncPhaseExit exit = vault_sync_apply_remote_rename(*p, state,
            relocation_action(*p, ActionKind::RenameRemote, *id, row, QString::fromUtf8(c.name)));
        ASSERT_FALSE(exit) << exit->message.toStdString();
        // Reads the result from the vault's sealed metadata, so the split is checked as other
        // devices would receive it.
        const auto opened = opened_metadata(
            vault_object(*id).value(QStringLiteral("encrypted_metadata")).toObject(),
            scope.object_id, c.folder ? QStringLiteral("folder") : QStringLiteral("file"), *id);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->value(QStringLiteral("name")).toString(), QString::fromUtf8(c.name));
        EXPECT_EQ(opened->value(QStringLiteral("base_name")).toString(), QString::fromUtf8(c.base));
        EXPECT_EQ(
            opened->value(QStringLiteral("extension")).toString(), QString::fromUtf8(c.extension));
    }
}

TEST_F(VaultSyncApplyRemoteTest, UnreadableMetadataOrVanishedTrackingEndThePassWithoutALostChange)
{
    // Two failures on either side of the request: the first comes before anything is sent, the
    // second after the vault has accepted the change.
    const auto file = peer().file(scope.object_id, QStringLiteral("m.txt"), "m");
    ASSERT_TRUE(file);
    const DesktopVaultSyncItem row
        = track(QStringLiteral("m.txt"), file->object_id, QStringLiteral("file"), scope.object_id);
    write_local(QStringLiteral("n.txt"), "m");

    // Metadata that does not open: nothing is sent, nothing stored.
    auto p = pass();
    Action action = relocation_action(
        *p, ActionKind::RenameRemote, file->object_id, row, QStringLiteral("n.txt"));
    // The metadata was sealed with the test's folder as parent. Naming the vault root instead
    // makes decryption fail, although the key and the envelope are unchanged.
    action.remote_item.parent_object_id = vault().root_object_id;
    VaultSyncApplyState state;
    VaultSyncPhaseExit exit = vault_sync_apply_remote_rename(*p, state, action);
    ASSERT_TRUE(exit);
    ASSERT_EQ(exit->conditions.size(), 1u);
    EXPECT_EQ(exit->conditions.front().reason, QStringLiteral("relocation-metadata-failed"));
    EXPECT_EQ(exit->conditions.front().message, exit->message);
    EXPECT_TRUE(writes(folders_path(), "POST").isEmpty());
    EXPECT_TRUE(intents().empty());

    // Applied in the vault, but the pass's tracking no longer holds the row: the intent stays
    // for the next pass's recovery, which finishes the rewrite from its snapshot.
    p = pass();
    action = relocation_action(
        *p, ActionKind::RenameRemote, file->object_id, row, QStringLiteral("n.txt"));
    // Empties only the pass's copy in memory. The database still has the row for "m.txt", and the
    // next pass loads it again.
    p->tracked_items.clear();
    exit = vault_sync_apply_remote_rename(*p, state, action);
    ASSERT_TRUE(exit);
    EXPECT_EQ(
        exit->message, QStringLiteral("Vault Sync tracking changed after the remote relocation."));
    // The vault already has the new name, but the intent is still "prepared" because the tracking
    // rewrite did not take place. Dropping it here would leave the row at the old path with
    // nothing to correct it.
    ASSERT_TRUE(only_intent());
    EXPECT_EQ(only_intent()->mutation_state, QStringLiteral("prepared"));
    auto next = pass();
    const VaultSyncPhaseExit recovered = vault_sync_recover_mutation_intents(*next);
    ASSERT_TRUE(recovered);
    // Recovery ends its pass with an exit, but a successful one: ok is true, and the intent is
    // gone once the row has moved to "n.txt".
    EXPECT_TRUE(recovered->ok) << recovered->message.toStdString();
    EXPECT_TRUE(intents().empty());
    EXPECT_TRUE(tracked_row(QStringLiteral("n.txt")));
    // The log runs through the whole test, so the single POST is the rename of the second part.
    // The first part sent none, and neither did recovery.
    EXPECT_EQ(writes(folders_path(), "POST").size(), 1);
}

TEST(VaultSyncExpectedDeleteSubtree, NamesEveryDescendantSortedWithItsOwnState)
{
    // Builds items with just the five fields that the function copies into its result, so no
    // service or store is needed.
    const auto item
        = [](const char *id, const char *parent, int version, int generation, bool pending) {
              VaultSyncItem i;
              i.object_id = QString::fromUtf8(id);
              i.parent_object_id = QString::fromUtf8(parent);
              i.object_version = version;
              i.metadata_generation = generation;
              i.is_pending_delete = pending;
              return i;
          };
    // The tree is root with d and z, d with b and c, and b with a. The items are listed out of
    // order, with d's grandchild after its children, so the result can depend neither on input
    // order nor on direct parents alone.
    const std::vector<VaultSyncItem> items { item("d", "root", 1, 1, false),
        item("b", "d", 3, 2, false), item("c", "d", 1, 5, true), item("a", "b", 2, 1, false),
        item("z", "root", 1, 1, false) };
    // The spaces around the id must be trimmed before the search. The expected four entries are a,
    // b, c and d, while z is outside the subtree.
    const auto expected = vault_sync_expected_delete_subtree(items, QStringLiteral(" d "));
    ASSERT_EQ(expected.size(), 4u);
    // The fields are object id, parent id, version, generation and pending state. The entry for c
    // keeps its pending flag: a descendant already in the Vault Trash is listed as it is and not
    // left out.
    const VaultDeleteObjectPrecondition want[]
        = { { QStringLiteral("a"), QStringLiteral("b"), 2, 1, false },
              { QStringLiteral("b"), QStringLiteral("d"), 3, 2, false },
              { QStringLiteral("c"), QStringLiteral("d"), 1, 5, true },
              { QStringLiteral("d"), QStringLiteral("root"), 1, 1, false } };
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(expected[i], want[i]) << i;
    // An unknown id gives an empty list, the same answer as for a snapshot that cannot be trusted,
    // so callers need only one check before they refuse.
    EXPECT_TRUE(vault_sync_expected_delete_subtree(items, QStringLiteral("missing")).empty());
    // A leaf is its own whole subtree.
    ASSERT_EQ(vault_sync_expected_delete_subtree(items, QStringLiteral("z")).size(), 1u);
}

TEST(VaultSyncApplyRemoteCrashPoints, TheSeamKnowsThePointsOfVaultChanges)
{
    // Looks each name up in the seam's list of known points. A point that was renamed or dropped
    // there fails here, with its name in the message.
    for (const char *point : { "vault_sync.delete.intent_saved", "vault_sync.delete.accepted",
             "vault_sync.relocation.accepted" })
        EXPECT_TRUE(agent_detail::agent_test_crash_point_is_known(QString::fromUtf8(point)))
            << point;
}

} // namespace vault_sync_apply_remote_test
