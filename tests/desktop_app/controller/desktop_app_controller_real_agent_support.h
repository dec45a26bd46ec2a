/*
 * Drives a DesktopAppController through a real sign-in with the test standing in for the browser.
 * Constructing RealAgentController points the configuration at the devservice host and passes the
 * fixture's endpoint to the controller. During sign_in the controller opens a URL, BrowserRecorder
 * catches it through Qt's desktop services, and the test fetches that URL itself to approve the
 * challenge. The recorded list links the two classes: its growth signals that the browser step was
 * reached.
 */
#pragma once

// The window's controller on a real agent and the devservice: the browser the test plays and
// the controller with the configuration that reaches the service.

#include "desktop_app/controller/desktop_app_controller.h"

#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "devservice/core/dev_service_host.h"
#include "native_client/serialized_http_client.h"
#include "support/agent_process_fixture.h"
#include "support/wait_until.h"

#include <QDesktopServices>
#include <QNetworkRequest>
#include <QObject>
#include <QUrl>

namespace real_agent_support {

// Records the URLs the controller hands the desktop; no browser is started.
class BrowserRecorder : public QObject
{
    Q_OBJECT

public:
    // The handlers are process-wide, one per scheme, so a second recorder alive at the same time
    // would take over the URLs of the first.
    BrowserRecorder()
    {
        for (const char *scheme : { "http", "https" })
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
    // Qt keeps a plain pointer to the handler object, so both schemes must be released before this
    // object goes away.
    ~BrowserRecorder() override
    {
        for (const char *scheme : { "http", "https" })
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    QList<QUrl> opened;

public slots:
    void open(const QUrl &url) { opened.append(url); }
};

// A controller on the fixture's agent, resolving the service's local URLs.
class RealAgentController
{
public:
    // The host's base URL and the fixture's endpoint are read during construction, so both must be
    // available by then.
    RealAgentController(vorlen::devservice::DevServiceHost &host,
        vorlen::desktop::testing::AgentProcessFixture &fixture, vorlen::desktop::SecureStore *store)
        : config_(service_config(host))
        , resolver_(config_, nullptr)
        , controller_(&resolver_, store, host.base_url(), true, nullptr, nullptr, startup(fixture))
    {
    }

    DesktopAppController &controller() { return controller_; }

    // Signs in as the sign-in dialog does, approving the challenge the browser was sent to.
    bool sign_in(const QString &identifier, const QString &password, QString *error)
    {
        // Counted before signIn so that a URL from an earlier attempt cannot end the wait: with
        // one already recorded, the wait needs a second.
        const qsizetype opened = browser_.opened.size();
        if (!controller_.signIn(identifier, password, true)) {
            *error = QStringLiteral("sign-in refused: ") + controller_.authError();
            return false;
        }
        if (!vf::test_support::wait_until([&] { return browser_.opened.size() > opened; }, 20000)) {
            *error = QStringLiteral("no browser step");
            return false;
        }
        vorlen::native::SerializedHttpClient http;
        const int status = http.get(QNetworkRequest(browser_.opened.last()), 5000, -1).http_status;
        if (status != 200) {
            *error = QStringLiteral("challenge approval answered %1").arg(status);
            return false;
        }
        // A 200 only shows that the approval request was answered; the controller reaches its
        // signed-in state separately, so that is waited for too.
        if (!vf::test_support::wait_until([&] { return controller_.signedIn(); }, 20000)) {
            *error = QStringLiteral("not signed in: ") + controller_.authError();
            return false;
        }
        return true;
    }

private:
    static vorlen::desktop::DesktopConfig service_config(vorlen::devservice::DevServiceHost &host)
    {
        vorlen::desktop::DesktopConfig config
            = vorlen::desktop::DesktopConfig::production_defaults();
        config.bootstrap_app_base_url = host.base_url();
        config.bootstrap_api_base_url = host.base_url();
        config.allow_local_http = true;
        return config;
    }
    static vorlen::desktop::DesktopAgentStartupResult startup(
        vorlen::desktop::testing::AgentProcessFixture &fixture)
    {
        vorlen::desktop::DesktopAgentStartupResult result;
        result.endpoint = fixture.endpoint();
        result.start_pending = true;
        return result;
    }

    // Declaration order matters: the resolver is built from config_ and the controller from the
    // resolver's address. Destruction runs in reverse, so the URL handlers outlast the controller.
    BrowserRecorder browser_;
    vorlen::desktop::DesktopConfig config_;
    vorlen::desktop::DesktopEndpointResolver resolver_;
    DesktopAppController controller_;
};

} // namespace real_agent_support
