#include "desktop_app/launch/desktop_agent_launch_manager.h"

#include "desktop_client/config/desktop_executable_identity.h"
#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_crypto.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "desktop_ipc/local_rpc_client.h"
#include "support/agent_process_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/scripted_agent.h"
#include "support/wait_until.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vorlen::desktop {
namespace {

using testing::AgentProcessFixture;
using testing::AgentProcessOptions;
using vf::test_support::wait_until;

// The window's own budget is 3500 ms; a loaded test machine may start the agent more slowly,
// and these tests assert outcomes, never durations.
constexpr int kBudgetMs = 30000;
// Limit for a test's own call to an agent and for the exit of the fixture's agent; the launch
// budget does not include it.
constexpr int kCallTimeoutMs = 10000;

// Each test its own profile, so agents and stand-ins of different tests never meet; short,
// because the endpoint's socket path holds 107 bytes.
QString profile_for_current_test()
{
    // The result has 19 characters however long the test's name is: "launch-" and 12 hex digits. A
    // parameterised test has its parameter's name in name(), so its instances get different
    // profiles too.
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    const QByteArray name = QByteArray(info->test_suite_name()) + '.' + info->name();
    return QStringLiteral("launch-")
           + QString::fromLatin1(QCryptographicHash::hash(name, QCryptographicHash::Sha256)
                                     .toHex()
                                     .left(12));
}


// What a stand-in on the profile's endpoint saw of the launch.
struct StandInLog
{
    struct Request
    {
        QString id;
        QString method;
        bool proof_valid = false;
    };
    std::mutex mutex;
    std::vector<Request> requests;

    // The proof is verified here and not when a test looks at the log, because the verification
    // takes a time window and a later look could judge the same request differently.
    void add(const QJsonObject &request, const QByteArray &secret)
    {
        const std::lock_guard lock(mutex);
        requests.push_back({ipc::request_id(request), ipc::request_method(request),
                            ipc::verify_ipc_request_auth_proof(request, secret,
                                                               ipc::kIpcAuthWindowMs)
                                .ok});
    }
    // Hands out a copy, so a caller can walk the requests without the lock while a script may
    // still be adding to them.
    std::vector<Request> taken()
    {
        const std::lock_guard lock(mutex);
        return requests;
    }
    // Counts over the copy from taken(), which does the locking. Holding the mutex here as well
    // would deadlock, since std::mutex is not recursive. Requests are counted by method alone,
    // whether or not their proof was valid.
    int shutdowns()
    {
        int count = 0;
        for (const Request &request : taken())
            count += request.method == u"agent.shutdownForUpdate";
        return count;
    }
};

constexpr int kStandInConnections = 1000;

enum class OnShutdown { AnswerAndRelease, AnswerAndKeepListening };

// A current-protocol agent that answers agent.hello with `hello` and agent.shutdownForUpdate
// with success.
ScriptedAgent::Script encrypted_stand_in(QJsonObject hello, OnShutdown on_shutdown,
                                         StandInLog &log, QByteArray secret)
{
    // The log is held by reference and must outlive the ScriptedAgent, which is why tests declare
    // it first. The hello and the secret are copied, because the script runs after this function
    // has returned.
    return [hello, on_shutdown, &log, secret](int, ScriptedAgent::Peer &peer) {
        if (!peer.handshake())
            return;
        for (;;) {
            // One connection may carry several requests, such as the hello and then the shutdown,
            // so the script reads on until it gets an empty object.
            const QJsonObject request = peer.read_sealed();
            if (request.isEmpty())
                return;
            // Logged before the answer goes out, so a request is already counted by the time the
            // launch can act on its reply.
            log.add(request, secret);
            const QString id = ipc::request_id(request);
            if (ipc::request_method(request) == u"agent.hello") {
                peer.send_sealed(peer.signed_response(ipc::make_success_response(id, hello)));
                continue;
            }
            // Whatever is not agent.hello ends up here and is answered as a shutdown, without a
            // look at the method. A test that cares what was asked has to read the log.
            peer.send_sealed(peer.signed_response(ipc::make_success_response(
                id, QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("accepted"), true}})));
            // The release comes after the reply, so the launch gets its answer before the endpoint
            // goes away.
            if (on_shutdown == OnShutdown::AnswerAndRelease)
                peer.release_endpoint();
        }
    };
}

// How a legacy stand-in answers the shutdown request.
using LegacyReply = std::function<void(ScriptedAgent::Peer &peer, const QJsonObject &request)>;

// The plain cooperative reply and the default of legacy_stand_in. It echoes the id of the request,
// because the launch passes over a response that carries another id.
void acknowledge(ScriptedAgent::Peer &peer, const QJsonObject &request)
{
    peer.send_plain(peer.signed_response(ipc::make_success_response(
        ipc::request_id(request), QJsonObject{{QStringLiteral("accepted"), true}})));
}

// An agent of the older protocol: signed plain frames, no encryption. It answers the
// encrypted client's hello with a signed error, as it answers anything it does not know.
ScriptedAgent::Script legacy_stand_in(OnShutdown on_shutdown, StandInLog &log, QByteArray secret,
                                      LegacyReply reply = acknowledge)
{
    return [on_shutdown, &log, secret, reply](int, ScriptedAgent::Peer &peer) {
        for (;;) {
            const QJsonObject object = peer.read_plain();
            if (object.isEmpty())
                return;
            // The encrypted client's opening frame is refused before the log is touched, so the
            // log holds plain requests only. The refusal has an empty id and is signed with the
            // shared secret; the launch takes it as the mark of an older agent and turns to the
            // legacy shutdown.
            if (ipc::object_is_ipc_crypto_client_hello(object)) {
                peer.send_plain(peer.signed_response(ipc::make_error_response(
                    QString(), QStringLiteral("invalid_request"),
                    QStringLiteral("Invalid IPC request"), false)));
                continue;
            }
            // Logged ahead of the reply, so the shutdown is counted even in cases whose reply ends
            // the launch at once.
            log.add(object, secret);
            reply(peer, object);
            if (on_shutdown == OnShutdown::AnswerAndRelease)
                peer.release_endpoint();
        }
    };
}

QJsonObject identity_hello(const QString &path, const QString &digest)
{
    return QJsonObject{{QStringLiteral("ready"), true},
                       {QStringLiteral("agent"), QStringLiteral("vorlenfile-agent")},
                       {QStringLiteral("executable_path"), path},
                       {QStringLiteral("executable_sha256"), digest}};
}

