// The vault client's JSON calls over a lane's own connection against the devservice: the same
// results as through the network manager, the cookie only to its own origin and only with a
// session, no redirect followed, and the waits ended by the time limit, a flag or the thread.

#include "native_relay/vault/vault_direct_api_exchange.h"
#include "native_relay/vault/vault_transfer_worker.h"

#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_client_p.h"
#include "devservice/core/dev_service_host.h"

#include "support/wait_until.h"

#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace vorlen::desktop::vault {
namespace {

using devservice::DevFault;
using devservice::DevRequest;
using devservice::DevServiceHost;

const QString kComplete = QStringLiteral("/api/v1/vaults/v1/complete-upload");
const QString kRestore = QStringLiteral("/api/v1/vaults/v1/objects/restore");

struct Outcome
{
    bool ok = false;
    int http_status = 0;
    QString error;
    QString error_code;
};

class VaultDirectApiExchangeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        devservice::DevAccount account;
        account.username = QStringLiteral("ada");
        account.email = QStringLiteral("ada@example.test");
        account.password = QStringLiteral("correct horse");
        host.service().add_account(account);
        cookie = host.service().open_session(QStringLiteral("ada"));
        ASSERT_FALSE(cookie.isEmpty());
    }

    VaultClientConfig config()
    {
        VaultClientConfig c;
        c.api_base_url = host.base_url();
        c.session_cookie = cookie;
        c.timeout_ms = 5000;
        c.authorization_generation = QStringLiteral("3");
        c.on_session_cookie_changed = [this](const QString &rotated) { rotations.append(rotated); };
        return c;
    }

    static void go_direct(VaultClient &client) { client.set_api_exchange(vault_direct_api_exchange); }

    // The next completion is answered as done, with `headers` added.
    void answer_complete(devservice::HeaderPairs headers = {})
    {
        DevFault done;
        done.status = 200;
        done.body = R"({"object_id":"o1","ready_for_download":true})";
        done.headers = std::move(headers);
        host.service().queue_fault(kComplete, done);
    }

    static Outcome complete(VaultClient &client)
    {
        VaultCompleteUploadRequest request;
        request.object_id = QStringLiteral("o1");
        const VaultCompleteUploadResult r = client.complete_upload(QStringLiteral("v1"), request);
        return {r.ok, r.http_status, r.error, r.error_code};
    }

    static Outcome restore(VaultClient &client)
    {
        const VaultMutationResult r = client.restore_object(QStringLiteral("v1"), {});
        return {r.ok, r.http_status, r.error, r.error_code};
    }

    // Runs `work` on a thread of Qt's own with its event loop, as a transfer lane is.
    static void on_lane(const std::function<void()> &work)
    {
        QThread lane;
        QObject::connect(&lane, &QThread::started, &lane, [&] {
            work();
            lane.quit();
        }, Qt::DirectConnection);
        lane.start();
        lane.wait();
    }

    DevServiceHost host {{QStringLiteral("EU"), QStringLiteral("US")}};
    QString cookie;
    QStringList rotations;
};

