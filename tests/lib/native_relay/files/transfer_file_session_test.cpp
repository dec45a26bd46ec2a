/*
 * Submits opens, writes, reads, inspections and resizes to a session that works on one transfer
 * file, and checks both the status each submission returns and the result its callback later
 * delivers. The fixture supplies the shared resource governor, an owner for memory grants and a
 * results vector that callbacks fill. A test usually queues several operations at once, pumps
 * until the expected number of results has arrived, then requests the close and waits for the
 * session to settle. A failure sticks to the file: later operations and the close report the text
 * of the first one.
 */
#include "native_relay/files/transfer_file_session.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/transfer_host_memory_samples.h"
#include "support/wait_until.h"

#include <atomic>
#include <latch>
#include <thread>
#include <stdexcept>
#include <vector>

namespace transfer_file_session_test {

using namespace vorlen::native;
using Mode = TransferFileIo::OpenMode;
using Status = TransferFileSubmitStatus;
using vf::test_support::wait_until;

const QString operation_failed = QStringLiteral("The transfer file operation failed.");

// An unreadable file yields a marker instead of an empty array, so a comparison with QByteArray()
// proves that the file exists and holds nothing.
QByteArray file_bytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Whether this process still holds a descriptor on the file at `path`.
bool held_open(const QString &path)
{
    // The links under /proc name resolved paths, so a temporary directory reached through a
    // symbolic link would not match without this step.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    // Linux shows one link here for each open descriptor of the process. This finds descriptors
    // held by any object, not just those behind a QFile the test knows.
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &name : fds.entryList(QDir::Files | QDir::System)) {
        if (QFile::symLinkTarget(fds.filePath(name)) == canonical)
            return true;
    }
    return false;
}

// Members are destroyed in reverse order: collected results go first, then the owner and the
// resources, then the QObject the owner was registered with, and the temporary directory last. A
// session is a local of the test body, so it ends before the fixture that its callbacks point
// into.
class TransferFileSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running. The path below is just a
        // name; nothing is created there, which the exclusive opens and the missing-file case
        // depend on.
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("download.part"));
        owner = resources->register_owner(&owner_object, 256);
    }

    std::shared_ptr<TransferMemoryReservation> grant(std::uint64_t bytes)
    {
        // The grant belongs to the fixture's owner, which the session is never given. Cancelling
        // session.owner() therefore addresses a different owner from the one that holds these
        // bytes.
        return resources->reserve_memory(owner, bytes);
    }
    TransferFileBuffer buffer(const QByteArray &bytes)
    {
        // A QByteArray may have allocated more than it holds, so the reservation covers its
        // capacity. Size takes over when capacity is the smaller number, as with an array that
        // merely refers to outside data.
        return TransferFileBuffer {grant(std::max<qsizetype>(bytes.capacity(), bytes.size())),
            {}, bytes, 0};
    }
    TransferFileSession::Prepare prepare(Mode mode, TransferFileCreationReceipt receipt = {})
    {
        // The mode and receipt are copied into the closure, but the path is read through the
        // fixture when the session runs it. That can happen on another thread after open() has
        // returned, so path must stay unchanged while an open is pending.
        return [this, mode, receipt](QString *) {
            return std::optional<TransferFileOpen>(TransferFileOpen {path, mode, receipt});
        };
    }
    // Collects results in arrival order.
    TransferFileSession::Callback collect()
    {
        // The vector has no lock: tests read it between pumps and count on callbacks arriving on
        // the thread that waits.
        return [this](TransferFileResult result) { results.push_back(std::move(result)); };
    }
    bool settle(TransferFileSession &session)
    {
        return wait_until([&] { return session.settled(); });
    }

    QTemporaryDir dir;
    QString path;
    QObject owner_object;
    std::shared_ptr<TransferResources> resources = std::make_shared<TransferResources>(
        TransferResourceLimits {}, [] { return vf::test_support::host_memory(); });
    std::shared_ptr<TransferResourceOwner> owner;
    std::vector<TransferFileResult> results;
};

