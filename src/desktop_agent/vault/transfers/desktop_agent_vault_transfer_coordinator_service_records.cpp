/*
 * Keeps the held rows of vault transfers (resume records, snapshots and queue rows) in step with
 * the stored ones, from admission to removal. Look-ups go through row indexes that must hear of an
 * append or erase as soon as the vector has changed, so rows should be added and removed through
 * the methods here. An admission publishes the resume record, then the snapshot, then the queue
 * row; a removal starts with the stored resume row, so that a refused delete leaves the rest in
 * place. Deletes of ended transfers that the database refuses are remembered and tried again
 * later. The public service methods at the end forward to one shared Impl.
 */
#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_coordinator_service.h"

#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_coordinator_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_lane_pool.h"
#include "desktop_client/transfers/desktop_transfer_secret_ref.h"
#include "desktop_client/secure_store/desktop_vault_upload_key_bundle.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault_sync/vault_sync_agent_bootstrap.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"
#include "native_relay/vault/vault_download_output.h"
#include "native_relay/vault/vault_transfer_worker.h"

#include <QDateTime>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace vorlen::desktop::agent_detail {

namespace {

// A paused or queued row is not finished: a sweep of finished rows leaves it alone, and its path
// stays active for its sync root.
bool is_finished(DesktopTransferQueueState state)
{
    return state == DesktopTransferQueueState::completed || state == DesktopTransferQueueState::failed
        || state == DesktopTransferQueueState::cancelled;
}

// Removes the elements at `positions` (ascending, no repeats) in one pass, keeping the order of
// the rest.
template <typename T>
void erase_positions(std::vector<T> &items, const std::vector<std::size_t> &positions)
{
    // Also guards the `front()` calls below, which are undefined on an empty vector.
    if (positions.empty())
        return;
    std::size_t next = 0;
    // Everything before the first erased position already sits where it belongs. For a b c d e
    // with positions 1 and 3, `kept` starts at 1, c moves to 1, e moves to 2, and the resize to 3
    // leaves a c e.
    std::size_t kept = positions.front();
    for (std::size_t i = positions.front(); i < items.size(); ++i) {
        if (next < positions.size() && positions[next] == i) {
            ++next;
            continue;
        }
        // The first turn of the loop skips an element, so `kept` trails `i` from then on and
        // nothing is moved onto itself.
        items[kept++] = std::move(items[i]);
    }
    items.resize(kept);
}

} // namespace

// What a transfer shows before a worker has reported on it. The state is queued whatever progress
// the record holds, while the bytes and chunks already done are carried over, so a resumed
// transfer does not appear to start from nothing.
vault::VaultTransferSnapshot snapshot_from_resume_record(const DesktopVaultResumeRecord &resume)
{
    vault::VaultTransferSnapshot snapshot;
    snapshot.transfer_id = resume.transfer_id;
    snapshot.direction = resume.direction;
    snapshot.state = vault::VaultTransferState::queued;
    snapshot.file_name = resume.display_name;
    snapshot.local_path = resume.local_path;
    snapshot.vault_id = resume.vault_id;
    snapshot.object_id = resume.object_id;
    snapshot.workspace_id = resume.workspace_id;
    snapshot.parent_object_id = resume.parent_object_id;
    snapshot.search_scope_object_id = resume.search_scope_object_id;
    snapshot.scope_object_id = resume.scope_object_id;
    snapshot.batch_id = resume.batch_id;
    snapshot.relative_path = resume.relative_path;
    snapshot.file_last_modified_ms = resume.file_last_modified_ms;
    snapshot.chunk_size = resume.chunk_size;
    snapshot.source_identity_json = resume.source_identity_json;
    snapshot.authorization_generation = resume.authorization_generation;
    snapshot.bytes_done = resume.bytes_done;
    // A record without a total yet falls back to the file's size: a total of 0 and a file size of
    // 4096 show 4096.
    snapshot.bytes_total = resume.bytes_total > 0 ? resume.bytes_total : resume.file_size;
    snapshot.chunks_done = resume.chunks_done;
    snapshot.chunks_total = resume.chunk_count;
    snapshot.current_block_index = -1;
    snapshot.retry_count = 0;
    snapshot.resume_eligible = resume.resume_eligible;
    snapshot.can_resume = resume.resume_eligible;
    snapshot.auto_resume = resume.auto_resume;
    snapshot.safe_error_message = resume.last_error;
    return snapshot;
}

AgentVaultTransferCoordinatorService::Impl::Impl(Dependencies dependencies)
    : deps(std::move(dependencies))
{
    // A lane holds its running worker, a small upload queued behind it and, until its end is
    // handled, the completed upload that handed the lane on: all three may wait behind a queue
    // control at once. Completions waiting for their drain add to that (`defer_control_event`).
    lane_event_floor = deps.runtime.lane_pool ? 3 * deps.runtime.lane_pool->capacity() : 1;
    // The delivery starts from the same bound: a pool of four lanes gives 12, no pool gives 1.
    control_delivery.lane_bound = lane_event_floor;
}

AgentVaultTransferCoordinatorService::Impl::~Impl()
{
    // The timer and the context belong to the runtime and can outlive this object, so the
    // connection is cut here.
    QObject::disconnect(queue_timer_connection);
}

