/*
 * Holds the vault's cryptography: random keys and salts, key derivation, key wrapping, and
 * AES-256-GCM for metadata, sender notes and file chunks. A passphrase or recovery phrase yields a
 * wrapping key, wrapping protects other keys, and HKDF turns the vault key into separate metadata,
 * name lookup and search keys. Ciphertexts are bound through associated data to the place they
 * belong to, so decryption must be given the same ids, versions or index as encryption. Failures
 * are reported by exceptions, and functions that use libsodium directly initialise it first.
 */
#include "client_side_crypto/vault_encryption.h"

#include "client_side_crypto/crypto_internal.h"
#include "client_side_crypto/crypto_labels.h"
#include "crypto_hash/digest.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <QByteArray>
#include <QByteArrayView>

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>

// The sizes in the vault's own types must agree with libsodium's, because the calls below pass raw
// pointers and the library assumes its own lengths.
static_assert(vorlen::vault::kXChaChaNonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(vorlen::vault::kAeadTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(std::tuple_size_v<vorlen::vault::Key32> == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
// A sealed box adds 48 bytes, a 32-byte ephemeral public key and a 16-byte tag, so a 32-byte key
// takes 80.
static_assert(std::tuple_size_v<vorlen::vault::SealedKey80> == crypto_box_SEALBYTES + 32);
// Prefix, 16-byte object id and 8-byte block index: the exact size make_chunk_aad reserves and
// fills.
static_assert(vorlen::vault::kChunkAadBytes
              == vorlen::crypto::labels::kVaultChunkAadPrefix.size() + 16 + 8);

namespace vorlen::vault {

namespace detail {

namespace {
std::once_flag sodium_once;
}

// If the initialisation throws, call_once leaves the flag unset, so the next call tries again.
// After a success later calls return at once.
void ensure_sodium_init()
{
    std::call_once(sodium_once, [] {
        if (sodium_init() < 0)
            throw std::runtime_error("sodium_init failed");
    });
}

// sodium_memzero is not optimised away as a plain memset before a release could be. Null or empty
// buffers, such as those of an empty vector, are skipped.
void wipe(void *data, std::size_t size)
{
    if (data && size > 0)
        sodium_memzero(data, size);
}

} // namespace detail

namespace {

using detail::CipherContext;

// AES-256-GCM looked up once: naming it at each initialisation searches the providers again,
// under their lock, for every metadata envelope of a vault.
const EVP_CIPHER *metadata_gcm_cipher()
{
    // The static is initialised once even when threads race for it, and it is kept for the life of
    // the process. If the fetch fails, the null result is kept as well and calls fall back to the
    // built-in cipher description.
    static EVP_CIPHER *const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return fetched ? fetched : EVP_aes_256_gcm();
}

QByteArrayView view(const std::uint8_t *data, std::size_t size)
{
    return QByteArrayView(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
}

// Demands the exact length instead of truncating or padding, so a damaged stored value raises the
// caller's message and does not become a wrong key.
template <std::size_t N>
std::array<std::uint8_t, N> to_array(const Bytes &bytes, const char *error)
{
    if (bytes.size() != N)
        throw std::runtime_error(error);
    std::array<std::uint8_t, N> result{};
    std::copy(bytes.begin(), bytes.end(), result.begin());
    return result;
}

void append(Bytes &out, std::string_view text)
{
    out.insert(out.end(), text.begin(), text.end());
}

// The zero byte in front marks where a field starts: the fields "ab" and "c" give other bytes than
// "a" and "bc", although the joined text is the same.
void append_field(Bytes &out, std::string_view field)
{
    out.push_back(0x00);
    append(out, field);
}

// Most significant byte first: 258 becomes 00 00 00 00 00 00 01 02. Chunk associated data contains
// these bytes, so the order is part of the stored format.
void append_be64(Bytes &out, std::uint64_t value)
{
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// EVP takes lengths as int. The narrowing is sound because the variable lengths are checked
// against kEvpInputLimit before they get here.
int evp_length(std::size_t size)
{
    return static_cast<int>(size);
}

// A null pointer is accepted together with length zero, which is how an empty chunk may arrive.
// The name goes into the message so the caller learns which buffer was refused.
void validate_evp_input(const std::uint8_t *data, std::size_t length, const std::string &name)
{
    if (!data && length != 0)
        throw std::invalid_argument(name + " must not be null when its length is nonzero");
    if (length > kEvpInputLimit)
        throw std::invalid_argument(name + " exceeds the OpenSSL EVP input limit");
}

// OpenSSL wants a writable address even for zero bytes.
std::uint8_t *out_or_scratch(std::uint8_t *data, std::uint8_t *scratch)
{
    return data ? data : scratch;
}

} // namespace

Bytes u64_be(std::uint64_t value)
{
    Bytes out;
    out.reserve(8);
    append_be64(out, value);
    return out;
}

// Copies head and appends the 72 wrapped bytes without a length or separator, so a reader must
// split the result by the fixed size of the tail.
Bytes concat_bytes(const Bytes &head, const WrappedKey72 &tail)
{
    Bytes out(head);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

Array16 to_array16(const Bytes &bytes)
{
    return to_array<16>(bytes, "vector must contain 16 bytes");
}

Key32 to_array32(const Bytes &bytes)
{
    return to_array<32>(bytes, "vector must contain 32 bytes");
}

WrappedKey72 to_array72(const Bytes &bytes)
{
    return to_array<72>(bytes, "vector must contain 72 bytes");
}

SealedKey80 to_array80(const Bytes &bytes)
{
    return to_array<80>(bytes, "vector must contain 80 bytes");
}

Bytes random_bytes(std::size_t count)
{
    detail::ensure_sodium_init();
    Bytes out(count, 0);
    // An empty request skips the generator, since data() of an empty vector may be null.
    if (count > 0)
        randombytes_buf(out.data(), count);
    return out;
}

Key32 generate_random_key_32()
{
    detail::ensure_sodium_init();
    Key32 key{};
    randombytes_buf(key.data(), key.size());
    return key;
}

// A salt is not secret, but it has to be stored, because derive_passphrase_kek_argon2id needs the
// same 16 bytes to arrive at the same key again.
Array16 random_salt_16()
{
    detail::ensure_sodium_init();
    Array16 salt{};
    randombytes_buf(salt.data(), salt.size());
    return salt;
}

Bytes sha256(const Bytes &data)
{
    const QByteArray digest = crypto::sha256(view(data.data(), data.size()));
    // The length check turns a failed digest of any other size into an exception, so a short value
    // is never taken for a hash.
    if (digest.size() != 32)
        throw std::runtime_error("SHA-256 failed");
    return Bytes(digest.begin(), digest.end());
}

Key32 hmac_sha256(const Key32 &key, const Bytes &message)
{
    QByteArray mac = crypto::hmac_sha256(view(key.data(), key.size()),
                                         view(message.data(), message.size()));
    if (mac.size() != 32)
        throw std::runtime_error("HMAC-SHA256 failed");
    Key32 result{};
    std::copy(mac.begin(), mac.end(), result.begin());
    // The result has been copied into the fixed array, so the intermediate buffer is erased before
    // it is freed. The caller is responsible for the returned copy.
    detail::wipe(mac.data(), static_cast<std::size_t>(mac.size()));
    return result;
}

// The key depends on the passphrase, the salt and both limits, so the limits must be kept with the
// salt; raising them later gives a different key for the same passphrase. The call fails when a
// limit is out of range or the requested memory cannot be had.
Key32 derive_passphrase_kek_argon2id(std::string_view passphrase, const Array16 &salt,
                                     std::uint64_t ops_limit, std::size_t mem_limit)
{
    detail::ensure_sodium_init();
    static_assert(std::tuple_size_v<Array16> == crypto_pwhash_argon2id_SALTBYTES);
    Key32 key{};
    if (crypto_pwhash_argon2id(key.data(), key.size(), passphrase.data(), passphrase.size(),
                               salt.data(), ops_limit, mem_limit,
                               crypto_pwhash_argon2id_ALG_ARGON2ID13)
        != 0) {
        detail::wipe(key);
        throw std::runtime_error("crypto_pwhash Argon2id failed");
    }
    return key;
}

// Hashes a fixed label followed by the secret, so one secret used for two purposes gives unrelated
// keys. This is a single fast hash without stretching, unlike the Argon2id path, so the strength
// of the key rests on the secret itself.
Key32 derive_key_with_domain(std::string_view secret, key_domain domain)
{
    detail::ensure_sodium_init();
    std::string_view label;
    // A new key_domain needs its own case with its own label; without one the label stays empty
    // and the key would depend on the secret alone.
    switch (domain) {
    case key_domain::recovery_wrap:
        label = crypto::labels::kVaultRecoveryWrapDomain;
        break;
    }
    Bytes input;
    detail::WipeOnExit wipe_input(input);
    // Reserving the full size keeps the appends from reallocating. A reallocation would leave a
    // copy of the secret in freed memory, out of reach of the wipe.
    input.reserve(label.size() + secret.size());
    append(input, label);
    append(input, secret);
    Key32 key{};
    // Unkeyed BLAKE2b-256: its result code is not consulted, the stored format depends on it.
    (void)crypto_generichash(key.data(), key.size(), input.data(), input.size(), nullptr, 0);
    return key;
}

Key32 derive_recovery_wrap_key(std::string_view recovery_phrase)
{
    return derive_key_with_domain(recovery_phrase, key_domain::recovery_wrap);
}

// Derives a 32-byte subkey from a key that is already strong. The info string separates the
// results: the same input key with another info gives an unrelated key, and a changed info string
// makes data under the old subkey unreadable.
Key32 hkdf_sha256_32(const Key32 &input_key, std::string_view info)
{
    QByteArray okm = crypto::hkdf_sha256_32(view(input_key.data(), input_key.size()),
        QByteArrayView(info.data(), static_cast<qsizetype>(info.size())));
    if (okm.size() != 32)
        throw std::runtime_error("HKDF failed");
    Key32 key{};
    std::copy(okm.begin(), okm.end(), key.begin());
    detail::wipe(okm.data(), static_cast<std::size_t>(okm.size()));
    return key;
}

// This and the next two functions differ in their label alone. Each purpose has its own subkey, so
// the vault key itself is not used for metadata, name lookup or search.
Key32 derive_vault_metadata_key(const Key32 &vault_key)
{
    return hkdf_sha256_32(vault_key, crypto::labels::kVaultMetadataKeyInfo);
}

Key32 derive_vault_name_lookup_key(const Key32 &vault_key)
{
    return hkdf_sha256_32(vault_key, crypto::labels::kVaultNameLookupKeyInfo);
}

Key32 derive_vault_search_key(const Key32 &vault_key)
{
    return hkdf_sha256_32(vault_key, crypto::labels::kVaultSearchKeyInfo);
}

// The associated data is not stored in the ciphertext but rebuilt on decryption, so field order,
// separators and decimal form are part of the format. Metadata moved to another vault or parent,
// or given another type or generation, fails authentication.
Bytes make_vault_metadata_aad(std::string_view vault_id, std::string_view parent_object_id,
                              std::string_view type, std::uint64_t metadata_generation,
                              std::uint64_t metadata_schema_version)
{
    Bytes out;
    // The label, six separators and two short decimals besides the fields: grown once.
    out.reserve(std::string_view(crypto::labels::kVaultMetadataAadV1).size() + vault_id.size()
                + parent_object_id.size() + type.size() + 6 + 2 * 20);
    append(out, crypto::labels::kVaultMetadataAadV1);
    append_field(out, vault_id);
    append_field(out, parent_object_id);
    append_field(out, type);
    // Numbers go in as decimal text, so generation 12 with schema version 1 ends in 00 '1' '2' 00
    // '1'.
    append_field(out, std::to_string(metadata_generation));
    append_field(out, std::to_string(metadata_schema_version));
    return out;
}

// Differs from the first form by its label and by the object UUID right after the vault id, which
// also ties the metadata to one object. The labels differ, so a ciphertext made under one form
// does not open under the other.
Bytes make_vault_metadata_v2_aad(std::string_view vault_id, std::string_view object_uuid,
                                 std::string_view parent_object_id, std::string_view type,
                                 std::uint64_t metadata_generation,
                                 std::uint64_t metadata_schema_version)
{
    Bytes out;
    // The label, six separators and two short decimals besides the fields: grown once.
    out.reserve(std::string_view(crypto::labels::kVaultMetadataAadV2).size() + vault_id.size() + object_uuid.size()
                + parent_object_id.size() + type.size() + 6 + 2 * 20);
    append(out, crypto::labels::kVaultMetadataAadV2);
    append_field(out, vault_id);
    append_field(out, object_uuid);
    append_field(out, parent_object_id);
    append_field(out, type);
    append_field(out, std::to_string(metadata_generation));
    append_field(out, std::to_string(metadata_schema_version));
    return out;
}

// Returns the ciphertext with its tag behind it, so 5 bytes of plaintext give 21. The caller
// supplies the nonce and must not use it twice with the same key, because GCM then loses both
// secrecy and authenticity.
Bytes encrypt_vault_metadata_aes_256_gcm(const Key32 &key, const Bytes &nonce,
                                         const Bytes &plaintext, const Bytes &aad)
{
    if (nonce.size() != kMetadataNonceBytes)
        throw std::runtime_error("vault metadata nonce must be 12 bytes");
    // Leaving room for the tag means the output stays within the limit that decryption applies to
    // ciphertext and tag together.
    if (plaintext.size() > kEvpInputLimit - kAeadTagBytes || aad.size() > kEvpInputLimit)
        throw std::runtime_error("AES-GCM metadata encrypt update failed");
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context)
        throw std::runtime_error("EVP_CIPHER_CTX_new failed");
    // Setup takes two steps: the cipher is chosen first, then the nonce length is set, and the key
    // and nonce follow. The length has to be known before the nonce is read.
    if (EVP_EncryptInit_ex(context.get(), metadata_gcm_cipher(), nullptr, nullptr, nullptr) != 1)
        throw std::runtime_error("AES-GCM metadata encrypt init failed");
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, evp_length(nonce.size()),
                            nullptr)
        != 1)
        throw std::runtime_error("AES-GCM metadata IV length setup failed");
    if (EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
        throw std::runtime_error("AES-GCM metadata key setup failed");
    int written = 0;
    // A null output pointer tells EVP that these bytes are authenticated but not encrypted. They
    // have to go in before the first plaintext byte.
    if (!aad.empty()
        && EVP_EncryptUpdate(context.get(), nullptr, &written, aad.data(), evp_length(aad.size()))
               != 1)
        throw std::runtime_error("AES-GCM metadata AAD setup failed");
    Bytes out(plaintext.size() + kAeadTagBytes, 0);
    int length = 0;
    if (!plaintext.empty()
        && EVP_EncryptUpdate(context.get(), out.data(), &length, plaintext.data(),
                             evp_length(plaintext.size()))
               != 1)
        throw std::runtime_error("AES-GCM metadata encrypt update failed");
    int final_length = 0;
    // GCM works as a stream and has nothing left to write here; this step completes the tag, which
    // can be read only afterwards.
    if (EVP_EncryptFinal_ex(context.get(), out.data() + length, &final_length) != 1)
        throw std::runtime_error("AES-GCM metadata encrypt final failed");
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, int(kAeadTagBytes),
                            out.data() + plaintext.size())
        != 1)
        throw std::runtime_error("AES-GCM metadata tag read failed");
    return out;
}

Bytes decrypt_vault_metadata_aes_256_gcm(const Key32 &key, const Bytes &nonce,
                                         const Bytes &ciphertext_with_tag, const Bytes &aad)
{
    if (nonce.size() != kMetadataNonceBytes)
        throw std::runtime_error("vault metadata nonce must be 12 bytes");
    // Guards the subtraction of the tag length further down. Exactly 16 bytes is valid: an empty
    // plaintext whose tag is still verified.
    if (ciphertext_with_tag.size() < kAeadTagBytes)
        throw std::runtime_error("vault metadata ciphertext is too short");
    if (ciphertext_with_tag.size() > kEvpInputLimit || aad.size() > kEvpInputLimit)
        throw std::runtime_error("AES-GCM metadata decrypt update failed");
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context)
        throw std::runtime_error("EVP_CIPHER_CTX_new failed");
    if (EVP_DecryptInit_ex(context.get(), metadata_gcm_cipher(), nullptr, nullptr, nullptr) != 1)
        throw std::runtime_error("AES-GCM metadata decrypt init failed");
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, evp_length(nonce.size()),
                            nullptr)
        != 1)
        throw std::runtime_error("AES-GCM metadata IV length setup failed");
    if (EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
        throw std::runtime_error("AES-GCM metadata key setup failed");
    int written = 0;
    if (!aad.empty()
        && EVP_DecryptUpdate(context.get(), nullptr, &written, aad.data(), evp_length(aad.size()))
               != 1)
        throw std::runtime_error("AES-GCM metadata AAD setup failed");
    // The last 16 bytes are the tag; the bytes before them are the ciphertext, equal in length to
    // the plaintext.
    const std::size_t cipher_length = ciphertext_with_tag.size() - kAeadTagBytes;
    Bytes plaintext(cipher_length, 0);
    int length = 0;
    if (cipher_length > 0
        && EVP_DecryptUpdate(context.get(), plaintext.data(), &length, ciphertext_with_tag.data(),
                             evp_length(cipher_length))
               != 1)
        throw std::runtime_error("AES-GCM metadata decrypt update failed");
    // The tag is copied out because the control call takes a non-const pointer and the input is
    // const. It must be set before the final step, which does the comparison.
    std::array<std::uint8_t, kAeadTagBytes> tag{};
    std::copy(ciphertext_with_tag.end() - kAeadTagBytes, ciphertext_with_tag.end(), tag.begin());
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, int(kAeadTagBytes), tag.data())
        != 1)
        throw std::runtime_error("AES-GCM metadata tag setup failed");
    std::uint8_t scratch[16];
    int final_length = 0;
    // The plaintext buffer is already filled at this point, but not yet verified. On a mismatch it
    // is wiped before the exception, so altered data does not reach the caller. A wrong key, nonce
    // or associated data ends here too.
    if (EVP_DecryptFinal_ex(context.get(), scratch, &final_length) != 1) {
        detail::wipe(plaintext);
        throw std::runtime_error("AES-GCM metadata authentication failed");
    }
    return plaintext;
}

