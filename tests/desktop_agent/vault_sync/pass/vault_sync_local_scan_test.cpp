// The local scan over real folders: links and ignored names never listed, the fail-closed
// stops that pause the root, and the identity text each node carries read back exactly.

#include "../vault_sync_test_support.h"

#include "support/qt_gtest_printers.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>

#include <dirent.h>

namespace vorlen::desktop::vault_sync::testing {
namespace {

class VaultSyncLocalScanTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        root = dir.filePath(QStringLiteral("root"));
        ASSERT_TRUE(QDir().mkpath(root));
    }

    void write(const QString &relative, const QByteArray &content = "content")
    {
        const QString path = root + '/' + relative;
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    VaultSyncPhaseExit scan(const QString &local_path)
    {
        c.root.sync_root_id = QStringLiteral("root-1");
        c.root.local_path = local_path;
        c.local_path_policy_override = LocalPathPolicy{};
        pass = std::make_unique<VaultSyncPass>(c, no_progress);
        return vault_sync_scan_local_folder(*pass);
    }

    // A tracking row of the entry at `relative` as it is on disk now.
    [[nodiscard]] DesktopVaultSyncItem row_as_on_disk(const QString &relative) const
    {
        const QString path = root + '/' + relative;
        const QFileInfo info(path);
        DesktopVaultSyncItem row;
        row.sync_root_id = QStringLiteral("root-1");
        row.relative_path = relative;
        row.local_relative_path = relative;
        row.object_kind = info.isDir() ? QStringLiteral("folder") : QStringLiteral("file");
        row.local_fingerprint = info.isDir() ? QStringLiteral("dir")
                                             : local_fingerprint(info.size(), info.lastModified().toMSecsSinceEpoch());
        row.local_native_identity = vault_sync_native_path_identity_string(*vault_sync_native_path_identity(path));
        return row;
    }

    // The scanned file or folder at `relative`, or null.
    [[nodiscard]] const LocalNode *find(const QString &relative) const
    {
        for (const QList<LocalNode> *nodes : {&pass->local_files, &pass->local_dirs}) {
            for (const LocalNode &n : *nodes) {
                if (n.relative_path() == relative)
                    return &n;
            }
        }
        return nullptr;
    }

    static QStringList paths(const QList<LocalNode> &nodes)
    {
        QStringList out;
        for (const LocalNode &node : nodes)
            out.append(node.relative_path());
        out.sort();
        return out;
    }

    // The folder's entries in the order the system lists them, without "." and "..".
    static QStringList listing_order(const QString &folder)
    {
        QStringList names;
        DIR *listing = ::opendir(QFile::encodeName(folder).constData());
        if (!listing)
            return names;
        while (const struct dirent *entry = ::readdir(listing)) {
            const QByteArray name(entry->d_name);
            if (name != "." && name != "..")
                names.append(QFile::decodeName(name));
        }
        ::closedir(listing);
        return names;
    }

    static QStringList in_order(const QList<LocalNode> &nodes)
    {
        QStringList out;
        for (const LocalNode &node : nodes)
            out.append(node.relative_path());
        return out;
    }

    // The upload source identity the scan proved of the file at `relative`, looked up by path as
    // the later phases do: through the index recovery makes of the scan's lists.
    [[nodiscard]] std::optional<DesktopUploadSourceIdentity> identity_of(const QString &relative) const
    {
        if (pass->local_nodes_by_path.isEmpty())
            pass->local_nodes_by_path = vault_sync_index_local_nodes(&pass->local_dirs, &pass->local_files);
        return pass->scan_source_identity(relative);
    }

    QTemporaryDir dir;
    QString root;
    VaultSyncWorkerContext c;
    VaultSyncProgressCallback no_progress;
    std::unique_ptr<VaultSyncPass> pass;
};

TEST_F(VaultSyncLocalScanTest, LinksAndIgnoredNamesAreNeverListed)
{
    write("a.txt");
    write("sub/b.txt");
    write(".hidden");
    write("empty.txt", "");
    write(".DS_Store");
    write("sub/~$draft.docx");
    write("sub/c.part");
    write(".vorlenfile-sync/trash/x.txt");
    write("Desktop.ini/inside.txt");
    const QString outside = dir.filePath(QStringLiteral("outside"));
    ASSERT_TRUE(QDir().mkpath(outside));
    ASSERT_TRUE(QFile(outside + "/secret.txt").open(QIODevice::WriteOnly));
    ASSERT_EQ(::symlink("a.txt", QFile::encodeName(root + "/link-to-file").constData()), 0);
    ASSERT_EQ(::symlink("sub", QFile::encodeName(root + "/link-to-folder").constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(root + "/sub/link-out").constData()), 0);
    ASSERT_EQ(::symlink("missing", QFile::encodeName(root + "/dangling").constData()), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(root + "/pipe").constData(), 0600), 0);

    ASSERT_FALSE(scan(root));
    EXPECT_EQ(paths(pass->local_files), QStringList({".hidden", "a.txt", "empty.txt", "sub/b.txt"}));
    EXPECT_EQ(paths(pass->local_dirs), QStringList({ "sub" }));
    EXPECT_EQ(pass->watch_directories, QStringList({vault_sync_clean_absolute_path(root), pass->local_dirs.front().absolute_path()}));

    for (const LocalNode &node : pass->local_files) {
        const QFileInfo info(node.absolute_path());
        EXPECT_EQ(node.size, info.size());
        EXPECT_EQ(node.fingerprint(), local_fingerprint(info.size(), info.lastModified().toMSecsSinceEpoch()))
            << node.relative_path().toStdString();
        EXPECT_TRUE(identity_of(node.relative_path())) << node.relative_path().toStdString();
    }
    const auto empty = std::find_if(pass->local_files.begin(), pass->local_files.end(),
        [](const LocalNode &n) { return n.name() == "empty.txt"; });
    ASSERT_NE(empty, pass->local_files.end());
    EXPECT_TRUE(empty->fingerprint().startsWith("0:"));
    EXPECT_EQ(pass->local_dirs.front().fingerprint(), "dir");
}

