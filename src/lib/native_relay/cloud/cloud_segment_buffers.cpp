#include "native_relay/cloud/cloud_segment_buffers.h"

#include "core/relay_allocator_tuning.h"

#include <utility>

namespace vorlen::native {

namespace {

// A kept buffer serves a smaller ask only this close to its size, so a file's short last
// segment never holds a whole segment's memory beyond what its reservation counts.
constexpr qsizetype k_slack_bytes = 1048576;

} // namespace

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
            if (it->capacity() >= size && it->capacity() - size <= k_slack_bytes) {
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
        buffer = QByteArray(size, Qt::Uninitialized);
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
