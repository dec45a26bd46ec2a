/*
 * Checks the cloud transfer protocol functions against recorded vectors, so that keys,
 * commitments, layouts and sealed bytes stay exactly as recorded. The tests read their cases
 * through vectors() or straight from protocol_vectors(), turn hex fields into bytes with hex() and
 * integers with u64(), call the function and compare the whole result. The document and segment
 * tests also go the other way, opening what was just sealed and expecting the input back. Sealing
 * takes its nonce from the vector, which is what makes ciphertext comparable byte for byte. The
 * tests share no mutable state and can run in any order.
 */
#include "native_relay/cloud/cloud_transfer_protocol.h"

#include "client_side_crypto/crypto_labels.h"
#include "crypto_hash/digest.h"
#include "native_relay/cloud/cloud_checkpoint.h"
#include "native_relay/cloud/cloud_transfer_protocol_testing.h"

#include "cloud_test_vectors.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <map>

namespace vorlen::native::cloud_transfer {
namespace cloud_transfer_protocol_test {

using test::cloud::hex;
using test::cloud::protocol_vectors;
using test::cloud::u64;

// An absent name, or a value that is not an array, gives an empty array, and a loop over it would
// pass without checking anything. That is why several tests assert a number of cases before or
// after their loop.
QJsonArray vectors(const char *name)
{
    return protocol_vectors().value(QLatin1String(name)).toArray();
}

QString text_of(const QJsonValue &value)
{
    return value.toString();
}

TEST(CloudProtocolVectors, LabelsAreTheGeneratorsBytes)
{
    const std::map<QString, std::string_view> labels = {
        {QStringLiteral("segment_key"), crypto::labels::kCloudSegmentKey},
        {QStringLiteral("recipient"), crypto::labels::kCloudRecipientProof},
        {QStringLiteral("commitment"), crypto::labels::kCloudCommitmentChain},
        {QStringLiteral("descriptor_key"), crypto::labels::kCloudDescriptorKey},
        {QStringLiteral("descriptor_aad"), crypto::labels::kCloudDescriptorAad},
        {QStringLiteral("final_manifest_key"), crypto::labels::kCloudFinalManifestKey},
        {QStringLiteral("final_manifest_aad"), crypto::labels::kCloudFinalManifestAad},
        {QStringLiteral("staging_binding"), crypto::labels::kCloudStagingBinding},
    };
    // The sizes are compared first because the loop walks only the local map. A label that exists
    // only in the vectors would otherwise go unnoticed, while with equal sizes an added or renamed
    // one shows up as a failure.
    const QJsonObject expected = protocol_vectors().value(u"labels").toObject();
    ASSERT_EQ(expected.size(), qsizetype(labels.size()));
    for (const auto &[name, label] : labels)
        EXPECT_EQ(detail::label(label), hex(expected.value(name))) << name.toStdString();
}

TEST(CloudProtocolVectors, Base64UrlAndUuidRules)
{
    for (const QJsonValue &value : vectors("b64")) {
        const QJsonObject c = value.toObject();
        const QByteArray decoded = detail::b64(text_of(c.value(u"text")));
        // A null "bytes" marks text the decoder has to refuse. Refusal is seen as an empty array,
        // so at this level it looks the same as decoding to no bytes.
        if (c.value(u"bytes").isNull())
            EXPECT_TRUE(decoded.isEmpty()) << c.value(u"text").toString().toStdString();
        else
            EXPECT_EQ(decoded, hex(c.value(u"bytes"))) << c.value(u"text").toString().toStdString();
    }
    for (const QJsonValue &value : vectors("uuid")) {
        const QJsonObject c = value.toObject();
        EXPECT_EQ(detail::uuid(text_of(c.value(u"text"))), c.value(u"valid").toBool())
            << c.value(u"text").toString().toStdString();
    }
}

TEST(CloudProtocolVectors, LinksWithAndWithoutTheLoopbackFlag)
{
    const QJsonArray cases = vectors("links");
    // At least 31 cases must be present, so a truncated or unread vector file fails here instead
    // of passing on an empty loop.
    ASSERT_GT(cases.size(), 30);
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(c.value(u"name").toString().toStdString());
        const CloudLink link = parse_cloud_link(QUrl(c.value(u"link").toString()),
                                                QUrl(c.value(u"base").toString()),
                                                int(c.value(u"highest").toInteger()),
                                                c.value(u"loopback").toBool());
        // All four fields are compared for refused links too, so the vectors also settle what
        // version, locator and key an invalid link carries, not only that it is invalid.
        EXPECT_EQ(link.valid, c.value(u"valid").toBool());
        EXPECT_EQ(link.version, int(c.value(u"version").toInteger()));
        EXPECT_EQ(link.locator, c.value(u"locator").toString());
        EXPECT_EQ(link.job_key, hex(c.value(u"job_key")));
    }
}

TEST(CloudProtocolVectors, KeySchedule)
{
    for (const QJsonValue &value : vectors("hkdf")) {
        const QJsonObject c = value.toObject();
        EXPECT_EQ(detail::hkdf(hex(c.value(u"key")), hex(c.value(u"info"))), hex(c.value(u"okm")));
    }
    int checked = 0;
    for (const QJsonValue &value : vectors("segment_keys")) {
        const QJsonObject c = value.toObject();
        // Aggregate initialisation goes by position: transfer, file, generation, segment, attempt.
        // Generation, segment and attempt are all integers, so swapping two of them would still
        // compile and only the derived key would show it.
        SegmentIdentity identity{c.value(u"transfer_id").toString(), c.value(u"file_id").toString(),
                                 u64(c.value(u"generation")), u64(c.value(u"segment")),
                                 u64(c.value(u"attempt"))};
        EXPECT_EQ(derive_segment_key(hex(c.value(u"job_key")), identity), hex(c.value(u"key")))
            << QJsonDocument(c).toJson(QJsonDocument::Compact).toStdString();
        ++checked;
    }
    // The counter proves that the loop really ran, since an empty array would otherwise leave the
    // key derivation untested.
    EXPECT_GT(checked, 15);
    for (const QJsonValue &value : vectors("recipient_capabilities")) {
        const QJsonObject c = value.toObject();
        EXPECT_EQ(recipient_capability(hex(c.value(u"job_key")), c.value(u"transfer_id").toString()),
                  hex(c.value(u"capability")));
    }
}

TEST(CloudProtocolVectors, CommitmentStepsAndAThreeFileChain)
{
    for (const QJsonValue &value : vectors("commitment_steps")) {
        const QJsonObject c = value.toObject();
        // The key and the previous commitment are decoded from hex, but the digest goes in as its
        // text characters. Decoding the digest as well would give a different commitment.
        EXPECT_EQ(commitment_step(hex(c.value(u"key")), hex(c.value(u"previous")),
                                  u64(c.value(u"ordinal")), u64(c.value(u"index")),
                                  c.value(u"digest").toString().toLatin1()),
                  hex(c.value(u"commitment")));
    }
    const QJsonObject chain = protocol_vectors().value(u"three_file_chain").toObject();
    const QByteArray key = hex(chain.value(u"job_key"));
    const QJsonArray files = chain.value(u"files").toArray();
    ASSERT_EQ(files.size(), 3);
    for (const QJsonValue &value : files) {
        const QJsonObject file = value.toObject();
        // The same chain is built twice: the checkpoint function carries it as hex text from the
        // initial commitment, the protocol function as raw bytes from an empty array. Both have to
        // reach the recorded value, so an empty "previous" in commitment_step must mean the same
        // as the checkpoint's initial commitment.
        QString through_checkpoint = cloud_checkpoint_initial_commitment();
        QByteArray through_step;
        quint64 index = 0;
        for (const QJsonValue &digest : file.value(u"digests").toArray()) {
            through_checkpoint = cloud_checkpoint_next_commitment_digest(
                key, through_checkpoint, u64(file.value(u"ordinal")), index,
                digest.toString().toLatin1());
            through_step = commitment_step(key, through_step, u64(file.value(u"ordinal")), index,
                                           digest.toString().toLatin1());
            ++index;
        }
        EXPECT_EQ(through_checkpoint, file.value(u"chain").toString());
        // A file without digests never enters the loop, so through_step is still empty and has no
        // hex form to compare. The checkpoint side is compared even then, and must equal the
        // initial commitment.
        if (index > 0) {
            EXPECT_EQ(QString::fromLatin1(through_step.toHex()), file.value(u"chain").toString());
        }
    }
}

TEST(CloudProtocolVectors, GeometryAndLayout)
{
    for (const QJsonValue &value : vectors("geometry")) {
        const QJsonObject c = value.toObject();
        const auto geometry = segment_geometry(u64(c.value(u"size")),
                                               u64(c.value(u"frames_per_segment")));
        SCOPED_TRACE(QJsonDocument(c).toJson(QJsonDocument::Compact).toStdString());
        // The vector holds an object for accepted input and something else for refused input. The
        // assertion makes both sides agree on that first, so a refused case can be skipped and the
        // dereferences below are valid.
        ASSERT_EQ(geometry.has_value(), c.value(u"geometry").isObject());
        if (!geometry)
            continue;
        const QJsonObject expected = c.value(u"geometry").toObject();
        EXPECT_EQ(geometry->frame_count, u64(expected.value(u"frame_count")));
        EXPECT_EQ(geometry->segment_count, u64(expected.value(u"segment_count")));
        EXPECT_EQ(geometry->frames_per_segment, u64(c.value(u"frames_per_segment")));
    }
    for (const QJsonValue &value : vectors("layouts")) {
        const QJsonObject c = value.toObject();
        const auto layout = segment_layout(u64(c.value(u"size")), u64(c.value(u"frames_per_segment")),
                                           u64(c.value(u"index")));
        SCOPED_TRACE(QJsonDocument(c).toJson(QJsonDocument::Compact).toStdString());
        // As with the geometry, a refused size, frame count or index must give no layout at all,
        // and only accepted cases go on to the field comparison.
        ASSERT_EQ(layout.has_value(), c.value(u"layout").isObject());
        if (!layout)
            continue;
        const QJsonObject expected = c.value(u"layout").toObject();
        EXPECT_EQ(layout->first_frame, u64(expected.value(u"first_frame")));
        EXPECT_EQ(layout->frame_count, u64(expected.value(u"frame_count")));
        EXPECT_EQ(layout->plaintext_offset, u64(expected.value(u"plaintext_offset")));
        EXPECT_EQ(layout->plaintext_size, u64(expected.value(u"plaintext_size")));
        EXPECT_EQ(layout->ciphertext_size, u64(expected.value(u"ciphertext_size")));
    }
}

QByteArray job_key()
{
    return hex(protocol_vectors().value(u"documents").toObject().value(u"job_key"));
}

QString locator()
{
    return protocol_vectors().value(u"documents").toObject().value(u"locator").toString();
}

// Searches the descriptor vectors by name, because a final manifest case refers to its descriptor
// only by name. An unknown name records a failure and returns an empty object, so the caller's own
// validation fails as well instead of running on another descriptor.
QJsonObject descriptor_input(const QString &name)
{
    for (const QJsonValue &value : vectors("descriptors")) {
        if (value.toObject().value(u"name").toString() == name)
            return value.toObject().value(u"input").toObject();
    }
    ADD_FAILURE() << "no descriptor " << name.toStdString();
    return {};
}

TEST(CloudProtocolVectors, DescriptorsCanonicalAndSealed)
{
    const QJsonArray cases = vectors("descriptors");
    ASSERT_EQ(cases.size(), 4);
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(c.value(u"name").toString().toStdString());
        const auto canonical = validate_descriptor(c.value(u"input").toObject());
        ASSERT_TRUE(canonical);
        EXPECT_EQ(*canonical, c.value(u"canonical").toObject());
        // Comparing objects alone would hide differences in the written text. The compact bytes
        // are what must be reproduced exactly, so they are compared separately.
        EXPECT_EQ(detail::compact(*canonical), c.value(u"canonical_text").toString().toUtf8());
        // The canonical form is a fixed point.
        EXPECT_EQ(validate_descriptor(*canonical), canonical);
        const QByteArray sealed = encrypt_descriptor(c.value(u"input").toObject(), job_key(),
                                                     locator(), hex(c.value(u"nonce")));
        EXPECT_EQ(sealed, hex(c.value(u"sealed")));
        EXPECT_EQ(decrypt_descriptor(sealed, job_key(), locator(), 2), canonical);
        const int version = int(canonical->value(u"version").toInteger());
        CloudLink link{true, version, locator(), job_key()};
        EXPECT_EQ(decrypt_linked_descriptor(sealed, link), canonical);
        // 3 - version swaps the two versions: 1 becomes 2 and 2 becomes 1. Key, locator and sealed
        // bytes stay right, so the refusal can come only from the link's version disagreeing with
        // the descriptor's.
        link.version = 3 - version;
        EXPECT_FALSE(decrypt_linked_descriptor(sealed, link));
    }
}

