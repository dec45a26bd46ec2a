#pragma once

// The key seal with its two random inputs given, so fixed vectors made elsewhere can be
// reproduced byte for byte. Tests only: a real seal draws both afresh every time.

#include "client_side_crypto/vault_encryption.h"

#include <array>
#include <cstdint>

namespace vorlen::vault::testing {

[[nodiscard]] Bytes seal_key_to_ml_kem_768_public_key_with(
    const Bytes &public_key, const Key32 &key, const std::array<std::uint8_t, 32> &message,
    const std::array<std::uint8_t, 24> &nonce);

} // namespace vorlen::vault::testing
