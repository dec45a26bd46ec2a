/*
 * Seals 32-byte keys to ML-KEM-768 public keys and opens them again, first with freshly generated
 * pairs and then against fixed vectors. One fixture pair acts as the recipient, and the second
 * supplies a private key that does not match. On top of plain sealing, the enrolment test follows
 * a team key from the member's own master key through the wrapped private seed to the grant. The
 * X25519 test does the same for grants in the sealed-box format. Random round trips show only that
 * both directions agree, while the vectors at the end also pin the exact bytes.
 */
#include "client_side_crypto/mlkem768.h"
#include "client_side_crypto/vault_encryption.h"
#include "client_side_crypto/vault_key_sealing_testing.h"

#include "test_support.h"

#include <QJsonArray>

#include <sodium.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace vault_key_sealing_test {

using namespace vorlen::vault;
using vorlen::test::from_hex;
using vorlen::test::thrown_text;

namespace kem = vorlen::vault::mlkem768;

// Repeats one byte over the whole key, so two fills such as 0x51 and 0x52 give a right and a wrong
// key of equal size.
Key32 key_of(std::uint8_t fill)
{
    Key32 key{};
    key.fill(fill);
    return key;
}

// Runs key generation again from the 64-byte seed to get the 2400-byte form of the same private
// key. A failure is recorded with EXPECT_EQ because the ASSERT macros work only in functions that
// return void.
Bytes expanded_private_key(const Bytes &seed)
{
    // keygen_from_seed writes both halves, so the public half needs a buffer although it is
    // dropped here.
    std::array<std::uint8_t, kem::kEncapsulationKeyBytes> ek{};
    Bytes dk(kem::kDecapsulationKeyBytes);
    EXPECT_EQ(kem::keygen_from_seed(kem::Seed(seed.data(), kem::kSeedBytes), ek,
                                    kem::DecapsulationKeyOut(dk.data(), dk.size())),
              kem::Status::ok);
    return dk;
}

class VaultKeySealing : public ::testing::Test
{
protected:
    // Runs once before the first test of the suite. The tests share these pairs and must only read
    // them; changed keys are made on copies.
    static void SetUpTestSuite()
    {
        pair = new MlKem768KeyPair(generate_access_keypair_ml_kem_768());
        other = new MlKem768KeyPair(generate_access_keypair_ml_kem_768());
    }
    static void TearDownTestSuite()
    {
        delete pair;
        delete other;
    }
    // Static because SetUpTestSuite fills them before a fixture object exists.
    static MlKem768KeyPair *pair;
    static MlKem768KeyPair *other;
};

MlKem768KeyPair *VaultKeySealing::pair = nullptr;
MlKem768KeyPair *VaultKeySealing::other = nullptr;

TEST_F(VaultKeySealing, OpensWithTheSeedAndWithTheDecapsulationKey)
{
    ASSERT_EQ(pair->public_key.size(), 1184u);
    ASSERT_EQ(pair->private_key.size(), 64u);
    const Key32 key = generate_random_key_32();
    const Bytes blob = seal_key_to_ml_kem_768_public_key(pair->public_key, key);
    // 1160 = 1088 bytes of KEM ciphertext + 72 bytes of wrapped key, the latter being a 24-byte
    // nonce, the 32-byte key and a 16-byte tag.
    ASSERT_EQ(blob.size(), 1160u);

    EXPECT_EQ(unseal_key_with_ml_kem_768_private_key(pair->private_key, blob), key);
    // Both private key forms must open the same blob, and the call gets nothing but the bytes to
    // tell them apart.
    const Bytes dk = expanded_private_key(pair->private_key);
    EXPECT_EQ(unseal_key_with_ml_kem_768_private_key(dk, blob), key);

    // The blob is the KEM ciphertext, then the key wrapped under the raw shared secret.
    Key32 shared_secret{};
    ASSERT_EQ(kem::decapsulate(kem::DecapsulationKey(dk.data(), dk.size()),
                               kem::Ciphertext(blob.data(), kem::kCiphertextBytes),
                               shared_secret),
              kem::Status::ok);
    const Bytes wrapped(blob.begin() + 1088, blob.end());
    EXPECT_EQ(unwrap_key_xchacha20poly1305(shared_secret, to_array72(wrapped)), key);

    // Sealing draws fresh randomness, so the same key gives a different blob that still opens to
    // the same value.
    const Bytes again = seal_key_to_ml_kem_768_public_key(pair->public_key, key);
    EXPECT_NE(again, blob);
    EXPECT_EQ(unseal_key_with_ml_kem_768_private_key(pair->private_key, again), key);
}

