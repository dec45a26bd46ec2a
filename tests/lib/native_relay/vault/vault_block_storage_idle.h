#pragma once

#include "native_relay/vault/vault_block_storage.h"

#include "support/wait_until.h"

#include <gtest/gtest.h>

namespace vf::test_support {

// The block storage's counters and its keep-or-unmap rule are the process's: a case that reads
// them starts once no earlier case's block is still lent or kept, and its peak from there, so
// it measures its own blocks only. Says what was left when it never came back.
[[nodiscard]] inline ::testing::AssertionResult block_storage_idle(int timeout_ms = 30000)
{
    using vorlen::native::VaultBlockStorage;
    const bool idle = wait_until([] {
        const auto now = VaultBlockStorage::counters();
        return now.lent_regions == 0 && now.kept_regions == 0;
    }, timeout_ms);
    const auto now = VaultBlockStorage::counters();
    if (!idle)
        return ::testing::AssertionFailure()
            << "block storage left by an earlier case: " << now.lent_regions << " regions lent ("
            << now.lent_bytes << " bytes), " << now.kept_regions << " kept (" << now.kept_bytes
            << " bytes)";
    VaultBlockStorage::reset_peak();
    return ::testing::AssertionSuccess();
}

} // namespace vf::test_support
