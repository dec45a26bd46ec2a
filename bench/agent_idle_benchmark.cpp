// What a signed-in agent with nothing to do costs: its CPU time and voluntary context switches
// (wake-ups), all threads, read from /proc over a window with a connected IPC client and over
// one without, each beside `sleep` run for the same window in the same run.
// Usage (the agent needs a Secret Service):
//   tests/support/with_test_keyring.sh build/bench/agent_idle_benchmark [--seconds n] [--settle n]

#include "devservice/core/dev_service_host.h"
#include "support/relay_agent_process.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a devservice in this process, signs an agent process in to it, and measures that agent
// twice: first with its client connected, then after the client is disconnected. Each window waits
// for things to settle, starts `sleep`, reads the agent's per-thread counters, turns the event
// loop for the window and reads them again. The counters only grow, so the cost is the difference
// between the two readings. The exit code keeps a goal that was missed apart from a run that could
// not be measured.
extern char **environ;

namespace {

using vorlen::desktop::testing::RelayAgentProcess;

const QString kUser = QStringLiteral("idle");
const QString kPassword = QStringLiteral("correct horse battery");
// The goal per direction: under this share of one core and under this many wake-ups a second.
constexpr double kCpuGoalPercent = 0.05;
// Both limits are strict. Over a 60 s window they allow less than 30 ms of CPU time and fewer than
// 120 wake-ups, summed over the agent's threads.
constexpr double kWakeupGoalPerSecond = 2.0;

struct ThreadFigures
{
    QString name;
    qint64 cpu_ns = 0;
    qint64 voluntary = 0;
};

// An unreadable file gives the same empty array as an empty one, so callers detect failure when
// parsing: a thread may end between the listing of its folder and the read.
QByteArray read_proc(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// CPU time of one thread in ns: schedstat's run time when the kernel keeps it, else the
// user and system ticks of stat.
std::optional<qint64> thread_cpu_ns(const QString &task)
{
    const QByteArray schedstat = read_proc(task + QStringLiteral("/schedstat")).trimmed();
    bool ok = false;
    // An empty or missing schedstat yields an empty first field, which leaves `ok` false and leads
    // to the stat fallback.
    const qint64 ns = schedstat.split(' ').value(0).toLongLong(&ok);
    if (ok)
        return ns;
    const QByteArray stat = read_proc(task + QStringLiteral("/stat"));
    // The name in parentheses may hold spaces; the fields are counted after it.
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    // Skipping the parenthesis and the blank after it makes index 0 the third field of stat, so
    // indexes 11 and 12 are its 14th and 15th, utime and stime.
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    if (fields.size() < 13)
        return std::nullopt;
    const qint64 ticks = fields[11].toLongLong() + fields[12].toLongLong();
    // With 100 ticks a second one tick is 10,000,000 ns, so this fallback is far coarser than
    // schedstat.
    return ticks * (1000000000LL / sysconf(_SC_CLK_TCK));
}

// Keyed by thread id, so that two readings can be matched thread by thread. The result is empty
// when the process is gone, which measure() reports as a failure.
QHash<qint64, ThreadFigures> read_threads(qint64 pid)
{
    QHash<qint64, ThreadFigures> threads;
    const QString base = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &entry : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString task = base + QLatin1Char('/') + entry;
        ThreadFigures figures;
        figures.name = QString::fromUtf8(read_proc(task + QStringLiteral("/comm")).trimmed());
        const std::optional<qint64> cpu = thread_cpu_ns(task);
        // A thread whose CPU time can't be read is left out altogether rather than entered with
        // zero.
        if (!cpu)
            continue;
        figures.cpu_ns = *cpu;
        for (const QByteArray &line : read_proc(task + QStringLiteral("/status")).split('\n')) {
            // The prefix is 24 characters long, hence mid(24). The nonvoluntary line doesn't
            // match, since it starts with "non".
            if (line.startsWith("voluntary_ctxt_switches:"))
                figures.voluntary = line.mid(24).trimmed().toLongLong();
        }
        threads.insert(entry.toLongLong(), figures);
    }
    return threads;
}

struct Usage
{
    double cpu_ms = 0;
    qint64 wakeups = 0;
};

// What each thread spent between the two readings; a thread born meanwhile counts whole.
std::vector<std::pair<QString, Usage>> thread_usage(const QHash<qint64, ThreadFigures> &before,
                                                    const QHash<qint64, ThreadFigures> &after)
{
    std::vector<std::pair<QString, Usage>> rows;
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        // For a thread id missing from `before`, value() returns a default ThreadFigures with zero
        // counters. A thread that is only in `before` gets no row.
        const ThreadFigures start = before.value(it.key());
        Usage usage;
        usage.cpu_ms = double(it->cpu_ns - start.cpu_ns) / 1e6;
        usage.wakeups = it->voluntary - start.voluntary;
        rows.emplace_back(QStringLiteral("%1[%2]").arg(it->name).arg(it.key()), usage);
    }
    // Busiest first by wake-ups, the order in which measure() prints the threads.
    std::sort(rows.begin(), rows.end(),
              [](const auto &a, const auto &b) { return a.second.wakeups > b.second.wakeups; });
    return rows;
}

