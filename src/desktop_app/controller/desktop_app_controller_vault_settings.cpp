/*
 * Keeps the window's copy of the active vault's settings and turns the settings, branding and
 * deletion actions into agent requests. Settings that arrive go through applyVaultSettingsState,
 * or clearVaultSettingsState when there are none, and both raise a revision number when an edit
 * form would have to be filled again. The actions test the local conditions first and put a
 * refusal into the admin error; what passes goes out through sendVaultAdminRequest, which handles
 * the busy or loading flag. A sent request has not yet been carried out: its effects show up once
 * a later snapshot is applied.
 */
#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app/controller/desktop_app_controller_detail.h"

#include <QJsonArray>

using vorlen::desktop::vault::VaultSettings;

namespace {

// The fields someone editing the settings could change; the rest never reads as an edit.
QJsonObject editable_vault_settings_signature(const VaultSettings &s)
{
    // Written as one JSON object so that a single comparison covers the nested fields too. An
    // editable field without an entry here could change and the revision would stay as it was.
    const vorlen::desktop::vault::VaultIntakeSettings &v = s.vault_intake_settings;
    // Arrays compare in order, so the same targets listed in another order count as a change.
    QJsonArray targets;
    for (const QString &target : v.notify_targets)
        targets.append(target);
    // No limit becomes the number 0 and a set limit becomes a decimal string, so a stored limit of
    // 0 ("0") still differs from no limit. The string also keeps large sizes exact, while a JSON
    // double is exact only up to 2^53.
    const QJsonValue maxSize = v.max_upload_size_bytes
        ? QJsonValue(QString::number(*v.max_upload_size_bytes))
        : QJsonValue(0);
    // Logo details and the deletion fields are left out, so a new logo or a pending deletion
    // updates the held settings without raising the revision.
    return { { QStringLiteral("vault_id"), s.vault_id },
        { QStringLiteral("display_name"), s.display_name },
        { QStringLiteral("is_vault_intake"), s.is_vault_intake },
        { QStringLiteral("versioning_enabled"), s.versioning_enabled },
        { QStringLiteral("keep_revision_count"), s.keep_revision_count },
        { QStringLiteral("branding_enabled"), s.branding.branding_enabled },
        { QStringLiteral("branding_display_name"), s.branding.branding_display_name },
        { QStringLiteral("vault_intake"),
            QJsonObject { { QStringLiteral("instructions"), v.instructions },
                { QStringLiteral("require_sender_note"), v.require_sender_note },
                { QStringLiteral("require_access_code"), v.require_access_code },
                { QStringLiteral("access_code_configured"), v.access_code_configured },
                { QStringLiteral("require_human_verification"), v.require_human_verification },
                { QStringLiteral("auto_expire"), v.auto_expire },
                { QStringLiteral("expire_after_days"), v.expire_after_days },
                { QStringLiteral("notify_on_upload"), v.notify_on_upload },
                { QStringLiteral("notify_targets"), targets },
                { QStringLiteral("allow_directory_uploads"), v.allow_directory_uploads },
                { QStringLiteral("max_upload_size_bytes"), maxSize } } } };
}

} // namespace

void DesktopAppController::applyVaultSettingsState(const VaultSettings &settings)
{
    // Settings held for another workspace, or none at all, are no basis for comparison. A first
    // load or a workspace switch therefore raises the revision even if the fields happen to be
    // equal.
    const bool compared
        = m_vaultSettingsLoaded && m_vaultSettingsWorkspaceId == m_vaultActiveWorkspaceId;
    const bool same = compared
        && editable_vault_settings_signature(m_vaultSettings)
            == editable_vault_settings_signature(settings);
    // Stored even when the signatures match, because fields outside the signature may have
    // changed.
    m_vaultSettings = settings;
    m_vaultSettingsLoaded = true;
    // The settings are stamped with the active workspace, so the caller must have updated
    // m_vaultActiveWorkspaceId before this call, as the snapshot intake does.
    m_vaultSettingsWorkspaceId = m_vaultActiveWorkspaceId;
    // With the revision at 4, a snapshot that repeats the settings leaves it at 4; one that
    // changes keep_revision_count from 10 to 20 makes it 5.
    if (!same) {
        ++m_vaultSettingsRevision;
        emit vaultSettingsRevisionChanged();
    }
}

