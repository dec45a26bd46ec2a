#include "agent_auth_test_support.h"

#include "desktop_ipc/desktop_ipc_types.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <future>
#include <thread>

namespace agent_auth_service_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::agent_detail;
using vorlen::desktop::agent_detail::testing::AuthServiceFixture;
namespace devservice = vorlen::devservice;

class AgentAuthService : public AuthServiceFixture
{
protected:
    QUrl start_and_wait_for_browser(const QString &identifier, bool remember = true)
    {
        const std::size_t started = call(QStringLiteral("auth.startSignIn"),
                                         sign_in_params(identifier, remember));
        EXPECT_TRUE(answered(started));
        EXPECT_TRUE(reply_ok(started));
        EXPECT_EQ(service->auth_state().state, QStringLiteral("waiting_browser"));
        return service->auth_state().challenge_url;
    }

    // Signed in, with the remembered row whose key and account the rotation handlers check.
    void pretend_signed_in(bool remembered, const QString &guid = QStringLiteral("acct-1"))
    {
        DesktopActiveSession row;
        row.global_account_guid = guid;
        row.home_vertical = QStringLiteral("EU");
        row.secure_store_key = QStringLiteral("vf_sid:EU");
        row.remembered = remembered;
        service->session_state().signed_in = true;
        service->session_state().active_session = row;
    }

};

TEST_F(AgentAuthService, BeforeConfigureMethodsAreUnavailableHandlersEmptyAndGuardsFalse)
{
    service = std::make_unique<AgentAuthRuntimeService>(1000, 1800000);
    const std::size_t slot = call(QStringLiteral("auth.startSignIn"), sign_in_params("a"));
    ASSERT_FALSE(replies[slot].isEmpty());
    EXPECT_EQ(replies[slot].value(u"error")[u"code"].toString(), QStringLiteral("ipc_unavailable"));
    EXPECT_EQ(replies[slot].value(u"error")[u"message"].toString(),
              QStringLiteral("Authentication runtime is unavailable"));
    EXPECT_TRUE(replies[slot].value(u"error")[u"retryable"].toBool());
    EXPECT_EQ(service->auth_state().state, QStringLiteral("idle"));
    EXPECT_EQ(service->auth_state().status_text, QStringLiteral("Signed out"));
    EXPECT_FALSE(service->make_session_cookie_rotation_handler(QStringLiteral("relay"), {}));
    EXPECT_FALSE(service->make_session_cookie_rotation_validity_guard({})());
    EXPECT_TRUE(host.service().requests().isEmpty());
}

TEST_F(AgentAuthService, SessionMethodsRefuseBadInputWhileSignedOutAndSendNothing)
{
    build();
    // No cookie in memory or keychain: the sign-out is done without a request.
    const std::size_t out = call(QStringLiteral("auth.signOut"));
    ASSERT_TRUE(answered(out));
    EXPECT_TRUE(reply_ok(out));
    EXPECT_EQ(service->auth_state().state, QStringLiteral("signed_out"));

    const QString long_name(321, QLatin1Char('u'));
    const QString long_password(4097, QLatin1Char('p'));
    const struct
    {
        QString username, email, password;
    } refused[] = {{long_name, QStringLiteral("a@b.test"), QStringLiteral("pw")},
                   {QStringLiteral("ann"), QString(321, QLatin1Char('e')), QStringLiteral("pw")},
                   {QStringLiteral("ann"), QStringLiteral("a@b.test"), long_password},
                   {QString(), QStringLiteral("a@b.test"), QStringLiteral("pw")},
                   {QStringLiteral("ann"), QStringLiteral("a@b.test"), QString()}};
    for (const auto &input : refused) {
        const AgentAuthState before = service->auth_state();
        const std::size_t slot = call(QStringLiteral("auth.registerAccount"),
                                      {{QStringLiteral("username"), input.username},
                                       {QStringLiteral("email"), input.email},
                                       {QStringLiteral("password"), input.password}});
        ASSERT_TRUE(answered(slot));
        EXPECT_FALSE(reply_ok(slot));
        EXPECT_EQ(service->auth_state().state, before.state);
        EXPECT_EQ(service->auth_state().status_text, before.status_text);
    }

    for (const QJsonValue &id : {QJsonValue(7), QJsonValue(QStringLiteral("x")),
                                 QJsonValue(QJsonArray{1}), QJsonValue()}) {
        const std::size_t slot = call(QStringLiteral("account.execute"),
                                      {{QStringLiteral("id"), id},
                                       {QStringLiteral("operation"), QStringLiteral("profile")},
                                       {QStringLiteral("parameters"), 5}});
        ASSERT_TRUE(answered(slot));
        const QJsonObject result = replies[slot].value(u"result").toObject();
        EXPECT_EQ(result.value(u"id"), id);
        EXPECT_FALSE(result.value(u"ok").toBool(true));
        EXPECT_EQ(result.value(u"body").toObject(), QJsonObject());
        EXPECT_EQ(result.value(u"error").toString(),
                  QStringLiteral("Sign in to manage your account."));
    }

    for (const QJsonValue &status : {QJsonValue(500), QJsonValue(QStringLiteral("401")),
                                     QJsonValue()}) {
        const std::size_t slot =
            call(QStringLiteral("auth.confirmRejected"), {{QStringLiteral("http_status"), status}});
        ASSERT_TRUE(answered(slot));
        EXPECT_TRUE(reply_ok(slot));
        EXPECT_FALSE(replies[slot].value(u"result")[u"confirmed"].toBool(true));
    }
    EXPECT_TRUE(host.service().requests().isEmpty());
}

