/*
 * Checks SHA-256, SHA-512 and HMAC-SHA-256 against published values, and the file hash against
 * Qt's own. The one-shot functions and the incremental objects have to give the same bytes for the
 * same input. An incremental object takes updates until it is finalized and refuses them
 * afterwards; failures show as false, an empty optional or an empty array. The vector tables are
 * shared by several tests, which compare digests as hex text.
 */
#include "crypto_hash/digest.h"
#include "support/tree_digests.h"

#include <QCryptographicHash>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace vorlen::crypto;

namespace {

// Gives lower-case digits, so the expected values in the tables must be lower case too.
QByteArray hex(const QByteArray &bytes)
{
    return bytes.toHex();
}

struct DigestVector
{
    const char *name;
    QByteArray message;
    const char *sha256;
    const char *sha512;
};

// FIPS 180-4 example messages.
const DigestVector kDigestVectors[] = {
    {"empty", QByteArray(),
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {"abc", QByteArray("abc"),
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"two-block", QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
     "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
    {"million-a", QByteArray(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
};

} // namespace

TEST(DigestTest, OneShotAndIncrementalMatchFipsVectors)
{
    for (const auto &v : kDigestVectors) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(hex(sha256(v.message)), QByteArray(v.sha256));
        EXPECT_EQ(hex(sha512(v.message)), QByteArray(v.sha512));

        Digest incremental(HashAlgorithm::Sha256);
        // A step of 4093 is no multiple of the 64-byte block, so pieces end inside blocks and the
        // digest must carry the rest over. The million bytes take 245 updates, the last of 1308
        // bytes. The empty message takes none, so finalize must work on an untouched digest.
        for (qsizetype at = 0; at < v.message.size(); at += 4093)
            ASSERT_TRUE(incremental.update(QByteArrayView(v.message).sliced(at, std::min<qsizetype>(4093, v.message.size() - at))));
        const auto result = incremental.finalize();
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(hex(*result), QByteArray(v.sha256));
    }
}

TEST(DigestTest, FinalizeIsCachedAndUpdateAfterwardsIsRefused)
{
    Digest d(HashAlgorithm::Sha256);
    ASSERT_TRUE(d.update("abc"));
    const auto first = d.finalize();
    // The refused update must also leave the cached result alone, which the second finalize shows.
    EXPECT_FALSE(d.update("more"));
    const auto second = d.finalize();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    // Index 1 is the "abc" entry, so this line depends on the order of the table.
    EXPECT_EQ(hex(*first), QByteArray(kDigestVectors[1].sha256));
    EXPECT_FALSE(d.clone().has_value());
}

TEST(DigestTest, CloneGivesIntermediateValueWithoutDisturbingSource)
{
    Digest d(HashAlgorithm::Sha512);
    ASSERT_TRUE(d.update("ab"));
    // The copy holds the state after "ab". The source then takes "c", and each is finalized on its
    // own: shared state would show in one of the two digests.
    auto copy = d.clone();
    ASSERT_TRUE(copy.has_value());
    ASSERT_TRUE(d.update("c"));
    EXPECT_EQ(*copy->finalize(), sha512("ab"));
    EXPECT_EQ(*d.finalize(), sha512("abc"));
}

TEST(DigestTest, InvalidAlgorithmAndMovedFromObjectsFailQuietly)
{
    // The cast makes a value outside the algorithms used here. Constructing with it is allowed,
    // and each later call reports the failure.
    Digest bad(static_cast<HashAlgorithm>(2));
    EXPECT_FALSE(bad.update("x"));
    EXPECT_FALSE(bad.finalize().has_value());
    EXPECT_FALSE(bad.clone().has_value());

    Digest source(HashAlgorithm::Sha256);
    // The move hands the running state to target, which goes on accepting data, while the emptied
    // source must answer like an invalid digest.
    Digest target(std::move(source));
    EXPECT_FALSE(source.update("x")); // NOLINT(bugprone-use-after-move): checks the moved-from state
    EXPECT_FALSE(source.finalize().has_value());
    EXPECT_FALSE(source.clone().has_value());
    EXPECT_TRUE(target.update("x"));
}

struct HmacVector
{
    const char *name;
    QByteArray key;
    QByteArray data;
    const char *mac;
};

// The 131-byte keys are longer than SHA-256's 64-byte block, so HMAC hashes them first; the
// shorter keys are padded with zeros instead. Case 5 is left out because its full MAC is not
// published, and has its own test. The last entry is not from the RFC: it covers a key and message
// with no bytes.
std::vector<HmacVector> rfc4231_vectors()
{
    const std::vector<HmacVector> vectors = {
        {"case1", QByteArray(20, '\x0b'), QByteArray("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case2", QByteArray("Jefe"), QByteArray("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case3", QByteArray(20, '\xaa'), QByteArray(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"case4", QByteArray::fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
         QByteArray(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"case6-long-key", QByteArray(131, '\xaa'),
         QByteArray("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"case7-long-key-and-data", QByteArray(131, '\xaa'),
         QByteArray("This is a test using a larger than block-size key and a larger than "
                    "block-size data. The key needs to be hashed before being used by the HMAC "
                    "algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {"empty-key-and-message", QByteArray(), QByteArray(),
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    return vectors;
}

TEST(HmacSha256Test, MatchesRfc4231Vectors)
{
    const std::vector<HmacVector> vectors = rfc4231_vectors();
    for (const auto &v : vectors) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(hex(hmac_sha256(v.key, v.data)), QByteArray(v.mac));
        HmacSha256 mac(v.key);
        // Splits the data in halves, "Hi There" into 4 and 4 bytes. For the empty message both
        // pieces are empty, and such an update must still succeed.
        ASSERT_TRUE(mac.update(QByteArrayView(v.data).first(v.data.size() / 2)));
        ASSERT_TRUE(mac.update(QByteArrayView(v.data).sliced(v.data.size() / 2)));
        EXPECT_EQ(hex(*mac.finalize()), QByteArray(v.mac));
        EXPECT_FALSE(mac.update("late"));
    }
}

// Each MAC starts from a context made once per thread: MACs open side by side and on several
// threads at once must each keep their own key.
TEST(HmacSha256Test, MacsOpenTogetherAndOnManyThreadsKeepTheirOwnKeys)
{
    const std::vector<HmacVector> vectors = rfc4231_vectors();
    // No room is reserved, so the vector may relocate MACs that already hold a key as it grows,
    // and they must survive that.
    std::vector<HmacSha256> open;
    for (const auto &v : vectors)
        open.emplace_back(v.key);
    // All MACs have their keys before the first gets data, and all have their data before the
    // first is finalized, so state shared between them would give wrong results below.
    for (std::size_t i = 0; i < vectors.size(); ++i)
        ASSERT_TRUE(open[i].update(vectors[i].data));
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        SCOPED_TRACE(vectors[i].name);
        EXPECT_EQ(hex(*open[i].finalize()), QByteArray(vectors[i].mac));
    }

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&vectors, &wrong, t] {
            for (int round = 0; round < 200; ++round) {
                // Adding t gives the threads different vectors in the same round: in round 0 they
                // take entries 0, 1, 2 and 3. Over 200 rounds each thread goes through all seven
                // many times.
                const HmacVector &v = vectors[static_cast<std::size_t>(round + t) % vectors.size()];
                if (hex(hmac_sha256(v.key, v.data)) != QByteArray(v.mac))
                    ++wrong;
            }
        });
    }
    // The threads use vectors and wrong by reference, so they must end before the count is read
    // and before either goes out of scope.
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(HmacSha256Test, Rfc4231TruncatedCase)
{
    // Case 5 publishes only the first 128 bits.
    EXPECT_EQ(hex(hmac_sha256(QByteArray(20, '\x0c'), "Test With Truncation").left(16)),
              QByteArray("a3b6167473100ee06e0c796c2955552b"));
}

// The file hash reads in 1 MiB pieces: Qt's own SHA-256, a separate implementation, must agree
// at and across the piece edges, and a file that cannot be read gives no digest.
TEST(FileDigestTest, AgreesWithQtsOwnHashAcrossReadPieces)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // With 1048576 bytes to a piece, the sizes give an empty file, part of a piece, exactly one
    // piece, one byte more, and two pieces and a byte.
    for (const qint64 size : {qint64(0), qint64(3), qint64(1000000), qint64(1048576), qint64(1048577),
                              qint64(2 * 1048576 + 1)}) {
        QByteArray bytes(size, Qt::Uninitialized);
        // i * 7 alone would repeat every 256 bytes; i / 4093 shifts the pattern by one every 4093
        // bytes.
        for (qint64 i = 0; i < size; ++i)
            bytes[i] = char((i * 7 + i / 4093) & 0xff);
        const QString path = dir.filePath(QStringLiteral("f-%1").arg(size));
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        ASSERT_EQ(out.write(bytes), size);
        // Closing writes out what QFile still buffers, as the hash opens the file again by its
        // path.
        out.close();
        const QByteArray expected = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
        EXPECT_EQ(sha256_of_file(path), expected) << size;
        EXPECT_EQ(vf::test_support::sha256_of(bytes), expected) << size;
    }
    QFile million(dir.filePath(QStringLiteral("million-a")));
    ASSERT_TRUE(million.open(QIODevice::WriteOnly));
    ASSERT_EQ(million.write(QByteArray(1000000, 'a')), 1000000);
    million.close();
    EXPECT_EQ(hex(sha256_of_file(million.fileName())),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // An empty array means failure and cannot be mistaken for an empty file, whose digest has 32
    // bytes.
    EXPECT_TRUE(sha256_of_file(dir.filePath(QStringLiteral("missing"))).isEmpty());
}
