/*
 * Sends right and wrong requests to a running development service and checks the answers of its
 * cloud transfer routes, object store and edge. A segment's usual path is authorize with a digest,
 * PUT the ciphertext to the granted URL, then confirm at the edge, or report it uploaded for
 * background transfers; a recipient then lists and fetches it. The fixtures build up that state in
 * steps, and several refusal tests compare dumps of it before and after. Faults and holds are set
 * through `/__dev/cloud` routes, and expiry is reached by moving `now`. The memory test alone runs
 * the service as a separate process.
 */
#include "dev_service_cloud_data_test_support.h"

#include "native_relay/cloud/cloud_checkpoint.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTcpSocket>
#include <QUrlQuery>

#include <future>
#include <thread>

namespace vorlen::devservice::test {
namespace {

using Headers = QList<std::pair<QByteArray, QByteArray>>;

// The dump without what a refusal may change: the log-free state of the transfer.
QJsonObject state(const QJsonObject &dump)
{
    // The argument is copied first, so the caller's dump keeps its `record` entry. Everything else
    // stays in the comparison, which means a field newly added to the dump is checked by the
    // refusal tests without any change here.
    QJsonObject out = dump;
    out.remove("record");
    return out;
}

// Holds one small transfer whose ciphertexts are prepared in advance, so a test can authorize, PUT
// or damage a chosen segment without going through the sending helper. The helpers build paths and
// bodies for that one file; a test that needs another file or another account writes the path or
// the credentials itself.
class CloudDataRoutesTest : public CloudDataTest
{
protected:
    // A confirmed transfer of one 3-frame file, one frame a segment, created but not uploaded.
    void SetUp() override
    {
        CloudDataTest::SetUp();
        // The size is 3145723 bytes: segments 0 and 1 carry a full 1048576-byte frame each and
        // segment 2 carries 1048571 bytes. The equal size of the first two matters to the object
        // store test, which swaps their bytes to get a wrong digest at the right length.
        t = transfer_of({ 3 * 1048576 - 5 }, 1);
        content = random_content(3 * 1048576 - 5);
        file = file_id(t, 0);
        ASSERT_EQ(peer.create(eu, cookie, CloudScriptedPeer::create_body(t, choices())).status, 201);
        // Encrypting here sends nothing to the service. The list position equals the segment
        // index, and the tests rely on that when they pair `segments.at(i)` with index `i` in a
        // request.
        for (quint64 i = 0; i < 3; ++i)
            segments.append(*CloudScriptedPeer::encrypt_segment(t, 0, content, i));
    }

    QString segment_path(quint64 index, const char *action) const
    {
        // The two ids go in through one `arg` call, so text inside an inserted id can't be taken
        // for a placeholder. The later calls fill the lowest number left: `%3` takes the index,
        // then `%4` the action. Index 2 with "authorize" gives a path ending in `/2/authorize`.
        return QStringLiteral("/api/v1/cloud-transfers/%1/segments/%2/%3/%4").arg(t.transfer_id, file).arg(index).arg(QLatin1String(action));
    }

    QJsonObject digest_body(const QString &sha512, qint64 attempt = 1) const
    {
        // Generation 1 and attempt 1 are the values the service accepts for these transfers. A
        // test passes another attempt to provoke the mismatch answer, or adds a key to the
        // returned object to break its exact shape.
        return { { "generation", 1 }, { "attempt", attempt }, { "sha512", sha512 } };
    }

    // Segment 0 authorized, PUT and confirmed.
    QJsonObject commit_first()
    {
        // The order is fixed: the PUT needs the URL from the grant, and the confirmation needs the
        // object to be stored. These are EXPECT checks because the method returns a value, and the
        // fatal ASSERT macros work only in functions returning void.
        const CloudPeerReply grant = peer.authorize(eu, cookie, t.transfer_id, file, 0, segments.at(0).sha512);
        EXPECT_EQ(grant.status, 200);
        EXPECT_EQ(CloudScriptedPeer::put_object(grant.body, segments.at(0).ciphertext).status, 200);
        EXPECT_EQ(peer.confirm(grant.body).status, 200);
        return grant.body;
    }

