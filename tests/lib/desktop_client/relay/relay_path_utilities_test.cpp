/*
 * Exercises the helpers that name partial downloads, shorten local paths for display, add up file
 * sizes, turn transfer activity into text and revalidate upload sources. Expected partial paths
 * come from a JSON vector file read by vectors(), while the other tests spell out their inputs
 * inline. The activity tests build their input through activity(), and the parent test feeds its
 * merged result back into the text function, so both depend on the same idle and affected-file
 * rules. The metadata test writes real files to a temporary directory and carries one refreshed
 * snapshot through its later steps, so their order matters.
 */
#include "desktop_client/relay/relay_path_utilities.h"
#include "desktop_client/transfers/desktop_upload_source.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "support/qt_gtest_printers.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace vorlen::desktop::relay {
namespace relay_path_utilities_test {

QJsonObject vectors()
{
    // A file that can't be opened gives an empty object, so the caller sees zero cases and its
    // minimum-count assertion fails.
    QFile file(QStringLiteral(VF_RELAY_CONTROL_VECTORS));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

TEST(RelayPathUtilitiesTest, PartialPathsMatchTheFixedVectors)
{
    const QJsonArray cases = vectors().value(QStringLiteral("partial_paths")).toArray();
    // Without a minimum count, an empty or unreadable vector file would let the loop run zero
    // times and the test pass.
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
    // With no separate directory given, the partial file sits next to the destination under a
    // dot-prefixed name: /tmp/out/a.bin becomes /tmp/out/.a.bin.vfrelay-, then 16 lowercase hex
    // digits, then .part.
    const QString beside = relay_partial_download_path(
        QStringLiteral("/tmp/out/a.bin"), QStringLiteral("q1"), QString());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^/tmp/out/\\.a\\.bin\\.vfrelay-[0-9a-f]{16}\\.part$"))
                    .match(beside)
                    .hasMatch())
        << beside.toStdString();
    // The key feeds the hex part, so two transfers aimed at the same destination don't share a
    // partial file.
    EXPECT_NE(beside,
        relay_partial_download_path(QStringLiteral("/tmp/out/a.bin"), QStringLiteral("q2"), QString()));
    const QString elsewhere = relay_partial_download_path(
        QStringLiteral("/tmp/out/a.bin"), QStringLiteral("q1"), QStringLiteral(" /tmp/parts "));
    // A separate directory is trimmed of surrounding spaces and the leading dot is dropped.
    // Cutting the 10 characters of "/tmp/out/." from the first path leaves "a.bin.vfrelay-…",
    // which also proves that the hex digits don't depend on the directory.
    EXPECT_EQ(elsewhere, QStringLiteral("/tmp/parts/") + beside.mid(QStringLiteral("/tmp/out/.").size()));
    // A blank destination yields no path at all, whereas one that ends in a slash has a folder but
    // no file name and falls back to "download".
    EXPECT_TRUE(relay_partial_download_path(QStringLiteral("  "), QStringLiteral("q1"), QString()).isEmpty());
    EXPECT_TRUE(relay_partial_download_path(QStringLiteral("/tmp/out/"), QStringLiteral("q1"), QString())
                    .contains(QStringLiteral("/.download.vfrelay-")));
}

TEST(RelayPathUtilitiesTest, DisplayNamesNeverShowDirectories)
{
    // Backslashes count as separators on every platform, so a Windows path is shortened on Linux
    // too. A path ending in a separator leaves no name and gets the generic label instead.
    EXPECT_EQ(relay_display_name_for_path(QStringLiteral("C:\\Users\\u\\file.txt")), QStringLiteral("file.txt"));
    EXPECT_EQ(relay_display_name_for_path(QStringLiteral("/tmp/dir/")), QStringLiteral("Selected file"));
    EXPECT_EQ(relay_redact_local_path(QStringLiteral("/home/u/secret/plan.pdf")), QStringLiteral("plan.pdf"));
}

TEST(RelayPathUtilitiesTest, TotalSizeCountsPositiveSizesAndSaturates)
{
    // Only the size is set, because the total depends on nothing else in these snapshots.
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
    // Adding these two directly would overflow a signed 64-bit integer, which is undefined
    // behaviour, so the sum has to be capped before the addition. The next line is the exact
    // boundary: kMax - 5 plus 5 fits and reaches the same value without capping.
    EXPECT_EQ(relay_total_size(files({ kMax - 5, kMax - 5 })), kMax);
    EXPECT_EQ(relay_total_size(files({ kMax - 5, 5 })), kMax);
    // Negative sizes are skipped, not subtracted, so even the lowest qint64 leaves a total of 3.
    EXPECT_EQ(relay_total_size(files({ std::numeric_limits<qint64>::min(), 3 })), 3);
}

// Defaults describe an activity with no progress gap and no file counts; a retry_after of -1
// stands for an unknown delay, unlike 0, which means the delay has run out.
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
    // Several phases stay silent until progress has been idle for 10000 ms, as the 9999 and 10000
    // rows show, but a positive affected_files count lifts that wait. Elapsed time is cut down to
    // whole seconds (1999 gives 1s, 999 gives none), while retry delays round up (1001 gives 2s),
    // so a countdown never promises too early a retry. The "N of M" prefix appears with several
    // active files, and phase names are case-sensitive.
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
        { activity("waiting_for_transfer_memory", 31000, 0, -1, "memory_unmeasured"),
            "Waiting for transfer memory: memory use cannot be measured \u00b7 31s" },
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
        // The middle dot takes two bytes in UTF-8, so decoding the expected text as Latin-1 would
        // produce an extra character and a false mismatch.
        EXPECT_EQ(relay_transfer_activity_text(c.activity), QString::fromUtf8(c.text));
    }
}

