#include "agent_auth_test_support.h"

#include "desktop_client/session/desktop_http_failure.h"

namespace agent_auth_session_worker_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::agent_detail;
using vorlen::desktop::agent_detail::testing::AuthServiceFixture;
namespace devservice = vorlen::devservice;

class AgentSessionWorker : public AuthServiceFixture
{
protected:
    // A live session of the devservice, signed in the way the agent does it.
    QString live_cookie()
    {
        add_account(QStringLiteral("worker"));
        DesktopSessionClient signer(host.base_url(), nullptr, nullptr, nullptr, true);
        const DesktopLoginChallengeResult challenge =
            signer.create_login_challenge(QStringLiteral("worker"));
        EXPECT_EQ(open_in_browser(challenge.challenge_url), 200);
        const LoginResult login = signer.login(LoginRequest{QStringLiteral("worker"),
                                                            QStringLiteral("correct horse"), true,
                                                            challenge.challenge_id});
        EXPECT_EQ(login.status, LoginStatus::Success);
        host.service().clear_requests();
        return login.session_cookie;
    }

    AgentSessionValidationRequest request_for(const QString &cookie)
    {
        AgentSessionValidationRequest request;
        request.api_base_url = host.base_url();
        request.session_cookie = cookie;
        request.secure_store_service = secure_store_service;
        request.secure_store_key = QStringLiteral("vf_sid:EU");
        request.remembered = true;
        request.timeout_ms = 5000;
        request.allow_local_http = false; // loopback is allowed all the same
        return request;
    }

    void fault(int status, const QByteArray &body = {}, devservice::HeaderPairs headers = {},
               std::int64_t filler = 0)
    {
        devservice::DevFault f;
        f.status = status;
        f.body = body;
        f.headers = std::move(headers);
        f.filler_bytes = filler;
        host.service().queue_fault(QStringLiteral("/api/v1/me"), f);
    }
};

TEST_F(AgentSessionWorker, ValidationOutcomes)
{
    const QString cookie = live_cookie();

    // Nothing is sent for a blank cookie or an address the rule refuses.
    AgentSessionValidationRequest blank = request_for(QStringLiteral("   "));
    EXPECT_EQ(AgentAuthWorkerService::validate_session(blank).error,
              QStringLiteral("No session cookie"));
    AgentSessionValidationRequest refused = request_for(cookie);
    refused.api_base_url = QUrl(QStringLiteral("http://example.test/"));
    EXPECT_EQ(AgentAuthWorkerService::validate_session(refused).error,
              QStringLiteral("Session endpoint is unavailable"));
    AgentSessionValidationRequest not_web = request_for(cookie);
    not_web.api_base_url = QUrl(QStringLiteral("file:///etc/"));
    EXPECT_EQ(AgentAuthWorkerService::validate_session(not_web).error,
              QStringLiteral("Session endpoint is unavailable"));
    EXPECT_TRUE(host.service().requests().isEmpty());

    // A base with a path of its own still asks the API path of the same origin.
    AgentSessionValidationRequest with_path = request_for(cookie);
    with_path.api_base_url = host.base_url().resolved(QUrl(QStringLiteral("/some/base/")));
    const AgentSessionValidationResult valid = AgentAuthWorkerService::validate_session(with_path);
    EXPECT_TRUE(valid.ok);
    EXPECT_EQ(valid.http_status, 200);
    EXPECT_TRUE(valid.has_web_session);
    EXPECT_TRUE(valid.persistent);
    EXPECT_GT(valid.expires_at, 0);
    EXPECT_TRUE(valid.rotated_session_cookie.isEmpty());
    ASSERT_EQ(host.service().requests().size(), 1);
    EXPECT_EQ(host.service().requests().front().path, QStringLiteral("/api/v1/me"));
    EXPECT_EQ(host.service().requests().front().header_values("Cookie"),
              QList<QByteArray>{"vf_sid=" + cookie.toUtf8()});

    struct Case
    {
        const char *name;
        int status;
        QByteArray body;
        devservice::HeaderPairs headers;
        std::int64_t filler;
        bool ok;
        bool rejected;
        bool cloudflare;
        QString error;
    };
    const Case cases[] = {
        {"200 not json", 200, QByteArrayLiteral("<html>hi</html>"), {}, 0, true, false, false, {}},
        {"401", 401, QByteArrayLiteral("{\"error\":\"session_expired\"}"), {}, 0, false, true,
         false, QStringLiteral("Sign in required")},
        {"cloudflare 403", 403, QByteArrayLiteral("<html>challenge</html>"),
         {{"cf-mitigated", "challenge"}, {"Content-Type", "text/html"}}, 0, false, false, true,
         desktop_cloudflare_challenge_message()},
        {"429", 429, {}, {}, 0, false, false, false,
         QStringLiteral("Request was rate limited. Wait a moment and try again.")},
        {"redirect", 302, {}, {{"Location", "http://127.0.0.1:1/elsewhere"}}, 0, false, false,
         false, QStringLiteral("Session validation failed")},
        {"3 MiB 2xx", 200, QByteArrayLiteral("{\"x\":\""), {}, 3 * 1024 * 1024, false, false,
         false, QStringLiteral("Session validation failed")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fault(c.status, c.body, c.headers, c.filler);
        const AgentSessionValidationResult result =
            AgentAuthWorkerService::validate_session(request_for(cookie));
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.auth_rejected, c.rejected);
        EXPECT_EQ(result.cloudflare_challenge, c.cloudflare);
        EXPECT_FALSE(result.has_web_session);
        if (!c.ok) {
            EXPECT_EQ(result.error, c.error);
        }
    }
    // The redirect was not followed.
    for (const auto &request : host.service().requests())
        EXPECT_EQ(request.path, QStringLiteral("/api/v1/me"));
}

