#pragma once

// What the transfer benchmarks share: the folder under test, digests and syncs of the files
// they time, the /proc figures of a child process, and a child whose JSON lines they read.

#include <QByteArray>
#include <QDir>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <vector>

namespace vf::bench {

struct FileSystem
{
    QString name;
    bool memory_backed = false;
};

inline FileSystem file_system_of(const QString &folder)
{
    struct statfs status {};
    if (::statfs(QFile::encodeName(folder).constData(), &status) != 0)
        return {QStringLiteral("unknown"), false};
    switch (static_cast<unsigned long>(status.f_type)) {
    case 0xEF53UL: return {QStringLiteral("ext2/3/4"), false};
    case 0x58465342UL: return {QStringLiteral("xfs"), false};
    case 0x9123683EUL: return {QStringLiteral("btrfs"), false};
    case 0x794C7630UL: return {QStringLiteral("overlayfs"), false};
    case 0x01021994UL: return {QStringLiteral("tmpfs"), true};
    case 0x858458F6UL: return {QStringLiteral("ramfs"), true};
    default: return {QStringLiteral("other (0x%1)").arg(qulonglong(status.f_type), 0, 16), false};
    }
}

inline QByteArray sha256_of(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result();
}

inline bool sync_path(const QString &path, bool folder)
{
    const int fd = ::open(QFile::encodeName(path).constData(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Resident set and CPU seconds of a live process, from /proc.
inline qint64 rss_bytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').front().toLongLong() * 1024;
    }
    return -1;
}

// The user and system seconds a /proc stat file counts; -1 unreadable.
inline double stat_cpu_seconds(const QString &path)
{
    QFile stat(path);
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // Fields after the command name's closing parenthesis, which may hold blanks; utime and
    // stime are the 14th and 15th.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (fields.size() < 13 || ticks <= 0)
        return -1;
    return double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(ticks);
}

// What /proc/<pid>/stat counts of a process: its user and system seconds and its minor page
// faults (the first touches of pages it was given); all -1 when unreadable.
struct ProcessCounts
{
    double user = -1;
    double system = -1;
    qint64 minor_faults = -1;
};

inline ProcessCounts process_counts(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (fields.size() < 13 || ticks <= 0)
        return {};
    return {double(fields.at(11).toLongLong()) / double(ticks), double(fields.at(12).toLongLong()) / double(ticks),
            fields.at(7).toLongLong()};
}

// All the threads of a process. Beside a wall time on a shared host it says how much of the
// time was waiting for a core.
inline double cpu_seconds(qint64 pid)
{
    return stat_cpu_seconds(QStringLiteral("/proc/%1/stat").arg(pid));
}

// The seconds of a process's threads, summed by thread name (as /proc/<pid>/task/<tid>/comm
// says it); a thread that ended before the call is not among them.
inline std::map<QString, double> cpu_seconds_by_thread_name(qint64 pid)
{
    std::map<QString, double> by_name;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + QLatin1Char('/') + tid + QStringLiteral("/comm"));
        if (!comm.open(QIODevice::ReadOnly))
            continue;
        const QString name = QString::fromUtf8(comm.readAll()).trimmed();
        const double seconds = stat_cpu_seconds(tasks + QLatin1Char('/') + tid + QStringLiteral("/stat"));
        if (seconds >= 0)
            by_name[name] += seconds;
    }
    return by_name;
}

// What the scheduler counted of a process's first thread of that name: its seconds on a
// core and its seconds runnable but waiting for one (/proc/<pid>/task/<tid>/schedstat); both -1
// when unreadable.
struct ThreadSchedule
{
    double on_core = -1;
    double waiting_for_core = -1;
};

inline ThreadSchedule task_schedule(const QString &task)
{
    QFile schedstat(task + QStringLiteral("/schedstat"));
    if (!schedstat.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> fields = schedstat.readAll().trimmed().split(' ');
    if (fields.size() < 2)
        return {};
    bool on_ok = false;
    bool wait_ok = false;
    const double on = double(fields.at(0).toLongLong(&on_ok)) / 1e9;
    const double wait = double(fields.at(1).toLongLong(&wait_ok)) / 1e9;
    return on_ok && wait_ok ? ThreadSchedule{on, wait} : ThreadSchedule{};
}

inline ThreadSchedule thread_schedule_by_name(qint64 pid, const QString &name)
{
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + QLatin1Char('/') + tid + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly) && QString::fromUtf8(comm.readAll()).trimmed() == name)
            return task_schedule(tasks + QLatin1Char('/') + tid);
    }
    return {};
}

// The same, summed over every thread this process has now (one that ended is not counted).
inline ThreadSchedule own_process_schedule()
{
    const QString tasks = QStringLiteral("/proc/self/task");
    ThreadSchedule sum{0, 0};
    for (const QString &tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const ThreadSchedule one = task_schedule(tasks + QLatin1Char('/') + tid);
        if (one.on_core < 0)
            continue;
        sum.on_core += one.on_core;
        sum.waiting_for_core += one.waiting_for_core;
    }
    return sum;
}

// One thread of this process.
inline double thread_cpu_seconds(pid_t tid)
{
    return tid > 0 ? stat_cpu_seconds(QStringLiteral("/proc/self/task/%1/stat").arg(tid)) : -1;
}

// One child process and the JSON lines it printed.
class Child
{
public:
    explicit Child(const QString &program, const QStringList &arguments, const QString &stderr_path)
    {
        process_.setProgram(program);
        process_.setArguments(arguments);
        process_.setStandardErrorFile(stderr_path);
        process_.start();
        process_.waitForStarted();
    }
    ~Child()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(5000)) {
                process_.kill();
                process_.waitForFinished();
            }
        }
    }

    QProcess &process() { return process_; }
    [[nodiscard]] qint64 pid() const { return process_.processId(); }
    [[nodiscard]] bool running() const { return process_.state() != QProcess::NotRunning; }

    std::optional<QJsonObject> find(const QString &event)
    {
        read();
        for (const QJsonObject &line : events_) {
            if (line.value(QStringLiteral("event")).toString() == event)
                return line;
        }
        return std::nullopt;
    }
    QByteArray raw_lines()
    {
        read();
        return raw_;
    }
    [[nodiscard]] const std::vector<QJsonObject> &events() const { return events_; }
    void read()
    {
        const QByteArray more = process_.readAllStandardOutput();
        raw_ += more;
        pending_ += more;
        while (pending_.contains('\n')) {
            const qsizetype end = pending_.indexOf('\n');
            events_.push_back(QJsonDocument::fromJson(pending_.left(end)).object());
            pending_.remove(0, end + 1);
        }
    }

private:
    QProcess process_;
    std::vector<QJsonObject> events_;
    QByteArray pending_;
    QByteArray raw_;
};

template <typename Predicate>
bool wait_for(Predicate done, int timeout_ms)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    QEventLoop loop;
    QTimer tick;
    tick.start(10);
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

} // namespace vf::bench
