#include "desktop_client/relay/relay_path_utilities.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "support/qt_gtest_printers.h"

#include <gtest/gtest.h>

#include <limits>

namespace vorlen::desktop::relay {
namespace {

QJsonObject vectors()
{
    QFile file(QStringLiteral(VF_RELAY_CONTROL_VECTORS));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

TEST(RelayPathUtilitiesTest, PartialPathsMatchTheFixedVectors)
{
    const QJsonArray cases = vectors().value(QStringLiteral("partial_paths")).toArray();
    ASSERT_GE(cases.size(), 6);
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        const QString destination = c.value(QStringLiteral("destination")).toString();
        SCOPED_TRACE(destination.toStdString());
        EXPECT_EQ(relay_partial_download_path(destination, c.value(QStringLiteral("key")).toString(),
                      c.value(QStringLiteral("directory")).toString()),
            c.value(QStringLiteral("expected")).toString());
    }
}

TEST(RelayPathUtilitiesTest, PartialPathShapes)
{
    const QString beside = relay_partial_download_path(
        QStringLiteral("/tmp/out/a.bin"), QStringLiteral("q1"), QString());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^/tmp/out/\\.a\\.bin\\.vfrelay-[0-9a-f]{16}\\.part$"))
                    .match(beside)
                    .hasMatch())
        << beside.toStdString();
    EXPECT_NE(beside,
        relay_partial_download_path(QStringLiteral("/tmp/out/a.bin"), QStringLiteral("q2"), QString()));
    const QString elsewhere = relay_partial_download_path(
        QStringLiteral("/tmp/out/a.bin"), QStringLiteral("q1"), QStringLiteral(" /tmp/parts "));
    EXPECT_EQ(elsewhere, QStringLiteral("/tmp/parts/") + beside.mid(QStringLiteral("/tmp/out/.").size()));
    EXPECT_TRUE(relay_partial_download_path(QStringLiteral("  "), QStringLiteral("q1"), QString()).isEmpty());
    EXPECT_TRUE(relay_partial_download_path(QStringLiteral("/tmp/out/"), QStringLiteral("q1"), QString())
                    .contains(QStringLiteral("/.download.vfrelay-")));
}

TEST(RelayPathUtilitiesTest, DisplayNamesNeverShowDirectories)
{
    EXPECT_EQ(relay_display_name_for_path(QStringLiteral("C:\\Users\\u\\file.txt")), QStringLiteral("file.txt"));
    EXPECT_EQ(relay_display_name_for_path(QStringLiteral("/tmp/dir/")), QStringLiteral("Selected file"));
    EXPECT_EQ(relay_redact_local_path(QStringLiteral("/home/u/secret/plan.pdf")), QStringLiteral("plan.pdf"));
}

TEST(RelayPathUtilitiesTest, TotalSizeCountsPositiveSizesAndSaturates)
{
    const auto files = [](std::initializer_list<qint64> sizes) {
        QList<RelayFileSnapshot> list;
        for (const qint64 size : sizes) {
            RelayFileSnapshot file;
            file.size = size;
            list.append(file);
        }
        return list;
    };
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    EXPECT_EQ(relay_total_size({}), 0);
    EXPECT_EQ(relay_total_size(files({ -1, 0, 10 })), 10);
    EXPECT_EQ(relay_total_size(files({ kMax - 5, kMax - 5 })), kMax);
    EXPECT_EQ(relay_total_size(files({ kMax - 5, 5 })), kMax);
    EXPECT_EQ(relay_total_size(files({ std::numeric_limits<qint64>::min(), 3 })), 3);
}

RelayTransferActivity activity(const char *phase, qint64 elapsed = 0, qint64 idle = 0,
    qint64 retry_after = -1, const char *reason = "", qint32 affected = 0, qint32 active = 0)
{
    RelayTransferActivity a;
    a.phase = QString::fromLatin1(phase);
    a.elapsed_ms = elapsed;
    a.progress_idle_ms = idle;
    a.retry_after_ms = retry_after;
    a.reason = QString::fromLatin1(reason);
    a.affected_files = affected;
    a.active_files = active;
    return a;
}

TEST(RelayPathUtilitiesTest, ActivityTexts)
{
    struct Case
    {
        RelayTransferActivity activity;
        const char *text;
    };
    const std::vector<Case> cases = {
        { activity(""), "" },
        { activity("uploading", 12000, 9999), "" },
        { activity("uploading", 12000, 10000), "Upload request still in progress \u00b7 12s" },
        { activity("uploading", 999, 10000), "Upload request still in progress" },
        { activity("queued", 0, 0, -1, "", 1), "Waiting for a transfer slot" },
        { activity("preparing", 0, 10000), "Preparing file data" },
        { activity("authorizing", 0, 10000), "Waiting for transfer access" },
        { activity("verifying", 0, 10000), "Waiting for cloud verification" },
        { activity("recording_progress", 0, 10000), "Saving transfer progress" },
        { activity("downloading", 0, 10000), "Download request still in progress" },
        { activity("saving", 0, 10000), "Saving files" },
        { activity("waiting_for_data", 0, 10000), "Waiting for more uploaded data" },
        { activity("waiting_for_transfer_memory"), "Waiting for transfer memory" },
        { activity("finalizing_upload", 1999, 10000), "Finalizing upload \u00b7 1s" },
        { activity("confirming_download", 0, 10000), "Confirming download" },
        { activity("renewing_upload_access"), "Renewing upload access" },
        { activity("renewing_download_access", 5000), "Renewing download access \u00b7 5s" },
        { activity("Uploading", 0, 10000), "" },
        { activity("retry_wait", 9000), "Retrying automatically" },
        { activity("retry_wait", 0, 0, 0), "Retrying automatically" },
        { activity("retry_wait", 0, 0, 1000), "Retrying automatically in 1s" },
        { activity("retry_wait", 0, 0, 1001, "timeout"),
            "The request timed out. Retrying automatically in 2s" },
        { activity("retry_wait", 0, 0, 2500, "expired_access"),
            "Renewing transfer access. Retrying automatically in 3s" },
        { activity("retry_wait", 0, 0, -1, "service_unavailable"),
            "The service is temporarily unavailable. Retrying automatically" },
        { activity("retry_wait", 0, 0, 1, "other"), "Retrying automatically in 1s" },
        { activity("uploading", 3000, 0, -1, "", 2, 5),
            "2 of 5 active files: Upload request still in progress \u00b7 3s" },
        { activity("uploading", 0, 0, -1, "", 1, 1), "Upload request still in progress" },
        { activity("retry_wait", 0, 0, 4000, "timeout", 3, 4),
            "3 of 4 active files: The request timed out. Retrying automatically in 4s" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.activity.phase.toStdString());
        EXPECT_EQ(relay_transfer_activity_text(c.activity), QString::fromUtf8(c.text));
    }
}

TEST(RelayPathUtilitiesTest, ParentActivityPicksTheMostTellingChild)
{
    const RelayTransferActivity parent = relay_transfer_parent_activity(
        { activity("uploading", 0, 15000), activity("uploading", 0, 20000),
            activity("retry_wait", 0, 0, 3000, "timeout") },
        7000);
    EXPECT_EQ(parent.phase, QStringLiteral("retry_wait"));
    EXPECT_EQ(parent.reason, QStringLiteral("timeout"));
    EXPECT_EQ(parent.retry_after_ms, 3000);
    EXPECT_EQ(parent.active_files, 3);
    EXPECT_EQ(parent.affected_files, 1);
    EXPECT_EQ(parent.progress_idle_ms, 7000);

    const RelayTransferActivity uploads = relay_transfer_parent_activity(
        { activity("uploading", 0, 15000), activity(""), activity("uploading", 4000, 20000),
            activity("uploading", 0, 100) },
        0);
    EXPECT_EQ(uploads.phase, QStringLiteral("uploading"));
    EXPECT_EQ(uploads.elapsed_ms, 4000);
    EXPECT_EQ(uploads.active_files, 4);
    EXPECT_EQ(uploads.affected_files, 2); // the quiet one has no text
    EXPECT_EQ(relay_transfer_activity_text(uploads).isEmpty(), false);

    const RelayTransferActivity renewing = relay_transfer_parent_activity(
        { activity("uploading", 0, 50000), activity("renewing_upload_access") }, 0);
    EXPECT_EQ(renewing.phase, QStringLiteral("renewing_upload_access"));

    const RelayTransferActivity idle = relay_transfer_parent_activity({ activity(""), activity("") }, 5);
    EXPECT_TRUE(idle.phase.isEmpty());
    EXPECT_EQ(idle.retry_after_ms, -1);
    EXPECT_EQ(idle.active_files, 2);
    EXPECT_EQ(idle.affected_files, 0);
}

} // namespace
} // namespace vorlen::desktop::relay