// Must run once a shared pointer owns this object: in the constructor `weak_from_this` would still
// be empty and each timeout would do nothing. Without a timer or a context nothing is connected,
// and passes come only from direct calls.
void AgentVaultTransferCoordinatorService::Impl::initialize()
{
    if (!deps.runtime.transfer_queue_timer || !deps.runtime_context)
        return;
    // A shared pointer in the handler would keep this object alive through a connection that its
    // own destructor has to cut.
    const std::weak_ptr<Impl> weak = weak_from_this();
    queue_timer_connection = QObject::connect(deps.runtime.transfer_queue_timer, &QTimer::timeout,
                                              deps.runtime_context, [weak] {
                                                  if (const auto self = weak.lock())
                                                      self->schedule();
                                              });
}

// Seconds since the epoch, from the injected clock when there is one, so every time written to a
// row here comes from one source.
qint64 AgentVaultTransferCoordinatorService::Impl::now_seconds() const
{
    return deps.clock_seconds ? deps.clock_seconds() : QDateTime::currentSecsSinceEpoch();
}

// Asked again by each operation that touches the database, since the status can change between
// them. When false, the held rows still change and the stored ones are left alone.
bool AgentVaultTransferCoordinatorService::Impl::state_store_open() const
{
    return deps.state_store_status && deps.state_store_status->state_store_open && deps.state_store;
}

// The key under which a row's resume record, worker and snapshot are looked up. The resume id
// wins: a blank resume id with transfer id "t1" gives "t1". Both may be blank, so callers check
// for an empty key before they use it.
QString AgentVaultTransferCoordinatorService::Impl::transfer_key_of(const DesktopTransferQueueRecord &record)
{
    const QString resume_id = record.resume_id.trimmed();
    return resume_id.isEmpty() ? record.transfer_id.trimmed() : resume_id;
}

// Answers a copy, which stays usable after the row is removed or the vector grows. A change to it
// reaches the held row only through `upsert_queue_record`.
std::optional<DesktopTransferQueueRecord>
AgentVaultTransferCoordinatorService::Impl::queue_record(const QString &queue_id) const
{
    const std::optional<std::size_t> found = queue_row_position(queue_id.trimmed());
    if (!found)
        return std::nullopt;
    return state().vault_records[*found];
}

// Compares with the queue id as stored, which `upsert_queue_record` has trimmed, so the caller
// passes a trimmed id. The position holds only until the rows next change.
std::optional<std::size_t> AgentVaultTransferCoordinatorService::Impl::queue_row_position(const QString &queue_id) const
{
    return queue_row_index.find(state().vault_records, queue_id,
                                [](const DesktopTransferQueueRecord &r) { return QStringView(r.queue_id); });
}

// Snapshots keep their transfer id as it was given, so the row's side is trimmed here; the caller
// trims its own.
std::optional<std::size_t> AgentVaultTransferCoordinatorService::Impl::snapshot_position(const QString &transfer_id) const
{
    return snapshot_row_index.find(state().transfers, transfer_id, [](const vault::VaultTransferSnapshot &s) {
        return QStringView(s.transfer_id).trimmed();
    });
}

// Counts the root's unfinished rows, minus the one of the transfer to leave out. That lets a
// caller ask what else is under way while this transfer's own row has not yet been updated.
int AgentVaultTransferCoordinatorService::Impl::unfinished_sync_rows(const QString &sync_root_id,
                                                                     const QString &leaving_out_transfer_id) const
{
    const QString root = sync_root_id.trimmed();
    if (root.isEmpty())
        return 0;
    int count = unfinished_rows.count(state().vault_records, root);
    const QString id = leaving_out_transfer_id.trimmed();
    if (count == 0 || id.isEmpty())
        return count;
    const std::optional<std::size_t> own = queue_row_position(queue_id_for_transfer(id));
    if (!own)
        return count;
    const DesktopTransferQueueRecord &row = state().vault_records[*own];
    // Taken off only if it was counted. With three unfinished rows, leaving out one of them gives
    // 2; leaving out a transfer that is already completed, or is of another root, still gives 3.
    if (AgentVaultUnfinishedRows::unfinished(row) && vault_sync::sync_root_id_from_batch_id(row.batch_id) == root)
        --count;
    return count;
}

QString AgentVaultTransferCoordinatorService::Impl::queue_id_for_transfer(const QString &transfer_id) const
{
    const QString id = transfer_id.trimmed();
    if (id.isEmpty())
        return QString();
    // This answer is not checked against the rows: `upsert_queue_record` and the removals keep the
    // map in step with them.
    const QString mapped = state().transfer_queue_ids.value(id);
    if (!mapped.isEmpty())
        return mapped;
    // The id that `make_queue_record` builds by default, "vault:t1" for transfer "t1". It counts
    // only if such a row is held, so an unknown transfer gives an empty id.
    const QString candidate = QStringLiteral("vault:%1").arg(id);
    return queue_record(candidate) ? candidate : QString();
}

