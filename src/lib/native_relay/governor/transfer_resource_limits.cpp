/*
 * Range-checks the transfer limits and converts them to and from JSON, refusing out-of-range
 * values instead of clamping them.
 */
#include "native_relay/governor/transfer_resource_limits.h"

#include <QJsonValue>

#include <cmath>

namespace vorlen::native {

namespace {

std::optional<std::int64_t> whole_number(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // Up to 1e15 a double holds whole numbers exactly and the cast cannot overflow. 4.0 passes;
    // 2.5 does not.
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > 1e15)
        return std::nullopt;
    return static_cast<std::int64_t>(number);
}

} // namespace

bool TransferResourceLimits::valid() const
{
    return cpu_workers >= 0 && cpu_workers <= max_cpu_workers
           && memory_percent >= min_memory_percent && memory_percent <= max_memory_percent;
}

QJsonObject TransferResourceLimits::to_json() const
{
    return QJsonObject{{QStringLiteral("cpu_workers"), cpu_workers},
                       {QStringLiteral("memory_percent"), memory_percent}};
}

std::optional<TransferResourceLimits> TransferResourceLimits::from_json(const QJsonObject &object)
{
    const auto cpu = whole_number(object.value(QStringLiteral("cpu_workers")));
    const auto percent = whole_number(object.value(QStringLiteral("memory_percent")));
    // Ranges are checked on the 64-bit values, before narrowing: 4294967297 would become 1 as a
    // 32-bit number and pass. A missing key reads as undefined, which is not a number, so the
    // whole object is refused.
    if (!cpu || !percent || *cpu < 0 || *cpu > max_cpu_workers || *percent < min_memory_percent
        || *percent > max_memory_percent)
        return std::nullopt;
    return TransferResourceLimits{static_cast<std::int32_t>(*cpu),
                                  static_cast<std::int32_t>(*percent)};
}

} // namespace vorlen::native
