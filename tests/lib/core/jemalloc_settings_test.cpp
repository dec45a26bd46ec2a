// Linked with jemalloc and given the agent's settings, as the agent is.
#include "core/relay_allocator_tuning.h"

#include <gtest/gtest.h>

#include <jemalloc/jemalloc.h>

#include <QByteArray>

#include <cstdint>
#include <cstring>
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
