// A cloud sender parent brought back after a restart or a resume: its admission restored or
// made again, missing children rebuilt and protected, and the restored row committed against
// whatever another connection stored meanwhile.

#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/session/desktop_session_client.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "native_relay/cloud/cloud_checkpoint_secret.h"

#include <QJsonArray>
#include <QSet>

#include <algorithm>

namespace vorlen::desktop::agent_detail {

namespace {

using Adapter = desktop_agent::CloudRelayQueueAdapter;
using QueueState = DesktopTransferQueueState;

bool queue_finished(QueueState state)
{
    return state == QueueState::completed || state == QueueState::failed || state == QueueState::cancelled;
}

bool payload_flag(const QJsonObject &payload, const char *key)
{
    const QJsonValue value = payload.value(QLatin1String(key));
    return value.isBool() && value.toBool();
}

} // namespace

bool AgentRelayRuntimeService::Impl::restore_cloud_parent_draft(Record &record, const std::vector<Record> &records)
{
    if (secure_store == nullptr || !cloud_coordinator || record.secret_ref.trimmed().isEmpty())
        return false;
    const auto pause = [&record](const QString &message) {
        record.state = QueueState::paused;
        record.safe_error_message = message;
        return true;
    };
    const auto fallback = [this](const QString &error, const char *message) {
        return fallback_error(error, QString::fromLatin1(message));
    };
    const QString unavailable = QStringLiteral("Cloud transfer draft is unavailable.");

    QString error;
    const std::optional<QString> secret = secure_store->read_text(record.secret_ref, &error);
    if (!secret)
        return pause(fallback(error, "Cloud transfer draft is unavailable."));
    const QString owner = active_account_id().trimmed();
    // Signed out, no account owns the draft yet: it waits for the sign-in, not as unreadable.
    if (owner.isEmpty())
        return pause(QStringLiteral("Sign in before resuming this cloud transfer."));
    error.clear();
    std::optional<native::CloudSenderAdmission> admission
        = cloud_sender_admission_from_parent_draft(record, *secret, owner, &error, true);
    if (!admission)
        return pause(fallback(error, "Cloud transfer draft is unavailable."));
    const std::optional<QJsonObject> local_state = bundle_local_state_from_record(record, *secret);
    if (!local_state)
        return pause(unavailable);

    // The stored session is loaded here: at start-up the lifecycle has not restored it yet.
    const QString kept_error = state.error;
    const bool signed_in = ensure_relay_session_cookie();
    state.error = kept_error;
    const QString cookie = signed_in && session_client != nullptr ? session_client->session_cookie().trimmed()
                                                                  : QString();
    if (cookie.isEmpty())
        return pause(QStringLiteral("Sign in before resuming this cloud transfer."));

    const bool allow_http = relay_config_for_send().allow_local_http;
    QSet<QString> files_with_child;
    QList<native::CloudCheckpoint> checkpoints;
    for (const Record &candidate : records) {
        if (candidate.product != DesktopTransferQueueProduct::relay || record.product != DesktopTransferQueueProduct::relay
            || candidate.direction != record.direction || candidate.workspace_id != record.workspace_id
            || candidate.batch_id != admission->transfer_id || candidate.queue_id == record.queue_id)
            continue;
        error.clear();
        const auto envelope = Adapter::envelope_from_payload(json_object_from_compact(candidate.payload_json),
                                                             native::CloudCheckpointDirection::send, &error,
                                                             allow_http);
        const auto checkpoint = envelope ? Adapter::checkpoint(*envelope, &error) : std::nullopt;
        const bool known = checkpoint
            && std::any_of(admission->files.cbegin(), admission->files.cend(),
                           [&](const native::CloudSenderFile &file) { return file.file_id == checkpoint->file_id; });
        if (!known)
            return pause(fallback(error, "Cloud child state is invalid."));
        files_with_child.insert(checkpoint->file_id);
        checkpoints.append(*checkpoint);
    }

    if (admission->files.isEmpty()) {
        finish_cloud_directory_parent(record.queue_id);
        if (const auto reloaded = state_store->transfer_queue_record(record.queue_id))
            record = *reloaded;
        return true;
    }

    Record expected = record;
    // Another connection changed the parent while it was being recovered: its row wins.
    const auto adopt_stored = [&]() {
        if (const auto stored = state_store->transfer_queue_record(record.queue_id)) {
            record = *stored;
            return true;
        }
        return pause(QStringLiteral("Cloud transfer recovery changed concurrently."));
    };

    const QJsonObject payload = json_object_from_compact(record.payload_json);
    const QUrl stored_edge(payload.value(QStringLiteral("cloud_edge_origin")).toString(), QUrl::StrictMode);
    bool restore = files_with_child.size() == admission->files.size() && Adapter::valid_origin(stored_edge, allow_http);
    for (const native::CloudCheckpoint &checkpoint : std::as_const(checkpoints))
        restore = restore && checkpoint.edge_origin == stored_edge;

    if (restore) {
        error.clear();
        if (!cloud_coordinator->restore_sender(*admission, cookie, checkpoints, &error))
            return pause(fallback(error, "Cloud transfer credentials are unavailable."));
    } else {
        error.clear();
        if (!cloud_coordinator->admit_sender(*admission, cookie, &error)) {
            record.state = QueueState::running;
            record.safe_error_message = fallback(error, "Cloud transfer admission is retrying.");
            return true;
        }
        cloud_coordinator->update_sender_cookie(cookie);
        error.clear();
        const auto context
            = cloud_coordinator->sender_context(admission->transfer_id, admission->files.first().file_id, cookie, &error);
        if (!context || !Adapter::valid_origin(context->edge_origin, allow_http))
            return pause(fallback(error, "Cloud transfer endpoint is unavailable."));
        admission->edge_origin = context->edge_origin;
        const auto policy = cloud_coordinator->sender_concurrency_policy(admission->transfer_id);
        const auto key = bundle_local_state_key_from_text(*secret);
        if (!policy || !key)
            return pause(QStringLiteral("Cloud transfer concurrency is unavailable."));
        QJsonObject admitted_payload = payload;
        auto safe_state = relay::relay_bundle_safe_state_from_json(
            admitted_payload.value(QStringLiteral("bundle_safe_state")).toObject());
        // The admission exists now: a parent without a readable safe state must not sit running
        // without children, nor be admitted again at every start.
        if (!safe_state)
            return pause(unavailable);
        safe_state->max_concurrent_relay_streams = policy->max_concurrent_relay_streams;
        admitted_payload.insert(QStringLiteral("bundle_safe_state"), relay::relay_bundle_safe_state_to_json(*safe_state));
        admitted_payload.insert(QStringLiteral("relay_admission_mode"), policy->relay_admission_mode);
        admitted_payload.insert(QStringLiteral("cloud_admitted"), true);
        admitted_payload.insert(QStringLiteral("cloud_edge_origin"), QString::fromUtf8(context->edge_origin.toEncoded()));
        record.payload_json = compact_json(admitted_payload);
        QJsonObject updated_local = *local_state;
        updated_local.insert(QStringLiteral("max_concurrent_relay_streams"), policy->max_concurrent_relay_streams);
        updated_local.insert(QStringLiteral("relay_admission_mode"), policy->relay_admission_mode);
        if (!store_bundle_local_state(&record, *key, updated_local))
            return pause(QStringLiteral("Could not save cloud admission policy."));
        error.clear();
        if (!state_store->compare_and_save_transfer_queue_records({expected}, {record}, &error))
            return adopt_stored();
        if (const auto reloaded = state_store->transfer_queue_record(record.queue_id))
            record = *reloaded;
        expected = record;
        if (files_with_child.size() == admission->files.size()) {
            error.clear();
            if (!cloud_coordinator->restore_sender(*admission, cookie, checkpoints, &error))
                return pause(fallback(error, "Cloud transfer credentials are unavailable."));
        }
    }

    if (admission->create_body.value(QStringLiteral("upload_processing_mode")).toString()
        == QLatin1String("background_v1")) {
        process_cloud_background_parent(record.queue_id, false);
        if (const auto reloaded = state_store->transfer_queue_record(record.queue_id))
            record = *reloaded;
        const std::shared_ptr<CloudBackgroundProgress> progress = cloud_background_progress.value(record.queue_id);
        if (queue_finished(record.state)
            || (progress
                && (payload_flag(progress->last_progress, "handoff_accepted") || progress->finalization_started
                    || progress->seal_sent)))
            return true;
        expected = record;
    }

    const QJsonArray sources = local_state->value(QStringLiteral("sources")).toArray();
    const QString funding = admission->create_body.value(QStringLiteral("funding")).toString();
    std::vector<Record> built;
    for (qsizetype i = 0; i < admission->files.size(); ++i) {
        const native::CloudSenderFile &file = admission->files.at(i);
        if (files_with_child.contains(file.file_id))
            continue;
        error.clear();
        const auto context = cloud_coordinator->sender_context(admission->transfer_id, file.file_id, cookie, &error);
        if (!context || !context->checkpoint)
            return pause(fallback(error, "Cloud transfer context is unavailable."));
        const QString secret_ref = QStringLiteral("cloud-context:send:%1:%2").arg(admission->transfer_id, file.file_id);
        desktop_agent::CloudRelayQueueEnvelope envelope;
        envelope.checkpoint_version = context->checkpoint->checkpoint_version;
        envelope.direction = native::CloudCheckpointDirection::send;
        envelope.transfer_id = admission->transfer_id;
        envelope.file_id = file.file_id;
        envelope.owner_identity = admission->owner_identity;
        envelope.funding = funding;
        envelope.secret_ref = secret_ref;
        envelope.source_identity = file.source_identity;
        envelope.logical_size = file.size;
        envelope.generation = admission->generation;
        envelope.attempt = admission->attempt;
        envelope.frames_per_segment = admission->frames_per_segment;
        envelope.file_ordinal = i;
        envelope.api_origin = context->api_origin;
        envelope.edge_origin = context->edge_origin;
        envelope.commitment_chain = context->checkpoint->commitment_chain;
        native::CloudCheckpointSecret child_secret;
        child_secret.version = envelope.checkpoint_version;
        child_secret.transfer_id = admission->transfer_id;
        child_secret.file_id = file.file_id;
        child_secret.owner_identity = admission->owner_identity;
        child_secret.link = admission->locator;
        child_secret.job_key = admission->job_key;
        error.clear();
        if (!Adapter::persist_initial(*secure_store, envelope, child_secret,
                                      [](const native::CloudCheckpoint &, QString *) { return true; }, &error))
            return pause(fallback(error, "Could not protect cloud child state."));
        QJsonObject child_payload = Adapter::public_payload(envelope);
        child_payload.insert(QStringLiteral("file"), relay::relay_file_snapshot_to_json(
                                                         relay::relay_file_snapshot_from_json(sources.at(i).toObject())));
        child_payload.insert(QStringLiteral("cloud_parent_transfer_id"), admission->transfer_id);
        Record child;
        child.queue_id = QStringLiteral("relay:cloud:%1:%2").arg(admission->transfer_id, file.file_id);
        child.product = DesktopTransferQueueProduct::relay;
        child.direction = DesktopTransferQueueDirection::send;
        child.state = QueueState::queued;
        child.workspace_id = record.workspace_id;
        child.batch_id = admission->transfer_id;
        child.display_name = file.name;
        child.secret_ref = secret_ref;
        child.payload_json = compact_json(child_payload);
        child.created_at = now_seconds();
        child.updated_at = child.created_at;
        built.push_back(std::move(child));
    }
    if (!built.empty()) {
        error.clear();
        if (!state_store->compare_and_save_transfer_queue_records({expected}, {expected}, &error))
            return adopt_stored();
        error.clear();
        if (!state_store->save_transfer_queue_records(built, &error)) {
            record.state = QueueState::running;
            record.safe_error_message = fallback(error, "Cloud child queue save is retrying.");
            return true;
        }
        for (const Record &child : built)
            upsert_relay_queue_record(child, false, false);
    }
    record.state = QueueState::running;
    record.safe_error_message.clear();
    return true;
}

void AgentRelayRuntimeService::Impl::commit_restored_cloud_parent(Record restored, const Record &original)
{
    const std::optional<Record> stored = state_store->transfer_queue_record(restored.queue_id);
    if (!stored)
        return;
    const bool same_binding = !queue_finished(stored->state) && !stored->user_paused
        && stored->secret_ref == original.secret_ref && stored->transfer_id == original.transfer_id;
    if (!same_binding) {
        restored = *stored;
    } else if (stored->payload_json != original.payload_json && stored->payload_json != restored.payload_json) {
        // Changed during the restore: the stored row wins, only a pause the restore found stays.
        const bool paused = restored.state == QueueState::paused;
        const QString message = restored.safe_error_message;
        restored = *stored;
        if (paused) {
            restored.state = QueueState::paused;
            restored.safe_error_message = message;
        }
    }
    QString error;
    if (state_store->compare_and_save_transfer_queue_records({*stored}, {restored}, &error)) {
        upsert_relay_queue_record(restored, false, false);
        return;
    }
    if (const auto again = state_store->transfer_queue_record(restored.queue_id))
        upsert_relay_queue_record(*again, false, false);
}

} // namespace vorlen::desktop::agent_detail
