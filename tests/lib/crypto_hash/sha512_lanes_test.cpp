/*
 * Checks a hasher that runs SHA-512 over several messages of equal length side by side, one to a
 * lane. hash_lanes advances all lanes by the same number of bytes in each update and then takes
 * all digests with a single finalize. The results are compared with the ordinary sha512 or with
 * published values, with the vector unit allowed and forbidden. A hasher is good for one run:
 * after finalize it refuses further calls.
 */
#include "crypto_hash/digest.h"
#include "crypto_hash/sha512_lanes.h"

#include <QByteArray>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace vorlen::crypto;

namespace {

// Copies the raw bytes into the type sha512 returns, so that the two compare directly.
QByteArray digest_bytes(const std::array<std::uint8_t, 64> &digest)
{
    return QByteArray(reinterpret_cast<const char *>(digest.data()), 64);
}

// Feeds every lane its message in pieces of the sizes given, cycling through them.
std::optional<Sha512Lanes::Digests> hash_lanes(Sha512Lanes &lanes, const std::vector<QByteArray> &messages,
                                               const std::vector<std::size_t> &pieces)
{
    // The first message sets the length for all, so the list must not be empty and no message may
    // be shorter. At length 0 no update is made and finalize alone gives the digest.
    const std::size_t length = std::size_t(messages.front().size());
    std::size_t at = 0;
    std::size_t piece = 0;
    while (at < length) {
        // Pieces 1, 127, 3, 300 over 1000 bytes run through the list twice for 862 bytes, then
        // take 1, 127, 3 and the last 7. A size of 0 is passed on as an empty update; at least one
        // size must be above 0, or the loop would not end.
        const std::size_t size = std::min(pieces[piece++ % pieces.size()], length - at);
        // Lanes beyond the messages keep null pointers.
        Sha512Lanes::Parts parts {};
        for (std::size_t l = 0; l < messages.size(); ++l)
            parts[l] = reinterpret_cast<const std::uint8_t *>(messages[l].constData()) + at;
        if (!lanes.update(parts, size))
            return std::nullopt;
        at += size;
    }
    return lanes.finalize();
}

// The generator comes by reference, so each call goes on with its sequence and gets new messages.
std::vector<QByteArray> random_messages(int count, qsizetype length, QRandomGenerator &random)
{
    std::vector<QByteArray> messages;
    for (int l = 0; l < count; ++l) {
        QByteArray message(length, Qt::Uninitialized);
        for (char &byte : message)
            byte = char(random.bounded(256));
        messages.push_back(message);
    }
    return messages;
}

} // namespace

// Lengths around the padding's edges (a block holds 128 bytes, the length takes its last 16),
// every lane count, whole and uneven pieces, each lane against one ordinary digest.
TEST(Sha512LanesTest, EveryLaneMatchesAnOrdinaryDigest)
{
    // A fixed seed gives the same messages on each run, so a failure can be repeated.
    QRandomGenerator random(20270104);
    // Padding adds at least one byte and the 16-byte length. 111 + 17 = 128 still fits one block,
    // while 112 needs a second; 239 + 17 = 256 fits two, while 240 needs a third.
    const qsizetype lengths[] = {0, 1, 111, 112, 113, 127, 128, 129, 239, 240, 255, 256, 1000, 4096, 70001};
    // The first size exceeds the longest message, so it is hashed whole; 128 keeps to the block
    // edges, and the last list starts with an empty piece.
    const std::vector<std::vector<std::size_t>> piecings = {{1u << 20}, {128}, {1, 127, 3, 300}, {0, 77, 4096}};
    for (const bool allow_vector : {true, false}) {
        for (int count = 1; count <= Sha512Lanes::kMaxLanes; ++count) {
            for (const qsizetype length : lengths) {
                for (const std::vector<std::size_t> &pieces : piecings) {
                    SCOPED_TRACE(testing::Message() << "vector " << allow_vector << " lanes " << count
                                                    << " length " << length << " first piece " << pieces.front());
                    const std::vector<QByteArray> messages = random_messages(count, length, random);
                    Sha512Lanes lanes(count, allow_vector);
                    // All three conditions are needed. On a machine without the vector unit both
                    // passes expect the ordinary route, so the test still holds there.
                    EXPECT_EQ(lanes.vectorized(), allow_vector && count >= Sha512Lanes::kVectorFromLanes
                                                      && Sha512Lanes::vector_unit_available());
                    const std::optional<Sha512Lanes::Digests> digests = hash_lanes(lanes, messages, pieces);
                    ASSERT_TRUE(digests.has_value());
                    for (int l = 0; l < count; ++l)
                        EXPECT_EQ(digest_bytes((*digests)[std::size_t(l)]), sha512(messages[std::size_t(l)]))
                            << "lane " << l;
                    // Lanes that were not asked for must come back as 64 zero bytes.
                    for (int l = count; l < Sha512Lanes::kMaxLanes; ++l)
                        EXPECT_EQ(digest_bytes((*digests)[std::size_t(l)]), QByteArray(64, '\0'));
                }
            }
        }
    }
}

