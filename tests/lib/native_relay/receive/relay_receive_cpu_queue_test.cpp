/*
 * Exercises RelayReceiveCpuQueue, which takes sealed or plain download bytes in file order and
 * hands out results in that same order. A test makes a governor with a chosen memory budget,
 * reserves ingress, configures the queue, pushes frames, pumps until a front result or a ready
 * batch is there, and consumes it. Pushes answer accepted, busy, failed or stopped, and much of
 * the checking is about which answer comes and that a refused push leaves the cursor alone. The
 * remaining tests cover the buffer pool, closing and stopping, bad configurations and calls from
 * the wrong thread.
 */
#include "native_relay/receive/relay_receive_cpu_queue.h"

#include "native_relay/files/transfer_stage.h"

#include <QThread>

#include <gtest/gtest.h>

#include <cstdint>

#include "support/transfer_host_memory_samples.h"
#include "support/wait_until.h"

#include <set>
#include <span>
#include <thread>

namespace relay_receive_cpu_queue_test {

using namespace vorlen::native;
using vorlen::crypto::VfHeader;
using vf::test_support::kGiB;
using vf::test_support::kMiB;
using vf::test_support::wait_until;

constexpr long long mib = 1048576;
constexpr std::uint8_t final_flag = 1;

// Makes a governor whose memory reading is fixed, so admission does not depend on the machine that
// runs the test. The second figure given is a tenth of the total plus the budget: a budget of 2
// GiB on 16 GiB gives 3.6 GiB. The lambda captures by value because the governor keeps it after
// this function has returned.
std::shared_ptr<TransferResources> governor_with_budget(std::uint64_t budget,
    std::int32_t cpu_workers = 0)
{
    const std::uint64_t total = 16 * kGiB;
    TransferResourceLimits limits;
    limits.cpu_workers = cpu_workers;
    return std::make_shared<TransferResources>(limits,
        [=] { return vf::test_support::host_memory(total, total / 10 + budget); });
}

// Returns the same 32 bytes on each call (3, 10, 17 and so on up to 220), so seal and the
// configured queue agree on the key without sharing an object.
QByteArray frame_key()
{
    QByteArray key(32, Qt::Uninitialized);
    for (int i = 0; i < key.size(); ++i)
        key[i] = static_cast<char>(i * 7 + 3);
    return key;
}

// Gives repeatable bytes that depend on the seed, so a test can tell which frame a result came
// from. With the default seed 5 they begin 1, 9, 16; with seed 9 they begin 2, 10, 17.
QByteArray pattern(long long size, int seed = 5)
{
    QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 31 + seed) >> 2);
    return bytes;
}

VfHeader header_of(std::uint32_t index, long long length, bool final)
{
    VfHeader header;
    header.chunk_index = index;
    header.plaintext_length = static_cast<std::uint32_t>(length);
    header.flags = final ? final_flag : 0;
    return header;
}

// Seals a plaintext into a wire frame that is 28 bytes longer, so 100 bytes become 128 and an
// empty body becomes 28. The filler keeps that same length, so a header refused by the queue is
// not refused for its wire size.
QByteArray seal(const VfHeader &header, const QByteArray &plaintext)
{
    const QByteArray key = frame_key();
    QByteArray wire(plaintext.size() + 28, Qt::Uninitialized);
    const bool sealed = vorlen::crypto::encrypt_relay_frame_into(
        std::span(reinterpret_cast<const std::uint8_t *>(key.constData()), 32),
        header,
        std::span(reinterpret_cast<const std::uint8_t *>(plaintext.constData()),
            static_cast<std::size_t>(plaintext.size())),
        std::span(reinterpret_cast<std::uint8_t *>(wire.data()),
            static_cast<std::size_t>(wire.size())));
    // The sealer refuses some headers the queue must refuse too; those get filler bytes.
    if (!sealed)
        wire.fill('f');
    return wire;
}

// Pumps until the front result is there, serving the governor's completions meanwhile.
const RelayReceiveFrame *await_front(RelayReceiveCpuQueue &queue)
{
    // Stays null when the wait runs out, which is why callers assert on the result before they use
    // it. The pointer comes straight from the queue; a test that needs the frame after
    // consume_front takes a copy first.
    const RelayReceiveFrame *front = nullptr;
    EXPECT_TRUE(wait_until([&] {
        queue.pump();
        front = queue.front();
        return front != nullptr;
    }));
    return front;
}

// Mirrors the queue's in-flight rule: the effective worker count held between 2 and 64. One worker
// still gives 2, 8 workers give 8, and 100 would give 64.
std::size_t expected_limit(const TransferResources &governor)
{
    const long long workers = governor.snapshot().effective_cpu_workers;
    return static_cast<std::size_t>(std::max<long long>(2, std::min<long long>(workers, 64)));
}

// One push against a queue in a known state: the file's end, the first index expected and the
// frame mode, then frames that must pass beforehand, then the header under test. wire_delta is the
// number of bytes added to the sealed frame, or cut from it when negative.
struct FrameRuleCase
{
    const char *name;
    long long end;
    long long next_index;
    bool fixed;
    std::vector<VfHeader> earlier;
    VfHeader header;
    long long wire_delta;
    RelayReceivePushResult expected;
};