TEST(CloudProtocolVectors, FinalManifestsCanonicalAndSealed)
{
    const QJsonArray cases = vectors("final_manifests");
    ASSERT_EQ(cases.size(), 4);
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(c.value(u"descriptor").toString().toStdString());
        // The descriptor is passed as it was input, not in canonical form, so validation, sealing
        // and opening of the manifest must all accept it that way.
        const QJsonObject descriptor = descriptor_input(c.value(u"descriptor").toString());
        const QJsonObject manifest = c.value(u"manifest").toObject();
        const auto canonical = validate_final_manifest(manifest, descriptor);
        ASSERT_TRUE(canonical);
        EXPECT_EQ(detail::compact(*canonical), c.value(u"manifest_text").toString().toUtf8());
        const QByteArray sealed = encrypt_final_manifest(manifest, descriptor, job_key(), locator(),
                                                         hex(c.value(u"nonce")));
        EXPECT_EQ(sealed, hex(c.value(u"sealed")));
        EXPECT_EQ(decrypt_final_manifest(sealed, descriptor, job_key(), locator()), canonical);
    }
}

// Each byte depends only on its absolute position in the file: position 0 gives 7, position 1
// gives 138, and position 2 gives 269 % 251 = 18. A run that starts in the middle of a file
// therefore gets the same bytes as a run over the whole file. The loop writes every byte, which
// the uninitialised buffer needs.
QByteArray file_bytes(quint64 offset, quint64 length)
{
    QByteArray bytes(qsizetype(length), Qt::Uninitialized);
    for (quint64 i = 0; i < length; ++i)
        bytes[qsizetype(i)] = char(((offset + i) * 131 + 7) % 251);
    return bytes;
}

