#include "native_client/session_cookie.h"

#include "core/desktop_url_rule.h"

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

std::optional<QNetworkRequest> build_session_request(
    const QUrl &url, const QString &session_cookie, bool allow_local_http)
{
    if (!desktop::desktop_url_is_allowed(url, allow_local_http))
        return std::nullopt;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(
        QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (!session_cookie.isEmpty())
        request.setRawHeader("Cookie", "vf_sid=" + session_cookie.toUtf8());
    return request;
}

QUrl service_url_for_path(const QUrl &base, const QUrl &relative)
{
    const QString path = relative.path(QUrl::FullyEncoded);
    for (const QStringView segment : QStringView(path).split(u'/')) {
        if (segment == u"." || segment == u"..")
            return {};
    }
    return base.resolved(relative);
}

QString session_request_refused_message()
{
    return QStringLiteral("The service address is not allowed.");
}

} // namespace vorlen::native