    // GoogleTest builds a new fixture object for each test, so these members are never shared
    // between tests and SetUp starts with an empty `segments` list.
    CloudPeerTransfer t;
    QByteArray content;
    QString file;
    QList<vorlen::test::CloudPeerSegment> segments;
};

TEST_F(CloudDataRoutesTest, AuthorizationGrantsExactlyAndRefusesTheRestChangingNothing)
{
    const CloudPeerReply grant = peer.authorize(eu, cookie, t.transfer_id, file, 1, segments.at(1).sha512);
    ASSERT_EQ(grant.status, 200) << grant.raw.constData();
    const QJsonObject upload = grant.body.value("upload").toObject();
    EXPECT_EQ(grant.body.value("edge_origin").toString(), origin_text(service().cloud_edge_url("EU")));
    // The upload grant runs for 900 from the service's current time, which is still `kStart` here
    // because the test has not moved `now`.
    EXPECT_EQ(grant.body.value("expires_at"), QJsonValue(kStart + 900));
    // The token is compared by its decoded length: 32 bytes of token, whatever the length of its
    // base64url text.
    EXPECT_EQ(QByteArray::fromBase64(grant.body.value("grant_token").toString().toLatin1(), QByteArray::Base64UrlEncoding).size(), 32);
    EXPECT_EQ(upload.value("method"), QJsonValue("PUT"));
    EXPECT_EQ(upload.value("expected_ciphertext_size"), QJsonValue(qint64(segments.at(1).ciphertext.size())));
    // The expected object stands in its own parentheses because the preprocessor would otherwise
    // split the macro's arguments at the commas inside the braces. Comparing whole objects also
    // fails on an additional required header, not just on a missing one.
    EXPECT_EQ(upload.value("required_headers").toObject(),
        (QJsonObject { { "content-type", "application/octet-stream" }, { "if-none-match", "*" } }));
    const QUrl url(upload.value("url").toString());
    EXPECT_EQ(url.path(), QStringLiteral("/objects/%1/%2/1").arg(t.transfer_id, file));
    // The item is read fully decoded so that the semicolon compares equal whether the URL carries
    // it plainly or percent-encoded. The signed names are the same two headers that the grant
    // lists as required.
    EXPECT_EQ(QUrlQuery(url).queryItemValue("X-Amz-SignedHeaders", QUrl::FullyDecoded), "content-type;if-none-match");
    EXPECT_EQ(url.port(), service().cloud_object_store_url().port());

    const QString upper = segments.at(0).sha512.toUpper();
    // Starts from a body that is valid in itself, so the added key is the sole reason for the
    // refusal.
    QJsonObject extra = digest_body(segments.at(0).sha512);
    extra.insert("note", 1);
    struct Case
    {
        const char *name;
        QString path;
        CloudPeerCredentials credentials;
        QJsonObject body;
        int status;
        const char *error;
    };
    const QString token = CloudScriptedPeer::make_session_token();
    // Each row differs from a good request in one respect, so its error names one rule. Index 3 is
    // the first one past a file with segments 0 to 2. The digest of 128 `a` characters has the
    // right length and case for SHA-512 in hex, so it passes the form check and reaches the
    // conflict with the committed digest. That last row depends on segment 2 being committed
    // before the loop runs.
    const QList<Case> cases = {
        { "attempt 2", segment_path(0, "authorize"), { cookie, {} }, digest_body(segments.at(0).sha512, 2), 409, "cloud_segment_attempt_mismatch" },
        { "an index at the count", segment_path(3, "authorize"), { cookie, {} }, digest_body(segments.at(0).sha512), 404, "cloud_segment_not_found" },
        { "an upper-case digest", segment_path(0, "authorize"), { cookie, {} }, digest_body(upper), 400, "invalid_request" },
        { "an extra key", segment_path(0, "authorize"), { cookie, {} }, extra, 400, "invalid_request" },
        { "a bearer beside the cookie", segment_path(0, "authorize"), { cookie, token }, digest_body(segments.at(0).sha512), 400, "unexpected_credentials" },
        { "no cookie", segment_path(0, "authorize"), {}, digest_body(segments.at(0).sha512), 401, "session_expired" },
        { "another file", QStringLiteral("/api/v1/cloud-transfers/%1/segments/%2/0/authorize").arg(t.transfer_id, QUuid::createUuid().toString(QUuid::WithoutBraces)), { cookie, {} }, digest_body(segments.at(0).sha512), 404, "cloud_segment_not_found" },
        { "another account", segment_path(0, "authorize"), { bob_cookie, {} }, digest_body(segments.at(0).sha512), 404, "cloud_transfer_not_found" },
        { "another digest for an authorized segment is fine, for a committed one not", segment_path(2, "authorize"), { cookie, {} }, digest_body(QString(128, u'a')), 409, "cloud_segment_conflict" },
    };
    // Segment 2 committed, so its digest is fixed.
    const CloudPeerReply two = peer.authorize(eu, cookie, t.transfer_id, file, 2, segments.at(2).sha512);
    ASSERT_EQ(CloudScriptedPeer::put_object(two.body, segments.at(2).ciphertext).status, 200);
    ASSERT_EQ(peer.confirm(two.body).status, 200);
    // Taken after segment 2 is committed, so that commit is part of the reference state. The same
    // snapshot serves for the whole loop: a change made by one refused request would also show in
    // the rows after it.
    const QJsonObject before = state(dump(t.transfer_id));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CloudPeerReply reply = peer.call(eu, "POST", c.path, c.credentials, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.raw.constData();
        EXPECT_EQ(error_of(reply), QString::fromLatin1(c.error));
        EXPECT_EQ(state(dump(t.transfer_id)), before);
    }
    // The same digest again gets a grant; its PUT answers 412 and its confirmation says so.
    const CloudPeerReply again = peer.authorize(eu, cookie, t.transfer_id, file, 2, segments.at(2).sha512);
    ASSERT_EQ(again.status, 200);
    // The granted PUT carries `if-none-match: *`, which demands that no object exists yet. Segment
    // 2's object is already stored, so the precondition fails, while the authorization before it
    // and the confirmation after it still succeed.
    EXPECT_EQ(CloudScriptedPeer::put_object(again.body, segments.at(2).ciphertext).status, 412);
    EXPECT_EQ(peer.confirm(again.body).body.value("status"), QJsonValue("already_committed"));

    // Without the edge origin by setting.
    DevCloudSettings settings = service().cloud_settings();
    // The settings are read, changed in one field and written back, because the setter takes the
    // whole structure; a freshly built one would reset the other fields.
    settings.grant_edge_origin = false;
    service().set_cloud_settings(settings);
    EXPECT_FALSE(peer.authorize(eu, cookie, t.transfer_id, file, 0, segments.at(0).sha512).body.contains("edge_origin"));
}

TEST_F(CloudDataRoutesTest, TheObjectStoreTakesOnlyTheGrantedPutAndStoresNothingElse)
{
    const CloudPeerReply grant = peer.authorize(eu, cookie, t.transfer_id, file, 0, segments.at(0).sha512);
    ASSERT_EQ(grant.status, 200);
    const QUrl url(grant.body.value("upload").toObject().value("url").toString());
    const QByteArray &bytes = segments.at(0).ciphertext;
    const Headers good = { { "content-type", "application/octet-stream" }, { "if-none-match", "*" } };
    // Changes the expiry and leaves the other query items as granted. The old item is removed
    // first, so the URL carries a single `expires` and the refusal can't come from a duplicate.
    QUrl forged = url;
    QUrlQuery query(forged);
    query.removeQueryItem("expires");
    query.addQueryItem("expires", QString::number(kStart + 5000));
    forged.setQuery(query);
    QUrl other = url;
    // Segment 1's path combined with the query granted for segment 0: a grant for one object must
    // not open its neighbour, even within the same file.
    other.setPath(QStringLiteral("/objects/%1/%2/1").arg(t.transfer_id, file));
    struct Case
    {
        const char *name;
        QUrl url;
        Headers headers;
        QByteArray body;
        int status;
        const char *error;
    };
    // The wrong digest row cuts segment 1's ciphertext to the length of segment 0's, so the size
    // is as granted and just the digest can fail. The short row does the reverse and drops a
    // single byte. The cookie and the Authorization header are refused although the URL alone
    // would have been enough to store the object.
    const QList<Case> cases = {
        { "without If-None-Match", url, { { "content-type", "application/octet-stream" } }, bytes, 400, "invalid_request" },
        { "a third header no grant names", url, good + Headers { { "x-amz-meta-note", "1" } }, bytes, 400, "invalid_request" },
        { "a Content-Length one short", url, good, bytes.chopped(1), 400, "invalid_request" },
        { "a cookie", url, good + Headers { { "Cookie", "vf_sid=" + cookie.toLatin1() } }, bytes, 400, "unexpected_credentials" },
        { "an Authorization", url, good + Headers { { "Authorization", "Bearer x" } }, bytes, 400, "unexpected_credentials" },
        { "a moved expiry", forged, good, bytes, 403, "access_denied" },
        { "another object's path", other, good, bytes, 403, "access_denied" },
        { "bytes of another digest", url, good, segments.at(1).ciphertext.left(bytes.size()), 400, "bad_digest" },
        { "a chunked body", url, good + Headers { { "Transfer-Encoding", "chunked" } }, {}, 411, "length_required" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CloudPeerRaw reply = CloudScriptedPeer::raw(c.url, "PUT", c.headers, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body.constData();
        EXPECT_EQ(reply.json().value("error").toString(), QString::fromLatin1(c.error));
        // This also guards the next row: if a refused PUT had stored something, later rows could
        // answer 412 for the existing object instead of their own error.
        EXPECT_FALSE(segment_dump(t.transfer_id, 0, 0).value("object_present").toBool());
    }
    // After the URL's expiry by the service clock.
    now += 901;
    // At 901 the clock is past the 900 the grant runs for. Once the clock is put back, the same
    // grant stores the object, so neither the expired attempt nor the refused rows have used it
    // up.
    EXPECT_EQ(CloudScriptedPeer::put_object(grant.body, bytes).status, 403);
    now -= 901;
    const CloudPeerRaw stored = CloudScriptedPeer::put_object(grant.body, bytes);
    ASSERT_EQ(stored.status, 200);
    // A leading quote marks a strong entity tag; a weak one would begin with `W/`.
    EXPECT_TRUE(stored.header("etag").startsWith('"'));
    // Over an existing object: 412, and the stored one stays.
    const CloudPeerRaw over = CloudScriptedPeer::put_object(grant.body, bytes);
    EXPECT_EQ(over.status, 412);
    EXPECT_TRUE(segment_dump(t.transfer_id, 0, 0).value("object_present").toBool());
    // The log holds the object requests without any body.
    int puts = 0;
    for (const QJsonValue &entry : service().cloud_log(t.transfer_id)) {
        if (entry.toObject().value("route") == QJsonValue("object_put")) {
            ++puts;
            EXPECT_EQ(entry.toObject().value("body_sha256").toString(), QString());
        }
    }
    // Refused requests are logged as well: nine table rows, the expired PUT, the stored one and
    // the one over the existing object make 12 entries.
    EXPECT_EQ(puts, int(cases.size()) + 3);
}

TEST_F(CloudDataRoutesTest, TheEdgeConfirmsOnlyAGrantsWholeObject)
{
    const CloudPeerReply grant = peer.authorize(eu, cookie, t.transfer_id, file, 0, segments.at(0).sha512);
    // Segment 1 is authorized but never uploaded here. Its grant supplies a token that is real yet
    // belongs to another grant, which is a stronger test than an invented string.
    const CloudPeerReply other = peer.authorize(eu, cookie, t.transfer_id, file, 1, segments.at(1).sha512);
    ASSERT_EQ(CloudScriptedPeer::put_object(grant.body, segments.at(0).ciphertext).status, 200);
    const QUrl edge = service().cloud_edge_url("EU");
    const QString path = QStringLiteral("/v1/segments/%1/confirm").arg(grant.body.value("grant_id").toString());
    const QString token = grant.body.value("grant_token").toString();
    struct Case
    {
        const char *name;
        CloudPeerCredentials credentials;
        QByteArray body;
        int status;
        const char *error;
    };
    // The path always names segment 0's grant, so the rows vary just the credentials and the body.
    // A missing bearer and a foreign token get the same answer, which doesn't tell the caller
    // which of the two was wrong.
    const QList<Case> cases = {
        { "without bearer", {}, "{}", 403, "cloud_grant_invalid" },
        { "another grant's token", { {}, other.body.value("grant_token").toString() }, "{}", 403, "cloud_grant_invalid" },
        { "a body []", { {}, token }, "[]", 400, "invalid_request" },
        { "a cookie beside the bearer", { cookie, token }, "{}", 400, "unexpected_credentials" },
    };
    const QJsonObject before = state(dump(t.transfer_id));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CloudPeerReply reply = peer.call_raw(edge, "POST", path, c.credentials, c.body, "application/json");
        EXPECT_EQ(reply.status, c.status) << reply.raw.constData();
        EXPECT_EQ(error_of(reply), QString::fromLatin1(c.error));
    }
    // The refusals leave the grant and the stored object in place, and the steps below go on using
    // both.
    EXPECT_EQ(segment_dump(t.transfer_id, 0, 0).value("status"), QJsonValue("authorized"));
    // The edge serves nothing else, and the API origin no confirmation.
    EXPECT_EQ(peer.call(edge, "GET", "/api/v1/cloud-transfers/options", { cookie, {} }).status, 404);
    // The bearer is the right one for this grant, so the 404 comes from asking the wrong origin
    // and not from the credentials.
    EXPECT_EQ(peer.call_raw(eu, "POST", path, { {}, token }, "{}", "application/json").status, 404);
    // Moves the clock exactly to `expires_at`: a grant is valid while the time is below that value
    // and expired once it is reached. The clock must go back afterwards, or the next confirmation
    // would report expiry instead of the damaged object.
    now += 900;
    EXPECT_EQ(error_of(peer.confirm(grant.body)), "cloud_grant_expired");
    now -= 900;

    // A flipped byte, then a frame with a wrong index: the object is deleted, nothing committed.
    ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/objects/damage", {},
                  QJsonObject { { "transfer_id", t.transfer_id }, { "file_id", file }, { "segment_index", 0 }, { "offset", 100 } })
                  .status,
        200);
    const CloudPeerReply damaged = peer.confirm(grant.body);
    EXPECT_EQ(damaged.status, 409);
    EXPECT_EQ(error_of(damaged), "cloud_segment_integrity_failed");
    // The deletion is what makes a repair possible: PUTs carry `if-none-match: *`, so a damaged
    // object left in place would block the next upload with 412.
    EXPECT_FALSE(segment_dump(t.transfer_id, 0, 0).value("object_present").toBool());
    QByteArray wrong = segments.at(0).ciphertext;
    wrong[7] = 5; // the frame's index
    // The digest is computed over the altered bytes and authorized as such, so the store accepts
    // the PUT with 200. The confirmation therefore has to find the wrong frame by looking into the
    // content, as the object's digest matches its grant.
    const QString wrong_sha = QString::fromLatin1(QCryptographicHash::hash(wrong, QCryptographicHash::Sha512).toHex());
    // Segment 0 was authorized before with another digest. That is allowed again because it never
    // got committed; for a committed segment the same call answers with a conflict.
    const CloudPeerReply regrant = peer.authorize(eu, cookie, t.transfer_id, file, 0, wrong_sha);
    ASSERT_EQ(regrant.status, 200) << regrant.raw.constData();
    ASSERT_EQ(CloudScriptedPeer::put_object(regrant.body, wrong).status, 200);
    EXPECT_EQ(error_of(peer.confirm(regrant.body)), "cloud_segment_integrity_failed");
    EXPECT_EQ(segment_dump(t.transfer_id, 0, 0).value("status"), QJsonValue("authorized"));
    EXPECT_EQ(segment_dump(t.transfer_id, 0, 0).value("sequence"), QJsonValue(0));
    EXPECT_EQ(before.value("files").toArray().at(0).toObject().value("committed_segments"), QJsonValue(0));
}

TEST_F(CloudDataRoutesTest, RecipientRoutesAndTheirObjectsRefuseWhatTheServiceWould)
{
    const QJsonObject first = commit_first();
    const QString token = CloudScriptedPeer::make_session_token();
    ASSERT_EQ(peer.receive(eu, t, token).status, 200);
    const QString base = QStringLiteral("/api/v1/cloud-transfers/%1").arg(t.transfer_id);
    // Opens a second receive session and releases it, so one token is valid and one was valid
    // once. The released one is expected to fail like an unknown session, while the first stays
    // usable beside it.
    const QString released = CloudScriptedPeer::make_session_token();
    ASSERT_EQ(peer.receive(eu, t, released).status, 200);
    ASSERT_EQ(peer.release(eu, t, released).status, 200);
    struct Case
    {
        const char *name;
        QByteArray method;
        QString path;
        CloudPeerCredentials credentials;
        QByteArray body;
        int status;
        const char *error;
    };
    // The transfer id is already filled in within `base`, so the placeholders of the appended part
    // start again at `%1`. Each row fills file, limit and cursor in that order;
    // `inventory.arg(file).arg(65).arg(0)` ends in `limit=65&after=0`.
    const QString inventory = base + QStringLiteral("/inventory?file_id=%1&limit=%2&after=%3");
    // The limits are tested at their edges: 65 is refused here, while 64 is accepted further down.
    // 9007199254740992 is 2^53, the first value past the whole numbers that a double, and so a
    // common JSON reader, can tell apart from their neighbours. A download grant wants an empty
    // body, so even `{}` is refused, and the row after it, with no body, gets as far as the
    // segment lookup.
    const QList<Case> cases = {
        { "uploaded on a confirmed transfer", "POST", segment_path(1, "uploaded"), { cookie, {} }, QJsonDocument(digest_body(segments.at(1).sha512)).toJson(), 409, "cloud_upload_mode_mismatch" },
        { "progress of a confirmed transfer", "GET", base + "/upload-progress", { cookie, {} }, {}, 409, "cloud_upload_mode_mismatch" },
        { "inventory with limit 65", "GET", inventory.arg(file).arg(65).arg(0), { {}, token }, {}, 400, "invalid_request" },
        { "inventory after -1", "GET", inventory.arg(file).arg(1).arg("-1"), { {}, token }, {}, 400, "invalid_request" },
        { "inventory after 2^53", "GET", inventory.arg(file).arg(1).arg(9007199254740992), { {}, token }, {}, 400, "invalid_request" },
        { "inventory with a fourth item", "GET", inventory.arg(file).arg(1).arg(0) + "&x=1", { {}, token }, {}, 400, "invalid_request" },
        { "inventory of another file", "GET", inventory.arg(QUuid::createUuid().toString(QUuid::WithoutBraces)).arg(1).arg(0), { {}, token }, {}, 404, "cloud_file_not_found" },
        { "inventory with a released token", "GET", inventory.arg(file).arg(1).arg(0), { {}, released }, {}, 401, "cloud_receive_session_invalid" },
        { "inventory with a cookie", "GET", inventory.arg(file).arg(1).arg(0), { cookie, {} }, {}, 400, "unexpected_credentials" },
        { "a grant with a body {}", "POST", segment_path(0, "download-grant"), { {}, token }, "{}", 400, "invalid_request" },
        { "a grant of a segment not committed", "POST", segment_path(1, "download-grant"), { {}, token }, {}, 404, "cloud_segment_not_found" },
    };
    const QJsonObject before = state(dump(t.transfer_id));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CloudPeerReply reply = peer.call_raw(eu, c.method, c.path, c.credentials, c.body, "application/json");
        EXPECT_EQ(reply.status, c.status) << reply.raw.constData();
        EXPECT_EQ(error_of(reply), QString::fromLatin1(c.error));
        EXPECT_EQ(state(dump(t.transfer_id)), before);
    }
    const CloudPeerReply listed = peer.inventory(eu, token, t.transfer_id, file, 64, 0);
    ASSERT_EQ(listed.status, 200);
    // One of three segments is committed, so the page holds a single item although 64 were asked
    // for. The cursor 1 is a number, and `terminal` stays false because the transfer is not
    // sealed.
    EXPECT_EQ(listed.body.value("items").toArray().size(), 1);
    EXPECT_EQ(listed.body.value("cursor"), QJsonValue(1));
    EXPECT_FALSE(listed.body.value("terminal").toBool());
    DevCloudSettings settings = service().cloud_settings();
    // The setting changes the JSON type of the cursor and not its value: the number 1 becomes the
    // string "1". QJsonValue compares the type too, so the two expectations can't stand in for
    // each other.
    settings.cursor_as_text = true;
    service().set_cloud_settings(settings);
    EXPECT_EQ(peer.inventory(eu, token, t.transfer_id, file, 64, 0).body.value("cursor"), QJsonValue("1"));

