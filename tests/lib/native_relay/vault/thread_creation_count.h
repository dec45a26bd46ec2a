#pragma once

#include <cstdint>

namespace vf::test_support {

// Whether this program counts the threads it starts: not under a sanitizer, whose runtime
// already defines pthread_create.
[[nodiscard]] bool thread_creations_counted();
// How many threads this program has started so far, from any thread and any library.
[[nodiscard]] std::uint64_t thread_creations();

} // namespace vf::test_support
