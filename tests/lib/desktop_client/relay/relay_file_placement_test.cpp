/*
 * Runs the file placement helpers against a real temporary folder: opening files without following
 * links, creating folders, renaming with and without replacement, and removing a file by its
 * identity. The fixture tests build their entries with plain Qt and POSIX calls, run a helper, and
 * then check both what it returned and what is left on disk, because a refused call must leave the
 * entries as they were. Hooks in the rename options let a test change the folder after the helper
 * has checked the paths and before it renames. The test of error numbers needs no folder and
 * stands outside the fixture.
 */
#include "desktop_client/relay/relay_file_placement.h"

#include "support/qt_gtest_printers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace vorlen::desktop::relay {
namespace {

// gtest builds a new object for each test, so names such as src and dst can be used again without
// meeting leftovers of another test.
class RelayFilePlacementTest : public ::testing::Test
{
protected:
    // Joins the name to the folder without cleaning it, so spellings such as ./file and sub/../src
    // reach the helpers as written.
    QString path(const QString &relative) const { return dir_.filePath(relative); }

    // WriteOnly truncates, so writing to a name that exists replaces the content and keeps the
    // inode. A failed ASSERT leaves this helper only; the calling test goes on.
    void write(const QString &relative, const QByteArray &bytes) const
    {
        QFile file(path(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // The marker tells an absent file from an empty one, which would both read as an empty array.
    // Links are followed, so reading a link gives the bytes of its target.
    QByteArray read(const QString &relative) const
    {
        QFile file(path(relative));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    // The target is stored as given and need not exist, which is how the dangling links are made.
    // This member hides the global function of the same name, so hard links have to be made with
    // ::link.
    void link(const QString &target, const QString &relative) const
    {
        ASSERT_EQ(::symlink(target.toUtf8().constData(), path(relative).toUtf8().constData()), 0);
    }

    // Looks at the name itself, so a link shows up as a link and not as its target. For a missing
    // name the structure keeps its zeroes and matches neither S_ISREG nor S_ISLNK.
    static struct stat lstat_of(const QString &p)
    {
        struct stat info {};
        ::lstat(p.toUtf8().constData(), &info);
        return info;
    }

    QTemporaryDir dir_;
};

constexpr RelayNoFollowFileOpenMode kAllModes[] = {
    RelayNoFollowFileOpenMode::CreateExclusive,
    RelayNoFollowFileOpenMode::CreateOrTruncate,
    RelayNoFollowFileOpenMode::CreateOrOpenReadWrite,
    RelayNoFollowFileOpenMode::OpenExistingReadWrite,
    RelayNoFollowFileOpenMode::OpenExistingReadOnly,
};

// Of the modes tried here only CreateExclusive refuses an existing file, and only CreateOrTruncate
// empties it. The value 9 is no named mode and must act as a read-only open.
TEST_F(RelayFilePlacementTest, ModesOnAnExistingFile)
{
    struct Case
    {
        RelayNoFollowFileOpenMode mode;
        bool opens;
        QByteArray content_after;
    };
    const Case cases[] = {
        {RelayNoFollowFileOpenMode::CreateExclusive, false, "old"},
        {RelayNoFollowFileOpenMode::CreateOrTruncate, true, ""},
        {RelayNoFollowFileOpenMode::CreateOrOpenReadWrite, true, "old"},
        {RelayNoFollowFileOpenMode::OpenExistingReadWrite, true, "old"},
        {RelayNoFollowFileOpenMode::OpenExistingReadOnly, true, "old"},
        {static_cast<RelayNoFollowFileOpenMode>(9), true, "old"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        // Written again each round, because the truncating mode leaves an empty file behind for
        // the next one.
        write(QStringLiteral("f"), "old");
        QFile file;
        EXPECT_EQ(relay_open_regular_file_no_follow(&file, path(QStringLiteral("f")), c.mode), c.opens);
        EXPECT_EQ(file.isOpen(), c.opens);
        // Closing a QFile that never opened does nothing, so the refused mode needs no branch of
        // its own.
        file.close();
        EXPECT_EQ(read(QStringLiteral("f")), c.content_after);
    }
    // The table shows that the unnamed mode opens the file; this part shows that it gives no write
    // access.
    QFile read_only;
    ASSERT_TRUE(relay_open_regular_file_no_follow(
        &read_only, path(QStringLiteral("f")), static_cast<RelayNoFollowFileOpenMode>(9)));
    EXPECT_FALSE(read_only.isWritable());
}

TEST_F(RelayFilePlacementTest, CreatesNewFilesOwnerOnly)
{
    for (const auto mode : {RelayNoFollowFileOpenMode::CreateExclusive,
             RelayNoFollowFileOpenMode::CreateOrTruncate,
             RelayNoFollowFileOpenMode::CreateOrOpenReadWrite}) {
        // The mode's number goes into the name, so each mode meets a name that does not exist yet.
        const QString name = QStringLiteral("new%1").arg(static_cast<int>(mode));
        QFile file;
        ASSERT_TRUE(relay_open_regular_file_no_follow(&file, path(name), mode));
        EXPECT_EQ(file.write("x"), 1);
        file.close();
        EXPECT_EQ(lstat_of(path(name)).st_mode & 07777, 0600u);
    }
    // Four reasons to refuse: the file is absent and the mode does not create, there is no QFile
    // to open, the path is blank, or the parent folder is missing.
    QFile file;
    EXPECT_FALSE(relay_open_regular_file_no_follow(
        &file, path(QStringLiteral("absent")), RelayNoFollowFileOpenMode::OpenExistingReadWrite));
    EXPECT_FALSE(relay_open_regular_file_no_follow(
        nullptr, path(QStringLiteral("x")), RelayNoFollowFileOpenMode::CreateExclusive));
    EXPECT_FALSE(relay_open_regular_file_no_follow(
        &file, QStringLiteral("  "), RelayNoFollowFileOpenMode::CreateExclusive));
    EXPECT_FALSE(relay_open_regular_file_no_follow(
        &file, path(QStringLiteral("missing/child")), RelayNoFollowFileOpenMode::CreateExclusive));
    // Opening a file must not create its parent as a side effect; folders come from
    // relay_ensure_directory_no_follow alone.
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("missing"))));
}

// Links, FIFOs and folders are refused in all five modes. A file with a second hard link is
// refused as well, except for reading, where nothing can be changed through the other name.
TEST_F(RelayFilePlacementTest, LinksFifosFoldersAndHardLinksAtTheNameAreRefused)
{
    write(QStringLiteral("target"), "keep");
    link(path(QStringLiteral("target")), QStringLiteral("symlink"));
    // A create that followed this link would bring nowhere into being, which the last check of the
    // test rules out.
    link(path(QStringLiteral("nowhere")), QStringLiteral("dangling"));
    ASSERT_EQ(::mkfifo(path(QStringLiteral("fifo")).toUtf8().constData(), 0600), 0);
    ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("folder")));
    ASSERT_EQ(::link(path(QStringLiteral("target")).toUtf8().constData(),
                  path(QStringLiteral("hard")).toUtf8().constData()),
        0);