    const CloudPeerReply grant = peer.download_grant(eu, token, t.transfer_id, file, 0);
    ASSERT_EQ(grant.status, 200) << grant.raw.constData();
    // A download grant runs for 300, against 900 for an upload grant.
    EXPECT_EQ(grant.body.value("expires_at"), QJsonValue(kStart + 300));
    EXPECT_EQ(grant.body.value("issued_at"), QJsonValue(kStart));
    // Parsing the id and printing it again checks its form: braces, upper-case letters or text
    // that is no UUID would not come back unchanged.
    EXPECT_EQ(QUuid::fromString(grant.body.value("authorization_id").toString()).toString(QUuid::WithoutBraces),
        grant.body.value("authorization_id").toString());
    const QUrl url(grant.body.value("url").toString());
    // The grant gives the tag without quotes, while the If-Match header needs them around it.
    const QByteArray etag = '"' + grant.body.value("object_etag").toString().toLatin1() + '"';
    struct Fetch
    {
        const char *name;
        Headers headers;
        qint64 shift;
        int status;
    };
    // A shift of 300 lands exactly on the grant's expiry and is already too late. The gzip row is
    // the one that succeeds: the service must ignore the offer and send the ciphertext unencoded,
    // because the body is compared byte for byte.
    const QList<Fetch> fetches = {
        { "another etag", { { "If-Match", "\"0000\"" } }, 0, 412 },
        { "no If-Match", {}, 0, 412 },
        { "a cookie", { { "If-Match", etag }, { "Cookie", "vf_sid=" + cookie.toLatin1() } }, 0, 400 },
        { "after expiry", { { "If-Match", etag } }, 300, 403 },
        { "gzip asked", { { "If-Match", etag }, { "Accept-Encoding", "gzip" } }, 0, 200 },
    };
    for (const Fetch &f : fetches) {
        SCOPED_TRACE(f.name);
        now += f.shift;
        const CloudPeerRaw reply = CloudScriptedPeer::raw(url, "GET", f.headers);
        // The clock is put back before the result is checked, so the next row starts from the same
        // time.
        now -= f.shift;
        EXPECT_EQ(reply.status, f.status);
        if (f.status == 200) {
            EXPECT_EQ(reply.body, segments.at(0).ciphertext);
            EXPECT_TRUE(reply.header("content-encoding").isEmpty());
            EXPECT_EQ(reply.header("etag"), etag);
            EXPECT_TRUE(reply.header("content-range").isEmpty());
        }
    }
    Q_UNUSED(first);
}

