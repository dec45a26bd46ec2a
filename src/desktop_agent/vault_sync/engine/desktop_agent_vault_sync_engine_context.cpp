#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_activation_service.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_context_service.h"
#include "desktop_agent/vault_sync/engine/reconcile/desktop_agent_vault_sync_reconcile_service.h"
#include "desktop_client/session/workspace_product_context_client.h"

namespace vorlen::desktop::agent_detail {

namespace {

const QString &entitlement_unverified_text()
{
    static const QString text = QStringLiteral("Could not verify Vault Sync availability.");
    return text;
}

QString cached_entitlement_error(const AgentVaultSyncState &sync, const QString &workspace_id)
{
    const QString cached = sync.entitlement_errors_by_workspace.value(workspace_id);
    return cached.trimmed().isEmpty() ? entitlement_unverified_text() : cached;
}

} // namespace

void AgentVaultSyncEngineService::Impl::start_entitlements_load(const vault::VaultWorkspace &workspace)
{
    if (entitlement_loads_running.contains(workspace.workspace_id))
        return;
    (void)refresh_context_for_workspace(workspace, workspace.workspace_id == vault_state().selected_workspace_id);
}

void AgentVaultSyncEngineService::Impl::refresh_context_interactive(Completion completion)
{
    const vault::VaultWorkspace *selected =
        dependencies.workspace_context ? dependencies.workspace_context->selected_workspace() : nullptr;
    if (!selected || !vault_state().unlocked)
        return refuse(QStringLiteral("Select a Vault workspace first."), completion);
    const vault::VaultWorkspace workspace = *selected;
    // A load already under way may be one that publishes nothing; this one supersedes it.
    const bool started = refresh_context_for_workspace(workspace, true);
    broadcast_now();
    if (completion)
        completion(started);
}

std::optional<native::WorkspaceEntitlements>
AgentVaultSyncEngineService::Impl::entitlements_for_workspace(const vault::VaultWorkspace &workspace,
                                                              QString *error)
{
    const AgentVaultSyncState &sync = sync_state();
    const QString id = workspace.workspace_id;
    const auto cached = sync.entitlements_by_workspace.constFind(id);
    if (cached != sync.entitlements_by_workspace.constEnd() && cached->loaded) {
        if (error)
            error->clear();
        return *cached;
    }
    // While the load runs the answer is nothing; the sentence is the last failure's, if any.
    const bool running = entitlement_loads_running.contains(id);
    const bool started = running
                         || refresh_context_for_workspace(workspace, id == vault_state().selected_workspace_id);
    if (error)
        *error = started ? sync.entitlement_errors_by_workspace.value(id) : cached_entitlement_error(sync, id);
    return std::nullopt;
}

bool AgentVaultSyncEngineService::Impl::refresh_context_for_workspace(const vault::VaultWorkspace &workspace,
                                                                      bool publish)
{
    AgentVaultSyncState &sync = sync_state();
    const AgentVaultSyncRuntime::Resources r = resources();
    EntitlementLoad request;
    request.workspace_id = workspace.workspace_id;
    request.team_id = workspace.team_id.trimmed();
    request.publish = publish;
    request.workspaces_generation =
        dependencies.workspaces_generation ? *dependencies.workspaces_generation : 0;
    request.context_generation = *r.context_generation;
    request.worker_context_generation = r.worker_context_generation ? r.worker_context_generation->load() : 0;
    if (publish) {
        request.context_generation = ++*r.context_generation;
        sync.context_workspace_id = request.workspace_id;
        sync.entitlements = native::WorkspaceEntitlements{};
        sync.context_error.clear();
    }
    const auto context_current = [this](const EntitlementLoad &asked) {
        const AgentVaultSyncRuntime::Resources now = resources();
        return asked.publish && asked.context_generation == *now.context_generation
               && asked.workspaces_generation
                      == (dependencies.workspaces_generation ? *dependencies.workspaces_generation : 0)
               && vault_state().selected_workspace_id == asked.workspace_id
               && sync_state().context_workspace_id == asked.workspace_id;
    };

    if (!dependencies.ensure_session_cookie || !dependencies.ensure_session_cookie()) {
        if (context_current(request))
            sync.context_loading = false;
        return false;
    }

    WorkspaceProductContextClientConfig config;
    const teams::TeamWorkspace *team = dependencies.team_workspace_for_id && !request.team_id.isEmpty()
                                           ? dependencies.team_workspace_for_id(request.team_id)
                                           : nullptr;
    if (team && dependencies.teams_config_for_workspace) {
        const teams::TeamsClientConfig teams_config = dependencies.teams_config_for_workspace(*team);
        config.api_base_url = teams_config.base_url;
        config.session_cookie = teams_config.session_cookie;
        config.on_session_cookie_rotated = teams_config.session_cookie_updated;
        config.timeout_ms = teams_config.timeout_ms;
        config.allow_local_http = teams_config.allow_local_http;
    } else if (dependencies.vault_config_for_workspace) {
        config = vault_product_context_config(dependencies.vault_config_for_workspace(workspace));
    }

    // The request blocks on the service, so it runs on the worker pool; its answer comes back
    // here and is weighed against the counters it started with.
    request.number = ++last_entitlement_load;
    entitlement_loads_running.insert(request.workspace_id, request.number);
    const bool queued = enqueue_worker_job(
        [weak = weak_self, context = QPointer<QObject>(dependencies.runtime_context), request, config] {
            WorkspaceProductContextClient client(config);
            const WorkspaceProductContextResult result = request.team_id.isEmpty()
                                                             ? client.load_user_entitlements()
                                                             : client.load_team_entitlements(request.team_id);
            Impl::post_to_runtime(weak, context,
                                  [request, result](Impl &impl) { impl.finish_entitlement_load(request, result); });
        });
    if (!queued) {
        entitlement_loads_running.remove(request.workspace_id);
        if (context_current(request))
            sync.context_loading = false;
        return false;
    }
    if (context_current(request))
        sync.context_loading = true;
    return true;
}

void AgentVaultSyncEngineService::Impl::finish_entitlement_load(const EntitlementLoad &load,
                                                                const WorkspaceProductContextResult &result)
{
    const QString &workspace_id = load.workspace_id;
    const auto running = entitlement_loads_running.constFind(workspace_id);
    if (running != entitlement_loads_running.cend() && *running != load.number) {
        // Started before a Vault reset; the load after it holds the mark and the waiting roots.
        VF_LOG_DEBUG("desktop_agent vault_sync context_superseded workspace_fp={}",
            diagnostic_fingerprint(workspace_id, 12));
        return;
    }
    entitlement_loads_running.remove(workspace_id);
    AgentVaultSyncState &sync = sync_state();
    const AgentVaultSyncRuntime::Resources r = resources();
    const std::uint64_t current_context = *r.context_generation;
    const std::uint64_t current_workspaces =
        dependencies.workspaces_generation ? *dependencies.workspaces_generation : 0;
    const std::uint64_t current_worker = r.worker_context_generation ? r.worker_context_generation->load() : 0;
    // A workspace switch, a new workspace list or a cleared Vault state since the start.
    const bool stale = current_workspaces != load.workspaces_generation
                       || current_worker != load.worker_context_generation
                       || (load.publish && current_context != load.context_generation);
    if (stale) {
        VF_LOG_DEBUG("desktop_agent vault_sync context_stale workspace_fp={} request_generation={} "
                     "current_generation={} request_workspaces_generation={} current_workspaces_generation={}",
                     diagnostic_fingerprint(workspace_id, 12), load.context_generation, current_context,
                     load.workspaces_generation, current_workspaces);
        if (reconcile)
            reconcile->entitlements_load_finished(workspace_id, false);
        return;
    }
    const bool update_state = load.publish && vault_state().selected_workspace_id == workspace_id
                              && sync.context_workspace_id == workspace_id;
    if (update_state)
        sync.context_loading = false;
    if (result.ok) {
        sync.entitlements_by_workspace.insert(workspace_id, result.entitlements);
        sync.entitlement_errors_by_workspace.remove(workspace_id);
        if (update_state) {
            sync.entitlements = result.entitlements;
            sync.context_error.clear();
        }
    } else {
        const QString sentence = safe_error(result.error_message, entitlement_unverified_text());
        sync.entitlement_errors_by_workspace.insert(workspace_id, sentence);
        if (update_state)
            sync.context_error = sentence;
        VF_LOG_WARNING("desktop_agent vault_sync context_failed workspace_fp={} team={} status={} error={}",
                       diagnostic_fingerprint(workspace_id, 12), !load.team_id.isEmpty(), result.http_status,
                       sentence);
    }
    schedule_broadcast();
    // A stored plan brings the refused roots back within a second; a failure waits for the
    // ordinary poll, so a failing account server is not asked every second.
    if (reconcile)
        reconcile->entitlements_load_finished(workspace_id, result.ok);
}

} // namespace vorlen::desktop::agent_detail
