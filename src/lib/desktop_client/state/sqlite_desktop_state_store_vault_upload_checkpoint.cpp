/*
 * Reads and saves the durable checkpoints of one vault upload: its session token, its finalization
 * request, its block progress and its resume policy. A save takes the write lock, or a savepoint
 * inside an open write group, then loads the queue row joined to the resume row, checks that both
 * still belong to the caller's records, and updates exactly one resume row. Token, finalization
 * and progress saves commit only through a function handed to the caller's authorization callback;
 * a policy save commits by itself. The receipt is filled last, from the record in memory that
 * mirrors what was written, so a failed call leaves it at its defaults. All entry points must run
 * on the thread that owns the database connection.
 */
#include "desktop_client/transfers/desktop_transfer_secret_ref.h"
#include "desktop_client/transfers/desktop_upload_source.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/state/sqlite_desktop_state_store_p.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

namespace vorlen::desktop {

using namespace state_store;

namespace {

// Both hooks are process-wide and empty unless a test sets them, so each call site checks for an
// empty function first.
std::function<void(int)> g_checkpoint_busy_hook;
std::function<void()> g_checkpoint_read_hook;

// One mebibyte, the block size that normalize_legacy_vault_upload_geometry looks for; a record
// with any other chunk size is left alone there.
constexpr std::int64_t kLegacyVaultUploadChunkSize = 1048576;
// Thirty-two mebibytes. A 40 MiB file has 40 blocks at the legacy size and 2 at this one, so chunk
// size and chunk count have to change together.
constexpr std::int64_t kVaultUploadChunkSize = 33554432;
// Marks a token value that is a reference into the secure store. A token that neither starts with
// this nor is a sealed secret is refused before the database is touched.
constexpr const char *kUploadTokenRefPrefix = "vf_vault_upload_token:";

const QString kOwningThread
    = QStringLiteral("Vault checkpoints require their database's owning thread.");
// Reported when the join finds no row at all, that is when the queue row or the resume row is
// gone. A row that exists but differs from the caller's records gives kOwnershipChanged instead.
const QString kOwnershipUnavailable
    = QStringLiteral("Vault upload checkpoint ownership is unavailable.");
const QString kOwnershipChanged = QStringLiteral("Vault upload checkpoint ownership changed.");
const QString kSourceBindingChanged
    = QStringLiteral("Vault upload checkpoint source binding changed.");
const QString kIdentityOrGeometryChanged
    = QStringLiteral("Vault upload checkpoint identity or geometry changed.");
const QString kCheckpointInputIncomplete
    = QStringLiteral("Vault upload checkpoint input is incomplete.");
const QString kTokenCustodyMissing
    = QStringLiteral("Vault token publication requires durable cleanup custody.");
const QString kFinalizeRequestOwned
    = QStringLiteral("Vault finalization checkpoint already owns a different request.");
const QString kCheckpointCommitFailed
    = QStringLiteral("Vault upload checkpoint authorization or commit failed.");
const QString kProgressAuthorizationUnavailable
    = QStringLiteral("Vault progress commit authorization is unavailable.");
const QString kProgressChanged
    = QStringLiteral("Vault upload progress ownership or geometry changed.");
const QString kProgressCommitFailed
    = QStringLiteral("Vault progress authorization or commit failed.");
const QString kCheckpointRowUnchanged
    = QStringLiteral("Vault upload checkpoint update changed no row.");

// Read by position through SQLite's own API: every checkpoint, policy save and read-back runs it,
// and QtSql built a record of its forty named columns on each run, which cost more than the
// query itself.
constexpr char kBindingSql[] = R"sql(select
  q.product as q_product, q.direction as q_direction, q.state as q_state,
  q.workspace_id as q_workspace, q.transfer_id as q_transfer, q.resume_id as q_resume,
  q.secret_ref as q_secret, q.created_at as q_created,
  r.direction, r.workspace_id, r.vault_id, r.parent_object_id, r.search_scope_object_id,
  r.scope_object_id, r.local_path, r.upload_file_key_ref, r.authorization_generation,
  r.public_vault_intake_upload, r.upload_format_version, r.source_identity_json,
  r.upload_prepare_token_ref, r.finalize_upload_request_json, r.object_id,
  r.metadata_generation, r.object_version, r.file_size, r.file_last_modified_ms, r.chunk_size,
  r.chunk_count, r.prepared, r.bytes_done, r.chunks_done, r.bytes_total,
  r.public_vault_intake_url, r.public_vault_intake_api_base_url, r.vault_intake_public_key_b64,
  r.sender_note_ref, r.access_code_ref, r.resume_eligible, r.auto_resume, r.last_error
from transfer_queue q join vault_resume_transfers r on r.transfer_id = ?1
where q.queue_id = ?2)sql";

// The binding's columns in the order of its select list.
namespace binding_column {
// Values are zero-based positions in the select list of kBindingSql. The assertion below compares
// only the number of columns, so two swapped names would still compile and read each other's data:
// change the list and this enum in the same order.
enum Column : int {
    q_product, q_direction, q_state, q_workspace, q_transfer, q_resume, q_secret, q_created,
    direction, workspace_id, vault_id, parent_object_id, search_scope_object_id, scope_object_id,
    local_path, upload_file_key_ref, authorization_generation, public_vault_intake_upload,
    upload_format_version, source_identity_json, upload_prepare_token_ref,
    finalize_upload_request_json, object_id, metadata_generation, object_version, file_size,
    file_last_modified_ms, chunk_size, chunk_count, prepared, bytes_done, chunks_done, bytes_total,
    public_vault_intake_url, public_vault_intake_api_base_url, vault_intake_public_key_b64,
    sender_note_ref, access_code_ref, resume_eligible, auto_resume, last_error,
    column_count
};
} // namespace binding_column
using BindingColumn = binding_column::Column;

// The statement has no comma outside its select list.
static_assert(comma_separated_count(kBindingSql) == binding_column::column_count);

// The two checkpoint updates, bound alike (`checkpoint_update::Parameter`) and run on every
// file. A finalization is saved only once every block is complete, so it carries the whole file's
// progress and the last block needs no checkpoint of its own.
constexpr char kTokenUpdateSql[]
    = "update vault_resume_transfers set upload_prepare_token_ref = ?1, source_identity_json = "
      "?2, object_id = ?3, prepared = 1, file_size = ?4, file_last_modified_ms = ?5, chunk_size = "
      "?6, chunk_count = ?7, bytes_total = ?4, updated_at = ?8 where transfer_id = ?9";
// ?4 is bound once and lands in file_size, bytes_total and bytes_done, and ?7 in both chunk_count
// and chunks_done, so the saved row reads as fully sent.
constexpr char kFinalizeUpdateSql[]
    = "update vault_resume_transfers set finalize_upload_request_json = ?1, source_identity_json "
      "= ?2, object_id = ?3, prepared = 1, file_size = ?4, file_last_modified_ms = ?5, chunk_size "
      "= ?6, chunk_count = ?7, bytes_total = ?4, bytes_done = ?4, chunks_done = ?7, updated_at = "
      "?8 where transfer_id = ?9";
// Both at once, for a run that saved no session before its only block went up.
constexpr char kSessionAndFinalizeUpdateSql[]
    = "update vault_resume_transfers set upload_prepare_token_ref = ?1, "
      "finalize_upload_request_json = ?10, source_identity_json = ?2, object_id = ?3, prepared = 1, "
      "file_size = ?4, file_last_modified_ms = ?5, chunk_size = ?6, chunk_count = ?7, "
      "bytes_total = ?4, bytes_done = ?4, chunks_done = ?7, updated_at = ?8 where transfer_id = ?9";
namespace checkpoint_update {
// The numbers are the ?N placeholders of the three updates above. The value slot holds the token
// whenever a token is saved and the finalization request otherwise; the finalize slot exists only
// in the combined update and must not be bound for the other two.
enum Parameter : int {
    value = 1, source = 2, object_id = 3, size = 4, modified = 5, chunk_size = 6, chunk_count = 7,
    updated = 8, transfer_id = 9, finalize = 10
};
} // namespace checkpoint_update

// Leaves the token and finalization columns out on purpose of scope: a progress save can never
// replace either of them.
const char *const kProgressSql
    = "update vault_resume_transfers set object_id = :object_id, prepared = :prepared, "
      "bytes_done = :bytes_done, bytes_total = :bytes_total, chunks_done = :chunks_done, "
      "chunk_count = :chunk_count, chunk_size = :chunk_size, source_identity_json = :source, "
      "file_size = :file_size, file_last_modified_ms = :modified, updated_at = :updated where "
      "transfer_id = :transfer_id";

// Touches only the policy columns and the update time, so geometry and progress stay as the last
// checkpoint left them.
const char *const kPolicySql
    = "update vault_resume_transfers set resume_eligible = :eligible, auto_resume = "
      ":auto_resume, last_error = :last_error, updated_at = :updated where transfer_id = "
      ":transfer_id";

// The queue row starts running in the same commit as its prepared session; a row paused or
// ended meanwhile keeps its state.
constexpr char kQueueRunningSql[]
    = "update transfer_queue set state = 'running', next_attempt_at = 0, updated_at = ?1 "
      "where queue_id = ?2 and state in ('queued', 'retrying')";

// The exists() form yields one row holding 0 or 1, so a missing reference shows up as the value 0
// rather than as an empty result.
constexpr char kCustodySql[]
    = "select exists(select 1 from secure_store_cleanup where secret_ref = ?1)";

// An immediate transaction that is rolled back on every exit that did not commit. Inside an
// open write group (a grouped write's, or the caller's own) it is a savepoint of that group's
// transaction instead, and its commit is the group's.
class ImmediateTransaction
{
public:
    // The nesting mode is fixed here for the object's whole life, so the write group must not be
    // opened or closed while this object exists; otherwise the end of the transaction would use
    // the wrong statement.
    ImmediateTransaction(QSqlDatabase database, bool in_group)
        : database_(std::move(database))
        , nested_(in_group)
    {
    }
    // This is what lets the save methods return early at any failed check without undoing anything
    // themselves.
    ~ImmediateTransaction()
    {
        // Nothing to undo when begin never succeeded or the commit already went through.
        if (!active_ || committed_)
            return;
        if (!nested_) {
            database_.rollback();
            return;
        }
        // Rolling back to a savepoint undoes its changes but keeps the savepoint open, so it must
        // be released as well or it would stay on the group's stack. Errors go to a throwaway
        // string so the message that caused the exit survives.
        QString ignored;
        (void)exec_kept_statement(database_, QStringLiteral("rollback to vault_checkpoint"), &ignored);
        (void)exec_kept_statement(database_, QStringLiteral("release vault_checkpoint"), &ignored);
    }
    ImmediateTransaction(const ImmediateTransaction &) = delete;
    ImmediateTransaction &operator=(const ImmediateTransaction &) = delete;