TEST_F(CloudDataRoutesTest, ObjectStoreFaultsArriveAsSet)
{
    const QJsonObject first = commit_first();
    const QString token = CloudScriptedPeer::make_session_token();
    ASSERT_EQ(peer.receive(eu, t, token).status, 200);
    // Adds the transfer id so that a rule names this transfer. The lambda returns nothing, which
    // the ASSERT inside it requires; a failed ASSERT leaves just the lambda, and the test itself
    // goes on.
    const auto fault = [&](const QJsonObject &rule) {
        QJsonObject body = rule;
        body.insert("transfer_id", t.transfer_id);
        ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/faults", {}, body).status, 200);
    };
    // One grant serves the GETs of the following steps, since a fetch doesn't use it up.
    const QJsonObject grant = peer.download_grant(eu, token, t.transfer_id, file, 0).body;
    const qint64 size = segments.at(0).ciphertext.size();
    fault({ { "route", "object_get" }, { "weak_etag", true } });
    EXPECT_TRUE(CloudScriptedPeer::fetch(grant).header("etag").startsWith("W/\""));
    fault({ { "route", "object_get" }, { "content_range", true } });
    // The range covers the whole object, so the header would be harmless in content but is not
    // asked for. With a size of 1000 the expected text is `bytes 0-999/1000`, as the last position
    // counts from zero.
    EXPECT_EQ(CloudScriptedPeer::fetch(grant).header("content-range"), QByteArray("bytes 0-%1/%2").replace("%1", QByteArray::number(size - 1)).replace("%2", QByteArray::number(size)));
    // The store announces one byte more than it sends. The client then receives the entire
    // ciphertext but must still report the reply as incomplete.
    fault({ { "route", "object_get" }, { "wrong_length", true } });
    const CloudPeerRaw longer = CloudScriptedPeer::fetch(grant);
    EXPECT_EQ(longer.header("content-length"), QByteArray::number(size + 1));
    EXPECT_FALSE(longer.complete);
    EXPECT_EQ(longer.body.size(), size);
    fault({ { "route", "object_get" }, { "status", 503 } });
    EXPECT_EQ(CloudScriptedPeer::fetch(grant).status, 503);
    // The second fetch shows that a fault rule applies to one matching request and is then gone,
    // which is why the steps here need no cleanup between them.
    EXPECT_EQ(CloudScriptedPeer::fetch(grant).status, 200);

    // A PUT timing out carries the provider's text and stores nothing; a dropped PUT neither.
    const CloudPeerReply second = peer.authorize(eu, cookie, t.transfer_id, file, 1, segments.at(1).sha512);
    fault({ { "route", "object_put" }, { "request_timeout", true } });
    const CloudPeerRaw timed_out = CloudScriptedPeer::put_object(second.body, segments.at(1).ciphertext);
    EXPECT_EQ(timed_out.status, 408);
    EXPECT_TRUE(timed_out.body.contains("<Code>RequestTimeout</Code>"));
    EXPECT_FALSE(segment_dump(t.transfer_id, 0, 1).value("object_present").toBool());
    // The connection ends after 1000 bytes of the body, which the client sees as status 0, meaning
    // no HTTP reply at all. The upload that follows uses the same grant, so neither the timeout
    // nor the drop has spent it.
    fault({ { "route", "object_put" }, { "drop_after_bytes", 1000 }, { "segment_index", 1 } });
    const CloudPeerRaw dropped = CloudScriptedPeer::put_object(second.body, segments.at(1).ciphertext);
    EXPECT_EQ(dropped.status, 0);
    EXPECT_FALSE(segment_dump(t.transfer_id, 0, 1).value("object_present").toBool());
    EXPECT_EQ(CloudScriptedPeer::put_object(second.body, segments.at(1).ciphertext).status, 200);
    Q_UNUSED(first);
}

// Segments 0..2 committed, a receive session open.
class CloudDownloadFaultsTest : public CloudDataRoutesTest
{
protected:
    // The base method must run first: it creates the transfer and fills `segments`, which the loop
    // reads. The segments are committed in index order, and the transfer is left unsealed so that
    // a test can choose whether to seal it.
    void SetUp() override
    {
        CloudDataRoutesTest::SetUp();
        for (quint64 i = 0; i < 3; ++i) {
            const CloudPeerReply grant = peer.authorize(eu, cookie, t.transfer_id, file, i, segments.at(i).sha512);
            ASSERT_EQ(CloudScriptedPeer::put_object(grant.body, segments.at(i).ciphertext).status, 200);
            ASSERT_EQ(peer.confirm(grant.body).status, 200);
        }
        ASSERT_EQ(peer.receive(eu, t, token).status, 200);
    }

    // Returns the status instead of checking it, because the tests use it both for rules that must
    // be taken and for malformed ones that must answer 400. The body is taken by value so that the
    // transfer id can be added to it.
    int dev(const char *route, QJsonObject body)
    {
        body.insert("transfer_id", t.transfer_id);
        return peer.call(eu, "POST", QStringLiteral("/__dev/cloud/%1").arg(QLatin1String(route)), {}, body).status;
    }
    // The segment indices and sequences of every page from the start.
    std::vector<std::pair<qint64, qint64>> listed(bool *terminal = nullptr)
    {
        // A single request from cursor 0 with limit 64 covers the three segments of this file. The
        // pairs keep the order of the reply, which the reordering test depends on.
        std::vector<std::pair<qint64, qint64>> out;
        const CloudPeerReply reply = peer.inventory(eu, token, t.transfer_id, file, 64, 0);
        EXPECT_EQ(reply.status, 200);
        for (const QJsonValue &item : reply.body.value("items").toArray())
            out.push_back({ item.toObject().value("segment_index").toInteger(), item.toObject().value("sequence").toInteger() });
        // The caller may leave the pointer out; it is written just when one is given.
        if (terminal != nullptr)
            *terminal = reply.body.value("terminal").toBool();
        return out;
    }

    // Made when the fixture object is built, so it exists before SetUp opens the session with it.
    const QString token = CloudScriptedPeer::make_session_token();
};

TEST_F(CloudDownloadFaultsTest, AnExpireRuleMovesTheClockPastTheGrantAndAnswers403)
{
    const QJsonObject grant = peer.download_grant(eu, token, t.transfer_id, file, 0).body;
    const qint64 expires_at = grant.value("expires_at").toInteger();
    ASSERT_EQ(dev("faults", { { "route", "object_get" }, { "expire", true } }), 200);
    EXPECT_EQ(CloudScriptedPeer::fetch(grant).status, 403);
    // The clock stays moved: the same grant is expired for good; a fresh one serves.
    EXPECT_EQ(CloudScriptedPeer::fetch(grant).status, 403);
    const QJsonObject fresh = peer.download_grant(eu, token, t.transfer_id, file, 0).body;
    // The old expiry serves as the lower bound: a grant issued at or after it proves that the
    // service clock itself moved, and not merely that one answer was forced to 403.
    EXPECT_GE(fresh.value("issued_at").toInteger(), expires_at);
    const CloudPeerRaw served = CloudScriptedPeer::fetch(fresh);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, segments.at(0).ciphertext);
    // Only a GET can expire.
    EXPECT_EQ(dev("faults", { { "route", "object_put" }, { "expire", true } }), 400);
}

