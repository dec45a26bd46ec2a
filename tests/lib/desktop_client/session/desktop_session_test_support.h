#pragma once

#include "desktop_client/config/desktop_config.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/session/desktop_session_client.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "devservice/core/dev_service_host.h"
#include "native_client/serialized_http_client.h"

#include <QNetworkRequest>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vorlen::desktop::testing {

// Two regions of the devservice, a state database in a temporary folder and a resolver over
// it whose bootstrap is the first region.
class DesktopSessionFixture : public ::testing::Test
{
protected:
    DesktopSessionFixture()
        : host({ QStringLiteral("US"), QStringLiteral("EU") })
        , state(dir.filePath(QStringLiteral("state.sqlite")))
    {
    }

    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        ASSERT_TRUE(dir.isValid());
        QString error;
        ASSERT_TRUE(state.open(&error)) << error.toStdString();
        config = DesktopConfig::production_defaults();
        config.bootstrap_app_base_url = host.base_url(QStringLiteral("US"));
        config.bootstrap_api_base_url = host.base_url(QStringLiteral("US"));
        resolver = std::make_unique<DesktopEndpointResolver>(config, &state);
    }

    // Stands in for the user's browser opening the verification page.
    static int open_in_browser(const QUrl &url)
    {
        native::SerializedHttpClient browser;
        return browser.get(QNetworkRequest(url), 5000, -1).http_status;
    }

    devservice::DevServiceHost host;
    QTemporaryDir dir;
    SqliteDesktopStateStore state;
    DesktopConfig config;
    std::unique_ptr<DesktopEndpointResolver> resolver;
};

} // namespace vorlen::desktop::testing
