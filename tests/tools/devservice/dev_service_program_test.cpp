#include "support/qt_gtest_printers.h"
#include "tools/devservice/dev_service_test_support.h"

#include <QJsonArray>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vorlen::devservice {
namespace {

using test::Caller;

TEST(DevServiceProgram, StartsAndAnswers)
{
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    const QString folder = data.filePath(QStringLiteral("store"));
    QProcess process;
    process.setProgram(QStringLiteral(VF_TEST_BIN_DIR "/vorlenfile-devservice"));
    process.setArguments({ QStringLiteral("--region"), QStringLiteral("EU"), QStringLiteral("--data-dir"), folder });
    process.start();
    ASSERT_TRUE(process.waitForStarted(5000));
    QByteArray output;
    while (!output.contains("ready\n") && process.waitForReadyRead(10000))
        output += process.readAllStandardOutput();
    ASSERT_TRUE(output.contains("ready\n")) << output.toStdString();
    // "region EU <base URL>", exactly three words, then "blocks EU <block store URL>".
    const QList<QByteArray> lines = output.split('\n');
    ASSERT_GE(lines.size(), 3);
    const QList<QByteArray> words = lines.at(0).split(' ');
    ASSERT_EQ(words.size(), 3);
    EXPECT_EQ(words.at(0), "region");
    const QList<QByteArray> blocks = lines.at(1).split(' ');
    ASSERT_EQ(blocks.size(), 3);
    EXPECT_EQ(blocks.at(0), "blocks");
    EXPECT_EQ(blocks.at(1), "EU");
    EXPECT_NE(QUrl(QString::fromLatin1(blocks.at(2))).port(), QUrl(QString::fromLatin1(words.at(2))).port());
    // The block bodies' folder is made owner-only.
    EXPECT_EQ(QFile::permissions(folder + QStringLiteral("/blocks"))
            & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther),
        QFile::Permissions {});
    Caller caller { QUrl(QString::fromLatin1(words.at(2))) };
    EXPECT_EQ(caller.call("POST", QStringLiteral("/api/v1/desktop-login-challenges")).status, 201);
    EXPECT_EQ(caller.call("GET", QStringLiteral("/__dev/requests"))
                  .body.value("requests")
                  .toArray()
                  .size(),
        1);
    process.terminate();
    EXPECT_TRUE(process.waitForFinished(5000));

    // A data folder that cannot be one is refused before anything listens.
    QFile plain(data.filePath(QStringLiteral("plain")));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    QProcess refused;
    refused.start(QStringLiteral(VF_TEST_BIN_DIR "/vorlenfile-devservice"),
        { QStringLiteral("--data-dir"), plain.fileName() });
    ASSERT_TRUE(refused.waitForFinished(5000));
    EXPECT_EQ(refused.exitCode(), 2);
    EXPECT_TRUE(refused.readAllStandardError().contains("data folder"));

    QProcess help;
    help.start(
        QStringLiteral(VF_TEST_BIN_DIR "/vorlenfile-devservice"), { QStringLiteral("--help") });
    ASSERT_TRUE(help.waitForFinished(5000));
    EXPECT_EQ(help.exitCode(), 0);
    const QByteArray usage = help.readAllStandardOutput();
    EXPECT_TRUE(usage.contains("--region"));
    EXPECT_TRUE(usage.contains("--data-dir"));
    EXPECT_TRUE(usage.contains("/__dev/cloud/"));
    EXPECT_TRUE(usage.contains("/__dev/vault/"));
}

} // namespace
} // namespace vorlen::devservice