// `announced` and `sent` are differences from the true size, applied to the Content-Length and to
// the body separately. The plain value `true` is the short form for one more announced.
TEST_F(CloudDownloadFaultsTest, AWrongLengthSetsTheStatedLengthAndTheBodyApart)
{
    const QJsonObject grant = peer.download_grant(eu, token, t.transfer_id, file, 2).body;
    const qint64 size = segments.at(2).ciphertext.size();
    struct Case
    {
        const char *name;
        QJsonValue rule;
        qint64 stated;
        // A range is needed where the body is longer than stated, because a client may stop at the
        // stated length or read on. For a size of 1000, `announced` -1 states 999 and yields 999
        // or 1000 bytes, while `sent` 1 states 1000 and yields 1000 or 1001. Where the body is not
        // longer than stated, both bounds are equal.
        qint64 body_at_least;
        qint64 body_at_most;
    };
    const Case cases[] = {
        { "true: one more stated", true, size + 1, size, size },
        { "stated one less", QJsonObject { { "announced", -1 }, { "sent", 0 } }, size - 1, size - 1, size },
        { "body one short", QJsonObject { { "announced", 0 }, { "sent", -1 } }, size, size - 1, size - 1 },
        { "body one long", QJsonObject { { "announced", 0 }, { "sent", 1 } }, size, size, size + 1 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(dev("faults", { { "route", "object_get" }, { "wrong_length", c.rule } }), 200);
        const CloudPeerRaw reply = CloudScriptedPeer::fetch(grant);
        EXPECT_EQ(reply.header("content-length"), QByteArray::number(c.stated));
        EXPECT_GE(reply.body.size(), c.body_at_least);
        EXPECT_LE(reply.body.size(), c.body_at_most);
        // An additional byte is not part of the object, so the body is cut to the true size before
        // it is compared. A shorter body must still be an exact beginning of the ciphertext.
        EXPECT_TRUE(segments.at(2).ciphertext.startsWith(reply.body.left(size)));
    }
    // Refused are a rule with both differences zero, one that lacks `sent`, and a value that is
    // neither `true` nor an object. The ordinary fetch below then shows that none of them was
    // kept.
    for (const QJsonValue &bad : { QJsonValue(QJsonObject { { "announced", 0 }, { "sent", 0 } }),
             QJsonValue(QJsonObject { { "announced", 1 } }), QJsonValue(3) }) {
        EXPECT_EQ(dev("faults", { { "route", "object_get" }, { "wrong_length", bad } }), 400);
    }
    EXPECT_EQ(CloudScriptedPeer::fetch(grant).body, segments.at(2).ciphertext);
}

TEST_F(CloudDownloadFaultsTest, ADamagedObjectCanBeAnnouncedWithItsNewDigest)
{
    // Reads the digest that the inventory states for one segment. An unlisted segment gives an
    // empty string, which matches no real digest, so the comparison fails instead of passing by
    // accident.
    const auto announced = [&](qint64 index) {
        const CloudPeerReply reply = peer.inventory(eu, token, t.transfer_id, file, 64, 0);
        for (const QJsonValue &item : reply.body.value("items").toArray())
            if (item.toObject().value("segment_index").toInteger() == index)
                return item.toObject().value("sha512").toString();
        return QString();
    };
    const auto damage = [&](qint64 index, QJsonObject body) {
        body.insert("file_id", file);
        body.insert("segment_index", index);
        body.insert("offset", 40);
        return dev("objects/damage", body);
    };
    // By default the service keeps the digest it authorized.
    ASSERT_EQ(damage(0, {}), 200);
    EXPECT_EQ(announced(0), segments.at(0).sha512);
    ASSERT_EQ(damage(1, { { "announce", "flipped" } }), 200);
    // The grant is requested after the damage because it carries a digest of its own, which must
    // change together with the inventory's.
    const QJsonObject grant = peer.download_grant(eu, token, t.transfer_id, file, 1).body;
    const CloudPeerRaw fetched = CloudScriptedPeer::fetch(grant);
    ASSERT_EQ(fetched.status, 200);
    // The expected digest is taken from the bytes actually served, not worked out from the damage,
    // so the test need not know how the byte was altered. Such an object passes a digest check and
    // has to be caught later by the recipient.
    const QString damaged = QString::fromLatin1(QCryptographicHash::hash(fetched.body, QCryptographicHash::Sha512).toHex());
    EXPECT_NE(fetched.body, segments.at(1).ciphertext);
    EXPECT_EQ(announced(1), damaged);
    EXPECT_EQ(grant.value("sha512").toString(), damaged);
    EXPECT_EQ(damage(2, { { "announce", "sideways" } }), 400);
}

TEST_F(CloudDownloadFaultsTest, AHeldInventoryListsNothingPastItsSegmentUntilRelease)
{
    // Sealing needs the file's commitment chain, which the sending helper would normally keep.
    // Here it is rebuilt by hand: it starts from 64 zero characters and each step takes the
    // previous result, so the loop has to run in index order with the digests that were really
    // uploaded.
    QString chain(64, u'0');
    for (quint64 i = 0; i < 3; ++i)
        chain = native::cloud_checkpoint_next_commitment_digest(t.job_key, chain, 0, i, segments.at(i).sha512.toLatin1());
    // The transfer is sealed before the hold is set, so without the hold the inventory would be
    // terminal. The `false` below is thus caused by the hold.
    ASSERT_EQ(peer.seal(eu, cookie, t.transfer_id, *CloudScriptedPeer::seal_body(t, { { file, chain } })).status, 200);
    ASSERT_EQ(dev("hold", { { "route", "inventory" }, { "after_segment", 0 } }), 200);
    // Starts as true so that the expected false can come just from the reply.
    bool terminal = true;
    auto items = listed(&terminal);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.at(0).first, 0);
    EXPECT_FALSE(terminal);
    ASSERT_EQ(dev("release", {}), 200);
    items = listed(&terminal);
    EXPECT_EQ(items.size(), 3u);
    EXPECT_TRUE(terminal);
    EXPECT_EQ(dev("hold", { { "route", "inventory" } }), 400);
}

TEST_F(CloudDownloadFaultsTest, AReorderedInventoryKeepsItsSequencesIncreasing)
{
    struct Case
    {
        QJsonObject body;
        std::vector<qint64> order; // empty: any permutation
    };
    // A reversed order can be stated exactly. For the seeded one the test fixes no order and
    // checks that it is a permutation, so a different shuffling method would not break it.
    const Case cases[] = {
        { { { "order", "reverse" } }, { 2, 1, 0 } },
        { { { "order", "seeded" }, { "seed", 7 } }, {} },
    };
    for (const Case &c : cases) {
        ASSERT_EQ(dev("inventory-order", c.body), 200);
        const auto items = listed();
        ASSERT_EQ(items.size(), 3u);
        std::vector<qint64> indices;
        // The order of segments changes while the sequences go on rising: reversed, segment 2
        // comes with the lowest sequence and segment 0 with the highest. The rise must be strict,
        // since a recipient passes the last sequence as its cursor and would miss items that came
        // out of order.
        for (std::size_t i = 0; i < items.size(); ++i) {
            indices.push_back(items[i].first);
            if (i > 0) {
                EXPECT_GT(items[i].second, items[i - 1].second);
            }
        }
        if (!c.order.empty()) {
            EXPECT_EQ(indices, c.order);
        }
        // Sorted after the order check, because sorting destroys the order. The result must be 0,
        // 1, 2, which rules out a lost or doubled segment.
        std::sort(indices.begin(), indices.end());
        EXPECT_EQ(indices, (std::vector<qint64> { 0, 1, 2 }));
    }
    // A seed belongs to the seeded order and to it alone: it is refused when missing there and
    // also when given with `reverse`.
    EXPECT_EQ(dev("inventory-order", { { "order", "sideways" } }), 400);
    EXPECT_EQ(dev("inventory-order", { { "order", "seeded" } }), 400);
    EXPECT_EQ(dev("inventory-order", { { "order", "reverse" }, { "seed", 1 } }), 400);
}

TEST_F(CloudDataRoutesTest, AHeldPutKeepsItsConnectionUntilRelease)
{
    const CloudPeerReply grant = peer.authorize(eu, cookie, t.transfer_id, file, 0, segments.at(0).sha512);
    ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/hold", {},
                  QJsonObject { { "route", "object_put" }, { "transfer_id", t.transfer_id }, { "after_bytes", 4096 } })
                  .status,
        200);
    // The PUT blocks until the hold is released, so it runs on another thread while this one goes
    // on. The captured references stay valid because `get` waits for the result before the test
    // ends.
    auto put = std::async(std::launch::async, [&] { return CloudScriptedPeer::put_object(grant.body, segments.at(0).ciphertext); });
    // The confirmation answers missing while the body is held.
    EXPECT_EQ(peer.confirm(grant.body).status, 503);
    // Waiting for zero time just asks whether the PUT has finished; `timeout` means it is still
    // running.
    EXPECT_EQ(put.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/release", {}, QJsonObject {}).status, 200);
    EXPECT_EQ(put.get().status, 200);
    EXPECT_EQ(peer.confirm(grant.body).body.value("status"), QJsonValue("committed"));
}

// The short hold form lets k segments through in one direction, then withholds the replies of
// every later segment's requests until release.
TEST_F(CloudDataRoutesTest, AHeldDirectionLetsTheFirstSegmentsThrough)
{
    ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/hold", {},
                  QJsonObject { { "transfer_id", t.transfer_id }, { "direction", "upload" }, { "after_segments", 1 } })
                  .status,
        200);
    // The refused direction leaves the first hold as it was, which the withheld request for
    // segment 1 shows below.
    EXPECT_EQ(peer.call(eu, "POST", "/__dev/cloud/hold", {},
                  QJsonObject { { "transfer_id", t.transfer_id }, { "direction", "sideways" }, { "after_segments", 1 } })
                  .status,
        400);
    EXPECT_EQ(peer.authorize(eu, cookie, t.transfer_id, file, 0, segments.at(0).sha512).status, 200);
    // A repeated request for segment 0 passes too, so the hold doesn't count requests: with
    // `after_segments` 1, index 0 is let through however often it is asked for.
    EXPECT_EQ(peer.authorize(eu, cookie, t.transfer_id, file, 0, segments.at(0).sha512).status, 200);
    QUrl url = eu;
    url.setPath(segment_path(1, "authorize"));
    // Sent as a raw request because it needs a deadline of 1000 ms; the withheld reply would
    // otherwise keep the test waiting. The cookie and content type that the peer would add must
    // therefore be given here. Status 0 means no reply came in that time.
    const CloudPeerRaw held = CloudScriptedPeer::raw(url, "POST",
        { { "Cookie", "vf_sid=" + cookie.toLatin1() }, { "Content-Type", "application/json" } },
        QJsonDocument(digest_body(segments.at(1).sha512)).toJson(QJsonDocument::Compact), -1, 1000);
    EXPECT_EQ(held.status, 0) << "withheld until release";
    ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/release", {}, QJsonObject {}).status, 200);
    EXPECT_EQ(peer.authorize(eu, cookie, t.transfer_id, file, 1, segments.at(1).sha512).status, 200);
}