// Every failure a service call can meet ends the same through the lane's connection as through
// the network manager: status, sentence and code alike, and for a transport failure the same
// judgement of whether a later try may succeed.
TEST_F(VaultDirectApiExchangeTest, EachFailureEndsAsItDoesThroughTheNetworkManager)
{
    const QByteArray other_origin = host.base_url(QStringLiteral("US")).toString().toUtf8();
    const auto with = [](int status, QByteArray body, devservice::HeaderPairs headers = {}) {
        DevFault fault;
        fault.status = status;
        fault.body = std::move(body);
        fault.headers = std::move(headers);
        return fault;
    };
    DevFault oversize = with(200, R"({"object_id":"o1"})");
    oversize.filler_byte = ' ';
    oversize.filler_bytes = kVaultReplyBodyLimit + 1 - oversize.body.size();
    DevFault stall;
    stall.stall = true;
    DevFault dropped;
    dropped.drop = true;
    DevFault cut = with(200, R"({"object_id":"o1","ready_for_download":true})");
    cut.hold_after_bytes = 10;
    const struct
    {
        const char *name;
        DevFault fault;
        // Only these wait out the client's time limit; the others must end well inside it,
        // however loaded the machine, so theirs is generous.
        bool ends_at_the_time_limit = false;
    } cases[] = {
        {"success", with(200, R"({"object_id":"o1","ready_for_download":true})")},
        {"404 with codes", with(404, R"({"error":"x","error_category":"y","message":"z"})")},
        {"401", with(401, R"({"error":"session_expired"})")},
        {"403 challenge", with(403, "<html>Just a moment</html>", {{"Content-Type", "text/html"}, {"cf-mitigated", "challenge"}})},
        {"429", with(429, "slow")},
        {"500 html", with(500, "<h1>broke</h1>", {{"Content-Type", "text/html"}})},
        {"302 to another origin", with(302, "", {{"Location", other_origin + "api/v1/vaults/v1/complete-upload"}})},
        {"unusable success", with(200, "[]")},
        {"beyond the limit", oversize},
        {"silent past the time limit", stall, true},
        {"closed unanswered", dropped},
        {"cut mid-body past the time limit", cut, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome through[2];
        QList<QByteArray> agents[2];
        for (const bool direct : {false, true}) {
            VaultClientConfig conf = config();
            conf.timeout_ms = c.ends_at_the_time_limit ? 300 : 30000;
            VaultClient client(conf);
            if (direct)
                go_direct(client);
            host.service().clear_requests();
            host.service().queue_fault(kComplete, c.fault);
            through[direct] = complete(client);
            host.service().release_held();
            // Nothing followed a redirect to the other origin.
            for (const DevRequest &request : host.service().requests())
                EXPECT_EQ(request.region, QStringLiteral("EU"));
            const QList<DevRequest> sent = host.service().requests_to(kComplete);
            ASSERT_FALSE(sent.isEmpty());
            agents[direct] = sent.front().header_values("User-Agent");
        }
        EXPECT_EQ(agents[1], agents[0]);
        const Outcome &manager = through[0];
        const Outcome &lane = through[1];
        EXPECT_EQ(lane.ok, manager.ok);
        EXPECT_EQ(lane.http_status, manager.http_status);
        EXPECT_EQ(lane.error_code, manager.error_code);
        if (manager.http_status == 0) {
            EXPECT_FALSE(lane.error.isEmpty());
            EXPECT_EQ(vault_transfer_error_is_retryable_transient(lane.error),
                vault_transfer_error_is_retryable_transient(manager.error))
                << lane.error.toStdString() << " / " << manager.error.toStdString();
        } else {
            EXPECT_EQ(lane.error, manager.error);
        }
    }
}

// The calls of a lane, one after another, ride one connection: a session's carry its cookie
// and the frame's headers as the manager's path does, an anonymous one on the same connection
// carries none, and a cookie offered to a client without a session is not picked up.
TEST_F(VaultDirectApiExchangeTest, LaneCallsShareAConnectionAndCarryOnlyTheirOwnCookie)
{
    VaultClientConfig anonymous_config = config();
    anonymous_config.session_cookie.clear();
    anonymous_config.authorization_generation.clear();
    host.service().clear_requests();
    QString anonymous_cookie = QStringLiteral("unset");
    on_lane([&] {
        VaultClient session(config());
        go_direct(session);
        answer_complete();
        EXPECT_TRUE(complete(session).ok);
        VaultClient anonymous(anonymous_config);
        go_direct(anonymous);
        answer_complete({{"Set-Cookie", "vf_sid=offered; Path=/; HttpOnly"}});
        EXPECT_TRUE(complete(anonymous).ok);
        anonymous_cookie = anonymous.session_cookie();
        answer_complete();
        EXPECT_TRUE(complete(anonymous).ok);
        answer_complete();
        EXPECT_TRUE(complete(session).ok);
    });
    EXPECT_TRUE(anonymous_cookie.isEmpty());
    EXPECT_TRUE(rotations.isEmpty());
    const QList<DevRequest> requests = host.service().requests_to(kComplete);
    ASSERT_EQ(requests.size(), 4);
    const bool with_session[] = {true, false, false, true};
    for (qsizetype i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        const DevRequest &request = requests.at(i);
        EXPECT_EQ(request.peer_port, requests.front().peer_port);
        EXPECT_EQ(request.method, QByteArray("POST"));
        EXPECT_EQ(request.header_values("Cookie"),
            with_session[i] ? QList<QByteArray> {"vf_sid=" + cookie.toUtf8()} : QList<QByteArray> {});
        EXPECT_EQ(request.header_values("X-VorlenFile-Vault-Authorization-Generation"),
            with_session[i] ? QList<QByteArray> {"3"} : QList<QByteArray> {});
        EXPECT_EQ(request.header_values("Accept"), QList<QByteArray> {"application/json"});
        EXPECT_EQ(request.header_values("Content-Type"), QList<QByteArray> {"application/json"});
        EXPECT_EQ(request.header_values("X-VorlenFile-Client-Release"), QList<QByteArray> {"desktop/3"});
        EXPECT_TRUE(request.header_values("Accept-Encoding").isEmpty());
    }
}

// A session's rotated cookie is taken from its own reply and sent with the next call.
TEST_F(VaultDirectApiExchangeTest, ARotatedCookieIsAdoptedAndSentNext)
{
    answer_complete({{"Set-Cookie", "vf_sid=rotated-1; Path=/; HttpOnly"}});
    host.service().clear_requests();
    on_lane([&] {
        VaultClient client(config());
        go_direct(client);
        EXPECT_TRUE(complete(client).ok);
        EXPECT_EQ(client.session_cookie(), QStringLiteral("rotated-1"));
        answer_complete();
        EXPECT_TRUE(complete(client).ok);
    });
    EXPECT_EQ(rotations, QStringList {QStringLiteral("rotated-1")});
    const QList<DevRequest> requests = host.service().requests_to(kComplete);
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests.back().header_values("Cookie"), QList<QByteArray> {"vf_sid=rotated-1"});
}

