#include "desktop_agent/vault_sync/vault_sync_worker_p.h"

#include "desktop_client/vault_sync/vault_sync_immediate_delete.h"

#include <QCoreApplication>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// The order of a pass's phases, apart from the frame so that the fuzz targets can build the
// frame and one phase without every other.
namespace vorlen::desktop::vault_sync {

namespace {

QString pass_text(const char *text)
{
    return QCoreApplication::translate("QObject", text);
}

// Past this many snapshot items and scanned files a pass's tables are worth handing back: the
// next pass may run on a thread of the other heap arena, and a first sync runs one pass per
// batch of uploads, so each arena kept the freed tables of an earlier pass beside the next.
constexpr std::size_t kTrimAfterEntries = 1000;

VaultSyncWorkerResult run_pass(const VaultSyncWorkerContext &context,
    const VaultSyncProgressCallback &progress, std::size_t *entries)
{
    VaultSyncPass pass(context, progress);
    // Counted when the pass ends, however it ends.
    struct Count
    {
        const VaultSyncPass &pass;
        std::size_t *entries;
        ~Count()
        {
            *entries = pass.snapshot.items.size() + static_cast<std::size_t>(pass.local_files.size());
        }
    } count{pass, entries};
    if (!pass.wait_until_allowed())
        return pass.cancelled_result();

    pass.store = std::make_unique<SqliteDesktopStateStore>(context.state_database_path);
    QString open_error;
    if (!pass.store->open(&open_error))
        return pass.failed_result(
            vault_sync_fallback_error(open_error, pass_text("Could not open Vault Sync state.")));
    pass.client = std::make_unique<vault::VaultClient>(context.vault_config);
    pass.report_progress(pass_text("Loading remote snapshot"), pass_text("Reading Vault updates"),
        0, 0, true);

    for (auto phase : {vault_sync_load_remote_snapshot, vault_sync_load_tracked_state,
             vault_sync_build_remote_tree, vault_sync_scan_local_folder,
             vault_sync_recover_mutation_intents, vault_sync_compare_content,
             vault_sync_plan_changes}) {
        if (VaultSyncPhaseExit exit = phase(pass))
            return std::move(*exit);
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
    std::size_t entries = 0;
    VaultSyncWorkerResult result = run_pass(context, progress, &entries);
    // A large pass frees hundreds of megabytes at once, spread over the heap's arenas; kept, they
    // would stay with the agent through the idle time until the next pass.
#if defined(__GLIBC__)
    if (entries > kTrimAfterEntries)
        malloc_trim(0);
#endif
    return result;
}

} // namespace vorlen::desktop::vault_sync
