#pragma once

// Byte-level building blocks of end-to-end encrypted vaults. Failures throw
// std::runtime_error or std::invalid_argument with fixed English texts; nothing here logs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlen::vault {

using Bytes = std::vector<std::uint8_t>;
using Array16 = std::array<std::uint8_t, 16>;
using Key32 = std::array<std::uint8_t, 32>;
using GcmTag16 = std::array<std::uint8_t, 16>;
// A 32-byte key wrapped with XChaCha20-Poly1305: nonce (24), ciphertext (32), tag (16).
using WrappedKey72 = std::array<std::uint8_t, 72>;
// A libsodium sealed box of a 32-byte key.
using SealedKey80 = std::array<std::uint8_t, 80>;

inline constexpr std::size_t kXChaChaNonceBytes = 24;
inline constexpr std::size_t kAeadTagBytes = 16;
inline constexpr std::size_t kWrappedSecretOverheadBytes = kXChaChaNonceBytes + kAeadTagBytes;
inline constexpr std::size_t kMetadataNonceBytes = 12;
inline constexpr std::size_t kChunkIvBytes = 12;
inline constexpr std::size_t kChunkAadBytes = 45;
inline constexpr std::size_t kEvpInputLimit = 2147483647;
// Argon2id limits of the vault key material, for creating and unlocking alike.
inline constexpr std::uint64_t kVaultArgon2idOpsLimit = 3;
inline constexpr std::size_t kVaultArgon2idMemLimit = 268435456;

enum class key_domain {
    recovery_wrap,
};

// Values and conversions.
Bytes u64_be(std::uint64_t value);
Bytes concat_bytes(const Bytes &head, const WrappedKey72 &tail);
Array16 to_array16(const Bytes &bytes);
Key32 to_array32(const Bytes &bytes);
WrappedKey72 to_array72(const Bytes &bytes);
SealedKey80 to_array80(const Bytes &bytes);
Bytes random_bytes(std::size_t count);
Key32 generate_random_key_32();
Array16 random_salt_16();
Bytes sha256(const Bytes &data);
Key32 hmac_sha256(const Key32 &key, const Bytes &message);

// Key derivation.
Key32 derive_passphrase_kek_argon2id(std::string_view passphrase, const Array16 &salt,
                                     std::uint64_t ops_limit, std::size_t mem_limit);
Key32 derive_key_with_domain(std::string_view secret, key_domain domain);
Key32 derive_recovery_wrap_key(std::string_view recovery_phrase);
Key32 derive_vault_metadata_key(const Key32 &vault_key);
Key32 derive_vault_name_lookup_key(const Key32 &vault_key);
Key32 derive_vault_search_key(const Key32 &vault_key);
// RFC 5869 with SHA-256, the default all-zero salt and one output block.
Key32 hkdf_sha256_32(const Key32 &input_key, std::string_view info);

// Metadata and Vault Intake sender notes (AES-256-GCM).
Bytes make_vault_metadata_aad(std::string_view vault_id, std::string_view parent_object_id,
                              std::string_view type, std::uint64_t metadata_generation,
                              std::uint64_t metadata_schema_version);
Bytes make_vault_metadata_v2_aad(std::string_view vault_id, std::string_view object_uuid,
                                 std::string_view parent_object_id, std::string_view type,
                                 std::uint64_t metadata_generation,
                                 std::uint64_t metadata_schema_version);
Bytes encrypt_vault_metadata_aes_256_gcm(const Key32 &key, const Bytes &nonce,
                                         const Bytes &plaintext, const Bytes &aad);
[[nodiscard]] Bytes decrypt_vault_metadata_aes_256_gcm(const Key32 &key, const Bytes &nonce,
                                                       const Bytes &ciphertext_with_tag,
                                                       const Bytes &aad);
Bytes make_vault_intake_sender_note_aad(std::string_view vault_id, std::string_view object_id,
                                        std::int32_t recipient_key_version);
Bytes encrypt_vault_intake_sender_note_aes_256_gcm(const Key32 &key, const Bytes &nonce,
                                                   const Bytes &plaintext,
                                                   std::string_view vault_id,
                                                   std::string_view object_id,
                                                   std::int32_t recipient_key_version);
[[nodiscard]] Bytes decrypt_vault_intake_sender_note_aes_256_gcm(
    const Key32 &key, const Bytes &nonce, const Bytes &ciphertext_with_tag,
    std::string_view vault_id, std::string_view object_id, std::int32_t recipient_key_version);

// Key and secret wraps (XChaCha20-Poly1305, no associated data).
WrappedKey72 wrap_key_xchacha20poly1305(const Key32 &wrapping_key, const Key32 &key);
[[nodiscard]] Key32 unwrap_key_xchacha20poly1305(const Key32 &wrapping_key,
                                                 const WrappedKey72 &wrapped);
Bytes wrap_secret_xchacha20poly1305(const Key32 &wrapping_key, const Bytes &secret);
[[nodiscard]] Bytes unwrap_secret_xchacha20poly1305(const Key32 &wrapping_key,
                                                    const Bytes &blob);

// File blocks (AES-256-GCM); ciphertext and tag are kept apart so callers place the tag.
struct EncryptedChunk
{
    Bytes ciphertext;
    GcmTag16 tag{};
};

std::array<std::uint8_t, kChunkIvBytes> make_iv_for_chunk(std::uint64_t block_index);
Bytes make_chunk_aad(const Array16 &object_id, std::uint64_t block_index);
GcmTag16 encrypt_chunk_aes_256_gcm_into(const Key32 &file_key, const Array16 &object_id,
                                        std::uint64_t block_index,
                                        std::span<const std::uint8_t> plaintext,
                                        std::span<std::uint8_t> ciphertext);
