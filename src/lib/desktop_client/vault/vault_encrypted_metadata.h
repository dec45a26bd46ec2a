#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace vorlen::desktop::vault {

// The envelope of an object's encrypted metadata. The service stores it opaquely; only the
// client's cryptography opens it.
struct VaultEncryptedMetadata
{
    QString ciphertext_b64;
    QString nonce_b64;
    QString metadata_wrapped_key_b64;
    int metadata_key_version = 1;
    int metadata_generation = 1;
    int metadata_schema_version = 1;
    int metadata_aead_alg = 1;
    int metadata_key_source = 1;
    int metadata_wrap_algorithm = 0;
    int metadata_recipient_key_version = 0;

    friend bool operator==(const VaultEncryptedMetadata &, const VaultEncryptedMetadata &) =
        default;
};

// Always all ten keys, strings as stored (never trimmed).
QJsonObject vault_encrypted_metadata_to_json(const VaultEncryptedMetadata &metadata);
// Lenient reader of server replies: numbers may also come as decimal strings; always yields
// an envelope.
VaultEncryptedMetadata encrypted_metadata_from_json(const QJsonObject &object);
// Strict reader of JSON the agent wrote itself: numbers must be JSON numbers, and nothing is
// returned when the ciphertext or nonce is blank.
std::optional<VaultEncryptedMetadata> vault_encrypted_metadata_from_json(
    const QJsonObject &object);

} // namespace vorlen::desktop::vault
