/*
 * Checks the commit proof, a small JSON text that ties a commit id and a file size to a SHA-256,
 * and the stepwise file digest that yields such a hash. The proof tests build bytes, spoil them
 * and expect the parser to refuse whatever differs from the strict form. The digest tests call
 * advance() step by step and change the file between calls, because the object must notice when
 * its path no longer names the same unchanged file. A failed digest stays failed, while a finished
 * one can still follow its file through a rename.
 */
#include "native_relay/files/relay_commit_file_digest.h"
#include "native_relay/files/relay_commit_proof.h"

#include "crypto_hash/digest.h"
#include "support/qt_gtest_printers.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace vorlen::native {
namespace {

// Returns an empty array when the vector file cannot be opened or parsed, so the caller has to
// check the count before it loops.
QJsonArray proof_vectors()
{
    QFile file(QStringLiteral(VF_RELAY_LINK_VECTORS));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("commit_proofs")).toArray();
}

TEST(RelayCommitProofTest, MatchesTheFixedVectorsAndReadsBack)
{
    const QJsonArray cases = proof_vectors();
    ASSERT_GE(cases.size(), 4);
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        const QString id = c.value(QStringLiteral("commit_id")).toString();
        // The size is a decimal string in the vectors, as it is in the proof. A plain JSON number
        // would give an empty string here and be read as 0.
        const qint64 size = c.value(QStringLiteral("file_size")).toString().toLongLong();
        const QByteArray digest = QByteArray::fromHex(c.value(QStringLiteral("sha256")).toString().toLatin1());
        const QByteArray bytes = c.value(QStringLiteral("bytes")).toString().toUtf8();
        SCOPED_TRACE(bytes.toStdString());
        EXPECT_EQ(relay_commit_proof_bytes(id, size, digest), bytes);
        // A refused proof becomes an empty array, which differs from the digest and fails the
        // check without reading an empty optional.
        EXPECT_EQ(parse_relay_commit_proof(bytes, id, size).value_or(QByteArray()), digest);
        // Ids are compared with case. An id such as "123" has no letters to raise and would stay
        // equal to itself, so it gets an extra 'x' instead.
        EXPECT_FALSE(parse_relay_commit_proof(bytes, id.toUpper() == id ? id + QLatin1Char('x') : id.toUpper(), size));
        // For an empty file the wrong size is 1, because 0 - 1 would be negative and refused for a
        // different reason.
        EXPECT_FALSE(parse_relay_commit_proof(bytes, id, size == 0 ? 1 : size - 1));
    }
}

// Pins the builder's limits; it answers input outside them with an empty array.
TEST(RelayCommitProofTest, BuilderLimitsAndPath)
{
    const QByteArray digest(32, '\x5a');
    EXPECT_TRUE(relay_commit_proof_path(QString()).isEmpty());
    // The path is used as given: the spaces at both ends stay, and the suffix goes after the last
    // one.
    EXPECT_EQ(relay_commit_proof_path(QStringLiteral(" /a/.m ")), QStringLiteral(" /a/.m .sha256"));
    // An id may have up to 256 characters, and 257 is one too many.
    EXPECT_FALSE(relay_commit_proof_bytes(QString(256, QLatin1Char('i')), 0, digest).isEmpty());
    EXPECT_TRUE(relay_commit_proof_bytes(QString(257, QLatin1Char('i')), 0, digest).isEmpty());
    // An id of white space alone counts as missing, yet spaces around other characters belong to
    // the id, as the " c " case below shows.
    EXPECT_TRUE(relay_commit_proof_bytes(QStringLiteral(" \t "), 0, digest).isEmpty());
    EXPECT_TRUE(relay_commit_proof_bytes(QStringLiteral("c"), -1, digest).isEmpty());
    EXPECT_TRUE(relay_commit_proof_bytes(QStringLiteral("c"), 0, QByteArray(31, 'x')).isEmpty());
    EXPECT_TRUE(relay_commit_proof_bytes(QStringLiteral("c"), 0, QByteArray(33, 'x')).isEmpty());
    EXPECT_TRUE(relay_commit_proof_bytes(QStringLiteral("c"), 0, digest).contains("\"file_size\":\"0\""));
    const QByteArray spaced = relay_commit_proof_bytes(QStringLiteral(" c "), 5, digest);
    EXPECT_TRUE(parse_relay_commit_proof(spaced, QStringLiteral(" c "), 5));
    EXPECT_FALSE(parse_relay_commit_proof(spaced, QStringLiteral("c"), 5));
}

