#pragma once

#include "desktop_client/relay/relay_types.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The retry rules of a cloud job's segment and upload-progress requests, and how a failure
// ends the transfer. Pure: the transport applies what they decide.
namespace vorlen::native::cloud_retry {

constexpr qint32 k_max_retries = 10;
constexpr qint64 k_retry_base_ms = 1000;
constexpr qint64 k_retry_cap_ms = 60000;

constexpr int k_response_deadline_ms = 30000;
constexpr int k_payload_deadline_ms = 300000;
constexpr int k_confirmation_deadline_ms = 90000;

// The authorization's and the PUT's deadlines: a diagnostic override only shortens them.
[[nodiscard]] int response_deadline_ms(bool diagnostic_overrides, qint64 override_ms);
[[nodiscard]] int payload_deadline_ms(bool diagnostic_overrides, qint64 override_ms);

// The back-off base: a diagnostic override only shortens it (1 to 999 ms).
[[nodiscard]] qint64 retry_base_ms(bool diagnostic_overrides, qint64 override_ms);
// min(base << retries_before, 60000).
[[nodiscard]] qint64 retry_delay_ms(qint32 retries_before, qint64 base_ms);

struct SegmentAttempt
{
    int status = 0; // HTTP status, 0 without one
    bool payload = false; // the PUT step
    bool expired = false; // the grant ran out
    bool timed_out = false; // our own deadline fired
    bool response_overflow = false;
    qint32 retries = 0; // spent so far on this segment
    qint64 base_ms = k_retry_base_ms;
};

struct SegmentRetry
{
    int effective_status = 0;
    // A payload step that timed out halves the segment and request schedulers.
    bool halve_capacities = false;
    bool retry = false;
    qint32 retries = 0; // after this decision
    qint64 delay_ms = 0;
    QString reason; // of the "retry_wait" activity
};

[[nodiscard]] SegmentRetry decide_segment_retry(const SegmentAttempt &attempt);

// "Cloud segment request failed (HTTP %1)."
[[nodiscard]] QString segment_failure_message(int status);
[[nodiscard]] QString retry_line(const SegmentAttempt &attempt, const SegmentRetry &decision);
// `response` is the failed reply's body; only a provider timeout marker is looked for in it.
[[nodiscard]] QString failure_line(const char *phase, const SegmentAttempt &attempt,
                                   const SegmentRetry &decision, const QByteArray &response);

// Upload progress retries 0, 408, 429 and 5xx, never an oversized body.
[[nodiscard]] bool progress_status_retryable(int status, bool response_overflow);

// The error category a job failure shows for its status.
[[nodiscard]] desktop::relay::RelayErrorCategory failure_category(int status, bool sending);
// A refusal of this request itself (4xx but 408 and 429) stops the transfer being offered for
// resumption, unless the caller keeps it.
[[nodiscard]] bool failure_ends_resume(int status, bool keep_resume);

} // namespace vorlen::native::cloud_retry
