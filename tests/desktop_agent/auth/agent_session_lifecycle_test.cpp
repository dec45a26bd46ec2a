/*
 * Drives the agent's auth service against a scripted development service and checks what becomes
 * of a signed-in session through sign-out, keep-alive, confirmation of a rejection, restore,
 * account operations and cookie rotation. A typical scenario signs in over IPC, queues faults by
 * request path that hold, fail or rotate an answer, triggers the work and then compares the places
 * that know the session: the service's auth and session state, the resolver's row, the client's
 * cookie and the stored item. Answers are applied on the context's event queue, so tests wait on a
 * condition or drain that queue before they assert. Faults must be queued before the request they
 * are meant for, and settings such as keepalive_ms or retry_ms are set before build().
 */
#include "agent_auth_test_support.h"

#include "desktop_agent/auth/desktop_agent_session_restore.h"
#include "desktop_agent/auth/desktop_agent_session_workspace_context.h"

#include "core/logger.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

namespace agent_session_lifecycle_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::agent_detail;
using vorlen::desktop::agent_detail::testing::AuthServiceFixture;
namespace devservice = vorlen::devservice;

// Adds sign-in, fault and request helpers to the shared fixture. A queued fault is used up by one
// request to its path, so a test that needs two bad answers queues two, and the request after that
// gets the service's own answer.
class AgentSessionLifecycle : public AuthServiceFixture
{
protected:
    // Signed in through the service itself, the challenge already trusted.
    void sign_in(const QString &name, bool remember = true)
    {
        // Built here just when the test has not done so. A test that changes keepalive_ms,
        // retry_ms or background_allowed sets it first and then calls build() itself.
        if (service == nullptr)
            build();
        add_account(name);
        // Has to come before the sign-in starts. With the challenge verified, a single
        // auth.startSignIn runs through to signed_in; without it the state stops at
        // waiting_browser, which the test of a superseded logout uses on purpose.
        host.service().verify_next_desktop_challenge(QStringLiteral("EU"));
        const std::size_t slot =
            call(QStringLiteral("auth.startSignIn"), sign_in_params(name, remember));
        // A fatal assertion in a helper leaves the helper alone, not the test that called it. A
        // caller that must not go on after a failure wraps the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(answered(slot));
        ASSERT_TRUE(reply_ok(slot));
        ASSERT_EQ(service->auth_state().state, QStringLiteral("signed_in"));
        ASSERT_TRUE(service->session_state().active_session);
    }

    // Queues an answer that stops before its first byte and stays out until release_held(). The
    // request itself is already recorded by then, so requested() can confirm that it is in flight
    // while the test changes the session underneath it.
    static void hold(devservice::DevService &dev, const QString &path)
    {
        devservice::DevFault fault;
        fault.hold_after_bytes = 0;
        dev.queue_fault(path, fault);
    }

    // Replaces the next answer on the path with the given status and body. The session at the
    // service is left as it is, so a later request can still find it valid.
    static void fail(devservice::DevService &dev, const QString &path, int status,
                     const QByteArray &body = {})
    {
        devservice::DevFault fault;
        fault.status = status;
        fault.body = body;
        dev.queue_fault(path, fault);
    }

    // The edge's challenge page in place of the service's answer.
    static void challenge(devservice::DevService &dev, const QString &path)
    {
        devservice::DevFault fault;
        fault.status = 403;
        fault.headers.append({QByteArrayLiteral("cf-mitigated"), QByteArrayLiteral("challenge")});
        fault.headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("text/html")});
        fault.body = QByteArrayLiteral("<html>checking</html>");
        dev.queue_fault(path, fault);
    }

    // A reply without a result or without the field reads as false too. Tests that must tell "not
    // confirmed" from "no such field" read the value with a default of true instead.
    static bool confirmed(const QJsonObject &reply)
    {
        return reply.value(u"result")[u"confirmed"].toBool();
    }

    // Waits until at least `count` requests to the path are on record since the last
    // clear_requests(). It is a lower bound: a test that must rule out extra requests compares the
    // size of the list as well.
    [[nodiscard]] bool requested(const QString &path, qsizetype count = 1)
    {
        return vf::test_support::wait_until(
            [&] { return host.service().requests_to(path).size() >= count; }, kWaitMs);
    }

    // Gives the first Cookie header whole, or an empty array when none was sent. Callers compare
    // it with "vf_sid=" plus the cookie, so a second cookie in the same header would fail the
    // comparison too.
    static QByteArray cookie_sent(const devservice::DevRequest &request)
    {
        const QList<QByteArray> values = request.header_values("Cookie");
        return values.isEmpty() ? QByteArray() : values.front();
    }

    // A keep-alive of `cookie` whose answer, rotating the cookie, the service holds.
    void start_held_rotating_keepalive(const QString &cookie)
    {
        devservice::DevFault held;
        held.hold_after_bytes = 0;
        held.rotate_cookie = true;
        host.service().queue_fault(me, held);
        // Drops the record of earlier requests, not the fault just queued, so that front() below
        // is the request of this keep-alive.
        host.service().clear_requests();
        service->schedule_session_keepalive(0);
        ASSERT_TRUE(requested(me));
        ASSERT_EQ(cookie_sent(host.service().requests_to(me).front()), "vf_sid=" + cookie.toUtf8());
    }

    // The path a session validation asks. The number of requests to it tells the tests whether a
    // validation ran, and the Cookie header tells which session it was about.
    const QString me = QStringLiteral("/api/v1/me");
    const QString logout = QStringLiteral("/api/v1/logout");
};

// Follows a plain sign-out from the interim state to the end: the service forgets the session
// first, then the agent drops its cookie and row and hands the stored item over for removal.
TEST_F(AgentSessionLifecycle, SignOutLogsOutThenClearsCookieRowAndQueuesTheKeychainItem)
{
    sign_in(QStringLiteral("sam"));
    const QString cookie = client->session_cookie();
    // Read before the sign-out, because the active session that names the key is gone afterwards.
    const QString key = service->session_state().active_session->secure_store_key;
    const std::size_t slot = call(QStringLiteral("auth.signOut"));
    // call() comes back before the logout is answered, so the busy state can be seen here. It is
    // replaced once the reply has arrived.
    EXPECT_EQ(service->auth_state().status_text, QStringLiteral("Signing out"));
    EXPECT_TRUE(service->auth_state().busy);
    ASSERT_TRUE(answered(slot));
    EXPECT_TRUE(reply_ok(slot));
    const QList<devservice::DevRequest> sent = host.service().requests_to(logout);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(cookie_sent(sent.front()), "vf_sid=" + cookie.toUtf8());
    // Asked of the service and not of the agent: dropping the cookie locally would leave the
    // session usable for whoever still holds it.
    EXPECT_FALSE(host.service().session_is_valid(cookie));
    EXPECT_EQ(service->auth_state().state, QStringLiteral("signed_out"));
    EXPECT_EQ(service->auth_state().status_text, QStringLiteral("Signed out"));
    EXPECT_FALSE(service->auth_state().busy);
    EXPECT_FALSE(service->session_state().signed_in);
    EXPECT_TRUE(service->session_state().restore_checked);
    EXPECT_FALSE(service->session_state().active_session);
    EXPECT_FALSE(resolver->active_session());
    EXPECT_TRUE(client->session_cookie().isEmpty());
    // Exactly one removal, written as its reason, a colon and the key: a key of "k" gives
    // "session-clear-cleanup:k". The item is queued for removal here, not deleted on the spot.
    EXPECT_EQ(removals, std::vector<QString>{QStringLiteral("session-clear-cleanup:") + key});
    EXPECT_EQ(vault_clears, 1);
}

