#include "desktop_agent/vault_sync/pass/vault_sync_worker_p.h"

#include "core/desktop_diagnostics.h"
#include "core/fmt_qt.h"
#include "vault_sync_planner/vault_sync_planner.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>

#include <array>
#include <atomic>
#include <optional>
#include <thread>

namespace vorlen::desktop::vault_sync {

namespace {

// One counter per action kind, in the kinds' numbering.
struct PlanCounts
{
    std::array<std::int32_t, 12> by_kind{};
    std::int32_t remote_authoritative_preserves = 0;

    [[nodiscard]] std::int32_t of(ActionKind kind) const
    {
        return by_kind[static_cast<std::size_t>(kind)];
    }
};

// From this many entries on the names are matched side by side.
constexpr qsizetype kPlanParallelNames = 4096;
// From this many scanned files on their identities wait in a file while the planner runs.
constexpr qsizetype kPlanIdentitiesAsideFrom = 2000;

} // namespace

// Both stay until the pass ends, and a folder in step would keep each name twice. Nearly every
// scanned name is read from its path's tail and keeps no text to share: only the rare one kept as
// its own text is looked up.
void vault_sync_share_local_names(VaultSyncPass &pass)
{
    if (pass.local_names_shared)
        return;
    pass.local_names_shared = true;
    for (QList<LocalNode> *nodes : {&pass.local_dirs, &pass.local_files}) {
        LocalNode *const entries = nodes->data();
        planner::for_each_slice(nodes->size(), [&](qsizetype begin, qsizetype end) {
            for (qsizetype i = begin; i < end; ++i) {
                LocalNode &local = entries[i];
                if (!local.holds_name_text())
                    continue;
                const auto remote = pass.remote_nodes.constFind(local.relative_path());
                if (remote != pass.remote_nodes.cend() && remote->name == local.name())
                    local.set_name(remote->name);
            }
        }, kPlanParallelNames);
    }
}

namespace {

void plan_fill_input(VaultSyncPass &pass)
{
    const VaultSyncWorkerContext &context = pass.context;
    PlanInput &in = pass.plan_input;
    in = PlanInput{};
    in.sync_root_id = pass.root.sync_root_id;
    in.local_root_path = pass.root.local_path;
    in.remote_root_object_id = pass.remote_root_object_id;
    in.read_only = pass.root.read_only;
    in.local_directories = pass.local_dirs;
    in.local_files = pass.local_files;
    in.remote_nodes = pass.remote_nodes;
    in.remote_folder_ids = pass.remote_folder_ids;
    in.tombstones = pass.remote_tombstones;
    in.pending_delete_roots = pass.pending_delete_roots;
    in.pending_delete_root_ids = pass.pending_delete_root_ids;
    in.tracked_items = pass.tracked_items;
    in.active_transfer_paths = context.active_transfer_paths;
    in.refused_uploads = context.refused_upload_fingerprints;
    in.download_replacement_object_ids = pass.download_replacement_object_ids;
    // Intents recovery left standing (committed Vault Trash, download replacements) keep their
    // objects out of every relocation and deletion the planner would otherwise make of them.
    in.pending_intent_object_ids = pass.pending_intent_object_ids;
    in.content_matches = pass.content_matches;
    in.content_differs = pass.content_differs;
    in.content_compare_failures = pass.content_failures;
    in.case_insensitive = pass.policy.case_insensitive;
    in.path_platform = pass.policy.platform;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    in.batch_stamp = now.toString(QStringLiteral("yyyyMMdd-HHmmss"));
    in.now_seconds = now.toSecsSinceEpoch();
    in.now_ms = now.toMSecsSinceEpoch();
    in.action_budget = context.transfer_admission_limit;
    in.tombstone_protocol_version = pass.snapshot.tombstone_protocol_version;
    in.mutation_protocol_version = pass.snapshot.sync_mutation_protocol_version;
    in.restore_local_deletes = context.restore_local_deletes;
    in.remote_delete_reconcile = context.remote_delete_reconcile;
    in.transfer_queue_idle = context.transfer_queue_empty;
    // What the budget leaves out goes out in later batches without a pass of its own.
    in.keep_deferred_uploads = in.action_budget >= 0;
    in.tracking_saves_apart = true;
}

} // namespace

VaultSyncPhaseExit vault_sync_restore_plan_envelopes(VaultSyncPass &pass)
{
    if (pass.envelope_texts.restore(pass.plan))
        return std::nullopt;
    VF_LOG_WARNING("desktop_vault_sync plan_envelopes_unreadable sync_root_fp={} actions={}",
        diagnostic_fingerprint(pass.root.sync_root_id), pass.plan.actions.size());
    return pass.failed_result(
        QCoreApplication::translate("QObject", "Could not read Vault metadata for the plan."));
}

VaultSyncPhaseExit vault_sync_plan_changes(VaultSyncPass &pass)
{
    if (!pass.wait_until_allowed())
        return pass.cancelled_result();
    vault_sync_share_local_names(pass);
    plan_fill_input(pass);
    // Only the apply phase and the save of held uploads read the scan's index by path again, and
    // only for a plan with actions or held uploads (a pass whose transfer queue is full holds
    // every upload and may have no action at all): it goes while the planner builds its own,
    // when the pass holds the most, and is made again from the same lists once a plan needs it.
    pass.local_nodes_by_path = {};
    // The planner reads none of the scan's identities of the files: from a few thousand files
    // on they wait in a file while it plans, written by a helper so that planning does not wait
    // for the disk. The folder's text is made before the helper starts.
    const QString aside_folder = pass.context.aside_folder();
    std::atomic_bool identities_aside = false;
    std::optional<std::jthread> setting_aside;
    if (pass.scan_source_identities.size() >= kPlanIdentitiesAsideFrom && !aside_folder.isEmpty())
        setting_aside.emplace([&identities = pass.scan_source_identities, &identities_aside, &aside_folder] {
            identities_aside = identities.set_aside(aside_folder);
        });
    QElapsedTimer planning;
    planning.start();
    pass.plan = plan_sync(pass.plan_input);
    setting_aside.reset();
    if (identities_aside && !pass.scan_source_identities.bring_back()) {
        VF_LOG_WARNING("desktop_vault_sync plan_identities_unreadable sync_root_fp={}",
            diagnostic_fingerprint(pass.root.sync_root_id));
        return pass.failed_result(
            QCoreApplication::translate("QObject", "Could not open Vault Sync state."));
    }
    // The plan's items carry their whole envelopes again, as the snapshot sent them.
    if (VaultSyncPhaseExit exit = vault_sync_restore_plan_envelopes(pass))
        return exit;
    if (!pass.wait_until_allowed())
        return pass.cancelled_result();

    PlanCounts counts;
    for (const Action &action : pass.plan.actions) {
        if (!pass.wait_until_allowed())
            return pass.cancelled_result();
        const auto kind = static_cast<std::int32_t>(action.kind);
        if (kind < 0 || kind >= static_cast<std::int32_t>(counts.by_kind.size()))
            continue;
        counts.by_kind[static_cast<std::size_t>(kind)] += 1;
        if (action.kind == ActionKind::Download && action.remote_authoritative)
            counts.remote_authoritative_preserves += 1;
    }
    std::int32_t tracked_file_items = 0;
    for (const VaultSyncTrackedRow &row : std::as_const(pass.tracked_items)) {
        if (!pass.wait_until_allowed())
            return pass.cancelled_result();
        if (row.object_kind().trimmed().toLower() == QLatin1String("file"))
            tracked_file_items += 1;
    }
    const auto saves_apart = static_cast<std::int32_t>(pass.plan.tracking_saves.size());
    pass.result.remote_deletes = counts.of(ActionKind::DeleteRemote);
    pass.result.tracked_file_items = tracked_file_items;

    VF_LOG_INFO("desktop_vault_sync worker_plan sync_root_fp={} actions={} read_only={} "
                "local_files={} "
                "local_dirs={} remote_items={} tracked_items={} tracked_file_items={} uploads={} "
                "downloads={} local_trashes={} local_tree_trashes={} "
                "remote_authoritative_preserves={} remote_deletes={} remote_renames={} "
                "remote_moves={} create_local_dirs={} create_remote_dirs={} tracking_saves={} "
                "skips={} remote_local_relocations={} deferred_uploads={} deferred_downloads={} "
                "metadata_unreadable={} remote_delete_reconcile={}",
        diagnostic_fingerprint(pass.root.sync_root_id), pass.plan.actions.size(),
        pass.root.read_only,
        pass.plan_input.local_files.size(), pass.plan_input.local_directories.size(),
        pass.plan_input.remote_nodes.size(), pass.tracked_items.size(), tracked_file_items,
        counts.of(ActionKind::Upload), counts.of(ActionKind::Download),
        counts.of(ActionKind::TrashLocalFile), counts.of(ActionKind::TrashLocalTree),
        counts.remote_authoritative_preserves, counts.of(ActionKind::DeleteRemote),
        counts.of(ActionKind::RenameRemote), counts.of(ActionKind::MoveRemote),
        counts.of(ActionKind::CreateLocalDirectory), counts.of(ActionKind::CreateRemoteFolder),
        counts.of(ActionKind::SaveTracking) + saves_apart, counts.of(ActionKind::Skip),
        counts.of(ActionKind::RelocateLocal), pass.plan.deferred_uploads,
        pass.plan.deferred_downloads, pass.result.metadata_unreadable,
        pass.context.remote_delete_reconcile);
    pass.log_phase(QStringLiteral("planning"), planning.elapsed(),
        QStringLiteral("actions=%1 uploads=%2 downloads=%3 saves=%4 skips=%5 saves_as_numbers=%6")
            .arg(pass.plan.actions.size())
            .arg(counts.of(ActionKind::Upload))
            .arg(counts.of(ActionKind::Download))
            .arg(counts.of(ActionKind::SaveTracking) + saves_apart)
            .arg(counts.of(ActionKind::Skip))
            .arg(pass.plan.tracking_saves.numbered_count()));
    VaultSyncPhaseExit exit = vault_sync_check_safety(pass);
    if (!exit)
        vault_sync_count_waiting_entries(pass);
    if (!exit && (!pass.plan.actions.isEmpty() || !pass.plan.deferred_upload_list.empty()))
        pass.local_nodes_by_path = vault_sync_index_local_nodes(&pass.local_dirs, &pass.local_files);
    return exit;
}

} // namespace vorlen::desktop::vault_sync
