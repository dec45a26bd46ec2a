/*
 * Sends requests to the cloud transfer routes of a running dev service through the scripted peer
 * and checks the reply, the error code and the stored state. Four of the five tests start from a
 * valid body and spoil one detail per table row, so a refusal can be traced to that detail. Dumps
 * of the transfer show whether a refused request left a trace. Within a test the order of steps
 * matters, because later steps build on what earlier ones stored, bound, sealed or released.
 * Clock, cookies and service settings come from the fixture, and a step that changes them affects
 * the steps after it.
 */
#include "dev_service_cloud_test_support.h"

#include "native_relay/cloud/cloud_transfer_protocol.h"

#include <QJsonDocument>
#include <QSet>

#include <functional>

namespace vorlen::devservice::test {
namespace dev_service_cloud_test {

// Gives an empty string when the reply carries no error text, so comparing it with an expected
// code also fails for a request that was wrongly accepted.
QString code_of(const CloudPeerReply &reply)
{
    return reply.body.value(QStringLiteral("error")).toString();
}

// The object is taken by value, so the caller's base body stays intact for the next case. An
// undefined value removes the key, which is how a row expresses a missing field. Calls can be
// nested to change two keys at once.
QJsonObject with(QJsonObject object, const QString &key, const QJsonValue &value)
{
    if (value.isUndefined())
        object.remove(key);
    else
        object.insert(key, value);
    return object;
}

// Qt's JSON containers hand out copies, so the changed file goes back into the array and the array
// back into the body; without the insert the change would be lost. The body must list at least one
// file.
QJsonObject with_first_file(QJsonObject body, const QString &key, const QJsonValue &value)
{
    QJsonArray files = body.value(QStringLiteral("files")).toArray();
    files[0] = with(files.at(0).toObject(), key, value);
    body.insert(QStringLiteral("files"), files);
    return body;
}

// All table rows use the same transfer id and are expected to store nothing under it. The create
// after the tables sends the unchanged body and must succeed, which shows that the base body was
// valid and that the refusals did not take the id.
TEST_F(CloudServiceTest, CreateRefusalsLeaveNoTransferBehind)
{
    // The first file has bytes for the size cases to spoil; the second supplies the id that the
    // repeated-id case copies into the first.
    const CloudPeerTransfer t = with_files({ 100, 0 });
    const QJsonObject body = CloudScriptedPeer::create_body(t, choices());
    const QString padded = t.encrypted_descriptor + QStringLiteral("=");
    QJsonArray many;
    // Each entry is well formed, has its own id and no bytes, so neither a duplicate nor the total
    // size can explain the refusal.
    for (int i = 0; i < 6001; ++i)
        many.append(QJsonObject {
            { QStringLiteral("file_id"), QUuid::createUuid().toString(QUuid::WithoutBraces) },
            { QStringLiteral("logical_bytes"), QStringLiteral("0") } });

    struct Case
    {
        const char *name;
        QJsonObject body;
        int status;
        const char *error;
        // Left empty by rows that need no special service state; an empty function tests as false,
        // so the loop skips it.
        std::function<void(DevService &)> setup = {};
    };
    // Rows with status 400 spoil the body itself; the later ones mostly send a well-formed body
    // that the workspace, options or settings rule out, with 403 or 409. Limits are tried one step
    // outside: retention at 86399 and 2592001 seconds, a file at 4503599627370497 bytes, which is
    // 2^52 plus one. The 40-byte descriptor is encoded without padding, so its encoding is valid
    // and its length is what differs.
    const QList<Case> cases = {
        { "a locator beside its hash", with(body, "locator", t.locator), 400, "invalid_request" },
        { "a job key", with(body, "job_key", QString::fromLatin1(t.job_key.toBase64())), 400,
            "invalid_request" },
        { "a recipient capability", with(body, "recipient_capability", t.recipient_capability_text),
            400, "invalid_request" },
        { "an unknown key", with(body, "note", "hi"), 400, "invalid_request" },
        { "no friendly name", with(body, "friendly_name", QJsonValue::Undefined), 400,
            "invalid_request" },
        { "a numeric password", with(body, "password", 1234), 400, "invalid_request" },
        { "an unknown funding", with(body, "funding", "gold"), 400, "invalid_request" },
        { "a name of 201 characters", with(body, "friendly_name", QString(201, u'n')), 400,
            "invalid_request" },
        { "a name with a line break", with(body, "friendly_name", "a\nb"), 400, "invalid_request" },
        { "a retention below the minimum", with(body, "retention_seconds", kDay - 1), 400,
            "invalid_request" },
        { "a retention above the maximum", with(body, "retention_seconds", 30 * kDay + 1), 400,
            "invalid_request" },
        { "a fractional retention", with(body, "retention_seconds", 604800.5), 400,
            "invalid_request" },
        { "a retention as text", with(body, "retention_seconds", "604800"), 400,
            "invalid_request" },
        { "a padded descriptor", with(body, "encrypted_descriptor", padded), 400,
            "invalid_request" },
        { "a descriptor of 40 bytes",
            with(body, "encrypted_descriptor",
                QString::fromLatin1(QByteArray(40, 'x').toBase64(
                    QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))),
            400, "invalid_request" },
        { "the confirmed mode named", with(body, "upload_processing_mode", "confirmed_v1"), 400,
            "invalid_request" },
        { "a code without Dero Zaru funding",
            with(with(body, "fp_auth_code", "abc"), "dero_zaru_reservation_id", "r"), 400,
            "invalid_request" },
        { "Dero Zaru funding without a code", with(body, "funding", "dero_zaru"), 400,
            "invalid_request" },
        { "version 2", with(body, "version", 2), 400, "invalid_request" },
        { "live transport", with(body, "transport", "live"), 400, "invalid_request" },
        { "policy not accepted", with(body, "cloud_policy_accepted", false), 400,
            "invalid_request" },
        { "an upper-case transfer id", with(body, "transfer_id", t.transfer_id.toUpper()), 400,
            "invalid_request" },
        { "an upper-case locator hash", with(body, "locator_hash", t.locator_hash.toUpper()), 400,
            "invalid_request" },
        { "a short capability hash",
            with(body, "recipient_capability_hash", t.recipient_capability_hash.left(63)), 400,
            "invalid_request" },
        { "two frames a segment", with(body, "frames_per_segment", 2), 400, "invalid_request" },
        { "a repeated file id",
            with_first_file(
                body, "file_id", body.value("files").toArray().at(1).toObject().value("file_id")),
            400, "invalid_request" },
        { "a size with a leading zero", with_first_file(body, "logical_bytes", "0100"), 400,
            "invalid_request" },
        { "a size as a number", with_first_file(body, "logical_bytes", 100), 400,
            "invalid_request" },
        { "a file above 2^52 bytes", with_first_file(body, "logical_bytes", "4503599627370497"),
            400, "invalid_request" },
        { "a file with an extra key", with_first_file(body, "name", "a.bin"), 400,
            "invalid_request" },
        { "6001 files", with(body, "files", many), 400, "invalid_request" },
        { "an unknown team", with(body, "workspace_id", "team-unknown"), 403,
            "workspace_forbidden" },
        { "funding not offered", body, 403, "cloud_transfers_unavailable",
            [](DevService &s) {
                // Switches off the funding that the base body asks for, since choices() defaults
                // to free_account.
                s.set_cloud_options(QStringLiteral("ada"),
                    QJsonDocument::fromJson(R"({"enabled":{"free_account":false}})").object());
            } },
        { "funding not eligible", body, 403, "cloud_transfers_unavailable",
            [](DevService &s) {
                // Here the funding is not switched off but marked as not eligible in the preview;
                // the create must give the same answer as for funding that is not offered.
                s.set_cloud_options(QStringLiteral("ada"),
                    QJsonDocument::fromJson(
                        R"({"preview":{"funding":{"free_account":{"eligible":false}}}})")
                        .object());
            } },
        { "background mode not offered", with(body, "upload_processing_mode", "background_v1"), 409,
            "cloud_upload_mode_unavailable",
            [](DevService &s) {
                // The list leaves out background_v1, so a mode the service knows is refused with
                // 409 and its own code, not with 400 as a malformed request.
                s.set_cloud_options(QStringLiteral("ada"),
                    QJsonDocument::fromJson(R"({"upload_processing_modes":["confirmed_v1"]})")
                        .object());
            } },
        { "a free total above the free cap", body, 403, "cloud_transfer_limit",
            [](DevService &s) {
                DevCloudSettings c;
                // The files add up to 100 + 0 = 100 bytes, one more than this cap.
                c.free_cap_bytes = 99;
                s.set_cloud_settings(c);
            } },
        { "an inactive subscription", with(body, "funding", "relay_subscription"), 403,
            "cloud_transfer_limit",
            [](DevService &s) {
                DevCloudSettings c;
                // The row also changes the funding to relay_subscription, since the base body does
                // not draw on a subscription.
                c.subscription_active = false;
                s.set_cloud_settings(c);
            } },
        { "storage over the quota", body, 409, "cloud_storage_limit",
            [](DevService &s) {
                DevCloudSettings c;
                // One byte less than the 128 stored bytes that the 100-byte file needs; the create
                // further down succeeds at exactly 128.
                c.storage_quota_bytes = 127;
                s.set_cloud_settings(c);
            } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setup)
            c.setup(service());
        const CloudPeerReply reply = peer.create(eu, cookie, c.body);
        // The raw reply is printed on a mismatch, since the status alone would not tell which rule
        // answered.
        EXPECT_EQ(reply.status, c.status) << reply.raw.constData();
        EXPECT_EQ(code_of(reply), QString::fromLatin1(c.error));
        // An empty dump means nothing is stored under the id. Checking inside the loop pins a
        // leftover on the row that caused it.
        EXPECT_TRUE(dump(t.transfer_id).isEmpty());
        // Undoes what a setup changed; otherwise a cap or a switched-off funding would carry over
        // and refuse the next row for the wrong reason.
        service().set_cloud_options(QStringLiteral("ada"), {});
        service().set_cloud_settings({});
    }

    // These rows keep the valid body and vary what travels around it, so they go through the
    // general call, which takes credentials and content type.
    struct Sent
    {
        const char *name;
        CloudPeerCredentials credentials;
        QByteArray content_type;
        int status;
        const char *error;
    };
    // A cookie that was never opened is answered like no cookie at all. A bearer next to a valid
    // cookie is refused with 400, although the cookie alone would do.
    const QList<Sent> sent = {
        { "a bearer beside the cookie", { cookie, CloudScriptedPeer::make_session_token() },
            "application/json", 400, "unexpected_credentials" },
        { "no cookie", {}, "application/json", 401, "session_expired" },
        { "an ended session", { QStringLiteral("ended"), {} }, "application/json", 401,
            "session_expired" },
        { "a text body", { cookie, {} }, "text/plain", 415, "unsupported_media_type" },
    };
    for (const Sent &c : sent) {
        SCOPED_TRACE(c.name);
        const CloudPeerReply reply = peer.call(eu, "POST",
            QStringLiteral("/api/v1/cloud-transfers"), c.credentials, body, c.content_type);
        EXPECT_EQ(reply.status, c.status) << reply.raw.constData();
        EXPECT_EQ(code_of(reply), QString::fromLatin1(c.error));
        EXPECT_TRUE(dump(t.transfer_id).isEmpty());
    }

    // The quota counts the ciphertext: 100 bytes are one frame of 128 stored bytes.
    DevCloudSettings exact;
    // Equal to the need, not above it: this shows that the quota itself may be filled completely.
    exact.storage_quota_bytes = 128;
    service().set_cloud_settings(exact);
    const CloudPeerReply created = peer.create(eu, cookie, body);
    // Stops the test here on failure, because the checks below read this answer and the stored
    // transfer.
    ASSERT_EQ(created.status, 201) << created.raw.constData();
    const QJsonObject &answer = created.body;
    EXPECT_EQ(answer.value("transfer_id").toString(), t.transfer_id);
    EXPECT_EQ(answer.value("generation"), QJsonValue(1));
    // The answer reports this mode although a request that names it is refused with 400 in the
    // table above.
    EXPECT_EQ(answer.value("upload_processing_mode"), QJsonValue("confirmed_v1"));
    EXPECT_EQ(answer.value("edge_origin").toString(), origin_text(service().cloud_edge_url("EU")));
    EXPECT_EQ(answer.value("max_concurrent_relay_streams"), QJsonValue(4));
    EXPECT_EQ(answer.value("relay_admission_mode"), QJsonValue("free"));
    EXPECT_EQ(answer.value("created_at").toInteger(), kStart);
    // Seven days of 86400 seconds are 604800, the retention set by choices(), so the expiry is
    // 1800604800.
    EXPECT_EQ(answer.value("expires_at").toInteger(), kStart + 7 * kDay);
    EXPECT_EQ(record(t.transfer_id).value("accounted_bytes").toInteger(), 128);

    // The identical create is answered as the first; anything else under the id is refused.
    now += 30;
    // The clock has moved by 30 seconds, so an answer built afresh would carry 1800000030 as its
    // creation time and differ from the first one.
    const CloudPeerReply replayed = peer.create(eu, cookie, body);
    EXPECT_EQ(replayed.status, 201);
    EXPECT_EQ(replayed.body, answer);
    // Taken after the replay, so the refused creates below are measured against the state they
    // met.
    const QJsonObject before = dump(t.transfer_id);
    // Three ways to collide: the same id with a changed body, the same id and body from another
    // account, and a new id that claims the locator hash of an existing transfer. The last has its
    // own code.
    EXPECT_EQ(code_of(peer.create(eu, cookie, with(body, "friendly_name", "Other"))),
        "cloud_transfer_exists");
    EXPECT_EQ(code_of(peer.create(eu, bob_cookie, body)), "cloud_transfer_exists");
    const CloudPeerTransfer other = with_files({ 1 });
    EXPECT_EQ(code_of(peer.create(eu, cookie,
                  with(CloudScriptedPeer::create_body(other, choices()), "locator_hash",
                      t.locator_hash))),
        "cloud_locator_conflict");
    // The first transfer must be untouched by all three, and the new id must not have been stored.
    EXPECT_EQ(dump(t.transfer_id), before);
    EXPECT_TRUE(dump(other.transfer_id).isEmpty());
}

// Takes one code through its states: refused uses, bound to a transfer, freed by a revoke, bound
// to a second one and freed again. The attempt limit is checked last, once the code is free, so
// that nothing but the count can refuse the third create.
TEST_F(CloudServiceTest, DeroZaruCodeIsBoundOnceFreedByRevokeAndCountsAttempts)
{
    DevCloudSettings settings;
    // Transfers a and b use up both attempts and c goes over. If a refusal or the replay were
    // counted too, the create of b would already fail.
    settings.dero_zaru_attempt_limit = 2;
    service().set_cloud_settings(settings);
    const QString code = auth_code(QStringLiteral("res-1"));
    QJsonObject funded = choices(QStringLiteral("dero_zaru"));
    // Code and reservation id travel together and must belong to each other; the first refused row
    // swaps just the reservation.
    funded.insert(QStringLiteral("fp_auth_code"), code);
    funded.insert(QStringLiteral("dero_zaru_reservation_id"), QStringLiteral("res-1"));
    const CloudPeerTransfer a = with_files({ 1000 });
    const CloudPeerTransfer b = with_files({ 1000 });
    const CloudPeerTransfer c = with_files({ 1000 });
    const QJsonObject body_a = CloudScriptedPeer::create_body(a, funded);
    const QJsonObject body_b = CloudScriptedPeer::create_body(b, funded);

    // Refusals first: none binds the code or counts an attempt.
    struct Case
    {
        const char *name;
        QJsonObject body;
    };
    // The pass allows 100000000 raw bytes, so a file of 100000001 is one too many. The last two
    // rows use fresh transfers, so no stored id can interfere.
    const QList<Case> refused = {
        { "another reservation", with(body_a, "dero_zaru_reservation_id", "res-2") },
        { "an unknown code", with(body_a, "fp_auth_code", "not-a-code") },
        { "a pass below the total",
            CloudScriptedPeer::create_body(with_files({ 100000001 }), funded) },
        { "another workspace",
            with(CloudScriptedPeer::create_body(with_files({ 1 }), funded), "workspace_id",
                "team-a") },
    };
    // Gives team-a an empty list of passes, so that workspace has nothing to fund the create with.
    service().set_file_passes(QStringLiteral("team-a"), "[]");
    for (const Case &r : refused) {
        SCOPED_TRACE(r.name);
        const CloudPeerReply reply = peer.create(eu, cookie, r.body);
        EXPECT_EQ(reply.status, 409) << reply.raw.constData();
        // All rows share one code: the reply does not tell the caller which check failed.
        EXPECT_EQ(code_of(reply), "cloud_dero_zaru_unavailable");
    }
    // The body is the one accepted from ada below; only the session differs, so a code does not
    // work for another account.
    EXPECT_EQ(code_of(peer.create(eu, bob_cookie, body_a)), "cloud_dero_zaru_unavailable");
    now += 600; // the reservation's lease has lapsed by the relay's clock
    EXPECT_EQ(code_of(peer.create(eu, cookie, body_a)), "cloud_dero_zaru_unavailable");
    // Turning the clock back makes the lease current again. The create below then works with the
    // same code, which shows that the late try did not spend it.
    now -= 600;

    ASSERT_EQ(peer.create(eu, cookie, body_a).status, 201);
    EXPECT_EQ(
        dump(a.transfer_id).value("dero_zaru").toObject().value("state"), QJsonValue("bound"));
    EXPECT_EQ(peer.create(eu, cookie, body_a).status, 201); // replayed: no second attempt
    // While a holds the code, b is refused even though its own id and files are fine.
    EXPECT_EQ(code_of(peer.create(eu, cookie, body_b)), "cloud_dero_zaru_unavailable");
    EXPECT_TRUE(dump(b.transfer_id).isEmpty());

    // A revoke before the seal gives the code back; the next test shows the opposite once the seal
    // is set.
    EXPECT_EQ(peer.revoke(eu, cookie, a.transfer_id).status, 204);
    EXPECT_EQ(
        dump(a.transfer_id).value("dero_zaru").toObject().value("state"), QJsonValue("freed"));
    ASSERT_EQ(peer.create(eu, cookie, body_b).status, 201);
    // Frees the code again before the third try. Without this, c would be refused because the code
    // is bound, and the limit would not be reached.
    EXPECT_EQ(peer.revoke(eu, cookie, b.transfer_id).status, 204);
    // Two creates were counted on the pass: the third is over its limit.
    const CloudPeerReply third = peer.create(eu, cookie, CloudScriptedPeer::create_body(c, funded));
    EXPECT_EQ(third.status, 409);
    // A code of its own, distinct from the general refusal used above for a bound or unfit code.
    EXPECT_EQ(code_of(third), "cloud_dero_zaru_attempt_limit");
    EXPECT_TRUE(dump(c.transfer_id).isEmpty());
}

// The seal is the point of no return for a code: before it a revoke frees the code, after it the
// state stays used.
TEST_F(CloudServiceTest, DeroZaruCodeIsUsedUpAtTheSeal)
{
    const QString code = auth_code(QStringLiteral("res-9"));
    QJsonObject funded = choices(QStringLiteral("dero_zaru"));
    funded.insert(QStringLiteral("fp_auth_code"), code);
    funded.insert(QStringLiteral("dero_zaru_reservation_id"), QStringLiteral("res-9"));
    // A folder without files has no segments to wait for, so it can be sealed right after the
    // create.
    const CloudPeerTransfer t = folder();
    ASSERT_EQ(peer.create(eu, cookie, CloudScriptedPeer::create_body(t, funded)).status, 201);
    EXPECT_EQ(peer.seal(eu, cookie, t.transfer_id, *CloudScriptedPeer::seal_body(t)).status, 200);
    EXPECT_EQ(dump(t.transfer_id).value("dero_zaru").toObject().value("state"), QJsonValue("used"));
    // A used code is not freed by a revoke and funds nothing more.
    EXPECT_EQ(peer.revoke(eu, cookie, t.transfer_id).status, 204);
    // The transfer can still be dumped after the revoke, which is why its funding state can be
    // checked here.
    EXPECT_EQ(dump(t.transfer_id).value("dero_zaru").toObject().value("state"), QJsonValue("used"));
    // A new folder brings a new transfer id, so the refusal is about the code and not about an id
    // already taken.
    EXPECT_EQ(code_of(peer.create(eu, cookie, CloudScriptedPeer::create_body(folder(), funded))),
        "cloud_dero_zaru_unavailable");
}

// Works through three kinds of transfer: a folder that can be sealed at once, files that still
// lack their bytes, and files that are all empty. Refused seals must leave the dump as it was.
TEST_F(CloudServiceTest, SealRefusalsChangeNothing)
{
    const CloudPeerTransfer t = folder();
    ASSERT_EQ(peer.create(eu, cookie, CloudScriptedPeer::create_body(t, choices())).status, 201);
    // Kept for the whole test, because building a second seal body for the same transfer gives a
    // different one, as the later conflict shows.
    const QJsonObject seal = *CloudScriptedPeer::seal_body(t);
    const QString path = QStringLiteral("/api/v1/cloud-transfers/%1/seal").arg(t.transfer_id);
    const QString manifest = seal.value("encrypted_final_manifest").toString();

    // Carries the origin too, so that a row can send the same request to another region.
    struct Case
    {
        const char *name;
        QUrl origin;
        CloudPeerCredentials credentials;
        QJsonObject body;
        QByteArray content_type;
        int status;
        const char *error;
    };
    // The hash of 64 letters a has a valid form, so it passes the shape check and fails the
    // comparison with the manifest, hence its own code. Another account and another region both
    // get 404, the same answer as for an id that does not exist.
    const QList<Case> cases = {
        { "an extra key", eu, { cookie, {} }, with(seal, "files", QJsonArray()), "application/json",
            400, "invalid_request" },
        { "no generation", eu, { cookie, {} }, with(seal, "generation", QJsonValue::Undefined),
            "application/json", 400, "invalid_request" },
        { "generation 2", eu, { cookie, {} }, with(seal, "generation", 2), "application/json", 400,
            "invalid_request" },
        { "an upper-case hash", eu, { cookie, {} },
            with(seal, "final_commitment_hash",
                seal.value("final_commitment_hash").toString().toUpper()),
            "application/json", 400, "invalid_request" },
        { "a padded manifest", eu, { cookie, {} },
            with(seal, "encrypted_final_manifest", manifest + "="), "application/json", 400,
            "invalid_request" },
        { "the hash of another manifest", eu, { cookie, {} },
            with(seal, "final_commitment_hash", QString(64, u'a')), "application/json", 400,
            "cloud_final_commitment_mismatch" },
        { "a bearer beside the cookie", eu, { cookie, CloudScriptedPeer::make_session_token() },
            seal, "application/json", 400, "unexpected_credentials" },
        { "no cookie", eu, {}, seal, "application/json", 401, "session_expired" },
        { "a text body", eu, { cookie, {} }, seal, "text/plain", 415, "unsupported_media_type" },
        { "another account", eu, { bob_cookie, {} }, seal, "application/json", 404,
            "cloud_transfer_not_found" },
        { "another region", us, { cookie, {} }, seal, "application/json", 404,
            "cloud_transfer_not_found" },
    };
    const QJsonObject before = dump(t.transfer_id);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CloudPeerReply reply
            = peer.call(c.origin, "POST", path, c.credentials, c.body, c.content_type);
        EXPECT_EQ(reply.status, c.status) << reply.raw.constData();
        EXPECT_EQ(code_of(reply), QString::fromLatin1(c.error));
        // Compares the whole dump and not single fields, so a change in any part that the dump
        // shows is caught.
        EXPECT_EQ(dump(t.transfer_id), before);
    }
    // The id is well formed but belongs to no transfer, so it passes the format check and gets the
    // not-found code.
    EXPECT_EQ(code_of(peer.seal(
                  eu, cookie, QStringLiteral("00000000-0000-4000-8000-000000000000"), seal)),
        "cloud_transfer_not_found");
    EXPECT_EQ(peer.seal(eu, cookie, t.transfer_id.toUpper(), seal).status,
        400); // only management ids take any case

