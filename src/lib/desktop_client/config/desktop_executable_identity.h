#pragma once

#include <QString>

namespace vorlen::desktop {

// An executable as both programs describe it: a stable path and the SHA-256 of its bytes.
struct DesktopExecutableIdentity
{
    QString path;
    QString sha256; // 64 lower-case hex digits; empty unless hashing completed
    QString error;  // empty on success

    [[nodiscard]] bool valid() const;
    // The first 12 hex digits, for log lines.
    QString fingerprint() const;
};

// The canonical path (links resolved), or for a missing file the cleaned absolute path.
QString stable_executable_path(const QString &path);

// Streams the file through SHA-256; every failure is reported in `error`, never thrown.
[[nodiscard]] DesktopExecutableIdentity desktop_executable_identity(const QString &path);

} // namespace vorlen::desktop