// Covers a sign-out while the client holds no cookie in memory. The stored one must be loaded and
// sent, or the session would live on at the service after the user signed out.
TEST_F(AgentSessionLifecycle, SignOutWithOnlyTheKeychainCookieSendsThatOne)
{
    sign_in(QStringLiteral("kim"));
    const QString cookie = client->session_cookie();
    // Empties the client's memory and leaves the row and the stored item in place.
    client->clear_session();
    const std::size_t slot = call(QStringLiteral("auth.signOut"));
    ASSERT_TRUE(answered(slot));
    EXPECT_TRUE(reply_ok(slot));
    const QList<devservice::DevRequest> sent = host.service().requests_to(logout);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(cookie_sent(sent.front()), "vf_sid=" + cookie.toUtf8());
    EXPECT_FALSE(host.service().session_is_valid(cookie));
}

// Separates a logout that failed from one that had nothing left to end. A 500 does not show that
// the session is over, so the agent keeps everything needed to try again; a 401 does show it and
// finishes the sign-out.
TEST_F(AgentSessionLifecycle, FailedLogoutKeepsTheSessionAndAnEndedOneCountsAsDone)
{
    sign_in(QStringLiteral("lou"));
    const QString cookie = client->session_cookie();
    fail(host.service(), logout, 500);
    const std::size_t failed = call(QStringLiteral("auth.signOut"));
    ASSERT_TRUE(answered(failed));
    EXPECT_FALSE(reply_ok(failed));
    EXPECT_EQ(service->auth_state().state, QStringLiteral("error"));
    EXPECT_EQ(service->auth_state().status_text, QStringLiteral("Sign out failed"));
    EXPECT_EQ(service->auth_state().error, QStringLiteral("Logout failed with HTTP status 500"));
    // Row, cookie and stored item have to survive together. If one of them were dropped here, the
    // second attempt below would have no session to end.
    EXPECT_TRUE(service->session_state().signed_in);
    EXPECT_EQ(client->session_cookie(), cookie);
    EXPECT_TRUE(resolver->active_session());
    EXPECT_TRUE(removals.empty());

    // The service already forgot the session: its 401 is a completed sign-out.
    ASSERT_EQ(host.service().end_sessions(QStringLiteral("lou")), 1);
    // The 500 was used up by the first attempt, so this logout gets the service's real answer
    // about a session it no longer knows.
    const std::size_t done = call(QStringLiteral("auth.signOut"));
    ASSERT_TRUE(answered(done));
    EXPECT_TRUE(reply_ok(done));
    EXPECT_EQ(service->auth_state().state, QStringLiteral("signed_out"));
    EXPECT_FALSE(service->session_state().signed_in);
    EXPECT_FALSE(resolver->active_session());
}

// A logout answer is applied when the session and the sign-in state are still those it was sent
// for. Two changes are made while the answer is held, and in both the newer state must stand and
// the caller must be told that the sign-out did not happen.
TEST_F(AgentSessionLifecycle, SessionChangeOrNewSignInDuringTheLogoutWins)
{
    sign_in(QStringLiteral("max"));
    // A rotation reported while the logout is held.
    hold(host.service(), logout);
    const std::size_t rotated = call(QStringLiteral("auth.signOut"));
    ASSERT_TRUE(requested(logout));
    // The logout went out with the previous cookie. After this its answer is about a cookie the
    // client no longer uses, so clearing on it would throw away the new one.
    ASSERT_TRUE(client->adopt_rotated_session_cookie(QStringLiteral("rotated-cookie"), nullptr,
                                                     false));
    host.service().release_held();
    ASSERT_TRUE(answered(rotated));
    // The caller gets a failure although the logout was answered, and the auth state goes from
    // busy back to signed_in with the reason in its text.
    EXPECT_FALSE(reply_ok(rotated));
    EXPECT_EQ(service->auth_state().state, QStringLiteral("signed_in"));
    EXPECT_EQ(service->auth_state().status_text,
              QStringLiteral("Sign out was superseded by a session change"));
    EXPECT_TRUE(service->session_state().signed_in);
    EXPECT_EQ(client->session_cookie(), QStringLiteral("rotated-cookie"));
    EXPECT_TRUE(resolver->active_session());

    // A sign-in started while the logout is held keeps its state.
    hold(host.service(), logout);
    const std::size_t superseded = call(QStringLiteral("auth.signOut"));
    // Two, because the logout from the first half of the test is still on record.
    ASSERT_TRUE(requested(logout, 2));
    // The challenge is not verified this time, so the sign-in stays at waiting_browser. That gives
    // the late logout answer a state it could wrongly overwrite.
    const std::size_t started = call(QStringLiteral("auth.startSignIn"), sign_in_params("max"));
    ASSERT_TRUE(answered(started));
    const QString state = service->auth_state().state;
    EXPECT_EQ(state, QStringLiteral("waiting_browser"));
    host.service().release_held();
    ASSERT_TRUE(answered(superseded));
    EXPECT_FALSE(reply_ok(superseded));
    EXPECT_EQ(service->auth_state().state, state);
    // Neither superseded sign-out may have queued the stored item for removal; the session still
    // needs it.
    EXPECT_TRUE(removals.empty());
}

// Shows both ends of the keep-alive loop: each good answer arms the next run, and the answer that
// the session ended signs out and stops the loop.
TEST_F(AgentSessionLifecycle, KeepAliveRevalidatesThenSignsOutAnEndedSession)
{
    // Short enough for a second run within the wait. No schedule call is made before the first
    // check, so both requests must come from the service's own timer.
    keepalive_ms = 20;
    build();
    sign_in(QStringLiteral("nia"));
    // Re-armed after each validation.
    ASSERT_TRUE(requested(me, 2));
    EXPECT_EQ(service->auth_state().state, QStringLiteral("signed_in"));
    EXPECT_EQ(service->session_state().account_email, QStringLiteral("nia@example.test"));
    // Taken while the session still exists; the expected removal entry below is built from it.
    const QString key = service->session_state().active_session->secure_store_key;

    host.service().end_sessions(QStringLiteral("nia"));
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return !service->session_state().signed_in; }, kWaitMs));
    EXPECT_EQ(service->auth_state().state, QStringLiteral("signed_out"));
    EXPECT_EQ(service->auth_state().status_text, QStringLiteral("Sign in required"));
    EXPECT_EQ(service->session_state().error, QStringLiteral("Sign in required"));
    EXPECT_FALSE(resolver->active_session());
    EXPECT_EQ(removals, std::vector<QString>{QStringLiteral("session-clear-cleanup:") + key});
    // Not re-armed: nothing more is asked.
    const qsizetype asked = host.service().requests_to(me).size();
    // Runs what is still posted before the loop is poked again. The forced schedule with no
    // session must then leave the request count where it was.
    ASSERT_TRUE(drain_context());
    service->schedule_session_keepalive(0);
    ASSERT_TRUE(drain_context());
    EXPECT_EQ(host.service().requests_to(me).size(), asked);
}

// A 503 says nothing about the session, so the user stays signed in with a warning text and the
// check is repeated after the retry delay instead of the long interval.
TEST_F(AgentSessionLifecycle, KeepAliveTransientFailureKeepsTheUserAndRetries)
{
    retry_ms = 20;
    build();
    sign_in(QStringLiteral("oli"));
    // One fault for one request: the first validation fails and the retry reaches the service's
    // own answer.
    fail(host.service(), me, 503);
    service->schedule_session_keepalive(0);
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return service->auth_state().status_text == QLatin1String("Could not verify session"); },
        kWaitMs));
    EXPECT_TRUE(service->session_state().signed_in);
    EXPECT_EQ(service->auth_state().state, QStringLiteral("signed_in"));
    // The retry succeeds.
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return service->auth_state().status_text == QLatin1String("Signed in"); }, kWaitMs));
    // At least the failed validation and its retry. More are allowed, since timing may let a
    // further run in.
    EXPECT_GE(host.service().requests_to(me).size(), 2);
}