// Computed on first use and kept for the whole run. The fingerprint also serves for byte-for-byte
// copies elsewhere on disk, as the copy tests rely on.
const DesktopExecutableIdentity &built_agent_identity()
{
    static const DesktopExecutableIdentity identity =
        desktop_executable_identity(AgentProcessFixture::agent_program());
    return identity;
}

// Returns false on a failed open, a short write or refused permissions, so a true result means the
// whole content is there and its owner may run it.
bool write_executable(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return false;
    // Closed before anyone runs it: Linux refuses to execute a file that is still open for
    // writing.
    file.close();
    return file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner
                               | QFileDevice::ExeOwner);
}

QByteArray built_agent_bytes()
{
    QFile file(AgentProcessFixture::agent_program());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class AgentLaunch : public ::testing::Test
{
protected:
    void SetUp() override { prepare({}); }

    // A fixture whose configuration and profile the launch uses; `program` runs in its place.
    void prepare(const QString &program)
    {
        AgentProcessOptions options;
        options.profile = profile_for_current_test();
        options.program = program;
        // Tests that need another program call prepare a second time. The new fixture then takes
        // the place of the one from SetUp under the same profile, and the secret is read again
        // below.
        fixture_ = std::make_unique<AgentProcessFixture>(options);
        QString error;
        ASSERT_TRUE(fixture_->write_configuration(&error)) << error.toStdString();
        secret_ = fixture_->ipc_secret(&error);
        ASSERT_EQ(secret_.size(), 32) << error.toStdString();
        // Points back to the built agent on every call, so a test that wants another path has to
        // set it after prepare.
        set_agent_path(AgentProcessFixture::agent_program());
    }

    // The order matters. stop_started_agents uses the fixture's endpoint and compares against its
    // pid, so the fixture's own agent is killed last. The variable belongs to the whole process
    // and would otherwise reach the next test.
    void TearDown() override
    {
        qunsetenv(kDesktopAgentPathVariable);
        stop_started_agents();
        if (fixture_)
            fixture_->kill();
    }

    static void set_agent_path(const QString &path)
    {
        qputenv(kDesktopAgentPathVariable, path.toLocal8Bit());
    }

    // A shell script named like the agent, made the launch's VF_AGENT_PATH; empty on failure.
    QString use_agent_script(const QByteArray &body)
    {
        const QString script = scripts_.filePath(QString::fromLatin1(kDesktopAgentExecutableName));
        // On failure VF_AGENT_PATH keeps its earlier value, so callers assert on the returned path
        // before they launch; otherwise the built agent would run in the script's place.
        if (!scripts_.isValid() || !write_executable(script, "#!/bin/sh\n" + body))
            return {};
        set_agent_path(script);
        return script;
    }

    // Gives the check and the agent the same environment, in separate copies that a test can
    // change one at a time. The observers capture this and write to its vectors, so the hooks must
    // not outlive the test object.
    DesktopAgentLaunchHooks hooks()
    {
        DesktopAgentLaunchHooks hooks;
        hooks.check_environment = fixture_->environment();
        hooks.agent_environment = fixture_->environment();
        hooks.check_exit_observed = [this](int code) { check_exits_.push_back(code); };
        hooks.access_preparation_observed = [this](bool ok, const QString &) {
            preparations_.push_back(ok);
        };
        return hooks;
    }

    DesktopAgentStartupResult launch() { return launch(hooks()); }

    // Against an agent that is already running. A freshly started agent pays for its first
    // channel on the first request, which on a loaded machine can outlast the probe's fixed
    // limits: a missed connect reads as nobody listening, a missed reply as pending. So the
    // test first waits, without those limits, until the agent has answered one hello, and a
    // pending outcome is asked again, as a later start would. A probe whose peer enrolment
    // outlasts its 250 ms is read as nobody listening: that launch runs the check and starts a
    // second agent, which finds the endpoint taken and exits, and its poll meets the running
    // agent again. Such a try is set aside and asked again too.
    DesktopAgentStartupResult launch_past_a_busy_agent()
    {
        // An EXPECT, because the ASSERT macros only work in functions that return void. After a
        // failure the launches below still run.
        EXPECT_TRUE(hello_now()) << "the running agent never answered a hello";
        DesktopAgentStartupResult result;
        // For example, if the first try ends pending, the second misses the agent and the third
        // reaches it, the loop stops there and returns the third result. After six bad tries the
        // last result goes back as it is, for the caller's expectations to judge.
        for (int attempt = 0; attempt < 6; ++attempt) {
            // Remembered so that a missed try can take back just the entries it added. Without
            // that, a test expecting that no check ran would fail because of load alone.
            const std::size_t checks = check_exits_.size();
            result = launch();
            // Pending without a start means the running agent was reached but did not answer in
            // time. Pending after a start is an outcome of its own and is not retried here.
            if (result.start_pending && !result.started)
                continue;
            if (!missed_the_running_agent(result))
                break;
            check_exits_.resize(checks);
            // The second agent must be gone first: once the running one lets go of the
            // endpoint it would take it, and outlive the test.
            EXPECT_TRUE(wait_until([&] { return other_agents_on_this_configuration().empty(); },
                                   kBudgetMs))
                << "the agent the missed launch started never exited";
        }
        return result;
    }

    // Agents other than the fixture's running with this test's own configuration file.
    std::vector<qint64> other_agents_on_this_configuration() const
    {
        // The configuration path serves as the mark of this test's agents, so those of tests
        // running at the same time are not counted.
        const QByteArray config = QFile::encodeName(fixture_->launch_load_result().config_path);
        std::vector<qint64> pids;
        const QStringList entries =
            QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &entry : entries) {
            bool numeric = false;
            const qint64 pid = entry.toLongLong(&numeric);
            // /proc also has directories that are no processes, such as self and sys; only a name
            // that is a number throughout counts as a pid.
            if (!numeric || pid == fixture_->pid())
                continue;
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
            // The arguments in cmdline are separated by NUL bytes. Splitting there compares whole
            // arguments, so a longer path that merely contains this one does not match. A process
            // that ended after the listing fails to open and is skipped.
            if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().split('\0').contains(config))
                pids.push_back(pid);
        }
        return pids;
    }

    // The launch took the running agent for absent: it started one, replaced nothing, and
    // its poll was answered by the agent that was already there.
    bool missed_the_running_agent(const DesktopAgentStartupResult &result) const
    {
        // An ordinary replacement also sets started, so the empty reason and replaced_existing
        // rule that out, and the pid shows who answered. running() is asked before the pid is
        // compared, as the pid of an ended agent no longer identifies it.
        return result.started && !result.replaced_existing && result.replacement_reason.isEmpty()
               && fixture_->running()
               && result.hello.value(QStringLiteral("pid")).toInteger() == fixture_->pid();
    }

    // Every launch whose agent teardown may have to stop goes through here, because this is where
    // the start and the pid are noted.
    DesktopAgentStartupResult launch(const DesktopAgentLaunchHooks &hooks)
    {
        const DesktopAgentStartupResult result =
            ensure_desktop_agent_running(fixture_->launch_load_result(), kBudgetMs, hooks);
        if (result.started) {
            // Set even if no pid is known, so that teardown still asks the endpoint for an agent
            // that came up late.
            started_ = true;
            // A launch that missed the fixture's agent was answered by it: the pid is not the
            // launch's to stop, and once a replacement ends that agent its pid is no longer
            // the fixture's to compare with.
            const qint64 pid = result.hello.value(QStringLiteral("pid")).toInteger();
            // toInteger gives 0 for a missing value, and 0 must not be noted as a process to stop;
            // hence the test for the key itself.
            if (result.hello.contains(QStringLiteral("pid")) && pid != fixture_->pid())
                started_pids_.push_back(pid);
        }
        return result;
    }

    // Asks whoever answers on the profile's endpoint who it is.
    std::optional<QJsonObject> hello_now() const
    {
        const ipc::RpcResponse response = ipc::LocalRpcClient::call_once(
            fixture_->endpoint(), QStringLiteral("agent.hello"), {}, kCallTimeoutMs,
            kCallTimeoutMs, secret_);
        // No answer, an invalid one and a refusal all come out as empty; the callers only need to
        // know whether a hello was given.
        if (!response.valid || !response.ok)
            return std::nullopt;
        return response.result;
    }

    // Every agent a launch started is stopped: agent.shutdownForUpdate, then by its pid.
    void stop_started_agents()
    {
        if (!started_)
            return;
        // A launch that started an agent but ended without its hello left no pid behind. Whoever
        // answers now is taken for that agent; if nobody does, the list stays empty and nothing is
        // stopped.
        if (started_pids_.empty()) {
            if (const auto hello = hello_now())
                started_pids_.push_back(hello->value(QStringLiteral("pid")).toInteger());
        }
        for (const qint64 pid : started_pids_) {
            // The answer to the hello just above may come from the fixture's own agent, which
            // TearDown kills afterwards.
            if (fixture_ && pid == fixture_->pid())
                continue;
            QString error;
            EXPECT_TRUE(AgentProcessFixture::stop_agent(fixture_->endpoint(), secret_, pid, &error))
                << error.toStdString();
        }
    }

    // Checks both sides: the program the launch meant to run is the built one, and the agent that
    // answered reported the same path and fingerprint.
    void expect_matches_built_agent(const DesktopAgentStartupResult &result) const
    {
        const DesktopExecutableIdentity expected =
            desktop_executable_identity(AgentProcessFixture::agent_program());
        EXPECT_EQ(result.path, expected.path);
        EXPECT_EQ(result.expected_fp, expected.fingerprint());
        EXPECT_EQ(result.reported_fp, result.expected_fp);
        EXPECT_EQ(result.reported_path, expected.path);
    }

    std::unique_ptr<AgentProcessFixture> fixture_;
    // Holds the script of use_agent_script and is removed together with the test object.
    QTemporaryDir scripts_;
    QByteArray secret_;
    // Exit codes of the checks that ended by themselves. A check that was killed leaves no entry,
    // so an empty list does not prove that none was run.
    std::vector<int> check_exits_;
    // One result for each time access to the secret was prepared; a check that exits with 0 leaves
    // this empty.
    std::vector<bool> preparations_;
    // Pids taken from the hello of agents that launches started, without the fixture's own agent.
    std::vector<qint64> started_pids_;
    bool started_ = false;
};

