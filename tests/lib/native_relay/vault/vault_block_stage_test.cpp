/*
 * Checks how vault blocks are held in memory while transfer stages work on them, and how the
 * storage behind them is mapped and reused. A scope grants a reservation, VaultBlockMemory counts
 * buffers and running stages against it, and a block is quiet only when both are gone. The stage
 * tests use latches to hold workers at a known point, then raise cancel or pause, or end the
 * scope. The storage tests read process-wide counters, so they start from an idle storage and
 * compare differences.
 */
#include "native_relay/vault/vault_block_stage.h"
#include "native_relay/vault/vault_block_storage.h"

#include <gtest/gtest.h>

#include "support/transfer_host_memory_samples.h"
#include "vault_block_storage_idle.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vault_block_stage_test {

using namespace vorlen::native;
using vf::test_support::host_memory;
using vf::test_support::kGiB;

// Holds a worker until the test sets open. entered is raised before the spinning starts, so a test
// that sees it non-zero knows that the worker is inside its stage. Once open, it stays open for
// later callers.
struct Latch
{
    std::atomic_bool open {false};
    std::atomic_int entered {0};
    void wait()
    {
        ++entered;
        while (!open.load())
            std::this_thread::yield();
    }
};

// A host sample the test can swap between refreshes.
struct Probe
{
    std::mutex mutex;
    TransferHostMemory sample = host_memory();
    void set(TransferHostMemory next)
    {
        std::lock_guard lock(mutex);
        sample = next;
    }
    // The returned function keeps a pointer to this Probe, so the Probe has to outlive the
    // governor that calls it. The lock keeps a sample from being copied while set() replaces it.
    TransferHostMemorySource source()
    {
        return [this] {
            std::lock_guard lock(mutex);
            return sample;
        };
    }
};

std::shared_ptr<TransferResources> governor()
{
    return std::make_shared<TransferResources>(
        TransferResourceLimits {}, [] { return host_memory(); });
}

// Polls the future without blocking and calls scope.pause() between looks, so the wait goes
// through the scope.
template <typename Future>
void wait_ready(const TransferStageScope &scope, Future &future)
{
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        scope.pause();
}

// A refused reservation comes back empty. Throwing here ends the test at once instead of handing
// an empty reservation to VaultBlockMemory.
std::shared_ptr<VaultBlockMemory> block_memory(const TransferStageScope &scope, std::uint64_t bytes)
{
    auto reservation = scope.try_reserve_memory(bytes);
    if (!reservation)
        throw std::runtime_error("no reservation");
    return std::make_shared<VaultBlockMemory>(std::move(reservation));
}

TEST(VaultBlockStageTest, StorageViewsStayInsideTheCommittedRegion)
{
    auto resources = governor();
    TransferStageScope scope(resources, std::make_shared<TransferStageStop>(), 4);
    auto memory = block_memory(scope, 100);
    // Without a committed region the view is empty with a null pointer, and asking for it is not
    // an error.
    EXPECT_TRUE(memory->storage(0).empty());
    EXPECT_EQ(memory->storage(0).data(), nullptr);

    // The governor may hand out committed storage; this one does not, so lend it a region.
    std::array<char, 100> region {};
    memory->reservation->region = {region.data(), region.size()};
    // As a length, rest means everything from the offset to the end: 40 with rest gives 60 of the
    // 100 bytes. As an offset it has no special meaning and is refused like other values past the
    // end.
    const auto rest = VaultBlockMemory::rest;
    // The end itself is a valid offset: 100 gives an empty view, while 101 is refused even for
    // zero bytes. Likewise 40 + 60 reaches exactly 100 and passes, but 40 + 61 does not.
    const struct
    {
        std::uint64_t offset;
        std::uint64_t length;
        std::int64_t size; // -1: refused
    } cases[] = {
        {0, rest, 100},
        {40, rest, 60},
        {40, 60, 60},
        {40, 61, -1},
        {100, rest, 0},
        {100, 0, 0},
        {101, rest, -1},
        {101, 0, -1},
        {0, 101, -1},
        {rest, 1, -1},
    };
    for (const auto &c : cases) {
        if (c.size < 0) {
            try {
                (void)memory->storage(c.offset, c.length);
                ADD_FAILURE() << c.offset << " " << c.length;
            } catch (const std::runtime_error &error) {
                EXPECT_STREQ(error.what(), "Vault block exceeded its committed storage.");
            }
            continue;
        }
        const auto view = memory->storage(c.offset, c.length);
        EXPECT_EQ(static_cast<std::int64_t>(view.size()), c.size) << c.offset;
        // This holds for the empty view at offset 100 too, which points just past the region and
        // is not null.
        EXPECT_EQ(view.data(), region.data() + c.offset);
    }

    // Plaintext and ciphertext share the region; both count against the reservation.
    auto plain = VaultBlockBuffer::over_storage(memory, 0, 40);
    auto cipher = VaultBlockBuffer::over_storage(memory, 40, rest);
    EXPECT_EQ(plain->bytes().constData(), region.data());
    EXPECT_EQ(cipher->bytes().size(), 60);
    EXPECT_EQ(memory->reservation->resident_bytes(), 100u);
    // The range 0 to 1 lies inside the region, so storage() alone would allow it. The refusal
    // comes from the count, since 100 + 1 exceeds the reservation, and it must leave the count at
    // 100.
    EXPECT_THROW(VaultBlockBuffer::over_storage(memory, 0, 1), std::runtime_error);
    EXPECT_EQ(memory->resident(), 100u);
}