TEST_F(AgentSessionLifecycle, KeepAliveWaitsForBackgroundWorkAndSkipsNotRememberedSessions)
{
    // Closes the gate for background work before the service is built. It is opened again further
    // down without a rebuild, so the service has to ask for its value at each run.
    background_allowed = false;
    build();
    // Signed in with remember off. Such a session is not kept alive, so the schedule below must
    // send nothing.
    sign_in(QStringLiteral("pia"), false);
    service->schedule_session_keepalive(0);
    ASSERT_TRUE(drain_context());
    EXPECT_TRUE(host.service().requests_to(me).isEmpty());

    sign_in(QStringLiteral("quin"));
    // Refused: re-armed at the short delay, no request.
    service->schedule_session_keepalive(0);
    // Several turns of the event queue, so that a request sent by a later turn would show up as
    // well.
    for (int turn = 0; turn < 3; ++turn)
        ASSERT_TRUE(drain_context());
    EXPECT_TRUE(host.service().requests_to(me).isEmpty());
    background_allowed = true;
    // Nothing is scheduled after the gate opens. The request must come from the refused
    // keep-alive, which has armed itself again.
    ASSERT_TRUE(requested(me));
}

// A validation is still out when the user signs out. Its answer would say the session is valid,
// and applying it would bring back a session the user has ended.
TEST_F(AgentSessionLifecycle, KeepAliveAnswerArrivingAfterSignOutChangesNothing)
{
    build();
    sign_in(QStringLiteral("rae"));
    hold(host.service(), me);
    service->schedule_session_keepalive(0);
    ASSERT_TRUE(requested(me));
    const std::size_t slot = call(QStringLiteral("auth.signOut"));
    ASSERT_TRUE(answered(slot));
    ASSERT_TRUE(reply_ok(slot));
    // Counted after the sign-out has published its own states, so that a further publish can be
    // put down to the late answer.
    const std::size_t publishes = published.size();
    // The order matters: the answer is released so the validation can finish, its thread is then
    // waited for, and the drain runs what that thread posted. Draining earlier could miss the
    // answer and let the test pass for the wrong reason.
    host.service().release_held();
    // The validation's thread has posted its answer once it ended.
    service->stop_threads();
    ASSERT_TRUE(drain_context());
    // An unchanged count is stronger than an unchanged state: it shows that the answer was
    // dropped, not applied with the same result.
    EXPECT_EQ(published.size(), publishes);
    EXPECT_FALSE(service->session_state().signed_in);
    EXPECT_FALSE(resolver->active_session());
    EXPECT_TRUE(client->session_cookie().isEmpty());
}

