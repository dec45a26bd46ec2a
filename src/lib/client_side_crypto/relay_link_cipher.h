#pragma once

// The cipher primitives the relay link formats seal with, so that libraries above this one
// never include libsodium themselves.

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace vorlen::crypto {

inline constexpr int kXChaChaKeyBytes = 32;
inline constexpr int kXChaChaNonceBytes = 24;
inline constexpr int kXChaChaTagBytes = 16;

// Runs the cipher library's initialisation once per process; whether it succeeded.
[[nodiscard]] bool sodium_ready();
// `count` bytes from the cipher library's random source; empty when it is unavailable.
[[nodiscard]] QByteArray relay_random_bytes(int count);
// An index uniform in [0, upper) from the same source; nothing when it is unavailable or
// `upper` is 0.
[[nodiscard]] std::optional<quint32> random_uniform_index(quint32 upper);
// XChaCha20-Poly1305 (IETF): ciphertext followed by the 16-byte tag; empty on any failure
// (a key other than 32 bytes, a nonce other than 24).
[[nodiscard]] QByteArray xchacha20poly1305_seal(
    QByteArrayView key, QByteArrayView nonce, QByteArrayView aad, QByteArrayView plain);
// The plaintext, or nothing when the tag does not verify.
[[nodiscard]] std::optional<QByteArray> xchacha20poly1305_open(
    QByteArrayView key, QByteArrayView nonce, QByteArrayView aad, QByteArrayView sealed);

} // namespace vorlen::crypto
