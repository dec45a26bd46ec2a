#include "native_relay/receive/relay_receive_file_lane.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/native_relay/governor/completion_gate.h"
#include "support/transfer_host_memory_samples.h"
#include "support/wait_until.h"

namespace relay_receive_file_lane_test {

using namespace vorlen::native;
using Phase = RelayReceiveFileLane::Phase;
using vf::test_support::kGiB;
using vf::test_support::wait_until;

constexpr long long mib = 1048576;

QByteArray pattern(long long size, int seed = 3)
{
    QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131 + seed) >> 3);
    return bytes;
}

QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

bool reserves_space(const QString &folder)
{
    const QByteArray probe = QFile::encodeName(folder + QStringLiteral("/probe"));
    const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const bool reserved = fd >= 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 4096) == 0;
    if (fd >= 0)
        ::close(fd);
    ::unlink(probe.constData());
    return reserved;
}

QByteArray file_bytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class RelayReceiveFileLaneTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("download.part"));
        const std::uint64_t total = 16 * kGiB;
        governor = std::make_shared<TransferResources>(TransferResourceLimits {},
            [=] { return vf::test_support::host_memory(total, total / 10 + 2 * kGiB); });
        owner = governor->register_owner(&holder, 256);
        ASSERT_TRUE(owner);
    }

    RelayReceiveFrame frame(long long offset, const QByteArray &bytes)
    {
        RelayReceiveFrame result;
        result.ok = true;
        result.offset = offset;
        TransferFileBuffer payload;
        payload.reservation = governor->reserve_memory(owner,
            static_cast<std::uint64_t>(std::max<long long>(bytes.size(), 1)));
        payload.bytes = bytes;
        result.payload = std::move(payload);
        return result;
    }

    std::shared_ptr<const RelayReceiveBatch> batch_of(const QByteArray &bytes, long long start,
        const std::vector<long long> &sizes, long long end_adjust = 0)
    {
        auto batch = std::make_shared<RelayReceiveBatch>();
        batch->start = start;
        long long at = start;
        for (long long size : sizes) {
            batch->frames.push_back(frame(at, bytes.mid(at, size)));
            at += size;
        }
        batch->end = at + end_adjust;
        return batch;
    }

    // Opens (creating) the partial file and attaches it; the lane is ready afterwards.
    void attach(RelayReceiveFileLane &lane, QFile &file,
        QIODevice::OpenMode mode = QIODevice::ReadWrite, long long expected_size = -1)
    {
        file.setFileName(path);
        ASSERT_TRUE(file.open(mode));
        ASSERT_EQ(lane.attach(file, path, nullptr, expected_size), 0);
        ASSERT_TRUE(drive(lane, [&] { return lane.phase() != Phase::attaching; }));
        ASSERT_TRUE(lane.ready()) << lane.error().toStdString();
    }

    template <typename Predicate>
    bool drive(RelayReceiveFileLane &lane, Predicate done)
    {
        return wait_until([&] {
            lane.pump();
            return done();
        });
    }

    // Commits one frame and consumes its receipt.
    void write(RelayReceiveFileLane &lane, long long offset, const QByteArray &bytes)
    {
        ASSERT_EQ(lane.commit(frame(offset, bytes), false), 0);
        ASSERT_TRUE(drive(lane, [&] { return lane.receipt() || lane.failed(); }));
        ASSERT_FALSE(lane.failed()) << lane.error().toStdString();
        EXPECT_EQ(lane.receipt()->end_offset, offset + bytes.size());
        lane.consume_receipt();
    }

    // A rewind waits until the last write's stage has let go; the lane says so with a 1.
    int rewind(RelayReceiveFileLane &lane, long long offset, bool replay)
    {
        int answer = 1;
        EXPECT_TRUE(drive(lane, [&] { return (answer = lane.rewind(offset, replay, nullptr)) != 1; }));
        return answer;
    }

    void append_byte()
    {
        QFile other(path);
        ASSERT_TRUE(other.open(QIODevice::Append));
        ASSERT_EQ(other.write("!", 1), 1);
        other.close();
    }

    QTemporaryDir dir;
    QString path;
    QObject holder;
    std::shared_ptr<TransferResources> governor;
    std::shared_ptr<TransferResourceOwner> owner;
};