// A keep-alive answer that rotates the cookie, held at the service across a sign-out and across
// a sign-out and a new sign-in: the rotated cookie belongs to the session it validated, which is
// gone, so it is neither taken as current nor stored, and nothing of that session comes back.
TEST_F(AgentSessionLifecycle, AHeldKeepAliveRotationIsAdoptedOnlyForTheSessionItValidated)
{
    build();
    // The first case ends with no session at all, the second with another account's session. A
    // late rotation could do harm in both: by reviving the old session, or by overwriting the new
    // one's cookie.
    const struct
    {
        const char *name;
        QString first;
        QString second; // empty: no new sign-in
    } cases[] = {
        {"across a sign-out", QStringLiteral("ann"), QString()},
        {"across a sign-out and a new sign-in", QStringLiteral("bea"), QStringLiteral("cal")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sign_in(c.first);
        const QString validated = client->session_cookie();
        const QString old_key = service->session_state().active_session->secure_store_key;
        ASSERT_NO_FATAL_FAILURE(start_held_rotating_keepalive(validated));

        const std::size_t slot = call(QStringLiteral("auth.signOut"));
        ASSERT_TRUE(answered(slot));
        ASSERT_TRUE(reply_ok(slot));
        // Both stay empty when there is no second sign-in, so the cookie check after the release
        // then expects an empty cookie.
        QString current;
        QString current_key;
        if (!c.second.isEmpty()) {
            sign_in(c.second);
            current = client->session_cookie();
            current_key = service->session_state().active_session->secure_store_key;
        }
        // The old item may still be stored, because a sign-out just queues its removal. The check
        // therefore compares with what is there now instead of expecting nothing.
        const std::optional<QString> kept = stored(old_key);
        const std::size_t publishes = published.size();
        host.service().release_held();
        // The validation's thread has posted its answer once it ended.
        service->stop_threads();
        ASSERT_TRUE(drain_context());

        EXPECT_EQ(client->session_cookie(), current);
        // Skipped when the new session uses the same key, as the item then belongs to that session
        // and its content says nothing about the old one.
        if (c.second.isEmpty() || old_key != current_key) {
            EXPECT_EQ(stored(old_key), kept) << "the ended session's item is not written again";
        }
        if (c.second.isEmpty()) {
            EXPECT_EQ(published.size(), publishes);
            EXPECT_FALSE(service->session_state().signed_in);
            EXPECT_FALSE(resolver->active_session());
        } else {
            EXPECT_TRUE(service->session_state().signed_in);
            EXPECT_EQ(service->session_state().account_email, c.second + QStringLiteral("@example.test"));
            // Ends the second session by hand so that the fixture is signed out after the case.
            // The first case has already got there by its own sign-out.
            ASSERT_TRUE(service->clear_agent_session(nullptr));
            service->set_auth_signed_out();
        }
    }
}

// A keep-alive whose answer (with a rotated cookie) is held while a new session replaces the
// cookie it validated: that answer is dropped, the next keep-alive validates the new cookie.
TEST_F(AgentSessionLifecycle, AKeepAliveAnswerAboutAReplacedCookieDoesNotWin)
{
    // A keep-alive that finds another one in flight arms itself at the retry delay. A short delay
    // lets the follow-up request arrive within the wait.
    retry_ms = 20;
    build();
    // The second case shows that comparing accounts would not be enough: the account is the same,
    // yet the cookie and the session behind it are new.
    const struct
    {
        const char *name;
        QString first;
        QString second;
    } cases[] = {
        {"another account signs in", QStringLiteral("uma"), QStringLiteral("vic")},
        {"the same account signs in again", QStringLiteral("wes"), QStringLiteral("wes")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sign_in(c.first);
        const QString stale = client->session_cookie();
        ASSERT_NO_FATAL_FAILURE(start_held_rotating_keepalive(stale));

        sign_in(c.second);
        const QString current = client->session_cookie();
        // A precondition of the case. If the new sign-in gave the same cookie, the held answer
        // would still be about the current session and nothing would be shown.
        ASSERT_NE(current, stale);
        // Taken before the release, so it is also the index of the next request. With one request
        // on record, the wait is for a second and the check reads index 1.
        const qsizetype before_release = host.service().requests_to(me).size();
        host.service().release_held();
        // Asked while the held one is still out, the next keep-alive waits for its answer: what
        // it sends shows what the agent kept.
        service->schedule_session_keepalive(0);
        // Kept in a variable and asserted after the cookie check, so that a run without a second
        // request still reports which cookie the agent ended up with.
        const bool asked_again = requested(me, before_release + 1);
        ASSERT_TRUE(drain_context());
        EXPECT_EQ(client->session_cookie(), current);
        ASSERT_TRUE(asked_again);
        EXPECT_EQ(cookie_sent(host.service().requests_to(me).at(before_release)), "vf_sid=" + current.toUtf8());
        EXPECT_TRUE(service->session_state().signed_in);
        EXPECT_EQ(service->session_state().account_email, c.second + QStringLiteral("@example.test"));

        // Leaves the fixture signed out for the next case without sending a logout to the service.
        ASSERT_TRUE(service->clear_agent_session(nullptr));
        service->set_auth_signed_out();
    }
}

// The synchronous confirmation returns true when the service itself says that the session is over.
// A valid session and a failed check both give false and keep the user, since neither proves the
// rejection.
TEST_F(AgentSessionLifecycle, ConfirmRejectedKeepsAValidSessionAndSignsOutAnEndedOne)
{
    sign_in(QStringLiteral("sia"));
    // Not a rejection status: no request.
    EXPECT_FALSE(service->confirm_auth_rejected(500));
    EXPECT_TRUE(host.service().requests_to(me).isEmpty());

    // Nothing queued to the runtime thread runs while the confirmation waits.
    bool ran = false;
    // Serves as a probe: a confirmation that ran an event loop while waiting would execute this
    // queued call. Such re-entry could change the session in the middle of the caller's work.
    QMetaObject::invokeMethod(&context, [&ran] { ran = true; }, Qt::QueuedConnection);
    EXPECT_FALSE(service->confirm_auth_rejected(401));
    EXPECT_FALSE(ran);
    EXPECT_EQ(service->auth_state().status_text, QStringLiteral("Signed in"));
    ASSERT_TRUE(drain_context());
    EXPECT_TRUE(ran);

    // The check itself fails, which leaves the question open. The result is false and the status
    // text tells the user about the doubt.
    fail(host.service(), me, 500);
    EXPECT_FALSE(service->confirm_auth_rejected(403));
    EXPECT_TRUE(service->session_state().signed_in);
    EXPECT_EQ(service->auth_state().status_text, QStringLiteral("Could not verify session"));

    host.service().end_sessions(QStringLiteral("sia"));
    EXPECT_TRUE(service->confirm_auth_rejected(401));
    EXPECT_FALSE(service->session_state().signed_in);
    EXPECT_EQ(service->auth_state().status_text, QStringLiteral("Sign in required"));
    EXPECT_FALSE(resolver->active_session());
}

// A validation may find the session valid and replace its cookie in the same answer. The rejection
// is then not confirmed, but the new cookie has to be taken over and stored.
TEST_F(AgentSessionLifecycle, ConfirmRejectedAdoptsARotatedCookieAndTheQueueStoresIt)
{
    sign_in(QStringLiteral("tom"));
    const QString old_cookie = client->session_cookie();
    const QString key = service->session_state().active_session->secure_store_key;
    devservice::DevFault rotate;
    rotate.rotate_cookie = true;
    host.service().queue_fault(me, rotate);
    const std::size_t slot =
        call(QStringLiteral("auth.confirmRejected"), {{QStringLiteral("http_status"), 401}});
    ASSERT_TRUE(answered(slot));
    // The default of true makes a reply without the field fail here, where confirmed() would let
    // it pass.
    EXPECT_FALSE(replies[slot].value(u"result")[u"confirmed"].toBool(true));
    const QString fresh = client->session_cookie();
    EXPECT_NE(fresh, old_cookie);
    EXPECT_TRUE(host.service().session_is_valid(fresh));
    // Why the rotation must not be lost: the service refuses the old cookie from now on, so an
    // agent that kept it would be signed out at its next request.
    EXPECT_FALSE(host.service().session_is_valid(old_cookie));
    // The client has the new cookie by the time of the reply, while the stored item is written by
    // queued work later, hence the wait.
    ASSERT_TRUE(vf::test_support::wait_until([&] { return stored(key) == fresh; }, kWaitMs));
}

// Takes three account operations through the same IPC method: one that reads, one that is unknown
// and one that ends the agent's own session. The last must still be answered before the session is
// given up.
TEST_F(AgentSessionLifecycle, AccountOperationsReplyThenEndTheRevokedSession)
{
    sign_in(QStringLiteral("uma"));
    const std::size_t listed = call(
        QStringLiteral("account.execute"),
        {{QStringLiteral("id"), 1}, {QStringLiteral("operation"), QStringLiteral("sessions")}});
    ASSERT_TRUE(answered(listed));
    const QJsonObject list = replies[listed].value(u"result").toObject();
    ASSERT_TRUE(list.value(u"ok").toBool()) << list.value(u"error").toString().toStdString();
    QString current;
    // Finds the id of the session this agent is using. Revoking that one, and not some other
    // session of the account, is what has to sign the agent out.
    for (const QJsonValue &entry : list.value(u"body")[u"sessions"].toArray())
        if (entry[u"current"].toBool())
            current = entry[u"id"].toString();
    ASSERT_FALSE(current.isEmpty());

    // An unknown operation is answered with a fixed error text and leaves the session alone.
    const std::size_t unknown = call(
        QStringLiteral("account.execute"),
        {{QStringLiteral("id"), 2}, {QStringLiteral("operation"), QStringLiteral("nope")}});
    ASSERT_TRUE(answered(unknown));
    EXPECT_EQ(replies[unknown].value(u"result")[u"error"].toString(),
              QStringLiteral("Account operation is unavailable."));
    EXPECT_TRUE(service->session_state().signed_in);

    // The id is a string here and a number in the calls above. The reply must carry it back
    // unchanged, which the check for "r" below confirms.
    const std::size_t revoked = call(
        QStringLiteral("account.execute"),
        {{QStringLiteral("id"), QStringLiteral("r")},
         {QStringLiteral("operation"), QStringLiteral("sessions.revoke")},
         {QStringLiteral("parameters"),
          QJsonObject{{QStringLiteral("session_id"), current},
                      {QStringLiteral("credential"),
                       QJsonObject{{QStringLiteral("type"), QStringLiteral("password")},
                                   {QStringLiteral("value"), QStringLiteral("correct horse")}}}}}});
    ASSERT_TRUE(answered(revoked));
    const QJsonObject result = replies[revoked].value(u"result").toObject();
    EXPECT_TRUE(result.value(u"ok").toBool()) << result.value(u"error").toString().toStdString();
    EXPECT_EQ(result.value(u"id").toString(), QStringLiteral("r"));
    EXPECT_FALSE(service->session_state().signed_in);
    EXPECT_FALSE(resolver->active_session());
}

// An account operation is answered after its user signed out and someone else signed in. The
// result must be refused, and the new user's session must not be touched by it.
TEST_F(AgentSessionLifecycle, AccountOperationOutlivedByItsSessionClearsNothing)
{
    sign_in(QStringLiteral("val"));
    hold(host.service(), QStringLiteral("/api/v1/account/profile"));
    const std::size_t slot = call(
        QStringLiteral("account.execute"),
        {{QStringLiteral("id"), 9}, {QStringLiteral("operation"), QStringLiteral("profile")}});
    ASSERT_TRUE(requested(QStringLiteral("/api/v1/account/profile")));
    const std::size_t out = call(QStringLiteral("auth.signOut"));
    ASSERT_TRUE(answered(out));
    // From here the held profile answer belongs to a session that is gone, while a different
    // account is current.
    sign_in(QStringLiteral("wes"));
    host.service().release_held();
    ASSERT_TRUE(answered(slot));
    const QJsonObject result = replies[slot].value(u"result").toObject();
    // Read with a default of true, so that a reply lacking the field counts as a failure of the
    // test.
    EXPECT_FALSE(result.value(u"ok").toBool(true));
    EXPECT_EQ(result.value(u"error").toString(), QStringLiteral("Your account session changed."));
    EXPECT_TRUE(service->session_state().signed_in);
    EXPECT_EQ(service->session_state().account_email, QStringLiteral("wes@example.test"));
}

// One stored session as the restore finds it, with the outcome it must lead to. The first fields
// set up the row and the service, the last three are compared after the restore.
struct RestoreCase
{
    const char *name;
    int me_status; // 0: the service answers; -1: the session is ended there
    bool remember;
    // Marks the stored row as stale before the restore, which then has to refuse it without asking
    // the service.
    bool stale;
    const char *outcome_state;
    const char *status_text;
    // Separates the outcomes: 1800000 after a good validation, 60000 when the service could not be
    // reached and a retry is due, -1 when there is nothing to keep alive.
    int keepalive_ms; // -1: none scheduled
};

// Runs the restore once per kind of stored session. What it decides comes from the row first
// (remembered, not stale) and from the service second, and a failure to reach the service must not
// sign the user out.
TEST_F(AgentSessionLifecycle, RestoreOutcomes)
{
    const RestoreCase cases[] = {
        {"valid", 0, true, false, "signed_in", "Signed in", 1800000},
        {"unreachable", 503, true, false, "signed_in", "Could not verify session", 60000},
        {"ended", -1, true, false, "signed_out", "Sign in required", -1},
        {"stale", 0, true, true, "signed_out", "Sign in required", -1},
        {"not_remembered", 0, false, false, "signed_out", "Signed out", -1},
    };
    for (const RestoreCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's service goes before a new one is built, so its state in memory
        // cannot leak into this case.
        service.reset();
        build();
        const QString name = QStringLiteral("r-%1").arg(QLatin1String(c.name));
        sign_in(name, c.remember);
        // A new agent: nothing in memory.
        client->clear_session();
        // Rewrites the saved row with the mark set, as the row is what the restore reads.
        if (c.stale) {
            std::optional<DesktopActiveSession> row = state.active_session();
            ASSERT_TRUE(row);
            row->auth_stale = true;
            ASSERT_TRUE(state.save_active_session(*row));
        }
        // Turns me_status into a setup: 503 queues one failing answer, -1 ends the session at the
        // service after the sign-in, and 0 leaves the service to answer as usual.
        if (c.me_status > 0)
            fail(host.service(), me, c.me_status);
        if (c.me_status < 0)
            host.service().end_sessions(name);
        // Built once more on top of the prepared row, so the restore works with a service that has
        // not seen the sign-in.
        service.reset();
        build();
        // Clears the requests made by the sign-in. The check for "no request" further down then
        // speaks of the restore alone; the fault queued above stays in place.
        host.service().clear_requests();
        int scheduled = -1;
        int follow_ups = 0;
        // The restore service is built by hand with most callbacks wired to the real agent. The
        // keep-alive scheduler and the follow-up are replaced by recorders, so the chosen delay
        // can be read without waiting for a timer.
        AgentSessionRestoreService restore(AgentSessionRestoreService::Dependencies{
            &service->session_state(), &service->auth_state(), client.get(), &context,
            [this] { service->refresh_session_state_from_store(*resolver); },
            [this](const QJsonObject &routing, const QUrl &app, const QUrl &api, const QString &key,
                   std::optional<bool> remembered, qint64 expires_at, qint64 validated_at) {
                return resolver->remember_active_session_from_routing_json(
                    routing, app, api, key, remembered, expires_at, validated_at);
            },
            [this](QString *error) { return service->clear_agent_session(error); },
            [this] { service->set_auth_signed_out(); },
            [&scheduled](int delay) { scheduled = delay; },
            [&follow_ups](const QString &reason) {
                EXPECT_EQ(reason, QStringLiteral("session-restore"));
                ++follow_ups;
            },
            [] { return QJsonObject(); },
            [this] { return service->validate_current_session(); },
            1800000, 60000});
        // Runs to its end before it returns, validation included, which is why the state can be
        // checked on the next line.
        restore.restore_saved_session();
        EXPECT_EQ(service->auth_state().state, QLatin1String(c.outcome_state));
        EXPECT_EQ(service->auth_state().status_text, QLatin1String(c.status_text));
        EXPECT_EQ(scheduled, c.keepalive_ms);
        EXPECT_TRUE(service->session_state().restore_checked);
        // Drained before the count is read, so that a follow-up posted to the context is included.
        ASSERT_TRUE(drain_context());
        // The follow-up belongs to a validated restore: 1800000 expects one, while 60000 and -1
        // expect none, so an unreachable service does not set it off.
        EXPECT_EQ(follow_ups, c.keepalive_ms == 1800000 ? 1 : 0);
        // For these two the row alone decides, so the service must not have been asked at all.
        if (c.stale || !c.remember) {
            EXPECT_TRUE(host.service().requests_to(me).isEmpty());
        }
        if (c.me_status < 0) {
            EXPECT_FALSE(resolver->active_session());
        }
        if (c.keepalive_ms == 1800000) {
            EXPECT_EQ(service->session_state().account_email, name + QStringLiteral("@example.test"));
        }
    }
}

// Checks the session's view for workspace code before and after a sign-in: no account and no
// cookie at first, then both, with the cookie loaded from the store when memory is empty.
TEST_F(AgentSessionLifecycle, WorkspaceContextReadsTheStoredSession)
{
    build();
    const AgentSessionWorkspaceContext context_of(AgentSessionWorkspaceContext::Dependencies{
        resolver.get(), client.get(), service.get(), nullptr});
    EXPECT_TRUE(context_of.active_global_account_guid().isEmpty());
    EXPECT_FALSE(context_of.ensure_session_cookie());
    sign_in(QStringLiteral("xan"));
    const QString guid = resolver->active_session()->global_account_guid;
    EXPECT_EQ(context_of.active_global_account_guid(), guid.trimmed());
    const QString cookie = client->session_cookie();
    client->clear_session();
    // Returns true and, as a side effect, puts the stored cookie back into the client. The next
    // line checks that it is the same one.
    EXPECT_TRUE(context_of.ensure_session_cookie());
    EXPECT_EQ(client->session_cookie(), cookie);
}

TEST_F(AgentSessionLifecycle, AVaultConfigurationFollowsEverySessionChangeOnAnyConnection)
{
    build();
    const AgentSessionWorkspaceContext context_of(AgentSessionWorkspaceContext::Dependencies{
        resolver.get(), client.get(), service.get(), nullptr});
    // Remembered from before the sign-in, to be compared with the configuration after the session
    // has been cleared on the other connection.
    const QUrl signed_out_api = context_of.vault_config().api_base_url;

    sign_in(QStringLiteral("una"));
    ASSERT_TRUE(resolver->active_session());
    const DesktopActiveSession first = *resolver->active_session();
    EXPECT_EQ(context_of.vault_config().api_base_url, resolver->active_session_endpoint().api_base_url);

    // Another connection switches the session, as the sign-in worker does on its own: the next
    // configuration is built from the new row, with its account.
    SqliteDesktopStateStore other(dir.filePath(QStringLiteral("state.sqlite")));
    QString error;
    ASSERT_TRUE(other.open(&error)) << error.toStdString();
    // Two switches in a row, so that the second one starts from a row that was itself written by
    // the other connection.
    const struct
    {
        const char *name;
        const char *api;
    } cases[] = {{"switched", "http://127.0.0.1:9/switched"}, {"switched again", "http://127.0.0.1:9/again"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DesktopActiveSession switched = first;
        switched.home_vertical.clear();
        // Gives each case its own account: "switched" becomes "acct-switched". A value left over
        // from the previous row would be noticed.
        switched.global_account_guid = QStringLiteral("acct-") + QLatin1String(c.name);
        switched.api_base_url = QUrl(QString::fromLatin1(c.api));
        switched.app_base_url = switched.api_base_url;
        // Written through the second connection alone. Nothing tells the service about it, so the
        // calls below have to notice the new row by themselves.
        ASSERT_TRUE(other.save_active_session(switched));
        EXPECT_EQ(context_of.vault_config().api_base_url, switched.api_base_url);
        EXPECT_EQ(context_of.active_global_account_guid(), switched.global_account_guid);
        // No refresh is called here. Asking for the configuration and the account has brought the
        // service's own session state up to the new row.
        ASSERT_TRUE(service->session_state().active_session);
        EXPECT_EQ(service->session_state().active_session->global_account_guid, switched.global_account_guid);
    }

    // Signed out on that connection, the configuration is the signed-out one at once.
    ASSERT_TRUE(other.clear_active_session());
    EXPECT_EQ(context_of.vault_config().api_base_url, signed_out_api);
    EXPECT_FALSE(service->session_state().active_session);
}

// A vault sync is bound to one account and may outlast that account's session. Its rotated cookies
// are adopted while the same account is current and ignored otherwise, so that one user's cookie
// does not end up in another's session.
TEST_F(AgentSessionLifecycle, AVaultSyncBindingAdoptsRotationsOnlyForItsAccount)
{
    sign_in(QStringLiteral("vic"));
    const QString guid = service->session_state().active_session->global_account_guid.trimmed();
    const QString key = service->session_state().active_session->secure_store_key;
    ASSERT_FALSE(guid.isEmpty());
    const AgentSessionWorkspaceContext context_of(AgentSessionWorkspaceContext::Dependencies {
        resolver.get(), client.get(), service.get(), nullptr });
    // A null configuration has to be accepted; there is no handler to install then.
    context_of.bind_vault_sync_session(nullptr, guid);

    // The padded account differs from the real one by surrounding blanks alone and must still
    // match, so both sides are compared after trimming.
    const struct
    {
        const char *name;
        QString account;
        bool adopted;
    } cases[] = { { "its-account", guid, true },
        { "its-account-padded", QLatin1Char(' ') + guid + QLatin1Char(' '), true },
        { "another-account", QStringLiteral("acct-of-someone-else"), false } };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString before = client->session_cookie();
        const QString rotated = QStringLiteral("rotated-") + QLatin1String(c.name);
        // Records calls to a handler that was set before the binding. It has to stay empty: the
        // binding replaces that handler and does not call it in addition.
        QStringList earlier;
        vault::VaultClientConfig config = context_of.vault_config();
        config.on_session_cookie_changed
            = [&earlier](const QString &cookie) { earlier.append(cookie); };
        context_of.bind_vault_sync_session(&config, c.account);
        ASSERT_TRUE(config.on_session_cookie_changed);
        config.on_session_cookie_changed(rotated);
        // The handler passes its work to the context, so the new cookie can be seen in the client
        // after this turn.
        ASSERT_TRUE(drain_context());
        EXPECT_TRUE(earlier.isEmpty());
        // For the foreign account the cookie must equal the one from before the call, which is the
        // last one adopted by an earlier case.
        EXPECT_EQ(client->session_cookie(), c.adopted ? rotated : before);
        if (c.adopted) {
            EXPECT_TRUE(
                vf::test_support::wait_until([&] { return stored(key) == rotated; }, kWaitMs));
        }
    }

    // The handler's writes are logged under its own scope: with the pool gone, the write is
    // refused and says so.
    QTemporaryDir logs;
    ::Logger::Init("binding", triv::info, 1 << 20, 1, logs.path().toStdString(), false);
    // With the pool stopped, the write of the next rotated cookie has no worker to run on. The log
    // line is the visible sign of it.
    pool.stop(5000);
    vault::VaultClientConfig config;
    context_of.bind_vault_sync_session(&config, guid);
    ASSERT_TRUE(config.on_session_cookie_changed);
    config.on_session_cookie_changed(QStringLiteral("rotated-unwritten"));
    // Lets the handler run while the logger is still writing to the temporary directory; the files
    // are read after the logger has been reset.
    ASSERT_TRUE(drain_context());
    ::Logger::ResetForTesting();
    QString text;
    for (const QFileInfo &file : QDir(logs.path()).entryInfoList(QDir::Files)) {
        QFile log(file.absoluteFilePath());
        if (log.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(log.readAll());
    }
    // The scope comes first and the event second, so a reader of the log can tell which handler's
    // cookie was not written.
    EXPECT_TRUE(text.contains(
        QLatin1String("vault_sync_immediate_trash rotated_cookie_persist_worker_unavailable")))
        << text.toStdString();
}

// The store's copy of an ended session is removed later, on the maintenance thread (here never):
// until then nothing may bring that session back, whichever way it ended. A new sign-in may.
TEST_F(AgentSessionLifecycle, AnEndedSessionIsNeverRestoredFromTheStoreItIsStillIn)
{
    // Ends a session in two ways while its cookie is still in the store, then tries the paths that
    // load a cookie from there. All must refuse the ended session, yet accept the one that follows
    // it.
    build();
    const AgentSessionWorkspaceContext context_of(AgentSessionWorkspaceContext::Dependencies{
        resolver.get(), client.get(), service.get(), nullptr});
    const struct
    {
        const char *name;
        bool by_user;
    } cases[] = {{"ended-by-sign-out", true}, {"ended-by-the-service", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromLatin1(c.name);
        sign_in(name);
        const QString cookie = client->session_cookie();
        const QString key = service->session_state().active_session->secure_store_key;
        // Establishes that there is something to bring back. Without a stored cookie the refusals
        // below would prove nothing.
        ASSERT_EQ(stored(key), cookie);
        if (c.by_user) {
            const std::size_t slot = call(QStringLiteral("auth.signOut"));
            ASSERT_TRUE(answered(slot));
            ASSERT_TRUE(reply_ok(slot));
        } else {
            // The agent does not know yet that the session is over. The keep-alive scheduled next
            // has to find out and sign out.
            ASSERT_EQ(host.service().end_sessions(name), 1);
            service->schedule_session_keepalive(0);
            ASSERT_TRUE(vf::test_support::wait_until(
                [&] { return !service->session_state().signed_in; }, kWaitMs));
        }
        ASSERT_EQ(service->auth_state().state, QStringLiteral("signed_out"));
        ASSERT_EQ(stored(key), cookie); // its removal is only queued
        // The item is present and readable, so the refusal has to come from knowing that this
        // session ended, not from an empty store.
        EXPECT_FALSE(context_of.ensure_session_cookie());
        QString error;
        // The same rule one level lower: asking the client directly must not get around it.
        EXPECT_FALSE(client->restore_session(&error));
        EXPECT_TRUE(client->session_cookie().isEmpty());
        EXPECT_TRUE(context_of.active_global_account_guid().isEmpty());

        // A new session is restored as ever once it is only in the store.
        sign_in(name + QStringLiteral("-again"));
        const QString fresh = client->session_cookie();
        ASSERT_FALSE(fresh.isEmpty());
        EXPECT_NE(fresh, cookie);
        // Puts the new session into the same position as the ended one, present in the store and
        // not in memory. This time the load must succeed.
        client->clear_session();
        EXPECT_TRUE(context_of.ensure_session_cookie());
        EXPECT_EQ(client->session_cookie(), fresh);
        // Signs out so that the next case starts without a session.
        const std::size_t out = call(QStringLiteral("auth.signOut"));
        ASSERT_TRUE(answered(out));
        ASSERT_TRUE(reply_ok(out));
    }
}

// A challenge page with status 403 comes from the edge and not from the service, so it does not
// answer whether the session ended. The agent keeps the user and asks once more after the retry
// delay.
TEST_F(AgentSessionLifecycle, AsyncConfirmationRetriesOnceAfterAnEdgeChallenge)
{
    retry_ms = 20;
    build();
    sign_in(QStringLiteral("yan"));
    devservice::DevFault challenge;
    challenge.status = 403;
    challenge.headers.append({QByteArrayLiteral("cf-mitigated"), QByteArrayLiteral("challenge")});
    challenge.headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("text/html")});
    challenge.body = QByteArrayLiteral("<html>checking</html>");
    host.service().queue_fault(me, challenge);
    // Not a rejection status: nothing is asked.
    service->schedule_auth_rejection_confirmation(500);
    ASSERT_TRUE(drain_context());
    // Status 500 must not lead to a request. It would also have used up the challenge meant for
    // the confirmation below.
    EXPECT_TRUE(host.service().requests_to(me).isEmpty());

    service->schedule_auth_rejection_confirmation(401);
    // Waits for the text to leave "Signed in", the sign that the challenge was met. The return to
    // "Signed in" afterwards can then be credited to the retry.
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return service->auth_state().status_text != QLatin1String("Signed in"); }, kWaitMs));
    EXPECT_TRUE(service->session_state().signed_in);
    EXPECT_EQ(service->auth_state().state, QStringLiteral("signed_in"));
    // The retry finds the session valid.
    ASSERT_TRUE(requested(me, 2));
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return service->auth_state().status_text == QLatin1String("Signed in"); }, kWaitMs));
    EXPECT_EQ(service->session_state().account_email, QStringLiteral("yan@example.test"));

    // An ended session is confirmed and signed out.
    host.service().end_sessions(QStringLiteral("yan"));
    service->schedule_auth_rejection_confirmation(403);
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return !service->session_state().signed_in; }, kWaitMs));
    EXPECT_EQ(service->auth_state().status_text, QStringLiteral("Sign in required"));
}

