// The update members: the three install routes, the installer hand-off and the refusals.

#include "desktop_app_controller_fixture.h"

#include "desktop_app/controller/desktop_update_launcher.h"
#include "desktop_client/updates/desktop_update_client.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QClipboard>

using vf::test_support::wait_until;
using vorlen::desktop::DesktopAgentStartupResult;
using vorlen::desktop::DesktopUpdateClient;
using vorlen::desktop::DesktopUpdateError;

namespace {

class FakeLauncher final : public vorlen::desktop::DesktopUpdateLauncher
{
public:
    bool open_url(const QUrl &url, QString *error) override
    {
        opened.append(url);
        // The text is written only on a failure and only when the caller passed a pointer. A
        // successful call leaves the caller's string as it was.
        if (!succeed && error)
            *error = failure;
        return succeed;
    }
    bool start_detached(
        const QString &program, const QList<QString> &arguments, QString *error) override
    {
        // The program and its arguments go into one flat list. A start of msiexec with two
        // arguments is therefore compared as three strings in call order.
        started.append(program);
        started.append(arguments);
        if (!succeed && error)
            *error = failure;
        return succeed;
    }

    // One switch decides the result of both methods. The call is recorded before the switch is
    // read, so a refused call still counts as an attempt.
    bool succeed = true;
    QString failure;
    QList<QUrl> opened;
    QStringList started;
};

// Wraps the given fields in a ready agent snapshot. Support defaults to true, and the loop runs
// after that default, so a field passed by the caller replaces it: passing supported as false
// yields false.
QJsonObject updates(const QJsonObject &fields)
{
    QJsonObject section { { QStringLiteral("supported"), true } };
    for (auto it = fields.begin(); it != fields.end(); ++it)
        section.insert(it.key(), it.value());
    return QJsonObject { { QStringLiteral("ready"), true }, { QStringLiteral("updates"), section } };
}

// Writes a small real file, because the install path checks that the staged file exists. EXPECT is
// used since gtest's ASSERT macros need a function returning void. The QFile destructor flushes
// and closes the file on return.
QString staged_file(const QTemporaryDir &dir, const QString &name)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("package");
    return path;
}

} // namespace

// Runs the installer hand-off directly on the client, without a controller or an agent. The table
// covers how the package kind and the file name together choose between opening, starting, staging
// and refusing.
TEST(DesktopUpdateInstaller, LaunchInstallerByKind)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The upper-case ending and the name without an ending are both deliberate: the first must
    // match regardless of case, the second gives no hint, so the kind has to decide.
    const QString archive = staged_file(dir, QStringLiteral("UPDATE.TGZ"));
    const QString package = staged_file(dir, QStringLiteral("foo"));
    const DesktopUpdateClient client({});

    struct Case
    {
        const char *name;
        QString path;
        QString filename;
        QString kind;
        bool succeed;
        // Success and launch are separate results. A staged archive is ok without anything having
        // been launched, while a package that needs manual installation is neither.
        bool ok;
        bool launched;
        QString message;
        QStringList started;
        int opened;
    };
    const QString archived = QStringLiteral("The update archive is staged for manual installation.");
    const QString manual = QStringLiteral("This update package type requires manual installation.");
    // A kind that settles the matter wins over the name: tar stages a file with no ending, pkg
    // opens foo.exe, and appimage refuses x.deb. With an empty kind, or the padded " Local ", the
    // ending of the name decides. The padding in the first row also shows that both values are
    // trimmed before they are compared.
    const QList<Case> cases {
        { "archive named by its ending", archive, QStringLiteral("UPDATE.TGZ "),
            QStringLiteral(" Local "), true, true, false, archived, {}, 0 },
        { "archive by the build's kind", package, QString(), QStringLiteral("tar"), true, true,
            false, archived, {}, 0 },
        { "pkg opens whatever the name", package, QStringLiteral("foo.exe"),
            QStringLiteral("pkg"), true, true, true, QString(), {}, 1 },
        { "no ending needs manual installation", package, QString(), QString(), true, false,
            false, manual, {}, 0 },
        { "another kind never looks at the name", archive, QStringLiteral("x.deb"),
            QStringLiteral("appimage"), true, false, false, manual, {}, 0 },
        { "msi starts msiexec", package, QStringLiteral("setup.MSI"), QString(), true, true, true,
            QString(),
            { QStringLiteral("msiexec"), QStringLiteral("/i"),
                QDir::fromNativeSeparators(package) },
            0 },
        { "a launcher failure carries its text", package, QStringLiteral("p.deb"), QString(),
            false, false, false, QStringLiteral("no handler"), {}, 1 },
        { "a deleted file", dir.filePath(QStringLiteral("gone.deb")), QString(),
            QStringLiteral("deb"), true, false, false,
            QStringLiteral("The staged update file no longer exists."), {}, 0 },
    };
    for (const Case &c : cases) {
        // A new launcher for each row keeps the recorded calls apart, so the expected counts are
        // per row and not running totals.
        FakeLauncher launcher;
        launcher.succeed = c.succeed;
        launcher.failure = c.succeed ? QString() : QStringLiteral("no handler");
        const auto result = client.launch_installer(c.path, c.filename, c.kind, &launcher);
        EXPECT_EQ(result.ok, c.ok) << c.name;
        EXPECT_EQ(result.launched, c.launched) << c.name;
        EXPECT_EQ(result.message, c.message) << c.name;
        EXPECT_EQ(launcher.started, c.started) << c.name;
        // This must stop the test on a mismatch, because first() below may not be called on an
        // empty list. A failing launcher still has one opened URL, as the attempt is recorded.
        ASSERT_EQ(launcher.opened.size(), c.opened) << c.name;
        if (c.opened == 1) {
            EXPECT_EQ(launcher.opened.first(), QUrl::fromLocalFile(c.path)) << c.name;
        }
        // A refusal has to carry an error code as well as a message. The table fixes only that the
        // code is set, not which one it is.
        if (!c.ok) {
            EXPECT_NE(result.error, DesktopUpdateError::none) << c.name;
        }
    }

    // Without a launcher nothing can be handed over; the failure is never silent.
    const auto none = client.launch_installer(package, QStringLiteral("p.deb"), QString(), nullptr);
    // A null launcher is a supported argument and ends in an ordinary failed result with its own
    // code and sentence.
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.error, DesktopUpdateError::handoff_failed);
    EXPECT_EQ(none.message, QStringLiteral("Could not launch the update installer."));
}

