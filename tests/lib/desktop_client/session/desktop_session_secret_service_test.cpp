/*
 * Signs in through one client, hands the cookie to a second that saves it in the platform's secure
 * store, then restores, validates and logs out through a third. The clients share the resolver's
 * state database and the keyring entry, so each step depends on the one before it.
 */
#include "lib/desktop_client/session/desktop_session_test_support.h"

#include "desktop_client/secure_store/secure_store.h"
#include "support/qt_gtest_printers.h"

#include <QCoreApplication>

namespace vorlen::desktop {
namespace {

using SecretServiceSignInTest = testing::DesktopSessionFixture;

// The whole custody road on the real Secret Service: sign in, keep the cookie, restore it in
// a new process's worth of objects, sign out.
TEST_F(SecretServiceSignInTest, CookieSurvivesInTheKeyringUntilLogout)
{
    devservice::DevAccount account;
    account.username = QStringLiteral("erin");
    account.email = QStringLiteral("erin@example.test");
    account.password = QStringLiteral("erin-password");
    // US is also the bootstrap region, so the first sign-in succeeds without a WrongVertical
    // round.
    account.home_vertical = QStringLiteral("US");
    host.service().add_account(account);
    // Lets the sign-in below pass with an empty challenge id.
    host.service().set_require_desktop_login_challenge(false);

    // The process id keeps the entries of parallel runs apart.
    const QString service = QStringLiteral("VorlenFileDesktop.test.session.%1")
                                .arg(QCoreApplication::applicationPid());
    DesktopSessionClient client(resolver.get(), nullptr, nullptr);
    const LoginResult result
        = client.login({ account.username, account.password, true, QString() });
    ASSERT_EQ(result.status, LoginStatus::Success) << result.error.toStdString();

    QString error;
    {
        const auto store = make_platform_secure_store(service, 5000);
        DesktopSessionClient agent(resolver.get(), store.get(), nullptr);
        ASSERT_TRUE(agent.adopt_rotated_session_cookie(result.session_cookie, &error, true))
            << error.toStdString();
    }
    // A fresh store object: the earlier one ended with its scope, so the cookie must come from the
    // keyring.
    const auto store = make_platform_secure_store(service, 5000);
    DesktopSessionClient restored(resolver.get(), store.get(), nullptr);
    ASSERT_TRUE(restored.restore_session(&error)) << error.toStdString();
    EXPECT_EQ(restored.session_cookie(), result.session_cookie);
    EXPECT_TRUE(restored.validate_session().ok);

    EXPECT_TRUE(restored.logout(&error)) << error.toStdString();
    // An empty error tells a deleted entry from a failed read.
    EXPECT_FALSE(store->read_text(restored.current_session_secure_store_key(), &error));
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
}

} // namespace
} // namespace vorlen::desktop