Bytes make_vault_intake_sender_note_aad(std::string_view vault_id, std::string_view object_id,
                                        std::int32_t recipient_key_version)
{
    // Refuses empty ids and key versions below 1, so a note cannot be bound to an unset place.
    // This throws invalid_argument, while the cipher functions report their failures as
    // runtime_error.
    if (vault_id.empty() || object_id.empty() || recipient_key_version <= 0)
        throw std::invalid_argument("Vault Intake sender note AAD requires Vault and object ids");
    Bytes out;
    append(out, crypto::labels::kVaultIntakeSenderNoteAad);
    append_field(out, vault_id);
    append_field(out, object_id);
    // These constant fields are authenticated with the rest, so changing one makes existing notes
    // undecryptable.
    append_field(out, "file");
    append_field(out, "1");
    append_field(out, "1");
    append_field(out, "3");
    append_field(out, std::to_string(recipient_key_version));
    return out;
}

// Shares the metadata cipher and its rules for nonce and size; the label in the associated data
// keeps notes and metadata apart. The ids are checked before any encryption starts.
Bytes encrypt_vault_intake_sender_note_aes_256_gcm(const Key32 &key, const Bytes &nonce,
                                                   const Bytes &plaintext,
                                                   std::string_view vault_id,
                                                   std::string_view object_id,
                                                   std::int32_t recipient_key_version)
{
    const Bytes aad = make_vault_intake_sender_note_aad(vault_id, object_id,
                                                        recipient_key_version);
    return encrypt_vault_metadata_aes_256_gcm(key, nonce, plaintext, aad);
}