    bool nested() const { return nested_; }
    // The prepared statement is used only for an outer transaction; a nested one opens its
    // savepoint and leaves the statement alone.
    bool begin(QSqlQuery &statement, QString *error)
    {
        // busy_ stays false on this path, so a savepoint that fails is not tried again by
        // begin_checkpoint_transaction.
        if (nested_) {
            active_ = exec_kept_statement(database_, QStringLiteral("savepoint vault_checkpoint"), error);
            return active_;
        }
        active_ = exec_query(statement, error);
        // Read while the query still carries this run's error; the finish() after it releases the
        // statement so that the next attempt can run it again.
        busy_ = !active_ && sql_error_is_busy(statement);
        statement.finish();
        return active_;
    }
    // The last begin found the write lock held past the busy timeout; nothing was written.
    bool busy() const { return busy_; }
    // Commits once; a failed commit stays uncommitted so the destructor rolls it back.
    bool commit(QString *error)
    {
        // A second commit, or one without a successful begin, reports failure and leaves the error
        // text untouched.
        if (!active_ || committed_)
            return false;
        // Releasing the savepoint only folds the changes into the group's transaction. They become
        // durable when the group commits and are lost if the group rolls back.
        const bool done = nested_
            ? exec_kept_statement(database_, QStringLiteral("release vault_checkpoint"), error)
            : database_.commit();
        if (!done) {
            // The nested path already passed the error string to its statement, so only the outer
            // commit has to fetch the connection's error here.
            if (!nested_)
                set_error(error, sql_error_text(database_));
            return false;
        }
        // Set only after success, because the destructor decides by this flag whether to roll
        // back.
        committed_ = true;
        return true;
    }

private:
    QSqlDatabase database_;
    bool nested_ = false;
    bool active_ = false;
    // Describes the latest outer begin only; each new attempt overwrites it.
    bool busy_ = false;
    bool committed_ = false;
};

// An upload cannot go on without its token or finalize checkpoint. Under load the write lock
// passes from writer to writer (the runtime thread's rows, the other lanes' commits, the
// clean-up queue) and a begin polling for it can lose the race past one busy timeout without
// any writer holding it that long: such a begin waits again, a bounded number of times.
bool begin_checkpoint_transaction(
    ImmediateTransaction &transaction, QSqlQuery &begin, int attempts, QString *error)
{
    // Attempts count from one. With a limit of 3 the lock is tried at most three times, and the
    // busy hook sees 1, 2 and 3, including the try after which the loop gives up.
    for (int attempt = 1;; ++attempt) {
        // The group that holds the lock is this one: nothing to wait for.
        if (!transaction.nested())
            yield_to_priority_writer(busy_timeout_ms());
        // Each failed try passes the same error string, so after the last one it holds the reason
        // of the latest failure.
        if (transaction.begin(begin, error))
            return true;
        // Only a held lock is worth waiting for. Any other failure, such as a broken connection,
        // would fail again, so it is returned at once.
        if (!transaction.busy())
            return false;
        run_vault_checkpoint_busy_hook(attempt);
        if (attempt >= attempts)
            return false;
    }
}

// Hands the caller's callback a commit function that works once and only while the
// transaction is still this call's; a copy kept past the call commits nothing.
bool run_authorized_commit(const SqliteDesktopStateStore::VaultCheckpointAuthorization &authorize,
    ImmediateTransaction &transaction)
{
    // Held by a shared pointer because the callback may keep a copy of the commit function. Such a
    // copy finds the open flag false and returns before it reaches the transaction reference,
    // which would be dangling by then.
    auto state = std::make_shared<std::pair<bool, bool>>(true, false); // open, committed
    const std::function<bool()> commit = [state, &transaction]() {
        if (!state->first)
            return false;
        // Closed before the commit runs, so a second call does nothing even when the first commit
        // failed.
        state->first = false;
        // The commit's own error text is dropped here; the callers put their general commit
        // message in the error string.
        state->second = transaction.commit(nullptr);
        return state->second;
    };
    const bool authorized = authorize(commit);
    state->first = false;
    // Success needs both the callback's consent and a commit that took effect. A callback that
    // returns true without calling the function counts as a failure, and the transaction is then
    // rolled back when it goes out of scope.
    return authorized && state->second;
}

// As QtSql read them: NULL as the empty text and as 0, a number as its decimal text.
QString column_text(const KeptSqliteStatement &row, BindingColumn column)
{
    return row.text(column);
}
std::int64_t column_int(const KeptSqliteStatement &row, BindingColumn column)
{
    return row.integer(column);
}

// Rounds up and never returns less than one, so an empty file still has one block. With 33554432
// as chunk size, sizes 0 and 33554432 give 1 and size 33554433 gives 2. The remainder test avoids
// adding to size, which could overflow near the top of the range. chunk_size must not be zero:
// callers check that first or pass a constant.
std::int64_t expected_chunk_count(std::int64_t size, std::int64_t chunk_size)
{
    return std::max<std::int64_t>(1, size / chunk_size + (size % chunk_size != 0 ? 1 : 0));
}

// While this holds, a zero in the geometry is read as not yet known; once anything was prepared or
// sent, a zero must match like any other value.
bool is_fresh(const DesktopVaultResumeRecord &record)
{
    return !record.prepared && record.bytes_done == 0 && record.chunks_done == 0;
}

// The order of the arguments matters. An empty expected identity places no demand and accepts
// anything, while an empty or unreadable actual identity fails against an expected one that is
// set.
bool vault_upload_identity_matches(const QString &expected, const QString &actual)
{
    if (expected.isEmpty())
        return true;
    const auto a = desktop_upload_source_identity_from_json(expected);
    const auto b = desktop_upload_source_identity_from_json(actual);
    return a && b && desktop_upload_source_identity_matches(*a, *b);
}

// The ownership checks compare the row's texts where they lie: every checkpoint and
// completion runs them, and a QString of each column cost more than the comparisons.
bool queue_owns(const KeptSqliteStatement &row, const DesktopVaultResumeRecord &r,
    const DesktopTransferQueueRecord &q)
{
    // The caller's own queue record is tested before the row, so a download or another product's
    // record is refused whatever the row holds.
    if (q.product != DesktopTransferQueueProduct::vault
        || q.direction != DesktopTransferQueueDirection::upload)
        return false;
    if (!row.text_is(binding_column::q_product, u"vault") || !row.text_is(binding_column::q_direction, u"upload")
        || !row.text_is(binding_column::q_workspace, r.workspace_id)
        || !row.text_is(binding_column::q_secret, q.secret_ref))
        return false;
    // The id may sit in the transfer column, the resume column or both. One of them has to carry
    // it, and the other has to be the same or empty: T1 with an empty partner passes, T1 next to
    // T2 does not.
    const bool transfer_is = row.text_is(binding_column::q_transfer, r.transfer_id);
    const bool resume_is = row.text_is(binding_column::q_resume, r.transfer_id);
    if (!transfer_is && !resume_is)
        return false;
    if ((!transfer_is && !row.text_is(binding_column::q_transfer, u""))
        || (!resume_is && !row.text_is(binding_column::q_resume, u"")))
        return false;
    // Zero means the caller does not know the creation time. When it is known, a queue row made
    // again under the same queue id with another time is not taken for the old one.
    if (q.created_at != 0 && column_int(row, binding_column::q_created) != q.created_at)
        return false;
    // A paused row still counts as owned, so its checkpoint can be read and saved; a row in a
    // state outside these three is refused.
    return row.text_is(binding_column::q_state, u"running") || row.text_is(binding_column::q_state, u"queued")
        || row.text_is(binding_column::q_state, u"paused");
}

// Compares what stays fixed over an upload: its ids, paths, key references and versions. Source
// identity, object id, geometry, progress and policy are left out because the saves change them;
// they are checked later or handed back to the caller.
bool resume_row_owned(const KeptSqliteStatement &row, const DesktopVaultResumeRecord &r)
{
    // An empty file key reference is refused even when the row's is empty too, so two unset values
    // never count as a match.
    if (r.direction != vault::VaultTransferDirection::upload
        || !row.text_is(binding_column::direction, u"upload") || r.upload_file_key_ref.isEmpty())
        return false;
    // The pairs hold references into the caller's record, not copies, so this table must not
    // outlive the call.
    const std::pair<BindingColumn, const QString &> texts[] = {
        { binding_column::workspace_id, r.workspace_id },
        { binding_column::vault_id, r.vault_id },
        { binding_column::local_path, r.local_path },
        { binding_column::parent_object_id, r.parent_object_id },
        { binding_column::search_scope_object_id, r.search_scope_object_id },
        { binding_column::scope_object_id, r.scope_object_id },
        { binding_column::upload_file_key_ref, r.upload_file_key_ref },
        { binding_column::vault_intake_public_key_b64, r.vault_intake_public_key_b64 },
        { binding_column::sender_note_ref, r.sender_note_ref },
        { binding_column::access_code_ref, r.access_code_ref },
        { binding_column::authorization_generation, r.authorization_generation },
    };
    for (const auto &[column, value] : texts) {
        if (!row.text_is(column, value))
            return false;
    }
    // Both URLs go through url_text_or_null before the comparison, so the record's URL objects are
    // compared as text with the columns.
    return row.text_is(binding_column::public_vault_intake_url, url_text_or_null(r.public_vault_intake_url))
        && row.text_is(binding_column::public_vault_intake_api_base_url,
            url_text_or_null(r.public_vault_intake_api_base_url))
        && column_int(row, binding_column::public_vault_intake_upload) == (r.public_vault_intake_upload ? 1 : 0)
        && column_int(row, binding_column::upload_format_version) == r.upload_format_version
        && column_int(row, binding_column::metadata_generation) == r.metadata_generation
        && column_int(row, binding_column::object_version) == r.object_version;
}

// Returns the caller's record with the changeable columns replaced by the row's values. It opens
// no transaction itself: the saves call it under the write lock so that nothing can change between
// this check and their update, while the plain read relies on one select seeing one state. The
// connection's thread must have been checked before.
std::optional<DesktopVaultResumeRecord> load_vault_checkpoint_binding(
    SqliteDesktopStateStorePrivate *store, const DesktopVaultResumeRecord &r,
    const DesktopTransferQueueRecord &q, QString *error)
{
    // Reset and unbound on every way out, so no reference or path stays bound between uses.
    KeptSqliteStatement statement(store, kBindingSql);
    // The binding matched its ids as bytes, so an unset id looks for the empty text, not NULL.
    statement.bind(1, empty_if_null(r.transfer_id));
    // The first parameter picks the resume row and the second the queue row. The join does not tie
    // the two together by itself; queue_owns does that by comparing the queue row's ids with the
    // transfer id.
    statement.bind(2, empty_if_null(q.queue_id));
    if (!statement.next_row(error)) {
        // No row and a failed statement both end the loop, but only the first gets the ownership
        // message; a real SQL error keeps its own text.
        if (!statement.failed())
            set_error(error, kOwnershipUnavailable);
        return std::nullopt;
    }
    if (!queue_owns(statement, r, q) || !resume_row_owned(statement, r)) {
        set_error(error, kOwnershipChanged);
        return std::nullopt;
    }
    // Starting from the caller's record is enough for the fixed columns, because the ownership
    // checks have just shown them equal to the row's.
    DesktopVaultResumeRecord stored = r;
    stored.source_identity_json = column_text(statement, binding_column::source_identity_json);
    stored.object_id = column_text(statement, binding_column::object_id);
    stored.upload_prepare_token_ref = column_text(statement, binding_column::upload_prepare_token_ref);
    stored.finalize_upload_request_json = column_text(statement, binding_column::finalize_upload_request_json);
    stored.file_size = column_int(statement, binding_column::file_size);
    stored.file_last_modified_ms = column_int(statement, binding_column::file_last_modified_ms);
    stored.chunk_size = column_int(statement, binding_column::chunk_size);
    stored.chunk_count = static_cast<std::int32_t>(column_int(statement, binding_column::chunk_count));
    stored.prepared = column_int(statement, binding_column::prepared) != 0;
    stored.bytes_done = column_int(statement, binding_column::bytes_done);
    stored.chunks_done = static_cast<std::int32_t>(column_int(statement, binding_column::chunks_done));
    stored.bytes_total = column_int(statement, binding_column::bytes_total);
    stored.resume_eligible = column_int(statement, binding_column::resume_eligible) != 0;
    stored.auto_resume = column_int(statement, binding_column::auto_resume) != 0;
    stored.last_error = column_text(statement, binding_column::last_error);

    // Only two values that are both set can conflict. A caller that has no object id yet passes
    // against a row that has one and receives the stored id in the result.
    if ((!r.object_id.isEmpty() && !stored.object_id.isEmpty() && r.object_id != stored.object_id)
        || (!r.source_identity_json.isEmpty() && !stored.source_identity_json.isEmpty()
            && !vault_upload_identity_matches(r.source_identity_json,
                stored.source_identity_json))) {
        set_error(error, kSourceBindingChanged);
        return std::nullopt;
    }
    return stored;
}

// Uploads of the first format that sent nothing yet move to the current block size.
void normalize_legacy_vault_upload_geometry(DesktopVaultResumeRecord &record)
{
    // Each condition rules out an upload that already has something tied to its old block size: an
    // object, a token, a finalization request or sent data. The change is made in memory only and
    // reaches the row with the next update that writes the geometry. It is applied to the
    // expected, stored and desired records alike, since otherwise 1 MiB counts would be compared
    // with 32 MiB ones.
    if (record.direction != vault::VaultTransferDirection::upload
        || record.public_vault_intake_upload || record.upload_format_version != 1
        || record.prepared || !record.object_id.isEmpty()
        || !record.upload_prepare_token_ref.isEmpty()
        || !record.finalize_upload_request_json.isEmpty() || record.bytes_done != 0
        || record.chunks_done != 0 || record.chunk_size != kLegacyVaultUploadChunkSize)
        return;
    // The identity's size must agree with both stored sizes and with the old block count, or the
    // record stays as it is. For 41943040 bytes the old count must be 40; the new one is 1 full
    // block plus a remainder, so 2.
    const auto identity = desktop_upload_source_identity_from_json(record.source_identity_json);
    if (!identity || identity->size < 0 || identity->size != record.file_size
        || identity->size != record.bytes_total
        || record.chunk_count != expected_chunk_count(identity->size, kLegacyVaultUploadChunkSize))
        return;
    record.chunk_size = kVaultUploadChunkSize;
    record.chunk_count = static_cast<std::int32_t>(
        expected_chunk_count(identity->size, kVaultUploadChunkSize));
}

// The stored and expected geometry: equal to the snapshot's, or unset while nothing was sent.
bool geometry_fits(const DesktopVaultResumeRecord &record,
    const vault::VaultTransferSnapshot &snapshot, bool check_bytes_total)
{
    const bool fresh = is_fresh(record);
    const std::int64_t size = snapshot.bytes_total;
    // Zero is also the true size of an empty file, so it is read as unset only while the record is
    // fresh and has no source identity that would state the size.
    const bool size_ok = record.file_size == size
        || (record.file_size == 0 && fresh && record.source_identity_json.isEmpty());
    // The total is checked for the stored record but not for the caller's, whose bytes_total may
    // be out of step without blocking the save.
    const bool total_ok
        = !check_bytes_total || record.bytes_total == 0 || record.bytes_total == size;
    // A fresh record with chunk size 0 fits a snapshot with 33554432. The same zero on a record
    // that is prepared or has progress is a mismatch.
    auto same_or_unset = [fresh](std::int64_t value, std::int64_t expected) {
        return value == expected || (value == 0 && fresh);
    };
    return size_ok && total_ok
        && same_or_unset(record.file_last_modified_ms, snapshot.file_last_modified_ms)
        && same_or_unset(record.chunk_size, snapshot.chunk_size)
        && same_or_unset(record.chunk_count, snapshot.chunks_total);
}

// The snapshot has to agree with the caller's record and with the stored row, because either may
// hold a value that the other lacks.
bool validate_vault_checkpoint_snapshot(const DesktopVaultResumeRecord &expected,
    const DesktopVaultResumeRecord &stored, const vault::VaultTransferSnapshot &snapshot,
    QString *error)
{
    const auto identity = desktop_upload_source_identity_from_json(snapshot.source_identity_json);
    const std::int64_t size = snapshot.bytes_total;
    // The order of the tests matters: the identity is known to exist before its size is read, and
    // the chunk size to be positive before it divides. For 41943040 bytes in blocks of 33554432
    // the snapshot must state exactly 2 chunks. Empty authorization generations, object ids and
    // source identities on the expected side place no demand, but the snapshot itself must name an
    // object.
    const bool ok = identity && snapshot.chunk_size > 0 && size >= 0 && size == identity->size
        && expected_chunk_count(size, snapshot.chunk_size) == snapshot.chunks_total
        && snapshot.transfer_id == expected.transfer_id
        && snapshot.workspace_id == expected.workspace_id
        && snapshot.vault_id == expected.vault_id && snapshot.local_path == expected.local_path
        && snapshot.direction == vault::VaultTransferDirection::upload
        && !snapshot.object_id.isEmpty()
        && (expected.authorization_generation.isEmpty()
            || snapshot.authorization_generation == expected.authorization_generation)
        && (expected.object_id.isEmpty() || expected.object_id == snapshot.object_id)
        && (stored.object_id.isEmpty() || stored.object_id == snapshot.object_id)
        && vault_upload_identity_matches(
            expected.source_identity_json, snapshot.source_identity_json)
        && vault_upload_identity_matches(stored.source_identity_json, snapshot.source_identity_json)
        && geometry_fits(stored, snapshot, true) && geometry_fits(expected, snapshot, false);
    if (!ok)
        set_error(error, kIdentityOrGeometryChanged);
    return ok;
}

// Both commits start alike: the write lock, then the binding of the caller's normalised record
// to the stored one, then the snapshot (when there is one) against both.
bool begin_bound_commit(ImmediateTransaction &transaction, SqliteDesktopStateStorePrivate *store,
    VaultCheckpointStatements &statements, const DesktopVaultResumeRecord &record,
    const DesktopTransferQueueRecord &queue_record, const vault::VaultTransferSnapshot *snapshot,
    DesktopVaultResumeRecord &expected, DesktopVaultResumeRecord &stored, QString *error,
    int begin_attempts = 1)
{
    // On a failure from here on the transaction is left to its destructor in the caller, so this
    // function never rolls back itself.
    if (!begin_checkpoint_transaction(transaction, statements.begin, begin_attempts, error))
        return false;
    // Normalised into a copy, since the caller's record is const and the later geometry checks
    // need it in the same block size as the stored row.
    expected = record;
    normalize_legacy_vault_upload_geometry(expected);
    auto binding = load_vault_checkpoint_binding(store, expected, queue_record, error);
    if (!binding)
        return false;
    stored = std::move(*binding);
    // The stored record needs the same step separately: it was filled from the row's own columns,
    // which may still hold the legacy geometry.
    normalize_legacy_vault_upload_geometry(stored);
    // Without a snapshot only the binding is verified here, and the caller must check geometry and
    // progress itself, as save_vault_upload_progress_impl does.
    return !snapshot || validate_vault_checkpoint_snapshot(expected, stored, *snapshot, error);
}

// Copies the fields a checkpoint can change, plus the policy. The values come from the record in
// memory, so a save must update that record to match its SQL before calling this. A null receipt
// means the caller does not want one.
void vault_checkpoint_receipt(
    const DesktopVaultResumeRecord &record, DesktopVaultUploadCheckpointReceipt *receipt)
{
    if (!receipt)
        return;
    receipt->source_identity_json = record.source_identity_json;
    receipt->object_id = record.object_id;
    receipt->upload_prepare_token_ref = record.upload_prepare_token_ref;
    receipt->finalize_upload_request_json = record.finalize_upload_request_json;
    receipt->file_size = record.file_size;
    receipt->file_last_modified_ms = record.file_last_modified_ms;
    receipt->bytes_total = record.bytes_total;
    receipt->chunk_size = record.chunk_size;
    receipt->chunk_count = record.chunk_count;
    receipt->prepared = record.prepared;
    receipt->bytes_done = record.bytes_done;
    receipt->chunks_done = record.chunks_done;
    receipt->resume_eligible = record.resume_eligible;
    receipt->auto_resume = record.auto_resume;
    receipt->last_error = record.last_error;
}

// Called on entry by the public methods, so that a failed save cannot leave an earlier call's
// receipt in place.
void reset_receipt(DesktopVaultUploadCheckpointReceipt *receipt)
{
    if (receipt)
        *receipt = DesktopVaultUploadCheckpointReceipt();
}

// Executes an update that must change exactly the one row.
bool exec_single_row_update(QSqlQuery &query, QString *error)
{
    // An update that runs but matches no row is a failure too; the caller then returns and its
    // transaction is rolled back.
    if (!query.exec() || query.numRowsAffected() != 1) {
        set_error(error, sql_error_text(query));
        return false;
    }
    return true;
}
bool run_single_row_update(KeptSqliteStatement &update, QString *error)
{
    if (!update.run(error))
        return false;
    if (update.changes() != 1) {
        // Changing no row is no error to SQLite, so this case needs a message of its own.
        set_error(error, kCheckpointRowUnchanged);
        return false;
    }
    return true;
}

} // namespace

