#pragma once

#include "desktop_client/vault/vault_prepare_download_result.h"
#include "native_relay/vault/vault_block_stage.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

namespace vorlen::desktop::vault {

inline constexpr std::int64_t kVaultLargestCipherBlock = 33554448;

// One block GET as the download pipeline receives it.
struct VaultDownloadedBlock
{
    bool ok = false;
    bool stopped = false;
    bool retryable = false;
    QString error;
    std::shared_ptr<const native::VaultBlockBuffer> buffer;
};

struct VaultBlockGetInput
{
    int timeout_ms = 15000;
    bool allow_local_http = false;
    QString transfer_id; // for the log line only
    VaultDownloadBlock block;
};

// Fetches one encrypted block, held to its exact size, on the calling (pool) thread: a
// connection of its own, no cookie, no redirect, no compression asked for. The ciphertext lands
// in the block's committed storage when it has one, else in a buffer counted against the
// block's memory. Ends within about 10 ms of a raised stop flag.
VaultDownloadedBlock vault_get_block(const VaultBlockGetInput &input,
    const std::shared_ptr<native::VaultBlockMemory> &memory,
    const std::shared_ptr<native::TransferStageStop> &stop, const std::atomic_bool &pool_cancel);

} // namespace vorlen::desktop::vault
