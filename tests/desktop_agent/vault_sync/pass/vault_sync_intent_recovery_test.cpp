/*
 * Checks how stored mutation intents are settled, using a live dev service, a SQLite store and a
 * real temporary folder. A test in the first fixture seeds vault folders, loads a snapshot, saves
 * tracking rows and an intent, scans the disk and calls recover(), which passes all of it to
 * vault_sync_settle_mutation_intents and returns the outcome. The order matters, because rows and
 * intents copy versions from the loaded snapshot, and recovery sees the disk as the last scan()
 * left it. The vault is shared by the suite, while the folder, store and client belong to one
 * test. The second fixture runs whole worker passes on such intents while a peer changes the vault
 * between them.
 */
#include "desktop_agent/vault_sync/pass/vault_sync_intent_recovery.h"

#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault/vault_client.h"
#include "devservice/core/dev_service_host.h"
#include "support/vault_devservice_seed.h"
#include "../vault_sync_test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <unistd.h>

namespace vault_sync_intent_recovery_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::vault;
using namespace vorlen::desktop::vault_sync;
using vorlen::desktop::vault::testing::SeedAccount;
using vorlen::desktop::vault::testing::SeedObject;
using vorlen::desktop::vault::testing::SeedVault;
using vorlen::desktop::vault::testing::VaultDevServiceSeed;
using vorlen::devservice::DevServiceHost;
using Status = VaultSyncIntentRecoveryStatus;

// The helpers stamp this id on each row and intent they save and read them back by it, so it has
// to equal the id of the root row that SetUp stores.
constexpr const char *kRoot = "root-1";

// One devservice and one vault for the suite.
using SharedService = vorlen::desktop::vault_sync::testing::VaultSyncSuiteVault;

// Holds the inputs of one recovery as plain members, so a test can edit the snapshot, the nodes,
// the path policy or the flags between two recover() calls. Nothing is refreshed behind the test's
// back except the tracking table, which recover() reads from the store again.
class VaultSyncIntentRecoveryTest : public ::testing::Test
{
protected:
    // Starting the service and creating the vault happens once for all tests of the fixture.
    // vault() dereferences service->vault without a check, so both assertions have to hold before
    // a test body runs.
    static void SetUpTestSuite()
    {
        service = new SharedService(QStringLiteral("ada"), QStringLiteral("Home"));
        ASSERT_TRUE(service->host.started());
        ASSERT_TRUE(service->vault) << service->seed.last_error().toStdString();
    }
    static void TearDownTestSuite()
    {
        delete service;
        service = nullptr;
    }

    // Builds the per-test state in dependency order: folder, store, root row, client, then the
    // test's own vault folder. A failed assertion leaves SetUp early, and GoogleTest then skips
    // the test body, so tests can use store and client without checking them.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The synced folder is a subdirectory of the temporary one and the database lies beside
        // it. If both shared one directory, scan() would list s.sqlite as a user's file and the
        // counts of local nodes would be off.
        root_path = dir.filePath(QStringLiteral("root"));
        ASSERT_TRUE(QDir().mkpath(root_path));
        store = std::make_unique<SqliteDesktopStateStore>(dir.filePath(QStringLiteral("s.sqlite")));
        QString error;
        ASSERT_TRUE(store->open(&error)) << error.toStdString();
        DesktopVaultSyncRoot root;
        root.sync_root_id = QString::fromUtf8(kRoot);
        root.workspace_id = QStringLiteral("w");
        root.vault_id = vault().vault_id;
        root.scope_object_id = vault().root_object_id;
        root.local_path = root_path;
        ASSERT_TRUE(store->save_vault_sync_root(root, &error)) << error.toStdString();
        client = std::make_unique<VaultClient>(
            service->seed.config(service->account, QStringLiteral("1")));
        // The container takes the running test's name, which is unique within the fixture. Tests
        // can therefore reuse names such as Docs or Archive in the shared vault without colliding
        // with what an earlier test left there.
        const auto made = service->seed.folder(service->account, vault(), vault().root_object_id,
            QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        ASSERT_TRUE(made) << service->seed.last_error().toStdString();
        container = *made;
        // Seeding sends requests too. Emptying the log as the last step lets vault_writes() start
        // from zero for the test body.
        service->host.service().clear_requests();
    }

    static const SeedVault &vault() { return *service->vault; }

    // An empty parent means the test's container, not the vault root. The check is an EXPECT
    // because a fatal assertion cannot be used in a function that returns a value; on failure the
    // caller gets an empty SeedObject and the test goes on, already marked as failed.
    SeedObject folder(const QString &name, const QString &parent = QString())
    {
        // Each test works in a vault folder of its own: the suite shares one vault.
        const auto made = service->seed.folder(
            service->account, vault(), parent.isEmpty() ? container.object_id : parent, name);
        EXPECT_TRUE(made) << service->seed.last_error().toStdString();
        return made.value_or(SeedObject {});
    }

