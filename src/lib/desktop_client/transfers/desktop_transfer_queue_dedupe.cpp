/*
 * Finds relay rows that stand for one transfer, folds each such group into a single survivor, and
 * lists the rows that the caller has to delete. The work runs in two passes over the rows: the
 * first moves a row to its canonical id and groups by logical key, the second groups the
 * unfinished survivors by receive destination. Both passes hand their rows to one joining step,
 * which ranks two rows, merges the loser into the winner and records the loser. The key class
 * repeats the same tests for one row at a time, so a change to the rules of either pass has to be
 * made there too.
 */
#include "desktop_client/transfers/desktop_transfer_queue_dedupe.h"

#include <QHash>
#include <QUuid>

#include <atomic>
#include <functional>

namespace vorlen::desktop {

namespace {

std::atomic<std::uint64_t> dedupe_passes{0};

// The state sets the tier and the filled ids only break ties inside it: the bonuses add up to at
// most 7, while tiers lie at least 10 apart. A queued row with all three scores 127 and still
// loses to a bare running row at 130.
int transfer_queue_record_preference_rank(const DesktopTransferQueueRecord &record)
{
    int rank = 0;
    switch (record.state) {
    case DesktopTransferQueueState::running:
    case DesktopTransferQueueState::retrying:
        rank = 130;
        break;
    case DesktopTransferQueueState::paused:
        rank = 110;
        break;
    case DesktopTransferQueueState::queued:
        rank = 120;
        break;
    case DesktopTransferQueueState::completed:
    case DesktopTransferQueueState::failed:
    case DesktopTransferQueueState::cancelled:
        rank = 0;
        break;
    }
    if (!record.transfer_id.trimmed().isEmpty())
        rank += 4;
    if (!record.resume_id.trimmed().isEmpty())
        rank += 2;
    if (!record.payload_json.trimmed().isEmpty())
        rank += 1;
    return rank;
}

bool candidate_is_primary(
    const DesktopTransferQueueRecord &candidate, const DesktopTransferQueueRecord &existing)
{
    const int candidate_rank = transfer_queue_record_preference_rank(candidate);
    const int existing_rank = transfer_queue_record_preference_rank(existing);
    if (candidate_rank != existing_rank)
        return candidate_rank > existing_rank;
    if (candidate.updated_at != existing.updated_at)
        return candidate.updated_at > existing.updated_at;
    if (candidate.created_at != existing.created_at)
        return candidate.created_at > existing.created_at;
    // The last resort is the smaller queue id, so two rows with equal rank and times give the same
    // winner whichever is read first.
    return candidate.queue_id < existing.queue_id;
}

// State, transfer id, retry fields and queue id stay those of `primary`; `other` only fills gaps.
DesktopTransferQueueRecord merge_transfer_queue_records(
    DesktopTransferQueueRecord primary, const DesktopTransferQueueRecord &other)
{
    // The cleared flag crosses over only between copies of one admission, so another row's flag
    // does not mark the survivor as cleared.
    if (desktop_transfer_queue_records_same_admission(primary, other))
        primary.activity_cleared = primary.activity_cleared || other.activity_cleared;
    // The earliest known creation time wins, and 0 counts as unknown: 200 with 150 gives 150, 0
    // with 150 gives 150, 200 with 0 stays 200.
    if (primary.created_at <= 0 || (other.created_at > 0 && other.created_at < primary.created_at))
        primary.created_at = other.created_at;
    for (auto member :
        { &DesktopTransferQueueRecord::workspace_id, &DesktopTransferQueueRecord::resume_id,
            &DesktopTransferQueueRecord::display_name, &DesktopTransferQueueRecord::batch_id,
            &DesktopTransferQueueRecord::secret_ref, &DesktopTransferQueueRecord::payload_json,
            &DesktopTransferQueueRecord::safe_error_message }) {
        if ((primary.*member).trimmed().isEmpty())
            primary.*member = other.*member;
    }
    // An unfinished survivor must not pick up the completion time of a finished duplicate.
    if (primary.completed_at <= 0 && desktop_transfer_queue_state_is_terminal(primary.state))
        primary.completed_at = other.completed_at;
    return primary;
}

void append_unique_removed_record(
    std::vector<DesktopTransferQueueRecord> &removed, const DesktopTransferQueueRecord &record)
{
    const QString id = record.queue_id.trimmed();
    if (id.isEmpty())
        return;
    for (const DesktopTransferQueueRecord &listed : removed) {
        if (listed.queue_id == id)
            return;
    }
    removed.push_back(record);
}

// Cloud-backed rows and cloud parents skip the canonical id and logical key of the first pass. A
// flag that is not a JSON boolean reads as false.
bool stands_apart(const QJsonObject &payload)
{
    return payload.value(QStringLiteral("transport_mode")).toString()
        == QLatin1String("cloud_backed")
        || payload.value(QStringLiteral("cloud_parent_draft")).toBool(false)
        || payload.value(QStringLiteral("cloud_recipient_parent")).toBool(false);
}

// Steps 4 and 5 of a grouping pass: join `row` to the group of `key`, or start one.
void group_row(std::vector<DesktopTransferQueueRecord> &output, QHash<QString, size_t> &positions,
    const QString &key, DesktopTransferQueueRecord row, const DesktopTransferQueueRecord &as_read,
    DesktopTransferQueueDedupeResult &result)
{
    // Without a key there is nothing to compare, so the row stays alone and later rows cannot join
    // it.
    if (key.isEmpty()) {
        output.push_back(std::move(row));
        return;
    }
    const auto found = positions.constFind(key);
    if (found == positions.constEnd()) {
        // The map holds an index, not a pointer, because `output` may reallocate as it grows. The
        // size before the push is the new row's index.
        positions.insert(key, output.size());
        output.push_back(std::move(row));
        return;
    }
    DesktopTransferQueueRecord &existing = output[found.value()];
    // Whichever row wins, the result is written into the group's first slot, which keeps the order
    // of the output.
    if (candidate_is_primary(row, existing)) {
        // A loser that shares the survivor's queue id is not listed, since deleting by that id
        // would hit the survivor as well.
        if (existing.queue_id != row.queue_id)
            append_unique_removed_record(result.removed_records, existing);
        existing = merge_transfer_queue_records(std::move(row), existing);
    } else {
        // The row is listed as it was read, under its stored id, not under the canonical id it may
        // have been given since.
        if (row.queue_id != existing.queue_id)
            append_unique_removed_record(result.removed_records, as_read);
        existing = merge_transfer_queue_records(existing, row);
    }
    result.changed = true;
}

QString dero_zaru_reservation_id(const DesktopTransferQueueRecord &record)
{
    if (record.product != DesktopTransferQueueProduct::relay
        || record.direction != DesktopTransferQueueDirection::send)
        return {};
    const QJsonObject payload = desktop_transfer_queue_payload_object(record.payload_json);
    if (!payload.value(QStringLiteral("use_dero_zaru")).toBool(false))
        return {};
    // Parsing and printing the UUID again makes braces and letter case irrelevant, so two
    // spellings of one reservation compare equal. Text that is no UUID gives an empty result.
    const QUuid id = QUuid::fromString(
        payload.value(QStringLiteral("dero_zaru_reservation_id")).toString().trimmed());
    return id.isNull() ? QString() : id.toString(QUuid::WithoutBraces).toLower();
}

} // namespace

DesktopTransferQueueDedupeResult dedupe_desktop_relay_transfer_queue_records(
    const std::vector<DesktopTransferQueueRecord> &records)
{
    dedupe_passes.fetch_add(1, std::memory_order_relaxed);
    DesktopTransferQueueDedupeResult result;

    std::vector<DesktopTransferQueueRecord> first_pass;
    first_pass.reserve(records.size());
    QHash<QString, size_t> positions;
    for (const DesktopTransferQueueRecord &input : records) {
        DesktopTransferQueueRecord row = input;
        if (row.product != DesktopTransferQueueProduct::relay
            || stands_apart(desktop_transfer_queue_payload_object(row.payload_json))) {
            first_pass.push_back(std::move(row));
            continue;
        }
        const QString canonical = desktop_relay_transfer_queue_canonical_id(row);
        if (!canonical.isEmpty() && canonical != row.queue_id) {
            // The input is listed under its old id before the row moves. For example, a send
            // stored as "old-1" with resume id "abc" becomes "relay:send:abc", and "old-1" is to
            // be deleted.
            append_unique_removed_record(result.removed_records, input);
            row.queue_id = canonical;
            // Set here because a move changes the rows even when the old id is blank and therefore
            // not listed.
            result.changed = true;
        }
        const QString key = desktop_relay_transfer_queue_logical_key(row);
        group_row(first_pass, positions, key, std::move(row), input, result);
    }

    // Two receives writing one destination are one transfer, whatever their resume ids.
    positions.clear();
    for (const DesktopTransferQueueRecord &row : first_pass) {
        // A finished row gets no key, so a completed receive stays beside a new one into the same
        // path.
        const QString key = desktop_transfer_queue_state_is_terminal(row.state)
            ? QString()
            : desktop_relay_transfer_queue_receive_output_key(row);
        group_row(result.records, positions, key, row, row, result);
    }

    if (!result.removed_records.empty() || result.records.size() != records.size())
        result.changed = true;
    return result;
}

std::uint64_t desktop_relay_transfer_queue_dedupe_count()
{
    return dedupe_passes.load(std::memory_order_relaxed);
}

bool DesktopRelayTransferQueueDedupeKeys::reset(const std::vector<DesktopTransferQueueRecord> &records)
{
    logical_keys_.clear();
    output_keys_.clear();
    // `valid_` has to be set before the loop, because `add` refuses everything while it is false.
    valid_ = !dedupe_desktop_relay_transfer_queue_records(records).changed;
    for (const DesktopTransferQueueRecord &record : records) {
        if (valid_ && !add(record))
            valid_ = false;
    }
    return valid_;
}

bool DesktopRelayTransferQueueDedupeKeys::add(const DesktopTransferQueueRecord &record)
{
    if (!valid_)
        return false;
    // The two grouping passes above, for one row behind rows that neither pass changes.
    QString logical;
    if (record.product == DesktopTransferQueueProduct::relay
        && !stands_apart(desktop_transfer_queue_payload_object(record.payload_json))) {
        const QString canonical = desktop_relay_transfer_queue_canonical_id(record);
        if (!canonical.isEmpty() && canonical != record.queue_id)
            return false;
        logical = desktop_relay_transfer_queue_logical_key(record);
        if (!logical.isEmpty() && logical_keys_.contains(logical))
            return false;
    }
    // Computed outside the relay block above, since the second pass also looks at rows that stand
    // apart.
    const QString output = desktop_transfer_queue_state_is_terminal(record.state)
        ? QString()
        : desktop_relay_transfer_queue_receive_output_key(record);
    if (!output.isEmpty() && output_keys_.contains(output))
        return false;
    // Keys are taken only after both checks have passed, so a refused row leaves the sets as they
    // were.
    if (!logical.isEmpty())
        logical_keys_.insert(logical);
    if (!output.isEmpty())
        output_keys_.insert(output);
    return true;
}

bool desktop_relay_transfer_queue_removed_record_has_surviving_runtime(
    const DesktopTransferQueueRecord &removed,
    const std::vector<DesktopTransferQueueRecord> &remaining)
{
    // A blank transfer id names no live transfer and must not match other blank ones.
    const QString transfer_id = removed.transfer_id.trimmed();
    if (removed.product != DesktopTransferQueueProduct::relay || transfer_id.isEmpty())
        return false;
    for (const DesktopTransferQueueRecord &row : remaining) {
        if (row.product == DesktopTransferQueueProduct::relay && row.direction == removed.direction
            && row.transfer_id.trimmed() == transfer_id)
            return true;
    }
    return false;
}

bool desktop_relay_transfer_queue_removed_record_has_surviving_dero_zaru_reservation(
    const DesktopTransferQueueRecord &removed,
    const std::vector<DesktopTransferQueueRecord> &remaining)
{
    const QString reservation = dero_zaru_reservation_id(removed);
    // Without this exit, rows that hold no reservation would all compare equal to the empty id.
    if (reservation.isEmpty())
        return false;
    for (const DesktopTransferQueueRecord &row : remaining) {
        if (dero_zaru_reservation_id(row) == reservation)
            return true;
    }
    return false;
}

} // namespace vorlen::desktop