// Must be given the ids and key version used for encryption. Any difference changes the associated
// data and shows up as an authentication failure.
Bytes decrypt_vault_intake_sender_note_aes_256_gcm(const Key32 &key, const Bytes &nonce,
                                                   const Bytes &ciphertext_with_tag,
                                                   std::string_view vault_id,
                                                   std::string_view object_id,
                                                   std::int32_t recipient_key_version)
{
    const Bytes aad = make_vault_intake_sender_note_aad(vault_id, object_id,
                                                        recipient_key_version);
    return decrypt_vault_metadata_aes_256_gcm(key, nonce, ciphertext_with_tag, aad);
}

// The result holds the nonce in bytes 0 to 23, the encrypted key in 24 to 55 and the tag in 56 to
// 71. The nonce is drawn afresh for each call, so wrapping the same key twice gives different
// bytes; at 24 bytes, random nonces are long enough not to collide in practice.
WrappedKey72 wrap_key_xchacha20poly1305(const Key32 &wrapping_key, const Key32 &key)
{
    detail::ensure_sodium_init();
    WrappedKey72 wrapped{};
    randombytes_buf(wrapped.data(), kXChaChaNonceBytes);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(
            wrapped.data() + kXChaChaNonceBytes, &written, key.data(), key.size(), nullptr, 0,
            nullptr, wrapped.data(), wrapping_key.data())
            != 0
        || written != key.size() + kAeadTagBytes)
        throw std::runtime_error("xchacha wrap encrypt failed");
    return wrapped;
}

