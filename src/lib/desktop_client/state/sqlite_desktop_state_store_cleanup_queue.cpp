/*
 * Keeps a durable queue of secure-store references awaiting deletion, and answers whether a
 * reference is still named by another table. Callers add references, read the due batch, then
 * finish, retry or defer each one; the deletion from the secure store itself does not happen here.
 * Every public method first obtains one shared set of prepared statements, built on first use and
 * tied to the thread that owns the database. Each use ends by finishing its query, so the
 * statement can be bound again and leaves no read cursor open on SQLite.
 */
#include "desktop_client/transfers/desktop_transfer_secret_ref.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/state/sqlite_desktop_state_store_p.h"

#include <QSqlError>
#include <QThread>

namespace vorlen::desktop {

using namespace state_store;

namespace {

// Must agree with the literal "limit 64" in the pending SQL. Raising only this constant still
// yields 64 rows, while lowering only this one drops the tail of the result.
constexpr int kPendingBatch = 64;

// A reference is in use while any owner row still names it. The reference is bound once
// and joined into every branch, so no placeholder repeats.
const char *const kLivenessSql = R"sql(with target(ref) as (select :secret_ref)
select exists(
  select 1 from transfer_queue, target where transfer_queue.secret_ref = target.ref and (
    state not in ('completed', 'cancelled')
    or (json_valid(payload_json) and (
      coalesce(json_extract(payload_json, '$.transport_mode'), '') = 'cloud_backed'
      or coalesce(json_extract(payload_json, '$.cloud_recipient_parent'), 0) = 1
      or coalesce(json_extract(payload_json, '$.cloud_parent_draft'), 0) = 1))
    or (not coalesce(json_valid(payload_json), 0) and substr(target.ref, 1, 6) = 'cloud-')
    or (state = 'completed' and substr(target.ref, 1, 16) = 'vf_relay_bundle:'))
  union all
  select 1 from transfer_queue, target where state not in ('completed', 'cancelled')
    and coalesce(json_extract(case when json_valid(payload_json) then payload_json else '{}'
      end, '$.single_link_secret_ref'), '') = target.ref
  union all
  select 1 from vault_upload_key_bundles, target where secret_ref = target.ref
  union all
  select 1 from vault_upload_key_bundle_entries, target
    where 'vf_vault_upload_bundle_key:' || bundle_id = target.ref
  union all
  select 1 from vault_resume_transfers, target where upload_file_key_ref = target.ref
    or upload_prepare_token_ref = target.ref or sender_note_ref = target.ref
    or access_code_ref = target.ref
  union all
  select 1 from vault_resume_transfers, target
    where substr(target.ref, 1, 27) = 'vf_vault_upload_bundle_key:'
    and substr(upload_file_key_ref, 1, length(target.ref) - 27 + 24)
      = 'vf_vault_upload_bundle:' || substr(target.ref, 28) || ':'
  union all
  select 1 from relay_resume_transfers, target where relay_session_token_ref = target.ref
    or local_encryption_key_ref = target.ref
  union all
  select 1 from active_session, target where secure_store_key = target.ref
  union all
  select 1 from settings, target where instr(value, target.ref) > 0
))sql";

// Pairs a query member with its SQL through a pointer to member, so one loop can prepare the whole
// set. A new statement needs both the member and a table entry, otherwise its query stays
// unprepared.
struct StatementText
{
    QSqlQuery SecureCleanupStatements::*member;
    const char *sql;
};

// Prepared in this order; the first that fails discards the set.
const StatementText kStatements[] = {
    { &SecureCleanupStatements::enqueue,
        "insert into secure_store_cleanup(secret_ref, reason, attempts, next_attempt_at, "
        "created_at) values(:secret_ref, :reason, 0, 0, :created_at) on conflict(secret_ref) do "
        "nothing" },
    { &SecureCleanupStatements::pending,
        "select secret_ref, reason, attempts, next_attempt_at from secure_store_cleanup where "
        "next_attempt_at <= :now order by next_attempt_at, created_at, secret_ref limit 64" },
    { &SecureCleanupStatements::finish,
        "delete from secure_store_cleanup where secret_ref = :secret_ref" },
    { &SecureCleanupStatements::retry,
        "update secure_store_cleanup set next_attempt_at = :now + min(300, (1 << min(attempts, "
        "8))), attempts = min(attempts + 1, 30) where secret_ref = :secret_ref" },
    { &SecureCleanupStatements::count, "select count(*) from secure_store_cleanup" },
    { &SecureCleanupStatements::defer,
        "update secure_store_cleanup set next_attempt_at = :now + 1 where secret_ref = "
        ":secret_ref" },
    { &SecureCleanupStatements::liveness, kLivenessSql },
    { &SecureCleanupStatements::staging_save,
        "insert into cloud_upload_staging(queue_id, segment_index, protected_value) select "
        "queue_id, :segment_index, :protected_value from transfer_queue where queue_id = "
        ":queue_id and secret_ref = :secret_ref and product = 'relay' and direction = 'send' and "
        "user_paused = 0 and state not in ('completed', 'cancelled', 'failed') on "
        "conflict(queue_id, segment_index) do update set protected_value = "
        "excluded.protected_value" },
    { &SecureCleanupStatements::staging_read,
        "select protected_value from cloud_upload_staging where queue_id = :queue_id and "
        "segment_index = :segment_index" },
};

// For statements that return no rows. Success means the SQL ran, not that a row matched:
// finishing, retrying or deferring an unknown reference also returns true.
bool run_and_reset(QSqlQuery &query, QString *error)
{
    const bool ok = exec_query(query, error);
    query.finish();
    return ok;
}

} // namespace

