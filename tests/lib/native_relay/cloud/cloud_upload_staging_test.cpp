/*
 * Holds sealed staging texts to fixed vectors, then feeds the readers inputs they must refuse. The
 * helpers turn one section of the JSON vectors into a key, an identity and ready-made texts, so
 * the tests start from the same accepted input. A binding made from identity, kind and index goes
 * into the sealing, which is why a text does not open under another one. The readers report in
 * three ways: an opened text empties the error even if its record is then refused, an
 * unauthenticated text sets a fixed message, and an invalid expected identity leaves the error
 * alone.
 */
#include "native_relay/cloud/cloud_upload_staging.h"

#include "native_relay/cloud/cloud_checkpoint.h"
#include "native_relay/cloud/cloud_upload_staging_testing.h"

#include "cloud_test_vectors.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace vorlen::native {
namespace {

using test::cloud::hex;
using test::cloud::protocol_vectors;
using test::cloud::u64;

// The refusal cases expect this exact text whatever the cause, so a bad alphabet and a wrong key
// look the same to a caller. A new wording in the library must be repeated here.
const QString kRefused = QStringLiteral("Cloud staging recovery could not be authenticated.");

QJsonObject staging()
{
    return protocol_vectors().value(u"staging").toObject();
}

QByteArray key()
{
    return hex(staging().value(u"key"));
}

// Builds the identity that the vector texts were sealed under. Tests change a copy of it, so one
// differing field is the only reason for a refusal. A logical_size that is missing or not an
// integer would be read as 0, which stands for an empty file.
CloudUploadStagingIdentity vector_identity()
{
    const QJsonObject o = staging().value(u"identity").toObject();
    CloudUploadStagingIdentity identity;
    identity.transfer_id = o.value(u"transfer_id").toString();
    identity.file_id = o.value(u"file_id").toString();
    identity.owner_identity = o.value(u"owner_identity").toString();
    identity.source_identity = o.value(u"source_identity").toString();
    identity.generation = u64(o.value(u"generation"));
    identity.attempt = u64(o.value(u"attempt"));
    identity.frames_per_segment = u64(o.value(u"frames_per_segment"));
    identity.file_ordinal = u64(o.value(u"file_ordinal"));
    identity.logical_size = o.value(u"logical_size").toInteger();
    return identity;
}

// Runs each vector in both directions: the record is sealed to the expected text, and that text is
// read back to the record.
TEST(CloudUploadStagingVectors, BindingsTextsAndReaders)
{
    const QJsonArray records = staging().value(u"records").toArray();
    // Without this floor, a missing vector section would give an empty array and the loop would
    // pass without checking anything.
    ASSERT_GE(records.size(), 10);
    for (const QJsonValue &value : records) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(c.value(u"text").toString().toStdString());
        const QString kind = c.value(u"kind").toString();
        const quint64 index = u64(c.value(u"index"));
        const QByteArray binding = detail::cloud_upload_staging_binding(vector_identity(), kind, index);
        EXPECT_EQ(binding, hex(c.value(u"binding")));
        const QString text = c.value(u"text").toString();
        // Sealing normally takes a fresh nonce, so its output differs from call to call. With the
        // vector's nonce it is repeatable and can be compared character by character.
        EXPECT_EQ(detail::protect_with_nonce(c.value(u"record").toObject(), key(), binding,
                                             hex(c.value(u"nonce"))),
                  text);
        // A refused vector seals and authenticates like the others, but the reader must still
        // return no value for its record.
        const bool refused = c.value(u"refused").toBool();
        // The stale text shows that the reader clears the error itself. It must be empty for
        // refused vectors too, which sets them apart from texts that fail authentication.
        QString error = QStringLiteral("stale");
        if (kind == u"segment") {
            const auto segment = cloud_upload_staging_segment(text, key(), vector_identity(), index, &error);
            ASSERT_EQ(segment.has_value(), !refused);
            EXPECT_TRUE(error.isEmpty());
            if (segment) {
                EXPECT_EQ(segment->segment, index);
                // The digest stays hexadecimal text in a byte array, so it is compared with the
                // JSON string directly and not decoded first.
                EXPECT_EQ(segment->sha512, c.value(u"record").toObject().value(u"sha512").toString().toLatin1());
                // The writer seals the same record again under a fresh nonce.
                const QString again = cloud_upload_staging_segment_text(*segment, key());
                EXPECT_NE(again, text);
                EXPECT_TRUE(cloud_upload_staging_segment(again, key(), vector_identity(), index, nullptr));
            }
        } else {
            // The progress reader takes no index, unlike the segment reader; the position comes
            // out of the record as next_staged_segment.
            const auto progress = cloud_upload_staging_progress(text, key(), vector_identity(), &error);
            ASSERT_EQ(progress.has_value(), !refused);
            EXPECT_TRUE(error.isEmpty());
            if (progress) {
                EXPECT_EQ(progress->next_staged_segment, u64(c.value(u"record").toObject().value(u"next_staged_segment")));
                EXPECT_EQ(progress->commitment_chain, c.value(u"record").toObject().value(u"commitment_chain").toString());
                EXPECT_TRUE(cloud_upload_staging_progress(cloud_upload_staging_progress_text(*progress, key()), key(), vector_identity(), nullptr));
            }
        }
    }
}