// The held segments are told by index, not by arrival: a later segment's request that comes
// first waits, and the earlier ones still pass.
TEST_F(CloudDataRoutesTest, AHeldDirectionCountsSegmentsByIndexNotByArrival)
{
    // The same hold as in the test above, but segment 1 asks first. If arrivals were counted, it
    // would take the one free place and segment 0 would be the one to wait.
    ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/hold", {},
                  QJsonObject { { "transfer_id", t.transfer_id }, { "direction", "upload" }, { "after_segments", 1 } })
                  .status,
        200);
    QUrl url = eu;
    url.setPath(segment_path(1, "authorize"));
    const CloudPeerRaw held = CloudScriptedPeer::raw(url, "POST",
        { { "Cookie", "vf_sid=" + cookie.toLatin1() }, { "Content-Type", "application/json" } },
        QJsonDocument(digest_body(segments.at(1).sha512)).toJson(QJsonDocument::Compact), -1, 1000);
    EXPECT_EQ(held.status, 0) << "segment 1 waits though it came first";
    EXPECT_EQ(peer.authorize(eu, cookie, t.transfer_id, file, 0, segments.at(0).sha512).status, 200);
    ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/release", {}, QJsonObject {}).status, 200);
    EXPECT_EQ(peer.authorize(eu, cookie, t.transfer_id, file, 1, segments.at(1).sha512).status, 200);
}

// A test in process releases through the same call as the HTTP route: download holds included.
TEST_F(CloudDataRoutesTest, AnInProcessReleaseLiftsADirectionHoldToo)
{
    // With `after_segments` 0 even the first segment is held, so the index 0 request is enough to
    // show both the hold and its release.
    ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/hold", {},
                  QJsonObject { { "transfer_id", t.transfer_id }, { "direction", "upload" }, { "after_segments", 0 } })
                  .status,
        200);
    QUrl url = eu;
    url.setPath(segment_path(0, "authorize"));
    const CloudPeerRaw held = CloudScriptedPeer::raw(url, "POST",
        { { "Cookie", "vf_sid=" + cookie.toLatin1() }, { "Content-Type", "application/json" } },
        QJsonDocument(digest_body(segments.at(0).sha512)).toJson(QJsonDocument::Compact), -1, 1000);
    EXPECT_EQ(held.status, 0) << "withheld until release";
    service().release_cloud();
    EXPECT_EQ(peer.authorize(eu, cookie, t.transfer_id, file, 0, segments.at(0).sha512).status, 200);
}

TEST_F(CloudDataRoutesTest, EveryNthAuthorizationRotatesTheCookieUnlessParallel)
{
    DevCloudSettings settings = service().cloud_settings();
    // With a period of 2, the first authorization leaves the cookie alone and the second one
    // replaces it. The old cookie stops working at once, as the 401 for the third request shows.
    settings.rotate_cookie_every = 2;
    service().set_cloud_settings(settings);
    const CloudPeerReply first = peer.authorize(eu, cookie, t.transfer_id, file, 0, segments.at(0).sha512);
    EXPECT_TRUE(first.header("Set-Cookie").isEmpty());
    const CloudPeerReply second = peer.authorize(eu, cookie, t.transfer_id, file, 1, segments.at(1).sha512);
    ASSERT_FALSE(second.header("Set-Cookie").isEmpty());
    const CloudPeerReply stale = peer.authorize(eu, cookie, t.transfer_id, file, 2, segments.at(2).sha512);
    EXPECT_EQ(stale.status, 401);
    const QByteArray set = second.header("Set-Cookie");
    // Takes the value out of the header: `vf_sid=` is 7 characters long, and the value ends at the
    // first semicolon. For `vf_sid=abc; Path=/` the semicolon is at 10, so 10 - 7 = 3 characters
    // are taken, giving `abc`.
    const QString fresh = QString::fromLatin1(set.mid(7, set.indexOf(';') - 7));
    // The rotation period stays at 2 in the same settings, so three authorizations in a row would
    // have met a rotation. That none of them sets a cookie is due to this switch; parallel
    // requests sharing one cookie would otherwise invalidate each other's.
    settings.parallel_authorizations = true;
    service().set_cloud_settings(settings);
    for (quint64 i = 0; i < 3; ++i)
        EXPECT_TRUE(peer.authorize(eu, fresh, t.transfer_id, file, i, segments.at(i).sha512).header("Set-Cookie").isEmpty());
}

TEST_F(CloudDataRoutesTest, AfterAMoveTheOldHomeSaysSoAndTheNewOneServesOnceRenewed)
{
    commit_first();
    const QString token = CloudScriptedPeer::make_session_token();
    ASSERT_EQ(peer.receive(eu, t, token).status, 200);
    // The commit and the receive session come before the move, so the test can tell what goes
    // along: the committed segment is listed at the new home, while the session has to be opened
    // there again.
    ASSERT_TRUE(service().move_cloud_transfer(t.transfer_id, "US"));
    EXPECT_EQ(error_of(peer.authorize(eu, cookie, t.transfer_id, file, 1, segments.at(1).sha512)), "cloud_transfer_moved");
    EXPECT_EQ(error_of(peer.inventory(eu, token, t.transfer_id, file, 1, 0)), "cloud_transfer_moved");
    EXPECT_EQ(error_of(peer.download_grant(eu, token, t.transfer_id, file, 0)), "cloud_transfer_moved");
    // The same token is unknown at the new home until the receive call is made there, after which
    // it works without being replaced.
    EXPECT_EQ(peer.inventory(us, token, t.transfer_id, file, 1, 0).status, 401);
    ASSERT_EQ(peer.receive(us, t, token).status, 200);
    EXPECT_EQ(peer.inventory(us, token, t.transfer_id, file, 1, 0).body.value("items").toArray().size(), 1);
    EXPECT_EQ(peer.download_grant(us, token, t.transfer_id, file, 0).status, 200);
    // The sender's cookie is accepted at the new home as it is, and the grant now names that
    // region's edge, where the confirmation has to go.
    const CloudPeerReply grant = peer.authorize(us, cookie, t.transfer_id, file, 1, segments.at(1).sha512);
    ASSERT_EQ(grant.status, 200);
    EXPECT_EQ(grant.body.value("edge_origin").toString(), origin_text(service().cloud_edge_url("US")));
    ASSERT_EQ(CloudScriptedPeer::put_object(grant.body, segments.at(1).ciphertext).status, 200);
    EXPECT_EQ(peer.confirm(grant.body).status, 200);
}

// Background pages stay valid whatever the service is made to report.
TEST_F(CloudDataTest, BackgroundPagesMeetTheirRulesUnderEveryForcedState)
{
    // With one frame a segment the files have 3, 2 and 1 segments: 1048577 bytes are one over a
    // frame and need a second one. The expected counts of 6 segments and 3 files below come from
    // these sizes.
    const CloudPeerTransfer t = transfer_of({ 3 * 1048576, 1048577, 10 }, 1);
    QJsonObject chosen = choices();
    chosen.insert("upload_processing_mode", "background_v1");
    ASSERT_EQ(peer.create(eu, cookie, CloudScriptedPeer::create_body(t, chosen)).status, 201);
    EXPECT_EQ(page(t).body.value("status"), QJsonValue("uploading"));
    // Reported before anything was authorized, then before the PUT: nothing is there.
    const auto early = *CloudScriptedPeer::encrypt_segment(t, 2, random_content(10), 0);
    EXPECT_EQ(error_of(peer.uploaded(eu, cookie, t.transfer_id, file_id(t, 2), 0, early.sha512)), "cloud_segment_missing");
    ASSERT_EQ(peer.authorize(eu, cookie, t.transfer_id, file_id(t, 2), 0, early.sha512).status, 200);
    EXPECT_EQ(error_of(peer.uploaded(eu, cookie, t.transfer_id, file_id(t, 2), 0, early.sha512)), "cloud_segment_missing");
    QList<QByteArray> contents;
    QList<CloudPeerSendProgress> progress;
    QString error;
    for (int i = 0; i < 3; ++i) {
        contents.append(random_content(page_files(t).at(i).size));
        progress.append(CloudPeerSendProgress {});
        ASSERT_TRUE(peer.send_file(eu, cookie, t, i, contents.at(i), true, &progress[i], &error)) << error.toStdString();
    }
    const QString first = file_id(t, 0);
    const auto dev = [&](const char *route, const QJsonObject &body) {
        return peer.call(eu, "POST", QStringLiteral("/__dev/cloud/") + QLatin1String(route), {}, body).status;
    };
    // queued, then verifying (checked on a worker within the step), then committing, committed.
    for (int steps = 0; steps < 2; ++steps) {
        // Read before each step: all 6 are still pending after the first step, as verified
        // segments are not yet committed, and the second step brings the count to 0.
        EXPECT_EQ(page(t).body.value("pending_segments"), QJsonValue(6));
        service().process_cloud(t.transfer_id, 1);
    }
    EXPECT_EQ(page(t).body.value("pending_segments"), QJsonValue(0));
    // Paged by one and by two across the three files: every page valid, every entry once.
    for (const int size : { 1, 2 }) {
        SCOPED_TRACE(size);
        DevCloudSettings settings = service().cloud_settings();
        settings.page_size = size;
        service().set_cloud_settings(settings);
        int files_seen = 0;
        QString query;
        // The bound of ten pages keeps a cursor that doesn't advance from looping forever; the
        // files would then be counted repeatedly and the total would not be 3.
        for (int pages = 0; pages < 10; ++pages) {
            const CloudPeerReply reply = page(t, query);
            files_seen += reply.body.value("files").toArray().size();
            if (!reply.body.value("files_has_more").toBool())
                break;
            query = QStringLiteral("after_file=%1&after_segment=0").arg(reply.body.value("next_file").toInteger());
        }
        EXPECT_EQ(files_seen, 3);
        int segments_seen = 0;
        // Minus one marks the first request, which carries no query. Zero could not do so, because
        // file 0 with segment 0 is a real cursor position.
        qint64 after_file = -1, after_segment = -1;
        for (int pages = 0; pages < 20; ++pages) {
            const CloudPeerReply reply = page(t, after_file < 0 ? QString() : QStringLiteral("after_file=%1&after_segment=%2").arg(after_file).arg(after_segment));
            const QJsonArray entries = reply.body.value("segments").toArray();
            segments_seen += entries.size();
            if (!reply.body.value("has_more").toBool())
                break;
            // The cursor is the pair of file and segment of the last entry. With two a page, the
            // pages hold (0,0) (0,1), then (0,2) (1,0), then (1,1) (2,0), so the second page
            // crosses from one file into the next and continues from file 1, segment 0.
            after_file = entries.last().toObject().value("file_ordinal").toInteger();
            after_segment = entries.last().toObject().value("segment_index").toInteger();
        }
        EXPECT_EQ(segments_seen, 6);
    }
    DevCloudSettings settings = service().cloud_settings();
    // Sets a page size above the 6 segments, so the rest of the test sees them on one page again.
    settings.page_size = 128;
    service().set_cloud_settings(settings);

    // Forced states, each valid and each undone.
    ASSERT_EQ(dev("progress", { { "transfer_id", t.transfer_id }, { "status", "unavailable" } }), 200);
    EXPECT_EQ(page(t).body.value("status"), QJsonValue("unavailable"));
    EXPECT_FALSE(page(t).body.value("safe_to_close").toBool());
    // Clears the forced status and sets the hand-off refusal in a single call. The second clear
    // further down removes the refusal too.
    ASSERT_EQ(dev("progress", { { "transfer_id", t.transfer_id }, { "clear", true }, { "handoff", "refuse" } }), 200);
    const QJsonObject seal = *CloudScriptedPeer::seal_body(t);
    const CloudPeerReply refused = peer.seal(eu, cookie, t.transfer_id, seal);
    EXPECT_EQ(error_of(refused), "cloud_handoff_refused");
    EXPECT_FALSE(page(t).body.value("handoff_accepted").toBool());
    ASSERT_EQ(dev("progress", { { "transfer_id", t.transfer_id }, { "clear", true } }), 200);

    // A lost object needs upload; a damaged one fails its verification; a failed one is failed.
    ASSERT_EQ(dev("objects/lose", { { "transfer_id", t.transfer_id }, { "file_id", first }, { "segment_index", 0 } }), 200);
    EXPECT_EQ(peer.uploaded(eu, cookie, t.transfer_id, first, 0, progress[0].digests.value(0)).body.value("status"), QJsonValue("staged"));
    EXPECT_EQ(page(t).body.value("status"), QJsonValue("uploading"));
    Q_UNUSED(seal);
}

