/*
 * Runs the real agent process against a devservice and drives it over local RPC in the place of
 * its window, from sign-in and session restore to live sends and quits. A test usually adds an
 * account, starts the agent, sends requests, and then waits on the newest snapshot or on what the
 * service has recorded. Replies and events both update that snapshot, ordered by its sequence
 * number. Saved state is checked from outside, by opening the agent's state store and secure store
 * directly. Queued faults make the service fail, or hold a reply until release_held, so that a
 * test can act at an exact point of an exchange.
 */
#include "support/agent_process_fixture.h"
#include "support/qt_gtest_printers.h"

#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_ipc/local_rpc_async_client.h"
#include "devservice/core/dev_service_host.h"
#include "native_client/serialized_http_client.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <functional>

namespace agent_auth_process_test {

using namespace vorlen::desktop;
using vorlen::desktop::testing::AgentProcessFixture;
using vorlen::desktop::testing::AgentProcessOptions;
using vorlen::devservice::DevServiceHost;

// Upper limit in milliseconds for a single wait, not for a whole test. The waits end as soon as
// their condition holds, so a large value costs time only in a failing run.
constexpr int kWaitMs = 20000;
const QString kPassword = QStringLiteral("correct horse battery");

// The real agent against the devservice in EU (bootstrap) and US, and the window's client.
class AgentAuthProcess : public ::testing::Test
{
protected:
    AgentAuthProcess()
        : host({QStringLiteral("EU"), QStringLiteral("US")})
    {
    }

    // Starts an agent that knows the service by its bootstrap address and by one address for each
    // region, then connects the window. An ASSERT that fails in here or in another helper ends
    // that helper alone; the test body goes on, so one failed start can bring a row of later
    // failures. Each test passes a profile name of its own.
    void start_agent(const char *profile)
    {
        ASSERT_TRUE(host.started());
        AgentProcessOptions options;
        options.profile = QString::fromLatin1(profile);
        QJsonObject verticals;
        // Gives one entry per region, in the form {"EU": {"app_base_url": ...}, "US":
        // {"app_base_url": ...}}.
        for (const QString &region : {QStringLiteral("EU"), QStringLiteral("US")})
            verticals.insert(region, QJsonObject{{QStringLiteral("app_base_url"),
                                                  host.base_url(region).toString()}});
        options.config = QJsonObject{
            {QStringLiteral("bootstrap_app_base_url"), host.base_url().toString()},
            {QStringLiteral("bootstrap_api_base_url"), host.base_url().toString()},
            {QStringLiteral("verticals"), verticals}};
        agent = std::make_unique<AgentProcessFixture>(options);
        QString error;
        ASSERT_TRUE(agent->start(&error)) << error.toStdString();
        connect_window();
    }

    // Connects the window to the running agent and subscribes to its events. It is used again
    // after every restart, so it reads the secret and makes the spies anew; signals of the former
    // connection are dropped with the old spies.
    void connect_window()
    {
        QString error;
        const QByteArray secret = agent->ipc_secret(&error);
        ASSERT_EQ(secret.size(), 32) << error.toStdString();
        // The spies must exist before window.start, or a signal sent early would be missed and the
        // wait below would run into its limit.
        connected = std::make_unique<QSignalSpy>(&window, &ipc::LocalRpcAsyncClient::connection_changed);
        finished = std::make_unique<QSignalSpy>(&window, &ipc::LocalRpcAsyncClient::request_finished);
        events = std::make_unique<QSignalSpy>(&window, &ipc::LocalRpcAsyncClient::event_received);
        window.set_auth_secret(secret);
        window.start(agent->endpoint());
        ASSERT_TRUE(connected->wait(kWaitMs));
        const ipc::RpcResponse subscribed = request(QStringLiteral("agent.subscribe"));
        ASSERT_TRUE(subscribed.valid && subscribed.ok);
        // Set without the sequence check used elsewhere: a restarted agent may count from a lower
        // number, and its first snapshot has to replace the one left from the previous run.
        latest = subscribed.result.value(u"snapshot").toObject();
    }

    // A clean quit: the window lets go, the agent ends with exit code 0.
    void quit_agent()
    {
        // The window disconnects first, so the agent is not ended under an open client connection.
        // The last snapshot stays in latest, and stored_row and stored_secret can still find the
        // stores through it.
        window.stop();
        QString error;
        ASSERT_TRUE(agent->request_shutdown(kWaitMs, &error)) << error.toStdString();
        const AgentProcessFixture::Outcome outcome = agent->wait_for_exit(kWaitMs);
        ASSERT_EQ(outcome.exit_code, 0) << outcome.err.toStdString();
    }

    // A clean quit and a new agent on the same profile, data and keyring.
    void restart_agent()
    {
        quit_agent();
        QString error;
        ASSERT_TRUE(agent->start(&error)) << error.toStdString();
        connect_window();
    }

    // A quit with a request held at the service: the agent ends it instead of waiting out its
    // request time (15 s for account operations, 30 s for the registration's polls).
    void quit_within_two_seconds()
    {
        window.stop();
        QElapsedTimer elapsed;
        elapsed.start();
        QString error;
        ASSERT_TRUE(agent->request_shutdown(kWaitMs, &error)) << error.toStdString();
        // Two seconds lie far below both request times, 15 s and 30 s, so an agent that waited out
        // either of them would fail here.
        EXPECT_LT(elapsed.elapsed(), 2000);
        const AgentProcessFixture::Outcome outcome = agent->wait_for_exit(kWaitMs);
        EXPECT_EQ(outcome.exit_code, 0) << outcome.err.toStdString();
    }

    // The next reply of the path waits for release_held.
    void hold_next(const QString &path)
    {
        vorlen::devservice::DevFault hold;
        // The request still reaches the service and is recorded there. Tests wait until it shows
        // up in requests_to before they act, so they know the agent is in the middle of the
        // exchange.
        hold.hold_after_bytes = 0;
        host.service().queue_fault(path, hold);
    }

    // Signed in with a challenge the service already trusts.
    void sign_in_now(const QString &identifier, bool remember)
    {
        // Has to come before the request, as it marks the next challenge created in EU. With the
        // challenge already verified there is no browser step, and the reply to the one request
        // below carries the signed_in state.
        host.service().verify_next_desktop_challenge(QStringLiteral("EU"));
        const ipc::RpcResponse reply =
            request(QStringLiteral("auth.startSignIn"), sign_in(identifier, remember));
        ASSERT_TRUE(reply.valid && reply.ok);
        ASSERT_EQ(reply.result.value(u"auth")[u"state"].toString(), QStringLiteral("signed_in"));
    }

    [[nodiscard]] bool restore_finished(const char *outcome)
    {
        // Looks for the outcome in the agent's log; for "validated" the text sought is
        // "session_restore finish outcome=validated". The log tells apart outcomes that the
        // session fields of a snapshot may show alike.
        return agent->wait_for_log(
            QStringLiteral("session_restore finish outcome=%1").arg(QLatin1String(outcome)),
            kWaitMs);
    }

    // Reads from latest, so the answer is as old as the last request or wait. A missing key gives
    // an empty string.
    QString session_text(const char *key) const
    {
        return latest.value(u"session")[QLatin1String(key)].toString();
    }

    QString auth_text(const char *key) const
    {
        return latest.value(u"auth")[QLatin1String(key)].toString();
    }

    void TearDown() override
    {
        window.stop();
        // A test that has already ended the agent skips the shutdown but not the log check below.
        if (agent && agent->running()) {
            QString error;
            EXPECT_TRUE(agent->request_shutdown(kWaitMs, &error)) << error.toStdString();
            const AgentProcessFixture::Outcome outcome = agent->wait_for_exit(kWaitMs);
            EXPECT_EQ(outcome.exit_code, 0) << outcome.err.toStdString();
        }
        if (agent) {
            // Applies to each test, also those that provoke a 500, a refusal or a broken store.
            // Failures the agent is expected to cope with must therefore not be logged as [ERROR].
            EXPECT_FALSE(agent->log_text().contains(QStringLiteral("[ERROR]")));
        }
    }

    // Sends one request and blocks until a reply arrives. It clears earlier replies and takes the
    // first new one without comparing ids, so it suits one request at a time. A test with another
    // request still open has to use send_request and sort the replies itself. On a timeout a
    // default RpcResponse is returned.
    ipc::RpcResponse request(const QString &method, const QJsonObject &params = {})
    {
        finished->clear();
        window.send_request(method, params);
        // QSignalSpy::wait waits for a further signal, so a reply that is already in the list must
        // be noticed first, or the wait would run its full time.
        if (finished->isEmpty() && !finished->wait(kWaitMs))
            return {};
        const ipc::RpcResponse response = finished->takeFirst().at(0).value<ipc::RpcResponse>();
        // Auth replies carry the snapshot they published: nothing older counts afterwards.
        const QJsonObject snapshot = response.result.value(u"snapshot").toObject();
        // A reply without a snapshot reads as sequence 0 and leaves latest alone. An older one is
        // dropped too: with 9 in latest, a snapshot numbered 7 changes nothing.
        if (snapshot.value(u"sequence").toInteger() > latest.value(u"sequence").toInteger())
            latest = snapshot;
        return response;
    }

    // Waits for an agent.snapshotChanged whose snapshot satisfies `wanted`.
    bool wait_for_snapshot(const std::function<bool(const QJsonObject &)> &wanted)
    {
        // Takes in all queued events before it asks wanted, so states that came and went within
        // one batch are not seen: wait for a state that lasts. The condition is tested before the
        // first wait, so one that already holds returns at once. It may also ignore the snapshot
        // and ask the service or the stores instead.
        QDeadlineTimer deadline(kWaitMs);
        while (!deadline.hasExpired()) {
            while (!events->isEmpty()) {
                const ipc::RpcEvent event = events->takeFirst().at(0).value<ipc::RpcEvent>();
                // Events can arrive behind a reply that carried a newer snapshot. The strict
                // comparison keeps latest from stepping back to them.
                if (event.event == u"agent.snapshotChanged"
                    && event.payload.value(u"sequence").toInteger()
                           > latest.value(u"sequence").toInteger())
                    latest = event.payload;
            }
            if (wanted(latest))
                return true;
            // Some conditions are the devservice's: look again at least every 100 ms.
            events->wait(100);
        }
        return false;
    }

