/*
 * Decides by scheme first; the host matters only for http and ws while allow_local_http is off.
 */
#include "core/desktop_url_rule.h"

#include <QString>

namespace vorlen::desktop {

bool desktop_url_is_allowed(const QUrl &url, bool allow_local_http)
{
    if (!url.isValid() || url.isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
        return true;
    if (scheme != QLatin1String("http") && scheme != QLatin1String("ws"))
        return false;
    if (allow_local_http)
        return true;
    const QString host = url.host().trimmed().toLower();
    return host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1")
           || host == QLatin1String("::1");
}

} // namespace vorlen::desktop
