#include "desktop_agent/vault_sync/pass/vault_sync_worker_p.h"

#include "core/relay_allocator_tuning.h"
#include "desktop_client/vault_sync/vault_sync_immediate_delete.h"

#include <QCoreApplication>

#include <optional>

// The order of a pass's phases, apart from the frame so that the fuzz targets can build the
// frame and one phase without every other.
namespace vorlen::desktop::vault_sync {

namespace {

// A pass that settles more uploads than this hands its freed pages back at once (see
// `FreedPagesReturnScope`).
constexpr qsizetype kReceiptsWorthReturningPages = 2000;

QString pass_text(const char *text)
{
    return QCoreApplication::translate("QObject", text);
}

VaultSyncWorkerResult run_pass(VaultSyncPass &pass)
{
    // The pass's blocks above half a MiB are mapped apart while it runs, and go back whole.
    const LargeWorkAllocationScope large_work;
    std::optional<FreedPagesReturnScope> freed_pages_return;
    if (pass.upload_receipts && pass.upload_receipts->size() > kReceiptsWorthReturningPages)
        freed_pages_return.emplace();
    const VaultSyncWorkerContext &context = pass.context;
    if (!pass.wait_until_allowed())
        return pass.cancelled_result();

    pass.store = std::make_unique<SqliteDesktopStateStore>(context.state_database_path);
    QString open_error;
    if (!pass.store->open(&open_error))
        return pass.failed_result(
            vault_sync_fallback_error(open_error, pass_text("Could not open Vault Sync state.")));
    // The tracked rows are read beside the snapshot, and the local scan starts there once they
    // are read; their phases take them up in their turns.
    if (pass.tracked_rows_ahead.start(*pass.store, pass.root.sync_root_id, &pass.local_scan_ahead))
        (void)pass.local_scan_ahead.start_awaiting_rows(pass);
    pass.client = std::make_unique<vault::VaultClient>(context.vault_config);
    pass.report_progress(pass_text("Loading remote snapshot"), pass_text("Reading Vault updates"),
        0, 0, true);

    for (auto phase : {vault_sync_load_remote_snapshot, vault_sync_load_tracked_state,
             vault_sync_build_remote_tree, vault_sync_scan_local_folder,
             vault_sync_recover_mutation_intents, vault_sync_compare_content,
             vault_sync_plan_changes}) {
        if (VaultSyncPhaseExit exit = phase(pass)) {
            // An exit before the scan's turn: what the scan run ahead found goes unread.
            pass.local_scan_ahead.stop();
            return std::move(*exit);
        }
        if (phase == vault_sync_load_tracked_state)
            vault_sync_scan_with_taken_rows(pass);
        // The snapshot's reply and its parse, and the tree's decryption, free far more than
        // they keep, in the middle of the heap where the allocator would hold on to it for the
        // rest of the pass: those pages go back to the system before the next phase. The
        // content comparison's tables are made on helper threads and freed as it ends, in
        // heaps the planner's own threads may not use: their pages go too before planning, when
        // the pass holds the most. It costs a few milliseconds.
        if (phase == vault_sync_load_remote_snapshot || phase == vault_sync_build_remote_tree
            || phase == vault_sync_compare_content)
            return_freed_heap();
    }

    VaultSyncApplyState apply;
    if (VaultSyncPhaseExit exit = vault_sync_apply_plan(pass, pass.plan, apply))
        return std::move(*exit);
    return vault_sync_save_pass(pass, apply.pending_tracking_saves, apply.deletions,
        apply.skipped, apply.replan_needed, apply.stop_after_action, apply.apply_timer.elapsed());
}

} // namespace

VaultSyncWorkerResult run_vault_sync_worker(
    const VaultSyncWorkerContext &context, const VaultSyncProgressCallback &progress)
{
    VaultSyncPass pass(context, progress);
    return run_pass(pass);
}

void run_vault_sync_worker(VaultSyncWorkerContext context,
    const VaultSyncProgressCallback &progress,
    const std::function<void(VaultSyncWorkerResult)> &deliver)
{
    auto pass = std::make_unique<VaultSyncPass>(context, progress);
    // The pass holds the receipts alone from here, so that they go with its comparison.
    context.upload_receipts.reset();
    VaultSyncWorkerResult result = run_pass(*pass);
    const auto items = static_cast<std::size_t>(
        pass->local_files.size() + pass->local_dirs.size() + pass->remote_nodes.size());
    if (deliver)
        deliver(std::move(result));
    pass.reset();
    return_freed_heap_after(items);
}

} // namespace vorlen::desktop::vault_sync
