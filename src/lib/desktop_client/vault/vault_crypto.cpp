/*
 * Provides the desktop client's vault cryptography on top of the shared primitives: id checks,
 * base64, key wrapping, share link key derivation and encryption of file blocks. Keys travel as
 * base64 text, so wrapping ends in encode_vault_b64 and unwrapping begins with decode_vault_b64.
 * Block encryption binds a file key, an object id and a block index, and stores the tag behind the
 * ciphertext. The block functions report failure through a bool and an error text, whereas the id
 * parser throws, and they catch that themselves. Nothing here keeps state between calls.
 */
#include "desktop_client/vault/vault_crypto.h"

#include "client_side_crypto/crypto_labels.h"
#include "desktop_client/vault/vault_crypto_internal.h"

#include <QJsonDocument>

#include <algorithm>
#include <array>
#include <cstdint>

namespace vorlen::desktop::vault {

using namespace vorlen::vault;
using detail::bytes_view;
using detail::fail;

namespace detail {

namespace {

// Upper-case digits are refused on purpose, because the canonical form is lower case.
bool uuid_hex_digit(char16_t c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
}

// 8-4-4-4-12 lower-case hex digits, as an anchored pattern matches them: the end may also stand
// before one final line feed.
bool uuid_text_shape(const QString &text)
{
    qsizetype size = text.size();
    // Only the length is adjusted; the loop below never looks at the line feed. A text of 37
    // characters with any other ending fails the length test.
    if (size == 37 && text.back() == QLatin1Char('\n'))
        size = 36;
    if (size != 36)
        return false;
    for (qsizetype i = 0; i < 36; ++i) {
        const char16_t c = text.at(i).unicode();
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The four dash positions must hold a dash and the other 32 a hex digit, so a dash in the
        // wrong place fails as well.
        if (dash ? c != u'-' : !uuid_hex_digit(c))
            return false;
    }
    return true;
}

} // namespace

// Strict by design: no trimming, no braces, no upper case. vault_object_id_bytes is the lenient
// counterpart that normalizes first.
bool is_canonical_uuid(const QString &text)
{
    return uuid_text_shape(text);
}

bool is_canonical_uuid_v4(const QString &text)
{
    // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), which holds the version. The
    // shape test has to come first, since it guarantees that the indexes exist.
    if (!uuid_text_shape(text) || text.at(14) != QLatin1Char('4'))
        return false;
    // Index 19 opens the fourth group. Its top two bits must be 10, which leaves the digits 8, 9,
    // a and b.
    const char16_t variant = text.at(19).unicode();
    return variant == u'8' || variant == u'9' || variant == u'a' || variant == u'b';
}

} // namespace detail

namespace {

// label || 0x00 || value: the derivation input of version-2 share links.
std::string share_domain_material(std::string_view label, const Key32 &value)
{
    std::string material(label);
    // The zero byte marks where the label ends, so label and value cannot run into each other. A
    // label of 10 characters gives 10 + 1 + 32 = 43 bytes. Changing this layout would change each
    // key derived from it, and existing links would no longer open.
    material.push_back('\0');
    material.append(reinterpret_cast<const char *>(value.data()), value.size());
    return material;
}

} // namespace

// ---- base64 ----

namespace {

// The value of each base64 character below 128; -1 for every other one.
constexpr std::array<std::int8_t, 128> kB64Values = [] {
    // Built at compile time. Filling with -1 first is needed because a zero entry would read as
    // the letter A.
    std::array<std::int8_t, 128> values{};
    values.fill(-1);
    for (int i = 0; i < 26; ++i) {
        values[static_cast<std::size_t>('A' + i)] = static_cast<std::int8_t>(i);
        values[static_cast<std::size_t>('a' + i)] = static_cast<std::int8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i)
        values[static_cast<std::size_t>('0' + i)] = static_cast<std::int8_t>(52 + i);
    values['+'] = 62;
    values['/'] = 63;
    return values;
}();

int b64_value(char16_t c)
{
    // The range check guards the table index; a wider character is simply not in the alphabet.
    return c < 128 ? kB64Values[c] : -1;
}

} // namespace

// What QByteArray::fromBase64 makes of the text's Latin-1 form, without the copies: every
// character outside the alphabet (blanks, padding, anything wider than Latin-1) is passed over.
// Whole groups of four go three bytes at a time; from the first group that is not whole on, one
// character at a time.
Bytes decode_vault_b64(const QString &text)
{
    const qsizetype size = text.size();
    // An upper bound, cut down at the end. Seven characters reserve 7 / 4 * 3 + 3 = 6 bytes, while
    // they can hold at most 5, so the writes below need no bounds checks.
    Bytes out(static_cast<std::size_t>(size) / 4 * 3 + 3);
    std::uint8_t *write = out.data();
    const char16_t *c = reinterpret_cast<const char16_t *>(text.constData());
    qsizetype i = 0;
    for (; i + 4 <= size; i += 4) {
        const int a = b64_value(c[i]);
        const int b = b64_value(c[i + 1]);
        const int x = b64_value(c[i + 2]);
        const int y = b64_value(c[i + 3]);
        // Valid values are 0 to 63 and a miss is -1, so the OR is negative exactly when at least
        // one of the four is a miss. The group is left unconsumed, and the slower loop takes it up
        // from its first character.
        if ((a | b | x | y) < 0)
            break;
        // Four values of 6 bits make 24 bits, or three bytes: "TWFu" is 19, 22, 5, 46, which gives
        // 0x4D616E, the bytes of "Man".
        const std::uint32_t group = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12)
            | (std::uint32_t(x) << 6) | std::uint32_t(y);
        *write++ = static_cast<std::uint8_t>(group >> 16);
        *write++ = static_cast<std::uint8_t>(group >> 8);
        *write++ = static_cast<std::uint8_t>(group);
    }
    // Collects 6 bits per character and writes a byte once 8 are there. For "TQ==" T gives 19 and
    // Q gives 16, so the buffer is 1232 with 12 bits; 1232 >> 4 is 77, the letter M. The 4 bits
    // left over are dropped, and the padding is skipped.
    std::uint32_t buffer = 0;
    int bits = 0;
    for (; i < size; ++i) {
        const int value = b64_value(c[i]);
        if (value < 0)
            continue;
        buffer = (buffer << 6) | std::uint32_t(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *write++ = static_cast<std::uint8_t>(buffer >> bits);
            // Clears the bits already written, so the buffer stays small however long the text is.
            buffer &= (1u << bits) - 1;
        }
    }
    out.resize(static_cast<std::size_t>(write - out.data()));
    return out;
}

