// Linked with jemalloc and given the agent's settings, as the agent is.
#include "core/relay_allocator_tuning.h"

#include <gtest/gtest.h>

#include <jemalloc/jemalloc.h>

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>
#include <string>

extern "C" {
extern const char *malloc_conf;
const char *malloc_conf = vorlen::desktop::kAgentJemallocSettings;
}

namespace {

template <typename T>
T read_setting(const char *name)
{
    T value {};
    std::size_t size = sizeof(value);
    EXPECT_EQ(mallctl(name, &value, &size, nullptr, 0), 0) << name;
    return value;
}

// Dirty pages every arena keeps: freed, still resident, kept for reuse.
std::size_t dirty_pages()
{
    std::uint64_t epoch = 1;
    EXPECT_EQ(mallctl("epoch", &epoch, nullptr, &epoch, sizeof(epoch)), 0);
    return read_setting<std::size_t>("stats.arenas.4096.pdirty");
}

// Kept alive until touched and freed, so the compiler cannot leave an allocation out.
void *volatile g_block = nullptr;

// Makes a block of `bytes`, faults every page of it in and frees it.
void touch_and_free(std::size_t bytes)
{
    g_block = std::malloc(bytes);
    ASSERT_NE(g_block, nullptr);
    std::memset(g_block, 0x5a, bytes);
    std::free(g_block);
    g_block = nullptr;
}

TEST(AgentJemallocSettings, AreTakenWithLargeBlocksStartingAboveARelayMessage)
{
    EXPECT_EQ(read_setting<unsigned>("opt.narenas"), 4u);
    EXPECT_EQ(read_setting<std::size_t>("opt.oversize_threshold"), vorlen::desktop::kLargestJemallocKeptBlock);
    EXPECT_EQ(read_setting<ssize_t>("opt.dirty_decay_ms"), 1000);
    EXPECT_EQ(read_setting<ssize_t>("opt.muzzy_decay_ms"), 0);
    EXPECT_EQ(read_setting<std::size_t>("opt.tcache_max"), vorlen::desktop::kLargestThreadCachedBlock);
}

// A freed relay message stays resident for the next one; a larger block (a sync pass's table)
// goes back as soon as it is freed; and the hand-back after large work empties every arena.
TEST(AgentJemallocSettings, AFreedMessageStaysALargerBlockGoesBackAndTheHandBackEmptiesTheArenas)
{
    const std::size_t page = read_setting<std::size_t>("arenas.page");
    vorlen::desktop::return_freed_heap();
    ASSERT_EQ(dirty_pages(), 0u);

    touch_and_free(std::size_t(4) * 1024 * 1024);
    EXPECT_LT(dirty_pages(), vorlen::desktop::kLargestJemallocKeptBlock / page)
        << "a 4 MiB block stayed resident after its free";

    const std::size_t message = 1024 * 1024 + 64;
    touch_and_free(message);
    EXPECT_GE(dirty_pages(), message / page) << "a freed relay message was handed back";

    vorlen::desktop::return_freed_heap();
    EXPECT_EQ(dirty_pages(), 0u);
}

// Qt WebSockets appends a message's frames as they arrive; the grown block must stay for the next
// message, or every received MiB faults in its pages twice.
TEST(AgentJemallocSettings, ARelayMessageAssembledFromFramesStaysResidentOnceFreed)
{
    const std::size_t page = read_setting<std::size_t>("arenas.page");
    const std::size_t message = 1024 * 1024 + 28;
    vorlen::desktop::return_freed_heap();
    ASSERT_EQ(dirty_pages(), 0u);
    {
        QByteArray assembled;
        const QByteArray frame(512 * 1024, 'x');
        while (std::size_t(assembled.size()) + std::size_t(frame.size()) <= message)
            assembled.append(frame);
        assembled.append(QByteArray(qsizetype(message - std::size_t(assembled.size())), 'y'));
        ASSERT_EQ(std::size_t(assembled.size()), message);
        ASSERT_GT(std::size_t(assembled.capacity()), vorlen::desktop::kLargestHeapBlock)
            << "the message no longer grows past a message's size";
    }
    EXPECT_GE(dirty_pages(), message / page) << "the assembled message was handed back";
}

// Makes `count` small blocks of `bytes`, faults each in, and frees them all: a sync pass's texts.
void touch_and_free_small(std::size_t count, std::size_t bytes)
{
    std::vector<void *> blocks(count);
    for (void *&block : blocks) {
        block = std::malloc(bytes);
        ASSERT_NE(block, nullptr);
        std::memset(block, 0x5a, bytes);
    }
    for (void *block : blocks)
        std::free(block);
}

// The decay every arena made so far keeps its freed pages for.
std::vector<ssize_t> arena_dirty_decays()
{
    std::vector<ssize_t> decays;
    const auto arenas = read_setting<unsigned>("arenas.narenas");
    for (unsigned arena = 0; arena < arenas; ++arena) {
        const std::string name = "arena." + std::to_string(arena) + ".dirty_decay_ms";
        ssize_t decay = 0;
        std::size_t size = sizeof(decay);
        if (mallctl(name.c_str(), &decay, &size, nullptr, 0) == 0)
            decays.push_back(decay);
    }
    return decays;
}

// While a scope lives, what is freed goes back to the system at once instead of a second later,
// when the next stage's tables would already be resident beside it; after the last scope ends,
// the arenas keep freed pages for reuse again. Large work alone changes nothing of that.
TEST(AgentJemallocSettings, AReturnScopeHandsFreedPagesBackAtOnceAndTheDecayReturnsAfterIt)
{
    const std::size_t page = read_setting<std::size_t>("arenas.page");
    constexpr std::size_t kBlocks = 16384;
    constexpr std::size_t kBlockBytes = 512;
    constexpr std::size_t kFreedBytes = kBlocks * kBlockBytes;
    vorlen::desktop::return_freed_heap();
    ASSERT_EQ(dirty_pages(), 0u);
    touch_and_free_small(kBlocks, kBlockBytes);
    EXPECT_GE(dirty_pages(), kFreedBytes / 2 / page) << "freed small blocks' pages did not stay";
    vorlen::desktop::return_freed_heap();
    ASSERT_EQ(dirty_pages(), 0u);
    // The arena for the largest blocks keeps none of its own: only the others keep a second.
    const std::vector<ssize_t> before = arena_dirty_decays();
    ASSERT_NE(std::find(before.begin(), before.end(), 1000), before.end());
    {
        const vorlen::desktop::LargeWorkAllocationScope large_work;
        EXPECT_EQ(arena_dirty_decays(), before);
        const vorlen::desktop::FreedPagesReturnScope outer;
        {
            const vorlen::desktop::FreedPagesReturnScope inner;
        }
        for (const ssize_t decay : arena_dirty_decays())
            EXPECT_EQ(decay, vorlen::desktop::kJemallocDirtyDecayInLargeWorkMs);
        touch_and_free_small(kBlocks, kBlockBytes);
        EXPECT_LT(dirty_pages(), kFreedBytes / 8 / page) << "freed pages stayed resident in the scope";
    }
    EXPECT_EQ(arena_dirty_decays(), before);
}

// A relay stream keeps its pages through a pass that hands them back, whichever of the two
// begins or ends first; after both, every arena decays as before.
TEST(AgentJemallocSettings, ARelayStreamKeepsItsPagesThroughAReturnScopeAndBothEndAsBefore)
{
    using vorlen::desktop::FreedPagesReturnScope;
    using vorlen::desktop::RelayStreamAllocationScope;
    const std::vector<ssize_t> before = arena_dirty_decays();
    {
        std::optional<FreedPagesReturnScope> returning(std::in_place);
        EXPECT_EQ(read_setting<ssize_t>("arena.0.dirty_decay_ms"), vorlen::desktop::kJemallocDirtyDecayInLargeWorkMs);
        const RelayStreamAllocationScope stream;
        EXPECT_EQ(read_setting<ssize_t>("arena.0.dirty_decay_ms"), -1);
        returning.reset();
        EXPECT_EQ(read_setting<ssize_t>("arena.0.dirty_decay_ms"), -1);
    }
    EXPECT_EQ(arena_dirty_decays(), before);
    {
        const RelayStreamAllocationScope stream;
        {
            const FreedPagesReturnScope returning;
            EXPECT_EQ(read_setting<ssize_t>("arena.0.dirty_decay_ms"), -1);
        }
        EXPECT_EQ(read_setting<ssize_t>("arena.0.dirty_decay_ms"), -1);
    }
    EXPECT_EQ(arena_dirty_decays(), before);
}

// While a relay transfer streams, what it frees stays for its next messages, even a block the
// large-block arena would hand back at once; when the last stream ends the arenas decay as
// before.
TEST(AgentJemallocSettings, WhileARelayStreamsFreedBlocksStayAndAllGoBackAfterTheLast)
{
    using vorlen::desktop::RelayStreamAllocationScope;
    const std::size_t page = read_setting<std::size_t>("arenas.page");
    const std::size_t large = std::size_t(4) * 1024 * 1024;
    vorlen::desktop::return_freed_heap();
    ASSERT_EQ(dirty_pages(), 0u);
    {
        const RelayStreamAllocationScope outer;
        EXPECT_EQ(read_setting<ssize_t>("arena.0.dirty_decay_ms"), -1);
        {
            const RelayStreamAllocationScope inner;
            touch_and_free(large);
            EXPECT_GE(dirty_pages(), large / page) << "a freed large block went back while streaming";
        }
        EXPECT_GE(dirty_pages(), large / page) << "the first stream's end gave back what the other keeps";
        EXPECT_EQ(read_setting<ssize_t>("arenas.dirty_decay_ms"), -1);
    }
    EXPECT_EQ(read_setting<ssize_t>("arenas.dirty_decay_ms"), 1000);
    EXPECT_EQ(read_setting<ssize_t>("arena.0.dirty_decay_ms"), 1000);
    vorlen::desktop::return_freed_heap();
    ASSERT_EQ(dirty_pages(), 0u);
    touch_and_free(large);
    EXPECT_LT(dirty_pages(), vorlen::desktop::kLargestJemallocKeptBlock / page)
        << "after the streams a 4 MiB block stayed resident";
}

} // namespace
