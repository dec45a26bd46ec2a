#pragma once

#include "client_side_crypto/vault_encryption.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault/vault_prepare_download_result.h"
#include "desktop_client/vault/vault_transfer_snapshot.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace vorlen::desktop::vault {

struct VaultDownloadTransferRequest;

inline constexpr std::int64_t kVaultDownloadBlockSize = 33554432;
inline constexpr std::int64_t kVaultDownloadMaxPlainSize = 9007194959775727;
inline constexpr std::int64_t kVaultDownloadMaxBlocks = 268435329;
inline constexpr int kVaultDownloadPageBlocks = 25;

// A failed prepare-download reply worth asking again.
bool retryable_prepare_download_failure(const VaultPrepareDownloadResult &reply);

// One page against the V1 layout rules and the first page; every failure is "Vault download
// metadata is incomplete or unavailable.". Fills `blocks` and `plain_bytes` on success.
std::optional<QString> validate_prepared_download_page(const VaultPrepareDownloadResult &page,
    const VaultPrepareDownloadResult &first, int expected_start,
    std::vector<VaultDownloadBlock> &blocks, std::int64_t &plain_bytes);

// The digest that names a layout across runs: SHA-256 over the label, the object id, the
// three totals and every block's index and sizes, all as big-endian 64-bit numbers.
class VaultDownloadLayoutDigest
{
public:
    VaultDownloadLayoutDigest(const QString &object_id, std::uint64_t plain_size,
        std::uint64_t block_size, std::uint64_t block_count);
    ~VaultDownloadLayoutDigest();
    VaultDownloadLayoutDigest(const VaultDownloadLayoutDigest &) = delete;
    VaultDownloadLayoutDigest &operator=(const VaultDownloadLayoutDigest &) = delete;

    void add_block(std::uint64_t index, std::uint64_t plain_size, std::uint64_t cipher_size);
    // Standard Base64 of the digest; throws "Could not hash the Vault download layout.".
    QString finish();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// What the layout proof hands the download run.
struct VaultDownloadLayoutProof
{
    bool stopped = false; // a pause or cancel came first; nothing was proved
    VaultPrepareDownloadResult layout;
    Key32 file_key {};
    QString layout_digest_b64;
};

// Reads every page of the file's layout and proves it against the manifest tag before any
// block is fetched. Failed replies leave their status, code and category in `snapshot`; a
// retryable one sets `failure_retryable` to 1. Throws with a user-safe text on failure.
VaultDownloadLayoutProof prove_vault_download_layout(VaultClient &client,
    const VaultDownloadTransferRequest &request, const std::function<bool()> &should_stop,
    VaultTransferSnapshot &snapshot, int &failure_retryable);

// What names the download in its resume checkpoint: the first page's format, object id and
// version as compact JSON, keys ascending.
QString vault_download_checkpoint_descriptor_json(const VaultPrepareDownloadResult &layout);

// The request of one page as the download sends it.
VaultPrepareDownloadRequest vault_download_page_request(
    const VaultDownloadTransferRequest &request, int start_block, bool first_page);

} // namespace vorlen::desktop::vault
