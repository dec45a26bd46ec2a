/*
 * Keeps the window's copy of the agent's transfer lists and turns it into the rows and tile counts
 * of the transfer queue. Lists and deltas arrive with a sequence number and are merged into tables
 * keyed by id, beside order lists that hold positions; relay records of one resumable transfer are
 * folded under one shared id. Changes start a refresh timer, and a rebuild makes the rows afresh
 * from the tables instead of editing rows in place. User actions go the other way, as method calls
 * to the agent, and edits that belong together sit between beginTransferUiBatch and
 * endTransferUiBatch so that they ask for one refresh.
 */
#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app/controller/desktop_app_controller_detail.h"

#include "desktop_app/models/desktop_transfer_format.h"
#include "desktop_client/relay/relay_path_utilities.h"
#include "desktop_client/relay/relay_transfer_snapshot_decoder.h"
#include "desktop_client/transfers/desktop_agent_record_decoders.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"
#include "desktop_client/vault/vault_transfer_snapshot_decoder.h"

#include <QDateTime>

#include <algorithm>
#include <climits>
#include <optional>
#include <tuple>

using namespace desktop_app_controller_detail;
using vorlen::desktop::DesktopTransferQueueDirection;
using vorlen::desktop::DesktopTransferQueueProduct;
using vorlen::desktop::DesktopTransferQueueRecord;
using vorlen::desktop::DesktopTransferQueueTile;
using vorlen::desktop::relay::RelayTransferDirection;
using vorlen::desktop::relay::RelayTransferSnapshot;
using vorlen::desktop::relay::RelayTransferState;

namespace desktop_app_controller_detail {

QString relay_resume_key(RelayTransferDirection direction, const QString &id)
{
    return vorlen::desktop::desktop_relay_transfer_queue_resume_key(direction, id);
}

QString relay_queue_id_for_resume(RelayTransferDirection direction, const QString &id)
{
    return vorlen::desktop::desktop_relay_transfer_queue_id_for_resume(direction, id);
}

// Reverses sync_queue_id_for_root: " sync: abc " gives "abc", while "sync:" alone or an id without
// the prefix gives nothing. The row actions use the result to tell the Vault Sync row from a row
// backed by a record.
std::optional<QString> sync_root_id_from_queue_id(const QString &id)
{
    const QString trimmed = id.trimmed();
    const QString prefix = QStringLiteral("sync:");
    if (!trimmed.startsWith(prefix))
        return std::nullopt;
    const QString root = trimmed.mid(prefix.size()).trimmed();
    if (root.isEmpty())
        return std::nullopt;
    return root;
}

// A blank root gives an empty id, not a bare "sync:" that sync_root_id_from_queue_id would refuse.
QString sync_queue_id_for_root(const QString &root)
{
    const QString trimmed = root.trimmed();
    return trimmed.isEmpty() ? QString() : QStringLiteral("sync:%1").arg(trimmed);
}

std::optional<QString> vault_sync_root_id_from_batch_id(const QString &batch_id)
{
    return vorlen::desktop::vault_sync::sync_root_id_from_batch_id(batch_id);
}

} // namespace desktop_app_controller_detail

namespace {

// Relay knows two directions here, so whatever is not receive, upload and download included,
// counts as send. The resume key and the folded id are both built from this answer, so they agree
// for one record.
RelayTransferDirection record_relay_direction(const DesktopTransferQueueRecord &record)
{
    return record.direction == DesktopTransferQueueDirection::receive
        ? RelayTransferDirection::receive
        : RelayTransferDirection::send;
}

// The records of a queue list or delta, each as the product its array says.
std::vector<DesktopTransferQueueRecord> queue_records_from(const QJsonObject &payload)
{
    std::vector<DesktopTransferQueueRecord> records;
    // Relay records come out ahead of vault records. A missing key reads as an empty array, so a
    // payload with one of the two simply adds nothing for the other.
    for (const auto &[key, product] :
        { std::pair { "relay_records", DesktopTransferQueueProduct::relay },
            std::pair { "vault_records", DesktopTransferQueueProduct::vault } }) {
        for (DesktopTransferQueueRecord record :
            vorlen::desktop::desktop_transfer_queue_records_from_safe_json(
                payload.value(QLatin1String(key)).toArray())) {
            record.product = product;
            records.push_back(std::move(record));
        }
    }
    return records;
}

// The id the window holds a record under: a resumable relay transfer's records fold into one.
QString queue_record_key(const DesktopTransferQueueRecord &record)
{
    const QString resume = record.resume_id.trimmed();
    // This must give the id that upsertTransferQueueRecord stores the record under, because the
    // sequence notes and the list merge look records up by it. A vault record keeps its own queue
    // id even when it has a resume id.
    if (record.product == DesktopTransferQueueProduct::relay && !resume.isEmpty())
        return relay_queue_id_for_resume(record_relay_direction(record), resume);
    return record.queue_id.trimmed();
}

bool record_terminal(const DesktopTransferQueueRecord &record)
{
    return vorlen::desktop::desktop_transfer_queue_state_is_terminal(record.state);
}

// Uses the queue id when there is one, else the direction and the transfer id: a receive with
// transfer id "7" and no queue id gets "receive:7". The prefix keeps a send and a receive with the
// same transfer id apart.
QString relay_transfer_key(const RelayTransferSnapshot &snapshot)
{
    if (!snapshot.queue_id.isEmpty())
        return snapshot.queue_id;
    return (snapshot.direction == RelayTransferDirection::receive ? QStringLiteral("receive:")
                                                                   : QStringLiteral("send:"))
        + snapshot.transfer_id;
}

// Keys already in `order` keep their place; new ones join at the end.
std::vector<RelayTransferSnapshot> ordered_relay_transfer_snapshots(
    const QHash<QString, RelayTransferSnapshot> &table, QList<QString> *order)
{
    std::vector<RelayTransferSnapshot> result;
    result.reserve(static_cast<std::size_t>(table.size()));
    QSet<QString> taken;
    taken.reserve(table.size());
    // A key the table no longer has is skipped but stays in `order`, and a key listed twice yields
    // one snapshot. With order a, b and a table of b and c, the result is b, c and the order
    // becomes a, b, c.
    for (const QString &key : std::as_const(*order)) {
        const auto it = table.constFind(key);
        if (it == table.constEnd() || taken.contains(key))
            continue;
        taken.insert(key);
        result.push_back(it.value());
    }
    // QHash has no defined iteration order, so several new keys that arrive together are appended
    // in an arbitrary order; from then on `order` holds them in place.
    for (auto it = table.constBegin(); it != table.constEnd(); ++it) {
        if (taken.contains(it.key()))
            continue;
        result.push_back(it.value());
        order->append(it.key());
    }
    return result;
}

// The earliest positive creation time wins; blank fields are filled from the other record.
DesktopTransferQueueRecord fillRelayQueueRecordFallback(DesktopTransferQueueRecord preferred,
    const DesktopTransferQueueRecord &fallback, const QString &queueId)
{
    // The caller chooses the id the merged record is stored under. The state is not merged: it
    // stays that of the record passed first, so the argument order decides which attempt the user
    // sees.
    preferred.queue_id = queueId;
    // Times of 100 and 40 give 40, and so do 0 and 40; 100 and 0 stay at 100, since a time of zero
    // or less means unknown.
    if (preferred.created_at <= 0
        || (fallback.created_at > 0 && fallback.created_at < preferred.created_at))
        preferred.created_at = fallback.created_at;
    // A field of spaces counts as blank. The other record's text is copied as it is, without
    // trimming.
    const auto fill = [](QString &field, const QString &other) {
        if (field.trimmed().isEmpty())
            field = other;
    };
    fill(preferred.workspace_id, fallback.workspace_id);
    fill(preferred.transfer_id, fallback.transfer_id);
    fill(preferred.resume_id, fallback.resume_id);
    fill(preferred.display_name, fallback.display_name);
    fill(preferred.batch_id, fallback.batch_id);
    fill(preferred.secret_ref, fallback.secret_ref);
    fill(preferred.payload_json, fallback.payload_json);
    fill(preferred.safe_error_message, fallback.safe_error_message);
    // Unlike the creation time, a positive completion time of the preferred record stands even
    // when the other one is earlier.
    if (preferred.completed_at <= 0)
        preferred.completed_at = fallback.completed_at;
    return preferred;
}

} // namespace

// A Vault Sync row is addressed by its root; any other row by a record the mirror holds.
bool DesktopAppController::sendTransferQueueRowAction(
    const QString &queueId, const QString &syncMethod, const QString &queueMethod)
{
    const QString id = queueId.trimmed();
    // The Vault Sync row is made at rebuild time under an id of its own, so it is recognised by
    // its prefix before the mirror is asked for a record.
    if (const auto root = sync_root_id_from_queue_id(id))
        return sendAgentVaultAction(syncMethod, { { QStringLiteral("sync_root_id"), *root } });
    // Refuses ids without a held record, such as the "vault-batch:" ids of folder download rows,
    // which are addressed by their batch id through the batch actions.
    if (!m_transferQueueById.contains(id))
        return false;
    return sendAgentTransferQueueAction(queueMethod, { { QStringLiteral("queue_id"), id } });
}

// Expects the batch id and not the row id: for the batch "vault-download:7" the row is called
// "vault-batch:vault-download:7", and that longer form is refused here.
bool DesktopAppController::sendTransferQueueBatchAction(
    const QString &batchId, const QString &method)
{
    const QString id = batchId.trimmed();
    if (!id.startsWith(QLatin1String("vault-download:")))
        return false;
    return sendAgentTransferQueueAction(method, { { QStringLiteral("batch_id"), id } });
}

// False means the id was refused here or the send reported failure. Nothing in this path edits the
// mirror; the row changes when the agent's next list or delta says so. Resume and cancel work the
// same way.
bool DesktopAppController::transferQueuePause(const QString &queue_id)
{
    return sendTransferQueueRowAction(
        queue_id, QStringLiteral("vault.sync.pause"), QStringLiteral("transferQueue.pause"));
}

bool DesktopAppController::transferQueueResume(const QString &queue_id)
{
    return sendTransferQueueRowAction(
        queue_id, QStringLiteral("vault.sync.resume"), QStringLiteral("transferQueue.resume"));
}

bool DesktopAppController::transferQueueCancel(const QString &queue_id)
{
    return sendTransferQueueRowAction(
        queue_id, QStringLiteral("vault.sync.cancel"), QStringLiteral("transferQueue.cancel"));
}

bool DesktopAppController::transferQueuePauseBatch(const QString &batch_id)
{
    return sendTransferQueueBatchAction(batch_id, QStringLiteral("transferQueue.pauseBatch"));
}

bool DesktopAppController::transferQueueResumeBatch(const QString &batch_id)
{
    return sendTransferQueueBatchAction(batch_id, QStringLiteral("transferQueue.resumeBatch"));
}

bool DesktopAppController::transferQueueCancelBatch(const QString &batch_id)
{
    return sendTransferQueueBatchAction(batch_id, QStringLiteral("transferQueue.cancelBatch"));
}

bool DesktopAppController::transferQueueClearCompleted()
{
    return sendAgentTransferQueueAction(QStringLiteral("transferQueue.clearCompleted"), {});
}