// Builds a row from a resume record alone. Times are not set here; `upsert_queue_record` fills
// those below 1.
DesktopTransferQueueRecord AgentVaultTransferCoordinatorService::make_queue_record(
    const DesktopVaultResumeRecord &resume, DesktopTransferQueueState state)
{
    DesktopTransferQueueRecord record;
    // Derived from the transfer id, so the same transfer admitted again lands on its old row and
    // does not add a second one.
    record.queue_id = QStringLiteral("vault:%1").arg(resume.transfer_id.trimmed());
    record.product = DesktopTransferQueueProduct::vault;
    record.direction = resume.direction == vault::VaultTransferDirection::download
        ? DesktopTransferQueueDirection::download
        : DesktopTransferQueueDirection::upload;
    record.state = state;
    record.workspace_id = resume.workspace_id;
    record.transfer_id = resume.transfer_id;
    // The same id in both fields, so `transfer_key_of` gives one key whichever it reads.
    record.resume_id = resume.transfer_id;
    record.display_name = resume.display_name;
    record.batch_id = resume.batch_id;
    record.safe_error_message = resume.last_error;
    // A row built as paused counts as paused by the user, which also keeps it from being pruned as
    // a superseded failure should it fail with the flag still set.
    record.user_paused = state == DesktopTransferQueueState::paused;
    return record;
}

DesktopTransferQueueRecord AgentVaultTransferCoordinatorService::Impl::make_queue_record(
    const DesktopVaultResumeRecord &resume, DesktopTransferQueueState state) const
{
    if (deps.build_queue_record)
        return deps.build_queue_record(resume, state);
    // Qualified on purpose: the bare name would find this method again and recurse without end.
    return AgentVaultTransferCoordinatorService::make_queue_record(resume, state);
}

// Keeps one snapshot per trimmed transfer id, which `erase_transfer_snapshot` relies on when it
// erases a single position. A snapshot without an id is dropped.
void AgentVaultTransferCoordinatorService::Impl::upsert_transfer_snapshot(vault::VaultTransferSnapshot snapshot)
{
    const QString id = snapshot.transfer_id.trimmed();
    if (id.isEmpty())
        return;
    auto &snapshots = state().transfers;
    std::size_t at = 0;
    if (const std::optional<std::size_t> found = snapshot_position(id)) {
        at = *found;
        // Replaced in place under the same id, so its position stands and the index need not be
        // told.
        snapshots[at] = std::move(snapshot);
    } else {
        at = snapshots.size();
        snapshots.push_back(std::move(snapshot));
        snapshot_row_index.appended(snapshots, id);
    }
    // Published from the vector, because the parameter has been moved from by now.
    if (deps.publish_transfer_snapshot)
        deps.publish_transfer_snapshot(snapshots[at]);
}

void AgentVaultTransferCoordinatorService::Impl::erase_transfer_snapshot(const QString &transfer_id)
{
    const QString id = transfer_id.trimmed();
    if (id.isEmpty())
        return;
    // One snapshot per id (upsert_transfer_snapshot keeps it so): erased where the index finds it.
    const std::optional<std::size_t> found = snapshot_position(id);
    if (!found)
        return;
    auto &snapshots = state().transfers;
    snapshots.erase(snapshots.begin() + static_cast<std::ptrdiff_t>(*found));
    // The index is given the vector as it is after the erase, together with the position the row
    // had before it.
    snapshot_row_index.erased(snapshots, *found, id);
    // Without this a window keeps the last state it heard of: a failed or paused sync row it
    // still counts would keep the sync's progress shown after the agent let the row go.
    if (deps.publish_transfer_removal)
        deps.publish_transfer_removal(id);
}

bool AgentVaultTransferCoordinatorService::Impl::prune_completed_sync_record(const QString &transfer_id,
                                                                             QString *stored_removal_owed)
{
    const QString key = transfer_id.trimmed();
    // A clean-up still owed keeps the row: its resume record would count as active without it.
    if (key.isEmpty() || state().resume_records.contains(key) || resume_cleanups_pending.contains(key))
        return false;
    const QString queue_id = queue_id_for_transfer(key);
    const std::optional<DesktopTransferQueueRecord> record = queue_record(queue_id);
    // Only a completed row of a sync batch is pruned. A failed or cancelled one, or an upload the
    // user started, keeps its row and snapshot.
    if (!record || record->state != DesktopTransferQueueState::completed
        || !vault_batch_id_is_sync_batch(record->batch_id))
        return false;
    erase_transfer_snapshot(key);
    // Its failures were resolved when it left the failed state.
    remove_queue_record(record->queue_id, !stored_removal_owed, false);
    // `record` is a copy, so its id can still be read although the row is gone. The stored row was
    // left untouched above, and the caller deletes it under this id.
    if (stored_removal_owed)
        *stored_removal_owed = record->queue_id.trimmed();
    return true;
}