TEST_F(AgentAuthService, BlankIdentifierFailsBeforeAnyRequest)
{
    build();
    const std::size_t slot = call(QStringLiteral("auth.startSignIn"),
                                  {{QStringLiteral("identifier"), QStringLiteral(" \t ")},
                                   {QStringLiteral("password"), QStringLiteral("x")}});
    ASSERT_TRUE(answered(slot));
    EXPECT_FALSE(reply_ok(slot));
    EXPECT_EQ(service->auth_state().state, QStringLiteral("error"));
    EXPECT_EQ(service->auth_state().status_text, QStringLiteral("Sign in failed"));
    EXPECT_EQ(service->auth_state().error, QStringLiteral("Enter your email or username."));
    EXPECT_TRUE(host.service().requests().isEmpty());
}

TEST_F(AgentAuthService, PasswordSignInSavesTheRememberedSessionUnderTheRowKey)
{
    const QString guid = add_account(QStringLiteral("alice"));
    build(20);
    const QUrl url = start_and_wait_for_browser(QStringLiteral("alice"));
    EXPECT_TRUE(service->auth_state().busy);
    EXPECT_TRUE(service->auth_state().browser_verification_pending);
    EXPECT_EQ(service->auth_state().browser_open_token, 1);
    ASSERT_EQ(open_in_browser(url), 200);
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return service->session_state().active_session.has_value(); }, kWaitMs));
    ASSERT_TRUE(drain_context());
    EXPECT_EQ(service->auth_state().state, QStringLiteral("signed_in"));
    EXPECT_TRUE(service->session_state().signed_in);
    EXPECT_EQ(service->session_state().account_email, QStringLiteral("alice@example.test"));
    const DesktopActiveSession row = *service->session_state().active_session;
    EXPECT_EQ(row.global_account_guid, guid);
    EXPECT_TRUE(row.remembered);
    EXPECT_EQ(row.secure_store_key, QStringLiteral("vf_sid"));
    EXPECT_EQ(stored(row.secure_store_key), client->session_cookie());
    EXPECT_TRUE(host.service().session_is_valid(client->session_cookie()));
    EXPECT_TRUE(service->auth_state().password.isEmpty());
    EXPECT_TRUE(service->auth_state().challenge_id.isEmpty());
}

