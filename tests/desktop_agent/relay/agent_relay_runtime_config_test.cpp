/*
 * Exercises how the agent runtime configures relay clients: which endpoint, cookie and callbacks a
 * config gets, how a new session cookie reaches live transports, and when a client may be rebuilt.
 * ConfigHarness feeds a real resolver and session client, backed by an in-memory secret store,
 * into the service's dependencies. Tests steer it through the harness's account, workspace and
 * session, or by writing the service's internal state through `impl()`, then read the resulting
 * configs, recorded pushes and counters. No test here starts an event loop, so queued work runs
 * only where a test flushes posted events, and the timer is only checked for being active.
 */
#include "desktop_agent/relay/agent_relay_runtime_harness.h"

#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/session/desktop_session_client.h"
#include "desktop_client/teams/teams_types.h"
#include "support/in_memory_secure_store.h"
#include "support/scripted_relay_transport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QNetworkAccessManager>

namespace {

using namespace vorlen::desktop;
using namespace vorlen::desktop::agent_detail;
using namespace vorlen::desktop::relay;
using vf::relay_test::RelayRuntimeHarness;
using Service = AgentRelayRuntimeService;

// The three hosts differ, so the URL found in a config tells which routing step supplied it.
const QUrl kBootstrap(QStringLiteral("https://boot.example.test"));
const QUrl kEuApi(QStringLiteral("https://api.eu.example.test"));
const QUrl kNaApi(QStringLiteral("https://api.na.example.test"));

// Both bootstrap URLs are equal, and so are the two API URLs inside each vertical. Assertions
// therefore tell verticals and the bootstrap host apart, but not which of a vertical's two URLs
// was read.
DesktopConfig routing_config()
{
    DesktopConfig config;
    config.bootstrap_app_base_url = kBootstrap;
    config.bootstrap_api_base_url = kBootstrap;
    config.verticals.insert(QStringLiteral("EU"),
        {QStringLiteral("EU"), QStringLiteral("Europe"), kEuApi, kEuApi, QUrl(), QUrl()});
    config.verticals.insert(QStringLiteral("NA"),
        {QStringLiteral("NA"), QStringLiteral("North America"), kNaApi, kNaApi, QUrl(), QUrl()});
    return config;
}

// A transport that records the cookies pushed into it with their generations.
class CookieRecordingTransport final : public vf::relay_test::InertRelayTransportBase
{
public:
    using vf::relay_test::InertRelayTransportBase::update_session_cookie;
    // The using-declaration above keeps the base's other overloads of this name visible, which
    // this override would otherwise hide.
    void update_session_cookie(const QString &cookie, unsigned long long generation) override
    {
        pushes.append({cookie, generation});
    }
    // Kept in arrival order without removing duplicates, so the size shows whether the same cookie
    // was pushed twice. Expected values use a ULL suffix so that `make_pair` yields exactly this
    // pair type.
    QList<std::pair<QString, unsigned long long>> pushes;
};

// Connects the service to collaborators that a test can change after construction. The dependency
// lambdas capture `this` and read the members when called, so the harness must stay at one address
// while the service lives.
struct ConfigHarness
{
    // Members initialize in declaration order. The comma expression opens the store first and then
    // yields the routing config, so the resolver is built on a store that has already been through
    // `open()`.
    ConfigHarness()
        : store_for_resolver(dir.filePath(QStringLiteral("resolver.sqlite3")))
        , resolver(((void)store_for_resolver.open(), routing_config()), &store_for_resolver)
        , session_client(kBootstrap, &secrets, &network)
        , h([this] {
            Service::Dependencies dependencies;
            dependencies.endpoint_resolver = &resolver;
            dependencies.session_client = &session_client;
            dependencies.timer_context = &context;
            dependencies.active_account_id = [this] { return account; };
            // Points into the optional itself, so the pointer is valid only until `workspace` is
            // reset or assigned again; an empty optional is reported as null.
            dependencies.selected_team_workspace = [this]() -> const teams::TeamWorkspace * {
                return workspace ? &*workspace : nullptr;
            };
            // The base handler only records what it is given, which lets a test see the cookie
            // text after the runtime's own handler has processed it.
            dependencies.make_cookie_rotation_handler = [this] {
                return std::function<void(const QString &)>(
                    [this](const QString &cookie) { base_handler_cookies.append(cookie); });
            };
            dependencies.refresh_session_state = [this] { ++session_refreshes; };
            return dependencies;
        }())
    {
    }

