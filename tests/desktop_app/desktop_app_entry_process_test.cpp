/*
 * Starts the built desktop program as a separate process and judges it from outside, by exit
 * status, output, log file and crash report. Each test gets a temporary folder holding its config,
 * logs and XDG directories, and the environment handed to the process points there. Tests of the
 * command line use run, which waits for the end; tests of the window use start_window, which
 * returns once the bootstrap line is in the log. The agent is a further process that can outlive
 * its window, so TearDown looks it up through the endpoint derived from the config path and stops
 * it. A separate test kills a whole test process to check that window and agent end with it.
 */
#include "support/agent_process_fixture.h"

#include "desktop_client/config/desktop_build_metadata.h"
#include "desktop_client/config/desktop_config.h"
#include "desktop_client/crash/crash_report_database.h"
#include "desktop_client/secure_store/desktop_ipc_auth_secret.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/local_rpc_client.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <utility>

#include <unistd.h>

// The real vorlenfile_desktop process: command line, start-up log, signals and crash reports.
// The window starts the built agent (VF_AGENT_PATH); every agent it started is stopped at the
// end, through agent.shutdownForUpdate and then by the pid its hello reports.

namespace desktop_app_entry_process_test {

using vorlen::desktop::testing::AgentProcessFixture;

QString desktop_program()
{
    return QStringLiteral(VF_TEST_BIN_DIR "/vorlenfile_desktop");
}

// The initial values describe a run that did not finish in time: -1 and CrashExit match none of
// the results the tests expect.
struct ProcessRun
{
    int exit_code = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    QString out;
    QString err;
};

class DesktopEntryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        log_dir = root.filePath(QStringLiteral("logs"));
        config_path = root.filePath(QStringLiteral("vorlenfile-desktop.json"));
        QFile config(config_path);
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        // The config sets the log folder and nothing else. Its path matters as much as its
        // content, because the profile id is computed from it.
        config.write(QJsonDocument(QJsonObject { { "log_dir", log_dir } }).toJson());
    }

    // Also runs after a fatal assertion in the test body, and before the members are destroyed, so
    // the agent is stopped while its folder still exists.
    void TearDown() override { stop_started_agent(); }

    // What is needed to reach the agent and stop it: the address, the secret that authenticates a
    // call, and the pid for when the shutdown request is not enough.
    struct WindowAgent
    {
        QString endpoint;
        QByteArray secret;
        qint64 pid = 0;
    };

    // The window's agent, if one answers on the profile's endpoint.
    std::optional<WindowAgent> window_agent() const
    {
        using namespace vorlen::desktop;
        // Endpoint and secure store names both follow from this id, so the test finds the agent of
        // a window started with the same config path without asking the window.
        const QString profile = desktop_profile_id_for_config_path(config_path);
        WindowAgent agent;
        agent.endpoint = ipc::endpoint_name_for_profile(profile);
        const auto store = make_platform_secure_store(desktop_secure_store_service_name(profile), 5000);
        QString error;
        // An empty secret means the store could not supply one. The agent cannot be called without
        // it, so the result is the same as having no agent.
        agent.secret = load_or_create_desktop_ipc_auth_secret(store.get(), &error);
        if (agent.secret.isEmpty())
            return std::nullopt;
        // A single hello serves as the probe. No valid answer within the timeouts is read as no
        // agent running, which is the normal case for tests that only use the command line.
        const ipc::RpcResponse hello = ipc::LocalRpcClient::call_once(
            agent.endpoint, QStringLiteral("agent.hello"), {}, 1000, 2000, agent.secret);
        if (!hello.valid || !hello.ok)
            return std::nullopt;
        agent.pid = hello.result.value(QStringLiteral("pid")).toInteger();
        return agent;
    }

    void stop_started_agent()
    {
        // Looked up afresh at the end instead of remembered from the start, so an agent is also
        // found when the test failed halfway.
        const std::optional<WindowAgent> agent = window_agent();
        if (!agent)
            return;
        QString error;
        EXPECT_TRUE(AgentProcessFixture::stop_agent(agent->endpoint, agent->secret, agent->pid, &error))
            << error.toStdString();
    }

    QProcessEnvironment environment() const
    {
        // Starts from the caller's environment and overrides only what ties the process to this
        // test. The offscreen platform removes the need for a display, and the XDG folders keep
        // the user's own data and config out of the run.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VF_AGENT_PATH"), AgentProcessFixture::agent_program());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("VORLENFILE_DESKTOP_LOG_DIR"), log_dir);
        env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
        return env;
    }

    ProcessRun run(const QString &program, const QStringList &arguments) const
    {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(program, arguments);
        ProcessRun result;
        // After 30 seconds the process is killed and waited for, so it is gone before the QProcess
        // is destroyed. The default result is returned without its output.
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished();
            return result;
        }
        result.exit_code = process.exitCode();
        result.status = process.exitStatus();
        result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
        result.err = QString::fromLocal8Bit(process.readAllStandardError());
        return result;
    }

    QString log_file() const { return log_dir + QStringLiteral("/VorlenFileDesktop.log"); }

    QString log_text() const
    {
        QFile file(log_file());
        // A log that does not exist yet reads as empty text, so callers can search it without a
        // check of their own.
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Waits on changes of the log folder and file until the text is logged.
    bool wait_for_log(const QProcess &process, const QString &text, int timeout_ms) const
    {
        // QFileSystemWatcher can only watch paths that exist, so the folder is created first.
        // Tests that expect no log folder must therefore not call this method.
        QDir().mkpath(log_dir);
        QFileSystemWatcher watcher({ log_dir });
        QSignalSpy folder(&watcher, &QFileSystemWatcher::directoryChanged);
        QSignalSpy file(&watcher, &QFileSystemWatcher::fileChanged);
        const QDeadlineTimer deadline(timeout_ms);
        while (!deadline.hasExpired()) {
            // The log file appears some time after the folder and can be added only then. The
            // check is repeated on each turn because the watcher drops a file that is removed or
            // renamed.
            if (QFile::exists(log_file()) && !watcher.files().contains(log_file()))
                watcher.addPath(log_file());
            // Read after the watch is in place: a write before it is seen here, and a later one
            // raises a signal.
            if (log_text().contains(text))
                return true;
            // The text is read once more, since the process may have written its last lines
            // between the read above and its end.
            if (process.state() == QProcess::NotRunning)
                return log_text().contains(text);
            // The logger writes from its own thread; a change of either wakes us.
            if (!file.wait(250))
                folder.wait(1);
        }
        return false;
    }

    // Returns when the bootstrap line is logged, which is later than the process start. Signals
    // sent after this reach a window that is already set up. On failure the log and the error
    // output are printed together.
    void start_window(QProcess &process)
    {
        process.setProcessEnvironment(environment());
        process.start(desktop_program(), { QStringLiteral("--config"), config_path });
        ASSERT_TRUE(process.waitForStarted());
        ASSERT_TRUE(wait_for_log(process, QStringLiteral("desktop_bootstrap endpoint="), 60000))
            << log_text().toStdString() << process.readAllStandardError().toStdString();
    }

    QTemporaryDir root;
    QString log_dir;
    QString config_path;
};