namespace state_store {

void set_vault_checkpoint_busy_hook_for_testing(std::function<void(int attempt)> hook)
{
    g_checkpoint_busy_hook = std::move(hook);
}

// Called from the begin loop after each try that found the lock held, before the loop decides
// whether to go on.
void run_vault_checkpoint_busy_hook(int attempt)
{
    if (g_checkpoint_busy_hook)
        g_checkpoint_busy_hook(attempt);
}

// The hook runs at the start of read_vault_upload_checkpoint, after the receipt and error are
// reset and before the database is used.
void set_vault_checkpoint_read_hook_for_testing(std::function<void()> hook)
{
    g_checkpoint_read_hook = std::move(hook);
}

} // namespace state_store

// Prepares the requested statements on first use and keeps them for later calls. An empty list
// prepares nothing but still checks the owning thread, which is how the read paths use it. The
// result belongs to this store object; null means the error is set.
VaultCheckpointStatements *SqliteDesktopStateStorePrivate::vault_checkpoint_statements(
    std::initializer_list<VaultCheckpointStatement> needed, QString *error)
{
    if (!connection_usable_here()) {
        set_error(error, kOwningThread);
        return nullptr;
    }
    // Pairs each member with its SQL, so a request is a list of member pointers. A statement added
    // to the struct must be added here too, or asking for it would silently prepare nothing.
    static const std::pair<VaultCheckpointStatement, QString> texts[] = {
        { &VaultCheckpointStatements::begin, QStringLiteral("begin immediate transaction") },
        { &VaultCheckpointStatements::progress_update, QLatin1String(kProgressSql) },
        { &VaultCheckpointStatements::policy_update, QLatin1String(kPolicySql) },
    };
    if (!vault_checkpoint)
        vault_checkpoint = std::make_unique<VaultCheckpointStatements>();
    const QSqlDatabase database = connection();
    for (const auto &[member, sql] : texts) {
        QSqlQuery &query = (*vault_checkpoint).*member;
        // A prepared statement keeps its text; one that failed to prepare was cleared.
        if (!query.lastQuery().isEmpty()
            || std::find(needed.begin(), needed.end(), member) == needed.end())
            continue;
        // The members start out as default queries without this connection, so each is replaced by
        // one made on it before it is prepared.
        query = QSqlQuery(database);
        if (!query.prepare(sql)) {
            set_error(error, sql_error_text(query));
            // Emptied again so that its lastQuery() is empty and the next call tries to prepare it
            // anew instead of taking it for ready.
            query = QSqlQuery();
            return nullptr;
        }
    }
    return vault_checkpoint.get();
}

