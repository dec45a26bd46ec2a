#include "desktop_app/controller/desktop_app_controller.h"

bool DesktopAppController::vaultEnableSync(const QUrl & /*folder_url*/)
{
    reportUnavailable(m_vaultSyncError, &DesktopAppController::vaultStateChanged);
    return false;
}

bool DesktopAppController::vaultDisableSync()
{
    reportUnavailable(m_vaultSyncError, &DesktopAppController::vaultStateChanged);
    return false;
}

bool DesktopAppController::vaultPauseSync()
{
    reportUnavailable(m_vaultSyncError, &DesktopAppController::vaultStateChanged);
    return false;
}

bool DesktopAppController::vaultResumeSync()
{
    reportUnavailable(m_vaultSyncError, &DesktopAppController::vaultStateChanged);
    return false;
}

bool DesktopAppController::vaultCancelSync()
{
    reportUnavailable(m_vaultSyncError, &DesktopAppController::vaultStateChanged);
    return false;
}

bool DesktopAppController::vaultSyncNow()
{
    reportUnavailable(m_vaultSyncError, &DesktopAppController::vaultStateChanged);
    return false;
}

bool DesktopAppController::refreshVaultSyncTrash()
{
    reportUnavailable(m_vaultSyncError, &DesktopAppController::vaultStateChanged);
    return false;
}

bool DesktopAppController::emptyVaultSyncTrash()
{
    reportUnavailable(m_vaultSyncError, &DesktopAppController::vaultStateChanged);
    return false;
}

bool DesktopAppController::restoreVaultSyncTrashBatch(const QString & /*batch_id*/)
{
    reportUnavailable(m_vaultSyncError, &DesktopAppController::vaultStateChanged);
    return false;
}

bool DesktopAppController::restoreVaultSyncTrashFiles(
    const QString & /*batch_id*/, const QVariant & /*relative_paths*/)
{
    reportUnavailable(m_vaultSyncError, &DesktopAppController::vaultStateChanged);
    return false;
}

bool DesktopAppController::vaultSyncSafetyApply()
{
    reportUnavailable(m_vaultSyncError, &DesktopAppController::vaultStateChanged);
    return false;
}

bool DesktopAppController::vaultSyncSafetyRevert()
{
    reportUnavailable(m_vaultSyncError, &DesktopAppController::vaultStateChanged);
    return false;
}