QStringList AgentVaultTransferCoordinatorService::Impl::prune_completed_sync_records(const QStringList &transfer_ids)
{
    AgentVaultState &s = state();
    // Chosen as one by one would choose them; then each vector is compacted once, where erasing
    // the rows one at a time moved every row after each.
    std::vector<std::size_t> queue_positions;
    std::vector<std::size_t> snapshot_positions;
    QSet<QString> chosen_rows;
    // All positions are gathered before either vector changes, since the first erase would shift
    // those found after it.
    for (const QString &transfer_id : transfer_ids) {
        const QString key = transfer_id.trimmed();
        if (key.isEmpty() || s.resume_records.contains(key) || resume_cleanups_pending.contains(key))
            continue;
        const std::optional<std::size_t> position = queue_row_position(queue_id_for_transfer(key));
        if (!position)
            continue;
        const DesktopTransferQueueRecord &record = s.vault_records[*position];
        // Two of the given ids can lead to one row, for example its transfer id and its resume id.
        // Taken twice, its position would break the no-repeats rule of `erase_positions`.
        if (record.state != DesktopTransferQueueState::completed || !vault_batch_id_is_sync_batch(record.batch_id)
            || chosen_rows.contains(record.queue_id))
            continue;
        chosen_rows.insert(record.queue_id);
        queue_positions.push_back(*position);
        // A row without a snapshot is still pruned; there is just nothing to erase on that side.
        if (const std::optional<std::size_t> snapshot = snapshot_position(key))
            snapshot_positions.push_back(*snapshot);
    }
    QStringList removed_ids;
    if (queue_positions.empty())
        return removed_ids;

    // The ids come in the caller's order, while `erase_positions` needs ascending positions
    // without repeats. Positions 7, 2, 7 become 2, 7.
    std::sort(snapshot_positions.begin(), snapshot_positions.end());
    snapshot_positions.erase(std::unique(snapshot_positions.begin(), snapshot_positions.end()), snapshot_positions.end());
    QStringList snapshot_keys;
    {
        auto &snapshots = s.transfers;
        // Read before the erase, while the positions still point at these snapshots. The index and
        // the removal notices need the ids afterwards.
        for (const std::size_t at : snapshot_positions)
            snapshot_keys << snapshots[at].transfer_id.trimmed();
        erase_positions(snapshots, snapshot_positions);
        snapshot_row_index.erased(snapshots, snapshot_positions, snapshot_keys);
    }

    // Sorting is enough here: `chosen_rows` has already kept repeats out.
    std::sort(queue_positions.begin(), queue_positions.end());
    std::vector<DesktopTransferQueueRecord> removed;
    QStringList queue_keys;
    {
        auto &rows = s.vault_records;
        removed.reserve(queue_positions.size());
        for (const std::size_t at : queue_positions) {
            // Copied out first, as the counts, the id map, the fences and the notices below all
            // need the rows after they are erased.
            removed.push_back(rows[at]);
            queue_keys << rows[at].queue_id;
        }
        erase_positions(rows, queue_positions);
        queue_row_index.erased(rows, queue_positions, queue_keys);
        unfinished_rows.erased(rows, removed);
    }
    // One walk over the order for all rows, where `remove_queue_record` would walk it once for
    // each.
    s.transfer_queue_order.removeIf([&](const QString &id) { return chosen_rows.contains(id); });
    for (const DesktopTransferQueueRecord &record : removed) {
        s.transfer_queue_ids.remove(record.transfer_id.trimmed());
        s.transfer_queue_ids.remove(record.resume_id.trimmed());
        committed_batch_cancel_fences.remove(transfer_key_of(record));
        removed_ids << record.queue_id.trimmed();
    }
    // Told only once rows, indexes and maps agree, so a listener that looks a row up finds it
    // gone.
    if (deps.publish_transfer_removal) {
        for (const QString &id : snapshot_keys)
            deps.publish_transfer_removal(id);
    }
    if (deps.publish_queue_removal) {
        for (const DesktopTransferQueueRecord &record : removed)
            deps.publish_queue_removal(record.queue_id.trimmed());
    }
    return removed_ids;
}

// Takes admitted records into the held state and announces them. Nothing of the new records is
// written here (`persist` is false), so their rows must already be stored by the caller.
void AgentVaultTransferCoordinatorService::Impl::publish_durable_admission(
    const std::vector<DesktopVaultResumeRecord> &resumes,
    const std::vector<DesktopTransferQueueRecord> &queue_records)
{
    // Goes first, so that an older failed transfer has left the held rows and the listeners before
    // the one that replaces it appears.
    prune_failed_sync_records_superseded_by(resumes);
    for (const DesktopVaultResumeRecord &resume : resumes) {
        // Inserted before the queue rows, because `upsert_queue_record` looks up the resume record
        // when it reports a failed row to the sync observer.
        state().resume_records.insert(resume.transfer_id, resume);
        upsert_transfer_snapshot(snapshot_from_resume_record(resume));
    }
    for (const DesktopTransferQueueRecord &record : queue_records)
        upsert_queue_record(record, false, true);
}

void AgentVaultTransferCoordinatorService::Impl::save_queue_record(const DesktopTransferQueueRecord &record)
{
    if (!state_store_open())
        return;
    QString error;
    if (!deps.state_store->save_transfer_queue_record(record, &error))
        VF_LOG_WARNING("desktop_agent vault queue_save_failed queue_fp={} error={}",
                       diagnostic_fingerprint(record.queue_id, 12), error);
}

