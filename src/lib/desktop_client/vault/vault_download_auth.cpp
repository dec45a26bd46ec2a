/*
 * Checks a prepare-download response against what the caller asked for and against what the
 * object's encrypted metadata commits to. Each validator returns nullopt to accept and a sentence
 * for the user to refuse. The validators do not call one another, so a caller must run every check
 * it relies on. Two predicates supply the shared notion of a V1 descriptor and of equal
 * descriptors; only the metadata check at the end needs keys.
 */
#include "desktop_client/vault/vault_download_auth.h"

#include "desktop_client/vault/vault_json_readers.h"

#include <QJsonObject>

#include <limits>

namespace vorlen::desktop::vault {

namespace {

const QString kUnsupportedFormat =
    QStringLiteral("Vault encrypted-file format is unsupported or malformed.");
const QString kMetadataUnavailable = QStringLiteral("Vault V1 download metadata is unavailable.");

// Both predicates below go through this test, so a descriptor that fails it does not even match
// itself.
bool usable_descriptor(const VaultEncryptedFileFormat &format)
{
    return format.format_version_valid && !format.has_legacy_file_base_nonce;
}

// "format_version" of the decrypted metadata; -1 when it is missing or not an integer.
int committed_format_version(const QJsonObject &metadata)
{
    qint64 version = 0;
    // The int limits keep the cast below lossless: a version of 2147483648 gives -1 instead of
    // wrapping. The one caller has already required version 1, so -1 ends in a mismatch.
    if (!json_integral_number_in_range(metadata.value(QStringLiteral("format_version")),
                                       std::numeric_limits<int>::min(),
                                       std::numeric_limits<int>::max(), &version))
        return -1;
    return static_cast<int>(version);
}

} // namespace

// The manifest tag is not judged here; it is compared in encrypted_file_format_matches and in the
// metadata commitment check.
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
    // Exact, case-sensitive text comparison without trimming; the tags are compared as base64
    // text, not as decoded bytes.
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
    // Without the empty test, a blank request would match a response that carries a blank id.
    if (!requested.isEmpty() && requested == result.object_id.trimmed())
        return std::nullopt;
    return QStringLiteral("Vault download response did not match the requested object.");
}

std::optional<QString> validate_prepared_download_object_version(
    const VaultPrepareDownloadResult &result, int expected_object_version)
{
    // Versions start at 1 here: 3 and 3 pass, 3 and 4 fail, and two unset zeros are refused
    // although they are equal.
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
    // Equality alone would accept two identical descriptors of another format, for example both
    // with version 2, so each side must also be V1.
    if (is_vault_v1_encrypted_file_format(expected_format)
        && is_vault_v1_encrypted_file_format(result.encrypted_file_format)
        && encrypted_file_format_matches(expected_format, result.encrypted_file_format))
        return std::nullopt;
    return QStringLiteral(
        "Vault download response descriptor did not match the authenticated V1 format "
        "commitment.");
}

std::optional<QString> validate_v1_prepared_download_metadata_commitment(
    const VaultPrepareDownloadResult &result, const VaultObjectUuid &expected_object_uuid,
    const Key32 &key, const VaultIntakeKeyContext &intake_context)
{
    if (!is_vault_v1_encrypted_file_format(result.encrypted_file_format))
        return kUnsupportedFormat;
    if (!result.has_encrypted_metadata)
        return kMetadataUnavailable;
    // The kind is bound into the metadata encryption, so a wrong one makes decryption fail. Only a
    // blank kind becomes "file"; any other is passed on untrimmed.
    const QString object_kind =
        result.object_kind.trimmed().isEmpty() ? QStringLiteral("file") : result.object_kind;
    const VaultMetadataDecryptResult decrypted = decrypt_vault_object_metadata(
        key, result.encrypted_metadata, result.vault_id, result.parent_object_id, object_kind,
        intake_context, expected_object_uuid);
    if (!decrypted.ok) {
        const QString error = decrypted.error.trimmed();
        return error.isEmpty() ? kMetadataUnavailable : error;
    }

    const QJsonObject &m = decrypted.metadata;
    const VaultEncryptedFileFormat &format = result.encrypted_file_format;
    const auto text = [&m](const char *key) {
        return m.value(QLatin1String(key)).toString().trimmed();
    };
    // Metadata sealed under VaultMetadataAead::v1 does not bind the object UUID, so the UUID
    // inside the plaintext is compared as well. A missing or non-string field reads as empty and
    // fails against any non-empty value. Only the metadata side of the format fields is trimmed,
    // so stray spaces in the response's descriptor cause a refusal.
    const bool committed = text("object_uuid") == expected_object_uuid.value.trimmed()
                           && text("format_id") == format.format_id
                           && text("chunk_nonce_scheme") == format.chunk_nonce_scheme
                           && text("manifest_auth_algorithm") == format.manifest_auth_algorithm
                           && text("manifest_auth_tag_b64") == format.manifest_auth_tag_b64
                           && committed_format_version(m) == format.format_version;
    if (!committed)
        return QStringLiteral("Vault V1 download descriptor does not match authenticated metadata.");
    return std::nullopt;
}

} // namespace vorlen::desktop::vault