// These cases name the segment "segment_index", whereas the key schedule cases use "segment", so
// the two conversions cannot share one reader.
SegmentIdentity identity_of(const QJsonObject &c)
{
    return {c.value(u"transfer_id").toString(), c.value(u"file_id").toString(),
            u64(c.value(u"generation")), u64(c.value(u"segment_index")), u64(c.value(u"attempt"))};
}

TEST(CloudProtocolVectors, SegmentRunsFrameByFrame)
{
    const QJsonArray cases = vectors("segment_runs");
    ASSERT_GE(cases.size(), 10);
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(QJsonDocument(QJsonObject{{QStringLiteral("size"), c.value(u"size")},
                                               {QStringLiteral("fps"), c.value(u"frames_per_segment")},
                                               {QStringLiteral("index"), c.value(u"segment_index")},
                                               {QStringLiteral("attempt"), c.value(u"attempt")},
                                               {QStringLiteral("first"), c.value(u"first_frame")}})
                         .toJson(QJsonDocument::Compact)
                         .toStdString());
        const quint64 size = u64(c.value(u"size"));
        const quint64 fps = u64(c.value(u"frames_per_segment"));
        const quint64 first = u64(c.value(u"first_frame"));
        const quint64 count = u64(c.value(u"frame_count"));
        const QByteArray plain = file_bytes(u64(c.value(u"plaintext_offset")),
                                            u64(c.value(u"plaintext_size")));
        // Each frame adds 28 bytes to its plaintext, the 12 byte header before it and the 16 byte
        // tag after it. Three frames thus need the plaintext size plus 84.
        QByteArray sealed(plain.size() + qsizetype(28 * count), '\0');
        ASSERT_TRUE(encrypt_segment_frames_into(hex(c.value(u"job_key")), identity_of(c), size, fps,
                                                first, count, plain,
                                                std::span<char>(sealed.data(), sealed.size())));
        EXPECT_EQ(QString::fromLatin1(crypto::sha256(sealed).toHex()), c.value(u"sha256").toString());
        // The sender reads each frame's plaintext into its place and seals it there: the same bytes.
        QByteArray in_place(sealed.size(), '\0');
        // The last frame takes what is left: two full frames and 5 bytes give lengths kFrameBytes,
        // kFrameBytes and 5. Each piece is put where its ciphertext will lie, leaving room for the
        // frame's own header and for the headers and tags around earlier frames.
        for (quint64 k = 0, at = 0; at < quint64(plain.size()); ++k, at += kFrameBytes) {
            const quint64 length = std::min<quint64>(quint64(plain.size()) - at, kFrameBytes);
            std::copy_n(plain.constData() + at, length,
                        in_place.data() + in_place_plaintext_offset(k));
        }
        ASSERT_TRUE(seal_segment_frames_in_place(hex(c.value(u"job_key")), identity_of(c), size, fps,
                                                 first, count,
                                                 std::span<char>(in_place.data(), in_place.size())));
        EXPECT_EQ(in_place, sealed);
        // A buffer one byte short must be refused, since the last tag would not fit.
        EXPECT_FALSE(seal_segment_frames_in_place(hex(c.value(u"job_key")), identity_of(c), size, fps,
                                                  first, count,
                                                  std::span<char>(in_place.data(), in_place.size() - 1)));
        const QJsonArray headers = c.value(u"headers").toArray();
        const QJsonArray tags = c.value(u"tags").toArray();
        ASSERT_EQ(quint64(headers.size()), count);
        qsizetype at = 0;
        // Walks the sealed run by the lengths the headers state, so a wrong length also breaks the
        // checks of the frames after it.
        for (qsizetype k = 0; k < headers.size(); ++k) {
            const QByteArray header = hex(headers.at(k));
            EXPECT_EQ(sealed.mid(at, 12), header);
            // Header bytes 8 to 11 hold the frame's length, highest byte first: 00 00 01 02 is
            // 258. The uchar casts keep a byte of 0x80 or more from being sign-extended and
            // spoiling the upper bits.
            const qsizetype length = qsizetype(
                quint32(uchar(header[8])) << 24 | quint32(uchar(header[9])) << 16
                | quint32(uchar(header[10])) << 8 | quint32(uchar(header[11])));
            EXPECT_EQ(sealed.mid(at + 12 + length, 16), hex(tags.at(k)));
            at += 28 + length;
        }
        QByteArray opened(plain.size(), '\0');
        EXPECT_TRUE(decrypt_segment_frames_into(hex(c.value(u"job_key")), identity_of(c), size, fps,
                                                first, count, sealed,
                                                std::span<char>(opened.data(), opened.size())));
        EXPECT_EQ(opened, plain);
        EXPECT_EQ(decrypt_segment_frames(hex(c.value(u"job_key")), identity_of(c), size, fps, first,
                                         count, sealed),
                  plain);
    }
}

} // namespace cloud_transfer_protocol_test
} // namespace vorlen::native::cloud_transfer
