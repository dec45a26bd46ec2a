#pragma once

#include "native_relay/governor/transfer_resources.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>

namespace vorlen::desktop {
class SqliteDesktopStateStore;
}

namespace vorlen::desktop::agent_detail {

QString transfer_resource_setting_key();
// The stored limits, or the defaults when the value is absent or unusable.
vorlen::native::TransferResourceLimits
transfer_resource_setting_value(const std::optional<QString> &stored);
// The limits the agent starts with: the stored ones, or the defaults without an open store.
vorlen::native::TransferResourceLimits
load_transfer_resource_limits(const SqliteDesktopStateStore *open_store);
// The figures the "transfer_resources" section of the agent snapshot shows.
struct TransferResourceFigures
{
    vorlen::native::TransferResourceLimits limits;
    int available_cpu_workers = 1;
    std::int32_t effective_cpu_workers = 1;
    std::uint64_t memory_budget_bytes = 0;
    std::uint64_t managed_reserved_bytes = 0;
    bool memory_probe_valid = false;

    friend bool operator==(const TransferResourceFigures &, const TransferResourceFigures &) = default;
};
TransferResourceFigures transfer_resource_figures(const vorlen::native::TransferResources &governor);
QJsonObject transfer_resource_snapshot(const TransferResourceFigures &figures);
// The figures a published section shows, when it is exactly what transfer_resource_snapshot
// writes for them; else empty.
std::optional<TransferResourceFigures> transfer_resource_figures_shown(const QJsonObject &section);
// The "transfer_resources" section of the agent snapshot, from one governor snapshot.
QJsonObject transfer_resource_snapshot(const vorlen::native::TransferResources &governor);
int available_cpu_workers();
// Network workers of the transfer governor: per active vault transfer, its share of the block
// workers, capped by the blocks one transfer may run; a lane beyond the configured transfers
// only ever runs a one-block upload, which needs one.
std::int32_t agent_network_worker_count(std::int32_t lane_capacity, std::int32_t max_active_vault,
                                        std::int32_t max_block_workers,
                                        std::int32_t max_blocks_per_transfer);

// One-block uploads wait on the service and on the shared checkpoint commit far more than they
// work, so this many run at once whenever more than one vault transfer may run.
inline constexpr std::int32_t kVaultOneBlockUploadsAtOnce = 32;
// And this many more wait behind each lane's running one, so a lane goes on to the next by
// itself instead of waiting for the runtime thread's next turn to launch it.
inline constexpr std::int32_t kVaultOneBlockUploadsBehindEachLane = 3;
// The vault transfer lanes for the configured limit: one when transfers run one at a time,
// else enough for the configured transfers and for the one-block uploads.
std::int32_t agent_vault_lane_count(std::int32_t max_active_vault);

} // namespace vorlen::desktop::agent_detail