TEST(VaultBlockStageTest, BuffersAreAccountedAgainstTheReservationAndFreedBeforeQuiet)
{
    auto resources = governor();
    TransferStageScope scope(resources, std::make_shared<TransferStageStop>(), 4);
    auto memory = block_memory(scope, 4096);
    auto first = VaultBlockBuffer::owning(memory, QByteArray(1000, 'a'));
    // A buffer is counted by its capacity, which may exceed the 1000 bytes it holds. The rest is
    // therefore computed from resident_bytes(): with a capacity of 1000 it would be 3096.
    EXPECT_EQ(first->resident_bytes(), static_cast<std::uint64_t>(first->bytes().capacity()));
    const std::uint64_t remaining = 4096 - first->resident_bytes();

    // A raw view owns nothing: it is copied into an allocation of its own.
    static const char text[] = "borrowed";
    auto copied = VaultBlockBuffer::owning(memory, QByteArray::fromRawData(text, 8));
    EXPECT_NE(copied->bytes().constData(), text);
    EXPECT_EQ(copied->bytes(), QByteArray("borrowed"));
    copied.reset();
    // Dropping the copy takes its bytes off the count again, so only the first buffer remains
    // counted.
    EXPECT_EQ(memory->resident(), first->resident_bytes());

    memory->add_body(remaining); // exactly what is left
    EXPECT_EQ(memory->reservation->resident_bytes(), 4096u);
    try {
        memory->add_body(1);
        FAIL();
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "Vault block exceeded its reserved memory.");
    }
    // A refused body changes nothing: the block's count and the reservation's both stay at 4096,
    // and body_count still covers just the first buffer and the body added by hand.
    EXPECT_EQ(memory->resident(), 4096u);
    EXPECT_EQ(memory->reservation->resident_bytes(), 4096u);
    EXPECT_THROW(VaultBlockBuffer::owning(memory, QByteArray(1, 'b')), std::runtime_error);
    EXPECT_EQ(memory->body_count, 2u);
    EXPECT_FALSE(memory->quiet());

    // Give back the counted body by hand, then the buffer: quiet only once the bytes are gone.
    {
        // add_body() returns no object that could undo the count, so the test lowers the bytes and
        // body_count itself, under the mutex, and passes the new total to the reservation. One
        // body is still left, so the block is not yet quiet.
        std::lock_guard lock(memory->mutex);
        memory->resident_bytes -= remaining;
        --memory->body_count;
        ASSERT_TRUE(memory->reservation->set_resident_bytes(memory->resident_bytes));
    }
    EXPECT_FALSE(memory->quiet());
    first.reset();
    EXPECT_TRUE(memory->quiet());
    EXPECT_EQ(memory->reservation->resident_bytes(), 0u);
}