// Replaces the row with the same queue id or appends a new one, moves it to the end of the queue
// order, then stores and announces it. The whole row is replaced: a field the caller leaves unset
// is not kept from the old one.
void AgentVaultTransferCoordinatorService::Impl::upsert_queue_record(DesktopTransferQueueRecord record,
                                                                     bool persist, bool notify_sync)
{
    record.queue_id = record.queue_id.trimmed();
    if (record.queue_id.isEmpty())
        return;
    record.product = DesktopTransferQueueProduct::vault;
    const qint64 now = now_seconds();
    // The old row's time is not looked up, so a caller that updates a row passes on its creation
    // time; otherwise the row counts as created now.
    if (record.created_at < 1)
        record.created_at = now;
    // A row that is only being held keeps its stored time. An `updated_at` of 500 stays 500
    // without `persist` and becomes the current time with it.
    if (persist || record.updated_at < 1)
        record.updated_at = now;

    AgentVaultState &s = state();
    bool leaves_failed = false;
    const std::optional<std::size_t> position = queue_row_position(record.queue_id);
    if (position) {
        DesktopTransferQueueRecord &found = s.vault_records[*position];
        // Worked out now, because the assignment below overwrites the old state.
        leaves_failed = found.state == DesktopTransferQueueState::failed
            && record.state != DesktopTransferQueueState::failed;
        // The update may carry other ids. Left in the map, the old ones would still lead to this
        // row.
        s.transfer_queue_ids.remove(found.transfer_id.trimmed());
        s.transfer_queue_ids.remove(found.resume_id.trimmed());
        // Needs the old row and the new one, so it comes before the assignment.
        unfinished_rows.replaced(s.vault_records, found, record);
        found = record;
    } else {
        s.vault_records.push_back(record);
        queue_row_index.appended(s.vault_records, record.queue_id);
        unfinished_rows.appended(s.vault_records, record);
    }
    // The order holds each id once (this and the removal are its only writers), and a row being
    // updated was mostly moved to the end a moment ago: searched from the end, not over every id.
    const qsizetype at = position ? s.transfer_queue_order.lastIndexOf(record.queue_id) : -1;
    if (at >= 0)
        s.transfer_queue_order.removeAt(at);
    else
        s.transfer_queue_order.removeAll(record.queue_id);
    // An updated row joins the end like a new one: an order of a, b, c becomes b, c, a after an
    // update of a.
    s.transfer_queue_order.append(record.queue_id);
    for (const QString &id : {record.transfer_id.trimmed(), record.resume_id.trimmed()}) {
        if (!id.isEmpty())
            s.transfer_queue_ids.insert(id, record.queue_id);
    }

    // The held row is already in place, so a refused save costs only the stored copy and the
    // notices below still go out.
    if (persist)
        save_queue_record(record);
    // Resolved only on the step out of the failed state; an update between two other states has no
    // failure to clear.
    if (notify_sync && leaves_failed && sync_observer)
        sync_observer->resolve_queue_conditions(record);
    if (deps.publish_queue_record)
        deps.publish_queue_record(record);
    if (notify_sync && record.state == DesktopTransferQueueState::failed && sync_observer) {
        // The observer gets null when no resume record is held. Otherwise the pointer leads into
        // the hash and is good only while the hash stays unchanged.
        const auto resume = s.resume_records.constFind(transfer_key_of(record));
        sync_observer->upsert_failed_queue_condition(record,
                                                     resume == s.resume_records.constEnd() ? nullptr : &*resume);
    }
}

// Works for an id without a held row too: the order is cleaned, the stored row is deleted if
// asked, and the removal is announced. A listener or the database may still know a row that is no
// longer held here.
void AgentVaultTransferCoordinatorService::Impl::remove_queue_record(const QString &queue_id, bool persist,
                                                                     bool notify_sync)
{
    const QString id = queue_id.trimmed();
    if (id.isEmpty())
        return;
    AgentVaultState &s = state();
    std::optional<DesktopTransferQueueRecord> removed;
    if (const std::optional<std::size_t> position = queue_row_position(id)) {
        const auto found = s.vault_records.begin() + static_cast<std::ptrdiff_t>(*position);
        // Copied before the erase, which ends the iterator; the fence, the counts and the observer
        // need the row afterwards.
        removed = *found;
        s.transfer_queue_ids.remove(found->transfer_id.trimmed());
        s.transfer_queue_ids.remove(found->resume_id.trimmed());
        s.vault_records.erase(found);
        queue_row_index.erased(s.vault_records, *position, id);
        unfinished_rows.erased(s.vault_records, *removed);
    }
    s.transfer_queue_order.removeAll(id);
    // The fence is kept by transfer key, not by queue id, so it can be lifted only when the row
    // was found.
    if (removed)
        committed_batch_cancel_fences.remove(transfer_key_of(*removed));
    if (persist)
        remove_stored_queue_row(id);
    if (notify_sync && removed && sync_observer)
        sync_observer->resolve_queue_conditions(*removed);
    if (deps.publish_queue_removal)
        deps.publish_queue_removal(id);
}

void AgentVaultTransferCoordinatorService::Impl::remove_stored_queue_row(const QString &queue_id)
{
    const QString id = queue_id.trimmed();
    if (id.isEmpty() || !state_store_open())
        return;
    QString error;
    if (deps.state_store->remove_transfer_queue_record(id, &error)) {
        // A delete that succeeds also settles one owed from an earlier refusal.
        stored_queue_removals_pending.remove(id);
        return;
    }
    stored_queue_removals_pending.insert(id);
    VF_LOG_WARNING("desktop_agent vault queue_row_remove_failed queue_fp={} error={}",
                   diagnostic_fingerprint(id, 12), diagnostic_text(error));
    // Makes sure passes keep coming to try the delete again, even if nothing else is queued.
    start_queue_timer();
}

