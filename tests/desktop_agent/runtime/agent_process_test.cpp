/*
 * Runs real agent processes under test profiles and judges them from outside: by their RPC
 * replies, exit codes, standard error, log text, file modes and what survives a kill. A typical
 * test starts the agent through its fixture, reads the IPC secret, connects a client or a raw
 * socket, and ends with an orderly shutdown. The secret has to be given to a client before it
 * connects, and signal spies have to exist before the action whose signal they record. The test
 * about killed processes launches this same binary again as a child and passes the agent's pid
 * over standard output. The last test starts no process and only checks how error text is
 * searched.
 */
#include "support/agent_process_fixture.h"

#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/desktop_ipc_peer_enrollment.h"
#include "desktop_ipc/local_rpc_async_client.h"
#include "desktop_ipc/local_rpc_client.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUuid>
#include <QLocalSocket>
#include <QSignalSpy>

#include "support/qt_gtest_printers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace vorlen::desktop;
using vorlen::desktop::testing::AgentProcessFixture;
using vorlen::desktop::testing::AgentProcessOptions;
using vorlen::desktop::testing::with_profile;
using vorlen::desktop::testing::crash_handler_of;
using vorlen::desktop::testing::ProcessWatch;

namespace {

// Limits a single wait, not a whole test. Waits return as soon as their event arrives, so the full
// 15 seconds pass only when something is missing.
constexpr int kWaitMs = 15000;

// Waits for the next response of the client; the spy must exist before the request.
ipc::RpcResponse next_response(QSignalSpy &finished)
{
    // The spy is checked first because wait() only notices signals emitted after it is called; a
    // reply already recorded would otherwise cost the full limit. A timeout yields a
    // default-constructed response, so callers test valid before they rely on the result.
    if (finished.isEmpty() && !finished.wait(kWaitMs))
        return {};
    // Taking the entry out lets the next call return the next reply. Replies are matched to
    // requests by order alone, so a test must collect one reply before it sends another request.
    return finished.takeFirst().at(0).value<ipc::RpcResponse>();
}

// Starts the agent and connects the client to it with the profile's secret.
void start_and_connect(AgentProcessFixture &agent, ipc::LocalRpcClient &client,
                       QByteArray *secret)
{
    QString error;
    // A fatal assertion returns only from the function it stands in and needs a void return type.
    // That is why the secret comes back through a pointer and why callers wrap this helper in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    *secret = agent.ipc_secret(&error);
    ASSERT_EQ(secret->size(), 32) << error.toStdString();
    client.set_auth_secret(*secret);
    ASSERT_TRUE(client.connect_to_endpoint(agent.endpoint(), kWaitMs, &error))
        << error.toStdString();
}

// Switches the orphan child test on. In an ordinary run the variable is absent and that test skips
// itself.
constexpr char kOrphanChildVariable[] = "VF_TEST_AGENT_ORPHAN_CHILD";
// Must match the suite and test name of the child test below letter by letter, because it becomes
// the child's filter. After a rename on one side only, the child would run nothing and never
// report an agent pid.
constexpr char kOrphanChildTest[] = "AgentProcessOrphanChild.StartsAnAgentAndWaitsToBeKilled";

} // namespace

