#pragma once

// A root synchronised before: a vault folder of its own as the scope, the same tree on disk and
// the tracking rows a completed pass would have left, in a database of its own.

#include "vault_sync_test_support.h"

#include "desktop_client/vault_sync/vault_sync_safety_event.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

namespace vorlen::desktop::vault_sync::testing {

// One root synchronised before: a vault folder as its scope, the same tree on disk and the
// tracking rows a completed pass would have left.
struct SyncedRoot
{
    QString sync_root_id;
    QString scope_object_id;
    QString local_root;
    QString database;
    // Sync-relative path to object id, folders and files.
    QHash<QString, QString> ids;
    std::vector<DesktopVaultSyncItem> rows;
};

// The tracking rows of a root as its database holds them now, read on a connection of its own.
inline std::vector<DesktopVaultSyncItem> stored_tracking_rows(const QString &database, const QString &sync_root_id)
{
    SqliteDesktopStateStore store(database);
    EXPECT_TRUE(store.open());
    return store.vault_sync_items(sync_root_id);
}

class VaultSyncSyncedRootTest : public VaultSyncPassTest
{
protected:
    // Folders are made parents first; a file's content is its own path.
    SyncedRoot synced_root(const QString &name, const QStringList &folders, const QStringList &files)
    {
        SyncedRoot made;
        made.sync_root_id = QStringLiteral("root-") + name;
        made.local_root = dir.filePath(name);
        made.database = dir.filePath(name + QStringLiteral(".db"));
        EXPECT_TRUE(QDir().mkpath(made.local_root));
        VaultSyncPeer other = peer();
        const std::optional<vault::testing::SeedObject> scope = other.folder(vault.root_object_id, name);
        EXPECT_TRUE(scope) << other.last_error().toStdString();
        if (!scope)
            return made;
        made.scope_object_id = scope->object_id;
        const auto parent_id = [&made](const QString &path) {
            const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
            return slash < 0 ? made.scope_object_id : made.ids.value(path.left(slash));
        };
        const auto leaf = [](const QString &path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); };
        for (const QString &folder : folders) {
            const std::optional<vault::testing::SeedObject> object = other.folder(parent_id(folder), leaf(folder));
            EXPECT_TRUE(object) << folder.toStdString() << " " << other.last_error().toStdString();
            made.ids.insert(folder, object ? object->object_id : QString());
            EXPECT_TRUE(QDir().mkpath(made.local_root + QLatin1Char('/') + folder));
        }
        for (const QString &file : files) {
            const std::optional<vault::testing::SeedFile> object = other.file(parent_id(file), leaf(file), file.toUtf8());
            EXPECT_TRUE(object) << file.toStdString() << " " << other.last_error().toStdString();
            made.ids.insert(file, object ? object->object_id : QString());
            QFile local(made.local_root + QLatin1Char('/') + file);
            EXPECT_TRUE(local.open(QIODevice::WriteOnly));
            local.write(file.toUtf8());
        }

        vault::VaultClient client(seed.config(account, vault.authorization_generation));
        const vault::VaultSyncSnapshotResult snapshot
            = client.sync_snapshot(vault.vault_id, made.scope_object_id, nullptr);
        EXPECT_TRUE(snapshot.ok) << snapshot.error.toStdString();
        QHash<QString, vault::VaultSyncItem> items;
        for (const vault::VaultSyncItem &item : snapshot.items)
            items.insert(item.object_id, item);
        // Saved once the files are there, as a pass saves them: a row older than its file's
        // entry is taken for one whose inode number the file system has since given away.
        const std::int64_t saved_at = QDateTime::currentSecsSinceEpoch();
        for (const QString &path : folders + files) {
            const vault::VaultSyncItem item = items.value(made.ids.value(path));
            const QString absolute = made.local_root + QLatin1Char('/') + path;
            const QFileInfo info(absolute);
            DesktopVaultSyncItem row;
            row.sync_root_id = made.sync_root_id;
            row.relative_path = path;
            row.local_relative_path = path;
            row.object_id = item.object_id;
            row.parent_object_id = item.parent_object_id;
            row.object_kind = info.isDir() ? QStringLiteral("folder") : QStringLiteral("file");
            row.local_size = info.isDir() ? 0 : info.size();
            row.local_last_modified_ms = info.isDir() ? 0 : info.lastModified().toMSecsSinceEpoch();
            row.local_fingerprint = info.isDir() ? QStringLiteral("dir")
                                                 : local_fingerprint(row.local_size, row.local_last_modified_ms);
            const auto identity = vault_sync_native_path_identity(absolute);
            row.local_native_identity = identity ? vault_sync_native_path_identity_string(*identity) : QString();
            row.object_version = item.object_version;
            row.metadata_generation = item.metadata_generation;
            row.updated_at = saved_at;
            made.rows.push_back(row);
        }
        SqliteDesktopStateStore store(made.database);
        QString error;
        EXPECT_TRUE(store.open(&error)) << error.toStdString();
        DesktopVaultSyncRoot root = root_of(made);
        EXPECT_TRUE(store.save_vault_sync_root(root, &error)) << error.toStdString();
        EXPECT_TRUE(store.save_vault_sync_items(made.rows, &error)) << error.toStdString();
        host.service().clear_requests();
        return made;
    }

