/*
 * Drives a staged copy from a partial download file to a hidden file beside the destination, and
 * checks what is on disk after success, failure, cancel and destruction. A copy moves on when its
 * owner calls pump(), so the tests alternate pump() with service_pending() on the shared
 * resources. The expected order is pump until finished(), read result(), rename the staged file
 * and call promoted(), or call cancel() instead, then pump until cleanup_settled(). Source and
 * staged files are told apart by recorded identities as well as by path, and several tests change
 * a file or folder between two stages to prove it.
 */
#include "native_relay/receive/relay_receive_staged_copy.h"

#include "desktop_client/relay/relay_file_placement.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include "support/transfer_host_memory_samples.h"

#include <functional>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace relay_receive_staged_copy_test {

using namespace vorlen::native;

// Must equal the amount the copy moves per stage: the tests place sizes exactly on it, or just
// past it, to get one stage or a second one.
constexpr long long stage = 8388608;

// One message covers each refusal of the source: a changed file, a wrong identity, a wrong size
// and a link.
const QString changed_or_stopped =
    QStringLiteral("The Zazuv partial file changed or copying stopped.");

// The i / 5003 term keeps stages from looking alike. With i * 37 alone the bytes repeat every 256,
// so offset 8388608 would hold 0 just like offset 0; with the term it holds 1676 & 0xff = 140. A
// stage written at the wrong offset therefore shows up in a byte comparison.
QByteArray pattern(long long size)
{
    QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 37 + i / 5003) & 0xff);
    return bytes;
}

// The marker text keeps a file that cannot be opened apart from an empty one, which matters for
// the zero-byte case.
QByteArray read_all(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// QDir::Hidden is required because the names start with a dot; without it the list would be empty
// and the checks for leftovers would pass for nothing. A folder that does not exist also gives an
// empty list.
QStringList staged_names(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral(".vorlenfile-copy-*")},
        QDir::Files | QDir::Hidden | QDir::System);
}

class RelayReceiveStagedCopyTest : public ::testing::Test
{
protected:
    // The destination folder is only named here, not created. Tests rely on that to see whether a
    // copy made it.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        source = dir.filePath(QStringLiteral("download.part"));
        folder = dir.filePath(QStringLiteral("dest"));
        destination = folder + QStringLiteral("/file.bin");
    }

    // The identity is taken after close(), when all bytes have reached the file and its size and
    // time have settled. If it cannot be read, a default identity is returned, which the copy is
    // then given as it is.
    RelayCommitFileIdentity write_source(const QByteArray &bytes)
    {
        QFile file(source);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        EXPECT_EQ(file.write(bytes), bytes.size());
        file.close();
        return relay_commit_file_identity(source).value_or(RelayCommitFileIdentity {});
    }

    // Building the copy does no file work yet; that starts with the first pump().
    std::unique_ptr<RelayReceiveStagedCopy> make(long long size, RelayCommitFileIdentity identity)
    {
        return std::make_unique<RelayReceiveStagedCopy>(
            resources, &lane, source, destination, size, identity);
    }

    // Pumps until `done`; counts the pumps that did something.
    int drive(RelayReceiveStagedCopy &copy, const std::function<bool()> &done)
    {
        int moves = 0;
        // The condition is tested before the first pump, so one that already holds gives zero
        // moves. There is no time limit: a condition that is never met keeps the test running.
        while (!done()) {
            if (copy.pump())
                ++moves;
            resources->service_pending();
            std::this_thread::yield();
        }
        return moves;
    }

    // Runs the copy until its first stage was taken and more is left.
    void first_stage(RelayReceiveStagedCopy &copy)
    {
        // Two pumps that return true make up a stage: this one hands the work over, and the one
        // that ends the loop takes its result. The source must be larger than one stage, or
        // finished() would already be true below. A failed ASSERT leaves this helper only, not the
        // calling test.
        ASSERT_TRUE(copy.pump()); // submits
        while (!copy.pump()) {
            resources->service_pending();
            std::this_thread::yield();
        }
        ASSERT_FALSE(copy.finished());
        ASSERT_EQ(staged_names(folder).size(), 1);
    }

    QTemporaryDir dir;
    QString source;
    QString folder;
    QString destination;
    QObject lane;
    // Declared last, so the fixture lets go of the resources before the lane and before the
    // temporary folder is deleted.
    std::shared_ptr<TransferResources> resources = std::make_shared<TransferResources>(
        TransferResourceLimits {}, [] { return vf::test_support::host_memory(); });
};

