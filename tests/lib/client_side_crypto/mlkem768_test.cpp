/*
 * Checks ML-KEM-768 key generation, encapsulation and decapsulation against recorded byte values,
 * then against themselves with random input. The parameterised tests reach the code through a
 * table of function pointers, so one test body runs once per table row. They share one JSON
 * object, which the fixture loads before the first of them and frees after the last. The final
 * test calls the randomised functions, whose output cannot be recorded, and checks that the
 * results agree with each other.
 */
#include "client_side_crypto/mlkem768.h"

#include "test_support.h"

#include <QJsonArray>

#include <gtest/gtest.h>

namespace mlkem768_test {

using namespace vorlen::vault::mlkem768;
using vorlen::test::from_hex;
using vorlen::test::to_hex;

using Bytes = std::vector<std::uint8_t>;

// The selected backend and our portable implementation both answer to the same vectors.
struct Backend
{
    const char *name;
    Status (*keygen_from_seed)(Seed, EncapsulationKeyOut, DecapsulationKeyOut);
    Status (*check_encapsulation_key)(EncapsulationKey);
    Status (*check_decapsulation_key)(DecapsulationKey);
    Status (*encapsulate_with_message)(EncapsulationKey, Message, CiphertextOut, SharedSecretOut);
    Status (*decapsulate)(DecapsulationKey, Ciphertext, SharedSecretOut);
};

// The second row names the portable namespace directly, so that code is exercised whatever the
// unqualified functions run on. A new row needs a unique name, because the name becomes part of
// the test name.
const Backend kBackends[] = {
    {"selected", &keygen_from_seed, &check_encapsulation_key, &check_decapsulation_key,
     &encapsulate_with_message, &decapsulate},
    {"portable", &portable::keygen_from_seed, &portable::check_encapsulation_key,
     &portable::check_decapsulation_key, &portable::encapsulate_with_message,
     &portable::decapsulate},
};

class MlKem768Vectors : public ::testing::TestWithParam<Backend>
{
protected:
    static void SetUpTestSuite()
    {
        // Loaded once for the suite, not once per test, so the tests must only read from it.
        vectors = new QJsonObject(vorlen::test::load_test_data("mlkem768_vectors.json"));
    }
    static void TearDownTestSuite()
    {
        delete vectors;
        vectors = nullptr;
    }
    static QJsonObject *vectors;
};

QJsonObject *MlKem768Vectors::vectors = nullptr;

// Gives a vector the fixed-length span type the API takes. The span is a view, so the vector must
// outlive the call that uses it. EXPECT is used because the ASSERT macros need a function that
// returns void.
template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const Bytes &bytes)
{
    EXPECT_EQ(bytes.size(), N);
    return std::span<const std::uint8_t, N>(bytes.data(), N);
}

// Some matrix entries of these cases need more SHAKE128 output than the first request, so
// the vectors also cover the sampler asking again for a longer stream.
TEST_P(MlKem768Vectors, KeygenEncapsDecapsAndImplicitRejection)
{
    const Backend &backend = GetParam();
    const QJsonArray cases = vectors->value("cases").toArray();
    // A missing or shortened data file stops the test here; a loop over an empty array would pass
    // without checking anything.
    ASSERT_EQ(cases.size(), 8);
    for (const auto &value : cases) {
        const QJsonObject c = value.toObject();
        const Bytes seed = from_hex(c.value("seed").toString());

        std::array<std::uint8_t, kEncapsulationKeyBytes> ek{};
        std::array<std::uint8_t, kDecapsulationKeyBytes> dk{};
        // ASSERT, because the rest of the case works on these keys and would only add follow-on
        // failures.
        ASSERT_EQ(backend.keygen_from_seed(fixed<kSeedBytes>(seed), ek, dk), Status::ok);
        EXPECT_EQ(to_hex(ek), c.value("ek").toString());
        EXPECT_EQ(to_hex(dk), c.value("dk").toString());
        EXPECT_EQ(backend.check_encapsulation_key(ek), Status::ok);
        EXPECT_EQ(backend.check_decapsulation_key(dk), Status::ok);

        const Bytes m = from_hex(c.value("m").toString());
        std::array<std::uint8_t, kCiphertextBytes> ct{};
        std::array<std::uint8_t, kSharedSecretBytes> ss{};
        // The message is given instead of drawn at random, which makes the ciphertext and the
        // secret repeatable and so comparable with the vectors.
        ASSERT_EQ(backend.encapsulate_with_message(ek, fixed<kMessageBytes>(m), ct, ss),
                  Status::ok);
        EXPECT_EQ(to_hex(ct), c.value("ct").toString());
        EXPECT_EQ(to_hex(ss), c.value("ss").toString());

        std::array<std::uint8_t, kSharedSecretBytes> opened{};
        ASSERT_EQ(backend.decapsulate(dk, ct, opened), Status::ok);
        EXPECT_EQ(opened, ss);

        const Bytes tampered = from_hex(c.value("tampered_ct").toString());
        std::array<std::uint8_t, kSharedSecretBytes> rejected{};
        // A tampered ciphertext is not reported as an error: the status stays ok and the secret is
        // a different, repeatable value. The status alone therefore cannot tell a caller that the
        // two sides disagree.
        ASSERT_EQ(backend.decapsulate(dk, fixed<kCiphertextBytes>(tampered), rejected),
                  Status::ok);
        EXPECT_EQ(to_hex(rejected), c.value("rejected_ss").toString());
        EXPECT_NE(rejected, ss);
    }
}