    const CloudPeerReply sealed = peer.seal(eu, cookie, t.transfer_id, seal);
    ASSERT_EQ(sealed.status, 200) << sealed.raw.constData();
    EXPECT_EQ(
        sealed.body, (QJsonObject { { "transfer_id", t.transfer_id }, { "status", "sealed" } }));
    // The record holds 3 once sealed; the transfer that still waits for its segments holds 1
    // further down.
    EXPECT_EQ(record(t.transfer_id).value("upload_state"), QJsonValue(3));
    EXPECT_EQ(record(t.transfer_id).value("upload_completed_at").toInteger(), kStart);
    EXPECT_EQ(peer.seal(eu, cookie, t.transfer_id, seal).status, 200); // the identical body again
    const QJsonObject sealed_state = dump(t.transfer_id);
    // A newly built seal for the same transfer is refused, while repeating the first body word for
    // word succeeds. A client that lost the reply must therefore resend the stored body and not
    // build another.
    const CloudPeerReply again
        = peer.seal(eu, cookie, t.transfer_id, *CloudScriptedPeer::seal_body(t));
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(code_of(again), "cloud_transfer_already_sealed");
    EXPECT_EQ(dump(t.transfer_id), sealed_state);

    // Files with bytes wait for their segments, which only the data side stores.
    const CloudPeerTransfer files = with_files({ 1, 0 });
    ASSERT_EQ(
        peer.create(eu, cookie, CloudScriptedPeer::create_body(files, choices())).status, 201);
    const CloudPeerReply incomplete
        = peer.seal(eu, cookie, files.transfer_id, *CloudScriptedPeer::seal_body(files));
    EXPECT_EQ(incomplete.status, 409);
    EXPECT_EQ(code_of(incomplete), "cloud_transfer_incomplete");
    // A null seal shows that the refused body was not kept for later.
    EXPECT_EQ(dump(files.transfer_id).value("seal"), QJsonValue(QJsonValue::Null));
    EXPECT_EQ(record(files.transfer_id).value("upload_state"), QJsonValue(1));

