/*
 * Drives the controller's sign-in, second-factor, registration, sign-out and page-opening members,
 * and checks both the state they show and the auth requests that reach the scripted agent server.
 * Most tests build a controller, force a starting state through set_auth, whose arguments are
 * busy, second factor, challenge and signed in, then call one member. Status, error and busy flag
 * are read straight after the call, while requests and answers arrive through the event loop and
 * have to be waited for. The server's request log is not cleared within a test here, so expected
 * counts are running totals. Browser openings are observed with UrlRecorder or made to fail with
 * NoBrowser.
 */
#include "desktop_app_controller_fixture.h"

#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "support/qt_gtest_printers.h"

#include <functional>

namespace desktop_app_controller_auth_test {

using vf::test_support::wait_until;
using vorlen::desktop::DesktopAgentStartupResult;

QString text(const char *value) { return QString::fromUtf8(value); }

// An https address on the same host as the web base used below. Any row or test that needs a
// running browser verification passes it to set_auth; an empty QUrl means there is none.
const QUrl kChallenge(QStringLiteral("https://web.example.test/verify/flow-token-1"));

class AuthFixture : public ControllerFixture
{
protected:
    // The auth requests the agent received, in order.
    [[nodiscard]] QStringList authMethods() const
    {
        // The log is filtered again on each call, so the result grows while a test runs. The
        // prefix keeps other traffic, such as the controller's request for Cloud options, out of
        // the order checks.
        QStringList methods;
        for (const auto &request : server_->requests())
            if (request.method.startsWith(QLatin1String("auth.")))
                methods.append(request.method);
        return methods;
    }
    // Waits until `count` auth requests arrived; a refusal shows as the absence of one.
    bool waitForAuthRequests(int count)
    {
        // Satisfied by count or more, so a surplus request does not fail here. Tests that need the
        // exact sequence compare authMethods afterwards.
        return wait_until([&] { return authMethods().size() >= count; });
    }
};

// Each row starts from the state its member requires: the code rows need a second factor pending,
// submitSignIn needs a challenge, and the others need neither.
TEST_F(AuthFixture, EachSignInMemberSendsItsExactRequest)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    const struct
    {
        const char *name;
        bool mfa;
        QUrl challenge;
        // The members take different arguments, so each row wraps its call in a function that
        // needs only the controller.
        std::function<bool(DesktopAppController &)> call;
        const char *method;
        QJsonObject params;
        const char *status;
    } cases[] = {
        { "signIn trims the identifier, never the password", false, {},
            [](DesktopAppController &c) {
                return c.signIn(text(" neo@x.test\t"), text(" pw "), true);
            },
            "auth.startSignIn",
            { { QStringLiteral("identifier"), QStringLiteral("neo@x.test") },
                { QStringLiteral("password"), QStringLiteral(" pw ") },
                { QStringLiteral("remember_me"), true } },
            "Starting sign in" },
        { "a password of blanks is sent unchanged", false, {},
            [](DesktopAppController &c) { return c.signIn(text("neo"), text("   "), false); },
            "auth.startSignIn",
            { { QStringLiteral("identifier"), QStringLiteral("neo") },
                { QStringLiteral("password"), QStringLiteral("   ") },
                { QStringLiteral("remember_me"), false } },
            "Starting sign in" },
        { "beginSignIn", false, {},
            [](DesktopAppController &c) { return c.beginSignIn(text("  neo ")); },
            "auth.beginSignIn", { { QStringLiteral("identifier"), QStringLiteral("neo") } },
            "Starting sign in" },
        { "submitSignIn keeps the status", false, kChallenge,
            [](DesktopAppController &c) { return c.submitSignIn(text(" neo "), text("pw "), false); },
            "auth.submitSignIn",
            { { QStringLiteral("identifier"), QStringLiteral("neo") },
                { QStringLiteral("password"), QStringLiteral("pw ") },
                { QStringLiteral("remember_me"), false } },
            "before" },
        { "submitTotp trims the code", true, {},
            [](DesktopAppController &c) { return c.submitTotp(text(" 123 456 ")); },
            "auth.submitTotp", { { QStringLiteral("code"), QStringLiteral("123 456") } }, "before" },
        { "submitRecoveryCode trims the code", true, {},
            [](DesktopAppController &c) { return c.submitRecoveryCode(text("\trc-1 ")); },
            "auth.submitRecoveryCode",
            { { QStringLiteral("recovery_code"), QStringLiteral("rc-1") } }, "before" },
    };
    // Counts over the whole loop because earlier rows stay in the server's log: the third row
    // waits for three auth requests in all.
    int sent = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The previous row's call left the controller busy, and a busy controller refuses these
        // members, so the flag has to be reset before the next call.
        access.set_auth(false, c.mfa, c.challenge, false);
        // A marker text. Rows that expect "before" show that the member leaves the status alone,
        // the others that it is overwritten.
        DesktopAppControllerTestAccess(*controller).set_status(QStringLiteral("before"));
        ASSERT_TRUE(c.call(*controller));
        EXPECT_TRUE(controller->authBusy());
        EXPECT_TRUE(controller->authError().isEmpty());
        EXPECT_EQ(controller->statusText(), text(c.status));
        ASSERT_TRUE(waitForAuthRequests(++sent));
        // Takes the newest request of that method, since two rows send auth.startSignIn and the
        // first one is still in the log.
        const auto request = server_->requests_for(text(c.method)).last();
        // Compares the whole object, so an extra or missing key fails as well as a wrong value.
        EXPECT_EQ(request.params, c.params);
    }
}