    void make_local_dir(const QString &relative) { ASSERT_TRUE(QDir().mkpath(local(relative))); }
    // The parent directory has to exist, since opening a QFile does not create it. The file is
    // closed when the local QFile goes out of scope, so its full size is on disk before a
    // following scan() reads it; the default content gives a size of 4.
    void make_local_file(const QString &relative, const QByteArray &content = "data")
    {
        QFile file(local(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    QString local(const QString &relative) const { return root_path + QLatin1Char('/') + relative; }
    // Gives the empty string when the path has no identity, for instance because nothing is there.
    // The identity belongs to the entry and not to its name: it survives a rename, and two hard
    // links to one file share it. Several tests below rest on both properties.
    QString identity(const QString &relative) const
    {
        const auto id = vault_sync_native_path_identity(local(relative));
        return id ? vault_sync_native_path_identity_string(*id) : QString();
    }

    // What the scan sees of the real folder: every entry with its identity and fingerprint.
    void scan()
    {
        // A new scan replaces the earlier listing, so it can be repeated after each change on
        // disk. recover() does not scan by itself: a file created after the last scan() is not in
        // the lists that recovery is given.
        files.clear();
        dirs.clear();
        // Hidden entries are listed like others, while symbolic links are left out. Directories
        // arrive as entries of their own and are also descended into, so a/b.txt yields one node
        // for a and one for a/b.txt.
        QDirIterator it(root_path,
            QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
            QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            const QFileInfo info = it.fileInfo();
            LocalNode node;
            node.set_folder_path(info.absolutePath());
            node.set_relative_path(QDir(root_path).relativeFilePath(info.absoluteFilePath()));
            node.set_name(info.fileName());
            node.is_directory = info.isDir();
            // A directory gets size 0 and the constant fingerprint "dir", so adding something
            // inside it does not make it look changed. A file's fingerprint is built from its size
            // and modification time in milliseconds.
            node.size = node.is_directory ? 0 : info.size();
            node.last_modified_ms = info.lastModified().toMSecsSinceEpoch();
            node.set_fingerprint(node.is_directory
                ? QStringLiteral("dir")
                : local_fingerprint(node.size, node.last_modified_ms));
            node.set_native_identity(identity(node.relative_path()));
            if (!node.is_directory)
                node.change_stamp = vault_sync_regular_file_change_stamp(info.absoluteFilePath());
            (node.is_directory ? dirs : files).append(node);
        }
    }

    // The vault as the service shows it now, with the tree's paths for the named objects.
    void load_snapshot(const QHash<QString, QString> &paths)
    {
        // Replaces the whole snapshot, so tombstones or flags that a test added to the old one are
        // gone afterwards. Tests that need them append them after this call.
        snapshot = client->sync_snapshot(vault().vault_id, vault().root_object_id, {});
        ASSERT_TRUE(snapshot.ok) << snapshot.error.toStdString();
        nodes.clear();
        // The paths argument limits nodes and not the snapshot. An item that is not named there
        // still sits in snapshot.items, but the lookup by object id that recover() supplies
        // answers null for it. This matters because the shared vault also holds the folders of
        // other tests.
        for (const VaultSyncItem &item : snapshot.items) {
            const auto path = paths.constFind(item.object_id);
            if (path == paths.cend())
                continue;
            RemoteNode node;
            node.item = item;
            node.relative_path = path.value();
            // Vault path and local path are the same here. A test that wants the vault to show an
            // object elsewhere either passes another path or edits relative_path in nodes
            // afterwards.
            node.local_relative_path = path.value();
            nodes.insert(item.object_id, node);
        }
    }

    // The pointer leads into the snapshot member and is invalid once load_snapshot() has replaced
    // it. Null means that the loaded snapshot does not hold the object, which is also how an
    // unknown id shows up.
    const VaultSyncItem *snapshot_item(const QString &object_id) const
    {
        for (const VaultSyncItem &item : snapshot.items) {
            if (item.object_id == object_id)
                return &item;
        }
        return nullptr;
    }

    // Saves a row as a past pass would have left it and rebuilds the tracking table from the
    // store. Call load_snapshot() first: an object that the snapshot does not hold gets a row with
    // default version and generation.
    DesktopVaultSyncItem track(const QString &path, const QString &object_id, const QString &kind,
        const QString &parent = QString())
    {
        DesktopVaultSyncItem item;
        item.sync_root_id = QString::fromUtf8(kRoot);
        item.relative_path = path;
        item.object_id = object_id;
        // Without a parent the row names the vault root, although folder() creates its objects in
        // the container. Tests that look at the parent pass it explicitly or expect the one that
        // recovery writes.
        item.parent_object_id = parent.isEmpty() ? vault().root_object_id : parent;
        item.object_kind = kind;
        item.local_fingerprint = QStringLiteral("4:1000");
        // A non-zero missing time marks the row as one whose local entry has already been noticed
        // missing. Recovery is expected to reset it to 0 when a deletion is dropped or the entry
        // is back, and the tests could not see that reset if the row started at 0.
        item.local_missing_since_ms = 1234;
        if (const VaultSyncItem *seen = snapshot_item(object_id)) {
            item.object_version = seen->object_version;
            item.metadata_generation = seen->metadata_generation;
        }
        QString error;
        EXPECT_TRUE(store->save_vault_sync_item(item, &error)) << error.toStdString();
        const std::vector<DesktopVaultSyncItem> rows = store->vault_sync_items(QString::fromUtf8(kRoot));
        tracked = VaultSyncTrackedTable(rows.cbegin(), rows.cend());
        return item;
    }

    // Returns the intent as the store gives it back, so later comparisons, such as the one on
    // updated_at, use stored values. The argument is a copy: a caller that ignores the result
    // keeps an empty id, and saving the same variable twice creates two records, intent-1 and
    // intent-2.
    DesktopVaultSyncMutationIntent save_intent(DesktopVaultSyncMutationIntent intent)
    {
        intent.sync_root_id = QString::fromUtf8(kRoot);
        if (intent.intent_id.isEmpty())
            intent.intent_id = QStringLiteral("intent-%1").arg(++intent_count);
        QString error;
        EXPECT_TRUE(store->save_vault_sync_mutation_intent(intent, &error)) << error.toStdString();
        return *store->vault_sync_mutation_intent(intent.intent_id);
    }

    // The request the apply phase would have stored for moving the whole `object` to Vault Trash.
    DesktopVaultSyncMutationIntent delete_intent(const SeedObject &object,
        const QString &local_path, const char *state = vault_sync_intent_state_prepared,
        int version_offset = 0)
    {
        // The object has to be in the loaded snapshot, because parent, version and generation are
        // copied from it. A test that reloads the snapshot after a change in the vault builds its
        // intent before that or accepts the new values.
        const VaultSyncItem *seen = snapshot_item(object.object_id);
        EXPECT_NE(seen, nullptr);
        VaultDeleteObjectRequest request;
        request.object_id = object.object_id;
        request.object_ids = { object.object_id };
        // Recovery accepts version 2 here. The table of bad intents sets this field to 1 in an
        // otherwise valid request and expects it to be refused before anything is sent.
        request.sync_mutation_protocol_version = 2;
        request.expected_parent_object_id = seen->parent_object_id;
        // The offset reaches the request and not the intent's own expected version. For an object
        // at version 1 and an offset of 5 the request expects 6 while the intent records 1, so the
        // record looks valid locally and it is the service that refuses the replay.
        request.expected_object_version = seen->object_version + version_offset;
        request.expected_metadata_generation = seen->metadata_generation;
        // The subtree names the object alone, which is right for a folder without children. The
        // tests that let this request reach the vault use such folders; the one whose folder has a
        // child expects that no DELETE is sent.
        request.expected_subtree = { { object.object_id, seen->parent_object_id,
            seen->object_version + version_offset, seen->metadata_generation, false } };
        request.authorization_generation = QStringLiteral("1");
        DesktopVaultSyncMutationIntent intent;
        intent.mutation_kind = QString::fromUtf8(vault_sync_intent_kind_delete);
        intent.mutation_state = QString::fromUtf8(state);
        intent.object_id = object.object_id;
        intent.source_relative_path = local_path;
        intent.source_local_relative_path = local_path;
        intent.request_payload_version = 1;
        intent.request_payload_json
            = QString::fromUtf8(QJsonDocument(vault_delete_object_request_to_json(request))
                                    .toJson(QJsonDocument::Compact));
        intent.expected_parent_object_id = seen->parent_object_id;
        intent.expected_object_version = seen->object_version;
        intent.expected_metadata_generation = seen->metadata_generation;
        intent.authorization_generation = QStringLiteral("1");
        return intent;
    }

    // A move of `object` to `destination` as the apply phase stores it before sending.
    DesktopVaultSyncMutationIntent move_intent(const SeedObject &object,
        const SeedObject &destination, const QString &from, const QString &to,
        int version_offset = 0)
    {
        // Like a deletion, a move is built from the loaded snapshot, and the version offset again
        // goes into the request alone. An offset of 3 on an object at version 1 makes the service
        // see an expected version of 4.
        const VaultSyncItem *seen = snapshot_item(object.object_id);
        EXPECT_NE(seen, nullptr);
        VaultMoveObjectRequest move;
        move.object_id = object.object_id;
        move.parent_object_id = destination.object_id;
        move.object_ids = { object.object_id };
        // The metadata update is prepared against the generation seen in the snapshot, the same
        // one that is put into the expectations below. An applied move raises it by one, which the
        // replay test checks on the row.
        move.metadata_updates = { service->seed.move_update(
            vault(), object, destination.object_id, seen->metadata_generation) };
        move.sync_mutation_protocol_version = 2;
        move.expected_parent_object_id = seen->parent_object_id;
        move.expected_object_version = seen->object_version + version_offset;
        move.expected_metadata_generation = seen->metadata_generation;
        move.authorization_generation = QStringLiteral("1");
        DesktopVaultSyncMutationIntent intent;
        intent.mutation_kind = QString::fromUtf8(vault_sync_intent_kind_move);
        intent.mutation_state = QString::fromUtf8(vault_sync_intent_state_prepared);
        intent.object_id = object.object_id;
        intent.source_relative_path = from;
        intent.source_local_relative_path = from;
        intent.destination_relative_path = to;
        intent.destination_local_relative_path = to;
        // Read from the disk at the moment of the call, so the test has to put the entry at its
        // destination first. Otherwise the identity is empty and does not describe the item that
        // was moved.
        intent.destination_native_identity = identity(to);
        intent.request_payload_version = 1;
        intent.request_payload_json = QString::fromUtf8(
            QJsonDocument(vault_move_object_request_to_json(move)).toJson(QJsonDocument::Compact));
        intent.expected_parent_object_id = seen->parent_object_id;
        intent.expected_object_version = seen->object_version;
        intent.expected_metadata_generation = seen->metadata_generation;
        intent.authorization_generation = QStringLiteral("1");
        return intent;
    }

    // Searches by object id and not by path, so a row is found again after a relocation changed
    // its path. The result is a copy, and no value means that recovery removed the row.
    std::optional<DesktopVaultSyncItem> row_of(const QString &object_id) const
    {
        for (const auto &row : store->vault_sync_items(QString::fromUtf8(kRoot))) {
            if (row.object_id == object_id)
                return row;
        }
        return std::nullopt;
    }

    VaultSyncIntentRecoveryOutcome recover()
    {
        // Rows are read again for each run, since an earlier run may have rewritten them and tests
        // also save or remove rows directly in the store. Scan results, snapshot and nodes are
        // taken as they stand.
        const std::vector<DesktopVaultSyncItem> rows = store->vault_sync_items(QString::fromUtf8(kRoot));
        tracked = VaultSyncTrackedTable(rows.cbegin(), rows.cend());
        VaultSyncIntentRecoveryInput input;
        input.store = store.get();
        input.sync_root_id = QString::fromUtf8(kRoot);
        input.root_absolute_path = vault_sync_clean_absolute_path(root_path);
        input.root_identity = vault_sync_native_path_identity(root_path);
        input.policy = policy;
        input.snapshot = &snapshot;
        // The returned pointer leads into the nodes hash and holds as long as the hash is not
        // changed, which is the case during a run. Null is given for an object left out of
        // load_snapshot()'s paths, even when the snapshot itself has it.
        input.remote_node_by_object_id = [this](const QString &object_id) -> const RemoteNode * {
            const auto found = nodes.constFind(object_id);
            return found == nodes.cend() ? nullptr : &found.value();
        };
        input.tracked_items = &tracked;
        input.local_files = &files;
        input.local_directories = &dirs;
        input.restore_local_deletes = restore_local_deletes;
        const QString id = vault().vault_id;
        // The four mutations go through the real client to the running service. A replay can thus
        // change the vault, be refused or hit a queued fault, and vault_writes() can count it. The
        // vault id is captured by value, as the request types do not carry it.
        input.mutations.move_object
            = [this, id](const VaultMoveObjectRequest &r) { return client->move_object(id, r); };
        input.mutations.rename_object = [this, id](const VaultRenameObjectRequest &r) {
            return client->rename_object(id, r);
        };
        input.mutations.delete_object = [this, id](const VaultDeleteObjectRequest &r) {
            return client->delete_object(id, r);
        };
        input.mutations.restore_object = [this, id](const VaultRestoreObjectRequest &r) {
            return client->restore_object(id, r);
        };
        // Recovery goes on while this returns true, so setting cancelled before recover() makes it
        // stop at its first check.
        input.wait_until_allowed = [this] { return !cancelled; };
        // A fixed clock turns updated_at into evidence: an intent that recovery rewrote carries
        // 1900000000, while an untouched one keeps the value it was stored with.
        input.now_seconds = [] { return std::int64_t { 1900000000 }; };
        return vault_sync_settle_mutation_intents(input);
    }

    // A row with a blank object id, as no writer of ours makes it: written past the store.
    void blank_object_id(const QString &intent_id)
    {
        {
            // The inner scope destroys the query and the connection object before removeDatabase()
            // is called, because Qt requires that a connection is no longer in use when it is
            // removed. The separate name keeps this connection apart from the store's own.
            QSqlDatabase raw
                = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw"));
            raw.setDatabaseName(dir.filePath(QStringLiteral("s.sqlite")));
            ASSERT_TRUE(raw.open());
            QSqlQuery query(raw);
            ASSERT_TRUE(query.prepare(QStringLiteral(
                "UPDATE vault_sync_mutation_intents SET object_id = '   ' WHERE intent_id = ?")));
            query.addBindValue(intent_id);
            ASSERT_TRUE(query.exec());
            // One changed row proves that the id matched. Without this check a wrong id would
            // leave the intent intact and the test would examine an ordinary record.
            ASSERT_EQ(query.numRowsAffected(), 1);
        }
        QSqlDatabase::removeDatabase(QStringLiteral("raw"));
    }

    std::vector<DesktopVaultSyncMutationIntent> intents() const
    {
        return store->vault_sync_mutation_intents(QString::fromUtf8(kRoot));
    }
    int vault_writes(const QByteArray &method) const
    {
        // Counts what the service logged since the last clear_requests(), including requests it
        // refused. Snapshot reads use neither method and stay out of the count. In these tests a
        // move shows up as POST and a deletion as DELETE.
        int count = 0;
        for (const auto &request : service->host.service().requests()) {
            if (request.method == method
                && request.path.startsWith(QStringLiteral("/api/v1/vaults/")))
                ++count;
        }
        return count;
    }
    bool pending_in_vault(const QString &object_id)
    {
        // Asks the service anew and leaves the snapshot member alone, so checking the vault
        // between two runs does not change what the next recover() is given. An item in Vault
        // Trash is still listed, with its pending flag set.
        const VaultSyncSnapshotResult now
            = client->sync_snapshot(vault().vault_id, vault().root_object_id, {});
        for (const VaultSyncItem &item : now.items) {
            if (item.object_id == object_id)
                return item.is_pending_delete;
        }
        // A missing object is reported as a failure of its own, since returning false alone would
        // read as "present and not deleted".
        ADD_FAILURE() << "no item " << object_id.toStdString();
        return false;
    }

    // One raw pointer for the whole suite, created and deleted by the two static functions above.
    // It has to outlive each test's client, which talks to its host.
    static SharedService *service;
    SeedObject container;
    QTemporaryDir dir;
    QString root_path;
    std::unique_ptr<SqliteDesktopStateStore> store;
    std::unique_ptr<VaultClient> client;
    VaultSyncSnapshotResult snapshot;
    // What the tree knows about each object, keyed by object id. Tests change relative_path here
    // to pretend that the vault moved an object, without touching the vault.
    QHash<QString, RemoteNode> nodes;
    VaultSyncTrackedTable tracked;
    // Split by kind as the recovery input wants them. The path index in an outcome refers to
    // entries of these two lists, so it is of use until the next scan().
    QList<LocalNode> files;
    QList<LocalNode> dirs;
    LocalPathPolicy policy;
    bool restore_local_deletes = false;
    bool cancelled = false;
    int intent_count = 0;
};

SharedService *VaultSyncIntentRecoveryTest::service = nullptr;

TEST_F(VaultSyncIntentRecoveryTest, NoIntentsChangeNothingAndStillIndexTheScan)
{
    make_local_dir(QStringLiteral("a"));
    make_local_file(QStringLiteral("a/b.txt"));
    scan();
    // No paths are given, so the node hash is empty while the snapshot still lists the vault's
    // items. The run has neither intents nor nodes and must build its index from the scan alone.
    load_snapshot({});
    const auto outcome = recover();
    EXPECT_EQ(outcome.status, Status::Continue);
    EXPECT_EQ(outcome.local_nodes_by_path.size(), 2);
    EXPECT_TRUE(outcome.local_nodes_by_path.contains(QStringLiteral("a/b.txt")));
    // The index names the scan's own nodes: the pass holds no second copy of each.
    ASSERT_EQ(files.size(), 1);
    ASSERT_EQ(dirs.size(), 1);
    EXPECT_EQ(vault_sync_local_node_at(dirs, files, outcome.local_nodes_by_path, QStringLiteral("a/b.txt")),
        &files.at(0));
    EXPECT_EQ(vault_sync_local_node_at(dirs, files, outcome.local_nodes_by_path, QStringLiteral("a")), &dirs.at(0));
    EXPECT_EQ(vault_sync_local_node_at(dirs, files, outcome.local_nodes_by_path, QStringLiteral("a/c.txt")), nullptr);
    // The path is in the index, but the file list passed here is empty. The lookup has to notice
    // that the entry does not fit the list and answer null instead of reading past its end.
    EXPECT_EQ(vault_sync_local_node_at(dirs, {}, outcome.local_nodes_by_path, QStringLiteral("a/b.txt")), nullptr);
    EXPECT_TRUE(outcome.pending_intent_object_ids.isEmpty());
    EXPECT_EQ(vault_writes("POST") + vault_writes("DELETE"), 0);
}

// A prepared deletion whose outcome never arrived is replayed as stored; a refused replay
// parks the intent until a fresh snapshot decides.
TEST_F(VaultSyncIntentRecoveryTest, PreparedDeleteIsReplayedOrParkedWhenItsExpectationsFail)
{
    // Two objects are needed because the two halves end differently: the first deletion really
    // takes effect in the vault, while the second has to meet an object that is still current
    // there.
    const SeedObject gone = folder(QStringLiteral("Gone"));
    const SeedObject stale = folder(QStringLiteral("Stale"));
    load_snapshot({ { gone.object_id, QStringLiteral("Gone") },
        { stale.object_id, QStringLiteral("Stale") } });
    track(QStringLiteral("Gone"), gone.object_id, QStringLiteral("folder"));
    track(QStringLiteral("Stale"), stale.object_id, QStringLiteral("folder"));
    save_intent(delete_intent(gone, QStringLiteral("Gone")));
    // Neither folder was created on disk, so the scan finds the root empty. That is what makes
    // both rows look like local deletions.
    scan();

    auto outcome = recover();
    ASSERT_EQ(outcome.status, Status::Replan) << outcome.message.toStdString();
    auto stored = intents();
    ASSERT_EQ(stored.size(), 1u);
    // The intent stays as a record after the deletion went through. Its object is reported as
    // pending, which the outcome needs while the item lies in Vault Trash.
    EXPECT_EQ(stored[0].mutation_state, QStringLiteral("committed"));
    EXPECT_EQ(stored[0].updated_at, 1900000000);
    EXPECT_TRUE(pending_in_vault(gone.object_id));
    EXPECT_TRUE(outcome.pending_intent_object_ids.contains(gone.object_id));

    // Expectations that no longer hold: the service refuses, nothing changes in the vault.
    store->remove_vault_sync_mutation_intent(stored[0].intent_id);
    // The stored request expects a version five above the real one. The service sees that
    // mismatch, so this covers a refusal by the vault and not a check made locally.
    save_intent(delete_intent(stale, QStringLiteral("Stale"), vault_sync_intent_state_prepared, 5));
    service->host.service().clear_requests();
    outcome = recover();
    ASSERT_EQ(outcome.status, Status::Replan) << outcome.message.toStdString();
    stored = intents();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].mutation_state, QStringLiteral("awaiting_snapshot"));
    // One DELETE was sent and refused. The row count shows that a refusal does not drop any
    // tracking, which matters because the outcome is only decided by the next snapshot.
    EXPECT_EQ(vault_writes("DELETE"), 1);
    EXPECT_FALSE(pending_in_vault(stale.object_id));
    EXPECT_EQ(store->vault_sync_items(QString::fromUtf8(kRoot)).size(), 2u);

    // The next snapshot still shows it current: the tracking is reset and the intent goes.
    load_snapshot({ { stale.object_id, QStringLiteral("Stale") } });
    service->host.service().clear_requests();
    outcome = recover();
    EXPECT_EQ(outcome.status, Status::Replan);
    EXPECT_TRUE(intents().empty());
    EXPECT_EQ(vault_writes("DELETE"), 0);
    // Resetting the missing time is what lets planning start over: the row no longer says that the
    // entry vanished long ago. The row itself is kept.
    for (const auto &row : store->vault_sync_items(QString::fromUtf8(kRoot))) {
        if (row.object_id == stale.object_id) {
            EXPECT_EQ(row.local_missing_since_ms, 0);
        }
    }
}

// In Vault Trash: kept while nothing asks for it back; a file recreated at the deleted path
// brings the item back from Vault Trash.
TEST_F(VaultSyncIntentRecoveryTest, CommittedDeleteStaysInVaultTrashUnlessThePathReappears)
{
    const SeedObject trashed = folder(QStringLiteral("Trashed"));
    load_snapshot({ { trashed.object_id, QStringLiteral("Trashed") } });
    track(QStringLiteral("Trashed"), trashed.object_id, QStringLiteral("folder"));
    const auto intent = save_intent(
        delete_intent(trashed, QStringLiteral("Trashed"), vault_sync_intent_state_committed));
    // Sends the very request stored in the intent, so the vault is in the state a successful
    // replay would have left. Recovery then starts with a committed record and an item in Vault
    // Trash.
    ASSERT_TRUE(client
                    ->delete_object(vault().vault_id,
                        *vault_delete_object_request_from_json(
                            QJsonDocument::fromJson(intent.request_payload_json.toUtf8()).object()))
                    .ok);
    // Loaded again so that the snapshot shows the pending flag. With the one taken before the
    // deletion the item would look current, which for a committed intent means that somebody
    // restored it.
    load_snapshot({ { trashed.object_id, QStringLiteral("Trashed") } });
    scan();
    service->host.service().clear_requests();

    auto outcome = recover();
    EXPECT_EQ(outcome.status, Status::Continue);
    ASSERT_EQ(intents().size(), 1u);
    // An equal time shows that the record was not even rewritten. Together with Continue and no
    // writes this makes waiting in Vault Trash a settled state; asking for a replan here would
    // repeat in each pass.
    EXPECT_EQ(intents()[0].updated_at, intent.updated_at);
    EXPECT_TRUE(outcome.pending_intent_object_ids.contains(trashed.object_id));
    EXPECT_EQ(vault_writes("POST") + vault_writes("DELETE"), 0);

    // The disk alone changes between the two runs. A folder at the deleted path is of the tracked
    // kind, so it counts as the item coming back and the vault item is restored.
    make_local_dir(QStringLiteral("Trashed"));
    scan();
    outcome = recover();
    ASSERT_EQ(outcome.status, Status::Replan) << outcome.message.toStdString();
    EXPECT_TRUE(intents().empty());
    EXPECT_FALSE(pending_in_vault(trashed.object_id));
    const auto rows = store->vault_sync_items(QString::fromUtf8(kRoot));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].local_missing_since_ms, 0);
    // The recreated folder is another entry on disk than the deleted one. The row has to take over
    // its identity, or later comparisons would be made with an entry that no longer exists.
    EXPECT_EQ(rows[0].local_native_identity, identity(QStringLiteral("Trashed")));
}

