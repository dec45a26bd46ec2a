#pragma once

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

namespace vorlen::native {

// The endpoint chosen for a request: a vertical code (lower case, empty for the bootstrap
// endpoint) and its base URLs. routed: it came from knowledge about a vertical or account.
struct EndpointSelection
{
    QString vertical;
    QUrl app_base_url;
    QUrl api_base_url;
    QUrl relay_ws_url;
    QUrl relay_http_route;
    bool routed = false;
};

struct AccountRoute
{
    QString identifier_hash;
    QString global_account_guid;
    QString home_vertical;
    QString home_app_host;
    QString home_vertical_display_name;
    std::int64_t updated_at = 0;
};

struct ActiveSessionRoute
{
    QString global_account_guid;
    QString home_vertical;
    QString current_vertical;
    QUrl app_base_url;
    QUrl api_base_url;
    QString secure_store_key;
    bool remembered = true;
    std::int64_t session_expires_at = 0;
    std::int64_t updated_at = 0;
};

// Persistence of routes, supplied by whoever constructs a resolver. Each `error` may be null.
class EndpointRoutingStore
{
public:
    virtual ~EndpointRoutingStore() = default;
    virtual std::optional<EndpointSelection> load_vertical_endpoint(const QString &vertical) = 0;
    virtual std::optional<AccountRoute> load_account_route(const QString &identifier_hash) = 0;
    virtual std::optional<ActiveSessionRoute> load_active_session_route() = 0;
    // Drops every remembered route; the resolver itself never calls it.
    virtual bool clear_routes(QString *error) = 0;
    virtual bool save_vertical_endpoint(const EndpointSelection &selection, QString *error) = 0;
    virtual bool save_account_route(const AccountRoute &route, QString *error) = 0;
    virtual bool save_active_session_route(const ActiveSessionRoute &route, QString *error) = 0;
    virtual bool clear_active_session_route(QString *error) = 0;
};

// Routes native requests to a vertical from vertical codes, login identifiers and the active
// session; remembers account homes learnt from replies. Used by one thread at a time.
class EndpointResolver
{
public:
    // Addresses learnt from replies or read from the store pass the URL rule with
    // allow_local_http; a refused one is treated as absent.
    EndpointResolver(
        QUrl bootstrap_base_url, EndpointRoutingStore *store, bool allow_local_http = false);

    [[nodiscard]] EndpointSelection bootstrap_endpoint() const;
    [[nodiscard]] EndpointSelection endpoint_for_vertical(const QString &vertical) const;
    [[nodiscard]] EndpointSelection endpoint_for_login_identifier(const QString &identifier) const;
    [[nodiscard]] std::optional<ActiveSessionRoute> active_session_route() const;
    [[nodiscard]] EndpointSelection active_session_endpoint() const;
    [[nodiscard]] QString secure_store_key_for_vertical(const QString &vertical) const;

    void remember_account_routing_from_json(const QString &identifier, const QJsonObject &body);
    void publish_active_session_from_json(const QJsonObject &body,
        const EndpointSelection &selection, const QString &secure_store_key, bool remembered,
        std::int64_t session_expires_at);
    bool remember_active_session_from_json(const QJsonObject &body,
        const EndpointSelection &selection, const QString &secure_store_key, bool remembered,
        std::int64_t session_expires_at, QString *error);
    bool clear_active_session(QString *error);

private:
    [[nodiscard]] bool allowed(const QUrl &url) const;

    QUrl bootstrap_base_url_;
    EndpointRoutingStore *store_;
    bool allow_local_http_;
    QHash<QString, AccountRoute> routes_;
    std::optional<ActiveSessionRoute> active_session_;
};

// SHA-256 (lower-case hex) of the trimmed, lower-cased identifier; empty for a blank one.
[[nodiscard]] QString normalized_login_identifier_hash(const QString &identifier);
// A host (or URL) as an https URL without query and fragment; a text without "://" is a host.
[[nodiscard]] QUrl app_url_from_host(const QString &host);
// Scheme, host, port and path only; empty for an invalid URL.
[[nodiscard]] QString diagnostic_endpoint(const QUrl &url);
// The selection every resolver-built route uses: one base URL for app, API and relay HTTP.
[[nodiscard]] EndpointSelection selection_from_base_url(
    const QString &vertical, const QUrl &base_url, bool routed);

} // namespace vorlen::native
