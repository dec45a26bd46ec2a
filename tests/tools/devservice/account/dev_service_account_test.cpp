/*
 * Publishes a package to the dev service over HTTP, reads it back through the release listing and
 * the download path, then damages or holds single downloads by posting fault rules. It is one
 * chain of steps, because the download path is built from the asset id that the publishing call
 * returns. Each rule is posted just before the GET that is to use it up, so the order of the calls
 * matters.
 */
#include "support/qt_gtest_printers.h"
#include "tools/devservice/dev_service_test_support.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace vorlen::devservice {
namespace {

using test::DevServiceTest;
using test::Reply;

TEST_F(DevServiceTest, ReleasesAndPackageFaultsOverHttp)
{
    QByteArray package(200000, '\0');
    // The pattern repeats every 253 bytes (index 253 is 0 again), so a lost block of, say, 4096
    // bytes shifts it and the comparisons below fail.
    for (qsizetype i = 0; i < package.size(); ++i)
        package[i] = static_cast<char>(i % 253);
    const QJsonObject release { { "component_code", "VF_DESKTOP_TAR" },
        { "distribution_channel", "stable" }, { "latest_version", "1.3.0" },
        { "latest_version_code", 130 }, { "filename", "vorlenfile-1.3.0.tar.gz" },
        { "package_base64", QString::fromLatin1(package.toBase64()) } };
    // Only package_base64 differs from the good release, so the 400 can be put down to that
    // member.
    QJsonObject broken = release;
    broken.insert("package_base64", "not base64!");
    EXPECT_EQ(eu.post_json(QStringLiteral("/__dev/releases"), broken).status, 400);
    const Reply published = eu.post_json(QStringLiteral("/__dev/releases"), release);
    ASSERT_EQ(published.status, 201);
    const QString package_path
        = QStringLiteral("/packages/") + published.body.value("asset_id").toString();

    // The client claims version code 120 and 130 is published, so an update has to be offered.
    const Reply latest = eu.call("GET",
        QStringLiteral("/api/v1/components/releases/latest?component_code=VF_DESKTOP_TAR"
                       "&distribution_channel=stable&current_version_code=120"));
    ASSERT_EQ(latest.status, 200);
    EXPECT_TRUE(latest.body.value("update_available").toBool());
    const QJsonObject asset = latest.body.value("assets").toArray().at(0).toObject();
    EXPECT_EQ(asset.value("sha256").toString(),
        QString::fromLatin1(QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex()));
    EXPECT_EQ(asset.value("byte_size").toInteger(), package.size());
    EXPECT_EQ(eu.call("GET", package_path).raw, package);

    // Damaged bodies, each for one request.
    ASSERT_EQ(eu.post_json(QStringLiteral("/__dev/faults"),
                    { { "path", package_path }, { "corrupt_body", true } })
                  .status,
        200);
    const QByteArray corrupted = eu.call("GET", package_path).raw;
    EXPECT_EQ(corrupted.size(), package.size());
    EXPECT_NE(corrupted, package);
    ASSERT_EQ(eu.post_json(QStringLiteral("/__dev/faults"),
                    { { "path", package_path }, { "truncate_body", 1000 } })
                  .status,
        200);
    EXPECT_EQ(eu.call("GET", package_path).raw, package.left(1000));

    // A held body: the announced length, the first bytes, and the rest only on release.
    ASSERT_EQ(eu.post_json(QStringLiteral("/__dev/faults"),
                    { { "path", package_path }, { "hold_after_bytes", 50000 } })
                  .status,
        200);
    QNetworkAccessManager manager;
    // The test needs the QNetworkReply itself here, to look at it while the body is still
    // incomplete.
    QNetworkReply *reply
        = manager.get(QNetworkRequest(host.base_url().resolved(QUrl(package_path))));
    QSignalSpy arrived(reply, &QNetworkReply::readyRead);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // The bytes may come in several pieces, and none are read off, so bytesAvailable() adds up. A
    // wait that times out ends the loop, and the checks below then fail instead of hanging.
    while (reply->bytesAvailable() < 50000 && arrived.wait(5000)) { }
    EXPECT_EQ(reply->bytesAvailable(), 50000);
    EXPECT_FALSE(reply->isFinished());
    EXPECT_EQ(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), package.size());
    EXPECT_EQ(eu.post_json(QStringLiteral("/__dev/held/release"), {}).status, 200);
    // The reply may have finished during the release call already; wait() counts only signals
    // emitted while it waits, so isFinished() is asked first.
    ASSERT_TRUE(reply->isFinished() || finished.wait(5000));
    EXPECT_EQ(reply->readAll(), package);
    delete reply;
}

} // namespace
} // namespace vorlen::devservice
