/*
 * Runs a real agent process for a test, in a temporary folder of its own, and offers the means to
 * watch, question, stop and account for it. A start writes the configuration, notes how long the
 * log already is, launches the process and waits for its ready line; the log readers share one
 * cache that grows with the file. However the agent ends, its exit code and output go through one
 * function that also fails the test on a memory fault. ProcessWatch holds a process by pidfd
 * rather than by pid, for agents that the fixture did not start. The free functions at the end
 * clean up what tests leave running and start a single test as a child program.
 */
#include "support/agent_process_fixture.h"

#include "support/test_run_folder.h"

#include "desktop_client/secure_store/desktop_ipc_auth_secret.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/local_rpc_client.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef SO_PEERPIDFD
// Lets the file build against system headers that lack the constant. Whether the running kernel
// knows the option shows at run time: ENOPROTOOPT then leads ProcessWatch::serving to its
// fallback.
#define SO_PEERPIDFD 77
#endif

namespace vorlen::desktop::testing {

namespace {

constexpr int kSecureStoreTimeoutMs = 5000;
// Also bounds each wait for the process's end in stop_agent, so an agent that answers but does not
// exit is killed about ten seconds after its answer.
constexpr int kShutdownCallTimeoutMs = 10000;

// Reading empties the process's output channels, so a second call for the same process would find
// no text; wait_for_exit and kill therefore keep the result in outcome_. The pid is passed in
// because QProcess reports 0 once the process has ended.
AgentProcessFixture::Outcome finish(QProcess &process, bool finished, qint64 pid)
{
    AgentProcessFixture::Outcome outcome;
    // The caller's verdict, not the process's state: run_another_agent passes false for an agent
    // it had to kill at its time limit, while kill() passes true.
    outcome.finished = finished;
    outcome.exit_code = process.exitCode();
    outcome.exit_status = process.exitStatus();
    outcome.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    outcome.err = QString::fromLocal8Bit(process.readAllStandardError());
    // However the test ended the agent, a heap that glibc or a sanitizer found damaged is a
    // failure of its own: an abort at exit would otherwise pass unseen.
    const QString report = AgentProcessFixture::memory_fault_report(outcome.err);
    if (!report.isEmpty())
        ADD_FAILURE() << "the agent (pid " << pid << ") reported a memory fault:\n"
                      << report.toStdString();
    return outcome;
}

// A killed test cannot end its agents: the kernel does, with SIGKILL when the thread that
// forked the agent ends. QProcess forks on the thread that calls start(), the same thread its
// notifiers live on, so the agent lives exactly as long as the QProcess can be used.
void end_with_starting_thread(QProcess &process)
{
    // Taken before the fork, so the child can compare it with its parent's pid after asking for
    // the signal.
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before the line above: then nothing will send the signal.
        if (::getppid() != parent)
            ::_exit(127);
    });
}

} // namespace

QString AgentProcessFixture::memory_fault_report(const QString &err)
{
    // Sanitizer reports are known by their headlines, glibc's by the function that found the
    // damage, as in "free(): invalid pointer", or by its fixed phrases. Compiled once, as every
    // finished agent's standard error passes through here.
    static const QRegularExpression marker(QStringLiteral(
        "ERROR: (Address|Leak|Thread|UndefinedBehavior)Sanitizer|WARNING: ThreadSanitizer|"
        "SUMMARY: (Address|Leak|Thread|UndefinedBehavior)Sanitizer|: runtime error: |"
        "(free|malloc|realloc|malloc_consolidate|_int_free|_int_malloc|munmap_chunk)\\(\\): |"
        "double free or corruption|corrupted (double-linked list|size vs\\. prev_size|unsorted chunks)"));
    const QRegularExpressionMatch found = marker.match(err);
    if (!found.hasMatch())
        return {};
    // The report from its first line on, as much as a failure message can carry.
    const qsizetype line = err.lastIndexOf(u'\n', found.capturedStart()) + 1;
    // With "x\nfree(): invalid pointer" the match starts at 2, the newline before it is at 1, and
    // the report starts at 2. A match on the first line finds no newline: -1 + 1 gives 0, the
    // start of the text.
    return err.mid(line, 12000);
}

AgentProcessFixture::AgentProcessFixture(AgentProcessOptions options)
    : options_(std::move(options))
    , root_(QDir::tempPath() + QStringLiteral("/vf-agent-XXXXXX"))
{
    // The log folder must exist before the agent writes to it, since wait_for_log puts a watch on
    // it. A temporary folder that could not be made is reported later, by write_configuration.
    QDir root(root_.path());
    root.mkpath(QStringLiteral("data"));
    root.mkpath(QStringLiteral("config"));
    root.mkpath(QStringLiteral("logs"));
}

