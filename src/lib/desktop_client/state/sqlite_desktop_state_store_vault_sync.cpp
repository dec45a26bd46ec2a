/*
 * Stores and reads the vault sync roots, the tracked item rows and the sync conditions of the
 * desktop client's SQLite state database. Callers' structs are checked, have their ids trimmed,
 * and are written as upserts; reads turn rows back into structs by column position, so the column
 * lists near the top tie the writing and reading code together. Bulk item reads go straight to the
 * SQLite C API when a native handle is there, to share repeated texts between rows, and fall back
 * to QSqlQuery when it is not. Batch writes run inside one transaction on the store's connection
 * and call the single-row methods, which open none of their own. A bool result tells whether the
 * work succeeded; methods that return rows give an empty result both for a failure and for no
 * rows.
 */
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/state/desktop_text_arena.h"
#include "desktop_client/state/sqlite_desktop_state_store_p.h"
#include "desktop_client/state/vault_sync_tracked_table.h"
#include "desktop_client/vault_sync/vault_sync_filesystem.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"

#include <QSet>
#include <QSqlError>

#include <sqlite3.h>

#include <array>
#include <cstring>
#include <type_traits>

namespace vorlen::desktop {

using namespace state_store;

namespace {

// Statements bind one placeholder per path; this keeps them well under SQLite's limit.
constexpr int kPathsPerStatement = 400;

// Booleans are stored as the integers 1 and 0; the readers take any non-zero value as true.
QVariant flag(bool value)
{
    return QVariant(value ? 1 : 0);
}

// The order is a contract: root_from_query reads these columns by index, and the values in
// upsert_vault_sync_root are listed in the same order. A new column has to be added in the three
// places together, best at the end so that the existing indexes stay valid.
const char *const kRootColumns
    = "sync_root_id, workspace_id, vault_id, scope_object_id, local_path, enabled, paused, "
      "read_only, last_scan_at, last_error, updated_at";

// The query must have selected kRootColumns and stand on a row, since the values are taken by
// position and not by name.
DesktopVaultSyncRoot root_from_query(const QSqlQuery &query)
{
    DesktopVaultSyncRoot root;
    root.sync_root_id = query.value(0).toString();
    root.workspace_id = query.value(1).toString();
    root.vault_id = query.value(2).toString();
    root.scope_object_id = query.value(3).toString();
    root.local_path = query.value(4).toString();
    root.enabled = query.value(5).toLongLong() != 0;
    root.paused = query.value(6).toLongLong() != 0;
    root.read_only = query.value(7).toLongLong() != 0;
    root.last_scan_at = query.value(8).toLongLong();
    root.last_error = query.value(9).toString();
    root.updated_at = query.value(10).toLongLong();
    return root;
}

// Inserts the root, or updates the columns `on_conflict` sets on the row already there.
bool upsert_vault_sync_root(
    const QSqlDatabase &connection, const DesktopVaultSyncRoot &root, const char *on_conflict, QString *error)
{
    // The scope object id may be blank, but these four may not. The check trims, so a text of
    // spaces counts as missing.
    if (root.sync_root_id.trimmed().isEmpty() || root.workspace_id.trimmed().isEmpty()
        || root.vault_id.trimmed().isEmpty() || root.local_path.trimmed().isEmpty()) {
        set_error(error, QStringLiteral("Sync root metadata is incomplete"));
        return false;
    }
    QSqlQuery query(connection);
    // The text of on_conflict becomes part of the SQL itself, so it must be a fixed clause from
    // the code and never a value; values go through the placeholders. Names prefixed with
    // "excluded." in it refer to the row that was about to be inserted.
    query.prepare(QStringLiteral(
        "insert into vault_sync_roots(%1) values(:sync_root_id, :workspace_id, :vault_id, "
        ":scope_object_id, :local_path, :enabled, :paused, :read_only, :last_scan_at, "
        ":last_error, :updated_at) on conflict(sync_root_id) do update set %2")
                      .arg(QLatin1String(kRootColumns), QLatin1String(on_conflict)));
    query.bindValue(QStringLiteral(":sync_root_id"), root.sync_root_id.trimmed());
    query.bindValue(QStringLiteral(":workspace_id"), root.workspace_id.trimmed());
    query.bindValue(QStringLiteral(":vault_id"), root.vault_id.trimmed());
    query.bindValue(QStringLiteral(":scope_object_id"), root.scope_object_id.trimmed());
    // Bound as given, unlike the ids above: blanks at the ends can be part of a real path, and
    // trimming would then point to another folder.
    query.bindValue(QStringLiteral(":local_path"), root.local_path);
    query.bindValue(QStringLiteral(":enabled"), flag(root.enabled));
    query.bindValue(QStringLiteral(":paused"), flag(root.paused));
    query.bindValue(QStringLiteral(":read_only"), flag(root.read_only));
    query.bindValue(QStringLiteral(":last_scan_at"), QVariant::fromValue<qint64>(root.last_scan_at));
    query.bindValue(QStringLiteral(":last_error"), root.last_error);
    query.bindValue(
        QStringLiteral(":updated_at"), QVariant::fromValue<qint64>(stamp_or_now(root.updated_at)));
    return exec_query(query, error);
}

// Seventeen columns whose order is relied on by position: vault_sync_item_from_query and
// read_tracked_rows read by it, and bind_item_texts (the first six) and bind_item_numbers (the
// other eleven) write by it. save_vault_sync_item also splits the text at a comma and one space,
// so that separator has to stay exactly the same between names.
const char *const kItemColumns
    = "sync_root_id, relative_path, local_relative_path, object_id, parent_object_id, "
      "object_kind, local_fingerprint, local_native_identity, local_size, "
      "local_last_modified_ms, local_missing_since_ms, object_version, metadata_generation, "
      "deleted, conflict, updated_at, local_change_stamp";

QString tracked_row_text(sqlite3_stmt *statement, int column, DesktopTextArena &arena)
{
    // The text is asked for before its size, because sqlite3_column_text may convert the value to
    // UTF-8 and sqlite3_column_bytes then gives the length of the converted text. The pointer
    // holds only until the next step of the statement, so the arena is handed it straight away.
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    return arena.from_utf8(text, sqlite3_column_bytes(statement, column));
}

// A root's rows repeat a few texts: its own id, the kinds, each folder's id as the parent of
// what it holds, and a local path that is mostly the vault path. Each is kept once and shared,
// so a large root's rows cost their own texts only. Rows in path order repeat them in runs: a
// column's text is first compared as bytes with the one the row before held there, and only
// another one is read and looked up among all.
class TrackedRowTexts
{
public:
    // Returns the column's text, sharing one QString among rows with equal texts. With parent ids
    // p1, p1, p2, p1 in successive rows, the first is decoded and added to the set, the second
    // matches by bytes alone, the third is decoded and added, and the fourth is decoded but then
    // swapped for the p1 already in the set.
    QString shared(sqlite3_stmt *statement, int column)
    {
        const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
        const int size = sqlite3_column_bytes(statement, column);
        // Eight slots serve any column number by remainder. The columns shared here, 0, 3, 4 and
        // 5, fall into different slots; two that met, such as 3 and 11, would still give right
        // texts, because the slot remembers its column, but would push each other out.
        Last &last = last_[static_cast<std::size_t>(column) % last_.size()];
        // A null column and an empty one both have size 0, so presence is compared as well. The
        // size test comes before memcmp, which must not run past the shorter text nor be given a
        // null pointer.
        if (last.column == column && (bytes != nullptr) == last.present && size == last.bytes.size()
            && (size == 0 || std::memcmp(bytes, last.bytes.constData(), std::size_t(size)) == 0))
            return last.text;
        // Its own block: a text shared by many rows is also the one most likely to be kept
        // beyond the pass, and would keep a chunk of other rows' texts with it.
        QString text = bytes ? QString::fromUtf8(bytes, size) : QString();
        // Qt treats a null and an empty string as equal, so whichever came first is handed out for
        // both. Readers of a shared text should test isEmpty and not isNull.
        const auto found = texts_.constFind(text);
        if (found != texts_.cend())
            text = *found;
        else
            texts_.insert(text);
        last.column = column;
        last.present = bytes != nullptr;
        // The bytes are copied because SQLite's own buffer is gone after the next step, while the
        // comparison is made against the following row.
        last.bytes.resize(size);
        // A null column has no bytes to copy from, and memcpy may not be given a null pointer even
        // for a size of 0.
        if (size > 0)
            std::memcpy(last.bytes.data(), bytes, std::size_t(size));
        last.text = text;
        return text;
    }

private:
    // The text a column held in the row before, with the bytes it was read from.
    struct Last
    {
        // No real column has the number -1, so an unused slot cannot match the first row.
        int column = -1;
        bool present = false;
        QByteArray bytes;
        QString text;
    };
    // The last text per slot, for the quick comparison with the row before.
    std::array<Last, 8> last_;
    // Every distinct text met so far, in whichever of the shared columns. An id seen first as a
    // folder's own object id is therefore the same string when it later turns up as a parent.
    QSet<QString> texts_;
};

// The local path column: the vault path's own text when it holds the same bytes or is blank.
QString tracked_row_local_path(
    sqlite3_stmt *statement, const QString &relative_path, DesktopTextArena &arena)
{
    // Columns 1 and 2 are relative_path and local_relative_path in kItemColumns. Fetching the
    // second text does not disturb the first pointer, as both stay valid until the statement is
    // stepped or finalized.
    const auto *vault = reinterpret_cast<const char *>(sqlite3_column_text(statement, 1));
    const auto *local = reinterpret_cast<const char *>(sqlite3_column_text(statement, 2));
    const int vault_size = sqlite3_column_bytes(statement, 1);
    const int local_size = sqlite3_column_bytes(statement, 2);
    // With "docs/a.txt" in both columns the bytes match, and the QString already made for the
    // vault path is returned: it is implicitly shared, so nothing is decoded or added to the
    // arena.
    if (vault && local && vault_size == local_size
        && std::memcmp(vault, local, std::size_t(local_size)) == 0)
        return relative_path;
    const QString text = tracked_row_text(statement, 2, arena);
    // A blank local path stands for the vault path, the same rule that vault_sync_item_from_query
    // and bind_item_texts follow.
    return text.trimmed().isEmpty() || text == relative_path ? relative_path : text;
}

// How many rows the root has, so the rows read next are placed once: grown by doubling, a
// large root's rows would be moved again and again and keep the room they grew into. A guess
// only: the rows are read by another statement.
qsizetype tracked_row_count(sqlite3 *db, const QByteArray &root)
{
    static const char sql[] = "select count(*) from vault_sync_items where sync_root_id = ?";
    sqlite3_stmt *statement = nullptr;
    qsizetype count = 0;
    // The && chain stops at the first call that fails and leaves the count at 0, so a failure
    // costs the caller its reservation but not its rows. The length passed leaves out the
    // literal's closing zero.
    if (sqlite3_prepare_v2(db, sql, static_cast<int>(sizeof sql - 1), &statement, nullptr) == SQLITE_OK
        && sqlite3_bind_text(statement, 1, root.constData(), static_cast<int>(root.size()), SQLITE_TRANSIENT)
            == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_ROW)
        count = static_cast<qsizetype>(sqlite3_column_int64(statement, 0));
    // Finalizing a null statement does nothing, so this also covers a failed prepare.
    sqlite3_finalize(statement);
    return count;
}

// The root's rows in path order through one plain statement: the driver's own reader turns
// every column of every row into a variant first, which costs more than the rows themselves.
template <typename Rows>
Rows read_tracked_rows(sqlite3 *db, const QString &sync_root_id, QString *error)
{
    // Rows is a std::vector, a QList or a VaultSyncTrackedTable. The first two have each item
    // filled in place; the table is given a finished item, which it turns into a row of its own.
    Rows items;
    const QByteArray sql = QStringLiteral("select %1 from vault_sync_items where sync_root_id = ? "
                                          "order by relative_path")
                               .arg(QLatin1String(kItemColumns))
                               .toUtf8();
    const QByteArray root = sync_root_id.toUtf8();
    items.reserve(tracked_row_count(db, root));
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.constData(), static_cast<int>(sql.size()), &statement, nullptr)
        != SQLITE_OK) {
        // On a failed prepare SQLite leaves the statement null, so there is nothing to finalize
        // before returning.
        set_error(error, QString::fromUtf8(sqlite3_errmsg(db)));
        return Rows();
    }
    // The rows' own texts share a few chunks rather than taking a heap block each: at a hundred
    // thousand rows that is the larger part of what they cost.
    DesktopTextArena arena;
    // Lives for this one read: the returned rows hold their own references to the shared strings,
    // and the set that found them goes away here.
    TrackedRowTexts texts;
    // A failed bind leaves a status other than SQLITE_OK, so the loop below is skipped and the
    // failure is reported by the same branch as a failed step. SQLITE_TRANSIENT makes SQLite take
    // its own copy of the id.
    int status = sqlite3_bind_text(
        statement, 1, root.constData(), static_cast<int>(root.size()), SQLITE_TRANSIENT);
    // Known at compile time, so the branches below that call members of the table are not compiled
    // for the other two containers.
    constexpr bool table = std::is_same_v<Rows, VaultSyncTrackedTable>;
    while (status == SQLITE_OK && (status = sqlite3_step(statement)) == SQLITE_ROW) {
        // The table takes the item's texts and keeps what its rows share once.
        DesktopVaultSyncItem own;
        // For the vector and the list this is redirected to the new last element, so the row is
        // written where it will stay. The pointer is used within this turn only, as a later
        // emplace_back may move the elements.
        DesktopVaultSyncItem *slot = &own;
        if constexpr (!table)
            slot = &items.emplace_back();
        DesktopVaultSyncItem &item = *slot;
        item.sync_root_id = texts.shared(statement, 0);
        item.relative_path = tracked_row_text(statement, 1, arena);
        item.local_relative_path = tracked_row_local_path(statement, item.relative_path, arena);
        item.parent_object_id = texts.shared(statement, 4);
        // Read ahead of object_id, out of column order, because the kind decides how the id is
        // stored.
        item.object_kind = texts.shared(statement, 5);
        // A folder's id goes on as the parent of what the pass uploads into it, into queued
        // transfers that outlive the pass: it is the folder's own, so that it keeps no chunk.
        item.object_id = item.object_kind == QLatin1String("folder")
            ? texts.shared(statement, 3)
            : tracked_row_text(statement, 3, arena);
        // Both numbers must be set before the fingerprint is looked at: the table's check compares
        // the stored text with what these two give.
        item.local_size = sqlite3_column_int64(statement, 8);
        item.local_last_modified_ms = sqlite3_column_int64(statement, 9);
        // A table's row makes the fingerprint its numbers give when it is read: no text of it.
        bool fingerprint_from_numbers = false;
        // The text is dropped only when it equals exactly what size and modification time give. A
        // fingerprint in another form, or one that belongs to earlier numbers, fails the test and
        // is kept as text, so no stored value is lost.
        if constexpr (table) {
            const unsigned char *fingerprint = sqlite3_column_text(statement, 6);
            const int fingerprint_bytes = sqlite3_column_bytes(statement, 6);
            fingerprint_from_numbers = fingerprint != nullptr && fingerprint_bytes > 0
                && vault_sync::local_fingerprint_equals(QByteArrayView(fingerprint, fingerprint_bytes),
                    item.local_size, item.local_last_modified_ms);
        }
        if (!fingerprint_from_numbers)
            item.local_fingerprint = tracked_row_text(statement, 6, arena);
        // Nor of a native identity its numbers give back exactly.
        std::optional<vault_sync::VaultSyncNativePathIdentity> identity;
        if constexpr (table) {
            const unsigned char *text = sqlite3_column_text(statement, 7);
            if (text != nullptr)
                identity = vault_sync::vault_sync_native_path_identity_from_exact_string(
                    QByteArrayView(text, sqlite3_column_bytes(statement, 7)));
        }
        // For the vector and the list the identity is never set, so the text is read for them in
        // every row; the table gets here when the text is missing or does not convert exactly.
        if (!identity)
            item.local_native_identity = tracked_row_text(statement, 7, arena);
        item.local_missing_since_ms = sqlite3_column_int64(statement, 10);
        item.object_version = static_cast<std::int32_t>(sqlite3_column_int64(statement, 11));
        item.metadata_generation = static_cast<std::int32_t>(sqlite3_column_int64(statement, 12));
        item.deleted = sqlite3_column_int64(statement, 13) != 0;
        item.conflict = sqlite3_column_int64(statement, 14) != 0;
        item.updated_at = sqlite3_column_int64(statement, 15);
        item.local_change_stamp = sqlite3_column_int64(statement, 16);
        if constexpr (table) {
            // The two marks are set on the appended row, not on the item, because an item has only
            // text fields for these values. They are the sole trace of texts that were left out
            // above, so skipping either would lose that value.
            VaultSyncTrackedRow &row = items.append(std::move(own));
            if (fingerprint_from_numbers)
                row.set_local_fingerprint_from_numbers();
            if (identity)
                row.set_local_native_identity(*identity);
        }
        // The step left SQLITE_ROW here, and the loop goes on only from SQLITE_OK. After the last
        // row the step gives SQLITE_DONE, which ends the loop and stays in status for the test
        // below.
        status = SQLITE_OK;
    }
    // Anything but SQLITE_DONE means the read stopped early. The rows read until then are thrown
    // away, so that a caller does not take part of a root for the whole and treat the rest as
    // untracked.
    if (status != SQLITE_DONE) {
        set_error(error, QString::fromUtf8(sqlite3_errmsg(db)));
        items = Rows();
    } else {
        clear_error(error);
    }
    // A pass keeps the rows to its end: without room to spare, when the guess was high.
    if constexpr (table) {
        items.squeeze();
    } else if (static_cast<qsizetype>(items.capacity()) > static_cast<qsizetype>(items.size())) {
        if constexpr (std::is_same_v<Rows, QList<DesktopVaultSyncItem>>)
            items.squeeze();
        else
            items.shrink_to_fit();
    }
    // This has to come before the cache is released: pages a live statement still holds cannot be
    // freed.
    sqlite3_finalize(statement);
    // Every page of the root's rows went through the connection's cache, which keeps them as
    // long as the connection lives: a sync pass holds its store open to its end.
    sqlite3_db_release_memory(db);
    return items;
}

} // namespace

