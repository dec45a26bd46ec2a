#include "dev_service_cloud_data_test_support.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QDeadlineTimer>
#include <QTcpSocket>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

// The fault members on the edge and the object store, the dropped connection on every kind of
// cloud listener, the listing of unused rules and the counters of the state dump, each seen as
// a bare client sees it.
namespace vorlen::devservice::test::dev_service_cloud_data_faults_test {

using Headers = QList<std::pair<QByteArray, QByteArray>>;

class CloudDataFaultsTest : public CloudDataTest
{
protected:
    static constexpr int kSegments = 10;
    // A confirmed transfer of one 10-frame file, one frame a segment, created but not uploaded.
    void SetUp() override
    {
        CloudDataTest::SetUp();
        use_transfer(kSegments);
    }

    // A new transfer of `count` one-frame segments in place of the one the test works on.
    void use_transfer(int count)
    {
        t = transfer_of({ count * 1048576 - 5 }, 1);
        content = random_content(count * 1048576 - 5);
        file = file_id(t, 0);
        ASSERT_EQ(peer.create(eu, cookie, CloudScriptedPeer::create_body(t, choices())).status, 201);
        segments.clear();
        for (quint64 i = 0; i < quint64(count); ++i)
            segments.append(*CloudScriptedPeer::encrypt_segment(t, 0, content, i));
    }

    void fault(QJsonObject rule)
    {
        rule.insert("transfer_id", t.transfer_id);
        const CloudPeerReply reply = peer.call(eu, "POST", "/__dev/cloud/faults", {}, rule);
        ASSERT_EQ(reply.status, 200) << reply.raw.constData();
    }

    QJsonObject grant_for(quint64 index)
    {
        const CloudPeerReply grant = peer.authorize(eu, cookie, t.transfer_id, file, index, segments.at(index).sha512);
        EXPECT_EQ(grant.status, 200) << grant.raw.constData();
        return grant.body;
    }

    // The confirmation as a fresh connection sends it, so nothing retries behind the test's back.
    CloudPeerRaw raw_confirm(const QJsonObject &grant, int timeout_ms = 20000)
    {
        QUrl url(grant.value("edge_origin").toString());
        url.setPath(QStringLiteral("/v1/segments/%1/confirm").arg(grant.value("grant_id").toString()));
        return CloudScriptedPeer::raw(url, "POST",
            { { "Authorization", "Bearer " + grant.value("grant_token").toString().toLatin1() },
                { "Content-Type", "application/json" } },
            "{}", -1, timeout_ms);
    }

    CloudPeerRaw raw_authorize(quint64 index, int timeout_ms = 20000)
    {
        QUrl url = eu;
        url.setPath(QStringLiteral("/api/v1/cloud-transfers/%1/segments/%2/%3/authorize").arg(t.transfer_id, file).arg(index));
        const QJsonObject body { { "generation", 1 }, { "attempt", 1 }, { "sha512", segments.at(index).sha512 } };
        return CloudScriptedPeer::raw(url, "POST",
            { { "Cookie", "vf_sid=" + cookie.toLatin1() }, { "Content-Type", "application/json" } },
            QJsonDocument(body).toJson(QJsonDocument::Compact), -1, timeout_ms);
    }

    // The head of the grant's PUT and `body` on a connection of the test's own, so the test can
    // cut it where it likes.
    ::testing::AssertionResult write_put(
        QTcpSocket &socket, const QJsonObject &grant, qint64 length, const QByteArray &body)
    {
        const QJsonObject upload = grant.value("upload").toObject();
        const QUrl url(upload.value("url").toString());
        socket.connectToHost(url.host(), quint16(url.port()));
        if (!socket.waitForConnected(20000))
            return ::testing::AssertionFailure() << "no connection to the object store";
        QByteArray head = "PUT " + url.path(QUrl::FullyEncoded).toLatin1() + '?'
            + url.query(QUrl::FullyEncoded).toLatin1() + " HTTP/1.1\r\nHost: " + url.authority().toLatin1()
            + "\r\n";
        const QJsonObject required = upload.value("required_headers").toObject();
        for (auto it = required.constBegin(); it != required.constEnd(); ++it)
            head += it.key().toLatin1() + ": " + it.value().toString().toLatin1() + "\r\n";
        head += "Content-Length: " + QByteArray::number(length) + "\r\n\r\n";
        socket.write(head + body);
        return ::testing::AssertionSuccess();
    }

    // The object connections parked by holds now.
    int parked()
    {
        return peer.call(eu, "GET", "/__dev/cloud/holds").body.value("parked").toInt();
    }

    QString status_of(quint64 index) { return segment_dump(t.transfer_id, 0, qint64(index)).value("status").toString(); }

    int logged(const char *route, int status)
    {
        int count = 0;
        for (const QJsonValue &entry : service().cloud_log(t.transfer_id)) {
            count += entry.toObject().value("route") == QJsonValue(QLatin1String(route))
                    && entry.toObject().value("status") == QJsonValue(status)
                ? 1
                : 0;
        }
        return count;
    }

