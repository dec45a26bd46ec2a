/*
 * Cancels and clears relay transfers, choosing a path by what the row is: a plain transfer, a
 * bundle, a cloud parent or a cloud download. Each path saves its decision in the state store
 * before it deletes files or secrets, and work that cannot end at once stays as markers in the
 * payload for a later try. Cloud rows can be changed by other writers, so they are read fresh and
 * saved with a compare, and a save that loses the race is tried again. Memory, indexes and the
 * published relay state follow once the save has gone through.
 */
#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/desktop_agent_relay_artifacts.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_queue_indexes.h"
#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_agent/relay/desktop_agent_relay_worker_service.h"
#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_bundle_manifest.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_http_client.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"

#include <QJsonArray>
#include <QScopeGuard>
#include <QSet>
#include <QUuid>

#include <algorithm>

namespace vorlen::desktop::agent_detail {

namespace {

using QueueState = DesktopTransferQueueState;
using Adapter = desktop_agent::CloudRelayQueueAdapter;

const QString kCancellationPending = QStringLiteral("Zazuv bundle cancellation is pending.");
const QString kStagingCleanupPending = QStringLiteral("Zazuv bundle staging cleanup is pending.");
// Upper limit of the read-and-save rounds, shared by the cloud parent path and the cloud download
// path.
constexpr int kCloudCancelAttempts = 8;
// Only another writer's change is read again; any other failure of the save ends the tries.
const QString kQueueChanged = QStringLiteral("Transfer queue changed while applying batch control");
const QString kRevokedAtService = QStringLiteral("This Cloud transfer was revoked.");

relay::RelayTransferDirection transfer_direction(const DesktopTransferQueueRecord &record)
{
    return record.direction == DesktopTransferQueueDirection::receive ? relay::RelayTransferDirection::receive
                                                                       : relay::RelayTransferDirection::send;
}

// Cloud downloads are cancelled and cleared through their parent's clean-up intent.
bool cloud_download_owned(const DesktopTransferQueueRecord &record, const QJsonObject &payload)
{
    return record.direction == DesktopTransferQueueDirection::receive
        && (payload.value(QStringLiteral("cloud_recipient_parent")).toBool() || Adapter::is_cloud_backed(payload));
}

} // namespace

bool AgentRelayRuntimeService::clear_failed_bundle_queue_record(const QString &request_id)
{
    return d && d->clear_failed_bundle_queue_record(request_id);
}

bool AgentRelayRuntimeService::cancel_bundle_queue_record(const QString &request_id)
{
    return d && d->cancel_relay_queue_record(request_id);
}

// Ends the sender's draft parent after a revoke that was made elsewhere in the agent. The id is
// compared without regard to case, and an unknown id or a finished send changes nothing.
void AgentRelayRuntimeService::end_revoked_cloud_send(const QString &transfer_id, bool revoked_at_service)
{
    if (!d || transfer_id.trimmed().isEmpty())
        return;
    // The id is copied out of the loop and the cancel runs after it, because cancelling replaces
    // rows in the very list being searched.
    QString queue_id;
    for (const DesktopTransferQueueRecord &record : d->state.relay_queue_records) {
        if (record.product == DesktopTransferQueueProduct::relay
            && record.direction == DesktopTransferQueueDirection::send
            && record.transfer_id.compare(transfer_id.trimmed(), Qt::CaseInsensitive) == 0
            && json_object_from_compact(record.payload_json).value(QStringLiteral("cloud_parent_draft")).toBool()) {
            // A send already over keeps the end it had.
            if (record.state != QueueState::completed && record.state != QueueState::failed
                && record.state != QueueState::cancelled)
                queue_id = record.queue_id;
            break;
        }
    }
    if (queue_id.isEmpty())
        return;
    VF_LOG_INFO("desktop_agent relay cloud_send_revoked_by_management queue_fp={} at_service={}",
        diagnostic_fingerprint(queue_id), revoked_at_service);
    (void)d->cancel_cloud_parent(queue_id, revoked_at_service);
}

// True means the request was accepted or had nothing left to do, not that the transfer has ended:
// children may still be stopping or the service may not have answered yet. False means no such
// row, or a state that could not be saved.
bool AgentRelayRuntimeService::Impl::cancel_relay_queue_record(const QString &request_id)
{
    const QString queue_id = relay_queue_id_for_request(request_id).trimmed();
    const Record *found = queue_id.isEmpty() ? nullptr : relay_queue_record_by_id(queue_id);
    if (found == nullptr)
        return false;
    const QJsonObject payload = json_object_from_compact(found->payload_json);
    // Comes before the check for finished rows, because a cloud download that is already cancelled
    // may still have its session to release.
    if (cloud_download_owned(*found, payload))
        return cancel_cloud_recipient_queue_record(queue_id, true);
    if (found->state == QueueState::completed || found->state == QueueState::cancelled)
        return true;
    if (cancelling_queue_ids.contains(queue_id))
        return true;
    if (Adapter::is_cloud_aggregate_parent(payload))
        return cancel_cloud_parent(queue_id);

    // The pointer leads into the queue, which the saves and callbacks below may change, so the
    // work goes on with a copy.
    Record record = *found;
    const bool bundle = payload.value(QStringLiteral("bundle")).toBool();
    const bool bundle_send = bundle && record.direction == DesktopTransferQueueDirection::send;
    const bool bundle_receive = bundle && record.direction == DesktopTransferQueueDirection::receive;
    const relay::RelayTransferDirection direction = transfer_direction(record);
    RelayRuntime &runtime = runtime_for(record.direction);

    // Callbacks fired while the runtime stops transfers may ask again for the same record.
    cancelling_queue_ids.insert(queue_id);
    const auto release_guard = qScopeGuard([this, queue_id] { cancelling_queue_ids.remove(queue_id); });

    if (bundle) {
        // Saved before a child is stopped. If the save fails, the method leaves with the transfers
        // still running instead of stopping work whose cancellation is recorded nowhere.
        record = AgentRelayWorkerService::prepare_bundle_cancellation(record, now_seconds());
        if (!persist_bundle_clear_record(record))
            return false;
    }
    // A receive also gets the clear marker, so its staging clean-up stays recorded in the row if
    // the method returns early below.
    if (bundle_receive
        && !retain_pending_bundle_clear(record, json_object_from_compact(record.payload_json), kStagingCleanupPending))
        return false;

    // Stop the children; a child that is already quiet gives up its resume state now. A copy:
    // the clean-up may re-enter and change the mapping.
    const QHash<QString, std::pair<QString, QString>> children = bundle_child_runtimes;
    for (auto it = children.cbegin(); it != children.cend(); ++it) {
        if (it->first != queue_id)
            continue;
        const QString child_transfer_id = it.key();
        const QString child_id = it->second;
        if (runtime.client) {
            // Noted before the cancel call, since that call may fire callbacks that look the id
            // up.
            retiring_runtime_ids_by_queue[queue_id].insert(child_transfer_id);
            runtime.client->cancel_transfer(child_transfer_id);
        }
        if (!runtime.transport || runtime.transport->is_quiescent(child_transfer_id))
            remove_bundle_child_legacy_resume_records(direction, child_transfer_id, child_id, QString());
    }
    const QString transfer_id = record.transfer_id.trimmed();
    if (!transfer_id.isEmpty() && runtime.client)
        runtime.client->cancel_transfer(transfer_id);

    if (!bundle_children_are_closed(record)) {
        // The scheduler finishes the cancellation once every child transport went quiet.
        if (!schedule_timer.isActive())
            schedule_timer.start();
        refresh_relay_state();
        return true;
    }

    // Stays empty when the secret or the local state cannot be read, when the capability has the
    // wrong length, or when the service's answer settles nothing. A bundle send then remains
    // pending.
    std::optional<QueueState> service_state;
    if (bundle_send && secure_store != nullptr && !record.secret_ref.trimmed().isEmpty()) {
        QString error;
        const auto secret = secure_store->read_text(record.secret_ref.trimmed(), &error);
        const auto local_state = secret && error.isEmpty()
            ? bundle_local_state_from_record(record, *secret)
            : std::nullopt;
        const auto safe_state = relay::relay_bundle_safe_state_from_json(
            json_object_from_compact(record.payload_json).value(QStringLiteral("bundle_safe_state")).toObject());
        if (local_state && safe_state) {
            // The service is asked with a capability derived from the job key in the local state.
            // This is why the secret must outlive every try that has not ended.
            const QByteArray job_key
                = relay::relay_base64url_decode_strict(local_state->value(QStringLiteral("job_key")).toString());
            const QByteArray capability = relay::relay_bundle_cancel_capability(job_key);
            if (capability.size() == 32) {
                // Waits in the client's own event loop, at most its 30 s time-out; the guard
                // above turns away a second cancel of this record meanwhile.
                relay::RelayHttpClient client(relay_config_for_send(), nullptr, nullptr);
                service_state = bundle_cancellation_terminal_state(
                    client.cancel_bundle({safe_state->bundle_id, capability}));
            }
        }
    }

    // The outcome is not needed here, as the row saved above still carries the clean-up if this
    // try does not finish it.
    if (bundle_receive) {
        (void)retry_pending_bundle_clear(queue_id);
        refresh_relay_state();
        return true;
    }

    // The earlier record is kept beside the new one: its secret reference and partial path are
    // needed below, after the finished row may have lost them.
    Record finished = record;
    // Just a bundle send depends on the service. A plain transfer has no service state and is
    // closed as cancelled through value_or.
    const bool terminal = !bundle_send || service_state.has_value();
    if (terminal) {
        finish_relay_queue_cancellation(
            finished, service_state.value_or(QueueState::cancelled), now_seconds());
        // A bundle the service finished before our cancel came keeps no secret either; the
        // clean-up below names the reference it had.
        if (finished.state == QueueState::completed && !release_finished_bundle_send_secret(&finished).isEmpty())
            keep_bundle_presentation(record, finished);
    } else
        finished = AgentRelayWorkerService::prepare_bundle_cancellation(finished, now_seconds());
    // The deletions below wait for this save. Were they first, a failed save would leave a live
    // row whose secret and partial file are gone.
    if (!persist_bundle_clear_record(finished))
        return false;

    if (terminal) {
        // A transport that is not quiet may still be writing the partial file, so the file is then
        // left alone here.
        if (!runtime.transport || runtime.transport->is_quiescent(transfer_id)) {
            const QString partial = relay_queue_destination_partial(record);
            if (!partial.isEmpty())
                clean_up_files({partial}, QStringLiteral("relay-queue-cancel-artifact-cleanup"));
        }
        (void)enqueue_pending_dero_zaru_release(record);
        if (secure_store != nullptr) {
            // Both references come from values read before the row was closed, so they are still
            // known here even if the saved row has dropped them.
            clean_up_secrets({record.secret_ref,
                                 payload.value(QStringLiteral("single_link_secret_ref")).toString()},
                QStringLiteral("relay-queue-cancel-cleanup"));
        }
    } else if (!schedule_timer.isActive()) {
        schedule_timer.start();
    }
    refresh_relay_state();
    return true;
}

// Cancels a cloud parent together with its files that have not ended. With revoked set, the
// service already knows, so the row gets a message and no revocation is sent; otherwise a draft is
// marked and the service is told afterwards.
bool AgentRelayRuntimeService::Impl::cancel_cloud_parent(const QString &queue_id, bool revoked)
{
    if (session_state == nullptr || !session_state->state_store_open || state_store == nullptr)
        return false;
    const qint64 now = now_seconds();
    // Takes the row by value, so the original stays as read and can serve as the expected side of
    // the compare.
    const auto cancelled = [now](Record row) {
        row.user_paused = false;
        row.state = QueueState::cancelled;
        row.completed_at = now;
        row.next_attempt_at = 0;
        row.safe_error_message.clear();
        return row;
    };
    // Parent and live files in one save, against the rows just read; another writer in between
    // makes it read again.
    std::optional<std::vector<Record>> saved;
    QString error;
    // Rows are read anew in each round, as updates built on stale rows would meet the same
    // conflict again. A read error or a missing parent ends the loop at once.
    for (int attempt = 0; attempt < kCloudCancelAttempts && !saved; ++attempt) {
        error.clear();
        const std::vector<Record> rows = state_store->transfer_queue_records(&error);
        if (!error.isEmpty())
            break;
        const auto parent = std::find_if(rows.begin(), rows.end(), [&](const Record &row) { return row.queue_id == queue_id; });
        if (parent == rows.end()) {
            error = QStringLiteral("Cloud transfer is unavailable.");
            break;
        }
        // The parent may have ended since the caller looked; that counts as success and nothing is
        // written. A failed parent is not caught here and becomes cancelled.
        if (parent->state == QueueState::completed || parent->state == QueueState::cancelled)
            return true;
        std::vector<Record> expected;
        std::vector<Record> updated;
        // Selects the parent's own cloud files in the same workspace and direction. Of three files
        // that are completed, failed and running, just the running one is changed; the other two
        // keep the end they had.
        for (const Record &row : rows) {
            if (row.queue_id == parent->queue_id || row.batch_id != parent->transfer_id
                || row.product != DesktopTransferQueueProduct::relay || parent->product != DesktopTransferQueueProduct::relay
                || row.direction != parent->direction || row.workspace_id != parent->workspace_id
                || !Adapter::is_cloud_backed(json_object_from_compact(row.payload_json))
                || row.state == QueueState::completed || row.state == QueueState::failed
                || row.state == QueueState::cancelled)
                continue;
            expected.push_back(row);
            updated.push_back(cancelled(row));
        }
        Record parent_update = cancelled(*parent);
        QJsonObject payload = json_object_from_compact(parent->payload_json);
        if (revoked)
            parent_update.safe_error_message = kRevokedAtService;
        else if (payload.value(QStringLiteral("cloud_parent_draft")).toBool()) {
            // Saved in the same write as the cancelled state, so there is no moment at which the
            // transfer is cancelled locally while the duty to revoke it is recorded nowhere.
            payload.insert(QStringLiteral("cloud_revoke_pending"), true);
            parent_update.payload_json = compact_json(payload);
        }
        // The parent goes in last, and the code after the save relies on that when it takes the
        // last element.
        expected.push_back(*parent);
        updated.push_back(parent_update);
        if (state_store->compare_and_save_transfer_queue_records(expected, updated, &error))
            saved = std::move(updated);
        else if (error != kQueueChanged)
            break;
    }
    if (!saved) {
        state.error = fallback_error(error, QStringLiteral("Could not save cloud cancellation."));
        return false;
    }
    agent_test_crash_point("cloud.revoke.pending_saved");

    const Record &parent = saved->back();
    RelayRuntime &runtime = runtime_for(parent.direction);
    // A recipient parent may hold references to secrets from a rebind that had not finished. They
    // are listed in its local state, so they can be found only while the parent's own secret is
    // readable.
    if (json_object_from_compact(parent.payload_json).value(QStringLiteral("cloud_recipient_parent")).toBool()
        && secure_store != nullptr) {
        QString read_error;
        const auto secret = secure_store->read_text(parent.secret_ref, &read_error);
        const auto local_state
            = secret && read_error.isEmpty() ? bundle_local_state_from_record(parent, *secret) : std::nullopt;
        if (local_state) {
            QList<QString> refs;
            const QJsonArray pending = local_state->value(QStringLiteral("cloud_recipient_rebind_pending"))
                                           .toObject().value(QStringLiteral("refs")).toArray();
            for (const QJsonValue &entry : pending) {
                // An entry may be an object with a ref field or the plain reference itself; blank
                // ones are dropped.
                const QString ref = entry.isObject() ? entry.toObject().value(QStringLiteral("ref")).toString()
                                                     : entry.toString();
                if (!ref.trimmed().isEmpty())
                    refs.append(ref);
            }
            if (!refs.isEmpty())
                clean_up_secrets(refs, QStringLiteral("cloud-recipient-rebind-cancel"));
        }
    }
    // Transfers are stopped only after the save, so their last reports meet rows that are already
    // cancelled. The parent row is placed in memory without a cancel call.
    for (const Record &row : *saved) {
        if (row.queue_id != queue_id && runtime.client && !row.transfer_id.trimmed().isEmpty())
            runtime.client->cancel_transfer(row.transfer_id);
        place_saved_relay_queue_row(row);
    }
    rebuild_relay_queue_indexes(state);
    // The result is ignored because the cancellation already stands, and a draft's saved marker
    // keeps the revocation open for a later try.
    if (!revoked)
        (void)retry_pending_cloud_sender_revocation(queue_id);
    refresh_relay_state();
    return true;
}

// Accepts failed rows alone. A cloud download and a cloud parent have paths of their own; for
// another bundle the row returns to retrying, and clearing goes on from there.
bool AgentRelayRuntimeService::Impl::clear_failed_bundle_queue_record(const QString &request_id)
{
    if (request_id.trimmed().isEmpty())
        return false;
    const QString queue_id = relay_queue_id_for_request(request_id).trimmed();
    const Record *found = queue_id.isEmpty() ? nullptr : relay_queue_record_by_id(queue_id);
    if (found == nullptr || found->state != QueueState::failed)
        return false;
    Record record = *found;
    QJsonObject payload = json_object_from_compact(record.payload_json);
    // False leaves the recipient session alone: clearing a failed download does not free the link,
    // unlike a cancel.
    if (cloud_download_owned(record, payload))
        return cancel_cloud_recipient_queue_record(queue_id, false);
    if (!payload.value(QStringLiteral("bundle")).toBool())
        return false;
    if (Adapter::is_cloud_aggregate_parent(payload))
        return clear_failed_cloud_sender_activity(record);

    const bool send = record.direction == DesktopTransferQueueDirection::send;
    // Saved before the first try, so the wish to clear is stored even if that try fails. A send
    // must also be cancelled at the service, while a receive has just its staging to remove.
    payload.insert(QStringLiteral("bundle_clear_pending"), true);
    if (send)
        payload.insert(QStringLiteral("bundle_cancel_pending"), true);
    else
        payload.remove(QStringLiteral("bundle_cancel_pending"));
    record.payload_json = compact_json(payload);
    record.state = QueueState::retrying;
    record.user_paused = false;
    // Zero, as the first try follows right below and need not wait.
    record.next_attempt_at = 0;
    record.completed_at = 0;
    record.safe_error_message = send ? kCancellationPending : kStagingCleanupPending;
    if (!persist_bundle_clear_record(record))
        return false;
    (void)retry_pending_bundle_clear(queue_id);
    return true;
}

// Clears the failed files of one cloud send. True means that at least one row was removed or
// turned into history.
bool AgentRelayRuntimeService::Impl::clear_failed_cloud_sender_activity(const Record &record)
{
    if (record.direction != DesktopTransferQueueDirection::send || !state_store_open())
        return false;
    QString error;
    const std::vector<Record> rows = state_store->transfer_queue_records(&error);
    if (!error.isEmpty()) {
        state.error = error;
        return false;
    }
    // Whether a row may be cleared depends on the others as well, so the adapter is given the full
    // list and not just this parent's files.
    const QList<Record> all(rows.begin(), rows.end());
    std::vector<Record> selected;
    for (const Record &row : rows) {
        if (row.product == DesktopTransferQueueProduct::relay && row.direction == record.direction
            && row.workspace_id == record.workspace_id && row.batch_id == record.transfer_id
            && Adapter::can_clear_failed_sender_activity(row, all))
            selected.push_back(row);
    }
    if (selected.empty())
        return false;
    std::vector<Record> removed;
    std::vector<Record> retained;
    // The rules are handed to the store and judged against the rows it passes in, because a row
    // picked above may have changed since. The second rule picks rows that are kept as link
    // history instead of vanishing.
    const bool ok = state_store->remove_transfer_queue_records_if(
        selected,
        [](const Record &row, const std::vector<Record> &current) {
            return Adapter::can_clear_failed_sender_activity(row, QList<Record>(current.begin(), current.end()));
        },
        &removed, &error,
        [](const Record &row, const std::vector<Record> &current) {
            return Adapter::retained_link_history(row, QList<Record>(current.begin(), current.end()));
        },
        &retained);
    if (!ok) {
        state.error = error;
        return false;
    }
    // Memory is changed from what the store reports back, not from the selection, since the two
    // can differ.
    for (const Record &row : removed)
        apply_persisted_queue_removal(row);
    for (const Record &row : retained)
        apply_persisted_queue_history(row);
    refresh_relay_state();
    return !removed.empty() || !retained.empty();
}

} // namespace vorlen::desktop::agent_detail