namespace state_store {

// The QSqlQuery counterpart of read_tracked_rows, for a query that selected kItemColumns and
// stands on a row. It gives the same values but shares no texts between rows, which suits small
// results.
DesktopVaultSyncItem vault_sync_item_from_query(const QSqlQuery &query)
{
    DesktopVaultSyncItem item;
    item.sync_root_id = query.value(0).toString();
    item.relative_path = query.value(1).toString();
    item.local_relative_path = query.value(2).toString();
    if (item.local_relative_path.trimmed().isEmpty())
        item.local_relative_path = item.relative_path;
    item.object_id = query.value(3).toString();
    item.parent_object_id = query.value(4).toString();
    item.object_kind = query.value(5).toString();
    item.local_fingerprint = query.value(6).toString();
    item.local_native_identity = query.value(7).toString();
    item.local_size = query.value(8).toLongLong();
    item.local_last_modified_ms = query.value(9).toLongLong();
    item.local_missing_since_ms = query.value(10).toLongLong();
    item.object_version = query.value(11).toInt();
    item.metadata_generation = query.value(12).toInt();
    item.deleted = query.value(13).toLongLong() != 0;
    item.conflict = query.value(14).toLongLong() != 0;
    item.updated_at = query.value(15).toLongLong();
    item.local_change_stamp = query.value(16).toLongLong();
    return item;
}

// A select built from these columns, in this order, can be read with vault_sync_item_from_query.
QString vault_sync_item_columns()
{
    return QString::fromLatin1(kItemColumns);
}

// Deletes the root's rows at the given paths in groups of up to 400: 1000 paths take three
// statements, of 400, 400 and 200. The stem must hold %1, which becomes the position within the
// group, so it gives names such as :path_0 and :path_1. It opens no transaction, so groups already
// deleted stay deleted after a failure unless the caller rolls back.
bool delete_vault_sync_item_paths(QSqlDatabase &database, const QString &root_id,
    const QStringList &paths, const QString &placeholder_stem, const QString &separator,
    bool require_each_row, bool *all_deleted, QString *error)
{
    // Set before the loop, so an empty list of paths counts as fully deleted.
    if (all_deleted)
        *all_deleted = true;
    for (qsizetype start = 0; start < paths.size(); start += kPathsPerStatement) {
        const QStringList chunk = paths.mid(start, kPathsPerStatement);
        QStringList placeholders;
        for (qsizetype i = 0; i < chunk.size(); ++i)
            placeholders << placeholder_stem.arg(i);
        QSqlQuery query(database);
        query.prepare(QStringLiteral("delete from vault_sync_items where sync_root_id = "
                                     ":sync_root_id and relative_path in (%1)")
                          .arg(placeholders.join(separator)));
        query.bindValue(QStringLiteral(":sync_root_id"), root_id);
        for (qsizetype i = 0; i < chunk.size(); ++i)
            query.bindValue(placeholders.at(i), chunk.at(i));
        if (!exec_query(query, error))
            return false;
        // A short count means that some path had no row. The paths must be distinct for this to
        // hold: the same path twice in a group deletes one row where two are expected.
        if (require_each_row && query.numRowsAffected() != chunk.size()) {
            if (all_deleted)
                *all_deleted = false;
            // True says that the statements ran, not that each row was found; a caller that asks
            // for each row has to look at all_deleted too. The remaining groups are not tried.
            return true;
        }
    }
    return true;
}

// Called when a step has already failed. It takes no error argument, so the message of that first
// failure is left for the caller, and the result of the rollback itself is ignored.
void rollback_vault_sync_tracking_transaction(QSqlDatabase &database)
{
    QSqlQuery query(database);
    query.exec(QStringLiteral("rollback"));
}

// For statements without values, such as begin and commit; the text is run as it stands.
bool exec_statement(QSqlDatabase &database, const QString &sql, QString *error)
{
    QSqlQuery query(database);
    return exec_query(query, sql, error);
}

// Runs a query that is already prepared and bound, and whose columns are those of
// vault_sync_item_columns.
std::vector<DesktopVaultSyncItem> vault_sync_items_of_query(QSqlQuery &query, QString *error)
{
    std::vector<DesktopVaultSyncItem> items;
    if (!exec_query(query, error))
        return items;
    while (query.next())
        items.push_back(vault_sync_item_from_query(query));
    return items;
}

} // namespace state_store