TEST(VaultBlockStageTest, StagesHoldTheirBlockUntilTheBodyAndItsResultAreGone)
{
    auto resources = governor();
    TransferStageScope scope(resources, std::make_shared<TransferStageStop>(), 4);
    auto memory = block_memory(scope, 1 << 20);
    Latch latch;
    // The stage gets the block as a shared pointer and counts as one input while it runs. The
    // latch keeps it from producing a buffer until the test has seen input_count at 1 and the
    // block not quiet.
    auto future = try_vault_block_stage(scope, memory, TransferWorkStage::cpu,
        [&latch](const std::shared_ptr<VaultBlockMemory> &block, const std::atomic_bool &) {
            latch.wait();
            VaultReadBlock result;
            result.buffer = VaultBlockBuffer::owning(block, QByteArray(512, 'p'));
            result.ok = true;
            return result;
        },
        TransferIoPolicy::concurrent);
    ASSERT_TRUE(future);
    while (latch.entered.load() == 0)
        scope.pause();
    EXPECT_EQ(memory->input_count.load(), 1u);
    EXPECT_FALSE(memory->quiet());
    latch.open = true;
    wait_ready(scope, *future);
    auto result = future->get();
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(memory->reservation->resident_bytes(), result.buffer->resident_bytes());
    // The result can be ready slightly before the worker lets go of the block, so the test waits
    // for input_count to reach 0. Only then does the next check show that the buffer alone keeps
    // the block from being quiet.
    while (memory->input_count.load() != 0)
        scope.pause();
    EXPECT_FALSE(memory->quiet()); // the result's buffer still lives
    result.buffer.reset();
    EXPECT_TRUE(memory->quiet());
    EXPECT_EQ(memory->reservation->resident_bytes(), 0u);
}

TEST(VaultBlockStageTest, AReadStageStartedAfterCancelReportsStoppedAndReadsNothing)
{
    auto resources = governor();
    auto stop = std::make_shared<TransferStageStop>();
    TransferStageScope scope(resources, stop, 4);
    auto memory = block_memory(scope, 1 << 20);
    Latch latch;
    // The first io stage holds the owner's serialized lane, so the read waits behind it.
    auto holder = scope.try_run_owned(TransferWorkStage::io, scope.context().data_owner,
        [&latch](const std::atomic_bool &) {
            latch.wait();
            return 0;
        },
        TransferIoPolicy::serialized);
    ASSERT_TRUE(holder);
    std::atomic_int opened {0};
    // The body has to ask about the stop itself, because a stage already queued still runs after a
    // cancel. It passes both flags to vault_block_stage_stopped, since the test raises only the
    // shared one and leaves the stage's own cancel alone.
    auto read = try_vault_block_stage(scope, memory, TransferWorkStage::io,
        [&opened, stop](const std::shared_ptr<VaultBlockMemory> &, const std::atomic_bool &cancel) {
            VaultReadBlock result;
            if (vault_block_stage_stopped(stop.get(), cancel)) {
                result.stopped = true;
                return result;
            }
            ++opened;
            result.ok = true;
            return result;
        },
        TransferIoPolicy::serialized);
    ASSERT_TRUE(read);
    while (latch.entered.load() == 0)
        scope.pause();
    // The flag goes up before the latch opens. In the other order the read could start first, find
    // no stop and count as opened.
    stop->cancelled = true; // the flag alone, as the worker's cancel() raises it
    latch.open = true;
    wait_ready(scope, *read);
    const auto result = read->get();
    EXPECT_TRUE(result.stopped);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.error.isEmpty());
    EXPECT_EQ(opened.load(), 0);

    // New work is refused now, and the refusal cancels the data owners.
    EXPECT_THROW(try_vault_block_stage(scope, memory, TransferWorkStage::cpu,
                     [](const std::shared_ptr<VaultBlockMemory> &, const std::atomic_bool &) {
                         return VaultReadBlock {};
                     },
                     TransferIoPolicy::concurrent),
        TransferStageCancelled);
    EXPECT_TRUE(scope.context().data_owner->stopped());
    // The read stage may still hold the block for a moment after its result was taken, so its
    // input has to drain before the locals go away.
    while (memory->input_count.load() != 0)
        scope.pause();
}

