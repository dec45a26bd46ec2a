#pragma once

#include <QJsonObject>

#include <cstdint>
#include <optional>

namespace vorlen::native {

// The user's transfer limits, persisted as a setting and applied to the governor.
struct TransferResourceLimits
{
    static constexpr std::int32_t max_cpu_workers = 4096;
    static constexpr std::int32_t min_memory_percent = 10;
    static constexpr std::int32_t max_memory_percent = 90;

    std::int32_t cpu_workers = 0; // 0: use every available hardware thread
    std::int32_t memory_percent = 70;

    bool valid() const;
    QJsonObject to_json() const;
    // Empty unless both members are whole JSON numbers within their ranges.
    static std::optional<TransferResourceLimits> from_json(const QJsonObject &object);

    friend bool operator==(const TransferResourceLimits &, const TransferResourceLimits &) = default;
};

} // namespace vorlen::native
