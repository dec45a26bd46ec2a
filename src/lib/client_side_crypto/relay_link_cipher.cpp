/*
 * Wraps libsodium's random source and XChaCha20-Poly1305 in Qt types. Each operation passes
 * through sodium_ready first, so callers need no setup of their own, and failures come back as
 * empty values instead of exceptions. Sealing and opening share one layout, ciphertext then tag,
 * and the caller must carry the nonce and the associated data separately.
 */
#include "client_side_crypto/relay_link_cipher.h"

#include <sodium.h>

#include <mutex>

namespace vorlen::crypto {

static_assert(kXChaChaKeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(kXChaChaNonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kXChaChaTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);

namespace {

const unsigned char *bytes(QByteArrayView view)
{
    return reinterpret_cast<const unsigned char *>(view.data());
}

} // namespace

// sodium_init returns 1 when another caller has already initialised the library, so that counts as
// success. A failure is remembered and not retried.
bool sodium_ready()
{
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = sodium_init() >= 0; });
    return ready;
}

QByteArray relay_random_bytes(int count)
{
    if (count <= 0 || !sodium_ready())
        return {};
    QByteArray out(count, Qt::Uninitialized);
    randombytes_buf(out.data(), static_cast<size_t>(count));
    return out;
}

std::optional<quint32> random_uniform_index(quint32 upper)
{
    if (upper == 0 || !sodium_ready())
        return std::nullopt;
    return static_cast<quint32>(randombytes_uniform(upper));
}

// The nonce must not repeat under one key. Sealing an empty plaintext still gives 16 bytes, so an
// empty result always means failure.
QByteArray xchacha20poly1305_seal(
    QByteArrayView key, QByteArrayView nonce, QByteArrayView aad, QByteArrayView plain)
{
    if (!sodium_ready() || key.size() != kXChaChaKeyBytes || nonce.size() != kXChaChaNonceBytes)
        return {};
    QByteArray out(plain.size() + kXChaChaTagBytes, Qt::Uninitialized);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char *>(out.data()),
            &written, bytes(plain), static_cast<unsigned long long>(plain.size()), bytes(aad),
            static_cast<unsigned long long>(aad.size()), nullptr, bytes(nonce), bytes(key))
        != 0) {
        return {};
    }
    out.resize(static_cast<qsizetype>(written));
    return out;
}

std::optional<QByteArray> xchacha20poly1305_open(
    QByteArrayView key, QByteArrayView nonce, QByteArrayView aad, QByteArrayView sealed)
{
    // Checking for at least a whole tag keeps the size computed below from going negative.
    if (!sodium_ready() || key.size() != kXChaChaKeyBytes || nonce.size() != kXChaChaNonceBytes
        || sealed.size() < kXChaChaTagBytes) {
        return std::nullopt;
    }
    QByteArray out(sealed.size() - kXChaChaTagBytes, Qt::Uninitialized);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char *>(out.data()),
            &written, nullptr, bytes(sealed), static_cast<unsigned long long>(sealed.size()),
            bytes(aad), static_cast<unsigned long long>(aad.size()), bytes(nonce), bytes(key))
        != 0) {
        // Clears the output buffer before it is released on a failed tag check.
        sodium_memzero(out.data(), static_cast<size_t>(out.size()));
        return std::nullopt;
    }
    out.resize(static_cast<qsizetype>(written));
    return out;
}

} // namespace vorlen::crypto