// Follows one agent through its whole life with two clients: a blocking one for single calls and
// an asynchronous one that also receives events. The shutdown request has to come last, since it
// ends the agent both clients talk to.
TEST(AgentProcess, ServesTheChannelAndExitsCleanlyAfterShutdownForUpdate)
{
    AgentProcessFixture agent(with_profile("served"));
    ipc::LocalRpcClient client;
    QByteArray secret;
    ASSERT_NO_FATAL_FAILURE(start_and_connect(agent, client, &secret));
    QString error;
    ASSERT_TRUE(client.ensure_crypto_session(kWaitMs, &error)) << error.toStdString();

    const ipc::RpcResponse hello = client.call(QStringLiteral("agent.hello"), {}, kWaitMs);
    ASSERT_TRUE(hello.valid && hello.ok) << hello.local_error.toStdString();
    EXPECT_EQ(hello.result.value(u"ready").toBool(), true);
    EXPECT_EQ(hello.result.value(u"agent").toString(), u"vorlenfile-agent");
    EXPECT_EQ(hello.result.value(u"protocol").toInt(), 1);
    EXPECT_EQ(hello.result.value(u"profile_id").toString(), agent.profile());
    EXPECT_EQ(hello.result.value(u"endpoint").toString(), agent.endpoint());
    // A matching pid shows that the answer comes from the process this fixture started and not
    // from some other agent on the endpoint.
    EXPECT_EQ(hello.result.value(u"pid").toInteger(), agent.pid());
    // The expected path has its symbolic links resolved, so the agent must report the resolved
    // path too, even when the build folder is reached through a link.
    EXPECT_EQ(hello.result.value(u"executable_path").toString(),
              QFileInfo(AgentProcessFixture::agent_program()).canonicalFilePath());
    // A SHA-256 digest is 32 bytes, hence 64 hexadecimal digits. Only the length is checked; the
    // digest itself is not compared with the file.
    EXPECT_EQ(hello.result.value(u"executable_sha256").toString().size(), 64);

    // Near misses of served names are as unknown as invented ones.
    for (const char *method : {"agent.noSuchMethod", "Agent.hello", "agent.hello "}) {
        const ipc::RpcResponse unknown = client.call(QString::fromLatin1(method), {}, kWaitMs);
        // A refusal is still a valid response: valid tells that an answer arrived, ok that the
        // call succeeded. A dropped connection would therefore fail here and not pass as a
        // refusal.
        EXPECT_TRUE(unknown.valid) << method;
        EXPECT_FALSE(unknown.ok) << method;
        EXPECT_EQ(unknown.error_code, u"method_not_found") << method;
        EXPECT_EQ(unknown.error_message, u"Unknown agent method") << method;
        EXPECT_FALSE(unknown.retryable) << method;
    }

    // The window's client: handshake and identity on connect, then subscribe.
    ipc::LocalRpcAsyncClient window;
    // All three spies are attached before start(), because a spy never sees a signal that was
    // emitted before it existed.
    QSignalSpy connected(&window, &ipc::LocalRpcAsyncClient::connection_changed);
    QSignalSpy finished(&window, &ipc::LocalRpcAsyncClient::request_finished);
    QSignalSpy events(&window, &ipc::LocalRpcAsyncClient::event_received);
    window.set_auth_secret(secret);
    window.start(agent.endpoint());
    ASSERT_TRUE(connected.wait(kWaitMs));
    // The wait ends on any connection change, a failed one included; the signal's first argument
    // tells whether the client is now connected.
    ASSERT_TRUE(connected.takeFirst().at(0).toBool());

    window.send_request(QStringLiteral("agent.subscribe"), {});
    const ipc::RpcResponse subscribed = next_response(finished);
    ASSERT_TRUE(subscribed.valid && subscribed.ok) << subscribed.local_error.toStdString();
    // The default of -1 makes a missing or non-numeric sequence fail the next check, where a
    // default of 0 would pass unnoticed.
    const qint64 subscribed_sequence = subscribed.result.value(u"sequence").toInteger(-1);
    EXPECT_GE(subscribed_sequence, 0);
    EXPECT_TRUE(subscribed.result.value(u"snapshot").toObject().contains(u"agent_diagnostics"));
    // The secure-store maintenance queue runs in the agent and reports its counters.
    EXPECT_EQ(subscribed.result.value(u"snapshot")[u"agent_diagnostics"][u"maintenance"]
                  .toObject()
                  .size(),
              13);

    // Any state change broadcasts; cancelling an absent sign-in is one the agent always makes.
    window.send_request(QStringLiteral("auth.cancel"), {});
    const ipc::RpcResponse cancelled = next_response(finished);
    EXPECT_TRUE(cancelled.valid && cancelled.ok) << cancelled.error_code.toStdString();
    // The agent's periodic snapshot may arrive just after the reply to agent.subscribe with
    // the sequence that reply already carried; only a newer one answers the change.
    ipc::RpcEvent changed;
    // With a subscribed sequence of 5, for example, a snapshot event numbered 5 is dropped and one
    // numbered 6 ends the loop. Events with other names are dropped as well. The time limit
    // applies to each wait, not to the loop as a whole.
    while (changed.event != u"agent.snapshotChanged" || changed.sequence <= subscribed_sequence) {
        if (events.isEmpty()) {
            ASSERT_TRUE(events.wait(kWaitMs)) << "no newer agent.snapshotChanged";
        }
        changed = events.takeFirst().at(0).value<ipc::RpcEvent>();
    }
    // The sequence travels twice, on the event and inside its payload, and the two must agree.
    EXPECT_EQ(changed.payload.value(u"sequence").toInteger(), changed.sequence);

    const ipc::RpcResponse shutdown =
        client.call(QStringLiteral("agent.shutdownForUpdate"), {}, kWaitMs);
    ASSERT_TRUE(shutdown.valid && shutdown.ok) << shutdown.local_error.toStdString();
    // The whole object is compared, so an additional field in the reply fails the test just as a
    // missing one does.
    EXPECT_EQ(shutdown.result,
              (QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("accepted"), true}}));
    // The reply only says that the shutdown was accepted; the end of the process is awaited
    // separately. The log is read after that, when the agent can no longer add to it.
    const AgentProcessFixture::Outcome outcome = agent.wait_for_exit(kWaitMs);
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exit_status, QProcess::NormalExit);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err.toStdString();
    EXPECT_TRUE(agent.log_text().contains(
        QStringLiteral("desktop_agent shutdown_for_update response_written")));
    EXPECT_FALSE(agent.log_text().contains(QStringLiteral("[ERROR]")));
    // The window is stopped only now, so the agent has also been shown to exit while clients had
    // not yet disconnected.
    window.stop();
}

