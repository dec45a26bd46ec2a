/*
 * Arranges for a crash of this process to be recorded by a separate handler process. Enabling it
 * picks the handler program, prepares private folders, prunes old reports, starts the handler and,
 * once that answers, installs signal handlers that share a socket with it. On a fatal signal the
 * crashing thread sends one message over that socket, waits for the answer and then lets the
 * signal kill the process. The outcome of the first attempt is kept for the life of the process,
 * and logging shows paths as fingerprints only.
 */
#include "desktop_client/crash/desktop_crash_dump.h"

#include "desktop_client/crash/crash_handler_protocol.h"
#include "desktop_client/crash/crash_report_database.h"

#include "core/desktop_diagnostics.h"
#include "core/private_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QRegularExpression>

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vorlen::desktop {

namespace {

// Counts pending and completed reports together, not per folder.
constexpr int kept_reports = 20;
constexpr int handler_ready_timeout_ms = 10000;
constexpr int crash_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Turns a process name into a single folder name: " Sync Agent! " becomes "sync-agent", and "../x"
// becomes "..-x" and then "x". No path separator survives, and stripping the edges rules out "."
// and "..", so the result stays inside its parent folder.
QString crash_dump_process_component(const QString &process)
{
    static const QRegularExpression disallowed(QStringLiteral("[^a-z0-9._-]+"));
    static const QRegularExpression edges(QStringLiteral("^[._-]+|[._-]+$"));
    QString component = process.trimmed().toLower();
    component.replace(disallowed, QStringLiteral("-"));
    component.remove(edges);
    return component.isEmpty() ? QStringLiteral("process") : component;
}

// Absolute and UTF-8, never decomposed: Linux file systems keep names as given.
std::string crash_file_path(const QString &path)
{
    return QFileInfo(path).absoluteFilePath().toStdString();
}

void prune_old_crash_dumps(CrashReportDatabase &database)
{
    std::vector<CrashReportDatabase::Report> reports;
    // A folder that cannot be listed counts as empty, so the other one is still pruned.
    if (!database.pending_reports(&reports))
        reports.clear();
    std::vector<CrashReportDatabase::Report> completed;
    if (database.completed_reports(&completed))
        reports.insert(reports.end(), completed.begin(), completed.end());
    std::stable_sort(reports.begin(), reports.end(), [](const auto &a, const auto &b) {
        return a.creation_time > b.creation_time;
    });
    // The newest come first, so with 23 reports the indexes 20 to 22, the three oldest, are
    // deleted. A report whose time could not be read has time 0 and is among the first to go.
    for (std::size_t i = kept_reports; i < reports.size(); ++i)
        database.delete_report(reports[i].uuid);
}

// ---------------------------------------------------------------------------------------------
// The crashing side. Everything the signal handler touches is set up before it is installed.

std::atomic<int> crash_socket{-1};
// Set by the first crash and never reset: a later one, in another thread or inside the handler
// itself, skips the report and goes straight to the default action.
std::atomic<bool> crash_in_progress{false};

// Runs in signal context, so it keeps to local variables, the two atomics and direct calls;
// anything that allocates or takes a lock could hang if the crash interrupted the allocator or the
// lock's holder.
void on_crash_signal(int signal_number, siginfo_t *info, void *)
{
    const int fd = crash_socket.load();
    if (fd >= 0 && !crash_in_progress.exchange(true)) {
        crash_protocol::CrashMessage message;
        message.signal = signal_number;
        message.signal_code = info ? info->si_code : 0;
        message.process_id = static_cast<std::int32_t>(::getpid());
        message.thread_id = static_cast<std::int32_t>(::syscall(SYS_gettid));
        message.fault_address = info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
        void *frames[crash_protocol::max_frames];
        const int count = ::backtrace(frames, crash_protocol::max_frames);
        for (int i = 0; i < count; ++i)
            message.frames[i] = reinterpret_cast<std::uintptr_t>(frames[i]);
        message.frame_count = static_cast<std::uint32_t>(count > 0 ? count : 0);
        // The message goes out as one packet, so anything but its full size is a failure and no
        // answer is awaited. MSG_NOSIGNAL keeps a vanished handler from raising SIGPIPE here.
        if (::send(fd, &message, sizeof message, MSG_NOSIGNAL) == sizeof message) {
            // The report is on disk once the handler answers (or has gone away).
            char answer;
            while (::read(fd, &answer, 1) < 0 && errno == EINTR) {
            }
        }
    }
    // Die of the same signal, so the parent sees the crash as before.
    struct sigaction default_action = {};
    // The signal is blocked while its own handler runs, so the raise() below stays pending and
    // kills the process once this function returns.
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal_number, &default_action, nullptr);
    ::raise(signal_number);
}

// Call this only with a socket whose handler has already reported ready, because a crash may use
// it from the first sigaction() on.
void install_crash_signal_handlers(int fd)
{
    // backtrace() loads its unwinder on first use, which is not safe inside a signal handler.
    void *warm_up[1];
    ::backtrace(warm_up, 1);

    // A stack overflow leaves no stack to run the handler on.
    static std::vector<char> alternate_stack(std::max<std::size_t>(SIGSTKSZ, 64 * 1024));
    // The memory must outlast this call because the kernel keeps its address, hence the static
    // vector. sigaltstack() registers it for the calling thread.
    stack_t stack = {};
    stack.ss_sp = alternate_stack.data();
    stack.ss_size = alternate_stack.size();
    ::sigaltstack(&stack, nullptr);

    // Stored before any handler is installed: a crash that found -1 here would end without a
    // report.
    crash_socket.store(fd);
    struct sigaction action = {};
    action.sa_sigaction = on_crash_signal;
    // SA_SIGINFO selects the three-argument handler that receives the fault address; SA_ONSTACK
    // makes it run on the alternate stack.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : crash_signals)
        ::sigaction(signal_number, &action, nullptr);
}

// The running handler: our end of its socket pair, kept for the life of the process.
class CrashHandlerClient
{
public:
    // The descriptor is not closed on destruction. The installed signal handlers go on using its
    // number, and if it were closed, that number could come to mean some other file.
    explicit CrashHandlerClient(int fd) : m_fd(fd) {}
    CrashHandlerClient(const CrashHandlerClient &) = delete;
    CrashHandlerClient &operator=(const CrashHandlerClient &) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// What the handler's command line is built from. Annotations become "--annotation=key=value";
// `arguments` are passed on as they stand, after everything else.
struct HandlerStart
{
    std::string handler;
    std::string database;
    std::string metrics;
    std::vector<std::pair<std::string, std::string>> annotations;
    std::vector<std::string> arguments;
};

// Starts the handler as a grandchild (so it is never our zombie) and waits until it reports
// that it watches this process.
std::unique_ptr<CrashHandlerClient> start_handler(const HandlerStart &start)
{
    int pair[2];
    // SOCK_SEQPACKET keeps message boundaries, so a crash message arrives whole or not at all.
    // SOCK_CLOEXEC keeps both ends out of programs this process starts elsewhere.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return nullptr;

    // Everything the child needs is built before fork: only async-signal-safe calls after it.
    std::vector<std::string> args{start.handler, "--database=" + start.database,
                                  "--metrics-dir=" + start.metrics,
                                  "--client-pid=" + std::to_string(::getpid()),
                                  "--client-fd=" + std::to_string(crash_protocol::handler_socket_fd)};
    for (const auto &[key, value] : start.annotations)
        args.push_back("--annotation=" + key + "=" + value);
    args.insert(args.end(), start.arguments.begin(), start.arguments.end());
    // These pointers lead into the strings of `args`, so `args` must not change from here until
    // execv().
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int target = crash_protocol::handler_socket_fd;

    const pid_t middle = ::fork();
    if (middle < 0) {
        ::close(pair[0]);
        ::close(pair[1]);
        return nullptr;
    }
    if (middle == 0) {
        // The middle process exits at once, which leaves the handler to be adopted by another
        // process. _exit() is used so that the exit handlers and unwritten stdio buffers copied
        // from the parent are not run or flushed a second time.
        const pid_t handler = ::fork();
        if (handler != 0)
            ::_exit(handler < 0 ? 1 : 0);
        // A signal mask survives both fork and exec, so one blocked by the calling thread would
        // otherwise stay blocked in the handler.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // dup2() clears close-on-exec on the copy, but does nothing when both numbers are equal.
        // If the socket is already descriptor 3, the flag has to be cleared by hand or execv()
        // would close it.
        if (pair[1] == target) {
            ::fcntl(target, F_SETFD, 0);
        } else if (::dup2(pair[1], target) != target) {
            ::_exit(127);
        }
        // The handler must not hold on to the process's other descriptors (sockets, files).
        ::syscall(SYS_close_range, target + 1, ~0U, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pair[1]);
    // Only the short-lived middle process is reaped here. Its exit status is not examined, because
    // a failed start shows on the socket below.
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }

    // The parent has closed its copy of the other end, so if the handler dies or cannot be
    // executed, poll() reports the hang-up and read() gives 0. Such a failure is noticed at once
    // rather than after the full 10000 ms.
    pollfd entry{pair[0], POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, handler_ready_timeout_ms);
    } while (ready < 0 && errno == EINTR);
    char answer = 0;
    if (ready != 1 || ::read(pair[0], &answer, 1) != 1 || answer != crash_protocol::ready) {
        ::close(pair[0]);
        return nullptr;
    }
    return std::make_unique<CrashHandlerClient>(pair[0]);
}

// B/crash-dumps, its process folder and the metrics folder are named by us, so a wider one
// left by an older version is narrowed; B itself is the log folder and not ours to change.
bool make_private_crash_folders(const QString &database_path, const QString &metrics_path)
{
    // Parents come before children: the metrics folder lies inside the process folder, which lies
    // inside crash-dumps.
    for (const QString &path :
         {QFileInfo(database_path).absolutePath(), database_path, metrics_path}) {
        const std::filesystem::path native = QFile::encodeName(path).toStdString();
        if (make_private_directory(native) || narrow_private_directory(native))
            return false;
    }
    return true;
}

QString running_executable_dir()
{
    // Going through /proc/self/exe makes the answer independent of the working directory and of
    // the name the program was started by, and resolves links.
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).absolutePath();
}

