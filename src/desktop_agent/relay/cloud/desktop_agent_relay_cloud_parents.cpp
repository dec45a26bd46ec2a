/*
 * Keeps a cloud parent row in step with its child transfers and finishes it once they are
 * complete. A child's report is written into the parent's safe state, and the parent is then saved
 * as running or failed, or passed to the finalizer for its direction. The send finalizer rebuilds
 * the admission, restores the sender in the coordinator, stores the seal body, sends it and only
 * then marks the row completed. Rows are read again after steps that can wait, so that a pause or
 * cancel made meanwhile wins over the result. Other methods find the rows that belong together and
 * decide when a finished parent may be forgotten.
 */
#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_agent/runtime_core/desktop_agent_single_shot.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/session/desktop_session_client.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"

#include <QScopeGuard>

namespace vorlen::desktop::agent_detail {

namespace {

using Adapter = desktop_agent::CloudRelayQueueAdapter;
using QueueState = DesktopTransferQueueState;
using relay::RelayTransferState;

// Added to a time in seconds: a seal that did not get through at 1000 is due again at 1005.
constexpr qint64 kSealRetrySeconds = 5;

bool payload_flag(const QJsonObject &payload, const char *key)
{
    const QJsonValue value = payload.value(QLatin1String(key));
    return value.isBool() && value.toBool();
}

// Being paused is not among these states. It is a field of its own, which callers test beside this
// one.
bool queue_finished(QueueState state)
{
    return state == QueueState::completed || state == QueueState::failed || state == QueueState::cancelled;
}

// "private", an empty id and "private_workspace" are the one personal workspace.
QString workspace_key(const QString &workspace_id)
{
    return workspace_id.isEmpty() || workspace_id == QLatin1String("private") ? QStringLiteral("private_workspace")
                                                                              : workspace_id;
}

} // namespace

// A parent may go only when it is finished, has no pending work flagged, and each of its children
// is finished and idle as well. One child that fails this keeps the parent.
bool AgentRelayRuntimeService::Impl::can_forget_cloud_parent(const Record &parent,
                                                             const std::vector<Record> &records) const
{
    if (!queue_finished(parent.state))
        return false;
    const QJsonObject payload = json_object_from_compact(parent.payload_json);
    // A finished state does not settle these: each flag marks work still owed for the row, and
    // forgetting the row would lose the note of it.
    if (payload_flag(payload, "cloud_revoke_pending") || payload_flag(payload, "cloud_cleanup_pending")
        || payload_flag(payload, "cloud_receive_release_pending"))
        return false;
    // Children are recognised here by the parent id in their payload. Workspaces are compared by
    // key, so a child stored with "private" still counts for a parent stored with an empty id.
    for (const Record &record : records) {
        if (record.queue_id == parent.queue_id || record.direction != parent.direction
            || workspace_key(record.workspace_id) != workspace_key(parent.workspace_id))
            continue;
        const QJsonObject child = json_object_from_compact(record.payload_json);
        if (child.value(QStringLiteral("cloud_parent_transfer_id")).toString() != parent.transfer_id)
            continue;
        if (!queue_finished(record.state) || payload_flag(child, "cloud_cleanup_pending"))
            return false;
        // A row can be finished while the transport is still busy with its transfer id, so the
        // transport is asked too. Without a transport there is nothing to wait for.
        const RelayRuntime &runtime = runtime_for(record.direction);
        if (runtime.transport && !runtime.transport->is_quiescent(record.transfer_id))
            return false;
    }
    return true;
}

// The result points into state.relay_queue_records and holds only until that list changes. Copy
// the record before saving anything or running an event loop.
const DesktopTransferQueueRecord *AgentRelayRuntimeService::Impl::cloud_parent_of(const Record &child) const
{
    const QString parent_id
        = json_object_from_compact(child.payload_json).value(QStringLiteral("cloud_parent_transfer_id")).toString();
    if (parent_id.isEmpty())
        return nullptr;
    // A sender draft is returned as soon as it is found. The first matching recipient parent is
    // only remembered, and is used when the rest of the list holds no sender draft.
    const Record *recipient = nullptr;
    for (const Record &candidate : state.relay_queue_records) {
        if (candidate.transfer_id != parent_id || candidate.product != DesktopTransferQueueProduct::relay
            || child.product != DesktopTransferQueueProduct::relay || candidate.direction != child.direction
            || candidate.workspace_id != child.workspace_id)
            continue;
        const QJsonObject payload = json_object_from_compact(candidate.payload_json);
        if (payload_flag(payload, "cloud_parent_draft"))
            return &candidate;
        if (recipient == nullptr && payload_flag(payload, "cloud_recipient_parent"))
            recipient = &candidate;
    }
    return recipient;
}

// Goes by batch_id, not by the parent id in the payload, and compares workspace ids as stored. The
// parent itself is left out by its queue_id. The returned records are copies, so they survive
// changes to the list.
QList<DesktopTransferQueueRecord> AgentRelayRuntimeService::Impl::cloud_children_of(const Record &parent) const
{
    QList<Record> children;
    for (const Record &candidate : state.relay_queue_records) {
        if (candidate.batch_id == parent.transfer_id && candidate.queue_id != parent.queue_id
            && candidate.product == parent.product && candidate.direction == parent.direction
            && candidate.workspace_id == parent.workspace_id)
            children.append(candidate);
    }
    return children;
}

// Records what a child reported in its parent's safe state, then decides from all entries together
// whether the parent runs on, fails or is finalized.
void AgentRelayRuntimeService::Impl::update_cloud_parent_after_child(Record child, RelayTransferState reported)
{
    const QJsonObject child_payload = json_object_from_compact(child.payload_json);
    if (!Adapter::is_cloud_backed(child_payload))
        return;
    const Record *found = cloud_parent_of(child);
    // A late report from a child must not wake a paused parent or reopen a finished one.
    if (found == nullptr || found->user_paused || queue_finished(found->state))
        return;
    Record parent = *found;
    QJsonObject payload = json_object_from_compact(parent.payload_json);
    auto safe_state
        = relay::relay_bundle_safe_state_from_json(payload.value(QStringLiteral("bundle_safe_state")).toObject());
    const bool receive = child.direction == DesktopTransferQueueDirection::receive;
    const bool allow_http = relay_config_for_send().allow_local_http;
    const auto envelope = Adapter::envelope_from_payload(
        child_payload, receive ? native::CloudCheckpointDirection::receive : native::CloudCheckpointDirection::send,
        nullptr, allow_http);
    if (!safe_state || !envelope)
        return;
    // A staged upload is finished by the service; its parent follows the background polls.
    if (envelope->checkpoint_version == 6 && reported != RelayTransferState::failed) {
        // A failed report does not take this way. It is mapped below like that of any other child.
        process_cloud_background_parent(parent.queue_id, false);
        return;
    }

    // A failed attempt whose row is queued or retrying will be tried again, so it is entered as
    // reconnecting. Entered as failed, it could end the parent while the retry is still due.
    RelayTransferState mapped = reported;
    if (reported == RelayTransferState::failed
        && (child.state == QueueState::queued || child.state == QueueState::retrying))
        mapped = RelayTransferState::reconnecting;
    for (relay::RelayBundleChildSafeState &entry : safe_state->children) {
        if (entry.child_id != envelope->file_id)
            continue;
        entry.state = mapped;
        // The last progress report may have stopped short of the end, so the count is set to the
        // full size.
        if (mapped == RelayTransferState::completed)
            entry.bytes_transferred = entry.size;
    }
    payload.insert(QStringLiteral("bundle_safe_state"), relay::relay_bundle_safe_state_to_json(*safe_state));
    parent.payload_json = compact_json(payload);

    // One entry in a non-terminal state keeps the parent running even if another has failed. The
    // parent fails only when no entry is open and at least one is not completed.
    bool all_completed = true;
    bool any_open = false;
    for (const relay::RelayBundleChildSafeState &entry : safe_state->children) {
        if (entry.state != RelayTransferState::completed)
            all_completed = false;
        if (!relay::relay_is_terminal_state(entry.state))
            any_open = true;
    }
    if (!all_completed) {
        if (any_open) {
            parent.state = QueueState::running;
        } else {
            parent.state = QueueState::failed;
            parent.safe_error_message = QStringLiteral("One or more Cloud transfer files need attention.");
        }
        upsert_relay_queue_record(parent, true, false);
        return;
    }
    // The receive finalizer gets the updated copy directly, and the row has not been saved with it
    // at this point.
    if (receive) {
        finalize_cloud_receive_parent(parent, child);
        return;
    }
    // Saved first because the send finalizer takes only the queue id and looks the row up again.
    // Without this it would work from the payload as it was before the child's report.
    upsert_relay_queue_record(parent, true, false);
    finalize_cloud_send_parent(parent.queue_id);
}

// Chooses the finalizer by direction. A row found neither in memory nor in the store goes to the
// send side, which returns at once because its own lookup finds nothing.
void AgentRelayRuntimeService::Impl::finish_cloud_directory_parent(const QString &queue_id)
{
    const Record *found = relay_queue_record_by_id(queue_id);
    // Read only when memory has no such row. The pointer below may refer into this value, so it
    // has to live as long as that pointer.
    const std::optional<Record> stored = found == nullptr && state_store != nullptr
        ? state_store->transfer_queue_record(queue_id)
        : std::nullopt;
    const Record *record = found != nullptr ? found : (stored ? &*stored : nullptr);
    if (record != nullptr && record->direction == DesktopTransferQueueDirection::receive)
        finish_cloud_recipient_directory_parent(queue_id);
    else
        finalize_cloud_send_parent(queue_id);
}

// Can be called again for the same parent: it returns at once if the row is missing, paused,
// finished, no sender draft or already being sealed. Each try starts from the stored secret and
// child rows, and reuses a seal body saved by an earlier try.
void AgentRelayRuntimeService::Impl::finalize_cloud_send_parent(const QString &queue_id)
{
    const Record *found = relay_queue_record_by_id(queue_id);
    if (found == nullptr || found->user_paused || queue_finished(found->state)
        || !payload_flag(json_object_from_compact(found->payload_json), "cloud_parent_draft"))
        return;
    // The seal waits in a nested event loop; a refresh meanwhile must not start a second one.
    if (finishing_cloud_parents.contains(queue_id))
        return;
    finishing_cloud_parents.insert(queue_id);
    // Clears the mark on every way out, early returns included. A mark left behind would block
    // later tries for this parent.
    const auto done = qScopeGuard([this, queue_id] { finishing_cloud_parents.remove(queue_id); });
    // A copy, because the nested event loop can change the list that found points into.
    Record parent = *found;

    QString error;
    std::optional<QString> key_text;
    if (secure_store != nullptr)
        key_text = secure_store->read_text(parent.secret_ref, &error);
    std::optional<native::CloudSenderAdmission> admission;
    std::optional<QJsonObject> local_state;
    if (key_text) {
        // Sources are verified again, but the rebuild exempts completed children and background
        // uploads, so deleting a file after its upload does not stop the seal.
        admission = cloud_sender_admission_from_parent_draft(
            parent, *key_text, active_account_id().trimmed(), &error, true);
        local_state = bundle_local_state_from_record(parent, *key_text);
    }
    QList<native::CloudCheckpoint> checkpoints;
    if (admission) {
        const bool allow_http = relay_config_for_send().allow_local_http;
        for (const Record &listed : cloud_children_of(parent)) {
            // The stored row is preferred for its checkpoint, and the listed copy serves only when
            // the store has none.
            std::optional<Record> child = state_store != nullptr
                ? state_store->transfer_queue_record(listed.queue_id)
                : std::nullopt;
            if (!child)
                child = listed;
            const auto envelope = Adapter::envelope_from_payload(json_object_from_compact(child->payload_json),
                                                                 native::CloudCheckpointDirection::send, nullptr,
                                                                 allow_http);
            const auto checkpoint = envelope ? Adapter::checkpoint(*envelope) : std::nullopt;
            // A child without a usable envelope is left out silently. The count test below catches
            // it: three files with two checkpoints are not sealed, and the parent waits for
            // another try.
            if (checkpoint)
                checkpoints.append(*checkpoint);
        }
    }
    std::optional<QJsonObject> stored_body;
    if (local_state && local_state->value(QStringLiteral("cloud_seal_body")).isObject())
        stored_body = local_state->value(QStringLiteral("cloud_seal_body")).toObject();

    const QString cookie = session_client != nullptr ? session_client->session_cookie().trimmed() : QString();
    bool accepted = false;
    std::optional<QJsonObject> body;
    // The order of the conditions matters: the coordinator must have the sender restored from
    // admission and checkpoints before it is asked for the seal body of that transfer.
    if (admission && cloud_coordinator && checkpoints.size() == admission->files.size()
        && cloud_coordinator->restore_sender(*admission, cookie, checkpoints, &error))
        body = cloud_coordinator->prepare_seal_body(admission->transfer_id, cookie, stored_body, &error);
    // The body is saved before it is sent, so a restart after the send finds the same one to
    // repeat. A body equal to the stored one needs no new save.
    if (body && (!stored_body || *stored_body != *body)) {
        // Stored against the row as it is now, so a pause or cancel saved meanwhile is kept.
        const std::optional<Record> reloaded = state_store->transfer_queue_record(queue_id, &error);
        const auto key = bundle_local_state_key_from_text(*key_text);
        QJsonObject updated = local_state.value_or(QJsonObject());
        updated.insert(QStringLiteral("cloud_seal_body"), *body);
        Record replacement = reloaded.value_or(Record());
        // The chain starts with reloaded, so the empty fallback record is never written. The save
        // is made against the reloaded row, and a change that slips in between makes it fail
        // instead of being overwritten.
        const bool saved = reloaded && !reloaded->user_paused && !queue_finished(reloaded->state) && key
            && store_bundle_local_state(&replacement, *key, updated)
            && state_store->compare_and_save_transfer_queue_records({*reloaded}, {replacement}, &error);
        if (saved) {
            parent = replacement;
            upsert_relay_queue_record(parent, false, false);
        } else {
            error = fallback_error(error, QStringLiteral("Could not save cloud final manifest envelope."));
            // Dropping the body keeps an unsaved seal from being sent. Unless the row was paused
            // or finished, control reaches the retry at the end.
            body.reset();
            // The save was refused because the user paused or ended the transfer. The stored row
            // is taken over as it is, and no retry is planned.
            if (reloaded && (reloaded->user_paused || queue_finished(reloaded->state))) {
                upsert_relay_queue_record(*reloaded, false, false);
                return;
            }
        }
    }
    bool gone = false;
    if (body) {
        agent_test_crash_point("cloud.send.seal_saved");
        accepted = cloud_coordinator->send_seal_body(admission->transfer_id, cookie, *body, &error, &gone);
        // A refused seal is sent again as stored: the row says it is still confirming.
        if (!accepted)
            error.clear();
    }
    if (gone) {
        // Revoked from the management list (or removed) while its files went up: asking again
        // would never end, and its link could never be forgotten.
        const Record *current = relay_queue_record_by_id(queue_id);
        // Looked up again because the send may have waited, and a pause or end set during it
        // stands.
        if (current == nullptr || current->user_paused || queue_finished(current->state))
            return;
        Record ended = *current;
        ended.state = QueueState::failed;
        ended.safe_error_message = QStringLiteral("This Cloud transfer is no longer available.");
        ended.next_attempt_at = 0;
        upsert_relay_queue_record(ended, true, false);
        return;
    }
    if (accepted) {
        agent_test_crash_point("cloud.send.sealed");
        // The seal has been accepted, but the row may have changed during the send. Completion is
        // therefore built on the stored row, not on the copy from the start.
        const std::optional<Record> reloaded = state_store->transfer_queue_record(queue_id);
        if (!reloaded)
            return;
        // Even an accepted seal does not overwrite a pause or a finished state.
        if (reloaded->user_paused || queue_finished(reloaded->state)) {
            upsert_relay_queue_record(*reloaded, false, false);
            return;
        }
        Record completed = *reloaded;
        QJsonObject payload = json_object_from_compact(completed.payload_json);
        // If the safe state cannot be read, the row is still completed and its payload stays as it
        // was.
        if (auto safe_state = relay::relay_bundle_safe_state_from_json(
                payload.value(QStringLiteral("bundle_safe_state")).toObject())) {
            for (relay::RelayBundleChildSafeState &entry : safe_state->children) {
                entry.state = RelayTransferState::completed;
                entry.bytes_transferred = entry.size;
            }
            payload.insert(QStringLiteral("bundle_safe_state"), relay::relay_bundle_safe_state_to_json(*safe_state));
            completed.payload_json = compact_json(payload);
        }
        completed.state = QueueState::completed;
        completed.completed_at = now_seconds();
        completed.updated_at = completed.completed_at;
        completed.next_attempt_at = 0;
        completed.safe_error_message.clear();
        if (state_store->compare_and_save_transfer_queue_records({*reloaded}, {completed})) {
            upsert_relay_queue_record(completed, false, false);
            return;
        }
        // The compared save did not go through. The row as stored now is taken over, and the
        // finalizer runs again after a second unless that row is paused or finished. That run
        // finds the saved seal body and can send it once more.
        const std::optional<Record> again = state_store->transfer_queue_record(queue_id);
        if (again)
            upsert_relay_queue_record(*again, false, false);
        if (!again || (!again->user_paused && !queue_finished(again->state))) {
            // The timer holds only a weak pointer, so a pending retry neither keeps the service
            // alive nor touches it after its end.
            const std::weak_ptr<Impl> weak = weak_from_this();
            agent_single_shot(1000, timer_context, [weak, queue_id] {
                if (const auto self = weak.lock())
                    self->finalize_cloud_send_parent(queue_id);
            });
        }
        return;
    }
    // Nothing else runs the finalization once every file is done: the scheduler tries again.
    const Record *current = relay_queue_record_by_id(queue_id);
    // Each failure that did not return earlier arrives here: no secret, no admission, a missing
    // checkpoint, an unsaved body or a refused seal. A paused or finished row gets no further try.
    if (current == nullptr || current->user_paused || queue_finished(current->state))
        return;
    Record waiting = *current;
    // The parent stays running, since its files are done and only the seal is open. A refused seal
    // had its error cleared above, which leaves the confirming text to be shown.
    waiting.state = QueueState::running;
    waiting.safe_error_message
        = fallback_error(error, QStringLiteral("Cloud transfer is confirming its final manifest."));
    waiting.next_attempt_at = now_seconds() + kSealRetrySeconds;
    upsert_relay_queue_record(waiting, true, false);
    // Started only when idle, because starting an active timer would begin its wait anew and push
    // back follow-ups already due.
    if (!schedule_follow_up_timer.isActive())
        schedule_follow_up_timer.start();
}

} // namespace vorlen::desktop::agent_detail