TEST_F(AgentAuthService, PollOutcomesGiveTheirStatesAndTexts)
{
    struct Case
    {
        const char *name;
        QString set_status; // through the control surface
        int fault_status; // on the status path
        QByteArray fault_body;
        QString state;
        QString status_text;
        QString error;
    };
    const Case cases[] = {
        {"expired", QStringLiteral("expired"), 0, {}, QStringLiteral("error"),
         QStringLiteral("Sign in failed"), QStringLiteral("Browser verification expired. Sign in again.")},
        {"consumed", QStringLiteral("consumed"), 0, {}, QStringLiteral("error"),
         QStringLiteral("Sign in failed"),
         QStringLiteral("Browser verification was already used. Sign in again.")},
        {"failed", QStringLiteral("failed"), 0, {}, QStringLiteral("error"),
         QStringLiteral("Sign in failed"), QStringLiteral("Browser verification failed. Sign in again.")},
        {"unknown word", QStringLiteral("Verified"), 0, {}, QStringLiteral("error"),
         QStringLiteral("Sign in failed"),
         QStringLiteral("Could not check browser verification. Sign in again.")},
        {"503", {}, 503, QByteArrayLiteral("{\"error\":\"Down for maintenance.\"}"),
         QStringLiteral("error"), QStringLiteral("Sign in failed"),
         QStringLiteral("Down for maintenance.")},
        {"html 502", {}, 502, QByteArrayLiteral("<html><body>Bad gateway</body></html>"),
         QStringLiteral("error"), QStringLiteral("Sign in failed"),
         QStringLiteral("Could not check browser verification.")},
        {"429", {}, 429, {}, QStringLiteral("waiting_browser"),
         QStringLiteral("Complete browser check"),
         QStringLiteral("Request was rate limited. Wait a moment and try again.")},
    };
    add_account(QStringLiteral("bob"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        build(10, 1000, 1000);
        const QUrl url = start_and_wait_for_browser(QStringLiteral("bob"));
        const QString id = challenge_id_of(url);
        if (!c.set_status.isEmpty()) {
            ASSERT_TRUE(host.service().set_challenge_status(id, c.set_status));
        } else {
            devservice::DevFault fault;
            fault.status = c.fault_status;
            fault.body = c.fault_body;
            host.service().queue_fault(
                QStringLiteral("/api/v1/desktop-login-challenges/%1/status").arg(id), fault);
        }
        // What was published for the outcome: a rate limit's text lasts only until the next
        // poll, which may come before this thread looks at the current state.
        const auto outcome = [&] {
            return std::find_if(published.begin(), published.end(),
                                [&](const AgentAuthState &s) { return s.error == c.error; });
        };
        ASSERT_TRUE(vf::test_support::wait_until([&] { return outcome() != published.end(); },
                                                 kWaitMs))
            << service->auth_state().error.toStdString();
        const AgentAuthState shown = *outcome();
        EXPECT_EQ(shown.state, c.state);
        EXPECT_EQ(shown.status_text, c.status_text);
        // A refused poll ends the flow; a rate limit only waits.
        EXPECT_EQ(shown.browser_verification_pending, c.state == QStringLiteral("waiting_browser"));
        if (c.state != QStringLiteral("waiting_browser")) {
            EXPECT_EQ(service->auth_state().error, c.error) << "a refusal stays";
        }
        service.reset();
        published.clear();
    }
}

TEST_F(AgentAuthService, FourthPendingShowsTheFallbackAndTheAnswerAfterTheLimitTimesOut)
{
    add_account(QStringLiteral("carol"));
    build(5, 4, 6);
    start_and_wait_for_browser(QStringLiteral("carol"));
    ASSERT_TRUE(wait_for_state(QStringLiteral("error")));
    EXPECT_EQ(service->auth_state().status_text, QStringLiteral("Sign in timed out"));
    EXPECT_EQ(service->auth_state().error,
              QStringLiteral("Browser verification timed out. Sign in again."));
    // Published after every answer: the fallback first shows with the fourth.
    std::vector<int> fallback;
    for (const AgentAuthState &snapshot : published)
        if (snapshot.state == QStringLiteral("waiting_browser"))
            fallback.push_back(snapshot.verification_fallback_visible ? 1 : 0);
    ASSERT_EQ(fallback.size(), 7u); // the start, then six pending answers
    EXPECT_EQ(fallback, (std::vector<int>{0, 0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(host.service()
                  .requests_to(QStringLiteral("/api/v1/desktop-login-challenges/%1/status")
                                   .arg(challenge_id_of(published.front().challenge_url)))
                  .size(),
              7);
}

TEST_F(AgentAuthService, SecondStartWhileTheFirstCreationIsHeldAnswersTheFirstNotOk)
{
    add_account(QStringLiteral("dave"));
    build();
    devservice::DevFault hold;
    hold.hold_after_bytes = 0;
    host.service().queue_fault(QStringLiteral("/api/v1/desktop-login-challenges"), hold);
    const std::size_t first = call(QStringLiteral("auth.beginSignIn"),
                                   {{QStringLiteral("identifier"), QStringLiteral("dave")}});
    ASSERT_TRUE(vf::test_support::wait_until([&] {
        return host.service().requests_to(QStringLiteral("/api/v1/desktop-login-challenges")).size()
               == 1;
    }));
    const std::size_t second = call(QStringLiteral("auth.beginSignIn"),
                                    {{QStringLiteral("identifier"), QStringLiteral("dave")}});
    ASSERT_TRUE(answered(second));
    EXPECT_TRUE(reply_ok(second));
    const AgentAuthState after_second = service->auth_state();
    EXPECT_EQ(after_second.state, QStringLiteral("waiting_browser"));
    EXPECT_EQ(after_second.status_text, QStringLiteral("Browser verification opened"));
    EXPECT_FALSE(after_second.busy);

    host.service().release_held();
    ASSERT_TRUE(answered(first));
    EXPECT_FALSE(reply_ok(first));
    EXPECT_EQ(service->auth_state().flow_id, after_second.flow_id);
    EXPECT_EQ(service->auth_state().challenge_url, after_second.challenge_url);
    EXPECT_EQ(service->auth_state().browser_open_token, 1);
}

TEST_F(AgentAuthService, OfTwoQuickSubmissionsOnlyTheSecondDecidesAndTheFirstLeavesNothing)
{
    add_account(QStringLiteral("erin"));
    build();
    const std::size_t begun = call(QStringLiteral("auth.beginSignIn"),
                                   {{QStringLiteral("identifier"), QStringLiteral("erin")}});
    ASSERT_TRUE(answered(begun));
    ASSERT_EQ(open_in_browser(service->auth_state().challenge_url), 200);
    devservice::DevFault hold;
    hold.hold_after_bytes = 0;
    host.service().queue_fault(QStringLiteral("/api/v1/desktop-login"), hold);
    const std::size_t first = call(QStringLiteral("auth.submitSignIn"), sign_in_params("erin"));
    // The held reply carries a live session.
    ASSERT_TRUE(vf::test_support::wait_until([&] { return host.service().session_count() == 1; }));
    const std::size_t second = call(QStringLiteral("auth.submitSignIn"), sign_in_params("erin"));
    ASSERT_TRUE(answered(second));
    EXPECT_FALSE(reply_ok(second));
    // The first login used the challenge up.
    EXPECT_EQ(service->auth_state().error,
              QStringLiteral("Browser verification did not complete. Sign in again."));

    host.service().release_held();
    ASSERT_TRUE(answered(first));
    EXPECT_FALSE(reply_ok(first));
    EXPECT_EQ(service->auth_state().state, QStringLiteral("error"));
    EXPECT_FALSE(service->session_state().signed_in);
    EXPECT_TRUE(client->session_cookie().isEmpty());
    ASSERT_TRUE(vf::test_support::wait_until([&] { return host.service().session_count() == 0; }));
    pool.stop(5000);
    EXPECT_FALSE(stored(QStringLiteral("vf_sid")));
    EXPECT_FALSE(state.active_session());
}

TEST_F(AgentAuthService, RegionRetryKeepsTheFlowShowsRegionUpdatedAndSignsInAtHome)
{
    const QString guid = add_account(QStringLiteral("frank"), QStringLiteral("US"));
    build(10);
    const QUrl first = start_and_wait_for_browser(QStringLiteral("frank"));
    const QString flow = service->auth_state().flow_id;
    EXPECT_EQ(first.port(), host.base_url(QStringLiteral("EU")).port());
    devservice::DevFault hold;
    hold.hold_after_bytes = 0;
    host.service().queue_fault(QStringLiteral("/api/v1/desktop-login-challenges"), hold);
    ASSERT_EQ(open_in_browser(first), 200);
    ASSERT_TRUE(vf::test_support::wait_until([&] {
        return service->auth_state().status_text == QStringLiteral("Account region updated");
    }));
    EXPECT_EQ(service->auth_state().state, QStringLiteral("starting"));
    EXPECT_EQ(service->auth_state().flow_id, flow);
    EXPECT_TRUE(service->auth_state().busy);

    ASSERT_TRUE(vf::test_support::wait_until([&] {
        return host.service().requests_to(QStringLiteral("/api/v1/desktop-login-challenges")).size()
               == 2;
    }));
    host.service().release_held();
    ASSERT_TRUE(wait_for_state(QStringLiteral("waiting_browser")));
    const QUrl second = service->auth_state().challenge_url;
    EXPECT_EQ(second.port(), host.base_url(QStringLiteral("US")).port());
    EXPECT_EQ(service->auth_state().browser_open_token, 2);
    ASSERT_EQ(open_in_browser(second), 200);
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return service->session_state().active_session.has_value(); }, kWaitMs));
    EXPECT_EQ(service->session_state().active_session->home_vertical, QStringLiteral("US"));
    EXPECT_EQ(service->session_state().active_session->global_account_guid, guid);
    EXPECT_EQ(service->session_state().active_session->secure_store_key,
              QStringLiteral("vf_sid:US"));
    EXPECT_EQ(client->api_base_url().port(), host.base_url(QStringLiteral("US")).port());
}

TEST_F(AgentAuthService, SecondFactorWithTotpAndRecoveryCodes)
{
    const QByteArray secret = QByteArrayLiteral("12345678901234567890");
    add_account(QStringLiteral("gina"), {}, secret);
    build(10);
    const auto to_second_factor = [&] {
        const QUrl url = start_and_wait_for_browser(QStringLiteral("gina"));
        EXPECT_EQ(open_in_browser(url), 200);
        EXPECT_TRUE(wait_for_state(QStringLiteral("mfa_required")));
        EXPECT_FALSE(service->auth_state().busy);
        EXPECT_EQ(service->auth_state().mfa_methods,
                  (QStringList{QStringLiteral("totp"), QStringLiteral("recovery_code")}));
        EXPECT_TRUE(service->auth_state().password.isEmpty());
    };
    to_second_factor();
    const std::size_t wrong = call(QStringLiteral("auth.submitTotp"),
                                   {{QStringLiteral("code"), QStringLiteral("000000")}});
    ASSERT_TRUE(answered(wrong));
    EXPECT_FALSE(reply_ok(wrong));
    EXPECT_EQ(service->auth_state().error, QStringLiteral("Invalid username or password."));
    const std::size_t late = call(QStringLiteral("auth.submitRecoveryCode"),
                                  {{QStringLiteral("recovery_code"), QStringLiteral("rc-one")}});
    ASSERT_TRUE(answered(late));
    EXPECT_EQ(service->auth_state().error,
              QStringLiteral("Start sign in before entering a verification code."));

    to_second_factor();
    const std::size_t recovery = call(QStringLiteral("auth.submitRecoveryCode"),
                                      {{QStringLiteral("recovery_code"), QStringLiteral(" rc-one ")}});
    ASSERT_TRUE(answered(recovery));
    EXPECT_TRUE(reply_ok(recovery));
    EXPECT_EQ(service->auth_state().state, QStringLiteral("signed_in"));

    // The code is spent: the same one no longer signs in.
    to_second_factor();
    const std::size_t spent = call(QStringLiteral("auth.submitRecoveryCode"),
                                   {{QStringLiteral("recovery_code"), QStringLiteral("rc-one")}});
    ASSERT_TRUE(answered(spent));
    EXPECT_FALSE(reply_ok(spent));

    to_second_factor();
    const std::size_t code = call(
        QStringLiteral("auth.submitTotp"),
        {{QStringLiteral("code"),
          devservice::DevService::totp_code(secret, QDateTime::currentSecsSinceEpoch())}});
    ASSERT_TRUE(answered(code));
    EXPECT_TRUE(reply_ok(code));
    EXPECT_EQ(service->auth_state().state, QStringLiteral("signed_in"));
    EXPECT_TRUE(service->session_state().signed_in);
}

TEST_F(AgentAuthService, VerifiedChallengeGoesStraightToThePasswordStep)
{
    add_account(QStringLiteral("hank"));
    build();
    host.service().verify_next_desktop_challenge(QStringLiteral("EU"));
    const std::size_t slot = call(QStringLiteral("auth.startSignIn"), sign_in_params("hank"));
    ASSERT_TRUE(answered(slot));
    EXPECT_TRUE(reply_ok(slot));
    EXPECT_EQ(service->auth_state().state, QStringLiteral("signed_in"));
    EXPECT_EQ(service->auth_state().browser_open_token, 0);
    for (const AgentAuthState &snapshot : published)
        EXPECT_NE(snapshot.state, QStringLiteral("waiting_browser"));
    for (const auto &request : host.service().requests())
        EXPECT_FALSE(request.path.endsWith(QLatin1String("/status")));
}

TEST_F(AgentAuthService, BadServiceRepliesEndTheFlowWithTheirTextsAndSaveNothing)
{
    struct Case
    {
        const char *name;
        QString path;
        int status;
        QByteArray body;
        QString status_text;
        QString error;
    };
    const Case cases[] = {
        {"challenge not json", QStringLiteral("/api/v1/desktop-login-challenges"), 201,
         QByteArrayLiteral("<html>hello</html>"), QStringLiteral("Could not start sign in"),
         QStringLiteral("Could not start browser verification.")},
        {"challenge without id", QStringLiteral("/api/v1/desktop-login-challenges"), 201,
         QByteArrayLiteral("{\"challenge_url\":\"/x\"}"), QStringLiteral("Could not start sign in"),
         QStringLiteral("Could not start browser verification.")},
        {"javascript url", QStringLiteral("/api/v1/desktop-login-challenges"), 201,
         QByteArrayLiteral("{\"desktop_login_challenge_id\":\"c1\",\"challenge_url\":\"javascript:alert(1)\"}"),
         QStringLiteral("Could not start sign in"), QStringLiteral("The verification link was not valid.")},
        {"file url", QStringLiteral("/api/v1/desktop-login-challenges"), 201,
         QByteArrayLiteral("{\"desktop_login_challenge_id\":\"c1\",\"challenge_url\":\"file:///etc/passwd\"}"),
         QStringLiteral("Could not start sign in"), QStringLiteral("The verification link was not valid.")},
        {"plain http elsewhere", QStringLiteral("/api/v1/desktop-login-challenges"), 201,
         QByteArrayLiteral("{\"desktop_login_challenge_id\":\"c1\",\"challenge_url\":\"http://example.com/v\"}"),
         QStringLiteral("Could not start sign in"), QStringLiteral("The verification link was not valid.")},
        {"challenge 500", QStringLiteral("/api/v1/desktop-login-challenges"), 500,
         QByteArrayLiteral("<html>oops</html>"), QStringLiteral("Could not start sign in"),
         QStringLiteral("Could not start browser verification.")},
        // The session client's classified text for a reply it cannot use.
        {"login 2xx without cookie", QStringLiteral("/api/v1/desktop-login"), 200,
         QByteArrayLiteral("{}"), QStringLiteral("Sign in failed"),
         QStringLiteral("Sign in failed.")},
        {"login html 503", QStringLiteral("/api/v1/desktop-login"), 503,
         QByteArrayLiteral("<html>down</html>"), QStringLiteral("Sign in failed"),
         QStringLiteral("Sign in failed.")},
    };
    add_account(QStringLiteral("ivy"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        build(10);
        devservice::DevFault fault;
        fault.status = c.status;
        fault.body = c.body;
        host.service().queue_fault(c.path, fault);
        const std::size_t slot = call(QStringLiteral("auth.startSignIn"), sign_in_params("ivy"));
        ASSERT_TRUE(answered(slot));
        if (c.path.endsWith(QLatin1String("desktop-login"))) {
            EXPECT_TRUE(reply_ok(slot));
            ASSERT_EQ(open_in_browser(service->auth_state().challenge_url), 200);
        } else {
            EXPECT_FALSE(reply_ok(slot));
            EXPECT_EQ(service->auth_state().browser_open_token, 0);
        }
        ASSERT_TRUE(wait_for_state(QStringLiteral("error")));
        EXPECT_EQ(service->auth_state().status_text, c.status_text);
        EXPECT_EQ(service->auth_state().error, c.error);
        EXPECT_TRUE(service->auth_state().challenge_url.isEmpty());
        EXPECT_FALSE(service->session_state().signed_in);
        EXPECT_FALSE(state.active_session());
        service.reset();
    }
    EXPECT_FALSE(stored(QStringLiteral("vf_sid")));
}

TEST_F(AgentAuthService, RotationHandlerAdoptsAndWritesOnlyForItsSession)
{
    build();
    const auto before_configure_guard = service->make_session_cookie_rotation_validity_guard({});
    pretend_signed_in(true);
    ASSERT_TRUE(client->adopt_rotated_session_cookie(QStringLiteral("c0"), nullptr, false));
    const auto handler = service->make_session_cookie_rotation_handler(QStringLiteral("relay"), {});
    const auto other = service->make_session_cookie_rotation_handler(QStringLiteral("teams"),
                                                                    QStringLiteral("acct-2"));
    const auto guard = service->make_session_cookie_rotation_validity_guard({});
    ASSERT_TRUE(handler && other);
    EXPECT_TRUE(guard());

    other(QStringLiteral("from-another-account"));
    handler(QStringLiteral("  c0  ")); // the current one: nothing to do
    ASSERT_TRUE(drain_context());
    EXPECT_EQ(client->session_cookie(), QStringLiteral("c0"));

    handler(QStringLiteral(" c1 "));
    ASSERT_TRUE(drain_context());
    EXPECT_EQ(client->session_cookie(), QStringLiteral("c1"));
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return stored(QStringLiteral("vf_sid:EU")) == QStringLiteral("c1"); }, kWaitMs));

    // The row now names another account: the handler and the guard no longer match it.
    service->session_state().active_session->global_account_guid = QStringLiteral("acct-9");
    handler(QStringLiteral("c2"));
    ASSERT_TRUE(drain_context());
    EXPECT_EQ(client->session_cookie(), QStringLiteral("c1"));
    EXPECT_FALSE(guard());
}

