// A cloud send against a devservice that misbehaves on purpose: hostile grants, descriptors and
// receipts, oversized and redirected replies, ended sessions, retried and refused requests, short
// grants, rotated cookies. The retry delays are recorded through the retry scheduler hook.

#include "native_relay/cloud/cloud_relay_transport.h"
#include "native_relay/cloud/cloud_relay_transport_p.h"

#include "support/cloud_transport_harness.h"
#include "support/qt_gtest_printers.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QJsonArray>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vorlen::native {
namespace cloud_send_fault_test {

using desktop::relay::RelayErrorCategory;
using desktop::relay::RelayTransferState;
using devservice::DevCloudFault;
using devservice::DevFault;
using test::CloudScriptedPeer;
using test::CloudTransportHarness;
using test::CloudTransportSend;

// Test sizes build on one segment for each started MiB: MiB + 1 makes two segments, and 3 * MiB +
// 5 makes four.
constexpr qint64 MiB = 1048576;

// Held whenever log_lines is touched, since a Qt message handler is called on whichever thread
// logs.
std::mutex log_mutex;
std::vector<QString> log_lines;
// Whatever handler was installed before capture(). TearDown puts it back, and capture() passes
// messages on to it.
QtMessageHandler previous_handler = nullptr;

// Records each message, then forwards part of them. The inner block drops the mutex before the
// previous handler runs, so other logging threads don't wait while it writes.
void capture(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        std::lock_guard guard(log_mutex);
        log_lines.push_back(message);
    }
    // QtDebugMsg is what this comparison holds back: QtInfoMsg has the highest value in Qt 6's
    // enum and gets through as well. The transport's own lines are kept out by their prefix and
    // remain readable through lines().
    if (previous_handler && type >= QtWarningMsg && !message.startsWith(QLatin1String("vorlenfile.cloud.")))
        previous_handler(type, context, message);
}

