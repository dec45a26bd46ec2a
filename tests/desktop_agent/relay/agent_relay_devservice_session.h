#pragma once

// Signs a test account in on the devservice and points a relay runtime's endpoint resolver and
// session client at it, for tests that talk to the devservice over real sockets.

#include "desktop_client/config/desktop_config.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/session/desktop_session_client.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "devservice/core/dev_service_host.h"

#include <QNetworkAccessManager>

#include <gtest/gtest.h>

#include <memory>

namespace vf::relay_test {

// Adds the account "ada" and opens a session for it; answers the session cookie, empty when the
// devservice refused.
inline QString open_devservice_account(vorlen::devservice::DevServiceHost &host)
{
    vorlen::devservice::DevAccount account;
    account.username = QStringLiteral("ada");
    account.email = QStringLiteral("ada@example.test");
    account.password = QStringLiteral("correct horse");
    host.service().add_account(account);
    return host.service().open_session(QStringLiteral("ada"));
}

// The configuration, endpoint resolver and a session client carrying `cookie`, all aimed at the
// devservice.
inline ::testing::AssertionResult connect_to_devservice(vorlen::devservice::DevServiceHost &host,
    vorlen::desktop::SqliteDesktopStateStore &store, vorlen::desktop::SecureStore *session_secrets,
    QNetworkAccessManager *network, const QString &cookie, vorlen::desktop::DesktopConfig &config,
    std::unique_ptr<vorlen::desktop::DesktopEndpointResolver> &resolver,
    std::unique_ptr<vorlen::desktop::DesktopSessionClient> &session_client)
{
    config = vorlen::desktop::DesktopConfig::production_defaults();
    config.bootstrap_app_base_url = host.base_url();
    config.bootstrap_api_base_url = host.base_url();
    config.allow_local_http = true;
    resolver = std::make_unique<vorlen::desktop::DesktopEndpointResolver>(config, &store);
    session_client = std::make_unique<vorlen::desktop::DesktopSessionClient>(
        host.base_url(), session_secrets, network, nullptr, true);
    QString error;
    if (!session_client->adopt_rotated_session_cookie(cookie, &error, false))
        return ::testing::AssertionFailure() << error.toStdString();
    return ::testing::AssertionSuccess();
}

} // namespace vf::relay_test
