#pragma once

// What an agent's log says of the sync passes of one root: how many ended, what each planned
// and how long each phase took, and whether a bootstrap it deferred has come back. Tests and
// benchmarks wait on these lines instead of the clock.

#include "core/desktop_diagnostics.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <vector>

namespace vf::test_support {

// The counts of one planned pass, from its "worker_plan" line: name to number.
using VaultSyncPlanCounts = QMap<QString, qint64>;

// One phase line of a pass: its name and milliseconds.
struct VaultSyncPhase
{
    QString phase;
    qint64 elapsed_ms = 0;
    QString detail;
};

// How the agent's log names a root: by its fingerprint, never its id.
inline QByteArray sync_root_log_field(const QString &sync_root_id)
{
    return "sync_root_fp=" + vorlen::desktop::diagnostic_fingerprint(sync_root_id).toUtf8();
}

inline QByteArray read_agent_log(const QString &log_file)
{
    QFile log(log_file);
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
}

// Passes of the root that ended: its "worker_total" phase lines.
inline int vault_sync_passes_ended(const QByteArray &log, const QString &sync_root_id)
{
    if (sync_root_id.isEmpty())
        return 0;
    return static_cast<int>(
        log.count("desktop_vault_sync phase " + sync_root_log_field(sync_root_id) + " phase=worker_total"));
}

// Passes of the root the scheduler started ("start" lines): a pass that fails ends without
// its "worker_total" line.
inline int vault_sync_passes_started(const QByteArray &log, const QString &sync_root_id)
{
    if (sync_root_id.isEmpty())
        return 0;
    return static_cast<int>(log.count("desktop_agent vault_sync start " + sync_root_log_field(sync_root_id) + ' '));
}

// The scheduler has taken the result of the root's last started pass: a "poll_armed" line
// stands after its "start" line.
inline bool vault_sync_last_result_taken(const QByteArray &log, const QString &sync_root_id)
{
    const qsizetype started = log.lastIndexOf("desktop_agent vault_sync start " + sync_root_log_field(sync_root_id) + ' ');
    const qsizetype armed = log.lastIndexOf("desktop_agent vault_sync poll_armed " + sync_root_log_field(sync_root_id) + ' ');
    return started < 0 || armed > started;
}

// The counts of each planned pass of the root, oldest first.
inline std::vector<VaultSyncPlanCounts> vault_sync_plans(const QByteArray &log, const QString &sync_root_id)
{
    std::vector<VaultSyncPlanCounts> plans;
    if (sync_root_id.isEmpty())
        return plans;
    const QByteArray marker = "desktop_vault_sync worker_plan " + sync_root_log_field(sync_root_id) + ' ';
    static const QRegularExpression pair(QStringLiteral("([a-z_]+)=([0-9]+)"));
    for (const QByteArray &line : log.split('\n')) {
        const qsizetype at = line.indexOf(marker);
        if (at < 0)
            continue;
        VaultSyncPlanCounts counts;
        auto it = pair.globalMatch(QString::fromUtf8(line.mid(at + marker.size())));
        while (it.hasNext()) {
            const auto match = it.next();
            counts.insert(match.captured(1), match.captured(2).toLongLong());
        }
        plans.push_back(counts);
    }
    return plans;
}

// The uploads each held batch of the root queued ("held_batch" lines), oldest first: a batch
// handed out from a pass's held plan is an admission batch of its own, as a pass's is.
inline std::vector<qint64> vault_sync_held_batches_queued(const QByteArray &log, const QString &sync_root_id)
{
    std::vector<qint64> queued;
    if (sync_root_id.isEmpty())
        return queued;
    const QByteArray marker = "desktop_agent vault_sync held_batch " + sync_root_log_field(sync_root_id) + " queued=";
    for (const QByteArray &line : log.split('\n')) {
        const qsizetype at = line.indexOf(marker);
        if (at < 0)
            continue;
        const QByteArray rest = line.mid(at + marker.size());
        queued.push_back(rest.left(rest.indexOf(' ')).toLongLong());
    }
    return queued;
}

// The phase lines of the root's passes, oldest first; a pass ends with "worker_total".
inline std::vector<VaultSyncPhase> vault_sync_phases(const QByteArray &log, const QString &sync_root_id)
{
    std::vector<VaultSyncPhase> phases;
    const QByteArray marker = "desktop_vault_sync phase " + sync_root_log_field(sync_root_id) + " phase=";
    for (const QByteArray &line : log.split('\n')) {
        const qsizetype at = line.indexOf(marker);
        if (at < 0 || sync_root_id.isEmpty())
            continue;
        const QString rest = QString::fromUtf8(line.mid(at + marker.size()));
        VaultSyncPhase phase;
        phase.phase = rest.section(QLatin1Char(' '), 0, 0);
        phase.elapsed_ms = rest.section(QStringLiteral("elapsed_ms="), 1).section(QLatin1Char(' '), 0, 0).toLongLong();
        phase.detail = rest.section(QStringLiteral("detail="), 1);
        phases.push_back(phase);
    }
    return phases;
}

// The intervals the scheduler armed its poll with after each result of the root ("poll_armed"
// lines), oldest first; 1000 ms is a follow-up the pass asked for.
inline std::vector<qint64> vault_sync_poll_intervals(const QByteArray &log, const QString &sync_root_id)
{
    std::vector<qint64> intervals;
    const QByteArray marker = "desktop_agent vault_sync poll_armed " + sync_root_log_field(sync_root_id) + " interval_ms=";
    for (const QByteArray &line : log.split('\n')) {
        const qsizetype at = line.indexOf(marker);
        if (at >= 0 && !sync_root_id.isEmpty())
            intervals.push_back(line.mid(at + marker.size()).split(' ').value(0).toLongLong());
    }
    return intervals;
}

// The background bootstrap the agent deferred while requests were in flight, or scheduled again
// after a failed workspace list, has come back and ended: a line of the retry's own run stands
// after the last deferral. Only the retry's lines count. A bootstrap that begins while the retry
// is due, such as an unlock by hand's, takes its place and, once it has ended, says so in the
// retry's name ("bootstrap_skipped reason=retry skip=covered"); until then the retry may still
// be due. The running agent always brings a deferred bootstrap back as "retry"; the
// remembered-password lines name no reason, and only a bootstrap that had no key material at
// hand writes them.
inline bool vault_sync_deferred_bootstrap_settled(const QByteArray &log)
{
    static const QByteArrayList pending{"desktop_agent vault_sync bootstrap_deferred_for_ipc ",
                                        "desktop_agent vault_sync bootstrap_retry_scheduled "};
    static const QByteArrayList ended{"desktop_agent vault_sync bootstrap_done reason=retry ",
                                      "desktop_agent vault_sync bootstrap_skipped reason=retry ",
                                      "desktop_agent vault remembered_unlock_invalid ",
                                      "desktop_agent vault remembered_unlock_discarded "};
    qsizetype last_pending = -1;
    for (const QByteArray &line : pending)
        last_pending = std::max(last_pending, log.lastIndexOf(line));
    qsizetype last_ended = -1;
    for (const QByteArray &line : ended)
        last_ended = std::max(last_ended, log.lastIndexOf(line));
    return last_pending < 0 || last_ended > last_pending;
}

// The counts that change something somewhere: empty for a pass that plans nothing.
inline QStringList vault_sync_plan_changes(const VaultSyncPlanCounts &counts)
{
    static const QStringList changing{
        QStringLiteral("uploads"), QStringLiteral("downloads"), QStringLiteral("local_trashes"),
        QStringLiteral("local_tree_trashes"), QStringLiteral("remote_authoritative_preserves"),
        QStringLiteral("remote_deletes"), QStringLiteral("remote_renames"), QStringLiteral("remote_moves"),
        QStringLiteral("create_local_dirs"), QStringLiteral("create_remote_dirs"), QStringLiteral("tracking_saves"),
        QStringLiteral("skips"), QStringLiteral("remote_local_relocations"), QStringLiteral("deferred_uploads"),
        QStringLiteral("deferred_downloads")};
    QStringList changes;
    for (const QString &key : changing) {
        if (counts.value(key, 0) != 0)
            changes.append(QStringLiteral("%1=%2").arg(key).arg(counts.value(key)));
    }
    if (counts.isEmpty())
        changes.append(QStringLiteral("no plan line"));
    return changes;
}

} // namespace vf::test_support
