#pragma once

#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/ipc/desktop_agent_ipc_snapshot_responses.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/vault/admin/desktop_agent_vault_admin_service.h"
#include "desktop_agent/vault/desktop_agent_vault_job.h"

#include <QPointer>

namespace vorlen::desktop::agent_detail {

struct AgentVaultAdminService::Impl : std::enable_shared_from_this<Impl>
{
    Dependencies deps;

    explicit Impl(Dependencies dependencies)
        : deps(std::move(dependencies))
    {}

    AgentVaultState &state() { return *deps.runtime.state; }
    [[nodiscard]] const vault::VaultWorkspace *selected_workspace() const;
    void complete(const AgentIpcReply &reply, const QString &request_id, bool ok);
    void refuse(const AgentIpcReply &reply, const QString &request_id, const QString &text);
    // Answers with `text` and leaves the state alone: another action runs, or a newer one or a
    // reset owns the state now.
    void turn_down(const AgentIpcReply &reply, const QString &request_id, const QString &text);
    // Steps every request takes first: not busy, signed in, a workspace selected. The
    // workspace, or null once answered.
    const vault::VaultWorkspace *admit(const QString &request_id, const AgentIpcReply &reply,
                                       const QString &sign_in_message);
    // Runs an internal request whose answer nobody waits for.
    void execute_detached(const QString &method);
    // Keeps a branding record's logo address only when the agent may open it.
    void keep_allowed_logo_url(vault::VaultBranding &branding) const;

    // One admitted action: `work` on the pool with its own client, then, while nothing newer
    // was admitted and the same vault is selected, `apply` on the runtime thread, whose answer
    // is the reply's `ok`.
    template <typename Result>
    void enqueue(const QString &id, AgentIpcReply reply, const vault::VaultWorkspace &workspace,
                 const vault::VaultClientConfig &config, std::function<Result(vault::VaultClient &)> work,
                 const QString &changed_message, std::function<bool(const Result &)> apply)
    {
        AgentVaultState &s = state();
        const std::uint64_t worker = *deps.runtime.worker_generation;
        const std::uint64_t mutation = ++*deps.runtime.action_generation;
        s.action_busy = true;
        s.admin_error = QString();
        auto self = shared_from_this();
        const QPointer<QObject> context(deps.runtime_context);
        const bool queued = deps.worker_pool->enqueue([self, context, reply, id, workspace, config,
                                                       work = std::move(work), changed_message,
                                                       apply = std::move(apply), worker, mutation]() mutable {
            Result result;
            {
                vault::VaultClient client(config);
                result = work(client);
            }
            post_to_runtime(context, [self, reply = std::move(reply), id, workspace, changed_message,
                                      apply = std::move(apply), worker, mutation, result]() {
                Impl &impl = *self;
                if (*impl.deps.runtime.worker_generation != worker || *impl.deps.runtime.action_generation != mutation)
                    return impl.turn_down(reply, id, changed_message);
                impl.state().action_busy = false;
                const vault::VaultWorkspace *current = impl.selected_workspace();
                if (!current || current->workspace_id != workspace.workspace_id
                    || current->vault_id != workspace.vault_id) {
                    impl.state().admin_error = changed_message;
                    return impl.complete(reply, id, false);
                }
                impl.complete(reply, id, apply(result));
            });
        });
        if (!queued) {
            s.action_busy = false;
            refuse(reply, id, QStringLiteral("IPC worker is unavailable."));
        }
    }

    // A failed call: the rejection confirmation first, then "Sign in required" for a 401 or
    // the call's text.
    void report_failure(int http_status, const QString &error, const QString &fallback);

    void handle_ipc(const QJsonObject &request, AgentIpcReply reply);
    void handle_delete_active_vault(const QJsonObject &request, AgentIpcReply reply);
    void handle_restore_active_vault(const QJsonObject &request, AgentIpcReply reply);
    void handle_branding_logo(const QJsonObject &request, AgentIpcReply reply, bool upload);
    void handle_save_settings(const QJsonObject &request, AgentIpcReply reply);
};

namespace vault_admin_detail {

// Loaded settings that say the vault is being deleted.
bool settings_pending_delete(const vault::VaultSettings &settings);

} // namespace vault_admin_detail

} // namespace vorlen::desktop::agent_detail
