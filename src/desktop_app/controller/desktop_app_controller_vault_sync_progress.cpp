/*
 * Merges two maps, queue records and vault transfer snapshots, into one set of counts and byte
 * sums for a single sync root. While m_vaultSyncProgress is active, the progress getters answer
 * from it; otherwise they build a summary with an empty root, which means "choose one", and
 * transferQueueSyncRootId() picks it by state priority. The summary counts records first and then
 * the transfers that no counted record claims, so one item is not added twice. Only
 * syncRootPaused() may reach the state store; the rest works from members in memory.
 */
#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app/controller/desktop_app_controller_detail.h"

#include "desktop_client/state/sqlite_desktop_state_store.h"

#include <algorithm>
#include <functional>

// Which sync root the transfer list summarises, what its Vault Sync work adds up to, and the
// progress the Vault Sync block shows; computed from the mirrors each time it is asked.

using desktop_app_controller_detail::vault_sync_root_id_from_batch_id;
using vorlen::desktop::DesktopTransferQueueRecord;
using vorlen::desktop::DesktopTransferQueueState;
using vorlen::desktop::vault::VaultTransferSnapshot;
using vorlen::desktop::vault::VaultTransferState;

namespace {

// Retrying counts as running, so such a record adds to activeCount, not queuedCount, and can win
// the first pass of the root choice.
bool running_like(DesktopTransferQueueState state)
{
    return state == DesktopTransferQueueState::running
        || state == DesktopTransferQueueState::retrying;
}

qint64 clamped_done(const VaultTransferSnapshot &snapshot)
{
    // std::clamp needs a total of at least 0; addBytes drops totals of 0 or less before calling.
    // With a total of 100, 120 done gives 100 and -5 gives 0.
    return std::clamp<qint64>(snapshot.bytes_done, 0, snapshot.bytes_total);
}

} // namespace

// Membership is read from the batch id alone, and a batch id that yields no root never matches. An
// empty rootId accepts the Vault Sync transfers of every root.
bool DesktopAppController::isVaultSyncTransferSnapshot(
    const VaultTransferSnapshot &snapshot, const QString &rootId) const
{
    const std::optional<QString> batchRoot = vault_sync_root_id_from_batch_id(snapshot.batch_id);
    if (!batchRoot)
        return false;
    const QString root = rootId.trimmed();
    return root.isEmpty() || *batchRoot == root;
}

// A live run wins, then background work, then the maps from busiest state to least busy, with
// queue records before transfers at each level. For example, a queued transfer of root B beats a
// paused record of root A. An active run with a blank root id falls through to the next source.
QString DesktopAppController::transferQueueSyncRootId() const
{
    if (m_vaultSyncProgress.active) {
        if (const QString root = m_vaultSyncProgress.syncRootId.trimmed(); !root.isEmpty())
            return root;
    }
    if (m_vaultSyncBackgroundBusy) {
        if (const QString root = m_vaultSyncBackgroundRootId.trimmed(); !root.isEmpty())
            return root;
    }
    // The list order first, so the newest-listed record of a state wins; then records the
    // list has not met.
    const auto queuePass = [this](const std::function<bool(DesktopTransferQueueState)> &test) {
        QSet<QString> met;
        const auto passes
            = [&](const DesktopTransferQueueRecord &record) -> std::optional<QString> {
            const std::optional<QString> root = vault_sync_root_id_from_batch_id(record.batch_id);
            if (root && isVaultSyncQueueRecord(record, *root) && test(record.state))
                return root;
            return std::nullopt;
        };
        for (const QString &id : m_transferQueueOrder) {
            if (met.contains(id))
                continue;
            // Marked before the lookup, so an id listed twice is tested once and the second loop
            // skips whatever this one has handled.
            met.insert(id);
            const auto it = m_transferQueueById.constFind(id);
            if (it == m_transferQueueById.constEnd())
                continue;
            if (auto root = passes(it.value()))
                return root;
        }
        for (auto it = m_transferQueueById.constBegin(); it != m_transferQueueById.constEnd();
             ++it) {
            if (met.contains(it.key()))
                continue;
            if (auto root = passes(it.value()))
                return root;
        }
        return std::optional<QString>();
    };
    const auto transferPass = [this](const std::function<bool(VaultTransferState)> &test) {
        for (const VaultTransferSnapshot &snapshot : m_vaultTransfersById) {
            const std::optional<QString> root = vault_sync_root_id_from_batch_id(snapshot.batch_id);
            if (root && test(snapshot.state))
                return root;
        }
        return std::optional<QString>();
    };
    using Q = DesktopTransferQueueState;
    using T = VaultTransferState;
    if (auto root = queuePass(running_like))
        return *root;
    // Catches a transfer that is active although no queue record is running; it still outranks
    // records that only wait in the queue.
    if (auto root = transferPass(vorlen::desktop::vault::vault_transfer_is_active_state))
        return *root;
    if (auto root = queuePass([](Q s) { return s == Q::queued || s == Q::retrying; }))
        return *root;
    if (auto root = transferPass([](T s) { return s == T::queued; }))
        return *root;
    if (auto root = queuePass([](Q s) { return s == Q::failed || s == Q::paused; }))
        return *root;
    if (auto root = transferPass([](T s) { return s == T::paused || s == T::failed; }))
        return *root;
    // Queue records that are completed or cancelled match no pass, so they alone leave the root
    // empty.
    return {};
}