// The three ways to report a rejection share one rule: one retry after a challenge and no more.
// Without that limit an edge that keeps challenging would be asked again and again.
TEST_F(AgentSessionLifecycle, EveryWayRetriesAnEdgeChallengeOnceAndASecondOneEndsTheRetries)
{
    retry_ms = 20;
    build();
    sign_in(QStringLiteral("yvo"));
    enum class Way { scheduled, synchronous, ipc };
    for (const Way way : {Way::scheduled, Way::synchronous, Way::ipc}) {
        SCOPED_TRACE(static_cast<int>(way));
        host.service().clear_requests();
        // One challenge for the first check and one for its retry. A third request, if there were
        // one, would get a normal answer and break the count of two.
        challenge(host.service(), me);
        challenge(host.service(), me);
        switch (way) {
        case Way::scheduled:
            service->schedule_auth_rejection_confirmation(401);
            break;
        case Way::synchronous:
            // The synchronous way gives its answer after the first check and leaves the retry to
            // run later.
            EXPECT_FALSE(service->confirm_auth_rejected(403));
            break;
        case Way::ipc: {
            const std::size_t slot =
                call(QStringLiteral("auth.confirmRejected"), {{QStringLiteral("http_status"), 401}});
            ASSERT_TRUE(answered(slot));
            EXPECT_FALSE(confirmed(replies[slot]));
            break;
        }
        }
        // The retry meets the challenge again; its outcome has been applied after these.
        ASSERT_TRUE(requested(me, 2));
        // The pool is waited for first and the queue drained second, because the work in the pool
        // posts its outcome to the queue. The other way round, the outcome could still be missing.
        ASSERT_TRUE(settle_pool());
        ASSERT_TRUE(drain_context());
        EXPECT_FALSE(service->rejection_retry_pending()) << "a retry never schedules another";
        // Exactly two, where requested() has shown at least two: the first check and its single
        // retry.
        EXPECT_EQ(host.service().requests_to(me).size(), 2);
        EXPECT_TRUE(service->session_state().signed_in);
        EXPECT_EQ(service->auth_state().state, QStringLiteral("signed_in"));
        // The user stays signed in, but the text still has to show that the session could not be
        // verified.
        EXPECT_NE(service->auth_state().status_text, QStringLiteral("Signed in"));
        // The next report starts afresh and finds the session valid.
        service->schedule_auth_rejection_confirmation(401);
        // The limit applies to one report and not to the service's lifetime: a new report is
        // checked again and clears the warning.
        ASSERT_TRUE(vf::test_support::wait_until(
            [&] { return service->auth_state().status_text == QLatin1String("Signed in"); },
            kWaitMs));
    }
}

