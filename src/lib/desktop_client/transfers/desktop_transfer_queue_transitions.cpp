/*
 * Works out what a queue record becomes after a failure, a manual retry or a restore. The
 * functions take the record by value and return the changed copy, so the caller has to store the
 * result. A relay failure ends either as a retry timed by the backoff function or as a manual
 * failure, while a vault failure uses a fixed delay. The two sides meet in user_paused: a manual
 * failure sets it, and both restore functions leave such a row alone. The caller supplies the
 * current time in seconds, the unit of the delays added to it.
 */
#include "desktop_client/transfers/desktop_transfer_queue_transitions.h"

#include "desktop_client/relay/relay_bundle_safe_state.h"

#include <QJsonDocument>
#include <QRandomGenerator>

#include <algorithm>
#include <limits>

namespace vorlen::desktop {

namespace {

using relay::RelayErrorCategory;
using relay::RelayTransferState;

// Stays at the maximum, because overflow of a signed value is undefined and persistent backoff
// sets no limit on the count.
qint32 saturating_increment(qint32 value)
{
    return value == std::numeric_limits<qint32>::max() ? value : value + 1;
}

// A missing key or a value that is not a JSON boolean reads as false, so the string "true" does
// not set a flag.
bool payload_flag(const QJsonObject &payload, const char *key)
{
    return payload.value(QLatin1String(key)).toBool(false);
}

// Leaves retry_count and safe_error_message alone: the caller raises the count when the failure is
// to be counted, and the waiting row keeps its last error. completed_at returns to 0 because the
// row is not finished.
DesktopTransferQueueRecord schedule_retry(
    DesktopTransferQueueRecord record, qint64 now, qint64 delay)
{
    record.state = DesktopTransferQueueState::retrying;
    record.user_paused = false;
    record.completed_at = 0;
    record.next_attempt_at = now + delay;
    return record;
}

} // namespace

// Doubles the base delay once per earlier retry up to the cap, then adds jitter that cannot pass
// the cap either. With base 5, cap 60 and no jitter, retry counts 0 to 4 give 5, 10, 20, 40 and 60
// seconds.
qint64 desktop_relay_resume_queue_retry_delay_seconds(
    const DesktopRelayResumeQueuePolicy &policy, qint32 retry_count, quint32 random_value)
{
    const qint64 base = std::max<qint64>(1, policy.base_delay_seconds);
    if (!policy.persistent_backoff)
        return base;
    // A cap below the base is raised to it, so with the default max_delay_seconds of 0 the delay
    // stays at the base and jitter adds nothing.
    const qint64 cap = std::max(policy.max_delay_seconds, base);
    const int doublings = std::clamp(retry_count, 0, 30);
    qint64 delay = base;
    // Compares by subtraction, since delay * 2 could overflow under a very large cap. The doubling
    // branch is reached when twice the delay is still below the cap.
    for (int i = 0; i < doublings && delay < cap; ++i)
        delay = delay >= cap - delay ? cap : delay * 2;
    delay = std::min(delay, cap);
    if (policy.jitter_seconds > 0) {
        // Scales the random value onto 0 to jitter_seconds by multiplying and keeping the high 32
        // bits. With jitter_seconds 9 and random_value 2147483648 the product is 21474836480, and
        // the shift leaves 5.
        const quint64 jitter = (static_cast<quint64>(random_value)
                                   * (static_cast<quint64>(policy.jitter_seconds) + 1))
            >> 32;
        delay = static_cast<qint64>(jitter) >= cap - delay ? cap
                                                           : delay + static_cast<qint64>(jitter);
    }
    return delay;
}

// The set user_paused keeps the restore function from queuing the row again, and a next_attempt_at
// of 0 leaves no retry planned.
DesktopTransferQueueRecord desktop_relay_resume_queue_record_for_manual_failure(
    DesktopTransferQueueRecord record, const QString &message, qint64 now)
{
    record.state = DesktopTransferQueueState::failed;
    record.user_paused = true;
    record.safe_error_message = message;
    record.next_attempt_at = 0;
    record.completed_at = now;
    return record;
}

// Queues a row again with a fresh retry count, or returns it untouched when it must not run. For a
// bundle it also rewrites the safe state inside the payload, so that failed and paused children
// run again while children in other states keep theirs.
DesktopTransferQueueRecord desktop_relay_resume_queue_record_for_manual_retry(
    DesktopTransferQueueRecord record)
{
    QJsonObject payload = desktop_transfer_queue_payload_object(record.payload_json);
    const bool bundle = payload_flag(payload, "bundle");
    if (payload_flag(payload, "history_only"))
        return record;
    // A bundle that is completed or cancelled, or has a cancel or clear pending, comes back
    // unchanged, so a retry cannot revive it. Rows that are no bundle are not held back here.
    if (bundle
        && (record.state == DesktopTransferQueueState::completed
            || record.state == DesktopTransferQueueState::cancelled
            || payload_flag(payload, "bundle_cancel_pending")
            || payload_flag(payload, "bundle_clear_pending")))
        return record;

    const bool cloud_parent = payload_flag(payload, "cloud_parent_draft")
        || payload_flag(payload, "cloud_recipient_parent");
    // A failed row drops the id of its ended transfer. A cloud parent keeps its id, because child
    // rows name it in cloud_parent_transfer_id and would otherwise lose their aggregate.
    if (record.state == DesktopTransferQueueState::failed && !cloud_parent)
        record.transfer_id.clear();
    record.retry_count = 0;
    record.state = DesktopTransferQueueState::queued;
    record.user_paused = false;
    record.safe_error_message.clear();
    record.next_attempt_at = 0;
    record.completed_at = 0;

    if (!bundle)
        return record;
    auto safe_state = relay::relay_bundle_safe_state_from_json(
        payload.value(QStringLiteral("bundle_safe_state")).toObject());
    // Without a readable safe state the row is still queued, with its payload as it was.
    if (!safe_state)
        return record;
    bool had_failed_child = false;
    for (relay::RelayBundleChildSafeState &child : safe_state->children) {
        // Has to be noted before the state is overwritten below. A bundle with paused children
        // alone does not ask for a refresh.
        if (child.state == RelayTransferState::failed)
            had_failed_child = true;
        if (child.state == RelayTransferState::failed || child.state == RelayTransferState::paused)
            child.state = RelayTransferState::queued;
    }
    if (had_failed_child && record.direction == DesktopTransferQueueDirection::send)
        payload.insert(QStringLiteral("bundle_refresh_required"), true);
    payload.insert(
        QStringLiteral("bundle_safe_state"), relay::relay_bundle_safe_state_to_json(*safe_state));
    record.payload_json = QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact));
    return record;
}

