/*
 * Checks how a v1 vault file's block layout is turned into a preimage and authenticated with the
 * file key. The one-shot functions take a complete manifest, while the accumulator is told the
 * totals first, then takes the blocks in order and finally compares a tag. Both must arrive at the
 * same tag, and both report a bad layout by throwing std::invalid_argument, whereas a tag that
 * does not match is just a false result. They differ on one layout: a full chunk followed by an
 * empty block passes the one-shot form but not the accumulator. Most tests start from a valid
 * manifest and change one thing.
 */
#include "client_side_crypto/crypto_labels.h"
#include "client_side_crypto/vault_encryption.h"

#include "test_support.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

using namespace vorlen::vault;
using vorlen::test::thrown_text;

namespace {

// Plaintext size of a full block, 33554432 bytes; shorter blocks are allowed only at the end.
constexpr std::uint64_t S = kVaultV1ChunkSize;
// Used for sizes so near the 64-bit limit that adding the 16-byte tags could wrap.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

Key32 file_key()
{
    Key32 key{};
    key.fill(0x44);
    return key;
}

// Gives the bytes A0 to AF. They all differ, so a reordered or shifted id changes the preimage.
Array16 object_id()
{
    Array16 id{};
    for (std::size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<std::uint8_t>(0xA0 + i);
    return id;
}

// A manifest of the given plaintext size, laid out as the uploader writes it.
VaultV1Manifest manifest_of(std::uint64_t plain_size)
{
    // The chunk size keeps its default, which the layout rules accept only if it equals S.
    VaultV1Manifest manifest;
    manifest.object_id = object_id();
    manifest.plain_byte_size = plain_size;
    std::uint64_t left = plain_size;
    std::uint64_t index = 0;
    // The body runs at least once, so an empty file still gets the block {0, 0, 16} that
    // authenticates it. A size of S + 10 gives {0, S, S + 16} and {1, 10, 26}, with a stored total
    // of S + 42. An exact multiple of S ends without an extra empty block.
    do {
        const std::uint64_t plain = std::min(left, S);
        manifest.blocks.push_back({index++, plain, plain + 16});
        manifest.cipher_byte_size += plain + 16;
        left -= plain;
    } while (left > 0);
    return manifest;
}

// Announces the manifest's own totals and block count but adds no blocks. The key is a parameter
// so that a test can stream a correct layout under a wrong key.
VaultV1ManifestAuthAccumulator accumulator_for(const VaultV1Manifest &m, const Key32 &key)
{
    return VaultV1ManifestAuthAccumulator(key, m.object_id, m.plain_byte_size,
                                          m.cipher_byte_size, m.chunk_size, m.blocks.size());
}

// Builds a new accumulator for each call, since one that has been finalized takes no more blocks.
// A layout the accumulator refuses leaves this function as an exception, not as false.
bool accumulator_accepts(const VaultV1Manifest &m, const Tag32 &tag)
{
    auto accumulator = accumulator_for(m, file_key());
    for (const auto &block : m.blocks)
        accumulator.add_block(block);
    return accumulator.finalize_and_verify(tag);
}

// Writes a two-byte big-endian length before the text, so "AES-256-GCM" starts with 00 0B. The
// text must be shorter than 65536 bytes, as higher bits of the length are cut off.
void append_lp(Bytes &out, std::string_view text)
{
    out.push_back(static_cast<std::uint8_t>(text.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

void append_u64(Bytes &out, std::uint64_t value)
{
    const Bytes be = u64_be(value);
    out.insert(out.end(), be.begin(), be.end());
}

} // namespace

TEST(VaultManifest, EmptyFilePreimageHasTheDocumentedBytes)
{
    const VaultV1Manifest manifest = manifest_of(0);
    ASSERT_EQ(manifest.blocks.size(), 1u);
    EXPECT_EQ(manifest.cipher_byte_size, 16u);

    Bytes expected;
    // The label comes from the shared constant, so a change to its wording passes here and is
    // caught by the fixed vectors instead.
    append_lp(expected, vorlen::crypto::labels::kVaultManifestPreimageLabel);
    append_lp(expected, "vorlenfile-vault");
    // These four bytes and the object id have a fixed width and carry no length prefix.
    expected.insert(expected.end(), {0, 0, 0, 1});
    append_lp(expected, "AES-256-GCM");
    append_lp(expected, "fixed-zero32-be64-index-v1");
    expected.insert(expected.end(), manifest.object_id.begin(), manifest.object_id.end());
    // In order: plaintext total, stored total, chunk size and block count, then index, plaintext
    // size and stored size of the only block.
    for (std::uint64_t value : {0ull, 16ull, 33554432ull, 1ull, 0ull, 0ull, 16ull})
        append_u64(expected, value);

    const Bytes preimage = make_vault_v1_manifest_preimage(manifest);
    // 141 bytes do not depend on the number of blocks, and the single block adds three 8-byte
    // numbers: 141 + 24 = 165.
    EXPECT_EQ(preimage.size(), 165u);
    EXPECT_EQ(preimage, expected);
}

// Computed by an independent implementation (tools/vault_vectors/generate.py): the tag travels
// with every stored file, so a change of label, field or order would fail every download.
TEST(VaultManifest, TagsMatchFixedVectors)
{
    const QJsonObject data = vorlen::test::load_test_data("vault_manifest_vectors.json");
    const Key32 key = vorlen::test::array_from_hex<32>(data.value("file_key").toString());
    const Array16 id = vorlen::test::array_from_hex<16>(data.value("object_id").toString());
    // The vectors hold only for this chunk size, because it is part of the authenticated bytes.
    // Stopping here gives a clearer message than a mismatch in each tag.
    ASSERT_EQ(data.value("chunk_size").toInteger(), qint64(S));
    const QJsonArray cases = data.value("cases").toArray();
    // Keeps a shortened vector file from passing with few or no cases run.
    ASSERT_GE(cases.size(), 6);
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        VaultV1Manifest manifest;
        manifest.object_id = id;
        manifest.plain_byte_size =
            static_cast<std::uint64_t>(c.value("plain_byte_size").toInteger());
        manifest.cipher_byte_size =
            static_cast<std::uint64_t>(c.value("cipher_byte_size").toInteger());
        for (const QJsonValue &block : c.value("blocks").toArray()) {
            const QJsonArray b = block.toArray();
            // A block is stored as an array of index, plaintext size and stored size.
            manifest.blocks.push_back({static_cast<std::uint64_t>(b.at(0).toInteger()),
                                       static_cast<std::uint64_t>(b.at(1).toInteger()),
                                       static_cast<std::uint64_t>(b.at(2).toInteger())});
        }
        const std::string what = std::to_string(manifest.plain_byte_size);
        // Only some cases need to carry a preimage. Where one is present, it shows whether a wrong
        // tag comes from the layout bytes or from the keyed step after them.
        if (c.contains("preimage")) {
            EXPECT_EQ(vorlen::test::to_hex(make_vault_v1_manifest_preimage(manifest)),
                      c.value("preimage").toString())
                << what;
        }
        const Tag32 expected = vorlen::test::array_from_hex<32>(c.value("tag").toString());
        EXPECT_EQ(vorlen::test::to_hex(make_vault_v1_manifest_auth_tag(key, manifest)),
                  c.value("tag").toString())
            << what;
        // The streamed form has to accept the same external tag, not merely agree with the
        // one-shot form.
        auto accumulator =
            VaultV1ManifestAuthAccumulator(key, id, manifest.plain_byte_size,
                                           manifest.cipher_byte_size, S, manifest.blocks.size());
        for (const auto &block : manifest.blocks)
            accumulator.add_block(block);
        EXPECT_TRUE(accumulator.finalize_and_verify(expected)) << what;
    }
}

TEST(VaultManifest, PreimageGrows24BytesPerBlockAndBothFormsAgree)
{
    // The sizes sit around the block boundary: 0, 1, S - 1 and S give one block and 165 bytes, S +
    // 1 gives two and 189, and 3 * S + 5 gives four and 237.
    for (std::uint64_t size : {std::uint64_t(0), std::uint64_t(1), S - 1, S, S + 1, 3 * S + 5}) {
        const VaultV1Manifest manifest = manifest_of(size);
        EXPECT_EQ(make_vault_v1_manifest_preimage(manifest).size(),
                  141 + 24 * manifest.blocks.size())
            << size;
        const Tag32 tag = make_vault_v1_manifest_auth_tag(file_key(), manifest);
        EXPECT_TRUE(accumulator_accepts(manifest, tag)) << size;
    }
}

TEST(VaultManifest, AnyChangeGivesAnotherTag)
{
    const VaultV1Manifest base = manifest_of(2 * S + 100);
    const Tag32 tag = make_vault_v1_manifest_auth_tag(file_key(), base);

    Key32 other_key = file_key();
    other_key[0] ^= 1;
    EXPECT_NE(make_vault_v1_manifest_auth_tag(other_key, base), tag);
    // The layout is correct and only the key differs, so streaming goes through and the result is
    // false rather than an exception.
    auto with_key = accumulator_for(base, other_key);
    for (const auto &block : base.blocks)
        with_key.add_block(block);
    EXPECT_FALSE(with_key.finalize_and_verify(tag));

    VaultV1Manifest other_object = base;
    other_object.object_id[15] ^= 1;
    // One more byte makes the last block {2, 101, 117}. That is still a valid layout, so the tag
    // has to tell the two apart and not a layout rule.
    VaultV1Manifest other_size = manifest_of(2 * S + 101);
    for (const VaultV1Manifest &changed : {other_object, other_size}) {
        EXPECT_NE(make_vault_v1_manifest_auth_tag(file_key(), changed), tag);
        EXPECT_FALSE(accumulator_accepts(changed, tag));
    }
}

// Each case breaks a valid manifest of three blocks, {0, S, S + 16}, {1, S, S + 16} and {2, 100,
// 116}, and expects one exact text. The preimage and the tag function must refuse it alike, so no
// tag can be made for a layout that has no preimage.
TEST(VaultManifest, OneShotLayoutRulesTable)
{
    struct Case
    {
        const char *name;
        std::function<void(VaultV1Manifest &)> change;
        const char *error;
    };
    // Changes to a block mostly leave the totals stale, yet the block's own error is expected:
    // block rules are reported before the totals. The short middle block, for instance, also makes
    // the plaintext sum one too small. Sizes are picked to break a single block rule, as with S +
    // 1 and S + 17, which still differ by 16. In the overflow case kMax - 16 plus 16 is exactly
    // kMax and does not wrap, so the chunk limit is what refuses it.
    const Case cases[] = {
        {"chunk size", [](VaultV1Manifest &m) { m.chunk_size = S / 2; },
         "v1 manifest chunk size must be the format-fixed production chunk size"},
        {"no blocks", [](VaultV1Manifest &m) { m.blocks.clear(); },
         "v1 manifest must contain the empty-file authentication block or at least one data "
         "block"},
        {"index gap", [](VaultV1Manifest &m) { m.blocks[1].block_index = 2; },
         "v1 manifest chunk indexes must be contiguous and ordered from zero"},
        {"index swap", [](VaultV1Manifest &m) { std::swap(m.blocks[0], m.blocks[1]); },
         "v1 manifest chunk indexes must be contiguous and ordered from zero"},
        {"cipher below 16", [](VaultV1Manifest &m) { m.blocks[2] = {2, 0, 15}; },
         "v1 manifest chunk ciphertext size must equal plaintext size plus the GCM tag"},
        {"cipher not plain + 16", [](VaultV1Manifest &m) { m.blocks[2].cipher_byte_size += 1; },
         "v1 manifest chunk ciphertext size must equal plaintext size plus the GCM tag"},
        {"plain above chunk", [](VaultV1Manifest &m) { m.blocks[2] = {2, S + 1, S + 17}; },
         "v1 manifest chunk plaintext size exceeds the fixed chunk size"},
        {"short middle block", [](VaultV1Manifest &m) { m.blocks[1] = {1, S - 1, S + 15}; },
         "v1 manifest contains a non-final short chunk"},
        {"plain total", [](VaultV1Manifest &m) { m.plain_byte_size += 1; },
         "v1 manifest totals do not match its chunk layout"},
        {"cipher total", [](VaultV1Manifest &m) { m.cipher_byte_size -= 1; },
         "v1 manifest totals do not match its chunk layout"},
        {"overflow", [](VaultV1Manifest &m) { m.blocks[2] = {2, kMax - 16, kMax}; },
         "v1 manifest chunk plaintext size exceeds the fixed chunk size"},
    };
    for (const auto &c : cases) {
        VaultV1Manifest manifest = manifest_of(2 * S + 100);
        c.change(manifest);
        EXPECT_EQ(thrown_text<std::invalid_argument>(
                      [&] { (void)make_vault_v1_manifest_preimage(manifest); }),
                  c.error)
            << c.name;
        EXPECT_EQ(thrown_text<std::invalid_argument>(
                      [&] { (void)make_vault_v1_manifest_auth_tag(file_key(), manifest); }),
                  c.error)
            << c.name;
    }

    VaultV1Manifest empty = manifest_of(0);
    empty.blocks.push_back({1, 0, 16});
    // 32 = 16 + 16 makes the totals right again, which leaves the empty first block as the only
    // thing to refuse.
    empty.cipher_byte_size = 32;
    EXPECT_EQ(thrown_text<std::invalid_argument>(
                  [&] { (void)make_vault_v1_manifest_preimage(empty); }),
              "v1 manifest contains a non-final short chunk");
    VaultV1Manifest short_single = manifest_of(0);
    short_single.blocks[0] = {0, 0, 16};
    short_single.blocks.insert(short_single.blocks.begin(), {0, S, S + 16});
    // Inserting at the front moved the old block 0 to second place, so it needs index 1. The
    // layout is now {0, S, S + 16} and {1, 0, 16}, and the totals set below match it.
    short_single.blocks[1].block_index = 1;
    short_single.plain_byte_size = S;
    short_single.cipher_byte_size = S + 32;
    // A file of exactly one chunk may still carry an empty last block in the one-shot form.
    EXPECT_EQ(make_vault_v1_manifest_preimage(short_single).size(), 141u + 48u);
}

TEST(VaultManifest, ExactChunkFileAndTrailingEmptyBlock)
{
    const VaultV1Manifest exact = manifest_of(S);
    ASSERT_EQ(exact.blocks.size(), 1u);
    EXPECT_EQ(exact.blocks[0].cipher_byte_size, 33554448u);
    // The same totals that the one-shot form accepts with a trailing empty block are refused here:
    // S bytes need exactly one block, so a count of 2 is wrong even though S + 32 fits two tags.
    EXPECT_EQ(thrown_text<std::invalid_argument>([] {
                  VaultV1ManifestAuthAccumulator(file_key(), object_id(), S, S + 32, S, 2);
              }),
              "v1 streaming manifest totals are invalid");
}

TEST(VaultManifest, AccumulatorConstructionTable)
{
    struct Case
    {
        const char *name;
        std::uint64_t plain;
        std::uint64_t cipher;
        std::uint64_t chunk;
        std::uint64_t count;
        const char *error;
    };
    // The layout text covers the chunk size and the range of the count, the totals text covers how
    // sizes and count fit together. A count of 4294967296 is one more than 32 bits hold. S + 1
    // bytes need two blocks, so a count of 1 fails, and 10 bytes must be stored as 26, not 27. For
    // kMax - 10 bytes the matching count is 549755813888, which is already out of range; the
    // largest count in range gets past that check and fails on the totals.
    const Case cases[] = {
        {"chunk size", 0, 16, S + 1, 1, "v1 streaming manifest layout is invalid"},
        {"no blocks", 0, 0, S, 0, "v1 streaming manifest layout is invalid"},
        {"too many blocks", 0, 16, S, 4294967296ull, "v1 streaming manifest layout is invalid"},
        {"empty file with two blocks", 0, 32, S, 2, "v1 streaming manifest totals are invalid"},
        {"count below size", S + 1, S + 33, S, 1, "v1 streaming manifest totals are invalid"},
        {"cipher total", 10, 27, S, 1, "v1 streaming manifest totals are invalid"},
        {"overflow", kMax - 10, kMax, S, (kMax - 11) / S + 1,
         "v1 streaming manifest layout is invalid"},
        {"overflow in range", kMax - 10, kMax, S, 4294967295ull,
         "v1 streaming manifest totals are invalid"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(thrown_text<std::invalid_argument>([&] {
                      VaultV1ManifestAuthAccumulator(file_key(), object_id(), c.plain, c.cipher,
                                                     c.chunk, c.count);
                  }),
                  c.error)
            << c.name;
    }
}

TEST(VaultManifest, AccumulatorRefusesBadBlocksAndKeepsItsState)
{
    const VaultV1Manifest manifest = manifest_of(2 * S + 100);
    const Tag32 tag = make_vault_v1_manifest_auth_tag(file_key(), manifest);
    auto accumulator = accumulator_for(manifest, file_key());

    // The first block of this manifest has to be {0, S, S + 16}; these entries miss it in index or
    // size.
    const VaultManifestBlock bad_first[] = {
        {1, S, S + 16},         // out of order
        {0, S - 1, S + 15},     // short before the last
        {0, S, S + 17},         // stored size not plain + 16
        {0, S + 1, S + 17},     // above the block size
    };
    for (const auto &block : bad_first) {
        EXPECT_EQ(thrown_text<std::invalid_argument>([&] { accumulator.add_block(block); }),
                  "v1 streaming manifest block is invalid");
    }
    // Accepted after four refusals, which shows that a refused block does not advance the expected
    // index.
    accumulator.add_block(manifest.blocks[0]);
    // Index 1 is due now, so the same block is refused the second time.
    EXPECT_EQ(thrown_text<std::invalid_argument>(
                  [&] { accumulator.add_block(manifest.blocks[0]); }),
              "v1 streaming manifest block is invalid");
    accumulator.add_block(manifest.blocks[1]);
    // Finalizing after two of three blocks throws but does not use up the accumulator: the third
    // block is still taken below.
    EXPECT_EQ(thrown_text<std::invalid_argument>(
                  [&] { (void)accumulator.finalize_and_verify(tag); }),
              "v1 streaming manifest is incomplete");
    accumulator.add_block(manifest.blocks[2]);
    // Index 3 would be next in order, but only three blocks were announced.
    EXPECT_EQ(thrown_text<std::invalid_argument>(
                  [&] { accumulator.add_block({3, 0, 16}); }),
              "v1 streaming manifest block is invalid");
    // The tag matches in spite of all the refused calls, so none of them reached the authenticated
    // data.
    EXPECT_TRUE(accumulator.finalize_and_verify(tag));
    // A successful check ends the accumulator. A second one gets the same text as an unfinished
    // manifest, and further blocks are refused.
    EXPECT_EQ(thrown_text<std::invalid_argument>(
                  [&] { (void)accumulator.finalize_and_verify(tag); }),
              "v1 streaming manifest is incomplete");
    EXPECT_EQ(thrown_text<std::invalid_argument>(
                  [&] { accumulator.add_block(manifest.blocks[2]); }),
              "v1 streaming manifest block is invalid");
}

TEST(VaultManifest, AccumulatorLastBlockMustCompleteTheTotals)
{
    const VaultV1Manifest manifest = manifest_of(S + 10);
    const Tag32 tag = make_vault_v1_manifest_auth_tag(file_key(), manifest);
    auto accumulator = accumulator_for(manifest, file_key());
    accumulator.add_block(manifest.blocks[0]);
    // This block is valid by itself, as 25 = 9 + 16, and is taken without an error. It leaves the
    // plaintext one byte short of S + 10, which shows only when finalizing.
    accumulator.add_block({1, 9, 25});
    EXPECT_EQ(thrown_text<std::invalid_argument>(
                  [&] { (void)accumulator.finalize_and_verify(tag); }),
              "v1 streaming manifest is incomplete");

    auto wrong_tag = accumulator_for(manifest, file_key());
    for (const auto &block : manifest.blocks)
        wrong_tag.add_block(block);
    Tag32 changed = tag;
    // Changing the last byte checks that the comparison runs to the end of the tag.
    changed[31] ^= 1;
    EXPECT_FALSE(wrong_tag.finalize_and_verify(changed));
}
