/*
 * Keeps two local lookup tables: the service addresses of a vertical, and the home vertical that
 * belongs to a login. A login identifier is reduced to a hash, and that hash finds the cached home
 * row. The home vertical goes through the same canonical_vertical_code() as the endpoint key, so a
 * home row that is read back can lead to its endpoint row. Lookups return nullopt both for a
 * failed query and for no match, so the result alone does not tell the two apart.
 */
#include "crypto_hash/digest.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/state/sqlite_desktop_state_store_p.h"

namespace vorlen::desktop {

using namespace state_store;

namespace {

// Columns are read by position, so the order here must match the select list in
// account_home_for_hash(). The query must already stand on a row, meaning next() has returned
// true. Null text columns come back as empty strings.
DesktopAccountHomeCache home_cache_from_row(const QSqlQuery &query)
{
    DesktopAccountHomeCache cache;
    cache.identifier_hash = query.value(0).toString();
    cache.global_account_guid = query.value(1).toString();
    cache.home_vertical = query.value(2).toString();
    cache.home_app_host = query.value(3).toString();
    cache.home_vertical_display_name = query.value(4).toString();
    cache.updated_at = query.value(5).toLongLong();
    return cache;
}

// The home fields that a save and an account-wide update both write.
void bind_home_fields(QSqlQuery &query, const DesktopAccountHomeCache &cache)
{
    // Canonicalising at write time matches how vertical_endpoint() looks codes up.
    query.bindValue(QStringLiteral(":home_vertical"), canonical_vertical_code(cache.home_vertical));
    query.bindValue(QStringLiteral(":home_app_host"), cache.home_app_host);
    query.bindValue(
        QStringLiteral(":home_vertical_display_name"), cache.home_vertical_display_name);
    query.bindValue(
        QStringLiteral(":updated_at"), QVariant::fromValue(stamp_or_now(cache.updated_at)));
}

} // namespace

// Trims and lowercases first, so " User1 " and "user1" give the same hash, then hashes a fixed
// prefix plus the UTF-8 text and returns lowercase hex. The hashes are stored keys: changing the
// prefix or the normalisation would leave existing account_home_cache rows unreachable. An empty
// result means there is no usable hash.
QString desktop_login_identifier_hash(const QString &identifier)
{
    const QString normalized = identifier.trimmed().toLower();
    // Without this check all blank identifiers would hash the bare prefix and share one key.
    if (normalized.isEmpty())
        return QString();
    const QByteArray digest
        = crypto::sha256(QByteArrayLiteral("vorlenfile-desktop-login:") + normalized.toUtf8());
    if (digest.isEmpty())
        return QString();
    return QString::fromLatin1(digest.toHex());
}

bool SqliteDesktopStateStore::save_vertical_endpoint(
    const DesktopVerticalEndpoint &endpoint, QString *error)
{
    const QString code = canonical_vertical_code(endpoint.code);
    // Checked after canonicalising, so a code that reduces to nothing is refused as well as an
    // empty one.
    if (code.isEmpty()) {
        set_error(error, QStringLiteral("Vertical code is required"));
        return false;
    }
    QSqlQuery query(d->connection());
    // A second save for the same code overwrites all the other columns, so a field left empty in
    // the endpoint clears the stored one instead of keeping it.
    query.prepare(QStringLiteral(
        "insert into vertical_endpoints(vertical_code, display_name, app_base_url, api_base_url, "
        "relay_ws_url, relay_http_route, updated_at) values(:vertical_code, :display_name, "
        ":app_base_url, :api_base_url, :relay_ws_url, :relay_http_route, :updated_at) on "
        "conflict(vertical_code) do update set display_name = excluded.display_name, "
        "app_base_url = excluded.app_base_url, api_base_url = excluded.api_base_url, "
        "relay_ws_url = excluded.relay_ws_url, relay_http_route = excluded.relay_http_route, "
        "updated_at = excluded.updated_at"));
    query.bindValue(QStringLiteral(":vertical_code"), code);
    query.bindValue(QStringLiteral(":display_name"), endpoint.display_name);
    query.bindValue(QStringLiteral(":app_base_url"), url_or_null(endpoint.app_base_url));
    query.bindValue(QStringLiteral(":api_base_url"), url_or_null(endpoint.api_base_url));
    query.bindValue(QStringLiteral(":relay_ws_url"), url_or_null(endpoint.relay_ws_url));
    query.bindValue(QStringLiteral(":relay_http_route"), url_or_null(endpoint.relay_http_route));
    query.bindValue(QStringLiteral(":updated_at"), QVariant::fromValue(now_seconds()));
    return exec_query(query, error);
}

std::optional<DesktopVerticalEndpoint> SqliteDesktopStateStore::vertical_endpoint(
    const QString &code, QString *error) const
{
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral(
        "select vertical_code, display_name, app_base_url, api_base_url, relay_ws_url, "
        "relay_http_route from vertical_endpoints where vertical_code = :vertical_code"));
    query.bindValue(QStringLiteral(":vertical_code"), canonical_vertical_code(code));
    // vertical_code is the primary key, so there is at most one row and a single next() is enough.
    if (!exec_query(query, error) || !query.next())
        return std::nullopt;
    DesktopVerticalEndpoint endpoint;
    endpoint.code = query.value(0).toString();
    endpoint.display_name = query.value(1).toString();
    endpoint.app_base_url = url_from_column(query.value(2));
    endpoint.api_base_url = url_from_column(query.value(3));
    endpoint.relay_ws_url = url_from_column(query.value(4));
    endpoint.relay_http_route = url_from_column(query.value(5));
    return endpoint;
}