    // Empty files have no segments: they seal at once, each with the initial commitment (the
    // client's own code refuses any other for them).
    const CloudPeerTransfer empty = with_files({ 0, 0 });
    ASSERT_EQ(
        peer.create(eu, cookie, CloudScriptedPeer::create_body(empty, choices())).status, 201);
    const QString first
        = empty.descriptor.value("files").toArray().at(0).toObject().value("file_id").toString();
    // The override gives the first empty file a commitment of 64 sevens. The peer then returns no
    // body, so the wrong value is stopped before anything is sent.
    EXPECT_FALSE(CloudScriptedPeer::seal_body(empty, { { first, QString(64, u'7') } }).has_value());
    const auto empty_seal = CloudScriptedPeer::seal_body(empty);
    ASSERT_TRUE(empty_seal.has_value());
    ASSERT_EQ(peer.seal(eu, cookie, empty.transfer_id, *empty_seal).status, 200);
    EXPECT_EQ(record(empty.transfer_id).value("upload_state"), QJsonValue(3));
    EXPECT_EQ(record(empty.transfer_id).value("delivery_state"), QJsonValue(2));
    // Opens the same manifest text that was sent, using the transfer's own descriptor, job key and
    // locator, to show that the sealed content can be read back by someone who holds these.
    const auto opened = native::cloud_transfer::decrypt_final_manifest(
        QByteArray::fromBase64(empty_seal->value("encrypted_final_manifest").toString().toLatin1(),
            QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals),
        empty.descriptor, empty.job_key, empty.locator);
    ASSERT_TRUE(opened.has_value());
    const QJsonArray sealed_files = opened->value("files").toArray();
    ASSERT_EQ(sealed_files.size(), 2);
    // The count is JSON text, not a number, like the file sizes in the create body.
    EXPECT_EQ(sealed_files.at(0).toObject().value("segment_count"), QJsonValue("0"));
    // With no segment to extend it, the commitment of an empty file stays at its initial 64 zeros.
    EXPECT_EQ(sealed_files.at(1).toObject().value("commitment").toString(), QString(64, u'0'));
}

// The recipient proves access with the locator hash, the capability and the password, then works
// with a session token; the owner's cookie must not be accepted in their place or beside them.
// After the table, the test follows sessions through seal, release and the session limit.
TEST_F(CloudServiceTest, RecipientRoutesRefuseCookiesAndBadProofs)
{
    const CloudPeerTransfer t = folder();
    ASSERT_EQ(peer.create(eu, cookie,
                      CloudScriptedPeer::create_body(t, choices("free_account", "s3cret")))
                  .status,
        201);
    const QString token = CloudScriptedPeer::make_session_token();
    const QString base = QStringLiteral("/api/v1/cloud-transfers/%1").arg(t.transfer_id);
    const QJsonObject proof = CloudScriptedPeer::recipient_body(t, QStringLiteral("s3cret"));
    // The same proof plus the session token, which a receive needs and which a descriptor request
    // does without.
    const QJsonObject receive_body
        = CloudScriptedPeer::recipient_body(t, QStringLiteral("s3cret"), token);
    // The hash has a valid form, so rows using this body get as far as the credentials or the
    // session lookup.
    const QJsonObject saved_body { { "final_commitment_hash", QString(64, u'0') },
        { "verified", true }, { "saved", true } };
    QByteArray wrong_capability = t.recipient_capability;
    // Flips one bit of a copy. Length and encoding stay valid, so the refusal must come from the
    // comparison with 403, whereas the padded capability fails on its form with 400.
    wrong_capability[0] = static_cast<char>(wrong_capability[0] ^ 1);
    const QString wrong_text = QString::fromLatin1(
        wrong_capability.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));

