// The share-link list of the selected workspace's vault, target names opened where the
// workspace's keys are.
#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/vault/desktop_agent_vault_job.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_service_p.h"

#include "core/desktop_diagnostics.h"
#include "core/desktop_url_rule.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QPointer>
#include <QUrl>

namespace vorlen::desktop::agent_detail {

// Fetches the list and opens target names on the worker pool, then lets the runtime thread decide
// whether the result may still replace the list held. The load number settles two separate
// questions there: who clears the loading flag, and whose list is newer.
void AgentVaultWorkspaceService::Impl::handle_refresh_share_links(const QJsonObject &request,
                                                                  AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    AgentVaultState &s = state();
    const vault::VaultWorkspace *selected = selected_workspace();
    if (!selected)
        return refuse(std::move(reply), id, &s.error, QStringLiteral("Select a Vault workspace first."));
    const vault::VaultWorkspace workspace = *selected;
    const vault::VaultClientConfig config = deps.vault_config_for_vault_workspace(workspace);
    const bool has_key = s.vault_key.has_value();
    // Used only when has_key is true. Without a key the list still loads, and target names stay as
    // the service returned them.
    const vault::Key32 key = has_key ? *s.vault_key : vault::Key32{};
    const vault::VaultIntakeKeyContext intake = s.vault_intake_key_context;
    const std::uint64_t worker = *deps.runtime.worker_generation;
    const bool allow_local_http = deps.allow_local_http;
    s.share_links_loading = true;
    // Numbers the loads in the order they were asked for, not the order they finish.
    const std::uint64_t load = ++s.share_link_loads_asked;

    auto self = shared_from_this();
    const QPointer<QObject> context(deps.runtime_context);
    const bool queued = deps.worker_pool->enqueue([self, context, workspace, config, has_key, key,
                                                   intake, worker, id, allow_local_http, load,
                                                   reply]() mutable {
        vault::VaultClient client(config);
        vault::VaultShareLinkListResult result = client.list_share_links(workspace.vault_id);
        if (result.ok) {
            for (vault::VaultShareLink &link : result.items) {
                if (has_key && link.has_target_encrypted_metadata) {
                    const vault::VaultMetadataDecryptResult opened = vault::decrypt_vault_object_metadata(
                        key, link.target_encrypted_metadata, workspace.vault_id,
                        link.target_parent_object_id, link.target_type, intake,
                        vault::VaultObjectUuid{link.target_object_id});
                    const QJsonValue name = opened.metadata.value(QStringLiteral("name"));
                    // A name that can't be opened, or isn't a string, leaves the link in the list
                    // with its target_name unchanged.
                    if (opened.ok && name.isString())
                        link.target_name = name.toString();
                }
                // An address the service gives is kept only when the agent may open it.
                if (!link.public_base_url.isEmpty()
                    && !desktop_url_is_allowed(QUrl(link.public_base_url), allow_local_http)) {
                    VF_LOG_WARNING("desktop_agent vault share_link_base_url_refused host_fp={}",
                                   diagnostic_fingerprint(QUrl(link.public_base_url).host(), 12));
                    // Only the address is dropped; the link itself stays listed. The log gets a
                    // fingerprint of the host, not the address.
                    link.public_base_url.clear();
                }
            }
        }
        post_to_runtime(context, [self, workspace, result = std::move(result), worker, id, load,
                                  reply = std::move(reply)]() mutable {
            Impl &impl = *self;
            AgentVaultState &s = impl.state();
            // After a change of worker generation the load touches neither the list, the error nor
            // the loading flag; it only answers.
            if (*impl.deps.runtime.worker_generation != worker)
                return impl.complete(std::move(reply), id, false);
            // Only the latest load asked for clears the flag. If load 1 ends while load 2 is
            // running, 1 differs from 2 and the flag stays set. This comes before the workspace
            // check so that a changed selection can't leave it on.
            if (load == s.share_link_loads_asked)
                s.share_links_loading = false;
            const vault::VaultWorkspace *current = impl.selected_workspace();
            if (!current || current->workspace_id != workspace.workspace_id)
                return impl.refuse(std::move(reply), id, &s.error,
                                   QStringLiteral("Vault workspace changed while loading share links."));
            // Loads overlap (the one an unlock starts, the one after a new link): a list asked
            // for before the one held would take a link just made out of it again.
            const bool superseded = load < s.share_link_load_held;
            if (result.ok) {
                if (!superseded) {
                    s.share_links = std::move(result.items);
                    s.share_link_load_held = load;
                    s.error.clear();
                }
                // A superseded load still answers true, since the list held is newer than its own.
                return impl.complete(std::move(reply), id, true);
            }
            // Gets the status of a superseded load too, while the error text below is written only
            // if no newer list is held.
            impl.deps.schedule_auth_rejection_confirmation(result.http_status);
            if (!superseded)
                s.error = impl.failure_message(result.http_status, result.error,
                                               QStringLiteral("Could not load Vault share links."));
            impl.complete(std::move(reply), id, false);
        });
    });
    if (!queued) {
        // No job will run to clear the flag, so it is cleared here. The original reply is still
        // usable because the job captured a copy.
        s.share_links_loading = false;
        refuse(std::move(reply), id, &s.error, QStringLiteral("IPC worker is unavailable."));
    }
}

} // namespace vorlen::desktop::agent_detail