DesktopAppController::VaultSyncQueueSummary DesktopAppController::vaultSyncQueueSummary(
    const QString &rootId) const
{
    VaultSyncQueueSummary summary;
    summary.syncRootId = rootId.trimmed();
    if (summary.syncRootId.isEmpty())
        summary.syncRootId = transferQueueSyncRootId();
    // Must return before the loops: an empty root would match the transfers of every root and mix
    // their sums.
    if (summary.syncRootId.isEmpty())
        return summary;
    const auto addBytes = [&summary](const VaultTransferSnapshot &snapshot) {
        // A transfer of unknown size stays out of both sums, so its done bytes cannot distort the
        // fraction; it is still counted as an item.
        if (snapshot.bytes_total <= 0)
            return;
        summary.bytesTotal += snapshot.bytes_total;
        summary.bytesDone += clamped_done(snapshot);
        summary.hasByteTotals = true;
    };
    // A record and the vault transfer it drives are one item, counted by the record.
    QSet<QString> counted;
    for (const DesktopTransferQueueRecord &record : m_transferQueueById) {
        // Finished work leaves the count and both sums, so the fraction covers open items only.
        // With two running 100-byte items at 100 and 20 done it is 120/200 = 0.6; once the first
        // is completed it is 20/100 = 0.2.
        if (!isVaultSyncQueueRecord(record, summary.syncRootId)
            || record.state == DesktopTransferQueueState::completed
            || record.state == DesktopTransferQueueState::cancelled)
            continue;
        ++summary.totalCount;
        // The resume id comes first as the key into m_vaultTransfersById, with the transfer id as
        // fallback. A record with resume id "r1" and transfer id "t9" takes its bytes from "r1"
        // and keeps "r1" out of the second loop.
        QString key = record.resume_id.trimmed();
        if (key.isEmpty())
            key = record.transfer_id.trimmed();
        if (!key.isEmpty())
            counted.insert(key);
        const bool running = running_like(record.state);
        if (running) {
            ++summary.activeCount;
            summary.hasPendingWork = true;
        } else if (record.state == DesktopTransferQueueState::queued) {
            ++summary.queuedCount;
            summary.hasPendingWork = true;
        } else if (record.state == DesktopTransferQueueState::paused) {
            ++summary.pausedCount;
            summary.hasPendingWork = true;
        } else if (record.state == DesktopTransferQueueState::failed) {
            // A failure does not set hasPendingWork, so callers that care about failures must test
            // failedCount as well.
            ++summary.failedCount;
        }
        const auto snapshot = m_vaultTransfersById.constFind(key);
        if (key.isEmpty() || snapshot == m_vaultTransfersById.constEnd())
            continue;
        // Waiting items are a subset of activeCount, not a further group to add to it.
        if (running && snapshot->waiting_for_transfer_memory)
            ++summary.waitingForMemoryCount;
        addBytes(snapshot.value());
    }
    for (const VaultTransferSnapshot &snapshot : m_vaultTransfersById) {
        if (!isVaultSyncTransferSnapshot(snapshot, summary.syncRootId)
            || counted.contains(snapshot.transfer_id)
            || snapshot.state == VaultTransferState::completed
            || snapshot.state == VaultTransferState::cancelled)
            continue;
        ++summary.totalCount;
        if (vorlen::desktop::vault::vault_transfer_is_active_state(snapshot.state)) {
            ++summary.activeCount;
            if (snapshot.waiting_for_transfer_memory)
                ++summary.waitingForMemoryCount;
            summary.hasPendingWork = true;
        } else if (snapshot.state == VaultTransferState::queued) {
            ++summary.queuedCount;
            summary.hasPendingWork = true;
        } else if (snapshot.state == VaultTransferState::paused) {
            ++summary.pausedCount;
            summary.hasPendingWork = true;
        } else if (snapshot.state == VaultTransferState::failed) {
            ++summary.failedCount;
        }
        addBytes(snapshot);
    }
    // The cast to double comes before the division, since 30 / 120 in integers would be 0 instead
    // of 0.25. Without byte totals the fraction keeps its initial value.
    if (summary.hasByteTotals && summary.bytesTotal > 0)
        summary.progressFraction = std::clamp(
            static_cast<double>(summary.bytesDone) / static_cast<double>(summary.bytesTotal), 0.0,
            1.0);
    return summary;
}

