// The coordinator killed (SIGKILL) while the service holds its request, then run again: a
// receive session, an admission and a saved confirmation each converge on one service-side
// result, with the real Secret Service keeping what the run before the kill stored.

#include "native_relay/cloud/cloud_control.h"
#include "native_relay/cloud/cloud_transfer_coordinator.h"

#include "desktop_client/secure_store/secure_store.h"
#include "devservice/core/dev_service.h"
#include "devservice/core/dev_service_host.h"
#include "native_client/in_memory_native_secure_store.h"
#include "support/cloud_scripted_peer.h"
#include "support/qt_gtest_printers.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vorlen::native {
namespace cloud_coordinator_kill_test {

using devservice::DevAccount;
using devservice::DevServiceHost;
using test::CloudPeerFile;
using test::CloudPeerTransfer;
using test::CloudScriptedPeer;

// Handed to the service as its clock in SetUp. Time there stands still, so a killed run and the
// run after it are answered at the same second, however long the waits between them took.
constexpr qint64 kNow = 1800000000;

// The service lives in this process, where the tests can read its log and state, while the
// coordinator runs in the helper process. A kill therefore loses the coordinator's memory and
// nothing else: the second run has just the service's state and the keyring records under
// `service` to go on.
class CloudCoordinatorKillTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Comes before any account or store is made. GTEST_SKIP returns from SetUp and the test
        // body does not run, so `store` stays null in that case.
        if (qEnvironmentVariableIsEmpty("VF_TEST_KEYRING"))
            GTEST_SKIP() << "runs inside the test keyring";
        ASSERT_TRUE(host.started());
        ASSERT_TRUE(dir.isValid());
        host.service().set_clock([] { return kNow; });
        DevAccount account;
        account.username = QStringLiteral("ada");
        account.email = QStringLiteral("ada@example.test");
        account.password = QStringLiteral("correct horse");
        host.service().add_account(account);
        cookie = host.service().open_session(QStringLiteral("ada"));
        // Process id and random number keep one test's keyring records apart from another's. The
        // same name goes to both helper runs of a test, which is how the second finds what the
        // first stored.
        service = QStringLiteral("vf-cloud-coordinator-%1-%2")
                      .arg(QCoreApplication::applicationPid())
                      .arg(QRandomGenerator::global()->generate());
        // Opened under the helper's own service name, so that the test can look for records the
        // helper wrote or removed.
        store = desktop::make_platform_secure_store(service, 5000);
        ASSERT_TRUE(store);
    }

    // Builds a transfer without telling the service about it. The files have no bytes because the
    // helper's "saved" run fetches no objects. The check is an EXPECT with a fallback value, since
    // an ASSERT cannot be used in a function that returns something.
    CloudPeerTransfer made(int files = 2)
    {
        QList<CloudPeerFile> list;
        for (int i = 0; i < files; ++i)
            list.append({ {}, QStringLiteral("empty-%1.txt").arg(i), 0, {} });
        auto t = CloudScriptedPeer::make_transfer(list, eu, {}, 32);
        EXPECT_TRUE(t);
        return t.value_or(CloudPeerTransfer {});
    }

    // Used for the create in sealed() and for the create body in write(), so both describe the
    // same transfer settings. The retention is 7 * 86400 = 604800 seconds.
    QJsonObject choices() const
    {
        return { { "funding", "free_account" }, { "workspace_id", "private_workspace" },
            { "friendly_name", "Holiday" }, { "password", "" },
            { "retention_seconds", 7 * 86400 } };
    }

    // "begin" and "saved" need a transfer that already exists and is complete, so it is created
    // and then sealed here. The admission test starts from made() instead, because the create is
    // the very request it interrupts.
    CloudPeerTransfer sealed()
    {
        const CloudPeerTransfer t = made();
        EXPECT_EQ(
            peer.create(eu, cookie, CloudScriptedPeer::create_body(t, choices())).status, 201);
        const auto seal = CloudScriptedPeer::seal_body(t);
        EXPECT_TRUE(seal);
        EXPECT_LT(peer.seal(eu, cookie, t.transfer_id, seal.value_or(QJsonObject {})).status, 300);
        return t;
    }

    // Both runs of a test get the same file, so the second repeats the first one's input exactly.
    // Key names must match what the helper reads: `job_key` is hex because the helper decodes it
    // with fromHex.
    QString write(const CloudPeerTransfer &t)
    {
        QJsonArray files;
        for (const QJsonValue &value : t.descriptor.value("files").toArray())
            files.append(value);
        QJsonObject create = choices();
        create.insert("encrypted_descriptor", t.encrypted_descriptor);
        const QJsonObject json { { "origin", eu.toString() }, { "cookie", cookie },
            { "link", t.link.toString(QUrl::FullyEncoded) }, { "owner_identity", "account:ada" },
            { "transfer_id", t.transfer_id }, { "locator", t.locator },
            { "job_key", QString::fromLatin1(t.job_key.toHex()) },
            { "frames_per_segment", t.frames_per_segment }, { "create_body", create },
            { "files", files } };
        const QString path = dir.filePath(QStringLiteral("run-%1.json").arg(t.transfer_id));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // The QFile closes as it goes out of scope at the return, so the JSON is complete before a
        // helper opens it.
        file.write(QJsonDocument(json).toJson());
        return path;
    }

    // Looks at the route alone and not at the status, so a request counts as soon as the log names
    // it.
    bool logged(const QString &route, const QString &transfer_id)
    {
        for (const QJsonValue &entry : host.service().cloud_log(transfer_id)) {
            if (entry.toObject().value("route").toString() == route)
                return true;
        }
        return false;
    }

    // The helper's exit code; with `kill_at`, it is killed once the service holds that route
    // and -9 is returned.
    int run(const char *operation, const QString &file, const QString &transfer_id,
        const QString &kill_at = {})
    {
        // A create names no transfer in its path, so its hold cannot either.
        if (!kill_at.isEmpty())
            host.service().hold_cloud(
                kill_at, kill_at == QLatin1String("create") ? QString() : transfer_id);
        // The hold is in place before the process starts. Set later, the request could be answered
        // before the kill and nothing would be interrupted.
        QProcess helper;
        // Standard error goes through to the test's own output, where a failed operation's message
        // can be read; standard output stays apart for the token.
        helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        helper.start(QStringLiteral(VF_CLOUD_COORDINATOR_KILL_HELPER),
            { service, QString::fromLatin1(operation), file });
        EXPECT_TRUE(helper.waitForStarted(10000));
        if (!kill_at.isEmpty()) {
            EXPECT_TRUE(
                vf::test_support::wait_until([&] { return logged(kill_at, transfer_id); }, 30000));
            // The process must be gone before the hold is released, or it could still receive the
            // answer and carry on.
            helper.kill();
            EXPECT_TRUE(helper.waitForFinished(10000));
            host.service().release_cloud();
            // A process ended by a signal is reported as CrashExit and has no meaningful exit
            // code, hence the fixed -9. A helper that finished before the kill returns its real
            // code, and the caller's check for -9 fails.
            return helper.exitStatus() == QProcess::CrashExit ? -9 : helper.exitCode();
        }
        EXPECT_TRUE(helper.waitForFinished(60000));
        // Set by runs that are left to finish; a killed run returns above and leaves the earlier
        // value.
        last_output = QString::fromLatin1(helper.readAllStandardOutput()).trimmed();
        return helper.exitStatus() == QProcess::CrashExit ? -9 : helper.exitCode();
    }

    QJsonObject sessions(const QString &transfer_id)
    {
        return host.service().cloud_transfer(transfer_id).value("receive_sessions").toObject();
    }

    // Must stay ahead of `eu`, which is initialised from its address. Members are destroyed in
    // reverse, so the host also outlives the peer and the store.
    DevServiceHost host;
    QUrl eu { host.base_url() };
    QTemporaryDir dir;
    CloudScriptedPeer peer;
    QString cookie;
    QString service;
    std::unique_ptr<desktop::SecureStore> store;
    QString last_output;
};

