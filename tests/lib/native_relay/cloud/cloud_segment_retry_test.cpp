/*
 * Feeds plain values to the cloud segment retry functions and compares the answers with tables, so
 * it needs no network, clock or event loop. A SegmentAttempt describes one finished request;
 * decide_segment_retry turns it into a SegmentRetry with the status to report, whether and after
 * how long to go again, and the new retry count. That count has to be copied back into the attempt
 * before the next decision. A refused attempt goes on to the failure functions, which choose the
 * message, the log line, the error category and whether resuming ends.
 */
#include "native_relay/cloud/cloud_segment_retry.h"

#include <gtest/gtest.h>

#include <vector>

namespace cloud_segment_retry_test {

using namespace vorlen::native::cloud_retry;
using vorlen::desktop::relay::RelayErrorCategory;

TEST(CloudSegmentRetryTest, BackOffDoublesFromTheBaseUpToAMinute)
{
    // The delay is the base doubled once per earlier retry and then capped: r = 5 gives 1000 * 32
    // = 32000, r = 6 would give 64000 and is held at 60000.
    std::vector<qint64> delays;
    for (qint32 r = 0; r < k_max_retries; ++r)
        delays.push_back(retry_delay_ms(r, k_retry_base_ms));
    EXPECT_EQ(delays, (std::vector<qint64>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000,
                                           60000, 60000}));
    EXPECT_EQ(retry_delay_ms(3, 5), 40);
    // 999 * 2^60 does not fit in a qint64, so the cap has to hold without the full product being
    // formed.
    EXPECT_EQ(retry_delay_ms(60, 999), 60000);

    struct Case
    {
        bool overrides;
        qint64 value;
        qint64 base;
    };
    // An override counts when its flag is set and it lies between 1 and 999 ms; 0 and -5 fall back
    // to 1000, and 5 without the flag is ignored.
    const Case cases[] = {{true, 1, 1},      {true, 999, 999},   {true, 0, 1000},
                          {true, 1000, 1000}, {true, -5, 1000},  {false, 5, 1000}};
    for (const auto &c : cases)
        EXPECT_EQ(retry_base_ms(c.overrides, c.value), c.base) << c.overrides << " " << c.value;
}

TEST(CloudSegmentRetryTest, OverridesOnlyShortenDeadlines)
{
    struct Case
    {
        bool overrides;
        qint64 value;
        int response;
        int payload;
    };
    // One override feeds two limits, 30000 ms for the response and 300000 ms for the payload.
    // 299999 is too long to shorten the first but still shortens the second; zero and negative
    // values leave both at their defaults.
    const Case cases[] = {
        {true, 50, 50, 50},
        {true, 29999, 29999, 29999},
        {true, 30000, 30000, 30000},
        {true, 299999, 30000, 299999},
        {true, 300000, 30000, 300000},
        {true, 900000, 30000, 300000},
        {true, 0, 30000, 300000},
        {true, -1, 30000, 300000},
        {false, 50, 30000, 300000},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(response_deadline_ms(c.overrides, c.value), c.response) << c.value;
        EXPECT_EQ(payload_deadline_ms(c.overrides, c.value), c.payload) << c.value;
    }
}

