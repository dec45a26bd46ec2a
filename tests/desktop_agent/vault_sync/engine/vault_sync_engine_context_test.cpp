#include "vault_sync_engine_queue_fixture.h"

#include "../../ipc/blocking_worker_pool_settle.h"

#include "desktop_client/session/workspace_product_context_client.h"
#include "devservice/core/dev_service_host.h"
#include "support/vault_devservice_seed.h"
#include "support/wait_until.h"

#include <QJsonObject>

#include <memory>

namespace vorlen::desktop::agent_detail::vault_sync_queue_testing {
namespace {

const QString kUserPath = QStringLiteral("/api/v1/get-user-entitlements");
const QString kTeamPath = QStringLiteral("/api/v1/get-team-entitlements");

// The plan loads against the devservice over real sockets, on the engine's real worker pool;
// the test thread is the runtime thread, so an answer lands only when the test lets events run.
class VaultSyncEngineContextTest : public VaultSyncEngineQueueTest
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        ada = seed.account(QStringLiteral("ada"));
        VaultSyncEngineQueueTest::SetUp();
        vault_config = seed.config(ada);
        host.service().set_entitlements(QString(), QJsonObject{{QStringLiteral("vault_sync_enabled"), true}});
        host.service().clear_requests();
    }

    const vault::VaultWorkspace &selected() { return state().workspaces.front(); }

    vault::VaultWorkspace other_workspace(const QString &team_id = QString())
    {
        vault::VaultWorkspace workspace = selected();
        workspace.workspace_id = QStringLiteral("workspace-2");
        workspace.team_id = team_id;
        return workspace;
    }

    struct Asked
    {
        std::optional<native::WorkspaceEntitlements> entitlements;
        QString error;
    };

    Asked ask(const vault::VaultWorkspace &workspace)
    {
        Asked asked;
        asked.error = QStringLiteral("untouched");
        asked.entitlements = impl().entitlements_for_workspace(workspace, &asked.error);
        return asked;
    }

    // Every load started before the call has handed its answer back and that answer has run.
    // A Vault reset forgets the loads it overtook, so the marks alone cannot tell.
    bool settled()
    {
        return answers_landed()
            && vf::test_support::wait_until(
                [this] { return impl().entitlement_loads_running.isEmpty(); }, 20000);
    }

    // The loads ahead have ended once the pool is settled; an event posted after that runs
    // after their answers.
    bool answers_landed()
    {
        if (!test_support::settle_blocking_worker_pool(pool, 20000))
            return false;
        const auto reached = std::make_shared<bool>(false);
        QMetaObject::invokeMethod(
            &command, [reached] { *reached = true; }, Qt::QueuedConnection);
        return vf::test_support::wait_until([reached] { return *reached; }, 20000);
    }
    int requests(const QString &path) { return static_cast<int>(host.service().requests_to(path).size()); }

    devservice::DevServiceHost host{{QStringLiteral("EU"), QStringLiteral("US")}};
    vault::testing::VaultDevServiceSeed seed{host};
    vault::testing::SeedAccount ada;
};

TEST_F(VaultSyncEngineContextTest, TheFirstAskStartsOneLoadAndEveryLaterAskIsAnsweredFromTheCache)
{
    const Asked first = ask(selected());
    // Refused without a sentence: the answer is still on its way.
    EXPECT_FALSE(first.entitlements);
    EXPECT_TRUE(first.error.isEmpty());
    EXPECT_TRUE(sync().context_loading);
    EXPECT_EQ(sync().context_workspace_id, selected().workspace_id);
    EXPECT_FALSE(sync().entitlements.loaded);
    // One load at a time per workspace.
    const Asked meanwhile = ask(selected());
    EXPECT_FALSE(meanwhile.entitlements);
    EXPECT_TRUE(meanwhile.error.isEmpty());
    ASSERT_TRUE(settled());
    EXPECT_EQ(requests(kUserPath), 1);
    EXPECT_FALSE(sync().context_loading);
    EXPECT_TRUE(sync().entitlements.loaded);
    EXPECT_TRUE(sync().entitlements.vault_sync_enabled);
    EXPECT_TRUE(sync().context_error.isEmpty());
    ASSERT_TRUE(sync().entitlements_by_workspace.contains(selected().workspace_id));

    const Asked cached = ask(selected());
    ASSERT_TRUE(cached.entitlements);
    EXPECT_TRUE(cached.entitlements->vault_sync_enabled);
    EXPECT_TRUE(cached.error.isEmpty());
    EXPECT_EQ(requests(kUserPath), 1);
}

