/*
 * Builds host memory readings for tests from two byte counts, by default 12 GiB available out of
 * 16 GiB.
 */
#pragma once

#include "native_relay/governor/transfer_host_memory.h"

#include <cstdint>

namespace vf::test_support {

inline constexpr std::uint64_t kMiB = 1024ull * 1024ull;
inline constexpr std::uint64_t kGiB = 1024ull * kMiB;

// A complete, valid host sample: what a healthy machine reports.
[[nodiscard]] inline vorlen::native::TransferHostMemory host_memory(
    std::uint64_t total = 16 * kGiB, std::uint64_t available = 12 * kGiB)
{
    vorlen::native::TransferHostMemory h;
    h.physical_total_bytes = total;
    h.physical_available_bytes = available;
    // All three flags are set, so a test of an incomplete sample clears one afterwards.
    h.host_valid = true;
    h.peers_complete = true;
    h.pressure_complete = true;
    return h;
}

} // namespace vf::test_support
