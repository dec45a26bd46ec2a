/*
 * Encrypts and decrypts relay frames made of a 12-byte header, AES-GCM ciphertext and a tag. The
 * header drives everything: its chunk index gives the IV, and its wire bytes, after a domain
 * label, form the additional authenticated data, so a changed header fails decryption. The span
 * functions work on a whole frame in the caller's buffer, while the vector functions handle the
 * encrypted body, with build_frame and parse_header for the header. All of them share the same two
 * GCM routines and report failure as false, without a reason.
 */
#include "client_side_crypto/ws_relay_encryption.h"

#include "client_side_crypto/crypto_internal.h"
#include "client_side_crypto/crypto_labels.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

// make_frame_aad fills a buffer of this size with the label and then the header, so the sum must
// be exact for both copies to fit and leave no stray zero bytes.
static_assert(vorlen::crypto::kRelayFrameAadBytes
              == vorlen::crypto::labels::k_relay_frame_aad_domain.size()
                     + vorlen::crypto::kRelayFrameHeaderBytes);

namespace vorlen::crypto {

namespace {

using vault::detail::CipherContext;

constexpr std::uint8_t kMagic0 = 'V';
constexpr std::uint8_t kMagic1 = 'F';
constexpr std::uint32_t kFinalOnlyIndex = 0xFFFFFFFFu;

// Accepts one version and either no flag or the final flag alone. Index 0xFFFFFFFF is kept for a
// final frame, so an ordinary frame can go no higher than 0xFFFFFFFE.
bool header_is_valid(const VfHeader &header)
{
    if (header.version != kRelayFrameVersion)
        return false;
    if (header.flags != 0 && header.flags != kRelayFrameFinalFlag)
        return false;
    return !(header.flags == 0 && header.chunk_index == kFinalOnlyIndex);
}

// Big-endian whatever the host order: 0x01020304 is written as 01 02 03 04, and read_be32 reverses
// it.
void write_be32(std::uint8_t *out, std::uint32_t value)
{
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t read_be32(const std::uint8_t *in)
{
    // Each byte is widened before the shift; left as promoted int, a first byte of 0x80 or more
    // would be shifted into the sign bit.
    return (std::uint32_t(in[0]) << 24) | (std::uint32_t(in[1]) << 16)
           | (std::uint32_t(in[2]) << 8) | std::uint32_t(in[3]);
}

// Layout: bytes 0 and 1 the magic, 2 the version, 3 the flags, 4 to 7 the chunk index, 8 to 11 the
// plaintext length. The same bytes serve as frame header and as part of the AAD, so a change here
// alters both. The header is not validated.
void write_wire_header(const VfHeader &header, std::uint8_t *out)
{
    out[0] = kMagic0;
    out[1] = kMagic1;
    out[2] = header.version;
    out[3] = header.flags;
    write_be32(out + 4, header.chunk_index);
    write_be32(out + 8, header.plaintext_length);
}

// The expected header is valid here, so byte equality with its wire form covers the magic,
// version, flags, index and length checks at once.
bool frame_header_matches(const std::uint8_t *frame, const VfHeader &expected)
{
    // The caller must have checked that frame holds a full header, as memcmp reads all of it.
    std::uint8_t wire[kRelayFrameHeaderBytes];
    write_wire_header(expected, wire);
    return std::memcmp(frame, wire, sizeof wire) == 0;
}

// Any other key length, 24 bytes included, gives null, which init_gcm turns into a failure.
const EVP_CIPHER *gcm_for_key_length(std::size_t key_length)
{
    if (key_length == 16)
        return EVP_aes_128_gcm();
    if (key_length == 32)
        return EVP_aes_256_gcm();
    return nullptr;
}

bool init_gcm(EVP_CIPHER_CTX *context, bool encrypt, const std::uint8_t *key,
              std::size_t key_length, const std::uint8_t *iv, std::size_t iv_length)
{
    const EVP_CIPHER *cipher = gcm_for_key_length(key_length);
    if (!cipher || !key || !iv || iv_length == 0 || iv_length > 1024)
        return false;
    const int enc = encrypt ? 1 : 0;
    // The setup takes three steps in a fixed order: choose the cipher, set the IV length, then
    // load key and IV. Loading the IV earlier would read it with the default GCM length of 12
    // bytes.
    if (EVP_CipherInit_ex(context, cipher, nullptr, nullptr, nullptr, enc) != 1)
        return false;
    if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv_length), nullptr)
        != 1)
        return false;
    return EVP_CipherInit_ex(context, nullptr, nullptr, key, iv, enc) == 1;
}

} // namespace