// Starts from one good proof and makes a list of near misses, none of which may parse.
TEST(RelayCommitProofTest, TamperedProofsAreRejected)
{
    const QByteArray digest = crypto::sha256("content");
    const QByteArray good = relay_commit_proof_bytes(QStringLiteral("commit-1"), 7, digest);
    ASSERT_TRUE(parse_relay_commit_proof(good, QStringLiteral("commit-1"), 7));
    const QString hex = QString::fromLatin1(digest.toHex());
    // Each edit works on its own copy. A replacement that found nothing would leave the proof good
    // and fail the loop below, so these literals must follow the builder's exact spelling. The
    // padded entry is 4097 bytes long; trailing spaces are legal JSON, so its length alone must
    // get it refused.
    const QByteArray bad[] = {
        QByteArray(good).replace("\"file_size\":\"7\"", "\"file_size\":7"),
        QByteArray(good).replace("\"file_size\":\"7\"", "\"file_size\":\"07\""),
        QByteArray(good).replace("\"file_size\":\"7\"", "\"file_size\":\"+7\""),
        QByteArray(good).replace("\"file_size\":\"7\"", "\"file_size\":\" 7\""),
        QByteArray(good).replace("\"schema_version\":1", "\"schema_version\":\"1\""),
        QByteArray(good).replace("\"schema_version\":1", "\"schema_version\":2"),
        QByteArray(good).replace(hex.toLatin1(), hex.toUpper().toLatin1()),
        QByteArray(good).replace(hex.toLatin1(), hex.left(63).toLatin1()),
        QByteArray(good).replace(hex.toLatin1(), (hex.left(63) + QLatin1Char('g')).toLatin1()),
        QByteArray(good).replace("{", "{\"extra\":0,"),
        QByteArray(good).replace("\"commit_id\":\"commit-1\",", ""),
        QByteArray(good).replace("commit-1", "Commit-1"),
        QByteArray(good).replace("\"commit-1\"", "1"),
        good + QByteArray(4097 - good.size(), ' '),
        good.left(good.size() - 1),
        QByteArray("[]"),
        QByteArray(),
    };
    for (const QByteArray &bytes : bad)
        EXPECT_FALSE(parse_relay_commit_proof(bytes, QStringLiteral("commit-1"), 7)) << bytes.toStdString();
    // White space inside the limit is still JSON.
    EXPECT_TRUE(parse_relay_commit_proof(good + "  ", QStringLiteral("commit-1"), 7));
    // Expected values are checked as well: an empty id or a negative size matches no proof,
    // however sound its bytes are.
    EXPECT_FALSE(parse_relay_commit_proof(good, QString(), 7));
    EXPECT_FALSE(parse_relay_commit_proof(good, QStringLiteral("commit-1"), -1));
}

// Gives each test a fresh temporary folder, which is removed with the fixture.
class RelayCommitDigestTest : public ::testing::Test
{
protected:
    QString path(const QString &name) const { return dir_.filePath(name); }

