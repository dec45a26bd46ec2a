#include "desktop_app/controller/desktop_app_controller.h"

bool DesktopAppController::transferQueuePause(const QString & /*queue_id*/)
{
    reportUnavailable(m_relayError, tr("This feature is not available yet."),
        &DesktopAppController::relayStateChanged);
    return false;
}

bool DesktopAppController::transferQueueResume(const QString & /*queue_id*/)
{
    reportUnavailable(m_relayError, tr("This feature is not available yet."),
        &DesktopAppController::relayStateChanged);
    return false;
}

bool DesktopAppController::transferQueueCancel(const QString & /*queue_id*/)
{
    reportUnavailable(m_relayError, tr("This feature is not available yet."),
        &DesktopAppController::relayStateChanged);
    return false;
}

bool DesktopAppController::transferQueuePauseBatch(const QString & /*batch_id*/)
{
    reportUnavailable(m_relayError, tr("This feature is not available yet."),
        &DesktopAppController::relayStateChanged);
    return false;
}

bool DesktopAppController::transferQueueResumeBatch(const QString & /*batch_id*/)
{
    reportUnavailable(m_relayError, tr("This feature is not available yet."),
        &DesktopAppController::relayStateChanged);
    return false;
}

bool DesktopAppController::transferQueueCancelBatch(const QString & /*batch_id*/)
{
    reportUnavailable(m_relayError, tr("This feature is not available yet."),
        &DesktopAppController::relayStateChanged);
    return false;
}

bool DesktopAppController::transferQueueClearCompleted()
{
    reportUnavailable(m_relayError, tr("This feature is not available yet."),
        &DesktopAppController::relayStateChanged);
    return false;
}

bool DesktopAppController::transferQueueClearFailed(const QString & /*queue_id*/)
{
    reportUnavailable(m_relayError, tr("This feature is not available yet."),
        &DesktopAppController::relayStateChanged);
    return false;
}

bool DesktopAppController::vaultSyncClearFailure(const QString & /*queue_id*/)
{
    reportUnavailable(m_vaultSyncReviewActionError, tr("This feature is not available yet."),
        &DesktopAppController::vaultSyncReviewActionStateChanged);
    return false;
}

bool DesktopAppController::vaultSyncClearAllFailures()
{
    reportUnavailable(m_vaultSyncReviewActionError, tr("This feature is not available yet."),
        &DesktopAppController::vaultSyncReviewActionStateChanged);
    return false;
}
