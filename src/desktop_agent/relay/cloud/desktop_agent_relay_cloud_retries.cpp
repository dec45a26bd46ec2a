#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_queue_indexes.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/session/desktop_session_client.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "native_relay/cleanup/cloud_recipient_cleanup.h"
#include "native_relay/cloud/cloud_checkpoint_secret.h"
#include "native_relay/cloud/cloud_transfer_coordinator.h"
#include "native_relay/receive/relay_directory_destination.h"

#include <QJsonArray>

#include <QScopeGuard>

// Work a cloud transfer still owes after its request ended: the revocation of a cancelled send,
// retried on every scheduler run until the service accepted it, and the receipts pass over
// parents whose files all completed.
namespace vorlen::desktop::agent_detail {

namespace {

using Adapter = desktop_agent::CloudRelayQueueAdapter;
using QueueState = DesktopTransferQueueState;
using Record = DesktopTransferQueueRecord;

const QString kRevocationRetry = QStringLiteral("Cloud cancellation will retry after sign in.");
const QString kRevocationSaveFailed = QStringLiteral("Could not save cloud cancellation state.");

bool payload_flag(const QJsonObject &payload, const char *key)
{
    const QJsonValue value = payload.value(QLatin1String(key));
    return value.isBool() && value.toBool();
}

bool queue_finished(QueueState state)
{
    return state == QueueState::completed || state == QueueState::failed || state == QueueState::cancelled;
}

// The record is still the cancelled send whose revocation the attempt began for.
bool same_pending_revocation(const Record &candidate, const Record &original)
{
    if (candidate.queue_id != original.queue_id || candidate.product != original.product
        || candidate.direction != original.direction || candidate.state != QueueState::cancelled
        || candidate.transfer_id != original.transfer_id || candidate.batch_id != original.batch_id
        || candidate.secret_ref != original.secret_ref || candidate.created_at != original.created_at)
        return false;
    const QJsonObject payload = json_object_from_compact(candidate.payload_json);
    const QJsonObject before = json_object_from_compact(original.payload_json);
    if (!payload_flag(payload, "cloud_parent_draft") || !payload_flag(payload, "cloud_revoke_pending"))
        return false;
    for (const char *key : {"bundle_local_state_ciphertext", "cloud_api_origin", "cloud_edge_origin"}) {
        if (payload.value(QLatin1String(key)) != before.value(QLatin1String(key)))
            return false;
    }
    return true;
}

// A completed cloud file of `parent` among `records`: same family, completed, cloud-backed.
bool completed_cloud_file_of(const Record &file, const Record &parent)
{
    return file.queue_id != parent.queue_id && file.batch_id == parent.transfer_id
        && file.product == DesktopTransferQueueProduct::relay && parent.product == DesktopTransferQueueProduct::relay
        && file.direction == parent.direction && file.workspace_id == parent.workspace_id
        && file.state == QueueState::completed && Adapter::is_cloud_backed(json_object_from_compact(file.payload_json));
}

} // namespace

bool AgentRelayRuntimeService::Impl::retry_pending_cloud_sender_revocation(const QString &queue_id)
{
    if (!state_store_open() || secure_store == nullptr || !cloud_coordinator)
        return false;
    if (cloud_revocations_in_progress.contains(queue_id))
        return false;
    const qint64 generation = queue_generation;
    QString error;
    const std::optional<Record> original = state_store->transfer_queue_record(queue_id, &error);
    if (!original || !error.isEmpty())
        return false;
    const QJsonObject payload = json_object_from_compact(original->payload_json);
    if (original->product != DesktopTransferQueueProduct::relay
        || original->direction != DesktopTransferQueueDirection::send || original->state != QueueState::cancelled
        || !payload_flag(payload, "cloud_parent_draft") || !payload_flag(payload, "cloud_revoke_pending"))
        return false;
    cloud_revocations_in_progress.insert(queue_id);
    const auto done = qScopeGuard([this, queue_id] { cloud_revocations_in_progress.remove(queue_id); });

    // The first scheduler pass after a start comes before the saved session is restored: the
    // stored cookie is loaded here once, or nothing would ever bring this pass back.
    QString cookie = session_client != nullptr ? session_client->session_cookie().trimmed() : QString();
    if (cookie.isEmpty() && session_client != nullptr) {
        QString ignored;
        if (session_client->restore_session(&ignored) && refresh_session_state)
            refresh_session_state();
        cookie = session_client->session_cookie().trimmed();
    }
    const QString owner = active_account_id ? active_account_id().trimmed() : QString();
    // Signed out: nothing to say yet; the next run after sign-in tries again.
    if (cookie.isEmpty() || owner.isEmpty())
        return false;

    bool accepted = false;
    bool session_refused = false;
    error.clear();
    const std::optional<QString> secret = secure_store->read_text(original->secret_ref, &error);
    if (secret && error.isEmpty()) {
        const auto admission = cloud_sender_admission_from_parent_draft(*original, *secret, owner, &error, false);
        // The call waits in a nested event loop: the row may change or go meanwhile.
        if (admission)
            accepted = cloud_coordinator->revoke_sender(*admission, cookie, &error, &session_refused);
    }
    // A session the service no longer takes is as good as signed out: the next sign-in retries.
    const QString message = accepted ? QString()
        : session_refused            ? kRevocationRetry
                                     : fallback_error(error, kRevocationRetry);

    // Records the outcome; `stop` when the attempt no longer concerns what is stored.
    bool stop = false;
    const bool saved = [&] {
        if (!state_store_open() || queue_generation != generation) {
            stop = true;
            return true;
        }
        QString read_error;
        const std::optional<Record> current = state_store->transfer_queue_record(queue_id, &read_error);
        if (!read_error.isEmpty()) {
            state.error = fallback_error(read_error, kRevocationSaveFailed);
            return false;
        }
        if (!current || !same_pending_revocation(*current, *original)) {
            stop = true;
            return true;
        }
        Record updated = *current;
        if (accepted) {
            QJsonObject changed = json_object_from_compact(updated.payload_json);
            changed.remove(QStringLiteral("cloud_revoke_pending"));
            updated.payload_json = compact_json(changed);
        }
        updated.safe_error_message = message;
        QString save_error;
        if (!state_store->compare_and_save_transfer_queue_records({*current}, {updated}, &save_error)) {
            state.error = fallback_error(save_error, kRevocationSaveFailed);
            return false;
        }
        Record *held = relay_queue_record_by_id(queue_id);
        if (held != nullptr && same_pending_revocation(*held, *original)) {
            forget_relay_queue_indexes(state, *held);
            *held = updated;
            rebuild_relay_queue_indexes(state);
            if (on_relay_queue_changed)
                on_relay_queue_changed(updated);
        }
        return true;
    }();
    if (!(accepted && saved) && !stop && !schedule_follow_up_timer.isActive())
        schedule_follow_up_timer.start();
    return accepted && saved;
}

void AgentRelayRuntimeService::Impl::retry_pending_cloud_sender_revocations()
{
    // Collected first: each attempt may change the records.
    QList<QString> pending;
    for (const Record &record : state.relay_queue_records) {
        const QJsonObject payload = json_object_from_compact(record.payload_json);
        if (payload_flag(payload, "cloud_parent_draft") && payload_flag(payload, "cloud_revoke_pending"))
            pending.append(record.queue_id);
    }
    for (const QString &queue_id : pending)
        (void)retry_pending_cloud_sender_revocation(queue_id);
}

void AgentRelayRuntimeService::Impl::retry_completed_cloud_receipts()
{
    const qint64 now = now_seconds();
    QList<QString> remembered;
    for (const Record &parent : state.relay_queue_records) {
        const QJsonObject payload = json_object_from_compact(parent.payload_json);
        // A send whose last file completed before its seal was accepted (after a restart nothing
        // else reports for it) is handed over like a download.
        const bool send = payload_flag(payload, "cloud_parent_draft") && payload_flag(payload, "cloud_admitted")
            && !parent.user_paused && !payload_flag(payload, "cloud_revoke_pending")
            && !payload_flag(payload, "cloud_background_upload");
        if (!send || queue_finished(parent.state))
            continue;
        if (parent.next_attempt_at > now) {
            // A refused seal waits for its due time; the next pass must still come.
            if (!schedule_follow_up_timer.isActive())
                schedule_follow_up_timer.start();
            continue;
        }
        const auto safe_state
            = relay::relay_bundle_safe_state_from_json(payload.value(QStringLiteral("bundle_safe_state")).toObject());
        if (!safe_state)
            continue;
        const bool all_completed = std::all_of(safe_state->children.begin(), safe_state->children.end(),
            [](const relay::RelayBundleChildSafeState &child) {
                return child.state == relay::RelayTransferState::completed;
            });
        if (!all_completed)
            continue;
        for (const Record &file : state.relay_queue_records) {
            if (completed_cloud_file_of(file, parent)) {
                remembered.append(file.queue_id);
                break;
            }
        }
    }
    for (const QString &queue_id : remembered) {
        const Record *file = relay_queue_record_by_id(queue_id.trimmed());
        if (file != nullptr)
            update_cloud_parent_after_child(*file, relay::RelayTransferState::completed);
    }
    // Downloads: owed receipts, reports their parent missed and pending staging clean-ups.
    retry_cloud_recipient_receipts();
}

bool AgentRelayRuntimeService::Impl::retry_pending_cloud_recipient_release(const QString &queue_id)
{
    if (!state_store_open() || secure_store == nullptr || !cloud_coordinator)
        return false;
    if (cloud_releases_in_progress.contains(queue_id))
        return false;
    const std::optional<Record> first = state_store->transfer_queue_record(queue_id, nullptr);
    if (!first || !payload_flag(json_object_from_compact(first->payload_json), "cloud_receive_release_pending"))
        return true;
    cloud_releases_in_progress.insert(queue_id);
    const auto done = qScopeGuard([this, queue_id] { cloud_releases_in_progress.remove(queue_id); });
    const auto later = [this] {
        if (!schedule_follow_up_timer.isActive())
            schedule_follow_up_timer.start();
        return false;
    };

    QString error;
    const std::optional<QString> key_text = secure_store->read_text(first->secret_ref, &error);
    const auto local_state = key_text && error.isEmpty() ? bundle_local_state_from_record(*first, *key_text)
                                                         : std::nullopt;
    const auto preview
        = local_state ? cloud_recipient_preview_from_parent_draft(*first, *key_text, &error) : std::nullopt;
    if (!local_state || !preview)
        return later();
    const QString token = local_state->value(QStringLiteral("cloud_receive_release_token")).toString();
    // No session was ever opened: there is nothing to free at the service.
    if (!token.isEmpty() && !cloud_coordinator->release_recipient_session(*preview, token, &error))
        return later();

    // The call waited in a nested event loop: the row may have been replaced or retried.
    const std::optional<Record> current = state_store->transfer_queue_record(queue_id, nullptr);
    if (!current || current->secret_ref != first->secret_ref || current->state != QueueState::cancelled)
        return false;
    Record updated = *current;
    QJsonObject payload = json_object_from_compact(updated.payload_json);
    payload.remove(QStringLiteral("cloud_receive_release_pending"));
    payload.insert(QStringLiteral("cloud_receive_release_done"), true);
    updated.payload_json = compact_json(payload);
    updated.safe_error_message.clear();
    if (!state_store->compare_and_save_transfer_queue_records({*current}, {updated}, nullptr))
        return later();
    upsert_relay_queue_record(updated, false, false);
    return true;
}

bool AgentRelayRuntimeService::Impl::retry_pending_cloud_recipient_cleanup(const QString &queue_id)
{
    if (!state_store_open() || secure_store == nullptr || cloud_cleanups_in_progress.contains(queue_id))
        return false;
    QString error;
    const std::optional<Record> first = state_store->transfer_queue_record(queue_id, &error);
    if (!first || !error.isEmpty() || !payload_flag(json_object_from_compact(first->payload_json), "cloud_cleanup_pending"))
        return false;
    cloud_cleanups_in_progress.insert(queue_id);
    const auto done = qScopeGuard([this, queue_id] { cloud_cleanups_in_progress.remove(queue_id); });
    const qint64 generation = queue_generation;
    const auto later = [this] {
        if (!schedule_follow_up_timer.isActive())
            schedule_follow_up_timer.start();
        return false;
    };
    const auto local_state_of = [this](const Record &record) -> std::optional<std::pair<QJsonObject, QByteArray>> {
        QString read_error;
        const std::optional<QString> text = secure_store->read_text(record.secret_ref, &read_error);
        if (!text || !read_error.isEmpty())
            return std::nullopt;
        const auto object = bundle_local_state_from_record(record, *text);
        const auto key = bundle_local_state_key_from_text(*text);
        if (!object || !key)
            return std::nullopt;
        return std::make_pair(*object, *key);
    };

    const auto opened = local_state_of(*first);
    const QJsonObject intent = opened ? opened->first.value(QStringLiteral("cloud_cleanup_intent")).toObject()
                                      : QJsonObject();
    if (intent.isEmpty())
        return later();
    if (intent.value(QStringLiteral("parent_ref")).toString() != first->secret_ref
        || intent.value(QStringLiteral("transfer_id")).toString() != first->transfer_id)
        return later();

    // Still the same pending clean-up of the same record: otherwise nothing more is removed.
    const auto current_record = [&]() -> std::optional<Record> {
        if (!state_store_open() || queue_generation != generation)
            return std::nullopt;
        const std::optional<Record> now = state_store->transfer_queue_record(queue_id, nullptr);
        if (!now || now->secret_ref != first->secret_ref || now->transfer_id != first->transfer_id
            || now->direction != first->direction
            || !payload_flag(json_object_from_compact(now->payload_json), "cloud_cleanup_pending"))
            return std::nullopt;
        const auto now_state = local_state_of(*now);
        if (!now_state || now_state->first.value(QStringLiteral("cloud_cleanup_intent")).toObject() != intent)
            return std::nullopt;
        return now;
    };

    const QJsonArray files = intent.value(QStringLiteral("files")).toArray();
    RelayRuntime &runtime = runtime_for(DesktopTransferQueueDirection::receive);
    // Nothing is removed while a file transfer may still write.
    for (const QJsonValue &value : files) {
        const QString local_id = value.toObject().value(QStringLiteral("local_transfer_id")).toString();
        if (!local_id.isEmpty() && runtime.transport && !runtime.transport->is_quiescent(local_id))
            return later();
    }
    const QString staging_path = intent.value(QStringLiteral("staging_path")).toString();
    const QString staging_identity = intent.value(QStringLiteral("staging_identity")).toString();
    const bool allow_http = relay_config_for_receive().allow_local_http;
    native::CloudCheckpointStore checkpoints(*secure_store);
    for (const QJsonValue &value : files) {
        const QJsonObject entry = value.toObject();
        if (!current_record())
            return false;
        const std::optional<Record> file
            = state_store->transfer_queue_record(entry.value(QStringLiteral("queue_id")).toString(), &error);
        if (!file || !error.isEmpty())
            return later();
        if (entry.value(QStringLiteral("secret_ref")).toString() != file->secret_ref
            || file->batch_id != first->transfer_id)
            return later();
        const auto envelope = Adapter::envelope_from_payload(json_object_from_compact(file->payload_json),
            native::CloudCheckpointDirection::receive, nullptr, allow_http);
        std::optional<native::CloudCheckpoint> checkpoint
            = envelope ? Adapter::checkpoint(*envelope) : std::nullopt;
        const bool secret = checkpoint && checkpoints.load(*checkpoint, checkpoint->owner_identity, nullptr);
        if (!secret || envelope->secret_ref != file->secret_ref || envelope->transfer_id != first->transfer_id
            || entry.value(QStringLiteral("file_id")).toString() != checkpoint->file_id
            || entry.value(QStringLiteral("partial_path")).toString() != checkpoint->partial_path
            || entry.value(QStringLiteral("output_path")).toString() != checkpoint->output_path)
            return later();
        // A crash between creating the partial and publishing its checkpoint left the file's
        // identity only in the journal.
        if (checkpoint->recipient_destination_identity.isEmpty()) {
            if (auto recovered = checkpoints.recover_initial_receive_destination(
                    *checkpoint, checkpoint->owner_identity, nullptr))
                checkpoint = recovered;
            else if (auto journaled = native::cloud_recover_cleanup_destination(
                         *secure_store, *checkpoint, checkpoint->owner_identity, nullptr))
                checkpoint = journaled;
        }
        const native::CloudOwnedFileRemoval removal
            = native::cloud_remove_owned_partial(*checkpoint, staging_path, staging_identity, &error);
        if (removal != native::CloudOwnedFileRemoval::removed && removal != native::CloudOwnedFileRemoval::absent)
            return later();
    }
    if (!current_record())
        return later();
    const bool whole = intent.value(QStringLiteral("remove_staging_directory")).toBool();
    if (whole && !native::cloud_remove_empty_owned_staging_directory(staging_path, staging_identity, &error, {}))
        return later();
    const QJsonObject ownership = opened->first.value(QStringLiteral("directory_ownership")).toObject();
    if (whole && !ownership.isEmpty() && !native::relay_cleanup_directory_destination(ownership, true, &error))
        return later();
    const std::optional<Record> current = current_record();
    if (!current)
        return false;
    auto current_state = local_state_of(*current);
    if (!current_state)
        return later();
    Record updated = *current;
    QJsonObject payload = json_object_from_compact(updated.payload_json);
    payload.remove(QStringLiteral("cloud_cleanup_pending"));
    updated.payload_json = compact_json(payload);
    current_state->first.remove(QStringLiteral("cloud_cleanup_intent"));
    if (!store_bundle_local_state(&updated, current_state->second, current_state->first))
        return later();
    if (!state_store->compare_and_save_transfer_queue_records({*current}, {updated}, nullptr))
        return later();
    Record *held = relay_queue_record_by_id(queue_id);
    if (held != nullptr && held->secret_ref == updated.secret_ref) {
        forget_relay_queue_indexes(state, *held);
        *held = updated;
        rebuild_relay_queue_indexes(state);
        if (on_relay_queue_changed)
            on_relay_queue_changed(updated);
    }
    return true;
}

void AgentRelayRuntimeService::Impl::retry_pending_cloud_recipient_cleanups()
{
    if (!state_store_open())
        return;
    QString error;
    const std::vector<Record> rows = state_store->transfer_queue_records(&error);
    if (!error.isEmpty()) {
        if (!schedule_follow_up_timer.isActive())
            schedule_follow_up_timer.start();
        return;
    }
    for (const Record &record : rows) {
        const QJsonObject payload = json_object_from_compact(record.payload_json);
        if (payload_flag(payload, "cloud_receive_release_pending"))
            (void)retry_pending_cloud_recipient_release(record.queue_id);
        // A completed download's staging belongs to the receipts pass.
        if (record.state == QueueState::completed && payload_flag(payload, "cloud_recipient_parent"))
            continue;
        if (payload_flag(payload, "cloud_cleanup_pending"))
            (void)retry_pending_cloud_recipient_cleanup(record.queue_id);
    }
}

} // namespace vorlen::desktop::agent_detail