    struct Case
    {
        const char *name;
        QByteArray method;
        QString path;
        CloudPeerCredentials credentials;
        std::optional<QJsonObject> body;
        int status;
        const char *error;
    };
    // The cookie rows carry an otherwise suitable proof or bearer, so the cookie is what gets them
    // refused. An unknown token is answered differently by route: 401 for the inventory, 409 for
    // saved.
    const QList<Case> cases = {
        { "a cookie on bootstrap", "GET",
            QStringLiteral("/api/v1/cloud-transfers/%1/bootstrap").arg(t.locator_hash),
            { cookie, {} }, {}, 400, "unexpected_credentials" },
        { "a cookie on descriptor", "POST", base + "/descriptor", { cookie, {} }, proof, 400,
            "unexpected_credentials" },
        { "a cookie on receive", "POST", base + "/receive", { cookie, {} }, receive_body, 400,
            "unexpected_credentials" },
        { "a cookie on release", "POST", base + "/receive/release", { cookie, token }, proof, 400,
            "unexpected_credentials" },
        { "a cookie on inventory", "GET", base + "/inventory", { cookie, token }, {}, 400,
            "unexpected_credentials" },
        { "a cookie on saved", "POST", base + "/saved", { cookie, token }, saved_body, 400,
            "unexpected_credentials" },
        { "an upper-case locator hash", "GET",
            QStringLiteral("/api/v1/cloud-transfers/%1/bootstrap").arg(t.locator_hash.toUpper()),
            {}, {}, 400, "invalid_request" },
        { "an unknown locator hash", "GET",
            QStringLiteral("/api/v1/cloud-transfers/%1/bootstrap").arg(QString(64, u'b')), {}, {},
            404, "cloud_transfer_not_found" },
        { "no password", "POST", base + "/descriptor", {}, CloudScriptedPeer::recipient_body(t, {}),
            403, "cloud_transfer_password_required" },
        { "a wrong password", "POST", base + "/descriptor", {},
            CloudScriptedPeer::recipient_body(t, "guess"), 403,
            "cloud_transfer_password_required" },
        { "a wrong capability", "POST", base + "/descriptor", {},
            with(proof, "recipient_capability", wrong_text), 403, "cloud_recipient_forbidden" },
        { "another locator hash", "POST", base + "/descriptor", {},
            with(proof, "locator_hash", QString(64, u'c')), 403, "cloud_recipient_forbidden" },
        { "a padded capability", "POST", base + "/descriptor", {},
            with(proof, "recipient_capability", t.recipient_capability_text + "="), 400,
            "invalid_request" },
        { "a descriptor request without password key", "POST", base + "/descriptor", {},
            with(proof, "password", QJsonValue::Undefined), 400, "invalid_request" },
        { "a short session token", "POST", base + "/receive", {},
            with(receive_body, "session_token", token.left(42)), 400, "invalid_request" },
        { "a receive without token", "POST", base + "/receive", {}, proof, 400, "invalid_request" },
        { "a receive with a wrong capability", "POST", base + "/receive", {},
            with(receive_body, "recipient_capability", wrong_text), 403,
            "cloud_recipient_forbidden" },
        { "inventory without bearer", "GET", base + "/inventory", {}, {}, 401,
            "cloud_receive_session_invalid" },
        { "inventory of an unknown token", "GET", base + "/inventory", { {}, token }, {}, 401,
            "cloud_receive_session_invalid" },
        { "inventory with a query", "GET", base + "/inventory?limit=1", { {}, token }, {}, 400,
            "invalid_request" },
        { "saved of an unknown token", "POST", base + "/saved", { {}, token }, saved_body, 409,
            "cloud_receive_session_unknown" },
    };
    const QJsonObject before = dump(t.transfer_id);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CloudPeerReply reply = peer.call(eu, c.method, c.path, c.credentials, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.raw.constData();
        EXPECT_EQ(code_of(reply), QString::fromLatin1(c.error));
        // Failed proofs must not show up in the stored state either: no session is opened by a
        // refused receive.
        EXPECT_EQ(dump(t.transfer_id), before);
    }
    // Releasing a token that was never received is no error; the reply just reports it as
    // unavailable.
    EXPECT_EQ(peer.release(eu, t, token, "s3cret").body.value("status"), QJsonValue("unavailable"));

