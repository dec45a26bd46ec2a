/*
 * Carries out a sync plan action by action and holds the path, tracking-row and file-status
 * helpers used along the way. vault_sync_apply_plan resets the apply state, loads the folder
 * deletions already tracked, then alternates between the refreshed rows that are due and the next
 * action, which the dispatcher hands to its handler. A filled exit ends the pass at once; an empty
 * one means go on. Rows to save gather in the state's pending batch, which is not written here, so
 * a relocation can still drop the rows it has made stale.
 */
#include "desktop_agent/vault_sync/pass/vault_sync_worker_p.h"

#include "core/desktop_diagnostics.h"
#include "core/fmt_qt.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>

#include <sys/stat.h>

#include <optional>

namespace vorlen::desktop::vault_sync {

namespace {

QString vault_sync_apply_text(const char *text)
{
    return QCoreApplication::translate("QObject", text);
}

bool vault_sync_apply_is_folder_kind(const QString &kind)
{
    return kind.trimmed().toLower() == QStringLiteral("folder");
}

VaultSyncPhaseExit vault_sync_apply_dispatch(
    VaultSyncPass &pass, VaultSyncApplyState &apply, const Action &action)
{
    switch (action.kind) {
    case ActionKind::CreateLocalDirectory:
        return vault_sync_apply_create_local_dir(pass, apply, action);
    case ActionKind::CreateRemoteFolder:
        return vault_sync_apply_create_remote_dir(pass, apply, action);
    case ActionKind::DeleteRemote:
        return vault_sync_apply_remote_delete(pass, apply, action);
    case ActionKind::RenameRemote:
        return vault_sync_apply_remote_rename(pass, apply, action);
    case ActionKind::MoveRemote:
        return vault_sync_apply_remote_move(pass, apply, action);
    case ActionKind::SaveTracking:
        return vault_sync_apply_tracking_save(pass, apply, action.tracking_item);
    case ActionKind::Upload:
        return vault_sync_apply_upload(pass, apply, action);
    case ActionKind::Download:
        return vault_sync_apply_download(pass, apply, action);
    case ActionKind::RelocateLocal:
        return vault_sync_apply_remote_local_relocation(pass, apply, action);
    case ActionKind::TrashLocalFile:
        return vault_sync_apply_local_trash(pass, apply, action);
    case ActionKind::TrashLocalTree:
        return vault_sync_apply_local_tree_trash(pass, apply, action);
    case ActionKind::Skip:
        return vault_sync_apply_skip(pass, apply, action);
    }
    // A kind this version does not know changes nothing; it only counts towards progress.
    return std::nullopt;
}

} // namespace

// The id depends on nothing but the two trimmed ids, so a repeated replacement of the same object
// gets the same intent id: "r1" and " o7 " give "download_replacement:r1:o7".
QString vault_sync_download_replacement_intent_id(
    const QString &sync_root_id, const QString &object_id)
{
    // One substitution step, so a '%' inside the root id is never expanded again.
    return QStringLiteral("download_replacement:%1:%2")
        .arg(sync_root_id.trimmed(), object_id.trimmed());
}

void vault_sync_apply_skip_with(
    VaultSyncPass &pass, VaultSyncApplyState &apply, DesktopVaultSyncCondition condition)
{
    pass.result.conditions.push_back(std::move(condition));
    ++apply.skipped;
}

VaultSyncPhaseExit vault_sync_apply_plan(
    VaultSyncPass &pass, Plan &plan, VaultSyncApplyState &apply)
{
    const qsizetype total = plan.actions.size();
    const QString phase = vault_sync_apply_text("Applying sync plan");
    const QString detail = vault_sync_apply_text("Reconciling Vault and local changes");
    // The last argument is true just for an empty plan, because the action loop then sends no
    // report of its own.
    pass.report_progress(phase, detail, 0, total, total == 0);

    // A fresh state keeps counts, failed folders and pending rows of an earlier run out of this
    // one.
    apply = VaultSyncApplyState {};
    apply.replan_needed = plan.follow_up_requested;
    apply.apply_timer.start();
    std::size_t reserved = 0;
    // This sum is a capacity and not a row count: a SaveTracking row may be held back or written
    // at once instead of joining the batch.
    for (const Action &action : plan.actions) {
        if (action.kind == ActionKind::CreateRemoteFolder
            || action.kind == ActionKind::SaveTracking)
            ++reserved;
    }
    const std::vector<std::uint32_t> &positions = plan.tracking_save_positions;
    // Taken before the rows are moved away below. The smaller size wins, so 5 rows with 4
    // positions give 4 turns and no read past either list.
    const std::size_t row_count = std::min(std::size_t(plan.tracking_saves.size()), positions.size());
    // The refreshed rows stay where the plan made them: the batch names them in their turns.
    apply.pending_tracking_saves.hold_refreshed(std::move(plan.tracking_saves));
    apply.pending_tracking_saves.reserve(reserved + row_count);
    std::size_t next_row = 0;
    // The refreshed rows planned before action `before` take their turns.
    const auto apply_rows_up_to = [&](std::size_t before) -> VaultSyncPhaseExit {
        // Positions must ascend, as the loop stops at the first larger one. With 3 actions and
        // positions 0, 2, 3, the first row goes before action 0, the second before action 2 and
        // the third after the last action.
        for (; next_row < row_count && positions[next_row] <= before; ++next_row) {
            if (!pass.wait_until_allowed())
                return pass.cancelled_result();
            if (VaultSyncPhaseExit exit = vault_sync_apply_refreshed_save(pass, apply, next_row))
                return exit;
        }
        return std::nullopt;
    };

    // Deletions recorded by earlier passes are loaded before any action runs. The object id maps
    // to the deleted path, so a folder that comes back under another path can still be matched to
    // its deletion.
    for (const VaultSyncTrackedRow &row : std::as_const(pass.tracked_items)) {
        if (!pass.wait_until_allowed())
            return pass.cancelled_result();
        if (!row.deleted || !vault_sync_apply_is_folder_kind(row.object_kind()))
            continue;
        const QString path = normalize_relative_path(row.relative_path);
        apply.pending_folder_deletions.insert(path);
        const QString object_id = row.object_id.trimmed();
        if (!object_id.isEmpty())
            apply.pending_folder_deletion_paths.insert(object_id, path);
    }

    for (qsizetype i = 0; i < total; ++i) {
        if (VaultSyncPhaseExit exit = apply_rows_up_to(static_cast<std::size_t>(i)))
            return exit;
        if (!pass.wait_until_allowed())
            return pass.cancelled_result();
        const Action &action = plan.actions.at(i);
        if (pass.context.before_apply_action)
            pass.context.before_apply_action(action);
        // Asked again because the hook ran in between; a cancellation that arrives during it still
        // keeps the action from starting.
        if (!pass.wait_until_allowed())
            return pass.cancelled_result();
        if (VaultSyncPhaseExit exit = vault_sync_apply_dispatch(pass, apply, action))
            return exit;
        pass.report_progress(phase, detail, i + 1, total, false);
        // The stopping action is finished and reported by now. The actions after it are dropped,
        // and so are the refreshed rows whose turn had not come.
        if (apply.stop_after_action)
            break;
    }
    if (!apply.stop_after_action) {
        if (VaultSyncPhaseExit exit = apply_rows_up_to(static_cast<std::size_t>(total)))
            return exit;
    }
    // The rows were moved into the batch, so the positions no longer refer to anything in the
    // plan.
    plan.tracking_save_positions = {};
    return std::nullopt;
}

// Moves a path from one prefix to another on whole path segments: with "a/b" to "x", "a/b/c.md"
// becomes "x/c.md", while "a/bc" is returned as it was, merely normalized.
QString vault_sync_rebase_path(
    const QString &path, const QString &old_prefix, const QString &new_prefix)
{
    const QString normalized = normalize_relative_path(path);
    const QString from = normalize_relative_path(old_prefix);
    const QString to = normalize_relative_path(new_prefix);
    if (normalized == from)
        return to;
    if (!from.isEmpty() && normalized.startsWith(from + QLatin1Char('/')))
        return to + normalized.mid(from.size());
    return normalized;
}

// Takes the first id that is not blank from the action, its remote item and its tracking row, in
// that order. The result is empty when none has one, so callers must test it before comparing.
QString vault_sync_action_object_id(const Action &action)
{
    QString object_id = action.object_id.trimmed();
    if (object_id.isEmpty())
        object_id = action.remote_item.object_id.trimmed();
    if (object_id.isEmpty())
        object_id = action.tracking_item.object_id.trimmed();
    return object_id;
}

// Works out what a relocation does to the tracked rows without writing anything: the caller gets
// the old paths to remove and the rows to save in their place.
VaultSyncRelocatedTracking vault_sync_rewrite_relocated_tracking(
    const VaultSyncTrackedTable &tracked_items, const Action &action,
    const QString &new_parent_object_id, std::int32_t metadata_generation, std::int64_t now_seconds)
{
    VaultSyncRelocatedTracking out;
    const QString source = normalize_relative_path(action.source_relative_path);
    const QString source_local = normalize_relative_path(action.source_local_relative_path);
    const QString object_id = vault_sync_action_object_id(action);
    for (const VaultSyncTrackedRow &row : tracked_items) {
        const QString row_local = row.local_relative_path().trimmed().isEmpty()
            ? row.relative_path
            : row.local_relative_path();
        // A folder takes along the rows below its vault path or its local path, as the two can
        // differ. A file is matched by object id alone, and without an id no row is selected.
        const bool selected = action.is_folder
            ? (vault_sync_tracking_path_in_subtree(row.relative_path, source)
                || vault_sync_tracking_path_in_subtree(row.local_relative_path(), source_local))
            : (!object_id.isEmpty() && row.object_id.trimmed() == object_id);
        if (!selected)
            continue;
        out.removed_paths.append(normalize_relative_path(row.relative_path));
        DesktopVaultSyncItem copy = row.item();
        copy.relative_path
            = vault_sync_rebase_path(row.relative_path, source, action.relative_path);
        copy.local_relative_path
            = vault_sync_rebase_path(row_local, source_local, action.local_relative_path);
        // The moved object itself takes the new parent, version and file details. Rows below a
        // moved folder keep theirs, because their own parent object has not changed.
        if (!object_id.isEmpty() && row.object_id.trimmed() == object_id) {
            copy.parent_object_id = new_parent_object_id;
            // A move of ours keeps the planner's version: a revision not downloaded yet stays to come.
            const bool outbound = action.kind == ActionKind::RenameRemote || action.kind == ActionKind::MoveRemote;
            // With tracked version 4 and remote version 6, our own rename stores 4, so 6 still
            // counts as new. A tracked version below 1 has nothing to keep and gives way to the
            // remote one.
            copy.object_version = outbound && action.tracking_item.object_version >= 1
                ? action.tracking_item.object_version
                : action.remote_item.object_version;
            copy.metadata_generation = metadata_generation;
            copy.local_fingerprint = action.tracking_item.local_fingerprint;
            copy.local_size = action.tracking_item.local_size;
            copy.local_last_modified_ms = action.tracking_item.local_last_modified_ms;
            copy.local_change_stamp = action.tracking_item.local_change_stamp;
            copy.local_native_identity = action.destination_native_identity;
        }
        copy.local_missing_since_ms = 0;
        copy.deleted = false;
        copy.conflict = false;
        copy.updated_at = now_seconds;
        out.relocated_rows.push_back(std::move(copy));
    }
    // Empty paths and repeats go, and the first-seen order stays: "a", "", "a", "a/b" becomes "a",
    // "a/b".
    QStringList unique;
    QSet<QString> seen;
    for (const QString &path : std::as_const(out.removed_paths)) {
        if (path.isEmpty() || seen.contains(path))
            continue;
        seen.insert(path);
        unique.append(path);
    }
    out.removed_paths = unique;
    return out;
}

void vault_sync_filter_pending_saves_after_relocation(
    VaultSyncApplyState &apply, const QStringList &removed_paths, const QString &object_id)
{
    const QSet<QString> removed(removed_paths.cbegin(), removed_paths.cend());
    const QString id = object_id.trimmed();
    // Rows queued before the relocation would bring the old path back when the batch is saved. A
    // blank id is left out of the match, or it would drop all rows that have no id.
    apply.pending_tracking_saves.erase_if([&](const VaultSyncPendingSaveKey &row) {
        return removed.contains(normalize_relative_path(row.relative_path))
            || (!id.isEmpty() && row.object_id.trimmed() == id);
    });
}

void vault_sync_retain_folder_deletion(
    VaultSyncPass &pass, VaultSyncApplyState &apply, const QString &path)
{
    const QString normalized = normalize_relative_path(path);
    // The set makes the counter count paths: holding the same folder deletion back twice in one
    // apply run adds 1.
    if (normalized.isEmpty() || apply.retained_folder_deletions.contains(normalized))
        return;
    apply.retained_folder_deletions.insert(normalized);
    ++pass.result.tombstones_retained;
}

std::optional<VaultSyncRegularFileStatus> vault_sync_regular_file_status(const QString &path)
{
    struct stat status
    {
    };
    // lstat does not follow a symbolic link, so a link to a regular file is refused just like a
    // directory or a missing path.
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &status) != 0
        || !S_ISREG(status.st_mode))
        return std::nullopt;
    // The time is cut to whole milliseconds: 12 s and 345678901 ns give 12345.
    return VaultSyncRegularFileStatus{static_cast<std::int64_t>(status.st_size),
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000
            + static_cast<std::int64_t>(status.st_mtim.tv_nsec) / 1000000,
        desktop_upload_source_stamp_of(status.st_ctim)};
}

