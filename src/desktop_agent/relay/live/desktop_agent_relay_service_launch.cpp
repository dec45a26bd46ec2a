/*
 * Decides what happens to one queued transfer and starts it. The launch method passes a record
 * through a series of gates, first those that make it wait, then a transfer still alive in the
 * client, then bundles, then saved resume state, and only at the end a fresh send or download.
 * Each step works on a copy of the row and writes it back, so the stored queue is what later
 * passes see. A runtime that cannot be prepared leaves the row paused, while bad input such as a
 * changed source file or an invalid link fails it. Pending bundle cancels are settled here too,
 * and their secrets are kept until the service has confirmed the end.
 */
#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "desktop_client/state/sqlite_desktop_state_store.h"

#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_worker_service.h"
#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_bundle_manifest.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_http_client.h"
#include "desktop_client/relay/relay_links.h"
#include "desktop_client/relay/relay_transfer.h"
#include "desktop_client/secure_store/secure_store.h"

#include <QScopeGuard>

namespace vorlen::desktop::agent_detail {

namespace {

using QueueState = DesktopTransferQueueState;
using Direction = DesktopTransferQueueDirection;

constexpr qint64 kDefaultChunkSize = 1048576;

// Only a real JSON boolean counts; the number 1, the string "true" and a missing key all give the
// fallback.
bool payload_bool(const QJsonObject &payload, const char *key, bool fallback)
{
    const QJsonValue value = payload.value(QLatin1String(key));
    return value.isBool() ? value.toBool() : fallback;
}

// Clears what an earlier attempt left behind, so a restarted row shows no old error or end time.
// The caller still has to store the record.
void mark_started(DesktopTransferQueueRecord &record, const QString &transfer_id)
{
    record.transfer_id = transfer_id;
    record.state = QueueState::running;
    record.safe_error_message.clear();
    record.completed_at = 0;
}

} // namespace

// False does not by itself mean failure: it is also the answer for a row that has to wait, was
// retired or was settled as cancelled. The order of the checks matters, because each one relies on
// the earlier ones having turned away rows that must not start.
bool AgentRelayRuntimeService::Impl::launch_queued_relay_transfer(const QString &queue_id)
{
    // A bundle cancel waits for the service in a local event loop; a nested pass must not
    // launch the same record meanwhile.
    if (bundle_cancels_in_progress.contains(queue_id) || bundle_finalizations_in_progress.contains(queue_id)
        || bundle_refreshes_in_flight.contains(queue_id))
        return false;
    // Runs before the lookup, so the pointer below comes from the list as it stands after
    // duplicates were handled.
    if (apply_relay_queue_dedupe(true, true))
        refresh_relay_state();
    const Record *found = relay_queue_record_by_id(queue_id.trimmed());
    if (found == nullptr)
        return false;
    // A copy, because the steps below store rows and refresh the state while the record is still
    // in use.
    Record record = *found;
    if (!bundle_children_are_closed(record)) {
        // Children stopped for a restart are still winding down; look again shortly.
        if (!schedule_follow_up_timer.isActive())
            schedule_follow_up_timer.start();
        return false;
    }
    const QJsonObject payload = json_object_from_compact(record.payload_json);

    // The mere presence of the archive key is enough, whatever its value; such a send is retired
    // and not started.
    if (record.direction == Direction::send && payload.contains(QStringLiteral("archive"))) {
        retire_legacy_relay_archive(record);
        return false;
    }
    if (payload_bool(payload, "history_only", false))
        return false;
    // A staged upload's parent is processed first: its progress decides whether the file runs.
    if (payload.value(QStringLiteral("cloud")).toObject().value(QStringLiteral("checkpoint_version")).toInteger(0) == 6) {
        process_cloud_background_parent(
            QStringLiteral("relay:cloud-parent:%1").arg(payload.value(QStringLiteral("cloud_parent_transfer_id")).toString()),
            false);
        // Processing the parent can change this row, so it is read again from the store. A missing
        // row, or no store at all, ends the launch, and so does a row that has ended meanwhile.
        const std::optional<Record> again = state_store != nullptr ? state_store->transfer_queue_record(queue_id)
                                                                   : std::nullopt;
        if (!again || again->state == QueueState::completed || again->state == QueueState::failed
            || again->state == QueueState::cancelled)
            return false;
        record = *again;
    }
    if (cloud_child_work_blocked(record, payload)
        || desktop_agent::CloudRelayQueueAdapter::is_cloud_aggregate_parent(payload))
        return false;
    const bool bundle = payload_bool(payload, "bundle", false);
    if (bundle && payload_bool(payload, "bundle_clear_pending", false)) {
        // A time of 0 or less means at once. With a next attempt at 1000 the clear is skipped at
        // 995 and tried at 1000; in both cases the bundle itself is not launched.
        if (record.next_attempt_at <= 0 || now_seconds() >= record.next_attempt_at)
            (void)retry_pending_bundle_clear(queue_id);
        return false;
    }
    // Two receives that resolve to the same output key must not write there together, so this one
    // stays as it is and can be tried on a later pass.
    if (relay_receive_queue_launch_has_conflict(record))
        return false;

    RelayRuntime &runtime = runtime_for(record.direction);
    const QString live_id = record.transfer_id.trimmed();
    if (!live_id.isEmpty() && runtime.client) {
        const std::shared_ptr<relay::RelayTransfer> live = runtime.client->transfer(live_id);
        // A transfer the client still holds is resumed in place; starting another would run the
        // same row twice. An unknown id or a transfer that has ended falls through to the launch
        // paths below.
        if (live && !relay::relay_is_terminal_state(live->snapshot().state)) {
            const bool resumed = runtime.client->resume_transfer(live_id);
            // A refused resume parks the row as paused with a message, which leaves it open for
            // another try.
            record.state = resumed ? QueueState::running : QueueState::paused;
            record.safe_error_message = resumed ? QString() : QStringLiteral("Could not resume that Zazuv transfer.");
            if (resumed)
                record.completed_at = 0;
            upsert_relay_queue_record(record, true, false);
            refresh_relay_state();
            return resumed;
        }
    }

    // A pending cancel is settled before the send path is reached, so a bundle the user gave up is
    // not started again.
    if (bundle && record.direction == Direction::send && payload_bool(payload, "bundle_cancel_pending", false)) {
        confirm_pending_bundle_cancel(std::move(record));
        return false;
    }
    if (bundle && record.direction == Direction::receive) {
        // The row is paused and not failed, so it remains launchable once the runtime can be
        // built.
        if (!ensure_relay_runtime(receive_runtime, relay_config_for_receive())) {
            record.state = QueueState::paused;
            record.safe_error_message = state.error;
            upsert_relay_queue_record(record, true, false);
            return false;
        }
        return launch_bundle_receive(std::move(record), payload);
    }
    if (bundle && record.direction == Direction::send) {
        // Sends need the session cookie before the runtime, and the short circuit skips the
        // runtime without it. Receives go without this step.
        if (!ensure_relay_session_cookie() || !ensure_relay_runtime(send_runtime, relay_config_for_send())) {
            record.state = QueueState::paused;
            record.safe_error_message = state.error;
            upsert_relay_queue_record(record, true, false);
            return false;
        }
        return launch_bundle_send(std::move(record));
    }

    // An interrupted transfer continues from its saved resume state, never from the start; a
    // cloud file goes on from its checkpoint instead.
    const bool cloud = desktop_agent::CloudRelayQueueAdapter::is_cloud_backed(payload);
    if (!cloud) {
        // An empty result means there was nothing to resume and the launch goes on. A value, even
        // false, is final, so a failed resume does not turn into a fresh start.
        if (const std::optional<bool> resumed = launch_relay_resume_from_queue(record))
            return *resumed;
    }

    if (record.direction == Direction::receive) {
        if (!ensure_relay_runtime(receive_runtime, relay_config_for_receive())) {
            record.state = QueueState::paused;
            record.safe_error_message = state.error;
            upsert_relay_queue_record(record, true, false);
            return false;
        }
        if (cloud)
            return launch_cloud_download(std::move(record), payload);
        return launch_single_relay_download(std::move(record), payload);
    }
    if (!ensure_relay_session_cookie() || !ensure_relay_runtime(send_runtime, relay_config_for_send())) {
        record.state = QueueState::paused;
        record.safe_error_message = state.error;
        upsert_relay_queue_record(record, true, false);
        return false;
    }
    return launch_single_relay_send(std::move(record), payload);
}

// Asks the service to cancel the bundle, using a capability derived from the job key in the secure
// store. A confirmed answer ends the row; anything else puts it back for another try.
void AgentRelayRuntimeService::Impl::confirm_pending_bundle_cancel(Record record)
{
    if (!bundle_children_are_closed(record))
        return;
    const QString queue_id = record.queue_id;
    // The launch method refuses this queue id while the mark is set. The guard removes it on every
    // way out, including the early return after a failed store.
    bundle_cancels_in_progress.insert(queue_id);
    const auto release_guard = qScopeGuard([this, queue_id] { bundle_cancels_in_progress.remove(queue_id); });

    // Stays empty when the secret cannot be read, a state does not parse, the key has the wrong
    // length or the service does not confirm. All of these lead to the same retry.
    std::optional<QueueState> terminal;
    const QString secret_ref = record.secret_ref.trimmed();
    if (secure_store != nullptr && !secret_ref.isEmpty()) {
        QString error;
        const std::optional<QString> secret = secure_store->read_text(secret_ref, &error);
        const auto local_state
            = secret && error.isEmpty() ? bundle_local_state_from_record(record, *secret) : std::nullopt;
        const auto safe_state = relay::relay_bundle_safe_state_from_json(
            json_object_from_compact(record.payload_json).value(QStringLiteral("bundle_safe_state")).toObject());
        if (local_state && safe_state) {
            const QByteArray capability = relay::relay_bundle_cancel_capability(
                relay::relay_base64url_decode_strict(local_state->value(QStringLiteral("job_key")).toString()));
            // Any other length means the job key could not be decoded or used, so no request is
            // sent.
            if (capability.size() == 32) {
                relay::RelayHttpClient client(relay_config_for_send(), nullptr, nullptr);
                terminal = bundle_cancellation_terminal_state(
                    client.cancel_bundle({safe_state->bundle_id, capability}));
            }
        }
    }
    // Keeps the row as it was, because the cleanup below needs the original secret reference after
    // the record has been changed.
    const Record before = record;
    if (terminal) {
        finish_relay_queue_cancellation(record, *terminal, now_seconds());
        if (record.state == QueueState::completed && !release_finished_bundle_send_secret(&record).isEmpty())
            keep_bundle_presentation(before, record);
    } else {
        // Tried again after 5 seconds: at 1000 the next attempt is set to 1005.
        record.state = QueueState::retrying;
        record.next_attempt_at = now_seconds() + 5;
    }
    // If the row cannot be stored, the secret stays too; without it a later pass could not derive
    // the capability again.
    if (!persist_bundle_clear_record(record))
        return;
    // Nothing leaves the secure store before the service confirmed the end and the row says so.
    if (terminal) {
        (void)enqueue_pending_dero_zaru_release(record);
        clean_up_secrets({before.secret_ref}, QStringLiteral("relay-bundle-cancel-confirmed"));
    }
    // Starting a timer that is already running would reset its countdown, so it is left alone.
    if (!schedule_timer.isActive())
        schedule_timer.start();
    refresh_relay_state();
}

// Builds the request from the payload and starts the send. Checks that can fail cheaply come
// first; once a cloud context is registered, failures must go through the local fail helper so
// that the context is removed.
bool AgentRelayRuntimeService::Impl::launch_single_relay_send(Record record, const QJsonObject &payload)
{
    relay::StartRelaySendRequest request;
    request.workspace_id = payload.value(QStringLiteral("workspace_id")).toString();
    request.history_file_name = payload.value(QStringLiteral("history_file_name")).toString();
    // Missing flags count as true, so resuming and client encryption are switched off only by an
    // explicit false.
    request.resumable_requested = payload_bool(payload, "resumable_requested", true);
    request.use_client_encryption = payload_bool(payload, "use_client_encryption", true);
    const qint64 chunk_size = payload.value(QStringLiteral("chunk_size")).toVariant().toLongLong();
    // A missing, zero or negative size becomes 1048576 bytes, while 65536 is kept.
    request.chunk_size = chunk_size > 0 ? chunk_size : kDefaultChunkSize;

    // A live send never carries an empty file; only the cloud road may.
    const bool cloud = desktop_agent::CloudRelayQueueAdapter::is_cloud_backed(payload);
    const relay::RelayFileSnapshot file
        = relay::relay_file_snapshot_from_json(payload.value(QStringLiteral("file")).toObject());
    // Compares the file on disk with the snapshot taken when the row was queued. The last argument
    // permits an empty file, and is true only for a cloud send of size 0.
    if (!relay_source_file_matches(file, cloud && file.size == 0))
        return fail_relay_queue_record(
            std::move(record), QStringLiteral("The source file changed or is missing. Start this transfer again."));
    request.files = {file};
    if (cloud) {
        const std::optional<QString> key = register_cloud_send_context(record, payload, request);
        if (!key)
            return false;
        request.cloud_context_id = *key;
    }
    // A record failed after its context was registered leaves no context behind.
    const auto fail = [this, key = request.cloud_context_id](Record failed, const QString &message) {
        // The key was captured when the helper was created, after registration. It is empty for a
        // live send, which has no context to remove.
        if (!key.isEmpty())
            cloud_contexts->remove(key);
        return fail_relay_queue_record(std::move(failed), message);
    };

    QString error;
    if (!load_dero_zaru_auth_code(record, payload, &request.fp_auth_code, &error))
        return fail(std::move(record), error);
    request.dero_zaru_reservation_id = dero_zaru_reservation_id(record);
    // An authorization code without its reservation could not be released later, so the send is
    // refused. Without a code the reservation may be empty.
    if (!request.fp_auth_code.isEmpty() && request.dero_zaru_reservation_id.isEmpty())
        return fail(std::move(record), QStringLiteral("Zazuv Dero Zaru reservation is missing. Start this transfer again."));

    // The stored row is current before the transport can report anything about it.
    upsert_relay_queue_record(record, true, false);
    if (!send_runtime.client)
        return fail(std::move(record), QStringLiteral("Could not start the Zazuv transfer."));
    const QString queue_id = record.queue_id;
    const auto created = [this, queue_id](const std::shared_ptr<relay::RelayTransfer> &transfer) {
        // The row is looked up again because it may have changed since the launch. One that has
        // ended is left alone, otherwise a cancelled row would return to running.
        const Record *current = relay_queue_record_by_id(queue_id.trimmed());
        if (current == nullptr || !transfer || current->state == QueueState::completed
            || current->state == QueueState::failed || current->state == QueueState::cancelled)
            return;
        Record running = *current;
        mark_started(running, transfer->id());
        upsert_relay_queue_record(std::move(running), true, false);
    };
    const std::shared_ptr<relay::RelayTransfer> transfer = send_runtime.client->start_send(request, created);
    if (!transfer) {
        // The callback may have stored a newer row before the start failed, so that one is failed;
        // the local copy serves only if the row is gone.
        const Record *current = relay_queue_record_by_id(queue_id.trimmed());
        return fail(current != nullptr ? *current : record, QStringLiteral("Could not start the Zazuv transfer."));
    }
    refresh_relay_state();
    if (!schedule_timer.isActive())
        schedule_timer.start();
    return true;
}

bool AgentRelayRuntimeService::Impl::launch_single_relay_download(Record record, const QJsonObject &payload)
{
    // Holds the record by reference, so it must not be called once the record has been moved into
    // the store call at the end.
    const auto fail_directly = [this, &record](const QString &message) {
        record.state = QueueState::failed;
        record.safe_error_message = message;
        upsert_relay_queue_record(record, true, false);
        return false;
    };
    const QString missing = QStringLiteral("Zazuv download link is missing.");
    // The row carries only a reference; the link itself is read from the secure store.
    if (secure_store == nullptr || record.secret_ref.trimmed().isEmpty())
        return fail_directly(missing);
    QString error;
    const std::optional<QString> link = secure_store->read_text(record.secret_ref, &error);
    // A link of blanks counts as missing. The store's own error text is preferred when there is
    // one.
    if (!link || link->trimmed().isEmpty())
        return fail_directly(fallback_error(error, missing));

    relay::StartRelayReceiveRequest request;
    request.download_link = *link;
    request.output_path = payload.value(QStringLiteral("output_path")).toString();
    request.partial_root_dir = payload.value(QStringLiteral("partial_root_dir")).toString();
    request.partial_path = payload.value(QStringLiteral("partial_path")).toString();
    request.resumable_requested = payload_bool(payload, "resumable_requested", true);

    QString key_text;
    // A link of the single form is only validated here and leaves the key text empty; the other
    // form may also supply a key to keep.
    if (relay::detail::download_fragment_has_key(*link, QStringLiteral("single"))) {
        const relay::RelaySingleLink single = relay::parse_relay_single_link(*link);
        if (!single.valid)
            return fail_directly(fallback_error(single.error, QStringLiteral("Zazuv download link is invalid.")));
    } else {
        const relay::RelayDownloadLink parsed = relay::parse_relay_download_link(*link);
        if (!parsed.valid)
            return fail_directly(fallback_error(parsed.error, QStringLiteral("Zazuv download link is invalid.")));
        // Only a 32-byte key of an encrypted link is kept; otherwise no pending key is recorded.
        if (parsed.encrypted && parsed.content_key.size() == 32)
            key_text = parsed.content_key_text;
    }

    const std::shared_ptr<relay::RelayTransfer> transfer
        = receive_runtime.client ? receive_runtime.client->start_receive(request) : nullptr;
    if (!transfer)
        return fail_directly(QStringLiteral("Could not start the Zazuv download."));
    // Filed under the transfer id, which exists only after the start; for that reason this cannot
    // be done while the link is parsed.
    if (!key_text.isEmpty())
        state.pending_receive_keys.insert(transfer->id(), key_text);
    mark_started(record, transfer->id());
    upsert_relay_queue_record(std::move(record), true, false);
    refresh_relay_state();
    if (!schedule_timer.isActive())
        schedule_timer.start();
    return true;
}

} // namespace vorlen::desktop::agent_detail