TEST_F(TransferFileSessionTest, RunsOperationsInOrderAndClosesWithTheFinalOperation)
{
    EXPECT_THROW(TransferFileSession(nullptr), std::invalid_argument);
    TransferFileSession session(resources);
    ASSERT_EQ(session.open(prepare(Mode::CreateOrOpenReadWrite), collect()), Status::accepted);
    // Submissions do not wait for one another, so offsets are worked out in advance. "hello "
    // fills bytes 0 to 5, the gathered "wor" and "ld" fill 6 to 10, the read then finds 11 bytes,
    // and the resize to 5 leaves "hello". Any other order would give different sizes or text.
    ASSERT_EQ(session.write(0, buffer("hello "), collect(), true, true, true), Status::accepted);
    auto keepalive = std::make_shared<int>(1);
    // The strong reference is moved into the session, so the weak one expires when the session
    // lets go. Checking it after the results shows that the keepalive is not held until the close.
    std::weak_ptr<int> watched = keepalive;
    ASSERT_EQ(session.write_gather(6, {buffer("wor"), buffer("ld")}, std::move(keepalive),
                  collect(), false, true, true),
        Status::accepted);
    ASSERT_EQ(session.read(0, 11, grant(11), collect(), true), Status::accepted);
    ASSERT_EQ(session.inspect(collect(), true), Status::accepted);
    ASSERT_EQ(session.resize(5, collect()), Status::accepted);
    EXPECT_TRUE(session.available());
    ASSERT_TRUE(wait_until([&] { return results.size() == 6; }));
    EXPECT_TRUE(watched.expired());
    for (const auto &r : results) {
        EXPECT_TRUE(r.ok) << r.error.toStdString();
        EXPECT_TRUE(r.error.isEmpty());
        // A default time_point sits at its epoch with count 0, so a nonzero count shows that the
        // field was filled in.
        EXPECT_NE(r.completed_at.time_since_epoch().count(), 0);
    }
    EXPECT_FALSE(results[0].identity.isEmpty());
    EXPECT_EQ(results[0].path, path);
    // Each size belongs to the moment its operation ran: 0 at the open, 11 at the inspection and 5
    // after the resize, although all were queued together.
    EXPECT_EQ(results[0].size, 0);
    EXPECT_TRUE(results[1].content_identity);
    EXPECT_EQ(results[1].content_identity->size, 6);
    EXPECT_EQ(results[2].gather.frames, 2);
    EXPECT_EQ(results[2].gather.file_sync_operations, 1);
    EXPECT_EQ(results[2].gather.parent_sync_operations, 1);
    ASSERT_TRUE(results[3].buffer);
    EXPECT_EQ(results[3].buffer->bytes, QByteArray("hello world"));
    EXPECT_TRUE(results[3].content_identity);
    EXPECT_EQ(results[4].size, 11);
    // Writing does not alter this identity, so it can tell whether two results concern the same
    // file. The content identity is separate and is absent from the last result, whose resize did
    // not ask for it.
    EXPECT_EQ(results[4].identity, results[0].identity);
    EXPECT_EQ(results[5].size, 5);
    EXPECT_FALSE(results[5].content_identity);

    // The value stays -1 if the final operation never runs or cannot read the size. Since the
    // closure writes to this local, it is read after the session has settled.
    std::int64_t final_size = -1;
    EXPECT_TRUE(session.request_close([&](TransferFileIo &io, QString *error) {
        final_size = io.size(error).value_or(-1);
        return true;
    }));
    // New work is refused as soon as the close is requested, while the queued operations and the
    // final one may still be running.
    EXPECT_FALSE(session.available());
    EXPECT_EQ(session.inspect(collect()), Status::unavailable);
    ASSERT_TRUE(settle(session));
    const auto closed = session.close_result();
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->ok);
    EXPECT_TRUE(closed->error.isEmpty());
    EXPECT_EQ(final_size, 5);
    EXPECT_EQ(file_bytes(path), QByteArray("hello"));
    EXPECT_FALSE(held_open(path));
    EXPECT_FALSE(session.request_close());
}