// A raised flag sends nothing or cuts the wait, and a lane whose thread is stopped mid-call (as
// the worker pool's stop does) ends the call canceled, not as an empty success.
TEST_F(VaultDirectApiExchangeTest, AFlagOrTheThreadsStopEndsTheCallCanceled)
{
    auto cancel = std::make_shared<std::atomic_bool>(true);
    auto pause = std::make_shared<std::atomic_bool>(false);
    {
        VaultClient client(config());
        go_direct(client);
        client.set_transfer_stop_flags(cancel, pause);
        host.service().clear_requests();
        const Outcome refused = restore(client);
        EXPECT_EQ(refused.http_status, 0);
        EXPECT_EQ(refused.error, QStringLiteral("Operation canceled"));
        EXPECT_TRUE(host.service().requests().isEmpty());

        cancel->store(false);
        DevFault stall;
        stall.stall = true;
        host.service().queue_fault(kRestore, stall);
        QTimer raise;
        QObject::connect(&raise, &QTimer::timeout, [&] {
            if (!host.service().requests_to(kRestore).isEmpty())
                pause->store(true);
        });
        raise.start(5);
        const Outcome cut = restore(client);
        EXPECT_EQ(cut.http_status, 0);
        EXPECT_EQ(cut.error, QStringLiteral("Operation canceled"));
    }

    DevFault stall;
    stall.stall = true;
    host.service().clear_requests();
    host.service().queue_fault(kComplete, stall);
    Outcome ended;
    const VaultClientConfig conf = config();
    std::unique_ptr<QThread> lane(QThread::create([&] {
        VaultClient client(conf);
        go_direct(client);
        ended = complete(client);
    }));
    lane->start();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return !host.service().requests_to(kComplete).isEmpty(); }));
    lane->quit();
    ASSERT_TRUE(lane->wait(5000));
    EXPECT_FALSE(ended.ok);
    EXPECT_EQ(ended.http_status, 0);
    EXPECT_EQ(ended.error, QStringLiteral("Operation canceled"));
}

} // namespace
} // namespace vorlen::desktop::vault
