#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app/controller/desktop_app_controller_detail.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/state/desktop_setting_text.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_ipc/local_rpc_async_client.h"

#include <algorithm>
#include <limits>

using namespace desktop_app_controller_detail;

namespace {

const QString kThemeKey = QStringLiteral("app.appearance.theme");
const QString kSidebarCollapsedKey = QStringLiteral("sidebar_collapsed");
const QString kVerificationExportsKey = QStringLiteral("verification_exports_enabled");
const QString kPauseOnEmptyScanKey = QStringLiteral("app.vault_sync.pause_on_empty_scan.v1");
const QString kPreventSleepKey = QStringLiteral("app.power.prevent_sleep.v1");
const QString kRestoreLocalDeletesKey = QStringLiteral("app.vault_sync.restore_local_deletes.v1");
const QString kTrashAutoPruneKey = QStringLiteral("app.vault_sync.trash.auto_prune.v1");
const QString kTrashRetentionDaysKey = QStringLiteral("app.vault_sync.trash.retention_days.v1");

bool known_theme(const QString &theme)
{
    return theme == QLatin1String("dark") || theme == QLatin1String("light")
        || theme == QLatin1String("system");
}

} // namespace

namespace desktop_app_controller_detail {

bool app_setting_bool_value(const std::optional<QString> &value, bool fallback)
{
    return vorlen::desktop::desktop_setting_bool_value(value, fallback);
}

std::optional<int> app_setting_retention_days(const QString &value)
{
    bool ok = false;
    const int parsed = value.trimmed().toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    if (parsed < 1)
        return 0;
    return parsed > 3650 ? 3650 : parsed;
}

} // namespace desktop_app_controller_detail

void DesktopAppController::loadAppLocalSettings()
{
    QString theme = QStringLiteral("system");
    bool sidebarCollapsed = false;
    bool verificationExports = false;
    bool pauseOnEmptyScan = true;
    bool preventSleep = true;
    bool restoreLocalDeletes = false;
    bool autoPrune = true;
    int retentionDays = 14;
    if (m_stateStore) {
        QString error;
        const auto read = [&](const QString &key) {
            error.clear();
            return m_stateStore->setting(key, &error);
        };
        const std::optional<QString> storedTheme = read(kThemeKey);
        if (storedTheme && known_theme(*storedTheme))
            theme = *storedTheme;
        sidebarCollapsed = app_setting_bool_value(read(kSidebarCollapsedKey), sidebarCollapsed);
        verificationExports
            = app_setting_bool_value(read(kVerificationExportsKey), verificationExports);
        pauseOnEmptyScan = app_setting_bool_value(read(kPauseOnEmptyScanKey), pauseOnEmptyScan);
        preventSleep = app_setting_bool_value(read(kPreventSleepKey), preventSleep);
        restoreLocalDeletes
            = app_setting_bool_value(read(kRestoreLocalDeletesKey), restoreLocalDeletes);
        autoPrune = app_setting_bool_value(read(kTrashAutoPruneKey), autoPrune);
        if (const std::optional<QString> days = read(kTrashRetentionDaysKey)) {
            if (const std::optional<int> parsed = app_setting_retention_days(*days))
                retentionDays = *parsed;
        }
        if (!error.trimmed().isEmpty())
            VF_LOG_WARNING(
                "desktop_app_settings read_failed key={} error={}", "vault_sync_settings", error);
    }
    m_appSettingTheme = theme;
    m_sidebarCollapsed = sidebarCollapsed;
    m_verificationExportsEnabled = verificationExports;
    m_appSettingVaultSyncPauseOnEmptyScan = pauseOnEmptyScan;
    m_appSettingPreventSleepDuringTransfers = preventSleep;
    m_vaultSyncRestoreLocalDeletes = restoreLocalDeletes;
    m_vaultSyncTrashAutoPruneEnabled = autoPrune;
    m_vaultSyncTrashRetentionDays = retentionDays;
}

bool DesktopAppController::setAppSettingTheme(const QString &theme)
{
    if (!known_theme(theme))
        return false;
    if (theme == m_appSettingTheme)
        return true;
    QString error;
    if (m_stateStore && m_stateStore->set_setting(kThemeKey, theme, &error)) {
        m_appSettingTheme = theme;
        emit appSettingsChanged();
        return true;
    }
    m_vaultSyncError = fallback_error(error, tr("Could not save appearance settings."));
    emit vaultStateChanged();
    return false;
}

bool DesktopAppController::saveAppBoolSetting(const QString &key, bool value)
{
    if (!m_stateStore)
        return true;
    QString error;
    if (m_stateStore->set_setting(
            key, value ? QStringLiteral("true") : QStringLiteral("false"), &error))
        return true;
    m_vaultSyncError = fallback_error(error, tr("Could not save app settings."));
    emit vaultStateChanged();
    return false;
}

void DesktopAppController::setSidebarCollapsed(bool collapsed)
{
    if (collapsed == m_sidebarCollapsed)
        return;
    if (saveAppBoolSetting(kSidebarCollapsedKey, collapsed))
        m_sidebarCollapsed = collapsed;
    emit vaultStateChanged();
}

void DesktopAppController::setVerificationExportsEnabled(bool enabled)
{
    if (enabled == m_verificationExportsEnabled)
        return;
    if (saveAppBoolSetting(kVerificationExportsKey, enabled))
        m_verificationExportsEnabled = enabled;
    emit vaultStateChanged();
}

bool DesktopAppController::setAppSettingPreventSleepDuringTransfers(bool enabled)
{
    if (!m_agentReady || !agentClientConnected() || !m_powerRequestId.isEmpty())
        return false;
    const QString id = sendAgentRequest(QStringLiteral("power.setPreventSleep"),
        QJsonObject { { QStringLiteral("enabled"), enabled } });
    if (id.isEmpty())
        return false;
    m_powerRequestId = id;
    emit appSettingsChanged();
    return true;
}

// The agent owns the four Vault Sync settings: each switch sends its request, and the new value
// shows once the agent publishes it.
bool DesktopAppController::setAppSettingVaultSyncPauseOnEmptyScan(bool enabled)
{
    if (!m_agentReady || !m_syncPauseSettingRequestId.isEmpty())
        return false;
    if (!sendAgentVaultAction(QStringLiteral("vault.sync.settings.setPauseOnEmptyScan"),
            { { QStringLiteral("enabled"), enabled } }, &m_syncPauseSettingRequestId))
        return false;
    emit appSettingsChanged();
    return true;
}

bool DesktopAppController::setVaultSyncRestoreLocalDeletes(bool enabled)
{
    return sendAgentVaultAction(QStringLiteral("vault.sync.settings.setRestoreLocalDeletes"),
        { { QStringLiteral("enabled"), enabled } });
}

bool DesktopAppController::setVaultSyncTrashRetentionDays(int days)
{
    return sendAgentVaultAction(QStringLiteral("vault.sync.trash.setRetentionDays"),
        { { QStringLiteral("days"), std::clamp(days, 0, 3650) } });
}

bool DesktopAppController::setVaultSyncTrashAutoPruneEnabled(bool enabled)
{
    return sendAgentVaultAction(QStringLiteral("vault.sync.trash.setAutoPrune"),
        { { QStringLiteral("enabled"), enabled } });
}
