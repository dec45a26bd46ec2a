#pragma once

#include <QUrl>

#include <utility>

namespace vorlen::desktop {

// Pages of the service's web application that the window sends the user to.
enum class BrowserAction : int {
    Register = 0,
    AccountRecovery = 1,
    PasswordReset = 2,
    AccountSecurity = 3,
    Billing = 4,
    Dashboard = 5,
    AccountSettings = 6,
    AccountMigration = 7,
    FilePassPurchase = 8,
    VerificationHelp = 9,
    DesktopGuide = 10,
    FilePassTerms = 11,
};

// Turns an action into a page of the web application at the current base address.
class BrowserActionRouter
{
public:
    explicit BrowserActionRouter(QUrl web_base_url);

    [[nodiscard]] QUrl web_base_url() const { return web_base_url_; }
    void set_web_base_url(QUrl url) { web_base_url_ = std::move(url); }
    // The action's page resolved against the base; an unknown action gives the base itself.
    [[nodiscard]] QUrl url_for(BrowserAction action) const;

private:
    QUrl web_base_url_;
};

} // namespace vorlen::desktop