    [[nodiscard]] DesktopVaultSyncRoot root_of(const SyncedRoot &made) const
    {
        DesktopVaultSyncRoot root = context().root;
        root.sync_root_id = made.sync_root_id;
        root.scope_object_id = made.scope_object_id;
        root.local_path = made.local_root;
        return root;
    }

    [[nodiscard]] VaultSyncWorkerContext context_of(const SyncedRoot &made) const
    {
        VaultSyncWorkerContext c = context();
        c.root = root_of(made);
        c.state_database_path = made.database;
        return c;
    }

    static void remove_local(const SyncedRoot &made, const QString &path)
    {
        const QString absolute = made.local_root + QLatin1Char('/') + path;
        if (QFileInfo(absolute).isDir())
            EXPECT_TRUE(QDir(absolute).removeRecursively()) << path.toStdString();
        else
            EXPECT_TRUE(QFile::remove(absolute)) << path.toStdString();
    }

    // Gone from the folder, and seen gone by an earlier pass long enough ago for the planner to
    // move it to Vault Trash now.
    static void gone(const SyncedRoot &made, const QStringList &paths)
    {
        SqliteDesktopStateStore store(made.database);
        ASSERT_TRUE(store.open());
        for (const QString &path : paths) {
            if (QFileInfo::exists(made.local_root + QLatin1Char('/') + path))
                remove_local(made, path);
            for (DesktopVaultSyncItem row : made.rows) {
                if (row.relative_path != path)
                    continue;
                row.local_missing_since_ms = QDateTime::currentMSecsSinceEpoch() - 60000;
                ASSERT_TRUE(store.save_vault_sync_item(row));
            }
        }
    }

    static void empty_local(const SyncedRoot &made)
    {
        QStringList every;
        for (const DesktopVaultSyncItem &row : made.rows)
            every.append(row.relative_path);
        gone(made, every);
        for (const QString &entry : QDir(made.local_root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            remove_local(made, entry);
    }

    static bool store_decision(const SyncedRoot &made, const QString &fingerprint, const QString &decision)
    {
        SqliteDesktopStateStore store(made.database);
        return store.open() && store.set_setting(vault_sync_safety_decision_key(made.sync_root_id, fingerprint), decision);
    }

    // Requests that could change the vault: anything but a read.
    [[nodiscard]] QStringList vault_writes()
    {
        QStringList writes;
        for (const devservice::DevRequest &request : host.service().requests()) {
            if (request.method != "GET" && request.path.startsWith(QStringLiteral("/api/v1/vaults/")))
                writes.append(QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path);
        }
        return writes;
    }

    [[nodiscard]] qsizetype vault_trash_requests()
    {
        qsizetype sent = 0;
        for (const devservice::DevRequest &request :
            host.service().requests_to(QStringLiteral("/api/v1/vaults/%1/objects").arg(vault.vault_id)))
            sent += request.method == "DELETE" ? 1 : 0;
        return sent;
    }

    // Objects of the root the vault holds pending deletion now.
    [[nodiscard]] int pending_deletions(const SyncedRoot &made)
    {
        vault::VaultClient client(seed.config(account, vault.authorization_generation));
        const vault::VaultSyncSnapshotResult snapshot
            = client.sync_snapshot(vault.vault_id, made.scope_object_id, nullptr);
        EXPECT_TRUE(snapshot.ok) << snapshot.error.toStdString();
        int pending = 0;
        for (const vault::VaultSyncItem &item : snapshot.items)
            pending += item.is_pending_delete ? 1 : 0;
        return pending;
    }
};

} // namespace vorlen::desktop::vault_sync::testing