AgentProcessFixture::~AgentProcessFixture()
{
    // The agent goes first, while its folder still exists: root_ is destroyed after this body. A
    // memory fault found on the way also counts as a failure for the check below.
    kill();
    // VF_TEST_KEEP_FAILED_AGENT_DIRS=1 keeps a failed test's agent folder (logs, database) for
    // loop runs that hunt a rare failure; the path goes to standard error.
    if (qEnvironmentVariableIntValue("VF_TEST_KEEP_FAILED_AGENT_DIRS") == 1 && ::testing::Test::HasFailure()) {
        // Out of the run's folder, which goes at the run's end.
        const QString kept = QDir(vf::test_support::kept_files_folder()).filePath(QFileInfo(root_.path()).fileName());
        const bool moved = QDir().rename(root_.path(), kept);
        root_.setAutoRemove(!moved);
        std::fprintf(stderr, "kept the failed test's agent folder: %s\n", qPrintable(moved ? kept : root_.path()));
    }
}

QString AgentProcessFixture::agent_program()
{
    return QStringLiteral(VF_AGENT_PROCESS_PROGRAM);
}

QString AgentProcessFixture::program() const
{
    return options_.program.isEmpty() ? agent_program() : options_.program;
}

QString AgentProcessFixture::endpoint() const
{
    // The agent inherits this process's runtime folder, so both name the same socket.
    return ipc::endpoint_name_for_profile(options_.profile);
}

QString AgentProcessFixture::config_path() const
{
    return root_.filePath(QStringLiteral("config/agent-fixture.json"));
}

QString AgentProcessFixture::log_dir() const
{
    return root_.filePath(QStringLiteral("logs"));
}

QString AgentProcessFixture::log_file() const
{
    return log_dir() + QStringLiteral("/VorlenFileAgent.log");
}

QString AgentProcessFixture::data_dir() const
{
    return root_.filePath(QStringLiteral("data"));
}

QProcessEnvironment AgentProcessFixture::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), data_dir());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root_.filePath(QStringLiteral("config")));
    // Values set in the shell that runs the tests must not reach the agent. They are removed
    // before the test's own entries go in, so a test can still set any of them on purpose.
    for (const char *name : {"VORLENFILE_DESKTOP_CONFIG", "VORLENFILE_DESKTOP_LOG_DIR",
                             "VORLENFILE_DESKTOP_LOG_DEBUG",
                             "VORLENFILE_DESKTOP_SECURE_STORE_TIMEOUT_MS"})
        environment.remove(QString::fromLatin1(name));
    // Last, so the test's entries win over the inherited ones and over the two folders set above.
    for (auto it = options_.environment.cbegin(); it != options_.environment.cend(); ++it)
        environment.insert(it.key(), it.value());
    return environment;
}

// Takes effect at the next start, because a running agent keeps the environment it was given. An
// empty value drops the test's entry, after which an inherited variable of that name shows through
// again; it does not pass an empty string.
void AgentProcessFixture::set_environment_value(const QString &name, const QString &value)
{
    if (value.isEmpty())
        options_.environment.remove(name);
    else
        options_.environment.insert(name, value);
}

// The test's extra arguments come after the fixed ones, and run_another_agent adds its own after
// these.
QStringList AgentProcessFixture::arguments() const
{
    return QStringList{QStringLiteral("--config"), config_path(), QStringLiteral("--profile"),
                       options_.profile}
           + options_.extra_arguments;
}

bool AgentProcessFixture::write_configuration(QString *error)
{
    if (!root_.isValid()) {
        *error = QStringLiteral("no temporary folder: ") + root_.errorString();
        return false;
    }
    QJsonObject config = options_.config;
    // Replaces a log folder named by the test: log_file() and the readers look in this one.
    config.insert(QStringLiteral("log_dir"), log_dir());
    // A test that names no service must not reach the built-in public origin (the agent checks
    // for updates at start-up): a closed loopback port refuses at once.
    if (!config.contains(QStringLiteral("bootstrap_app_base_url")))
        config.insert(QStringLiteral("bootstrap_app_base_url"), QStringLiteral("http://127.0.0.1:9"));
    QFile file(config_path());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(QJsonDocument(config).toJson()) < 0) {
        *error = QStringLiteral("cannot write the configuration: ") + file.errorString();
        return false;
    }
    // Closed before the caller launches the agent, so that bytes still in QFile's buffer are in
    // the file when the agent reads it.
    file.close();
    return true;
}

// Reads the file that write_configuration wrote, so it is of use after start(). The profile is set
// by hand because the agent gets it as an argument, not from the file.
DesktopConfigLoadResult AgentProcessFixture::launch_load_result() const
{
    DesktopConfigLoadResult result = load_desktop_config(config_path());
    result.profile_id = options_.profile;
    return result;
}

