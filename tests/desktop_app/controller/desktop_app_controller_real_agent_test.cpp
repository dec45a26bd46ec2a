// The controller against the real agent, in a throw-away keyring: connection, subscription,
// the agent killed and started again, a method the agent does not serve, sign-in, account
// operations and sign-out against the devservice, its releases, and the transfer limits.

#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app_controller_test_access.h"

#include "desktop_app/qml/desktop_save_file_dialog.h"
#include "desktop_client/config/desktop_build_metadata.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/secure_store/secure_store.h"
#include "devservice/core/dev_service_host.h"
#include "native_client/account_model.h"
#include "native_client/serialized_http_client.h"
#include "support/agent_process_fixture.h"
#include "support/wait_until.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <functional>

#include <gtest/gtest.h>

namespace desktop_app_controller_real_agent_test {

using vf::test_support::wait_until;
using vorlen::desktop::testing::AgentProcessFixture;

// Records the URLs the controller hands the desktop; the test plays the browser.
class UrlRecorder : public QObject
{
    Q_OBJECT

public:
    // Claims both schemes, so whichever one the controller's sign-in URL uses lands in this
    // object. The handlers are global to the process and Qt finds "open" by name, so it has to
    // stay a public slot of a Q_OBJECT class under exactly that name.
    UrlRecorder()
    {
        for (const char *scheme : { "http", "https" })
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
    // Gives both schemes back, because Qt would otherwise keep a pointer to a destroyed object and
    // call it on the next openUrl().
    ~UrlRecorder() override
    {
        for (const char *scheme : { "http", "https" })
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    // URLs in the order they arrived. The list is not cleared between sign-ins, so waits compare
    // its size with a running total.
    QList<QUrl> opened;

public slots:
    void open(const QUrl &url) { opened.append(url); }
};

// One controller lives through two agent processes here. The fixture is killed and started again
// under it, and the same object has to reach "Agent ready" both times without being rebuilt.
TEST(DesktopAppControllerRealAgent, ConnectsReconnectsAndReportsUnservedMethods)
{
    vorlen::desktop::testing::AgentProcessOptions options;
    options.profile = QStringLiteral("controller-real-agent");
    AgentProcessFixture fixture(options);
    QString error;
    ASSERT_TRUE(fixture.start(&error)) << error.toStdString();
    // The service name comes from the fixture's own profile, so controller and agent work in the
    // same keyring entry set. The controller receives a raw pointer, so the store is declared
    // before it and destroyed after it.
    const auto store = vorlen::desktop::make_platform_secure_store(
        vorlen::desktop::desktop_secure_store_service_name(fixture.profile()), 5000);

    vorlen::desktop::DesktopAgentStartupResult startup;
    startup.endpoint = fixture.endpoint();
    // The controller is built while its startup still counts as pending, so readiness has to be
    // waited for below and cannot be assumed after construction.
    startup.start_pending = true;
    DesktopAppController controller(nullptr, store.get(), QUrl(), false, nullptr, nullptr, startup);
    DesktopAppControllerTestAccess access(controller);
    ASSERT_TRUE(wait_until(
        [&] { return controller.agentStatusText() == QLatin1String("Agent ready"); }, 30000))
        << controller.agentErrorText().toStdString();
    EXPECT_EQ(controller.agentVersion(), vorlen::desktop::desktop_build_metadata().version);
    // Comparing with the fixture's pid proves that the controller talks to the process started
    // here and not to another agent on the machine.
    EXPECT_EQ(controller.agentPid(), fixture.pid());
    EXPECT_GT(controller.agentLastSequence(), 0);
    EXPECT_TRUE(controller.agentErrorText().isEmpty());

    // A request the agent does not serve comes back on the feature's own line.
    ASSERT_TRUE(access.vault(QStringLiteral("vault.noSuchMethod")));
    // The call above returning true means just that the request was accepted. The agent's refusal
    // arrives later, so the error text has to be waited for before it is compared.
    ASSERT_TRUE(wait_until([&] { return !controller.vaultError().isEmpty(); }, 10000));
    EXPECT_EQ(controller.vaultError(), QStringLiteral("Unknown agent method"));

    // Signed out, the teams service says why it lists nothing.
    ASSERT_TRUE(controller.teamsRefresh());
    ASSERT_TRUE(wait_until([&] { return !controller.teamsError().isEmpty(); }, 10000));
    EXPECT_FALSE(controller.teamsLoading());
    EXPECT_EQ(controller.teamsError(), QStringLiteral("Sign in to load team workspaces."));

    // Collects across signals with |=, so a banner that appeared and vanished between two polls of
    // wait_until still leaves the flag true.
    bool bannerDuringGrace = false;
    QObject::connect(&controller, &DesktopAppController::agentStateChanged, [&] {
        if (controller.agentReconnecting())
            bannerDuringGrace |= controller.agentIssueVisible();
    });
    // The grace period has to be set before the kill, since the loss of the connection starts the
    // phase it governs. At 1500 ms it leaves time to observe "Reconnecting to agent" and still
    // ends well inside the 10000 ms wait for "Agent unavailable".
    access.set_grace_ms(1500);
    fixture.kill();
    ASSERT_TRUE(wait_until([&] { return controller.agentReconnecting(); }, 10000));
    EXPECT_EQ(controller.agentStatusText(), QStringLiteral("Reconnecting to agent"));
    EXPECT_FALSE(controller.agentIssueVisible());
    ASSERT_TRUE(wait_until(
        [&] { return controller.agentStatusText() == QLatin1String("Agent unavailable"); }, 10000));
    // Checked after the grace period has run out, so the flag covers the whole reconnecting phase
    // and not just the instant tested above.
    EXPECT_FALSE(bannerDuringGrace);

    // The controller is told nothing about the restart; it has to find the new process by itself.
    ASSERT_TRUE(fixture.start(&error)) << error.toStdString();
    ASSERT_TRUE(wait_until(
        [&] { return controller.agentStatusText() == QLatin1String("Agent ready"); }, 30000));
    EXPECT_TRUE(controller.agentErrorText().isEmpty());
    // fixture.pid() is now the second process, so a pid left over from the killed agent would fail
    // here.
    EXPECT_EQ(controller.agentPid(), fixture.pid());
}

// RFC 4648 base32 as authenticator apps read a set-up key; padding and case are tolerated.
QByteArray decode_base32(const QString &text)
{
    // A character's position is its five-bit value: 'A' is 0, 'Z' is 25, '2' is 26 and '7' is 31.
    static const QByteArray alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
    QByteArray out;
    // Old bits are never cleared from the buffer; they shift out at the top. That is harmless
    // because at most 12 bits are pending at once, and the byte taken out is masked.
    quint32 buffer = 0;
    int bits = 0;
    for (const QChar ch : text.toUpper()) {
        // Padding ends the input; whatever follows the first '=' is not looked at.
        if (ch == QLatin1Char('='))
            break;
        const int value = alphabet.indexOf(char(ch.toLatin1()));
        // A character outside the alphabet, a space or hyphen included, rejects the whole text.
        // The caller sees an empty key, the same result as for empty input.
        if (value < 0)
            return {};
        buffer = (buffer << 5) | quint32(value);
        bits += 5;
        // With "MZXW6", M (12) and Z (25) give 12 * 32 + 25 = 409 in 10 bits. Taking 8 leaves 2
        // pending, and 409 >> 2 is 102, the letter 'f'. The remaining characters complete "foo" in
        // the same way.
        if (bits >= 8) {
            bits -= 8;
            out.append(char((buffer >> bits) & 0xff));
        }
    }
    // Fewer than eight bits left at the end do not make a byte and are dropped; in "MZXW6" that is
    // one bit.
    return out;
}

// The steps build on each other: the authenticator enrolled during the first session is what makes
// the second sign-in stop for a code, and the code computed for the enrolment is used again there.
TEST(DesktopAppControllerRealAgent, SignsInManagesTheAccountAndSignsOutAgainstTheService)
{
    using vorlen::native::AccountModel;
    vorlen::devservice::DevServiceHost host;
    ASSERT_TRUE(host.started());
    // The service's clock stands still, so a code computed here is the one it expects.
    const std::int64_t now = QDateTime::currentSecsSinceEpoch();
    // Real time may pass a code's time step between enrolment and the second sign-in. With the
    // clock fixed at the captured value, one code stays valid for both.
    host.service().set_clock([now] { return now; });
    const QString password = QStringLiteral("correct horse battery");
    vorlen::devservice::DevAccount dev;
    dev.username = QStringLiteral("dora");
    dev.email = QStringLiteral("dora@example.test");
    dev.password = password;
    host.service().add_account(dev);

    vorlen::desktop::testing::AgentProcessOptions options;
    options.profile = QStringLiteral("controller-real-account");
    const QString base = host.base_url().toString();
    // The agent gets its service addresses from this configuration and the controller from the
    // resolver below. Both have to name the same host, or the two halves of a sign-in would go to
    // different services.
    options.config = QJsonObject { { QStringLiteral("bootstrap_app_base_url"), base },
        { QStringLiteral("bootstrap_api_base_url"), base } };
    AgentProcessFixture fixture(options);
    QString error;
    ASSERT_TRUE(fixture.start(&error)) << error.toStdString();
    const auto store = vorlen::desktop::make_platform_secure_store(
        vorlen::desktop::desktop_secure_store_service_name(fixture.profile()), 5000);

    vorlen::desktop::DesktopConfig config = vorlen::desktop::DesktopConfig::production_defaults();
    config.bootstrap_app_base_url = host.base_url();
    config.bootstrap_api_base_url = host.base_url();
    config.allow_local_http = true;
    vorlen::desktop::DesktopEndpointResolver resolver(config, nullptr);
    vorlen::desktop::DesktopAgentStartupResult startup;
    startup.endpoint = fixture.endpoint();
    startup.start_pending = true;
    // Created before the controller, so the URL handlers are in place before it can open anything
    // and are removed after it is gone.
    UrlRecorder browser;
    DesktopAppController controller(
        &resolver, store.get(), host.base_url(), true, nullptr, nullptr, startup);
    ASSERT_TRUE(wait_until(
        [&] { return controller.agentStatusText() == QLatin1String("Agent ready"); }, 30000))
        << controller.agentErrorText().toStdString();
    auto *account = qobject_cast<AccountModel *>(controller.account());
    ASSERT_NE(account, nullptr);

    // The browser check is the test's own GET of the URL the controller was handed.
    const auto pass_browser_check = [&](int opened) {
        // The argument is the total number of URLs so far, 1 for the first sign-in and 2 for the
        // second. An ASSERT in a lambda leaves just the lambda, so after a failure here the test
        // still runs on to its next wait.
        ASSERT_TRUE(wait_until([&] { return browser.opened.size() == opened; }, 20000));
        vorlen::native::SerializedHttpClient http;
        EXPECT_EQ(http.get(QNetworkRequest(browser.opened.last()), 5000, -1).http_status, 200);
    };
    // The account is "dora"; the spaces around the name check that sign-in copes with them.
    ASSERT_TRUE(controller.signIn(QStringLiteral(" dora "), password, true));
    pass_browser_check(1);
    ASSERT_TRUE(wait_until([&] { return controller.signedIn(); }, 20000))
        << controller.authError().toStdString();
    EXPECT_EQ(controller.statusText(), QStringLiteral("Signed in"));
    EXPECT_EQ(controller.accountEmail(), QStringLiteral("dora@example.test"));
    // The teams refresh after every sign-in lists the personal workspace and selects it.
    ASSERT_TRUE(wait_until([&] { return controller.teamsWorkspaceCount() == 1; }, 20000))
        << controller.teamsError().toStdString();
    EXPECT_TRUE(controller.teamsError().isEmpty());
    EXPECT_FALSE(controller.teamsLoading());
    EXPECT_EQ(controller.teamsTeamCount(), 0);
    EXPECT_EQ(controller.activeWorkspaceId(), QStringLiteral("private_workspace"));
    EXPECT_TRUE(controller.activeWorkspacePrivate());

    // Account operations, one at a time, each waited for by its completion.
    const auto run = [&](const QString &operation, const std::function<bool()> &start) {
        // The spy has to exist before start() runs, since a completion emitted during that call
        // would otherwise be missed and the wait would time out.
        QSignalSpy completed(account, &AccountModel::completed);
        if (!start())
            return false;
        if (!wait_until(
                [&] {
                    // Other operations may complete in the meantime, so the name in the first
                    // argument is compared and the number of signals alone is not trusted.
                    for (const auto &args : completed)
                        if (args.at(0).toString() == operation)
                            return true;
                    return false;
                },
                20000))
            return false;
        // The second argument is the outcome. A false result from this helper can therefore mean a
        // refused start, a timeout or an operation that completed unsuccessfully;
        // account->message() in the assertions helps to tell them apart.
        for (const auto &args : completed)
            if (args.at(0).toString() == operation)
                return args.at(1).toBool();
        return false;
    };
    ASSERT_TRUE(run(QStringLiteral("profile"), [&] {
        account->refresh(QStringLiteral("profile"));
        return true;
    })) << account->message().toStdString();
    EXPECT_EQ(account->profile().value(QStringLiteral("email")).toString(),
        QStringLiteral("dora@example.test"));
    ASSERT_TRUE(run(QStringLiteral("settings"), [&] {
        account->refresh(QStringLiteral("settings"));
        return true;
    })) << account->message().toStdString();
    QString setting;
    const QJsonObject settings = account->globalSettings();
    // Takes the first key that has no reason for being disabled, so the test does not depend on
    // one setting's name. If each were disabled, the assertion below would stop the test before an
    // empty key is used.
    for (auto it = settings.constBegin(); it != settings.constEnd(); ++it)
        if (setting.isEmpty() && account->globalSettingDisabledReason(it.key()).isEmpty())
            setting = it.key();
    ASSERT_FALSE(setting.isEmpty());
    // Saving the opposite of the present value guarantees a change: if the setting reads false,
    // true is saved and has to be read back. Saving a fixed value could pass without anything
    // having been stored.
    const bool before = account->globalSettings().value(setting).toBool();
    // A save is followed by a read of what the service now holds.
    ASSERT_TRUE(run(QStringLiteral("settings"),
        [&] { return account->saveGlobalSetting(setting, !before); }))
        << account->message().toStdString();
    EXPECT_EQ(account->globalSettings().value(setting).toBool(), !before);

    ASSERT_TRUE(run(QStringLiteral("mfa.status"), [&] {
        account->refresh(QStringLiteral("mfa.status"));
        return true;
    }));
    ASSERT_TRUE(run(QStringLiteral("mfa.enroll"),
        [&] { return account->submitAction(QStringLiteral("mfa.enroll"), {}, password, {}, {}); }))
        << account->message().toStdString();
    // The enrolment carries the key as text, while totp_code() works on raw bytes. An undecodable
    // key comes back empty and is caught by the next assertion.
    const QByteArray key = decode_base32(
        account->enrollment().value(QStringLiteral("manual_entry_key")).toString());
    ASSERT_FALSE(key.isEmpty());
    const QString code = vorlen::devservice::DevService::totp_code(key, now);
    ASSERT_TRUE(run(QStringLiteral("mfa.confirm"), [&] {
        return account->submitAction(QStringLiteral("mfa.confirm"),
            { { QStringLiteral("code"), code } }, {}, {}, {});
    })) << account->message().toStdString();
    ASSERT_EQ(account->recoveryCodes().size(), 2);

    // Saved through the save dialog, accepted as the user would, to a file only the user reads.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString target = dir.filePath(QStringLiteral("codes.txt"));
    controller.downloadRecoveryCodes();
    auto *dialog = controller.recoveryCodeActions()->findChild<DesktopSaveFileDialog *>();
    // There is no wait before this, so downloadRecoveryCodes() has to have created the dialog by
    // the time it returns.
    ASSERT_NE(dialog, nullptr);
    ASSERT_NE(dialog->openDialog(), nullptr);
    dialog->openDialog()->selectFile(target);
    // QFileDialog declares accept() protected, while it is public in QDialog. The call through the
    // base is allowed and still reaches the file dialog's override, because the function is
    // virtual.
    static_cast<QDialog *>(dialog->openDialog())->accept();
    EXPECT_EQ(controller.recoveryCodesMessage(), QStringLiteral("Recovery codes file saved."));
    QFile saved(target);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    QStringList expected;
    for (const QJsonValue &value : account->recoveryCodes())
        expected.append(value.toString());
    // One code per line with a newline after the last as well, so codes A and B are expected as
    // "A\nB\n".
    EXPECT_EQ(QString::fromUtf8(saved.readAll()), expected.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    // Masks out owner read and write; any bit that remains fails the test. Mode 0600 leaves
    // nothing, while 0644 would leave the group and other read bits.
    EXPECT_EQ(saved.permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser
                  | QFile::WriteUser),
        QFile::Permissions());
    account->clearSensitive(false, false);
    EXPECT_TRUE(account->recoveryCodes().isEmpty());

    ASSERT_TRUE(controller.signOut());
    // Waits for both conditions, because the next sign-in must not begin while the sign-out is
    // still busy.
    ASSERT_TRUE(wait_until([&] { return !controller.signedIn() && !controller.authBusy(); }, 20000));
    EXPECT_TRUE(account->profile().isEmpty());
    EXPECT_TRUE(controller.accountEmail().isEmpty());

    // The account now has an authenticator: the second step takes its current code.
    ASSERT_TRUE(controller.signIn(QStringLiteral("dora"), password, false));
    pass_browser_check(2);
    ASSERT_TRUE(wait_until([&] { return controller.mfaRequired(); }, 20000))
        << controller.authError().toStdString();
    // This is the code already used to confirm the enrolment, so the service has to accept it a
    // second time. The added spaces check that pasted input is tolerated.
    ASSERT_TRUE(controller.submitTotp(QStringLiteral(" ") + code + QStringLiteral(" ")));
    ASSERT_TRUE(wait_until([&] { return controller.signedIn(); }, 20000))
        << controller.authError().toStdString();
    EXPECT_EQ(controller.accountEmail(), QStringLiteral("dora@example.test"));

    ASSERT_TRUE(controller.signOut());
    ASSERT_TRUE(wait_until([&] { return !controller.signedIn() && !controller.authBusy(); }, 20000));
    EXPECT_EQ(controller.statusText(), QStringLiteral("Signed out"));
}

constexpr int kWaitMs = 30000;

// A release of the next version for this build's component and channel.
vorlen::devservice::DevRelease next_release(bool mandatory)
{
    const vorlen::desktop::DesktopBuildMetadata &build = vorlen::desktop::desktop_build_metadata();
    vorlen::devservice::DevRelease release;
    release.component_code = QStringLiteral("VF_DESKTOP_TAR");
    release.distribution_channel = build.distribution_channel;
    release.latest_version = QStringLiteral("9.0.0");
    // Counted from this build's own version code, so the release stays newer when the build's
    // version is raised.
    release.latest_version_code = build.version_code + 100;
    release.mandatory = mandatory;
    release.filename = QStringLiteral("VorlenFile-9.0.0.tar.gz");
    release.package = QByteArrayLiteral("the next build\n");
    return release;
}

// The real agent of one profile, optionally pointed at the devservice, and a controller on it.
class RealAgent
{
public:
    // Prepares the fixture without starting it. An empty service URL leaves the agent's
    // configuration untouched, which suits a test that needs no service.
    RealAgent(const QString &profile, const QUrl &service)
    {
        vorlen::desktop::testing::AgentProcessOptions options;
        options.profile = profile;
        if (!service.isEmpty())
            options.config = QJsonObject {
                { QStringLiteral("bootstrap_app_base_url"), service.toString() } };
        fixture = std::make_unique<AgentProcessFixture>(options);
    }

    // The store and the controller are made after the fixture has started, from its profile and
    // endpoint. If false comes from the final wait instead of the fixture, this function has put
    // no text into error.
    [[nodiscard]] bool start(QString *error)
    {
        if (!fixture->start(error))
            return false;
        store = vorlen::desktop::make_platform_secure_store(
            vorlen::desktop::desktop_secure_store_service_name(fixture->profile()), 5000);
        vorlen::desktop::DesktopAgentStartupResult startup;
        startup.endpoint = fixture->endpoint();
        startup.start_pending = true;
        controller = std::make_unique<DesktopAppController>(
            nullptr, store.get(), QUrl(), false, nullptr, nullptr, startup);
        access = std::make_unique<DesktopAppControllerTestAccess>(*controller);
        return wait_until(
            [&] { return controller->agentStatusText() == QLatin1String("Agent ready"); },
            kWaitMs);
    }

    // A request answered proves the agent still serves.
    [[nodiscard]] bool round_trip()
    {
        // False means that the request was not accepted or was still pending after kWaitMs. The
        // content of the answer is not examined.
        return access->update(QStringLiteral("updates.check"))
            && wait_until([&] { return !access->update_requests_pending(); }, kWaitMs);
    }

    // Members are destroyed in reverse order: access, controller, store, fixture. The controller
    // holds a raw pointer to the store and the access object a reference to the controller, so
    // this order of declaration has to be kept.
    std::unique_ptr<AgentProcessFixture> fixture;
    std::unique_ptr<vorlen::desktop::SecureStore> store;
    std::unique_ptr<DesktopAppController> controller;
    std::unique_ptr<DesktopAppControllerTestAccess> access;
};

TEST(DesktopAppControllerRealAgent, APublishedReleaseIsStagedAndTheArchiveRouteKeepsBothRunning)
{
    vorlen::devservice::DevServiceHost host;
    ASSERT_TRUE(host.started());
    // Published before the agent starts, so the release is already there when the agent first
    // looks; the test requests no check itself.
    host.service().publish_release(next_release(false));
    RealAgent agent(QStringLiteral("controller-update"), host.base_url());
    QString error;
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    DesktopAppController &controller = *agent.controller;

    ASSERT_TRUE(wait_until([&] { return controller.updateAvailable(); }, kWaitMs))
        << controller.updateError().toStdString();
    EXPECT_EQ(controller.updateLatestVersion(), QStringLiteral("9.0.0"));
    EXPECT_FALSE(controller.updateHardGateActive());

    ASSERT_TRUE(controller.downloadUpdate());
    ASSERT_TRUE(wait_until([&] { return controller.updateReadyToInstall(); }, kWaitMs))
        << controller.updateError().toStdString();
    EXPECT_FALSE(controller.updateStagedFilePath().isEmpty());

    // This build's archive is left for the user: no installer runs, nothing quits.
    int quits = 0;
    agent.access->record_quits(&quits);
    ASSERT_TRUE(controller.installUpdate()) << controller.updateError().toStdString();
    EXPECT_EQ(controller.updateStatusText(), QStringLiteral("Update archive staged"));
    EXPECT_TRUE(controller.updateError().isEmpty());
    // The round trip leaves time for a quit or an agent shutdown set off by installUpdate() to
    // show before the next lines rule it out.
    ASSERT_TRUE(agent.round_trip());
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(agent.fixture->running());
    EXPECT_EQ(controller.agentStatusText(), QStringLiteral("Agent ready"));
}

TEST(DesktopAppControllerRealAgent, AMandatoryReleaseClosesTheGateForTheWindowToo)
{
    vorlen::devservice::DevServiceHost host;
    ASSERT_TRUE(host.started());
    host.service().publish_release(next_release(true));
    RealAgent agent(QStringLiteral("controller-update-gate"), host.base_url());
    QString error;
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    DesktopAppController &controller = *agent.controller;

    ASSERT_TRUE(wait_until([&] { return controller.updateHardGateActive(); }, kWaitMs))
        << controller.updateError().toStdString();
    EXPECT_TRUE(controller.updateMandatory());
    EXPECT_GT(controller.updateRequiredVersionCode(), 0);

    controller.dismissUpdate();
    // Dismissing a mandatory release must not even start an action, so this is checked at once,
    // without a wait.
    EXPECT_FALSE(agent.access->update_action_pending());

    // Uses a vault request to show that the gate reaches beyond the update feature: the refusal
    // names the required update on the vault's own error line.
    ASSERT_TRUE(agent.access->vault(QStringLiteral("vault.sync.now")));
    ASSERT_TRUE(wait_until([&] { return !controller.vaultError().isEmpty(); }, kWaitMs));
    EXPECT_EQ(controller.vaultError(),
        QStringLiteral("A required VorlenFile update must be installed before continuing."));
}

TEST(DesktopAppControllerRealAgent, TransferLimitsReachTheAgentAndOutliveItsRestart)
{
    RealAgent agent(QStringLiteral("controller-limits"), QUrl());
    QString error;
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    DesktopAppController &controller = *agent.controller;
    ASSERT_TRUE(wait_until([&] { return controller.transferResourcesSupported(); }, kWaitMs));

    ASSERT_TRUE(controller.setTransferResourceLimits(1, 50))
        << controller.transferResourcesError().toStdString();
    // An empty id means that no limits request is outstanding. The values are compared after that,
    // so they are not read while the change is still under way.
    ASSERT_TRUE(wait_until([&] { return agent.access->transfer_resources_id().isEmpty(); }, kWaitMs));
    EXPECT_TRUE(controller.transferResourcesError().isEmpty());
    EXPECT_EQ(controller.transferCpuWorkers(), 1);
    EXPECT_EQ(controller.transferMemoryPercent(), 50);

    // What the window shows after the restart can only come from the new agent's snapshot.
    agent.access->set_grace_ms(1000);
    ASSERT_TRUE(agent.fixture->request_shutdown(kWaitMs, &error)) << error.toStdString();
    // The loss has to be seen before the agent is started again. Otherwise the later wait for
    // "Agent ready" could be met by the status of the old connection.
    ASSERT_TRUE(wait_until(
        [&] { return controller.agentStatusText() != QLatin1String("Agent ready"); }, kWaitMs));
    // Overwrites the shown limits with values that differ from the saved 1 and 50. Without this,
    // the old numbers would still be on display and the checks below would pass even if the agent
    // had forgotten them.
    agent.access->set_transfer_limits_shown(0, 70);
    ASSERT_TRUE(agent.fixture->start(&error)) << error.toStdString();
    ASSERT_TRUE(wait_until(
        [&] {
            // The pid is compared too, so readiness counts for the new process and not for the one
            // that was shut down.
            return controller.agentStatusText() == QLatin1String("Agent ready")
                && controller.agentPid() == agent.fixture->pid();
        },
        kWaitMs));
    // The limits may arrive after the status turns ready, so the change from 70 back to 50 is
    // waited for. The worker count is read once that has happened.
    ASSERT_TRUE(wait_until([&] { return controller.transferMemoryPercent() == 50; }, kWaitMs));
    EXPECT_EQ(controller.transferCpuWorkers(), 1);
}

} // namespace desktop_app_controller_real_agent_test

#include "desktop_app_controller_real_agent_test.moc"
