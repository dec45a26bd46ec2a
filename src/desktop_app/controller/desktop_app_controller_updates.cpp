#include "desktop_app/controller/desktop_app_controller.h"

bool DesktopAppController::checkForUpdates(bool /*user_initiated*/)
{
    reportUnavailable(m_updateError, tr("This feature is not available yet."),
        &DesktopAppController::updateStateChanged);
    return false;
}

bool DesktopAppController::downloadUpdate()
{
    reportUnavailable(m_updateError, tr("This feature is not available yet."),
        &DesktopAppController::updateStateChanged);
    return false;
}

bool DesktopAppController::installUpdate()
{
    reportUnavailable(m_updateError, tr("This feature is not available yet."),
        &DesktopAppController::updateStateChanged);
    return false;
}

bool DesktopAppController::copyUpdateCommand()
{
    reportUnavailable(m_updateError, tr("This feature is not available yet."),
        &DesktopAppController::updateStateChanged);
    return false;
}

void DesktopAppController::dismissUpdate()
{
    reportUnavailable(m_updateError, tr("This feature is not available yet."),
        &DesktopAppController::updateStateChanged);
}

bool DesktopAppController::setTransferResourceLimits(int /*cpu_workers*/, int /*memory_percent*/)
{
    reportUnavailable(m_transferResourcesError, tr("This feature is not available yet."),
        &DesktopAppController::transferResourcesChanged);
    return false;
}