TEST_F(AuthFixture, RefusalsSendNothingAndSayWhy)
{
    // Each row breaks one condition and satisfies the others, so the message names the condition
    // that was tested. The row without a password, for instance, supplies a challenge, or the
    // missing challenge could be reported instead.
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    const struct
    {
        const char *name;
        bool mfa;
        QUrl challenge;
        std::function<bool(DesktopAppController &)> call;
        const char *error;
    } cases[] = {
        { "blank identifier", false, {},
            [](DesktopAppController &c) { return c.signIn(text("  "), text("pw"), false); },
            "Enter your email or username." },
        { "empty password", false, {},
            [](DesktopAppController &c) { return c.signIn(text("neo"), QString(), false); },
            "Enter your password." },
        { "blank identifier to begin", false, {},
            [](DesktopAppController &c) { return c.beginSignIn(text(" \t")); },
            "Enter your email or username." },
        { "submit without a challenge", false, {},
            [](DesktopAppController &c) { return c.submitSignIn(text("neo"), text("pw"), false); },
            "Open browser verification before signing in." },
        { "submit without a password", false, kChallenge,
            [](DesktopAppController &c) { return c.submitSignIn(text("neo"), QString(), false); },
            "Enter your password." },
        { "blank code", true, {},
            [](DesktopAppController &c) { return c.submitTotp(text("  ")); },
            "Enter the verification code." },
        { "code without a second factor", false, {},
            [](DesktopAppController &c) { return c.submitTotp(text("123456")); },
            "Start sign in before entering a verification code." },
        { "blank recovery code", true, {},
            [](DesktopAppController &c) { return c.submitRecoveryCode(text(" ")); },
            "Enter a recovery code." },
        { "recovery code without a second factor", false, {},
            [](DesktopAppController &c) { return c.submitRecoveryCode(text("rc")); },
            "Start sign in before entering a recovery code." },
        { "registration field missing", false, {},
            [](DesktopAppController &c) {
                // One empty field is enough: username and password are given here, and the message
                // still names all three.
                return c.registerAccount(text("neo"), QString(), text("pw"));
            },
            "Enter a username, email address, and password." },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        access.set_auth(false, c.mfa, c.challenge, false);
        EXPECT_FALSE(c.call(*controller));
        EXPECT_EQ(controller->authError(), text(c.error));
        // A refusal must not leave the busy flag set, or the user could not correct the input and
        // try again.
        EXPECT_FALSE(controller->authBusy());
    }

    // While busy every member refuses silently.
    access.set_auth(true, true, kChallenge, false);
    access.set_status(QStringLiteral("Working"));
    // Holds whatever error is showing now, so the comparison below catches a refusal that clears
    // the text as well as one that replaces it.
    const QString before = controller->authError();
    EXPECT_FALSE(controller->signIn(text("neo"), text("pw"), false));
    EXPECT_FALSE(controller->beginSignIn(text("neo")));
    EXPECT_FALSE(controller->submitSignIn(text("neo"), text("pw"), false));
    EXPECT_FALSE(controller->submitTotp(text("1")));
    EXPECT_FALSE(controller->submitRecoveryCode(text("1")));
    EXPECT_FALSE(controller->signOut());
    EXPECT_EQ(controller->authError(), before);
    EXPECT_EQ(controller->statusText(), QStringLiteral("Working"));

    // A request sent afterwards is the first the agent sees.
    access.set_auth(false, false, {}, false);
    // The absence of a request cannot be waited for. Requests arrive in the order they were sent,
    // so one sent by a refusal above would stand ahead of this one in the list.
    ASSERT_TRUE(controller->beginSignIn(text("neo")));
    ASSERT_TRUE(waitForAuthRequests(1));
    EXPECT_EQ(authMethods(), QStringList { QStringLiteral("auth.beginSignIn") });
}

