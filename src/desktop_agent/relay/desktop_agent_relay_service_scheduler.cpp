#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "desktop_agent/ipc/desktop_agent_runtime_core_ipc_service.h"

namespace vorlen::desktop::agent_detail {

namespace {

bool counts_as_active(const relay::RelayTransferSnapshot &snapshot)
{
    return !relay::relay_is_terminal_state(snapshot.state)
        && snapshot.state != relay::RelayTransferState::paused
        && snapshot.state != relay::RelayTransferState::reconnecting;
}

} // namespace

void AgentRelayRuntimeService::Impl::schedule_relay_queue()
{
    if (!relay_work_allowed())
        return;
    if (!new_work_admission_allowed(new_work_admission)) {
        schedule_timer.stop();
        return;
    }
    apply_relay_queue_dedupe(true, true);
    const qint64 now = std::max<qint64>(0, now_seconds());

    int active_sends = 0;
    if (send_runtime.client) {
        for (const relay::RelayTransferSnapshot &snapshot : send_runtime.client->list_transfers()) {
            if (snapshot.direction == relay::RelayTransferDirection::send && counts_as_active(snapshot))
                ++active_sends;
        }
    }
    int active_receives = 0;
    if (receive_runtime.client) {
        for (const relay::RelayTransferSnapshot &snapshot : receive_runtime.client->list_transfers()) {
            if (snapshot.direction == relay::RelayTransferDirection::receive
                && counts_as_active(snapshot))
                ++active_receives;
        }
    }

    bool retry_pending = false;
    for (const Record &record : state.relay_queue_records) {
        if ((record.state == DesktopTransferQueueState::queued
                || record.state == DesktopTransferQueueState::retrying)
            && !record.user_paused && record.next_attempt_at > now)
            retry_pending = true;
    }
    if (active_sends > 0 || active_receives > 0 || retry_pending || !reconnect_waiters.isEmpty()) {
        if (!schedule_timer.isActive())
            schedule_timer.start();
    } else {
        schedule_timer.stop();
    }
}

} // namespace vorlen::desktop::agent_detail
