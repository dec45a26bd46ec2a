/*
 * Moves one queued bundle send forward. A launch reads the bundle's secrets and its per-child
 * state from the queue row, checks deadline and sources, refreshes sessions when needed, then
 * starts or restores at most one child transfer. Once every child is completed locally, it polls
 * the service until delivery is confirmed. The row's payload_json is the shared state: helpers
 * parse it afresh and write it back, and an edit reaches the queue only through an upsert.
 * Requests to the service wait in an event loop, so the row is fetched again afterwards and
 * anything parsed from it earlier is stale.
 */
#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_worker_service.h"
#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_bundle_manifest.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_endpoint_rule.h"
#include "desktop_client/relay/relay_http_client.h"
#include "desktop_client/relay/relay_transfer.h"
#include "desktop_client/secure_store/secure_store.h"
#include "native_relay/transport/relay_bundle_runtime_state.h"

#include <QJsonArray>
#include <QScopeGuard>

#include <algorithm>

namespace vorlen::desktop::agent_detail {

namespace {

using QueueState = DesktopTransferQueueState;
using Record = DesktopTransferQueueRecord;
using relay::RelayBundleChildSafeState;
using relay::RelayBundleSafeState;
using relay::RelayTransferState;

constexpr qint64 kConfirmationPollSeconds = 5;
// Flat delay once the recipient has started; the doubling delay below applies only before that.
constexpr qint64 kStartedRetryMs = 5000;
constexpr qint64 kFirstRetryMs = 250;
// Caps the doubling: 250 ms shifted by 10 is 256000 ms, about four and a quarter minutes, however
// high the attempt counter climbs.
constexpr int kMaxRetryShift = 10;
// Upper bound on the wait the service may ask for, so one reply cannot park a bundle for longer
// than 300 seconds.
constexpr qint64 kMaxRetryAfterMs = 300000;

// Payload key under which the children's progress is stored; safe_state_of reads it, and
// write_safe_state and the session refresh write it.
const QString kSafeStateKey = QStringLiteral("bundle_safe_state");

QString state_invalid_text()
{
    return QStringLiteral("Zazuv bundle state is invalid.");
}

QString waiting_confirmation_text()
{
    return QStringLiteral("Zazuv bundle is waiting for receiver confirmation.");
}

// A number or its decimal text; 0 for anything else.
qint64 payload_int64(const QJsonObject &payload, const QString &key)
{
    const QJsonValue value = payload.value(key);
    // toInteger falls back to 0 for a number that is no whole qint64, such as 1.5. The text branch
    // matters because the refresh stores bundle_expires_at as decimal text.
    if (value.isDouble())
        return value.toInteger(0);
    bool ok = false;
    const qint64 parsed = value.toString().trimmed().toLongLong(&ok);
    return ok ? parsed : 0;
}

// Parses the row on each call, so a result held across a change of the record is out of date.
// Callers treat nullopt as an invalid row.
std::optional<RelayBundleSafeState> safe_state_of(const Record &record)
{
    return relay::relay_bundle_safe_state_from_json(
        json_object_from_compact(record.payload_json).value(kSafeStateKey).toObject());
}

// Replaces just the one entry and keeps the rest of the payload. This changes the record in
// memory; the caller still has to upsert it.
void write_safe_state(Record &record, const RelayBundleSafeState &safe_state)
{
    QJsonObject payload = json_object_from_compact(record.payload_json);
    payload.insert(kSafeStateKey, relay::relay_bundle_safe_state_to_json(safe_state));
    record.payload_json = compact_json(payload);
}

// The callback must edit the object it is given. A change it made to record.payload_json directly
// would be overwritten when the object is written back.
void edit_payload(Record &record, const std::function<void(QJsonObject &)> &change)
{
    QJsonObject payload = json_object_from_compact(record.payload_json);
    change(payload);
    record.payload_json = compact_json(payload);
}

// A socket address the service handed over, kept only when it lies in our relay domains.
bool socket_url_allowed(QUrl url, const relay::RelayClientConfig &config)
{
    // The address is rewritten to its socket scheme before the domain rule sees it. The parameter
    // is a copy, so the caller's URL keeps its own scheme.
    if (url.scheme() == QLatin1String("http"))
        url.setScheme(QStringLiteral("ws"));
    else if (url.scheme() == QLatin1String("https"))
        url.setScheme(QStringLiteral("wss"));
    return url.isValid() && !url.isEmpty() && relay::relay_endpoint_allowed(url, config);
}

// What a confirmation poll heard, for the log: the service's own words are not logged.
void log_confirmation_poll(const QString &queue_id, const relay::CreateRelayBundleResult &reply)
{
    // The ok flag is tested first, so a failed reply logs as "failed" whatever status it carries.
    const char *heard = !reply.ok                                  ? "failed"
        : reply.status == QLatin1String("completed")               ? "completed"
        : reply.status == QLatin1String("finalizing")              ? "finalizing"
                                                                   : "other";
    VF_LOG_INFO("desktop_relay bundle_send_confirmation_poll queue_fp={} heard={} http_status={}",
        diagnostic_fingerprint(queue_id, 12), heard, reply.http_status);
}

// One sign of progress is enough. This picks restore over a fresh start, so a child with some
// progress but incomplete resume data ends up failed instead of being sent again from the
// beginning.
bool child_has_progress(const RelayBundleChildSafeState &child)
{
    return child.bytes_transferred > 0 || child.encrypted_staked_chunk_index > 0
        || child.encrypted_next_frame_index > 0 || !child.checkpoint_tag.isEmpty()
        || !child.profile_tag.isEmpty();
}

// The first match wins. An empty object means no session, which the launch loop turns into a
// failed child.
QJsonObject session_of(const QJsonArray &sessions, const QString &child_id)
{
    for (const QJsonValue &entry : sessions) {
        const QJsonObject session = entry.toObject();
        if (session.value(QStringLiteral("child_transfer_id")).toString() == child_id)
            return session;
    }
    return {};
}

} // namespace

// The checks run from local to remote: secrets, deadline, sources, then the session refresh, so a
// bundle that cannot go on costs no request. The record is held by value, and only the upserts
// along the way make changes visible to the queue.
bool AgentRelayRuntimeService::Impl::launch_bundle_send(Record record)
{
    if (secure_store == nullptr || record.secret_ref.trimmed().isEmpty())
        return fail_relay_queue_record(
            std::move(record), QStringLiteral("Zazuv bundle secrets are missing. Start this transfer again."));
    QString error;
    const std::optional<QString> key_text = secure_store->read_text(record.secret_ref, &error);
    std::optional<QJsonObject> local_state
        = key_text ? bundle_local_state_from_record(record, *key_text) : std::nullopt;
    // The secrets and the safe state are both needed: one holds keys, sources and sessions, the
    // other the progress of each child.
    std::optional<RelayBundleSafeState> safe_state = safe_state_of(record);
    if (!local_state || !safe_state)
        return fail_relay_queue_record(
            std::move(record), fallback_error(error, QStringLiteral("Zazuv bundle secrets are invalid.")));

    qint64 now = now_seconds();
    QJsonObject payload = json_object_from_compact(record.payload_json);
    const qint64 expires_at = payload_int64(payload, QStringLiteral("bundle_expires_at"));
    // The deadline counts only until the recipient has started; a delivery under way may run past
    // it. A missing or unreadable expiry parses as 0 and sets no limit here. With an expiry of
    // 1000, a launch at 999 goes on and one at 1000 fails.
    if (expires_at >= 1 && !bundle_recipient_started(payload) && now >= expires_at) {
        record.state = QueueState::failed;
        record.next_attempt_at = 0;
        record.safe_error_message = QStringLiteral("Zazuv bundle expired before delivery could start.");
        upsert_relay_queue_record(std::move(record), true, false);
        return false;
    }

    if (auto settled = AgentRelayWorkerService::revalidate_queued_bundle_empty_sources(
            record, local_state->value(QStringLiteral("sources")).toArray(), now)) {
        // A returned record replaces ours, so the safe state here and the payload below are parsed
        // again; the earlier copies describe the old row.
        record = std::move(*settled);
        safe_state = safe_state_of(record);
        if (!safe_state)
            return fail_relay_queue_record(std::move(record), state_invalid_text());
        const bool failed = record.state == QueueState::failed;
        // Stored by copy, since the record is still needed if the launch goes on.
        upsert_relay_queue_record(record, true, false);
        if (failed)
            return false;
        payload = json_object_from_compact(record.payload_json);
    }

    // Either trigger is enough: a flag left in the payload, or sessions that are judged stale at
    // this moment.
    const bool refresh_required = payload.value(QStringLiteral("bundle_refresh_required")).toBool(false)
        || native::RelayBundleRuntimeState::sessions_need_refresh(
            *safe_state, local_state->value(QStringLiteral("sessions")).toArray(), now);
    if (refresh_required) {
        // A value ends this launch with that result. No value means new sessions were stored
        // through the record reference, so both parsed states have to be read again before
        // children start.
        if (const std::optional<bool> ended = refresh_bundle_send_sessions(record, *key_text))
            return *ended;
        local_state = bundle_local_state_from_record(record, *key_text);
        safe_state = safe_state_of(record);
        if (!local_state || !safe_state)
            return fail_relay_queue_record(std::move(record), state_invalid_text());
    }
    return launch_bundle_send_children(std::move(record), *local_state);
}

// On success the caller's record is replaced by the current queue row, and whatever was parsed
// from it before must be parsed again. No value means the send should stop quietly: the row is
// left as whoever changed it during the wait set it.
std::optional<relay::CreateRelayBundleResult> AgentRelayRuntimeService::Impl::refresh_bundle_at_service(
    Record &record, const QString &bundle_id)
{
    const QString queue_id = record.queue_id;
    relay::CreateRelayBundleResult reply;
    {
        // The in-flight mark covers just the request. The guard clears it when this block is left,
        // before the checks that follow.
        bundle_refreshes_in_flight.insert(queue_id);
        const auto release = qScopeGuard([this, queue_id] { bundle_refreshes_in_flight.remove(queue_id); });
        relay::RelayHttpClient client(relay_config_for_send(), nullptr, nullptr);
        reply = client.refresh_bundle({bundle_id, dero_zaru_reservation_id(record)});
    }
    // The request waited in an event loop: the row may have been paused, cancelled or removed.
    if (relay_bundle_launch_stopped(queue_id))
        return std::nullopt;
    refresh_relay_state();
    const Record *current = relay_queue_record_by_id(queue_id);
    if (current == nullptr || current->user_paused || current->state == QueueState::paused
        || AgentRelayWorkerService::bundle_work_stopped(*current))
        return std::nullopt;
    // Continuing with the older record would let the next upsert overwrite whatever changed during
    // the wait.
    record = *current;
    return reply;
}

// Three outcomes: no value means fresh sessions are stored and the launch may continue, true means
// the service reports the bundle completed, and false means this pass ends here. On failures the
// row has been given its new state first.
std::optional<bool> AgentRelayRuntimeService::Impl::refresh_bundle_send_sessions(
    Record &record, const QString &key_text)
{
    const QString queue_id = record.queue_id;
    const std::optional<RelayBundleSafeState> before = safe_state_of(record);
    if (!before)
        return fail_relay_queue_record(record, state_invalid_text());
    const std::optional<relay::CreateRelayBundleResult> refreshed
        = refresh_bundle_at_service(record, before->bundle_id);
    if (!refreshed)
        return false;
    const relay::CreateRelayBundleResult &reply = *refreshed;
    // The record may have been replaced during the request, so the state parsed before it served
    // only to supply the bundle id.
    std::optional<RelayBundleSafeState> safe_state = safe_state_of(record);
    if (!safe_state) {
        return fail_relay_queue_record(record, state_invalid_text());
    }
    const qint64 now = now_seconds();
    // Stores the row at once, so next_attempt_at, completed_at or payload changes have to be made
    // before calling it.
    const auto settle = [this, &record](QueueState next, const QString &message) {
        record.state = next;
        record.safe_error_message = message;
        upsert_relay_queue_record(record, true, false);
    };

    if (!reply.ok) {
        const int status = reply.http_status;
        // A sign-in problem pauses the row rather than failing it, because the bundle can continue
        // once the user has signed in. The error category counts even when the status is neither
        // 401 nor 403.
        if (status == 401 || status == 403 || reply.error_category == relay::RelayErrorCategory::auth_expired) {
            settle(QueueState::paused, QStringLiteral("Sign in again before this Zazuv bundle can continue."));
            return false;
        }
        // These failures are retried: rate limits, server errors, and a failed reply with a status
        // below 400, such as 0. What falls through is the remaining 4xx range, so a 404 ends the
        // bundle.
        if (status == 429 || status < 400 || status >= 500) {
            QJsonObject payload = json_object_from_compact(record.payload_json);
            qint64 delay_ms = kStartedRetryMs;
            if (!bundle_recipient_started(payload)) {
                // A stored negative counter is raised to 0, since shifting by a negative amount is
                // undefined.
                const qint64 attempt
                    = std::max<qint64>(0, payload.value(QStringLiteral("bundle_waiting_retry_attempt")).toInteger(0));
                // Attempt 0 waits 250 ms, attempt 4 waits 4000 ms, and attempt 10 or later 256000
                // ms. The stored counter keeps growing, but the shift does not.
                delay_ms = kFirstRetryMs << std::min<qint64>(attempt, kMaxRetryShift);
                payload.insert(QStringLiteral("bundle_waiting_retry_attempt"), attempt + 1);
                record.payload_json = compact_json(payload);
            }
            const qint64 retry_after_ms = std::clamp<qint64>(reply.retry_after_ms, 0, kMaxRetryAfterMs);
            const qint64 wait_ms = std::max(delay_ms, retry_after_ms);
            // The longer of the two waits wins and is rounded up to whole seconds, so the retry
            // does not come early: 250 ms becomes 1 second, and a requested 7200 ms against a 5000
            // ms delay becomes 8.
            record.next_attempt_at = now + (wait_ms + 999) / 1000;
            settle(QueueState::queued, QStringLiteral("Zazuv bundle is refreshing its connection details."));
            if (!schedule_timer.isActive())
                schedule_timer.start();
            return false;
        }
        record.next_attempt_at = 0;
        settle(QueueState::failed,
            reply.error.trimmed().isEmpty()
                ? QStringLiteral("Zazuv bundle credentials are no longer available.")
                : fallback_error(reply.error, QStringLiteral("Zazuv bundle refresh failed.")));
        return false;
    }

    // Checked before any status is acted on, so a reply about another bundle cannot complete,
    // cancel or re-key this one.
    if (!AgentRelayWorkerService::refresh_bundle_parent_matches(record, reply.bundle_id, reply.parent_transfer_id)) {
        settle(QueueState::failed, QStringLiteral("Zazuv bundle refresh did not match this transfer."));
        return false;
    }
    // No sessions are taken from this reply. A refresh flag in the payload stays set, so the next
    // launch asks again.
    if (reply.status == QLatin1String("finalizing")) {
        log_confirmation_poll(queue_id, reply);
        record.next_attempt_at = now + kConfirmationPollSeconds;
        settle(QueueState::queued, waiting_confirmation_text());
        if (!schedule_timer.isActive())
            schedule_timer.start();
        return false;
    }
    if (reply.status == QLatin1String("completed")) {
        // The service's word overrides the local child states, so the safe state is passed along
        // to have each child marked completed.
        complete_bundle_send(record, &*safe_state);
        return true;
    }
    if (reply.status == QLatin1String("cancelled")) {
        record.completed_at = now;
        record.state = QueueState::cancelled;
        record.safe_error_message = QStringLiteral("Zazuv bundle was cancelled.");
        (void)enqueue_pending_dero_zaru_release(record);
        clean_up_secrets({record.secret_ref}, QStringLiteral("relay-bundle-server-cancelled"));
        upsert_relay_queue_record(record, true, false);
        return false;
    }

    // The reconciled result carries two parts: the child state that goes into the payload, and the
    // session details that go into the secret local state. Both are stored below, or the bundle
    // fails.
    native::RelayBundleRefreshState reconciled
        = native::RelayBundleRuntimeState::reconcile_refresh(*safe_state, reply, now);
    // A refreshed socket address is opened only inside our relay domains.
    if (reconciled.ok && !socket_url_allowed(reply.transfer_url, relay_config_for_send())) {
        reconciled.ok = false;
        reconciled.error = QStringLiteral("Zazuv bundle refresh metadata is invalid.");
    }
    if (!reconciled.ok) {
        settle(QueueState::failed, reconciled.error);
        return false;
    }
    // Read again from the current record. The same key text is used for reading and storing, so
    // the secret named by the row can still be opened with it.
    std::optional<QJsonObject> local_state = bundle_local_state_from_record(record, key_text);
    const std::optional<QByteArray> key = bundle_local_state_key_from_text(key_text);
    edit_payload(record, [&](QJsonObject &payload) {
        payload.remove(QStringLiteral("bundle_refresh_required"));
        // Dropping the counter lets the next outage begin again at 250 ms. A reply without a
        // positive expiry leaves the stored deadline in place.
        payload.remove(QStringLiteral("bundle_waiting_retry_attempt"));
        if (reply.expires_at > 0)
            payload.insert(QStringLiteral("bundle_expires_at"), QString::number(reply.expires_at));
        payload.insert(kSafeStateKey, relay::relay_bundle_safe_state_to_json(reconciled.state));
    });
    if (local_state) {
        // Only these three entries change; the sources, uploader grants and job key must survive a
        // refresh, as the launch needs them.
        for (const QString &entry : {QStringLiteral("sessions"), QStringLiteral("transfer_url"),
                 QStringLiteral("relay_vertical")})
            local_state->insert(entry, reconciled.refresh.value(entry));
    }
    if (!local_state || !key || !store_bundle_local_state(&record, *key, *local_state)) {
        return fail_relay_queue_record(record, QStringLiteral("Could not save Zazuv bundle credentials."));
    }

    safe_state = safe_state_of(record);
    if (!safe_state) {
        return fail_relay_queue_record(record, state_invalid_text());
    }
    const bool any_failed = std::any_of(safe_state->children.cbegin(), safe_state->children.cend(),
        [](const RelayBundleChildSafeState &child) { return child.state == RelayTransferState::failed; });
    const bool all_terminal = std::all_of(safe_state->children.cbegin(), safe_state->children.cend(),
        [](const RelayBundleChildSafeState &child) { return relay::relay_is_terminal_state(child.state); });
    // One failed child does not end the bundle while another is still unfinished. The row fails
    // here only when no child has work left.
    if (any_failed && all_terminal) {
        record.completed_at = now;
        record.next_attempt_at = 0;
        settle(QueueState::failed, QStringLiteral("One Zazuv bundle source changed or is missing."));
        return false;
    }
    upsert_relay_queue_record(record, true, false);
    const qint64 expiry = payload_int64(json_object_from_compact(record.payload_json), QStringLiteral("bundle_expires_at"));
    if (send_runtime.client) {
        // Running transfers were given the deadline in their start request, so a new one has to be
        // handed to them. The map covers every bundle, hence the filter on queue id, and retired
        // transfers are skipped.
        for (auto it = bundle_child_runtimes.cbegin(); it != bundle_child_runtimes.cend(); ++it) {
            if (it->first != queue_id || retired_transfer_ids.contains(it.key()))
                continue;
            if (const auto transfer = send_runtime.client->transfer(it.key()))
                transfer->update_bundle_waiting_expiry(expiry);
        }
    }
    return std::nullopt;
}

// Children, sources and grants are matched by index, so their order must not change. The loop
// returns true after the first child that starts and leaves the rest to later passes; a child that
// fails is recorded and the next one is tried.
bool AgentRelayRuntimeService::Impl::launch_bundle_send_children(Record record, const QJsonObject &local_state)
{
    const QString queue_id = record.queue_id;
    const QJsonObject payload = json_object_from_compact(record.payload_json);
    std::optional<RelayBundleSafeState> safe_state = safe_state_of(record);
    const QJsonArray sources = local_state.value(QStringLiteral("sources")).toArray();
    const QJsonArray grants = local_state.value(QStringLiteral("uploader_grants")).toArray();
    const QJsonArray sessions = local_state.value(QStringLiteral("sessions")).toArray();
    const QByteArray job_key = relay::relay_base64url_decode_strict(local_state.value(QStringLiteral("job_key")).toString());
    const QUrl bundle_url(local_state.value(QStringLiteral("transfer_url")).toString());
    // A job key that does not decode to exactly 32 bytes is refused, because each child's content
    // key is derived from it.
    if (!safe_state || job_key.size() != 32 || sources.size() != safe_state->children.size())
        return fail_relay_queue_record(std::move(record), state_invalid_text());

    const bool started = bundle_recipient_started(payload);
    // The lead is the first child with content: for sizes 0, 700 and 300 it is the second. Until
    // the recipient has started, it is the only one launched, and it waits for the receiver on
    // behalf of the bundle.
    QString lead_id;
    for (const RelayBundleChildSafeState &child : std::as_const(safe_state->children)) {
        if (child.size > 0) {
            lead_id = child.child_id;
            break;
        }
    }
    // A payload without this entry means encryption is on.
    const bool use_encryption = payload.value(QStringLiteral("use_client_encryption")).toBool(true);
    const qint64 chunk_size = relay_send_chunk_size(
        payload.value(QStringLiteral("chunk_size")).toVariant().toLongLong(), use_encryption);
    const relay::RelayClientConfig config = relay_config_for_send();

    for (qsizetype index = 0; index < safe_state->children.size(); ++index) {
        RelayBundleChildSafeState &child = safe_state->children[index];
        // Empty children are not sent at all. Any state but queued means the child was started or
        // settled earlier, so it is passed over.
        if (child.size <= 0 || child.state != RelayTransferState::queued || (!started && child.child_id != lead_id))
            continue;
        // The child reference points into safe_state, so writing that state stores the failure.
        // The row's own state is left alone, as other children may still be sent.
        const auto fail_child = [&](const QString &message) {
            child.state = RelayTransferState::failed;
            write_safe_state(record, *safe_state);
            record.safe_error_message = message;
            upsert_relay_queue_record(record, true, false);
        };
        const relay::RelayFileSnapshot source = relay::relay_file_snapshot_from_json(sources.at(index).toObject());
        // Checked right before sending, since the file may have changed while the bundle was
        // queued.
        if (!relay_source_file_matches(source, false)) {
            fail_child(QStringLiteral("One bundle source changed or is missing."));
            continue;
        }
        // Sessions are looked up by child id, not by index, because they come from the service.
        const QJsonObject session = session_of(sessions, child.child_id);
        if (session.isEmpty()) {
            fail_child(QStringLiteral("Zazuv bundle child session is missing."));
            continue;
        }

        relay::StartRelaySendRequest request;
        request.files = {source};
        request.workspace_id = record.workspace_id;
        request.resumable_requested = payload.value(QStringLiteral("resumable_requested")).toBool(true);
        request.use_client_encryption = use_encryption;
        request.chunk_size = chunk_size;
        request.existing_transfer_id = child.child_id;
        request.relay_session_token = session.value(QStringLiteral("relay_session_token")).toString();
        request.relay_token_expires_at = payload_int64(session, QStringLiteral("relay_token_expires_at"));
        request.transfer_url = bundle_url;
        request.bundle_id = safe_state->bundle_id;
        request.bundle_child_id = child.child_id;
        request.bundle_child_awaits_receiver = !started && child.child_id == lead_id;
        request.bundle_expires_at = payload_int64(payload, QStringLiteral("bundle_expires_at"));
        request.bundle_uploader_grant = relay::relay_base64url_decode_strict(grants.at(index).toString());
        // A stored attempt id must be reused: it goes into the content key, and a restored child
        // needs the key its earlier chunks were encrypted with. A first attempt uses the child id,
        // so child c1 derives its key from the job key, c1 and c1.
        request.encryption_attempt_id = child.attempt_id.isEmpty() ? child.child_id : child.attempt_id;
        request.content_key
            = relay::relay_bundle_child_content_key(job_key, child.child_id, request.encryption_attempt_id);
        child.state = RelayTransferState::preparing;

        // The ids are captured by value, so the callback does not depend on the loop's child
        // reference.
        const auto created = [this, queue_id, child_id = child.child_id](
                                 const std::shared_ptr<relay::RelayTransfer> &transfer) {
            install_bundle_child_mapping(transfer, queue_id, child_id);
        };
        std::shared_ptr<relay::RelayTransfer> transfer;
        if (child_has_progress(child)) {
            const QUrl own(child.transfer_url);
            // A resumed child goes back to its own stored address if the domain rule still allows
            // it, otherwise to the bundle's address.
            const QUrl url = socket_url_allowed(own, config) ? own : bundle_url;
            request.restore_content_key = request.content_key;
            relay::RelayResumeMetadata metadata;
            metadata.transfer_id = child.child_id;
            metadata.workspace_id
                = record.workspace_id.trimmed().isEmpty() ? QStringLiteral("private") : record.workspace_id.trimmed();
            metadata.history_file_name = source.display_name;
            metadata.transfer_url = url;
            // Leaves the scheme, host and port, without path, query or fragment.
            metadata.relay_http_route = url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
            metadata.relay_session_token = request.relay_session_token;
            metadata.relay_token_expires_at = request.relay_token_expires_at;
            metadata.relay_vertical = local_state.value(QStringLiteral("relay_vertical")).toString();
            metadata.chunk_size = request.chunk_size;
            metadata.staked_offset = child.bytes_transferred;
            metadata.encrypted_staked_chunk_index = child.encrypted_staked_chunk_index;
            metadata.encryption_profile = QStringLiteral("fixed-v1");
            metadata.encryption_attempt_id = child.attempt_id;
            metadata.encrypted_next_frame_index = child.encrypted_next_frame_index;
            metadata.checkpoint_tag = child.checkpoint_tag;
            metadata.profile_tag = child.profile_tag;
            metadata.upload_init_accepted = child.upload_init_accepted;
            metadata.client_encryption_format = QStringLiteral("v2");
            metadata.resume_eligible = true;
            metadata.file = source;
            metadata.local_encryption_key = relay::relay_base64url_encode(request.content_key);
            // Resuming needs the attempt id and both tags. Without them the client is not asked,
            // and the child fails below.
            const bool restorable = url.isValid() && !url.isEmpty() && !child.attempt_id.isEmpty()
                && child.attempt_id == request.encryption_attempt_id && !child.checkpoint_tag.isEmpty()
                && !child.profile_tag.isEmpty();
            if (restorable && send_runtime.client)
                transfer = send_runtime.client->restore_send(request, metadata, created);
            // If resuming is refused, the mapping is removed and the id retired before the cancel,
            // so the cancelled transfer no longer counts as this bundle's child. The pointer is
            // reset last because its id is needed until then, and the empty pointer leads into the
            // failure branch.
            if (transfer && !send_runtime.client->resume_transfer(transfer->id())) {
                bundle_child_runtimes.remove(transfer->id());
                retired_transfer_ids.insert(transfer->id());
                (void)send_runtime.client->cancel_transfer(transfer->id());
                transfer.reset();
            }
            if (!transfer) {
                child.state = RelayTransferState::failed;
                record.safe_error_message = QStringLiteral("Could not restore a Zazuv bundle child.");
            }
        } else {
            if (send_runtime.client)
                transfer = send_runtime.client->start_send(request, created);
            if (transfer) {
                // Stored only once a transfer exists. A later restore derives the same content key
                // from it.
                child.attempt_id = request.encryption_attempt_id;
                child.bytes_transferred = 0;
            } else {
                child.state = RelayTransferState::failed;
                record.safe_error_message = QStringLiteral("Could not start a Zazuv bundle child.");
            }
        }

        // Reached on success and failure alike, so the row holds either preparing or failed for
        // this child before the loop moves on.
        write_safe_state(record, *safe_state);
        record.state = QueueState::queued;
        // The stored row names the child as started, so no later pass starts it twice.
        upsert_relay_queue_record(record, true, false);
        refresh_relay_state();
        if (transfer) {
            // The bundle may have been stopped while the child was being launched. The new
            // transfer is then cancelled instead of running without an active row.
            if (relay_bundle_launch_stopped(queue_id)) {
                (void)send_runtime.client->cancel_transfer(transfer->id());
                return false;
            }
            if (!schedule_timer.isActive())
                schedule_timer.start();
            return true;
        }
    }

    const bool all_completed = std::all_of(safe_state->children.cbegin(), safe_state->children.cend(),
        [](const RelayBundleChildSafeState &child) { return child.state == RelayTransferState::completed; });
    // A child that is unfinished or failed means there is no delivery to confirm yet.
    if (!all_completed) {
        refresh_relay_state();
        return false;
    }
    return poll_bundle_send_completion(std::move(record));
}

// Completed uploads do not prove delivery; only the service's "completed" ends the bundle. Any
// other answer, a failed request included, keeps the row queued and asks again 5 seconds later.
bool AgentRelayRuntimeService::Impl::poll_bundle_send_completion(Record record)
{
    const QString queue_id = record.queue_id;
    const std::optional<RelayBundleSafeState> safe_state = safe_state_of(record);
    if (!safe_state)
        return fail_relay_queue_record(std::move(record), state_invalid_text());
    const std::optional<relay::CreateRelayBundleResult> refreshed
        = refresh_bundle_at_service(record, safe_state->bundle_id);
    if (!refreshed)
        return false;
    const relay::CreateRelayBundleResult &reply = *refreshed;
    log_confirmation_poll(queue_id, reply);
    if (reply.ok && reply.status == QLatin1String("completed")) {
        // No safe state is passed, as this is reached only when each child is already marked
        // completed.
        complete_bundle_send(std::move(record), nullptr);
        return true;
    }
    record.state = QueueState::queued;
    record.next_attempt_at = now_seconds() + kConfirmationPollSeconds;
    record.safe_error_message = waiting_confirmation_text();
    upsert_relay_queue_record(std::move(record), true, false);
    if (!schedule_timer.isActive())
        schedule_timer.start();
    refresh_relay_state();
    return false;
}

// Without a safe state the payload's child entries stay as they are. With one, the children are
// brought in line with the service's answer first.
void AgentRelayRuntimeService::Impl::complete_bundle_send(Record record, RelayBundleSafeState *safe_state)
{
    if (safe_state != nullptr) {
        for (RelayBundleChildSafeState &child : safe_state->children) {
            child.state = RelayTransferState::completed;
            // Progress is set to the full size, so a child whose last local count was 600 of 700
            // bytes does not look unfinished.
            child.bytes_transferred = child.size;
        }
        write_safe_state(record, *safe_state);
        edit_payload(record, [](QJsonObject &payload) { payload.remove(QStringLiteral("bundle_refresh_required")); });
    }
    record.state = QueueState::completed;
    record.completed_at = now_seconds();
    record.next_attempt_at = 0;
    record.safe_error_message.clear();
    // Delivered: nothing opens the bundle's secrets again, so they leave with the completion
    // rather than when the row is cleared. The row still shows its files while we run.
    const Record before = record;
    const QString released = release_finished_bundle_send_secret(&record);
    // Needs both versions of the record: the one from before the secret was released, and the one
    // about to be stored.
    keep_bundle_presentation(before, record);
    // The secret is deleted only after the completed row is stored. If storing fails, it stays, so
    // the row still in the queue can be launched again.
    if (upsert_relay_queue_record(record, true, false) && !released.isEmpty())
        clean_up_secrets({released}, QStringLiteral("relay-bundle-send-completed"));
    refresh_relay_state();
}

} // namespace vorlen::desktop::agent_detail