    CloudPeerTransfer t;
    QByteArray content;
    QString file;
    QList<vorlen::test::CloudPeerSegment> segments;
};

// Every fault member on the edge's confirmation, whose answer is made after a store worker
// checked the object: each arrives as set, and the service keeps answering meanwhile.
TEST_F(CloudDataFaultsTest, EveryFaultMemberWorksOnTheEdgeConfirmation)
{
    struct Case
    {
        const char *name;
        QJsonObject rule;
        int status; // of the raw answer; 0: none arrived
        bool committed; // the confirmation was carried out
        std::function<void(const CloudPeerRaw &)> check;
    };
    const QList<Case> cases = {
        { "status", { { "status", 503 }, { "body", "{\"error\":\"injected\"}" } }, 503, false,
            [](const CloudPeerRaw &r) { EXPECT_EQ(r.json().value("error"), QJsonValue("injected")); } },
        { "patch", { { "patch", QJsonObject { { "status", "already_committed" }, { "integrity_ms", QJsonValue::Null } } } }, 200, true,
            [](const CloudPeerRaw &r) {
                EXPECT_EQ(r.json().value("status"), QJsonValue("already_committed"));
                EXPECT_FALSE(r.json().contains("integrity_ms"));
            } },
        { "headers", { { "headers", QJsonArray { QJsonValue(QJsonArray { "X-Edge-Note", "seen" }) } } }, 200, true,
            [](const CloudPeerRaw &r) { EXPECT_EQ(r.header("x-edge-note"), "seen"); } },
        { "delay_ms", { { "delay_ms", 1500 } }, 200, true, {} },
        { "filler_bytes", { { "filler_bytes", 10 } }, 200, true,
            [](const CloudPeerRaw &r) { EXPECT_TRUE(r.body.endsWith("xxxxxxxxxx")); } },
        { "corrupt_body", { { "corrupt_body", true } }, 200, true,
            [](const CloudPeerRaw &r) { EXPECT_TRUE(r.json().isEmpty()); } },
        { "truncate_body", { { "truncate_body", 5 } }, 200, true,
            [](const CloudPeerRaw &r) { EXPECT_EQ(r.body.size(), 5); } },
        { "stall", { { "stall", true } }, 0, false, {} },
        { "drop", { { "drop", true } }, 0, false, {} },
    };
    quint64 index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on a segment of its own.
        const QJsonObject grant = grant_for(index);
        ASSERT_EQ(CloudScriptedPeer::put_object(grant, segments.at(index).ciphertext).status, 200);
        QJsonObject rule = c.rule;
        rule.insert("route", "confirm");
        fault(rule);
        const bool late = c.rule.contains("delay_ms") || c.rule.contains("stall");
        auto confirmed = std::async(std::launch::async, [&] { return raw_confirm(grant, c.rule.contains("stall") ? 1500 : 20000); });
        QElapsedTimer timer;
        timer.start();
        if (late) {
            // The service's thread is free while the confirmation waits.
            EXPECT_EQ(peer.options(eu, cookie).status, 200);
            EXPECT_LT(timer.elapsed(), 1500);
        }
        const CloudPeerRaw reply = confirmed.get();
        EXPECT_EQ(reply.status, c.status) << reply.body.constData();
        if (c.rule.contains("delay_ms")) {
            EXPECT_GE(timer.elapsed(), 1500);
        }
        if (c.check)
            c.check(reply);
        EXPECT_EQ(status_of(index), c.committed ? "committed" : "authorized");
        if (!c.committed) {
            // Nothing was carried out, so the next confirmation commits.
            const CloudPeerRaw again = raw_confirm(grant);
            EXPECT_EQ(again.status, 200) << again.body.constData();
            EXPECT_EQ(again.json().value("status"), QJsonValue("committed"));
        }
        ++index;
    }
}

// A held confirmation is carried out and answered on release; a partial answer waits for its rest.
TEST_F(CloudDataFaultsTest, HeldConfirmationsAreCarriedOutAndAnsweredOnRelease)
{
    for (const QJsonObject &rule : { QJsonObject { { "route", "confirm" }, { "hold_after_bytes", 10 } } }) {
        const QJsonObject grant = grant_for(0);
        ASSERT_EQ(CloudScriptedPeer::put_object(grant, segments.at(0).ciphertext).status, 200);
        fault(rule);
        const CloudPeerRaw partial = raw_confirm(grant, 800);
        EXPECT_EQ(partial.status, 200);
        EXPECT_FALSE(partial.complete);
        EXPECT_EQ(partial.body.size(), 10);
        EXPECT_EQ(status_of(0), "committed");
        ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/release", {}, QJsonObject {}).status, 200);
    }
    ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/hold", {}, QJsonObject { { "route", "confirm" } }).status, 200);
    const QJsonObject grant = grant_for(1);
    ASSERT_EQ(CloudScriptedPeer::put_object(grant, segments.at(1).ciphertext).status, 200);
    auto held = std::async(std::launch::async, [&] { return raw_confirm(grant); });
    // Carried out while its answer waits: wait for the commit, then let the answer go.
    for (int spins = 0; status_of(1) != "committed" && spins < 100000; ++spins)
        std::this_thread::yield();
    EXPECT_EQ(status_of(1), "committed");
    EXPECT_EQ(held.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/release", {}, QJsonObject {}).status, 200);
    const CloudPeerRaw answered = held.get();
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.json().value("status"), QJsonValue("committed"));
}