TEST_F(AuthFixture, WithoutTheAgentTheMembersSayTheyCouldNotContactIt)
{
    // An empty startup result gives a controller that has no agent to talk to, so every request
    // below fails at once and nothing has to be waited for.
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    const QString contact = QStringLiteral("Could not contact VorlenFile Agent.");
    EXPECT_FALSE(controller->signIn(text("neo"), text("pw"), false));
    EXPECT_EQ(controller->authError(), contact);
    EXPECT_FALSE(controller->authBusy());

    access.set_auth(false, false, {}, false);
    controller->cancelSignIn();
    EXPECT_EQ(controller->authError(), contact);

    EXPECT_FALSE(controller->registerAccount(text("neo"), text("n@x.test"), text("pw")));
    EXPECT_EQ(controller->authError(), contact);
    // The state "registration_starting" belongs to a request that was sent; a failed start must
    // not leave it behind.
    EXPECT_TRUE(controller->registrationState().isEmpty());
    EXPECT_FALSE(controller->authBusy());

    // Signed out with the agent down: the sign-out is already done.
    access.set_auth(false, true, kChallenge, false);
    EXPECT_TRUE(controller->signOut());
    EXPECT_EQ(controller->statusText(), QStringLiteral("Signed out"));
    EXPECT_FALSE(controller->mfaRequired());
    EXPECT_FALSE(controller->challengeReady());
    // Signed in this time, so there is a session the agent would have to end. Without the agent
    // the sign-out is refused and the contact error is shown.
    access.set_auth(false, false, {}, true);
    EXPECT_FALSE(controller->signOut());
    EXPECT_EQ(controller->authError(), contact);
}

TEST_F(AuthFixture, RegistrationCancelsARunningSignInFirst)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    ASSERT_TRUE(controller->registerAccount(text(" neo "), text(" n@x.test"), text(" pw ")));
    EXPECT_EQ(controller->registrationState(), QStringLiteral("registration_starting"));
    EXPECT_TRUE(controller->authBusy());
    ASSERT_TRUE(waitForAuthRequests(1));
    EXPECT_EQ(authMethods(), QStringList { QStringLiteral("auth.registerAccount") });
    // The blanks around all three fields are sent as typed, unlike the identifier of signIn, which
    // is trimmed.
    EXPECT_EQ(server_->requests_for(QStringLiteral("auth.registerAccount")).first().params,
        (QJsonObject { { QStringLiteral("username"), QStringLiteral(" neo ") },
            { QStringLiteral("email"), QStringLiteral(" n@x.test") },
            { QStringLiteral("password"), QStringLiteral(" pw ") } }));

    // Ends the first registration's busy state, since beginSignIn is refused while the controller
    // is busy.
    access.set_auth(false, false, {}, false);
    ASSERT_TRUE(controller->beginSignIn(text("neo")));
    // Accepted although the sign-in has just made the controller busy: registration replaces a
    // running sign-in where the other members would refuse.
    ASSERT_TRUE(controller->registerAccount(text("neo"), text("n@x.test"), text("pw")));
    // Four in all: the registration from the first half, then beginSignIn, the cancel and the
    // second registration.
    ASSERT_TRUE(waitForAuthRequests(4));
    EXPECT_EQ(authMethods(),
        (QStringList { QStringLiteral("auth.registerAccount"), QStringLiteral("auth.beginSignIn"),
            QStringLiteral("auth.cancel"), QStringLiteral("auth.registerAccount") }));
}