    // Declared first so that it is destroyed last: the database file's directory goes away after
    // the store that uses it.
    QTemporaryDir dir;
    SqliteDesktopStateStore store_for_resolver;
    DesktopEndpointResolver resolver;
    vorlen::test::InMemorySecureStore secrets;
    QNetworkAccessManager network;
    DesktopSessionClient session_client;
    QObject context;
    // Compared with the `account_identity` of a runtime; changing it in the middle of a test
    // simulates an account switch.
    QString account = QStringLiteral("acct-1");
    std::optional<teams::TeamWorkspace> workspace;
    QStringList base_handler_cookies;
    int session_refreshes = 0;
    // Must stay the last member: its dependencies hold pointers to the members above, so it has to
    // be built after them and destroyed before them.
    RelayRuntimeHarness h;
};

// Removes one routing source at a time, so each step exposes the next fallback: the workspace
// gives EU, the session's home vertical gives NA, and with neither set the resolver's session
// endpoint is used.
TEST(AgentRelayRuntimeConfig, SendRoutingFollowsTheWorkspaceThenTheHomeVerticalThenTheSession)
{
    ConfigHarness c;
    ASSERT_TRUE(c.session_client.adopt_rotated_session_cookie(QStringLiteral("cookie-1"), nullptr, false));

    teams::TeamWorkspace team;
    team.workspace_id = QStringLiteral("team-1");
    team.home_vertical = QStringLiteral("EU");
    // Workspace and session name different verticals on purpose; if both said EU, the check could
    // not show that the workspace wins.
    c.workspace = team;
    c.h.session.active_session = DesktopActiveSession();
    c.h.session.active_session->home_vertical = QStringLiteral("NA");
    RelayClientConfig config = c.h.impl().relay_config_for_send();
    EXPECT_EQ(config.relay_http_base_url, kEuApi);
    EXPECT_EQ(config.session_cookie, QStringLiteral("cookie-1"));

    c.workspace.reset();
    config = c.h.impl().relay_config_for_send();
    EXPECT_EQ(config.relay_http_base_url, kNaApi);

    c.h.session.active_session.reset();
    config = c.h.impl().relay_config_for_send();
    EXPECT_EQ(config.relay_http_base_url, c.resolver.active_session_endpoint().api_base_url);
    EXPECT_FALSE(config.relay_domains.isEmpty());

    // Sends carry every runtime callback; receives all but the durable-checkpoint question.
    EXPECT_EQ(config.progress_timeout_ms, 300000u);
    EXPECT_TRUE(config.persist_resume_state && config.commit_resume_metadata
        && config.reserve_encrypted_resume_state && config.request_reconnect_admission
        && config.release_reconnect_admission && config.on_session_cookie_rotated);
    EXPECT_EQ(config.transfer_resources, c.h.impl().transfer_resources);

    // Receives ignore the routing used for sends: the endpoint is the bootstrap host, and the
    // cookie is empty although the session client still holds cookie-1.
    const RelayClientConfig receive = c.h.impl().relay_config_for_receive();
    EXPECT_EQ(receive.relay_http_base_url, kBootstrap);
    EXPECT_TRUE(receive.session_cookie.isEmpty());
    EXPECT_EQ(receive.progress_timeout_ms, 300000u);
    EXPECT_FALSE(receive.reserve_encrypted_resume_state);
    EXPECT_TRUE(receive.commit_resume_metadata);
    // The single allowed domain is the host part of the bootstrap URL, without the scheme.
    EXPECT_EQ(receive.relay_domains, QStringList{QStringLiteral("boot.example.test")});
}

// The config holds copies of the callbacks, so they can be called after the service is gone. They
// must notice that and refuse instead of reaching into destroyed state.
TEST(AgentRelayRuntimeConfig, CallbacksOutlivingTheRuntimeAnswerFalse)
{
    RelayClientConfig config;
    {
        ConfigHarness c;
        config = c.h.impl().relay_config_for_send();
    }
    EXPECT_FALSE(config.commit_resume_metadata(QStringLiteral("t"), RelayResumeMetadata()));
    EXPECT_FALSE(config.reserve_encrypted_resume_state(QStringLiteral("t")));
    // Starts empty so that a callback that is dropped differs from one answered with false: an
    // empty optional does not equal false. The comparison follows directly, so the answer has to
    // arrive within the call.
    std::optional<bool> answer;
    config.request_reconnect_admission(QStringLiteral("t"), RelayTransferDirection::send,
        [&answer](bool admitted) { answer = admitted; });
    EXPECT_EQ(answer, false);
    // These two give no result to check; the test only requires that they return normally once the
    // runtime is gone.
    config.persist_resume_state(QStringLiteral("t"));
    config.release_reconnect_admission(QStringLiteral("t"), RelayTransferDirection::send);
}

// Waiters are keyed by direction and transfer id, so t1 can wait once as a send and once as a
// receive. Asking again under the same key replaces the callback and moves the waiter to the back.
TEST(AgentRelayRuntimeConfig, ReconnectWaitersKeepTheLaterRequestInOrder)
{
    RelayRuntimeHarness h;
    auto &impl = h.impl();
    QStringList answers;
    // Writes the bool as a digit, so an admission of "second" is logged as second=1 and a refusal
    // as second=0.
    const auto answer_as = [&answers](const char *name) {
        return [&answers, name](bool admitted) {
            answers.append(QStringLiteral("%1=%2").arg(QString::fromUtf8(name)).arg(admitted));
        };
    };
    impl.request_relay_reconnect_admission(RelayTransferDirection::send, QStringLiteral("t1"), answer_as("first"));
    impl.request_relay_reconnect_admission(RelayTransferDirection::receive, QStringLiteral("t1"), answer_as("receive"));
    impl.request_relay_reconnect_admission(RelayTransferDirection::send, QStringLiteral("t1"), answer_as("second"));
    // Traced: send:t1 is queued, receive:t1 follows, then the repeated send:t1 leaves the front
    // and rejoins at the end.
    EXPECT_EQ(impl.reconnect_waiter_order, (QList<QString>{QStringLiteral("receive:t1"), QStringLiteral("send:t1")}));
    EXPECT_TRUE(impl.schedule_timer.isActive());

    // A blank transfer id is refused at once, while a request without a callback is dropped
    // silently. Neither is queued, so the waiter count stays at 2.
    impl.request_relay_reconnect_admission(RelayTransferDirection::send, QStringLiteral("   "), answer_as("blank"));
    impl.request_relay_reconnect_admission(RelayTransferDirection::send, QStringLiteral("t2"), {});
    EXPECT_EQ(answers, QStringList{QStringLiteral("blank=0")}); // the replaced callback never ran
    EXPECT_EQ(impl.reconnect_waiters.size(), 2);

    // Calls the stored callback directly to show that it is the later one. `value` returns a copy,
    // so the waiter remains registered for the release checks below.
    impl.reconnect_waiters.value(QStringLiteral("send:t1")).completion(true);
    EXPECT_EQ(answers.last(), QStringLiteral("second=1"));

    // The requests above left the timer running; stopping it makes the next check prove that the
    // release started it, even for a transfer nobody waits on.
    impl.schedule_timer.stop();
    impl.release_relay_reconnect_admission(RelayTransferDirection::send, QStringLiteral("nobody"));
    EXPECT_TRUE(impl.schedule_timer.isActive());
    impl.release_relay_reconnect_admission(RelayTransferDirection::receive, QStringLiteral("t1"));
    EXPECT_EQ(impl.reconnect_waiter_order, QList<QString>{QStringLiteral("send:t1")});
    EXPECT_EQ(answers.size(), 2); // a release never answers
}

// A reported cookie goes to a transport only if the session client holds that same cookie, the
// runtime belongs to the active account and the runtime does not already have it.
TEST(AgentRelayRuntimeConfig, AdoptedRotatedCookieReachesEachMatchingTransportOnce)
{
    ConfigHarness c;
    auto &impl = c.h.impl();
    auto send = std::make_shared<CookieRecordingTransport>();
    auto receive = std::make_shared<CookieRecordingTransport>();
    impl.send_runtime.transport = send;
    impl.send_runtime.account_identity = QStringLiteral("acct-1");
    impl.send_runtime.session_cookie = QStringLiteral("old");
    impl.send_runtime.cookie_generation = 4;
    impl.receive_runtime.transport = receive;
    impl.receive_runtime.account_identity = QStringLiteral("another-account");
    const auto handler = impl.relay_cookie_rotation_handler();

    // The session has not adopted the cookie: a stale report changes no transport.
    handler(QStringLiteral(" fresh "));
    // The handler's work is queued on the `timer_context` object. Without this flush the check for
    // no pushes would pass simply because nothing had run yet.
    QCoreApplication::sendPostedEvents(&c.context);
    EXPECT_EQ(c.base_handler_cookies, QStringList{QStringLiteral("fresh")});
    EXPECT_TRUE(send->pushes.isEmpty());

    ASSERT_TRUE(c.session_client.adopt_rotated_session_cookie(QStringLiteral("fresh"), nullptr, false));
    handler(QStringLiteral("fresh"));
    handler(QStringLiteral("fresh"));
    handler(QStringLiteral("   "));
    QCoreApplication::sendPostedEvents(&c.context);
    ASSERT_EQ(send->pushes.size(), 1);
    // The generation rises from 4 to 5 with the first report; the second finds the cookie already
    // in place and pushes nothing.
    EXPECT_EQ(send->pushes.front(), std::make_pair(QStringLiteral("fresh"), 5ULL));
    EXPECT_EQ(impl.send_runtime.cookie_generation, 5u);
    EXPECT_TRUE(receive->pushes.isEmpty()); // built for another account
    // One call from the stale report plus two for "fresh"; the blank report is dropped before the
    // base handler. The base handler thus also hears reports that change no transport.
    EXPECT_EQ(c.base_handler_cookies.size(), 3);
}

// Covers the direct path, where the runtime takes the cookie from the session client instead of
// from a rotation report. Each runtime counts its own generations, hence the different starting
// values 2 and 7.
TEST(AgentRelayRuntimeConfig, CredentialSyncPushesTheSessionCookieOnlyToRuntimesOfTheAccount)
{
    ConfigHarness c;
    auto &impl = c.h.impl();
    auto send = std::make_shared<CookieRecordingTransport>();
    auto receive = std::make_shared<CookieRecordingTransport>();
    impl.send_runtime.transport = send;
    impl.send_runtime.account_identity = QStringLiteral("acct-1");
    impl.send_runtime.session_cookie = QStringLiteral("old");
    impl.send_runtime.cookie_generation = 2;
    impl.receive_runtime.transport = receive;
    impl.receive_runtime.account_identity = QStringLiteral("acct-1");
    impl.receive_runtime.cookie_generation = 7;

    // Signed out: nobody loses the cookie they hold.
    impl.synchronize_relay_runtime_credentials();
    EXPECT_TRUE(send->pushes.isEmpty());
    EXPECT_EQ(impl.send_runtime.session_cookie, QStringLiteral("old"));

    ASSERT_TRUE(c.session_client.adopt_rotated_session_cookie(QStringLiteral("c1"), nullptr, false));
    impl.synchronize_relay_runtime_credentials();
    impl.synchronize_relay_runtime_credentials(); // the same cookie again pushes nothing
    ASSERT_EQ(send->pushes.size(), 1);
    EXPECT_EQ(send->pushes.front(), std::make_pair(QStringLiteral("c1"), 3ULL));
    ASSERT_EQ(receive->pushes.size(), 1);
    EXPECT_EQ(receive->pushes.front(), std::make_pair(QStringLiteral("c1"), 8ULL));

    // The receive runtime now belongs to another account and keeps its cookie.
    impl.receive_runtime.account_identity = QStringLiteral("acct-2");
    ASSERT_TRUE(c.session_client.adopt_rotated_session_cookie(QStringLiteral("c2"), nullptr, false));
    impl.synchronize_relay_runtime_credentials();
    ASSERT_EQ(send->pushes.size(), 2);
    EXPECT_EQ(send->pushes.back(), std::make_pair(QStringLiteral("c2"), 4ULL));
    EXPECT_EQ(receive->pushes.size(), 1);
    EXPECT_EQ(impl.receive_runtime.session_cookie, QStringLiteral("c1"));
}

// Checks two filters: collecting snapshots skips retired transfer ids, and the cleared test looks
// up the snapshot's queue id among the queue records.
TEST(AgentRelayRuntimeConfig, RefreshClosuresLeaveOutRetiredAndClearedSnapshots)
{
    ConfigHarness c;
    auto &impl = c.h.impl();
    RelayClient &send = c.h.install_client(DesktopTransferQueueDirection::send);
    RelayClient &receive = c.h.install_client(DesktopTransferQueueDirection::receive);
    const QString kept = send.start_send(StartRelaySendRequest{})->snapshot().transfer_id;
    const QString retired = send.start_send(StartRelaySendRequest{})->snapshot().transfer_id;
    const QString received = receive.start_receive(StartRelayReceiveRequest{})->snapshot().transfer_id;
    impl.retired_transfer_ids.insert(retired);

    QMap<QString, RelayTransferSnapshot> snapshots;
    impl.collect_relay_runtime_snapshots(impl.send_runtime, snapshots);
    impl.collect_relay_runtime_snapshots(impl.receive_runtime, snapshots);
    // A runtime without a client adds nothing and leaves the snapshots already collected alone.
    RelayRuntime without_client;
    impl.collect_relay_runtime_snapshots(without_client, snapshots);
    // QMap returns its keys in ascending order, and the order of the generated ids is not known
    // here, so the expected list is sorted as well.
    QList<QString> expected{kept, received};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(snapshots.keys(), expected);
    EXPECT_EQ(snapshots.value(received).direction, RelayTransferDirection::receive);

    DesktopTransferQueueRecord record;
    record.queue_id = QStringLiteral("q-cleared");
    record.activity_cleared = true;
    impl.state.relay_queue_records.push_back(record);
    record.queue_id = QStringLiteral("q-kept");
    record.activity_cleared = false;
    impl.state.relay_queue_records.push_back(record);
    RelayTransferSnapshot snapshot;
    // The padded id still matches the record q-cleared, so the lookup trims it first.
    snapshot.queue_id = QStringLiteral(" q-cleared ");
    EXPECT_TRUE(impl.relay_snapshot_activity_cleared(snapshot));
    snapshot.queue_id = QStringLiteral("q-kept");
    EXPECT_FALSE(impl.relay_snapshot_activity_cleared(snapshot));
    // A snapshot whose queue record does not exist counts as not cleared, so it stays visible.
    RelayTransferSnapshot orphan;
    orphan.queue_id = QStringLiteral("q-none");
    EXPECT_FALSE(impl.relay_snapshot_activity_cleared(orphan));
}

// Follows one runtime through first build, cookie change, refused switch and rebuild. A change of
// endpoint and account needs a new client, which is refused until the running transfer has ended.
TEST(AgentRelayRuntimeFactory, RuntimeIsRebuiltOnlyWhileNothingRuns)
{
    ConfigHarness c;
    auto &impl = c.h.impl();
    vorlen::test::ScriptedRelayTransportFactory scripted;
    // Has to be set before the first successful ensure call, since the client is built on the
    // transport this factory supplies.
    impl.inner_transport_factory = scripted.factory();
    RelayClientConfig config = impl.relay_config_for_send();
    config.session_cookie = QStringLiteral("cookie-1");

    RelayClientConfig no_endpoint = config;
    no_endpoint.relay_http_base_url = QUrl();
    EXPECT_FALSE(impl.ensure_relay_runtime(impl.send_runtime, no_endpoint));
    EXPECT_EQ(impl.state.error, QStringLiteral("Zazuv endpoint is not configured."));
    EXPECT_FALSE(impl.send_runtime.client);

    ASSERT_TRUE(impl.ensure_relay_runtime(impl.send_runtime, config));
    RelayClient *const first = impl.send_runtime.client.get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(impl.send_runtime.account_identity, QStringLiteral("acct-1"));
    EXPECT_EQ(impl.send_runtime.cookie_generation, 0u);

    // A new cookie alone keeps the client and raises the generation once.
    config.session_cookie = QStringLiteral("cookie-2");
    ASSERT_TRUE(impl.ensure_relay_runtime(impl.send_runtime, config));
    ASSERT_TRUE(impl.ensure_relay_runtime(impl.send_runtime, config));
    EXPECT_EQ(impl.send_runtime.client.get(), first);
    // Building with cookie-1 starts at generation 0, cookie-2 raises it to 1, and the repeated
    // call with cookie-2 leaves it there.
    EXPECT_EQ(impl.send_runtime.cookie_generation, 1u);
    EXPECT_EQ(impl.send_runtime.session_cookie, QStringLiteral("cookie-2"));

    const auto transfer = first->start_send(StartRelaySendRequest());
    ASSERT_TRUE(transfer);
    impl.state.error.clear();
    RelayClientConfig other_region = config;
    other_region.relay_http_base_url = kEuApi;
    c.account = QStringLiteral("acct-2");
    // A refusal that let the rebuild through would free `first`: stop the test there.
    ASSERT_FALSE(impl.ensure_relay_runtime(impl.send_runtime, other_region));
    EXPECT_EQ(impl.state.error, QStringLiteral("Finish active Zazuv transfers before switching account regions."));
    ASSERT_EQ(impl.send_runtime.client.get(), first);
    // A paused transfer still counts as active and blocks the switch; only cancelling it below
    // lets the rebuild happen.
    ASSERT_TRUE(first->pause_transfer(transfer->id()));
    ASSERT_FALSE(impl.ensure_relay_runtime(impl.send_runtime, other_region));

    ASSERT_TRUE(first->cancel_transfer(transfer->id()));
    ASSERT_TRUE(impl.ensure_relay_runtime(impl.send_runtime, other_region));
    // Comparing with `first` would prove nothing, because the new client may be allocated at the
    // freed address. The new endpoint, the new account and the empty transfer list show the
    // rebuild instead.
    EXPECT_NE(impl.send_runtime.client.get(), nullptr);
    EXPECT_EQ(impl.send_runtime.endpoint, kEuApi);
    EXPECT_EQ(impl.send_runtime.account_identity, QStringLiteral("acct-2"));
    EXPECT_EQ(impl.send_runtime.cookie_generation, 1u); // kept across the rebuild
    EXPECT_TRUE(impl.send_runtime.client->list_transfers().isEmpty());
}

// With no cookie in the session or the store, the call fails with the sign-in text and does not
// refresh the session state; after adoption it succeeds and refreshes once.
TEST(AgentRelayRuntimeFactory, SessionCookieIsRequired)
{
    ConfigHarness c;
    EXPECT_FALSE(c.h.impl().ensure_relay_session_cookie());
    EXPECT_EQ(c.h.impl().state.error, QStringLiteral("Sign in before beginning a Zazuv transfer."));
    EXPECT_EQ(c.session_refreshes, 0);
    ASSERT_TRUE(c.session_client.adopt_rotated_session_cookie(QStringLiteral("cookie"), nullptr, false));
    EXPECT_TRUE(c.h.impl().ensure_relay_session_cookie());
    EXPECT_EQ(c.session_refreshes, 1);
}

TEST(AgentRelayRuntimeFactory, StoredSessionIsRestoredOnce)
{
    ConfigHarness c;
    using Operation = vorlen::test::InMemorySecureStore::Operation;
    c.secrets.put(c.session_client.current_session_secure_store_key(), QStringLiteral("stored-cookie"));
    ASSERT_TRUE(c.session_client.session_cookie().isEmpty());
    // Taken as a baseline so that the checks count only reads made by the ensure calls.
    const int reads = c.secrets.calls(Operation::read);

    EXPECT_TRUE(c.h.impl().ensure_relay_session_cookie());
    EXPECT_EQ(c.session_client.session_cookie(), QStringLiteral("stored-cookie"));
    EXPECT_EQ(c.secrets.calls(Operation::read), reads + 1);
    EXPECT_TRUE(c.h.impl().ensure_relay_session_cookie());
    EXPECT_EQ(c.secrets.calls(Operation::read), reads + 1); // the session is held now
    // Each successful call refreshes the session state, including the second one, which read
    // nothing from the store.
    EXPECT_EQ(c.session_refreshes, 2);
    EXPECT_EQ(c.h.impl().relay_config_for_send().session_cookie, QStringLiteral("stored-cookie"));

    // A failed read leaves no cookie and the sign-in text.
    ConfigHarness failing;
    // An entry is stored so that the failure comes from the read itself and not from a missing
    // cookie.
    failing.secrets.put(failing.session_client.current_session_secure_store_key(), QStringLiteral("x"));
    failing.secrets.fail(Operation::read, QStringLiteral("locked"), -1);
    EXPECT_FALSE(failing.h.impl().ensure_relay_session_cookie());
    EXPECT_EQ(failing.h.impl().state.error, QStringLiteral("Sign in before beginning a Zazuv transfer."));
    EXPECT_EQ(failing.session_refreshes, 0);
}

} // namespace
