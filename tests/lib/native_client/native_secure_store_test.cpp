/*
 * Checks the syntax of secure-store keys and the in-memory store's write, read and remove. One
 * test takes a key through overwriting, removal and an empty value, and another shows that refused
 * keys leave an entry alone. A missing key and a bad key both read as an empty optional; only the
 * bad key sets an error.
 */
#include "native_client/in_memory_native_secure_store.h"

#include "support/qt_gtest_printers.h"

#include <gtest/gtest.h>

namespace vorlen::native {
namespace {

TEST(NativeSecureStoreKey, Syntax)
{
    // Length runs from 1 to 128, and punctuation that is fine later in a key is refused at its
    // start. The last row catches a pattern whose end anchor also matches before a final line
    // break.
    const struct
    {
        QString key;
        bool valid;
    } cases[] = {
        { QStringLiteral("a"), true },
        { QString(128, QLatin1Char('k')), true },
        { QString(129, QLatin1Char('k')), false },
        { QString(), false },
        { QStringLiteral(".a"), false },
        { QStringLiteral("_a"), false },
        { QStringLiteral(":a"), false },
        { QStringLiteral("-a"), false },
        { QStringLiteral("a:b-c_d.e"), true },
        { QStringLiteral("mobile.session.eu-1.3f2a"), true },
        { QStringLiteral("a b"), false },
        { QStringLiteral("a/b"), false },
        { QStringLiteral("caf\u00e9"), false },
        { QStringLiteral("a\nb"), false },
        { QStringLiteral("ab\n"), false },
    };
    for (const auto &c : cases)
        EXPECT_EQ(native_secure_store_key_is_valid(c.key), c.valid) << c.key.toStdString();
}

TEST(InMemoryNativeSecureStore, WriteReadRemove)
{
    InMemoryNativeSecureStore store;
    // Starts non-empty, so the check after the write proves that success clears old text.
    QString error = QStringLiteral("stale");
    ASSERT_TRUE(store.write_text(QStringLiteral("k"), QStringLiteral("one"), &error));
    EXPECT_TRUE(error.isEmpty());
    ASSERT_TRUE(store.write_text(QStringLiteral("k"), QStringLiteral("two"), nullptr));
    EXPECT_EQ(store.read_text(QStringLiteral("k"), nullptr), QStringLiteral("two"));
    ASSERT_TRUE(store.remove(QStringLiteral("k"), nullptr));
    error = QStringLiteral("stale");
    EXPECT_FALSE(store.read_text(QStringLiteral("k"), &error).has_value());
    EXPECT_TRUE(error.isEmpty());
    // Removing an absent key succeeds.
    EXPECT_TRUE(store.remove(QStringLiteral("k"), nullptr));
    ASSERT_TRUE(store.write_text(QStringLiteral("empty"), QString(), nullptr));
    // An optional without a value never equals a QString, so this tells a stored empty text from a
    // missing one.
    EXPECT_EQ(store.read_text(QStringLiteral("empty"), nullptr), QString());
}

TEST(InMemoryNativeSecureStore, InvalidKeyChangesNothing)
{
    InMemoryNativeSecureStore store;
    ASSERT_TRUE(store.write_text(QStringLiteral("a.b"), QStringLiteral("v"), nullptr));
    QString error;
    EXPECT_FALSE(store.write_text(QStringLiteral(".a.b"), QStringLiteral("x"), &error));
    EXPECT_EQ(error, QStringLiteral("Invalid secure-store key"));
    error.clear();
    EXPECT_FALSE(store.read_text(QStringLiteral("a b"), &error).has_value());
    EXPECT_EQ(error, QStringLiteral("Invalid secure-store key"));
    error.clear();
    EXPECT_FALSE(store.remove(QStringLiteral("a.b "), &error));
    EXPECT_EQ(error, QStringLiteral("Invalid secure-store key"));
    // The refused keys resemble this one, so trimming or repairing them could have reached the
    // entry.
    EXPECT_EQ(store.read_text(QStringLiteral("a.b"), nullptr), QStringLiteral("v"));
}

} // namespace
} // namespace vorlen::native
