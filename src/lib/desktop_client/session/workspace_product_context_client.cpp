#include "desktop_client/session/workspace_product_context_client.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/session/desktop_http_failure.h"
#include "native_client/session_cookie.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrlQuery>

namespace vorlen::desktop {

WorkspaceProductContextClient::WorkspaceProductContextClient(
    WorkspaceProductContextClientConfig config, QNetworkAccessManager *manager, QObject *parent)
    : QObject(parent)
    , config_(std::move(config))
    , manager_(manager ? manager : &own_manager_)
{
    // Every reply of the manager may rotate the cookie, so the next request of a load uses it.
    connect(manager_, &QNetworkAccessManager::finished, this,
        [this](QNetworkReply *reply) { adopt_rotated_cookie(reply); });
}

void WorkspaceProductContextClient::adopt_rotated_cookie(QNetworkReply *reply)
{
    native::adopt_session_cookie_from_set_cookie_headers(
        reply->rawHeaderPairs(), &config_.session_cookie, config_.on_session_cookie_rotated);
}

QUrl WorkspaceProductContextClient::api_url(const QString &path, const QString &team_id) const
{
    QUrl url = native::service_url_for_path(config_.api_base_url, QUrl(path));
    if (!team_id.isNull()) {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("team_id"), team_id.trimmed());
        url.setQuery(query);
    }
    return url;
}

WorkspaceProductContextResult WorkspaceProductContextClient::load_user_context()
{
    return load_context(api_url(QStringLiteral("/api/v1/get-user-entitlements")),
        api_url(QStringLiteral("/api/v1/get-user-account-settings")),
        QStringLiteral("user_product_context"));
}

WorkspaceProductContextResult WorkspaceProductContextClient::load_team_context(
    const QString &team_id)
{
    const QString id = team_id.isNull() ? QString(QLatin1String("")) : team_id;
    return load_context(api_url(QStringLiteral("/api/v1/get-team-entitlements"), id),
        api_url(QStringLiteral("/api/v1/get-team-account-settings"), id),
        QStringLiteral("team_product_context"));
}

WorkspaceProductContextResult WorkspaceProductContextClient::load_user_entitlements()
{
    return load_context(api_url(QStringLiteral("/api/v1/get-user-entitlements")), QUrl(),
        QStringLiteral("user_product_entitlements"));
}

WorkspaceProductContextResult WorkspaceProductContextClient::load_team_entitlements(
    const QString &team_id)
{
    const QString id = team_id.isNull() ? QString(QLatin1String("")) : team_id;
    return load_context(api_url(QStringLiteral("/api/v1/get-team-entitlements"), id), QUrl(),
        QStringLiteral("team_product_entitlements"));
}

QNetworkReply *WorkspaceProductContextClient::get_and_wait(const QUrl &url)
{
    std::optional<QNetworkRequest> request
        = native::build_session_request(url, config_.session_cookie, config_.allow_local_http);
    if (!request) {
        VF_LOG_WARNING("desktop_workspace_context refused endpoint={}", diagnostic_endpoint(url));
        return nullptr;
    }
    request->setRawHeader("Accept", "application/json");
    QNetworkReply *reply = manager_->get(*request);
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    limit.start(std::max(config_.timeout_ms, 1));
    if (!reply->isFinished())
        loop.exec();
    if (!reply->isFinished())
        reply->abort();
    return reply;
}

WorkspaceProductContextClient::JsonGetResult WorkspaceProductContextClient::get_json(
    const QUrl &url, const QString &operation, const QString &phase)
{
    JsonGetResult result;
    QElapsedTimer elapsed;
    elapsed.start();
    QNetworkReply *reply = get_and_wait(url);
    if (!reply) {
        result.error_message = native::session_request_refused_message();
        return result;
    }
    const QByteArray body = reply->readAll();
    result.http_status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (document.isObject())
        result.object = document.object();
    VF_LOG_INFO("desktop_workspace_context http op={} phase={} endpoint={} status={} "
                "network_error={} elapsed_ms={}",
        operation, phase, diagnostic_endpoint(url), result.http_status,
        static_cast<int>(reply->error()), elapsed.elapsed());
    if (reply->error() != QNetworkReply::NoError && result.http_status == 0) {
        result.error_message = reply->errorString();
    } else if (result.http_status >= 200 && result.http_status <= 299
        && !result.object.isEmpty()) {
        result.ok = true;
    } else {
        const DesktopHttpFailure failure = classify_desktop_http_failure(
            reply, body, QStringLiteral("Could not load workspace limits."));
        result.error_code = failure.error_code;
        result.error_message = failure.message;
    }
    reply->deleteLater();
    return result;
}

WorkspaceProductContextResult WorkspaceProductContextClient::load_context(
    const QUrl &entitlements_url, const QUrl &account_settings_url, const QString &operation)
{
    WorkspaceProductContextResult result;
    const JsonGetResult entitlements
        = get_json(entitlements_url, operation, QStringLiteral("entitlements"));
    result.http_status = entitlements.http_status;
    if (!entitlements.ok) {
        result.error_code = entitlements.error_code;
        result.error_message = entitlements.error_message;
        return result;
    }
    const auto parsed = native::parse_workspace_entitlements(entitlements.object);
    if (!parsed) {
        result.error_message = QStringLiteral("The server returned invalid Zazuv transfer limits.");
        return result;
    }
    result.entitlements = *parsed;
    if (account_settings_url.isEmpty()) {
        result.ok = true;
        return result;
    }

    const JsonGetResult settings
        = get_json(account_settings_url, operation, QStringLiteral("account_settings"));
    result.http_status = settings.http_status;
    if (!settings.ok) {
        result.error_code = settings.error_code;
        result.error_message = settings.error_message;
        return result;
    }
    result.account_settings = native::parse_workspace_account_settings(settings.object);

    QUrl passes_url = api_url(QStringLiteral("/api/v1/active-file-passes"));
    if (entitlements_url.query().contains(QLatin1String("team_id=")))
        passes_url.setQuery(entitlements_url.query(QUrl::FullyEncoded), QUrl::StrictMode);
    QNetworkReply *reply = get_and_wait(passes_url);
    if (!reply) {
        result.error_message = native::session_request_refused_message();
        return result;
    }
    const QByteArray body = reply->readAll();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    VF_LOG_INFO("desktop_workspace_context http op={} phase=dero_zarues endpoint={} status={} "
                "network_error={}",
        operation, diagnostic_endpoint(passes_url), status, static_cast<int>(reply->error()));
    if (status < 200 || status > 299 || reply->error() != QNetworkReply::NoError) {
        const DesktopHttpFailure failure
            = classify_desktop_http_failure(reply, body, QStringLiteral("Could not load Dero Zarues."));
        result.http_status = status;
        result.error_code = failure.error_code;
        result.error_message = failure.message;
        reply->deleteLater();
        return result;
    }
    reply->deleteLater();
    const native::WorkspaceFilePassList passes = native::parse_workspace_dero_zarues(body);
    result.dero_zarues_loaded = passes.loaded;
    result.dero_zarues_valid = passes.valid;
    result.dero_zarues = passes.passes;
    result.ok = true;
    return result;
}

} // namespace vorlen::desktop