// Someone restored the deleted item from Vault Trash: their restore is not undone. The item's
// rows go, so the next pass brings it back as a vault item and deletes nothing.
TEST_F(VaultSyncIntentRecoveryTest, CommittedDeleteOfAnItemRestoredInTheVaultIsNotReplayed)
{
    const SeedObject top = folder(QStringLiteral("Top"));
    const SeedObject child = folder(QStringLiteral("Child"), top.object_id);
    const SeedObject other = folder(QStringLiteral("Other"));
    load_snapshot({ { top.object_id, QStringLiteral("Top") },
        { child.object_id, QStringLiteral("Top/Child") },
        { other.object_id, QStringLiteral("Other") } });
    track(QStringLiteral("Top"), top.object_id, QStringLiteral("folder"));
    track(QStringLiteral("Top/Child"), child.object_id, QStringLiteral("folder"), top.object_id);
    track(QStringLiteral("Other"), other.object_id, QStringLiteral("folder"));
    make_local_dir(QStringLiteral("Other"));
    // The intent says committed although no deletion was ever sent, so the snapshot shows Top as
    // current. To recovery this looks the same as a deletion that somebody has undone in the
    // vault.
    save_intent(delete_intent(top, QStringLiteral("Top"), vault_sync_intent_state_committed));
    scan();

    const auto outcome = recover();
    ASSERT_EQ(outcome.status, Status::Replan) << outcome.message.toStdString();
    EXPECT_TRUE(intents().empty());
    EXPECT_EQ(vault_writes("DELETE"), 0);
    EXPECT_FALSE(pending_in_vault(top.object_id));
    const auto rows = store->vault_sync_items(QString::fromUtf8(kRoot));
    // Top and Top/Child lose their rows together, and Other keeps its row. Had the child's row
    // stayed, its missing local folder could be read as a fresh local deletion inside the restored
    // folder.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].object_id, other.object_id);
}