    for (const RelayNoFollowFileOpenMode mode : kAllModes) {
        SCOPED_TRACE(static_cast<int>(mode));
        for (const char *name : {"symlink", "dangling", "fifo", "folder"}) {
            SCOPED_TRACE(name);
            QFile file;
            // A FIFO must not block the open: the test would hang here.
            EXPECT_FALSE(relay_open_regular_file_no_follow(&file, path(QString::fromLatin1(name)), mode));
            EXPECT_FALSE(file.isOpen());
        }
        QFile hard;
        const bool read_only = mode == RelayNoFollowFileOpenMode::OpenExistingReadOnly;
        // Cleared first, so that an EMLINK found below must come from this call and not from an
        // earlier one.
        errno = 0;
        EXPECT_EQ(relay_open_regular_file_no_follow(&hard, path(QStringLiteral("hard")), mode),
            read_only);
        // For CreateExclusive the name being taken is reason enough to fail, so its errno is not
        // pinned.
        if (!read_only && mode != RelayNoFollowFileOpenMode::CreateExclusive) {
            EXPECT_EQ(errno, EMLINK);
        }
    }
    // The loop included CreateOrTruncate on the hard link: a refusal that came only after
    // truncating would show here as lost content.
    EXPECT_EQ(read(QStringLiteral("target")), QByteArray("keep"));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("nowhere"))));
}