TEST(RelayReceiveCpuQueueTest, FrameRulesDecideEachPush)
{
    // Each refused case breaks one rule and keeps the rest, so the answer can be traced to that
    // rule. The last case, for example, has 2621440 bytes in all; two full frames leave 524288,
    // and a final frame of 524287 would end the file one byte early. Index 0xFFFFFFFF passes on a
    // final frame alone, since a 32-bit index has no successor for a following one.
    const std::vector<FrameRuleCase> cases = {
        {"a whole small file in one final frame", 100, 0, false, {}, header_of(0, 100, true), 0,
            RelayReceivePushResult::accepted},
        {"the wrong index", 100, 0, false, {}, header_of(1, 100, true), 0,
            RelayReceivePushResult::failed},
        {"a length past the remaining bytes", 100, 0, false, {}, header_of(0, 101, true), 0,
            RelayReceivePushResult::failed},
        {"the last bytes without the final flag", 100, 0, false, {}, header_of(0, 100, false), 0,
            RelayReceivePushResult::failed},
        {"the final flag before the end", 100, 0, false, {}, header_of(0, 40, true), 0,
            RelayReceivePushResult::failed},
        {"a wire size one byte short", 100, 0, false, {}, header_of(0, 100, true), -1,
            RelayReceivePushResult::failed},
        {"a wire size one byte long", 100, 0, false, {}, header_of(0, 100, true), 1,
            RelayReceivePushResult::failed},
        {"index 0xFFFFFFFF without the final flag", 100, 0xFFFFFFFFll, false, {},
            header_of(0xFFFFFFFFu, 40, false), 0, RelayReceivePushResult::failed},
        {"index 0xFFFFFFFF on the final frame", 40, 0xFFFFFFFFll, false, {},
            header_of(0xFFFFFFFFu, 40, true), 0, RelayReceivePushResult::accepted},
        {"the empty file's 28-byte final frame", 0, 0, true, {}, header_of(0, 0, true), 0,
            RelayReceivePushResult::accepted},
        {"a frame after the final one", 0, 0, true, {header_of(0, 0, true)},
            header_of(1, 0, true), 0, RelayReceivePushResult::failed},
        {"a fixed-v1 frame shorter than 1 MiB before the end", 3 * mib, 0, true, {},
            header_of(0, mib - 1, false), 0, RelayReceivePushResult::failed},
        {"a fixed-v1 frame of exactly 1 MiB", 3 * mib, 0, true, {}, header_of(0, mib, false), 0,
            RelayReceivePushResult::accepted},
        {"a fixed-v1 remainder after two full frames", 2 * mib + mib / 2, 0, true,
            {header_of(0, mib, false), header_of(1, mib, false)},
            header_of(2, mib / 2, true), 0, RelayReceivePushResult::accepted},
        {"a fixed-v1 remainder one byte short", 2 * mib + mib / 2, 0, true,
            {header_of(0, mib, false), header_of(1, mib, false)},
            header_of(2, mib / 2 - 1, true), 0, RelayReceivePushResult::failed},
    };
    auto governor = governor_with_budget(2 * kGiB);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RelayReceiveCpuQueue queue(governor);
        // The reservation comes before the push and names the same frame mode as configure, which
        // throws when the two differ.
        ASSERT_TRUE(queue.try_reserve_ingress(c.fixed, false));
        queue.configure(frame_key(), c.end, 0, c.next_index, false, c.fixed);
        // Earlier frames are taken all the way through and consumed, so the case starts from a
        // real cursor and index. After two 1 MiB frames these are 2097152 and 2.
        for (auto earlier : c.earlier) {
            const auto body = pattern(earlier.plaintext_length);
            ASSERT_EQ(queue.try_push(earlier, seal(earlier, body)),
                RelayReceivePushResult::accepted);
            ASSERT_NE(await_front(queue), nullptr);
            queue.consume_front();
        }
        const auto body = pattern(c.header.plaintext_length);
        QByteArray wire = seal(c.header, body);
        // chop wants a positive count, hence the sign change; a delta of zero goes to the other
        // branch and appends nothing.
        if (c.wire_delta < 0)
            wire.chop(-c.wire_delta);
        else
            wire.append(QByteArray(c.wire_delta, 'x'));
        // Read before the push, because accepting a frame moves the cursor. A refused push must
        // leave it here, and an accepted one must report it as the frame's offset.
        const long long cursor = queue.cursor();
        EXPECT_EQ(queue.try_push(c.header, wire), c.expected);
        if (c.expected == RelayReceivePushResult::failed) {
            EXPECT_EQ(queue.failure(), "Encrypted Zazuv frame completion is invalid.");
            EXPECT_EQ(queue.cursor(), cursor);
            EXPECT_EQ(queue.front(), nullptr);
            continue;
        }
        const auto *front = await_front(queue);
        ASSERT_NE(front, nullptr);
        ASSERT_TRUE(front->ok) << front->error.toStdString();
        EXPECT_EQ(front->payload->bytes, body);
        EXPECT_EQ(front->offset, cursor);
        EXPECT_EQ(queue.cursor(), cursor + c.header.plaintext_length);
    }
}