// Reads the nonce from the front and authenticates the other 48 bytes, which yields 32 bytes of
// key. A wrong wrapping key and a damaged blob cannot be told apart; both throw.
Key32 unwrap_key_xchacha20poly1305(const Key32 &wrapping_key, const WrappedKey72 &wrapped)
{
    detail::ensure_sodium_init();
    Key32 key{};
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            key.data(), &written, nullptr, wrapped.data() + kXChaChaNonceBytes,
            wrapped.size() - kXChaChaNonceBytes, nullptr, 0, wrapped.data(), wrapping_key.data())
            != 0
        || written != key.size()) {
        detail::wipe(key);
        throw std::runtime_error("xchacha unwrap decrypt failed");
    }
    return key;
}

// The same layout as a wrapped key, but for a secret of any length: a 10-byte secret gives 24 + 10
// + 16 = 50 bytes. The length of the secret is therefore visible in the blob.
Bytes wrap_secret_xchacha20poly1305(const Key32 &wrapping_key, const Bytes &secret)
{
    detail::ensure_sodium_init();
    Bytes blob(secret.size() + kWrappedSecretOverheadBytes, 0);
    randombytes_buf(blob.data(), kXChaChaNonceBytes);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(
            blob.data() + kXChaChaNonceBytes, &written, secret.data(), secret.size(), nullptr, 0,
            nullptr, blob.data(), wrapping_key.data())
            != 0
        || written != secret.size() + kAeadTagBytes)
        throw std::runtime_error("xchacha secret wrap encrypt failed");
    return blob;
}