EncryptedChunk encrypt_chunk_aes_256_gcm(const Key32 &file_key, const Array16 &object_id,
                                         std::uint64_t block_index,
                                         const std::uint8_t *plaintext, std::size_t length);
void decrypt_chunk_aes_256_gcm_into(const Key32 &file_key, const Array16 &object_id,
                                    std::uint64_t block_index,
                                    std::span<const std::uint8_t> ciphertext,
                                    const GcmTag16 &tag, std::span<std::uint8_t> plaintext);
[[nodiscard]] Bytes decrypt_chunk_aes_256_gcm(const Key32 &file_key, const Array16 &object_id,
                                              std::uint64_t block_index,
                                              const std::uint8_t *ciphertext,
                                              std::size_t length, const GcmTag16 &tag);

// V1 manifest authentication: one HMAC-SHA-256 tag over the file's whole block layout, so a
// download whose blocks differ in number, order or size fails even when every block opens.
using Tag32 = std::array<std::uint8_t, 32>;

inline constexpr std::uint64_t kVaultV1ChunkSize = 33554432;
inline constexpr std::uint64_t kVaultV1MaxBlocks = 4294967295ull;
inline constexpr std::size_t kVaultV1PreimageFixedBytes = 141;
inline constexpr std::size_t kVaultV1PreimageBytesPerBlock = 24;

struct VaultManifestBlock
{
    std::uint64_t block_index = 0;
    std::uint64_t plain_byte_size = 0;
    std::uint64_t cipher_byte_size = 0;
};

struct VaultV1Manifest
{
    Array16 object_id{};
    std::uint64_t plain_byte_size = 0;
    std::uint64_t cipher_byte_size = 0;
    std::uint64_t chunk_size = kVaultV1ChunkSize;
    std::vector<VaultManifestBlock> blocks;
};

Bytes make_vault_v1_manifest_preimage(const VaultV1Manifest &manifest);
Tag32 make_vault_v1_manifest_auth_tag(const Key32 &file_key, const VaultV1Manifest &manifest);

// Computes the same tag block by block while a download runs, in constant memory.
class VaultV1ManifestAuthAccumulator
{
public:
    VaultV1ManifestAuthAccumulator(const Key32 &file_key, const Array16 &object_id,
                                   std::uint64_t plain_byte_size, std::uint64_t cipher_byte_size,
                                   std::uint64_t chunk_size, std::uint64_t block_count);
    ~VaultV1ManifestAuthAccumulator();
    VaultV1ManifestAuthAccumulator(VaultV1ManifestAuthAccumulator &&) noexcept;
    VaultV1ManifestAuthAccumulator &operator=(VaultV1ManifestAuthAccumulator &&) noexcept;
    VaultV1ManifestAuthAccumulator(const VaultV1ManifestAuthAccumulator &) = delete;
    VaultV1ManifestAuthAccumulator &operator=(const VaultV1ManifestAuthAccumulator &) = delete;

    void add_block(const VaultManifestBlock &block);
    // Once only; a mismatching tag is false, not a throw.
    [[nodiscard]] bool finalize_and_verify(const Tag32 &expected_tag);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// ML-KEM-768 key sealing and member enrolment. A sealed key blob is the 1088-byte KEM
// ciphertext followed by a WrappedKey72 under the 32-byte shared secret.
inline constexpr std::int32_t kAccessKeyAlgorithmMlKem768 = 2;
inline constexpr std::size_t kMlKem768PublicKeyBytes = 1184;
inline constexpr std::size_t kMlKem768PrivateKeyBytes = 2400;
inline constexpr std::size_t kMlKem768SeedBytes = 64;
inline constexpr std::size_t kMlKem768CiphertextBytes = 1088;
inline constexpr std::size_t kMlKemSealedKeyBytes = kMlKem768CiphertextBytes
                                                    + std::tuple_size_v<WrappedKey72>;

struct MlKem768KeyPair
{
    Bytes public_key;
    // The 64-byte seed; the 2400-byte decapsulation key is accepted wherever it is read.
    Bytes private_key;
};

struct MemberVaultEnrollmentPq
{
    std::int32_t access_key_algorithm = kAccessKeyAlgorithmMlKem768;
    Bytes access_public_key;
    Bytes wrapped_access_private_key;
};

MlKem768KeyPair generate_access_keypair_ml_kem_768();
Bytes seal_key_to_ml_kem_768_public_key(const Bytes &public_key, const Key32 &key);
[[nodiscard]] Key32 unseal_key_with_ml_kem_768_private_key(const Bytes &private_key,
                                                           const Bytes &sealed_blob);
MemberVaultEnrollmentPq create_member_vault_enrollment_ml_kem_768(const Key32 &umk);
[[nodiscard]] Bytes unwrap_access_private_key_with_umk_blob(const Key32 &umk,
                                                            const Bytes &wrapped_private_key);
Bytes create_team_member_tmk_grant_ml_kem_768(const Key32 &tmk, const Bytes &member_public_key);
// The public key is not read; it is taken for symmetry with the older X25519 grant.
[[nodiscard]] Key32 open_team_member_tmk_grant_ml_kem_768(const Key32 &umk,
                                                          const Bytes &wrapped_private_key,
                                                          const Bytes &public_key,
                                                          const Bytes &grant);
// Older X25519 sealed-box grants: opened, never created.
[[nodiscard]] Key32 unseal_key_with_private_key(const Key32 &public_key, const Key32 &private_key,
                                                const SealedKey80 &sealed);
[[nodiscard]] Key32 open_team_member_tmk_grant(const Key32 &umk,
                                               const WrappedKey72 &wrapped_private_key,
                                               const Key32 &public_key,
                                               const SealedKey80 &sealed);

} // namespace vorlen::vault