TEST_F(VaultSyncEngineContextTest, AWorkspaceThatIsNotSelectedFillsTheCacheOnly)
{
    sync().context_workspace_id = selected().workspace_id;
    sync().context_error = QStringLiteral("left alone");
    const vault::VaultWorkspace other = other_workspace();
    EXPECT_FALSE(ask(other).entitlements);
    EXPECT_FALSE(sync().context_loading);
    ASSERT_TRUE(settled());
    ASSERT_TRUE(ask(other).entitlements);
    EXPECT_EQ(sync().context_workspace_id, selected().workspace_id);
    EXPECT_EQ(sync().context_error, QStringLiteral("left alone"));
    EXPECT_FALSE(sync().entitlements.loaded);
}

struct StaleCase
{
    const char *name;
    bool selected;
    // What moves while the answer is on its way.
    const char *moved;
    bool kept;
};

class VaultSyncEngineStaleContextTest : public VaultSyncEngineContextTest,
                                        public ::testing::WithParamInterface<StaleCase>
{
};

TEST_P(VaultSyncEngineStaleContextTest, AnAnswerForAContextThatMovedOnIsDropped)
{
    const StaleCase &c = GetParam();
    const vault::VaultWorkspace workspace = c.selected ? selected() : other_workspace();
    EXPECT_FALSE(ask(workspace).entitlements);
    const QString moved = QString::fromLatin1(c.moved);
    if (moved == QLatin1String("context")) {
        // As a workspace transition leaves the context.
        (void)engine->begin_context_transition();
        sync().context_loading = false;
    } else if (moved == QLatin1String("workspaces")) {
        ++workspaces_generation;
    } else if (moved == QLatin1String("vault cleared")) {
        engine->clear_for_vault_state_reset();
        sync().context_loading = false;
    }
    ASSERT_TRUE(settled());
    EXPECT_EQ(requests(kUserPath), 1);
    EXPECT_EQ(sync().entitlements_by_workspace.contains(workspace.workspace_id), c.kept);
    EXPECT_FALSE(sync().entitlement_errors_by_workspace.contains(workspace.workspace_id));
    if (!c.kept) {
        EXPECT_FALSE(sync().entitlements.loaded);
        // Dropped, not failed: the next ask loads again and says nothing meanwhile.
        const Asked again = ask(workspace);
        EXPECT_FALSE(again.entitlements);
        EXPECT_TRUE(again.error.isEmpty());
        ASSERT_TRUE(settled());
        EXPECT_TRUE(ask(workspace).entitlements);
        // Whatever a transition left, a load that counted ends the loading.
        EXPECT_FALSE(sync().context_loading);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VaultSyncEngineStaleContextTest,
    ::testing::Values(StaleCase{"selected_context_moved", true, "context", false},
                      StaleCase{"selected_workspace_list_moved", true, "workspaces", false},
                      StaleCase{"selected_vault_cleared", true, "vault cleared", false},
                      StaleCase{"other_context_moved", false, "context", true},
                      StaleCase{"other_workspace_list_moved", false, "workspaces", false},
                      StaleCase{"other_vault_cleared", false, "vault cleared", false},
                      StaleCase{"nothing_moved", true, "", true}),
    [](const ::testing::TestParamInfo<StaleCase> &info) { return std::string(info.param.name); });

TEST_F(VaultSyncEngineContextTest, AFailedLoadKeepsItsSentenceAndOnlyAStoredPlanRearmsThePoll)
{
    hold_key_material();
    host.service().queue_fault(kUserPath, devservice::DevFault{503, {}, "busy"});
    impl().start_entitlements_load(selected());
    // The scheduler's own ask while the load runs starts nothing more.
    impl().start_entitlements_load(selected());
    ASSERT_TRUE(settled());
    EXPECT_EQ(requests(kUserPath), 1);
    const QString sentence = sync().entitlement_errors_by_workspace.value(selected().workspace_id);
    EXPECT_FALSE(sentence.trimmed().isEmpty());
    EXPECT_EQ(sync().context_error, sentence);
    EXPECT_FALSE(sync().context_loading);
    EXPECT_FALSE(sync().entitlements_by_workspace.contains(selected().workspace_id));
    // A failing account server waits for the ordinary poll.
    EXPECT_FALSE(poll_timer()->isActive());

    // Asked again, it loads again and says what the last load said meanwhile.
    const Asked retried = ask(selected());
    EXPECT_FALSE(retried.entitlements);
    EXPECT_EQ(retried.error, sentence);
    ASSERT_TRUE(settled());
    EXPECT_EQ(requests(kUserPath), 2);
    // The scheduler brings the refused roots back within a second.
    EXPECT_TRUE(poll_timer()->isActive());
    EXPECT_EQ(poll_timer()->interval(), 1000);
    EXPECT_TRUE(ask(selected()).entitlements);
    EXPECT_FALSE(sync().entitlement_errors_by_workspace.contains(selected().workspace_id));
    EXPECT_TRUE(sync().context_error.isEmpty());
}

// Regression: a load still out at a sign-out kept its workspace marked as loading, so the next
// account's first run started nothing and its root waited a whole poll.
TEST_F(VaultSyncEngineContextTest, AVaultResetDuringALoadLetsTheNextRunLoadAtOnce)
{
    devservice::DevFault held;
    held.hold_reply = true;
    host.service().queue_fault(kUserPath, held);
    host.service().queue_fault(kUserPath, held);
    const QString id = selected().workspace_id;
    impl().start_entitlements_load(selected());
    ASSERT_TRUE(impl().entitlement_loads_running.contains(id));
    ASSERT_TRUE(vf::test_support::wait_until([&] { return requests(kUserPath) == 1; }, 20000));
    // The first load as it started, so that its answer can be handed back at a chosen moment.
    AgentVaultSyncEngineService::Impl::EntitlementLoad first;
    first.workspace_id = id;
    first.publish = true;
    first.number = impl().entitlement_loads_running.value(id);
    first.context_generation = *impl().resources().context_generation;
    first.workspaces_generation = workspaces_generation;
    first.worker_context_generation = impl().resources().worker_context_generation->load();

    engine->clear_for_vault_state_reset();
    sync().context_loading = false;
    EXPECT_TRUE(impl().entitlement_loads_running.isEmpty());
    impl().start_entitlements_load(selected());
    ASSERT_TRUE(impl().entitlement_loads_running.contains(id));
    const std::uint64_t second = impl().entitlement_loads_running.value(id);
    EXPECT_NE(second, first.number);
    EXPECT_TRUE(sync().context_loading);
    ASSERT_TRUE(vf::test_support::wait_until([&] { return requests(kUserPath) == 2; }, 20000));

    // The first answer lands while the second load runs: dropped, and the mark stays the
    // second's, so a further run still starts nothing.
    WorkspaceProductContextResult answer;
    answer.ok = true;
    answer.entitlements.loaded = true;
    answer.entitlements.vault_sync_enabled = true;
    impl().finish_entitlement_load(first, answer);
    EXPECT_EQ(impl().entitlement_loads_running.value(id), second);
    EXPECT_FALSE(sync().entitlements_by_workspace.contains(id));
    EXPECT_TRUE(sync().context_loading);
    impl().start_entitlements_load(selected());
    EXPECT_EQ(impl().entitlement_loads_running.value(id), second);

    host.service().release_held();
    ASSERT_TRUE(settled());
    EXPECT_EQ(requests(kUserPath), 2);
    EXPECT_FALSE(sync().context_loading);
    EXPECT_TRUE(sync().entitlements.loaded);
    EXPECT_TRUE(ask(selected()).entitlements);
}

TEST_F(VaultSyncEngineContextTest, WithoutASessionNothingIsAskedAndTheSentenceSaysSo)
{
    session_cookie_held = false;
    sync().context_loading = true;
    const Asked asked = ask(selected());
    EXPECT_FALSE(asked.entitlements);
    EXPECT_EQ(asked.error, QStringLiteral("Could not verify Vault Sync availability."));
    EXPECT_FALSE(sync().context_loading);
    EXPECT_TRUE(impl().entitlement_loads_running.isEmpty());
    EXPECT_EQ(requests(kUserPath), 0);
    EXPECT_FALSE(sync().entitlement_errors_by_workspace.contains(selected().workspace_id));
}

TEST_F(VaultSyncEngineContextTest, ATeamWorkspaceAsksForItsTeamsPlanThroughTheTeamsEndpointWhenKnown)
{
    // No team record: the workspace's own client, still asking for the team's plan.
    const vault::VaultWorkspace unknown_team = other_workspace(QStringLiteral("team-7"));
    EXPECT_FALSE(ask(unknown_team).entitlements);
    ASSERT_TRUE(settled());
    const QList<devservice::DevRequest> asked = host.service().requests_to(kTeamPath);
    ASSERT_EQ(asked.size(), 1);
    EXPECT_TRUE(asked.front().query.contains(QStringLiteral("team_id=team-7")));
    EXPECT_EQ(requests(kUserPath), 0);

    // A known team: its teams client configuration, here pointed at another region's listener.
    known_team.workspace_id = QStringLiteral("team-8");
    teams_config.base_url = host.base_url(QStringLiteral("US"));
    teams_config.session_cookie = ada.cookie;
    teams_config.allow_local_http = vault_config.allow_local_http;
    host.service().clear_requests();
    vault::VaultWorkspace known = other_workspace(QStringLiteral("team-8"));
    known.workspace_id = QStringLiteral("workspace-3");
    EXPECT_FALSE(ask(known).entitlements);
    ASSERT_TRUE(settled());
    const QList<devservice::DevRequest> team = host.service().requests_to(kTeamPath);
    ASSERT_EQ(team.size(), 1);
    EXPECT_EQ(team.front().region, QStringLiteral("US"));
}

} // namespace
} // namespace vorlen::desktop::agent_detail::vault_sync_queue_testing
