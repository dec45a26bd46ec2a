#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_core_ipc_service.h"
#include "desktop_agent/relay/desktop_agent_relay_scheduler_pass.h"
#include "desktop_agent/relay/desktop_agent_relay_worker_service.h"
#include "native_relay/transport/relay_ready_queue.h"

#include <QHash>

#include <algorithm>

namespace vorlen::desktop::agent_detail {

namespace {

using relay::RelayTransferDirection;
using relay::RelayTransferSnapshot;
using relay::RelayTransferState;
using QueueState = DesktopTransferQueueState;

bool counts_as_active(const RelayTransferSnapshot &snapshot)
{
    return !relay::relay_is_terminal_state(snapshot.state) && snapshot.state != RelayTransferState::paused
        && snapshot.state != RelayTransferState::reconnecting;
}

bool is_finished(QueueState state)
{
    return state == QueueState::completed || state == QueueState::failed || state == QueueState::cancelled;
}

// A bundle row whose only work left is its cancel or staging clean-up retry.
bool stopped_bundle_retry(const DesktopTransferQueueRecord &record)
{
    return (record.state == QueueState::queued || record.state == QueueState::retrying) && !record.user_paused
        && AgentRelayWorkerService::bundle_work_stopped(record);
}

} // namespace

void AgentRelayRuntimeService::Impl::schedule_relay_queue()
{
    // Releases deferred by the start-up restore go out even while relay work is held back.
    std::vector<Record> deferred_releases;
    deferred_releases.swap(restored_cancelled_records);
    for (const Record &record : deferred_releases)
        enqueue_pending_dero_zaru_release(record);
    retry_stored_queue_removals();
    if (!relay_work_allowed()) {
        // Nothing wakes the queue when the gate opens again: a row admitted meanwhile would
        // wait for good, so the next tick looks again.
        const bool waiting = std::any_of(state.relay_queue_records.cbegin(),
            state.relay_queue_records.cend(), [](const Record &record) {
                return (record.state == QueueState::queued || record.state == QueueState::retrying)
                    && !record.user_paused;
            });
        if ((waiting || !stored_removals_pending.isEmpty()) && !schedule_timer.isActive())
            schedule_timer.start();
        return;
    }
    if (!new_work_admission_allowed(new_work_admission)) {
        schedule_timer.stop();
        return;
    }
    refresh_relay_state();
    retry_pending_cloud_sender_revocations();
    retry_completed_cloud_receipts();
    retry_pending_cloud_recipient_cleanups();
    apply_relay_queue_dedupe(true, true);

    RelaySchedulerView view{state.relay_queue_records, bundle_child_runtimes,
        [this](RelayTransferDirection direction) -> const relay::RelayClient * {
            return (direction == RelayTransferDirection::receive ? receive_runtime : send_runtime).client.get();
        },
        [this](const QString &id) { return relay_queue_id_for_transfer(id); },
        [this](RelayTransferDirection direction, const QString &id) {
            return relay_queue_id_for_server_resume(direction, id);
        }};
    RelaySchedulerPass pass(view, process_stream_ceiling);
    const int limit = process_stream_ceiling;
    // A transfer that ended while its transport still lets go of it is reduced by the next
    // pass: the regular one, so its row does not wait for the slow follow-up.
    bool awaiting_reduction = false;
    const auto note_terminal = [this, &view, &awaiting_reduction](const RelayTransferSnapshot &snapshot) {
        if (!relay_terminal_snapshot_awaits_reduction(view, snapshot))
            return;
        awaiting_reduction = true;
        if (!schedule_follow_up_timer.isActive())
            schedule_follow_up_timer.start();
    };

    if (send_runtime.client) {
        for (const RelayTransferSnapshot &snapshot : send_runtime.client->list_transfers()) {
            note_terminal(snapshot);
            pass.tally_send_stream(snapshot);
            pass.tally_cloud_child_stream(snapshot);
        }
    }
    if (receive_runtime.client) {
        for (const RelayTransferSnapshot &snapshot : receive_runtime.client->list_transfers())
            pass.tally_cloud_child_stream(snapshot);
    }
    // A bundle send that asks the service before its children start waits in an event loop, in
    // which this pass may run: its stream stays its own meanwhile.
    for (const QString &queue_id : std::as_const(bundle_refreshes_in_flight)) {
        const Record *record = relay_queue_record_by_id(queue_id);
        if (record != nullptr && record->direction == DesktopTransferQueueDirection::send
            && pass.counts_against_workspace_limit(*record))
            pass.workspace_held_send_streams[relay_stream_workspace_key(*record)].insert(record->queue_id);
    }
    // A bundle goes back to the queue between two children: once its recipient started, the
    // stream stays its own, or a send still waiting for its recipient could take it for good.
    for (const Record &record : state.relay_queue_records)
        pass.tally_bundle_send_in_progress(record);
    const qint64 now = std::max<qint64>(0, now_seconds());
    // A control plans from the rows as they are and its job then writes them: a row launched
    // meanwhile would lose its transfer to the control's save. Launches wait for its end.
    const bool launches_held = queue_control_in_flight();

    // Send reconnects that may be granted this pass, by queue id, in request order.
    QList<QString> candidates;
    QHash<QString, QList<QString>> candidate_keys;
    const auto refuse = [this](const QString &key, QList<std::function<void(bool)>> &refused) {
        refused.append(std::move(reconnect_waiters[key].completion));
        reconnect_waiters.remove(key);
        reconnect_waiter_order.removeAll(key);
    };
    QList<std::function<void(bool)>> refused;
    const auto queue_id_of_transfer = [this](const QString &transfer_id) {
        const auto child = bundle_child_runtimes.constFind(transfer_id);
        return child != bundle_child_runtimes.constEnd() ? child->first : relay_queue_id_for_transfer(transfer_id);
    };
    for (const QString &key : QList<QString>(reconnect_waiter_order)) {
        const auto waiter = reconnect_waiters.constFind(key);
        if (waiter == reconnect_waiters.constEnd() || waiter->direction == RelayTransferDirection::receive)
            continue;
        const auto transfer = send_runtime.client ? send_runtime.client->transfer(waiter->transfer_id) : nullptr;
        if (transfer && transfer->snapshot().state == RelayTransferState::reconnecting) {
            const QString queue_id = queue_id_of_transfer(waiter->transfer_id);
            if (!queue_id.isEmpty()) {
                if (!candidates.contains(queue_id))
                    candidates.append(queue_id);
                candidate_keys[queue_id].append(key);
            }
            continue;
        }
        refuse(key, refused);
    }
    for (auto &completion : refused)
        completion(false);
    refused.clear();

    const QList<QString> ready_before = state.relay_send_order;
    const QList<QString> ready = native::RelayReadyQueue::with_reconnects(state.relay_send_order, candidates);
    bool retry_pending = false;
    QList<std::function<void(bool)>> send_grants;
    if (pass.active_send_streams < limit) {
        bool progress = true;
        while (progress && pass.active_send_streams < limit) {
            progress = false;
            for (const QString &entry : ready) {
                // The gates may close while this pass runs (an IPC request came in): what is
                // left is looked at on the next tick, or a row due now would never start.
                if (!relay_work_allowed() || !new_work_admission_allowed(new_work_admission)) {
                    retry_pending = true;
                    break;
                }
                if (pass.active_send_streams >= limit)
                    break;
                const QString queue_id = entry.trimmed();
                const Record *record = relay_queue_record_by_id(queue_id);
                if (record == nullptr)
                    continue;
                const bool reconnect = candidate_keys.contains(queue_id);
                if (!AgentRelayWorkerService::send_reconnect_record_is_eligible(*record))
                    continue;
                if (reconnect && AgentRelayWorkerService::bundle_work_stopped(*record))
                    continue;
                // A cancel or clean-up retry streams nothing: no stream or hold may keep it
                // waiting, or a pass that finds no stream free at its due second goes idle.
                if (!reconnect && stopped_bundle_retry(*record)) {
                    if (now < record->next_attempt_at || launches_held)
                        retry_pending = true;
                    else
                        (void)launch_queued_relay_transfer(queue_id);
                    continue;
                }
                if (!pass.stream_slot_available(*record, reconnect))
                    continue;
                if (!reconnect && record->state != QueueState::queued && record->state != QueueState::retrying)
                    continue;
                const bool single_stream = pass.counts_against_workspace_limit(*record);
                const QString stream_key = relay_stream_workspace_key(*record);
                if (single_stream
                    && (pass.workspace_send_streams.value(stream_key) > 0
                        || pass.workspace_stream_held_by_another(*record)))
                    continue;
                if (reconnect) {
                    QList<QString> &keys = candidate_keys[queue_id];
                    const QString key = keys.takeFirst();
                    if (reconnect_waiters.contains(key)) {
                        send_grants.append(std::move(reconnect_waiters[key].completion));
                        reconnect_waiters.remove(key);
                        reconnect_waiter_order.removeAll(key);
                        ++pass.active_send_streams;
                        const Record *holder = pass.cloud_policy_holder(*record);
                        ++pass.reconnect_grants[holder != nullptr ? holder->queue_id : queue_id];
                        if (single_stream)
                            ++pass.workspace_send_streams[relay_stream_workspace_key(*record)];
                        state.relay_send_order = AgentRelayWorkerService::rotate_send_queue_order(state.relay_send_order, queue_id);
                        progress = true;
                    }
                    if (keys.isEmpty())
                        candidate_keys.remove(queue_id);
                    continue;
                }
                if (now < record->next_attempt_at || launches_held) {
                    retry_pending = true;
                    continue;
                }
                // The launch may replace the record; keep what the counts need first.
                const Record *holder = pass.cloud_policy_holder(*record);
                const QString holder_id = holder != nullptr && holder != record ? holder->queue_id : QString();
                const QString workspace_key = relay_stream_workspace_key(*record);
                if (!launch_queued_relay_transfer(queue_id)) {
                    // A holder whose launch ended without a stream (its service said it was
                    // cancelled or failed) lets the rows behind it go in this same pass.
                    if (!bundle_refreshes_in_flight.contains(queue_id)
                        && pass.release_stale_hold(queue_id, relay_queue_record_by_id(queue_id)))
                        progress = true;
                    continue;
                }
                ++pass.active_send_streams;
                if (!holder_id.isEmpty())
                    ++pass.parent_active_children[holder_id];
                if (single_stream)
                    ++pass.workspace_send_streams[workspace_key];
                state.relay_send_order = AgentRelayWorkerService::rotate_send_queue_order(state.relay_send_order, queue_id);
                progress = true;
            }
        }
    }
    for (auto &grant : send_grants)
        grant(true);
    pass.reconnect_grants.clear();

    int active_receives = 0;
    if (receive_runtime.client) {
        for (const RelayTransferSnapshot &snapshot : receive_runtime.client->list_transfers()) {
            note_terminal(snapshot);
            if (snapshot.direction == RelayTransferDirection::receive && counts_as_active(snapshot))
                ++active_receives;
        }
    }
    QList<std::function<void(bool)>> receive_grants;
    for (const QString &key : QList<QString>(reconnect_waiter_order)) {
        if (active_receives >= limit)
            break;
        const auto waiter = reconnect_waiters.constFind(key);
        if (waiter == reconnect_waiters.constEnd() || waiter->direction != RelayTransferDirection::receive)
            continue;
        const auto transfer = receive_runtime.client ? receive_runtime.client->transfer(waiter->transfer_id) : nullptr;
        if (!transfer || transfer->snapshot().state != RelayTransferState::reconnecting) {
            refuse(key, refused);
            continue;
        }
        const Record *record = relay_queue_record_by_id(queue_id_of_transfer(waiter->transfer_id));
        if (record == nullptr || record->user_paused || AgentRelayWorkerService::bundle_work_stopped(*record)
            || is_finished(record->state) || !pass.stream_slot_available(*record, true))
            continue;
        receive_grants.append(std::move(reconnect_waiters[key].completion));
        reconnect_waiters.remove(key);
        reconnect_waiter_order.removeAll(key);
        const Record *holder = pass.cloud_policy_holder(*record);
        ++pass.reconnect_grants[holder != nullptr ? holder->queue_id : record->queue_id];
        ++active_receives;
    }
    for (auto &completion : refused)
        completion(false);
    for (auto &grant : receive_grants)
        grant(true);
    pass.reconnect_grants.clear();
    if (active_receives < limit) {
        bool progress = true;
        while (progress && active_receives < limit) {
            progress = false;
            for (const QString &entry : ready_before) {
                if (active_receives >= limit)
                    break;
                const QString queue_id = entry.trimmed();
                const Record *record = relay_queue_record_by_id(queue_id);
                if (record == nullptr || record->direction != DesktopTransferQueueDirection::receive
                    || (record->state != QueueState::queued && record->state != QueueState::retrying)
                    || record->user_paused || now < record->next_attempt_at)
                    continue;
                if (stopped_bundle_retry(*record)) {
                    if (launches_held)
                        retry_pending = true;
                    else
                        (void)launch_queued_relay_transfer(queue_id);
                    continue;
                }
                if (!pass.stream_slot_available(*record, false))
                    continue;
                if (launches_held) {
                    retry_pending = true;
                    continue;
                }
                const Record *holder = pass.cloud_policy_holder(*record);
                const QString holder_id = holder != nullptr && holder != record ? holder->queue_id : QString();
                if (!launch_queued_relay_transfer(queue_id))
                    continue;
                if (!holder_id.isEmpty())
                    ++pass.parent_active_children[holder_id];
                state.relay_send_order.removeAll(queue_id);
                state.relay_send_order.append(queue_id);
                ++active_receives;
                progress = true;
            }
        }
    }

    if (!retry_pending) {
        for (const Record &record : state.relay_queue_records) {
            if ((record.state == QueueState::queued || record.state == QueueState::retrying)
                && !record.user_paused && record.next_attempt_at > now)
                retry_pending = true;
        }
    }
    if (active_receives > 0 || pass.active_send_streams > 0 || retry_pending || awaiting_reduction
        || !reconnect_waiters.isEmpty() || !stored_removals_pending.isEmpty()) {
        if (!schedule_timer.isActive())
            schedule_timer.start();
    } else if (schedule_timer.isActive()) {
        // From here only an event wakes the queue: a row still waiting here is worth knowing.
        const auto waiting = std::count_if(state.relay_queue_records.cbegin(), state.relay_queue_records.cend(),
            [](const Record &record) {
                return (record.state == QueueState::queued || record.state == QueueState::retrying)
                    && !record.user_paused;
            });
        VF_LOG_INFO("desktop_relay queue_timer_idle waiting_rows={}", static_cast<qint64>(waiting));
        schedule_timer.stop();
    }
}

} // namespace vorlen::desktop::agent_detail