// Takes no write lock and does not normalise legacy geometry, so the receipt shows chunk size and
// count as the row holds them. A save on the same row may report the converted values.
bool SqliteDesktopStateStore::read_vault_upload_checkpoint(const DesktopVaultResumeRecord &record,
    const DesktopTransferQueueRecord &queue_record, DesktopVaultUploadCheckpointReceipt *receipt,
    QString *error) const
{
    reset_receipt(receipt);
    clear_error(error);
    if (g_checkpoint_read_hook)
        g_checkpoint_read_hook();
    // The statements are not used here; the call is made for its thread check, which has to come
    // before the select.
    VaultCheckpointStatements *statements
        = d->vault_checkpoint_statements({}, error);
    if (!statements)
        return false;
    const auto stored = load_vault_checkpoint_binding(d.get(), record, queue_record, error);
    if (!stored)
        return false;
    vault_checkpoint_receipt(*stored, receipt);
    return true;
}

// Saves the resume flags and the last error without an authorization callback: owning the rows is
// all that is required. Geometry is neither compared with a snapshot nor written.
bool SqliteDesktopStateStore::save_vault_upload_policy(const DesktopVaultResumeRecord &record,
    const DesktopTransferQueueRecord &queue_record, bool eligible, bool auto_resume,
    const QString &last_error, DesktopVaultUploadCheckpointReceipt *receipt, QString *error)
{
    reset_receipt(receipt);
    clear_error(error);
    VaultCheckpointStatements *statements = d->vault_checkpoint_statements(
        { &VaultCheckpointStatements::begin,
            &VaultCheckpointStatements::policy_update },
        error);
    if (!statements)
        return false;
    ImmediateTransaction transaction(d->connection(), d->write_group_open);
    // One direct try, without the waiting loop of the token and finalization saves, so a lock held
    // past the busy timeout makes this save fail.
    if (!transaction.begin(statements->begin, error))
        return false;
    auto stored = load_vault_checkpoint_binding(d.get(), record, queue_record, error);
    if (!stored)
        return false;
    // Most uploads end with the policy they began with: an unchanged row costs no durable commit.
    if (stored->resume_eligible == eligible && stored->auto_resume == auto_resume
        && stored->last_error == last_error) {
        // Returning here drops the transaction without a commit; it wrote nothing, so the rollback
        // only gives up the lock or the savepoint.
        vault_checkpoint_receipt(*stored, receipt);
        clear_error(error);
        return true;
    }
    {
        // The inner scope ends the use of the kept query before the commit below.
        FinishedQuery update(statements->policy_update);
        update->bindValue(QStringLiteral(":eligible"), eligible ? 1 : 0);
        update->bindValue(QStringLiteral(":auto_resume"), auto_resume ? 1 : 0);
        update->bindValue(QStringLiteral(":last_error"), last_error);
        update->bindValue(QStringLiteral(":updated"), QVariant::fromValue(now_seconds()));
        update->bindValue(QStringLiteral(":transfer_id"), record.transfer_id);
        if (!exec_single_row_update(*update, error))
            return false;
    }
    if (!transaction.commit(error))
        return false;
    // Brought in line with the update only after the commit, so the receipt never reports a policy
    // that was rolled back.
    stored->resume_eligible = eligible;
    stored->auto_resume = auto_resume;
    stored->last_error = last_error;
    vault_checkpoint_receipt(*stored, receipt);
    clear_error(error);
    return true;
}