// `drop` closes the connection with no answer on the API, the edge and the object store alike;
// the request is not carried out, the log says status 0, and the next request goes through.
TEST_F(CloudDataFaultsTest, ADroppedConnectionAnswersNothingOnEveryCloudListener)
{
    // Segment 2 committed, so there is an object to fetch and a session to fetch it with.
    const QJsonObject committed = grant_for(2);
    ASSERT_EQ(CloudScriptedPeer::put_object(committed, segments.at(2).ciphertext).status, 200);
    ASSERT_EQ(peer.confirm(committed).status, 200);
    const QString token = CloudScriptedPeer::make_session_token();
    ASSERT_EQ(peer.receive(eu, t, token).status, 200);
    QJsonObject stored_grant;

    struct Case
    {
        const char *route;
        std::function<CloudPeerRaw()> request;
        std::function<void()> unchanged; // what a carried-out request would have changed
    };
    const QList<Case> cases = {
        { "authorize", [&] { return raw_authorize(0); },
            [&] { EXPECT_EQ(segment_dump(t.transfer_id, 0, 0).value("authorizations").toInt(), 0); } },
        { "object_put",
            [&] {
                stored_grant = grant_for(0);
                const QJsonObject upload = stored_grant.value("upload").toObject();
                return CloudScriptedPeer::raw(QUrl(upload.value("url").toString()), "PUT",
                    { { "content-type", "application/octet-stream" }, { "if-none-match", "*" } }, segments.at(0).ciphertext);
            },
            [&] { EXPECT_FALSE(segment_dump(t.transfer_id, 0, 0).value("object_present").toBool()); } },
        { "confirm",
            [&] { return raw_confirm(stored_grant); },
            [&] { EXPECT_EQ(status_of(0), "authorized"); } },
        { "download_grant",
            [&] {
                QUrl url = eu;
                url.setPath(QStringLiteral("/api/v1/cloud-transfers/%1/segments/%2/2/download-grant").arg(t.transfer_id, file));
                return CloudScriptedPeer::raw(url, "POST",
                    { { "Authorization", "Bearer " + token.toLatin1() }, { "Content-Type", "application/json" } });
            },
            [&] { EXPECT_EQ(segment_dump(t.transfer_id, 0, 2).value("grants"), QJsonValue(0)); } },
        { "object_get",
            [&] { return CloudScriptedPeer::fetch(peer.download_grant(eu, token, t.transfer_id, file, 2).body); },
            [&] { EXPECT_EQ(segment_dump(t.transfer_id, 0, 2).value("gets"), QJsonValue(0)); } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.route);
        fault({ { "route", c.route }, { "drop", true } });
        const CloudPeerRaw dropped = c.request();
        EXPECT_EQ(dropped.status, 0);
        EXPECT_TRUE(dropped.headers.isEmpty());
        c.unchanged();
        EXPECT_EQ(logged(c.route, 0), 1);
        const CloudPeerRaw next = c.request();
        EXPECT_EQ(next.status, 200) << next.body.constData();
    }
    EXPECT_EQ(status_of(0), "committed");
    EXPECT_EQ(segment_dump(t.transfer_id, 0, 0).value("puts"), QJsonValue(2));
}

// Object-store answers take the control side's members too, each on its own connection's
// worker; a bad member is refused and adds no rule.
TEST_F(CloudDataFaultsTest, ObjectStoreAnswersTakeTheControlSidesMembers)
{
    const QJsonObject grant = grant_for(0);
    const QJsonObject upload = grant.value("upload").toObject();
    const QUrl url(upload.value("url").toString());
    const Headers put_headers = { { "content-type", "application/octet-stream" }, { "if-none-match", "*" } };

    // A delayed PUT answer leaves the service and the store's other connections free.
    fault({ { "route", "object_put" }, { "delay_ms", 1500 }, { "headers", QJsonArray { QJsonValue(QJsonArray { "X-Store", "late" }) } } });
    QElapsedTimer timer;
    timer.start();
    auto late = std::async(std::launch::async, [&] { return CloudScriptedPeer::raw(url, "PUT", put_headers, segments.at(0).ciphertext); });
    for (int spins = 0; !segment_dump(t.transfer_id, 0, 0).value("object_present").toBool() && spins < 1000000; ++spins)
        std::this_thread::yield();
    EXPECT_EQ(peer.options(eu, cookie).status, 200);
    QUrl blob = service().cloud_object_store_url();
    blob.setPath("/__dev/blob/beside");
    EXPECT_EQ(CloudScriptedPeer::raw(blob, "PUT", {}, "x").status, 200);
    EXPECT_LT(timer.elapsed(), 1500);
    const CloudPeerRaw delayed = late.get();
    EXPECT_GE(timer.elapsed(), 1500);
    EXPECT_EQ(delayed.status, 200);
    EXPECT_EQ(delayed.header("x-store"), "late");
    EXPECT_TRUE(delayed.header("etag").startsWith('"'));

    // A patched refusal; a stalled PUT is never answered and stores nothing.
    fault({ { "route", "object_put" }, { "status", 503 }, { "patch", QJsonObject { { "error", "slow_down" } } } });
    const CloudPeerRaw patched = CloudScriptedPeer::raw(url, "PUT", put_headers, segments.at(0).ciphertext);
    EXPECT_EQ(patched.status, 503);
    EXPECT_EQ(patched.json().value("error"), QJsonValue("slow_down"));
    const QJsonObject second = grant_for(1);
    fault({ { "route", "object_put" }, { "stall", true }, { "segment_index", 1 } });
    const QUrl second_url(second.value("upload").toObject().value("url").toString());
    const CloudPeerRaw stalled = CloudScriptedPeer::raw(second_url, "PUT", put_headers, segments.at(1).ciphertext, -1, 800);
    EXPECT_EQ(stalled.status, 0);
    EXPECT_FALSE(segment_dump(t.transfer_id, 0, 1).value("object_present").toBool());
    ASSERT_EQ(peer.confirm(grant).status, 200);

    // A delayed GET sends its head late, then the whole body.
    const QString token = CloudScriptedPeer::make_session_token();
    ASSERT_EQ(peer.receive(eu, t, token).status, 200);
    const QJsonObject fetch_grant = peer.download_grant(eu, token, t.transfer_id, file, 0).body;
    fault({ { "route", "object_get" }, { "delay_ms", 300 } });
    timer.restart();
    const CloudPeerRaw fetched = CloudScriptedPeer::fetch(fetch_grant);
    EXPECT_GE(timer.elapsed(), 300);
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, segments.at(0).ciphertext);

    // A redirect names the request's own signed URL, so only a client that follows it stores
    // anything; a cookie from storage arrives as set.
    const QJsonObject third = grant_for(2);
    const QUrl third_url(third.value("upload").toObject().value("url").toString());
    fault({ { "route", "object_put" }, { "status", 307 }, { "segment_index", 2 },
        { "headers", QJsonArray { QJsonValue(QJsonArray { "Set-Cookie", "vf_sid=from-storage; Path=/" }) } } });
    const CloudPeerRaw redirected = CloudScriptedPeer::raw(third_url, "PUT", put_headers, segments.at(2).ciphertext);
    EXPECT_EQ(redirected.status, 307);
    EXPECT_EQ(QUrl(QString::fromLatin1(redirected.header("location"))), third_url);
    EXPECT_EQ(redirected.header("set-cookie"), "vf_sid=from-storage; Path=/");
    EXPECT_FALSE(segment_dump(t.transfer_id, 0, 2).value("object_present").toBool());
    EXPECT_EQ(CloudScriptedPeer::raw(QUrl(QString::fromLatin1(redirected.header("location"))), "PUT", put_headers,
                  segments.at(2).ciphertext)
                  .status,
        200);

    for (const QJsonObject &bad : { QJsonObject { { "route", "object_get" }, { "delay_ms", -1 } },
             QJsonObject { { "route", "object_put" }, { "status", 304 } },
             QJsonObject { { "route", "object_get" }, { "status", 200 } },
             QJsonObject { { "route", "object_get" }, { "headers", QJsonArray { QJsonValue(QJsonArray { "X-A", "1\r\nX-B: 2" }) } } },
             QJsonObject { { "route", "object_get" }, { "patch", "no" } },
             QJsonObject { { "route", "object_get" }, { "corrupt_body", true } } }) {
        SCOPED_TRACE(QJsonDocument(bad).toJson(QJsonDocument::Compact).toStdString());
        EXPECT_EQ(peer.call(eu, "POST", "/__dev/cloud/faults", {}, bad).status, 400);
    }
    EXPECT_EQ(peer.call(eu, "GET", "/__dev/cloud/faults").body.value("rules").toArray().size(), 0);
}

