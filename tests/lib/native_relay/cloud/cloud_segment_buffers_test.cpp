#include "native_relay/cloud/cloud_segment_buffers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

using vorlen::native::CloudSegmentBuffers;

namespace {

constexpr qsizetype kSegment = 32 * 1024 * 1024;

} // namespace

// Fresh segment memory cost more than a digest pass over it: a buffer given back serves the
// next ask of its size with the same memory, written through a pointer taken once.
TEST(CloudSegmentBuffers, ABufferGivenBackServesTheNextAskWithTheSameMemory)
{
    CloudSegmentBuffers buffers(4);
    QByteArray first = buffers.take(kSegment + 896);
    ASSERT_EQ(first.size(), kSegment + 896);
    const char *memory = first.constData();
    std::memset(first.data(), 'a', std::size_t(first.size()));
    ASSERT_EQ(first.constData(), memory);
    buffers.give_back(first);
    EXPECT_TRUE(first.isNull());

    QByteArray again = buffers.take(kSegment);
    EXPECT_EQ(again.size(), kSegment);
    EXPECT_TRUE(again.isDetached());
    EXPECT_EQ(again.data(), memory);
    const auto counts = buffers.counts();
    EXPECT_EQ(counts.made, 1U);
    EXPECT_EQ(counts.reused, 1U);
}

// A segment written from its buffer may go around the page cache only from a page-aligned
// start: every buffer made starts on a page, and keeps that start through the resizes of a
// download (to nothing, then growing) and through its reuse.
TEST(CloudSegmentBuffers, EveryBufferStartsOnAPageThroughResizesAndReuse)
{
    CloudSegmentBuffers buffers(4);
    const auto on_page = [](const QByteArray &b) {
        return reinterpret_cast<std::uintptr_t>(b.constData()) % 4096 == 0;
    };
    for (const qsizetype size : {qsizetype(1), qsizetype(4096), kSegment + 896}) {
        SCOPED_TRACE(size);
        QByteArray buffer = buffers.take(size);
        ASSERT_EQ(buffer.size(), size);
        EXPECT_TRUE(on_page(buffer));
        const char *start = buffer.constData();
        buffer.resize(0);
        buffer.resize(size);
        EXPECT_EQ(buffer.constData(), start);
        EXPECT_GE(CloudSegmentBuffers::room_behind(buffer), size);
        buffers.give_back(buffer);
        QByteArray again = buffers.take(size);
        EXPECT_EQ(again.constData(), start);
        EXPECT_TRUE(on_page(again));
        buffers.give_back(again);
    }
}

// The write or the upload that still reads a segment's bytes holds a copy of its array: such
// a buffer is never kept, so a later segment can never overwrite bytes still on their way.
TEST(CloudSegmentBuffers, ABufferStillReadByAWriteIsNeverHandedOutAgain)
{
    CloudSegmentBuffers buffers(4);
    QByteArray segment = buffers.take(kSegment);
    std::memset(segment.data(), 'w', std::size_t(segment.size()));
    const QByteArray in_flight = segment; // what a write or an upload body holds
    buffers.give_back(segment);
    EXPECT_EQ(buffers.counts().shared, 1U);

    QByteArray next = buffers.take(kSegment);
    ASSERT_TRUE(next.isDetached());
    EXPECT_NE(next.constData(), in_flight.constData());
    char *room = next.data();
    std::memset(room, 'n', std::size_t(next.size()));
    EXPECT_EQ(in_flight.count('w'), kSegment);
}

TEST(CloudSegmentBuffers, KeepsOnlyAsManyAsItMayAndOnlyForAsksOfNearlyTheirSize)
{
    struct Case
    {
        const char *name;
        qsizetype kept_size;
        qsizetype asked;
        bool reused;
    };
    const Case cases[] = {
        { "a whole segment's ciphertext for its plaintext", kSegment + 896, kSegment, true },
        { "the same size", kSegment, kSegment, true },
        { "a short last segment", kSegment, 3 * 1024 * 1024, false },
        // Past the page of slack a buffer is made with: within it, a block the heap happened to
        // place on a page boundary serves a slightly larger ask, rightly, in place.
        { "a larger ask than its room", kSegment, kSegment + 4096 + 896, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CloudSegmentBuffers buffers(4);
        QByteArray kept = buffers.take(c.kept_size);
        buffers.give_back(kept);
        const QByteArray taken = buffers.take(c.asked);
        EXPECT_EQ(taken.size(), c.asked);
        EXPECT_EQ(buffers.counts().reused, c.reused ? 1U : 0U);
    }

    CloudSegmentBuffers two(2);
    QByteArray a = two.take(1024);
    QByteArray b = two.take(1024);
    QByteArray c = two.take(1024);
    two.give_back(a);
    two.give_back(b);
    two.give_back(c);
    EXPECT_EQ(two.counts().kept, 2U);
}

// A paused or ended job lets go of its buffers, and of those its winding-down work gives back.
TEST(CloudSegmentBuffers, AfterClearNothingIsKeptUntilTheNextTake)
{
    CloudSegmentBuffers buffers(4);
    QByteArray one = buffers.take(1024);
    QByteArray two = buffers.take(1024);
    buffers.give_back(one);
    buffers.clear();
    buffers.give_back(two);
    EXPECT_EQ(buffers.counts().kept, 1U);
    QByteArray three = buffers.take(1024);
    EXPECT_EQ(buffers.counts().reused, 0U);
    buffers.give_back(three);
    EXPECT_EQ(buffers.counts().kept, 2U);
}