    static bool auth_is(const QJsonObject &snapshot, const char *state)
    {
        return snapshot.value(u"auth")[u"state"].toString() == QLatin1String(state);
    }

    // Creates an account with the common password and returns its guid. An empty totp makes an
    // account that signs in with the password alone; with a secret the sign-in stops and asks for
    // a code.
    QString add_account(const QString &username, const QByteArray &totp = {})
    {
        vorlen::devservice::DevAccount account;
        account.username = username;
        account.email = username + QStringLiteral("@example.test");
        account.password = kPassword;
        account.totp_secret = totp;
        return host.service().add_account(account);
    }

    // Builds the parameters that both auth.startSignIn and auth.submitSignIn take. The password
    // can be replaced to provoke a refusal.
    QJsonObject sign_in(const QString &identifier, bool remember,
                        const QString &password = kPassword) const
    {
        return {{QStringLiteral("identifier"), identifier},
                {QStringLiteral("password"), password},
                {QStringLiteral("remember_me"), remember}};
    }

    // Plays the user's browser: a blocking GET of the challenge page, which is what verifies the
    // challenge at the service. The status is returned so that a test can insist on 200 before it
    // waits for the agent to notice.
    static int open_in_browser(const QUrl &url)
    {
        vorlen::native::SerializedHttpClient browser;
        return browser.get(QNetworkRequest(url), 5000, -1).http_status;
    }

    static QUrl challenge_url(const ipc::RpcResponse &response)
    {
        return QUrl(response.result.value(u"auth")[u"challenge_url"].toString());
    }

    // Opens the agent's own database by the path its snapshot reports, so latest must hold a
    // snapshot first. A store that cannot be opened and a store without an active session both
    // give nullopt.
    std::optional<DesktopActiveSession> stored_row()
    {
        SqliteDesktopStateStore store(latest.value(u"state_store")[u"path"].toString());
        QString error;
        if (!store.open(&error))
            return std::nullopt;
        return store.active_session();
    }

    // Looks in the secure store service that the agent's snapshot names, and makes a new store
    // object for each call. An absent item gives nullopt.
    std::optional<QString> stored_secret(const QString &key)
    {
        const std::unique_ptr<SecureStore> store = make_platform_secure_store(
            latest.value(u"secure_store")[u"service"].toString(), 3500);
        QString error;
        return store ? store->read_text(key, &error) : std::nullopt;
    }

    // Members are destroyed in reverse order: the spies before the window they watch, the window
    // before the agent, and the service last, so that it can still answer while the others go.
    DevServiceHost host;
    std::unique_ptr<AgentProcessFixture> agent;
    ipc::LocalRpcAsyncClient window;
    std::unique_ptr<QSignalSpy> connected;
    std::unique_ptr<QSignalSpy> finished;
    std::unique_ptr<QSignalSpy> events;
    // The newest snapshot seen, by sequence number. It is not cleared when the agent ends.
    QJsonObject latest;
};

// Follows the whole browser path: startSignIn returns a link, the agent polls the challenge, and
// the password goes out after the browser has verified it. A second sign-in then shows what
// changes without remember-me.
TEST_F(AgentAuthProcess, PasswordSignInKeepsTheIssuedCookieAndANonRememberedOneRemovesIt)
{
    const QString guid = add_account(QStringLiteral("alice"));
    start_agent("auth-password");

    const ipc::RpcResponse started =
        request(QStringLiteral("auth.startSignIn"), sign_in(QStringLiteral("alice"), true));
    ASSERT_TRUE(started.valid && started.ok) << started.error_message.toStdString();
    const QJsonObject auth = started.result.value(u"auth").toObject();
    // There are two levels of success: started.ok says that the RPC itself was answered, while ok
    // inside the result says whether the operation succeeded. A refused sign-in has the first and
    // not the second.
    EXPECT_TRUE(started.result.value(u"ok").toBool());
    EXPECT_EQ(auth.value(u"state").toString(), QStringLiteral("waiting_browser"));
    EXPECT_EQ(auth.value(u"status_text").toString(), QStringLiteral("Complete browser check"));
    EXPECT_TRUE(auth.value(u"busy").toBool());
    EXPECT_TRUE(auth.value(u"browser_verification_pending").toBool());
    // The token goes up by one for each link the window should open: 1 here and 2 for the second
    // sign-in below.
    EXPECT_EQ(auth.value(u"browser_open_token").toInt(), 1);
    EXPECT_FALSE(auth.contains(u"password"));
    const QUrl url = challenge_url(started);
    // Taken in decoded form, because it is put into a path here and encoded again for the
    // comparison with the login body further down.
    const QString challenge_id =
        QUrlQuery(url).queryItemValue(QStringLiteral("challenge_id"), QUrl::FullyDecoded);
    const QString status_path =
        QStringLiteral("/api/v1/desktop-login-challenges/%1/status").arg(challenge_id);
    // The agent polls; nothing verifies the challenge but the browser.
    ASSERT_TRUE(wait_for_snapshot([&](const QJsonObject &) {
        // Two requests show that the agent asks repeatedly. One could have been a single check
        // after the challenge was created.
        return host.service().requests_to(status_path).size() >= 2;
    }));
    // No login request yet, so the password has not left the agent while the challenge is open.
    EXPECT_TRUE(host.service().requests_to(QStringLiteral("/api/v1/desktop-login")).isEmpty());

    ASSERT_EQ(open_in_browser(url), 200);
    ASSERT_TRUE(wait_for_snapshot([](const QJsonObject &s) {
        return auth_is(s, "signed_in") && s.value(u"session")[u"has_active_session"].toBool();
    }));
    EXPECT_EQ(latest.value(u"auth")[u"status_text"].toString(), QStringLiteral("Signed in"));
    EXPECT_TRUE(latest.value(u"session")[u"signed_in"].toBool());
    EXPECT_EQ(latest.value(u"session")[u"account_email"].toString(),
              QStringLiteral("alice@example.test"));
    // The row holds the name of the secret, not the cookie: the row leads to vf_sid, and the
    // secure store gives the value for it. Asking the service about that value shows that it
    // belongs to a live session and is not merely some text.
    const std::optional<DesktopActiveSession> row = stored_row();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->secure_store_key, QStringLiteral("vf_sid"));
    EXPECT_TRUE(row->remembered);
    EXPECT_EQ(row->global_account_guid, guid);
    const std::optional<QString> cookie = stored_secret(row->secure_store_key);
    ASSERT_TRUE(cookie);
    EXPECT_TRUE(host.service().session_is_valid(*cookie));
    const QList<vorlen::devservice::DevRequest> logins =
        host.service().requests_to(QStringLiteral("/api/v1/desktop-login"));
    ASSERT_EQ(logins.size(), 1);
    EXPECT_TRUE(logins.front().body.contains("remember_me=true"));
    EXPECT_TRUE(logins.front().body.contains(
        "desktop_login_challenge_id=" + QUrl::toPercentEncoding(challenge_id)));
    const QString log = agent->log_text();
    // The first word of the password is searched alone, so a copy with its spaces encoded would be
    // found as well.
    EXPECT_FALSE(log.contains(QStringLiteral("correct")));
    EXPECT_FALSE(log.contains(*cookie));
    EXPECT_FALSE(log.contains(challenge_id));

    // A later sign-in without remember-me leaves no cookie behind.
    const ipc::RpcResponse again =
        request(QStringLiteral("auth.startSignIn"), sign_in(QStringLiteral("alice"), false));
    ASSERT_TRUE(again.valid && again.ok);
    EXPECT_EQ(again.result.value(u"auth")[u"browser_open_token"].toInt(), 2);
    ASSERT_EQ(open_in_browser(challenge_url(again)), 200);
    // The row of the first sign-in is still in the store until the second one replaces it, so
    // signed_in alone would not show which of the two is saved. The wait ends when the row says
    // that it is not remembered.
    ASSERT_TRUE(wait_for_snapshot([&](const QJsonObject &s) {
        return auth_is(s, "signed_in") && stored_row() && !stored_row()->remembered;
    }));
    EXPECT_FALSE(stored_secret(QStringLiteral("vf_sid")));
}