// What the scan stores is what a later step compares: the text reads back as the identity the
// file system gives the same path.
TEST_F(VaultSyncLocalScanTest, IdentityTextReadsBackAsTheFileSystemsIdentity)
{
    write("a.txt");
    write("sub/deeper/b.txt");
    ASSERT_FALSE(scan(root));
    for (const LocalNode &node : pass->local_files + pass->local_dirs) {
        const std::optional<VaultSyncNativePathIdentity> read
            = vault_sync_native_path_identity_from_string(node.native_identity());
        ASSERT_TRUE(read) << node.native_identity().toStdString();
        EXPECT_EQ(read, vault_sync_native_path_identity(node.absolute_path()));
        EXPECT_EQ(node.native_identity_numbers(), read);
        EXPECT_EQ(vault_sync_native_path_identity_string(*read), node.native_identity());
        EXPECT_EQ(read->object_id_high, 0u);
    }
    const struct
    {
        const char *text;
        std::optional<VaultSyncNativePathIdentity> identity;
    } texts[] = {
        {"v1:a:0:ff", VaultSyncNativePathIdentity{10, 0, 255}},
        {" v1:1000012:0:2f5c1 ", VaultSyncNativePathIdentity{0x1000012, 0, 0x2f5c1}},
        {"V1:a:0:ff", std::nullopt},
        {"v1:a:0", std::nullopt},
        {"v1:a::ff", std::nullopt},
        {"v1:g:0:ff", std::nullopt},
    };
    for (const auto &t : texts)
        EXPECT_EQ(vault_sync_native_path_identity_from_string(QString::fromLatin1(t.text)), t.identity) << t.text;
}

// A pass over a large folder holds every node until it ends: no text keeps room it grew into
// (a decoded name may keep the one character its decoder reserved), and the lists keep no more
// than the little room not worth a copy of the whole list.
TEST_F(VaultSyncLocalScanTest, NodesKeepTheirTextsAtTheirExactSize)
{
    for (int i = 0; i < 40; ++i)
        write(QStringLiteral("a folder with a long name/another level/file-%1.txt").arg(i));
    ASSERT_FALSE(scan(root));
    ASSERT_EQ(pass->local_files.size(), 40);
    // How much room is left depends on the allocator's block sizes for the node's size.
    for (const QList<LocalNode> *nodes : {&pass->local_files, &pass->local_dirs})
        EXPECT_LE(nodes->capacity() - nodes->size(), nodes->size() / 8) << nodes->capacity();
    for (const LocalNode &node : pass->local_files + pass->local_dirs) {
        for (const QString *text : {&node.folder_path(), &node.relative_path()})
            EXPECT_LE(text->capacity(), text->size() + 1) << text->toStdString();
        // The identity is kept as its numbers: no text of it either.
        EXPECT_FALSE(node.holds_native_identity_text()) << node.native_identity().toStdString();
        // The name keeps no text of its own: it is read from the end of its path's text.
        const QString name = node.name();
        EXPECT_FALSE(node.holds_name_text()) << name.toStdString();
        EXPECT_EQ(name.constData() + name.size(), node.relative_path().constData() + node.relative_path().size())
            << name.toStdString();
        // The fingerprint is made from the numbers when read: no text of it is kept at all.
        EXPECT_FALSE(node.holds_fingerprint_text()) << node.fingerprint().toStdString();
    }
    // The files of one folder share one copy of its path.
    for (const LocalNode &node : std::as_const(pass->local_files)) {
        EXPECT_EQ(node.folder_path().constData(), pass->local_files.front().folder_path().constData());
        EXPECT_EQ(node.absolute_path(), root + "/a folder with a long name/another level/" + node.name());
    }
    // The files of one device share one copy of its text.
    const std::optional<DesktopUploadSourceIdentity> first = identity_of(pass->local_files.front().relative_path());
    ASSERT_TRUE(first);
    for (const LocalNode &node : std::as_const(pass->local_files)) {
        const std::optional<DesktopUploadSourceIdentity> identity = identity_of(node.relative_path());
        ASSERT_TRUE(identity) << node.relative_path().toStdString();
        EXPECT_EQ(identity->device_id.constData(), first->device_id.constData());
    }
}

// The scan makes its lists for what the root's last scan found, where that is more than its
// rows: a first sync's folder is larger than its rows until the end, and a list grown past
// its room is held twice while it moves. Little room left over stays, for a squeeze would copy
// the whole list for it; more goes back.
TEST_F(VaultSyncLocalScanTest, TheListsAreMadeForTheLastScansCountAndKeepOnlyLittleRoomBeyondIt)
{
    for (int i = 0; i < 40; ++i)
        write(QStringLiteral("folder-%1/file-%2.txt").arg(i % 4).arg(i));
    struct Case
    {
        std::int32_t expected_files;
        std::int32_t expected_dirs;
        qsizetype files_room;
        qsizetype dirs_room;
    };
    // A grown list's last block has what room the allocator's sizes leave beyond the entries:
    // squeezed where that is more than an eighth of them, kept otherwise.
    constexpr qsizetype kGrown = -1;
    const Case cases[] = {
        {0, 0, kGrown, kGrown}, // no count: grown, then squeezed to what was found
        {40, 4, 40, 4}, // the folder as it was
        {44, 4, 44, 4}, // four files gone since: the room stays
        {80, 9, 40, 4}, // half the folder gone: the room goes back
        {20, 2, kGrown, kGrown}, // the folder grew: grown, then squeezed
    };
    const auto expect_room = [](const QList<LocalNode> &nodes, qsizetype room) {
        if (room != kGrown) {
            EXPECT_EQ(nodes.capacity(), room);
            return;
        }
        EXPECT_LE(nodes.capacity() - nodes.size(), nodes.size() / 8) << nodes.capacity();
    };
    for (const Case &one : cases) {
        c.expected_local_files = one.expected_files;
        c.expected_local_dirs = one.expected_dirs;
        ASSERT_FALSE(scan(root));
        ASSERT_EQ(pass->local_files.size(), 40) << one.expected_files;
        ASSERT_EQ(pass->local_dirs.size(), 4) << one.expected_files;
        SCOPED_TRACE(one.expected_files);
        expect_room(pass->local_files, one.files_room);
        expect_room(pass->local_dirs, one.dirs_room);
        EXPECT_EQ(pass->scan_source_identities.size(), 40) << one.expected_files;
        for (const LocalNode &node : std::as_const(pass->local_files))
            EXPECT_TRUE(identity_of(node.relative_path())) << node.relative_path().toStdString();
    }
}

