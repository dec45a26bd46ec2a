/*
 * Calls each store operation once, then the IPC secret loader on the same store, and checks both
 * the returned failure value and the exact error text. One error string serves all five calls and
 * is cleared between them, as text left by one failure would satisfy the next comparison.
 */
#include "support/secure_store_expectations.h"

#include "desktop_client/secure_store/desktop_ipc_auth_secret.h"

#include <gtest/gtest.h>

namespace vorlen::test {

void expect_every_secure_store_operation_fails(desktop::SecureStore &store,
                                               const QString &expected_error)
{
    const std::string expected = expected_error.toStdString();
    QString error;
    EXPECT_FALSE(store.write_text(QStringLiteral("other"), QStringLiteral("v"), &error));
    EXPECT_EQ(error.toStdString(), expected) << "write";
    error.clear();
    EXPECT_EQ(store.read_text(QStringLiteral("vf_sid"), &error), std::nullopt);
    EXPECT_EQ(error.toStdString(), expected) << "read";
    error.clear();
    EXPECT_FALSE(store.remove(QStringLiteral("vf_sid"), &error));
    EXPECT_EQ(error.toStdString(), expected) << "remove";
    error.clear();
    // The empty prefix matches every key; nullopt, not an empty list, marks the failure.
    EXPECT_EQ(store.keys_with_prefix(QString(), &error), std::nullopt);
    EXPECT_EQ(error.toStdString(), expected) << "list";
    error.clear();
    EXPECT_TRUE(desktop::load_or_create_desktop_ipc_auth_secret(&store, &error).isEmpty());
    EXPECT_EQ(error.toStdString(), expected) << "IPC secret custody";
}

} // namespace vorlen::test
