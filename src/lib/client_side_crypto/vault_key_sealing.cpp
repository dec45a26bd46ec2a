/*
 * Seals 32-byte keys to an ML-KEM-768 public key, opens such seals, and opens libsodium sealed
 * boxes. A seal joins two parts: encapsulation yields a ciphertext and a shared secret, and
 * XChaCha20-Poly1305 wraps the key under that secret; opening decapsulates first and then unwraps.
 * The enrollment and grant functions build on this pair. Enrollment wraps a new private key under
 * umk, a grant seals tmk to the member's public key, and opening the grant needs umk to recover
 * the private key first. No state is kept between calls.
 */
#include "client_side_crypto/crypto_internal.h"
#include "client_side_crypto/mlkem768.h"
#include "client_side_crypto/vault_encryption.h"
#include "client_side_crypto/vault_key_sealing_testing.h"

#include <sodium.h>

#include <stdexcept>

// The public size constants and those of the KEM module are declared separately, so a mismatch
// must stop the build: the code below sizes buffers with one set and checks or slices them with
// the other.
static_assert(vorlen::vault::kMlKem768PublicKeyBytes
              == vorlen::vault::mlkem768::kEncapsulationKeyBytes);
static_assert(vorlen::vault::kMlKem768PrivateKeyBytes
              == vorlen::vault::mlkem768::kDecapsulationKeyBytes);
static_assert(vorlen::vault::kMlKem768SeedBytes == vorlen::vault::mlkem768::kSeedBytes);
static_assert(vorlen::vault::kMlKem768CiphertextBytes
              == vorlen::vault::mlkem768::kCiphertextBytes);
// 1160 is the 1088-byte ML-KEM-768 ciphertext plus the 72-byte wrapped key, which is a 24-byte
// nonce, 32 encrypted key bytes and a 16-byte tag.
static_assert(vorlen::vault::kMlKemSealedKeyBytes == 1160);
static_assert(crypto_box_PUBLICKEYBYTES == 32 && crypto_box_SECRETKEYBYTES == 32);

