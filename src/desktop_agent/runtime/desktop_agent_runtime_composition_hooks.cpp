/*
 * Builds the callbacks and predicates that let the agent's services reach each other without
 * holding one another directly. Each maker captures what it needs and returns a closure or a
 * bundle; the work happens later, when a holder calls it. Atomic flags are captured by shared
 * pointer and stay alive with the closure, plain states and services by pointer or reference and
 * must outlive it, and thread-crossing targets by QPointer. Flags and records tie the closures
 * together: the sleep handler and the update setter write flags of the kind the background-work
 * predicate reads, and the vault reset clears the in-flight mark that the idle predicate tests.
 */
#include "desktop_agent/runtime/desktop_agent_runtime_composition_hooks.h"

#include "desktop_agent/runtime_core/desktop_agent_runtime_support.h"
#include "desktop_agent/power/desktop_agent_power_backend.h"
#include "desktop_agent/runtime/desktop_agent_runtime_delta_publisher.h"
#include "desktop_agent/transfers/desktop_agent_transfer_queue_ipc_service.h"
#include "desktop_agent/vault/desktop_agent_vault_runtime_service.h"

#include "desktop_client/secure_store/secure_store_maintenance_queue.h"
#include "desktop_client/vault/vault_transfer_snapshot.h"
#include "native_relay/governor/transfer_resources.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QStandardPaths>

#include <algorithm>

