/*
 * Checks the calls that put received files on disk: private replacement, flushing, copying and a
 * rename that never overwrites. Most tests work in a temporary folder and look at content, mode
 * and leftover entries, because a failed write must leave the old state behind. Two need more than
 * plain calls: one refuses mode changes through a system call filter on a separate thread, and one
 * kills a forked child between the steps of a placement. The order in that placement matters: data
 * is flushed before the rename, and the folder after it.
 */
#include "native_relay/files/relay_file_sync.h"
#include "native_relay/transport/relay_transport_helpers.h"

#include "desktop_client/relay/relay_file_placement.h"
#include "support/qt_gtest_printers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <functional>
#include <thread>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorlen::desktop::relay::detail {
namespace relay_file_sync_test {

// Fills a buffer with a sequence that repeats every 251 bytes: 0, 131, 11 (262 - 251) and so on.
// As 251 does not divide the usual power-of-two block sizes, a block that is lost or written in
// the wrong place changes the comparison.
QByteArray pattern(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    char *const bytes_out = bytes.data();
    for (qint64 i = 0; i < size; ++i)
        bytes_out[i] = char((i * 131) % 251);
    return bytes;
}

// The marker text keeps a file that cannot be opened apart from an empty one.
QByteArray read_all(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Runs `work` on a thread of its own on which every change of a file mode fails with EPERM, as
// it would on a file system that keeps no modes; root's rights do not get past it.
// False when the kernel would not install the filter.
bool with_mode_changes_refused(const std::function<void()> &work)
{
    bool installed = false;
    std::thread thread([&] {
        // Jump counts start at the following instruction. A match on fchmod at index 4 skips 3 and
        // lands on index 8, the EPERM answer; fchmodat skips 2 and chmod skips 1 to the same
        // place. An added instruction means new counts. The architecture is tested first because
        // call numbers have a meaning only within one architecture.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fchmod, 3, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fchmodat, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_chmod, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        };
        // The order is needed: without extra rights, the kernel accepts a filter only after
        // PR_SET_NO_NEW_PRIVS has been set.
        sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        // Both apply to this thread alone, which ends with the work.
        installed = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
                    && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
        if (installed)
            work();
    });
    // The join makes it sound to read `installed` here, and anything that `work` stored through
    // its references is complete too.
    thread.join();
    return installed;
}

// Hidden and system entries are included, so a leftover temporary file shows up even with a
// leading dot.
QStringList entries_of(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Both modes of durability have to give the same visible result; the flag may not alter content,
// mode or leftovers.
TEST(RelayFileSyncTest, PrivateFilesAreReplacedWholeAndOwnerOnly)
{
    for (const bool durable : {false, true}) {
        SCOPED_TRACE(durable);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("marker"));
        ASSERT_TRUE(relay_replace_private_file(path, "first", durable));
        EXPECT_EQ(read_all(path), QByteArray("first"));
        ASSERT_TRUE(relay_replace_private_file(path, "second", durable));
        EXPECT_EQ(read_all(path), QByteArray("second"));
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
        // The mask drops the file type and keeps all permission bits, including set-user-id and
        // sticky, so nothing beyond read and write for the owner gets through.
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        // The marker has to be the sole entry, which shows that replacing it left no temporary
        // file behind.
        EXPECT_EQ(entries_of(dir.path()), QStringList{QStringLiteral("marker")});
        // A folder that is gone fails the write.
        EXPECT_FALSE(relay_replace_private_file(dir.filePath(QStringLiteral("gone/marker")), "x", durable));
    }
}

// A mode the kernel refused would leave the record readable by others: the write fails, the old
// file stays as it was and no temporary file is left beside it.
TEST(RelayFileSyncTest, AnOwnerOnlyModeThatCannotBeSetFailsTheWrite)
{
    for (const bool durable : {false, true}) {
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(testing::Message() << "durable " << durable << " existing " << existing);
            QTemporaryDir dir;
            const QString path = dir.filePath(QStringLiteral("marker"));
            if (existing) {
                ASSERT_TRUE(relay_replace_private_file(path, "old", durable));
            }
            // Starts as true, so the false expected below can come only from the call itself.
            bool written = true;
            ASSERT_TRUE(with_mode_changes_refused([&] { written = relay_replace_private_file(path, "new", durable); }))
                << "the kernel refused the system call filter: " << std::strerror(errno);
            EXPECT_FALSE(written);
            // With an earlier file its old content must survive; without one, no file may appear
            // under the name.
            EXPECT_EQ(read_all(path), existing ? QByteArray("old") : QByteArray("<missing>"));
            EXPECT_EQ(entries_of(dir.path()), existing ? QStringList{QStringLiteral("marker")} : QStringList{});
        }
    }
}

// Syncing file data needs a file open for writing, and syncing a parent needs a folder that
// exists.
TEST(RelayFileSyncTest, SyncsWrittenFilesAndRealFolders)
{
    QTemporaryDir dir;
    QFile file;
    ASSERT_TRUE(relay_open_regular_file_no_follow(
        &file, dir.filePath(QStringLiteral("f")), RelayNoFollowFileOpenMode::CreateExclusive));
    ASSERT_EQ(file.write("abc"), 3);
    EXPECT_TRUE(relay_sync_file_data(&file));
    EXPECT_TRUE(relay_sync_parent_directory(dir.filePath(QStringLiteral("f"))));
    // The folder of a name that does not exist yet is still a real folder to sync.
    EXPECT_TRUE(relay_sync_parent_directory(dir.filePath(QStringLiteral("not-yet"))));
    file.close();
    // A closed file and a null pointer give false and are not a crash.
    EXPECT_FALSE(relay_sync_file_data(&file));
    EXPECT_FALSE(relay_sync_file_data(nullptr));

    QFile read_only;
    ASSERT_TRUE(relay_open_regular_file_no_follow(
        &read_only, dir.filePath(QStringLiteral("f")), RelayNoFollowFileOpenMode::OpenExistingReadOnly));
    // The file is open and readable, yet a descriptor without write access is refused.
    EXPECT_FALSE(relay_sync_file_data(&read_only));
    // Here the folder itself is missing, unlike the case above where just the last name was.
    EXPECT_FALSE(relay_sync_parent_directory(dir.filePath(QStringLiteral("missing/f"))));
    EXPECT_FALSE(relay_sync_parent_directory(QString()));
}

TEST(RelayFileSyncTest, WritebackStartsOnlyForAWrittenRangeOfAnOpenFile)
{
    QTemporaryDir dir;
    QFile file;
    ASSERT_TRUE(relay_open_regular_file_no_follow(
        &file, dir.filePath(QStringLiteral("w")), RelayNoFollowFileOpenMode::CreateExclusive));
    ASSERT_EQ(file.write(pattern(70000)), 70000);
    // Writeback works on the descriptor and cannot see bytes still held in the QFile buffer, so
    // they go to the kernel first.
    ASSERT_TRUE(file.flush());
    EXPECT_TRUE(relay_start_range_writeback(file.handle(), 0, 70000));
    // A range need not begin at the start: 65536 + 4464 = 70000 reaches exactly to the end of the
    // file.
    EXPECT_TRUE(relay_start_range_writeback(file.handle(), 65536, 4464));
    // One bad argument per row: no descriptor, a negative offset, and a length of zero or below.
    // Zero is refused and does not mean "up to the end".
    const struct
    {
        int descriptor;
        std::int64_t offset;
        std::int64_t length;
    } refused[] = {{-1, 0, 1}, {file.handle(), -1, 1}, {file.handle(), 0, 0}, {file.handle(), 0, -5}};
    for (const auto &c : refused)
        EXPECT_FALSE(relay_start_range_writeback(c.descriptor, c.offset, c.length));
    // A hint leaves the bytes as they were written.
    EXPECT_TRUE(relay_sync_file_data(&file));
    file.close();
    EXPECT_EQ(read_all(dir.filePath(QStringLiteral("w"))), pattern(70000));
}

TEST(RelayCopyFileContentsTest, CopiesWholeFilesIntoMissingFolders)
{
    QTemporaryDir dir;
    // The sizes are an empty file, exactly 1 MiB and one byte more, so that a copy in blocks would
    // show a mistake at the boundary.
    for (const qint64 size : {qint64(0), qint64(1) << 20, (qint64(1) << 20) + 1}) {
        SCOPED_TRACE(size);
        const QString source = dir.filePath(QStringLiteral("src-%1").arg(size));
        {
            QFile out(source);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            ASSERT_EQ(out.write(pattern(size)), size);
        }
        // Neither "new" nor the folder below it exists on the first pass, so the copy has to
        // create more than one level.
        const QString destination = dir.filePath(QStringLiteral("new/%1/dst").arg(size));
        // Success has to clear the old text, or a caller would see an error from an earlier call.
        QString error = QStringLiteral("stale");
        ASSERT_TRUE(copy_file_contents(source, destination, &error));
        EXPECT_TRUE(error.isEmpty());
        EXPECT_EQ(read_all(destination), pattern(size));
        struct stat info {};
        ASSERT_EQ(::stat(destination.toUtf8().constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
    // Copying again over an existing destination replaces its content.
    EXPECT_TRUE(copy_file_contents(dir.filePath(QStringLiteral("src-0")),
        dir.filePath(QStringLiteral("new/1048576/dst"))));
    // This destination held 1048576 bytes and the source has none, so any remaining byte would
    // mean that the old file was not cut short.
    EXPECT_EQ(read_all(dir.filePath(QStringLiteral("new/1048576/dst"))), QByteArray());
}

// Plants links to a canary file and its folder; a copy that followed either one would write
// outside "dest".
TEST(RelayCopyFileContentsTest, RefusesLinksAndReportsItsTexts)
{
    QTemporaryDir dir;
    QDir(dir.path()).mkdir(QStringLiteral("outside"));
    const QString canary = dir.filePath(QStringLiteral("outside/canary"));
    {
        QFile out(canary);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("canary");
    }
    const QString source = dir.filePath(QStringLiteral("src"));
    {
        QFile out(source);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("payload");
    }
    QDir(dir.path()).mkdir(QStringLiteral("dest"));
    const QString linked = dir.filePath(QStringLiteral("dest/final"));
    ASSERT_EQ(::symlink(canary.toUtf8().constData(), linked.toUtf8().constData()), 0);
    ASSERT_EQ(::symlink(dir.filePath(QStringLiteral("outside")).toUtf8().constData(),
                  dir.filePath(QStringLiteral("dest/folder")).toUtf8().constData()),
        0);

    QString error;
    // The last name is a link here, so opening the destination has to fail. Only the start of the
    // message is fixed.
    EXPECT_FALSE(copy_file_contents(source, linked, &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("Could not open the destination file. "))) << error.toStdString();
    // Here the link is a folder on the way, and the refusal comes from the folder step with its
    // own message.
    EXPECT_FALSE(copy_file_contents(source, dir.filePath(QStringLiteral("dest/folder/x")), &error));
    EXPECT_EQ(error, QStringLiteral("Could not create the download destination folder."));
    EXPECT_FALSE(copy_file_contents(dir.filePath(QStringLiteral("absent")), dir.filePath(QStringLiteral("x")), &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("Could not read the partial download file. ")));
    // A link is refused as a source too, and the call works without an error pointer.
    EXPECT_FALSE(copy_file_contents(linked, dir.filePath(QStringLiteral("y"))));
    EXPECT_EQ(read_all(canary), QByteArray("canary"));
    // The copy through the linked folder would have left an "x" next to the canary.
    EXPECT_EQ(QDir(dir.filePath(QStringLiteral("outside"))).entryList(QDir::Files), QStringList{QStringLiteral("canary")});
    // Neither failed source may leave a destination behind, not even an empty one.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("x"))));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("y"))));
}

// The durable placement every receive makes: write a partial file, flush it to the disk,
// rename it to a name that must not exist, then flush the folder. A kill at any step leaves
// either no final file or the whole one, and never touches a file already at the final name.
int place(const QString &partial, const QString &final_path, const QByteArray &bytes, int kill_after)
{
    QFile file;
    if (!relay_open_regular_file_no_follow(&file, partial, RelayNoFollowFileOpenMode::CreateExclusive))
        return 1;
    if (kill_after == 0)
        ::raise(SIGKILL);
    const qint64 half = bytes.size() / 2;
    if (file.write(bytes.left(half)) != half)
        return 2;
    // A killed process loses what its QFile still buffers, so the flush makes sure that the first
    // half really is in the partial file.
    if (kill_after == 1) {
        file.flush();
        ::raise(SIGKILL);
    }
    // The flush must come before the rename. Otherwise a crash could leave the final name on a
    // file whose bytes never reached the disk.
    if (file.write(bytes.mid(half)) != bytes.size() - half || !relay_sync_file_data(&file))
        return 3;
    file.close();
    if (kill_after == 2)
        ::raise(SIGKILL);
    if (relay_atomic_no_replace_rename(partial, final_path).status != RelayAtomicRenameStatus::Completed)
        return 4;
    if (kill_after == 3)
        ::raise(SIGKILL);
    // The new name is an entry in the folder, so it is durable only after the folder has been
    // flushed as well.
    return relay_sync_parent_directory(final_path) ? 0 : 5;
}

// SIGKILL ends the process, but the kernel keeps what was already written. The test therefore
// proves the order of the steps, not survival of a power cut.
TEST(RelayDurablePlacementTest, AKillAtAnyStepLeavesTheOldStateOrTheNewOne)
{
    const QByteArray bytes = pattern(3 * 1024 * 1024 + 7);
    for (int kill_after = 0; kill_after <= 4; ++kill_after) {
        SCOPED_TRACE(kill_after);
        QTemporaryDir dir;
        const QString partial = dir.filePath(QStringLiteral(".f.part"));
        const QString final_path = dir.filePath(QStringLiteral("f"));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // Using _exit skips destructors and the test framework's shutdown in the child, which
        // would otherwise remove the temporary folder that the parent still needs.
        if (child == 0)
            ::_exit(place(partial, final_path, bytes, kill_after));
        int status = 0;
        // The child must be gone before the parent looks at the folder, or it could see a step
        // half done.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (kill_after < 4) {
            ASSERT_TRUE(WIFSIGNALED(status));
        } else {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
        const bool placed = relay_filesystem_entry_exists(final_path);
        // The rename lies between kill points 2 and 3, so the final name exists from 3 on, and
        // then with all its bytes.
        EXPECT_EQ(placed, kill_after >= 3);
        if (placed) {
            EXPECT_EQ(read_all(final_path), bytes);
        }
        // A rerun after the kill starts from a clean partial and never replaces a placed file.
        QFile::remove(partial);
        // The partial has to be removed first, as exclusive creation would otherwise stop with 1.
        // If the file was already placed, the rename refuses and gives 4; if not, the whole run
        // succeeds with 0.
        EXPECT_EQ(place(partial, final_path, bytes, -1), placed ? 4 : 0);
        EXPECT_EQ(read_all(final_path), bytes);
    }
}

} // namespace relay_file_sync_test
} // namespace vorlen::desktop::relay::detail