TEST_F(DesktopEntryTest, HelpIsAnsweredBeforeAnythingElse)
{
    // Help has to win wherever it stands: before or after --version, and also beside an unknown
    // option that would otherwise be an error.
    const QStringList cases[] = {
        { QStringLiteral("--help") },
        { QStringLiteral("--help-all") },
        { QStringLiteral("-?") },
        { QStringLiteral("-h"), QStringLiteral("--version") },
        { QStringLiteral("--version"), QStringLiteral("--help"), QStringLiteral("--bogus") },
    };
    for (const QStringList &arguments : cases) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const ProcessRun result = run(desktop_program(), arguments);
        EXPECT_EQ(result.status, QProcess::NormalExit);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_TRUE(result.out.startsWith(
            QStringLiteral("Usage: vorlenfile_desktop [options]\nVorlenFile\n")))
            << result.out.toStdString();
        EXPECT_TRUE(result.out.contains(
            QStringLiteral("--config, --config-file <path>  Load desktop config from <path>.")));
        // Qt's command line parser prints this placeholder when no application object exists, so
        // the usage line has to get its name another way.
        EXPECT_FALSE(result.out.contains(QStringLiteral("<executable_name>")));
        // The environment names this folder for logs, so its absence shows that the program ended
        // before logging was set up.
        EXPECT_FALSE(QFileInfo::exists(log_dir));
    }
}

