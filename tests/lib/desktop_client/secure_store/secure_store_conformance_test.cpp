// The same cases on the in-memory store and on the Secret Service store; this executable runs
// inside the test keyring session (with_test_keyring.sh).
#include "desktop_client/secure_store/desktop_ipc_auth_secret.h"
#include "desktop_client/secure_store/ipc_auth_secret_codec.h"
#include "desktop_client/secure_store/secret_service_secure_store.h"
#include "support/in_memory_secure_store.h"
#include "support/qt_gtest_printers.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

#include <functional>
#include <map>
#include <vector>

#include <unistd.h>
#include <memory>

using vorlen::desktop::SecureStore;
using namespace vorlen::desktop;

namespace {

// One parameter of the suite: the name ends up in the test's printed name, and the function builds
// a store object for whatever service it is given. Calling it twice with one service must give two
// objects over the same items, which the IPC secret test relies on.
struct StoreKind
{
    const char *name;
    std::function<std::unique_ptr<SecureStore>(const QString &service)> make;
};

// Builds the service name from the running test, so tests sharing one keyring do not see each
// other's items. A parametrised test's names contain slashes, which become dashes:
// Stores/SecureStoreConformance and WriteReadReplaceRemove/InMemory give
// VorlenFileDesktop.test.Stores-SecureStoreConformance.WriteReadReplaceRemove-InMemory. Two calls
// within one test give the same name. It must be called while a test runs, since gtest has no
// current test otherwise and the pointer is null.
QString unique_service()
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return QStringLiteral("VorlenFileDesktop.test.%1.%2")
        .arg(QString::fromLatin1(info->test_suite_name()).replace('/', '-'),
             QString::fromLatin1(info->name()).replace('/', '-'));
}

// A store object over shared in-memory items.
class StoreView final : public SecureStore
{
public:
    // Takes a share in the items, so destroying one view leaves them in place for the next view of
    // the same service.
    explicit StoreView(std::shared_ptr<SecureStore> items) : m_items(std::move(items)) {}
    bool write_text(const QString &key, const QString &value, QString *error) override
    {
        return m_items->write_text(key, value, error);
    }
    std::optional<QString> read_text(const QString &key, QString *error) override
    {
        return m_items->read_text(key, error);
    }
    bool remove(const QString &key, QString *error) override
    {
        return m_items->remove(key, error);
    }
    bool supports_key_listing() const override { return m_items->supports_key_listing(); }
    std::optional<QStringList> keys_with_prefix(const QString &prefix, QString *error) override
    {
        return m_items->keys_with_prefix(prefix, error);
    }

private:
    std::shared_ptr<SecureStore> m_items;
};

class SecureStoreConformance : public ::testing::TestWithParam<StoreKind>
{
protected:
    // Without a suffix, repeated calls reach the same service and therefore the same items. A
    // suffix gives a neighbouring service that must stay separate.
    std::unique_ptr<SecureStore> make(const QString &suffix = QString())
    {
        return GetParam().make(unique_service() + suffix);
    }
};

TEST_P(SecureStoreConformance, WriteReadReplaceRemove)
{
    auto store = make();
    // The error text starts out filled so that an empty one afterwards proves the store cleared it
    // on success, not merely that nothing was written to it. The same trick is used wherever a
    // test sets "stale".
    QString error = QStringLiteral("stale");
    ASSERT_TRUE(store->write_text(QStringLiteral("vf_sid:EU"), QStringLiteral("first"), &error));
    EXPECT_TRUE(error.isEmpty());
    ASSERT_TRUE(store->write_text(QStringLiteral("vf_sid:EU"), QStringLiteral("second"), &error));
    // The second write under the same key must replace the first value; both calls succeeding
    // would not show which one won.
    EXPECT_EQ(store->read_text(QStringLiteral("vf_sid:EU"), &error), QStringLiteral("second"));

    error = QStringLiteral("stale");
    EXPECT_TRUE(store->remove(QStringLiteral("vf_sid:EU"), &error));
    EXPECT_TRUE(error.isEmpty());
    error = QStringLiteral("stale");
    EXPECT_EQ(store->read_text(QStringLiteral("vf_sid:EU"), &error), std::nullopt);
    EXPECT_TRUE(error.isEmpty()) << "a missing item is not a failure";
    // Removing a key that is already gone counts as success, so callers may repeat a removal. The
    // next line checks the same for a key that was not there in the first place, with a null error
    // pointer.
    EXPECT_TRUE(store->remove(QStringLiteral("vf_sid:EU"), &error));
    EXPECT_TRUE(store->remove(QStringLiteral("never-written"), nullptr));
}

