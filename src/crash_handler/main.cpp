// The crash handler: started by a process that enables crash reports, it waits beside that
// process, writes a pending report into the crash-report database when the process reports a
// crash, and ends when the process is gone.
#include "desktop_client/crash/crash_handler_protocol.h"
#include "desktop_client/crash/crash_report_database.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

using namespace vorlen::desktop;

namespace {

struct Options
{
    QString database;
    QJsonObject annotations;
    long client_pid = 0;
    int client_fd = -1;
};

bool parse(int argc, char *argv[], Options *options)
{
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromUtf8(argv[i]);
        const auto value = [&](const char *name) { return arg.mid(int(std::strlen(name))); };
        if (arg.startsWith(QLatin1String("--database="))) {
            options->database = value("--database=");
        } else if (arg.startsWith(QLatin1String("--client-pid="))) {
            options->client_pid = value("--client-pid=").toLong();
        } else if (arg.startsWith(QLatin1String("--client-fd="))) {
            options->client_fd = value("--client-fd=").toInt();
        } else if (arg.startsWith(QLatin1String("--annotation="))) {
            const QString pair = value("--annotation=");
            const auto equals = pair.indexOf(QLatin1Char('='));
            if (equals > 0)
                options->annotations.insert(pair.left(equals), pair.mid(equals + 1));
        }
        // --metrics-dir and --no-rate-limit are accepted; this handler keeps no metrics and
        // never uploads, so there is no rate to limit.
    }
    return !options->database.isEmpty() && options->client_pid > 0 && options->client_fd >= 0;
}

QString hex(std::uint64_t value)
{
    return QStringLiteral("0x") + QString::number(value, 16);
}

QByteArray report_of(const crash_protocol::CrashMessage &message, const Options &options)
{
    QJsonArray frames;
    const auto count = std::min<std::uint32_t>(message.frame_count, crash_protocol::max_frames);
    for (std::uint32_t i = 0; i < count; ++i)
        frames.append(hex(message.frames[i]));
    // The memory map lets the frames be resolved to modules later.
    QFile maps(QStringLiteral("/proc/%1/maps").arg(options.client_pid));
    QString map_text;
    if (maps.open(QIODevice::ReadOnly))
        map_text = QString::fromUtf8(maps.read(1 << 20));
    const QJsonObject report{
        {QStringLiteral("annotations"), options.annotations},
        {QStringLiteral("signal"), message.signal},
        {QStringLiteral("signal_code"), message.signal_code},
        {QStringLiteral("fault_address"), hex(message.fault_address)},
        {QStringLiteral("process_id"), message.process_id},
        {QStringLiteral("thread_id"), message.thread_id},
        {QStringLiteral("frames"), frames},
        {QStringLiteral("maps"), map_text},
    };
    return QJsonDocument(report).toJson(QJsonDocument::Compact);
}

} // namespace

int main(int argc, char *argv[])
{
    Options options;
    if (!parse(argc, argv, &options)) {
        std::fprintf(stderr, "usage: crashpad_handler --database=DIR --client-pid=PID "
                             "--client-fd=FD [--annotation=KEY=VALUE]...\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // A terminal's Ctrl-C must not take the handler down before the process it watches.
    ::signal(SIGINT, SIG_IGN);

    const long pidfd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(options.client_pid), 0);
    if (pidfd < 0)
        return 1;
    auto database = CrashReportDatabase::initialize(options.database);
    if (!database)
        return 1;
    const int fd = options.client_fd;
    if (::send(fd, &crash_protocol::ready, 1, MSG_NOSIGNAL) != 1)
        return 1;

    for (;;) {
        pollfd entries[2] = {{fd, POLLIN, 0}, {static_cast<int>(pidfd), POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        if (entries[0].revents != 0) {
            crash_protocol::CrashMessage message;
            const ssize_t size = ::recv(fd, &message, sizeof message, 0);
            if (size == 0 || (size < 0 && errno != EINTR))
                return 0; // the process closed its end
            if (size == sizeof message && message.magic == crash_protocol::message_magic) {
                database->write_pending_report(report_of(message, options),
                                               QDateTime::currentMSecsSinceEpoch());
                ::send(fd, &crash_protocol::ack, 1, MSG_NOSIGNAL);
            }
            continue;
        }
        if (entries[1].revents != 0)
            return 0; // the process is gone
    }
}
