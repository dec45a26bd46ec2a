/*
 * Writes a sealed sender note to JSON and reads it back strictly. The reader checks the key set,
 * then the base64 fields, then the fixed version numbers and the recipient key version, and fills
 * the struct only once all have passed. The writer makes none of these checks, so an envelope with
 * unsuitable values can be written but is refused on reading.
 */
#include "desktop_client/vault/vault_intake_sender_note_envelope.h"

#include "desktop_client/vault/vault_json_readers.h"

#include <QByteArray>
#include <QStringList>

#include <limits>

namespace vorlen::desktop::vault {

namespace {

// Must list exactly the keys the writer emits: a key added on one side only would make the reader
// refuse every newly written note.
const QStringList &envelope_keys()
{
    static const QStringList keys{
        QStringLiteral("ciphertext_b64"), QStringLiteral("nonce_b64"),
        QStringLiteral("key_version"),    QStringLiteral("schema_version"),
        QStringLiteral("aead_algorithm"), QStringLiteral("wrapped_key_b64"),
        QStringLiteral("wrap_algorithm"), QStringLiteral("recipient_key_version"),
    };
    return keys;
}

// Re-encoding must give back the exact text, which refuses blanks, line breaks, the URL-safe
// alphabet and missing or extra padding.
bool canonical_base64(const QJsonValue &value, qsizetype min_bytes, qsizetype max_bytes)
{
    if (!value.isString())
        return false;
    const QString text = value.toString();
    // By default fromBase64 skips invalid characters instead of failing, so decoding alone proves
    // little. The limits count decoded bytes, not characters: a 12-byte nonce is 16 characters of
    // text.
    const QByteArray decoded = QByteArray::fromBase64(text.toLatin1());
    if (decoded.size() < min_bytes || decoded.size() > max_bytes)
        return false;
    return QString::fromLatin1(decoded.toBase64()) == text;
}

// The type is tested first, so the text "1" is refused; 1.0 equals 1 and passes.
bool json_number_equals(const QJsonValue &value, double expected)
{
    return value.isDouble() && value.toDouble() == expected;
}

} // namespace

QJsonObject vault_intake_sender_note_envelope_to_json(const VaultIntakeSenderNoteEnvelope &note)
{
    return QJsonObject{
        {QStringLiteral("ciphertext_b64"), note.ciphertext_b64},
        {QStringLiteral("nonce_b64"), note.nonce_b64},
        {QStringLiteral("key_version"), note.key_version},
        {QStringLiteral("schema_version"), note.schema_version},
        {QStringLiteral("aead_algorithm"), note.aead_algorithm},
        {QStringLiteral("wrapped_key_b64"), note.wrapped_key_b64},
        {QStringLiteral("wrap_algorithm"), note.wrap_algorithm},
        {QStringLiteral("recipient_key_version"), note.recipient_key_version},
    };
}

std::optional<VaultIntakeSenderNoteEnvelope> vault_intake_sender_note_envelope_from_json(
    const QJsonObject &o)
{
    const QStringList &keys = envelope_keys();
    // The names in the list are distinct, so an equal count with every name present rules out
    // extra keys. Nine keys fail here, and eight with one misspelled fail in the loop.
    if (o.size() != keys.size())
        return std::nullopt;
    for (const QString &key : keys) {
        if (!o.contains(key))
            return std::nullopt;
    }
    // Both bounds are inclusive. The nonce and the wrapped key have one permitted size each, 1160
    // bytes being 1548 base64 characters for the latter; the ciphertext may vary.
    if (!canonical_base64(o.value(QStringLiteral("nonce_b64")), 12, 12)
        || !canonical_base64(o.value(QStringLiteral("ciphertext_b64")), 16, 8192)
        || !canonical_base64(o.value(QStringLiteral("wrapped_key_b64")), 1160, 1160))
        return std::nullopt;
    // These values equal the struct's defaults. Changing a default without this check would make
    // notes written with it unreadable.
    if (!json_number_equals(o.value(QStringLiteral("key_version")), 1)
        || !json_number_equals(o.value(QStringLiteral("schema_version")), 1)
        || !json_number_equals(o.value(QStringLiteral("aead_algorithm")), 1)
        || !json_number_equals(o.value(QStringLiteral("wrap_algorithm")), 3))
        return std::nullopt;
    // A version beyond 32 bits could not be held, so it is refused rather than read as 0.
    if (!json_integral_number_in_range(o.value(QStringLiteral("recipient_key_version")), 1,
                                       std::numeric_limits<int>::max(), nullptr))
        return std::nullopt;

    VaultIntakeSenderNoteEnvelope note;
    // Trimming changes nothing here, as text that passed canonical_base64 holds no blanks.
    note.ciphertext_b64 = o.value(QStringLiteral("ciphertext_b64")).toString().trimmed();
    note.nonce_b64 = o.value(QStringLiteral("nonce_b64")).toString().trimmed();
    note.wrapped_key_b64 = o.value(QStringLiteral("wrapped_key_b64")).toString().trimmed();
    note.key_version = json_int_or(o, QStringLiteral("key_version"), note.key_version);
    note.schema_version = json_int_or(o, QStringLiteral("schema_version"), note.schema_version);
    note.aead_algorithm = json_int_or(o, QStringLiteral("aead_algorithm"), note.aead_algorithm);
    note.wrap_algorithm = json_int_or(o, QStringLiteral("wrap_algorithm"), note.wrap_algorithm);
    note.recipient_key_version =
        json_int_or(o, QStringLiteral("recipient_key_version"), note.recipient_key_version);
    return note;
}

} // namespace vorlen::desktop::vault
