/*
 * Checks which cloud checkpoints count as valid, how the commitment and prefix chains advance, and
 * how the prefix chain is rebuilt from a partly downloaded file. The chain starts as 128 zeros,
 * and each segment's SHA-512 is folded into it in order. The tests compute that chain from bytes
 * in memory and compare it with both the straight reader and the parallel one, which must agree in
 * results and in error messages. The grouping of equal segments for vector hashing is tested
 * separately, with and without processor support.
 */
#include "native_relay/cloud/cloud_checkpoint.h"

#include "crypto_hash/digest.h"
#include "crypto_hash/sha512_lanes.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"

#include "cloud_test_vectors.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

namespace vorlen::native {
namespace cloud_checkpoint_test {

using test::cloud::checkpoint_from;
using test::cloud::checkpoint_vectors;

CloudCheckpoint vector_checkpoint(const char *name)
{
    return checkpoint_from(checkpoint_vectors().value(u"checkpoints").toObject().value(QLatin1String(name)).toObject());
}

// One row of the validity table: the vector to start from, the edit that is applied to it and the
// verdict expected afterwards.
struct ValidityCase
{
    const char *name;
    const char *base;
    std::function<void(CloudCheckpoint &)> change;
    bool valid;
};

TEST(CloudCheckpointValidity, Table)
{
    const auto origin = [](const char *url) { return QUrl(QString::fromLatin1(url)); };
    // The send vector's file has two segments, so next_committed_segment may be 2 but not 3, and
    // an empty file has none, so even 1 is too many. Version 6 is accepted for a sender that has
    // committed nothing, with cursor 0 and a chain that is empty or 64 zeros. A receiver with
    // committed segments needs both a prefix digest and a destination identity; the rows leave out
    // one at a time and then supply both.
    const std::vector<ValidityCase> cases = {
        {"send vector", "send", [](auto &) {}, true},
        {"receive vector", "receive", [](auto &) {}, true},
        {"version 4", "send", [](auto &c) { c.checkpoint_version = 4; }, false},
        {"version 6 sender at segment 0", "send", [](auto &c) { c.checkpoint_version = 6; c.next_committed_segment = 0; c.server_availability_cursor = 0; c.commitment_chain.clear(); }, true},
        {"version 6 with the initial chain", "send", [](auto &c) { c.checkpoint_version = 6; c.next_committed_segment = 0; c.server_availability_cursor = 0; c.commitment_chain = QString(64, u'0'); }, true},
        {"version 6 receiving", "receive", [](auto &c) { c.checkpoint_version = 6; }, false},
        {"version 6 with committed segments", "send", [](auto &c) { c.checkpoint_version = 6; c.server_availability_cursor = 0; }, false},
        {"version 6 with another chain", "send", [](auto &c) { c.checkpoint_version = 6; c.next_committed_segment = 0; c.server_availability_cursor = 0; }, false},
        {"nil transfer id", "send", [](auto &c) { c.transfer_id = QStringLiteral("00000000-0000-0000-0000-000000000000"); }, false},
        {"braced file id", "send", [](auto &c) { c.file_id = QStringLiteral("{") + c.file_id + QStringLiteral("}"); }, false},
        {"upper-case transfer id", "send", [](auto &c) { c.transfer_id = c.transfer_id.toUpper(); }, false},
        {"generation 0", "send", [](auto &c) { c.generation = 0; }, false},
        {"attempt 0", "send", [](auto &c) { c.attempt = 0; }, false},
        {"2 frames per segment", "send", [](auto &c) { c.frames_per_segment = 2; }, false},
        {"64 frames per segment", "send", [](auto &c) { c.frames_per_segment = 64; }, false},
        {"unknown size", "send", [](auto &c) { c.logical_size = -1; }, false},
        {"negative cursor", "send", [](auto &c) { c.server_availability_cursor = -1; }, false},
        {"https origin with a port and /", "send", [&](auto &c) { c.api_origin = origin("https://api.example.test:8443/"); }, true},
        {"http origin on 127.0.0.1", "send", [&](auto &c) { c.api_origin = origin("http://127.0.0.1:1234"); }, true},
        {"http origin on [::1]", "send", [&](auto &c) { c.edge_origin = origin("http://[::1]:1234/"); }, true},
        {"http origin on localhost", "send", [&](auto &c) { c.api_origin = origin("http://localhost:1234"); }, false},
        {"http origin on another host", "send", [&](auto &c) { c.api_origin = origin("http://api.example.test"); }, false},
        {"origin with a path", "send", [&](auto &c) { c.api_origin = origin("https://api.example.test/v1"); }, false},
        {"origin with a query", "send", [&](auto &c) { c.api_origin = origin("https://api.example.test/?x=1"); }, false},
        {"origin with a fragment", "send", [&](auto &c) { c.edge_origin = origin("https://edge.example.test/#x"); }, false},
        {"origin with a user", "send", [&](auto &c) { c.edge_origin = origin("https://u@edge.example.test"); }, false},
        {"origin with a password", "send", [&](auto &c) { c.edge_origin = origin("https://u:p@edge.example.test"); }, false},
        {"ftp origin", "send", [&](auto &c) { c.edge_origin = origin("ftp://edge.example.test"); }, false},
        {"empty origin", "send", [&](auto &c) { c.edge_origin = QUrl(); }, false},
        {"secret ref with a space", "send", [](auto &c) { c.secret_ref = QStringLiteral("cloud context"); }, false},
        {"all segments committed", "send", [](auto &c) { c.next_committed_segment = 2; }, true},
        {"one past the count", "send", [](auto &c) { c.next_committed_segment = 3; }, false},
        {"committed without a chain", "send", [](auto &c) { c.commitment_chain.clear(); }, false},
        {"upper-case chain", "send", [](auto &c) { c.commitment_chain = c.commitment_chain.toUpper(); }, false},
        {"63-character chain", "send", [](auto &c) { c.commitment_chain.chop(1); }, false},
        {"prefix digest of 127 characters", "receive", [](auto &c) { c.recipient_prefix_sha512 = QString(127, u'a'); }, false},
        {"blank owner on the send side", "send", [](auto &c) { c.owner_identity = QStringLiteral("  "); }, false},
        {"blank source on the send side", "send", [](auto &c) { c.source_identity.clear(); }, false},
        {"equal paths", "receive", [](auto &c) { c.output_path = c.partial_path; }, false},
        {"relative partial path", "receive", [](auto &c) { c.partial_path = QStringLiteral("staging/x.part"); }, false},
        {"partial path with ..", "receive", [](auto &c) { c.partial_path = QStringLiteral("/home/user/../user/x.part"); }, false},
        {"output path with a trailing slash", "receive", [](auto &c) { c.output_path += u'/'; }, false},
        {"empty output path", "receive", [](auto &c) { c.output_path.clear(); }, false},
        {"committed without a destination identity", "receive", [](auto &c) { c.next_committed_segment = 1; c.commitment_chain = QString(64, u'a'); c.recipient_prefix_sha512 = QString(128, u'b'); }, false},
        {"committed without a prefix digest", "receive", [](auto &c) { c.next_committed_segment = 1; c.commitment_chain = QString(64, u'a'); c.recipient_destination_identity = QStringLiteral("1:2"); }, false},
        {"committed with both", "receive", [](auto &c) { c.next_committed_segment = 1; c.commitment_chain = QString(64, u'a'); c.recipient_prefix_sha512 = QString(128, u'b'); c.recipient_destination_identity = QStringLiteral("1:2"); }, true},
        {"empty file, nothing committed", "send", [](auto &c) { c.logical_size = 0; c.next_committed_segment = 0; }, true},
        {"empty file, one committed", "send", [](auto &c) { c.logical_size = 0; c.next_committed_segment = 1; }, false},
    };
    // Each row loads its vector again, so an edit never carries over into the next row.
    for (const ValidityCase &c : cases) {
        CloudCheckpoint checkpoint = vector_checkpoint(c.base);
        c.change(checkpoint);
        QString error;
        EXPECT_EQ(cloud_checkpoint_is_valid(checkpoint, &error), c.valid) << c.name;
        // A valid checkpoint must leave the error empty, since callers may look at the text as
        // well as at the result.
        EXPECT_EQ(error, c.valid ? QString() : QStringLiteral("Cloud checkpoint is invalid.")) << c.name;
    }
    // A default-constructed checkpoint is refused, and the check must cope with a caller that
    // wants no message.
    EXPECT_FALSE(cloud_checkpoint_is_valid(CloudCheckpoint{}, nullptr));
}

TEST(CloudCheckpointChains, CommitmentAndPrefixSteps)
{
    const QByteArray key(32, 'k');
    const QByteArray digest = crypto::sha512("segment").toHex();
    // The start of the commitment chain is written as 64 zeros, the text form of 32 zero bytes.
    const QString zero = cloud_checkpoint_initial_commitment();
    EXPECT_EQ(zero, QString(64, u'0'));
    const QString next = cloud_checkpoint_next_commitment_digest(key, zero, 1, 0, digest);
    // The text form maps the 64 zeros to an empty previous value for commitment_step, so the first
    // step is computed without a predecessor.
    EXPECT_EQ(next, QString::fromLatin1(cloud_transfer::commitment_step(key, {}, 1, 0, digest).toHex()));
    // Turns the zeros into 64 letters A: the length is right and the digits are hex, so only the
    // upper case can be the reason for refusing it. The next line does the same with a real
    // digest.
    EXPECT_TRUE(cloud_checkpoint_next_commitment_digest(key, zero.toUpper().replace(u'0', u'A'), 1, 0, digest).isEmpty());
    EXPECT_TRUE(cloud_checkpoint_next_commitment_digest(key, next.toUpper(), 1, 0, digest).isEmpty());
    EXPECT_TRUE(cloud_checkpoint_next_commitment_digest(key.first(31), zero, 1, 0, digest).isEmpty());
    EXPECT_TRUE(cloud_checkpoint_next_commitment_digest(key, zero, 1, 0, digest.first(127)).isEmpty());
    // An empty chain is not read as the start of the chain; the caller has to pass the zeros
    // explicitly.
    EXPECT_TRUE(cloud_checkpoint_next_commitment_digest(key, QString(), 1, 0, digest).isEmpty());

    const QByteArray plain_digest = crypto::sha512("plain");
    const QString prefix = cloud_checkpoint_prefix_step_digest(QString(128, u'0'), plain_digest);
    // The chain is decoded before hashing: 128 zeros become 64 zero bytes, followed by the 64 raw
    // bytes of the segment digest, so 128 bytes are hashed. Hashing the hex text instead would
    // give another result.
    EXPECT_EQ(prefix, QString::fromLatin1(crypto::sha512(QByteArray(64, '\0') + plain_digest).toHex()));
    EXPECT_TRUE(cloud_checkpoint_prefix_step_digest(QString(127, u'0'), plain_digest).isEmpty());
    // The segment digest is passed as raw bytes here, so one byte short means 63, while the chain
    // in the line above is text and one short means 127.
    EXPECT_TRUE(cloud_checkpoint_prefix_step_digest(QString(128, u'0'), plain_digest.first(63)).isEmpty());
}

// Provides a real temporary file and the same bytes in memory, so the expected chain never depends
// on the file reading under test.
class CloudCheckpointPrefix : public ::testing::Test
{
protected:
    // 2 MiB + 3 bytes with one frame per segment: segments of 1 MiB, 1 MiB and 3 bytes.
    static constexpr qint64 kSize = 2 * 1048576 + 3;

    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_file.setFileName(m_dir.filePath(QStringLiteral("partial")));
        ASSERT_TRUE(m_file.open(QIODevice::ReadWrite));
        QByteArray bytes(kSize, Qt::Uninitialized);
        char *const bytes_out = bytes.data();
        // The pattern repeats every 253 bytes, which does not divide 1 MiB. The second segment
        // starts with 144 and the third with 35, so segments hashed in the wrong order or from the
        // wrong offset give another chain.
        for (qint64 i = 0; i < kSize; ++i)
            bytes_out[i] = char(i % 253);
        m_bytes = bytes;
        ASSERT_EQ(m_file.write(bytes), kSize);
        // Moves the bytes out of QFile's buffer into the file, so that a reader using its own
        // access to the file sees them.
        ASSERT_TRUE(m_file.flush());
    }