TEST_F(RelayReceiveFileLaneTest, WritesDurablyAndHandsItsProofToTheCommitDigest)
{
    const QByteArray source = pattern(3 * mib + 77);
    RelayReceiveFileLane lane(governor, true, nullptr);
    int ready_calls = 0;
    lane.set_ready_callback([&] { ++ready_calls; });
    QFile file;
    attach(lane, file);
    EXPECT_EQ(ready_calls, 1);
    EXPECT_EQ(lane.durable_offset(), 0);

    // The receipt needs both the durable write and the digest of the same bytes; each of them
    // wakes the lane, so pumping only when woken reaches it, after exactly those two calls.
    ASSERT_EQ(lane.commit(frame(0, source.left(mib)), false), 0);
    EXPECT_TRUE(lane.has_pending_ready_notification());
    EXPECT_EQ(lane.durable_offset(), 0);
    int seen = ready_calls;
    ASSERT_TRUE(wait_until([&] {
        if (ready_calls == seen)
            return false;
        seen = ready_calls;
        lane.pump();
        return lane.receipt().has_value();
    }));
    EXPECT_EQ(ready_calls, 3);
    EXPECT_FALSE(lane.has_pending_ready_notification());
    EXPECT_EQ(lane.durable_offset(), mib);
    EXPECT_EQ(lane.receipt()->start_offset, 0);
    EXPECT_FALSE(lane.receipt()->batch);
    lane.consume_receipt();
    EXPECT_THROW(lane.consume_receipt(), std::logic_error);

    // A frame not at the digest's offset is refused without queuing anything.
    EXPECT_EQ(lane.commit(frame(mib + 1, source.mid(mib + 1, 10)), false), 2);
    EXPECT_TRUE(lane.ready());

    auto batch = batch_of(source, mib, {mib, mib, 77});
    ASSERT_EQ(lane.commit_batch(batch), 0);
    EXPECT_FALSE(lane.completion_proof(source.size()));
    ASSERT_TRUE(drive(lane, [&] { return lane.receipt() || lane.failed(); }));
    ASSERT_FALSE(lane.failed()) << lane.error().toStdString();
    EXPECT_EQ(lane.receipt()->batch, batch);
    EXPECT_EQ(lane.receipt()->write_counters.frames, 3);
    EXPECT_EQ(lane.receipt()->end_offset, source.size());
    lane.consume_receipt();
    EXPECT_EQ(file_bytes(path), source);

    EXPECT_FALSE(lane.completion_proof(source.size() - 1));
    std::optional<RelayStreamedWriteProof> proof;
    ASSERT_TRUE(drive(lane, [&] { return (proof = lane.completion_proof(source.size())); }));
    EXPECT_EQ(proof->sha256, sha256(source));
    EXPECT_EQ(proof->identity.size, source.size());

    RelayCommitFileDigest adopted(path, source.size());
    EXPECT_TRUE(adopted.adopt_streamed_completion(*proof));
    EXPECT_EQ(adopted.digest(), sha256(source));
    // A proof of another size, or a file changed since, is not taken.
    RelayCommitFileDigest shorter(path, source.size() - 1);
    EXPECT_FALSE(shorter.adopt_streamed_completion(*proof));
    append_byte();
    RelayCommitFileDigest changed(path, source.size());
    EXPECT_FALSE(changed.adopt_streamed_completion(*proof));

    EXPECT_TRUE(lane.request_close({}));
    ASSERT_TRUE(wait_until([&] { return lane.settled(); }));
    ASSERT_TRUE(lane.close_result());
    EXPECT_TRUE(lane.close_result()->ok);
}

// The write's and the digest's workers (and any other stage's) are held right after posting
// their completions: each completion wakes the lane, and the pump after the second one finds
// the receipt.
TEST_F(RelayReceiveFileLaneTest, ItsWakeUpsFindTheReceiptWhileTheStagesWorkersAreStillHeld)
{
    const QByteArray source = pattern(mib + 5);
    RelayReceiveFileLane lane(governor, true, nullptr);
    int ready_calls = 0;
    lane.set_ready_callback([&] { ++ready_calls; });
    QFile file;
    attach(lane, file);
    ASSERT_EQ(ready_calls, 1);

    vf::test_support::CompletionGate gate;
    ASSERT_EQ(lane.commit(frame(0, source), false), 0);
    int seen = ready_calls;
    bool found = false;
    ASSERT_TRUE(wait_until([&] {
        if (ready_calls != seen) {
            seen = ready_calls;
            lane.pump();
            found = lane.receipt().has_value();
        }
        return ready_calls == 3 && gate.held() >= 2;
    })) << "ready calls " << ready_calls << ", held " << gate.held() << ", found " << found;
    EXPECT_TRUE(found);
    ASSERT_TRUE(lane.receipt());
    EXPECT_EQ(lane.receipt()->end_offset, source.size());
    gate.open_and_wait();
    lane.consume_receipt();

    EXPECT_TRUE(lane.request_close({}));
    ASSERT_TRUE(wait_until([&] { return lane.settled(); }));
    ASSERT_TRUE(lane.close_result());
    EXPECT_TRUE(lane.close_result()->ok);
    EXPECT_EQ(file_bytes(path), source);
}

