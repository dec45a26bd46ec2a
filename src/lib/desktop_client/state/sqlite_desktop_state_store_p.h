#pragma once

// Private to the state store's own source files (and its tests).

#include "desktop_client/state/sqlite_desktop_state_store.h"

#include <QAnyStringView>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <unordered_map>
#include <vector>

class QUrl;
struct sqlite3;
struct sqlite3_stmt;

namespace vorlen::desktop {

// The clean-up queue's statements, prepared once per store object on its owning thread.
// The cloud staging pair shares the set so it follows the same thread rule.
struct SecureCleanupStatements
{
    QSqlQuery enqueue;
    QSqlQuery pending;
    QSqlQuery finish;
    QSqlQuery retry;
    QSqlQuery defer;
    QSqlQuery liveness;
    QSqlQuery count;
    QSqlQuery staging_save;
    QSqlQuery staging_read;
};

// A statement of SQLite's own API on a store's connection, finalized with the set that holds it
// (which goes before its connection closes).
class RawSqliteStatement
{
public:
    RawSqliteStatement() = default;
    ~RawSqliteStatement();
    RawSqliteStatement(const RawSqliteStatement &) = delete;
    RawSqliteStatement &operator=(const RawSqliteStatement &) = delete;
    sqlite3_stmt *get() const { return statement_; }
    sqlite3_stmt **out() { return &statement_; }
    void reset();

private:
    sqlite3_stmt *statement_ = nullptr;
};

// The vault upload checkpoint statements run through QtSql, each prepared on the owning thread
// when first needed. The binding read, the two checkpoint updates, the custody check and the
// queue row's start run on every file and are `KeptSqliteStatement`s instead.
struct VaultCheckpointStatements
{
    QSqlQuery begin;
    QSqlQuery progress_update;
    QSqlQuery policy_update;
};

// The grouped writes of one database file waiting for a commit (`write_grouped`).
struct GroupedWriters;

class SqliteDesktopStateStorePrivate
{
public:
    QString database_path;
    QString connection_name;
    QThread *owner_thread = nullptr;
    // The driver of a connection let go to no thread, until a thread takes it up again.
    QSqlDriver *released_driver = nullptr;
    // The connection's busy wait: its timeout and when the current wait began.
    int busy_timeout_ms = 0;
    std::chrono::steady_clock::time_point busy_began {};
    // How many write transactions of this process had ended at the current wait's last try.
    std::uint64_t busy_ends_seen = 0;
    // The others yield the write lock to this connection while it waits (`set_write_priority`).
    bool write_priority = false;
    // SQLite's automatic checkpoint size, run by the commit hook that replaces SQLite's own.
    int autocheckpoint_pages = 0;
    std::unique_ptr<SecureCleanupStatements> secure_cleanup;
    std::unique_ptr<VaultCheckpointStatements> vault_checkpoint;
    // Statements kept by their text (see `KeptStatement`); `in_use` while one is lent out.
    struct KeptByText
    {
        QSqlQuery query;
        bool in_use = false;
    };
    QHash<QString, std::shared_ptr<KeptByText>> kept_by_text;
    // The same for statements of SQLite's own API (see `KeptSqliteStatement`), by their text's
    // address.
    struct KeptSqlite
    {
        RawSqliteStatement statement;
        bool in_use = false;
    };
    std::unordered_map<const char *, std::shared_ptr<KeptSqlite>> kept_sqlite;
    // Open between `begin_write_group` and its commit or roll-back.
    bool write_group_open = false;
    // This database file's grouped writes, found on first use.
    GroupedWriters *grouped_writers = nullptr;
    // Set by a WAL truncation that another connection kept from completing, so `open` can
    // tell that failure from the others and try again.
    mutable bool wal_truncation_blocked = false;

