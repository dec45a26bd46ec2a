#include "desktop_agent/vault_sync/pass/vault_sync_worker_p.h"

#include "core/desktop_diagnostics.h"
#include "vault_sync_planner/vault_sync_planner.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <cstdint>
#include <vector>

// What of the folder is not in step once the plan is made, apart from what the plan itself
// takes in hand: the root's status is built from this, never from the absence of work.
namespace vorlen::desktop::vault_sync {

namespace {

bool is_folder_kind(const QString &kind)
{
    return kind.trimmed().compare(QLatin1String("folder"), Qt::CaseInsensitive) == 0;
}

// An action that settles what lies below its path as well as the path itself.
bool covers_subtree(ActionKind kind)
{
    switch (kind) {
    case ActionKind::DeleteRemote:
    case ActionKind::RenameRemote:
    case ActionKind::MoveRemote:
    case ActionKind::RelocateLocal:
    case ActionKind::TrashLocalTree:
    case ActionKind::Skip:
        return true;
    default:
        return false;
    }
}

class Coverage
{
public:
    // From here on a path that is a tracked row's local path (a key of `rows`) is held as a mark
    // of that row, not as a text: the pass that confirms a first sync's uploads saves every row.
    void mark_rows_of(const QHash<QString, qsizetype> *rows, qsizetype row_count)
    {
        rows_ = rows;
        marked_rows_.assign(static_cast<std::size_t>(std::max<qsizetype>(row_count, 0)), 0);
    }
    void add(const QString &path, bool subtree)
    {
        const QString normalized = normalize_relative_path(path);
        if (normalized.isEmpty())
            return;
        if (subtree)
            subtrees_.insert(normalized);
        if (const qsizetype row = row_of(normalized); row >= 0) {
            marked_rows_[static_cast<std::size_t>(row)] = 1;
            any_marked_ = true;
            return;
        }
        paths_.insert(normalized);
    }
    [[nodiscard]] bool covers(const QString &path) const
    {
        if (paths_.contains(path))
            return true;
        if (any_marked_) {
            if (const qsizetype row = row_of(path); row >= 0 && marked_rows_[static_cast<std::size_t>(row)])
                return true;
        }
        for (QString at = parent_relative_path(path); !at.isEmpty(); at = parent_relative_path(at)) {
            if (subtrees_.contains(at))
                return true;
        }
        return false;
    }

private:
    [[nodiscard]] qsizetype row_of(const QString &path) const
    {
        if (rows_ == nullptr)
            return -1;
        const auto found = rows_->constFind(path);
        return found != rows_->cend() && static_cast<std::size_t>(*found) < marked_rows_.size() ? *found : -1;
    }