TEST_F(RelayReceiveFileLaneTest, BatchesHoldAtMostEightFramesOfEightMiBWithoutGaps)
{
    struct Case
    {
        const char *name;
        std::vector<long long> sizes;
        long long start;
        long long end_adjust;
        int expected;
    };
    const std::vector<Case> cases = {
        {"eight frames of exactly 8 MiB", std::vector<long long>(8, mib), 0, 0, 0},
        {"nine frames", std::vector<long long>(9, 1000), 0, 0, 2},
        {"8 MiB and one byte", {4 * mib, 4 * mib + 1}, 0, 0, 2},
        {"a zero-length frame among others", {10, 0, 10}, 0, 0, 0},
        {"an end past the frames", {10, 10}, 0, 1, 2},
        {"an end short of the frames", {10, 10}, 0, -1, 2},
        {"a start away from the digest", {10}, 5, 0, 2},
    };
    const QByteArray source = pattern(9 * mib);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path);
        RelayReceiveFileLane lane(governor, true, nullptr);
        QFile file;
        attach(lane, file);
        EXPECT_EQ(lane.commit_batch(batch_of(source, c.start, c.sizes, c.end_adjust)),
            c.expected);
        if (c.expected == 0) {
            ASSERT_TRUE(drive(lane, [&] { return lane.receipt() || lane.failed(); }));
            ASSERT_FALSE(lane.failed()) << lane.error().toStdString();
            lane.consume_receipt();
        } else {
            EXPECT_TRUE(lane.ready());
        }
        lane.request_close({});
        ASSERT_TRUE(wait_until([&] { return lane.settled(); }));
    }

    // A gap and an overlap between frames.
    RelayReceiveFileLane lane(governor, false, nullptr);
    QFile::remove(path);
    QFile file;
    attach(lane, file);
    auto gap = std::make_shared<RelayReceiveBatch>();
    gap->frames = {frame(0, source.left(10)), frame(11, source.mid(11, 10))};
    gap->start = 0;
    gap->end = 21;
    EXPECT_EQ(lane.commit_batch(gap), 2);
    auto overlap = std::make_shared<RelayReceiveBatch>();
    overlap->frames = {frame(0, source.left(10)), frame(9, source.mid(9, 10))};
    overlap->start = 0;
    overlap->end = 19;
    EXPECT_EQ(lane.commit_batch(overlap), 2);
    EXPECT_TRUE(lane.ready());
}

TEST_F(RelayReceiveFileLaneTest, RewindTruncatesAndRebuildsTheDigestFromTheFile)
{
    const QByteArray source = pattern(3 * mib);
    RelayReceiveFileLane lane(governor, true, nullptr);
    QFile file;
    attach(lane, file);
    for (long long at = 0; at < source.size(); at += mib)
        write(lane, at, source.mid(at, mib));
    const long long cursor = mib + mib / 2 + 3;
    ASSERT_EQ(rewind(lane, cursor, false), 0);
    ASSERT_TRUE(drive(lane, [&] { return lane.ready() || lane.failed(); }));
    ASSERT_TRUE(lane.ready()) << lane.error().toStdString();
    EXPECT_EQ(lane.durable_offset(), cursor);
    EXPECT_EQ(QFileInfo(path).size(), cursor);
    write(lane, cursor, source.mid(cursor));
    std::optional<RelayStreamedWriteProof> proof;
    ASSERT_TRUE(drive(lane, [&] { return (proof = lane.completion_proof(source.size())); }));
    EXPECT_EQ(proof->sha256, sha256(source));
}

