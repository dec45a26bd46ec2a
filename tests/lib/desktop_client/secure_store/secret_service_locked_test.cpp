// Runs inside the test keyring session; takes the default collection away and locks it,
// which cannot be undone without a prompt, so it has this executable to itself.
#include "desktop_client/secure_store/secure_store.h"
#include "support/secure_store_expectations.h"

#include <gtest/gtest.h>

#include <QProcess>

using namespace vorlen::desktop;

namespace {

void call_secret_service(const QString &method, const QStringList &arguments)
{
    QProcess call;
    call.start(QStringLiteral("dbus-send"),
               QStringList{QStringLiteral("--session"), QStringLiteral("--print-reply"),
                           QStringLiteral("--dest=org.freedesktop.secrets"),
                           QStringLiteral("/org/freedesktop/secrets"),
                           QStringLiteral("org.freedesktop.Secret.Service.") + method}
                   + arguments);
    ASSERT_TRUE(call.waitForFinished(10000));
    ASSERT_EQ(call.exitCode(), 0) << call.readAllStandardError().toStdString();
}

// Neither a missing default collection nor a locked one may raise a dialog: both fail.
TEST(SecretServiceSecureStore, MissingOrLockedDefaultCollectionFailsWithoutPrompting)
{
    auto store = make_platform_secure_store(QStringLiteral("VorlenFileDesktop.locked"), 3500);
    ASSERT_TRUE(store->write_text(QStringLiteral("vf_sid"), QStringLiteral("cookie"), nullptr));
    const QString not_allowed =
        QStringLiteral("Secure store interaction is not allowed (OSStatus -25308)");

    const QString login = QStringLiteral("objpath:/org/freedesktop/secrets/collection/login");
    call_secret_service(QStringLiteral("SetAlias"),
                        {QStringLiteral("string:default"), QStringLiteral("objpath:/")});
    vorlen::test::expect_every_secure_store_operation_fails(*store, not_allowed);
    call_secret_service(QStringLiteral("SetAlias"), {QStringLiteral("string:default"), login});
    EXPECT_EQ(store->read_text(QStringLiteral("vf_sid"), nullptr), QStringLiteral("cookie"));

    // A locked collection cannot be unlocked again without a prompt: this comes last.
    call_secret_service(QStringLiteral("Lock"),
                        {QStringLiteral("array:objpath:/org/freedesktop/secrets/collection/login")});
    vorlen::test::expect_every_secure_store_operation_fails(*store, not_allowed);
}

} // namespace