    // Folds the segments one by one from memory. For the third segment mid() starts at 2097152 and
    // is cut off at the end of the array, giving the 3 remaining bytes.
    QString expected(quint64 segments) const
    {
        QString chain(128, u'0');
        for (quint64 i = 0; i < segments; ++i)
            chain = cloud_checkpoint_prefix_step_digest(chain, crypto::sha512(m_bytes.mid(qsizetype(i) * 1048576, 1048576)));
        return chain;
    }

    QTemporaryDir m_dir;
    QFile m_file;
    QByteArray m_bytes;
};

TEST_F(CloudCheckpointPrefix, ReReadsTheCommittedSegments)
{
    QString error;
    // Goes from no segment, which leaves the 128 zeros, up to all three, where the last one is
    // only 3 bytes long.
    for (quint64 segments = 0; segments <= 3; ++segments) {
        const auto chain = cloud_checkpoint_prefix_digest(m_file, kSize, 1, segments, &error);
        ASSERT_TRUE(chain) << error.toStdString();
        EXPECT_EQ(*chain, expected(segments));
    }
    // An empty file reads nothing and keeps the initial chain.
    EXPECT_EQ(cloud_checkpoint_prefix_digest(m_file, 0, 1, 0, &error), QString(128, u'0'));
}

TEST_F(CloudCheckpointPrefix, ShortFileUnknownSizeOrInterruption)
{
    QString error;
    // The file now ends 10 bytes into its second segment while the logical size still promises a
    // full one. A short read has to be an error and must not be hashed as if it were the last
    // segment.
    ASSERT_TRUE(m_file.resize(1048576 + 10));
    EXPECT_FALSE(cloud_checkpoint_prefix_digest(m_file, kSize, 1, 2, &error));
    EXPECT_EQ(error, QStringLiteral("Could not read the cloud download prefix."));
    // Cleared before each call, so an old message cannot satisfy the next comparison.
    error.clear();
    EXPECT_FALSE(cloud_checkpoint_prefix_digest(m_file, -1, 1, 0, &error));
    EXPECT_EQ(error, QStringLiteral("Could not read the cloud download prefix."));
    error.clear();
    // A logical size of 2 MiB + 3 bytes has three segments, so a fourth cannot be asked for.
    EXPECT_FALSE(cloud_checkpoint_prefix_digest(m_file, kSize, 1, 4, &error));
    EXPECT_EQ(error, QStringLiteral("Could not read the cloud download prefix."));

    // Counts how often the reader asks, which shows where in its loop it gives up.
    int calls = 0;
    // Asked before the first segment and after each read: the second answer stops it.
    const auto interrupted = [&calls] { return ++calls == 2; };
    error.clear();
    // The logical size now equals the real one, so the segments are 1 MiB and 10 bytes and both
    // can be read. Only the interruption can make this call fail.
    EXPECT_FALSE(cloud_checkpoint_prefix_digest(m_file, 1048576 + 10, 1, 2, &error, interrupted));
    EXPECT_EQ(error, QStringLiteral("Cloud download verification was interrupted."));
    // Once the answer was yes, the reader must not ask again or go on with the second segment.
    EXPECT_EQ(calls, 2);
    // A second QFile for the same path that was never opened, so the path exists but nothing can
    // be read through it.
    QFile closed(m_file.fileName());
    EXPECT_FALSE(cloud_checkpoint_prefix_digest(closed, kSize, 1, 1, &error));
}

TEST_F(CloudCheckpointPrefix, SideBySideHashingGivesTheStraightChain)
{
    // The file's position is left somewhere else on purpose: segments are read by offset.
    ASSERT_TRUE(m_file.seek(1048576 + 1));
    // Covers a worker count of 0 and one of 8, which is more than the three segments there are.
    // Neither may change the result, because the digests are folded in segment order whoever
    // computed them.
    for (const int workers : {0, 1, 2, 3, 8}) {
        for (quint64 segments = 0; segments <= 3; ++segments) {
            QString error;
            const auto chain = cloud_checkpoint_prefix_digest_parallel(m_file, kSize, 1, segments, workers, &error);
            ASSERT_TRUE(chain) << workers << ' ' << segments << ' ' << error.toStdString();
            EXPECT_EQ(*chain, expected(segments)) << workers << ' ' << segments;
            const auto straight = cloud_checkpoint_prefix_digest(m_file, kSize, 1, segments, &error);
            ASSERT_TRUE(straight);
            EXPECT_EQ(*chain, *straight) << workers << ' ' << segments;
        }
    }
    // A changed byte in the middle segment changes the chain whoever hashes it.
    ASSERT_TRUE(m_file.seek(1048576 + 7));
    // The pattern had 151 at this offset (1048583 modulo 253) and the question mark is 63, so the
    // write is a real change.
    ASSERT_EQ(m_file.write("?", 1), 1);
    ASSERT_TRUE(m_file.flush());
    QString error;
    const auto changed = cloud_checkpoint_prefix_digest_parallel(m_file, kSize, 1, 3, 3, &error);
    ASSERT_TRUE(changed);
    // m_bytes still holds the old contents, so expected(3) is the chain from before the change.
    EXPECT_NE(*changed, expected(3));
    EXPECT_EQ(*changed, *cloud_checkpoint_prefix_digest(m_file, kSize, 1, 3, &error));
}

TEST(CloudCheckpointPrefixRuns, RunsOfOneSizeOfFourToEight)
{
    // The runs are written as pairs of first index and count. The sizes are small made-up numbers,
    // because the grouping looks at whether neighbours are equal and not at real lengths.
    struct Case
    {
        const char *name;
        std::vector<quint64> sizes;
        std::vector<std::pair<std::size_t, int>> runs; // where the processor has vector lanes
    };
    // A run takes four to eight neighbours of one size. Thirteen nines give 8 and then 5, but
    // eleven give 8 and leave three, too few for a run, so these go one by one. A change of size
    // always ends a run, as with the four nines followed by five sevens.
    const Case cases[] = {
        {"none", {}, {}},
        {"three and a short one", {9, 9, 9, 2}, {{0, 1}, {1, 1}, {2, 1}, {3, 1}}},
        {"eight, five and a short one", {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 2},
         {{0, 8}, {8, 5}, {13, 1}}},
        {"four, then five of another size", {9, 9, 9, 9, 7, 7, 7, 7, 7, 2}, {{0, 4}, {4, 5}, {9, 1}}},
        {"eight and three", {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, {{0, 8}, {8, 1}, {9, 1}, {10, 1}}},
    };
    for (const Case &c : cases) {
        std::vector<std::pair<std::size_t, int>> runs;
        for (const CloudPrefixHashRun &run : cloud_checkpoint_prefix_hash_runs(c.sizes))
            runs.emplace_back(run.first, run.count);
        // The grouping depends on the processor the test runs on. Without vector lanes the
        // expected result is one run for each segment, in order, whatever the sizes are.
        if (crypto::Sha512Lanes::vector_unit_available()) {
            EXPECT_EQ(runs, c.runs) << c.name;
        } else {
            // Has to be fatal, because the loop below relies on there being one run per segment
            // when it compares by index.
            ASSERT_EQ(runs.size(), c.sizes.size()) << c.name;
            for (std::size_t i = 0; i < runs.size(); ++i)
                EXPECT_EQ(runs[i], std::make_pair(i, 1)) << c.name;
        }
    }
}

// Runs of segments of one size are hashed together in vector lanes where the processor has them:
// 13 whole segments and a short one make a run of 8, a run of 5 with idle lanes and a lone one.
TEST(CloudCheckpointPrefixRuns, RunsOfSegmentsGiveTheStraightChain)
{
    constexpr qint64 kSegment = 1048576;
    constexpr qint64 kSize = 13 * kSegment + 5;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("partial")));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes(kSize, Qt::Uninitialized);
    // Adding the segment number makes the segments differ further: segment 0 starts with 0,
    // segment 1 with 40 and segment 2 with 80. Mixing up two lanes of one run would therefore
    // change the chain.
    for (qint64 i = 0; i < kSize; ++i)
        bytes[i] = char((i * 7 + i / kSegment) % 251);
    ASSERT_EQ(file.write(bytes), kSize);
    ASSERT_TRUE(file.flush());
    // Works from the bytes in memory and hashes one segment at a time, so it uses neither the file
    // nor the vector lanes.
    const auto expected = [&bytes](quint64 segments) {
        QString chain(128, u'0');
        for (quint64 i = 0; i < segments; ++i)
            chain = cloud_checkpoint_prefix_step_digest(chain, crypto::sha512(bytes.mid(qsizetype(i) * kSegment, kSegment)));
        return chain;
    };
    for (const int workers : {1, 3, 8}) {
        // Chosen around the limits of a run: 4 and 7 fit in one, 8 fills it, 9 leaves a single
        // segment over, 12 and 13 add a second run of 4 or 5, and 14 brings in the final 5 bytes.
        for (const quint64 segments : {4u, 7u, 8u, 9u, 12u, 13u, 14u}) {
            QString error;
            const auto chain = cloud_checkpoint_prefix_digest_parallel(file, kSize, 1, segments, workers, &error);
            ASSERT_TRUE(chain) << workers << ' ' << segments << ' ' << error.toStdString();
            EXPECT_EQ(*chain, expected(segments)) << workers << ' ' << segments;
        }
    }
    // One changed byte in the second run's third segment, then a file cut short inside it.
    ASSERT_TRUE(file.seek(10 * kSegment + 4097));
    // Segment 10 is the third of the run that covers 8 to 12. The byte there was 214 and becomes
    // 63, so one lane in the middle of a partly filled run has to notice it.
    ASSERT_EQ(file.write("?", 1), 1);
    ASSERT_TRUE(file.flush());
    QString error;
    const auto changed = cloud_checkpoint_prefix_digest_parallel(file, kSize, 1, 14, 4, &error);
    ASSERT_TRUE(changed) << error.toStdString();
    // The array in memory was not changed, so this is the chain of the original contents. The
    // straight reader below then confirms the new one.
    EXPECT_NE(*changed, expected(14));
    EXPECT_EQ(*changed, *cloud_checkpoint_prefix_digest(file, kSize, 1, 14, &error));
    // Leaves 100 bytes of segment 10 and nothing of the later ones, so the failure arises inside a
    // run whose first two segments can still be read.
    ASSERT_TRUE(file.resize(10 * kSegment + 100));
    EXPECT_FALSE(cloud_checkpoint_prefix_digest_parallel(file, kSize, 1, 14, 4, &error));
    EXPECT_EQ(error, QStringLiteral("Could not read the cloud download prefix."));
}