// The expected size reserves the file's space at the first write, yet the file's size says only
// what was written: after a rewind, and when the lane stops short of the end, as a kill leaves it.
TEST_F(RelayReceiveFileLaneTest, AReservedFileKeepsItsTrueSizeWhenRewoundOrCutShort)
{
    const QByteArray source = pattern(4 * mib);
    const auto allocated = [&] {
        struct stat status {};
        return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_blocks * 512LL : -1LL;
    };
    {
        RelayReceiveFileLane lane(governor, true, nullptr);
        QFile file;
        attach(lane, file, QIODevice::ReadWrite, source.size());
        write(lane, 0, source.left(mib));
        EXPECT_EQ(QFileInfo(path).size(), mib);
        // Where the file system reserves space; the writes are right either way.
        if (reserves_space(dir.path())) {
            EXPECT_GE(allocated(), source.size());
        }
        auto batch = batch_of(source, mib, {mib, mib / 2});
        ASSERT_EQ(lane.commit_batch(batch), 0);
        ASSERT_TRUE(drive(lane, [&] { return lane.receipt() || lane.failed(); }));
        ASSERT_FALSE(lane.failed()) << lane.error().toStdString();
        // Every durable write flushes the file and its folder once.
        EXPECT_EQ(lane.receipt()->write_counters.file_sync_operations, 1);
        EXPECT_EQ(lane.receipt()->write_counters.parent_sync_operations, 1);
        lane.consume_receipt();
        EXPECT_EQ(QFileInfo(path).size(), 2 * mib + mib / 2);
        ASSERT_EQ(rewind(lane, mib + 5, false), 0);
        ASSERT_TRUE(drive(lane, [&] { return lane.ready() || lane.failed(); }));
        ASSERT_TRUE(lane.ready()) << lane.error().toStdString();
        EXPECT_EQ(QFileInfo(path).size(), mib + 5);
        write(lane, mib + 5, source.mid(mib + 5, mib));
        EXPECT_TRUE(lane.request_close({}));
        ASSERT_TRUE(wait_until([&] { return lane.settled(); }));
    }
    EXPECT_EQ(file_bytes(path), source.left(2 * mib + 5));

    // Taken up again, the rest completes the same bytes.
    RelayReceiveFileLane lane(governor, true, nullptr);
    QFile file;
    attach(lane, file, QIODevice::ReadWrite, source.size());
    ASSERT_EQ(lane.durable_offset(), 2 * mib + 5);
    ASSERT_EQ(rewind(lane, 2 * mib + 5, false), 0);
    ASSERT_TRUE(drive(lane, [&] { return lane.ready() || lane.failed(); }));
    ASSERT_TRUE(lane.ready()) << lane.error().toStdString();
    write(lane, 2 * mib + 5, source.mid(2 * mib + 5));
    std::optional<RelayStreamedWriteProof> proof;
    ASSERT_TRUE(drive(lane, [&] { return (proof = lane.completion_proof(source.size())); }));
    EXPECT_EQ(proof->sha256, sha256(source));
    EXPECT_EQ(file_bytes(path), source);
}

TEST_F(RelayReceiveFileLaneTest, AFileChangedDuringTheRebuildFailsIt)
{
    struct Case
    {
        const char *name;
        long long cursor;
        const char *text;
    };
    // 1 MiB has a kept digest state, so only the final check reads the file; 1.5 MiB reads.
    const Case cases[] = {
        {"a rebuild read", mib + mib / 2, "Could not read the saved Zazuv prefix."},
        {"the final check", mib, "The saved Zazuv prefix changed while it was checked."},
    };
    const QByteArray source = pattern(2 * mib);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path);
        RelayReceiveFileLane lane(governor, true, nullptr);
        QFile file;
        attach(lane, file);
        write(lane, 0, source.left(mib));
        write(lane, mib, source.mid(mib));
        ASSERT_EQ(rewind(lane, c.cursor, false), 0);
        // No pump yet: the rebuild has not touched the file when it changes.
        ASSERT_TRUE(wait_until([&] { return lane.phase() != Phase::rewinding; }));
        ASSERT_EQ(lane.phase(), Phase::rebuilding) << lane.error().toStdString();
        ASSERT_TRUE(lane.rebuild_progress());
        EXPECT_EQ(lane.rebuild_progress()->second, c.cursor);
        append_byte();
        ASSERT_TRUE(drive(lane, [&] { return lane.ready() || lane.failed(); }));
        EXPECT_TRUE(lane.failed());
        EXPECT_EQ(lane.error(), c.text);
    }
}

