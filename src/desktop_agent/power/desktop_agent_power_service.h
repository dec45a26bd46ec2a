#pragma once

#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace vorlen::desktop::agent_detail {

class AgentIpcBlockingWorkerPool;

QString agent_prevent_sleep_setting_key();
// True when absent; false exactly for "0", "no", "off" and "false" (trimmed, any case).
bool agent_prevent_sleep_setting_value(const std::optional<QString> &value);
// A working Vault transfer keeps the machine awake, except Vault Sync's own background ones.
bool vault_transfer_prevents_sleep(const vault::VaultTransferSnapshot &snapshot);

// Decides when idle sleep must be held off (running relay or Vault transfers, if the user
// allows it), follows system sleep and wake, and serves "power.setPreventSleep".
// Runtime thread only.
class AgentPowerService
{
public:
    // Takes (wanted) or drops the inhibition and reports whether it is held afterwards.
    using ApplyInhibition = std::function<void(bool wanted, std::function<void(bool)> done)>;

    struct Dependencies
    {
        AgentPowerState &power_state;
        AgentVaultState &vault_state;
        const AgentSessionState &session_state;
        QObject *context = nullptr;
        AgentIpcBlockingWorkerPool &worker_pool;
        std::function<const AgentRelayState &()> relay_state;
        ApplyInhibition apply_inhibition;
        std::function<void()> on_wake;
        std::function<QJsonObject()> broadcast_snapshot;
    };

    explicit AgentPowerService(Dependencies dependencies);
    ~AgentPowerService();
    AgentPowerService(const AgentPowerService &) = delete;
    AgentPowerService &operator=(const AgentPowerService &) = delete;

    static QStringList ipc_methods();
    void handle_ipc(const QJsonObject &request, std::function<void(QJsonObject)> respond);
    // Asks the backend only when whether a transfer keeps the machine awake changed. Counts
    // the Vault transfers that keep it awake afresh from the state.
    void reconcile();
    // The same after one Vault transfer changed or went: its count is kept from these, so a
    // change costs no walk over every kept transfer.
    void vault_transfer_changed(const vault::VaultTransferSnapshot &snapshot);
    void vault_transfer_removed(const QString &transfer_id);
    // The power backend came back (its service restarted): asks again if a transfer wants it.
    void handle_backend_available();
    void handle_system_sleep_state(bool suspended);

private:
    struct Impl;
    std::shared_ptr<Impl> d;
};

} // namespace vorlen::desktop::agent_detail
