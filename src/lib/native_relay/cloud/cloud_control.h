#pragma once

// One request of the cloud-transfer control API and the executor that performs it
// synchronously, with the origin rules that decide what may be sent where.

#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <functional>

class QNetworkAccessManager;

namespace vorlen::native {

struct CloudControlRequest
{
    QString method; // "GET", "POST" or "DELETE"
    QString path; // absolute, its query already percent-encoded
    QString cookie; // empty: none
    QString bearer; // a receive session token; empty: none
    QJsonObject body; // POST only
    QUrl origin; // empty: the executor's API origin
};

struct CloudControlResponse
{
    // 0 when nothing usable came back: refused before sending, transport failure, time-out,
    // an oversized body, or a success whose body is not a JSON object.
    qint32 status = 0;
    QJsonObject body;
};

using CloudControlExecutor = std::function<CloudControlResponse(const CloudControlRequest &)>;

// https on any host, or, only with `allow_loopback_http`, http on 127.0.0.1 or [::1]; never a
// path beyond "/", a query, a fragment or user information.
[[nodiscard]] bool valid_control_origin(const QUrl &url, bool allow_loopback_http);
// Scheme, user information, host and port equal; an explicit default port differs from none.
[[nodiscard]] bool same_origin(const QUrl &a, const QUrl &b);

// Performs one request over `manager` and waits for it in a local event loop, so the calling
// thread keeps serving its other events meanwhile. Never follows a redirect or uses a cookie
// jar; the session cookie goes only to `api_origin` and never with a bearer.
class QtCloudControlAdapter
{
public:
    static constexpr qint64 kMaxBodyBytes = 2097152;

    QtCloudControlAdapter(QNetworkAccessManager &manager, QUrl api_origin,
        std::function<void(const QString &)> cookie_rotated, bool allow_loopback_http);

    [[nodiscard]] CloudControlResponse operator()(const CloudControlRequest &request) const;

    QNetworkAccessManager &manager;
    QUrl api_origin;
    std::function<void(const QString &)> cookie_rotated;
    bool allow_loopback_http = false;
    // Only tests shorten it.
    int deadline_ms = 30000;
};

} // namespace vorlen::native