TEST_P(MlKem768Vectors, RefusesAnEncapsulationKeyFailingTheModulusCheck)
{
    const Backend &backend = GetParam();
    const QJsonArray cases = vectors->value("bad_encapsulation_keys").toArray();
    ASSERT_EQ(cases.size(), 3);
    const Bytes m(kMessageBytes, 0x01);
    for (const auto &value : cases) {
        const Bytes ek = from_hex(value.toObject().value("ek").toString());
        // Key coefficients are packed in 12 bits, which can hold up to 4095, while the modulus is
        // 3329. An encoding of 3329 to 4095 must be refused, not reduced.
        EXPECT_EQ(backend.check_encapsulation_key(fixed<kEncapsulationKeyBytes>(ek)),
                  Status::invalid_encapsulation_key);
        std::array<std::uint8_t, kCiphertextBytes> ct{};
        std::array<std::uint8_t, kSharedSecretBytes> ss{};
        // Encapsulation has to refuse the key by itself, even when the caller did not run the
        // check first.
        EXPECT_EQ(backend.encapsulate_with_message(fixed<kEncapsulationKeyBytes>(ek),
                                                   fixed<kMessageBytes>(m), ct, ss),
                  Status::invalid_encapsulation_key);
    }
}

TEST_P(MlKem768Vectors, RefusesADecapsulationKeyFailingTheHashCheck)
{
    const Backend &backend = GetParam();
    const QJsonArray cases = vectors->value("bad_decapsulation_keys").toArray();
    ASSERT_EQ(cases.size(), 2);
    // A genuine ciphertext from the first case, so the key is the only reason left for a refusal.
    const Bytes ct = from_hex(
        vectors->value("cases").toArray().at(0).toObject().value("ct").toString());
    for (const auto &value : cases) {
        const Bytes dk = from_hex(value.toObject().value("dk").toString());
        // A decapsulation key carries a hash of the encapsulation key inside it, and the check
        // compares the two.
        EXPECT_EQ(backend.check_decapsulation_key(fixed<kDecapsulationKeyBytes>(dk)),
                  Status::invalid_decapsulation_key);
        std::array<std::uint8_t, kSharedSecretBytes> ss{};
        EXPECT_EQ(backend.decapsulate(fixed<kDecapsulationKeyBytes>(dk),
                                      fixed<kCiphertextBytes>(ct), ss),
                  Status::invalid_decapsulation_key);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, MlKem768Vectors, ::testing::ValuesIn(kBackends),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(MlKem768, RandomKeysAndEncapsulationsRoundTrip)
{
    std::array<std::uint8_t, kSeedBytes> seed{};
    std::array<std::uint8_t, kEncapsulationKeyBytes> ek{};
    std::array<std::uint8_t, kDecapsulationKeyBytes> dk{};
    // The seed must hold the value the keys came from after this call, since the next step
    // rebuilds both keys from it.
    ASSERT_EQ(keygen(seed, ek, dk), Status::ok);
    std::array<std::uint8_t, kEncapsulationKeyBytes> ek_again{};
    std::array<std::uint8_t, kDecapsulationKeyBytes> dk_again{};
    ASSERT_EQ(keygen_from_seed(seed, ek_again, dk_again), Status::ok);
    EXPECT_EQ(ek, ek_again);
    EXPECT_EQ(dk, dk_again);

    std::array<std::uint8_t, kCiphertextBytes> ct1{}, ct2{};
    std::array<std::uint8_t, kSharedSecretBytes> ss1{}, ss2{}, opened{};
    // Two encapsulations to the same key must give different ciphertexts and secrets, so each call
    // needs fresh randomness.
    ASSERT_EQ(encapsulate(ek, ct1, ss1), Status::ok);
    ASSERT_EQ(encapsulate(ek, ct2, ss2), Status::ok);
    EXPECT_NE(ct1, ct2);
    EXPECT_NE(ss1, ss2);
    ASSERT_EQ(decapsulate(dk, ct1, opened), Status::ok);
    EXPECT_EQ(opened, ss1);
    // The buffer still holds ss1 here; as ss1 and ss2 must differ, a call that wrote nothing would
    // be noticed.
    ASSERT_EQ(decapsulate(dk, ct2, opened), Status::ok);
    EXPECT_EQ(opened, ss2);
    EXPECT_TRUE(std::string(backend_name()) == "portable"
                || std::string(backend_name()) == "openssl");
}

} // namespace mlkem768_test