TEST(CloudSegmentRetryTest, ElevenServiceFailuresSpendTenRetriesThenFail)
{
    SegmentAttempt attempt;
    attempt.status = 503;
    std::vector<qint64> delays;
    std::vector<QString> lines;
    // The eleventh pass, i = 10, arrives with ten retries spent and must be the refused one.
    // Should no pass be refused, the size check below finds eleven lines.
    for (int i = 0; i < 11; ++i) {
        const SegmentRetry decision = decide_segment_retry(attempt);
        if (!decision.retry) {
            EXPECT_EQ(i, 10);
            EXPECT_EQ(segment_failure_message(decision.effective_status),
                      QStringLiteral("Cloud segment request failed (HTTP 503)."));
            break;
        }
        EXPECT_EQ(decision.reason, QStringLiteral("service_unavailable"));
        delays.push_back(decision.delay_ms);
        lines.push_back(retry_line(attempt, decision));
        // Without this each pass would look like a first failure, with a 1000 ms delay and no end
        // to the retries.
        attempt.retries = decision.retries;
    }
    EXPECT_EQ(delays, (std::vector<qint64>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000,
                                           60000, 60000}));
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], QStringLiteral("vorlenfile.cloud.retry direction=send retry=1 status=503 "
                                       "payload=false timeout=false expired_authorization=false "
                                       "delay_ms=1000"));
    EXPECT_EQ(lines[9], QStringLiteral("vorlenfile.cloud.retry direction=send retry=10 status=503 "
                                       "payload=false timeout=false expired_authorization=false "
                                       "delay_ms=60000"));
}