// Two frames that are right in index, length against the end, and final flag. The first lacks a
// reservation. The second has one, but its wire is 67108837 + 28 = 67108865 bytes, one more than
// 64 MiB.
TEST(RelayReceiveCpuQueueTest, RefusesAFrameWithoutItsIngressReservationOrTooLong)
{
    auto governor = governor_with_budget(2 * kGiB);
    RelayReceiveCpuQueue queue(governor);
    queue.configure(frame_key(), 100, 0, 0, false, false);
    EXPECT_EQ(queue.try_push(header_of(0, 100, true), seal(header_of(0, 100, true),
                  pattern(100))),
        RelayReceivePushResult::failed);
    RelayReceiveCpuQueue open(governor);
    ASSERT_TRUE(open.try_reserve_ingress(false, true));
    open.configure(frame_key(), 67108837, 0, 0, false, false);
    VfHeader too_long = header_of(0, 67108837, true);
    // Plain filler is enough here, since a push does not authenticate the frame; a bad seal shows
    // up later, in the result.
    EXPECT_EQ(open.try_push(too_long, QByteArray(67108837 + 28, 'x')),
        RelayReceivePushResult::failed);
}

TEST(RelayReceiveCpuQueueTest, AFrameThatFailsToAuthenticateComesBackInOrderAsFailed)
{
    auto governor = governor_with_budget(2 * kGiB);
    RelayReceiveCpuQueue queue(governor);
    ASSERT_TRUE(queue.try_reserve_ingress(false, false));
    queue.configure(frame_key(), 200, 0, 0, false, false);
    auto first = header_of(0, 100, false);
    auto second = header_of(1, 100, true);
    QByteArray tampered = seal(second, pattern(100, 9));
    // One flipped bit leaves header and wire size valid, so the push accepts the frame and the
    // damage is found when it is decrypted.
    tampered[40] = static_cast<char>(tampered[40] ^ 1);
    ASSERT_EQ(queue.try_push(first, seal(first, pattern(100))),
        RelayReceivePushResult::accepted);
    ASSERT_EQ(queue.try_push(second, tampered), RelayReceivePushResult::accepted);
    const auto *front = await_front(queue);
    ASSERT_NE(front, nullptr);
    EXPECT_TRUE(front->ok);
    EXPECT_EQ(front->sequence, 1u);
    queue.consume_front();
    front = await_front(queue);
    // The failed frame keeps its place: it comes after the good one with sequence 2 and offset
    // 100, and it carries an error in place of a payload.
    ASSERT_NE(front, nullptr);
    EXPECT_FALSE(front->ok);
    EXPECT_FALSE(front->payload.has_value());
    EXPECT_EQ(front->error, "Could not decrypt Zazuv frame.");
    EXPECT_EQ(front->sequence, 2u);
    EXPECT_EQ(front->offset, 100);
}

// Pushes small frames without pumping until the queue says busy, then compares the number taken
// with the worker rule. Consuming one result must open a slot again.
TEST(RelayReceiveCpuQueueTest, InFlightLimitFollowsTheEffectiveWorkers)
{
    for (std::int32_t workers : {1, 2, 8, 100}) {
        SCOPED_TRACE(workers);
        auto governor = governor_with_budget(2 * kGiB,
            std::min(workers, TransferResourceLimits::max_cpu_workers));
        const std::size_t limit = expected_limit(*governor);
        RelayReceiveCpuQueue queue(governor);
        ASSERT_TRUE(queue.try_reserve_ingress(false, false));
        // More than the cap of 64, so the loop meets busy before the file runs out of frames,
        // whatever the worker count.
        const long long frames = 70;
        queue.configure(frame_key(), frames * 16, 0, 0, false, false);
        std::size_t admitted = 0;
        for (long long i = 0; i < frames; ++i) {
            const auto header = header_of(static_cast<std::uint32_t>(i), 16, i + 1 == frames);
            const auto answer = queue.try_push(header, seal(header, pattern(16)));
            if (answer == RelayReceivePushResult::busy)
                break;
            ASSERT_EQ(answer, RelayReceivePushResult::accepted);
            ++admitted;
        }
        EXPECT_EQ(admitted, limit);
        ASSERT_NE(await_front(queue), nullptr);
        queue.consume_front();
        // The busy answer used up no index, so the refused frame can be offered again under the
        // same one. It is never the last of the 70, hence no final flag.
        const auto next = header_of(static_cast<std::uint32_t>(admitted), 16, false);
        EXPECT_EQ(queue.try_push(next, seal(next, pattern(16))),
            RelayReceivePushResult::accepted);
    }
}

