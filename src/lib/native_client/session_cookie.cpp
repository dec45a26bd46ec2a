#include "native_client/session_cookie.h"

#include <QNetworkCookie>

namespace vorlen::native {

QString session_cookie_from_set_cookie_headers(const RawHeaderPairs &headers)
{
    for (const auto &[name, value] : headers) {
        if (QString::fromLatin1(name).compare(QLatin1String("Set-Cookie"), Qt::CaseInsensitive)
            != 0)
            continue;
        const QList<QNetworkCookie> cookies = QNetworkCookie::parseCookies(value);
        for (const QNetworkCookie &cookie : cookies) {
            if (cookie.name() == QByteArrayLiteral("vf_sid"))
                return QString::fromUtf8(cookie.value());
        }
    }
    return {};
}

bool adopt_session_cookie_from_set_cookie_headers(const RawHeaderPairs &headers, QString *cookie,
    const std::function<void(const QString &)> &on_rotated)
{
    const QString fresh = session_cookie_from_set_cookie_headers(headers);
    if (fresh.isEmpty())
        return false;
    if (cookie) {
        if (*cookie == fresh)
            return false;
        *cookie = fresh;
    }
    if (on_rotated)
        on_rotated(fresh);
    return true;
}

} // namespace vorlen::native