TEST_F(RelayReceiveStagedCopyTest, CopiesInStagesOfEightMiBAndIsPromoted)
{
    const struct
    {
        long long size;
        // An empty file still takes one stage. A file of exactly 8388608 bytes also takes one,
        // with no empty stage after it, and one byte more takes two.
        int stages;
    } cases[] = {{0, 1}, {1, 1}, {stage, 1}, {stage + 1, 2}};
    for (const auto &row : cases) {
        SCOPED_TRACE(row.size);
        const QByteArray bytes = pattern(row.size);
        const auto identity = write_source(bytes);
        // Clears the file that the previous row renamed into place, so that the check for an
        // absent destination is meaningful and the copy has to create the folder again.
        QDir(folder).removeRecursively();
        auto copy = make(row.size, identity);
        EXPECT_THROW((void)copy->result(), std::logic_error);
        const int moves = drive(*copy, [&] { return copy->finished(); });
        // Each stage costs one pump to submit and one to take, so 8388609 bytes give 2 * 2 = 4
        // moves. Pumps that return false while work is under way are not counted.
        EXPECT_EQ(moves, 2 * row.stages);
        const auto &result = copy->result();
        ASSERT_TRUE(result.error.isEmpty()) << result.error.toStdString();
        EXPECT_EQ(result.source_identity, identity);
        EXPECT_TRUE(QFileInfo(result.staged_path).fileName().startsWith(
            QStringLiteral(".vorlenfile-copy-")));
        // The fixed prefix has 17 characters, which leaves six that vary.
        EXPECT_EQ(QFileInfo(result.staged_path).fileName().size(), 23);
        EXPECT_EQ(QFileInfo(result.staged_path).absolutePath(), QFileInfo(folder).absoluteFilePath());
        ASSERT_TRUE(result.staged_identity);
        EXPECT_EQ(result.staged_identity, relay_commit_file_identity(result.staged_path));
        EXPECT_EQ(read_all(result.staged_path), bytes);
        // In Qt's permission flags 0x0070 is the group and 0x0007 is everyone else, so the staged
        // file must be open to its owner alone.
        EXPECT_EQ(QFileInfo(result.staged_path).permissions() & 0x0077, 0);
        EXPECT_EQ(read_all(source), bytes);
        EXPECT_FALSE(QFile::exists(destination));

        ASSERT_TRUE(vorlen::desktop::relay::relay_atomic_replace_rename(result.staged_path,
            destination));
        // Called after the rename succeeded. From here cleanup has to leave the destination alone,
        // although cleanup_path() still reports the old staged name.
        copy->promoted();
        drive(*copy, [&] { return copy->cleanup_settled(); });
        EXPECT_TRUE(copy->cleanup_error().isEmpty());
        EXPECT_EQ(copy->cleanup_path(), result.staged_path);
        EXPECT_EQ(read_all(destination), bytes);
        EXPECT_TRUE(staged_names(folder).isEmpty());
    }
}

TEST_F(RelayReceiveStagedCopyTest, APartialFileChangedBetweenStagesStopsTheCopy)
{
    const QByteArray bytes = pattern(stage + 10);
    // The first pass changes only the time and the second the size, so neither check can stand in
    // for the other.
    for (const bool grow : {false, true}) {
        SCOPED_TRACE(grow);
        const auto identity = write_source(bytes);
        auto copy = make(bytes.size(), identity);
        first_stage(*copy);
        if (grow) {
            QFile file(source);
            ASSERT_TRUE(file.open(QIODevice::Append));
            ASSERT_EQ(file.write("x", 1), 1);
        } else {
            // Same size, a new time.
            const struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
            // UTIME_OMIT leaves the access time as it was, and the modification time becomes 12345
            // s and 678 ns. The length is unchanged, so comparing sizes would miss this.
            ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(source).constData(), times, 0), 0);
        }
        drive(*copy, [&] { return copy->finished(); });
        EXPECT_EQ(copy->result().error, changed_or_stopped);
        EXPECT_TRUE(copy->result().staged_path.isEmpty());
        // The failed copy keeps its staged file until it is cancelled.
        EXPECT_EQ(staged_names(folder).size(), 1);
        // Failing and cleaning up are separate steps: finished() is already true, but the staged
        // file goes away only after this call. The second pass needs the folder free of it, since
        // first_stage() expects exactly one.
        copy->cancel();
        drive(*copy, [&] { return copy->cleanup_settled(); });
        EXPECT_TRUE(copy->cleanup_error().isEmpty());
        EXPECT_TRUE(staged_names(folder).isEmpty());
    }
}