TEST_F(AgentSessionWorker, AnUnansweredRequestWaitsAtLeastOneSecondAndIsATransportFailure)
{
    const QString cookie = live_cookie();
    devservice::DevFault stall;
    stall.stall = true;
    host.service().queue_fault(QStringLiteral("/api/v1/me"), stall);
    AgentSessionValidationRequest request = request_for(cookie);
    request.timeout_ms = 10;
    QElapsedTimer elapsed;
    elapsed.start();
    const AgentSessionValidationResult result = AgentAuthWorkerService::validate_session(request);
    EXPECT_GE(elapsed.elapsed(), 1000);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.http_status, 0);
    EXPECT_FALSE(result.auth_rejected);
    EXPECT_FALSE(result.cloudflare_challenge);
    EXPECT_FALSE(result.error.isEmpty());
}

TEST_F(AgentSessionWorker, RotatedCookieIsWrittenOnlyForARememberedSession)
{
    const QString cookie = live_cookie();
    devservice::DevFault rotate;
    rotate.rotate_cookie = true;
    host.service().queue_fault(QStringLiteral("/api/v1/me"), rotate);
    AgentSessionValidationRequest not_remembered = request_for(cookie);
    not_remembered.remembered = false;
    const AgentSessionValidationResult first =
        AgentAuthWorkerService::validate_session(not_remembered);
    ASSERT_TRUE(first.ok);
    ASSERT_FALSE(first.rotated_session_cookie.isEmpty());
    EXPECT_FALSE(first.rotated_cookie_persisted);
    EXPECT_TRUE(first.rotated_cookie_persist_error.isEmpty());
    QString error;
    EXPECT_FALSE(secrets->read_text(QStringLiteral("vf_sid:EU"), &error));

    host.service().queue_fault(QStringLiteral("/api/v1/me"), rotate);
    const AgentSessionValidationResult second =
        AgentAuthWorkerService::validate_session(request_for(first.rotated_session_cookie));
    ASSERT_TRUE(second.ok);
    EXPECT_TRUE(second.rotated_cookie_persisted);
    EXPECT_GT(second.rotated_at, 0);
    EXPECT_EQ(secrets->read_text(QStringLiteral("vf_sid:EU"), &error),
              second.rotated_session_cookie);
    EXPECT_TRUE(host.service().session_is_valid(second.rotated_session_cookie));
    EXPECT_FALSE(host.service().session_is_valid(cookie));
}

