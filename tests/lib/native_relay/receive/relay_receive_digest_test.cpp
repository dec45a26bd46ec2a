/*
 * Exercises the incremental SHA-256 of a received file against hashes computed in one go with
 * QCryptographicHash. A stage of bytes goes through start, is pumped until finished, and counts
 * only once commit names its end offset; rewind falls back to a state saved at a MiB boundary. The
 * helpers build the input and drive that sequence, while a governor with a chosen memory budget
 * decides how many states can be kept. The tests then vary budget, call order, competing memory
 * requests and shutdown.
 */
#include "native_relay/receive/relay_receive_digest.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

#include "support/transfer_host_memory_samples.h"

#include <thread>

namespace relay_receive_digest_test {

using namespace vorlen::native;
using vf::test_support::kMiB;

// Signed unit for file offsets, the same type as the offset lists; memory budgets are written with
// kMiB instead.
constexpr long long mib = 1048576;

// The content is deterministic, so an expected hash can be recomputed from any prefix. With seed 7
// the first bytes are 7 >> 3 = 0, 138 >> 3 = 17 and 269 >> 3 = 33.
QByteArray pattern(long long size, int seed = 7)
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

// A governor whose injected host sample leaves exactly `budget` bytes for transfers.
std::shared_ptr<TransferResources> governor_with_budget(std::uint64_t budget)
{
    const std::uint64_t total = 16 * vf::test_support::kGiB;
    // A tenth of the total is added on top of the budget because that share is not available to
    // transfers; without it the tests' budgets would not be exact.
    return std::make_shared<TransferResources>(TransferResourceLimits {},
        [=] { return vf::test_support::host_memory(total, total / 10 + budget); });
}

// Cuts the half-open range from..to into pieces, the last one shorter. One MiB from 0 gives three
// buffers of 300000 bytes and one of 148576. The default piece does not divide a MiB, so
// boundaries fall inside buffers and the digest has to split them to save a state there.
std::vector<TransferFileBuffer> buffers_of(const QByteArray &bytes, long long from,
    long long to, long long piece = 300000)
{
    std::vector<TransferFileBuffer> buffers;
    for (long long at = from; at < to; at += piece) {
        TransferFileBuffer buffer;
        buffer.bytes = bytes.mid(at, std::min(piece, to - at));
        buffers.push_back(std::move(buffer));
    }
    return buffers;
}

// Pumps until the stage's result is collected and the owner has let go of its work.
void collect(RelayReceiveDigest &digest, TransferResources &governor)
{
    // There is no time limit, so call this only after a start that returned true. Both calls are
    // needed in the loop: pump advances the digest and service_pending advances the governor.
    while (!digest.finished()) {
        digest.pump();
        governor.service_pending();
        std::this_thread::yield();
    }
}

// Runs one whole stage from the digest's current offset. The end is an absolute file offset, not a
// length, and commit is given the same value. False means that start or commit refused.
bool feed(RelayReceiveDigest &digest, TransferResources &governor, const QByteArray &bytes,
    long long to)
{
    if (!digest.start(digest.offset(), buffers_of(bytes, digest.offset(), to)))
        return false;
    collect(digest, governor);
    return digest.commit(to);
}

// Gives the braced lists a type, and its parentheses keep their commas from splitting the
// arguments of EXPECT_EQ.
std::vector<long long> offsets(std::initializer_list<long long> values)
{
    return values;
}

TEST(RelayReceiveDigestTest, PrepareTakesTheInitialReservationOrAsksForSixtyFourKiB)
{
    auto governor = governor_with_budget(4 * kMiB);
    QObject holder;
    auto other = governor->register_owner(&holder, 4);
    auto initial = governor->reserve_memory(other, 4096);
    ASSERT_TRUE(initial);
    {
        RelayReceiveDigest digest(governor, initial);
        const auto before = governor->snapshot().managed_reserved_bytes;
        ASSERT_TRUE(digest.prepare());
        // The reservation passed in is used as it is, so preparing adds nothing to the governor's
        // total.
        EXPECT_EQ(governor->snapshot().managed_reserved_bytes, before);
        EXPECT_EQ(digest.offset(), 0);
        EXPECT_EQ(digest.digest(), sha256({}));
        EXPECT_TRUE(digest.prepare());
    }
    {
        RelayReceiveDigest digest(governor, nullptr);
        const auto before = governor->snapshot().managed_reserved_bytes;
        ASSERT_TRUE(digest.prepare());
        EXPECT_EQ(governor->snapshot().managed_reserved_bytes, before + 65536);
    }
    // A budget too small for 64 KiB: refused, and the digest stays unprepared.
    auto small = governor_with_budget(32 * 1024);
    RelayReceiveDigest refused(small, nullptr);
    EXPECT_FALSE(refused.prepare());
    EXPECT_FALSE(refused.start(0, buffers_of(pattern(10), 0, 10)));
    EXPECT_FALSE(refused.rewind(0));
}

TEST(RelayReceiveDigestTest, StartRefusesAWrongOffsetAPendingStageAndAWaitingResult)
{
    auto governor = governor_with_budget(4 * kMiB);
    const QByteArray bytes = pattern(100000);
    RelayReceiveDigest digest(governor, nullptr);
    EXPECT_FALSE(digest.start(5, buffers_of(bytes, 5, 10)));
    // No prepare call is needed first; start succeeds on a fresh digest.
    ASSERT_TRUE(digest.start(0, buffers_of(bytes, 0, 50000)));
    EXPECT_TRUE(digest.pending());
    EXPECT_FALSE(digest.start(0, buffers_of(bytes, 0, 50000)));
    collect(digest, *governor);
    EXPECT_FALSE(digest.pending());
    // The stage has finished but is not committed, and its uncollected result blocks a new start.
    EXPECT_FALSE(digest.start(0, buffers_of(bytes, 0, 50000)));
    // Commit must name the exact end of the stage. A mismatch leaves the result waiting, so the
    // correct commit can still follow.
    EXPECT_FALSE(digest.commit(49999));
    EXPECT_TRUE(digest.finished());
    ASSERT_TRUE(digest.commit(50000));
    EXPECT_EQ(digest.digest(), sha256(bytes.left(50000)));
    EXPECT_FALSE(digest.start(0, buffers_of(bytes, 0, 10)));
    ASSERT_TRUE(feed(digest, *governor, bytes, 100000));
    EXPECT_EQ(digest.digest(), sha256(bytes));
    EXPECT_TRUE(digest.settled());
}

// The feeds end at 3.5 and 5.5 MiB, and the rewind asks for 2.5 MiB. The offset-0 state survives
// in every row; the budget sets how many others do. With 4 MiB the second feed pushes out the 1
// MiB state and the rewind lands on 2 MiB. With 2 MiB only 4 and 5 MiB remain beside 0, both past
// the target, so it lands on 0. With 512 KiB there is never more than the state at 0.
TEST(RelayReceiveDigestTest, KeepsBoundaryStatesWithinItsAllowanceAndRewindsToThem)
{
    const QByteArray bytes = pattern(6 * mib);
    struct Case
    {
        std::uint64_t budget;
        std::vector<long long> after_first;
        std::vector<long long> after_second;
        long long rewound;
        std::vector<long long> after_rewind;
    };
    const Case cases[] = {
        {4 * kMiB, offsets({0, mib, 2 * mib, 3 * mib}), offsets({0, 2 * mib, 3 * mib, 4 * mib, 5 * mib}),
            2 * mib, offsets({0, 2 * mib})},
        {2 * kMiB, offsets({0, mib, 2 * mib}), offsets({0, 4 * mib, 5 * mib}), 0, offsets({0})},
        {512 * 1024, offsets({0}), offsets({0}), 0, offsets({0})},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.budget);
        auto governor = governor_with_budget(row.budget);
        RelayReceiveDigest digest(governor, nullptr);
        ASSERT_TRUE(feed(digest, *governor, bytes, 3670016));
        EXPECT_EQ(digest.offset(), 3670016);
        EXPECT_EQ(digest.snapshot_offsets(), row.after_first);
        EXPECT_EQ(digest.digest(), sha256(bytes.left(3670016)));
        ASSERT_TRUE(feed(digest, *governor, bytes, 5767168));
        EXPECT_EQ(digest.snapshot_offsets(), row.after_second);

        ASSERT_TRUE(digest.rewind(2621440));
        EXPECT_EQ(digest.offset(), row.rewound);
        // After a rewind the digest reads as empty, even at offset 0, unlike a freshly prepared
        // one, which gives the hash of no bytes.
        EXPECT_TRUE(digest.digest().isEmpty());
        // States beyond the landing point are discarded, since the bytes after it will be fed
        // again.
        EXPECT_EQ(digest.snapshot_offsets(), row.after_rewind);
        EXPECT_FALSE(digest.rewind(-1));
        // Feeding again from where it landed gives the file's digest.
        ASSERT_TRUE(feed(digest, *governor, bytes, bytes.size()));
        EXPECT_EQ(digest.digest(), sha256(bytes));
    }
}

