#pragma once

#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <optional>

namespace vorlen::native {

// How relay transfers of a workspace are capped and metered, as the account server states it.
struct RelayTransferPolicy
{
    bool present = false;
    QString state;
    bool meter_valid = false;
    bool no_fixed_size_cap = false;
    std::optional<std::int64_t> subscription_max_transfer_size_bytes;
    std::optional<std::int64_t> free_tier_max_transfer_size_bytes;
    std::optional<std::int64_t> effective_max_transfer_size_bytes;
    std::optional<std::int64_t> resets_at;
};

namespace detail {
// Strict: a value of any other shape, or a state row the service never sends, gives nothing.
[[nodiscard]] std::optional<RelayTransferPolicy> parse_relay_transfer_policy(
    const QJsonValue &value);
} // namespace detail

} // namespace vorlen::native