TEST_F(VaultSyncLocalScanTest, WhatCannotBeBoundOrReadPausesTheRoot)
{
    write("file-root");
    write("ok/a.txt");
    write("locked/b.txt");
    const QString link_root = dir.filePath(QStringLiteral("link-root"));
    ASSERT_EQ(::symlink(QFile::encodeName(root).constData(), QFile::encodeName(link_root).constData()), 0);
    const struct
    {
        const char *name;
        QString local_path;
        QString message;
    } cases[] = {
        {"a missing root", dir.filePath("missing"), "Could not bind the local sync folder before scanning it."},
        {"a root that is a link", link_root, "Could not bind the local sync folder before scanning it."},
        {"a root that is a file", root + "/file-root", "Could not read the local sync folder: " + root + "/file-root"},
    };
    for (const auto &k : cases) {
        const VaultSyncPhaseExit exit = scan(k.local_path);
        ASSERT_TRUE(exit) << k.name;
        EXPECT_EQ(exit->message, k.message) << k.name;
        EXPECT_TRUE(exit->paused) << k.name;
        EXPECT_TRUE(exit->root.paused) << k.name;
        EXPECT_FALSE(exit->ok) << k.name;
        EXPECT_TRUE(exit->watch_directories.isEmpty()) << k.name;
    }

    // One unreadable folder among readable ones ends the scan: nothing is planned from half a picture.
    ASSERT_EQ(::chmod(QFile::encodeName(root + "/locked").constData(), 0), 0);
    VaultSyncPhaseExit exit;
    {
        ScopedPermissionChecks checks;
        exit = scan(root);
    }
    ::chmod(QFile::encodeName(root + "/locked").constData(), 0700);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->message, "Could not read the local sync folder: " + vault_sync_clean_absolute_path(root) + "/locked");
    EXPECT_TRUE(exit->paused);
    EXPECT_TRUE(exit->root.paused);

    // Readable again, the same folder scans.
    EXPECT_FALSE(scan(root));
    EXPECT_EQ(paths(pass->local_files), QStringList({"file-root", "locked/b.txt", "ok/a.txt"}));
}

// A file or folder still as its tracking row recorded it holds the row's texts, not a copy; one
// that changed keeps its own, with what the disk says.
TEST_F(VaultSyncLocalScanTest, EntriesAsTheirRowsRecordedThemShareTheRowsTexts)
{
    write("same.txt");
    write("edited.txt");
    write("sub/inner.txt");
    const auto row_of = [this](const QString &relative) { return row_as_on_disk(relative); };
    c.root.sync_root_id = QStringLiteral("root-1");
    c.root.local_path = root;
    c.local_path_policy_override = LocalPathPolicy{};
    pass = std::make_unique<VaultSyncPass>(c, no_progress);
    pass->tracked_items = {row_of("same.txt"), row_of("edited.txt"), row_of("sub"), row_of("sub/inner.txt")};
    pass->tracked_items[1].set_local_fingerprint(QStringLiteral("1:1"));
    ASSERT_FALSE(vault_sync_scan_local_folder(*pass));

    const VaultSyncTrackedTable &rows = pass->tracked_items;
    for (const int i : {0, 3}) {
        const LocalNode *n = find(rows[i].local_relative_path());
        ASSERT_TRUE(n) << i;
        EXPECT_EQ(n->relative_path().constData(), rows[i].local_relative_path().constData());
        EXPECT_EQ(n->fingerprint(), rows[i].local_fingerprint());
        EXPECT_FALSE(n->holds_fingerprint_text());
        EXPECT_TRUE(n->native_identity_equals(rows[i]));
        EXPECT_FALSE(n->holds_native_identity_text());
        // The name is the end of the row's path, in the row's own storage.
        const QString &path = rows[i].local_relative_path();
        EXPECT_EQ(n->name(), path.mid(path.lastIndexOf(QLatin1Char('/')) + 1)) << i;
        EXPECT_EQ(n->name().constData(), path.constData() + path.size() - n->name().size()) << i;
    }
    const LocalNode *edited = find(QStringLiteral("edited.txt"));
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->relative_path().constData(), rows[1].local_relative_path().constData());
    EXPECT_NE(edited->fingerprint(), rows[1].local_fingerprint());
    EXPECT_EQ(edited->fingerprint(), row_of("edited.txt").local_fingerprint);
    const LocalNode *folder = find(QStringLiteral("sub"));
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->is_directory);
    EXPECT_TRUE(folder->native_identity_equals(rows[2]));
    EXPECT_FALSE(folder->holds_native_identity_text());
    EXPECT_EQ(folder->fingerprint(), QStringLiteral("dir"));
    // The tables the later phases read are keyed by the same shared text.
    EXPECT_TRUE(identity_of(QStringLiteral("same.txt")));
    const LocalNode *inner = find(QStringLiteral("sub/inner.txt"));
    ASSERT_TRUE(inner);
    EXPECT_EQ(vault_sync_native_path_identity_from_string(inner->native_identity()),
        vault_sync_native_path_identity(root + "/sub/inner.txt"));
}

