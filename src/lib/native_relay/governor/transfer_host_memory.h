#pragma once

#include <QString>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vorlen::native {

inline constexpr std::size_t transfer_memory_max_rows = 64;

// One memory limit that applies to the agent.
struct TransferMemoryPressureRow
{
    std::int32_t metric = 0; // 0 charged, 1 commit, 2 charged_with_swap; others unrecognised
    std::int32_t physical_capacity = 0; // 1: the limit is the machine's physical memory
    std::uint64_t limit_bytes = 0;
    std::uint64_t usage_bytes = 0;
    std::uint64_t reserve_bytes = 0;
    bool limit_known = false;
    bool usage_known = false;
    bool unlimited = false;
};

struct TransferMemoryPeerRow
{
    std::int64_t process_id = 0;
    std::uint64_t birth_identity = 0;
    std::uint64_t resident_bytes = 0;
    bool resident_known = false;
    bool alive = false;
};

// The governor's picture of host memory; a plain value so a sample is a copy.
struct TransferHostMemory
{
    std::uint64_t physical_total_bytes = 0;
    std::uint64_t physical_available_bytes = 0;
    std::uint64_t agent_resident_bytes = 0;
    bool host_valid = false;
    // Measured peers plus a fixed charge for each peer that could not be measured.
    std::uint64_t peer_resident_bytes = 0;
    std::uint64_t peer_unmeasured_count = 0;
    bool peers_complete = false;
    bool pressure_complete = false;
    bool agent_in_job_known = false;
    bool agent_in_job = false;
    std::array<TransferMemoryPressureRow, transfer_memory_max_rows> pressure_rows{};
    std::uint64_t pressure_count = 0;
    bool pressure_truncated = false;
    std::array<TransferMemoryPeerRow, transfer_memory_max_rows> peer_rows{};
    std::uint64_t peer_count = 0;
    bool peer_rows_truncated = false;
    std::uint64_t peer_generation_before = 0;
    std::uint64_t peer_generation_after = 0;
    bool peer_in_job = false;
    bool peer_in_job_known = false;
};

struct TransferMemoryBudget
{
    std::uint64_t bytes = 0;
    bool valid = false;
};

TransferMemoryBudget evaluate_transfer_memory_budget(const TransferHostMemory &host,
                                                     std::int32_t memory_percent,
                                                     std::uint64_t managed_resident_at_sample);

namespace memory_detail {

// Where the Linux probe reads; tests point it at a scripted tree.
struct LinuxMemorySources
{
    QString proc_root = QStringLiteral("/proc");
    QString cgroup_root = QStringLiteral("/sys/fs/cgroup");
};

// Host figures from meminfo and statm, and one pressure row per cgroup v2 level that carries
// a memory limit.
TransferHostMemory probe_linux_memory(const std::atomic_bool *stop,
                                      const LinuxMemorySources &sources = {});

// Total, available and own resident memory only; both completeness flags set, no rows.
TransferHostMemory probe_linux_host_figures(const LinuxMemorySources &sources = {});

} // namespace memory_detail

} // namespace vorlen::native
