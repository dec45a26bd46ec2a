/*
 * Sets up a temporary root folder, an outside folder and a SQLite state file, then drives planned
 * actions through the apply phase against them. A case writes files, records them with track(),
 * calls begin() to load the rows, scan and recover intents, and passes actions to apply();
 * afterwards it checks the disk, stored_rows(), intents() and reasons(). begin() loads the rows
 * once, so a row saved later is not in that pass's tracked table. apply() and reasons()
 * dereference `pass` and need begin() first. The fixture and the pass each open their own store on
 * the one database file.
 */
#pragma once

// A pass over a real folder and a real state database, brought to the apply phase by the real
// scan and intent recovery, so each apply stage meets the identities the scan recorded. The
// vault is not asked: the apply stages of the folder never call it.

#include "desktop_agent/vault_sync/pass/vault_sync_worker_p.h"
#include "native_relay/governor/transfer_resources.h"
#include "support/transfer_host_memory_samples.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace vorlen::desktop::vault_sync::testing {

// Saved root, tracked rows and every query by root share this id; a row under another id would not
// be found by stored_rows() or begin().
inline constexpr const char *kApplyRoot = "root-1";
// Fixed, so that a trash path can be worked out again after the apply and compared.
inline constexpr const char *kApplyStamp = "20260101-000000";

class VaultSyncApplyTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        reset(QStringLiteral("main"));
    }

    // A fresh root, outside folder and database under `name`, for one case of a table.
    void reset(const QString &name)
    {
        // The old pass goes first, with its open store, before the context it was built from is
        // overwritten.
        pass.reset();
        state = VaultSyncApplyState {};
        // Each case needs a name of its own, other than the "main" SetUp() takes: mkpath() accepts
        // a folder that exists, and an existing state.db would be opened with its old rows.
        const QString base = dir.filePath(name);
        root_path = vault_sync_clean_absolute_path(base + QStringLiteral("/root"));
        outside_path = vault_sync_clean_absolute_path(base + QStringLiteral("/outside"));
        ASSERT_TRUE(QDir().mkpath(root_path));
        ASSERT_TRUE(QDir().mkpath(outside_path));
        context = VaultSyncWorkerContext {};
        // The new context gets the same shared flag again, so a cancel raised by the case before
        // must be lowered by hand.
        cancel->store(false);
        context.root.sync_root_id = QString::fromLatin1(kApplyRoot);
        context.root.workspace_id = QStringLiteral("personal");
        context.root.vault_id = QStringLiteral("vault-1");
        context.root.local_path = root_path;
        context.workspace.workspace_id = QStringLiteral("personal");
        context.workspace.vault_id = QStringLiteral("vault-1");
        context.state_database_path = base + QStringLiteral("/state.db");
        context.cancel_flag = cancel;
        context.transfer_resources = std::make_shared<native::TransferResources>(
            native::TransferResourceLimits {}, [] { return vf::test_support::host_memory(); });
        // Pins the path rules to Posix for every case.
        context.local_path_policy_override = LocalPathPolicy { LocalPathPlatform::Posix, false };
        store = std::make_unique<SqliteDesktopStateStore>(context.state_database_path);
        QString error;
        ASSERT_TRUE(store->open(&error)) << error.toStdString();
        ASSERT_TRUE(store->save_vault_sync_root(context.root, &error)) << error.toStdString();
    }

    QString local(const QString &relative) const { return root_path + QLatin1Char('/') + relative; }
    // download() and trash_action() plan with this same path, so a case finds the trashed item by
    // calling it again with the relative path.
    QString trash(const QString &relative) const
    {
        return vault_sync_clean_absolute_path(
            trash_path(root_path, relative, QString::fromLatin1(kApplyStamp)));
    }
    // Writes under the root, or under `base` when one is given, such as outside_path. Truncating
    // an existing file keeps its inode, so this makes an edit in place; replace_with_twin() makes
    // another file. A failed ASSERT ends only this helper, and the calling test runs on.
    void write(const QString &relative, const QByteArray &content, const QString &base = {})
    {
        QFile file((base.isEmpty() ? root_path : base) + QLatin1Char('/') + relative);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(file).absolutePath()));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(content), content.size());
    }
    void mkdir(const QString &relative) { ASSERT_TRUE(QDir().mkpath(local(relative))); }
    // The marker tells a file that cannot be opened from an empty one, which gives an empty array.
    static QByteArray read(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    // lstat() does not follow a symbolic link, so a link counts as existing even when its target
    // is gone.
    static bool exists(const QString &path)
    {
        struct stat status
        {
        };
        return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
    }
    // Empty when no identity can be read; a download planned for such a path then carries an empty
    // destination identity.
    QString identity(const QString &relative) const
    {
        const auto id = vault_sync_native_path_identity(local(relative));
        return id ? vault_sync_native_path_identity_string(*id) : QString();
    }
    static QString sha256(const QByteArray &bytes)
    {
        return QString::fromLatin1(
            QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    }

    // The tracking row of what is on disk now, saved unless told otherwise.
    DesktopVaultSyncItem track(
        const QString &relative, const QString &object_id, bool folder = false, bool save = true)
    {
        DesktopVaultSyncItem row;
        row.sync_root_id = QString::fromLatin1(kApplyRoot);
        row.relative_path = relative;
        row.local_relative_path = relative;
        row.object_id = object_id;
        row.parent_object_id = QStringLiteral("parent-1");
        row.object_kind = folder ? QStringLiteral("folder") : QStringLiteral("file");
        // Read from the disk at this moment: the item must exist before track() is called, and a
        // later edit leaves the row stale, which is how a case stages a local change.
        row.local_fingerprint
            = folder ? QStringLiteral("dir") : vault_sync_regular_file_fingerprint(local(relative));
        row.local_native_identity = identity(relative);
        const QFileInfo info(local(relative));
        // A folder's own size and time shift as entries come and go, so its row holds zeros.
        row.local_size = folder ? 0 : info.size();
        row.local_last_modified_ms = folder ? 0 : info.lastModified().toMSecsSinceEpoch();
        row.updated_at = 1;
        if (save) {
            QString error;
            // EXPECT, since ASSERT can only be used in a function that returns void.
            EXPECT_TRUE(store->save_vault_sync_item(row, &error)) << error.toStdString();
        }
        return row;
    }
    std::vector<DesktopVaultSyncItem> stored_rows() const
    {
        return store->vault_sync_items(QString::fromLatin1(kApplyRoot));
    }
    // Matches the stored vault path exactly and returns a copy of the first such row.
    std::optional<DesktopVaultSyncItem> stored_row(const QString &relative) const
    {
        for (const DesktopVaultSyncItem &row : stored_rows()) {
            if (row.relative_path == relative)
                return row;
        }
        return std::nullopt;
    }
    std::vector<DesktopVaultSyncMutationIntent> intents() const
    {
        return store->vault_sync_mutation_intents(QString::fromLatin1(kApplyRoot));
    }

    // The pass as the earlier phases leave it: tracked rows, the real scan, the real recovery.
    void begin()
    {
        pass = std::make_unique<VaultSyncPass>(context, progress);
        // A second connection to the same file, so the pass reads rows the fixture's store has
        // already saved.
        pass->store = std::make_unique<SqliteDesktopStateStore>(context.state_database_path);
        ASSERT_TRUE(pass->store->open());
        // Stands in for the vault's answer, since no request is made: a good snapshot with a fixed
        // generation and no remote items.
        pass->snapshot.ok = true;
        pass->snapshot.authorization_generation = QStringLiteral("7");
        const std::vector<DesktopVaultSyncItem> rows = pass->store->vault_sync_items(QString::fromLatin1(kApplyRoot));
        pass->tracked_items = VaultSyncTrackedTable(rows.cbegin(), rows.cend());
        // The scan comes before recovery, which works on the files it listed. A returned value
        // would mean that a phase ended the pass early.
        ASSERT_FALSE(vault_sync_scan_local_folder(*pass).has_value());
        ASSERT_FALSE(vault_sync_recover_mutation_intents(*pass).has_value());
    }

    // Every `operation` (INSERT, UPDATE or DELETE) on the table fails from now on, as a full or
    // broken database would refuse it; written past the store.
    void refuse_writes(const QString &table, const QString &operation)
    {
        {
            // The inner block destroys the query and the connection object before
            // removeDatabase(), which must not run while either still uses the connection.
            QSqlDatabase raw
                = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("refuse"));
            raw.setDatabaseName(context.state_database_path);
            ASSERT_TRUE(raw.open());
            QSqlQuery query(raw);
            // For table "t" and "DELETE" this creates refuse_t_DELETE. The trigger lives in the
            // database file, so it binds the pass's connection too and outlasts next_pass(). It
            // fires per row: a statement that touches no row still succeeds. Asking for the same
            // pair twice fails, because the name is taken.
            ASSERT_TRUE(
                query.exec(QStringLiteral("CREATE TRIGGER refuse_%1_%2 BEFORE %2 ON %1 "
                                          "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END")
                               .arg(table, operation)))
                << query.lastError().text().toStdString();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("refuse"));
    }

    // The next pass over the same folder and database, with an apply state of its own.
    void next_pass()
    {
        // Folder, rows and intents stay as the last apply left them, so recovery meets whatever it
        // did not finish.
        state = VaultSyncApplyState {};
        begin();
    }

    // Another file with the same size and modification time takes the place: only the inode
    // tells them apart.
    void replace_with_twin(const QString &relative, const QByteArray &content)
    {
        const QString path = local(relative);
        struct stat before
        {
        };
        // The times are taken before the swap, because the twin is written with new ones.
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &before), 0);
        const QString twin = path + QStringLiteral(".twin");
        // Both files exist side by side until the rename, so the twin cannot be given the old
        // inode. `content` must be as long as the old content; nothing here checks it.
        write(relative + QStringLiteral(".twin"), content);
        ASSERT_EQ(
            ::rename(QFile::encodeName(twin).constData(), QFile::encodeName(path).constData()), 0);
        // Restored to the nanosecond after the rename, since a coarser time could give the swap
        // away.
        const struct timespec times[2] = { before.st_atim, before.st_mtim };
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    }

    // The root folder is replaced by a new one at its path and the item at `relative` is carried
    // over into it, keeping its inode: only the root's identity differs.
    void carry_into_new_root(const QString &relative)
    {
        // The old root stays beside the new one with everything that was not carried over, so the
        // two cannot share an inode.
        const QString moved = root_path + QStringLiteral(".moved");
        ASSERT_EQ(::rename(QFile::encodeName(root_path).constData(),
                      QFile::encodeName(moved).constData()),
            0);
        // Creates the new root together with any parent folders of the item; those parents are new
        // as well.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(local(relative)).absolutePath()));
        ASSERT_EQ(::rename(QFile::encodeName(moved + QLatin1Char('/') + relative).constData(),
                      QFile::encodeName(local(relative)).constData()),
            0);
    }

    // `state` is the fixture's member: a second apply() in the same pass continues with what the
    // first left in it.
    VaultSyncPhaseExit apply(const QList<Action> &actions, bool follow_up = false)
    {
        Plan plan;
        plan.actions = actions;
        plan.follow_up_requested = follow_up;
        return vault_sync_apply_plan(*pass, plan, state);
    }

    Action action(ActionKind kind, const QString &relative) const
    {
        Action a;
        a.kind = kind;
        a.relative_path = relative;
        a.local_relative_path = relative;
        a.local_path = local(relative);
        a.name = QFileInfo(relative).fileName();
        return a;
    }
    Action download(
        const QString &relative, const QString &object_id, bool authoritative = false) const
    {
        Action a = action(ActionKind::Download, relative);
        a.target_local_path = local(relative);
        a.trash_path = trash(relative);
        a.remote_authoritative = authoritative;
        a.remote_item.object_id = object_id;
        a.remote_item.parent_object_id = QStringLiteral("parent-1");
        a.remote_item.object_kind = QStringLiteral("file");
        a.remote_item.object_version = 3;
        a.remote_item.metadata_generation = 2;
        // Taken when the action is built; replacing the file afterwards gives the apply stage a
        // destination other than the planned one.
        a.destination_native_identity = identity(relative);
        return a;
    }
    Action trash_action(
        ActionKind kind, const QString &relative, const DesktopVaultSyncItem &row) const
    {
        Action a = action(kind, relative);
        a.trash_path = trash(relative);
        a.object_id = row.object_id;
        a.tracking_item = row;
        // From the row and not from the disk: after replace_with_twin() the action still names the
        // old inode.
        a.destination_native_identity = row.local_native_identity;
        return a;
    }

    std::vector<QString> reasons() const
    {
        std::vector<QString> out;
        for (const DesktopVaultSyncCondition &c : pass->result.conditions)
            out.push_back(c.reason);
        return out;
    }

    // Declared first and so destroyed last: the stores close their database before the folder is
    // removed.
    QTemporaryDir dir;
    QString root_path;
    QString outside_path;
    std::shared_ptr<std::atomic_bool> cancel = std::make_shared<std::atomic_bool>(false);
    VaultSyncWorkerContext context;
    VaultSyncProgressCallback progress;
    std::unique_ptr<SqliteDesktopStateStore> store;
    std::unique_ptr<VaultSyncPass> pass;
    VaultSyncApplyState state;
    // Set by a case before the pass begins.
    QString pass_context_active;
    bool generation_current = true;
};

} // namespace vorlen::desktop::vault_sync::testing
