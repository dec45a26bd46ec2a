/*
 * Persists the progress of vault downloads so that an interrupted one can resume. Each download
 * has a checkpoint row with its identity and completed count, plus segment rows holding a bitmap
 * of finished blocks and their authentication tags. The order of calls is begin, one
 * checkpoint_vault_download_block per finished block, then
 * mark_vault_download_resume_ready_to_commit; clear removes everything. Count and bitmap record
 * the same progress twice, and the readers and writers compare them before relying on either.
 * Writers that depend on stored state take the write lock before reading, and changes to both
 * tables are committed together.
 */
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/state/sqlite_desktop_state_store_p.h"

#include <QSqlError>

#include <algorithm>
#include <bit>

namespace vorlen::desktop {

using namespace state_store;

namespace {

// Rolls the transaction back at every exit that did not commit.
class SqliteTransactionGuard
{
public:
    // Takes over a transaction that has already been started; it does not begin one. Copies of a
    // QSqlDatabase refer to the same connection, so the rollback reaches the caller's transaction.
    explicit SqliteTransactionGuard(QSqlDatabase database)
        : database_(std::move(database))
    {
    }
    ~SqliteTransactionGuard()
    {
        if (!committed_)
            database_.rollback();
    }
    // With two copies, one could roll back what the other is still using or has committed.
    SqliteTransactionGuard(const SqliteTransactionGuard &) = delete;
    SqliteTransactionGuard &operator=(const SqliteTransactionGuard &) = delete;
    bool commit(QString *error)
    {
        // Set before the attempt because commit_or_rollback() deals with a failed commit itself.
        // The destructor must not roll back a second time.
        committed_ = true;
        return commit_or_rollback(database_, error);
    }

private:
    QSqlDatabase database_;
    bool committed_ = false;
};

// This message is for a segment row that is malformed in itself; the next one is for well-formed
// rows whose total disagrees with the stored count.
const QString kInvalidBitmap = QStringLiteral("Vault download resume bitmap is invalid");
const QString kBitmapMismatch
    = QStringLiteral("Vault download resume bitmap does not match its checkpoint");

bool blank(const QString &text)
{
    return text.trimmed().isEmpty();
}

// The weight of a segment row, or -1 when its index or bits do not fit the download.
int segment_weight(std::int32_t segment_index, const QByteArray &bits, std::int32_t block_count)
{
    // The index is widened to 64 bits before multiplying, so a huge stored index cannot overflow
    // and appear to be in range. The segment's first block must lie below block_count.
    if (segment_index < 0
        || static_cast<std::int64_t>(segment_index) * kVaultDownloadBlocksPerSegment
            >= block_count
        || bits.size() != kVaultDownloadSegmentBitmapBytes)
        return -1;
    // The number of real blocks in this segment. It is a full segment except perhaps at the end:
    // with P blocks per segment and P + 3 blocks in total, segment 0 has P and segment 1 has 3.
    const std::int64_t valid = std::min<std::int64_t>(
        block_count - static_cast<std::int64_t>(segment_index) * kVaultDownloadBlocksPerSegment,
        kVaultDownloadBlocksPerSegment);
    int weight = 0;
    for (int offset = 0; offset < kVaultDownloadBlocksPerSegment; ++offset) {
        // Bits are numbered from the lowest bit of each byte, so offset 10 is bit 2 of byte 1.
        // checkpoint_vault_download_block() sets them in the same layout, and the two must change
        // together.
        const bool set = (static_cast<unsigned char>(bits.at(offset / 8)) >> (offset % 8)) & 1U;
        if (!set)
            continue;
        // A bit beyond the last block makes the row invalid. Ignoring it would hide damage, and
        // counting it would let the total pass for blocks that do not exist.
        if (offset >= valid)
            return -1;
        ++weight;
    }
    return weight;
}

// Reports a statement that does not prepare through the error output, so callers can chain it with
// their other steps.
bool prepare(QSqlQuery &query, const char *sql, QString *error)
{
    if (query.prepare(QLatin1String(sql)))
        return true;
    set_error(error, sql_error_text(query));
    return false;
}

// Sums the weights of every segment row; false with *error on a bad row or a failed query.
bool sum_segment_weights(
    QSqlDatabase &database, const QString &id, std::int32_t block_count, std::int64_t *total,
    QString *error)
{
    // Opens no transaction; the callers run it inside theirs, so the total belongs to the same
    // state as the count they compare it with.
    QSqlQuery query(database);
    if (!prepare(query,
            "select segment_index, completed_bits from vault_download_resume_segments where "
            "transfer_id = :transfer_id",
            error))
        return false;
    query.bindValue(QStringLiteral(":transfer_id"), id);
    if (!exec_query(query, error))
        return false;
    *total = 0;
    while (query.next()) {
        const int weight = segment_weight(
            query.value(0).toInt(), query.value(1).toByteArray(), block_count);
        if (weight < 0) {
            set_error(error, kInvalidBitmap);
            return false;
        }
        *total += weight;
    }
    // next() returns false both after the last row and on an error. Without this check a broken
    // read would yield a total that is too small but looks complete.
    if (query.lastError().isValid()) {
        set_error(error, sql_error_text(query));
        return false;
    }
    return true;
}

// begin_vault_download_resume_checkpoint() depends on the difference: after Missing or Invalid it
// clears the record and starts again, after Failed it leaves the record alone.
enum class ReadOutcome { Found, Missing, Invalid, Failed };

// read_checkpoint() reads these 18 columns by position, 0 to 17, so a change of order here needs
// the same change there.
const char *const kCheckpointColumns
    = "transfer_id, descriptor_json, vault_id, object_id, object_version, plain_byte_size, "
      "block_size_bytes, block_count, layout_digest_b64, destination_root, output_path, "
      "partial_path, output_commit_policy, partial_identity_json, partial_size, "
      "completed_block_count, commit_phase, updated_at";

// One snapshot of the checkpoint row and its segments. Invalid means the stored record
// failed its checks; Failed means the database could not be read.
ReadOutcome read_checkpoint(QSqlDatabase database, const QString &id,
    DesktopVaultDownloadResumeCheckpoint *out, QString *error)
{
    // A plain transaction is enough, as nothing is written. It makes both selects see one state,
    // so a block checkpointed between them by another connection cannot cause a false mismatch.
    if (!database.transaction()) {
        set_error(error, sql_error_text(database));
        return ReadOutcome::Failed;
    }
    // Declared before the queries and therefore destroyed after them: on an early return their
    // statements are released before the rollback runs.
    SqliteTransactionGuard guard(database);
    QSqlQuery row(database);
    row.prepare(QStringLiteral(
        "select %1 from vault_download_resume_checkpoints where transfer_id = :transfer_id")
                    .arg(QLatin1String(kCheckpointColumns)));
    row.bindValue(QStringLiteral(":transfer_id"), id);
    if (!exec_query(row, error))
        return ReadOutcome::Failed;
    // Missing leaves the error output unset by this function, because having no checkpoint is a
    // normal answer.
    if (!row.next()) {
        if (row.lastError().isValid()) {
            set_error(error, sql_error_text(row));
            return ReadOutcome::Failed;
        }
        return ReadOutcome::Missing;
    }
    DesktopVaultDownloadResumeCheckpoint c;
    c.transfer_id = row.value(0).toString();
    c.descriptor_json = row.value(1).toString();
    c.vault_id = row.value(2).toString();
    c.object_id = row.value(3).toString();
    c.object_version = row.value(4).toInt();
    c.plain_byte_size = row.value(5).toLongLong();
    c.block_size_bytes = row.value(6).toLongLong();
    c.block_count = row.value(7).toInt();
    c.layout_digest_b64 = row.value(8).toString();
    c.destination_root = row.value(9).toString();
    c.output_path = row.value(10).toString();
    c.partial_path = row.value(11).toString();
    c.output_commit_policy = row.value(12).toInt();
    c.partial_identity_json = row.value(13).toString();
    c.partial_size = row.value(14).toLongLong();
    c.completed_block_count = row.value(15).toInt();
    c.commit_phase = row.value(16).toInt();
    c.updated_at = row.value(17).toLongLong();
    // Releases the statement early, so it is not still open when the transaction is committed.
    row.finish();

    // Both values are stored as integers and only 0 and 1 are known. Checking them first lets the
    // later rules test for 1 alone.
    if ((c.output_commit_policy != 0 && c.output_commit_policy != 1)
        || (c.commit_phase != 0 && c.commit_phase != 1)) {
        set_error(error, QStringLiteral("Vault download resume checkpoint has an invalid state"));
        return ReadOutcome::Invalid;
    }
    // The row must make sense before its segments are read; block_count above 0 is also needed by
    // the last-segment calculation. Policy 1 requires a destination root. Once a block is counted,
    // the partial file must have an identity and its full size: with plain_byte_size 4096, a count
    // of 0 may go with partial_size 0, but a count of 1 needs 4096.
    const bool valid = c.object_version > 0 && c.plain_byte_size >= 0 && c.block_size_bytes > 0
        && c.block_count > 0 && c.completed_block_count >= 0
        && c.completed_block_count <= c.block_count && c.partial_size >= 0
        && !blank(c.descriptor_json) && !blank(c.vault_id) && !blank(c.object_id)
        && !blank(c.layout_digest_b64) && !blank(c.output_path) && !blank(c.partial_path)
        && (c.output_commit_policy != 1 || !blank(c.destination_root))
        && (c.completed_block_count == 0
            || (!blank(c.partial_identity_json) && c.partial_size == c.plain_byte_size));
    if (!valid) {
        set_error(error, QStringLiteral("Vault download resume checkpoint is invalid"));
        return ReadOutcome::Invalid;
    }

    QSqlQuery segments(database);
    segments.prepare(QStringLiteral(
        "select segment_index, completed_bits, authentication_tags from "
        "vault_download_resume_segments where transfer_id = :transfer_id order by segment_index"));
    segments.bindValue(QStringLiteral(":transfer_id"), id);
    if (!exec_query(segments, error))
        return ReadOutcome::Failed;
    // Index of the segment holding the last block. Subtracting 1 keeps an exact fit from adding a
    // segment: with P blocks per segment, P blocks give 0 and P + 1 blocks give 1.
    const std::int32_t last_segment = (c.block_count - 1) / kVaultDownloadBlocksPerSegment;
    std::int64_t total = 0;
    // Starts below the first legal index, so the strictly rising check accepts 0 and rejects
    // negative indexes as well as repeats.
    std::int32_t previous = -1;
    while (segments.next()) {
        DesktopVaultDownloadResumeSegment segment;
        segment.segment_index = segments.value(0).toInt();
        segment.completed_bits = segments.value(1).toByteArray();
        segment.authentication_tags = segments.value(2).toByteArray();
        const int weight
            = segment_weight(segment.segment_index, segment.completed_bits, c.block_count);
        const auto tags = segment.authentication_tags.size();
        // Segments may be absent, since one is written only when a block in it finishes, but those
        // present must rise and stay in range. Tags are either missing altogether or complete for
        // the whole segment.
        if (segment.segment_index <= previous || segment.segment_index > last_segment
            || (tags != 0 && tags != kVaultDownloadSegmentTagBytes) || weight < 0) {
            set_error(error, kInvalidBitmap);
            return ReadOutcome::Invalid;
        }
        previous = segment.segment_index;
        total += weight;
        c.segments.push_back(std::move(segment));
    }
    if (segments.lastError().isValid()) {
        set_error(error, sql_error_text(segments));
        return ReadOutcome::Failed;
    }
    segments.finish();
    // The bitmap and the count are updated in one transaction, so a difference means the record
    // cannot be relied on for resuming.
    if (total != c.completed_block_count) {
        set_error(error, kBitmapMismatch);
        return ReadOutcome::Invalid;
    }
    // Phase 1 says the download is ready to commit, so each block must be present and the partial
    // file complete. mark_vault_download_resume_ready_to_commit() sets it under the same
    // conditions.
    if (c.commit_phase == 1
        && (total != c.block_count || c.partial_size != c.plain_byte_size
            || blank(c.partial_identity_json))) {
        set_error(error, QStringLiteral("Vault download ready-to-commit checkpoint is invalid"));
        return ReadOutcome::Invalid;
    }
    // The caller's object is assigned only after the transaction has ended well, so for the other
    // outcomes it stays as it was.
    if (!guard.commit(error))
        return ReadOutcome::Failed;
    *out = std::move(c);
    clear_error(error);
    return ReadOutcome::Found;
}

// Takes the write lock before the first read, so the stored count and bitmap cannot change between
// a caller's check and its write. It must not be called with a transaction already open on the
// connection.
bool exec_immediate(QSqlDatabase &database, QString *error)
{
    QSqlQuery begin(database);
    return exec_query(begin, QStringLiteral("begin immediate transaction"), error);
}

void rollback(QSqlDatabase &database)
{
    database.rollback();
}

// Removes the segments and then the checkpoint row. The caller must hold a transaction, as a
// failure between the two deletes would otherwise leave a checkpoint without its segments.
// Deleting rows that do not exist succeeds.
bool delete_checkpoint_rows(QSqlDatabase &database, const QString &id, QString *error)
{
    static const char *const kDeletes[] = {
        "delete from vault_download_resume_segments where transfer_id = :transfer_id",
        "delete from vault_download_resume_checkpoints where transfer_id = :transfer_id",
    };
    for (const char *sql : kDeletes) {
        QSqlQuery query(database);
        if (!prepare(query, sql, error))
            return false;
        query.bindValue(QStringLiteral(":transfer_id"), id);
        if (!exec_query(query, error))
            return false;
    }
    return true;
}

} // namespace

// Returns the checkpoint only if it passes all checks. A damaged record yields nothing plus an
// error and is not deleted here; only begin_vault_download_resume_checkpoint() discards it.
std::optional<DesktopVaultDownloadResumeCheckpoint>
SqliteDesktopStateStore::vault_download_resume_checkpoint(
    const QString &transfer_id, QString *error) const
{
    const QString id = transfer_id.trimmed();
    if (id.isEmpty()) {
        set_error(error, QStringLiteral("Vault download transfer ID is required"));
        return std::nullopt;
    }
    // Clears old text first, so an empty result with an empty error means that no checkpoint is
    // stored.
    clear_error(error);
    DesktopVaultDownloadResumeCheckpoint checkpoint;
    if (read_checkpoint(d->connection(), id, &checkpoint, error) != ReadOutcome::Found)
        return std::nullopt;
    return checkpoint;
}

// Returns the stored checkpoint with its progress when it describes exactly the wanted download,
// and otherwise replaces it with an empty one. *reused tells the caller which happened, and so
// whether there is progress to resume.
std::optional<DesktopVaultDownloadResumeCheckpoint>
SqliteDesktopStateStore::begin_vault_download_resume_checkpoint(
    const DesktopVaultDownloadResumeCheckpoint &wanted, bool *reused, QString *error)
{
    const QString id = wanted.transfer_id.trimmed();
    // At most one pass clears an invalid stored checkpoint; the second finds no row.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Reset on each pass, so it is true only on the return that hands back stored progress.
        if (reused)
            *reused = false;
        if (blank(wanted.transfer_id) || blank(wanted.vault_id) || blank(wanted.object_id)
            || blank(wanted.layout_digest_b64) || blank(wanted.output_path)
            || blank(wanted.partial_path) || wanted.object_version <= 0
            || wanted.plain_byte_size < 0 || wanted.block_size_bytes <= 0
            || wanted.block_count <= 0
            || (wanted.output_commit_policy == 1 && blank(wanted.destination_root))) {
            set_error(error, QStringLiteral("Vault download resume checkpoint is incomplete"));
            return std::nullopt;
        }
        QSqlDatabase database = d->connection();
        if (!exec_immediate(database, error))
            return std::nullopt;
        QSqlQuery select(database);
        select.prepare(QStringLiteral(
            "select descriptor_json, vault_id, object_id, object_version, plain_byte_size, "
            "block_size_bytes, block_count, layout_digest_b64, destination_root, output_path, "
            "partial_path, output_commit_policy from vault_download_resume_checkpoints where "
            "transfer_id = :transfer_id"));
        select.bindValue(QStringLiteral(":transfer_id"), id);
        if (!exec_query(select, error)) {
            rollback(database);
            return std::nullopt;
        }
        bool same = false;
        if (select.next()) {
            // All 12 descriptive fields must match, because the bitmap only has meaning for that
            // object version, block layout and partial file. Progress fields are left out of the
            // comparison. QString treats null and empty as equal, so an unset destination_root
            // matches empty stored text.
            same = select.value(0).toString() == wanted.descriptor_json
                && select.value(1).toString() == wanted.vault_id
                && select.value(2).toString() == wanted.object_id
                && select.value(3).toLongLong() == wanted.object_version
                && select.value(4).toLongLong() == wanted.plain_byte_size
                && select.value(5).toLongLong() == wanted.block_size_bytes
                && select.value(6).toLongLong() == wanted.block_count
                && select.value(7).toString() == wanted.layout_digest_b64
                && select.value(8).toString() == wanted.destination_root
                && select.value(9).toString() == wanted.output_path
                && select.value(10).toString() == wanted.partial_path
                && select.value(11).toLongLong() == wanted.output_commit_policy;
        } else if (select.lastError().isValid()) {
            set_error(error, sql_error_text(select));
            rollback(database);
            return std::nullopt;
        }
        select.finish();

        if (same) {
            // Nothing has been written yet. The transaction is ended because read_checkpoint() and
            // clear_vault_download_resume_checkpoint() each start their own, and SQLite does not
            // nest them.
            if (!commit_or_rollback(database, error))
                return std::nullopt;
            DesktopVaultDownloadResumeCheckpoint stored;
            const ReadOutcome outcome = read_checkpoint(database, id, &stored, error);
            if (outcome == ReadOutcome::Found) {
                if (reused)
                    *reused = true;
                return stored;
            }
            // A failed read says nothing about the stored progress: keep it and report.
            if (outcome == ReadOutcome::Failed)
                return std::nullopt;
            // Reached for a record that failed its checks or vanished after the commit above. Once
            // it is cleared, the next pass finds no row and goes on to the insert.
            if (!clear_vault_download_resume_checkpoint(id, error))
                return std::nullopt;
            continue;
        }

        // Taken once, so the stored row and the returned checkpoint carry the same time.
        const std::int64_t now = now_seconds();
        QSqlQuery insert(database);
        // Old rows are deleted in the same transaction as the insert, so a failure brings the
        // former checkpoint back. Removing the old segments is essential: left behind, their bits
        // would contradict the new count of 0.
        bool ok = delete_checkpoint_rows(database, id, error)
            && prepare(insert,
                "insert into vault_download_resume_checkpoints(transfer_id, descriptor_json, "
                "vault_id, object_id, object_version, plain_byte_size, block_size_bytes, "
                "block_count, layout_digest_b64, destination_root, output_path, partial_path, "
                "output_commit_policy, partial_identity_json, partial_size, "
                "completed_block_count, commit_phase, updated_at) values(:transfer_id, "
                ":descriptor_json, :vault_id, :object_id, :object_version, :plain_byte_size, "
                ":block_size_bytes, :block_count, :layout_digest_b64, :destination_root, "
                ":output_path, :partial_path, :output_commit_policy, '', 0, 0, 0, :updated_at)",
                error);
        if (ok) {
            insert.bindValue(QStringLiteral(":transfer_id"), id);
            insert.bindValue(QStringLiteral(":descriptor_json"), wanted.descriptor_json);
            insert.bindValue(QStringLiteral(":vault_id"), wanted.vault_id);
            insert.bindValue(QStringLiteral(":object_id"), wanted.object_id);
            insert.bindValue(QStringLiteral(":object_version"), wanted.object_version);
            // std::int64_t can be long on some platforms, for which QVariant has no constructor of
            // its own; naming qint64 picks the type explicitly.
            insert.bindValue(QStringLiteral(":plain_byte_size"),
                QVariant::fromValue<qint64>(wanted.plain_byte_size));
            insert.bindValue(QStringLiteral(":block_size_bytes"),
                QVariant::fromValue<qint64>(wanted.block_size_bytes));
            insert.bindValue(QStringLiteral(":block_count"), wanted.block_count);
            insert.bindValue(QStringLiteral(":layout_digest_b64"), wanted.layout_digest_b64);
            insert.bindValue(QStringLiteral(":destination_root"), wanted.destination_root);
            insert.bindValue(QStringLiteral(":output_path"), wanted.output_path);
            insert.bindValue(QStringLiteral(":partial_path"), wanted.partial_path);
            insert.bindValue(QStringLiteral(":output_commit_policy"), wanted.output_commit_policy);
            insert.bindValue(QStringLiteral(":updated_at"), QVariant::fromValue<qint64>(now));
            ok = exec_query(insert, error);
        }
        if (!ok) {
            rollback(database);
            return std::nullopt;
        }
        if (!commit_or_rollback(database, error))
            return std::nullopt;
        // Mirrors the empty identity and the zeros written by the insert, whatever progress values
        // the caller passed in.
        DesktopVaultDownloadResumeCheckpoint fresh = wanted;
        fresh.partial_identity_json.clear();
        fresh.partial_size = 0;
        fresh.completed_block_count = 0;
        fresh.commit_phase = 0;
        fresh.updated_at = now;
        clear_error(error);
        return fresh;
    }
    // Reached only when both passes found a matching row that could not be used.
    set_error(error, QStringLiteral("Vault download resume checkpoint is invalid"));
    return std::nullopt;
}

