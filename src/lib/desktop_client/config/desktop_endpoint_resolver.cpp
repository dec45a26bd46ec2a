#include "desktop_client/config/desktop_endpoint_resolver.h"

#include "desktop_client/relay/relay_endpoint_rule.h"

#include "core/desktop_diagnostics.h"
#include "core/desktop_url_rule.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonValue>

namespace vorlen::desktop {

namespace {

QString normalised_code(const QString &code)
{
    return code.trimmed().toUpper();
}

QString resolver_json_text(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

QJsonObject routing_object(const QJsonObject &body)
{
    const QJsonValue routing = body.value(QLatin1String("account_routing"));
    if (routing.isObject() && !routing.toObject().isEmpty())
        return routing.toObject();
    return body;
}

QString current_vertical_of(const QJsonObject &body)
{
    QString current = resolver_json_text(body, "current_vertical").trimmed();
    if (current.isEmpty())
        current = resolver_json_text(body, "current_dc");
    return normalised_code(current);
}

std::int64_t resolver_now_seconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

} // namespace

QUrl desktop_app_url_from_host(const QString &host)
{
    const QString text = host.trimmed();
    if (text.isEmpty())
        return {};
    // "host:8443" would otherwise parse as the scheme "host".
    if (!text.contains(QLatin1String("://")))
        return QUrl(QStringLiteral("https://%1").arg(text), QUrl::TolerantMode);
    return QUrl(text, QUrl::TolerantMode);
}

DesktopEndpointResolver::DesktopEndpointResolver(
    DesktopConfig config, SqliteDesktopStateStore *store)
    : config_(std::move(config))
    , store_(store)
{
}

bool DesktopEndpointResolver::allowed(const QUrl &url) const
{
    return desktop_url_is_allowed(url, config_.allow_local_http);
}

DesktopEndpointSelection DesktopEndpointResolver::selection_from_base_urls(
    const QString &vertical, const QUrl &app_url, const QUrl &api_url) const
{
    DesktopEndpointSelection selection;
    selection.vertical = normalised_code(vertical);
    selection.app_base_url = app_url;
    selection.api_base_url = api_url.isEmpty() ? app_url : api_url;
    return selection;
}

DesktopEndpointSelection DesktopEndpointResolver::bootstrap_endpoint() const
{
    return selection_from_base_urls(
        QString(), config_.bootstrap_app_base_url, config_.bootstrap_api_base_url);
}

DesktopEndpointSelection DesktopEndpointResolver::endpoint_for_vertical(const QString &code) const
{
    const QString normalised = normalised_code(code);
    if (normalised.isEmpty())
        return bootstrap_endpoint();
    auto from_record = [this](const DesktopVerticalEndpoint &record) {
        DesktopEndpointSelection selection
            = selection_from_base_urls(record.code, record.app_base_url, record.api_base_url);
        selection.relay_ws_url = record.relay_ws_url;
        selection.relay_http_route = record.relay_http_route;
        return selection;
    };
    if (const auto it = config_.verticals.constFind(normalised);
        it != config_.verticals.constEnd()) {
        DesktopEndpointSelection selection = from_record(*it);
        selection.from_config = true;
        return selection;
    }
    if (store_) {
        if (const auto row = store_->vertical_endpoint(normalised)) {
            DesktopEndpointSelection selection = from_record(*row);
            // A stored address is outside input too: it is used only if the rule allows it.
            if (allowed(selection.app_base_url) && allowed(selection.api_base_url)) {
                selection.from_state = true;
                return selection;
            }
        }
    }
    return bootstrap_endpoint();
}

std::optional<DesktopActiveSession> DesktopEndpointResolver::active_session() const
{
    if (active_session_override_set_)
        return active_session_override_;
    if (!store_)
        return std::nullopt;
    if (!session_read_scope_open_)
        return store_->active_session();
    if (!session_read_scope_row_)
        session_read_scope_row_ = store_->active_session();
    return *session_read_scope_row_;
}

DesktopEndpointResolver::SessionReadScope::SessionReadScope(const DesktopEndpointResolver *resolver)
    : resolver_(resolver && !resolver->session_read_scope_open_ ? resolver : nullptr)
{
    if (!resolver_)
        return;
    resolver_->session_read_scope_open_ = true;
    resolver_->session_read_scope_row_.reset();
}

DesktopEndpointResolver::SessionReadScope::~SessionReadScope()
{
    if (!resolver_)
        return;
    resolver_->session_read_scope_open_ = false;
    resolver_->session_read_scope_row_.reset();
}

DesktopEndpointSelection DesktopEndpointResolver::active_session_endpoint() const
{
    const auto session = active_session();
    if (!session)
        return bootstrap_endpoint();
    if (!session->home_vertical.trimmed().isEmpty()) {
        const DesktopEndpointSelection selection = endpoint_for_vertical(session->home_vertical);
        if (selection.from_config || selection.from_state)
            return selection;
    }
    DesktopEndpointSelection selection = selection_from_base_urls(
        session->home_vertical, session->app_base_url, session->api_base_url);
    if ((!selection.app_base_url.isEmpty() && !allowed(selection.app_base_url))
        || (!selection.api_base_url.isEmpty() && !allowed(selection.api_base_url)))
        return bootstrap_endpoint();
    selection.from_state = true;
    return selection;
}

DesktopEndpointSelection DesktopEndpointResolver::endpoint_for_login_identifier(
    const QString &identifier) const
{
    if (!store_)
        return bootstrap_endpoint();
    const auto home = store_->account_home_for_identifier(identifier);
    if (!home)
        return bootstrap_endpoint();
    const DesktopEndpointSelection selection = endpoint_for_vertical(home->home_vertical);
    if (selection.from_config || selection.from_state)
        return selection;
    QUrl url = desktop_app_url_from_host(home->home_app_host);
    if (url.isEmpty() || !allowed(url))
        url = config_.bootstrap_app_base_url;
    DesktopEndpointSelection routed = selection_from_base_urls(home->home_vertical, url, url);
    routed.from_state = true;
    return routed;
}

DesktopEndpointSelection DesktopEndpointResolver::endpoint_for_workspace(
    const DesktopWorkspaceContext &context) const
{
    const QString vertical = normalised_code(context.home_vertical);
    if (!vertical.isEmpty()) {
        const DesktopEndpointSelection selection = endpoint_for_vertical(vertical);
        if (selection.from_config || selection.from_state)
            return selection;
    }
    QUrl url = desktop_app_url_from_host(context.home_app_host);
    if (url.isEmpty() || !allowed(url))
        url = context.open_url;
    if (!url.isEmpty() && allowed(url)) {
        DesktopEndpointSelection selection = selection_from_base_urls(vertical, url, url);
        selection.from_state = true;
        return selection;
    }
    return context.kind == DesktopWorkspaceContext::Kind::Private ? active_session_endpoint()
                                                                  : bootstrap_endpoint();
}

namespace {

// The hosts a relay socket may be sent to: the selection's own, each also one level up while
// that keeps at least three labels (api.eu.example.com admits eu.example.com, never example.com).
QStringList relay_domains_of(const DesktopEndpointSelection &selection)
{
    QStringList domains;
    const auto add = [&domains](const QString &host) {
        if (!host.isEmpty() && !domains.contains(host))
            domains.append(host);
    };
    for (const QUrl &url : { selection.api_base_url, selection.app_base_url,
             selection.relay_ws_url, selection.relay_http_route }) {
        const QString host = relay::relay_normalized_host(url.host(QUrl::FullyDecoded));
        if (host.isEmpty())
            continue;
        add(host);
        if (!QHostAddress(host).isNull())
            continue;
        const QString parent = host.section(QLatin1Char('.'), 1);
        if (parent.count(QLatin1Char('.')) >= 2)
            add(parent);
    }
    return domains;
}

relay::RelayClientConfig relay_config_from(const DesktopEndpointSelection &selection,
    const QString &session_cookie, const DesktopConfig &config)
{
    relay::RelayClientConfig relay;
    relay.allow_local_http = config.allow_local_http;
    relay.relay_domains = relay_domains_of(selection);
    relay.relay_http_base_url = selection.api_base_url;
    relay.session_cookie = session_cookie;
    relay.http_timeout_ms = static_cast<quint32>(config.network_timeout_ms);
    relay.socket_open_timeout_ms = static_cast<quint32>(config.websocket_timeout_ms);
    return relay;
}

} // namespace

relay::RelayClientConfig DesktopEndpointResolver::relay_config_for_vertical(
    const QString &code, const QString &session_cookie) const
{
    return relay_config_from(endpoint_for_vertical(code), session_cookie, config_);
}

relay::RelayClientConfig DesktopEndpointResolver::relay_config_for_selection(
    const DesktopEndpointSelection &selection, const QString &session_cookie) const
{
    return relay_config_from(selection, session_cookie, config_);
}

relay::RelayClientConfig DesktopEndpointResolver::relay_config_for_workspace(
    const DesktopWorkspaceContext &context, const QString &session_cookie) const
{
    return relay_config_from(endpoint_for_workspace(context), session_cookie, config_);
}

QString DesktopEndpointResolver::secure_store_key_for_vertical(const QString &code) const
{
    const QString normalised = normalised_code(code);
    if (normalised.isEmpty())
        return QStringLiteral("vf_sid");
    return QStringLiteral("vf_sid:%1").arg(normalised);
}

QString DesktopEndpointResolver::secure_store_key_for_active_session() const
{
    const auto session = active_session();
    if (!session)
        return QStringLiteral("vf_sid");
    if (!session->secure_store_key.isEmpty())
        return session->secure_store_key;
    return secure_store_key_for_vertical(session->home_vertical);
}

void DesktopEndpointResolver::remember_routing_from_json(
    const QString &identifier, const QJsonObject &body)
{
    remember_account_routing_from_json(identifier, body);
}

void DesktopEndpointResolver::remember_account_routing_from_json(
    const QString &identifier, const QJsonObject &body)
{
    if (!store_)
        return;
    const QJsonObject routing = routing_object(body);
    const QString home_vertical = normalised_code(resolver_json_text(routing, "home_vertical"));
    if (home_vertical.isEmpty())
        return;
    const QString global_guid = resolver_json_text(routing, "global_account_guid").trimmed();
    QString home_app_host = resolver_json_text(routing, "home_app_host").trimmed();
    QString display_name = resolver_json_text(routing, "home_vertical_display_name").trimmed();
    if (display_name.isEmpty())
        display_name = resolver_json_text(body, "home_vertical_display_name");
    const QString current_vertical = current_vertical_of(body);

    const QUrl url = desktop_app_url_from_host(home_app_host);
    if (!url.isEmpty() && allowed(url)) {
        DesktopVerticalEndpoint endpoint;
        endpoint.code = home_vertical;
        endpoint.display_name = display_name;
        endpoint.app_base_url = url;
        endpoint.api_base_url = url;
        store_->save_vertical_endpoint(endpoint);
    } else if (!url.isEmpty()) {
        VF_LOG_WARNING("desktop_routing refused_home_host home_vertical={}", home_vertical);
        home_app_host.clear();
    }

    DesktopAccountHomeCache cache;
    cache.global_account_guid = global_guid;
    cache.home_vertical = home_vertical;
    cache.home_app_host = home_app_host;
    cache.home_vertical_display_name = display_name;
    const QString hash = desktop_login_identifier_hash(identifier);
    if (!hash.isEmpty()) {
        cache.identifier_hash = hash;
        store_->save_account_home_cache(cache);
    }
    if (!global_guid.isEmpty())
        store_->update_account_home_cache_for_global_account(cache);
    VF_LOG_INFO("desktop_routing remember_account identifier_hash_fp={} global_fp={} "
                "home_vertical={} home_host={}",
        diagnostic_fingerprint(hash, 12), diagnostic_fingerprint(global_guid, 12), home_vertical,
        home_app_host);

    auto session = store_->active_session();
    if (!session || global_guid.isEmpty()
        || (!session->global_account_guid.isEmpty() && session->global_account_guid != global_guid))
        return;
    const QString old_home = normalised_code(session->home_vertical);
    const bool moved = !old_home.isEmpty() && old_home != home_vertical;
    const DesktopEndpointSelection selection = endpoint_for_vertical(home_vertical);
    session->home_vertical = home_vertical;
    if (!current_vertical.isEmpty())
        session->current_vertical = current_vertical;
    session->global_account_guid = global_guid;
    session->app_base_url = selection.app_base_url;
    session->api_base_url = selection.api_base_url;
    if (moved) {
        VF_LOG_WARNING("desktop_routing active_session_home_moved global_fp={} from={} to={}",
            diagnostic_fingerprint(global_guid, 12), old_home, home_vertical);
        session->secure_store_key = secure_store_key_for_vertical(home_vertical);
        session->auth_stale = true;
    }
    store_->save_active_session(*session);
    session_read_scope_row_.reset();
}

void DesktopEndpointResolver::remember_successful_session(const QString &identifier,
    const QUrl &app_base_url, const QUrl &api_base_url, const QString &secure_store_key,
    bool remembered, std::int64_t session_expires_at, std::int64_t last_validated_at)
{
    if (!store_)
        return;
    DesktopActiveSession session;
    const auto home = store_->account_home_for_identifier(identifier);
    if (home) {
        session.home_vertical = home->home_vertical;
        session.global_account_guid = home->global_account_guid;
    }
    session.current_vertical = session.home_vertical;
    const DesktopEndpointSelection selection = home
        ? endpoint_for_login_identifier(identifier)
        : selection_from_base_urls(QString(), app_base_url, api_base_url);
    session.app_base_url = selection.app_base_url.isEmpty() ? app_base_url : selection.app_base_url;
    session.api_base_url = selection.api_base_url.isEmpty() ? api_base_url : selection.api_base_url;
    session.secure_store_key = secure_store_key;
    session.auth_stale = false;
    session.remembered = remembered;
    session.session_expires_at = session_expires_at;
    session.last_validated_at = last_validated_at >= 1 ? last_validated_at : resolver_now_seconds();
    session.updated_at = 0;
    store_->save_active_session(session);
    session_read_scope_row_.reset();
}

bool DesktopEndpointResolver::remember_active_session_from_routing_json(const QJsonObject &body,
    const QUrl &app_base_url, const QUrl &api_base_url, const QString &secure_store_key,
    std::optional<bool> remembered, std::int64_t session_expires_at, std::int64_t last_validated_at)
{
    if (!store_)
        return false;
    const QJsonObject routing = routing_object(body);
    const QString home_vertical = normalised_code(resolver_json_text(routing, "home_vertical"));
    const QString global_guid = resolver_json_text(routing, "global_account_guid").trimmed();
    if (home_vertical.isEmpty() || global_guid.isEmpty())
        return false;
    remember_account_routing_from_json(QString(), body);
    const QString current_vertical = current_vertical_of(body);
    DesktopEndpointSelection selection = endpoint_for_vertical(home_vertical);
    if (!selection.from_config && !selection.from_state)
        selection = selection_from_base_urls(home_vertical, app_base_url, api_base_url);

    DesktopActiveSession session = store_->active_session().value_or(DesktopActiveSession {});
    session.home_vertical = home_vertical;
    session.current_vertical = current_vertical.isEmpty() ? home_vertical : current_vertical;
    session.global_account_guid = global_guid;
    session.app_base_url = selection.app_base_url.isEmpty() ? app_base_url : selection.app_base_url;
    session.api_base_url = selection.api_base_url.isEmpty() ? api_base_url : selection.api_base_url;
    session.secure_store_key = secure_store_key.trimmed().isEmpty()
        ? secure_store_key_for_vertical(home_vertical)
        : secure_store_key;
    session.auth_stale = false;
    if (remembered)
        session.remembered = *remembered;
    if (session_expires_at > 0)
        session.session_expires_at = session_expires_at;
    session.last_validated_at = last_validated_at > 0 ? last_validated_at : resolver_now_seconds();
    VF_LOG_INFO("desktop_routing repair_active_session global_fp={} home_vertical={} "
                "current_vertical={}",
        diagnostic_fingerprint(global_guid, 12), home_vertical, session.current_vertical);
    const bool saved = store_->save_active_session(session);
    session_read_scope_row_.reset();
    return saved;
}

void DesktopEndpointResolver::clear_active_session()
{
    if (active_session_override_)
        active_session_override_.reset();
    if (store_)
        store_->clear_active_session();
    session_read_scope_row_.reset();
}

void DesktopEndpointResolver::set_active_session_override(
    std::optional<DesktopActiveSession> session)
{
    active_session_override_set_ = true;
    active_session_override_ = std::move(session);
}

} // namespace vorlen::desktop
