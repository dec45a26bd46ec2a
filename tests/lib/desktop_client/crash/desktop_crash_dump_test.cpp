/*
 * Tests crash capture from outside, by starting a helper program that sets up the crash handler,
 * prints its status as JSON and, on request, crashes. A separate process is needed because a real
 * crash would take the test runner down with it. After the helper ends, the tests open the same
 * database folder through CrashReportDatabase and look at the reports left there, or compare the
 * printed status with the expected paths and error. Some checks need no helper: the database path
 * rule, the wording meant for the log, and how the database treats files that are not reports.
 */
#include "core/desktop_diagnostics.h"
#include "desktop_client/crash/crash_report_database.h"
#include "desktop_client/crash/desktop_crash_dump.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSaveFile>
#include <QTemporaryDir>

#include <algorithm>

namespace desktop_crash_dump_test {

using namespace vorlen::desktop;

// Both paths are fixed at build time. VF_TEST_BIN_DIR has to be a string literal, since it is
// joined to the file name by literal concatenation.
const QString helper = QStringLiteral(VF_PLATFORM_TEST_HELPER);
const QString handler = QStringLiteral(VF_TEST_BIN_DIR "/crashpad_handler");

// The defaults are what a caller sees when the helper could not start or did not finish in time:
// an empty status and exit code -1. exit_status then still reads NormalExit, so the empty status
// is what makes the test fail.
struct HelperRun
{
    QJsonObject status;
    QProcess::ExitStatus exit_status = QProcess::NormalExit;
    int exit_code = -1;
};

// A null environment_handler removes the variable instead of leaving it alone, so a value set on
// the developer's machine cannot change the result. An empty but non-null string would be passed
// on as a set variable. The process name goes out as "Agent", while the tests expect "agent" in
// paths and annotations, so lower-casing is covered too.
HelperRun run_helper(const QString &command, const QString &base, const QString &handler_path,
                     const QString &environment_handler = QString())
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (environment_handler.isNull())
        environment.remove(QStringLiteral("VORLENFILE_CRASHPAD_HANDLER"));
    else
        environment.insert(QStringLiteral("VORLENFILE_CRASHPAD_HANDLER"), environment_handler);
    process.setProcessEnvironment(environment);
    process.start(helper, {command, base, QStringLiteral("Agent"), QStringLiteral("2.3.4-test"),
                           handler_path});
    HelperRun run;
    // Waits at most 20 seconds. On a timeout the QProcess destructor kills the child, so no helper
    // outlives the test.
    if (!process.waitForFinished(20000))
        return run;
    run.exit_status = process.exitStatus();
    run.exit_code = process.exitCode();
    run.status = QJsonDocument::fromJson(process.readAllStandardOutput().trimmed()).object();
    return run;
}

