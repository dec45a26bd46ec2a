#pragma once

// Starts the real vorlenfile-agent for a test: its own data, configuration and log folders,
// the Secret Service of the surrounding test keyring (run the test under
// VF_TEST_KEYRING_WRAPPER), and a profile whose endpoint the test process computes the same
// way. Waits on real events only: log-file changes and the process ending.

#include "desktop_client/config/desktop_config.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace vorlen::desktop::testing {

struct AgentProcessOptions
{
    // Tests in one executable share one keyring and runtime folder: distinct profiles keep
    // their agents apart.
    QString profile = QStringLiteral("agent-fixture");
    // Merged over the fixture's configuration (which sets only "log_dir"), e.g. the local
    // service's URLs and "allow_local_http".
    QJsonObject config;
    QStringList extra_arguments;
    // Set in the agent's environment on top of the test's own (VF_TEST_CRASH_POINT, ...).
    QHash<QString, QString> environment;
    int ready_timeout_ms = 30000;
    // The program to run; the built agent when empty (a copy at another path can serve).
    QString program;
};

inline AgentProcessOptions with_profile(const char *profile)
{
    AgentProcessOptions options;
    options.profile = QString::fromLatin1(profile);
    return options;
}

class AgentProcessFixture
{
public:
    struct Outcome
    {
        int exit_code = -1;
        QProcess::ExitStatus exit_status = QProcess::CrashExit;
        bool finished = false;
        QString out;
        QString err;
    };

    explicit AgentProcessFixture(AgentProcessOptions options = {});
    AgentProcessFixture(const AgentProcessFixture &) = delete;
    AgentProcessFixture &operator=(const AgentProcessFixture &) = delete;
    // Kills an agent that is still running.
    ~AgentProcessFixture();

    static QString agent_program();
    // The sanitizer or glibc heap report in an agent's standard error, from its first line;
    // empty when there is none. Every agent this fixture ends is checked with it.
    [[nodiscard]] static QString memory_fault_report(const QString &err);
    // The program this fixture runs.
    [[nodiscard]] QString program() const;

    // Writes the agent's configuration file; start() does it too.
    [[nodiscard]] bool write_configuration(QString *error);
    // What the window's configuration loader gives for this fixture's configuration file and
    // profile, so the window's launch starts an agent exactly as this fixture does.
    [[nodiscard]] DesktopConfigLoadResult launch_load_result() const;

    // Stops an agent this test did not start as a child (one the window's launch started):
    // agent.shutdownForUpdate, then SIGKILL if it is still running. Only the process that
    // serves `endpoint` is stopped, and only when it is `pid`: a pid whose agent has ended may
    // name another process by now. False with a reason when the request failed, the process
    // had to be killed, or `pid` no longer serves the endpoint (then nothing is signalled).
    static bool stop_agent(const QString &endpoint, const QByteArray &secret, qint64 pid,
                           QString *error);

    // Starts the agent and waits for its "desktop_agent ready" log line; false with a reason
    // (including the agent's exit code and standard error) when it ends or times out first.
    // The kernel kills the agent when the calling thread ends, so a killed test leaves none.
    [[nodiscard]] bool start(QString *error);

    [[nodiscard]] QString profile() const { return options_.profile; }
    [[nodiscard]] QString endpoint() const;
    [[nodiscard]] QString config_path() const;
    [[nodiscard]] QString log_dir() const;
    [[nodiscard]] QString log_file() const;
    [[nodiscard]] QString data_dir() const;
    // The agent's environment, for a second process of the same profile.
    [[nodiscard]] QProcessEnvironment environment() const;
    // For the next start(): sets a variable of the agent's environment, or removes it when
    // `value` is empty.
    void set_environment_value(const QString &name, const QString &value);
    // The arguments the agent was started with.
    [[nodiscard]] QStringList arguments() const;

    // Read as the window reads it: the profile's secure store, provisioning it when absent.
    [[nodiscard]] QByteArray ipc_secret(QString *error) const;

