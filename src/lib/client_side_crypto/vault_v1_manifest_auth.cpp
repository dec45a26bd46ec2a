/*
 * Builds the canonical byte string of a v1 vault manifest and authenticates it with HMAC-SHA256
 * under a key derived from the file key. There are two routes to the tag: one takes a complete
 * manifest and hashes it in one go, the other is an accumulator that is given the totals first,
 * then each block in order, and finally the expected tag. Both use the same preamble and block
 * writers, so the same layout gives the same bytes and the same tag. Layout errors are thrown,
 * while a tag mismatch is a false result.
 */
#include "client_side_crypto/crypto_internal.h"
#include "client_side_crypto/crypto_labels.h"
#include "client_side_crypto/vault_encryption.h"
#include "crypto_hash/digest.h"

#include <openssl/crypto.h>

#include <QByteArrayView>

#include <limits>
#include <optional>
#include <stdexcept>

namespace vorlen::vault {

namespace {

// These values are hashed into each preimage, so changing a character in one of them changes the
// tag of every manifest.
constexpr std::string_view kFormatIdentifier = "vorlenfile-vault";
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::string_view kCipherName = "AES-256-GCM";
constexpr std::string_view kNonceScheme = "fixed-zero32-be64-index-v1";
constexpr std::uint64_t kTagBytes = 16;

// Counts the preamble field by field, with 2 bytes for each length prefix. Without the label text
// it comes to 113 bytes: 8 for prefixes, 16 + 11 + 26 for the three names, 4 for the version, 16
// for the object id and 32 for the four integers.
static_assert(kVaultV1PreimageFixedBytes
              == 2 + crypto::labels::kVaultManifestPreimageLabel.size() + 2
                     + kFormatIdentifier.size() + 4 + 2 + kCipherName.size() + 2
                     + kNonceScheme.size() + 16 + 8 * 4);

// Appends the lowest bytes of value, most significant first: 0x0102 with bytes = 2 gives 01 02.
// Higher bits are dropped silently, so the caller must pick a width that holds the value.
void append_be(Bytes &out, std::uint64_t value, int bytes)
{
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The prefix fixes where each string ends, so two different sets of strings cannot run together
// into the same preimage. "AES-256-GCM" becomes 00 0B followed by its 11 characters.
void append_length_prefixed(Bytes &out, std::string_view text)
{
    if (text.size() > std::numeric_limits<std::uint16_t>::max())
        throw std::invalid_argument("manifest string exceeds the uint16 length limit");
    append_be(out, text.size(), 2);
    out.insert(out.end(), text.begin(), text.end());
}

// Preimage items 1 to 10: everything before the per-block records.
Bytes make_preamble(const Array16 &object_id, std::uint64_t plain_byte_size,
                    std::uint64_t cipher_byte_size, std::uint64_t chunk_size,
                    std::uint64_t block_count)
{
    Bytes out;
    // The order and width of these fields are the authenticated format itself. The block count
    // stands before the records, which is why the accumulator has to know it at construction.
    out.reserve(kVaultV1PreimageFixedBytes);
    append_length_prefixed(out, crypto::labels::kVaultManifestPreimageLabel);
    append_length_prefixed(out, kFormatIdentifier);
    append_be(out, kFormatVersion, 4);
    append_length_prefixed(out, kCipherName);
    append_length_prefixed(out, kNonceScheme);
    out.insert(out.end(), object_id.begin(), object_id.end());
    append_be(out, plain_byte_size, 8);
    append_be(out, cipher_byte_size, 8);
    append_be(out, chunk_size, 8);
    append_be(out, block_count, 8);
    return out;
}

// Each record takes 24 bytes, three 64-bit integers, with no separator, as the count in the
// preamble already tells how many follow.
void append_block(Bytes &out, const VaultManifestBlock &block)
{
    append_be(out, block.block_index, 8);
    append_be(out, block.plain_byte_size, 8);
    append_be(out, block.cipher_byte_size, 8);
}

bool cipher_size_matches(const VaultManifestBlock &block)
{
    // The lower bound comes first because the subtraction is unsigned: a cipher size of 10 would
    // wrap to 2^64 - 6 and could match a plaintext size of that value.
    return block.cipher_byte_size >= kTagBytes
           && block.cipher_byte_size - kTagBytes == block.plain_byte_size;
}

bool add_overflows(std::uint64_t a, std::uint64_t b)
{
    // Tests before adding, since max - b cannot wrap while a + b can.
    return a > std::numeric_limits<std::uint64_t>::max() - b;
}

// The view borrows the buffer, so the Bytes object has to live until the HMAC update returns.
QByteArrayView bytes_view(const Bytes &bytes)
{
    return QByteArrayView(reinterpret_cast<const char *>(bytes.data()),
                          static_cast<qsizetype>(bytes.size()));
}

// A label of its own separates this key from the file key, which is itself never used as the HMAC
// key.
Key32 manifest_auth_key(const Key32 &file_key)
{
    return hkdf_sha256_32(file_key, crypto::labels::kVaultManifestAuthLabel);
}

} // namespace

// Checks the whole layout before writing a byte, so a preimage exists only for a manifest that
// passed. A broken rule is reported as std::invalid_argument.
Bytes make_vault_v1_manifest_preimage(const VaultV1Manifest &manifest)
{
    if (manifest.chunk_size != kVaultV1ChunkSize)
        throw std::invalid_argument(
            "v1 manifest chunk size must be the format-fixed production chunk size");
    if (manifest.blocks.empty())
        throw std::invalid_argument(
            "v1 manifest must contain the empty-file authentication block or at least one data "
            "block");
    if (manifest.blocks.size() > kVaultV1MaxBlocks)
        throw std::invalid_argument("v1 manifest chunk count exceeds the supported limit");

    std::uint64_t plain_total = 0;
    std::uint64_t cipher_total = 0;
    const std::size_t count = manifest.blocks.size();
    for (std::size_t i = 0; i < count; ++i) {
        const VaultManifestBlock &block = manifest.blocks[i];
        // The position is the only accepted index, which rules out gaps, duplicates and reordering
        // together.
        if (block.block_index != i)
            throw std::invalid_argument(
                "v1 manifest chunk indexes must be contiguous and ordered from zero");
        if (!cipher_size_matches(block))
            throw std::invalid_argument(
                "v1 manifest chunk ciphertext size must equal plaintext size plus the GCM tag");
        if (block.plain_byte_size > kVaultV1ChunkSize)
            throw std::invalid_argument(
                "v1 manifest chunk plaintext size exceeds the fixed chunk size");
        // Only the last block may be short. With three blocks, 0 and 1 must be full chunks and
        // block 2 may hold less.
        if (i + 1 < count && block.plain_byte_size != kVaultV1ChunkSize)
            throw std::invalid_argument("v1 manifest contains a non-final short chunk");
        if (add_overflows(plain_total, block.plain_byte_size)
            || add_overflows(cipher_total, block.cipher_byte_size))
            throw std::invalid_argument("v1 manifest byte total overflows uint64");
        plain_total += block.plain_byte_size;
        cipher_total += block.cipher_byte_size;
    }
    if (plain_total != manifest.plain_byte_size || cipher_total != manifest.cipher_byte_size)
        throw std::invalid_argument("v1 manifest totals do not match its chunk layout");
    // A file without plaintext still has one block, made of nothing but its 16-byte tag, so that
    // its emptiness is authenticated too.
    if (manifest.plain_byte_size == 0
        && !(count == 1 && manifest.blocks[0].plain_byte_size == 0
             && manifest.blocks[0].cipher_byte_size == kTagBytes))
        throw std::invalid_argument(
            "a v1 empty file must contain exactly one tag-only authenticated chunk");

    Bytes out = make_preamble(manifest.object_id, manifest.plain_byte_size,
                              manifest.cipher_byte_size, manifest.chunk_size, count);
    out.reserve(out.size() + kVaultV1PreimageBytesPerBlock * count);
    for (const VaultManifestBlock &block : manifest.blocks)
        append_block(out, block);
    return out;
}

// The key is wiped even when the preimage check throws, because the guard exists before that call.
Tag32 make_vault_v1_manifest_auth_tag(const Key32 &file_key, const VaultV1Manifest &manifest)
{
    Key32 key = manifest_auth_key(file_key);
    detail::WipeOnExit wipe_key(key);
    return hmac_sha256(key, make_vault_v1_manifest_preimage(manifest));
}

// Holds the totals promised at construction next to the running sums that must reach them.
// blocks_added is also the index the next block must carry.
struct VaultV1ManifestAuthAccumulator::Impl
{
    // Optional because the HMAC object can be built only after its key has been derived in the
    // constructor.
    std::optional<crypto::HmacSha256> hmac;
    std::uint64_t plain_byte_size = 0;
    std::uint64_t cipher_byte_size = 0;
    std::uint64_t chunk_size = 0;
    std::uint64_t block_count = 0;
    std::uint64_t blocks_added = 0;
    std::uint64_t plain_sum = 0;
    std::uint64_t cipher_sum = 0;
    bool finalized = false;
};

VaultV1ManifestAuthAccumulator::VaultV1ManifestAuthAccumulator(
    const Key32 &file_key, const Array16 &object_id, std::uint64_t plain_byte_size,
    std::uint64_t cipher_byte_size, std::uint64_t chunk_size, std::uint64_t block_count)
{
    if (chunk_size != kVaultV1ChunkSize || block_count == 0 || block_count > kVaultV1MaxBlocks)
        throw std::invalid_argument("v1 streaming manifest layout is invalid");
    // Rounds up without risk of overflow: a size of exactly one chunk gives 1, one byte more gives
    // 2. Zero is handled apart because 0 - 1 would wrap, and it counts as one block.
    const std::uint64_t expected_blocks = plain_byte_size == 0
                                              ? 1
                                              : (plain_byte_size - 1) / kVaultV1ChunkSize + 1;
    // block_count <= 2^32 - 1, so the tag total cannot overflow by itself.
    const std::uint64_t tags = kTagBytes * block_count;
    if (block_count != expected_blocks || add_overflows(plain_byte_size, tags)
        || cipher_byte_size != plain_byte_size + tags)
        throw std::invalid_argument("v1 streaming manifest totals are invalid");

    // The state is built in a local and moved into d at the very end, so d is set only when the
    // preamble is already part of the MAC.
    auto impl = std::make_unique<Impl>();
    {
        // The inner scope ends the key's life early: it is wiped before any manifest data is
        // hashed.
        Key32 key = manifest_auth_key(file_key);
        detail::WipeOnExit wipe_key(key);
        impl->hmac.emplace(QByteArrayView(reinterpret_cast<const char *>(key.data()),
                                          static_cast<qsizetype>(key.size())));
    }
    // An empty update adds nothing to the MAC; it makes a failed setup show up here, apart from a
    // failure on the preamble.
    if (!impl->hmac->update(QByteArrayView()))
        throw std::runtime_error("v1 streaming manifest HMAC initialization failed");
    const Bytes preamble = make_preamble(object_id, plain_byte_size, cipher_byte_size,
                                         chunk_size, block_count);
    if (!impl->hmac->update(bytes_view(preamble)))
        throw std::runtime_error("v1 streaming manifest HMAC preamble failed");
    impl->plain_byte_size = plain_byte_size;
    impl->cipher_byte_size = cipher_byte_size;
    impl->chunk_size = chunk_size;
    impl->block_count = block_count;
    d = std::move(impl);
}

// Defaulted here, below Impl, because destroying or moving d needs the complete type. A moved-from
// accumulator has a null d, which add_block and finalize_and_verify reject by throwing.
VaultV1ManifestAuthAccumulator::~VaultV1ManifestAuthAccumulator() = default;
VaultV1ManifestAuthAccumulator::VaultV1ManifestAuthAccumulator(
    VaultV1ManifestAuthAccumulator &&) noexcept = default;
VaultV1ManifestAuthAccumulator &VaultV1ManifestAuthAccumulator::operator=(
    VaultV1ManifestAuthAccumulator &&) noexcept = default;

void VaultV1ManifestAuthAccumulator::add_block(const VaultManifestBlock &block)
{
    // The null test on d must lead in both expressions, as everything after it dereferences d. A
    // block that fails the checks changes neither the MAC nor the counters, so the correct block
    // can still follow.
    const bool is_last = d && d->blocks_added + 1 == d->block_count;
    const bool valid = d && !d->finalized && d->blocks_added < d->block_count
                       && block.block_index == d->blocks_added
                       && block.plain_byte_size <= d->chunk_size && cipher_size_matches(block)
                       && (is_last || block.plain_byte_size == d->chunk_size)
                       && !add_overflows(d->plain_sum, block.plain_byte_size)
                       && !add_overflows(d->cipher_sum, block.cipher_byte_size);
    if (!valid)
        throw std::invalid_argument("v1 streaming manifest block is invalid");
    Bytes record;
    record.reserve(kVaultV1PreimageBytesPerBlock);
    append_block(record, block);
    if (!d->hmac->update(bytes_view(record)))
        throw std::runtime_error("v1 streaming manifest HMAC block failed");
    // Counters move only after the MAC has accepted the record, which keeps blocks_added in step
    // with what was hashed.
    ++d->blocks_added;
    d->plain_sum += block.plain_byte_size;
    d->cipher_sum += block.cipher_byte_size;
}

// Throws when blocks are still due, the sums differ from the promised totals, or the tag was
// already taken; it returns false only for a complete manifest whose tag differs.
bool VaultV1ManifestAuthAccumulator::finalize_and_verify(const Tag32 &expected_tag)
{
    const bool complete = d && !d->finalized && d->blocks_added == d->block_count
                          && d->plain_sum == d->plain_byte_size
                          && d->cipher_sum == d->cipher_byte_size
                          && (d->plain_byte_size != 0 || d->block_count == 1);
    if (!complete)
        throw std::invalid_argument("v1 streaming manifest is incomplete");
    // Set before the HMAC is closed, so a failed finalization cannot be tried again on a used
    // context.
    d->finalized = true;
    const std::optional<QByteArray> tag = d->hmac->finalize();
    if (!tag || tag->size() != 32)
        throw std::runtime_error("v1 streaming manifest HMAC finalization failed");
    // CRYPTO_memcmp takes a time that does not depend on where the tags differ. The size check
    // above makes sure that 32 computed bytes are there to compare.
    return CRYPTO_memcmp(tag->constData(), expected_tag.data(), expected_tag.size()) == 0;
}

} // namespace vorlen::vault
