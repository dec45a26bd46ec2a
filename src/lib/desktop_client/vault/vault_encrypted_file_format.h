#pragma once

#include <QJsonObject>
#include <QString>

namespace vorlen::desktop::vault {

// The block-encryption format descriptor of a stored vault file.
struct VaultEncryptedFileFormat
{
    QString format_id;
    int format_version = 0;
    QString chunk_nonce_scheme;
    QString manifest_auth_algorithm;
    QString manifest_auth_tag_b64;
    // "format_version" was a whole JSON number within 32 signed bits.
    bool format_version_valid = true;
    // The object carried "legacy_file_base_nonce_b64", whatever its value.
    bool has_legacy_file_base_nonce = false;

    friend bool operator==(const VaultEncryptedFileFormat &, const VaultEncryptedFileFormat &) =
        default;
};

// The five descriptor keys; "format_version" as stored even when it was not valid.
QJsonObject encrypted_file_format_to_json(const VaultEncryptedFileFormat &format);
// Reader of a descriptor in a server reply: strings untrimmed, the two flags derived.
VaultEncryptedFileFormat encrypted_file_format_from_json(const QJsonObject &object);

} // namespace vorlen::desktop::vault