TEST_F(AuthFixture, CancelSendsOnlyWhenSomethingRuns)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    // Attached before the idle cancel, so a state change announced without anything to cancel
    // would be counted.
    QSignalSpy auth(controller.get(), &DesktopAppController::authStateChanged);
    controller->cancelSignIn();
    EXPECT_EQ(auth.count(), 0);

    // Everything is set at once. The cancel clears the busy flag, the second factor and the
    // challenge but leaves the session, so the status returns to "Signed in".
    access.set_auth(true, true, kChallenge, true);
    controller->cancelSignIn();
    EXPECT_FALSE(controller->authBusy());
    EXPECT_FALSE(controller->mfaRequired());
    EXPECT_FALSE(controller->challengeReady());
    EXPECT_EQ(controller->statusText(), QStringLiteral("Signed in"));
    ASSERT_TRUE(waitForAuthRequests(1));
    // A single cancel in the log also shows that the idle call above sent nothing.
    EXPECT_EQ(authMethods(), QStringList { QStringLiteral("auth.cancel") });
}

TEST_F(AuthFixture, SignOutEmptiesTheAccountAndForgetsTheVaultPasswordOnlyOnceConfirmed)
{
    // This test needs a resolver of its own with an active session, so it constructs the
    // controller directly and has to start the server and wait for the ready status itself.
    ASSERT_TRUE(server_->listen());
    vorlen::desktop::DesktopEndpointResolver resolver(
        vorlen::desktop::DesktopConfig::production_defaults(), store_.get());
    vorlen::desktop::DesktopActiveSession session;
    // The blanks are deliberate: the key expected below ends in "guid-1", so the guid is trimmed
    // before the key is formed.
    session.global_account_guid = QStringLiteral(" guid-1 ");
    resolver.set_active_session_override(session);
    auto controller = std::make_unique<DesktopAppController>(&resolver, &secure_store_,
        QUrl(QStringLiteral("https://web.example.test")), false, store_.get(), nullptr,
        pending_start());
    ASSERT_TRUE(wait_until(
        [&] { return controller->agentStatusText() == QLatin1String("Agent ready"); }));
    DesktopAppControllerTestAccess access(*controller);
    const QString key = QStringLiteral("pj_idvfz_uzgiaqmrop:guid-1");
    EXPECT_EQ(controller->rememberedVaultPasswordKey(), key);
    secure_store_.put(key, QStringLiteral("remembered"));
    auto *account = qobject_cast<vorlen::native::AccountModel *>(controller->account());
    // Counts how often the account model is emptied. Each signOut call raises it at once, whether
    // or not the sign-out goes through.
    QSignalSpy reset(account, &vorlen::native::AccountModel::resetOccurred);

    // Busy: refused, yet the account pages are already empty.
    access.set_auth(true, false, {}, true);
    EXPECT_FALSE(controller->signOut());
    EXPECT_EQ(reset.count(), 1);

    // A refused sign-out keeps the password.
    server_->script(QStringLiteral("auth.signOut"),
        ScriptedAgentServer::Answer::failure(QStringLiteral("failed"), QStringLiteral("No")));
    access.set_auth(false, false, {}, true);
    ASSERT_TRUE(controller->signOut());
    EXPECT_EQ(reset.count(), 2);
    EXPECT_EQ(controller->statusText(), QStringLiteral("Signing out"));
    // The key is taken when the sign-out starts and kept until the answer, because the session it
    // derives from can disappear in between.
    EXPECT_EQ(access.sign_out_key(), key);
    ASSERT_TRUE(wait_until([&] { return !controller->authBusy(); }));
    EXPECT_EQ(controller->authError(), QStringLiteral("No"));
    EXPECT_EQ(secure_store_.value(key), QStringLiteral("remembered"));

    // An answer whose result is not ok confirmed nothing: the password stays.
    for (const QJsonObject &result :
        { QJsonObject {}, QJsonObject { { QStringLiteral("ok"), false } } }) {
        server_->script(
            QStringLiteral("auth.signOut"), ScriptedAgentServer::Answer::success(result));
        access.set_auth(false, false, {}, true);
        ASSERT_TRUE(controller->signOut());
        // The request id is dropped once the answer has been handled, so the checks below see the
        // settled state.
        ASSERT_TRUE(wait_until([&] { return access.sign_out_id().isEmpty(); }));
        EXPECT_TRUE(access.sign_out_key().isEmpty());
        EXPECT_EQ(secure_store_.value(key), QStringLiteral("remembered"));
    }

    // Held: the password stays until the agent's ok, under the key taken before the request.
    access.set_auth(false, false, {}, true);
    server_->script(QStringLiteral("auth.signOut"), ScriptedAgentServer::Answer::held());
    ASSERT_TRUE(controller->signOut());
    const QString id = access.sign_out_id();
    // The fourth sign-out request: one was refused, two were answered without ok, and this one is
    // held.
    ASSERT_TRUE(wait_until(
        [&] { return server_->requests_for(QStringLiteral("auth.signOut")).size() == 4; }));
    // Without a session the controller can no longer derive a key. The removal below therefore
    // works only if it uses the key captured at the start.
    resolver.set_active_session_override(std::nullopt);
    EXPECT_TRUE(controller->rememberedVaultPasswordKey().isEmpty());
    EXPECT_EQ(secure_store_.value(key), QStringLiteral("remembered"));
    ASSERT_TRUE(server_->complete(server_->requests_for(QStringLiteral("auth.signOut")).last().id,
        ScriptedAgentServer::Answer::success(QJsonObject { { QStringLiteral("ok"), true } })));
    ASSERT_TRUE(wait_until([&] { return !secure_store_.value(key).has_value(); }));
    EXPECT_TRUE(access.sign_out_key().isEmpty());
    EXPECT_TRUE(access.sign_out_id().isEmpty());
    // The id was read while the request was pending. If it had been empty then, the emptiness
    // check above would prove nothing.
    EXPECT_FALSE(id.isEmpty());
}