// Asks the agent to shut down, waits for its end and kills it if it stays. The result is true only
// when the agent accepted the request and ended by itself; an agent that had to be killed, or
// ended without a good answer, gives false and a reason.
bool AgentProcessFixture::stop_agent(const QString &endpoint, const QByteArray &secret,
                                     qint64 pid, QString *error)
{
    // pid() gives 0 when nothing runs, and the test's own pid would turn the kill below on the
    // test itself.
    if (pid <= 0 || pid == ::getpid()) {
        *error = QStringLiteral("no agent pid to stop");
        return false;
    }
    // The agent is held before it is asked to go: once it has ended, its pid is free for any
    // process of the run, which a signal by pid would reach.
    qint64 serving = 0;
    const ProcessWatch agent = ProcessWatch::serving(endpoint, &serving);
    // Another agent may have taken over the endpoint since the caller learned the pid. Then
    // neither the request nor the signal may go out, as both would hit the wrong process.
    if (!agent.valid() || serving != pid) {
        *error = serving > 0
            ? QStringLiteral("pid %1 no longer serves the endpoint (pid %2 does); nothing signalled")
                  .arg(pid)
                  .arg(serving)
            : QStringLiteral("nothing serves the endpoint: agent %1 has already ended; nothing signalled")
                  .arg(pid);
        return false;
    }
    const ipc::RpcResponse response = ipc::LocalRpcClient::call_once(
        endpoint, QStringLiteral("agent.shutdownForUpdate"), {}, kShutdownCallTimeoutMs,
        kShutdownCallTimeoutMs, secret);
    const bool asked = response.valid && response.ok;
    // Waited for even when the call failed: an agent can end before its answer arrives, and then
    // there is nothing left to kill.
    const bool ended = agent.wait_for_end(kShutdownCallTimeoutMs);
    if (ended && asked)
        return true;
    if (ended) {
        *error = QStringLiteral("agent.shutdownForUpdate failed (%1 %2); it ended meanwhile")
                     .arg(response.error_message, response.local_error);
        return false;
    }
    // Goes through the pidfd held since before the request, so it cannot reach a process that has
    // since been given the same number.
    agent.kill();
    (void)agent.wait_for_end(kShutdownCallTimeoutMs);
    *error = asked ? QStringLiteral("the agent did not exit after agent.shutdownForUpdate; killed")
                   : QStringLiteral("agent.shutdownForUpdate failed (%1 %2); killed")
                         .arg(response.error_message, response.local_error);
    return false;
}

bool AgentProcessFixture::start(QString *error)
{
    if (!write_configuration(error))
        return false;
    // Several agents may run one after another on the same log. With 500 bytes already there, only
    // what follows byte 500 counts for this agent, so an earlier agent's ready line does not pass
    // for its own. A missing log counts as 0.
    log_offset_ = QFileInfo(log_file()).size();
    // wait_for_exit returns a finished outcome without looking at the process, so the last agent's
    // must go before a new one starts.
    outcome_ = {};
    process_ = std::make_unique<QProcess>();
    // Has to come before start(), because the modifier runs in the child between fork and exec.
    end_with_starting_thread(*process_);
    process_->setProcessEnvironment(environment());
    process_->start(program(), arguments());
    if (!process_->waitForStarted(options_.ready_timeout_ms)) {
        *error = QStringLiteral("the agent did not start: ") + process_->errorString();
        return false;
    }
    // QProcess forgets the pid when the process ends; this copy lets wait_for_exit still name the
    // agent in a memory fault report.
    started_pid_ = process_->processId();
    if (wait_for_log(QStringLiteral("desktop_agent ready"), options_.ready_timeout_ms))
        return true;
    // wait_for_log gives false both when time runs out and when the agent ends. Still running
    // means the first, and the agent is killed so that a failed start leaves none behind.
    if (running()) {
        *error = QStringLiteral("the agent was not ready in time; log:\n") + log_text();
        kill();
        return false;
    }
    // The process is known to have ended, so a zero wait is enough to collect its exit code and
    // standard error.
    const Outcome outcome = wait_for_exit(0);
    *error = QStringLiteral("the agent exited with %1 before it was ready; stderr:\n%2\nlog:\n%3")
                 .arg(outcome.exit_code)
                 .arg(outcome.err, log_text());
    return false;
}

// The store's service name is made from the profile, so the secret belongs to the profile and not
// to this fixture's folder. It is created if the store has none yet; request_shutdown takes an
// empty result as failure.
QByteArray AgentProcessFixture::ipc_secret(QString *error) const
{
    const std::unique_ptr<SecureStore> store = make_platform_secure_store(
        desktop_secure_store_service_name(options_.profile), kSecureStoreTimeoutMs);
    return load_or_create_desktop_ipc_auth_secret(store.get(), error);
}

// A process that is still starting counts as running. The state is what QProcess last noticed: an
// end shows here once the event loop or one of its wait functions has handled it.
bool AgentProcessFixture::running() const
{
    return process_ && process_->state() != QProcess::NotRunning;
}

