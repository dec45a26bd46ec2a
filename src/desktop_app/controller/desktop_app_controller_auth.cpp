#include "desktop_app/controller/desktop_app_controller.h"

bool DesktopAppController::signIn(
    const QString & /*username*/, const QString & /*password*/, bool /*remember_me*/)
{
    reportUnavailable(m_authError, tr("This feature is not available yet."),
        &DesktopAppController::authStateChanged);
    return false;
}

bool DesktopAppController::beginSignIn(const QString & /*identifier*/)
{
    reportUnavailable(m_authError, tr("This feature is not available yet."),
        &DesktopAppController::authStateChanged);
    return false;
}

bool DesktopAppController::submitSignIn(
    const QString & /*username*/, const QString & /*password*/, bool /*remember_me*/)
{
    reportUnavailable(m_authError, tr("This feature is not available yet."),
        &DesktopAppController::authStateChanged);
    return false;
}

bool DesktopAppController::submitTotp(const QString & /*code*/)
{
    reportUnavailable(m_authError, tr("This feature is not available yet."),
        &DesktopAppController::authStateChanged);
    return false;
}

bool DesktopAppController::submitRecoveryCode(const QString & /*recovery_code*/)
{
    reportUnavailable(m_authError, tr("This feature is not available yet."),
        &DesktopAppController::authStateChanged);
    return false;
}

bool DesktopAppController::signOut()
{
    reportUnavailable(m_authError, tr("This feature is not available yet."),
        &DesktopAppController::authStateChanged);
    return false;
}

void DesktopAppController::cancelSignIn()
{
    reportUnavailable(m_authError, tr("This feature is not available yet."),
        &DesktopAppController::authStateChanged);
}

void DesktopAppController::openVerificationLink()
{
    reportUnavailable(m_authError, tr("This feature is not available yet."),
        &DesktopAppController::authStateChanged);
}

bool DesktopAppController::registerAccount(
    const QString & /*username*/, const QString & /*email*/, const QString & /*password*/)
{
    reportUnavailable(m_authError, tr("This feature is not available yet."),
        &DesktopAppController::authStateChanged);
    return false;
}

void DesktopAppController::openRegistration()
{
    reportUnavailable(m_authError, tr("This feature is not available yet."),
        &DesktopAppController::authStateChanged);
}

void DesktopAppController::openAccountRecovery()
{
    reportUnavailable(m_authError, tr("This feature is not available yet."),
        &DesktopAppController::authStateChanged);
}

void DesktopAppController::openBilling()
{
    reportUnavailable(m_authError, tr("This feature is not available yet."),
        &DesktopAppController::authStateChanged);
}

bool DesktopAppController::copyRecoveryCodes()
{
    reportUnavailable(m_authError, tr("This feature is not available yet."),
        &DesktopAppController::authStateChanged);
    return false;
}

void DesktopAppController::downloadRecoveryCodes()
{
    reportUnavailable(m_authError, tr("This feature is not available yet."),
        &DesktopAppController::authStateChanged);
}

void DesktopAppController::openAccountSettings()
{
    reportUnavailable(m_authError, tr("This feature is not available yet."),
        &DesktopAppController::authStateChanged);
}

void DesktopAppController::openDesktopGuide()
{
    reportUnavailable(m_authError, tr("This feature is not available yet."),
        &DesktopAppController::authStateChanged);
}

void DesktopAppController::openVerificationHelp()
{
    reportUnavailable(m_authError, tr("This feature is not available yet."),
        &DesktopAppController::authStateChanged);
}