TEST(CloudSegmentRetryTest, WhatIsRetriedAndWhy)
{
    struct Case
    {
        const char *name;
        SegmentAttempt attempt;
        int effective;
        bool retry;
        bool halve;
        const char *reason;
    };
    // The flags follow the status as payload, expired, timed out, overflow, so at(408, false,
    // true) is an expired attempt without a payload, not a timeout.
    auto at = [](int status, bool payload = false, bool expired = false, bool timed_out = false,
                 bool overflow = false, qint32 retries = 0) {
        SegmentAttempt a;
        a.status = status;
        a.payload = payload;
        a.expired = expired;
        a.timed_out = timed_out;
        a.response_overflow = overflow;
        a.retries = retries;
        return a;
    };
    // A missed deadline turns status 0 or 200 into 408 but leaves 503 alone. Halving appears just
    // on payload rows that returned 408 or ran out of time. A plain PUT 403 gets one retry, while
    // an expired one is still retried at count 3. Overflow and ten spent retries refuse statuses
    // that would otherwise go again.
    const Case cases[] = {
        {"400", at(400), 400, false, false, ""},
        {"409 receipt", at(409), 409, false, false, ""},
        {"302 never followed", at(302), 302, false, false, ""},
        {"401", at(401), 401, false, false, ""},
        {"PUT 403 first time", at(403, true), 403, true, false, ""},
        {"PUT 403 second time", at(403, true, false, false, false, 1), 403, false, false, ""},
        {"PUT 403 past expiry", at(403, true, true, false, false, 3), 403, true, false, "expired_access"},
        {"confirmation 403 before expiry", at(403), 403, false, false, ""},
        {"confirmation 403 after expiry", at(403, false, true), 403, true, false, "expired_access"},
        {"grant about to expire", at(408, false, true), 408, true, false, "expired_access"},
        {"PUT 408", at(408, true), 408, true, true, ""},
        {"PUT past its deadline", at(0, true, false, true), 408, true, true, "timeout"},
        {"PUT 2xx after its deadline", at(200, true, false, true), 408, true, true, "timeout"},
        {"authorization past its deadline", at(0, false, false, true), 408, true, false, "timeout"},
        {"503 after a deadline keeps its status", at(503, true, false, true), 503, true, true,
         "timeout"},
        {"network error", at(0), 0, true, false, ""},
        {"429", at(429), 429, true, false, ""},
        {"503", at(503), 503, true, false, "service_unavailable"},
        {"oversized 503 body", at(503, false, false, false, true), 503, false, false, ""},
        {"oversized expired", at(408, false, true, false, true), 408, false, false, ""},
        {"retries spent", at(503, false, false, false, false, 10), 503, false, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const SegmentRetry decision = decide_segment_retry(c.attempt);
        EXPECT_EQ(decision.effective_status, c.effective);
        EXPECT_EQ(decision.retry, c.retry);
        EXPECT_EQ(decision.halve_capacities, c.halve);
        // Qt compares a null and an empty QString as equal, so "" also matches a reason that was
        // never set.
        EXPECT_EQ(decision.reason, QString::fromLatin1(c.reason));
        // A refusal leaves the count as it was: the row with ten spent retries must stay at 10.
        EXPECT_EQ(decision.retries, c.attempt.retries + (c.retry ? 1 : 0));
    }
}

TEST(CloudSegmentRetryTest, FailureLineNamesTheOverflowAndTheProviderTimeout)
{
    SegmentAttempt overflow;
    overflow.status = 200;
    overflow.response_overflow = true;
    const SegmentRetry refused = decide_segment_retry(overflow);
    ASSERT_FALSE(refused.retry);
    EXPECT_EQ(failure_line("authorization", overflow, refused, QByteArray(16, 'x')),
              QStringLiteral("vorlenfile.cloud.upload_failure phase=authorization status=200 "
                             "payload=false timeout=false response_overflow=true "
                             "provider_request_timeout=false"));
    SegmentAttempt put;
    put.status = 400;
    put.payload = true;
    // The provider's own timeout arrives as a 400 whose XML code says RequestTimeout; the status
    // alone would not show it.
    const QByteArray body = "<Error><Code>RequestTimeout</Code></Error>";
    EXPECT_EQ(failure_line("payload_put", put, decide_segment_retry(put), body),
              QStringLiteral("vorlenfile.cloud.upload_failure phase=payload_put status=400 "
                             "payload=true timeout=false response_overflow=false "
                             "provider_request_timeout=true"));
    // The same status and body without a payload must not count as a provider timeout. The field
    // comes last in the line, so checking the ending is enough.
    SegmentAttempt confirmation = put;
    confirmation.payload = false;
    EXPECT_TRUE(failure_line("confirmation", confirmation, decide_segment_retry(confirmation), body)
                    .endsWith(QLatin1String("provider_request_timeout=false")));
}

TEST(CloudSegmentRetryTest, FailureStatusSelectsCategoryAndResumability)
{
    struct Case
    {
        int status;
        bool sending;
        bool keep_resume;
        RelayErrorCategory category;
        bool ends_resume;
    };
    // A 401 means expired authorization while sending but a server error otherwise. Of the rows
    // without keep_resume, 400, 401 and 404 end the resume, while passing failures and a 302 leave
    // it alone; with keep_resume set, a 403 does not end it.
    const Case cases[] = {
        {429, true, false, RelayErrorCategory::rate_limited, false},
        {0, true, false, RelayErrorCategory::network_error, false},
        {408, true, false, RelayErrorCategory::network_error, false},
        {503, true, false, RelayErrorCategory::network_error, false},
        {500, false, false, RelayErrorCategory::network_error, false},
        {401, true, false, RelayErrorCategory::auth_expired, true},
        {401, false, false, RelayErrorCategory::server_error, true},
        {404, true, false, RelayErrorCategory::server_error, true},
        {400, true, false, RelayErrorCategory::server_error, true},
        {403, true, true, RelayErrorCategory::server_error, false},
        {408, true, true, RelayErrorCategory::network_error, false},
        {302, true, false, RelayErrorCategory::server_error, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(failure_category(c.status, c.sending), c.category) << c.status;
        EXPECT_EQ(failure_ends_resume(c.status, c.keep_resume), c.ends_resume) << c.status;
    }
}

TEST(CloudSegmentRetryTest, UploadProgressRetriesOnlyPassingFailures)
{
    struct Case
    {
        int status;
        bool overflow;
        bool retried;
    };
    // Status 0, 408, 429 and the 5xx rows are worth another try. An oversized 503 is not, the same
    // rule decide_segment_retry follows above.
    const Case cases[] = {{0, false, true},    {408, false, true},  {429, false, true},
                          {500, false, true},  {503, false, true},  {503, true, false},
                          {400, false, false}, {401, false, false}, {404, false, false},
                          {200, false, false}, {302, false, false}};
    for (const auto &c : cases)
        EXPECT_EQ(progress_status_retryable(c.status, c.overflow), c.retried) << c.status;
}
} // namespace cloud_segment_retry_test