qint64 AgentProcessFixture::pid() const
{
    return process_ ? process_->processId() : 0;
}

QString AgentProcessFixture::thread_stacks() const
{
    // An agent that ended unseen is taken now, and says how it ended instead.
    if (running())
        (void)process_->waitForFinished(0);
    if (!running()) {
        if (!process_)
            return QStringLiteral("(no agent was started)");
        const QString err = QString::fromLocal8Bit(process_->readAllStandardError());
        return QStringLiteral("(the agent has ended: %1, exit code %2; its standard error ends:\n%3)")
            .arg(process_->exitStatus() == QProcess::CrashExit ? QStringLiteral("crashed") : QStringLiteral("exited"))
            .arg(process_->exitCode())
            .arg(err.right(4000));
    }
    const qint64 agent = pid();
    const QString gdb = QStandardPaths::findExecutable(QStringLiteral("gdb"));
    if (gdb.isEmpty())
        return QStringLiteral("(gdb is not installed)");
    QProcess reader;
    reader.setProcessChannelMode(QProcess::MergedChannels);
    // -nx keeps the user's gdb start-up files out, and -batch makes gdb quit after the command,
    // which detaches it and lets the agent run on. Each thread shows at most 40 frames.
    reader.start(gdb, {QStringLiteral("-batch"), QStringLiteral("-nx"), QStringLiteral("-p"), QString::number(agent),
                          QStringLiteral("-ex"), QStringLiteral("thread apply all bt 40")});
    if (!reader.waitForStarted(10000))
        return QStringLiteral("(gdb did not start)");
    // Loading symbols can take long. Past two minutes gdb is killed, and what it has printed by
    // then is still returned.
    if (!reader.waitForFinished(120000)) {
        reader.kill();
        reader.waitForFinished(5000);
    }
    return QString::fromUtf8(reader.readAll());
}

// Turns a JSON crash report into readable text: the signal first, then one line for each frame.
// Absolute addresses mean nothing outside the crashed process, so each is matched to the module
// mapped there and given as an offset that addr2line can look up.
QString AgentProcessFixture::describe_crash_report(const QByteArray &report)
{
    const QJsonObject object = QJsonDocument::fromJson(report).object();
    if (object.isEmpty())
        return QStringLiteral("(not a crash report)");
    QString text = QStringLiteral("signal %1 code %2 at %3, thread %4\n")
                       .arg(object.value(QStringLiteral("signal")).toInt())
                       .arg(object.value(QStringLiteral("signal_code")).toInt())
                       .arg(object.value(QStringLiteral("fault_address")).toString())
                       .arg(object.value(QStringLiteral("thread_id")).toInteger());
    // Each module's lowest mapping is where its addresses start.
    struct Mapping
    {
        quint64 start = 0;
        quint64 end = 0;
        QString module;
    };
    std::vector<Mapping> mappings;
    QHash<QString, quint64> bases;
    for (const QString &line : object.value(QStringLiteral("maps")).toString().split(u'\n')) {
        const QStringList fields = line.split(u' ', Qt::SkipEmptyParts);
        // A line reads "start-end perms offset device inode path". Anonymous memory has no sixth
        // field and entries such as [stack] do not start with a slash; neither has a file to look
        // symbols up in.
        if (fields.size() < 6 || !fields.at(5).startsWith(u'/'))
            continue;
        const QStringList range = fields.at(0).split(u'-');
        if (range.size() != 2)
            continue;
        Mapping mapping{range.at(0).toULongLong(nullptr, 16), range.at(1).toULongLong(nullptr, 16), fields.at(5)};
        const auto base = bases.find(mapping.module);
        // A module is mapped in several pieces. With pieces at 0x1000 and 0x3000 the base is
        // 0x1000, whichever line comes first.
        if (base == bases.end() || mapping.start < *base)
            bases.insert(mapping.module, mapping.start);
        mappings.push_back(mapping);
    }
    const QString addr2line = QStandardPaths::findExecutable(QStringLiteral("addr2line"));
    for (const QJsonValue &value : object.value(QStringLiteral("frames")).toArray()) {
        const quint64 address = value.toString().toULongLong(nullptr, 16);
        // The end of a mapping is exclusive: an address equal to it belongs to the next mapping,
        // if there is one.
        const auto mapping = std::find_if(mappings.begin(), mappings.end(),
            [address](const Mapping &m) { return address >= m.start && address < m.end; });
        if (mapping == mappings.end()) {
            // An address in no listed module, such as generated code or a damaged frame, is kept
            // as the report gave it.
            text += QStringLiteral("  %1\n").arg(value.toString());
            continue;
        }
        // A return address points past its call: one byte back lands inside it.
        const QString offset = QStringLiteral("0x%1").arg(address - bases.value(mapping->module) - 1, 0, 16);
        QString where;
        if (!addr2line.isEmpty()) {
            QProcess resolve;
            // Gives the function, its C++ name demangled, and the source position on separate
            // lines, which simplified() joins into one. Without the tool, or when it takes too
            // long, the line still shows module and offset.
            resolve.start(addr2line, {QStringLiteral("-f"), QStringLiteral("-C"), QStringLiteral("-e"), mapping->module, offset});
            if (resolve.waitForFinished(30000))
                where = QString::fromLocal8Bit(resolve.readAllStandardOutput()).simplified();
        }
        text += QStringLiteral("  %1+%2 %3\n").arg(QFileInfo(mapping->module).fileName(), offset, where);
    }
    return text;
}

