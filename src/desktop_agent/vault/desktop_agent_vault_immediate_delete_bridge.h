#pragma once

#include "desktop_client/vault/vault_workspace.h"

#include <QList>
#include <QString>

#include <functional>

namespace vorlen::desktop::agent_detail {

// How a "Delete now" and a restore reach Vault Sync without knowing its engine: the local
// copies of deleted objects must leave a synchronised folder only once the service deleted them.
class AgentVaultImmediateDeleteBridge
{
public:
    // One prepared local deletion. Without `required` it carries no callbacks; each callback
    // is called only when present, and on the runtime thread only.
    struct Reservation
    {
        bool required = false;
        bool prepared = true;
        QString failure_reason;
        // Reserves the affected folder; false with a reason written on refusal.
        std::function<bool(QString *)> activate;
        // Releases an active reservation; nothing once it was committed or abandoned.
        std::function<void()> abandon;
        // Hands the local deletion to Vault Sync with the session cookie and the account id.
        std::function<void(const QString &, const QString &)> commit;
    };

    virtual ~AgentVaultImmediateDeleteBridge() = default;
    [[nodiscard]] virtual Reservation prepare(const vault::VaultWorkspace &workspace,
                                              const QList<QString> &object_ids) = 0;
    // True while a local deletion of that workspace covering one of the ids is pending.
    [[nodiscard]] virtual bool blocks_restore(const QString &workspace_id,
                                              const QList<QString> &object_ids) const = 0;
};

} // namespace vorlen::desktop::agent_detail