TEST_F(AgentLaunch, NothingRunningChecksStartsAndConnects)
{
    const DesktopAgentStartupResult result = launch();
    // A list with the single element 0, not an empty one: exactly one check ran and it succeeded.
    EXPECT_EQ(check_exits_, std::vector<int>{0});
    EXPECT_TRUE(preparations_.empty());
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.connected) << result.error.toStdString();
    EXPECT_TRUE(result.ipc_authenticated);
    EXPECT_FALSE(result.start_pending);
    EXPECT_FALSE(result.replaced_existing);
    EXPECT_TRUE(result.replacement_reason.isEmpty());
    EXPECT_TRUE(result.replaced_path.isEmpty());
    EXPECT_TRUE(result.error.isEmpty());
    EXPECT_EQ(result.endpoint, fixture_->endpoint());
    EXPECT_FALSE(result.expected_fp.isEmpty());
    expect_matches_built_agent(result);
    EXPECT_EQ(result.hello.value(QStringLiteral("profile_id")).toString(), fixture_->profile());
}

constexpr char kOrphanChildVariable[] = "VF_TEST_LAUNCH_ORPHAN_CHILD";

// Runs only as the child of the test below, which kills it once the launched agent is up.
TEST_F(AgentLaunch, OrphanChildLaunchesAnAgentAndWaitsToBeKilled)
{
    // An ordinary run of the suite has no such variable and skips the test; only the parent sets
    // it for its child.
    if (qEnvironmentVariableIsEmpty(kOrphanChildVariable))
        GTEST_SKIP() << "the child of AgentLaunchOrphans.NothingAKilledTestLaunchedOutlivesIt";
    const DesktopAgentStartupResult result = launch();
    ASSERT_TRUE(result.started && result.connected) << result.error.toStdString();
    // The pids are given out after the launch has connected, so the parent cannot kill this
    // process before there is an agent to be orphaned.
    testing::name_pid_to_test_parent("runner", ::getpid());
    testing::name_pid_to_test_parent("agent", result.hello.value(QStringLiteral("pid")).toInteger());
    // The parent never writes to our standard input; it kills us instead.
    char byte = 0;
    (void)::read(STDIN_FILENO, &byte, 1);
}

