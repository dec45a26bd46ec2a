#include "native_client/workspace_product_policy.h"

#include <QJsonValue>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorlen::native {

namespace {

constexpr std::int64_t kDefaultRelayMaxFileSize = 10737418240; // 10 GiB

bool bool_from_json(const QJsonObject &object, const QString &key, bool fallback)
{
    const QJsonValue value = object.value(key);
    if (value.isBool())
        return value.toBool();
    if (value.isDouble()) {
        const double number = value.toDouble();
        if (std::trunc(number) != number || number < std::numeric_limits<std::int32_t>::min()
            || number > std::numeric_limits<std::int32_t>::max())
            return false;
        return number != 0;
    }
    const QString text = value.toString().trimmed().toLower();
    if (text == QLatin1String("1") || text == QLatin1String("true") || text == QLatin1String("yes"))
        return true;
    if (text == QLatin1String("0") || text == QLatin1String("false") || text == QLatin1String("no"))
        return false;
    return fallback;
}

std::int64_t max_file_size_from_json(const QJsonValue &value)
{
    if (value.isDouble()) {
        const double number = value.toDouble();
        if (!std::isfinite(number) || number >= 9223372036854775808.0
            || number < -9223372036854775808.0)
            return 0;
        return static_cast<std::int64_t>(number);
    }
    bool ok = false;
    const qlonglong parsed = value.toString().trimmed().toLongLong(&ok, 10);
    return ok ? parsed : 0;
}

std::optional<std::int32_t> stream_limit_from_json(const QJsonValue &value)
{
    if (value.isDouble()) {
        const double number = value.toDouble();
        if (std::trunc(number) != number || number < 1 || number > 256)
            return std::nullopt;
        return static_cast<std::int32_t>(number);
    }
    if (!value.isString())
        return std::nullopt;
    bool ok = false;
    const int parsed = value.toString().trimmed().toInt(&ok, 10);
    if (!ok || parsed < 1 || parsed > 256)
        return std::nullopt;
    return parsed;
}

} // namespace

std::optional<WorkspaceEntitlements> parse_workspace_entitlements(const QJsonObject &object)
{
    WorkspaceEntitlements e;
    e.loaded = true;
    e.plan = object.value(QStringLiteral("plan")).toString();
    e.max_file_size = max_file_size_from_json(object.value(QStringLiteral("max_file_size")));
    e.resume_enabled = bool_from_json(object, QStringLiteral("resume_enabled"), false);
    e.teams_enabled = bool_from_json(object, QStringLiteral("teams_enabled"), false);
    e.overage_enabled = bool_from_json(object, QStringLiteral("overage_enabled"), false);
    e.billing_enabled = bool_from_json(object, QStringLiteral("billing_enabled"), true);
    e.vault_sync_enabled = bool_from_json(object, QStringLiteral("vault_sync_enabled"), false);
    const QString streams_key = QStringLiteral("max_concurrent_relay_streams");
    if (object.contains(streams_key)) {
        const auto streams = stream_limit_from_json(object.value(streams_key));
        if (!streams)
            return std::nullopt;
        e.max_concurrent_relay_streams = *streams;
    }
    const QString policy_key = QStringLiteral("relay_transfer_policy");
    if (object.contains(policy_key)) {
        auto policy = detail::parse_relay_transfer_policy(object.value(policy_key));
        if (!policy)
            return std::nullopt;
        e.relay_transfer_policy = *policy;
    }
    return e;
}

WorkspaceAccountSettings parse_workspace_account_settings(const QJsonObject &object)
{
    WorkspaceAccountSettings s;
    s.loaded = true;
    s.client_side_encryption_enabled
        = bool_from_json(object, QStringLiteral("client_side_encryption_enabled"), true);
    s.resumable_transfers_enabled
        = bool_from_json(object, QStringLiteral("resumable_transfers_enabled"), true);
    s.detailed_transfer_tracking_enabled
        = bool_from_json(object, QStringLiteral("detailed_transfer_tracking_enabled"), false);
    s.store_file_names_enabled
        = bool_from_json(object, QStringLiteral("store_file_names_enabled"), false);
    return s;
}

std::int64_t effective_relay_max_file_size(const WorkspaceEntitlements &entitlements)
{
    if (!entitlements.loaded)
        return 0;
    std::int64_t limit = 0;
    if (entitlements.relay_transfer_policy.present)
        limit = entitlements.relay_transfer_policy.effective_max_transfer_size_bytes.value_or(0);
    else
        limit = entitlements.resume_enabled ? entitlements.max_file_size
                                            : kDefaultRelayMaxFileSize;
    // A negative limit from the server allows nothing rather than "no limit".
    return std::max<std::int64_t>(limit, 0);
}

bool relay_has_no_fixed_size_cap(const WorkspaceEntitlements &entitlements)
{
    const RelayTransferPolicy &policy = entitlements.relay_transfer_policy;
    return entitlements.loaded && policy.present && policy.no_fixed_size_cap
        && policy.meter_valid;
}

bool relay_transfer_exceeds_fixed_size_cap(
    const WorkspaceEntitlements &entitlements, std::int64_t size)
{
    if (!entitlements.loaded)
        return size > 0;
    if (relay_has_no_fixed_size_cap(entitlements))
        return false;
    // The same cap as effective_relay_max_file_size, which already reads a negative cap as 0.
    return size > effective_relay_max_file_size(entitlements);
}

std::int32_t effective_max_concurrent_relay_streams(
    const WorkspaceEntitlements &entitlements, bool raise_to_ten)
{
    const std::int32_t v = entitlements.loaded
        ? std::clamp(entitlements.max_concurrent_relay_streams, 1, 256)
        : 1;
    return raise_to_ten ? std::max(v, 10) : v;
}

} // namespace vorlen::native