// Fixture for one or more sends in a row. The order is prepare(), then the faults, which need the
// transfer id of the prepared send, then run(), then the expectations. The log, delays, retry
// counts and cookies keep growing over the sends of one test unless the test clears them.
class CloudSendFaults : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(harness.ready());
        {
            // The log is a global that outlives the fixture, so it is emptied before capture()
            // goes in. Counts of lines then cover the current test alone.
            std::lock_guard guard(log_mutex);
            log_lines.clear();
        }
        previous_handler = qInstallMessageHandler(capture);
    }
    // GoogleTest calls this even when SetUp stopped at the harness check. If previous_handler is
    // still null then, Qt goes back to its default handler.
    void TearDown() override { qInstallMessageHandler(previous_handler); }

    // A send whose retries are scheduled through the hook, which records each delay with the
    // transfer's retry count at that moment and goes on at once.
    CloudTransportSend &prepare(qint64 size, int frames = 1, bool background = false)
    {
        QString error;
        // A failed make_send is reported with EXPECT because ASSERT can't be used in a function
        // that returns a value. value_or then supplies an empty send, so that the reference
        // returned below still points at an object.
        auto made = harness.make_send(size, frames, background, &error);
        EXPECT_TRUE(made) << error.toStdString();
        send = std::make_unique<CloudTransportSend>(made.value_or(CloudTransportSend {}));
        if (background)
            staging.bind(send->context);
        send->context.diagnostic_overrides = true;
        // The continuation is queued on a zero timer and not called directly, so it starts from
        // the event loop after the transport's own call has returned. Waits of up to 60000 ms thus
        // cost the test no time, while delays still holds the values the transport asked for.
        send->context.upload_retry_scheduler = [this](int delay, std::function<void()> then) {
            delays.push_back(delay);
            retry_counts.push_back(send->transfer->snapshot().retry_count);
            QTimer::singleShot(0, std::move(then));
        };
        // Each call is kept, repeats included, so a test can tell a cookie announced once from one
        // announced twice.
        send->context.session_cookie_changed = [this](const QString &cookie) { rotated.push_back(cookie); };
        return *send;
    }

    // Starts the prepared send and waits until it is over, whatever the outcome; the caller checks
    // that with expect_failed() or expect_completed(). On a time-out the ASSERT leaves only this
    // function, and the test body goes on.
    void run(int timeout_ms = 60000)
    {
        transport = harness.make_transport(*send);
        desktop::relay::StartRelaySendRequest request;
        request.files = { send->file };
        transport->start_send(send->transfer, request);
        const QString id = send->transfer->id();
        ASSERT_TRUE(vf::test_support::wait_until(
            [&] {
                // The job appears only after the start, so a null job means keep waiting. A
                // stopped job alone is not enough: the transport must also be quiescent, or
                // requests still under way could change what the test counts afterwards.
                const auto &job = transport->current_job();
                return job && job->stopped && transport->is_quiescent(id);
            },
            timeout_ms));
    }

    // Adds a rule for the current send, so it must come after prepare(). By default it applies
    // once; tests pass times = -1 where the fault has to outlast the whole retry budget.
    void fault(const QString &route, const DevFault &fault, int times = 1, qint64 segment = -1)
    {
        DevCloudFault rule;
        rule.route = route;
        rule.transfer_id = send->admission.transfer_id;
        rule.times = times;
        rule.segment_index = segment;
        rule.fault = fault;
        harness.host.service().add_cloud_fault(rule);
    }

    // Alters fields of a single reply on the route. A request repeated after that gets the
    // ordinary answer, so a test that expects failure here also shows that the transport did not
    // ask again.
    void patch(const QString &route, const QJsonObject &patch)
    {
        DevFault f;
        f.patch = patch;
        fault(route, f);
    }

    // Sets faults on storage through the devservice's HTTP endpoint instead of add_cloud_fault().
    // Callers assert the result, because a rejected rule would leave a send without any fault. The
    // rule is taken by value so that the transfer id can be added to it.
    bool object_fault(QJsonObject rule)
    {
        rule.insert(QStringLiteral("transfer_id"), send->admission.transfer_id);
        return peer.call(harness.api, "POST", QStringLiteral("/__dev/cloud/faults"), {}, rule).status == 200;
    }

    // Compares the exact message as well as the category, since several different failures share
    // server_error and only the text tells them apart.
    void expect_failed(RelayErrorCategory category, const QString &message)
    {
        const auto snapshot = send->transfer->snapshot();
        EXPECT_EQ(snapshot.state, RelayTransferState::failed);
        EXPECT_EQ(snapshot.last_error_category, category);
        EXPECT_EQ(snapshot.safe_error_message, message);
    }

    void expect_completed()
    {
        const auto snapshot = send->transfer->snapshot();
        EXPECT_EQ(snapshot.state, RelayTransferState::completed) << snapshot.safe_error_message.toStdString();
    }

    // Counts the current send's requests on a route. A negative status matches any answer,
    // otherwise the status must be equal; the comparison adds 0 or 1 for each entry.
    int routed(const QString &route, int status = -1)
    {
        int count = 0;
        for (const QJsonValue &value : harness.requests(*send)) {
            const QJsonObject entry = value.toObject();
            count += entry.value(QStringLiteral("route")).toString() == route
                && (status < 0 || entry.value(QStringLiteral("status")).toInt() == status);
        }
        return count;
    }

    // Returns copies, in the order logged, so the mutex is not held while a test looks at them.
    // Callers end the prefix with a space, which keeps out event names that merely begin the same
    // way.
    std::vector<QString> lines(const char *prefix)
    {
        std::lock_guard guard(log_mutex);
        std::vector<QString> found;
        for (const QString &line : log_lines)
            if (line.startsWith(QLatin1String(prefix)))
                found.push_back(line);
        return found;
    }

    // Members are destroyed in reverse order: the transport goes before the send it was started
    // with, and the harness goes last.
    CloudTransportHarness harness;
    test::CloudStagingRecords staging;
    CloudScriptedPeer peer;
    std::unique_ptr<CloudTransportSend> send;
    std::unique_ptr<CloudRelayTransport> transport;
    // Milliseconds as asked for by the transport, one entry for each retry. prepare() does not
    // empty it, so tests with several sends clear it themselves before checking the next one.
    std::vector<int> delays;
    std::vector<int> retry_counts;
    std::vector<QString> rotated;
};

TEST_F(CloudSendFaults, AuthorizationRetriesBackOffAndThenSucceed)
{
    prepare(1);
    DevFault unavailable;
    unavailable.status = 503;
    // Three refusals and then a normal answer: the fourth authorization succeeds, after waits that
    // double from 1000 to 2000 to 4000 ms.
    fault(QStringLiteral("authorize"), unavailable, 3);
    run();
    expect_completed();
    EXPECT_EQ(delays, (std::vector<int> { 1000, 2000, 4000 }));
    EXPECT_EQ(retry_counts, (std::vector<int> { 1, 2, 3 }));
    const auto retry = lines("vorlenfile.cloud.retry ");
    ASSERT_EQ(retry.size(), 3u);
    // The whole line is compared, so a change to the names, order or format of its fields shows up
    // here.
    EXPECT_EQ(retry[0], QStringLiteral("vorlenfile.cloud.retry direction=send retry=1 status=503 payload=false "
                                       "timeout=false expired_authorization=false delay_ms=1000"));
    EXPECT_TRUE(retry[2].contains(QLatin1String("retry=3 ")) && retry[2].endsWith(QLatin1String("delay_ms=4000")));
}

