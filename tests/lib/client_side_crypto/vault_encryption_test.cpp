/*
 * Pins the byte formats and the failure behaviour of the vault's encryption functions: value
 * conversions, key derivation, metadata and sender notes, wrapped keys and secrets, and file
 * blocks. Expected values come from JSON vectors or are built by hand from a label and its fields,
 * so a changed layout shows up as a mismatch. The refusal tests start from valid input, change one
 * thing and compare the exact error text, which makes those texts part of what is tested.
 * Fill-byte helpers supply distinct keys and ids, and no state passes from one test to the next.
 */
#include "client_side_crypto/crypto_labels.h"
#include "client_side_crypto/vault_encryption.h"

#include "test_support.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace vault_encryption_test {

using namespace vorlen::vault;
using vorlen::test::bytes_of;
using vorlen::test::from_hex;
using vorlen::test::thrown_text;
using vorlen::test::to_hex;

Key32 key_of(std::uint8_t fill)
{
    Key32 key{};
    key.fill(fill);
    return key;
}

Array16 object_id_of(std::uint8_t fill)
{
    Array16 id{};
    id.fill(fill);
    return id;
}

// Adds nothing of its own, so any separator in an expected value is spelled out by the test that
// builds it.
Bytes label_bytes(std::string_view label)
{
    return bytes_of(label);
}

TEST(VaultValues, FixedSizeConversionsRefuseOtherSizes)
{
    struct Case
    {
        std::size_t size;
        std::function<void(const Bytes &)> convert;
        const char *error;
    };
    const Case cases[] = {
        {16, [](const Bytes &b) { (void)to_array16(b); }, "vector must contain 16 bytes"},
        {32, [](const Bytes &b) { (void)to_array32(b); }, "vector must contain 32 bytes"},
        {72, [](const Bytes &b) { (void)to_array72(b); }, "vector must contain 72 bytes"},
        {80, [](const Bytes &b) { (void)to_array80(b); }, "vector must contain 80 bytes"},
    };
    for (const auto &c : cases) {
        // Tries one byte too few, one too many and none: for 16 that is 15, 17 and 0. The explicit
        // size_t on the zero keeps the list to a single type.
        for (std::size_t size : {c.size - 1, c.size + 1, std::size_t(0)}) {
            const Bytes input(size, 0x11);
            EXPECT_EQ(thrown_text<std::runtime_error>([&] { c.convert(input); }), c.error)
                << "size " << size;
        }
        EXPECT_NO_THROW(c.convert(Bytes(c.size, 0x11)));
    }
    const Bytes bytes{1, 2, 3};
    const Key32 key = to_array32(Bytes(32, 7));
    EXPECT_EQ(key, key_of(7));
    WrappedKey72 tail{};
    tail.fill(9);
    // 3 bytes followed by 72 give 75. Index 2 is the last byte of the first part and index 74 the
    // last of the second, so swapped or cut parts would be seen.
    const Bytes joined = concat_bytes(bytes, tail);
    ASSERT_EQ(joined.size(), 75u);
    EXPECT_EQ(joined[2], 3);
    EXPECT_EQ(joined[74], 9);
}

