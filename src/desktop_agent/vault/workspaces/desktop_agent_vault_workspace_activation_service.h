#pragma once

#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_agent/vault/desktop_agent_vault_runtime_service.h"

#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/session/workspace_product_context_client.h"
#include "desktop_client/vault/vault_client.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace vorlen::desktop::agent_detail {

class AgentIpcBlockingWorkerPool;

// Vault Sync's side of an activation; implemented by the Vault Sync engine.
class AgentVaultWorkspaceActivationSyncObserver
{
public:
    virtual ~AgentVaultWorkspaceActivationSyncObserver() = default;
    virtual std::uint64_t begin_context_transition() = 0;
    [[nodiscard]] virtual bool context_is_current(std::uint64_t token) const = 0;
    virtual void prepare_for_workspace_activation(const vault::VaultWorkspace &workspace) = 0;
    virtual void complete_workspace_activation(const vault::VaultWorkspace &workspace,
                                               bool reopened) = 0;
    virtual void stop_for_lock() = 0;
    virtual void schedule_bootstrap(int delay_ms) = 0;
    // Stops the bootstrap retry still armed, if any; true when there was one.
    virtual bool cancel_bootstrap() = 0;
    virtual int seed_startup_roots() = 0;
    virtual bool run_next_root(bool interactive) = 0;
    virtual void schedule_poll(int delay_ms) = 0;
};

// The workspace service's side: the list reload of a background unlock and the refresh of a
// newly opened workspace.
class AgentVaultWorkspaceActivationWorkspaceObserver
{
public:
    virtual ~AgentVaultWorkspaceActivationWorkspaceObserver() = default;
    virtual void refresh_workspaces_for_bootstrap(std::function<void(bool)> done) = 0;
    virtual void refresh_active_workspace_after_activation() = 0;
};

class AgentVaultWorkspaceActivationPresentationObserver
{
public:
    virtual ~AgentVaultWorkspaceActivationPresentationObserver() = default;
    virtual void clear_active_workspace_refresh() = 0;
};

using AgentVaultSecureStoreFactory =
    std::function<std::unique_ptr<SecureStore>(const QString &service, int timeout_ms)>;

// Owns which workspace is active, opens it in the background, keeps the per-workspace key
// cache that transfers and Vault Sync read, forgets key material on a lock, and runs the
// background unlock from a remembered password. Runtime thread only; its jobs run on the
// blocking pool over copies.
class AgentVaultWorkspaceActivationService
{
public:
    struct Dependencies
    {
        AgentVaultRuntimeService::ActivationReferences runtime;
        AgentSessionState *session_state = nullptr;
        QObject *runtime_context = nullptr;
        AgentIpcBlockingWorkerPool *worker_pool = nullptr;
        int secure_store_timeout_ms = 3500;
        int bootstrap_retry_delay_ms = 60000;
        int bootstrap_deferral_delay_ms = 25;
        std::function<bool()> background_bootstrap_allowed;
        std::function<void()> refresh_session_state; // may be empty
        std::function<QString()> active_global_account_guid;
        std::function<vault::VaultClientConfig()> vault_config;
        std::function<vault::VaultClientConfig(const vault::VaultWorkspace &)>
            vault_config_for_vault_workspace;
        std::function<void(int)> schedule_auth_rejection_confirmation;
        std::function<QString(const QString &, const QString &)> fallback_error;
        std::function<void()> schedule_snapshot_broadcast;
        // Empty: the platform's store.
        AgentVaultSecureStoreFactory make_secure_store;
    };

    explicit AgentVaultWorkspaceActivationService(Dependencies dependencies);
    ~AgentVaultWorkspaceActivationService();
    AgentVaultWorkspaceActivationService(const AgentVaultWorkspaceActivationService &) = delete;
    AgentVaultWorkspaceActivationService &operator=(const AgentVaultWorkspaceActivationService &) = delete;

    void set_sync_observer(AgentVaultWorkspaceActivationSyncObserver *observer);
    void set_workspace_observer(AgentVaultWorkspaceActivationWorkspaceObserver *observer);
    void set_presentation_refresh_observer(AgentVaultWorkspaceActivationPresentationObserver *observer);
    void set_transfer_auto_resume_callback(std::function<void()> callback);

    // Valid until the list changes.
    [[nodiscard]] const vault::VaultWorkspace *selected_workspace() const;
    [[nodiscard]] const vault::VaultWorkspace *workspace_by_id(const QString &id) const;

    // Active but not opened; null clears the selection.
    void apply_active_workspace(const vault::VaultWorkspace *workspace);
    // `done` (may be empty) runs at most once on the runtime thread: true when applied.
    void schedule_active_workspace_open(std::function<void(bool)> done);

    [[nodiscard]] std::optional<AgentVaultWorkspaceKeyContext>
    workspace_key_context_for_id(const QString &workspace_id, QString *error);
    [[nodiscard]] std::optional<AgentVaultWorkspaceKeyContext>
    unlock_workspace_from_cached_key_material(vault::VaultWorkspace workspace, QString *error);
    void clear_key_material_state();

    [[nodiscard]] bool &remembered_unlock_suppressed();
    void request_background_sync_bootstrap(const QString &reason);

    struct Impl;

private:
    std::shared_ptr<Impl> d;
};

// The key context of an opened workspace, as unlock and the open store it.
[[nodiscard]] AgentVaultWorkspaceKeyContext
make_vault_workspace_key_context(const vault::VaultWorkspace &workspace,
                                 const std::array<std::uint8_t, 32> &vault_key,
                                 const vault::VaultIntakeKeyContext &intake);

// The plan client's configuration for the same region, cookie and time-out.
[[nodiscard]] WorkspaceProductContextClientConfig
vault_product_context_config(const vault::VaultClientConfig &config);

// "pj_idvfz_uzgiaqmrop:%1"; empty for a blank account id.
[[nodiscard]] QString vault_remembered_password_key(const QString &account_guid);

} // namespace vorlen::desktop::agent_detail
