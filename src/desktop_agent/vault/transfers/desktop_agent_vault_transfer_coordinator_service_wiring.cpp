/*
 * Builds the callbacks through which an upload run saves its checkpoints, and brings worker
 * reports back to the coordinator's state. A persister commits on whichever thread calls it, then
 * queues the receipt to the runtime context, where it is merged into the held resume record.
 * Worker signals arrive at that same context, and completions are gathered there so that one drain
 * can write several rows together before it hands on the ends that waited behind them. Three
 * guards drop or hold what arrives late: the worker generation, a control generation for each
 * transfer, and the fences left by committed batch cancels.
 */
#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_coordinator_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/runtime_core/desktop_agent_single_shot.h"
#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_client/secure_store/desktop_vault_upload_checkpoint.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"
#include "native_relay/vault/vault_transfer_worker.h"

#include <QThread>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <exception>
#include <utility>

namespace vorlen::desktop::agent_detail {

// Nothing but the id itself decides this: a batch is a sync batch exactly when a sync root id can
// be parsed out of it.
bool vault_batch_id_is_sync_batch(const QString &batch_id)
{
    return vault_sync::sync_root_id_from_batch_id(batch_id).has_value();
}

namespace {

// Copies everything a commit needs into one value, so that a persister can later run on another
// thread without touching the coordinator's maps. A missing queue row becomes a
// default-constructed record, and a missing state store status leaves the database path empty.
DesktopVaultUploadCheckpointRequest checkpoint_request(const AgentVaultTransferCoordinatorService::Dependencies &deps,
                                                       const std::shared_ptr<DesktopVaultCheckpointConnections> &lent,
                                                       const DesktopVaultResumeRecord &record,
                                                       const std::optional<DesktopTransferQueueRecord> &queue,
                                                       bool with_secure_store)
{
    DesktopVaultUploadCheckpointRequest request;
    request.database_path = deps.state_store_status ? deps.state_store_status->state_store_path : QString();
    // Without the secure store the service name stays at its default and a fixed timeout is used.
    // Progress persisters that build their own request take this branch, since progress carries no
    // token to keep.
    if (with_secure_store) {
        request.secure_store_service =
            deps.state_store_status ? deps.state_store_status->secure_store_service : QString();
        request.secure_store_timeout_ms = deps.secure_store_timeout_ms;
    } else {
        request.secure_store_timeout_ms = 3500;
    }
    request.resume_record = record;
    request.queue_record = queue.value_or(DesktopTransferQueueRecord());
    request.lifetime = deps.shared_checkpoint_lifetime;
    // The generation is captured when the request is built, and the persisters compare it with the
    // live one later. If it was 4 here and the lifetime has since moved to 5, the shortcuts that
    // skip a write no longer apply.
    request.generation = deps.shared_checkpoint_lifetime ? deps.shared_checkpoint_lifetime->generation() : 0;
    // Every checkpoint, a lane's or a governor pool thread's, borrows one of the coordinator's
    // kept connections, and only to lead its group's commit: a connection for each of sixteen
    // lanes cost 7 MiB of schemas and statements while one led for all, and an open and a
    // schema check each time its lane had been idle for a moment.
    request.lent_databases = lent;
    return request;
}

} // namespace

// With no counter installed this is 0, so work captured at 0 still matches and nothing is dropped
// as stale.
std::uint64_t AgentVaultTransferCoordinatorService::Impl::current_worker_generation() const
{
    return deps.runtime.worker_generation ? *deps.runtime.worker_generation : 0;
}

// Merges a committed receipt into the resume record in memory. It reaches this point by a queued
// call, so the run may have been replaced or the store closed since the commit; the receipt is
// then dropped, which loses nothing because the row is already written.
void AgentVaultTransferCoordinatorService::Impl::adopt_checkpoint(
    std::uint64_t generation, const QString &transfer_id,
    const DesktopVaultUploadCheckpointReceipt &receipt, vault::VaultTransferState state_for_fence)
{
    if (generation != current_worker_generation() || !state_store_open())
        return;
    const QString id = transfer_id.trimmed();
    if (!committed_batch_cancel_fence_allows_snapshot(id, state_for_fence))
        return;
    // A record removed while the receipt was queued is not created again from it.
    const auto held = state().resume_records.find(id);
    if (held == state().resume_records.end())
        return;
    // What the commit handed back is the row as it left it. Only this run's lane writes its
    // checkpoint columns while it runs, and its receipts arrive here in the order it committed
    // them, before its end: nothing newer can be in the row, so it is not read back.
    adopt_desktop_vault_upload_checkpoint(*held, receipt);
}

// Always queued, even when the caller is already on the context's thread, so receipts are adopted
// in the order they were posted. The weak pointer keeps a waiting call from prolonging the
// coordinator's life.
void AgentVaultTransferCoordinatorService::Impl::post_adopt_checkpoint(
    const QPointer<AgentIpcRuntimeCommandService> &context, const std::weak_ptr<Impl> &weak,
    std::uint64_t generation, const QString &transfer_id,
    const DesktopVaultUploadCheckpointReceipt &receipt, vault::VaultTransferState state)
{
    if (!context)
        return;
    QMetaObject::invokeMethod(
        context.data(),
        [weak, generation, transfer_id, receipt, state] {
            if (const auto self = weak.lock())
                self->adopt_checkpoint(generation, transfer_id, receipt, state);
        },
        Qt::QueuedConnection);
}

// Reads the queue row and the dependencies at the moment of the call. The result is immutable and
// shared, so several persisters of one run can hold the same request from different threads.
std::shared_ptr<const DesktopVaultUploadCheckpointRequest>
AgentVaultTransferCoordinatorService::Impl::make_checkpoint_request(const DesktopVaultResumeRecord &record,
                                                                    bool with_secure_store)
{
    return std::make_shared<const DesktopVaultUploadCheckpointRequest>(checkpoint_request(
        deps, checkpoint_connections, record, queue_record(queue_id_for_transfer(record.transfer_id)),
        with_secure_store));
}

// Returns a callback that yields the receipt describing the row after the save, or nothing when
// the save failed. The same prepared object has to be given to the persister of the prepare token,
// because that is what leaves the receipt picked up here.
vault::VaultPersistUploadProgress
AgentVaultTransferCoordinatorService::Impl::make_progress_persister(
    const DesktopVaultResumeRecord &record, std::uint64_t generation,
    std::shared_ptr<AgentVaultPreparedReceipt> prepared,
    std::shared_ptr<const DesktopVaultUploadCheckpointRequest> shared)
{
    // A caller that passes no shared request gets one of its own, built without the secure store.
    const std::shared_ptr<const DesktopVaultUploadCheckpointRequest> held =
        shared ? std::move(shared) : make_checkpoint_request(record, false);
    const std::weak_ptr<Impl> weak = weak_from_this();
    QPointer<AgentIpcRuntimeCommandService> context = deps.runtime_context;
    return [held, weak, context, generation, prepared](const vault::VaultTransferSnapshot &snapshot)
               -> std::optional<DesktopVaultUploadCheckpointReceipt> {
        const DesktopVaultUploadCheckpointRequest &request = *held;
        // Progress that this run's prepare commit already holds is not written again: a one-block
        // upload's only progress checkpoint would cost a durable commit and change nothing.
        if (const std::optional<DesktopVaultUploadCheckpointReceipt> held = prepared ? prepared->take() : std::nullopt;
            held && held->bytes_done == snapshot.bytes_done && held->chunks_done == snapshot.chunks_done
            && held->object_id == snapshot.object_id.trimmed() && snapshot.chunks_done == 0
            && (!request.lifetime || request.lifetime->generation() == request.generation)) {
            agent_test_crash_point("vault.upload.progress_saved");
            // Example: the prepare commit left 0 bytes, 0 chunks and an object id, and the first
            // snapshot reports the same, so that receipt is the answer. A snapshot with 1 chunk
            // done fails the test and goes on to a real write. Nothing is posted for adoption,
            // since the persister that made the receipt already did that.
            return held;
        }
        // A run that saves its session with its finalization has no progress to save before it:
        // written now, its object would be in the row without the session that owns it.
        if (prepared && prepared->deferred() && snapshot.chunks_done == 0 && snapshot.bytes_done == 0
            && (!request.lifetime || request.lifetime->generation() == request.generation)) {
            agent_test_crash_point("vault.upload.progress_saved");
            // The answer is made up from the record as it stood when the request was built, with
            // both counters forced to zero to agree with the snapshot. No row changes, so no
            // receipt is posted either.
            DesktopVaultUploadCheckpointReceipt unchanged = desktop_vault_upload_checkpoint_of(request.resume_record);
            unchanged.bytes_done = 0;
            unchanged.chunks_done = 0;
            return unchanged;
        }
        DesktopVaultUploadCheckpointReceipt receipt;
        QString error;
        if (!persist_desktop_vault_upload_progress(request, snapshot, &receipt, &error))
            return std::nullopt;
        agent_test_crash_point("vault.upload.progress_saved");
        // Posted only after the commit succeeded, so the record in memory never runs ahead of the
        // row. The uploading state lets a batch cancel fence on this transfer turn the receipt
        // away.
        post_adopt_checkpoint(context, weak, generation, request.resume_record.transfer_id, receipt,
                              vault::VaultTransferState::uploading);
        return receipt;
    };
}

// Returns a callback that saves one text value, the one named by the field, and reports whether it
// was committed. Both kinds of field share this path and differ only in the crash point they pass
// and in whether the receipt is kept for the progress persister.
vault::VaultPersistTransferText
AgentVaultTransferCoordinatorService::Impl::make_checkpoint_persister(
    const DesktopVaultResumeRecord &record, std::uint64_t generation, DesktopVaultUploadCheckpointField field,
    std::shared_ptr<AgentVaultPreparedReceipt> prepared,
    std::shared_ptr<const DesktopVaultUploadCheckpointRequest> shared)
{
    const std::shared_ptr<const DesktopVaultUploadCheckpointRequest> held =
        shared ? std::move(shared) : make_checkpoint_request(record, true);
    const std::weak_ptr<Impl> weak = weak_from_this();
    QPointer<AgentIpcRuntimeCommandService> context = deps.runtime_context;
    return [held, weak, context, generation, field, prepared, make_store = deps.make_lane_secure_store](
               const vault::VaultTransferSnapshot &snapshot, const QString &value) -> bool {
        const DesktopVaultUploadCheckpointRequest &request = *held;
        DesktopVaultUploadCheckpointReceipt receipt;
        QString error;
        // The store is made anew for each save, on the thread doing the save, and lives until the
        // callback returns. Without a factory a null store is handed on.
        const std::unique_ptr<SecureStore> store = make_store ? make_store() : nullptr;
        if (!persist_desktop_vault_upload_checkpoint(request, snapshot, field, value, &receipt, &error, store.get())) {
            VF_LOG_WARNING("desktop_agent vault checkpoint_failed transfer_fp={} error={}",
                           diagnostic_fingerprint(request.resume_record.transfer_id, 12), diagnostic_text(error, 160));
            return false;
        }
        // Only the prepare token's receipt is left for the progress persister. The put comes after
        // the commit, so a failed save leaves nothing there to be mistaken for saved progress.
        if (prepared && field == DesktopVaultUploadCheckpointField::UploadPrepareToken)
            prepared->put(receipt);
        agent_test_crash_point(field == DesktopVaultUploadCheckpointField::UploadPrepareToken
                                   ? "vault.upload.session_saved"
                                   : "vault.upload.finalize_saved");
        post_adopt_checkpoint(context, weak, generation, request.resume_record.transfer_id, receipt,
                              vault::VaultTransferState::preparing);
        return true;
    };
}

// Saves the session token and the finalization through a single call, for runs that write neither
// one earlier. Either both are reported saved or the callback returns false and no receipt is
// posted.
vault::VaultPersistSessionAndFinalize
AgentVaultTransferCoordinatorService::Impl::make_session_and_finalize_persister(
    const DesktopVaultResumeRecord &record, std::uint64_t generation,
    std::shared_ptr<const DesktopVaultUploadCheckpointRequest> shared)
{
    const std::shared_ptr<const DesktopVaultUploadCheckpointRequest> held =
        shared ? std::move(shared) : make_checkpoint_request(record, true);
    const std::weak_ptr<Impl> weak = weak_from_this();
    QPointer<AgentIpcRuntimeCommandService> context = deps.runtime_context;
    return [held, weak, context, generation, make_store = deps.make_lane_secure_store](
               const vault::VaultTransferSnapshot &snapshot, const QString &token, const QString &finalization) -> bool {
        const DesktopVaultUploadCheckpointRequest &request = *held;
        DesktopVaultUploadCheckpointReceipt receipt;
        QString error;
        const std::unique_ptr<SecureStore> store = make_store ? make_store() : nullptr;
        if (!persist_desktop_vault_upload_session_and_finalize(request, snapshot, token, finalization, &receipt, &error,
                                                               store.get())) {
            VF_LOG_WARNING("desktop_agent vault checkpoint_failed transfer_fp={} error={}",
                           diagnostic_fingerprint(request.resume_record.transfer_id, 12), diagnostic_text(error, 160));
            return false;
        }
        // The commit holds both checkpoints: a kill here is one after either.
        agent_test_crash_point("vault.upload.session_saved");
        agent_test_crash_point("vault.upload.finalize_saved");
        post_adopt_checkpoint(context, weak, generation, request.resume_record.transfer_id, receipt,
                              vault::VaultTransferState::preparing);
        return true;
    };
}

// Stands in for the saving callback without writing anything: true means only that the request is
// still current and both texts are present. A token of blanks gives false, and so does a missing
// request or lifetime, because unlike the other factories this one builds no request of its own.
vault::VaultPersistSessionAndFinalize AgentVaultTransferCoordinatorService::Impl::make_unsaved_session_and_finalize(
    std::shared_ptr<const DesktopVaultUploadCheckpointRequest> shared)
{
    return [held = std::move(shared)](const vault::VaultTransferSnapshot &, const QString &token,
                                      const QString &finalization) {
        // The lock, sign-out or exit that would have refused the checkpoint refuses the
        // finalization as well.
        return held && held->lifetime && held->lifetime->generation() == held->generation
            && !token.trimmed().isEmpty() && !finalization.trimmed().isEmpty();
    };
}

// Both slots run in the runtime context's thread, whichever thread the worker lives on. Each holds
// a strong reference to the coordinator, so it lives at least as long as the connections do; the
// closures they queue hold weak ones.
void AgentVaultTransferCoordinatorService::Impl::connect_worker(vault::VaultTransferWorker *worker,
                                                                std::uint64_t generation, WorkerKind kind,
                                                                const QString &transfer_id)
{
    Q_UNUSED(transfer_id);
    const std::shared_ptr<Impl> self = shared_from_this();
    // Taken once, when the worker is connected, and carried with each of its reports. A pause or
    // requeue that raises the number later is thereby recognisable when an older report arrives.
    const std::uint64_t control = control_generation(transfer_id.trimmed());
    QObject *context = deps.runtime_context;
    QPointer<vault::VaultTransferWorker> guard(worker);
    QObject::connect(worker, &vault::VaultTransferWorker::snapshotChanged, context,
                     [self, worker, guard, generation, control, kind](const vault::VaultTransferSnapshot &snapshot) {
                         const bool completed = snapshot.state == vault::VaultTransferState::completed;
                         // Only a report queued from a lane can have others waiting beside it; a
                         // worker on this thread reports as it goes.
                         const bool gathers = completed && guard && guard->thread() != QThread::currentThread();
                         // Done before the report may be held, so the lane can be given new work
                         // without waiting for the drain.
                         if (kind == WorkerKind::upload && completed)
                             self->free_lane_of_completed_upload(snapshot, worker, generation, gathers);
                         const std::weak_ptr<Impl> weak = self;
                         // A null snapshot means this report may not open a wait of its own. It is
                         // still held when a completion of the same transfer is already waiting,
                         // which keeps the two in order.
                         if (self->hold_for_completion_drain(
                                 snapshot.transfer_id, gathers ? &snapshot : nullptr, generation, control,
                                 [&]() -> std::function<void()> {
                                     return [weak, snapshot, generation, control] {
                                         if (const auto held = weak.lock())
                                             held->deliver_worker_snapshot(snapshot, generation, control);
                                     };
                                 }))
                             return;
                         self->deliver_worker_snapshot(snapshot, generation, control);
                     });
    QObject::connect(worker, &vault::VaultTransferWorker::finished, context,
                     [self, guard, worker, generation, control, kind](const vault::VaultTransferSnapshot &snapshot) {
                         const std::weak_ptr<Impl> weak = self;
                         // An end never starts a gathering; it only queues behind its own
                         // transfer's completion. Handled sooner, it would meet a record that does
                         // not yet show the completion.
                         if (self->hold_for_completion_drain(
                                 snapshot.transfer_id, nullptr, generation, control,
                                 [&]() -> std::function<void()> {
                                     return [weak, snapshot, guard, worker, generation, control, kind] {
                                         if (const auto held = weak.lock())
                                             held->finish_worker(snapshot, guard, worker, generation, control, kind);
                                     };
                                 }))
                             return;
                         self->finish_worker(snapshot, guard, worker, generation, control, kind);
                     });
}

// True means the event was taken over and the caller must not deliver it as well. The closure is
// asked for only in that case, so a report that passes straight through costs no extra copy of the
// snapshot.
bool AgentVaultTransferCoordinatorService::Impl::hold_for_completion_drain(
    const QString &transfer_id, const vault::VaultTransferSnapshot *completed, std::uint64_t generation,
    std::uint64_t control, const std::function<std::function<void()>()> &make_deliver)
{
    const QString key = transfer_id.trimmed();
    const bool behind = drain_keys.contains(key);
    if (!behind && (!completed || key.isEmpty() || generation != current_worker_generation() || !deps.runtime_context))
        return false;
    DrainEvent event;
    event.key = key;
    // Only the first completion of a key counts as one. If a second completed snapshot for the
    // same transfer comes in while the first waits, it is treated like an end and delivered after
    // the rows are written.
    event.completion = !behind;
    if (event.completion) {
        event.snapshot = *completed;
        drain_keys.insert(key);
    }
    event.generation = generation;
    event.control = control;
    event.deliver = make_deliver();
    drain_events.push_back(std::move(event));
    // Run a little later, so the completions arriving meanwhile share the drain's one commit:
    // their lanes already run the next transfers, and a kill before it resumes each as it stood.
    if (!std::exchange(drain_posted, true)) {
        // The round number makes a late timer harmless. If the timer was set in round 4 and the
        // early check below has already drained, the round is 5 and the timer does nothing,
        // instead of cutting short the next gathering.
        std::function<void()> drain = [weak = weak_from_this(), round = drain_round] {
            if (const auto self = weak.lock(); self && self->drain_round == round)
                self->drain_completions();
        };
        // A negative setting counts as 0, which without a timer hook means a queued call at the
        // next turn of the event loop.
        const int gather = std::max(0, deps.tuning.completion_gather_ms);
        if (deps.start_completion_gather_timer)
            deps.start_completion_gather_timer(gather, std::move(drain));
        else if (gather > 0)
            agent_single_shot(gather, deps.runtime_context, std::move(drain));
        else
            QMetaObject::invokeMethod(deps.runtime_context, std::move(drain), Qt::QueuedConnection);
    }
    // With no other transfer under way nothing can join the wait: the drain runs at the next
    // turn, behind the pass this lane's release posted. The last upload of a first sync waited
    // the whole gathering time here before the closing pass could start.
    if (event.completion && !drain_check_posted && only_drained_transfers_under_way()) {
        drain_check_posted = true;
        QMetaObject::invokeMethod(
            deps.runtime_context,
            [weak = weak_from_this(), round = drain_round] {
                const auto self = weak.lock();
                if (!self || self->drain_round != round)
                    return;
                self->drain_check_posted = false;
                // That pass launched more, or another is still owed: their ends may yet join.
                if (self->drain_posted && !self->pass_posted && self->only_drained_transfers_under_way())
                    self->drain_completions();
            },
            Qt::QueuedConnection);
    }
    return true;
}

// True when each registered worker either has its completion waiting here or had its lane freed
// before its end; no workers at all also gives true.
bool AgentVaultTransferCoordinatorService::Impl::only_drained_transfers_under_way() const
{
    // Counted first: while many run, far more are registered than both sets hold.
    const auto &workers = state().transfer_workers;
    // With 5 registered, 1 freed and 2 waiting, 5 is more than 3, so some transfer must still be
    // running and the walk is skipped. A key in both sets is counted twice, so a count that fits
    // proves nothing and the loop has to decide.
    if (workers.size() > lanes_freed_before_end.size() + drain_keys.size())
        return false;
    for (auto it = workers.cbegin(); it != workers.cend(); ++it) {
        if (!drain_keys.contains(it.key()) && !lanes_freed_before_end.contains(it.key()))
            return false;
    }
    return true;
}

// The order matters: launch the owed pass, apply the completions, write their rows together, then
// deliver the ends that waited behind them.
void AgentVaultTransferCoordinatorService::Impl::drain_completions()
{
    // The flags are cleared and the round raised before any work, so an event that arrives during
    // the drain posts a new one and is not left waiting for this one.
    drain_posted = false;
    ++drain_round;
    drain_check_posted = false;
    if (drain_held_for_testing)
        return;
    // The lanes these completions gave on take their next transfers before the rows are written.
    if (std::exchange(pass_posted, false))
        schedule();
    // The events are moved out and the keys cleared before anything is delivered. Handlers called
    // below can then add events to a fresh list without disturbing this loop, and a transfer with
    // no completion waiting is no longer held back.
    std::vector<DrainEvent> taken = std::exchange(drain_events, {});
    drain_keys.clear();
    std::vector<SnapshotRows> batch;
    batch.reserve(taken.size());
    for (DrainEvent &event : taken) {
        if (!event.completion)
            continue;
        // Through the same checks and deferral as a snapshot delivered on arrival.
        if (event.generation != current_worker_generation())
            continue;
        // A completion that the control delivery keeps is left out of this batch and comes back
        // later through its own closure. One that it does not keep is applied directly below, so
        // the closure is not needed again.
        if (defer_control_event(event.key, false, std::exchange(event.deliver, {})))
            continue;
        // No result means there is nothing to write for this completion, and the batch goes on
        // without it.
        if (std::optional<SnapshotRows> rows =
                apply_snapshot_record(event.snapshot, event.control, PolicySave::when_changed))
            batch.push_back(std::move(*rows));
    }
    // One call for all the rows, made before any end is delivered, so an end finds its completion
    // already applied.
    write_snapshot_rows(batch);
    std::exception_ptr kept;
    // The ends handed on here share one pass at the drain's end instead of one each.
    const bool outer = !std::exchange(passes_held_by_drain, true);
    for (const DrainEvent &event : taken) {
        if (event.completion || !event.deliver)
            continue;
        try {
            // A throwing end does not keep the others from being delivered. The last exception is
            // kept and rethrown once the pass flag is restored; thrown at once, it would leave the
            // flag raised and the remaining ends lost.
            event.deliver();
        } catch (...) {
            kept = std::current_exception();
        }
    }
    // A drain that runs inside another leaves the flag to the outer one. However many ends asked
    // for a pass, the owed flag is read and cleared once, giving a single call here.
    if (outer) {
        passes_held_by_drain = false;
        if (std::exchange(pass_owed_by_drain, false))
            schedule();
    }
    if (kept)
        std::rethrow_exception(kept);
}

// The table belongs to one worker generation and is emptied on the first lookup after that
// changes. A transfer without an entry reads as 0.
std::uint64_t AgentVaultTransferCoordinatorService::Impl::control_generation(const QString &transfer_key)
{
    const std::uint64_t current = current_worker_generation();
    if (control_table_generation != current) {
        control_generations.clear();
        control_table_generation = current;
    }
    return control_generations.value(transfer_key, 0);
}

// Tells whether a pause, requeue or cancel has overtaken a report. Example: captured 2, now 3, and
// the row is queued, so the report is superseded; if the row is in a state not listed below and
// not paused by the user, it still counts. With no queue row there is nothing to protect, and the
// answer is false.
bool AgentVaultTransferCoordinatorService::Impl::control_supersedes_snapshot(const QString &transfer_id,
                                                                             std::uint64_t captured)
{
    if (captured == control_generation(transfer_id.trimmed()))
        return false;
    const std::optional<DesktopTransferQueueRecord> record = queue_record(queue_id_for_transfer(transfer_id));
    if (!record)
        return false;
    return record->user_paused || record->state == DesktopTransferQueueState::queued
        || record->state == DesktopTransferQueueState::paused || record->state == DesktopTransferQueueState::cancelled;
}

// Marks a transfer whose batch cancel is committed, so that later reports of ongoing work cannot
// bring it back. Fences of an earlier worker generation are discarded first, and a blank key is
// ignored.
void AgentVaultTransferCoordinatorService::Impl::install_committed_batch_cancel_fence(const QString &transfer_key)
{
    const std::uint64_t current = current_worker_generation();
    if (cancel_fence_generation != current)
        committed_batch_cancel_fences.clear();
    cancel_fence_generation = current;
    const QString key = transfer_key.trimmed();
    if (!key.isEmpty())
        committed_batch_cancel_fences.insert(key);
}

// This check also changes state. A terminal snapshot passes and takes the fence down with it, so
// whatever follows for that transfer passes too; until then other states are refused.
bool AgentVaultTransferCoordinatorService::Impl::committed_batch_cancel_fence_allows_snapshot(
    const QString &transfer_key, vault::VaultTransferState snapshot_state)
{
    const std::uint64_t current = current_worker_generation();
    if (cancel_fence_generation != current)
        committed_batch_cancel_fences.clear();
    cancel_fence_generation = current;
    const QString key = transfer_key.trimmed();
    if (!committed_batch_cancel_fences.contains(key))
        return true;
    if (vault::vault_transfer_is_terminal_state(snapshot_state)) {
        committed_batch_cancel_fences.remove(key);
        return true;
    }
    return false;
}

// A queue control still in flight is passed as force, and the same test is repeated when an event
// is deferred.
bool AgentVaultTransferCoordinatorService::Impl::control_events_held()
{
    const bool force = deps.queue_control_in_flight && deps.queue_control_in_flight();
    return control_delivery.holds(current_worker_generation(), force);
}

// True means the event is held and its closure has been handed over; on false the caller has to
// handle the event itself.
bool AgentVaultTransferCoordinatorService::Impl::defer_control_event(const QString &transfer_id, bool durable,
                                                                     std::function<void()> deliver)
{
    const bool force = deps.queue_control_in_flight && deps.queue_control_in_flight();
    // One event a transfer, and only a registered worker's transfer has one: its end keeps it
    // registered until handled. A lane runs its next small uploads while the ends of those it
    // finished wait for the completion drain, all still registered, so three a lane is only
    // the floor.
    const int registered
        = static_cast<int>(std::min<qsizetype>(state().transfer_workers.size(), INT_MAX));
    // If the floor were 48 and 60 workers were registered, the bound would be 60; with 10
    // registered it stays at 48. The size is capped at INT_MAX above, before it is narrowed.
    control_delivery.lane_bound = std::max(lane_event_floor, registered);
    const bool held =
        control_delivery.defer(current_worker_generation(), transfer_id, durable, force, std::move(deliver));
    if (held)
        start_queue_timer();
    return held;
}

// A held snapshot comes back through this same method, so its generation is checked again and it
// may be held once more. It keeps the control number from its capture, not the one current at
// delivery.
void AgentVaultTransferCoordinatorService::Impl::deliver_worker_snapshot(vault::VaultTransferSnapshot snapshot,
                                                                         std::uint64_t generation,
                                                                         std::uint64_t control)
{
    if (generation != current_worker_generation())
        return;
    const std::weak_ptr<Impl> weak = weak_from_this();
    const bool held = control_events_held()
        && defer_control_event(snapshot.transfer_id, false, [weak, snapshot, generation, control] {
               if (const auto self = weak.lock())
                   self->deliver_worker_snapshot(snapshot, generation, control);
           });
    // Reached also when a hold was in force but the deferral declined the event, so the snapshot
    // is applied now and not dropped.
    if (!held)
        sync_resume_record(snapshot, control);
}

} // namespace vorlen::desktop::agent_detail
