#include "desktop_app/controller/desktop_app_controller.h"

#include "core/desktop_url_rule.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"

#include <QDesktopServices>

void DesktopAppController::refreshBrowserRouterFromResolver(bool signedIn)
{
    if (m_webBaseUrlOverridden || !m_resolver)
        return;
    const vorlen::desktop::DesktopEndpointSelection selection
        = signedIn ? m_resolver->active_session_endpoint() : m_resolver->bootstrap_endpoint();
    // The base comes from stored routing; one that fails the URL rule is never followed.
    if (selection.app_base_url.isEmpty()
        || !vorlen::desktop::desktop_url_is_allowed(
            selection.app_base_url, m_resolver->config().allow_local_http))
        return;
    m_browserRouter.set_web_base_url(selection.app_base_url);
}

bool DesktopAppController::openExternalUrl(const QUrl &url)
{
    const bool allowLocalHttp = m_resolver && m_resolver->config().allow_local_http;
    if (!vorlen::desktop::desktop_url_is_allowed(url, allowLocalHttp))
        return false;
    return QDesktopServices::openUrl(url);
}

void DesktopAppController::openAccountSupport()
{
    const QUrl url = m_browserRouter.web_base_url().resolved(
        QUrl(QStringLiteral("/mobile/account/support")));
    if (!openExternalUrl(url))
        setStatusText(tr("Could not open account support"));
}

void DesktopAppController::openBrowserAction(vorlen::desktop::BrowserAction action,
    const QString &failureText, const QString &promptTitle, const QString &promptMessage)
{
    const QUrl url = m_browserRouter.url_for(action);
    bool opened = false;
    if (!promptTitle.trimmed().isEmpty() || !promptMessage.trimmed().isEmpty())
        opened = openBrowserUrlForInteraction(url, promptTitle, promptMessage);
    else
        opened = openExternalUrl(url);
    if (!opened)
        setStatusText(failureText);
}

bool DesktopAppController::openBrowserUrlForInteraction(
    const QUrl &url, const QString &title, const QString &message)
{
    if (!openExternalUrl(url))
        return false;
    m_browserInteractionPromptTitle = title;
    m_browserInteractionPromptMessage = message;
    m_browserInteractionPromptVisible = true;
    m_browserPromptTimer.start();
    emit browserInteractionPromptChanged();
    return true;
}

void DesktopAppController::hideBrowserInteractionPrompt()
{
    m_browserPromptTimer.stop();
    if (!m_browserInteractionPromptVisible && m_browserInteractionPromptTitle.isEmpty()
        && m_browserInteractionPromptMessage.isEmpty())
        return;
    m_browserInteractionPromptVisible = false;
    m_browserInteractionPromptTitle.clear();
    m_browserInteractionPromptMessage.clear();
    emit browserInteractionPromptChanged();
}

void DesktopAppController::dismissBrowserInteractionPrompt()
{
    hideBrowserInteractionPrompt();
}
