#pragma once

#include "core/native_process_memory.h"
#include "native_relay/governor/transfer_memory_sampler.h"
#include "native_relay/governor/transfer_resources.h"

#include <atomic>
#include <functional>
#include <memory>

namespace vorlen::desktop::ipc {
class LocalRpcServer;
}

namespace vorlen::desktop::agent_detail {

// Builds the agent's one transfer governor and feeds it host memory plus the resident memory
// of the agent's authenticated peer processes.
class AgentTransferMemoryAccounting
{
public:
    // Throws std::invalid_argument for invalid limits or interval.
    AgentTransferMemoryAccounting(vorlen::native::TransferResourceLimits limits,
                                  vorlen::native::TransferHostMemorySource host_memory,
                                  int sampling_interval_ms);
    ~AgentTransferMemoryAccounting();
    AgentTransferMemoryAccounting(const AgentTransferMemoryAccounting &) = delete;
    AgentTransferMemoryAccounting &operator=(const AgentTransferMemoryAccounting &) = delete;

    std::shared_ptr<vorlen::native::TransferResources> resources() const;
    // The IPC server publishes its authenticated peers here before it listens.
    std::shared_ptr<vf::process_memory::Registry> process_memory_registry() const;
    // Hands the registry to the server; false once the server listens.
    bool attach(ipc::LocalRpcServer &server);
    bool start();
    bool stop();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// What a peer whose memory cannot be read is charged in place of its resident size: about what
// the window uses. The host's available memory still bounds every grant.
inline constexpr std::uint64_t unmeasured_peer_charge_bytes = 256ull * 1024ull * 1024ull;

// The host-memory function given to the governor; exposed for tests.
vorlen::native::TransferHostMemory
sample_agent_host_memory(vf::process_memory::Registry &registry, const std::atomic_bool &stop,
                         const vorlen::native::TransferHostMemorySource &host_memory);

} // namespace vorlen::desktop::agent_detail