// The launch starts its agent detached, out of reach of the death signal a fixture's agent
// gets: a test killed mid-run (a crash, a timeout) must still leave no agent behind.
TEST(AgentLaunchOrphans, NothingAKilledTestLaunchedOutlivesIt)
{
    QProcess child;
    QString error;
    // The wait is 4 * 30000 = 120000 ms, because the child may spend one whole launch budget of
    // 30000 ms before it can name its pids.
    const QHash<QString, qint64> pids = testing::start_test_child_naming(child,
        QStringLiteral("AgentLaunch.OrphanChildLaunchesAnAgentAndWaitsToBeKilled"),
        kOrphanChildVariable, {QStringLiteral("runner"), QStringLiteral("agent")}, 4 * kBudgetMs,
        &error);
    ASSERT_FALSE(pids.isEmpty()) << error.toStdString();
    const qint64 agent = pids.value(QStringLiteral("agent"));
    const testing::ProcessWatch agent_watch(agent);
    ASSERT_TRUE(agent_watch.valid());
    // The handler is looked up through the agent, and both watches are set up before the runner is
    // killed, while the processes are still there to be found.
    const qint64 handler = testing::crash_handler_of(agent);
    ASSERT_GT(handler, 0) << "the launched agent started no crash handler";
    const testing::ProcessWatch handler_watch(handler);
    ASSERT_TRUE(handler_watch.valid());

    ::kill(static_cast<pid_t>(pids.value(QStringLiteral("runner"))), SIGKILL);
    ASSERT_TRUE(child.waitForFinished(kBudgetMs));
    // Death by SIGKILL shows as CrashExit. A normal exit would mean the child had ended by itself,
    // and the test would have shown nothing about a killed one.
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);

    const bool agent_ended = agent_watch.wait_for_end(kBudgetMs);
    // A surviving agent is killed before the failure is reported, so that a failed run does not
    // leave it on the machine.
    if (!agent_ended)
        agent_watch.kill();
    EXPECT_TRUE(agent_ended) << "the launched agent outlived the test process that started it";
    EXPECT_TRUE(handler_watch.wait_for_end(kBudgetMs))
        << "the crash handler outlived the agent it watches";
}

TEST_F(AgentLaunch, MatchingAgentRunningIsKept)
{
    QString error;
    ASSERT_TRUE(fixture_->start(&error)) << error.toStdString();
    const DesktopAgentStartupResult result = launch_past_a_busy_agent();
    EXPECT_TRUE(result.connected) << result.error.toStdString();
    EXPECT_TRUE(result.ipc_authenticated);
    EXPECT_FALSE(result.started);
    EXPECT_FALSE(result.replaced_existing);
    // A match ends the launch before the check, which is only needed ahead of a start.
    EXPECT_TRUE(check_exits_.empty());
    EXPECT_TRUE(result.error.isEmpty());
    expect_matches_built_agent(result);
    // Asked once more after the launch: the same pid shows that this is still the first agent and
    // not a fresh one with an equal identity.
    const auto hello = hello_now();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->value(QStringLiteral("pid")).toInteger(), fixture_->pid());
    EXPECT_TRUE(fixture_->running());
}

// Under load the probe's enrolment can outlast its 250 ms while an agent runs: the launch then
// starts a second agent, which finds the endpoint taken and exits, and its poll is answered by
// the running one. A stopped agent misses the probe every time. The agent that answered is not
// the launch's: once it has ended, as a replacement ends it, the teardown stopped it again and
// failed.
TEST_F(AgentLaunch, AProbeThatMissedTheRunningAgentIsAnsweredByIt)
{
    QString error;
    ASSERT_TRUE(fixture_->start(&error)) << error.toStdString();
    // An answered hello shows the agent is fully up before it is stopped, so the probe misses it
    // because of the suspension and not because it is still starting.
    ASSERT_TRUE(hello_now());
    ASSERT_TRUE(fixture_->suspend(&error)) << error.toStdString();
    DesktopAgentLaunchHooks resumed = hooks();
    // This replaces the observer from hooks(), so it has to record the code itself. The check
    // comes after the missed probe and before the start, so waking the agent here lets the second
    // one find the endpoint in use and the poll find an answer.
    resumed.check_exit_observed = [this](int code) {
        fixture_->resume();
        check_exits_.push_back(code);
    };
    const DesktopAgentStartupResult result = launch(resumed);
    // Repeated in case the check never ended by itself and the observer was not called; the agent
    // would otherwise stay suspended.
    fixture_->resume();
    EXPECT_EQ(check_exits_, std::vector<int>{0});
    EXPECT_TRUE(missed_the_running_agent(result)) << result.error.toStdString();
    EXPECT_TRUE(result.connected) << result.error.toStdString();
    EXPECT_TRUE(wait_until([&] { return other_agents_on_this_configuration().empty(); }, kBudgetMs))
        << "the second agent never exited";
    // The agent is ended before teardown to show that its pid was not noted. Teardown then finds
    // the pid list empty, gets no hello and has nothing to stop, whereas a noted pid would make it
    // try to stop an agent that is gone.
    fixture_->kill();
}

TEST_F(AgentLaunch, CopyAtAnotherPathIsReplaced)
{
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const QString copy = elsewhere.filePath(QStringLiteral("vorlenfile-agent"));
    ASSERT_TRUE(write_executable(copy, built_agent_bytes()));
    // The fixture now runs the copy, while prepare has set VF_AGENT_PATH to the built agent. Both
    // files have the same bytes, so the path alone causes the mismatch.
    prepare(copy);
    QString error;
    ASSERT_TRUE(fixture_->start(&error)) << error.toStdString();

    const DesktopAgentStartupResult result = launch_past_a_busy_agent();
    EXPECT_EQ(result.replacement_reason, u"path_mismatch") << result.error.toStdString();
    EXPECT_TRUE(result.replaced_existing);
    EXPECT_EQ(result.replaced_path, stable_executable_path(copy));
    EXPECT_EQ(result.replaced_fp, built_agent_identity().fingerprint());
    EXPECT_TRUE(fixture_->wait_for_exit(kCallTimeoutMs).finished);
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.connected) << result.error.toStdString();
    expect_matches_built_agent(result);
}

