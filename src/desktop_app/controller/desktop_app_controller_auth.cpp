#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app/controller/desktop_recovery_code_actions.h"

#include "core/desktop_diagnostics.h"
#include "core/fmt_qt.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/secure_store/secure_store.h"

using vorlen::desktop::BrowserAction;

namespace {

const char *const kContinueTitle = QT_TRANSLATE_NOOP("DesktopAppController",
    "Continue in your browser");

} // namespace

void DesktopAppController::clearAuthFlow()
{
    hideBrowserInteractionPrompt();
    m_lastBrowserOpenToken = 0;
    m_authFlow.clear();
    m_challengeUrl = QUrl();
    m_mfaMethods.clear();
    m_mfaRequired = false;
    m_browserVerificationPending = false;
    m_verificationFallbackVisible = false;
    m_authError.clear();
    emit authStateChanged();
}

bool DesktopAppController::reportAuthContactFailure()
{
    setAuthError(tr("Could not contact VorlenFile Agent."));
    return false;
}

bool DesktopAppController::sendAuthRequestOrUndo(const QString &method, const QJsonObject &params)
{
    if (sendAgentAuthAction(method, params))
        return true;
    setAuthBusy(false);
    return reportAuthContactFailure();
}

bool DesktopAppController::startSignInRequest(const QString &method, const QJsonObject &params)
{
    if (!agentClientConnected())
        return reportAuthContactFailure();
    clearAuthFlow();
    setAuthError(QString());
    setAuthBusy(true);
    setStatusText(tr("Starting sign in"));
    return sendAuthRequestOrUndo(method, params);
}

bool DesktopAppController::signIn(const QString &username, const QString &password, bool remember_me)
{
    if (m_authBusy)
        return false;
    const QString identifier = username.trimmed();
    if (identifier.isEmpty()) {
        setAuthError(tr("Enter your email or username."));
        return false;
    }
    if (password.isEmpty()) {
        setAuthError(tr("Enter your password."));
        return false;
    }
    return startSignInRequest(QStringLiteral("auth.startSignIn"),
        { { QStringLiteral("identifier"), identifier }, { QStringLiteral("password"), password },
            { QStringLiteral("remember_me"), remember_me } });
}

bool DesktopAppController::beginSignIn(const QString &identifier)
{
    if (m_authBusy)
        return false;
    const QString trimmed = identifier.trimmed();
    if (trimmed.isEmpty()) {
        setAuthError(tr("Enter your email or username."));
        return false;
    }
    return startSignInRequest(
        QStringLiteral("auth.beginSignIn"), { { QStringLiteral("identifier"), trimmed } });
}

bool DesktopAppController::submitSignIn(
    const QString &username, const QString &password, bool remember_me)
{
    if (m_authBusy)
        return false;
    const QString identifier = username.trimmed();
    if (identifier.isEmpty()) {
        setAuthError(tr("Enter your email or username."));
        return false;
    }
    if (password.isEmpty()) {
        setAuthError(tr("Enter your password."));
        return false;
    }
    if (!m_challengeUrl.isValid()) {
        setAuthError(tr("Open browser verification before signing in."));
        return false;
    }
    if (!agentClientConnected())
        return reportAuthContactFailure();
    setAuthBusy(true);
    setAuthError(QString());
    return sendAuthRequestOrUndo(QStringLiteral("auth.submitSignIn"),
        { { QStringLiteral("identifier"), identifier }, { QStringLiteral("password"), password },
            { QStringLiteral("remember_me"), remember_me } });
}

bool DesktopAppController::submitSecondFactor(
    const QString &method, const QString &key, const QString &value, bool authenticator)
{
    if (m_authBusy)
        return false;
    const QString trimmed = value.trimmed();
    if (trimmed.isEmpty()) {
        setAuthError(authenticator ? tr("Enter the verification code.") : tr("Enter a recovery code."));
        return false;
    }
    if (!m_mfaRequired) {
        setAuthError(authenticator ? tr("Start sign in before entering a verification code.")
                                   : tr("Start sign in before entering a recovery code."));
        return false;
    }
    if (!agentClientConnected())
        return reportAuthContactFailure();
    setAuthBusy(true);
    setAuthError(QString());
    return sendAuthRequestOrUndo(method, { { key, trimmed } });
}

bool DesktopAppController::submitTotp(const QString &code)
{
    return submitSecondFactor(QStringLiteral("auth.submitTotp"), QStringLiteral("code"), code, true);
}

bool DesktopAppController::submitRecoveryCode(const QString &recovery_code)
{
    return submitSecondFactor(QStringLiteral("auth.submitRecoveryCode"),
        QStringLiteral("recovery_code"), recovery_code, false);
}

bool DesktopAppController::signOut()
{
    // The account pages empty first, whatever happens to the request.
    m_account.reset();
    if (m_authBusy)
        return false;
    if (agentClientConnected()) {
        // Computed now: after the sign-out the account is no longer known.
        const QString key = rememberedVaultPasswordKey();
        setAuthBusy(true);
        setAuthError(QString());
        setStatusText(tr("Signing out"));
        QString requestId;
        if (sendAgentAuthAction(QStringLiteral("auth.signOut"), {}, &requestId)) {
            m_signOutRequestId = requestId;
            m_signOutVaultPasswordKey = key;
            return true;
        }
        setAuthBusy(false);
        return reportAuthContactFailure();
    }
    if (m_signedIn)
        return reportAuthContactFailure();
    clearAuthFlow();
    setStatusText(tr("Signed out"));
    return true;
}

