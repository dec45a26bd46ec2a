#pragma once

#include "desktop_agent/ipc/desktop_agent_ipc_priority_gate.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"

#include "desktop_client/session/desktop_session_client.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace vorlen::desktop {
class SecureStoreMaintenanceQueue;
}

namespace vorlen::native {
class TransferResources;
}

namespace vorlen::desktop::agent_detail {

// A callback filled once its target service exists. Services get the forwarder, which reads
// the slot at call time; an empty slot gives the fallback result.
template<typename Signature>
class AgentLateBoundSlot;

template<typename Result, typename... Args>
class AgentLateBoundSlot<Result(Args...)>
{
public:
    using Function = std::function<Result(Args...)>;

    // `when_empty` answers while the slot is empty; without it the result is Result{}.
    explicit AgentLateBoundSlot(Function when_empty = {})
        : when_empty_(std::move(when_empty))
    {
    }

    void fill(Function target) { target_ = std::move(target); }
    void clear() { target_ = {}; }
    bool filled() const { return static_cast<bool>(target_); }
    // A copy of the current content, for bundles built after the slot was filled.
    Function content() const { return target_; }

    // The slot must outlive every holder of the forwarder.
    Function forwarder() const
    {
        return [this](Args... args) -> Result {
            if (target_)
                return target_(std::forward<Args>(args)...);
            if (when_empty_)
                return when_empty_(std::forward<Args>(args)...);
            if constexpr (!std::is_void_v<Result>)
                return Result{};
        };
    }

private:
    Function target_;
    Function when_empty_;
};

// The flags that hold background work back; each predicate shares ownership of them.
struct AgentBackgroundWorkFlags
{
    std::shared_ptr<std::atomic_bool> runtime_stopping;
    std::shared_ptr<std::atomic_bool> update_activity;
    std::shared_ptr<std::atomic_bool> system_suspended;
    std::shared_ptr<std::atomic<std::int32_t>> priority_depth;
};

// True while background work may run: not stopping, no update activity, the system awake
// and no request waiting. Safe on any thread.
std::function<bool()> make_background_work_predicate(AgentBackgroundWorkFlags flags);

// The update service's activity callback: what it reports holds every background-work
// predicate over the same flag until it reports the end.
std::function<void(bool)> make_update_activity_setter(std::shared_ptr<std::atomic_bool> flag);

// The priority gate's bundle. Each time the count of waiting requests falls back to zero the
// vault queue's pass runs, then the relay queue's: work the window's request held back starts
// then, not a queue timer tick later.
AgentIpcPriorityGate::Dependencies make_priority_gate_dependencies(
    QObject *context, std::shared_ptr<std::atomic<std::int32_t>> priority_depth,
    std::shared_ptr<std::atomic_bool> runtime_stopping, std::function<void()> clients_changed,
    std::function<void()> schedule_vault_transfers, std::function<void()> schedule_relay_queue);

// True while a new transfer may start: neither the hard update gate nor an install.
std::function<bool()> make_new_work_admission_predicate(const AgentUpdatesState &updates);

struct AgentTransferQueueControlState;

// What the idle check reads. The states and the control record must outlive the predicate;
// an empty `sync_interactive_busy` counts as busy.
struct AgentIdleSources
{
    std::function<const AgentRelayState &()> relay_state;
    const AgentVaultState *vault_state = nullptr;
    const AgentTransferQueueControlState *queue_control = nullptr;
    std::function<bool()> sync_interactive_busy;
    std::shared_ptr<const vorlen::native::TransferResources> governor;
};

// True while nothing moves: no relay or Vault transfer under way, no Vault Sync pass or
// interactive operation, no verification export or queue control, and the governor has no
// work queued or running and no memory held or awaited. Runtime thread only.
std::function<bool()> make_idle_predicate(AgentIdleSources sources);

// The sign-in error texts, handed in this one form to every bundle that shows them.
struct AgentSignInErrorTexts
{
    std::function<QString(const LoginResult &)> login;
    std::function<QString(const DesktopLoginChallengeStatusResult &)> challenge;
};

AgentSignInErrorTexts make_sign_in_error_texts();

// The release callbacks the service bundles receive: a non-empty list goes to the maintenance
// queue and a snapshot broadcast is scheduled; an empty one touches nothing.
struct AgentReleaseCallbacks
{
    std::function<void(const QStringList &, const QString &)> secure_removals;
    std::function<void(const QStringList &, const QString &)> file_removals;
};

// The queue must outlive every holder of the callbacks.
AgentReleaseCallbacks make_release_callbacks(SecureStoreMaintenanceQueue &queue,
                                             std::function<void()> schedule_broadcast);

class AgentPowerMonitor;
class AgentRuntimeDeltaPublisher;
class AgentVaultRuntimeService;
struct AgentTransferQueueControlState;

// The vault-state reset of a sign-out, in its order: running uploads commit no further
// checkpoint, a queue control in flight completes as stale, Vault Sync drops what it has in
// flight (while the state it reads is still there), the vault runtime clears its state, then
// sleep prevention is re-evaluated. The runtime and the control state must outlive it.
std::function<void()> make_vault_state_reset(AgentVaultRuntimeService &runtime,
                                             AgentTransferQueueControlState &queue_control,
                                             std::function<void()> clear_vault_sync,
                                             std::function<void()> power_reconcile);

// Folders of the agent's own files that no Vault Sync root may hold or lie inside: the
// application's data and configuration locations, the folder of the state database, the log
// folder and the folder of a configuration file given on the command line. Absolute, cleaned,
// without duplicates or empty entries.
[[nodiscard]] QStringList agent_vault_sync_own_file_folders(const QString &state_store_path,
                                                            const QString &log_dir,
                                                            const QString &config_path);

// The change callbacks the relay runtime and the Vault transfer services receive. Each marks
// the delta; a transfer snapshot change then lets the power service re-evaluate.
struct AgentTransferChangeCallbacks
{
    std::function<void(const relay::RelayTransferSnapshot &)> relay_transfer_changed;
    std::function<void(const DesktopTransferQueueRecord &)> relay_queue_changed;
    std::function<void(const QString &)> relay_queue_removed;
    std::function<void(const vault::VaultTransferSnapshot &)> vault_transfer_changed;
    std::function<void(const QString &)> vault_transfer_removed;
    std::function<void(const DesktopTransferQueueRecord &)> vault_queue_changed;
    std::function<void(const QString &)> vault_queue_removed;
};

// What the power service hears of transfer changes: a relay change asks it to decide again, a
// Vault transfer's change or removal updates its count of the ones keeping the machine awake.
struct AgentPowerChangeHooks
{
    std::function<void()> reconcile;
    std::function<void(const vault::VaultTransferSnapshot &)> vault_transfer_changed;
    std::function<void(const QString &)> vault_transfer_removed;
};

// The publisher must outlive every holder of the callbacks.
AgentTransferChangeCallbacks make_transfer_change_callbacks(AgentRuntimeDeltaPublisher &deltas,
                                                            AgentPowerChangeHooks power);

// The power monitor's sleep-state handler: records the state in the shared flag at once, then
// hands it to `sleep_state` on the command service's thread.
std::function<void(bool)> make_sleep_state_handler(std::shared_ptr<std::atomic_bool> system_suspended,
                                                   QObject *command_service,
                                                   std::function<void(bool)> sleep_state);

// The power monitor's availability handler: hands the news that the power backend came back to
// `available` on the command service's thread; dropped when that service is gone.
std::function<void()> make_power_backend_available_handler(QObject *command_service,
                                                           std::function<void()> available);

// The power service's apply-inhibition callback: acquires or releases on the monitor's thread
// and reports back on the command service's thread; dropped when that service is gone.
std::function<void(bool, std::function<void(bool)>)>
make_apply_inhibition(AgentPowerMonitor &monitor, QObject *command_service);

} // namespace vorlen::desktop::agent_detail
