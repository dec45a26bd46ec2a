#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vorlen::native {

// The segment-sized buffers of one cloud job, kept for its next segments. A fresh buffer of
// many MiB is fresh memory that the kernel faults in and zeroes page by page every time, which
// cost the cloud path more than one digest pass over the same bytes. Thread-safe: buffers are
// filled and let go on the job's thread and on the pool threads alike.
class CloudSegmentBuffers
{
public:
    explicit CloudSegmentBuffers(std::size_t keep);
    CloudSegmentBuffers(const CloudSegmentBuffers &) = delete;
    CloudSegmentBuffers &operator=(const CloudSegmentBuffers &) = delete;

    // A buffer of `size` bytes that nothing else shares, so its bytes can be written through
    // a pointer taken once; what it holds before it is written is undefined. A buffer made here
    // starts on a page, and resizing it within its room keeps that start.
    [[nodiscard]] QByteArray take(qsizetype size);
    // Keeps `buffer` for a later take, unless another array still shares its bytes (a write or
    // an upload still reading them, which a later taker must never overwrite) or enough are
    // kept. `buffer` is empty afterwards either way.
    void give_back(QByteArray &buffer);
    // Lets go of every buffer kept, and keeps none given back until the next take: a paused or
    // ended job's segments still let go of theirs as their work winds down.
    void clear();

    struct Counts
    {
        std::uint64_t made = 0;
        std::uint64_t reused = 0;
        std::uint64_t kept = 0;
        std::uint64_t shared = 0; // given back while still shared: dropped, never kept
    };
    [[nodiscard]] Counts counts() const;

    // How many bytes `buffer` may grow to from its start without moving.
    [[nodiscard]] static qsizetype room_behind(const QByteArray &buffer);

private:
    mutable std::mutex mutex_;
    const std::size_t keep_;
    bool keeping_ = true;
    std::vector<QByteArray> free_;
    Counts counts_;
};

} // namespace vorlen::native