TEST_F(RelayReceiveFileLaneTest, ReplayComparesWithTheCommittedFileAndNeverWrites)
{
    const QByteArray committed = pattern(100000);
    {
        QFile seed(path);
        ASSERT_TRUE(seed.open(QIODevice::WriteOnly));
        seed.write(committed);
    }
    RelayReceiveFileLane lane(governor, false, nullptr);
    QFile file;
    attach(lane, file, QIODevice::ReadOnly);
    EXPECT_EQ(lane.durable_offset(), committed.size());
    ASSERT_EQ(rewind(lane, 60000, true), 0);
    ASSERT_TRUE(drive(lane, [&] { return lane.ready() || lane.failed(); }));
    ASSERT_TRUE(lane.ready()) << lane.error().toStdString();
    EXPECT_EQ(QFileInfo(path).size(), committed.size());

    ASSERT_EQ(lane.commit(frame(60000, committed.mid(60000, 30000)), true), 0);
    ASSERT_TRUE(drive(lane, [&] { return lane.receipt() || lane.failed(); }));
    ASSERT_FALSE(lane.failed()) << lane.error().toStdString();
    EXPECT_EQ(lane.receipt()->start_offset, 60000);
    EXPECT_EQ(lane.receipt()->end_offset, 90000);
    EXPECT_EQ(lane.durable_offset(), 90000);
    lane.consume_receipt();

    QByteArray different = committed.mid(90000);
    different[5] = static_cast<char>(different[5] ^ 1);
    ASSERT_EQ(lane.commit(frame(90000, different), true), 0);
    ASSERT_TRUE(drive(lane, [&] { return lane.receipt() || lane.failed(); }));
    EXPECT_TRUE(lane.failed());
    EXPECT_EQ(lane.error(), "Replayed Zazuv bytes do not match the committed file.");
    EXPECT_EQ(file_bytes(path), committed);

    RelayReceiveFileLane beyond(governor, false, nullptr);
    QFile again;
    attach(beyond, again, QIODevice::ReadOnly);
    ASSERT_EQ(rewind(beyond, committed.size() + 1, true), 0);
    ASSERT_TRUE(drive(beyond, [&] { return beyond.ready() || beyond.failed(); }));
    EXPECT_TRUE(beyond.failed());
    EXPECT_EQ(beyond.error(), "The committed Zazuv file is shorter than its recovery cursor.");
    EXPECT_EQ(file_bytes(path), committed);
}

TEST_F(RelayReceiveFileLaneTest, AGovernorShutdownFailsTheLane)
{
    RelayReceiveFileLane lane(governor, true, nullptr);
    QFile file;
    attach(lane, file);
    write(lane, 0, pattern(1000));
    governor->close();
    EXPECT_TRUE(lane.pump());
    EXPECT_TRUE(lane.failed());
    EXPECT_EQ(lane.error(), "Zazuv file processing stopped.");
    EXPECT_EQ(lane.commit(frame(1000, pattern(10)), false), 2);
    EXPECT_FALSE(lane.completion_proof(1000));
}

TEST_F(RelayReceiveFileLaneTest, CompletionsAfterACloseChangeNothing)
{
    RelayReceiveFileLane lane(governor, true, nullptr);
    int ready_calls = 0;
    QFile file;
    attach(lane, file);
    lane.set_ready_callback([&] { ++ready_calls; });
    ASSERT_EQ(lane.commit(frame(0, pattern(mib)), false), 0);
    lane.request_close({});
    EXPECT_TRUE(lane.closing());
    ASSERT_TRUE(wait_until([&] {
        lane.pump();
        return lane.settled();
    }));
    EXPECT_TRUE(lane.closing());
    EXPECT_FALSE(lane.receipt());
    EXPECT_EQ(ready_calls, 0);
    EXPECT_EQ(lane.commit(frame(0, pattern(10)), false), 2);
    EXPECT_EQ(lane.rewind(0, false, nullptr), 1);

    std::string elsewhere;
    std::thread([&] {
        try {
            lane.set_ready_callback([] {});
        } catch (const std::logic_error &error) {
            elsewhere = error.what();
        }
    }).join();
    EXPECT_EQ(elsewhere, "Zazuv file readiness was configured on the wrong lane.");
}

} // namespace relay_receive_file_lane_test