    // The connection by name, never opened here: invalid on any thread but its owner.
    QSqlDatabase connection() const;
    // Whether the calling thread may use the connection and it is open: what a kept
    // statement set asks before it is prepared or handed out.
    bool connection_usable_here() const;
    // Finalizes the kept statements; they are prepared again on the next use.
    void drop_prepared_statements();
    // The clean-up statement set, prepared on first use; null with *error set when the
    // caller is not the owning thread or the connection is not open.
    SecureCleanupStatements *secure_cleanup_statements(QString *error);
    // The same for the vault upload checkpoint set, of which only the `needed` statements are
    // prepared here (once each per connection, kept while the connection passes from thread to
    // thread); with none needed it only checks the thread.
    using VaultCheckpointStatement = QSqlQuery VaultCheckpointStatements::*;
    VaultCheckpointStatements *vault_checkpoint_statements(
        std::initializer_list<VaultCheckpointStatement> needed, QString *error);
};

// Cached statements keep their bound values until the next bind; clearing them keeps request
// JSON and secret references from lingering between operations.
void finish_cached_query(QSqlQuery &query);

// Finishes a cached statement on every path out of the scope.
class FinishedQuery
{
public:
    explicit FinishedQuery(QSqlQuery &query)
        : query_(query)
    {
    }
    ~FinishedQuery() { finish_cached_query(query_); }
    FinishedQuery(const FinishedQuery &) = delete;
    FinishedQuery &operator=(const FinishedQuery &) = delete;
    QSqlQuery &operator*() { return query_; }
    QSqlQuery *operator->() { return &query_; }

private:
    QSqlQuery &query_;
};

// A statement kept by its text on a store's connection, prepared on its first use there and
// reset and unbound on the way out; where the connection is no store's, is used off its thread
// or the same text is already lent out, it is prepared for this use only. For statements run
// once per file or per row, whose prepare (triggers included) costs more than their run.
class KeptStatement
{
public:
    KeptStatement(const QSqlDatabase &database, const QString &sql);
    ~KeptStatement();
    KeptStatement(const KeptStatement &) = delete;
    KeptStatement &operator=(const KeptStatement &) = delete;
    // False with *error set when the statement could not be prepared.
    bool ready(QString *error) const;
    QSqlQuery &operator*() { return *query_; }
    QSqlQuery *operator->() { return query_; }

private:
    std::shared_ptr<SqliteDesktopStateStorePrivate::KeptByText> kept_;
    QSqlQuery own_;
    QSqlQuery *query_ = &own_;
    bool ready_ = false;
};

// A statement of SQLite's own API kept on a store's connection by the address of its text, a
// literal of the one place that runs it: prepared on its first use there, reset and unbound on
// the way out. For the statements run on every file, where QtSql's own work on each run (a record
// of the columns, a variant per value) cost more than SQLite's. Values bind by position, from 1;
// a null text binds NULL and a NULL column reads as a null text, as through QtSql. Used off the
// connection's thread or where it is closed, it is never prepared and `ready` says why; where the
// same text is already lent out, it is prepared for this use only.
class KeptSqliteStatement
{
public:
    KeptSqliteStatement(SqliteDesktopStateStorePrivate *store, const char *sql);
    KeptSqliteStatement(const QSqlDatabase &database, const char *sql);
    ~KeptSqliteStatement();
    KeptSqliteStatement(const KeptSqliteStatement &) = delete;
    KeptSqliteStatement &operator=(const KeptSqliteStatement &) = delete;
    // False with *error set when the statement could not be prepared.
    bool ready(QString *error) const;
    void bind(int index, const QString &text);
    void bind(int index, std::int64_t value);
    // True at the next row; false at the end, with *error cleared, or on a failure, with it set.
    bool next_row(QString *error);
    // Runs a statement that answers no rows; false with *error set on a failure.
    bool run(QString *error);
    // Whether it could not be prepared or its last step failed.
    [[nodiscard]] bool failed() const { return failed_; }
    // The rows the last `run` inserted, updated or deleted, not counting its triggers' rows.
    [[nodiscard]] int changes() const;
    [[nodiscard]] QString text(int column) const;
    // Whether the column reads as `value` would through `text`, without making a QString of it.
    [[nodiscard]] bool text_is(int column, QAnyStringView value) const;
    [[nodiscard]] std::int64_t integer(int column) const;
    [[nodiscard]] bool is_null(int column) const;

private:
    void prepare(SqliteDesktopStateStorePrivate *store, const QSqlDatabase &database, const char *sql);
    bool step_failed(QString *error);