TEST_F(AgentAuthService, NotRememberedSessionAdoptsARotatedCookieAndNeverWritesIt)
{
    build();
    pretend_signed_in(false);
    const auto writes = watch_rotated_writes();
    const auto handler = service->make_session_cookie_rotation_handler(QStringLiteral("relay"), {});
    handler(QStringLiteral("fresh"));
    ASSERT_TRUE(drain_context());
    EXPECT_EQ(client->session_cookie(), QStringLiteral("fresh"));
    // Whatever the report queued has run: nothing was even queued.
    ASSERT_TRUE(settle_pool());
    EXPECT_TRUE(writes->started_now().empty());
    EXPECT_TRUE(writes->stored_now().empty());
    EXPECT_FALSE(stored(QStringLiteral("vf_sid:EU")));
}

TEST_F(AgentAuthService, AnOlderRotationReportHandedOnLastDoesNotUndoTheNewerCookie)
{
    build();
    pretend_signed_in(true);
    ASSERT_TRUE(client->adopt_rotated_session_cookie(QStringLiteral("c0"), nullptr, false));
    // The older report is numbered first and held before the runtime thread hears of it.
    const auto older_numbered = std::make_shared<std::promise<void>>();
    const auto release_older = std::make_shared<std::promise<void>>();
    const std::shared_future<void> older_released = release_older->get_future().share();
    const auto writes = watch_rotated_writes(
        {}, [older_numbered, older_released](const QString &cookie) {
            if (cookie != QLatin1String("older"))
                return;
            older_numbered->set_value();
            older_released.wait();
        });
    const auto handler = service->make_session_cookie_rotation_handler(QStringLiteral("relay"), {});
    std::thread reporter([&handler] { handler(QStringLiteral("older")); });
    older_numbered->get_future().wait();
    handler(QStringLiteral("newer"));
    ASSERT_TRUE(drain_context());
    EXPECT_EQ(client->session_cookie(), QStringLiteral("newer"));

    release_older->set_value();
    reporter.join();
    ASSERT_TRUE(drain_context());
    ASSERT_TRUE(settle_pool());
    EXPECT_EQ(client->session_cookie(), QStringLiteral("newer"));
    EXPECT_EQ(writes->stored_now(), std::vector<QString>{QStringLiteral("newer")});
    EXPECT_EQ(stored(QStringLiteral("vf_sid:EU")), QStringLiteral("newer"));
}

