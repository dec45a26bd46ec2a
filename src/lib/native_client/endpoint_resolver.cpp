/*
 * Picks the base URLs for a request and keeps the routes that make the choice possible. A login
 * identifier is hashed, the hash finds an account route, and that route's home vertical or home
 * host gives the endpoint, with the bootstrap URL as the last resort. Replies feed the same data
 * back through the remember and publish methods. Routes held in memory are consulted before the
 * optional store, so a route that could not be saved still works while the resolver lives.
 */
#include "native_client/endpoint_resolver.h"

#include "core/desktop_url_rule.h"
#include "crypto_hash/digest.h"

#include <QDateTime>
#include <QJsonValue>
#include <QRegularExpression>

namespace vorlen::native {

namespace {

QString body_text(const QJsonObject &body, const char *key)
{
    // A missing key and a non-string value both come back empty, so callers test only for
    // emptiness.
    const QJsonValue value = body.value(QLatin1String(key));
    return value.isString() ? value.toString().trimmed() : QString();
}

std::int64_t now_seconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

} // namespace

EndpointSelection selection_from_base_url(
    const QString &vertical, const QUrl &base_url, bool routed)
{
    EndpointSelection selection;
    selection.vertical = vertical.trimmed().toLower();
    selection.app_base_url = base_url;
    selection.api_base_url = base_url;
    selection.relay_http_route = base_url;
    selection.relay_ws_url = base_url;
    // Only the scheme changes, so host, port and path stay those of the base URL; a scheme other
    // than https becomes ws.
    selection.relay_ws_url.setScheme(
        base_url.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    selection.routed = routed;
    return selection;
}

QString normalized_login_identifier_hash(const QString &identifier)
{
    // " User1 " and "user1" give the same hash, so saving and looking up agree however the
    // identifier was typed.
    const QByteArray bytes = identifier.trimmed().toLower().toUtf8();
    if (bytes.isEmpty())
        return {};
    return QString::fromLatin1(crypto::sha256(bytes).toHex());
}

QUrl app_url_from_host(const QString &host)
{
    QString text = host.trimmed();
    if (text.isEmpty())
        return {};
    // The scheme must be added before parsing: "host:8443" on its own would be read as scheme
    // "host" with path "8443". A text that brings its own scheme keeps it, so http is left for the
    // URL rule to judge.
    if (!text.contains(QLatin1String("://")))
        text.prepend(QLatin1String("https://"));
    return QUrl(text, QUrl::TolerantMode).adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment);
}

QString diagnostic_endpoint(const QUrl &url)
{
    if (!url.isValid())
        return {};
    // Copying chosen parts into an empty URL, rather than stripping the original, keeps user info,
    // query and fragment out of the text.
    QUrl out;
    out.setScheme(url.scheme());
    out.setHost(url.host(QUrl::FullyDecoded));
    // QUrl reports -1 when no port is written in the URL.
    if (url.port() != -1)
        out.setPort(url.port());
    out.setPath(url.path(QUrl::FullyDecoded));
    return out.toString();
}

EndpointResolver::EndpointResolver(
    QUrl bootstrap_base_url, EndpointRoutingStore *store, bool allow_local_http)
    : bootstrap_base_url_(std::move(bootstrap_base_url))
    , store_(store)
    , allow_local_http_(allow_local_http)
{
}

bool EndpointResolver::allowed(const QUrl &url) const
{
    return vorlen::desktop::desktop_url_is_allowed(url, allow_local_http_);
}

EndpointSelection EndpointResolver::bootstrap_endpoint() const
{
    return selection_from_base_url(QString(), bootstrap_base_url_, false);
}

EndpointSelection EndpointResolver::endpoint_for_vertical(const QString &vertical) const
{
    const QString code = vertical.trimmed().toLower();
    if (store_ && !code.isEmpty()) {
        // Both the app and API URLs must pass the rule; if either is refused, the whole stored
        // entry is skipped in favour of the bootstrap URL.
        if (auto stored = store_->load_vertical_endpoint(code);
            stored && allowed(stored->app_base_url) && allowed(stored->api_base_url))
            return *stored;
    }
    // The requested code is kept although the URLs are the bootstrap ones; routed = false tells
    // the caller that nothing specific was found.
    return selection_from_base_url(code, bootstrap_base_url_, false);
}

EndpointSelection EndpointResolver::endpoint_for_login_identifier(const QString &identifier) const
{
    const QString hash = normalized_login_identifier_hash(identifier);
    std::optional<AccountRoute> route;
    // Memory comes first because an entry there is one the store failed to save, and so is newer
    // than what the store may hold.
    if (const auto it = routes_.constFind(hash); it != routes_.constEnd())
        route = *it;
    else if (store_)
        route = store_->load_account_route(hash);
    if (!route)
        return bootstrap_endpoint();
    EndpointSelection found = endpoint_for_vertical(route->home_vertical);
    // A routed result from the store takes precedence over the home host; the bootstrap fallback
    // is not routed and lets the host be tried next.
    if (found.routed)
        return found;
    const QUrl home_url = app_url_from_host(route->home_app_host);
    if (!route->home_app_host.isEmpty() && allowed(home_url))
        return selection_from_base_url(route->home_vertical, home_url, true);
    return found;
}

std::optional<ActiveSessionRoute> EndpointResolver::active_session_route() const
{
    // The published session hides the stored one. A route loaded from the store is not cached, so
    // the store is read again on the next call until a session is published.
    if (active_session_)
        return active_session_;
    if (store_)
        return store_->load_active_session_route();
    return std::nullopt;
}

EndpointSelection EndpointResolver::active_session_endpoint() const
{
    const auto route = active_session_route();
    if (!route)
        return bootstrap_endpoint();
    EndpointSelection selection
        = selection_from_base_url(route->current_vertical, route->app_base_url, true);
    // Only the API address is replaced; the relay URLs stay derived from the app URL.
    if (!route->api_base_url.isEmpty())
        selection.api_base_url = route->api_base_url;
    return selection;
}

QString EndpointResolver::secure_store_key_for_vertical(const QString &vertical) const
{
    static const QRegularExpression removed(QStringLiteral("[^a-z0-9_-]"));
    // Lower-casing has to precede the removal, since the pattern would drop capitals: " EU/West 1
    // " becomes "eu/west 1", then "euwest1".
    QString code = vertical.trimmed().toLower();
    code.remove(removed);
    if (code.isEmpty())
        return QStringLiteral("mobile.session.bootstrap");
    return QStringLiteral("mobile.session.%1").arg(code);
}

void EndpointResolver::remember_account_routing_from_json(
    const QString &identifier, const QJsonObject &body)
{
    AccountRoute route;
    route.identifier_hash = normalized_login_identifier_hash(identifier);
    route.global_account_guid = body_text(body, "global_account_guid");
    route.home_vertical = body_text(body, "home_vertical").toLower();
    route.home_app_host = body_text(body, "home_app_host");
    // A host the URL rule refuses is never remembered.
    if (!route.home_app_host.isEmpty() && !allowed(app_url_from_host(route.home_app_host)))
        route.home_app_host.clear();
    route.home_vertical_display_name = body_text(body, "home_vertical_display_name");
    route.updated_at = now_seconds();
    // Without a hash there is no key and without a home vertical no destination, so such a reply
    // leaves earlier routes untouched.
    if (route.identifier_hash.isEmpty() || route.home_vertical.isEmpty())
        return;
    if (store_) {
        // After a successful save the memory copy is dropped so that it cannot hide the stored
        // route; after a failed one it stands in for it.
        if (store_->save_account_route(route, nullptr))
            routes_.remove(route.identifier_hash);
        else
            routes_.insert(route.identifier_hash, route);
        const QUrl url = app_url_from_host(route.home_app_host);
        // An absent or refused host yields an empty URL here, and the vertical's stored endpoint
        // is then left as it is.
        if (url.isValid() && !url.host().isEmpty())
            store_->save_vertical_endpoint(
                selection_from_base_url(route.home_vertical, url, true), nullptr);
        return;
    }
    routes_.insert(route.identifier_hash, route);
}

void EndpointResolver::publish_active_session_from_json(const QJsonObject &body,
    const EndpointSelection &selection, const QString &secure_store_key, bool remembered,
    std::int64_t session_expires_at)
{
    ActiveSessionRoute route;
    route.global_account_guid = body_text(body, "global_account_guid");
    route.home_vertical = body_text(body, "home_vertical").toLower();
    route.current_vertical = body_text(body, "current_vertical").toLower();
    // A reply that omits the current vertical is taken to concern the one the request was sent to.
    if (route.current_vertical.isEmpty())
        route.current_vertical = selection.vertical;
    route.app_base_url = selection.app_base_url;
    route.api_base_url = selection.api_base_url;
    route.secure_store_key = secure_store_key.trimmed();
    // The derived key follows the home vertical, not the current one; with no home vertical it is
    // the bootstrap key.
    if (route.secure_store_key.isEmpty())
        route.secure_store_key = secure_store_key_for_vertical(route.home_vertical);
    route.remembered = remembered;
    route.session_expires_at = session_expires_at;
    route.updated_at = now_seconds();
    active_session_ = route;
}

bool EndpointResolver::remember_active_session_from_json(const QJsonObject &body,
    const EndpointSelection &selection, const QString &secure_store_key, bool remembered,
    std::int64_t session_expires_at, QString *error)
{
    // Publishing first puts the session in force at once and fills the optional dereferenced
    // below. A false result therefore means only that the route was not persisted.
    publish_active_session_from_json(
        body, selection, secure_store_key, remembered, session_expires_at);
    if (store_)
        return store_->save_active_session_route(*active_session_, error);
    if (error)
        *error = QStringLiteral("Routing store is unavailable");
    return false;
}

bool EndpointResolver::clear_active_session(QString *error)
{
    // The memory copy goes first, whatever the store then reports.
    active_session_.reset();
    if (store_)
        return store_->clear_active_session_route(error);
    // With no store there is nothing further to clear, so this counts as success and wipes an old
    // error text.
    if (error && !error->isEmpty())
        error->clear();
    return true;
}

} // namespace vorlen::native
