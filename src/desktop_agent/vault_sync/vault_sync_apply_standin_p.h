/*
 * Declares the state that the apply stages share and the helpers that move tracking rows to a new
 * path. Each stage takes the pass, the shared state and one action, and its exit must be looked
 * at, since a filled one ends the pass.
 */
#pragma once

// Temporary: the apply frame's declarations until its branch lands; replaced by the frame's own.

#include "desktop_agent/vault_sync/vault_sync_worker_p.h"

#include <QStringList>

#include <vector>

namespace vorlen::desktop::vault_sync {

// Collected across the actions of one plan; the pass hands these values to the save once the plan
// is applied.
struct VaultSyncApplyState
{
    std::vector<DesktopVaultSyncItem> pending_tracking_saves;
    std::int32_t deletions = 0;
    std::int32_t skipped = 0;
    bool stop_after_action = false;
    bool replan_needed = false;
};

struct VaultSyncRelocatedTracking
{
    // Rows under their new paths, ready to be saved.
    std::vector<DesktopVaultSyncItem> relocated_rows;
    // Normalized old paths without duplicates; the filter below needs them to find outdated
    // pending rows.
    QStringList removed_paths;
};

QString vault_sync_rebase_path(const QString &path, const QString &old_prefix, const QString &new_prefix);
QString vault_sync_action_object_id(const Action &action);
VaultSyncRelocatedTracking vault_sync_rewrite_relocated_tracking(
    const std::vector<DesktopVaultSyncItem> &tracked_items, const Action &action,
    const QString &new_parent_object_id, std::int32_t metadata_generation, std::int64_t now_seconds);
void vault_sync_filter_pending_saves_after_relocation(
    VaultSyncApplyState &apply, const QStringList &removed_paths, const QString &object_id);

[[nodiscard]] VaultSyncPhaseExit vault_sync_apply_create_remote_dir(
    VaultSyncPass &pass, VaultSyncApplyState &state, const Action &action);
[[nodiscard]] VaultSyncPhaseExit vault_sync_apply_remote_delete(
    VaultSyncPass &pass, VaultSyncApplyState &state, const Action &action);
[[nodiscard]] VaultSyncPhaseExit vault_sync_apply_remote_rename(
    VaultSyncPass &pass, VaultSyncApplyState &state, const Action &action);
[[nodiscard]] VaultSyncPhaseExit vault_sync_apply_remote_move(
    VaultSyncPass &pass, VaultSyncApplyState &state, const Action &action);

} // namespace vorlen::desktop::vault_sync
