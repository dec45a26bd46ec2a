#include "native_relay/cloud/cloud_control.h"

#include "core/desktop_url_rule.h"
#include "native_client/session_cookie.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <utility>

namespace vorlen::native {

namespace {

QUrl origin_only(const QUrl &url)
{
    return url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

} // namespace

bool valid_control_origin(const QUrl &url, bool allow_loopback_http)
{
    // The project's rule for any address from a reply or a record first; then ours, stricter.
    if (!desktop::desktop_url_is_allowed(url, allow_loopback_http) || !url.isValid()
        || !url.userName().isEmpty() || !url.password().isEmpty() || url.hasQuery()
        || url.hasFragment())
        return false;
    const QString path = url.path();
    if (!path.isEmpty() && path != QLatin1String("/"))
        return false;
    const QString host = url.host(QUrl::FullyDecoded);
    if (host.isEmpty())
        return false;
    if (url.scheme() == QLatin1String("https"))
        return true;
    // Only the literal addresses: a name could resolve anywhere.
    return allow_loopback_http && url.scheme() == QLatin1String("http")
        && (host == QLatin1String("127.0.0.1") || host == QLatin1String("::1"));
}

bool same_origin(const QUrl &a, const QUrl &b)
{
    return origin_only(a) == origin_only(b);
}

QtCloudControlAdapter::QtCloudControlAdapter(QNetworkAccessManager &manager_, QUrl api_origin_,
    std::function<void(const QString &)> cookie_rotated_, bool allow_loopback_http_)
    : manager(manager_)
    , api_origin(std::move(api_origin_))
    , cookie_rotated(std::move(cookie_rotated_))
    , allow_loopback_http(allow_loopback_http_)
{
}

CloudControlResponse QtCloudControlAdapter::operator()(const CloudControlRequest &request) const
{
    const QUrl target = request.origin.isEmpty() ? api_origin : request.origin;
    if (!valid_control_origin(target, allow_loopback_http) || !request.path.startsWith(u'/'))
        return {};
    if (!request.bearer.isEmpty() && !request.cookie.isEmpty())
        return {};
    if (request.bearer.isEmpty() && !request.cookie.isEmpty() && !same_origin(target, api_origin))
        return {};
    if (request.method != QLatin1String("GET") && request.method != QLatin1String("POST")
        && request.method != QLatin1String("DELETE"))
        return {};

    const QUrl url = service_url_for_path(target, QUrl(request.path, QUrl::StrictMode));
    if (!url.isValid() || !same_origin(url, target))
        return {};
    std::optional<QNetworkRequest> built
        = build_session_request(url, request.cookie, allow_loopback_http);
    if (!built)
        return {};
    built->setRawHeader("Accept", "application/json");
    if (!request.bearer.isEmpty())
        built->setRawHeader("Authorization", "Bearer " + request.bearer.toUtf8());

    QNetworkReply *reply = nullptr;
    if (request.method == QLatin1String("GET")) {
        reply = manager.get(*built);
    } else if (request.method == QLatin1String("POST")) {
        built->setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        reply = manager.post(*built, QJsonDocument(request.body).toJson(QJsonDocument::Compact));
    } else {
        reply = manager.deleteResource(*built);
    }
    if (!reply)
        return {};
    reply->setReadBufferSize(kMaxBodyBytes + 1);

    QByteArray collected;
    bool overflow = false;
    const auto drain = [&] {
        // An aborted reply is closed: nothing is left to read.
        if (!reply->isOpen())
            return;
        const QByteArray chunk = reply->readAll();
        if (overflow)
            return;
        if (collected.size() + chunk.size() > kMaxBodyBytes) {
            overflow = true;
            reply->abort();
            return;
        }
        collected += chunk;
    };

    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, reply, &QNetworkReply::abort);
    QObject::connect(reply, &QIODevice::readyRead, &loop, drain);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    deadline.start(deadline_ms);
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    deadline.stop();
    drain();

    if (!request.cookie.isEmpty() && cookie_rotated) {
        RawHeaderPairs headers;
        for (const auto &pair : reply->rawHeaderPairs())
            headers.append({ pair.first, pair.second });
        adopt_session_cookie_from_set_cookie_headers(headers, nullptr, cookie_rotated);
    }

    CloudControlResponse response;
    response.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool network_error = reply->error() != QNetworkReply::NoError;
    reply->deleteLater();

    QJsonParseError parse_error {};
    const QJsonDocument document = QJsonDocument::fromJson(collected, &parse_error);
    const bool parsed = parse_error.error == QJsonParseError::NoError;
    if ((network_error && response.status < 400) || overflow) {
        response.status = 0;
        return response;
    }
    if (response.status >= 200 && response.status <= 299 && response.status != 204
        && (!parsed || !document.isObject())) {
        response.status = 0;
        return response;
    }
    if (parsed && document.isObject())
        response.body = document.object();
    return response;
}

} // namespace vorlen::native