// A blank id sends the request without naming a record. With an id, the record must be held and be
// in the failed state at this moment, otherwise nothing is sent.
bool DesktopAppController::transferQueueClearFailed(const QString &queue_id)
{
    const QString id = queue_id.trimmed();
    if (id.isEmpty())
        return sendAgentTransferQueueAction(QStringLiteral("transferQueue.clearFailed"), {});
    const DesktopTransferQueueRecord *record = transferQueueRecord(id);
    if (!record || record->state != vorlen::desktop::DesktopTransferQueueState::failed)
        return false;
    return sendAgentTransferQueueAction(
        QStringLiteral("transferQueue.clearFailed"), { { QStringLiteral("queue_id"), id } });
}

// Gathers the ids in reverse order of arrival, adds relay transfer keys that have no record, then
// sorts by creation time. If A and B were created at 100 and C at 50, and they arrived in that
// order, the walk gives C, B, A and the result is B, A, C.
QStringList DesktopAppController::transferQueueIdsNewestFirst() const
{
    QStringList ids;
    ids.reserve(m_transferQueueOrder.size() + m_relayTransfersByKey.size());
    QSet<QString> taken;
    for (auto it = m_transferQueueOrder.crbegin(); it != m_transferQueueOrder.crend(); ++it) {
        // The order list can name ids whose record is gone, because removeTransferQueueRecord
        // leaves the place alone; those are passed over here.
        if (m_transferQueueById.contains(*it) && !taken.contains(*it)) {
            taken.insert(*it);
            ids.append(*it);
        }
    }
    QStringList relayKeys = m_relayTransfersByKey.keys();
    // QHash returns its keys in no fixed order. Without this sort, keys with the same creation
    // time could swap places from one rebuild to the next.
    std::sort(relayKeys.begin(), relayKeys.end());
    for (const QString &key : std::as_const(relayKeys)) {
        if (!taken.contains(key)) {
            taken.insert(key);
            ids.append(key);
        }
    }
    // Each id's creation time is looked up once, not at every comparison.
    std::vector<std::pair<qint64, qsizetype>> order;
    order.reserve(static_cast<std::size_t>(ids.size()));
    for (qsizetype i = 0; i < ids.size(); ++i) {
        const DesktopTransferQueueRecord *record = transferQueueRecord(ids.at(i));
        // An id for which no record is found counts as time 0 and sinks below the records, whose
        // creation time upsertTransferQueueRecord makes positive.
        order.emplace_back(record ? record->created_at : 0, i);
    }
    // The sort must be stable: entries with equal times keep the order built above, so the later
    // arrival stays in front.
    std::stable_sort(order.begin(), order.end(),
        [](const auto &a, const auto &b) { return a.first > b.first; });
    QStringList sorted;
    sorted.reserve(ids.size());
    for (const auto &entry : order)
        sorted.append(ids.at(entry.second));
    return sorted;
}

// One review clear at a time: a second would race the first's answer for the error text.
bool DesktopAppController::sendVaultSyncReviewClearAction(const QJsonObject &parameters)
{
    // While a request id is held, a further clear returns false and leaves the error text as it
    // was, without a signal.
    if (!m_vaultSyncReviewRequestId.isEmpty())
        return false;
    QString requestId;
    const bool sent = sendAgentTransferQueueAction(
        QStringLiteral("transferQueue.clearFailed"), parameters, &requestId);
    // The request id is stored after a successful send only, so a failed send leaves the slot free
    // for another try and puts its reason in the error text.
    if (sent) {
        m_vaultSyncReviewRequestId = requestId;
        m_vaultSyncReviewActionError.clear();
    } else {
        m_vaultSyncReviewActionError = tr("Could not contact VorlenFile Agent.");
    }
    emit vaultSyncReviewActionStateChanged();
    return sent;
}

void DesktopAppController::setVaultSyncReviewActionError(const QString &text)
{
    m_vaultSyncReviewActionError = text;
    emit vaultSyncReviewActionStateChanged();
}

// Finds the failure conditions that carry this queue id and asks for the clear when they name
// exactly one root. The two refusals have different texts: one for an id that matches no failure,
// one for a match whose root is missing or ambiguous.
bool DesktopAppController::vaultSyncClearFailure(const QString &queue_id)
{
    const QString id = queue_id.trimmed();
    bool matched = false;
    QSet<QString> roots;
    if (!id.isEmpty()) {
        for (const auto &condition : m_vaultSyncConditions.conditions()) {
            if (!vault_sync_condition_is_failure(condition) || condition.queue_id.trimmed() != id)
                continue;
            // Set before the root is looked at, so a matching condition without a root leads to
            // the message about the root and not to the one about a transfer that is gone.
            matched = true;
            if (const QString root = condition.sync_root_id.trimmed(); !root.isEmpty())
                roots.insert(root);
        }
    }
    if (!matched) {
        setVaultSyncReviewActionError(tr("This failed Vault Sync transfer is no longer available."));
        return false;
    }
    // The set folds equal roots: two conditions with root r count as one and pass, while r and s
    // make two and are refused, since the request carries a single root.
    if (roots.size() != 1) {
        setVaultSyncReviewActionError(tr("The Vault Sync review root is unavailable."));
        return false;
    }
    return sendVaultSyncReviewClearAction({ { QStringLiteral("queue_id"), id },
        { QStringLiteral("sync_root_id"), *roots.constBegin() } });
}

bool DesktopAppController::vaultSyncClearAllFailures()
{
    QSet<QString> roots;
    // A condition without a queue id or without a root adds nothing, so the set holds the roots of
    // those failures that can be named to the agent.
    for (const auto &condition : m_vaultSyncConditions.conditions()) {
        const QString root = condition.sync_root_id.trimmed();
        if (vault_sync_condition_is_failure(condition) && !condition.queue_id.trimmed().isEmpty()
            && !root.isEmpty())
            roots.insert(root);
    }
    // When no condition gives a usable root but clearable failures are still counted, the open
    // vault's root stands in for it.
    if (roots.isEmpty() && m_vaultSyncRoot && m_vaultSyncConditions.clearableFailureCount() > 0)
        roots.insert(m_vaultSyncRoot->sync_root_id.trimmed());
    roots.remove(QString());
    if (roots.size() != 1) {
        setVaultSyncReviewActionError(tr("The Vault Sync review root is unavailable."));
        return false;
    }
    return sendVaultSyncReviewClearAction({ { QStringLiteral("sync_root_id"), *roots.constBegin() } });
}

// The mirrors of the agent's transfer lists.

bool DesktopAppController::isVaultSyncQueueRecord(
    const DesktopTransferQueueRecord &record, const QString &rootId) const
{
    if (record.product != DesktopTransferQueueProduct::vault)
        return false;
    // What marks a vault record as a Vault Sync record is its batch id: one that yields a root id
    // belongs to that root. Other vault records, folder downloads among them, give nothing here.
    const std::optional<QString> batchRoot = vault_sync_root_id_from_batch_id(record.batch_id);
    if (!batchRoot)
        return false;
    // A blank `rootId` asks whether the record belongs to any sync root at all; rebuilds and list
    // merges call it that way. With a root given, the ids must be equal.
    const QString root = rootId.trimmed();
    return root.isEmpty() || *batchRoot == root;
}

QString DesktopAppController::queueIdForRelayResume(
    RelayTransferDirection direction, const QString &id) const
{
    const QString key = relay_resume_key(direction, id);
    if (key.isEmpty())
        return {};
    // An id from the index is returned without a look at the table, which is why the index entries
    // are cleared together with the record. The folded id below is returned only while a record is
    // held under it.
    const QString indexed = m_relayQueueIdsByResumeKey.value(key);
    if (!indexed.isEmpty())
        return indexed;
    const QString alias = relay_queue_id_for_resume(direction, id);
    return m_transferQueueById.contains(alias) ? alias : QString();
}

// Takes the keys from the record passed in, so it needs the stored record and must run before the
// entries of a replacement are written. Run afterwards, it would remove the entries just made
// whenever the ids had not changed.
void DesktopAppController::clearTransferQueueRecordIndexes(const DesktopTransferQueueRecord &record)
{
    if (record.product == DesktopTransferQueueProduct::vault) {
        // Vault transfer and resume ids share one index. Relay resume ids have an index of their
        // own, because their key also includes the direction.
        m_vaultQueueIdsByTransferId.remove(record.transfer_id.trimmed());
        m_vaultQueueIdsByTransferId.remove(record.resume_id.trimmed());
        return;
    }
    m_relayQueueIdsByTransferId.remove(record.transfer_id.trimmed());
    const QString resume = record.resume_id.trimmed();
    if (!resume.isEmpty())
        m_relayQueueIdsByResumeKey.remove(relay_resume_key(record_relay_direction(record), resume));
}

// Gives up the place and the folded rows of an id. It is separate from removeTransferQueueRecord
// so that a record can be taken out and put back without moving, as a list install does.
void DesktopAppController::eraseTransferQueueOrder(const QString &queueId)
{
    m_relayFoldedRows.remove(queueId);
    // The set tells quickly whether the id has a place at all, which spares the linear walk of the
    // list for ids that were not in it.
    if (m_transferQueueOrderIds.remove(queueId))
        m_transferQueueOrder.removeAll(queueId);
}

void DesktopAppController::removeTransferQueueRecord(const QString &queueId)
{
    const auto it = m_transferQueueById.find(queueId);
    if (it == m_transferQueueById.end())
        return;
    // The stored record supplies the index keys, so the indexes are cleared before the erase. The
    // place in m_transferQueueOrder is left for the caller to keep or drop.
    clearTransferQueueRecordIndexes(it.value());
    m_transferQueueById.erase(it);
}

// The agent removes a row by its own id, which the window holds only as part of the one record
// of its transfer. The record moves on to another row of the transfer, a live one first, or
// goes with the last; either way a list older than the removal keeps the window's word on it.
void DesktopAppController::removeRelayQueueRow(
    const QString &heldId, const QString &rowId, qint64 sequence)
{
    m_transferQueueSequences.noteNamed(heldId, sequence);
    const auto folded = m_relayFoldedRows.find(heldId);
    if (folded == m_relayFoldedRows.end())
        return;
    QHash<QString, DesktopTransferQueueRecord> &others = folded->others;
    // The row that goes is not the one the window shows, so forgetting it is enough and the held
    // record stays as it is.
    if (folded->shown != rowId) {
        others.remove(rowId);
        return;
    }
    const auto held = m_transferQueueById.constFind(heldId);
    // With no other row to move on to, the record goes and its place goes with it.
    if (others.isEmpty() || held == m_transferQueueById.constEnd()) {
        removeTransferQueueRecord(heldId);
        eraseTransferQueueOrder(heldId);
        return;
    }
    // Compared from left to right: a live row updated at 10 beats a finished one updated at 50,
    // because the first member decides. The queue id breaks ties, so that the choice does not
    // depend on hash order.
    const auto rank = [](const DesktopTransferQueueRecord &r) {
        return std::tuple(!record_terminal(r), r.updated_at, r.queue_id);
    };
    auto next = others.begin();
    for (auto it = others.begin(); it != others.end(); ++it) {
        if (rank(it.value()) > rank(next.value()))
            next = it;
    }
    DesktopTransferQueueRecord record = next.value();
    // The record was copied out first, since erasing ends the life of the iterator `next`.
    others.erase(next);
    // With no shown row noted and the held record removed below, the upsert takes the chosen row
    // as the first of its transfer and does not file the removed row among the others.
    folded->shown.clear();
    // The record keeps its place in the list.
    if (held->created_at > 0 && (record.created_at <= 0 || held->created_at < record.created_at))
        record.created_at = held->created_at;
    // The held record was read for its creation time above, as `held` is not valid past this
    // point. Removing it first makes the upsert install the next row as it is instead of merging
    // it with the one that went.
    removeTransferQueueRecord(heldId);
    upsertTransferQueueRecord(std::move(record), false);
}

