#pragma once

#include <cstdint>

namespace vf::test_support {

// Whether this program counts the threads it starts: not under a sanitizer, whose runtime
// already defines pthread_create.
[[nodiscard]] bool thread_creations_counted();
// How many threads this program has started so far, from any thread and any library.
[[nodiscard]] std::uint64_t thread_creations();
// How many of those the calling thread started itself. A pool that runs work handed over from
// another thread grows on the thread that hands the work over, so what a thread's own code
// starts is counted apart from what a busy machine makes a shared pool start.
[[nodiscard]] std::uint64_t thread_creations_from_this_thread();

} // namespace vf::test_support