    QSet<QString> paths_;
    QSet<QString> subtrees_;
    const QHash<QString, qsizetype> *rows_ = nullptr;
    std::vector<char> marked_rows_;
    bool any_marked_ = false;
};

bool below_any(const QString &path, const QSet<QString> &folders)
{
    if (folders.isEmpty())
        return false;
    for (QString at = path; !at.isEmpty(); at = parent_relative_path(at)) {
        if (folders.contains(at))
            return true;
    }
    return false;
}

} // namespace

void vault_sync_count_waiting_entries(VaultSyncPass &pass)
{
    const Plan &plan = pass.plan;
    QHash<QString, qsizetype> rows_by_local_path;
    rows_by_local_path.reserve(pass.tracked_items.size());
    for (qsizetype i = 0; i < pass.tracked_items.size(); ++i) {
        const VaultSyncTrackedRow &row = pass.tracked_items.at(i);
        if (!row.deleted)
            rows_by_local_path.insert(normalize_relative_path(row.local_relative_path()), i);
    }

    // What the plan takes in hand: done by this pass, or queued as a transfer whose row keeps
    // the root from being current until it ends. A skip is reported and counted as one.
    Coverage handled;
    handled.mark_rows_of(&rows_by_local_path, pass.tracked_items.size());
    Coverage handled_besides_row_saves;
    VaultSyncWorkerResult &result = pass.result;
    for (const Action &action : plan.actions) {
        // Held back because the vault holds its name and another's as one: a cause of its own.
        if (action.kind == ActionKind::Skip
            && action.reason == QLatin1String("vault-name-collision"))
            ++result.name_skips;
        const bool subtree = covers_subtree(action.kind);
        for (const QString *path : {&action.relative_path, &action.local_relative_path,
                 &action.source_relative_path, &action.source_local_relative_path}) {
            handled.add(*path, subtree);
            if (action.kind != ActionKind::SaveTracking)
                handled_besides_row_saves.add(*path, subtree);
        }
        for (const RemoteRelocationManifestEntry &entry : action.relocation_manifest) {
            for (const QString *path : {&entry.source_relative_path,
                     &entry.source_local_relative_path, &entry.destination_relative_path,
                     &entry.destination_local_relative_path}) {
                handled.add(*path, entry.is_folder);
                handled_besides_row_saves.add(*path, entry.is_folder);
            }
        }
    }
    for (qsizetype i = 0; i < plan.tracking_saves.size(); ++i) {
        handled.add(plan.tracking_saves.relative_path(i), false);
        handled.add(plan.tracking_saves.local_relative_path(i), false);
    }
    for (const DeferredUpload &upload : plan.deferred_upload_list) {
        handled.add(upload.relative_path, false);
        handled.add(upload.local_relative_path, false);
    }

    QSet<QString> trashed_folders;
    for (const PendingDeleteRoot &root : std::as_const(pass.pending_delete_roots))
        trashed_folders.insert(normalize_relative_path(root.relative_path));

    const VaultSyncWorkerContext &context = pass.context;
    // In step: tracked with the synced fingerprint on disk and a live vault item, or an
    // unchanged copy of a vault item in Vault Trash ("deleted elsewhere, kept here").
    const auto in_step = [&](const LocalNode &local) {
        const auto found = rows_by_local_path.constFind(local.relative_path());
        if (found == rows_by_local_path.cend())
            return false;
        const VaultSyncTrackedRow &row = pass.tracked_items.at(*found);
        if (local.is_directory != is_folder_kind(row.object_kind()))
            return false;
        if (!local.is_directory && !local.unchanged_since(row))
            return false;
        const QString remote_path = normalize_relative_path(row.relative_path);
        // The tree leaves out what waits in Vault Trash; its tops are listed apart.
        if (pass.pending_delete_root_ids.contains(row.object_id.trimmed())
            || below_any(remote_path, trashed_folders))
            return true;
        const auto remote = pass.remote_nodes.constFind(remote_path);
        if (remote == pass.remote_nodes.cend()
            || remote->item->object_id.trimmed() != row.object_id.trimmed())
            return false;
        if (remote->item->is_pending_delete)
            return true;
        return local.is_directory || remote->item->object_version == row.object_version;
    };

    // Each entry is judged side by side, reading only; the counts and the log lines then follow
    // in the lists' order. Which row each entry's path names stands in for a set of the paths.
    enum class Verdict : std::uint8_t { Settled, RefusedCounted, RefusedHeld, Waiting };
    struct Judged
    {
        qsizetype row = -1;
        Verdict verdict = Verdict::Settled;
    };
    std::vector<char> row_listed(static_cast<std::size_t>(pass.tracked_items.size()), 0);
    for (const QList<LocalNode> *nodes : {&pass.local_dirs, &pass.local_files}) {
        std::vector<Judged> judged(static_cast<std::size_t>(nodes->size()));
        planner::for_each_slice(nodes->size(), [&](qsizetype begin, qsizetype end) {
            for (qsizetype i = begin; i < end; ++i) {
                const LocalNode &local = nodes->at(i);
                const QString &path = local.relative_path();
                Judged &out = judged[static_cast<std::size_t>(i)];
                const auto found = rows_by_local_path.constFind(path);
                if (found != rows_by_local_path.cend())
                    out.row = *found;
                if (in_step(local) || handled.covers(path)
                    || context.active_transfer_paths.contains(path))
                    continue;
                const auto refused = context.refused_upload_fingerprints.constFind(path);
                if (!local.is_directory && refused != context.refused_upload_fingerprints.cend()
                    && local.fingerprint_equals(*refused)) {
                    out.verdict = context.held_upload_paths.contains(path) ? Verdict::RefusedHeld
                                                                           : Verdict::RefusedCounted;
                    continue;
                }
                out.verdict = Verdict::Waiting;
            }
        });
        for (qsizetype i = 0; i < nodes->size(); ++i) {
            const Judged &entry = judged[static_cast<std::size_t>(i)];
            if (entry.row >= 0)
                row_listed[static_cast<std::size_t>(entry.row)] = 1;
            switch (entry.verdict) {
            case Verdict::Settled:
            case Verdict::RefusedHeld:
                // An edit held after a 409 is counted by the engine, which holds it.
                break;
            case Verdict::RefusedCounted:
                ++result.refused_uploads;
                break;
            case Verdict::Waiting:
                ++result.entries_waiting_for_vault;
                if (result.entries_waiting_for_vault <= 3)
                    VF_LOG_INFO("desktop_vault_sync entry_waiting sync_root_fp={} path_fp={} tracked={}",
                        diagnostic_fingerprint(pass.root.sync_root_id),
                        diagnostic_fingerprint(nodes->at(i).relative_path(), 12), entry.row >= 0);
                break;
            }
        }
    }

    // A tracked item gone from the folder while the vault still holds it live waits for its
    // deletion: the planner first notes it missing and sends it to Vault Trash only later.
    for (auto it = rows_by_local_path.cbegin(); it != rows_by_local_path.cend(); ++it) {
        if (row_listed[static_cast<std::size_t>(it.value())] || handled_besides_row_saves.covers(it.key()))
            continue;
        const VaultSyncTrackedRow &row = pass.tracked_items.at(it.value());
        const QString remote_path = normalize_relative_path(row.relative_path);
        const auto remote = pass.remote_nodes.constFind(remote_path);
        if (remote == pass.remote_nodes.cend()
            || remote->item->object_id.trimmed() != row.object_id.trimmed()
            || remote->item->is_pending_delete || below_any(remote_path, trashed_folders)
            || handled_besides_row_saves.covers(remote_path)
            || context.active_transfer_paths.contains(remote_path))
            continue;
        ++result.local_deletions_waiting;
    }
}

} // namespace vorlen::desktop::vault_sync
