#pragma once

#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_client/transfers/desktop_transfer_queue_record.h"

#include <QSet>
#include <QString>

#include <cstdint>

// The lookups the relay runtime keeps beside its queue records: by transfer id, by resume key
// and the send order. They always describe exactly `relay_queue_records`.
namespace vorlen::desktop::agent_detail {

// "receive:<id>" for a receive record, "send:<id>" otherwise; empty for a blank id.
[[nodiscard]] QString relay_resume_key(const DesktopTransferQueueRecord &record, const QString &id);

// The record whose stored queue id equals the trimmed argument exactly, or null.
[[nodiscard]] DesktopTransferQueueRecord *relay_queue_record_by_id(
    AgentRelayState &state, const QString &queue_id);
// Both hashes and the send order again from the records; a later record wins a shared key.
void rebuild_relay_queue_indexes(AgentRelayState &state);
// The rebuild's entries for a record just appended behind indexes that describe the ones before
// it; `ordered` holds exactly the ids of the send order.
void index_appended_relay_queue_record(
    AgentRelayState &state, const DesktopTransferQueueRecord &record, QSet<QString> &ordered);
// How many rebuilds ran since start; tests count work with it.
[[nodiscard]] std::uint64_t relay_queue_index_rebuild_count();
// Drops the record's entries from both hashes; the send order is left to the caller.
void forget_relay_queue_indexes(AgentRelayState &state, const DesktopTransferQueueRecord &record);

} // namespace vorlen::desktop::agent_detail