// Goes to the second factor twice, once to fail and once to succeed, because a wrong code ends the
// attempt.
TEST_F(AgentAuthProcess, SecondFactorRefusesAWrongCodeAndSignsInWithTheRightOne)
{
    const QByteArray secret = QByteArrayLiteral("12345678901234567890");
    add_account(QStringLiteral("gina"), secret);
    start_agent("auth-mfa");
    // Brings a new sign-in up to the question for the code. It is needed again after the wrong
    // code, since the agent then no longer has an attempt that a code could complete.
    const auto to_second_factor = [&] {
        const ipc::RpcResponse started =
            request(QStringLiteral("auth.startSignIn"), sign_in(QStringLiteral("gina"), true));
        ASSERT_TRUE(started.valid && started.ok);
        ASSERT_EQ(open_in_browser(challenge_url(started)), 200);
        ASSERT_TRUE(wait_for_snapshot([](const QJsonObject &s) { return auth_is(s, "mfa_required"); }));
        const QJsonObject auth = latest.value(u"auth").toObject();
        // Not busy here, as the agent is waiting for the user and not for the service.
        EXPECT_FALSE(auth.value(u"busy").toBool());
        EXPECT_TRUE(auth.value(u"mfa_required").toBool());
        EXPECT_EQ(auth.value(u"mfa_methods").toArray(),
                  (QJsonArray{QStringLiteral("totp"), QStringLiteral("recovery_code")}));
    };
    to_second_factor();
    // A refused code is a normal reply: the RPC succeeds, the result's ok is false, and the state
    // becomes error.
    const ipc::RpcResponse wrong = request(QStringLiteral("auth.submitTotp"),
                                           {{QStringLiteral("code"), QStringLiteral("000000")}});
    ASSERT_TRUE(wrong.valid && wrong.ok);
    EXPECT_FALSE(wrong.result.value(u"ok").toBool());
    EXPECT_EQ(wrong.result.value(u"auth")[u"state"].toString(), QStringLiteral("error"));
    EXPECT_EQ(wrong.result.value(u"auth")[u"error"].toString(),
              QStringLiteral("Invalid username or password."));
    // After the refusal the agent has dropped the attempt, so a further code is turned down for
    // lack of a sign-in, with a message different from that for a wrong code.
    const ipc::RpcResponse late = request(QStringLiteral("auth.submitTotp"),
                                          {{QStringLiteral("code"), QStringLiteral("123456")}});
    EXPECT_EQ(late.result.value(u"auth")[u"error"].toString(),
              QStringLiteral("Start sign in before entering a verification code."));

    to_second_factor();
    // A TOTP code depends on the time, so it is worked out from the shared secret just before it
    // is sent.
    const ipc::RpcResponse code = request(
        QStringLiteral("auth.submitTotp"),
        {{QStringLiteral("code"), vorlen::devservice::DevService::totp_code(
                                      secret, QDateTime::currentSecsSinceEpoch())}});
    ASSERT_TRUE(code.valid && code.ok);
    EXPECT_TRUE(code.result.value(u"ok").toBool())
        << code.result.value(u"auth")[u"error"].toString().toStdString();
    EXPECT_EQ(code.result.value(u"auth")[u"state"].toString(), QStringLiteral("signed_in"));
    EXPECT_TRUE(code.result.value(u"session")[u"signed_in"].toBool());
    EXPECT_TRUE(stored_secret(QStringLiteral("vf_sid")));
}

// Sends requests that must be refused, from a signed-out agent, a too long name and wrong types to
// a bad link and a wrong password. Checks in between show what reached the service, and the last
// lines that nothing was stored.
TEST_F(AgentAuthProcess, RefusalsAndBadInputLeaveNothingSaved)
{
    add_account(QStringLiteral("bob"));
    start_agent("auth-refusals");
    // Signed out: nothing to log out, no account to manage, no session to confirm.
    const ipc::RpcResponse out = request(QStringLiteral("auth.signOut"));
    ASSERT_TRUE(out.valid && out.ok);
    EXPECT_TRUE(out.result.value(u"ok").toBool());
    // The parameters are text where an object belongs, yet the reply names the missing sign-in and
    // returns the caller's id 42 with its type intact.
    const ipc::RpcResponse account = request(
        QStringLiteral("account.execute"),
        {{QStringLiteral("id"), 42}, {QStringLiteral("operation"), QStringLiteral("profile")},
         {QStringLiteral("parameters"), QStringLiteral("not an object")}});
    ASSERT_TRUE(account.valid && account.ok);
    EXPECT_EQ(account.result.value(u"id"), QJsonValue(42));
    // The default of true makes a missing ok count as a success, so the check passes only if the
    // reply really says false. The same form is used in later tests.
    EXPECT_FALSE(account.result.value(u"ok").toBool(true));
    EXPECT_EQ(account.result.value(u"error").toString(),
              QStringLiteral("Sign in to manage your account."));
    const ipc::RpcResponse confirm = request(QStringLiteral("auth.confirmRejected"),
                                             {{QStringLiteral("http_status"), QStringLiteral("x")}});
    ASSERT_TRUE(confirm.valid && confirm.ok);
    EXPECT_FALSE(confirm.result.value(u"confirmed").toBool(true));
    // A name of 321 characters is refused by the agent itself: the paths checked below contain no
    // registration request.
    const ipc::RpcResponse register_refused = request(
        QStringLiteral("auth.registerAccount"),
        {{QStringLiteral("username"), QString(321, QLatin1Char('u'))},
         {QStringLiteral("email"), QStringLiteral("a@example.test")},
         {QStringLiteral("password"), kPassword}});
    ASSERT_TRUE(register_refused.valid && register_refused.ok);
    EXPECT_FALSE(register_refused.result.value(u"ok").toBool(true));
    // Only the update check goes out.
    for (const auto &sent : host.service().requests())
        EXPECT_TRUE(sent.path.startsWith(QLatin1String("/api/v1/components/")))
            << sent.path.toStdString();
    // Parameters of the wrong type read as empty: nothing is sent.
    const ipc::RpcResponse blank = request(QStringLiteral("auth.startSignIn"),
                                           {{QStringLiteral("identifier"), QJsonArray{1, 2}}});
    ASSERT_TRUE(blank.valid && blank.ok);
    EXPECT_EQ(blank.result.value(u"auth")[u"error"].toString(),
              QStringLiteral("Enter your email or username."));
    for (const auto &sent : host.service().requests())
        EXPECT_FALSE(sent.path.startsWith(QLatin1String("/api/v1/desktop-login"))) << sent.path.toStdString();

    // A challenge link the rule refuses is never published.
    vorlen::devservice::DevFault script;
    // The fault replaces the whole reply. The challenge seems to have been created, with status
    // 201, but its link has a scheme that a browser would run as script.
    script.status = 201;
    script.body = QByteArrayLiteral(
        "{\"desktop_login_challenge_id\":\"c1\",\"challenge_url\":\"javascript:alert(1)\"}");
    host.service().queue_fault(QStringLiteral("/api/v1/desktop-login-challenges"), script);
    const ipc::RpcResponse scripted =
        request(QStringLiteral("auth.startSignIn"), sign_in(QStringLiteral("bob"), true));
    EXPECT_FALSE(scripted.result.value(u"ok").toBool());
    EXPECT_EQ(scripted.result.value(u"auth")[u"error"].toString(),
              QStringLiteral("The verification link was not valid."));
    EXPECT_EQ(scripted.result.value(u"auth")[u"challenge_url"].toString(), QString());
    // The token is still 0, so neither the blank identifier nor the refused link has told the
    // window to open anything.
    EXPECT_EQ(scripted.result.value(u"auth")[u"browser_open_token"].toInt(), 0);

    // A wrong password.
    const ipc::RpcResponse started = request(QStringLiteral("auth.startSignIn"),
                                             sign_in(QStringLiteral("bob"), true, QStringLiteral("nope")));
    // The password is judged after the browser step, so even a wrong one first gets a usable link.
    // The refusal then arrives in a snapshot, not in the reply to startSignIn.
    ASSERT_EQ(open_in_browser(challenge_url(started)), 200);
    ASSERT_TRUE(wait_for_snapshot([](const QJsonObject &s) { return auth_is(s, "error"); }));
    EXPECT_EQ(latest.value(u"auth")[u"error"].toString(),
              QStringLiteral("Invalid username or password."));
    EXPECT_FALSE(latest.value(u"session")[u"signed_in"].toBool());
    EXPECT_FALSE(stored_row());
    EXPECT_FALSE(stored_secret(QStringLiteral("vf_sid")));
    EXPECT_EQ(host.service().session_count(), 0);
}

// Cancels at the point where the service has created the session but the agent has not yet had the
// reply. The session must then disappear on both sides.
TEST_F(AgentAuthProcess, CancelWhileTheLoginReplyIsHeldLeavesNoSessionAnywhere)
{
    add_account(QStringLiteral("carl"));
    start_agent("auth-cancel");
    vorlen::devservice::DevFault hold;
    // Queued before the sign-in, so the first login request is sure to meet it.
    hold.hold_after_bytes = 0;
    host.service().queue_fault(QStringLiteral("/api/v1/desktop-login"), hold);
    const ipc::RpcResponse started =
        request(QStringLiteral("auth.startSignIn"), sign_in(QStringLiteral("carl"), true));
    ASSERT_EQ(open_in_browser(challenge_url(started)), 200);
    // One session at the service means that the login has been carried out there and that its
    // reply is now being held.
    ASSERT_TRUE(wait_for_snapshot([&](const QJsonObject &) {
        return host.service().session_count() == 1;
    }));
    // The cancel is answered while the login reply is still held, so the user does not wait for
    // the service.
    const ipc::RpcResponse cancelled = request(QStringLiteral("auth.cancel"));
    ASSERT_TRUE(cancelled.valid && cancelled.ok);
    EXPECT_EQ(cancelled.result.value(u"auth")[u"state"].toString(), QStringLiteral("signed_out"));
    EXPECT_EQ(cancelled.result.value(u"auth")[u"status_text"].toString(),
              QStringLiteral("Signed out"));

    host.service().release_held();
    // The count goes from 1 back to 0 after the late reply is let through, so a login that
    // finishes after the cancel does not leave its session behind at the service.
    ASSERT_TRUE(wait_for_snapshot([&](const QJsonObject &) {
        return host.service().session_count() == 0;
    }));
    EXPECT_FALSE(latest.value(u"session")[u"signed_in"].toBool());
    EXPECT_FALSE(stored_row());
    EXPECT_FALSE(stored_secret(QStringLiteral("vf_sid")));
}