TEST_F(DesktopEntryTest, HelpNamesTheProgramPathItWasStartedAs)
{
    // bash's exec -a sets the program path the process sees.
    const ProcessRun result = run(QStringLiteral("/bin/bash"),
                           { QStringLiteral("-c"),
                             QStringLiteral("exec -a /some/dir/tool \"$0\" --help"),
                             desktop_program() });
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(result.out.startsWith(QStringLiteral("Usage: tool [options]\n")))
        << result.out.toStdString();

    // With an empty program name there is nothing to take the last part of, and the usage line
    // falls back to the built-in name.
    const ProcessRun unnamed = run(QStringLiteral("/bin/bash"),
                                   { QStringLiteral("-c"), QStringLiteral("exec -a '' \"$0\" -h"),
                                     desktop_program() });
    EXPECT_EQ(unnamed.exit_code, 0);
    EXPECT_TRUE(unnamed.out.startsWith(QStringLiteral("Usage: vorlenfile_desktop [options]\n")))
        << unnamed.out.toStdString();
}

TEST_F(DesktopEntryTest, VersionIsOneLine)
{
    for (const char *option : { "--version", "-v" }) {
        const ProcessRun result = run(desktop_program(), { QString::fromLatin1(option) });
        EXPECT_EQ(result.exit_code, 0);
        // Compared as a whole, so an extra line or a banner would fail. The expected version comes
        // from the build metadata linked into the test.
        EXPECT_EQ(result.out,
                  QStringLiteral("VorlenFile %1\n")
                      .arg(vorlen::desktop::desktop_build_metadata().version));
        EXPECT_FALSE(QFileInfo::exists(log_dir));
    }
}

TEST_F(DesktopEntryTest, InvalidCommandLinesExitWithOne)
{
    // Each message repeats the option as it was typed: --config and --config-file are aliases, but
    // the text names the one that was used.
    const struct
    {
        QStringList arguments;
        QString message;
    } cases[] = {
        { { QStringLiteral("--bogus") }, QStringLiteral("Unknown option 'bogus'.") },
        { { QStringLiteral("--config") }, QStringLiteral("Missing value after '--config'.") },
        { { QStringLiteral("--config-file") },
          QStringLiteral("Missing value after '--config-file'.") },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const ProcessRun result = run(desktop_program(), c.arguments);
        EXPECT_EQ(result.status, QProcess::NormalExit);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_TRUE(result.err.contains(c.message)) << result.err.toStdString();
        // Errors go to standard error only, so a caller that reads standard output gets nothing to
        // misread.
        EXPECT_TRUE(result.out.isEmpty());
        EXPECT_FALSE(QFileInfo::exists(log_dir));
    }
}

