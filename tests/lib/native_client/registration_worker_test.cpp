/*
 * Drives a RegistrationWorker against a development service, from sign-up through the browser
 * check and e-mail verification to completion, timeout, expiry or cancellation. The fixture
 * records the worker's progress signals and the requested browser address, and the tests perform
 * the outside steps by opening that address or changing state in the service. Deadlines follow the
 * fake clock in now, while polling runs on a real 5 ms interval, so the event loop must run before
 * the worker can notice a change.
 */
#include "devservice/core/dev_service_host.h"
#include "native_client/registration_worker.h"
#include "native_client/serialized_http_client.h"

#include "support/qt_gtest_printers.h"

#include <QNetworkRequest>
#include <QSignalSpy>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace vorlen::native {
namespace {

using devservice::DevServiceHost;

class RegistrationWorkerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        // The lambda reads now on each call, so a test moves time by adding to it. The unit is
        // seconds.
        worker.set_clock_for_testing([this] { return now; });
        worker.set_poll_interval_for_testing(5);
        // start() can report progress before it returns, so the connections have to exist before a
        // test calls it.
        QObject::connect(&worker, &RegistrationWorker::progress, [this](const QString &state,
                                                                     const QString &message) {
            states.append(state);
            messages.append(message);
        });
        QObject::connect(&worker, &RegistrationWorker::browserRequested,
            [this](const QUrl &url) { browser_url = url; });
    }

    // Stands in for the user's browser.
    void open_browser()
    {
        // A client of its own makes the visit, apart from the worker's session. A failed ASSERT
        // leaves only this helper, not the calling test.
        SerializedHttpClient browser;
        ASSERT_EQ(browser.get(QNetworkRequest(browser_url), 5000, -1).http_status, 200);
    }

    void start()
    {
        worker.start(host.base_url(), QStringLiteral("newbie"), QStringLiteral("newbie@example.test"),
            QStringLiteral("long enough password"));
    }

    bool wait_for_state(const QString &state)
    {
        // At most 200 waits of 50 ms, about 10 s. Waiting on the spy runs the event loop that
        // polling needs, and a signal for another state just starts the next round. The list is
        // never cleared, so a state seen earlier in the test counts at once.
        for (int i = 0; i < 200 && !states.contains(state); ++i)
            QSignalSpy(&worker, &RegistrationWorker::progress).wait(50);
        return states.contains(state);
    }

    // Declared before the worker and so destroyed after it, which keeps the service up for the
    // worker's whole life.
    DevServiceHost host;
    // Shared with the worker, and declared first because the worker's initializer reads it.
    // cancel() sets it to false.
    std::shared_ptr<std::atomic_bool> running = std::make_shared<std::atomic_bool>(true);
    RegistrationWorker worker { running };
    std::int64_t now = 1'000'000;
    QStringList states;
    QStringList messages;
    QUrl browser_url;
};

TEST_F(RegistrationWorkerTest, RunsToCompletionAndSignsTheTemporarySessionOut)
{
    QSignalSpy finished(&worker, &RegistrationWorker::finished);
    start();
    // The test has not waited yet, so this state was reported before start() returned.
    ASSERT_EQ(states, QStringList { QStringLiteral("registration_browser") });
    ASSERT_TRUE(browser_url.isValid());
    open_browser();
    ASSERT_TRUE(wait_for_state(QStringLiteral("registration_email")));
    EXPECT_TRUE(worker.holds_secrets_for_testing()); // the session, not the password
    EXPECT_EQ(host.service().session_count(), 1);

    // While waiting for the e-mail: the window may resend, but not change the password.
    QSignalSpy results(&worker, &RegistrationWorker::accountResult);
    worker.accountCommand({ { QStringLiteral("id"), 4 },
        { QStringLiteral("operation"), QStringLiteral("verification.resend") } });
    ASSERT_EQ(results.size(), 1);
    EXPECT_TRUE(results.at(0).at(0).toJsonObject().value(QStringLiteral("ok")).toBool());
    worker.accountCommand({ { QStringLiteral("id"), 5 },
        { QStringLiteral("operation"), QStringLiteral("password") } });
    // The second result answers the second command, and it carries that command's id so that the
    // caller can match them.
    const QJsonObject refused = results.at(1).at(0).toJsonObject();
    EXPECT_EQ(refused.value(QStringLiteral("id")).toInt(), 5);
    EXPECT_EQ(refused.value(QStringLiteral("error")).toString(),
        QStringLiteral("Account verification is not ready."));

    // Changed only in the service; the worker learns of it by polling.
    ASSERT_TRUE(host.service().set_email_verified(QStringLiteral("newbie"), true));
    ASSERT_TRUE(wait_for_state(QStringLiteral("registration_complete")));
    EXPECT_EQ(finished.size(), 1);
    // The temporary session must be ended at the service, not merely forgotten by the worker.
    EXPECT_EQ(host.service().session_count(), 0);
    EXPECT_FALSE(host.service().requests_to(QStringLiteral("/api/v1/logout")).isEmpty());
}

