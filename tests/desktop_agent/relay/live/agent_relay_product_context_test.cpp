// The Zazuv limits of the selected workspace, loaded from the devservice on the real worker
// pool: refusals, the cache, joined and superseded loads and the Dero Zaru eligibility test.

#include "../agent_relay_devservice_session.h"
#include "../agent_relay_runtime_harness.h"

#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_client/config/desktop_config.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/session/desktop_session_client.h"
#include "devservice/core/dev_service_host.h"
#include "support/in_memory_secure_store.h"
#include "support/wait_until.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>

#include <gtest/gtest.h>

#include <vector>

namespace agent_relay_product_context_test {

using namespace vorlen::desktop;
using vf::relay_test::RelayRuntimeHarness;
using vf::test_support::wait_until;

// Drives relay.refreshProductContext through the service and checks the answers, the in-memory
// record and how many entitlements requests reach a local devservice. A test can hold the next
// entitlements reply, change the account or drop the record while that load is open, then release
// the reply and wait for the outcome. Answers are kept in order of arrival, so an index tells
// which request was answered first. The eligibility test at the end does without the service: it
// fills the record by hand and asks the check directly.
const QString kEntitlementsPath = QStringLiteral("/api/v1/get-user-entitlements");

QJsonObject refresh_request(const QString &id, QJsonObject params)
{
    return QJsonObject{{QStringLiteral("id"), id},
        {QStringLiteral("method"), QStringLiteral("relay.refreshProductContext")},
        {QStringLiteral("params"), params}};
}

// The force key is left out when false instead of being sent as false, so the default request also
// covers the missing key.
QJsonObject private_params(bool force = false)
{
    QJsonObject params{{QStringLiteral("expected_workspace_id"), QStringLiteral("private")}};
    if (force)
        params.insert(QStringLiteral("force"), true);
    return params;
}

struct Answer
{
    QString id;
    bool ok = false;
    // Taken from the snapshot inside the answer; two answers with the same number carry the same
    // snapshot.
    int sequence = 0;
};

// The host is declared first and so destroyed last, after the clients that talk to it. A failed
// ASSERT in SetUp keeps the test body from running.
class AgentRelayProductContext : public ::testing::Test
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        // The size limit is given as a decimal string and the stream limit as a number; the record
        // is later expected to hold both as integers, 1048576 and 4.
        host.service().set_entitlements(QString(),
            QJsonObject{{QStringLiteral("plan"), QStringLiteral("pro")},
                {QStringLiteral("max_file_size"), QStringLiteral("1048576")},
                {QStringLiteral("max_concurrent_relay_streams"), 4}});
        host.service().set_file_passes(QString(),
            QByteArrayLiteral(R"([{"dero_zaru_id":"17","tier":"T2","max_file_size_raw_decimal":"5000"}])"));
        const QString cookie = vf::relay_test::open_devservice_account(host);
        ASSERT_FALSE(cookie.isEmpty());

        ASSERT_TRUE(vf::relay_test::connect_to_devservice(
            host, h.store, &secrets, &network, cookie, config, resolver, session_client));