TEST(RelayPathUtilitiesTest, ParentActivityPicksTheMostTellingChild)
{
    // A waiting retry outranks uploads that have been idle for longer. All three children count as
    // active, only the one in the chosen phase counts as affected, and the idle time is the 7000
    // passed in, not a child's value.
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
    // The parent's own idle time is 0 here, which alone would silence the uploading phase; the
    // affected count of 2 is what keeps the text.
    EXPECT_EQ(relay_transfer_activity_text(uploads).isEmpty(), false);

    const RelayTransferActivity renewing = relay_transfer_parent_activity(
        { activity("uploading", 0, 50000), activity("renewing_upload_access") }, 0);
    EXPECT_EQ(renewing.phase, QStringLiteral("renewing_upload_access"));

    // When no child has anything to say, the phase stays empty and the retry delay unknown, yet
    // both children still count as active.
    const RelayTransferActivity idle = relay_transfer_parent_activity({ activity(""), activity("") }, 5);
    EXPECT_TRUE(idle.phase.isEmpty());
    EXPECT_EQ(idle.retry_after_ms, -1);
    EXPECT_EQ(idle.active_files, 2);
    EXPECT_EQ(idle.affected_files, 0);
}

TEST(RelayFileMetadataValidation, RefreshesAnUnchangedSourceAndRefusesAChangedOne)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("notes.txt"));
    const QString empty_path = dir.filePath(QStringLiteral("empty.txt"));
    {
        // Both files live in an inner scope so that their destructors flush and close them before
        // validation looks at the sizes on disk.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("twelve bytes");
        QFile empty(empty_path);
        ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    }
    QString error;
    EXPECT_FALSE(validate_and_refresh_relay_file_metadata(nullptr, true, &error));
    EXPECT_EQ(error, QStringLiteral("Zazuv source metadata is missing."));

    RelayFileSnapshot fresh;
    fresh.local_path = path;
    fresh.size = -1;
    ASSERT_TRUE(validate_and_refresh_relay_file_metadata(&fresh, false, &error));
    // The string still held the null-snapshot message from the call above, so this also checks
    // that success clears an old error.
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(fresh.display_name, QStringLiteral("notes.txt"));
    EXPECT_EQ(fresh.size, 12);
    EXPECT_GT(fresh.last_modified_ms, 0);
    const auto identity = desktop_upload_source_identity_from_json(fresh.source_identity_json);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->size, 12);

    // A snapshot that already carries a name, size, time and identity is checked against the disk;
    // a custom display name survives the refresh.
    RelayFileSnapshot again = fresh;
    again.display_name = QStringLiteral("Shown name");
    ASSERT_TRUE(validate_and_refresh_relay_file_metadata(&again, false, &error));
    EXPECT_EQ(again.display_name, QStringLiteral("Shown name"));
    EXPECT_EQ(again.source_identity_json, fresh.source_identity_json);

    const QString changed = desktop_upload_source_changed_error_message(path);
    // Each edit spoils one recorded fact in a copy of the good snapshot, so a rejection can be
    // traced to that fact alone.
    struct Case
    {
        const char *name;
        std::function<void(RelayFileSnapshot &)> edit;
        QString message;
    } cases[] = {
        {"size", [](RelayFileSnapshot &f) { f.size = 13; }, changed},
        {"time", [](RelayFileSnapshot &f) { f.last_modified_ms += 1; }, changed},
        {"unreadable identity", [](RelayFileSnapshot &f) { f.source_identity_json = QStringLiteral("{\"version\":9}"); }, changed},
        {"other file's identity", [](RelayFileSnapshot &f) {
             // Putting a 9 in front of the stored id keeps the JSON well formed but makes it name
             // a different file, which tests the comparison and not the decoding.
             f.source_identity_json.replace(QStringLiteral("\"file_id\":\""), QStringLiteral("\"file_id\":\"9"));
         }, changed},
        {"missing", [&dir](RelayFileSnapshot &f) { f.local_path = dir.filePath(QStringLiteral("gone")); },
            QStringLiteral("The selected file is no longer available.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RelayFileSnapshot edited = fresh;
        c.edit(edited);
        // Taken after the edit, because a refused snapshot must keep what it held: in the size
        // case it stays 13 and isn't overwritten with the real 12.
        const RelayFileSnapshot before = edited;
        EXPECT_FALSE(validate_and_refresh_relay_file_metadata(&edited, true, &error));
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(edited.size, before.size);
        EXPECT_EQ(edited.source_identity_json, before.source_identity_json);
    }

    RelayFileSnapshot empty;
    empty.local_path = empty_path;
    EXPECT_FALSE(validate_and_refresh_relay_file_metadata(&empty, false, &error));
    EXPECT_EQ(error, QStringLiteral("Empty files are not supported."));
    // The second argument decides whether a zero-byte file is acceptable; the same snapshot passes
    // once it is true.
    EXPECT_TRUE(validate_and_refresh_relay_file_metadata(&empty, true, &error));
    EXPECT_EQ(empty.size, 0);
}

} // namespace relay_path_utilities_test
} // namespace vorlen::desktop::relay