QString vault_sync_regular_file_fingerprint(const QString &path)
{
    const std::optional<VaultSyncRegularFileStatus> status = vault_sync_regular_file_status(path);
    return status ? local_fingerprint(status->size, status->last_modified_ms) : QString();
}

bool vault_sync_regular_file_agrees(const QString &path, const DesktopVaultSyncItem &row)
{
    const std::optional<VaultSyncRegularFileStatus> status = vault_sync_regular_file_status(path);
    if (!status)
        return false;
    const QString fingerprint = local_fingerprint(status->size, status->last_modified_ms);
    // The stamp comes from the change time, which also moves when a file is rewritten and its
    // modification time is set back. A row with stamp 0 has none to compare, so size and
    // modification time decide.
    return !fingerprint.isEmpty() && fingerprint == row.local_fingerprint
        && (row.local_change_stamp == 0 || status->change_stamp == row.local_change_stamp);
}

std::int64_t vault_sync_regular_file_change_stamp(const QString &path)
{
    const std::optional<VaultSyncRegularFileStatus> status = vault_sync_regular_file_status(path);
    // 0 stands for "no stamp" here too, matching what a tracked row without one holds.
    return status ? status->change_stamp : 0;
}

bool vault_sync_path_holds_other_kind(const QString &path, bool deleted_is_folder)
{
    struct stat status
    {
    };
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return false;
    // Asks for the opposite kind and not merely for a different one: a symbolic link or a missing
    // path gives false in both cases.
    return deleted_is_folder ? S_ISREG(status.st_mode) : S_ISDIR(status.st_mode);
}

} // namespace vorlen::desktop::vault_sync