// Finds the first segment text with this index that the reader should accept, or a null string if
// there is none. The vectors must hold one for index 1, because the refusal test cuts 20
// characters off the result without checking its length.
QString segment_text(quint64 index = 1)
{
    for (const QJsonValue &value : staging().value(u"records").toArray()) {
        const QJsonObject c = value.toObject();
        if (c.value(u"kind").toString() == u"segment" && u64(c.value(u"index")) == index && !c.value(u"refused").toBool())
            return c.value(u"text").toString();
    }
    return {};
}

// Takes the first accepted progress text whatever its index, as the progress reader is not given
// one.
QString progress_text()
{
    for (const QJsonValue &value : staging().value(u"records").toArray()) {
        const QJsonObject c = value.toObject();
        if (c.value(u"kind").toString() == u"progress" && !c.value(u"refused").toBool())
            return c.value(u"text").toString();
    }
    return {};
}

struct ReaderCase
{
    const char *name;
    // Returns whether the text was opened. A passing case returns false and also fills in the
    // error.
    std::function<bool(QString *error)> open;
};

// Each case spoils one thing about a text that opens with the default arguments, and both the
// refusal and its message are checked.
TEST(CloudUploadStagingRefusals, UnauthenticatedTexts)
{
    const QString text = segment_text();
    // The prefix "vf-cloud-staging-v1:" is 20 characters long, so this leaves the encoded part
    // alone.
    const QString body = text.sliced(20);
    // The defaults are the arguments that fit the text, so a case names just the one it changes.
    // They are evaluated anew on each call.
    const auto open_segment = [](const QString &t, QString *error,
                                 const CloudUploadStagingIdentity &identity = vector_identity(),
                                 quint64 index = 1, const QByteArray &k = key()) {
        return cloud_upload_staging_segment(t, k, identity, index, error).has_value();
    };
    // Works on its own copy, so a change made for one case does not carry over to the next.
    const auto changed = [](const std::function<void(CloudUploadStagingIdentity &)> &change) {
        CloudUploadStagingIdentity identity = vector_identity();
        change(identity);
        return identity;
    };
    // The lambdas hold references to the locals above and must run before this test returns.
    const std::vector<ReaderCase> cases = {
        {"32769 characters", [&](QString *e) { return open_segment(text + QString(32769 - text.size(), u'A'), e); }},
        {"without the prefix", [&](QString *e) { return open_segment(body, e); }},
        {"prefix in capitals", [&](QString *e) { return open_segment(QStringLiteral("VF-CLOUD-STAGING-V1:") + body, e); }},
        {"fill character", [&](QString *e) { return open_segment(text + u'=', e); }},
        {"standard alphabet", [&](QString *e) { QString t = text; t[25] = u'+'; return open_segment(t, e); }},
        {"slash", [&](QString *e) { QString t = text; t[25] = u'/'; return open_segment(t, e); }},
        {"white space", [&](QString *e) { return open_segment(text + u'\n', e); }},
        {"spare bits", [&](QString *e) {
             // 41 bytes leave two spare bits in the last character.
             QString t = QStringLiteral("vf-cloud-staging-v1:") + QString::fromLatin1(QByteArray(41, 'a').toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
             // The 41 bytes are 328 bits and take 55 characters, or 330 bits. The last character
             // is 'E' with both spare bits zero; adding one gives 'F', which stands for the same
             // bytes with a spare bit set. Accepting it would allow two spellings of one text.
             t.back() = QChar(t.back().unicode() + 1);
             return open_segment(t, e);
         }},
        {"39 bytes", [&](QString *e) { return open_segment(QStringLiteral("vf-cloud-staging-v1:") + QString::fromLatin1(QByteArray(39, 'a').toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)), e); }},
        {"another segment index", [&](QString *e) { return open_segment(text, e, vector_identity(), 2); }},
        {"under the progress kind", [&](QString *e) { return cloud_upload_staging_progress(text, key(), vector_identity(), e).has_value(); }},
        {"another generation", [&](QString *e) { return open_segment(text, e, changed([](auto &i) { i.generation = 3; })); }},
        {"another ordinal", [&](QString *e) { return open_segment(text, e, changed([](auto &i) { i.file_ordinal = 4; })); }},
        {"another source identity", [&](QString *e) { return open_segment(text, e, changed([](auto &i) { i.source_identity += u'x'; })); }},
        {"another size", [&](QString *e) { return open_segment(text, e, changed([](auto &i) { i.logical_size += 1; })); }},
        {"another key", [&](QString *e) { return open_segment(text, e, vector_identity(), 1, QByteArray(32, 'k')); }},
        {"a 31-byte key", [&](QString *e) { return open_segment(text, e, vector_identity(), 1, key().first(31)); }},
        {"progress under the segment kind", [&](QString *e) { return open_segment(progress_text(), e, vector_identity(), 0); }},
    };
    for (const ReaderCase &c : cases) {
        QString error;
        const bool opened = c.open(&error);
        EXPECT_FALSE(opened) << c.name;
        EXPECT_EQ(error, kRefused) << c.name;
    }
    // 32768 characters, otherwise sound, are read past the length rule (and then fail the tag).
    QString error;
    // The padded body is 32748 characters, a multiple of four, so no odd character is left over at
    // the end of the decoding.
    EXPECT_FALSE(open_segment(text + QString(32768 - text.size(), u'A'), &error));
    EXPECT_EQ(error, kRefused);
}

