/*
 * Connects queued cloud transfers to the native transfer code. A queue row's payload yields an
 * envelope, the envelope a checkpoint, the checkpoint a stored secret, and those together a
 * transfer context, which is registered under the envelope's secret_ref before a transfer can
 * refer to it. Sends that fail on this path are paused, while downloads are failed. Other methods
 * decide whether a child row may run at all, guard the destination folder of a download, and drop
 * contexts once their transfers have ended.
 */
#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/cloud/desktop_agent_relay_cloud_checkpoints.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/relay/relay_transfer.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/session/desktop_session_client.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "native_relay/cloud/cloud_checkpoint_secret.h"
#include "native_relay/cloud/cloud_upload_staging.h"
#include "native_relay/receive/relay_directory_destination.h"

namespace vorlen::desktop::agent_detail {

namespace {

using Adapter = desktop_agent::CloudRelayQueueAdapter;
using native::CloudCheckpointDirection;
using QueueState = DesktopTransferQueueState;
using Direction = DesktopTransferQueueDirection;

// Accepts nothing but a JSON true, so a damaged or missing flag reads as false.
bool payload_flag(const QJsonObject &payload, const char *key)
{
    const QJsonValue value = payload.value(QLatin1String(key));
    return value.isBool() && value.toBool();
}

// Common write path for staged segments and staging progress. It opens the lane resources from the
// path and service name on each call, so the callbacks that use it hold no store of their own.
bool store_staging_text(const QString &text, qint64 index, const QString &queue_id,
                        const QString &secret_ref, const QString &path, const QString &service,
                        int timeout_ms, QString *error)
{
    // Empty text means there is nothing usable to recover from later, so it is refused before a
    // store is opened and an existing entry is left alone.
    if (text.isEmpty()) {
        if (error)
            *error = QStringLiteral("Cloud staging recovery data is invalid.");
        return false;
    }
    const auto resources = cloud_lane_resources(path, service, timeout_ms, error);
    if (!resources)
        return false;
    return resources->state_store->save_cloud_upload_staging(queue_id, secret_ref, index, text, error);
}

} // namespace

// Gives a background upload its callbacks for loading and saving staged data. The context is left
// unchanged when it is no background upload, has no checkpoint, or its checkpoint refers to a
// different secret than the queue row; without the last test, staging could be filed under a row
// it does not belong to.
void bind_cloud_staging_storage(native::CloudTransferContext &context,
                                const DesktopTransferQueueRecord &record,
                                const QString &state_database_path,
                                const QString &secure_store_service, int secure_store_timeout_ms)
{
    if (!context.background_upload || !context.checkpoint
        || context.checkpoint->secret_ref != record.secret_ref)
        return;
    const native::CloudUploadStagingIdentity identity
        = native::cloud_upload_staging_identity(*context.checkpoint);
    // The callbacks run after this function has returned, so they capture copies of these values
    // and no reference to context or record.
    const QByteArray key = context.job_key;
    const QString queue_id = record.queue_id;
    const QString secret_ref = record.secret_ref;
    const QString path = state_database_path;
    const QString service = secure_store_service;
    const int timeout = secure_store_timeout_ms;
    // Returns nothing both when the store cannot be opened and when no text is available. The text
    // is decoded with the job key and checked against the identity and segment number asked for.
    context.load_staged_segment = [identity, key, queue_id, path, service, timeout](
                                      quint64 segment, QString *error)
        -> std::optional<native::CloudUploadStagingSegment> {
        const auto resources = cloud_lane_resources(path, service, timeout, error);
        if (!resources)
            return std::nullopt;
        const std::optional<QString> text
            = resources->state_store->cloud_upload_staging(queue_id, qint64(segment), error);
        if (!text)
            return std::nullopt;
        return native::cloud_upload_staging_segment(*text, key, identity, segment, error);
    };
    context.save_staged_segment = [identity, key, queue_id, secret_ref, path, service, timeout](
                                      const native::CloudUploadStagingSegment &segment, QString *error) {
        // The identity is compared before anything is written, so a segment from another job
        // cannot replace this job's staging.
        if (!native::cloud_upload_staging_identity_matches(identity, segment.identity))
            return false;
        return store_staging_text(native::cloud_upload_staging_segment_text(segment, key),
                                  qint64(segment.segment), queue_id, secret_ref, path, service,
                                  timeout, error);
    };
    context.save_staging_progress = [identity, key, queue_id, secret_ref, path, service, timeout](
                                        const native::CloudUploadStagingProgress &progress,
                                        QString *error) {
        if (!native::cloud_upload_staging_identity_matches(identity, progress.identity))
            return false;
        // Progress shares the store call with the segments and takes index -1, while segments use
        // their own unsigned number. Segment 0 and the progress entry therefore never collide.
        return store_staging_text(native::cloud_upload_staging_progress_text(progress, key), -1,
                                  queue_id, secret_ref, path, service, timeout, error);
    };
}

// Tells whether a child of a cloud parent has to wait. Rows that are not cloud backed are never
// blocked here. For cloud rows the answer leans towards blocking: it is false only when a matching
// parent is found and neither its progress nor its state forbids work.
bool AgentRelayRuntimeService::Impl::cloud_child_work_blocked(const Record &record,
                                                              const QJsonObject &payload) const
{
    if (!Adapter::is_cloud_backed(payload))
        return false;
    const QString parent_id = payload.value(QStringLiteral("cloud_parent_transfer_id")).toString();
    const QJsonValue version = payload.value(QStringLiteral("cloud")).toObject().value(
        QStringLiteral("checkpoint_version"));
    // Only a numeric 6 leads into the background progress tests; children with another version go
    // straight to the parent checks below.
    if (version.isDouble() && version.toInteger(0) == 6) {
        const auto found = cloud_background_progress.constFind(
            QStringLiteral("relay:cloud-parent:%1").arg(parent_id));
        // No progress entry means the parent's condition is unknown, so the child waits. A child
        // whose payload is already staged has no more work to do here.
        if (found == cloud_background_progress.cend() || !found.value()
            || payload_flag(payload, "cloud_payload_staged"))
            return true;
        const CloudBackgroundProgress &progress = *found.value();
        // Work stays blocked while a progress request is in flight, before any progress is known,
        // and once finalization has started or the seal was sent.
        if (progress.in_flight || !progress.progress_known || progress.finalization_started
            || progress.seal_sent)
            return true;
        const QString status = progress.last_progress.value(QStringLiteral("status")).toString();
        // A requested repair lifts this block and the next one, but not the last. With
        // repair_requested set, "attention_required" lets the child go on to the parent checks,
        // while "unavailable" still blocks it.
        if (payload_flag(progress.last_progress, "handoff_accepted") && !progress.repair_requested)
            return true;
        if (status == QLatin1String("attention_required") && !progress.repair_requested)
            return true;
        if (status == QLatin1String("unavailable"))
            return true;
    }
    // The parent is being restored or resumed, so its children wait until its id has left both
    // sets.
    if (restoring_cloud_recipient_parents.contains(parent_id) || resumes_in_progress.contains(parent_id))
        return true;
    // The transfer id alone is not enough: product, direction and workspace must agree as well,
    // and the row must be an aggregate parent. The first such row decides, and a paused or
    // finished parent holds its children back.
    for (const Record &parent : state.relay_queue_records) {
        if (parent.transfer_id != parent_id || parent.product != DesktopTransferQueueProduct::relay
            || record.product != DesktopTransferQueueProduct::relay
            || parent.direction != record.direction || parent.workspace_id != record.workspace_id
            || !Adapter::is_cloud_aggregate_parent(json_object_from_compact(parent.payload_json)))
            continue;
        return parent.user_paused || parent.state == QueueState::paused
            || parent.state == QueueState::completed || parent.state == QueueState::failed
            || parent.state == QueueState::cancelled;
    }
    // No matching parent was found, and a child without one must not run by itself.
    return true;
}

// Builds the check that a download runs on its destination folder. An empty function is returned
// when the batch has no recipient parent or its bundle state is not schema version 2, so such
// downloads carry no folder check.
std::function<bool(QString *)> AgentRelayRuntimeService::Impl::cloud_directory_validator(
    const Record &record) const
{
    // Points into the live queue, so it is used only within this call; the returned function
    // captures copies instead.
    const Record *parent = nullptr;
    for (const Record &candidate : state.relay_queue_records) {
        if (candidate.batch_id == record.batch_id && candidate.queue_id != record.queue_id
            && candidate.product == DesktopTransferQueueProduct::relay
            && record.product == DesktopTransferQueueProduct::relay
            && candidate.direction == record.direction && candidate.workspace_id == record.workspace_id
            && payload_flag(json_object_from_compact(candidate.payload_json), "cloud_recipient_parent")) {
            parent = &candidate;
            break;
        }
    }
    if (!parent)
        return {};
    const auto safe_state = relay::relay_bundle_safe_state_from_json(
        json_object_from_compact(parent->payload_json).value(QStringLiteral("bundle_safe_state")).toObject());
    if (!safe_state || safe_state->schema_version != 2)
        return {};
    // Stays empty when the secret cannot be read or parsed. The validator is still returned in
    // that case, so the verification runs against an empty object instead of being skipped.
    QJsonObject ownership;
    if (secure_store != nullptr) {
        QString error;
        const std::optional<QString> secret = secure_store->read_text(parent->secret_ref, &error);
        if (secret) {
            if (const auto local = bundle_local_state_from_record(*parent, *secret))
                ownership = local->value(QStringLiteral("directory_ownership")).toObject();
        }
    }
    const bool allow_http = endpoint_resolver != nullptr && endpoint_resolver->config().allow_local_http;
    const auto envelope = Adapter::envelope_from_payload(json_object_from_compact(record.payload_json),
                                                         CloudCheckpointDirection::receive, nullptr,
                                                         allow_http);
    const QString root = envelope ? envelope->output_path : QString();
    return [ownership, root](QString *error) {
        return native::relay_verify_directory_destination(ownership, error, root);
    };
}

// Prepares a cloud send and returns the id its context is registered under. Each optional below is
// filled only if the one before it was, so the first failing step leaves its message in error and
// control falls through to the final pause.
std::optional<QString> AgentRelayRuntimeService::Impl::register_cloud_send_context(
    Record &record, const QJsonObject &payload, const relay::StartRelaySendRequest &request)
{
    // Changes the caller's record as well as the queue, since record is taken by reference; the
    // caller sees the paused state along with the empty result.
    const auto pause = [this, &record](const QString &message) -> std::optional<QString> {
        record.state = QueueState::paused;
        record.safe_error_message = message;
        upsert_relay_queue_record(record, true, false);
        return std::nullopt;
    };
    if (secure_store == nullptr)
        return pause(QStringLiteral("Secure storage is required for cloud transfers."));
    const relay::RelayClientConfig config = relay_config_for_send();
    QString error;
    const auto envelope = Adapter::envelope_from_payload(payload, CloudCheckpointDirection::send,
                                                         &error, config.allow_local_http);
    std::optional<native::CloudCheckpoint> checkpoint;
    if (envelope)
        checkpoint = Adapter::checkpoint(*envelope, &error);
    std::optional<native::CloudCheckpointSecret> secret;
    // The secret is loaded only while the signed-in account is the envelope's owner, so after an
    // account switch the send pauses.
    if (checkpoint && active_account_id().trimmed() == envelope->owner_identity)
        secret = native::CloudCheckpointStore(*secure_store).load(*checkpoint, envelope->owner_identity, &error);
    std::optional<native::CloudTransferContext> context;
    if (secret) {
        const QString cookie = session_client != nullptr ? session_client->session_cookie() : QString();
        context = Adapter::context(*envelope, *secret, cookie, &error);
    }
    if (context && context->direction == relay::RelayTransferDirection::send && make_cookie_rotation_handler)
        context->session_cookie_changed = make_cookie_rotation_handler();
    const QString path = session_state != nullptr ? session_state->state_store_path : QString();
    const QString service = session_state != nullptr ? session_state->secure_store_service : QString();
    if (context) {
        // Done before registration, so the context already has its staging callbacks when it is
        // handed over.
        bind_cloud_staging_storage(*context, record, path, service, secure_store_timeout_ms);
        // The request must hold exactly one file whose size equals the logical size in the
        // context. If the context says 1000 bytes and the file now has 1001, nothing is registered
        // and the send pauses.
        if (request.files.size() == 1 && request.files.front().size == context->logical_size
            && cloud_contexts->register_context(
                envelope->secret_ref, *context,
                cloud_send_checkpoint_callback(record.queue_id, path, service, secure_store_timeout_ms,
                                               config.allow_local_http)))
            return envelope->secret_ref;
    }
    return pause(fallback_error(error, QStringLiteral("Cloud transfer credentials are unavailable.")));
}

// Starts or continues one cloud download and returns true once the transfer runs. Every other path
// ends in fail_relay_queue_record, so the row does not stay queued without a reason.
bool AgentRelayRuntimeService::Impl::launch_cloud_download(Record record, const QJsonObject &payload)
{
    if (secure_store == nullptr)
        return fail_relay_queue_record(std::move(record),
                                       QStringLiteral("Secure storage is required for cloud downloads."));
    const relay::RelayClientConfig config = relay_config_for_receive();
    QString error;
    const auto envelope = Adapter::envelope_from_payload(payload, CloudCheckpointDirection::receive,
                                                         &error, config.allow_local_http);
    std::optional<native::CloudCheckpoint> checkpoint;
    if (envelope)
        checkpoint = Adapter::checkpoint(*envelope, &error);
    std::optional<native::CloudCheckpointSecret> secret;
    if (checkpoint)
        secret = native::CloudCheckpointStore(*secure_store).load(*checkpoint, envelope->owner_identity, &error);
    std::optional<native::CloudTransferContext> context;
    // A download context is built without a session cookie, unlike a send.
    if (secret)
        context = Adapter::context(*envelope, *secret, QString(), &error);
    const QString path = session_state != nullptr ? session_state->state_store_path : QString();
    const QString service = session_state != nullptr ? session_state->secure_store_service : QString();
    if (context)
        context->destination_recorder = cloud_download_cleanup_destination_callback(
            record.queue_id, path, service, secure_store_timeout_ms, config.allow_local_http);
    // Tested before the missing context, so a changed destination is reported as such and not as a
    // credentials problem. The two paths are compared as plain text, so a different spelling of
    // the same folder counts as a change.
    if (envelope && payload.value(QStringLiteral("output_path")).toString() != envelope->output_path)
        return fail_relay_queue_record(std::move(record), QStringLiteral("Cloud download destination changed."));
    if (!context)
        return fail_relay_queue_record(
            std::move(record), fallback_error(error, QStringLiteral("Cloud download credentials are unavailable.")));

    // A context can exist only if the envelope did, so the envelope needs no further test from
    // here on.
    const QString key = envelope->secret_ref;
    // Registration comes before start_receive because the request carries only the context id, not
    // the context itself.
    if (cloud_contexts->register_context(
            key, *context,
            cloud_download_checkpoint_callback(record.queue_id, path, service, secure_store_timeout_ms,
                                               config.allow_local_http))) {
        relay::StartRelayReceiveRequest request;
        request.cloud_context_id = key;
        request.preflight_check = cloud_directory_validator(record);
        request.output_path = envelope->output_path;
        request.partial_path = envelope->partial_path;
        request.resumable_requested = true;
        const std::shared_ptr<relay::RelayTransfer> transfer
            = receive_runtime.client ? receive_runtime.client->start_receive(request) : nullptr;
        if (transfer) {
            // The row takes over the id of the new transfer; release_finished_cloud_contexts later
            // uses it to release that transfer.
            record.transfer_id = transfer->id();
            record.state = QueueState::running;
            record.safe_error_message.clear();
            // Clears the end time of an earlier attempt, so a resumed row does not look running
            // and finished at once.
            record.completed_at = 0;
            upsert_relay_queue_record(std::move(record), true, false);
            refresh_relay_state();
            // Started only when idle, as restarting a running Qt timer would put off its next
            // tick.
            if (!schedule_timer.isActive())
                schedule_timer.start();
            return true;
        }
    }
    // Reached when registration is refused and also when the transfer does not start. Removing the
    // key keeps a context without a transfer from staying registered.
    cloud_contexts->remove(key);
    return fail_relay_queue_record(std::move(record), QStringLiteral("Could not start the cloud download."));
}

// Judges by the row and its payload alone, without reading the secure store. True means a usable
// checkpoint is recorded, not that its secret can be loaded.
bool AgentRelayRuntimeService::Impl::cloud_checkpoint_available(const Record &record,
                                                                const QJsonObject &payload) const
{
    if (!Adapter::is_cloud_backed(payload))
        return false;
    const bool allow_http = endpoint_resolver != nullptr && endpoint_resolver->config().allow_local_http;
    const auto envelope = Adapter::envelope_from_payload(
        payload, record.direction == Direction::receive ? CloudCheckpointDirection::receive
                                                        : CloudCheckpointDirection::send,
        nullptr, allow_http);
    // The envelope must point at the same secret as the row; otherwise the checkpoint would belong
    // to other credentials.
    return envelope && envelope->secret_ref == record.secret_ref
        && Adapter::checkpoint(*envelope).has_value();
}

// Drops the contexts of child rows that completed, failed or were cancelled, unless the adapter
// says their protocol state is still required.
void AgentRelayRuntimeService::Impl::release_finished_cloud_contexts()
{
    // A copy of the queue, so changes to the live rows cannot disturb the loop.
    const QList<Record> records(state.relay_queue_records.begin(), state.relay_queue_records.end());
    for (const Record &record : records) {
        const QJsonObject payload = json_object_from_compact(record.payload_json);
        if (payload.value(QStringLiteral("cloud_parent_transfer_id")).toString().isEmpty()
            || (record.state != QueueState::completed && record.state != QueueState::failed
                && record.state != QueueState::cancelled)
            || Adapter::requires_protocol_state(record, records))
            continue;
        RelayRuntime &runtime = runtime_for(record.direction);
        // With no client there is no transfer to release and the context goes at once. If the
        // client refuses to release the transfer, the context stays and the follow-up timer is
        // started.
        if (!runtime.client || runtime.client->release_terminal_transfer(record.transfer_id))
            cloud_contexts->remove(record.secret_ref);
        else if (!schedule_follow_up_timer.isActive())
            schedule_follow_up_timer.start();
    }
}

} // namespace vorlen::desktop::agent_detail