// GET /__dev/cloud/faults lists the rules not yet used, of both kinds; a used one is gone and
// one without end stays.
TEST_F(CloudDataFaultsTest, TheFaultListingShowsTheRulesNotYetUsed)
{
    EXPECT_EQ(peer.call(eu, "GET", "/__dev/cloud/faults").body.value("rules"), QJsonValue(QJsonArray {}));
    fault({ { "route", "authorize" }, { "status", 503 }, { "times", 2 }, { "segment_index", 1 } });
    fault({ { "route", "confirm" }, { "drop", true }, { "times", -1 }, { "region", "EU" } });
    fault({ { "route", "object_put" }, { "drop_after_bytes", 100 } });
    const QJsonArray rules = service().cloud_faults();
    ASSERT_EQ(rules.size(), 3);
    EXPECT_EQ(rules.at(0).toObject(),
        (QJsonObject { { "route", "authorize" }, { "status", 503 }, { "times", 2 }, { "segment_index", 1 },
            { "transfer_id", t.transfer_id } }));
    EXPECT_EQ(rules.at(1).toObject(),
        (QJsonObject { { "route", "confirm" }, { "drop", true }, { "times", -1 }, { "region", "EU" },
            { "transfer_id", t.transfer_id } }));
    EXPECT_EQ(rules.at(2).toObject(),
        (QJsonObject { { "route", "object_put" }, { "drop_after_bytes", 100 }, { "times", 1 },
            { "transfer_id", t.transfer_id } }));
    EXPECT_EQ(peer.call(eu, "GET", "/__dev/cloud/faults").body.value("rules").toArray(), rules);

    // Segment 0 matches no selector; segment 1 uses the first rule twice.
    EXPECT_EQ(raw_authorize(0).status, 200);
    EXPECT_EQ(service().cloud_faults().at(0).toObject().value("times"), QJsonValue(2));
    EXPECT_EQ(raw_authorize(1).status, 503);
    EXPECT_EQ(service().cloud_faults().at(0).toObject().value("times"), QJsonValue(1));
    EXPECT_EQ(raw_authorize(1).status, 503);
    const QJsonObject grant = grant_for(1);
    EXPECT_EQ(CloudScriptedPeer::put_object(grant, segments.at(1).ciphertext).status, 0);
    const QJsonArray left = service().cloud_faults();
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(left.at(0).toObject().value("route"), QJsonValue("confirm"));
}

// The dump counts each segment's 412 refusals and each transfer's most authorizations in
// flight at once.
TEST_F(CloudDataFaultsTest, TheDumpCountsRefusalsAndAuthorizationsInFlight)
{
    const QJsonObject grant = grant_for(0);
    ASSERT_EQ(CloudScriptedPeer::put_object(grant, segments.at(0).ciphertext).status, 200);
    EXPECT_EQ(CloudScriptedPeer::put_object(grant, segments.at(0).ciphertext).status, 412);
    EXPECT_EQ(CloudScriptedPeer::put_object(grant, segments.at(0).ciphertext).status, 412);
    ASSERT_EQ(peer.confirm(grant).status, 200);
    const QString token = CloudScriptedPeer::make_session_token();
    ASSERT_EQ(peer.receive(eu, t, token).status, 200);
    QJsonObject fetch_grant = peer.download_grant(eu, token, t.transfer_id, file, 0).body;
    QJsonObject headers = fetch_grant.value("required_headers").toObject();
    headers.insert("if-match", "\"0\"");
    fetch_grant.insert("required_headers", headers);
    EXPECT_EQ(CloudScriptedPeer::fetch(fetch_grant).status, 412);
    const QJsonObject counted = segment_dump(t.transfer_id, 0, 0);
    EXPECT_EQ(counted.value("put_refusals_412"), QJsonValue(2));
    EXPECT_EQ(counted.value("get_refusals_412"), QJsonValue(1));
    EXPECT_EQ(counted.value("puts"), QJsonValue(3));

    // One after another: never two at once.
    EXPECT_EQ(dump(t.transfer_id).value("most_authorizations_in_flight"), QJsonValue(1));
    // Three whose answers are held: all three in flight until release.
    service().hold_cloud("authorize", t.transfer_id);
    std::vector<std::future<CloudPeerRaw>> held;
    for (quint64 i = 0; i < 3; ++i)
        held.push_back(std::async(std::launch::async, [this, i] { return raw_authorize(i); }));
    for (int spins = 0; logged("authorize", 200) < 4 && spins < 1000000; ++spins)
        std::this_thread::yield();
    EXPECT_EQ(logged("authorize", 200), 4);
    EXPECT_EQ(dump(t.transfer_id).value("most_authorizations_in_flight"), QJsonValue(3));
    service().release_cloud();
    for (auto &reply : held)
        EXPECT_EQ(reply.get().status, 200);
    EXPECT_EQ(raw_authorize(1).status, 200);
    EXPECT_EQ(dump(t.transfer_id).value("most_authorizations_in_flight"), QJsonValue(3));
}

