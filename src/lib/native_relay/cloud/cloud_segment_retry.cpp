/*
 * Turns the outcome of one segment request into a decision: retry or not, after what wait, and
 * under which status and reason. The transport fills a SegmentAttempt, decide_segment_retry
 * answers with a SegmentRetry, and the log lines are worded from both. The functions share no
 * state, so the caller must carry the retry count from one attempt to the next.
 */
#include "native_relay/cloud/cloud_segment_retry.h"

#include <algorithm>

namespace vorlen::native::cloud_retry {

using desktop::relay::RelayErrorCategory;

namespace {

const char *text(bool value)
{
    return value ? "true" : "false";
}

} // namespace

int response_deadline_ms(bool diagnostic_overrides, qint64 override_ms)
{
    // Zero, negative and too large overrides are ignored, not clamped; the upper bound also makes
    // the narrowing to int lossless.
    if (diagnostic_overrides && override_ms >= 1 && override_ms < k_response_deadline_ms)
        return int(override_ms);
    return k_response_deadline_ms;
}

int payload_deadline_ms(bool diagnostic_overrides, qint64 override_ms)
{
    if (diagnostic_overrides && override_ms >= 1 && override_ms < k_payload_deadline_ms)
        return int(override_ms);
    return k_payload_deadline_ms;
}

qint64 retry_base_ms(bool diagnostic_overrides, qint64 override_ms)
{
    if (diagnostic_overrides && override_ms >= 1 && override_ms <= 999)
        return override_ms;
    return k_retry_base_ms;
}

qint64 retry_delay_ms(qint32 retries_before, qint64 base_ms)
{
    // Past 2^6 every base up to 1000 ms is over the cap already; stop shifting there.
    const qint32 shift = std::clamp<qint32>(retries_before, 0, 20);
    // With base 1000, 5 earlier retries give 32000, and 6 give 64000, cut to 60000.
    return std::min<qint64>(base_ms << shift, k_retry_cap_ms);
}

SegmentRetry decide_segment_retry(const SegmentAttempt &attempt)
{
    SegmentRetry decision;
    const int c = attempt.status;
    // A timeout with no status, or one cut off after a 2xx header, counts as 408. An error status
    // that did arrive is kept, so a timed-out 500 stays 500.
    decision.effective_status =
        attempt.timed_out && (c == 0 || (c >= 200 && c < 300)) ? 408 : c;
    const int status = decision.effective_status;
    decision.halve_capacities = attempt.payload && (attempt.timed_out || status == 408);
    // A 403 on the PUT gets one retry, and only as the segment's first; later ones need an expired
    // grant. An oversized response is not retried whatever its status.
    const bool retryable =
        !attempt.response_overflow
        && (status >= 500 || status == 0 || status == 408 || status == 429 || attempt.expired
            || (attempt.payload && status == 403 && attempt.retries == 0));
    decision.retries = attempt.retries;
    // With a limit of 10, an attempt that has spent 9 gets its tenth retry and one that has spent
    // 10 gets none.
    if (retryable && attempt.retries <= k_max_retries - 1) {
        decision.retry = true;
        decision.delay_ms = retry_delay_ms(attempt.retries, attempt.base_ms);
        decision.retries = attempt.retries + 1;
        // The timeout wins over the other reasons. Some retries, such as after a 429, leave the
        // reason empty.
        if (attempt.timed_out)
            decision.reason = QStringLiteral("timeout");
        else if (attempt.expired)
            decision.reason = QStringLiteral("expired_access");
        else if (status >= 500)
            decision.reason = QStringLiteral("service_unavailable");
    }
    return decision;
}

QString segment_failure_message(int status)
{
    return QStringLiteral("Cloud segment request failed (HTTP %1).").arg(status);
}

QString retry_line(const SegmentAttempt &attempt, const SegmentRetry &decision)
{
    return QStringLiteral("vorlenfile.cloud.retry direction=send retry=%1 status=%2 payload=%3 "
                          "timeout=%4 expired_authorization=%5 delay_ms=%6")
        .arg(decision.retries)
        .arg(decision.effective_status)
        .arg(QLatin1String(text(attempt.payload)))
        .arg(QLatin1String(text(attempt.timed_out)))
        .arg(QLatin1String(text(attempt.expired)))
        .arg(decision.delay_ms);
}

QString failure_line(const char *phase, const SegmentAttempt &attempt,
                     const SegmentRetry &decision, const QByteArray &response)
{
    // Only a PUT's body is searched, and the marker must match byte for byte.
    const bool provider_timeout =
        attempt.payload && response.contains("<Code>RequestTimeout</Code>");
    return QStringLiteral("vorlenfile.cloud.upload_failure phase=%1 status=%2 payload=%3 "
                          "timeout=%4 response_overflow=%5 provider_request_timeout=%6")
        .arg(QLatin1String(phase))
        .arg(decision.effective_status)
        .arg(QLatin1String(text(attempt.payload)))
        .arg(QLatin1String(text(attempt.timed_out)))
        .arg(QLatin1String(text(attempt.response_overflow)))
        .arg(QLatin1String(text(provider_timeout)));
}

bool progress_status_retryable(int status, bool response_overflow)
{
    // Unlike the segment rule, a 403 or an expired grant earns no retry here.
    return !response_overflow && (status == 0 || status == 408 || status == 429 || status >= 500);
}

RelayErrorCategory failure_category(int status, bool sending)
{
    if (status == 429)
        return RelayErrorCategory::rate_limited;
    if (status == 0 || status == 408 || status >= 500)
        return RelayErrorCategory::network_error;
    // A 401 while receiving falls through to server_error.
    if (status == 401 && sending)
        return RelayErrorCategory::auth_expired;
    return RelayErrorCategory::server_error;
}

bool failure_ends_resume(int status, bool keep_resume)
{
    // With keep_resume false, 404 ends resumption, while 0, 408, 429 and 503 leave it open.
    return !keep_resume && status >= 400 && status <= 499 && status != 408 && status != 429;
}

} // namespace vorlen::native::cloud_retry
