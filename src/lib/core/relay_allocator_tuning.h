#pragma once

#include <cstddef>

namespace vorlen::desktop {

// Blocks up to this size grow the heap when it has no room for them and stay there once freed;
// a larger one the heap has no room for is mapped on its own instead and goes back to the
// kernel when it is freed. A 1 MiB message with its header fits.
inline constexpr std::size_t kLargestHeapBlock = std::size_t(1024 + 64) * 1024;

// Keeps freed 1 MiB relay messages in the heap instead of giving each back to the kernel and
// faulting the next one in, which holds a relay far below what the machine moves, and keeps
// the threads to as many heaps as the process has cores (two to four), so that what one frees
// the others reuse. Call it first thing in main, before any thread starts. Does nothing without
// glibc.
void tune_allocator_for_relay_messages();

// With the trim threshold above, the heap keeps what one large piece of work freed at once (a
// sync pass's tables, a big listing's reply), spread over its arenas, through the idle time that
// follows. After work over more than a couple of thousand items, hand it back to the kernel.
void return_freed_heap_after(std::size_t items);
// The same, whatever the size of the work.
void return_freed_heap();

} // namespace vorlen::desktop