// The dump counts the most object GETs in flight at once, per transfer and across the store;
// a GET held mid-body stays in flight until it is answered whole.
TEST_F(CloudDataFaultsTest, TheDumpCountsTheMostGetsInFlight)
{
    for (quint64 i = 0; i < 3; ++i) {
        const QJsonObject grant = grant_for(i);
        ASSERT_EQ(CloudScriptedPeer::put_object(grant, segments.at(i).ciphertext).status, 200);
        ASSERT_EQ(peer.confirm(grant).status, 200);
    }
    const QString token = CloudScriptedPeer::make_session_token();
    ASSERT_EQ(peer.receive(eu, t, token).status, 200);
    std::vector<QJsonObject> grants;
    for (quint64 i = 0; i < 3; ++i)
        grants.push_back(peer.download_grant(eu, token, t.transfer_id, file, i).body);
    const auto most = [&] { return dump(t.transfer_id).value("most_gets_in_flight").toInt(); };
    EXPECT_EQ(most(), 0);
    for (const QJsonObject &grant : grants)
        EXPECT_EQ(CloudScriptedPeer::fetch(grant).status, 200);
    EXPECT_EQ(most(), 1);

    ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/hold", {},
                  QJsonObject { { "route", "object_get" }, { "transfer_id", t.transfer_id }, { "after_bytes", 4096 },
                      { "times", 3 } })
                  .status,
        200);
    std::vector<std::future<CloudPeerRaw>> held;
    for (const QJsonObject &grant : grants)
        held.push_back(std::async(std::launch::async, [grant] { return CloudScriptedPeer::fetch(grant); }));
    for (int spins = 0; most() < 3 && spins < 1000000; ++spins)
        std::this_thread::yield();
    EXPECT_EQ(most(), 3);
    EXPECT_GE(service().cloud_most_gets_in_flight(), 3);
    EXPECT_EQ(peer.call(eu, "GET", "/__dev/cloud/gets-in-flight").body.value("most").toInt(),
        service().cloud_most_gets_in_flight());
    ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/release", {}, QJsonObject {}).status, 200);
    for (auto &reply : held)
        EXPECT_EQ(reply.get().status, 200);
    // Answered whole, they are in flight no more: one more GET stays at the most of three.
    EXPECT_EQ(CloudScriptedPeer::fetch(grants.front()).status, 200);
    EXPECT_EQ(most(), 3);
}

// A held GET sends its head and the first bytes, keeps its connection and sends the rest on
// release; the lifetimes set for grants make PUT and GET URLs expire by the service clock.
TEST_F(CloudDataFaultsTest, AHeldGetWaitsMidBodyAndGrantLifetimesFollowTheSettings)
{
    DevCloudSettings settings = service().cloud_settings();
    settings.upload_grant_lifetime = 60;
    settings.download_grant_lifetime = 30;
    service().set_cloud_settings(settings);
    const QJsonObject grant = grant_for(0);
    EXPECT_EQ(grant.value("expires_at"), QJsonValue(kStart + 60));
    EXPECT_EQ(grant.value("upload").toObject().value("expires_at"), QJsonValue(kStart + 60));
    now += 60;
    EXPECT_EQ(CloudScriptedPeer::put_object(grant, segments.at(0).ciphertext).status, 403);
    now -= 1;
    ASSERT_EQ(CloudScriptedPeer::put_object(grant, segments.at(0).ciphertext).status, 200);
    ASSERT_EQ(peer.confirm(grant).status, 200);
    const QString token = CloudScriptedPeer::make_session_token();
    ASSERT_EQ(peer.receive(eu, t, token).status, 200);
    const QJsonObject fetch_grant = peer.download_grant(eu, token, t.transfer_id, file, 0).body;
    EXPECT_EQ(fetch_grant.value("expires_at"), QJsonValue(kStart + 59 + 30));
    now += 30;
    EXPECT_EQ(CloudScriptedPeer::fetch(fetch_grant).status, 403);
    now -= 30;

    ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/hold", {},
                  QJsonObject { { "route", "object_get" }, { "transfer_id", t.transfer_id }, { "after_bytes", 4096 } })
                  .status,
        200);
    std::promise<void> first_bytes;
    std::atomic<qint64> arrived { 0 };
    const QUrl url(fetch_grant.value("url").toString());
    const QByteArray etag = fetch_grant.value("required_headers").toObject().value("if-match").toString().toLatin1();
    auto held = std::async(std::launch::async, [&] {
        return CloudScriptedPeer::raw(url, "GET", { { "If-Match", etag } }, {}, -1, 20000, [&](const QByteArray &piece) {
            const qint64 before = arrived.fetch_add(piece.size());
            if (before < 4096 && before + piece.size() >= 4096)
                first_bytes.set_value();
        });
    });
    first_bytes.get_future().wait();
    EXPECT_EQ(held.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(arrived.load(), 4096);
    ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/release", {}, QJsonObject {}).status, 200);
    const CloudPeerRaw whole = held.get();
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.complete);
    EXPECT_EQ(arrived.load(), segments.at(0).ciphertext.size());
}

