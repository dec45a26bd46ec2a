#pragma once

#include "desktop_client/state/desktop_vault_resume_record.h"
#include "desktop_client/state/desktop_vault_sync_condition.h"
#include "desktop_client/state/desktop_vault_sync_root.h"
#include "desktop_client/transfers/desktop_transfer_queue_record.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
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

struct VaultSyncAgentScheduleRootsRequest
{
    std::vector<DesktopVaultSyncRoot> roots;
    // Roots asked for ahead of the rotation, in the order asked.
    QStringList pending_root_ids;
    // The root tried last; the rotation starts after it.
    QString last_root_id;
};

struct VaultSyncAgentScheduleRootsResult
{
    // In the order to try them.
    std::vector<DesktopVaultSyncRoot> roots;
    // What is left of the pending ids: only those naming a runnable root.
    QStringList pending_root_ids;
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

// Enabled, not paused, and bound to a workspace, a vault and a local folder.
[[nodiscard]] bool vault_sync_root_is_runnable_for_agent(const DesktopVaultSyncRoot &root);

// The trimmed ids of the runnable roots, each once, in their order.
[[nodiscard]] QStringList vault_sync_agent_runnable_root_ids(const std::vector<DesktopVaultSyncRoot> &roots);

// Pending roots first and alone when any is still runnable; otherwise every runnable root,
// starting after the one tried last so that no root starves the others.
[[nodiscard]] VaultSyncAgentScheduleRootsResult
vault_sync_agent_schedule_roots(const VaultSyncAgentScheduleRootsRequest &request);

// The condition a failed Vault Sync transfer row shows, its paths from the resume record when
// there is one; nothing for other rows or a row that names no transfer. A `now_secs` of 0 or
// less means now.
[[nodiscard]] std::optional<DesktopVaultSyncCondition>
vault_sync_agent_failed_queue_condition(const DesktopTransferQueueRecord &record,
                                        const DesktopVaultResumeRecord *resume, std::int64_t now_secs);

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