// The first count is already 1 although the helper never saw an answer: the service had recorded
// the session. A second run with a fresh token would add another session, so a count that stays at
// 1 shows the stored token was sent again.
TEST_F(CloudCoordinatorKillTest, AKilledBeginSendsTheSameTokenAgain)
{
    const CloudPeerTransfer t = sealed();
    const QString file = write(t);
    EXPECT_EQ(run("begin", file, t.transfer_id, QStringLiteral("receive")), -9);
    EXPECT_EQ(sessions(t.transfer_id).value("count").toInt(), 1);
    ASSERT_EQ(run("begin", file, t.transfer_id), 0);
    EXPECT_EQ(last_output.size(), 43);
    const QJsonObject after = sessions(t.transfer_id);
    EXPECT_EQ(after.value("count").toInt(), 1);
    EXPECT_EQ(after.value("live").toInt(), 1);
}

// The log holds two creates, both answered below 300, yet the account lists one transfer. The
// repeat must thus be taken as the same admission, neither refused as a duplicate nor stored as a
// second one.
TEST_F(CloudCoordinatorKillTest, AKilledAdmissionIsReplayed)
{
    const CloudPeerTransfer t = made(1);
    const QString file = write(t);
    EXPECT_EQ(run("admit", file, t.transfer_id, QStringLiteral("create")), -9);
    ASSERT_EQ(run("admit", file, t.transfer_id), 0);
    int creates = 0;
    for (const QJsonValue &entry : host.service().cloud_log(t.transfer_id)) {
        const QJsonObject e = entry.toObject();
        if (e.value("route").toString() == QLatin1String("create")) {
            ++creates;
            EXPECT_LT(e.value("status").toInt(), 300);
        }
    }
    EXPECT_EQ(creates, 2);
    const QJsonObject list = peer.list(eu, cookie).body;
    EXPECT_EQ(list.value("items").toArray().size(), 1);
}

