/*
 * Maps each browser action to a fixed path and resolves that path against a base address that can
 * be replaced at run time.
 */
#include "desktop_client/config/browser_action_router.h"

namespace vorlen::desktop {

namespace {

const char *browser_action_path(BrowserAction action)
{
    switch (action) {
    case BrowserAction::Register:
        return "/auth?mode=register";
    case BrowserAction::AccountRecovery:
    // Several actions share a page, so the action cannot be told back from the address.
    case BrowserAction::PasswordReset:
        return "/auth-reset";
    case BrowserAction::AccountSecurity:
        return "/dashboard/account_security";
    case BrowserAction::Billing:
    case BrowserAction::Dashboard:
    case BrowserAction::AccountSettings:
        return "/dash";
    case BrowserAction::AccountMigration:
        return "/dashboard/account_migration";
    case BrowserAction::FilePassPurchase:
        return "/pricing#passes";
    case BrowserAction::VerificationHelp:
        return "/verification";
    case BrowserAction::DesktopGuide:
        return "/desktop-guide";
    case BrowserAction::FilePassTerms:
        return "/terms#file-passes-and-payments";
    }
    // The switch has no default, which lets compilers warn about an enumerator without a page.
    // Only a value cast from outside the enum gets here.
    return nullptr;
}

} // namespace

BrowserActionRouter::BrowserActionRouter(QUrl web_base_url)
    : web_base_url_(std::move(web_base_url))
{
}

QUrl BrowserActionRouter::url_for(BrowserAction action) const
{
    const char *path = browser_action_path(action);
    if (!path)
        return web_base_url_;
    // The paths start with a slash, so they replace the base's own path: with a base path of
    // /app/, Billing leads to /dash, not /app/dash.
    return web_base_url_.resolved(QUrl(QString::fromLatin1(path), QUrl::TolerantMode));
}

} // namespace vorlen::desktop