// The name is read once, exactly as sent: white space around a known name makes an unknown one
// for every stage, so nothing answers "not found" and carries the request out anyway.
TEST(AgentProcess, MethodNamesWithSurroundingWhiteSpaceAreUnknownAndChangeNothing)
{
    AgentProcessFixture agent(with_profile("padded"));
    ipc::LocalRpcClient client;
    QByteArray secret;
    ASSERT_NO_FATAL_FAILURE(start_and_connect(agent, client, &secret));
    QString error;

    // The names are padded before or after with a space, a tab or a line feed. Most belong to
    // requests that would leave a trace if they were carried out: the agent would end or the log
    // would show it.
    const char *const names[] = {
        "agent.shutdownForUpdate\n", " agent.shutdownForUpdate", "\tagent.shutdownForUpdate",
        "agent.shutdownForUpdate ",   " agent.hello",             "auth.cancel\t",
        "power.setPreventSleep\n",
    };
    for (const char *name : names) {
        // The same parameters go with every name. They matter for power.setPreventSleep, which
        // would have a valid request to carry out if the padding were trimmed at some later stage.
        const ipc::RpcResponse refused =
            client.call(QString::fromLatin1(name), {{QStringLiteral("enabled"), true}}, kWaitMs);
        ASSERT_TRUE(refused.valid) << name << refused.local_error.toStdString();
        EXPECT_FALSE(refused.ok) << name;
        EXPECT_EQ(refused.error_code, u"method_not_found") << name;
        // A correct call on the same connection after each refusal shows that neither the
        // connection nor the agent was lost, and it names the padded method that did the harm.
        const ipc::RpcResponse hello = client.call(QStringLiteral("agent.hello"), {}, kWaitMs);
        ASSERT_TRUE(hello.valid && hello.ok) << name << hello.local_error.toStdString();
    }
    // This call brings its own endpoint and secret and does not use the client above, so it shows
    // that the agent still accepts newcomers after all the refusals.
    const ipc::RpcResponse hello = ipc::LocalRpcClient::call_once(
        agent.endpoint(), QStringLiteral("agent.hello"), {}, kWaitMs, kWaitMs, secret);
    ASSERT_TRUE(hello.valid && hello.ok) << hello.local_error.toStdString();
    EXPECT_EQ(hello.result.value(u"pid").toInteger(), agent.pid());
    // The log must be searched before the orderly shutdown below, which could write such a line
    // for a good reason.
    EXPECT_FALSE(agent.log_text().contains(QStringLiteral("shutdown_for_update")));
    EXPECT_FALSE(agent.log_text().contains(QStringLiteral("prevent_sleep")));
    ASSERT_TRUE(agent.running());
    ASSERT_TRUE(agent.request_shutdown(kWaitMs, &error)) << error.toStdString();
    // request_shutdown already had the full limit for the agent to end, so this call grants no
    // more time and just fetches the outcome.
    EXPECT_EQ(agent.wait_for_exit(0).exit_code, 0);
}

// Losing the endpoint to a running agent counts as a normal outcome, not an error: the second
// process explains itself on standard error and returns zero, and the owner must not notice.
TEST(AgentProcess, SecondAgentOnTheSameProfileExitsZeroAndTheFirstKeepsServing)
{
    AgentProcessFixture agent(with_profile("owned"));
    QString error;
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();

    const AgentProcessFixture::Outcome second = agent.run_another_agent({}, 30000);
    ASSERT_TRUE(second.finished);
    EXPECT_EQ(second.exit_status, QProcess::NormalExit);
    EXPECT_EQ(second.exit_code, 0) << second.err.toStdString();
    // Both agents use the profile's log file, so the line written by the second one is found
    // through the first one's fixture.
    EXPECT_TRUE(agent.log_text().contains(QStringLiteral("desktop_agent endpoint already owned")));
    // The text is compared in full, so anything else the second agent prints to standard error
    // fails the test too.
    EXPECT_EQ(second.err, QStringLiteral("vorlenfile-agent: another agent already serves this "
                                         "profile; this one exits (log: %1)\n")
                              .arg(agent.log_file()));

    ASSERT_TRUE(agent.running());
    const QByteArray secret = agent.ipc_secret(&error);
    const ipc::RpcResponse hello = ipc::LocalRpcClient::call_once(
        agent.endpoint(), QStringLiteral("agent.hello"), {}, kWaitMs, kWaitMs, secret);
    ASSERT_TRUE(hello.valid && hello.ok) << hello.local_error.toStdString();
    // The pid is still that of the first agent, so the second start did not take over the
    // endpoint.
    EXPECT_EQ(hello.result.value(u"pid").toInteger(), agent.pid());
    ASSERT_TRUE(agent.request_shutdown(kWaitMs, &error)) << error.toStdString();
    EXPECT_EQ(agent.wait_for_exit(0).exit_code, 0);
}

