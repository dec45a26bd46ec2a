/*
 * Derives two hashes and the send order from the queue records, with one shared step for a full
 * rebuild and for a single appended record, so both give the same result. The state belongs to the
 * caller and is not locked here; only the rebuild counter is atomic.
 */
#include "desktop_agent/relay/desktop_agent_relay_queue_indexes.h"

#include <atomic>

namespace vorlen::desktop::agent_detail {

QString relay_resume_key(const DesktopTransferQueueRecord &record, const QString &id)
{
    const auto direction = record.direction == DesktopTransferQueueDirection::receive
        ? relay::RelayTransferDirection::receive
        : relay::RelayTransferDirection::send;
    return desktop_relay_transfer_queue_resume_key(direction, id);
}

// Scans the records, not the hashes, so it works while those are out of date. The pointer leads
// into the list: don't keep it across adding or removing records.
DesktopTransferQueueRecord *relay_queue_record_by_id(AgentRelayState &state, const QString &queue_id)
{
    const QString wanted = queue_id.trimmed();
    for (DesktopTransferQueueRecord &record : state.relay_queue_records) {
        if (record.queue_id == wanted)
            return &record;
    }
    return nullptr;
}

namespace {

// Relaxed order is enough because no other data is published through this count.
std::atomic<std::uint64_t> index_rebuilds{0};

// `ordered` mirrors the send order, so a row's place is found without scanning it.
void index_record(AgentRelayState &state, const DesktopTransferQueueRecord &record, QSet<QString> &ordered)
{
    const QString queue_id = record.queue_id.trimmed();
    if (queue_id.isEmpty())
        return;
    // A repeated id moves to its last place: records A, B, A give the order B, A. Only repeats pay
    // for the scan in removeAll.
    if (ordered.contains(queue_id))
        state.relay_send_order.removeAll(queue_id);
    else
        ordered.insert(queue_id);
    state.relay_send_order.append(queue_id);
    const QString transfer_id = record.transfer_id.trimmed();
    if (!transfer_id.isEmpty())
        state.relay_queue_ids_by_transfer.insert(transfer_id, queue_id);
    const QString resume_key = relay_resume_key(record, record.resume_id);
    if (!resume_key.isEmpty())
        state.relay_queue_ids_by_resume_key.insert(resume_key, queue_id);
}

} // namespace

void rebuild_relay_queue_indexes(AgentRelayState &state)
{
    index_rebuilds.fetch_add(1, std::memory_order_relaxed);
    state.relay_queue_ids_by_transfer.clear();
    state.relay_queue_ids_by_resume_key.clear();
    state.relay_send_order.clear();
    // Starts empty to match the send order just cleared; an id missing from this set would be
    // listed twice.
    QSet<QString> ordered;
    for (const DesktopTransferQueueRecord &record : state.relay_queue_records)
        index_record(state, record, ordered);
}

void index_appended_relay_queue_record(
    AgentRelayState &state, const DesktopTransferQueueRecord &record, QSet<QString> &ordered)
{
    index_record(state, record, ordered);
}

std::uint64_t relay_queue_index_rebuild_count()
{
    return index_rebuilds.load(std::memory_order_relaxed);
}

void forget_relay_queue_indexes(AgentRelayState &state, const DesktopTransferQueueRecord &record)
{
    // Pass the record with the ids it was indexed under, or its old keys stay behind. Removal goes
    // by key alone, so an entry that another record holds under the same key goes too, until a
    // rebuild.
    state.relay_queue_ids_by_transfer.remove(record.transfer_id.trimmed());
    const QString resume_key = relay_resume_key(record, record.resume_id);
    if (!resume_key.isEmpty())
        state.relay_queue_ids_by_resume_key.remove(resume_key);
}

} // namespace vorlen::desktop::agent_detail