// A PUT held mid-body whose client dies (cut before or after the release) stores nothing, and
// the same object's next PUT, on a fresh connection, is read and answered at once.
TEST_F(CloudDataFaultsTest, AHeldPutWhoseClientDiesLeavesTheNextPutOfTheObjectFlowing)
{
    struct Case
    {
        const char *name;
        bool release_first;
    };
    for (const Case &c : { Case { "cut, then released", false }, Case { "released, then cut", true } }) {
        SCOPED_TRACE(c.name);
        const quint64 index = c.release_first ? 1 : 0;
        const QJsonObject grant = grant_for(index);
        const QByteArray &ciphertext = segments.at(index).ciphertext;
        ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/hold", {},
                      QJsonObject { { "route", "object_put" }, { "transfer_id", t.transfer_id },
                          { "segment_index", qint64(index) }, { "after_bytes", ciphertext.size() / 2 },
                          { "times", 1 } })
                      .status,
            200);
        const QJsonObject upload = grant.value("upload").toObject();
        const QJsonObject required = upload.value("required_headers").toObject();
        QTcpSocket victim;
        ASSERT_TRUE(write_put(victim, grant, ciphertext.size(), ciphertext.left(ciphertext.size() * 3 / 4)));
        QDeadlineTimer deadline(20000);
        while (parked() == 0 && !deadline.hasExpired())
            victim.waitForBytesWritten(50);
        ASSERT_GT(parked(), 0);
        const auto release = [&] {
            return peer.call(eu, "POST", "/__dev/cloud/release", {}, QJsonObject {}).status;
        };
        if (c.release_first) {
            ASSERT_EQ(release(), 200);
        }
        victim.abort();
        if (!c.release_first) {
            ASSERT_EQ(release(), 200);
        }
        EXPECT_EQ(parked(), 0) << "a release leaves nothing parked";

        QElapsedTimer clock;
        clock.start();
        const CloudPeerRaw again = CloudScriptedPeer::raw(QUrl(upload.value("url").toString()), "PUT",
            [&] {
                Headers headers;
                for (auto it = required.constBegin(); it != required.constEnd(); ++it)
                    headers.append({ it.key().toLatin1(), it.value().toString().toLatin1() });
                return headers;
            }(),
            ciphertext, -1, 20000);
        EXPECT_EQ(again.status, 200) << again.body.constData();
        EXPECT_LT(clock.elapsed(), 15000);
        EXPECT_EQ(CloudScriptedPeer::put_object(grant, ciphertext).status, 412);
    }
}

// Regression: a held PUT released beside a new PUT of the same object must not leave the new
// one a window in which it finds no object and then fails to place its own ("storage_unavailable"
// 500). Whether the new PUT comes while the reply is held, after the release, or after the held
// client died before its reply, it is told the object exists, and the held PUT's object stays.
TEST_F(CloudDataFaultsTest, APutBesideAHeldPutWhoseClientDiesIsToldTheObjectExists)
{
    struct Case
    {
        const char *name;
        bool release_before_put; // the hold let go before the new PUT
        bool die_before_put; // the held client gone before the new PUT
    };
    const Case cases[] = {
        { "a PUT while held, then the held client dies, then the release", false, false },
        { "the held client dies while held, then a PUT, then the release", false, true },
        { "released, the held client dies before its reply, then a PUT", true, true },
    };
    use_transfer(int(std::size(cases)));
    quint64 index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject grant = grant_for(index);
        const QByteArray &ciphertext = segments.at(index).ciphertext;
        // At the whole size the object is stored and only the reply waits.
        ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/hold", {},
                      QJsonObject { { "route", "object_put" }, { "transfer_id", t.transfer_id },
                          { "segment_index", qint64(index) }, { "after_bytes", ciphertext.size() },
                          { "times", 1 } })
                      .status,
            200);
        QTcpSocket held;
        ASSERT_TRUE(write_put(held, grant, ciphertext.size(), ciphertext));
        QDeadlineTimer deadline(20000);
        while (parked() == 0 && !deadline.hasExpired())
            held.waitForBytesWritten(50);
        ASSERT_GT(parked(), 0);
        EXPECT_EQ(held.bytesAvailable(), 0) << "the reply is held";
        const auto release = [&] {
            return peer.call(eu, "POST", "/__dev/cloud/release", {}, QJsonObject {}).status;
        };

        if (c.release_before_put) {
            ASSERT_EQ(release(), 200);
        }
        if (c.die_before_put)
            held.abort();
        const CloudPeerRaw beside = CloudScriptedPeer::put_object(grant, ciphertext);
        EXPECT_EQ(beside.status, 412) << beside.body.constData();
        if (!c.die_before_put)
            held.abort();
        if (!c.release_before_put) {
            ASSERT_EQ(release(), 200);
        }
        EXPECT_EQ(parked(), 0);

        const QJsonObject segment = segment_dump(t.transfer_id, 0, qint64(index));
        EXPECT_TRUE(segment.value("object_present").toBool());
        EXPECT_EQ(segment.value("put_refusals_412").toInt(), 1);
        EXPECT_EQ(CloudScriptedPeer::put_object(grant, ciphertext).status, 412);
        EXPECT_EQ(logged("object_put", 500), 0);
        ++index;
    }
}