// The cheap form of save_vault_upload_policy: it compares first without the write lock, so a call
// that changes nothing never waits for another writer.
bool SqliteDesktopStateStore::save_vault_upload_policy_if_changed(const DesktopVaultResumeRecord &record,
    const DesktopTransferQueueRecord &queue_record, bool eligible, bool auto_resume,
    const QString &last_error, DesktopVaultUploadCheckpointReceipt *receipt, QString *error)
{
    reset_receipt(receipt);
    clear_error(error);
    VaultCheckpointStatements *statements = d->vault_checkpoint_statements({}, error);
    if (!statements)
        return false;
    // One statement reads one snapshot of the rows; a change is read again under the lock.
    const auto stored = load_vault_checkpoint_binding(d.get(), record, queue_record, error);
    if (!stored)
        return false;
    // The full save loads the row again and compares again, because another writer may have
    // changed it since this read. If that writer already stored the same policy, the save ends
    // there without an update.
    if (stored->resume_eligible != eligible || stored->auto_resume != auto_resume
        || stored->last_error != last_error)
        return save_vault_upload_policy(record, queue_record, eligible, auto_resume, last_error, receipt, error);
    vault_checkpoint_receipt(*stored, receipt);
    clear_error(error);
    return true;
}

// Saves exactly one of the two values. The field picks which, and the shared method below does the
// work.
bool SqliteDesktopStateStore::save_vault_upload_checkpoint(const DesktopVaultResumeRecord &record,
    const DesktopTransferQueueRecord &queue_record, const vault::VaultTransferSnapshot &snapshot,
    DesktopVaultUploadCheckpointField field, const QString &value,
    const VaultCheckpointAuthorization &authorize, DesktopVaultUploadCheckpointReceipt *receipt,
    QString *error)
{
    const bool token = field == DesktopVaultUploadCheckpointField::UploadPrepareToken;
    // Fields other than these two and blank values are refused before any lock is taken.
    if ((!token && field != DesktopVaultUploadCheckpointField::FinalizeUploadRequest)
        || value.trimmed().isEmpty()) {
        reset_receipt(receipt);
        set_error(error, kCheckpointInputIncomplete);
        return false;
    }
    // The value not being saved is passed as an empty string, which the shared method reads as
    // absent.
    return save_vault_upload_checkpoint_values(record, queue_record, snapshot,
        token ? value : QString(), token ? QString() : value, authorize, receipt, error);
}