TEST_F(AgentLaunch, BinaryReplacedUnderARunningAgentIsAHashMismatch)
{
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const QString path = elsewhere.filePath(QStringLiteral("vorlenfile-agent"));
    ASSERT_TRUE(write_executable(path, built_agent_bytes()));
    prepare(path);
    QString error;
    ASSERT_TRUE(fixture_->start(&error)) << error.toStdString();
    // An update lands: a new file renamed over the running one.
    const QString staged = elsewhere.filePath(QStringLiteral("vorlenfile-agent.new"));
    // Data appended after an ELF image does not keep it from running, so the update is a working
    // agent with a different digest.
    ASSERT_TRUE(write_executable(staged, built_agent_bytes() + QByteArray("appended by an update")));
    // rename puts a new file under the old name and leaves the running one untouched, whereas
    // opening a running program for writing fails on Linux. The agent goes on from the old file
    // and reports the old digest, which is what replaced_fp is compared with.
    ASSERT_EQ(::rename(QFile::encodeName(staged).constData(), QFile::encodeName(path).constData()), 0);
    set_agent_path(path);

    const DesktopAgentStartupResult result = launch_past_a_busy_agent();
    // Read after the rename, so this is the identity of the update, which the newly started agent
    // has to report.
    const DesktopExecutableIdentity updated = desktop_executable_identity(path);
    EXPECT_EQ(result.replacement_reason, u"hash_mismatch") << result.error.toStdString();
    EXPECT_TRUE(result.replaced_existing);
    // The replaced and the new agent share one path, so only the fingerprints tell them apart.
    EXPECT_EQ(result.replaced_path, updated.path);
    EXPECT_EQ(result.replaced_fp, built_agent_identity().fingerprint());
    EXPECT_TRUE(fixture_->wait_for_exit(kCallTimeoutMs).finished);
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.connected) << result.error.toStdString();
    EXPECT_EQ(result.path, updated.path);
    EXPECT_EQ(result.expected_fp, updated.fingerprint());
    EXPECT_EQ(result.reported_fp, updated.fingerprint());
    EXPECT_EQ(result.reported_path, updated.path);
}

struct BadIdentity
{
    const char *name;
    QString path;
    QString digest;
};

class AgentLaunchBadIdentity : public AgentLaunch, public ::testing::WithParamInterface<BadIdentity>
{
};

TEST_P(AgentLaunchBadIdentity, StandInIsReplacedByTheRealAgent)
{
    const BadIdentity &c = GetParam();
    StandInLog log;
    {
        ScriptedAgent stand_in(secret_, kStandInConnections,
                               encrypted_stand_in(identity_hello(c.path, c.digest),
                                                  OnShutdown::AnswerAndRelease, log, secret_),
                               fixture_->endpoint());
        ASSERT_TRUE(stand_in.listening());
        const DesktopAgentStartupResult result = launch();
        EXPECT_EQ(result.replacement_reason, u"missing_identity");
        EXPECT_TRUE(result.replaced_existing);
        // The path is reported without surrounding blanks even though the identity as a whole was
        // unusable; for the case without a path this is empty.
        EXPECT_EQ(result.replaced_path, c.path.trimmed());
        EXPECT_TRUE(stand_in.released());
        EXPECT_TRUE(result.started);
        EXPECT_TRUE(result.connected) << result.error.toStdString();
        expect_matches_built_agent(result);
    }
    EXPECT_EQ(log.shutdowns(), 1);
}

// Each case breaks one thing. The first digest is one digit short of the 64 that SHA-256 has, the
// second has 64 characters but ends in z, which is no hex digit, and the third has a well-formed
// digest but no path.
INSTANTIATE_TEST_SUITE_P(
    Reported, AgentLaunchBadIdentity,
    ::testing::Values(
        BadIdentity{"digest_of_63", QStringLiteral("/opt/vorlenfile/vorlenfile-agent"),
                    QString(63, QLatin1Char('a'))},
        BadIdentity{"non_hex_digest", QStringLiteral("/opt/vorlenfile/vorlenfile-agent"),
                    QString(63, QLatin1Char('a')) + QLatin1Char('z')},
        BadIdentity{"empty_path", QString(), QString(64, QLatin1Char('a'))}),
    [](const ::testing::TestParamInfo<BadIdentity> &info) { return std::string(info.param.name); });

// A busy agent answered the probe, but the enrolment of a second channel for the shutdown
// request outlasted its connect limit: the launch gave up on replacing it. Here only the
// probe's channel can be had (an unenrolled channel is two connections: a try, then the one).
TEST_F(AgentLaunch, ShutdownOfAMismatchedAgentGoesOverTheChannelThatAnsweredItsHello)
{
    StandInLog log;
    {
        // The path is right and 64 times b is a well-formed digest, so the launch finds a
        // hash_mismatch here and not a missing_identity.
        const ScriptedAgent::Script serve = encrypted_stand_in(
            identity_hello(built_agent_identity().path, QString(64, QLatin1Char('b'))),
            OnShutdown::AnswerAndRelease, log, secret_);
        ScriptedAgent stand_in(
            secret_, kStandInConnections,
            [serve](int connection, ScriptedAgent::Peer &peer) {
                // Connections 0 and 1 are served, and from number 2 on the script returns at once.
                // A shutdown sent over a new channel would never reach the log, and the count of 1
                // at the end would fail.
                if (connection < 2)
                    serve(connection, peer);
            },
            fixture_->endpoint());
        ASSERT_TRUE(stand_in.listening());
        const DesktopAgentStartupResult result = launch();
        EXPECT_EQ(result.replacement_reason, u"hash_mismatch") << result.error.toStdString();
        EXPECT_TRUE(result.replaced_existing);
        EXPECT_TRUE(stand_in.released());
        EXPECT_TRUE(result.started);
        EXPECT_TRUE(result.connected) << result.error.toStdString();
        expect_matches_built_agent(result);
    }
    EXPECT_EQ(log.shutdowns(), 1);
}

TEST_F(AgentLaunch, StandInReportingTheBuiltAgentInUpperCaseMatches)
{
    StandInLog log;
    ScriptedAgent stand_in(
        secret_, kStandInConnections,
        encrypted_stand_in(identity_hello(built_agent_identity().path,
                                          built_agent_identity().sha256.toUpper()),
                           OnShutdown::AnswerAndRelease, log, secret_),
        fixture_->endpoint());
    ASSERT_TRUE(stand_in.listening());
    const DesktopAgentStartupResult result = launch();
    EXPECT_TRUE(result.connected) << result.error.toStdString();
    EXPECT_FALSE(result.started);
    EXPECT_FALSE(result.replaced_existing);
    EXPECT_TRUE(result.replacement_reason.isEmpty());
    EXPECT_TRUE(check_exits_.empty());
    expect_matches_built_agent(result);
    EXPECT_EQ(log.shutdowns(), 0);
}