TEST_F(VaultSyncIntentRecoveryTest, DeleteWhoseItemIsGoneIsResolvedUnlessThePathCameBack)
{
    // An id the vault does not hold, so neither the snapshot nor the node lookup finds it.
    const SeedObject absent { QStringLiteral("0b9a3a5e-0000-4000-8000-00000000abcd"),
        vault().root_object_id, QStringLiteral("Absent") };
    load_snapshot({});
    DesktopVaultSyncMutationIntent intent;
    // Capital letter and trailing blank are deliberate: the record still has to be handled as a
    // deletion, so the stored kind is compared after being normalised. No request is stored
    // either, which is enough here because an absent object needs none.
    intent.mutation_kind = QStringLiteral("Delete ");
    intent.mutation_state = QStringLiteral("committed");
    intent.object_id = absent.object_id;
    intent.source_local_relative_path = QStringLiteral("Absent");
    save_intent(intent);
    scan();
    EXPECT_EQ(recover().status, Status::Replan);
    EXPECT_TRUE(intents().empty());

    // Back on disk while the vault no longer has it: nothing to restore from, so stop.
    save_intent(intent);
    // The entry is back on disk while the vault shows neither the item nor a tombstone. Dropping
    // the intent would hide that the two sides disagree, so recovery stops with a message and
    // keeps it.
    make_local_file(QStringLiteral("Absent"));
    scan();
    auto outcome = recover();
    EXPECT_EQ(outcome.status, Status::Failed);
    EXPECT_EQ(outcome.message,
        QStringLiteral("The Vault object needed to recover a local deletion is unavailable."));
    VaultSyncTombstone tombstone;
    tombstone.object_id = absent.object_id;
    tombstone.parent_object_id = vault().root_object_id;
    // The kind matches the file on disk, so the entry counts as the deleted item come back. With
    // another kind it would be a new item and the intent would be settled, as the next test shows.
    tombstone.object_kind = QStringLiteral("file");
    tombstone.deleted_at_epoch = 5;
    snapshot.tombstones.push_back(tombstone);
    outcome = recover();
    EXPECT_EQ(outcome.message,
        QStringLiteral("The locally restored path is newer than the available Vault tombstone."));
    EXPECT_EQ(intents().size(), 1u);
}

// A deletion emptied from Vault Trash while a new entry stands at its path: one of the other kind
// (a folder made a file), or one another vault object's row tracks (gone up after the deletion),
// is no restore. The intent stopped every pass of the folder with the tombstone's sentence.
TEST_F(VaultSyncIntentRecoveryTest, ANewEntryAtADeletedPathIsNoRestoreOnceTheDeletionIsFinal)
{
    const QString gone = QStringLiteral("0b9a3a5e-0000-4000-8000-00000000abce");
    // Each case states what was deleted and how the place is filled afterwards. In the first two
    // the kinds differ. In the third both are files, and it is the row of another vault object
    // that tells the new one from the deleted one.
    struct Case
    {
        const char *name;
        const char *deleted_kind;
        std::function<void()> make;
    };
    const Case cases[] = {
        { "a folder deleted, a file in its place", "folder",
            [&] { make_local_file(QStringLiteral("Place")); } },
        { "a file deleted, a folder in its place", "file",
            [&] { make_local_dir(QStringLiteral("Place")); } },
        { "a file deleted, a new file of another vault object in its place", "file",
            [&] {
                make_local_file(QStringLiteral("Place"));
                track(QStringLiteral("Place"), QStringLiteral("0b9a3a5e-0000-4000-8000-00000000abcf"),
                    QStringLiteral("file"));
            } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one path, so folder, rows and snapshot are rebuilt for each. The
        // recreated root is a new directory, which is fine because recover() reads the root's
        // identity on each run.
        ASSERT_TRUE(QDir(root_path).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(root_path));
        for (const DesktopVaultSyncItem &row : store->vault_sync_items(QString::fromUtf8(kRoot))) {
            QString error;
            ASSERT_TRUE(store->remove_vault_sync_item(QString::fromUtf8(kRoot), row.relative_path, &error));
        }
        tracked = VaultSyncTrackedTable();
        // Loading the snapshot again also drops the tombstone added by the case before, leaving
        // exactly one per case.
        load_snapshot({});
        VaultSyncTombstone tombstone;
        tombstone.object_id = gone;
        tombstone.parent_object_id = vault().root_object_id;
        tombstone.object_kind = QString::fromUtf8(c.deleted_kind);
        tombstone.deleted_at_epoch = 5;
        snapshot.tombstones.push_back(tombstone);
        DesktopVaultSyncMutationIntent intent;
        intent.mutation_kind = QStringLiteral("delete");
        intent.mutation_state = QStringLiteral("committed");
        intent.object_id = gone;
        intent.source_local_relative_path = QStringLiteral("Place");
        save_intent(intent);
        // Runs after the snapshot is loaded and before the scan. The third case calls track() in
        // it, and the file has to exist by the time scan() lists the folder.
        c.make();
        scan();
        const auto outcome = recover();
        EXPECT_EQ(outcome.status, Status::Replan) << outcome.message.toStdString();
        EXPECT_TRUE(intents().empty());
        // Settling the old deletion must leave the new entry alone. If it removed what stands at
        // the path, the user's new file would be lost.
        EXPECT_TRUE(QFileInfo::exists(local(QStringLiteral("Place"))));
    }
}

struct BadIntentCase
{
    const char *name;
    const char *kind;
    const char *object_id; // empty: the seeded folder's id
    // Version 1 with a request is the form recovery can replay. Version 0 stands for a record
    // without such a request and is reported as a legacy intent.
    int payload_version;
    // Besides literal text two markers are understood. "v1" lowers the protocol version of the
    // valid request, and "other" puts a different object id into it; both keep the rest intact, so
    // one wrong field is tested at a time.
    const char *payload; // nullptr: the valid request
    const char *message;
};

// Bad stored intents stop the pass with their sentence before anything reaches the vault, and
// the row stays for the next pass.
TEST_F(VaultSyncIntentRecoveryTest, BadIntentsStopThePassWithTheirSentenceAndSendNothing)
{
    const SeedObject item = folder(QStringLiteral("Item"));
    load_snapshot({ { item.object_id, QStringLiteral("Item") } });
    track(QStringLiteral("Item"), item.object_id, QStringLiteral("folder"));
    // For relocations two kinds of damage give different sentences: text that is no JSON object is
    // reported as an invalid relocation request, while readable JSON of the wrong shape is
    // reported under the kind, move or rename. A payload of one blank counts as missing and so as
    // legacy, even at version 1.
    const BadIntentCase cases[] = {
        { "blank object id", "delete", "  ", 1, nullptr,
            "Vault Sync found incomplete local mutation recovery state." },
        { "unknown kind", "teleport", "", 1, nullptr,
            "Vault Sync found an unsupported local mutation recovery record." },
        { "legacy payload", "delete", "", 0, nullptr,
            "Vault Sync retained a legacy delete intent until its remote outcome is known." },
        { "empty payload", "delete", "", 1, " ",
            "Vault Sync retained a legacy delete intent until its remote outcome is known." },
        { "not json", "delete", "", 1,
            "{\"object_id\":", "Vault Sync found an invalid delete recovery request." },
        { "an array", "delete", "", 1, "[]",
            "Vault Sync found an invalid delete recovery request." },
        { "protocol 1", "delete", "", 1, "v1",
            "Vault Sync found an invalid delete recovery request." },
        { "another object", "delete", "", 1, "other",
            "Vault Sync found an invalid delete recovery request." },
        { "legacy move", "move", "", 0, nullptr,
            "Vault Sync retained a legacy relocation intent until its remote outcome is known." },
        { "move with a delete's request", "move", "", 1, nullptr,
            "Vault Sync found an invalid move recovery request." },
        { "rename with a delete's request", "rename", "", 1, nullptr,
            "Vault Sync found an invalid rename recovery request." },
        { "relocation not json", "move", "", 1,
            "{\"object_id\":", "Vault Sync found an invalid relocation recovery request." },
    };
    scan();
    for (const BadIntentCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A bad intent is kept by design, so the one from the previous case has to be removed
        // here. Otherwise the old record could stop the run and the message would belong to the
        // wrong case.
        for (const auto &left : intents())
            store->remove_vault_sync_mutation_intent(left.intent_id);
        DesktopVaultSyncMutationIntent intent = delete_intent(item, QStringLiteral("Item"));
        intent.mutation_kind = QString::fromUtf8(c.kind);
        if (*c.object_id)
            intent.object_id = QString::fromUtf8(c.object_id);
        intent.request_payload_version = c.payload_version;
        QJsonObject payload
            = QJsonDocument::fromJson(intent.request_payload_json.toUtf8()).object();
        if (c.payload && QByteArray(c.payload) == "v1")
            payload.insert(QStringLiteral("sync_mutation_protocol_version"), 1);
        if (c.payload && QByteArray(c.payload) == "other")
            payload.insert(QStringLiteral("object_id"), QStringLiteral("someone-else"));
        // A literal payload replaces the request completely. With nullptr or a marker the request
        // is written from the payload object, which a marker has edited just above.
        intent.request_payload_json
            = c.payload && QByteArray(c.payload) != "v1" && QByteArray(c.payload) != "other"
            ? QString::fromUtf8(c.payload)
            : QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact));
        if (QByteArray(c.kind) == "move" || QByteArray(c.kind) == "rename") {
            // A move that the vault has not applied yet, with a destination on disk.
            make_local_dir(QStringLiteral("Moved"));
            // Scanned again because the folder was created after the scan in front of the loop.
            // The identity below is taken from the same folder, so the destination is in order and
            // the stored request is the one thing left to object to.
            scan();
            intent.destination_relative_path = QStringLiteral("Moved");
            intent.destination_local_relative_path = QStringLiteral("Moved");
            intent.destination_native_identity = identity(QStringLiteral("Moved"));
        }
        // The store refuses a blank object id, so such a row can only come from elsewhere.
        if (QString::fromUtf8(c.object_id).trimmed().isEmpty() && *c.object_id) {
            // The record is first stored under a valid id and then blanked directly in the
            // database. The saved copy is needed because it carries the generated intent id by
            // which that update finds its row.
            intent.object_id = QStringLiteral("x");
            intent = save_intent(intent);
            blank_object_id(intent.intent_id);
        } else {
            save_intent(intent);
        }
        service->host.service().clear_requests();
        const auto outcome = recover();
        EXPECT_EQ(outcome.status, Status::Failed);
        EXPECT_EQ(outcome.message, QString::fromUtf8(c.message));
        EXPECT_EQ(intents().size(), 1u);
        EXPECT_EQ(vault_writes("POST") + vault_writes("DELETE"), 0);
        // No request went out, so there is no failed one to report. This separates a bad record
        // from an error that the service returned.
        EXPECT_FALSE(outcome.failed_request.has_value());
    }
    EXPECT_FALSE(pending_in_vault(item.object_id));
}