TEST_F(RelayFilePlacementTest, FoldersAreCreatedOwnerOnlyAndNeverThroughLinks)
{
    const QString deep = path(QStringLiteral("a/b/c"));
    ASSERT_TRUE(relay_ensure_directory_no_follow(deep));
    // A folder that is already there counts as success, so callers may repeat the call.
    EXPECT_TRUE(relay_ensure_directory_no_follow(deep));
    // Each level made on the way must be 0700, not just the last one.
    for (const char *p : {"a", "a/b", "a/b/c"})
        EXPECT_EQ(lstat_of(path(QString::fromLatin1(p))).st_mode & 07777, 0700u) << p;

    QDir(dir_.path()).mkdir(QStringLiteral("real"));
    link(path(QStringLiteral("real")), QStringLiteral("linked"));
    write(QStringLiteral("plain"), "x");
    // The link leads to a real folder, yet it is refused both as a step on the way and as the last
    // name.
    EXPECT_FALSE(relay_ensure_directory_no_follow(path(QStringLiteral("linked/sub"))));
    EXPECT_FALSE(relay_ensure_directory_no_follow(path(QStringLiteral("linked"))));
    EXPECT_FALSE(relay_ensure_directory_no_follow(path(QStringLiteral("plain/sub"))));
    EXPECT_FALSE(relay_ensure_directory_no_follow(QString()));
    // One character more than the 255 bytes that common file systems allow for a single name.
    EXPECT_FALSE(relay_ensure_directory_no_follow(path(QString(256, QLatin1Char('n')))));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("real/sub"))));

    QFile file;
    // Opening a file keeps the same rule for its parent folders: a link on the way is refused even
    // when the last name would be new.
    EXPECT_FALSE(relay_open_regular_file_no_follow(
        &file, path(QStringLiteral("linked/f")), RelayNoFollowFileOpenMode::CreateExclusive));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("real/f"))));
}

// Either thread may find that a level was made by the other a moment ago. That must count as
// success at each of the four levels, or one of the two callers would fail for no reason.
TEST_F(RelayFilePlacementTest, ConcurrentCreationOfOneFolderSucceedsForBoth)
{
    // The race exists only while the folders are absent, so each round takes a new name; twenty
    // rounds make an overlap more likely.
    for (int round = 0; round < 20; ++round) {
        const QString target = path(QStringLiteral("r%1/x/y/z").arg(round));
        // Keeps both threads spinning until both have been created, so that they start close
        // together and not one after the other.
        std::atomic<bool> go{false};
        // Plain bools are enough: each is written by one thread and read after join(), which
        // orders the write before the read.
        bool first = false;
        bool second = false;
        std::thread a([&] {
            while (!go) {
            }
            first = relay_ensure_directory_no_follow(target);
        });
        std::thread b([&] {
            while (!go) {
            }
            second = relay_ensure_directory_no_follow(target);
        });
        go = true;
        a.join();
        b.join();
        EXPECT_TRUE(first && second) << round;
    }
}

// A dangling link is an entry although its target is missing. QFileInfo::exists follows links and
// would say no, so it cannot tell whether a name is free.
TEST_F(RelayFilePlacementTest, EntryExistsDoesNotFollowTheLastName)
{
    link(path(QStringLiteral("nowhere")), QStringLiteral("dangling"));
    EXPECT_TRUE(relay_filesystem_entry_exists(path(QStringLiteral("dangling"))));
    EXPECT_TRUE(relay_filesystem_entry_exists(dir_.path()));
    // The root has no last name to look up in a parent, yet it must count as an entry.
    EXPECT_TRUE(relay_filesystem_entry_exists(QStringLiteral("/")));
    EXPECT_FALSE(relay_filesystem_entry_exists(path(QStringLiteral("nowhere"))));
    EXPECT_FALSE(relay_filesystem_entry_exists(QString()));
    EXPECT_FALSE(relay_filesystem_entry_exists(QStringLiteral(" ")));
}

