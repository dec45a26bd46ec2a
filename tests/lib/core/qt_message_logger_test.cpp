/*
 * Sends messages through Qt's logging macros and checks what reaches a log file in a temporary
 * folder, along with the two filters that cut data URLs and replace addresses by fingerprints. The
 * logger and Qt's message handler belong to the whole process, so order matters: reset, start the
 * logger, install the handler, log, reset again, then read the file. Each filter is first called
 * directly on a table of cases, then checked once through the whole route.
 */
#include "core/desktop_diagnostics.h"
#include "core/init_logger.h"
#include "core/logger.h"

#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

Q_LOGGING_CATEGORY(lcTest, "vf.test")

std::string read(const std::string &path)
{
    // A file that cannot be opened gives an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Starts a logger, routes Qt's messages into it, sends one of each kind and returns the file
// once every entry is written.
std::string log_of_qt_messages(bool debug)
{
    QTemporaryDir dir;
    Logger::ResetForTesting();
    initLogger("VorlenFileTest", dir.path().toStdString(), debug, 1ull << 30);
    install_qt_message_logger();
    qDebug("plain debug");
    qCDebug(lcTest, "category debug");
    qInfo("plain info");
    qCWarning(lcTest, "category warning");
    qCritical("plain critical");
    // This reset has to come before the read, and the read before dir's destructor deletes the
    // file.
    Logger::ResetForTesting();
    return read(dir.filePath(QStringLiteral("VorlenFileTest.log")).toStdString());
}

// The level may stand anywhere in the line, as "[INFO]", but the text must close the line after "
// : ", so anything left over behind it fails the match. Text with a line break can never match,
// since the log is compared line by line.
bool has_line(const std::string &log, const std::string &level, const std::string &text)
{
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find("[" + level + "]") != std::string::npos && line.ends_with(" : " + text))
            return true;
    }
    return false;
}

} // namespace

TEST(QtMessageLogger, EachKindGoesToItsSeverityWithItsCategory)
{
    const std::string log = log_of_qt_messages(false);
    EXPECT_TRUE(has_line(log, "INFO", "qt category=default message=plain info")) << log;
    EXPECT_TRUE(has_line(log, "WARNING", "qt category=vf.test message=category warning")) << log;
    EXPECT_TRUE(has_line(log, "ERROR", "qt category=default message=plain critical")) << log;
    // Debug only while debug logging is on.
    EXPECT_EQ(log.find("debug"), std::string::npos) << log;
}

TEST(QtMessageLogger, DebugMessagesWhileDebugLoggingIsOn)
{
    // Qt checks this rule before it calls the handler; the logger's debug argument is a separate
    // switch. The rule holds for the whole process and stays after this test.
    QLoggingCategory::setFilterRules(QStringLiteral("vf.test.debug=true"));
    const std::string log = log_of_qt_messages(true);
    EXPECT_TRUE(has_line(log, "DEBUG", "qt category=default message=plain debug")) << log;
    EXPECT_TRUE(has_line(log, "DEBUG", "qt category=vf.test message=category debug")) << log;
}

TEST(QtMessageLoggerDeathTest, FatalIsLoggedThenAborts)
{
    // Forked, so the child writes into this test's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    QTemporaryDir dir;
    // The child's abort runs no destructors, so its copy of dir does not delete the folder before
    // the parent reads this file.
    const std::string path = dir.filePath(QStringLiteral("VorlenFileTest.log")).toStdString();
    EXPECT_DEATH(
        {
            Logger::ResetForTesting();
            initLogger("VorlenFileTest", dir.path().toStdString(), false, 1ull << 30);
            install_qt_message_logger();
            qFatal("the end");
        },
        "");
    // A fatal message is written as ERROR and told apart only by fatal_message in place of
    // message.
    EXPECT_TRUE(has_line(read(path), "ERROR", "qt category=default fatal_message=the end"))
        << read(path);
}