// The cut is made in bytes, before decoding, because log_offset_ is a file size. After a first
// line "ü\n" the offset is 3, while the decoded text has only 2 characters there.
QString AgentProcessFixture::log_text_of_current_agent() const
{
    const QByteArray bytes = log_bytes();
    return bytes.size() < log_offset_ ? QString() : QString::fromUtf8(bytes.mid(log_offset_));
}

// Returns everything the log holds now but reads from the disk little more than what was added
// since the last call. The file is opened by name each time, so a rotation is noticed; the cache
// is shared with log_text.
QByteArray AgentProcessFixture::log_bytes() const
{
    QFile file(log_file());
    struct stat status {};
    if (!file.open(QIODevice::ReadOnly) || ::fstat(file.handle(), &status) != 0) {
        // Forgotten together with the file, so that a log created later is not taken for a
        // continuation of this one.
        log_cache_ = {};
        return {};
    }
    // A rotated, replaced or shortened log is read again from its start, as is one whose first
    // bytes are no longer those read before (written anew on an inode number freed meanwhile).
    LogCache &cache = log_cache_;
    // Comparing a short beginning is enough to notice a rewrite in place without reading the whole
    // log again. With "two\n" cached and "TWO and more\n" in the file, inode and length raise no
    // doubt, but the first 4 bytes differ.
    const qsizetype head = std::min<qsizetype>(cache.bytes.size(), 256);
    if (status.st_ino != cache.inode || status.st_size < cache.bytes.size()
        || file.read(head) != cache.bytes.first(head)) {
        // Drops the decoded text and its byte count as well, since both describe the old bytes.
        // The seek below then goes to 0 and the whole file is read.
        cache = {};
        cache.inode = status.st_ino;
    }
    if (file.seek(cache.bytes.size()))
        cache.bytes += file.readAll();
    return cache.bytes;
}

QString AgentProcessFixture::log_text() const
{
    // Must come before any use of the cached text: this call resets that text when the log was
    // replaced.
    const QByteArray bytes = log_bytes();
    LogCache &cache = log_cache_;
    // Whole lines only are kept decoded, so a character whose bytes are still being written is
    // never split; the line after them is decoded on each call.
    const qsizetype whole = bytes.lastIndexOf('\n') + 1;
    // For "one\nt\xc3" whole is 4, so "one\n" is kept and the other two bytes are decoded for this
    // call alone. Once "\xbc\n" follows, whole is 8 and bytes 4 to 7 are decoded together and
    // added.
    if (whole > cache.decoded) {
        cache.text += QString::fromUtf8(QByteArrayView(bytes).sliced(cache.decoded, whole - cache.decoded));
        cache.decoded = whole;
    }
    if (cache.decoded == bytes.size())
        return cache.text;
    return cache.text + QString::fromUtf8(QByteArrayView(bytes).sliced(cache.decoded));
}