    [[nodiscard]] QProcess &process() { return *process_; }
    [[nodiscard]] bool running() const;
    [[nodiscard]] qint64 pid() const;
    // Every thread's stack of the running agent, read with gdb where it is installed: what a
    // hung agent waits on, for a failure's report.
    [[nodiscard]] QString thread_stacks() const;
    // A crash report the agent's crash handler wrote, its frames resolved to functions with
    // addr2line through the memory map it carries.
    [[nodiscard]] static QString describe_crash_report(const QByteArray &report);
    [[nodiscard]] QString log_text() const;
    // The same as bytes. Both read only what was written since the last call: waiters that
    // look at a log of megabytes on every event would otherwise take the agents' cores.
    [[nodiscard]] QByteArray log_bytes() const;
    // Waits until the current agent has logged the text (a restarted agent appends to the
    // same file); false when the deadline passes or the process ended without writing it.
    [[nodiscard]] bool wait_for_log(const QString &text, int timeout_ms);
    // Waits for the agent to end on its own; the outcome says whether it did.
    Outcome wait_for_exit(int timeout_ms);
    // Asks the agent to quit with agent.shutdownForUpdate and waits for it to end.
    [[nodiscard]] bool request_shutdown(int timeout_ms, QString *error);
    // SIGKILL and reap; nothing when it is not running.
    void kill();
    // SIGSTOP, returning once every thread of the agent has stopped; false with a reason when it
    // is not running or ended instead. kill() returns before that: until the thread that takes
    // the signal gets a core, the others go on, and on a loaded machine they answer meanwhile.
    [[nodiscard]] bool suspend(QString *error);
    // SIGCONT after suspend().
    void resume();

    // Runs another agent with the same environment, configuration and profile until it ends.
    Outcome run_another_agent(const QStringList &extra_arguments, int timeout_ms) const;

private:
    [[nodiscard]] QString log_text_of_current_agent() const;

    AgentProcessOptions options_;
    QTemporaryDir root_;
    std::unique_ptr<QProcess> process_;
    Outcome outcome_;
    // The running agent's pid, kept for the report once it has ended.
    qint64 started_pid_ = 0;
    // Size of the log when the current agent was started.
    qint64 log_offset_ = 0;
    // What log_bytes and log_text read so far, of the file with this inode.
    struct LogCache
    {
        quint64 inode = 0;
        QByteArray bytes;
        QString text; // bytes decoded up to their last whole line
        qsizetype decoded = 0;
    };
    mutable LogCache log_cache_;
};

// Opened while the process runs, so a pid reused after its end cannot pass for it.
class ProcessWatch
{
public:
    explicit ProcessWatch(qint64 pid);
    ~ProcessWatch();
    ProcessWatch(const ProcessWatch &) = delete;
    ProcessWatch &operator=(const ProcessWatch &) = delete;
    ProcessWatch(ProcessWatch &&other) noexcept;
    ProcessWatch &operator=(ProcessWatch &&) = delete;

    // The process listening on the local socket at `endpoint`, held by the kernel's own pidfd
    // of the listener; invalid, with `*pid` 0, when nobody listens there.
    [[nodiscard]] static ProcessWatch serving(const QString &endpoint, qint64 *pid);

    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    [[nodiscard]] bool wait_for_end(int timeout_ms) const;
    // SIGKILL to the watched process; false once it has ended (the signal reaches no other).
    bool kill() const;

private:
    struct Adopt
    {
    };
    ProcessWatch(Adopt, int fd) : fd_(fd) { }

    int fd_;
};

// The crash handler an agent started: it is no child of ours, so it is found by the pid it
// watches; 0 when there is none.
[[nodiscard]] qint64 crash_handler_of(qint64 agent);

// A detached process (the window's launch starts its agent so) escapes the death signal its
// starter's children get. Called first in main, before any thread: the program splits in two,
// the child that runs the tests and a parent that adopts every orphan below it (a child
// subreaper) and kills what is left once the child has ended, however it ended; the parent then
// ends as the child did.
void end_detached_descendants_with_this_program();

// Runs one test of this program (`filter`) as a child process with `variable` set to 1 and
// reads its output until it has printed "<name>-pid <n>" for each of `names`; the pids by
// name, or empty with the output in *error when it ended or the time ran out first. The
// child dies with the calling thread.
[[nodiscard]] QHash<QString, qint64> start_test_child_naming(QProcess &child,
    const QString &filter, const char *variable, const QStringList &names, int timeout_ms,
    QString *error);
// Prints "<name>-pid <n>" for start_test_child_naming's parent.
void name_pid_to_test_parent(const char *name, qint64 pid);

} // namespace vorlen::desktop::testing