// The state shared by all callers in the process; `mutex` guards the other members.
struct CrashDumpRuntime
{
    std::mutex mutex;
    std::unique_ptr<CrashHandlerClient> client;
    DesktopCrashDumpStatus status;
    bool attempted = false;
};

CrashDumpRuntime &crash_dump_runtime()
{
    static CrashDumpRuntime runtime;
    return runtime;
}

} // namespace

QString desktop_crash_dump_database_path(const QString &base_dir, const QString &process)
{
    // With base "/var/log/app" and process "Sync Agent" this gives
    // "/var/log/app/crash-dumps/sync-agent".
    return QDir::cleanPath(QDir(base_dir).filePath(QStringLiteral("crash-dumps/%1")
                                                       .arg(crash_dump_process_component(process))));
}

// Makes one attempt per process. Later calls return the first outcome, even a failure, and ignore
// their arguments. The lock is held throughout, so a concurrent caller waits for the handler to
// start or fail.
DesktopCrashDumpStatus enable_desktop_crash_dumps(const QString &base_dir, const QString &process,
                                                  const QString &version,
                                                  const QString &handler_path)
{
    CrashDumpRuntime &runtime = crash_dump_runtime();
    std::lock_guard lock(runtime.mutex);
    if (runtime.attempted)
        return runtime.status;
    runtime.attempted = true;
    // A reference to the kept status, so whatever an early return below leaves in `error` is also
    // what later calls get.
    DesktopCrashDumpStatus &status = runtime.status;
    status.database_path = desktop_crash_dump_database_path(base_dir, process);

    QString handler;
    // An explicit path wins over the environment variable, which wins over the program beside this
    // executable. Blank values count as not given.
    if (!handler_path.trimmed().isEmpty()) {
        handler = handler_path;
    } else {
        const QString from_environment =
            qEnvironmentVariable("VORLENFILE_CRASHPAD_HANDLER").trimmed();
        handler = !from_environment.isEmpty()
                      ? from_environment
                      : QDir(running_executable_dir()).filePath(QStringLiteral("crashpad_handler"));
    }
    status.handler_path = QFileInfo(handler).absoluteFilePath();

    // Checked ahead of the start because a failed execv() in the child would surface only as
    // "failed to start", without the reason.
    const QFileInfo handler_info(status.handler_path);
    if (!handler_info.exists() || !handler_info.isFile()) {
        status.error = QStringLiteral("Crashpad handler was not found: %1").arg(status.handler_path);
        return status;
    }
    if (!handler_info.isExecutable()) {
        status.error =
            QStringLiteral("Crashpad handler is not executable: %1").arg(status.handler_path);
        return status;
    }
    const QString metrics_path = QDir(status.database_path).filePath(QStringLiteral("metrics"));
    if (!make_private_crash_folders(status.database_path, metrics_path)) {
        status.error =
            QStringLiteral("Could not create crash dump database: %1").arg(status.database_path);
        return status;
    }
    std::unique_ptr<CrashReportDatabase> database =
        CrashReportDatabase::initialize(QString::fromStdString(crash_file_path(status.database_path)));
    if (!database) {
        status.error = QStringLiteral("Could not initialize crash dump database: %1")
                           .arg(status.database_path);
        return status;
    }
    // Opening the database keeps a stored choice, so an earlier true would survive without this
    // step.
    if (!database->set_uploads_enabled(false)) {
        status.error = QStringLiteral("Could not disable crash dump uploads");
        return status;
    }
    // Done before the handler starts, so only reports from earlier crashes are counted; the next
    // crash can bring the total to 21 until the following start.
    prune_old_crash_dumps(*database);

    HandlerStart start;
    start.handler = crash_file_path(status.handler_path);
    start.database = crash_file_path(status.database_path);
    start.metrics = crash_file_path(metrics_path);
    start.annotations = {
        {"product", "VorlenFile"},
        {"process_type", crash_dump_process_component(process).toStdString()},
        {"version", version.toStdString()},
    };
    start.arguments = {"--no-rate-limit"};
    std::unique_ptr<CrashHandlerClient> client = start_handler(start);
    if (client) {
        // The signal handlers go in only after the handler process has answered. On failure none
        // are installed, and crashes behave as they did before.
        install_crash_signal_handlers(client->fd());
        runtime.client = std::move(client);
        status.enabled = true;
        status.error.clear();
    } else {
        status.error = QStringLiteral("Crashpad handler failed to start");
    }
    return status;
}