TEST(RelayReceiveDigestTest, RewindLandsOnTheLatestStateAtOrBeforeTheOffset)
{
    auto governor = governor_with_budget(4 * kMiB);
    const QByteArray bytes = pattern(4 * mib);
    RelayReceiveDigest digest(governor, nullptr);
    ASSERT_TRUE(feed(digest, *governor, bytes, 3670016));
    ASSERT_TRUE(digest.rewind(2621440));
    EXPECT_EQ(digest.offset(), 2097152);
    EXPECT_EQ(digest.snapshot_offsets(), offsets({0, mib, 2 * mib}));
    ASSERT_TRUE(feed(digest, *governor, bytes, 3670016));
    EXPECT_EQ(digest.digest(), sha256(bytes.left(3670016)));
    // At or beyond the current position the current state is kept.
    ASSERT_TRUE(digest.rewind(4 * mib));
    EXPECT_EQ(digest.offset(), 3670016);
    ASSERT_TRUE(feed(digest, *governor, bytes, 4 * mib));
    EXPECT_EQ(digest.digest(), sha256(bytes));
    // A waiting result is dropped by a rewind.
    ASSERT_TRUE(digest.rewind(mib + 5));
    EXPECT_EQ(digest.offset(), mib);
    ASSERT_TRUE(digest.start(mib, buffers_of(bytes, mib, 2 * mib)));
    collect(digest, *governor);
    ASSERT_TRUE(digest.rewind(0));
    // The rewind discarded the finished stage, so its end offset can no longer be committed.
    EXPECT_FALSE(digest.commit(2 * mib));
    EXPECT_EQ(digest.offset(), 0);
    EXPECT_EQ(digest.snapshot_offsets(), offsets({0}));
}