// The held answer says that the session ended, but it is about a cookie that was replaced in the
// meantime. It must not sign the user out, whether the check was scheduled or asked over IPC.
TEST_F(AgentSessionLifecycle, AnAnswerAboutACookieThatChangedMeanwhileIsNotApplied)
{
    build();
    for (const bool ipc : {false, true}) {
        SCOPED_TRACE(ipc);
        const QString name = ipc ? QStringLiteral("abe") : QStringLiteral("ada");
        sign_in(name);
        host.service().clear_requests();
        // The service would answer that the session ended.
        host.service().end_sessions(name);
        // Queued after the session was ended, so that the held answer is the service's own
        // refusal.
        hold(host.service(), me);
        std::size_t slot = 0;
        if (ipc)
            slot = call(QStringLiteral("auth.confirmRejected"), {{QStringLiteral("http_status"), 401}});
        else
            service->schedule_auth_rejection_confirmation(401);
        ASSERT_TRUE(requested(me));
        // Another client's reply rotated the cookie while the answer was on its way.
        const auto rotated =
            service->make_session_cookie_rotation_handler(QStringLiteral("relay"), {});
        // The handler hands the cookie to the context, so the drain has to follow before the
        // cookie is checked.
        rotated(QStringLiteral("rotated-meanwhile"));
        ASSERT_TRUE(drain_context());
        ASSERT_EQ(client->session_cookie(), QStringLiteral("rotated-meanwhile"));

        host.service().release_held();
        ASSERT_TRUE(settle_pool());
        ASSERT_TRUE(drain_context());
        // Applying the refusal would have signed the user out and cleared both the row and the new
        // cookie.
        EXPECT_TRUE(service->session_state().signed_in);
        EXPECT_EQ(service->auth_state().state, QStringLiteral("signed_in"));
        EXPECT_TRUE(resolver->active_session());
        EXPECT_EQ(client->session_cookie(), QStringLiteral("rotated-meanwhile"));
        // Dropping the answer must not leave the IPC caller waiting. It gets a reply, and that
        // reply says the rejection was not confirmed.
        if (ipc) {
            ASSERT_TRUE(answered(slot));
            EXPECT_FALSE(confirmed(replies[slot]));
        }
        ASSERT_TRUE(service->clear_agent_session(nullptr));
        service->set_auth_signed_out();
    }
}

