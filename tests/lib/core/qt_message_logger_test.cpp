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
    Logger::ResetForTesting();
    return read(dir.filePath(QStringLiteral("VorlenFileTest.log")).toStdString());
}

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
    const std::string path = dir.filePath(QStringLiteral("VorlenFileTest.log")).toStdString();
    EXPECT_DEATH(
        {
            Logger::ResetForTesting();
            initLogger("VorlenFileTest", dir.path().toStdString(), false, 1ull << 30);
            install_qt_message_logger();
            qFatal("the end");
        },
        "");
    EXPECT_TRUE(has_line(read(path), "ERROR", "qt category=default fatal_message=the end"))
        << read(path);
}

TEST(QtMessageLogger, DataUrlsAreCutToTheirMediaType)
{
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
