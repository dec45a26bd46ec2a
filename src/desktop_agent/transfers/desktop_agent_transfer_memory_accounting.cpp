/*
 * Combines a probe of the host's memory with the resident memory of registered peer processes and
 * feeds the result to the transfer governor. The registry, governor and sampler share one stop
 * flag, which ends sampling early. A change in the registry invalidates the governor's current
 * sample and, while running, asks for a new one. Samples that are late, cut short or taken while
 * peers changed are still returned, but flagged as incomplete.
 */
#include "desktop_agent/transfers/desktop_agent_transfer_memory_accounting.h"

#include "desktop_ipc/desktop_ipc_server.h"

#include <QElapsedTimer>

#include <algorithm>
#include <limits>

namespace vorlen::desktop::agent_detail {

using vorlen::native::TransferHostMemory;

namespace {

// Two seconds in nanoseconds. It is tested between steps, so it marks a slow probe as unusable but
// does not interrupt it.
constexpr qint64 probe_deadline_ns = 2'000'000'000;
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

} // namespace

TransferHostMemory sample_agent_host_memory(vf::process_memory::Registry &registry,
                                            const std::atomic_bool &stop,
                                            const vorlen::native::TransferHostMemorySource &host_memory)
{
    TransferHostMemory record;
    if (stop.load())
        return record;
    QElapsedTimer clock;
    clock.start();
    // Read before the host probe, so a peer that joins or leaves at any point during the sampling
    // shows up as a changed generation.
    const std::uint64_t generation_before = registry.generation();
    record = host_memory ? host_memory()
                         : vorlen::native::TransferResources::probe_native_memory(&stop);
    // Stays false until the registry sample below has proved the peer data complete, so each early
    // exit reports it as incomplete.
    record.peers_complete = false;
    const auto overdue = [&] { return stop.load() || clock.nsecsElapsed() > probe_deadline_ns; };
    if (overdue()) {
        record.pressure_complete = false;
        record.agent_in_job_known = false;
        return record;
    }
    try {
        const vf::process_memory::RegistrySample sample = registry.sample();
        const std::uint64_t generation_after = registry.generation();
        const std::uint64_t unmeasured = sample.unmeasured_count;
        // The division tests for overflow before multiplying. Three unmeasured peers are charged 3
        // * 256 MiB = 768 MiB; a count whose product would not fit is charged the maximum instead
        // of wrapping to a small number.
        const std::uint64_t charge = unmeasured > u64_max / unmeasured_peer_charge_bytes
                                         ? u64_max
                                         : unmeasured * unmeasured_peer_charge_bytes;
        // Saturates in the same way: 100 MiB measured plus the 768 MiB charge gives 868 MiB.
        record.peer_resident_bytes = sample.resident_total > u64_max - charge
                                         ? u64_max
                                         : sample.resident_total + charge;
        record.peer_unmeasured_count = unmeasured;
        record.peer_generation_before = generation_before;
        record.peer_generation_after = generation_after;
        // Limits the rows copied into the fixed table. The byte total above comes from the
        // registry's own sum, not from these rows.
        record.peer_count = std::min<std::uint64_t>(sample.row_count,
                                                    vorlen::native::transfer_memory_max_rows);
        record.peer_rows_truncated = sample.row_count > vorlen::native::transfer_memory_max_rows;
        // Complete means that all rows fit, the generation was the same before, in and after the
        // sample, and the registry accounted for its peers. A generation going from 7 to 8 fails
        // this.
        record.peers_complete = sample.row_count <= vorlen::native::transfer_memory_max_rows
                                && generation_before == generation_after
                                && generation_before == sample.generation && sample.accounted;
        for (std::uint64_t i = 0; i < record.peer_count; ++i) {
            const auto &row = sample.rows[i];
            auto &out = record.peer_rows[i];
            out.process_id = row.identity.as_int64();
            out.birth_identity = row.identity.birth_identity;
            out.resident_bytes = row.resident_valid ? row.resident_bytes : 0;
            out.resident_known = row.resident_valid;
            out.alive = row.liveness == vf::process_memory::Liveness::alive;
        }
        record.pressure_complete = record.pressure_complete && sample.pressure_complete;
    } catch (...) {
        record.peers_complete = false;
    }
    // Checked again because the registry sample takes time too; the figures stay in the record,
    // but both completeness flags are withdrawn.
    if (overdue()) {
        record.peers_complete = false;
        record.pressure_complete = false;
    }
    return record;
}

struct AgentTransferMemoryAccounting::Impl
{
    std::shared_ptr<vf::process_memory::Registry> registry;
    std::shared_ptr<std::atomic_bool> stop;
    std::shared_ptr<vorlen::native::TransferResources> governor;
    std::unique_ptr<vorlen::native::TransferMemorySampler> sampler;
};

AgentTransferMemoryAccounting::AgentTransferMemoryAccounting(
    vorlen::native::TransferResourceLimits limits,
    vorlen::native::TransferHostMemorySource host_memory, int sampling_interval_ms)
    : d(std::make_unique<Impl>())
{
    d->registry = std::make_shared<vf::process_memory::Registry>(
        static_cast<std::uint64_t>(vf::process_memory::self_pid()),
        vf::process_memory::max_registry_capacity);
    // Starts as stopped: until the flag is cleared, sampling returns an empty record and a
    // registry change invalidates without refreshing.
    d->stop = std::make_shared<std::atomic_bool>(true);
    auto source = [registry = d->registry, stop = d->stop, host_memory = std::move(host_memory)] {
        return sample_agent_host_memory(*registry, *stop, host_memory);
    };
    d->governor = std::make_shared<vorlen::native::TransferResources>(limits, std::move(source));
    // A new peer is counted by a sample taken at once: until a sample holds it the governor
    // grants nothing, and the periodic one may be a whole interval away.
    d->registry->set_change_callback([invalidate = d->governor->memory_invalidation_callback(),
                                      refresh = d->governor->memory_refresh_callback(), stop = d->stop] {
        invalidate();
        if (!stop->load())
            refresh();
    });
    // Samples serve grants, and a grant after a rest takes a fresh one first: while no transfer
    // holds or awaits memory, the agent need not wake to sample.
    d->sampler = std::make_unique<vorlen::native::TransferMemorySampler>(
        *d->governor, d->stop, sampling_interval_ms, true);
}

// The sampler was built on a reference to the governor, so it is stopped and destroyed first. The
// governor and registry may live on through pointers handed out earlier.
AgentTransferMemoryAccounting::~AgentTransferMemoryAccounting()
{
    if (d->sampler)
        d->sampler->stop();
    d->sampler.reset();
    d->governor.reset();
    d->stop.reset();
    d->registry.reset();
}

std::shared_ptr<vorlen::native::TransferResources> AgentTransferMemoryAccounting::resources() const
{
    return d->governor;
}

std::shared_ptr<vf::process_memory::Registry>
AgentTransferMemoryAccounting::process_memory_registry() const
{
    return d->registry;
}

bool AgentTransferMemoryAccounting::attach(ipc::LocalRpcServer &server)
{
    return server.set_process_memory_registry(d->registry);
}

bool AgentTransferMemoryAccounting::start()
{
    return d->sampler ? d->sampler->start() : true;
}

bool AgentTransferMemoryAccounting::stop()
{
    return d->sampler ? d->sampler->stop() : true;
}

} // namespace vorlen::desktop::agent_detail
