#pragma once

// ML-KEM-768 (FIPS 203) behind one small interface. Built against OpenSSL 3.5 or later it is
// OpenSSL's own implementation; otherwise our portable one. Both give the same bytes for the
// same seed and message. Internal to client_side_crypto: the key sealing calls it.

#include <cstddef>
#include <cstdint>
#include <span>

namespace vorlen::vault::mlkem768 {

inline constexpr std::size_t kEncapsulationKeyBytes = 1184;
inline constexpr std::size_t kDecapsulationKeyBytes = 2400;
inline constexpr std::size_t kCiphertextBytes = 1088;
inline constexpr std::size_t kSharedSecretBytes = 32;
// d || z, in the order of OpenSSL's "seed" parameter.
inline constexpr std::size_t kSeedBytes = 64;
inline constexpr std::size_t kMessageBytes = 32;

enum class Status {
    ok,
    // The modulus check of FIPS 203 failed: a coefficient is not below q.
    invalid_encapsulation_key,
    // The hash check of FIPS 203 failed: the embedded key does not match its stored hash.
    invalid_decapsulation_key,
    failed,
};

using Seed = std::span<const std::uint8_t, kSeedBytes>;
using Message = std::span<const std::uint8_t, kMessageBytes>;
using EncapsulationKey = std::span<const std::uint8_t, kEncapsulationKeyBytes>;
using DecapsulationKey = std::span<const std::uint8_t, kDecapsulationKeyBytes>;
using Ciphertext = std::span<const std::uint8_t, kCiphertextBytes>;
using EncapsulationKeyOut = std::span<std::uint8_t, kEncapsulationKeyBytes>;
using DecapsulationKeyOut = std::span<std::uint8_t, kDecapsulationKeyBytes>;
using CiphertextOut = std::span<std::uint8_t, kCiphertextBytes>;
using SharedSecretOut = std::span<std::uint8_t, kSharedSecretBytes>;
using SeedOut = std::span<std::uint8_t, kSeedBytes>;

// The implementation this build selected: "openssl" or "portable".
const char *backend_name();

[[nodiscard]] Status keygen_from_seed(Seed seed, EncapsulationKeyOut ek, DecapsulationKeyOut dk);
// A fresh random seed and the keys it expands to.
[[nodiscard]] Status keygen(SeedOut seed, EncapsulationKeyOut ek, DecapsulationKeyOut dk);
[[nodiscard]] Status check_encapsulation_key(EncapsulationKey ek);
[[nodiscard]] Status check_decapsulation_key(DecapsulationKey dk);
[[nodiscard]] Status encapsulate_with_message(EncapsulationKey ek, Message m, CiphertextOut ct,
                                              SharedSecretOut shared_secret);
[[nodiscard]] Status encapsulate(EncapsulationKey ek, CiphertextOut ct,
                                 SharedSecretOut shared_secret);
// Implicit rejection: a ciphertext that does not re-encrypt yields an unrelated secret.
[[nodiscard]] Status decapsulate(DecapsulationKey dk, Ciphertext ct,
                                 SharedSecretOut shared_secret);

// Our own implementation, always built so that it is tested against the vectors whichever
// backend the build selected.
namespace portable {
[[nodiscard]] Status keygen_from_seed(Seed seed, EncapsulationKeyOut ek, DecapsulationKeyOut dk);
[[nodiscard]] Status check_encapsulation_key(EncapsulationKey ek);
[[nodiscard]] Status check_decapsulation_key(DecapsulationKey dk);
[[nodiscard]] Status encapsulate_with_message(EncapsulationKey ek, Message m, CiphertextOut ct,
                                              SharedSecretOut shared_secret);
[[nodiscard]] Status decapsulate(DecapsulationKey dk, Ciphertext ct,
                                 SharedSecretOut shared_secret);
} // namespace portable

} // namespace vorlen::vault::mlkem768