namespace vorlen::vault {

namespace {

namespace kem = mlkem768;
using detail::WipeOnExit;

// The error texts name the OpenSSL calls whose failures they stand for, whichever ML-KEM
// implementation the build selected: callers and stored diagnostics see one set of texts.
Key32 decapsulate_with(const Bytes &private_key, kem::Ciphertext ciphertext)
{
    std::array<std::uint8_t, kem::kDecapsulationKeyBytes> expanded{};
    // Registered before any branch can fill the array, so the expanded key is wiped on each return
    // and throw below.
    WipeOnExit wipe_expanded(expanded);
    const std::uint8_t *dk = nullptr;
    // The length alone tells the two private key forms apart: a full decapsulation key is checked
    // and used in place, a seed is expanded first. In the first case dk points into private_key,
    // which has to outlive the decapsulation.
    if (private_key.size() == kem::kDecapsulationKeyBytes) {
        dk = private_key.data();
        if (kem::check_decapsulation_key(kem::DecapsulationKey(dk, kem::kDecapsulationKeyBytes))
            != kem::Status::ok)
            throw std::runtime_error("EVP_PKEY_fromdata(ML-KEM-768 private) failed");
    } else if (private_key.size() == kem::kSeedBytes) {
        // Key generation from a seed also produces the public half; it is not needed here and is
        // dropped.
        std::array<std::uint8_t, kem::kEncapsulationKeyBytes> ek{};
        if (kem::keygen_from_seed(kem::Seed(private_key.data(), kem::kSeedBytes), ek, expanded)
            != kem::Status::ok)
            throw std::runtime_error("EVP_PKEY_fromdata(ML-KEM-768 seed private) failed");
        dk = expanded.data();
    } else {
        throw std::runtime_error("ML-KEM-768 private key has unexpected size");
    }

    Key32 shared_secret{};
    switch (kem::decapsulate(kem::DecapsulationKey(dk, kem::kDecapsulationKeyBytes), ciphertext,
                             shared_secret)) {
    case kem::Status::ok:
        return shared_secret;
    case kem::Status::invalid_decapsulation_key:
        throw std::runtime_error("EVP_PKEY_fromdata(ML-KEM-768 private) failed");
    default:
        // This exit has no WipeOnExit for the secret, so whatever a failed decapsulation left in
        // it is cleared by hand.
        detail::wipe(shared_secret);
        throw std::runtime_error("EVP_PKEY_decapsulate failed");
    }
}

} // namespace

// Returns the seed, not the expanded key, as the private key. decapsulate_with recognises it by
// its size and expands it again on each use, which keeps the stored key short.
MlKem768KeyPair generate_access_keypair_ml_kem_768()
{
    std::array<std::uint8_t, kem::kSeedBytes> seed{};
    std::array<std::uint8_t, kem::kEncapsulationKeyBytes> ek{};
    std::array<std::uint8_t, kem::kDecapsulationKeyBytes> dk{};
    // Only the seed and the decapsulation key are secret; ek is public and needs no wipe. The copy
    // of the seed in the returned pair is the caller's to wipe.
    WipeOnExit wipe_seed(seed);
    WipeOnExit wipe_dk(dk);
    if (kem::keygen(seed, ek, dk) != kem::Status::ok)
        throw std::runtime_error("EVP_PKEY_keygen(ML-KEM-768) failed");
    MlKem768KeyPair pair;
    pair.public_key.assign(ek.begin(), ek.end());
    pair.private_key.assign(seed.begin(), seed.end());
    return pair;
}

namespace {

// Encapsulation to the key, then the key wrapped under the shared secret; the message and the
// nonce are random unless a test fixes them.
Bytes seal_to_ml_kem_768(const Bytes &public_key, const Key32 &key, const std::uint8_t *message,
                         const std::uint8_t *nonce)
{
    // The fixed-size view below is built from the bare pointer, so a shorter key would be read
    // past its end without this check.
    if (public_key.size() != kem::kEncapsulationKeyBytes)
        throw std::runtime_error("ML-KEM-768 public key has unexpected size");
    Bytes blob(kMlKemSealedKeyBytes, 0);
    Key32 shared_secret{};
    WipeOnExit wipe_secret(shared_secret);
    const kem::EncapsulationKey ek(public_key.data(), kem::kEncapsulationKeyBytes);
    // The ciphertext is written straight into the first 1088 bytes of the blob; the remaining 72
    // bytes are filled by one of the two wrapping paths.
    const kem::CiphertextOut ct(blob.data(), kem::kCiphertextBytes);
    const kem::Status status =
        message ? kem::encapsulate_with_message(ek, kem::Message(message, kem::kMessageBytes), ct,
                                                shared_secret)
                : kem::encapsulate(ek, ct, shared_secret);
    switch (status) {
    case kem::Status::ok:
        break;
    case kem::Status::invalid_encapsulation_key:
        throw std::runtime_error("EVP_PKEY_fromdata(ML-KEM-768 public) failed");
    default:
        throw std::runtime_error("EVP_PKEY_encapsulate failed");
    }
    // Message and nonce are tested separately, so either could be fixed alone. Without a nonce the
    // ordinary key wrap supplies all 72 remaining bytes.
    if (!nonce) {
        const WrappedKey72 wrapped = wrap_key_xchacha20poly1305(shared_secret, key);
        std::copy(wrapped.begin(), wrapped.end(), blob.begin() + kem::kCiphertextBytes);
        return blob;
    }
    detail::ensure_sodium_init();
    std::uint8_t *out = blob.data() + kem::kCiphertextBytes;
    // The nonce goes into the blob first, and the encryption then reads it from there. Blob bytes
    // 1088 to 1111 hold the nonce, 1112 to 1143 the encrypted key and 1144 to 1159 the tag, the
    // order the unwrap call must find.
    std::copy(nonce, nonce + 24, out);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(out + 24, &written, key.data(), key.size(),
                                                   nullptr, 0, nullptr, out, shared_secret.data())
            != 0
        || written != key.size() + 16)
        throw std::runtime_error("xchacha wrap encrypt failed");
    return blob;
}

} // namespace

Bytes seal_key_to_ml_kem_768_public_key(const Bytes &public_key, const Key32 &key)
{
    return seal_to_ml_kem_768(public_key, key, nullptr, nullptr);
}

Bytes testing::seal_key_to_ml_kem_768_public_key_with(const Bytes &public_key, const Key32 &key,
                                                      const std::array<std::uint8_t, 32> &message,
                                                      const std::array<std::uint8_t, 24> &nonce)
{
    return seal_to_ml_kem_768(public_key, key, message.data(), nonce.data());
}

