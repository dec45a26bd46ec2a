#pragma once

#include "native_client/workspace_dero_zarues.h"
#include "native_client/workspace_product_policy.h"

#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>

class QNetworkReply;

namespace vorlen::desktop {

struct WorkspaceProductContextClientConfig
{
    QUrl api_base_url;
    QString session_cookie; // empty: requests go without a cookie
    std::function<void(const QString &)> on_session_cookie_rotated;
    std::int32_t timeout_ms = 30000;
    bool allow_local_http = false;
};

struct WorkspaceProductContextResult
{
    bool ok = false;
    std::int32_t http_status = 0;
    QString error_code;
    QString error_message;
    native::WorkspaceEntitlements entitlements;
    native::WorkspaceAccountSettings account_settings;
    QList<native::WorkspaceFilePass> dero_zarues;
    bool dero_zarues_loaded = false;
    bool dero_zarues_valid = false;
};

// Loads the entitlements, account settings and Dero Zarues of the personal or a team
// workspace. Blocks its thread in local event loops; build one per load on a worker thread.
// Its requests follow the session-request rule: a redirect fails the load.
class WorkspaceProductContextClient : public QObject
{
public:
    WorkspaceProductContextClient(WorkspaceProductContextClientConfig config,
        QNetworkAccessManager *manager = nullptr, QObject *parent = nullptr);

    [[nodiscard]] WorkspaceProductContextResult load_user_context();
    [[nodiscard]] WorkspaceProductContextResult load_team_context(const QString &team_id);
    [[nodiscard]] WorkspaceProductContextResult load_user_entitlements();
    [[nodiscard]] WorkspaceProductContextResult load_team_entitlements(const QString &team_id);

private:
    struct JsonGetResult
    {
        bool ok = false;
        std::int32_t http_status = 0;
        QString error_code;
        QString error_message;
        QJsonObject object;
    };

    [[nodiscard]] WorkspaceProductContextResult load_context(
        const QUrl &entitlements_url, const QUrl &account_settings_url, const QString &operation);
    [[nodiscard]] JsonGetResult get_json(
        const QUrl &url, const QString &operation, const QString &phase);
    // Issues the GET and waits for it within the time limit; the reply is finished on return.
    // Null when the URL rule refuses the address: nothing was sent.
    [[nodiscard]] QNetworkReply *get_and_wait(const QUrl &url);
    [[nodiscard]] QUrl api_url(const QString &path, const QString &team_id = QString()) const;
    void adopt_rotated_cookie(QNetworkReply *reply);

    WorkspaceProductContextClientConfig config_;
    QNetworkAccessManager own_manager_;
    QNetworkAccessManager *manager_;
};

} // namespace vorlen::desktop
