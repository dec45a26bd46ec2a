#pragma once

#include <QString>
#include <QUrl>

namespace vorlen::desktop {

// One service region ("vertical") with its application, API and relay addresses. Loaded
// from the configuration, remembered in the state database, read by the endpoint resolver.
struct DesktopVerticalEndpoint
{
    QString code; // trimmed, upper-case
    QString display_name;
    QUrl app_base_url;
    QUrl api_base_url;
    QUrl relay_ws_url;
    QUrl relay_http_route;
};

} // namespace vorlen::desktop
