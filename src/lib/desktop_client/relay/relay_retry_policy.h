#pragma once

#include <QString>

namespace vorlen::desktop::relay {

// How a relay transfer retries transient failures; copied into every transfer.
struct RelayRetryPolicy
{
    qint32 max_attempts = 0;
    qint32 base_delay_ms = 0; // first delay and lower bound of every delay
    qint32 max_delay_ms = 0; // upper bound of every delay, jitter included
    double multiplier = 1.0;
    qint32 jitter_ms = 0; // exclusive upper bound of the random addition; 0 or less: none
    bool unlimited = false;
};

struct RelayRetryDecision
{
    bool retry = false;
    qint32 delay_ms = 0;
    QString reason; // "retry_transient_error", "retry_exhausted" or "non_retryable_error"
};

} // namespace vorlen::desktop::relay
