/*
 * Keeps the relay queue's rows in memory in step with the SQLite store and settles which copy wins
 * when they differ. A write enters at upsert_relay_queue_record, which completes the id and times,
 * checks the row already held, uses compare-and-save for cloud files and bundles, then replaces
 * the row, refreshes the indexes and drops duplicates. Index entries are forgotten while the old
 * row is still in place, because a later overwrite would lose the keys they hang on. During a
 * restore batch, new rows can be appended to the indexes without a full rebuild. A user's pause or
 * cancel found in the store replaces the row in memory.
 */
#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_queue_indexes.h"
#include "desktop_agent/relay/desktop_agent_relay_worker_service.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/transfers/desktop_transfer_queue_dedupe.h"

namespace vorlen::desktop::agent_detail {

namespace {

using QueueState = DesktopTransferQueueState;
using Adapter = desktop_agent::CloudRelayQueueAdapter;

// Whether a write may land over a record whose bundle work has stopped: a cancel always, a
// completion when the caller already saved it, and a stopped record replacing a stopped one
// of the same completion.
bool stopped_write_allowed(const DesktopTransferQueueRecord &existing,
    const DesktopTransferQueueRecord &record, bool allow_stopped_completion)
{
    if (record.state == QueueState::cancelled)
        return true;
    if (record.state == QueueState::completed && allow_stopped_completion)
        return true;
    const bool existing_completed = existing.state == QueueState::completed;
    const bool record_completed = record.state == QueueState::completed;
    // A stored cancel is closed to this last route. The two completed flags must match, so a
    // completed row can't be turned into a failed one here, nor a failed row into a completed one.
    return existing.state != QueueState::cancelled
        && AgentRelayWorkerService::bundle_work_stopped(record)
        && existing_completed == record_completed;
}

// Paused is not an end, so callers that care about a user's pause test user_paused as well.
bool record_finished(QueueState state)
{
    return state == QueueState::completed || state == QueueState::failed
        || state == QueueState::cancelled;
}

// The secrets the rows before a de-duplication held that none of the rows after it names.
QList<QString> secrets_no_kept_row_holds(const std::vector<DesktopTransferQueueRecord> &before,
    const std::vector<DesktopTransferQueueRecord> &kept)
{
    // Rows before {s1} and {s1, s2} with only the first kept give held = {s1} and released = [s2]:
    // a secret shared with a kept row stays.
    QSet<QString> held;
    for (const DesktopTransferQueueRecord &row : kept) {
        for (const QString &ref : relay_queue_record_secret_refs(row))
            held.insert(ref);
    }
    QList<QString> released;
    for (const DesktopTransferQueueRecord &row : before) {
        for (const QString &ref : relay_queue_record_secret_refs(row)) {
            if (!held.contains(ref) && !released.contains(ref))
                released.append(ref);
        }
    }
    return released;
}

// Only an active, non-bundle row can undo a stored pause or cancel by being written.
bool may_undo_user_stop(const DesktopTransferQueueRecord &record)
{
    // The payload is parsed last, so paused and finished rows cost no JSON work. Bundles are left
    // out here; upsert_relay_queue_record guards them with its own compare-and-save.
    return !record.user_paused && !record_finished(record.state)
        && !json_object_from_compact(record.payload_json).value(QStringLiteral("bundle")).toBool();
}

} // namespace

// A running record over a stored user pause gives true. A record that is itself paused or finished
// gives false whatever the store holds, and so does a stored failure without a pause.
bool stored_row_holds_user_stop(
    const DesktopTransferQueueRecord &stored, const DesktopTransferQueueRecord &record)
{
    return may_undo_user_stop(record) && (stored.user_paused || stored.state == QueueState::cancelled);
}

// Reads the store for a pause or cancel that writing this record would undo. An empty result also
// covers a missing row and a read error, so it means "no stop found", not "no stop exists".
std::optional<DesktopTransferQueueRecord> stored_user_stop(
    SqliteDesktopStateStore &store, const DesktopTransferQueueRecord &record)
{
    // Checked before the read, so records that can't undo a stop cost no database access.
    if (!may_undo_user_stop(record))
        return std::nullopt;
    QString error;
    auto stored = store.transfer_queue_record(record.queue_id, &error);
    if (!stored || !error.isEmpty() || !stored_row_holds_user_stop(*stored, record))
        return std::nullopt;
    return stored;
}

// Collects the secrets a row names in its own field and in its payload, trimmed and without
// repeats. A row that names none gives an empty list.
QList<QString> relay_queue_record_secret_refs(const DesktopTransferQueueRecord &record)
{
    QList<QString> refs;
    for (const QString &ref : {record.secret_ref.trimmed(),
             json_object_from_compact(record.payload_json)
                 .value(QStringLiteral("single_link_secret_ref"))
                 .toString()
                 .trimmed()}) {
        if (!ref.isEmpty() && !refs.contains(ref))
            refs.append(ref);
    }
    return refs;
}

// The pointer alone is not enough: the session must also report the store as open. Otherwise
// upserts and de-duplication go on in memory without writing.
bool AgentRelayRuntimeService::Impl::state_store_open() const
{
    return state_store != nullptr && session_state != nullptr && session_state->state_store_open;
}

// The pointer leads into the record vector, so an append or a de-duplication can leave it
// dangling. Look the row up again after any call that may upsert.
DesktopTransferQueueRecord *AgentRelayRuntimeService::Impl::relay_queue_record_by_id(
    const QString &queue_id)
{
    return agent_detail::relay_queue_record_by_id(state, queue_id);
}

// Takes a row that is already saved into memory, writing nothing and notifying listeners if a
// callback is set.
void AgentRelayRuntimeService::Impl::place_saved_relay_queue_row(const Record &row)
{
    // A row waiting to be removed from the store must not reappear in memory through a late save.
    if (stored_removal_pending(row.queue_id))
        return;
    Record *held = relay_queue_record_by_id(row.queue_id.trimmed());
    if (held != nullptr) {
        forget_relay_queue_indexes(state, *held);
        *held = row;
    } else {
        state.relay_queue_records.push_back(row);
    }
    if (on_relay_queue_changed)
        on_relay_queue_changed(row);
}

// Returns whether the caller's version stands. False means it was refused or, in most conflicts,
// that the stored row took its place in memory. A failed plain save at the end is only logged and
// still returns true, because memory has already taken the row.
bool AgentRelayRuntimeService::Impl::upsert_relay_queue_record(
    Record record, bool persist, bool allow_stopped_completion)
{
    record.queue_id = record.queue_id.trimmed();
    // A record without a queue id gets one derived from its direction and resume id, so that it
    // can meet the row of the same resumed transfer.
    if (record.queue_id.isEmpty() && !record.resume_id.trimmed().isEmpty()) {
        const auto direction = record.direction == DesktopTransferQueueDirection::receive
            ? relay::RelayTransferDirection::receive
            : relay::RelayTransferDirection::send;
        record.queue_id = desktop_relay_transfer_queue_id_for_resume(direction, record.resume_id);
    }
    // Without an id the row could not be found again, and a row being removed must not be revived
    // by a late snapshot.
    if (record.queue_id.isEmpty() || stored_removal_pending(record.queue_id))
        return false;
    record.product = DesktopTransferQueueProduct::relay;
    const qint64 now = now_seconds();

    Record *existing = relay_queue_record_by_id(record.queue_id);
    // A row written over, or taken as stored, may change the keys the batch holds.
    if (existing != nullptr && restore_batch)
        restore_batch->indexes_fresh = false;
    if (existing != nullptr && AgentRelayWorkerService::bundle_work_stopped(*existing)
        && !stopped_write_allowed(*existing, record, allow_stopped_completion))
        return false;

    // The record's own time comes first, then the held row's, then the clock: 0 in the record,
    // 1000 in the held row and now = 2000 gives 1000.
    if (record.created_at <= 0)
        record.created_at = existing != nullptr && existing->created_at > 0 ? existing->created_at : now;
    // Once cleared from the activity list, a row stays cleared through updates of the same
    // admission. A new admission brings its own flag.
    if (existing != nullptr && desktop_transfer_queue_records_same_admission(*existing, record))
        record.activity_cleared = record.activity_cleared || existing->activity_cleared;

    QJsonObject payload = json_object_from_compact(record.payload_json);
    const bool database_open = state_store_open();
    // The stored row wins over memory: forget ours and publish what the other writer left.
    const auto adopt_stored = [this](Record *target, const Record &stored) {
        forget_relay_queue_indexes(state, *target);
        *target = stored;
        rebuild_relay_queue_indexes(state);
        on_relay_queue_changed(*target);
    };

    bool already_persisted = false;
    bool row_unchanged = false;
    // Cloud files have a second writer, so memory can't serve as the expected value. Each attempt
    // reads the stored row, merges it and saves only if that row is still unchanged; a lost race
    // starts over, up to three times.
    if (existing != nullptr && persist && database_open && Adapter::is_cloud_backed(payload)
        && !Adapter::is_cloud_aggregate_parent(payload)) {
        constexpr int kAttempts = 3;
        for (int attempt = 0; attempt < kAttempts && !already_persisted; ++attempt) {
            QString error;
            const auto stored = state_store->transfer_queue_record(record.queue_id, &error);
            // A missing row is refused like a read error, so this path does not recreate a row
            // that has left the store.
            if (!stored || !error.isEmpty())
                return false;
            if (stored->user_paused || stored->state == QueueState::completed
                || stored->state == QueueState::failed || stored->state == QueueState::cancelled) {
                adopt_stored(existing, *stored);
                // Two completions agree, so the caller may go on with its follow-up work. Any
                // other stored stop tells it that its update did not land.
                return stored->state == QueueState::completed && !stored->user_paused
                    && record.state == QueueState::completed;
            }
            const QJsonObject stored_payload = json_object_from_compact(stored->payload_json);
            const QJsonValue cloud = stored_payload.value(QStringLiteral("cloud"));
            if (!cloud.isObject() || cloud.toObject().isEmpty())
                return false;
            // The stored cloud object replaces the caller's, which may be older. Writing the
            // caller's copy would take back checkpoints saved in the meantime.
            payload.insert(QStringLiteral("cloud"), cloud);
            record.payload_json = compact_json(payload);
            record.created_at = stored->created_at;
            // The reduction comes by every 250 ms while a lane saves checkpoints into this row:
            // a pass that would change nothing but the time leaves the row, and its time, alone.
            if (desktop_transfer_queue_record_semantically_equal(*stored, record)) {
                record.updated_at = stored->updated_at;
                already_persisted = true;
                row_unchanged = true;
                break;
            }
            record.updated_at = now;
            if (state_store->compare_and_save_transfer_queue_records({*stored}, {record}, &error))
                already_persisted = true;
        }
        if (!already_persisted)
            return false;
    }

    // Nothing but the time differs, so there is no write and no notification. An update that isn't
    // to be persisted may still move the time in memory.
    if (existing != nullptr && desktop_transfer_queue_record_semantically_equal(*existing, record)) {
        if (!persist && record.updated_at > 0)
            existing->updated_at = record.updated_at;
        return true;
    }

    // Memory behind a stored pause or cancel takes the stored row instead of writing.
    if (existing != nullptr && persist && database_open && !already_persisted
        && !existing->user_paused && existing->state != QueueState::cancelled) {
        if (const auto stored = stored_user_stop(*state_store, record)) {
            adopt_stored(existing, *stored);
            return false;
        }
    }

    if (existing != nullptr && persist && database_open && !already_persisted
        && payload.value(QStringLiteral("bundle")).toBool()) {
        record.updated_at = now;
        // The expected row is the one in memory, not a fresh read: a mismatch shows that the
        // bundle was changed elsewhere, and that version is adopted.
        const Record expected = *existing;
        QString error;
        if (!state_store->compare_and_save_transfer_queue_records({expected}, {record}, &error)) {
            const auto stored = state_store->transfer_queue_record(record.queue_id, &error);
            if (stored && error.isEmpty())
                adopt_stored(existing, *stored);
            return false;
        }
        already_persisted = true;
    }

    // A persisted change gets the current time. An unchanged cloud row keeps its stored time, and
    // an update in memory keeps the time it brought unless that is 0 or less.
    if ((persist && !row_unchanged) || record.updated_at <= 0)
        record.updated_at = now;
    if (existing == nullptr) {
        state.relay_queue_records.push_back(record);
    } else {
        // When a cloud row moves from transfer t1 to t2, t1 is retired, so a late snapshot of it
        // is skipped instead of being reduced into the row.
        const QString old_transfer_id = existing->transfer_id.trimmed();
        if (Adapter::is_cloud_backed(payload) && !old_transfer_id.isEmpty()
            && old_transfer_id != record.transfer_id.trimmed()) {
            retired_transfer_ids.insert(old_transfer_id);
            if (relay::RelayClient *client = client_for(existing->direction))
                client->release_terminal_transfer(old_transfer_id);
        }
        forget_relay_queue_indexes(state, *existing);
        *existing = record;
    }
    // keys.add changes the batch, so it is tried last. If it refuses the record, the row takes the
    // full rebuild and de-duplication below.
    if (restore_batch && existing == nullptr && restore_batch->indexes_fresh && restore_batch->keys.add(record)) {
        index_appended_relay_queue_record(state, state.relay_queue_records.back(), restore_batch->ordered_ids);
    } else {
        rebuild_relay_queue_indexes(state);
        // De-duplication may replace the whole vector, so existing must not be used after this
        // call.
        const bool deduped = apply_relay_queue_dedupe(persist && !already_persisted, true);
        // The batch is refilled from what de-duplication left, which lets the next new row take
        // the short path.
        if (restore_batch) {
            restore_batch->keys.reset(state.relay_queue_records);
            restore_batch->ordered_ids = QSet<QString>(state.relay_send_order.cbegin(), state.relay_send_order.cend());
            restore_batch->indexes_fresh = true;
        }
        if (deduped)
            return true;
    }

    if (persist && !already_persisted && database_open) {
        QString error;
        if (!state_store->save_transfer_queue_record(record, &error))
            VF_LOG_WARNING("desktop_agent relay queue_save_failed queue_fp={} error={}",
                diagnostic_fingerprint(record.queue_id), error);
    }
    on_relay_queue_changed(record);
    return true;
}

// Merges duplicate rows and returns whether anything changed. If not, memory, store and indexes
// stay as they were.
bool AgentRelayRuntimeService::Impl::apply_relay_queue_dedupe(bool persist, bool cancel_dropped_runtimes)
{
    DesktopTransferQueueDedupeResult result
        = dedupe_desktop_relay_transfer_queue_records(state.relay_queue_records);
    if (!result.changed)
        return false;
    const bool database_open = state_store_open();
    QList<QString> released;
    if (persist && database_open) {
        // Every row is written back, so the rows a control stopped are taken as stored.
        for (Record &record : result.records) {
            if (auto stored = stored_user_stop(*state_store, record))
                record = std::move(*stored);
        }
        // Rows moved to their canonical id are saved and their old ids dropped in one write,
        // so a stop in between neither keeps both nor loses the row.
        QStringList removed_ids;
        for (const Record &removed : result.removed_records)
            removed_ids.append(removed.queue_id);
        QString error;
        // Secrets are released only after this write succeeds; after a failure the stored rows may
        // still name them. The comparison needs the old rows, which stay in memory until the move
        // further down.
        if (!state_store->save_and_remove_transfer_queue_records(result.records, removed_ids, &error))
            VF_LOG_WARNING("desktop_agent relay queue_dedupe_save_failed removed={} error={}",
                removed_ids.size(), error);
        else
            released = secrets_no_kept_row_holds(state.relay_queue_records, result.records);
    }
    for (const Record &removed : result.removed_records) {
        // A reservation that a kept row still carries must outlive the duplicate, so it is
        // released only when no survivor holds it.
        if (!desktop_relay_transfer_queue_removed_record_has_surviving_dero_zaru_reservation(
                removed, result.records)) {
            enqueue_pending_dero_zaru_release(removed);
        } else {
            VF_LOG_DEBUG("desktop_agent dero_zaru_reservation_preserved_after_queue_dedupe "
                         "queue_fp={} reservation_fp={}",
                diagnostic_fingerprint(removed.queue_id),
                diagnostic_fingerprint(dero_zaru_reservation_id(removed)));
        }
        // The same test for the running transfer: cancelling one that a kept row shares would stop
        // that row's work.
        if (cancel_dropped_runtimes
            && !desktop_relay_transfer_queue_removed_record_has_surviving_runtime(removed, result.records))
            cancel_relay_runtime_transfer_for_queue_record(removed);
        state.relay_send_order.removeAll(removed.queue_id.trimmed());
        on_relay_queue_removed(removed.queue_id);
    }
    state.relay_queue_records = std::move(result.records);
    // The indexes must describe the new vector before listeners are told, as a listener may look
    // rows up.
    rebuild_relay_queue_indexes(state);
    for (const Record &record : state.relay_queue_records)
        on_relay_queue_changed(record);
    // The database notes a dropped or merged row's secrets as free, but the maintenance queue
    // looks only when asked: without this they stay stored until some unrelated removal.
    if (!released.isEmpty())
        clean_up_secrets(released, QStringLiteral("relay-queue-dedupe-cleanup"));
    return true;
}

// Opens a batch and discards any earlier one. Its keys start from the rows now held.
void AgentRelayRuntimeService::Impl::start_restore_batch()
{
    // Indexes of unknown age: the first row rebuilds them, as every row did before.
    restore_batch.emplace();
    restore_batch->indexes_fresh = false;
    restore_batch->keys.reset(state.relay_queue_records);
}

void AgentRelayRuntimeService::Impl::cancel_relay_runtime_transfer_for_queue_record(const Record &record)
{
    const QString transfer_id = record.transfer_id.trimmed();
    // A row that has no transfer id yet has nothing running to cancel.
    if (transfer_id.isEmpty())
        return;
    if (relay::RelayClient *client = client_for(record.direction))
        client->cancel_transfer(transfer_id);
}

} // namespace vorlen::desktop::agent_detail
