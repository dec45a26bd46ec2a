#pragma once

namespace vorlen::desktop {

// Keeps freed 1 MiB relay messages in the heap instead of giving each back to the kernel and
// faulting the next one in, which holds a relay far below what the machine moves, and keeps
// the threads to two heaps so that what one frees the others reuse. Call it first thing in
// main, before any thread starts. Does nothing without glibc.
void tune_allocator_for_relay_messages();

} // namespace vorlen::desktop
