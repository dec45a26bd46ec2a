#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_queue_indexes.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/session/desktop_session_client.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"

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
    error.clear();
    const std::optional<QString> secret = secure_store->read_text(original->secret_ref, &error);
    if (secret && error.isEmpty()) {
        const auto admission = cloud_sender_admission_from_parent_draft(*original, *secret, owner, &error, false);
        // The call waits in a nested event loop: the row may change or go meanwhile.
        if (admission)
            accepted = cloud_coordinator->revoke_sender(*admission, cookie, &error);
    }
    const QString message = accepted ? QString() : fallback_error(error, kRevocationRetry);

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

} // namespace vorlen::desktop::agent_detail