TEST_F(VaultKeySealing, MalformedInputsGetTheirErrorTexts)
{
    const Key32 key = key_of(0x31);
    const Bytes blob = seal_key_to_ml_kem_768_public_key(pair->public_key, key);
    const QJsonObject vectors = vorlen::test::load_test_data("mlkem768_vectors.json");
    // This key must have the correct length, since its case below expects it to pass the size
    // check and fail at import.
    const Bytes bad_ek = from_hex(vectors.value("bad_encapsulation_keys")
                                      .toArray()
                                      .at(0)
                                      .toObject()
                                      .value("ek")
                                      .toString());
    Bytes bad_dk = expanded_private_key(pair->private_key);
    // The expanded key holds 1152 secret bytes, the 1184-byte public key, a 32-byte hash and 32
    // more bytes. Offset 2336 is therefore the first hash byte. A seed could not show this
    // mismatch, because expanding it computes the hash anew.
    bad_dk[1152 + 1184] ^= 0x01; // the stored hash of the embedded public key

    // Works on a copy: -1 drops the last byte and +1 appends a zero. The signed sum must not fall
    // below zero, so an empty input may only grow.
    const auto resized = [](Bytes bytes, std::ptrdiff_t delta) {
        bytes.resize(std::size_t(std::ptrdiff_t(bytes.size()) + delta), 0);
        return bytes;
    };
    const auto flipped = [](Bytes bytes, std::size_t at) {
        bytes[at] ^= 0x01;
        return bytes;
    };
    struct UnsealCase
    {
        const char *name;
        Bytes private_key;
        Bytes blob;
        const char *error;
    };
    // A blob of 1161 bytes passes the minimum check and fails later, as 1161 - 1088 leaves 73
    // bytes for a 72-byte wrap. A wrong seed or a changed KEM ciphertext gives no KEM error:
    // ML-KEM then returns an unrelated shared secret, and only the tag of the wrapped key exposes
    // it. Offsets 1088 and 1159 are the first nonce byte and the last tag byte.
    const UnsealCase unseal_cases[] = {
        {"blob 1159", pair->private_key, resized(blob, -1), "ML-KEM sealed key blob is too small"},
        {"blob empty", pair->private_key, Bytes(), "ML-KEM sealed key blob is too small"},
        {"blob 1161", pair->private_key, resized(blob, 1), "vector must contain 72 bytes"},
        {"private 63", resized(pair->private_key, -1), blob,
         "ML-KEM-768 private key has unexpected size"},
        {"private 65", resized(pair->private_key, 1), blob,
         "ML-KEM-768 private key has unexpected size"},
        {"private 2399", resized(expanded_private_key(pair->private_key), -1), blob,
         "ML-KEM-768 private key has unexpected size"},
        {"private 2401", resized(expanded_private_key(pair->private_key), 1), blob,
         "ML-KEM-768 private key has unexpected size"},
        {"private empty", Bytes(), blob, "ML-KEM-768 private key has unexpected size"},
        {"private hash check", bad_dk, blob, "EVP_PKEY_fromdata(ML-KEM-768 private) failed"},
        {"other member's seed", other->private_key, blob, "xchacha unwrap decrypt failed"},
        {"changed kem ciphertext", pair->private_key, flipped(blob, 100),
         "xchacha unwrap decrypt failed"},
        {"changed wrap nonce", pair->private_key, flipped(blob, 1088),
         "xchacha unwrap decrypt failed"},
        {"changed wrap tag", pair->private_key, flipped(blob, 1159),
         "xchacha unwrap decrypt failed"},
    };
    for (const auto &c : unseal_cases) {
        EXPECT_EQ(thrown_text<std::runtime_error>([&] {
                      (void)unseal_key_with_ml_kem_768_private_key(c.private_key, c.blob);
                  }),
                  c.error)
            << c.name;
    }

    struct SealCase
    {
        const char *name;
        Bytes public_key;
        const char *error;
    };
    // The size is checked before import, so the first three cases never reach the modulus check
    // that the last one fails.
    const SealCase seal_cases[] = {
        {"public 1183", resized(pair->public_key, -1), "ML-KEM-768 public key has unexpected size"},
        {"public 1185", resized(pair->public_key, 1), "ML-KEM-768 public key has unexpected size"},
        {"public empty", Bytes(), "ML-KEM-768 public key has unexpected size"},
        {"public modulus check", bad_ek, "EVP_PKEY_fromdata(ML-KEM-768 public) failed"},
    };
    for (const auto &c : seal_cases) {
        EXPECT_EQ(thrown_text<std::runtime_error>(
                      [&] { (void)seal_key_to_ml_kem_768_public_key(c.public_key, key); }),
                  c.error)
            << c.name;
    }
}

