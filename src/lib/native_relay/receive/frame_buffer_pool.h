#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace vorlen::native {

// Equal-sized blocks that go back to their pool when their last holder lets go, so a steady
// stream of equal frames reuses pages already mapped instead of faulting in fresh ones for
// every frame. The pool keeps at most `max_idle` blocks; a block outliving its pool is freed.
// Any thread may take and release blocks. Blocks start on a page boundary, so a file written
// from them can bypass the page cache.
class FrameBufferPool : public std::enable_shared_from_this<FrameBufferPool>
{
public:
    static constexpr std::size_t block_alignment = 4096;

    static std::shared_ptr<FrameBufferPool> create(std::size_t block_bytes, std::size_t max_idle);

    // A block of block_bytes(), an idle one when there is one; empty when memory runs out.
    std::shared_ptr<char> take();
    std::size_t block_bytes() const { return block_bytes_; }
    std::size_t idle() const;

private:
    FrameBufferPool(std::size_t block_bytes, std::size_t max_idle);
    void give_back(char *block);

    struct Release
    {
        void operator()(char *block) const;
    };
    using Block = std::unique_ptr<char[], Release>;

    const std::size_t block_bytes_;
    const std::size_t max_idle_;
    mutable std::mutex mutex_;
    std::vector<Block> idle_;
};

} // namespace vorlen::native
