#pragma once

#include "desktop_client/vault/vault_transfer_snapshot.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <csignal>
#include <iostream>
#include <optional>
#include <string>

namespace vorlen::tools::vault_peer {

inline qint64 steady_ns()
{
    return static_cast<qint64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count());
}

// One JSON line per event on standard output, flushed at once, stamped with the steady clock.
inline void print(QJsonObject line)
{
    line.insert(QStringLiteral("steady_ns"), steady_ns());
    std::cout << QJsonDocument(line).toJson(QJsonDocument::Compact).toStdString() << std::endl;
}

inline QJsonObject snapshot_line(const char *event, const desktop::vault::VaultTransferSnapshot &s)
{
    return { { QStringLiteral("event"), QString::fromLatin1(event) },
        { QStringLiteral("state"), static_cast<int>(s.state) },
        { QStringLiteral("bytes_done"), static_cast<qint64>(s.bytes_done) },
        { QStringLiteral("bytes_total"), static_cast<qint64>(s.bytes_total) },
        { QStringLiteral("chunks_done"), s.chunks_done }, { QStringLiteral("chunks_total"), s.chunks_total },
        { QStringLiteral("current_block_index"), s.current_block_index },
        { QStringLiteral("failure_reason"), static_cast<int>(s.failure_reason) },
        { QStringLiteral("message"), s.safe_error_message } };
}

// `--crash-at <point>[@n]`: the process raises SIGKILL right after the named step committed
// for the n-th time, so nothing after it runs, as in a crash.
class CrashPoint
{
public:
    // Empty text: no crash point. False for a malformed one.
    bool parse(const QString &text)
    {
        if (text.isEmpty())
            return true;
        const QString name = text.section(QLatin1Char('@'), 0, 0);
        const QString count = text.section(QLatin1Char('@'), 1);
        bool ok = true;
        const int n = count.isEmpty() ? 1 : count.toInt(&ok);
        if (!ok || n < 1 || name.isEmpty() || text.count(QLatin1Char('@')) > 1)
            return false;
        name_ = name;
        left_ = n;
        return true;
    }
    [[nodiscard]] bool names(const char *point) const { return name_ == QLatin1String(point); }
    void reached(const char *point)
    {
        if (names(point) && --left_ == 0)
            std::raise(SIGKILL);
    }

private:
    QString name_;
    int left_ = 0;
};

inline QString read_stdin_line()
{
    std::string line;
    std::getline(std::cin, line);
    return QString::fromStdString(line).trimmed();
}

} // namespace vorlen::tools::vault_peer