// Follows one memory reservation through its holders: the queue's front record, then a copy of the
// result. The second frame gets in when both are gone.
TEST(RelayReceiveCpuQueueTest, SecondFrameWaitsForMemoryUntilTheFirstResultIsReleased)
{
    // Room for the standing reservation and not for a second frame of its own.
    auto governor = governor_with_budget(157417584 + 4 * kMiB);
    RelayReceiveCpuQueue queue(governor);
    ASSERT_TRUE(queue.try_reserve_ingress(true, false));
    queue.configure(frame_key(), 2 * mib, 0, 0, false, true);
    const auto first = header_of(0, mib, false);
    const auto second = header_of(1, mib, true);
    ASSERT_EQ(queue.try_push(first, seal(first, pattern(mib))),
        RelayReceivePushResult::accepted);
    const auto *front = await_front(queue);
    ASSERT_NE(front, nullptr);
    EXPECT_TRUE(front->lease);
    // The copy shares the lease with the record in the queue, so consuming the record does not by
    // itself free the memory.
    auto held = *front;
    const auto wire = seal(second, pattern(mib, 8));
    EXPECT_EQ(queue.try_push(second, wire), RelayReceivePushResult::busy);
    // Busy changes nothing: the cursor stays at 1048576 and the next index at 1, so the caller can
    // push the very same wire later.
    EXPECT_EQ(queue.cursor(), mib);
    EXPECT_EQ(queue.next_index(), 1u);
    queue.consume_front();
    // A copy of the result (as a file lane keeps one) still holds the ingress lease.
    EXPECT_EQ(queue.try_push(second, wire), RelayReceivePushResult::busy);
    // Assigning an empty frame drops the last share of the lease, and the next push finds room.
    held = RelayReceiveFrame {};
    EXPECT_EQ(queue.try_push(second, wire), RelayReceivePushResult::accepted);
    front = await_front(queue);
    ASSERT_NE(front, nullptr);
    EXPECT_EQ(front->payload->bytes, pattern(mib, 8));
    EXPECT_TRUE(queue.final_received());
}

// Sends 24 full frames through the queue while the first result stays held, and gathers the
// address of each plaintext. Repeated addresses show that buffers are reused, and the held bytes
// show that its own buffer is not.
TEST(RelayReceiveCpuQueueTest, FixedFramesReuseStorageOnlyOnceEveryHolderLetGo)
{
    auto governor = governor_with_budget(2 * kGiB);
    RelayReceiveCpuQueue queue(governor);
    ASSERT_TRUE(queue.try_reserve_ingress(true, false));
    const long long frames = 24;
    queue.configure(frame_key(), frames * mib, 0, 0, false, true);
    // The first frame's result is held (as a batch or the digest holds one) the whole time.
    std::optional<RelayReceiveFrame> held;
    std::set<const char *> storage;
    std::uint32_t pushed = 0;
    for (std::uint32_t taken = 0; taken < frames; ++taken) {
        // Refills until busy before each take, so decryption of later frames overlaps with results
        // that are still held.
        while (pushed < frames) {
            const auto header = header_of(pushed, mib, pushed + 1 == frames);
            // The frame number is the seed, so a result written into the wrong buffer would differ
            // from the pattern expected for it.
            const auto answer = queue.try_push(header, seal(header, pattern(mib, static_cast<int>(pushed))));
            if (answer == RelayReceivePushResult::busy)
                break;
            ASSERT_EQ(answer, RelayReceivePushResult::accepted);
            ++pushed;
        }
        const auto *front = await_front(queue);
        ASSERT_NE(front, nullptr);
        ASSERT_TRUE(front->ok);
        ASSERT_EQ(front->payload->bytes, pattern(mib, static_cast<int>(taken))) << "frame " << taken;
        storage.insert(front->payload->bytes.constData());
        if (taken == 0)
            held = *front;
        queue.consume_front();
        // Checked after each frame, because a buffer given out too early would show a later
        // frame's bytes here. The message then tells which frame did it.
        ASSERT_EQ(held->payload->bytes, pattern(mib, 0)) << "after frame " << taken;
    }
    // Storage came round again instead of being fresh for every frame, never the held frame's.
    EXPECT_LT(storage.size(), static_cast<std::size_t>(frames));
}

TEST(RelayReceiveCpuQueueTest, BufferPoolKeepsAtMostItsIdleBlocksAndOutlivesNoHolder)
{
    // Blocks of 4096 bytes, of which at most 2 are kept while nobody uses them.
    auto pool = FrameBufferPool::create(4096, 2);
    std::vector<std::shared_ptr<char>> blocks;
    for (int i = 0; i < 3; ++i) {
        blocks.push_back(pool->take());
        ASSERT_TRUE(blocks.back());
        // On a page boundary, so a batch of them can be written around the page cache.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blocks.back().get()) % FrameBufferPool::block_alignment, 0u);
    }
    // Kept for comparing addresses only; the block itself goes back with the clear below.
    const char *first = blocks.front().get();
    blocks.clear();
    // Three blocks came back and the pool kept two; the third was freed.
    EXPECT_EQ(pool->idle(), 2u);
    // Taking uses idle blocks first, so the count goes from 2 to 1 here and reaches 0 with the
    // next take. The block taken after that has to be a new one.
    const auto again = pool->take();
    EXPECT_EQ(pool->idle(), 1u);
    const auto other = pool->take();
    EXPECT_TRUE(again.get() == first || other.get() == first);
    // A block held past its pool is freed by its last holder (the sanitizer build checks it).
    auto late = pool->take();
    // The pool goes first while three blocks are still out. One is released on the next line and
    // the other two at the end of the test, all without their pool.
    pool.reset();
    late.reset();
}

