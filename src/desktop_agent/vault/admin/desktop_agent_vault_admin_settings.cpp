/*
 * Checks a settings request on the runtime thread, copies what it needs into two update requests
 * and gives them to enqueue as a pool job with a callback for the outcome. The job makes its
 * service calls in order and records each one separately in a SaveResult, so a save that stopped
 * halfway can be told from one that failed outright. The callback runs back on the runtime thread
 * and touches the shared vault state only while no newer action was admitted and the same vault is
 * still selected.
 */
#include "desktop_agent/vault/admin/desktop_agent_vault_admin_service_p.h"

#include "desktop_agent/vault/changes/desktop_agent_vault_mutation_support.h"

#include "desktop_ipc/desktop_ipc_types.h"

#include <exception>

// The settings save: the vault's name, versioning and Vault Intake settings first, then its
// branding; the access code travels only in the first call's body and is never kept.
namespace vorlen::desktop::agent_detail {

namespace vault_admin_detail {
namespace {

struct SaveResult
{
    // Both halves start out as failures, so a call that throws or is never made reads as failed
    // without further bookkeeping.
    bool settings_ok = false;
    int settings_status = 0;
    QString settings_error;
    vault::VaultSettings settings;
    bool branding_ok = false;
    int branding_status = 0;
    QString branding_error;
    vault::VaultBranding branding;
};

SaveResult save(vault::VaultClient &client, const QString &vault_id, const vault::VaultUpdateSettingsRequest &request,
                const vault::VaultUpdateBrandingRequest &branding)
{
    SaveResult result;
    // Turns true once the first call's outcome is in the result. An exception after that point
    // must not replace the settings error: settings_ok stays true and the branding half keeps its
    // failure defaults.
    bool settings_recorded = false;
    try {
        const vault::VaultSettingsResult saved = client.update_settings(vault_id, request);
        result.settings_ok = saved.ok;
        result.settings_status = saved.http_status;
        result.settings_error = saved.error;
        settings_recorded = true;
        // A refused settings save ends here, so the branding is not changed on its own.
        if (!saved.ok)
            return result;
        result.settings = saved.settings;
        const vault::VaultBrandingResult branded = client.update_branding(vault_id, branding);
        result.branding_ok = branded.ok;
        result.branding_status = branded.http_status;
        result.branding_error = branded.error;
        if (branded.ok)
            result.branding = branded.branding;
    } catch (const std::exception &error) {
        if (!settings_recorded)
            result.settings_error = QString::fromUtf8(error.what());
    } catch (...) {
        if (!settings_recorded)
            result.settings_error = QStringLiteral("Unexpected Vault settings update failure.");
    }
    return result;
}

} // namespace
} // namespace vault_admin_detail

using vault_admin_detail::SaveResult;

void AgentVaultAdminService::Impl::handle_save_settings(const QJsonObject &request, AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    // Null means admit has already answered the request, so replying again here would answer it
    // twice.
    const vault::VaultWorkspace *selected = admit(id, reply, QStringLiteral("Sign in before changing Vault settings."));
    if (!selected)
        return;
    const AgentVaultState &s = state();
    const QJsonObject params = ipc::request_params(request);
    vault::VaultUpdateSettingsRequest settings;
    settings.display_name = params.value(QStringLiteral("display_name")).toString().trimmed();
    if (settings.display_name.isEmpty())
        return refuse(reply, id, QStringLiteral("Vault name is required."));
    settings.versioning_enabled = params.value(QStringLiteral("versioning_enabled")).toBool(true);
    // With versioning on, a count of 0 or -3 becomes 1 and 5 stays 5; with versioning off the
    // count is 0 whatever the request says.
    settings.keep_revision_count =
        settings.versioning_enabled ? std::max(1, params.value(QStringLiteral("keep_revision_count")).toInt(1)) : 0;
    // Comes from the loaded settings, not from the request, so a caller cannot switch the kind of
    // vault. When it is true, s.settings is known to hold a value for the dereference below.
    settings.is_vault_intake = s.settings && s.settings->is_vault_intake;
    if (settings.is_vault_intake) {
        QString access_code = params.value(QStringLiteral("access_code")).toString();
        QString error;
        settings.vault_intake_settings = vault_mutation_support::build_vault_intake_settings(
            params, &access_code, &error, s.settings->vault_intake_settings.access_code_configured);
        // Read only after the builder has run, since the builder gets the code by pointer.
        settings.access_code = access_code;
        if (!error.isEmpty())
            return refuse(reply, id, error);
    }
    vault::VaultUpdateBrandingRequest branding;
    branding.branding_enabled = params.value(QStringLiteral("branding_enabled")).toBool(false);
    branding.branding_display_name = params.value(QStringLiteral("branding_display_name")).toString().trimmed();
    // The job runs after this method has returned, so it works on a copy instead of the pointer
    // into the state.
    const vault::VaultWorkspace workspace = *selected;
    const QString vault_id = workspace.vault_id;
    std::function<SaveResult(vault::VaultClient &)> work = [vault_id, settings, branding](vault::VaultClient &client) {
        return vault_admin_detail::save(client, vault_id, settings, branding);
    };
    // The bare this is enough because the closures made by enqueue hold a shared pointer to the
    // Impl until this has run.
    std::function<bool(const SaveResult &)> apply = [this](const SaveResult &result) {
        AgentVaultState &s = state();
        if (!result.settings_ok) {
            report_failure(result.settings_status, result.settings_error, QStringLiteral("Could not update Vault settings."));
            return false;
        }
        s.settings = result.settings;
        // Each assignment brings in a logo address from the service, so the filter has to run
        // again after the settings and again after the branding.
        keep_allowed_logo_url(s.settings->branding);
        deps.reconcile_presentation_from_settings(s);
        // Raised before the branding result is looked at, because the saved settings have changed
        // the workspace even if the branding failed.
        ++*deps.runtime.workspace_metadata_revision;
        if (!result.branding_ok) {
            // The settings were saved; only the branding is left as it was.
            report_failure(result.branding_status, result.branding_error, QStringLiteral("Could not update Vault branding."));
            return false;
        }
        s.settings->branding = result.branding;
        keep_allowed_logo_url(s.settings->branding);
        s.admin_error = QString();
        // Looks at the settings just stored. By now enqueue has cleared action_busy, so the
        // refresh does not start under this action's own busy flag.
        if (s.settings->is_vault_intake)
            execute_detached(QStringLiteral("vault.refreshVaultIntakees"));
        return true;
    };
    enqueue<SaveResult>(id, std::move(reply), workspace, deps.vault_config_for_vault_workspace(workspace),
                        std::move(work), QStringLiteral("Vault workspace changed while saving settings."),
                        std::move(apply));
}

} // namespace vorlen::desktop::agent_detail