TEST_F(TransferFileSessionTest, TheFirstFailureIsTheFailureOfTheFile)
{
    struct Case
    {
        const char *name;
        bool open_first;
        QString text;
    };
    // In the first case the read fails because no file is open, and the open queued behind it must
    // be skipped even though its mode would create the file. In the second the open itself fails,
    // as nothing exists at the path.
    const Case cases[] = {
        {"read before open", false, operation_failed},
        {"open of a missing file", true, QStringLiteral("Could not safely open the transfer file.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        results.clear();
        TransferFileSession session(resources);
        if (c.open_first) {
            ASSERT_EQ(session.open(prepare(Mode::OpenExistingReadWrite), collect()), Status::accepted);
        } else {
            ASSERT_EQ(session.read(0, 1, grant(1), collect()), Status::accepted);
            ASSERT_EQ(session.open(prepare(Mode::CreateOrTruncate), collect()), Status::accepted);
        }
        ASSERT_EQ(session.write(0, buffer("x"), collect()), Status::accepted);
        ASSERT_EQ(session.inspect(collect()), Status::accepted);
        // The first case submits a read, an open, a write and an inspection, the second leaves out
        // the read. Skipped operations still call back, so the counts are 4 and 3.
        ASSERT_TRUE(wait_until([&] { return results.size() == (c.open_first ? 3u : 4u); }));
        for (const auto &r : results) {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.error, c.text);
        }
        // The open after a failed read never ran: nothing was created.
        EXPECT_FALSE(QFile::exists(path));
        bool final_ran = false;
        // True here means that the close was accepted, not that it will succeed: the final
        // operation is then skipped and the close result carries the first failure.
        EXPECT_TRUE(session.request_close([&](TransferFileIo &, QString *) {
            final_ran = true;
            return true;
        }));
        ASSERT_TRUE(settle(session));
        EXPECT_FALSE(final_ran);
        EXPECT_FALSE(session.close_result()->ok);
        EXPECT_EQ(session.close_result()->error, c.text);
    }
}

TEST_F(TransferFileSessionTest, RefusalsAreReportedByStatusOnly)
{
    TransferFileSession session(resources);
    int calls = 0;
    const auto counted = [&](TransferFileResult) { ++calls; };
    ASSERT_EQ(session.open(prepare(Mode::CreateExclusive), counted), Status::accepted);
    // An accepted open claims the session at once. A second open or an attach is refused without
    // waiting to see how the first turns out.
    EXPECT_EQ(session.open(prepare(Mode::CreateExclusive), counted), Status::unavailable);
    QFile file(path);
    EXPECT_EQ(session.attach_certified_file(file, path, counted), Status::unavailable);
    auto keep = std::make_shared<int>(0);
    // Nine buffers, an empty list and a null keepalive are each turned down at submission, so none
    // of them becomes the failure of the file and the close below still succeeds.
    EXPECT_EQ(session.write_gather(0, QList<TransferFileBuffer>(9, buffer("x")), keep, counted),
        Status::unavailable);
    EXPECT_EQ(session.write_gather(0, {}, keep, counted), Status::unavailable);
    EXPECT_EQ(session.write_gather(0, {buffer("x")}, nullptr, counted), Status::unavailable);
    ASSERT_TRUE(wait_until([&] { return calls == 1 && session.idle(); }));
    EXPECT_TRUE(session.request_close());
    EXPECT_FALSE(session.request_close());
    ASSERT_TRUE(settle(session));
    // Counted again after settling, so a late callback from one of the refused submissions would
    // show up.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(session.close_result()->ok);
}

TEST_F(TransferFileSessionTest, ACloseWithoutAnyWorkSettlesAtOnce)
{
    TransferFileSession with_final(resources);
    EXPECT_FALSE(with_final.close_result());
    // With no file opened there is nothing to hand to the final operation. The request returns
    // false and the close result is not ok, yet its error is empty because no operation failed.
    // Without a final operation the same close succeeds.
    EXPECT_FALSE(with_final.request_close([](TransferFileIo &, QString *) { return true; }));
    EXPECT_TRUE(with_final.settled());
    EXPECT_FALSE(with_final.close_result()->ok);
    EXPECT_TRUE(with_final.close_result()->error.isEmpty());

    TransferFileSession plain(resources);
    EXPECT_TRUE(plain.request_close());
    EXPECT_TRUE(plain.settled());
    EXPECT_TRUE(plain.close_result()->ok);
    EXPECT_FALSE(plain.request_close());
    EXPECT_EQ(plain.read(0, 1, grant(1), collect()), Status::unavailable);
}

TEST_F(TransferFileSessionTest, AFailingFinalOperationKeepsItsTextAndTheFileIsClosed)
{
    TransferFileSession session(resources);
    QString receipt_identity;
    ASSERT_EQ(session.open(prepare(Mode::CreateExclusive,
                               [&](const QString &identity, QString *) {
                                   // The receipt gets the identity of the newly created file, and
                                   // the test compares it with the open's result after that result
                                   // has arrived.
                                   receipt_identity = identity;
                                   return true;
                               }),
                  collect()),
        Status::accepted);
    ASSERT_TRUE(wait_until([&] { return results.size() == 1; }));
    EXPECT_EQ(results[0].identity, receipt_identity);
    // Finding the descriptor here gives the later check its meaning: held_open can see this file,
    // so its false after the close shows a real release.
    ASSERT_TRUE(held_open(path));
    EXPECT_TRUE(session.request_close([](TransferFileIo &, QString *error) {
        *error = QStringLiteral("The digest did not match.");
        return false;
    }));
    ASSERT_TRUE(settle(session));
    EXPECT_FALSE(session.close_result()->ok);
    EXPECT_EQ(session.close_result()->error, QStringLiteral("The digest did not match."));
    EXPECT_FALSE(held_open(path));
}

TEST_F(TransferFileSessionTest, ACancelledOwnerNeverHearsOfQueuedWorkAndTheFileStillCloses)
{
    TransferFileSession session(resources);
    // The prepare closure blocks on the latch while the test thread continues, which keeps the
    // open in flight with a write and a read queued behind it. The flag is atomic because the two
    // threads share it.
    std::atomic_bool entered {false};
    std::latch release(1);
    ASSERT_EQ(session.open(
                  [&](QString *) {
                      entered.store(true);
                      release.wait();
                      return std::optional<TransferFileOpen>(
                          TransferFileOpen {path, Mode::CreateExclusive, {}});
                  },
                  collect()),
        Status::accepted);
    ASSERT_EQ(session.write(0, buffer("x"), collect()), Status::accepted);
    ASSERT_EQ(session.read(0, 1, grant(1), collect()), Status::accepted);
    // The governor dispatches from this thread's event loop.
    ASSERT_TRUE(wait_until([&] { return entered.load(); }));
    // The cancel lands while the open is inside its prepare step. The open still creates the file
    // once released, so the session has a descriptor to close although nobody will hear of it.
    resources->cancel(session.owner());
    EXPECT_FALSE(session.available());
    release.count_down();
    ASSERT_TRUE(wait_until([&] { return session.idle() && !held_open(path); }));
    EXPECT_EQ(session.write(0, buffer("x"), collect()), Status::unavailable);
    EXPECT_FALSE(session.request_close());
    ASSERT_TRUE(settle(session));
    // One more turn of the event loop gives a callback that was already posted the chance to
    // arrive before the vector is checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(results.empty());
    // Empty rather than "<missing>": the open ran to its end, but the queued write did not.
    EXPECT_EQ(file_bytes(path), QByteArray());
}

TEST_F(TransferFileSessionTest, AConditionalResizeRefusesAReplacedFile)
{
    TransferFileSession session(resources);
    ASSERT_EQ(session.open(prepare(Mode::CreateExclusive), collect()), Status::accepted);
    ASSERT_EQ(session.write(0, buffer("prefix-data"), collect(), false, false, true), Status::accepted);
    ASSERT_TRUE(wait_until([&] { return results.size() == 2; }));
    const auto identity = results[1].content_identity;
    ASSERT_TRUE(identity);

    // The identity taken after the write makes the resize conditional on unchanged content. It
    // matches here, so the 11 bytes are cut to "prefix", and the result carries a new identity
    // because the resize changed the file.
    ASSERT_EQ(session.resize(6, collect(), true, identity), Status::accepted);
    ASSERT_TRUE(wait_until([&] { return results.size() == 3; }));
    ASSERT_TRUE(results[2].ok) << results[2].error.toStdString();
    EXPECT_EQ(results[2].size, 6);

    // The resize changed the file, and then another file took its name.
    const QString away = dir.filePath(QStringLiteral("away"));
    // The session's descriptor follows the renamed file, while the path will lead to a new one.
    // Both are compared afterwards: a resize to 3 would have left "pre" in one or "oth" in the
    // other.
    ASSERT_TRUE(QFile::rename(path, away));
    QFile other(path);
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write("other file");
    other.close();
    // The identity from the latest resize is passed, so the refusal comes from the replaced file
    // and not from a stale identity.
    ASSERT_EQ(session.resize(3, collect(), false, results[2].content_identity), Status::accepted);
    ASSERT_TRUE(wait_until([&] { return results.size() == 4; }));
    EXPECT_FALSE(results[3].ok);
    EXPECT_EQ(results[3].error, QStringLiteral("The saved Zazuv prefix changed before recovery."));
    EXPECT_EQ(results[3].size, -1);
    EXPECT_EQ(file_bytes(path), QByteArray("other file"));
    EXPECT_EQ(file_bytes(away), QByteArray("prefix"));
    EXPECT_TRUE(session.request_close());
    ASSERT_TRUE(settle(session));
    EXPECT_EQ(session.close_result()->error, QStringLiteral("The saved Zazuv prefix changed before recovery."));
}

TEST_F(TransferFileSessionTest, AdoptsACertifiedFileOnlyFromItsOwnThread)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    file.write("adopted");
    // QFile buffers writes, so the seven bytes must be flushed for the attach to see a size of 7.
    ASSERT_TRUE(file.flush());
    TransferFileSession session(resources);
    // Starts as the opposite of the expected status, so the check fails if the thread never
    // assigns it.
    Status elsewhere = Status::accepted;
    std::thread([&] { elsewhere = session.attach_certified_file(file, path, collect()); }).join();
    EXPECT_EQ(elsewhere, Status::unavailable);
    ASSERT_EQ(session.attach_certified_file(file, path, collect(), true), Status::accepted);
    EXPECT_EQ(session.open(prepare(Mode::CreateExclusive), collect()), Status::unavailable);
    // Offset 7 is the end of "adopted", so the byte extends the file without a gap.
    ASSERT_EQ(session.write(7, buffer("!"), collect()), Status::accepted);
    ASSERT_TRUE(wait_until([&] { return results.size() == 2; }));
    ASSERT_TRUE(results[0].ok) << results[0].error.toStdString();
    EXPECT_EQ(results[0].size, 7);
    EXPECT_TRUE(results[0].content_identity);
    EXPECT_TRUE(results[1].ok);
    file.close();
    EXPECT_EQ(file_bytes(path), QByteArray("adopted!"));

    // A file that is not the one at the path fails the attach with the path text.
    results.clear();
    TransferFileSession second(resources);
    QFile another(dir.filePath(QStringLiteral("another")));
    ASSERT_TRUE(another.open(QIODevice::WriteOnly));
    // The mismatch between the open file and the path is found when the attach runs. Submission is
    // therefore accepted and the failure comes through the callback.
    ASSERT_EQ(second.attach_certified_file(another, path, collect()), Status::accepted);
    ASSERT_TRUE(wait_until([&] { return results.size() == 1; }));
    EXPECT_EQ(results[0].error, QStringLiteral("The transfer file path changed."));
}

} // namespace transfer_file_session_test