TEST_F(AgentSessionWorker, PersistenceWritesOrRemovesAndSkipsAnEmptyRouting)
{
    AgentSessionPersistenceRequest request;
    request.state_store_path = dir.filePath(QStringLiteral("state.sqlite"));
    request.persist_state = true;
    request.config = config;
    request.secure_store_service = secure_store_service;
    request.secure_store_key = QStringLiteral("vf_sid:EU");
    request.session_cookie = QStringLiteral("kept");
    request.remember = true;
    request.persist_secure_store = true;
    AgentSessionPersistenceResult saved = AgentAuthWorkerService::persist_session(request);
    EXPECT_TRUE(saved.secure_store_ok);
    EXPECT_TRUE(saved.state_store_ok);
    EXPECT_FALSE(saved.active_session_loaded); // no routing: the database step did not run
    QString error;
    EXPECT_EQ(secrets->read_text(QStringLiteral("vf_sid:EU"), &error), QStringLiteral("kept"));
    EXPECT_FALSE(state.active_session());

    request.remember = false;
    request.routing_json = {{QStringLiteral("global_account_guid"), QStringLiteral("g-1")},
                            {QStringLiteral("home_vertical"), QStringLiteral("EU")}};
    saved = AgentAuthWorkerService::persist_session(request);
    EXPECT_TRUE(saved.secure_store_ok);
    EXPECT_FALSE(secrets->read_text(QStringLiteral("vf_sid:EU"), &error));
    ASSERT_TRUE(saved.active_session_loaded);
    EXPECT_EQ(saved.active_session->global_account_guid, QStringLiteral("g-1"));
    EXPECT_FALSE(saved.active_session->remembered);

    request.secure_store_key = QStringLiteral("  ");
    saved = AgentAuthWorkerService::persist_session(request);
    EXPECT_FALSE(saved.secure_store_ok);
    EXPECT_EQ(saved.secure_store_error, QStringLiteral("Session secure-store key is unavailable"));
}

TEST_F(AgentSessionWorker, MfaStatusReadsTheFlagAndReportsARejection)
{
    const QString cookie = live_cookie();
    AgentMfaStatusRequest request{host.base_url(), cookie, 5000, true};
    const AgentMfaStatusResult status = AgentAuthWorkerService::fetch_mfa_status(request);
    EXPECT_TRUE(status.ok);
    EXPECT_FALSE(status.totp_enabled);
    request.session_cookie = QStringLiteral("not-a-session");
    const AgentMfaStatusResult rejected = AgentAuthWorkerService::fetch_mfa_status(request);
    EXPECT_FALSE(rejected.ok);
    EXPECT_EQ(rejected.http_status, 401);
    EXPECT_FALSE(rejected.totp_enabled);
    EXPECT_EQ(rejected.error, QStringLiteral("Sign in required"));
}

// Session times beyond 64 bits read as none, never as what a cast would make of them.
TEST_F(AgentSessionWorker, OutOfRangeSessionTimesReadAsNone)
{
    const QString cookie = live_cookie();
    const struct
    {
        const char *value;
        std::int64_t expected;
    } cases[] = {
        {"1e300", 0},
        {"-1e300", 0},
        {"9223372036854775808", 0},
        {"1700000000", 1700000000},
    };
    for (const auto &c : cases) {
        fault(200, QByteArray(R"({"web_session":{"persistent":true,"expires_at":)") + c.value
                       + R"(,"rotated_at":)" + c.value + "}}");
        const AgentSessionValidationResult result =
            AgentAuthWorkerService::validate_session(request_for(cookie));
        EXPECT_TRUE(result.ok) << c.value;
        EXPECT_EQ(result.expires_at, c.expected) << c.value;
        EXPECT_EQ(result.rotated_at, c.expected) << c.value;
    }
}

} // namespace agent_auth_session_worker_test