TEST_P(SecureStoreConformance, ValuesRoundTripExactly)
{
    auto store = make();
    // The values cover an empty string, blanks and a newline at the ends, characters outside
    // Latin-1 and a long text. They would show trimming, a lossy encoding or a cut-off length.
    const QString values[] = {
        QString(),
        QStringLiteral("  padded \n"),
        QStringLiteral("Grüße ✓ 日本"),
        QString(4096, QLatin1Char('x')),
    };
    for (const QString &value : values) {
        // All values go under one key, so each pass after the first also replaces a value of a
        // different length.
        ASSERT_TRUE(store->write_text(QStringLiteral("k"), value, nullptr));
        const auto read = store->read_text(QStringLiteral("k"), nullptr);
        // An empty value must come back as present. QString treats null and empty as equal, so
        // this check, not the comparison below it, separates a stored empty value from a missing
        // item.
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, value);
    }
}

TEST_P(SecureStoreConformance, ListsKeysByPrefixWithoutDuplicates)
{
    auto store = make();
    auto other = make(QStringLiteral(".other"));
    ASSERT_TRUE(store->supports_key_listing());
    for (const char *key : {"vf_vault_upload_bundle_key:a", "vf_vault_upload_bundle_key:b",
                            "vf_vault_upload_token:c", "vf_sid"}) {
        ASSERT_TRUE(store->write_text(QString::fromLatin1(key), QStringLiteral("v"), nullptr));
    }
    // Writes an existing key again: a store that added a second item instead of replacing the
    // first would now list this key twice.
    ASSERT_TRUE(store->write_text(QStringLiteral("vf_vault_upload_bundle_key:a"),
                                  QStringLiteral("again"), nullptr));
    // This key has the prefix searched for but belongs to another service, so it must not show up
    // in the listing.
    ASSERT_TRUE(other->write_text(QStringLiteral("vf_vault_upload_bundle_key:z"),
                                  QStringLiteral("v"), nullptr));

    QString error = QStringLiteral("stale");
    auto keys = store->keys_with_prefix(QStringLiteral("vf_vault_upload_bundle_key:"), &error);
    ASSERT_TRUE(keys.has_value());
    EXPECT_TRUE(error.isEmpty());
    // Sorted before comparing because the order of the listing is not part of what is tested.
    keys->sort();
    EXPECT_EQ(*keys, (QStringList{QStringLiteral("vf_vault_upload_bundle_key:a"),
                                  QStringLiteral("vf_vault_upload_bundle_key:b")}));

    keys = store->keys_with_prefix(QString(), &error);
    ASSERT_TRUE(keys.has_value());
    // An empty prefix matches all keys of the service: a, b, the token and vf_sid make four. The
    // rewritten key and the other service's key would each have raised the count.
    EXPECT_EQ(keys->size(), 4);
    keys = store->keys_with_prefix(QStringLiteral("VF_"), &error);
    ASSERT_TRUE(keys.has_value());
    EXPECT_TRUE(keys->isEmpty()) << "prefixes are case-sensitive";
}