// Roots.

bool SqliteDesktopStateStore::save_vault_sync_root(const DesktopVaultSyncRoot &root, QString *error)
{
    // Overwrites every column but the key, so the caller must pass a complete root: a field left
    // at its default replaces the stored one, and a paused root saved with paused false is running
    // again.
    return upsert_vault_sync_root(d->connection(), root,
        "workspace_id = excluded.workspace_id, vault_id = excluded.vault_id, scope_object_id = "
        "excluded.scope_object_id, local_path = excluded.local_path, enabled = "
        "excluded.enabled, paused = excluded.paused, read_only = excluded.read_only, "
        "last_scan_at = excluded.last_scan_at, last_error = excluded.last_error, updated_at = "
        "excluded.updated_at",
        error);
}

// Saves what a sync pass learned without undoing what was changed while it ran. On an existing row
// the workspace, vault, scope, path and enabled columns keep their stored values, and paused is
// the stored or the passed one: stored 1 and passed 0 stays 1, so a pass can pause a root but not
// resume it. A root not yet stored is inserted with all its fields.
bool SqliteDesktopStateStore::save_vault_sync_root_after_pass(const DesktopVaultSyncRoot &root, QString *error)
{
    // One statement, so a control's write on another connection lands wholly before or after.
    return upsert_vault_sync_root(d->connection(), root,
        "paused = (vault_sync_roots.paused or excluded.paused), read_only = excluded.read_only, "
        "last_scan_at = excluded.last_scan_at, last_error = excluded.last_error, updated_at = "
        "excluded.updated_at",
        error);
}