TEST_F(AgentAuthService, SessionRestoredWithoutARowWritesUnderTheClientKey)
{
    build();
    service->session_state().signed_in = true;
    service->session_state().restored_without_active_session = true;
    const auto handler = service->make_session_cookie_rotation_handler(QStringLiteral("relay"), {});
    const auto expecting = service->make_session_cookie_rotation_handler(
        QStringLiteral("relay"), QStringLiteral("acct-1"));
    expecting(QStringLiteral("ignored"));
    handler(QStringLiteral("restored-rotated"));
    const QString key = client->current_session_secure_store_key();
    ASSERT_FALSE(key.isEmpty());
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return stored(key) == QStringLiteral("restored-rotated"); }, kWaitMs));
    EXPECT_EQ(client->session_cookie(), QStringLiteral("restored-rotated"));
}

TEST_F(AgentAuthService, OfThreeHeldWritesReleasedNewestFirstOnlyTheNewestReachesTheStore)
{
    build();
    pretend_signed_in(true);
    const auto writes = watch_rotated_writes(
        {QStringLiteral("w1"), QStringLiteral("w2"), QStringLiteral("w3"), QStringLiteral("w4")});
    const auto queue = [&](const char *cookie) {
        service->enqueue_rotated_session_cookie_persistence(
            secure_store_service, 3500, QStringLiteral("vf_sid:EU"), QString::fromLatin1(cookie),
            QStringLiteral("test"));
    };
    for (const char *cookie : {"w1", "w2", "w3"})
        queue(cookie);
    ASSERT_TRUE(vf::test_support::wait_until([&] { return writes->started_now().size() == 3; }));

    writes->open(QStringLiteral("w3"));
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return stored(QStringLiteral("vf_sid:EU")) == QStringLiteral("w3"); }, kWaitMs));
    // The superseded ones go on after the newest: neither may reach the store.
    writes->open(QStringLiteral("w1"));
    writes->open(QStringLiteral("w2"));
    ASSERT_TRUE(settle_pool());
    EXPECT_EQ(writes->stored_now(), std::vector<QString>{QStringLiteral("w3")});
    EXPECT_EQ(stored(QStringLiteral("vf_sid:EU")), QStringLiteral("w3"));

    // A write held while the session is cleared belongs to a session that is gone.
    queue("w4");
    ASSERT_TRUE(vf::test_support::wait_until([&] { return writes->started_now().size() == 4; }));
    ASSERT_TRUE(service->clear_agent_session(nullptr));
    writes->open(QStringLiteral("w4"));
    ASSERT_TRUE(settle_pool());
    EXPECT_EQ(writes->stored_now(), std::vector<QString>{QStringLiteral("w3")});
    EXPECT_EQ(stored(QStringLiteral("vf_sid:EU")), QStringLiteral("w3"));
}

