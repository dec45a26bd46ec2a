// The background presentation refresh against the devservice, on a clock the test moves.
#include "../agent_vault_test_support.h"

#include "desktop_agent/vault/changes/desktop_agent_vault_presentation_refresh_service.h"

#include <QSet>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>

namespace vorlen::desktop::agent_detail::agent_vault_presentation_refresh_test {

using devservice::DevFault;
using vault_testing::VaultAgent;

// Drives the refresh service against a real agent and the seeded devservice, while the timer delay
// and the clock stay in the test's hands. SetUp() opens and unlocks the vault, borrows the agent's
// own refresh state through refs, and builds a service over it. A test then calls schedule(), may
// alter that shared state, calls fire() in place of the timeout and waits with settle_refresh().
// Results are read from the agent's state, the timer and the devservice's request log. A flag has
// to be changed between schedule() and fire(), or while the refresh runs, to hit the intended
// moment.
class AgentVaultPresentationRefreshTest : public vault_testing::SeededVaultTest
{
protected:
    // The base fixture has to run first, because the agent is made from what it seeds. A failed
    // open() ends SetUp() before refresh exists, and GoogleTest then skips the test body.
    void SetUp() override
    {
        SeededVaultTest::SetUp();
        a = agent(QStringLiteral("agent"));
        ASSERT_TRUE(open(*a));
        refs = a->runtime().presentation_refresh_runtime_references();
        build();
    }

    void build()
    {
        // The lambdas read the fixture's members at call time, so a test can move the clock, close
        // the gate or turn on rejection after the service is built.
        refresh = std::make_unique<AgentVaultPresentationRefreshService>(AgentVaultPresentationRefreshService::Dependencies{
            refs, &command_context, &a->workspace_context(), [this] { return clock_ms; }, 25, 1250, 10000, 10000,
            [this] { return background_allowed; }, [this] { return seed.config(ada); },
            [this](const vault::VaultWorkspace &workspace) { return seed.config(ada, workspace.authorization_generation); },
            [this](int) { return rejected; }, &runtime_support::fallback_error, [this] { ++broadcasts; }, {}});
        refresh->initialize();
    }

    // Selects the workspace holding the seeded vault only if it isn't selected yet, then unlocks
    // and browses. Each step settles before the next, and the final browse waits until a first
    // listing has loaded.
    bool open(VaultAgent &agent)
    {
        if (!VaultAgent::ok(agent.call(QStringLiteral("vault.refreshWorkspaces"))) || !agent.settle())
            return false;
        for (const vault::VaultWorkspace &workspace : agent.state().workspaces) {
            if (workspace.vault_id == v.vault_id && agent.state().selected_workspace_id != workspace.workspace_id
                && (!VaultAgent::ok(agent.call(QStringLiteral("vault.selectWorkspace"),
                                               QJsonObject{{QStringLiteral("workspace_id"), workspace.workspace_id}}))
                    || !agent.settle()))
                return false;
        }
        if (!VaultAgent::ok(agent.call(QStringLiteral("vault.unlock"), vault_testing::setup_unlock_params(ada))))
            return false;
        return vf::test_support::wait_until([&] { return agent.state().browser_loaded; }, 30000) && agent.settle()
               && VaultAgent::ok(agent.call(QStringLiteral("vault.browse")));
    }

    // The timer's end, without waiting for it.
    void fire() { QMetaObject::invokeMethod(refs.presentation_refresh_timer, "timeout", Qt::DirectConnection); }

    // Watches the running flag alone, so it returns at once if nothing started. Tests that depend
    // on a fetch being under way check the flag right after fire().
    bool settle_refresh()
    {
        return vf::test_support::wait_until([&] { return !*refs.presentation_refresh_running; }, 30000);
    }

    // Counts everything logged so far, including requests made during setup, so callers take a
    // baseline first and compare the difference.
    int fetched(const char *what)
    {
        return static_cast<int>(
            host.service().requests_to(QStringLiteral("/api/v1/vaults/%1/%2").arg(v.vault_id, QString::fromLatin1(what))).size());
    }