TEST_F(CloudSendFaults, ElevenUnavailableAnswersEndTheSend)
{
    prepare(1);
    DevFault unavailable;
    unavailable.status = 503;
    fault(QStringLiteral("authorize"), unavailable, -1);
    run();
    // Ten retries follow the first attempt, which makes eleven requests. The wait doubles up to
    // 32000 ms; the next step would be 64000 and is held at 60000 from then on.
    EXPECT_EQ(delays, (std::vector<int> { 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000, 60000 }));
    expect_failed(RelayErrorCategory::network_error, QStringLiteral("Cloud segment request failed (HTTP 503)."));
    EXPECT_EQ(routed(QStringLiteral("authorize")), 11);
    // The failure is logged once, when the retries have run out, and not for each refused attempt.
    EXPECT_EQ(lines("vorlenfile.cloud.upload_failure ").size(), 1u);
    EXPECT_TRUE(harness.saved_checkpoints().empty());
}

// Each case spoils one answer of an otherwise good one-byte send and expects it to end there, with
// no retry and no checkpoint. Spoiled grant fields give the grant message, a spoiled upload block
// the descriptor message, and spoiled confirmations the receipt message.
TEST_F(CloudSendFaults, RefusalsAndHostileRepliesFailAtOnce)
{
    const QString grant_invalid = QStringLiteral("Cloud upload grant is invalid.");
    const QString descriptor_invalid = QStringLiteral("Cloud direct upload descriptor is invalid.");
    const QString receipt_invalid = QStringLiteral("Cloud confirmation does not match the prepared segment.");
    // Wraps a single changed field in the "upload" object, so that each descriptor case names only
    // what is wrong with it.
    const auto upload = [](const char *key, QJsonValue value) {
        return QJsonObject { { QStringLiteral("upload"), QJsonObject { { QLatin1String(key), value } } } };
    };
    // One header more than content-type and if-none-match. The descriptor is to be refused for it,
    // instead of the extra header going out with the PUT.
    const QJsonObject three_headers { { QStringLiteral("content-type"), QStringLiteral("application/octet-stream") },
                                      { QStringLiteral("if-none-match"), QStringLiteral("*") },
                                      { QStringLiteral("x-extra"), QStringLiteral("1") } };
    // A case uses either status or patch: a status other than 0 replaces the answer, and 0 means
    // that the patch is applied.
    struct Case
    {
        const char *name;
        QString route;
        QJsonObject patch;
        int status; // instead of a patch
        RelayErrorCategory category;
        QString message;
    };
    // Values are wrong in one respect where possible. The expiry 4102444800.5 lies far in the
    // future, so only its fraction is at fault; the digest of 128 letters has the length of a
    // SHA-512 in hex and differs only in content. A fractional grant expiry is reported with the
    // descriptor message, not the grant one.
    const std::vector<Case> cases = {
        { "authorization refused", QStringLiteral("authorize"), {}, 400, RelayErrorCategory::server_error, QStringLiteral("Cloud segment request failed (HTTP 400).") },
        { "receipt conflict", QStringLiteral("confirm"), {}, 409, RelayErrorCategory::server_error, QStringLiteral("Cloud segment request failed (HTTP 409).") },
        { "edge origin not an origin", QStringLiteral("authorize"), { { QStringLiteral("edge_origin"), QStringLiteral("https://edge.example.test/path") } }, 0, RelayErrorCategory::server_error, grant_invalid },
        { "edge origin on remote http", QStringLiteral("authorize"), { { QStringLiteral("edge_origin"), QStringLiteral("http://edge.example.test") } }, 0, RelayErrorCategory::server_error, grant_invalid },
        { "empty grant id", QStringLiteral("authorize"), { { QStringLiteral("grant_id"), QString() } }, 0, RelayErrorCategory::server_error, grant_invalid },
        { "empty grant token", QStringLiteral("authorize"), { { QStringLiteral("grant_token"), QString() } }, 0, RelayErrorCategory::server_error, grant_invalid },
        { "upload to remote http", QStringLiteral("authorize"), upload("url", QStringLiteral("http://objects.example.test/o")), 0, RelayErrorCategory::server_error, descriptor_invalid },
        { "upload over ftp", QStringLiteral("authorize"), upload("url", QStringLiteral("ftp://127.0.0.1/o")), 0, RelayErrorCategory::server_error, descriptor_invalid },
        { "upload with user info", QStringLiteral("authorize"), upload("url", QStringLiteral("https://ada@objects.example.test/o")), 0, RelayErrorCategory::server_error, descriptor_invalid },
        { "upload with a fragment", QStringLiteral("authorize"), upload("url", QStringLiteral("https://objects.example.test/o#f")), 0, RelayErrorCategory::server_error, descriptor_invalid },
        { "method not PUT", QStringLiteral("authorize"), upload("method", QStringLiteral("POST")), 0, RelayErrorCategory::server_error, descriptor_invalid },
        { "size not the ciphertext's", QStringLiteral("authorize"), upload("expected_ciphertext_size", 30), 0, RelayErrorCategory::server_error, descriptor_invalid },
        { "three required headers", QStringLiteral("authorize"), upload("required_headers", three_headers), 0, RelayErrorCategory::server_error, descriptor_invalid },
        { "upload expiry missing", QStringLiteral("authorize"), upload("expires_at", QJsonValue::Null), 0, RelayErrorCategory::server_error, descriptor_invalid },
        { "upload expiry 0", QStringLiteral("authorize"), upload("expires_at", 0), 0, RelayErrorCategory::server_error, descriptor_invalid },
        { "upload expiry fractional", QStringLiteral("authorize"), upload("expires_at", 4102444800.5), 0, RelayErrorCategory::server_error, descriptor_invalid },
        { "grant expiry fractional", QStringLiteral("authorize"), { { QStringLiteral("expires_at"), 4102444800.5 } }, 0, RelayErrorCategory::server_error, descriptor_invalid },
        { "receipt pending", QStringLiteral("confirm"), { { QStringLiteral("status"), QStringLiteral("pending") } }, 0, RelayErrorCategory::server_error, receipt_invalid },
        { "receipt of another transfer", QStringLiteral("confirm"), { { QStringLiteral("transfer_id"), QStringLiteral("00000000-0000-4000-8000-000000000001") } }, 0, RelayErrorCategory::server_error, receipt_invalid },
        { "receipt of another generation", QStringLiteral("confirm"), { { QStringLiteral("generation"), 2 } }, 0, RelayErrorCategory::server_error, receipt_invalid },
        { "receipt of another attempt", QStringLiteral("confirm"), { { QStringLiteral("attempt"), 2 } }, 0, RelayErrorCategory::server_error, receipt_invalid },
        { "receipt of another segment", QStringLiteral("confirm"), { { QStringLiteral("segment_index"), 1 } }, 0, RelayErrorCategory::server_error, receipt_invalid },
        { "receipt of another size", QStringLiteral("confirm"), { { QStringLiteral("ciphertext_size"), 30 } }, 0, RelayErrorCategory::server_error, receipt_invalid },
        { "receipt of another digest", QStringLiteral("confirm"), { { QStringLiteral("sha512"), QString(128, u'a') } }, 0, RelayErrorCategory::server_error, receipt_invalid },
        { "receipt with an empty etag", QStringLiteral("confirm"), { { QStringLiteral("object_etag"), QString() } }, 0, RelayErrorCategory::server_error, receipt_invalid },
        { "receipt with a 129-character etag", QStringLiteral("confirm"), { { QStringLiteral("object_etag"), QString(129, u'e') } }, 0, RelayErrorCategory::server_error, receipt_invalid },
        { "redirected authorization", QStringLiteral("authorize"), {}, 302, RelayErrorCategory::server_error, QStringLiteral("Cloud segment request failed (HTTP 302).") },
        { "redirected confirmation", QStringLiteral("confirm"), {}, 307, RelayErrorCategory::server_error, QStringLiteral("Cloud segment request failed (HTTP 307).") },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        delays.clear();
        prepare(1);
        if (c.status != 0) {
            DevFault refusal;
            refusal.status = c.status;
            // 302 / 100 and 307 / 100 both give 3, while 400 and 409 give 4. The redirects get a
            // Location on the API's own origin, and the transport must report the redirect status
            // as it stands.
            if (c.status / 100 == 3)
                refusal.headers = { { "Location", harness.api.toString().toUtf8() + "/elsewhere" } };
            fault(c.route, refusal);
        } else {
            patch(c.route, c.patch);
        }
        run();
        expect_failed(c.category, c.message);
        EXPECT_TRUE(delays.empty());
        EXPECT_TRUE(harness.saved_checkpoints().empty());
        // A bad authorization has to stop the send before anything goes to storage. The confirm
        // cases are left out because their PUT has already taken place.
        if (c.route == QLatin1String("authorize")) {
            EXPECT_EQ(routed(QStringLiteral("object_put")), 0);
        }
    }
}

