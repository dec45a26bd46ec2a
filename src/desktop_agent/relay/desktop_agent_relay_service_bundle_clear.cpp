/*
 * Changes queue rows so that a bundle's cancel or clean-up either ends or waits for another try.
 * The service's answer to a cancel is mapped to an end state, or to no state when it settles
 * nothing. A row that ends loses its pending markers and its retry time; a row that must wait goes
 * back to retrying with markers in its payload. Saving writes the state store first and the
 * in-memory queue second, so the two part only while a save is under way.
 */
#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_http_records.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"

#include <QDateTime>

namespace vorlen::desktop::agent_detail {

namespace {

using QueueState = DesktopTransferQueueState;

const QString kStorageUnavailable = QStringLiteral("Local transfer storage is unavailable.");
const QString kCleanupSaveFailed = QStringLiteral("Could not save Zazuv bundle cleanup state.");
const QString kSafeStateKey = QStringLiteral("bundle_safe_state");

} // namespace

// Edits the row in place and saves nothing, so the caller must persist it afterwards.
void finish_relay_queue_cancellation(DesktopTransferQueueRecord &record, DesktopTransferQueueState state)
{
    QJsonObject payload = json_object_from_compact(record.payload_json);
    payload.remove(QStringLiteral("bundle_cancel_pending"));
    payload.remove(QStringLiteral("bundle_refresh_required"));
    if (state == QueueState::completed) {
        // The service finished the bundle: every child arrived whole.
        if (auto safe_state = relay::relay_bundle_safe_state_from_json(payload.value(kSafeStateKey).toObject())) {
            // A child of 500 bytes last saved at 200 is written as 500 here, so sums over the
            // children reach the full bundle size.
            for (relay::RelayBundleChildSafeState &child : safe_state->children) {
                child.state = relay::RelayTransferState::completed;
                child.bytes_transferred = child.size;
            }
            payload.insert(kSafeStateKey, relay::relay_bundle_safe_state_to_json(*safe_state));
        }
    }
    record.payload_json = compact_json(payload);
    record.state = state;
    record.user_paused = false;
    record.completed_at = QDateTime::currentSecsSinceEpoch();
    record.next_attempt_at = 0;
    record.safe_error_message.clear();
}

// Any other answer, such as a 409 with a different error, gives no state. The canceller then keeps
// a bundle send pending instead of closing it.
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

bool AgentRelayRuntimeService::Impl::persist_bundle_clear_record(Record record)
{
    // On false, state.error is set and the in-memory queue still holds the former row, so callers
    // stop before they touch files or secrets.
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

bool AgentRelayRuntimeService::Impl::retain_pending_bundle_clear(
    Record record, QJsonObject payload, const QString &message)
{
    // The markers in the payload carry the open work, so it is stored with the row. A receive
    // drops the cancel marker even when the payload passed in still has it.
    payload.insert(QStringLiteral("bundle_clear_pending"), true);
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
    // The timer is started after a failed save too; the return value tells the caller whether the
    // row was stored.
    if (!schedule_timer.isActive())
        schedule_timer.start();
    return saved;
}

} // namespace vorlen::desktop::agent_detail