Bytes unwrap_secret_xchacha20poly1305(const Key32 &wrapping_key, const Bytes &blob)
{
    // Keeps the subtraction below from wrapping around to a huge size. A blob of exactly the
    // overhead is an empty secret and is still authenticated.
    if (blob.size() < kWrappedSecretOverheadBytes)
        throw std::runtime_error("wrapped secret blob is too small");
    detail::ensure_sodium_init();
    Bytes secret(blob.size() - kWrappedSecretOverheadBytes, 0);
    // With an empty secret data() may be null, so the library gets the address of this byte
    // instead.
    std::uint8_t scratch[1];
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            out_or_scratch(secret.data(), scratch), &written, nullptr,
            blob.data() + kXChaChaNonceBytes, blob.size() - kXChaChaNonceBytes, nullptr, 0,
            blob.data(), wrapping_key.data())
            != 0
        || written != secret.size()) {
        detail::wipe(secret);
        throw std::runtime_error("xchacha secret unwrap decrypt failed");
    }
    return secret;
}

// Leaves the first four bytes zero and puts the block index into bytes 4 to 11, most significant
// first, so index 1 differs from index 0 in the last byte alone. Nothing here is random, so under
// one file key an index must not be used for two different plaintexts.
std::array<std::uint8_t, kChunkIvBytes> make_iv_for_chunk(std::uint64_t block_index)
{
    std::array<std::uint8_t, kChunkIvBytes> iv{};
    for (int i = 0; i < 8; ++i)
        iv[4 + i] = static_cast<std::uint8_t>(block_index >> (56 - 8 * i));
    return iv;
}

