// Metadata envelopes and Vault Intake sender notes.

#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault/vault_crypto_internal.h"
#include "desktop_client/vault/vault_json_readers.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QTimeZone>

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

namespace vorlen::desktop::vault {

using namespace vorlen::vault;
using detail::bytes_view;
using detail::fail;
using detail::guarded_result;

namespace {

constexpr qsizetype kMetadataCipherMaxBytes = kVaultMetadataPlainMaxBytes + 16;
// The base64 length of the largest ciphertext with its tag.
constexpr qsizetype kMetadataCipherMaxB64Chars = (kMetadataCipherMaxBytes + 2) / 3 * 4;
// Worked out: 256 KiB is 262144 bytes, the GCM tag makes it 262160, and 87387 groups of four
// characters give 349548.
static_assert(kMetadataCipherMaxB64Chars == 349548);
// Counted in UTF-16 units, as QString::size does, so a character outside the basic plane counts as
// two.
constexpr qsizetype kSenderNoteMaxChars = 1000;
constexpr std::size_t kCryptoMlKem768PublicKeyBytes = 1184;
constexpr const char *kMetadataLimitText = "Vault metadata exceeds the 256 KiB limit";

// The identity that a metadata envelope is tied to. It is not stored in the envelope but
// authenticated with it, so a reader has to supply the same values, and an envelope moved to
// another vault, parent or kind does not open.
struct MetadataBinding
{
    QString vault_id;
    QString object_uuid; // version 2 only
    QString parent_object_id;
    QString object_kind;
};

// A text's UTF-8 bytes; an identifier or kind in plain ASCII is converted on the stack.
class Utf8Field
{
public:
    // Texts of up to 64 UTF-16 units are tried on the stack; a UUID of 36 characters fits. The
    // source text is not needed after construction, since the view points into this object's own
    // storage.
    explicit Utf8Field(const QString &text)
    {
        const qsizetype size = text.size();
        if (size <= static_cast<qsizetype>(m_small.size())) {
            qsizetype i = 0;
            for (; i < size; ++i) {
                const char16_t c = text.at(i).unicode();
                // One character beyond ASCII abandons the partial copy, and the whole text is
                // converted again on the heap. The half-filled buffer is never viewed, because `i`
                // has not reached `size`.
                if (c >= 0x80)
                    break;
                m_small[static_cast<std::size_t>(i)] = static_cast<char>(c);
            }
            if (i == size) {
                m_view = std::string_view(m_small.data(), static_cast<std::size_t>(size));
                return;
            }
        }
        m_heap = text.toUtf8();
        m_view = bytes_view(m_heap);
    }
    // A copied view would still point into the source object's buffer, so copying is ruled out.
    Utf8Field(const Utf8Field &) = delete;
    Utf8Field &operator=(const Utf8Field &) = delete;

