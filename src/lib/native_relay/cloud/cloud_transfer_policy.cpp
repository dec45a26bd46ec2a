/*
 * Reads a transfer's concurrency grant out of service JSON. The stream count and the admission
 * mode are checked separately, and a policy is built only when both pass, so a caller never sees
 * half a grant.
 */
#include "native_relay/cloud/cloud_transfer_policy.h"

#include <QStringList>

#include <cmath>

namespace vorlen::cloud_transfer {

namespace {

constexpr int kMaxStreams = 10;

} // namespace

bool valid_admission_mode(const QString &mode)
{
    static const QStringList modes { QStringLiteral("free"), QStringLiteral("dero_zaru"),
        QStringLiteral("free_fallback"), QStringLiteral("trial_included"),
        QStringLiteral("subscription_metered"), QStringLiteral("subscription_included") };
    return modes.contains(mode);
}

std::optional<int> file_stream_limit(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // Compared as a double first, so 2.5 or 1e300 never become a plausible integer.
    if (!std::isfinite(number) || number < 1 || number > kMaxStreams
        || std::floor(number) != number)
        return std::nullopt;
    return static_cast<int>(number);
}

std::optional<CloudFileConcurrencyPolicy> file_concurrency_policy(const QJsonObject &json)
{
    const std::optional<int> streams
        = file_stream_limit(json.value(QStringLiteral("max_concurrent_relay_streams")));
    const QJsonValue mode = json.value(QStringLiteral("relay_admission_mode"));
    // A missing key reads as an undefined value, which fails these checks just as a wrong type
    // does.
    if (!streams || !mode.isString() || !valid_admission_mode(mode.toString()))
        return std::nullopt;
    return CloudFileConcurrencyPolicy { *streams, mode.toString() };
}

} // namespace vorlen::cloud_transfer