    std::shared_ptr<SqliteDesktopStateStorePrivate::KeptSqlite> kept_;
    RawSqliteStatement own_;
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *statement_ = nullptr;
    QString error_;
    bool failed_ = false;
};

// Runs `sql` through a statement kept on the connection (savepoints and their ends, run per
// write, cost more to prepare than to run).
bool exec_kept_statement(const QSqlDatabase &database, const QString &sql, QString *error);

namespace state_store {

inline constexpr int kBusyTimeoutMs = 5000;

// The busy timeout of new connections; tests shorten it so lock contention fails fast.
int busy_timeout_ms();
void set_busy_timeout_ms_for_testing(int milliseconds);
// Runs `hook` on the waiting thread each time a statement finds the database busy, once the
// priority connection's try holds the others back and before the wait tries again or gives up.
// Set and cleared only while no connection is in use.
void set_busy_wait_hook_for_testing(std::function<void(int count)> hook);
// Makes every try of a busy wait wait this long for an end it can hear (0: the usual steps), so
// a test can tell a wait woken by another connection's commit from one that slept its step out.
void set_busy_fallback_step_us_for_testing(std::int64_t microseconds);
// Waits, at most `timeout_ms`, while the priority connection waits for the write lock: a lane's
// checkpoint calls it before its begin.
void yield_to_priority_writer(int timeout_ms);
// How long each try of the priority connection holds the others back (0: the usual 5 ms).
void set_priority_hold_us_for_testing(std::int64_t microseconds);
// Runs `hook` on the yielding thread, under the wait's lock, when a yield begins to wait.
void set_yield_hook_for_testing(std::function<void()> hook);
// Runs `hook` with the connection's name on the committing thread after each commit that wrote
// (each durable commit), so a test counts one connection's commits. Set and cleared only while
// no connection writes.
void set_write_commit_hook_for_testing(std::function<void(const QString &connection_name)> hook);
// Runs before each write group's commit on its thread: returning false fails the commit with
// `*error` and rolls the group back, as a commit the disk refused would.
void set_write_group_commit_hook_for_testing(std::function<bool(QString *error)> hook);
bool run_write_group_commit_hook(QString *error);
// Runs `hook` on the writing thread each time a grouped write joins its database's queue, with
// how many wait there now, so a test holds a leader until the others have joined.
void set_grouped_write_queued_hook_for_testing(std::function<void(std::size_t queued)> hook);
// At most this many grouped writes share one commit, so the leader's own wait stays bounded.
inline constexpr std::size_t kMaxGroupedWrites = 64;

// The migration lock file counts as stale only this long after its last refresh: far longer
// than the slowest migration (a version-2 scrub and vacuum of a large file), and its holder
// refreshes it every kMigrationLockRefreshMs while it migrates.
inline constexpr int kMigrationLockStaleMs = 15 * 60 * 1000;
inline constexpr int kMigrationLockRefreshMs = 30 * 1000;
// A lock file naming no holder and natively unlocked for this long was left by a holder
// killed before it wrote its id: far longer than QLockFile takes from creating it to locking it.
inline constexpr int kAbandonedMigrationLockMs = 1000;
// Tests shorten the refresh and run `hook` while the lock is held, before the migration.
void set_migration_lock_refresh_ms_for_testing(int milliseconds);
void set_migration_lock_hook_for_testing(std::function<void(const QString &lock_path)> hook);
void set_abandoned_migration_lock_ms_for_testing(int milliseconds);
// Runs `hook` each time an open compares a file's whole schema with the migrated ones.
void set_schema_verification_hook_for_testing(std::function<void(const QString &database_path)> hook);
// Runs before every compare-and-save of queue rows, outside its transaction: a test lets a
// rival connection write first, or fails the save with `*error` by returning false.
using CompareAndSaveHook = std::function<bool(const SqliteDesktopStateStore::TransferQueueRows &expected,
    const SqliteDesktopStateStore::TransferQueueRows &replacement, QString *error)>;
void set_compare_and_save_hook_for_testing(CompareAndSaveHook hook);
CompareAndSaveHook compare_and_save_hook();
// Runs `hook` inside a resume clean-up's transaction, after its first read.
void set_vault_resume_cleanup_hook_for_testing(std::function<void()> hook);
inline constexpr int kCheckpointBeginAttempts = kDesktopStateCheckpointBeginAttempts;
// Runs `hook` on the checkpoint's thread after each checkpoint begin (or publication row) that
// found the database busy, before it waits again or gives up.
void set_vault_checkpoint_busy_hook_for_testing(std::function<void(int attempt)> hook);
void run_vault_checkpoint_busy_hook(int attempt);
// Runs `hook` on the reading thread each time a checkpoint is read back.
void set_vault_checkpoint_read_hook_for_testing(std::function<void()> hook);
// True when the query failed only because another connection held the lock it needed.
bool sql_error_is_busy(const QSqlQuery &query);
// The connection's own SQLite handle; null when its driver is not SQLite's or it is closed.
sqlite3 *sqlite_handle(const QSqlDatabase &database);

QString sql_error_text(const QSqlQuery &query);
QString sql_error_text(const QSqlDatabase &database);

// How many items a text lists between its commas, so a statement's column list can be checked
// against the positions it is bound or read by at compile time.
constexpr int comma_separated_count(const char *text)
{
    int items = 1;
    for (; *text; ++text)
        items += *text == ',' ? 1 : 0;
    return items;
}

inline void clear_error(QString *error)
{
    if (error && !error->isEmpty())
        error->clear();
}
inline void set_error(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

std::int64_t now_seconds();
// The record's time when it is 1 or more, else now.
std::int64_t stamp_or_now(std::int64_t seconds);

QVariant null_text();
// The text, or an empty one where it is null: a null QString binds SQL NULL, which a text column
// that holds empty for unset would not match or refuses.
QString empty_if_null(const QString &text);
// An empty URL is stored as NULL, any other as its default text form.
QVariant url_or_null(const QUrl &url);
// The same as a text: a null text for an empty URL.
QString url_text_or_null(const QUrl &url);
QUrl url_from_column(const QVariant &value);
// The same for a text read as a null text where the column held NULL.
QUrl url_from_text(const QString &text);
// Region codes are stored and looked up trimmed and upper-cased.
QString canonical_vertical_code(const QString &code);

// Runs a prepared (or plain) query; on failure *error gets its text.
bool exec_query(QSqlQuery &query, QString *error);
bool exec_query(QSqlQuery &query, const QString &sql, QString *error);
// Commits; a failed commit is rolled back so no caller is left inside a transaction.
bool commit_or_rollback(QSqlDatabase &database, QString *error);
// Runs `body` (which sets *error when it fails) inside one deferred transaction: a failing body
// rolls every statement back, a succeeding one commits.
template<typename Body>
bool in_transaction(QSqlDatabase &database, QString *error, Body body)
{
    if (!database.transaction()) {
        set_error(error, sql_error_text(database));
        return false;
    }
    if (!body()) {
        database.rollback();
        return false;
    }
    return commit_or_rollback(database, error);
}

// Deletes a transfer's download segments, checkpoint and vault resume row, in that order.
bool delete_vault_resume_rows(QSqlDatabase &database, const QString &transfer_id, QString *error);
// The same for many transfers, one statement per table.
bool delete_vault_resume_rows(QSqlDatabase &database, const QStringList &transfer_ids, QString *error);
// The same, laying each removed row's stored secure-store references over its record in
// `records` (in the order of `transfer_ids`); a record with no stored row is left untouched.
bool delete_vault_resume_rows_reading_references(QSqlDatabase &database, const QStringList &transfer_ids,
    std::vector<DesktopVaultResumeRecord> *records, QString *error);
// Inside the caller's transaction: drops one key bundle entry, and the bundle with it when
// that was its last entry (then *removed_bundle_secret_ref is the bundle key's reference).
bool remove_vault_upload_key_bundle_entry_in_transaction(QSqlDatabase &database,
    const QString &bundle_id, const QString &transfer_id, QString *removed_bundle_secret_ref,
    QString *error);
// The same for many entries of one bundle, in one statement.
bool remove_vault_upload_key_bundle_entries_in_transaction(QSqlDatabase &database,
    const QString &bundle_id, const QStringList &transfer_ids, QString *removed_bundle_secret_ref,
    QString *error);
// `texts` as a JSON array, for a statement that takes a set of keys as one bound
// `json_each(?)` instead of a variable per key.
QString sql_json_text_array(const QStringList &texts);
// Vault Sync helpers shared by the roots-and-items and the tracking files.
DesktopVaultSyncItem vault_sync_item_from_query(const QSqlQuery &query);
// Every row a prepared item query selects; none, with the error, when it fails.
std::vector<DesktopVaultSyncItem> vault_sync_items_of_query(QSqlQuery &query, QString *error);
QString vault_sync_item_columns();
// Deletes the root's rows of `paths`, at most 400 per statement; with `require_each_row` a
// statement that deletes another count stops with *all_deleted false.
bool delete_vault_sync_item_paths(QSqlDatabase &database, const QString &root_id,
    const QStringList &paths, const QString &placeholder_stem, const QString &separator,
    bool require_each_row, bool *all_deleted, QString *error);
// Executes "rollback" and ignores its outcome.
void rollback_vault_sync_tracking_transaction(QSqlDatabase &database);
bool exec_statement(QSqlDatabase &database, const QString &sql, QString *error);

// Inside the caller's transaction: removes each distinct transfer's rows and collects the
// secure-store references they held.
bool remove_vault_resume_cleanup_in_transaction(const SqliteDesktopStateStore &store,
    QSqlDatabase &database, const std::vector<DesktopVaultResumeRecord> &records,
    std::vector<DesktopVaultResumeRecord> &removed, QStringList &secure_refs, QString *error,
    SqliteDesktopStateStore::ResumeReadBack read_back
    = SqliteDesktopStateStore::ResumeReadBack::whole_row);

} // namespace state_store

// The layout of the file: every table, index and trigger, from static tables only.
namespace state_schema {

struct ColumnUpgrade
{
    const char *table;
    const char *column;
    const char *declaration;
};
struct ColumnRename
{
    const char *old_name;
    const char *new_name;
};

// Added to files written before the column existed, in this order.
const std::vector<ColumnUpgrade> &column_upgrades();
// Old Vault Intake column names of `vault_resume_transfers` and their new names.
const std::vector<ColumnRename> &k_column_renames();

// "create table if not exists" of a table of the layout; empty for an unknown name.
QString create_table_sql(const QString &table);
// "create index if not exists" of an index of the layout; empty for an unknown name.
QString create_index_sql(const QString &index);
// The twenty tables and six indexes, in creation order.
QStringList table_names();
QStringList index_names();

// The relay resume rebuild: its temporary table and the copy into it.
QString relay_resume_migration_table_sql();
QString relay_resume_copy_sql();

// The nineteen clean-up triggers, in creation order.
std::vector<QString> secure_cleanup_trigger_sql();
QStringList secure_cleanup_trigger_names();

} // namespace state_schema

} // namespace vorlen::desktop