// Uses the standard alphabet with padding, which decode_vault_b64 reads back.
QString encode_vault_b64(std::span<const std::uint8_t> bytes)
{
    const QByteArray raw(reinterpret_cast<const char *>(bytes.data()),
                         static_cast<qsizetype>(bytes.size()));
    return QString::fromLatin1(raw.toBase64());
}

// ---- secret kinds ----

VaultSecretKind vault_secret_kind_from_string(const QString &text)
{
    // Anything but "recovery" counts as a passphrase, including empty and unknown text; case and
    // surrounding blanks do not matter.
    return text.trimmed().toLower() == QLatin1String("recovery") ? VaultSecretKind::recovery
                                                                  : VaultSecretKind::passphrase;
}

QString vault_secret_kind_to_api_value(VaultSecretKind kind)
{
    return kind == VaultSecretKind::recovery ? QStringLiteral("recovery")
                                             : QStringLiteral("passphrase");
}

// ---- file keys ----

Key32 generate_vault_file_key()
{
    return generate_random_key_32();
}

QString wrap_vault_file_key_b64(const Key32 &wrapping_key, const Key32 &file_key)
{
    return wrap_vault_key_b64(wrapping_key, file_key);
}

// The general form behind wrap_vault_file_key_b64. The output can be undone only with the same
// wrapping key, through unwrap_vault_key_b64.
QString wrap_vault_key_b64(const Key32 &wrapping_key, const Key32 &key)
{
    return encode_vault_b64(wrap_key_xchacha20poly1305(wrapping_key, key));
}

Key32 unwrap_vault_file_key(const Key32 &wrapping_key, const QString &wrapped_b64)
{
    return unwrap_vault_key_b64(wrapping_key, wrapped_b64);
}

Key32 unwrap_vault_key_b64(const Key32 &wrapping_key, const QString &wrapped_b64)
{
    // The wrapped form has a fixed size of 72 bytes: a 24-byte nonce, the 32-byte key and a
    // 16-byte tag. Line breaks in the text do no harm, because the decoder skips them.
    return unwrap_key_xchacha20poly1305(wrapping_key, to_array72(decode_vault_b64(wrapped_b64)));
}

// ---- share links, version 2 ----

Key32 generate_vault_share_public_locator()
{
    // Locator, fragment secret and guest key are drawn independently, so knowing one tells nothing
    // about the others.
    return generate_random_key_32();
}

Key32 generate_vault_share_fragment_secret()
{
    return generate_random_key_32();
}

Key32 generate_vault_share_guest_key()
{
    return generate_random_key_32();
}