// A logout or a service manager stops the agent with SIGTERM; it must shut down as cleanly as
// after agent.shutdownForUpdate and leave the endpoint free for the next agent.
TEST(AgentProcess, TerminationSignalQuitsCleanlyAndFreesTheEndpoint)
{
    AgentProcessFixture agent(with_profile("sigterm"));
    QString error;
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    // A result of 0 only means that the signal was sent; whether the agent reacts to it is settled
    // by the wait below.
    ASSERT_EQ(::kill(static_cast<pid_t>(agent.pid()), SIGTERM), 0);
    const AgentProcessFixture::Outcome outcome = agent.wait_for_exit(kWaitMs);
    ASSERT_TRUE(outcome.finished);
    // A process ended by the default action of SIGTERM would be reported as CrashExit. NormalExit
    // therefore shows that the agent caught the signal and left through its own shutdown.
    EXPECT_EQ(outcome.exit_status, QProcess::NormalExit);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err.toStdString();
    EXPECT_TRUE(agent.log_text().contains(QStringLiteral("desktop_agent termination_signal signal=15")));
    EXPECT_FALSE(agent.log_text().contains(QStringLiteral("[ERROR]")));

    // The same fixture starts again on the same profile, which would fail if the first agent had
    // left its endpoint occupied.
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    ASSERT_TRUE(agent.request_shutdown(kWaitMs, &error)) << error.toStdString();
}

// Sends a wrongly typed value first and a proper one second, then compares the places where the
// reply repeats the new state.
TEST(AgentProcess, PreventSleepIsSavedPublishedAndRefusedForANonBoolean)
{
    AgentProcessFixture agent(with_profile("power"));
    QString error;
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    ipc::LocalRpcAsyncClient window;
    QSignalSpy connected(&window, &ipc::LocalRpcAsyncClient::connection_changed);
    QSignalSpy finished(&window, &ipc::LocalRpcAsyncClient::request_finished);
    window.set_auth_secret(agent.ipc_secret(&error));
    window.start(agent.endpoint());
    ASSERT_TRUE(connected.wait(kWaitMs));

    // The value is the string "false", not the boolean. Qt's toBool() turns any string into its
    // default, so an agent that skipped the type check would act on this request instead of
    // refusing it.
    window.send_request(QStringLiteral("power.setPreventSleep"),
                        QJsonObject{{QStringLiteral("enabled"), QStringLiteral("false")}});
    const ipc::RpcResponse refused = next_response(finished);
    ASSERT_TRUE(refused.valid) << refused.local_error.toStdString();
    EXPECT_EQ(refused.error_code, u"invalid_params");
    EXPECT_EQ(refused.error_message, u"enabled must be a boolean");

    window.send_request(QStringLiteral("power.setPreventSleep"),
                        QJsonObject{{QStringLiteral("enabled"), false}});
    const ipc::RpcResponse saved = next_response(finished);
    ASSERT_TRUE(saved.valid && saved.ok) << saved.error_code.toStdString();
    EXPECT_TRUE(saved.result.value(u"ok").toBool());
    const QJsonObject snapshot = saved.result.value(u"snapshot").toObject();
    // The two defaults differ on purpose: if both sequences were missing, -1 and -2 would not
    // compare equal.
    EXPECT_EQ(saved.result.value(u"sequence").toInteger(-1),
              snapshot.value(u"sequence").toInteger(-2));
    EXPECT_EQ(saved.result.value(u"power").toObject(), snapshot.value(u"power").toObject());
    // Here the default is true, so a missing field fails. This also covers the comparison above,
    // where two absent power objects would be equal.
    EXPECT_FALSE(snapshot.value(u"power").toObject().value(u"prevent_sleep_enabled").toBool(true));
    EXPECT_FALSE(snapshot.value(u"power").toObject().value(u"inhibited").toBool(true));

    window.stop();
    ASSERT_TRUE(agent.request_shutdown(kWaitMs, &error)) << error.toStdString();
    EXPECT_FALSE(agent.log_text().contains(QStringLiteral("[ERROR]")));
}