TEST(RelayReceiveDigestTest, MemoryWaitersDropTheHistory)
{
    auto governor = governor_with_budget(8 * kMiB);
    const QByteArray bytes = pattern(6 * mib);
    QObject holder;
    auto other = governor->register_owner(&holder, 4);
    RelayReceiveDigest digest(governor, nullptr);
    ASSERT_TRUE(feed(digest, *governor, bytes, 2 * mib + 10));
    EXPECT_EQ(digest.snapshot_offsets(), offsets({0, mib, 2 * mib}));
    const auto reserved = governor->snapshot().managed_reserved_bytes;

    // A waiter appears while a stage runs: the stage's states are not kept at commit.
    ASSERT_TRUE(digest.start(digest.offset(), buffers_of(bytes, digest.offset(), 4 * mib + 10)));
    // The digest already holds part of the 8 MiB budget, so this request cannot be met. It stays
    // registered as a waiter until withdrawn, which is the pressure the digest reacts to.
    EXPECT_FALSE(governor->reserve_memory(other, 8 * kMiB));
    ASSERT_EQ(governor->snapshot().memory_waiters, 1u);
    // Waits without pumping, so that the single pump below is the first to see the waiter and its
    // trimming can be checked alone.
    while (!digest.settled()) {
        governor->service_pending();
        std::this_thread::yield();
    }
    ASSERT_TRUE(digest.pump());
    // pump under pressure trims to the offset-0 state and lets go of the snapshot memory.
    EXPECT_EQ(digest.snapshot_offsets(), offsets({0}));
    collect(digest, *governor);
    ASSERT_TRUE(digest.commit(4 * mib + 10));
    EXPECT_EQ(digest.snapshot_offsets(), offsets({0}));
    // Compared with the total after the first feed, when the states at 1 and 2 MiB were still paid
    // for.
    EXPECT_LT(governor->snapshot().managed_reserved_bytes, reserved);
    EXPECT_EQ(digest.digest(), sha256(bytes.left(4 * mib + 10)));

    // Pressure gone: history is paid for again and kept.
    governor->withdraw_memory_request(other);
    ASSERT_EQ(governor->snapshot().memory_waiters, 0u);
    ASSERT_TRUE(feed(digest, *governor, bytes, 6 * mib));
    // The feed resumes at 4 MiB + 10, so only the boundaries at 5 and 6 MiB are passed; the
    // dropped ones do not come back. A rewind to 1 MiB therefore has only offset 0 to land on.
    EXPECT_EQ(digest.snapshot_offsets(), offsets({0, 5 * mib, 6 * mib}));
    ASSERT_TRUE(digest.rewind(mib));
    EXPECT_EQ(digest.offset(), 0);
}

