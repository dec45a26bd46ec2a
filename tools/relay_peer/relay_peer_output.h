#pragma once

#include "core/logger.h"

#include <QCommandLineOption>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <iostream>
#include <string>

namespace vorlen::tools::relay_peer {

// The agent's stall limit for a transfer's progress.
inline constexpr quint32 kProgressTimeoutMs = 300000;

// One JSON line per event on standard output, flushed so a driving process sees it at once. Each
// carries the machine's steady clock, so lines of two peers can be set against each other.
inline void print(QJsonObject line)
{
    line.insert(QStringLiteral("steady_ns"),
        static_cast<qint64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch()).count()));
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

inline QString read_stdin_line()
{
    std::string line;
    std::getline(std::cin, line);
    return QString::fromStdString(line).trimmed();
}

} // namespace vorlen::tools::relay_peer