// Bytes 0 to 7 stay zero and bytes 8 to 11 hold the index, so chunk 5 gets eleven zero bytes and
// 05. Nothing but the index enters the IV: under one key each index may encrypt only one frame,
// final or not, because GCM breaks down when a nonce repeats.
std::array<std::uint8_t, kRelayFrameIvBytes> make_relay_iv_for_chunk(std::uint32_t chunk_index)
{
    std::array<std::uint8_t, kRelayFrameIvBytes> iv{};
    write_be32(iv.data() + 8, chunk_index);
    return iv;
}

std::vector<std::uint8_t> make_frame_aad(const VfHeader &header)
{
    std::vector<std::uint8_t> aad(kRelayFrameAadBytes, 0);
    const auto &label = labels::k_relay_frame_aad_domain;
    std::memcpy(aad.data(), label.data(), label.size());
    write_wire_header(header, aad.data() + label.size());
    return aad;
}

// Writes the ciphertext and then the tag, so out needs room for length + kRelayFrameTagBytes. When
// it returns false, out may already hold part of the ciphertext and must not be used.
bool encrypt_chunk_gcm_into(const std::uint8_t *key, std::size_t key_length,
                            const std::uint8_t *iv, std::size_t iv_length,
                            const std::vector<std::uint8_t> &aad, const std::uint8_t *plaintext,
                            std::size_t length, std::uint8_t *out)
{
    // OpenSSL takes lengths as int, so the limit has to stay within the int range for the casts
    // below to be exact.
    if (length > kRelayGcmInputLimit || aad.size() > kRelayGcmInputLimit)
        return false;
    if (!out || (!plaintext && length != 0))
        return false;
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context || !init_gcm(context.get(), true, key, key_length, iv, iv_length))
        return false;
    int written = 0;
    // A null output pointer tells OpenSSL that the input is AAD; this has to come before any
    // plaintext.
    if (EVP_EncryptUpdate(context.get(), nullptr, &written, aad.data(),
                          static_cast<int>(aad.size()))
        != 1)
        return false;
    int length_written = 0;
    // An empty plaintext skips the update and leaves length_written at 0. The result is then a tag
    // alone, which still authenticates the AAD.
    if (length > 0
        && EVP_EncryptUpdate(context.get(), out, &length_written, plaintext,
                             static_cast<int>(length))
               != 1)
        return false;
    // GCM holds no data back, so the final call should produce no bytes; scratch only gives it a
    // place to write.
    std::uint8_t scratch[16];
    int final_length = 0;
    if (EVP_EncryptFinal_ex(context.get(), scratch, &final_length) != 1 || final_length != 0
        || static_cast<std::size_t>(length_written) != length)
        return false;
    // The tag can be read only after the final call has completed the computation.
    return EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, int(kRelayFrameTagBytes),
                               out + length)
           == 1;
}

bool encrypt_chunk_gcm(const std::uint8_t *key, std::size_t key_length, const std::uint8_t *iv,
                       std::size_t iv_length, const std::vector<std::uint8_t> &aad,
                       const std::uint8_t *plaintext, std::size_t length,
                       std::vector<std::uint8_t> &out)
{
    // Checked here as well as in the inner function because the buffer is allocated first: an
    // oversized length is turned away before the assign.
    if (length > kRelayGcmInputLimit)
        return false;
    out.assign(length + kRelayFrameTagBytes, 0);
    return encrypt_chunk_gcm_into(key, key_length, iv, iv_length, aad, plaintext, length,
                                  out.data());
}