void DesktopAppController::clearVaultSettingsState()
{
    // Worked out before the fields are reset. A second clear in a row finds nothing held and stays
    // quiet.
    const bool held = m_vaultSettingsLoaded || !m_vaultSettings.vault_id.trimmed().isEmpty()
        || !m_vaultSettingsWorkspaceId.trimmed().isEmpty();
    m_vaultSettingsLoaded = false;
    m_vaultSettings = VaultSettings {};
    m_vaultSettingsWorkspaceId.clear();
    // Reset even if nothing was held. For a snapshot without loaded settings this overrides the
    // flag that applyAgentVaultSnapshot has just read.
    m_vaultDeleteActionRequiresMfa = false;
    if (held) {
        ++m_vaultSettingsRevision;
        emit vaultSettingsRevisionChanged();
    }
}

bool DesktopAppController::vaultSettingsPendingDelete() const
{
    // One of the three signs is enough, and a date of blanks counts as none. Deletion is refused
    // when this is true and restore is refused when it is false, so a change here moves both.
    return m_vaultSettings.is_pending_delete || !m_vaultSettings.deleting_at.trimmed().isEmpty()
        || !m_vaultSettings.fully_deleted_at.trimmed().isEmpty();
}

QString DesktopAppController::vaultBrandingLogoText() const
{
    const vorlen::desktop::vault::VaultBranding &b = m_vaultSettings.branding;
    if (!b.has_logo)
        return tr("No logo uploaded");
    QStringList parts;
    // Empty parts are skipped so that no stray separator appears: a type "image/png", no size and
    // a date "May 3" give "image/png - May 3".
    for (const QString &part : { b.logo_content_type, b.logo_size_label, b.logo_updated_at }) {
        if (!part.isEmpty())
            parts.append(part);
    }
    return parts.isEmpty() ? tr("Logo uploaded") : parts.join(QStringLiteral(" - "));
}

QString DesktopAppController::vaultIntakeNotifyTargetsText() const
{
    // One target per line with no line break at the end; an empty list gives an empty string.
    QStringList targets;
    for (const QString &target : m_vaultSettings.vault_intake_settings.notify_targets)
        targets.append(target);
    return targets.join(QLatin1Char('\n'));
}

QString DesktopAppController::vaultIntakeMaxUploadSizeText() const
{
    // A missing limit and a limit of 0 both come out as empty text, since formatVaultSizeText
    // writes positive sizes only.
    const std::optional<std::int64_t> bytes
        = m_vaultSettings.vault_intake_settings.max_upload_size_bytes;
    return formatVaultSizeText(bytes ? std::optional<long long>(*bytes) : std::nullopt);
}

// Every settings request raises its flag (busy or loading), clears the admin error, and drops the
// flag again with an error when the agent cannot be reached.
bool DesktopAppController::sendVaultAdminRequest(void (DesktopAppController::*setFlag)(bool),
    const QString &method, const QJsonObject &params, QString *requestId)
{
    (this->*setFlag)(true);
    // An error left by an earlier action goes before the send, so an error seen afterwards belongs
    // to this request.
    setVaultAdminError(QString());
    // On success the flag stays raised. applyAgentVaultSnapshot later overwrites both the busy and
    // the loading flag with the agent's values.
    if (sendAgentVaultAction(method, params, requestId))
        return true;
    (this->*setFlag)(false);
    setVaultAdminError(tr("Could not contact VorlenFile Agent."));
    return false;
}

bool DesktopAppController::vaultRefreshSettings()
{
    if (!m_signedIn) {
        setVaultAdminError(tr("Sign in to load Vault settings."));
        return false;
    }
    QString id;
    if (sendVaultAdminRequest(&DesktopAppController::setVaultAdminLoading,
            QStringLiteral("vault.refreshSettings"), {}, &id)) {
        // sendVaultRefreshDomainsNow stores its id in the same member when its domains include
        // settings, so the member names the latest settings refresh from either path.
        m_vaultRefreshRequestId = id;
        return true;
    }
    return false;
}