TEST_F(AuthFixture, VerificationLinkAndAccountPagesOpenOnlyAllowedUrls)
{
    UrlRecorder recorder;
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    // Without a challenge there is no address to open, so the recorder stays empty.
    controller->openVerificationLink();
    EXPECT_TRUE(recorder.opened.isEmpty());

    access.set_auth(false, false, kChallenge, false);
    controller->openVerificationLink();
    EXPECT_EQ(recorder.opened, QList<QUrl> { kChallenge });
    EXPECT_EQ(controller->statusText(), QStringLiteral("Complete browser check"));
    EXPECT_FALSE(controller->verificationFallbackVisible());

    // Host and path start like those of the challenge, so the scheme is what gets this link
    // refused. The fallback then becomes visible and the user can continue by hand.
    access.set_auth(false, false, QUrl(QStringLiteral("http://web.example.test/verify")), false);
    controller->openVerificationLink();
    EXPECT_EQ(recorder.opened.size(), 1) << "a plain-http link is refused";
    EXPECT_EQ(controller->statusText(), QStringLiteral("Open browser verification"));
    EXPECT_TRUE(controller->verificationFallbackVisible());
    EXPECT_EQ(controller->authError(),
        QStringLiteral("Could not open your browser. Use the verification link to continue."));

    // Drops the challenge opened above, so the list below holds just the six pages.
    recorder.opened.clear();
    controller->openBilling();
    controller->openAccountSettings();
    controller->openRegistration();
    controller->openAccountRecovery();
    controller->openVerificationHelp();
    controller->openDesktopGuide();
    // Path and query are compared without scheme or host. Billing and account settings share
    // "/dash", which is why it is expected twice.
    QStringList paths;
    for (const QUrl &url : recorder.opened)
        paths.append(url.path() + (url.hasQuery() ? QLatin1Char('?') + url.query() : QString()));
    EXPECT_EQ(paths,
        (QStringList { QStringLiteral("/dash"), QStringLiteral("/dash"),
            QStringLiteral("/auth?mode=register"), QStringLiteral("/auth-reset"),
            QStringLiteral("/verification"), QStringLiteral("/desktop-guide") }));
}