// The same moment as in the cancel test, but the agent is told to quit.
TEST_F(AgentAuthProcess, QuitWhileTheLoginReplyIsHeldExitsCleanly)
{
    add_account(QStringLiteral("quinn"));
    start_agent("auth-quit");
    vorlen::devservice::DevFault hold;
    hold.hold_after_bytes = 0;
    host.service().queue_fault(QStringLiteral("/api/v1/desktop-login"), hold);
    const ipc::RpcResponse started =
        request(QStringLiteral("auth.startSignIn"), sign_in(QStringLiteral("quinn"), true));
    ASSERT_EQ(open_in_browser(challenge_url(started)), 200);
    ASSERT_TRUE(wait_for_snapshot([&](const QJsonObject &) {
        return host.service().session_count() == 1;
    }));
    // The quit ends the held request instead of waiting out its request time.
    QString error;
    // Called directly, with the window still connected, unlike quit_agent.
    ASSERT_TRUE(agent->request_shutdown(kWaitMs, &error)) << error.toStdString();
    const AgentProcessFixture::Outcome outcome = agent->wait_for_exit(kWaitMs);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err.toStdString();
    host.service().release_held();
    // The agent is gone by now. The stores are found through the paths in the last snapshot
    // received.
    EXPECT_FALSE(stored_row());
    EXPECT_FALSE(stored_secret(QStringLiteral("vf_sid")));
}

// Covers the form where the link is opened first and the password is handed over in a second
// request, and then the short way for a challenge that needs no browser.
TEST_F(AgentAuthProcess, TwoStepSignInAndAChallengeTheServiceAlreadyTrusts)
{
    add_account(QStringLiteral("dora"));
    start_agent("auth-two-step");
    const QJsonObject begin{{QStringLiteral("identifier"), QStringLiteral("dora")}};
    const ipc::RpcResponse early = request(QStringLiteral("auth.beginSignIn"), begin);
    ASSERT_TRUE(early.valid && early.ok);
    EXPECT_TRUE(early.result.value(u"ok").toBool());
    EXPECT_EQ(early.result.value(u"auth")[u"status_text"].toString(),
              QStringLiteral("Browser verification opened"));
    // Not busy after beginSignIn: the agent has published the link and waits for submitSignIn.
    EXPECT_FALSE(early.result.value(u"auth")[u"busy"].toBool());
    // The browser has not opened the link yet, so the submit fails. That ends the attempt, which
    // is why a second beginSignIn follows with a new link.
    const ipc::RpcResponse unverified =
        request(QStringLiteral("auth.submitSignIn"), sign_in(QStringLiteral("dora"), true));
    EXPECT_FALSE(unverified.result.value(u"ok").toBool());
    EXPECT_EQ(unverified.result.value(u"auth")[u"error"].toString(),
              QStringLiteral("Browser verification did not complete. Sign in again."));

    const ipc::RpcResponse begun = request(QStringLiteral("auth.beginSignIn"), begin);
    ASSERT_EQ(open_in_browser(challenge_url(begun)), 200);
    const ipc::RpcResponse submitted =
        request(QStringLiteral("auth.submitSignIn"), sign_in(QStringLiteral("dora"), true));
    EXPECT_TRUE(submitted.result.value(u"ok").toBool());
    EXPECT_EQ(submitted.result.value(u"auth")[u"state"].toString(), QStringLiteral("signed_in"));
    // No request for the challenge status at all: in the two-step form the agent does not poll,
    // and the submit alone settles whether the challenge was verified.
    for (const auto &sent : host.service().requests())
        EXPECT_FALSE(sent.path.endsWith(QLatin1String("/status"))) << sent.path.toStdString();

    // A challenge created verified: straight to the password, no link to open.
    const int token = submitted.result.value(u"auth")[u"browser_open_token"].toInt();
    host.service().verify_next_desktop_challenge(QStringLiteral("EU"));
    const ipc::RpcResponse trusted =
        request(QStringLiteral("auth.startSignIn"), sign_in(QStringLiteral("dora"), false));
    EXPECT_TRUE(trusted.result.value(u"ok").toBool());
    EXPECT_EQ(trusted.result.value(u"auth")[u"state"].toString(), QStringLiteral("signed_in"));
    EXPECT_EQ(trusted.result.value(u"auth")[u"browser_open_token"].toInt(), token);
    // requests() still holds everything since the start of the test, so this covers the trusted
    // sign-in as well as the two-step one.
    for (const auto &sent : host.service().requests())
        EXPECT_FALSE(sent.path.endsWith(QLatin1String("/status"))) << sent.path.toStdString();
}

// Takes one remembered session through four runs of the agent: sign-in, a restore after which the
// cookie is rotated, a restore with the new cookie, and a start after the sign-out.
TEST_F(AgentAuthProcess, RememberedSessionSurvivesRestartsUntilSignOut)
{
    add_account(QStringLiteral("rita"));
    start_agent("session-restore");
    ASSERT_TRUE(restore_finished("no_saved_session"));
    sign_in_now(QStringLiteral("rita"), true);
    const std::optional<QString> first_cookie = stored_secret(QStringLiteral("vf_sid"));
    ASSERT_TRUE(first_cookie);
    // Cleared so that the counts after the restart belong to the new agent alone.
    host.service().clear_requests();

    restart_agent();
    ASSERT_TRUE(restore_finished("validated"));
    ASSERT_TRUE(wait_for_snapshot([](const QJsonObject &s) {
        return s.value(u"session")[u"restore_checked"].toBool() && auth_is(s, "signed_in");
    }));
    EXPECT_EQ(session_text("account_email"), QStringLiteral("rita@example.test"));
    // One check of the account and no login: the session comes back through the saved cookie,
    // without the password.
    EXPECT_EQ(host.service().requests_to(QStringLiteral("/api/v1/me")).size(), 1);
    EXPECT_TRUE(host.service().requests_to(QStringLiteral("/api/v1/desktop-login")).isEmpty());
    // The log text covers both runs of the agent, with one restore start in each, hence 2.
    EXPECT_EQ(agent->log_text().count(QStringLiteral("desktop_agent session_restore start")), 2);

    // A reply that rotates the cookie: the next agent restores the new one.
    vorlen::devservice::DevFault rotate;
    // The service answers the next profile request with a new cookie and gives up the old one, so
    // an agent that kept the first would be signed out at its next start.
    rotate.rotate_cookie = true;
    host.service().queue_fault(QStringLiteral("/api/v1/account/profile"), rotate);
    const ipc::RpcResponse profile = request(
        QStringLiteral("account.execute"),
        {{QStringLiteral("id"), QStringLiteral("p")}, {QStringLiteral("operation"), QStringLiteral("profile")}});
    ASSERT_TRUE(profile.valid && profile.ok);
    EXPECT_TRUE(profile.result.value(u"ok").toBool())
        << profile.result.value(u"error").toString().toStdString();
    EXPECT_EQ(profile.result.value(u"id").toString(), QStringLiteral("p"));
    EXPECT_FALSE(host.service().session_is_valid(*first_cookie));
    // The new cookie can be stored after the reply has gone out, so the secure store is asked
    // until it changes. A missing item would differ from the first cookie too, which is why the
    // value is asserted again below.
    ASSERT_TRUE(wait_for_snapshot([&](const QJsonObject &) {
        return stored_secret(QStringLiteral("vf_sid")) != first_cookie;
    }));
    const std::optional<QString> rotated = stored_secret(QStringLiteral("vf_sid"));
    ASSERT_TRUE(rotated);
    restart_agent();
    ASSERT_TRUE(restore_finished("validated"));
    EXPECT_TRUE(host.service().session_is_valid(*rotated));

    host.service().clear_requests();
    const ipc::RpcResponse out = request(QStringLiteral("auth.signOut"));
    ASSERT_TRUE(out.valid && out.ok);
    EXPECT_TRUE(out.result.value(u"ok").toBool());
    EXPECT_EQ(out.result.value(u"auth")[u"state"].toString(), QStringLiteral("signed_out"));
    const QList<vorlen::devservice::DevRequest> logouts =
        host.service().requests_to(QStringLiteral("/api/v1/logout"));
    ASSERT_EQ(logouts.size(), 1);
    // The logout must carry the rotated cookie. With the first one the service would not end the
    // session in use.
    EXPECT_EQ(logouts.front().header_values("Cookie").value(0), "vf_sid=" + rotated->toUtf8());
    EXPECT_FALSE(host.service().session_is_valid(*rotated));
    // The row is already gone when the reply arrives, while the secret may take longer and is
    // waited for below.
    EXPECT_FALSE(stored_row());
    // The maintenance queue removes the keychain item.
    ASSERT_TRUE(wait_for_snapshot(
        [&](const QJsonObject &) { return !stored_secret(QStringLiteral("vf_sid")); }));
    // A last start shows that the sign-out lasts: there is nothing left to restore.
    restart_agent();
    ASSERT_TRUE(restore_finished("no_saved_session"));
    EXPECT_FALSE(latest.value(u"session")[u"signed_in"].toBool());
}