// Both values have to be present here. The shared method treats a blank one as absent, so without
// this check a blank finalization request would be saved as a token alone and still report
// success.
bool SqliteDesktopStateStore::save_vault_upload_session_and_finalize(
    const DesktopVaultResumeRecord &record, const DesktopTransferQueueRecord &queue_record,
    const vault::VaultTransferSnapshot &snapshot, const QString &sealed_token,
    const QString &finalize_request_json, const VaultCheckpointAuthorization &authorize,
    DesktopVaultUploadCheckpointReceipt *receipt, QString *error)
{
    // Only a sealed token: a secure-store reference would need its custody moved in this commit.
    if (!desktop_is_sealed_transfer_secret(sealed_token) || finalize_request_json.trimmed().isEmpty()) {
        reset_receipt(receipt);
        set_error(error, kCheckpointInputIncomplete);
        return false;
    }
    return save_vault_upload_checkpoint_values(record, queue_record, snapshot, sealed_token,
        finalize_request_json, authorize, receipt, error);
}

// The order inside the transaction is: bind to the rows, check custody and an earlier
// finalization, queue the replaced reference, update the resume row, start the queue row, end the
// new reference's custody, then commit through the callback. A failure at any step returns early
// and the whole transaction is undone.
bool SqliteDesktopStateStore::save_vault_upload_checkpoint_values(const DesktopVaultResumeRecord &record,
    const DesktopTransferQueueRecord &queue_record, const vault::VaultTransferSnapshot &snapshot,
    const QString &token_value, const QString &finalize_value,
    const VaultCheckpointAuthorization &authorize, DesktopVaultUploadCheckpointReceipt *receipt,
    QString *error)
{
    reset_receipt(receipt);
    clear_error(error);
    // Trimming only decides whether a value is present; what gets stored is the value as it was
    // passed in.
    const bool token = !token_value.trimmed().isEmpty();
    const bool finalize = !finalize_value.trimmed().isEmpty();
    // Without a callback nothing could ever commit, so an empty one is refused here rather than
    // after taking the lock.
    if (record.transfer_id.isEmpty() || queue_record.queue_id.isEmpty() || (!token && !finalize)
        || !authorize
        || (token && !token_value.startsWith(QLatin1String(kUploadTokenRefPrefix))
            && !desktop_is_sealed_transfer_secret(token_value))) {
        set_error(error, kCheckpointInputIncomplete);
        return false;
    }
    // Only the begin statement is needed, since the updates of this method run through
    // KeptSqliteStatement and not through the QtSql queries kept there.
    VaultCheckpointStatements *statements
        = d->vault_checkpoint_statements({ &VaultCheckpointStatements::begin }, error);
    if (!statements)
        return false;
    ImmediateTransaction transaction(d->connection(), d->write_group_open);
    DesktopVaultResumeRecord expected;
    DesktopVaultResumeRecord stored;
    // Progress is saved again by the next block; these two are not.
    if (!begin_bound_commit(transaction, d.get(), *statements, record, queue_record, &snapshot,
            expected, stored, error, kCheckpointBeginAttempts))
        return false;

    // A sealed token needs no custody: it is in no store but this row.
    const bool sealed = token && desktop_is_sealed_transfer_secret(token_value);
    // A new secure-store reference must already be listed for clean-up. If this save never
    // commits, that entry is what still points to the secret. A reference that the row already
    // holds is being saved again and needs no entry.
    if (token && !sealed && token_value != stored.upload_prepare_token_ref) {
        KeptSqliteStatement custody(d.get(), kCustodySql);
        custody.bind(1, token_value);
        const bool row = custody.next_row(error);
        if (custody.failed())
            return false;
        // Reads the single 0 or 1 of the exists() query.
        if (!row || custody.integer(0) == 0) {
            set_error(error, kTokenCustodyMissing);
            return false;
        }
    }
    // Saving the same request text again passes, so a repeated call is harmless. A different text
    // is refused, because the row may own only one finalization request and the first one stays.
    if (finalize && !stored.finalize_upload_request_json.isEmpty()
        && stored.finalize_upload_request_json != finalize_value) {
        set_error(error, kFinalizeRequestOwned);
        return false;
    }

    // The row's update trigger would queue the replaced reference as retired first, and a
    // queued reference keeps its reason: queue it with the rotation reason before the update.
    const QString previous = stored.upload_prepare_token_ref;
    // Three previous values need no clean-up: none at all, the reference being saved again, which
    // is still in use, and a sealed token, which lives in the row alone.
    if (token && !previous.isEmpty() && previous != token_value
        && !desktop_is_sealed_transfer_secret(previous)
        && !enqueue_secure_store_cleanup(
            { previous }, QStringLiteral("vault-token-rotation"), error))
        return false;

    {
        namespace p = checkpoint_update;
        // At least one of the two flags is true here, so the last choice is the finalization-only
        // update.
        KeptSqliteStatement update(d.get(),
            token && finalize ? kSessionAndFinalizeUpdateSql
                              : (token ? kTokenUpdateSql : kFinalizeUpdateSql));
        // In the combined update this slot takes the token, and the request goes to the extra
        // parameter bound below.
        update.bind(p::value, token ? token_value : finalize_value);
        // Identity and geometry come from the snapshot, which begin_bound_commit has just checked
        // against both the caller's record and the row.
        update.bind(p::source, snapshot.source_identity_json);
        update.bind(p::object_id, snapshot.object_id);
        update.bind(p::size, snapshot.bytes_total);
        update.bind(p::modified, snapshot.file_last_modified_ms);
        update.bind(p::chunk_size, snapshot.chunk_size);
        update.bind(p::chunk_count, snapshot.chunks_total);
        update.bind(p::updated, now_seconds());
        update.bind(p::transfer_id, record.transfer_id);
        if (token && finalize)
            update.bind(p::finalize, finalize_value);
        // The resume row was read under the same lock, so a count other than one means that the
        // update did not reach the row that was checked.
        if (!run_single_row_update(update, error))
            return false;
    }
    // The runtime owes no commit of its own for the queue row's start.
    if (token) {
        // Changing no row is fine here, unlike for the resume row: a queue row that is already
        // running or is paused does not match the update's state filter and is left alone.
        KeptSqliteStatement running(d.get(), kQueueRunningSql);
        running.bind(1, now_seconds());
        running.bind(2, queue_record.queue_id);
        if (!running.run(error))
            return false;
    }
    // The resume row owns the new reference from here on.
    if (token && !sealed && !finish_secure_store_cleanup(token_value, error))
        return false;

    // Comes last so that nothing after it can fail: once the callback has committed, only the
    // receipt is left to fill. A refusal undoes the resume row and the queue row together.
    if (!run_authorized_commit(authorize, transaction)) {
        // Keeps a more precise message if a step has already left one.
        if (error && error->isEmpty())
            *error = kCheckpointCommitFailed;
        return false;
    }
    if (token)
        stored.upload_prepare_token_ref = token_value;
    if (finalize)
        stored.finalize_upload_request_json = finalize_value;
    stored.source_identity_json = snapshot.source_identity_json;
    stored.object_id = snapshot.object_id;
    stored.file_size = snapshot.bytes_total;
    stored.bytes_total = snapshot.bytes_total;
    stored.file_last_modified_ms = snapshot.file_last_modified_ms;
    stored.chunk_size = snapshot.chunk_size;
    stored.chunk_count = snapshot.chunks_total;
    stored.prepared = true;
    // Mirrors the SQL: a finalization marks all bytes and chunks as done, while a token alone
    // keeps the progress that the row already had.
    if (finalize) {
        stored.bytes_done = snapshot.bytes_total;
        stored.chunks_done = snapshot.chunks_total;
    }
    vault_checkpoint_receipt(stored, receipt);
    clear_error(error);
    return true;
}

