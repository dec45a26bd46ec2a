/*
 * Owns the vault data, counters, timers and threads that the agent's vault services share, and
 * lends them out as small bundles of pointers, so that a change made through one bundle shows in
 * the others. Those pointers lead into one heap-allocated Impl, so holders must stop using them
 * before this service is destroyed. A reset goes through clear_state, which cancels transfers,
 * advances the generation counters, stops the timers and empties the state in place. Work in
 * flight that noted a counter when it began can then see that its result belongs to the old state.
 * The timers tie their users to one thread: they are stopped there, and moved from there.
 */
#include "desktop_agent/vault/desktop_agent_vault_runtime_service.h"
#include "desktop_agent/vault/desktop_agent_vault_runtime_service_testing.h"

#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_lane_pool.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_service.h"

#include "desktop_client/secure_store/desktop_vault_upload_checkpoint.h"
#include "native_relay/vault/vault_transfer_worker.h"

#include <QObject>
#include <QThread>
#include <QTimer>

#include <functional>

namespace vorlen::desktop::agent_detail {

namespace {

// A configured 0, -5 or 1 gives 1, while 2 and above pass unchanged, so 250 stays 250. The result
// is therefore never zero or negative.
int timer_interval(int configured_ms)
{
    // Below 2 ms a timer would spin; 1 ms is the shortest the runtime uses.
    return configured_ms < 2 ? 1 : configured_ms;
}

} // namespace

// Members are destroyed in reverse order of declaration, but only after the destructor body has
// run. The thread has thus finished before refresh_context, refresh_thread and the timers go.
struct AgentVaultRuntimeService::Impl
{
    explicit Impl(const Configuration &configured)
        : configuration(configured)
        , lane_pool(configured.lane_count, configured.brief_behind)
    {
        // The intervals are read once, here, and setting them starts nothing. This timer and the
        // queue timer repeat until stopped.
        public_intake_poll_timer.setInterval(timer_interval(configured.public_intake_poll_ms));
        transfer_queue_timer.setInterval(timer_interval(configured.transfer_queue_ms));
        presentation_refresh_timer.setInterval(timer_interval(configured.presentation_refresh_ms));
        // One timeout per start: starting it again while it is waiting restarts the wait, so a
        // burst of requests within the interval ends in one refresh.
        presentation_refresh_timer.setSingleShot(true);
        refresh_thread.setObjectName(QStringLiteral("VaultTransferRefresh"));
    }

    ~Impl()
    {
        // Destroying a running QThread ends the process; a lifecycle that never reached its
        // stop still returns here.
        if (refresh_thread.isRunning()) {
            // quit() takes effect when the thread's event loop gets control back, and wait() has
            // no time limit, so a long job on that thread holds up destruction until it returns.
            // For the same reason this destructor must not run on refresh_thread itself.
            refresh_thread.quit();
            refresh_thread.wait();
        }
    }