// Records one finished block: its bit and tag in the segment row, and the new count and partial
// file identity in the checkpoint row. Both are written in one transaction, so they cannot drift
// apart if the process stops midway.
bool SqliteDesktopStateStore::checkpoint_vault_download_block(const QString &transfer_id,
    std::int32_t block_index, const QString &partial_identity_json, std::int64_t partial_size,
    std::int32_t completed_block_count, const QByteArray &authentication_tag, QString *error)
{
    const QString id = transfer_id.trimmed();
    // completed_block_count is the total including this block, so it is at least 1. The tag must
    // have its exact length, since it is copied into a fixed slot further down.
    if (block_index < 0 || id.isEmpty() || completed_block_count <= 0 || partial_size < 0
        || blank(partial_identity_json)
        || authentication_tag.size() != kVaultDownloadBlockTagBytes) {
        set_error(error, QStringLiteral("Vault download resume block checkpoint is invalid"));
        return false;
    }
    QSqlDatabase database = d->connection();
    if (!exec_immediate(database, error))
        return false;
    auto fail = [&database, error](const QString &text) {
        set_error(error, text);
        rollback(database);
        return false;
    };
    // Reads the query's error text before rolling back, so the message describes the statement
    // that failed.
    auto fail_query = [&database, error](const QSqlQuery &query) {
        set_error(error, sql_error_text(query));
        rollback(database);
        return false;
    };

    QSqlQuery row(database);
    row.prepare(QStringLiteral(
        "select block_count, plain_byte_size, completed_block_count, commit_phase from "
        "vault_download_resume_checkpoints where transfer_id = :transfer_id"));
    row.bindValue(QStringLiteral(":transfer_id"), id);
    if (!row.exec())
        return fail_query(row);
    if (!row.next()) {
        if (row.lastError().isValid())
            return fail_query(row);
        return fail(QStringLiteral("Vault download resume checkpoint is missing"));
    }
    const std::int32_t block_count = row.value(0).toInt();
    const std::int64_t plain_byte_size = row.value(1).toLongLong();
    const std::int32_t stored_count = row.value(2).toInt();
    const std::int32_t phase = row.value(3).toInt();
    row.finish();
    // The caller's count must be exactly one above the stored one: with 4 stored, only 5 is
    // accepted, so a lost or repeated call is noticed. The sum is done in 64 bits to avoid
    // overflow at the top of the 32-bit range. Nothing may be added once phase 1 has been set.
    if (block_index >= block_count || partial_size != plain_byte_size
        || static_cast<std::int64_t>(stored_count) + 1 != completed_block_count || phase != 0)
        return fail(QStringLiteral("Vault download resume block checkpoint is inconsistent"));

    std::int64_t total = 0;
    QString sum_error;
    // Recounts all segments before adding to them. This keeps new progress from being built on a
    // damaged record, at the cost of reading each segment of the download for every block.
    if (!sum_segment_weights(database, id, block_count, &total, &sum_error))
        return fail(sum_error);
    if (total != stored_count)
        return fail(kBitmapMismatch);

    // With P blocks per segment, block P + 10 falls in segment 1 at offset 10: byte 1 of the
    // bitmap, mask 1 << 2 = 4, and the eleventh tag slot.
    const std::int32_t segment_index = block_index / kVaultDownloadBlocksPerSegment;
    const std::int32_t offset = block_index % kVaultDownloadBlocksPerSegment;
    QSqlQuery segment(database);
    segment.prepare(QStringLiteral(
        "select completed_bits, authentication_tags from vault_download_resume_segments where "
        "transfer_id = :transfer_id and segment_index = :segment_index"));
    segment.bindValue(QStringLiteral(":transfer_id"), id);
    segment.bindValue(QStringLiteral(":segment_index"), segment_index);
    if (!segment.exec())
        return fail_query(segment);
    // All zeros stands for a segment with no finished blocks and is what gets used when this is
    // the first block of its segment.
    QByteArray bits(kVaultDownloadSegmentBitmapBytes, '\0');
    QByteArray tags(kVaultDownloadSegmentTagBytes, '\0');
    if (segment.next()) {
        bits = segment.value(0).toByteArray();
        tags = segment.value(1).toByteArray();
        // The writes below index into both arrays, so a stored row of any other length must be
        // refused first or they would run past the end.
        if (bits.size() != kVaultDownloadSegmentBitmapBytes
            || tags.size() != kVaultDownloadSegmentTagBytes)
            return fail(kInvalidBitmap);
    } else if (segment.lastError().isValid()) {
        return fail_query(segment);
    }
    segment.finish();

    const char mask = static_cast<char>(1U << (offset % 8));
    // Repeating a block would raise the count without adding a bit, and each later read would then
    // report a mismatch.
    if (bits[offset / 8] & mask)
        return fail(QStringLiteral("Vault download block was already checkpointed"));
    bits[offset / 8] = static_cast<char>(bits[offset / 8] | mask);
    // Tags sit side by side in block order, each in its own fixed slot, so the tags of the
    // segment's other blocks are kept.
    std::copy(authentication_tag.cbegin(), authentication_tag.cend(),
        tags.begin() + static_cast<qsizetype>(offset) * kVaultDownloadBlockTagBytes);

    QSqlQuery upsert(database);
    upsert.prepare(QStringLiteral(
        "insert into vault_download_resume_segments(transfer_id, segment_index, completed_bits, "
        "authentication_tags) values(:transfer_id, :segment_index, :completed_bits, "
        ":authentication_tags) on conflict(transfer_id, segment_index) do update set "
        "completed_bits = excluded.completed_bits, authentication_tags = "
        "excluded.authentication_tags"));
    upsert.bindValue(QStringLiteral(":transfer_id"), id);
    upsert.bindValue(QStringLiteral(":segment_index"), segment_index);
    upsert.bindValue(QStringLiteral(":completed_bits"), bits);
    upsert.bindValue(QStringLiteral(":authentication_tags"), tags);
    if (!upsert.exec())
        return fail_query(upsert);

    QSqlQuery update(database);
    // The where clause repeats the phase and the count read earlier, so the row is updated only if
    // it is still in the state that was checked.
    update.prepare(QStringLiteral(
        "update vault_download_resume_checkpoints set partial_identity_json = :identity, "
        "partial_size = :size, completed_block_count = :count, commit_phase = 0, updated_at = "
        ":updated where transfer_id = :transfer_id and commit_phase = 0 and "
        "completed_block_count = :stored_count"));
    update.bindValue(QStringLiteral(":identity"), partial_identity_json);
    update.bindValue(QStringLiteral(":size"), QVariant::fromValue<qint64>(partial_size));
    update.bindValue(QStringLiteral(":count"), completed_block_count);
    update.bindValue(QStringLiteral(":updated"), QVariant::fromValue<qint64>(now_seconds()));
    update.bindValue(QStringLiteral(":transfer_id"), id);
    update.bindValue(QStringLiteral(":stored_count"), stored_count);
    if (!update.exec())
        return fail_query(update);
    // No updated row means the checkpoint no longer matches; the segment written just before is
    // rolled back with it.
    if (update.numRowsAffected() != 1)
        return fail(sql_error_text(database));
    return commit_or_rollback(database, error);
}