// Turns the snapshot into the desired record and leaves the merge and the checks to the method
// below. The caller's own record still goes along unchanged as the expected state.
bool SqliteDesktopStateStore::save_vault_upload_progress(const DesktopVaultResumeRecord &record,
    const DesktopTransferQueueRecord &queue_record, const vault::VaultTransferSnapshot &snapshot,
    const VaultCheckpointAuthorization &authorize, DesktopVaultUploadCheckpointReceipt *receipt,
    QString *error)
{
    DesktopVaultResumeRecord desired = record;
    desired.object_id = snapshot.object_id;
    desired.source_identity_json = snapshot.source_identity_json;
    // Only a wish at this point: the method below grants it when the row already holds a token, or
    // keeps it when the row is already prepared.
    desired.prepared = !snapshot.object_id.isEmpty();
    desired.file_size = snapshot.bytes_total;
    desired.bytes_total = snapshot.bytes_total;
    desired.file_last_modified_ms = snapshot.file_last_modified_ms;
    desired.chunk_size = snapshot.chunk_size;
    desired.chunk_count = snapshot.chunks_total;
    desired.bytes_done = snapshot.bytes_done;
    desired.chunks_done = snapshot.chunks_done;
    return save_vault_upload_progress_impl(
        record, queue_record, desired, &snapshot, authorize, receipt, error);
}