// The refused renames leave src in place, so one source serves all three attempts: onto a file,
// onto a dangling link and onto a free name.
TEST_F(RelayFilePlacementTest, ExclusiveRenameNeverReplaces)
{
    write(QStringLiteral("src"), "new");
    write(QStringLiteral("dst"), "old");
    link(path(QStringLiteral("nowhere")), QStringLiteral("dangling"));
    auto result = relay_atomic_no_replace_rename(path(QStringLiteral("src")), path(QStringLiteral("dst")));
    EXPECT_EQ(result.status, RelayAtomicRenameStatus::DestinationExists);
    EXPECT_EQ(result.native_error, EEXIST);
    EXPECT_FALSE(result.message.isEmpty());
    EXPECT_EQ(read(QStringLiteral("src")), QByteArray("new"));
    EXPECT_EQ(read(QStringLiteral("dst")), QByteArray("old"));

    // A link to nothing still occupies its name, so it blocks the rename just as a file does and
    // is not followed.
    result = relay_atomic_no_replace_rename(path(QStringLiteral("src")), path(QStringLiteral("dangling")));
    EXPECT_EQ(result.status, RelayAtomicRenameStatus::DestinationExists);
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("nowhere"))));

    result = relay_atomic_no_replace_rename(path(QStringLiteral("src")), path(QStringLiteral("final")));
    EXPECT_EQ(result.status, RelayAtomicRenameStatus::Completed);
    EXPECT_EQ(result.native_error, 0);
    EXPECT_TRUE(result.message.isEmpty());
    EXPECT_EQ(read(QStringLiteral("final")), QByteArray("new"));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("src"))));
}

// Requests that are wrong in themselves end as InvalidRequest, with no system error number and no
// message, which sets them apart from a rename that was tried and failed.
TEST_F(RelayFilePlacementTest, InvalidRequestsTouchNothing)
{
    write(QStringLiteral("file"), "x");
    link(path(QStringLiteral("file")), QStringLiteral("symlink"));
    QDir(dir_.path()).mkdir(QStringLiteral("folder"));
    const struct
    {
        QString source;
        QString destination;
    } cases[] = {
        {path(QStringLiteral("symlink")), path(QStringLiteral("out1"))},
        {path(QStringLiteral("folder")), path(QStringLiteral("out2"))},
        {path(QStringLiteral("missing")), path(QStringLiteral("out3"))},
        {path(QStringLiteral("file")), path(QStringLiteral("./file"))},
        {path(QStringLiteral("file")), QStringLiteral(" ")},
        {QString(), path(QStringLiteral("out4"))},
    };
    // The row with ./file names source itself in another spelling, so the two paths must be
    // compared as places and not as text.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source.toStdString());
        // Stays false only if the request is refused before the hook that comes ahead of the
        // rename.
        bool called = false;
        RelayAtomicNoReplaceRenameOptions options;
        options.before_rename = [&](const QString &, const QString &) { called = true; };
        const auto result = relay_atomic_no_replace_rename(c.source, c.destination, options);
        EXPECT_EQ(result.status, RelayAtomicRenameStatus::InvalidRequest);
        EXPECT_EQ(result.native_error, 0);
        EXPECT_TRUE(result.message.isEmpty());
        EXPECT_FALSE(called);
    }
    // The three entries are file, symlink and folder. QDir::System makes the list include dangling
    // links and special files too, so a stray entry of any kind would raise the count.
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size(), 3);
    // If the link were moved onto its own target, file would become a link to itself and its
    // content would be gone.
    EXPECT_FALSE(relay_atomic_replace_rename(path(QStringLiteral("symlink")), path(QStringLiteral("file"))));
    EXPECT_EQ(read(QStringLiteral("file")), QByteArray("x"));
}