// Binds a chunk to its object and its position. A chunk swapped with another, or copied into a
// different object, fails authentication even under the same file key.
Bytes make_chunk_aad(const Array16 &object_id, std::uint64_t block_index)
{
    Bytes out;
    out.reserve(kChunkAadBytes);
    append(out, crypto::labels::kVaultChunkAadPrefix);
    out.insert(out.end(), object_id.begin(), object_id.end());
    append_be64(out, block_index);
    return out;
}

// Writes into the caller's buffer, which must be exactly as long as the plaintext, and returns the
// tag separately. The nonce comes from the index alone, so changed content needs a new file key
// before the same index is encrypted again.
GcmTag16 encrypt_chunk_aes_256_gcm_into(const Key32 &file_key, const Array16 &object_id,
                                        std::uint64_t block_index,
                                        std::span<const std::uint8_t> plaintext,
                                        std::span<std::uint8_t> ciphertext)
{
    validate_evp_input(plaintext.data(), plaintext.size(), "plaintext");
    if (ciphertext.size() != plaintext.size())
        throw std::invalid_argument("AES-GCM ciphertext buffer length must match plaintext");
    const auto iv = make_iv_for_chunk(block_index);
    const Bytes aad = make_chunk_aad(object_id, block_index);

    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context)
        throw std::runtime_error("EVP_CIPHER_CTX_new failed");
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1)
        throw std::runtime_error("EVP_EncryptInit_ex failed");
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, int(kChunkIvBytes), nullptr)
        != 1)
        throw std::runtime_error("EVP_CTRL_GCM_SET_IVLEN failed");
    if (EVP_EncryptInit_ex(context.get(), nullptr, nullptr, file_key.data(), iv.data()) != 1)
        throw std::runtime_error("EVP_EncryptInit_ex set key/iv failed");
    int written = 0;
    if (EVP_EncryptUpdate(context.get(), nullptr, &written, aad.data(), evp_length(aad.size()))
        != 1)
        throw std::runtime_error("EVP_EncryptUpdate AAD failed");
    // Stays 0 for an empty chunk, which matches its size in the check below. Such a chunk still
    // gets a tag over the object id and index.
    int length = 0;
    if (!plaintext.empty()
        && EVP_EncryptUpdate(context.get(), ciphertext.data(), &length, plaintext.data(),
                             evp_length(plaintext.size()))
               != 1)
        throw std::runtime_error("EVP_EncryptUpdate data failed");
    // GCM leaves no bytes for the final step, so the scratch buffer only satisfies the interface.
    // Any output there, or a short update, is treated as a failure.
    std::uint8_t scratch[16];
    int final_length = 0;
    if (EVP_EncryptFinal_ex(context.get(), scratch, &final_length) != 1 || final_length != 0
        || static_cast<std::size_t>(length) != plaintext.size())
        throw std::runtime_error("EVP_EncryptFinal_ex failed");
    GcmTag16 tag{};
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, int(tag.size()), tag.data()) != 1)
        throw std::runtime_error("EVP_CTRL_GCM_GET_TAG failed");
    return tag;
}