// A connection dropped without an answer has no HTTP status, hence the 0 in the message. It uses
// up the full budget of ten retries and ends as a network error. The "uploaded" report belongs to
// staged sends, so its case runs in the background and expects the staging message.
TEST_F(CloudSendFaults, ConnectionsClosedWithoutAnAnswerAreRetriedThenFail)
{
    struct Case
    {
        const char *route;
        bool background;
        QString message;
    };
    const QString segment_failed = QStringLiteral("Cloud segment request failed (HTTP 0).");
    for (const Case &c : { Case { "authorize", false, segment_failed }, Case { "confirm", false, segment_failed },
                           Case { "uploaded", true, QStringLiteral("Could not durably stage the cloud upload.") } }) {
        SCOPED_TRACE(std::string(c.route) + (c.background ? " staged" : " confirmed"));
        delays.clear();
        // The old transport goes first, because prepare() replaces the send it was started with.
        transport.reset();
        prepare(1, 1, c.background);
        DevFault drop;
        drop.drop = true;
        fault(QLatin1String(c.route), drop, -1);
        run();
        EXPECT_EQ(delays.size(), 10u);
        expect_failed(RelayErrorCategory::network_error, c.message);
        EXPECT_TRUE(harness.saved_checkpoints().empty());
    }
}