// "Could not open registration" is news until the prompt's interval passes, a page opens or
// the sign-in is cancelled (every close of the dialog); it never greets a later sign-in.
TEST_F(AuthFixture, PageOpenFailureLeavesTheStatusLine)
{
    UrlRecorder recorder;
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    // Provokes the failure by giving the controller a plain http base, which is refused before any
    // handler is called. The https base is restored afterwards so that later pages can open.
    const auto fail_registration = [&] {
        access.set_web_base(QUrl(QStringLiteral("http://web.example.test")));
        controller->openRegistration();
        EXPECT_EQ(controller->statusText(), QStringLiteral("Could not open registration"));
        // Refused, the address is not offered to open by hand either.
        EXPECT_EQ(controller->browserFailureUrl(), QString());
        access.set_web_base(QUrl(QStringLiteral("https://web.example.test")));
    };

    fail_registration();
    EXPECT_TRUE(recorder.opened.isEmpty());
    EXPECT_TRUE(access.prompt_timer_running());
    controller->cancelSignIn();
    EXPECT_EQ(controller->statusText(), QStringLiteral("Signed out"));

    fail_registration();
    controller->openAccountRecovery();
    // A count of one shows that the two refused registrations did not reach the recorder.
    EXPECT_EQ(recorder.opened.size(), 1);
    EXPECT_EQ(controller->statusText(), QStringLiteral("Signed out"));

    // Shortens the interval to a millisecond, so the real timer runs out within the wait below.
    access.set_prompt_ms(1);
    fail_registration();
    // Attached after the failure has been announced, so the wait is ended by the change that the
    // timer makes.
    QSignalSpy status(controller.get(), &DesktopAppController::statusTextChanged);
    ASSERT_TRUE(status.wait(5000));
    EXPECT_EQ(controller->statusText(), QStringLiteral("Signed out"));

    // A status written since is not the failure's to clear.
    fail_registration();
    controller->signIn(QStringLiteral("ada"), QStringLiteral("secret"), true);
    const QString signing = controller->statusText();
    EXPECT_NE(signing, QStringLiteral("Could not open registration"));
    // Ends the prompt as its timer would. The status now belongs to the sign-in, so it must
    // survive.
    access.hide_prompt();
    EXPECT_EQ(controller->statusText(), signing);
}

// No browser to hand: the handler for https is a method that does not exist, so opening a page
// fails the way it does on a desktop without one.
class NoBrowser
{
public:
    // Qt keeps one handler per scheme and stores the receiver as a plain pointer, so target_ has
    // to live as long as the registration.
    NoBrowser() { QDesktopServices::setUrlHandler(QStringLiteral("https"), &target_, "noBrowserHere"); }
    // The destructor's body runs before target_ is destroyed, so Qt is not left with a dangling
    // receiver.
    ~NoBrowser() { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }

private:
    QObject target_;
};

