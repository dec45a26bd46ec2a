#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "desktop_client/session/desktop_session_client.h"

namespace vorlen::desktop::agent_detail {

void AgentRelayRuntimeService::Impl::synchronize_relay_runtime_credentials()
{
    const QString cookie
        = session_client != nullptr ? session_client->session_cookie().trimmed() : QString();
    // Signing out never takes a cookie away from a transfer that still holds one.
    if (cookie.isEmpty())
        return;
    const QString account = active_account_id().trimmed();
    for (RelayRuntime *runtime : {&send_runtime, &receive_runtime}) {
        // A runtime of another account is rebuilt by the factory, not patched here.
        if (!runtime->transport || runtime->account_identity != account
            || runtime->session_cookie == cookie)
            continue;
        ++runtime->cookie_generation;
        runtime->transport->update_session_cookie(cookie, runtime->cookie_generation);
        runtime->session_cookie = cookie;
    }
}

void AgentRelayRuntimeService::Impl::collect_relay_runtime_snapshots(
    const RelayRuntime &runtime, QMap<QString, relay::RelayTransferSnapshot> &snapshots) const
{
    if (!runtime.client)
        return;
    for (const relay::RelayTransferSnapshot &snapshot : runtime.client->list_transfers()) {
        if (retired_transfer_ids.contains(snapshot.transfer_id))
            continue;
        snapshots.insert(snapshot.transfer_id, snapshot);
    }
}

bool AgentRelayRuntimeService::Impl::relay_snapshot_activity_cleared(
    const relay::RelayTransferSnapshot &snapshot) const
{
    const QString queue_id = snapshot.queue_id.trimmed();
    for (const Record &record : state.relay_queue_records) {
        if (record.queue_id == queue_id)
            return record.activity_cleared;
    }
    return false;
}

} // namespace vorlen::desktop::agent_detail
