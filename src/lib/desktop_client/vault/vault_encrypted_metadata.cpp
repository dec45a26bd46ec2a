/*
 * Moves the metadata envelope between its struct and JSON. One shared function reads the ten
 * fields for both readers, and the number reader passed to it makes the result lenient or strict.
 * The strict path then also refuses an envelope without ciphertext or nonce. The strings stay
 * opaque throughout: no base64 is decoded here.
 */
#include "desktop_client/vault/vault_encrypted_metadata.h"

#include "desktop_client/vault/vault_json_readers.h"

namespace vorlen::desktop::vault {

namespace {

using IntReader = int (*)(const QJsonObject &, const QString &, int);

// Both readers take the strings unchanged and differ only in how they read a number.
VaultEncryptedMetadata metadata_read_envelope(const QJsonObject &o, IntReader read_int)
{
    // Each number is read with the field's own initial value as the third argument, so the
    // defaults are kept in the struct alone, for example 1 for metadata_key_version and 0 for
    // metadata_wrap_algorithm.
    VaultEncryptedMetadata m;
    m.ciphertext_b64 = json_plain_string(o, QStringLiteral("ciphertext_b64"));
    m.nonce_b64 = json_plain_string(o, QStringLiteral("nonce_b64"));
    m.metadata_wrapped_key_b64 = json_plain_string(o, QStringLiteral("metadata_wrapped_key_b64"));
    m.metadata_key_version =
        read_int(o, QStringLiteral("metadata_key_version"), m.metadata_key_version);
    m.metadata_generation =
        read_int(o, QStringLiteral("metadata_generation"), m.metadata_generation);
    m.metadata_schema_version =
        read_int(o, QStringLiteral("metadata_schema_version"), m.metadata_schema_version);
    m.metadata_aead_alg = read_int(o, QStringLiteral("metadata_aead_alg"), m.metadata_aead_alg);
    m.metadata_key_source =
        read_int(o, QStringLiteral("metadata_key_source"), m.metadata_key_source);
    m.metadata_wrap_algorithm =
        read_int(o, QStringLiteral("metadata_wrap_algorithm"), m.metadata_wrap_algorithm);
    m.metadata_recipient_key_version = read_int(
        o, QStringLiteral("metadata_recipient_key_version"), m.metadata_recipient_key_version);
    return m;
}

} // namespace

// The key names must stay the same as in metadata_read_envelope, or a written field would not be
// found again on reading.
QJsonObject vault_encrypted_metadata_to_json(const VaultEncryptedMetadata &m)
{
    return QJsonObject{
        {QStringLiteral("ciphertext_b64"), m.ciphertext_b64},
        {QStringLiteral("nonce_b64"), m.nonce_b64},
        {QStringLiteral("metadata_wrapped_key_b64"), m.metadata_wrapped_key_b64},
        {QStringLiteral("metadata_key_version"), m.metadata_key_version},
        {QStringLiteral("metadata_generation"), m.metadata_generation},
        {QStringLiteral("metadata_schema_version"), m.metadata_schema_version},
        {QStringLiteral("metadata_aead_alg"), m.metadata_aead_alg},
        {QStringLiteral("metadata_key_source"), m.metadata_key_source},
        {QStringLiteral("metadata_wrap_algorithm"), m.metadata_wrap_algorithm},
        {QStringLiteral("metadata_recipient_key_version"), m.metadata_recipient_key_version},
    };
}

VaultEncryptedMetadata encrypted_metadata_from_json(const QJsonObject &object)
{
    // Nothing is checked after reading, so a caller must look at the ciphertext and nonce itself
    // before relying on them.
    return metadata_read_envelope(object, json_int_or);
}

std::optional<VaultEncryptedMetadata> vault_encrypted_metadata_from_json(
    const QJsonObject &object)
{
    VaultEncryptedMetadata m = metadata_read_envelope(object, json_strict_int_or);
    // Trimming serves the test only; the returned strings keep any surrounding blanks. The wrapped
    // key is not tested, so an envelope with a blank one is still returned.
    if (m.ciphertext_b64.trimmed().isEmpty() || m.nonce_b64.trimmed().isEmpty())
        return std::nullopt;
    return m;
}

} // namespace vorlen::desktop::vault