void AgentVaultTransferCoordinatorService::Impl::retry_stored_queue_removals()
{
    if (stored_queue_removals_pending.isEmpty() || !state_store_open())
        return;
    // The loop takes ids out of the set, so it walks a copy. An id whose delete is refused again
    // stays owed and is not logged a second time.
    const QSet<QString> pending = stored_queue_removals_pending;
    for (const QString &id : pending) {
        // A row admitted again under the same id is no longer ours to delete.
        if (queue_record(id))
            stored_queue_removals_pending.remove(id);
        else if (deps.state_store->remove_transfer_queue_record(id, nullptr))
            stored_queue_removals_pending.remove(id);
    }
}

// Deletes the stored rows first, then the held record, and lets go of secrets and partial files
// last. A false answer (blank id or refused delete) means that nothing held was changed, so the
// caller can try again.
bool AgentVaultTransferCoordinatorService::Impl::remove_resume_record_and_secrets(const QString &transfer_id,
                                                                                  bool remove_partial_download)
{
    const QString id = transfer_id.trimmed();
    if (id.isEmpty())
        return false;
    AgentVaultState &s = state();
    // Without a held record the delete still runs on the id alone, which reaches a stored row that
    // this process never took in.
    DesktopVaultResumeRecord record;
    const auto held = s.resume_records.constFind(id);
    if (held != s.resume_records.constEnd())
        record = *held;
    else
        record.transfer_id = id;

    QStringList keys;
    if (state_store_open()) {
        std::vector<DesktopVaultResumeRecord> removed;
        QString error;
        // A row we hold needs only its stored references back; one we do not is read whole.
        const SqliteDesktopStateStore::ResumeReadBack read_back
            = held != s.resume_records.constEnd() ? SqliteDesktopStateStore::ResumeReadBack::references
                                                  : SqliteDesktopStateStore::ResumeReadBack::whole_row;
        if (!deps.state_store->remove_vault_resume_records_and_upload_key_bundle_entries(
                {record}, &removed, &keys, &error, read_back)) {
            VF_LOG_WARNING("desktop_agent vault resume_cleanup_failed transfer_fp={} error={}",
                           diagnostic_fingerprint(id, 12), error);
            return false;
        }
        // Where the store hands a row back, the direction and the path used below come from it.
        if (!removed.empty())
            record = removed.front();
    } else if (deps.secure_store) {
        // With no open store to collect the references, they are taken from the held record alone.
        keys = desktop_vault_resume_secret_items(record).items;
    }
    // Only after the database has agreed: dropped earlier, a refused delete would leave a stored
    // row that nothing held points to.
    s.resume_records.remove(id);
    unsaved_runs_started.remove(id);
    keys.removeAll(QString());
    QStringList partial_files;
    // A partial file belongs to a download, and its name is made from the target path and the
    // transfer id, so a blank path gives nothing to remove.
    if (remove_partial_download && record.direction == vault::VaultTransferDirection::download
        && !record.local_path.trimmed().isEmpty())
        partial_files << vault::vault_partial_download_path(record.local_path, id);
    // Captures copies of the callbacks and lists, since it may run only after the write group has
    // committed, when this call's locals are gone.
    auto let_go = [secrets = deps.queue_secret_removals, files = deps.queue_file_removals, keys, partial_files] {
        if (!keys.isEmpty() && secrets)
            secrets(keys, QStringLiteral("vault-resume-cleanup"));
        if (!partial_files.isEmpty() && files)
            files(partial_files, QStringLiteral("vault-partial-download-cleanup"));
    };
    // A secret let go before the row's removal is durable would leave a kill between them a row
    // that names nothing.
    if (after_group_commit)
        after_group_commit->push_back(std::move(let_go));
    else
        let_go();
    return true;
}

// If a clean-up is refused twice, the stronger wish stays: one owed with the partial download to
// go keeps that, even when the later call passes false.
void AgentVaultTransferCoordinatorService::Impl::remove_resume_record_or_retry(const QString &transfer_id,
                                                                               bool remove_partial_download)
{
    const QString key = transfer_id.trimmed();
    if (remove_resume_record_and_secrets(key, remove_partial_download)) {
        resume_cleanups_pending.remove(key);
        return;
    }
    if (key.isEmpty())
        return;
    // Nothing else would ever let this ended transfer's rows and secrets go.
    resume_cleanups_pending.insert(key, remove_partial_download || resume_cleanups_pending.value(key));
    start_queue_timer();
}

void AgentVaultTransferCoordinatorService::Impl::retry_resume_cleanups()
{
    // Emptied before the loop for two reasons: entries can be put back without disturbing the
    // walk, and `prune_completed_sync_record` below refuses a key that is still listed as owed.
    const QHash<QString, bool> pending = std::exchange(resume_cleanups_pending, {});
    for (auto it = pending.constBegin(); it != pending.constEnd(); ++it) {
        // Still owed while a worker is registered: the one that reported the end may not have
        // ended yet, and its end finds the row final and cleans up nothing. A worker launched
        // for the transfer again takes the debt over at its launch.
        if (state().transfer_workers.contains(it.key())) {
            resume_cleanups_pending.insert(it.key(), it.value());
            continue;
        }
        if (!remove_resume_record_and_secrets(it.key(), it.value()))
            resume_cleanups_pending.insert(it.key(), it.value());
        else
            prune_completed_sync_record(it.key());
    }
}