TEST_F(AgentLaunch, LegacyAgentIsShutDownOverTheOlderProtocol)
{
    StandInLog log;
    {
        ScriptedAgent stand_in(secret_, kStandInConnections,
                               legacy_stand_in(OnShutdown::AnswerAndRelease, log, secret_),
                               fixture_->endpoint());
        ASSERT_TRUE(stand_in.listening());
        const DesktopAgentStartupResult result = launch();
        EXPECT_EQ(result.replacement_reason, u"legacy_transport");
        EXPECT_TRUE(result.replaced_existing);
        EXPECT_TRUE(result.started);
        EXPECT_TRUE(result.connected) << result.error.toStdString();
        expect_matches_built_agent(result);
    }
    const auto requests = log.taken();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].id, u"legacy-shutdown-for-update");
    EXPECT_EQ(requests[0].method, u"agent.shutdownForUpdate");
    // The older protocol has no encryption, but its requests still carry a proof made with the
    // shared secret.
    EXPECT_TRUE(requests[0].proof_valid);
}

TEST_F(AgentLaunch, LegacyAgentThatKeepsListeningStopsTheLaunch)
{
    StandInLog log;
    ScriptedAgent stand_in(secret_, kStandInConnections,
                           legacy_stand_in(OnShutdown::AnswerAndKeepListening, log, secret_),
                           fixture_->endpoint());
    ASSERT_TRUE(stand_in.listening());
    const DesktopAgentStartupResult result = launch();
    EXPECT_FALSE(result.connected);
    EXPECT_EQ(result.error,
              QStringLiteral("Legacy VorlenFile Agent did not release the IPC endpoint for restart."));
    EXPECT_FALSE(result.started);
    // The acknowledgement alone does not count as a replacement; the endpoint has to be free as
    // well.
    EXPECT_FALSE(result.replaced_existing);
    EXPECT_TRUE(check_exits_.empty());
    // The launch waits for the release and does not send a second shutdown request when it fails
    // to come.
    EXPECT_EQ(log.shutdowns(), 1);
}

struct LegacyReplyCase
{
    const char *name;
    LegacyReply reply;
    const char *outcome; // empty: acknowledged
};

class AgentLaunchLegacyReply : public AgentLaunch,
                               public ::testing::WithParamInterface<LegacyReplyCase>
{
};

// The legacy agent keeps listening in every case, so the error names what its reply was.
TEST_P(AgentLaunchLegacyReply, EndsTheAcknowledgementWaitAsTheReplySays)
{
    const LegacyReplyCase &c = GetParam();
    StandInLog log;
    ScriptedAgent stand_in(secret_, kStandInConnections,
                           legacy_stand_in(OnShutdown::AnswerAndKeepListening, log, secret_,
                                           c.reply),
                           fixture_->endpoint());
    ASSERT_TRUE(stand_in.listening());
    const DesktopAgentStartupResult result = launch();
    const QString outcome = QString::fromLatin1(c.outcome);
    // An accepted acknowledgement moves the launch on to waiting for the release, which never
    // comes, so that error shows the reply was taken. Any other reply ends the launch earlier,
    // with its own text after the prefix.
    EXPECT_EQ(result.error,
              outcome.isEmpty()
                  ? QStringLiteral("Legacy VorlenFile Agent did not release the IPC endpoint for restart.")
                  : QStringLiteral("Failed to shut down legacy VorlenFile Agent: ") + outcome);
    EXPECT_FALSE(result.connected);
    EXPECT_FALSE(result.started);
    // The reason stays empty when the shutdown fails, although an older agent that does go is
    // reported as legacy_transport.
    EXPECT_TRUE(result.replacement_reason.isEmpty());
    EXPECT_EQ(log.shutdowns(), 1);
}

// Has the same length as the real secret, so the two differ in content only.
const QByteArray kOtherSecret(32, 'o');

INSTANTIATE_TEST_SUITE_P(
    Legacy, AgentLaunchLegacyReply,
    ::testing::Values(
        LegacyReplyCase{"event_then_acknowledgement",
                        [](ScriptedAgent::Peer &peer, const QJsonObject &request) {
                            // An event is signed like a response but answers nothing; the launch
                            // has to read past it to the acknowledgement.
                            peer.send_plain(peer.signed_event(
                                ipc::make_event(QStringLiteral("agent.snapshotChanged"), 1, {})));
                            acknowledge(peer, request);
                        },
                        ""},
        LegacyReplyCase{"other_id_is_skipped",
                        [](ScriptedAgent::Peer &peer, const QJsonObject &request) {
                            // An error meant for another request. If the ids were not compared,
                            // the launch would stop with "not this one" and never see the
                            // acknowledgement that follows.
                            peer.send_plain(peer.signed_response(ipc::make_error_response(
                                QStringLiteral("other"), QStringLiteral("x"),
                                QStringLiteral("not this one"), false)));
                            acknowledge(peer, request);
                        },
                        ""},
        LegacyReplyCase{"refusal",
                        [](ScriptedAgent::Peer &peer, const QJsonObject &request) {
                            // This one carries the id of the request, so its message becomes the
                            // end of the error: "Failed to shut down legacy VorlenFile Agent:
                            // Transfers are running".
                            peer.send_plain(peer.signed_response(ipc::make_error_response(
                                ipc::request_id(request), QStringLiteral("busy"),
                                QStringLiteral("Transfers are running"), false)));
                        },
                        "Transfers are running"},
        LegacyReplyCase{"unsigned",
                        [](ScriptedAgent::Peer &peer, const QJsonObject &request) {
                            // Right id and a success, but no signature; it must not pass for an
                            // acknowledgement.
                            peer.send_plain(ipc::make_success_response(ipc::request_id(request), {}));
                        },
                        "IPC authentication is required."},
        LegacyReplyCase{"signed_with_another_secret",
                        [](ScriptedAgent::Peer &peer, const QJsonObject &request) {
                            peer.send_plain(ipc::sign_ipc_response(
                                ipc::make_success_response(ipc::request_id(request), {}),
                                kOtherSecret));
                        },
                        "IPC authentication failed."},
        LegacyReplyCase{"not_a_response",
                        [](ScriptedAgent::Peer &peer, const QJsonObject &) {
                            // Signed with the right secret but without an ok flag, so it passes
                            // authentication and is refused for its shape.
                            QJsonObject odd{{QStringLiteral("id"), QStringLiteral("x")},
                                            {QStringLiteral("protocol"), 1}};
                            peer.send_plain(peer.signed_response(odd));
                        },
                        "IPC response ok flag is missing"},
        LegacyReplyCase{"framing_error",
                        [](ScriptedAgent::Peer &peer, const QJsonObject &) {
                            // send_bytes goes round the framing that send_plain adds, so the
                            // launch meets a broken frame and not a broken message. The length of
                            // 6 is given explicitly for the array.
                            peer.send_bytes(QByteArray("\xff\xff\xff\xff{}", 6));
                        },
                        "IPC frame payload is too large"},
        LegacyReplyCase{"silent",
                        [](ScriptedAgent::Peer &, const QJsonObject &) {},
                        "Timed out waiting for legacy IPC shutdown acknowledgement."}),
    [](const ::testing::TestParamInfo<LegacyReplyCase> &info) {
        return std::string(info.param.name);
    });