Key32 unseal_key_with_ml_kem_768_private_key(const Bytes &private_key, const Bytes &sealed_blob)
{
    // Guarantees the 1088 ciphertext bytes and at least 72 wrapped bytes, so both slices below
    // stay inside the blob. A longer blob passes this check and its whole tail goes to to_array72.
    if (sealed_blob.size() < kMlKemSealedKeyBytes)
        throw std::runtime_error("ML-KEM sealed key blob is too small");
    Key32 shared_secret = decapsulate_with(
        private_key, kem::Ciphertext(sealed_blob.data(), kem::kCiphertextBytes));
    WipeOnExit wipe_secret(shared_secret);
    const Bytes wrapped(sealed_blob.begin() + kem::kCiphertextBytes, sealed_blob.end());
    // A wrong key or a damaged ciphertext yields an unrelated secret, so it surfaces here.
    return unwrap_key_xchacha20poly1305(shared_secret, to_array72(wrapped));
}

// The result carries the public key in the clear and the private seed only in wrapped form. The
// plaintext seed in pair is wiped on return, after the wrap has read it.
MemberVaultEnrollmentPq create_member_vault_enrollment_ml_kem_768(const Key32 &umk)
{
    MlKem768KeyPair pair = generate_access_keypair_ml_kem_768();
    WipeOnExit wipe_private(pair.private_key);
    MemberVaultEnrollmentPq enrollment;
    enrollment.access_key_algorithm = kAccessKeyAlgorithmMlKem768;
    enrollment.access_public_key = pair.public_key;
    // The seed is longer than 32 bytes, so it takes the variable-length secret wrap and not the
    // fixed key wrap used for tmk.
    enrollment.wrapped_access_private_key = wrap_secret_xchacha20poly1305(umk, pair.private_key);
    return enrollment;
}

// Returns the plaintext private key; the caller holds it from here on and has to wipe it, as
// open_team_member_tmk_grant_ml_kem_768 does with its own copy.
Bytes unwrap_access_private_key_with_umk_blob(const Key32 &umk, const Bytes &wrapped_private_key)
{
    return unwrap_secret_xchacha20poly1305(umk, wrapped_private_key);
}

Bytes create_team_member_tmk_grant_ml_kem_768(const Key32 &tmk, const Bytes &member_public_key)
{
    return seal_key_to_ml_kem_768_public_key(member_public_key, tmk);
}

// The public key is ignored because ML-KEM decapsulation needs only the private key. Two unwraps
// follow one another: umk opens the private key, and that key opens the grant.
Key32 open_team_member_tmk_grant_ml_kem_768(const Key32 &umk, const Bytes &wrapped_private_key,
                                            const Bytes & /*public_key*/, const Bytes &grant)
{
    Bytes private_key = unwrap_secret_xchacha20poly1305(umk, wrapped_private_key);
    WipeOnExit wipe_private(private_key);
    return unseal_key_with_ml_kem_768_private_key(private_key, grant);
}

// A libsodium sealed box is 48 bytes longer than its message, a 32-byte ephemeral public key and a
// 16-byte tag, so 80 bytes open to a 32-byte key. The recipient's public key is required as well,
// since the box nonce is derived from it.
Key32 unseal_key_with_private_key(const Key32 &public_key, const Key32 &private_key,
                                  const SealedKey80 &sealed)
{
    detail::ensure_sodium_init();
    Key32 key{};
    if (crypto_box_seal_open(key.data(), sealed.data(), sealed.size(), public_key.data(),
                             private_key.data())
        != 0) {
        detail::wipe(key);
        throw std::runtime_error("crypto_box_seal_open failed");
    }
    return key;
}

// The sealed-box counterpart of the ML-KEM grant. Its private key is 32 bytes long and so fits the
// fixed 72-byte wrap.
Key32 open_team_member_tmk_grant(const Key32 &umk, const WrappedKey72 &wrapped_private_key,
                                 const Key32 &public_key, const SealedKey80 &sealed)
{
    Key32 private_key = unwrap_key_xchacha20poly1305(umk, wrapped_private_key);
    WipeOnExit wipe_private(private_key);
    return unseal_key_with_private_key(public_key, private_key, sealed);
}

} // namespace vorlen::vault
