#include "native_relay/cloud/cloud_segment_buffers.h"

#include "core/relay_allocator_tuning.h"

#include <cstdint>
#include <utility>

namespace vorlen::native {

namespace {

// A kept buffer serves a smaller ask only this close to its size, so a file's short last
// segment never holds a whole segment's memory beyond what its reservation counts.
constexpr qsizetype k_slack_bytes = 1048576;
// Buffers start on a page so a segment written from one can go around the page cache.
constexpr qsizetype k_page_bytes = 4096;

// A buffer of `size` bytes whose first byte starts a page: made a page larger, its head is let
// go of in place (the array only moves its start, copying nothing), so every later resize
// within the room behind keeps the same start.
QByteArray page_aligned(qsizetype size)
{
    QByteArray buffer(size + k_page_bytes, Qt::Uninitialized);
    const auto address = reinterpret_cast<std::uintptr_t>(buffer.constData());
    const qsizetype head = qsizetype((k_page_bytes - address % k_page_bytes) % k_page_bytes);
    if (head > 0)
        buffer.remove(0, head);
    buffer.resize(size);
    return buffer;
}

} // namespace

qsizetype CloudSegmentBuffers::room_behind(const QByteArray &buffer)
{
    return buffer.capacity() - const_cast<QByteArray &>(buffer).data_ptr().freeSpaceAtBegin();
}

CloudSegmentBuffers::CloudSegmentBuffers(std::size_t keep)
    : keep_(keep)
{
}

QByteArray CloudSegmentBuffers::take(qsizetype size)
{
    if (size <= 0)
        return {};
    QByteArray buffer;
    {
        const std::lock_guard guard(mutex_);
        keeping_ = true;
        for (auto it = free_.begin(); it != free_.end(); ++it) {
            if (room_behind(*it) >= size && it->capacity() - size <= k_slack_bytes) {
                buffer = std::move(*it);
                free_.erase(it);
                ++counts_.reused;
                break;
            }
        }
        if (buffer.isNull())
            ++counts_.made;
    }
    if (buffer.isNull()) {
        buffer = page_aligned(size);
        desktop::advise_filled_whole(buffer.data(), std::size_t(buffer.size()));
    } else {
        // Within its capacity and shared with nothing: the same memory, no copy.
        buffer.resize(size);
    }
    return buffer;
}

void CloudSegmentBuffers::give_back(QByteArray &buffer)
{
    QByteArray held = std::exchange(buffer, QByteArray());
    if (held.isNull() || held.capacity() <= 0)
        return;
    // `held` outlives the lock, so one not kept is unmapped without holding up other threads.
    const std::lock_guard guard(mutex_);
    if (!held.isDetached()) {
        ++counts_.shared;
    } else if (keeping_ && free_.size() < keep_) {
        free_.push_back(std::move(held));
        ++counts_.kept;
    }
}

void CloudSegmentBuffers::clear()
{
    std::vector<QByteArray> gone;
    const std::lock_guard guard(mutex_);
    keeping_ = false;
    gone.swap(free_);
}

CloudSegmentBuffers::Counts CloudSegmentBuffers::counts() const
{
    const std::lock_guard guard(mutex_);
    return counts_;
}

} // namespace vorlen::native
