#include "native_client/workspace_dero_zarues.h"
#include "native_client/workspace_product_policy.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace vorlen::native {
namespace {

QJsonObject object_of(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

std::optional<WorkspaceEntitlements> with_policy(const char *policy_json)
{
    QJsonObject object;
    object.insert(QStringLiteral("relay_transfer_policy"),
        QJsonDocument::fromJson(QByteArray(policy_json)).isObject()
            ? QJsonValue(object_of(policy_json))
            : QJsonValue(QJsonValue::Null));
    return parse_workspace_entitlements(object);
}

TEST(WorkspaceEntitlementsTest, EmptyObjectTakesTheDefaults)
{
    const auto parsed = parse_workspace_entitlements({});
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->loaded);
    EXPECT_TRUE(parsed->billing_enabled);
    EXPECT_EQ(parsed->max_concurrent_relay_streams, 1);
    EXPECT_FALSE(parsed->relay_transfer_policy.present);
    EXPECT_EQ(effective_relay_max_file_size(*parsed), 10737418240);
    EXPECT_EQ(effective_relay_max_file_size(WorkspaceEntitlements {}), 0);
}

TEST(WorkspaceEntitlementsTest, StreamLimitShapes)
{
    const struct
    {
        const char *json;
        std::optional<int> expected;
    } cases[] = {
        { R"({"max_concurrent_relay_streams":" 12 "})", 12 },
        { R"({"max_concurrent_relay_streams":256.0})", 256 },
        { R"({"max_concurrent_relay_streams":1})", 1 },
        { R"({"max_concurrent_relay_streams":0})", std::nullopt },
        { R"({"max_concurrent_relay_streams":257})", std::nullopt },
        { R"({"max_concurrent_relay_streams":1.5})", std::nullopt },
        { R"({"max_concurrent_relay_streams":true})", std::nullopt },
        { R"({"max_concurrent_relay_streams":null})", std::nullopt },
        { R"({"max_concurrent_relay_streams":"many"})", std::nullopt },
    };
    for (const auto &c : cases) {
        const auto parsed = parse_workspace_entitlements(object_of(c.json));
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.json;
        if (parsed) {
            EXPECT_EQ(parsed->max_concurrent_relay_streams, *c.expected) << c.json;
        }
    }
}

TEST(WorkspaceEntitlementsTest, SizesAndSwitches)
{
    auto parsed = parse_workspace_entitlements(object_of(
        R"({"plan":"Brenmoor","max_file_size":"5368709120","resume_enabled":"YES",)"
        R"("teams_enabled":" true ","overage_enabled":1,"vault_sync_enabled":"1","billing_enabled":"on"})"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->plan, QStringLiteral("Brenmoor"));
    EXPECT_EQ(parsed->max_file_size, 5368709120);
    EXPECT_TRUE(parsed->resume_enabled);
    EXPECT_TRUE(parsed->teams_enabled);
    EXPECT_TRUE(parsed->overage_enabled);
    EXPECT_TRUE(parsed->vault_sync_enabled);
    EXPECT_TRUE(parsed->billing_enabled); // "on" is not a switch word: the default stays
    EXPECT_EQ(effective_relay_max_file_size(*parsed), 5368709120);
    EXPECT_EQ(parse_workspace_entitlements(object_of(R"({"max_file_size":"abc"})"))->max_file_size, 0);
}

TEST(WorkspaceEntitlementsTest, NegativeSizeLimitAllowsNothing)
{
    const auto parsed
        = parse_workspace_entitlements(object_of(R"({"max_file_size":-5,"resume_enabled":true})"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->max_file_size, -5);
    EXPECT_EQ(effective_relay_max_file_size(*parsed), 0);
}

TEST(WorkspaceEntitlementsTest, PolicyRows)
{
    const struct
    {
        const char *policy;
        bool accepted;
    } cases[] = {
        { R"({"state":"free","meter_valid":false,"no_fixed_size_cap":false,"subscription_max_transfer_size_bytes":null,"free_tier_max_transfer_size_bytes":"100","effective_max_transfer_size_bytes":"100","resets_at":null})", true },
        { R"({"state":"free","meter_valid":false,"no_fixed_size_cap":false,"subscription_max_transfer_size_bytes":"0","free_tier_max_transfer_size_bytes":"100","effective_max_transfer_size_bytes":"100","resets_at":5})", true },
        { R"({"state":"free","meter_valid":false,"no_fixed_size_cap":false,"subscription_max_transfer_size_bytes":"1","free_tier_max_transfer_size_bytes":"100","effective_max_transfer_size_bytes":"100","resets_at":null})", false },
        { R"({"state":"trial","meter_valid":false,"no_fixed_size_cap":false,"subscription_max_transfer_size_bytes":"50","free_tier_max_transfer_size_bytes":null,"effective_max_transfer_size_bytes":"50","resets_at":"1700000000"})", true },
        { R"({"state":"metered","meter_valid":true,"no_fixed_size_cap":false,"subscription_max_transfer_size_bytes":"50","free_tier_max_transfer_size_bytes":null,"effective_max_transfer_size_bytes":"50","resets_at":null})", true },
        { R"({"state":"metered","meter_valid":true,"no_fixed_size_cap":true,"subscription_max_transfer_size_bytes":null,"free_tier_max_transfer_size_bytes":null,"effective_max_transfer_size_bytes":null,"resets_at":null})", true },
        { R"({"state":"included","meter_valid":false,"no_fixed_size_cap":false,"subscription_max_transfer_size_bytes":"10","free_tier_max_transfer_size_bytes":"20","effective_max_transfer_size_bytes":"20","resets_at":null})", true },
        { R"({"state":"included","meter_valid":false,"no_fixed_size_cap":false,"subscription_max_transfer_size_bytes":"10","free_tier_max_transfer_size_bytes":"20","effective_max_transfer_size_bytes":"10","resets_at":null})", false },
        { R"({"state":"free_fallback","meter_valid":false,"no_fixed_size_cap":false,"subscription_max_transfer_size_bytes":"0","free_tier_max_transfer_size_bytes":"7","effective_max_transfer_size_bytes":"7","resets_at":null})", true },
        { R"({"state":"trial_blocked","meter_valid":false,"no_fixed_size_cap":false,"subscription_max_transfer_size_bytes":"0","free_tier_max_transfer_size_bytes":null,"effective_max_transfer_size_bytes":"0","resets_at":null})", true },
        { R"({"state":"trial_blocked","meter_valid":false,"no_fixed_size_cap":false,"subscription_max_transfer_size_bytes":"0","free_tier_max_transfer_size_bytes":"0","effective_max_transfer_size_bytes":"0","resets_at":null})", false },
        // Shapes the service never sends.
        { R"({"state":"trial","meter_valid":false,"no_fixed_size_cap":false,"subscription_max_transfer_size_bytes":50,"free_tier_max_transfer_size_bytes":null,"effective_max_transfer_size_bytes":50,"resets_at":null})", false },
        { R"({"state":"trial","meter_valid":false,"no_fixed_size_cap":false,"subscription_max_transfer_size_bytes":"007","free_tier_max_transfer_size_bytes":null,"effective_max_transfer_size_bytes":"007","resets_at":null})", false },
        { R"({"state":"trial","meter_valid":false,"no_fixed_size_cap":false,"subscription_max_transfer_size_bytes":"5","effective_max_transfer_size_bytes":"5","resets_at":null})", false },
        { R"({"state":"trial","meter_valid":false,"no_fixed_size_cap":false,"subscription_max_transfer_size_bytes":"5","free_tier_max_transfer_size_bytes":null,"effective_max_transfer_size_bytes":"5"})", false },
        { R"({"state":"trial","meter_valid":"false","no_fixed_size_cap":false,"subscription_max_transfer_size_bytes":"5","free_tier_max_transfer_size_bytes":null,"effective_max_transfer_size_bytes":"5","resets_at":null})", false },
        { R"({"state":"Trial","meter_valid":false,"no_fixed_size_cap":false,"subscription_max_transfer_size_bytes":"5","free_tier_max_transfer_size_bytes":null,"effective_max_transfer_size_bytes":"5","resets_at":null})", false },
        { R"({"state":"trial","meter_valid":false,"no_fixed_size_cap":false,"subscription_max_transfer_size_bytes":"5","free_tier_max_transfer_size_bytes":null,"effective_max_transfer_size_bytes":"5","resets_at":1.5})", false },
        { "null", false },
    };
    for (const auto &c : cases)
        EXPECT_EQ(with_policy(c.policy).has_value(), c.accepted) << c.policy;
    EXPECT_TRUE(parse_workspace_entitlements(object_of(R"({"plan":"x"})")));
}

TEST(WorkspaceEntitlementsTest, UncappedMeteredPolicyAndDerivedLimits)
{
    const auto parsed = with_policy(
        R"({"state":"metered","meter_valid":true,"no_fixed_size_cap":true,"subscription_max_transfer_size_bytes":null,"free_tier_max_transfer_size_bytes":null,"effective_max_transfer_size_bytes":null,"resets_at":null})");
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(relay_has_no_fixed_size_cap(*parsed));
    EXPECT_EQ(effective_relay_max_file_size(*parsed), 0);

    WorkspaceEntitlements four = *parse_workspace_entitlements(
        object_of(R"({"max_concurrent_relay_streams":4})"));
    EXPECT_EQ(effective_max_concurrent_relay_streams(four, false), 4);
    EXPECT_EQ(effective_max_concurrent_relay_streams(four, true), 10);
    four.max_concurrent_relay_streams = 40;
    EXPECT_EQ(effective_max_concurrent_relay_streams(four, true), 40);
    EXPECT_EQ(effective_max_concurrent_relay_streams(WorkspaceEntitlements {}, false), 1);
    EXPECT_EQ(effective_max_concurrent_relay_streams(WorkspaceEntitlements {}, true), 10);
}

TEST(WorkspaceAccountSettingsTest, SwitchesFallBackToTheirDefaults)
{
    const WorkspaceAccountSettings parsed = parse_workspace_account_settings(
        object_of(R"({"client_side_encryption_enabled":"no","store_file_names_enabled":"YES"})"));
    EXPECT_TRUE(parsed.loaded);
    EXPECT_FALSE(parsed.client_side_encryption_enabled);
    EXPECT_TRUE(parsed.resumable_transfers_enabled);
    EXPECT_FALSE(parsed.detailed_transfer_tracking_enabled);
    EXPECT_TRUE(parsed.store_file_names_enabled);
}

TEST(WorkspaceDeroZaruesTest, ReplyShapes)
{
    const struct
    {
        const char *body;
        bool loaded;
        bool valid;
        int count;
    } cases[] = {
        { "[]", true, true, 0 },
        { "{}", true, true, 0 },
        { R"({"a":1})", false, false, 0 },
        { "not json", false, false, 0 },
        { R"([{"dero_zaru_id":"12","tier":"T2","max_file_size_raw_decimal":"1000"},{"dero_zaru_id":" 3 ","tier":" T4","max_file_size_raw":2048}])", true, true, 2 },
        { R"([{"dero_zaru_id":"12","tier":"T5","max_file_size_raw_decimal":"1000"}])", true, false, 0 },
        { R"([{"dero_zaru_id":12,"tier":"T1","max_file_size_raw_decimal":"1000"}])", true, false, 0 },
        { R"([{"dero_zaru_id":"012","tier":"T1","max_file_size_raw_decimal":"1000"}])", true, false, 0 },
        { R"([{"dero_zaru_id":"1","tier":"T1","max_file_size_raw_decimal":"0"}])", true, false, 0 },
        { R"([{"dero_zaru_id":"1","tier":"T1","max_file_size_raw_decimal":1000,"max_file_size_raw":1000}])", true, false, 0 },
        { R"([{"dero_zaru_id":"1","tier":"T1","max_file_size_raw":"5"},"junk"])", true, false, 0 },
    };
    for (const auto &c : cases) {
        const WorkspaceFilePassList list = parse_workspace_dero_zarues(QByteArray(c.body));
        EXPECT_EQ(list.loaded, c.loaded) << c.body;
        EXPECT_EQ(list.valid, c.valid) << c.body;
        EXPECT_EQ(list.passes.size(), c.count) << c.body;
    }
    const auto list = parse_workspace_dero_zarues(
        R"([{"dero_zaru_id":" 3 ","tier":" T4","max_file_size_raw":2048}])");
    ASSERT_EQ(list.passes.size(), 1);
    EXPECT_EQ(list.passes[0].dero_zaru_id, QStringLiteral("3"));
    EXPECT_EQ(list.passes[0].tier, QStringLiteral("T4"));
    EXPECT_EQ(list.passes[0].max_file_size, 2048);
}

TEST(WorkspaceEntitlementsTest, FixedSizeCapTable)
{
    const auto plain = *parse_workspace_entitlements({});
    const auto resumable = *parse_workspace_entitlements(
        object_of(R"({"max_file_size":"5368709120","resume_enabled":true})"));
    const auto capped = *with_policy(
        R"({"state":"trial","meter_valid":false,"no_fixed_size_cap":false,"subscription_max_transfer_size_bytes":"50","free_tier_max_transfer_size_bytes":null,"effective_max_transfer_size_bytes":"50","resets_at":null})");
    const auto uncapped = *with_policy(
        R"({"state":"metered","meter_valid":true,"no_fixed_size_cap":true,"subscription_max_transfer_size_bytes":null,"free_tier_max_transfer_size_bytes":null,"effective_max_transfer_size_bytes":null,"resets_at":null})");
    const struct
    {
        const char *name;
        WorkspaceEntitlements entitlements;
        std::int64_t size;
        bool exceeds;
    } cases[] = {
        { "not loaded, empty", WorkspaceEntitlements {}, 0, false },
        { "not loaded, one byte", WorkspaceEntitlements {}, 1, true },
        { "no resume, 10 GiB", plain, 10737418240, false },
        { "no resume, 10 GiB + 1", plain, 10737418241, true },
        { "resume, plan cap", resumable, 5368709120, false },
        { "resume, plan cap + 1", resumable, 5368709121, true },
        { "policy cap", capped, 50, false },
        { "policy cap + 1", capped, 51, true },
        { "no fixed cap", uncapped, 1LL << 50, false },
    };
    for (const auto &c : cases)
        EXPECT_EQ(relay_transfer_exceeds_fixed_size_cap(c.entitlements, c.size), c.exceeds)
            << c.name;
}

} // namespace
} // namespace vorlen::native