TEST_F(DesktopEntryTest, FullStartLogsInOrderAndSigtermEndsWithZero)
{
    QProcess process;
    start_window(process);
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();

    const QString log = log_text();
    // Fragments of log lines in the order they must appear, from the first line to the exit code.
    // Signal 15 is SIGTERM.
    const QStringList in_order = {
        QStringLiteral("Starting Application"),
        QStringLiteral("desktop_app crash_dumps enabled=true"),
        QStringLiteral("desktop_app start config_path_fp="),
        QStringLiteral("desktop_build version="),
        QStringLiteral("desktop_agent connected endpoint_fp="),
        QStringLiteral("desktop_state path_fp="),
        QStringLiteral("desktop_bootstrap endpoint="),
        QStringLiteral("desktop_app termination_signal signal=15"),
        QStringLiteral("desktop_app exit code=0"),
    };
    // Each search begins where the previous fragment was found, so a line that comes too early
    // counts as absent. A failed search leaves the position unchanged, and the remaining fragments
    // are still checked from the last good place.
    qsizetype at = 0;
    for (const QString &line : in_order) {
        const qsizetype found = log.indexOf(line, at);
        EXPECT_GE(found, 0) << "missing in order: " << line.toStdString() << "\n"
                            << log.toStdString();
        if (found >= 0)
            at = found;
    }
    EXPECT_TRUE(log.contains(QStringLiteral("config_source=explicit override_requested=true")));
    EXPECT_TRUE(log.contains(QStringLiteral(" open=true ")));
    // Cuts out just the connected line before looking for started=true, so the same words
    // elsewhere in the log cannot satisfy the check. If the line begins at 500 and its line break
    // is at 620, mid takes 120 characters from 500.
    const qsizetype connected = log.indexOf(QStringLiteral("desktop_agent connected"));
    EXPECT_TRUE(log.mid(connected, log.indexOf('\n', connected) - connected)
                    .contains(QStringLiteral(" started=true ")));
    // Paths go out as fingerprints only.
    EXPECT_FALSE(log.contains(root.path()));
    // A window without warnings.
    EXPECT_FALSE(log.contains(QStringLiteral("[WARNING]"))) << log.toStdString();
}

// Set only in the child process. In an ordinary run it is empty, and the child's test skips itself
// instead of blocking on its read.
constexpr char kOrphanChildVariable[] = "VF_TEST_WINDOW_ORPHAN_CHILD";

// Runs only as the child of the test below, which kills it once the window's agent is up.
TEST_F(DesktopEntryTest, OrphanChildStartsTheWindowAndWaitsToBeKilled)
{
    if (qEnvironmentVariableIsEmpty(kOrphanChildVariable))
        GTEST_SKIP() << "the child of DesktopEntryOrphans.NothingAKilledTestStartedOutlivesIt";
    QProcess window;
    start_window(window);
    // The agent must already answer here, because its pid comes from the hello and the parent
    // needs it for its watch.
    const std::optional<WindowAgent> agent = window_agent();
    ASSERT_TRUE(agent) << log_text().toStdString();
    // These three names must equal the ones the parent asks for, and they are sent only once all
    // three processes are running.
    vorlen::desktop::testing::name_pid_to_test_parent("runner", ::getpid());
    vorlen::desktop::testing::name_pid_to_test_parent("window", window.processId());
    vorlen::desktop::testing::name_pid_to_test_parent("agent", agent->pid);
    // The parent never writes to our standard input; it kills us instead.
    char byte = 0;
    (void)::read(STDIN_FILENO, &byte, 1);
}

// The window starts its agent detached, and the test starts the window without a death signal:
// a test killed mid-run (a crash, a timeout) must still leave neither behind.
TEST(DesktopEntryOrphans, NothingAKilledTestStartedOutlivesIt)
{
    using vorlen::desktop::testing::ProcessWatch;
    QProcess child;
    QString error;
    // Runs the one named test in a child process and collects the pids it reports, for up to 120
    // seconds. An empty result means failure, with the reason in error.
    const QHash<QString, qint64> pids = vorlen::desktop::testing::start_test_child_naming(child,
        QStringLiteral("DesktopEntryTest.OrphanChildStartsTheWindowAndWaitsToBeKilled"),
        kOrphanChildVariable,
        {QStringLiteral("runner"), QStringLiteral("window"), QStringLiteral("agent")}, 120000,
        &error);
    ASSERT_FALSE(pids.isEmpty()) << error.toStdString();
    const qint64 window = pids.value(QStringLiteral("window"));
    const qint64 agent = pids.value(QStringLiteral("agent"));
    // The watches are set up before the kill, while both pids still belong to the processes meant
    // here.
    const ProcessWatch window_watch(window);
    const ProcessWatch agent_watch(agent);
    ASSERT_TRUE(window_watch.valid() && agent_watch.valid());

    ::kill(static_cast<pid_t>(pids.value(QStringLiteral("runner"))), SIGKILL);
    ASSERT_TRUE(child.waitForFinished(30000));
    // Death by signal is reported as CrashExit, which confirms that the child did not end by
    // itself and run its normal TearDown.
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);

    // Both results are taken before anything is killed. Killing a surviving window first could end
    // the agent as well and hide that it had stayed behind.
    const bool window_ended = window_watch.wait_for_end(30000);
    const bool agent_ended = agent_watch.wait_for_end(30000);
    // Survivors are removed before the expectations report them, so a failing run does not leave
    // processes on the machine.
    if (!window_ended)
        window_watch.kill();
    if (!agent_ended)
        agent_watch.kill();
    EXPECT_TRUE(window_ended) << "the window outlived the test process that started it";
    EXPECT_TRUE(agent_ended) << "the window's agent outlived the test process that started it";
}