TEST(VaultBlockStageTest, PauseCancelsDataAndNetworkButNeverCheckpoints)
{
    auto resources = governor();
    auto stop = std::make_shared<TransferStageStop>();
    TransferStageScope scope(resources, stop, 4);
    // Setting the flag stops no owner yet. A request for 0 bytes fails on its size and leaves the
    // data owner running, while the valid request for 64 bytes meets the pause, throws and stops
    // the data and network owners.
    stop->paused = true;
    // The size check comes before the stop check.
    EXPECT_THROW(scope.try_reserve_memory(0), std::invalid_argument);
    EXPECT_FALSE(scope.context().data_owner->stopped());
    EXPECT_THROW(scope.try_reserve_memory(64), TransferStageCancelled);
    EXPECT_TRUE(scope.context().data_owner->stopped());
    EXPECT_TRUE(scope.context().network_owner->stopped());
    EXPECT_FALSE(scope.context().checkpoint_owner->stopped());
}

TEST(VaultBlockStageTest, PoolThreadsCannotWaitForBlockStages)
{
    auto resources = governor();
    auto stop = std::make_shared<TransferStageStop>();
    TransferStageScope scope(resources, stop, 4);
    auto memory = block_memory(scope, 64);
    // Runs on a pool worker and tries three things there: building a scope, starting a block stage
    // and reserving memory. Each has to throw std::logic_error, since a worker waiting for other
    // workers could block the pool.
    auto inner = scope.try_run_owned(TransferWorkStage::cpu, scope.context().data_owner,
        [&scope, &memory, resources, stop](const std::atomic_bool &) {
            std::string texts;
            const auto note = [&texts](const std::logic_error &error) {
                texts += error.what();
                texts += '|';
            };
            try {
                TransferStageScope nested(resources, stop, 4);
            } catch (const std::logic_error &error) {
                note(error);
            }
            try {
                (void)try_vault_block_stage(scope, memory, TransferWorkStage::network,
                    [](const std::shared_ptr<VaultBlockMemory> &, const std::atomic_bool &) {
                        return 0;
                    },
                    TransferIoPolicy::concurrent);
            } catch (const std::logic_error &error) {
                note(error);
            }
            try {
                (void)scope.try_reserve_memory(1);
            } catch (const std::logic_error &error) {
                note(error);
            }
            return texts;
        },
        TransferIoPolicy::concurrent);
    ASSERT_TRUE(inner);
    wait_ready(scope, *inner);
    const std::string text = "Shared transfer workers cannot wait for transfer stages.|";
    // Each refusal adds its text and a bar, so a call that did not throw would leave one copy
    // fewer and fail the comparison.
    EXPECT_EQ(inner->get(), text + text + text);
    // The refused stage must not leave the block counted as in use, or it could never become
    // quiet.
    EXPECT_EQ(memory->input_count.load(), 0u);
}

TEST(VaultBlockStageTest, EndingAScopeCancelsNetworkStagesAndWaitsForCheckpoints)
{
    auto resources = governor();
    auto stop = std::make_shared<TransferStageStop>();
    auto scope = std::make_unique<TransferStageScope>(resources, stop, 4);
    auto memory = block_memory(*scope, 64);
    std::atomic_bool network_saw_cancel {false};
    std::atomic_bool network_done {false};
    Latch network_started;
    // This stage ends only when it is cancelled, and it sets network_saw_cancel before
    // network_done, so whoever sees the second flag can rely on the first.
    auto network = try_vault_block_stage(*scope, memory, TransferWorkStage::network,
        [&](const std::shared_ptr<VaultBlockMemory> &, const std::atomic_bool &cancel) {
            ++network_started.entered;
            while (!cancel.load())
                std::this_thread::yield();
            network_saw_cancel = true;
            network_done = true;
            return 0;
        },
        TransferIoPolicy::concurrent);
    Latch checkpoint_latch;
    std::atomic_bool checkpoint_saw_cancel {false};
    std::atomic_bool checkpoint_done {false};
    // The checkpoint waits for its latch and records its cancel flag only afterwards, when the
    // network stage has already been cancelled. A cancel meant for all owners would therefore show
    // up here.
    auto checkpoint = scope->try_run_owned(TransferWorkStage::checkpoint,
        scope->context().checkpoint_owner,
        [&](const std::atomic_bool &cancel) {
            checkpoint_latch.wait();
            checkpoint_saw_cancel = cancel.load();
            checkpoint_done = true;
            return 1;
        },
        TransferIoPolicy::concurrent);
    ASSERT_TRUE(network && checkpoint);
    while (network_started.entered.load() == 0 || checkpoint_latch.entered.load() == 0)
        scope->pause();

    std::atomic_bool ending {false};
    // A separate thread has to open the latch because scope.reset() blocks until the checkpoint is
    // done. It waits for the network stage first, so the test can finish only if the scope cancels
    // the network before it waits for the checkpoint; the opposite order would hang.
    std::thread opener([&] {
        while (!ending.load())
            std::this_thread::yield();
        // The scope is being destroyed: the network stage has been cancelled by now or soon.
        while (!network_done.load())
            std::this_thread::yield();
        checkpoint_latch.open = true;
    });
    // Must come before reset(), which cannot return until the opener has passed this flag and
    // opened the latch.
    ending = true;
    scope.reset();
    opener.join();
    EXPECT_TRUE(network_saw_cancel.load());
    EXPECT_TRUE(checkpoint_done.load());
    EXPECT_FALSE(checkpoint_saw_cancel.load());
    // The futures outlive the scope and still deliver the values of both stages.
    EXPECT_EQ(checkpoint->get(), 1);
    EXPECT_EQ(network->get(), 0);
}