// A first sync's scan holds every file no row knows yet to its end: each entry's name is the
// tail of its path's own text rather than a second text, and reads back as the name listed.
// A name the path does not end with (the path is trimmed of outer spaces) keeps its own.
TEST_F(VaultSyncLocalScanTest, EntriesNoRowKnowsKeepTheirNameAsTheirPathsTail)
{
    QString deep;
    for (int level = 0; level < 12; ++level)
        deep += QStringLiteral("a folder with a rather long name %1/").arg(level);
    const QString long_name = QString(180, QLatin1Char('n')) + QStringLiteral(".bin");
    struct Case
    {
        QString relative;
        bool shares;
    };
    const std::vector<Case> cases{
        {QStringLiteral("top.txt"), true},
        {QStringLiteral("one/two/file-1.txt"), true},
        {QStringLiteral("\u00fcn\u00efc\u00f8d\u00e9/na\u00efve caf\u00e9 \u65e5\u672c.txt"), true},
        {deep + long_name, true},
        {QStringLiteral("spaced/ outer spaces.txt "), false},
    };
    for (const Case &one : cases)
        write(one.relative);
    ASSERT_FALSE(scan(root));

    const auto in_path = [](const LocalNode &n) {
        const QChar *begin = n.relative_path().constData();
        return n.name().constData() >= begin && n.name().constData() < begin + n.relative_path().size();
    };
    for (const Case &one : cases) {
        const QString relative = normalize_relative_path(one.relative);
        const LocalNode *n = find(relative);
        ASSERT_TRUE(n) << one.relative.toStdString();
        const QString listed = QFileInfo(root + '/' + one.relative).fileName();
        EXPECT_EQ(n->name(), listed) << one.relative.toStdString();
        EXPECT_FALSE(n->name().isNull());
        EXPECT_EQ(n->absolute_path(), root + '/' + one.relative);
        EXPECT_EQ(in_path(*n), one.shares) << one.relative.toStdString();
        if (one.shares) {
            EXPECT_EQ(n->name().constData(), n->relative_path().constData() + n->relative_path().size() - n->name().size());
        }
    }
    // Folders no row knows are entries like any other.
    for (const QString &folder : {QStringLiteral("one"), QStringLiteral("one/two"), deep.chopped(1)}) {
        const LocalNode *n = find(folder);
        ASSERT_TRUE(n) << folder.toStdString();
        EXPECT_TRUE(n->is_directory);
        EXPECT_EQ(n->name(), folder.mid(folder.lastIndexOf(QLatin1Char('/')) + 1));
        EXPECT_TRUE(in_path(*n)) << folder.toStdString();
    }
}

// Inode numbers come back into use at once here: an entry that no row knows by its identity
// carries the time the file system made it, so the planner can tell a move from a new file on a
// freed number. An entry its row knows costs no extra look.
TEST_F(VaultSyncLocalScanTest, AnEntryNoRowKnowsByItsIdentityCarriesItsBirthTime)
{
    write("known.txt");
    write("replaced.txt");
    write("new.txt");
    struct statx probe {};
    if (::statx(AT_FDCWD, QFile::encodeName(root + "/new.txt").constData(), 0, STATX_BTIME, &probe) != 0
        || (probe.stx_mask & STATX_BTIME) == 0) {
        GTEST_SKIP() << "this file system keeps no birth times";
    }
    const std::int64_t born_ms
        = std::int64_t(probe.stx_btime.tv_sec) * 1000 + std::int64_t(probe.stx_btime.tv_nsec) / 1000000;
    const auto row_of = [](const QString &relative, const QString &identity) {
        DesktopVaultSyncItem row;
        row.sync_root_id = QStringLiteral("root-1");
        row.relative_path = relative;
        row.local_relative_path = relative;
        row.local_native_identity = identity;
        return row;
    };
    c.root.sync_root_id = QStringLiteral("root-1");
    c.root.local_path = root;
    c.local_path_policy_override = LocalPathPolicy{};
    pass = std::make_unique<VaultSyncPass>(c, no_progress);
    pass->tracked_items = {
        row_of("known.txt", vault_sync_native_path_identity_string(*vault_sync_native_path_identity(root + "/known.txt"))),
        row_of("replaced.txt", QStringLiteral("v1:1:0:1")),
    };
    ASSERT_FALSE(vault_sync_scan_local_folder(*pass));
    QHash<QString, std::int64_t> births;
    for (const LocalNode &n : std::as_const(pass->local_files))
        births.insert(n.relative_path(), n.birth_time_ms);
    EXPECT_EQ(births.value(QStringLiteral("known.txt"), -1), 0);
    EXPECT_GT(births.value(QStringLiteral("replaced.txt")), 0);
    EXPECT_EQ(births.value(QStringLiteral("new.txt")), born_ms);
}