TEST(VaultValues, BigEndianAndRandomSizes)
{
    EXPECT_EQ(to_hex(u64_be(0x0102030405060708ull)), "0102030405060708");
    EXPECT_EQ(to_hex(u64_be(0)), "0000000000000000");
    EXPECT_EQ(random_bytes(0).size(), 0u);
    EXPECT_EQ(random_bytes(12).size(), 12u);
    // Two random 32-byte keys could be equal only by a chance too small to matter, so a failure
    // here means the generator repeats itself.
    EXPECT_NE(generate_random_key_32(), generate_random_key_32());
    EXPECT_NE(random_salt_16(), random_salt_16());
    EXPECT_EQ(to_hex(vorlen::vault::sha256(bytes_of("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Vectors computed by an independent implementation (tools/mlkem_vectors); they pin the
// stored key formats: a change of label or algorithm would lock users out of their vaults.
TEST(VaultKeyDerivation, RecoveryWrapKeyMatchesFixedVectors)
{
    const QJsonObject data = vorlen::test::load_test_data("vault_kdf_vectors.json");
    const QJsonArray cases = data.value("recovery_wrap").toArray();
    ASSERT_EQ(cases.size(), 3);
    for (const auto &value : cases) {
        const QJsonObject c = value.toObject();
        const std::string phrase = c.value("phrase").toString().toStdString();
        EXPECT_EQ(to_hex(derive_recovery_wrap_key(phrase)), c.value("key").toString()) << phrase;
        // Ties the dedicated function to the general one under this domain label, so the two
        // cannot drift apart.
        EXPECT_EQ(derive_key_with_domain(phrase, key_domain::recovery_wrap),
                  derive_recovery_wrap_key(phrase));
    }
}

TEST(VaultKeyDerivation, HkdfKeysMatchFixedVectors)
{
    const QJsonObject data = vorlen::test::load_test_data("vault_kdf_vectors.json");
    const QJsonArray cases = data.value("hkdf").toArray();
    ASSERT_EQ(cases.size(), 4);
    for (const auto &value : cases) {
        const QJsonObject c = value.toObject();
        const QString name = c.value("name").toString();
        const Key32 input = vorlen::test::array_from_hex<32>(c.value("input_key").toString());
        Key32 derived{};
        // A name without a branch of its own falls through to the manifest label. A new kind of
        // vector needs a branch here, or it is derived with the wrong label.
        if (name == "metadata")
            derived = derive_vault_metadata_key(input);
        else if (name == "name_lookup")
            derived = derive_vault_name_lookup_key(input);
        else if (name == "search")
            derived = derive_vault_search_key(input);
        else
            derived = hkdf_sha256_32(input, vorlen::crypto::labels::kVaultManifestAuthLabel);
        EXPECT_EQ(to_hex(derived), c.value("key").toString()) << name.toStdString();
    }
}

// One real derivation with the vault's own limits (256 MiB); the others are cheap.
TEST(VaultKeyDerivation, Argon2idMatchesFixedVectors)
{
    const QJsonObject data = vorlen::test::load_test_data("vault_kdf_vectors.json");
    const QJsonArray cases = data.value("argon2id").toArray();
    ASSERT_EQ(cases.size(), 3);
    bool real_limits_seen = false;
    for (const auto &value : cases) {
        const QJsonObject c = value.toObject();
        const auto ops = static_cast<std::uint64_t>(c.value("ops_limit").toInteger());
        const auto mem = static_cast<std::size_t>(c.value("mem_limit_bytes").toInteger());
        // Notes whether a vector uses exactly the limits the vault is configured with; both must
        // match in the same case.
        real_limits_seen |= ops == kVaultArgon2idOpsLimit && mem == kVaultArgon2idMemLimit;
        const Key32 key = derive_passphrase_kek_argon2id(
            c.value("passphrase").toString().toStdString(),
            vorlen::test::array_from_hex<16>(c.value("salt").toString()), ops, mem);
        EXPECT_EQ(to_hex(key), c.value("key").toString()) << ops << " " << mem;
    }
    // Without this, changing a limit constant would leave the vectors passing while none of them
    // covered the value in use. A changed constant therefore needs a new vector.
    EXPECT_TRUE(real_limits_seen);
}

TEST(VaultKeyDerivation, Argon2idRefusesLimitsBelowTheMinimum)
{
    // Each call breaks one limit: libsodium accepts no fewer than 1 operation and 8192 bytes of
    // memory. Zero operations fail in the first call and a single byte of memory in the second.
    EXPECT_EQ(thrown_text<std::runtime_error>(
                  [] { (void)derive_passphrase_kek_argon2id("x", Array16{}, 0, 8192); }),
              "crypto_pwhash Argon2id failed");
    EXPECT_EQ(thrown_text<std::runtime_error>(
                  [] { (void)derive_passphrase_kek_argon2id("x", Array16{}, 1, 1); }),
              "crypto_pwhash Argon2id failed");
}

TEST(VaultMetadata, Version1AadHasTheDocumentedBytes)
{
    Bytes expected = label_bytes(vorlen::crypto::labels::kVaultMetadataAadV1);
    // Each field follows a zero byte. The empty parent leaves two zeros in a row, so it still
    // takes its place, and the numbers are decimal text. These 12 bytes after a 24-byte label make
    // the 36 checked below.
    const std::uint8_t tail[] = {0, 'v', 0, 0, 'f', 'i', 'l', 'e', 0, '1', 0, '1'};
    expected.insert(expected.end(), std::begin(tail), std::end(tail));
    const Bytes aad = make_vault_metadata_aad("v", "", "file", 1, 1);
    EXPECT_EQ(aad.size(), 36u);
    EXPECT_EQ(aad, expected);

    const Bytes largest = make_vault_metadata_aad("v", "", "file",
                                                  std::numeric_limits<std::uint64_t>::max(), 1);
    // Skips the 24-byte label and the 8 bytes up to the end of "file". The largest value must
    // print as 20 digits; a signed conversion would give "-1". The leading zero byte is built by
    // count because a literal starting with one would read as empty.
    const std::string text(largest.begin() + 24 + 8, largest.end());
    EXPECT_EQ(text, std::string(1, '\0') + "18446744073709551615" + '\0' + "1");
}

TEST(VaultMetadata, Version2BindsTheObjectUuidAndDoesNotOpenVersion1)
{
    const Bytes v2 = make_vault_metadata_v2_aad("vault", "5a0e9c52-1f4e-4c7a-9d5b-0a1b2c3d4e5f",
                                                "parent", "file", 3, 2);
    Bytes expected = label_bytes(vorlen::crypto::labels::kVaultMetadataAadV2);
    // The object UUID sits between the vault and the parent; the other fields keep their version 1
    // order.
    for (std::string_view field :
         {"vault", "5a0e9c52-1f4e-4c7a-9d5b-0a1b2c3d4e5f", "parent", "file", "3", "2"}) {
        expected.push_back(0);
        expected.insert(expected.end(), field.begin(), field.end());
    }
    EXPECT_EQ(v2, expected);

    const Bytes v1 = make_vault_metadata_aad("vault", "parent", "file", 3, 2);
    EXPECT_NE(v1, v2);
    const Key32 key = key_of(1);
    const Bytes nonce = random_bytes(12);
    const Bytes sealed = encrypt_vault_metadata_aes_256_gcm(key, nonce, bytes_of("{}"), v1);
    EXPECT_EQ(decrypt_vault_metadata_aes_256_gcm(key, nonce, sealed, v1), bytes_of("{}"));
    // Key, nonce and data are the ones that just worked, so the refusal comes from the associated
    // data alone.
    EXPECT_EQ(thrown_text<std::runtime_error>(
                  [&] { (void)decrypt_vault_metadata_aes_256_gcm(key, nonce, sealed, v2); }),
              "AES-GCM metadata authentication failed");
}

TEST(VaultMetadata, OpeningRefusesEveryChangedField)
{
    const Key32 key = key_of(2);
    const Bytes nonce = random_bytes(12);
    const Bytes aad = make_vault_metadata_aad("vault", "parent", "folder", 1, 1);
    const Bytes plaintext = bytes_of(R"({"name":"Reports"})");
    const Bytes sealed = encrypt_vault_metadata_aes_256_gcm(key, nonce, plaintext, aad);
    // The 16 extra bytes are the GCM tag, stored together with the ciphertext: 18 bytes of JSON
    // become 34.
    ASSERT_EQ(sealed.size(), plaintext.size() + 16);

    // Each row carries a full set of inputs with one of them altered, and the name tells which row
    // failed.
    struct Case
    {
        const char *name;
        Key32 key;
        Bytes nonce;
        Bytes data;
        Bytes aad;
        const char *error;
    };
    std::vector<Case> cases;
    // Takes its bytes by value, so the valid nonce, data and associated data stay intact for the
    // other rows.
    const auto flipped = [](Bytes bytes, std::size_t at) {
        bytes[at] ^= 0x01;
        return bytes;
    };
    cases.push_back({"nonce 11 bytes", key, Bytes(11, 0), sealed, aad,
                     "vault metadata nonce must be 12 bytes"});
    cases.push_back({"nonce 13 bytes", key, Bytes(13, 0), sealed, aad,
                     "vault metadata nonce must be 12 bytes"});
    // One byte less than a tag, so this is refused for its length and not by authentication.
    cases.push_back({"15 bytes of data", key, nonce, Bytes(sealed.begin(), sealed.begin() + 15),
                     aad, "vault metadata ciphertext is too short"});
    cases.push_back({"other key", key_of(3), nonce, sealed, aad,
                     "AES-GCM metadata authentication failed"});
    cases.push_back({"changed nonce", key, flipped(nonce, 11), sealed, aad,
                     "AES-GCM metadata authentication failed"});
    cases.push_back({"changed ciphertext", key, nonce, flipped(sealed, 0), aad,
                     "AES-GCM metadata authentication failed"});
    cases.push_back({"changed tag", key, nonce, flipped(sealed, sealed.size() - 1), aad,
                     "AES-GCM metadata authentication failed"});
    cases.push_back({"changed aad", key, nonce, sealed, flipped(aad, aad.size() - 1),
                     "AES-GCM metadata authentication failed"});
    // Empty associated data is a legal argument, so it has to fail in authentication and not in an
    // argument check.
    cases.push_back({"empty aad", key, nonce, sealed, Bytes(),
                     "AES-GCM metadata authentication failed"});
    // The 33 bytes left are more than a tag, so the length check lets them through and
    // authentication must catch the loss.
    cases.push_back({"truncated", key, nonce, Bytes(sealed.begin(), sealed.end() - 1), aad,
                     "AES-GCM metadata authentication failed"});
    for (const auto &c : cases) {
        EXPECT_EQ(thrown_text<std::runtime_error>([&] {
                      (void)decrypt_vault_metadata_aes_256_gcm(c.key, c.nonce, c.data, c.aad);
                  }),
                  c.error)
            << c.name;
    }
    // Sealing enforces the same nonce length as opening, so a blob that could not be opened again
    // is never produced.
    EXPECT_EQ(thrown_text<std::runtime_error>([&] {
                  (void)encrypt_vault_metadata_aes_256_gcm(key, Bytes(16, 0), plaintext, aad);
              }),
              "vault metadata nonce must be 12 bytes");
}

TEST(VaultMetadata, EmptyPlaintextIsATagOnly)
{
    const Key32 key = key_of(4);
    const Bytes nonce(12, 0x42);
    const Bytes sealed = encrypt_vault_metadata_aes_256_gcm(key, nonce, Bytes(), Bytes());
    // The lower bound of the length check: exactly 16 bytes must open to an empty result, where 15
    // are refused as too short.
    ASSERT_EQ(sealed.size(), 16u);
    EXPECT_TRUE(decrypt_vault_metadata_aes_256_gcm(key, nonce, sealed, Bytes()).empty());
}

TEST(VaultSenderNote, AadLayoutAndArgumentChecks)
{
    Bytes expected = label_bytes(vorlen::crypto::labels::kVaultIntakeSenderNoteAad);
    // The caller supplies just the two ids and the version, which comes last as decimal text. The
    // four fields between them are fixed by the function.
    for (std::string_view field : {"vault-1", "object-9", "file", "1", "1", "3", "12"}) {
        expected.push_back(0);
        expected.insert(expected.end(), field.begin(), field.end());
    }
    EXPECT_EQ(make_vault_intake_sender_note_aad("vault-1", "object-9", 12), expected);

    struct Case
    {
        std::string_view vault_id;
        std::string_view object_id;
        std::int32_t version;
    };
    // Versions below 1 are refused with the same text as a missing id, although that text speaks
    // of ids only. The type is invalid_argument, unlike the runtime_error of a failed opening.
    for (const Case &c : {Case{"", "o", 1}, Case{"v", "", 1}, Case{"v", "o", 0},
                          Case{"v", "o", -1}}) {
        EXPECT_EQ(thrown_text<std::invalid_argument>([&] {
                      (void)make_vault_intake_sender_note_aad(c.vault_id, c.object_id, c.version);
                  }),
                  "Vault Intake sender note AAD requires Vault and object ids");
    }

    const Key32 key = key_of(5);
    const Bytes nonce = random_bytes(12);
    const Bytes sealed = encrypt_vault_intake_sender_note_aes_256_gcm(key, nonce,
                                                                      bytes_of("hello"), "v",
                                                                      "o", 2);
    EXPECT_EQ(decrypt_vault_intake_sender_note_aes_256_gcm(key, nonce, sealed, "v", "o", 2),
              bytes_of("hello"));
    // Only the version differs, 3 instead of 2, so a note sealed for one version cannot be passed
    // off as another.
    EXPECT_EQ(thrown_text<std::runtime_error>([&] {
                  (void)decrypt_vault_intake_sender_note_aes_256_gcm(key, nonce, sealed, "v",
                                                                     "o", 3);
              }),
              "AES-GCM metadata authentication failed");
}

TEST(VaultWrap, KeyWrapRefusesEveryChangedByte)
{
    const Key32 wrapping_key = key_of(6);
    const Key32 key = generate_random_key_32();
    const WrappedKey72 wrapped = wrap_key_xchacha20poly1305(wrapping_key, key);
    EXPECT_EQ(unwrap_key_xchacha20poly1305(wrapping_key, wrapped), key);
    // The same key wrapped twice must give different bytes, which shows that a new nonce is drawn
    // for each wrap. Wrapped keys therefore cannot be compared to find out whether they hold the
    // same key.
    EXPECT_NE(wrap_key_xchacha20poly1305(wrapping_key, key), wrapped);

    // The 72 bytes are a 24-byte nonce, the 32-byte key and a 16-byte tag. A flipped bit in any of
    // them must be refused, so no byte is left unauthenticated.
    for (std::size_t at = 0; at < wrapped.size(); ++at) {
        WrappedKey72 changed = wrapped;
        changed[at] ^= 0x80;
        EXPECT_EQ(thrown_text<std::runtime_error>(
                      [&] { (void)unwrap_key_xchacha20poly1305(wrapping_key, changed); }),
                  "xchacha unwrap decrypt failed")
            << "byte " << at;
    }
    // A wrong wrapping key gives the same text as damaged data, so callers cannot tell the two
    // apart.
    EXPECT_EQ(thrown_text<std::runtime_error>(
                  [&] { (void)unwrap_key_xchacha20poly1305(key_of(7), wrapped); }),
              "xchacha unwrap decrypt failed");
}

TEST(VaultWrap, SecretWrapSizesAndFailures)
{
    const Key32 wrapping_key = key_of(8);
    const Bytes seed(64, 0x33);
    const Bytes blob = wrap_secret_xchacha20poly1305(wrapping_key, seed);
    // A 24-byte nonce and a 16-byte tag add 40 bytes to the secret: 64 becomes 104.
    EXPECT_EQ(blob.size(), 104u);
    EXPECT_EQ(unwrap_secret_xchacha20poly1305(wrapping_key, blob), seed);

    // An empty secret is allowed and leaves just those 40 bytes, which is why 39 is the largest
    // size refused as too small.
    const Bytes empty_blob = wrap_secret_xchacha20poly1305(wrapping_key, Bytes());
    EXPECT_EQ(empty_blob.size(), 40u);
    EXPECT_TRUE(unwrap_secret_xchacha20poly1305(wrapping_key, empty_blob).empty());

    struct Case
    {
        const char *name;
        Bytes blob;
        const char *error;
    };
    std::vector<Case> cases = {
        {"39 bytes", Bytes(39, 0), "wrapped secret blob is too small"},
        {"empty", Bytes(), "wrapped secret blob is too small"},
        {"truncated", Bytes(blob.begin(), blob.end() - 1), "xchacha secret unwrap decrypt failed"},
        {"extended", blob, "xchacha secret unwrap decrypt failed"},
    };
    // Completes the "extended" row, so that row must stay last in the list and this line must come
    // before the loop below adds more.
    cases.back().blob.push_back(0);
    // The edges of the parts of a 104-byte blob: 0 and 23 for the nonce, 24 and 87 for the 64
    // encrypted bytes, 103 for the end of the tag.
    for (std::size_t at : {std::size_t(0), std::size_t(23), std::size_t(24), std::size_t(87),
                           std::size_t(103)}) {
        Bytes changed = blob;
        changed[at] ^= 0x01;
        cases.push_back({"changed byte", changed, "xchacha secret unwrap decrypt failed"});
    }
    for (const auto &c : cases) {
        EXPECT_EQ(thrown_text<std::runtime_error>(
                      [&] { (void)unwrap_secret_xchacha20poly1305(wrapping_key, c.blob); }),
                  c.error)
            << c.name;
    }
}

TEST(VaultBlocks, IvAndAadLayout)
{
    // The 12-byte IV is four zero bytes followed by the block index in big-endian order. It
    // depends on nothing but the index, so two different blocks under one file key need different
    // indexes.
    EXPECT_EQ(to_hex(make_iv_for_chunk(0x0102030405060708ull)), "000000000102030405060708");
    const Bytes aad = make_chunk_aad(object_id_of(0xAB), 5);
    ASSERT_EQ(aad.size(), kChunkAadBytes);
    // Label, 16 bytes of object id, then the index as 8 big-endian bytes. There are no separators
    // here, unlike in the metadata layout, because the id and the index have fixed widths.
    Bytes expected = label_bytes(vorlen::crypto::labels::kVaultChunkAadPrefix);
    expected.insert(expected.end(), 16, 0xAB);
    const Bytes index = u64_be(5);
    expected.insert(expected.end(), index.begin(), index.end());
    EXPECT_EQ(aad, expected);
}

TEST(VaultBlocks, SealOpenAndRefusals)
{
    const Key32 file_key = key_of(9);
    const Array16 object_id = object_id_of(1);
    Bytes plaintext(1000);
    // The cast keeps the low 8 bits, so the values wrap: position 37 gives 259, stored as 3.
    for (std::size_t i = 0; i < plaintext.size(); ++i)
        plaintext[i] = static_cast<std::uint8_t>(i * 7);
    const EncryptedChunk sealed = encrypt_chunk_aes_256_gcm(file_key, object_id, 3,
                                                            plaintext.data(), plaintext.size());
    // The tag is kept apart from the ciphertext here, so the sizes are equal; sealed metadata has
    // both in one buffer.
    ASSERT_EQ(sealed.ciphertext.size(), plaintext.size());
    EXPECT_EQ(decrypt_chunk_aes_256_gcm(file_key, object_id, 3, sealed.ciphertext.data(),
                                        sealed.ciphertext.size(), sealed.tag),
              plaintext);

    struct Case
    {
        const char *name;
        Key32 key;
        Array16 object_id;
        std::uint64_t index;
        Bytes ciphertext;
        GcmTag16 tag;
    };
    GcmTag16 changed_tag = sealed.tag;
    changed_tag[15] ^= 1;
    Bytes changed_ciphertext = sealed.ciphertext;
    changed_ciphertext[500] ^= 1;
    // The first two rows leave key, ciphertext and tag untouched. They show that a block cannot be
    // moved to another position in its file or into another object.
    const Case cases[] = {
        {"other index", file_key, object_id, 4, sealed.ciphertext, sealed.tag},
        {"other object", file_key, object_id_of(2), 3, sealed.ciphertext, sealed.tag},
        {"other key", key_of(10), object_id, 3, sealed.ciphertext, sealed.tag},
        {"changed tag", file_key, object_id, 3, sealed.ciphertext, changed_tag},
        {"changed ciphertext", file_key, object_id, 3, changed_ciphertext, sealed.tag},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(thrown_text<std::runtime_error>([&] {
                      (void)decrypt_chunk_aes_256_gcm(c.key, c.object_id, c.index,
                                                      c.ciphertext.data(), c.ciphertext.size(),
                                                      c.tag);
                  }),
                  "AES-GCM authentication failed")
            << c.name;
    }

    // One byte short, 999 instead of 1000. The length must match exactly, and a mismatch is an
    // invalid_argument, which sets it apart from the runtime_error of failed authentication.
    Bytes short_out(plaintext.size() - 1);
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] {
                  decrypt_chunk_aes_256_gcm_into(file_key, object_id, 3, sealed.ciphertext,
                                                 sealed.tag, short_out);
              }),
              "AES-GCM plaintext buffer length must match ciphertext");
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] {
                  (void)encrypt_chunk_aes_256_gcm_into(file_key, object_id, 3, plaintext,
                                                       short_out);
              }),
              "AES-GCM ciphertext buffer length must match plaintext");
    // A null pointer is refused because the length is 4; with length 0 it is accepted, as the
    // empty-block test shows.
    EXPECT_EQ(thrown_text<std::invalid_argument>(
                  [&] { (void)encrypt_chunk_aes_256_gcm(file_key, object_id, 0, nullptr, 4); }),
              "plaintext must not be null when its length is nonzero");
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] {
                  (void)decrypt_chunk_aes_256_gcm(file_key, object_id, 0, nullptr, 4, sealed.tag);
              }),
              "ciphertext must not be null when its length is nonzero");
    // Only this one byte exists while the call claims 2147483648, one more than a signed 32-bit
    // int can hold. The length check therefore has to come before any read of the data.
    const std::uint8_t byte = 0;
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] {
                  (void)encrypt_chunk_aes_256_gcm(file_key, object_id, 0, &byte,
                                                  std::size_t(2147483648ull));
              }),
              "plaintext exceeds the OpenSSL EVP input limit");
}

TEST(VaultBlocks, EmptyBlockIsATagOnly)
{
    const Key32 file_key = key_of(11);
    const Array16 object_id = object_id_of(2);
    // Null with length zero is a valid empty block, and it still gets a tag bound to its key,
    // object and index.
    const EncryptedChunk sealed = encrypt_chunk_aes_256_gcm(file_key, object_id, 0, nullptr, 0);
    EXPECT_TRUE(sealed.ciphertext.empty());
    EXPECT_TRUE(decrypt_chunk_aes_256_gcm(file_key, object_id, 0, nullptr, 0, sealed.tag).empty());
    // With no ciphertext, the tag is all that protects an empty block, so a single changed bit in
    // it must be refused.
    GcmTag16 changed = sealed.tag;
    changed[0] ^= 1;
    EXPECT_EQ(thrown_text<std::runtime_error>([&] {
                  (void)decrypt_chunk_aes_256_gcm(file_key, object_id, 0, nullptr, 0, changed);
              }),
              "AES-GCM authentication failed");
}

} // namespace vault_encryption_test
