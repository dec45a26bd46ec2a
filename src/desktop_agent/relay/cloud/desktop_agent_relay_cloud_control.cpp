// The user's control of a cloud parent: pause and resume of the parent with its children, and
// one failed file tried again. Every change is one compare-and-save of the rows just read, so
// a worker connection that changed a row meanwhile wins.

#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_worker_service.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_client.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/transfers/desktop_transfer_queue_transitions.h"

#include <QScopeGuard>

namespace vorlen::desktop::agent_detail {

namespace {

using Adapter = desktop_agent::CloudRelayQueueAdapter;
using QueueState = DesktopTransferQueueState;

// Bounds the read-and-save loops of pause and resume when other writers keep changing the rows.
constexpr int kCloudControlAttempts = 8;
// Only another writer's change is read again; any other failure of the save ends the tries.
const QString kQueueChanged = QStringLiteral("Transfer queue changed while applying batch control");

// Pausing counts a failed row as ended and leaves it alone. Resuming uses completed_or_cancelled
// instead, so that failed files get another attempt.
bool terminal(QueueState state)
{
    return state == QueueState::completed || state == QueueState::failed || state == QueueState::cancelled;
}

bool completed_or_cancelled(QueueState state)
{
    return state == QueueState::completed || state == QueueState::cancelled;
}

// The children of a cloud parent among the stored rows, in store order.
std::vector<DesktopTransferQueueRecord> cloud_family(const DesktopTransferQueueRecord &parent,
                                                     const std::vector<DesktopTransferQueueRecord> &rows)
{
    std::vector<DesktopTransferQueueRecord> children;
    for (const DesktopTransferQueueRecord &row : rows) {
        // A child carries the parent's transfer id as its batch id and shares its product,
        // direction and workspace. The payload is parsed last, only for rows that passed the
        // cheaper tests.
        if (row.queue_id == parent.queue_id || row.batch_id != parent.transfer_id
            || row.product != DesktopTransferQueueProduct::relay || parent.product != DesktopTransferQueueProduct::relay
            || row.direction != parent.direction || row.workspace_id != parent.workspace_id
            || !Adapter::is_cloud_backed(json_object_from_compact(row.payload_json)))
            continue;
        children.push_back(row);
    }
    return children;
}

// The result points into rows and is valid only as long as that vector is left unchanged.
const DesktopTransferQueueRecord *stored_row(const std::vector<DesktopTransferQueueRecord> &rows, const QString &queue_id)
{
    for (const DesktopTransferQueueRecord &row : rows)
        if (row.queue_id == queue_id)
            return &row;
    return nullptr;
}

} // namespace

// Stores the pause first, then pauses the running transfers, then updates the records in memory. A
// failed save therefore leaves the transfers running and the memory as it was.
bool AgentRelayRuntimeService::Impl::pause_cloud_parent_record(const QString &queue_id)
{
    const Record *found = relay_queue_record_by_id(queue_id.trimmed());
    if (found == nullptr || terminal(found->state) || !state_store_open())
        return false;
    // Copied because found points into the live records; from here on the stored rows are what
    // counts.
    const QString id = found->queue_id;
    QString error;
    std::vector<Record> saved;
    for (int attempt = 0; attempt < kCloudControlAttempts; ++attempt) {
        error.clear();
        const std::vector<Record> rows = state_store->transfer_queue_records(&error);
        if (!error.isEmpty())
            break;
        const Record *parent = stored_row(rows, id);
        // The parent may have ended since the check in memory, or between two tries.
        if (parent == nullptr || terminal(parent->state)) {
            error = QStringLiteral("Cloud transfer is no longer active.");
            break;
        }
        // Children come first and the parent last, an order that saved.back() relies on below. Of
        // five files with two completed, the list holds the three active ones and the parent, four
        // rows.
        std::vector<Record> expected;
        for (const Record &child : cloud_family(*parent, rows))
            if (!terminal(child.state))
                expected.push_back(child);
        expected.push_back(*parent);
        std::vector<Record> replacement = expected;
        for (Record &row : replacement) {
            row.user_paused = true;
            row.state = QueueState::paused;
        }
        if (state_store->compare_and_save_transfer_queue_records(expected, replacement, &error)) {
            saved = std::move(replacement);
            break;
        }
        // Compared by text, so the constant must equal the message of the store, or a concurrent
        // change would end the tries at once.
        if (error != kQueueChanged)
            break;
    }
    // The parent is part of each successful save, so an empty list can only mean failure.
    if (saved.empty()) {
        state.error = fallback_error(error, QStringLiteral("Could not save cloud pause."));
        return false;
    }
    if (relay::RelayClient *client = client_for(saved.back().direction)) {
        // The parent's own id is skipped, and a child without a transfer id has nothing running to
        // pause.
        for (const Record &row : saved)
            if (row.queue_id != id && !row.transfer_id.trimmed().isEmpty())
                (void)client->pause_transfer(row.transfer_id.trimmed());
    }
    for (const Record &row : saved)
        upsert_relay_queue_record(row, false, false);
    refresh_relay_state();
    return true;
}

// For a background upload the service is asked first, as the file may have finished already. Then
// the unfinished children and the parent are reset in one save, the old transfers are retired, and
// the queue is scheduled again.
bool AgentRelayRuntimeService::Impl::resume_cloud_parent_record(const QString &queue_id)
{
    const Record *found = relay_queue_record_by_id(queue_id.trimmed());
    if (found == nullptr || completed_or_cancelled(found->state) || AgentRelayWorkerService::bundle_work_stopped(*found)
        || !state_store_open())
        return false;
    // A full copy: the processing below can change the live record, and the later checks need the
    // values this resume began with.
    const Record began = *found;
    const QString id = began.queue_id;
    const QString parent_transfer = began.transfer_id;
    // A second resume of the same parent is refused while the first is still at work.
    if (resumes_in_progress.contains(parent_transfer))
        return false;
    resumes_in_progress.insert(parent_transfer);
    // Removes the mark on each early return as well; without it one failed resume would block the
    // later ones.
    const auto done = qScopeGuard([this, parent_transfer] { resumes_in_progress.remove(parent_transfer); });

    // The generation, account and server address are noted so that a switch during the call can be
    // noticed before anything is written for the wrong context.
    const qint64 generation = queue_generation;
    const QString account = active_account_id().trimmed();
    const QUrl api = active_api_base_url();
    const auto context_current = [&] {
        return state_store_open() && queue_generation == generation && active_account_id().trimmed() == account
            && active_api_base_url() == api;
    };
    // The state and the pause flag are compared too: if a pause or a worker changed the row after
    // this resume began, that change stands and the resume gives up.
    const auto matches = [&](const Record &stored) {
        return stored.transfer_id == began.transfer_id && stored.secret_ref == began.secret_ref
            && stored.workspace_id == began.workspace_id && stored.direction == began.direction
            && stored.state == began.state && stored.user_paused == began.user_paused && context_current()
            && !AgentRelayWorkerService::bundle_work_stopped(stored);
    };

    bool repair = false;
    if (json_object_from_compact(began.payload_json).value(QStringLiteral("cloud_background_upload")).toBool()) {
        // Has to run before the progress is looked at below, so that the decision to repair rests
        // on what it leaves there.
        process_cloud_background_parent(id, true);
        if (!context_current())
            return false;
        const std::optional<Record> stored = state_store->transfer_queue_record(id);
        // The state is not compared yet, because a row that has just completed is a good outcome
        // and is handled next.
        if (!stored || stored->secret_ref != began.secret_ref || stored->transfer_id != began.transfer_id)
            return false;
        // It finished while the service was asked: nothing is left to resume.
        if (stored->state == QueueState::completed)
            return true;
        if (!matches(*stored))
            return false;
        const std::shared_ptr<CloudBackgroundProgress> progress = cloud_background_progress.value(id);
        // Repair is chosen only when progress is known and either the staged data cannot be
        // recovered or the last status asks for attention. Otherwise the upload resumes with what
        // is already staged.
        if (progress && progress->progress_known
            && (progress->staging_recovery_unavailable
                || progress->last_progress.value(QStringLiteral("status")).toString()
                    == QLatin1String("attention_required"))) {
            // The finalization and seal marks are taken back so that both steps can happen again,
            // and a handoff time of 0 leaves nothing to wait for.
            progress->repair_requested = true;
            progress->finalization_started = false;
            progress->seal_sent = false;
            progress->staging_recovery_unavailable = false;
            progress->next_handoff_at_ms = 0;
            progress->message.clear();
            repair = true;
        }
    }

    QString error;
    std::vector<Record> old_children;
    std::vector<Record> saved;
    for (int attempt = 0; attempt < kCloudControlAttempts; ++attempt) {
        error.clear();
        const std::vector<Record> rows = state_store->transfer_queue_records(&error);
        if (!error.isEmpty())
            break;
        const Record *parent = stored_row(rows, id);
        // Leaves without setting an error: the row is no longer the one this resume was asked for.
        if (parent == nullptr || !matches(*parent) || completed_or_cancelled(parent->state))
            return false;
        std::vector<Record> expected;
        for (const Record &child : cloud_family(*parent, rows))
            if (!completed_or_cancelled(child.state))
                expected.push_back(child);
        std::vector<Record> replacement;
        for (const Record &child : expected) {
            Record next = desktop_relay_resume_queue_record_for_manual_retry(child);
            if (repair) {
                QJsonObject payload = json_object_from_compact(next.payload_json);
                // A repair must not count the earlier staging as done, so the mark is taken off
                // each child that is resumed.
                payload.remove(QStringLiteral("cloud_payload_staged"));
                next.payload_json = compact_json(payload);
            }
            // The new attempt must not carry the id of the old one. The parent is not cleared in
            // this way, since its children are found through its transfer id.
            next.transfer_id.clear();
            replacement.push_back(std::move(next));
        }
        // The parent goes last in both lists, so that each replacement stands at the position of
        // the row it replaces.
        expected.push_back(*parent);
        replacement.push_back(desktop_relay_resume_queue_record_for_manual_retry(*parent));
        if (state_store->compare_and_save_transfer_queue_records(expected, replacement, &error)) {
            // Taken from expected without its last entry, the parent, because the replacements no
            // longer hold the old transfer ids.
            old_children.assign(expected.begin(), expected.end() - 1);
            saved = std::move(replacement);
            break;
        }
        if (error != kQueueChanged)
            break;
    }
    if (saved.empty()) {
        state.error = fallback_error(error, QStringLiteral("Could not save cloud resume."));
        return false;
    }
    // The old runtimes of the children must not report over the attempts that replace them.
    if (relay::RelayClient *client = client_for(saved.back().direction)) {
        for (const Record &child : old_children) {
            const QString transfer_id = child.transfer_id.trimmed();
            if (transfer_id.isEmpty())
                continue;
            // Both sets are filled before the cancel, so a report caused by it already finds the
            // id retired. A child that ran as "t1" is stored with an empty id, while "t1" is
            // retired and then cancelled.
            retired_transfer_ids.insert(transfer_id);
            retiring_runtime_ids_by_queue[child.queue_id].insert(transfer_id);
            (void)client->cancel_transfer(transfer_id);
        }
    }
    for (const Record &row : saved)
        upsert_relay_queue_record(row, false, false);
    restore_relay_queue_records(id);
    // Lifted here, before the refresh and the scheduling, so that neither finds the parent marked
    // as resuming. The guard's later removal then does nothing.
    resumes_in_progress.remove(parent_transfer);
    refresh_relay_state();
    schedule_relay_queue();
    return true;
}

// Puts one failed file back in the queue and sets its parent running again, leaving the other
// files as they are. The child_id is the file id inside the child's "cloud" object, not a queue
// id.
bool AgentRelayRuntimeService::Impl::retry_cloud_parent_child(const Record &parent, const QString &child_id)
{
    if (AgentRelayWorkerService::bundle_work_stopped(parent) || !state_store_open())
        return false;
    QString error;
    // Read again instead of using the argument, because the compare-and-save needs the parent
    // exactly as stored.
    const std::optional<Record> stored_parent = state_store->transfer_queue_record(parent.queue_id, &error);
    const std::vector<Record> rows = state_store->transfer_queue_records(&error);
    if (!stored_parent)
        return false;
    // Points into rows, which must stay unchanged until the end, as the old child is still read
    // after the save.
    const Record *child = nullptr;
    for (const Record &row : rows) {
        const QJsonObject payload = json_object_from_compact(row.payload_json);
        // Only a failed row matches, so asking again once the file is queued finds nothing and
        // returns false.
        if (row.direction == parent.direction && row.workspace_id == parent.workspace_id
            && payload.value(QStringLiteral("cloud_parent_transfer_id")).toString() == parent.transfer_id
            && payload.value(QStringLiteral("cloud")).toObject().value(QStringLiteral("file_id")).toString() == child_id
            && row.state == QueueState::failed) {
            child = &row;
            break;
        }
    }
    if (child == nullptr)
        return false;
    Record retried = desktop_relay_resume_queue_record_for_manual_retry(*child);
    retried.transfer_id.clear();
    Record next_parent = *stored_parent;
    QJsonObject payload = json_object_from_compact(next_parent.payload_json);
    auto safe_state
        = relay::relay_bundle_safe_state_from_json(payload.value(QStringLiteral("bundle_safe_state")).toObject());
    // Without a readable bundle state the parent could not show the file as queued, so the retry
    // stops before anything is written.
    if (!safe_state)
        return false;
    // Only the retried file's entry moves. With a completed and b failed, retrying b leaves a
    // completed and b queued.
    for (relay::RelayBundleChildSafeState &entry : safe_state->children)
        if (entry.child_id == child_id)
            entry.state = relay::RelayTransferState::queued;
    payload.insert(QStringLiteral("bundle_safe_state"), relay::relay_bundle_safe_state_to_json(*safe_state));
    next_parent.payload_json = compact_json(payload);
    // The parent may have ended with the failure, so its error text and completion time are
    // cleared along with the state.
    next_parent.state = QueueState::running;
    next_parent.safe_error_message.clear();
    next_parent.completed_at = 0;
    error.clear();
    // Both rows change in one save, so the parent cannot be running with the child still failed.
    // There is a single try here: a change by another writer is reported and left to the user to
    // repeat.
    if (!state_store->compare_and_save_transfer_queue_records({*stored_parent, *child}, {next_parent, retried}, &error)) {
        state.error = error;
        return false;
    }
    // Read from the row as it was, since the retried copy has no transfer id any more.
    const QString old_transfer = child->transfer_id.trimmed();
    if (relay::RelayClient *client = client_for(child->direction); client != nullptr && !old_transfer.isEmpty()) {
        retired_transfer_ids.insert(old_transfer);
        retiring_runtime_ids_by_queue[child->queue_id].insert(old_transfer);
        (void)client->cancel_transfer(old_transfer);
    }
    // Drops the snapshot left by the failed attempt, which would otherwise still stand for this
    // file.
    if (const auto snapshots = child_snapshots.find(parent.queue_id); snapshots != child_snapshots.end())
        snapshots->remove(child_id);
    // The rows are already stored, so this brings the records in memory into line before the
    // refresh and the scheduling use them.
    upsert_relay_queue_record(next_parent, false, false);
    upsert_relay_queue_record(retried, false, false);
    refresh_relay_state();
    schedule_relay_queue();
    return true;
}

} // namespace vorlen::desktop::agent_detail
