#include "desktop_agent/vault_sync/pass/vault_sync_worker_p.h"

#include "desktop_agent/runtime/desktop_agent_test_crash_point.h"
#include "desktop_client/vault_sync/vault_sync_immediate_delete.h"

#include <QCoreApplication>

namespace vorlen::desktop::vault_sync {

namespace {

QString save_text(const char *text)
{
    return QCoreApplication::translate("QObject", text);
}

} // namespace

VaultSyncWorkerResult vault_sync_save_pass(VaultSyncPass &pass,
    const std::vector<DesktopVaultSyncItem> &pending_tracking_saves, std::int32_t deletions,
    std::int32_t skipped, bool replan_needed, bool stop_after_action,
    std::int64_t apply_elapsed_ms)
{
    // A cancel asked for during the last action still keeps the batch unwritten.
    if (pass.cancel_requested() || !pass.wait_until_allowed())
        return pass.cancelled_result();
    agent_detail::agent_test_crash_point("vault_sync.pass.before_save");
    if (!pending_tracking_saves.empty()) {
        QString error;
        if (!pass.store->save_vault_sync_items(pending_tracking_saves, &error))
            return pass.failed_result(
                vault_sync_fallback_error(error, save_text("Could not save Vault Sync state.")));
    }
    vault_sync_carry_safety_decision(pass);

    VaultSyncWorkerResult &result = pass.result;
    pass.log_phase(QStringLiteral("apply_plan"), apply_elapsed_ms,
        QStringLiteral("saves=%1 removes=%2 uploads=%3 downloads=%4 deletions=%5 skipped=%6 "
                       "tree_trash_ops=%7 tree_files=%8 tree_directories=%9 tree_failures=%10 "
                       "tombstones_written=%11 tombstones_retained=%12 tombstones_cleared=%13 "
                       "subtree_tracking_rows_removed=%14 remote_authoritative_preserves=%15")
            .arg(static_cast<qsizetype>(pending_tracking_saves.size()))
            .arg(0)
            .arg(result.upload_specs.size())
            .arg(result.download_specs.size())
            .arg(deletions)
            .arg(skipped)
            .arg(result.local_tree_trash_ops)
            .arg(result.tree_files)
            .arg(result.tree_directories)
            .arg(result.tree_failures)
            .arg(result.tombstones_written)
            .arg(result.tombstones_retained)
            .arg(result.tombstones_cleared)
            .arg(result.subtree_tracking_rows_removed)
            .arg(result.remote_authoritative_preserves));

    result.ok = true;
    result.root = pass.root;
    result.deletions = deletions;
    result.skipped = skipped;
    result.deferred_uploads = pass.plan.deferred_uploads;
    result.deferred_downloads = pass.plan.deferred_downloads;
    result.replan_requested = replan_needed || stop_after_action;
    result.local_files = static_cast<std::int32_t>(pass.local_files.size());
    result.local_dirs = static_cast<std::int32_t>(pass.local_dirs.size());
    result.remote_items = static_cast<std::int32_t>(pass.remote_nodes.size());
    pass.watch_directories.removeDuplicates();
    result.watch_directories = std::move(pass.watch_directories);
    pass.watch_directories.clear();

    pass.log_phase(QStringLiteral("worker_total"), pass.pass_timer.elapsed(),
        QStringLiteral("ok=1 uploads=%1 downloads=%2 deletions=%3 skipped=%4 local_tree_trash_ops=%5 "
                       "tree_files=%6 tree_directories=%7 tree_failures=%8 tombstones_retained=%9 "
                       "remote_authoritative_preserves=%10")
            .arg(result.upload_specs.size())
            .arg(result.download_specs.size())
            .arg(result.deletions)
            .arg(result.skipped)
            .arg(result.local_tree_trash_ops)
            .arg(result.tree_files)
            .arg(result.tree_directories)
            .arg(result.tree_failures)
            .arg(result.tombstones_retained)
            .arg(result.remote_authoritative_preserves));
    return result;
}

} // namespace vorlen::desktop::vault_sync
