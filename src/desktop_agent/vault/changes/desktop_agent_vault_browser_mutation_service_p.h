#pragma once

#include "desktop_agent/ipc/desktop_agent_ipc_snapshot_responses.h"
#include "desktop_agent/vault/changes/desktop_agent_vault_browser_mutation_service.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

namespace vorlen::desktop::agent_detail {

struct AgentVaultBrowserMutationService::Impl : std::enable_shared_from_this<Impl>
{
    struct MutationResult
    {
        bool ok = false;
        int http_status = 0;
        QString error;
    };
    using Operation = std::function<MutationResult(vault::VaultClient &)>;
    // Runs after a successful change and answers the request itself.
    using FollowUp = std::function<void(AgentIpcReply)>;

    Dependencies deps;

    explicit Impl(Dependencies dependencies)
        : deps(std::move(dependencies))
    {}

    AgentVaultState &state() { return *deps.runtime.state; }
    [[nodiscard]] const vault::VaultWorkspace *selected_workspace() const;
    // The same vault is still selected as when the change was admitted.
    [[nodiscard]] bool same_workspace(const vault::VaultWorkspace &workspace) const;
    void complete(const AgentIpcReply &reply, const QString &request_id, bool ok);
    void refuse(const AgentIpcReply &reply, const QString &request_id, const QString &text);
    // Answers with `text` and leaves the state alone: another action runs, or a newer one or a
    // reset owns the state now.
    void turn_down(const AgentIpcReply &reply, const QString &request_id, const QString &text);
    // The scope a change's search index entries are written under.
    [[nodiscard]] QString search_scope(const vault::VaultWorkspace &workspace) const;
    void browse_after_mutation(const QString &request_id, AgentIpcReply reply);
    [[nodiscard]] FollowUp browse_follow_up(const QString &request_id);
    void enqueue_mutation(const QString &id, AgentIpcReply reply, const vault::VaultWorkspace &workspace,
                          const vault::VaultClientConfig &config, Operation operation,
                          const QString &changed_message, const QString &failure_message,
                          FollowUp follow_up);

    void handle_ipc(const QJsonObject &request, AgentIpcReply reply);
    void handle_create_folder(const QJsonObject &request, AgentIpcReply reply);
    void handle_rename_entry(const QJsonObject &request, AgentIpcReply reply);
    void handle_move_entries(const QJsonObject &request, AgentIpcReply reply);
    void handle_delete_entries(const QJsonObject &request, AgentIpcReply reply);
    void handle_immediate_delete(const QString &id, AgentIpcReply reply, const QList<QString> &ids,
                                 const vault::VaultDeleteObjectRequest &request,
                                 const vault::VaultWorkspace &workspace);
    void handle_restore_entries(const QJsonObject &request, AgentIpcReply reply);
    void handle_create_share_link(const QJsonObject &request, AgentIpcReply reply);
    void handle_revoke_share_link(const QJsonObject &request, AgentIpcReply reply);
    void handle_resolve_share_link(const QJsonObject &request, AgentIpcReply reply);
    // Answers a share-link change with the reply of a fresh list.
    void refresh_share_links_after_mutation(const QString &request_id, AgentIpcReply reply);
};

namespace vault_browser_mutation_detail {

// The trimmed, non-blank strings of a request's `object_ids`, in order, duplicates kept.
QList<QString> object_ids_param(const QJsonObject &params);

} // namespace vault_browser_mutation_detail

} // namespace vorlen::desktop::agent_detail
