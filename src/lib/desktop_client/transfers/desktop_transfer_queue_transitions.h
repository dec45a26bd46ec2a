#pragma once

#include "desktop_client/transfers/desktop_transfer_queue_record.h"
#include "desktop_client/relay/relay_types.h"
#include "desktop_client/vault/vault_transfer_snapshot.h"

#include <QString>

#include <functional>
#include <optional>

namespace vorlen::desktop {

// Retry policy of relay rows.
struct DesktopRelayResumeQueuePolicy
{
    qint32 max_attempts = 1; // below 1 counts as 1; ignored with persistent_backoff
    qint64 base_delay_seconds = 1; // below 1 counts as 1
    // True: unlimited retries, the delay doubling up to max_delay_seconds, plus jitter.
    // False: at most max_attempts retries, each after base_delay_seconds.
    bool persistent_backoff = false;
    qint64 max_delay_seconds = 0; // never below the base delay
    qint32 jitter_seconds = 0; // upper bound of the random extra delay; 0 or less: none
    // Also retry network_error and rate_limited failures whose resume data allows no resume.
    bool retry_network_failures = false;
};

// Retry policy of Vault Sync vault rows.
struct DesktopVaultSyncTransferQueuePolicy
{
    qint32 max_attempts = 1; // below 1 counts as 1
    qint64 retry_delay_seconds = 1; // below 1 counts as 1
};

struct DesktopTransferQueueRetryDecision
{
    DesktopTransferQueueRecord record;
    bool retry_scheduled = false;
};

// Source of the backoff jitter: one uniformly random 32-bit value per call. An empty source
// uses the system's generator.
using DesktopTransferQueueRandomSource = std::function<quint32()>;

// The delay in seconds before retry number retry_count + 1; `random_value` picks the jitter.
qint64 desktop_relay_resume_queue_retry_delay_seconds(
    const DesktopRelayResumeQueuePolicy &policy, qint32 retry_count, quint32 random_value);

DesktopTransferQueueRecord desktop_relay_resume_queue_record_for_manual_failure(
    DesktopTransferQueueRecord record, const QString &message, qint64 now);
DesktopTransferQueueRecord desktop_relay_resume_queue_record_for_manual_retry(
    DesktopTransferQueueRecord record);
DesktopTransferQueueRetryDecision desktop_relay_resume_queue_record_for_failed_snapshot(
    DesktopTransferQueueRecord record, const relay::RelayTransferSnapshot &snapshot,
    const std::optional<relay::RelayResumeMetadata> &resume_metadata,
    DesktopRelayResumeQueuePolicy policy, qint64 now,
    const DesktopTransferQueueRandomSource &random = {});
DesktopTransferQueueRecord desktop_relay_resume_queue_record_for_restore(
    DesktopTransferQueueRecord record, int max_attempts, bool persistent);

DesktopTransferQueueRetryDecision desktop_vault_sync_transfer_queue_record_for_failed_snapshot(
    DesktopTransferQueueRecord record, const vault::VaultTransferSnapshot &snapshot,
    bool sync_batch, bool retryable_error, DesktopVaultSyncTransferQueuePolicy policy, qint64 now);
DesktopTransferQueueRecord desktop_vault_sync_transfer_queue_record_for_restore(
    DesktopTransferQueueRecord record, bool has_resume_record, bool root_allows_resume,
    bool has_sync_root, bool retryable_error, int max_attempts);

} // namespace vorlen::desktop