TEST(VaultBlockStageTest, AConstrainedGovernorGrantsNothingUntilAValidSample)
{
    Probe probe;
    auto resources = std::make_shared<TransferResources>(TransferResourceLimits {0, 50},
        probe.source());
    TransferStageScope scope(resources, std::make_shared<TransferStageStop>(), 4);
    EXPECT_FALSE(resources->snapshot().memory_constrained);

    auto invalid = host_memory(16 * kGiB, 12 * kGiB);
    invalid.host_valid = false;
    // Swapping the sample has no effect until refresh_memory() reads it. An invalid sample then
    // marks the governor as constrained, whatever sizes it carries.
    probe.set(invalid);
    resources->refresh_memory();
    EXPECT_TRUE(resources->snapshot().memory_constrained);
    // The refusal is an empty result, not an exception, and the scope is counted as a waiter until
    // its later request is granted.
    EXPECT_FALSE(scope.try_reserve_memory(1 << 20));
    EXPECT_EQ(resources->snapshot().memory_waiters, 1u);

    probe.set(host_memory());
    resources->refresh_memory();
    EXPECT_FALSE(resources->snapshot().memory_constrained);
    auto granted = scope.try_reserve_memory(1 << 20);
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->granted_bytes(), 1u << 20);
    EXPECT_EQ(resources->snapshot().memory_waiters, 0u);
}

// Reservations of a lone scope, each able to take a region; the scope's owner may hold four.
struct Lender
{
    std::shared_ptr<TransferResources> resources = governor();
    TransferStageScope scope {resources, std::make_shared<TransferStageStop>(), 4};

    // Reserves 1 MiB more than the region needs, so a loan is not refused for lack of granted
    // bytes. The region belongs to the reservation: when the last pointer to it is dropped, the
    // region goes back to VaultBlockStorage.
    std::shared_ptr<TransferMemoryReservation> lent(std::uint64_t bytes)
    {
        auto reservation = scope.try_reserve_memory(bytes + (1 << 20));
        if (!reservation || !VaultBlockStorage::lend(*reservation, bytes))
            throw std::runtime_error("no region");
        return reservation;
    }
};

constexpr std::uint64_t kMiB = 1 << 20;

