/*
 * Runs Sync Trash work over values handed in by the caller and reports back through plain result
 * structs. A refresh prunes old batches if asked, then collects statistics, and both walks share
 * one stop check that pauses them while background work is not allowed. The settings read opens
 * its own store and yields either all four values or an error. The restore or empty operation
 * turns exceptions into an error text. The remaining functions turn batches into JSON with display
 * texts.
 */
#include "desktop_agent/vault_sync/engine/trash/desktop_agent_vault_sync_trash_refresh.h"

#include "desktop_client/vault_sync/vault_sync_settings.h"

#include "desktop_client/state/sqlite_desktop_state_store.h"

#include <QDateTime>
#include <QJsonObject>
#include <QThread>
#include <QTimeZone>

#include <exception>
#include <optional>

namespace vorlen::desktop::agent_detail {

namespace {

namespace settings = vault_sync_settings;

// Also bounds how long a paused walk sleeps before it looks at the stop signals again.
constexpr int kTrashPauseStepMs = 25;

// Two independent signals end the work: the shared runtime flag and the interruption request of
// the calling thread. The second is per thread, so this must be called on the thread that does the
// walk.
bool stopping(const AgentVaultSyncTrashRefreshJob &job)
{
    return (job.runtime_stopping && job.runtime_stopping->load())
        || QThread::currentThread()->isInterruptionRequested();
}

bool allowed(const AgentVaultSyncTrashRefreshJob &job)
{
    return !job.background_work_allowed || job.background_work_allowed();
}

// True once the walk may go on; false when it must give up instead.
bool wait_until_allowed(const AgentVaultSyncTrashRefreshJob &job)
{
    for (;;) {
        if (job.runtime_stopping && job.runtime_stopping->load())
            return false;
        // Asked before the interruption check, so an interruption that arrives while the callback
        // runs still wins over a permission it returns.
        const bool may = allowed(job);
        if (QThread::currentThread()->isInterruptionRequested())
            return false;
        if (may)
            return true;
        QThread::msleep(kTrashPauseStepMs);
    }
}

// Between two steps of a walk: a pause while foreground work runs, an end once stopping.
std::function<bool()> stop_check(const AgentVaultSyncTrashRefreshJob &job)
{
    // Holds the job by reference, so the returned function must not outlive it. True means cancel,
    // the reverse of wait_until_allowed.
    return [&job] {
        for (;;) {
            const bool may = allowed(job);
            if (stopping(job))
                return true;
            if (may)
                return false;
            QThread::msleep(kTrashPauseStepMs);
        }
    };
}

QString created_text(qint64 created_at)
{
    // Zero or a negative time counts as unknown and would otherwise show as a date in 1970 or
    // earlier. A value of 86400 gives "1970-01-02 00:00 UTC", whatever the machine's time zone.
    if (created_at <= 0)
        return QStringLiteral("Unknown batch");
    return QDateTime::fromSecsSinceEpoch(created_at, QTimeZone::utc())
        .toString(QStringLiteral("yyyy-MM-dd HH:mm 'UTC'"));
}

} // namespace

void run_vault_sync_trash_refresh(
    const AgentVaultSyncTrashRefreshJob &job, AgentVaultSyncTrashRefreshResult *result)
{
    // Records the request, not the outcome: it stays true even if a stop keeps the prune from
    // starting.
    result->prune_attempted = job.prune;
    const std::function<bool()> cancelled = stop_check(job);
    if (job.prune && wait_until_allowed(job)) {
        result->pruned_batches = vault_sync::vault_sync_prune_trash(job.local_path,
            job.retention_days, job.now_seconds, &result->prune_error, cancelled, job.kept_batches);
    }
    // Runs after the prune so the statistics describe what is left. A prune error does not prevent
    // this step, and the two errors are kept apart.
    if (wait_until_allowed(job))
        result->stats = vault_sync::vault_sync_collect_trash_stats(
            job.local_path, &result->stats_error, cancelled);
}

AgentVaultSyncTrashSettingsRead run_vault_sync_trash_settings_read(
    const QString &database_path, bool store_open)
{
    AgentVaultSyncTrashSettingsRead read;
    // A closed store is not a failure: ok stays true and the struct's defaults are returned.
    if (!store_open)
        return read;
    const auto fail = [&read](const QString &error) {
        read.ok = false;
        read.error = error;
        return read;
    };
    if (database_path.trimmed().isEmpty())
        return fail(QStringLiteral("Local Vault Sync storage is unavailable."));
    try {
        SqliteDesktopStateStore store(database_path);
        QString error;
        if (!store.open(&error))
            return fail(error);
        const QString keys[]
            = { settings::pause_on_empty_scan_key(), settings::restore_local_deletes_key(),
                  settings::trash_auto_prune_key(), settings::trash_retention_days_key() };
        // All four values are collected before any is converted, so a failed read returns the
        // defaults and never a mix of stored and default settings. The index ties each value to
        // its key above.
        std::optional<QString> values[4];
        for (int i = 0; i < 4; ++i) {
            values[i] = store.setting(keys[i], &error);
            // The error text is what marks a failed read here; a value that is merely absent goes
            // on to the conversions below.
            if (!error.trimmed().isEmpty())
                return fail(error);
        }
        read.pause_on_empty_scan
            = settings::bool_value(values[0], settings::kPauseOnEmptyScanDefault);
        read.restore_local_deletes
            = settings::bool_value(values[1], settings::kRestoreLocalDeletesDefault);
        read.trash_auto_prune = settings::bool_value(values[2], settings::kTrashAutoPruneDefault);
        read.trash_retention_days = settings::trash_retention_days_value(values[3]);
    } catch (const std::exception &failure) {
        return fail(QString::fromUtf8(failure.what()));
    } catch (...) {
        // The error is empty here, so callers must test ok rather than the text to detect failure.
        return fail(QString());
    }
    return read;
}

AgentVaultSyncTrashMutationOutcome run_vault_sync_trash_mutation(
    const AgentVaultSyncTrashMutationRequest &request)
{
    AgentVaultSyncTrashMutationOutcome outcome;
    const QString local_path = request.root.local_path.trimmed();
    if (local_path.isEmpty()) {
        outcome.error = QStringLiteral("Vault Sync local folder is unavailable.");
        return outcome;
    }
    try {
        // Without restore, batch_id and relative_paths are ignored and the trash of the whole
        // folder is emptied.
        outcome.ok = request.restore
            ? vault_sync::vault_sync_restore_trash_batch(
                local_path, request.batch_id, request.relative_paths, &outcome.error)
            : vault_sync::vault_sync_empty_trash(local_path, &outcome.error);
    } catch (const std::exception &failure) {
        outcome.ok = false;
        outcome.error = QString::fromUtf8(failure.what());
    } catch (...) {
        outcome.ok = false;
        outcome.error = QStringLiteral("Unexpected Sync Trash operation failure.");
    }
    return outcome;
}

QString vault_sync_trash_size_text(qint64 bytes)
{
    if (bytes <= 0)
        return QString();
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    static const char *const units[] = { "KiB", "MiB", "GiB", "TiB", "PiB" };
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    // The bound keeps the index inside the five units, so very large sizes stay in PiB. For
    // 5242880 bytes the first division gives 5120, one pass makes it 5.0, and the text is "5.0
    // MiB".
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(QString::number(value, 'f', 1), QLatin1String(units[unit]));
}

QJsonArray trash_batches_to_json(const QList<vault_sync::VaultSyncTrashBatch> &batches)
{
    QJsonArray list;
    for (const vault_sync::VaultSyncTrashBatch &batch : batches) {
        const QString created = created_text(batch.created_at);
        const QString size = vault_sync_trash_size_text(batch.bytes);
        QJsonArray paths;
        for (const QString &path : batch.relative_paths)
            paths.append(path);
        list.append(QJsonObject {
            { QStringLiteral("batch_id"), batch.batch_id },
            { QStringLiteral("batchId"), batch.batch_id },
            { QStringLiteral("bytes"), batch.bytes },
            { QStringLiteral("bytesText"), size },
            { QStringLiteral("files"), batch.files },
            { QStringLiteral("createdAt"), batch.created_at },
            { QStringLiteral("createdText"), created },
            // One pass over the pattern, so a '%' in a text is never read as a place marker.
            { QStringLiteral("label"),
                QStringLiteral("%1 - %2 - %3 file(s)")
                    .arg(created, size, QString::number(batch.files)) },
            { QStringLiteral("relativePaths"), paths },
            { QStringLiteral("relativePathsTruncated"), batch.relative_paths_truncated },
            { QStringLiteral("timestamped"), batch.timestamped },
        });
    }
    return list;
}

} // namespace vorlen::desktop::agent_detail
