/*
 * Makes the decisions the vault sync agent needs about its roots and its queued transfers, and
 * leaves acting on them to the caller. One group picks the roots that may run and the order they
 * run in; the other turns failed records into conditions, decides what becomes of restored ones
 * and sorts out repeated failures. A queue record counts as sync work when its batch id yields a
 * sync root id. Results depend on the arguments alone, except that the clock is read when no time
 * is passed.
 */
#include "desktop_client/vault_sync/vault_sync_agent_bootstrap.h"

#include "desktop_client/vault_sync/vault_sync_path_rules.h"

#include <QDateTime>
#include <QHash>
#include <QObject>

#include <algorithm>
#include <map>

namespace vorlen::desktop {

namespace {

// The resume id goes first because resume records are looked up by this value. A resume id of
// spaces with transfer id "t1" gives "t1"; the result is empty when both are blank.
QString record_transfer_id(const DesktopTransferQueueRecord &record)
{
    const QString resume_id = record.resume_id.trimmed();
    return resume_id.isEmpty() ? record.transfer_id.trimmed() : resume_id;
}

// Equal times fall back to the creation time, then to the queue id, so every run picks the
// same winner.
bool supersedes(const DesktopTransferQueueRecord &candidate, const DesktopTransferQueueRecord &best)
{
    // Records equal in all three values do not supersede each other, so the one already held
    // stays.
    if (candidate.updated_at != best.updated_at)
        return candidate.updated_at > best.updated_at;
    if (candidate.created_at != best.created_at)
        return candidate.created_at > best.created_at;
    return candidate.queue_id > best.queue_id;
}

// Returns a pointer into the given vector, valid just as long as that vector is not changed.
const DesktopVaultSyncRoot *first_root_with_id(const std::vector<DesktopVaultSyncRoot> &roots, const QString &id)
{
    for (const DesktopVaultSyncRoot &root : roots) {
        if (root.sync_root_id == id)
            return &root;
    }
    return nullptr;
}

} // namespace

bool vault_sync_root_is_runnable_for_agent(const DesktopVaultSyncRoot &root)
{
    // Ids and the path are trimmed for the test, so a value of spaces counts as missing.
    return root.enabled && !root.paused && !root.sync_root_id.trimmed().isEmpty()
        && !root.workspace_id.trimmed().isEmpty() && !root.vault_id.trimmed().isEmpty()
        && !root.local_path.trimmed().isEmpty();
}

QStringList vault_sync_agent_runnable_root_ids(const std::vector<DesktopVaultSyncRoot> &roots)
{
    QStringList ids;
    for (const DesktopVaultSyncRoot &root : roots) {
        const QString id = root.sync_root_id.trimmed();
        // Keeps the order of the configured roots and lists a repeated id once.
        if (vault_sync_root_is_runnable_for_agent(root) && !ids.contains(id))
            ids.append(id);
    }
    return ids;
}

// Pending roots, if any can run, are returned alone. Otherwise all runnable roots are returned,
// rotated so that the one after the last root run comes first, which gives each its turn.
VaultSyncAgentScheduleRootsResult vault_sync_agent_schedule_roots(const VaultSyncAgentScheduleRootsRequest &request)
{
    std::vector<DesktopVaultSyncRoot> runnable;
    for (const DesktopVaultSyncRoot &root : request.roots) {
        if (vault_sync_root_is_runnable_for_agent(root))
            runnable.push_back(root);
    }
    VaultSyncAgentScheduleRootsResult result;
    for (const QString &pending : request.pending_root_ids) {
        const QString id = pending.trimmed();
        // Blank, repeated and non-runnable ids are dropped. If that leaves none, the rotation
        // below applies, as if nothing had been pending.
        if (!id.isEmpty() && !result.pending_root_ids.contains(id) && first_root_with_id(runnable, id))
            result.pending_root_ids.append(id);
    }
    if (!result.pending_root_ids.isEmpty()) {
        // The lookup cannot give null here: each id was found in this same vector above, and it
        // has not changed since. The roots follow the order of the pending ids.
        for (const QString &id : std::as_const(result.pending_root_ids))
            result.roots.push_back(*first_root_with_id(runnable, id));
        return result;
    }
    const QString last = request.last_root_id.trimmed();
    const auto last_root = last.isEmpty()
        ? runnable.end()
        : std::find_if(runnable.begin(), runnable.end(),
                       [&last](const DesktopVaultSyncRoot &root) { return root.sync_root_id == last; });
    // Covers a first run and a last root that was removed or paused: the configured order is used
    // from the start. It also keeps std::next below from stepping past the end.
    if (last_root == runnable.end()) {
        result.roots = std::move(runnable);
        return result;
    }
    // With runnable roots A, B, C and last root B, this line takes C and the next adds A and B,
    // giving C, A, B. With a single root, this range is empty and the next line adds that root.
    result.roots.assign(std::next(last_root), runnable.end());
    result.roots.insert(result.roots.end(), runnable.begin(), std::next(last_root));
    return result;
}

// Builds the condition that reports a failed sync transfer, or nothing when the record is not a
// failed vault transfer of a sync root. The resume record may be null; when given, it supplies the
// paths and takes precedence for the workspace, name and direction.
std::optional<DesktopVaultSyncCondition>
vault_sync_agent_failed_queue_condition(const DesktopTransferQueueRecord &record,
                                        const DesktopVaultResumeRecord *resume, std::int64_t now_secs)
{
    if (record.product != DesktopTransferQueueProduct::vault || record.state != DesktopTransferQueueState::failed)
        return std::nullopt;
    const std::optional<QString> root = vault_sync::sync_root_id_from_batch_id(record.batch_id);
    if (!root)
        return std::nullopt;
    const QString queue_id = record.queue_id.trimmed();
    QString transfer_id = record_transfer_id(record);
    if (transfer_id.isEmpty() && resume)
        transfer_id = resume->transfer_id.trimmed();
    // With neither id, the condition could not be traced back to a transfer.
    if (queue_id.isEmpty() && transfer_id.isEmpty())
        return std::nullopt;
    // Zero or a negative time asks for the current one; it is used just for timestamps missing
    // from the record.
    if (now_secs <= 0)
        now_secs = QDateTime::currentSecsSinceEpoch();

    DesktopVaultSyncCondition condition;
    condition.sync_root_id = *root;
    condition.workspace_id = resume ? resume->workspace_id.trimmed() : record.workspace_id.trimmed();
    // The vault id comes from the resume record alone, so it stays empty without one.
    condition.vault_id = resume ? resume->vault_id.trimmed() : QString();
    condition.severity = QStringLiteral("failure");
    condition.category = QStringLiteral("transfer");
    condition.reason = QStringLiteral("transfer-failed");
    condition.queue_id = queue_id;
    condition.transfer_id = transfer_id;
    condition.created_at = record.created_at > 0 ? record.created_at : now_secs;
    condition.updated_at = record.updated_at > 0 ? record.updated_at : now_secs;
    condition.message = record.safe_error_message.trimmed();
    // One failed transfer keeps one condition whatever its paths and name say.
    condition.condition_id = desktop_vault_sync_condition_id(condition);

    if (resume) {
        condition.relative_path = vault_sync::normalize_relative_path(resume->relative_path);
        // A blank local relative path means the local file uses the same relative path as the
        // vault side.
        condition.local_relative_path = vault_sync::normalize_relative_path(
            resume->local_relative_path.trimmed().isEmpty() ? resume->relative_path : resume->local_relative_path);
        condition.local_path = resume->local_path;
        condition.display_name = resume->display_name.trimmed();
    }
    // The name is taken from the resume record, then the queue record, then the last part of the
    // path. Without a resume record there is no path, so the name can stay empty.
    if (condition.display_name.trimmed().isEmpty()) {
        condition.display_name = record.display_name.trimmed();
        if (condition.display_name.isEmpty() && !condition.relative_path.trimmed().isEmpty())
            condition.display_name = vault_sync::file_name(condition.relative_path);
    }
    // A general text, used just when the record carries no message of its own.
    if (condition.message.isEmpty()) {
        const bool download = resume ? resume->direction == vault::VaultTransferDirection::download
                                     : record.direction == DesktopTransferQueueDirection::download;
        condition.message = download ? QObject::tr("Vault Sync download failed.")
                                     : QObject::tr("Vault Sync upload failed.");
    }
    return condition;
}

VaultSyncAgentRestoredQueueDecision
vault_sync_agent_restored_queue_decision(const DesktopTransferQueueRecord &record, bool keep_allowed,
                                         bool resume_paused)
{
    VaultSyncAgentRestoredQueueDecision decision;
    // A transfer the user paused is left alone, whatever the other arguments say.
    if (record.product != DesktopTransferQueueProduct::vault || record.user_paused)
        return decision;
    const std::optional<QString> root = vault_sync::sync_root_id_from_batch_id(record.batch_id);
    if (!root)
        return decision;
    // The ids are set before the action is chosen, so a discard also names its root.
    decision.sync_root_id = *root;
    decision.transfer_id = record_transfer_id(record);
    // Discard is tested first, so a paused record without a transfer id is discarded even when
    // resuming is asked for. A record that meets neither test keeps the decision's default action.
    if (!keep_allowed || decision.transfer_id.isEmpty())
        decision.action = VaultSyncAgentRestoredQueueAction::discard;
    else if (record.state == DesktopTransferQueueState::paused && resume_paused)
        decision.action = VaultSyncAgentRestoredQueueAction::resume;
    return decision;
}

// Selects sync uploads to be dropped and planned again. The record's state is not looked at, just
// its product, direction, user pause and batch.
VaultSyncAgentStaleUploadResumeDecision
vault_sync_agent_stale_upload_resume_decision(const DesktopTransferQueueRecord &record)
{
    VaultSyncAgentStaleUploadResumeDecision decision;
    if (record.product != DesktopTransferQueueProduct::vault
        || record.direction != DesktopTransferQueueDirection::upload || record.user_paused)
        return decision;
    const std::optional<QString> root = vault_sync::sync_root_id_from_batch_id(record.batch_id);
    if (!root)
        return decision;
    decision.action = VaultSyncAgentStaleUploadAction::discard_and_replan;
    decision.sync_root_id = *root;
    return decision;
}

// Two transfers with the same key concern the same file, in the same root and direction, so a
// newer one can replace an older. An empty key means the transfer cannot be compared and must not
// be matched with others.
QString vault_sync_agent_transfer_supersession_key(const DesktopVaultResumeRecord &resume)
{
    const std::optional<QString> root = vault_sync::sync_root_id_from_batch_id(resume.batch_id);
    const QString path = vault_sync::normalize_relative_path(
        resume.local_relative_path.trimmed().isEmpty() ? resume.relative_path : resume.local_relative_path);
    if (!root || path.isEmpty())
        return QString();
    // A control character that is unlikely in an id or path, so the joined parts do not run into
    // each other.
    const QChar separator(0x1F);
    // Part of the key so that an upload and a download of one path do not replace each other.
    const QString direction = resume.direction == vault::VaultTransferDirection::download
        ? QStringLiteral("download")
        : QStringLiteral("upload");
    return *root + separator + direction + separator
        + vault_sync::materialized_relative_path_key(path, vault_sync::LocalPathPlatform::Host);
}

// Keeps one failed record per supersession key and lists the rest as superseded. Records that are
// filtered out appear in neither list, so absence from the kept list does not mean a record was
// superseded.
VaultSyncAgentFailedQueueDedupeResult
vault_sync_agent_dedupe_failed_queue_records(const std::vector<DesktopTransferQueueRecord> &records,
                                             const std::vector<DesktopVaultResumeRecord> &resume_records)
{
    // Holds pointers into the caller's vector, which is not modified during the call. If two
    // resume records share an id, the later one wins.
    QHash<QString, const DesktopVaultResumeRecord *> resumes;
    for (const DesktopVaultResumeRecord &resume : resume_records) {
        const QString id = resume.transfer_id.trimmed();
        if (!id.isEmpty())
            resumes.insert(id, &resume);
    }
    std::map<QString, const DesktopTransferQueueRecord *> best_by_key;
    VaultSyncAgentFailedQueueDedupeResult result;
    for (const DesktopTransferQueueRecord &record : records) {
        if (record.product != DesktopTransferQueueProduct::vault
            || record.state != DesktopTransferQueueState::failed || record.user_paused)
            continue;
        if (!vault_sync::sync_root_id_from_batch_id(record.batch_id))
            continue;
        const DesktopVaultResumeRecord *resume = resumes.value(record_transfer_id(record), nullptr);
        // A resume record from another batch describes different work, so its path must not be
        // used to judge this one.
        if (!resume || resume->batch_id.trimmed() != record.batch_id.trimmed())
            continue;
        const QString key = vault_sync_agent_transfer_supersession_key(*resume);
        if (key.isEmpty())
            continue;
        auto found = best_by_key.find(key);
        if (found == best_by_key.end()) {
            best_by_key.emplace(key, &record);
        } else if (supersedes(record, *found->second)) {
            // The earlier winner moves to the superseded list as it is replaced. For one key with
            // update times 10, 30 and 20 in records q1, q2 and q3, q2 pushes out q1, then q3 loses
            // to q2: q2 is kept, q1 and q3 are superseded.
            result.superseded_queue_ids.append(found->second->queue_id);
            found->second = &record;
        } else {
            result.superseded_queue_ids.append(record.queue_id);
        }
    }
    for (const auto &entry : best_by_key)
        result.kept_queue_ids.append(entry.second->queue_id);
    // The map is ordered by key, not by queue id, so both lists are sorted to give the caller a
    // stable order.
    std::sort(result.kept_queue_ids.begin(), result.kept_queue_ids.end());
    std::sort(result.superseded_queue_ids.begin(), result.superseded_queue_ids.end());
    // A queue id that occurs more than once in the input could otherwise be listed twice.
    result.superseded_queue_ids.removeDuplicates();
    return result;
}

} // namespace vorlen::desktop
