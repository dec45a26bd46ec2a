#include "desktop_client/transfers/relay_share_url_scrub.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/state/sqlite_desktop_state_store_p.h"

#include <QSet>
#include <QSqlError>
#include <QUrlQuery>

#include <utility>
#include <vector>

namespace vorlen::desktop {

using namespace state_store;

namespace {

// Resets the write-ahead log. Fails when another connection keeps the log in use; the
// caller's store is told so that `open` can try again.
bool truncate_wal(const QSqlDatabase &database, bool *blocked, QString *error)
{
    // Local to this function, so the statement is released before the caller goes on to vacuum or
    // begin a transaction.
    QSqlQuery query(database);
    const bool ran = query.exec(QStringLiteral("pragma wal_checkpoint(truncate)"));
    if (ran && query.next() && query.value(0).toLongLong() == 0 && query.value(1).toLongLong() == 0
        && query.value(2).toLongLong() == 0) {
        return true;
    }
    // Other SQL errors leave `*blocked` as it was, so just a lock conflict asks for another try.
    // Nothing here resets the flag to false.
    if (query.lastError().isValid()) {
        set_error(error, sql_error_text(query));
        const QString native = query.lastError().nativeErrorCode();
        // SQLITE_BUSY (5) and SQLITE_LOCKED (6).
        if (native == QLatin1String("5") || native == QLatin1String("6"))
            *blocked = true;
    } else {
        set_error(error, QStringLiteral("Could not truncate the desktop state WAL"));
        *blocked = true;
    }
    return false;
}

} // namespace

// The `||` chains carry the order: a step runs after those to its left have succeeded, and the
// shared `error` holds the message of the one that failed.
bool SqliteDesktopStateStore::migrate(QString *error)
{
    const auto run = [&](const QString &sql) { return exec_sql(sql, error); };
    const auto create_tables = [&](std::initializer_list<const char *> tables) {
        for (const char *table : tables) {
            if (!run(state_schema::create_table_sql(QLatin1String(table))))
                return false;
        }
        return true;
    };
    const auto create_index = [&](const char *index) {
        return run(state_schema::create_index_sql(QLatin1String(index)));
    };
    // Upgrades are numbered from 1 as in the upgrade list; `last` is inclusive.
    const auto upgrade = [&](std::size_t first, std::size_t last) {
        // The list is zero-based, hence `i - 1`: upgrade(1, 4) applies elements 0 to 3 and
        // upgrade(5, 5) element 4. An entry inserted in the middle shifts the ranges used by the
        // later calls, so new ones need their numbers checked against them.
        const auto &upgrades = state_schema::column_upgrades();
        for (std::size_t i = first; i <= last; ++i) {
            const state_schema::ColumnUpgrade &entry = upgrades.at(i - 1);
            if (!ensure_column(QLatin1String(entry.table), QLatin1String(entry.column),
                    QLatin1String(entry.declaration), error)) {
                return false;
            }
        }
        return true;
    };

    // The timeout comes first so that the switch to WAL can already wait for a lock. Timeout and
    // foreign keys belong to the connection, not the file, and have to be set each time;
    // foreign_keys is also ignored inside a transaction.
    if (!run(QStringLiteral("pragma busy_timeout = %1").arg(busy_timeout_ms()))
        || !run(QStringLiteral("pragma journal_mode = wal"))
        || !run(QStringLiteral("pragma foreign_keys = on"))) {
        return false;
    }
    // Tables are created before their columns are checked: `table_info` on a missing table returns
    // no rows, and the `alter table` that follows would fail.
    if (!create_tables({ "schema_migrations", "settings", "vertical_endpoints",
            "account_home_cache", "active_session" })
        || !upgrade(1, 4)) {
        return false;
    }
    if (!create_tables({ "workspace_contexts", "active_workspace", "transfer_queue" })
        || !upgrade(5, 5)) {
        return false;
    }
    // The rebuild follows the upgrades, so its copy step reads the table as they leave it.
    if (!create_tables({ "relay_resume_transfers" }) || !upgrade(6, 21)
        || !migrate_relay_resume_transfers(error)) {
        return false;
    }
    // Renames run before upgrades 22 to 41. Were a new column name added first, a file with the
    // old name would hold both, and the rename step would refuse it.
    if (!create_tables({ "vault_resume_transfers" }) || !migrate_vault_intake_columns(error)
        || !upgrade(22, 41)) {
        return false;
    }
    if (!create_tables({ "vault_download_resume_checkpoints", "vault_download_resume_segments" })
        || !upgrade(42, 42)) {
        return false;
    }
    if (!create_tables({ "vault_upload_key_bundles", "vault_upload_key_bundle_entries" })
        || !create_index("idx_vault_upload_key_bundle_entries_bundle")) {
        return false;
    }
    // The index comes last, so it may cover a column that the upgrade has just added.
    if (!create_tables({ "vault_sync_roots" }) || !upgrade(43, 43)
        || !create_index("idx_vault_sync_roots_workspace")) {
        return false;
    }
    if (!create_tables({ "vault_sync_items" }) || !upgrade(44, 47)
        || !create_index("idx_vault_sync_items_object")) {
        return false;
    }
    if (!create_tables({ "vault_sync_mutation_intents" }) || !upgrade(48, 51)
        || !create_index("idx_vault_sync_mutation_intents_root")) {
        return false;
    }
    if (!create_tables({ "vault_sync_conditions" })
        || !create_index("idx_vault_sync_conditions_root_active")
        || !create_index("idx_vault_sync_conditions_transfer")) {
        return false;
    }
    // On later runs `or ignore` keeps the existing row and its first `applied_at`.
    if (!run(QStringLiteral("insert or ignore into schema_migrations(version, applied_at) "
                            "values(1, %1)")
                 .arg(now_seconds()))) {
        return false;
    }
    if (!create_tables({ "cloud_upload_staging" }))
        return false;
    // The scrub reads `schema_migrations`, `transfer_queue` and `relay_resume_transfers`, so it
    // has to come after their creation and upgrades.
    if (!migrate_sensitive_relay_share_metadata_v2(error))
        return false;
    return migrate_secure_store_cleanup(error);
}

// SQLite has no "add column if not exists", so the column list is searched first. Table, column
// and declaration go into the SQL as text, because identifiers cannot be bound; they must come
// from fixed schema lists, not from input.
bool SqliteDesktopStateStore::ensure_column(
    const QString &table, const QString &column, const QString &declaration, QString *error) const
{
    {
        QSqlQuery query(d->connection());
        if (!exec_query(query, QStringLiteral("pragma table_info(%1)").arg(table), error))
            return false;
        while (query.next()) {
            // Field 1 is the column name. SQLite ignores case in names, so an exact comparison
            // could miss `Queue_ID` and then fail on a duplicate `queue_id`.
            if (query.value(1).toString().compare(column, Qt::CaseInsensitive) == 0) {
                clear_error(error);
                return true;
            }
        }
    }
    return exec_sql(
        QStringLiteral("alter table %1 add column %2 %3").arg(table, column, declaration), error);
}

// SQLite cannot add a primary key to an existing table, so a table whose `resume_key` is not part
// of the key is rebuilt: create a second table, copy, drop the first, rename.
bool SqliteDesktopStateStore::migrate_relay_resume_transfers(QString *error) const
{
    {
        // The enclosing block ends this query before the rebuild, since SQLite refuses to drop a
        // table while a statement on the same connection is still reading.
        QSqlQuery query(d->connection());
        if (!exec_query(
                query, QStringLiteral("pragma table_info(relay_resume_transfers)"), error)) {
            return false;
        }
        while (query.next()) {
            // Field 5 is the column's place in the primary key, counted from 1, and 0 for a column
            // outside it. Any positive value means that the rebuild is done.
            if (query.value(1).toString().compare(QLatin1String("resume_key"), Qt::CaseInsensitive)
                    == 0
                && query.value(5).toInt() > 0) {
                clear_error(error);
                return true;
            }
        }
    }

    QSqlDatabase database = d->connection();
    // Schema changes are transactional in SQLite, so a failure between the drop and the rename
    // brings the old table back with its rows.
    if (!database.transaction()) {
        set_error(error, sql_error_text(database));
        return false;
    }
    // Order matters: a leftover work table would make the create fail, the copy needs the old
    // table, and the rename needs its name to be free.
    const QString steps[] = {
        QStringLiteral("drop table if exists relay_resume_transfers_migration"),
        state_schema::relay_resume_migration_table_sql(),
        state_schema::relay_resume_copy_sql(),
        QStringLiteral("drop table relay_resume_transfers"),
        QStringLiteral("alter table relay_resume_transfers_migration rename to "
                       "relay_resume_transfers"),
    };
    for (const QString &step : steps) {
        if (!exec_sql(step, error)) {
            database.rollback();
            return false;
        }
    }
    return commit_or_rollback(database, error);
}

// Each rename commits on its own. After a stop halfway, the next run finds the finished ones under
// their new name and goes on with the rest.
bool SqliteDesktopStateStore::migrate_vault_intake_columns(QString *error) const
{
    // Names are held in lower case and looked up exactly, so the rename list must be in lower case
    // as well.
    QSet<QString> columns;
    {
        QSqlQuery query(d->connection());
        if (!exec_query(
                query, QStringLiteral("pragma table_info(vault_resume_transfers)"), error)) {
            return false;
        }
        while (query.next())
            columns.insert(query.value(1).toString().toLower());
    }
    for (const state_schema::ColumnRename &rename : state_schema::k_column_renames()) {
        const QString old_name = QLatin1String(rename.old_name);
        const QString new_name = QLatin1String(rename.new_name);
        const bool has_old = columns.contains(old_name);
        const bool has_new = columns.contains(new_name);
        // With both present, nothing tells which column holds the valid data, so the migration
        // stops. With just the old one it is renamed; with just the new one, or neither, there is
        // nothing to do.
        if (has_old && has_new) {
            set_error(error,
                QStringLiteral("Cannot migrate Vault Intake state: both %1 and %2 exist.")
                    .arg(old_name, new_name));
            return false;
        }
        if (!has_old)
            continue;
        if (!exec_sql(QStringLiteral("alter table vault_resume_transfers rename column %1 to %2")
                          .arg(old_name, new_name),
                error)) {
            return false;
        }
        // Keeps the set equal to the live table, so the URL checks below also see a column renamed
        // a moment ago.
        columns.remove(old_name);
        columns.insert(new_name);
    }
    // Only rows that still carry the old path segment are rewritten, so opening a current
    // file writes nothing.
    if (columns.contains(QStringLiteral("public_vault_intake_url"))
        && !exec_sql(QStringLiteral("update vault_resume_transfers set public_vault_intake_url = "
                                    "replace(public_vault_intake_url, '/vault-secure-inbox/', "
                                    "'/vault-intake/') where instr(public_vault_intake_url, "
                                    "'/vault-secure-inbox/') > 0"),
            error)) {
        return false;
    }
    // For example, the path `/api/v1/vault-secure-inbox/42` becomes `/api/v1/vault-intake/42`.
    if (columns.contains(QStringLiteral("public_vault_intake_api_base_url"))
        && !exec_sql(
            QStringLiteral("update vault_resume_transfers set public_vault_intake_api_base_url = "
                           "replace(public_vault_intake_api_base_url, "
                           "'/api/v1/vault-secure-inbox/', '/api/v1/vault-intake/') where "
                           "instr(public_vault_intake_api_base_url, "
                           "'/api/v1/vault-secure-inbox/') > 0"),
            error)) {
        return false;
    }
    clear_error(error);
    return true;
}

// Removes key material from stored relay payloads and share URLs, and then its traces from the
// file and the log. Row 2 in `schema_migrations` is written last, so a failure at an earlier step
// makes the next run repeat the whole sequence.
bool SqliteDesktopStateStore::migrate_sensitive_relay_share_metadata_v2(QString *error) const
{
    QSqlDatabase database = d->connection();
    {
        QSqlQuery query(database);
        query.prepare(QStringLiteral("select 1 from schema_migrations where version = :version"));
        query.bindValue(QStringLiteral(":version"), 2);
        if (!exec_query(query, error))
            return false;
        if (query.next()) {
            clear_error(error);
            return true;
        }
    }

    if (!exec_sql(QStringLiteral("pragma secure_delete = on"), error))
        return false;
    {
        QSqlQuery query(database);
        if (!query.exec(QStringLiteral("pragma secure_delete")) || !query.next()
            || query.value(0).toInt() != 1) {
            set_error(error,
                query.lastError().isValid()
                    ? sql_error_text(query)
                    : QStringLiteral("Could not enable SQLite secure delete"));
            return false;
        }
    }
    // Checked before any row changes: if another connection keeps the log in use, the migration
    // stops here with the data untouched.
    if (!truncate_wal(database, &d->wal_truncation_blocked, error))
        return false;

    // Takes the write lock at once, so no other connection can change the rows between the selects
    // and the updates. QSqlDatabase::transaction() sends a plain `begin`, which takes no lock
    // until a later statement.
    if (!exec_sql(QStringLiteral("begin immediate"), error))
        return false;
    const auto fail = [&](const QSqlQuery &query) {
        set_error(error, sql_error_text(query));
        database.rollback();
        return false;
    };

    // Changes are collected first and written after the select has ended, so the table is not
    // updated while it is being read.
    std::vector<std::pair<QString, QString>> payloads;
    {
        QSqlQuery query(database);
        if (!query.exec(QStringLiteral("select queue_id, payload_json from transfer_queue where "
                                       "lower(product) = 'relay' and payload_json is not null")))
            return fail(query);
        while (query.next()) {
            const QString stored = query.value(1).toString();
            const QString scrubbed = scrubbed_relay_queue_payload(stored);
            // Unchanged payloads are left out, which keeps a repeated run from rewriting them.
            if (scrubbed != stored)
                payloads.emplace_back(query.value(0).toString(), scrubbed);
        }
    }
    {
        QSqlQuery update(database);
        update.prepare(QStringLiteral(
            "update transfer_queue set payload_json = :payload_json where queue_id = :queue_id"));
        for (const auto &[queue_id, payload] : payloads) {
            update.bindValue(QStringLiteral(":payload_json"), payload);
            update.bindValue(QStringLiteral(":queue_id"), queue_id);
            if (!update.exec())
                return fail(update);
        }
    }

    std::vector<std::pair<QString, QVariant>> share_urls;
    {
        QSqlQuery query(database);
        if (!query.exec(QStringLiteral("select resume_key, share_url from relay_resume_transfers "
                                       "where share_url is not null")))
            return fail(query);
        while (query.next()) {
            const QString stored = query.value(1).toString();
            if (!relay_share_url_needs_scrub(stored))
                continue;
            const QUrl url(stored, QUrl::TolerantMode);
            const QString fragment = url.fragment(QUrl::FullyDecoded);
            // The fragment is parsed like a query string: `k=abc&x=1` has an item `k`, while a
            // bare `abc` does not.
            const bool fragment_key = url.isValid() && !fragment.isEmpty()
                && QUrlQuery(fragment).hasQueryItem(QStringLiteral("k"));
            // With a `k` item the URL is kept without its key. Otherwise the place of the secret
            // is not known, so the whole value is replaced by null_text().
            share_urls.emplace_back(query.value(0).toString(),
                fragment_key ? QVariant(relay_share_url_without_key(url)) : null_text());
        }
    }
    {
        QSqlQuery update(database);
        update.prepare(QStringLiteral(
            "update relay_resume_transfers set share_url = :share_url where resume_key = "
            ":resume_key"));
        for (const auto &[resume_key, share_url] : share_urls) {
            update.bindValue(QStringLiteral(":share_url"), share_url);
            update.bindValue(QStringLiteral(":resume_key"), resume_key);
            if (!update.exec())
                return fail(update);
        }
    }
    // Vacuum cannot run inside a transaction, so the commit comes first. The first checkpoint then
    // moves the scrubbed pages into the main file and empties the log, vacuum rebuilds the file
    // without its free pages, and the second checkpoint clears what vacuum wrote to the log.
    if (!commit_or_rollback(database, error))
        return false;

    // Every query above is out of scope: vacuum and the checkpoints need an idle connection.
    if (!truncate_wal(database, &d->wal_truncation_blocked, error)
        || !exec_sql(QStringLiteral("vacuum"), error)
        || !truncate_wal(database, &d->wal_truncation_blocked, error)) {
        // The scrubbed rows are already committed at this point, but without row 2 the cleanup is
        // tried again on the next run.
        return false;
    }

    // A separate transaction, because the marker may be stored just after vacuum and both
    // checkpoints have succeeded.
    if (!exec_sql(QStringLiteral("begin immediate"), error))
        return false;
    {
        QSqlQuery insert(database);
        insert.prepare(QStringLiteral("insert into schema_migrations(version, applied_at) "
                                      "values(:version, :applied_at)"));
        insert.bindValue(QStringLiteral(":version"), 2);
        insert.bindValue(QStringLiteral(":applied_at"), QVariant::fromValue(now_seconds()));
        if (!insert.exec())
            return fail(insert);
    }
    return commit_or_rollback(database, error);
}

// Has no marker row: the statements run on each migration, one by one and without a shared
// transaction.
bool SqliteDesktopStateStore::migrate_secure_store_cleanup(QString *error) const
{
    if (!exec_sql(state_schema::create_table_sql(QStringLiteral("secure_store_cleanup")), error))
        return false;
    for (const QString &trigger : state_schema::secure_cleanup_trigger_sql()) {
        if (!exec_sql(trigger, error))
            return false;
    }
    // Runs after the loop, so a trigger given this name in the list would be dropped again at
    // once. `if exists` lets files without it pass.
    return exec_sql(
        QStringLiteral("drop trigger if exists secure_cleanup_transfer_queue_terminal"), error);
}

} // namespace vorlen::desktop
