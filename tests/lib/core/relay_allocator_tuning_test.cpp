#include "core/relay_allocator_tuning.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

#if defined(__GLIBC__)
// Keeps the compiler from leaving out an allocation the test only looks at.
void *volatile g_held = nullptr;

void *allocate(std::size_t bytes)
{
    void *block = std::malloc(bytes);
    g_held = block;
    return block;
}

// Exits 0 when a relay message came from the heap and a larger block was mapped on its own and
// unmapped by its free; says what it saw otherwise.
[[noreturn]] void place_a_message_and_a_table()
{
    vorlen::desktop::tune_allocator_for_relay_messages();
    const struct mallinfo2 before = ::mallinfo2();
    void *message = allocate(1024 * 1024 + 64);
    const struct mallinfo2 with_message = ::mallinfo2();
    void *table = allocate(vorlen::desktop::kLargestHeapBlock + 1);
    const struct mallinfo2 with_table = ::mallinfo2();
    std::free(table);
    const struct mallinfo2 after_free = ::mallinfo2();
    std::free(message);
    g_held = nullptr;
    const bool message_in_heap = message != nullptr && with_message.hblks == before.hblks;
    const bool table_mapped = table != nullptr && with_table.hblks == before.hblks + 1
        && with_table.hblkhd > before.hblkhd + vorlen::desktop::kLargestHeapBlock;
    const bool table_unmapped = after_free.hblkhd == before.hblkhd;
    std::fprintf(stderr, "message in heap %d, table mapped %d, unmapped by its free %d\n",
                 int(message_in_heap), int(table_mapped), int(table_unmapped));
    std::_Exit(message_in_heap && table_mapped && table_unmapped ? 0 : 1);
}

// The number of mapped blocks `bytes` adds while it is held.
int maps_of(std::size_t bytes)
{
    const int before = ::mallinfo2().hblks;
    void *block = allocate(bytes);
    const int with_block = ::mallinfo2().hblks;
    std::free(block);
    g_held = nullptr;
    return with_block - before;
}

// Exits 0 when a mid-sized block is mapped apart while a scope of large work lives (nested or
// not) and stays in the heap, as a relay message does, once the last scope ends.
[[noreturn]] void place_blocks_around_large_work()
{
    using vorlen::desktop::LargeWorkAllocationScope;
    vorlen::desktop::tune_allocator_for_relay_messages();
    // The heap hands out what fits in its room before any block is mapped: a block the heap held
    // once would come back from that room, so the scope comes first.
    constexpr std::size_t mid = 768 * 1024;
    int outer_mapped = 0;
    int inner_mapped = 0;
    int after_inner = 0;
    {
        const LargeWorkAllocationScope outer;
        outer_mapped = maps_of(mid);
        {
            const LargeWorkAllocationScope inner;
            inner_mapped = maps_of(mid);
        }
        after_inner = maps_of(mid);
    }
    const int after = maps_of(mid);
    const int message_after = maps_of(1024 * 1024 + 64);
    std::fprintf(stderr, "mapped in the scope %d, nested %d, after the inner %d, after %d, message %d\n",
                 outer_mapped, inner_mapped, after_inner, after, message_after);
    std::_Exit(outer_mapped == 1 && inner_mapped == 1 && after_inner == 1 && after == 0
                       && message_after == 0
                   ? 0
                   : 1);
}

// The free room at the heap's top once `count` blocks of `bytes` were made and freed, last first.
std::size_t top_kept_after_freeing(int count, std::size_t bytes)
{
    std::vector<void *> blocks;
    blocks.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        blocks.push_back(allocate(bytes));
    while (!blocks.empty()) {
        std::free(blocks.back());
        blocks.pop_back();
    }
    g_held = nullptr;
    return ::mallinfo2().keepcost;
}