// A plain SHA-256 over the labelled locator, with no secret involved: whoever has the locator can
// compute the hash, but the hash does not give the locator back.
Key32 derive_vault_share_public_locator_hash(const Key32 &public_locator)
{
    const std::string material =
        share_domain_material(crypto::labels::kVaultSharePublicLocatorHash, public_locator);
    return to_array32(sha256(Bytes(material.begin(), material.end())));
}

// The locator hash in the derivation input ties the key to one link, so the same management key
// yields a different wrap key for each link.
Key32 derive_vault_share_management_locator_wrap_key(const Key32 &management_key,
                                                     const Key32 &locator_hash)
{
    return hkdf_sha256_32(management_key,
                          share_domain_material(crypto::labels::kVaultShareManagementLocatorWrap,
                                                locator_hash));
}

// Differs from the locator wrap key only in its label. That keeps the two keys apart although both
// inputs are the same.
Key32 derive_vault_share_management_secret_wrap_key(const Key32 &management_key,
                                                    const Key32 &locator_hash)
{
    return hkdf_sha256_32(management_key,
                          share_domain_material(crypto::labels::kVaultShareManagementSecretWrap,
                                                locator_hash));
}

// Takes the public locator itself, not its hash as the management keys do. Passing the hash would
// compile, since both are Key32, but would derive another key.
Key32 derive_vault_share_guest_wrap_key(const Key32 &fragment_secret,
                                        const Key32 &public_locator)
{
    return hkdf_sha256_32(fragment_secret,
                          share_domain_material(crypto::labels::kVaultShareGuestWrap,
                                                public_locator));
}

QString vault_key_to_base64(const Key32 &key)
{
    return encode_vault_b64(key);
}

