/*
 * Declares the private side of the workspace service, which takes IPC requests and answers them
 * through the reply each one carries. The handlers share one signature, and the vault state is not
 * held here but reached through the runtime references in deps. The object can hand out shared
 * ownership of itself, which lets work outlast the service that started it.
 */
#pragma once

#include "desktop_agent/runtime/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/vault/desktop_agent_vault_workspace_service.h"

#include <QJsonObject>

#include <memory>

namespace vorlen::desktop::agent_detail {

struct AgentVaultWorkspaceService::Impl : std::enable_shared_from_this<AgentVaultWorkspaceService::Impl>
{
    Dependencies deps;

    explicit Impl(Dependencies dependencies)
        : deps(std::move(dependencies))
    {}

    // No null check: deps.runtime.state must be set before the first call and outlive this object.
    AgentVaultState &state() { return *deps.runtime.state; }
    // A plain pointer keeps nothing alive, so do not hold it across a change to the workspaces.
    [[nodiscard]] const vault::VaultWorkspace *selected_workspace() const;
    [[nodiscard]] bool signed_in() const;
    [[nodiscard]] QString failure_message(int http_status, const QString &error,
                                          const QString &fallback) const;
    void complete(AgentIpcReply reply, const QString &request_id, bool ok);
    void refuse(AgentIpcReply reply, const QString &request_id, QString *field, const QString &text);
    // Runs an internal request through the whole request pipeline.
    void execute(const QString &method, const QJsonObject &params, AgentIpcReply reply);

    void handle_ipc(const QJsonObject &request, AgentIpcReply reply);
    void handle_refresh(const QJsonObject &request, AgentIpcReply reply);
    void handle_refresh_workspaces(const QJsonObject &request, AgentIpcReply reply);
    void handle_select_workspace(const QJsonObject &request, AgentIpcReply reply);
    void handle_browse(const QJsonObject &request, AgentIpcReply reply);
    void handle_refresh_share_links(const QJsonObject &request, AgentIpcReply reply);
    // The methods later versions serve.
    void handle_not_available(const QJsonObject &request, AgentIpcReply reply);

    void run_workspace_refresh(const std::shared_ptr<AgentVaultWorkspaceRefreshOperation> &operation);
};

inline constexpr auto kVaultFeatureNotAvailable = "This Vault feature is not available in this version yet.";

} // namespace vorlen::desktop::agent_detail