    // WriteOnly replaces the old content and Append keeps it. A failed assertion here leaves just
    // this helper, and the calling test goes on. The bytes have reached the file on return,
    // because the local QFile closes as it goes out of scope.
    void write(const QString &name, const QByteArray &bytes, QIODevice::OpenMode mode = QIODevice::WriteOnly) const
    {
        QFile file(path(name));
        ASSERT_TRUE(file.open(mode));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    static int run(RelayCommitFileDigest &digest)
    {
        int result = RelayCommitFileDigest::More;
        for (int i = 0; i < 100 && result == RelayCommitFileDigest::More; ++i)
            result = digest.advance();
        return result;
    }

    QTemporaryDir dir_;
};

// The content is two full steps and 3 bytes, so it takes three successful calls: two that return
// More and one that finishes.
TEST_F(RelayCommitDigestTest, HashesInStepsOfOneMebibyte)
{
    const QByteArray content(2 * 1048576 + 3, 'q');
    write(QStringLiteral("f"), content);
    RelayCommitFileDigest digest(path(QStringLiteral("f")), content.size());
    EXPECT_EQ(digest.advance(), RelayCommitFileDigest::More);
    EXPECT_EQ(digest.bytes_read(), 1048576);
    EXPECT_TRUE(digest.digest().isEmpty());
    // A callback that returns false stops the step before it reads. The count stays at 1048576,
    // and the next call carries on from there.
    EXPECT_EQ(digest.advance([] { return false; }), RelayCommitFileDigest::Interrupted);
    EXPECT_EQ(digest.bytes_read(), 1048576);
    EXPECT_EQ(digest.advance(), RelayCommitFileDigest::More);
    EXPECT_EQ(digest.advance(), RelayCommitFileDigest::Finished);
    EXPECT_EQ(digest.digest(), crypto::sha256(content));
    EXPECT_TRUE(digest.unchanged());

    write(QStringLiteral("empty"), QByteArray());
    RelayCommitFileDigest empty(path(QStringLiteral("empty")), 0);
    // An empty file finishes on the first call, and its digest is the hash of no bytes, not an
    // empty array.
    EXPECT_EQ(empty.advance(), RelayCommitFileDigest::Finished);
    EXPECT_EQ(empty.digest(), crypto::sha256(QByteArray()));
}

// The file needs two steps, which leaves a gap after the first one in which the test can change
// it.
TEST_F(RelayCommitDigestTest, ChangesFailTheDigestForGood)
{
    write(QStringLiteral("f"), QByteArray(1048576 + 10, 'a'));
    ASSERT_EQ(::symlink(path(QStringLiteral("f")).toUtf8().constData(), path(QStringLiteral("link")).toUtf8().constData()), 0);
    // A link is refused even though its target is a regular file of the right size.
    EXPECT_FALSE(relay_commit_file_identity(path(QStringLiteral("link"))));
    RelayCommitFileDigest linked(path(QStringLiteral("link")), 1048576 + 10);
    EXPECT_EQ(linked.advance(), RelayCommitFileDigest::Failed);
    EXPECT_FALSE(linked.unchanged());

    RelayCommitFileDigest wrong_size(path(QStringLiteral("f")), 5);
    EXPECT_EQ(wrong_size.advance(), RelayCommitFileDigest::Failed);
    EXPECT_EQ(RelayCommitFileDigest(path(QStringLiteral("f")), -1).advance(), RelayCommitFileDigest::Failed);
    EXPECT_EQ(RelayCommitFileDigest(path(QStringLiteral("absent")), 0).advance(), RelayCommitFileDigest::Failed);
    // An ordinary open of a FIFO for reading waits for a writer. None ever comes here, so the
    // digest must fail without waiting or the test would hang.
    ASSERT_EQ(::mkfifo(path(QStringLiteral("fifo")).toUtf8().constData(), 0600), 0);
    EXPECT_EQ(RelayCommitFileDigest(path(QStringLiteral("fifo")), 0).advance(), RelayCommitFileDigest::Failed);

    RelayCommitFileDigest appended(path(QStringLiteral("f")), 1048576 + 10);
    EXPECT_EQ(appended.advance(), RelayCommitFileDigest::More);
    write(QStringLiteral("f"), "more", QIODevice::Append);
    EXPECT_EQ(appended.advance(), RelayCommitFileDigest::Failed);
    // The second call shows that failure is final; the object does not start over with the new
    // size.
    EXPECT_EQ(appended.advance(), RelayCommitFileDigest::Failed);
    EXPECT_FALSE(appended.unchanged());

    write(QStringLiteral("g"), QByteArray(1048576 + 10, 'b'));
    RelayCommitFileDigest replaced(path(QStringLiteral("g")), 1048576 + 10);
    EXPECT_EQ(replaced.advance(), RelayCommitFileDigest::More);
    ASSERT_TRUE(QFile::rename(path(QStringLiteral("g")), path(QStringLiteral("g-old"))));
    // The new file has the same name, size and bytes, so neither the length nor the hash could
    // reveal the swap. The identity of the file has to.
    write(QStringLiteral("g"), QByteArray(1048576 + 10, 'b'));
    EXPECT_FALSE(replaced.unchanged());
    EXPECT_EQ(replaced.advance(), RelayCommitFileDigest::Failed);
}

// Covers a file that is renamed after hashing: the digest may take the new path if it leads to the
// same file.
TEST_F(RelayCommitDigestTest, RebindFollowsAMoveOnly)
{
    write(QStringLiteral("part"), "payload");
    write(QStringLiteral("other"), "payload");
    RelayCommitFileDigest digest(path(QStringLiteral("part")), 7);
    // Rebinding before the digest has finished is refused, even to the path it already has.
    EXPECT_FALSE(digest.rebind_path(path(QStringLiteral("part"))));
    ASSERT_EQ(digest.advance(), RelayCommitFileDigest::Finished);
    ASSERT_TRUE(QFile::rename(path(QStringLiteral("part")), path(QStringLiteral("final"))));
    EXPECT_FALSE(digest.unchanged());
    // The other file holds the same 7 bytes, but equal content does not make it the file that was
    // hashed. These refusals do no harm, as the next rebind still succeeds.
    EXPECT_FALSE(digest.rebind_path(path(QStringLiteral("other"))));
    EXPECT_FALSE(digest.rebind_path(path(QStringLiteral("absent"))));
    EXPECT_TRUE(digest.rebind_path(path(QStringLiteral("final"))));
    EXPECT_TRUE(digest.unchanged());
    write(QStringLiteral("final"), "x", QIODevice::Append);
    EXPECT_FALSE(digest.unchanged());
}

// A digest that is already known can be adopted in place of reading, provided that the given
// identity fits the file.
TEST_F(RelayCommitDigestTest, AdoptedDigestsAreCheckedAgainstTheFile)
{
    write(QStringLiteral("f"), "payload");
    const auto identity = relay_commit_file_identity(path(QStringLiteral("f")));
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->size, 7);
    const QByteArray sha = crypto::sha256("payload");

