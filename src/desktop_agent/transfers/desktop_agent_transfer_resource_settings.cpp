/*
 * Turns the transfer limits between their stored JSON text, the governor's own figures and the
 * section the agent publishes, and works out worker and lane counts from the limits. Stored text
 * that cannot be used falls back to default limits instead of failing the start. Figures can be
 * written to a section and read back, so the snapshot observer can compare plain values instead of
 * JSON. The functions keep no state between calls.
 */
#include "desktop_agent/transfers/desktop_agent_transfer_resource_settings.h"

#include "desktop_client/state/sqlite_desktop_state_store.h"

#include <QJsonDocument>
#include <QThread>

#include <algorithm>
#include <limits>

namespace vorlen::desktop::agent_detail {

QString transfer_resource_setting_key()
{
    return QStringLiteral("app.transfer.resources.v1");
}

vorlen::native::TransferResourceLimits
transfer_resource_setting_value(const std::optional<QString> &stored)
{
    if (!stored)
        return {};
    // Text that does not parse gives a null document, so the object test below covers broken JSON
    // as well as arrays.
    const QJsonDocument document = QJsonDocument::fromJson(stored->toUtf8());
    if (!document.isObject())
        return {};
    return vorlen::native::TransferResourceLimits::from_json(document.object()).value_or(
        vorlen::native::TransferResourceLimits{});
}

vorlen::native::TransferResourceLimits
load_transfer_resource_limits(const SqliteDesktopStateStore *open_store)
{
    if (!open_store)
        return {};
    return transfer_resource_setting_value(open_store->setting(transfer_resource_setting_key()));
}

// idealThreadCount() may return 1 when the core count cannot be detected; the result is at least
// 1.
int available_cpu_workers()
{
    const int ideal = QThread::idealThreadCount();
    return ideal < 2 ? 1 : ideal;
}

TransferResourceFigures transfer_resource_figures(const vorlen::native::TransferResources &governor)
{
    // One governor snapshot feeds all the governor's figures, so they belong to the same moment.
    // The available worker count is read from the machine instead.
    const auto s = governor.snapshot();
    TransferResourceFigures figures;
    figures.limits = s.limits;
    figures.available_cpu_workers = available_cpu_workers();
    figures.effective_cpu_workers = s.effective_cpu_workers;
    figures.memory_budget_bytes = s.memory_budget_bytes;
    figures.managed_reserved_bytes = s.managed_reserved_bytes;
    figures.memory_probe_valid = s.admission_sample_valid;
    return figures;
}

QJsonObject transfer_resource_snapshot(const TransferResourceFigures &figures)
{
    // The byte counts are written as strings because a JSON number read as a double is exact only
    // up to 2^53.
    return QJsonObject{
        {QStringLiteral("supported"), true},
        {QStringLiteral("limits"), figures.limits.to_json()},
        {QStringLiteral("available_cpu_workers"), figures.available_cpu_workers},
        {QStringLiteral("effective_cpu_workers"), figures.effective_cpu_workers},
        {QStringLiteral("memory_budget_bytes"), QString::number(figures.memory_budget_bytes)},
        {QStringLiteral("managed_reserved_bytes"), QString::number(figures.managed_reserved_bytes)},
        {QStringLiteral("memory_probe_valid"), figures.memory_probe_valid},
    };
}

std::optional<TransferResourceFigures> transfer_resource_figures_shown(const QJsonObject &section)
{
    const QJsonObject limits = section.value(QStringLiteral("limits")).toObject();
    const std::optional<vorlen::native::TransferResourceLimits> read_limits =
        vorlen::native::TransferResourceLimits::from_json(limits);
    // A missing or non-string byte count becomes an empty string, which fails to parse and leaves
    // its flag false.
    bool budget_ok = false;
    bool reserved_ok = false;
    TransferResourceFigures figures;
    figures.available_cpu_workers = section.value(QStringLiteral("available_cpu_workers")).toInt();
    figures.effective_cpu_workers = section.value(QStringLiteral("effective_cpu_workers")).toInt();
    figures.memory_budget_bytes = section.value(QStringLiteral("memory_budget_bytes")).toString().toULongLong(&budget_ok);
    figures.managed_reserved_bytes =
        section.value(QStringLiteral("managed_reserved_bytes")).toString().toULongLong(&reserved_ok);
    figures.memory_probe_valid = section.value(QStringLiteral("memory_probe_valid")).toBool();
    if (!read_limits || !budget_ok || !reserved_ok)
        return std::nullopt;
    figures.limits = *read_limits;
    // Read back only what writes the very same section: then equal figures are equal sections.
    if (transfer_resource_snapshot(figures) != section)
        return std::nullopt;
    return figures;
}

QJsonObject transfer_resource_snapshot(const vorlen::native::TransferResources &governor)
{
    return transfer_resource_snapshot(transfer_resource_figures(governor));
}

// Example: 32 lanes, 4 active transfers, 16 block workers and 8 blocks per transfer. The 28 lanes
// beyond the transfers add one each, the four transfers add 8, 8, 5 and 4, and the result is 53.
std::int32_t agent_network_worker_count(std::int32_t lane_capacity, std::int32_t max_active_vault,
                                        std::int32_t max_block_workers,
                                        std::int32_t max_blocks_per_transfer)
{
    const std::int32_t lanes = std::max(std::min(lane_capacity, max_active_vault), 1);
    const std::int32_t blocks = std::max(max_blocks_per_transfer, 1);
    // Summed wide: the governor refuses an oversized count, it must not wrap into a small one.
    std::int64_t count = max_active_vault > 1 ? std::max(lane_capacity, lanes) - lanes : 0;
    // The i-th transfer adds what one transfer's share is when i run at once, so the sum covers
    // any number of active transfers up to the lane count. The inner maximum keeps a share at 1
    // when transfers outnumber block workers.
    for (std::int32_t i = 1; i <= lanes; ++i)
        count += std::min(blocks, std::max(max_block_workers / i, 1));
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(count, std::numeric_limits<std::int32_t>::max()));
}

// A limit of 1 or less gives 1 lane, 4 gives 32 and 40 gives 40.
std::int32_t agent_vault_lane_count(std::int32_t max_active_vault)
{
    return max_active_vault <= 1 ? 1 : std::max(max_active_vault, kVaultOneBlockUploadsAtOnce);
}

} // namespace vorlen::desktop::agent_detail
