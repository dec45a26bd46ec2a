/*
 * Ends a sync pass: writes the tracking rows gathered while the plan was applied, carries a safety
 * answer over to the new rows, and fills in the result. The pending rows come in two forms,
 * refreshed rows held together and rows added one by one, and a single order list says which comes
 * next. When no replanning is due, uploads beyond the budget are packed up with the result so that
 * the next batch can queue them without a new plan. The save comes first: a cancel or a failed
 * write returns before the result is marked ok.
 */
#include "desktop_agent/vault_sync/pass/vault_sync_worker_p.h"

#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_client/vault_sync/vault_sync_immediate_delete.h"

#include <QCoreApplication>

namespace vorlen::desktop::vault_sync {

namespace {

QString save_text(const char *text)
{
    return QCoreApplication::translate("QObject", text);
}

// The uploads the budget left out, with the parents this pass's folders gave them and what the
// scan proved each file to be. One the next batch could not queue as it stands (no parent yet,
// no identity) is left out, and the pass after the held ones plans it.
std::shared_ptr<const VaultSyncHeldUploads> save_held_uploads(VaultSyncPass &pass)
{
    std::vector<DeferredUpload> &deferred = pass.plan.deferred_upload_list;
    // Held uploads are bound to the root they were scanned under. Without its path and native
    // identity nothing is held, and the deferred list is left as it is.
    if (deferred.empty() || !pass.root_native_identity || pass.root_absolute_path.isEmpty())
        return nullptr;
    auto held = std::make_shared<VaultSyncHeldUploads>();
    held->root_absolute_path = pass.root_absolute_path;
    held->root_identity = *pass.root_native_identity;
    held->authorization_generation = pass.snapshot.authorization_generation;
    held->reserve(deferred.size());
    std::size_t left_out = 0;
    for (const DeferredUpload &upload : deferred) {
        // A folder created in this pass has its id in remote_folder_ids, which wins over the id
        // known at planning time. The planned id is only the fallback.
        const QString parent
            = pass.remote_folder_ids.value(upload.parent_relative_path, upload.parent_object_id);
        const std::optional<DesktopUploadSourceIdentity> identity
            = pass.scan_source_identity(upload.local_relative_path);
        // An upload over an existing remote file takes that file's generation, never below 1. A
        // new path, or one where the remote node is not a file, starts at 1.
        std::int32_t generation = 1;
        const auto replaced = pass.remote_nodes.constFind(upload.relative_path);
        if (replaced != pass.remote_nodes.cend()
            && vault_sync_item_kind(replaced->item.get()) == QLatin1String("file"))
            generation = std::max(1, replaced->item->metadata_generation);
        // The order of the tests matters: identity is dereferenced only after it is known to be
        // set. append can refuse too, and such an upload counts as left out.
        if (parent.trimmed().isEmpty() || !identity
            || !held->append(upload.relative_path, upload.local_relative_path, parent, generation,
                *identity))
            ++left_out;
    }
    deferred = {};
    held->squeeze();
    pass.log_phase(QStringLiteral("held_uploads"), 0,
        QStringLiteral("held=%1 left_out=%2").arg(held->size()).arg(left_out));
    // Null stands for nothing held, so a caller need not look for an empty batch as well.
    if (held->empty())
        return nullptr;
    return held;
}

} // namespace

VaultSyncPendingSaves::VaultSyncPendingSaves(std::initializer_list<DesktopVaultSyncItem> rows)
    : VaultSyncPendingSaves(std::vector<DesktopVaultSyncItem>(rows))
{
}

// Rows handed over together are kept in the refreshed form and queued in their given order.
VaultSyncPendingSaves::VaultSyncPendingSaves(std::vector<DesktopVaultSyncItem> rows)
{
    hold_refreshed(VaultSyncRefreshedRows(rows));
    for (std::size_t i = 0; i < refreshed_count(); ++i)
        add_refreshed(i);
}

// Entries in order_ refer to refreshed rows by index, so the rows have to be in place before
// add_refreshed is used. Replacing them later would make queued entries point at other rows.
void VaultSyncPendingSaves::hold_refreshed(VaultSyncRefreshedRows rows)
{
    refreshed_ = std::move(rows);
}

void VaultSyncPendingSaves::add_refreshed(std::size_t index)
{
    order_.push_back(static_cast<std::uint32_t>(index));
}

// The entry is made before the row is stored, while own_.size() is still the index the row will
// get. kOwn marks it as an index into own_.
void VaultSyncPendingSaves::push_back(DesktopVaultSyncItem row)
{
    order_.push_back(kOwn | static_cast<std::uint32_t>(own_.size()));
    own_.push_back(std::move(row));
}

// Resolves position i through order_. With entries {0, kOwn | 0, 1}, at(0) is refreshed row 0,
// at(1) is own row 0 and at(2) is refreshed row 1. The row is returned by value, and i must be
// below the number of queued entries.
DesktopVaultSyncItem VaultSyncPendingSaves::at(std::size_t i) const
{
    const std::uint32_t entry = order_[i];
    return (entry & kOwn) != 0 ? own_[entry & ~kOwn] : refreshed_.item(qsizetype(entry));
}

VaultSyncWorkerResult vault_sync_save_pass(VaultSyncPass &pass,
    const VaultSyncPendingSaves &pending_tracking_saves, std::int32_t deletions,
    std::int32_t skipped, bool replan_needed, bool stop_after_action,
    std::int64_t apply_elapsed_ms)
{
    // A cancel asked for during the last action still keeps the batch unwritten.
    if (pass.cancel_requested() || !pass.wait_until_allowed())
        return pass.cancelled_result();
    // This point lies between the applied actions and the write of their rows, so a test can stop
    // where the two disagree.
    agent_detail::agent_test_crash_point("vault_sync.pass.before_save");
    if (!pending_tracking_saves.empty()) {
        QString error;
        // The store pulls rows through callbacks by index, which spares building one vector of
        // them all. Both callbacks refer to the caller's list, which must stay unchanged during
        // the call.
        if (!pass.store->save_vault_sync_items(pending_tracking_saves.size(),
                [&pending_tracking_saves](std::size_t i) { return pending_tracking_saves.at(i); },
                [&pending_tracking_saves](std::size_t i) { return pending_tracking_saves.refreshed_at(i); },
                &error))
            return pass.failed_result(
                vault_sync_fallback_error(error, save_text("Could not save Vault Sync state.")));
    }
    // Has to follow the save, because it reads the rows back from the store and fingerprints them.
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

    // Set only once the rows are written; the earlier returns leave through the cancelled or
    // failed result.
    result.ok = true;
    result.root = pass.root;
    result.deletions = deletions;
    result.skipped = skipped;
    result.deferred_uploads = pass.plan.deferred_uploads;
    result.vault_name_collision_skips = pass.plan.vault_name_collisions;
    result.deferred_downloads = pass.plan.deferred_downloads;
    // Stopping after an action leaves the rest of the plan undone, so it asks for another plan
    // too. Held uploads would then be planned again anyway and are not packed up.
    result.replan_requested = replan_needed || stop_after_action;
    if (!result.replan_requested)
        result.held_uploads = save_held_uploads(pass);
    result.local_files = static_cast<std::int32_t>(pass.local_files.size());
    result.local_dirs = static_cast<std::int32_t>(pass.local_dirs.size());
    result.remote_items = static_cast<std::int32_t>(pass.remote_nodes.size());
    // Duplicates go before the list is moved into the result; the clear then leaves the pass with
    // a list known to be empty.
    pass.watch_directories.removeDuplicates();
    result.watch_directories = std::move(pass.watch_directories);
    pass.watch_directories.clear();

    result.pass_elapsed_ms = pass.pass_timer.elapsed();
    pass.log_phase(QStringLiteral("worker_total"), result.pass_elapsed_ms,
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