TEST_F(AgentAuthService, ParamsOfTheWrongTypeReadAsEmpty)
{
    add_account(QStringLiteral("jo"));
    build();
    const std::size_t numeric = call(QStringLiteral("auth.startSignIn"),
                                     {{QStringLiteral("identifier"), 42},
                                      {QStringLiteral("password"), true}});
    ASSERT_TRUE(answered(numeric));
    EXPECT_EQ(service->auth_state().error, QStringLiteral("Enter your email or username."));
    const std::size_t no_challenge = call(QStringLiteral("auth.submitSignIn"),
                                          {{QStringLiteral("identifier"), QStringLiteral("jo")},
                                           {QStringLiteral("password"), QStringLiteral(" ")}});
    ASSERT_TRUE(answered(no_challenge));
    EXPECT_EQ(service->auth_state().error,
              QStringLiteral("Open browser verification before signing in."));
    const std::size_t empty_password = call(QStringLiteral("auth.submitSignIn"),
                                            {{QStringLiteral("identifier"), QStringLiteral("jo")}});
    ASSERT_TRUE(answered(empty_password));
    EXPECT_EQ(service->auth_state().error, QStringLiteral("Enter your password."));
    EXPECT_TRUE(host.service().requests().isEmpty());
}

TEST_F(AgentAuthService, AStatusAnswerAfterTheSubmissionIsDroppedWithoutAPublish)
{
    add_account(QStringLiteral("kim"));
    build(1000); // the first poll comes a second after the link: the hold is in place by then
    const QUrl url = start_and_wait_for_browser(QStringLiteral("kim"));
    const QString status_path =
        QStringLiteral("/api/v1/desktop-login-challenges/%1/status").arg(challenge_id_of(url));
    devservice::DevFault hold;
    hold.hold_after_bytes = 0;
    host.service().queue_fault(status_path, hold);
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return host.service().requests_to(status_path).size() == 1; }, kWaitMs));
    const std::size_t submitted = call(QStringLiteral("auth.submitSignIn"), sign_in_params("kim"));
    ASSERT_TRUE(answered(submitted));
    const std::size_t publishes = published.size();
    host.service().release_held();
    pool.stop(10000); // the status job has posted its answer when the pool is done
    ASSERT_TRUE(drain_context());
    EXPECT_EQ(published.size(), publishes);
    EXPECT_EQ(service->auth_state().state, QStringLiteral("error"));
    EXPECT_EQ(host.service().requests_to(status_path).size(), 1);
}