TEST(VaultBlockStorageTest, AGivenBackRegionServesTheNextBlockAndTheLastOneBackUnmapsThemAll)
{
    ASSERT_TRUE(vf::test_support::block_storage_idle());
    // The counters cover the whole process. maps, unmaps and reuses only grow, so they are
    // compared with this snapshot, while the lent and kept values describe the present and have to
    // start at 0.
    const auto before = VaultBlockStorage::counters();
    ASSERT_EQ(before.lent_regions, 0u);
    ASSERT_EQ(before.kept_regions, 0u);
    Lender lender;
    auto a = lender.lent(kMiB);
    auto b = lender.lent(kMiB);
    // A region is exactly what was asked for, writable to its last byte.
    ASSERT_EQ(a->region.size, kMiB);
    std::memset(a->region.data, 0x5a, kMiB);
    EXPECT_EQ(static_cast<const unsigned char *>(a->region.data)[kMiB - 1], 0x5a);
    auto now = VaultBlockStorage::counters();
    EXPECT_EQ(now.maps - before.maps, 2u);
    EXPECT_EQ(now.lent_regions, 2u);
    EXPECT_EQ(now.lent_bytes, 2 * kMiB);

    // Back while another block is out: kept, and the next block of that size takes it.
    void *const first = a->region.data;
    a.reset();
    now = VaultBlockStorage::counters();
    EXPECT_EQ(now.kept_regions, 1u);
    EXPECT_EQ(now.unmaps - before.unmaps, 0u);
    // A slightly smaller request takes the kept region at the same address, but its size reads as
    // the 1 MiB less 100 bytes asked for, not as the full mapping. maps stays at 2 and reuses
    // rises to 1.
    auto c = lender.lent(kMiB - 100);
    EXPECT_EQ(c->region.data, first);
    EXPECT_EQ(c->region.size, kMiB - 100);
    now = VaultBlockStorage::counters();
    EXPECT_EQ(now.maps - before.maps, 2u);
    EXPECT_EQ(now.reuses - before.reuses, 1u);
    EXPECT_EQ(now.kept_regions, 0u);

    // The last one back takes every kept region with it.
    b.reset();
    // c is still out, so b's region is kept. When c returns nothing is out, and both regions are
    // unmapped: 2 maps, 2 unmaps.
    EXPECT_EQ(VaultBlockStorage::counters().kept_regions, 1u);
    c.reset();
    now = VaultBlockStorage::counters();
    EXPECT_EQ(now.lent_regions, 0u);
    EXPECT_EQ(now.lent_bytes, 0u);
    EXPECT_EQ(now.kept_regions, 0u);
    EXPECT_EQ(now.kept_bytes, 0u);
    EXPECT_EQ(now.unmaps - before.unmaps, 2u);
}

// The kernel's flags for the mapping that holds `address`, as /proc/self/smaps names them.
std::vector<std::string> mapping_flags(const void *address)
{
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream head(line);
        // Only a header starts with two hex numbers joined by a dash. Testing for the first number
        // alone would not do, because a detail name such as AnonHugePages also begins with a hex
        // digit.
        if (head >> std::hex >> start >> dash >> end && dash == '-') {
            // The end address is exclusive, so an address equal to it belongs to the next mapping.
            inside = start <= at && at < end;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0) {
            std::istringstream fields(line.substr(8));
            std::vector<std::string> flags;
            for (std::string flag; fields >> flag;)
                flags.push_back(flag);
            return flags;
        }
    }
    return {};
}

// A block's region stays out of core dumps and asks for huge pages: a 32 MiB block is then a
// handful of page faults instead of thousands each time a fresh region is filled, which slowed
// reading a finished download back from disk.
TEST(VaultBlockStorageTest, ARegionIsLeftOutOfCoreDumpsAndAdvisedForHugePages)
{
    // Without this kernel feature the huge page advice cannot take effect and the flag would be
    // missing, so the test is skipped instead of failing.
    if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled"))
        GTEST_SKIP() << "this kernel has no transparent huge pages";
    Lender lender;
    auto block = lender.lent(32 * kMiB);
    const auto flags = mapping_flags(block->region.data);
    ASSERT_FALSE(flags.empty()) << "no mapping holds the region";
    // In VmFlags, dd marks a mapping left out of core dumps and hg one advised for huge pages.
    EXPECT_NE(std::find(flags.begin(), flags.end(), "dd"), flags.end());
    EXPECT_NE(std::find(flags.begin(), flags.end(), "hg"), flags.end());
}

TEST(VaultBlockStorageTest, OnlyWhatTheBlocksStillOutCouldUseAgainIsKept)
{
    ASSERT_TRUE(vf::test_support::block_storage_idle());
    const auto before = VaultBlockStorage::counters();
    Lender lender;
    auto small = lender.lent(kMiB);
    // Four MiB back beside one MiB out: more than the blocks out could reuse, so unmapped.
    lender.lent(4 * kMiB).reset();
    auto now = VaultBlockStorage::counters();
    EXPECT_EQ(now.kept_regions, 0u);
    EXPECT_EQ(now.unmaps - before.unmaps, 1u);

    auto big = lender.lent(4 * kMiB);
    auto other = lender.lent(4 * kMiB);
    void *const kept = big->region.data;
    // This time 1 + 4 MiB are still out, enough to make use of a 4 MiB region, so it is kept.
    // Beside the 1 MiB block alone, the same size was unmapped.
    big.reset();
    EXPECT_EQ(VaultBlockStorage::counters().kept_regions, 1u);
    // A block of a quarter of it maps its own; one of more than half takes it.
    auto quarter = lender.lent(kMiB);
    EXPECT_NE(quarter->region.data, kept);
    EXPECT_EQ(VaultBlockStorage::counters().kept_regions, 1u);
    quarter.reset();
    // small is still out, so the storage is not emptied, and the region kept earlier remains for
    // the next request. 3 MiB is more than half of its 4 MiB, so that request takes it.
    other.reset();
    auto most = lender.lent(3 * kMiB);
    EXPECT_EQ(most->region.data, kept);
    most.reset();
    small.reset();
    now = VaultBlockStorage::counters();
    EXPECT_EQ(now.lent_regions, 0u);
    EXPECT_EQ(now.kept_regions, 0u);
    EXPECT_EQ(now.maps - before.maps, now.unmaps - before.unmaps);
}