// Replaces both paths in the error text with their fingerprints, so the log line does not show
// where the user's files lie.
QString desktop_crash_dump_error_for_log(const DesktopCrashDumpStatus &status)
{
    QString text = status.error;
    // The longer path first, so one that holds the other is replaced whole.
    QStringList paths{status.handler_path, status.database_path};
    std::sort(paths.begin(), paths.end(),
              [](const QString &a, const QString &b) { return a.size() > b.size(); });
    for (const QString &path : paths) {
        // Replacing an empty string would insert the fingerprint between all characters of the
        // text, so an unset path is skipped.
        if (!path.isEmpty())
            text.replace(path, diagnostic_fingerprint(path));
    }
    return text;
}

void log_desktop_crash_dump_status(const QString &area, const DesktopCrashDumpStatus &status)
{
    // Success and failure carry the same fingerprint fields, so lines from different runs can be
    // matched; the failure line adds the masked error and is logged as a warning.
    if (status.enabled) {
        VF_LOG_INFO("{} crash_dumps enabled=true database_fp={} handler_fp={}", area,
                    diagnostic_fingerprint(status.database_path),
                    diagnostic_fingerprint(status.handler_path));
    } else {
        VF_LOG_WARNING("{} crash_dumps enabled=false database_fp={} handler_fp={} error={}", area,
                       diagnostic_fingerprint(status.database_path),
                       diagnostic_fingerprint(status.handler_path),
                       desktop_crash_dump_error_for_log(status));
    }
}

} // namespace vorlen::desktop