// The scan ahead of its turn walks before the tracked rows are read and takes them up when they
// come: after its first folder, or once its walk is done. Each entry ends as if the scan had
// waited for them (the row's texts, a birth time only where no row knows it); a file edited
// before it was looked at is seen as changed, and one edited after keeps the identity it was
// listed with, which proves nothing of the new bytes, and the next scan sees it changed.
TEST_F(VaultSyncLocalScanTest, AScanAheadOfTheRowsEndsAsIfItHadWaitedForThem)
{
    for (int f = 0; f < 3; ++f) {
        for (const char *name : {"known.txt", "replaced.txt", "new.txt", "edited.txt", "later.txt"})
            write(QStringLiteral("f%1/%2").arg(f).arg(QLatin1String(name)));
    }
    const auto row_of = [this](const QString &relative) { return row_as_on_disk(relative); };
    VaultSyncTrackedTable rows;
    for (int f = 0; f < 3; ++f) {
        const QString folder = QStringLiteral("f%1").arg(f);
        rows.append(row_of(folder));
        for (const char *name : {"known.txt", "replaced.txt", "edited.txt", "later.txt"})
            rows.append(row_of(folder + '/' + QLatin1String(name)));
        rows[rows.size() - 3].set_local_native_identity(QStringLiteral("v1:1:0:1"));
        rows[rows.size() - 2].set_local_fingerprint(QStringLiteral("1:1"));
    }
    c.root.sync_root_id = QStringLiteral("root-1");
    c.root.local_path = root;
    c.local_path_policy_override = LocalPathPolicy{};
    // Path, fingerprint, a birth time or none, the row's own text or not, a proven identity.
    const auto describe = [&](VaultSyncPass &scanned) {
        QStringList lines;
        for (const QList<LocalNode> *nodes : {&scanned.local_dirs, &scanned.local_files}) {
            for (const LocalNode &n : *nodes) {
                const auto row = std::find_if(rows.begin(), rows.end(),
                    [&](const VaultSyncTrackedRow &r) { return r.local_relative_path() == n.relative_path(); });
                lines.append(QStringLiteral("%1 %2 born=%3 row_text=%4 identity=%5")
                                 .arg(n.relative_path(), n.fingerprint())
                                 .arg(n.birth_time_ms > 0)
                                 .arg(row != rows.end() && row->local_relative_path().constData() == n.relative_path().constData())
                                 .arg(n.is_directory || scanned.scan_source_identity(n.relative_path()).has_value()));
            }
        }
        return lines;
    };

    for (const bool after_walk : {false, true}) {
        SCOPED_TRACE(after_walk ? "rows after the walk" : "rows after two folders");
        pass = std::make_unique<VaultSyncPass>(c, no_progress);
        pass->tracked_items = rows;
        ASSERT_FALSE(vault_sync_scan_local_folder(*pass));
        pass->local_nodes_by_path = vault_sync_index_local_nodes(&pass->local_dirs, &pass->local_files);
        QStringList waited = describe(*pass);
        ASSERT_EQ(waited.size(), 18);

        pass = std::make_unique<VaultSyncPass>(c, no_progress);
        VaultSyncPass &ahead = *pass;
        int folders = 0;
        QString edited_later;
        ahead.local_scan_ahead.without_rows = [&](bool walked) {
            if (!walked)
                ++folders;
            if (walked ? !after_walk : (after_walk || folders < 3))
                return;
            // A real edit of a file the scan has looked at, then the rows.
            for (const LocalNode &n : std::as_const(ahead.local_files)) {
                if (n.relative_path().endsWith(QStringLiteral("/later.txt"))) {
                    edited_later = n.relative_path();
                    QFile file(root + '/' + edited_later);
                    ASSERT_TRUE(file.open(QIODevice::Append));
                    file.write(" and more");
                    break;
                }
            }
            ahead.local_scan_ahead.offer_rows(&ahead.tracked_items);
        };
        ahead.tracked_items = rows;
        ASSERT_TRUE(ahead.local_scan_ahead.start_awaiting_rows(ahead));
        ASSERT_FALSE(vault_sync_scan_local_folder(ahead));
        ahead.local_nodes_by_path = vault_sync_index_local_nodes(&ahead.local_dirs, &ahead.local_files);
        ASSERT_FALSE(edited_later.isEmpty());
        QStringList described = describe(ahead);
        // The edited file is listed as it was looked at; its proof, when it came after the edit,
        // gave it no identity.
        const auto line_of = [&](const QStringList &lines) {
            return std::find_if(lines.begin(), lines.end(),
                [&](const QString &line) { return line.startsWith(edited_later + ' '); }) - lines.begin();
        };
        const qsizetype at = line_of(described);
        ASSERT_EQ(at, line_of(waited));
        EXPECT_EQ(described[at].section(' ', 0, -2), waited[at].section(' ', 0, -2));
        described.removeAt(at);
        waited.removeAt(at);
        EXPECT_EQ(described, waited);
        EXPECT_EQ(folders, after_walk ? 4 : 3);

        // As listed in this scan, the edited file's identity opens nothing now, and the next scan
        // sees it changed.
        if (const std::optional<DesktopUploadSourceIdentity> listed = ahead.scan_source_identity(edited_later)) {
            DesktopUploadSourceGuard guard;
            QString error;
            EXPECT_FALSE(guard.open_verified_reader(root + '/' + edited_later, *listed, &error));
        }
        pass = std::make_unique<VaultSyncPass>(c, no_progress);
        pass->tracked_items = rows;
        ASSERT_FALSE(vault_sync_scan_local_folder(*pass));
        const LocalNode *again = find(edited_later);
        ASSERT_TRUE(again);
        const auto row = std::find_if(rows.begin(), rows.end(),
            [&](const VaultSyncTrackedRow &r) { return r.local_relative_path() == edited_later; });
        ASSERT_NE(row, rows.end());
        EXPECT_FALSE(again->fingerprint_equals(*row));
        // Recorded again as it is now, for the next case.
        for (VaultSyncTrackedRow &r : rows) {
            if (r.local_relative_path() == edited_later)
                r.set_local_fingerprint(again->fingerprint());
        }
    }
}

// A tree large enough that its files are proven in batches side by side, with more folders
// than one batch holds open and a folder larger than a batch: every file still gets the
// identity one guard of its own gives, a file no guard can open gets none, and each folder's
// files stay together in listing order.
TEST_F(VaultSyncLocalScanTest, ManyFilesAreProvenInBatchesAsEachGuardAloneWouldProveThem)
{
    for (int f = 0; f < 200; ++f) {
        for (int i = 0; i < 3; ++i)
            write(QStringLiteral("small-%1/file-%2.txt").arg(f).arg(i), QByteArray::number(f * 10 + i));
    }
    for (int i = 0; i < 2100; ++i)
        write(QStringLiteral("large/file-%1.txt").arg(i), QByteArray::number(i));
    write("large/closed.txt");
    ASSERT_EQ(::chmod(QFile::encodeName(root + "/large/closed.txt").constData(), 0), 0);

    VaultSyncPhaseExit exit;
    {
        ScopedPermissionChecks checks;
        exit = scan(root);
    }
    ASSERT_FALSE(exit);
    ASSERT_EQ(pass->local_files.size(), 200 * 3 + 2101);
    QStringList folders_in_order;
    for (const LocalNode &node : pass->local_files) {
        const QString folder = node.relative_path().section(QLatin1Char('/'), 0, 0);
        if (folders_in_order.isEmpty() || folders_in_order.back() != folder) {
            EXPECT_FALSE(folders_in_order.contains(folder)) << folder.toStdString();
            folders_in_order.append(folder);
        }
        if (node.name() == QLatin1String("closed.txt")) {
            EXPECT_FALSE(identity_of(node.relative_path()));
            continue;
        }
        DesktopUploadSourceGuard guard;
        ASSERT_TRUE(guard.open(node.absolute_path(), nullptr, true)) << node.relative_path().toStdString();
        const std::optional<DesktopUploadSourceIdentity> identity = identity_of(node.relative_path());
        ASSERT_TRUE(identity) << node.relative_path().toStdString();
        EXPECT_TRUE(desktop_upload_source_identity_matches(*identity, guard.snapshot.identity))
            << node.relative_path().toStdString();
    }
    EXPECT_EQ(pass->scan_source_identities.size(), 200 * 3 + 2100);
    ::chmod(QFile::encodeName(root + "/large/closed.txt").constData(), 0600);
}