// Sets apart two outcomes of the check at start: a service that cannot answer leaves the user
// signed in, while a service that refuses the session ends it and clears what was saved.
TEST_F(AgentAuthProcess, RestartWithTheServiceDownKeepsTheSessionAndAnEndedOneSignsOut)
{
    add_account(QStringLiteral("sven"));
    start_agent("session-ended");
    sign_in_now(QStringLiteral("sven"), true);

    // The lambda is called on the spot to build the fault with its status. The 503 meets the first
    // request for /api/v1/me, which is the check made by the restarted agent.
    host.service().queue_fault(QStringLiteral("/api/v1/me"), [] {
        vorlen::devservice::DevFault down;
        down.status = 503;
        return down;
    }());
    restart_agent();
    ASSERT_TRUE(restore_finished("validation_unverified"));
    ASSERT_TRUE(wait_for_snapshot(
        [](const QJsonObject &s) { return s.value(u"session")[u"restore_checked"].toBool(); }));
    // Still signed in although the check failed: a 503 says nothing about the session. The status
    // text tells the user that it could not be verified.
    EXPECT_TRUE(latest.value(u"session")[u"signed_in"].toBool());
    EXPECT_EQ(auth_text("status_text"), QStringLiteral("Could not verify session"));

    // Confirmations over IPC: a valid session stays.
    const ipc::RpcResponse valid = request(QStringLiteral("auth.confirmRejected"),
                                           {{QStringLiteral("http_status"), 401}});
    ASSERT_TRUE(valid.valid && valid.ok);
    EXPECT_FALSE(valid.result.value(u"confirmed").toBool(true));
    EXPECT_EQ(valid.result.value(u"auth")[u"status_text"].toString(), QStringLiteral("Signed in"));

    // The return value is the number of sessions ended, so 1 also shows that the restarts have not
    // created a second one.
    ASSERT_EQ(host.service().end_sessions(QStringLiteral("sven")), 1);
    restart_agent();
    ASSERT_TRUE(restore_finished("auth_rejected"));
    ASSERT_TRUE(wait_for_snapshot(
        [](const QJsonObject &s) { return s.value(u"session")[u"restore_checked"].toBool(); }));
    // Now the service itself refuses the session, and the result differs from the 503 case: signed
    // out, the row removed, and the secret removed shortly after.
    EXPECT_FALSE(latest.value(u"session")[u"signed_in"].toBool());
    EXPECT_EQ(auth_text("status_text"), QStringLiteral("Sign in required"));
    EXPECT_FALSE(stored_row());
    ASSERT_TRUE(wait_for_snapshot(
        [&](const QJsonObject &) { return !stored_secret(QStringLiteral("vf_sid")); }));
}

// Looks at sign-outs that do not go through: one that fails, one that is cut off by a quit, and
// one whose session has already ended. Between them a check shows that a server error does not
// sign the user out either.
TEST_F(AgentAuthProcess, FailedOrHeldLogoutKeepsTheSessionAndAQuitLosesNothing)
{
    add_account(QStringLiteral("tara"));
    start_agent("session-logout");
    sign_in_now(QStringLiteral("tara"), true);
    const std::optional<QString> cookie = stored_secret(QStringLiteral("vf_sid"));
    ASSERT_TRUE(cookie);

    vorlen::devservice::DevFault broken;
    broken.status = 500;
    host.service().queue_fault(QStringLiteral("/api/v1/logout"), broken);
    const ipc::RpcResponse failed = request(QStringLiteral("auth.signOut"));
    ASSERT_TRUE(failed.valid && failed.ok);
    EXPECT_FALSE(failed.result.value(u"ok").toBool(true));
    // The auth state reports the failed action while the session below stays signed in; the two
    // parts of the snapshot are independent here.
    EXPECT_EQ(failed.result.value(u"auth")[u"state"].toString(), QStringLiteral("error"));
    EXPECT_EQ(failed.result.value(u"auth")[u"status_text"].toString(),
              QStringLiteral("Sign out failed"));
    EXPECT_EQ(failed.result.value(u"auth")[u"error"].toString(),
              QStringLiteral("Logout failed with HTTP status 500"));
    // The session must stay whole on both sides, or the user would appear signed out while the
    // cookie remained valid at the service.
    EXPECT_TRUE(failed.result.value(u"session")[u"signed_in"].toBool());
    EXPECT_TRUE(host.service().session_is_valid(*cookie));

    // Confirmation that meets a server error keeps the user.
    vorlen::devservice::DevFault down;
    down.status = 500;
    host.service().queue_fault(QStringLiteral("/api/v1/me"), down);
    const ipc::RpcResponse unverified = request(QStringLiteral("auth.confirmRejected"),
                                                {{QStringLiteral("http_status"), 403}});
    // Reported as 403, checked again, and the check got a 500. Without a clear refusal from the
    // service nothing is confirmed and the user stays signed in.
    EXPECT_FALSE(unverified.result.value(u"confirmed").toBool(true));
    EXPECT_TRUE(unverified.result.value(u"session")[u"signed_in"].toBool());
    EXPECT_EQ(unverified.result.value(u"auth")[u"status_text"].toString(),
              QStringLiteral("Could not verify session"));

    // The quit does not wait for the held logout, and the session is still whole after it.
    hold_next(QStringLiteral("/api/v1/logout"));
    // Sent without waiting, because request() would block for a reply that the hold keeps back.
    window.send_request(QStringLiteral("auth.signOut"), {});
    // The failed logout above was the first request to this path, so the held one makes it 2.
    ASSERT_TRUE(wait_for_snapshot([&](const QJsonObject &) {
        return host.service().requests_to(QStringLiteral("/api/v1/logout")).size() == 2;
    }));
    quit_agent();
    host.service().release_held();
    QString error;
    ASSERT_TRUE(stored_row());
    // Compared with the cookie from the beginning: neither the failed logout, the failed check nor
    // the interrupted logout has changed or removed it.
    EXPECT_EQ(stored_secret(QStringLiteral("vf_sid")), cookie);

    // Ended at the service meanwhile: the next sign-out's 401 counts as done.
    host.service().end_sessions(QStringLiteral("tara"));
    ASSERT_TRUE(agent->start(&error)) << error.toStdString();
    connect_window();
    // The session was ended while the agent was down, so the restore is refused. The next line
    // signs in again to have a session that can end under a running agent.
    ASSERT_TRUE(restore_finished("auth_rejected"));
    sign_in_now(QStringLiteral("tara"), true);
    host.service().end_sessions(QStringLiteral("tara"));
    const ipc::RpcResponse done = request(QStringLiteral("auth.signOut"));
    EXPECT_TRUE(done.result.value(u"ok").toBool());
    EXPECT_EQ(done.result.value(u"auth")[u"state"].toString(), QStringLiteral("signed_out"));
}

// The logout ends the session at the service before its reply is back, so a refusal of the
// same session can be confirmed first; the user still ends signed out, and the sign-out done,
// even when the logout itself then fails (the session had ended there anyway).
struct HeldLogout
{
    // Also the last part of the test's name, so it may hold only letters, digits and underscores.
    const char *name;
    const char *profile;
    int status; // 0: the logout is carried out; else its reply, and the session ends apart
};

class AgentAuthHeldLogout : public AgentAuthProcess, public ::testing::WithParamInterface<HeldLogout>
{
};

// Sets two answers about one session against each other: the logout reply is held while a
// confirmation finds the session already ended. Both cases must end in the same signed-out state.
TEST_P(AgentAuthHeldLogout, ARefusalConfirmedMeanwhileStillEndsSignedOut)
{
    const HeldLogout &c = GetParam();
    add_account(QStringLiteral("ines"));
    start_agent(c.profile);
    sign_in_now(QStringLiteral("ines"), true);
    const std::optional<QString> cookie = stored_secret(QStringLiteral("vf_sid"));
    ASSERT_TRUE(cookie);

    // hold_reply keeps back the answer and not the work: with status 0 the service has ended the
    // session by the time the reply is held, as the check of the cookie below shows.
    vorlen::devservice::DevFault held;
    held.hold_reply = true;
    held.status = c.status;
    host.service().queue_fault(QStringLiteral("/api/v1/logout"), held);
    // A spy of its own, because request() clears finished and would lose the answer to the
    // sign-out if it came during the confirmation.
    QSignalSpy signed_out(&window, &ipc::LocalRpcAsyncClient::request_finished);
    const QString sign_out_id = window.send_request(QStringLiteral("auth.signOut"), {});
    ASSERT_TRUE(wait_for_snapshot([&](const QJsonObject &) {
        return host.service().requests_to(QStringLiteral("/api/v1/logout")).size() == 1;
    }));
    // With a status of its own, 500 here, the fault stands in for the logout and the session stays
    // alive, so the test ends it itself. From the next check on, both cases are alike.
    if (c.status != 0) {
        EXPECT_GT(host.service().end_sessions(QStringLiteral("ines")), 0);
    }
    ASSERT_FALSE(host.service().session_is_valid(*cookie));

    const ipc::RpcResponse confirmed = request(QStringLiteral("auth.confirmRejected"),
                                               {{QStringLiteral("http_status"), 401}});
    ASSERT_TRUE(confirmed.valid && confirmed.ok);
    EXPECT_TRUE(confirmed.result.value(u"confirmed").toBool());
    // The user has asked to sign out, so the confirmed refusal must not be shown as a lost session
    // that needs a new sign-in.
    EXPECT_NE(confirmed.result.value(u"auth")[u"status_text"].toString(),
              QStringLiteral("Sign in required"));
    EXPECT_EQ(host.service().requests_to(QStringLiteral("/api/v1/me")).size(), 1);

    host.service().release_held();
    // Finds the reply by its id, since the confirmation's reply is in the same spy. It gives
    // nullopt until the sign-out has been answered.
    const auto answer = [&]() -> std::optional<ipc::RpcResponse> {
        for (const QList<QVariant> &args : signed_out) {
            const auto response = args.at(0).value<ipc::RpcResponse>();
            if (response.id == sign_out_id)
                return response;
        }
        return std::nullopt;
    };
    // The answer may already be in the spy, so it is looked for before each wait. Steps of 100 ms
    // let the loop look again whatever signal woke it.
    QDeadlineTimer deadline(kWaitMs);
    while (!answer() && !deadline.hasExpired())
        signed_out.wait(100);
    const std::optional<ipc::RpcResponse> done = answer();
    ASSERT_TRUE(done && done->valid && done->ok);
    // The sign-out counts as done even where its own reply was a 500, because the session was
    // already known to have ended. No error is left in the session part either.
    EXPECT_TRUE(done->result.value(u"ok").toBool());
    EXPECT_EQ(done->result.value(u"auth")[u"state"].toString(), QStringLiteral("signed_out"));
    EXPECT_EQ(done->result.value(u"auth")[u"status_text"].toString(), QStringLiteral("Signed out"));
    EXPECT_FALSE(done->result.value(u"session")[u"signed_in"].toBool(true));
    EXPECT_TRUE(done->result.value(u"session")[u"error"].toString().isEmpty());
    EXPECT_FALSE(stored_row());
    ASSERT_TRUE(wait_for_snapshot(
        [&](const QJsonObject &) { return !stored_secret(QStringLiteral("vf_sid")); }));
}

