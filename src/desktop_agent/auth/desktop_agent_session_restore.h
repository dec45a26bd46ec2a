#pragma once

#include "desktop_agent/auth/desktop_agent_auth_session_worker.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace vorlen::desktop {
class DesktopSessionClient;
}

namespace vorlen::desktop::agent_detail {

// Decides once, at start, whether the saved session still stands: restores the cookie from the
// keychain, validates it at the service and writes the outcome into the session and auth
// records. Runtime thread only.
class AgentSessionRestoreService
{
public:
    struct Dependencies
    {
        AgentSessionState *session_state = nullptr;
        AgentAuthState *auth_state = nullptr;
        DesktopSessionClient *session_client = nullptr;
        QObject *context = nullptr;
        std::function<void()> refresh_session_state;
        std::function<bool(const QJsonObject &routing, const QUrl &app_base_url,
                           const QUrl &api_base_url, const QString &secure_store_key,
                           std::optional<bool> remembered, qint64 session_expires_at,
                           qint64 last_validated_at)>
            remember_session;
        std::function<bool(QString *error)> clear_session;
        std::function<void()> mark_signed_out;
        std::function<void(int delay_ms)> schedule_keepalive;
        std::function<void(const QString &reason)> bootstrap_background_sync;
        std::function<QJsonObject()> publish_snapshot;
        // Validates the session client's cookie without processing events meanwhile; a
        // rotated cookie is adopted (and queued for the keychain when remembered).
        std::function<AgentSessionValidationResult()> validate_session;
        int validated_keepalive_ms = 1800000;
        int unverified_keepalive_ms = 60000;
    };

    explicit AgentSessionRestoreService(Dependencies dependencies);
    ~AgentSessionRestoreService();
    AgentSessionRestoreService(const AgentSessionRestoreService &) = delete;
    AgentSessionRestoreService &operator=(const AgentSessionRestoreService &) = delete;

    void restore_saved_session();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace vorlen::desktop::agent_detail