    // A live session before the seal: inventory and saved wait for it.
    ASSERT_EQ(peer.receive(eu, t, token, "s3cret").status, 200);
    // The token is accepted by now, as the receive above opened its session; the missing seal is
    // what stops both requests.
    EXPECT_EQ(code_of(peer.final_inventory(eu, t.transfer_id, token)), "cloud_transfer_not_sealed");
    EXPECT_EQ(code_of(peer.saved(eu, t.transfer_id, token, QString(64, u'0'))),
        "cloud_transfer_not_sealed");
    const QJsonObject seal = *CloudScriptedPeer::seal_body(t);
    ASSERT_EQ(peer.seal(eu, cookie, t.transfer_id, seal).status, 200);
    const QJsonObject sealed = dump(t.transfer_id);
    // Same request as before the seal, but now there is a hash to compare with, so the answer
    // changes from not sealed to a mismatch.
    const CloudPeerReply mismatch = peer.saved(eu, t.transfer_id, token, QString(64, u'0'));
    EXPECT_EQ(mismatch.status, 409);
    EXPECT_EQ(code_of(mismatch), "cloud_final_commitment_mismatch");
    // A client may not report a save it has not verified: the flag set to false is refused as a
    // bad request.
    EXPECT_EQ(
        peer.call(eu, "POST", base + "/saved", { {}, token }, with(saved_body, "verified", false))
            .status,
        400);
    EXPECT_EQ(dump(t.transfer_id), sealed);