TEST_F(CloudSendFaults, OversizedReplyIsNeverRetried)
{
    prepare(1);
    DevFault big;
    // 2097153 is 2 * 1048576 + 1, one byte past 2 MiB. The status itself is 200, so the message
    // says HTTP 200 although the send fails; only response_overflow in the log line gives the real
    // cause.
    big.filler_bytes = 2097153;
    fault(QStringLiteral("authorize"), big);
    run();
    EXPECT_TRUE(delays.empty());
    expect_failed(RelayErrorCategory::server_error, QStringLiteral("Cloud segment request failed (HTTP 200)."));
    const auto failure = lines("vorlenfile.cloud.upload_failure ");
    ASSERT_EQ(failure.size(), 1u);
    EXPECT_TRUE(failure[0].contains(QLatin1String("phase=authorization")));
    EXPECT_TRUE(failure[0].contains(QLatin1String("response_overflow=true")));
}

TEST_F(CloudSendFaults, EndedSessionIsAnExpiredSignIn)
{
    prepare(1);
    // The sessions end after prepare() has set up the transfer and before the send starts. The
    // authorization is then answered with 401, which must surface as auth_expired and not as a
    // server error.
    harness.host.service().end_sessions(QStringLiteral("ada"));
    run();
    expect_failed(RelayErrorCategory::auth_expired, QStringLiteral("Cloud segment request failed (HTTP 401)."));
    EXPECT_EQ(routed(QStringLiteral("object_put")), 0);
}

TEST_F(CloudSendFaults, StorageAndEdgeCookiesAreIgnored)
{
    prepare(1);
    DevFault cookie;
    // The confirmation is otherwise valid, so the send completes. An authorization may replace the
    // session cookie, but a Set-Cookie on this route must neither reach the callback nor change
    // the job's cookie.
    cookie.headers = { { "Set-Cookie", "vf_sid=from-the-edge; Path=/" } };
    fault(QStringLiteral("confirm"), cookie);
    run();
    expect_completed();
    EXPECT_TRUE(rotated.empty());
    EXPECT_EQ(transport->current_job()->context.session_cookie, harness.cookie);
}

