#pragma once

#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_activation_service.h"

#include <QDeadlineTimer>

#include <cstdint>
#include <memory>

namespace vorlen::desktop::agent_detail {

struct AgentVaultWorkspaceActivationService::Impl
    : std::enable_shared_from_this<AgentVaultWorkspaceActivationService::Impl>
{
    Dependencies deps;
    AgentVaultWorkspaceActivationSyncObserver *sync_observer = nullptr;
    AgentVaultWorkspaceActivationWorkspaceObserver *workspace_observer = nullptr;
    AgentVaultWorkspaceActivationPresentationObserver *presentation_observer = nullptr;
    std::function<void()> transfer_auto_resume;
    bool remembered_unlock_suppressed = false;
    bool bootstrap_in_progress = false;
    bool bootstrap_rerun_requested = false;
    // The rerun runs for the last request's reason: an unlock by hand met during a sign-in's
    // bootstrap must still only start the roots.
    QString bootstrap_rerun_reason;
    // The retry armed here when no sync engine takes it: one pending at a time, the soonest wins.
    std::uint64_t bootstrap_retry_generation = 0;
    bool bootstrap_retry_armed = false;
    QDeadlineTimer bootstrap_retry_due;
    // The running bootstrap took the place of a retry armed before it began; its end says so
    // in the retry's name, unless it armed another.
    bool bootstrap_took_retry = false;
    // The Vault Sync engine's bootstrap timer was last armed here, for a deferred bootstrap.
    bool deferred_retry_armed = false;

    explicit Impl(Dependencies dependencies)
        : deps(std::move(dependencies))
    {}

    AgentVaultState &state() { return *deps.runtime.state; }
    [[nodiscard]] const vault::VaultWorkspace *workspace_by_id(const QString &id) const;
    [[nodiscard]] std::unique_ptr<SecureStore> secure_store(const QString &service) const;

    void clear_active_unlock_state();
    void schedule_open(std::function<void(bool)> done);

    // The background bootstrap.
    void request_bootstrap(const QString &reason);
    void refresh_after_bootstrap_unlock(const QString &reason);
    void start_roots_after_bootstrap(const QString &reason);
    void finish_bootstrap(const QString &reason);
    void schedule_bootstrap_retry(const QString &reason, int delay_ms);
    void take_armed_retry();
};

} // namespace vorlen::desktop::agent_detail
