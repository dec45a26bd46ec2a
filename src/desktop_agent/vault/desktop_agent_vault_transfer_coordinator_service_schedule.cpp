/*
 * Decides what becomes of a queued transfer that could not be launched. When its source changed,
 * the transfer may be dropped and the sync observer asked for a new plan; otherwise its record is
 * stored as paused with a readable reason.
 */
#include "desktop_agent/vault/desktop_agent_vault_transfer_coordinator_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/vault_sync/vault_sync_agent_bootstrap.h"

namespace vorlen::desktop::agent_detail {

QString AgentVaultTransferCoordinatorService::Impl::fallback_error(const QString &error,
                                                                   const QString &fallback) const
{
    if (deps.safe_error_text)
        return deps.safe_error_text(error, fallback);
    const QString trimmed = error.trimmed();
    return trimmed.isEmpty() ? fallback : trimmed;
}

void AgentVaultTransferCoordinatorService::Impl::fail_queue_launch(const QString &transfer_key,
                                                                   const QString &message, bool source_changed)
{
    const QString queue_id = queue_id_for_transfer(transfer_key);
    // The lookup returns a copy, so the edits further down reach the queue only through
    // upsert_queue_record().
    std::optional<DesktopTransferQueueRecord> record = queue_record(queue_id);
    if (!record)
        return;
    const QString key = transfer_key.trimmed();
    // A changed source alone does not drop the transfer: any decision other than
    // discard_and_replan falls through to the pause below.
    if (source_changed) {
        const VaultSyncAgentStaleUploadResumeDecision decision =
            vault_sync_agent_stale_upload_resume_decision(*record);
        if (decision.action == VaultSyncAgentStaleUploadAction::discard_and_replan) {
            // This removal comes first because it can fail; the snapshot and queue record then
            // stay, and no replan is scheduled.
            if (!remove_resume_record_and_secrets(key, true))
                return;
            erase_transfer_snapshot(key);
            remove_queue_record(queue_id, true, true);
            if (sync_observer)
                sync_observer->schedule_replan(decision.sync_root_id);
            VF_LOG_INFO("desktop_agent vault_sync stale_resume_discarded sync_root={} transfer_fp={}",
                        decision.sync_root_id, diagnostic_fingerprint(key, 12));
            return;
        }
    }
    const QString trimmed = message.trimmed();
    record->state = DesktopTransferQueueState::paused;
    // A message of blanks only gets the default text, so the paused record still shows a reason.
    record->safe_error_message = trimmed.isEmpty() ? QStringLiteral("Waiting for Vault access.") : trimmed;
    record->next_attempt_at = 0;
    VF_LOG_INFO("desktop_agent vault queue_launch_paused transfer_fp={} reason={}",
                diagnostic_fingerprint(key, 12), record->safe_error_message);
    upsert_queue_record(*record, true, true);
}

} // namespace vorlen::desktop::agent_detail