// Exits 0 when 8 MiB of small blocks freed during large work go back to the kernel as they are
// freed, down to the scope's limit, and stay at the heap's top, as relay messages do, otherwise.
[[noreturn]] void free_small_blocks_around_large_work()
{
    using vorlen::desktop::kHeapTopKeptInLargeWork;
    vorlen::desktop::tune_allocator_for_relay_messages();
    constexpr int count = 128;
    constexpr std::size_t bytes = 64 * 1024;
    std::size_t in_scope = 0;
    {
        const vorlen::desktop::LargeWorkAllocationScope large_work;
        in_scope = top_kept_after_freeing(count, bytes);
    }
    const std::size_t after = top_kept_after_freeing(count, bytes);
    std::fprintf(stderr, "kept at the top in the scope %zu, after it %zu\n", in_scope, after);
    // The allocator pads what it keeps by up to 128 KiB.
    std::_Exit(in_scope <= kHeapTopKeptInLargeWork + 128 * 1024 && after >= count * bytes ? 0 : 1);
}
#endif

// A relay message and its frame's header stay in the heap, where the next message reuses them;
// a sync pass's large table is mapped on its own and goes back to the kernel whole when freed.
// In a process of its own: room another test left free in the heap could hold any block.
TEST(RelayAllocatorTuning, ARelayMessageStaysInTheHeapAndALargeTableIsMappedApart)
{
#if !defined(__GLIBC__)
    GTEST_SKIP() << "the heap is tuned only with glibc";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(place_a_message_and_a_table(), ::testing::ExitedWithCode(0), "");
#endif
}

// While a sync pass runs, its mid-sized blocks are mapped apart and go back whole; once it ends,
// such a block and a relay message stay in the heap again.
TEST(RelayAllocatorTuning, LargeWorkMapsMidSizedBlocksApartUntilItsLastScopeEnds)
{
#if !defined(__GLIBC__)
    GTEST_SKIP() << "the heap is tuned only with glibc";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(place_blocks_around_large_work(), ::testing::ExitedWithCode(0), "");
#endif
}

// What a sync pass frees at a heap's top goes back to the kernel as it goes, beyond a little room
// for what it makes next; outside such work the heap keeps it for the next relay messages.
TEST(RelayAllocatorTuning, LargeWorkGivesBackTheFreeRoomAtTheHeapsTopAsItFrees)
{
#if !defined(__GLIBC__)
    GTEST_SKIP() << "the heap is tuned only with glibc";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(free_small_blocks_around_large_work(), ::testing::ExitedWithCode(0), "");
#endif
}

#if defined(__linux__) && defined(MADV_HUGEPAGE)
// Whether the mapping holding `address` is marked for huge pages ("hg" among its VmFlags).
bool marked_huge(const void *address)
{
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t from = 0;
        std::uintptr_t to = 0;
        if (std::sscanf(line.c_str(), "%jx-%jx ", reinterpret_cast<std::uintmax_t *>(&from),
                reinterpret_cast<std::uintmax_t *>(&to)) == 2 && line.find('-') < line.find(' ')) {
            inside = from <= at && at < to;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0)
            return line.find(" hg") != std::string::npos;
    }
    return false;
}
#endif

// A cloud segment's buffer was fresh memory faulted in 4 KiB at a time, half a CPU-second a GiB:
// a buffer filled whole asks for huge pages over its aligned inside, and a small one is left be.
TEST(RelayAllocatorTuning, ABufferFilledWholeAsksForHugePagesOverItsAlignedInside)
{
#if !defined(__linux__) || !defined(MADV_HUGEPAGE)
    GTEST_SKIP() << "huge pages are asked for only on Linux";
#else
    constexpr std::size_t huge = 2 * 1024 * 1024;
    const std::size_t size = 4 * huge;
    void *map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    char *const bytes = static_cast<char *>(map);
    // Not aligned, as a buffer behind an allocator's header never is.
    vorlen::desktop::advise_filled_whole(bytes + 16, size - 16);
    const auto first_huge = (reinterpret_cast<std::uintptr_t>(bytes + 16) + huge - 1) & ~(huge - 1);
    EXPECT_TRUE(marked_huge(reinterpret_cast<const void *>(first_huge)));
    EXPECT_FALSE(marked_huge(bytes));
    ::munmap(map, size);

    void *small = ::mmap(nullptr, huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(small, MAP_FAILED);
    vorlen::desktop::advise_filled_whole(static_cast<char *>(small) + 16, huge - 16);
    EXPECT_FALSE(marked_huge(static_cast<char *>(small) + huge / 2));
    ::munmap(small, huge);
#endif
}

} // namespace