// A local move whose vault request may not have arrived: replayed, and once applied the rows
// of the folder and everything under it move with it in one commit with the intent.
TEST_F(VaultSyncIntentRecoveryTest, PreparedMoveIsReplayedAndItsSubtreeRowsFollow)
{
    const SeedObject docs = folder(QStringLiteral("Docs"));
    const SeedObject inner = folder(QStringLiteral("Inner"), docs.object_id);
    const SeedObject archive = folder(QStringLiteral("Archive"));
    load_snapshot({ { docs.object_id, QStringLiteral("Docs") },
        { inner.object_id, QStringLiteral("Docs/Inner") },
        { archive.object_id, QStringLiteral("Archive") } });
    track(QStringLiteral("Docs"), docs.object_id, QStringLiteral("folder"));
    track(QStringLiteral("Docs/Inner"), inner.object_id, QStringLiteral("folder"), docs.object_id);
    track(QStringLiteral("Archive"), archive.object_id, QStringLiteral("folder"));
    make_local_dir(QStringLiteral("Archive/Docs/Inner")); // the user's move, done on disk
    // Remembered before the move, because the expected result is relative: the row has to end one
    // generation above this value.
    const int generation = snapshot_item(docs.object_id)->metadata_generation;
    const auto intent = save_intent(
        move_intent(docs, archive, QStringLiteral("Docs"), QStringLiteral("Archive/Docs")));
    scan();
    service->host.service().clear_requests();

    const auto outcome = recover();
    ASSERT_EQ(outcome.status, Status::Replan) << outcome.message.toStdString();
    EXPECT_TRUE(intents().empty());
    EXPECT_EQ(vault_writes("POST"), 1);
    const auto moved = row_of(docs.object_id);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->relative_path, QStringLiteral("Archive/Docs"));
    EXPECT_EQ(moved->local_relative_path, QStringLiteral("Archive/Docs"));
    EXPECT_EQ(moved->parent_object_id, archive.object_id);
    EXPECT_EQ(moved->metadata_generation, generation + 1);
    EXPECT_EQ(moved->local_native_identity, identity(QStringLiteral("Archive/Docs")));
    EXPECT_EQ(moved->local_missing_since_ms, 0);
    const auto below = row_of(inner.object_id);
    ASSERT_TRUE(below);
    EXPECT_EQ(below->relative_path, QStringLiteral("Archive/Docs/Inner"));
    // The inner folder changes its path but not its parent, since it still lies in Docs. Three
    // rows at the end show that the old paths were rewritten and not left behind beside the new
    // ones.
    EXPECT_EQ(below->parent_object_id, docs.object_id);
    EXPECT_EQ(store->vault_sync_items(QString::fromUtf8(kRoot)).size(), 3u);
    (void)intent;
}

// The vault refuses the replay for certain: parked, tracking untouched; the next snapshot still
// shows the object at its source, so the intent goes and a fresh plan decides.
TEST_F(VaultSyncIntentRecoveryTest, RefusedMoveReplayParksUntilTheSnapshotDecides)
{
    const SeedObject docs = folder(QStringLiteral("Docs"));
    const SeedObject archive = folder(QStringLiteral("Archive"));
    load_snapshot({ { docs.object_id, QStringLiteral("Docs") },
        { archive.object_id, QStringLiteral("Archive") } });
    track(QStringLiteral("Docs"), docs.object_id, QStringLiteral("folder"));
    make_local_dir(QStringLiteral("Archive/Docs"));
    // The offset of 3 makes the service refuse the move because of the object's version.
    // Everything local is valid, so recovery does send the request first.
    save_intent(
        move_intent(docs, archive, QStringLiteral("Docs"), QStringLiteral("Archive/Docs"), 3));
    scan();
    const auto before = store->vault_sync_items(QString::fromUtf8(kRoot));

    auto outcome = recover();
    ASSERT_EQ(outcome.status, Status::Replan) << outcome.message.toStdString();
    ASSERT_EQ(intents().size(), 1u);
    EXPECT_EQ(intents()[0].mutation_state, QStringLiteral("awaiting_snapshot"));
    // A refusal of the replay is an answer and not a breakdown: the run asks for a replan and
    // records no failed request. Compare the 500 reply further below, which does fail the run.
    EXPECT_FALSE(outcome.failed_request.has_value());
    ASSERT_EQ(store->vault_sync_items(QString::fromUtf8(kRoot)).size(), before.size());
    EXPECT_EQ(row_of(docs.object_id)->relative_path, QStringLiteral("Docs"));

    load_snapshot({ { docs.object_id, QStringLiteral("Docs") },
        { archive.object_id, QStringLiteral("Archive") } });
    service->host.service().clear_requests();
    outcome = recover();
    EXPECT_EQ(outcome.status, Status::Replan);
    EXPECT_TRUE(intents().empty());
    // An intent that waits for a snapshot is not sent again. The vault still shows the source, so
    // recovery concludes that the move did not happen and leaves the row at Docs.
    EXPECT_EQ(vault_writes("POST"), 0);
    EXPECT_EQ(row_of(docs.object_id)->relative_path, QStringLiteral("Docs"));
}

// A move the vault applied (the snapshot shows the destination) is finished without a request;
// a destination that is no longer the moved item stops recovery.
TEST_F(VaultSyncIntentRecoveryTest, AppliedMoveFinishesLocallyOnlyWhileTheDestinationIsTheItem)
{
    const SeedObject docs = folder(QStringLiteral("Docs"));
    const SeedObject archive = folder(QStringLiteral("Archive"));
    load_snapshot({ { docs.object_id, QStringLiteral("Docs") },
        { archive.object_id, QStringLiteral("Archive") } });
    track(QStringLiteral("Docs"), docs.object_id, QStringLiteral("folder"));
    make_local_dir(QStringLiteral("Archive/Docs"));
    auto intent
        = move_intent(docs, archive, QStringLiteral("Docs"), QStringLiteral("Archive/Docs"));
    intent.mutation_state = QStringLiteral("awaiting_snapshot");
    // The move is applied to the node and not to the vault. Recovery judges by the path and parent
    // it finds through the lookup, so this is enough to look like a move that the service carried
    // out.
    nodes[docs.object_id].relative_path = QStringLiteral("Archive/Docs");
    nodes[docs.object_id].item.edit().parent_object_id = archive.object_id;
    scan();
    service->host.service().clear_requests();

    // Someone replaced the folder at the destination since: not the item that was moved.
    intent.destination_native_identity = identity(QStringLiteral("Archive"));
    // The saved copy carries its id. The second save below therefore updates this record, and
    // there is still one intent when the last run settles it.
    intent = save_intent(intent);
    auto outcome = recover();
    EXPECT_EQ(outcome.status, Status::Failed);
    EXPECT_EQ(outcome.message,
        QStringLiteral("The local relocation destination changed before recovery completed."));
    EXPECT_EQ(intents().size(), 1u);

    intent.destination_native_identity = identity(QStringLiteral("Archive/Docs"));
    save_intent(intent);
    // Elsewhere in the vault than either end: not safe to decide.
    nodes[docs.object_id].relative_path = QStringLiteral("Elsewhere/Docs");
    outcome = recover();
    EXPECT_EQ(outcome.message,
        QStringLiteral("The Vault item changed while an interrupted local "
                       "relocation was being recovered."));

    nodes[docs.object_id].relative_path = QStringLiteral("Archive/Docs");
    outcome = recover();
    ASSERT_EQ(outcome.status, Status::Replan) << outcome.message.toStdString();
    EXPECT_TRUE(intents().empty());
    EXPECT_EQ(vault_writes("POST"), 0);
    EXPECT_EQ(row_of(docs.object_id)->relative_path, QStringLiteral("Archive/Docs"));
    EXPECT_EQ(row_of(docs.object_id)->parent_object_id, archive.object_id);
}

// A rename that only changes letter case: on a folder that ignores case the old name still
// answers, and recovery accepts it only when it is the renamed item itself. A hard link stands
// in for the second spelling of one entry.
TEST_F(VaultSyncIntentRecoveryTest, CaseOnlyRenameIsAcceptedOnlyOnACaseInsensitivePolicy)
{
    const SeedObject notes = folder(QStringLiteral("notes.txt"));
    load_snapshot({ { notes.object_id, QStringLiteral("Notes.txt") } });
    track(QStringLiteral("notes.txt"), notes.object_id, QStringLiteral("file"));
    make_local_file(QStringLiteral("Notes.txt"));
    // Creates the old spelling as a second name of the same file, so both names give one identity.
    // This needs a file system that tells the two names apart; where letter case is ignored the
    // name would already exist and the link would fail.
    ASSERT_EQ(::link(QFile::encodeName(local(QStringLiteral("Notes.txt"))).constData(),
                  QFile::encodeName(local(QStringLiteral("notes.txt"))).constData()),
        0);
    DesktopVaultSyncMutationIntent intent;
    intent.mutation_kind = QStringLiteral("Rename");
    intent.mutation_state = QStringLiteral("awaiting_snapshot");
    intent.object_id = notes.object_id;
    intent.source_relative_path = QStringLiteral("notes.txt");
    intent.source_local_relative_path = QStringLiteral("notes.txt");
    intent.destination_relative_path = QStringLiteral("Notes.txt");
    intent.destination_local_relative_path = QStringLiteral("Notes.txt");
    intent.destination_native_identity = identity(QStringLiteral("Notes.txt"));
    save_intent(intent);
    scan();

    // Under a case-sensitive policy notes.txt is a separate entry, and something still standing at
    // the source contradicts a finished rename. The same disk state is accepted below once the
    // policy ignores case.
    policy.case_insensitive = false;
    auto outcome = recover();
    EXPECT_EQ(outcome.status, Status::Failed);
    EXPECT_EQ(outcome.message,
        QStringLiteral("The relocation source binding changed before recovery completed."));

    policy.case_insensitive = true;
    outcome = recover();
    ASSERT_EQ(outcome.status, Status::Replan) << outcome.message.toStdString();
    EXPECT_EQ(row_of(notes.object_id)->relative_path, QStringLiteral("Notes.txt"));

    // The old spelling answering with another file is never taken for the renamed one.
    intent.intent_id = QStringLiteral("again");
    save_intent(intent);
    QFile::remove(local(QStringLiteral("notes.txt")));
    // Notes.txt still holds the original file, so the new file cannot receive the same identity.
    // The old name now leads to a different entry, which must stop recovery even under the policy
    // that ignores case.
    make_local_file(QStringLiteral("notes.txt"), "other");
    // The successful run moved the row to Notes.txt. Saving it under the old path and removing the
    // new one puts the tracking back to the state before the rename.
    track(QStringLiteral("notes.txt"), notes.object_id, QStringLiteral("file"));
    store->remove_vault_sync_item(QString::fromUtf8(kRoot), QStringLiteral("Notes.txt"));
    scan();
    outcome = recover();
    EXPECT_EQ(outcome.message,
        QStringLiteral("The relocation source binding changed before recovery completed."));
}

