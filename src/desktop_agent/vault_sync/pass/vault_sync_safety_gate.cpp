/*
 * Stops a sync pass whose scan found neither files nor folders although tracked rows exist, unless
 * the user has already answered for exactly this state. The state is condensed into a SHA-256
 * fingerprint of the reason, the root's ids and the tracked rows, and the answer is looked up in
 * the store under the sync root id and that fingerprint. "apply" lets the plan run, "revert" plans
 * again with local deletions restored, and anything else pauses the pass with an event to review.
 * After an applied pass has saved its rows, the carry step stores "apply" under the fingerprint of
 * the new rows, using the one the check left in the pass.
 */
#include "desktop_agent/vault_sync/pass/vault_sync_worker_p.h"

#include "core/desktop_diagnostics.h"
#include "core/fmt_qt.h"
#include "crypto_hash/digest.h"
#include "desktop_client/vault_sync/vault_sync_safety_event.h"
#include "vault_sync_planner/vault_sync_planner.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSet>

#include <algorithm>

namespace vorlen::desktop::vault_sync {

namespace {

// Part of the fingerprinted text, so changing this string makes every answer stored for it
// unfindable. It is also the one reason for which tracked rows are listed.
const QString kSafetyGateEmptyScanReason = QStringLiteral("empty-tracked-local-scan");

QString safety_gate_text(const char *text)
{
    return QCoreApplication::translate("QObject", text);
}

// Duplicates out (first occurrence kept), then a stable sort ignoring case.
QStringList safety_gate_distinct_sorted(const QStringList &values)
{
    // Only exact duplicates go, so names differing in case both stay: {"b", "A", "b", "a"} gives
    // {"A", "a", "b"}. Stability matters for such pairs, which compare equal and keep their
    // incoming order.
    QStringList out;
    QSet<QString> seen;
    for (const QString &value : values) {
        if (!seen.contains(value)) {
            seen.insert(value);
            out.append(value);
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const QString &a, const QString &b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    });
    return out;
}

// Gives one text line per row for the fingerprint and, if paths is not null, collects the
// normalized paths for display. A row with an empty path still gets a line but adds no path. For
// example, path "a/b.txt", id "o1", kind "File" and version 3 give "tracked:a/b.txt:o1:file:3".
QStringList safety_gate_tracked_lines(
    const QString &reason, const std::vector<DesktopVaultSyncItem> &tracked_items, QStringList *paths)
{
    QStringList lines;
    // For any other reason both outputs stay empty, and the fingerprint then rests on the root ids
    // and the file count alone.
    if (reason != kSafetyGateEmptyScanReason)
        return lines;
    for (const DesktopVaultSyncItem &row : tracked_items) {
        const QString rel = normalize_relative_path(row.relative_path);
        if (paths && !rel.isEmpty())
            paths->append(rel);
        // Path and id in one arg() so neither is read as a placeholder; kind and version then
        // take the lowest placeholders left, as stored decisions were keyed.
        lines.append(QStringLiteral("tracked:%1:%2:%3:%4")
                         .arg(rel, row.object_id.trimmed())
                         .arg(row.object_kind.trimmed().toLower())
                         .arg(row.object_version));
    }
    return lines;
}

// A row is covered when the plan itself trashes its local file, or a local tree that holds it by
// vault path or by local path. The local path is compared too because it can differ from the vault
// path.
bool safety_gate_covered(const VaultSyncTrackedRow &row, const QList<Action> &actions,
    const VaultSyncPass &pass, bool *cancelled)
{
    const QString rel = normalize_relative_path(row.relative_path);
    for (const Action &action : actions) {
        // Asked for each action because rows times actions can be a long search. The flag lets the
        // caller tell a cancel from a row that is simply not covered, since both return false.
        if (!pass.wait_until_allowed()) {
            *cancelled = true;
            return false;
        }
        if (action.kind == ActionKind::TrashLocalFile
            && normalize_relative_path(action.relative_path) == rel)
            return true;
        if (action.kind == ActionKind::TrashLocalTree
            && (vault_sync_tracking_path_in_subtree(row.relative_path, action.relative_path)
                || vault_sync_tracking_path_in_subtree(
                    row.local_relative_path(), action.local_relative_path)))
            return true;
    }
    return false;
}

// Kinds are trimmed and lowered before comparing, so "File" counts as well; folder rows do not.
int safety_gate_tracked_file_items(const std::vector<DesktopVaultSyncItem> &rows)
{
    return static_cast<int>(std::count_if(rows.begin(), rows.end(), [](const DesktopVaultSyncItem &row) {
        return row.object_kind.trimmed().toLower() == QLatin1String("file");
    }));
}

// Hashes the UTF-8 text into 64 lower-case hex digits. Both the check and the carry step go
// through here, so that a carried answer is found again by a later check.
QString safety_gate_fingerprint(const QString &reason, const DesktopVaultSyncRoot &root,
    const std::vector<DesktopVaultSyncItem> &tracked_items, int tracked_file_items)
{
    const QByteArray digest = crypto::sha256(
        vault_sync_safety_fingerprint_text(reason, root, tracked_items, tracked_file_items).toUtf8());
    return QString::fromLatin1(digest.toHex());
}

} // namespace

QString vault_sync_safety_fingerprint_text(const QString &reason, const DesktopVaultSyncRoot &root,
    const std::vector<DesktopVaultSyncItem> &tracked_items, int tracked_file_items)
{
    // The order and wording of these lines are part of the key of stored answers: a change here
    // gives the same state another hash, and the user is asked again. The rows follow sorted, so
    // the order in which the store returns them does not matter, except between lines that differ
    // only in case.
    QStringList text{
        QStringLiteral("reason:%1").arg(reason.trimmed()),
        QStringLiteral("sync_root:%1").arg(root.sync_root_id.trimmed()),
        QStringLiteral("workspace:%1").arg(root.workspace_id.trimmed()),
        QStringLiteral("vault:%1").arg(root.vault_id.trimmed()),
        QStringLiteral("scope:%1").arg(root.scope_object_id.trimmed()),
        QStringLiteral("tracked_file_items:%1").arg(tracked_file_items),
    };
    text.append(safety_gate_distinct_sorted(safety_gate_tracked_lines(reason, tracked_items, nullptr)));
    return text.join(QLatin1Char('\n'));
}

// Fills the event shown for review. Nothing is stored or changed here, and the counts are taken as
// the caller passes them.
DesktopVaultSyncSafetyEvent build_vault_sync_safety_event(const QString &reason,
    const DesktopVaultSyncRoot &root, const vault::VaultWorkspace &workspace,
    const std::vector<DesktopVaultSyncItem> &tracked_items, int local_files, int local_dirs,
    int remote_items, int planned_remote_deletions, int tracked_file_items)
{
    QStringList raw_paths;
    (void)safety_gate_tracked_lines(reason, tracked_items, &raw_paths);
    const QStringList paths = safety_gate_distinct_sorted(raw_paths);

    DesktopVaultSyncSafetyEvent event;
    event.pending = true;
    event.sync_root_id = root.sync_root_id.trimmed();
    event.workspace_id = root.workspace_id.trimmed();
    event.vault_id = root.vault_id.trimmed();
    event.scope_object_id = root.scope_object_id.trimmed();
    // A shared scope whose root names no scope object falls back to the workspace's root object.
    // The fingerprint below is still made from root itself, as in the carry step, so this fallback
    // does not alter the key.
    if (workspace.is_shared_scope && event.scope_object_id.isEmpty())
        event.scope_object_id = workspace.root_object_id;
    event.reason = reason.trimmed();
    event.fingerprint = safety_gate_fingerprint(reason, root, tracked_items, tracked_file_items);
    event.title = safety_gate_text("Review empty sync folder");
    event.message = safety_gate_text(
        "Vault Sync found no local files or folders, but this device has prior sync state. "
        "Inspect before continuing so existing Vault files are restored to the expected folder.");
    event.local_path = root.local_path;
    // Paths include tracked folders, while tracked_file_items is a count from the caller; the
    // larger one is reported. With 120 distinct paths and 80 files the count is 120, although only
    // the first 100 paths are listed below.
    event.affected_count = std::max(static_cast<int>(paths.size()), tracked_file_items);
    event.planned_remote_deletions = planned_remote_deletions;
    event.tracked_file_items = tracked_file_items;
    event.local_files = local_files;
    event.local_dirs = local_dirs;
    event.remote_items = remote_items;
    // The time stays out of the fingerprint, otherwise no two passes would produce the same key.
    event.created_at = QDateTime::currentSecsSinceEpoch();
    event.affected_paths = paths.mid(0, 100);
    return event;
}

// Tells whether a missing local file is accounted for by a download that replaces it. The row
// matches by its own object id or, if the vault now has another object at that path, by that
// object's id.
bool vault_sync_excused_by_download_replacement(const VaultSyncTrackedRow &row,
    const RemoteNodeTable &remote_nodes, const QSet<QString> &download_replacement_object_ids)
{
    // Deleted rows and folders are never excused, so a single one among the tracked rows keeps the
    // review.
    if (row.deleted || row.object_kind().trimmed().toLower() != QLatin1String("file"))
        return false;
    if (download_replacement_object_ids.contains(row.object_id.trimmed()))
        return true;
    const QString rel = normalize_relative_path(row.relative_path);
    const auto node = remote_nodes.constFind(rel);
    if (node == remote_nodes.cend()
        || !download_replacement_object_ids.contains(node->item->object_id))
        return false;
    // A row without a local path of its own lives at its vault path. The remote node must lead to
    // the same local place, or the download would not fill the gap this row leaves.
    const QString row_local = row.local_relative_path().trimmed().isEmpty()
        ? rel
        : normalize_relative_path(row.local_relative_path());
    return normalize_relative_path(node->local_relative_path) == row_local;
}

// Returns nothing when the pass may go on, and otherwise the cancelled or paused result that ends
// it. It must run before the actions are carried out, because it may replace pass.plan.
VaultSyncPhaseExit vault_sync_check_safety(VaultSyncPass &pass)
{
    const QList<Action> &actions = pass.plan.actions;
    const VaultSyncTrackedTable &tracked = pass.tracked_items;
    // A plan without actions changes nothing, so nothing is reviewed yet: the pass that plans
    // the first change asks. Pausing here would ask about a pass that can lose nothing.
    if (actions.isEmpty() && pass.plan.tracking_saves.empty())
        return std::nullopt;
    // True only if every tracked row is trashed locally by this very plan, in which case the empty
    // folder is already what the plan would produce. The loop stops at the first row that is not
    // covered.
    bool all_covered = !tracked.empty() && !actions.isEmpty();
    for (const VaultSyncTrackedRow &row : tracked) {
        if (!all_covered)
            break;
        if (!pass.wait_until_allowed())
            return pass.cancelled_result();
        bool cancelled = false;
        const bool covered = safety_gate_covered(row, actions, pass, &cancelled);
        if (cancelled)
            return pass.cancelled_result();
        all_covered = covered;
    }
    const qsizetype local_total = pass.local_files.size() + pass.local_dirs.size();
    // One file or folder found is enough to pass, and so is having no tracked rows, since then
    // nothing is known to be missing.
    if (local_total != 0 || tracked.empty() || all_covered)
        return std::nullopt;
    // Every row needs a replacing download; one row without it is enough to ask. With
    // pause_on_empty_scan off the gate lets the pass through without looking for an answer.
    const bool excused = std::all_of(tracked.begin(), tracked.end(), [&pass](const auto &row) {
        return vault_sync_excused_by_download_replacement(
            row, pass.remote_nodes, pass.download_replacement_object_ids);
    });
    if (excused || !pass.context.pause_on_empty_scan)
        return std::nullopt;

    std::vector<DesktopVaultSyncItem> tracked_rows;
    tracked_rows.reserve(static_cast<std::size_t>(tracked.size()));
    for (const VaultSyncTrackedRow &row : tracked)
        tracked_rows.push_back(row.item());
    const DesktopVaultSyncSafetyEvent event = build_vault_sync_safety_event(
        kSafetyGateEmptyScanReason, pass.root, pass.context.workspace, tracked_rows,
        static_cast<int>(pass.local_files.size()), static_cast<int>(pass.local_dirs.size()),
        static_cast<int>(pass.remote_nodes.size()), pass.result.remote_deletes,
        pass.result.tracked_file_items);
    const QString key = vault_sync_safety_decision_key(event.sync_root_id, event.fingerprint);
    // Stays empty if there is no key, no stored value or a read error. All of these end in the
    // pause below, so a failed read never counts as consent.
    QString decision;
    QString error;
    if (!key.isEmpty()) {
        if (const std::optional<QString> stored = pass.store->setting(key, &error))
            decision = stored->trimmed().toLower();
    }
    if (!error.trimmed().isEmpty())
        VF_LOG_WARNING(
            "desktop_vault_sync safety_decision_read_failed sync_root_fp={} fingerprint={} "
            "error={}",
            diagnostic_fingerprint(pass.root.sync_root_id), event.fingerprint, error.trimmed());
    if (decision == QLatin1String("apply")) {
        VF_LOG_INFO(
            "desktop_vault_sync safety_decision_apply sync_root_fp={} reason={} fingerprint={}",
            diagnostic_fingerprint(pass.root.sync_root_id), event.reason, event.fingerprint);
        // Left for vault_sync_carry_safety_decision, which does nothing while this is empty.
        pass.applied_safety_fingerprint = event.fingerprint;
        return std::nullopt;
    }
    if (decision == QLatin1String("revert")) {
        VF_LOG_INFO(
            "desktop_vault_sync safety_decision_revert sync_root_fp={} reason={} fingerprint={}",
            diagnostic_fingerprint(pass.root.sync_root_id), event.reason, event.fingerprint);
        // Only this pass restores what the folder lost; the stored setting stays as it is.
        pass.plan_input.restore_local_deletes = true;
        // The actions planned before are dropped as a whole. The envelopes have to be restored for
        // the new plan, and a failure there ends the pass.
        pass.plan = plan_sync(pass.plan_input);
        if (VaultSyncPhaseExit exit = vault_sync_restore_plan_envelopes(pass))
            return exit;
        // The count was made for the dropped plan and must not be reported for the new one.
        pass.result.remote_deletes = 0;
        return std::nullopt;
    }
    VF_LOG_WARNING("desktop_vault_sync safety_pause sync_root_fp={} reason={} fingerprint={} "
                   "local_files={} local_dirs={} tracked_items={} tracked_file_items={} "
                   "remote_deletes={} remote_items={}",
        diagnostic_fingerprint(pass.root.sync_root_id), event.reason, event.fingerprint,
        pass.local_files.size(), pass.local_dirs.size(), tracked.size(),
        pass.result.tracked_file_items, pass.result.remote_deletes, pass.remote_nodes.size());
    // The event leaves with the result, so the review can show the fingerprint under which the
    // answer has to be stored.
    pass.result.safety_event = event;
    return pass.paused_failure(event.message);
}

void vault_sync_carry_safety_decision(VaultSyncPass &pass)
{
    // The deletions the user let go ahead take several passes (first sightings saved, then one
    // Vault Trash per pass), and the saves change the tracked rows the review's fingerprint
    // covers. The answer stays with what this pass left, so that it is not asked again, as long
    // as every row left belongs to an item the user answered for.
    if (pass.applied_safety_fingerprint.isEmpty())
        return;
    QString error;
    // Read back from the store rather than taken from the pass, so the saves of this pass must
    // already be written.
    const std::vector<DesktopVaultSyncItem> rows
        = pass.store->vault_sync_items(pass.root.sync_root_id, &error);
    if (!error.trimmed().isEmpty()) {
        VF_LOG_WARNING("desktop_vault_sync safety_decision_carry_failed sync_root_fp={} error={}",
            diagnostic_fingerprint(pass.root.sync_root_id), error.trimmed());
        return;
    }
    // With no rows left the next check passes on its own, so there is no answer to keep.
    if (rows.empty())
        return;
    // Object ids known when the pass began. One stored row with an id outside this set ends the
    // carry, and the next empty scan is then reviewed afresh.
    QSet<QString> answered;
    for (const VaultSyncTrackedRow &row : std::as_const(pass.tracked_items))
        answered.insert(row.object_id.trimmed());
    for (const DesktopVaultSyncItem &row : rows) {
        if (!answered.contains(row.object_id.trimmed()))
            return;
    }
    // The next check computes its fingerprint with its own tracked file count, so the two counts
    // have to agree for the answer to be found.
    const QString fingerprint = safety_gate_fingerprint(kSafetyGateEmptyScanReason, pass.root,
        rows, safety_gate_tracked_file_items(rows));
    const QString key = vault_sync_safety_decision_key(pass.root.sync_root_id, fingerprint);
    // An unchanged fingerprint already has its answer stored, and without a key there is nowhere
    // to put one.
    if (fingerprint == pass.applied_safety_fingerprint || key.isEmpty())
        return;
    // A failed write is only logged and does not fail the pass. The cost is that the user may be
    // asked again.
    if (!pass.store->set_setting(key, QStringLiteral("apply"), &error)) {
        VF_LOG_WARNING("desktop_vault_sync safety_decision_carry_failed sync_root_fp={} error={}",
            diagnostic_fingerprint(pass.root.sync_root_id), error.trimmed());
        return;
    }
    VF_LOG_INFO("desktop_vault_sync safety_decision_carried sync_root_fp={} from={} fingerprint={}",
        diagnostic_fingerprint(pass.root.sync_root_id), pass.applied_safety_fingerprint,
        fingerprint);
}

} // namespace vorlen::desktop::vault_sync
