#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_worker_service.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_client.h"
#include "desktop_ipc/desktop_ipc_types.h"

namespace vorlen::desktop::agent_detail {

void AgentRelayRuntimeService::Impl::handle_retry_bundle_child(
    const QJsonObject &request, std::function<void(QJsonObject)> reply)
{
    const QString request_id = ipc::request_id(request);
    const QJsonObject params = ipc::request_params(request);
    const QString reference = params.value(QStringLiteral("transfer_id")).toString();
    const QString child_id = params.value(QStringLiteral("child_id")).toString().trimmed();
    const auto refuse = [&] { complete(reply, request_id, false); };

    QString queue_id = relay_queue_id_for_request(reference);
    if (queue_id.isEmpty())
        queue_id = relay_queue_id_for_transfer(reference);
    const Record *found = queue_id.isEmpty() ? nullptr : relay_queue_record_by_id(queue_id.trimmed());
    if (found == nullptr || found->queue_id != queue_id.trimmed() || child_id.isEmpty())
        return refuse();
    Record parent = *found;
    QJsonObject payload = json_object_from_compact(parent.payload_json);
    auto safe_state
        = relay::relay_bundle_safe_state_from_json(payload.value(QStringLiteral("bundle_safe_state")).toObject());
    if (!safe_state)
        return refuse();
    // A file of a cloud transfer is a row of its own.
    if (desktop_agent::CloudRelayQueueAdapter::is_cloud_aggregate_parent(payload))
        return complete(reply, request_id, retry_cloud_parent_child(parent, child_id));
    // A bundle that is finished, cancelled or being cleared takes no new work.
    if (!payload.value(QStringLiteral("bundle")).toBool() || AgentRelayWorkerService::bundle_work_stopped(parent))
        return refuse();

    relay::RelayBundleChildSafeState *child = nullptr;
    for (relay::RelayBundleChildSafeState &candidate : safe_state->children) {
        if (candidate.child_id == child_id && candidate.state == relay::RelayTransferState::failed) {
            child = &candidate;
            break;
        }
    }
    if (child == nullptr)
        return refuse();
    child->state = relay::RelayTransferState::queued;
    if (parent.direction == DesktopTransferQueueDirection::send)
        payload.insert(QStringLiteral("bundle_refresh_required"), true);
    payload.insert(QStringLiteral("bundle_safe_state"), relay::relay_bundle_safe_state_to_json(*safe_state));
    parent.payload_json = compact_json(payload);
    parent.state = DesktopTransferQueueState::queued;
    parent.user_paused = false;
    parent.safe_error_message.clear();
    parent.completed_at = 0;
    if (!upsert_relay_queue_record(parent, true, false))
        return refuse();
    // The child's ended transfer must not report over the attempt that replaces it.
    QList<QString> superseded;
    for (auto it = bundle_child_runtimes.cbegin(); it != bundle_child_runtimes.cend(); ++it) {
        if (it->first == parent.queue_id && it->second == child_id)
            superseded.append(it.key());
    }
    relay::RelayClient *client = client_for(parent.direction);
    for (const QString &transfer_id : std::as_const(superseded)) {
        bundle_child_runtimes.remove(transfer_id);
        retired_transfer_ids.insert(transfer_id);
        if (client != nullptr)
            (void)client->cancel_transfer(transfer_id);
    }
    if (const auto snapshots = child_snapshots.find(parent.queue_id); snapshots != child_snapshots.end())
        snapshots->remove(child_id);
    schedule_relay_queue();
    complete(reply, request_id, true);
}

} // namespace vorlen::desktop::agent_detail