std::optional<DesktopVaultSyncRoot> SqliteDesktopStateStore::vault_sync_root(
    const QString &sync_root_id, QString *error) const
{
    // Built once, so every call hands KeptStatement the same text.
    static const QString sql
        = QStringLiteral("select %1 from vault_sync_roots where sync_root_id = :id").arg(QLatin1String(kRootColumns));
    KeptStatement kept(d->connection(), sql);
    QSqlQuery &query = *kept;
    query.bindValue(QStringLiteral(":id"), sync_root_id.trimmed());
    // No value covers both a failed query and an unknown id; the error tells them apart.
    if (!exec_query(query, error) || !query.next())
        return std::nullopt;
    return root_from_query(query);
}

// A workspace may have several roots, and the one updated last is taken. The id is found first and
// the row is then loaded by vault_sync_root, so a root removed between the two statements comes
// back as no value.
std::optional<DesktopVaultSyncRoot> SqliteDesktopStateStore::vault_sync_root_for_workspace(
    const QString &workspace_id, QString *error) const
{
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral("select sync_root_id from vault_sync_roots where workspace_id = "
                                 ":workspace_id order by updated_at desc limit 1"));
    query.bindValue(QStringLiteral(":workspace_id"), workspace_id.trimmed());
    if (!exec_query(query, error) || !query.next())
        return std::nullopt;
    return vault_sync_root(query.value(0).toString(), error);
}