// The agent owns the queue's store; `persist` is false at every call, so nothing is written.
void DesktopAppController::upsertTransferQueueRecord(DesktopTransferQueueRecord record, bool persist)
{
    Q_UNUSED(persist);
    record.queue_id = record.queue_id.trimmed();
    if (record.queue_id.isEmpty())
        return;
    // The agent's own id for this row. record.queue_id may become the folded id below, while
    // m_relayFoldedRows goes on naming rows by the agent's ids so that later removals can find
    // them.
    const QString receivedId = record.queue_id;
    const QString resume = record.resume_id.trimmed();
    if (record.product == DesktopTransferQueueProduct::relay && !resume.isEmpty()) {
        // One resumable relay transfer shows as one row, whatever ids its records carried.
        const RelayTransferDirection direction = record_relay_direction(record);
        const QString alias = relay_queue_id_for_resume(direction, resume);
        // An iterator into the table, so its uses, the one in keepShownRow included, come before
        // the first removal below.
        const auto existing = m_transferQueueById.constFind(alias);
        const QString shownRow = m_relayFoldedRows.value(alias).shown;
        // The row the held record showed until now stays one of the transfer's rows.
        const auto keepShownRow = [this, &alias, &shownRow, &existing] {
            // Nothing to keep if no row was noted as shown or no record is held, as for the first
            // record of a transfer.
            if (shownRow.isEmpty() || existing == m_transferQueueById.constEnd())
                return;
            DesktopTransferQueueRecord previous = existing.value();
            // The held copy carries the folded id; it gets its agent id back, since it may be
            // installed again later as a row in its own right.
            previous.queue_id = shownRow;
            m_relayFoldedRows[alias].others.insert(shownRow, std::move(previous));
        };
        bool shown = true;
        if (alias != record.queue_id) {
            if (existing != m_transferQueueById.constEnd()) {
                // A copy and not a reference, because it is merged into a record that replaces the
                // stored one.
                const DesktopTransferQueueRecord stored = existing.value();
                if (shownRow == receivedId) {
                    // A newer state of the row the window shows: the agent sent all of it,
                    // so a field it left blank (an error the retry cleared) stays blank.
                    record.queue_id = alias;
                    // The creation time is the exception: without it the row would be stamped with
                    // the present time further down and jump to the top of the list.
                    if (record.created_at <= 0)
                        record.created_at = stored.created_at;
                } else if (record_terminal(stored) && !record_terminal(record)) {
                    // Another row of the transfer: a live one beats a finished one, and
                    // otherwise the shown row stays, so an earlier attempt never hides it.
                    keepShownRow();
                    // For example, the held record shows a completed row r1 and a running r2
                    // arrives: r1 moves to the other rows, r2 is shown, and r1 lends it the fields
                    // it left blank.
                    record = fillRelayQueueRecordFallback(record, stored, alias);
                } else {
                    // Filed before the merge, so the other rows hold this one as the agent sent
                    // it, without the fields the shown row lends.
                    m_relayFoldedRows[alias].others.insert(receivedId, record);
                    record = fillRelayQueueRecordFallback(stored, record, alias);
                    // The merged record still speaks for the row shown before, so the note of the
                    // shown row below must not change.
                    shown = false;
                }
            } else {
                record.queue_id = alias;
            }
            // The same row may be stored under its own id, for instance from a time when it came
            // without a resume id. Left there, it would show the transfer twice.
            removeTransferQueueRecord(receivedId);
            eraseTransferQueueOrder(receivedId);
        } else if (shownRow != receivedId) {
            // The row the agent keeps under the transfer's own id replaces the held record.
            keepShownRow();
        }
        if (shown) {
            FoldedRelayRows &rows = m_relayFoldedRows[alias];
            rows.shown = receivedId;
            // A row is either shown or among the others. Left in both places, it could be chosen
            // as its own successor when it is removed.
            rows.others.remove(receivedId);
        }
        // Every relay record goes through here, so the resume index names the one record
        // of this transfer that may still be stored under another id.
        const QString duplicate = m_relayQueueIdsByResumeKey.value(relay_resume_key(direction, resume));
        const auto other = m_transferQueueById.constFind(duplicate);
        // The record found through the index is checked for product, direction and resume id
        // before it is merged and dropped, so an entry that leads to some other transfer does no
        // harm to that transfer's record.
        if (!duplicate.isEmpty() && duplicate != record.queue_id
            && other != m_transferQueueById.constEnd()
            && other->product == DesktopTransferQueueProduct::relay
            && record_relay_direction(*other) == direction
            && other->resume_id.trimmed() == resume) {
            // `other` points into the table, so the merge reads it before the next statement
            // removes the entry.
            record = fillRelayQueueRecordFallback(record, *other, alias);
            removeTransferQueueRecord(duplicate);
            eraseTransferQueueOrder(duplicate);
        }
    }

    // Read now because the record is moved into the table before the refresh is requested. A
    // finished state asks for the refresh without the usual delay.
    const bool terminal = record_terminal(record);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (record.created_at <= 0)
        record.created_at = now;
    // This is the time of storing, and it replaces whatever update time the record came with.
    record.updated_at = now;
    // The old entries go first: if the transfer id changed, the old one would otherwise still lead
    // to this record.
    if (const auto stored = m_transferQueueById.constFind(record.queue_id);
        stored != m_transferQueueById.constEnd())
        clearTransferQueueRecordIndexes(stored.value());
    // An id that already has a place keeps it, so an update does not move a record. The set and
    // the list must change together, as eraseTransferQueueOrder asks the set whether the list
    // needs a walk.
    if (!m_transferQueueOrderIds.contains(record.queue_id)) {
        m_transferQueueOrderIds.insert(record.queue_id);
        m_transferQueueOrder.append(record.queue_id);
    }
    const QString transferId = record.transfer_id.trimmed();
    const QString resumeId = record.resume_id.trimmed();
    if (record.product == DesktopTransferQueueProduct::vault) {
        if (!transferId.isEmpty())
            m_vaultQueueIdsByTransferId.insert(transferId, record.queue_id);
        if (!resumeId.isEmpty())
            m_vaultQueueIdsByTransferId.insert(resumeId, record.queue_id);
    } else {
        if (!transferId.isEmpty())
            m_relayQueueIdsByTransferId.insert(transferId, record.queue_id);
        // An empty key is not indexed, and queueIdForRelayResume likewise treats one as naming no
        // transfer.
        const QString key = relay_resume_key(record_relay_direction(record), resumeId);
        if (!key.isEmpty())
            m_relayQueueIdsByResumeKey.insert(key, record.queue_id);
    }
    // Copied out because the record is moved in the same call that needs its id as the key.
    const QString queueId = record.queue_id;
    m_transferQueueById.insert(queueId, std::move(record));
    requestTransferQueueModelRefresh(terminal);
}

void DesktopAppController::upsertTransferQueueRecords(const QJsonObject &payload, qint64 delta)
{
    for (DesktopTransferQueueRecord &record : queue_records_from(payload)) {
        // Noted under the id the record will be held by, not the agent's row id, so that a list
        // older than this delta finds it under the same name. It is read before the record is
        // moved away.
        m_transferQueueSequences.noteNamed(queue_record_key(record), delta);
        upsertTransferQueueRecord(std::move(record), false);
    }
}

// Batches nest. Refresh requests are only marked while the depth is above zero, so a begin without
// its end would keep the list from refreshing.
void DesktopAppController::beginTransferUiBatch()
{
    ++m_transferUiBatchDepth;
}

void DesktopAppController::endTransferUiBatch()
{
    // An end without a begin is ignored; a negative depth would make the next real batch end too
    // early.
    if (m_transferUiBatchDepth <= 0)
        return;
    --m_transferUiBatchDepth;
    // The refresh after a batch is immediate, whatever the requests inside it asked for. If none
    // was made, nothing is started.
    if (m_transferUiBatchDepth == 0 && m_transferQueueRefreshPending)
        requestTransferQueueModelRefresh(true);
}

// Folds many requests into one timer run. The pending mark is set first, so that a request made
// during a batch is still there when the batch ends.
void DesktopAppController::requestTransferQueueModelRefresh(bool immediate)
{
    m_transferQueueRefreshPending = true;
    if (m_transferUiBatchDepth > 0)
        return;
    if (m_transferQueueRefreshTimer.isActive()) {
        // A plain request does not restart a running timer, so a steady stream of updates cannot
        // keep pushing the refresh back. An immediate one cuts the remaining wait to zero, unless
        // it is already due.
        if (!immediate || m_transferQueueRefreshTimer.remainingTime() <= 0)
            return;
        m_transferQueueRefreshTimer.stop();
        m_transferQueueRefreshTimer.start(0);
        return;
    }
    m_transferQueueRefreshTimer.start(immediate ? 0 : kTransferQueueRefreshDelayMs);
}

void DesktopAppController::refreshTransferQueueModelNow()
{
    // A rebuild now would show a half-applied change, so it is left to endTransferUiBatch, which
    // starts one for the mark set here.
    if (m_transferUiBatchDepth > 0) {
        m_transferQueueRefreshPending = true;
        return;
    }
    // Cleared before the rebuild and not after, so that a request made by something reacting to
    // the rebuild's signals is not wiped out.
    m_transferQueueRefreshPending = false;
    m_transferQueueRefreshTimer.stop();
    rebuildTransferQueueModel();
}

namespace {

using vorlen::desktop::DesktopTransferQueueState;

QString queue_direction_text(DesktopTransferQueueDirection direction)
{
    switch (direction) {
    case DesktopTransferQueueDirection::send:
        return QObject::tr("Send");
    case DesktopTransferQueueDirection::receive:
        return QObject::tr("Receive");
    case DesktopTransferQueueDirection::download:
        return QObject::tr("Download");
    // Upload shares the final return with any value outside the enum, so the function has a text
    // for whatever it is given.
    case DesktopTransferQueueDirection::upload:
        break;
    }
    return QObject::tr("Upload");
}

QString queue_state_text(DesktopTransferQueueState state)
{
    switch (state) {
    case DesktopTransferQueueState::running:
        return QObject::tr("Running");
    case DesktopTransferQueueState::paused:
        return QObject::tr("Paused");
    case DesktopTransferQueueState::retrying:
        return QObject::tr("Retrying");
    case DesktopTransferQueueState::completed:
        return QObject::tr("Completed");
    case DesktopTransferQueueState::failed:
        return QObject::tr("Failed");
    case DesktopTransferQueueState::cancelled:
        return QObject::tr("Cancelled");
    // Queued is likewise the answer for a value the switch does not know.
    case DesktopTransferQueueState::queued:
        break;
    }
    return QObject::tr("Queued");
}

// The texts every record row repeats, translated once per rebuild.
struct QueueRowTexts
{
    QString relay = QObject::tr("Vorlen Transfer");
    QString vault = QObject::tr("Vault");
    QString untitled = DesktopAppController::tr("Transfer");
    // The accessors use the enum value as the index, so these entries must stand in the enum's
    // numeric order. A direction added to the enum needs an entry here and a new bound in
    // direction().
    QString directions[4] = { queue_direction_text(DesktopTransferQueueDirection::send),
        queue_direction_text(DesktopTransferQueueDirection::receive),
        queue_direction_text(DesktopTransferQueueDirection::upload),
        queue_direction_text(DesktopTransferQueueDirection::download) };
    // The same holds for the states: the position is the enum value, and the bound of 7 in state()
    // must match the size.
    QString states[7] = { queue_state_text(DesktopTransferQueueState::queued),
        queue_state_text(DesktopTransferQueueState::running),
        queue_state_text(DesktopTransferQueueState::paused),
        queue_state_text(DesktopTransferQueueState::retrying),
        queue_state_text(DesktopTransferQueueState::completed),
        queue_state_text(DesktopTransferQueueState::failed),
        queue_state_text(DesktopTransferQueueState::cancelled) };

