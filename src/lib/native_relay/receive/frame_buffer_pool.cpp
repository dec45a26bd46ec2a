/*
 * Hands out page-aligned blocks as shared pointers whose deleter puts them back on a mutex-guarded
 * idle list. take() reuses the most recently returned block and allocates when the list is empty.
 * The deleter holds the pool weakly, so an outstanding block does not keep the pool alive.
 */
#include "native_relay/receive/frame_buffer_pool.h"

#include <new>

namespace vorlen::native {

std::shared_ptr<FrameBufferPool> FrameBufferPool::create(std::size_t block_bytes, std::size_t max_idle)
{
    // The private constructor rules out std::make_shared, and weak_from_this() in take() needs the
    // pool to be owned by a shared_ptr.
    return std::shared_ptr<FrameBufferPool>(new FrameBufferPool(block_bytes, max_idle));
}

FrameBufferPool::FrameBufferPool(std::size_t block_bytes, std::size_t max_idle)
    : block_bytes_(block_bytes)
    , max_idle_(max_idle)
{
    idle_.reserve(max_idle_);
}

void FrameBufferPool::Release::operator()(char *block) const
{
    ::operator delete[](block, std::align_val_t {block_alignment});
}

std::shared_ptr<char> FrameBufferPool::take()
{
    Block block;
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            block = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    if (!block)
        block.reset(static_cast<char *>(
            ::operator new[](block_bytes_, std::align_val_t {block_alignment}, std::nothrow)));
    if (!block)
        return {};
    const std::weak_ptr<FrameBufferPool> pool = weak_from_this();
    try {
        // A failed control block hands the block to the deleter, which puts it back.
        return std::shared_ptr<char>(block.release(), [pool](char *released) {
            if (const auto alive = pool.lock())
                alive->give_back(released);
            else
                Release {}(released);
        });
    } catch (const std::bad_alloc &) {
        return {};
    }
}

std::size_t FrameBufferPool::idle() const
{
    std::lock_guard lock(mutex_);
    return idle_.size();
}

void FrameBufferPool::give_back(char *block)
{
    // Declared before the lock, so a surplus block is freed after the mutex is released: with
    // max_idle 2 and two blocks idle, a third is dropped here.
    Block owned(block);
    std::lock_guard lock(mutex_);
    // The room was reserved up front, so keeping a block never allocates.
    if (idle_.size() < max_idle_)
        idle_.push_back(std::move(owned));
}

} // namespace vorlen::native