    [[nodiscard]] std::string_view view() const { return m_view; }

private:
    std::array<char, 64> m_small{};
    QByteArray m_heap;
    std::string_view m_view;
};

// Builds the bytes that are authenticated but not encrypted. Sealing and opening both call it, and
// they must agree on every field. Algorithm 1 leaves the object UUID out, which is why
// open_object_metadata compares the UUID in the plaintext; algorithm 2 includes it.
Bytes metadata_aad(int aead_algorithm, const MetadataBinding &binding, int generation,
                   int schema_version)
{
    const Utf8Field vault_id(binding.vault_id);
    const Utf8Field uuid(binding.object_uuid);
    const Utf8Field parent(binding.parent_object_id);
    const Utf8Field kind(binding.object_kind);
    // Stored envelopes may carry 0 or less; both sides authenticate those as 1.
    const auto gen = static_cast<std::uint64_t>(std::max(generation, 1));
    const auto schema = static_cast<std::uint64_t>(std::max(schema_version, 1));
    switch (aead_algorithm) {
    case 1:
        return make_vault_metadata_aad(vault_id.view(), parent.view(), kind.view(), gen, schema);
    case 2:
        return make_vault_metadata_v2_aad(vault_id.view(), uuid.view(), parent.view(),
                                          kind.view(), gen, schema);
    default:
        // An unknown algorithm number in a stored envelope stops here, before any decryption.
        fail("Unsupported Vault metadata AEAD algorithm");
    }
}

struct PreparedPlaintext
{
    Bytes bytes;
    int schema_version = 1;
};

// Settles the schema version and serializes the payload. A whole number in the payload wins over
// the argument, and anything below 2 becomes 1: payload 3 with argument 1 gives 3, a payload
// holding the string "3" is ignored in favour of the argument, and -5 gives 1. The payload is
// taken by value, so the caller's object does not change.
PreparedPlaintext prepare_metadata_plaintext(QJsonObject payload, int schema_argument,
                                             int aead_algorithm, const QString &object_uuid)
{
    qint64 stored = 0;
    int schema = schema_argument;
    if (json_integral_number_in_range(payload.value(QStringLiteral("metadata_schema_version")),
                                      std::numeric_limits<int>::min(),
                                      std::numeric_limits<int>::max(), &stored))
        schema = static_cast<int>(stored);
    if (schema < 2)
        schema = 1;
    // Written back so that the version inside the plaintext equals the one that is authenticated
    // and stored in the envelope.
    payload.insert(QStringLiteral("metadata_schema_version"), schema);
    if (aead_algorithm == 2) {
        if (!detail::is_canonical_uuid_v4(object_uuid))
            fail("Vault metadata V2 object UUID is invalid");
        // Version 2 carries the UUID inside the plaintext as well, and the reader requires it to
        // equal the expected one.
        payload.insert(QStringLiteral("object_uuid"), object_uuid);
    }
    const QByteArray json = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    // Measured after the inserts above, because they add to the size, and in UTF-8 bytes rather
    // than characters.
    if (json.size() > kVaultMetadataPlainMaxBytes)
        fail(kMetadataLimitText);
    return {detail::to_bytes(json), schema};
}

// The one place where object metadata is encrypted, for vault keys and intake keys alike. It fills
// the envelope for a vault key; the intake variant overwrites the key fields afterwards.
VaultEncryptedMetadata seal_metadata(const Key32 &key, const QJsonObject &payload,
                                     const MetadataBinding &binding, int generation,
                                     int schema_argument, int aead_algorithm)
{
    const PreparedPlaintext plaintext =
        prepare_metadata_plaintext(payload, schema_argument, aead_algorithm, binding.object_uuid);
    // A fresh nonce for each seal: AES-GCM loses its protection when a nonce repeats under the
    // same key, and the derived metadata key is shared by many objects.
    const Bytes nonce = random_bytes(kMetadataNonceBytes);
    // The raised value goes both into the authenticated data and into the envelope, so a
    // generation of 0 is stored and read back as 1.
    const int stored_generation = std::max(generation, 1);
    const Bytes aad =
        metadata_aad(aead_algorithm, binding, stored_generation, plaintext.schema_version);
    const Bytes ciphertext = encrypt_vault_metadata_aes_256_gcm(key, nonce, plaintext.bytes, aad);
    // A seal that would not open to its own bytes under this key and binding never leaves here:
    // the raw open is all of a reader's check that can fail for what was sealed a moment ago.
    if (decrypt_vault_metadata_aes_256_gcm(key, nonce, ciphertext, aad) != plaintext.bytes)
        fail("Vault metadata did not open after sealing");

    VaultEncryptedMetadata envelope;
    envelope.ciphertext_b64 = encode_vault_b64(ciphertext);
    envelope.nonce_b64 = encode_vault_b64(nonce);
    envelope.metadata_key_version = 1;
    envelope.metadata_generation = stored_generation;
    envelope.metadata_schema_version = plaintext.schema_version;
    envelope.metadata_aead_alg = aead_algorithm;
    // Source 1 means the key derived from the root directory key. No key is wrapped into the
    // envelope then, so the wrap algorithm and the recipient version stay 0.
    envelope.metadata_key_source = 1;
    envelope.metadata_wrap_algorithm = 0;
    envelope.metadata_recipient_key_version = 0;
    return envelope;
}

Bytes span_bytes(std::span<const std::uint8_t> bytes)
{
    return Bytes(bytes.begin(), bytes.end());
}

// `derived_metadata_key`, when given, is derive_vault_metadata_key(root_dir_key) already;
// `texts`, when given, holds the envelope's texts as bytes.
Key32 metadata_key(const Key32 &root_dir_key, const VaultEncryptedMetadata &encrypted,
                   const VaultIntakeKeyContext &intake_context,
                   const Key32 *derived_metadata_key = nullptr,
                   const VaultEncryptedMetadataBytes *texts = nullptr)
{
    // Source 2 is metadata written by an intake uploader: each envelope brings its own key, sealed
    // to the intake's public key, and the root directory key plays no part. The context's
    // algorithm may be 0, which counts as undeclared and is let through.
    if (encrypted.metadata_key_source == 2) {
        if (encrypted.metadata_wrap_algorithm != 3)
            fail("Unsupported Vault Intake metadata wrap algorithm");
        if (intake_context.algorithm != 0 && intake_context.algorithm != 2)
            fail("Vault Intake metadata is not wrapped for ML-KEM-768");
        if (intake_context.private_key.empty())
            fail("Vault Intake private key is unavailable");
        return unseal_key_with_ml_kem_768_private_key(
            intake_context.private_key,
            texts ? span_bytes(texts->wrapped_key)
                  : decode_vault_b64(encrypted.metadata_wrapped_key_b64));
    }
    // A caller that opens many objects passes the derived key once and saves a derivation for
    // each.
    if (encrypted.metadata_key_source == 1)
        return derived_metadata_key ? *derived_metadata_key : derive_vault_metadata_key(root_dir_key);
    fail("Unsupported Vault metadata key source");
}

bool lower_hex_char(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
}

// Returns 64 lower-case hex digits or an empty string. Digits in upper case or split by blanks are
// accepted, so "AB CD" followed by 60 more digits passes; 63 digits or one other letter do not.
QString lower_hex_digest(const QString &text)
{
    // As written by this client: nothing to strip or fold.
    if (text.size() == 64 && std::all_of(text.cbegin(), text.cend(), lower_hex_char))
        return text;
    QString hex = text.trimmed();
    hex.remove(QLatin1Char(' '))
        .remove(QLatin1Char('\t'))
        .remove(QLatin1Char('\n'))
        .remove(QLatin1Char('\r'));
    hex = hex.toLower();
    const bool all_hex = std::all_of(hex.cbegin(), hex.cend(), lower_hex_char);
    return hex.size() == 64 && all_hex ? hex : QString();
}

// Turns a 32-byte digest into the same lower-case hex form, two digits a byte with the high half
// first: 0xaf becomes "af". Any other length gives an empty string, so a truncated digest is not
// passed on as a short one.
QString hex_of_b64_digest(const QString &text)
{
    const Bytes digest = decode_vault_b64(text);
    if (digest.size() != 32)
        return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    QString hex(64, Qt::Uninitialized);
    QChar *out = hex.data();
    for (const std::uint8_t byte : digest) {
        *out++ = QLatin1Char(kDigits[byte >> 4]);
        *out++ = QLatin1Char(kDigits[byte & 0xf]);
    }
    return hex;
}

} // namespace

QJsonObject build_vault_metadata_payload(const QString &name, const QString &mime_hint,
                                         qint64 client_modified_ms)
{
    const QString trimmed = name.trimmed();
    const qsizetype dot = trimmed.lastIndexOf(QLatin1Char('.'));
    // The dot must have text on both sides. ".profile" and "notes." keep their full name as the
    // base name and get no extension; "archive.tar.gz" splits into "archive.tar" and "gz".
    const bool has_extension = dot > 0 && dot < trimmed.size() - 1;
    // A time of 0 or less counts as unknown and is replaced by the current time, so two calls
    // without a time give different payloads.
    const QDateTime modified =
        client_modified_ms > 0
            ? QDateTime::fromMSecsSinceEpoch(client_modified_ms, QTimeZone::utc())
            : QDateTime::currentDateTimeUtc();
    return QJsonObject{
        {QStringLiteral("name"), trimmed},
        {QStringLiteral("base_name"), has_extension ? trimmed.left(dot) : trimmed},
        {QStringLiteral("extension"), has_extension ? trimmed.mid(dot + 1) : QString()},
        {QStringLiteral("mime_hint"), mime_hint},
        {QStringLiteral("client_modified_at"),
         modified.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"))},
        {QStringLiteral("metadata_schema_version"), 1},
    };
}

// Derives the metadata key and hands over to the variant below. That one has its own guard and
// reports failures through its result, so the outer guard is there for the derivation itself.
VaultMetadataEncryptResult encrypt_vault_object_metadata(
    const Key32 &root_dir_key, const QJsonObject &payload, const QString &vault_id,
    const QString &parent_object_id, const QString &object_kind,
    VaultMetadataGeneration generation, VaultMetadataSchemaVersion schema_version,
    const VaultObjectUuid &object_uuid, VaultMetadataAead aead_algorithm)
{
    return guarded_result<VaultMetadataEncryptResult>(
        QStringLiteral("Could not encrypt Vault metadata."), [&](auto &r) {
            const detail::ScopedKey key(derive_vault_metadata_key(root_dir_key));
            r = encrypt_vault_object_metadata_with_metadata_key(
                key.get(), payload, vault_id, parent_object_id, object_kind, generation,
                schema_version, object_uuid, aead_algorithm);
        });
}

// For callers that already hold the derived key, such as when sealing many objects of one vault.
// Passing the root directory key here by mistake would still seal, but readers that derive the key
// could not open the result.
VaultMetadataEncryptResult encrypt_vault_object_metadata_with_metadata_key(
    const Key32 &metadata_key, const QJsonObject &payload, const QString &vault_id,
    const QString &parent_object_id, const QString &object_kind,
    VaultMetadataGeneration generation, VaultMetadataSchemaVersion schema_version,
    const VaultObjectUuid &object_uuid, VaultMetadataAead aead_algorithm)
{
    return guarded_result<VaultMetadataEncryptResult>(
        QStringLiteral("Could not encrypt Vault metadata."), [&](auto &r) {
            const MetadataBinding binding{vault_id, object_uuid.value, parent_object_id,
                                          object_kind};
            r.metadata = seal_metadata(metadata_key, payload, binding, generation.value,
                                       schema_version.value, static_cast<int>(aead_algorithm));
            r.ok = true;
        });
}

// Seals metadata for someone who can write to the intake but not read the vault: after this call
// only the holder of the intake's private key can recover the metadata key.
VaultMetadataEncryptResult encrypt_vault_intake_object_metadata(
    const Bytes &intake_public_key, const QJsonObject &payload, const QString &vault_id,
    const QString &object_kind, VaultMetadataGeneration generation,
    VaultMetadataSchemaVersion schema_version, VaultRecipientKeyVersion recipient_key_version,
    const VaultObjectUuid &object_uuid, VaultMetadataAead aead_algorithm)
{
    return guarded_result<VaultMetadataEncryptResult>(
        QStringLiteral("Could not encrypt Vault Intake metadata."), [&](auto &r) {
            if (intake_public_key.empty())
                fail("Vault Intake public key is missing.");
            // The uploader holds no vault key: a fresh key, sealed to the intake's key pair.
            const detail::ScopedKey key(generate_random_key_32());
            // The parent is bound as empty, and open_object_metadata does the same for key source
            // 2. A real parent here would make the envelope impossible to open.
            const MetadataBinding binding{vault_id, object_uuid.value, QString(), object_kind};
            r.metadata = seal_metadata(key.get(), payload, binding, generation.value,
                                       schema_version.value, static_cast<int>(aead_algorithm));
            // These fields can be set after sealing because they are not part of the authenticated
            // data, which covers only the binding, the generation and the schema version. They
            // must replace the values for a vault key, or the reader would derive a key instead of
            // unsealing this one.
            r.metadata.metadata_wrapped_key_b64 =
                encode_vault_b64(seal_key_to_ml_kem_768_public_key(intake_public_key, key.get()));
            r.metadata.metadata_key_source = 2;
            r.metadata.metadata_wrap_algorithm = 3;
            // A missing or negative recipient version is stored as 1, unlike in the sender note,
            // where it is refused.
            r.metadata.metadata_recipient_key_version = std::max(recipient_key_version.value, 1);
            r.ok = true;
        });
}

// `texts`, when given, holds the envelope's texts as bytes, and its own texts are not read.
static VaultMetadataDecryptResult open_object_metadata(
    const Key32 &root_dir_key, const Key32 *derived_metadata_key,
    const VaultEncryptedMetadata &encrypted, const VaultEncryptedMetadataBytes *texts,
    const QString &vault_id, const QString &parent_object_id, const QString &object_kind,
    const VaultIntakeKeyContext &intake_context, const VaultObjectUuid &expected_object_uuid)
{
    // All variants of opening metadata end here. The steps are: find the key, bound the size,
    // rebuild the authenticated data, decrypt, parse, and compare the object UUID. The payload is
    // handed out only after the last check.
    return guarded_result<VaultMetadataDecryptResult>(
        QStringLiteral("Metadata unavailable"), [&](auto &r) {
            const detail::ScopedKey key(metadata_key(root_dir_key, encrypted, intake_context,
                                                     derived_metadata_key, texts));
            // Intake uploaders know no parent folder, so their metadata binds an empty one.
            const QString bound_parent =
                encrypted.metadata_key_source == 2 ? QString() : parent_object_id;

            // Bytes past the limit are exactly those whose base64 is past it.
            if (!texts && encrypted.ciphertext_b64.size() > kMetadataCipherMaxB64Chars)
                fail(kMetadataLimitText);
            const Bytes ciphertext = texts ? span_bytes(texts->ciphertext)
                                           : decode_vault_b64(encrypted.ciphertext_b64);
            // Needed besides the check on the text length. It covers input that came as bytes, and
            // also 262161 bytes, one too many, whose base64 has the same 349548 characters as the
            // largest allowed ciphertext.
            if (static_cast<qsizetype>(ciphertext.size()) > kMetadataCipherMaxBytes)
                fail(kMetadataLimitText);

            const QString &expected_uuid = expected_object_uuid.value;
            // Checked early because version 2 authenticates the UUID: without a proper one the
            // decryption could only fail, with a less helpful message.
            if (encrypted.metadata_aead_alg == 2 && !detail::is_canonical_uuid_v4(expected_uuid))
                fail("Vault metadata V2 requires an expected object UUID");
            const MetadataBinding binding{vault_id, expected_uuid, bound_parent, object_kind};
            const Bytes aad = metadata_aad(encrypted.metadata_aead_alg, binding,
                                           encrypted.metadata_generation,
                                           encrypted.metadata_schema_version);
            // GCM verifies the tag over the ciphertext and the authenticated data, so a wrong key,
            // vault, parent, kind, generation or schema version fails here, before anything is
            // parsed.
            const Bytes plaintext = decrypt_vault_metadata_aes_256_gcm(
                key.get(),
                texts ? span_bytes(texts->nonce) : decode_vault_b64(encrypted.nonce_b64),
                ciphertext, aad);

            QJsonParseError parse_error{};
            // Parsed in place: the document keeps copies of what it reads.
            const QJsonDocument document = QJsonDocument::fromJson(
                QByteArray::fromRawData(reinterpret_cast<const char *>(plaintext.data()),
                                        static_cast<qsizetype>(plaintext.size())),
                &parse_error);
            // A valid JSON array is refused too, since the fields below are looked up by name.
            if (parse_error.error != QJsonParseError::NoError || !document.isObject())
                fail("Vault metadata JSON is invalid");
            const QJsonObject metadata = document.object();

            const QString stored_uuid = metadata.value(QStringLiteral("object_uuid")).toString();
            // Version 2 demands an exact match. Version 1 does not authenticate the UUID, so it is
            // compared only when the caller expects one: a file must then carry it, while another
            // kind may lack it but must not carry a different one. A version 1 folder without a
            // UUID passes, a version 1 file without one fails.
            bool bound = true;
            if (encrypted.metadata_aead_alg == 2) {
                bound = stored_uuid == expected_uuid;
            } else if (!expected_uuid.trimmed().isEmpty()
                       && (object_kind == QLatin1String("file")
                           || !stored_uuid.trimmed().isEmpty())) {
                bound = stored_uuid.trimmed() == expected_uuid.trimmed();
            }
            if (!bound)
                fail("Vault metadata object binding failed");
            r.metadata = metadata;
            r.ok = true;
        });
}

// Takes the root directory key and derives the metadata key on each call, unless the envelope
// brings its own sealed key.
VaultMetadataDecryptResult decrypt_vault_object_metadata(
    const Key32 &root_dir_key, const VaultEncryptedMetadata &encrypted, const QString &vault_id,
    const QString &parent_object_id, const QString &object_kind,
    const VaultIntakeKeyContext &intake_context, const VaultObjectUuid &expected_object_uuid)
{
    return open_object_metadata(root_dir_key, nullptr, encrypted, nullptr, vault_id,
                                parent_object_id, object_kind, intake_context,
                                expected_object_uuid);
}

VaultMetadataDecryptResult decrypt_vault_object_metadata_with_metadata_key(
    const Key32 &metadata_key, const VaultEncryptedMetadata &encrypted, const QString &vault_id,
    const QString &parent_object_id, const QString &object_kind,
    const VaultIntakeKeyContext &intake_context, const VaultObjectUuid &expected_object_uuid)
{
    // The root key is read only to derive the metadata key, which is given here.
    return open_object_metadata(Key32{}, &metadata_key, encrypted, nullptr, vault_id,
                                parent_object_id, object_kind, intake_context,
                                expected_object_uuid);
}

// For envelopes whose ciphertext, nonce and wrapped key are at hand as bytes. The algorithm,
// generation, schema and key source are still read from `encrypted`, so both arguments must
// describe the same envelope.
VaultMetadataDecryptResult decrypt_vault_object_metadata_bytes_with_metadata_key(
    const Key32 &metadata_key, const VaultEncryptedMetadata &encrypted,
    const VaultEncryptedMetadataBytes &texts, const QString &vault_id,
    const QString &parent_object_id, const QString &object_kind,
    const VaultIntakeKeyContext &intake_context, const VaultObjectUuid &expected_object_uuid)
{
    return open_object_metadata(Key32{}, &metadata_key, encrypted, &texts, vault_id,
                                parent_object_id, object_kind, intake_context,
                                expected_object_uuid);
}

namespace {

// Turns a decryption into a check against a local item. The metadata is moved into the result only
// when everything matched, so a failed check hands out none.
VaultMetadataValidationResult validation_of(VaultMetadataDecryptResult decrypted,
                                            const QString &local_name)
{
    VaultMetadataValidationResult result;
    if (!decrypted.ok) {
        result.error = decrypted.error.trimmed().isEmpty()
                           ? QStringLiteral("Encrypted Vault metadata is not readable.")
                           : decrypted.error;
        return result;
    }
    const QString expected_name = local_name.trimmed();
    // An empty local name skips the comparison. Otherwise both names are trimmed and compared with
    // case: "Report.pdf " matches "Report.pdf", but "report.pdf" does not.
    if (!expected_name.isEmpty()
        && decrypted.metadata.value(QStringLiteral("name")).toString().trimmed()
               != expected_name) {
        result.error = QStringLiteral("Encrypted Vault metadata name does not match the local item.");
        return result;
    }
    result.ok = true;
    result.metadata = std::move(decrypted.metadata);
    return result;
}

} // namespace

// Confirms that an envelope can be read under the given key and binding and that it names the
// expected item. Derives the key from the root directory key; the variant below takes the derived
// key.
VaultMetadataValidationResult validate_vault_object_metadata(
    const Key32 &root_dir_key, const VaultEncryptedMetadata &encrypted, const QString &vault_id,
    const QString &parent_object_id, const QString &object_kind, const QString &local_name,
    const VaultIntakeKeyContext &intake_context, const VaultObjectUuid &expected_object_uuid)
{
    return validation_of(decrypt_vault_object_metadata(root_dir_key, encrypted, vault_id,
                                                       parent_object_id, object_kind,
                                                       intake_context, expected_object_uuid),
                         local_name);
}

VaultMetadataValidationResult validate_vault_object_metadata_with_metadata_key(
    const Key32 &metadata_key, const VaultEncryptedMetadata &encrypted, const QString &vault_id,
    const QString &parent_object_id, const QString &object_kind, const QString &local_name,
    const VaultIntakeKeyContext &intake_context, const VaultObjectUuid &expected_object_uuid)
{
    return validation_of(decrypt_vault_object_metadata_with_metadata_key(
                             metadata_key, encrypted, vault_id, parent_object_id, object_kind,
                             intake_context, expected_object_uuid),
                         local_name);
}

// Seals a sender's note with a fresh key that is itself sealed to the intake's public key. Bad
// arguments are thrown as std::invalid_argument and not returned in the result, so callers have to
// catch them. A blank note is not refused: it is sealed as an empty text.
VaultIntakeSenderNoteEncryptResult encrypt_vault_intake_sender_note(
    const Bytes &intake_public_key, const QString &note, const QString &vault_id,
    const VaultObjectUuid &object_uuid, VaultRecipientKeyVersion recipient_key_version)
{
    const QString trimmed = note.trimmed();
    if (trimmed.size() > kSenderNoteMaxChars)
        throw std::invalid_argument("Vault Intake sender note exceeds the 1000 character limit.");
    // The key length is checked up front, which rules out the 32-byte X25519 keys. The recipient
    // version is not raised to 1 as for metadata, because the same number goes into the encryption
    // and the envelope.
    if (intake_public_key.size() != kCryptoMlKem768PublicKeyBytes || !detail::is_canonical_uuid(vault_id)
        || !detail::is_canonical_uuid(object_uuid.value) || recipient_key_version.value <= 0)
        throw std::invalid_argument("Vault Intake sender note encryption context is invalid.");

    // The object UUID is repeated inside the plaintext, so the reader can confirm that the note
    // belongs to the object it was asked about.
    const QByteArray plaintext = QJsonDocument(QJsonObject{
                                                   {QStringLiteral("schema_version"), 1},
                                                   {QStringLiteral("object_uuid"), object_uuid.value},
                                                   {QStringLiteral("sender_note"), trimmed},
                                               })
                                     .toJson(QJsonDocument::Compact);
    const detail::ScopedKey key(generate_random_key_32());
    const Bytes nonce = random_bytes(kMetadataNonceBytes);
    // Both arrays are named locals because the views passed below only point into them;
    // temporaries would be gone too early.
    const QByteArray vault = vault_id.toUtf8();
    const QByteArray object = object_uuid.value.toUtf8();
    const Bytes ciphertext = encrypt_vault_intake_sender_note_aes_256_gcm(
        key.get(), nonce, detail::to_bytes(plaintext), bytes_view(vault), bytes_view(object),
        recipient_key_version.value);

    VaultIntakeSenderNoteEncryptResult result;
    result.envelope.ciphertext_b64 = encode_vault_b64(ciphertext);
    result.envelope.nonce_b64 = encode_vault_b64(nonce);
    // These fixed numbers are the ones that decrypt_vault_intake_sender_note insists on. Changing
    // one here makes new notes unreadable until the reader accepts it too.
    result.envelope.key_version = 1;
    result.envelope.schema_version = 1;
    result.envelope.aead_algorithm = 1;
    result.envelope.wrapped_key_b64 =
        encode_vault_b64(seal_key_to_ml_kem_768_public_key(intake_public_key, key.get()));
    result.envelope.wrap_algorithm = 3;
    result.envelope.recipient_key_version = recipient_key_version.value;
    result.ok = true;
    return result;
}

VaultIntakeSenderNoteDecryptResult decrypt_vault_intake_sender_note(
    const VaultIntakeKeyContext &intake_context, const VaultIntakeSenderNoteEnvelope &envelope,
    const QString &vault_id, const VaultObjectUuid &object_uuid)
{
    return guarded_result<VaultIntakeSenderNoteDecryptResult>(
        QStringLiteral("Could not decrypt the Vault Intake sender note."), [&](auto &r) {
            // Stricter than opening metadata: the algorithm must be exactly 2, so an undeclared 0
            // is refused. A context made by the unlock already has 2 for a 1184-byte public key
            // without a declared algorithm.
            if (intake_context.private_key.empty() || intake_context.algorithm != 2
                || envelope.key_version != 1 || envelope.schema_version != 1
                || envelope.aead_algorithm != 1 || envelope.wrap_algorithm != 3
                || envelope.recipient_key_version <= 0 || !detail::is_canonical_uuid(vault_id)
                || !detail::is_canonical_uuid(object_uuid.value))
                fail("Vault Intake sender note envelope is invalid.");
            const Bytes nonce = decode_vault_b64(envelope.nonce_b64);
            const Bytes ciphertext = decode_vault_b64(envelope.ciphertext_b64);
            // The GCM tag alone takes 16 bytes, so anything shorter cannot be a ciphertext.
            if (nonce.size() != kMetadataNonceBytes || ciphertext.size() < 16)
                fail("Vault Intake sender note ciphertext is invalid.");

            const detail::ScopedKey key(unseal_key_with_ml_kem_768_private_key(
                intake_context.private_key, decode_vault_b64(envelope.wrapped_key_b64)));
            const QByteArray vault = vault_id.toUtf8();
            const QByteArray object = object_uuid.value.toUtf8();
            // The ids come from the caller and the key version from the envelope; all three must
            // equal those given when the note was sealed.
            const Bytes plaintext = decrypt_vault_intake_sender_note_aes_256_gcm(
                key.get(), nonce, ciphertext, bytes_view(vault), bytes_view(object),
                envelope.recipient_key_version);

            const QJsonDocument document = QJsonDocument::fromJson(detail::to_qbytes(plaintext));
            // For a document that is not an object this is simply an empty object, so the lookups
            // are harmless and `document.isObject()` below decides.
            const QJsonObject body = document.object();
            const QJsonValue note = body.value(QStringLiteral("sender_note"));
            qint64 schema = 0;
            // Holds the plaintext to the form that the sealing side writes: schema version 1 as a
            // JSON number, the same UUID with no trimming or change of case, and a note already
            // trimmed and within 1000 UTF-16 units. An empty note passes.
            const bool valid =
                document.isObject()
                && json_integral_number_in_range(body.value(QStringLiteral("schema_version")), 1,
                                                 1, &schema)
                && body.value(QStringLiteral("object_uuid")).isString()
                && body.value(QStringLiteral("object_uuid")).toString() == object_uuid.value
                && note.isString() && note.toString() == note.toString().trimmed()
                && note.toString().size() <= kSenderNoteMaxChars;
            if (!valid)
                fail("Vault Intake sender note plaintext is invalid.");
            r.note = note.toString();
            r.ok = true;
        });
}

// Finds the plaintext digest under one of four names and returns it as 64 lower-case hex digits,
// whichever encoding was stored. Hex fields come before base64 ones, and the longer name comes
// first within each pair. A malformed value does not end the search: with a broken
// "plaintext_sha256_hex", a good "sha256_hex" is still used.
QString vault_plaintext_sha256_hex_from_metadata(const QJsonObject &metadata)
{
    for (const char *key : {"plaintext_sha256_hex", "sha256_hex"}) {
        const QString hex = lower_hex_digest(metadata.value(QLatin1String(key)).toString());
        if (!hex.isEmpty())
            return hex;
    }
    for (const char *key : {"plaintext_sha256_b64", "sha256_b64"}) {
        const QString hex = hex_of_b64_digest(metadata.value(QLatin1String(key)).toString());
        if (!hex.isEmpty())
            return hex;
    }
    // Empty means that no usable digest was found, so a caller has to tell that apart from a
    // digest that differs.
    return {};
}

} // namespace vorlen::desktop::vault
