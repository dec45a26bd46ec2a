/*
 * Helpers that the launch paths call before or instead of starting a transfer: failing a row,
 * reading an authorization code, detecting two receives with one output, and asking whether a
 * bundle should still run. They look at the current queue rows in the shared state and refuse by
 * returning a value, with the reason stored in the row or handed to the caller.
 */
#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_worker_service.h"
#include "desktop_client/relay/relay_transfer.h"
#include "desktop_client/secure_store/secure_store.h"

namespace vorlen::desktop::agent_detail {

namespace {

using QueueState = DesktopTransferQueueState;

bool is_terminal(QueueState state)
{
    return state == QueueState::completed || state == QueueState::failed || state == QueueState::cancelled;
}

} // namespace

// The return value is false on every path, so a launch method can fail the row and leave in one
// statement. The message also goes to the error field that matches the direction.
bool AgentRelayRuntimeService::Impl::fail_relay_queue_record(Record record, const QString &message)
{
    QString text = message.trimmed();
    if (text.isEmpty())
        text = QStringLiteral("Could not start the Zazuv transfer.");
    if (record.direction == DesktopTransferQueueDirection::receive)
        state.receive_error = text;
    else
        state.error = text;
    // Does nothing for a record without a reservation. For the others it frees the reservation at
    // once, since a failed row is no longer renewed.
    enqueue_pending_dero_zaru_release(record);
    record.state = QueueState::failed;
    record.safe_error_message = text;
    record.completed_at = now_seconds();
    upsert_relay_queue_record(std::move(record), true, false);
    return false;
}

// True with an empty code means the transfer needs none. False comes with a message in the error
// argument, except when one of the two output pointers is null.
bool AgentRelayRuntimeService::Impl::load_dero_zaru_auth_code(
    const Record &record, const QJsonObject &payload, QString *auth_code, QString *error)
{
    if (auth_code == nullptr || error == nullptr)
        return false;
    auth_code->clear();
    error->clear();
    if (!payload.value(QStringLiteral("use_dero_zaru")).toBool(false))
        return true;
    if (record.secret_ref.trimmed().isEmpty()) {
        *error = QStringLiteral("Zazuv Dero Zaru authorization is missing. Start this transfer again.");
        return false;
    }
    if (secure_store == nullptr) {
        *error = QStringLiteral("Secure storage is required for Zazuv Dero Zaru transfers.");
        return false;
    }
    QString store_error;
    const std::optional<QString> code = secure_store->read_text(record.secret_ref, &store_error);
    // A stored code of blanks is treated as missing, and a good one is returned without
    // surrounding space.
    if (code && !code->trimmed().isEmpty()) {
        *auth_code = code->trimmed();
        return true;
    }
    *error = fallback_error(store_error, QStringLiteral("Zazuv Dero Zaru authorization is missing."));
    return false;
}

bool AgentRelayRuntimeService::Impl::relay_receive_queue_launch_has_conflict(const Record &record) const
{
    if (record.product != DesktopTransferQueueProduct::relay || record.direction != DesktopTransferQueueDirection::receive
        || is_terminal(record.state))
        return false;
    // An empty key means no output can be compared, so the row is not held back.
    const QString key = desktop_relay_transfer_queue_receive_output_key(record);
    if (key.isEmpty())
        return false;
    for (const Record &other : state.relay_queue_records) {
        // The row's own entry is skipped, or it would conflict with itself. Rows that have ended
        // no longer claim their output; a paused one still does.
        if (other.queue_id == record.queue_id || other.product != DesktopTransferQueueProduct::relay
            || other.direction != DesktopTransferQueueDirection::receive || is_terminal(other.state))
            continue;
        if (desktop_relay_transfer_queue_receive_output_key(other) == key)
            return true;
    }
    return false;
}

void AgentRelayRuntimeService::Impl::install_bundle_child_mapping(
    const std::shared_ptr<relay::RelayTransfer> &transfer, const QString &bundle_queue_id, const QString &child_id)
{
    // Without a transfer or with a blank id no mapping is made, so the map holds no entry that
    // leads nowhere.
    if (!transfer || bundle_queue_id.trimmed().isEmpty() || child_id.trimmed().isEmpty())
        return;
    const QString transfer_id = transfer->id();
    bundle_child_runtimes.insert(transfer_id, {bundle_queue_id, child_id});
    // Old resume records of the child are removed along with the mapping, which ties the child to
    // its bundle row.
    remove_bundle_child_legacy_resume_records(relay::RelayTransferDirection::send, transfer_id, child_id, QString());
}

bool AgentRelayRuntimeService::Impl::relay_bundle_launch_stopped(const QString &queue_id)
{
    const Record *record = relay_queue_record_by_id(queue_id.trimmed());
    // A row that has disappeared counts as stopped, so a launch in progress does not go on for a
    // deleted bundle.
    return record == nullptr || AgentRelayWorkerService::bundle_work_stopped(*record);
}

} // namespace vorlen::desktop::agent_detail
