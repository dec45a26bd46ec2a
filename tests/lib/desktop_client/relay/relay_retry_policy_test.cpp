/*
 * Checks the numbers of the relay retry policies and the decision that decide() takes from an
 * attempt number, an error category and a random value. The attempt limit is tested before the
 * category, and a delay is worked out only for a retry: the base grown by the multiplier, plus
 * jitter, held between base and maximum. Most cases pass the random value in so that the delays
 * are exact; the last test leaves it out and checks a range.
 */
#include "desktop_client/relay/relay_retry_policy.h"

#include <gtest/gtest.h>

#include <limits>

namespace vorlen::desktop::relay {
namespace {

TEST(RelayRetryPolicyTest, NamedPolicies)
{
    // The cases with an empty policy in DecisionCases rest on these defaults, so changing one
    // moves their expected delays too.
    const RelayRetryPolicy defaults;
    EXPECT_EQ(defaults.max_attempts, 25);
    EXPECT_EQ(defaults.base_delay_ms, 250);
    EXPECT_EQ(defaults.max_delay_ms, 300000);
    EXPECT_DOUBLE_EQ(defaults.multiplier, 1.7);
    EXPECT_EQ(defaults.jitter_ms, 150);
    EXPECT_FALSE(defaults.unlimited);
    EXPECT_TRUE(relay_transfer_retry_policy().unlimited);
    const RelayRetryPolicy runtime = relay_runtime_operation_retry_policy();
    EXPECT_EQ(runtime.max_attempts, 128);
    EXPECT_EQ(runtime.base_delay_ms, 500);
    EXPECT_EQ(runtime.max_delay_ms, 5000);
    EXPECT_DOUBLE_EQ(runtime.multiplier, 2.0);
    EXPECT_EQ(runtime.jitter_ms, 150);
    EXPECT_FALSE(runtime.unlimited);
}

TEST(RelayRetryPolicyTest, TransferPolicyDelaysWithoutJitter)
{
    RelayRetryPolicy policy = relay_transfer_retry_policy();
    policy.jitter_ms = 0;
    // Each value is 250 * 1.7^attempt with the fraction cut: attempt 2 gives 722.5 and so 722. The
    // power is taken afresh, not from the cut value before it, since 722 * 1.7 would give 1227 and
    // not 1228. Attempt 14 would be about 420944 and takes the maximum.
    const std::vector<qint32> expected = { 250, 425, 722, 1228, 2088, 3549, 6034, 10258, 17439,
        29646, 50399, 85679, 145655, 247614, 300000, 300000 };
    for (std::size_t attempt = 0; attempt < expected.size(); ++attempt) {
        const RelayRetryDecision d
            = policy.decide(static_cast<int>(attempt), RelayErrorCategory::network_error, 12345);
        EXPECT_TRUE(d.retry);
        EXPECT_EQ(d.delay_ms, expected[attempt]) << attempt;
        EXPECT_EQ(d.reason, QStringLiteral("retry_transient_error"));
    }
    // Far beyond the attempt limit, and with a huge exponent, it still retries at the cap.
    EXPECT_EQ(policy.decide(100000, RelayErrorCategory::unknown, 0).delay_ms, 300000);
}

TEST(RelayRetryPolicyTest, DecisionCases)
{
    struct Case
    {
        const char *name;
        RelayRetryPolicy policy;
        int attempt;
        RelayErrorCategory category;
        quint32 random;
        RelayRetryDecision expected;
    };
    // Attempts count from 0, so a limit of 3 allows 0, 1 and 2 and refuses 3.
    const RelayRetryPolicy limited3 { 3, 250, 300000, 1.7, 150, false };
    const QString transient = QStringLiteral("retry_transient_error");
    // Jitter is the random value scaled to below jitter_ms and cut: 0xffffffff of 150 gives 149,
    // so 250 becomes 399, and 0x80000000 gives 75, so 500 * 2^3 becomes 4075. The cap comes after
    // the jitter. A shrinking multiplier is held at the base: 1000 * 0.5^3 is 125, but 1000 is
    // returned.
    const std::vector<Case> cases = {
        { "smallest jitter", {}, 0, RelayErrorCategory::server_error, 0, { true, 250, transient } },
        { "largest jitter", {}, 0, RelayErrorCategory::server_error, 0xffffffffu,
            { true, 399, transient } },
        { "jitter capped at the maximum", {}, 20, RelayErrorCategory::rate_limited, 0xffffffffu,
            { true, 300000, transient } },
        { "negative attempt counts as the first", {}, -4, RelayErrorCategory::network_error, 0,
            { true, 250, transient } },
        { "last allowed attempt", limited3, 2, RelayErrorCategory::network_error, 0,
            { true, 722, transient } },
        { "attempts exhausted", limited3, 3, RelayErrorCategory::network_error, 0,
            { false, 0, QStringLiteral("retry_exhausted") } },
        { "exhaustion before category", limited3, 3, RelayErrorCategory::auth_expired, 0,
            { false, 0, QStringLiteral("retry_exhausted") } },
        { "final error", limited3, 0, RelayErrorCategory::local_file_changed, 0,
            { false, 0, QStringLiteral("non_retryable_error") } },
        { "none is not transient", limited3, 0, RelayErrorCategory::none, 0,
            { false, 0, QStringLiteral("non_retryable_error") } },
        { "delay never below the base", { 5, 1000, 5000, 0.5, 0, false }, 3,
            RelayErrorCategory::unknown, 0, { true, 1000, transient } },
        { "infinite growth takes the maximum", { 5, 250, 5000, 1e308, 0, false }, 4,
            RelayErrorCategory::unknown, 0, { true, 5000, transient } },
        { "runtime policy, fourth attempt, half jitter", relay_runtime_operation_retry_policy(), 3,
            RelayErrorCategory::network_error, 0x80000000u, { true, 4075, transient } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RelayRetryDecision d = c.policy.decide(c.attempt, c.category, c.random);
        EXPECT_EQ(d.retry, c.expected.retry);
        EXPECT_EQ(d.delay_ms, c.expected.delay_ms);
        EXPECT_EQ(d.reason, c.expected.reason);
    }
}

TEST(RelayRetryPolicyTest, SystemRandomStaysWithinTheJitter)
{
    const RelayRetryPolicy policy;
    // Without a random argument the values differ from run to run, so only the half-open range
    // above 250 * 1.7 = 425 can be checked.
    for (int i = 0; i < 200; ++i) {
        const qint32 delay = policy.decide(1, RelayErrorCategory::network_error).delay_ms;
        EXPECT_GE(delay, 425);
        EXPECT_LT(delay, 425 + 150);
    }
}

} // namespace
} // namespace vorlen::desktop::relay
