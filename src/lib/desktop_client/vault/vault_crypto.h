#pragma once

// Vault key material, metadata and sender notes, file and share-link keys, block encryption
// and name tokens, composed from the client_side_crypto primitives.
//
// Operations returning a record with `ok` and `error` never throw: a failure leaves `ok`
// false and puts the failing primitive's trimmed message, or the operation's own sentence,
// into `error`. Operations returning a plain value throw the primitives' exceptions.

#include "client_side_crypto/vault_encryption.h"
#include "desktop_client/vault/vault_encrypted_metadata.h"
#include "desktop_client/vault/vault_intake_sender_note_envelope.h"
#include "desktop_client/vault/vault_private_search_request.h"
#include "desktop_client/vault/vault_unlock_material.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <span>
#include <utility>

namespace vorlen::desktop::vault {

using vorlen::vault::Bytes;
using vorlen::vault::Key32;

inline constexpr qint64 kVaultBlockPlainMaxBytes = 33554432;
inline constexpr qint64 kVaultBlockTagBytes = 16;
inline constexpr qint64 kVaultBlockCipherMaxBytes = kVaultBlockPlainMaxBytes + kVaultBlockTagBytes;
static_assert(kVaultBlockTagBytes == vorlen::vault::kAeadTagBytes);
inline constexpr qsizetype kVaultMetadataPlainMaxBytes = 262144;

// Arguments that share a representation get their own types, so that passing them in the
// wrong order does not compile.
template <typename Tag, typename T>
struct VaultTypedValue
{
    explicit VaultTypedValue(T v)
        : value(std::move(v))
    {}
    T value;
};

using VaultMetadataGeneration = VaultTypedValue<struct VaultMetadataGenerationTag, int>;
using VaultMetadataSchemaVersion = VaultTypedValue<struct VaultMetadataSchemaVersionTag, int>;
using VaultRecipientKeyVersion = VaultTypedValue<struct VaultRecipientKeyVersionTag, int>;
using VaultObjectUuid = VaultTypedValue<struct VaultObjectUuidTag, QString>;
using VaultFileKeyWrapMode = VaultTypedValue<struct VaultFileKeyWrapModeTag, QString>;
using VaultWrappedFileKeyB64 = VaultTypedValue<struct VaultWrappedFileKeyB64Tag, QString>;
using VaultKeyWrapVersion = VaultTypedValue<struct VaultKeyWrapVersionTag, int>;
using VaultIntakeKeyAlgorithm = VaultTypedValue<struct VaultIntakeKeyAlgorithmTag, int>;

// The size of a stored block: its plaintext plus the 16-byte tag.
struct VaultBlockCiphertextSize
{
    explicit constexpr VaultBlockCiphertextSize(qint64 ciphertext_bytes)
        : bytes(ciphertext_bytes)
    {}
    static constexpr VaultBlockCiphertextSize for_plain_size(qint64 plain_bytes)
    {
        return VaultBlockCiphertextSize(plain_bytes + kVaultBlockTagBytes);
    }
    qint64 bytes;
};

enum class VaultMetadataAead : int {
    v1 = 1, // binds vault, parent, kind, generation and schema version
    v2 = 2, // also binds the object UUID
};

// ---- base64 of key fields ----

// Trimmed Latin-1, standard alphabet; characters outside it are skipped.
Bytes decode_vault_b64(const QString &text);
QString encode_vault_b64(std::span<const std::uint8_t> bytes);

// ---- key material and unlock ----

enum class VaultSecretKind : int {
    passphrase = 0,
    recovery = 1,
};

VaultSecretKind vault_secret_kind_from_string(const QString &text);
QString vault_secret_kind_to_api_value(VaultSecretKind kind);

struct VaultUserKeyMaterialCreateResult
{
    bool ok = false;
    QString error;
    Key32 umk{};
    QString umk_salt_b64;
    QString wrapped_umk_b64;
    QString wrapped_recovery_umk_b64;
    QString wrapped_access_private_key_b64;
    QString access_public_key_b64;
    int umk_wrap_algorithm = 0;
    int access_key_algorithm = 2;
    Bytes access_public_key;
};

// What opens Vault Intake metadata, sender notes and file keys. algorithm 0: no intake key.
struct VaultIntakeKeyContext
{
    Bytes private_key;
    Bytes public_key;
    int algorithm = 0;
};

// An unlocked vault. For a shared folder, root_dir_key holds the folder's scope key.
struct VaultUnlockedKeys
{
    bool ok = false;
    QString error;
    Key32 umk{};
    Key32 root_dir_key{};
    Key32 tmk{};
    Bytes access_public_key;
    int access_key_algorithm = 0;
    bool is_team = false;
    VaultIntakeKeyContext intake;
};

struct VaultUnlockedUserMaterial
{
    bool ok = false;
    QString error;
    Key32 umk{};
    Bytes access_public_key;
    int access_key_algorithm = 0;
};

struct VaultIntakeCreateKeyMaterial
{
    QString public_key_b64;
    QString wrapped_private_key_b64;
    int algorithm = 0;
    Bytes public_key;
    Bytes private_key;
};

// Argon2id at 256 MiB: never call these with the passphrase kind on an interactive thread.
VaultUserKeyMaterialCreateResult create_user_key_material(const QString &password,
                                                          const QString &recovery_phrase);
[[nodiscard]] VaultUnlockedKeys unlock_vault_keys(const VaultUnlockMaterial &material,
                                                  const QString &secret, VaultSecretKind kind);
[[nodiscard]] VaultUnlockedUserMaterial unlock_user_key_material(
    const VaultUnlockMaterial &material, const QString &secret, VaultSecretKind kind);

[[nodiscard]] VaultUnlockedKeys unlock_vault_keys_with_umk(const VaultUnlockMaterial &material,
                                                           const Key32 &umk);
[[nodiscard]] VaultUnlockedKeys unlock_shared_scope_keys_with_umk(
    const VaultUnlockMaterial &material, const VaultScopeUnlockMaterial &scope_material,
    const Key32 &umk);
// protecting_key: the UMK of a personal vault or the TMK of a team vault. Throws.
VaultIntakeCreateKeyMaterial create_vault_intake_key_material(const Key32 &protecting_key);
// Seals a TMK to a member's 1184-byte ML-KEM-768 public key. Throws.
QString seal_team_member_tmk_grant_b64(const Bytes &member_public_key, const Key32 &tmk);

// ---- metadata and sender notes ----

struct VaultMetadataEncryptResult
{
    bool ok = false;
    QString error;
    VaultEncryptedMetadata metadata;
};

struct VaultMetadataDecryptResult
{
    bool ok = false;
    QString error;
    QJsonObject metadata;
};
using VaultMetadataValidationResult = VaultMetadataDecryptResult;

struct VaultIntakeSenderNoteEncryptResult
{
    bool ok = false;
    QString error;
    VaultIntakeSenderNoteEnvelope envelope;
};

struct VaultIntakeSenderNoteDecryptResult
{
    bool ok = false;
    QString error;
    QString note;
};

// client_modified_ms of 0 or less stands for now.
QJsonObject build_vault_metadata_payload(const QString &name, const QString &mime_hint,
                                         qint64 client_modified_ms);

VaultMetadataEncryptResult encrypt_vault_object_metadata(
    const Key32 &root_dir_key, const QJsonObject &payload, const QString &vault_id,
    const QString &parent_object_id, const QString &object_kind,
    VaultMetadataGeneration generation, VaultMetadataSchemaVersion schema_version,
    const VaultObjectUuid &object_uuid, VaultMetadataAead aead_algorithm);

// The same under `metadata_key`, derive_vault_metadata_key(root_dir_key) already, for a caller
// that seals and opens several envelopes of one vault.
VaultMetadataEncryptResult encrypt_vault_object_metadata_with_metadata_key(
    const Key32 &metadata_key, const QJsonObject &payload, const QString &vault_id,
    const QString &parent_object_id, const QString &object_kind,
    VaultMetadataGeneration generation, VaultMetadataSchemaVersion schema_version,
    const VaultObjectUuid &object_uuid, VaultMetadataAead aead_algorithm);

[[nodiscard]] VaultMetadataDecryptResult decrypt_vault_object_metadata(
    const Key32 &root_dir_key, const VaultEncryptedMetadata &encrypted, const QString &vault_id,
    const QString &parent_object_id, const QString &object_kind,
    const VaultIntakeKeyContext &intake_context, const VaultObjectUuid &expected_object_uuid);

// The same for a caller that opens many items under one vault key: `metadata_key` is
// derive_vault_metadata_key(root_dir_key), derived once instead of once per item.
[[nodiscard]] VaultMetadataDecryptResult decrypt_vault_object_metadata_with_metadata_key(
    const Key32 &metadata_key, const VaultEncryptedMetadata &encrypted, const QString &vault_id,
    const QString &parent_object_id, const QString &object_kind,
    const VaultIntakeKeyContext &intake_context, const VaultObjectUuid &expected_object_uuid);

// An envelope's three texts as the bytes their base64 stands for, where a caller keeps them so.
struct VaultEncryptedMetadataBytes
{
    std::span<const std::uint8_t> ciphertext;
    std::span<const std::uint8_t> nonce;
    std::span<const std::uint8_t> wrapped_key;
};

// The same again for an envelope whose texts are held as bytes: its numbers come from
// `encrypted`, whose texts are not read. Opens what the texts would open, with the same errors.
[[nodiscard]] VaultMetadataDecryptResult decrypt_vault_object_metadata_bytes_with_metadata_key(
    const Key32 &metadata_key, const VaultEncryptedMetadata &encrypted,
    const VaultEncryptedMetadataBytes &texts, const QString &vault_id,
    const QString &parent_object_id, const QString &object_kind,
    const VaultIntakeKeyContext &intake_context, const VaultObjectUuid &expected_object_uuid);

[[nodiscard]] VaultMetadataValidationResult validate_vault_object_metadata(
    const Key32 &root_dir_key, const VaultEncryptedMetadata &encrypted, const QString &vault_id,
    const QString &parent_object_id, const QString &object_kind, const QString &local_name,
    const VaultIntakeKeyContext &intake_context, const VaultObjectUuid &expected_object_uuid);

// The same under `metadata_key`, derive_vault_metadata_key(root_dir_key) already.
[[nodiscard]] VaultMetadataValidationResult validate_vault_object_metadata_with_metadata_key(
    const Key32 &metadata_key, const VaultEncryptedMetadata &encrypted, const QString &vault_id,
    const QString &parent_object_id, const QString &object_kind, const QString &local_name,
    const VaultIntakeKeyContext &intake_context, const VaultObjectUuid &expected_object_uuid);

VaultMetadataEncryptResult encrypt_vault_intake_object_metadata(
    const Bytes &intake_public_key, const QJsonObject &payload, const QString &vault_id,
    const QString &object_kind, VaultMetadataGeneration generation,
    VaultMetadataSchemaVersion schema_version, VaultRecipientKeyVersion recipient_key_version,
    const VaultObjectUuid &object_uuid, VaultMetadataAead aead_algorithm);

// Throws on failure; call it only for a non-blank note.
VaultIntakeSenderNoteEncryptResult encrypt_vault_intake_sender_note(
    const Bytes &intake_public_key, const QString &note, const QString &vault_id,
    const VaultObjectUuid &object_uuid, VaultRecipientKeyVersion recipient_key_version);

[[nodiscard]] VaultIntakeSenderNoteDecryptResult decrypt_vault_intake_sender_note(
    const VaultIntakeKeyContext &intake_context, const VaultIntakeSenderNoteEnvelope &envelope,
    const QString &vault_id, const VaultObjectUuid &object_uuid);

// 64 lower-case hex digits, or empty when the metadata records no usable digest.
QString vault_plaintext_sha256_hex_from_metadata(const QJsonObject &metadata);

// ---- file keys, share links and blocks ----

Key32 generate_vault_file_key();
QString wrap_vault_file_key_b64(const Key32 &wrapping_key, const Key32 &file_key);
QString wrap_vault_key_b64(const Key32 &wrapping_key, const Key32 &key);
[[nodiscard]] Key32 unwrap_vault_file_key(const Key32 &wrapping_key, const QString &wrapped_b64);
[[nodiscard]] Key32 unwrap_vault_key_b64(const Key32 &wrapping_key, const QString &wrapped_b64);
QString seal_vault_key_for_vault_intake_b64(const Bytes &intake_public_key, const Key32 &key);
// key: the vault's root directory key or the shared folder's scope key. Throws.
[[nodiscard]] Key32 unwrap_vault_download_file_key(const Key32 &key,
                                                   const VaultIntakeKeyContext &intake_context,
                                                   const VaultFileKeyWrapMode &wrap_mode,
                                                   VaultKeyWrapVersion key_wrap_version,
                                                   VaultIntakeKeyAlgorithm intake_key_algorithm,
                                                   const VaultWrappedFileKeyB64 &wrapped_file_key);

Key32 generate_vault_share_public_locator();
Key32 generate_vault_share_fragment_secret();
Key32 generate_vault_share_guest_key();
Key32 derive_vault_share_public_locator_hash(const Key32 &public_locator);
Key32 derive_vault_share_management_locator_wrap_key(const Key32 &management_key,
                                                     const Key32 &locator_hash);
Key32 derive_vault_share_management_secret_wrap_key(const Key32 &management_key,
                                                    const Key32 &locator_hash);
Key32 derive_vault_share_guest_wrap_key(const Key32 &fragment_secret,
                                        const Key32 &public_locator);
QString vault_key_to_base64(const Key32 &key);
QString vault_key_to_base64url(const Key32 &key);
QString wrap_vault_share_public_metadata_b64(const Key32 &guest_key, const QJsonObject &metadata);

struct VaultFileChunkEncryptResult
{
    bool ok = false;
    QString error;
    QByteArray data; // ciphertext followed by the tag
};

struct VaultFileChunkDecryptResult
{
    bool ok = false;
    QString error;
    QByteArray data; // plaintext
};

// The output must be exactly 16 bytes longer than the plaintext; it may be left partly
// written on failure. `error` is written only on failure. Either may work in place: the output
// (or the decrypted output) may begin at the input's own first byte, but not elsewhere inside it.
[[nodiscard]] bool encrypt_vault_file_chunk_into(const Key32 &file_key, const QString &object_id,
                                                 qint64 block_index,
                                                 std::span<const std::uint8_t> plaintext,
                                                 std::span<std::uint8_t> output, QString *error);
[[nodiscard]] bool decrypt_vault_file_chunk_into(const Key32 &file_key, const QString &object_id,
                                                 qint64 block_index,
                                                 std::span<const std::uint8_t> ciphertext,
                                                 std::span<std::uint8_t> output, QString *error);
VaultFileChunkEncryptResult encrypt_vault_file_chunk(const Key32 &file_key,
                                                     const QString &object_id, qint64 block_index,
                                                     QByteArrayView plaintext);
[[nodiscard]] VaultFileChunkDecryptResult decrypt_vault_file_chunk(
    const Key32 &file_key, const QString &object_id, qint64 block_index,
    QByteArrayView ciphertext, VaultBlockCiphertextSize expected_ciphertext_size);

// The 16 bytes of an object id for block encryption: case, hyphens and braces do not matter.
// Throws std::invalid_argument "Invalid vault object id".
vorlen::vault::Array16 vault_object_id_bytes(const QString &object_id);

// ---- name lookup and private search tokens ----

// NFKC, separators folded to single spaces, trimmed, lower case (normalization version 1).
QString normalize_vault_search_text(const QString &text);
QString make_vault_intake_name_lookup_token_b64();
QString make_vault_name_lookup_token_b64(const Key32 &root_dir_key, const QString &vault_id,
                                         const QString &parent_object_id,
                                         const QString &object_kind, const QString &name);
QJsonObject build_vault_private_search_index(const Key32 &root_dir_key,
                                             const QString &scope_object_id, const QString &name,
                                             const QString &extension);
VaultPrivateSearchRequest build_vault_private_search_query(const Key32 &root_dir_key,
                                                           const QString &scope_object_id,
                                                           const QString &query);

} // namespace vorlen::desktop::vault