    Configuration configuration;
    AgentVaultState state;
    // Kept outside state, so replacing the state does not empty it; clear_state has to clear it
    // separately.
    QHash<QString, AgentVaultKey> transfer_key_cache;
    QTimer public_intake_poll_timer;
    QTimer transfer_queue_timer;
    QTimer presentation_refresh_timer;
    // The plain counters and flags here have no locking, so they belong to a single thread. Where
    // a number has to be read from another thread, it is a shared atomic instead.
    std::uint64_t worker_generation = 0;
    std::shared_ptr<DesktopVaultCheckpointLifetime> checkpoint_lifetime =
        std::make_shared<DesktopVaultCheckpointLifetime>();
    // One counter per kind of work, so a new load of one kind can outdate its own predecessor
    // without discarding the others. clear_state advances the whole group.
    std::uint64_t activity_refresh_generation = 0;
    std::uint64_t settings_refresh_generation = 0;
    std::uint64_t vault_intakes_refresh_generation = 0;
    std::uint64_t public_intake_load_generation = 0;
    std::uint64_t public_intake_upload_generation = 0;
    std::uint64_t public_intake_verification_generation = 0;
    bool public_intake_poll_in_flight = false;
    std::uint64_t side_refresh_sequence = 0;
    QSet<std::uint64_t> side_refresh_pending;
    AgentVaultTransferLanePool lane_pool;
    QThread refresh_thread;
    QObject refresh_context;
    bool presentation_refresh_requested = false;
    bool presentation_refresh_running = false;
    std::uint64_t presentation_refresh_generation = 0;
    // Atomic copy of presentation_refresh_generation. Whoever advances the plain counter must
    // store the new value here too, or a reader on another thread compares against an old number.
    std::shared_ptr<std::atomic<std::uint64_t>> presentation_refresh_generation_mirror =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    QString presentation_refresh_workspace_id;
    std::uint64_t browser_revision = 0;
    std::uint64_t action_generation = 0;
    // Held by shared_ptr, together with its mutex below, so that a job which keeps its own pointer
    // can still check the number after this object is gone.
    std::shared_ptr<std::atomic<std::uint64_t>> remembered_unlock_generation =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::mutex> remembered_unlock_mutex = std::make_shared<std::mutex>();
    std::uint64_t workspaces_generation = 0;
    std::uint64_t workspace_selection_generation = 0;
    std::uint64_t workspace_activation_generation = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> selection_persistence_generation =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::mutex> selection_persistence_mutex = std::make_shared<std::mutex>();
    bool workspace_selection_saving = false;
    bool workspaces_refresh_running = false;
    bool workspaces_refresh_queued = false;
    std::shared_ptr<AgentVaultWorkspaceRefreshOperation> workspaces_refresh_operation;
    std::uint64_t vault_state_epoch = 0;
    std::uint64_t workspace_metadata_revision = 0;
    bool workspace_metadata_refresh_pending = false;
    std::int64_t workspace_metadata_retry_at = 0;
    std::int64_t presentation_refresh_started_at = -10000;
    // Tests watch each cancel here; empty in the agent.
    std::function<void(vault::VaultTransferWorker *)> cancel_observer;
};

AgentVaultRuntimeService::AgentVaultRuntimeService(Configuration configuration)
    : d(std::make_unique<Impl>(configuration))
{
}

// Defaulted here because deleting Impl needs its full definition. Destruction does not go through
// clear_state, so a shutdown that wants the listed workers cancelled has to call that first.
AgentVaultRuntimeService::~AgentVaultRuntimeService() = default;

// The reference stays valid across clear_state, which assigns into the same object. Pointers or
// iterators into the state's contents do not survive that.
AgentVaultState &AgentVaultRuntimeService::state() { return d->state; }

const AgentVaultRuntimeService::Configuration &AgentVaultRuntimeService::configuration() const
{
    return d->configuration;
}

std::uint64_t &AgentVaultRuntimeService::worker_generation() { return d->worker_generation; }
std::uint64_t &AgentVaultRuntimeService::workspaces_generation() { return d->workspaces_generation; }
std::uint64_t &AgentVaultRuntimeService::workspace_selection_generation()
{
    return d->workspace_selection_generation;
}

// The entries are matched to the struct by position, and many have the same pointer type. Swapping
// two of them, such as the settings and intake generations, still compiles but makes one kind of
// work advance the other's counter.
AgentVaultRuntimeService::WorkspaceReferences AgentVaultRuntimeService::workspace_runtime_references()
{
    return WorkspaceReferences{&d->state,
                               &d->worker_generation,
                               &d->activity_refresh_generation,
                               &d->browser_revision,
                               &d->action_generation,
                               &d->workspaces_generation,
                               &d->workspace_selection_generation,
                               d->selection_persistence_generation,
                               d->selection_persistence_mutex,
                               &d->workspace_selection_saving,
                               &d->workspaces_refresh_running,
                               &d->workspaces_refresh_queued,
                               &d->workspaces_refresh_operation,
                               &d->settings_refresh_generation,
                               &d->vault_intakes_refresh_generation,
                               &d->side_refresh_sequence,
                               &d->side_refresh_pending,
                               &d->workspace_metadata_revision,
                               &d->workspace_metadata_refresh_pending,
                               &d->workspace_metadata_retry_at};
}

// Besides the counters this lends the key cache and the remembered-unlock pair, which the
// workspace bundle does not carry.
AgentVaultRuntimeService::ActivationReferences
AgentVaultRuntimeService::workspace_activation_runtime_references()
{
    return ActivationReferences{&d->state,
                                &d->transfer_key_cache,
                                &d->worker_generation,
                                &d->activity_refresh_generation,
                                &d->settings_refresh_generation,
                                &d->vault_intakes_refresh_generation,
                                &d->side_refresh_sequence,
                                &d->side_refresh_pending,
                                &d->browser_revision,
                                &d->action_generation,
                                d->remembered_unlock_generation,
                                d->remembered_unlock_mutex,
                                &d->workspaces_generation,
                                &d->workspace_selection_generation,
                                &d->workspace_activation_generation};
}

AgentVaultRuntimeService::LifecycleReferences AgentVaultRuntimeService::lifecycle_runtime_references()
{
    return LifecycleReferences{&d->state,
                               &d->worker_generation,
                               &d->action_generation,
                               &d->workspaces_generation,
                               d->remembered_unlock_generation,
                               d->remembered_unlock_mutex};
}

AgentVaultRuntimeService::AdminReferences AgentVaultRuntimeService::admin_runtime_references()
{
    return AdminReferences{&d->state, &d->worker_generation, &d->action_generation,
                           &d->workspace_metadata_revision};
}

AgentVaultRuntimeService::ProvisioningReferences
AgentVaultRuntimeService::provisioning_runtime_references()
{
    return ProvisioningReferences{&d->state, &d->worker_generation, &d->action_generation,
                                  &d->workspaces_generation, &d->workspace_metadata_revision};
}

AgentVaultRuntimeService::ActionReferences
AgentVaultRuntimeService::browser_mutation_runtime_references()
{
    return ActionReferences{&d->state, &d->worker_generation, &d->action_generation};
}

AgentVaultRuntimeService::TransferAdmissionReferences
AgentVaultRuntimeService::transfer_admission_runtime_references()
{
    // Both halves are built from the same three pointers, so an action counted through one half is
    // seen at once through the other.
    const ActionReferences references{&d->state, &d->worker_generation, &d->action_generation};
    return TransferAdmissionReferences{references, references};
}

AgentVaultRuntimeService::PublicVaultIntakeReferences
AgentVaultRuntimeService::public_vault_intake_runtime_references()
{
    return PublicVaultIntakeReferences{&d->state,
                                       &d->public_intake_poll_timer,
                                       &d->worker_generation,
                                       &d->public_intake_load_generation,
                                       &d->public_intake_upload_generation,
                                       &d->public_intake_verification_generation,
                                       &d->public_intake_poll_in_flight};
}

AgentVaultRuntimeService::PresentationRefreshReferences
AgentVaultRuntimeService::presentation_refresh_runtime_references()
{
    return PresentationRefreshReferences{&d->state,
                                         &d->presentation_refresh_timer,
                                         &d->refresh_context,
                                         &d->presentation_refresh_requested,
                                         &d->presentation_refresh_running,
                                         &d->presentation_refresh_generation,
                                         d->presentation_refresh_generation_mirror,
                                         &d->presentation_refresh_workspace_id,
                                         &d->browser_revision,
                                         &d->vault_state_epoch,
                                         &d->workspace_metadata_revision,
                                         &d->workspace_metadata_refresh_pending,
                                         &d->workspace_metadata_retry_at,
                                         &d->presentation_refresh_started_at};
}

AgentVaultRuntimeService::TransferCoordinatorReferences
AgentVaultRuntimeService::transfer_coordinator_runtime_references()
{
    return TransferCoordinatorReferences{&d->state,
                                         &d->transfer_key_cache,
                                         &d->transfer_queue_timer,
                                         &d->lane_pool,
                                         &d->worker_generation,
                                         &d->workspace_metadata_refresh_pending};
}

AgentVaultRuntimeService::TransferQueueIpcReferences
AgentVaultRuntimeService::transfer_queue_ipc_runtime_references()
{
    return TransferQueueIpcReferences{&d->state, &d->worker_generation};
}

// A QThread and a QObject cannot be copied, so the receiver works on the very objects held here.
// The constructor has only named the thread, not started it.
AgentVaultRuntimeService::RuntimeThreadResources AgentVaultRuntimeService::runtime_thread_resources()
{
    return RuntimeThreadResources{d->lane_pool, d->refresh_thread, d->refresh_context};
}

// The same object is kept for the whole life of the service. Invalidation happens on it in place,
// so holders who took the pointer earlier are affected too.
std::shared_ptr<DesktopVaultCheckpointLifetime> AgentVaultRuntimeService::checkpoint_lifetime() const
{
    return d->checkpoint_lifetime;
}

// Cancels without removing anything from the list, so a second call reaches the same workers
// again. Null entries are skipped, and the observer runs after the worker's own cancel.
void AgentVaultRuntimeService::cancel_transfer_workers()
{
    for (vault::VaultTransferWorker *worker : std::as_const(d->state.transfer_workers)) {
        if (!worker)
            continue;
        worker->cancel();
        if (d->cancel_observer)
            d->cancel_observer(worker);
    }
}

void AgentVaultRuntimeService::invalidate_checkpoint_lifetime()
{
    // Cancel comes first, so the listed workers have been told to stop by the time the checkpoint
    // lifetime ends.
    cancel_transfer_workers();
    d->checkpoint_lifetime->invalidate();
}

// Only raises a flag, and does nothing when no flag is set up; the export stops when it looks at
// it. The pointer lives in state, so this must come before the state is replaced.
void AgentVaultRuntimeService::cancel_verification_export()
{
    if (d->state.verification_export_cancel)
        d->state.verification_export_cancel->store(true);
}

// Stopping an idle timer does nothing, so this may be repeated. Qt requires a timer to be stopped
// from the thread it lives in, which binds clear_state to that thread as well.
void AgentVaultRuntimeService::stop_runtime_timers()
{
    d->public_intake_poll_timer.stop();
    d->transfer_queue_timer.stop();
    d->presentation_refresh_timer.stop();
}

// Qt lets an object be pushed to another thread only from the one it lives in now, so call this
// there. The timers have no parent, so moving one does not bring the others along. refresh_context
// is not moved here.
void AgentVaultRuntimeService::move_runtime_objects_to_thread(QThread *thread)
{
    d->public_intake_poll_timer.moveToThread(thread);
    d->transfer_queue_timer.moveToThread(thread);
    d->presentation_refresh_timer.moveToThread(thread);
}

// Counters are advanced, not set back to zero: a job that noted 7 finds 8, whereas a restart from
// zero could one day reach 7 again and let an old result through.
void AgentVaultRuntimeService::clear_state()
{
    invalidate_checkpoint_lifetime();
    cancel_verification_export();
    ++d->worker_generation;
    d->remembered_unlock_generation->fetch_add(1);
    ++d->activity_refresh_generation;
    ++d->settings_refresh_generation;
    ++d->vault_intakes_refresh_generation;
    ++d->public_intake_load_generation;
    ++d->public_intake_upload_generation;
    ++d->public_intake_verification_generation;
    d->public_intake_poll_in_flight = false;
    // side_refresh_sequence is left as it is, so numbering carries on and a late finisher's number
    // is not handed out anew.
    d->side_refresh_pending.clear();
    ++d->action_generation;
    stop_runtime_timers();
    // The increment comes before the store, so both copies end equal: from 4, the counter and its
    // mirror are both 5.
    d->presentation_refresh_generation_mirror->store(++d->presentation_refresh_generation);
    ++d->browser_revision;
    ++d->workspaces_generation;
    ++d->workspace_selection_generation;
    ++d->workspace_activation_generation;
    d->selection_persistence_generation->fetch_add(1);
    // These flags describe work on the state being dropped. Left true, they would report a save or
    // refresh as still running for the new state.
    d->workspace_selection_saving = false;
    d->workspaces_refresh_running = false;
    d->workspaces_refresh_queued = false;
    // Lets go of this reference only; an operation that someone else still holds lives on until
    // they release it.
    d->workspaces_refresh_operation.reset();
    ++d->vault_state_epoch;
    ++d->workspace_metadata_revision;
    d->presentation_refresh_requested = false;
    d->presentation_refresh_workspace_id.clear();
    d->workspace_metadata_refresh_pending = false;
    d->workspace_metadata_retry_at = 0;
    d->transfer_key_cache.clear();
    // Once more just before the state that lists the workers is replaced: after that nothing
    // here reaches them.
    cancel_transfer_workers();
    // Assigned in place, so the pointers lent out earlier now lead to the empty state and need not
    // be fetched again.
    d->state = AgentVaultState{};
}

// Replaces any earlier observer, and an empty function turns watching off. clear_state keeps it
// and cancels in two passes, so with two workers listed throughout, the observer is called four
// times.
void AgentVaultRuntimeServiceTesting::observe_worker_cancels(
    AgentVaultRuntimeService &runtime, std::function<void(vault::VaultTransferWorker *)> observer)
{
    runtime.d->cancel_observer = std::move(observer);
}

} // namespace vorlen::desktop::agent_detail
