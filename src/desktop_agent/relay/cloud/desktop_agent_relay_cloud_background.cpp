/*
 * Drives parent queue records of background cloud uploads to their end, and keeps the activity
 * counters of running cloud transfers moving between updates. A step for one parent asks the
 * service for progress, then either marks the parent and its children completed, ends them as
 * failed when the transfer is gone, or hands over a final seal body once the files are staged.
 * Stored queue records are written with compare-and-save before the in-memory copies are updated.
 * Because account, region or queue can change during a step, its captured values are checked again
 * after service calls, before results are applied.
 */
#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_path_utilities.h"
#include "desktop_client/relay/relay_transfer.h"
#include "desktop_client/relay/relay_transport_event.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/session/desktop_session_client.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"
#include "native_relay/cloud/cloud_upload_staging.h"

#include <QScopeGuard>
#include <QTimer>

#include <algorithm>

namespace vorlen::desktop::agent_detail {

namespace {

using Adapter = desktop_agent::CloudRelayQueueAdapter;
using QueueState = DesktopTransferQueueState;

// Spaces successful progress polls and also attempts at the final handoff; it is the base that is
// doubled after failed polls.
constexpr qint64 kPollIntervalMs = 2000;
constexpr qint64 kLongestPollBackoffMs = 30000;

// Strict about type: a missing key, the string "true" or the number 1 all read as false, so a
// malformed payload can't switch a flag on.
bool payload_flag(const QJsonObject &payload, const char *key)
{
    const QJsonValue value = payload.value(QLatin1String(key));
    return value.isBool() && value.toBool();
}

// Paused and queued records count as unfinished here, so a paused parent is still polled.
bool queue_finished(QueueState state)
{
    return state == QueueState::completed || state == QueueState::failed || state == QueueState::cancelled;
}

} // namespace

// Callers pair this with a batch_id match, so a record from another workspace or the opposite
// direction is not taken for a child. Two records that share some other product do not match
// either.
bool cloud_queue_scope_matches(const DesktopTransferQueueRecord &a, const DesktopTransferQueueRecord &b)
{
    return a.product == DesktopTransferQueueProduct::relay && b.product == DesktopTransferQueueProduct::relay
        && a.direction == b.direction && a.workspace_id == b.workspace_id;
}

// Besides being an address, the result serves as a region marker: a step remembers it and stops
// when a later call returns something different. Without a resolver it is an empty URL, which
// compares equal to itself.
QUrl AgentRelayRuntimeService::Impl::active_api_base_url() const
{
    return endpoint_resolver != nullptr ? endpoint_resolver->active_session_endpoint().api_base_url : QUrl();
}

void AgentRelayRuntimeService::Impl::poll_cloud_background_parents()
{
    // Queue ids are collected before any step runs, because a step can upsert queue records and
    // the loop must not walk a list that changes beneath it.
    QList<QString> parents;
    for (const Record &record : state.relay_queue_records) {
        if (!queue_finished(record.state)
            && payload_flag(json_object_from_compact(record.payload_json), "cloud_background_upload"))
            parents.append(record.queue_id);
    }
    // Unforced, so a parent whose next poll time has not come reuses its last known progress
    // instead of asking the service again.
    for (const QString &queue_id : parents)
        process_cloud_background_parent(queue_id, false);
    refresh_relay_state();
    schedule_relay_queue();
}

void AgentRelayRuntimeService::Impl::end_gone_cloud_background_parent(
    const QString &queue_id, const QString &transfer_id, const Record &scope)
{
    // Revoked from the management list (or removed): polling on would back off for ever.
    QString error;
    // Works from the store rather than the in-memory list. If the read fails nothing is changed,
    // and the parent stays unfinished, so a later poll can come back here.
    const std::vector<Record> stored = state_store->transfer_queue_records(&error);
    if (!error.isEmpty())
        return;
    std::vector<Record> expected;
    std::vector<Record> replacement;
    const qint64 now = now_seconds();
    for (const Record &record : stored) {
        // The parent is recognised by queue id, its children by batch id plus scope. Records
        // already finished keep their outcome: with one completed and two queued children, the two
        // queued ones and the parent become failed.
        const bool parent = record.queue_id == queue_id;
        if (queue_finished(record.state)
            || (!parent && (record.batch_id != transfer_id || !cloud_queue_scope_matches(record, scope))))
            continue;
        Record ended = record;
        ended.state = QueueState::failed;
        ended.user_paused = false;
        ended.next_attempt_at = 0;
        ended.updated_at = now;
        ended.safe_error_message = QStringLiteral("This Cloud transfer is no longer available.");
        expected.push_back(record);
        replacement.push_back(std::move(ended));
    }
    // Memory and transports are touched after the store has accepted the change. If the save is
    // refused, the progress entry stays and the parent can be tried again.
    if (expected.empty() || !state_store->compare_and_save_transfer_queue_records(expected, replacement))
        return;
    // Removing the map entry is fine while a step is still running, since that step holds its own
    // shared pointer to the progress object.
    cloud_background_progress.remove(queue_id);
    for (const Record &record : replacement) {
        // Children that have a live transfer in the client get their transport cancelled; the
        // parent is left out of this and just has its record refreshed.
        if (record.queue_id != queue_id && send_runtime.transport && send_runtime.client
            && send_runtime.client->transfer(record.transfer_id))
            send_runtime.transport->cancel(record.transfer_id);
        upsert_relay_queue_record(record, false, false);
    }
}

// Runs one step for a parent. False means the record could not be handled as an admitted
// background upload, for example because it is finished, lacks its secret or is being revoked.
// True means the step took charge of it, not that it made progress: a failed poll or a wait for
// staging also returns true. With force set, the poll interval is skipped, but the handoff
// interval still applies.
bool AgentRelayRuntimeService::Impl::process_cloud_background_parent(const QString &queue_id, bool force)
{
    if (session_state == nullptr || !session_state->state_store_open || secure_store == nullptr
        || !cloud_coordinator || state_store == nullptr)
        return false;
    const std::optional<Record> first = state_store->transfer_queue_record(queue_id);
    if (!first || queue_finished(first->state) || first->secret_ref.isEmpty())
        return false;
    const QJsonObject first_payload = json_object_from_compact(first->payload_json);
    if (!payload_flag(first_payload, "cloud_parent_draft") || !payload_flag(first_payload, "cloud_admitted")
        || payload_flag(first_payload, "cloud_revoke_pending"))
        return false;

    const QString owner = active_account_id().trimmed();
    std::shared_ptr<CloudBackgroundProgress> progress = cloud_background_progress.value(queue_id);
    // Progress belongs to one account. After an account change a fresh object replaces the old
    // one, so poll results and messages of the previous owner are not carried over.
    if (!progress || progress->owner_identity != owner) {
        progress = std::make_shared<CloudBackgroundProgress>();
        progress->owner_identity = owner;
        cloud_background_progress.insert(queue_id, progress);
    }
    // Keeps a second step for the same parent from starting inside a running one; the caller is
    // told it is being handled.
    if (progress->in_flight)
        return true;
    progress->in_flight = true;
    // The record is shared: a step that found a fresh one after an owner change keeps to its own.
    const auto done = qScopeGuard([progress] { progress->in_flight = false; });

    // These values, with the transfer id and secret reference below, identify what the step works
    // for. They must be taken before the first service call, or a change during that call would go
    // unnoticed.
    const qint64 generation = queue_generation;
    const QUrl api = active_api_base_url();
    QString error;
    const std::optional<QString> draft_secret = secure_store->read_text(first->secret_ref, &error);
    if (!draft_secret)
        return false;
    const auto admission = cloud_sender_admission_from_parent_draft(*first, *draft_secret, owner, nullptr, true);
    if (!admission
        || admission->create_body.value(QStringLiteral("upload_processing_mode")).toString()
            != QLatin1String("background_v1"))
        return false;
    const QString transfer_id = first->transfer_id;
    const QString secret_ref = first->secret_ref;
    // The parent as stored now, or nothing once a sign-out, region change, clear or cancel
    // ended what this step was for.
    const auto current = [&]() -> std::optional<Record> {
        if (queue_generation != generation || active_account_id().trimmed() != owner || active_api_base_url() != api)
            return std::nullopt;
        std::optional<Record> stored = state_store->transfer_queue_record(queue_id);
        if (!stored || stored->secret_ref != secret_ref || stored->transfer_id != transfer_id
            || queue_finished(stored->state)
            || payload_flag(json_object_from_compact(stored->payload_json), "cloud_revoke_pending"))
            return std::nullopt;
        return stored;
    };
    // Read afresh at each use, so a cookie renewed during the step is picked up by the next
    // request.
    const auto cookie = [this] {
        return session_client != nullptr ? session_client->session_cookie().trimmed() : QString();
    };
    if (!current())
        return true;

    if (force || clock->steady_ms() >= progress->next_poll_at_ms) {
        const int after_file = progress->next_file;
        error.clear();
        bool gone = false;
        // Files are reported in pages. The first page passes -1 for both positions; when a reply
        // names next_file 40, the next poll passes 40 and 0 to continue there.
        const std::optional<QJsonObject> reply = cloud_coordinator->upload_progress(
            *admission, cookie(), after_file > 0 ? after_file : -1, after_file > 0 ? 0 : -1, &error, &gone);
        // Must come before the gone check: an answer that arrives after a sign-out or region
        // change may not end the records.
        if (!current())
            return true;
        if (gone) {
            end_gone_cloud_background_parent(queue_id, transfer_id, *first);
            return true;
        }
        if (!reply) {
            // Clearing this flag also blocks the handoff below on later steps, until a poll
            // succeeds again.
            progress->progress_known = false;
            progress->message = fallback_error(
                error, QStringLiteral("Unable to check cloud finalization. Retrying automatically."));
            // The count is held at 4 and sets the shift, so successive failures wait 4, 8 and 16
            // seconds, then 32 cut to 30 seconds from there on. Holding it also keeps the shift
            // from growing without limit.
            progress->failure_count = std::min(progress->failure_count, 3) + 1;
            progress->next_poll_at_ms
                = clock->steady_ms() + std::min<qint64>(kPollIntervalMs << progress->failure_count, kLongestPollBackoffMs);
            return true;
        }
        progress->last_progress = *reply;
        progress->progress_known = true;
        const QString status = reply->value(QStringLiteral("status")).toString();
        if (status == QLatin1String("attention_required"))
            progress->message = QStringLiteral(
                "Cloud verification needs attention. Resume with the original files to repair missing uploads.");
        else if (status == QLatin1String("unavailable"))
            progress->message = QStringLiteral("This cloud transfer is unavailable.");
        else
            progress->message.clear();
        progress->failure_count = 0;
        progress->next_poll_at_ms = clock->steady_ms() + kPollIntervalMs;
        // Pages are merged by file id, so details from earlier pages stay while later ones arrive,
        // and a repeated file replaces its older entry.
        for (const QJsonValue &file : reply->value(QStringLiteral("files")).toArray()) {
            const QJsonObject object = file.toObject();
            progress->progress_files.insert(object.value(QStringLiteral("file_id")).toString(), object);
        }
        // Zero restarts at the first page on the next poll, so the listing is gone through again
        // once its end is reached.
        progress->next_file = payload_flag(*reply, "files_has_more")
            ? reply->value(QStringLiteral("next_file")).toInt(0)
            : 0;
        // A missing count becomes -1, which is not zero, so an incomplete reply can't clear a
        // pending repair request.
        const qint64 failed_segments = reply->value(QStringLiteral("failed_segments")).toInteger(-1);
        if (payload_flag(*reply, "handoff_accepted") && failed_segments == 0
            && status != QLatin1String("unavailable")) {
            progress->repair_requested = false;
            progress->finalization_started = true;
        }
    }
    // Past this point the last successful reply is used, which may come from an earlier step when
    // no poll was due.
    if (!progress->progress_known)
        return true;
    const QJsonObject last = progress->last_progress;
    const auto is_child = [&](const Record &record) {
        return record.queue_id != queue_id && record.batch_id == transfer_id
            && cloud_queue_scope_matches(record, *first);
    };

    if (last.value(QStringLiteral("status")).toString() == QLatin1String("complete")) {
        error.clear();
        const std::vector<Record> stored = state_store->transfer_queue_records(&error);
        if (!error.isEmpty())
            return true;
        std::vector<Record> expected;
        std::vector<Record> replacement;
        const qint64 now = now_seconds();
        for (const Record &record : stored) {
            const bool parent = record.queue_id == queue_id;
            if (!parent && !is_child(record))
                continue;
            // One cancelled record stops completion for the whole batch before anything is saved.
            // A failed or paused child, by contrast, is turned into completed, because the service
            // reports the full transfer as done.
            if (record.state == QueueState::cancelled)
                return true;
            Record completed = record;
            completed.state = QueueState::completed;
            completed.user_paused = false;
            completed.completed_at = now;
            completed.updated_at = now;
            completed.next_attempt_at = 0;
            completed.safe_error_message.clear();
            // The parent also carries a summary of its children inside its payload. It is brought
            // in line here, with bytes equal to size, so that it does not show partial files under
            // a completed parent. If the summary can't be parsed, nothing in the batch is saved.
            if (parent) {
                QJsonObject payload = json_object_from_compact(completed.payload_json);
                auto safe_state = relay::relay_bundle_safe_state_from_json(
                    payload.value(QStringLiteral("bundle_safe_state")).toObject());
                if (!safe_state)
                    return true;
                for (relay::RelayBundleChildSafeState &child : safe_state->children) {
                    child.state = relay::RelayTransferState::completed;
                    child.bytes_transferred = child.size;
                }
                payload.insert(QStringLiteral("bundle_safe_state"), relay::relay_bundle_safe_state_to_json(*safe_state));
                completed.payload_json = compact_json(payload);
            }
            expected.push_back(record);
            replacement.push_back(std::move(completed));
        }
        // Checks the parent once more and then saves the batch against the rows read above, so a
        // change made in between is not overwritten.
        if (!current() || expected.empty()
            || !state_store->compare_and_save_transfer_queue_records(expected, replacement))
            return true;
        for (const Record &record : replacement) {
            upsert_relay_queue_record(record, false, true);
            if (record.queue_id == queue_id || !send_runtime.client)
                continue;
            // The service finished the file: its transport need not send anything more.
            if (const auto transfer = send_runtime.client->transfer(record.transfer_id)) {
                if (send_runtime.transport)
                    send_runtime.transport->cancel(record.transfer_id);
                relay::RelayTransportEvent event;
                event.type = relay::RelayTransportEventType::background_completed;
                event.background_upload = true;
                transfer->apply_transport_event(event);
            }
        }
        progress->repair_requested = false;
        return true;
    }

    const std::optional<Record> parent_now = current();
    // No handoff while the service already has it, the user has paused, the transfer is
    // unavailable, or the last attempt is under two seconds old. The pause is read from the
    // freshly stored parent, not from the copy taken at the start.
    if (!parent_now || payload_flag(last, "handoff_accepted") || parent_now->user_paused
        || parent_now->state == QueueState::paused || last.value(QStringLiteral("status")).toString() == QLatin1String("unavailable")
        || clock->steady_ms() < progress->next_handoff_at_ms)
        return true;
    error.clear();
    const std::vector<Record> stored = state_store->transfer_queue_records(&error);
    if (!error.isEmpty())
        return true;
    QHash<QString, Record> children;
    for (const Record &record : stored) {
        if (!is_child(record))
            continue;
        const QJsonObject payload = json_object_from_compact(record.payload_json);
        // An unstaged child normally makes the step wait. The exception is when uploaded and total
        // bytes match and no repair was requested: the staging record is then examined below even
        // though the flag was not set.
        if (!payload_flag(payload, "cloud_payload_staged")
            && (progress->repair_requested
                || last.value(QStringLiteral("uploaded_bytes")).toString()
                    != last.value(QStringLiteral("total_bytes")).toString()))
            return true;
        children.insert(payload.value(QStringLiteral("cloud")).toObject().value(QStringLiteral("file_id")).toString(),
                        record);
    }
    // Children are keyed by file id, so two records for the same file count once. With three
    // admitted files and two distinct children the step waits.
    if (children.size() != admission->files.size())
        return true;
    const bool allow_http = relay_config_for_send().allow_local_http;
    QList<native::CloudCheckpoint> checkpoints;
    QList<native::CloudUploadStagingProgress> staged;
    for (const native::CloudSenderFile &file : admission->files) {
        const auto found = children.constFind(file.file_id);
        if (found == children.constEnd())
            return true;
        const Record &child = found.value();
        const QJsonObject payload = json_object_from_compact(child.payload_json);
        const auto envelope
            = Adapter::envelope_from_payload(payload, native::CloudCheckpointDirection::send, nullptr, allow_http);
        const auto checkpoint = envelope ? Adapter::checkpoint(*envelope) : std::nullopt;
        const std::optional<QString> text = state_store->cloud_upload_staging(child.queue_id, -1);
        // Missing staging text is not yet a loss while the child is queued or its transport is
        // still busy, since the text may still be written. When neither holds, the check below
        // reports it as unavailable.
        if (!text && !payload_flag(payload, "cloud_payload_staged")) {
            if (child.state == QueueState::queued
                || (send_runtime.transport && !send_runtime.transport->is_quiescent(child.transfer_id)))
                return true;
        }
        std::optional<native::CloudUploadStagingProgress> record;
        if (checkpoint && text)
            record = native::cloud_upload_staging_progress(
                *text, admission->job_key, native::cloud_upload_staging_identity(*checkpoint), nullptr);
        // Without a version 6 checkpoint and a staging record that matches it, the seal can't be
        // rebuilt from local data. The user is asked to resume, and the step ends without sending
        // anything.
        if (!checkpoint || checkpoint->checkpoint_version != 6 || !record) {
            progress->staging_recovery_unavailable = true;
            progress->message = QStringLiteral("Cloud staging recovery data is unavailable. Resume with the original "
                                               "files to reconstruct the final metadata.");
            return true;
        }
        // Staging must have reached the end of the file: with 5 segments, 0 to 4 are staged when
        // next_staged_segment is 5. A negative size is raised to 0 first, since converting it to
        // unsigned would give a huge value.
        const auto geometry = native::cloud_transfer::segment_geometry(
            quint64(std::max<qint64>(0, file.size)), quint64(admission->frames_per_segment));
        if (!geometry || geometry->segment_count != record->next_staged_segment)
            return true;
        checkpoints.append(*checkpoint);
        staged.append(*record);
    }
    progress->finalization_started = true;
    progress->staging_recovery_unavailable = false;
    // Set before the attempt, so a failure at any later point is also followed by a pause instead
    // of an immediate retry.
    progress->next_handoff_at_ms = clock->steady_ms() + kPollIntervalMs;

    const std::optional<QJsonObject> local_state = bundle_local_state_from_record(*parent_now, *draft_secret);
    error.clear();
    // The sender is restored from the checkpoints first, because the seal body is then prepared by
    // transfer id alone.
    if (!local_state || !cloud_coordinator->restore_sender(*admission, cookie(), checkpoints, &error)) {
        progress->message = fallback_error(error, QStringLiteral("Cloud finalization recovery is unavailable."));
        return true;
    }
    // A body saved by an earlier attempt is handed back to the coordinator, so a retry after a
    // restart can build on what may already have been sent.
    std::optional<QJsonObject> stored_body;
    if (local_state->value(QStringLiteral("cloud_seal_body")).isObject())
        stored_body = local_state->value(QStringLiteral("cloud_seal_body")).toObject();
    error.clear();
    const std::optional<QJsonObject> body
        = cloud_coordinator->prepare_staged_seal_body(transfer_id, cookie(), staged, stored_body, &error);
    std::optional<Record> sealing = current();
    if (!body || !sealing || sealing->user_paused) {
        progress->message = error;
        return true;
    }
    // The body is stored before it is sent. If the order were reversed, a crash after sending
    // would leave no local trace of what the service received.
    if (!stored_body) {
        // Local state is read again from the newest record, as that is the row the save compares
        // with. Using the earlier copy could drop changes made while the body was being prepared.
        const auto local = bundle_local_state_from_record(*sealing, *draft_secret);
        const auto key = bundle_local_state_key_from_text(*draft_secret);
        if (!local || !key)
            return true;
        QJsonObject updated = *local;
        updated.insert(QStringLiteral("cloud_seal_body"), *body);
        Record copy = *sealing;
        error.clear();
        if (!store_bundle_local_state(&copy, *key, updated)
            || !state_store->compare_and_save_transfer_queue_records({*sealing}, {copy}, &error)) {
            progress->message
                = fallback_error(error, QStringLiteral("Could not save the final cloud transfer details."));
            return true;
        }
        upsert_relay_queue_record(copy, false, false);
    }
    // Last look at the store before sending: a pause or cancel that came in during the save still
    // holds the handoff back.
    sealing = current();
    if (!sealing || sealing->user_paused)
        return true;
    error.clear();
    if (!cloud_coordinator->send_seal_body(transfer_id, cookie(), *body, &error)) {
        progress->message = fallback_error(error, QStringLiteral("Cloud finalization handoff is retrying."));
        return true;
    }
    if (!current())
        return true;
    // Makes the next step poll at once, so the service's answer to the handoff is seen without
    // waiting out the interval.
    progress->next_poll_at_ms = 0;
    const bool first_handoff = !progress->seal_sent;
    progress->seal_sent = true;
    progress->message.clear();
    // The extra forced step is scheduled for the first handoff on this progress object; repeated
    // handoffs rely on normal polling, which keeps them from chaining follow-ups.
    if (first_handoff)
        schedule_cloud_background_follow_up(queue_id, generation, owner, api, transfer_id, secret_ref);
    return true;
}

void AgentRelayRuntimeService::Impl::schedule_cloud_background_follow_up(const QString &queue_id,
    qint64 generation, const QString &owner, const QUrl &api, const QString &transfer_id, const QString &secret_ref)
{
    if (timer_context == nullptr)
        return;
    const std::weak_ptr<Impl> weak = weak_from_this();
    // Zero delay still means a later event loop pass, so the current step can return and release
    // in_flight first. The weak pointer keeps the timer from prolonging the service's life, and
    // the captured values are compared again because anything may have changed by then.
    QTimer::singleShot(0, timer_context, [weak, queue_id, generation, owner, api, transfer_id, secret_ref] {
        const auto self = weak.lock();
        if (!self || self->session_state == nullptr || !self->session_state->state_store_open
            || !self->session_state->signed_in || self->queue_generation != generation
            || self->active_account_id().trimmed() != owner || self->active_api_base_url() != api
            || self->state_store == nullptr)
            return;
        const std::optional<Record> stored = self->state_store->transfer_queue_record(queue_id);
        if (!stored || stored->transfer_id != transfer_id || stored->secret_ref != secret_ref
            || queue_finished(stored->state)
            || payload_flag(json_object_from_compact(stored->payload_json), "cloud_revoke_pending"))
            return;
        self->process_cloud_background_parent(queue_id, true);
        self->refresh_relay_state();
    });
}

void AgentRelayRuntimeService::Impl::refresh_cloud_activity_timer()
{
    const bool background = std::any_of(state.relay_queue_records.cbegin(), state.relay_queue_records.cend(),
        [](const Record &record) {
            return !queue_finished(record.state)
                && payload_flag(json_object_from_compact(record.payload_json), "cloud_background_upload");
        });
    // A timer already running is left alone: starting it again would reset its interval, and
    // frequent refreshes could then keep it from firing.
    if (background && !cloud_parent_poll_timer.isActive())
        cloud_parent_poll_timer.start();
    else if (!background && cloud_parent_poll_timer.isActive())
        cloud_parent_poll_timer.stop();

    // Both values restart together. If 5000 ms stayed recorded as advanced against a new start
    // time, the counters would stand still until six seconds had passed.
    cloud_activity_clock_started_ms = clock->steady_ms();
    cloud_activity_advanced_ms = 0;
    const bool active = std::any_of(state.transfers.cbegin(), state.transfers.cend(),
        [](const relay::RelayTransferSnapshot &snapshot) { return cloud_activity_advances(snapshot); });
    if (active && !cloud_activity_timer.isActive())
        cloud_activity_timer.start();
    else if (!active && cloud_activity_timer.isActive())
        cloud_activity_timer.stop();
}

void AgentRelayRuntimeService::Impl::advance_cloud_activity()
{
    // A negative start time means there is no baseline to measure from yet.
    if (cloud_activity_clock_started_ms < 0)
        return;
    // Rounds down to whole seconds since the baseline. At 2700 ms with 1000 already added, whole
    // is 2000 and delta 1000; the remaining 700 ms are not lost, because the next call measures
    // from the same start.
    const qint64 whole = (clock->steady_ms() - cloud_activity_clock_started_ms) / 1000 * 1000;
    if (cloud_activity_advanced_ms >= whole)
        return;
    const qint64 delta = whole - cloud_activity_advanced_ms;
    cloud_activity_advanced_ms = whole;
    const auto advance = [delta](relay::RelayTransferActivity &activity) {
        activity.elapsed_ms += delta;
        activity.progress_idle_ms += delta;
        // A negative retry time means none is set and stays as it is. Others stop at zero, so 400
        // ms left minus 1000 gives 0 and does not turn into that marker.
        if (activity.retry_after_ms >= 0)
            activity.retry_after_ms = std::max<qint64>(0, activity.retry_after_ms - delta);
    };
    const qint64 generation = relay_state_generation;
    QList<relay::RelayTransferSnapshot> advanced;
    for (relay::RelayTransferSnapshot &snapshot : state.transfers) {
        if (!cloud_activity_advances(snapshot))
            continue;
        advance(snapshot.activity);
        // Child details are held as JSON, so each is parsed, advanced and written back. The text
        // is rebuilt together with the numbers, or the two would disagree.
        for (qsizetype i = 0; i < snapshot.bundle_child_details.size(); ++i) {
            QJsonObject detail = snapshot.bundle_child_details.at(i).toObject();
            relay::RelayTransferActivity activity
                = relay::relay_transfer_activity_from_json(detail.value(QStringLiteral("activity")).toObject());
            if (activity.phase.isEmpty())
                continue;
            advance(activity);
            detail.insert(QStringLiteral("activity"), relay::relay_transfer_activity_to_json(activity));
            detail.insert(QStringLiteral("activityText"), relay::relay_transfer_activity_text(activity));
            snapshot.bundle_child_details.replace(i, detail);
        }
        advanced.append(snapshot);
    }
    // Notification waits until the loop over the transfers is over and uses copies, as a handler
    // may change that list. When the generation moves on, the remaining copies are out of date and
    // are dropped.
    for (const relay::RelayTransferSnapshot &snapshot : advanced) {
        if (relay_state_generation != generation)
            return;
        on_relay_transfer_changed(snapshot);
    }
}

// The timer decision and the advancing loop share this test, so the timer runs just while some
// transfer has counters to move. Paused and terminal transfers keep their last values.
bool cloud_activity_advances(const relay::RelayTransferSnapshot &snapshot)
{
    return snapshot.transport_mode == QLatin1String("cloud_backed") && !snapshot.activity.phase.isEmpty()
        && snapshot.state != relay::RelayTransferState::paused && !relay::relay_is_terminal_state(snapshot.state);
}

} // namespace vorlen::desktop::agent_detail