// A vault relocation applied to the folder: an unstarted local rename is dropped; a finished
// one gets its rows rewritten with what is on disk now.
TEST_F(VaultSyncIntentRecoveryTest, RemoteRelocationIsDroppedUnlessTheLocalRenameHappened)
{
    const SeedObject report = folder(QStringLiteral("report.txt"));
    load_snapshot({ { report.object_id, QStringLiteral("Final/report.txt") } });
    track(QStringLiteral("report.txt"), report.object_id, QStringLiteral("file"));
    make_local_file(QStringLiteral("report.txt"));
    make_local_dir(QStringLiteral("Final"));
    DesktopVaultSyncMutationIntent intent;
    intent.mutation_kind = QString::fromUtf8(vault_sync_intent_kind_remote_relocation);
    // The prepared state means that the rename on disk may not have begun. The file still stands
    // at its source, so the intent can be dropped and the row keeps its old path.
    intent.mutation_state = QString::fromUtf8(vault_sync_intent_state_prepared);
    intent.object_id = report.object_id;
    intent.source_relative_path = QStringLiteral("report.txt");
    intent.source_local_relative_path = QStringLiteral("report.txt");
    intent.destination_relative_path = QStringLiteral("Final/report.txt");
    intent.destination_local_relative_path = QStringLiteral("Final/report.txt");
    // Taken from the source file on purpose: a rename keeps the identity, so this is what the
    // destination must show once the file has been moved there.
    intent.destination_native_identity = identity(QStringLiteral("report.txt"));
    intent.expected_parent_object_id = QStringLiteral("final-id");
    intent.expected_object_version = 0;
    intent.expected_metadata_generation = 4;
    save_intent(intent);
    scan();

    auto outcome = recover();
    ASSERT_EQ(outcome.status, Status::Replan) << outcome.message.toStdString();
    EXPECT_TRUE(intents().empty());
    EXPECT_EQ(row_of(report.object_id)->relative_path, QStringLiteral("report.txt"));

    // The same intent in its later state, saved under a new id because the local variable still
    // has none. This state and a file at the destination together say that only the rows are left
    // to write.
    intent.mutation_state = QString::fromUtf8(vault_sync_intent_state_local_renamed);
    save_intent(intent);
    ASSERT_TRUE(QFile::rename(
        local(QStringLiteral("report.txt")), local(QStringLiteral("Final/report.txt"))));
    scan();
    outcome = recover();
    ASSERT_EQ(outcome.status, Status::Replan) << outcome.message.toStdString();
    EXPECT_TRUE(intents().empty());
    const auto row = row_of(report.object_id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->relative_path, QStringLiteral("Final/report.txt"));
    EXPECT_EQ(row->parent_object_id, QStringLiteral("final-id"));
    EXPECT_EQ(row->object_version, 1);
    // Parent and generation come from the intent, here final-id and 4. The version does not: the
    // intent holds 0 for it and the row ends at 1, so 0 is not written over a known version.
    EXPECT_EQ(row->metadata_generation, 4);
    EXPECT_EQ(row->local_native_identity, intent.destination_native_identity);
    // One file exists below the root, so front() is the moved one. Fingerprint and change stamp
    // must match the new scan; values from before the rename could make the next pass take the
    // file for changed.
    EXPECT_EQ(row->local_fingerprint, files.front().fingerprint());
    EXPECT_NE(row->local_change_stamp, 0);
    EXPECT_EQ(row->local_change_stamp, files.front().change_stamp);

    // Another file now at the destination: stop, keep the intent.
    intent.intent_id = QStringLiteral("again");
    // The identity of the folder is recorded while a file stands at the destination. To recovery
    // this is the same as another entry having taken the place, so it must not rewrite the row.
    intent.destination_native_identity = identity(QStringLiteral("Final"));
    save_intent(intent);
    outcome = recover();
    EXPECT_EQ(outcome.message,
        QStringLiteral("The local remote relocation changed before recovery completed."));
    EXPECT_EQ(intents().size(), 1u);
}

// A download that replaces a local file: kept while its download is outstanding (the planner
// must leave the path alone), dropped once the file is back in place or the download landed.
TEST_F(VaultSyncIntentRecoveryTest, DownloadReplacementStaysUntilSettled)
{
    const SeedObject photo = folder(QStringLiteral("photo.jpg"));
    load_snapshot({ { photo.object_id, QStringLiteral("photo.jpg") } });
    DesktopVaultSyncItem row
        = track(QStringLiteral("photo.jpg"), photo.object_id, QStringLiteral("file"));
    DesktopVaultSyncMutationIntent intent;
    // The id is built from root and object, for example download_replacement:root-1:<object id>.
    // Saving the intent again later in the test therefore addresses the same record.
    intent.intent_id = QStringLiteral("download_replacement:%1:%2")
                           .arg(QString::fromUtf8(kRoot), photo.object_id);
    intent.mutation_kind = QString::fromUtf8(vault_sync_intent_kind_download_replacement);
    intent.mutation_state = QString::fromUtf8(vault_sync_intent_state_prepared);
    intent.object_id = photo.object_id;
    intent.source_local_relative_path = QStringLiteral("photo.jpg");
    intent.destination_native_identity = QStringLiteral("v1:1:0:1");
    // The row was tracked at the version in the snapshot, while the intent waits for version 2.
    // With no file on disk either, the download counts as outstanding and the path stays reserved.
    intent.expected_object_version = 2;
    intent.request_payload_version = 1;
    // Ties the intent to the directory that served as root when it was stored. The end of the test
    // swaps this identity for another one and expects recovery to refuse.
    intent.request_payload_json = QStringLiteral("{\"root_native_identity\":\"%1\"}")
                                      .arg(vault_sync_native_path_identity_string(
                                          *vault_sync_native_path_identity(root_path)));
    save_intent(intent);
    scan();

    auto outcome = recover();
    EXPECT_EQ(outcome.status, Status::Continue);
    EXPECT_EQ(intents().size(), 1u);
    EXPECT_TRUE(outcome.download_replacement_object_ids.contains(photo.object_id));
    EXPECT_TRUE(outcome.pending_intent_object_ids.contains(photo.object_id));

    // The download landed at the expected version with the file on disk.
    make_local_file(QStringLiteral("photo.jpg"));
    scan();
    // The download has landed when the row has reached version 2 and its fingerprint agrees with
    // the file that was scanned. Unlike the other kinds this settles with Continue, since the plan
    // needs no change because of it.
    row.object_version = 2;
    row.local_fingerprint = files.front().fingerprint();
    ASSERT_TRUE(store->save_vault_sync_item(row));
    outcome = recover();
    EXPECT_EQ(outcome.status, Status::Continue);
    EXPECT_TRUE(intents().empty());
    EXPECT_TRUE(outcome.download_replacement_object_ids.isEmpty());

    // Settled by the vault: a tombstone or Vault Trash ends the replacement too.
    for (const bool tombstoned : { true, false }) {
        SCOPED_TRACE(tombstoned ? "tombstoned" : "in vault trash");
        // Back to version 1, so the finished download cannot be the reason for settling. What
        // remains is the tombstone in one round and the pending flag in the other.
        row.object_version = 1;
        ASSERT_TRUE(store->save_vault_sync_item(row));
        save_intent(intent);
        VaultSyncSnapshotResult settled = snapshot;
        if (tombstoned) {
            VaultSyncTombstone tombstone;
            tombstone.object_id = photo.object_id;
            snapshot.tombstones.push_back(tombstone);
        } else {
            for (VaultSyncItem &item : snapshot.items) {
                if (item.object_id == photo.object_id)
                    item.is_pending_delete = true;
            }
        }
        outcome = recover();
        // Puts the unedited snapshot back before the next round and before the check on the root.
        // Otherwise the tombstone of the first round would also settle the second one.
        snapshot = settled;
        EXPECT_EQ(outcome.status, Status::Continue);
        EXPECT_TRUE(intents().empty());
    }

    // Bound to another folder than this one: refused.
    intent.request_payload_json = QStringLiteral("{\"root_native_identity\":\"v1:1:0:2\"}");
    save_intent(intent);
    outcome = recover();
    EXPECT_EQ(outcome.message,
        QStringLiteral("The Vault Sync download replacement root changed before recovery."));
}

TEST_F(VaultSyncIntentRecoveryTest, FirstFailureEndsRecoveryAndCancelIsHonouredBetweenIntents)
{
    load_snapshot({});
    DesktopVaultSyncMutationIntent bad;
    bad.intent_id = QStringLiteral("a-first");
    bad.mutation_kind = QStringLiteral("teleport");
    bad.mutation_state = QStringLiteral("prepared");
    bad.object_id = QStringLiteral("o-1");
    // Both the id and the time place the bad intent before the second one, so the test does not
    // depend on which of the two decides the order.
    bad.updated_at = 100;
    save_intent(bad);
    DesktopVaultSyncMutationIntent later = bad;
    later.intent_id = QStringLiteral("b-second");
    // On its own this one would be settled without a request, because the vault has no object o-1.
    // That it is still stored afterwards shows that the run ended at the first failure.
    later.mutation_kind = QStringLiteral("delete");
    later.updated_at = 200;
    save_intent(later);
    scan();
    auto outcome = recover();
    EXPECT_EQ(outcome.message,
        QStringLiteral("Vault Sync found an unsupported local mutation recovery record."));
    EXPECT_EQ(intents().size(), 2u); // the second (resolvable) one waits for the next pass

    // The bad record is still first in line, yet the result is Cancelled and not Failed. The
    // permission to go on is therefore asked before an intent is judged.
    cancelled = true;
    outcome = recover();
    EXPECT_EQ(outcome.status, Status::Cancelled);
    EXPECT_EQ(intents().size(), 2u);
}