TEST_F(AgentAuthService, ASecondWrongRegionInOneFlowEndsIt)
{
    add_account(QStringLiteral("lee"));
    build(10);
    devservice::DevFault elsewhere;
    elsewhere.status = 403;
    elsewhere.body = QByteArrayLiteral("{\"error\":\"wrong_vertical\"}");
    host.service().queue_fault(QStringLiteral("/api/v1/desktop-login"), elsewhere);
    host.service().queue_fault(QStringLiteral("/api/v1/desktop-login"), elsewhere);
    const QUrl first = start_and_wait_for_browser(QStringLiteral("lee"));
    const QString flow = service->auth_state().flow_id;
    ASSERT_EQ(open_in_browser(first), 200);
    ASSERT_TRUE(vf::test_support::wait_until([&] {
        return service->auth_state().state == QStringLiteral("waiting_browser")
               && service->auth_state().browser_open_token == 2;
    }));
    EXPECT_EQ(service->auth_state().flow_id, flow);
    ASSERT_EQ(open_in_browser(service->auth_state().challenge_url), 200);
    ASSERT_TRUE(wait_for_state(QStringLiteral("error")));
    EXPECT_EQ(service->auth_state().error,
              QStringLiteral("Account is hosted in another region. Sign in again."));
    EXPECT_EQ(host.service().requests_to(QStringLiteral("/api/v1/desktop-login-challenges")).size(), 2);
}

