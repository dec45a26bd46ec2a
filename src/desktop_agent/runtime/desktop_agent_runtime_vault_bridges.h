#pragma once

#include "desktop_agent/vault/desktop_agent_vault_immediate_delete_bridge.h"
#include "desktop_agent/vault/desktop_agent_vault_provisioning_service.h"

#include <memory>
#include <utility>

namespace vorlen::desktop::agent_detail {

// The browser changes' "Delete now" over Vault Sync's engine. The engine prepares a local
// trash job (`prepare_immediate_trash` answers `applies`, `prepared`, `job` and `message`),
// reserves, abandons or commits it, and tells whether a restore meets a pending job. The
// engine outlives the bridge; everything runs on the runtime thread, without locks.
template <typename Engine>
class RuntimeVaultImmediateDeleteBridge final : public AgentVaultImmediateDeleteBridge
{
public:
    explicit RuntimeVaultImmediateDeleteBridge(Engine *engine)
        : engine_(engine)
    {}

    Reservation prepare(const vault::VaultWorkspace &workspace, const QList<QString> &object_ids) override
    {
        auto preparation = engine_->prepare_immediate_trash(workspace.workspace_id, object_ids);
        Reservation reservation;
        if (!preparation.applies)
            return reservation; // no synchronised folder is concerned
        reservation.required = true;
        if (!preparation.prepared) {
            reservation.prepared = false;
            reservation.failure_reason = preparation.message;
            return reservation;
        }
        using Job = std::decay_t<decltype(preparation.job)>;
        // One state behind the three callbacks: reserved once, then finished for good.
        struct State
        {
            Engine *engine = nullptr;
            Job job;
            bool reserved = false;
            bool finished = false;
        };
        auto state = std::make_shared<State>(State{engine_, std::move(preparation.job), false, false});
        reservation.activate = [state](QString *error) {
            if (error)
                error->clear();
            if (state->finished) {
                if (error)
                    *error = QStringLiteral("Could not safely prepare the local Vault Sync deletion.");
                return false;
            }
            if (state->reserved)
                return true;
            if (state->engine->activate_immediate_trash_reservation(state->job, error)) {
                state->reserved = true;
                return true;
            }
            state->finished = true;
            return false;
        };
        reservation.abandon = [state] {
            if (state->finished)
                return;
            if (state->reserved)
                state->engine->abandon_immediate_trash_reservation(state->job);
            state->reserved = false;
            state->finished = true;
        };
        reservation.commit = [state](const QString &session_cookie, const QString &account_id) {
            if (state->finished)
                return;
            if (state->reserved) {
                Job job = state->job;
                state->engine->commit_immediate_trash_reservation(std::move(job), session_cookie, account_id);
                state->reserved = false;
            }
            state->finished = true;
        };
        return reservation;
    }

    [[nodiscard]] bool blocks_restore(const QString &workspace_id, const QList<QString> &object_ids) const override
    {
        return engine_->immediate_trash_intersects_restore(workspace_id, object_ids);
    }

private:
    Engine *engine_ = nullptr;
};

// A vault just created has no sync root: Vault Sync's state starts over for its workspace.
template <typename Engine>
class RuntimeVaultProvisioningSyncBridge final : public AgentVaultProvisioningSyncBridge
{
public:
    explicit RuntimeVaultProvisioningSyncBridge(Engine *engine)
        : engine_(engine)
    {}

    void reset_for_created_workspace(const QString &workspace_id, bool read_only) override
    {
        engine_->reset_for_created_workspace(workspace_id, read_only);
    }

private:
    Engine *engine_ = nullptr;
};

} // namespace vorlen::desktop::agent_detail
