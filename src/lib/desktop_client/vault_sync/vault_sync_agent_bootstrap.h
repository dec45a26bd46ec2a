#pragma once

#include "desktop_client/state/desktop_vault_resume_record.h"
#include "desktop_client/transfers/desktop_transfer_queue_record.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace vorlen::desktop {

enum class VaultSyncAgentRestoredQueueAction : int {
    keep = 0,
    resume = 1,
    discard = 2,
};

enum class VaultSyncAgentStaleUploadAction : int {
    none = 0,
    discard_and_replan = 1,
};

struct VaultSyncAgentRestoredQueueDecision
{
    VaultSyncAgentRestoredQueueAction action = VaultSyncAgentRestoredQueueAction::keep;
    QString sync_root_id;
    QString transfer_id;
};

struct VaultSyncAgentStaleUploadResumeDecision
{
    VaultSyncAgentStaleUploadAction action = VaultSyncAgentStaleUploadAction::none;
    QString sync_root_id;
};

struct VaultSyncAgentFailedQueueDedupeResult
{
    QStringList kept_queue_ids;
    QStringList superseded_queue_ids;
};

// What becomes of a Vault Sync row read back after a restart: rows the user paused and rows
// of other batches are always kept.
[[nodiscard]] VaultSyncAgentRestoredQueueDecision
vault_sync_agent_restored_queue_decision(const DesktopTransferQueueRecord &record, bool keep_allowed,
                                         bool resume_paused);

// A Vault Sync upload whose source no longer matches is thrown away and its root planned again.
[[nodiscard]] VaultSyncAgentStaleUploadResumeDecision
vault_sync_agent_stale_upload_resume_decision(const DesktopTransferQueueRecord &record);

// Root, direction and local path key of a Vault Sync transfer; empty for any other transfer.
[[nodiscard]] QString vault_sync_agent_transfer_supersession_key(const DesktopVaultResumeRecord &resume);

// Among failed Vault Sync rows moving the same local item, the newest wins; the others are
// listed as superseded.
[[nodiscard]] VaultSyncAgentFailedQueueDedupeResult
vault_sync_agent_dedupe_failed_queue_records(const std::vector<DesktopTransferQueueRecord> &records,
                                             const std::vector<DesktopVaultResumeRecord> &resume_records);

} // namespace vorlen::desktop
