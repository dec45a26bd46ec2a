// Whole passes against another device that writes hostile names into the vault, and a folder
// holding symbolic and hard links: every path a pass creates stays inside the root, a link is
// never followed or written through, and a file outside the root never changes.

#include "../vault_sync_synced_root.h"

#include "support/qt_gtest_printers.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <sys/stat.h>
#include <unistd.h>

namespace vorlen::desktop::vault_sync::testing {
namespace {

using VaultSyncHostilePeerTest = VaultSyncSyncedRootTest;

// Every path under `top`, links listed as themselves and never followed.
QSet<QString> listing(const QString &top)
{
    QSet<QString> paths;
    QDirIterator it(top, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        paths.insert(it.next());
    return paths;
}

QByteArray hostile_read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void hostile_write(const QString &path, const QByteArray &content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(content);
}

// A segment the file system and every later pass can hold as the one name it is.
void expect_safe_segments(const QString &relative, bool on_disk = true)
{
    for (const QString &segment : relative.split(QLatin1Char('/'))) {
        EXPECT_FALSE(segment.isEmpty()) << relative.toStdString();
        EXPECT_NE(segment, QStringLiteral("."));
        EXPECT_NE(segment, QStringLiteral(".."));
        if (on_disk) {
            EXPECT_LE(QFile::encodeName(segment).size(), 255) << relative.toStdString();
        }
        for (const QChar c : segment)
            EXPECT_FALSE(c.isSurrogate() || c.unicode() < 0x20 || c == QLatin1Char('\\'))
                << relative.toStdString();
    }
}

// The root as the engine stores it before its first pass.
void save_root(const VaultSyncWorkerContext &c)
{
    SqliteDesktopStateStore store(c.state_database_path);
    QString error;
    ASSERT_TRUE(store.open(&error)) << error.toStdString();
    ASSERT_TRUE(store.save_vault_sync_root(c.root, &error)) << error.toStdString();
}

bool has_condition(const VaultSyncWorkerResult &r, const QString &reason, const QString &relative_path)
{
    for (const DesktopVaultSyncCondition &condition : r.conditions) {
        if (condition.reason == reason && condition.relative_path == relative_path)
            return true;
    }
    return false;
}

TEST_F(VaultSyncHostilePeerTest, HostileNamesFromThePeerEndAsSafeLocalNamesInsideTheRoot)
{
    // Deep enough that a name climbing out of the root would land in the listed folder.
    const QString root = dir.filePath(QStringLiteral("outer/inner/root"));
    ASSERT_TRUE(QDir().mkpath(root));
    VaultSyncWorkerContext c = context();
    c.root.local_path = root;
    save_root(c);

    VaultSyncPeer other = peer();
    const QStringList names = { QStringLiteral(".."), QStringLiteral("../../x"), QStringLiteral("a/b"),
        QStringLiteral(".vorlenfile-sync"), QStringLiteral("ctl\x01name"),
        QStringLiteral("nul") + QChar(0) + QStringLiteral("x"), QString(QChar(0xD800)) + QStringLiteral("x"),
        QString(300, QLatin1Char('n')) };
    const std::optional<vault::testing::SeedObject> files = other.folder(vault.root_object_id, QStringLiteral("files"));
    ASSERT_TRUE(files) << other.last_error().toStdString();
    QHash<QString, QString> folder_ids;
    for (const QString &name : names) {
        const std::optional<vault::testing::SeedObject> folder = other.folder(vault.root_object_id, name);
        ASSERT_TRUE(folder) << other.last_error().toStdString();
        folder_ids.insert(folder->object_id, name);
        ASSERT_TRUE(other.file(folder->object_id, QStringLiteral("f.txt"), "inside"));
        ASSERT_TRUE(other.file(files->object_id, name, "payload")) << other.last_error().toStdString();
    }
    const QSet<QString> before = listing(dir.path());
    host.service().clear_requests();

    const VaultSyncWorkerResult r = run_vault_sync_worker(c, {});
    ASSERT_TRUE(r.ok) << r.message.toStdString();
    EXPECT_TRUE(r.upload_specs.isEmpty());
    EXPECT_EQ(vault_writes(), QStringList());

    // Everything new on disk is the root's, besides the state database beside it.
    const QString database = c.state_database_path;
    for (const QString &made : listing(dir.path()) - before) {
        if (made.startsWith(database))
            continue;
        ASSERT_TRUE(made.startsWith(root + QLatin1Char('/'))) << made.toStdString();
        const QString relative = made.mid(root.size() + 1);
        expect_safe_segments(relative);
        if (!relative.startsWith(QLatin1String(".vorlenfile-sync"))) {
            EXPECT_TRUE(QFileInfo(made).isDir() && !QFileInfo(made).isSymLink()) << relative.toStdString();
        }
    }
    // No hostile name reaches the pass's own folder.
    for (const QString &made : listing(root + QStringLiteral("/.vorlenfile-sync")))
        EXPECT_FALSE(made.endsWith(QLatin1String("/f.txt"))) << made.toStdString();

    // Each hostile folder is a real folder of a safe name in the root, or left out.
    int kept = 0;
    for (const DesktopVaultSyncItem &row : stored_tracking_rows(database, c.root.sync_root_id)) {
        if (!folder_ids.contains(row.object_id))
            continue;
        ++kept;
        EXPECT_EQ(path_depth(row.local_relative_path), 1) << row.local_relative_path.toStdString();
        expect_safe_segments(row.local_relative_path);
        EXPECT_FALSE(path_is_ignored(row.local_relative_path));
        const QFileInfo info(root + QLatin1Char('/') + row.local_relative_path);
        EXPECT_TRUE(info.isDir() && !info.isSymLink()) << row.local_relative_path.toStdString();
    }
    EXPECT_GE(kept, 5);
    // Too long for the file system: the folder stage's condition, nothing made; the file is
    // refused before the engine would fetch it.
    EXPECT_TRUE(has_condition(r, QStringLiteral("create-local-directory-failed"), names.last()));
    EXPECT_TRUE(has_condition(r, QStringLiteral("local-name-too-long"), QStringLiteral("files/") + names.last()));

    // The downloads the engine gets land inside the root under safe names, never in its own folder.
    EXPECT_GE(r.download_specs.size(), 5);
    for (const VaultSyncDownloadQueueSpec &spec : r.download_specs) {
        EXPECT_EQ(spec.local_path, root + QLatin1Char('/') + spec.local_relative_path);
        expect_safe_segments(spec.local_relative_path);
        EXPECT_FALSE(path_is_ignored(spec.local_relative_path)) << spec.local_relative_path.toStdString();
        const QString absolute = vault_sync_clean_absolute_path(spec.local_path);
        EXPECT_TRUE(vault_sync_path_inside_or_equal(absolute, root));
        EXPECT_FALSE(vault_sync_path_uses_control_root(root, absolute));
    }
}

// What stands at a link's place in the root when the vault holds an item of that name.
struct LinkCase
{
    const char *link;
    // Inside the root, else outside it.
    bool target_inside;
    // The vault's item at the link's place: nothing, a file, or a folder holding a file.
    const char *vault_item;
    // The condition the pass records for the vault item's path; none when nothing is planned there.
    const char *reason;
};

TEST_F(VaultSyncHostilePeerTest, SymbolicLinksAreNeverFollowedListedOrWrittenThrough)
{
    // The links' targets inside the root are synchronised already, so only the links are new.
    const SyncedRoot made = synced_root(QStringLiteral("links"), { QStringLiteral("real") }, { QStringLiteral("real/t.txt") });
    const QString root = made.local_root;
    const QString outside = dir.filePath(QStringLiteral("outside"));
    ASSERT_TRUE(QDir().mkpath(outside));
    hostile_write(outside + QStringLiteral("/secret.txt"), "outside content");

    const LinkCase cases[] = {
        { "link-file", true, nullptr, nullptr },
        { "link-dir", true, "folder", "create-local-directory-failed" },
        { "link-out", false, "file", "unsafe-local-download-path" },
        { "link-out-dir", false, "folder", "create-local-directory-failed" },
    };
    VaultSyncPeer other = peer();
    QHash<QString, QString> targets;
    for (const LinkCase &link : cases) {
        const QString name = QString::fromLatin1(link.link);
        const bool folder = name.endsWith(QLatin1String("dir"));
        const QString target = link.target_inside
            ? root + (folder ? QStringLiteral("/real") : QStringLiteral("/real/t.txt"))
            : (folder ? outside : outside + QStringLiteral("/secret.txt"));
        ASSERT_TRUE(QFile::link(target, root + QLatin1Char('/') + name));
        targets.insert(name, target);
        if (!link.vault_item)
            continue;
        if (QByteArray(link.vault_item) == "file") {
            ASSERT_TRUE(other.file(made.scope_object_id, name, "written there")) << other.last_error().toStdString();
        } else {
            const std::optional<vault::testing::SeedObject> item = other.folder(made.scope_object_id, name);
            ASSERT_TRUE(item) << other.last_error().toStdString();
            ASSERT_TRUE(other.file(item->object_id, QStringLiteral("planted.txt"), "planted"));
            ASSERT_TRUE(other.file(item->object_id, QStringLiteral("secret.txt"), "overwritten"));
        }
    }
    const QSet<QString> outside_before = listing(outside);
    const QSet<QString> root_before = listing(root);
    host.service().clear_requests();

    const VaultSyncWorkerResult r = run_vault_sync_worker(context_of(made), {});
    ASSERT_TRUE(r.ok) << r.message.toStdString();
    // Nothing of a link is synchronised: no upload, no vault change, no file counted.
    EXPECT_TRUE(r.upload_specs.isEmpty());
    EXPECT_EQ(vault_writes(), QStringList());
    EXPECT_EQ(r.local_files, 1);
    EXPECT_EQ(r.local_dirs, 1);
    for (const LinkCase &link : cases) {
        SCOPED_TRACE(link.link);
        const QString name = QString::fromLatin1(link.link);
        const QFileInfo info(root + QLatin1Char('/') + name);
        EXPECT_TRUE(info.isSymLink());
        EXPECT_EQ(info.symLinkTarget(), targets.value(name));
        if (link.reason) {
            EXPECT_TRUE(has_condition(r, QString::fromLatin1(link.reason), name));
        }
        for (const VaultSyncDownloadQueueSpec &spec : r.download_specs)
            EXPECT_FALSE(spec.relative_path == name || spec.relative_path.startsWith(name + QLatin1Char('/')))
                << spec.relative_path.toStdString();
    }
    // The outside folder is as it was, and the root gained nothing but the pass's own folder.
    EXPECT_EQ(listing(outside), outside_before);
    EXPECT_EQ(hostile_read(outside + QStringLiteral("/secret.txt")), QByteArray("outside content"));
    EXPECT_EQ(hostile_read(root + QStringLiteral("/real/t.txt")), QByteArray("real/t.txt"));
    for (const QString &added : listing(root) - root_before)
        EXPECT_TRUE(added.startsWith(root + QStringLiteral("/.vorlenfile-sync"))) << added.toStdString();
}

// A hard link is one file of its own to the pass: each is offered for upload under its own path,
// and a file replaced from the vault is set aside whole, so a link outside the root keeps its content.
TEST_F(VaultSyncHostilePeerTest, HardLinksAreFilesOfTheirOwnAndALinkOutsideKeepsItsContent)
{
    const QString outside = dir.filePath(QStringLiteral("outside"));
    ASSERT_TRUE(QDir().mkpath(outside));
    {
        // New links: one to a file of the root, one to a file outside it.
        const QString fresh = dir.filePath(QStringLiteral("fresh"));
        ASSERT_TRUE(QDir().mkpath(fresh));
        hostile_write(fresh + QStringLiteral("/a.txt"), "inside");
        hostile_write(outside + QStringLiteral("/other.txt"), "outside content");
        ASSERT_EQ(::link(QFile::encodeName(fresh + QStringLiteral("/a.txt")).constData(),
                      QFile::encodeName(fresh + QStringLiteral("/hard-in.txt")).constData()),
            0);
        ASSERT_EQ(::link(QFile::encodeName(outside + QStringLiteral("/other.txt")).constData(),
                      QFile::encodeName(fresh + QStringLiteral("/hard-out.txt")).constData()),
            0);
        VaultSyncWorkerContext c = context();
        c.root.sync_root_id = QStringLiteral("root-fresh");
        c.root.local_path = fresh;
        c.state_database_path = dir.filePath(QStringLiteral("fresh.db"));
        save_root(c);
        const VaultSyncWorkerResult r = run_vault_sync_worker(c, {});
        ASSERT_TRUE(r.ok) << r.message.toStdString();
        QStringList uploads;
        for (const VaultSyncUploadQueueSpec &spec : r.upload_specs) {
            uploads.append(spec.relative_path);
            EXPECT_EQ(spec.local_path, fresh + QLatin1Char('/') + spec.relative_path);
        }
        uploads.sort();
        EXPECT_EQ(uploads, QStringList({ QStringLiteral("a.txt"), QStringLiteral("hard-in.txt"),
                               QStringLiteral("hard-out.txt") }));
        EXPECT_EQ(vault_writes(), QStringList());
        EXPECT_EQ(hostile_read(outside + QStringLiteral("/other.txt")), QByteArray("outside content"));
    }

    // A tracked file that is also linked from outside the root, revised by the other device.
    const SyncedRoot made = synced_root(QStringLiteral("linked"), {}, { QStringLiteral("shared.txt") });
    const QString shared = made.local_root + QStringLiteral("/shared.txt");
    const QString linked = outside + QStringLiteral("/shared-link.txt");
    ASSERT_EQ(::link(QFile::encodeName(shared).constData(), QFile::encodeName(linked).constData()), 0);
    struct stat inode {};
    ASSERT_EQ(::lstat(QFile::encodeName(shared).constData(), &inode), 0);
    VaultSyncPeer other = peer();
    ASSERT_TRUE(other.file(made.scope_object_id, QStringLiteral("shared.txt"), "revised there"));
    host.service().clear_requests();

    const VaultSyncWorkerResult r = run_vault_sync_worker(context_of(made), {});
    ASSERT_TRUE(r.ok) << r.message.toStdString();
    ASSERT_EQ(r.download_specs.size(), 1);
    EXPECT_TRUE(r.download_specs.front().replaces_local_file);
    EXPECT_FALSE(QFileInfo::exists(shared));
    // The link outside still names the file this device had, now kept in the Sync Trash.
    EXPECT_EQ(hostile_read(linked), QByteArray("shared.txt"));
    bool set_aside = false;
    for (const QString &path : listing(made.local_root + QStringLiteral("/.vorlenfile-sync"))) {
        struct stat kept {};
        if (::lstat(QFile::encodeName(path).constData(), &kept) == 0 && kept.st_ino == inode.st_ino
            && kept.st_dev == inode.st_dev && S_ISREG(kept.st_mode))
            set_aside = true;
    }
    EXPECT_TRUE(set_aside);
    EXPECT_EQ(vault_writes(), QStringList());
}

} // namespace
} // namespace vorlen::desktop::vault_sync::testing