// Merges three views of the upload: the record the caller expected, the one it wants, and the
// stored row. The merged values are then checked against all three before they are written. The
// snapshot may be null; in that case the large condition below is the only check of geometry and
// progress.
bool SqliteDesktopStateStore::save_vault_upload_progress_impl(
    const DesktopVaultResumeRecord &expected_record,
    const DesktopTransferQueueRecord &queue_record,
    const DesktopVaultResumeRecord &desired_record, const vault::VaultTransferSnapshot *snapshot,
    const VaultCheckpointAuthorization &authorize, DesktopVaultUploadCheckpointReceipt *receipt,
    QString *error)
{
    reset_receipt(receipt);
    clear_error(error);
    if (!authorize) {
        set_error(error, kProgressAuthorizationUnavailable);
        return false;
    }
    VaultCheckpointStatements *statements = d->vault_checkpoint_statements(
        { &VaultCheckpointStatements::begin,
            &VaultCheckpointStatements::progress_update },
        error);
    if (!statements)
        return false;
    ImmediateTransaction transaction(d->connection(), d->write_group_open);
    DesktopVaultResumeRecord e;
    DesktopVaultResumeRecord s;
    // Uses the default of a single begin attempt. A missed progress save is made good by the next
    // one, so waiting longer for the lock is not worth it.
    if (!begin_bound_commit(transaction, d.get(), *statements, expected_record, queue_record,
            snapshot, e, s, error))
        return false;
    // The desired record is built from the caller's input and was not normalised with the other
    // two, so it is converted here before any comparison.
    DesktopVaultResumeRecord dr = desired_record;
    normalize_legacy_vault_upload_geometry(dr);

    // The stored row's values win; the caller's fill only what the row does not hold yet.
    const QString source = !s.source_identity_json.isEmpty() ? s.source_identity_json
        : !dr.source_identity_json.isEmpty()                 ? dr.source_identity_json
                                                             : e.source_identity_json;
    // An identity text that is set but cannot be read also ends up as no identity; the condition
    // below then refuses the save, because it demands an identity whenever the text is not empty.
    const auto identity = source.isEmpty() ? std::nullopt
                                           : desktop_upload_source_identity_from_json(source);
    // Here the expected record comes before the desired one, unlike for the source identity above.
    const QString object_id = !s.object_id.isEmpty() ? s.object_id
        : !e.object_id.isEmpty()                     ? e.object_id
                                                     : dr.object_id;
    // The size stated by the identity takes precedence; the stored size serves only while no
    // identity is known.
    const std::int64_t size = identity ? identity->size : s.file_size;
    const std::int64_t chunk_size = s.chunk_size > 0 ? s.chunk_size
        : dr.chunk_size > 0                          ? dr.chunk_size
                                                     : e.chunk_size;
    // -1: no expected count without a chunk size and a size.
    const std::int64_t expected_count
        = chunk_size > 0 && size >= 0 ? expected_chunk_count(size, chunk_size) : -1;
    // A count known to one of the records is taken as it is and checked afterwards. It is computed
    // only when none has one and the row is not prepared: 41943040 bytes in blocks of 33554432
    // give 2. The upper bound is there because the record keeps the count in 32 bits.
    std::int64_t chunk_count = 0;
    if (s.chunk_count > 0)
        chunk_count = s.chunk_count;
    else if (dr.chunk_count > 0)
        chunk_count = dr.chunk_count;
    else if (e.chunk_count > 0)
        chunk_count = e.chunk_count;
    else if (identity && !s.prepared && expected_count >= 0
        && expected_count <= std::numeric_limits<std::int32_t>::max())
        chunk_count = expected_count;
    const std::int64_t modified = s.file_last_modified_ms != 0 ? s.file_last_modified_ms
        : dr.file_last_modified_ms != 0                        ? dr.file_last_modified_ms
                                                               : e.file_last_modified_ms;
    // Once true in the row this never goes back to false. It turns true only when the identity,
    // object and geometry are complete and the row already holds the session token, so progress
    // saved before the token checkpoint leaves prepared at 0.
    const bool prepared = s.prepared
        || (dr.prepared && identity && chunk_size > 0 && !object_id.isEmpty()
            && expected_count == chunk_count && !s.upload_prepare_token_ref.isEmpty());

    // Only the first argument may be zero: zero_or(0, 5) passes and zero_or(5, 0) does not. The
    // value that may still be unknown therefore has to come first.
    auto zero_or = [](std::int64_t value, std::int64_t expected) {
        return value == 0 || value == expected;
    };
    // All tests run before the update, so a mismatch writes nothing. For 41943040 bytes in 2
    // blocks, progress of 33554432 bytes and 1 chunk passes, while 3 chunks or more bytes than the
    // file has are refused. While the chunk count is still 0, chunks_done must be 0 as well.
    const bool ok = dr.transfer_id == e.transfer_id && dr.workspace_id == e.workspace_id
        && dr.vault_id == e.vault_id && dr.local_path == e.local_path
        && dr.upload_file_key_ref == e.upload_file_key_ref
        && dr.authorization_generation == e.authorization_generation
        && dr.direction == vault::VaultTransferDirection::upload
        && (dr.object_id.isEmpty() || object_id.isEmpty() || dr.object_id == object_id)
        && (source.isEmpty() || identity)
        && (dr.source_identity_json.isEmpty()
            || (vault_upload_identity_matches(e.source_identity_json, dr.source_identity_json)
                && vault_upload_identity_matches(s.source_identity_json, dr.source_identity_json)))
        && (e.source_identity_json.isEmpty()
            || vault_upload_identity_matches(e.source_identity_json, source))
        && dr.bytes_total >= 0 && dr.file_size >= 0 && dr.chunk_size >= 0 && dr.chunk_count >= 0
        && dr.bytes_done >= 0 && dr.bytes_done <= size && dr.chunks_done >= 0
        && dr.chunks_done <= chunk_count
        && (chunk_size <= 0 || !identity || expected_count == chunk_count)
        && (dr.chunk_size == 0 || zero_or(s.chunk_size, dr.chunk_size))
        && (dr.chunk_count == 0 || zero_or(s.chunk_count, dr.chunk_count))
        && zero_or(e.chunk_size, chunk_size) && zero_or(e.chunk_count, chunk_count)
        && zero_or(e.file_last_modified_ms, modified) && zero_or(dr.bytes_total, size)
        && zero_or(s.file_size, size) && zero_or(e.file_size, size) && zero_or(dr.file_size, size)
        && (s.file_last_modified_ms == 0 || dr.file_last_modified_ms == 0
            || s.file_last_modified_ms == dr.file_last_modified_ms);
    if (!ok) {
        // One message covers every failed test above, so the text alone does not tell which value
        // differed.
        set_error(error, kProgressChanged);
        return false;
    }

    {
        FinishedQuery update(statements->progress_update);
        update->bindValue(QStringLiteral(":object_id"), object_id);
        update->bindValue(QStringLiteral(":prepared"), prepared ? 1 : 0);
        // Progress is taken from the desired record, while the other values bound here are the
        // merged ones.
        update->bindValue(QStringLiteral(":bytes_done"), QVariant::fromValue(dr.bytes_done));
        update->bindValue(QStringLiteral(":bytes_total"), QVariant::fromValue(size));
        update->bindValue(QStringLiteral(":chunks_done"), dr.chunks_done);
        update->bindValue(QStringLiteral(":chunk_count"), QVariant::fromValue(chunk_count));
        update->bindValue(QStringLiteral(":chunk_size"), QVariant::fromValue(chunk_size));
        update->bindValue(QStringLiteral(":source"), source);
        update->bindValue(QStringLiteral(":file_size"), QVariant::fromValue(size));
        update->bindValue(QStringLiteral(":modified"), QVariant::fromValue(modified));
        update->bindValue(QStringLiteral(":updated"), QVariant::fromValue(now_seconds()));
        // The condition above has shown this id equal to the desired record's, and the binding was
        // loaded with it.
        update->bindValue(QStringLiteral(":transfer_id"), e.transfer_id);
        if (!exec_single_row_update(*update, error))
            return false;
    }

    if (!run_authorized_commit(authorize, transaction)) {
        // Set without looking at the earlier text, unlike in the token and finalization save, so
        // callers see one message for a refusal and for a failed commit.
        set_error(error, kProgressCommitFailed);
        return false;
    }
    // The stored record is brought up to the values just committed. Its token, finalization
    // request and policy stay as loaded, since this update did not write them, and so reach the
    // receipt unchanged.
    s.source_identity_json = source;
    s.object_id = object_id;
    s.bytes_total = size;
    s.file_size = size;
    s.file_last_modified_ms = modified;
    s.chunk_size = chunk_size;
    // The narrowing loses nothing: the count came from a 32-bit field of one of the records or was
    // held to the 32-bit maximum when it was computed.
    s.chunk_count = static_cast<std::int32_t>(chunk_count);
    s.prepared = prepared;
    s.bytes_done = dr.bytes_done;
    s.chunks_done = dr.chunks_done;
    vault_checkpoint_receipt(s, receipt);
    clear_error(error);
    return true;
}

} // namespace vorlen::desktop
