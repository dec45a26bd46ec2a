#include "support/qt_gtest_printers.h"
#include "tools/devservice/dev_service_test_support.h"

#include <QJsonArray>
#include <QProcess>

#include <gtest/gtest.h>

namespace vorlen::devservice {
namespace {

using test::Caller;

TEST(DevServiceProgram, StartsAndAnswers)
{
    QProcess process;
    process.setProgram(QStringLiteral(VF_TEST_BIN_DIR "/vorlenfile-devservice"));
    process.setArguments({ QStringLiteral("--region"), QStringLiteral("EU") });
    process.start();
    ASSERT_TRUE(process.waitForStarted(5000));
    QByteArray output;
    while (!output.contains("ready\n") && process.waitForReadyRead(10000))
        output += process.readAllStandardOutput();
    ASSERT_TRUE(output.contains("ready\n")) << output.toStdString();
    const QList<QByteArray> words = output.split('\n').front().split(' ');
    ASSERT_EQ(words.size(), 3);
    Caller caller { QUrl(QString::fromLatin1(words.at(2))) };
    EXPECT_EQ(caller.call("POST", QStringLiteral("/api/v1/desktop-login-challenges")).status, 201);
    EXPECT_EQ(caller.call("GET", QStringLiteral("/__dev/requests"))
                  .body.value("requests")
                  .toArray()
                  .size(),
        1);
    process.terminate();
    EXPECT_TRUE(process.waitForFinished(5000));

    QProcess help;
    help.start(
        QStringLiteral(VF_TEST_BIN_DIR "/vorlenfile-devservice"), { QStringLiteral("--help") });
    ASSERT_TRUE(help.waitForFinished(5000));
    EXPECT_EQ(help.exitCode(), 0);
    const QByteArray usage = help.readAllStandardOutput();
    EXPECT_TRUE(usage.contains("--region"));
    EXPECT_TRUE(usage.contains("/__dev/cloud/"));
    EXPECT_TRUE(usage.contains("/__dev/vault/"));
}

} // namespace
} // namespace vorlen::devservice
