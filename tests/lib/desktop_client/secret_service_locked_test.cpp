// Runs inside the test keyring session; locks the default collection, which cannot be
// unlocked again without a prompt, so it has this executable to itself.
#include "desktop_client/secure_store.h"
#include "support/secure_store_expectations.h"

#include <gtest/gtest.h>

#include <QProcess>

using namespace vorlen::desktop;

namespace {

TEST(SecretServiceSecureStore, LockedCollectionFailsWithoutPrompting)
{
    auto store = make_platform_secure_store(QStringLiteral("VorlenFileDesktop.locked"), 3500);
    ASSERT_TRUE(store->write_text(QStringLiteral("vf_sid"), QStringLiteral("cookie"), nullptr));

    QProcess lock;
    lock.start(QStringLiteral("dbus-send"),
               {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                QStringLiteral("--dest=org.freedesktop.secrets"),
                QStringLiteral("/org/freedesktop/secrets"),
                QStringLiteral("org.freedesktop.Secret.Service.Lock"),
                QStringLiteral("array:objpath:/org/freedesktop/secrets/aliases/default,"
                               "/org/freedesktop/secrets/collection/login")});
    ASSERT_TRUE(lock.waitForFinished(10000));
    ASSERT_EQ(lock.exitCode(), 0) << lock.readAllStandardError().toStdString();

    vorlen::test::expect_every_secure_store_operation_fails(
        *store, QStringLiteral("Secure store interaction is not allowed (OSStatus -25308)"));
}

} // namespace