TEST_F(VaultKeySealing, MemberEnrolmentAndTeamGrant)
{
    const Key32 umk = key_of(0x51);
    const MemberVaultEnrollmentPq enrollment = create_member_vault_enrollment_ml_kem_768(umk);
    EXPECT_EQ(enrollment.access_key_algorithm, 2);
    ASSERT_EQ(enrollment.access_public_key.size(), 1184u);
    // 104 = 24-byte nonce + 64-byte seed + 16-byte tag.
    ASSERT_EQ(enrollment.wrapped_access_private_key.size(), 104u);
    const Bytes seed = unwrap_access_private_key_with_umk_blob(
        umk, enrollment.wrapped_access_private_key);
    ASSERT_EQ(seed.size(), 64u);

    const Key32 tmk = generate_random_key_32();
    const Bytes grant = create_team_member_tmk_grant_ml_kem_768(tmk, enrollment.access_public_key);
    // Opening rests on the wrapped private key and the grant alone: an empty or a 7-byte public
    // key leads to the same result as the real one.
    for (const Bytes &public_key : {enrollment.access_public_key, Bytes(), Bytes(7, 0xEE)}) {
        EXPECT_EQ(open_team_member_tmk_grant_ml_kem_768(umk, enrollment.wrapped_access_private_key,
                                                        public_key, grant),
                  tmk);
    }
    // The word "secret" in the text places the failure at unwrapping the private seed, not at the
    // key inside the grant.
    EXPECT_EQ(thrown_text<std::runtime_error>([&] {
                  (void)open_team_member_tmk_grant_ml_kem_768(
                      key_of(0x52), enrollment.wrapped_access_private_key,
                      enrollment.access_public_key, grant);
              }),
              "xchacha secret unwrap decrypt failed");
}