// What the vault shows for the deleted object: in Vault Trash, present as usual, unknown without a
// trace, or unknown with a tombstone.
enum class VaultSide { Pending, Current, Absent, Tombstoned };

struct DeleteRecoveryCase
{
    const char *name;
    VaultSide vault;
    // State of the intent before the run. Crossed with the vault's side and the disk, it decides
    // between waiting, sending, restoring and dropping.
    const char *state;
    bool reappeared;
    bool restore_local_deletes;
    Status status;
    const char *state_after; // "": the intent is gone
    // Looked at for Pending and Current alone. In the other two cases the intent's object does not
    // exist in the vault, so there is nothing to ask for.
    bool pending_after;
    // Whether the tracking row survives. It goes when a committed deletion meets a current item,
    // because the vault's item then has to be taken up again as if it were new.
    bool row_kept;
    const char *message;
};

// The deletion rows of the recovery table: each state against what the vault and the folder
// show now, with the requests that follow and what stays in the database.
TEST_F(VaultSyncIntentRecoveryTest, DeleteRecoveryTable)
{
    // For a current item the state decides. Prepared and gone sends the deletion; prepared and
    // back on disk drops the intent without sending; awaiting_snapshot means the request had no
    // effect, so the row stays and its missing time is reset; committed means somebody restored
    // the item, so intent and row both go. In Vault Trash a reappeared path or the restore setting
    // brings the item back.
    const DeleteRecoveryCase cases[] = {
        { "trash, gone, prepared", VaultSide::Pending, "prepared", false, false, Status::Replan,
            "committed", true, true, "" },
        { "trash, gone, committed", VaultSide::Pending, "committed", false, false, Status::Continue,
            "committed", true, true, "" },
        { "trash, gone, awaiting", VaultSide::Pending, "awaiting_snapshot", false, false,
            Status::Replan, "committed", true, true, "" },
        { "trash, back on disk", VaultSide::Pending, "committed", true, false, Status::Replan, "",
            false, true, "" },
        { "trash, restore setting", VaultSide::Pending, "committed", false, true, Status::Replan,
            "", false, true, "" },
        { "current, gone, prepared", VaultSide::Current, "prepared", false, false, Status::Replan,
            "committed", true, true, "" },
        { "current, back, prepared", VaultSide::Current, "prepared", true, false, Status::Replan,
            "", false, true, "" },
        { "current, gone, committed", VaultSide::Current, "committed", false, false, Status::Replan,
            "", false, false, "" },
        { "current, back, committed", VaultSide::Current, "committed", true, false, Status::Replan,
            "", false, false, "" },
        { "current, gone, awaiting", VaultSide::Current, "awaiting_snapshot", false, false,
            Status::Replan, "", false, true, "" },
        { "absent, gone", VaultSide::Absent, "committed", false, false, Status::Replan, "", false,
            true, "" },
        { "absent, back", VaultSide::Absent, "prepared", true, false, Status::Failed, "prepared",
            false, true, "The Vault object needed to recover a local deletion is unavailable." },
        { "tombstoned, gone", VaultSide::Tombstoned, "prepared", false, false, Status::Replan, "",
            false, true, "" },
        { "tombstoned, restore setting", VaultSide::Tombstoned, "committed", false, true,
            Status::Failed, "committed", false, true,
            "The locally restored path is newer than the available Vault tombstone." },
    };
    int index = 0;
    for (const DeleteRecoveryCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &left : intents())
            store->remove_vault_sync_mutation_intent(left.intent_id);
        store->clear_vault_sync_items(QString::fromUtf8(kRoot));
        // Items of earlier cases stay in the vault container and, if they reappeared, on disk. A
        // new name for each case, item-1, item-2 and so on, keeps them from matching the current
        // one.
        const QString name = QStringLiteral("item-%1").arg(++index);
        const SeedObject item = folder(name);
        load_snapshot({ { item.object_id, name } });
        DesktopVaultSyncMutationIntent intent = delete_intent(item, name);
        intent.mutation_state = QString::fromUtf8(c.state);
        // The deletion is sent before the intent is saved and before the request log is cleared,
        // so it does not count among the requests that recovery makes.
        if (c.vault == VaultSide::Pending) {
            ASSERT_TRUE(
                client
                    ->delete_object(vault().vault_id,
                        *vault_delete_object_request_from_json(
                            QJsonDocument::fromJson(intent.request_payload_json.toUtf8()).object()))
                    .ok);
        }
        // A random id serves as an object the vault does not hold. The seeded item itself stays
        // current under its own id. The stored request still names that item, and the check below
        // that no DELETE is sent covers this too.
        if (c.vault == VaultSide::Absent || c.vault == VaultSide::Tombstoned)
            intent.object_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        track(name, intent.object_id, QStringLiteral("folder"));
        intent = save_intent(intent);
        // The first snapshot supplied the versions for the request; this one shows the vault after
        // the deletion. It also drops a tombstone left by an earlier case, so the one for this
        // case is added afterwards.
        load_snapshot({ { item.object_id, name } });
        if (c.vault == VaultSide::Tombstoned) {
            VaultSyncTombstone tombstone;
            tombstone.object_id = intent.object_id;
            tombstone.object_kind = QStringLiteral("folder");
            tombstone.deleted_at_epoch = 1;
            snapshot.tombstones.push_back(tombstone);
        }
        if (c.reappeared)
            make_local_dir(name);
        scan();
        restore_local_deletes = c.restore_local_deletes;
        service->host.service().clear_requests();

        const auto outcome = recover();
        EXPECT_EQ(outcome.status, c.status) << outcome.message.toStdString();
        EXPECT_EQ(outcome.message, QString::fromUtf8(c.message));
        const auto stored = store->vault_sync_mutation_intent(intent.intent_id);
        // A removed intent is read as a null QString, which compares equal to the empty text in
        // the table. One line thus covers both "gone" and "kept in this state".
        EXPECT_EQ(stored ? stored->mutation_state : QString(), QString::fromUtf8(c.state_after));
        if (c.vault == VaultSide::Pending || c.vault == VaultSide::Current) {
            EXPECT_EQ(pending_in_vault(item.object_id), c.pending_after);
        }
        EXPECT_EQ(row_of(intent.object_id).has_value(), c.row_kept);
        if (c.row_kept && c.status == Status::Replan && !c.reappeared
            && QByteArray(c.state) == "awaiting_snapshot" && c.vault == VaultSide::Current) {
            EXPECT_EQ(row_of(intent.object_id)->local_missing_since_ms, 0);
        }
        // No deletion is ever sent twice, and none while the vault already holds it in trash.
        EXPECT_LE(vault_writes("DELETE"), 1);
        // A deletion may leave here in one situation, a current item with a prepared intent. For
        // the other combinations even a single DELETE would act on something that is already
        // decided.
        if (c.vault != VaultSide::Current || QByteArray(c.state) != "prepared") {
            EXPECT_EQ(vault_writes("DELETE"), 0);
        }
        restore_local_deletes = false;
    }
}

// A file where the deleted folder was is a new item, not the folder come back: nothing is
// restored from Vault Trash for it, and once the vault has purged the folder the intent is
// settled instead of failing every pass.
TEST_F(VaultSyncIntentRecoveryTest, AnItemOfTheOtherKindInTheDeletedPlaceIsNoReappearance)
{
    // The tracked and deleted item is a folder in both rounds and the new entry is a file. In
    // Vault Trash the intent just waits, giving Continue; after the purge it can be dropped,
    // giving Replan.
    for (const bool purged : { false, true }) {
        SCOPED_TRACE(purged ? "purged from Vault Trash" : "in Vault Trash");
        for (const auto &left : intents())
            store->remove_vault_sync_mutation_intent(left.intent_id);
        store->clear_vault_sync_items(QString::fromUtf8(kRoot));
        const QString name = purged ? QStringLiteral("purged") : QStringLiteral("trashed");
        const SeedObject item = folder(name);
        load_snapshot({ { item.object_id, name } });
        DesktopVaultSyncMutationIntent intent = delete_intent(item, name);
        intent.mutation_state = QStringLiteral("committed");
        if (purged) {
            // An unknown id together with the tombstone below looks like an item that has been
            // purged. The seeded folder stays in the vault but plays no part, as intent and row
            // point to the new id.
            intent.object_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        } else {
            ASSERT_TRUE(client
                            ->delete_object(vault().vault_id,
                                *vault_delete_object_request_from_json(
                                    QJsonDocument::fromJson(intent.request_payload_json.toUtf8()).object()))
                            .ok);
        }
        track(name, intent.object_id, QStringLiteral("folder"));
        intent = save_intent(intent);
        load_snapshot({ { item.object_id, name } });
        if (purged) {
            VaultSyncTombstone tombstone;
            tombstone.object_id = intent.object_id;
            tombstone.object_kind = QStringLiteral("folder");
            tombstone.deleted_at_epoch = 1;
            snapshot.tombstones.push_back(tombstone);
        }
        make_local_file(name);
        scan();
        service->host.service().clear_requests();

        const auto outcome = recover();
        EXPECT_EQ(outcome.status, purged ? Status::Replan : Status::Continue) << outcome.message.toStdString();
        EXPECT_EQ(outcome.message, QString());
        const auto stored = store->vault_sync_mutation_intent(intent.intent_id);
        EXPECT_EQ(stored ? stored->mutation_state : QString(), purged ? QString() : QStringLiteral("committed"));
        if (!purged) {
            EXPECT_TRUE(pending_in_vault(item.object_id));
        }
        // A POST here would mean that the folder was restored because of a file that merely has
        // its name.
        EXPECT_EQ(vault_writes("POST") + vault_writes("DELETE"), 0);
        QFile::remove(local(name));
    }
}

