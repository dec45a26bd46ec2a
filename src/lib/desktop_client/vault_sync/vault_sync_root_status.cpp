/*
 * Turns the counters and flags of a sync pass into one status line and a "current" verdict. Counts
 * above zero, and the flags, append a phrase to a list in a fixed order. The verdict is simply
 * that the list stayed empty, so adding a phrase also means the folder is not current. Nothing is
 * kept between calls; the result depends on the input alone.
 */
#include "desktop_client/vault_sync/vault_sync_root_status.h"

#include <algorithm>

namespace vorlen::desktop::vault_sync {

QString vault_sync_current_text()
{
    return QStringLiteral("Vault Sync is current");
}

QString vault_sync_checking_again_text()
{
    return QStringLiteral("Checking again for changes made during the pass");
}

VaultSyncRootStatus vault_sync_root_status(const VaultSyncRootStatusInput &input)
{
    VaultSyncRootStatus status;
    QStringList &parts = status.parts;
    // Zero and negative counts add nothing, so they neither show in the text nor block "current".
    // The text needs a %1 for the count.
    const auto add = [&parts](std::int32_t count, const QString &text) {
        if (count > 0)
            parts.append(text.arg(count));
    };
    add(input.uploads_queued, QStringLiteral("%1 upload(s) queued"));
    add(input.downloads_queued, QStringLiteral("%1 download(s) queued"));
    // Handled apart from `add` because the noun changes with the count: 1 gives "1 folder tree
    // moved to Sync Trash", 2 gives "2 folder trees moved to Sync Trash".
    if (input.local_tree_trash_ops > 0) {
        parts.append(QStringLiteral("%1 %2 moved to Sync Trash")
                         .arg(QString::number(input.local_tree_trash_ops),
                             input.local_tree_trash_ops == 1 ? QStringLiteral("folder tree")
                                                             : QStringLiteral("folder trees")));
    }
    add(input.remote_authoritative_preserves,
        QStringLiteral("%1 local file(s) preserved in Sync Trash before Vault download"));
    add(input.other_deletions, QStringLiteral("%1 other delete(s) reconciled"));
    add(input.folder_deletions_pending_retry, QStringLiteral("%1 folder deletion(s) pending retry"));
    add(input.skipped, QStringLiteral("%1 item(s) skipped"));
    add(input.remaining, QStringLiteral("%1 item(s) remaining"));
    // Each of these is a version only on this disk, or a vault item this folder no longer
    // matches: never "current" while one stands.
    add(input.uploads_held_by_vault, QStringLiteral("%1 upload(s) waiting for the vault"));
    add(input.entries_waiting_for_vault, QStringLiteral("%1 item(s) waiting for the vault"));
    add(input.local_deletions_waiting,
        QStringLiteral("%1 local deletion(s) waiting for the vault"));
    add(input.refused_uploads,
        QStringLiteral("%1 file(s) not uploaded because the vault refused it"));
    add(input.name_skips, QStringLiteral("%1 item(s) skipped because of its name"));
    add(input.pending_delete_folder_entries,
        QStringLiteral("%1 item(s) inside a folder that waits in Vault Trash"));
    // The pass planned nothing for paths whose transfers still ran; they are planned later.
    add(input.unfinished_transfers, QStringLiteral("%1 transfer(s) still in progress"));
    // At most one of these two phrases appears, and either one blocks "current" even when every
    // count is zero.
    if (input.change_seen_while_running)
        parts.append(vault_sync_checking_again_text());
    else if (input.folder_not_looked_at)
        parts.append(QStringLiteral("Checking the folder again"));
    // Must follow the last append. With only skipped = 2 and remaining = 1 the text is "2 item(s)
    // skipped - 1 item(s) remaining".
    status.current = parts.isEmpty();
    status.text = status.current ? vault_sync_current_text() : parts.join(QStringLiteral(" - "));
    return status;
}

} // namespace vorlen::desktop::vault_sync