TEST_F(AgentLaunch, MismatchedAgentThatKeepsListeningStopsTheLaunch)
{
    StandInLog log;
    // The reported digest is the right one and only the path differs, so the reason has to be
    // path_mismatch.
    ScriptedAgent stand_in(
        secret_, kStandInConnections,
        encrypted_stand_in(identity_hello(QStringLiteral("/opt/other/vorlenfile-agent"),
                                          built_agent_identity().sha256),
                           OnShutdown::AnswerAndKeepListening, log, secret_),
        fixture_->endpoint());
    ASSERT_TRUE(stand_in.listening());
    const DesktopAgentStartupResult result = launch();
    EXPECT_FALSE(result.connected);
    EXPECT_EQ(result.error,
              QStringLiteral("VorlenFile Agent did not release the IPC endpoint for replacement."));
    // Unlike a failed legacy shutdown, this one does fill in the reason and the replaced path.
    // Only replaced_existing tells whether the old agent really went.
    EXPECT_EQ(result.replacement_reason, u"path_mismatch");
    EXPECT_EQ(result.replaced_path, u"/opt/other/vorlenfile-agent");
    EXPECT_FALSE(result.replaced_existing);
    EXPECT_FALSE(result.started);
    EXPECT_TRUE(check_exits_.empty());
    EXPECT_EQ(log.shutdowns(), 1);
}

TEST_F(AgentLaunch, AgentThatAcceptsButNeverAnswersIsPending)
{
    // The script holds the connection open and sends nothing. The launch can connect, so it must
    // not treat the endpoint as free and start a second agent.
    ScriptedAgent stand_in(secret_, kStandInConnections,
                           [](int, ScriptedAgent::Peer &peer) { peer.wait_closed(); },
                           fixture_->endpoint());
    ASSERT_TRUE(stand_in.listening());
    const DesktopAgentStartupResult result = launch();
    EXPECT_TRUE(result.start_pending);
    EXPECT_FALSE(result.connected);
    EXPECT_FALSE(result.started);
    EXPECT_TRUE(check_exits_.empty());
    // Which step runs out of time can vary, so the timeout of either handshake or of the request
    // itself is accepted.
    const QStringList timeouts{QStringLiteral("IPC authentication handshake timed out."),
                               QStringLiteral("IPC encryption handshake timed out."),
                               QStringLiteral("IPC request timed out")};
    EXPECT_TRUE(timeouts.contains(result.error)) << result.error.toStdString();
}

TEST_F(AgentLaunch, AgentOfAnotherSecretIsLeftAlone)
{
    // Its server hello cannot prove our secret: it carries the client's own MAC.
    std::atomic<int> handshakes{0};
    {
        ScriptedAgent stand_in(
            secret_, kStandInConnections,
            [&handshakes](int, ScriptedAgent::Peer &peer) {
                // The callback changes the server hello before it is sent. A reflected client MAC
                // is well-formed but was not made for the server's message, so the client's
                // verification must fail.
                if (peer.handshake([](QJsonObject &hello, const QJsonObject &client) {
                        hello.insert(QStringLiteral("mac"), client.value(QStringLiteral("mac")));
                    }))
                    ++handshakes;
            },
            fixture_->endpoint());
        ASSERT_TRUE(stand_in.listening());
        const DesktopAgentStartupResult result = launch();
        EXPECT_FALSE(result.connected);
        // A failed proof is final. Pending would tell the caller to ask again later, which cannot
        // help against an agent with another secret.
        EXPECT_FALSE(result.start_pending);
        EXPECT_FALSE(result.started);
        EXPECT_EQ(result.error, QStringLiteral("IPC encryption handshake failed: IPC crypto server "
                                               "handshake authentication failed."));
        EXPECT_TRUE(check_exits_.empty());
    }
    // One probe, nothing after it.
    EXPECT_EQ(handshakes, 1);
}

TEST_F(AgentLaunch, CheckThatCannotReadTheSecretPreparesAccessAndStarts)
{
    DesktopAgentLaunchHooks no_bus = hooks();
    // Only the check loses its session bus. The environment for the agent keeps the working
    // address, so the agent can read the secret once it is started.
    no_bus.check_environment->insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                                     QStringLiteral("unix:path=/nonexistent/vf-no-bus"));
    const DesktopAgentStartupResult result = launch(no_bus);
    // Exit code 3 says that the check could not read the secret. The launch answers it by
    // preparing access and going on, while the exit code 1 of the next test stops it.
    EXPECT_EQ(check_exits_, std::vector<int>{3});
    EXPECT_EQ(preparations_, std::vector<bool>{true});
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.connected) << result.error.toStdString();
    expect_matches_built_agent(result);
}

TEST_F(AgentLaunch, CheckThatFailsStopsTheLaunch)
{
    const QString script = use_agent_script("exit 1\n");
    ASSERT_FALSE(script.isEmpty());
    const DesktopAgentStartupResult result = launch();
    EXPECT_EQ(check_exits_, std::vector<int>{1});
    EXPECT_EQ(result.error, QStringLiteral("Could not verify the Agent's IPC Keychain access."));
    EXPECT_FALSE(result.started);
    EXPECT_FALSE(result.connected);
    // The path is filled in although nothing was started, because the program is chosen before it
    // is checked.
    EXPECT_EQ(result.path, stable_executable_path(script));
}

TEST_F(AgentLaunch, CheckThatNeverEndsIsKilled)
{
    // exec makes the sleep take the place of the shell, so killing the check ends the sleep too
    // and leaves no child behind. Its 600 seconds are far longer than the launch waits.
    const QString script = use_agent_script("exec sleep 600\n");
    ASSERT_FALSE(script.isEmpty());
    const DesktopAgentStartupResult result = launch();
    EXPECT_EQ(result.error, QStringLiteral("Timed out checking the Agent's IPC Keychain access."));
    EXPECT_TRUE(check_exits_.empty());
    EXPECT_FALSE(result.started);
    EXPECT_FALSE(result.connected);
}

