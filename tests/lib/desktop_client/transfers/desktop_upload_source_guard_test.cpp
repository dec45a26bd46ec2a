/*
 * Runs the upload source guard against real files in a temporary folder, to pin down when an open
 * is accepted, what it records and which later changes it must notice. A test prepares a file,
 * opens or proves it through a guard, changes the file, its path or its locks, and then reads back
 * the result, the failure kind and the error text. Locks are tried from a separate helper process,
 * as a process does not conflict with its own POSIX locks. The remaining tests cover the functions
 * around the guard: error classifiers, the saved JSON identity and the mode chosen from it. Exact
 * message texts are compared, so rewording one means changing it here too.
 */
#include "desktop_client/transfers/desktop_upload_source.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/file_write_lock_process.h"

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace vorlen::desktop {
namespace desktop_upload_source_guard_test {

using vf::test_support::FileWriteLockProcess;

// The path of the helper program comes in as a compile definition. The lock tests pass it to
// FileWriteLockProcess together with the kind of lock and the file to lock.
const QString helper = QStringLiteral(VF_PLATFORM_TEST_HELPER);

// Truncates in place, so an existing file keeps its inode and only its content and times change.
// The QFile closes on return, which puts the bytes on the file before a caller sets its time; a
// later flush would move the time again. A failed ASSERT leaves only this helper, and the calling
// test runs on.
void write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Kernel time stamps are coarse: a change at equal size also moves the time on purpose.
void set_modification_time(const QString &path, time_t seconds, long nanoseconds = 0)
{
    // The first entry is the access time and the second the modification time. The status-change
    // time cannot be set this way: the kernel moves it to the present, so tests must read it back
    // instead of choosing it.
    struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

class UploadSourceGuardTest : public ::testing::Test
{
protected:
    // Each test starts with its own folder holding 1000 bytes at a whole-second time, so expected
    // sizes and stamps can be written as plain numbers. The time is set after the write because
    // writing would replace it.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("report.bin"));
        write_file(path, QByteArray(1000, 'a'));
        set_modification_time(path, 1700000000);
    }

    QTemporaryDir dir;
    QString path;
};

TEST_F(UploadSourceGuardTest, OpenRecordsTheStatIdentityOfTheFile)
{
    DesktopUploadSourceGuard guard;
    QString error;
    // The third argument says whether an empty file is acceptable. BestAvailable takes the
    // strongest identity to be had, which for this file is version 1, checked below.
    ASSERT_TRUE(guard.open(path, &error, false, DesktopUploadSourceMode::BestAvailable)) << error.toStdString();
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0);
    const DesktopUploadSourceIdentity &identity = guard.snapshot.identity;
    // Both ids are kept as decimal text of the unsigned 64-bit value, so a large inode number
    // loses nothing on its way through JSON.
    EXPECT_EQ(identity.device_id, QString::number(static_cast<std::uint64_t>(status.st_dev)));
    EXPECT_EQ(identity.file_id, QString::number(static_cast<std::uint64_t>(status.st_ino)));
    EXPECT_EQ(identity.size, 1000);
    // Stamps count nanoseconds since 1970, while last_modified_ms counts milliseconds: 1700000000
    // seconds become 1700000000000000000 here and 1700000000000 there.
    EXPECT_EQ(identity.last_write_stamp, 1700000000LL * 1000000000LL);
    EXPECT_EQ(identity.change_stamp,
        static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1000000000LL + status.st_ctim.tv_nsec);
    EXPECT_EQ(desktop_upload_source_identity_version(identity), 1);
    EXPECT_EQ(guard.snapshot.last_modified_ms, 1700000000000LL);
    EXPECT_EQ(guard.snapshot.canonical_path, QFileInfo(path).canonicalFilePath());
    EXPECT_TRUE(guard.locked);
    EXPECT_FALSE(guard.linux_lease_held);
    // Being refused a lease is not a failure of the source: the guard stays open and locked,
    // failure_kind stays None, and the rechecks that follow still pass.
    EXPECT_FALSE(guard.retain_read_lease());
    EXPECT_EQ(guard.failure_kind, DesktopUploadSourceFailure::None);
    EXPECT_TRUE(guard.verify_path_unchanged(&error));
    EXPECT_TRUE(guard.verify_saved_identity(identity, &error));
    // The stable identity joins the two ids with a colon, so device 5 and inode 12 would read as
    // 5:12.
    EXPECT_EQ(desktop_open_file_stable_identity(guard.file, &error),
        identity.device_id + QLatin1Char(':') + identity.file_id);

    // A closed guard has lost its path as well as its file. A recheck on it must fail with the
    // message for a missing file, not the one for a changed file, and the identity of a closed
    // file is empty text with an error of its own.
    guard.close();
    EXPECT_TRUE(guard.path.isEmpty());
    EXPECT_FALSE(guard.file.isOpen());
    EXPECT_FALSE(guard.verify_content_unchanged(&error));
    EXPECT_EQ(error, QStringLiteral("The selected file is no longer available."));
    EXPECT_TRUE(desktop_open_file_stable_identity(guard.file, &error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("Could not inspect the open file."));
}

// Two rechecks are told apart here. verify_content_unchanged looks at the open file, so its
// expected result differs by case, while verify_path_unchanged also asks where the path leads now
// and must fail for every case in the table. A deleted file fails both: it can still be read
// through the open descriptor, but losing its name moved its status-change time.
TEST_F(UploadSourceGuardTest, EveryChangeAfterOpenFailsTheRechecks)
{
    struct Case
    {
        const char *name;
        std::function<void(const QString &)> change;
        // The result expected from verify_content_unchanged after the change. It is true only
        // where the opened file itself was left alone.
        bool content_unchanged;
    } cases[] = {
        {"append", [](const QString &p) {
             QFile f(p);
             ASSERT_TRUE(f.open(QIODevice::Append));
             f.write("b");
         }, false},
        {"equal-size rewrite with a new time", [](const QString &p) {
             QFile f(p);
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             f.write(QByteArray(1000, 'c'));
             // Closing comes before setting the time, as bytes still in the buffer would otherwise
             // be written at the end of the lambda and move the time away from the chosen value.
             f.close();
             set_modification_time(p, 1700000001);
         }, false},
        {"touch", [](const QString &p) { set_modification_time(p, 1700000000, 5000000); }, false},
        {"chmod", [](const QString &p) {
             // Only the status-change time moves; wait until the clock moved past it.
             struct stat before {};
             ASSERT_EQ(::stat(QFile::encodeName(p).constData(), &before), 0);
             struct stat after {};
             // A single chmod could fall into the same clock tick as the write just before it and
             // leave the stamp equal. The loop repeats until seconds or nanoseconds differ, and
             // each round ends at mode 0600.
             do {
                 ASSERT_EQ(::chmod(QFile::encodeName(p).constData(), 0640), 0);
                 ASSERT_EQ(::chmod(QFile::encodeName(p).constData(), 0600), 0);
                 ASSERT_EQ(::stat(QFile::encodeName(p).constData(), &after), 0);
             } while (after.st_ctim.tv_sec == before.st_ctim.tv_sec
                 && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec);
         }, false},
        // The kernel moves the replaced file's status-change time as it loses its name, so
        // the open file no longer matches either.
        {"saved as a new file renamed over", [](const QString &p) {
             const QString replacement = p + QStringLiteral(".new");
             write_file(replacement, QByteArray(1000, 'a'));
             set_modification_time(replacement, 1700000000);
             ASSERT_EQ(::rename(QFile::encodeName(replacement).constData(),
                           QFile::encodeName(p).constData()), 0);
         }, false},
        // The open file is untouched; only its path now leads to another file.
        {"folder moved away and an equal file made at the path", [](const QString &p) {
             const QFileInfo info(p);
             const QString folder = info.absolutePath();
             // The folder is renamed, not the file, because renaming the file could move its own
             // status-change time. The new file has equal size, bytes and modification time, so
             // its inode is what gives it away.
             ASSERT_EQ(::rename(QFile::encodeName(folder).constData(),
                           QFile::encodeName(folder + QStringLiteral(".old")).constData()), 0);
             ASSERT_TRUE(QDir().mkpath(folder));
             write_file(p, QByteArray(1000, 'a'));
             set_modification_time(p, 1700000000);
         }, true},
        {"delete", [](const QString &p) { ASSERT_TRUE(QFile::remove(p)); }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The distance from the start of the array is the case's index, giving folders 0, 1, 2 and
        // so on. Each case needs a folder of its own because one of them renames the whole folder
        // and leaves a .old copy beside it.
        path = dir.filePath(QStringLiteral("%1/report.bin").arg(&c - cases));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        write_file(path, QByteArray(1000, 'a'));
        set_modification_time(path, 1700000000);
        DesktopUploadSourceGuard guard;
        QString error;
        ASSERT_TRUE(guard.open(path, &error));
        // Copied before the change, since this is what an upload resumed later would have stored
        // and what the second guard is asked to match.
        const DesktopUploadSourceIdentity saved = guard.snapshot.identity;
        c.change(path);
        EXPECT_EQ(guard.verify_content_unchanged(&error), c.content_unchanged);
        // Cleared so that the text compared next must come from the path check and not from the
        // content check before it.
        error.clear();
        EXPECT_FALSE(guard.verify_path_unchanged(&error));
        EXPECT_EQ(error, desktop_upload_source_changed_error_message(path));
        EXPECT_TRUE(desktop_upload_source_error_is_changed(error));

        // A fresh guard, given the old identity, must refuse the path as well. Either kind is
        // accepted for each case, as a deleted file has nothing left to open while a replaced one
        // opens and then fails to match.
        DesktopUploadSourceGuard again;
        EXPECT_FALSE(again.open_verified_reader(path, saved, &error));
        EXPECT_TRUE(again.failure_kind == DesktopUploadSourceFailure::Changed
            || again.failure_kind == DesktopUploadSourceFailure::Missing);
        EXPECT_FALSE(again.file.isOpen());
    }
}

// The path still leads to the very file, unchanged, but only through a link now: it is no
// longer the path that was opened.
TEST_F(UploadSourceGuardTest, APathThatNowLeadsThroughALinkFailsThePathCheck)
{
    const QString file = dir.filePath(QStringLiteral("linked/report.bin"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(file).absolutePath()));
    write_file(file, QByteArray(1000, 'a'));
    DesktopUploadSourceGuard guard;
    QString error;
    ASSERT_TRUE(guard.open(file, &error)) << error.toStdString();
    ASSERT_TRUE(guard.verify_path_unchanged(&error)) << error.toStdString();
    const QString folder = QFileInfo(file).absolutePath();
    const QString moved = folder + QStringLiteral(".moved");
    // The rename has to come first, as the link takes over the name the folder just gave up. The
    // path linked/report.bin then resolves to linked.moved/report.bin: the same inode, but not the
    // canonical path recorded at the open.
    ASSERT_EQ(::rename(QFile::encodeName(folder).constData(), QFile::encodeName(moved).constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(moved).constData(), QFile::encodeName(folder).constData()), 0);
    EXPECT_FALSE(guard.verify_content_unchanged(&error));
    error.clear();
    EXPECT_FALSE(guard.verify_path_unchanged(&error));
    EXPECT_EQ(error, desktop_upload_source_changed_error_message(file));
}

// Every recheck compares where the path leads now with where it led at the open: that must be
// realpath's answer however the path reaches the file, or an unchanged file reads as changed.
TEST_F(UploadSourceGuardTest, TheRecordedPathIsWhereEveryLinkOnTheWayLeads)
{
    const QString real = dir.filePath(QStringLiteral("real/deep"));
    ASSERT_TRUE(QDir().mkpath(real));
    const QString file = real + QStringLiteral("/data.bin");
    write_file(file, QByteArray(100, 'b'));
    ASSERT_TRUE(QFile::link(real, dir.filePath(QStringLiteral("via"))));
    ASSERT_TRUE(QFile::link(file, dir.filePath(QStringLiteral("file-link"))));
    // A relative target is resolved from the folder that holds the link, not from the working
    // folder, so this one leads to the real folder beside it.
    ASSERT_TRUE(QFile::link(QStringLiteral("real"), dir.filePath(QStringLiteral("relative-link"))));
    ASSERT_TRUE(QFile::link(QStringLiteral("real"), dir.filePath(QStringLiteral(".hidden"))));
    const QString canonical = QFileInfo(file).canonicalFilePath();
    // canonicalFilePath gives empty text for a path that does not exist. Without this check, two
    // empty results could compare equal and the cases below would prove nothing.
    ASSERT_FALSE(canonical.isEmpty());
    // The last case uses a relative path, which needs the temporary folder as working folder. That
    // setting belongs to the whole process, so the old one is kept and put back after the loop.
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    struct Case
    {
        const char *name;
        QString path;
    };
    const Case cases[] = {
        {"direct", file},
        {"through a linked folder", dir.filePath(QStringLiteral("via/data.bin"))},
        {"a link to the file", dir.filePath(QStringLiteral("file-link"))},
        {"a relative link on the way", dir.filePath(QStringLiteral("relative-link/deep/data.bin"))},
        {"dot-dot and dot", dir.filePath(QStringLiteral("real/deep/../deep/./data.bin"))},
        {"doubled slashes", dir.filePath(QStringLiteral("real//deep//data.bin"))},
        {"a hidden folder's link", dir.filePath(QStringLiteral(".hidden/deep/data.bin"))},
        {"relative to the working folder", QStringLiteral("via/data.bin")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Confirms first that the case is built as intended: Qt resolves this spelling to the one
        // real path. A mismatch after this line then lies in the snapshot and not in the links.
        EXPECT_EQ(QFileInfo(c.path).canonicalFilePath(), canonical);
        QFile opened(c.path);
        ASSERT_TRUE(opened.open(QIODevice::ReadOnly));
        QString error;
        const std::optional<DesktopUploadSourceSnapshot> snapshot = desktop_upload_source_snapshot_open_file(
            opened, c.path, &error, DesktopUploadSourceMode::BestAvailable);
        ASSERT_TRUE(snapshot) << error.toStdString();
        EXPECT_EQ(snapshot->canonical_path, canonical);
        EXPECT_TRUE(desktop_upload_source_verify_open_file(opened, c.path, *snapshot, &error));
    }
    ASSERT_TRUE(QDir::setCurrent(previous));
    // Gone from its path: nothing there to lead to, so the recheck fails.
    QFile opened(file);
    ASSERT_TRUE(opened.open(QIODevice::ReadOnly));
    QString error;
    const std::optional<DesktopUploadSourceSnapshot> snapshot
        = desktop_upload_source_snapshot_open_file(opened, file, &error, DesktopUploadSourceMode::BestAvailable);
    ASSERT_TRUE(snapshot);
    // The open descriptor keeps the removed file alive, so its content could still be read. The
    // recheck must fail all the same, because the path no longer resolves to anything.
    ASSERT_TRUE(QFile::remove(file));
    EXPECT_FALSE(desktop_upload_source_verify_open_file(opened, file, *snapshot, &error));
}

TEST_F(UploadSourceGuardTest, AnotherProgramsWriteLockRefusesTheOpenAndOursBlocksTheirs)
{
    // The two kinds are open file description locks and classic per-process POSIX locks. Other
    // programs may use either, so the guard must respect and block both.
    for (const QString &kind : {QStringLiteral("ofd"), QStringLiteral("posix")}) {
        SCOPED_TRACE(kind.toStdString());
        {
            // The inner block ends the helper before the guard further down opens the same file.
            // If the helper lived on, its write lock would refuse that open too.
            FileWriteLockProcess writer(helper, kind, path);
            ASSERT_TRUE(writer.locked()) << writer.answer().toStdString();
            DesktopUploadSourceGuard guard;
            QString error;
            EXPECT_FALSE(guard.open(path, &error, false));
            // A refused open leaves nothing behind: the kind says Locked, the text names the file
            // without its folder, and the guard holds neither a file nor a lock.
            EXPECT_EQ(guard.failure_kind, DesktopUploadSourceFailure::Locked);
            EXPECT_EQ(error, desktop_upload_source_lock_error_message(path));
            EXPECT_EQ(error, QStringLiteral("report.bin is in use or being modified. Close the "
                                            "app that is writing to it, then start the upload "
                                            "again."));
            EXPECT_FALSE(guard.file.isOpen());
            EXPECT_FALSE(guard.locked);
            // Stored and read back in another letter case, it still reads as a lock.
            EXPECT_TRUE(desktop_upload_source_error_is_retryable_lock(
                QStringLiteral("  ") + error.toUpper() + QStringLiteral("\n")));
        }
        DesktopUploadSourceGuard guard;
        QString error;
        ASSERT_TRUE(guard.open(path, &error));
        {
            // Now the order is turned round: the guard holds the file first, so the helper's write
            // lock must be refused. Once the guard is closed the same request succeeds, which
            // shows that close gives the lock back.
            FileWriteLockProcess writer(helper, kind, path);
            EXPECT_EQ(writer.answer(), QStringLiteral("refused"));
        }
        guard.close();
        FileWriteLockProcess writer(helper, kind, path);
        EXPECT_TRUE(writer.locked());
    }
}

// Opened as an entry of an already open folder, a source gets every check an open by path
// makes, never follows a link, and takes the given path as its canonical one.
TEST_F(UploadSourceGuardTest, OpenedInItsFolderItIsCheckedLikeAnOpenByPath)
{
    // open_at takes the given path as canonical without resolving it, so the test must hand it a
    // resolved one. The temporary folder may itself lie behind a link, in which case the plain
    // path would differ.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    const QString folder = QFileInfo(canonical).absolutePath();
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/sub")));
    write_file(folder + QStringLiteral("/sub/inner"), "x");
    ASSERT_TRUE(QFile::link(canonical, folder + QStringLiteral("/link")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(folder + QStringLiteral("/pipe")).constData(), 0600), 0);
    write_file(folder + QStringLiteral("/closed"), "x");
    ASSERT_EQ(::chmod(QFile::encodeName(folder + QStringLiteral("/closed")).constData(), 0), 0);
    // Entries are opened relative to this descriptor, so it has to stay open until the last
    // open_at or prove_at call of the test.
    const int descriptor = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);

    DesktopUploadSourceGuard guard;
    QString error;
    ASSERT_TRUE(guard.open_at(descriptor, "report.bin", canonical, &error)) << error.toStdString();
    DesktopUploadSourceGuard by_path;
    // Both guards hold the file at the same time here, so the lock of one must not shut out the
    // other.
    ASSERT_TRUE(by_path.open(path, &error));
    EXPECT_TRUE(desktop_upload_source_identity_matches(guard.snapshot.identity, by_path.snapshot.identity));
    EXPECT_EQ(guard.snapshot.canonical_path, canonical);
    EXPECT_EQ(guard.path, canonical);
    EXPECT_TRUE(guard.locked);
    EXPECT_TRUE(guard.verify_path_unchanged(&error)) << error.toStdString();
    guard.close();
    by_path.close();

    const QString missing = QStringLiteral("The selected file is no longer available.");
    struct Case
    {
        const char *name;
        QByteArray entry;
        DesktopUploadSourceFailure kind;
        QString error;
    };
    // These entries all count as missing, though most of them exist: a source must be a regular
    // file directly in the folder, reached by its own name. Names with a slash, the dot names and
    // the empty name are refused along with links, pipes and folders.
    const QList<Case> cases {
        { "a link to the file", "link", DesktopUploadSourceFailure::Missing, missing },
        { "a FIFO, without blocking", "pipe", DesktopUploadSourceFailure::Missing, missing },
        { "a folder", "sub", DesktopUploadSourceFailure::Missing, missing },
        { "an absent name", "absent", DesktopUploadSourceFailure::Missing, missing },
        { "a name reaching into a folder below", "sub/inner", DesktopUploadSourceFailure::Missing, missing },
        { "the folder itself", ".", DesktopUploadSourceFailure::Missing, missing },
        { "the folder above", "..", DesktopUploadSourceFailure::Missing, missing },
        { "an empty name", "", DesktopUploadSourceFailure::Missing, missing },
    };
    // The same checks whether the source is kept open or only proven and let go.
    using Way = std::function<bool(const QByteArray &, const QString &, QString *, bool,
        DesktopUploadSourceMode)>;
    // Both ways get one signature so that a single loop can run the same checks on them. prove_at
    // returns an optional snapshot, reduced here to whether there is one; failure_kind is read
    // from the shared guard in either case.
    const std::pair<const char *, Way> ways[] = {
        { "kept open",
            [&](const QByteArray &entry, const QString &at, QString *e, bool empty, auto mode) {
                return guard.open_at(descriptor, entry, at, e, empty, mode);
            } },
        { "proven only",
            [&](const QByteArray &entry, const QString &at, QString *e, bool empty, auto mode) {
                return guard.prove_at(descriptor, entry, at, e, empty, mode).has_value();
            } },
    };
    const auto stat_mode = DesktopUploadSourceMode::StatIdentity;
    for (const auto &[way, open] : ways) {
        SCOPED_TRACE(way);
        for (const Case &c : cases) {
            error.clear();
            // Empty files are allowed here so that a refusal cannot be put down to size: a pipe,
            // for one, reports size 0 and must still come back as Missing and not as Empty.
            EXPECT_FALSE(open(c.entry, folder + QLatin1Char('/') + QString::fromUtf8(c.entry), &error, true, stat_mode))
                << c.name;
            // One guard serves every case and both ways, so each failed attempt must set the kind
            // anew and leave no file open for the next.
            EXPECT_EQ(guard.failure_kind, c.kind) << c.name;
            EXPECT_EQ(error, c.error) << c.name;
            EXPECT_TRUE(desktop_upload_source_error_is_missing(error)) << c.name;
            EXPECT_FALSE(guard.file.isOpen()) << c.name;
        }
        // Unreadable only for a user without the capability to read anything.
        if (::geteuid() != 0) {
            EXPECT_FALSE(open("closed", folder + QStringLiteral("/closed"), &error, false, stat_mode));
            EXPECT_EQ(guard.failure_kind, DesktopUploadSourceFailure::Unreadable);
            EXPECT_EQ(error, QStringLiteral("Could not open the selected file."));
        }
        {
            FileWriteLockProcess writer(helper, QStringLiteral("ofd"), path);
            ASSERT_TRUE(writer.locked()) << writer.answer().toStdString();
            EXPECT_FALSE(open("report.bin", canonical, &error, false, stat_mode));
            EXPECT_EQ(guard.failure_kind, DesktopUploadSourceFailure::Locked);
            EXPECT_EQ(error, desktop_upload_source_lock_error_message(canonical));
        }
        write_file(path, QByteArray());
        EXPECT_FALSE(open("report.bin", canonical, &error, false, stat_mode));
        EXPECT_EQ(guard.failure_kind, DesktopUploadSourceFailure::Empty);
        // The file is still empty, so empty files are allowed to let the mode be the reason for
        // the refusal. A generation count cannot be had here, and that is reported as Changed.
        EXPECT_FALSE(open("report.bin", canonical, &error, true,
            DesktopUploadSourceMode::RequireGenerationCount));
        EXPECT_EQ(guard.failure_kind, DesktopUploadSourceFailure::Changed);
        // Puts content back for the next way, whose lock check expects a file with bytes in it.
        write_file(path, QByteArray(1000, 'a'));
    }
    EXPECT_FALSE(guard.open_at(-1, "report.bin", canonical, &error));
    EXPECT_EQ(guard.failure_kind, DesktopUploadSourceFailure::Missing);

    // Proven only, the file is let go again: nothing stays open or locked.
    const auto proven = guard.prove_at(descriptor, "report.bin", canonical, &error);
    ASSERT_TRUE(proven) << error.toStdString();
    ASSERT_TRUE(by_path.open(path, &error));
    EXPECT_TRUE(desktop_upload_source_identity_matches(proven->identity, by_path.snapshot.identity));
    EXPECT_EQ(proven->canonical_path, canonical);
    // The guard opened for comparison holds a lock of its own. It must be closed first, or the
    // helper below would be refused because of it and not because of the proof.
    by_path.close();
    EXPECT_FALSE(guard.file.isOpen());
    EXPECT_FALSE(guard.locked);
    FileWriteLockProcess writer(helper, QStringLiteral("ofd"), path);
    EXPECT_TRUE(writer.locked());
    ::close(descriptor);
}

// A folder walk's proof of an entry it has just listed: the listed file as listed, its path
// still leading to that very version, and nothing left open or locked afterwards. Anything else
// proves nothing.
TEST_F(UploadSourceGuardTest, AListedEntryIsProvenOnlyAsItWasListed)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    const QString folder = QFileInfo(canonical).absolutePath();
    write_file(folder + QStringLiteral("/other.bin"), "other");
    ASSERT_TRUE(QFile::link(canonical, folder + QStringLiteral("/link")));
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/sub")));
    const int descriptor = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    // Reads an entry as a folder walk would, describing a link itself and not its target. It uses
    // EXPECT because a failed ASSERT returns no value, which a lambda returning a status cannot
    // do.
    const auto listed = [descriptor](const char *name) {
        struct stat status {};
        EXPECT_EQ(::fstatat(descriptor, name, &status, AT_SYMLINK_NOFOLLOW), 0) << name;
        return status;
    };
    const struct stat report = listed("report.bin");

    DesktopUploadSourceGuard guard;
    struct stat proven {};
    // On success the last argument receives the status of the proven file. It is turned into an
    // identity below and compared with what a normal open by path records.
    ASSERT_TRUE(guard.prove_listed_at(descriptor, "report.bin", canonical, report, true, &proven));
    QString error;
    DesktopUploadSourceGuard by_path;
    ASSERT_TRUE(by_path.open(path, &error)) << error.toStdString();
    EXPECT_TRUE(desktop_upload_source_identity_matches(
        desktop_upload_source_identity_of_status(proven), by_path.snapshot.identity));
    by_path.close();
    EXPECT_FALSE(guard.file.isOpen());
    EXPECT_FALSE(guard.locked);
    {
        FileWriteLockProcess writer(helper, QStringLiteral("ofd"), path);
        EXPECT_TRUE(writer.locked()) << writer.answer().toStdString();
    }

    // Two listings that are each off by one step: 1001 bytes instead of 1000, and a modification
    // time one second earlier. Device and inode still match, so only the size or time can give
    // them away.
    struct stat grown = report;
    grown.st_size += 1;
    struct stat older = report;
    older.st_mtim.tv_sec -= 1;
    struct Case
    {
        const char *name;
        QByteArray entry;
        QString at;
        struct stat listed;
        bool canonical;
    };
    // Most rows spoil one thing and keep the rest right, so that the check meant is the one that
    // refuses. The link row, for example, passes the status of the real file: the listing fits the
    // target, and being a link is what must fail it.
    const Case cases[] = {
        { "another file's listing", "report.bin", canonical, listed("other.bin"), true },
        { "a listing of another size", "report.bin", canonical, grown, true },
        { "a listing of another time", "report.bin", canonical, older, true },
        { "a folder's listing", "sub", folder + QStringLiteral("/sub"), listed("sub"), true },
        { "a link at the name", "link", folder + QStringLiteral("/link"), report, true },
        { "a path leading to another file", "report.bin", folder + QStringLiteral("/other.bin"), report, true },
        { "a path leading nowhere", "report.bin", folder + QStringLiteral("/absent"), report, true },
        { "a path that is not the canonical one", "report.bin", canonical, report, false },
        { "a name reaching below", "sub/report.bin", canonical, report, true },
        { "an empty name", "", canonical, report, true },
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(guard.prove_listed_at(descriptor, c.entry, c.at, c.listed, c.canonical, &proven)) << c.name;
        EXPECT_FALSE(guard.file.isOpen()) << c.name;
    }
    EXPECT_FALSE(guard.prove_listed_at(-1, "report.bin", canonical, report, true, &proven));
    {
        // The listing is still correct at this point, so the other program's lock alone causes the
        // refusal. The helper must be gone before the last proof below, which expects success.
        FileWriteLockProcess writer(helper, QStringLiteral("ofd"), path);
        ASSERT_TRUE(writer.locked()) << writer.answer().toStdString();
        EXPECT_FALSE(guard.prove_listed_at(descriptor, "report.bin", canonical, report, true, &proven));
        EXPECT_EQ(guard.failure_kind, DesktopUploadSourceFailure::Locked);
    }
    // Rewritten since it was listed: the same name and inode, another version.
    write_file(path, QByteArray(1001, 'b'));
    // The old listing says 1000 bytes and the file now has 1001, so the proof fails. Listing the
    // entry again gives a status that fits, and the same guard proves it.
    EXPECT_FALSE(guard.prove_listed_at(descriptor, "report.bin", canonical, report, true, &proven));
    EXPECT_TRUE(guard.prove_listed_at(descriptor, "report.bin", canonical, listed("report.bin"), true, &proven));
    ::close(descriptor);
}

// The classifiers work on message text, so a single familiar phrase must not be enough: each text
// here carries just one half of the full message. They ignore letter case, as the upper-cased
// message shows.
TEST_F(UploadSourceGuardTest, ClassifiersNeedBothFragments)
{
    EXPECT_FALSE(desktop_upload_source_error_is_retryable_lock(
        QStringLiteral("x is in use or being modified.")));
    EXPECT_FALSE(desktop_upload_source_error_is_retryable_lock(
        QStringLiteral("close the app that is writing to it")));
    EXPECT_FALSE(desktop_upload_source_error_is_changed(
        QStringLiteral("x changed while VorlenFile was reading it.")));
    EXPECT_FALSE(desktop_upload_source_error_is_missing(QStringLiteral("Could not open the selected file.")));
    EXPECT_FALSE(desktop_upload_source_error_is_missing(
        desktop_upload_source_changed_error_message(QStringLiteral("/a/b.txt"))));
    EXPECT_TRUE(desktop_upload_source_error_is_changed(
        desktop_upload_source_changed_error_message(QStringLiteral("/a/b.txt")).toUpper()));
    // A path ending in a slash has no file name to show, so the message falls back to a general
    // phrase. With /a/b.txt it starts with b.txt and leaves the folder out.
    EXPECT_TRUE(desktop_upload_source_changed_error_message(QStringLiteral("/a/"))
                    .startsWith(QStringLiteral("the selected file changed while")));
    EXPECT_EQ(desktop_upload_source_changed_error_message(QStringLiteral("/a/b.txt")),
        QStringLiteral("b.txt changed while VorlenFile was reading it. The current upload was "
                       "stopped so the file is not stored with mixed content. Try again after "
                       "the file is stable."));
}

TEST_F(UploadSourceGuardTest, EmptyFilesOpenOnlyWhenAllowed)
{
    write_file(path, QByteArray());
    DesktopUploadSourceGuard guard;
    QString error;
    EXPECT_FALSE(guard.open(path, &error, false));
    EXPECT_EQ(guard.failure_kind, DesktopUploadSourceFailure::Empty);
    EXPECT_EQ(error, QStringLiteral("Empty files are not supported."));
    EXPECT_FALSE(guard.file.isOpen());
    // The same guard is used again after its refusal, so a failed open must not stop a later one
    // from succeeding.
    EXPECT_TRUE(guard.open(path, &error, true));
    EXPECT_EQ(guard.snapshot.size, 0);
}

TEST_F(UploadSourceGuardTest, NonFilesAreMissingWithoutBlocking)
{
    // Opening a FIFO for reading normally waits until a writer appears. With no writer here, an
    // open that waits would hang the test instead of failing it.
    const QString fifo = dir.filePath(QStringLiteral("pipe"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString folder = dir.filePath(QStringLiteral("folder"));
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const QString &p : {fifo, folder, dir.filePath(QStringLiteral("absent"))}) {
        DesktopUploadSourceGuard guard;
        QString error;
        EXPECT_FALSE(guard.open(p, &error, true));
        EXPECT_EQ(guard.failure_kind, DesktopUploadSourceFailure::Missing);
        EXPECT_EQ(error, QStringLiteral("The selected file is no longer available."));
    }
}

TEST_F(UploadSourceGuardTest, ModesThisPlatformCannotMeetFailAsChanged)
{
    const QString changed = desktop_upload_source_changed_error_message(path);
    for (const auto mode : {DesktopUploadSourceMode::RequireGenerationCount,
             DesktopUploadSourceMode::RequireWindowsJournal}) {
        DesktopUploadSourceGuard guard;
        QString error;
        EXPECT_FALSE(guard.open(path, &error, true, mode));
        EXPECT_EQ(guard.failure_kind, DesktopUploadSourceFailure::Changed);
        EXPECT_EQ(error, changed);
        EXPECT_FALSE(guard.locked);
    }
    // A version-2 identity stored elsewhere reads, but no file here can match it.
    DesktopUploadSourceGuard guard;
    QString error;
    ASSERT_TRUE(guard.open(path, &error, true));
    DesktopUploadSourceIdentity saved = guard.snapshot.identity;
    // Turns a real identity into one of the kind that carries a generation count. It must survive
    // the trip to JSON and back, since reading a stored identity is separate from matching it to a
    // file.
    saved.change_stamp = 0;
    saved.data_generation = 7;
    saved.birth_stamp = 1;
    const auto reread = desktop_upload_source_identity_from_json(
        desktop_upload_source_identity_to_json(saved));
    ASSERT_TRUE(reread);
    DesktopUploadSourceGuard reader;
    EXPECT_FALSE(reader.open_verified_reader(path, *reread, &error));
    EXPECT_EQ(reader.failure_kind, DesktopUploadSourceFailure::Changed);
    EXPECT_EQ(error, changed);
    // The guard that is already open must refuse the foreign identity too, although device, inode,
    // size and modification time are still those of its own file.
    EXPECT_FALSE(guard.verify_saved_identity(*reread, &error));
}

TEST(UploadSourceModes, FollowTheSavedIdentity)
{
    DesktopUploadSourceIdentity identity;
    identity.device_id = QStringLiteral("1");
    identity.file_id = QStringLiteral("2");
    const QString v1 = desktop_upload_source_identity_to_json(identity);
    identity.data_generation = 3;
    const QString v2 = desktop_upload_source_identity_to_json(identity);
    // The count goes back to 0 before the journal is set, so the third text is chosen by its
    // journal alone.
    identity.data_generation = 0;
    identity.journal = DesktopUploadSourceJournal {4, 5};
    const QString v3 = desktop_upload_source_identity_to_json(identity);
    // Empty text means nothing was saved, which leaves the choice open. Text that is present but
    // holds no usable identity gets StatIdentity, the same as a version 1 text, and does not fall
    // back to BestAvailable.
    const struct
    {
        QString text;
        DesktopUploadSourceMode mode;
    } cases[] = {
        {QString(), DesktopUploadSourceMode::BestAvailable},
        {QStringLiteral("{}"), DesktopUploadSourceMode::StatIdentity},
        {QStringLiteral("not json"), DesktopUploadSourceMode::StatIdentity},
        {v1, DesktopUploadSourceMode::StatIdentity},
        {v2, DesktopUploadSourceMode::RequireGenerationCount},
        {v3, DesktopUploadSourceMode::RequireWindowsJournal},
    };
    for (const auto &c : cases) {
        // Relay and vault uploads have separate functions for this, and both must give the same
        // mode for the same text.
        EXPECT_EQ(desktop_relay_upload_source_mode(c.text), c.mode) << c.text.toStdString();
        EXPECT_EQ(desktop_vault_upload_source_mode(c.text), c.mode) << c.text.toStdString();
    }
}

TEST_F(UploadSourceGuardTest, TimesBefore1970GiveNegativeStampsTruncatedTowardZero)
{
    // The nanosecond part counts forward even before 1970, so -2 seconds plus 500000000
    // nanoseconds is -1.5 seconds. That gives -1500000000 as the stamp and -1500 in milliseconds.
    set_modification_time(path, -2, 500000000);
    DesktopUploadSourceGuard guard;
    QString error;
    ASSERT_TRUE(guard.open(path, &error));
    EXPECT_EQ(guard.snapshot.identity.last_write_stamp, -1500000000LL);
    EXPECT_EQ(guard.snapshot.last_modified_ms, -1500);
}

TEST(UploadSourceReadLease, NoPlatformLeaseIsOffered)
{
    DesktopUploadSourceReadLease lease;
    DesktopUploadSourceGuard guard;
    QString error;
    // The lease is refused with the general open error, so a caller has to manage without one.
    // Asking to be told of a lease break gives nothing usable either.
    EXPECT_FALSE(lease.open(guard, &error, QStringLiteral("/tmp/x")));
    EXPECT_EQ(error, QStringLiteral("Could not open the selected file."));
    EXPECT_FALSE(static_cast<bool>(lease.notify_on_break(nullptr, [] {})));
}

} // namespace desktop_upload_source_guard_test
} // namespace vorlen::desktop