        // The impl gets raw pointers while the fixture keeps ownership, so this has to come after
        // connect_to_devservice has filled resolver and session_client.
        auto &impl = h.impl();
        impl.endpoint_resolver = resolver.get();
        impl.session_client = session_client.get();
        impl.timer_context = &context;
        impl.worker_pool = &pool;
        // The account is read through account_id at call time, which lets a test switch accounts
        // in the middle of a load by assigning the member.
        impl.active_account_id = [this] { return account_id; };
    }

    // Runs before the members are destroyed, so the pool is stopped while the host, the clients
    // and the answer list still exist.
    void TearDown() override { pool.stop(5000); }

    // The callback holds this, so the fixture must outlive the request. Absent fields read as an
    // empty id, false and 0.
    std::function<void(QJsonObject)> record_answer()
    {
        return [this](const QJsonObject &response) {
            const QJsonObject result = response.value(QStringLiteral("result")).toObject();
            answers.push_back(Answer{response.value(QStringLiteral("id")).toString(),
                result.value(QStringLiteral("ok")).toBool(),
                result.value(QStringLiteral("snapshot")).toObject().value(QStringLiteral("sequence")).toInt()});
        };
    }

    // Does not wait. Refusals and cached answers are already in answers when this returns; an
    // answer that needs a load comes later, through wait_until.
    void refresh(const QString &id, const QJsonObject &params)
    {
        h.service->handle_ipc(refresh_request(id, params), record_answer());
    }

    // The next entitlements reply waits at the service until release_held().
    void hold_next_load()
    {
        vorlen::devservice::DevFault fault;
        fault.hold_after_bytes = 0;
        // The fault is tied to the path and not to a request, so it must be queued before the
        // refresh it is meant for.
        host.service().queue_fault(kEntitlementsPath, fault);
    }

    // A held request is counted as well, so waiting for this number shows that a load has reached
    // the service and is still open.
    [[nodiscard]] int loads() { return static_cast<int>(host.service().requests_to(kEntitlementsPath).size()); }
    // A reference to the live state and not a copy: two calls around a refresh can show different
    // values.
    [[nodiscard]] const agent_detail::AgentRelayState::ProductContext &record() const { return h.impl().state.product_context; }

    vorlen::devservice::DevServiceHost host;
    RelayRuntimeHarness h;
    DesktopConfig config;
    std::unique_ptr<DesktopEndpointResolver> resolver;
    vorlen::test::InMemorySecureStore secrets;
    QNetworkAccessManager network;
    std::unique_ptr<DesktopSessionClient> session_client;
    QObject context;
    agent_detail::AgentIpcBlockingWorkerPool pool;
    QString account_id = QStringLiteral("acct-1");
    std::vector<Answer> answers;
};

// signed_out swaps the session client and no_account blanks the account id; the other rows vary
// the parameters alone.
struct RefusalCase
{
    const char *name;
    QJsonObject params;
    bool signed_out;
    bool no_account;
    const char *error;
};

TEST_F(AgentRelayProductContext, RefusalsAnswerAtOnceAndLeaveTheRecordAlone)
{
    // The first row has a valid force beside Force, so its refusal shows that key names are
    // matched with case. A blank workspace and the number 7 get the same text as a different
    // workspace.
    const std::vector<RefusalCase> cases{
        {"unknown key", QJsonObject{{QStringLiteral("expected_workspace_id"), QStringLiteral("private")},
                            {QStringLiteral("force"), true}, {QStringLiteral("Force"), true}},
            false, false, "Zazuv limits request contains unsupported parameters."},
        {"force not a bool", QJsonObject{{QStringLiteral("expected_workspace_id"), QStringLiteral("private")},
                                 {QStringLiteral("force"), QStringLiteral("yes")}},
            false, false, "Zazuv limits request is invalid."},
        {"other workspace", QJsonObject{{QStringLiteral("expected_workspace_id"), QStringLiteral("team-1")}},
            false, false, "The selected workspace changed. Refresh Zazuv and try again."},
        {"no workspace", QJsonObject{{QStringLiteral("expected_workspace_id"), QStringLiteral("  ")}}, false,
            false, "The selected workspace changed. Refresh Zazuv and try again."},
        {"workspace not a string", QJsonObject{{QStringLiteral("expected_workspace_id"), 7}}, false, false,
            "The selected workspace changed. Refresh Zazuv and try again."},
        {"signed out", private_params(), true, false, "Sign in before beginning a Zazuv transfer."},
        {"no account identity", private_params(), false, true, "Sign in before loading Zazuv limits."},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.name);
        answers.clear();
        // Cleared for each row, so the text found afterwards was set by this request.
        h.impl().state.error.clear();
        // Lives for one pass of the loop. The shared client has to be put back at the end of the
        // pass, or the impl would keep a pointer to a destroyed object.
        DesktopSessionClient signed_out_client(host.base_url(), &secrets, &network, nullptr, true);
        h.impl().session_client = c.signed_out ? &signed_out_client : session_client.get();
        // Two blanks instead of an empty string: an account id of white space counts as no
        // account.
        account_id = c.no_account ? QStringLiteral("  ") : QStringLiteral("acct-1");
        refresh(QStringLiteral("r1"), c.params);
        // There is no wait, because a refusal must be answered before refresh returns.
        ASSERT_EQ(answers.size(), 1U);
        EXPECT_FALSE(answers[0].ok);
        EXPECT_EQ(h.impl().state.error, QString::fromUtf8(c.error));
        // An empty key and a lowered loading flag show that the request was refused before a load
        // was begun.
        EXPECT_TRUE(record().context_key.isEmpty());
        EXPECT_FALSE(record().loading);
        h.impl().session_client = session_client.get();
    }
    // Counted once for the whole table: no row sent a request to the service.
    EXPECT_EQ(loads(), 0);
}

