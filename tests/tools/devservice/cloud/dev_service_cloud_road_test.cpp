/*
 * Drives the dev service's cloud transfer routes through a scripted peer in two long scenarios,
 * checking both the replies and the stored state. The first follows a transfer from creation
 * through a change of home region to its release; the second follows refusals after expiry and
 * then after revocation, and ends with clean-up. In each scenario the steps build on one another:
 * the seal, session token and commitment hash obtained early are sent again later, so the order of
 * calls matters. Replies show what a client sees, while record and dump show what the service
 * holds, and two equal dumps show that refused requests changed nothing.
 */
#include "dev_service_cloud_test_support.h"

#include "native_relay/cloud/cloud_transfer_protocol.h"

#include <QJsonDocument>

namespace vorlen::devservice::test {
namespace dev_service_cloud_road_test {

namespace cloud = native::cloud_transfer;

// A reply without an "error" string gives an empty QString, so comparing with an expected code
// also fails when the request unexpectedly succeeded.
QString code_of(const CloudPeerReply &reply)
{
    return reply.body.value(QStringLiteral("error")).toString();
}

// The manifests travel as URL-safe base64 without padding. A missing or non-string value decodes
// to an empty array, so a bad reply shows up at the decryption that follows rather than here.
QByteArray decoded(const QJsonValue &text)
{
    return QByteArray::fromBase64(
        text.toString().toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// A folder of empty folders goes the whole way across three regions: created at EU from a link
// on US, moved to AP, saved there after the session is renewed, and released as completed.
TEST_F(CloudServiceTest, FolderOfEmptyFoldersGoesTheWholeRoadAcrossRegions)
{
    // The link belongs to US although the transfer is created at EU below. That split lets the
    // later bootstrap calls tell the link's origin from the home region.
    const CloudPeerTransfer t = folder(us);
    const QString password = QStringLiteral("open sesame");
    ASSERT_EQ(peer.options(eu, cookie).status, 200);
    const CloudPeerReply created = peer.create(
        eu, cookie, CloudScriptedPeer::create_body(t, choices("free_account", password)));
    ASSERT_EQ(created.status, 201) << created.raw.constData();
    // The record's delivery_state is followed through the whole scenario: 1 after create, 2 after
    // seal, 3 once a receive session opens and 4 after saved.
    EXPECT_EQ(record(t.transfer_id).value("delivery_state"), QJsonValue(1));
    // Kept for later: its encrypted manifest and commitment hash must come back unchanged in the
    // final inventory, and the hash is what the recipient sends to confirm the save.
    const QJsonObject seal = *CloudScriptedPeer::seal_body(t);
    ASSERT_EQ(peer.seal(eu, cookie, t.transfer_id, seal).status, 200);
    EXPECT_EQ(record(t.transfer_id).value("delivery_state"), QJsonValue(2));

    // The link's own origin names the home; the home names no other.
    const CloudPeerReply named = peer.bootstrap(us, t.locator_hash);
    ASSERT_EQ(named.status, 200) << named.raw.constData();
    EXPECT_EQ(named.body.value("api_origin").toString(), origin_text(eu));
    // The whole body is compared, so an extra or missing field fails too. An empty api_origin
    // means that the region asked is itself the home.
    const CloudPeerReply home = peer.bootstrap(eu, t.locator_hash);
    EXPECT_EQ(home.body,
        (QJsonObject { { "transfer_id", t.transfer_id }, { "api_origin", "" },
            { "edge_origin", origin_text(service().cloud_edge_url("EU")) }, { "status", 1 }, { "password_required", true } }));
    // US can point to the home but does not serve the transfer: even with the right password its
    // answer is "not found". At the home, leaving the password out gets a code of its own.
    EXPECT_EQ(code_of(peer.descriptor(us, t, password)), "cloud_transfer_not_found");

    EXPECT_EQ(code_of(peer.descriptor(eu, t)), "cloud_transfer_password_required");
    const CloudPeerReply described = peer.descriptor(eu, t, password);
    ASSERT_EQ(described.status, 200) << described.raw.constData();
    EXPECT_EQ(described.body.value("max_concurrent_relay_streams"), QJsonValue(4));
    // The descriptor is opened with what the link parses to, as a recipient holding just the link
    // would do it. The link is parsed against the US address because that is its origin, though
    // the ciphertext came from EU.
    const auto opened
        = cloud::decrypt_linked_descriptor(decoded(described.body.value("encrypted_manifest")),
            cloud::parse_cloud_link(t.link, us.resolved(QUrl(QStringLiteral("/dl"))), 2, true));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, t.descriptor);

    // The token is made on the recipient's side and the service echoes it. The same value serves
    // the inventory, the save, the renewal at AP and the release.
    const QString token = CloudScriptedPeer::make_session_token();
    const CloudPeerReply session = peer.receive(eu, t, token, password);
    ASSERT_EQ(session.status, 200) << session.raw.constData();
    EXPECT_EQ(session.body.value("session_token").toString(), token);
    EXPECT_EQ(session.body.value("transfer_id").toString(), t.transfer_id);
    EXPECT_EQ(record(t.transfer_id).value("delivery_state"), QJsonValue(3));
    const CloudPeerReply inventory = peer.final_inventory(eu, t.transfer_id, token);
    ASSERT_EQ(inventory.status, 200);
    EXPECT_EQ(
        inventory.body.value("encrypted_final_manifest"), seal.value("encrypted_final_manifest"));
    EXPECT_EQ(inventory.body.value("final_commitment_hash"), seal.value("final_commitment_hash"));
    // Unlike the descriptor, the final manifest is opened with the job key and locator, together
    // with the plain descriptor. With only empty folders in the transfer, its file list is empty
    // and its directories must equal those of the descriptor.
    const auto manifest
        = cloud::decrypt_final_manifest(decoded(inventory.body.value("encrypted_final_manifest")),
            t.descriptor, t.job_key, t.locator);
    ASSERT_TRUE(manifest.has_value());
    EXPECT_TRUE(manifest->value("files").toArray().isEmpty());
    EXPECT_EQ(manifest->value("directories"), t.descriptor.value("directories"));

    // After a move the old home only says so, and the link finds the new one.
    ASSERT_TRUE(service().move_cloud_transfer(t.transfer_id, QStringLiteral("AP")));
    const QString hash = seal.value("final_commitment_hash").toString();
    EXPECT_EQ(peer.final_inventory(eu, t.transfer_id, token).status, 410);
    EXPECT_EQ(code_of(peer.saved(eu, t.transfer_id, token, hash)), "cloud_transfer_moved");
    EXPECT_EQ(code_of(peer.get(eu, cookie, t.transfer_id)), "cloud_transfer_moved");
    // EU now answers as US does, naming AP, while AP gives the empty origin that marks the home.
    EXPECT_EQ(
        peer.bootstrap(eu, t.locator_hash).body.value("api_origin").toString(), origin_text(ap));
    EXPECT_EQ(
        peer.bootstrap(us, t.locator_hash).body.value("api_origin").toString(), origin_text(ap));
    EXPECT_EQ(peer.bootstrap(ap, t.locator_hash).body.value("api_origin").toString(), QString());

    // The session is unknown at the new home until the same token is renewed there.
    const QJsonObject before = dump(t.transfer_id);
    const CloudPeerReply unknown = peer.saved(ap, t.transfer_id, token, hash);
    EXPECT_EQ(unknown.status, 409);
    EXPECT_EQ(code_of(unknown), "cloud_receive_session_unknown");
    EXPECT_EQ(
        code_of(peer.final_inventory(ap, t.transfer_id, token)), "cloud_receive_session_invalid");
    EXPECT_EQ(dump(t.transfer_id), before);
    const CloudPeerReply renewed = peer.receive(ap, t, token, password);
    ASSERT_EQ(renewed.status, 200);
    // Renewal keeps the expiry set at EU, so moving home and presenting the token again does not
    // lengthen the session.
    EXPECT_EQ(renewed.body.value("expires_at"), session.body.value("expires_at"));
    const CloudPeerReply saved = peer.saved(ap, t.transfer_id, token, hash);
    ASSERT_EQ(saved.status, 200) << saved.raw.constData();
    EXPECT_EQ(saved.body,
        (QJsonObject { { "transfer_id", t.transfer_id }, { "delivery_state", "saved" } }));
    EXPECT_EQ(peer.saved(ap, t.transfer_id, token, hash).status, 200); // idempotent
    EXPECT_EQ(peer.get(ap, cookie, t.transfer_id)
                  .body.value("transfer")
                  .toObject()
                  .value("delivery_state"),
        QJsonValue(4));
    EXPECT_EQ(dump(t.transfer_id).value("delivery"), QJsonValue("saved"));
    // The list holds homes that were left, not the current one: after the single move from EU to
    // AP it is just EU.
    EXPECT_EQ(dump(t.transfer_id).value("moves"), QJsonValue(QJsonArray { "EU" }));

    const CloudPeerReply released = peer.release(ap, t, token, password);
    ASSERT_EQ(released.status, 200);
    EXPECT_EQ(released.body.value("status"), QJsonValue("completed"));
    // Release completes once. Repeating it reports "unavailable" in the status field, whereas a
    // repeated save succeeds again.
    EXPECT_EQ(peer.release(ap, t, token, password).body.value("status"), QJsonValue("unavailable"));

    // The recipient's requests never carried a cookie, the sender's never a bearer.
    for (const QJsonValue &value : service().cloud_log(t.transfer_id)) {
        const QJsonObject entry = value.toObject();
        const QString route = entry.value("route").toString();
        const bool sender = route == "create" || route == "seal" || route == "get";
        EXPECT_EQ(entry.value("cookie").toBool(), sender) << route.toStdString();
        EXPECT_EQ(entry.value("authorization").toBool(),
            route == "final_inventory" || route == "saved" || route == "release")
            << route.toStdString();
    }
}

TEST_F(CloudServiceTest, ExpiryAndRevocationAnswerEachRouteAsTheWindowReadsThem)
{
    const CloudPeerTransfer t = folder();
    ASSERT_EQ(
        peer.create(eu, cookie, CloudScriptedPeer::create_body(t, choices("relay_subscription")))
            .status,
        201);
    const QJsonObject seal = *CloudScriptedPeer::seal_body(t);
    ASSERT_EQ(peer.seal(eu, cookie, t.transfer_id, seal).status, 200);
    const QString token = CloudScriptedPeer::make_session_token();
    ASSERT_EQ(peer.receive(eu, t, token).status, 200);

    // One second before the end everything still works; at the end by the service clock the
    // transfer has expired.
    service().set_cloud_clock_offset(7 * kDay - 1);
    EXPECT_EQ(peer.bootstrap(eu, t.locator_hash).body.value("status"), QJsonValue(1));
    service().set_cloud_clock_offset(7 * kDay);
    // The reply is stored by value, and the name is used in the trace to tell which route failed.
    struct Case
    {
        const char *name;
        CloudPeerReply reply;
        int status;
        const char *error;
    };
    // The requests are sent while this list is being built, in the order written, so the clock
    // must already be set; the loop below just compares stored replies. Extending differs from the
    // rest by answering 409 instead of 410: asking for day nine does not bring back a transfer
    // that ended on day seven.
    const QList<Case> expired = {
        { "descriptor", peer.descriptor(eu, t), 410, "cloud_transfer_expired" },
        { "receive", peer.receive(eu, t, CloudScriptedPeer::make_session_token()), 410,
            "cloud_transfer_expired" },
        { "final inventory", peer.final_inventory(eu, t.transfer_id, token), 410,
            "cloud_transfer_expired" },
        { "saved",
            peer.saved(eu, t.transfer_id, token, seal.value("final_commitment_hash").toString()),
            410, "cloud_transfer_expired" },
        { "seal", peer.seal(eu, cookie, t.transfer_id, seal), 410, "cloud_transfer_expired" },
        { "name", peer.rename(eu, cookie, t.transfer_id, "New"), 410, "cloud_transfer_expired" },
        { "expiry", peer.extend(eu, cookie, t.transfer_id, kStart + 9 * kDay), 409,
            "cloud_transfer_expired" },
    };
    const QJsonObject before = dump(t.transfer_id);
    for (const Case &c : expired) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.reply.status, c.status) << c.reply.raw.constData();
        EXPECT_EQ(code_of(c.reply), QString::fromLatin1(c.error));
    }
    EXPECT_EQ(dump(t.transfer_id), before);
    // Bootstrap and the sender's get still answer after expiry and report it as a state, 2 and 6,
    // where the routes above return an error.
    EXPECT_EQ(peer.bootstrap(eu, t.locator_hash).body.value("status"), QJsonValue(2));
    EXPECT_EQ(peer.get(eu, cookie, t.transfer_id)
                  .body.value("transfer")
                  .toObject()
                  .value("delivery_state"),
        QJsonValue(6));
    EXPECT_EQ(peer.release(eu, t, token).body.value("status"), QJsonValue("unavailable"));