// The name of each case becomes the suffix, as in
// Logout/AgentAuthHeldLogout.ARefusalConfirmedMeanwhileStillEndsSignedOut/carried_out.
INSTANTIATE_TEST_SUITE_P(
    Logout, AgentAuthHeldLogout,
    ::testing::Values(HeldLogout{"carried_out", "session-logout-held", 0},
                      HeldLogout{"failed_after_the_session_ended", "session-logout-failed", 500}),
    [](const ::testing::TestParamInfo<HeldLogout> &info) { return std::string(info.param.name); });

// Three starts that must not use the saved session at the service: a second agent beside the
// first, an agent that finds its row marked stale, and one whose database cannot be opened.
TEST_F(AgentAuthProcess, SecondAgentLeavesTheSessionAloneAndStaleOrMissingStoresAreReported)
{
    add_account(QStringLiteral("uli"));
    start_agent("session-second");
    sign_in_now(QStringLiteral("uli"), true);
    host.service().clear_requests();
    // The extra process ends by itself with code 0. It must not check or change the session, which
    // belongs to the agent already running.
    const AgentProcessFixture::Outcome second = agent->run_another_agent({}, kWaitMs);
    EXPECT_TRUE(second.finished);
    EXPECT_EQ(second.exit_code, 0) << second.err.toStdString();
    EXPECT_TRUE(host.service().requests_to(QStringLiteral("/api/v1/me")).isEmpty());
    // The first agent still answers after the second has come and gone.
    const ipc::RpcResponse status = request(QStringLiteral("agent.snapshot"));
    ASSERT_TRUE(status.valid && status.ok);
    ASSERT_TRUE(stored_row());
    ASSERT_TRUE(stored_secret(QStringLiteral("vf_sid")));

    // A row marked stale by an earlier rejection: no request at start.
    const QString database = latest.value(u"state_store")[u"path"].toString();
    // The agent has to be down before the database is edited, so that it neither writes to the row
    // at the same time nor goes on with the values it has read.
    window.stop();
    QString error;
    ASSERT_TRUE(agent->request_shutdown(kWaitMs, &error)) << error.toStdString();
    ASSERT_EQ(agent->wait_for_exit(kWaitMs).exit_code, 0);
    {
        // The inner block closes this store before the agent starts and opens the same file.
        SqliteDesktopStateStore store(database);
        ASSERT_TRUE(store.open(&error)) << error.toStdString();
        std::optional<DesktopActiveSession> row = store.active_session();
        ASSERT_TRUE(row);
        // Puts the mark in by hand, so no real rejection is needed to reach this state.
        row->auth_stale = true;
        ASSERT_TRUE(store.save_active_session(*row));
    }
    host.service().clear_requests();
    ASSERT_TRUE(agent->start(&error)) << error.toStdString();
    connect_window();
    ASSERT_TRUE(restore_finished("auth_stale"));
    // The mark is enough for the agent to decide: it does not ask the service about a session
    // already known to be refused.
    EXPECT_TRUE(host.service().requests_to(QStringLiteral("/api/v1/me")).isEmpty());

    // A directory where the database file belongs.
    window.stop();
    ASSERT_TRUE(agent->request_shutdown(kWaitMs, &error)) << error.toStdString();
    ASSERT_EQ(agent->wait_for_exit(kWaitMs).exit_code, 0);
    ASSERT_TRUE(QFile::remove(database));
    // These are SQLite's side files. The results are not checked, as SQLite may have removed both
    // when the database was closed.
    QFile::remove(database + QStringLiteral("-wal"));
    QFile::remove(database + QStringLiteral("-shm"));
    // A directory with the name of the database makes opening it fail, whatever the rights of the
    // user running the test.
    ASSERT_TRUE(QDir().mkpath(database));
    ASSERT_TRUE(agent->start(&error)) << error.toStdString();
    connect_window();
    ASSERT_TRUE(restore_finished("state_store_unavailable"));
    // restore_checked becomes true even when the restore fails. Anything that waits for the end of
    // the restore would otherwise hang.
    ASSERT_TRUE(wait_for_snapshot(
        [](const QJsonObject &s) { return s.value(u"session")[u"restore_checked"].toBool(); }));
    EXPECT_EQ(auth_text("state"), QStringLiteral("error"));
}

// Leads a registration from the browser page to the verified address. On the way it sends account
// commands, which are allowed here without a sign-in, and at the end it signs in to the new
// account.
TEST_F(AgentAuthProcess, RegistrationRunsThroughBrowserAndEmailThenTheAccountSignsIn)
{
    start_agent("session-register");
    ASSERT_TRUE(restore_finished("no_saved_session"));
    const ipc::RpcResponse started = request(
        QStringLiteral("auth.registerAccount"),
        {{QStringLiteral("username"), QStringLiteral("newbie")},
         {QStringLiteral("email"), QStringLiteral("newbie@example.test")},
         {QStringLiteral("password"), kPassword}});
    ASSERT_TRUE(started.valid && started.ok);
    EXPECT_TRUE(started.result.value(u"ok").toBool());
    const QJsonObject auth = started.result.value(u"auth").toObject();
    EXPECT_EQ(auth.value(u"state").toString(), QStringLiteral("registration_browser"));
    EXPECT_EQ(auth.value(u"status_text").toString(), QStringLiteral("Creating your Free account"));
    EXPECT_TRUE(auth.value(u"busy").toBool());
    // Remembered because the first reply comes before the link is there. The link is announced
    // later, with the token one higher.
    const int token = auth.value(u"browser_open_token").toInt();
    // A second registration while this one runs is refused.
    const ipc::RpcResponse second = request(
        QStringLiteral("auth.registerAccount"),
        {{QStringLiteral("username"), QStringLiteral("other")},
         {QStringLiteral("email"), QStringLiteral("other@example.test")},
         {QStringLiteral("password"), kPassword}});
    EXPECT_FALSE(second.result.value(u"ok").toBool(true));

    // Token and link are awaited together, so the test neither opens an empty address nor takes an
    // earlier link for the new one.
    ASSERT_TRUE(wait_for_snapshot([&](const QJsonObject &s) {
        return s.value(u"auth")[u"browser_open_token"].toInt() == token + 1
               && !s.value(u"auth")[u"challenge_url"].toString().isEmpty();
    }));
    // The user's browser opens the page; the agent never requests it itself.
    ASSERT_EQ(open_in_browser(QUrl(auth_text("challenge_url"))), 200);
    ASSERT_TRUE(wait_for_snapshot([](const QJsonObject &s) { return auth_is(s, "registration_email"); }));
    // No longer busy: the next step is up to the user, who has to confirm the address.
    EXPECT_FALSE(latest.value(u"auth")[u"busy"].toBool(true));

    // Forwarded to the worker, each answered with its own id.
    const ipc::RpcResponse resend = request(
        QStringLiteral("account.execute"),
        {{QStringLiteral("id"), 11}, {QStringLiteral("operation"), QStringLiteral("verification.resend")}});
    ASSERT_TRUE(resend.valid && resend.ok);
    EXPECT_EQ(resend.result.value(u"id"), QJsonValue(11));
    EXPECT_TRUE(resend.result.value(u"ok").toBool())
        << resend.result.value(u"error").toString().toStdString();
    const ipc::RpcResponse corrected = request(
        QStringLiteral("account.execute"),
        {{QStringLiteral("id"), QStringLiteral("mail")},
         {QStringLiteral("operation"), QStringLiteral("email")},
         {QStringLiteral("parameters"),
          QJsonObject{{QStringLiteral("email"), QStringLiteral("newbie2@example.test")},
                      {QStringLiteral("current_password"), kPassword}}}});
    ASSERT_TRUE(corrected.valid && corrected.ok);
    EXPECT_EQ(corrected.result.value(u"id").toString(), QStringLiteral("mail"));
    // The padding alone is 8200 characters. The request is turned down for its size, with an error
    // of its own.
    const ipc::RpcResponse large = request(
        QStringLiteral("account.execute"),
        {{QStringLiteral("id"), 12}, {QStringLiteral("operation"), QStringLiteral("profile")},
         {QStringLiteral("parameters"),
          QJsonObject{{QStringLiteral("pad"), QString(8200, QLatin1Char('x'))}}}});
    EXPECT_EQ(large.result.value(u"error").toString(), QStringLiteral("Request is too large."));

    // Takes the place of the user following the link in the mail. The account is named by its
    // username, so the address changed above plays no part.
    ASSERT_TRUE(host.service().set_email_verified(QStringLiteral("newbie"), true));
    ASSERT_TRUE(wait_for_snapshot([](const QJsonObject &s) { return auth_is(s, "registration_complete"); }));
    // A finished registration does not leave the user signed in. The session it used is ended with
    // a logout, the count at the service falls to 0, and the account then signs in like any other.
    ASSERT_TRUE(wait_for_snapshot([&](const QJsonObject &) { return host.service().session_count() == 0; }));
    EXPECT_FALSE(host.service().requests_to(QStringLiteral("/api/v1/logout")).isEmpty());
    sign_in_now(QStringLiteral("newbie"), false);
}

