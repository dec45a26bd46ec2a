#include "core/relay_allocator_tuning.h"

#include <gtest/gtest.h>

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// Keeps the compiler from leaving out an allocation the test only looks at.
void *volatile g_held = nullptr;

void *allocate(std::size_t bytes)
{
    void *block = std::malloc(bytes);
    g_held = block;
    return block;
}

// A relay message and its frame's header stay in the heap, where the next message reuses them;
// a sync pass's large table is mapped on its own and goes back to the kernel whole when freed.
TEST(RelayAllocatorTuning, ARelayMessageStaysInTheHeapAndALargeTableIsMappedApart)
{
#if !defined(__GLIBC__)
    GTEST_SKIP() << "the heap is tuned only with glibc";
#else
    vorlen::desktop::tune_allocator_for_relay_messages();
    const struct mallinfo2 before = ::mallinfo2();
    void *message = allocate(1024 * 1024 + 64);
    ASSERT_NE(message, nullptr);
    const struct mallinfo2 with_message = ::mallinfo2();
    EXPECT_EQ(with_message.hblks, before.hblks);
    EXPECT_EQ(with_message.hblkhd, before.hblkhd);

    void *table = allocate(vorlen::desktop::kLargestHeapBlock + 1);
    ASSERT_NE(table, nullptr);
    const struct mallinfo2 with_table = ::mallinfo2();
    EXPECT_EQ(with_table.hblks, before.hblks + 1);
    EXPECT_GT(with_table.hblkhd, before.hblkhd + vorlen::desktop::kLargestHeapBlock);

    std::free(table);
    EXPECT_EQ(::mallinfo2().hblkhd, before.hblkhd);
    std::free(message);
    g_held = nullptr;
#endif
}

} // namespace
