#pragma once

#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_service.h"

#include <QJsonObject>

#include <memory>

namespace vorlen::desktop::agent_detail {

struct AgentVaultWorkspaceService::Impl : std::enable_shared_from_this<AgentVaultWorkspaceService::Impl>
{
    Dependencies deps;
    // Advanced by every sender-note request: only the latest one may fill the note.
    std::uint64_t sender_note_generation = 0;

    explicit Impl(Dependencies dependencies)
        : deps(std::move(dependencies))
    {}

    AgentVaultState &state() { return *deps.runtime.state; }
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
    void handle_search(const QJsonObject &request, AgentIpcReply reply);
    void handle_browse_move_destination(const QJsonObject &request, AgentIpcReply reply);
    void complete_move_destination(AgentIpcReply reply, const QString &request_id, bool ok,
                                   const vault::VaultBrowser *browser, const QString &error);
    void handle_load_intake_sender_note(const QJsonObject &request, AgentIpcReply reply);
    void handle_refresh_settings(const QJsonObject &request, AgentIpcReply reply);
    void handle_refresh_vault_intakes(const QJsonObject &request, AgentIpcReply reply);
    void handle_refresh_activity(const QJsonObject &request, AgentIpcReply reply);
    void handle_prepare_delete_action(const QJsonObject &request, AgentIpcReply reply);
    // The open workspace's folder and then its share links read again, as after an open.
    void refresh_open_workspace();

    // An administrative side load in flight: the counters it was dispatched under and its
    // share of the busy flag.
    struct AdminLoad
    {
        std::uint64_t worker = 0;
        std::uint64_t workspaces = 0;
        std::uint64_t mutation = 0;
        std::uint64_t *sequence_counter = nullptr;
        std::uint64_t sequence = 0;
        std::uint64_t token = 0;
    };
    AdminLoad begin_admin_load(std::uint64_t *sequence);
    // Ends the load's share of the busy flag; true while nothing newer overtook it.
    bool end_admin_load(const AdminLoad &load);
    void refuse_admin_queue(AgentIpcReply reply, const QString &id, const AdminLoad &load);
    // The selected workspace for an administrative request, or null once the reply was refused.
    const vault::VaultWorkspace *admin_workspace(AgentIpcReply &reply, const QString &id,
                                                 const QString &sign_in_text);
    // Ends the load; true while it is still current for the workspace it was started for.
    bool admin_load_current(const AdminLoad &load, const QString &workspace_id);
    // A failed load: a 401 is the session's error, anything else the administrative one.
    void fail_admin_load(AgentIpcReply reply, const QString &id, int http_status,
                         const QString &error, const QString &signed_out_text,
                         const QString &access_text);

    using WorkspaceReferences = AgentVaultRuntimeService::WorkspaceReferences;
    void run_workspace_refresh(const std::shared_ptr<AgentVaultWorkspaceRefreshOperation> &operation);
};

inline constexpr auto kVaultFeatureNotAvailable = "This Vault feature is not available in this version yet.";

} // namespace vorlen::desktop::agent_detail