namespace vorlen::desktop::agent_detail {

namespace {

// A file loses its error text, while a parent keeps its own, which the caller may replace with a
// message about the pending release.
void mark_cancelled(DesktopTransferQueueRecord &row, qint64 now, bool child)
{
    row.state = QueueState::cancelled;
    row.user_paused = false;
    row.next_attempt_at = 0;
    row.completed_at = now;
    if (child)
        row.safe_error_message.clear();
}

} // namespace

// Repeats the whole attempt, reads included, but only when another writer got in between. Any
// other failure would come out the same, so it ends at once.
bool AgentRelayRuntimeService::Impl::cancel_cloud_recipient_queue_record(
    const QString &queue_id, bool release_recipient_session)
{
    // The lanes save their files' progress on connections of their own: a save that meets one
    // of their writes reads everything again.
    for (int attempt = 0; attempt < kCloudCancelAttempts; ++attempt) {
        bool changed = false;
        if (try_cancel_cloud_recipient_queue_record(queue_id, release_recipient_session, &changed))
            return true;
        if (!changed)
            return false;
    }
    return false;
}

// One attempt to cancel a cloud download, either the whole of it or a single file, depending on
// the row given. Rows, local state and clean-up intent are built as copies and saved together;
// before that save no transfer is stopped. The changed flag is set when the save lost against
// another writer.
bool AgentRelayRuntimeService::Impl::try_cancel_cloud_recipient_queue_record(
    const QString &queue_id, bool release_recipient_session, bool *changed)
{
    if (!state_store_open() || secure_store == nullptr)
        return false;
    QString error;
    const std::optional<Record> given = state_store->transfer_queue_record(queue_id, &error);
    if (!given || !error.isEmpty() || given->direction != DesktopTransferQueueDirection::receive)
        return false;
    if (given->state == QueueState::completed)
        return true;
    const QJsonObject given_payload = json_object_from_compact(given->payload_json);
    // A parent row stands for the whole download. A file row names its parent by transfer id in
    // the payload, and the clean-up intent is kept in the parent in both cases.
    const bool whole = given_payload.value(QStringLiteral("cloud_recipient_parent")).toBool();
    const QString parent_transfer_id
        = whole ? given->transfer_id : given_payload.value(QStringLiteral("cloud_parent_transfer_id")).toString();
    // The parent's queue id is built from the transfer id: "abc" gives
    // "relay:cloud-receive-parent:abc". The row found is then checked against direction and
    // transfer id, so a file cannot attach its clean-up to another download.
    const QString parent_queue_id = QStringLiteral("relay:cloud-receive-parent:%1").arg(parent_transfer_id);
    const std::optional<Record> parent = whole ? given : state_store->transfer_queue_record(parent_queue_id, &error);
    if (parent_transfer_id.isEmpty() || !parent || !error.isEmpty() || parent->queue_id != parent_queue_id
        || parent->direction != given->direction || parent->transfer_id != parent_transfer_id)
        return false;
    if (parent->state == QueueState::completed)
        return true;
    QJsonObject parent_payload = json_object_from_compact(parent->payload_json);
    const bool release = release_recipient_session && whole;
    // A row already cancelled needs just another clean-up try, unless this call must release the
    // session and that is not done yet. So cancelling a parent that was cancelled without a
    // release goes on through the full path.
    if (given->state == QueueState::cancelled
        && !(release && !parent_payload.value(QStringLiteral("cloud_receive_release_done")).toBool())) {
        (void)retry_pending_cloud_recipient_cleanup(parent_queue_id);
        return true;
    }

    const std::optional<QString> key_text = secure_store->read_text(parent->secret_ref, &error);
    std::optional<QJsonObject> local_state
        = key_text && error.isEmpty() ? bundle_local_state_from_record(*parent, *key_text) : std::nullopt;
    const std::optional<QByteArray> key = key_text ? bundle_local_state_key_from_text(*key_text) : std::nullopt;
    // The staging folder's path and identity must go into the intent. If they cannot be read, the
    // method stops here with nothing changed, since the clean-up could not be described.
    if (!local_state || !key)
        return false;
    const QString staging_path = local_state->value(QStringLiteral("staging_path")).toString();
    const QString staging_identity = local_state->value(QStringLiteral("staging_directory_identity")).toString();
    if (staging_path.isEmpty() || staging_identity.isEmpty())
        return false;

    // An existing intent is extended, not replaced. Cancelling a second file keeps the id and the
    // files noted for the first one.
    QJsonObject intent = local_state->value(QStringLiteral("cloud_cleanup_intent")).toObject();
    if (intent.isEmpty()) {
        intent.insert(QStringLiteral("id"), QUuid::createUuid().toString(QUuid::WithoutBraces).toLower());
        intent.insert(QStringLiteral("parent_ref"), parent->secret_ref);
        intent.insert(QStringLiteral("transfer_id"), parent_transfer_id);
        intent.insert(QStringLiteral("staging_path"), staging_path);
        intent.insert(QStringLiteral("staging_identity"), staging_identity);
    }
    // Once true it stays true: cancelling one file after the whole download must not take back the
    // order to remove the folder.
    intent.insert(QStringLiteral("remove_staging_directory"),
        whole || intent.value(QStringLiteral("remove_staging_directory")).toBool());
    QJsonArray files = intent.value(QStringLiteral("files")).toArray();

    const std::vector<Record> rows = state_store->transfer_queue_records(&error);
    if (!error.isEmpty())
        return false;
    const qint64 now = now_seconds();
    const bool allow_http = relay_config_for_receive().allow_local_http;
    // The parent leads this list, and it must lead the updated list too, so that both name the
    // same rows in the same order.
    std::vector<Record> expected{*parent};
    std::vector<Record> updated;
    std::vector<Record> children;
    QSet<QString> cancelled_file_ids;
    for (const Record &row : rows) {
        const bool child = whole
            ? row.queue_id != parent->queue_id && row.batch_id == parent_transfer_id
                && row.product == DesktopTransferQueueProduct::relay && row.direction == parent->direction
                && row.workspace_id == parent->workspace_id
            : row.queue_id == given->queue_id;
        if (!child)
            continue;
        // The envelope is rebuilt from the row's payload to get the file id and the paths; its
        // secret reference and transfer id must agree with the row.
        const auto envelope = Adapter::envelope_from_payload(json_object_from_compact(row.payload_json),
            native::CloudCheckpointDirection::receive, nullptr, allow_http);
        // A row that does not belong to this download stops the whole cancellation.
        if (!envelope || envelope->secret_ref != row.secret_ref || envelope->transfer_id != parent_transfer_id)
            return false;
        // The secret reference identifies a file in the intent, so a repeated cancel does not list
        // it twice.
        const bool listed = std::any_of(files.cbegin(), files.cend(), [&row](const QJsonValue &entry) {
            return entry.toObject().value(QStringLiteral("secret_ref")).toString() == row.secret_ref;
        });
        if (!listed) {
            // Memory may know the running transfer under another id than the stored row. If both
            // share the same secret, the id in memory is taken, as the active work is known by
            // that one.
            const Record *held = relay_queue_record_by_id(row.queue_id);
            const QString local_id
                = held != nullptr && held->secret_ref == row.secret_ref ? held->transfer_id : row.transfer_id;
            files.append(QJsonObject{{QStringLiteral("queue_id"), row.queue_id},
                {QStringLiteral("secret_ref"), row.secret_ref}, {QStringLiteral("file_id"), envelope->file_id},
                {QStringLiteral("partial_path"), envelope->partial_path},
                {QStringLiteral("output_path"), envelope->output_path},
                {QStringLiteral("local_transfer_id"), local_id}});
        }
        expected.push_back(row);
        Record next = row;
        // A completed file keeps its state but is still listed in the intent and part of the
        // compare. With one completed and two running files, three are listed and two become
        // cancelled.
        if (row.state != QueueState::completed) {
            mark_cancelled(next, now, true);
            cancelled_file_ids.insert(envelope->file_id);
        }
        children.push_back(next);
    }
    intent.insert(QStringLiteral("files"), files);
    // The parent learns of its cancelled files in the same save: their stopped transfers report
    // to rows already cancelled, so nothing else would, and the parent would wait for them forever.
    if (auto safe_state = relay::relay_bundle_safe_state_from_json(
            parent_payload.value(QStringLiteral("bundle_safe_state")).toObject());
        safe_state && !cancelled_file_ids.isEmpty()) {
        for (relay::RelayBundleChildSafeState &child : safe_state->children)
            if (cancelled_file_ids.contains(child.child_id))
                child.state = relay::RelayTransferState::cancelled;
        parent_payload.insert(QStringLiteral("bundle_safe_state"), relay::relay_bundle_safe_state_to_json(*safe_state));
    }

    // Cancelling a single file leaves the parent's state as it was; the parent then just gets the
    // changed child states and the clean-up marker.
    Record next_parent = *parent;
    if (whole)
        mark_cancelled(next_parent, now, false);
    parent_payload.insert(QStringLiteral("cloud_cleanup_pending"), true);
    if (release) {
        // The old session is dropped and a token requested before anything is saved. An error here
        // ends the attempt with the download still running, so a cancel that must free the link is
        // not saved without the means to do so.
        const auto preview = cloud_recipient_preview_from_parent_draft(*parent, *key_text, &error);
        if (!preview || !cloud_coordinator)
            return false;
        cloud_coordinator->invalidate_recipient_session(preview->transfer_id);
        error.clear();
        const std::optional<QString> token = cloud_coordinator->recipient_session_token(*preview, &error);
        if (!error.isEmpty())
            return false;
        local_state->insert(QStringLiteral("cloud_receive_release_token"), token.value_or(QString()));
        parent_payload.insert(QStringLiteral("cloud_receive_release_pending"), true);
        next_parent.safe_error_message = QStringLiteral("Download stopped. Waiting to free the link.");
    }
    local_state->insert(QStringLiteral("cloud_cleanup_intent"), intent);
    // Must precede storing the local state, which works on this row: the ciphertext is part of the
    // payload, and setting the payload afterwards would put the old one back.
    next_parent.payload_json = compact_json(parent_payload);
    if (!store_bundle_local_state(&next_parent, *key, *local_state))
        return false;
    updated.push_back(next_parent);
    updated.insert(updated.end(), children.begin(), children.end());
    // Parent and files are saved together or not at all. Just the conflict with another writer
    // sets the flag that makes the caller try again; a different error ends the cancel.
    if (!state_store->compare_and_save_transfer_queue_records(expected, updated, &error)) {
        *changed = error == kQueueChanged;
        return false;
    }
    agent_test_crash_point("cloud.cancel.saved");

    RelayRuntime &runtime = runtime_for(DesktopTransferQueueDirection::receive);
    for (const Record &row : updated) {
        Record *held = relay_queue_record_by_id(row.queue_id.trimmed());
        // The parent and completed files have nothing running to stop. The id to stop is looked up
        // before the row is placed, because placing it may overwrite the one held in memory.
        if (row.queue_id != next_parent.queue_id && row.state != QueueState::completed) {
            const QString running
                = held != nullptr && held->secret_ref == row.secret_ref ? held->transfer_id : row.transfer_id;
            if (!running.trimmed().isEmpty() && runtime.client)
                runtime.client->cancel_transfer(running);
        }
        place_saved_relay_queue_row(row);
    }
    // Done once after all rows are in place, since the indexes are built from the whole queue.
    rebuild_relay_queue_indexes(state);
    // The result is ignored because the cancel is already saved, and the pending marker and the
    // token stored with the parent keep the release open for a later try.
    if (release)
        (void)retry_pending_cloud_recipient_release(parent_queue_id);
    (void)retry_pending_cloud_recipient_cleanup(parent_queue_id);
    refresh_relay_state();
    return true;
}

} // namespace vorlen::desktop::agent_detail
