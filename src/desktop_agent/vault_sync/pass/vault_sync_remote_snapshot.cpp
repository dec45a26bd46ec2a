#include "desktop_agent/vault_sync/pass/vault_sync_worker_p.h"

#include "core/desktop_diagnostics.h"
#include "core/fmt_qt.h"
#include "desktop_client/vault_sync/vault_sync_immediate_delete.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSet>

#include <algorithm>
#include <iterator>

namespace vorlen::desktop::vault_sync {

namespace {

QString remote_snapshot_text(const char *text)
{
    return QCoreApplication::translate("QObject", text);
}

const QString &remote_snapshot_int64_max_text()
{
    static const QString text = QStringLiteral("9223372036854775807");
    return text;
}

// Two objects under one id would turn every later match by object id into a guess.
bool remote_snapshot_ids_unique(const vault::VaultSyncSnapshotResult &snapshot)
{
    QSet<QString> seen;
    seen.reserve(static_cast<qsizetype>(snapshot.items.size()) + 1);
    seen.insert(snapshot.root.object_id.trimmed());
    for (const vault::VaultSyncItem &item : snapshot.items) {
        const QString id = item.object_id.trimmed();
        if (id.isEmpty())
            continue;
        if (seen.contains(id))
            return false;
        seen.insert(id);
    }
    return true;
}

} // namespace

bool valid_vault_sync_authorization_generation(const QString &text)
{
    if (text.isEmpty() || text.size() > 19)
        return false;
    if (text.front() < QLatin1Char('1') || text.front() > QLatin1Char('9'))
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return text.size() < 19 || text <= remote_snapshot_int64_max_text();
}

bool vault_sync_snapshot_matches(const vault::VaultSyncSnapshotResult &snapshot,
    const vault::VaultWorkspace &workspace, const QString &expected_scope)
{
    const QString vault_id = workspace.vault_id.trimmed();
    return !vault_id.isEmpty() && vault_id == snapshot.vault_id.trimmed()
        && !expected_scope.isEmpty() && snapshot.root_object_id.trimmed() == expected_scope
        && snapshot.scope_object_id.trimmed() == expected_scope
        && snapshot.root.object_id.trimmed() == expected_scope
        && snapshot.root.object_kind.trimmed().toLower() == QLatin1String("folder")
        && snapshot.root.is_current_version && snapshot.snapshot_at > 0
        && snapshot.snapshot_protocol_version == 2 && snapshot.snapshot_complete
        && !snapshot.snapshot_id.trimmed().isEmpty() && snapshot.tombstone_protocol_version == 1
        && snapshot.sync_mutation_protocol_version == 2
        && valid_vault_sync_authorization_generation(snapshot.authorization_generation)
        && remote_snapshot_ids_unique(snapshot);
}

VaultSyncPhaseExit vault_sync_load_remote_snapshot(VaultSyncPass &pass)
{
    QElapsedTimer timer;
    timer.start();
    // The items' envelope texts are most of a large reply and wait for the tree's names: they go
    // to a file of the pass's own as they are read. Where none can be made they wait in memory.
    if (const QString folder = pass.context.aside_folder(); !folder.isEmpty())
        (void)pass.envelope_texts.write_as_read(folder);
    vault::VaultSyncSnapshotResult snapshot = pass.sync_snapshot(pass.root.scope_object_id);
    pass.envelope_texts.squeeze();
    pass.log_phase(QStringLiteral("remote_snapshot"), timer.elapsed(),
        QStringLiteral("ok=%1 items=%2 tombstones=%3 snapshot_protocol=%4 status=%5")
            .arg(snapshot.ok ? 1 : 0)
            .arg(static_cast<qint64>(snapshot.items.size()))
            .arg(static_cast<qint64>(snapshot.tombstones.size()))
            .arg(snapshot.snapshot_protocol_version)
            .arg(snapshot.http_status));
    if (pass.cancel_requested() || !pass.wait_until_allowed())
        return pass.cancelled_result();
    if (!snapshot.ok) {
        pass.record_vault_failure(snapshot, false);
        return pass.failed_result(vault_sync_fallback_error(
            snapshot.error, remote_snapshot_text("Could not load Vault Sync snapshot.")));
    }
    QString expected_scope = pass.root.scope_object_id.trimmed();
    if (expected_scope.isEmpty())
        expected_scope = pass.context.workspace.root_object_id.trimmed();
    if (!vault_sync_snapshot_matches(snapshot, pass.context.workspace, expected_scope))
        return pass.failed_result(
            remote_snapshot_text("The Vault server returned a mismatched sync snapshot."));
    pass.root.read_only = snapshot.read_only || pass.context.workspace.is_shared_scope
        || !pass.context.workspace.can_write;
    // Ids unique once trimmed are unique as they stand when none has a blank at its ends.
    const auto untrimmed = [](const QString &id) {
        return id.isEmpty() || id.front().isSpace() || id.back().isSpace();
    };
    pass.snapshot_ids_distinct = !untrimmed(snapshot.root.object_id)
        && std::none_of(snapshot.items.cbegin(), snapshot.items.cend(),
            [&](const vault::VaultSyncItem &item) { return untrimmed(item.object_id); });
    pass.snapshot = std::move(snapshot);
    return std::nullopt;
}

VaultSyncPhaseExit vault_sync_load_tracked_state(VaultSyncPass &pass)
{
    pass.report_progress(remote_snapshot_text("Planning changes"),
        remote_snapshot_text("Loading previous sync state"), 0, 0, true);
    if (!pass.wait_until_allowed())
        return pass.cancelled_result();
    QElapsedTimer timer;
    timer.start();
    QString error;
    std::int64_t elapsed_ms = 0;
    if (std::optional<VaultSyncTrackedTable> ahead
        = pass.tracked_rows_ahead.take(*pass.store, &elapsed_ms)) {
        pass.tracked_items = std::move(*ahead);
    } else {
        // A scan run ahead started from rows that a read now would not give: it goes, with its
        // copy of those rows and what it found, before the rows are read again, so that a large
        // folder's pass never holds two tables of them and two scans at once.
        vault_sync_drop_local_scan(pass);
        pass.tracked_items = pass.store->vault_sync_tracked_table(pass.root.sync_root_id, &error);
        elapsed_ms = timer.elapsed();
    }
    pass.log_phase(QStringLiteral("tracked_state_load"), elapsed_ms,
        QStringLiteral("tracked_items=%1").arg(static_cast<qint64>(pass.tracked_items.size())));
    if (pass.cancel_requested())
        return pass.cancelled_result();
    if (!error.trimmed().isEmpty())
        return pass.failed_result(
            vault_sync_fallback_error(error, remote_snapshot_text("Could not load Vault Sync state.")));
    return std::nullopt;
}

} // namespace vorlen::desktop::vault_sync