    [[nodiscard]] const QString &direction(DesktopTransferQueueDirection value) const
    {
        const auto i = static_cast<std::int32_t>(value);
        // A value out of range reads as Upload, the same answer queue_direction_text gives.
        return i >= 0 && i < 4 ? directions[i] : directions[2];
    }
    [[nodiscard]] const QString &state(DesktopTransferQueueState value) const
    {
        const auto i = static_cast<std::int32_t>(value);
        return i >= 0 && i < 7 ? states[i] : states[0];
    }
};

bool blank(const QString &text)
{
    return text.trimmed().isEmpty();
}

} // namespace

// The vault folder download row of batch `batchId`, made from every member record; nothing
// when the batch has no member.
std::optional<DesktopTransferQueueItem> DesktopAppController::vaultDownloadBatchRow(
    const QString &batchId,
    const QHash<QString, vorlen::desktop::vault::VaultTransferSnapshot> &vaultSnapshots) const
{
    int total = 0, completed = 0, active = 0, waiting = 0, queued = 0, paused = 0, failed = 0,
        cancelled = 0;
    qint64 done = 0, size = 0;
    QString error;
    for (const DesktopTransferQueueRecord &member : m_transferQueueById) {
        if (member.product != DesktopTransferQueueProduct::vault || member.batch_id != batchId)
            continue;
        ++total;
        const bool memberActive = member.state == DesktopTransferQueueState::running
            || member.state == DesktopTransferQueueState::retrying;
        switch (member.state) {
        case DesktopTransferQueueState::completed: ++completed; break;
        case DesktopTransferQueueState::running:
        case DesktopTransferQueueState::retrying: ++active; break;
        case DesktopTransferQueueState::queued: ++queued; break;
        case DesktopTransferQueueState::paused: ++paused; break;
        case DesktopTransferQueueState::failed:
            ++failed;
            // The first text found is kept. The table has no set order, so with several failed
            // members it may come from any of them.
            if (error.isEmpty())
                error = member.safe_error_message;
            break;
        case DesktopTransferQueueState::cancelled: ++cancelled; break;
        }
        // Figures from a snapshot are preferred to the planned size, and the `continue` below
        // keeps a member from being counted by both.
        const auto snapshot = vaultSnapshots.constFind(member.resume_id);
        if (snapshot != vaultSnapshots.constEnd()) {
            // Negative figures count as 0, so a size that is not known cannot shrink the sum of
            // the others.
            done += std::max<qint64>(snapshot->bytes_done, 0);
            size += std::max<qint64>(snapshot->bytes_total, 0);
            if (memberActive && snapshot->waiting_for_transfer_memory)
                ++waiting;
            continue;
        }
        // Without a snapshot the member counts what its download planned.
        const qint64 planned = json_i64_value(
            vorlen::desktop::desktop_transfer_queue_payload_object(member.payload_json)
                .value(QStringLiteral("planned_bytes")),
            0);
        // A completed member with 500 planned bytes adds 500 to both sums; a queued one adds 500
        // to the size alone, so the bar starts at the right scale.
        if (planned > 0) {
            size += planned;
            if (member.state == DesktopTransferQueueState::completed)
                done += planned;
        }
    }
    if (total == 0)
        return std::nullopt;
    // Waiting for memory is judged among the members held here, whose snapshots say so.
    const int heldActive = active;
    if (const auto totals = m_vaultBatchTotals.constFind(batchId);
        totals != m_vaultBatchTotals.constEnd() && totals->members >= total) {
        // The agent's counts also cover members its list left out, so they replace the counts made
        // here, while bytes are added, because the held members' bytes are already in the sums.
        // With 3 members held and 10 reported, the row speaks of 10 files. A report of fewer
        // members than are held cannot describe the whole batch and is passed over.
        total = totals->members;
        completed = totals->completed;
        active = totals->active;
        queued = totals->queued;
        paused = totals->paused;
        failed = totals->failed;
        cancelled = totals->cancelled;
        size += totals->unlistedBytesTotal;
        done += totals->unlistedBytesDone;
    }
    DesktopTransferQueueItem row;
    row.queueId = QStringLiteral("vault-batch:%1").arg(batchId);
    row.product = QStringLiteral("vault-batch");
    row.productText = tr("Vault download");
    row.directionText = tr("Download");
    row.fileName = tr("Vault folder download");
    row.batchId = batchId;
    row.bytesDone = done;
    row.bytesTotal = size;
    // The test guards the division: a batch whose sizes are not known yet stands at 0.
    row.progress = size > 0 ? static_cast<double>(done) / static_cast<double>(size) : 0.0;
    row.errorText = error;
    row.active = active > 0;
    // A failed member keeps the row from being terminal, because resuming can still change it:
    // nine completed and one failed give a row that can be resumed and cancelled.
    row.terminal = active == 0 && queued == 0 && paused == 0 && failed == 0;
    row.canPause = queued > 0 || active > 0;
    row.canResume = paused > 0 || failed > 0;
    row.canCancel = row.canPause || row.canResume;
    // The branches are in order of precedence. One active and two failed members read as
    // Downloading, with the failures in the detail text; nine completed and one cancelled read as
    // Cancelled.
    if (active > 0) {
        row.state = QStringLiteral("running");
        row.stateText = tr("Downloading");
        // The text appears when all active members held here wait. One that is moving data is
        // enough to leave it out.
        if (heldActive > 0 && waiting == heldActive)
            row.activityText = row.activityAnnouncement = tr("Waiting for transfer memory");
    } else if (failed > 0) {
        row.state = QStringLiteral("failed");
        row.stateText = tr("Needs attention");
    } else if (paused > 0) {
        row.state = QStringLiteral("paused");
        row.stateText = tr("Paused");
    } else if (queued > 0) {
        row.state = QStringLiteral("queued");
        row.stateText = tr("Queued");
    } else if (cancelled > 0) {
        row.state = QStringLiteral("cancelled");
        row.stateText = tr("Cancelled");
    } else {
        row.state = QStringLiteral("completed");
        row.stateText = tr("Completed");
    }
    // Zero counts are left out, so 3 completed of 10 with 2 active and 5 queued reads "3 of 10
    // files complete", "2 active", "5 waiting", joined by middle dots. Cancelled members stay in
    // the total.
    QStringList parts { tr("%1 of %2 files complete").arg(completed).arg(total) };
    const auto part = [&parts](int count, const QString &text) {
        if (count > 0)
            parts.append(text.arg(count));
    };
    part(active, tr("%1 active"));
    part(queued, tr("%1 waiting"));
    part(paused, tr("%1 paused"));
    part(failed, tr("%1 failed"));
    part(cancelled, tr("%1 cancelled"));
    row.detailText = parts.join(QStringLiteral(" \u00b7 "));
    return row;
}

// The one row that stands for the Vault Sync work of the root the list summarises: the root
// whose work runs or waits, else the open vault's synchronised folder, which keeps its row
// once its transfers are done.
std::optional<DesktopAppController::VaultSyncQueueRow> DesktopAppController::vaultSyncQueueRow(
    const QStringList &ids) const
{
    QString root = transferQueueSyncRootId();
    const QString enabledRoot = m_vaultSyncRoot && m_vaultSyncRoot->enabled
        ? m_vaultSyncRoot->sync_root_id.trimmed()
        : QString();
    if (root.isEmpty())
        root = enabledRoot;
    if (root.isEmpty())
        return std::nullopt;
    const VaultSyncQueueSummary summary = vaultSyncQueueSummary(root);
    const VaultSyncProgressState &progress = m_vaultSyncProgress;
    const QString backgroundRoot = m_vaultSyncBackgroundRootId.trimmed();
    // The progress state is shared by all roots, so it counts here when it names this root. The
    // background flag must match through its own root id as well.
    const bool syncActive = progress.syncRootId.trimmed() == root
        && (progress.active
            || (m_vaultSyncBackgroundBusy && !backgroundRoot.isEmpty() && backgroundRoot == root));
    // Idle means no transfers in the summary and no running pass. An idle root other than the open
    // vault's enabled one gets no row.
    const bool idle = summary.totalCount <= 0 && !syncActive;
    if (idle && root != enabledRoot)
        return std::nullopt;

    VaultSyncQueueRow result;
    DesktopTransferQueueItem &row = result.item;
    // The "sync:" prefix is what sendTransferQueueRowAction later looks for to send the action to
    // Vault Sync.
    row.queueId = sync_queue_id_for_root(root);
    // The row stands where the newest of its records stands; first while it has none.
    for (qsizetype i = 0; i < ids.size(); ++i) {
        const DesktopTransferQueueRecord *record = transferQueueRecord(ids.at(i));
        if (record && isVaultSyncQueueRecord(*record, root)) {
            result.orderIndex = i;
            break;
        }
    }
    row.product = QStringLiteral("sync");
    row.productText = tr("Vault Sync");
    row.directionText = tr("Sync");
    row.fileName = tr("Vault Sync");
    // A running pass reports its own fraction; without one the share comes from the root's
    // transfers.
    row.progress = syncActive ? progress.fraction : summary.progressFraction;
    row.bytesText = row.progressText = QLatin1String("");

    const bool paused = syncRootPaused(root);
    const bool running = summary.activeCount > 0 || syncActive;
    const bool queued = summary.queuedCount > 0;
    // A paused root may still have transfers running or waiting. The row reads as paused, and
    // offers no pause, once neither is left.
    const bool pausedRow = paused && !running && !queued;
    if (running) {
        row.state = QStringLiteral("running");
        row.stateText = tr("Syncing");
    } else if (queued) {
        row.state = QStringLiteral("queued");
        row.stateText = tr("Queued");
    } else if (pausedRow) {
        row.state = QStringLiteral("paused");
        row.stateText = tr("Paused");
    } else if (summary.pausedCount > 0 || summary.failedCount > 0) {
        // Reached when nothing runs or waits and the root itself is not paused. Paused transfers
        // then count as needing attention, just as failed ones do.
        row.state = QStringLiteral("failed");
        row.stateText = tr("Needs attention");
    } else {
        row.state = QStringLiteral("completed");
        row.stateText = tr("Current");
    }

    QString detail;
    // The detail is found in steps: the phase of a running pass, or the counts, or the agent's
    // status text; then the pass's extra detail is added, and a general sentence fills in if all
    // of these were blank.
    if (syncActive) {
        detail = progress.phaseText.trimmed();
    } else {
        QStringList parts;
        const auto part = [&parts](int count, const QString &text) {
            if (count > 0)
                parts.append(text.arg(count));
        };
        part(summary.activeCount, tr("%1 active"));
        part(summary.queuedCount, tr("%1 waiting"));
        part(summary.pausedCount, tr("%1 paused"));
        part(summary.failedCount, tr("%1 failed"));
        detail = parts.join(QStringLiteral(" - "));
        if (detail.isEmpty())
            detail = m_vaultSyncAgentStatusText.trimmed();
    }
    // A phase "A" with the detail "B" gives "A - B". Equal texts are not repeated, and the detail
    // stands alone if there is no phase.
    if (const QString extra = progress.detailText.trimmed();
        syncActive && !extra.isEmpty() && extra != detail)
        detail = detail.isEmpty() ? extra : QStringLiteral("%1 - %2").arg(detail, extra);
    if (detail.isEmpty()) {
        if (running)
            detail = tr("Syncing local changes and Vault updates");
        else if (pausedRow)
            detail = tr("Vault Sync is paused");
        else
            detail = vaultSyncStatusText();
    }
    row.detailText = detail;

    // The first test keeps 0 active and 0 waiting from passing as "all of them wait".
    const bool allActiveWait
        = summary.activeCount > 0 && summary.activeCount == summary.waitingForMemoryCount;
    // Without a running pass the transfers alone decide. During a pass the pass itself must be
    // waiting too, and no active transfer may be moving, or the text would contradict the progress
    // shown.
    if (!pausedRow
        && ((allActiveWait && !syncActive)
            || (syncActive && progress.waitingForTransferMemory
                && (summary.activeCount == 0 || allActiveWait))))
        row.activityText = row.activityAnnouncement = tr("Waiting for transfer memory");

    row.active = running;
    // The row stands for a folder and not for one transfer, so it is not terminal even when it
    // reads as Current.
    row.terminal = false;
    // Without a running pass the row has items to measure, or is a folder in step: done.
    row.indeterminate = syncActive && progress.indeterminate;
    if (idle && !pausedRow)
        row.progress = 1.0;
    row.canPause = !pausedRow && (running || summary.hasPendingWork);
    // This follows the root's pause and not the row's state, so a paused root that still has
    // running work offers both pause and resume.
    row.canResume = paused;
    row.canCancel = running || summary.hasPendingWork;
    row.canClear = false;
    // Lets the rebuild count this row as completed when transfers did complete. A folder that is
    // in step without any adds nothing to the tile.
    result.countsCompleted = summary.completedCount > 0;
    return result;
}