// FIPS 180-4's examples in all eight lanes at once, the lanes' messages being one.
TEST(Sha512LanesTest, FipsExamplesInEveryLane)
{
    // The second message has 112 bytes, the shortest length whose padding spills into another
    // block.
    const struct
    {
        QByteArray message;
        const char *sha512;
    } examples[] = {
        {QByteArray("abc"),
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd4"
         "54d4423643ce80e2a9ac94fa54ca49f"},
        {QByteArray("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmno"
                    "pqrsmnopqrstnopqrstu"),
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac"
         "7d329eeb6dd26545e96e55b874be909"},
        {QByteArray(1000000, 'a'),
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb"
         "009c5c2c49aa2e4eadb217ad8cc09b"},
    };
    for (const auto &example : examples) {
        Sha512Lanes lanes(Sha512Lanes::kMaxLanes);
        const std::vector<QByteArray> messages(Sha512Lanes::kMaxLanes, example.message);
        // After the first 3-byte piece the large pieces no longer start on a block edge. The
        // million bytes take 31 updates, the last of 16915 bytes.
        const std::optional<Sha512Lanes::Digests> digests = hash_lanes(lanes, messages, {65536, 3});
        ASSERT_TRUE(digests.has_value());
        for (const auto &digest : *digests)
            EXPECT_EQ(digest_bytes(digest).toHex(), QByteArray(example.sha512));
    }
}

// One lane's bytes never reach another's digest: lanes that differ in one byte differ only there.
TEST(Sha512LanesTest, LanesStayApart)
{
    const QByteArray base(5000, 'x');
    std::vector<QByteArray> messages(Sha512Lanes::kMaxLanes, base);
    // Writing through the index gives this QByteArray its own copy of the shared data, so the
    // other seven stay as they were. The byte lies in the fifth piece of 1000.
    messages[5][4321] = 'y';
    Sha512Lanes lanes(Sha512Lanes::kMaxLanes);
    const std::optional<Sha512Lanes::Digests> digests = hash_lanes(lanes, messages, {1000});
    ASSERT_TRUE(digests.has_value());
    for (int l = 0; l < Sha512Lanes::kMaxLanes; ++l)
        EXPECT_EQ(digest_bytes((*digests)[std::size_t(l)]), sha512(messages[std::size_t(l)])) << "lane " << l;
    EXPECT_NE((*digests)[5], (*digests)[4]);
}

TEST(Sha512LanesTest, SpentAfterFinalizeAndClampedLaneCounts)
{
    Sha512Lanes lanes(Sha512Lanes::kMaxLanes);
    const QByteArray message("abc");
    Sha512Lanes::Parts parts {};
    // All lanes may read from the same bytes; the pointers need not differ.
    parts.fill(reinterpret_cast<const std::uint8_t *>(message.constData()));
    ASSERT_TRUE(lanes.update(parts, 3));
    ASSERT_TRUE(lanes.finalize().has_value());
    EXPECT_FALSE(lanes.update(parts, 3));
    EXPECT_FALSE(lanes.finalize().has_value());

    // Counts below 1 become 1 and counts above the maximum become the maximum, so a bad count
    // still gives a usable hasher.
    EXPECT_EQ(Sha512Lanes(0).lanes(), 1);
    EXPECT_EQ(Sha512Lanes(-3).lanes(), 1);
    EXPECT_EQ(Sha512Lanes(99).lanes(), Sha512Lanes::kMaxLanes);
}