TEST(QtMessageLogger, DataUrlsAreCutToTheirMediaType)
{
    // The cut runs from the end of the media type to the end of the line, so a second URL behind
    // the first goes too, while the next line is kept. The scheme matches in either case, but not
    // inside a word such as "metadata:".
    const struct
    {
        const char *message;
        const char *logged;
    } cases[] = {
        { "Cannot open: data:image/svg+xml;charset=utf-8,%3Csvg%20secret",
            "Cannot open: data:image/svg+xml" },
        { "Cannot open: data:image/svg+xml;charset=utf-8,<svg xmlns=\"x\"> secret\nnext line",
            "Cannot open: data:image/svg+xml\nnext line" },
        { "a DATA:text/plain,secret and data:,more", "a DATA:text/plain" },
        { "data:,secret", "data:" },
        { "metadata: kept as it is", "metadata: kept as it is" },
        { "no url here", "no url here" },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(qt_message_without_data_urls(QString::fromUtf8(c.message)).toStdString(),
            c.logged);
    }

    QTemporaryDir dir;
    Logger::ResetForTesting();
    initLogger("VorlenFileTest", dir.path().toStdString(), false, 1ull << 30);
    install_qt_message_logger();
    qWarning("QML Image: Cannot open: data:image/svg+xml;charset=utf-8,%%3Csvg%%20the-secret");
    Logger::ResetForTesting();
    const std::string log = read(dir.filePath(QStringLiteral("VorlenFileTest.log")).toStdString());
    EXPECT_TRUE(has_line(log, "WARNING",
        "qt category=default message=QML Image: Cannot open: data:image/svg+xml"))
        << log;
    EXPECT_EQ(log.find("the-secret"), std::string::npos) << log;
}

// Qt names a page it could not open in full; a sign-in check page's address carries the
// challenge that approves the sign-in.
TEST(QtMessageLogger, WebAddressesAreLoggedAsTheirFingerprints)
{
    using vorlen::desktop::diagnostic_fingerprint;
    const QString check = QStringLiteral("http://127.0.0.1:40901/__dev/desktop-login-challenge?challenge_id=SECRET1");
    const QString fp = QStringLiteral("url_fp=") + diagnostic_fingerprint(check);
    // An address ends at a space, a quote or a line break, and its query and fragment count
    // towards the fingerprint. A scheme with a letter in front of it, as in xhttp, is left alone.
    const struct
    {
        QString message;
        QString logged;
    } cases[] = {
        { QStringLiteral("Unable to detect a web browser to launch '%1'").arg(check),
            QStringLiteral("Unable to detect a web browser to launch '%1'").arg(fp) },
        { QStringLiteral("a HTTPS://x.test/p?t=SECRET2 and wss://y.test/s#SECRET3 end"),
            QStringLiteral("a url_fp=%1 and url_fp=%2 end")
                .arg(diagnostic_fingerprint(QStringLiteral("HTTPS://x.test/p?t=SECRET2")),
                    diagnostic_fingerprint(QStringLiteral("wss://y.test/s#SECRET3"))) },
        { QStringLiteral("file:///home/a/SECRET4.txt\nnext"),
            QStringLiteral("url_fp=%1\nnext").arg(diagnostic_fingerprint(QStringLiteral("file:///home/a/SECRET4.txt"))) },
        { QStringLiteral("xhttp://kept and no scheme://here"), QStringLiteral("xhttp://kept and no scheme://here") },
        { QStringLiteral("no address here"), QStringLiteral("no address here") },
    };
    for (const auto &c : cases)
        EXPECT_EQ(qt_message_without_web_urls(c.message).toStdString(), c.logged.toStdString());

    QTemporaryDir dir;
    Logger::ResetForTesting();
    initLogger("VorlenFileTest", dir.path().toStdString(), false, 1ull << 30);
    install_qt_message_logger();
    qWarning("Unable to detect a web browser to launch '%s'", qPrintable(check));
    Logger::ResetForTesting();
    const std::string log = read(dir.filePath(QStringLiteral("VorlenFileTest.log")).toStdString());
    EXPECT_TRUE(has_line(log, "WARNING",
        ("qt category=default message=Unable to detect a web browser to launch '" + fp + "'").toStdString()))
        << log;
    // Searches the whole file, since has_line only proves that one right line exists.
    EXPECT_EQ(log.find("SECRET1"), std::string::npos) << log;
}