// Where no browser starts, the address that was tried is offered beside "Could not open …" for
// the user to copy, only while that failure is the news; a refused address is never offered
// (PageOpenFailureLeavesTheStatusLine).
TEST_F(AuthFixture, PageNoBrowserOpenedOffersTheAddressTried)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    QSignalSpy status(controller.get(), &DesktopAppController::statusTextChanged);
    const struct
    {
        // The page openers share one signature, so the table can hold member pointers instead of
        // wrapped calls.
        void (DesktopAppController::*open)();
        const char *failure;
        const char *address;
    } pages[] = {
        { &DesktopAppController::openRegistration, "Could not open registration",
            "https://web.example.test/auth?mode=register" },
        { &DesktopAppController::openBilling, "Could not open billing", "https://web.example.test/dash" },
        { &DesktopAppController::openDesktopGuide, "Could not open desktop guide",
            "https://web.example.test/desktop-guide" },
        { &DesktopAppController::openVerificationHelp, "Could not open verification help",
            "https://web.example.test/verification" },
    };
    {
        // Limits the broken handler to this block. The same short scopes are used below, so that
        // UrlRecorder can take over once they have ended.
        NoBrowser none;
        for (const auto &page : pages) {
            // The pages fail one after another while an older failure is still showing, so each
            // has to announce its own change of status, not just the first.
            const int before = status.count();
            (controller.get()->*page.open)();
            EXPECT_EQ(controller->statusText(), QString::fromUtf8(page.failure));
            EXPECT_EQ(controller->browserFailureUrl(), QString::fromUtf8(page.address));
            EXPECT_GT(status.count(), before) << page.failure;
        }
    }

    // The failure gone, so is its address: its interval over, or the sign-in cancelled.
    access.hide_prompt();
    EXPECT_EQ(controller->statusText(), QStringLiteral("Signed out"));
    EXPECT_EQ(controller->browserFailureUrl(), QString());
    {
        NoBrowser none;
        controller->openRegistration();
    }
    // Makes sure there is an address to lose, or the check after the cancel would pass without
    // testing anything.
    ASSERT_FALSE(controller->browserFailureUrl().isEmpty());
    controller->cancelSignIn();
    EXPECT_EQ(controller->browserFailureUrl(), QString());

    // A status written since is not the failure's: no address beside it.
    {
        NoBrowser none;
        controller->openBilling();
    }
    controller->signIn(QStringLiteral("ada"), QStringLiteral("secret"), true);
    EXPECT_NE(controller->statusText(), QStringLiteral("Could not open billing"));
    EXPECT_EQ(controller->browserFailureUrl(), QString());

    // A page that opens takes the old failure's address with it.
    {
        NoBrowser none;
        controller->openDesktopGuide();
    }
    // Created once the last NoBrowser is gone, so this time the page opens.
    UrlRecorder recorder;
    controller->openDesktopGuide();
    EXPECT_EQ(recorder.opened.size(), 1);
    EXPECT_EQ(controller->browserFailureUrl(), QString());
}

TEST_F(AuthFixture, RecoveryCodePropertiesStayEmptyUntilFirstUse)
{
    auto controller = make(DesktopAgentStartupResult {});
    EXPECT_FALSE(controller->recoveryCodesExportBusy());
    EXPECT_TRUE(controller->recoveryCodesMessage().isEmpty());
    EXPECT_FALSE(controller->recoveryCodesActionError());
    // Attached after the first reads, so the single signal counted below belongs to the failed
    // copy.
    QSignalSpy changed(controller.get(), &DesktopAppController::recoveryCodesActionChanged);
    EXPECT_FALSE(controller->copyRecoveryCodes());
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(controller->recoveryCodesMessage(),
        QStringLiteral("No recovery codes are available to copy."));
    EXPECT_TRUE(controller->recoveryCodesActionError());
    // Returns nothing, so the changed message is the sign that it was refused. It also shows that
    // a new action replaces the previous action's message.
    controller->downloadRecoveryCodes();
    EXPECT_EQ(controller->recoveryCodesMessage(),
        QStringLiteral("No recovery codes are available to download."));
}

} // namespace desktop_app_controller_auth_test