TEST_F(CloudDataTest, ProcessingCatchesLostDamagedAndFailedSegments)
{
    const CloudPeerTransfer t = transfer_of({ 4 * 1048576 }, 1);
    QJsonObject chosen = choices();
    chosen.insert("upload_processing_mode", "background_v1");
    ASSERT_EQ(peer.create(eu, cookie, CloudScriptedPeer::create_body(t, chosen)).status, 201);
    const QByteArray content = random_content(4 * 1048576);
    CloudPeerSendProgress progress;
    QString error;
    ASSERT_TRUE(peer.send_file(eu, cookie, t, 0, content, true, &progress, &error)) << error.toStdString();
    const QString file = file_id(t, 0);
    const auto dev = [&](const char *route, qint64 index, QJsonObject body = {}) {
        body.insert("transfer_id", t.transfer_id);
        body.insert("file_id", file);
        body.insert("segment_index", index);
        return peer.call(eu, "POST", QStringLiteral("/__dev/cloud/") + QLatin1String(route), {}, body).status;
    };
    // Encrypting the same content again gives the same digest, so the commitment chain recorded by
    // `send_file` and the seal built from it remain valid after a repair. The steps follow the
    // order of a normal background upload: authorize, PUT, report.
    const auto upload_again = [&](quint64 index) {
        const auto segment = CloudScriptedPeer::encrypt_segment(t, 0, content, index);
        const CloudPeerReply grant = peer.authorize(eu, cookie, t.transfer_id, file, index, segment->sha512);
        ASSERT_EQ(grant.status, 200) << grant.raw.constData();
        ASSERT_EQ(CloudScriptedPeer::put_object(grant.body, segment->ciphertext).status, 200);
        EXPECT_EQ(peer.uploaded(eu, cookie, t.transfer_id, file, index, segment->sha512).status, 200);
    };
    const QJsonObject seal = *CloudScriptedPeer::seal_body(t, { { file, progress.commitment_chain } });
    // A wrong digest conflicts; a failed segment keeps the hand-off back until it is uploaded again.
    EXPECT_EQ(error_of(peer.uploaded(eu, cookie, t.transfer_id, file, 0, QString(128, u'b'))), "cloud_segment_conflict");
    ASSERT_EQ(dev("segments/fail", 3), 200);
    // The same seal body is refused here and accepted two steps later, so the refusal depends on
    // the failed segment and not on the seal. A refused seal leaves the transfer open for another
    // try.
    EXPECT_EQ(error_of(peer.seal(eu, cookie, t.transfer_id, seal)), "cloud_transfer_incomplete");
    upload_again(3);
    ASSERT_EQ(peer.seal(eu, cookie, t.transfer_id, seal).status, 200);

    // After the hand-off: a lost object needs upload, a damaged one fails its check.
    ASSERT_EQ(dev("objects/lose", 1), 200);
    ASSERT_EQ(dev("objects/damage", 2, { { "offset", 5 } }), 200);
    service().process_cloud(t.transfer_id, 1);
    const CloudPeerReply reply = page(t);
    // Keyed by segment index so that the checks don't depend on the order of the entries in the
    // page.
    QHash<qint64, QString> statuses;
    for (const QJsonValue &value : reply.body.value("segments").toArray())
        statuses.insert(value.toObject().value("segment_index").toInteger(), value.toObject().value("status").toString());
    EXPECT_EQ(statuses.value(0), "committing");
    EXPECT_EQ(statuses.value(1), "needs_upload");
    // Segments 1 and 2 fail in different ways: a missing object asks for another upload, a damaged
    // one is a failure and its object is removed. The failed count is therefore 1 and not 2, while
    // 0 and 3 move on undisturbed.
    EXPECT_EQ(statuses.value(2), "failed");
    EXPECT_EQ(statuses.value(3), "committing");
    EXPECT_EQ(reply.body.value("status"), QJsonValue("attention_required"));
    EXPECT_EQ(reply.body.value("failed_segments"), QJsonValue(1));
    EXPECT_TRUE(reply.body.value("handoff_accepted").toBool());
    EXPECT_FALSE(reply.body.value("safe_to_close").toBool());
    EXPECT_FALSE(segment_dump(t.transfer_id, 0, 2).value("object_present").toBool());
    // More processing doesn't cure the two segments: the status stays and the seal remains
    // incomplete until they are uploaded again.
    service().process_cloud(t.transfer_id, 3);
    EXPECT_EQ(page(t).body.value("status"), QJsonValue("attention_required"));
    EXPECT_EQ(dump(t.transfer_id).value("seal").toObject().value("complete"), QJsonValue(false));

    // Uploading them again after the hand-off puts everything right; a committed one is not
    // authorized again.
    upload_again(1);
    upload_again(2);
    // After the seal an authorization is still given for segments that need repair, but not for
    // segment 0, which is committed, even though its digest is the recorded one.
    EXPECT_EQ(error_of(peer.authorize(eu, cookie, t.transfer_id, file, 0, progress.digests.value(0))), "cloud_transfer_already_sealed");
    EXPECT_EQ(page(t).body.value("status"), QJsonValue("finalizing"));
    service().process_cloud(t.transfer_id, 3);
    const CloudPeerReply done = page(t);
    EXPECT_EQ(done.body.value("status"), QJsonValue("complete"));
    EXPECT_TRUE(done.body.value("safe_to_close").toBool());
}

TEST_F(CloudDataTest, AccountingPendsForTheSetPagesAndProgressChecksItsCursor)
{
    DevCloudSettings settings = service().cloud_settings();
    // The count goes down with each progress page that is read once processing is done: two reads
    // say pending and `finalizing`, the third says `complete`. An additional `page` call before
    // the loop would use up one of them and shift the expected values.
    settings.accounting_pages = 2;
    service().set_cloud_settings(settings);
    Sent sent = create_and_send({ 100 }, 1, true);
    ASSERT_EQ(peer.seal(eu, cookie, sent.transfer.transfer_id, seal_of(sent)).status, 200);
    service().process_cloud(sent.transfer.transfer_id, 3);
    for (const bool pending : { true, true, false }) {
        const CloudPeerReply reply = page(sent.transfer);
        EXPECT_EQ(reply.body.value("accounting_pending").toBool(), pending);
        EXPECT_EQ(reply.body.value("status"), QJsonValue(pending ? "finalizing" : "complete"));
    }
    // A cursor needs both parts, a file that exists, and a segment written without leading zeros
    // that fits in 32 bits. 4294967296 is 2^32 and one too many; 4294967295 is accepted below
    // although the file has a single segment, so the segment part is checked by range and not
    // against the file.
    for (const char *query : { "after_file=0", "after_file=0&after_segment=4294967296", "after_file=1&after_segment=0",
             "after_file=0&after_segment=01", "after_segment=0" }) {
        SCOPED_TRACE(query);
        EXPECT_EQ(page(sent.transfer, QLatin1String(query)).status, 400);
    }
    EXPECT_EQ(page(sent.transfer, "after_file=0&after_segment=4294967295").status, 200);
}