// The hook runs after the helper has looked at both paths, so it can play another process that
// changes the folder at the worst moment. Each swap must end as Failed with ESTALE.
TEST_F(RelayFilePlacementTest, AnythingSwappedBeforeTheRenameFailsStale)
{
    QDir(dir_.path()).mkdir(QStringLiteral("dest"));
    QDir(dir_.path()).mkdir(QStringLiteral("outside"));
    write(QStringLiteral("src"), "mine");

    RelayAtomicNoReplaceRenameOptions swap_source;
    swap_source.before_rename = [&](const QString &source, const QString &) {
        // Kept aside, so the new file cannot reuse the old inode number.
        QFile::rename(source, path(QStringLiteral("outside/old")));
        write(QStringLiteral("src"), "theirs");
    };
    auto result = relay_atomic_no_replace_rename(
        path(QStringLiteral("src")), path(QStringLiteral("dest/f")), swap_source);
    EXPECT_EQ(result.status, RelayAtomicRenameStatus::Failed);
    EXPECT_EQ(result.native_error, ESTALE);
    // The foreign file keeps its name: it must not be moved to dest/f in place of the one that was
    // checked.
    EXPECT_EQ(read(QStringLiteral("src")), QByteArray("theirs"));
    EXPECT_FALSE(relay_filesystem_entry_exists(path(QStringLiteral("dest/f"))));

    // Here the checked inode is still reachable through src, now by a link. A second check that
    // followed links would see the expected file, so the name itself has to be examined.
    RelayAtomicNoReplaceRenameOptions swap_source_for_link;
    swap_source_for_link.before_rename = [&](const QString &source, const QString &) {
        QFile::rename(source, path(QStringLiteral("outside/moved")));
        link(path(QStringLiteral("outside/moved")), QStringLiteral("src"));
    };
    result = relay_atomic_no_replace_rename(
        path(QStringLiteral("src")), path(QStringLiteral("dest/f")), swap_source_for_link);
    EXPECT_EQ(result.status, RelayAtomicRenameStatus::Failed);
    EXPECT_EQ(result.native_error, ESTALE);
    EXPECT_TRUE(S_ISLNK(lstat_of(path(QStringLiteral("src"))).st_mode));
    // Removes the link and not its target; without this the next write would go through the link
    // into outside/moved.
    ASSERT_EQ(::unlink(path(QStringLiteral("src")).toUtf8().constData()), 0);
    write(QStringLiteral("src"), "mine");

    // The target folder is moved away and a link to outside takes its name. A rename that resolved
    // the path again would put the file into outside.
    RelayAtomicNoReplaceRenameOptions swap_folder;
    swap_folder.before_rename = [&](const QString &, const QString &) {
        QDir(dir_.path()).rename(QStringLiteral("dest"), QStringLiteral("dest-old"));
        link(path(QStringLiteral("outside")), QStringLiteral("dest"));
    };
    result = relay_atomic_no_replace_rename(
        path(QStringLiteral("src")), path(QStringLiteral("dest/f")), swap_folder);
    EXPECT_EQ(result.status, RelayAtomicRenameStatus::Failed);
    EXPECT_EQ(result.native_error, ESTALE);
    EXPECT_EQ(read(QStringLiteral("src")), QByteArray("mine"));
    EXPECT_FALSE(relay_filesystem_entry_exists(path(QStringLiteral("outside/f"))));
    // The file must not land in the folder that was first checked either, now that it has another
    // name.
    EXPECT_TRUE(QDir(path(QStringLiteral("dest-old"))).isEmpty());

    // A path through a linked folder is refused outright.
    result = relay_atomic_no_replace_rename(path(QStringLiteral("src")), path(QStringLiteral("dest/g")));
    EXPECT_NE(result.status, RelayAtomicRenameStatus::Completed);
    EXPECT_FALSE(relay_filesystem_entry_exists(path(QStringLiteral("outside/g"))));
    EXPECT_EQ(read(QStringLiteral("src")), QByteArray("mine"));
}