// Expects ciphertext with the tag at its end. Plaintext reaches out before the tag is checked, so
// on false the caller must discard whatever out holds.
bool decrypt_chunk_gcm_into(const std::uint8_t *key, std::size_t key_length,
                            const std::uint8_t *iv, std::size_t iv_length,
                            const std::vector<std::uint8_t> &aad, const std::uint8_t *data,
                            std::size_t length, std::uint8_t *out)
{
    if (length < kRelayFrameTagBytes || length > kRelayGcmInputLimit
        || aad.size() > kRelayGcmInputLimit || !data)
        return false;
    const std::size_t cipher_length = length - kRelayFrameTagBytes;
    std::uint8_t scratch_out[1];
    if (!out) {
        if (cipher_length != 0)
            return false;
        out = scratch_out;
    }
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context || !init_gcm(context.get(), false, key, key_length, iv, iv_length))
        return false;
    int written = 0;
    if (EVP_DecryptUpdate(context.get(), nullptr, &written, aad.data(),
                          static_cast<int>(aad.size()))
        != 1)
        return false;
    int length_written = 0;
    if (cipher_length > 0
        && EVP_DecryptUpdate(context.get(), out, &length_written, data,
                             static_cast<int>(cipher_length))
               != 1)
        return false;
    std::uint8_t tag[kRelayFrameTagBytes];
    // The control call takes a non-const pointer, so the tag is copied out of the const input
    // first. It must be set before the final call, which does the comparison.
    std::memcpy(tag, data + cipher_length, sizeof tag);
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, int(sizeof tag), tag) != 1)
        return false;
    std::uint8_t scratch[16];
    int final_length = 0;
    // This call is where a wrong key, IV, AAD, ciphertext or tag is found out.
    return EVP_DecryptFinal_ex(context.get(), scratch, &final_length) == 1 && final_length == 0
           && static_cast<std::size_t>(length_written) == cipher_length;
}

bool decrypt_chunk_gcm(const std::uint8_t *key, std::size_t key_length, const std::uint8_t *iv,
                       std::size_t iv_length, const std::vector<std::uint8_t> &aad,
                       const std::uint8_t *data, std::size_t length,
                       std::vector<std::uint8_t> &out)
{
    // The lower bound must precede the subtraction below, which would otherwise wrap to a huge
    // size. An input of exactly the tag length is valid and gives an empty plaintext.
    if (length < kRelayFrameTagBytes || length > kRelayGcmInputLimit)
        return false;
    out.assign(length - kRelayFrameTagBytes, 0);
    // data() of an empty vector may or may not be null, so null is passed explicitly, the form the
    // inner function accepts for empty plaintext.
    return decrypt_chunk_gcm_into(key, key_length, iv, iv_length, aad, data, length,
                                  out.empty() ? nullptr : out.data());
}

// Produces the frame body, ciphertext and tag, without the header; build_frame puts that in front.
// The same header must go to both, since the receiver rebuilds the AAD from the header it is
// given.
bool encrypt_chunk(const std::vector<std::uint8_t> &key, const VfHeader &header,
                   const std::vector<std::uint8_t> &plaintext, std::vector<std::uint8_t> &out)
{
    if (!header_is_valid(header) || plaintext.size() != header.plaintext_length)
        return false;
    const auto iv = make_relay_iv_for_chunk(header.chunk_index);
    const auto aad = make_frame_aad(header);
    if (plaintext.size() > kRelayGcmInputLimit)
        return false;
    out.assign(plaintext.size() + kRelayFrameTagBytes, 0);
    return encrypt_chunk_gcm_into(key.data(), key.size(), iv.data(), iv.size(), aad,
                                  plaintext.data(), plaintext.size(), out.data());
}

// The header's plaintext length is not compared with the data size here. It still counts, because
// it is part of the AAD; handle_frame_with_parsed_header adds the explicit comparison.
bool decrypt_chunk(const std::vector<std::uint8_t> &key, const VfHeader &header,
                   const std::vector<std::uint8_t> &data, std::vector<std::uint8_t> &out)
{
    if (!header_is_valid(header))
        return false;
    const auto iv = make_relay_iv_for_chunk(header.chunk_index);
    const auto aad = make_frame_aad(header);
    return decrypt_chunk_gcm(key.data(), key.size(), iv.data(), iv.size(), aad, data.data(),
                             data.size(), out);
}

std::vector<std::uint8_t> build_frame(const VfHeader &header,
                                      const std::vector<std::uint8_t> &data)
{
    std::vector<std::uint8_t> frame(kRelayFrameHeaderBytes + data.size(), 0);
    write_wire_header(header, frame.data());
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!data.empty())
        std::memcpy(frame.data() + kRelayFrameHeaderBytes, data.data(), data.size());
    return frame;
}

// Builds the complete frame in place, with no copy of the body. out must have exactly the frame
// size, as the tag lands at its end. The header is written before encryption, so after a failure
// there the buffer holds a header without a valid body.
bool encrypt_relay_frame_into(std::span<const std::uint8_t> key, const VfHeader &header,
                              std::span<const std::uint8_t> plaintext,
                              std::span<std::uint8_t> out)
{
    if (!header_is_valid(header) || plaintext.size() != header.plaintext_length
        || out.size() != plaintext.size() + kRelayFrameOverheadBytes)
        return false;
    write_wire_header(header, out.data());
    const auto iv = make_relay_iv_for_chunk(header.chunk_index);
    const auto aad = make_frame_aad(header);
    return encrypt_chunk_gcm_into(key.data(), key.size(), iv.data(), iv.size(), aad,
                                  plaintext.data(), plaintext.size(),
                                  out.data() + kRelayFrameHeaderBytes);
}