// A sign-in that starts during a registration takes over. The registration's open command must
// still get an answer, and the sign-in must go on to its own browser step.
TEST_F(AgentAuthProcess, SignInDuringARegistrationCancelsItAndItsPendingCommand)
{
    start_agent("session-register-cancel");
    const ipc::RpcResponse started = request(
        QStringLiteral("auth.registerAccount"),
        {{QStringLiteral("username"), QStringLiteral("quitter")},
         {QStringLiteral("email"), QStringLiteral("quitter@example.test")},
         {QStringLiteral("password"), kPassword}});
    ASSERT_TRUE(started.result.value(u"ok").toBool());
    ASSERT_TRUE(wait_for_snapshot(
        [](const QJsonObject &s) { return !s.value(u"auth")[u"challenge_url"].toString().isEmpty(); }));
    ASSERT_EQ(open_in_browser(QUrl(auth_text("challenge_url"))), 200);
    ASSERT_TRUE(wait_for_snapshot([](const QJsonObject &s) { return auth_is(s, "registration_email"); }));

    vorlen::devservice::DevFault hold;
    hold.hold_after_bytes = 0;
    // Keeps the resend command open, so it is still unanswered when the sign-in comes in.
    host.service().queue_fault(QStringLiteral("/api/v1/resend-verification-email"), hold);
    // Two replies are expected, so request() is of no use here. The list is emptied once and then
    // collects both.
    finished->clear();
    window.send_request(QStringLiteral("account.execute"),
                        {{QStringLiteral("id"), 7},
                         {QStringLiteral("operation"), QStringLiteral("verification.resend")}});
    ASSERT_TRUE(wait_for_snapshot([&](const QJsonObject &) {
        return !host.service().requests_to(QStringLiteral("/api/v1/resend-verification-email")).isEmpty();
    }));
    add_account(QStringLiteral("walt"));
    window.send_request(QStringLiteral("auth.beginSignIn"),
                        {{QStringLiteral("identifier"), QStringLiteral("walt")}});
    QDeadlineTimer deadline(kWaitMs);
    // Counts replies and does not rely on their order. The deadline ends the loop if one of them
    // never comes.
    while (finished->size() < 2 && !deadline.hasExpired())
        finished->wait(100);
    ASSERT_EQ(finished->size(), 2);
    bool command_answered = false;
    for (const QList<QVariant> &signal : *finished) {
        const ipc::RpcResponse response = signal.at(0).value<ipc::RpcResponse>();
        // Only the account command's reply carries an id in its result, which tells it from the
        // reply to beginSignIn.
        if (!response.result.contains(u"id"))
            continue;
        command_answered = true;
        EXPECT_EQ(response.result.value(u"id"), QJsonValue(7));
        EXPECT_FALSE(response.result.value(u"ok").toBool(true));
        EXPECT_EQ(response.result.value(u"error").toString(),
                  QStringLiteral("Registration session changed."));
    }
    // Without this the loop could pass over both replies and the checks inside it would never have
    // run.
    EXPECT_TRUE(command_answered);
    host.service().release_held();
    ASSERT_TRUE(wait_for_snapshot([](const QJsonObject &s) { return auth_is(s, "waiting_browser"); }));
}

// Holds the check of the saved session at start and looks at what the agent does meanwhile:
// control requests are answered at once, while requests that depend on the session wait for the
// end of the restore.
TEST_F(AgentAuthProcess, HeldValidationAtStartAnswersHelloAndHoldsFeatureRequestsUntilItEnds)
{
    add_account(QStringLiteral("hal"));
    start_agent("session-held-restore");
    sign_in_now(QStringLiteral("hal"), true);
    // Queued before the restart so that the new agent's first check meets it. The restart itself
    // succeeds during the hold, since connecting and subscribing belong to the requests answered
    // at once.
    hold_next(QStringLiteral("/api/v1/me"));
    restart_agent();
    ASSERT_TRUE(wait_for_snapshot([&](const QJsonObject &) {
        return !host.service().requests_to(QStringLiteral("/api/v1/me")).isEmpty();
    }));
    // The control plane answers from the first snapshot meanwhile.
    const ipc::RpcResponse hello = request(QStringLiteral("agent.hello"));
    ASSERT_TRUE(hello.valid && hello.ok);
    const ipc::RpcResponse snapshot = request(QStringLiteral("agent.snapshot"));
    ASSERT_TRUE(snapshot.valid && snapshot.ok);
    const QJsonObject first = snapshot.result.value(u"snapshot").toObject();
    ASSERT_TRUE(first.contains(u"session"));
    EXPECT_FALSE(first.value(u"session")[u"restore_checked"].toBool(true));

    // A feature request waits for the restore: a hello sent after it is answered first.
    finished->clear();
    // Sent first but answered last. The order of the two replies is the proof that the request was
    // held back.
    window.send_request(QStringLiteral("auth.confirmRejected"),
                        {{QStringLiteral("http_status"), 500}});
    window.send_request(QStringLiteral("agent.hello"), {});
    ASSERT_TRUE(finished->wait(kWaitMs));
    // One reply so far, and the check below shows that it is not the confirmation, as it has no
    // confirmed field.
    ASSERT_EQ(finished->size(), 1);
    EXPECT_FALSE(finished->takeFirst().at(0).value<ipc::RpcResponse>().result.contains(u"confirmed"));
    host.service().release_held();
    // The second reply may have come in during the release, so the list is looked at before the
    // wait.
    ASSERT_TRUE(finished->size() == 1 || finished->wait(kWaitMs));
    const ipc::RpcResponse confirmed = finished->takeFirst().at(0).value<ipc::RpcResponse>();
    // The delayed reply already shows the finished restore: it was worked on with the restored
    // session and not merely sent late.
    EXPECT_TRUE(confirmed.result.value(u"session")[u"restore_checked"].toBool());
    EXPECT_EQ(confirmed.result.value(u"auth")[u"state"].toString(), QStringLiteral("signed_in"));
    ASSERT_TRUE(restore_finished("validated"));
}

// Ends the agent while its first check of the session is open. An interrupted check is no refusal,
// so row and cookie must both be as before.
TEST_F(AgentAuthProcess, QuitDuringAHeldValidationAtStartKeepsTheSession)
{
    add_account(QStringLiteral("ivy"));
    start_agent("session-quit-restore");
    sign_in_now(QStringLiteral("ivy"), true);
    const std::optional<QString> cookie = stored_secret(QStringLiteral("vf_sid"));
    ASSERT_TRUE(cookie);
    hold_next(QStringLiteral("/api/v1/me"));
    // Connects although the check is held, and then the wait below makes sure that the check has
    // reached the service before the quit.
    restart_agent();
    ASSERT_TRUE(wait_for_snapshot([&](const QJsonObject &) {
        return !host.service().requests_to(QStringLiteral("/api/v1/me")).isEmpty();
    }));
    // The quit ends the validation the runtime thread waits for.
    quit_agent();
    host.service().release_held();
    EXPECT_TRUE(stored_row());
    EXPECT_EQ(stored_secret(QStringLiteral("vf_sid")), cookie);
}

// Quits with an account command open at the service. The exit must be quick and must not cost the
// user the session.
TEST_F(AgentAuthProcess, QuitDuringAHeldAccountOperationExitsWithinTwoSeconds)
{
    add_account(QStringLiteral("uma"));
    start_agent("quit-held-account");
    sign_in_now(QStringLiteral("uma"), true);
    const std::optional<QString> cookie = stored_secret(QStringLiteral("vf_sid"));
    ASSERT_TRUE(cookie);
    hold_next(QStringLiteral("/api/v1/account/profile"));
    window.send_request(QStringLiteral("account.execute"),
                        {{QStringLiteral("id"), 1}, {QStringLiteral("operation"), QStringLiteral("profile")}});
    // Without this wait the quit could come before the command was sent, and the test would pass
    // without a held request.
    ASSERT_TRUE(wait_for_snapshot([&](const QJsonObject &) {
        return !host.service().requests_to(QStringLiteral("/api/v1/account/profile")).isEmpty();
    }));
    quit_within_two_seconds();
    host.service().release_held();
    EXPECT_TRUE(stored_row());
    EXPECT_EQ(stored_secret(QStringLiteral("vf_sid")), cookie);
}

// The same limit for a registration, whose checks for the verified address run by themselves and
// have the longer request time.
TEST_F(AgentAuthProcess, QuitDuringAHeldRegistrationPollExitsWithinTwoSeconds)
{
    const QString session_poll = QStringLiteral("/api/v1/native-session");
    start_agent("quit-held-registration");
    ASSERT_TRUE(restore_finished("no_saved_session"));
    // The first check whether the address is verified waits at the service.
    hold_next(session_poll);
    const ipc::RpcResponse started = request(
        QStringLiteral("auth.registerAccount"),
        {{QStringLiteral("username"), QStringLiteral("holly")},
         {QStringLiteral("email"), QStringLiteral("holly@example.test")},
         {QStringLiteral("password"), kPassword}});
    ASSERT_TRUE(started.result.value(u"ok").toBool());
    ASSERT_TRUE(wait_for_snapshot(
        [](const QJsonObject &s) { return !s.value(u"auth")[u"challenge_url"].toString().isEmpty(); }));
    ASSERT_EQ(open_in_browser(QUrl(auth_text("challenge_url"))), 200);
    // Both conditions are needed: the registration has reached the mail step, and its first check
    // is already waiting at the service.
    ASSERT_TRUE(wait_for_snapshot([&](const QJsonObject &s) {
        return auth_is(s, "registration_email")
               && !host.service().requests_to(session_poll).isEmpty();
    }));
    quit_within_two_seconds();
    host.service().release_held();
}

// A signed-in agent with a file on disk to send live.
class AgentRelayProcess : public AgentAuthProcess
{
protected:
    // Creating the temporary directory can fail, and QTemporaryDir then reports itself invalid. A
    // failed ASSERT in SetUp keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(files.isValid()); }

    // Writes a real file of the given size and returns the description that relay.beginSend takes.
    // Both come from the same size, so the description agrees with what is on disk.
    QJsonObject file_to_send(const QString &name, qint64 size)
    {
        QFile source(files.filePath(name));
        EXPECT_TRUE(source.open(QIODevice::WriteOnly));
        source.write(QByteArray(size, 'n'));
        // Closed so that the contents are written out before the agent opens the file.
        source.close();
        return {{QStringLiteral("local_path"), source.fileName()},
            {QStringLiteral("display_name"), name}, {QStringLiteral("size"), size},
            {QStringLiteral("last_modified_ms"), 0}};
    }

