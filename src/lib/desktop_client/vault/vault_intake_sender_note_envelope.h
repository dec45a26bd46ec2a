#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace vorlen::desktop::vault {

// A sender's note sealed to a Vault Intake's public key.
struct VaultIntakeSenderNoteEnvelope
{
    QString ciphertext_b64;
    QString nonce_b64;
    int key_version = 1;
    int schema_version = 1;
    int aead_algorithm = 1;
    QString wrapped_key_b64;
    int wrap_algorithm = 3;
    int recipient_key_version = 1;

    friend bool operator==(const VaultIntakeSenderNoteEnvelope &,
                           const VaultIntakeSenderNoteEnvelope &) = default;
};

// The eight keys: strings as stored, numbers as JSON numbers.
QJsonObject vault_intake_sender_note_envelope_to_json(const VaultIntakeSenderNoteEnvelope &note);
// Strict reader: exactly the eight keys, canonical base64 of the right sizes and the one
// accepted value of every version; anything else gives nothing, so nothing malformed
// reaches the decryption.
std::optional<VaultIntakeSenderNoteEnvelope> vault_intake_sender_note_envelope_from_json(
    const QJsonObject &object);

} // namespace vorlen::desktop::vault
