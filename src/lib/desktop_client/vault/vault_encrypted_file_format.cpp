/*
 * Converts the format descriptor to and from JSON. Reading never refuses an object: an unusable
 * version and the presence of the legacy nonce key are recorded in flags for the caller to judge.
 * Writing leaves both flags out, so they do not survive a round trip: a descriptor read with an
 * invalid version is written with version 0, which reads back as valid.
 */
#include "desktop_client/vault/vault_encrypted_file_format.h"

#include "desktop_client/vault/vault_json_readers.h"

#include <cmath>
#include <limits>

namespace vorlen::desktop::vault {

QJsonObject encrypted_file_format_to_json(const VaultEncryptedFileFormat &format)
{
    return QJsonObject{
        {QStringLiteral("format_id"), format.format_id},
        {QStringLiteral("format_version"), format.format_version},
        {QStringLiteral("chunk_nonce_scheme"), format.chunk_nonce_scheme},
        {QStringLiteral("manifest_auth_algorithm"), format.manifest_auth_algorithm},
        {QStringLiteral("manifest_auth_tag_b64"), format.manifest_auth_tag_b64},
    };
}

VaultEncryptedFileFormat encrypted_file_format_from_json(const QJsonObject &object)
{
    VaultEncryptedFileFormat format;
    format.format_id = json_plain_string(object, QStringLiteral("format_id"));
    format.chunk_nonce_scheme = json_plain_string(object, QStringLiteral("chunk_nonce_scheme"));
    format.manifest_auth_algorithm =
        json_plain_string(object, QStringLiteral("manifest_auth_algorithm"));
    format.manifest_auth_tag_b64 =
        json_plain_string(object, QStringLiteral("manifest_auth_tag_b64"));

    // Cleared explicitly because the struct's flag starts as true; a missing, null or text version
    // keeps these values.
    format.format_version = 0;
    format.format_version_valid = false;
    const QJsonValue version = object.value(QStringLiteral("format_version"));
    if (version.isDouble()) {
        const double number = version.toDouble();
        // The range is tested before the cast, since converting an out-of-range double to int is
        // undefined. 1.0 is stored as 1, while 1.5 and 2147483648 leave version 0 and a false
        // flag.
        if (std::isfinite(number) && number == std::trunc(number)
            && number >= std::numeric_limits<int>::min()
            && number <= std::numeric_limits<int>::max()) {
            format.format_version = static_cast<int>(number);
            format.format_version_valid = true;
        }
    }
    format.has_legacy_file_base_nonce =
        object.contains(QStringLiteral("legacy_file_base_nonce_b64"));
    return format;
}

} // namespace vorlen::desktop::vault