// Sleeps in an event loop until the log changes, the agent ends or time runs out, and looks at the
// log again after each. Only text written since the last start() counts.
bool AgentProcessFixture::wait_for_log(const QString &text, int timeout_ms)
{
    const QDeadlineTimer deadline(timeout_ms);
    // Watched before every look at the file, so a line written after a look still wakes us.
    QFileSystemWatcher watcher;
    // The folder's watch reports the log being created or replaced, when there is no file yet that
    // could be watched.
    watcher.addPath(log_dir());
    QEventLoop loop;
    QObject::connect(&watcher, &QFileSystemWatcher::directoryChanged, &loop, &QEventLoop::quit);
    QObject::connect(&watcher, &QFileSystemWatcher::fileChanged, &loop, &QEventLoop::quit);
    // Without this an agent that crashes would leave the waiter asleep until the time limit.
    if (process_)
        QObject::connect(process_.get(), &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    for (;;) {
        // The watcher drops a file that was renamed or removed, so an empty list after a rotation
        // means that the new log has to be added.
        if (watcher.files().isEmpty() && QFile::exists(log_file()))
            watcher.addPath(log_file());
        // Looked at before the agent's state is checked, so a line written just before its end
        // still counts.
        if (log_text_of_current_agent().contains(text))
            return true;
        if (!running() || deadline.hasExpired())
            return false;
        limit.start(static_cast<int>(deadline.remainingTime()));
        loop.exec();
    }
}

// The first call that sees the end collects the outcome, and later calls return the same one. A
// time-out is not kept: the caller may wait again.
AgentProcessFixture::Outcome AgentProcessFixture::wait_for_exit(int timeout_ms)
{
    if (!process_)
        return {};
    if (!outcome_.finished) {
        const qint64 agent = pid();
        // waitForFinished also returns false for a process that is no longer running, so that case
        // is settled first.
        const bool finished = !running() || process_->waitForFinished(timeout_ms);
        if (!finished)
            return Outcome{};
        outcome_ = finish(*process_, true, agent ? agent : started_pid_);
    }
    return outcome_;
}

// Unlike stop_agent this never kills: on failure the agent may still be running, and the
// destructor ends it at the latest.
bool AgentProcessFixture::request_shutdown(int timeout_ms, QString *error)
{
    const QByteArray secret = ipc_secret(error);
    if (secret.isEmpty())
        return false;
    const ipc::RpcResponse response = ipc::LocalRpcClient::call_once(
        endpoint(), QStringLiteral("agent.shutdownForUpdate"), {}, kShutdownCallTimeoutMs,
        kShutdownCallTimeoutMs, secret);
    if (!response.valid || !response.ok) {
        *error = QStringLiteral("agent.shutdownForUpdate failed: %1 %2 %3")
                     .arg(response.error_code, response.error_message, response.local_error);
        return false;
    }
    if (!wait_for_exit(timeout_ms).finished) {
        *error = QStringLiteral("the agent did not exit after agent.shutdownForUpdate");
        return false;
    }
    return true;
}

void AgentProcessFixture::kill()
{
    if (!running())
        return;
    // Read before the kill, as it is 0 afterwards.
    const qint64 agent = pid();
    process_->kill();
    process_->waitForFinished(10000);
    // Kept so that a later wait_for_exit returns this result and does not read the emptied
    // channels again.
    outcome_ = finish(*process_, true, agent);
}

bool AgentProcessFixture::suspend(QString *error)
{
    const auto agent = static_cast<pid_t>(pid());
    // The check for a running agent comes first, because signal number calls with pid 0 go to the
    // caller's whole process group and would stop the tests too.
    if (!running() || ::kill(agent, SIGSTOP) != 0) {
        *error = QStringLiteral("no running agent to stop");
        return false;
    }
    // WNOWAIT leaves the state, and an end, for QProcess.
    siginfo_t info{};
    // The signal takes effect some time after kill() returns, so this waits until the agent has
    // really stopped. Ends are waited for too: otherwise an agent that died instead would leave
    // the test blocked here.
    if (::waitid(P_PID, static_cast<id_t>(agent), &info, WSTOPPED | WEXITED | WNOWAIT) != 0
        || info.si_code != CLD_STOPPED) {
        *error = QStringLiteral("the agent ended instead of stopping");
        return false;
    }
    return true;
}

void AgentProcessFixture::resume()
{
    if (running())
        ::kill(static_cast<pid_t>(pid()), SIGCONT);
}

// Starts a second agent with the same configuration, profile and environment, to see how it fares
// beside the first. It lives in a local QProcess, so the fixture's own agent and its outcome stay
// untouched, and it has ended or been killed on return.
AgentProcessFixture::Outcome AgentProcessFixture::run_another_agent(
    const QStringList &extra_arguments, int timeout_ms) const
{
    QProcess other;
    end_with_starting_thread(other);
    other.setProcessEnvironment(environment());
    other.start(program(), arguments() + extra_arguments);
    const qint64 agent = other.processId();
    const bool finished = other.waitForFinished(timeout_ms);
    if (!finished) {
        other.kill();
        other.waitForFinished(10000);
    }
    return finish(other, finished, agent);
}

// A pidfd stays bound to the process that had this pid at the moment of the call, even after the
// number is used again. If there was none, the descriptor is -1 and kill() returns false.
ProcessWatch::ProcessWatch(qint64 pid)
    : fd_(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)))
{
}

ProcessWatch::~ProcessWatch()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// The source is left with -1, so only one of the two objects closes the descriptor.
ProcessWatch::ProcessWatch(ProcessWatch &&other) noexcept
    : fd_(std::exchange(other.fd_, -1))
{
}

