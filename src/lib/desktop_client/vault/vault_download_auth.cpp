#include "desktop_client/vault/vault_download_auth.h"



namespace vorlen::desktop::vault {

namespace {

const QString kUnsupportedFormat =
    QStringLiteral("Vault encrypted-file format is unsupported or malformed.");

bool usable_descriptor(const VaultEncryptedFileFormat &format)
{
    return format.format_version_valid && !format.has_legacy_file_base_nonce;
}

} // namespace

bool is_vault_v1_encrypted_file_format(const VaultEncryptedFileFormat &format)
{
    return usable_descriptor(format) && format.format_id == QLatin1String(kVaultV1FormatId)
           && format.format_version == 1
           && format.chunk_nonce_scheme == QLatin1String(kVaultV1ChunkNonceScheme)
           && format.manifest_auth_algorithm == QLatin1String(kVaultV1ManifestAuthAlgorithm);
}

bool encrypted_file_format_matches(const VaultEncryptedFileFormat &a,
                                   const VaultEncryptedFileFormat &b)
{
    return usable_descriptor(a) && usable_descriptor(b) && a.format_id == b.format_id
           && a.format_version == b.format_version && a.chunk_nonce_scheme == b.chunk_nonce_scheme
           && a.manifest_auth_algorithm == b.manifest_auth_algorithm
           && a.manifest_auth_tag_b64 == b.manifest_auth_tag_b64;
}

std::optional<QString> validate_prepared_download_encrypted_file_format(
    const VaultPrepareDownloadResult &result)
{
    if (!result.has_encrypted_file_format || !result.encrypted_file_format_is_object)
        return QStringLiteral("Vault encrypted-file format descriptor is invalid.");
    if (!is_vault_v1_encrypted_file_format(result.encrypted_file_format))
        return kUnsupportedFormat;
    return std::nullopt;
}

std::optional<QString> validate_prepared_download_object_id(
    const VaultPrepareDownloadResult &result, const QString &requested_object_id)
{
    const QString requested = requested_object_id.trimmed();
    if (!requested.isEmpty() && requested == result.object_id.trimmed())
        return std::nullopt;
    return QStringLiteral("Vault download response did not match the requested object.");
}

std::optional<QString> validate_prepared_download_object_version(
    const VaultPrepareDownloadResult &result, int expected_object_version)
{
    if (expected_object_version > 0 && result.object_version > 0
        && expected_object_version == result.object_version)
        return std::nullopt;
    return QStringLiteral("Vault download object version did not match the authenticated object.");
}

std::optional<QString> validate_authenticated_download_format_expectation(
    const VaultPrepareDownloadResult &result, const VaultEncryptedFileFormat &expected_format,
    bool format_authenticated)
{
    if (!format_authenticated)
        return QStringLiteral(
            "Vault download format was not authenticated before the download was queued.");
    if (is_vault_v1_encrypted_file_format(expected_format)
        && is_vault_v1_encrypted_file_format(result.encrypted_file_format)
        && encrypted_file_format_matches(expected_format, result.encrypted_file_format))
        return std::nullopt;
    return QStringLiteral(
        "Vault download response descriptor did not match the authenticated V1 format "
        "commitment.");
}

} // namespace vorlen::desktop::vault
