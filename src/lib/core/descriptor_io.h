#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlen::desktop {

// Writes all `size` bytes to the open descriptor, again after an interrupted or short write;
// false when the descriptor takes no more (its errno tells why, 0 for a write of nothing).
[[nodiscard]] bool write_all_to_descriptor(int descriptor, const void *data, std::size_t size);
// The same at `offset`, leaving the descriptor's own offset where it was.
[[nodiscard]] bool write_all_to_descriptor_at(
    int descriptor, const void *data, std::size_t size, std::int64_t offset);

} // namespace vorlen::desktop