// Chooses between a timed retry and a manual failure. A snapshot that has not failed also returns
// retry_scheduled as false, so the flag alone does not tell a caller that the row has failed; the
// record's state does.
DesktopTransferQueueRetryDecision desktop_relay_resume_queue_record_for_failed_snapshot(
    DesktopTransferQueueRecord record, const relay::RelayTransferSnapshot &snapshot,
    const std::optional<relay::RelayResumeMetadata> &resume_metadata,
    DesktopRelayResumeQueuePolicy policy, qint64 now,
    const DesktopTransferQueueRandomSource &random)
{
    if (snapshot.state != RelayTransferState::failed)
        return { std::move(record), false };

    record.transfer_id = snapshot.transfer_id;
    const QString server_transfer_id = snapshot.server_transfer_id.trimmed();
    // A blank server id keeps the earlier resume_id, which the restore function needs to queue the
    // row again.
    if (!server_transfer_id.isEmpty())
        record.resume_id = server_transfer_id;
    const QString message = snapshot.safe_error_message.trimmed().isEmpty()
        ? relay::relay_safe_error_message(snapshot.last_error_category)
        : snapshot.safe_error_message;
    record.safe_error_message = message;

    const RelayErrorCategory category = snapshot.last_error_category;
    // Two separate grounds for a retry: this one disregards resume data, while the next needs an
    // eligible resume entry with a transfer id and a transient error.
    const bool network_retry = policy.retry_network_failures
        && (category == RelayErrorCategory::network_error
            || category == RelayErrorCategory::rate_limited);
    const bool resumable = resume_metadata.has_value()
        && !resume_metadata->transfer_id.trimmed().isEmpty() && resume_metadata->resume_eligible
        && relay::relay_error_category_is_transient(category);
    const qint32 limit = std::max<qint32>(1, policy.max_attempts);
    // With max_attempts 3, retry counts 0, 1 and 2 still schedule a retry and 3 ends as a manual
    // failure.
    if ((network_retry || resumable) && (policy.persistent_backoff || record.retry_count < limit)) {
        const quint32 random_value = random ? random() : QRandomGenerator::global()->generate();
        // Taken before the count is raised, so the first retry uses count 0 and waits without a
        // doubling.
        const qint64 delay = desktop_relay_resume_queue_retry_delay_seconds(
            policy, record.retry_count, random_value);
        record.retry_count = saturating_increment(record.retry_count);
        // The id taken from the snapshot belongs to the failed attempt. The link to the server's
        // transfer stays in resume_id.
        record.transfer_id.clear();
        return { schedule_retry(std::move(record), now, delay), true };
    }
    return { desktop_relay_resume_queue_record_for_manual_failure(std::move(record), message, now),
        false };
}

