#pragma once

#include <QString>

namespace vorlen::desktop {

// The outcome of the one crash-dump set-up of a process.
struct DesktopCrashDumpStatus
{
    bool enabled = false;
    QString database_path; // set on every attempt
    QString handler_path;  // absolute, once chosen
    QString error;         // empty when enabled
};

// B/crash-dumps/<process component>, cleaned.
QString desktop_crash_dump_database_path(const QString &base_dir, const QString &process);

// Starts the crash handler for this process at most once; later calls return the first
// call's status whatever their arguments. A blank `handler_path` takes
// $VORLENFILE_CRASHPAD_HANDLER, else "crashpad_handler" beside the running executable.
// A failure is reported in the status; the process carries on without crash reports.
DesktopCrashDumpStatus enable_desktop_crash_dumps(const QString &base_dir, const QString &process,
                                                  const QString &version,
                                                  const QString &handler_path);

// `error` of the status with its handler and database paths replaced by their fingerprints,
// for the log, which never holds a raw path.
QString desktop_crash_dump_error_for_log(const DesktopCrashDumpStatus &status);

// The one log line of the set-up's outcome, opened by the program's log area: info
// "<area> crash_dumps enabled=true ..." or the warning with the error.
void log_desktop_crash_dump_status(const QString &area, const DesktopCrashDumpStatus &status);

} // namespace vorlen::desktop