    // Refusals that leave the object usable.
    RelayCommitFileDigest digest(path(QStringLiteral("f")), 7);
    EXPECT_FALSE(digest.adopt_identity(*identity, sha.left(31)));
    RelayCommitFileIdentity wrong_size = *identity;
    wrong_size.size = 8;
    EXPECT_FALSE(digest.adopt_identity(wrong_size, sha));
    EXPECT_TRUE(digest.adopt_verified_digest(*identity, sha));
    EXPECT_EQ(digest.digest(), sha);
    // All 7 bytes count as read after the adoption, so the next advance() reports Finished at
    // once.
    EXPECT_EQ(digest.bytes_read(), 7);
    EXPECT_EQ(digest.advance(), RelayCommitFileDigest::Finished);
    // Once finished, the object takes no second adoption, not even of the same values.
    EXPECT_FALSE(digest.adopt_identity(*identity, sha));

    // An identity the file no longer has fails the object.
    RelayCommitFileIdentity stale = *identity;
    // One nanosecond is enough: the size still fits, but the modification time no longer does.
    stale.modified_nanoseconds += 1;
    RelayCommitFileDigest refused(path(QStringLiteral("f")), 7);
    EXPECT_FALSE(refused.adopt_identity(stale, sha));
    EXPECT_EQ(refused.advance(), RelayCommitFileDigest::Failed);

    QFile open(path(QStringLiteral("f")));
    ASSERT_TRUE(open.open(QIODevice::ReadOnly));
    EXPECT_EQ(relay_commit_open_file_identity(open), identity);
    EXPECT_EQ(relay_commit_descriptor_identity(open.handle()), identity);
    EXPECT_FALSE(relay_commit_descriptor_identity(-1));
    // Starts out filled, so the check below passes only if the call on the other thread really
    // returned nothing.
    std::optional<RelayCommitFileIdentity> elsewhere = identity;
    QThread *thread = QThread::create([&] { elsewhere = relay_commit_open_file_identity(open); });
    thread->start();
    // Waiting comes first because the thread writes to a local variable, and a QThread must not be
    // deleted while it runs.
    thread->wait();
    delete thread;
    EXPECT_FALSE(elsewhere);
    // A folder has no file identity, just like the link in the earlier test.
    EXPECT_FALSE(relay_commit_file_identity(dir_.path()));
}

} // namespace
} // namespace vorlen::native