// For places such as URLs, where "+", "/" and "=" are awkward: 32 bytes become 43 characters
// without padding. Do not feed this text to decode_vault_b64, which skips "-" and "_" as foreign
// characters and so returns other bytes.
QString vault_key_to_base64url(const Key32 &key)
{
    const QByteArray raw(reinterpret_cast<const char *>(key.data()),
                         static_cast<qsizetype>(key.size()));
    return QString::fromLatin1(
        raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString wrap_vault_share_public_metadata_b64(const Key32 &guest_key, const QJsonObject &metadata)
{
    // The JSON is encrypted as UTF-8 bytes in compact form, under the link's guest key.
    const QByteArray json = QJsonDocument(metadata).toJson(QJsonDocument::Compact);
    return encode_vault_b64(wrap_secret_xchacha20poly1305(guest_key, detail::to_bytes(json)));
}

// ---- blocks ----

Array16 vault_object_id_bytes(const QString &object_id)
{
    // Accepts an id with upper case, braces or surrounding blanks and reduces it to its digits, so
    // different spellings of one id give the same 16 bytes and therefore the same cipher input.
    QString hex = object_id.trimmed().toLower();
    hex.remove(QLatin1Char('-')).remove(QLatin1Char('{')).remove(QLatin1Char('}'));
    const bool all_hex = std::all_of(hex.cbegin(), hex.cend(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
    });
    // The length test is what rejects an empty id, since all_of is true for an empty range.
    if (hex.size() != 32 || !all_hex)
        throw std::invalid_argument("Invalid vault object id");
    Array16 bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Two digits make one byte: "1f" becomes 31. The conversion needs no success flag because
        // each digit was checked above.
        const auto pair = QStringView(hex).mid(static_cast<qsizetype>(i) * 2, 2);
        bytes[i] = static_cast<std::uint8_t>(pair.toUInt(nullptr, 16));
    }
    return bytes;
}

namespace {

constexpr const char *kBlockSizeMismatch =
    "Vault block ciphertext size did not match the expected size";

std::uint64_t block_index_value(qint64 block_index)
{
    return block_index < 0 ? 0 : static_cast<std::uint64_t>(block_index);
}

std::span<const std::uint8_t> as_bytes(QByteArrayView data)
{
    return {reinterpret_cast<const std::uint8_t *>(data.data()),
            static_cast<std::size_t>(data.size())};
}

// The non-const data() call detaches a shared QByteArray, so writing here cannot alter another
// copy. The span is valid only until the array is resized or destroyed.
std::span<std::uint8_t> writable_bytes(QByteArray &data)
{
    return {reinterpret_cast<std::uint8_t *>(data.data()), static_cast<std::size_t>(data.size())};
}

// Lets callers pass a null pointer when they do not want the text.
void set_error(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

} // namespace

bool encrypt_vault_file_chunk_into(const Key32 &file_key, const QString &object_id,
                                   qint64 block_index, std::span<const std::uint8_t> plaintext,
                                   std::span<std::uint8_t> output, QString *error)
{
    try {
        // The output must hold the ciphertext plus the tag exactly. Checking this first also keeps
        // the first() call and the tag copy below within the buffer.
        if (output.size() != plaintext.size() + kVaultBlockTagBytes)
            fail(kBlockSizeMismatch);
        const Array16 id = vault_object_id_bytes(object_id);
        // AES-GCM output is as long as its input, so the ciphertext fills the front of the output
        // and the tag takes the remaining space.
        const GcmTag16 tag =
            encrypt_chunk_aes_256_gcm_into(file_key, id, block_index_value(block_index), plaintext,
                                           output.first(plaintext.size()));
        std::copy(tag.begin(), tag.end(), output.begin() + plaintext.size());
        return true;
    } catch (const std::exception &e) {
        // An invalid object id thrown by vault_object_id_bytes ends up here and becomes false plus
        // a text.
        set_error(error, detail::error_text(e, QStringLiteral("Could not encrypt file block.")));
    } catch (...) {
        set_error(error, QStringLiteral("Could not encrypt file block."));
    }
    return false;
}

bool decrypt_vault_file_chunk_into(const Key32 &file_key, const QString &object_id,
                                   qint64 block_index, std::span<const std::uint8_t> ciphertext,
                                   std::span<std::uint8_t> output, QString *error)
{
    try {
        // Checked before anything is read: the input must be the output plus a tag and may not
        // exceed the largest block allowed.
        if (ciphertext.size() != output.size() + kVaultBlockTagBytes
            || ciphertext.size() > static_cast<std::size_t>(kVaultBlockCipherMaxBytes))
            fail(kBlockSizeMismatch);
        GcmTag16 tag{};
        // The stored tag is the tail of the input, where encryption put it. Key, id and index are
        // passed on just as in encryption.
        const auto stored_tag = ciphertext.last(tag.size());
        std::copy(stored_tag.begin(), stored_tag.end(), tag.begin());
        const Array16 id = vault_object_id_bytes(object_id);
        decrypt_chunk_aes_256_gcm_into(file_key, id, block_index_value(block_index),
                                       ciphertext.first(output.size()), tag, output);
        return true;
    } catch (const std::exception &e) {
        set_error(error, detail::error_text(e, QStringLiteral("Could not decrypt file block.")));
    } catch (...) {
        set_error(error, QStringLiteral("Could not decrypt file block."));
    }
    return false;
}

// The allocating forms work in place in their result, so a 32 MiB block is not copied again.
VaultFileChunkEncryptResult encrypt_vault_file_chunk(const Key32 &file_key,
                                                     const QString &object_id, qint64 block_index,
                                                     QByteArrayView plaintext)
{
    VaultFileChunkEncryptResult r;
    // Left uninitialized because the cipher overwrites the whole buffer; filling it first would be
    // wasted work on large blocks.
    r.data = QByteArray(plaintext.size() + kVaultBlockTagBytes, Qt::Uninitialized);
    r.ok = encrypt_vault_file_chunk_into(file_key, object_id, block_index, as_bytes(plaintext),
                                         writable_bytes(r.data), &r.error);
    // A failed call may leave unwritten memory in the buffer, so it is emptied before the result
    // goes out.
    if (!r.ok)
        r.data.clear();
    return r;
}

VaultFileChunkDecryptResult decrypt_vault_file_chunk(const Key32 &file_key,
                                                     const QString &object_id, qint64 block_index,
                                                     QByteArrayView ciphertext,
                                                     VaultBlockCiphertextSize expected_ciphertext_size)
{
    VaultFileChunkDecryptResult r;
    const qint64 expected = expected_ciphertext_size.bytes;
    // The caller states the size it expects, and the data must match it, so a shortened block is
    // refused before decryption. A size equal to the tag alone is valid and means an empty
    // plaintext.
    if (expected < kVaultBlockTagBytes || expected > kVaultBlockCipherMaxBytes
        || expected != ciphertext.size()) {
        r.error = QString::fromLatin1(kBlockSizeMismatch);
        return r;
    }
    // The lower bound above keeps this length from going negative, and the upper bound limits the
    // allocation.
    r.data = QByteArray(expected - kVaultBlockTagBytes, Qt::Uninitialized);
    r.ok = decrypt_vault_file_chunk_into(file_key, object_id, block_index, as_bytes(ciphertext),
                                         writable_bytes(r.data), &r.error);
    if (!r.ok)
        r.data.clear();
    return r;
}

} // namespace vorlen::desktop::vault