// Lays the figures of a relay snapshot over a row already filled from its record. The product and
// direction texts, the terminal flag, canResume and the error text must be set before the call,
// since they are read here. `listRow` is the position in m_relayTransfers, or -1 if the record has
// no row there.
void DesktopAppController::fillRelayQueueRow(DesktopTransferQueueItem &row,
    const DesktopTransferQueueRecord &record, const RelayTransferSnapshot &snapshot,
    int listRow) const
{
    row.transportMode = snapshot.transport_mode;
    row.workspaceId = snapshot.workspace_id;
    row.bundleChildDetails = snapshot.bundle_child_details;
    if (listRow >= 0) {
        const QModelIndex index = m_relayTransfers.index(listRow);
        row.canCopyShareUrl = index.data(RelayTransferListModel::CanCopyShareUrlRole).toBool();
        row.cloudDownloadUsed
            = index.data(RelayTransferListModel::CloudDownloadUsedRole).toBool();
        row.stateText = index.data(RelayTransferListModel::StateTextRole).toString();
    }
    // A background upload is measured by uploaded_bytes, and its bytes_sent drives the
    // verification share further down. Other transfers are measured by bytes_sent.
    row.bytesDone = snapshot.background_upload ? snapshot.uploaded_bytes : snapshot.bytes_sent;
    row.bytesTotal = snapshot.bytes_total;
    const bool completed = snapshot.state == RelayTransferState::completed;
    // With no size there is no share to compute. A cloud-backed transfer then goes straight from 0
    // to 1 once it is completed or is a background upload being finalized; other transfers stay at
    // 0.
    if (snapshot.bytes_total > 0)
        row.progress = static_cast<double>(row.bytesDone) / static_cast<double>(snapshot.bytes_total);
    else if (snapshot.transport_mode == QLatin1String("cloud_backed"))
        row.progress = completed || (snapshot.background_upload && snapshot.finalizing) ? 1.0 : 0.0;
    else
        row.progress = 0;
    row.cloudFinalizing = snapshot.background_upload && snapshot.finalizing && !row.terminal;
    // With 250 of 1000 bytes sent the share is 0.25 and the text below says 25.0% verified. The
    // clamp keeps the share between 0 and 1 if the counter runs past the size.
    if (snapshot.bytes_total > 0)
        row.verificationProgress = std::clamp(
            static_cast<double>(snapshot.bytes_sent) / static_cast<double>(snapshot.bytes_total),
            0.0, 1.0);
    else
        row.verificationProgress = snapshot.cloud_accounting_pending ? 1.0 : 0.0;
    if (row.cloudFinalizing) {
        row.finalizationText = snapshot.cloud_accounting_pending
            ? tr("Finalizing accounting")
            : tr("Finalizing: %1% verified")
                  .arg(QString::number(row.verificationProgress * 100.0, 'f', 1));
        row.finalizationDetail = snapshot.cloud_safe_to_close
            ? tr("All files are uploaded. Finalization will continue in the cloud if you close "
                 "the app.")
            : tr("Checking final transfer details. Keep the app open for now.");
    }
    // Adds a reason to resume and does not take away the one the record already gave.
    row.canResume = row.canResume || snapshot.cloud_upload_needs_attention;
    // A transfer in its finalizing step may still carry the transferring state. It is not treated
    // as moving, so it shows no speed or time left.
    const bool moving = snapshot.state == RelayTransferState::transferring && !row.cloudFinalizing;
    row.moving = moving;
    if (moving) {
        row.speedText = vorlen::desktop::ui::format_network_speed(snapshot.speed_bytes_per_second);
        // A delayed activity or a negative estimate leaves out the time left, while the speed is
        // still shown.
        if (!vorlen::desktop::relay::relay_transfer_activity_delayed(snapshot.activity)
            && snapshot.eta_seconds >= 0)
            row.etaText = tr("%1s left").arg(QString::number(snapshot.eta_seconds, 'f', 1));
    }
    // A message in the snapshot replaces the record's; a blank one leaves the record's text
    // standing. This comes before the `quiet` test, which reads the final error text.
    if (!blank(snapshot.safe_error_message))
        row.errorText = snapshot.safe_error_message;
    row.detailText = QStringLiteral("%1 %2").arg(row.productText, row.directionText);
    const bool quiet = row.terminal || record.user_paused
        || record.state == DesktopTransferQueueState::paused
        || snapshot.state == RelayTransferState::paused
        || vorlen::desktop::relay::relay_is_terminal_state(snapshot.state)
        || !blank(row.errorText);
    // A row that is finished, paused or in error shows no activity, and its children must not show
    // any either.
    if (quiet) {
        QJsonArray children;
        for (const QJsonValue &value : std::as_const(row.bundleChildDetails)) {
            // Entries that are not objects pass through unchanged, so the children keep their
            // number and order.
            if (!value.isObject()) {
                children.append(value);
                continue;
            }
            QJsonObject child = value.toObject();
            child.remove(QStringLiteral("activityText"));
            children.append(child);
        }
        row.bundleChildDetails = children;
        return;
    }
    row.activityText = vorlen::desktop::relay::relay_transfer_activity_text(snapshot.activity);
    if (!row.activityText.isEmpty()) {
        // Announced with its counters held still, so a screen reader hears it once.
        vorlen::desktop::relay::RelayTransferActivity still = snapshot.activity;
        still.elapsed_ms = 0;
        still.progress_idle_ms = 10000;
        still.retry_after_ms = 0;
        row.activityAnnouncement = vorlen::desktop::relay::relay_transfer_activity_text(still);
    }
}