TEST_F(AgentLaunch, AgentThatCannotBeStartedIsReported)
{
    // Passes the check, then is no longer executable when the start comes.
    const QString script = use_agent_script("chmod a-x \"$0\"\nexit 0\n");
    ASSERT_FALSE(script.isEmpty());
    const DesktopAgentStartupResult result = launch();
    EXPECT_EQ(check_exits_, std::vector<int>{0});
    EXPECT_EQ(result.error, QStringLiteral("Failed to start VorlenFile Agent: ") + script);
    EXPECT_FALSE(result.started);
    EXPECT_FALSE(result.connected);
    // A start that failed outright is an error and not pending, since no agent is on its way that
    // could answer later.
    EXPECT_FALSE(result.start_pending);
}

TEST_F(AgentLaunch, StartedAgentThatNeverAnswersIsPending)
{
    // The same script is run twice: as the check, where exit 0 means success, and as the agent,
    // where it ends at once without listening. The launch below is called directly and not through
    // launch(), so started_ stays false and teardown does not look for an agent.
    const QString script = use_agent_script("exit 0\n");
    ASSERT_FALSE(script.isEmpty());
    // The budget is the caller's; nothing will ever listen, so a short one does.
    const DesktopAgentStartupResult result =
        ensure_desktop_agent_running(fixture_->launch_load_result(), 500, hooks());
    EXPECT_EQ(check_exits_, std::vector<int>{0});
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.start_pending);
    EXPECT_FALSE(result.connected);
    // A pending outcome still carries an error text, so callers must look at start_pending and not
    // take a filled error for a final failure.
    EXPECT_FALSE(result.error.isEmpty());
    EXPECT_EQ(result.path, stable_executable_path(script));
    EXPECT_TRUE(result.hello.isEmpty());
}

TEST_F(AgentLaunch, AgentPathThatIsNoExecutableStopsBeforeTheCheck)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString plain = dir.filePath(QStringLiteral("vorlenfile-agent"));
    QFile file(plain);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    // The two values fail for different reasons: a directory may have execute permission but is no
    // program, and the file is a regular one without that permission.
    for (const QString &value : {dir.path(), plain}) {
        set_agent_path(value);
        const DesktopAgentStartupResult result = launch();
        EXPECT_EQ(result.error,
                  QStringLiteral("VF_AGENT_PATH does not point to an executable: ") + value);
        EXPECT_FALSE(result.started);
        EXPECT_FALSE(result.connected);
        // No path is reported, because the launch refused the value before it settled on a
        // program.
        EXPECT_TRUE(result.path.isEmpty());
    }
    EXPECT_TRUE(check_exits_.empty());
}

TEST_F(AgentLaunch, ScriptThatRunsTheAgentStartsAMismatch)
{
    // exec with "$@" passes the arguments on and turns the process into the real agent. The check
    // therefore succeeds, but the agent that answers runs from its own path and not from that of
    // the script.
    const QString script = use_agent_script("exec '"
                                             + QFile::encodeName(AgentProcessFixture::agent_program())
                                             + "' \"$@\"\n");
    ASSERT_FALSE(script.isEmpty());
    const DesktopAgentStartupResult result = launch();
    EXPECT_EQ(check_exits_, std::vector<int>{0});
    EXPECT_TRUE(result.started);
    // The mismatch is reported and the launch stops there. Replacing the agent it has just started
    // would run the same script and meet the same mismatch again.
    EXPECT_FALSE(result.connected);
    EXPECT_EQ(result.error, QStringLiteral("Started VorlenFile Agent reported a mismatched "
                                           "executable identity: path_mismatch"));
    EXPECT_EQ(result.path, stable_executable_path(script));
    EXPECT_EQ(result.reported_path, built_agent_identity().path);
}

TEST_F(AgentLaunch, AgentPathThroughALinkMatchesTheAgentAtItsRealPath)
{
    QString error;
    ASSERT_TRUE(fixture_->start(&error)) << error.toStdString();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("vorlenfile-agent"));
    ASSERT_TRUE(QFile::link(AgentProcessFixture::agent_program(), link));
    // The link has to be resolved before the comparison. Taken literally, its path would differ
    // from the one the running agent reports, and a matching agent would be replaced.
    set_agent_path(link);
    const DesktopAgentStartupResult result = launch_past_a_busy_agent();
    EXPECT_TRUE(result.connected) << result.error.toStdString();
    EXPECT_FALSE(result.started);
    EXPECT_FALSE(result.replaced_existing);
    expect_matches_built_agent(result);
    EXPECT_TRUE(fixture_->running());
}

// Runs without a session bus, outside the keyring wrapper.
TEST(LaunchWithoutSecretService, ReportsTheStoreErrorAndTouchesNothing)
{
    AgentProcessOptions options;
    options.profile = profile_for_current_test();
    AgentProcessFixture fixture(options);
    QString error;
    ASSERT_TRUE(fixture.write_configuration(&error)) << error.toStdString();
    // This test does not use the AgentLaunch fixture, so it sets the variable itself and has to
    // remove it again at the end.
    qputenv(kDesktopAgentPathVariable, AgentProcessFixture::agent_program().toLocal8Bit());
    std::atomic<int> connections{0};
    {
        ScriptedAgent stand_in(QByteArray(32, 's'), 1000,
                               [&connections](int, ScriptedAgent::Peer &) { ++connections; },
                               fixture.endpoint());
        ASSERT_TRUE(stand_in.listening());
        const DesktopAgentStartupResult result =
            ensure_desktop_agent_running(fixture.launch_load_result(), kBudgetMs);
        EXPECT_EQ(result.error, QStringLiteral("Secure store is not available (OSStatus -25291)"));
        // The endpoint is known even though the secret could not be read.
        EXPECT_EQ(result.endpoint, fixture.endpoint());
        EXPECT_FALSE(result.connected);
        EXPECT_FALSE(result.started);
        EXPECT_FALSE(result.start_pending);
        // The store error ends the launch before a program is chosen, so the valid VF_AGENT_PATH
        // leaves no trace in the result.
        EXPECT_TRUE(result.path.isEmpty());
    }
    qunsetenv(kDesktopAgentPathVariable);
    // Zero connections show that the launch gave up before its probe: without a secret it does not
    // even contact a listening agent.
    EXPECT_EQ(connections, 0);
}

} // namespace
} // namespace vorlen::desktop
