/*
 * Turns the bundle parent rows of the transfer queue into the snapshots that the transfer list
 * shows. For each parent it combines the stored child states, the child rows of a cloud bundle,
 * the latest live child snapshots and the server's progress for background uploads. Names and
 * links come from the encrypted local state, so they are cached per queue row under a key that
 * covers the secret, the account and the ciphertext. Entries that could not be loaded keep a retry
 * timer armed, which refreshes the list once their key has changed. Cloud parents also keep clocks
 * that time their current phase and how long progress has stood still.
 */
#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "crypto_hash/digest.h"
#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/cloud/desktop_agent_relay_cloud_links.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"
#include "desktop_agent/relay/desktop_agent_relay_worker_service.h"
#include "desktop_agent/runtime_core/desktop_agent_single_shot.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_path_utilities.h"
#include "desktop_client/secure_store/secure_store.h"

#include <QDataStream>
#include <QIODevice>
#include <QJsonArray>
#include <QScopeGuard>

#include <algorithm>

namespace vorlen::desktop::agent_detail {

namespace {

using relay::RelayTransferSnapshot;
using relay::RelayTransferState;
using Adapter = desktop_agent::CloudRelayQueueAdapter;

// Used both as the pause between two reads of one row's local state and as the interval of the
// retry timer.
constexpr qint64 kPresentationRetryMs = 5000;
constexpr qint64 kSegmentFrameBytes = 1048576;

// Only a real JSON true counts; a missing key, a number or the text "true" gives false.
bool payload_flag(const QJsonObject &payload, const char *key)
{
    const QJsonValue value = payload.value(QLatin1String(key));
    return value.isBool() && value.toBool();
}

bool record_finished(DesktopTransferQueueState state)
{
    return state == DesktopTransferQueueState::completed || state == DesktopTransferQueueState::failed
        || state == DesktopTransferQueueState::cancelled;
}

// Rounds down to full seconds, so 2750 ms becomes 2000 and the value changes at most once a
// second. A clock that was not started gives 0.
qint64 whole_seconds_ms(const QElapsedTimer &clock)
{
    return clock.isValid() ? clock.elapsed() / 1000 * 1000 : 0;
}

// Changes exactly when one of its parts changes; compared, never stored or sent.
QByteArray presentation_key(
    const QString &secret_ref, const QString &account_id, bool signed_in, const QString &ciphertext)
{
    QByteArray material;
    QDataStream stream(&material, QIODevice::WriteOnly);
    // QDataStream writes the length before each byte array, so neighbouring parts cannot run
    // together: "ab" and "c" give another key than "a" and "bc". Hashing the ciphertext keeps the
    // key short however large the local state is.
    stream << secret_ref.toUtf8() << account_id.toUtf8() << QByteArray(signed_in ? "1" : "0")
           << crypto::sha256(ciphertext.toUtf8());
    return material;
}

// Takes the first list that has entries: children, then sources, then, for a recipient, the files
// of the descriptor. The order is kept because the caller looks names up by the child's ordinal.
QJsonArray child_names(const QJsonObject &local_state, bool recipient)
{
    QJsonArray entries = local_state.value(QStringLiteral("children")).toArray();
    if (entries.isEmpty())
        entries = local_state.value(QStringLiteral("sources")).toArray();
    if (entries.isEmpty() && recipient)
        entries = local_state.value(QStringLiteral("descriptor")).toObject().value(QStringLiteral("files")).toArray();
    QJsonArray names;
    for (const QJsonValue &entry : entries) {
        const QJsonObject object = entry.toObject();
        const QJsonValue name = object.value(QStringLiteral("name"));
        // An entry without a name still gets an object, since skipping it would shift the names of
        // the children after it.
        names.append(QJsonObject{{QStringLiteral("name"),
            name.isString() ? name : object.value(QStringLiteral("display_name"))}});
    }
    return names;
}

} // namespace

// Signing in or out, switching account, or saving a new secret reference or ciphertext each gives
// a new key, which makes bundle_presentation_of drop what it had cached.
QByteArray AgentRelayRuntimeService::Impl::bundle_presentation_key(const Record &parent) const
{
    const bool signed_in = session_state != nullptr && session_state->signed_in;
    return presentation_key(parent.secret_ref, active_account_id(), signed_in,
        json_object_from_compact(parent.payload_json).value(QStringLiteral("bundle_local_state_ciphertext")).toString());
}

// Returns the cached names and link of a parent, reading the secret store only when the entry is
// not loaded and its waiting time is over. Passing now skips that wait but does not reload a
// loaded entry. The reference points into the hash, so it must not be kept across a change to
// bundle_presentations.
AgentRelayRuntimeService::Impl::BundlePresentation &AgentRelayRuntimeService::Impl::bundle_presentation_of(
    const Record &parent, bool now)
{
    const QByteArray key = bundle_presentation_key(parent);
    BundlePresentation &presentation = bundle_presentations[parent.queue_id];
    // A fresh entry is visible but not loaded: the row can be listed without names until a read
    // succeeds. A hidden entry becomes visible again only through this reset.
    if (presentation.key != key)
        presentation = BundlePresentation{key, {}, {}, 0, false, true};
    const qint64 now_ms = clock->steady_ms();
    if (presentation.loaded || (!now && now_ms < presentation.next_attempt_ms) || secure_store == nullptr
        || parent.secret_ref.isEmpty())
        return presentation;
    // Set before the read, so a failed read waits as well. After a failure at 12000 ms, the next
    // read without now comes at 17000 ms or later.
    presentation.next_attempt_ms = now_ms + kPresentationRetryMs;
    QString error;
    const auto key_text = secure_store->read_text(parent.secret_ref, &error);
    const auto local_state = key_text ? bundle_local_state_from_record(parent, *key_text) : std::nullopt;
    if (!local_state)
        return presentation;
    const QJsonObject payload = json_object_from_compact(parent.payload_json);
    // Compared only while signed in, so a signed-out session owns no draft even if the ids would
    // be equal.
    const bool owner_matches = session_state != nullptr && session_state->signed_in
        && local_state->value(QStringLiteral("owner_identity")).toString() == active_account_id().trimmed();
    const bool draft = payload.value(QStringLiteral("cloud_parent_draft")).toBool();
    // A draft of another account is hidden and stays unloaded, which keeps the retry timer
    // watching it for a change of session.
    if (draft && !owner_matches)
        presentation.visible = false;
    if (!draft || owner_matches) {
        presentation.child_names = child_names(*local_state, payload_flag(payload, "cloud_recipient_parent"));
        presentation.link = QUrl(local_state->value(QStringLiteral("bundle_link")).toString());
        // The sender's own row is the one place its cloud link is shown.
        if (draft && payload_flag(payload, "cloud_admitted")) {
            const bool allow_http = endpoint_resolver != nullptr && endpoint_resolver->config().allow_local_http;
            presentation.link = cloud_link_from_local_state(parent, *local_state, allow_http);
        }
        presentation.loaded = true;
    }
    return presentation;
}

// Carries names and link over to a row whose secret or ciphertext has changed. Without it the new
// key would reset the entry, and the row would lose its names until the next successful read. The
// old row is read at once, while its own secret and ciphertext are at hand.
void AgentRelayRuntimeService::Impl::keep_bundle_presentation(const Record &before, const Record &after)
{
    // A copy and not a reference, because the insert below may overwrite the same slot.
    BundlePresentation kept = bundle_presentation_of(before, true);
    kept.key = bundle_presentation_key(after);
    bundle_presentations.insert(after.queue_id, std::move(kept));
}

void AgentRelayRuntimeService::Impl::retry_bundle_presentations()
{
    // Cleared first, or the arming at the end would see a timer that has already fired and do
    // nothing.
    presentation_retry_armed = false;
    bool waiting = false;
    for (const Record &parent : state.relay_queue_records) {
        const auto found = bundle_presentations.constFind(parent.queue_id);
        if (found == bundle_presentations.constEnd() || found->loaded)
            continue;
        // Signed in or switched since it was hidden: the list must show it now.
        if (found->key != bundle_presentation_key(parent)) {
            refresh_relay_state();
            return;
        }
        // An unchanged key only keeps the timer going; the read itself happens when the list is
        // built again.
        waiting = true;
    }
    if (waiting)
        arm_bundle_presentation_retry();
}

// Keeps at most one timer pending, however many rows wait. The weak pointer lets the service be
// destroyed in the meantime, and the callback then does nothing.
void AgentRelayRuntimeService::Impl::arm_bundle_presentation_retry()
{
    if (presentation_retry_armed || timer_context == nullptr)
        return;
    presentation_retry_armed = true;
    const std::weak_ptr<Impl> weak = weak_from_this();
    agent_single_shot(kPresentationRetryMs, timer_context, [weak] {
        if (const auto self = weak.lock())
            self->retry_bundle_presentations();
    });
}

void AgentRelayRuntimeService::Impl::append_bundle_parent_snapshots(QList<RelayTransferSnapshot> &list)
{
    // A parent hidden or unread now may be shown once the session is back; nothing else
    // publishes the list again when a restored session changes only who is signed in.
    const auto rearm = qScopeGuard([this] {
        // Runs when the function ends, after the loop has created or reset the entries, so rows
        // seen for the first time are covered. One unloaded entry is enough, since a single timer
        // serves them all.
        for (const BundlePresentation &presentation : std::as_const(bundle_presentations))
            if (!presentation.loaded) {
                arm_bundle_presentation_retry();
                return;
            }
    });
    const std::vector<Record> records = state.relay_queue_records;
    for (const Record &parent : records) {
        const QJsonObject payload = json_object_from_compact(parent.payload_json);
        if (parent.activity_cleared || payload.value(QStringLiteral("history_only")).toBool())
            continue;
        const bool aggregate = Adapter::is_cloud_aggregate_parent(payload);
        if (!aggregate && !payload.value(QStringLiteral("bundle")).toBool())
            continue;
        // A working copy: apply_cloud_children writes newer child states into it, while the
        // payload of the queue row stays unchanged.
        auto safe = relay::relay_bundle_safe_state_from_json(
            payload.value(QStringLiteral("bundle_safe_state")).toObject());
        if (!safe)
            continue;

        RelayTransferSnapshot snapshot;
        snapshot.direction = safe->direction;
        snapshot.transfer_id = parent.transfer_id.trimmed();
        // Rows that have no transfer id yet are listed under the bundle id.
        if (snapshot.transfer_id.isEmpty())
            snapshot.transfer_id = safe->bundle_id;
        snapshot.bytes_total = safe->total_size;
        snapshot.resume_eligible = true;
        snapshot.diagnostics.local_file_display_name = parent.display_name;
        snapshot.queue_id = parent.queue_id;
        snapshot.workspace_id = parent.workspace_id;
        snapshot.transport_mode = aggregate ? QStringLiteral("cloud_backed") : QStringLiteral("live");
        snapshot.background_upload = aggregate && payload_flag(payload, "cloud_background_upload")
            && parent.direction == DesktopTransferQueueDirection::send;
        std::shared_ptr<CloudBackgroundProgress> progress;
        if (snapshot.background_upload)
            progress = cloud_background_progress.value(parent.queue_id);
        snapshot.server_transfer_id = safe->bundle_id;
        snapshot.client_encrypted = true;

        BundlePresentation &presentation = bundle_presentation_of(parent, false);
        if (!presentation.visible)
            continue;
        if (safe->direction == relay::RelayTransferDirection::send)
            snapshot.share_url = presentation.link;

        // Has to come before the finalizing test and the child loop, because both read the states
        // and byte counts it fills in.
        if (aggregate)
            apply_cloud_children(parent, *safe, snapshot);
        bool finalizing = false;
        const bool stopped = record_finished(parent.state) || parent.state == DesktopTransferQueueState::paused
            || parent.user_paused;
        // Every child is done but the parent is not, so only the closing step remains. A send must
        // also be admitted or listed as finishing, while a receive needs no more than its
        // completed children. An empty child list passes the test as well.
        if (aggregate && !stopped
            && (parent.direction == DesktopTransferQueueDirection::receive || payload_flag(payload, "cloud_admitted")
                || finishing_cloud_parents.contains(parent.queue_id)))
            finalizing = std::all_of(safe->children.cbegin(), safe->children.cend(),
                [](const relay::RelayBundleChildSafeState &child) { return child.state == RelayTransferState::completed; });
        snapshot.finalizing = finalizing;
        // Needed before the loop, which counts child speeds only while the parent is transferring.
        snapshot.state = AgentRelayWorkerService::bundle_parent_state(parent, *safe);
        snapshot.cloud_job_can_cancel = payload_flag(payload, "cloud_receive_release_supported")
            && parent.state != DesktopTransferQueueState::completed
            && !payload_flag(payload, "cloud_receive_release_done");
        // Later assignments win: this text replaces a child's failure message, a pending
        // revocation replaces this one, and the error stored on the parent replaces both.
        if (payload_flag(payload, "cloud_receive_release_pending"))
            snapshot.safe_error_message = QStringLiteral("Download stopped. Waiting to free the link.");
        // A cancelled send still owes its revocation; the stored text of a refused attempt wins.
        if (payload_flag(payload, "cloud_revoke_pending"))
            snapshot.safe_error_message = QStringLiteral("Cloud cancellation will retry after sign in.");
        const QHash<QString, RelayTransferSnapshot> children = child_snapshots.value(parent.queue_id);
        QList<relay::RelayTransferActivity> activities;
        QJsonArray details;
        for (const relay::RelayBundleChildSafeState &child : safe->children) {
            const auto found = children.constFind(child.child_id);
            const RelayTransferSnapshot *latest = found != children.constEnd() ? &found.value() : nullptr;
            const bool completed = child.state == RelayTransferState::completed;
            qint64 transferred = child.size;
            if (!completed) {
                // Takes the further of the stored and the live count and keeps it within the file.
                // With a size of 100, 40 stored and 130 reported live, the result is 100.
                transferred = std::max(child.bytes_transferred, latest != nullptr ? latest->bytes_sent : 0);
                transferred = std::clamp<qint64>(transferred, 0, std::max<qint64>(0, child.size));
            }
            // Outside background uploads the two counts are equal. In a background upload,
            // transferred is what has been uploaded and committed is what the progress report
            // confirms, so committed may lag behind.
            qint64 committed = transferred;
            QJsonObject file_progress;
            if (snapshot.background_upload) {
                if (progress)
                    file_progress = progress->progress_files.value(child.child_id);
                // The counts arrive as decimal text; a child missing from the report reads as 0
                // committed.
                committed = completed ? child.size
                                      : file_progress.value(QStringLiteral("committed_bytes")).toString().toLongLong();
                transferred = std::max({file_progress.value(QStringLiteral("uploaded_bytes")).toString().toLongLong(),
                    latest != nullptr ? latest->uploaded_bytes : 0, transferred});
                transferred = std::clamp<qint64>(transferred, 0, std::max<qint64>(0, child.size));
            }
            // -1 stands for an unknown speed and stays out of the sum.
            double speed = -1;
            if (latest != nullptr && snapshot.state == RelayTransferState::transferring
                && child.state == RelayTransferState::transferring) {
                speed = latest->finalizing ? -1 : latest->speed_bytes_per_second;
                // The max turns a negative, unknown total into 0 before adding. Starting at -1,
                // children at 300 and 200 bytes per second give 300 and then 500.
                if (speed >= 0)
                    snapshot.speed_bytes_per_second = std::max(0.0, snapshot.speed_bytes_per_second) + speed;
            }
            snapshot.bytes_sent += committed;
            snapshot.uploaded_bytes += transferred;

            relay::RelayTransferActivity activity;
            const bool waiting_for_memory = latest != nullptr
                && latest->activity.phase == QStringLiteral("waiting_for_transfer_memory");
            // A live bundle adds an activity only for a child that waits for transfer memory. A
            // cloud bundle adds one for each child that is neither ended, paused nor queued, and
            // for a queued child only if it waits for memory.
            if ((waiting_for_memory || aggregate) && !relay::relay_is_terminal_state(child.state)
                && child.state != RelayTransferState::paused
                && (child.state != RelayTransferState::queued || waiting_for_memory)) {
                if (latest != nullptr)
                    activity = latest->activity;
                if (activity.phase.isEmpty())
                    activity.phase = QStringLiteral("queued");
                activities.append(activity);
            }
            // Byte counts are written as text because a JSON number read as a double loses digits
            // above 2^53.
            QJsonObject detail{
                {QStringLiteral("childId"), child.child_id},
                {QStringLiteral("ordinal"), child.ordinal},
                {QStringLiteral("size"), QString::number(child.size)},
                {QStringLiteral("bytesTransferred"), QString::number(transferred)},
                {QStringLiteral("speedBytesPerSecond"), speed},
                {QStringLiteral("state"), relay::relay_transfer_state_to_string(child.state)},
                {QStringLiteral("retryable"), child.state == RelayTransferState::failed},
                {QStringLiteral("activity"), relay::relay_transfer_activity_to_json(activity)},
                {QStringLiteral("activityText"), relay::relay_transfer_activity_text(activity)},
            };
            if (snapshot.background_upload) {
                detail.insert(QStringLiteral("backgroundUpload"), true);
                detail.insert(QStringLiteral("committedBytes"), QString::number(committed));
                // Lets a reader tell a reported 0 committed bytes from a child the progress report
                // does not mention yet.
                detail.insert(QStringLiteral("verificationKnown"), completed || !file_progress.isEmpty());
            }
            // While the local state is unread the name list is empty, and the detail simply has no
            // name.
            if (child.ordinal >= 0 && child.ordinal < presentation.child_names.size())
                detail.insert(QStringLiteral("name"),
                    presentation.child_names.at(child.ordinal).toObject().value(QStringLiteral("name")));
            details.append(detail);
        }
        snapshot.bundle_child_details = details;
        snapshot.state = AgentRelayWorkerService::bundle_parent_state(parent, *safe);
        if (!aggregate && !activities.isEmpty() && snapshot.state != RelayTransferState::paused
            && !relay::relay_is_terminal_state(snapshot.state))
            snapshot.activity = relay::relay_transfer_parent_activity(activities, 0);
        snapshot.resume_eligible = !AgentRelayWorkerService::bundle_work_stopped(parent);
        // Only the message of a background upload, set below, can still replace this text, and not
        // on a failed parent.
        if (!parent.safe_error_message.isEmpty())
            snapshot.safe_error_message = parent.safe_error_message;
        // For a background upload the server's totals take over from the sums of the child loop.
        // The committed count is replaced outright, while the uploaded count can only rise, so
        // local progress ahead of the report is kept.
        if (snapshot.background_upload) {
            if (parent.state == DesktopTransferQueueState::completed) {
                snapshot.uploaded_bytes = snapshot.bytes_total;
                snapshot.bytes_sent = snapshot.bytes_total;
                snapshot.cloud_safe_to_close = true;
            } else if (progress && !progress->last_progress.isEmpty()) {
                const QJsonObject &server = progress->last_progress;
                snapshot.bytes_sent = server.value(QStringLiteral("committed_bytes")).toString().toLongLong();
                snapshot.uploaded_bytes = std::max(snapshot.uploaded_bytes,
                    server.value(QStringLiteral("uploaded_bytes")).toString().toLongLong());
                // Without known progress the flag stays false, even if an earlier report is still
                // stored.
                snapshot.cloud_safe_to_close = progress->progress_known && payload_flag(server, "safe_to_close");
                snapshot.cloud_accounting_pending
                    = progress->progress_known && payload_flag(server, "accounting_pending");
                snapshot.cloud_upload_needs_attention = progress->repair_requested
                    || server.value(QStringLiteral("status")).toString() == QLatin1String("attention_required");
                if (!progress->message.isEmpty() && snapshot.state != RelayTransferState::failed)
                    snapshot.safe_error_message = progress->message;
            }
            // Replaces the value worked out from the child states: here the upload is finalizing
            // once it is admitted and all bytes are uploaded, though children may still be
            // unconfirmed.
            snapshot.finalizing = !relay::relay_is_terminal_state(snapshot.state) && !record_finished(parent.state)
                && payload_flag(payload, "cloud_admitted") && snapshot.bytes_total == snapshot.uploaded_bytes;
            if (snapshot.finalizing) {
                snapshot.speed_bytes_per_second = -1;
                snapshot.eta_seconds = -1;
            }
        }
        // Comes after the progress block because its clocks and phase depend on the final
        // bytes_sent and finalizing values.
        if (aggregate)
            apply_cloud_parent_activity(parent, payload, activities, snapshot);
        else
            cloud_parent_activity.remove(parent.queue_id);
        if (snapshot.finalizing && snapshot.background_upload)
            snapshot.speed_bytes_per_second = -1;
        // Counts what is left to upload, not what is left to commit: 1000 bytes in total, 400
        // uploaded and 200 per second give 3 seconds. An unknown or zero speed gives -1, which
        // also avoids a division by zero.
        snapshot.eta_seconds = snapshot.speed_bytes_per_second > 0
            ? static_cast<double>(std::max<qint64>(0, snapshot.bytes_total - snapshot.uploaded_bytes))
                / snapshot.speed_bytes_per_second
            : -1;
        list.append(snapshot);
    }
}

// Brings the child states of a cloud bundle up to date from the queue rows of its files. A row
// belongs to a child when direction, workspace and parent transfer id agree and its cloud file_id
// equals the child id. A child without such a row keeps its stored state.
void AgentRelayRuntimeService::Impl::apply_cloud_children(
    const Record &parent, relay::RelayBundleSafeState &safe, RelayTransferSnapshot &snapshot)
{
    for (relay::RelayBundleChildSafeState &child : safe.children) {
        const Record *found = nullptr;
        for (const Record &candidate : state.relay_queue_records) {
            const QJsonObject payload = json_object_from_compact(candidate.payload_json);
            if (candidate.direction == parent.direction && candidate.workspace_id == parent.workspace_id
                && payload.value(QStringLiteral("cloud_parent_transfer_id")).toString() == parent.transfer_id
                && payload.value(QStringLiteral("cloud")).toObject().value(QStringLiteral("file_id")).toString()
                    == child.child_id) {
                found = &candidate;
                break;
            }
        }
        if (found == nullptr)
            continue;
        const Record &record = *found;
        const QJsonObject payload = json_object_from_compact(record.payload_json);
        QHash<QString, RelayTransferSnapshot> &latest_of = child_snapshots[parent.queue_id];
        const auto latest = latest_of.constFind(child.child_id);
        // A live snapshot counts only if it comes from the row's present transfer. After a retry
        // under a new transfer id, the old snapshot must not decide state or retry count.
        const bool current = latest != latest_of.constEnd() && latest->transfer_id == record.transfer_id
            && !record.transfer_id.isEmpty();
        // The parent shows the highest retry count among its children, not their sum.
        snapshot.retry_count = std::max({snapshot.retry_count, record.retry_count,
            current ? latest->retry_count : qint32(0)});
        switch (record.state) {
        case DesktopTransferQueueState::failed:
            child.state = RelayTransferState::failed;
            // The first failed child supplies the message; later failures do not overwrite it.
            if (snapshot.safe_error_message.isEmpty())
                snapshot.safe_error_message = record.safe_error_message;
            break;
        case DesktopTransferQueueState::retrying:
            child.state = record.user_paused ? RelayTransferState::paused : RelayTransferState::reconnecting;
            break;
        case DesktopTransferQueueState::paused:
            child.state = RelayTransferState::paused;
            break;
        case DesktopTransferQueueState::completed:
            child.state = RelayTransferState::completed;
            break;
        case DesktopTransferQueueState::cancelled:
            child.state = RelayTransferState::cancelled;
            break;
        default:
            if (record.user_paused) {
                child.state = RelayTransferState::paused;
            } else if (record.state == DesktopTransferQueueState::queued && current
                       && relay::relay_is_terminal_state(latest->state)) {
                // The row was queued again while the snapshot still shows the ended run, so the
                // row decides.
                child.state = RelayTransferState::queued;
            } else if (current) {
                child.state = latest->state;
            } else {
                child.state = RelayTransferState::queued;
                // Dropped so that the child loop, which reads child_snapshots after this, does not
                // pick up bytes or speed from another transfer.
                latest_of.remove(child.child_id);
            }
            break;
        }
        const QJsonObject cloud = payload.value(QStringLiteral("cloud")).toObject();
        const qint64 committed_segments = cloud.value(QStringLiteral("next_committed_segment")).toInteger(0);
        const qint64 frames = cloud.value(QStringLiteral("frames_per_segment")).toInteger(0);
        // Without a frame count or a committed segment there is nothing to compute, and the stored
        // byte count stands.
        if (child.size >= 0 && frames > 0 && committed_segments > 0) {
            const auto geometry = native::cloud_transfer::segment_geometry(quint64(child.size), quint64(frames));
            // With 4 frames per segment and 3 of 5 segments committed, the child has 3 * 4 *
            // 1048576 = 12582912 bytes. When all 5 are committed the file size is used instead,
            // since the last segment may be shorter. A count above the number of segments is
            // ignored.
            if (geometry && geometry->segment_count >= quint64(committed_segments))
                child.bytes_transferred = quint64(committed_segments) == geometry->segment_count
                    ? child.size
                    : committed_segments * frames * kSegmentFrameBytes;
        }
        // A staged payload counts as fully transferred. The committed bytes are unaffected, as the
        // child loop takes them from the progress report.
        if (snapshot.background_upload && payload_flag(payload, "cloud_payload_staged"))
            child.bytes_transferred = child.size;
    }
}

// Chooses the activity shown for a cloud parent and times it with two clocks that live in
// cloud_parent_activity between list builds. One restarts when the committed bytes change, the
// other when the phase changes.
void AgentRelayRuntimeService::Impl::apply_cloud_parent_activity(const Record &parent, const QJsonObject &payload,
    const QList<relay::RelayTransferActivity> &activities, RelayTransferSnapshot &snapshot)
{
    const bool shown = !relay::relay_is_terminal_state(snapshot.state)
        && (snapshot.state != RelayTransferState::paused || (snapshot.background_upload && snapshot.finalizing));
    if (!shown) {
        // Dropping the entry makes a resumed parent start with new clocks, so paused time is not
        // counted as idle.
        cloud_parent_activity.remove(parent.queue_id);
        return;
    }
    CloudParentActivity &entry = cloud_parent_activity[parent.queue_id];
    // A drop in the count restarts the clock too. If the count has stood still for 7.4 seconds,
    // the idle time below is 7000 ms.
    if (snapshot.bytes_sent != entry.last_bytes_sent || !entry.progress_clock.isValid()) {
        entry.last_bytes_sent = snapshot.bytes_sent;
        entry.progress_clock.start();
    }
    const qint64 idle = whole_seconds_ms(entry.progress_clock);
    snapshot.activity = relay::relay_transfer_parent_activity(activities, idle);
    QString phase;
    // Finalizing goes before whatever the children report. A phase of the parent's own is
    // otherwise chosen only when the children supply none.
    if (snapshot.finalizing)
        phase = parent.direction == DesktopTransferQueueDirection::receive ? QStringLiteral("confirming_download")
                                                                           : QStringLiteral("finalizing_upload");
    else if (snapshot.activity.phase.isEmpty())
        phase = payload_flag(payload, "cloud_admitted") ? QStringLiteral("queued") : QStringLiteral("authorizing");
    if (phase.isEmpty()) {
        // The children's activity stands as it is. Clearing the phase makes the parent's next own
        // phase count from zero, even if it has the same name as the last one.
        entry.phase.clear();
        return;
    }
    if (phase != entry.phase || !entry.phase_clock.isValid()) {
        entry.phase = phase;
        entry.phase_clock.start();
    }
    snapshot.activity.phase = phase;
    snapshot.activity.elapsed_ms = whole_seconds_ms(entry.phase_clock);
    snapshot.activity.progress_idle_ms = idle;
}

} // namespace vorlen::desktop::agent_detail
