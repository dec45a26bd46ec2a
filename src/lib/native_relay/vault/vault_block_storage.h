#pragma once

#include <cstdint>

namespace vorlen::native {

class TransferMemoryReservation;

// Committed storage for vault blocks: regions mapped straight from the kernel, so no thread's
// heap keeps a block's memory after it. A region given back is kept for the next block only
// while the blocks still lent out are at least as large; the last one back unmaps them all,
// so a finished transfer leaves the process without any of it.
class VaultBlockStorage
{
public:
    struct Counters
    {
        std::uint64_t lent_regions = 0;
        std::uint64_t lent_bytes = 0;
        std::uint64_t kept_regions = 0;
        std::uint64_t kept_bytes = 0;
        // Totals since the process started.
        std::uint64_t maps = 0;
        std::uint64_t reuses = 0;
        std::uint64_t unmaps = 0;
        // The most bytes mapped at once (lent and kept), since the process started or the
        // last `reset_peak`.
        std::uint64_t peak_bytes = 0;
    };

    static constexpr std::uint64_t max_kept_regions = 64;

    // Lends the reservation a region of at least `bytes` as its committed storage, held until
    // `give_back` or the reservation's end. False, the reservation unchanged, when it is not
    // active, already carries storage or a retained resource, `bytes` is 0 or exceeds what it
    // was granted, or no region could be mapped: the block then makes its own arrays.
    static bool lend(TransferMemoryReservation &reservation, std::uint64_t bytes);
    // Takes a reservation's region back early; nothing may view it any more. True when one
    // was lent to it.
    static bool give_back(TransferMemoryReservation &reservation);
    // True while the reservation carries a region lent here.
    static bool lent_to(const TransferMemoryReservation &reservation);
    static Counters counters();
    // Starts `peak_bytes` afresh from what is mapped now.
    static void reset_peak();
};

} // namespace vorlen::native
