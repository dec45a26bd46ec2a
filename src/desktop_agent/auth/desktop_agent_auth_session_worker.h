#pragma once

#include "desktop_client/config/desktop_config.h"
#include "desktop_client/session/desktop_active_session.h"

#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

namespace vorlen::desktop::agent_detail {

struct AgentSessionValidationRequest
{
    QUrl app_base_url;
    QUrl api_base_url;
    QString session_cookie;
    QString secure_store_service;
    QString secure_store_key;
    int secure_store_timeout_ms = 3500;
    int timeout_ms = 30000;
    bool remembered = false;
    bool persist_rotated_cookie = true;
    // The configuration's rule for plain-http loopback services.
    bool allow_local_http = false;
};

struct AgentSessionValidationResult
{
    bool ok = false;
    int http_status = 0;
    bool auth_rejected = false;
    bool cloudflare_challenge = false;
    QString error;
    QJsonObject body;
    QString rotated_session_cookie;
    bool has_web_session = false;
    bool persistent = false;
    std::int64_t expires_at = 0;
    std::int64_t rotated_at = 0;
    bool rotated_cookie_persisted = false;
    QString rotated_cookie_persist_error;
};

struct AgentSessionPersistenceRequest
{
    QString state_store_path;
    bool persist_state = false;
    DesktopConfig config;
    QJsonObject routing_json;
    QUrl app_base_url;
    QUrl api_base_url;
    QString secure_store_service;
    QString secure_store_key;
    int secure_store_timeout_ms = 3500;
    QString session_cookie;
    bool remember = false;
    bool persist_secure_store = false;
    bool remember_active_session = true;
    bool remember_routing = false;
    QString routing_identifier;
    std::int64_t session_expires_at = 0;
    std::int64_t last_validated_at = 0;
};

struct AgentSessionPersistenceResult
{
    bool secure_store_ok = true;
    QString secure_store_error;
    bool state_store_ok = true;
    QString state_store_error;
    bool active_session_loaded = false;
    std::optional<DesktopActiveSession> active_session;
};

struct AgentMfaStatusRequest
{
    QUrl api_base_url;
    QString session_cookie;
    int timeout_ms = 30000;
    bool allow_local_http = false;
};

struct AgentMfaStatusResult
{
    bool ok = false;
    int http_status = 0;
    bool totp_enabled = false;
    QString error;
};

// The agent's blocking session calls. No state: every call makes and releases its own network
// manager, secure store and state-store connection on the calling thread, so any thread may
// call them. The cookie goes out only as "Cookie: vf_sid=..." to the API origin: no cookie
// jar, and a redirect is a failure, never followed.
class AgentAuthWorkerService
{
public:
    // Reply bodies above this abort the reply: a transient failure, never a valid session.
    static constexpr qint64 kMaxReplyBodyBytes = 2 * 1024 * 1024;

    [[nodiscard]] static AgentSessionValidationResult validate_session(
        const AgentSessionValidationRequest &request);
    // validate_session on a short-lived thread of its own while the calling thread waits
    // without processing events, so nothing queued to the caller runs in the middle.
    [[nodiscard]] static AgentSessionValidationResult validate_session_without_events(
        const AgentSessionValidationRequest &request);
    // Any thread: ends the network waits of every such validation now running (the quit).
    static void abort_validations_without_events();
    [[nodiscard]] static AgentSessionPersistenceResult persist_session(
        const AgentSessionPersistenceRequest &request);
    [[nodiscard]] static AgentMfaStatusResult fetch_mfa_status(const AgentMfaStatusRequest &request);
};

} // namespace vorlen::desktop::agent_detail
