#include "desktop_client/relay/relay_retry_policy.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cmath>

namespace vorlen::desktop::relay {

RelayRetryDecision RelayRetryPolicy::decide(
    int attempt, RelayErrorCategory category, quint32 random) const
{
    if (!unlimited && max_attempts <= attempt)
        return { false, 0, QStringLiteral("retry_exhausted") };
    if (!relay_error_category_is_transient(category))
        return { false, 0, QStringLiteral("non_retryable_error") };
    const double x = static_cast<double>(base_delay_ms) * std::pow(multiplier, std::max(attempt, 0));
    qint64 delay = 0;
    if (!std::isfinite(x) || x >= static_cast<double>(max_delay_ms))
        delay = max_delay_ms;
    else
        delay = std::max<qint64>(base_delay_ms, static_cast<qint64>(x));
    qint64 jitter = 0;
    if (jitter_ms > 0)
        jitter = static_cast<qint64>((static_cast<quint64>(random) * static_cast<quint64>(jitter_ms)) >> 32);
    return { true, static_cast<qint32>(std::min<qint64>(delay + jitter, max_delay_ms)),
        QStringLiteral("retry_transient_error") };
}

RelayRetryDecision RelayRetryPolicy::decide(int attempt, RelayErrorCategory category) const
{
    return decide(attempt, category, QRandomGenerator::global()->generate());
}

RelayRetryPolicy relay_transfer_retry_policy()
{
    RelayRetryPolicy policy;
    policy.unlimited = true;
    return policy;
}

RelayRetryPolicy relay_runtime_operation_retry_policy()
{
    return { 128, 500, 5000, 2.0, 150, false };
}

} // namespace vorlen::desktop::relay