// Returns the cached set, or null with the error set. The pointer belongs to the store, so callers
// must not delete it. The set must be dropped before its connection is removed, because Qt expects
// no open queries on a connection at that point.
SecureCleanupStatements *SqliteDesktopStateStorePrivate::secure_cleanup_statements(QString *error)
{
    clear_error(error);
    // Checked ahead of the cache, so an already prepared set is not handed to another thread
    // either. A null owner_thread skips the check.
    if (owner_thread && QThread::currentThread() != owner_thread) {
        set_error(
            error, QStringLiteral("Secure-store cleanup requires its database's owning thread."));
        return nullptr;
    }
    if (secure_cleanup)
        return secure_cleanup.get();
    if (!QSqlDatabase::contains(connection_name) || !connection().isOpen()) {
        set_error(error, QStringLiteral("Secure-store cleanup database is unavailable."));
        return nullptr;
    }
    // Built in a local and moved into the member only after every prepare succeeds. A failure
    // leaves the cache empty, so the next call starts over and no caller sees a partly prepared
    // set.
    auto statements = std::make_unique<SecureCleanupStatements>();
    const QSqlDatabase database = connection();
    for (const StatementText &statement : kStatements) {
        QSqlQuery &query = (*statements).*(statement.member);
        query = QSqlQuery(database);
        // SQLite resolves tables and columns while preparing. One missing table, even one named
        // only by the liveness query, therefore makes every method here fail.
        if (!query.prepare(QLatin1String(statement.sql))) {
            set_error(error, sql_error_text(query));
            return nullptr;
        }
    }
    secure_cleanup = std::move(statements);
    return secure_cleanup.get();
}

// Adds references one by one without opening a transaction. If one fails, those before it stay
// queued unless the caller wraps the call in its own transaction. A reference already queued keeps
// its old reason, attempts and schedule, because the insert does nothing on conflict.
bool SqliteDesktopStateStore::enqueue_secure_store_cleanup(const QStringList &refs,
    const QString &reason, QString *error, bool outlast_busy_writers)
{
    SecureCleanupStatements *statements = d->secure_cleanup_statements(error);
    if (!statements)
        return false;
    const QString stored_reason
        = reason.trimmed().isEmpty() ? QStringLiteral("unspecified") : reason;
    for (const QString &ref : refs) {
        // Other strings are skipped silently, so a list with no transfer references still returns
        // true.
        if (!desktop_is_transfer_secret_ref(ref))
            continue;
        statements->enqueue.bindValue(QStringLiteral(":secret_ref"), ref);
        statements->enqueue.bindValue(QStringLiteral(":reason"), stored_reason);
        statements->enqueue.bindValue(
            QStringLiteral(":created_at"), QVariant::fromValue(now_seconds()));
        const int attempts = outlast_busy_writers ? kCheckpointBeginAttempts : 1;
        for (int attempt = 1;; ++attempt) {
            const bool ok = exec_query(statements->enqueue, error);
            // Classify the failure before finish(), which can clear the query's last error.
            const bool busy = !ok && sql_error_is_busy(statements->enqueue);
            statements->enqueue.finish();
            if (ok)
                break;
            if (!busy)
                return false;
            // Runs after every busy result, including the last one before giving up. Without
            // outlast_busy_writers that means one try, one hook call, then false.
            run_vault_checkpoint_busy_hook(attempt);
            if (attempt >= attempts)
                return false;
        }
    }
    // An earlier busy try may have left its text in error even though a later try succeeded.
    clear_error(error);
    return true;
}