    // A pending revocation still finishes on an expired transfer.
    EXPECT_EQ(peer.revoke(eu, cookie, t.transfer_id).status, 204);
    // The clock is still past the end here, so status 3 shows that revocation takes precedence
    // over expiry.
    EXPECT_EQ(peer.bootstrap(eu, t.locator_hash).body.value("status"), QJsonValue(3));
    // Back within the transfer's lifetime, so what follows comes from the revocation and not from
    // the clock.
    service().set_cloud_clock_offset(0);
    // Captured before the next batch of requests is sent; the later comparison proves that none of
    // them altered the revoked transfer.
    const QJsonObject revoked = dump(t.transfer_id);
    EXPECT_EQ(revoked.value("record").toObject().value("delivery_state"), QJsonValue(5));
    EXPECT_EQ(
        revoked.value("record").toObject().value("upload_state"), QJsonValue(3)); // sealed first
    EXPECT_EQ(revoked.value("receive_sessions").toObject().value("live"), QJsonValue(0));
    // After revocation these routes answer 404, where expiry gave 410 or 409, and revoking again
    // is refused the same way.
    const QList<Case> gone = {
        { "descriptor", peer.descriptor(eu, t), 404, "cloud_transfer_not_found" },
        { "receive", peer.receive(eu, t, CloudScriptedPeer::make_session_token()), 404,
            "cloud_transfer_not_found" },
        { "final inventory", peer.final_inventory(eu, t.transfer_id, token), 404,
            "cloud_transfer_not_found" },
        { "seal", peer.seal(eu, cookie, t.transfer_id, seal), 404, "cloud_transfer_not_found" },
        { "name", peer.rename(eu, cookie, t.transfer_id, "New"), 404, "cloud_transfer_not_found" },
        { "expiry", peer.extend(eu, cookie, t.transfer_id, kStart + 9 * kDay), 404,
            "cloud_transfer_not_found" },
        { "a second revoke", peer.revoke(eu, cookie, t.transfer_id), 404,
            "cloud_transfer_not_found" },
    };
    for (const Case &c : gone) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.reply.status, c.status) << c.reply.raw.constData();
        EXPECT_EQ(code_of(c.reply), QString::fromLatin1(c.error));
    }
    EXPECT_EQ(dump(t.transfer_id), revoked);
    EXPECT_EQ(peer.release(eu, t, token).body.value("status"), QJsonValue("unavailable"));
    // The sender's list still shows the revoked transfer, with state 5, although requests naming
    // it are refused. The count of one holds because the second transfer is created further down.
    const CloudPeerReply listed = peer.list(eu, cookie);
    ASSERT_EQ(listed.body.value("items").toArray().size(), 1);
    EXPECT_EQ(listed.body.value("items").toArray().at(0).toObject().value("delivery_state"),
        QJsonValue(5));

    // Clean-up moves one step at a time, through the surface as through the C++ call.
    for (const int expected : { 2, 3 }) {
        const CloudPeerReply step
            = peer.call(eu, "POST", QStringLiteral("/__dev/cloud/advance-cleanup"), {},
                QJsonObject { { "transfer_id", t.transfer_id } });
        EXPECT_EQ(step.body.value("cleanup_state"), QJsonValue(expected));
    }
    EXPECT_EQ(service().advance_cloud_cleanup(t.transfer_id, true), 5);
    EXPECT_EQ(service().advance_cloud_cleanup(t.transfer_id), 3);
    EXPECT_EQ(service().advance_cloud_cleanup(t.transfer_id), 4);
    EXPECT_EQ(service().advance_cloud_cleanup(t.transfer_id), 0);
    EXPECT_EQ(record(t.transfer_id).value("cleanup_state"), QJsonValue(4));

    // An unsealed transfer revoked shows so in its upload code; expire forces the end at once.
    const CloudPeerTransfer unsealed = folder();
    ASSERT_EQ(
        peer.create(eu, cookie, CloudScriptedPeer::create_body(unsealed, choices())).status, 201);
    EXPECT_EQ(peer.call(eu, "POST", QStringLiteral("/__dev/cloud/expire"), {},
                      QJsonObject { { "transfer_id", unsealed.transfer_id } })
                  .status,
        200);
    EXPECT_EQ(peer.bootstrap(eu, unsealed.locator_hash).body.value("status"), QJsonValue(2));
    EXPECT_EQ(peer.revoke(eu, cookie, unsealed.transfer_id).status, 204);
    EXPECT_EQ(record(unsealed.transfer_id).value("upload_state"), QJsonValue(5));
}

} // namespace dev_service_cloud_road_test
} // namespace vorlen::devservice::test
