/*
 * Opens web pages in the system browser and reports the result in the status line or in a prompt.
 * The pages opened here go through openExternalUrl, which applies the URL rule before the browser
 * sees the address. A failure is kept as a text and, where the rule permits, an address to copy.
 * The prompt and the failure share m_browserPromptTimer, so hiding the prompt also ends the
 * failure.
 */
#include "desktop_app/controller/desktop_app_controller.h"

#include "core/desktop_url_rule.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"

#include <QDesktopServices>

void DesktopAppController::refreshBrowserRouterFromResolver(bool signedIn)
{
    // An overridden base wins over the resolver, and without a resolver the router keeps the base
    // it has.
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
    // With no resolver there is no setting that permits local HTTP, so the stricter rule applies.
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
        showBrowserFailureStatus(tr("Could not open account support"), url);
    else
        clearBrowserFailureStatus();
}

void DesktopAppController::openBrowserAction(vorlen::desktop::BrowserAction action,
    const QString &failureText, const QString &promptTitle, const QString &promptMessage)
{
    const QUrl url = m_browserRouter.url_for(action);
    bool opened = false;
    // A title or message made only of blanks counts as none, and the page then opens without a
    // prompt.
    if (!promptTitle.trimmed().isEmpty() || !promptMessage.trimmed().isEmpty())
        opened = openBrowserUrlForInteraction(url, promptTitle, promptMessage);
    else
        opened = openExternalUrl(url);
    if (!opened)
        showBrowserFailureStatus(failureText, url);
    else
        clearBrowserFailureStatus();
}

// A failure to open a page is news for a while; left in the status line it would greet a later
// sign-in as if that had failed. It goes with the prompt's interval, the next page that opens,
// or the next sign-in cancel.
void DesktopAppController::showBrowserFailureStatus(const QString &failureText, const QUrl &url)
{
    // Only an address we would have opened is offered to copy.
    const bool allowLocalHttp = m_resolver && m_resolver->config().allow_local_http;
    m_browserFailureUrl = url.isValid() && vorlen::desktop::desktop_url_is_allowed(url, allowLocalHttp)
        ? url.toString(QUrl::FullyEncoded)
        : QString();
    m_browserFailureStatus = failureText;
    // The same failure can repeat with another address behind it. The text is then unchanged, so
    // the signal is sent directly to have the address read again.
    if (m_statusText == failureText)
        emit statusTextChanged();
    else
        setStatusText(failureText);
    m_browserPromptTimer.start();
}

void DesktopAppController::clearBrowserFailureStatus()
{
    const bool hadUrl = !m_browserFailureUrl.isEmpty();
    m_browserFailureUrl.clear();
    // The status line is reset only while it still shows this failure; a newer status is left
    // alone. If only the address went away, the signal alone is enough.
    if (!m_browserFailureStatus.isEmpty() && m_statusText == m_browserFailureStatus)
        setStatusText(m_signedIn ? tr("Signed in") : tr("Signed out"));
    else if (hadUrl)
        emit statusTextChanged();
    m_browserFailureStatus.clear();
}

bool DesktopAppController::openBrowserUrlForInteraction(
    const QUrl &url, const QString &title, const QString &message)
{
    // The prompt fields change only after the page has opened, so a failed attempt leaves an
    // earlier prompt as it was.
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
    clearBrowserFailureStatus();
    // With nothing shown and no text left, no change is signalled. The timer and the failure have
    // been dealt with by then.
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