// Reads due rows, oldest due time first, without claiming them. The same rows come back on the
// next call until they are finished, retried or deferred.
std::vector<DesktopSecureStoreCleanupIntent> SqliteDesktopStateStore::pending_secure_store_cleanup(
    std::int64_t now, QString *error) const
{
    std::vector<DesktopSecureStoreCleanupIntent> intents;
    SecureCleanupStatements *statements = d->secure_cleanup_statements(error);
    if (!statements)
        return intents;
    QSqlQuery &query = statements->pending;
    query.bindValue(QStringLiteral(":now"), QVariant::fromValue(now));
    if (!exec_query(query, error)) {
        query.finish();
        return intents;
    }
    while (query.next() && intents.size() < kPendingBatch) {
        DesktopSecureStoreCleanupIntent intent;
        intent.secret_ref = query.value(0).toString();
        intent.reason = query.value(1).toString();
        intent.attempts = query.value(2).toInt();
        intent.next_attempt_at = query.value(3).toLongLong();
        intents.push_back(std::move(intent));
    }
    // next() also returns false when stepping fails, so the error is tested after the loop. The
    // rows read so far are still returned; callers must check error to tell a short or empty batch
    // from a failure.
    if (query.lastError().isValid())
        set_error(error, sql_error_text(query));
    query.finish();
    return intents;
}

bool SqliteDesktopStateStore::finish_secure_store_cleanup(const QString &ref, QString *error)
{
    SecureCleanupStatements *statements = d->secure_cleanup_statements(error);
    if (!statements)
        return false;
    statements->finish.bindValue(QStringLiteral(":secret_ref"), ref);
    return run_and_reset(statements->finish, error);
}

// Backs off exponentially from the attempt count stored before the update: 0 attempts waits 1
// second, 3 waits 8, and 8 or more waits 256. The count itself stops at 30.
bool SqliteDesktopStateStore::retry_secure_store_cleanup(
    const QString &ref, std::int64_t now, QString *error)
{
    SecureCleanupStatements *statements = d->secure_cleanup_statements(error);
    if (!statements)
        return false;
    statements->retry.bindValue(QStringLiteral(":now"), QVariant::fromValue(now));
    statements->retry.bindValue(QStringLiteral(":secret_ref"), ref);
    return run_and_reset(statements->retry, error);
}

// Moves the row to one second after now and leaves attempts alone, so a deferral does not lengthen
// later backoff.
bool SqliteDesktopStateStore::defer_secure_store_cleanup(
    const QString &ref, std::int64_t now, QString *error)
{
    SecureCleanupStatements *statements = d->secure_cleanup_statements(error);
    if (!statements)
        return false;
    statements->defer.bindValue(QStringLiteral(":now"), QVariant::fromValue(now));
    statements->defer.bindValue(QStringLiteral(":secret_ref"), ref);
    return run_and_reset(statements->defer, error);
}

// Sets live to true before anything can fail, so a caller that ignores the result still keeps the
// secret. Some finished transfers count as owners too, such as cloud-backed ones. A bundle key
// ending in "b7" is live while an upload_file_key_ref starts with "vf_vault_upload_bundle:b7:";
// the closing colon keeps "b70" from matching. Settings are searched by substring, which leans
// towards live.
bool SqliteDesktopStateStore::secure_store_ref_is_live(
    const QString &ref, bool *live, QString *error) const
{
    SecureCleanupStatements *statements = d->secure_cleanup_statements(error);
    if (!live)
        return false;
    *live = true;
    if (!statements)
        return false;
    QSqlQuery &query = statements->liveness;
    query.bindValue(QStringLiteral(":secret_ref"), ref);
    if (!exec_query(query, error)) {
        query.finish();
        return false;
    }
    if (!query.next()) {
        set_error(error, sql_error_text(query));
        query.finish();
        return false;
    }
    *live = query.value(0).toLongLong() != 0;
    query.finish();
    return true;
}

// Counts every queued row, including those not yet due, so it can exceed the pending batch.
// Returns -1 on failure, which keeps an empty queue distinct from an error.
std::int32_t SqliteDesktopStateStore::secure_store_cleanup_count(QString *error) const
{
    SecureCleanupStatements *statements = d->secure_cleanup_statements(error);
    if (!statements)
        return -1;
    QSqlQuery &query = statements->count;
    if (!exec_query(query, error)) {
        query.finish();
        return -1;
    }
    if (!query.next()) {
        set_error(error, sql_error_text(query));
        query.finish();
        return -1;
    }
    const auto count = static_cast<std::int32_t>(query.value(0).toLongLong());
    query.finish();
    return count;
}

} // namespace vorlen::desktop
