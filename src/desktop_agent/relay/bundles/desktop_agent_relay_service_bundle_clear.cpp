/*
 * Carries the clearing of a bundle through to the removal of its queue row, keeping the row marked
 * as pending while a step fails. An attempt first waits for the bundle's child transfers to close,
 * then reads its local state with the stored secret, cancels a send on the service or deletes a
 * receive's staging, cleans the resume data, and drops the row and then the secret. A failed step
 * saves the row again as retrying and starts the schedule timer. Rows are written to the store
 * before the copy in memory, so memory does not run ahead of it.
 */
#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_worker_service.h"
#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_bundle_manifest.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_http_client.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/relay/relay_http_records.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"

#include <QScopeGuard>

namespace vorlen::desktop::agent_detail {

namespace {

using QueueState = DesktopTransferQueueState;

const QString kStorageUnavailable = QStringLiteral("Local transfer storage is unavailable.");
const QString kCleanupSaveFailed = QStringLiteral("Could not save Zazuv bundle cleanup state.");
const QString kSafeStateKey = QStringLiteral("bundle_safe_state");
const QString kCancellationPending = QStringLiteral("Zazuv bundle cancellation is pending.");
const QString kLocalCleanupPending = QStringLiteral("Zazuv bundle local cleanup is pending.");

} // namespace

// Rewrites the row in place to its end state once a cancellation is settled. It saves nothing, so
// the caller has to persist the record. With a state other than completed, the child states in the
// payload stay as they were.
void finish_relay_queue_cancellation(
    DesktopTransferQueueRecord &record, DesktopTransferQueueState state, qint64 now_seconds)
{
    QJsonObject payload = json_object_from_compact(record.payload_json);
    payload.remove(QStringLiteral("bundle_cancel_pending"));
    payload.remove(QStringLiteral("bundle_refresh_required"));
    if (state == QueueState::completed) {
        // The service finished the bundle: every child arrived whole.
        if (auto safe_state = relay::relay_bundle_safe_state_from_json(payload.value(kSafeStateKey).toObject())) {
            for (relay::RelayBundleChildSafeState &child : safe_state->children) {
                // Children of 10 and 30 bytes that stopped at 4 and 0 end at 10 and 30, so a
                // completed parent does not list partial files.
                child.state = relay::RelayTransferState::completed;
                child.bytes_transferred = child.size;
            }
            payload.insert(kSafeStateKey, relay::relay_bundle_safe_state_to_json(*safe_state));
        }
    }
    record.payload_json = compact_json(payload);
    record.state = state;
    record.user_paused = false;
    record.completed_at = now_seconds;
    record.next_attempt_at = 0;
    record.safe_error_message.clear();
}

// Gives a value when the service has settled the bundle, and nullopt when the cancel has to be
// tried again. Completed needs both the status and the error text: a 409 with another error stays
// unsettled.
std::optional<DesktopTransferQueueState> bundle_cancellation_terminal_state(
    const relay::RelayBundleOperationResult &result)
{
    if (result.ok)
        return QueueState::cancelled;
    // The bundle finished on the service before our cancel reached it.
    if (result.http_status == 409 && result.error == QLatin1String("relay_bundle_already_completed"))
        return QueueState::completed;
    return std::nullopt;
}

// Saves first and touches memory only on success, so after a failed write memory still holds the
// earlier row.
bool AgentRelayRuntimeService::Impl::persist_bundle_clear_record(Record record)
{
    if (!state_store_open()) {
        state.error = kStorageUnavailable;
        return false;
    }
    record.updated_at = now_seconds();
    QString error;
    if (!state_store->save_transfer_queue_record(record, &error)) {
        state.error = fallback_error(error, kCleanupSaveFailed);
        return false;
    }
    // The row is saved: memory follows it without a second write, and a completion may land
    // over a bundle whose work already stopped.
    const bool completed = record.state == QueueState::completed;
    (void)upsert_relay_queue_record(std::move(record), false, completed);
    return true;
}

// Puts the row into a form a later attempt can pick up: retry_pending_bundle_clear looks for the
// flag set here, and the next attempt falls due in five seconds. The result tells whether the row
// was saved, not whether something was cleared.
bool AgentRelayRuntimeService::Impl::retain_pending_bundle_clear(
    Record record, QJsonObject payload, const QString &message)
{
    payload.insert(QStringLiteral("bundle_clear_pending"), true);
    // Only a send has a bundle to cancel on the service, so a receive drops the flag if it carried
    // one.
    if (record.direction == DesktopTransferQueueDirection::send)
        payload.insert(QStringLiteral("bundle_cancel_pending"), true);
    else
        payload.remove(QStringLiteral("bundle_cancel_pending"));
    record.payload_json = compact_json(payload);
    record.state = QueueState::retrying;
    record.user_paused = false;
    record.completed_at = 0;
    record.next_attempt_at = now_seconds() + 5;
    record.safe_error_message = message;
    const bool saved = persist_bundle_clear_record(std::move(record));
    // Started even when the save failed, so a write error does not by itself stop the timer.
    if (!schedule_timer.isActive())
        schedule_timer.start();
    return saved;
}

// Tells whether the child transfers being retired for this row have gone quiet, and tidies up
// those that have. With A quiet and B busy, the set shrinks from {A, B} to {B} and the answer is
// false; the next call looks at B alone. A row without an entry has nothing to wait for.
bool AgentRelayRuntimeService::Impl::bundle_children_are_closed(const Record &record)
{
    const auto entry = retiring_runtime_ids_by_queue.find(record.queue_id);
    if (entry == retiring_runtime_ids_by_queue.end())
        return true;
    const RelayRuntime &runtime = runtime_for(record.direction);
    const relay::RelayTransferDirection direction = record.direction == DesktopTransferQueueDirection::receive
        ? relay::RelayTransferDirection::receive
        : relay::RelayTransferDirection::send;
    // A copy: the resume clean-up below may re-enter and change the hash.
    const QSet<QString> stopped = *entry;
    QSet<QString> still_open;
    for (const QString &transfer_id : stopped) {
        if (runtime.transport && !runtime.transport->is_quiescent(transfer_id)) {
            still_open.insert(transfer_id);
            continue;
        }
        const auto mapping = bundle_child_runtimes.constFind(transfer_id);
        if (mapping != bundle_child_runtimes.constEnd() && retired_transfer_ids.contains(transfer_id)) {
            QString server_transfer_id;
            if (runtime.client) {
                if (const auto transfer = runtime.client->transfer(transfer_id))
                    server_transfer_id = transfer->snapshot().server_transfer_id;
            }
            // Copied before the mapping is removed, because the iterator points into that hash and
            // the clean-up still needs the id.
            const QString child_id = mapping->second;
            bundle_child_runtimes.remove(transfer_id);
            remove_bundle_child_legacy_resume_records(direction, transfer_id, child_id, server_transfer_id);
        }
    }
    if (still_open.isEmpty()) {
        retiring_runtime_ids_by_queue.remove(record.queue_id);
        return true;
    }
    retiring_runtime_ids_by_queue.insert(record.queue_id, still_open);
    return false;
}

// Makes one attempt and returns true only when the row is gone. False also covers an unknown row,
// a row that is not a pending bundle and an attempt already running; those cases leave the row as
// it is.
bool AgentRelayRuntimeService::Impl::retry_pending_bundle_clear(const QString &queue_id_argument)
{
    const QString queue_id = queue_id_argument.trimmed();
    if (const Record *found = relay_queue_record_by_id(queue_id); found != nullptr && !bundle_children_are_closed(*found))
        return false;
    if (bundle_clears_in_progress.contains(queue_id))
        return false;
    // The bundle cancel waits in a local event loop: a second attempt must not start meanwhile.
    bundle_clears_in_progress.insert(queue_id);
    const auto release_guard = qScopeGuard([this, queue_id] { bundle_clears_in_progress.remove(queue_id); });

    const Record *found = relay_queue_record_by_id(queue_id);
    if (found == nullptr)
        return false;
    // A copy, because the cancel below waits in an event loop where the queue may change and leave
    // the pointer dangling.
    const Record record = *found;
    const QJsonObject payload = json_object_from_compact(record.payload_json);
    if (desktop_agent::CloudRelayQueueAdapter::is_cloud_aggregate_parent(payload)
        || !payload.value(QStringLiteral("bundle")).toBool()
        || !payload.value(QStringLiteral("bundle_clear_pending")).toBool())
        return false;

    const bool send = record.direction != DesktopTransferQueueDirection::receive;
    const relay::RelayTransferDirection direction
        = send ? relay::RelayTransferDirection::send : relay::RelayTransferDirection::receive;
    const auto retain = [&](const QString &message) {
        (void)retain_pending_bundle_clear(record, payload, message);
        return false;
    };

    const auto safe_state = relay::relay_bundle_safe_state_from_json(payload.value(kSafeStateKey).toObject());
    const QString secret_ref = record.secret_ref.trimmed();
    if (!safe_state || safe_state->direction != direction || secure_store == nullptr || secret_ref.isEmpty())
        return retain(QStringLiteral("Zazuv bundle recovery metadata is unavailable."));
    QString error;
    const auto secret = secure_store->read_text(secret_ref, &error);
    const auto local_state = secret && error.isEmpty() ? bundle_local_state_from_record(record, *secret) : std::nullopt;
    if (!local_state)
        return retain(fallback_error(error, QStringLiteral("Zazuv bundle recovery metadata could not be verified.")));

    if (send) {
        const QByteArray capability = relay::relay_bundle_cancel_capability(
            relay::relay_base64url_decode_strict(local_state->value(QStringLiteral("job_key")).toString()));
        if (capability.size() != 32)
            return retain(kCancellationPending);
        relay::RelayHttpClient client(relay_config_for_send(), nullptr, nullptr);
        // The cancel comes before the local clean-up: its capability is derived from the job key
        // in the local state, which is out of reach once row and secret are deleted.
        const relay::RelayBundleOperationResult result = client.cancel_bundle({safe_state->bundle_id, capability});
        if (!bundle_cancellation_terminal_state(result))
            return retain(fallback_error(result.error, kCancellationPending));
    } else if (!cleanup_bundle_receive_staging(*local_state, true)) {
        return retain(QStringLiteral("Zazuv bundle staging cleanup is pending."));
    }

    // Every child is tried each time; ones already clean are cleaned again harmlessly.
    bool cleaned = true;
    // The clean-up call stands left of && so that it runs after an earlier failure too. With the
    // operands swapped, one failed child would keep the rest from being tried.
    for (const relay::RelayBundleChildSafeState &child : safe_state->children)
        cleaned = cleanup_relay_resume_persistence(direction, child.child_id) && cleaned;
    if (!record.resume_id.trimmed().isEmpty())
        cleaned = cleanup_relay_resume_persistence(direction, record.resume_id.trimmed()) && cleaned;
    if (!cleaned)
        return retain(kLocalCleanupPending);
    if (!state_store_open())
        return retain(kStorageUnavailable);
    // The row goes after the staging and resume data, so a failure up to here still leaves a row
    // for the next attempt.
    if (!state_store->remove_transfer_queue_record(record.queue_id, &error))
        return retain(fallback_error(error, kLocalCleanupPending));

    remove_relay_queue_record(record.queue_id, false);
    if (send)
        (void)enqueue_pending_dero_zaru_release(record);
    // Deleted before the row, the secret would leave a pending row whose local state cannot be
    // read, and each retry would end at the metadata check.
    clean_up_secrets({record.secret_ref}, QStringLiteral("relay-bundle-clear-confirmed"));
    refresh_relay_state();
    return true;
}

} // namespace vorlen::desktop::agent_detail