void DesktopAppController::rebuildTransferQueueModel()
{
    // QHash is implicitly shared, so this copies no entries, and the batch rows and record rows of
    // one rebuild read the same snapshots.
    const QHash<QString, vorlen::desktop::vault::VaultTransferSnapshot> vaultSnapshots
        = m_vaultTransfersById;
    // While the agent link is down no relay progress is trusted.
    QHash<QString, const RelayTransferSnapshot *> relaySnapshots;
    // Both maps hold pointers to snapshots owned elsewhere, so the relay model and
    // m_relayTransfersByKey must not change until the rows are filled.
    QHash<QString, const RelayTransferSnapshot *> storedSnapshots;
    if (m_agentConnected) {
        // The bare transfer id stands in for a missing queue id, without the direction prefix of
        // relay_transfer_key, because the record loop asks by the record's queue id and then by
        // its transfer id.
        for (const RelayTransferSnapshot &snapshot : m_relayTransfers.snapshots())
            relaySnapshots.insert(
                snapshot.queue_id.isEmpty() ? snapshot.transfer_id : snapshot.queue_id, &snapshot);
        // The relay screen hides finished live transfers; the agent still reports them.
        for (const RelayTransferSnapshot &snapshot : m_relayTransfersByKey)
            storedSnapshots.insert(
                snapshot.queue_id.isEmpty() ? snapshot.transfer_id : snapshot.queue_id, &snapshot);
    }
    // The first relay list row of each queue id lends a record row its share and state texts.
    QHash<QString, int> listRows;
    const auto &listed = m_relayTransfers.snapshots();
    for (int i = 0; i < static_cast<int>(listed.size()); ++i)
        if (!listRows.contains(listed[static_cast<std::size_t>(i)].queue_id))
            listRows.insert(listed[static_cast<std::size_t>(i)].queue_id, i);
    const QStringList ids = transferQueueIdsNewestFirst();
    QHash<QString, qsizetype> orderIndex;
    orderIndex.reserve(ids.size());
    for (qsizetype i = 0; i < ids.size(); ++i)
        orderIndex.insert(ids.at(i), i);

    // Collected while the rows are made. Folder download rows add nothing, as their members are
    // counted as records.
    struct Counters
    {
        int active = 0, queued = 0, completed = 0, failed = 0;
        bool canClearDone = false;
    } counters;
    std::vector<DesktopTransferQueueItem> rows;
    rows.reserve(static_cast<std::size_t>(m_transferQueueById.size()) + 1);
    const QueueRowTexts texts;

    // The Vault Sync row adds at most one to the tiles, however many transfers it stands for, and
    // a paused one counts with the queued.
    if (auto row = vaultSyncQueueRow(ids)) {
        if (row->item.active)
            ++counters.active;
        else if (row->item.state == QLatin1String("queued") || row->item.state == QLatin1String("paused"))
            ++counters.queued;
        else if (row->item.state == QLatin1String("failed"))
            ++counters.failed;
        else if (row->countsCompleted)
            ++counters.completed;
        // The row's id is not among `ids`, so it borrows the position of its newest record;
        // without an entry it would sort to the end.
        orderIndex.insert(row->item.queueId, row->orderIndex);
        rows.push_back(std::move(row->item));
    }

    QSet<QString> batches;
    for (const QString &id : ids) {
        const DesktopTransferQueueRecord *record = transferQueueRecord(id);
        if (!record || record->product != DesktopTransferQueueProduct::vault)
            continue;
        const QString batch = record->batch_id.trimmed();
        // The ids run from newest to oldest, so the first record of a batch met here is its
        // newest. The set keeps later members from making a second row.
        if (!batch.startsWith(QLatin1String("vault-download:")) || batches.contains(batch))
            continue;
        batches.insert(batch);
        if (auto row = vaultDownloadBatchRow(batch, vaultSnapshots)) {
            // The batch row shares the index of its newest member. It is pushed before the record
            // rows, so the stable sort leaves it directly ahead of that member.
            orderIndex.insert(row->queueId, orderIndex.value(id));
            rows.push_back(std::move(*row));
        }
    }

    // A Cloud child whose aggregate the mirror also holds is shown by the aggregate's row; the
    // agent counts the rows it left out by the same rule.
    vorlen::desktop::DesktopTransferQueueCloudAggregates aggregates;
    // All records are added before shows() is asked about any of them, since the table may give a
    // child before its aggregate.
    for (const DesktopTransferQueueRecord &record : std::as_const(m_transferQueueById))
        aggregates.add(record);
    for (const QString &id : ids) {
        const DesktopTransferQueueRecord *found = transferQueueRecord(id);
        // `ids` also has relay transfer keys known from the transfer list alone; those have no
        // record and make no row.
        if (!found)
            continue;
        const DesktopTransferQueueRecord &record = *found;
        const QJsonObject payload
            = vorlen::desktop::desktop_transfer_queue_payload_object(record.payload_json);
        // Vault Sync records are covered by their one row. Cleared and history-only records stay
        // in the mirror but are neither listed nor counted.
        if (isVaultSyncQueueRecord(record, QString()) || record.activity_cleared
            || payload.value(QStringLiteral("history_only")).toBool() || aggregates.shows(record))
            continue;
        const bool relay = record.product == DesktopTransferQueueProduct::relay;
        DesktopTransferQueueItem row;
        row.queueId = record.queue_id;
        row.product = vorlen::desktop::desktop_transfer_queue_product_to_string(record.product);
        row.productText = relay ? texts.relay : texts.vault;
        row.directionText = texts.direction(record.direction);
        row.fileName = record.display_name.trimmed();
        if (row.fileName.isEmpty())
            row.fileName = texts.untitled;
        row.state = vorlen::desktop::desktop_transfer_queue_state_to_string(record.state);
        row.stateText = texts.state(record.state);
        row.errorText = record.safe_error_message;
        row.batchId = record.batch_id;
        row.transportMode = payload.value(QStringLiteral("transport_mode")).toString();
        row.transferId = record.transfer_id;
        row.workspaceId = record.workspace_id;
        row.active = record.state == DesktopTransferQueueState::running
            || record.state == DesktopTransferQueueState::retrying;
        row.terminal = record_terminal(record);
        // A finished record can still be cancelled if its payload says a cloud receive can be
        // released and this has not been done. A completed one cannot, whatever the payload says.
        row.canCancel = !row.terminal
            || (payload.value(QStringLiteral("cloud_receive_release_supported")).toBool()
                && record.state != DesktopTransferQueueState::completed
                && !payload.value(QStringLiteral("cloud_receive_release_done")).toBool());
        row.canPause = record.state == DesktopTransferQueueState::queued || row.active;
        // Such a folder upload was not queued, so there is nothing to resume. It can still be
        // cleared once it has failed.
        if (vorlen::desktop::desktop_transfer_queue_is_vault_folder_admission_failure(record)) {
            row.canResume = false;
            row.canClear = record.state == DesktopTransferQueueState::failed;
            row.detailText = tr("Vault folder upload - not queued");
        } else {
            row.canResume = record.state == DesktopTransferQueueState::paused
                || record.state == DesktopTransferQueueState::failed;
            row.canClear = record.state == DesktopTransferQueueState::failed;
        }
        if (!relay) {
            // Vault snapshots are stored by their transfer id, and the record refers to that id as
            // its resume_id.
            const auto snapshot = vaultSnapshots.constFind(record.resume_id);
            if (snapshot != vaultSnapshots.constEnd()) {
                if (!blank(snapshot->file_name))
                    row.fileName = snapshot->file_name;
                row.bytesDone = snapshot->bytes_done;
                row.bytesTotal = snapshot->bytes_total;
                row.progress = snapshot->bytes_total > 0
                    ? static_cast<double>(snapshot->bytes_done)
                        / static_cast<double>(snapshot->bytes_total)
                    : 0.0;
                if (!blank(snapshot->safe_error_message))
                    row.errorText = snapshot->safe_error_message;
                row.detailText = QStringLiteral("%1 %2").arg(row.productText, row.directionText);
                if (row.active && snapshot->waiting_for_transfer_memory)
                    row.activityText = row.activityAnnouncement
                        = tr("Waiting for transfer memory");
            }
        } else {
            // Four look-ups, and the first hit wins: the listed snapshots by queue id and by
            // transfer id, then the stored ones in the same way. While the agent link is down the
            // maps are empty and the row keeps what its record says.
            const RelayTransferSnapshot *snapshot = relaySnapshots.value(record.queue_id);
            if (!snapshot)
                snapshot = relaySnapshots.value(record.transfer_id);
            if (!snapshot)
                snapshot = storedSnapshots.value(record.queue_id);
            if (!snapshot)
                snapshot = storedSnapshots.value(record.transfer_id);
            if (snapshot)
                fillRelayQueueRow(row, record, *snapshot, listRows.value(record.queue_id, -1));
        }
        // A finished row whose transfer is gone (after a restart) reads as what it moved.
        if (row.bytesTotal < 1 && record.state == DesktopTransferQueueState::completed) {
            // A payload without a positive count of finished bytes leaves the row without figures,
            // as it cannot say what was moved.
            if (const qint64 finished = vorlen::desktop::desktop_transfer_queue_finished_bytes(payload);
                finished > 0) {
                row.bytesDone = row.bytesTotal = finished;
                row.progress = 1.0;
            }
        }
        if (row.detailText.isEmpty())
            row.detailText = QStringLiteral("%1 %2").arg(row.productText, row.directionText);
        switch (vorlen::desktop::desktop_transfer_queue_state_tile(record.state)) {
        case DesktopTransferQueueTile::active: ++counters.active; break;
        case DesktopTransferQueueTile::queued: ++counters.queued; break;
        case DesktopTransferQueueTile::done: ++counters.completed; break;
        case DesktopTransferQueueTile::errors: ++counters.failed; break;
        case DesktopTransferQueueTile::none: break;
        }
        // Cancelled records can be cleared along with the completed ones. The Vault Sync and
        // folder rows do not set this flag; it follows the records alone.
        if (record.state == DesktopTransferQueueState::completed
            || record.state == DesktopTransferQueueState::cancelled)
            counters.canClearDone = true;
        rows.push_back(std::move(row));
    }
    // The rows the agent left out count too: a long list's tiles would undercount otherwise.
    const auto unseen = [this](DesktopTransferQueueTile tile) {
        const auto i = static_cast<std::size_t>(tile);
        // The cap at half of INT_MAX leaves room to add the rows counted above without overflowing
        // an int.
        return static_cast<int>(std::min<qint64>(
            m_relayOmittedTiles[i] + m_vaultOmittedTiles[i], INT_MAX / 2));
    };
    counters.active += unseen(DesktopTransferQueueTile::active);
    counters.queued += unseen(DesktopTransferQueueTile::queued);
    counters.completed += unseen(DesktopTransferQueueTile::done);
    counters.failed += unseen(DesktopTransferQueueTile::errors);

    // The positions are sorted, not the rows: a row is too large to shuffle in a merge sort.
    const qsizetype missing = ids.size();
    std::vector<std::pair<qsizetype, std::size_t>> order;
    order.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        order.emplace_back(orderIndex.value(rows[i].queueId, missing), i);
    // Stable because positions can be equal, as for a folder row and its newest member; such rows
    // keep the order in which they were made.
    std::stable_sort(order.begin(), order.end(),
        [](const auto &a, const auto &b) { return a.first < b.first; });
    // Applied in place, cycle by cycle: a second list of rows would cost fresh pages each run.
    std::vector<std::size_t> source(order.size());
    // source[i] is the present index of the row that belongs at i.
    for (std::size_t i = 0; i < order.size(); ++i)
        source[i] = order[i].second;
    for (std::size_t i = 0; i < source.size(); ++i) {
        // An entry equal to its own index is in place, either from the start or because an earlier
        // cycle settled it.
        if (source[i] == i)
            continue;
        // With source 2, 0, 1 and rows A, B, C: A is set aside, C moves to 0, B moves to 2, and A
        // goes into the gap at 1, giving C, A, B. Each move fills the gap left by the one before
        // it, so one spare row is enough.
        DesktopTransferQueueItem held = std::move(rows[i]);
        std::size_t at = i;
        while (source[at] != i) {
            const std::size_t from = source[at];
            rows[at] = std::move(rows[from]);
            source[at] = at;
            at = from;
        }
        rows[at] = std::move(held);
        source[at] = at;
    }
    // Taken before the rows are moved into the model, after which the vector can no longer be
    // asked.
    const int count = static_cast<int>(rows.size());
    m_transferQueue.setItems(std::move(rows));
    if (m_transferQueueCount != count || m_transferQueueActiveCount != counters.active
        || m_transferQueueQueuedCount != counters.queued
        || m_transferQueueCompletedCount != counters.completed
        || m_transferQueueFailedCount != counters.failed
        || m_transferQueueCanClearDone != counters.canClearDone) {
        m_transferQueueCount = count;
        m_transferQueueActiveCount = counters.active;
        m_transferQueueQueuedCount = counters.queued;
        m_transferQueueCompletedCount = counters.completed;
        m_transferQueueFailedCount = counters.failed;
        m_transferQueueCanClearDone = counters.canClearDone;
    }
    // Sent even when no count changed, because the contents of the rows may have.
    emit transferQueueStateChanged();
}

// Stores the four figures and signals only if one of them differs, so repeated equal counts stay
// silent.
void DesktopAppController::setRelayCounts(int total, int active, int completed, int failed)
{
    if (m_relayTransferCount == total && m_relayActiveCount == active
        && m_relayCompletedCount == completed && m_relayFailedCount == failed)
        return;
    m_relayTransferCount = total;
    m_relayActiveCount = active;
    m_relayCompletedCount = completed;
    m_relayFailedCount = failed;
    emit relayStateChanged();
}

// Returns the id of a transfer to focus, or an empty text. The callers send their state signal
// first and the focus request after it, so the list is up to date when the focus moves.
QString DesktopAppController::refreshRelayTransfersFromMirror()
{
    return updateRelayTransferModel(
        ordered_relay_transfer_snapshots(m_relayTransfersByKey, &m_relayTransferOrder));
}

