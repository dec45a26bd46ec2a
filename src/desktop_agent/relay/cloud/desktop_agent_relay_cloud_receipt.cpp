/*
 * Takes a cloud download from its last finished file to a confirmed, completed parent row and the
 * removal of its staging folder. Parents with files go through finalize_cloud_receive_parent and
 * parents without files through finish_cloud_recipient_directory_parent; both confirm through
 * send_cloud_saved_inventory. Rows are read again after service calls and saved by comparison with
 * the stored row, so a pause or cancel that lands meanwhile is noticed. Two sets of queue ids keep
 * a second run for the same row out. Unfinished work comes back through a timer or through
 * retry_cloud_recipient_receipts.
 */
#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/cloud/desktop_agent_relay_cloud_placement.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_agent/runtime_core/desktop_agent_single_shot.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "native_relay/cleanup/cloud_recipient_cleanup.h"
#include "native_relay/cloud/cloud_checkpoint_secret.h"
#include "native_relay/receive/relay_directory_destination.h"

#include <QJsonArray>
#include <QScopeGuard>
#include <QSet>

// A cloud download once every file is in: the receipt proof, the restored receive session, the
// placement marks, the saved confirmation, the completion and the staging folder's removal.
namespace vorlen::desktop::agent_detail {

namespace {

using Adapter = desktop_agent::CloudRelayQueueAdapter;
using QueueState = DesktopTransferQueueState;
using relay::RelayTransferState;

// One delay in two units: the seconds go into next_attempt_at and the milliseconds into the timer.
// They must stay equal, because a timer that fired early would find the row not yet due and do
// nothing.
constexpr qint64 kReceiptRetrySeconds = 5;
constexpr int kReceiptRetryMs = 5000;

bool payload_flag(const QJsonObject &payload, const char *key)
{
    const QJsonValue value = payload.value(QLatin1String(key));
    // A missing key or a value of another type counts as unset; the number 1 or the text "true"
    // does not set a flag.
    return value.isBool() && value.toBool();
}

bool queue_finished(QueueState state)
{
    return state == QueueState::completed || state == QueueState::failed || state == QueueState::cancelled;
}

bool stopped(const DesktopTransferQueueRecord &record)
{
    // A user pause counts like a finished state although the row can be resumed later, so the
    // guards before sending and saving need only one test.
    return record.user_paused || queue_finished(record.state);
}

std::optional<relay::RelayBundleSafeState> safe_state_of(const QJsonObject &payload)
{
    return relay::relay_bundle_safe_state_from_json(payload.value(QStringLiteral("bundle_safe_state")).toObject());
}

bool folder_verified(const std::optional<QJsonObject> &local_state, QString *error)
{
    // Absent local state counts as unverified, and error then keeps whatever it held before.
    return local_state && native::relay_verify_directory_destination(
                              local_state->value(QStringLiteral("directory_ownership")).toObject(), error);
}

} // namespace

std::optional<QString> AgentRelayRuntimeService::Impl::cloud_parent_key_text(const Record &parent, QString *error) const
{
    // Without a secure store the result is empty and error is left untouched, so callers must test
    // the result and not the message.
    if (secure_store == nullptr)
        return std::nullopt;
    return secure_store->read_text(parent.secret_ref, error);
}

// Replaces the encrypted local state inside the parent row. On success *parent becomes the saved
// row, so the caller's next comparison starts from what is stored; on failure *parent keeps its
// old content.
bool AgentRelayRuntimeService::Impl::store_cloud_parent_local_state(
    Record *parent, const QString &key_text, const QJsonObject &local_state, QString *error)
{
    QString ignored;
    const std::optional<Record> stored = state_store->transfer_queue_record(parent->queue_id, error ? error : &ignored);
    const auto key = bundle_local_state_key_from_text(key_text);
    // The new local state was built from the caller's copy of the row. If the stored payload or
    // secret reference has changed since, writing it would undo someone else's update.
    if (!stored || stopped(*stored) || !key || stored->secret_ref != parent->secret_ref
        || stored->payload_json != parent->payload_json)
        return false;
    Record replacement = *stored;
    replacement.updated_at = now_seconds();
    // The test above and this write are separate steps, so the save compares with the row just
    // read once more and fails if another write came between them.
    if (!store_bundle_local_state(&replacement, *key, local_state)
        || !state_store->compare_and_save_transfer_queue_records({*stored}, {replacement}, error))
        return false;
    *parent = replacement;
    upsert_relay_queue_record(replacement, false, false);
    return true;
}

// Confirms to the service that the download is saved. True means the confirmation was accepted;
// false with gone set means the transfer has ended for good, and false without it means the caller
// may try again.
bool AgentRelayRuntimeService::Impl::send_cloud_saved_inventory(const QString &queue_id,
    const native::CloudRecipientPreview &preview, const QString &bearer, bool folder_form, QString *error,
    bool *gone)
{
    if (gone)
        *gone = false;
    // Kept before it is sent, so a retry sends exactly the body the service may already know.
    std::optional<Record> reloaded = state_store->transfer_queue_record(queue_id, error);
    std::optional<QString> key_text = reloaded ? cloud_parent_key_text(*reloaded, error) : std::nullopt;
    std::optional<QJsonObject> local_state
        = key_text ? bundle_local_state_from_record(*reloaded, *key_text) : std::nullopt;
    if (!reloaded || stopped(*reloaded) || !local_state)
        return false;
    // Empty on the first attempt. On a retry it holds the body stored earlier and is handed to the
    // coordinator, so that the same confirmation is used again.
    std::optional<QJsonObject> stored_body;
    if (local_state->value(QStringLiteral("cloud_saved_inventory")).isObject())
        stored_body = local_state->value(QStringLiteral("cloud_saved_inventory")).toObject();
    const std::optional<QJsonObject> body
        = cloud_coordinator->prepare_saved_inventory(preview, bearer, stored_body, error, gone);
    if (!body)
        return false;
    // Only a first attempt writes. If the process ends between this save and the send, the next
    // run finds the body in the local state and continues from there.
    if (!stored_body) {
        QJsonObject updated = *local_state;
        updated.insert(QStringLiteral("cloud_saved_inventory"), *body);
        Record parent = *reloaded;
        if (!store_cloud_parent_local_state(&parent, *key_text, updated, error))
            return false;
        agent_test_crash_point("cloud.receive.inventory_saved");
    }
    // Preparing the body can wait on the service, so the row is read afresh. A pause or cancel in
    // that time, or a stored body that differs from the one about to go out, stops the send.
    reloaded = state_store->transfer_queue_record(queue_id, error);
    key_text = reloaded ? cloud_parent_key_text(*reloaded, error) : std::nullopt;
    local_state = key_text ? bundle_local_state_from_record(*reloaded, *key_text) : std::nullopt;
    if (!reloaded || stopped(*reloaded) || !local_state
        || local_state->value(QStringLiteral("cloud_saved_inventory")).toObject() != *body)
        return false;
    // The folder is checked as late as possible, just before the send, because the confirmation
    // would otherwise vouch for files in a tree that has been replaced.
    if (folder_form && !folder_verified(local_state, error))
        return false;
    if (cloud_coordinator->send_saved_inventory(preview, bearer, *body, error, gone))
        return true;
    // A refused confirmation is sent again as stored: the row says it is still confirming.
    if (error)
        error->clear();
    return false;
}

// Works in a fixed order: take over the stored row, prove the files, restore the session, mark
// each file placed, send the confirmation, then complete the row. A failure after the proof starts
// falls through to the waiting state at the end. The child plays no part in these steps and is
// only passed on to the retry timer.
void AgentRelayRuntimeService::Impl::finalize_cloud_receive_parent(Record parent, const Record &child)
{
    const QString queue_id = parent.queue_id;
    const auto memory_safe = safe_state_of(json_object_from_compact(parent.payload_json));
    if (!memory_safe || state_store == nullptr)
        return;
    // The service calls below wait in a nested event loop; a refresh meanwhile must not start again.
    if (finishing_cloud_parents.contains(queue_id))
        return;
    finishing_cloud_parents.insert(queue_id);
    // Clears the mark on each of the many returns below; a mark left behind would block further
    // attempts for this parent.
    const auto done = qScopeGuard([this, queue_id] { finishing_cloud_parents.remove(queue_id); });
    // A timer already running is left alone, since starting it again would push its deadline back
    // with each call.
    const auto later = [this] {
        if (!schedule_follow_up_timer.isActive())
            schedule_follow_up_timer.start();
    };

    QString error;
    const std::optional<Record> reloaded = state_store->transfer_queue_record(queue_id, &error);
    const QJsonObject reloaded_payload
        = reloaded ? json_object_from_compact(reloaded->payload_json) : QJsonObject();
    auto safe = safe_state_of(reloaded_payload);
    // The stored row must still describe the same transfer, secret, local state and bundle as the
    // one in memory. With 3 files in memory and 2 in the store, for instance, nothing is changed
    // and a later pass tries again.
    if (!reloaded || stopped(*reloaded) || reloaded->product != parent.product
        || reloaded->direction != parent.direction || reloaded->transfer_id != parent.transfer_id
        || reloaded->batch_id != parent.batch_id || reloaded->secret_ref != parent.secret_ref
        || reloaded_payload.value(QStringLiteral("bundle_local_state_ciphertext"))
            != json_object_from_compact(parent.payload_json).value(QStringLiteral("bundle_local_state_ciphertext"))
        || !safe || safe->bundle_id != memory_safe->bundle_id || safe->direction != memory_safe->direction
        || safe->children.size() != memory_safe->children.size()) {
        // A pause or cancel stored elsewhere is taken over; nothing is owed for it.
        if (reloaded && stopped(*reloaded)) {
            upsert_relay_queue_record(*reloaded, false, false);
            return;
        }
        later();
        return;
    }
    for (relay::RelayBundleChildSafeState &entry : safe->children) {
        // Files are matched by id and size, not by position, so a different order is accepted
        // while a changed size is not.
        const auto match = std::find_if(memory_safe->children.cbegin(), memory_safe->children.cend(),
            [&entry](const relay::RelayBundleChildSafeState &m) {
                return m.child_id == entry.child_id && m.size == entry.size;
            });
        if (match == memory_safe->children.cend()) {
            later();
            return;
        }
        // A file of 500 bytes whose last stored progress was 300 is written as completed with 500.
        entry.state = RelayTransferState::completed;
        entry.bytes_transferred = entry.size;
    }
    QJsonObject payload = reloaded_payload;
    payload.insert(QStringLiteral("bundle_safe_state"), relay::relay_bundle_safe_state_to_json(*safe));
    Record replacement = *reloaded;
    replacement.payload_json = compact_json(payload);
    replacement.state = QueueState::running;
    // A retry normally finds the row running with its files already marked completed. Skipping the
    // save then avoids a needless write and keeps updated_at as it was.
    if (replacement.payload_json != reloaded->payload_json || reloaded->state != QueueState::running) {
        replacement.updated_at = now_seconds();
        if (!state_store->compare_and_save_transfer_queue_records({*reloaded}, {replacement}, &error)) {
            later();
            return;
        }
    }
    parent = replacement;
    upsert_relay_queue_record(parent, false, false);

    const std::optional<QString> key_text = cloud_parent_key_text(parent, &error);
    std::optional<native::CloudRecipientPreview> preview;
    std::optional<QJsonObject> local_state;
    if (key_text) {
        preview = cloud_recipient_preview_from_parent_draft(parent, *key_text, &error);
        local_state = bundle_local_state_from_record(parent, *key_text);
    }
    const bool folder_form = safe->schema_version == 2;
    // A replaced folder is final: nothing more is placed into a tree that is not ours.
    QString folder_error;
    if (folder_form && !folder_verified(local_state, &folder_error)) {
        Record failed = parent;
        failed.state = QueueState::failed;
        failed.safe_error_message = fallback_error(error, QStringLiteral("The transfer folders could not be verified."));
        upsert_relay_queue_record(failed, true, false);
        return;
    }

    // The receipt proof: files once found standing are not read again.
    QSet<QString> verified;
    if (local_state)
        for (const QJsonValue &id : local_state->value(QStringLiteral("receipt_verified_file_ids")).toArray())
            if (id.isString())
                verified.insert(id.toString());
    // Gathers one checkpoint for each file and stops at the first that fails a test. The list is
    // then shorter than the bundle, and the size comparisons below keep a partial proof from being
    // stored or confirmed.
    QList<native::CloudCheckpoint> checkpoints;
    QString bearer;
    bool proof_grew = false;
    if (preview && secure_store != nullptr) {
        const bool allow_http = relay_config_for_receive().allow_local_http;
        native::CloudCheckpointStore checkpoint_store(*secure_store);
        for (const Record &listed : cloud_children_of(parent)) {
            // The stored row is preferred to the listed one, which may be older; the listed one
            // serves when the read finds nothing.
            std::optional<Record> file = state_store->transfer_queue_record(listed.queue_id);
            if (!file)
                file = listed;
            const auto envelope = Adapter::envelope_from_payload(json_object_from_compact(file->payload_json),
                native::CloudCheckpointDirection::receive, nullptr, allow_http);
            const auto checkpoint = envelope ? Adapter::checkpoint(*envelope) : std::nullopt;
            const auto secret = checkpoint ? checkpoint_store.load(*checkpoint, envelope->owner_identity, &error)
                                           : std::nullopt;
            if (!secret)
                break;
            // A file in the stored proof skips the placement test and with it the full read. Its
            // checkpoint and secret are loaded all the same, because restoring the session needs
            // the checkpoint and the bearer.
            const bool known = verified.contains(checkpoint->file_id);
            if (!known && !cloud_recipient_output_is_stably_placed(*file, *checkpoint, &error))
                break;
            // The files belong to one receive session, so they must share one bearer. The first
            // file sets it, and a later file with another one ends the loop.
            if (!bearer.isEmpty() && secret->receiving_session_bearer != bearer)
                break;
            proof_grew = proof_grew || !known;
            verified.insert(checkpoint->file_id);
            bearer = secret->receiving_session_bearer;
            checkpoints.append(*checkpoint);
        }
    }
    // Saved only when each file passed and at least one was new. With 3 files of which 2 were
    // known, the list is rewritten with 3 ids; with all 3 known there is nothing to write.
    if (preview && local_state && checkpoints.size() == safe->children.size() && proof_grew) {
        QJsonArray ids;
        // The ids are taken from the bundle's own list, which gives them a stable order and drops
        // stored ids that no longer belong to it.
        for (const relay::RelayBundleChildSafeState &entry : safe->children)
            if (verified.contains(entry.child_id))
                ids.append(entry.child_id);
        QJsonObject updated = *local_state;
        updated.insert(QStringLiteral("receipt_verified_file_ids"), ids);
        const std::optional<Record> current = state_store->transfer_queue_record(queue_id, &error);
        // Reading key_text is valid here because preview is set only after the key was read.
        const auto key = bundle_local_state_key_from_text(*key_text);
        Record proven = current.value_or(Record());
        proven.updated_at = now_seconds();
        // The proof was built from parent, so the stored row must still equal it in payload and
        // time stamp. Hashing may have taken long enough for another write to come in.
        const bool saved = current && key && !stopped(*current) && current->payload_json == parent.payload_json
            && current->updated_at == parent.updated_at && store_bundle_local_state(&proven, *key, updated)
            && state_store->compare_and_save_transfer_queue_records({*current}, {proven}, &error);
        if (saved) {
            agent_test_crash_point("cloud.receive.receipt_saved");
            parent = proven;
            upsert_relay_queue_record(parent, false, false);
        } else {
            error = fallback_error(error, QStringLiteral("Could not save cloud download receipt proof."));
            // An empty list makes the placement test below fail, so nothing is confirmed on the
            // strength of a proof that was not stored.
            checkpoints.clear();
        }
    }

    // The session must be restored before files can be marked in it. The list must be complete and
    // not empty, so a parent without files does not pass here.
    bool placed = preview && !checkpoints.isEmpty() && checkpoints.size() == safe->children.size()
        && !bearer.isEmpty() && cloud_coordinator
        && cloud_coordinator->restore_recipient_session(*preview, bearer, checkpoints, &error);
    if (placed) {
        // The call stands left of the conjunction, so the remaining files are still marked after
        // one fails, while a single failure keeps placed false.
        for (const native::CloudCheckpoint &checkpoint : checkpoints)
            placed = cloud_coordinator->mark_sink_placed(*preview, checkpoint.file_id, checkpoint, &error) && placed;
    }
    bool gone = false;
    bool saved = placed && send_cloud_saved_inventory(queue_id, *preview, bearer, folder_form, &error, &gone);
    // A transfer that has ended is final and must not reach the waiting state below, which would
    // ask again every five seconds.
    if (gone) {
        end_gone_cloud_receive_parent(queue_id, *preview);
        return;
    }
    if (saved) {
        // Sending may have stored the confirmation body in the row, so parent can be out of date
        // by now. Completing from it would fail the comparison or drop that body.
        const std::optional<Record> current = state_store->transfer_queue_record(queue_id, &error);
        if (current && !stopped(*current)) {
            Record completed = *current;
            QJsonObject completed_payload = json_object_from_compact(completed.payload_json);
            // The mark is saved together with the completed state. If the process ends before the
            // cleanup, retry_cloud_recipient_receipts finds the mark and removes the folder later.
            completed_payload.insert(QStringLiteral("cloud_cleanup_pending"), true);
            completed.payload_json = compact_json(completed_payload);
            completed.state = QueueState::completed;
            completed.completed_at = now_seconds();
            completed.updated_at = completed.completed_at;
            completed.next_attempt_at = 0;
            completed.safe_error_message.clear();
            if (state_store->compare_and_save_transfer_queue_records({*current}, {completed}, &error)) {
                agent_test_crash_point("cloud.receive.completed");
                upsert_relay_queue_record(completed, true, false);
                // Comes after the save because the cleanup reads the stored row and refuses one
                // that is not completed.
                cleanup_completed_cloud_recipient_staging(queue_id);
                return;
            }
        }
    }

    // Still confirming: the stored row as it now stands waits for the retry, unless the user
    // stopped it meanwhile.
    QString reload_error;
    const std::optional<Record> current = state_store->transfer_queue_record(queue_id, &reload_error);
    if (error.trimmed().isEmpty())
        error = reload_error;
    if (current && stopped(*current)) {
        upsert_relay_queue_record(*current, false, false);
        return;
    }
    // A row removed meanwhile stays removed; only an unreadable store keeps the one in memory.
    if (!current && reload_error.isEmpty())
        return;
    Record waiting = current.value_or(parent);
    waiting.state = QueueState::running;
    waiting.safe_error_message = fallback_error(error, QStringLiteral("Cloud download is confirming its receipt."));
    // At second 1000 the row becomes due at 1005, and the timer below fires after 5000 ms to meet
    // it.
    waiting.next_attempt_at = now_seconds() + kReceiptRetrySeconds;
    upsert_relay_queue_record(waiting, true, false);
    // The timer holds only a weak reference, so a pending retry neither keeps the service alive
    // nor touches it once it is gone.
    const std::weak_ptr<Impl> weak = weak_from_this();
    agent_single_shot(kReceiptRetryMs, timer_context, [weak, child] {
        if (const auto self = weak.lock())
            self->retry_cloud_receipt_when_due(child);
    });
    later();
}

void AgentRelayRuntimeService::Impl::retry_cloud_receipt_when_due(const Record &child)
{
    // The parent is looked up again when the timer fires, since it may have been removed, stopped
    // or given a later date meanwhile. Due at 1005, it is turned away at 1004 and let through at
    // 1005.
    const Record *parent = cloud_parent_of(child);
    if (parent == nullptr || stopped(*parent) || parent->next_attempt_at > now_seconds())
        return;
    // Reporting the finished file once more leads back into the finalization by the same path as
    // its first report.
    update_cloud_parent_after_child(child, RelayTransferState::completed);
}

// Confirms a folder transfer that contains no files. There is no file checkpoint to supply the
// session's bearer, so it is kept in the parent's local state instead.
void AgentRelayRuntimeService::Impl::finish_cloud_recipient_directory_parent(const QString &queue_id)
{
    if (!state_store_open() || secure_store == nullptr || !cloud_coordinator || state_store == nullptr
        || finishing_cloud_parents.contains(queue_id))
        return;
    QString error;
    const std::optional<Record> stored = state_store->transfer_queue_record(queue_id, &error);
    if (!stored || stopped(*stored))
        return;
    const QJsonObject stored_payload = json_object_from_compact(stored->payload_json);
    const auto safe = safe_state_of(stored_payload);
    // Lets through only the folder form with no children and a total size of 0. A parent with
    // files returns here untouched, because its files have to be proven first.
    if (!safe || safe->schema_version != 2 || !safe->children.isEmpty() || safe->total_size != 0
        || !payload_flag(stored_payload, "cloud_recipient_parent"))
        return;
    finishing_cloud_parents.insert(queue_id);
    const auto done = qScopeGuard([this, queue_id] { finishing_cloud_parents.remove(queue_id); });

    Record parent = *stored;
    bool confirmed = false;
    const std::optional<QString> key_text = cloud_parent_key_text(parent, &error);
    std::optional<QJsonObject> local_state = key_text ? bundle_local_state_from_record(parent, *key_text) : std::nullopt;
    const auto preview = local_state ? cloud_recipient_preview_from_parent_draft(parent, *key_text, &error)
                                     : std::nullopt;
    if (preview && folder_verified(local_state, &error)) {
        QString bearer = local_state->value(QStringLiteral("receiving_session_bearer")).toString();
        // A stored bearer is tried first, with an empty checkpoint list as there are no files. If
        // it is refused it is cleared, and the next step begins a new session.
        if (!bearer.isEmpty() && !cloud_coordinator->restore_recipient_session(*preview, bearer, {}, &error))
            bearer.clear();
        if (bearer.isEmpty()) {
            if (const auto token = cloud_coordinator->begin_recipient_session(*preview, &error)) {
                bearer = *token;
                local_state->insert(QStringLiteral("receiving_session_bearer"), bearer);
            }
        }
        bool gone = false;
        // The bearer is stored before the confirmation goes out, so a run after a restart can
        // restore the same session. The confirmation step also reads the row from the store and
        // works from what is saved there.
        if (!bearer.isEmpty() && store_cloud_parent_local_state(&parent, *key_text, *local_state, &error))
            confirmed = send_cloud_saved_inventory(queue_id, *preview, bearer, true, &error, &gone);
        if (gone) {
            end_gone_cloud_receive_parent(queue_id, *preview);
            return;
        }
    }

    // The service calls above can take time and may have changed the row, so the outcome is
    // applied to its present stored form. A row removed or stopped meanwhile is left as it is.
    const std::optional<Record> current = state_store->transfer_queue_record(queue_id, &error);
    if (!current || stopped(*current))
        return;
    Record next = *current;
    next.updated_at = now_seconds();
    if (confirmed) {
        QJsonObject payload = json_object_from_compact(next.payload_json);
        // Set in the same save as the completed state, so an interrupted cleanup can be found
        // again.
        payload.insert(QStringLiteral("cloud_cleanup_pending"), true);
        next.payload_json = compact_json(payload);
        next.state = QueueState::completed;
        next.completed_at = next.updated_at;
        next.next_attempt_at = 0;
        next.safe_error_message.clear();
    } else {
        next.state = QueueState::running;
        next.completed_at = 0;
        next.next_attempt_at = now_seconds() + kReceiptRetrySeconds;
        next.safe_error_message = fallback_error(error, QStringLiteral("Confirming the folder transfer."));
    }
    if (!state_store->compare_and_save_transfer_queue_records({*current}, {next}))
        return;
    upsert_relay_queue_record(next, false, false);
    if (confirmed) {
        cleanup_completed_cloud_recipient_staging(queue_id);
        return;
    }
    const std::weak_ptr<Impl> weak = weak_from_this();
    agent_single_shot(kReceiptRetryMs, timer_context, [weak, queue_id] {
        if (const auto self = weak.lock()) {
            // The row is looked up by id rather than captured, so one removed since then ends the
            // retry. One whose date has moved on is left to the later attempt.
            const Record *record = self->relay_queue_record_by_id(queue_id);
            if (record != nullptr && record->next_attempt_at <= self->now_seconds())
                self->finish_cloud_recipient_directory_parent(queue_id);
        }
    });
    if (!schedule_follow_up_timer.isActive())
        schedule_follow_up_timer.start();
}

// Closes a parent whose transfer the service no longer knows: drops the session and its stored
// tokens, tries to remove the staging folder and saves the row as failed.
void AgentRelayRuntimeService::Impl::end_gone_cloud_receive_parent(
    const QString &queue_id, const native::CloudRecipientPreview &preview)
{
    // Asking again would never end: the receive session's bearer has no further use.
    cloud_coordinator->invalidate_recipient_session(preview.transfer_id);
    // The result of each removal is ignored, since a token that cannot be deleted must not keep
    // the row from ending.
    if (secure_store != nullptr)
        for (const QString &key : native::CloudTransferCoordinator::recipient_token_refs(preview))
            secure_store->remove(key, nullptr);
    QString error;
    const std::optional<Record> current = state_store->transfer_queue_record(queue_id, &error);
    // A row the user stopped keeps that state rather than turning into a failure; only the copy in
    // memory is brought up to date.
    if (!current || stopped(*current)) {
        if (current)
            upsert_relay_queue_record(*current, false, false);
        return;
    }
    Record ended = *current;
    QJsonObject payload = json_object_from_compact(ended.payload_json);
    // Every file is in place, so the staging folder is empty; anything else found in it stays.
    const std::optional<QString> key_text = cloud_parent_key_text(ended, &error);
    const std::optional<QJsonObject> local_state
        = key_text ? bundle_local_state_from_record(ended, *key_text) : std::nullopt;
    // The done mark is set only if the folder was really removed. Without the key or after a
    // failed removal the row still ends, just without the mark.
    if (local_state
        && native::cloud_remove_empty_owned_staging_directory(local_state->value(QStringLiteral("staging_path")).toString(),
            local_state->value(QStringLiteral("staging_directory_identity")).toString(), &error))
        payload.insert(QStringLiteral("cloud_staging_cleanup_done"), true);
    ended.payload_json = compact_json(payload);
    // The failed state makes stopped() true, which takes the row out of later receipt passes.
    ended.state = QueueState::failed;
    ended.safe_error_message = QStringLiteral("This Cloud transfer is no longer available.");
    ended.next_attempt_at = 0;
    ended.updated_at = now_seconds();
    if (state_store->compare_and_save_transfer_queue_records({*current}, {ended}, &error)) {
        upsert_relay_queue_record(ended, true, false);
        return;
    }
    // Changed meanwhile: the stored row is taken over, and the next pass meets the same answer.
    if (const auto again = state_store->transfer_queue_record(queue_id))
        upsert_relay_queue_record(*again, false, false);
    if (!schedule_follow_up_timer.isActive())
        schedule_follow_up_timer.start();
}

// Removes the staging folder of a completed download and records that in the row. True means both
// were done; false covers a row with nothing to clean as well as a failure that is to be tried
// again.
bool AgentRelayRuntimeService::Impl::cleanup_completed_cloud_recipient_staging(const QString &queue_id)
{
    if (!state_store_open() || secure_store == nullptr || state_store == nullptr
        || cloud_cleanups_in_progress.contains(queue_id))
        return false;
    // Returns false so that a failing step can ask for another pass and leave in one statement.
    const auto later = [this] {
        if (!schedule_follow_up_timer.isActive())
            schedule_follow_up_timer.start();
        return false;
    };
    QString error;
    const std::optional<Record> first = state_store->transfer_queue_record(queue_id, &error);
    // A store that cannot be read is worth another pass, whereas a row that is simply absent ends
    // the matter below.
    if (!error.isEmpty())
        return later();
    const QJsonObject payload = first ? json_object_from_compact(first->payload_json) : QJsonObject();
    // Accepts only a completed cloud receive parent that still has its local state, which holds
    // the folder's path and identity. The done mark makes a repeated call return without touching
    // the disk.
    if (!first || first->product != DesktopTransferQueueProduct::relay
        || first->direction != DesktopTransferQueueDirection::receive || first->state != QueueState::completed
        || !payload_flag(payload, "cloud_recipient_parent") || payload_flag(payload, "cloud_staging_cleanup_done")
        || payload.value(QStringLiteral("bundle_local_state_ciphertext")).toString().isEmpty())
        return false;
    cloud_cleanups_in_progress.insert(queue_id);
    const auto done = qScopeGuard([this, queue_id] { cloud_cleanups_in_progress.remove(queue_id); });

    const std::optional<QString> key_text = secure_store->read_text(first->secret_ref, &error);
    // No text and no error means the key does not exist, so no new pass is requested. With an
    // error the local state stays empty, and the test on removed asks for a later try.
    if (!key_text && error.isEmpty())
        return false;
    const std::optional<QJsonObject> local_state
        = key_text ? bundle_local_state_from_record(*first, *key_text) : std::nullopt;
    // The folder's path and identity come from the first read. The second confirms that the row
    // still says the same before anything is deleted.
    const std::optional<Record> second = state_store->transfer_queue_record(queue_id, &error);
    // Only the folder this download made, still empty and still the same folder, goes.
    const bool removed = local_state && second && desktop_transfer_queue_record_semantically_equal(*second, *first)
        && native::cloud_remove_empty_owned_staging_directory(
            local_state->value(QStringLiteral("staging_path")).toString(),
            local_state->value(QStringLiteral("staging_directory_identity")).toString(), &error);
    if (!removed)
        return later();
    Record cleaned = *second;
    // Starting from the payload of the first read is valid because the second row was found equal
    // to it.
    QJsonObject cleaned_payload = payload;
    // The pending mark goes and the done mark comes in one save, so the stored row does not carry
    // neither of them in between.
    cleaned_payload.remove(QStringLiteral("cloud_cleanup_pending"));
    cleaned_payload.insert(QStringLiteral("cloud_staging_cleanup_done"), true);
    cleaned.payload_json = compact_json(cleaned_payload);
    cleaned.updated_at = now_seconds();
    if (!state_store->compare_and_save_transfer_queue_records({*second}, {cleaned}, &error))
        return later();
    upsert_relay_queue_record(cleaned, false, true);
    return true;
}

// Picks up receipts and cleanups that are due, for instance after a restart when no timer is left.
// The rows are only sorted into lists first and handled after the loop, because the handlers
// update rows and may wait on the service while the list would still be walked.
void AgentRelayRuntimeService::Impl::retry_cloud_recipient_receipts()
{
    const qint64 now = now_seconds();
    QList<Record> due_children;
    QList<QString> due_folders;
    QList<QString> cleanups;
    for (const Record &record : state.relay_queue_records) {
        const QJsonObject payload = json_object_from_compact(record.payload_json);
        if (record.direction != DesktopTransferQueueDirection::receive
            || !payload_flag(payload, "cloud_recipient_parent"))
            continue;
        // A completed parent has nothing left to confirm; it is listed only while its cleanup is
        // marked pending and not done.
        if (record.state == QueueState::completed) {
            if (payload_flag(payload, "cloud_cleanup_pending") && !payload_flag(payload, "cloud_staging_cleanup_done"))
                cleanups.append(record.queue_id);
            continue;
        }
        if (stopped(record) || record.state != QueueState::running || finishing_cloud_parents.contains(record.queue_id))
            continue;
        const auto safe = safe_state_of(payload);
        if (!safe)
            continue;
        // The files' own rows decide: a report the parent missed is made good here.
        const QList<Record> children = cloud_children_of(record);
        // With 3 files in the bundle and 2 rows present the parent has to wait, even if both rows
        // are completed. With none of either the test holds, which lets an empty folder through.
        bool all_completed = children.size() == safe->children.size();
        for (const Record &child : children)
            all_completed = all_completed && child.state == QueueState::completed;
        if (!all_completed)
            continue;
        if (record.next_attempt_at > now) {
            // Not yet due: the next pass must still come.
            if (!schedule_follow_up_timer.isActive())
                schedule_follow_up_timer.start();
            continue;
        }
        // The counts were equal above, so no rows here means a bundle without files.
        if (children.isEmpty()) {
            due_folders.append(record.queue_id);
            continue;
        }
        // Files whose report the parent has not recorded are reported again; the last of them
        // starts the finalization. With none missing, one report starts it.
        QList<Record> missing;
        // With files A, B and C of which only A is recorded, B and C are reported again. With all
        // three recorded, A alone is reported to start the finalization.
        for (const Record &child : children) {
            const QString file_id = json_object_from_compact(child.payload_json)
                                        .value(QStringLiteral("cloud")).toObject()
                                        .value(QStringLiteral("file_id")).toString();
            const bool recorded = std::any_of(safe->children.cbegin(), safe->children.cend(),
                [&file_id](const relay::RelayBundleChildSafeState &entry) {
                    return entry.child_id == file_id && entry.state == RelayTransferState::completed;
                });
            if (!recorded)
                missing.append(child);
        }
        // Taking the first child is valid because an empty list has already left the loop.
        due_children.append(missing.isEmpty() ? QList<Record>{children.first()} : missing);
    }
    // The lists hold copies of rows and ids, so they stay usable while these calls change the rows
    // in memory.
    for (const Record &child : due_children)
        update_cloud_parent_after_child(child, RelayTransferState::completed);
    for (const QString &queue_id : due_folders)
        finish_cloud_recipient_directory_parent(queue_id);
    for (const QString &queue_id : cleanups)
        cleanup_completed_cloud_recipient_staging(queue_id);
}

} // namespace vorlen::desktop::agent_detail