TEST_F(RelayFilePlacementTest, ReplacingRenameReplacesAFileOrTheLinkItself)
{
    write(QStringLiteral("outside"), "untouched");
    write(QStringLiteral("a"), "A");
    write(QStringLiteral("b"), "B");
    EXPECT_TRUE(relay_atomic_replace_rename(path(QStringLiteral("a")), path(QStringLiteral("b"))));
    EXPECT_EQ(read(QStringLiteral("b")), QByteArray("A"));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("a"))));

    // The link at the destination is what gets replaced: l becomes a regular file, and the file it
    // pointed to keeps its bytes.
    link(path(QStringLiteral("outside")), QStringLiteral("l"));
    EXPECT_TRUE(relay_atomic_replace_rename(path(QStringLiteral("b")), path(QStringLiteral("l"))));
    EXPECT_TRUE(S_ISREG(lstat_of(path(QStringLiteral("l"))).st_mode));
    EXPECT_EQ(read(QStringLiteral("l")), QByteArray("A"));
    EXPECT_EQ(read(QStringLiteral("outside")), QByteArray("untouched"));
}

// Needs two file systems, so it is skipped where /dev/shm is absent or the temporary folder lies
// on the same device.
TEST_F(RelayFilePlacementTest, CrossDeviceRenameIsReported)
{
    QTemporaryDir shm(QStringLiteral("/dev/shm/vf-placement-XXXXXX"));
    if (!shm.isValid())
        GTEST_SKIP() << "no /dev/shm to rename into";
    if (lstat_of(shm.path()).st_dev == lstat_of(dir_.path()).st_dev)
        GTEST_SKIP() << "the temporary folder and /dev/shm lie on one file system";
    write(QStringLiteral("src"), "x");
    const auto result = relay_atomic_no_replace_rename(
        path(QStringLiteral("src")), shm.filePath(QStringLiteral("dst")));
    EXPECT_EQ(result.status, RelayAtomicRenameStatus::CrossDevice);
    EXPECT_EQ(result.native_error, EXDEV);
    // The source stays where it was: the helper reports the case and does not copy and delete
    // instead.
    EXPECT_EQ(read(QStringLiteral("src")), QByteArray("x"));
}

// Several numbers share one status. EINVAL counts as Unsupported because Linux uses it for rename
// flags that a file system does not know. On Linux ENOTSUP and EOPNOTSUPP are one number, so those
// rows repeat there.
TEST(RelayFilePlacementFailureTest, ErrorNumbersMapToStatuses)
{
    const struct
    {
        int error;
        RelayAtomicRenameStatus status;
    } cases[] = {
        {EEXIST, RelayAtomicRenameStatus::DestinationExists},
        {ENOTEMPTY, RelayAtomicRenameStatus::DestinationExists},
        {EXDEV, RelayAtomicRenameStatus::CrossDevice},
        {EINVAL, RelayAtomicRenameStatus::Unsupported},
        {ENOTSUP, RelayAtomicRenameStatus::Unsupported},
        {ENOSYS, RelayAtomicRenameStatus::Unsupported},
        {EOPNOTSUPP, RelayAtomicRenameStatus::Unsupported},
        {ESTALE, RelayAtomicRenameStatus::Failed},
        {EACCES, RelayAtomicRenameStatus::Failed},
    };
    for (const auto &c : cases) {
        const auto result = detail::native_failure(c.error);
        EXPECT_EQ(result.status, c.status) << c.error;
        EXPECT_EQ(result.native_error, c.error);
        EXPECT_FALSE(result.message.isEmpty());
    }
}

