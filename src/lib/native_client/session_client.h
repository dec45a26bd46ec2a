#pragma once

#include "native_client/endpoint_resolver.h"
#include "native_client/native_diagnostics.h"
#include "native_client/serialized_http_client.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <optional>

class QNetworkAccessManager;
class QNetworkRequest;

namespace vorlen::native {

class NativeSecureStore;

struct LoginRequest
{
    QString username; // also the login identifier
    QString password;
    bool remember_me = false;
    QString login_challenge_id;
    QString email;
};

enum class LoginStatus : std::int32_t {
    Unknown = 0,
    Success = 1,
    MfaRequired = 2,
    WrongVertical = 3,
    EmailVerificationRequired = 4,
    HumanVerificationRequired = 5,
    Unauthorized = 6,
    InvalidRequest = 7,
    NetworkError = 8,
    ServerError = 9,
};
[[nodiscard]] QString login_status_to_string(LoginStatus status);

struct SessionMetadata
{
    bool present = false;
    bool persistent = false;
    std::int64_t expires_at = 0;
    std::int64_t rotated_at = 0;
};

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
    SessionMetadata metadata;
    QJsonObject body;
};

enum class LoginChallengeStatus : std::int32_t {
    Unknown = 0,
    Pending = 1,
    Verified = 2,
    Consumed = 3,
    Failed = 4,
    Expired = 5,
    NetworkError = 6,
    ServerError = 7,
};

struct LoginChallengeResult
{
    bool ok = false;
    std::int32_t http_status = 0;
    QString login_challenge_id;
    QUrl challenge_url;
    LoginChallengeStatus status = LoginChallengeStatus::Unknown;
    std::int64_t expires_at = 0;
    QString error;
    QJsonObject body;
};

struct LoginChallengeStatusResult
{
    bool ok = false;
    std::int32_t http_status = 0;
    LoginChallengeStatus status = LoginChallengeStatus::Unknown;
    std::int64_t expires_at = 0;
    QString error;
    QJsonObject body;
};

struct SessionValidationResult
{
    bool ok = false;
    std::int32_t http_status = 0;
    bool sign_in_required = false;
    bool login_completed = false;
    QString error;
    SessionMetadata metadata;
    QJsonObject body;
};

// The native account-session client: browser-verified login challenge with a proof key,
// registration, session validation, cookie custody in the secure store and sign-out. Every
// operation blocks its caller (one thread at a time) until the exchange is over.
class SessionClient : public QObject
{
    Q_OBJECT

public:
    SessionClient(EndpointResolver *resolver, NativeSecureStore *secure_store,
        QNetworkAccessManager *manager, NativeDiagnostics *diagnostics, QObject *parent = nullptr,
        bool allow_local_http = false);
    ~SessionClient() override;

    [[nodiscard]] LoginChallengeResult create_login_challenge(
        const QString &identifier, bool for_registration);
    [[nodiscard]] LoginChallengeStatusResult login_challenge_status(const QString &challenge_id);
    [[nodiscard]] LoginResult register_account(const LoginRequest &request);
    [[nodiscard]] LoginResult post_login_form(const QString &path, const QByteArray &form_body);
    void cancel_login();

    [[nodiscard]] SessionValidationResult validate_session();
    bool adopt_session_cookie(const QString &cookie, bool remembered, QString *error);
    bool persist_session(QString *error);
    bool persist_active_session_route(bool remembered, QString *error);
    void finalize_successful_login(LoginResult &result);
    bool logout(QString *error);
    bool remove_persisted_session(QString *error);
    void retry_obsolete_secure_store_deletions();
    void remove_non_remembered_session_values(const QString &base_key);

    [[nodiscard]] QString session_cookie() const { return session_cookie_; }
    [[nodiscard]] EndpointSelection endpoint_selection() const { return selection_; }
    [[nodiscard]] QString session_secure_store_key() const { return session_secure_store_key_; }
    [[nodiscard]] QStringList obsolete_secure_store_keys() const
    {
        return obsolete_secure_store_keys_;
    }

    // Production waits 30000 ms per exchange; tests of stalled replies shorten it.
    void set_request_timeout_for_testing(int timeout_ms) { request_timeout_ms_ = timeout_ms; }

private:
    void select_endpoint_for_identifier(const QString &identifier);
    [[nodiscard]] QUrl api_url(const QString &path) const;
    // Built by the shared session-request rule, with the held cookie when `with_cookie`; none
    // for an address the URL rule refuses, so no password or cookie goes there.
    [[nodiscard]] std::optional<QNetworkRequest> make_request(
        const QString &path, bool accept_json, bool with_cookie) const;
    [[nodiscard]] bool request_target_allowed(const QUrl &url) const;
    void record_http(const QString &operation, const QUrl &request_url,
        const SerializedHttpResponse &response, const QUrl &diagnostic_url = QUrl()) const;
    [[nodiscard]] LoginResult parse_login_reply(const SerializedHttpResponse &response);
    void wipe_code_verifier();
    void retire_keys(const QStringList &keys);

    EndpointResolver *resolver_;
    NativeSecureStore *secure_store_;
    SerializedHttpClient http_client_;
    NativeDiagnostics *diagnostics_;
    NullNativeDiagnostics null_diagnostics_;
    EndpointSelection selection_;
    QString session_cookie_;
    QString session_secure_store_key_;
    QString login_identifier_;
    QString prior_secure_store_key_;
    QString code_verifier_;
    QString login_challenge_id_;
    QJsonObject routing_body_;
    QStringList obsolete_secure_store_keys_;
    std::int64_t session_expires_at_ = 0;
    bool remember_me_ = false;
    bool email_verification_pending_ = false;
    bool remembered_ = false;
    bool persisted_ = false;
    bool route_persisted_ = false;
    bool allow_local_http_ = false;
    int request_timeout_ms_ = 30000;
};

// The challenge state words, trimmed and case-insensitive; anything else is Unknown.
[[nodiscard]] LoginChallengeStatus parse_challenge_status(const QString &text);
// The first non-empty of "message", "detail", "error" (strings only), cut to 500 characters.
[[nodiscard]] QString safe_error_from_body(const QJsonObject &body, const QString &fallback);
[[nodiscard]] SessionMetadata session_metadata_from_body(const QJsonObject &body);
// base key (or "mobile.session.bootstrap") + "." + a new lower-case UUID.
[[nodiscard]] QString generation_specific_session_key(const QString &base_key);

} // namespace vorlen::native