// A whole list older than a relay-transfer delta keeps the window's word on the transfers the
// delta named; see DesktopTransferListSequences. A kept one not listed goes last.
bool DesktopAppController::installRelayTransferList(const QJsonArray &transfers, qint64 sequence)
{
    QHash<QString, RelayTransferSnapshot> next;
    QList<QString> order;
    for (RelayTransferSnapshot &snapshot :
        vorlen::desktop::relay::relay_transfer_snapshots_from_json(transfers)) {
        const QString key = relay_transfer_key(snapshot);
        // A key listed twice keeps its first place and the contents of its last entry.
        if (!next.contains(key))
            order.append(key);
        next.insert(key, std::move(snapshot));
    }
    // The new table is built aside, so a refused list leaves both the mirror and its order as they
    // were.
    if (!m_relayTransferSequences.replace(m_relayTransfersByKey, std::move(next), sequence))
        return false;
    const QSet<QString> listed(order.cbegin(), order.cend());
    for (const QString &key : std::as_const(m_relayTransferOrder)) {
        if (m_relayTransfersByKey.contains(key) && !listed.contains(key))
            order.append(key);
    }
    // The merge may have left a listed transfer out, as when a newer delta removed it. Its key is
    // dropped so that the order names held transfers only.
    order.removeIf([this](const QString &key) { return !m_relayTransfersByKey.contains(key); });
    m_relayTransferOrder = std::move(order);
    return true;
}