// Sends each kind of bad input over a connection of its own and expects the agent to hang up on
// that connection while it goes on running for others.
TEST(AgentProcess, BrokenFramesCloseOnlyTheirConnection)
{
    AgentProcessFixture agent(with_profile("hostile"));
    QString error;
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    struct Case
    {
        const char *name;
        QByteArray bytes;
    };
    // The first case announces 0x7fffffff, or 2147483647, bytes and sends 16, so the agent has to
    // refuse on the length alone and not wait for the rest. The second has a proper frame around
    // broken JSON. The third is well formed throughout and is wrong only because no handshake came
    // before it.
    const Case cases[] = {
        {"length beyond any frame", QByteArray::fromHex("7fffffff") + QByteArray(16, 'x')},
        {"not json", ipc::encode_raw_frame(QByteArrayLiteral("{not json"))},
        {"plain request without the handshake",
         ipc::encode_frame(QJsonObject{{QStringLiteral("id"), QStringLiteral("1")},
                                       {QStringLiteral("method"), QStringLiteral("agent.hello")}})},
    };
    for (const Case &c : cases) {
        QLocalSocket socket;
        QSignalSpy disconnected(&socket, &QLocalSocket::disconnected);
        socket.connectToServer(agent.endpoint());
        ASSERT_TRUE(socket.waitForConnected(kWaitMs)) << c.name;
        socket.write(c.bytes);
        // write() merely queues the bytes. The event loop that runs inside this wait sends them
        // and also notices that the agent closed the connection.
        ASSERT_TRUE(disconnected.wait(kWaitMs)) << c.name;
    }
    ASSERT_TRUE(agent.running());
    ASSERT_TRUE(agent.request_shutdown(kWaitMs, &error)) << error.toStdString();
    EXPECT_EQ(agent.wait_for_exit(0).exit_code, 0);
}

namespace {

// Runs a further agent to its end, with arguments and an environment the caller is free to spoil,
// and collects its exit state and output. If the agent cannot start or does not stop by itself in
// 30 seconds, finished stays false, so callers must check that before the exit code.
AgentProcessFixture::Outcome run_agent_with(const AgentProcessFixture &agent,
                                            const QStringList &arguments,
                                            const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(AgentProcessFixture::agent_program(), arguments);
    AgentProcessFixture::Outcome outcome;
    outcome.finished = process.waitForFinished(30000);
    if (!outcome.finished) {
        process.kill();
        // The second wait collects the killed process, so that the QProcess is not destroyed while
        // it still runs.
        process.waitForFinished(10000);
    }
    outcome.exit_code = process.exitCode();
    outcome.exit_status = process.exitStatus();
    outcome.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    outcome.err = QString::fromLocal8Bit(process.readAllStandardError());
    Q_UNUSED(agent);
    return outcome;
}

// Returns the permission bits including setuid, setgid and sticky, without the file type: 0100644
// becomes 0644. lstat looks at a symbolic link itself, not its target. A missing path gives -1,
// which equals no mode, so comparisons also prove existence. Failed comparisons print decimal
// numbers: 420 is 0644, 384 is 0600 and 448 is 0700.
int mode_of(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return static_cast<int>(st.st_mode & 07777);
}

} // namespace