// Fixes the order of a rename: the checks, then before_rename, then the override in place of the
// system call. The override's result is passed on, here ENOSYS as Unsupported.
TEST_F(RelayFilePlacementTest, RenameOverrideRunsAfterTheChecks)
{
    write(QStringLiteral("src"), "x");
    QStringList calls;
    RelayAtomicNoReplaceRenameOptions options;
    options.before_rename = [&](const QString &, const QString &) { calls << QStringLiteral("before"); };
    options.rename_override = [&](const QString &from, const QString &to) {
        calls << QStringLiteral("override");
        // The override receives the cleaned path: sub/../src arrives as src although there is no
        // folder sub.
        EXPECT_EQ(from, path(QStringLiteral("src")));
        EXPECT_EQ(to, path(QStringLiteral("dst")));
        return detail::native_failure(ENOSYS);
    };
    const auto result = relay_atomic_no_replace_rename(
        path(QStringLiteral("sub/../src")), path(QStringLiteral("dst")), options);
    EXPECT_EQ(result.status, RelayAtomicRenameStatus::Unsupported);
    EXPECT_EQ(calls, (QStringList{QStringLiteral("before"), QStringLiteral("override")}));
    EXPECT_EQ(read(QStringLiteral("src")), QByteArray("x"));
}

// A file is recognised by device and inode together, taken while it was known to be ours; the name
// alone does not allow removal.
TEST_F(RelayFilePlacementTest, RemovalOnlyOfTheFileWeCreated)
{
    write(QStringLiteral("ours"), "x");
    const struct stat ours = lstat_of(path(QStringLiteral("ours")));
    write(QStringLiteral("other"), "y");
    EXPECT_FALSE(relay_remove_regular_file_no_follow(
        path(QStringLiteral("other")), qint64(ours.st_dev), qint64(ours.st_ino)));
    EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("other"))));

    // Swapped for a link to our own file: the link is not ours to remove.
    ASSERT_TRUE(QFile::rename(path(QStringLiteral("ours")), path(QStringLiteral("moved"))));
    link(path(QStringLiteral("moved")), QStringLiteral("ours"));
    EXPECT_FALSE(relay_remove_regular_file_no_follow(
        path(QStringLiteral("ours")), qint64(ours.st_dev), qint64(ours.st_ino)));
    EXPECT_EQ(read(QStringLiteral("moved")), QByteArray("x"));

    // A rename keeps the inode, so the pair still fits under the new name.
    EXPECT_TRUE(relay_remove_regular_file_no_follow(
        path(QStringLiteral("moved")), qint64(ours.st_dev), qint64(ours.st_ino)));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("moved"))));
    // A file that is already gone is reported as a failure, not as done.
    EXPECT_FALSE(relay_remove_regular_file_no_follow(
        path(QStringLiteral("moved")), qint64(ours.st_dev), qint64(ours.st_ino)));
}

TEST_F(RelayFilePlacementTest, PathsBeyondPathMaxWorkThroughTheWalk)
{
    QString deep = dir_.path();
    // 128 names of 200 characters, each with its slash, add 25728 bytes. That is far beyond
    // PATH_MAX, while each single name stays within the usual limit, so the path works only when
    // it is walked folder by folder.
    for (int i = 0; i < 128; ++i)
        deep += QLatin1Char('/') + QString(200, QLatin1Char('a' + i % 26));
    ASSERT_GT(deep.toUtf8().size(), PATH_MAX);
    ASSERT_TRUE(relay_ensure_directory_no_follow(deep));
    QFile file;
    ASSERT_TRUE(relay_open_regular_file_no_follow(
        &file, deep + QStringLiteral("/part"), RelayNoFollowFileOpenMode::CreateExclusive));
    EXPECT_EQ(file.write("deep"), 4);
    file.close();
    const auto result = relay_atomic_no_replace_rename(
        deep + QStringLiteral("/part"), deep + QStringLiteral("/final"));
    EXPECT_EQ(result.status, RelayAtomicRenameStatus::Completed);
    EXPECT_TRUE(relay_filesystem_entry_exists(deep + QStringLiteral("/final")));
    QFile back;
    // Read back through the helper, since a plain QFile would hand the whole path to the system in
    // one call.
    ASSERT_TRUE(relay_open_regular_file_no_follow(
        &back, deep + QStringLiteral("/final"), RelayNoFollowFileOpenMode::OpenExistingReadOnly));
    EXPECT_EQ(back.readAll(), QByteArray("deep"));
}

} // namespace
} // namespace vorlen::desktop::relay
