#include "desktop_client/vault_sync/vault_sync_agent_bootstrap.h"

#include "desktop_client/vault_sync/vault_sync_path_rules.h"

#include <QHash>

#include <algorithm>
#include <map>

namespace vorlen::desktop {

namespace {

QString record_transfer_id(const DesktopTransferQueueRecord &record)
{
    const QString resume_id = record.resume_id.trimmed();
    return resume_id.isEmpty() ? record.transfer_id.trimmed() : resume_id;
}

// Equal times fall back to the creation time, then to the queue id, so every run picks the
// same winner.
bool supersedes(const DesktopTransferQueueRecord &candidate, const DesktopTransferQueueRecord &best)
{
    if (candidate.updated_at != best.updated_at)
        return candidate.updated_at > best.updated_at;
    if (candidate.created_at != best.created_at)
        return candidate.created_at > best.created_at;
    return candidate.queue_id > best.queue_id;
}

} // namespace

VaultSyncAgentRestoredQueueDecision
vault_sync_agent_restored_queue_decision(const DesktopTransferQueueRecord &record, bool keep_allowed,
                                         bool resume_paused)
{
    VaultSyncAgentRestoredQueueDecision decision;
    if (record.product != DesktopTransferQueueProduct::vault || record.user_paused)
        return decision;
    const std::optional<QString> root = vault_sync::sync_root_id_from_batch_id(record.batch_id);
    if (!root)
        return decision;
    decision.sync_root_id = *root;
    decision.transfer_id = record_transfer_id(record);
    if (!keep_allowed || decision.transfer_id.isEmpty())
        decision.action = VaultSyncAgentRestoredQueueAction::discard;
    else if (record.state == DesktopTransferQueueState::paused && resume_paused)
        decision.action = VaultSyncAgentRestoredQueueAction::resume;
    return decision;
}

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

QString vault_sync_agent_transfer_supersession_key(const DesktopVaultResumeRecord &resume)
{
    const std::optional<QString> root = vault_sync::sync_root_id_from_batch_id(resume.batch_id);
    const QString path = vault_sync::normalize_relative_path(
        resume.local_relative_path.trimmed().isEmpty() ? resume.relative_path : resume.local_relative_path);
    if (!root || path.isEmpty())
        return QString();
    const QChar separator(0x1F);
    const QString direction = resume.direction == vault::VaultTransferDirection::download
        ? QStringLiteral("download")
        : QStringLiteral("upload");
    return *root + separator + direction + separator
        + vault_sync::materialized_relative_path_key(path, vault_sync::LocalPathPlatform::Host);
}

VaultSyncAgentFailedQueueDedupeResult
vault_sync_agent_dedupe_failed_queue_records(const std::vector<DesktopTransferQueueRecord> &records,
                                             const std::vector<DesktopVaultResumeRecord> &resume_records)
{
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
        if (!resume || resume->batch_id.trimmed() != record.batch_id.trimmed())
            continue;
        const QString key = vault_sync_agent_transfer_supersession_key(*resume);
        if (key.isEmpty())
            continue;
        auto found = best_by_key.find(key);
        if (found == best_by_key.end()) {
            best_by_key.emplace(key, &record);
        } else if (supersedes(record, *found->second)) {
            result.superseded_queue_ids.append(found->second->queue_id);
            found->second = &record;
        } else {
            result.superseded_queue_ids.append(record.queue_id);
        }
    }
    for (const auto &entry : best_by_key)
        result.kept_queue_ids.append(entry.second->queue_id);
    std::sort(result.kept_queue_ids.begin(), result.kept_queue_ids.end());
    std::sort(result.superseded_queue_ids.begin(), result.superseded_queue_ids.end());
    result.superseded_queue_ids.removeDuplicates();
    return result;
}

} // namespace vorlen::desktop