// Someone who starts the agent by hand sees why it ended and where its log is, not just an
// exit code; a configuration file it could not use is named although the start goes on.
TEST(AgentProcess, StartFailuresSayWhyOnStandardErrorWithTheLogFile)
{
    AgentProcessFixture agent(with_profile("notices"));
    QString error;
    // Writes the fixture's configuration and proves the profile starts when nothing is wrong.
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    ASSERT_TRUE(agent.request_shutdown(kWaitMs, &error)) << error.toStdString();

    // Only the bus address is replaced, by a socket path that does not exist. The agent then
    // cannot reach the Secret Service, while everything else stays as in the successful start
    // above.
    QProcessEnvironment no_bus = agent.environment();
    no_bus.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                  QStringLiteral("unix:path=/nonexistent/vf-no-bus"));
    const QString broken_config = QDir(agent.data_dir()).filePath(QStringLiteral("broken.json"));
    {
        QFile file(broken_config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("{not json");
    }
    const QString missing_config = QDir(agent.data_dir()).filePath(QStringLiteral("missing.json"));
    // Where the log goes when no configuration could be used: the default folder of the profile,
    // not the log folder the fixture configures.
    const QString profile_log =
        QDir(agent.data_dir())
            .filePath(QStringLiteral("VorlenFile/VorlenFile/profiles/notices/logs/VorlenFileAgent.log"));
    // The text stops at the opening bracket because the reason that follows comes from the failed
    // access; the cases compare only how a line starts.
    const QString no_secret_service =
        QStringLiteral("vorlenfile-agent: cannot start: the IPC secret cannot be read or stored "
                       "in the Secret Service (");
    struct Case
    {
        const char *name;
        QStringList arguments;
        QProcessEnvironment environment;
        int exit_code;
        // One entry for each expected line of standard error, in the order of printing.
        QStringList line_starts;
        QString log_file;
    };
    // In the last two cases the unusable configuration is only a notice and the start goes on.
    // They run without a session bus so that the agent then fails with code 2 and ends, instead of
    // serving until the time limit. The invalid profile runs in the intact environment, so its
    // failure can only come from the profile id.
    const Case cases[] = {
        {"no session bus", agent.arguments(), no_bus, 2, {no_secret_service}, agent.log_file()},
        {"invalid profile",
         {QStringLiteral("--config"), agent.config_path(), QStringLiteral("--profile"),
          QStringLiteral("../escape")},
         agent.environment(),
         2,
         {QStringLiteral("vorlenfile-agent: cannot start: the profile id given with --profile is "
                         "not valid")},
         agent.log_file()},
        {"missing explicit configuration",
         {QStringLiteral("--config"), missing_config, QStringLiteral("--profile"),
          QStringLiteral("notices")},
         no_bus,
         2,
         {QStringLiteral("vorlenfile-agent: the configuration file %1 was not used (Desktop config "
                         "file was not found); the defaults apply")
              .arg(missing_config),
          no_secret_service},
         profile_log},
        {"malformed explicit configuration",
         {QStringLiteral("--config"), broken_config, QStringLiteral("--profile"),
          QStringLiteral("notices")},
         no_bus,
         2,
         {QStringLiteral("vorlenfile-agent: the configuration file %1 was not used (").arg(broken_config),
          no_secret_service},
         profile_log},
    };
    for (const Case &c : cases) {
        const AgentProcessFixture::Outcome outcome = run_agent_with(agent, c.arguments, c.environment);
        ASSERT_TRUE(outcome.finished) << c.name;
        EXPECT_EQ(outcome.exit_code, c.exit_code) << c.name;
        QStringList lines = outcome.err.split(QLatin1Char('\n'));
        // Output that ends in a line feed leaves an empty last piece after the split: "a\nb\n"
        // gives "a", "b" and "". Removing it proves that the last line was complete and leaves
        // only real lines to count.
        ASSERT_EQ(lines.takeLast(), QString()) << c.name << ": " << outcome.err.toStdString();
        // This has to be a fatal check, because the loop below uses the same index for both lists.
        ASSERT_EQ(lines.size(), c.line_starts.size()) << c.name << ": " << outcome.err.toStdString();
        for (qsizetype i = 0; i < lines.size(); ++i) {
            EXPECT_TRUE(lines.at(i).startsWith(c.line_starts.at(i))) << c.name << ": "
                                                                    << lines.at(i).toStdString();
            EXPECT_TRUE(lines.at(i).endsWith(QStringLiteral("(log: %1)").arg(c.log_file)))
                << c.name << ": " << lines.at(i).toStdString();
        }
        // The fixture's own log has existed since the first start; for the default folder this
        // shows that the agent created the file it points the user to.
        EXPECT_TRUE(QFile::exists(c.log_file)) << c.name;
    }
}