TEST_F(CloudCheckpointPrefix, SideBySideHashingRefusesWhatTheStraightReadRefuses)
{
    // Lists the real length of the file apart from the logical size given to the reader, as a
    // mismatch between the two is what several rows are about.
    struct Case
    {
        const char *name;
        qint64 file_size;
        qint64 logical_size;
        quint64 segments;
        bool closed;
    };
    const Case cases[] = {
        {"short file", 1048576 + 10, kSize, 2, false},
        {"short first segment", 100, kSize, 3, false},
        {"unknown size", kSize, -1, 0, false},
        {"beyond the last segment", kSize, kSize, 4, false},
        {"closed file", kSize, kSize, 1, true},
    };
    for (const Case &c : cases) {
        // Each row sets the length anew, so the file shrinks and later grows again. The regrown
        // part no longer follows the pattern, which does not matter because each of these calls is
        // refused.
        ASSERT_TRUE(m_file.resize(c.file_size)) << c.name;
        QFile closed(m_file.fileName());
        // Both objects refer to the same path; the row only decides whether the reader gets the
        // open one or the one that was never opened.
        QFile &file = c.closed ? closed : m_file;
        // One worker and several are both tried, since a failure must be reported the same way
        // when the reading is shared out.
        for (const int workers : {1, 4}) {
            QString error;
            EXPECT_FALSE(cloud_checkpoint_prefix_digest_parallel(file, c.logical_size, 1, c.segments, workers, &error))
                << c.name;
            EXPECT_EQ(error, QStringLiteral("Could not read the cloud download prefix.")) << c.name;
            QString straight;
            EXPECT_FALSE(cloud_checkpoint_prefix_digest(file, c.logical_size, 1, c.segments, &straight)) << c.name;
            // A caller may switch between the two readers, so they have to agree on the message
            // and not only on failing.
            EXPECT_EQ(error, straight) << c.name;
        }
    }
}

} // namespace cloud_checkpoint_test
} // namespace vorlen::native