// The later phases look a file's identity up by its path, through the scan's index of its
// lists (or the lists themselves, where a stage runs on its own before they are indexed). A
// small folder's file is proven with a batch taken after the files of a large folder listed
// later were proven as they were looked at: each is still found with its own identity. A path
// the scan listed but could not prove, a folder's, and one it never listed have none.
TEST_F(VaultSyncLocalScanTest, ALookupByPathFindsTheIdentityOfEachFileTheScanProved)
{
    write("early.txt", "early");
    write("closed.txt");
    write(".DS_Store");
    for (int i = 0; i < 70; ++i)
        write(QStringLiteral("wide/file-%1.txt").arg(i), QByteArray::number(i));
    write("wide/closed.txt");
    for (const char *closed : {"/closed.txt", "/wide/closed.txt"})
        ASSERT_EQ(::chmod(QFile::encodeName(root + closed).constData(), 0), 0);
    VaultSyncPhaseExit exit;
    {
        ScopedPermissionChecks checks;
        exit = scan(root);
    }
    for (const char *closed : {"/closed.txt", "/wide/closed.txt"})
        ::chmod(QFile::encodeName(root + closed).constData(), 0600);
    ASSERT_FALSE(exit);
    // The root's files come first in the list, and their batch last.
    const QStringList files = in_order(pass->local_files);
    ASSERT_LT(files.indexOf(QStringLiteral("early.txt")), files.indexOf(QStringLiteral("wide/file-7.txt")));

    const struct
    {
        const char *path;
        bool listed;
        bool proven;
    } cases[] = {
        {"early.txt", true, true}, // with the batch taken as the scan ends
        {"wide/file-7.txt", true, true}, // as its large folder was looked at
        {"wide/file-69.txt", true, true},
        {"closed.txt", true, false}, // no guard can open them
        {"wide/closed.txt", true, false},
        {"wide", false, false}, // a folder
        {".DS_Store", false, false}, // ignored
        {"absent.txt", false, false},
    };
    for (const bool indexed : {true, false}) {
        SCOPED_TRACE(indexed ? "through the index" : "through the list");
        pass->local_nodes_by_path = indexed
            ? vault_sync_index_local_nodes(&pass->local_dirs, &pass->local_files)
            : QHash<QString, VaultSyncLocalNodeIndex>();
        for (const auto &one : cases) {
            SCOPED_TRACE(one.path);
            const QString path = QString::fromLatin1(one.path);
            const LocalNode *node = find(path);
            EXPECT_EQ(node && !node->is_directory, one.listed);
            const std::optional<DesktopUploadSourceIdentity> identity = pass->scan_source_identity(path);
            ASSERT_EQ(identity.has_value(), one.proven);
            if (!one.proven)
                continue;
            DesktopUploadSourceGuard guard;
            ASSERT_TRUE(guard.open(node->absolute_path(), nullptr, true));
            EXPECT_TRUE(desktop_upload_source_identity_matches(*identity, guard.snapshot.identity));
        }
    }
    EXPECT_EQ(pass->scan_source_identities.size(), 1 + 70);
}

// Large folders are looked at side by side and small ones on the walk's thread; either way the
// lists come out in the walk's order: depth first from the last folder listed, each folder's
// entries in the order the system lists them.
TEST_F(VaultSyncLocalScanTest, TheListsKeepTheWalksOrderWhereverTheEntriesWereLookedAt)
{
    for (int i = 0; i < 150; ++i)
        write(QStringLiteral("wide/file-%1.txt").arg(i), QByteArray::number(i));
    for (int i = 0; i < 5; ++i) {
        write(QStringLiteral("wide/sub-%1/inner.txt").arg(i));
        write(QStringLiteral("narrow-%1/a.txt").arg(i));
        write(QStringLiteral("narrow-%1/b.txt").arg(i));
    }
    write("top.txt");
    ASSERT_FALSE(scan(root));

    // The same walk, one entry after another.
    QStringList files;
    QStringList dirs;
    QStringList watched{vault_sync_clean_absolute_path(root)};
    QStringList stack{QString()};
    while (!stack.isEmpty()) {
        const QString folder = stack.takeLast();
        for (const QString &name : listing_order(folder.isEmpty() ? root : root + '/' + folder)) {
            const QString relative = folder.isEmpty() ? name : folder + '/' + name;
            if (QFileInfo(root + '/' + relative).isDir()) {
                dirs.append(relative);
                watched.append(vault_sync_clean_absolute_path(root) + '/' + relative);
                stack.append(relative);
            } else {
                files.append(relative);
            }
        }
    }
    ASSERT_EQ(files.size(), 150 + 5 + 10 + 1);
    EXPECT_EQ(in_order(pass->local_files), files);
    EXPECT_EQ(in_order(pass->local_dirs), dirs);
    EXPECT_EQ(pass->watch_directories, watched);
    EXPECT_EQ(pass->scan_source_identities.size(), files.size());
    for (const LocalNode &node : std::as_const(pass->local_files)) {
        DesktopUploadSourceGuard guard;
        ASSERT_TRUE(guard.open(node.absolute_path(), nullptr, true)) << node.relative_path().toStdString();
        const std::optional<DesktopUploadSourceIdentity> identity = identity_of(node.relative_path());
        ASSERT_TRUE(identity) << node.relative_path().toStdString();
        EXPECT_TRUE(desktop_upload_source_identity_matches(*identity, guard.snapshot.identity))
            << node.relative_path().toStdString();
    }
}

// Several unreadable folders in one large folder: the scan stops at the first the listing
// names, as a walk one entry after another does, with what came before it listed and nothing
// after it.
TEST_F(VaultSyncLocalScanTest, TheFirstUnreadableFolderInListingOrderStopsTheScan)
{
    for (int i = 0; i < 120; ++i)
        write(QStringLiteral("wide/file-%1.txt").arg(i));
    for (int i = 0; i < 3; ++i) {
        write(QStringLiteral("wide/locked-%1/x.txt").arg(i));
        ASSERT_EQ(::chmod(QFile::encodeName(root + QStringLiteral("/wide/locked-%1").arg(i)).constData(), 0), 0);
    }
    const QStringList order = listing_order(root + "/wide");
    qsizetype first_locked = -1;
    for (qsizetype i = 0; i < order.size() && first_locked < 0; ++i) {
        if (order[i].startsWith(QLatin1String("locked-")))
            first_locked = i;
    }
    ASSERT_GE(first_locked, 0);

    VaultSyncPhaseExit exit;
    {
        ScopedPermissionChecks checks;
        exit = scan(root);
    }
    for (int i = 0; i < 3; ++i)
        ::chmod(QFile::encodeName(root + QStringLiteral("/wide/locked-%1").arg(i)).constData(), 0700);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->message, "Could not read the local sync folder: " + vault_sync_clean_absolute_path(root)
            + "/wide/" + order[first_locked]);
    EXPECT_TRUE(exit->paused);
    QStringList before;
    for (qsizetype i = 0; i < first_locked; ++i) {
        if (!order[i].startsWith(QLatin1String("locked-")))
            before.append("wide/" + order[i]);
    }
    EXPECT_EQ(in_order(pass->local_files), before);
    EXPECT_EQ(in_order(pass->local_dirs), QStringList{"wide"});
}