// The service's counters never show an object stored without the PUT that stored it: a test
// that compares counters across a restart would take that PUT for a second store.
TEST_F(CloudDataFaultsTest, AStoredObjectIsNeverSeenBeforeItsPutIsCounted)
{
    // The counts and the object race inside the service: many PUTs end while it is read.
    constexpr int kPuts = 32;
    use_transfer(kPuts);
    std::vector<QJsonObject> grants;
    for (quint64 index = 0; index < quint64(kPuts); ++index)
        grants.push_back(grant_for(index));
    std::atomic<int> done { 0 };
    std::vector<std::future<int>> puts;
    for (quint64 index = 0; index < quint64(kPuts); ++index) {
        puts.push_back(std::async(std::launch::async, [&, index] {
            const int status = CloudScriptedPeer::put_object(grants.at(index), segments.at(index).ciphertext).status;
            ++done;
            return status;
        }));
    }
    int snapshots = 0;
    int early = 0;
    while (done.load() < kPuts) {
        const QJsonObject state = peer.call(eu, "GET", "/__dev/cloud/transfers/" + t.transfer_id).body;
        ++snapshots;
        for (const QJsonValue &entry : state.value("files").toArray())
            for (const QJsonValue &segment : entry.toObject().value("segments").toArray()) {
                const QJsonObject s = segment.toObject();
                if (s.value("object_present").toBool() && s.value("puts").toInt() == 0)
                    ++early;
            }
    }
    for (auto &put : puts)
        EXPECT_EQ(put.get(), 200);
    EXPECT_GT(snapshots, 0);
    EXPECT_EQ(early, 0) << "of " << snapshots << " snapshots";
}

// A PUT held just short of its end whose client sends the rest and goes away: the service sees
// the end while the body is held, and the release that follows must not read on into the ended
// connection. Every round leaves the object stored at most once and the store answering.
TEST_F(CloudDataFaultsTest, AHeldPutWhoseClientEndsWhileHeldIsNotReadOnByTheRelease)
{
    // The end and the release race inside the service, so each round takes an object of its own.
    constexpr int kRounds = 24;
    use_transfer(kRounds);
    for (quint64 index = 0; index < quint64(kRounds); ++index) {
        const bool graceful = index % 2 == 0;
        SCOPED_TRACE(graceful ? "closed" : "reset");
        SCOPED_TRACE(index);
        const QJsonObject grant = grant_for(index);
        const QByteArray &ciphertext = segments.at(index).ciphertext;
        // Only a few bytes wait behind the hold, so they and the end arrive while it holds.
        ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/hold", {},
                      QJsonObject { { "route", "object_put" }, { "transfer_id", t.transfer_id },
                          { "segment_index", qint64(index) }, { "after_bytes", ciphertext.size() - 16 },
                          { "times", 1 } })
                      .status,
            200);
        QTcpSocket victim;
        ASSERT_TRUE(write_put(victim, grant, ciphertext.size(), ciphertext));
        QDeadlineTimer deadline(20000);
        while (parked() == 0 && !deadline.hasExpired())
            victim.waitForBytesWritten(50);
        ASSERT_GT(parked(), 0);
        while (victim.bytesToWrite() > 0 && victim.waitForBytesWritten(20000)) {
        }
        if (graceful) {
            victim.disconnectFromHost();
        } else {
            victim.abort();
        }
        ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/release", {}, QJsonObject {}).status, 200);
        EXPECT_EQ(parked(), 0);

        // Whether the held bytes were read before the end or not, the object is stored once.
        const CloudPeerRaw again = CloudScriptedPeer::put_object(grant, ciphertext);
        EXPECT_TRUE(again.status == 200 || again.status == 412) << again.status;
        EXPECT_EQ(CloudScriptedPeer::put_object(grant, ciphertext).status, 412);
    }
}

// GETs held mid-body, or slowed by the rate cap, keep only what they send reserved against the
// store's bound across connections, so the other connections' GETs still flow.
TEST_F(CloudDataFaultsTest, HeldAndRateCappedGetsLeaveTheStoreFlowing)
{
    for (quint64 index : { 0, 1 }) {
        const QJsonObject grant = grant_for(index);
        ASSERT_EQ(CloudScriptedPeer::put_object(grant, segments.at(index).ciphertext).status, 200);
        ASSERT_EQ(peer.confirm(grant).status, 200);
    }
    const QString token = CloudScriptedPeer::make_session_token();
    ASSERT_EQ(peer.receive(eu, t, token).status, 200);
    const QJsonObject held_grant = peer.download_grant(eu, token, t.transfer_id, file, 0).body;
    const QJsonObject free_grant = peer.download_grant(eu, token, t.transfer_id, file, 1).body;
    ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/hold", {},
                  QJsonObject { { "route", "object_get" }, { "transfer_id", t.transfer_id }, { "segment_index", 0 },
                      { "after_bytes", 1 } })
                  .status,
        200);
    // More held connections than the store's bound has mebibytes.
    constexpr int kHeld = 30;
    std::atomic<int> started { 0 };
    std::promise<void> all_started;
    std::vector<std::future<CloudPeerRaw>> held;
    const QUrl url(held_grant.value("url").toString());
    const QByteArray etag = held_grant.value("required_headers").toObject().value("if-match").toString().toLatin1();
    for (int i = 0; i < kHeld; ++i) {
        held.push_back(std::async(std::launch::async, [&] {
            bool counted = false;
            return CloudScriptedPeer::raw(url, "GET", { { "If-Match", etag } }, {}, -1, 20000, [&](const QByteArray &) {
                if (!counted && ++started == kHeld)
                    all_started.set_value();
                counted = true;
            });
        }));
    }
    all_started.get_future().wait();
    const CloudPeerRaw flowing = CloudScriptedPeer::fetch(free_grant);
    EXPECT_EQ(flowing.status, 200);
    EXPECT_TRUE(flowing.complete);
    ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/release", {}, QJsonObject {}).status, 200);
    for (auto &reply : held)
        EXPECT_TRUE(reply.get().complete);

    // Under a cap, a GET of several pieces arrives whole, and so does the next one.
    ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/rate-limit", {}, QJsonObject { { "bytes_per_second", 16 * 1048576 } }).status, 200);
    QUrl blob = service().cloud_object_store_url();
    blob.setPath("/__dev/blob/capped");
    const QByteArray bytes = random_content(6 * 1048576);
    ASSERT_EQ(CloudScriptedPeer::raw(blob, "PUT", {}, bytes, -1, 20000).status, 200);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const CloudPeerRaw back = CloudScriptedPeer::raw(blob, "GET", {}, {}, -1, 20000);
        EXPECT_EQ(back.status, 200);
        EXPECT_TRUE(back.body == bytes) << back.body.size();
    }
    ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/rate-limit", {}, QJsonObject { { "bytes_per_second", 0 } }).status, 200);
    EXPECT_TRUE(CloudScriptedPeer::fetch(free_grant).complete);
}