// Under the usual umask of 022 a new file is readable by everyone: what the agent keeps is
// the user's alone, and folders of ours that an older version left open are closed.
TEST(AgentProcess, CreatesItsFoldersAndFilesForTheUserAloneUnderAWideUmask)
{
    // The umask belongs to the whole process and is inherited by children, so this also sets it
    // for the agent started below.
    const mode_t previous_umask = ::umask(022);
    AgentProcessFixture agent(with_profile("modes"));
    // A configured log folder is the user's and stays as it is; an old log in it is narrowed.
    ASSERT_EQ(::chmod(QFile::encodeName(agent.log_dir()).constData(), 0700), 0);
    {
        QFile old_log(agent.log_file());
        ASSERT_TRUE(old_log.open(QIODevice::WriteOnly));
    }
    // 0666 without the bits of 022 is 0644. Checking the state beforehand matters: had the file
    // been narrow from the start, the 0600 found later would prove nothing.
    ASSERT_EQ(mode_of(agent.log_file()), 0644);
    const QString app_data = QDir(agent.data_dir()).filePath(QStringLiteral("VorlenFile/VorlenFile"));
    const QString profile_dir = app_data + QStringLiteral("/profiles/modes");
    const QString database = desktop_state_path_in(app_data, QStringLiteral("modes"));
    const QString default_log_dir = profile_dir + QStringLiteral("/logs");
    // Left open by an older version.
    ASSERT_TRUE(QDir().mkpath(default_log_dir));
    // mkpath created the missing folders on the way as well, each with 0777 less 022, which is
    // 0755.
    for (const QString &folder : {app_data, app_data + QStringLiteral("/profiles"), profile_dir,
                                  default_log_dir})
        ASSERT_EQ(mode_of(folder), 0755) << folder.toStdString();
    {
        // SQLite treats an empty file as a new database, so the agent can open this one and has to
        // narrow a file it did not create.
        QFile old_database(database);
        ASSERT_TRUE(old_database.open(QIODevice::WriteOnly));
    }
    ASSERT_EQ(mode_of(database), 0644);

    QString error;
    // The result is kept and not asserted at once, so that the old umask is back before a failed
    // start can leave the test.
    const bool started = agent.start(&error);
    ::umask(previous_umask);
    ASSERT_TRUE(started) << error.toStdString();

    const QString crash_dumps = agent.log_dir() + QStringLiteral("/crash-dumps");
    // Covers folders that existed with wide permissions, the configured log folder, and the crash
    // dump folders the agent has to create itself.
    const QStringList folders{app_data,
                              app_data + QStringLiteral("/profiles"),
                              profile_dir,
                              default_log_dir,
                              agent.log_dir(),
                              crash_dumps,
                              crash_dumps + QStringLiteral("/agent"),
                              crash_dumps + QStringLiteral("/agent/metrics"),
                              crash_dumps + QStringLiteral("/agent/pending"),
                              crash_dumps + QStringLiteral("/agent/completed")};
    for (const QString &folder : folders)
        EXPECT_EQ(mode_of(folder), 0700) << folder.toStdString();
    // SQLite removes the -wal and -shm files when the last connection closes cleanly, so these
    // checks need the agent still running and must stay before the shutdown.
    ASSERT_TRUE(QFile::exists(database + QStringLiteral("-wal")));
    const QStringList files{database, database + QStringLiteral("-wal"),
                            database + QStringLiteral("-shm"), agent.log_file(),
                            crash_dumps + QStringLiteral("/agent/settings.json")};
    for (const QString &file : files)
        EXPECT_EQ(mode_of(file), 0600) << file.toStdString();

    ASSERT_TRUE(agent.request_shutdown(kWaitMs, &error)) << error.toStdString();
}

// An agent killed while it owned its endpoint leaves its lock files; the next start clears
// those nobody holds, so the per-user peer folder does not fill up.
TEST(AgentProcess, SweepsStaleLockFilesOfThePeerFolderAtStart)
{
    QDir().mkpath(ipc::peer_enrollment::directory());
    // The peer folder is shared by the user's agents and is not private to this fixture. A random
    // name, 32 hexadecimal digits without dashes, keeps the test from touching a lock that is in
    // use.
    const QString stale = ipc::peer_enrollment::directory() + QLatin1Char('/')
                          + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".lock");
    {
        // The file is created and closed but never locked, which is the state a killed owner
        // leaves behind.
        QFile file(stale);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }
    AgentProcessFixture agent(with_profile("sweep"));
    QString error;
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    // Checked as soon as start() returns, so the sweep has to be done by the time the agent counts
    // as started.
    EXPECT_FALSE(QFile::exists(stale));
    ASSERT_TRUE(agent.request_shutdown(kWaitMs, &error)) << error.toStdString();
}

// Runs only as the child of the test below, which kills it once the agent is up.
TEST(AgentProcessOrphanChild, StartsAnAgentAndWaitsToBeKilled)
{
    if (qEnvironmentVariableIsEmpty(kOrphanChildVariable))
        GTEST_SKIP() << "the child of AgentProcess.NothingAKilledTestStartedOutlivesIt";
    AgentProcessFixture agent(with_profile("orphan-child"));
    QString error;
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    // The parent test searches for this exact prefix and reads the number up to the line feed, so
    // both sides must change together.
    std::printf("agent-pid %lld\n", static_cast<long long>(agent.pid()));
    // Standard output is a pipe here and is therefore buffered. Without the flush the line would
    // stay in this process and be lost when it is killed.
    std::fflush(stdout);
    // The parent never writes to our standard input; it kills us instead.
    char byte = 0;
    (void)::read(STDIN_FILENO, &byte, 1);
}