// Replies the pass cannot trust: a lost answer keeps the intent for the next pass, which finds
// the deletion applied; a failure or a stale generation fails the pass with what the service
// said, recorded for the engine, and keeps the intent.
TEST_F(VaultSyncIntentRecoveryTest, LostAndFailedReplayRepliesKeepTheIntent)
{
    const SeedObject item = folder(QStringLiteral("Item"));
    load_snapshot({ { item.object_id, QStringLiteral("Item") } });
    track(QStringLiteral("Item"), item.object_id, QStringLiteral("folder"));
    const auto intent = save_intent(delete_intent(item, QStringLiteral("Item")));
    scan();
    // Faults are queued by path, and the deletions go to this one. Each queued fault answers one
    // request, so every recover() below meets the one queued right before it.
    const QString objects = QStringLiteral("/api/v1/vaults/%1/objects").arg(vault().vault_id);

    vorlen::devservice::DevFault failed;
    failed.status = 500;
    failed.body = R"({"error":"internal_error","message":"Boom."})";
    service->host.service().queue_fault(objects, failed);
    auto outcome = recover();
    EXPECT_EQ(outcome.status, Status::Failed);
    ASSERT_TRUE(outcome.failed_request);
    EXPECT_EQ(outcome.failed_request->http_status, 500);
    EXPECT_FALSE(outcome.authorization_generation_failure);
    EXPECT_EQ(store->vault_sync_mutation_intent(intent.intent_id)->mutation_state,
        QStringLiteral("prepared"));
    // The 500 reply came without the deletion being applied. The intent stays prepared, so the
    // next run may send the same request again.
    EXPECT_FALSE(pending_in_vault(item.object_id));

    vorlen::devservice::DevFault stale;
    // Although this is a refusal too, it does not park the intent as an unmet version does. It
    // says the authorization is outdated and leaves the deletion undecided, so it is flagged
    // separately for the caller.
    stale.status = 409;
    stale.body = R"({"error":"vault_authorization_generation_stale","message":"Stale."})";
    service->host.service().queue_fault(objects, stale);
    outcome = recover();
    EXPECT_EQ(outcome.status, Status::Failed);
    EXPECT_TRUE(outcome.authorization_generation_failure);
    EXPECT_EQ(
        outcome.failed_request->error_code, QStringLiteral("vault_authorization_generation_stale"));

    vorlen::devservice::DevFault lost;
    // The service carries out the deletion and then drops the connection. The client cannot tell
    // this from a request that never arrived, so the intent must stay prepared while the vault
    // already shows the item in Vault Trash.
    lost.drop_after_apply = true;
    service->host.service().queue_fault(objects, lost);
    outcome = recover();
    EXPECT_EQ(outcome.status, Status::Failed);
    EXPECT_EQ(store->vault_sync_mutation_intent(intent.intent_id)->mutation_state,
        QStringLiteral("prepared"));
    EXPECT_TRUE(pending_in_vault(item.object_id));

    // The next pass sees the item in Vault Trash: the deletion counts as done, never resent.
    load_snapshot({ { item.object_id, QStringLiteral("Item") } });
    service->host.service().clear_requests();
    outcome = recover();
    EXPECT_EQ(outcome.status, Status::Replan);
    EXPECT_EQ(store->vault_sync_mutation_intent(intent.intent_id)->mutation_state,
        QStringLiteral("committed"));
    EXPECT_EQ(vault_writes("DELETE"), 0);
}

} // namespace vault_sync_intent_recovery_test

namespace vault_sync_intent_recovery_pass_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::vault;
using namespace vorlen::desktop::vault_sync;
using vorlen::desktop::vault_sync::testing::VaultSyncPassTest;

// Whole passes with their own vault client over real sockets: recovery runs after the scan and
// a pass that settled something ends there, asking for another.
class VaultSyncIntentRecoveryPassTest : public VaultSyncPassTest
{
protected:
    // The base class comes first because dir and context() belong to it. The root row is the one
    // from the context, so the worker and the records saved by this test speak of the same root.
    void SetUp() override
    {
        VaultSyncPassTest::SetUp();
        store = std::make_unique<SqliteDesktopStateStore>(dir.filePath(QStringLiteral("state.db")));
        ASSERT_TRUE(store->open());
        ASSERT_TRUE(store->save_vault_sync_root(context().root));
    }

    // The row has no folder on disk to match it, which is what a local deletion looks like to a
    // pass. Version and generation keep their defaults, since the intent's request carries the
    // expectations that matter here.
    void track_folder(const QString &path, const QString &object_id)
    {
        DesktopVaultSyncItem item;
        item.sync_root_id = QStringLiteral("root-1");
        item.relative_path = path;
        item.object_id = object_id;
        item.parent_object_id = vault.root_object_id;
        item.object_kind = QStringLiteral("folder");
        item.local_fingerprint = QStringLiteral("dir");
        ASSERT_TRUE(store->save_vault_sync_item(item));
    }

    DesktopVaultSyncMutationIntent delete_intent(
        const QString &object_id, const QString &path, const char *state, int version_offset)
    {
        const auto seen = peer().object(object_id);
        EXPECT_TRUE(seen);
        VaultDeleteObjectRequest request;
        request.object_id = object_id;
        request.object_ids = { object_id };
        request.sync_mutation_protocol_version = 2;
        // Fits a folder just created directly below the vault root, at version 1 and generation 1.
        // An offset of 4 makes the request expect version 5, which the service refuses.
        request.expected_parent_object_id = vault.root_object_id;
        request.expected_object_version = 1 + version_offset;
        request.expected_metadata_generation = 1;
        request.expected_subtree
            = { { object_id, vault.root_object_id, 1 + version_offset, 1, false } };
        request.authorization_generation = vault.authorization_generation;
        DesktopVaultSyncMutationIntent intent;
        intent.intent_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        intent.sync_root_id = QStringLiteral("root-1");
        intent.mutation_kind = QStringLiteral("delete");
        intent.mutation_state = QString::fromUtf8(state);
        intent.object_id = object_id;
        intent.source_relative_path = path;
        intent.source_local_relative_path = path;
        intent.request_payload_version = 1;
        intent.request_payload_json
            = QString::fromUtf8(QJsonDocument(vault_delete_object_request_to_json(request))
                                    .toJson(QJsonDocument::Compact));
        // Request and intent carry the authorization generation of the fixture's vault. The
        // expected parent, version and generation are set in the request and not in the intent's
        // own fields.
        intent.authorization_generation = vault.authorization_generation;
        EXPECT_TRUE(store->save_vault_sync_mutation_intent(intent));
        return intent;
    }

    qsizetype deletes()
    {
        // Selects by path and not by method, so a test takes the number beforehand and checks the
        // difference.
        return host.service()
            .requests_to(QStringLiteral("/api/v1/vaults/%1/objects").arg(vault.vault_id))
            .size();
    }

    std::unique_ptr<SqliteDesktopStateStore> store;
};

TEST_F(VaultSyncIntentRecoveryPassTest, APeerRestoreFromVaultTrashIsNotUndoneByTheNextPass)
{
    const auto letters = peer().folder(vault.root_object_id, QStringLiteral("Letters"));
    ASSERT_TRUE(letters);
    track_folder(QStringLiteral("Letters"), letters->object_id);
    delete_intent(letters->object_id, QStringLiteral("Letters"), "prepared", 0);
    const qsizetype before = deletes();

    // The first pass replays the deletion whose answer was lost: the folder goes to Vault Trash.
    // It ends there, before it looks at the folder: its root may not say it is current.
    VaultSyncWorkerResult result = run_vault_sync_worker(context(), no_progress);
    ASSERT_TRUE(result.ok) << result.message.toStdString();
    EXPECT_TRUE(result.replan_requested);
    EXPECT_FALSE(result.entries_counted);
    // One request more than before: the deletion was replayed once, and the pass did not plan a
    // second one for the missing folder.
    EXPECT_EQ(deletes(), before + 1);
    ASSERT_EQ(store->vault_sync_mutation_intents(QStringLiteral("root-1")).size(), 1u);
    EXPECT_EQ(store->vault_sync_mutation_intents(QStringLiteral("root-1"))[0].mutation_state,
        QStringLiteral("committed"));
    EXPECT_TRUE(peer().object(letters->object_id)->item.is_pending_delete);

    // Someone brings it back from Vault Trash: the next pass forgets the deletion instead.
    ASSERT_TRUE(peer().restore(letters->object_id)) << peer().last_error().toStdString();
    result = run_vault_sync_worker(context(), no_progress);
    ASSERT_TRUE(result.ok) << result.message.toStdString();
    EXPECT_TRUE(result.replan_requested);
    EXPECT_EQ(deletes(), before + 1);
    EXPECT_TRUE(store->vault_sync_mutation_intents(QStringLiteral("root-1")).empty());
    // Without its row the folder is unknown locally. A row left behind with no folder on disk
    // would look like a local deletion again and could undo the peer's restore.
    EXPECT_TRUE(store->vault_sync_items(QStringLiteral("root-1")).empty());
    EXPECT_FALSE(peer().object(letters->object_id)->item.is_pending_delete);
}

TEST_F(VaultSyncIntentRecoveryPassTest, ARefusedReplayParksAndABadRecordStopsThePass)
{
    const auto drafts = peer().folder(vault.root_object_id, QStringLiteral("Drafts"));
    ASSERT_TRUE(drafts);
    track_folder(QStringLiteral("Drafts"), drafts->object_id);
    const auto intent = delete_intent(drafts->object_id, QStringLiteral("Drafts"), "prepared", 4);
    VaultSyncWorkerResult result = run_vault_sync_worker(context(), no_progress);
    ASSERT_TRUE(result.ok) << result.message.toStdString();
    EXPECT_TRUE(result.replan_requested);
    // The service did refuse a request during this pass, yet the result is ok and carries no HTTP
    // status. A parked intent is a normal end of a pass that asks for another one.
    EXPECT_EQ(result.http_status, 0);
    EXPECT_EQ(store->vault_sync_mutation_intent(intent.intent_id)->mutation_state,
        QStringLiteral("awaiting_snapshot"));
    EXPECT_FALSE(peer().object(drafts->object_id)->item.is_pending_delete);

    DesktopVaultSyncMutationIntent odd = intent;
    // A copy of the parked intent under another id, so the object now has two records. A UUID has
    // a hexadecimal digit where this id has its hyphen, so it sorts first by bytes, and the time
    // of 1 is early as well.
    odd.intent_id = QStringLiteral("0-odd");
    odd.mutation_kind = QStringLiteral("shred");
    odd.updated_at = 1;
    ASSERT_TRUE(store->save_vault_sync_mutation_intent(odd));
    result = run_vault_sync_worker(context(), no_progress);
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(result.message,
        QStringLiteral("Vault Sync found an unsupported local mutation recovery record."));
    EXPECT_TRUE(result.watch_directories.isEmpty());
    // The parked intent would have been settled by this pass, as the vault still shows the folder.
    // It remains because the unknown record stopped the pass before that.
    EXPECT_EQ(store->vault_sync_mutation_intents(QStringLiteral("root-1")).size(), 2u);
}

} // namespace vault_sync_intent_recovery_pass_test
