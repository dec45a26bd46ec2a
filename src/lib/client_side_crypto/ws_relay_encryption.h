#pragma once

// Relay frame version 2: one AES-GCM sealed frame per WebSocket message or cloud segment
// piece. The 12-byte wire header is authenticated, so a changed index, final flag or length
// does not open. Nothing here throws or logs; false means refused or failed.

#include <QByteArray>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorlen::crypto {

inline constexpr std::uint8_t kRelayFrameVersion = 2;
inline constexpr std::uint8_t kRelayFrameFinalFlag = 1;
inline constexpr std::size_t kRelayFrameHeaderBytes = 12;
inline constexpr std::size_t kRelayFrameTagBytes = 16;
inline constexpr std::size_t kRelayFrameOverheadBytes = kRelayFrameHeaderBytes
                                                         + kRelayFrameTagBytes;
inline constexpr std::size_t kRelayFrameIvBytes = 12;
inline constexpr std::size_t kRelayFrameAadBytes = 37;
inline constexpr std::size_t kRelayGcmInputLimit = 2147483647;

struct VfHeader
{
    std::uint8_t version = kRelayFrameVersion;
    std::uint8_t flags = 0;
    std::uint32_t chunk_index = 0;
    std::uint32_t plaintext_length = 0;

    friend bool operator==(const VfHeader &, const VfHeader &) = default;
};

struct HandleFrameResult
{
    bool is_final = false;
    std::uint32_t chunk_index = 0;
    std::vector<std::uint8_t> plaintext;
};

std::array<std::uint8_t, kRelayFrameIvBytes> make_relay_iv_for_chunk(std::uint32_t chunk_index);
std::vector<std::uint8_t> make_frame_aad(const VfHeader &header);

// AES-128-GCM or AES-256-GCM by key length (16 or 32 bytes); the tag follows the ciphertext.
[[nodiscard]] bool encrypt_chunk_gcm_into(const std::uint8_t *key, std::size_t key_length,
                                          const std::uint8_t *iv, std::size_t iv_length,
                                          const std::vector<std::uint8_t> &aad,
                                          const std::uint8_t *plaintext, std::size_t length,
                                          std::uint8_t *out);
[[nodiscard]] bool encrypt_chunk_gcm(const std::uint8_t *key, std::size_t key_length,
                                     const std::uint8_t *iv, std::size_t iv_length,
                                     const std::vector<std::uint8_t> &aad,
                                     const std::uint8_t *plaintext, std::size_t length,
                                     std::vector<std::uint8_t> &out);
[[nodiscard]] bool decrypt_chunk_gcm_into(const std::uint8_t *key, std::size_t key_length,
                                          const std::uint8_t *iv, std::size_t iv_length,
                                          const std::vector<std::uint8_t> &aad,
                                          const std::uint8_t *data, std::size_t length,
                                          std::uint8_t *out);
[[nodiscard]] bool decrypt_chunk_gcm(const std::uint8_t *key, std::size_t key_length,
                                     const std::uint8_t *iv, std::size_t iv_length,
                                     const std::vector<std::uint8_t> &aad,
                                     const std::uint8_t *data, std::size_t length,
                                     std::vector<std::uint8_t> &out);

// Ciphertext and tag of one frame, without the wire header.
[[nodiscard]] bool encrypt_chunk(const std::vector<std::uint8_t> &key, const VfHeader &header,
                                 const std::vector<std::uint8_t> &plaintext,
                                 std::vector<std::uint8_t> &out);
[[nodiscard]] bool decrypt_chunk(const std::vector<std::uint8_t> &key, const VfHeader &header,
                                 const std::vector<std::uint8_t> &data,
                                 std::vector<std::uint8_t> &out);
std::vector<std::uint8_t> build_frame(const VfHeader &header,
                                      const std::vector<std::uint8_t> &data);

// Seals a whole frame into a buffer of exactly plaintext length + 28 bytes; allocates nothing
// beyond the associated data.
[[nodiscard]] bool encrypt_relay_frame_into(std::span<const std::uint8_t> key,
                                            const VfHeader &header,
                                            std::span<const std::uint8_t> plaintext,
                                            std::span<std::uint8_t> out);
[[nodiscard]] bool parse_header(const std::uint8_t *data, std::size_t length, VfHeader &header);
[[nodiscard]] bool decrypt_relay_frame_into(std::span<const std::uint8_t> key,
                                            const VfHeader &expected,
                                            std::span<const std::uint8_t> frame,
                                            std::span<std::uint8_t> out);
[[nodiscard]] bool handle_frame_with_parsed_header(const std::vector<std::uint8_t> &key,
                                                   const VfHeader &header,
                                                   const std::vector<std::uint8_t> &frame,
                                                   HandleFrameResult &result);

// Lenient: characters outside the alphabet are skipped; callers judge the result.
QByteArray decode_base64url(const QByteArray &text);
// 128 or 256 bits from the OpenSSL generator; empty for another size or a generator failure.
std::vector<std::uint8_t> generate_aes_gcm_key(int bits);

} // namespace vorlen::crypto