    // Members are destroyed in reverse order: refresh goes before the context, refs and agent it
    // was built on. Keep it declared after them.
    std::unique_ptr<VaultAgent> a;
    AgentVaultRuntimeService::PresentationRefreshReferences refs;
    QObject command_context;
    std::unique_ptr<AgentVaultPresentationRefreshService> refresh;
    // Starts high enough that a start time 60000 ms in the past is still positive (40000).
    qint64 clock_ms = 100000;
    bool background_allowed = true;
    bool rejected = false;
    int broadcasts = 0;
};

TEST_F(AgentVaultPresentationRefreshTest, RequestsWithinTheDelayMakeOneFetch)
{
    const int overviews = fetched("overview");
    const int listings = fetched("browser");
    // Ten requests 100 ms apart span 900 ms from first to last, inside the 1250 ms delay. The
    // QTimer doesn't follow clock_ms, so nothing fires until fire().
    for (int i = 0; i < 10; ++i) {
        refresh->schedule(true);
        clock_ms += 100;
    }
    ASSERT_TRUE(refs.presentation_refresh_timer->isActive());
    EXPECT_EQ(refs.presentation_refresh_timer->interval(), 1250);
    fire();
    EXPECT_TRUE(*refs.presentation_refresh_running);
    ASSERT_TRUE(settle_refresh());
    EXPECT_EQ(fetched("overview"), overviews + 1);
    EXPECT_EQ(fetched("browser"), listings + 1);
    EXPECT_FALSE(*refs.presentation_refresh_requested);
    EXPECT_EQ(broadcasts, 1);
    EXPECT_TRUE(a->state().overview.has_value());
}

TEST_F(AgentVaultPresentationRefreshTest, ActiveVaultSyncRowsSpaceFetchesTenSecondsApart)
{
    DesktopTransferQueueRecord row;
    row.queue_id = QStringLiteral("vault:s1");
    row.batch_id = QStringLiteral("vault-sync:r1");
    row.state = DesktopTransferQueueState::running;
    a->state().vault_records.push_back(row);
    *refs.presentation_refresh_started_at = clock_ms - 2000;
    refresh->schedule(true);
    // A start 2000 ms ago leaves 8000 of the 10000 ms spacing, which outweighs the plain 1250 ms
    // delay.
    EXPECT_EQ(refs.presentation_refresh_timer->interval(), 8000);
    // Stopped so that the next interval comes from a fresh arming.
    refs.presentation_refresh_timer->stop();
    // Long ago: the plain delay.
    *refs.presentation_refresh_started_at = clock_ms - 60000;
    refresh->schedule(true);
    EXPECT_EQ(refs.presentation_refresh_timer->interval(), 1250);
    refs.presentation_refresh_timer->stop();
    // A finished Vault Sync row no longer spaces them.
    a->state().vault_records.front().state = DesktopTransferQueueState::completed;
    *refs.presentation_refresh_started_at = clock_ms - 2000;
    refresh->schedule(true);
    // The same 2000 ms gap as in the first case; only the row's state differs.
    EXPECT_EQ(refs.presentation_refresh_timer->interval(), 1250);
}

TEST_F(AgentVaultPresentationRefreshTest, ARequestForAnotherWorkspaceIsDropped)
{
    const int overviews = fetched("overview");
    refresh->schedule(true);
    *refs.presentation_refresh_workspace_id = QStringLiteral("workspace-a");
    fire();
    EXPECT_FALSE(*refs.presentation_refresh_running);
    // The request is cleared rather than kept for later, unlike one that meets a closed gate.
    EXPECT_FALSE(*refs.presentation_refresh_requested);
    EXPECT_EQ(fetched("overview"), overviews);
}

TEST_F(AgentVaultPresentationRefreshTest, AClosedGateRetriesSoonAndAStopDropsALateResult)
{
    background_allowed = false;
    refresh->schedule(true);
    fire();
    EXPECT_TRUE(refs.presentation_refresh_timer->isActive());
    // The request survives the closed gate: the next fire() starts a fetch with no new schedule().
    EXPECT_EQ(refs.presentation_refresh_timer->interval(), 25);
    background_allowed = true;

    const std::optional<vault::VaultOverview> before = a->state().overview;
    // Emptied so that a result applied after stop() would show.
    a->state().overview.reset();
    fire();
    ASSERT_TRUE(*refs.presentation_refresh_running);
    refresh->stop();
    EXPECT_FALSE(*refs.presentation_refresh_running);
    ASSERT_TRUE(settle_refresh());
    QCoreApplication::processEvents();
    EXPECT_FALSE(a->state().overview.has_value()) << "nothing applies after the stop";
    refresh->schedule(true);
    // Once stopped, the service no longer arms the timer for new requests.
    EXPECT_FALSE(refs.presentation_refresh_timer->isActive());
}

TEST_F(AgentVaultPresentationRefreshTest, AConfirmedRejectionAsksToSignInAndAGoneFolderFallsBackToTheRoot)
{
    // The stub ignores the status it is given and confirms any rejection.
    rejected = true;
    DevFault unauthorized;
    unauthorized.status = 401;
    unauthorized.body = R"({"error":"unauthorized"})";
    host.service().queue_fault(QStringLiteral("/api/v1/vaults/%1/overview").arg(v.vault_id), unauthorized);
    refresh->schedule(true);
    fire();
    ASSERT_TRUE(settle_refresh());
    EXPECT_EQ(a->state().unlock_error, QStringLiteral("Sign in required"));

    // The open folder was deleted meanwhile: one retry at the browse root.
    DevFault gone;
    gone.status = 404;
    gone.body = R"({"error":"not_found"})";
    host.service().queue_fault(QStringLiteral("/api/v1/vaults/%1/browser").arg(v.vault_id), gone);
    a->state().current_object_id = taxes_folder.object_id;
    const int listings = fetched("browser");
    refresh->schedule(true);
    fire();
    ASSERT_TRUE(settle_refresh());
    // One listing answered 404 plus one retry that succeeds.
    EXPECT_EQ(fetched("browser"), listings + 2);
    EXPECT_TRUE(a->state().browser_loaded);
    // The state has to leave the missing folder, or later refreshes would ask for it again.
    EXPECT_NE(a->state().current_object_id, taxes_folder.object_id);
}

TEST_F(AgentVaultPresentationRefreshTest, AWorkspaceListFetchedAcrossARevisionChangeIsOwedAgain)
{
    *refs.workspace_metadata_refresh_pending = true;
    *refs.workspace_metadata_retry_at = 0;
    const int lists = static_cast<int>(host.service().requests_to(QStringLiteral("/api/v1/vault/list")).size());
    refresh->schedule(false);
    fire();
    ASSERT_TRUE(*refs.presentation_refresh_running);
    // Starting the fetch takes the pending flag down, so finding it set at the end means the
    // changed revision raised it again.
    EXPECT_FALSE(*refs.workspace_metadata_refresh_pending);
    ++*refs.workspace_metadata_revision; // a provisioning landed meanwhile
    ASSERT_TRUE(settle_refresh());
    // The outdated list isn't refetched on the spot; the repeat waits for the timer.
    EXPECT_EQ(static_cast<int>(host.service().requests_to(QStringLiteral("/api/v1/vault/list")).size()), lists + 1);
    EXPECT_TRUE(*refs.workspace_metadata_refresh_pending);
    EXPECT_TRUE(refs.presentation_refresh_timer->isActive());
}

// Each refresh made a network manager of its own, and so a thread and a connection, every few
// seconds while a sync ran. Now refreshes one after another ride the refresh thread's one
// connection, and each still sends only the account's own cookie.
TEST_F(AgentVaultPresentationRefreshTest, RefreshesOneAfterAnotherShareOneConnectionAndSendOnlyTheirCookie)
{
    // On a thread of its own, as the agent's lifecycle runs it.
    QThread refresh_thread;
    QObject *const refresh_context = refs.refresh_context;
    QThread *const main_thread = QThread::currentThread();
    // An object can only be pushed to another thread from the one it lives in. The direct
    // connection runs this on the refresh thread as it finishes, handing the context back before
    // that thread is gone.
    QObject::connect(&refresh_thread, &QThread::finished, refresh_context,
        [refresh_context, main_thread] { refresh_context->moveToThread(main_thread); },
        Qt::DirectConnection);
    refresh_context->moveToThread(&refresh_thread);
    refresh_thread.start();
    // Also covers an early return from a failed ASSERT, since destroying a QThread that is still
    // running aborts the process.
    const auto stop = qScopeGuard([&] {
        refresh_thread.quit();
        refresh_thread.wait();
    });
    // Drops setup's requests, which would otherwise add to the counts and ports below.
    host.service().clear_requests();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        refresh->schedule(true);
        fire();
        ASSERT_TRUE(settle_refresh());
    }
    const QByteArray cookie = "vf_sid=" + ada.cookie.toUtf8();
    const QString prefix = QStringLiteral("/api/v1/vaults/%1/").arg(v.vault_id);
    QSet<quint16> ports;
    int fetches = 0;
    for (const auto &request : host.service().requests()) {
        if (!request.path.startsWith(prefix))
            continue;
        ++fetches;
        ports.insert(request.peer_port);
        // Comparing the whole list also fails on a second Cookie header or an extra cookie in the
        // same one.
        EXPECT_EQ(request.header_values("Cookie"), QList<QByteArray> {cookie}) << request.path.toStdString();
    }
    EXPECT_EQ(fetches, 6) << "an overview and a listing each time";
    // A new connection would normally come from another client port, so one port across all six
    // fetches means the connection was reused.
    EXPECT_EQ(ports.size(), 1);
}

} // namespace vorlen::desktop::agent_detail::agent_vault_presentation_refresh_test