// A test process that dies (a crash, a timeout's SIGKILL) runs no destructor: its agent and
// the agent's crash handler must still end, or they pile up across runs.
TEST(AgentProcess, NothingAKilledTestStartedOutlivesIt)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kOrphanChildVariable), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    // Should this test die instead, its child goes with it.
    child.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // The filter keeps the child to that single test; without it the child would run the whole
    // suite, this test included, and start children of its own.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=") + QString::fromLatin1(kOrphanChildTest)});
    ASSERT_TRUE(child.waitForStarted(kWaitMs)) << child.errorString().toStdString();

    QByteArray out;
    // Four times 15 seconds, one minute in all, because the child must first load the test binary
    // and then bring up an agent.
    const QDeadlineTimer deadline(4 * kWaitMs);
    // True only when the line feed has arrived too. A pid can be split over two reads, as
    // "agent-pid 43" and "21\n", and must not be read as 43.
    const auto named = [&out] {
        const qsizetype at = out.indexOf("agent-pid ");
        return at >= 0 && out.indexOf('\n', at) > at;
    };
    // Stops on a complete line, on the end of the child or on the deadline, so a child that fails
    // early does not cost the whole minute.
    while (!named() && child.state() == QProcess::Running && !deadline.hasExpired()) {
        if (child.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            out += child.readAllStandardOutput();
    }
    out += child.readAllStandardOutput();
    const qsizetype at = out.indexOf("agent-pid ");
    ASSERT_TRUE(named()) << out.toStdString() << child.readAllStandardError().toStdString();
    // The prefix is 10 characters long. For "agent-pid 4321\n" found at 0, the line feed is at 14,
    // so 14 - 0 - 10 = 4 characters are taken from position 10.
    const qint64 agent = out.mid(at + 10, out.indexOf('\n', at) - at - 10).toLongLong();
    ASSERT_GT(agent, 0) << out.toStdString();
    // Both watches are set up while their processes live. Once a process has ended its pid may be
    // gone or belong to another one, so it could not be looked up reliably after the kill.
    const ProcessWatch agent_watch(agent);
    ASSERT_TRUE(agent_watch.valid());
    // The handler is found through the agent's pid, which is another reason to do this before the
    // agent ends.
    const qint64 handler = crash_handler_of(agent);
    ASSERT_GT(handler, 0) << "the agent started no crash handler";
    const ProcessWatch handler_watch(handler);
    ASSERT_TRUE(handler_watch.valid());

    ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
    ASSERT_TRUE(child.waitForFinished(kWaitMs));
    // Confirms that the signal ended the child. Had it returned normally, the fixture's destructor
    // would have run and the test would show nothing about a killed process.
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);

    // The result is stored first so that a surviving agent can be killed before the failure is
    // reported; a failed run then leaves no agent behind.
    const bool agent_ended = agent_watch.wait_for_end(kWaitMs);
    if (!agent_ended)
        agent_watch.kill();
    EXPECT_TRUE(agent_ended) << "the agent outlived the test process that started it";
    EXPECT_TRUE(handler_watch.wait_for_end(kWaitMs))
        << "the crash handler outlived the agent it watches";
}

// An agent that damaged its heap at exit used to pass unseen: the fixture reads every ended
// agent's standard error for the reports of glibc and the sanitizers.
TEST(AgentProcessFixtureMemoryReport, FindsGlibcAndSanitizerReportsFromTheirFirstLine)
{
    struct Case
    {
        const char *name;
        const char *err;
        const char *report; // empty: none found
    };
    // A report starts at the beginning of the line that reveals it, and earlier lines are dropped:
    // the separator before the thread sanitizer's warning does not count. For undefined behaviour
    // the telling words stand in mid-line, yet the file position before them belongs to the
    // report. The last case mentions malloc() and free() without glibc's "free(): " form and must
    // not match.
    const Case cases[] = {
        {"quiet exit", "vorlenfile-agent: stopped\n", ""},
        {"glibc unsorted chunks", "line\nfree(): corrupted unsorted chunks\n",
         "free(): corrupted unsorted chunks\n"},
        {"glibc invalid pointer", "free(): invalid pointer\n", "free(): invalid pointer\n"},
        {"glibc double free", "x\ndouble free or corruption (out)\n",
         "double free or corruption (out)\n"},
        {"address sanitizer", "ok\n==7==ERROR: AddressSanitizer: heap-use-after-free on\n",
         "==7==ERROR: AddressSanitizer: heap-use-after-free on\n"},
        {"leak sanitizer", "==7==ERROR: LeakSanitizer: detected memory leaks\n",
         "==7==ERROR: LeakSanitizer: detected memory leaks\n"},
        {"thread sanitizer", "==================\nWARNING: ThreadSanitizer: data race (pid=7)\n",
         "WARNING: ThreadSanitizer: data race (pid=7)\n"},
        {"undefined behaviour", "a.cpp:3:5: runtime error: signed integer overflow\n",
         "a.cpp:3:5: runtime error: signed integer overflow\n"},
        {"a word alike, no report", "the malloc() of a log line: free() it\n", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(AgentProcessFixture::memory_fault_report(QString::fromLatin1(c.err)),
                  QString::fromLatin1(c.report))
            << c.name;
    }
}