// Finds the process listening on a local socket by connecting to it and asking the kernel who is
// at the other end. On any failure the pid is 0 and the watch holds no process.
ProcessWatch ProcessWatch::serving(const QString &endpoint, qint64 *pid)
{
    *pid = 0;
    const QByteArray path = QFile::encodeName(endpoint);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte stays free for the closing zero: with Linux's 108-byte sun_path the longest path
    // accepted has 107 bytes. A longer one is refused rather than cut, which would name another
    // socket.
    if (path.isEmpty() || path.size() >= qsizetype(sizeof address.sun_path))
        return ProcessWatch(Adopt{}, -1);
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    // Close-on-exec keeps this connection out of any program started meanwhile; an inherited copy
    // would hold it open.
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return ProcessWatch(Adopt{}, -1);
    int fd = -1;
    ucred peer{};
    socklen_t peer_size = sizeof peer;
    // A connection to a listener carries the listener's credentials and, from Linux 6.5, its
    // pidfd, which names that process even after its pid has gone to another.
    if (::connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0
        && ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) == 0 && peer.pid > 0) {
        socklen_t fd_size = sizeof fd;
        if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &fd, &fd_size) != 0) {
            fd = -1;
            if (errno == ENOPROTOOPT) {
                // An older kernel gives only the pid, which may have passed to another process
                // before this call opens it. The poll below settles that.
                fd = static_cast<int>(::syscall(SYS_pidfd_open, peer.pid, 0));
                // Still connected once the pidfd exists: the listener had not ended before it.
                pollfd entry{socket, POLLRDHUP, 0};
                // With a zero time limit, 0 means that nothing has happened to the connection.
                // Anything else may mean that the listener has gone, and the descriptor could then
                // name a stranger, so it is given up.
                if (fd >= 0 && ::poll(&entry, 1, 0) != 0) {
                    ::close(fd);
                    fd = -1;
                }
            }
        }
        // The pid is handed out only together with a descriptor, so a caller that sees one can
        // also act on that process.
        if (fd >= 0)
            *pid = peer.pid;
    }
    ::close(socket);
    return ProcessWatch(Adopt{}, fd);
}

bool ProcessWatch::kill() const
{
    return fd_ >= 0 && ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) == 0;
}

bool ProcessWatch::wait_for_end(int timeout_ms) const
{
    // A pidfd becomes readable when its process ends, even if its parent has not reaped it yet, so
    // this works for processes that are not our children. With -1, poll ignores the entry and the
    // result is false after the full wait.
    pollfd entry{fd_, POLLIN, 0};
    const QDeadlineTimer deadline(timeout_ms);
    for (;;) {
        // Worked out anew on each turn, so interrupting signals do not lengthen the wait.
        const int ready = ::poll(&entry, 1, static_cast<int>(deadline.remainingTime()));
        if (ready >= 0 || errno != EINTR)
            return ready > 0;
    }
}

namespace {

// The pids of the processes now running, as /proc lists them.
std::vector<qint64> running_process_ids()
{
    // A snapshot: a process may end before the caller opens its files, which is why the callers
    // skip those they cannot open.
    std::vector<qint64> pids;
    const QStringList entries
        = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (number)
            pids.push_back(pid);
    }
    return pids;
}

} // namespace

// Looks through the command lines of all processes for a crashpad handler started for this agent,
// and gives 0 when there is none.
qint64 crash_handler_of(qint64 agent)
{
    // Compared with whole arguments, so agent 12 does not match a handler that watches 123.
    const QByteArray watched = "--client-pid=" + QByteArray::number(agent);
    for (const qint64 pid : running_process_ids()) {
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // The arguments in cmdline are separated by zero bytes. A kernel thread has an empty one,
        // which gives a single empty argument and no match.
        const QList<QByteArray> arguments = file.readAll().split('\0');
        if (!arguments.isEmpty() && arguments.first().endsWith("/crashpad_handler")
            && arguments.contains(watched))
            return pid;
    }
    return 0;
}

namespace {

// Of the type that a signal handler may read while the main program is interrupted at any point.
volatile sig_atomic_t g_test_runner = 0;

// The adopting parent passes the signals that end a program on to the part that runs the
// tests, which ends as it would have.
void forward_to_test_runner(int signal)
{
    // Until the pid is set it is 0, and a kill with 0 would signal the whole process group.
    if (g_test_runner > 0)
        ::kill(static_cast<pid_t>(g_test_runner), signal);
}

// The children of this process, by the parent pid in each /proc/<pid>/stat.
std::vector<pid_t> children_of_this_process()
{
    std::vector<pid_t> children;
    const QByteArray self = QByteArray::number(static_cast<qint64>(::getpid()));
    for (const qint64 pid : running_process_ids()) {
        QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        const QByteArray stat = file.readAll();
        // In "42 (a) b) S 7" the last parenthesis closes the name. Skipping it and the space
        // leaves "S 7", so the parent's pid is the second field.
        const qsizetype close = stat.lastIndexOf(')');
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        if (close > 0 && fields.size() > 1 && fields.at(1) == self)
            children.push_back(static_cast<pid_t>(pid));
    }
    return children;
}

} // namespace