TEST_F(RegistrationWorkerTest, BrowserCheckTimesOutAfterFiveMinutes)
{
    QSignalSpy finished(&worker, &RegistrationWorker::finished);
    start();
    // At 299 s the limit has not been reached, and the 30 ms wait leaves room for several polls to
    // fail wrongly. One second more makes exactly 300, which already counts as timed out.
    now += 299;
    QSignalSpy(&worker, &RegistrationWorker::progress).wait(30);
    EXPECT_FALSE(states.contains(QStringLiteral("registration_error")));
    now += 1;
    ASSERT_TRUE(wait_for_state(QStringLiteral("registration_error")));
    EXPECT_EQ(messages.last(),
        QStringLiteral("Verification timed out. Sign in to continue with an account already created."));
    EXPECT_EQ(finished.size(), 1);
}

TEST_F(RegistrationWorkerTest, EmailVerificationTimesOutAfterThirtyMinutes)
{
    start();
    open_browser();
    ASSERT_TRUE(wait_for_state(QStringLiteral("registration_email")));
    // 1799 s is far beyond the browser limit of 300 s, so that limit no longer applies in this
    // step. At 1800 s the e-mail limit is reached.
    now += 1799;
    QSignalSpy(&worker, &RegistrationWorker::progress).wait(30);
    EXPECT_FALSE(states.contains(QStringLiteral("registration_error")));
    now += 1;
    ASSERT_TRUE(wait_for_state(QStringLiteral("registration_error")));
    EXPECT_EQ(messages.last(),
        QStringLiteral("Verification timed out. Sign in to continue with an account already created."));
}

TEST_F(RegistrationWorkerTest, ExpiredChallengeFails)
{
    start();
    // The browser address is where the test can learn the challenge id.
    const QString id = QUrlQuery(browser_url.query()).queryItemValue(QStringLiteral("login_challenge_id"));
    ASSERT_TRUE(host.service().set_challenge_status(id, QStringLiteral("expired")));
    ASSERT_TRUE(wait_for_state(QStringLiteral("registration_error")));
    EXPECT_EQ(messages.last(), QStringLiteral("Browser verification expired. Start again."));
}

TEST_F(RegistrationWorkerTest, StoppedFlagAndCancelLeaveNothingBehind)
{
    running->store(false);
    QSignalSpy finished(&worker, &RegistrationWorker::finished);
    start();
    // With the flag down, start() finishes within the call and reports no progress.
    EXPECT_EQ(finished.size(), 1);
    EXPECT_TRUE(states.isEmpty());

    running->store(true);
    start();
    EXPECT_TRUE(worker.holds_secrets_for_testing());
    worker.cancel();
    EXPECT_FALSE(worker.holds_secrets_for_testing());
    EXPECT_FALSE(running->load());
    // Several poll intervals pass here, so polling left over from start() would show up as an
    // extra state.
    QSignalSpy(&worker, &RegistrationWorker::progress).wait(30);
    EXPECT_EQ(states, QStringList { QStringLiteral("registration_browser") });
}

} // namespace
} // namespace vorlen::native
