/*
 * Turns one snapshot of the governor's resources and host memory into a JSON object for diagnosis.
 * The peer and pressure rows are converted first, then the values that may be unknown, and finally
 * all of it is put together under a schema name. Unknown values appear as null or as the word
 * "unknown", so a reader can tell them from a real zero or false. The function reads the governor
 * through a const reference and keeps nothing between calls.
 */
#include "desktop_agent/transfers/desktop_agent_transfer_memory_observation.h"

#include <QJsonArray>

#include <algorithm>

namespace vorlen::desktop::agent_detail {

namespace {

// Writes 64-bit values as decimal strings, because many JSON readers hold numbers as doubles,
// which are exact only up to 2^53. As a double, 9007199254740993 would turn into 9007199254740992.
QJsonValue decimal(std::uint64_t value)
{
    return QString::number(value);
}

QString metric_name(std::int32_t metric)
{
    switch (metric) {
    case 0: return QStringLiteral("charged");
    case 1: return QStringLiteral("commit");
    case 2: return QStringLiteral("charged_with_swap");
    // A metric code added elsewhere without a name here still produces a valid row.
    default: return QStringLiteral("unknown");
    }
}

} // namespace

QJsonObject transfer_memory_observation(const vorlen::native::TransferResources &governor)
{
    // Both halves come from a single call and the references point into this local copy, so the
    // resource and host figures below belong to the same observation.
    const auto observation = governor.memory_observation();
    const auto &s = observation.resources;
    const auto &h = observation.host_memory;
    constexpr std::uint64_t max_rows = vorlen::native::transfer_memory_max_rows;

    QJsonArray peers;
    // The count is capped before indexing, so a count larger than the table cannot read past its
    // end. The excess is reported through peer_rows_truncated.
    for (std::uint64_t i = 0; i < std::min(h.peer_count, max_rows); ++i) {
        const auto &row = h.peer_rows[i];
        // An unreadable resident size is written as null, although the sampled record holds 0 for
        // it. Likewise a peer not seen alive is called "unknown", not dead.
        peers.append(QJsonObject{
            {QStringLiteral("process_id"), QString::number(row.process_id)},
            {QStringLiteral("birth_identity"), decimal(row.birth_identity)},
            {QStringLiteral("resident_bytes"),
             row.resident_known ? decimal(row.resident_bytes) : QJsonValue(QJsonValue::Null)},
            {QStringLiteral("liveness_at_sample"),
             row.alive ? QStringLiteral("alive") : QStringLiteral("unknown")},
        });
    }
    QJsonArray pressure;
    // Capped like the peers, with its own truncation flag in the result.
    for (std::uint64_t i = 0; i < std::min(h.pressure_count, max_rows); ++i) {
        const auto &row = h.pressure_rows[i];
        // The limit and usage figures mean something only alongside the known and unlimited flags,
        // so the flags are sent in the same row.
        pressure.append(QJsonObject{
            {QStringLiteral("metric"), metric_name(row.metric)},
            {QStringLiteral("physical_capacity"), row.physical_capacity == 1},
            {QStringLiteral("limit_known"), row.limit_known},
            {QStringLiteral("usage_known"), row.usage_known},
            {QStringLiteral("unlimited"), row.unlimited},
            {QStringLiteral("limit_bytes"), decimal(row.limit_bytes)},
            {QStringLiteral("usage_bytes"), decimal(row.usage_bytes)},
            {QStringLiteral("reserve_bytes"), decimal(row.reserve_bytes)},
        });
    }
    // Three outcomes: true, false, or null when the answer is not known. A closed governor gives
    // null even if the last sample had an answer.
    const QJsonValue agent_in_job = (!h.agent_in_job_known || s.closed)
                                        ? QJsonValue(QJsonValue::Null)
                                        : QJsonValue(h.agent_in_job);
    // Needs a complete peer sample as well, since a peer missing from it could change the answer.
    // With peers_complete false the result is null, even when peer_in_job_known is true.
    const QJsonValue peer_in_job = (h.peers_complete && h.peer_in_job_known && !s.closed)
                                       ? QJsonValue(h.peer_in_job)
                                       : QJsonValue(QJsonValue::Null);

    // The truncation flags are raised either by the sampler's own flag or by a count above the
    // cap. The key names and the string form of the byte counts belong to the schema named first,
    // so readers depend on both.
    return QJsonObject{
        {QStringLiteral("schema"), QStringLiteral("vorlen.transfer-memory-observation.v1")},
        {QStringLiteral("windows_agent_in_job"), agent_in_job},
        {QStringLiteral("windows_peer_in_job"), peer_in_job},
        {QStringLiteral("sample_generation"), decimal(s.sample_generation)},
        {QStringLiteral("admission_sample_valid"), s.admission_sample_valid},
        {QStringLiteral("windows_job_bounded"), s.windows_job_bounded},
        {QStringLiteral("windows_job_budget_bytes"), decimal(s.windows_job_budget_bytes)},
        {QStringLiteral("windows_job_committed_bytes"), decimal(s.windows_job_committed_bytes)},
        {QStringLiteral("windows_job_allocation_error"), decimal(s.windows_job_allocation_error)},
        {QStringLiteral("closed"), s.closed},
        {QStringLiteral("effective_cpu_workers"), s.effective_cpu_workers},
        {QStringLiteral("memory_percent"), s.limits.memory_percent},
        {QStringLiteral("memory_budget_bytes"), decimal(s.memory_budget_bytes)},
        {QStringLiteral("managed_reserved_bytes"), decimal(s.managed_reserved_bytes)},
        {QStringLiteral("managed_resident_bytes"), decimal(s.managed_resident_bytes)},
        {QStringLiteral("running_cpu"), decimal(s.running_cpu)},
        {QStringLiteral("outstanding_cpu"), decimal(s.outstanding_cpu)},
        {QStringLiteral("outstanding_io"), decimal(s.outstanding_io)},
        {QStringLiteral("outstanding_network"), decimal(s.outstanding_network)},
        {QStringLiteral("outstanding_checkpoint"), decimal(s.outstanding_checkpoint)},
        {QStringLiteral("retirement_records"), decimal(s.retirement_records)},
        {QStringLiteral("memory_waiters"), decimal(s.memory_waiters)},
        {QStringLiteral("host_valid"), h.host_valid},
        {QStringLiteral("physical_total_bytes"), decimal(h.physical_total_bytes)},
        {QStringLiteral("physical_available_bytes"), decimal(h.physical_available_bytes)},
        {QStringLiteral("agent_resident_bytes"), decimal(h.agent_resident_bytes)},
        {QStringLiteral("peer_resident_bytes"), decimal(h.peer_resident_bytes)},
        {QStringLiteral("unmeasured_peers"), decimal(h.peer_unmeasured_count)},
        {QStringLiteral("peers_complete"), h.peers_complete},
        {QStringLiteral("pressure_complete"), h.pressure_complete},
        {QStringLiteral("peer_generation_before"), decimal(h.peer_generation_before)},
        {QStringLiteral("peer_generation_after"), decimal(h.peer_generation_after)},
        {QStringLiteral("birth_identity_kind"),
         QStringLiteral("darwin_process_start_absolute_ticks")},
        {QStringLiteral("peer_rows_truncated"), h.peer_rows_truncated || h.peer_count > max_rows},
        {QStringLiteral("peers"), peers},
        {QStringLiteral("pressure_truncated"),
         h.pressure_truncated || h.pressure_count > max_rows},
        {QStringLiteral("pressure"), pressure},
    };
}

} // namespace vorlen::desktop::agent_detail