TEST_F(AgentRelayProductContext, TwoRefreshesDuringOneLoadMakeOneLoadAndTwoAnswers)
{
    hold_next_load();
    refresh(QStringLiteral("first"), private_params());
    EXPECT_TRUE(record().loading);
    // The key joins account and workspace with a colon and is set when the load starts, not when
    // it ends.
    EXPECT_EQ(record().context_key, QStringLiteral("acct-1:private"));
    // Makes sure the second refresh arrives while the first load is open.
    ASSERT_TRUE(wait_until([&] { return loads() == 1; }));
    // The blanks are trimmed, so this names the same workspace. Even with force it joins the
    // running load instead of starting another.
    refresh(QStringLiteral("second"), QJsonObject{{QStringLiteral("expected_workspace_id"), QStringLiteral(" private ")},
                                           {QStringLiteral("force"), true}});
    EXPECT_TRUE(answers.empty());
    host.service().release_held();
    ASSERT_TRUE(wait_until([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers[0].id, QStringLiteral("first"));
    EXPECT_EQ(answers[1].id, QStringLiteral("second"));
    EXPECT_TRUE(answers[0].ok && answers[1].ok);
    EXPECT_EQ(answers[0].sequence, answers[1].sequence); // one broadcast for both
    // Checked after both answers, so a second load started by force would show here.
    EXPECT_EQ(loads(), 1);

    EXPECT_TRUE(record().ready);
    EXPECT_FALSE(record().loading);
    EXPECT_EQ(record().entitlements.plan, QStringLiteral("pro"));
    EXPECT_EQ(record().entitlements.max_file_size, 1048576);
    EXPECT_EQ(record().entitlements.max_concurrent_relay_streams, 4);
    EXPECT_TRUE(record().account_settings.loaded);
    // The same load also brings the file passes; 5000 comes from the decimal string given in
    // SetUp.
    ASSERT_EQ(record().dero_zarues.size(), 1);
    EXPECT_EQ(record().dero_zarues[0].max_file_size, 5000);
    EXPECT_TRUE(record().dero_zarues_loaded && record().dero_zarues_supported);
}

TEST_F(AgentRelayProductContext, AReadyRecordAnswersFromMemoryAndAForcedRefreshReloads)
{
    refresh(QStringLiteral("load"), private_params());
    ASSERT_TRUE(wait_until([&] { return answers.size() == 1; }));
    ASSERT_TRUE(record().ready);
    // Planted to show that an old error is gone once refreshes have succeeded; it is checked at
    // the end of the test.
    h.impl().state.error = QStringLiteral("an older refusal");

    refresh(QStringLiteral("cached"), private_params());
    // Answered inside the call, and the load count stays at 1: a ready record for the same key
    // needs no request.
    ASSERT_EQ(answers.size(), 2U);
    EXPECT_TRUE(answers[1].ok);
    EXPECT_EQ(loads(), 1);

    // Without the hold the reply could fill the record again before the cleared state is looked
    // at.
    hold_next_load();
    refresh(QStringLiteral("forced"), private_params(true));
    EXPECT_TRUE(record().loading);
    // Readiness is dropped as soon as the forced load starts, so the old limits do not count while
    // new ones are on their way.
    EXPECT_FALSE(record().ready);
    EXPECT_TRUE(record().entitlements.plan.isEmpty()); // cleared at once
    // A cleared record is not false throughout: billing and resumable transfers read true until a
    // load says otherwise.
    EXPECT_TRUE(record().entitlements.billing_enabled);
    EXPECT_TRUE(record().account_settings.resumable_transfers_enabled);
    ASSERT_TRUE(wait_until([&] { return loads() == 2; }));
    host.service().release_held();
    ASSERT_TRUE(wait_until([&] { return answers.size() == 3; }));
    EXPECT_TRUE(answers[2].ok);
    EXPECT_TRUE(record().ready);
    EXPECT_TRUE(h.impl().state.error.isEmpty());
}

TEST_F(AgentRelayProductContext, AnAccountChangeAnswersTheOldWaitersFalse)
{
    hold_next_load();
    refresh(QStringLiteral("old"), private_params());
    ASSERT_TRUE(wait_until([&] { return loads() == 1; }));
    // Nothing tells the service of the change. The load began under acct-1:private, and the
    // mismatch with acct-2 comes to light when its result arrives.
    account_id = QStringLiteral("acct-2");
    host.service().release_held();
    ASSERT_TRUE(wait_until([&] { return answers.size() == 1; }));
    EXPECT_FALSE(answers[0].ok);
    EXPECT_TRUE(record().loading); // the dropped result leaves the record to the next load
    EXPECT_FALSE(record().ready);

    // The new account's refresh starts its own load and is served by it.
    refresh(QStringLiteral("new"), private_params());
    ASSERT_TRUE(wait_until([&] { return answers.size() == 2; }));
    EXPECT_TRUE(answers[1].ok);
    // The loading flag was still up from the dropped load, yet the new request did not join it,
    // because its key differs.
    EXPECT_EQ(record().context_key, QStringLiteral("acct-2:private"));
}

TEST_F(AgentRelayProductContext, ANewerLoadAnswersTheWaitersOfTheOlderAtItsStart)
{
    hold_next_load();
    refresh(QStringLiteral("old"), private_params());
    ASSERT_TRUE(wait_until([&] { return loads() == 1; }));
    account_id = QStringLiteral("acct-2");
    refresh(QStringLiteral("new"), private_params());
    // The old waiter is answered while the new load is being started, so it is there as soon as
    // refresh returns.
    ASSERT_GE(answers.size(), 1U);
    EXPECT_EQ(answers[0].id, QStringLiteral("old"));
    EXPECT_FALSE(answers[0].ok);
    // The hold took just the first reply, so the new load finishes while the older one is still
    // held at the service.
    ASSERT_TRUE(wait_until([&] { return answers.size() == 2; }));
    host.service().release_held();
    EXPECT_TRUE(answers[1].ok);
    EXPECT_EQ(record().context_key, QStringLiteral("acct-2:private"));
}

TEST_F(AgentRelayProductContext, InvalidationAndClearingAnswerTheWaitersFalse)
{
    for (const bool clear : {false, true}) {
        answers.clear();
        hold_next_load();
        refresh(QStringLiteral("waiting"), private_params(true));
        ASSERT_TRUE(record().loading);
        // Both turns share one host, whose request count is not reset: the first turn waits for 1,
        // the second for 2.
        ASSERT_TRUE(wait_until([&] { return loads() == (clear ? 2 : 1); }));
        if (clear)
            h.service->clear_state();
        else
            h.service->invalidate_product_context();
        // The waiter is answered inside the call, while the reply is still held, and not when the
        // load ends.
        ASSERT_EQ(answers.size(), 1U);
        EXPECT_FALSE(answers[0].ok);
        EXPECT_FALSE(record().loading);
        EXPECT_TRUE(record().context_key.isEmpty());
        host.service().release_held();
        // The superseded result is dropped when it arrives.
        ASSERT_TRUE(wait_until([&] { return host.service().requests_to(QStringLiteral("/api/v1/active-file-passes")).size()
                                         == static_cast<qsizetype>(clear ? 2 : 1); }));
        // Even after the hold is lifted, the old load must not make the emptied record ready
        // again.
        EXPECT_FALSE(record().ready);
    }
}

TEST_F(AgentRelayProductContext, AFailedLoadKeepsTheRelayErrorAndLoadsAgainNextTime)
{
    // The fault serves one reply, so the second refresh below gets a normal one.
    vorlen::devservice::DevFault fault;
    fault.status = 503;
    host.service().queue_fault(kEntitlementsPath, fault);
    h.impl().state.error = QStringLiteral("earlier");
    refresh(QStringLiteral("failing"), private_params());
    ASSERT_TRUE(wait_until([&] { return answers.size() == 1; }));
    EXPECT_FALSE(answers[0].ok);
    EXPECT_FALSE(record().ready);
    EXPECT_FALSE(record().loading);
    EXPECT_FALSE(record().error.isEmpty());
    EXPECT_TRUE(record().entitlements.plan.isEmpty());
    // The failure text goes to the record's own error; the relay error set before the request
    // stays as it was.
    EXPECT_EQ(h.impl().state.error, QStringLiteral("earlier"));

    // Not forced: a failed load leaves the record not ready, which is enough to load again. The
    // count of 2 includes the failed request.
    refresh(QStringLiteral("again"), private_params());
    ASSERT_TRUE(wait_until([&] { return answers.size() == 2; }));
    EXPECT_TRUE(answers[1].ok);
    EXPECT_EQ(loads(), 2);
}

TEST_F(AgentRelayProductContext, ARefusedJobFailsTheLoadAndItsWaiters)
{
    // A stopped pool takes no job, so the load fails before refresh returns and there is nothing
    // to wait for.
    pool.stop(1000);
    refresh(QStringLiteral("refused"), private_params());
    ASSERT_EQ(answers.size(), 1U);
    EXPECT_FALSE(answers[0].ok);
    EXPECT_EQ(record().error, QStringLiteral("IPC worker is unavailable."));
    // Unlike a failed reply from the service, a refused job is written to the relay error as well
    // as to the record.
    EXPECT_EQ(h.impl().state.error, QStringLiteral("IPC worker is unavailable."));
    EXPECT_FALSE(record().loading);
}

struct EligibilityCase
{
    const char *name;
    QList<vorlen::native::WorkspaceFilePass> passes;
    bool loading;
    bool supported;
    QString key;
    QString id;
    bool eligible;
    qint64 size;
};

// Needs no host or pool, since the check reads the record and the active account.
TEST(AgentRelayDeroZaruEligibility, OnlyAPositiveLimitOfTheCurrentRecordCounts)
{
    using Pass = vorlen::native::WorkspaceFilePass;
    const QString key = QStringLiteral("acct-1:private");
    // In the first row the T1 pass has limit 0 and is passed over, so T2 with 900 is the match.
    // The id " 17" is not trimmed. The last three rows each spoil one condition of an otherwise
    // matching record.
    const std::vector<EligibilityCase> cases{
        {"first pass with a limit", {Pass{"17", "T1", 0}, Pass{"17", "T2", 900}}, false, true, key, "17", true, 900},
        {"no such pass", {Pass{"17", "T1", 900}}, false, true, key, "18", false, 0},
        {"ids compared exactly", {Pass{"17", "T1", 900}}, false, true, key, " 17", false, 0},
        {"loading", {Pass{"17", "T1", 900}}, true, true, key, "17", false, 0},
        {"list not supported", {Pass{"17", "T1", 900}}, false, false, key, "17", false, 0},
        {"another account", {Pass{"17", "T1", 900}}, false, true, "acct-2:private", "17", false, 0},
    };
    RelayRuntimeHarness h;
    // The blanks are trimmed before the account is compared, so this still matches the key
    // acct-1:private.
    h.impl().active_account_id = [] { return QStringLiteral(" acct-1 "); };
    for (const EligibilityCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto &context = h.impl().state.product_context;
        // Starts from defaults, so nothing set for the previous row carries over.
        context = {};
        context.ready = true;
        context.loading = c.loading;
        context.workspace_id = QStringLiteral("private");
        context.context_key = c.key;
        context.dero_zarues = c.passes;
        context.dero_zarues_loaded = true;
        context.dero_zarues_supported = c.supported;
        // Starts at -1, so a 0 afterwards proves that the check writes the size even when it finds
        // no eligible pass.
        qint64 size = -1;
        EXPECT_EQ(h.impl().current_product_context_has_eligible_dero_zaru(QStringLiteral("private"), c.id, &size),
            c.eligible);
        EXPECT_EQ(size, c.size);
    }
}

} // namespace agent_relay_product_context_test
