// The real agent under the test keyring, driven over its IPC channel as the window drives it,
// managing seeded cloud transfers of the devservice over real sockets.

#include "support/agent_process_fixture.h"

#include "desktop_ipc/local_rpc_async_client.h"
#include "devservice/core/dev_service_host.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

namespace agent_cloud_transfer_management_process_test {

using namespace vorlen::desktop;
using vorlen::desktop::testing::AgentProcessFixture;
using vorlen::desktop::testing::AgentProcessOptions;
using vorlen::devservice::DevServiceHost;

constexpr int kWaitMs = 30000;
const QString kPassword = QStringLiteral("correct horse battery");

class Agent
{
public:
    explicit Agent(DevServiceHost &host)
    {
        AgentProcessOptions options;
        options.profile = QStringLiteral("cloud-management-process");
        options.config = QJsonObject{{QStringLiteral("bootstrap_app_base_url"), host.base_url().toString()},
                                     {QStringLiteral("bootstrap_api_base_url"), host.base_url().toString()},
                                     {QStringLiteral("allow_local_http"), true}};
        process = std::make_unique<AgentProcessFixture>(options);
    }
    ~Agent()
    {
        if (window)
            window->stop();
        if (process && process->running()) {
            QString error;
            EXPECT_TRUE(process->request_shutdown(kWaitMs, &error)) << error.toStdString();
        }
    }

    ::testing::AssertionResult start()
    {
        QString error;
        if (!process->start(&error))
            return ::testing::AssertionFailure() << error.toStdString();
        window = std::make_unique<ipc::LocalRpcAsyncClient>();
        QSignalSpy connected(window.get(), &ipc::LocalRpcAsyncClient::connection_changed);
        finished = std::make_unique<QSignalSpy>(window.get(), &ipc::LocalRpcAsyncClient::request_finished);
        window->set_auth_secret(process->ipc_secret(&error));
        window->start(process->endpoint());
        if (!connected.wait(kWaitMs))
            return ::testing::AssertionFailure() << "no connection";
        return ::testing::AssertionSuccess();
    }

    // The answer of one request among any number outstanding.
    ipc::RpcResponse wait_for(const QString &id)
    {
        QDeadlineTimer deadline(kWaitMs);
        while (!deadline.hasExpired()) {
            for (qsizetype i = 0; i < finished->size(); ++i) {
                const auto response = finished->at(i).at(0).value<ipc::RpcResponse>();
                if (response.id == id) {
                    finished->removeAt(i);
                    return response;
                }
            }
            finished->wait(int(std::max<qint64>(1, deadline.remainingTime())));
        }
        return {};
    }
    QString send(const QString &method, const QJsonObject &params = {})
    {
        return window->send_request(method, params);
    }
    ipc::RpcResponse request(const QString &method, const QJsonObject &params = {})
    {
        return wait_for(send(method, params));
    }

    void sign_in(DevServiceHost &host, const QString &username)
    {
        host.service().verify_next_desktop_challenge(QStringLiteral("EU"));
        const ipc::RpcResponse reply = request(
            QStringLiteral("auth.startSignIn"),
            {{QStringLiteral("identifier"), username}, {QStringLiteral("password"), kPassword},
             {QStringLiteral("remember_me"), true}});
        ASSERT_TRUE(reply.valid && reply.ok);
        ASSERT_EQ(reply.result.value(u"auth")[u"state"].toString(), QStringLiteral("signed_in"));
    }

    std::unique_ptr<AgentProcessFixture> process;
    std::unique_ptr<ipc::LocalRpcAsyncClient> window;
    std::unique_ptr<QSignalSpy> finished;
};

void expect_error(const ipc::RpcResponse &r, const char *code, const char *message)
{
    EXPECT_TRUE(r.valid);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error_code, QString::fromLatin1(code));
    EXPECT_EQ(r.error_message, QString::fromLatin1(message));
}

qsizetype management_requests(DevServiceHost &host)
{
    return host.service().cloud_log().size();
}

// How many requests of a route the service has seen.
qsizetype route_count(DevServiceHost &host, const char *route)
{
    qsizetype n = 0;
    for (const QJsonValue &entry : host.service().cloud_log())
        n += entry.toObject().value(u"route").toString() == QLatin1String(route) ? 1 : 0;
    return n;
}