// The scan lists a file and proves it later: a file rewritten in between is still listed, as
// the listing saw it, but without an upload source identity.
TEST_F(VaultSyncLocalScanTest, AFileRewrittenBetweenListingAndProofIsListedWithoutASourceIdentity)
{
    write("a/changed.txt", "before");
    write("a/steady.txt", "steady");
    write("b/other.txt", "other");
    c.cancel_flag = std::make_shared<std::atomic_bool>(false);
    bool rewritten = false;
    // The gate runs on the walk's thread before each folder and entry: once the file is listed,
    // it is rewritten before anything proves it.
    c.background_work_allowed = [&] {
        if (!rewritten && pass
            && std::any_of(pass->local_files.cbegin(), pass->local_files.cend(),
                [](const LocalNode &n) { return n.name() == QLatin1String("changed.txt"); })) {
            QFile file(root + "/a/changed.txt");
            EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append));
            file.write(" and after");
            rewritten = true;
        }
        return true;
    };
    ASSERT_FALSE(scan(root));
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(paths(pass->local_files), QStringList({"a/changed.txt", "a/steady.txt", "b/other.txt"}));
    const auto changed = std::find_if(pass->local_files.cbegin(), pass->local_files.cend(),
        [](const LocalNode &n) { return n.name() == QLatin1String("changed.txt"); });
    EXPECT_EQ(changed->size, 6);
    EXPECT_FALSE(identity_of("a/changed.txt"));
    EXPECT_TRUE(identity_of("a/steady.txt"));
    EXPECT_TRUE(identity_of("b/other.txt"));
}

// A cancel once a large folder's entries were looked at side by side, or while they are taken in
// order, ends the scan as cancelled at the next entry, with nothing paused.
TEST_F(VaultSyncLocalScanTest, ACancelDuringALargeFolderEndsTheScanAtTheNextEntry)
{
    for (int i = 0; i < 300; ++i)
        write(QStringLiteral("wide/file-%1.txt").arg(i));
    // The gate is asked before the scan, before each folder and before each entry: call 5 comes
    // right after the large folder's entries were looked at, call 104 in the middle of taking
    // them.
    for (const int cancel_at : {5, 104}) {
        SCOPED_TRACE(cancel_at);
        c.cancel_flag = std::make_shared<std::atomic_bool>(false);
        int asked = 0;
        c.background_work_allowed = [&asked, cancel_at, flag = c.cancel_flag] {
            if (++asked == cancel_at)
                flag->store(true);
            return true;
        };
        const VaultSyncPhaseExit exit = scan(root);
        ASSERT_TRUE(exit);
        EXPECT_TRUE(exit->cancelled);
        EXPECT_FALSE(exit->paused);
        EXPECT_FALSE(exit->root.paused);
        EXPECT_EQ(exit->message, "Vault Sync canceled");
        EXPECT_EQ(in_order(pass->local_dirs), QStringList{"wide"});
        EXPECT_EQ(pass->local_files.size(), cancel_at == 5 ? 0 : 99);
    }
}

// The scan's identity table keeps most identities as their numbers, by the file's place: every
// one, of any form, comes back exactly as it went in at its place, whatever order the places
// were filled in, a place between them holds none, and one device's files share one copy of
// its text.
TEST(VaultSyncScanSourceIdentitiesTest, EveryIdentityComesBackAsItWasPut)
{
    const auto identity = [](const char *device, const char *file) {
        DesktopUploadSourceIdentity i;
        i.device_id = QString::fromLatin1(device);
        i.file_id = QString::fromLatin1(file);
        i.size = 4096;
        i.last_write_stamp = 1700000000123456789;
        i.change_stamp = 1700000000987654321;
        return i;
    };
    DesktopUploadSourceIdentity generation = identity("2049", "77");
    generation.data_generation = 5;
    generation.birth_stamp = 1600000000000000000;
    DesktopUploadSourceIdentity journal = identity("2049", "78");
    journal.journal = DesktopUploadSourceJournal{9, 12};
    DesktopUploadSourceIdentity negative = identity("2049", "79");
    negative.last_write_stamp = -1500;
    negative.change_stamp = -7;
    const std::pair<QString, DesktopUploadSourceIdentity> cases[] = {
        {QStringLiteral("a/one"), identity("2049", "12345")},
        {QStringLiteral("a/two"), identity("2049", "18446744073709551615")},
        {QStringLiteral("b/other device"), identity("64769", "12")},
        {QStringLiteral("b/back on the first"), identity("2049", "13")},
        {QStringLiteral("c/generation"), generation},
        {QStringLiteral("c/journal"), journal},
        {QStringLiteral("c/before 1970"), negative},
        {QStringLiteral("c/leading zero"), identity("2049", "0123")},
        {QStringLiteral("c/not a number"), identity("2049", "x12")},
        {QStringLiteral("c/signed"), identity("2049", "+12")},
        {QStringLiteral("c/device not a number"), identity("dev-a", "14")},
    };
    // Every other place, the last first: a batch proven later fills places before those
    // proven since.
    const auto place = [](std::size_t i) { return qsizetype(2 * i); };
    VaultSyncScanSourceIdentities table;
    for (std::size_t i = std::size(cases); i-- > 0;)
        table.insert(place(i), cases[i].second);
    // A place put again keeps only the last identity, whichever way either was kept.
    table.insert(place(0), generation);
    table.insert(place(0), identity("2049", "12345"));
    table.insert(place(5), identity("2049", "15"));
    table.insert(place(5), journal);
    table.squeeze();

    EXPECT_EQ(table.size(), qsizetype(std::size(cases)));
    const auto same = [](const DesktopUploadSourceIdentity &a, const DesktopUploadSourceIdentity &b) {
        return a.device_id == b.device_id && a.file_id == b.file_id && a.size == b.size
            && a.last_write_stamp == b.last_write_stamp && a.change_stamp == b.change_stamp
            && a.birth_stamp == b.birth_stamp && a.data_generation == b.data_generation
            && a.journal.has_value() == b.journal.has_value()
            && (!a.journal || (a.journal->journal_id == b.journal->journal_id && a.journal->file_usn == b.journal->file_usn));
    };
    const auto all_as_put = [&](const VaultSyncScanSourceIdentities &table) {
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const auto &[path, put] = cases[i];
            const std::optional<DesktopUploadSourceIdentity> got = table.at(place(i));
            ASSERT_TRUE(got) << path.toStdString();
            EXPECT_TRUE(same(*got, put)) << path.toStdString();
            EXPECT_TRUE(table.contains(place(i))) << path.toStdString();
            EXPECT_FALSE(table.at(place(i) + 1)) << path.toStdString();
            EXPECT_FALSE(table.contains(place(i) + 1)) << path.toStdString();
        }
        EXPECT_EQ(table.at(place(0))->device_id.constData(), table.at(place(3))->device_id.constData());
        for (const qsizetype absent : {qsizetype(-1), place(std::size(cases)), qsizetype(1) << 40}) {
            EXPECT_FALSE(table.at(absent)) << absent;
            EXPECT_FALSE(table.contains(absent)) << absent;
        }
    };
    all_as_put(table);

    // Set aside while the planner runs, in an unnamed file that leaves nothing in the folder,
    // and back as they were; where no file can be made they stay in memory.
    const QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    ASSERT_TRUE(table.set_aside(folder.path()));
    EXPECT_TRUE(table.aside());
    EXPECT_FALSE(table.contains(place(0)));
    EXPECT_TRUE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    ASSERT_TRUE(table.bring_back());
    EXPECT_FALSE(table.aside());
    all_as_put(table);
    EXPECT_FALSE(table.set_aside(folder.filePath(QStringLiteral("missing"))));
    EXPECT_FALSE(table.aside());
    all_as_put(table);
    // One put while they are aside brings them back first.
    ASSERT_TRUE(table.set_aside(folder.path()));
    table.insert(place(std::size(cases)) + 1, identity("2049", "99"));
    EXPECT_FALSE(table.aside());
    EXPECT_EQ(table.size(), qsizetype(std::size(cases)) + 1);
    EXPECT_EQ(table.at(place(std::size(cases)) + 1)->file_id, QStringLiteral("99"));
    EXPECT_TRUE(same(*table.at(place(4)), cases[4].second));
}