// The root updated last comes first.
std::vector<DesktopVaultSyncRoot> SqliteDesktopStateStore::vault_sync_roots(QString *error) const
{
    QSqlQuery query(d->connection());
    std::vector<DesktopVaultSyncRoot> roots;
    if (!exec_query(query,
            QStringLiteral("select %1 from vault_sync_roots order by updated_at desc")
                .arg(QLatin1String(kRootColumns)),
            error))
        return roots;
    while (query.next())
        roots.push_back(root_from_query(query));
    return roots;
}

// Items.

namespace {

// The six texts a row is found and indexed by, bound from `first` on in column order.
void bind_item_texts(KeptSqliteStatement &query, const DesktopVaultSyncItem &item, int first)
{
    // The save of a whole row passes first as 1 and fills ?1 to ?6; the update of numbers passes
    // 12 and fills ?12 to ?17. Both must bind the same normalized texts, or the update would look
    // for values that the save did not store.
    query.bind(first, item.sync_root_id.trimmed());
    query.bind(first + 1, item.relative_path);
    // A blank local path is written as the vault path, so "a/b.txt" without a local path is stored
    // with "a/b.txt" in both columns.
    query.bind(first + 2, item.local_relative_path.trimmed().isEmpty() ? item.relative_path : item.local_relative_path);
    query.bind(first + 3, item.object_id.trimmed());
    query.bind(first + 4, item.parent_object_id.trimmed());
    query.bind(first + 5, item.object_kind);
}

// The eleven values no index uses, bound from `first` on in column order.
void bind_item_numbers(KeptSqliteStatement &query, const DesktopVaultSyncItem &item, int first)
{
    // The whole save passes first as 7 and fills ?7 to ?17; the update of numbers passes 1 and
    // fills ?1 to ?11.
    query.bind(first, item.local_fingerprint);
    query.bind(first + 1, item.local_native_identity.trimmed());
    query.bind(first + 2, static_cast<std::int64_t>(item.local_size));
    query.bind(first + 3, static_cast<std::int64_t>(item.local_last_modified_ms));
    query.bind(first + 4, static_cast<std::int64_t>(item.local_missing_since_ms));
    query.bind(first + 5, static_cast<std::int64_t>(item.object_version));
    query.bind(first + 6, static_cast<std::int64_t>(item.metadata_generation));
    query.bind(first + 7, static_cast<std::int64_t>(item.deleted ? 1 : 0));
    query.bind(first + 8, static_cast<std::int64_t>(item.conflict ? 1 : 0));
    query.bind(first + 9, static_cast<std::int64_t>(stamp_or_now(item.updated_at)));
    query.bind(first + 10, static_cast<std::int64_t>(item.local_change_stamp));
}

} // namespace

// Inserts the row, or replaces everything but the key of the one with the same root and path. It
// opens no transaction, which lets save_vault_sync_items call it inside its own.
bool SqliteDesktopStateStore::save_vault_sync_item(const DesktopVaultSyncItem &item, QString *error)
{
    if (item.sync_root_id.trimmed().isEmpty() || item.relative_path.trimmed().isEmpty()) {
        set_error(error, QStringLiteral("Sync item metadata is incomplete"));
        return false;
    }
    // Run once per completed transfer: SQLite's own kept statement, bound by position in the
    // order of kItemColumns.
    static const QByteArray sql = [] {
        // The statement is made from the column list, so the two cannot drift apart; the bind
        // helpers still have to be kept in step by hand.
        const QStringList columns = QString::fromLatin1(kItemColumns).split(QStringLiteral(", "));
        QStringList placeholders;
        QStringList updates;
        for (qsizetype i = 0; i < columns.size(); ++i) {
            placeholders << QStringLiteral("?%1").arg(i + 1);
            // The two key columns found the conflicting row and are equal already, so they are
            // left out of the update.
            if (columns.at(i) != QLatin1String("sync_root_id") && columns.at(i) != QLatin1String("relative_path"))
                updates << columns.at(i) + QStringLiteral(" = excluded.") + columns.at(i);
        }
        return QStringLiteral("insert into vault_sync_items(%1) values(%2) on "
                              "conflict(sync_root_id, relative_path) do update set %3")
            .arg(columns.join(QStringLiteral(", ")), placeholders.join(QStringLiteral(", ")),
                updates.join(QStringLiteral(", ")))
            .toUtf8();
    }();
    KeptSqliteStatement query(d.get(), sql.constData());
    bind_item_texts(query, item, 1);
    bind_item_numbers(query, item, 7);
    return query.run(error);
}