TEST_F(RelayReceiveStagedCopyTest, CancelBeforeTheFirstPumpCreatesNothing)
{
    const auto identity = write_source(pattern(100));
    auto copy = make(100, identity);
    // With nothing submitted there is nothing to wait for: the copy is finished and settled at
    // once, with no folder made and no staged path or identity to report.
    copy->cancel();
    EXPECT_FALSE(copy->pump());
    EXPECT_TRUE(copy->cleanup_settled());
    ASSERT_TRUE(copy->finished());
    EXPECT_EQ(copy->result().error, QStringLiteral("Zazuv copying stopped."));
    EXPECT_FALSE(QDir(folder).exists());
    EXPECT_TRUE(copy->cleanup_path().isEmpty());
    EXPECT_FALSE(copy->cleanup_identity());
}

TEST_F(RelayReceiveStagedCopyTest, CancelRemovesTheStagedFileOnlyWhileItIsOurs)
{
    const QByteArray bytes = pattern(stage + 1);
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced);
        const auto identity = write_source(bytes);
        auto copy = make(bytes.size(), identity);
        first_stage(*copy);
        const QString staged = folder + QLatin1Char('/') + staged_names(folder).first();
        if (replaced) {
            // The original lives on under the new name, so the file created next cannot receive
            // its inode number. Path and name match while the file is a different one, which is
            // what cleanup has to notice.
            ASSERT_TRUE(QFile::rename(staged, folder + QStringLiteral("/moved-away")));
            QFile other(staged);
            ASSERT_TRUE(other.open(QIODevice::WriteOnly));
            ASSERT_EQ(other.write("other"), 5);
        }
        copy->cancel();
        drive(*copy, [&] { return copy->cleanup_settled(); });
        EXPECT_EQ(copy->result().error, QStringLiteral("Zazuv copying stopped."));
        // Finding a stranger's file under the staged name counts as settled, not as a cleanup
        // error.
        EXPECT_TRUE(copy->cleanup_error().isEmpty());
        EXPECT_EQ(copy->cleanup_path(), staged);
        ASSERT_TRUE(copy->cleanup_identity());
        if (replaced) {
            EXPECT_EQ(read_all(staged), QByteArray("other"));
            // The copy left this file in place, so the test removes it before checking that no
            // staged name remains.
            ASSERT_TRUE(QFile::remove(staged));
            ASSERT_TRUE(QFile::remove(folder + QStringLiteral("/moved-away")));
        } else {
            EXPECT_FALSE(QFile::exists(staged));
        }
        EXPECT_TRUE(staged_names(folder).isEmpty());
    }
}

TEST_F(RelayReceiveStagedCopyTest, AFolderSwappedForALinkReceivesNothing)
{
    // Three stages: two full ones and five bytes. Two are still to come when the folder is
    // swapped.
    const QByteArray bytes = pattern(2 * stage + 5);
    const QString outside = dir.filePath(QStringLiteral("outside"));
    ASSERT_TRUE(QDir().mkpath(outside));
    const auto identity = write_source(bytes);
    auto copy = make(bytes.size(), identity);
    first_stage(*copy);
    const QString moved = dir.filePath(QStringLiteral("moved"));
    ASSERT_TRUE(QDir().rename(folder, moved));
    // The old path now leads to the outside folder. A copy that looked the path up again for its
    // next stage would write there.
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(),
                  QFile::encodeName(folder).constData()),
        0);
    drive(*copy, [&] { return copy->finished(); });
    EXPECT_FALSE(copy->result().error.isEmpty());
    EXPECT_TRUE(copy->result().staged_path.isEmpty());
    copy->cancel();
    drive(*copy, [&] { return copy->cleanup_settled(); });
    EXPECT_TRUE(QDir(outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                    | QDir::NoDotAndDotDot).isEmpty());
    // The staged file stayed where it was made, with only the first stage in it.
    const QStringList left = staged_names(moved);
    ASSERT_EQ(left.size(), 1);
    // Exactly one stage of bytes shows that nothing was added through the moved folder after the
    // swap either.
    EXPECT_EQ(read_all(moved + QLatin1Char('/') + left.first()), bytes.left(stage));
}