// Covers the real launcher, which the other tests replace. The recorder is created before the call
// so that it is in place when the URL is opened.
TEST_F(ControllerFixture, TheDefaultLauncherHandsTheStagedFileToTheDesktop)
{
    UrlRecorder recorder;
    const QString path = staged_file(dir_, QStringLiteral("vf.deb"));
    DefaultDesktopUpdateLauncher launcher;
    QString error;
    ASSERT_TRUE(launcher.open_url(QUrl::fromLocalFile(path), &error));
    ASSERT_EQ(recorder.opened.size(), 1);
    EXPECT_EQ(recorder.opened.first(), QUrl::fromLocalFile(path));
    EXPECT_TRUE(recorder.opened.first().isLocalFile());
}

// Takes one controller through the install routes in sequence. The request and quit counts are
// running totals, so a step added in the middle shifts the numbers expected after it.
TEST_F(ControllerFixture, InstallRoutes)
{
    // This one answer serves both the MSI and the package manager step. It stays in force until
    // the method is scripted again further down.
    server_->script(QStringLiteral("updates.install"),
        ScriptedAgentServer::Answer::success(QJsonObject { { QStringLiteral("ok"), true } }));
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    int quits = 0;
    access.record_quits(&quits);
    FakeLauncher launcher;
    const auto count = [&](const char *method) {
        return server_->requests_for(QString::fromLatin1(method)).size();
    };

    // MSI: only the request; the agent installs.
    access.snapshot(updates({ { QStringLiteral("available"), true },
        { QStringLiteral("windows_msi_install"), true } }));
    ASSERT_TRUE(controller->installUpdate());
    // The request is answered asynchronously. Waiting for the pending flag to clear makes the
    // count and the busy state below final rather than a matter of timing.
    ASSERT_TRUE(wait_until([&] { return !access.update_action_pending(); }));
    EXPECT_EQ(count("updates.install"), 1);
    EXPECT_FALSE(controller->updateBusy());
    EXPECT_EQ(quits, 0);

    // Package manager: the agent starts the system updater, then the window quits.
    access.snapshot(updates({ { QStringLiteral("available"), true },
        { QStringLiteral("install_method"), QStringLiteral("package_manager") } }));
    ASSERT_TRUE(controller->installUpdate());
    EXPECT_EQ(controller->updateStatusText(), QStringLiteral("Starting system updater"));
    // A second call while the first is unanswered is refused and sends nothing, which is why the
    // total below is two and not three.
    EXPECT_FALSE(controller->installUpdate());
    ASSERT_TRUE(wait_until(
        [&] { return controller->updateStatusText() == QLatin1String("System updater started"); }));
    EXPECT_EQ(count("updates.install"), 2);
    EXPECT_EQ(quits, 1);

    // The call itself succeeds here but its result says ok is false. That must be treated as a
    // failed launch, so the quit count stays at one.
    server_->script(QStringLiteral("updates.install"),
        ScriptedAgentServer::Answer::success(QJsonObject { { QStringLiteral("ok"), false } }));
    ASSERT_TRUE(controller->installUpdate());
    ASSERT_TRUE(wait_until([&] {
        return controller->updateStatusText() == QLatin1String("System updater launch failed");
    }));
    EXPECT_EQ(controller->updateError(), QStringLiteral("Could not start the system package manager."));
    EXPECT_EQ(quits, 1);

    // Staged archive: both programs keep running.
    access.set_package_kind(QStringLiteral("tar"));
    const QString archive = staged_file(dir_, QStringLiteral("vf.tar.gz"));
    access.snapshot(updates({ { QStringLiteral("install_method"), QStringLiteral("archive") },
        { QStringLiteral("ready_to_install"), true },
        { QStringLiteral("staged_file_path"), archive } }));
    // This route finishes inside the call, so no wait is needed. It asks neither the agent nor a
    // launcher for anything.
    ASSERT_TRUE(controller->installUpdate());
    EXPECT_EQ(controller->updateStatusText(), QStringLiteral("Update archive staged"));
    EXPECT_TRUE(controller->updateError().isEmpty());

    // Staged package with an installer: its URL opened, the agent asked to step aside, quit.
    access.set_package_kind(QStringLiteral("deb"));
    access.set_launcher(&launcher);
    const QString package = staged_file(dir_, QStringLiteral("vf.deb"));
    access.snapshot(updates({ { QStringLiteral("install_method"), QStringLiteral("archive") },
        { QStringLiteral("ready_to_install"), true },
        { QStringLiteral("staged_file_path"), package } }));
    ASSERT_TRUE(controller->installUpdate());
    EXPECT_EQ(controller->updateStatusText(), QStringLiteral("Installer started"));
    EXPECT_EQ(launcher.opened, QList<QUrl> { QUrl::fromLocalFile(package) });
    EXPECT_EQ(quits, 2);
    // The shutdown request travels to the agent after the installer was opened, so its arrival has
    // to be awaited although the status and the quit count are already set.
    ASSERT_TRUE(wait_until([&] { return count("agent.shutdownForUpdate") == 1; }));

    // A staged file that vanished.
    ASSERT_TRUE(QFile::remove(package));
    // The snapshot still names the deleted file. Existence is checked again at the time of the
    // install, before the launcher is called, so the number of opened URLs stays at one.
    EXPECT_FALSE(controller->installUpdate());
    EXPECT_EQ(controller->updateError(), QStringLiteral("The staged update file no longer exists."));
    EXPECT_EQ(controller->updateStatusText(), QStringLiteral("Installer launch failed"));
    EXPECT_EQ(launcher.opened.size(), 1);

    // Nothing staged, or a check in progress.
    access.snapshot(updates({ { QStringLiteral("install_method"), QStringLiteral("archive") },
        { QStringLiteral("checking"), true } }));
    // Without an error from the agent the controller supplies its own sentence.
    EXPECT_FALSE(controller->installUpdate());
    EXPECT_EQ(controller->updateError(), QStringLiteral("No verified update is ready to install."));
    access.snapshot(updates({ { QStringLiteral("install_method"), QStringLiteral("archive") },
        { QStringLiteral("checking"), true }, { QStringLiteral("ready_to_install"), true },
        { QStringLiteral("staged_file_path"), archive },
        { QStringLiteral("error"), QStringLiteral("kept") } }));
    // A staged file is present this time, yet the running check blocks the install. The error text
    // that came with the snapshot is kept instead of being replaced by the general sentence.
    EXPECT_FALSE(controller->installUpdate());
    EXPECT_EQ(controller->updateError(), QStringLiteral("kept"));
    // The three refusals above neither asked the agent to shut down nor quit, so both totals are
    // those of the last successful install.
    EXPECT_EQ(count("agent.shutdownForUpdate"), 1);
    EXPECT_EQ(quits, 2);
}