// Splits the program in two: the child returns from here and runs the tests, while the parent
// stays inside, adopts what they leave behind and ends with their result. To be called before
// other threads are started, as a fork copies only the calling thread.
void end_detached_descendants_with_this_program()
{
    // Makes orphaned descendants children of this process instead of init's. A fork does not
    // inherit the setting, so they pass over the test runner and come to the parent.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        return; // runs as before: only the death signal ends what it starts
    const pid_t parent = ::getpid();
    const pid_t runner = ::fork();
    if (runner < 0) {
        (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
        return;
    }
    if (runner == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        return;
    }
    // Set before the handlers are installed, so that a signal they catch has somewhere to go.
    g_test_runner = runner;
    struct sigaction forward = {};
    forward.sa_handler = forward_to_test_runner;
    ::sigemptyset(&forward.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        ::sigaction(signal, &forward, nullptr);

    int runner_status = 0;
    for (;;) {
        int status = 0;
        // Waits for any child, so adopted orphans that end during the run are reaped as well. A
        // forwarded signal interrupts the wait with EINTR, and the loop goes on.
        const pid_t ended = ::waitpid(-1, &status, 0);
        if (ended == runner) {
            runner_status = status;
            break;
        }
        if (ended < 0 && errno != EINTR) {
            // The runner's status can no longer be had, so the run counts as failed, with exit
            // code 127.
            runner_status = W_EXITCODE(127, 0);
            break;
        }
        // Else an adopted orphan ended and is reaped.
    }
    // What is left was started by the tests and outlived them: it goes now, and so do the
    // orphans its end makes (an agent's crash handler), until no child is left.
    for (;;) {
        // Listed anew on each turn, because killing a process can hand its own children to this
        // one. Each turn then reaps one child, until ECHILD says that there are none.
        for (const pid_t child : children_of_this_process())
            ::kill(child, SIGKILL);
        const pid_t ended = ::waitpid(-1, nullptr, 0);
        if (ended < 0 && errno == ECHILD)
            break;
    }
    if (WIFSIGNALED(runner_status)) {
        // Ends this process by the same signal as the runner, so whoever started the tests sees a
        // crash or an interrupt as such. The exit code is for a signal that does not end it.
        const int signal = WTERMSIG(runner_status);
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        ::_exit(128 + signal);
    }
    ::_exit(WIFEXITED(runner_status) ? WEXITSTATUS(runner_status) : 1);
}

// Runs one test of this same program as a child and collects the pids it prints through
// name_pid_to_test_parent. Returns as soon as all names are there, with the child still running in
// the caller's QProcess; if one is missing at the end, the result is empty and error holds the
// child's output.
QHash<QString, qint64> start_test_child_naming(QProcess &child, const QString &filter,
    const char *variable, const QStringList &names, int timeout_ms, QString *error)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(variable), QStringLiteral("1"));
    // A shard's numbers would make the one test another shard's.
    environment.remove(QStringLiteral("GTEST_TOTAL_SHARDS"));
    environment.remove(QStringLiteral("GTEST_SHARD_INDEX"));
    child.setProcessEnvironment(environment);
    end_with_starting_thread(child);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + filter});
    QByteArray out;
    QHash<QString, qint64> pids;
    // Parses all output so far each time, so the map is cleared first and a line that came in two
    // parts is read once it is complete.
    const auto read_names = [&] {
        pids.clear();
        // Only whole lines count: a number may still be on its way.
        for (const QByteArray &line : out.left(out.lastIndexOf('\n') + 1).split('\n')) {
            const QList<QByteArray> words = line.trimmed().split(' ');
            // "agent-pid 4711" gives the key "agent" with 4711. Other output of the test program,
            // such as gtest's own lines, does not have this form and is passed over.
            if (words.size() == 2 && words.at(0).endsWith("-pid") && words.at(1).toLongLong() > 0)
                pids.insert(QString::fromLatin1(words.at(0).chopped(4)), words.at(1).toLongLong());
        }
        return std::all_of(names.begin(), names.end(),
                           [&](const QString &name) { return pids.contains(name); });
    };
    const QDeadlineTimer deadline(timeout_ms);
    if (child.waitForStarted(timeout_ms)) {
        while (!read_names() && child.state() == QProcess::Running && !deadline.hasExpired()) {
            if (child.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
                out += child.readAllStandardOutput();
        }
    }
    // Takes in what came after the last read, since a child may print its names and end at once;
    // the names are then checked once more.
    out += child.readAllStandardOutput();
    if (read_names())
        return pids;
    if (error)
        *error = QString::fromLocal8Bit(out + child.readAllStandardError());
    return {};
}

void name_pid_to_test_parent(const char *name, qint64 pid)
{
    // The name must hold no space, as the reader expects exactly two words on the line.
    std::printf("%s-pid %lld\n", name, static_cast<long long>(pid));
    // Standard output to a pipe is buffered in blocks: without the flush the line could stay in
    // this process while the parent waits for it.
    std::fflush(stdout);
}

} // namespace vorlen::desktop::testing
