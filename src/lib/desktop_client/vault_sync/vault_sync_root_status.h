#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

namespace vorlen::desktop::vault_sync {

// What a root's last pass left and what of the root still waits, by cause. Every count is of
// the root alone; a count below 0 counts as 0.
struct VaultSyncRootStatusInput
{
    // What the pass did or queued, as its summary tells it.
    std::int32_t uploads_queued = 0;
    std::int32_t downloads_queued = 0;
    std::int32_t local_tree_trash_ops = 0;
    std::int32_t remote_authoritative_preserves = 0;
    // Deletions besides the folder trees moved to Sync Trash.
    std::int32_t other_deletions = 0;
    std::int32_t folder_deletions_pending_retry = 0;
    std::int32_t skipped = 0;
    // Planned beyond this pass's batch, for later batches.
    std::int32_t remaining = 0;

    // What waits, from state.
    // Transfer rows of the root queued, running, paused or held before this pass queued any.
    std::int32_t unfinished_transfers = 0;
    // Edits the vault refused as changed (409) that no pass has offered again since, whether
    // or not their back-off has run out.
    std::int32_t uploads_held_by_vault = 0;
    // Local entries neither in step with a live vault item (nor an unchanged copy of one in
    // Vault Trash) nor in hand by the pass: nothing else here explains them.
    std::int32_t entries_waiting_for_vault = 0;
    // Tracked items gone from the folder whose vault item is still live: a deletion waiting
    // out its grace before it goes to Vault Trash.
    std::int32_t local_deletions_waiting = 0;
    // Files whose bytes the vault refused for good (not a 409); the review lists each.
    std::int32_t refused_uploads = 0;
    // Entries held back because their name meets another's in the vault folder.
    std::int32_t name_skips = 0;
    // New or changed entries at or below a folder that waits in Vault Trash.
    std::int32_t pending_delete_folder_entries = 0;
    // A change was seen in the folder while the pass ran: the next pass looks at it.
    bool change_seen_while_running = false;
    // The pass ended before it looked at the whole folder; the next one does.
    bool folder_not_looked_at = false;
};

struct VaultSyncRootStatus
{
    bool current = false;
    // One part a cause, in the order the user reads them.
    QStringList parts;
    // "Vault Sync is current", or the parts joined with " - ".
    QString text;
};

// The root's status from what it holds and what waits: current only when nothing waits.
[[nodiscard]] VaultSyncRootStatus vault_sync_root_status(const VaultSyncRootStatusInput &input);

// The text a root shows once nothing of it waits.
[[nodiscard]] QString vault_sync_current_text();

// The part a change seen while a pass ran adds to the status.
[[nodiscard]] QString vault_sync_checking_again_text();

} // namespace vorlen::desktop::vault_sync