bool DesktopAppController::vaultSaveSettings(const QString &display_name, bool versioning_enabled,
    int keep_revision_count, bool branding_enabled, const QString &branding_display_name,
    const QString &vault_intake_instructions, bool require_sender_note, bool require_access_code,
    const QString &access_code, bool require_human_verification, bool auto_expire,
    int expire_after_days, bool notify_on_upload, const QString &notify_targets_text,
    bool allow_directory_uploads, const QString &max_upload_size_text)
{
    // Returns without an error text, so what the running action has to report is not overwritten.
    if (m_vaultActionBusy)
        return false;
    if (!m_signedIn) {
        setVaultAdminError(tr("Sign in before changing Vault settings."));
        return false;
    }
    // The trimmed name is both tested and sent: "  Team  " goes out as "Team", while a name of
    // blanks is refused.
    const QString name = display_name.trimmed();
    if (name.isEmpty()) {
        setVaultAdminError(tr("Vault name is required."));
        return false;
    }
    // The intake fields lie flat beside the others here, unlike in VaultSettings, where they are
    // nested. Apart from the name nothing is checked or parsed: the size limit and the notify
    // targets travel as the text that was entered.
    const QJsonObject params { { QStringLiteral("display_name"), name },
        { QStringLiteral("versioning_enabled"), versioning_enabled },
        { QStringLiteral("keep_revision_count"), keep_revision_count },
        { QStringLiteral("branding_enabled"), branding_enabled },
        { QStringLiteral("branding_display_name"), branding_display_name },
        { QStringLiteral("vault_intake_instructions"), vault_intake_instructions },
        { QStringLiteral("require_sender_note"), require_sender_note },
        { QStringLiteral("require_access_code"), require_access_code },
        { QStringLiteral("access_code"), access_code },
        { QStringLiteral("require_human_verification"), require_human_verification },
        { QStringLiteral("auto_expire"), auto_expire },
        { QStringLiteral("expire_after_days"), expire_after_days },
        { QStringLiteral("notify_on_upload"), notify_on_upload },
        { QStringLiteral("notify_targets_text"), notify_targets_text },
        { QStringLiteral("allow_directory_uploads"), allow_directory_uploads },
        { QStringLiteral("max_upload_size_text"), max_upload_size_text } };
    QString id;
    if (sendVaultAdminRequest(&DesktopAppController::setVaultActionBusy,
            QStringLiteral("vault.saveSettings"), params, &id)) {
        // Stored only after a successful send, so a failed one leaves the earlier id in place.
        // m_vaultSettings is not touched by saving.
        m_vaultSettingsSaveRequestId = id;
        return true;
    }
    return false;
}

// What both logo changes ask first: nothing under way, signed in, a Vault workspace chosen.
bool DesktopAppController::vaultBrandingGuard()
{
    if (m_vaultActionBusy)
        return false;
    if (!m_signedIn) {
        setVaultAdminError(tr("Sign in before changing Vault branding."));
        return false;
    }
    // Looks the id up in the current list instead of testing it for being empty, because a
    // workspace can drop out of the list while its id is still held.
    if (!m_vaultWorkspaces.workspaceById(m_vaultActiveWorkspaceId)) {
        setVaultAdminError(tr("Select a Vault workspace first."));
        return false;
    }
    return true;
}

bool DesktopAppController::vaultUploadBrandingLogo(const QUrl &logo_file_url)
{
    if (!vaultBrandingGuard())
        return false;
    // Judged by the settings held, not by the form: a branding switch turned on but not yet saved
    // is still refused.
    if (!m_vaultSettingsLoaded || !m_vaultSettings.branding.branding_enabled) {
        setVaultAdminError(tr("Enable and save branding before uploading a logo."));
        return false;
    }
    // A file URL gives its local path and a URL without a scheme is taken as a path itself.
    // Something like an https URL matches neither case, leaves the path empty and is refused
    // below.
    QString path;
    if (logo_file_url.isLocalFile())
        path = logo_file_url.toLocalFile();
    else if (logo_file_url.scheme().isEmpty())
        path = logo_file_url.toString(QUrl::PreferLocalFile);
    if (path.trimmed().isEmpty()) {
        setVaultAdminError(tr("Select a local logo file."));
        return false;
    }
    // The path is sent untrimmed, as blanks can be part of a file name; trimming served only the
    // test for emptiness.
    return sendVaultAdminRequest(&DesktopAppController::setVaultActionBusy,
        QStringLiteral("vault.uploadBrandingLogo"), { { QStringLiteral("local_path"), path } });
}

