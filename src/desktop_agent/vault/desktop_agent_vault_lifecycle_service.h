#pragma once

#include "desktop_agent/ipc/desktop_agent_ipc_feature_router.h"
#include "desktop_agent/vault/desktop_agent_vault_runtime_service.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_activation_service.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

namespace vorlen::desktop::agent_detail {

class AgentIpcBlockingWorkerPool;
class AgentIpcRuntimeCommandService;

// "vault.unlock" and "vault.lock": the user's key material from the Vault password or the
// recovery phrase, the selected workspace opened with it, the password remembered in the
// Secret Service on request; and a lock that forgets every key and the remembered password.
class AgentVaultLifecycleService
{
public:
    struct Dependencies
    {
        AgentVaultRuntimeService::LifecycleReferences runtime;
        AgentSessionState *session_state = nullptr;
        std::function<QString()> session_cookie;
        std::function<QString()> active_global_account_guid;
        std::function<vault::VaultClientConfig()> vault_config;
        std::function<vault::VaultClientConfig(const vault::VaultWorkspace &)>
            vault_config_for_vault_workspace;
        AgentIpcRuntimeCommandService *runtime_context = nullptr;
        AgentIpcBlockingWorkerPool *worker_pool = nullptr;
        QString secure_store_service;
        int secure_store_timeout_ms = 3500;
        bool *remembered_unlock_suppressed = nullptr;
        std::function<std::uint64_t()> begin_sync_context_transition; // may be empty
        std::function<bool(std::uint64_t)> sync_context_is_current;   // may be empty
        std::function<void()> clear_key_material_state;
        std::function<void()> stop_sync_for_lock; // may be empty until Vault Sync exists
        std::function<void(int)> schedule_auth_rejection_confirmation;
        std::function<QString(const QString &, const QString &)> fallback_error;
        std::function<QJsonObject()> broadcast_snapshot;
        std::function<QJsonObject(const QString &, bool, const QJsonObject &)> make_snapshot_response;
        AgentVaultSecureStoreFactory make_secure_store; // empty: the platform's store
        // Starts the Vault Sync roots once an unlock opened the key material; may be empty.
        std::function<void(const QString &reason)> request_sync_bootstrap;
    };

    explicit AgentVaultLifecycleService(Dependencies dependencies);
    ~AgentVaultLifecycleService();
    AgentVaultLifecycleService(const AgentVaultLifecycleService &) = delete;
    AgentVaultLifecycleService &operator=(const AgentVaultLifecycleService &) = delete;

    [[nodiscard]] static const QList<QString> &ipc_methods();
    void handle_ipc(QJsonObject request, AgentIpcReply reply);

    struct Impl;

private:
    std::shared_ptr<Impl> d;
};

} // namespace vorlen::desktop::agent_detail