// Rewrites the numbers of a row whose six texts are unchanged, and leaves the row alone otherwise.
// True with written false means that no row matched, for instance because the item is new or its
// parent has changed, and the caller then has to save the whole row. The written pointer is set
// without a check and must not be null.
bool SqliteDesktopStateStore::save_vault_sync_item_numbers(
    const DesktopVaultSyncItem &item, bool *written, QString *error)
{
    *written = false;
    if (item.sync_root_id.trimmed().isEmpty() || item.relative_path.trimmed().isEmpty()) {
        set_error(error, QStringLiteral("Sync item metadata is incomplete"));
        return false;
    }
    // No column of an index is set, so the row alone is written; the texts it is matched on are
    // bound as the whole row's save binds them.
    static const char sql[] = "update vault_sync_items set local_fingerprint = ?1, "
                              "local_native_identity = ?2, local_size = ?3, local_last_modified_ms = ?4, "
                              "local_missing_since_ms = ?5, object_version = ?6, metadata_generation = ?7, "
                              "deleted = ?8, conflict = ?9, updated_at = ?10, local_change_stamp = ?11 "
                              "where sync_root_id = ?12 and relative_path = ?13 and local_relative_path = ?14 "
                              "and object_id = ?15 and parent_object_id = ?16 and object_kind = ?17";
    KeptSqliteStatement query(d.get(), sql);
    bind_item_numbers(query, item, 1);
    bind_item_texts(query, item, 12);
    if (!query.run(error))
        return false;
    *written = query.changes() > 0;
    return true;
}

// The lambda refers to the vector, which is enough because it is called before this method
// returns.
bool SqliteDesktopStateStore::save_vault_sync_items(
    const std::vector<DesktopVaultSyncItem> &items, QString *error)
{
    return save_vault_sync_items(
        items.size(), [&items](std::size_t i) { return items[i]; }, error);
}

// Without a refreshed_at function every row takes the whole save.
bool SqliteDesktopStateStore::save_vault_sync_items(std::size_t count,
    const std::function<DesktopVaultSyncItem(std::size_t)> &row_at, QString *error)
{
    return save_vault_sync_items(count, row_at, {}, error);
}

// Saves count rows in one transaction, asking row_at for them one at a time, so the caller need
// not hold them all as items. refreshed_at may be empty; where it returns true, the row is
// expected to have changed in its numbers alone.
bool SqliteDesktopStateStore::save_vault_sync_items(std::size_t count,
    const std::function<DesktopVaultSyncItem(std::size_t)> &row_at,
    const std::function<bool(std::size_t)> &refreshed_at, QString *error)
{
    if (count == 0) {
        clear_error(error);
        return true;
    }
    QSqlDatabase database = d->connection();
    return in_transaction(database, error, [&] {
        for (std::size_t i = 0; i < count; ++i) {
            // Made once and used for both attempts, so the update and the whole save work from the
            // same values.
            const DesktopVaultSyncItem row = row_at(i);
            bool written = false;
            // A wrong guess by refreshed_at costs one statement and no data: if row 5 is said to
            // be refreshed but its object id is new, the update matches nothing, written stays
            // false, and the next test saves the whole row.
            if (refreshed_at && refreshed_at(i) && !save_vault_sync_item_numbers(row, &written, error))
                return false;
            if (!written && !save_vault_sync_item(row, error))
                return false;
        }
        return true;
    });
}

std::vector<DesktopVaultSyncItem> SqliteDesktopStateStore::vault_sync_items(
    const QString &sync_root_id, QString *error) const
{
    const QSqlDatabase database = d->connection();
    // Without a native handle the same columns are read in the same order through Qt, so callers
    // see equal rows either way.
    if (sqlite3 *db = sqlite_handle(database))
        return read_tracked_rows<std::vector<DesktopVaultSyncItem>>(db, sync_root_id.trimmed(), error);
    QSqlQuery query(database);
    // Read once from first to last: a scrollable query would keep a copy of every row.
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("select %1 from vault_sync_items where sync_root_id = :id order "
                                 "by relative_path")
                      .arg(QLatin1String(kItemColumns)));
    query.bindValue(QStringLiteral(":id"), sync_root_id.trimmed());
    return state_store::vault_sync_items_of_query(query, error);
}

// Reads straight into the list when it can, which spares building a vector and moving its rows
// over.
QList<DesktopVaultSyncItem> SqliteDesktopStateStore::vault_sync_item_list(
    const QString &sync_root_id, QString *error) const
{
    if (sqlite3 *db = sqlite_handle(d->connection()))
        return read_tracked_rows<QList<DesktopVaultSyncItem>>(db, sync_root_id.trimmed(), error);
    // Leads to the Qt reader in vault_sync_items, as the handle has just been found missing.
    std::vector<DesktopVaultSyncItem> rows = vault_sync_items(sync_root_id, error);
    return QList<DesktopVaultSyncItem>(
        std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

VaultSyncTrackedTable SqliteDesktopStateStore::vault_sync_tracked_table(
    const QString &sync_root_id, QString *error) const
{
    if (sqlite3 *db = sqlite_handle(d->connection()))
        return read_tracked_rows<VaultSyncTrackedTable>(db, sync_root_id.trimmed(), error);
    // The table is built from whole items here, so this way of reading holds both forms for a
    // moment.
    VaultSyncTrackedTable rows(vault_sync_items(sync_root_id, error));
    rows.squeeze();
    return rows;
}

// More than one path can carry the same object id, so this returns a list, in path order.
std::vector<DesktopVaultSyncItem> SqliteDesktopStateStore::vault_sync_items_for_object(
    const QString &sync_root_id, const QString &object_id, QString *error) const
{
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral("select %1 from vault_sync_items where sync_root_id = :id and "
                                 "object_id = :object order by relative_path")
                      .arg(QLatin1String(kItemColumns)));
    query.bindValue(QStringLiteral(":id"), sync_root_id.trimmed());
    query.bindValue(QStringLiteral(":object"), object_id.trimmed());
    return state_store::vault_sync_items_of_query(query, error);
}

// The path is matched exactly as given, just as save_vault_sync_item stores it. A path without a
// row is not an error.
bool SqliteDesktopStateStore::remove_vault_sync_item(
    const QString &sync_root_id, const QString &relative_path, QString *error)
{
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral(
        "delete from vault_sync_items where sync_root_id = :id and relative_path = :path"));
    query.bindValue(QStringLiteral(":id"), sync_root_id.trimmed());
    query.bindValue(QStringLiteral(":path"), relative_path);
    return exec_query(query, error);
}

