/*
 * Turns the snapshots of relay transfers into queue rows and into the list of transfers that
 * listeners see. A pass gathers snapshots from the send and receive runtimes, reduces them into
 * rows through upsert_relay_queue_record, hides children behind their parents and publishes the
 * rest. Bundle children are folded into their parent's row, while single transfers and cloud files
 * update their own. Cleanup of an ended transfer waits for its row to be accepted, and
 * retired_transfer_ids and terminal_cleanup_done record which ids are dealt with. A reduction can
 * start another pass inside itself, so a generation counter lets just the newest one publish.
 */
#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/desktop_agent_relay_artifacts.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_worker_service.h"
#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/transfers/desktop_transfer_queue_transitions.h"

#include <QMap>

#include <algorithm>

namespace vorlen::desktop::agent_detail {

namespace {

using relay::RelayErrorCategory;
using relay::RelayTransferDirection;
using relay::RelayTransferSnapshot;
using relay::RelayTransferState;
using QueueState = DesktopTransferQueueState;
using Adapter = desktop_agent::CloudRelayQueueAdapter;

// Base delay, ceiling and jitter, in seconds, handed to the resume policy when a transfer fails.
constexpr qint64 kRetryBaseDelaySeconds = 5;
constexpr qint64 kRetryMaxDelaySeconds = 300;
constexpr qint32 kRetryJitterSeconds = 1;

DesktopTransferQueueDirection queue_direction(RelayTransferDirection direction)
{
    return direction == RelayTransferDirection::receive ? DesktopTransferQueueDirection::receive
                                                        : DesktopTransferQueueDirection::send;
}

// Failed is left out although it is terminal: a failed transfer may be retried and still needs its
// resume data and partial file.
bool completed_or_cancelled(RelayTransferState state)
{
    return state == RelayTransferState::completed || state == RelayTransferState::cancelled;
}

// The service refused the receive for good (its link is gone, its transfer cancelled, a resume
// it will not take): the partial file can never be continued, so it goes like a cancelled one's.
// Any other failure keeps it for Retry.
bool receive_refused_for_good(const RelayTransferSnapshot &snapshot)
{
    return snapshot.direction == RelayTransferDirection::receive && snapshot.state == RelayTransferState::failed
        && snapshot.last_error_category == RelayErrorCategory::invalid_transition;
}

// Used to keep a late staging report from marking a row that has already ended.
bool record_finished(QueueState state)
{
    return state == QueueState::completed || state == QueueState::failed || state == QueueState::cancelled;
}

// The queue state a single transfer's relay state leaves in the record (failures aside).
void apply_transfer_state(DesktopTransferQueueRecord &record, RelayTransferState state, qint64 now)
{
    switch (state) {
    case RelayTransferState::paused:
        // A queued or retrying row without a user pause is waiting for its turn, and a paused
        // snapshot must not take it out of that wait. A running row does become paused.
        if (!((record.state == QueueState::queued || record.state == QueueState::retrying) && !record.user_paused))
            record.state = QueueState::paused;
        break;
    case RelayTransferState::completed:
    case RelayTransferState::cancelled:
        record.state = state == RelayTransferState::completed ? QueueState::completed : QueueState::cancelled;
        // The first end time is kept, so meeting the same finished transfer in a later pass
        // doesn't move it.
        if (record.completed_at < 1)
            record.completed_at = now;
        break;
    // Failures go through the retry policy in reduce_relay_snapshot, which needs more than the
    // state to decide.
    case RelayTransferState::failed:
        break;
    default:
        // Live states set running, but just on rows that are still active: a late transferring
        // snapshot can't revive a paused, failed or cancelled row.
        if ((record.state == QueueState::queued || record.state == QueueState::running
                || record.state == QueueState::retrying)
            && !record.user_paused)
            record.state = QueueState::running;
        break;
    }
}

} // namespace

void AgentRelayRuntimeService::Impl::refresh_relay_state()
{
    // A pass whose reduction waited in a nested event loop (a seal does) leaves the list to the
    // pass that ran meanwhile; that one saw the rows before this one changed them, so the
    // outermost pass runs again and publishes what they are now.
    ++relay_state_depth;
    bool published = refresh_relay_state_pass();
    --relay_state_depth;
    // Only the outermost call repeats, at most three times, so four passes are the ceiling even if
    // each one is overtaken. A nested call leaves the repeat to its caller.
    for (int again = 0; !published && relay_state_depth == 0 && again < 3; ++again) {
        ++relay_state_depth;
        published = refresh_relay_state_pass();
        --relay_state_depth;
    }
}

// Runs one full pass. False means a newer pass began during the reduction, so this one published
// nothing, though its row updates stand.
bool AgentRelayRuntimeService::Impl::refresh_relay_state_pass()
{
    synchronize_relay_runtime_credentials();
    // If this pass is number 7 and a nested one takes 8, the comparison after the reduction sees 8
    // and gives up the outdated list.
    const qint64 generation = ++relay_state_generation;

    // The map is ordered by transfer id, which gives the transfers without a binding their stable
    // order without another sort.
    QMap<QString, RelayTransferSnapshot> collected;
    collect_relay_runtime_snapshots(send_runtime, collected);
    collect_relay_runtime_snapshots(receive_runtime, collected);

    // Transfers with a resume binding first; each group by transfer id so that runs agree.
    QList<QString> bound;
    for (auto it = state.resume_transfer_ids.cbegin(); it != state.resume_transfer_ids.cend(); ++it) {
        if (collected.contains(it.key()))
            bound.append(it.key());
    }
    std::sort(bound.begin(), bound.end());
    QList<RelayTransferSnapshot> working;
    // take removes the snapshot from the map, so the loop that follows can't add it a second time.
    for (const QString &id : bound)
        working.append(collected.take(id));
    for (const RelayTransferSnapshot &snapshot : std::as_const(collected))
        working.append(snapshot);

    // Gathered before the reduction, which removes ended children from bundle_child_runtimes.
    QSet<QString> hidden;
    for (auto it = bundle_child_runtimes.cbegin(); it != bundle_child_runtimes.cend(); ++it)
        hidden.insert(it.key());

    for (const RelayTransferSnapshot &snapshot : std::as_const(working)) {
        // Tested for each snapshot, because reducing an earlier one can retire further ids.
        if (retired_transfer_ids.contains(snapshot.transfer_id))
            continue;
        if (bundle_child_runtimes.contains(snapshot.transfer_id))
            reduce_bundle_child_snapshot(snapshot);
        else
            reduce_relay_snapshot(snapshot);
    }
    // Runs after the reduction, so that it looks up rows as the reduction left them. It adds the
    // cloud children to the ids hidden below.
    index_cloud_child_snapshots(working, hidden);

    working.erase(std::remove_if(working.begin(), working.end(),
                      [this, &hidden](const RelayTransferSnapshot &snapshot) {
                          return hidden.contains(snapshot.transfer_id)
                              || retired_transfer_ids.contains(snapshot.transfer_id);
                      }),
        working.end());
    // Parents go in once their children are filtered out and child_snapshots holds this pass's
    // reports.
    append_bundle_parent_snapshots(working);
    release_finished_cloud_contexts();

    // Checked before state.transfers is touched, so an overtaken pass can't put its older list
    // over a newer one.
    if (relay_state_generation != generation)
        return false;
    // A row marked activity_cleared stays in the queue; just its entry in the published list is
    // dropped.
    working.erase(std::remove_if(working.begin(), working.end(),
                      [this](const RelayTransferSnapshot &snapshot) {
                          if (!snapshot.queue_id.trimmed().isEmpty())
                              return relay_snapshot_activity_cleared(snapshot);
                          // A live transfer's snapshot names no queue id: its record does.
                          const QString queue_id = relay_queue_id_for_transfer(snapshot.transfer_id.trimmed());
                          const Record *record = queue_id.isEmpty() ? nullptr : relay_queue_record_by_id(queue_id);
                          return record != nullptr && record->activity_cleared;
                      }),
        working.end());
    state.transfers = working;
    refresh_cloud_activity_timer();
    // Listeners can start a pass that replaces state.transfers, so the loop walks its own copy.
    // Once that happens the remaining, older snapshots are not sent.
    const QList<RelayTransferSnapshot> published = state.transfers;
    for (const RelayTransferSnapshot &snapshot : published) {
        if (relay_state_generation != generation)
            break;
        on_relay_transfer_changed(snapshot);
    }
    return true;
}

// Records a child's report, recomputes the parent's state from all its children, and lets go of
// the child once it has ended and its transport is quiet. The early returns leave the child
// mapped, so a later pass can take it up again.
void AgentRelayRuntimeService::Impl::reduce_bundle_child_snapshot(const RelayTransferSnapshot &reported)
{
    // The child's file is committed and its delivery confirmed while the parent row still
    // holds it unfinished: a restart must not receive it again.
    if (reported.state == RelayTransferState::completed)
        agent_test_crash_point("relay.bundle_child.completed");
    const QString transfer_id = reported.transfer_id;
    const auto [parent_queue_id, child_id] = bundle_child_runtimes.value(transfer_id);
    const Record *parent = relay_queue_record_by_id(parent_queue_id.trimmed());
    RelayTransferSnapshot snapshot = reported;
    // A child launched while its bundle's pause was on its way is paused (or, still preparing,
    // ended) as soon as it is seen, so it never runs under the paused row.
    if (parent != nullptr && parent->user_paused && snapshot.state != RelayTransferState::paused
        && !relay::relay_is_terminal_state(snapshot.state)) {
        relay::RelayClient *client = client_for(parent->direction);
        // Pausing can end a child that was still preparing and retire its id, which leaves nothing
        // to reduce. Otherwise the snapshot is read again, so that the row is built from the state
        // after the pause.
        if (client != nullptr && pause_bundle_child_runtime(*client, parent_queue_id, transfer_id)) {
            if (retired_transfer_ids.contains(transfer_id))
                return;
            if (const auto transfer = client->transfer(transfer_id))
                snapshot = transfer->snapshot();
        }
    }
    // Stored before the parent is examined, so the report is kept even when the parent is missing
    // or its work has stopped.
    child_snapshots[parent_queue_id].insert(child_id, snapshot);

    // A stopped parent is not rewritten, but its ended child can still be retired at the end of
    // the method.
    if (parent != nullptr && !AgentRelayWorkerService::bundle_work_stopped(*parent)) {
        auto updated = AgentRelayWorkerService::apply_bundle_child_transient_snapshot(*parent, child_id, snapshot);
        if (!updated)
            return;
        QJsonObject payload = json_object_from_compact(updated->payload_json);
        auto safe = relay::relay_bundle_safe_state_from_json(
            payload.value(QStringLiteral("bundle_safe_state")).toObject());
        if (safe) {
            const bool started = bundle_recipient_started(payload);
            const relay::RelayBundleChildSafeState *first = nullptr;
            // The lead child is the first one that isn't empty: sizes 0, 40 and 10 make the second
            // child the lead. It matters only until the recipient has started, so it isn't looked
            // up after that.
            if (!started) {
                for (const relay::RelayBundleChildSafeState &child : safe->children) {
                    if (child.size > 0) {
                        first = &child;
                        break;
                    }
                }
            }
            // The parent's state depends on the whole set, so the flags are gathered over all
            // children and not just the one reported.
            bool all_completed = true;
            bool any_failed = false;
            bool all_terminal = true;
            for (const relay::RelayBundleChildSafeState &child : safe->children) {
                all_completed = all_completed && child.state == RelayTransferState::completed;
                any_failed = any_failed || child.state == RelayTransferState::failed;
                all_terminal = all_terminal && relay::relay_is_terminal_state(child.state);
            }
            // True only before the recipient has started, because first stays null afterwards.
            // From then on a failed lead counts like any other failed child.
            const bool first_failed = first != nullptr && first->state == RelayTransferState::failed;
            // A lead child that finished between two reductions was received all the same.
            if (first != nullptr && first->child_id == child_id
                && (snapshot.state == RelayTransferState::transferring
                    || snapshot.state == RelayTransferState::completed))
                payload.insert(QStringLiteral("bundle_recipient_started"), true);
            payload.insert(QStringLiteral("bundle_safe_state"), relay::relay_bundle_safe_state_to_json(*safe));
            updated->payload_json = compact_json(payload);

            const bool paused = updated->user_paused || updated->state == QueueState::paused;
            // A finalization's text stays while its children confirm their delivery again.
            const bool confirming = updated->safe_error_message == relay_bundle_confirming_delivery_message();
            // A failure replaces any text. Without one, an old error is cleared, unless it is the
            // delivery text of a finalization. A paused row keeps what it shows.
            if (!paused && (any_failed || !confirming))
                updated->safe_error_message = any_failed
                    ? QStringLiteral("One or more Zazuv bundle files need attention.")
                    : QString();
            // The order decides. With an early pause out of the way, children completed, failed
            // and transferring give queued while the third still runs, and failed once it ends. A
            // failed lead fails the bundle at once, even with others running.
            if (paused) {
                updated->state = QueueState::paused;
            } else if (all_completed) {
                // Complete children don't complete the bundle: its row goes back to queued with no
                // end time, leaving the completion to be recorded elsewhere.
                updated->state = QueueState::queued;
                updated->completed_at = 0;
            } else if (all_terminal && any_failed) {
                updated->state = QueueState::failed;
            } else if (first_failed) {
                updated->state = QueueState::failed;
                updated->safe_error_message = QStringLiteral("The first Zazuv bundle file needs attention.");
            } else {
                updated->state = QueueState::queued;
            }
            // A refused write returns before the child is retired, so its result isn't lost and a
            // later pass can offer it again.
            if (!upsert_relay_queue_record(*updated, true, false))
                return;
        }
    }

    const RelayRuntime &runtime = runtime_for(queue_direction(snapshot.direction));
    // Ending is not enough: the transport must also have let go of the transfer before its resume
    // records are removed.
    if (relay::relay_is_terminal_state(snapshot.state) && runtime.transport
        && runtime.transport->is_quiescent(transfer_id)) {
        remove_bundle_child_legacy_resume_records(
            snapshot.direction, transfer_id, child_id, snapshot.server_transfer_id);
        bundle_child_runtimes.remove(transfer_id);
        // Once out of the map, the id would be treated as a single transfer in the next pass.
        // Retiring it makes the pass skip it.
        retired_transfer_ids.insert(transfer_id);
    }
}

// Brings one single or cloud transfer's snapshot into its row, then cleans up after an end or
// saves resume data for a transfer that may go on. It runs again for the same ended transfer, so
// each one-time step has its own guard.
void AgentRelayRuntimeService::Impl::reduce_relay_snapshot(const RelayTransferSnapshot &snapshot)
{
    if (relay_transfer_observer)
        relay_transfer_observer(snapshot);
    const QString transfer_id = snapshot.transfer_id;
    const bool terminal = relay::relay_is_terminal_state(snapshot.state);
    const RelayRuntime &runtime = runtime_for(queue_direction(snapshot.direction));
    // Asks for a later pass. An active timer is left alone, since starting it again would push
    // that pass back.
    const auto follow_up = [this] {
        if (!schedule_follow_up_timer.isActive())
            schedule_follow_up_timer.start();
    };
    // A terminal transfer is reduced only once its transport has let go of it.
    if (terminal && runtime.transport && !runtime.transport->is_quiescent(transfer_id)) {
        follow_up();
        return;
    }
    // The client may no longer know the transfer. The row is then still updated from the snapshot,
    // but the resume and cleanup steps are skipped.
    const auto transfer = runtime.client ? runtime.client->transfer(transfer_id) : nullptr;
    const std::optional<relay::RelayResumeMetadata> metadata
        = transfer ? transfer->resume_metadata() : std::nullopt;

    QString queue_id = relay_queue_id_for_transfer(transfer_id.trimmed());
    const QString server_id = snapshot.server_transfer_id.trimmed();
    // Falls back to the server id when the transfer id isn't indexed. The row found must already
    // name this transfer; otherwise a snapshot from an earlier attempt could overwrite the row of
    // a newer one.
    if (queue_id.isEmpty() && !server_id.isEmpty()) {
        const QString candidate = relay_queue_id_for_server_resume(snapshot.direction, server_id);
        const Record *bound = candidate.isEmpty() ? nullptr : relay_queue_record_by_id(candidate);
        if (bound != nullptr && bound->transfer_id.trimmed() == transfer_id.trimmed())
            queue_id = candidate;
    }
    queue_id = queue_id.trimmed();

    if (const Record *existing = queue_id.isEmpty() ? nullptr : relay_queue_record_by_id(queue_id)) {
        // Changes go into a copy, so that the upsert can compare them with the row still held in
        // memory.
        Record working = *existing;
        // The secret names are copied now because the upsert may overwrite or move the row, and
        // the cleanup below still needs them.
        const QString secret_ref = existing->secret_ref.trimmed();
        QJsonObject payload = json_object_from_compact(working.payload_json);
        const QString single_link_ref = payload.value(QStringLiteral("single_link_secret_ref")).toString().trimmed();
        // A staged file lets its background parent try the hand-off at once.
        const bool staged_now = snapshot.background_upload && snapshot.finalizing
            && !payload.value(QStringLiteral("cloud_payload_staged")).toBool();
        if (staged_now && !working.user_paused && !record_finished(working.state))
            payload.insert(QStringLiteral("cloud_payload_staged"), true);
        if (metadata && cloud_transfer::valid_admission_mode(metadata->relay_admission_mode))
            payload.insert(QStringLiteral("relay_admission_mode"), metadata->relay_admission_mode);
        working.payload_json = compact_json(payload);
        working.transfer_id = snapshot.transfer_id;
        // A snapshot without a server id keeps the resume id the row already has, so the link to
        // the server's transfer isn't lost.
        if (!server_id.isEmpty())
            working.resume_id = server_id;
        working.safe_error_message = snapshot.safe_error_message;

        const qint64 now = now_seconds();
        if (snapshot.state == RelayTransferState::failed) {
            // A setting below 2 becomes a single attempt: 0 and 1 both give 1, while 4 stays 4.
            // Without a resolver the count is 5.
            const int configured = endpoint_resolver != nullptr
                ? endpoint_resolver->config().relay_resume_retry_attempts
                : 5;
            DesktopRelayResumeQueuePolicy policy;
            policy.max_attempts = configured >= 2 ? configured : 1;
            policy.base_delay_seconds = kRetryBaseDelaySeconds;
            policy.persistent_backoff = true;
            policy.max_delay_seconds = kRetryMaxDelaySeconds;
            policy.jitter_seconds = kRetryJitterSeconds;
            // A cloud file with a stored checkpoint goes on from it after a network failure.
            policy.retry_network_failures
                = cloud_checkpoint_available(working, json_object_from_compact(working.payload_json));
            // The policy returns the whole row to store, whether it schedules a retry or not, so
            // later steps must read working and not the snapshot.
            const auto decision = desktop_relay_resume_queue_record_for_failed_snapshot(
                working, snapshot, metadata, policy, now, [this] { return clock->random_u32(); });
            working = decision.record;
            if (decision.retry_scheduled)
                VF_LOG_WARNING("desktop_agent relay resume_retry_scheduled queue_fp={} transfer_fp={} "
                               "server_transfer_fp={} attempt={} max_attempts={} next_attempt_at={} error={}",
                    diagnostic_fingerprint(queue_id), diagnostic_fingerprint(transfer_id),
                    diagnostic_fingerprint(server_id), working.retry_count, policy.max_attempts,
                    working.next_attempt_at, diagnostic_text(working.safe_error_message));
        } else {
            apply_transfer_state(working, snapshot.state, now);
            // The finished size is the reported total, or the larger counter if the total is
            // unknown: total 0, sent 700 and uploaded 900 gives 900.
            if (working.state == QueueState::completed)
                working.payload_json = desktop_transfer_queue_payload_with_finished_bytes(
                    working.payload_json,
                    snapshot.bytes_total > 0 ? snapshot.bytes_total
                                             : std::max(snapshot.bytes_sent, snapshot.uploaded_bytes));
        }
        // Copied before the upsert, which can overwrite the row that existing points to.
        const QueueState state_before = existing->state;
        const bool accepted = upsert_relay_queue_record(working, true, false);
        if (accepted && staged_now) {
            // The row is looked up again, as the upsert may have merged duplicates or adopted a
            // stored version.
            if (const Record *stored = relay_queue_record_by_id(queue_id))
                update_cloud_parent_after_child(*stored, snapshot.state);
        }
        // A cloud file's end moves its parent along, once per end it reports.
        if (accepted && terminal && Adapter::is_cloud_backed(payload)) {
            const Record *stored = relay_queue_record_by_id(queue_id);
            // A failure is reported when it changed the row's state, so seeing failed over failed
            // again stays silent. Completed and cancelled are reported until the transfer is in
            // terminal_cleanup_done.
            const bool reported = snapshot.state == RelayTransferState::failed
                ? stored != nullptr && stored->state != state_before
                : !terminal_cleanup_done.contains(transfer_id);
            if (stored != nullptr && reported)
                update_cloud_parent_after_child(*stored, snapshot.state);
        }
        // An end whose row was not accepted is tried again later, and the method returns before
        // any resume data or partial file is removed.
        if (terminal && !accepted) {
            follow_up();
        } else if (completed_or_cancelled(snapshot.state) && !terminal_cleanup_done.contains(transfer_id)) {
            if (snapshot.state == RelayTransferState::completed)
                agent_test_crash_point("relay.terminal.saved");
            // Handed over once: later runs meet the transfer in terminal_cleanup_done.
            const Record *stored = relay_queue_record_by_id(queue_id);
            // Cloud-backed rows keep their reservation and main secret here. The single-link
            // secret below is cleaned up for either kind of row.
            if (stored != nullptr && !Adapter::is_cloud_backed(json_object_from_compact(stored->payload_json))) {
                enqueue_pending_dero_zaru_release(*stored);
                if (!secret_ref.isEmpty())
                    clean_up_secrets({secret_ref}, QStringLiteral("relay-terminal-secret-cleanup"));
            }
            if (!single_link_ref.isEmpty())
                clean_up_secrets({single_link_ref}, QStringLiteral("relay-terminal-single-link-cleanup"));
        }
        if (terminal && !accepted)
            return;
    }
    if (!transfer)
        return;

    // A refused receive is treated as an end only if its row has a partial file of its own. Other
    // refused receives go on to the resume step below.
    const bool single_receive_refused = receive_refused_for_good(snapshot) && [&] {
        const Record *record = relay_queue_record_by_id(relay_queue_id_for_transfer(transfer_id));
        return record != nullptr && !relay_queue_destination_partial(*record).isEmpty();
    }();
    if (completed_or_cancelled(snapshot.state) || single_receive_refused) {
        const Record *record = relay_queue_record_by_id(relay_queue_id_for_transfer(transfer_id));
        // For cloud files the end is only noted; their resume persistence and partial file are not
        // touched here.
        if (record != nullptr && Adapter::is_cloud_backed(json_object_from_compact(record->payload_json))) {
            terminal_cleanup_done.insert(transfer_id);
            return;
        }
        if (terminal_cleanup_done.contains(transfer_id))
            return;
        // The resume key comes from the live metadata, then from the remembered binding, then from
        // the server id, because not every ended transfer still has metadata.
        QString key = metadata ? metadata->transfer_id.trimmed() : QString();
        if (key.isEmpty())
            key = state.resume_transfer_ids.value(transfer_id).trimmed();
        if (key.isEmpty())
            key = server_id;
        // If the resume data can't be removed, the transfer isn't marked done and a later pass
        // tries again. The partial file stays until then.
        if (!key.isEmpty() && !cleanup_relay_resume_persistence(snapshot.direction, key)) {
            follow_up();
            return;
        }
        // Looked up afresh instead of carrying the earlier pointer across the cleanup call.
        record = relay_queue_record_by_id(relay_queue_id_for_transfer(transfer_id));
        if (record != nullptr) {
            const QString partial = relay_queue_destination_partial(*record);
            if (!partial.isEmpty())
                clean_up_files({partial}, QStringLiteral("relay-terminal-artifact-cleanup"));
        }
        // Marked done before the bindings go, since a later pass can still meet this snapshot and
        // must not repeat the cleanup.
        terminal_cleanup_done.insert(transfer_id);
        state.resume_transfer_ids.remove(transfer_id);
        state.resume_fingerprints.remove(transfer_id);
        state.pending_receive_keys.remove(transfer_id);
        return;
    }
    // Reached by live transfers and by failures that may resume. Cloud-backed rows are left out
    // because their checkpoints are saved in the row itself.
    if (metadata && !metadata->transfer_id.trimmed().isEmpty()) {
        const Record *record = queue_id.isEmpty() ? nullptr : relay_queue_record_by_id(queue_id);
        if (record == nullptr || !Adapter::is_cloud_backed(json_object_from_compact(record->payload_json)))
            persist_relay_resume_persistence(snapshot, *metadata);
    }
}

// Files each cloud child's snapshot under its parent's queue id and its own file id, and hides it
// from the published list.
void AgentRelayRuntimeService::Impl::index_cloud_child_snapshots(
    const QList<RelayTransferSnapshot> &working, QSet<QString> &hidden)
{
    for (const RelayTransferSnapshot &snapshot : working) {
        const Record *record = relay_queue_record_by_id(relay_queue_id_for_transfer(snapshot.transfer_id.trimmed()).trimmed());
        if (record == nullptr)
            continue;
        const QJsonObject payload = json_object_from_compact(record->payload_json);
        if (payload.value(QStringLiteral("cloud_parent_transfer_id")).toString().isEmpty())
            continue;
        const Record *parent = cloud_parent_of(*record);
        // A child whose parent row can't be found stays visible, so its transfer doesn't vanish
        // from the list.
        if (parent == nullptr)
            continue;
        child_snapshots[parent->queue_id].insert(
            payload.value(QStringLiteral("cloud")).toObject().value(QStringLiteral("file_id")).toString(), snapshot);
        hidden.insert(snapshot.transfer_id);
    }
}

} // namespace vorlen::desktop::agent_detail