// Storage that redirects is never followed, though the redirect names the very URL that would
// store the object; a cookie storage sets is never taken or sent on.
TEST_F(CloudSendFaults, StorageRedirectsAreNotFollowedAndItsCookiesAreIgnored)
{
    prepare(1);
    ASSERT_TRUE(object_fault({ { QStringLiteral("route"), QStringLiteral("object_put") },
                               { QStringLiteral("status"), 307 } }));
    run();
    expect_failed(RelayErrorCategory::server_error, QStringLiteral("Cloud segment request failed (HTTP 307)."));
    // A redirect that was followed would appear as a second object_put.
    EXPECT_EQ(routed(QStringLiteral("object_put")), 1);
    EXPECT_TRUE(delays.empty());
    EXPECT_TRUE(harness.saved_checkpoints().empty());

    for (const bool background : { false, true }) {
        SCOPED_TRACE(background ? "staged" : "confirmed");
        transport.reset();
        rotated.clear();
        // The loop over Cookie headers below reads all requests the service has on record, so
        // those of earlier sends must be gone first.
        harness.host.service().clear_requests();
        // Two segments are needed: storage sets its cookie on the PUT of segment 0, and the
        // requests for segment 1 are where a wrongly adopted cookie could show.
        prepare(MiB + 1, 1, background);
        ASSERT_TRUE(object_fault({ { QStringLiteral("route"), QStringLiteral("object_put") },
                                   { QStringLiteral("segment_index"), 0 },
                                   { QStringLiteral("headers"), QJsonArray { QJsonValue(QJsonArray { QStringLiteral("Set-Cookie"),
                                                                                          QStringLiteral("vf_sid=from-storage; Path=/") }) } } }));
        run();
        const auto snapshot = send->transfer->snapshot();
        // A staged send ends in finalizing and not in completed, so both modes are checked only
        // for not having failed.
        EXPECT_NE(snapshot.state, RelayTransferState::failed) << snapshot.safe_error_message.toStdString();
        EXPECT_EQ(routed(QStringLiteral("object_put")), 2);
        EXPECT_TRUE(rotated.empty());
        EXPECT_EQ(transport->current_job()->context.session_cookie, harness.cookie);
        // Counts Cookie headers that carry the real session. Two segments give two authorizations,
        // so at least 2; a staged send adds one report for each segment, so at least 4. Without
        // this count, a transport that sent no cookies at all would pass.
        int with_cookie = 0;
        for (const devservice::DevRequest &request : harness.host.service().requests()) {
            for (const QByteArray &value : request.header_values("Cookie")) {
                EXPECT_FALSE(value.contains("from-storage")) << request.path.toStdString();
                with_cookie += value.contains(harness.cookie.toLatin1()) ? 1 : 0;
            }
        }
        // Segment 1's authorization (and in staged mode both reports) still carry the session.
        EXPECT_GE(with_cookie, background ? 4 : 2);
    }
}

TEST_F(CloudSendFaults, RotatedCookieGoesWithTheNextRequestAndIsToldOnce)
{
    auto settings = harness.host.service().cloud_settings();
    // Each authorization replaces the cookie. The four segments of 3 * MiB + 5 bytes therefore
    // yield four cookies, and each has to be in use by the time the next authorization goes out.
    settings.rotate_cookie_every = 1;
    harness.host.service().set_cloud_settings(settings);
    prepare(3 * MiB + 5, 1);
    run();
    expect_completed();
    // Every authorization rotated the session; each new cookie was told exactly once.
    ASSERT_EQ(rotated.size(), 4u);
    // Neighbours must differ, which rules out the same cookie being announced twice in a row.
    for (std::size_t at = 1; at < rotated.size(); ++at)
        EXPECT_NE(rotated[at], rotated[at - 1]);
    EXPECT_EQ(transport->current_job()->context.session_cookie, rotated.back());
    EXPECT_EQ(routed(QStringLiteral("authorize"), 401), 0);
}

TEST_F(CloudSendFaults, ShortGrantsAreRetriedAsExpiredAndKeepTheTransferResumable)
{
    auto settings = harness.host.service().cloud_settings();
    // 9 and 10 seconds are the two sides of a limit. A grant with 9 seconds to live is treated as
    // expired on arrival, so no PUT is sent and a new grant is requested until ten retries are
    // used up. With 10 seconds the send completes without a retry.
    settings.upload_grant_lifetime = 9;
    harness.host.service().set_cloud_settings(settings);
    prepare(1);
    run();
    EXPECT_EQ(delays.size(), 10u);
    // No PUT went out, so this 408 is not an answer from storage; it is how the transport reports
    // a grant that is too short.
    expect_failed(RelayErrorCategory::network_error, QStringLiteral("Cloud segment request failed (HTTP 408)."));
    EXPECT_EQ(routed(QStringLiteral("object_put")), 0);
    const auto retry = lines("vorlenfile.cloud.retry ");
    ASSERT_FALSE(retry.empty());
    EXPECT_TRUE(retry[0].contains(QLatin1String("expired_authorization=true")));

    settings.upload_grant_lifetime = 10;
    harness.host.service().set_cloud_settings(settings);
    delays.clear();
    prepare(1);
    run();
    expect_completed();
    EXPECT_TRUE(delays.empty());
}

TEST_F(CloudSendFaults, ObjectAlreadyStoredCountsAsUploaded)
{
    // The reference points into the fixture's send and is valid until the next prepare().
    CloudTransportSend &made = prepare(1);
    // Someone stored this very segment already: the PUT is refused with 412 and confirmed.
    const auto segment = CloudScriptedPeer::encrypt_segment(made.peer, 0, made.bytes, 0);
    ASSERT_TRUE(segment);
    const auto grant = peer.authorize(harness.api, harness.cookie, made.admission.transfer_id,
                                      made.context.file_id, 0, segment->sha512);
    ASSERT_EQ(grant.status, 200);
    ASSERT_EQ(CloudScriptedPeer::put_object(grant.body, segment->ciphertext).status, 200);
    run();
    expect_completed();
    // The PUT made by hand above was answered with 200, so the status filter leaves only the
    // transport's own attempt. The 412 counts as stored: the confirmation follows directly, with
    // no retry.
    EXPECT_EQ(routed(QStringLiteral("object_put"), 412), 1);
    const QJsonArray segments = harness.service_file(made).value(QStringLiteral("segments")).toArray();
    ASSERT_EQ(segments.size(), 1);
    EXPECT_EQ(segments.at(0).toObject().value(QStringLiteral("put_refusals_412")).toInt(), 1);
    EXPECT_TRUE(delays.empty());
}