// Mixes large and tiny frames so that a later one can be decrypted before an earlier one.
// Sequence, offset and bytes must still follow the order of the pushes.
TEST(RelayReceiveCpuQueueTest, ResultsLeaveStrictlyInArrivalOrder)
{
    auto governor = governor_with_budget(2 * kGiB);
    RelayReceiveCpuQueue queue(governor);
    ASSERT_TRUE(queue.try_reserve_ingress(false, false));
    // The offsets expected from these sizes are 0, 4194304, 4194320, 4195320 and 6292472, with the
    // end at 6292479. The 4 MiB frame leads, so the 16-byte one behind it has a good chance to be
    // ready first.
    const long long sizes[] = {4 * mib, 16, 1000, 2 * mib, 7};
    long long end = 0;
    for (long long size : sizes)
        end += size;
    queue.configure(frame_key(), end, 0, 0, false, false);
    std::uint32_t pushed = 0;
    std::uint64_t expected_sequence = 1;
    long long offset = 0;
    int ready_calls = 0;
    queue.set_ready_callback([&] { ++ready_calls; });
    while (expected_sequence <= std::size(sizes)) {
        // The in-flight limit may be as low as 2, so the five frames cannot be pushed in one go;
        // each round tops the queue up before it takes one result.
        while (pushed < std::size(sizes)) {
            const auto header = header_of(pushed, sizes[pushed], pushed + 1 == std::size(sizes));
            const auto answer = queue.try_push(header, seal(header, pattern(sizes[pushed], pushed)));
            if (answer == RelayReceivePushResult::busy)
                break;
            ASSERT_EQ(answer, RelayReceivePushResult::accepted);
            ++pushed;
        }
        const auto *front = await_front(queue);
        ASSERT_NE(front, nullptr);
        ASSERT_TRUE(front->ok);
        EXPECT_EQ(front->sequence, expected_sequence);
        EXPECT_EQ(front->offset, offset);
        EXPECT_EQ(front->payload->bytes, pattern(sizes[expected_sequence - 1],
                                                 static_cast<int>(expected_sequence - 1)));
        ASSERT_TRUE(front->timing);
        EXPECT_NE(front->collected_at, std::chrono::steady_clock::time_point {});
        offset += front->payload->bytes.size();
        ++expected_sequence;
        queue.consume_front();
    }
    // One ready call per frame, five in all. They are waited for because a notification may be
    // delivered after its result was already taken.
    EXPECT_TRUE(wait_until([&] { return ready_calls == static_cast<int>(std::size(sizes)); }));
}