void DesktopAppController::applyAgentRelayTransfersDelta(
    const QJsonObject &payload, qint64 sequence)
{
    if (payload.isEmpty())
        return;
    // Patched in place: nothing below can fail half-way.
    QHash<QString, RelayTransferSnapshot> &table = m_relayTransfersByKey;
    QList<QString> &order = m_relayTransferOrder;
    const auto note = [this, sequence](const QString &key) {
        m_relayTransferSequences.noteNamed(key, sequence);
    };
    const bool reset = payload.value(QStringLiteral("reset")).toBool();
    m_relayTransferSequences.noteDelta(sequence, reset);
    if (reset) {
        table.clear();
        order.clear();
    }
    for (const QJsonValue &value : payload.value(QStringLiteral("removed_transfer_ids")).toArray()) {
        const QString id = value.toString().trimmed();
        if (id.isEmpty())
            continue;
        note(id);
        // The id may be the table's own key or a bare transfer id. For "7" a transfer held as
        // "receive:7" is not found here, and the walk below finds it by its transfer_id.
        if (table.remove(id)) {
            order.removeAll(id);
            continue;
        }
        for (auto it = table.begin(); it != table.end();) {
            if (it.value().transfer_id == id) {
                // The table key is noted besides the id the agent sent, since
                // installRelayTransferList merges by key. This is done before the erase, which
                // ends the entry.
                note(it.key());
                order.removeAll(it.key());
                it = table.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Upserts follow the removals, so a transfer named in both ends up present, at the end of the
    // order.
    for (RelayTransferSnapshot &snapshot : vorlen::desktop::relay::relay_transfer_snapshots_from_json(
             payload.value(QStringLiteral("upserts")).toArray())) {
        const QString key = relay_transfer_key(snapshot);
        note(key);
        if (!table.contains(key))
            order.append(key);
        table.insert(key, std::move(snapshot));
    }
    const QString focus = refreshRelayTransfersFromMirror();
    const auto count = [&](const char *key, int current) {
        // A count missing from the payload falls back to the current value, so a delta need not
        // repeat the figures that stayed the same.
        return static_cast<int>(json_i64_value(payload.value(QLatin1String(key)), current));
    };
    setRelayCounts(count("transfer_count", m_relayTransferCount),
        count("active_count", m_relayActiveCount), count("completed_count", m_relayCompletedCount),
        count("failed_count", m_relayFailedCount));
    // setRelayCounts is silent when the figures are equal, but the transfers themselves may have
    // changed, so the signal is also sent here.
    emit relayStateChanged();
    if (!focus.isEmpty())
        emit relayTransferFocusRequested(focus);
    requestTransferQueueModelRefresh(false);
}

void DesktopAppController::applyAgentVaultTransfersDelta(
    const QJsonObject &payload, qint64 sequence)
{
    if (payload.isEmpty())
        return;
    const auto note
        = [this, sequence](const QString &id) { m_vaultTransferSequences.noteNamed(id, sequence); };
    // Works like the relay delta: reset, then removals, then upserts. The keys here are plain
    // transfer ids, so a removal needs no second search.
    const bool reset = payload.value(QStringLiteral("reset")).toBool();
    m_vaultTransferSequences.noteDelta(sequence, reset);
    if (reset)
        m_vaultTransfersById.clear();
    for (const QJsonValue &value : payload.value(QStringLiteral("removed_transfer_ids")).toArray()) {
        const QString id = value.toString().trimmed();
        if (id.isEmpty())
            continue;
        m_vaultTransfersById.remove(id);
        note(id);
    }
    for (auto &snapshot : vorlen::desktop::vault::vault_transfer_snapshots_from_json(
             payload.value(QStringLiteral("upserts")).toArray())) {
        // Copied before the snapshot is moved into the table under it.
        const QString id = snapshot.transfer_id;
        note(id);
        m_vaultTransfersById.insert(id, std::move(snapshot));
    }
    emit vaultStateChanged();
    requestTransferQueueModelRefresh(false);
}

// Takes the records the list replaces out of the table, lets the sequence numbers settle which
// side has the newer word on each, and puts the outcome back through upsertTransferQueueRecord, so
// that folding, indexes and places are made in one way. A reset delta calls it with the payload
// alone and relies on the default arguments.
void DesktopAppController::applyAgentTransferQueueSnapshot(
    const QJsonObject &section, bool firstOfLink, qint64 sequence)
{
    // A count the agent sends is read as 0 to INT_MAX, whatever the value.
    const auto count_of = [](const QJsonObject &object, const char *key) {
        return static_cast<int>(
            std::clamp<qint64>(json_i64_value(object.value(QLatin1String(key)), 0), 0, INT_MAX));
    };
    // A whole list leaves out only the Vault Sync records that ended, and it may be the only
    // word on them: the removal of one that ended while the link was down went with the link,
    // and the agent's event path drops the deltas still waiting when a snapshot comes. A list
    // older than a queue delta already applied keeps them, as it may lack what the delta brought.
    const bool wholeVaultList = count_of(section, "vault_omitted") == 0;
    // When the list left vault rows out, a missing Vault Sync record may be one of those, so it is
    // not taken as ended and stays.
    const bool syncReplaced = wholeVaultList
        && (firstOfLink
            || (sequence > 0 && !m_transferQueueSequences.deltaNewerThan(sequence)
                && section.value(QStringLiteral("vault_records")).isArray()));
    // What the window holds of the records the list replaces, by the id each is held under.
    QStringList replaced;
    QHash<QString, QList<DesktopTransferQueueRecord>> held;
    for (auto it = m_transferQueueById.constBegin(); it != m_transferQueueById.constEnd(); ++it) {
        const DesktopTransferQueueRecord &record = it.value();
        if (record.product == DesktopTransferQueueProduct::relay
            || (record.product == DesktopTransferQueueProduct::vault
                && (syncReplaced || !isVaultSyncQueueRecord(record, QString())))) {
            replaced.append(it.key());
            // A list with one record, to match the listed side, where several agent rows can share
            // one key.
            held.insert(it.key(), { record });
        }
    }
    // Done after the walk, as erasing would upset its iterator. The places in m_transferQueueOrder
    // stay, so a record that comes back stands where it stood.
    for (const QString &id : std::as_const(replaced))
        removeTransferQueueRecord(id);
    // Nor does such an older list bring back a Vault Sync record the window no longer holds:
    // the delta ended it, and nothing would end it again.
    QJsonObject listed = section;
    if (m_transferQueueSequences.deltaNewerThan(sequence)) {
        QJsonArray kept;
        for (const QJsonValue &value : section.value(QStringLiteral("vault_records")).toArray()) {
            const QJsonObject row = value.toObject();
            // Rows that are not Vault Sync pass whatever the table holds; the merge below judges
            // them by sequence.
            if (!vault_sync_root_id_from_batch_id(row.value(QStringLiteral("batch_id")).toString())
                || m_transferQueueById.contains(
                    row.value(QStringLiteral("queue_id")).toString().trimmed()))
                kept.append(value);
        }
        listed.insert(QStringLiteral("vault_records"), kept);
    }
    // A list older than a queue delta keeps the window's word on the records the delta named,
    // as the transfer lists do: one the delta removed stays away, one it changed stays as it
    // said. One the delta named that the window still holds and the list does not replace (a
    // kept Vault Sync record) keeps what it is. A list older than a reset delta changes none.
    QStringList listOrder;
    QHash<QString, QList<DesktopTransferQueueRecord>> listedRecords;
    for (DesktopTransferQueueRecord &record : queue_records_from(listed)) {
        const QString key = queue_record_key(record);
        // Three agent rows of one resumable transfer become one entry with three records in list
        // order, and the installs below fold them again in that order.
        auto &records = listedRecords[key];
        if (records.isEmpty())
            listOrder.append(key);
        records.append(std::move(record));
    }
    const QJsonObject newerFigures = m_transferQueueSequences.deltaFiguresNewerThan(sequence);
    // A list older than the whole list held changes none of its figures either.
    QSet<QString> kept;
    // Afterwards `held` has the records to install, and `kept` names the ids for which the
    // window's own record stands.
    const bool taken
        = m_transferQueueSequences.replace(held, std::move(listedRecords), sequence, &kept);
    if (taken) {
        m_relayQueueOmitted = count_of(section, "relay_omitted");
        m_vaultQueueOmitted = count_of(section, "vault_omitted");
        m_relayOmittedTiles = vorlen::desktop::desktop_transfer_queue_tile_counts_from_json(
            section.value(QStringLiteral("relay_omitted_tiles")).toObject());
        m_vaultOmittedTiles = vorlen::desktop::desktop_transfer_queue_tile_counts_from_json(
            section.value(QStringLiteral("vault_omitted_tiles")).toObject());
        m_vaultBatchTotals.clear();
        const QJsonObject totals = section.value(QStringLiteral("vault_batch_totals")).toObject();
        for (auto it = totals.constBegin(); it != totals.constEnd(); ++it) {
            const QJsonObject t = it.value().toObject();
            const auto bytes = [&t](const char *key) {
                // A negative byte count is read as 0, so it cannot reduce the sums of a folder
                // row.
                return std::max<qint64>(json_i64_value(t.value(QLatin1String(key)), 0), 0);
            };
            // The values are given by position, so their order must follow the declaration of
            // VaultBatchTotals.
            VaultBatchTotals batch { count_of(t, "members"), count_of(t, "completed"),
                count_of(t, "active"), count_of(t, "queued"), count_of(t, "paused"),
                count_of(t, "failed"), count_of(t, "cancelled"), bytes("unlisted_bytes_total"),
                bytes("unlisted_bytes_done") };
            if (batch.members > 0)
                m_vaultBatchTotals.insert(it.key(), batch);
        }
    }
    // A listed transfer's rows are what the list says; a kept record keeps the rows it had.
    if (!taken) {
        // The list was refused, so all held records count as kept and their folded rows are saved
        // with them.
        for (auto it = held.constBegin(); it != held.constEnd(); ++it)
            kept.insert(it.key());
    }
    // Copied now, because the installs below rewrite the entries of m_relayFoldedRows.
    QHash<QString, FoldedRelayRows> keptRows;
    for (const QString &key : std::as_const(kept)) {
        if (const auto rows = m_relayFoldedRows.constFind(key); rows != m_relayFoldedRows.constEnd())
            keptRows.insert(key, rows.value());
    }
    // The listed rows fill these again as they are installed. A row the list no longer has would
    // otherwise remain as a successor that removeRelayQueueRow could bring back.
    for (FoldedRelayRows &rows : m_relayFoldedRows)
        rows.others.clear();
    beginTransferUiBatch();
    // In the list's order; a kept record still has its place.
    const auto install = [this, &held](const QString &key) {
        // take() empties the entry, so an id that is both listed and replaced is installed once,
        // at its place in the list.
        for (DesktopTransferQueueRecord &record : held.take(key))
            upsertTransferQueueRecord(std::move(record), false);
    };
    for (const QString &key : std::as_const(listOrder))
        install(key);
    // The second pass brings back the kept records that the list does not name; for the rest
    // nothing is left to take.
    for (const QString &key : std::as_const(replaced))
        install(key);
    // A kept record was installed again under its folded id, and the upsert noted that id as the
    // shown row. The agent's row ids are put back, or a later removal by such an id would not find
    // its transfer.
    for (auto it = keptRows.constBegin(); it != keptRows.constEnd(); ++it) {
        FoldedRelayRows &rows = m_relayFoldedRows[it.key()];
        if (!it->shown.isEmpty())
            rows.shown = it->shown;
        if (!it->others.isEmpty())
            rows.others = it->others;
    }
    // Only now is it known which ids did not come back; those lose their place and their folded
    // rows.
    for (const QString &id : std::as_const(replaced)) {
        if (!m_transferQueueById.contains(id))
            eraseTransferQueueOrder(id);
    }
    // Its left-out rows are what the list says, as few as a newer delta's counts allow, as a
    // delta would have lowered them; its folder totals are still the newest the window has.
    if (taken && !newerFigures.isEmpty())
        lowerTransferQueueOmitted(newerFigures);
    endTransferUiBatch();
    const QString focus = refreshRelayTransfersFromMirror();
    requestTransferQueueModelRefresh(true);
    emit relayStateChanged();
    if (!focus.isEmpty())
        emit relayTransferFocusRequested(focus);
}

// The newer snapshot holds what the delta said but, when its list left rows out, the end of a
// Vault Sync record: such a list keeps the Vault Sync records it does not list. Such a record's
// id never comes back once the agent has dropped it, so its removal still applies; else the
// root shows transfers, and hides Sync Now, with nothing running.
void DesktopAppController::applyLateTransferQueueDeltaRemovals(const QJsonObject &payload)
{
    bool removed = false;
    for (const QJsonValue &value : payload.value(QStringLiteral("removed_queue_ids")).toArray()) {
        const QString id = value.toString().trimmed();
        const DesktopTransferQueueRecord *record = transferQueueRecord(id);
        if (id.isEmpty() || !record || !isVaultSyncQueueRecord(*record, QString()))
            continue;
        removeTransferQueueRecord(id);
        eraseTransferQueueOrder(id);
        removed = true;
    }
    if (removed) {
        emit vaultStateChanged();
        requestTransferQueueModelRefresh(false);
    }
}

// A left-out row that a delta brings is now held and counted as a row; each tile's unseen
// count is never more than the agent's total for the tile beyond what the window holds.
void DesktopAppController::lowerOmittedTiles(const QJsonObject &payload,
                                             const vorlen::desktop::DesktopTransferQueueTileCounts &relayHeld,
                                             const vorlen::desktop::DesktopTransferQueueTileCounts &vaultHeld)
{
    using vorlen::desktop::DesktopTransferQueueTileCounts;
    const auto lower = [&payload](const char *key, const DesktopTransferQueueTileCounts &held,
                           int omittedRows, DesktopTransferQueueTileCounts &tiles) {
        // With no rows left out there can be no tiles for them, whatever the payload says.
        if (omittedRows == 0) {
            tiles = {};
            return;
        }
        const QJsonValue totals = payload.value(QLatin1String(key));
        // Totals the payload does not carry leave the counts as they are.
        if (!totals.isObject())
            return;
        const DesktopTransferQueueTileCounts total
            = vorlen::desktop::desktop_transfer_queue_tile_counts_from_json(totals.toObject());
        // With 5 unseen, a total of 10 and 7 held, the result is 3; with 12 held it is 0. The
        // count can go down here but not up.
        for (std::size_t i = 0; i < tiles.size(); ++i)
            tiles[i] = std::min(tiles[i], std::max<qint64>(0, total[i] - held[i]));
    };
    lower("relay_tiles", relayHeld, m_relayQueueOmitted, m_relayOmittedTiles);
    lower("vault_tiles", vaultHeld, m_vaultQueueOmitted, m_vaultOmittedTiles);
}

// A row left out of the snapshot that a delta brings, or a removal the window never saw,
// leaves fewer rows unseen than the snapshot said: never more than the agent's count in
// `figures` (a delta's) beyond what the window holds. With no vault row left out, the held
// members of a folder download are all its members, and its totals from the list go.
void DesktopAppController::lowerTransferQueueOmitted(const QJsonObject &figures)
{
    // Nothing left out means nothing to lower, which spares the walk over the records.
    if (m_relayQueueOmitted > 0 || m_vaultQueueOmitted > 0) {
        qint64 relayHeld = 0, vaultHeld = 0;
        vorlen::desktop::DesktopTransferQueueTileCounts relayTiles {}, vaultTiles {};
        // The agent's totals leave out a child its aggregate shows; so do the held rows'.
        vorlen::desktop::DesktopTransferQueueCloudAggregates aggregates;
        for (const DesktopTransferQueueRecord &record : std::as_const(m_transferQueueById))
            aggregates.add(record);
        for (const DesktopTransferQueueRecord &record : std::as_const(m_transferQueueById)) {
            const bool relay = record.product == DesktopTransferQueueProduct::relay;
            ++(relay ? relayHeld : vaultHeld);
            const DesktopTransferQueueTile tile = vorlen::desktop::desktop_transfer_queue_record_tile(record);
            // A child shown by its aggregate is still counted as a held row above, but not in the
            // tiles.
            if (tile != DesktopTransferQueueTile::none && !aggregates.shows(record))
                ++(relay ? relayTiles : vaultTiles)[static_cast<std::size_t>(tile)];
        }
        // A missing count reads as -1 and changes nothing. With 5 unseen, a count of 100 and 98
        // held, 2 remain; with 90 held, the 5 stay.
        const auto unseen = [&figures](const char *key, qint64 held, int current) {
            const qint64 count = json_i64_value(figures.value(QLatin1String(key)), -1);
            if (count < 0)
                return current;
            return static_cast<int>(std::min<qint64>(current, std::max<qint64>(0, count - held)));
        };
        m_relayQueueOmitted = unseen("relay_count", relayHeld, m_relayQueueOmitted);
        m_vaultQueueOmitted = unseen("vault_count", vaultHeld, m_vaultQueueOmitted);
        // Comes after the row counts are lowered, because a row count of zero empties the tiles of
        // its product.
        lowerOmittedTiles(figures, relayTiles, vaultTiles);
    }
    if (m_vaultQueueOmitted == 0)
        m_vaultBatchTotals.clear();
}

void DesktopAppController::applyAgentTransferQueueDelta(const QJsonObject &payload, qint64 sequence)
{
    if (payload.isEmpty())
        return;
    const bool reset = payload.value(QStringLiteral("reset")).toBool();
    // Noted before the reset branch returns, so that a later list older than the reset is
    // recognised as such.
    m_transferQueueSequences.noteDelta(sequence, reset);
    if (reset) {
        // A reset payload is a whole list, so it goes through the snapshot path and the delta
        // steps below are skipped.
        applyAgentTransferQueueSnapshot(payload);
        return;
    }
    // The held record of each agent row a resumable relay transfer folds, looked up once.
    std::optional<QHash<QString, QString>> foldedRows;
    beginTransferUiBatch();
    for (const QJsonValue &value : payload.value(QStringLiteral("removed_queue_ids")).toArray()) {
        const QString id = value.toString().trimmed();
        if (id.isEmpty())
            continue;
        // Noted even if the window holds no such row, so that a list older than this delta does
        // not bring it back.
        m_transferQueueSequences.noteNamed(id, sequence);
        // Built at the first removal and only if folded rows exist, so a delta without removals
        // does not pay for it.
        if (!foldedRows && !m_relayFoldedRows.isEmpty()) {
            foldedRows.emplace();
            for (auto it = m_relayFoldedRows.constBegin(); it != m_relayFoldedRows.constEnd(); ++it) {
                for (auto row = it->others.constBegin(); row != it->others.constEnd(); ++row)
                    foldedRows->insert(row.key(), it.key());
            }
            // Written after the others, so the shown row's entry wins if an id should turn up in
            // both roles.
            for (auto it = m_relayFoldedRows.constBegin(); it != m_relayFoldedRows.constEnd(); ++it) {
                if (!it->shown.isEmpty())
                    foldedRows->insert(it->shown, it.key());
            }
        }
        // A removal changes no other row's record, so the look-up stays true without it. The
        // transfer's own id may name a row the window never saw while it shows another.
        QString held = foldedRows ? foldedRows->take(id) : QString();
        if (const auto own = m_relayFoldedRows.constFind(id);
            held.isEmpty() && own != m_relayFoldedRows.constEnd() && !own->shown.isEmpty())
            held = id;
        // The agent names its own row r1, while the window holds the transfer under its folded id.
        // removeRelayQueueRow then either forgets r1 or moves the record on to another row.
        if (!held.isEmpty()) {
            removeRelayQueueRow(held, id, sequence);
            continue;
        }
        // The id belongs to no folded transfer, so the record stored under it goes together with
        // its place.
        removeTransferQueueRecord(id);
        eraseTransferQueueOrder(id);
    }
    // After the removals, so a row named in both ends up present.
    upsertTransferQueueRecords(payload, sequence);
    endTransferUiBatch();
    QJsonObject figures;
    for (const char *key : { "relay_count", "vault_count", "relay_tiles", "vault_tiles" }) {
        // A figure missing from the payload stays missing here, which the lowering reads as "no
        // change".
        if (const QJsonValue value = payload.value(QLatin1String(key)); !value.isUndefined())
            figures.insert(QLatin1String(key), value);
    }
    // Needs the delta's records in place, as the held rows are counted from the table. It also
    // comes before the next statement, which moves the figures away.
    lowerTransferQueueOmitted(figures);
    // Kept for a list that arrives later but is older than this delta: the snapshot path asks for
    // these figures and lowers its left-out counts by them.
    m_transferQueueSequences.noteDeltaFigures(sequence, std::move(figures));
    const QString focus = refreshRelayTransfersFromMirror();
    // A delta can wait for the timer's normal delay, so a burst of them leads to one rebuild; a
    // whole list asks for an immediate one.
    requestTransferQueueModelRefresh(false);
    emit relayStateChanged();
    if (!focus.isEmpty())
        emit relayTransferFocusRequested(focus);
}
