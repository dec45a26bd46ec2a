#pragma once

#include "core/desktop_diagnostics.h"
#include "core/logger.h"
#include "native_relay/transport/relay_transport_helpers.h"

#include <QCommandLineOption>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <ctime>
#include <iostream>
#include <string>

namespace vorlen::tools::relay_peer {

// The agent's stall limit for a transfer's progress.
inline constexpr quint32 kProgressTimeoutMs = 300000;

inline qint64 steady_ns()
{
    return static_cast<qint64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count());
}

// This process's processor time so far, for a report that must leave out the peer's own checks.
inline qint64 process_cpu_ns()
{
    timespec now {};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0)
        return -1;
    return static_cast<qint64>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// One JSON line per event on standard output, flushed so a driving process sees it at once. Each
// carries the machine's steady clock, so lines of two peers can be set against each other; a line
// that already holds its moment keeps it.
inline void print(QJsonObject line)
{
    if (!line.contains(QStringLiteral("steady_ns")))
        line.insert(QStringLiteral("steady_ns"), steady_ns());
    std::cout << QJsonDocument(line).toJson(QJsonDocument::Compact).toStdString() << std::endl;
}

inline QJsonObject failed(const QString &category, const QString &message)
{
    return { { QStringLiteral("event"), QStringLiteral("failed") },
        { QStringLiteral("category"), category }, { QStringLiteral("message"), message } };
}

inline QCommandLineOption log_dir_option()
{
    return { QStringLiteral("log-dir"), QStringLiteral("Write the transport's log lines to a file in this folder."),
        QStringLiteral("path") };
}

// The transport's log lines, its payload timing among them, go to <name>.log in the folder.
inline void start_log(const QString &directory, const char *name)
{
    if (!directory.isEmpty())
        Logger::Init(name, triv::info, std::uint64_t(64) << 20, 1, directory.toStdString(), false);
}

// The payload timing of one socket attempt, with the field names of its log line.
inline QJsonObject payload_timing(const QString &transfer_id, const QString &direction, quint64 attempt,
    bool payload_complete, const vorlen::native::RelayPayloadTiming &timing)
{
    return { { QStringLiteral("event"), QStringLiteral("payload_timing") },
        { QStringLiteral("direction"), direction },
        { QStringLiteral("transfer_fp"), vorlen::desktop::diagnostic_fingerprint(transfer_id, 12) },
        { QStringLiteral("attempt"), qint64(attempt) }, { QStringLiteral("payload_complete"), payload_complete },
        { QStringLiteral("plain_bytes"), qint64(timing.plain_bytes) },
        { QStringLiteral("wire_bytes"), qint64(timing.wire_bytes) },
        { QStringLiteral("first_ns"), qint64(timing.first_ns) }, { QStringLiteral("last_ns"), qint64(timing.last_ns) },
        { QStringLiteral("elapsed_ns"), qint64(timing.elapsed_ns()) },
        { QStringLiteral("scope"), QString::fromLatin1(vorlen::native::RelayPayloadTiming::scope(direction)) } };
}

inline QString read_stdin_line()
{
    std::string line;
    std::getline(std::cin, line);
    return QString::fromStdString(line).trimmed();
}

} // namespace vorlen::tools::relay_peer