    // Sessions: a token is one transfer's, a released one stays released, and the count is capped.
    const CloudPeerTransfer other = folder();
    ASSERT_EQ(
        peer.create(eu, cookie, CloudScriptedPeer::create_body(other, choices())).status, 201);
    // The token already belongs to the first transfer, and this refused try must not take one of
    // the two places counted below.
    EXPECT_EQ(code_of(peer.receive(eu, other, token)), "cloud_receive_session_conflict");
    EXPECT_EQ(peer.release(eu, t, token, "s3cret").body.value("status"), QJsonValue("released"));
    // Even with the right password a released token does not come back to life; a recipient needs
    // a new one.
    EXPECT_EQ(code_of(peer.receive(eu, t, token, "s3cret")), "cloud_receive_session_released");
    DevCloudSettings settings;
    // Two places are filled by the next two receives. Repeating the second token must not need a
    // third place, or it would be refused as well.
    settings.receive_session_limit = 2;
    service().set_cloud_settings(settings);
    ASSERT_EQ(peer.receive(eu, other, CloudScriptedPeer::make_session_token()).status, 200);
    const QString second = CloudScriptedPeer::make_session_token();
    ASSERT_EQ(peer.receive(eu, other, second).status, 200);
    EXPECT_EQ(peer.receive(eu, other, second).status, 200); // the same live token again
    const QJsonObject full = dump(other.transfer_id);
    const CloudPeerReply limited = peer.receive(eu, other, CloudScriptedPeer::make_session_token());
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(code_of(limited), "cloud_receive_session_limit");
    EXPECT_EQ(dump(other.transfer_id), full);
    // The count comes from the dump taken before the refused receive, which the check above found
    // unchanged.
    EXPECT_EQ(full.value("receive_sessions").toObject().value("live"), QJsonValue(2));
    // The dump names tokens by a short digest only.
    EXPECT_FALSE(QJsonDocument(full).toJson().contains(second.toLatin1()));
}

} // namespace dev_service_cloud_test
} // namespace vorlen::devservice::test