// Delivery reads "saved" right after the kill, so the second run confirms something the service
// has already applied. It must still exit 0, with one session and one saved confirmation.
TEST_F(CloudCoordinatorKillTest, AKilledConfirmationConvergesOnOneDelivery)
{
    const CloudPeerTransfer t = sealed();
    const QString file = write(t);
    EXPECT_EQ(run("saved", file, t.transfer_id, QStringLiteral("saved")), -9);
    EXPECT_EQ(host.service().cloud_transfer(t.transfer_id).value("delivery").toString(),
        QStringLiteral("saved"));
    ASSERT_EQ(run("saved", file, t.transfer_id), 0);
    const QJsonObject after = sessions(t.transfer_id);
    EXPECT_EQ(after.value("count").toInt(), 1);
    EXPECT_EQ(after.value("saved").toInt(), 1);

    // Both token records are gone from the real store.
    InMemoryNativeSecureStore scratch;
    QNetworkAccessManager manager;
    const QtCloudControlAdapter adapter(manager, eu, {}, true);
    // Needed just to turn the link into a preview, from which the record names are derived. It
    // works on a scratch store, so this lookup cannot change the keyring being examined.
    CloudTransferCoordinator reader(
        scratch, [adapter](const CloudControlRequest &r) { return adapter(r); }, eu, true);
    QString error;
    const auto preview
        = reader.preview_recipient(t.link, eu.resolved(QUrl("/dl")), {}, &error, nullptr);
    ASSERT_TRUE(preview) << error.toStdString();
    for (const QString &key : CloudTransferCoordinator::recipient_token_refs(*preview)) {
        QString read_error;
        // A failed read has two meanings: an empty error says the record is absent, a filled one
        // that the store could not answer. Both are checked, or a locked keyring would pass for a
        // removed record.
        EXPECT_FALSE(store->read_text(key, &read_error));
        EXPECT_TRUE(read_error.isEmpty()) << read_error.toStdString();
    }
}

} // namespace cloud_coordinator_kill_test
} // namespace vorlen::native