TEST_F(RelayReceiveStagedCopyTest, RefusesWhatItCannotCopy)
{
    const QByteArray bytes = pattern(50);
    const auto identity = write_source(bytes);
    {
        // The recorded identity does not match the file.
        auto wrong = identity;
        // One nanosecond is enough to be refused, and the refusal comes before the destination
        // folder is created.
        wrong.modified_nanoseconds += 1;
        auto copy = make(bytes.size(), wrong);
        drive(*copy, [&] { return copy->finished(); });
        EXPECT_EQ(copy->result().error, changed_or_stopped);
        EXPECT_FALSE(QDir(folder).exists());
    }
    {
        // A size the identity does not carry.
        auto copy = make(bytes.size() + 1, identity);
        drive(*copy, [&] { return copy->finished(); });
        EXPECT_EQ(copy->result().error, changed_or_stopped);
    }
    {
        // The destination's folder cannot be made: a file stands where it would be.
        QFile blocker(folder);
        // This open succeeds because the two refusals above left no folder at that path; a
        // directory cannot be opened for writing.
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        auto copy = make(bytes.size(), identity);
        drive(*copy, [&] { return copy->finished(); });
        EXPECT_EQ(copy->result().error,
            QStringLiteral("Could not create the download destination folder."));
        // Frees the path again, so the next refusal cannot be caused by the blocker.
        ASSERT_TRUE(QFile::remove(folder));
    }
    {
        // The partial file is a link to the real one.
        const QString linked = dir.filePath(QStringLiteral("linked.part"));
        // Size and identity are those of the link's target, so the refusal has to come from the
        // path being a link.
        ASSERT_EQ(::symlink(QFile::encodeName(source).constData(),
                      QFile::encodeName(linked).constData()),
            0);
        auto copy = std::make_unique<RelayReceiveStagedCopy>(
            resources, &lane, linked, destination, bytes.size(), identity);
        drive(*copy, [&] { return copy->finished(); });
        EXPECT_EQ(copy->result().error, changed_or_stopped);
        EXPECT_TRUE(staged_names(folder).isEmpty());
    }
}

TEST_F(RelayReceiveStagedCopyTest, ConstructionNeedsResourcesAndTheCallersLane)
{
    const RelayCommitFileIdentity identity;
    try {
        RelayReceiveStagedCopy copy(nullptr, &lane, source, destination, 0, identity);
        ADD_FAILURE();
    } catch (const std::invalid_argument &error) {
        EXPECT_STREQ(error.what(),
            "Zazuv staged copy requires shared resources and its delivery lane.");
    }
    EXPECT_THROW(RelayReceiveStagedCopy(resources, nullptr, source, destination, 0, identity),
        std::invalid_argument);
    // The thread is never started. Moving the object to it is enough to change the object's thread
    // affinity, so the lane no longer belongs to the thread that builds the copy.
    QThread other;
    QObject elsewhere;
    elsewhere.moveToThread(&other);
    try {
        RelayReceiveStagedCopy copy(resources, &elsewhere, source, destination, 0, identity);
        ADD_FAILURE();
    } catch (const std::invalid_argument &error) {
        EXPECT_STREQ(error.what(), "Zazuv staged copy requires its delivery lane.");
    }
}

TEST_F(RelayReceiveStagedCopyTest, DestroyedMidwayItStillCleansUp)
{
    const QByteArray bytes = pattern(stage + 1);
    const auto identity = write_source(bytes);
    auto copy = make(bytes.size(), identity);
    first_stage(*copy);
    // No further pump() is possible after this, so the loop below can rely only on
    // service_pending(). Leaving the loop is itself the check.
    copy.reset();
    // The custody outlives the object; the retirement removes the staged file.
    while (!staged_names(folder).isEmpty()) {
        resources->service_pending();
        std::this_thread::yield();
    }
    SUCCEED();
}

} // namespace relay_receive_staged_copy_test