// Answers false only when there is no such row. A running worker is only asked to stop, yet the
// snapshot and the row say cancelled at once, without waiting for its end.
bool AgentVaultTransferCoordinatorService::Impl::cancel_queue_record(const QString &queue_id)
{
    std::optional<DesktopTransferQueueRecord> record = queue_record(queue_id);
    if (!record)
        return false;
    const QString key = transfer_key_of(*record);
    AgentVaultState &s = state();
    if (!key.isEmpty()) {
        if (vault::VaultTransferWorker *worker = s.transfer_workers.value(key, nullptr))
            worker->cancel();
        // A running worker cleans up when it ends.
        if (!s.transfer_workers.contains(key))
            remove_resume_record_or_retry(key, true);
        if (const std::optional<std::size_t> position = snapshot_position(key)) {
            vault::VaultTransferSnapshot &snapshot = s.transfers[*position];
            // Changed in place with its id untouched, so the snapshot index still holds.
            snapshot.state = vault::VaultTransferState::cancelled;
            if (deps.publish_transfer_snapshot)
                deps.publish_transfer_snapshot(snapshot);
        }
    }
    // `record` is the copy taken at the start; these changes reach the held row, the database and
    // the listeners through the upsert below.
    record->state = DesktopTransferQueueState::cancelled;
    record->user_paused = false;
    record->next_attempt_at = 0;
    record->completed_at = now_seconds();
    upsert_queue_record(*record, true, true);
    return true;
}

QSet<QString> AgentVaultTransferCoordinatorService::Impl::active_sync_paths(const QString &sync_root_id) const
{
    // Built once for a whole batch of look-ups: asked path by path, it walked every transfer
    // and resume row for each file of a batch.
    QSet<QString> paths;
    if (sync_root_id.trimmed().isEmpty())
        return paths;
    const QString batch = vault_sync::batch_id(sync_root_id);
    // First source: snapshots that have not ended. A failed one no longer holds its path, so the
    // file can be planned again.
    for (const vault::VaultTransferSnapshot &snapshot : state().transfers) {
        if (!vault::vault_transfer_is_terminal_state(snapshot.state) && snapshot.batch_id == batch)
            paths.insert(vault_sync::normalize_relative_path(snapshot.relative_path));
    }
    for (const DesktopVaultResumeRecord &resume : state().resume_records) {
        if (resume.batch_id != batch)
            continue;
        const std::optional<DesktopTransferQueueRecord> record =
            queue_record(queue_id_for_transfer(resume.transfer_id));
        // Second source: resume records. One without a queue row counts as active, which is why a
        // completed row is kept while its clean-up is still owed.
        if (!record || !is_finished(record->state))
            paths.insert(vault_sync::normalize_relative_path(resume.relative_path));
    }
    // A row without a relative path names no file, so an empty entry must not count as an active
    // path.
    paths.remove(QString());
    return paths;
}

// Removes a root's finished rows, or all of them with `include_unfinished`, along with their
// resume records, snapshots and partial downloads. Answers how many queue rows went.
int AgentVaultTransferCoordinatorService::Impl::remove_sync_transfer_records(const QString &sync_root_id,
                                                                             bool cancel_workers,
                                                                             bool include_unfinished)
{
    const QString root = sync_root_id.trimmed();
    if (root.isEmpty())
        return 0;
    // Ids are collected first, because each removal below erases from the vector being walked
    // here.
    QStringList ids;
    for (const DesktopTransferQueueRecord &record : state().vault_records) {
        if (record.product != DesktopTransferQueueProduct::vault)
            continue;
        // A batch that is not a sync batch yields an empty root, which cannot match, as a blank
        // root was turned away above.
        if (vault_sync::sync_root_id_from_batch_id(record.batch_id).value_or(QString()) != root)
            continue;
        if (include_unfinished || is_finished(record.state))
            ids.append(record.queue_id);
    }
    int count = 0;
    for (const QString &queue_id : ids) {
        // Looked up afresh by id, since every removal before it has shifted the positions.
        if (const std::optional<DesktopTransferQueueRecord> record = queue_record(queue_id)) {
            const QString key = transfer_key_of(*record);
            if (cancel_workers && !key.isEmpty()) {
                if (vault::VaultTransferWorker *worker = state().transfer_workers.value(key, nullptr))
                    worker->cancel();
            }
            if (!key.isEmpty()) {
                // On a refusal the queue row stays and is not counted. It is what lets a later
                // call find the transfer again.
                if (!remove_resume_record_and_secrets(key, true))
                    continue;
                erase_transfer_snapshot(key);
            }
        }
        remove_queue_record(queue_id, true, true);
        ++count;
    }
    return count;
}