// Covers the rules for identities and record values, which writers apply before sealing; a writer
// answers a broken rule with a null string.
TEST(CloudUploadStagingRefusals, IdentitiesAndWriters)
{
    const CloudUploadStagingIdentity good = vector_identity();
    EXPECT_TRUE(cloud_upload_staging_identity_matches(good, good));
    CloudUploadStagingIdentity other = good;
    other.attempt = 2;
    EXPECT_FALSE(cloud_upload_staging_identity_matches(good, other));
    other = good;
    other.transfer_id = other.transfer_id.toUpper();
    // Both sides are equal here, so the refusal comes from the upper-case id itself: a match
    // requires valid identities as well as equal ones.
    EXPECT_FALSE(cloud_upload_staging_identity_matches(other, other));
    other = good;
    other.file_ordinal = 9;
    EXPECT_FALSE(cloud_upload_staging_identity_matches(good, other));
    // Ordinal 9 is valid on its own, which proves that the line above failed on the difference and
    // not on the value.
    EXPECT_TRUE(cloud_upload_staging_identity_matches(other, other));

    // An invalid expected identity is refused without touching the error.
    QString error = QStringLiteral("untouched");
    other = good;
    other.owner_identity.clear();
    EXPECT_FALSE(cloud_upload_staging_segment(segment_text(), key(), other, 1, &error));
    EXPECT_FALSE(cloud_upload_staging_progress(progress_text(), key(), other, &error));
    EXPECT_EQ(error, QStringLiteral("untouched"));

    const QByteArray digest(128, 'a');
    EXPECT_TRUE(cloud_upload_staging_segment_text({good, 2, digest}, key()).startsWith(u"vf-cloud-staging-v1:"));
    // The vector file has three segments, so index 2 is the last one and 3 is already outside.
    EXPECT_TRUE(cloud_upload_staging_segment_text({good, 3, digest}, key()).isNull());
    // A digest must be 128 lower-case hexadecimal characters; capitals and a length of 127 are
    // both refused.
    EXPECT_TRUE(cloud_upload_staging_segment_text({good, 0, QByteArray(128, 'A')}, key()).isNull());
    EXPECT_TRUE(cloud_upload_staging_segment_text({good, 0, QByteArray(127, 'a')}, key()).isNull());
    EXPECT_TRUE(cloud_upload_staging_segment_text({good, 0, digest}, key().first(31)).isNull());
    EXPECT_TRUE(cloud_upload_staging_segment_text({other, 0, digest}, key()).isNull());

    // An empty file: no segment at all, and only "nothing staged" as progress.
    CloudUploadStagingIdentity empty = good;
    empty.logical_size = 0;
    EXPECT_TRUE(cloud_upload_staging_segment_text({empty, 0, digest}, key()).isNull());
    // With nothing staged the chain has to be 64 zeros. Another chain, or a next segment of 1,
    // would claim progress that an empty file cannot have.
    EXPECT_TRUE(cloud_upload_staging_progress_is_valid({empty, 0, QString(64, u'0')}));
    EXPECT_FALSE(cloud_upload_staging_progress_is_valid({empty, 1, QString(64, u'0')}));
    EXPECT_FALSE(cloud_upload_staging_progress_is_valid({empty, 0, QString(64, u'a')}));
    // Progress names the next segment to stage, so it may be one past the last index: 3 means that
    // segments 0 to 2 are done, while 4 is out of range.
    EXPECT_TRUE(cloud_upload_staging_progress_is_valid({good, 3, QString(64, u'a')}));
    EXPECT_FALSE(cloud_upload_staging_progress_is_valid({good, 4, QString(64, u'a')}));
    EXPECT_FALSE(cloud_upload_staging_progress_is_valid({good, 1, QString(63, u'a')}));
    // The writer applies the same range rule as the validity check, so bad progress is never
    // sealed.
    EXPECT_TRUE(cloud_upload_staging_progress_text({good, 4, QString(64, u'a')}, key()).isNull());

    CloudCheckpoint checkpoint;
    checkpoint.transfer_id = good.transfer_id;
    checkpoint.file_id = good.file_id;
    checkpoint.owner_identity = good.owner_identity;
    checkpoint.source_identity = good.source_identity;
    checkpoint.generation = good.generation;
    checkpoint.attempt = good.attempt;
    checkpoint.frames_per_segment = good.frames_per_segment;
    checkpoint.file_ordinal = good.file_ordinal;
    checkpoint.logical_size = good.logical_size;
    // The identity drawn from a checkpoint must carry over the fields set above; a compared field
    // that was dropped or swapped would break the match.
    EXPECT_TRUE(cloud_upload_staging_identity_matches(cloud_upload_staging_identity(checkpoint), good));
}

} // namespace
} // namespace vorlen::native
