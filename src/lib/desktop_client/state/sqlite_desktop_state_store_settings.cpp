/*
 * Stores text settings by key in one table, with set_setting inserting or replacing, setting
 * reading and remove_setting deleting. Keys are matched exactly as passed, so "a" and " a" are two
 * settings.
 */
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/state/sqlite_desktop_state_store_p.h"

namespace vorlen::desktop {

using namespace state_store;

bool SqliteDesktopStateStore::set_setting(const QString &key, const QString &value, QString *error)
{
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral(
        "insert into settings(key, value, updated_at) values(:key, :value, :updated_at) on "
        "conflict(key) do update set value = excluded.value, updated_at = excluded.updated_at"));
    // The same null-to-empty mapping is applied to the key when writing, reading and deleting, so
    // the three agree on which row a null key means.
    query.bindValue(QStringLiteral(":key"), empty_if_null(key));
    // A null QString binds SQL NULL, which the column refuses: the old value stays.
    query.bindValue(QStringLiteral(":value"), value.isNull() ? null_text() : QVariant(value));
    query.bindValue(QStringLiteral(":updated_at"), QVariant::fromValue(now_seconds()));
    return exec_query(query, error);
}

bool SqliteDesktopStateStore::remove_setting(const QString &key, QString *error)
{
    // The trimmed key serves only for this check; the delete below uses the key untrimmed, as it
    // was stored.
    if (key.trimmed().isEmpty()) {
        set_error(error, QStringLiteral("Setting key is required"));
        return false;
    }
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral("delete from settings where key = :key"));
    query.bindValue(QStringLiteral(":key"), empty_if_null(key));
    return exec_query(query, error);
}

std::optional<QString> SqliteDesktopStateStore::setting(const QString &key, QString *error) const
{
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral("select value from settings where key = :key"));
    query.bindValue(QStringLiteral(":key"), empty_if_null(key));
    // Nothing is returned for a missing key or a failed read. A setting stored as empty text comes
    // back as an engaged optional holding an empty string, so callers can tell it from a missing
    // one.
    if (!exec_query(query, error) || !query.next())
        return std::nullopt;
    return query.value(0).toString();
}

} // namespace vorlen::desktop