void DesktopAppController::cancelSignIn()
{
    if (!agentClientConnected()) {
        setAuthError(tr("Could not contact VorlenFile Agent."));
        return;
    }
    if (!m_authBusy && m_registrationState.isEmpty() && !m_browserVerificationPending
        && !m_mfaRequired && !m_challengeUrl.isValid()) {
        clearBrowserFailureStatus();
        return;
    }
    VF_LOG_INFO("desktop_auth flow={} cancelled", m_authFlow);
    sendAgentAuthAction(QStringLiteral("auth.cancel"), {});
    clearAuthFlow();
    setAuthBusy(false);
    setStatusText(m_signedIn ? tr("Signed in") : tr("Signed out"));
}

bool DesktopAppController::registerAccount(
    const QString &username, const QString &email, const QString &password)
{
    if (username.isEmpty() || email.isEmpty() || password.isEmpty()) {
        setAuthError(tr("Enter a username, email address, and password."));
        return false;
    }
    cancelSignIn();
    clearAuthFlow();
    m_registrationState = QStringLiteral("registration_starting");
    setAuthError(QString());
    setAuthBusy(true);
    if (sendAgentAuthAction(QStringLiteral("auth.registerAccount"),
            { { QStringLiteral("username"), username }, { QStringLiteral("email"), email },
                { QStringLiteral("password"), password } }))
        return true;
    if (!m_registrationState.isEmpty()) {
        m_registrationState.clear();
        emit authStateChanged();
    }
    setAuthBusy(false);
    return reportAuthContactFailure();
}

void DesktopAppController::openVerificationLink()
{
    if (!m_challengeUrl.isValid())
        return;
    // The path of a verification link can carry its token: only the endpoint is logged.
    VF_LOG_INFO("desktop_auth flow={} verification_link_reopened url={}", m_authFlow,
        vorlen::desktop::diagnostic_endpoint(m_challengeUrl));
    if (openBrowserUrlForInteraction(m_challengeUrl, tr(kContinueTitle),
            tr("Complete browser verification in the browser window that just opened."))) {
        setStatusText(tr("Complete browser check"));
        return;
    }
    setStatusText(tr("Open browser verification"));
    m_verificationFallbackVisible = true;
    m_authError = tr("Could not open your browser. Use the verification link to continue.");
    emit authStateChanged();
}

void DesktopAppController::openRegistration()
{
    openBrowserAction(BrowserAction::Register, tr("Could not open registration"),
        tr(kContinueTitle), tr("Create your account in the browser window that just opened."));
}

void DesktopAppController::openAccountRecovery()
{
    openBrowserAction(BrowserAction::AccountRecovery, tr("Could not open account recovery"),
        tr(kContinueTitle), tr("Recover your account in the browser window that just opened."));
}

void DesktopAppController::openBilling()
{
    openBrowserAction(BrowserAction::Billing, tr("Could not open billing"), {}, {});
}

void DesktopAppController::openAccountSettings()
{
    openBrowserAction(BrowserAction::AccountSettings, tr("Could not open account settings"), {}, {});
}

void DesktopAppController::openDesktopGuide()
{
    openBrowserAction(BrowserAction::DesktopGuide, tr("Could not open desktop guide"), {}, {});
}

void DesktopAppController::openVerificationHelp()
{
    openBrowserAction(BrowserAction::VerificationHelp, tr("Could not open verification help"), {}, {});
}

// Recovery-code export.

DesktopRecoveryCodeActions *DesktopAppController::recoveryCodeActions()
{
    // The actions read the account model, which is wired to the agent on its first read.
    static_cast<void>(account());
    if (!m_recoveryCodeActions) {
        m_recoveryCodeActions
            = std::make_unique<DesktopRecoveryCodeActions>(&m_account, nullptr, nullptr, nullptr);
        connect(m_recoveryCodeActions.get(), &DesktopRecoveryCodeActions::changed, this,
            &DesktopAppController::recoveryCodesActionChanged);
    }
    return m_recoveryCodeActions.get();
}

bool DesktopAppController::copyRecoveryCodes()
{
    return recoveryCodeActions()->copy();
}

void DesktopAppController::downloadRecoveryCodes()
{
    recoveryCodeActions()->download();
}

bool DesktopAppController::recoveryCodesExportBusy() const
{
    return m_recoveryCodeActions && m_recoveryCodeActions->busy();
}

QString DesktopAppController::recoveryCodesMessage() const
{
    return m_recoveryCodeActions ? m_recoveryCodeActions->message() : QString();
}

bool DesktopAppController::recoveryCodesActionError() const
{
    return m_recoveryCodeActions && m_recoveryCodeActions->isError();
}

// The remembered Vault password of the signed-in account.

QString DesktopAppController::activeGlobalAccountGuid() const
{
    if (!m_resolver)
        return {};
    const std::optional<vorlen::desktop::DesktopActiveSession> session
        = m_resolver->active_session();
    return session ? session->global_account_guid.trimmed() : QString();
}

QString DesktopAppController::rememberedVaultPasswordKey() const
{
    const QString guid = activeGlobalAccountGuid();
    if (!m_secureStore || guid.isEmpty())
        return {};
    return QStringLiteral("pj_idvfz_uzgiaqmrop:") + guid;
}

void DesktopAppController::removeRememberedVaultPasswordByKey(const QString &key)
{
    if (!m_secureStore || key.trimmed().isEmpty())
        return;
    QString error;
    if (!m_secureStore->remove(key, &error))
        VF_LOG_WARNING("desktop_vault remembered_password_remove_failed key_fp={} error={}",
            vorlen::desktop::diagnostic_fingerprint(key), error);
}