// Cuts batches from the front of the queue and checks what bounds them: the caller's byte and
// frame limits, and the queue's own limit of 8 frames. A batch is a view; the records stay queued
// until consume_prefix accepts it.
TEST(RelayReceiveCpuQueueTest, ReadyPrefixKeepsItsLimitsAndDiesWithTheConfiguration)
{
    auto governor = governor_with_budget(2 * kGiB);
    const std::size_t limit = expected_limit(*governor);
    RelayReceiveCpuQueue queue(governor);
    ASSERT_TRUE(queue.try_reserve_ingress(true, false));
    const long long frames = 10;
    // The end is 100 bytes short of 10 MiB, so the tenth frame has 1048476 bytes. It is the one
    // frame of a fixed file that may be shorter than 1 MiB.
    queue.configure(frame_key(), frames * mib - 100, 0, 0, false, true);
    std::size_t pushed = 0;
    for (; pushed < static_cast<std::size_t>(frames); ++pushed) {
        const bool final = pushed + 1 == static_cast<std::size_t>(frames);
        const auto header = header_of(static_cast<std::uint32_t>(pushed),
            final ? mib - 100 : mib, final);
        const auto answer = queue.try_push(header,
            seal(header, pattern(header.plaintext_length, static_cast<int>(pushed))));
        if (answer == RelayReceivePushResult::busy)
            break;
        ASSERT_EQ(answer, RelayReceivePushResult::accepted);
    }
    ASSERT_EQ(pushed, std::min<std::size_t>(limit, frames));
    // Frames finish at different times and a batch holds just the ready ones at the front, so the
    // test waits until the batch is as long as it can get.
    ASSERT_TRUE(wait_until([&] {
        queue.pump();
        auto batch = queue.ready_prefix(1LL << 40, 100);
        return batch && batch->frames.size() == std::min<std::size_t>(pushed, 8);
    }));
    // Both limits given here, 1 TiB and 100 frames, are out of reach, which leaves the queue's own
    // limit to decide the length.
    auto batch = queue.ready_prefix(1LL << 40, 100);
    EXPECT_EQ(batch->start, 0);
    // The first batch has at most 8 frames and so cannot reach the short tenth one; each of its
    // frames counts as a full 1 MiB. With 8 frames the wire total is 8 * 1048604 = 8388832.
    EXPECT_EQ(batch->end, static_cast<long long>(batch->frames.size()) * mib);
    EXPECT_LE(batch->end - batch->start, 8 * mib);
    EXPECT_EQ(batch->wire_bytes, static_cast<long long>(batch->frames.size()) * (mib + 28));
    // Only whole frames go into a batch: a limit of 2.5 MiB gives two, and a limit of zero bytes
    // gives no batch at all.
    EXPECT_EQ(queue.ready_prefix(2 * mib + mib / 2, 100)->frames.size(), 2u);
    EXPECT_EQ(queue.ready_prefix(1LL << 40, 1)->frames.size(), 1u);
    EXPECT_EQ(queue.ready_prefix(0, 8), nullptr);
    // The batch shares the plaintext rather than copying it.
    EXPECT_EQ(batch->frames.front().payload->bytes.constData(),
        queue.front()->payload->bytes.constData());
    EXPECT_TRUE(queue.matches_prefix(*batch));
    // A batch whose range is off by one byte is refused and removes nothing, so the true batch can
    // still be consumed right after it.
    auto shorter = *batch;
    shorter.end -= 1;
    EXPECT_FALSE(queue.consume_prefix(shorter));
    EXPECT_TRUE(queue.consume_prefix(*batch));

    // Drain the rest; the final frame closes the last batch.
    for (;;) {
        // Any answer but accepted ends the refill; the same frame is offered again in the next
        // round, as its number was not counted.
        while (pushed < static_cast<std::size_t>(frames)) {
            const bool final = pushed + 1 == static_cast<std::size_t>(frames);
            const auto header = header_of(static_cast<std::uint32_t>(pushed),
                final ? mib - 100 : mib, final);
            if (queue.try_push(header, seal(header, pattern(header.plaintext_length,
                    static_cast<int>(pushed)))) != RelayReceivePushResult::accepted)
                break;
            ++pushed;
        }
        // Asked after the refill and not before it: when a batch took all that was in flight, the
        // queue is empty although frames are still to be pushed.
        if (queue.record_count() == 0)
            break;
        std::shared_ptr<const RelayReceiveBatch> next;
        ASSERT_TRUE(wait_until([&] {
            queue.pump();
            next = queue.ready_prefix(1LL << 40, 8);
            return next != nullptr;
        }));
        const auto &last = next->frames.back();
        // The final frame may come alone or behind full ones, but a batch that holds it has to end
        // at 10485660, the file's end.
        if (last.header.flags & final_flag) {
            EXPECT_EQ(next->end, frames * mib - 100);
        }
        ASSERT_TRUE(queue.consume_prefix(*next));
    }
    EXPECT_EQ(queue.record_count(), 0u);

    // A batch cut before a new configuration never matches afterwards.
    queue.configure(frame_key(), mib, 0, 0, false, true);
    // The earlier ingress reservation still serves the new configuration, and index and cursor
    // start at zero again.
    const auto header = header_of(0, mib, true);
    ASSERT_EQ(queue.try_push(header, seal(header, pattern(mib, 0))),
        RelayReceivePushResult::accepted);
    ASSERT_NE(await_front(queue), nullptr);
    auto fresh = queue.ready_prefix(8 * mib, 8);
    ASSERT_NE(fresh, nullptr);
    // Frames and range are those of the fresh batch, so the older generation is the sole ground
    // for refusing it. The record must still be queued afterwards.
    auto stale = *fresh;
    stale.generation -= 1;
    EXPECT_FALSE(queue.matches_prefix(stale));
    EXPECT_FALSE(queue.consume_prefix(stale));
    EXPECT_EQ(queue.record_count(), 1u);

    // Batches exist for fixed frames only: here the front result is ready, yet the other mode
    // gives none and has to be read through front.
    RelayReceiveCpuQueue open(governor);
    ASSERT_TRUE(open.try_reserve_ingress(false, false));
    open.configure(frame_key(), 10, 0, 0, false, false);
    const auto small = header_of(0, 10, true);
    ASSERT_EQ(open.try_push(small, seal(small, pattern(10))), RelayReceivePushResult::accepted);
    ASSERT_NE(await_front(open), nullptr);
    EXPECT_EQ(open.ready_prefix(8 * mib, 8), nullptr);
}