// Pages forced to need attention through `progress` after the hand-off: the failed segments
// are really failed, every page keeps its rules, and uploading them again puts everything right.
TEST_F(CloudDataTest, ForcedFailedSegmentsNeedAttentionOnValidPages)
{
    Sent sent = create_and_send({ 2 * 1048576, 1048576 + 1, 3 }, 1, true);
    const CloudPeerTransfer &t = sent.transfer;
    ASSERT_EQ(peer.seal(eu, cookie, t.transfer_id, seal_of(sent)).status, 200);
    EXPECT_EQ(page(t).body.value("status"), QJsonValue("finalizing"));
    ASSERT_TRUE(service().force_cloud_progress({ { "transfer_id", t.transfer_id }, { "failed_segments", 2 } }));
    const CloudPeerReply attention = page(t);
    EXPECT_EQ(attention.body.value("status"), QJsonValue("attention_required"));
    EXPECT_EQ(attention.body.value("failed_segments"), QJsonValue(2));
    EXPECT_FALSE(attention.body.value("safe_to_close").toBool());
    QList<std::pair<int, qint64>> failed;
    for (const QJsonValue &value : attention.body.value("segments").toArray()) {
        if (value.toObject().value("status") == QJsonValue("failed"))
            failed.append({ int(value.toObject().value("file_ordinal").toInteger()), value.toObject().value("segment_index").toInteger() });
    }
    ASSERT_EQ(failed.size(), 2);
    for (const auto &[ordinal, index] : failed) {
        EXPECT_FALSE(segment_dump(t.transfer_id, ordinal, index).value("object_present").toBool());
        const auto segment = CloudScriptedPeer::encrypt_segment(t, ordinal, sent.contents.at(ordinal), quint64(index));
        const CloudPeerReply grant = peer.authorize(eu, cookie, t.transfer_id, file_id(t, ordinal), quint64(index), segment->sha512);
        ASSERT_EQ(grant.status, 200) << grant.raw.constData();
        ASSERT_EQ(CloudScriptedPeer::put_object(grant.body, segment->ciphertext).status, 200);
        ASSERT_EQ(peer.uploaded(eu, cookie, t.transfer_id, file_id(t, ordinal), quint64(index), segment->sha512).status, 200);
    }
    EXPECT_EQ(page(t).body.value("status"), QJsonValue("finalizing"));
    service().process_cloud(t.transfer_id, 3);
    EXPECT_EQ(page(t).body.value("status"), QJsonValue("complete"));
}

// A hold of route "background" stops a transfer's processing, whatever the steps asked, until
// release; other transfers go on meanwhile.
TEST_F(CloudDataTest, AHeldBackgroundStopsOnlyThatTransfersProcessing)
{
    Sent held = create_and_send({ 2 * 1048576 }, 1, true);
    Sent other = create_and_send({ 10 }, 1, true);
    const auto dev = [&](const char *route, const QJsonObject &body) {
        return peer.call(eu, "POST", QStringLiteral("/__dev/cloud/") + QLatin1String(route), {}, body).status;
    };
    ASSERT_EQ(dev("hold", { { "route", "background" }, { "transfer_id", held.transfer.transfer_id } }), 200);
    EXPECT_EQ(dev("hold", { { "route", "background" }, { "transfer_id", QUuid::createUuid().toString(QUuid::WithoutBraces) } }), 404);
    for (const QJsonObject &bad : { QJsonObject { { "transfer_id", held.transfer.transfer_id }, { "steps", 0 } },
             QJsonObject { { "transfer_id", held.transfer.transfer_id }, { "steps", 1001 } },
             QJsonObject { { "transfer_id", held.transfer.transfer_id }, { "steps", "3" } } })
        EXPECT_EQ(dev("process", bad), 400);
    ASSERT_EQ(dev("process", { { "steps", 3 } }), 200);
    EXPECT_EQ(page(held.transfer).body.value("pending_segments"), QJsonValue(2));
    EXPECT_EQ(segment_dump(held.transfer.transfer_id, 0, 0).value("status"), QJsonValue("queued"));
    EXPECT_EQ(page(other.transfer).body.value("pending_segments"), QJsonValue(0));
    ASSERT_EQ(dev("release", {}), 200);
    ASSERT_EQ(dev("process", { { "transfer_id", held.transfer.transfer_id }, { "steps", 3 } }), 200);
    EXPECT_EQ(page(held.transfer).body.value("pending_segments"), QJsonValue(0));
    EXPECT_EQ(segment_dump(held.transfer.transfer_id, 0, 1).value("status"), QJsonValue("committed"));
}

} // namespace vorlen::devservice::test::dev_service_cloud_data_faults_test