bool DesktopAppController::vaultRemoveBrandingLogo()
{
    if (!vaultBrandingGuard())
        return false;
    // Unlike the upload, removal does not ask for branding to be enabled, so a logo can still be
    // removed after branding was switched off.
    return sendVaultAdminRequest(
        &DesktopAppController::setVaultActionBusy, QStringLiteral("vault.removeBrandingLogo"), {});
}

bool DesktopAppController::vaultPrepareVaultDeleteAction()
{
    if (!m_signedIn) {
        setVaultAdminError(tr("Sign in before deleting a Vault."));
        return false;
    }
    if (!m_vaultWorkspaces.workspaceById(m_vaultActiveWorkspaceId)) {
        setVaultAdminError(tr("Select a Vault workspace first."));
        return false;
    }
    // Without loaded settings vaultSettingsPendingDelete would read default values and say nothing
    // about this vault.
    if (!m_vaultSettingsLoaded) {
        setVaultAdminError(tr("Load Vault settings before deleting this Vault."));
        return false;
    }
    if (vaultSettingsPendingDelete()) {
        // The dialog offers restore; nothing to ask the agent.
        m_vaultDeleteActionRequiresMfa = false;
        // Cleared directly because setVaultAdminError signals only when the text changes, and the
        // MFA flag reset above has to be announced as well.
        m_vaultAdminError.clear();
        emit vaultStateChanged();
        return true;
    }
    // Raises the loading flag rather than the busy one, so this question does not block actions
    // that test m_vaultActionBusy.
    return sendVaultAdminRequest(&DesktopAppController::setVaultAdminLoading,
        QStringLiteral("vault.prepareDeleteAction"), {});
}

bool DesktopAppController::vaultDeleteActiveVault(bool delete_now, const QString &credential)
{
    if (m_vaultActionBusy)
        return false;
    const QString code = credential.trimmed();
    // The first condition that fails supplies the text, so order matters: the pending check means
    // something only after the loaded check. A code is demanded only while
    // m_vaultDeleteActionRequiresMfa is set; otherwise an empty credential is sent along.
    QString refusal;
    if (!m_signedIn)
        refusal = tr("Sign in before deleting a Vault.");
    else if (!m_vaultWorkspaces.workspaceById(m_vaultActiveWorkspaceId))
        refusal = tr("Select a Vault workspace first.");
    else if (!m_vaultSettingsLoaded)
        refusal = tr("Load Vault settings before deleting this Vault.");
    else if (vaultSettingsPendingDelete())
        refusal = tr("This Vault is already pending deletion.");
    else if (m_vaultDeleteActionRequiresMfa && code.isEmpty())
        refusal = tr("Enter your 2FA code or recovery code.");
    if (!refusal.isEmpty()) {
        setVaultAdminError(refusal);
        return false;
    }
    return sendVaultAdminRequest(&DesktopAppController::setVaultActionBusy,
        QStringLiteral("vault.deleteActiveVault"),
        { { QStringLiteral("delete_now"), delete_now }, { QStringLiteral("credential"), code } });
}

bool DesktopAppController::vaultRestoreActiveVault()
{
    if (m_vaultActionBusy)
        return false;
    // The same ladder as for deletion with the last condition turned round: here the vault has to
    // be pending deletion.
    QString refusal;
    if (!m_signedIn)
        refusal = tr("Sign in before restoring a Vault.");
    else if (!m_vaultWorkspaces.workspaceById(m_vaultActiveWorkspaceId))
        refusal = tr("Select a Vault workspace first.");
    else if (!m_vaultSettingsLoaded)
        refusal = tr("Load Vault settings before restoring this Vault.");
    else if (!vaultSettingsPendingDelete())
        refusal = tr("This Vault is not pending deletion.");
    if (!refusal.isEmpty()) {
        setVaultAdminError(refusal);
        return false;
    }
    return sendVaultAdminRequest(
        &DesktopAppController::setVaultActionBusy, QStringLiteral("vault.restoreActiveVault"), {});
}