TEST(DesktopCrashDump, DatabasePathUsesTheCleanedProcessComponent)
{
    // The process name becomes one folder name: lower case, with other characters turned into
    // dashes and none left at the ends. "  Desktop App " gives desktop-app, "../evil" cannot climb
    // out of crash-dumps, and a name with nothing usable becomes "process". Letters outside ASCII
    // count as separators, so "Ünïcode x" gives n-code-x. The slash ending "/logs/" must not be
    // doubled.
    const struct
    {
        const char *process;
        const char *path;
    } cases[] = {
        {"agent", "/logs/crash-dumps/agent"},
        {"desktop", "/logs/crash-dumps/desktop"},
        {"  Desktop App ", "/logs/crash-dumps/desktop-app"},
        {"///", "/logs/crash-dumps/process"},
        {"", "/logs/crash-dumps/process"},
        {"../evil", "/logs/crash-dumps/evil"},
        {"Ünïcode x", "/logs/crash-dumps/n-code-x"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(desktop_crash_dump_database_path(QStringLiteral("/logs/"),
                                                   QString::fromUtf8(c.process)),
                  QString::fromUtf8(c.path))
            << c.process;
    }
}

TEST(DesktopCrashDump, CrashingChildLeavesExactlyOnePendingReport)
{
    QTemporaryDir base;
    const HelperRun run = run_helper(QStringLiteral("crash"), base.path(), handler);
    // The status reaches the test only if the helper printed and flushed it before crashing.
    // Stopping here shows the start error instead of a puzzling report count later.
    ASSERT_TRUE(run.status.value(QStringLiteral("enabled")).toBool())
        << run.status.value(QStringLiteral("error")).toString().toStdString();
    // Capturing the crash must not swallow it: the child still has to die from the signal.
    EXPECT_EQ(run.exit_status, QProcess::CrashExit);

    const QString database_path = base.path() + QStringLiteral("/crash-dumps/agent");
    EXPECT_EQ(run.status.value(QStringLiteral("database_path")).toString(), database_path);
    EXPECT_TRUE(QDir(database_path + QStringLiteral("/metrics")).exists());
    // There is no wait or retry after the child's exit, so the report has to be completely written
    // by the time the process is gone.
    auto database = CrashReportDatabase::initialize(database_path);
    ASSERT_TRUE(database);
    EXPECT_EQ(database->uploads_enabled(), false);
    std::vector<CrashReportDatabase::Report> pending;
    std::vector<CrashReportDatabase::Report> completed;
    ASSERT_TRUE(database->pending_reports(&pending));
    ASSERT_TRUE(database->completed_reports(&completed));
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_TRUE(completed.empty());

    QFile file(pending.front().path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject report = QJsonDocument::fromJson(file.readAll()).object();
    const QJsonObject annotations = report.value(QStringLiteral("annotations")).toObject();
    EXPECT_EQ(annotations.value(QStringLiteral("product")).toString(), QStringLiteral("VorlenFile"));
    EXPECT_EQ(annotations.value(QStringLiteral("version")).toString(), QStringLiteral("2.3.4-test"));
    EXPECT_EQ(annotations.value(QStringLiteral("process_type")).toString(), QStringLiteral("agent"));
    // The helper's crash is an access through address zero, hence SIGSEGV together with fault
    // address 0x0.
    EXPECT_EQ(report.value(QStringLiteral("signal")).toInt(), SIGSEGV);
    EXPECT_EQ(report.value(QStringLiteral("fault_address")).toString(), QStringLiteral("0x0"));
    EXPECT_FALSE(report.value(QStringLiteral("frames")).toArray().isEmpty());
    EXPECT_GT(pending.front().creation_time, 0);
}

TEST(DesktopCrashDump, StatusOfEachFailedStartKeepsThePathsKnown)
{
    QTemporaryDir scratch;
    const QString folder = scratch.filePath(QStringLiteral("a-folder"));
    QDir().mkpath(folder);
    const QString not_executable = scratch.filePath(QStringLiteral("plain-file"));
    {
        QFile file(not_executable);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n");
    }
    const QString file_as_base = not_executable;
    const QString broken_base = scratch.filePath(QStringLiteral("broken"));
    // The database folder itself can be created here, but a plain file named pending sits inside
    // it where the database needs a folder. That gets past the creation step and makes opening
    // fail, giving the second of the two database errors.
    QDir().mkpath(broken_base + QStringLiteral("/crash-dumps/agent"));
    {
        QFile blocker(broken_base + QStringLiteral("/crash-dumps/agent/pending"));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    // This folder is not created here, so the row that succeeds also shows that the start makes
    // the missing parents.
    const QString base = scratch.filePath(QStringLiteral("logs"));
    const QString helper_dir = QFileInfo(helper).absolutePath();

    // A null handler_environment means the variable is unset for that row. The handler is looked
    // up in the order argument, environment, folder of the running executable, and a blank
    // argument such as "  " counts as not given. The default row expects "not found", so it holds
    // only while no crashpad_handler lies beside the helper. Handler problems are expected with
    // the database path still filled in, and database problems with the handler path.
    const struct
    {
        const char *name;
        QString base;
        QString handler_argument;
        QString handler_environment;
        bool enabled;
        QString handler_path;
        QString error;
    } cases[] = {
        {"environment names a folder", base, QString(), folder, false, folder,
         QStringLiteral("Crashpad handler was not found: ") + folder},
        {"environment names a file without execute permission", base, QString(), not_executable,
         false, not_executable, QStringLiteral("Crashpad handler is not executable: ") + not_executable},
        {"argument wins over the environment", base, handler, folder, true, handler, QString()},
        {"default place beside the running executable", base, QStringLiteral("  "), QString(),
         false, helper_dir + QStringLiteral("/crashpad_handler"),
         QStringLiteral("Crashpad handler was not found: ") + helper_dir
             + QStringLiteral("/crashpad_handler")},
        {"database folder cannot be created", file_as_base, handler, QString(), false, handler,
         QStringLiteral("Could not create crash dump database: ") + file_as_base
             + QStringLiteral("/crash-dumps/agent")},
        {"database cannot be opened", broken_base, handler, QString(), false, handler,
         QStringLiteral("Could not initialize crash dump database: ") + broken_base
             + QStringLiteral("/crash-dumps/agent")},
    };
    for (const auto &c : cases) {
        const HelperRun run = run_helper(QStringLiteral("crash-status"), c.base,
                                         c.handler_argument, c.handler_environment);
        EXPECT_EQ(run.exit_status, QProcess::NormalExit) << c.name;
        EXPECT_EQ(run.status.value(QStringLiteral("enabled")).toBool(), c.enabled) << c.name;
        EXPECT_EQ(run.status.value(QStringLiteral("error")).toString(), c.error) << c.name;
        EXPECT_EQ(run.status.value(QStringLiteral("handler_path")).toString(), c.handler_path)
            << c.name;
        EXPECT_EQ(run.status.value(QStringLiteral("database_path")).toString(),
                  c.base + QStringLiteral("/crash-dumps/agent"))
            << c.name;
        // A second start in the same process has to report the same status as the first, after a
        // failure as well as after a success.
        EXPECT_TRUE(run.status.value(QStringLiteral("second_call_same")).toBool()) << c.name;

        // The log gets the same text with fingerprints in place of the paths.
        const QString database = c.base + QStringLiteral("/crash-dumps/agent");
        const DesktopCrashDumpStatus status{c.enabled, database, c.handler_path, c.error};
        const QString logged = desktop_crash_dump_error_for_log(status);
        EXPECT_FALSE(logged.contains(c.handler_path)) << c.name;
        EXPECT_FALSE(logged.contains(database)) << c.name;
        EXPECT_FALSE(logged.contains(scratch.path())) << c.name;
        // Builds the expected log text from the error by swapping each full path for its
        // fingerprint. For the row that succeeds the error is empty, so the log text must be empty
        // too.
        QString expected = c.error;
        expected.replace(c.handler_path, diagnostic_fingerprint(c.handler_path))
            .replace(database, diagnostic_fingerprint(database));
        EXPECT_EQ(logged, expected) << c.name;
    }
}

// Writes a report file directly, so tests can place files the database would not write itself. The
// time is stored as a JSON double, exact for the small values used here. A failed ASSERT only
// leaves this function; the calling test goes on.
void write_report(const QString &path, qint64 creation_time)
{
    QSaveFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(QJsonObject{{QStringLiteral("creation_time"),
                                          static_cast<double>(creation_time)}})
                   .toJson());
    ASSERT_TRUE(file.commit());
}

TEST(DesktopCrashDump, StartKeepsTheTwentyNewestReports)
{
    QTemporaryDir base;
    const QString database_path = base.path() + QStringLiteral("/crash-dumps/agent");
    auto database = CrashReportDatabase::initialize(database_path);
    ASSERT_TRUE(database);
    // 25 reports, pending and completed mixed, created at 1000, 1001, ... 1024.
    std::vector<std::pair<qint64, QUuid>> made;
    for (int i = 0; i < 25; ++i) {
        // 7 and 25 share no factor, so the 25 values of i give each time once, but out of order:
        // 1000, 1007, 1014, 1021, 1003 and so on. Age therefore follows neither the order of
        // writing nor the folder, as even i goes to pending and odd i to completed.
        const qint64 time = 1000 + (i * 7) % 25;
        if (i % 2 == 0) {
            made.emplace_back(time, database->write_pending_report("{}", time));
        } else {
            const QUuid uuid = QUuid::createUuid();
            write_report(database_path + QStringLiteral("/completed/")
                             + uuid.toString(QUuid::WithoutBraces) + QStringLiteral(".json"),
                         time);
            made.emplace_back(time, uuid);
        }
    }

    // Pruning happens during the helper's start; this process only prepares the files and counts
    // them afterwards.
    const HelperRun run = run_helper(QStringLiteral("crash-status"), base.path(), handler);
    ASSERT_TRUE(run.status.value(QStringLiteral("enabled")).toBool());

    std::vector<CrashReportDatabase::Report> left;
    ASSERT_TRUE(database->pending_reports(&left));
    // Adds to the same vector, so 20 is the total over both folders, not a limit for each. With
    // times 1000 to 1024, dropping the five oldest leaves 1005 as the lowest.
    ASSERT_TRUE(database->completed_reports(&left));
    ASSERT_EQ(left.size(), 20u);
    for (const auto &report : left)
        EXPECT_GE(report.creation_time, 1005) << "one of the 5 oldest survived";
}

TEST(CrashReportDatabase, SkipsFilesThatAreNotReports)
{
    QTemporaryDir base;
    auto database = CrashReportDatabase::initialize(base.path());
    ASSERT_TRUE(database);
    const QUuid kept = database->write_pending_report("{\"signal\":6}", 42);
    ASSERT_FALSE(kept.isNull());
    // Content that is not JSON is refused with a null id, and the count of one further down shows
    // that no readable report was left behind.
    EXPECT_TRUE(database->write_pending_report("not json", 43).isNull());
    // Valid JSON under a name that is no UUID; the next file is the reverse, a proper UUID name
    // with cut-off JSON. Either defect alone must keep a file out of the list without making the
    // listing fail.
    write_report(base.filePath(QStringLiteral("pending/not-a-uuid.json")), 1);
    {
        QFile broken(base.filePath(QStringLiteral("pending/")
                                   + QUuid::createUuid().toString(QUuid::WithoutBraces)
                                   + QStringLiteral(".json")));
        ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
        broken.write("{trunc");
    }
    std::vector<CrashReportDatabase::Report> reports;
    ASSERT_TRUE(database->pending_reports(&reports));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.front().uuid, kept);
    EXPECT_EQ(reports.front().creation_time, 42);

    // A time no 64-bit integer holds reads as 0, the oldest.
    for (const char *time : {"1e300", "-1e300", "9223372036854775808"}) {
        const QString path = base.filePath(QStringLiteral("completed/")
                                           + QUuid::createUuid().toString(QUuid::WithoutBraces)
                                           + QStringLiteral(".json"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The number is pasted in as text because a qint64 could not carry it. The last value is
        // 2^63, one above the largest signed 64-bit number, and the negative one must also read as
        // 0 rather than as a minimum.
        file.write(QByteArray(R"({"creation_time":)") + time + "}");
        file.close();
        std::vector<CrashReportDatabase::Report> completed;
        ASSERT_TRUE(database->completed_reports(&completed));
        ASSERT_EQ(completed.size(), 1u) << time;
        EXPECT_EQ(completed.front().creation_time, 0) << time;
        // Removed so that the next round again finds exactly one completed report.
        ASSERT_TRUE(QFile::remove(path));
    }
    EXPECT_TRUE(database->delete_report(kept));
    // Deleting an id that is already gone reports failure, so the result tells whether a report
    // was really removed.
    EXPECT_FALSE(database->delete_report(kept));
}

} // namespace desktop_crash_dump_test
