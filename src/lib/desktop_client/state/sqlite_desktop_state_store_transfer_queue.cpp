/*
 * Persists the transfer queue in SQLite and gives callers atomic ways to change several rows at
 * once. Single saves and deletes open no transaction of their own, so the batch methods can call
 * them inside theirs. Batch changes that depend on stored rows take the write lock first, read and
 * compare, then write, so no other connection can change a row between check and write. Any
 * failing step rolls the whole batch back. Rows are keyed by trimmed queue id, and the column
 * order is shared by the select list, the row reader and the upsert parameters.
 */
#include "desktop_client/transfers/relay_share_url_scrub.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/state/sqlite_desktop_state_store_p.h"

#include <QSet>

namespace vorlen::desktop {

using namespace state_store;

namespace {

// The order matters: queue_record_from_row() reads these 19 columns by position, 0 to 18. Both
// readers append their own where or order clause to this text.
const char *const kSelectColumns
    = "select queue_id, product, direction, state, workspace_id, transfer_id, resume_id, "
      "display_name, batch_id, secret_ref, payload_json, user_paused, retry_count, "
      "next_attempt_at, safe_error_message, created_at, updated_at, completed_at, "
      "activity_cleared from transfer_queue";

// Saving the same transfer again from an older copy must not bring a cleared activity back;
// a queue id that now holds another transfer takes the new flag. Every transfer saves its row at
// each change of state, so it runs through SQLite's own API, bound by position in the order of
// its columns (`UpsertParameter`).
constexpr char kUpsertSql[]
    = "insert into transfer_queue(queue_id, product, direction, state, workspace_id, "
      "transfer_id, resume_id, display_name, batch_id, secret_ref, payload_json, user_paused, "
      "retry_count, next_attempt_at, safe_error_message, created_at, updated_at, completed_at, "
      "activity_cleared) values(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
      "?16, ?17, ?18, ?19) on conflict(queue_id) do update set "
      "product = excluded.product, direction = excluded.direction, state = excluded.state, "
      "workspace_id = excluded.workspace_id, transfer_id = excluded.transfer_id, resume_id = "
      "excluded.resume_id, display_name = excluded.display_name, batch_id = "
      "excluded.batch_id, secret_ref = excluded.secret_ref, payload_json = "
      "excluded.payload_json, user_paused = excluded.user_paused, retry_count = "
      "excluded.retry_count, next_attempt_at = excluded.next_attempt_at, safe_error_message = "
      "excluded.safe_error_message, updated_at = excluded.updated_at, completed_at = "
      "excluded.completed_at, activity_cleared = case when transfer_queue.product = "
      "excluded.product and transfer_queue.direction = excluded.direction and "
      "coalesce(transfer_queue.workspace_id, '') = coalesce(excluded.workspace_id, '') and "
      "coalesce(transfer_queue.transfer_id, '') = coalesce(excluded.transfer_id, '') and "
      "coalesce(transfer_queue.batch_id, '') = coalesce(excluded.batch_id, '') and "
      "coalesce(transfer_queue.secret_ref, '') = coalesce(excluded.secret_ref, '') then "
      "max(transfer_queue.activity_cleared, excluded.activity_cleared) else "
      "excluded.activity_cleared end";

namespace upsert {
// Numbers follow the ?1 to ?19 placeholders in kUpsertSql, starting at 1, so each is one above the
// index of the same column in kSelectColumns: state is 4 here and 3 there. A new column must be
// inserted at the same place in all three. The surrounding namespace keeps plain names such as
// state out of the rest of the code.
enum Parameter : int {
    queue_id = 1, product, direction, state, workspace_id, transfer_id, resume_id, display_name,
    batch_id, secret_ref, payload_json, user_paused, retry_count, next_attempt_at,
    safe_error_message, created_at, updated_at, completed_at, activity_cleared
};
} // namespace upsert

// Expects a query built from kSelectColumns and already positioned on a row. The positions below
// are the contract; the column names are not checked.
DesktopTransferQueueRecord queue_record_from_row(const QSqlQuery &query)
{
    DesktopTransferQueueRecord record;
    record.queue_id = query.value(0).toString();
    record.product = desktop_transfer_queue_product_from_string(query.value(1).toString());
    record.direction = desktop_transfer_queue_direction_from_string(query.value(2).toString());
    record.state = desktop_transfer_queue_state_from_string(query.value(3).toString());
    record.workspace_id = query.value(4).toString();
    record.transfer_id = query.value(5).toString();
    record.resume_id = query.value(6).toString();
    record.display_name = query.value(7).toString();
    record.batch_id = query.value(8).toString();
    record.secret_ref = query.value(9).toString();
    record.payload_json = query.value(10).toString();
    record.user_paused = query.value(11).toLongLong() != 0;
    record.retry_count = query.value(12).toInt();
    record.next_attempt_at = query.value(13).toLongLong();
    record.safe_error_message = query.value(14).toString();
    record.created_at = query.value(15).toLongLong();
    record.updated_at = query.value(16).toLongLong();
    record.completed_at = query.value(17).toLongLong();
    record.activity_cleared = query.value(18).toLongLong() != 0;
    return record;
}

// Takes SQLite's write lock at the start, where a plain begin would wait until the first write.
// Rows read afterwards therefore cannot be changed by another connection before the commit. SQLite
// does not nest transactions, so the connection must not already be in one.
bool begin_immediate(QSqlDatabase &database, QString *error)
{
    QSqlQuery query(database);
    return exec_query(query, QStringLiteral("begin immediate transaction"), error);
}

// Fails the operation: rolls back and leaves `message` as the error.
bool roll_back_with(QSqlDatabase &database, QString *error, const QString &message)
{
    // The result is always false, so a caller can undo the work and leave in a single return
    // statement.
    database.rollback();
    set_error(error, message);
    return false;
}

} // namespace

// Inserts the record, or updates the row that has the same trimmed queue id. It starts no
// transaction, which lets the batch methods below run it as one step of theirs.
bool SqliteDesktopStateStore::save_transfer_queue_record(const DesktopTransferQueueRecord &record,
                                                         QString *error)
{
    const QString queue_id = record.queue_id.trimmed();
    if (queue_id.isEmpty()) {
        set_error(error, QStringLiteral("Queue ID is required"));
        return false;
    }
    const bool relay = record.product == DesktopTransferQueueProduct::relay;
    namespace p = upsert;
    KeptSqliteStatement query(d.get(), kUpsertSql);
    query.bind(p::queue_id, queue_id);
    query.bind(p::product, desktop_transfer_queue_product_to_string(record.product));
    query.bind(p::direction, desktop_transfer_queue_direction_to_string(record.direction));
    query.bind(p::state, desktop_transfer_queue_state_to_string(record.state));
    // Text columns are written as text, never NULL, so empty and unset are one value.
    query.bind(p::workspace_id, empty_if_null(record.workspace_id));
    query.bind(p::transfer_id, empty_if_null(record.transfer_id));
    query.bind(p::resume_id, empty_if_null(record.resume_id));
    query.bind(p::display_name, empty_if_null(record.display_name));
    query.bind(p::batch_id, empty_if_null(record.batch_id));
    query.bind(p::secret_ref, empty_if_null(record.secret_ref));
    // A relay payload is stored as scrubbed_relay_queue_payload() returns it; payloads of other
    // products are stored as given. Since every save in this class goes through here, the batch
    // methods cannot bypass that step.
    query.bind(p::payload_json,
        empty_if_null(relay ? scrubbed_relay_queue_payload(record.payload_json) : record.payload_json));
    query.bind(p::user_paused, record.user_paused ? 1 : 0);
    query.bind(p::retry_count, record.retry_count);
    query.bind(p::next_attempt_at, record.next_attempt_at);
    query.bind(p::safe_error_message, empty_if_null(record.safe_error_message));
    // Used only when the row is first inserted. The update part of the upsert leaves created_at
    // alone, so later saves do not move a transfer in the listing order.
    query.bind(p::created_at, stamp_or_now(record.created_at));
    query.bind(p::updated_at, stamp_or_now(record.updated_at));
    query.bind(p::completed_at, record.completed_at);
    // While product, direction, workspace, transfer, batch and secret reference all match the
    // stored row, a save can set this flag but not unset it: stored 1 and saved 0 gives max(1, 0)
    // = 1. With a different transfer_id the same save stores 0. A changed resume_id or
    // display_name does not count as another transfer.
    query.bind(p::activity_cleared, record.activity_cleared ? 1 : 0);
    return query.run(error);
}

bool SqliteDesktopStateStore::save_transfer_queue_records(const TransferQueueRows &records,
                                                          QString *error)
{
    // No records is a success and opens no transaction; any old error text is cleared so that it
    // is not taken for a new one.
    if (records.empty()) {
        clear_error(error);
        return true;
    }
    QSqlDatabase database = d->connection();
    return in_transaction(database, error, [&] {
        for (const DesktopTransferQueueRecord &record : records) {
            // The first record that fails ends the loop, and the false result tells in_transaction
            // that the batch did not succeed.
            if (!save_transfer_queue_record(record, error))
                return false;
        }
        return true;
    });
}

// Passes an empty before_commit, which skips that step.
bool SqliteDesktopStateStore::compare_and_save_transfer_queue_records(
    const TransferQueueRows &expected, const TransferQueueRows &replacement, QString *error)
{
    return compare_and_save_transfer_queue_records_impl(expected, replacement, {}, error);
}

// Replaces rows only if the stored ones still equal what the caller last saw. All expected rows
// are checked before the first replacement is written. before_commit runs inside the same
// transaction, so what it writes on this connection is committed or undone together with the queue
// rows.
bool SqliteDesktopStateStore::compare_and_save_transfer_queue_records_impl(
    const TransferQueueRows &expected, const TransferQueueRows &replacement,
    const std::function<bool(QString *)> &before_commit, QString *error)
{
    // Only the sizes are compared. Each replacement is saved under its own queue id, so the caller
    // has to supply the replacements for the same rows it lists as expected.
    if (expected.empty() || expected.size() != replacement.size()) {
        set_error(error, QStringLiteral("Transfer queue control comparison is incomplete"));
        return false;
    }
    // The hook runs before the transaction begins, so its refusal can return directly with nothing
    // to roll back.
    if (const CompareAndSaveHook hook = compare_and_save_hook(); hook && !hook(expected, replacement, error))
        return false;
    QSqlDatabase database = d->connection();
    if (!begin_immediate(database, error))
        return false;
    for (const DesktopTransferQueueRecord &want : expected) {
        QString read_error;
        const auto stored = transfer_queue_record(want.queue_id, &read_error);
        // The two time stamps are compared in addition to the semantic comparison, so a row saved
        // again in the meantime counts as changed when only its stamp moved: expected updated_at
        // 100 against stored 105 fails. A row that has disappeared fails too.
        const bool still_equal = stored && read_error.isEmpty()
            && desktop_transfer_queue_record_semantically_equal(*stored, want)
            && stored->updated_at == want.updated_at && stored->completed_at == want.completed_at;
        if (!still_equal) {
            return roll_back_with(
                database, error,
                read_error.isEmpty()
                    ? QStringLiteral("Transfer queue changed while applying batch control")
                    : read_error);
        }
    }
    for (const DesktopTransferQueueRecord &record : replacement) {
        QString save_error;
        if (!save_transfer_queue_record(record, &save_error))
            return roll_back_with(database, error, save_error);
    }
    if (before_commit) {
        QString step_error;
        if (!before_commit(&step_error))
            return roll_back_with(database, error, step_error);
    }
    return commit_or_rollback(database, error);
}

// An absent row and a failed read both return nothing.
// compare_and_save_transfer_queue_records_impl() tells them apart by passing a fresh error string
// and checking whether it stayed empty.
std::optional<DesktopTransferQueueRecord>
SqliteDesktopStateStore::transfer_queue_record(const QString &queue_id, QString *error) const
{
    QSqlQuery query(d->connection());
    query.prepare(QLatin1String(kSelectColumns) + QStringLiteral(" where queue_id = :queue_id"));
    query.bindValue(QStringLiteral(":queue_id"), queue_id.trimmed());
    if (!exec_query(query, error) || !query.next())
        return std::nullopt;
    return queue_record_from_row(query);
}

SqliteDesktopStateStore::TransferQueueRows
SqliteDesktopStateStore::transfer_queue_records(QString *error) const
{
    TransferQueueRows records;
    QSqlQuery query(d->connection());
    // The rows are walked once from first to last, so Qt need not cache them for moving backwards.
    query.setForwardOnly(true);
    // rowid settles the order of rows created in the same second. An upsert that hits an existing
    // row keeps both its rowid and created_at, so saving a record again does not change its place.
    if (!exec_query(query,
                    QLatin1String(kSelectColumns)
                        + QStringLiteral(" order by created_at asc, rowid asc"),
                    error))
        return records;
    while (query.next())
        records.push_back(queue_record_from_row(query));
    return records;
}

// Deletes by trimmed id, matching how ids are saved. An id with no row is not an error.
bool SqliteDesktopStateStore::remove_transfer_queue_record(const QString &queue_id,
                                                           QString *error)
{
    KeptSqliteStatement query(d.get(), "delete from transfer_queue where queue_id = ?1");
    query.bind(1, queue_id.trimmed());
    return query.run(error);
}

// Removes many rows with one statement, so they go together without an explicit transaction. Blank
// ids are dropped, and a repeated id has no further effect.
bool SqliteDesktopStateStore::remove_transfer_queue_records(const QStringList &queue_ids, QString *error)
{
    QStringList ids;
    ids.reserve(queue_ids.size());
    for (const QString &id : queue_ids) {
        if (!id.trimmed().isEmpty())
            ids.append(id.trimmed());
    }
    if (ids.isEmpty()) {
        clear_error(error);
        return true;
    }
    // The ids travel as one JSON array that json_each turns into rows. The SQL text is therefore
    // the same for 2 ids or 2000, and the list does not run into SQLite's limit on bound
    // parameters.
    KeptSqliteStatement query(d.get(),
        "delete from transfer_queue where queue_id in (select value from json_each(?1))");
    query.bind(1, state_store::sql_json_text_array(ids));
    return query.run(error);
}

// Saves and removes in one transaction, so a reader on another connection sees either the old
// queue or the new one.
bool SqliteDesktopStateStore::save_and_remove_transfer_queue_records(
    const TransferQueueRows &records, const QStringList &removed_queue_ids, QString *error)
{
    // An id that is both saved and removed stays. Saving A and B while removing B and C writes A
    // and B and deletes only C.
    QSet<QString> saved;
    for (const DesktopTransferQueueRecord &record : records)
        saved.insert(record.queue_id.trimmed());
    QSqlDatabase database = d->connection();
    if (!begin_immediate(database, error))
        return false;
    for (const DesktopTransferQueueRecord &record : records) {
        QString save_error;
        if (!save_transfer_queue_record(record, &save_error))
            return roll_back_with(database, error, save_error);
    }
    for (const QString &queue_id : removed_queue_ids) {
        if (queue_id.trimmed().isEmpty() || saved.contains(queue_id.trimmed()))
            continue;
        QString remove_error;
        if (!remove_transfer_queue_record(queue_id, &remove_error))
            return roll_back_with(database, error, remove_error);
    }
    return commit_or_rollback(database, error);
}

// Removes those candidates whose stored row is unchanged and accepted by the predicate, or
// rewrites a row when retain supplies a replacement. The output lists are emptied at once and
// filled only after the commit, so after a failure they never report work that was rolled back.
bool SqliteDesktopStateStore::remove_transfer_queue_records_if(
    const TransferQueueRows &candidates, const TransferQueuePredicate &predicate,
    TransferQueueRows *removed, QString *error, const TransferQueueRetain &retain,
    TransferQueueRows *retained)
{
    if (removed)
        removed->clear();
    if (retained)
        retained->clear();
    QSqlDatabase database = d->connection();
    if (!begin_immediate(database, error))
        return false;
    // transfer_queue_records() returns an empty list both for an empty table and for a failed
    // query, so this separate string is what reveals the failure.
    QString read_error;
    // Both callables see this one snapshot for the whole pass.
    const TransferQueueRows stored_rows = transfer_queue_records(&read_error);
    if (!read_error.isEmpty())
        return roll_back_with(database, error, read_error);

    TransferQueueRows removed_rows;
    TransferQueueRows retained_rows;
    QSet<QString> handled;
    for (const DesktopTransferQueueRecord &candidate : candidates) {
        const auto stored = std::find_if(
            stored_rows.begin(), stored_rows.end(),
            [&](const DesktopTransferQueueRecord &row) { return row.queue_id == candidate.queue_id; });
        // Skips candidates that have vanished, were already handled or differ from the stored row.
        // An empty predicate accepts nothing, so forgetting it removes no rows.
        if (stored == stored_rows.end() || handled.contains(stored->queue_id)
            || !desktop_transfer_queue_record_semantically_equal(*stored, candidate)
            || !predicate || !predicate(*stored, stored_rows))
            continue;
        // Marked only after all checks pass. If a list holds a stale copy and a current copy of
        // one row, the stale one does not keep the current one from being handled.
        handled.insert(stored->queue_id);

        std::optional<DesktopTransferQueueRecord> kept;
        if (retain)
            kept = retain(*stored, stored_rows);
        if (kept) {
            QString save_error;
            // A replacement must keep the queue id. With another id the save would add or
            // overwrite a different row and leave the stored one in place, so the whole pass is
            // rolled back.
            if (kept->queue_id != stored->queue_id
                || !save_transfer_queue_record(*kept, &save_error)) {
                return roll_back_with(database, error,
                                      save_error.isEmpty()
                                          ? QStringLiteral("Retained transfer identity changed.")
                                          : save_error);
            }
            retained_rows.push_back(std::move(*kept));
            continue;
        }
        QString remove_error;
        if (!remove_transfer_queue_record(stored->queue_id, &remove_error))
            return roll_back_with(database, error, remove_error);
        removed_rows.push_back(*stored);
    }
    if (!commit_or_rollback(database, error))
        return false;
    if (removed)
        *removed = std::move(removed_rows);
    if (retained)
        *retained = std::move(retained_rows);
    return true;
}

} // namespace vorlen::desktop