TEST_F(CloudSendFaults, ForbiddenPutIsRetriedOnlyOnce)
{
    prepare(1);
    ASSERT_TRUE(object_fault({ { QStringLiteral("route"), QStringLiteral("object_put") },
                               { QStringLiteral("status"), 403 } }));
    run();
    expect_completed();
    // The first 403 from storage gets one retry after 1000 ms, far short of the ten that a 503 is
    // allowed.
    EXPECT_EQ(delays, (std::vector<int> { 1000 }));

    delays.clear();
    prepare(1);
    // Two faults cover the first attempt and its retry. A third attempt would get through, so the
    // failure below shows that none is made.
    ASSERT_TRUE(object_fault({ { QStringLiteral("route"), QStringLiteral("object_put") },
                               { QStringLiteral("status"), 403 }, { QStringLiteral("times"), 2 } }));
    run();
    EXPECT_EQ(delays, (std::vector<int> { 1000 }));
    expect_failed(RelayErrorCategory::server_error, QStringLiteral("Cloud segment request failed (HTTP 403)."));
}

// A 403 on the confirmation is judged by the clock: while the grant is still valid it is final,
// and once the grant has run out it leads to a new grant and a retry.
TEST_F(CloudSendFaults, ForbiddenConfirmationFailsBeforeExpiryAndRenewsAfter)
{
    prepare(1);
    DevFault forbidden;
    forbidden.status = 403;
    fault(QStringLiteral("confirm"), forbidden);
    run();
    EXPECT_TRUE(delays.empty());
    expect_failed(RelayErrorCategory::server_error, QStringLiteral("Cloud segment request failed (HTTP 403)."));

    // The same 403 once the grant has run out is an expired grant: renewed, then confirmed.
    delays.clear();
    prepare(1);
    fault(QStringLiteral("confirm"), forbidden);
    // The hook is a std::function and may be copied; the shared pointer makes all copies count on
    // the same number.
    auto reads = std::make_shared<int>(0);
    send->context.clock_seconds = [reads]() {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // Reads: the grant, the start of the confirmation, then the 403's handling.
        return ++*reads == 3 ? now + 3600 : now;
    };
    run();
    expect_completed();
    EXPECT_EQ(delays, (std::vector<int> { 1000 }));
    const auto retry = lines("vorlenfile.cloud.retry ");
    // The log is not cleared between the two sends, so a single line also means that the first one
    // logged no retry.
    ASSERT_EQ(retry.size(), 1u);
    EXPECT_TRUE(retry[0].contains(QLatin1String("expired_authorization=true")));
}

TEST_F(CloudSendFaults, AuthorizationsRunOneAtATimeUnlessTheServiceAllowsMore)
{
    for (const bool parallel : { false, true }) {
        SCOPED_TRACE(parallel ? "parallel" : "serial");
        auto settings = harness.host.service().cloud_settings();
        settings.parallel_authorizations = parallel;
        harness.host.service().set_cloud_settings(settings);
        // Eight segments, enough for several authorizations to be wanted at the same time.
        prepare(8 * MiB, 1, true);
        // Slow answers, so that authorizations allowed to overlap do.
        DevFault slow;
        slow.delay_ms = 100;
        fault(QStringLiteral("authorize"), slow, -1);
        // Done by hand instead of through run(), because the number of authorizations has to be
        // sampled while the send is under way.
        transport = harness.make_transport(*send);
        desktop::relay::StartRelaySendRequest request;
        request.files = { send->file };
        transport->start_send(send->transfer, request);
        std::size_t most = 0;
        ASSERT_TRUE(vf::test_support::wait_until(
            [&] {
                const auto &job = transport->current_job();
                if (!job)
                    return false;
                std::size_t authorizing = 0;
                // An upload with a non-null authorization_lease holds an authorization slot.
                // Sampling happens only when the condition is polled and can miss a short peak, so
                // the service's own count is checked as well.
                for (const auto &[index, upload] : job->uploads)
                    authorizing += upload->authorization_lease != nullptr;
                most = std::max(most, authorizing);
                return job->stopped && transport->is_quiescent(send->transfer->id());
            },
            60000));
        EXPECT_TRUE(send->transfer->snapshot().finalizing);
        // Both as the transport held its slots and as the service counted the requests.
        const int service_most = harness.host.service()
                                     .cloud_transfer(send->admission.transfer_id)
                                     .value(QStringLiteral("most_authorizations_in_flight"))
                                     .toInt();
        // How many overlap depends on timing, so the parallel case asks only for more than one.
        // The serial case must give exactly 1.
        if (parallel) {
            EXPECT_GT(most, 1u);
            EXPECT_GT(service_most, 1);
        } else {
            EXPECT_EQ(most, 1u);
            EXPECT_EQ(service_most, 1);
        }
        transport.reset();
    }
}

