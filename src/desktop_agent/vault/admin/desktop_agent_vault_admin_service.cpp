#include "desktop_agent/vault/admin/desktop_agent_vault_admin_service.h"

#include "desktop_agent/vault/admin/desktop_agent_vault_admin_service_p.h"

#include "core/desktop_diagnostics.h"
#include "core/desktop_url_rule.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QUrl>

#include <exception>

namespace vorlen::desktop::agent_detail {

namespace vault_admin_detail {

bool settings_pending_delete(const vault::VaultSettings &settings)
{
    return settings.is_pending_delete || !settings.deleting_at.trimmed().isEmpty()
           || !settings.fully_deleted_at.trimmed().isEmpty();
}

namespace {

// Six decimal digits (of any script) are an authenticator code; anything else a recovery code.
bool is_authenticator_code(const QString &credential)
{
    if (credential.size() != 6)
        return false;
    for (const QChar c : credential) {
        if (c.category() != QChar::Number_DecimalDigit)
            return false;
    }
    return true;
}

struct LifecycleResult
{
    vault::VaultMutationResult call;
};

LifecycleResult run_lifecycle(const std::function<vault::VaultMutationResult()> &call)
{
    LifecycleResult result;
    try {
        result.call = call();
    } catch (const std::exception &error) {
        result.call = vault::VaultMutationResult{};
        result.call.error = QString::fromUtf8(error.what());
    } catch (...) {
        result.call = vault::VaultMutationResult{};
        result.call.error = QStringLiteral("Unexpected Vault lifecycle operation failure.");
    }
    return result;
}

} // namespace

} // namespace vault_admin_detail

using vault_admin_detail::LifecycleResult;

const vault::VaultWorkspace *AgentVaultAdminService::Impl::selected_workspace() const
{
    const QString wanted = deps.runtime.state->selected_workspace_id.trimmed();
    for (const vault::VaultWorkspace &workspace : deps.runtime.state->workspaces) {
        if (workspace.workspace_id == wanted)
            return &workspace;
    }
    return nullptr;
}

void AgentVaultAdminService::Impl::complete(const AgentIpcReply &reply, const QString &request_id, bool ok)
{
    const QJsonObject snapshot = deps.broadcast_snapshot();
    if (reply)
        reply(deps.make_snapshot_response(request_id, ok, snapshot));
}

void AgentVaultAdminService::Impl::turn_down(const AgentIpcReply &reply, const QString &request_id,
                                             const QString &text)
{
    const QJsonObject snapshot = deps.broadcast_snapshot();
    if (reply)
        reply(with_answer_text(deps.make_snapshot_response(request_id, false, snapshot), text));
}

void AgentVaultAdminService::Impl::refuse(const AgentIpcReply &reply, const QString &request_id,
                                          const QString &text)
{
    state().admin_error = text;
    complete(reply, request_id, false);
}

const vault::VaultWorkspace *AgentVaultAdminService::Impl::admit(const QString &request_id,
                                                                 const AgentIpcReply &reply,
                                                                 const QString &sign_in_message)
{
    if (state().action_busy) {
        turn_down(reply, request_id, vault_action_busy_text());
        return nullptr;
    }
    if (!deps.ensure_session_cookie()) {
        refuse(reply, request_id, sign_in_message);
        return nullptr;
    }
    const vault::VaultWorkspace *workspace = selected_workspace();
    if (!workspace)
        refuse(reply, request_id, QStringLiteral("Select a Vault workspace first."));
    return workspace;
}

void AgentVaultAdminService::Impl::execute_detached(const QString &method)
{
    deps.runtime_context->execute(QJsonObject{{QStringLiteral("id"), new_diagnostic_correlation_id()},
                                              {QStringLiteral("method"), method}},
                                  [](QJsonObject) {});
}

void AgentVaultAdminService::Impl::keep_allowed_logo_url(vault::VaultBranding &branding) const
{
    if (branding.logo_url.isEmpty() || desktop_url_is_allowed(QUrl(branding.logo_url), deps.allow_local_http))
        return;
    VF_LOG_WARNING("desktop_agent vault branding_logo_url_refused host_fp={}",
                   diagnostic_fingerprint(QUrl(branding.logo_url).host(), 12));
    branding.logo_url.clear();
}

void AgentVaultAdminService::Impl::report_failure(int http_status, const QString &error, const QString &fallback)
{
    deps.schedule_auth_rejection_confirmation(http_status);
    if (http_status == 401)
        state().error = QStringLiteral("Sign in required");
    else
        state().admin_error = deps.fallback_error(error, fallback);
}

void AgentVaultAdminService::Impl::handle_delete_active_vault(const QJsonObject &request, AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    const vault::VaultWorkspace *selected = admit(id, reply, QStringLiteral("Sign in before deleting a Vault."));
    if (!selected)
        return;
    AgentVaultState &s = state();
    if (!s.settings)
        return refuse(reply, id, QStringLiteral("Load Vault settings before deleting this Vault."));
    if (vault_admin_detail::settings_pending_delete(*s.settings))
        return refuse(reply, id, QStringLiteral("This Vault is already pending deletion."));
    const QJsonObject params = ipc::request_params(request);
    vault::VaultDeleteVaultRequest deletion;
    deletion.delete_now = params.value(QStringLiteral("delete_now")).toBool(false);
    const QString credential = params.value(QStringLiteral("credential")).toString().trimmed();
    if (vault_admin_detail::is_authenticator_code(credential))
        deletion.code = credential;
    else
        deletion.recovery_code = credential;
    const bool requires_mfa = s.delete_action_requires_mfa;
    if (requires_mfa && credential.isEmpty())
        return refuse(reply, id, QStringLiteral("Enter your 2FA code or recovery code."));
    const vault::VaultWorkspace workspace = *selected;
    const QString vault_id = workspace.vault_id;
    std::function<LifecycleResult(vault::VaultClient &)> work = [vault_id, deletion](vault::VaultClient &client) {
        return vault_admin_detail::run_lifecycle([&] { return client.delete_vault(vault_id, deletion); });
    };
    const bool delete_now = deletion.delete_now;
    std::function<bool(const LifecycleResult &)> apply = [this, requires_mfa, delete_now,
                                                          vault_id](const LifecycleResult &result) {
        AgentVaultState &s = state();
        const vault::VaultMutationResult &call = result.call;
        if (!call.ok) {
            // The code was wrong: the session itself still stands.
            if (call.http_status == 401 && requires_mfa)
                s.admin_error = QStringLiteral("Invalid authentication code.");
            else
                report_failure(call.http_status, call.error, QStringLiteral("Could not delete Vault."));
            return false;
        }
        if (!s.settings) {
            s.admin_error = QStringLiteral("Vault settings changed while deleting this Vault.");
            return false;
        }
        s.settings->is_pending_delete = call.is_pending_delete;
        s.settings->deleting_at = call.deleting_at;
        s.settings->fully_deleted_at = call.fully_deleted_at;
        deps.reconcile_presentation_from_settings(s);
        for (vault::VaultWorkspace &entry : s.workspaces) {
            if (entry.workspace_id == s.selected_workspace_id) {
                entry.is_pending_delete = call.is_pending_delete;
                entry.deleting_at = call.deleting_at;
            }
        }
        ++*deps.runtime.workspace_metadata_revision;
        s.delete_action_requires_mfa = false;
        s.admin_error = QString();
        if (!s.selected_workspace_id.trimmed().isEmpty())
            execute_detached(QStringLiteral("vault.refreshSettings"));
        VF_LOG_INFO("desktop_agent vault delete_vault_ok vault_fp={} delete_now={} pending_delete={}",
                    diagnostic_fingerprint(vault_id, 12), delete_now, call.is_pending_delete);
        return true;
    };
    enqueue<LifecycleResult>(id, std::move(reply), workspace, deps.vault_config_for_vault_workspace(workspace),
                             std::move(work), QStringLiteral("Vault workspace changed while deleting this Vault."),
                             std::move(apply));
}

void AgentVaultAdminService::Impl::handle_restore_active_vault(const QJsonObject &request, AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    const vault::VaultWorkspace *selected = admit(id, reply, QStringLiteral("Sign in before restoring a Vault."));
    if (!selected)
        return;
    AgentVaultState &s = state();
    if (!s.settings)
        return refuse(reply, id, QStringLiteral("Load Vault settings before restoring this Vault."));
    if (!vault_admin_detail::settings_pending_delete(*s.settings))
        return refuse(reply, id, QStringLiteral("This Vault is not pending deletion."));
    const vault::VaultWorkspace workspace = *selected;
    const QString vault_id = workspace.vault_id;
    std::function<LifecycleResult(vault::VaultClient &)> work = [vault_id](vault::VaultClient &client) {
        return vault_admin_detail::run_lifecycle([&] { return client.restore_vault(vault_id); });
    };
    std::function<bool(const LifecycleResult &)> apply = [this, vault_id](const LifecycleResult &result) {
        AgentVaultState &s = state();
        if (!result.call.ok) {
            report_failure(result.call.http_status, result.call.error, QStringLiteral("Could not restore Vault."));
            return false;
        }
        if (!s.settings) {
            s.admin_error = QStringLiteral("Vault settings changed while restoring this Vault.");
            return false;
        }
        s.settings->is_pending_delete = false;
        s.settings->deleting_at = QString();
        s.settings->fully_deleted_at = QString();
        deps.reconcile_presentation_from_settings(s);
        for (vault::VaultWorkspace &entry : s.workspaces) {
            if (entry.workspace_id == s.selected_workspace_id) {
                entry.is_pending_delete = false;
                entry.deleting_at = QString();
            }
        }
        ++*deps.runtime.workspace_metadata_revision;
        s.delete_action_requires_mfa = false;
        s.admin_error = QString();
        if (!s.selected_workspace_id.trimmed().isEmpty())
            execute_detached(QStringLiteral("vault.refreshSettings"));
        VF_LOG_INFO("desktop_agent vault restore_vault_ok vault_fp={}", diagnostic_fingerprint(vault_id, 12));
        return true;
    };
    enqueue<LifecycleResult>(id, std::move(reply), workspace, deps.vault_config_for_vault_workspace(workspace),
                             std::move(work), QStringLiteral("Vault workspace changed while restoring this Vault."),
                             std::move(apply));
}

void AgentVaultAdminService::Impl::handle_ipc(const QJsonObject &request, AgentIpcReply reply)
{
    const QString method = ipc::request_method(request);
    if (method == QLatin1String("vault.deleteActiveVault"))
        return handle_delete_active_vault(request, std::move(reply));
    if (method == QLatin1String("vault.restoreActiveVault"))
        return handle_restore_active_vault(request, std::move(reply));
    if (method == QLatin1String("vault.uploadBrandingLogo"))
        return handle_branding_logo(request, std::move(reply), true);
    if (method == QLatin1String("vault.removeBrandingLogo"))
        return handle_branding_logo(request, std::move(reply), false);
    if (method == QLatin1String("vault.saveSettings"))
        return handle_save_settings(request, std::move(reply));
    refuse(reply, ipc::request_id(request), QStringLiteral("Unsupported Vault administration request."));
}

const QList<QString> &AgentVaultAdminService::ipc_methods()
{
    static const QList<QString> methods{QStringLiteral("vault.deleteActiveVault"),
                                        QStringLiteral("vault.restoreActiveVault"),
                                        QStringLiteral("vault.uploadBrandingLogo"),
                                        QStringLiteral("vault.removeBrandingLogo"),
                                        QStringLiteral("vault.saveSettings")};
    return methods;
}

AgentVaultAdminService::AgentVaultAdminService(Dependencies dependencies)
    : d(std::make_shared<Impl>(std::move(dependencies)))
{
}

AgentVaultAdminService::~AgentVaultAdminService() = default;

void AgentVaultAdminService::handle_ipc(const QJsonObject &request, AgentIpcReply reply)
{
    d->handle_ipc(request, std::move(reply));
}

} // namespace vorlen::desktop::agent_detail
