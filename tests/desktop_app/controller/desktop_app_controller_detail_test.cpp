/*
 * Checks how a JSON value from the agent is decoded into an optional relay policy, and which
 * values give no policy at all. A table of named JSON texts, with the expected verdict beside
 * them, runs through one loop that looks at acceptance alone. A second test decodes one accepted
 * object and reads its members back, and a third passes values that are not objects. The function
 * under test is called directly, so no controller, agent or event loop is involved and the tests
 * share nothing but the constant table.
 */
#include "desktop_app/controller/desktop_app_controller_detail.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using desktop_app_controller_detail::relay_policy_from_agent_json;

namespace {

// Returns the parsed object as a QJsonValue, the same type that the last test builds from scalars,
// null and an array, so the function under test is called in one way throughout.
QJsonValue json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// One row of the table. The raw pointers refer to string literals, which live for the whole
// program, so a row owns nothing and the table can be a plain constant array.
struct PolicyCase
{
    // Goes into the failure trace, so it should tell rows apart by the rule they probe.
    const char *name;
    const char *json;
    // Whether a policy comes back at all; the decoded values are not part of a row.
    bool accepted;
};

// The agent passes the service's policy object on; what the window accepts is decided here.
const PolicyCase kCases[] = {
    { "free with a null subscription",
      R"({"state":"free","meter_valid":false,"no_fixed_size_cap":false,
          "subscription_max_transfer_size_bytes":null,"free_tier_max_transfer_size_bytes":"100",
          "effective_max_transfer_size_bytes":"100","resets_at":null})",
      true },
    { "free with subscription 0",
      R"({"state":"free","meter_valid":false,"no_fixed_size_cap":false,
          "subscription_max_transfer_size_bytes":"0","free_tier_max_transfer_size_bytes":"100",
          "effective_max_transfer_size_bytes":"100","resets_at":null})",
      true },
    { "free metered-valid",
      R"({"state":"free","meter_valid":true,"no_fixed_size_cap":false,
          "subscription_max_transfer_size_bytes":null,"free_tier_max_transfer_size_bytes":"100",
          "effective_max_transfer_size_bytes":"100","resets_at":null})",
      false },
    { "free with a subscription other than 0",
      R"({"state":"free","meter_valid":false,"no_fixed_size_cap":false,
          "subscription_max_transfer_size_bytes":"5","free_tier_max_transfer_size_bytes":"100",
          "effective_max_transfer_size_bytes":"100","resets_at":null})",
      false },
    { "count as a JSON number",
      R"({"state":"free","meter_valid":false,"no_fixed_size_cap":false,
          "subscription_max_transfer_size_bytes":null,"free_tier_max_transfer_size_bytes":100,
          "effective_max_transfer_size_bytes":"100","resets_at":null})",
      false },
    { "count with a leading zero",
      R"({"state":"free","meter_valid":false,"no_fixed_size_cap":false,
          "subscription_max_transfer_size_bytes":null,"free_tier_max_transfer_size_bytes":"0100",
          "effective_max_transfer_size_bytes":"0100","resets_at":null})",
      false },
    { "count with a sign",
      R"({"state":"free","meter_valid":false,"no_fixed_size_cap":false,
          "subscription_max_transfer_size_bytes":null,"free_tier_max_transfer_size_bytes":"+100",
          "effective_max_transfer_size_bytes":"+100","resets_at":null})",
      false },
    { "count beyond 64 bits",
      R"({"state":"free","meter_valid":false,"no_fixed_size_cap":false,
          "subscription_max_transfer_size_bytes":null,
          "free_tier_max_transfer_size_bytes":"9223372036854775808",
          "effective_max_transfer_size_bytes":"9223372036854775808","resets_at":null})",
      false },
    { "largest 64-bit count",
      R"({"state":"free","meter_valid":false,"no_fixed_size_cap":false,
          "subscription_max_transfer_size_bytes":null,
          "free_tier_max_transfer_size_bytes":"9223372036854775807",
          "effective_max_transfer_size_bytes":"9223372036854775807","resets_at":null})",
      true },
    { "missing count",
      R"({"state":"free","meter_valid":false,"no_fixed_size_cap":false,
          "free_tier_max_transfer_size_bytes":"100",
          "effective_max_transfer_size_bytes":"100","resets_at":null})",
      false },
    { "resets_at integral number",
      R"({"state":"trial","meter_valid":false,"no_fixed_size_cap":false,
          "subscription_max_transfer_size_bytes":"50","free_tier_max_transfer_size_bytes":null,
          "effective_max_transfer_size_bytes":"50","resets_at":1700000000})",
      true },
    { "resets_at 1.5",
      R"({"state":"trial","meter_valid":false,"no_fixed_size_cap":false,
          "subscription_max_transfer_size_bytes":"50","free_tier_max_transfer_size_bytes":null,
          "effective_max_transfer_size_bytes":"50","resets_at":1.5})",
      false },
    { "resets_at negative",
      R"({"state":"trial","meter_valid":false,"no_fixed_size_cap":false,
          "subscription_max_transfer_size_bytes":"50","free_tier_max_transfer_size_bytes":null,
          "effective_max_transfer_size_bytes":"50","resets_at":-1})",
      false },
    { "resets_at 2^53",
      R"({"state":"trial","meter_valid":false,"no_fixed_size_cap":false,
          "subscription_max_transfer_size_bytes":"50","free_tier_max_transfer_size_bytes":null,
          "effective_max_transfer_size_bytes":"50","resets_at":9007199254740992})",
      false },
    { "resets_at 2^53 - 1",
      R"({"state":"trial","meter_valid":false,"no_fixed_size_cap":false,
          "subscription_max_transfer_size_bytes":"50","free_tier_max_transfer_size_bytes":null,
          "effective_max_transfer_size_bytes":"50","resets_at":9007199254740991})",
      true },
    { "resets_at missing",
      R"({"state":"trial","meter_valid":false,"no_fixed_size_cap":false,
          "subscription_max_transfer_size_bytes":"50","free_tier_max_transfer_size_bytes":null,
          "effective_max_transfer_size_bytes":"50"})",
      false },
    { "included, effective the larger",
      R"({"state":"included","meter_valid":false,"no_fixed_size_cap":false,
          "subscription_max_transfer_size_bytes":"10","free_tier_max_transfer_size_bytes":"20",
          "effective_max_transfer_size_bytes":"20","resets_at":null})",
      true },
    { "included, effective the smaller",
      R"({"state":"included","meter_valid":false,"no_fixed_size_cap":false,
          "subscription_max_transfer_size_bytes":"10","free_tier_max_transfer_size_bytes":"20",
          "effective_max_transfer_size_bytes":"10","resets_at":null})",
      false },
    { "metered without a cap, all counts null",
      R"({"state":"metered","meter_valid":true,"no_fixed_size_cap":true,
          "subscription_max_transfer_size_bytes":null,"free_tier_max_transfer_size_bytes":null,
          "effective_max_transfer_size_bytes":null,"resets_at":null})",
      true },
    { "metered without a cap but a count",
      R"({"state":"metered","meter_valid":true,"no_fixed_size_cap":true,
          "subscription_max_transfer_size_bytes":"10","free_tier_max_transfer_size_bytes":null,
          "effective_max_transfer_size_bytes":"10","resets_at":null})",
      false },
    { "metered with a cap",
      R"({"state":"metered","meter_valid":true,"no_fixed_size_cap":false,
          "subscription_max_transfer_size_bytes":"10","free_tier_max_transfer_size_bytes":null,
          "effective_max_transfer_size_bytes":"10","resets_at":null})",
      true },
    { "free_fallback",
      R"({"state":"free_fallback","meter_valid":false,"no_fixed_size_cap":false,
          "subscription_max_transfer_size_bytes":"0","free_tier_max_transfer_size_bytes":"7",
          "effective_max_transfer_size_bytes":"7","resets_at":null})",
      true },
    { "trial_blocked",
      R"({"state":"trial_blocked","meter_valid":false,"no_fixed_size_cap":false,
          "subscription_max_transfer_size_bytes":"0","free_tier_max_transfer_size_bytes":null,
          "effective_max_transfer_size_bytes":"0","resets_at":null})",
      true },
    { "trial_blocked with an effective size",
      R"({"state":"trial_blocked","meter_valid":false,"no_fixed_size_cap":false,
          "subscription_max_transfer_size_bytes":"0","free_tier_max_transfer_size_bytes":null,
          "effective_max_transfer_size_bytes":"1","resets_at":null})",
      false },
    { "state with surrounding spaces",
      R"({"state":"  trial ","meter_valid":false,"no_fixed_size_cap":false,
          "subscription_max_transfer_size_bytes":"50","free_tier_max_transfer_size_bytes":null,
          "effective_max_transfer_size_bytes":"50","resets_at":null})",
      true },
    { "unknown state",
      R"({"state":"premium","meter_valid":false,"no_fixed_size_cap":false,
          "subscription_max_transfer_size_bytes":"50","free_tier_max_transfer_size_bytes":null,
          "effective_max_transfer_size_bytes":"50","resets_at":null})",
      false },
    { "flag as a string",
      R"({"state":"trial","meter_valid":"false","no_fixed_size_cap":false,
          "subscription_max_transfer_size_bytes":"50","free_tier_max_transfer_size_bytes":null,
          "effective_max_transfer_size_bytes":"50","resets_at":null})",
      false },
};

} // namespace