TEST_F(DesktopEntryTest, WindowRunsWithoutAnAgentAndIgnoresARejectedWebBase)
{
    // Starts the process by hand because start_window would install the standard environment over
    // the two changed variables.
    QProcess process;
    QProcessEnvironment env = environment();
    // A folder exists but is not an executable file, so the agent cannot be started, and the log
    // has to name this path in its error.
    env.insert(QStringLiteral("VF_AGENT_PATH"), root.path());
    // The blanks around the address and the query string are there to be removed: the log should
    // show the address only up to /path, and secret=1 must not appear anywhere.
    env.insert(QStringLiteral("VORLENFILE_WEB_BASE_URL"),
               QStringLiteral("  http://example.invalid/path?secret=1  "));
    process.setProcessEnvironment(env);
    process.start(desktop_program(), { QStringLiteral("--config"), config_path });
    // The bootstrap line is reached without an agent too, so the window counts as started here as
    // well.
    ASSERT_TRUE(wait_for_log(process, QStringLiteral("desktop_bootstrap endpoint="), 60000));
    // On Unix terminate sends SIGTERM, the same orderly end as in the full start test, with exit
    // code 0.
    process.terminate();
    ASSERT_TRUE(process.waitForFinished(30000));
    const QString log = log_text();
    EXPECT_TRUE(log.contains(
        QStringLiteral("legacy_web_base_override rejected endpoint=http://example.invalid/path")))
        << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("secret=1")));
    EXPECT_TRUE(log.contains(QStringLiteral("desktop_agent unavailable endpoint_fp=")));
    EXPECT_TRUE(log.contains(
        QStringLiteral("error=VF_AGENT_PATH does not point to an executable: ") + root.path()));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
}

TEST_F(DesktopEntryTest, SigsegvLeavesOneCrashReport)
{
    QProcess process;
    start_window(process);
    ::kill(static_cast<pid_t>(process.processId()), SIGSEGV);
    ASSERT_TRUE(process.waitForFinished(30000));
    // Writing the report must not turn the crash into a normal exit: the process still has to die
    // by the signal.
    EXPECT_EQ(process.exitStatus(), QProcess::CrashExit);

    // Opened only after the process has ended, on the folder below the log folder where its
    // reports are stored.
    const auto database = vorlen::desktop::CrashReportDatabase::initialize(
        log_dir + QStringLiteral("/crash-dumps/desktop"));
    ASSERT_NE(database, nullptr);
    std::vector<vorlen::desktop::CrashReportDatabase::Report> pending;
    ASSERT_TRUE(database->pending_reports(&pending));
    // Exactly one: a single crash must neither go unrecorded nor be reported twice.
    ASSERT_EQ(pending.size(), 1u);
    QFile file(pending.front().path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // If the file were not valid JSON, or had no annotations, this would be an empty object and
    // the comparisons below would fail on empty strings.
    const QJsonObject annotations =
        QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("annotations")).toObject();
    EXPECT_EQ(annotations.value(QStringLiteral("product")).toString(), QStringLiteral("VorlenFile"));
    EXPECT_EQ(annotations.value(QStringLiteral("version")).toString(),
              vorlen::desktop::desktop_build_metadata().version);
    EXPECT_EQ(annotations.value(QStringLiteral("process_type")).toString(),
              QStringLiteral("desktop"));
}

} // namespace desktop_app_entry_process_test