// Clears failed sync transfers that newly admitted ones replace, matched by supersession key.
// Answers how many rows went.
int AgentVaultTransferCoordinatorService::Impl::prune_failed_sync_records_superseded_by(
    const std::vector<DesktopVaultResumeRecord> &resumes)
{
    QSet<QString> keys;
    QSet<QString> new_ids;
    for (const DesktopVaultResumeRecord &resume : resumes) {
        const QString key = vault_sync_agent_transfer_supersession_key(resume);
        // An empty key means the record takes no part in this; kept, it would match every other
        // record without a key.
        if (key.isEmpty())
            continue;
        keys.insert(key);
        // A failed transfer admitted again under its own id has the same key, and must not be
        // pruned by its own admission.
        new_ids.insert(resume.transfer_id.trimmed());
    }
    if (keys.isEmpty())
        return 0;
    QStringList collected;
    // Only collects: removing a resume record changes the hash being walked.
    for (const DesktopVaultResumeRecord &resume : std::as_const(state().resume_records)) {
        if (new_ids.contains(resume.transfer_id.trimmed())
            || !keys.contains(vault_sync_agent_transfer_supersession_key(resume)))
            continue;
        const std::optional<DesktopTransferQueueRecord> record =
            queue_record(queue_id_for_transfer(resume.transfer_id));
        // Only failures the user has not paused go. If A failed and B is still queued under the
        // key of a new transfer, A is removed and B stays.
        if (record && record->state == DesktopTransferQueueState::failed && !record->user_paused
            && !collected.contains(record->queue_id))
            collected.append(record->queue_id);
    }
    int count = 0;
    for (const QString &queue_id : collected) {
        const std::optional<DesktopTransferQueueRecord> record = queue_record(queue_id);
        const QString key = record ? transfer_key_of(*record) : QString();
        if (!key.isEmpty()) {
            // As in the sweep by root, a refused clean-up keeps the queue row, so the next
            // admission with this key can try again.
            if (!remove_resume_record_and_secrets(key, true))
                continue;
            erase_transfer_snapshot(key);
        }
        remove_queue_record(queue_id, true, true);
        ++count;
    }
    if (count > 0)
        VF_LOG_INFO("desktop_agent vault_sync pruned_superseded_failed count={}", count);
    return count;
}

AgentVaultTransferCoordinatorService::AgentVaultTransferCoordinatorService(Dependencies dependencies)
    : d(std::make_shared<Impl>(std::move(dependencies)))
{
    // Kept out of Impl's constructor, since the timer handler needs the shared pointer that exists
    // only from here on.
    d->initialize();
}

// A handler that has just locked Impl can keep it alive a little past this point, so the
// connections are closed explicitly and do not wait for Impl's own end.
AgentVaultTransferCoordinatorService::~AgentVaultTransferCoordinatorService()
{
    // Idle kept connections close on this thread; one still lent closes as its checkpoint ends.
    d->checkpoint_connections->close();
}

// The observer is borrowed, not owned: whoever sets it keeps it alive or sets null before it goes.
// The calls to it here check for null first.
void AgentVaultTransferCoordinatorService::set_sync_observer(AgentVaultTransferCoordinatorSyncObserver *observer)
{
    d->sync_observer = observer;
}

void AgentVaultTransferCoordinatorService::publish_durable_admission(
    const std::vector<DesktopVaultResumeRecord> &resumes,
    const std::vector<DesktopTransferQueueRecord> &queue_records)
{
    d->publish_durable_admission(resumes, queue_records);
}

std::optional<DesktopTransferQueueRecord>
AgentVaultTransferCoordinatorService::queue_record(const QString &queue_id) const
{
    return d->queue_record(queue_id);
}

int AgentVaultTransferCoordinatorService::unfinished_sync_rows(const QString &sync_root_id,
                                                               const QString &leaving_out_transfer_id) const
{
    return d->unfinished_sync_rows(sync_root_id, leaving_out_transfer_id);
}

// Puts a bundle key in the runtime's cache under its trimmed reference. A blank reference or a
// runtime without a cache makes this a no-op, so callers must not count on finding the key there.
void AgentVaultTransferCoordinatorService::remember_upload_key_bundle_key(const QString &secret_ref,
                                                                          const AgentVaultKey &key)
{
    const QString ref = secret_ref.trimmed();
    if (!ref.isEmpty() && d->deps.runtime.transfer_key_cache)
        d->deps.runtime.transfer_key_cache->insert(ref, key);
}

QSet<QString> AgentVaultTransferCoordinatorService::active_sync_paths(const QString &sync_root_id) const
{
    return d->active_sync_paths(sync_root_id);
}

int AgentVaultTransferCoordinatorService::remove_sync_transfer_records(const QString &sync_root_id,
                                                                       bool cancel_workers,
                                                                       bool include_unfinished)
{
    return d->remove_sync_transfer_records(sync_root_id, cancel_workers, include_unfinished);
}

void AgentVaultTransferCoordinatorService::upsert_queue_record(DesktopTransferQueueRecord record, bool persist,
                                                               bool notify_sync)
{
    d->upsert_queue_record(std::move(record), persist, notify_sync);
}

void AgentVaultTransferCoordinatorService::remove_queue_record(const QString &queue_id, bool persist,
                                                               bool notify_sync)
{
    d->remove_queue_record(queue_id, persist, notify_sync);
}

bool AgentVaultTransferCoordinatorService::cancel_queue_record(const QString &queue_id)
{
    return d->cancel_queue_record(queue_id);
}

void AgentVaultTransferCoordinatorService::restore_from_state()
{
    d->restore_from_state();
}

void AgentVaultTransferCoordinatorService::try_auto_resume()
{
    d->try_auto_resume();
}

void AgentVaultTransferCoordinatorService::schedule()
{
    d->schedule();
}

} // namespace vorlen::desktop::agent_detail