// An empty id stands for the current root, which is answered from memory. A disabled root is never
// reported as paused, whatever its paused flag says.
bool DesktopAppController::syncRootPaused(const QString &rootId) const
{
    const QString id = rootId.trimmed();
    if (m_vaultSyncRoot && (id.isEmpty() || id == m_vaultSyncRoot->sync_root_id))
        return m_vaultSyncRoot->enabled && m_vaultSyncRoot->paused;
    if (id.isEmpty() || !m_stateStore)
        return false;
    QString error;
    // Other roots are looked up in the store. An empty result reads as not paused, and the error
    // text is not passed on.
    const std::optional<vorlen::desktop::DesktopVaultSyncRoot> stored
        = m_stateStore->vault_sync_root(id, &error);
    return stored && stored->enabled && stored->paused;
}

double DesktopAppController::vaultSyncProgress() const
{
    if (m_vaultSyncProgress.active)
        return std::clamp(m_vaultSyncProgress.fraction, 0.0, 1.0);
    return std::clamp(vaultSyncQueueSummary({}).progressFraction, 0.0, 1.0);
}

bool DesktopAppController::vaultSyncProgressVisible() const
{
    if (!m_vaultSyncRoot || !m_vaultSyncRoot->enabled)
        return false;
    if (m_vaultSyncProgress.active)
        return true;
    const VaultSyncQueueSummary summary = vaultSyncQueueSummary({});
    // failedCount is tested on its own so that the block stays visible when failures are all that
    // is left.
    return summary.hasPendingWork || summary.failedCount > 0 || summary.pausedCount > 0;
}

bool DesktopAppController::vaultSyncProgressIndeterminate() const
{
    // A live run decides by its own flag, without looking at the queue.
    if (m_vaultSyncProgress.active)
        return m_vaultSyncProgress.indeterminate;
    const VaultSyncQueueSummary summary = vaultSyncQueueSummary({});
    return !summary.hasByteTotals && summary.totalCount == 0;
}