TEST(RelayReceiveDigestTest, AWaiterAtCommitDropsOnlyThatStagesStates)
{
    auto governor = governor_with_budget(8 * kMiB);
    const QByteArray bytes = pattern(3 * mib);
    QObject holder;
    auto other = governor->register_owner(&holder, 4);
    RelayReceiveDigest digest(governor, nullptr);
    ASSERT_TRUE(feed(digest, *governor, bytes, mib));
    ASSERT_TRUE(digest.start(mib, buffers_of(bytes, mib, 3 * mib)));
    collect(digest, *governor);
    // The waiter arrives after the last pump, so the saved history is not trimmed. Commit alone
    // sees the pressure: it leaves out the states at 2 and 3 MiB, keeps the one at 1 MiB, and the
    // hash still advances.
    EXPECT_FALSE(governor->reserve_memory(other, 8 * kMiB));
    ASSERT_TRUE(digest.commit(3 * mib));
    EXPECT_EQ(digest.snapshot_offsets(), offsets({0, mib}));
    EXPECT_EQ(digest.digest(), sha256(bytes));
}

TEST(RelayReceiveDigestTest, StoppedDigestRefusesEverything)
{
    auto governor = governor_with_budget(4 * kMiB);
    const QByteArray bytes = pattern(1000);
    RelayReceiveDigest digest(governor, nullptr);
    ASSERT_TRUE(digest.start(0, buffers_of(bytes, 0, 1000)));
    collect(digest, *governor);
    // Stopping with a collected result waiting discards it, so even the matching commit fails.
    digest.stop();
    EXPECT_FALSE(digest.commit(1000));
    EXPECT_FALSE(digest.prepare());
    EXPECT_FALSE(digest.start(0, buffers_of(bytes, 0, 10)));
    EXPECT_FALSE(digest.rewind(0));

    auto closed = governor_with_budget(4 * kMiB);
    // Closing the governor before the digest is built makes its first prepare fail, without any
    // call to stop.
    closed->close();
    RelayReceiveDigest late(closed, nullptr);
    EXPECT_FALSE(late.prepare());
}

} // namespace relay_receive_digest_test
