#pragma once

#include "desktop_client/relay/relay_types.h"

#include <QString>

namespace vorlen::desktop::relay {

struct RelayRetryDecision
{
    bool retry = false;
    qint32 delay_ms = 0;
    QString reason; // "retry_transient_error", "retry_exhausted" or "non_retryable_error"
};

// How a relay transfer retries transient failures; copied into every transfer.
struct RelayRetryPolicy
{
    qint32 max_attempts = 25;
    qint32 base_delay_ms = 250; // first delay and lower bound of every delay
    qint32 max_delay_ms = 300000; // upper bound of every delay, jitter included
    double multiplier = 1.7;
    qint32 jitter_ms = 150; // exclusive upper bound of the random addition; 0 or less: none
    bool unlimited = false;

    // `random` is a uniformly random 32-bit value that picks the jitter.
    [[nodiscard]] RelayRetryDecision decide(
        int attempt, RelayErrorCategory category, quint32 random) const;
    // Draws the random value from the system's generator.
    [[nodiscard]] RelayRetryDecision decide(int attempt, RelayErrorCategory category) const;
};

// Every relay client's policy: transient failures of a transfer are retried for ever.
[[nodiscard]] RelayRetryPolicy relay_transfer_retry_policy();
// The relay runtime's own retried operations (such as bundle lookups).
[[nodiscard]] RelayRetryPolicy relay_runtime_operation_retry_policy();

} // namespace vorlen::desktop::relay