// Covers the other update requests, first while the agent answers, then in an unsupported build,
// then after the connection is lost. Refused calls are shown to send nothing through the running
// request counts.
TEST_F(ControllerFixture, ChecksDownloadsAndDismissals)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    const auto count = [&](const char *method) {
        return server_->requests_for(QString::fromLatin1(method)).size();
    };

    // Under the hard gate the prompt cannot be put aside.
    access.snapshot(updates({ { QStringLiteral("available"), true },
        { QStringLiteral("install_method"), QStringLiteral("archive") },
        { QStringLiteral("hard_gate_active"), true } }));
    // This dismissal must send nothing. The one after the next snapshot does, and the total of one
    // below proves both at once.
    controller->dismissUpdate();
    access.snapshot(updates({ { QStringLiteral("available"), true } }));
    controller->dismissUpdate();
    ASSERT_TRUE(wait_until([&] { return !access.update_requests_pending(); }));
    EXPECT_EQ(count("updates.dismiss"), 1);

    ASSERT_TRUE(controller->checkForUpdates(false));
    ASSERT_TRUE(wait_until([&] { return !access.update_requests_pending(); }));
    ASSERT_EQ(count("updates.check"), 1);
    EXPECT_EQ(server_->requests_for(QStringLiteral("updates.check")).first().params,
        (QJsonObject { { QStringLiteral("user_initiated"), false } }));
    ASSERT_TRUE(controller->downloadUpdate());
    ASSERT_TRUE(wait_until([&] { return !access.update_requests_pending(); }));
    EXPECT_EQ(count("updates.download"), 1);

    access.snapshot(updates({ { QStringLiteral("available"), true },
        { QStringLiteral("downloading"), true } }));
    // A running download blocks a further check and a further download, even when the user asked
    // for the check.
    EXPECT_FALSE(controller->checkForUpdates(true));
    EXPECT_FALSE(controller->downloadUpdate());
    access.snapshot(updates({ { QStringLiteral("available"), false } }));
    EXPECT_FALSE(controller->downloadUpdate());
    EXPECT_EQ(controller->updateError(), QStringLiteral("No installable update is available."));

    // Unsupported builds: a background check changes nothing, a user's check says why.
    access.snapshot(updates({ { QStringLiteral("supported"), false },
        { QStringLiteral("status_text"), QStringLiteral("idle") } }));
    EXPECT_FALSE(controller->checkForUpdates(false));
    EXPECT_EQ(controller->updateStatusText(), QStringLiteral("idle"));
    // The previous step left an error sentence, and it is gone here. A background check must not
    // put another one in its place.
    EXPECT_TRUE(controller->updateError().isEmpty());
    EXPECT_FALSE(controller->checkForUpdates(true));
    EXPECT_EQ(controller->updateError(),
        QStringLiteral("This build does not use VorlenFile self-updates."));
    EXPECT_EQ(count("updates.check"), 1);

    // Not connected: a background check stays silent.
    access.snapshot(updates({ { QStringLiteral("status_text"), QStringLiteral("idle") } }));
    server_->close();
    // The controller learns of the closed connection through its event loop, so the calls below
    // would race with it without this wait.
    ASSERT_TRUE(wait_until([&] { return !controller->agentConnected(); }));
    EXPECT_FALSE(controller->checkForUpdates(false));
    EXPECT_TRUE(controller->updateError().isEmpty());
    EXPECT_EQ(controller->updateStatusText(), QStringLiteral("idle"));
    EXPECT_FALSE(controller->checkForUpdates(true));
    EXPECT_EQ(controller->updateError(), QStringLiteral("Could not contact VorlenFile Agent."));
    // Dismissing without an agent leaves the sentence of the failed check in place.
    controller->dismissUpdate();
    EXPECT_EQ(controller->updateError(), QStringLiteral("Could not contact VorlenFile Agent."));
}

TEST_F(ControllerFixture, CopyUpdateCommand)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    access.snapshot(updates({ { QStringLiteral("upgrade_command"), QStringLiteral("   ") } }));
    // A blank command read from the agent leaves nothing to copy.
    EXPECT_FALSE(controller->copyUpdateCommand());
    EXPECT_EQ(controller->updateError(), QStringLiteral("No update command is available."));
    access.snapshot(updates({ { QStringLiteral("upgrade_command"),
        QStringLiteral(" sudo apt upgrade vorlenfile ") } }));
    // The command is stored with surrounding blanks and copied without them, so pasting it into a
    // terminal gives exactly the command.
    ASSERT_TRUE(controller->copyUpdateCommand());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("sudo apt upgrade vorlenfile"));
    EXPECT_EQ(controller->updateStatusText(), QStringLiteral("Update command copied"));
}
