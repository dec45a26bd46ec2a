/*
 * Helpers around relay transfers: names and sizes for display, the path of a partial download, the
 * status line of a running transfer, and the check of a source file before upload. For the status
 * line, relay_transfer_parent_activity condenses the children's activities into one, and
 * relay_transfer_activity_text turns an activity, a child's or the parent's, into translated text
 * or nothing. The source check is the one function that changes its argument, and it does so after
 * its checks have passed.
 */
#include "desktop_client/relay/relay_path_utilities.h"

#include "crypto_hash/digest.h"
#include "desktop_client/transfers/desktop_upload_source.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <array>
#include <limits>

namespace vorlen::desktop::relay {

namespace {

// Must equal the context literal in the QT_TRANSLATE_NOOP calls; with a different context the
// lookup would not find their translations.
constexpr const char *kActivityContext = "CloudTransferActivity";

struct PhaseText
{
    const char *phase;
    const char *text;
};

// Phase names are matched exactly and their order does not matter. "retry_wait" is absent because
// retry_text builds its text. A new phase needs an entry here and a larger array size, or it is
// shown as nothing.
constexpr std::array<PhaseText, 14> kPhaseTexts = { {
    { "queued", QT_TRANSLATE_NOOP("CloudTransferActivity", "Waiting for a transfer slot") },
    { "preparing", QT_TRANSLATE_NOOP("CloudTransferActivity", "Preparing file data") },
    { "authorizing", QT_TRANSLATE_NOOP("CloudTransferActivity", "Waiting for transfer access") },
    { "uploading",
        QT_TRANSLATE_NOOP("CloudTransferActivity", "Upload request still in progress") },
    { "verifying", QT_TRANSLATE_NOOP("CloudTransferActivity", "Waiting for cloud verification") },
    { "recording_progress",
        QT_TRANSLATE_NOOP("CloudTransferActivity", "Saving transfer progress") },
    { "downloading",
        QT_TRANSLATE_NOOP("CloudTransferActivity", "Download request still in progress") },
    { "saving", QT_TRANSLATE_NOOP("CloudTransferActivity", "Saving files") },
    { "waiting_for_data",
        QT_TRANSLATE_NOOP("CloudTransferActivity", "Waiting for more uploaded data") },
    { "waiting_for_transfer_memory",
        QT_TRANSLATE_NOOP("CloudTransferActivity", "Waiting for transfer memory") },
    { "finalizing_upload", QT_TRANSLATE_NOOP("CloudTransferActivity", "Finalizing upload") },
    { "confirming_download", QT_TRANSLATE_NOOP("CloudTransferActivity", "Confirming download") },
    { "renewing_upload_access",
        QT_TRANSLATE_NOOP("CloudTransferActivity", "Renewing upload access") },
    { "renewing_download_access",
        QT_TRANSLATE_NOOP("CloudTransferActivity", "Renewing download access") },
} };

// Translates at the time of the call, so the table can stay constexpr and the text follows the
// translators installed at that moment.
QString tr(const char *text)
{
    return QCoreApplication::translate(kActivityContext, text);
}

// These phases are news by themselves; the others only once they hold files up or stall.
bool always_shown(const QString &phase)
{
    return phase == QLatin1String("waiting_for_transfer_memory")
        || phase == QLatin1String("renewing_upload_access")
        || phase == QLatin1String("renewing_download_access")
        || phase == QLatin1String("retry_wait");
}

QString retry_text(const RelayTransferActivity &activity)
{
    QString text;
    if (activity.retry_after_ms < 1) {
        text = tr(QT_TRANSLATE_NOOP("CloudTransferActivity", "Retrying automatically"));
    } else {
        // Rounds up, so a wait does not read as shorter than it is: 1 ms gives 1 s, 1000 ms gives
        // 1 s, 1500 ms gives 2 s. Testing the remainder avoids adding 999, which could overflow
        // near the top of the range.
        const qint64 seconds = activity.retry_after_ms / 1000 + (activity.retry_after_ms % 1000 ? 1 : 0);
        text = tr(QT_TRANSLATE_NOOP("CloudTransferActivity", "Retrying automatically in %1s"))
                   .arg(seconds);
    }
    // The retry sentence becomes the argument of the reason's sentence, so a translation can place
    // it freely. An unknown reason leaves the retry sentence on its own.
    if (activity.reason == QLatin1String("expired_access"))
        return tr(QT_TRANSLATE_NOOP("CloudTransferActivity", "Renewing transfer access. %1")).arg(text);
    if (activity.reason == QLatin1String("timeout"))
        return tr(QT_TRANSLATE_NOOP("CloudTransferActivity", "The request timed out. %1")).arg(text);
    if (activity.reason == QLatin1String("service_unavailable"))
        return tr(QT_TRANSLATE_NOOP(
                      "CloudTransferActivity", "The service is temporarily unavailable. %1"))
            .arg(text);
    return text;
}

} // namespace

QString relay_display_name_for_path(const QString &path)
{
    QString normalized = path;
    // Backslashes count as separators on every platform, so a path from Windows is cut correctly
    // elsewhere too: "C:\docs\a.txt" gives "a.txt". A path ending in a separator has an empty last
    // part and gets the general name.
    normalized.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString name = normalized.section(QLatin1Char('/'), -1);
    return name.isEmpty() ? QStringLiteral("Selected file") : name;
}

// Keeps the last path component and drops the folders: "/home/u/a.txt" becomes "a.txt". The file
// name itself stays visible.
QString relay_redact_local_path(const QString &path)
{
    return relay_display_name_for_path(path);
}

qint64 relay_total_size(const QList<RelayFileSnapshot> &files)
{
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    qint64 total = 0;
    for (const RelayFileSnapshot &file : files) {
        // Zero and negative sizes add nothing, which also keeps total from going below zero, so
        // the subtraction in the next step cannot overflow.
        if (file.size <= 0)
            continue;
        // Stops at the largest qint64 instead of wrapping to a negative total.
        total = file.size > kMax - total ? kMax : total + file.size;
    }
    return total;
}

// The same key and destination give the same path on each call, so a partial file can be found
// again. Either one changing changes the tag, which keeps transfers to the same file name apart.
// An empty destination or a failed hash gives an empty path.
QString relay_partial_download_path(
    const QString &destination, const QString &key, const QString &directory)
{
    const QString trimmed = destination.trimmed();
    if (trimmed.isEmpty())
        return {};
    const QFileInfo info(trimmed);
    // A relative destination is made absolute first, so its tag depends on the current directory.
    const QByteArray data
        = key.trimmed().toUtf8() + QByteArrayLiteral("\n") + info.absoluteFilePath().toUtf8();
    const QByteArray digest = vorlen::crypto::sha256(data);
    if (digest.size() != 32)
        return {};
    // 16 hex digits, the first 8 bytes of the digest.
    const QString tag = QString::fromLatin1(digest.toHex().left(16));
    QString name = info.fileName();
    if (name.isEmpty())
        name = QStringLiteral("download");
    const QString folder = directory.trimmed();
    // In a given folder the name starts plainly; beside the destination it gets a leading dot.
    // "/d/a.zip" gives "/d/.a.zip.vfrelay-<tag>.part". Name and tag are filled in by one arg call,
    // so a "%2" in a file name is not replaced by the tag.
    if (!folder.isEmpty())
        return QDir(folder).filePath(QStringLiteral("%1.vfrelay-%2.part").arg(name, tag));
    return QDir(info.absolutePath()).filePath(QStringLiteral(".%1.vfrelay-%2.part").arg(name, tag));
}

QString relay_transfer_activity_text(const RelayTransferActivity &activity)
{
    if (activity.phase.isEmpty())
        return {};
    // An ordinary phase stays silent until it affects a file or progress has been idle for 10
    // seconds: 9999 ms gives no text, 10000 ms does.
    if (!always_shown(activity.phase) && activity.affected_files == 0
        && activity.progress_idle_ms < 10000)
        return {};
    QString text;
    if (activity.phase == QLatin1String("retry_wait")) {
        text = retry_text(activity);
    } else {
        for (const PhaseText &entry : kPhaseTexts) {
            if (activity.phase == QLatin1String(entry.phase)) {
                text = tr(entry.text);
                break;
            }
        }
        // A phase that the table does not know gives no text at all, not its internal name.
        if (text.isEmpty())
            return {};
        if (activity.phase == QLatin1String("waiting_for_transfer_memory")
            && activity.reason == QLatin1String("memory_unmeasured"))
            text = tr(QT_TRANSLATE_NOOP("CloudTransferActivity",
                "Waiting for transfer memory: memory use cannot be measured"));
        // Elapsed time is cut to whole seconds, so 1999 ms reads "1s", and it is left out below
        // one second. A retry line has no elapsed time, as it may already hold a countdown.
        if (activity.elapsed_ms > 999)
            text = tr(QT_TRANSLATE_NOOP("CloudTransferActivity", "%1 \u00b7 %2s"))
                       .arg(text)
                       .arg(activity.elapsed_ms / 1000);
    }
    // The prefix is for groups: with 2 of 5 files affected the line starts "2 of 5 active files:".
    // A single transfer shows the bare text.
    if (activity.active_files > 1 && activity.affected_files > 0)
        text = tr(QT_TRANSLATE_NOOP("CloudTransferActivity", "%1 of %2 active files: %3"))
                   .arg(activity.affected_files)
                   .arg(activity.active_files)
                   .arg(text);
    return text;
}

RelayTransferActivity relay_transfer_parent_activity(
    const QList<RelayTransferActivity> &children, qint64 progress_idle_ms)
{
    RelayTransferActivity chosen;
    // Starting below zero lets a child whose phase is too quiet to be shown still be chosen when
    // nothing stronger exists.
    int best = -1;
    for (const RelayTransferActivity &child : children) {
        if (child.phase.isEmpty())
            continue;
        int priority = 0;
        if (child.phase == QLatin1String("retry_wait"))
            priority = 3;
        else if (child.phase.startsWith(QLatin1String("renewing_")))
            priority = 2;
        else if (!relay_transfer_activity_text(child).isEmpty())
            priority = 1;
        // A retry beats a renewal, which beats another visible phase. On a tie the child idle for
        // longer wins, and on equal idle times the earlier one stays.
        if (priority > best
            || (priority == best && child.progress_idle_ms > chosen.progress_idle_ms)) {
            best = priority;
            chosen = child;
        }
    }
    // Counts the children without a phase too, capped at the largest qint32.
    chosen.active_files = static_cast<qint32>(std::min<qsizetype>(children.size(), 0x7fffffff));
    qint32 affected = 0;
    if (best >= 0) {
        for (const RelayTransferActivity &child : children) {
            // Counts the children that share the chosen phase and reason and have something to
            // show. If the chosen child is itself silent the count is 0, and the parent's text
            // then depends on the phase or the idle time.
            if (child.phase == chosen.phase && child.reason == chosen.reason
                && !relay_transfer_activity_text(child).isEmpty())
                ++affected;
        }
    }
    chosen.affected_files = affected;
    // The child's idle time served for the choice; the parent reports the idle time passed in.
    // Elapsed time and retry delay remain those of the chosen child.
    chosen.progress_idle_ms = progress_idle_ms;
    return chosen;
}

// Checks the file against what was recorded earlier, then fills the snapshot with current values.
// On failure the snapshot is untouched and error, if given, holds the reason; a null file is a
// failure, not a crash.
bool validate_and_refresh_relay_file_metadata(
    RelayFileSnapshot *file, bool allow_empty, QString *error)
{
    const auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    if (!file)
        return fail(QStringLiteral("Zazuv source metadata is missing."));
    DesktopUploadSourceGuard guard;
    QString guard_error;
    if (!guard.open(file->local_path, &guard_error, allow_empty,
            desktop_relay_upload_source_mode(file->source_identity_json), false, {})) {
        const QString text = guard_error.trimmed();
        return fail(text.isEmpty() ? QStringLiteral("Could not open the selected Zazuv source.") : text);
    }
    const auto saved = desktop_upload_source_identity_from_json(file->source_identity_json);
    // Values that were not recorded are skipped: a negative size, a time of 0 or less, an empty
    // identity. A recorded size of 0 is compared. A recorded identity that cannot be parsed counts
    // as changed.
    const bool changed = (file->size >= 0 && file->size != guard.snapshot.size)
        || (file->last_modified_ms > 0
            && file->last_modified_ms != guard.snapshot.last_modified_ms)
        || (!file->source_identity_json.isEmpty()
            && (!saved || !guard.verify_saved_identity(*saved, nullptr)));
    if (changed)
        return fail(desktop_upload_source_changed_error_message(file->local_path));
    guard_error.clear();
    // Comes after the comparison, so that a change made while the guard was open is caught before
    // its values are copied.
    if (!guard.verify_content_unchanged(&guard_error)) {
        const QString text = guard_error.trimmed();
        return fail(
            text.isEmpty() ? QStringLiteral("Could not validate the selected Zazuv source.") : text);
    }
    file->local_path = guard.path;
    if (file->display_name.trimmed().isEmpty())
        file->display_name = QFileInfo(guard.path).fileName();
    file->size = guard.snapshot.size;
    file->last_modified_ms = guard.snapshot.last_modified_ms;
    // An identity already recorded is kept, so later checks still compare with the file first
    // selected.
    if (file->source_identity_json.isEmpty())
        file->source_identity_json = desktop_upload_source_identity_to_json(guard.snapshot.identity);
    if (error)
        error->clear();
    return true;
}

} // namespace vorlen::desktop::relay