// Checks the magic and the header rules, but not whether the rest of the data matches
// plaintext_length. Once the magic has matched, the fields of header are overwritten even if the
// result is false.
bool parse_header(const std::uint8_t *data, std::size_t length, VfHeader &header)
{
    if (!data || length < kRelayFrameHeaderBytes || data[0] != kMagic0 || data[1] != kMagic1)
        return false;
    header.version = data[2];
    header.flags = data[3];
    header.chunk_index = read_be32(data + 4);
    header.plaintext_length = read_be32(data + 8);
    return header_is_valid(header);
}

// The caller states which frame it expects, so a genuine frame with another index, flag or length
// is refused before any decryption.
bool decrypt_relay_frame_into(std::span<const std::uint8_t> key, const VfHeader &expected,
                              std::span<const std::uint8_t> frame, std::span<std::uint8_t> out)
{
    // The length is widened before the addition, so with a 64-bit size_t a value near 2^32 cannot
    // wrap to a small frame size. This check also guarantees the bytes that the header comparison
    // reads.
    if (!header_is_valid(expected) || out.size() != expected.plaintext_length
        || frame.size() != std::size_t(expected.plaintext_length) + kRelayFrameOverheadBytes)
        return false;
    if (!frame_header_matches(frame.data(), expected))
        return false;
    const auto iv = make_relay_iv_for_chunk(expected.chunk_index);
    const auto aad = make_frame_aad(expected);
    // What follows the header is ciphertext and tag together, the form the decrypt routine
    // expects. For an empty plaintext out is passed as null.
    return decrypt_chunk_gcm_into(key.data(), key.size(), iv.data(), iv.size(), aad,
                                  frame.data() + kRelayFrameHeaderBytes,
                                  frame.size() - kRelayFrameHeaderBytes,
                                  out.empty() ? nullptr : out.data());
}

// Takes a header already read from this frame and compares the two again, so a header from another
// frame is rejected. The size test comes first because the comparison reads the full header.
bool handle_frame_with_parsed_header(const std::vector<std::uint8_t> &key,
                                     const VfHeader &header,
                                     const std::vector<std::uint8_t> &frame,
                                     HandleFrameResult &result)
{
    if (frame.size() <= kRelayFrameHeaderBytes || !header_is_valid(header)
        || !frame_header_matches(frame.data(), header))
        return false;
    if (frame.size() != std::size_t(header.plaintext_length) + kRelayFrameOverheadBytes)
        return false;
    const std::vector<std::uint8_t> body(frame.begin() + kRelayFrameHeaderBytes, frame.end());
    std::vector<std::uint8_t> plaintext;
    if (!decrypt_chunk(key, header, body, plaintext)
        || plaintext.size() != header.plaintext_length)
        return false;
    // result is written only after decryption has succeeded, so a failed call leaves the caller's
    // previous values untouched.
    result.is_final = (header.flags & kRelayFrameFinalFlag) != 0;
    result.chunk_index = header.chunk_index;
    result.plaintext = std::move(plaintext);
    return true;
}

// Turns the URL alphabet into the standard one and restores the padding: "-_8" becomes "+/8=" and
// decodes to FB FF. fromBase64 skips invalid characters by default, so malformed text gives some
// bytes and no error.
QByteArray decode_base64url(const QByteArray &text)
{
    QByteArray standard = text;
    standard.replace('-', '+');
    standard.replace('_', '/');
    while (standard.size() % 4 != 0)
        standard.append('=');
    return QByteArray::fromBase64(standard);
}

// Offers just the two sizes that gcm_for_key_length accepts, 16 and 32 bytes. An empty vector
// means an unsupported size or a failed random source, so the caller must test for it before using
// the key.
std::vector<std::uint8_t> generate_aes_gcm_key(int bits)
{
    if (bits != 128 && bits != 256)
        return {};
    std::vector<std::uint8_t> key(static_cast<std::size_t>(bits / 8), 0);
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        return {};
    return key;
}

} // namespace vorlen::crypto