bool SqliteDesktopStateStore::remove_vault_sync_items(
    const QString &sync_root_id, const QStringList &relative_paths, QString *error)
{
    const QString root = sync_root_id.trimmed();
    QStringList paths;
    for (const QString &path : relative_paths) {
        const QString trimmed = path.trimmed();
        if (!trimmed.isEmpty() && !paths.contains(trimmed))
            paths.append(trimmed);
    }
    // Nothing to delete is a success and starts no transaction.
    if (root.isEmpty() || paths.isEmpty()) {
        clear_error(error);
        return true;
    }
    // More than 400 paths take several statements, and the transaction ties them together. Paths
    // without a row are accepted here, so neither the count check nor its result is asked for.
    QSqlDatabase database = d->connection();
    return in_transaction(database, error, [&] {
        return delete_vault_sync_item_paths(database, root, paths, QStringLiteral(":path_%1"),
            QStringLiteral(", "), false, nullptr, error);
    });
}

// Deletes the root's item rows and its mutation intents in one transaction, so that no intent is
// left behind for rows that are gone. It starts the transaction itself and must not be called
// inside another, as SQLite does not nest them.
bool SqliteDesktopStateStore::clear_vault_sync_items(const QString &sync_root_id, QString *error)
{
    const QString root = sync_root_id.trimmed();
    if (root.isEmpty()) {
        clear_error(error);
        return true;
    }
    QSqlDatabase database = d->connection();
    // An immediate transaction takes the write lock at once, so a busy database is reported here,
    // before any row is touched and with nothing to roll back.
    if (!exec_statement(database, QStringLiteral("begin immediate transaction"), error))
        return false;
    for (const char *sql : { "delete from vault_sync_items where sync_root_id = :id",
             "delete from vault_sync_mutation_intents where sync_root_id = :id" }) {
        QSqlQuery query(database);
        query.prepare(QLatin1String(sql));
        query.bindValue(QStringLiteral(":id"), root);
        if (!exec_query(query, error)) {
            rollback_vault_sync_tracking_transaction(database);
            return false;
        }
    }
    // A commit that fails because the database is busy leaves the transaction open. Without the
    // rollback, the connection would stay in it and the next begin would fail.
    if (!exec_statement(database, QStringLiteral("commit"), error)) {
        rollback_vault_sync_tracking_transaction(database);
        return false;
    }
    return true;
}

// Conditions.

bool SqliteDesktopStateStore::save_vault_sync_condition(
    const DesktopVaultSyncCondition &condition, QString *error)
{
    // A copy, so that the fields can be normalized while the caller's condition stays as it was.
    DesktopVaultSyncCondition c = condition;
    // The id is the key of the upsert: saving under a known id updates that row. A blank one is
    // filled from the condition itself.
    c.condition_id = c.condition_id.trimmed().isEmpty() ? desktop_vault_sync_condition_id(c)
                                                        : c.condition_id.trimmed();
    c.sync_root_id = c.sync_root_id.trimmed();
    c.workspace_id = c.workspace_id.trimmed();
    c.vault_id = c.vault_id.trimmed();
    // Lower case matters for the order of vault_sync_conditions, which compares with 'failure' and
    // 'warning' exactly: " Warning " is stored as "warning" and sorts second, while "Warning" left
    // as it was would sort with the rest.
    c.severity = c.severity.trimmed().toLower();
    c.category = c.category.trimmed().toLower();
    c.reason = c.reason.trimmed();
    c.relative_path = c.relative_path.trimmed();
    c.local_relative_path = c.local_relative_path.trimmed();
    c.queue_id = c.queue_id.trimmed();
    c.transfer_id = c.transfer_id.trimmed();
    c.object_fingerprint = c.object_fingerprint.trimmed();
    if (c.condition_id.isEmpty() || c.sync_root_id.isEmpty() || c.severity.isEmpty()
        || c.category.isEmpty()) {
        set_error(error, QStringLiteral("Vault Sync condition metadata is incomplete"));
        return false;
    }
    const std::int64_t now = now_seconds();
    QSqlQuery query(d->connection());
    // The update part leaves created_at out, so a condition that is reported again keeps the time
    // it was first stored. It does set resolved_at, so saving a resolved condition with 0 opens it
    // again.
    query.prepare(QStringLiteral(
        "insert into vault_sync_conditions(condition_id, sync_root_id, workspace_id, vault_id, "
        "severity, category, reason, relative_path, local_relative_path, local_path, "
        "display_name, message, queue_id, transfer_id, object_fingerprint, created_at, "
        "updated_at, resolved_at) values(:condition_id, :sync_root_id, :workspace_id, "
        ":vault_id, :severity, :category, :reason, :relative_path, :local_relative_path, "
        ":local_path, :display_name, :message, :queue_id, :transfer_id, :object_fingerprint, "
        ":created_at, :updated_at, :resolved_at) on conflict(condition_id) do update set "
        "sync_root_id = excluded.sync_root_id, workspace_id = excluded.workspace_id, vault_id = "
        "excluded.vault_id, severity = excluded.severity, category = excluded.category, reason "
        "= excluded.reason, relative_path = excluded.relative_path, local_relative_path = "
        "excluded.local_relative_path, local_path = excluded.local_path, display_name = "
        "excluded.display_name, message = excluded.message, queue_id = excluded.queue_id, "
        "transfer_id = excluded.transfer_id, object_fingerprint = excluded.object_fingerprint, "
        "updated_at = excluded.updated_at, resolved_at = excluded.resolved_at"));
    query.bindValue(QStringLiteral(":condition_id"), c.condition_id);
    query.bindValue(QStringLiteral(":sync_root_id"), c.sync_root_id);
    query.bindValue(QStringLiteral(":workspace_id"), c.workspace_id);
    query.bindValue(QStringLiteral(":vault_id"), c.vault_id);
    query.bindValue(QStringLiteral(":severity"), c.severity);
    query.bindValue(QStringLiteral(":category"), c.category);
    query.bindValue(QStringLiteral(":reason"), c.reason);
    query.bindValue(QStringLiteral(":relative_path"), c.relative_path);
    query.bindValue(QStringLiteral(":local_relative_path"), c.local_relative_path);
    query.bindValue(QStringLiteral(":local_path"), c.local_path);
    query.bindValue(QStringLiteral(":display_name"), c.display_name);
    query.bindValue(QStringLiteral(":message"), c.message);
    query.bindValue(QStringLiteral(":queue_id"), c.queue_id);
    query.bindValue(QStringLiteral(":transfer_id"), c.transfer_id);
    query.bindValue(QStringLiteral(":object_fingerprint"), c.object_fingerprint);
    // Values below 1 count as not set and become the current time; on a row already there, this
    // one has no effect.
    query.bindValue(QStringLiteral(":created_at"),
        QVariant::fromValue<qint64>(c.created_at >= 1 ? c.created_at : now));
    query.bindValue(QStringLiteral(":updated_at"),
        QVariant::fromValue<qint64>(c.updated_at >= 1 ? c.updated_at : now));
    // Stored as given, because 0 has a meaning of its own here: the condition is still open.
    query.bindValue(QStringLiteral(":resolved_at"), QVariant::fromValue<qint64>(c.resolved_at));
    return exec_query(query, error);
}

