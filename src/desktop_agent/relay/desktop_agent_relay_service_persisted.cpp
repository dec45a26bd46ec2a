// What the transfer-queue service already wrote, caught up in memory and on the relay clients,
// and the removal and pruning of queue records.

#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_queue_indexes.h"
#include "desktop_agent/relay/desktop_agent_relay_worker_service.h"
#include "desktop_agent/runtime_core/desktop_agent_single_shot.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/secure_store/cloud_checkpoint_store.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"

#include <QJsonArray>
#include <QSet>

#include <optional>

namespace vorlen::desktop::agent_detail {

namespace {

using Adapter = desktop_agent::CloudRelayQueueAdapter;
using Operation = AgentRelayRuntimeService::QueueControlOperation;

constexpr int kBundleReconcileAttempts = 3;
constexpr int kBundleReconcileRetryMs = 100;

} // namespace

void AgentRelayRuntimeService::apply_persisted_queue_update(
    DesktopTransferQueueRecord record, QueueControlOperation operation)
{
    // A queue control releases secrets through its own job: the next checkpoint asks the store.
    d->saved_resume_secrets.clear();
    d->apply_persisted_queue_update(std::move(record), operation);
}

void AgentRelayRuntimeService::prepare_bundle_resume(const DesktopTransferQueueRecord &record)
{
    d->prepare_bundle_resume(record);
}

void AgentRelayRuntimeService::apply_persisted_queue_removal(
    const DesktopTransferQueueRecord &record)
{
    d->saved_resume_secrets.clear();
    d->apply_persisted_queue_removal(record);
}

void AgentRelayRuntimeService::apply_persisted_queue_history(
    const DesktopTransferQueueRecord &record)
{
    d->apply_persisted_queue_history(record);
}

void AgentRelayRuntimeService::apply_persisted_queue_activity_clear(
    const DesktopTransferQueueRecord &record)
{
    d->apply_persisted_queue_activity_clear(record);
}

void AgentRelayRuntimeService::Impl::apply_persisted_queue_update(
    Record record, QueueControlOperation operation)
{
    const QJsonObject payload = json_object_from_compact(record.payload_json);
    const bool aggregate_parent = Adapter::is_cloud_aggregate_parent(payload);
    // A cloud parent and its children are paused or resumed together, from the stored row.
    if (aggregate_parent && operation != Operation::cancel) {
        if (!state_store_open())
            return;
        const std::optional<Record> stored = state_store->transfer_queue_record(record.queue_id);
        if (!stored)
            return;
        (void)upsert_relay_queue_record(*stored, false, false);
        const bool live = stored->state == DesktopTransferQueueState::queued
            || stored->state == DesktopTransferQueueState::running
            || stored->state == DesktopTransferQueueState::paused
            || stored->state == DesktopTransferQueueState::retrying;
        if (live && stored->user_paused == record.user_paused) {
            if (operation == Operation::pause)
                (void)pause_cloud_parent_record(stored->queue_id);
            else
                (void)resume_cloud_parent_record(stored->queue_id);
        }
        return;
    }

    if (!aggregate_parent && payload.value(QStringLiteral("bundle")).toBool()
        && operation != Operation::cancel && state_store_open()) {
        std::optional<Record> working;
        for (int attempt = 0; attempt < kBundleReconcileAttempts && !working; ++attempt) {
            QString error;
            const std::optional<Record> stored
                = state_store->transfer_queue_record(record.queue_id, &error);
            if (!stored || !error.isEmpty())
                return;
            (void)upsert_relay_queue_record(*stored, false, false);
            if (AgentRelayWorkerService::bundle_work_stopped(*stored)
                || stored->user_paused != record.user_paused)
                return;
            Record candidate = *stored;
            if (operation == Operation::resume) {
                if (auto normalized
                    = AgentRelayWorkerService::normalize_bundle_paused_children(*stored))
                    candidate = std::move(*normalized);
            }
            if (candidate.payload_json == stored->payload_json) {
                working = std::move(candidate);
                break;
            }
            candidate.updated_at = now_seconds();
            if (state_store->compare_and_save_transfer_queue_records(
                    { *stored }, { candidate }, &error))
                working = std::move(candidate);
        }
        if (!working) {
            // Another writer keeps changing the row: try the whole update again later, never
            // synchronously, and only while this queue is the one it was planned for.
            const std::weak_ptr<Impl> weak = weak_from_this();
            const qint64 generation = queue_generation;
            QObject *const context = timer_context ? timer_context : &schedule_follow_up_timer;
            agent_single_shot(kBundleReconcileRetryMs, context, [weak, generation, record, operation] {
                    const auto self = weak.lock();
                    if (self && self->state_store_open() && self->queue_generation == generation)
                        self->apply_persisted_queue_update(record, operation);
                });
            return;
        }
        record = std::move(*working);
    }

    relay::RelayClient *client = client_for(record.direction);
    const QString transfer_id = record.transfer_id.trimmed();
    if (operation == Operation::pause && client != nullptr) {
        QList<QString> children;
        for (auto it = bundle_child_runtimes.cbegin(); it != bundle_child_runtimes.cend(); ++it) {
            if (it.value().first == record.queue_id)
                children.append(it.key());
        }
        for (const QString &child : std::as_const(children))
            (void)pause_bundle_child_runtime(*client, record.queue_id, child);
    }
    if (!transfer_id.isEmpty() && client != nullptr) {
        if (operation == Operation::pause)
            client->pause_transfer(transfer_id);
        else if (operation == Operation::cancel)
            client->cancel_transfer(transfer_id);
    }

    if (operation == Operation::cancel) {
        const std::shared_ptr<relay::RelayTransport> &transport
            = runtime_for(record.direction).transport;
        // A transport still busy with the transfer keeps its reservation until it settles.
        if (!transport || transport->is_quiescent(record.transfer_id)) {
            enqueue_pending_dero_zaru_release(record);
            if (!record.resume_id.trimmed().isEmpty() && !transfer_id.isEmpty())
                terminal_cleanup_done.insert(transfer_id);
        }
    }

    (void)upsert_relay_queue_record(record, false, false);

    if (operation == Operation::resume) {
        const Record *current = relay_queue_record_by_id(record.queue_id);
        if (current != nullptr && !AgentRelayWorkerService::bundle_work_stopped(*current)) {
            const QJsonValue safe = json_object_from_compact(current->payload_json)
                                        .value(QStringLiteral("bundle_safe_state"));
            const auto safe_state = safe.isObject()
                ? relay::relay_bundle_safe_state_from_json(safe.toObject())
                : std::nullopt;
            if (safe_state) {
                QSet<QString> queued_children;
                for (const relay::RelayBundleChildSafeState &child : safe_state->children) {
                    if (child.state == relay::RelayTransferState::queued)
                        queued_children.insert(child.child_id);
                }
                const QString queue_id = current->queue_id;
                for (auto it = bundle_child_runtimes.cbegin(); it != bundle_child_runtimes.cend();
                     ++it) {
                    if (it.value().first != queue_id || !queued_children.contains(it.value().second)
                        || client == nullptr)
                        continue;
                    const auto transfer = client->transfer(it.key());
                    if (!transfer)
                        continue;
                    const relay::RelayTransferState state = transfer->snapshot().state;
                    if (state == relay::RelayTransferState::paused) {
                        client->resume_transfer(it.key());
                    } else if (state == relay::RelayTransferState::failed) {
                        retired_transfer_ids.insert(it.key());
                        retiring_runtime_ids_by_queue[queue_id].insert(it.key());
                    }
                }
            }
        }
    }

    if (operation == Operation::cancel && !schedule_follow_up_timer.isActive())
        schedule_follow_up_timer.start();
}

bool AgentRelayRuntimeService::Impl::pause_bundle_child_runtime(
    relay::RelayClient &client, const QString &queue_id, const QString &transfer_id)
{
    if (client.pause_transfer(transfer_id))
        return true;
    // A receive still preparing refuses a pause and would go on to open its socket under the
    // paused row. Nothing of it is saved yet: the attempt ends, and the resume starts the child
    // again.
    const std::shared_ptr<relay::RelayTransfer> transfer = client.transfer(transfer_id);
    if (!transfer)
        return false;
    const relay::RelayTransferSnapshot snapshot = transfer->snapshot();
    if (snapshot.direction != relay::RelayTransferDirection::receive || relay::relay_is_terminal_state(snapshot.state))
        return false;
    // Its set-up moved it on meanwhile: now it takes the pause.
    if (snapshot.state != relay::RelayTransferState::preparing)
        return client.pause_transfer(transfer_id);
    retired_transfer_ids.insert(transfer_id);
    retiring_runtime_ids_by_queue[queue_id].insert(transfer_id);
    if (const auto child = bundle_child_runtimes.constFind(transfer_id); child != bundle_child_runtimes.constEnd()) {
        if (const auto snapshots = child_snapshots.find(queue_id); snapshots != child_snapshots.end())
            snapshots->remove(child->second);
    }
    (void)client.cancel_transfer(transfer_id);
    return true;
}

void AgentRelayRuntimeService::Impl::prepare_bundle_resume(const Record &record)
{
    relay::RelayClient *client = client_for(record.direction);
    if (client == nullptr)
        return;
    const QList<relay::RelayTransferSnapshot> listed = client->list_transfers();
    const std::vector<relay::RelayTransferSnapshot> snapshots(listed.cbegin(), listed.cend());
    const QList<QString> failed = AgentRelayWorkerService::failed_bundle_runtime_ids_for_resume(
        record, bundle_child_runtimes, snapshots);
    for (const QString &id : failed) {
        retired_transfer_ids.insert(id);
        retiring_runtime_ids_by_queue[record.queue_id].insert(id);
    }
}

void AgentRelayRuntimeService::Impl::apply_persisted_queue_removal(const Record &record)
{
    const QJsonObject payload = json_object_from_compact(record.payload_json);
    if (!Adapter::is_cloud_backed(payload) && !Adapter::is_cloud_aggregate_parent(payload)) {
        enqueue_pending_dero_zaru_release(record);
        remove_relay_queue_record(record.queue_id, false);
        return;
    }

    // A cloud row is gone from the database: its secrets, pending rebind references and context go.
    QList<QString> refs;
    if (secure_store != nullptr && payload.value(QStringLiteral("cloud_recipient_parent")).toBool()) {
        QString error;
        const auto secret = secure_store->read_text(record.secret_ref, &error);
        const auto local_state
            = secret && error.isEmpty() ? bundle_local_state_from_record(record, *secret) : std::nullopt;
        if (local_state) {
            const QJsonArray pending = local_state->value(QStringLiteral("cloud_recipient_rebind_pending"))
                                           .toObject().value(QStringLiteral("refs")).toArray();
            for (const QJsonValue &entry : pending) {
                const QString ref = (entry.isObject() ? entry.toObject().value(QStringLiteral("ref")).toString()
                                                      : entry.toString()).trimmed();
                if (!ref.isEmpty())
                    refs.append(ref);
            }
        }
    }
    refs.append(record.secret_ref);
    if (cloud_contexts)
        cloud_contexts->remove(record.secret_ref);
    if (relay::RelayClient *client = client_for(record.direction))
        (void)client->release_terminal_transfer(record.transfer_id);
    if (!record.transfer_id.isEmpty())
        retired_transfer_ids.insert(record.transfer_id);
    if (payload.value(QStringLiteral("transport_mode")).toString() == QLatin1String("cloud_backed")
        && record.direction == DesktopTransferQueueDirection::receive)
        refs.append(native::cloud_cleanup_checkpoint_ref(record.secret_ref));
    if (clean_up_secrets)
        clean_up_secrets(refs, QStringLiteral("cloud-queue-committed-clear"));

    // Memory follows only when the row is really gone and memory still holds the removed version.
    if (!state_store_open())
        return;
    QString error;
    const std::optional<Record> stored = state_store->transfer_queue_record(record.queue_id, &error);
    const Record *held = relay_queue_record_by_id(record.queue_id);
    if (!error.isEmpty() || stored || held == nullptr || held->secret_ref != record.secret_ref
        || !desktop_transfer_queue_record_semantically_equal(*held, record))
        return;
    remove_relay_queue_record(record.queue_id, false);
    prune_cleared_activity();
}

void AgentRelayRuntimeService::Impl::apply_persisted_queue_history(const Record &record)
{
    if (!state_store_open())
        return;
    QString error;
    const std::optional<Record> stored
        = state_store->transfer_queue_record(record.queue_id, &error);
    if (!stored || !error.isEmpty()
        || !desktop_transfer_queue_record_semantically_equal(*stored, record))
        return;
    (void)upsert_relay_queue_record(*stored, false, false);
    forget_relay_activity_caches(record.queue_id);
    prune_cleared_activity();
}

void AgentRelayRuntimeService::Impl::apply_persisted_queue_activity_clear(const Record &record)
{
    if (!state_store_open())
        return;
    QString error;
    const std::optional<Record> stored
        = state_store->transfer_queue_record(record.queue_id, &error);
    const Record *current = relay_queue_record_by_id(record.queue_id.trimmed());
    if (!stored || !error.isEmpty() || current == nullptr || !stored->activity_cleared
        || !desktop_transfer_queue_records_same_admission(*stored, record)
        || !desktop_transfer_queue_records_same_admission(*current, *stored))
        return;
    Record cleared = *current;
    cleared.activity_cleared = true;
    (void)upsert_relay_queue_record(cleared, false, false);
    prune_cleared_activity();
}

void AgentRelayRuntimeService::Impl::forget_relay_activity_caches(const QString &queue_id)
{
    child_snapshots.remove(queue_id);
    bundle_presentations.remove(queue_id);
}

void AgentRelayRuntimeService::Impl::remove_relay_queue_record(
    const QString &queue_id, bool remove_stored)
{
    forget_relay_activity_caches(queue_id);
    const QString id = queue_id.trimmed();
    if (id.isEmpty())
        return;
    auto &records = state.relay_queue_records;
    for (auto it = records.begin(); it != records.end(); ++it) {
        if (it->queue_id != id)
            continue;
        // The published release state follows only the releases still running.
        released_dero_zaru_reservations.remove(dero_zaru_reservation_id(*it));
        forget_relay_queue_indexes(state, *it);
        records.erase(it);
        break;
    }
    state.relay_send_order.removeAll(id);
    if (remove_stored && state_store_open()) {
        QString error;
        if (!state_store->remove_transfer_queue_record(id, &error)) {
            // The removal is announced all the same; a row left in the file would come back
            // at the next start, so it is deleted again until the database lets it go.
            stored_removals_pending.insert(id);
            VF_LOG_WARNING("desktop_agent relay queue_row_remove_failed queue_fp={} error={}",
                           diagnostic_fingerprint(id, 12), diagnostic_text(error));
            if (!schedule_timer.isActive())
                schedule_timer.start();
        } else {
            stored_removals_pending.remove(id);
        }
    }
    on_relay_queue_removed(id);
}

bool AgentRelayRuntimeService::Impl::stored_removal_pending(const QString &queue_id) const
{
    return !stored_removals_pending.isEmpty() && stored_removals_pending.contains(queue_id.trimmed());
}

void AgentRelayRuntimeService::Impl::keep_deleting_stored_row(const QString &queue_id)
{
    const QString id = queue_id.trimmed();
    if (id.isEmpty())
        return;
    stored_removals_pending.insert(id);
    if (!schedule_timer.isActive())
        schedule_timer.start();
}

void AgentRelayRuntimeService::Impl::retry_stored_queue_removals()
{
    if (stored_removals_pending.isEmpty() || !state_store_open())
        return;
    for (const QString &id : QList<QString>(stored_removals_pending.cbegin(), stored_removals_pending.cend())) {
        QString error;
        if (state_store->remove_transfer_queue_record(id, &error)) {
            stored_removals_pending.remove(id);
            VF_LOG_INFO("desktop_agent relay queue_row_removed_on_retry queue_fp={}",
                        diagnostic_fingerprint(id, 12));
        }
    }
}

void AgentRelayRuntimeService::Impl::prune_cleared_activity()
{
    ++activity_revision;
    QList<relay::RelayTransferSnapshot> &transfers = state.transfers;
    transfers.removeIf([this](const relay::RelayTransferSnapshot &snapshot) {
        const QString queue_id = snapshot.queue_id.trimmed();
        if (snapshot.queue_id.isEmpty())
            return false;
        const Record *record = relay_queue_record_by_id(queue_id);
        return record == nullptr || record->activity_cleared
            || json_object_from_compact(record->payload_json)
                   .value(QStringLiteral("history_only"))
                   .toBool();
    });
}

} // namespace vorlen::desktop::agent_detail
