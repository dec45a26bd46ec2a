#pragma once

#include "desktop_agent/teams/desktop_agent_teams_service.h"

#include <QPointer>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace vorlen::desktop::agent_detail {

class AgentIpcRuntimeCommandService;

// The counters and guards every flow shares; runtime thread only, except the persistence
// counter and mutex, which queued persistence jobs share.
struct AgentTeamsRuntimeService::Impl
{
    using Reply = AgentIpcReply;
    using Workspace = teams::TeamWorkspace;

    AgentTeamsRuntimeService &service;
    std::optional<Dependencies> dependencies;
    AgentTeamsState state;
    std::uint64_t state_generation = 0;
    std::uint64_t workspace_refresh_counter = 0;
    std::uint64_t members_refresh_counter = 0;
    std::uint64_t vault_access_refresh_counter = 0;
    std::uint64_t unlock_counter = 0;
    std::uint64_t action_counter = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> persistence_generation =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::mutex> persistence_mutex = std::make_shared<std::mutex>();
    // Queued continuations hold it weakly: one that outlives the service does nothing.
    std::shared_ptr<Impl *> alive = std::make_shared<Impl *>(this);
    // The action counter of the unlock that runs, so a cleared unlock can end its action.
    std::uint64_t pending_unlock_action = 0;

    explicit Impl(AgentTeamsRuntimeService &owner) : service(owner) {}

    Dependencies &deps() { return *dependencies; }

    // Runs `fn` on the command service's thread later, unless the command service or this
    // service is gone by then. Called from worker threads.
    template<typename Fn>
    static void post_back(const QPointer<AgentIpcRuntimeCommandService> &target,
                          const std::weak_ptr<Impl *> &owner, Fn fn);
    std::weak_ptr<Impl *> weak() const { return alive; }
    QPointer<AgentIpcRuntimeCommandService> command_target() const;

    // --- shared guards, lookups and state resets ---
    bool signed_in() const;
    void reply(const Reply &reply, const QString &id, bool ok);
    void follow_up(const QString &method, Reply reply = {});
    void reset_members();
    void reset_vault_access();
    static bool members_available(const Workspace *workspace);
    void drop_foreign_members();
    void drop_foreign_vault_access();
    void finish_action(const QString &message, bool error);
    bool fail_action(const QString &message);
    const Workspace *require_selected_workspace(bool team_required);
    const Workspace *require_vault_access_workspace();
    bool has_member(const QString &member_id) const;
    const teams::TeamVaultAccessVault *find_vault(const QString &vault_id) const;
    const teams::TeamVaultAccessMember *find_vault_member(const QString &member_id) const;
    const teams::TeamVaultAccessEntry *find_access_entry(const QString &vault_id,
                                                         const QString &member_id) const;
    QString account_id() const;
    QString failure_text(int status, const QString &error, const QString &fallback) const;

    // --- flows, by concern ---
    void handle(const QJsonObject &request, Reply reply);
    void refuse_refresh(const QString &section, const QString &text, const Reply &reply,
                        const QString &id);
    void refuse_action(const QString &text, const Reply &reply, const QString &id);
    void start_workspace_refresh(const QString &id, Reply reply);
    void start_members_refresh(const QString &id, Reply reply);
    void start_vault_access_refresh(const QString &id, Reply reply);
    void apply_workspaces(std::vector<Workspace> workspaces, const QString &account,
                          const QString &stored_active);
    bool apply_selection(const QString &workspace_id);
    bool persist_workspaces(const QString &account, const std::vector<Workspace> &workspaces,
                            const QString &active_workspace_id);
    void start_create_team(const QString &id, Reply reply, const QJsonObject &params);
    using MutationJob = std::function<teams::TeamMutationResult(teams::TeamsClient &)>;
    using MutationApplier = std::function<void(const teams::TeamMutationResult &)>;
    void run_team_mutation(const QString &id, Reply reply, const Workspace &workspace,
                           teams::TeamsClientConfig config, MutationJob job,
                           const QString &stale_message, const QString &failure_message,
                           MutationApplier applier);
    void start_unlock(const QString &id, Reply reply, const QJsonObject &params);
    void start_save_vault_access(const QString &id, Reply reply, const QJsonObject &params);
    void start_remove_vault_access(const QString &id, Reply reply, const QJsonObject &params);
};

template<typename Fn>
void AgentTeamsRuntimeService::Impl::post_back(const QPointer<AgentIpcRuntimeCommandService> &target,
                                               const std::weak_ptr<Impl *> &owner, Fn fn)
{
    QObject *context = target.data();
    if (!context)
        return;
    QMetaObject::invokeMethod(
        context,
        [target, owner, fn = std::move(fn)]() mutable {
            const std::shared_ptr<Impl *> self = owner.lock();
            if (!target || !self)
                return;
            fn(**self);
        },
        Qt::QueuedConnection);
}

// Zeroes key or secret bytes before their memory is released.
void teams_secure_zero(void *data, std::size_t size);

} // namespace vorlen::desktop::agent_detail