// Queues a failed relay row again if the user has not paused it and it has a resume_id.
// retry_count is kept, so earlier attempts still count: with max_attempts 3 a row at 3 stays
// failed unless persistent is set.
DesktopTransferQueueRecord desktop_relay_resume_queue_record_for_restore(
    DesktopTransferQueueRecord record, int max_attempts, bool persistent)
{
    if (record.product != DesktopTransferQueueProduct::relay
        || record.state != DesktopTransferQueueState::failed || record.user_paused
        || record.resume_id.trimmed().isEmpty())
        return record;
    if (!persistent && record.retry_count >= std::max(1, max_attempts))
        return record;
    record.state = DesktopTransferQueueState::queued;
    record.safe_error_message.clear();
    record.transfer_id.clear();
    record.next_attempt_at = 0;
    record.completed_at = 0;
    return record;
}

// Acts on a running record alone, so a late failure for a row that was paused or cancelled
// meanwhile does not change it.
DesktopTransferQueueRetryDecision desktop_vault_sync_transfer_queue_record_for_failed_snapshot(
    DesktopTransferQueueRecord record, const vault::VaultTransferSnapshot &snapshot,
    bool sync_batch, bool retryable_error, DesktopVaultSyncTransferQueuePolicy policy, qint64 now)
{
    if (snapshot.state != vault::VaultTransferState::failed
        || record.state != DesktopTransferQueueState::running)
        return { std::move(record), false };

    record.safe_error_message = snapshot.safe_error_message;
    const qint64 delay = std::max<qint64>(1, policy.retry_delay_seconds);
    // A source that is busy right now is not the transfer's fault: retry without counting.
    if (sync_batch
        && snapshot.failure_reason == vault::VaultTransferFailureReason::upload_source_in_use)
        return { schedule_retry(std::move(record), now, delay), true };
    // Outside a sync batch this is skipped and the first failure is final, whatever
    // retryable_error says.
    if (sync_batch && retryable_error
        && record.retry_count < std::max<qint32>(1, policy.max_attempts)) {
        record.retry_count = saturating_increment(record.retry_count);
        return { schedule_retry(std::move(record), now, delay), true };
    }
    // user_paused stays as it was, unlike in the relay manual failure, so the vault restore
    // function can still take the row up.
    record.state = DesktopTransferQueueState::failed;
    record.completed_at = now;
    record.next_attempt_at = 0;
    return { std::move(record), false };
}

DesktopTransferQueueRecord desktop_vault_sync_transfer_queue_record_for_restore(
    DesktopTransferQueueRecord record, bool has_resume_record, bool root_allows_resume,
    bool has_sync_root, bool retryable_error, int max_attempts)
{
    // Serves as proof that there is an id to resume by, with transfer_id standing in for a blank
    // resume_id. Neither field of the record is changed.
    const QString resume_key = record.resume_id.trimmed().isEmpty() ? record.transfer_id.trimmed()
                                                                    : record.resume_id.trimmed();
    if (record.product != DesktopTransferQueueProduct::vault
        || record.state != DesktopTransferQueueState::failed || record.user_paused
        || !has_resume_record || !root_allows_resume || !has_sync_root || !retryable_error
        || resume_key.isEmpty() || record.retry_count >= std::max(1, max_attempts))
        return record;
    record.state = DesktopTransferQueueState::queued;
    record.user_paused = false;
    record.safe_error_message.clear();
    record.next_attempt_at = 0;
    record.completed_at = 0;
    return record;
}

} // namespace vorlen::desktop
