#include "desktop_agent/vault/admin/desktop_agent_vault_admin_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/transfers/desktop_upload_source.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QFileInfo>
#include <QMimeDatabase>

#include <exception>

// The branding logo: a local image read under the upload-source guard and sent as it is, or
// its removal; the service's new branding record replaces the loaded one.
namespace vorlen::desktop::agent_detail {

namespace vault_admin_detail {
namespace {

constexpr qint64 kLogoLimitBytes = 2097152;

struct LogoResult
{
    QString local_error; // the file was refused before any call
    vault::VaultBrandingResult call;
};

QString guard_text(const QString &error)
{
    return error.trimmed().isEmpty() ? QStringLiteral("Select a local logo file.") : error;
}

LogoResult upload_logo(vault::VaultClient &client, const QString &vault_id, const QString &path)
{
    LogoResult result;
    DesktopUploadSourceGuard guard;
    QString error;
    if (!guard.open(path, &error, false, DesktopUploadSourceMode::StatIdentity, false)) {
        result.local_error = guard_text(error);
        return result;
    }
    if (guard.snapshot.size < 1 || guard.snapshot.size > kLogoLimitBytes) {
        result.local_error = QStringLiteral("Logo upload is limited to 2 MiB.");
        return result;
    }
    // The name's extension decides; the content only where the extension says nothing.
    const QString type = QMimeDatabase().mimeTypeForFile(QFileInfo(path)).name();
    if (type != QLatin1String("image/png") && type != QLatin1String("image/jpeg")
        && type != QLatin1String("image/webp")) {
        result.local_error = QStringLiteral("Logo must be a PNG, JPEG, or WebP image.");
        return result;
    }
    const QByteArray bytes = guard.file.read(kLogoLimitBytes + 1);
    if (bytes.isEmpty() || guard.file.error() != QFileDevice::NoError || !guard.verify_content_unchanged(&error)) {
        result.local_error = guard_text(error);
        return result;
    }
    if (bytes.size() > kLogoLimitBytes || !guard.file.atEnd()) {
        result.local_error = QStringLiteral("Logo upload is limited to 2 MiB.");
        return result;
    }
    result.call = client.upload_branding_logo(vault_id, bytes, type);
    return result;
}

} // namespace
} // namespace vault_admin_detail

using vault_admin_detail::LogoResult;

void AgentVaultAdminService::Impl::handle_branding_logo(const QJsonObject &request, AgentIpcReply reply, bool upload)
{
    const QString id = ipc::request_id(request);
    const vault::VaultWorkspace *selected = admit(id, reply, QStringLiteral("Sign in before changing Vault branding."));
    if (!selected)
        return;
    const AgentVaultState &s = state();
    const QString enable_first = QStringLiteral("Enable and save branding before uploading a logo.");
    if (!s.settings)
        return refuse(reply, id, upload ? enable_first : QStringLiteral("Load Vault settings before changing branding."));
    QString path;
    if (upload) {
        if (!s.settings->branding.branding_enabled)
            return refuse(reply, id, enable_first);
        path = ipc::request_params(request).value(QStringLiteral("local_path")).toString().trimmed();
        if (path.isEmpty())
            return refuse(reply, id, QStringLiteral("Select a local logo file."));
    }
    const vault::VaultWorkspace workspace = *selected;
    const QString vault_id = workspace.vault_id;
    std::function<LogoResult(vault::VaultClient &)> work = [vault_id, path, upload](vault::VaultClient &client) {
        LogoResult result;
        try {
            if (upload)
                return vault_admin_detail::upload_logo(client, vault_id, path);
            result.call = client.delete_branding_logo(vault_id);
        } catch (const std::exception &error) {
            result.call = vault::VaultBrandingResult{};
            result.call.error = QString::fromUtf8(error.what());
        } catch (...) {
            result.call = vault::VaultBrandingResult{};
            result.call.error = upload ? QStringLiteral("Unexpected Vault branding upload failure.")
                                       : QStringLiteral("Unexpected Vault branding removal failure.");
        }
        return result;
    };
    std::function<bool(const LogoResult &)> apply = [this, vault_id, upload](const LogoResult &result) {
        AgentVaultState &s = state();
        if (!result.local_error.isEmpty()) {
            s.admin_error = result.local_error;
            return false;
        }
        if (!result.call.ok) {
            report_failure(result.call.http_status, result.call.error,
                           upload ? QStringLiteral("Could not upload Vault branding logo.")
                                  : QStringLiteral("Could not remove Vault branding logo."));
            return false;
        }
        if (!s.settings) {
            s.admin_error = QStringLiteral("Vault settings changed while changing branding.");
            return false;
        }
        s.settings->branding = result.call.branding;
        keep_allowed_logo_url(s.settings->branding);
        s.admin_error = QString();
        VF_LOG_INFO("desktop_agent vault branding_logo_{}_ok vault_fp={}", upload ? "upload" : "remove",
                    diagnostic_fingerprint(vault_id, 12));
        return true;
    };
    enqueue<LogoResult>(id, std::move(reply), workspace, deps.vault_config_for_vault_workspace(workspace),
                        std::move(work), QStringLiteral("Vault workspace changed while changing branding."),
                        std::move(apply));
}

} // namespace vorlen::desktop::agent_detail
