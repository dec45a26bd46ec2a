#include "dev_service_cloud_data_test_support.h"

#include <QJsonDocument>

namespace vorlen::devservice::test {
namespace {

namespace cloud = native::cloud_transfer;

QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

QByteArray decoded(const QJsonValue &text)
{
    return QByteArray::fromBase64(text.toString().toLatin1(),
        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

struct RoadCase
{
    const char *name;
    QList<qint64> sizes;
    int frames_per_segment;
};

const QList<RoadCase> &road_cases()
{
    static const QList<RoadCase> cases = {
        { "one file", { 300000 }, 32 },
        { "three files", { 5000, 2 * 1048576 + 3, 77 }, 1 },
        { "an empty file", { 0 }, 4 },
        { "1 byte, 1 frame a segment", { 1 }, 1 },
        { "1048575 bytes, 1 frame a segment", { 1048575 }, 1 },
        { "1048576 bytes, 1 frame a segment", { 1048576 }, 1 },
        { "1048577 bytes, 1 frame a segment", { 1048577 }, 1 },
        { "1 byte, 4 frames a segment", { 1 }, 4 },
        { "1048575 bytes, 4 frames a segment", { 1048575 }, 4 },
        { "1048576 bytes, 4 frames a segment", { 1048576 }, 4 },
        { "1048577 bytes, 4 frames a segment", { 1048577 }, 4 },
        { "32 MiB + 1, 32 frames a segment", { 32 * 1048576 + 1 }, 32 },
    };
    return cases;
}

// Every case goes the whole way in both modes: each file arrives equal, both sides' chains
// agree with the sealed manifest, each segment was PUT once, and the Dero Zaru code is used up
// at the seal (confirmed) or when processing completes (background).
TEST_F(CloudDataTest, EveryShapeGoesTheWholeWayInBothModes)
{
    int round = 0;
    for (const bool background : { false, true }) {
        for (const RoadCase &c : road_cases()) {
            SCOPED_TRACE(std::string(c.name) + (background ? " (background)" : " (confirmed)"));
            // One case of each mode is funded by a Dero Zaru code.
            const bool dero_zaru = c.sizes == QList<qint64> { 300000 };
            QJsonObject extra;
            if (dero_zaru) {
                const QString reservation = QStringLiteral("r-%1").arg(++round);
                extra = { { "funding", "dero_zaru" }, { "fp_auth_code", auth_code(reservation) },
                    { "dero_zaru_reservation_id", reservation } };
            }
            Sent sent = create_and_send(c.sizes, c.frames_per_segment, background, extra);
            const CloudPeerTransfer &t = sent.transfer;
            const QJsonObject seal = seal_of(sent);
            const CloudPeerReply sealed = peer.seal(eu, cookie, t.transfer_id, seal);
            ASSERT_EQ(sealed.status, 200) << sealed.raw.constData();
            if (background) {
                const CloudPeerReply handed = page(t);
                EXPECT_TRUE(handed.body.value("handoff_accepted").toBool());
                if (dero_zaru) {
                    EXPECT_EQ(dump(t.transfer_id).value("dero_zaru").toObject().value("state"), QJsonValue("bound"));
                }
                service().process_cloud(t.transfer_id, 3);
                const CloudPeerReply done = page(t);
                EXPECT_EQ(done.body.value("status"), QJsonValue("complete")) << done.raw.constData();
                EXPECT_TRUE(done.body.value("safe_to_close").toBool());
            }
            if (dero_zaru) {
                EXPECT_EQ(dump(t.transfer_id).value("dero_zaru").toObject().value("state"), QJsonValue("used"));
            }

            const QString token = CloudScriptedPeer::make_session_token();
            ASSERT_EQ(peer.receive(eu, t, token).status, 200);
            const CloudPeerReply final_inventory = peer.final_inventory(eu, t.transfer_id, token);
            ASSERT_EQ(final_inventory.status, 200);
            const auto manifest = cloud::decrypt_final_manifest(
                decoded(final_inventory.body.value("encrypted_final_manifest")), t.descriptor, t.job_key, t.locator);
            ASSERT_TRUE(manifest.has_value());
            for (int i = 0; i < c.sizes.size(); ++i) {
                CloudPeerReceiveProgress received;
                QString error;
                for (int pages = 0; !received.terminal && pages < 100; ++pages)
                    ASSERT_TRUE(peer.receive_page(eu, token, t, i, &received, &error)) << error.toStdString();
                EXPECT_TRUE(received.terminal);
                EXPECT_EQ(sha256(received.plaintext), sha256(sent.contents.at(i)));
                EXPECT_EQ(received.commitment_chain, sent.progress.at(i).commitment_chain);
                EXPECT_EQ(manifest->value("files").toArray().at(i).toObject().value("commitment").toString(),
                    received.commitment_chain);
                const QJsonArray segments = dump(t.transfer_id).value("files").toArray().at(i).toObject().value("segments").toArray();
                EXPECT_EQ(qint64(segments.size()), page_files(t).at(i).segment_count);
                for (const QJsonValue &value : segments) {
                    EXPECT_EQ(value.toObject().value("puts"), QJsonValue(1));
                    EXPECT_EQ(value.toObject().value("status"), QJsonValue("committed"));
                    EXPECT_EQ(value.toObject().value("gets"), QJsonValue(1));
                }
            }
            const QString hash = seal.value("final_commitment_hash").toString();
            EXPECT_EQ(peer.saved(eu, t.transfer_id, token, hash).status, 200);
            EXPECT_EQ(dump(t.transfer_id).value("receive_sessions").toObject().value("saved"), QJsonValue(1));
            int seals = 0;
            for (const QJsonValue &entry : service().cloud_log(t.transfer_id))
                seals += entry.toObject().value("route") == QJsonValue("seal") ? 1 : 0;
            EXPECT_EQ(seals, 1);
        }
    }
}

// A receive that overlaps the upload pages new items as segments commit, waits while nothing
// new is committed, and ends on terminal only after the seal.
TEST_F(CloudDataTest, AReceiveOverlappingTheUploadPagesAsSegmentsCommit)
{
    for (const bool background : { false, true }) {
        SCOPED_TRACE(background ? "background" : "confirmed");
        const CloudPeerTransfer t = transfer_of({ 5 * 1048576 }, 1);
        QJsonObject chosen = choices();
        if (background)
            chosen.insert("upload_processing_mode", "background_v1");
        ASSERT_EQ(peer.create(eu, cookie, CloudScriptedPeer::create_body(t, chosen)).status, 201);
        const QByteArray content = random_content(5 * 1048576);
        const QString token = CloudScriptedPeer::make_session_token();
        ASSERT_EQ(peer.receive(eu, t, token).status, 200);
        CloudPeerSendProgress sending;
        CloudPeerReceiveProgress receiving;
        QString error;
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(peer.send_segment(eu, cookie, t, 0, content, background, &sending, &error)) << error.toStdString();
        if (background)
            service().process_cloud(t.transfer_id, 3);
        ASSERT_TRUE(peer.receive_page(eu, token, t, 0, &receiving, &error, 64)) << error.toStdString();
        EXPECT_EQ(receiving.next_segment, 2u);
        EXPECT_FALSE(receiving.terminal);
        // Nothing new: the page is empty and keeps the cursor.
        const qint64 cursor = receiving.after;
        ASSERT_TRUE(peer.receive_page(eu, token, t, 0, &receiving, &error, 64));
        EXPECT_EQ(receiving.empty_pages, 1);
        EXPECT_EQ(receiving.after, cursor);
        for (int i = 2; i < 5; ++i)
            ASSERT_TRUE(peer.send_segment(eu, cookie, t, 0, content, background, &sending, &error)) << error.toStdString();
        if (background)
            service().process_cloud(t.transfer_id, 3);
        // A page of two, then the rest; terminal only after the seal (and, background, completion).
        ASSERT_TRUE(peer.receive_page(eu, token, t, 0, &receiving, &error, 2));
        EXPECT_EQ(receiving.next_segment, 4u);
        ASSERT_TRUE(peer.receive_page(eu, token, t, 0, &receiving, &error, 64));
        EXPECT_EQ(receiving.next_segment, 5u);
        EXPECT_FALSE(receiving.terminal);
        const QJsonObject seal = *CloudScriptedPeer::seal_body(t, { { file_id(t, 0), sending.commitment_chain } });
        ASSERT_EQ(peer.seal(eu, cookie, t.transfer_id, seal).status, 200);
        if (background) {
            ASSERT_TRUE(peer.receive_page(eu, token, t, 0, &receiving, &error, 64));
            EXPECT_FALSE(receiving.terminal) << "not complete before processing ends";
            service().process_cloud(t.transfer_id, 1);
        }
        ASSERT_TRUE(peer.receive_page(eu, token, t, 0, &receiving, &error, 64));
        EXPECT_TRUE(receiving.terminal);
        EXPECT_EQ(sha256(receiving.plaintext), sha256(content));
        EXPECT_EQ(receiving.commitment_chain, sending.commitment_chain);
    }
}

// A background upload cut after two staged segments is continued by a fresh sender: it reads
// upload progress from its cursor, reports what the service holds without a PUT and uploads
// the rest; no object is written twice.
TEST_F(CloudDataTest, ARestartedBackgroundSenderReportsWhatTheServiceHolds)
{
    const CloudPeerTransfer t = transfer_of({ 4 * 1048576 }, 1);
    QJsonObject chosen = choices();
    chosen.insert("upload_processing_mode", "background_v1");
    ASSERT_EQ(peer.create(eu, cookie, CloudScriptedPeer::create_body(t, chosen)).status, 201);
    const QByteArray content = random_content(4 * 1048576);
    CloudPeerSendProgress first;
    QString error;
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(peer.send_segment(eu, cookie, t, 0, content, true, &first, &error)) << error.toStdString();
    service().process_cloud(t.transfer_id, 1);

    // The fresh sender asks for segment 0 without a query, then from segment 1 on.
    CloudScriptedPeer fresh;
    const CloudPeerReply all = page(t);
    ASSERT_EQ(all.status, 200);
    EXPECT_EQ(all.body.value("segments").toArray().size(), 2);
    EXPECT_EQ(all.body.value("uploaded_segments"), QJsonValue(2));
    const CloudPeerReply later = page(t, "after_file=0&after_segment=0");
    ASSERT_EQ(later.body.value("segments").toArray().size(), 1);
    EXPECT_EQ(later.body.value("segments").toArray().at(0).toObject().value("segment_index"), QJsonValue(1));
    CloudPeerSendProgress resumed;
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(fresh.send_segment(eu, cookie, t, 0, content, true, &resumed, &error, true)) << error.toStdString();
    ASSERT_TRUE(fresh.send_file(eu, cookie, t, 0, content, true, &resumed, &error)) << error.toStdString();
    // The same segments again give the same digests, so the chain goes on where it was.
    EXPECT_EQ(resumed.digests.value(0), first.digests.value(0));
    EXPECT_EQ(resumed.digests.value(1), first.digests.value(1));
    ASSERT_EQ(peer.seal(eu, cookie, t.transfer_id, *CloudScriptedPeer::seal_body(t, { { file_id(t, 0), resumed.commitment_chain } })).status, 200);
    service().process_cloud(t.transfer_id, 3);
    EXPECT_EQ(page(t).body.value("status"), QJsonValue("complete"));
    for (qint64 index = 0; index < 4; ++index) {
        const QJsonObject segment = segment_dump(t.transfer_id, 0, index);
        SCOPED_TRACE(index);
        EXPECT_EQ(segment.value("puts"), QJsonValue(1));
        EXPECT_EQ(segment.value("uploaded_reports"), QJsonValue(index < 2 ? 2 : 1));
        EXPECT_EQ(segment.value("status"), QJsonValue("committed"));
    }
}

// A PUT whose reply is held after the object was stored, until the sender's deadline passes,
// is confirmed without a second PUT; a PUT cut halfway stores nothing, its confirmation is
// retryable, and a new authorization and PUT succeed.
TEST_F(CloudDataTest, AConfirmationDecidesWhetherAnInterruptedPutArrived)
{
    const CloudPeerTransfer t = transfer_of({ 3 * 1048576 }, 1);
    ASSERT_EQ(peer.create(eu, cookie, CloudScriptedPeer::create_body(t, choices())).status, 201);
    const QByteArray content = random_content(3 * 1048576);
    const QString file = file_id(t, 0);
    const auto segment = CloudScriptedPeer::encrypt_segment(t, 0, content, 0);
    ASSERT_TRUE(segment.has_value());
    ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/hold", {},
                  QJsonObject { { "route", "object_put" }, { "transfer_id", t.transfer_id }, { "segment_index", 0 },
                      { "after_bytes", qint64(segment->ciphertext.size()) } })
                  .status,
        200);
    const CloudPeerReply grant = peer.authorize(eu, cookie, t.transfer_id, file, 0, segment->sha512);
    ASSERT_EQ(grant.status, 200);
    const QJsonObject upload = grant.body.value("upload").toObject();
    const CloudPeerRaw held = CloudScriptedPeer::raw(QUrl(upload.value("url").toString()), "PUT",
        { { "content-type", "application/octet-stream" }, { "if-none-match", "*" } }, segment->ciphertext, -1, 1000);
    EXPECT_EQ(held.status, 0) << "the reply waits for release";
    EXPECT_TRUE(segment_dump(t.transfer_id, 0, 0).value("object_present").toBool());
    const CloudPeerReply renewed = peer.authorize(eu, cookie, t.transfer_id, file, 0, segment->sha512);
    ASSERT_EQ(renewed.status, 200);
    const CloudPeerReply receipt = peer.confirm(renewed.body);
    EXPECT_EQ(receipt.status, 200) << receipt.raw.constData();
    EXPECT_EQ(receipt.body.value("status"), QJsonValue("committed"));
    EXPECT_EQ(segment_dump(t.transfer_id, 0, 0).value("puts"), QJsonValue(1));
    ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/release", {}, QJsonObject {}).status, 200);

    // Cut halfway: nothing stored, the confirmation says try again.
    const auto second = CloudScriptedPeer::encrypt_segment(t, 0, content, 1);
    const CloudPeerReply cut_grant = peer.authorize(eu, cookie, t.transfer_id, file, 1, second->sha512);
    const CloudPeerRaw cut = CloudScriptedPeer::put_object(cut_grant.body, second->ciphertext, second->ciphertext.size() / 2);
    EXPECT_EQ(cut.status, 0);
    const auto missing_confirm = [&] { return peer.confirm(cut_grant.body); };
    CloudPeerReply missing = missing_confirm();
    // The store notices the cut connection on its own thread; the confirmation is retryable meanwhile too.
    EXPECT_EQ(missing.status, 503);
    EXPECT_EQ(error_of(missing), "cloud_segment_missing");
    EXPECT_FALSE(segment_dump(t.transfer_id, 0, 1).value("object_present").toBool());
    const CloudPeerReply again = peer.authorize(eu, cookie, t.transfer_id, file, 1, second->sha512);
    EXPECT_EQ(CloudScriptedPeer::put_object(again.body, second->ciphertext).status, 200);
    EXPECT_EQ(peer.confirm(again.body).body.value("status"), QJsonValue("committed"));
    // A confirmation of a committed segment says so.
    EXPECT_EQ(peer.confirm(again.body).body.value("status"), QJsonValue("already_committed"));
}

// Grants without an edge origin (the setting that omits it) are confirmed at the create
// answer's edge, as a client falls back to its admission's; a peer that knows neither fails
// with a clear reason and commits nothing.
TEST_F(CloudDataTest, AGrantWithoutAnEdgeOriginIsConfirmedAtTheCreateAnswersEdge)
{
    DevCloudSettings settings = service().cloud_settings();
    settings.grant_edge_origin = false;
    service().set_cloud_settings(settings);
    const CloudPeerTransfer t = transfer_of({ 2 * 1048576 + 9 }, 1);
    const CloudPeerReply created = peer.create(eu, cookie, CloudScriptedPeer::create_body(t, choices()));
    ASSERT_EQ(created.status, 201);
    EXPECT_EQ(created.body.value("edge_origin").toString(), origin_text(service().cloud_edge_url("EU")));
    EXPECT_EQ(peer.admission_edge_origin(t.transfer_id), service().cloud_edge_url("EU"));
    const QByteArray content = random_content(2 * 1048576 + 9);

    // A fresh peer without the create answer cannot confirm: nothing is committed.
    CloudScriptedPeer fresh;
    CloudPeerSendProgress progress;
    QString error;
    EXPECT_FALSE(fresh.send_segment(eu, cookie, t, 0, content, false, &progress, &error));
    EXPECT_TRUE(error.startsWith("confirm 0")) << error.toStdString();
    EXPECT_EQ(progress.next_committed_segment, 0u);
    EXPECT_EQ(segment_dump(t.transfer_id, 0, 0).value("status"), QJsonValue("authorized"));

    // Given the admission's edge, it goes on; the peer that created it needs nothing more.
    fresh.remember_edge_origin(t.transfer_id, QUrl(created.body.value("edge_origin").toString()));
    ASSERT_TRUE(fresh.send_segment(eu, cookie, t, 0, content, false, &progress, &error)) << error.toStdString();
    ASSERT_TRUE(peer.send_file(eu, cookie, t, 0, content, false, &progress, &error)) << error.toStdString();
    for (qint64 index = 0; index < 3; ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(segment_dump(t.transfer_id, 0, index).value("status"), QJsonValue("committed"));
        EXPECT_EQ(segment_dump(t.transfer_id, 0, index).value("puts"), QJsonValue(index == 0 ? 2 : 1));
    }
    EXPECT_EQ(peer.seal(eu, cookie, t.transfer_id, *CloudScriptedPeer::seal_body(t, { { file_id(t, 0), progress.commitment_chain } })).status, 200);
}

} // namespace
} // namespace vorlen::devservice::test
