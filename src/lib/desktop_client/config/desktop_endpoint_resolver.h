#pragma once

#include "desktop_client/session/desktop_active_session.h"
#include "desktop_client/config/desktop_config.h"
#include "desktop_client/session/desktop_workspace_context.h"
#include "desktop_client/relay/relay_client_config.h"

#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

namespace vorlen::desktop {

class SqliteDesktopStateStore;

// The result of every routing decision. Both flags false: the bootstrap endpoint.
struct DesktopEndpointSelection
{
    QString vertical; // trimmed, upper case; empty for the bootstrap endpoint
    QUrl app_base_url;
    QUrl api_base_url; // never empty when app_base_url is set
    QUrl relay_ws_url;
    QUrl relay_http_route;
    bool from_config = false;
    bool from_state = false;
};

// Decides which regional origin to talk to and remembers what sign-in and session replies
// reveal about an account's routing, in the state store. Every address learnt from a reply or
// read back from the store passes the URL rule first; a refused one falls back to the
// bootstrap endpoint. One thread at a time, on the store's thread.
class DesktopEndpointResolver
{
public:
    DesktopEndpointResolver(DesktopConfig config, SqliteDesktopStateStore *store);

    [[nodiscard]] DesktopEndpointSelection bootstrap_endpoint() const;
    [[nodiscard]] DesktopEndpointSelection endpoint_for_vertical(const QString &code) const;
    [[nodiscard]] DesktopEndpointSelection endpoint_for_login_identifier(
        const QString &identifier) const;
    [[nodiscard]] std::optional<DesktopActiveSession> active_session() const;
    [[nodiscard]] DesktopEndpointSelection active_session_endpoint() const;
    [[nodiscard]] DesktopEndpointSelection endpoint_for_workspace(
        const DesktopWorkspaceContext &context) const;
    [[nodiscard]] relay::RelayClientConfig relay_config_for_vertical(
        const QString &code, const QString &session_cookie) const;
    [[nodiscard]] relay::RelayClientConfig relay_config_for_workspace(
        const DesktopWorkspaceContext &context, const QString &session_cookie) const;
    // The relay configuration of any selection (the bootstrap or active-session endpoint),
    // with the same domains, local-http rule and time-outs as the two above.
    [[nodiscard]] relay::RelayClientConfig relay_config_for_selection(
        const DesktopEndpointSelection &selection, const QString &session_cookie) const;
    [[nodiscard]] QString secure_store_key_for_vertical(const QString &code) const;
    [[nodiscard]] QString secure_store_key_for_active_session() const;

    void remember_routing_from_json(const QString &identifier, const QJsonObject &body);
    void remember_account_routing_from_json(const QString &identifier, const QJsonObject &body);
    void remember_successful_session(const QString &identifier, const QUrl &app_base_url,
        const QUrl &api_base_url, const QString &secure_store_key, bool remembered,
        std::int64_t session_expires_at, std::int64_t last_validated_at);
    bool remember_active_session_from_routing_json(const QJsonObject &body,
        const QUrl &app_base_url, const QUrl &api_base_url, const QString &secure_store_key,
        std::optional<bool> remembered, std::int64_t session_expires_at,
        std::int64_t last_validated_at);
    void clear_active_session();
    // Only the desktop application uses it: from then on the stored row is not consulted.
    void set_active_session_override(std::optional<DesktopActiveSession> session);

    [[nodiscard]] const DesktopConfig &config() const { return config_; }

    // While one lives, every look-up of the active session answers the row the first look-up
    // read: a chain of look-ups that builds one client configuration reads the row once, and
    // sees one session throughout. It ends with the call that opened it, so nothing is kept
    // between calls; a session written or cleared through this resolver is read again. Scopes
    // nest (the outermost one holds the row); one thread only, as the resolver itself. A null
    // resolver makes a scope that does nothing.
    class SessionReadScope
    {
    public:
        explicit SessionReadScope(const DesktopEndpointResolver *resolver);
        ~SessionReadScope();
        SessionReadScope(const SessionReadScope &) = delete;
        SessionReadScope &operator=(const SessionReadScope &) = delete;

    private:
        const DesktopEndpointResolver *resolver_ = nullptr;
    };

private:
    [[nodiscard]] bool allowed(const QUrl &url) const;
    [[nodiscard]] DesktopEndpointSelection selection_from_base_urls(
        const QString &vertical, const QUrl &app_url, const QUrl &api_url) const;

    DesktopConfig config_;
    SqliteDesktopStateStore *store_;
    bool active_session_override_set_ = false;
    std::optional<DesktopActiveSession> active_session_override_;
    // The open read scope's row, once read.
    mutable bool session_read_scope_open_ = false;
    mutable std::optional<std::optional<DesktopActiveSession>> session_read_scope_row_;
};

// A host, or an address with its own scheme, as a URL; a text without "://" is a host and
// becomes "https://<host>". Empty for a blank text.
[[nodiscard]] QUrl desktop_app_url_from_host(const QString &host);

} // namespace vorlen::desktop