// Checks which reports lead to a question to the service. A status counts when it is the number
// 401 or 403; the string "403" and a missing field are answered without one.
TEST_F(AgentSessionLifecycle, TheIpcConfirmationChecksA401OrA403AndNothingElse)
{
    sign_in(QStringLiteral("ida"));
    const struct
    {
        QJsonObject params;
        bool asks;
    } cases[] = {
        {{{QStringLiteral("http_status"), 401}}, true},
        {{{QStringLiteral("http_status"), 403}}, true},
        {{{QStringLiteral("http_status"), 500}}, false},
        {{{QStringLiteral("http_status"), 404}}, false},
        {{{QStringLiteral("http_status"), QStringLiteral("403")}}, false},
        {{}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(QJsonDocument(c.params).toJson(QJsonDocument::Compact).toStdString());
        // Resets the record so the count below belongs to this case: one request when the status
        // counts, none otherwise.
        host.service().clear_requests();
        const std::size_t slot = call(QStringLiteral("auth.confirmRejected"), c.params);
        ASSERT_TRUE(answered(slot));
        EXPECT_FALSE(confirmed(replies[slot])) << "the session is valid";
        EXPECT_EQ(host.service().requests_to(me).size(), c.asks ? 1 : 0);
        EXPECT_TRUE(service->session_state().signed_in);
    }
    // An ended session: either status confirms the rejection and signs out.
    for (const int status : {403, 401}) {
        SCOPED_TRACE(status);
        // A separate account for each status, "ida403" and then "ida401", since the session of the
        // one before has been ended.
        const QString name = QStringLiteral("ida%1").arg(status);
        sign_in(name);
        host.service().end_sessions(name);
        const std::size_t slot =
            call(QStringLiteral("auth.confirmRejected"), {{QStringLiteral("http_status"), status}});
        ASSERT_TRUE(answered(slot));
        EXPECT_TRUE(confirmed(replies[slot]));
        EXPECT_FALSE(service->session_state().signed_in);
        EXPECT_EQ(service->auth_state().status_text, QStringLiteral("Sign in required"));
    }
}

// For a session that is not remembered, a rotated cookie has to replace the one in memory, as the
// old one stops working, but nothing of it may reach the store.
TEST_F(AgentSessionLifecycle, ANotRememberedSessionsConfirmationAdoptsARotatedCookieWithoutWritingIt)
{
    sign_in(QStringLiteral("noa"), false);
    const QString old_cookie = client->session_cookie();
    const QString key = service->session_state().active_session->secure_store_key;
    // Watching starts before the request, so that a write begun early by the confirmation is
    // noticed too.
    const auto writes = watch_rotated_writes();
    devservice::DevFault rotate;
    rotate.rotate_cookie = true;
    host.service().queue_fault(me, rotate);
    const std::size_t slot =
        call(QStringLiteral("auth.confirmRejected"), {{QStringLiteral("http_status"), 401}});
    ASSERT_TRUE(answered(slot));
    const QString fresh = client->session_cookie();
    EXPECT_NE(fresh, old_cookie);
    EXPECT_TRUE(host.service().session_is_valid(fresh));
    // Waits for the pool to finish, so that a write still on its way would be seen by the two
    // checks below.
    ASSERT_TRUE(settle_pool());
    EXPECT_TRUE(writes->started_now().empty());
    EXPECT_FALSE(stored(key));
}

TEST_F(AgentSessionLifecycle, FailedSettingsSaveRefreshesTheRelayContextBeforeTheReply)
{
    sign_in(QStringLiteral("zed"));
    // The starting value of -1 tells "the reply did not come" from "the reply came before a
    // refresh", which would read 0.
    int refreshes_at_reply = -1;
    QJsonObject result;
    // Sent through handle_ipc directly, because the counter has to be read inside the reply
    // callback. Reading it after the reply could not show which of the two came first.
    service->handle_ipc(
        QJsonObject{{QStringLiteral("id"), QStringLiteral("s")},
                    {QStringLiteral("method"), QStringLiteral("account.execute")},
                    {QStringLiteral("params"),
                     QJsonObject{{QStringLiteral("id"), 1},
                                 {QStringLiteral("operation"), QStringLiteral("settings.save")},
                                 {QStringLiteral("parameters"),
                                  QJsonObject{{QStringLiteral("nonsense"), 3}}}}}},
        [&](QJsonObject response) {
            refreshes_at_reply = relay_refreshes;
            result = response.value(u"result").toObject();
        });
    // The callback writes to local variables, so the test waits here until the result has arrived.
    ASSERT_TRUE(vf::test_support::wait_until([&] { return !result.isEmpty(); }, kWaitMs));
    EXPECT_FALSE(result.value(u"ok").toBool(true));
    EXPECT_FALSE(result.value(u"error").toString().isEmpty());
    // One refresh, already done when the reply is given, even though the save itself failed.
    EXPECT_EQ(refreshes_at_reply, 1);
    EXPECT_TRUE(service->session_state().signed_in);
}

// Turning off the second factor revokes the account's sessions, including this agent's. The caller
// must get the answer while still signed in, and the sign-out follows.
TEST_F(AgentSessionLifecycle, DisablingTheSecondFactorEndsTheSessionAfterTheReply)
{
    build();
    devservice::DevAccount account;
    account.username = QStringLiteral("ada");
    account.email = QStringLiteral("ada@example.test");
    account.password = QStringLiteral("correct horse");
    account.totp_secret = QByteArrayLiteral("12345678901234567890");
    account.recovery_codes = {QStringLiteral("rc-one")};
    host.service().add_account(account);
    host.service().verify_next_desktop_challenge(QStringLiteral("EU"));
    const std::size_t started = call(QStringLiteral("auth.startSignIn"), sign_in_params("ada"));
    ASSERT_TRUE(answered(started));
    // The trusted challenge is not enough for an account with a second factor; the sign-in stops
    // here until a code is given.
    ASSERT_EQ(service->auth_state().state, QStringLiteral("mfa_required"));
    // The recovery code completes the sign-in, which leaves the time-based code for the call that
    // disables the factor.
    const std::size_t code = call(QStringLiteral("auth.submitRecoveryCode"),
                                  {{QStringLiteral("recovery_code"), QStringLiteral("rc-one")}});
    ASSERT_TRUE(answered(code));
    ASSERT_TRUE(service->session_state().signed_in);

    bool signed_in_at_reply = false;
    QJsonObject result;
    // The one-time code is computed from the clock while the request is being built, so it matches
    // the time at which the service checks it.
    service->handle_ipc(
        QJsonObject{{QStringLiteral("id"), QStringLiteral("m")},
                    {QStringLiteral("method"), QStringLiteral("account.execute")},
                    {QStringLiteral("params"),
                     QJsonObject{{QStringLiteral("id"), 2},
                                 {QStringLiteral("operation"), QStringLiteral("mfa.disable")},
                                 {QStringLiteral("parameters"),
                                  QJsonObject{{QStringLiteral("current_password"),
                                               QStringLiteral("correct horse")},
                                              {QStringLiteral("code"),
                                               devservice::DevService::totp_code(
                                                   account.totp_secret,
                                                   QDateTime::currentSecsSinceEpoch())}}}}}},
        [&](QJsonObject response) {
            // Sampled inside the reply. After it the session is cleared, and the order of the two
            // could no longer be told.
            signed_in_at_reply = service->session_state().signed_in;
            result = response.value(u"result").toObject();
        });
    ASSERT_TRUE(vf::test_support::wait_until([&] { return !result.isEmpty(); }, kWaitMs));
    EXPECT_TRUE(result.value(u"ok").toBool()) << result.value(u"error").toString().toStdString();
    EXPECT_TRUE(result.value(u"body")[u"sessions_revoked"].toBool());
    // Read together with the next line, this fixes the order: signed in during the reply, signed
    // out after it.
    EXPECT_TRUE(signed_in_at_reply);
    EXPECT_FALSE(service->session_state().signed_in);
    EXPECT_FALSE(resolver->active_session());
}

// Two rules of the keep-alive in one run: a cookie missing from memory is loaded from the store
// before the service is asked, and a run that finds another in flight sends no request of its own.
TEST_F(AgentSessionLifecycle, KeepAliveRestoresAMissingCookieFirstAndNeverRunsTwiceAtOnce)
{
    build();
    sign_in(QStringLiteral("bea"));
    const QString cookie = client->session_cookie();
    client->clear_session();
    hold(host.service(), me);
    service->schedule_session_keepalive(0);
    ASSERT_TRUE(requested(me));
    EXPECT_EQ(cookie_sent(host.service().requests_to(me).front()), "vf_sid=" + cookie.toUtf8());
    // A run while one is in flight asks nothing and waits for the retry delay.
    service->schedule_session_keepalive(0);
    // Drained twice, so that work posted during the first turn gets its chance to run before the
    // requests are counted.
    ASSERT_TRUE(drain_context());
    ASSERT_TRUE(drain_context());
    EXPECT_EQ(host.service().requests_to(me).size(), 1);
    // Taken before the release, so the wait below ends with the state published for the held
    // answer and not with an earlier one.
    const std::size_t before = published.size();
    host.service().release_held();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return published.size() > before; }, kWaitMs));
    EXPECT_EQ(published.back().status_text, QStringLiteral("Signed in"));
    EXPECT_EQ(client->session_cookie(), cookie);
}

} // namespace agent_session_lifecycle_test