// The allocating form. Pointer and length are validated here as well, before the buffer is sized
// and the span is built from them.
EncryptedChunk encrypt_chunk_aes_256_gcm(const Key32 &file_key, const Array16 &object_id,
                                         std::uint64_t block_index,
                                         const std::uint8_t *plaintext, std::size_t length)
{
    validate_evp_input(plaintext, length, "plaintext");
    EncryptedChunk chunk;
    chunk.ciphertext.assign(length, 0);
    chunk.tag = encrypt_chunk_aes_256_gcm_into(file_key, object_id, block_index,
                                               std::span<const std::uint8_t>(plaintext, length),
                                               chunk.ciphertext);
    return chunk;
}

// Rebuilds nonce and associated data from the index and object id, so the caller has to know which
// chunk it is reading. The buffer is filled before the tag is compared, so its contents count only
// after a normal return.
void decrypt_chunk_aes_256_gcm_into(const Key32 &file_key, const Array16 &object_id,
                                    std::uint64_t block_index,
                                    std::span<const std::uint8_t> ciphertext,
                                    const GcmTag16 &tag, std::span<std::uint8_t> plaintext)
{
    validate_evp_input(ciphertext.data(), ciphertext.size(), "ciphertext");
    if (plaintext.size() != ciphertext.size())
        throw std::invalid_argument("AES-GCM plaintext buffer length must match ciphertext");
    const auto iv = make_iv_for_chunk(block_index);
    const Bytes aad = make_chunk_aad(object_id, block_index);

    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context)
        throw std::runtime_error("EVP_CIPHER_CTX_new failed");
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1)
        throw std::runtime_error("EVP_DecryptInit_ex failed");
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, int(kChunkIvBytes), nullptr)
        != 1)
        throw std::runtime_error("EVP_CTRL_GCM_SET_IVLEN failed");
    if (EVP_DecryptInit_ex(context.get(), nullptr, nullptr, file_key.data(), iv.data()) != 1)
        throw std::runtime_error("EVP_DecryptInit_ex set key/iv failed");
    int written = 0;
    if (EVP_DecryptUpdate(context.get(), nullptr, &written, aad.data(), evp_length(aad.size()))
        != 1)
        throw std::runtime_error("EVP_DecryptUpdate AAD failed");
    int length = 0;
    if (!ciphertext.empty()
        && EVP_DecryptUpdate(context.get(), plaintext.data(), &length, ciphertext.data(),
                             evp_length(ciphertext.size()))
               != 1)
        throw std::runtime_error("EVP_DecryptUpdate data failed");
    // The control call takes a non-const pointer, hence the copy of the caller's const tag.
    GcmTag16 expected = tag;
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, int(expected.size()),
                            expected.data())
        != 1)
        throw std::runtime_error("EVP_CTRL_GCM_SET_TAG failed");
    std::uint8_t scratch[16];
    int final_length = 0;
    // The tag comparison happens in this call. A wrong key, object id, index or tag and altered
    // ciphertext all give the same error.
    if (EVP_DecryptFinal_ex(context.get(), scratch, &final_length) != 1 || final_length != 0
        || static_cast<std::size_t>(length) != ciphertext.size())
        throw std::runtime_error("AES-GCM authentication failed");
}

// The buffer belongs to this function until it returns, so when authentication throws, the caller
// receives no plaintext at all.
Bytes decrypt_chunk_aes_256_gcm(const Key32 &file_key, const Array16 &object_id,
                                std::uint64_t block_index, const std::uint8_t *ciphertext,
                                std::size_t length, const GcmTag16 &tag)
{
    validate_evp_input(ciphertext, length, "ciphertext");
    Bytes plaintext(length, 0);
    decrypt_chunk_aes_256_gcm_into(file_key, object_id, block_index,
                                   std::span<const std::uint8_t>(ciphertext, length), tag,
                                   plaintext);
    return plaintext;
}

} // namespace vorlen::vault