TEST(VaultX25519Grant, OpensTheOlderSealedBoxGrant)
{
    // sodium_init returns 1 when the library is already initialised, so only a negative value is a
    // failure.
    ASSERT_GE(sodium_init(), 0);
    Key32 public_key{}, private_key{};
    crypto_box_keypair(public_key.data(), private_key.data());
    const Key32 umk = key_of(0x61);
    const Key32 tmk = generate_random_key_32();
    SealedKey80 sealed{};
    // The grant is made with libsodium directly, which checks the opening side against the
    // library's own format. Its 80 bytes are a 32-byte ephemeral public key, a 16-byte tag and the
    // 32-byte key.
    ASSERT_EQ(crypto_box_seal(sealed.data(), tmk.data(), tmk.size(), public_key.data()), 0);
    const WrappedKey72 wrapped_private = wrap_key_xchacha20poly1305(umk, private_key);

    EXPECT_EQ(unseal_key_with_private_key(public_key, private_key, sealed), tmk);
    EXPECT_EQ(open_team_member_tmk_grant(umk, wrapped_private, public_key, sealed), tmk);

    SealedKey80 changed = sealed;
    // Byte 40 lies in the tag, which covers bytes 32 to 47.
    changed[40] ^= 1;
    EXPECT_EQ(thrown_text<std::runtime_error>(
                  [&] { (void)open_team_member_tmk_grant(umk, wrapped_private, public_key, changed); }),
              "crypto_box_seal_open failed");
    // With a wrong master key the private key does not unwrap, hence the xchacha text instead of
    // the sealed-box one.
    EXPECT_EQ(thrown_text<std::runtime_error>([&] {
                  (void)open_team_member_tmk_grant(key_of(0x62), wrapped_private, public_key,
                                                   sealed);
              }),
              "xchacha unwrap decrypt failed");
}

} // namespace vault_key_sealing_test

namespace vault_key_sealing_test {

// Team Vault grants made by an independent implementation open to their team master key, the
// seal with the same two inputs reproduces them byte for byte, and a flipped bit does not open.
TEST(TeamVaultGrantVectors, OpenReproduceAndRefuseAFlippedBit)
{
    const QJsonObject vectors = vorlen::test::load_test_data("team_vault_grant_vectors.json");
    const Bytes member_seed = from_hex(vectors.value("member_seed_hex").toString());
    const QByteArray public_key_bytes =
        QByteArray::fromBase64(vectors.value("member_public_key_b64").toString().toLatin1());
    const Bytes public_key(public_key_bytes.begin(), public_key_bytes.end());
    ASSERT_EQ(public_key.size(), 1184u);
    const QJsonArray cases = vectors.value("cases").toArray();
    ASSERT_EQ(cases.size(), 4);
    for (qsizetype i = 0; i < cases.size(); ++i) {
        // Adds the case index to failure messages from this iteration.
        SCOPED_TRACE(i);
        const QJsonObject c = cases.at(i).toObject();
        const QByteArray grant_bytes = QByteArray::fromBase64(c.value("grant_b64").toString().toLatin1());
        const Bytes grant(grant_bytes.begin(), grant_bytes.end());
        ASSERT_EQ(grant.size(), 1160u);
        Key32 tmk{};
        const Bytes tmk_bytes = from_hex(c.value("tmk_hex").toString());
        // The copy runs for the length of the source, so the vector must not hold more than 32
        // bytes.
        std::copy(tmk_bytes.begin(), tmk_bytes.end(), tmk.begin());
        EXPECT_EQ(unseal_key_with_ml_kem_768_private_key(member_seed, grant), tmk);

        std::array<std::uint8_t, 32> message{};
        std::array<std::uint8_t, 24> nonce{};
        const Bytes m = from_hex(c.value("message_hex").toString());
        const Bytes n = from_hex(c.value("nonce_hex").toString());
        std::copy(m.begin(), m.end(), message.begin());
        std::copy(n.begin(), n.end(), nonce.begin());
        // With message and nonce given, nothing random is left in the seal, and the result can be
        // compared byte for byte.
        EXPECT_EQ(vorlen::vault::testing::seal_key_to_ml_kem_768_public_key_with(public_key, tmk, message, nonce), grant);

        Bytes flipped = grant;
        // The four cases flip a bit at offsets 7, 338, 669 and 1000. These are below 1088, so the
        // change hits the KEM ciphertext.
        flipped[(static_cast<std::size_t>(i) * 331 + 7) % flipped.size()] ^= 0x10;
        EXPECT_THROW((void)unseal_key_with_ml_kem_768_private_key(member_seed, flipped), std::runtime_error);
    }
}

} // namespace vault_key_sealing_test
