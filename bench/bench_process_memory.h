#pragma once

// What the benchmarks read of a process's memory, and how they word a goal.

#include <QByteArray>
#include <QFile>
#include <QString>

namespace vf::bench {

inline const char *verdict(bool met)
{
    return met ? "met" : "NOT met";
}

// A /proc status figure ("VmRSS:", "VmHWM:") of a process (0: this one) in bytes; -1 when
// unreadable.
inline qint64 status_bytes(qint64 pid, const char *field)
{
    QFile file(pid == 0 ? QStringLiteral("/proc/self/status") : QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

inline qint64 status_bytes(const char *field)
{
    return status_bytes(0, field);
}

// Starts a process's high-water mark (VmHWM) afresh from its present size.
inline bool reset_peak(qint64 pid = 0)
{
    QFile file(pid == 0 ? QStringLiteral("/proc/self/clear_refs") : QStringLiteral("/proc/%1/clear_refs").arg(pid));
    return file.open(QIODevice::WriteOnly) && file.write("5") == 1;
}

} // namespace vf::bench