// Neighbouring rows mark the two sides of a rule. With counts 10 and 20, "included" is accepted
// with an effective size of 20 and refused with 10. Counts are decimal strings:
// 9223372036854775807 passes, one more is refused, and so are "0100", "+100" and the bare number
// 100. A reset time is a JSON number, accepted up to 9007199254740991 and refused at
// 9007199254740992, since from 2^53 on a double no longer tells every integer from its neighbour.
// Null is a legal value for some members, but leaving the member out is not the same: a missing
// count or resets_at is refused.
TEST(RelayPolicyFromAgentJson, AcceptsOnlyConsistentPolicies)
{
    for (const PolicyCase &c : kCases) {
        // Adds the row's name to failures raised in this pass; without it a failure would point at
        // the shared line below and not say which row it was.
        SCOPED_TRACE(c.name);
        const QJsonValue value = json(c.json);
        ASSERT_TRUE(value.isObject()) << "test JSON does not parse";
        // EXPECT lets the loop go on, so one run reports every row with a wrong verdict.
        EXPECT_EQ(relay_policy_from_agent_json(value).has_value(), c.accepted);
    }
}

// The two source counts differ, 10 and 20, so swapped members would show. The effective size has
// to be the larger, 20, or the object would be refused as in the table.
TEST(RelayPolicyFromAgentJson, DecodedPolicyCarriesEveryMember)
{
    const auto policy = relay_policy_from_agent_json(json(
        R"({"state":" included ","meter_valid":false,"no_fixed_size_cap":false,
            "subscription_max_transfer_size_bytes":"10","free_tier_max_transfer_size_bytes":"20",
            "effective_max_transfer_size_bytes":"20","resets_at":1700000000})"));
    // The optional is dereferenced from here on, which is undefined when it is empty, so the test
    // must stop at this point if decoding failed.
    ASSERT_TRUE(policy.has_value());
    // The JSON has no such member: the decoder sets it itself to mark a policy that was really
    // received.
    EXPECT_TRUE(policy->present);
    // The input is " included " with spaces; the stored state is the trimmed word, so later
    // comparisons need no trimming of their own.
    EXPECT_EQ(policy->state, QStringLiteral("included"));
    EXPECT_FALSE(policy->meter_valid);
    EXPECT_FALSE(policy->no_fixed_size_cap);
    // The count was the string "10" in the JSON and compares as a number here.
    EXPECT_EQ(policy->subscription_max_transfer_size_bytes, 10);
    EXPECT_EQ(policy->free_tier_max_transfer_size_bytes, 20);
    EXPECT_EQ(policy->effective_max_transfer_size_bytes, 20);
    // The table gives a reset time to "trial" rows; this one shows that an "included" policy may
    // carry one too.
    EXPECT_EQ(policy->resets_at, 1700000000);
}

// A missing member reads as Undefined in Qt and a JSON null as Null, so both kinds of absence must
// give an empty result. The string "free" is a valid state name, yet it is no policy without the
// object around it, and an array is a container but still not an object.
TEST(RelayPolicyFromAgentJson, NonObjectsGiveNoPolicy)
{
    for (const QJsonValue &value :
         { QJsonValue(), QJsonValue(QJsonValue::Undefined), QJsonValue(1), QJsonValue("free"),
           QJsonValue(QJsonArray()) })
        EXPECT_FALSE(relay_policy_from_agent_json(value).has_value());
}