TEST(AgentCloudTransferManagementProcess, SeededTransfersAreManagedThroughTheAgent)
{
    DevServiceHost host;
    ASSERT_TRUE(host.started());
    for (const char *name : {"ada", "bo"}) {
        vorlen::devservice::DevAccount account;
        account.username = QString::fromLatin1(name);
        account.email = account.username + QStringLiteral("@example.test");
        account.password = kPassword;
        host.service().add_account(account);
    }
    const QStringList ids = host.service().seed_cloud_transfers(QStringLiteral("ada"), QJsonArray{
        QJsonObject{{QStringLiteral("friendly_name"), QStringLiteral("<b>Quarterly</b>")},
                    {QStringLiteral("logical_bytes"), 4096},
                    {QStringLiteral("internal_note"), QStringLiteral("not for the window")}},
        // Only a subscription-funded transfer may be kept longer.
        QJsonObject{{QStringLiteral("friendly_name"), QStringLiteral("Second")}, {QStringLiteral("funding"), 3}},
        QJsonObject{{QStringLiteral("friendly_name"), QStringLiteral("Third")}},
    });
    ASSERT_EQ(ids.size(), 3);
    const QStringList others = host.service().seed_cloud_transfers(
        QStringLiteral("bo"), QJsonArray{QJsonObject{{QStringLiteral("friendly_name"), QStringLiteral("Bo's")}}});
    ASSERT_EQ(others.size(), 1);

    Agent agent(host);
    ASSERT_TRUE(agent.start());

    // Signed out: options go without a cookie; everything else is refused before any request.
    const ipc::RpcResponse options = agent.request(QStringLiteral("cloudTransfers.options"));
    ASSERT_TRUE(options.valid);
    ASSERT_EQ(route_count(host, "options"), 1);
    for (const QJsonValue &entry : host.service().cloud_log())
        EXPECT_FALSE(entry.toObject().value(u"cookie").toBool());
    expect_error(agent.request(QStringLiteral("cloudTransfers.list")), "authentication_required",
                 "Sign in to manage Cloud transfers.");

    agent.sign_in(host, QStringLiteral("ada"));
    const qsizetype before = management_requests(host);
    for (const QJsonObject &params : {QJsonObject{}, QJsonObject{{QStringLiteral("transfer_id"), QStringLiteral("{") + ids[0] + u'}'}},
                                      QJsonObject{{QStringLiteral("transfer_id"), QStringLiteral("00000000-0000-0000-0000-000000000000")}},
                                      QJsonObject{{QStringLiteral("transfer_id"), 7}}}) {
        expect_error(agent.request(QStringLiteral("cloudTransfers.get"), params), "invalid_request",
                     "A transfer is required.");
    }
    EXPECT_EQ(management_requests(host), before);

    // Two pages by cursor.
    ipc::RpcResponse page = agent.request(QStringLiteral("cloudTransfers.list"), {{QStringLiteral("limit"), 2}});
    ASSERT_TRUE(page.valid && page.ok) << page.error_message.toStdString();
    QJsonObject data = page.result.value(u"data").toObject();
    QJsonArray transfers = data.value(u"transfers").toArray();
    ASSERT_EQ(transfers.size(), 2);
    ASSERT_TRUE(data.value(u"cursor").isString());
    QStringList seen;
    for (const QJsonValue &t : transfers)
        seen << t.toObject().value(u"id").toString();
    page = agent.request(QStringLiteral("cloudTransfers.list"),
                         {{QStringLiteral("limit"), 2}, {QStringLiteral("cursor"), data.value(u"cursor")}});
    ASSERT_TRUE(page.valid && page.ok) << page.error_message.toStdString();
    for (const QJsonValue &t : page.result.value(u"data")[u"transfers"].toArray())
        seen << t.toObject().value(u"id").toString();
    seen.sort();
    QStringList expected = ids;
    expected.sort();
    EXPECT_EQ(seen, expected);

    // One transfer: the allow-listed view, the name passed as data, unknown keys left out.
    const ipc::RpcResponse got = agent.request(QStringLiteral("cloudTransfers.get"), {{QStringLiteral("transfer_id"), ids[0].toUpper()}});
    ASSERT_TRUE(got.valid && got.ok) << got.error_message.toStdString();
    const QJsonObject transfer = got.result.value(u"data")[u"transfer"].toObject();
    EXPECT_EQ(transfer.value(u"id").toString(), ids[0]);
    EXPECT_EQ(transfer.value(u"friendly_name").toString(), QStringLiteral("<b>Quarterly</b>"));
    EXPECT_FALSE(transfer.contains(u"internal_note"));
    EXPECT_FALSE(transfer.contains(u"transfer_id"));

    // Another account's transfer, a refused name: the client's own sentence, retryable.
    const ipc::RpcResponse foreign = agent.request(QStringLiteral("cloudTransfers.get"), {{QStringLiteral("transfer_id"), others[0]}});
    EXPECT_EQ(foreign.error_code, QStringLiteral("cloud_transfer_request_failed"));
    EXPECT_TRUE(foreign.retryable);
    EXPECT_FALSE(foreign.error_message.isEmpty());
    const ipc::RpcResponse empty_name = agent.request(QStringLiteral("cloudTransfers.rename"),
        {{QStringLiteral("transfer_id"), ids[1]}, {QStringLiteral("friendly_name"), QString()}});
    EXPECT_EQ(empty_name.error_code, QStringLiteral("cloud_transfer_request_failed"));

    const ipc::RpcResponse renamed = agent.request(QStringLiteral("cloudTransfers.rename"),
        {{QStringLiteral("transfer_id"), ids[1]}, {QStringLiteral("friendly_name"), QStringLiteral("Renamed")}});
    ASSERT_TRUE(renamed.valid && renamed.ok) << renamed.error_message.toStdString();
    const ipc::RpcResponse reread = agent.request(QStringLiteral("cloudTransfers.get"), {{QStringLiteral("transfer_id"), ids[1]}});
    EXPECT_EQ(reread.result.value(u"data")[u"transfer"][u"friendly_name"].toString(), QStringLiteral("Renamed"));

    // Expiry as decimal text and as a number reach the service as the same value.
    const qint64 created = reread.result.value(u"data")[u"transfer"][u"created_at"].toInteger();
    const qint64 later = created + 10 * 86400;
    for (const QJsonValue &value : {QJsonValue(QString::number(later)), QJsonValue(later)}) {
        const ipc::RpcResponse extended = agent.request(QStringLiteral("cloudTransfers.extendExpiry"),
            {{QStringLiteral("transfer_id"), ids[1]}, {QStringLiteral("expires_at"), value}});
        EXPECT_TRUE(extended.valid && extended.ok) << extended.error_message.toStdString();
    }
    EXPECT_EQ(agent.request(QStringLiteral("cloudTransfers.get"), {{QStringLiteral("transfer_id"), ids[1]}})
                  .result.value(u"data")[u"transfer"][u"expires_at"].toInteger(), later);

    const ipc::RpcResponse revoked = agent.request(QStringLiteral("cloudTransfers.revoke"), {{QStringLiteral("transfer_id"), ids[2]}});
    ASSERT_TRUE(revoked.valid && revoked.ok) << revoked.error_message.toStdString();
    EXPECT_TRUE(revoked.result.value(u"data")[u"transfer"].isObject());

    // A reply that rotates the cookie: the agent adopts it, so the next request still works.
    vorlen::devservice::DevFault rotate;
    rotate.rotate_cookie = true;
    host.service().queue_fault(QStringLiteral("/api/v1/cloud-transfers"), rotate);
    ASSERT_TRUE(agent.request(QStringLiteral("cloudTransfers.list")).ok);
    const ipc::RpcResponse after_rotation = agent.request(QStringLiteral("cloudTransfers.list"));
    EXPECT_TRUE(after_rotation.ok) << after_rotation.error_message.toStdString();

    // A sign-out while the service holds its reply: the late answer is stale.
    host.service().hold_cloud_reply(QStringLiteral("list"));
    const qsizetype lists = route_count(host, "list");
    const QString held = agent.send(QStringLiteral("cloudTransfers.list"));
    QDeadlineTimer deadline(kWaitMs);
    while (route_count(host, "list") == lists && !deadline.hasExpired())
        agent.finished->wait(20);
    ASSERT_GT(route_count(host, "list"), lists);
    ASSERT_TRUE(agent.request(QStringLiteral("auth.signOut")).ok);
    host.service().release_cloud();
    expect_error(agent.wait_for(held), "stale_session", "Cloud transfer request is no longer current.");
}

} // namespace agent_cloud_transfer_management_process_test