bool SqliteDesktopStateStore::save_account_home_cache(
    const DesktopAccountHomeCache &cache, QString *error)
{
    // An empty hash is what desktop_login_identifier_hash() gives for blank input or a failed
    // digest, so it is refused before it can become a key.
    if (cache.identifier_hash.isEmpty() || cache.home_vertical.isEmpty()) {
        set_error(error, QStringLiteral("Identifier hash and home vertical are required"));
        return false;
    }
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral(
        "insert into account_home_cache(identifier_hash, global_account_guid, home_vertical, "
        "home_app_host, home_vertical_display_name, updated_at) values(:identifier_hash, "
        ":global_account_guid, :home_vertical, :home_app_host, :home_vertical_display_name, "
        ":updated_at) on conflict(identifier_hash) do update set global_account_guid = "
        "excluded.global_account_guid, home_vertical = excluded.home_vertical, home_app_host = "
        "excluded.home_app_host, home_vertical_display_name = "
        "excluded.home_vertical_display_name, updated_at = excluded.updated_at"));
    query.bindValue(QStringLiteral(":identifier_hash"), cache.identifier_hash);
    // The GUID may be empty here. update_account_home_cache_for_global_account() cannot reach such
    // a row, because it refuses an empty GUID.
    query.bindValue(QStringLiteral(":global_account_guid"), cache.global_account_guid);
    bind_home_fields(query, cache);
    return exec_query(query, error);
}

// Moves all cached logins of one account at once: if two identifier hashes carry the same GUID,
// both rows get the new home fields. It ignores cache.identifier_hash and inserts nothing when no
// row has the GUID; the number of changed rows is not looked at.
bool SqliteDesktopStateStore::update_account_home_cache_for_global_account(
    const DesktopAccountHomeCache &cache, QString *error)
{
    // An empty GUID would match the rows saved without one and give unrelated logins the same
    // home.
    if (cache.global_account_guid.isEmpty() || cache.home_vertical.isEmpty()) {
        set_error(error, QStringLiteral("Global account GUID and home vertical are required"));
        return false;
    }
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral(
        "update account_home_cache set home_vertical = :home_vertical, home_app_host = "
        ":home_app_host, home_vertical_display_name = :home_vertical_display_name, updated_at = "
        ":updated_at where global_account_guid = :global_account_guid"));
    bind_home_fields(query, cache);
    query.bindValue(QStringLiteral(":global_account_guid"), cache.global_account_guid);
    return exec_query(query, error);
}

std::optional<DesktopAccountHomeCache> SqliteDesktopStateStore::account_home_for_identifier(
    const QString &identifier, QString *error) const
{
    const QString hash = desktop_login_identifier_hash(identifier);
    // There is nothing to look up, so this returns before the query and leaves error untouched.
    if (hash.isEmpty())
        return std::nullopt;
    return account_home_for_hash(hash, error);
}

// Expects the output of desktop_login_identifier_hash() and compares it as it stands; it does no
// normalising or hashing of its own.
std::optional<DesktopAccountHomeCache> SqliteDesktopStateStore::account_home_for_hash(
    const QString &identifier_hash, QString *error) const
{
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral(
        "select identifier_hash, global_account_guid, home_vertical, home_app_host, "
        "home_vertical_display_name, updated_at from account_home_cache where identifier_hash = "
        ":identifier_hash"));
    query.bindValue(QStringLiteral(":identifier_hash"), identifier_hash);
    if (!exec_query(query, error) || !query.next())
        return std::nullopt;
    return home_cache_from_row(query);
}

} // namespace vorlen::desktop