bool SqliteDesktopStateStore::save_vault_sync_conditions(
    const std::vector<DesktopVaultSyncCondition> &conditions, QString *error)
{
    if (conditions.empty()) {
        clear_error(error);
        return true;
    }
    QSqlDatabase database = d->connection();
    return in_transaction(database, error, [&] {
        for (const DesktopVaultSyncCondition &condition : conditions) {
            // The first condition that is incomplete or cannot be written ends the batch and makes
            // the whole call fail.
            if (!save_vault_sync_condition(condition, error))
                return false;
        }
        return true;
    });
}

// Returns the root's open conditions: failures first, then warnings, then any other severity, with
// the latest update first within each group and paths compared without regard to ASCII case where
// the times are equal.
std::vector<DesktopVaultSyncCondition> SqliteDesktopStateStore::vault_sync_conditions(
    const QString &sync_root_id, QString *error) const
{
    std::vector<DesktopVaultSyncCondition> conditions;
    const QString root = sync_root_id.trimmed();
    if (root.isEmpty()) {
        clear_error(error);
        return conditions;
    }
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral(
        "select condition_id, sync_root_id, workspace_id, vault_id, severity, category, reason, "
        "relative_path, local_relative_path, local_path, display_name, message, queue_id, "
        "transfer_id, object_fingerprint, created_at, updated_at, resolved_at from "
        "vault_sync_conditions where sync_root_id = :id and resolved_at = 0 order by case "
        "severity when 'failure' then 0 when 'warning' then 1 else 2 end, updated_at desc, "
        "relative_path collate nocase"));
    query.bindValue(QStringLiteral(":id"), root);
    if (!exec_query(query, error))
        return conditions;
    while (query.next()) {
        DesktopVaultSyncCondition c;
        // Fifteen pointers in the order of the select, filling columns 0 to 14; the three times
        // follow at 15, 16 and 17. A change to the select has to be made at the same place in this
        // array.
        QString *texts[] = { &c.condition_id, &c.sync_root_id, &c.workspace_id, &c.vault_id,
            &c.severity, &c.category, &c.reason, &c.relative_path, &c.local_relative_path,
            &c.local_path, &c.display_name, &c.message, &c.queue_id, &c.transfer_id,
            &c.object_fingerprint };
        int column = 0;
        for (QString *text : texts)
            *text = query.value(column++).toString();
        c.created_at = query.value(15).toLongLong();
        c.updated_at = query.value(16).toLongLong();
        c.resolved_at = query.value(17).toLongLong();
        conditions.push_back(std::move(c));
    }
    return conditions;
}

bool SqliteDesktopStateStore::resolve_vault_sync_condition(
    const QString &condition_id, qint64 resolved_at, QString *error)
{
    return resolve_vault_sync_conditions(QStringList { condition_id }, resolved_at, error);
}

// Marks the conditions resolved in one transaction. Blank and repeated ids are dropped first, and
// an id that is unknown or already resolved changes nothing and is not an error.
bool SqliteDesktopStateStore::resolve_vault_sync_conditions(
    const QStringList &condition_ids, qint64 resolved_at, QString *error)
{
    QStringList ids;
    for (const QString &id : condition_ids) {
        const QString trimmed = id.trimmed();
        if (!trimmed.isEmpty() && !ids.contains(trimmed))
            ids.append(trimmed);
    }
    if (ids.isEmpty()) {
        clear_error(error);
        return true;
    }
    QSqlDatabase database = d->connection();
    // Taken once, so that all the ids get the same time. A value below 1 is replaced because
    // storing 0 would leave the condition open.
    const qint64 stamp = resolved_at >= 1 ? resolved_at : now_seconds();
    return in_transaction(database, error, [&] {
        for (const QString &id : ids) {
            QSqlQuery query(database);
            // The test for resolved_at = 0 keeps the time of a condition resolved earlier. The one
            // named value :at fills both columns.
            query.prepare(QStringLiteral(
                "update vault_sync_conditions set resolved_at = :at, updated_at = :at where "
                "condition_id = :id and resolved_at = 0"));
            query.bindValue(QStringLiteral(":at"), QVariant::fromValue<qint64>(stamp));
            query.bindValue(QStringLiteral(":id"), id);
            if (!exec_query(query, error))
                return false;
        }
        return true;
    });
}

// Resolves whatever is still open for the root. It is a single statement, which SQLite applies
// wholly or not at all, so it needs no transaction around it.
bool SqliteDesktopStateStore::resolve_vault_sync_conditions_for_root(
    const QString &sync_root_id, qint64 resolved_at, QString *error)
{
    const QString root = sync_root_id.trimmed();
    // A blank root id matches no root and is answered as a success without a statement.
    if (root.isEmpty()) {
        clear_error(error);
        return true;
    }
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral("update vault_sync_conditions set resolved_at = :at, updated_at "
                                 "= :at where sync_root_id = :id and resolved_at = 0"));
    query.bindValue(QStringLiteral(":at"),
        QVariant::fromValue<qint64>(resolved_at >= 1 ? resolved_at : now_seconds()));
    query.bindValue(QStringLiteral(":id"), root);
    return exec_query(query, error);
}

} // namespace vorlen::desktop