    // Names no transport mode, which gives a live send. The cloud case below states its mode.
    ipc::RpcResponse begin_send(const QJsonObject &file)
    {
        return request(QStringLiteral("relay.beginSend"),
            {{QStringLiteral("files"), QJsonArray{file}}, {QStringLiteral("workspace_id"), QStringLiteral("private")}});
    }

    // With no transfer in the list QJsonArray gives an undefined value, which reads as an empty
    // string and matches none of the awaited states.
    static QString first_transfer_state(const QJsonObject &snapshot)
    {
        return snapshot.value(u"relay")[u"transfers"].toArray().first()[u"state"].toString();
    }

    const QJsonObject private_workspace{{QStringLiteral("expected_workspace_id"), QStringLiteral("private")}};
    // Removed together with the files in it when the fixture is destroyed.
    QTemporaryDir files;
};

// The relay runtime in the composed agent: limits loaded for the signed-in account, a live
// send admitted and queued, the requests of later transfer kinds answered with their sentence,
// and the limits gone with the session.
TEST_F(AgentRelayProcess, ASignedInAgentLoadsZazuvLimitsAndQueuesALiveSend)
{
    start_agent("relay-live-send");
    add_account(QStringLiteral("rita"));
    host.service().set_entitlements(QString(),
        QJsonObject{{QStringLiteral("plan"), QStringLiteral("pro")},
            {QStringLiteral("max_file_size"), QStringLiteral("1048576")}});
    sign_in_now(QStringLiteral("rita"), true);

    QJsonObject bad = private_workspace;
    // Text where a boolean belongs. The agent refuses the request as a whole instead of reading
    // the value as false.
    bad.insert(QStringLiteral("force"), QStringLiteral("yes"));
    const ipc::RpcResponse refused = request(QStringLiteral("relay.refreshProductContext"), bad);
    ASSERT_TRUE(refused.valid && refused.ok);
    EXPECT_FALSE(refused.result.value(u"ok").toBool(true));
    EXPECT_EQ(refused.result.value(u"relay")[u"error"].toString(), QStringLiteral("Zazuv limits request is invalid."));

    const ipc::RpcResponse limits = request(QStringLiteral("relay.refreshProductContext"), private_workspace);
    ASSERT_TRUE(limits.valid && limits.ok);
    EXPECT_TRUE(limits.result.value(u"ok").toBool());
    const QJsonObject context = limits.result.value(u"relay")[u"product_context"].toObject();
    EXPECT_TRUE(context.value(u"ready").toBool());
    // The key marks limits that belong to the present session. It is filled here and must be empty
    // again after the sign-out at the end of the test.
    EXPECT_FALSE(context.value(u"context_key").toString().isEmpty());
    EXPECT_EQ(context.value(u"entitlements")[u"plan"].toString(), QStringLiteral("pro"));
    // One request in all, counted over the sign-in, the refused call and the accepted one.
    EXPECT_EQ(host.service().requests_to(QStringLiteral("/api/v1/get-user-entitlements")).size(), 1);

    const QJsonObject file = file_to_send(QStringLiteral("notes.txt"), 1000);
    const ipc::RpcResponse sent = begin_send(file);
    ASSERT_TRUE(sent.valid && sent.ok);
    EXPECT_TRUE(sent.result.value(u"ok").toBool()) << sent.result.value(u"relay")[u"error"].toString().toStdString();
    // The queue count is the measure for the calls that follow: it is 1 now and must still be 1
    // after the refused cloud send.
    EXPECT_EQ(sent.result.value(u"transfer_queue")[u"relay_count"].toInt(), 1);

    // The same file as before with only the transport mode changed, so the refusal is due to the
    // mode and not to the file.
    const ipc::RpcResponse cloud = request(QStringLiteral("relay.beginSend"),
        {{QStringLiteral("files"), QJsonArray{file}}, {QStringLiteral("workspace_id"), QStringLiteral("private")},
            {QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")}});
    ASSERT_TRUE(cloud.valid && cloud.ok);
    // A cloud send without the policy accepted is refused before anything is saved or sent.
    EXPECT_FALSE(cloud.result.value(u"ok").toBool(true));
    EXPECT_EQ(cloud.result.value(u"relay")[u"error"].toString(),
        QStringLiteral("Sign in and accept the cloud transfer policy before beginning."));
    EXPECT_EQ(cloud.result.value(u"transfer_queue")[u"relay_count"].toInt(), 1);
    const ipc::RpcResponse links = request(QStringLiteral("cloudLinks.list"));
    // Signed in with no cloud send made: the saved links are an empty list.
    ASSERT_TRUE(links.valid);
    EXPECT_TRUE(links.ok) << links.error_code.toStdString();
    EXPECT_TRUE(links.result.value(u"ok").toBool());
    EXPECT_TRUE(links.result.value(u"links").toArray().isEmpty());
    EXPECT_EQ(links.result.value(u"workspace_id").toString(), QStringLiteral("private_workspace"));
    // Sent without parameters, so the destination folder is missing and the agent says so.
    const ipc::RpcResponse bundle = request(QStringLiteral("relay.beginBundleReceive"));
    ASSERT_TRUE(bundle.valid && bundle.ok);
    EXPECT_FALSE(bundle.result.value(u"ok").toBool(true));
    EXPECT_EQ(bundle.result.value(u"relay")[u"receive_error"].toString(),
        QStringLiteral("Choose a destination folder for the Zazuv bundle."));

    const ipc::RpcResponse out = request(QStringLiteral("auth.signOut"));
    ASSERT_TRUE(out.valid && out.ok);
    // The limits may be cleared after the reply to the sign-out, so their removal is waited for.
    EXPECT_TRUE(wait_for_snapshot([](const QJsonObject &snapshot) {
        return snapshot.value(u"relay")[u"product_context"][u"context_key"].toString().isEmpty();
    }));
}

// A sign-out while a send is being set up on its lane, or holds its socket open waiting for
// the receiver, stops the send and clears the runtime; the agent stays up, and each new
// session starts empty.
TEST_F(AgentRelayProcess, SigningOutDuringALiveSendStopsItAndKeepsTheAgentRunning)
{
    start_agent("relay-sign-out-live");
    add_account(QStringLiteral("sam"));
    // Nine rounds make three passes over three cases. Rounds 0, 3 and 6 send 1000 bytes and sign
    // out at once; rounds 1, 4 and 7 do the same with 4 MiB, which is 4 << 20 or 4194304 bytes;
    // rounds 2, 5 and 8 send 4 MiB and first wait for the state waiting_for_receiver. The sign-out
    // so meets the send at different points of its work.
    for (int round = 0; round < 9; ++round) {
        const bool wait_for_receiver = round % 3 == 2;
        const qint64 size = round % 3 == 0 ? 1000 : 4 << 20;
        SCOPED_TRACE(wait_for_receiver ? "waiting for the receiver" : "setting up");
        sign_in_now(QStringLiteral("sam"), true);
        // Asked for again in each round, since the sign-out before it has cleared the limits.
        const ipc::RpcResponse limits = request(QStringLiteral("relay.refreshProductContext"), private_workspace);
        ASSERT_TRUE(limits.valid && limits.ok && limits.result.value(u"ok").toBool());
        const ipc::RpcResponse sent = begin_send(file_to_send(QStringLiteral("live-%1.bin").arg(round), size));
        ASSERT_TRUE(sent.valid && sent.ok);
        ASSERT_TRUE(sent.result.value(u"ok").toBool()) << sent.result.value(u"relay")[u"error"].toString().toStdString();
        if (wait_for_receiver) {
            ASSERT_TRUE(wait_for_snapshot([](const QJsonObject &snapshot) {
                return first_transfer_state(snapshot) == u"waiting_for_receiver";
            }));
        }

        const ipc::RpcResponse out = request(QStringLiteral("auth.signOut"));
        ASSERT_TRUE(out.valid && out.ok);
        ASSERT_TRUE(wait_for_snapshot([](const QJsonObject &snapshot) {
            // All three are awaited together, as the transfers may go after the auth state has
            // changed. The default of -1 makes a missing count fail, so the queue must really
            // report 0.
            return auth_is(snapshot, "signed_out")
                && snapshot.value(u"relay")[u"transfers"].toArray().isEmpty()
                && snapshot.value(u"transfer_queue")[u"relay_count"].toInt(-1) == 0;
        }));
        // Checked in every round, so a crash is reported with the round's trace and not only at
        // the end.
        ASSERT_TRUE(agent->running());
    }
}

// A quit while a send holds its lane and socket winds the transfer down before the runtime
// goes; the agent ends with 0 (run it in a VF_SANITIZE=address build).
TEST_F(AgentRelayProcess, QuittingDuringALiveSendEndsCleanly)
{
    start_agent("relay-quit-live");
    add_account(QStringLiteral("quinn"));
    sign_in_now(QStringLiteral("quinn"), true);
    const ipc::RpcResponse limits = request(QStringLiteral("relay.refreshProductContext"), private_workspace);
    ASSERT_TRUE(limits.valid && limits.ok && limits.result.value(u"ok").toBool());
    const ipc::RpcResponse sent = begin_send(file_to_send(QStringLiteral("live.bin"), 4 << 20));
    ASSERT_TRUE(sent.valid && sent.ok && sent.result.value(u"ok").toBool());
    // Waits until the send has its socket open, so the quit below has a live transfer to wind
    // down.
    ASSERT_TRUE(wait_for_snapshot([](const QJsonObject &snapshot) {
        return first_transfer_state(snapshot) == u"waiting_for_receiver";
    }));
    // Checks the exit code as well, so an agent that crashed while ending the transfer would fail
    // here.
    quit_agent();
}

} // namespace agent_auth_process_test