TEST_F(CloudSendFaults, CrashPointsAreNamedWhereTheServiceHasTheSegment)
{
    std::vector<QString> points;
    // The hook is global and refers to a local vector, so it is taken out again below before that
    // vector goes away. A time-out inside run() does not skip the removal, since it leaves only
    // run().
    cloud_relay_transport_detail::set_test_point_hook([&points](const char *name) { points.push_back(QLatin1String(name)); });
    prepare(1);
    run();
    expect_completed();
    prepare(1, 1, true);
    run();
    cloud_relay_transport_detail::set_test_point_hook({});
    // One segment for each send: first the confirmed one, then the staged one. Both name "stored"
    // before "committed", and code that stops the program at these points depends on that order.
    EXPECT_EQ(points, (std::vector<QString> { QStringLiteral("cloud.send.segment_stored"),
                                              QStringLiteral("cloud.send.segment_committed"),
                                              QStringLiteral("cloud.send.segment_stored"),
                                              QStringLiteral("cloud.send.segment_committed") }));
}

TEST_F(CloudSendFaults, PerformanceLinesOnlyWhenTheirCategoryIsOn)
{
    prepare(MiB);
    run();
    expect_completed();
    EXPECT_TRUE(lines("vorlenfile.cloud.performance ").empty());
    EXPECT_TRUE(lines("vorlenfile.cloud.file_workers ").empty());
    // The worker count is kept even with the log category off, and it must be back at 0 after the
    // send.
    EXPECT_EQ(CloudFileWorkerScope::active_send_workers().load(), 0u);

    // This one rule turns on both the performance and the file_workers lines. Filter rules apply
    // to the whole process, so they are reset at the end of the test.
    QLoggingCategory::setFilterRules(QStringLiteral("vorlenfile.cloud.performance.info=true"));
    for (const bool background : { false, true }) {
        SCOPED_TRACE(background ? "staged" : "confirmed");
        {
            // Empties the log so that the counts below cover this mode alone.
            std::lock_guard guard(log_mutex);
            log_lines.clear();
        }
        prepare(MiB, 1, background);
        run();
        const auto workers = lines("vorlenfile.cloud.file_workers ");
        ASSERT_EQ(workers.size(), 2u);
        EXPECT_EQ(workers[0], QStringLiteral("vorlenfile.cloud.file_workers status=started direction=send active_file_workers=1"));
        EXPECT_EQ(workers[1], QStringLiteral("vorlenfile.cloud.file_workers status=stopped direction=send active_file_workers=0"));
        const auto reports = lines("vorlenfile.cloud.performance ");
        ASSERT_FALSE(reports.empty());
        // The line is the prefix followed by a JSON object. Skipping strlen(prefix) characters,
        // its trailing space included, leaves just the JSON. There may be several reports, and the
        // last one holds the final figures.
        const QJsonObject last = QJsonDocument::fromJson(
            reports.back().mid(qsizetype(strlen("vorlenfile.cloud.performance "))).toUtf8()).object();
        EXPECT_EQ(last.value(QStringLiteral("status")).toString(), background ? QStringLiteral("staged") : QStringLiteral("completed"));
        EXPECT_EQ(last.value(QStringLiteral("direction")).toString(), QStringLiteral("send"));
        EXPECT_EQ(last.value(background ? QStringLiteral("staged_bytes") : QStringLiteral("confirmed_bytes")).toInteger(), MiB);
        // One segment, so the checkpoint is saved exactly once in either mode.
        EXPECT_EQ(last.value(QStringLiteral("checkpoint_saves")).toInteger(), 1);
        EXPECT_TRUE(last.contains(QStringLiteral("upload_ms")));
        transport.reset();
    }
    QLoggingCategory::setFilterRules(QString());
}

} // namespace cloud_send_fault_test
} // namespace vorlen::native