// The registration worker is destroyed on its own thread once the registration is over. A
// sign-in that starts while that runs finds no worker to reach: the command thread lets go
// of it before its destruction begins.
TEST_F(AgentAuthService, SignInWhileTheFinishedRegistrationWorkerIsDestroyedDoesNotReachIt)
{
    // Shared with the hook: the worker may also be destroyed after this body has returned.
    struct Teardown
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool began = false;
        bool release = false;
    };
    const auto teardown = std::make_shared<Teardown>();
    build();
    service->set_registration_teardown_hook_for_testing([teardown] {
        std::unique_lock lock(teardown->mutex);
        teardown->began = true;
        teardown->changed.notify_all();
        // Held while the test signs in; bounded so a failing test still ends.
        teardown->changed.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                   [&] { return teardown->release; });
    });
    const auto let_go = [teardown] {
        std::lock_guard lock(teardown->mutex);
        teardown->release = true;
        teardown->changed.notify_all();
    };

    const std::size_t started = call(QStringLiteral("auth.registerAccount"),
                                     {{QStringLiteral("username"), QStringLiteral("newbie")},
                                      {QStringLiteral("email"), QStringLiteral("newbie@example.test")},
                                      {QStringLiteral("password"), QStringLiteral("correct horse")}});
    ASSERT_TRUE(answered(started));
    ASSERT_TRUE(reply_ok(started));
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return !service->auth_state().challenge_url.isEmpty(); }, kWaitMs));
    ASSERT_EQ(open_in_browser(service->auth_state().challenge_url), 200);
    ASSERT_TRUE(wait_for_state(QStringLiteral("registration_email")));
    EXPECT_TRUE(service->registration_worker_reachable_for_testing());
    ASSERT_TRUE(host.service().set_email_verified(QStringLiteral("newbie"), true));
    ASSERT_TRUE(wait_for_state(QStringLiteral("registration_complete")));
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] {
            std::lock_guard lock(teardown->mutex);
            return teardown->began;
        },
        kWaitMs));

    // The worker is being destroyed and stays so until let_go.
    const bool reachable_during_teardown = service->registration_worker_reachable_for_testing();
    const std::size_t sign_in = call(QStringLiteral("auth.startSignIn"),
                                     sign_in_params(QStringLiteral("newbie")));
    const bool reachable_after_sign_in = service->registration_worker_reachable_for_testing();
    let_go();
    EXPECT_FALSE(reachable_during_teardown);
    EXPECT_FALSE(reachable_after_sign_in);
    ASSERT_TRUE(answered(sign_in));
    EXPECT_TRUE(reply_ok(sign_in));
    EXPECT_EQ(service->auth_state().state, QStringLiteral("waiting_browser"));
    EXPECT_EQ(host.service().session_count(), 0);
}

} // namespace agent_auth_service_test
