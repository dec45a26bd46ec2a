#include "desktop_agent/vault/desktop_agent_vault_runtime_service.h"

#include "desktop_agent/vault/desktop_agent_vault_workspace_service.h"

namespace vorlen::desktop::agent_detail {

struct AgentVaultRuntimeService::Impl
{
    Configuration configuration;
    AgentVaultState state;
    QHash<QString, AgentVaultKey> transfer_key_cache;
    std::uint64_t worker_generation = 0;
    std::uint64_t activity_refresh_generation = 0;
    std::uint64_t settings_refresh_generation = 0;
    std::uint64_t vault_intakes_refresh_generation = 0;
    std::uint64_t side_refresh_sequence = 0;
    QSet<std::uint64_t> side_refresh_pending;
    std::uint64_t browser_revision = 0;
    std::uint64_t action_generation = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> remembered_unlock_generation =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::mutex> remembered_unlock_mutex = std::make_shared<std::mutex>();
    std::uint64_t workspaces_generation = 0;
    std::uint64_t workspace_selection_generation = 0;
    std::uint64_t workspace_activation_generation = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> selection_persistence_generation =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::mutex> selection_persistence_mutex = std::make_shared<std::mutex>();
    bool workspace_selection_saving = false;
    bool workspaces_refresh_running = false;
    bool workspaces_refresh_queued = false;
    std::shared_ptr<AgentVaultWorkspaceRefreshOperation> workspaces_refresh_operation;
    std::uint64_t workspace_metadata_revision = 0;
    bool workspace_metadata_refresh_pending = false;
    std::int64_t workspace_metadata_retry_at = 0;
};

AgentVaultRuntimeService::AgentVaultRuntimeService(Configuration configuration)
    : d(std::make_unique<Impl>())
{
    d->configuration = configuration;
}

AgentVaultRuntimeService::~AgentVaultRuntimeService() = default;

AgentVaultState &AgentVaultRuntimeService::state() { return d->state; }

const AgentVaultRuntimeService::Configuration &AgentVaultRuntimeService::configuration() const
{
    return d->configuration;
}

std::uint64_t &AgentVaultRuntimeService::worker_generation() { return d->worker_generation; }
std::uint64_t &AgentVaultRuntimeService::workspaces_generation() { return d->workspaces_generation; }
std::uint64_t &AgentVaultRuntimeService::workspace_selection_generation()
{
    return d->workspace_selection_generation;
}

AgentVaultRuntimeService::WorkspaceReferences AgentVaultRuntimeService::workspace_runtime_references()
{
    return WorkspaceReferences{&d->state,
                               &d->worker_generation,
                               &d->activity_refresh_generation,
                               &d->browser_revision,
                               &d->action_generation,
                               &d->workspaces_generation,
                               &d->workspace_selection_generation,
                               d->selection_persistence_generation,
                               d->selection_persistence_mutex,
                               &d->workspace_selection_saving,
                               &d->workspaces_refresh_running,
                               &d->workspaces_refresh_queued,
                               &d->workspaces_refresh_operation,
                               &d->settings_refresh_generation,
                               &d->vault_intakes_refresh_generation,
                               &d->side_refresh_sequence,
                               &d->side_refresh_pending,
                               &d->workspace_metadata_revision,
                               &d->workspace_metadata_refresh_pending,
                               &d->workspace_metadata_retry_at};
}

AgentVaultRuntimeService::ActivationReferences
AgentVaultRuntimeService::workspace_activation_runtime_references()
{
    return ActivationReferences{&d->state,
                                &d->transfer_key_cache,
                                &d->worker_generation,
                                &d->activity_refresh_generation,
                                &d->settings_refresh_generation,
                                &d->vault_intakes_refresh_generation,
                                &d->side_refresh_sequence,
                                &d->side_refresh_pending,
                                &d->browser_revision,
                                &d->action_generation,
                                d->remembered_unlock_generation,
                                d->remembered_unlock_mutex,
                                &d->workspaces_generation,
                                &d->workspace_selection_generation,
                                &d->workspace_activation_generation};
}

AgentVaultRuntimeService::LifecycleReferences AgentVaultRuntimeService::lifecycle_runtime_references()
{
    return LifecycleReferences{&d->state,
                               &d->worker_generation,
                               &d->action_generation,
                               &d->workspaces_generation,
                               d->remembered_unlock_generation,
                               d->remembered_unlock_mutex};
}

AgentVaultRuntimeService::AdminReferences AgentVaultRuntimeService::admin_runtime_references()
{
    return AdminReferences{&d->state, &d->worker_generation, &d->action_generation,
                           &d->workspace_metadata_revision};
}

AgentVaultRuntimeService::ProvisioningReferences
AgentVaultRuntimeService::provisioning_runtime_references()
{
    return ProvisioningReferences{&d->state, &d->worker_generation, &d->action_generation,
                                  &d->workspaces_generation, &d->workspace_metadata_revision};
}

AgentVaultRuntimeService::ActionReferences
AgentVaultRuntimeService::browser_mutation_runtime_references()
{
    return ActionReferences{&d->state, &d->worker_generation, &d->action_generation};
}

AgentVaultRuntimeService::ActionReferences
AgentVaultRuntimeService::transfer_admission_runtime_references()
{
    return ActionReferences{&d->state, &d->worker_generation, &d->action_generation};
}

void AgentVaultRuntimeService::cancel_verification_export()
{
    if (d->state.verification_export_cancel)
        d->state.verification_export_cancel->store(true);
}

void AgentVaultRuntimeService::clear_state()
{
    cancel_verification_export();
    ++d->worker_generation;
    d->remembered_unlock_generation->fetch_add(1);
    ++d->activity_refresh_generation;
    ++d->settings_refresh_generation;
    ++d->vault_intakes_refresh_generation;
    d->side_refresh_pending.clear();
    ++d->action_generation;
    ++d->browser_revision;
    ++d->workspaces_generation;
    ++d->workspace_selection_generation;
    ++d->workspace_activation_generation;
    d->selection_persistence_generation->fetch_add(1);
    d->workspace_selection_saving = false;
    d->workspaces_refresh_running = false;
    d->workspaces_refresh_queued = false;
    d->workspaces_refresh_operation.reset();
    ++d->workspace_metadata_revision;
    d->workspace_metadata_refresh_pending = false;
    d->workspace_metadata_retry_at = 0;
    d->transfer_key_cache.clear();
    d->state = AgentVaultState{};
}

} // namespace vorlen::desktop::agent_detail
