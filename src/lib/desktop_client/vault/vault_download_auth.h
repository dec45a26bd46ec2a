#pragma once

// Checks a download applies to a prepare-download reply before it unwraps the file key, in
// this order: format descriptor, object id, object version, authenticated format
// expectation, metadata commitment. Each answers nothing when it passes, else its error.

#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault/vault_encrypted_file_format.h"
#include "desktop_client/vault/vault_prepare_download_result.h"

#include <QString>

#include <optional>

namespace vorlen::desktop::vault {

inline constexpr const char *kVaultV1FormatId = "vorlenfile-vault";
inline constexpr const char *kVaultV1ChunkNonceScheme = "fixed-zero32-be64-index-v1";
inline constexpr const char *kVaultV1ManifestAuthAlgorithm = "HMAC-SHA-256";

// The one format the system writes and accepts; the manifest tag is not looked at.
[[nodiscard]] bool is_vault_v1_encrypted_file_format(const VaultEncryptedFileFormat &format);
[[nodiscard]] bool encrypted_file_format_matches(const VaultEncryptedFileFormat &a,
                                                 const VaultEncryptedFileFormat &b);

[[nodiscard]] std::optional<QString> validate_prepared_download_encrypted_file_format(
    const VaultPrepareDownloadResult &result);
[[nodiscard]] std::optional<QString> validate_prepared_download_object_id(
    const VaultPrepareDownloadResult &result, const QString &requested_object_id);
[[nodiscard]] std::optional<QString> validate_prepared_download_object_version(
    const VaultPrepareDownloadResult &result, int expected_object_version);
// expected_format: the format the download was queued with; format_authenticated: whether
// it was authenticated before queueing.
[[nodiscard]] std::optional<QString> validate_authenticated_download_format_expectation(
    const VaultPrepareDownloadResult &result, const VaultEncryptedFileFormat &expected_format,
    bool format_authenticated);
// key: the vault's root directory key or the shared folder's scope key.
[[nodiscard]] std::optional<QString> validate_v1_prepared_download_metadata_commitment(
    const VaultPrepareDownloadResult &result, const VaultObjectUuid &expected_object_uuid,
    const Key32 &key, const VaultIntakeKeyContext &intake_context);

} // namespace vorlen::desktop::vault