// Moves a checkpoint from phase 0 to phase 1 once each block is recorded. The progress fields are
// verified but not changed.
bool SqliteDesktopStateStore::mark_vault_download_resume_ready_to_commit(
    const QString &transfer_id, const QString &partial_identity_json, std::int64_t partial_size,
    QString *error)
{
    const QString id = transfer_id.trimmed();
    if (id.isEmpty() || blank(partial_identity_json) || partial_size < 0) {
        set_error(error, QStringLiteral("Vault download commit checkpoint is invalid"));
        return false;
    }
    QSqlDatabase database = d->connection();
    if (!exec_immediate(database, error))
        return false;
    auto fail = [&database, error](const QString &text) {
        set_error(error, text);
        rollback(database);
        return false;
    };
    // Filtering on phase 0 means a missing checkpoint and one already marked give the same error,
    // so a second call for the same download fails.
    QSqlQuery row(database);
    row.prepare(QStringLiteral(
        "select block_count, plain_byte_size, completed_block_count, partial_identity_json, "
        "partial_size from vault_download_resume_checkpoints where transfer_id = :transfer_id "
        "and commit_phase = 0"));
    row.bindValue(QStringLiteral(":transfer_id"), id);
    if (!row.exec())
        return fail(sql_error_text(row));
    if (!row.next()) {
        if (row.lastError().isValid())
            return fail(sql_error_text(row));
        return fail(QStringLiteral("Vault download resume checkpoint was not writable"));
    }
    const std::int32_t block_count = row.value(0).toInt();
    // The identity and size must equal those stored with the last checkpointed block. The identity
    // is compared as text, so the same content written with different spacing does not match.
    const bool complete = row.value(2).toInt() == block_count
        && partial_size == row.value(1).toLongLong()
        && row.value(3).toString() == partial_identity_json
        && row.value(4).toLongLong() == partial_size;
    row.finish();
    if (!complete)
        return fail(QStringLiteral("Vault download resume checkpoint is incomplete"));
    std::int64_t total = 0;
    QString sum_error;
    if (!sum_segment_weights(database, id, block_count, &total, &sum_error))
        return fail(sum_error);
    // The count alone is not enough: the bitmap must also show all blocks. Since
    // sum_segment_weights() rejects bits past the end, a total equal to block_count means that
    // none is missing.
    if (total != block_count)
        return fail(QStringLiteral("Vault download resume bitmap is incomplete"));
    QSqlQuery update(database);
    update.prepare(QStringLiteral(
        "update vault_download_resume_checkpoints set commit_phase = 1, updated_at = :updated "
        "where transfer_id = :transfer_id and commit_phase = 0"));
    update.bindValue(QStringLiteral(":updated"), QVariant::fromValue<qint64>(now_seconds()));
    update.bindValue(QStringLiteral(":transfer_id"), id);
    if (!update.exec())
        return fail(sql_error_text(update));
    if (update.numRowsAffected() != 1)
        return fail(sql_error_text(database));
    return commit_or_rollback(database, error);
}

// Forgets a download's progress entirely. It succeeds when nothing is stored, so it can be called
// without checking first. It starts its own transaction and so must not be called inside another
// one.
bool SqliteDesktopStateStore::clear_vault_download_resume_checkpoint(
    const QString &transfer_id, QString *error)
{
    QSqlDatabase database = d->connection();
    // No earlier read has to stay valid here, so the write lock can wait until the first delete.
    if (!database.transaction()) {
        set_error(error, sql_error_text(database));
        return false;
    }
    if (!delete_checkpoint_rows(database, transfer_id.trimmed(), error)) {
        rollback(database);
        return false;
    }
    return commit_or_rollback(database, error);
}

} // namespace vorlen::desktop
