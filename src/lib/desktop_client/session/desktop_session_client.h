#pragma once

#include "desktop_client/session/desktop_active_session.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/session/desktop_http_failure.h"
#include "native_client/session_client.h"

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>

class QNetworkReply;
class QNetworkRequest;

namespace vorlen::desktop {

class SecureStore;

struct LoginRequest
{
    QString username;
    QString password;
    bool remember_me = false;
    QString desktop_login_challenge_id;
};

// The same outcomes and names as the native client's.
using LoginStatus = native::LoginStatus;
using native::login_status_to_string;

// What the service says about the web session ("web_session" of a reply).
using WebSessionMetadata = native::SessionMetadata;

struct LoginResult
{
    LoginStatus status = LoginStatus::Unknown;
    std::int32_t http_status = 0;
    QString session_cookie;
    QString challenge_id;
    QStringList methods;
    QString error;
    QString redirect_url;
    QString home_vertical;
    QString home_app_host;
    QString home_vertical_display_name;
    QString current_vertical;
    QString global_account_guid;
    QString email;
    WebSessionMetadata web_session;
    QJsonObject body;
};

// The challenge states and result of a poll are the native client's; the words are read
// differently (exact case here).
using DesktopLoginChallengeStatus = native::LoginChallengeStatus;
[[nodiscard]] QString desktop_login_challenge_status_to_string(DesktopLoginChallengeStatus status);

struct DesktopLoginChallengeResult
{
    bool ok = false;
    std::int32_t http_status = 0;
    QString challenge_id;
    QUrl challenge_url;
    DesktopLoginChallengeStatus status = DesktopLoginChallengeStatus::Unknown;
    QString error;
    QJsonObject body;
};

using DesktopLoginChallengeStatusResult = native::LoginChallengeStatusResult;

struct SessionValidationResult
{
    bool ok = false;
    std::int32_t http_status = 0;
    bool authentication_required = false;
    bool cloudflare_challenge = false;
    QString error;
    WebSessionMetadata web_session;
    QJsonObject body;
};

// The agent's client of the service's sign-in endpoints and the custody of the vf_sid
// session cookie. Every call blocks its thread in a local event loop for at most the request
// wait (30000 ms); one thread per instance, no re-entry from events dispatched meanwhile. The
// cookie goes out only as "Cookie: vf_sid=..." to the client's own origin: Qt's cookie jar is
// bypassed and redirects are not followed.
class DesktopSessionClient : public QObject
{
    Q_OBJECT

public:
    DesktopSessionClient(QUrl base_url, SecureStore *store, QNetworkAccessManager *network,
        QObject *parent = nullptr, bool allow_local_http = false);
    DesktopSessionClient(DesktopEndpointResolver *resolver, SecureStore *store,
        QNetworkAccessManager *network, QObject *parent = nullptr);

    [[nodiscard]] DesktopLoginChallengeResult create_login_challenge(const QString &identifier);
    [[nodiscard]] DesktopLoginChallengeStatusResult desktop_login_challenge_status(
        const QString &challenge_id);
    [[nodiscard]] LoginResult login(const LoginRequest &request);
    [[nodiscard]] LoginResult complete_totp_login(const QString &challenge_id, const QString &code);
    [[nodiscard]] LoginResult complete_recovery_code_login(
        const QString &challenge_id, const QString &recovery_code);
    void set_login_endpoint_selection(DesktopEndpointSelection selection);

    bool restore_session(QString *error);
    [[nodiscard]] SessionValidationResult validate_session();
    bool adopt_rotated_session_cookie(const QString &cookie, QString *error, bool persist);
    // `failure_kind`, when given, says how a refused logout failed; a transport failure or a
    // success reads as Other.
    bool logout(QString *error, DesktopHttpFailureKind *failure_kind = nullptr);
    // Forgets the cookie held in memory; a later restore_session() reads the store again.
    void clear_session();
    // Forgets the cookie of a session that is over (signed out or refused): restore_session()
    // restores nothing until a new cookie is adopted or a sign-in sets one.
    void end_session();
    [[nodiscard]] QString current_session_secure_store_key() const;
    [[nodiscard]] QString session_cookie() const { return session_cookie_; }
    [[nodiscard]] QUrl app_base_url() const;
    [[nodiscard]] QUrl api_base_url() const { return base_url_; }
    [[nodiscard]] DesktopEndpointSelection endpoint_selection() const { return selection_; }

    // Production waits 30000 ms per request; stall tests shorten it.
    void set_request_timeout_for_testing(int timeout_ms) { request_timeout_ms_ = timeout_ms; }

private:
    struct Exchange;

    bool persist_session(QString *error);
    [[nodiscard]] bool custody_available(QString *error) const;
    void resolve_login_endpoint_for_identifier(const QString &identifier);
    [[nodiscard]] QString key_order_a() const;
    [[nodiscard]] QString key_order_b() const;
    Exchange send(const QString &operation, const QByteArray &method, const QString &path,
        const QByteArray &content_type, bool accept_json, const QByteArray &body,
        const QUrl &logged_url = QUrl());
    LoginResult post_login_form(const QString &path, const QByteArray &form);
    LoginResult post_mfa_json(const QString &path, const QJsonObject &object);
    LoginResult parse_login_reply(const Exchange &exchange);
    void remember_after_login(const LoginResult &result, bool password_form);

    QUrl base_url_;
    DesktopEndpointSelection selection_;
    DesktopEndpointResolver *resolver_ = nullptr;
    SecureStore *secure_store_ = nullptr;
    QNetworkAccessManager *network_ = nullptr;
    QNetworkAccessManager owned_network_;
    QString session_cookie_;
    QString login_identifier_;
    bool remember_me_ = false;
    QString cookie_key_ = QStringLiteral("vf_sid");
    bool session_ended_ = false;
    bool persistence_enabled_ = true;
    bool allow_local_http_ = false;
    int request_timeout_ms_ = 30000;
};

// The log-safe form of the active session: never its secure-store key.
[[nodiscard]] QJsonObject desktop_active_session_to_safe_json(const DesktopActiveSession &session);

} // namespace vorlen::desktop