// A status the scan's proof took goes in as its numbers: each comes back as the identity the
// guard makes of it, on whichever device and with whatever times, and a device's files share
// one copy of its text.
TEST(VaultSyncScanSourceIdentitiesTest, AStatusComesBackAsTheGuardsIdentityOfIt)
{
    const auto status = [](dev_t device, ino_t inode, off_t size, time_t seconds, long nanoseconds) {
        struct stat s {};
        s.st_mode = S_IFREG | 0600;
        s.st_dev = device;
        s.st_ino = inode;
        s.st_size = size;
        s.st_mtim = {seconds, nanoseconds};
        s.st_ctim = {seconds + 1, 999999999};
        return s;
    };
    const std::pair<QString, struct stat> cases[] = {
        {QStringLiteral("a/one"), status(2049, 12345, 4096, 1700000000, 123456789)},
        {QStringLiteral("a/two"), status(2049, ~ino_t(0), 0, 1700000000, 0)},
        {QStringLiteral("b/other device"), status(~dev_t(0), 12, 7, 1, 1)},
        {QStringLiteral("b/back on the first"), status(2049, 13, 7, -1, 5)},
        {QStringLiteral("c/saturated"), status(2049, 14, 7, std::numeric_limits<time_t>::max(), 0)},
        {QStringLiteral("c/no size"), status(2049, 15, -1, 5, 5)},
        {QStringLiteral("c/after no size"), status(2049, 16, 5, 5, 5)},
        {QStringLiteral("d/third device"), status(64769, 17, 5, 5, 5)},
    };
    VaultSyncScanSourceIdentities table;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        table.insert_status(qsizetype(i), cases[i].second);
    // A place put again keeps only the last identity, whichever way either was kept.
    table.insert_status(0, status(2049, 99, -1, 5, 5));
    table.insert_status(0, cases[0].second);
    table.insert_status(5, status(2049, 98, 5, 5, 5));
    table.insert_status(5, cases[5].second);
    EXPECT_EQ(table.size(), qsizetype(std::size(cases)));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto &[path, put] = cases[i];
        const DesktopUploadSourceIdentity wanted = desktop_upload_source_identity_of_status(put);
        const std::optional<DesktopUploadSourceIdentity> got = table.at(qsizetype(i));
        ASSERT_TRUE(got) << path.toStdString();
        EXPECT_EQ(got->device_id, wanted.device_id) << path.toStdString();
        EXPECT_EQ(got->file_id, wanted.file_id) << path.toStdString();
        EXPECT_EQ(got->size, wanted.size) << path.toStdString();
        EXPECT_EQ(got->last_write_stamp, wanted.last_write_stamp) << path.toStdString();
        EXPECT_EQ(got->change_stamp, wanted.change_stamp) << path.toStdString();
        EXPECT_EQ(got->birth_stamp, 0) << path.toStdString();
        EXPECT_EQ(got->data_generation, 0u) << path.toStdString();
        EXPECT_FALSE(got->journal) << path.toStdString();
    }
    EXPECT_EQ(table.at(0)->device_id.constData(), table.at(3)->device_id.constData());
    EXPECT_EQ(table.at(0)->device_id.constData(), table.at(6)->device_id.constData());
}

TEST_F(VaultSyncLocalScanTest, AGateThatStaysShutCancelsTheScan)
{
    write("a.txt");
    c.cancel_flag = std::make_shared<std::atomic_bool>(false);
    std::atomic_int asked{0};
    c.background_work_allowed = [&asked, flag = c.cancel_flag] {
        if (asked.fetch_add(1) == 2)
            flag->store(true);
        return asked.load() < 2;
    };
    const VaultSyncPhaseExit exit = scan(root);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->cancelled);
    EXPECT_FALSE(exit->paused);
}

} // namespace
} // namespace vorlen::desktop::vault_sync::testing