// Pushes one 20 MiB body and reads it back as slices of at most 8 MiB. Consuming a slice moves the
// front on inside the same record, and the record leaves with its last slice.
TEST(RelayReceiveCpuQueueTest, PlainBodyIsHandedOutInSlicesWithoutCopies)
{
    auto governor = governor_with_budget(2 * kGiB);
    RelayReceiveCpuQueue queue(governor);
    ASSERT_TRUE(queue.try_reserve_plain_control(20 * mib + 100, false));
    // A start at 100 shows that offsets are positions in the file and not in the body: the slices
    // begin at 100, 8388708 and 16777316.
    const long long cursor = 100;
    queue.configure_plain(20 * mib + 100, cursor);
    // An empty body is a failure and not a push without effect, but the queue still takes a proper
    // body afterwards.
    EXPECT_EQ(queue.try_push_plain(QByteArray(), false, {}), RelayReceivePushResult::failed);
    EXPECT_EQ(queue.failure(), "Zazuv download exceeded its declared size.");
    const QByteArray body = pattern(20 * mib);
    ASSERT_EQ(queue.try_push_plain(body, false, {}), RelayReceivePushResult::accepted);
    EXPECT_EQ(queue.take_plain_control(), nullptr);
    const long long expected[] = {8 * mib, 8 * mib, 4 * mib};
    long long offset = cursor;
    for (long long size : expected) {
        ASSERT_EQ(queue.record_count(), 1u);
        const auto *front = queue.front();
        ASSERT_NE(front, nullptr);
        EXPECT_EQ(front->offset, offset);
        EXPECT_EQ(front->payload->bytes.size(), size);
        // Equal addresses prove that each slice points into the pushed body and that nothing was
        // copied.
        EXPECT_EQ(front->payload->bytes.constData(), body.constData() + (offset - cursor));
        // Each slice carries the size of the whole body, 20971520, and not its own.
        EXPECT_EQ(front->payload->caller_value, static_cast<std::uint64_t>(body.size()));
        EXPECT_EQ(front->sequence, 0u);
        offset += size;
        queue.consume_front();
    }
    EXPECT_EQ(queue.record_count(), 0u);
    // The cursor has reached the declared end, so even one more byte is refused.
    EXPECT_EQ(queue.try_push_plain(QByteArray(1, 'x'), false, {}),
        RelayReceivePushResult::failed);
    EXPECT_THROW(queue.consume_front(), std::logic_error);
}

// Two limits on plain input: the number of records waiting, which answers busy, and the memory
// lease handed in with a push, which answers failed when it is too small.
TEST(RelayReceiveCpuQueueTest, PlainPushesBeyondSixtyFourRecordsOrTheirMemoryWait)
{
    auto governor = governor_with_budget(2 * kGiB);
    RelayReceiveCpuQueue queue(governor);
    queue.configure_plain(1000, 0);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(queue.try_push_plain(QByteArray(10, 'a'), false, {}),
            RelayReceivePushResult::accepted);
    // The 64 records hold 640 of the 1000 declared bytes, so it is the record count that says busy
    // here and not the size. The cursor stays at 640.
    EXPECT_EQ(queue.try_push_plain(QByteArray(10, 'a'), false, {}),
        RelayReceivePushResult::busy);
    EXPECT_EQ(queue.cursor(), 640);

    RelayReceiveCpuQueue small(governor);
    small.configure_plain(1000, 0);
    auto owner_object = std::make_unique<QObject>();
    auto owner = governor->register_owner(owner_object.get(), 1);
    // Ten bytes are refused against a lease of 1000, so a record is charged for more than the size
    // of its body.
    auto meagre = governor->reserve_transfer_memory(owner, 1000, 0, 0);
    ASSERT_TRUE(meagre);
    EXPECT_EQ(small.try_push_plain(QByteArray(10, 'a'), true, meagre),
        RelayReceivePushResult::failed);
    EXPECT_EQ(small.failure(), "Zazuv input exceeded its admitted memory.");
    EXPECT_EQ(small.cursor(), 0);
}

// Closing the governor ends the queue's work, but the records are not dropped: each one still has
// to be taken from the front, as a failed result.
TEST(RelayReceiveCpuQueueTest, AClosedGovernorFailsEveryQueuedRecordAtTheNextPump)
{
    auto governor = governor_with_budget(2 * kGiB);
    RelayReceiveCpuQueue queue(governor);
    ASSERT_TRUE(queue.try_reserve_ingress(false, false));
    queue.configure(frame_key(), 32, 0, 0, false, false);
    for (std::uint32_t i = 0; i < 2; ++i) {
        const auto header = header_of(i, 16, i == 1);
        ASSERT_EQ(queue.try_push(header, seal(header, pattern(16))),
            RelayReceivePushResult::accepted);
    }
    // Closed before the first pump, so neither frame's result has been collected yet and both turn
    // into failures.
    governor->close();
    EXPECT_TRUE(queue.pump());
    for (int i = 0; i < 2; ++i) {
        const auto *front = queue.front();
        ASSERT_NE(front, nullptr);
        EXPECT_FALSE(front->ok);
        EXPECT_EQ(front->error, "Zazuv receive processing stopped.");
        queue.consume_front();
    }
    // This frame would break the rules, as it comes after the final one. The answer is stopped all
    // the same, so the closed state is looked at before the frame.
    EXPECT_EQ(queue.try_push(header_of(2, 0, true), QByteArray(28, 'x')),
        RelayReceivePushResult::stopped);
    EXPECT_FALSE(queue.try_reserve_plain_control(10, false));
}