// `sleep` for the window, its own CPU time and voluntary switches from the kernel's account.
class SleepReference
{
public:
    // The child starts here and runs while the caller turns its event loop; wait() collects it
    // afterwards.
    explicit SleepReference(int seconds)
    {
        const QByteArray argument = QByteArray::number(seconds);
        char program[] = "sleep";
        char *argv[] = {program, const_cast<char *>(argument.constData()), nullptr};
        if (posix_spawnp(&pid_, program, nullptr, nullptr, argv, environ) != 0)
            pid_ = -1;
    }
    // Blocks until `sleep` ends and reaps it, so it can succeed only once per object. Its figures
    // cover the child's whole life, start-up included, unlike the agent's, which are a difference
    // between two readings. A failed spawn, a signal or a non-zero exit gives nullopt.
    std::optional<Usage> wait()
    {
        if (pid_ <= 0)
            return std::nullopt;
        int status = 0;
        rusage usage{};
        if (::wait4(pid_, &status, 0, &usage) != pid_ || !WIFEXITED(status)
            || WEXITSTATUS(status) != 0)
            return std::nullopt;
        Usage result;
        // Seconds and microseconds are both brought to milliseconds: 0 s and 1500 µs give 1.5 ms.
        result.cpu_ms = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
                        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
        result.wakeups = usage.ru_nvcsw;
        return result;
    }

private:
    pid_t pid_ = -1;
};