TEST_P(SecureStoreConformance, IpcSecretIsCreatedOnceAndKeptAfterwards)
{
    auto store = make();
    QString error;
    const QByteArray first = load_or_create_desktop_ipc_auth_secret(store.get(), &error);
    ASSERT_EQ(first.size(), 32) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    const auto stored = store->read_text(desktop_ipc_auth_secret_ref(), nullptr);
    ASSERT_TRUE(stored.has_value());
    // The secret is kept as text: 32 bytes are 256 bits, and at 6 bits a character that takes 43
    // characters without padding.
    EXPECT_EQ(stored->size(), 43);
    // The second call has to read the stored item back. Making a new secret here would cut off a
    // program that had already loaded the first one.
    EXPECT_EQ(load_or_create_desktop_ipc_auth_secret(store.get(), &error), first);
    EXPECT_EQ(load_or_create_desktop_ipc_auth_secret(make().get(), &error), first)
        << "a second store of the same service finds the same item";
}

// Writes a stored text of each shape, then loads the secret and checks whether the old one
// survived. Text that still decodes to 32 bytes is kept, even with blanks or padding around it;
// anything else gives way to a new secret, and the item must agree with what the caller received.
TEST_P(SecureStoreConformance, DamagedIpcSecretIsReplaced)
{
    const QByteArray kept = ipc::generate_ipc_auth_secret();
    struct Case
    {
        const char *name;
        QString stored;
        bool replaced;
    };
    // 31 and 33 bytes sit on either side of the required 32. For 33 bytes the first 32 equal the
    // kept secret, so a decoder that cut the surplus off would return the kept secret and fail the
    // case.
    const Case cases[] = {
        {"31 bytes", ipc::encode_ipc_auth_secret(kept.left(31)), true},
        {"33 bytes", ipc::encode_ipc_auth_secret(kept + 'x'), true},
        {"empty", QString(), true},
        {"surrounding blanks", QStringLiteral("  ") + ipc::encode_ipc_auth_secret(kept)
                                   + QStringLiteral("\n"),
         false},
        {"padded", ipc::encode_ipc_auth_secret(kept) + QStringLiteral("="), false},
    };
    for (const Case &c : cases) {
        // The service is the same for all cases, so each write replaces what the previous case
        // left behind.
        auto store = make();
        ASSERT_TRUE(store->write_text(desktop_ipc_auth_secret_ref(), c.stored, nullptr));
        QString error;
        const QByteArray secret = load_or_create_desktop_ipc_auth_secret(store.get(), &error);
        ASSERT_EQ(secret.size(), 32) << c.name << error.toStdString();
        // A new secret is random, so differing from the kept one is the sign that it was replaced.
        EXPECT_EQ(secret != kept, c.replaced) << c.name;
        // Compares decoded bytes and not text, so a kept item may stay stored with its blanks or
        // padding. For a replaced one this shows that the new secret was written, not just
        // returned.
        EXPECT_EQ(ipc::decode_ipc_auth_secret(
                      store->read_text(desktop_ipc_auth_secret_ref(), nullptr).value_or(QString())),
                  secret)
            << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stores, SecureStoreConformance,
    ::testing::Values(
        StoreKind{"InMemory",
                  [](const QString &service) -> std::unique_ptr<SecureStore> {
                      // Stores of one service see the same items, as on the real store.
                      static std::map<QString, std::shared_ptr<vorlen::test::InMemorySecureStore>>
                          by_service;
                      // Looking up an unknown service inserts a null pointer, which is filled in
                      // right below; later calls find the same store. The map is static, so the
                      // items last until the process ends.
                      auto &shared = by_service[service];
                      if (!shared)
                          shared = std::make_shared<vorlen::test::InMemorySecureStore>();
                      // The caller owns and destroys a view, while the items stay with the map.
                      return std::make_unique<StoreView>(shared);
                  }},
        StoreKind{"SecretService",
                  [](const QString &service) { return make_platform_secure_store(service, 3500); }}),
    [](const ::testing::TestParamInfo<StoreKind> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The Secret Service store alone.

TEST(SecretServiceSecureStore, CreateIfAbsentLeavesAnExistingItemUntouched)
{
    // The second create returns true although it stores nothing: success means that an item is
    // there, not that it holds the caller's value. A caller that needs the secret in force has to
    // read it back, as the test does.
    SecretServiceSecureStore store(unique_service(), 3500);
    QString error;
    ASSERT_TRUE(store.create_ipc_secret_if_absent(QStringLiteral("first"), &error))
        << error.toStdString();
    ASSERT_TRUE(store.create_ipc_secret_if_absent(QStringLiteral("second"), &error));
    EXPECT_EQ(store.read_text(desktop_ipc_auth_secret_ref(), nullptr), QStringLiteral("first"));
    EXPECT_EQ(store.concurrency_model(), 1);
    EXPECT_EQ(make_platform_secure_store(unique_service(), 0)->concurrency_model(), 1);
}

// Removes an item by its D-Bus path from another process, as the agent's clean-up, another
// thread or the window can between a search and the step on what it found.
bool remove_item_elsewhere(const QString &item_path)
{
    QProcess gdbus;
    gdbus.start(QStringLiteral("gdbus"),
                {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                 QStringLiteral("org.freedesktop.secrets"), QStringLiteral("--object-path"),
                 item_path, QStringLiteral("--method"),
                 QStringLiteral("org.freedesktop.Secret.Item.Delete")});
    const bool done = gdbus.waitForFinished(30000);
    // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
    // function returning bool. The caller learns of the failure through the result instead.
    EXPECT_TRUE(done && gdbus.exitStatus() == QProcess::NormalExit && gdbus.exitCode() == 0)
        << gdbus.readAllStandardError().toStdString();
    return done && gdbus.exitCode() == 0;
}

// A key listing once failed as a whole ("No such secret item at path") when an item it found
// was removed before it was read; a read or a remove met the same race. Such an item is absent.
TEST(SecretServiceSecureStore, AnItemRemovedBetweenTheSearchAndItsReadIsAbsentNotAFailure)
{
    // Brings the three operations to one shape so that a single loop can judge them: whether the
    // call succeeded with a cleared error, which keys it reported, and the error text for the
    // failure message.
    struct Answer
    {
        bool ok;
        // The keys the call says are there.
        QStringList keys;
        std::string text;
    };
    struct Case
    {
        const char *name;
        QStringList written;
        std::function<Answer(SecretServiceSecureStore &)> call;
    };
    const auto key = QStringLiteral("vf_sid");
    const Case cases[] = {
        {"list",
         {QStringLiteral("cloud-context:a"), QStringLiteral("cloud-context:b"),
          QStringLiteral("cloud-context:c")},
         [](SecretServiceSecureStore &store) {
             QString error = QStringLiteral("stale");
             std::optional<QStringList> keys = store.keys_with_prefix(QString(), &error);
             // The keys were written in alphabetical order and are checked in that order later, so
             // sorting makes the two lists comparable.
             if (keys)
                 keys->sort();
             // A listing that returned keys but also left an error text counts as failed.
             return Answer{keys && error.isEmpty(), keys.value_or(QStringList()),
                           error.toStdString()};
         }},
        {"read", {key},
         [key](SecretServiceSecureStore &store) {
             QString error = QStringLiteral("stale");
             const std::optional<QString> text = store.read_text(key, &error);
             // A read that finds nothing but leaves no error is the expected answer here: the item
             // vanished, which is absence and not a failure.
             return Answer{error.isEmpty(), text ? QStringList{key} : QStringList(),
                           error.toStdString()};
         }},
        {"remove", {key},
         [key](SecretServiceSecureStore &store) {
             QString error = QStringLiteral("stale");
             const bool removed = store.remove(key, &error);
             // Reports no keys, because once the call returns the item must be gone whether this
             // store or the other process removed it.
             return Answer{removed && error.isEmpty(), {}, error.toStdString()};
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString service = unique_service() + QLatin1Char('.') + QLatin1String(c.name);
        // Limits the outside removal to one item. Without this count, a further search by the same
        // call would take away a second item and the totals below would no longer fit.
        int removed = 0;
        // The middle one of the items found, so neither end of the walk is special.
        SecretServiceSecureStore store(service, 3500, [&](const QStringList &item_paths) {
            // With three items found the index is 3 / 2 = 1, the middle one; with a single item it
            // is 0. An empty result is skipped, since there would be no item to index.
            if (removed == 0 && !item_paths.isEmpty()
                && remove_item_elsewhere(item_paths.at(item_paths.size() / 2)))
                ++removed;
        });
        // Has no callback, so writing the items and checking them afterwards cannot set off the
        // removal meant for the call under test.
        SecretServiceSecureStore plain(service, 3500);
        for (const QString &written : c.written)
            ASSERT_TRUE(plain.write_text(written, QStringLiteral("v"), nullptr));

        const Answer answer = c.call(store);
        // Guards against passing for the wrong reason: if nothing was removed, the race did not
        // happen and the checks below would say nothing about it.
        ASSERT_EQ(removed, 1) << "the search found nothing to remove";
        EXPECT_TRUE(answer.ok) << answer.text;
        // Judged afterwards by a store of its own: the call hid no item that is still there.
        QStringList still_there;
        for (const QString &written : c.written) {
            QString error;
            if (plain.read_text(written, &error))
                still_there.append(written);
            EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        }
        // One item fewer than written: two of three remain for the listing, none of one for the
        // read and the remove.
        EXPECT_EQ(still_there.size(), c.written.size() - 1);
        EXPECT_EQ(answer.keys, still_there);
    }
}

// Starts one helper per application name (empty: the helper's own) and releases them only once
// all run, so their creates race; returns what each printed, or nothing when one did not start.
QByteArrayList provision_at_once(const QString &service, const QStringList &applications,
                                 const QProcessEnvironment &environment
                                 = QProcessEnvironment::systemEnvironment())
{
    // QProcess can be neither copied nor moved, so the vector holds pointers. On an early return
    // their destructors kill helpers that are still running.
    std::vector<std::unique_ptr<QProcess>> processes;
    for (const QString &application : applications) {
        QStringList arguments{QStringLiteral("ipc-secret"), service};
        if (!application.isEmpty())
            arguments.append(application);
        processes.push_back(std::make_unique<QProcess>());
        processes.back()->setProcessEnvironment(environment);
        processes.back()->start(QStringLiteral(VF_PLATFORM_TEST_HELPER), arguments);
        if (!processes.back()->waitForStarted(10000))
            return {};
    }
    for (auto &process : processes)
        process->write("go\n");
    QByteArrayList secrets;
    for (auto &process : processes) {
        if (!process->waitForFinished(20000))
            return {};
        // A helper that fails is reported without stopping the loop, so the output of the others
        // is still collected. The results stand in the order of the application names.
        EXPECT_EQ(process->exitCode(), 0) << process->readAllStandardError().toStdString();
        secrets.append(process->readAllStandardOutput().trimmed());
    }
    return secrets;
}

// Both executables start at once with no item, or with a damaged one; they must end up
// holding the same secret.
TEST(SecretServiceSecureStore, TwoProcessesProvisioningAtOnceHoldTheSameSecret)
{
    // With no item, both helpers want to create one; with a damaged item, both want to replace it.
    // The second case cannot rest on create-if-absent alone, because an item is already there.
    for (const bool damaged : {false, true}) {
        const QString service = unique_service() + (damaged ? ".damaged" : ".absent");
        SecretServiceSecureStore store(service, 3500);
        if (damaged) {
            ASSERT_TRUE(store.write_text(desktop_ipc_auth_secret_ref(), "short", nullptr));
        }
        // The agent and the desktop app.
        const QByteArrayList secrets = provision_at_once(service, {QString(), QString()});
        // Must stop the test when it fails: an empty list means that a helper did not start or
        // finish, and front() on it is not allowed.
        ASSERT_EQ(secrets.size(), 2);
        const QByteArray a = secrets.front();
        EXPECT_EQ(a.size(), 43) << damaged;
        for (const QByteArray &other : secrets)
            EXPECT_EQ(other, a) << damaged;
        // Two equal printed secrets are not enough: the stored item must be that same secret, or a
        // program started later would load a different one.
        EXPECT_EQ(store.read_text(desktop_ipc_auth_secret_ref(), nullptr), QString::fromLatin1(a));
    }
}

// The agent and the window name themselves differently; they must still meet at one lock file.
TEST(SecretServiceSecureStore, LockFileDoesNotDependOnTheApplicationName)
{
    // Environment and application name belong to the whole process, so they are saved here and put
    // back at the end. The flag is needed because qgetenv returns an empty array for an unset
    // variable as well as for an empty one. The checks in between are EXPECTs, which do not leave
    // the function, so the restoring lines are reached even when one fails.
    const bool had_runtime_dir = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
    const QByteArray runtime_dir = qgetenv("XDG_RUNTIME_DIR");
    const QString application = QCoreApplication::applicationName();
    const QString service = QStringLiteral("io.vorlen.desktop.test");

    qunsetenv("XDG_RUNTIME_DIR");
    QCoreApplication::setApplicationName(QStringLiteral("VorlenFile"));
    const QString agent = secure_store_service_lock_path(service);
    QCoreApplication::setApplicationName(QStringLiteral("vorlenfile_desktop"));
    EXPECT_EQ(secure_store_service_lock_path(service), agent);
    // Without a runtime folder the path lies in /tmp, which all users share. The effective user id
    // in it keeps the lock files of different users apart.
    EXPECT_TRUE(agent.startsWith(QStringLiteral("/tmp/vorlenfile-%1-").arg(::geteuid())))
        << agent.toStdString();
    // Separate services must not wait for one another, so the path has to depend on the service
    // name.
    EXPECT_NE(secure_store_service_lock_path(service + QStringLiteral(".other")), agent);

    // The blanks around the value and the slash at its end must not reach the path. The folder
    // need not exist, since only the path text is compared.
    qputenv("XDG_RUNTIME_DIR", " /run/user/4242/ ");
    EXPECT_EQ(QFileInfo(secure_store_service_lock_path(service)).absolutePath(),
              QStringLiteral("/run/user/4242"));

    QCoreApplication::setApplicationName(application);
    if (had_runtime_dir)
        qputenv("XDG_RUNTIME_DIR", runtime_dir);
    else
        qunsetenv("XDG_RUNTIME_DIR");
}

// Without XDG_RUNTIME_DIR the two executables, named differently, must still take one lock.
TEST(SecretServiceSecureStore, ProgramsOfDifferentNamesWithoutARuntimeFolderHoldOneSecret)
{
    // Changes a copy that is handed to the helpers, so this process and the tests after this one
    // keep their own variable.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    // A race can go either way; several rounds make a lock that does not hold show.
    for (int round = 0; round < 10; ++round) {
        const QString service = unique_service() + QStringLiteral(".named");
        const QByteArrayList secrets = provision_at_once(
            service, {QStringLiteral("VorlenFile"), QStringLiteral("vorlenfile_desktop")},
            environment);
        // An empty list would make front() and back() below invalid, so the test ends here if a
        // helper did not start or finish.
        ASSERT_EQ(secrets.size(), 2);
        EXPECT_EQ(secrets.front().size(), 43) << round;
        EXPECT_EQ(secrets.back(), secrets.front()) << round;
        SecretServiceSecureStore store(service, 3500);
        EXPECT_EQ(store.read_text(desktop_ipc_auth_secret_ref(), nullptr),
                  QString::fromLatin1(secrets.front()))
            << round;
    }
}

} // namespace
