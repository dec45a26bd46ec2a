#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>

class QNetworkAccessManager;

namespace vorlen::native {

class SerializedHttpClient;

struct CloudTransferClientConfig
{
    QUrl api_base_url;
    QString session_cookie; // empty: no session
    // Called on the calling thread, before the operation returns, when a reply rotates the cookie.
    std::function<void(const QString &)> session_cookie_rotated;
    std::int32_t timeout_ms = 15000;
    // Also accept plain http, but only on a loopback host.
    bool allow_local_http = false;
};

struct CloudTransferResult
{
    bool ok = false;
    bool authentication_required = false;
    std::int32_t http_status = 0; // 0: nothing was sent or no reply came
    // The service itself refused this account the request (a 403 that is no edge challenge).
    bool forbidden = false;
    // The classified code; outside text, so it reaches a log line only through diagnostic_text.
    QString error_code;
    // Always one of this client's fixed sentences, never the service's own words.
    QString error_message;
    QJsonObject body; // the reply object when ok (empty for a 204)
};

// The signed-in user's management of saved cloud transfers: options, the list, one transfer's
// record, rename, expiry extension and revocation. Each operation checks its input, sends at
// most one request and blocks until the reply, the time-out or a transport failure. Belongs to
// the thread that made it.
class CloudTransferClient : public QObject
{
public:
    CloudTransferClient(CloudTransferClientConfig config, QNetworkAccessManager *manager = nullptr,
        QObject *parent = nullptr);
    ~CloudTransferClient() override;
    CloudTransferClient(const CloudTransferClient &) = delete;
    CloudTransferClient &operator=(const CloudTransferClient &) = delete;

    [[nodiscard]] CloudTransferResult options(const QString &workspace_id);
    // Only cleanup_state, cursor, funding, limit, sort and workspace_id are taken from filters.
    [[nodiscard]] CloudTransferResult list(const QJsonObject &filters);
    [[nodiscard]] CloudTransferResult metadata(
        const QString &transfer_id, const QString &workspace_id);
    [[nodiscard]] CloudTransferResult rename(
        const QString &transfer_id, const QString &workspace_id, const QString &friendly_name);
    [[nodiscard]] CloudTransferResult extend_expiry(
        const QString &transfer_id, const QString &workspace_id, std::int64_t expires_at);
    [[nodiscard]] CloudTransferResult revoke(
        const QString &transfer_id, const QString &workspace_id);

    // The cookie the next request carries: the configured one, or the last rotation's.
    [[nodiscard]] QString session_cookie() const { return config_.session_cookie; }

private:
    struct Request
    {
        const char *operation; // for log lines
        QByteArray method;
        QString path;
        QString transfer_id; // for log lines, as a fingerprint; empty off a transfer's path
        QJsonObject query; // keys in order; empty values are left out
        QJsonObject body; // POST only
        bool require_session;
    };

    [[nodiscard]] CloudTransferResult transfer_request(const char *operation,
        const QByteArray &method, const QString &transfer_id, const QString &workspace_id,
        const QString &path_suffix, const QJsonObject &body);
    [[nodiscard]] CloudTransferResult perform(const Request &request);

    CloudTransferClientConfig config_;
    std::unique_ptr<SerializedHttpClient> http_;
};

// The origin rule every operation checks first: https, or http on 127.0.0.1, ::1 or localhost
// when allow_local_http is set; never user info or a fragment.
[[nodiscard]] bool cloud_transfer_origin_is_usable(const QUrl &url, bool allow_local_http);

} // namespace vorlen::native
