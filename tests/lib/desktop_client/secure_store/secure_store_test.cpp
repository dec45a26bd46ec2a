// Unit tests of the secure-store layer. This executable runs with a session bus address that
// leads nowhere, so the Secret Service store shows how it fails without a service.
#include "desktop_client/secure_store/desktop_ipc_auth_secret.h"
#include "desktop_client/secure_store/ipc_auth_secret_codec.h"
#include "desktop_client/secure_store/secret_service_secure_store.h"
#include "support/in_memory_secure_store.h"
#include "support/secure_store_expectations.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace secure_store_test {

using namespace vorlen::desktop;
using vorlen::test::InMemorySecureStore;

TEST(IpcAuthSecretCodec, EncodesUrlSafeWithoutPaddingAndDecodesLeniently)
{
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters. Padded base64
    // would add one '=' to reach 44, so the exact length also shows that the padding is gone.
    const QByteArray secret = ipc::generate_ipc_auth_secret();
    ASSERT_TRUE(ipc::ipc_auth_secret_is_valid(secret));
    // Validity alone would also hold for a generator that gave the same bytes each time, so two
    // results are compared.
    EXPECT_NE(secret, ipc::generate_ipc_auth_secret());
    const QString text = ipc::encode_ipc_auth_secret(secret);
    EXPECT_EQ(text.size(), 43);
    EXPECT_FALSE(text.contains('=') || text.contains('+') || text.contains('/'));

    EXPECT_EQ(ipc::decode_ipc_auth_secret(text), secret);
    EXPECT_EQ(ipc::decode_ipc_auth_secret(QStringLiteral(" \t") + text + QStringLiteral("\n")),
              secret);
    // One '=' completes the 44-character padded form, which the decoder has to accept as the same
    // secret.
    EXPECT_EQ(ipc::decode_ipc_auth_secret(text + QStringLiteral("=")), secret);
    // 42 characters hold 252 bits, which is only 31 whole bytes. Whether the decoder then gives a
    // short result or an empty one, the validity check has to refuse it.
    EXPECT_FALSE(ipc::ipc_auth_secret_is_valid(ipc::decode_ipc_auth_secret(text.left(42))));
    EXPECT_TRUE(ipc::decode_ipc_auth_secret(QStringLiteral("   ")).isEmpty());

    // Fixed vector: bytes 0..31.
    QByteArray counting;
    for (int i = 0; i < 32; ++i)
        counting.append(static_cast<char>(i));
    // The first three bytes 0, 1, 2 split into the 6-bit values 0, 0, 4, 2 and give "AAEC". The
    // last two, 30 and 31, give 7, 33, 60 and so "Hh8", the short group that goes unpadded.
    EXPECT_EQ(ipc::encode_ipc_auth_secret(counting),
              QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"));
    // One byte on either side of 32: a secret has to match the length exactly, so a longer one is
    // refused as well.
    EXPECT_FALSE(ipc::ipc_auth_secret_is_valid(QByteArray(31, 'a')));
    EXPECT_FALSE(ipc::ipc_auth_secret_is_valid(QByteArray(33, 'a')));
}

TEST(SecureStoreServiceName, FollowsTheProfile)
{
    // The profile is trimmed first, so " work " gives the suffix ".work", while a blank profile
    // and "default" share the bare name. A leading "config-" turns into "config.", even with
    // nothing after it. The match is case-sensitive: "Config-x" keeps its dash.
    const struct
    {
        const char *profile;
        const char *service;
    } cases[] = {
        {"", "VorlenFileDesktop"},
        {"   ", "VorlenFileDesktop"},
        {"default", "VorlenFileDesktop"},
        {" work ", "VorlenFileDesktop.work"},
        {"config-abc", "VorlenFileDesktop.config.abc"},
        {"Config-x", "VorlenFileDesktop.Config-x"},
        {"config-", "VorlenFileDesktop.config."},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(desktop_secure_store_service_name(QString::fromUtf8(c.profile)),
                  QString::fromUtf8(c.service))
            << c.profile;
    }
}

TEST(SecretServiceSecureStore, SlowThresholdOutsideItsRangeBecomesTheDefault)
{
    // Both ends, 500 and 120000, belong to the range. A value outside is replaced, not clamped:
    // 499 becomes 3500 and not the nearer 500.
    const struct
    {
        int given;
        int kept;
    } cases[] = {{499, 3500}, {500, 500}, {120000, 120000}, {120001, 3500}, {-1, 3500}};
    for (const auto &c : cases)
        EXPECT_EQ(SecretServiceSecureStore(QStringLiteral("s"), c.given).slow_threshold_ms(), c.kept);
}

TEST(SecretServiceSecureStore, ErrorTextsCarryTheStatus)
{
    EXPECT_EQ(security_error_text(-25308),
              QStringLiteral("Secure store interaction is not allowed (OSStatus -25308)"));
    EXPECT_EQ(security_error_text(-25291),
              QStringLiteral("Secure store is not available (OSStatus -25291)"));
    EXPECT_EQ(security_error_text(-26275),
              QStringLiteral("Secure store data could not be decoded (OSStatus -26275)"));
    // A text passed in takes the place of the fixed wording, and the status is still appended.
    EXPECT_EQ(security_error_text(-2070, QStringLiteral("Bus said no")),
              QStringLiteral("Bus said no (OSStatus -2070)"));
    // The bare message has no status suffix, and -1 gets the general wording.
    EXPECT_EQ(security_error_message(-1), QStringLiteral("Secure store operation failed"));
}

// Nothing to grant on the Secret Service: it succeeds even here, where no bus exists.
TEST(SecretServiceSecureStore, SharedIpcAccessHasNothingToGrant)
{
    SecretServiceSecureStore store(QStringLiteral("VorlenFileDesktop.nobus"), 3500);
    // Starts with old text so that the check below proves that success clears it.
    QString error = QStringLiteral("earlier failure");
    EXPECT_TRUE(store.prepare_shared_ipc_access(&error, true));
    EXPECT_TRUE(error.isEmpty());
    // The error pointer is optional, and the flag makes no difference to the result.
    EXPECT_TRUE(store.prepare_shared_ipc_access(nullptr, false));
}

TEST(SecretServiceSecureStore, WithoutASecretServiceEveryOperationFailsAsNotAvailable)
{
    auto store = make_platform_secure_store(QStringLiteral("VorlenFileDesktop.nobus"), 3500);
    // The helper takes the store by reference, so a null result has to stop the test before it is
    // dereferenced.
    ASSERT_TRUE(store);
    vorlen::test::expect_every_secure_store_operation_fails(
        *store, QStringLiteral("Secure store is not available (OSStatus -25291)"));
}

// ---------------------------------------------------------------------------------------------
// IPC secret custody on the in-memory store.

TEST(DesktopIpcAuthSecret, NoStore)
{
    QString error;
    EXPECT_TRUE(load_or_create_desktop_ipc_auth_secret(nullptr, &error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("No secure store configured"));
    // The key is pinned as a literal because a secret saved under it would no longer be found if
    // the key changed.
    EXPECT_EQ(desktop_ipc_auth_secret_ref(), QStringLiteral("yhg_xdwo_vix.t6"));
}

TEST(DesktopIpcAuthSecret, FailedReadCreatesNothing)
{
    InMemorySecureStore store;
    store.fail(InMemorySecureStore::Operation::read, QStringLiteral("Keyring is locked"));
    QString error;
    // A failed read does not mean that no secret exists. Creating one here could replace a secret
    // that is merely unreadable for now, so the call has to stop before any write, with the
    // store's error passed on unchanged.
    EXPECT_TRUE(load_or_create_desktop_ipc_auth_secret(&store, &error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("Keyring is locked"));
    EXPECT_EQ(store.calls(InMemorySecureStore::Operation::write), 0);
    EXPECT_TRUE(store.keys().isEmpty());
}

TEST(DesktopIpcAuthSecret, FailedWriteReturnsNoSecret)
{
    InMemorySecureStore store;
    store.fail(InMemorySecureStore::Operation::write, QStringLiteral("Disk full"));
    QString error;
    // The read finds nothing, so a new secret is made, but it could not be saved. Handing it out
    // would leave the caller with a secret that no later call could load, hence the empty result.
    EXPECT_TRUE(load_or_create_desktop_ipc_auth_secret(&store, &error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("Disk full"));
}

TEST(DesktopIpcAuthSecret, OtherStoresReturnTheWrittenSecretWithoutRereading)
{
    InMemorySecureStore store;
    QString error = QStringLiteral("stale");
    const QByteArray secret = load_or_create_desktop_ipc_auth_secret(&store, &error);
    ASSERT_EQ(secret.size(), 32);
    EXPECT_TRUE(error.isEmpty());
    // The single read is the look-up that finds no entry. The write is not followed by a second
    // one, and the returned bytes are those just generated.
    EXPECT_EQ(store.calls(InMemorySecureStore::Operation::read), 1);
    // The store holds the 43-character text, not the 32 raw bytes.
    EXPECT_EQ(store.value(desktop_ipc_auth_secret_ref()), ipc::encode_ipc_auth_secret(secret));
}

TEST(InMemorySecureStore, FaultsAreCountedAndChangeNothing)
{
    InMemorySecureStore store;
    store.put(QStringLiteral("a"), QStringLiteral("1"));
    // The last argument is how many calls fail: two removals are refused and the third goes
    // through. The call counter includes the refused ones, so it ends at 3.
    store.fail(InMemorySecureStore::Operation::remove, QStringLiteral("no"), 2);
    QString error;
    EXPECT_FALSE(store.remove(QStringLiteral("a"), &error));
    EXPECT_FALSE(store.remove(QStringLiteral("a"), &error));
    EXPECT_EQ(error, QStringLiteral("no"));
    EXPECT_TRUE(store.remove(QStringLiteral("a"), &error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(store.calls(InMemorySecureStore::Operation::remove), 3);

    store.set_key_listing_supported(false);
    EXPECT_FALSE(store.supports_key_listing());
    // No value, as opposed to an empty list, tells a store that cannot list its keys from one that
    // has none. The error was empty after the last removal, so its text comes from this call.
    EXPECT_EQ(store.keys_with_prefix(QString(), &error), std::nullopt);
    EXPECT_FALSE(error.isEmpty());
}

// A fault a hook arms for the call it runs before is that call's: another thread's call that
// comes in between, here one started from the hook itself, is not failed in its place.
TEST(InMemorySecureStore, AFaultArmedInAHookFailsThatCallNotAnotherThreads)
{
    using Op = InMemorySecureStore::Operation;
    InMemorySecureStore store;
    store.put(QStringLiteral("mine"), QStringLiteral("1"));
    store.put(QStringLiteral("other"), QStringLiteral("2"));
    std::optional<QString> other;
    store.set_before_operation([&](Op op, const QString &key) {
        // Lets the rival's read of "other" pass. Otherwise that read would arm a fault and start a
        // further thread in turn.
        if (op != Op::read || key != QLatin1String("mine"))
            return;
        // Armed without a count, the fault is used up by one call, as the final read shows.
        store.fail(Op::read, QStringLiteral("refused"));
        std::thread rival([&] {
            QString rival_error;
            other = store.read_text(QStringLiteral("other"), &rival_error);
        });
        // Joining inside the hook makes the rival finish before the read of "mine" goes on, which
        // fixes the order and completes the write to the captured result before it is checked. It
        // also means that the store must not hold a lock the rival needs while the hook runs, or
        // the join would never return.
        rival.join();
    });
    QString error;
    EXPECT_EQ(store.read_text(QStringLiteral("mine"), &error), std::nullopt);
    EXPECT_EQ(error, QStringLiteral("refused"));
    EXPECT_EQ(other, std::optional<QString>(QStringLiteral("2")));
    // Spent on its call: the next read goes through.
    store.set_before_operation({});
    // With the hook still set, this read would arm a new fault for itself. The value "1" also
    // shows that the refused read left the entry alone.
    EXPECT_EQ(store.read_text(QStringLiteral("mine"), &error), std::optional<QString>(QStringLiteral("1")));
}

} // namespace secure_store_test