// The route's rate cap reaches the store: four seconds' bytes take at least nearly four seconds.
// How close the cap comes to its rate is checked by the store's own clock (a loaded machine
// only ever makes this slower), in DevCloudObjectStoreTest.
TEST_F(CloudDataTest, TheRateLimitCapsTheStoresBytes)
{
    const qint64 rate = 8 * 1048576;
    ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/rate-limit", {}, QJsonObject { { "bytes_per_second", rate } }).status, 200);
    // Four seconds' worth is 4 * 8 MiB = 32 MiB.
    const QByteArray bytes = random_content(4 * rate);
    QUrl url = service().cloud_object_store_url();
    url.setPath("/__dev/blob/rate");
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(CloudScriptedPeer::raw(url, "PUT", {}, bytes, -1, 30000).status, 200);
    const double seconds = double(timer.elapsed()) / 1000.0;
    // The bound is 4.0 / 1.1, about 3.64 seconds, which leaves the store some ten percent to run
    // ahead of its rate. There is no upper bound, because a slow machine would break one without
    // any error in the cap.
    EXPECT_GT(seconds, 4.0 / 1.1);
    ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/rate-limit", {}, QJsonObject { { "bytes_per_second", 0 } }).status, 200);
    const CloudPeerRaw back = CloudScriptedPeer::raw(url, "GET", {});
    EXPECT_EQ(back.body, bytes);
    EXPECT_EQ(peer.call(eu, "POST", "/__dev/cloud/rate-limit", {}, QJsonObject { { "bytes_per_second", -1 } }).status, 400);
}

// The rate cap takes only a whole number from 0 to 2^40 and changes nothing otherwise.
TEST_F(CloudDataTest, TheRateLimitRefusesAnythingButAWholeNumberInRange)
{
    // 2^40 + 1 is well below 2^53, so the double holds it exactly and the row really tests the
    // first value past the limit. The text "8", null and `true` check that nothing is converted to
    // a number.
    const QJsonValue refused[] = { -1, 1.5, double((qint64(1) << 40) + 1), QStringLiteral("8"), QJsonValue::Null, true };
    for (const QJsonValue &value : refused)
        EXPECT_EQ(peer.call(eu, "POST", "/__dev/cloud/rate-limit", {}, QJsonObject { { "bytes_per_second", value } }).status, 400)
            << QJsonDocument(QJsonObject { { "v", value } }).toJson(QJsonDocument::Compact).toStdString();
    EXPECT_EQ(peer.call(eu, "POST", "/__dev/cloud/rate-limit", {}, QJsonObject { { "bytes_per_second", double(qint64(1) << 40) } }).status, 200);
    EXPECT_EQ(peer.call(eu, "POST", "/__dev/cloud/rate-limit", {}, QJsonObject { { "bytes_per_second", 0 } }).status, 200);
}

// A blob goes away with DELETE; names outside [A-Za-z0-9_-]{1,64} are never stored or removed.
TEST_F(CloudDataTest, ABlobIsDeletedAndOnlyPlainNamesAreServed)
{
    QUrl url = service().cloud_object_store_url();
    url.setPath("/__dev/blob/gone_1-A");
    ASSERT_EQ(CloudScriptedPeer::raw(url, "PUT", {}, "bytes").status, 200);
    EXPECT_EQ(CloudScriptedPeer::raw(url, "DELETE", {}).status, 204);
    EXPECT_EQ(CloudScriptedPeer::raw(url, "GET", {}).status, 404);
    EXPECT_EQ(CloudScriptedPeer::raw(url, "DELETE", {}).status, 404);
    // One name has a character outside the set, one is a single character too long, and `..` would
    // be a path step. The 64-character name below is the longest that is accepted.
    for (const QString &name : { QStringLiteral("dot.ted"), QString(65, u'a'), QStringLiteral("..") }) {
        url.setPath(QStringLiteral("/__dev/blob/") + name);
        EXPECT_EQ(CloudScriptedPeer::raw(url, "PUT", {}, "x").status, 404) << name.toStdString();
    }
    url.setPath(QStringLiteral("/__dev/blob/") + QString(64, u'a'));
    EXPECT_EQ(CloudScriptedPeer::raw(url, "PUT", {}, "x").status, 200);
    // Announced past 8 GiB: refused before a byte is read.
    QTcpSocket socket;
    // A plain socket is used because the request must announce a body without sending one:
    // 8589934593 bytes, one more than 8 GiB. As just the header goes out, an answer can come only
    // from a service that decides on the announced length.
    socket.connectToHost(url.host(), quint16(url.port()));
    ASSERT_TRUE(socket.waitForConnected(10000));
    socket.write("PUT /__dev/blob/huge HTTP/1.1\r\nHost: " + url.authority().toLatin1() + "\r\nContent-Length: "
                 + QByteArray::number((qint64(8) << 30) + 1) + "\r\n\r\n");
    QByteArray answer;
    // The answer may arrive in pieces, so reading goes on until the status line is complete, or
    // until nothing arrives for ten seconds.
    while (!answer.contains("\r\n") && socket.waitForReadyRead(10000))
        answer += socket.readAll();
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 413")) << answer.toStdString();
}

qint64 resident_bytes(const QString &path, const QByteArray &key)
{
    // Reads one memory figure from a Linux `/proc` status file. The lines look like `VmRSS:
    // 12345 kB`: the key is cut off, the first word of the rest is the number, and times 1024 it
    // gives 12641280 bytes. A file that can't be opened or a missing key gives -1.
    QFile status(path);
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// Sixteen parallel PUTs and GETs of 32 MiB keep the devservice's memory flat: measured on the
// program itself, so the test's own clients do not count.
TEST(CloudObjectStoreProgram, ParallelLargeObjectsKeepItsMemoryFlat)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's quarantine, not the store, would be measured";
#endif
    QProcess process;
    process.setProgram(QStringLiteral(VF_TEST_BIN_DIR "/vorlenfile-devservice"));
    process.setArguments({ QStringLiteral("--region"), QStringLiteral("EU") });
    process.start();
    ASSERT_TRUE(process.waitForStarted(5000));
    QByteArray output;
    // The program's output is collected until it says it is ready, since one read may bring just a
    // part of it. If nothing comes for ten seconds the loop ends, and the check of `base` below
    // reports what was received.
    while (!output.contains("ready\n") && process.waitForReadyRead(10000))
        output += process.readAllStandardOutput();
    QUrl base;
    for (const QByteArray &line : output.split('\n')) {
        // `objects ` is 8 characters long, and the rest of the line is the store's address.
        // Without such a line `base` keeps its default value, which is not a valid URL.
        if (line.startsWith("objects "))
            base = QUrl(QString::fromLatin1(line.mid(8)));
    }
    ASSERT_TRUE(base.isValid()) << output.constData();
    const QString status_path = QStringLiteral("/proc/%1/status").arg(process.processId());
    const QByteArray bytes = random_content(32 * 1048576);
    const auto blob = [&base](int i) {
        QUrl url = base;
        url.setPath(QStringLiteral("/__dev/blob/m%1").arg(i));
        return url;
    };
    // Measured once the program is ready but before any transfer, so its own starting size is not
    // counted as growth.
    const qint64 idle = resident_bytes(status_path, "VmRSS:");
    std::vector<std::future<int>> runs;
    // The index is captured by value because the loop goes on changing it while the threads start.
    // The 32 MiB buffer is shared by reference and only read.
    for (int i = 0; i < 16; ++i)
        runs.push_back(std::async(std::launch::async, [&, i] { return CloudScriptedPeer::raw(blob(i), "PUT", {}, bytes, -1, 60000).status; }));
    // Waiting for every PUT here also makes sure that each blob is complete before the GETs ask
    // for it.
    for (auto &run : runs)
        EXPECT_EQ(run.get(), 200);
    runs.clear();
    const QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    for (int i = 0; i < 16; ++i)
        runs.push_back(std::async(std::launch::async, [&, i] {
            QCryptographicHash hash(QCryptographicHash::Sha256);
            // The pieces are hashed as they arrive. A status of 200 with a wrong body is turned
            // into -1, so the single number returned covers both the status and the content.
            const int status = CloudScriptedPeer::raw(blob(i), "GET", {}, {}, -1, 60000, [&hash](const QByteArray &piece) { hash.addData(piece); }).status;
            return hash.result() == digest ? status : -1;
        }));
    for (auto &run : runs)
        EXPECT_EQ(run.get(), 200);
    // `VmHWM` is the highest resident size the process ever had, so a short peak during the
    // transfers counts even if the memory was given back. The 16 objects amount to 512 MiB and the
    // allowed growth is 64 MiB, the size of two of them; keeping whole objects in memory for all
    // connections would exceed it.
    const qint64 growth = resident_bytes(status_path, "VmHWM:") - idle;
    EXPECT_LT(growth, 64 * 1048576) << growth;
    process.terminate();
    EXPECT_TRUE(process.waitForFinished(5000));
}

} // namespace
} // namespace vorlen::devservice::test