namespace vorlen::desktop::agent_detail {

AgentIpcPriorityGate::Dependencies make_priority_gate_dependencies(
    QObject *context, std::shared_ptr<std::atomic<std::int32_t>> priority_depth,
    std::shared_ptr<std::atomic_bool> runtime_stopping, std::function<void()> clients_changed,
    std::function<void()> schedule_vault_transfers, std::function<void()> schedule_relay_queue)
{
    // Filled by position, so the order must follow the fields of the struct. The last three
    // callbacks share one type: swapping them still compiles but changes which one runs.
    return AgentIpcPriorityGate::Dependencies{context,
                                              std::move(priority_depth),
                                              std::move(runtime_stopping),
                                              std::move(clients_changed),
                                              std::move(schedule_vault_transfers),
                                              std::move(schedule_relay_queue),
                                              50000,
                                              250000};
}

std::function<bool()> make_background_work_predicate(AgentBackgroundWorkFlags flags)
{
    // A null flag holds nothing back, so a bundle with only some flags set works. The flags are
    // loaded one after another, so the answer can be outdated as soon as it is returned; long work
    // has to ask again.
    return [flags = std::move(flags)] {
        if (flags.runtime_stopping && flags.runtime_stopping->load())
            return false;
        if (flags.update_activity && flags.update_activity->load())
            return false;
        if (flags.system_suspended && flags.system_suspended->load())
            return false;
        return !flags.priority_depth || flags.priority_depth->load() == 0;
    };
}

std::function<void(bool)> make_update_activity_setter(std::shared_ptr<std::atomic_bool> flag)
{
    // The flag is a plain on/off value, not a count: after two reports of true, a single false
    // releases the background work.
    return [flag = std::move(flag)](bool active) {
        if (flag)
            flag->store(active);
    };
}

std::function<bool()> make_new_work_admission_predicate(const AgentUpdatesState &updates)
{
    // Holds a reference, so `updates` must outlive the predicate; each call reads the values of
    // that moment.
    return [&updates] { return !updates.hard_gate_active && !updates.installing; };
}

namespace {

// The default branch makes any state not listed count as idle, and the compiler will not point out
// a newly added one. A new state in which data moves has to be added here.
bool relay_transfer_keeps_agent_busy(relay::RelayTransferState state)
{
    // Queued and paused transfers wait for the user or a free stream; nothing moves for them.
    switch (state) {
    case relay::RelayTransferState::preparing:
    case relay::RelayTransferState::waiting_for_receiver:
    case relay::RelayTransferState::connecting:
    case relay::RelayTransferState::transferring:
    case relay::RelayTransferState::reconnecting:
        return true;
    default:
        return false;
    }
}

bool any_queue_record_running(const std::vector<DesktopTransferQueueRecord> &records)
{
    return std::any_of(records.begin(), records.end(), [](const DesktopTransferQueueRecord &r) {
        return r.state == DesktopTransferQueueState::running;
    });
}

bool governor_has_activity(const vorlen::native::TransferResourcesSnapshot &s)
{
    // Every pool's queued and running stages, and memory reservations waited for or held.
    return s.queued_cpu != 0 || s.running_cpu != 0 || s.queued_io != 0 || s.running_io != 0
        || s.queued_checkpoint != 0 || s.running_checkpoint != 0 || s.queued_network != 0
        || s.running_network != 0 || s.memory_waiters != 0 || s.reservation_records != 0;
}

} // namespace

std::function<bool()> make_idle_predicate(AgentIdleSources sources)
{
    // The checks stop at the first sign of work. `relay_state`, `vault_state` and `queue_control`
    // are used without a null test and must be set; only the governor may be missing.
    return [sources = std::move(sources)] {
        const AgentRelayState &relay = sources.relay_state();
        if (std::any_of(relay.transfers.begin(), relay.transfers.end(),
                        [](const relay::RelayTransferSnapshot &t) {
                            return relay_transfer_keeps_agent_busy(t.state);
                        }))
            return false;
        // Taken here but judged last, so the answer describes the pools as of this point. Without
        // a governor a default snapshot stands in, which spares the final check a null test.
        const vorlen::native::TransferResourcesSnapshot governor =
            sources.governor ? sources.governor->snapshot() : vorlen::native::TransferResourcesSnapshot{};
        if (relay.download_metadata_busy)
            return false;
        if (any_queue_record_running(relay.relay_queue_records))
            return false;
        const AgentVaultState &vault = *sources.vault_state;
        if (any_queue_record_running(vault.vault_records))
            return false;
        if (std::any_of(vault.transfers.begin(), vault.transfers.end(),
                        [](const vault::VaultTransferSnapshot &t) {
                            return vault::vault_transfer_is_active_state(t.state);
                        }))
            return false;
        if (vault.sync.pass_running || vault.sync.immediate_trash_running)
            return false;
        // Tests for null, not for empty: a text that is set but has no characters still counts as
        // an export in progress, and only a null string ends it.
        if (!vault.verification_export_text.isNull())
            return false;
        if (sources.queue_control->in_flight)
            return false;
        // The emptiness test has to come first, because calling an empty std::function throws.
        if (!sources.sync_interactive_busy || sources.sync_interactive_busy())
            return false;
        return !governor_has_activity(governor);
    };
}

AgentSignInErrorTexts make_sign_in_error_texts()
{
    return {&runtime_support::login_error_message, &runtime_support::challenge_error_message};
}

std::function<void(bool)> make_sleep_state_handler(std::shared_ptr<std::atomic_bool> system_suspended,
                                                   QObject *command_service,
                                                   std::function<void(bool)> sleep_state)
{
    QPointer<QObject> target(command_service);
    return [system_suspended = std::move(system_suspended), target,
            sleep_state = std::move(sleep_state)](bool suspended) {
        // Stored before the target is tested, so predicates over this flag follow the sleep state
        // even when the command service is gone.
        if (system_suspended)
            system_suspended->store(suspended);
        if (!target)
            return;
        // The call is queued with its own copy of `suspended`: a quick true then false arrives as
        // two calls in that order, not as the latest value twice. Qt drops a queued call whose
        // target is destroyed before delivery.
        QMetaObject::invokeMethod(
            target.data(),
            [sleep_state, suspended] {
                if (sleep_state)
                    sleep_state(suspended);
            },
            Qt::QueuedConnection);
    };
}

std::function<void()> make_power_backend_available_handler(QObject *command_service,
                                                           std::function<void()> available)
{
    QPointer<QObject> target(command_service);
    return [target, available = std::move(available)] {
        if (target && available)
            QMetaObject::invokeMethod(target.data(), available, Qt::QueuedConnection);
    };
}

std::function<void(bool, std::function<void(bool)>)>
make_apply_inhibition(AgentPowerMonitor &monitor, QObject *command_service)
{
    QPointer<AgentPowerMonitor> guarded_monitor(&monitor);
    QPointer<QObject> target(command_service);
    return [guarded_monitor, target](bool wanted, std::function<void(bool)> done) {
        // With the monitor gone, `done` is never called, so a caller must not depend on getting an
        // answer.
        if (!guarded_monitor)
            return;
        // The first of two queued hops. The monitor is also the context object, so the body does
        // not run after its destruction and can use the pointer without another test.
        QMetaObject::invokeMethod(
            guarded_monitor.data(),
            [guarded_monitor, target, wanted, done = std::move(done)] {
                // Tells whether an inhibition was obtained. For `wanted` true it is what the
                // acquire call returned; a release reports false.
                bool result = false;
                if (wanted)
                    result = guarded_monitor->acquire_sleep_inhibition();
                else
                    guarded_monitor->release_sleep_inhibition();
                // Tested only after the monitor has acted, so a release still takes effect when
                // nobody is left to hear about it.
                if (!done || !target)
                    return;
                QMetaObject::invokeMethod(
                    target.data(), [done, result] { done(result); }, Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
    };
}

AgentReleaseCallbacks make_release_callbacks(SecureStoreMaintenanceQueue &queue,
                                             std::function<void()> schedule_broadcast)
{
    using Enqueue = void (SecureStoreMaintenanceQueue::*)(const QStringList &, const QString &);
    // One generic lambda serves both lists; the member pointer passed in selects the queue method.
    // The inner closure keeps only the queue's address.
    const auto forward = [maintenance = &queue, schedule_broadcast](Enqueue enqueue) {
        return [maintenance, schedule_broadcast, enqueue](const QStringList &items,
                                                          const QString &reason) {
            if (items.isEmpty())
                return;
            (maintenance->*enqueue)(items, reason);
            if (schedule_broadcast)
                schedule_broadcast();
        };
    };
    // Both members have the same type, so exchanging these two lines would compile and send secure
    // store removals to the file removal method.
    return {forward(&SecureStoreMaintenanceQueue::enqueue_secure_removes),
            forward(&SecureStoreMaintenanceQueue::enqueue_file_removes)};
}

std::function<void()> make_vault_state_reset(AgentVaultRuntimeService &runtime,
                                             AgentTransferQueueControlState &queue_control,
                                             std::function<void()> clear_vault_sync,
                                             std::function<void()> power_reconcile)
{
    return [vault = &runtime, control = &queue_control, clear_vault_sync = std::move(clear_vault_sync),
            power_reconcile = std::move(power_reconcile)] {
        vault->invalidate_checkpoint_lifetime();
        // A control begun under generation 4 meets generation 5 after the reset, which is how its
        // late completion is told apart from a current one.
        ++control->generation;
        // The idle predicate answers false while this is set, so leaving it set would keep the
        // agent busy for a control that no longer counts.
        control->in_flight = false;
        if (clear_vault_sync)
            clear_vault_sync();
        vault->clear_state();
        // Runs last so that the decision is made on the cleared state, not on transfers about to
        // vanish.
        if (power_reconcile)
            power_reconcile();
    };
}

QStringList agent_vault_sync_own_file_folders(const QString &state_store_path, const QString &log_dir,
                                              const QString &config_path)
{
    QStringList candidates{QStandardPaths::writableLocation(QStandardPaths::AppDataLocation),
                           QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation), log_dir};
    // Only the blank test trims; the path itself is used as given. For /data/agent/state.db the
    // entry is /data/agent.
    if (!state_store_path.trimmed().isEmpty())
        candidates.append(QFileInfo(state_store_path).absolutePath());
    if (!config_path.trimmed().isEmpty())
        candidates.append(QFileInfo(config_path).absolutePath());
    QStringList folders;
    for (const QString &candidate : std::as_const(candidates)) {
        // QDir takes an empty path as the current working directory, so without this skip a
        // location that could not be determined would add an unrelated folder to the list.
        if (candidate.trimmed().isEmpty())
            continue;
        // Made absolute and cleaned before the comparison, so /data/x/../agent and /data/agent
        // give one entry. Symbolic links are not resolved.
        const QString folder = QDir::cleanPath(QDir(candidate).absolutePath());
        if (!folders.contains(folder))
            folders.append(folder);
    }
    return folders;
}

AgentTransferChangeCallbacks make_transfer_change_callbacks(AgentRuntimeDeltaPublisher &deltas,
                                                            AgentPowerChangeHooks power)
{
    AgentRuntimeDeltaPublisher *publisher = &deltas;
    // Filled by position, and several members share a type, such as the three that take only an
    // id. A change in the struct's order must be repeated here.
    return {
        [publisher, reconcile = power.reconcile](const relay::RelayTransferSnapshot &snapshot) {
            // The delta is marked before the power hook runs, and a missing hook leaves the
            // marking intact. Queue record changes reach only the publisher.
            publisher->mark_relay_transfer_changed(snapshot);
            if (reconcile)
                reconcile();
        },
        [publisher](const DesktopTransferQueueRecord &record) {
            publisher->mark_relay_queue_changed(record);
        },
        [publisher](const QString &queue_id) { publisher->mark_relay_queue_removed(queue_id); },
        [publisher, changed = power.vault_transfer_changed](const vault::VaultTransferSnapshot &snapshot) {
            publisher->mark_vault_transfer_changed(snapshot);
            if (changed)
                changed(snapshot);
        },
        [publisher, removed = power.vault_transfer_removed](const QString &transfer_id) {
            // Only the id is left at removal, so the power service needs this separate hook to
            // take the transfer out of its count.
            publisher->mark_vault_transfer_removed(transfer_id);
            if (removed)
                removed(transfer_id);
        },
        [publisher](const DesktopTransferQueueRecord &record) {
            publisher->mark_vault_queue_changed(record);
        },
        [publisher](const QString &queue_id) { publisher->mark_vault_queue_removed(queue_id); },
    };
}

} // namespace vorlen::desktop::agent_detail