// Waits without blocking the thread, so this process's own Qt events are still handled during the
// window.
void turn_event_loop(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// 30 ms against 1.5 ms gives "20.0x"; a reference of zero gives "n/a" instead of a division by
// zero.
QString ratio(double agent, double reference)
{
    return reference > 0 ? QStringLiteral("%1x").arg(agent / reference, 0, 'f', 1)
                         : QStringLiteral("n/a");
}

// One window: settle, then measure the agent beside `sleep`. True when the goal was met.
bool measure(const char *phase, qint64 pid, int settle_s, int seconds, bool *failed)
{
    turn_event_loop(settle_s * 1000);
    SleepReference sleeper(seconds);
    const QHash<qint64, ThreadFigures> before = read_threads(pid);
    turn_event_loop(seconds * 1000);
    const QHash<qint64, ThreadFigures> after = read_threads(pid);
    // Comes after the second reading, so time spent blocked here for `sleep` to end doesn't add to
    // the agent's figures.
    const std::optional<Usage> reference = sleeper.wait();
    if (before.isEmpty() || after.isEmpty() || !reference) {
        std::fprintf(stderr, "%s: could not read the agent's or sleep's figures\n", phase);
        *failed = true;
        // False is also the result for a missed goal; only `*failed` tells the two apart. It is
        // never cleared here, so a failure in one window survives a later good one.
        return false;
    }
    Usage agent;
    const std::vector<std::pair<QString, Usage>> rows = thread_usage(before, after);
    for (const auto &[name, usage] : rows) {
        agent.cpu_ms += usage.cpu_ms;
        agent.wakeups += usage.wakeups;
    }
    const double window_ms = seconds * 1000.0;
    const double cpu_percent = 100.0 * agent.cpu_ms / window_ms;
    const double wakeups_per_s = double(agent.wakeups) / seconds;
    const double sleep_percent = 100.0 * reference->cpu_ms / window_ms;
    const double sleep_wakeups_per_s = double(reference->wakeups) / seconds;
    const bool met = cpu_percent < kCpuGoalPercent && wakeups_per_s < kWakeupGoalPerSecond;
    std::printf("%s: agent cpu %.4f%% of a core (%.1f ms in %d s), %.2f wake-ups/s (%lld); "
                "sleep %d: cpu %.4f%% (%.2f ms), %.2f wake-ups/s (%lld); ratio cpu %s, "
                "wake-ups %s; goal < %.2f%% and < %.0f/s: %s\n",
                phase, cpu_percent, agent.cpu_ms, seconds, wakeups_per_s,
                static_cast<long long>(agent.wakeups), seconds, sleep_percent, reference->cpu_ms,
                sleep_wakeups_per_s, static_cast<long long>(reference->wakeups),
                qPrintable(ratio(agent.cpu_ms, reference->cpu_ms)),
                qPrintable(ratio(double(agent.wakeups), double(reference->wakeups))),
                kCpuGoalPercent, kWakeupGoalPerSecond, met ? "met" : "NOT met");
    for (const auto &[name, usage] : rows) {
        // Hides threads that did next to nothing; their figures are still in the totals above.
        if (usage.wakeups > 0 || usage.cpu_ms >= 0.05)
            std::printf("  %-32s %6lld wake-ups %8.2f ms\n", qPrintable(name),
                        static_cast<long long>(usage.wakeups), usage.cpu_ms);
    }
    // The same result as one tab-separated record for scripts; tabs keep a phase such as "no
    // client" in a single field.
    std::printf("agent_idle\t%s\tcpu_percent\t%.4f\twakeups_per_s\t%.2f\tsleep_cpu_percent\t%.4f"
                "\tsleep_wakeups_per_s\t%.2f\t%s\n",
                phase, cpu_percent, wakeups_per_s, sleep_percent, sleep_wakeups_per_s,
                met ? "met" : "NOT_met");
    std::fflush(stdout);
    return met;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("An idle signed-in agent's CPU time and wake-ups beside sleep's."));
    parser.addHelpOption();
    const QCommandLineOption seconds_option(QStringLiteral("seconds"),
                                            QStringLiteral("Length of each measured window."),
                                            QStringLiteral("s"), QStringLiteral("60"));
    const QCommandLineOption settle_option(QStringLiteral("settle"),
                                           QStringLiteral("Wait before each window."),
                                           QStringLiteral("s"), QStringLiteral("10"));
    parser.addOptions({seconds_option, settle_option});
    parser.process(app);
    const int seconds = parser.value(seconds_option).toInt();
    const int settle = parser.value(settle_option).toInt();
    // toInt() gives 0 for text that isn't a number, so a malformed --seconds is rejected here too.
    if (seconds < 1 || settle < 0) {
        std::fprintf(stderr, "bad --seconds or --settle\n");
        return 2;
    }

    // Declared before the agent, so it is destroyed after it and outlives the agent that signs in
    // to it.
    vorlen::devservice::DevServiceHost host;
    if (!host.started()) {
        std::fprintf(stderr, "the devservice did not start\n");
        return 1;
    }
    vorlen::devservice::DevAccount account;
    account.username = kUser;
    account.email = kUser + QStringLiteral("@example.test");
    account.password = kPassword;
    host.service().add_account(account);
    RelayAgentProcess agent(QStringLiteral("idle-bench"),
                            RelayAgentProcess::service_config(host.service()));
    QString error;
    if (!agent.start(&error) || !agent.sign_in(host.service(), kUser, kPassword, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    // Both windows measure this same process, so the second one includes no new start-up or
    // sign-in.
    const qint64 pid = agent.fixture().pid();
    bool failed = false;
    const bool connected = measure("connected", pid, settle, seconds, &failed);
    // The settle time at the start of the next measure() keeps the work of disconnecting out of
    // the second window.
    agent.disconnect_client();
    const bool alone = measure("no client", pid, settle, seconds, &failed);
    // A failed stop is only printed; the figures are already taken and the exit code stays as they
    // decide.
    if (!agent.stop(&error))
        std::fprintf(stderr, "%s\n", qPrintable(error));
    if (failed)
        return 1;
    // 3: measured, but a goal was missed.
    return connected && alone ? 0 : 3;
}