TEST(VaultBlockStorageTest, RefusedLoansLeaveTheReservationAsItWasAndMapNothingForGood)
{
    ASSERT_TRUE(vf::test_support::block_storage_idle());
    const auto before = VaultBlockStorage::counters();
    Lender lender;
    std::array<char, 64> foreign {};
    // Each case breaks one condition of a loan against a grant of 2 MiB: nothing asked for, one
    // byte over the grant, a region already set, or another resource already retained.
    const struct
    {
        const char *name;
        std::uint64_t bytes;
        bool foreign_region;
        bool retains_other;
    } cases[] = {
        {"no bytes", 0, false, false},
        {"more than granted", 2 * kMiB + 1, false, false},
        {"a region already", 4096, true, false},
        {"another retained resource", 4096, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto reservation = lender.scope.try_reserve_memory(2 * kMiB);
        ASSERT_TRUE(reservation);
        if (c.foreign_region)
            reservation->region = {foreign.data(), foreign.size()};
        if (c.retains_other)
            reservation->retain_lifetime(std::make_shared<int>(7));
        EXPECT_FALSE(VaultBlockStorage::lend(*reservation, c.bytes));
        EXPECT_EQ(reservation->region.data, c.foreign_region ? foreign.data() : nullptr);
        EXPECT_EQ(reservation->region.size, c.foreign_region ? foreign.size() : 0u);
        // give_back() returns false when the region did not come from the storage, and must leave
        // such a foreign region in place.
        EXPECT_FALSE(VaultBlockStorage::give_back(*reservation));
        EXPECT_EQ(reservation->region.data, c.foreign_region ? foreign.data() : nullptr);
        const auto now = VaultBlockStorage::counters();
        EXPECT_EQ(now.lent_regions, 0u);
        EXPECT_EQ(now.kept_regions, 0u);
        // The two differences have to match, so a refusal that had already mapped something must
        // have unmapped it again.
        EXPECT_EQ(now.maps - before.maps, now.unmaps - before.unmaps);
    }

    // A second loan to the same reservation is refused; giving back early works once and
    // leaves the reservation granted.
    auto reservation = lender.lent(4096);
    void *const region = reservation->region.data;
    // The refused second loan must not disturb the first one, whose address stays the same.
    EXPECT_FALSE(VaultBlockStorage::lend(*reservation, 4096));
    EXPECT_EQ(reservation->region.data, region);
    EXPECT_TRUE(VaultBlockStorage::give_back(*reservation));
    EXPECT_EQ(reservation->region.data, nullptr);
    EXPECT_EQ(reservation->region.size, 0u);
    // Giving back ends the loan, not the reservation: the region is cleared, but the granted
    // memory stays held.
    EXPECT_TRUE(reservation->active());
    EXPECT_EQ(VaultBlockStorage::counters().lent_regions, 0u);
    EXPECT_FALSE(VaultBlockStorage::give_back(*reservation));
    // Given back, it may take a region again.
    EXPECT_TRUE(VaultBlockStorage::lend(*reservation, 4096));
    // Dropping the reservation with a region still on loan returns it too, so no explicit
    // give_back() is needed before this.
    reservation.reset();
    const auto now = VaultBlockStorage::counters();
    EXPECT_EQ(now.lent_regions, 0u);
    EXPECT_EQ(now.maps - before.maps, now.unmaps - before.unmaps);
}

} // namespace vault_block_stage_test
