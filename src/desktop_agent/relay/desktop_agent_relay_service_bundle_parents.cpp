/*
 * Turns the saved rows of bundle parents into transfer snapshots for display. Progress comes from
 * the safe state in the row's payload, merged with the latest snapshots of the running children.
 * Names and the share link are in an encrypted local state, so they are read through the secure
 * store and cached per queue id. The cache entry is tied to a key made from the secret reference,
 * the account, the sign-in and the ciphertext, and starts again when one of them changes. Cloud
 * aggregate parents, cleared rows and history rows are left out.
 */
#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "crypto_hash/digest.h"
#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_worker_service.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_path_utilities.h"
#include "desktop_client/secure_store/secure_store.h"

#include <QDataStream>
#include <QIODevice>
#include <QJsonArray>

#include <algorithm>

namespace vorlen::desktop::agent_detail {

namespace {

using relay::RelayTransferSnapshot;
using relay::RelayTransferState;
using Adapter = desktop_agent::CloudRelayQueueAdapter;

// Spaces out the tries to open a parent's local state, so that repeated snapshot calls do not go
// to the secure store each time while it cannot be read.
constexpr qint64 kPresentationRetryMs = 5000;

// Changes exactly when one of its parts changes; compared, never stored or sent.
QByteArray presentation_key(
    const QString &secret_ref, const QString &account_id, bool signed_in, const QString &ciphertext)
{
    QByteArray material;
    // The stream writes a length before each byte array, so the parts cannot run together: "ab"
    // with "c" differs from "a" with "bc". The hash keeps the key short however long the
    // ciphertext is.
    QDataStream stream(&material, QIODevice::WriteOnly);
    stream << secret_ref.toUtf8() << account_id.toUtf8() << QByteArray(signed_in ? "1" : "0")
           << crypto::sha256(ciphertext.toUtf8());
    return material;
}

QJsonArray child_names(const QJsonObject &local_state)
{
    // Falls back to the sources when no children are recorded. An entry without a name still adds
    // an object, because the position in this list is later matched with a child's ordinal.
    QJsonArray entries = local_state.value(QStringLiteral("children")).toArray();
    if (entries.isEmpty())
        entries = local_state.value(QStringLiteral("sources")).toArray();
    QJsonArray names;
    for (const QJsonValue &entry : entries) {
        const QJsonObject object = entry.toObject();
        const QJsonValue name = object.value(QStringLiteral("name"));
        names.append(QJsonObject{{QStringLiteral("name"),
            name.isString() ? name : object.value(QStringLiteral("display_name"))}});
    }
    return names;
}

} // namespace

QByteArray AgentRelayRuntimeService::Impl::bundle_presentation_key(const Record &parent) const
{
    const bool signed_in = session_state != nullptr && session_state->signed_in;
    return presentation_key(parent.secret_ref, active_account_id(), signed_in,
        json_object_from_compact(parent.payload_json).value(QStringLiteral("bundle_local_state_ciphertext")).toString());
}

// Returns the cached entry, which may still lack names and link when the local state could not be
// opened. Passing now skips the retry wait but does not reload an entry that is already loaded.
AgentRelayRuntimeService::Impl::BundlePresentation &AgentRelayRuntimeService::Impl::bundle_presentation_of(
    const Record &parent, bool now)
{
    const QByteArray key = bundle_presentation_key(parent);
    BundlePresentation &presentation = bundle_presentations[parent.queue_id];
    // A changed key throws away names, link and visibility, so nothing read for one account is
    // shown for the next. The retry time starts at zero, which allows a read at once.
    if (presentation.key != key)
        presentation = BundlePresentation{key, {}, {}, 0, false, true};
    const qint64 now_ms = clock->steady_ms();
    if (presentation.loaded || (!now && now_ms < presentation.next_attempt_ms) || secure_store == nullptr
        || parent.secret_ref.isEmpty())
        return presentation;
    // Set before the read, so a failed read waits too: a failure at 10000 ms allows the next timed
    // try from 15000 ms.
    presentation.next_attempt_ms = now_ms + kPresentationRetryMs;
    QString error;
    const auto key_text = secure_store->read_text(parent.secret_ref, &error);
    const auto local_state = key_text ? bundle_local_state_from_record(parent, *key_text) : std::nullopt;
    if (!local_state)
        return presentation;
    const QJsonObject payload = json_object_from_compact(parent.payload_json);
    // The owner decides just for drafts. A draft of another account is hidden and stays unloaded,
    // while a parent that is not a draft is loaded whoever is signed in.
    const bool owner_matches = session_state != nullptr && session_state->signed_in
        && local_state->value(QStringLiteral("owner_identity")).toString() == active_account_id().trimmed();
    const bool draft = payload.value(QStringLiteral("cloud_parent_draft")).toBool();
    if (draft && !owner_matches)
        presentation.visible = false;
    if (!draft || owner_matches) {
        presentation.child_names = child_names(*local_state);
        presentation.link = QUrl(local_state->value(QStringLiteral("bundle_link")).toString());
        presentation.loaded = true;
    }
    return presentation;
}

// Carries names and link over to a row that has given up its secret, from which they could no
// longer be read. The row before the change must be passed with its secret reference still in
// place.
void AgentRelayRuntimeService::Impl::keep_bundle_presentation(const Record &before, const Record &after)
{
    BundlePresentation kept = bundle_presentation_of(before, true);
    // Without the new key the next lookup would see a mismatch and drop the copied entry.
    kept.key = bundle_presentation_key(after);
    bundle_presentations.insert(after.queue_id, std::move(kept));
}

void AgentRelayRuntimeService::Impl::append_bundle_parent_snapshots(QList<RelayTransferSnapshot> &list)
{
    // A copy, so a change to the queue during the loop cannot invalidate the iteration.
    const std::vector<Record> records = state.relay_queue_records;
    for (const Record &parent : records) {
        const QJsonObject payload = json_object_from_compact(parent.payload_json);
        if (parent.activity_cleared || payload.value(QStringLiteral("history_only")).toBool())
            continue;
        // Cloud aggregate parents are shown by the cloud transfer work.
        if (Adapter::is_cloud_aggregate_parent(payload) || !payload.value(QStringLiteral("bundle")).toBool())
            continue;
        const auto safe = relay::relay_bundle_safe_state_from_json(
            payload.value(QStringLiteral("bundle_safe_state")).toObject());
        if (!safe)
            continue;

        RelayTransferSnapshot snapshot;
        snapshot.direction = safe->direction;
        snapshot.transfer_id = parent.transfer_id.trimmed();
        if (snapshot.transfer_id.isEmpty())
            snapshot.transfer_id = safe->bundle_id;
        // The byte and speed fields of the snapshot are sums: the child loop below adds to them,
        // while the total comes straight from the safe state.
        snapshot.bytes_total = safe->total_size;
        snapshot.resume_eligible = true;
        snapshot.diagnostics.local_file_display_name = parent.display_name;
        snapshot.queue_id = parent.queue_id;
        snapshot.workspace_id = parent.workspace_id;
        snapshot.transport_mode = QStringLiteral("live");
        snapshot.server_transfer_id = safe->bundle_id;
        snapshot.client_encrypted = true;

        // Keeps to the retry wait. A parent whose local state is not open yet is still listed,
        // without names or link; a hidden draft is skipped.
        BundlePresentation &presentation = bundle_presentation_of(parent, false);
        if (!presentation.visible)
            continue;
        if (safe->direction == relay::RelayTransferDirection::send)
            snapshot.share_url = presentation.link;

        snapshot.state = AgentRelayWorkerService::bundle_parent_state(parent, *safe);
        const QHash<QString, RelayTransferSnapshot> children = child_snapshots.value(parent.queue_id);
        QList<relay::RelayTransferActivity> activities;
        QJsonArray details;
        for (const relay::RelayBundleChildSafeState &child : safe->children) {
            const auto found = children.constFind(child.child_id);
            const RelayTransferSnapshot *latest = found != children.constEnd() ? &found.value() : nullptr;
            const bool completed = child.state == RelayTransferState::completed;
            qint64 transferred = child.size;
            if (!completed) {
                // The larger of saved and live progress wins, so the display does not fall back to
                // an older saved value. With a size of 1000, saved 300 and live 450 give 450, and
                // a live 1200 is cut to 1000.
                transferred = std::max(child.bytes_transferred, latest != nullptr ? latest->bytes_sent : 0);
                transferred = std::clamp<qint64>(transferred, 0, std::max<qint64>(0, child.size));
            }
            const qint64 committed = transferred;
            // Minus one stands for an unknown speed. Children at 200 and 300 bytes per second give
            // the parent 500, and a child that is finalizing adds nothing. The max keeps a
            // negative start value out of the sum.
            double speed = -1;
            if (latest != nullptr && snapshot.state == RelayTransferState::transferring
                && child.state == RelayTransferState::transferring) {
                speed = latest->finalizing ? -1 : latest->speed_bytes_per_second;
                if (speed >= 0)
                    snapshot.speed_bytes_per_second = std::max(0.0, snapshot.speed_bytes_per_second) + speed;
            }
            snapshot.bytes_sent += committed;
            snapshot.uploaded_bytes += transferred;

            relay::RelayTransferActivity activity;
            // Waiting for memory is the one activity passed on from a child, and not once the
            // child has ended or is paused. Otherwise the detail gets a default activity.
            const bool waiting_for_memory = latest != nullptr
                && latest->activity.phase == QStringLiteral("waiting_for_transfer_memory");
            if (waiting_for_memory && !relay::relay_is_terminal_state(child.state)
                && child.state != RelayTransferState::paused) {
                activity = latest->activity;
                activities.append(activity);
            }
            // Byte counts go out as text, because a JSON number read as a double is exact only up
            // to 2^53.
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
            // The ordinal comes from saved state and the names may not be loaded, so the range is
            // checked first; out of range, the detail just has no name.
            if (child.ordinal >= 0 && child.ordinal < presentation.child_names.size())
                detail.insert(QStringLiteral("name"),
                    presentation.child_names.at(child.ordinal).toObject().value(QStringLiteral("name")));
            details.append(detail);
        }
        snapshot.bundle_child_details = details;
        snapshot.state = AgentRelayWorkerService::bundle_parent_state(parent, *safe);
        if (!activities.isEmpty() && snapshot.state != RelayTransferState::paused
            && !relay::relay_is_terminal_state(snapshot.state))
            snapshot.activity = relay::relay_transfer_parent_activity(activities, 0);
        snapshot.resume_eligible = !AgentRelayWorkerService::bundle_work_stopped(parent);
        if (!parent.safe_error_message.isEmpty())
            snapshot.safe_error_message = parent.safe_error_message;
        // With 1000 bytes in total, 400 done and 200 per second, this gives 3 seconds. Without a
        // speed it is minus one, which also avoids a division by zero.
        snapshot.eta_seconds = snapshot.speed_bytes_per_second > 0
            ? static_cast<double>(std::max<qint64>(0, snapshot.bytes_total - snapshot.uploaded_bytes))
                / snapshot.speed_bytes_per_second
            : -1;
        list.append(snapshot);
    }
}

} // namespace vorlen::desktop::agent_detail