// Stops the queue while a frame is in flight. The record is gone at once, but the decrypt stage
// may still be running, and settled tells when it has ended.
TEST(RelayReceiveCpuQueueTest, StopDropsEverythingAndSettlesOnceStagesEnd)
{
    auto governor = governor_with_budget(2 * kGiB);
    RelayReceiveCpuQueue queue(governor);
    ASSERT_TRUE(queue.try_reserve_ingress(false, false));
    queue.configure(frame_key(), 4 * mib, 0, 0, false, false);
    int calls = 0;
    queue.set_ready_callback([&] { ++calls; });
    const auto header = header_of(0, 4 * mib, true);
    ASSERT_EQ(queue.try_push(header, seal(header, pattern(4 * mib))),
        RelayReceivePushResult::accepted);
    // The second call shows that stopping twice is allowed.
    queue.stop();
    queue.stop();
    EXPECT_EQ(queue.record_count(), 0u);
    EXPECT_FALSE(queue.pump());
    EXPECT_EQ(queue.front(), nullptr);
    // The empty wire would fail the size rule, so stopped has to be decided ahead of it.
    EXPECT_EQ(queue.try_push(header, QByteArray()), RelayReceivePushResult::stopped);
    EXPECT_FALSE(queue.try_reserve_ingress(false, false));
    EXPECT_THROW(queue.configure(frame_key(), 1, 0, 0, false, false), std::invalid_argument);
    EXPECT_THROW(queue.configure_plain(1, 0), std::invalid_argument);
    EXPECT_TRUE(wait_until([&] { return queue.settled(); }));
    // Gives a late notification the chance to be delivered, so that the zero below means it was
    // dropped and not just pending.
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 0);
}

// Checks the limits of configure: a key of 32 bytes, a cursor between zero and the end, a next
// index of at most 4294967296, and a mode that fits the reservation.
TEST(RelayReceiveCpuQueueTest, ConfigurationRefusesBadCursors)
{
    auto governor = governor_with_budget(2 * kGiB);
    RelayReceiveCpuQueue queue(governor);
    EXPECT_THROW(queue.configure(QByteArray(31, 'k'), 10, 0, 0, false, false),
        std::invalid_argument);
    EXPECT_THROW(queue.configure(frame_key(), 10, 11, 0, false, false), std::invalid_argument);
    EXPECT_THROW(queue.configure(frame_key(), -1, -1, 0, false, false), std::invalid_argument);
    EXPECT_THROW(queue.configure(frame_key(), 10, 0, 4294967297LL, false, false),
        std::invalid_argument);
    // 4294967296 is one past the largest 32-bit index: the position after frame 0xFFFFFFFF was
    // received. One more, as in the line before, cannot come about.
    EXPECT_NO_THROW(queue.configure(frame_key(), 10, 0, 4294967296LL, false, false));
    // From here the queue has a reservation for fixed frames, so configuring it for the other
    // frame mode or for plain bytes throws.
    ASSERT_TRUE(queue.try_reserve_ingress(true, false));
    EXPECT_THROW(queue.configure(frame_key(), 10, 0, 0, false, false), std::invalid_argument);
    EXPECT_THROW(queue.configure_plain(10, 0), std::invalid_argument);
}

// The queue belongs to the thread that built it. Calls from a plain thread and from a CPU worker
// must throw, and so must building a queue on a worker or without a governor.
TEST(RelayReceiveCpuQueueTest, WrongLaneUseIsALogicError)
{
    auto governor = governor_with_budget(2 * kGiB);
    RelayReceiveCpuQueue queue(governor);
    std::string other_thread;
    std::thread([&] {
        // Caught inside the thread, because an exception that leaves a thread's function ends the
        // program. The join makes the text safe to read afterwards.
        try {
            queue.pump();
        } catch (const std::logic_error &error) {
            other_thread = error.what();
        }
    }).join();
    EXPECT_EQ(other_thread, "Zazuv receive orchestration ran on the wrong lane.");

    QObject holder;
    auto owner = governor->register_owner(&holder, 4);
    // The worker returns both messages as one string with a bar between them, so a missing throw
    // shows up as a missing half.
    auto worker = submit_transfer_stage(governor, owner, TransferWorkStage::cpu,
        [governor, &queue](const std::atomic_bool &) {
            std::string seen;
            try {
                queue.front();
            } catch (const std::logic_error &error) {
                seen = error.what();
            }
            try {
                RelayReceiveCpuQueue inner(governor);
            } catch (const std::invalid_argument &error) {
                seen += std::string("|") + error.what();
            }
            return seen;
        },
        TransferIoPolicy::concurrent, {});
    ASSERT_TRUE(worker);
    // Polled with a zero wait rather than blocked on, so this thread is free between the polls.
    ASSERT_TRUE(wait_until(
        [&] { return worker->wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(worker->get(), "Zazuv receive orchestration ran on the wrong lane.|"
                             "Zazuv receive requires the shared transfer governor on its owning "
                             "lane.");
    EXPECT_THROW(RelayReceiveCpuQueue(nullptr), std::invalid_argument);

    // Checks the ready notification by itself: its completion compares the running thread with
    // lane_thread and throws on another one before the callback gets a chance.
    auto notification = std::make_shared<RelayReceiveReadyNotification>();
    notification->lane_thread = std::this_thread::get_id();
    notification->callback = [] {};
    auto delivery = receive_ready_completion(notification, {});
    std::string delivered;
    std::thread([&] {
        try {
            delivery({});
        } catch (const std::logic_error &error) {
            delivered = error.what();
        }
    }).join();
    EXPECT_EQ(delivered, "Zazuv readiness delivery ran on the wrong lane.");
    // Without a notification there is nothing to deliver, so the completion comes back empty and
    // must not be called.
    EXPECT_FALSE(receive_ready_completion({}, {}));
}

} // namespace relay_receive_cpu_queue_test
