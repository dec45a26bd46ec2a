// The real agent under the test keyring, driven over its IPC channel as the window drives it,
// managing seeded cloud transfers of the devservice over real sockets.

#include "support/agent_process_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/relay_agent_process.h"

#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_ipc/local_rpc_async_client.h"
#include "devservice/core/dev_service.h"
#include "devservice/core/dev_service_host.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace agent_cloud_transfer_management_process_test {

using namespace vorlen::desktop;
using vorlen::desktop::testing::AgentProcessFixture;
using vorlen::desktop::testing::AgentProcessOptions;
using vorlen::devservice::DevServiceHost;

// The bound on a single wait, for the connection, for one answer and for the shutdown, not for a
// whole test. Steps that move file data pass longer limits of their own.
constexpr int kWaitMs = 30000;
// Shared by the accounts the tests add to the service and by the sign-ins that use them, so the
// two sides cannot drift apart.
const QString kPassword = QStringLiteral("correct horse battery");

// One agent process together with the client that plays its window. The order is construct,
// start(), then requests: start() creates the client and the spy that send() and wait_for() use,
// and both pointers are null before it. The members are public because a test also spins the spy
// itself while it watches the service.
class Agent
{
public:
    // Only prepares the process; start() launches it. The service's URL is read here and used for
    // both the app and the API base, so the tests check that the host has started before they
    // construct an Agent.
    explicit Agent(DevServiceHost &host)
    {
        AgentProcessOptions options;
        options.profile = QStringLiteral("cloud-management-process");
        options.config = QJsonObject{{QStringLiteral("bootstrap_app_base_url"), host.base_url().toString()},
                                     {QStringLiteral("bootstrap_api_base_url"), host.base_url().toString()},
                                     {QStringLiteral("allow_local_http"), true}};
        process = std::make_unique<AgentProcessFixture>(options);
    }
    // The window goes first, so the client is closed before its peer is asked to leave. Both
    // checks are needed because a failed start() can leave no window or no running process. A
    // shutdown that fails is reported as a test failure and not thrown.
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
        // The order below matters. Both spies are attached before the client starts, so that
        // neither the connection nor an early answer can go unrecorded, and the secret is set
        // before the client connects to the endpoint. The secret is read from the process, which
        // must therefore already be running.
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
        // One deadline covers the whole search. An unrelated answer wakes the loop but buys no
        // extra time: if it comes after 10 s, the next wait is given at most about 20000 of the
        // 30000 ms.
        QDeadlineTimer deadline(kWaitMs);
        while (!deadline.hasExpired()) {
            // Recorded answers are searched before waiting, since the wanted one may have arrived
            // while another request was being waited for. A match is removed from the spy and the
            // others stay for later calls, which is how a held request can be collected after a
            // newer one.
            for (qsizetype i = 0; i < finished->size(); ++i) {
                const auto response = finished->at(i).at(0).value<ipc::RpcResponse>();
                if (response.id == id) {
                    finished->removeAt(i);
                    return response;
                }
            }
            // The remaining time can reach zero between the loop's check and this line, so at
            // least 1 ms is passed. The wait also runs the event loop, without which no answer
            // would be delivered.
            finished->wait(int(std::max<qint64>(1, deadline.remainingTime())));
        }
        // A timeout yields a default response and no failure of its own; the test sees it through
        // its checks on the response.
        return {};
    }
    QString send(const QString &method, const QJsonObject &params = {})
    {
        // Returns the request's id at once, so that a test can act while the answer is still
        // outstanding and collect it later through wait_for().
        return window->send_request(method, params);
    }
    ipc::RpcResponse request(const QString &method, const QJsonObject &params = {})
    {
        return wait_for(send(method, params));
    }

    void sign_in(DevServiceHost &host, const QString &username)
    {
        // Armed before the request, because the reply to startSignIn itself must already say
        // signed_in; no second step is sent. The helper returns void because the ASSERT macros
        // need that.
        host.service().verify_next_desktop_challenge(QStringLiteral("EU"));
        const ipc::RpcResponse reply = request(
            QStringLiteral("auth.startSignIn"),
            {{QStringLiteral("identifier"), username}, {QStringLiteral("password"), kPassword},
             {QStringLiteral("remember_me"), true}});
        ASSERT_TRUE(reply.valid && reply.ok);
        ASSERT_EQ(reply.result.value(u"auth")[u"state"].toString(), QStringLiteral("signed_in"));
    }

    // Members are destroyed in reverse order: the spy first, then the client it watches, then the
    // process the client talked to. Keep this order when adding fields.
    std::unique_ptr<AgentProcessFixture> process;
    std::unique_ptr<ipc::LocalRpcAsyncClient> window;
    std::unique_ptr<QSignalSpy> finished;
};

void expect_error(const ipc::RpcResponse &r, const char *code, const char *message)
{
    // Validity is checked apart from ok, which separates a refusal by the agent from an answer
    // that did not come. The message is compared word for word, since it is the sentence meant for
    // the user.
    EXPECT_TRUE(r.valid);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error_code, QString::fromLatin1(code));
    EXPECT_EQ(r.error_message, QString::fromLatin1(message));
}

qsizetype management_requests(DevServiceHost &host)
{
    // The whole log, whatever the route or transfer. An unchanged size across a call shows that
    // the agent refused it locally, without asking the service.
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

// How many requests of a route the service has seen for one transfer.
int transfer_route_count(DevServiceHost &host, const QString &transfer_id, const char *route)
{
    int n = 0;
    // The log is already narrowed to this transfer by the service, so requests that belong to no
    // transfer or to another one do not count. Each comparison adds 0 or 1.
    for (const QJsonValue &entry : host.service().cloud_log(transfer_id))
        n += entry[u"route"].toString() == QLatin1String(route);
    return n;
}

// A recipient's look-up of a revoked transfer's link is refused with its text.
void expect_look_up_refused(vorlen::desktop::testing::RelayAgentProcess &receiver, const QString &link)
{
    const ipc::RpcResponse looked_up = receiver.request(QStringLiteral("relay.fetchDownloadMetadata"),
                                                        {{QStringLiteral("download_link"), link}});
    // The call itself succeeds; the refusal sits one level deeper, in the metadata's own ok and
    // error. These ASSERTs leave only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    ASSERT_TRUE(looked_up.valid && looked_up.ok);
    const QJsonObject metadata = looked_up.result.value(u"download_metadata").toObject();
    EXPECT_FALSE(metadata.value(u"ok").toBool());
    EXPECT_EQ(metadata.value(u"error").toString(), QStringLiteral("This Cloud transfer is no longer available."));
}

TEST(AgentCloudTransferManagementProcess, SeededTransfersAreManagedThroughTheAgent)
{
    // The steps of this test build on each other in one session: the first transfer is read, the
    // second renamed and extended, the third revoked, and the sign-out comes last because it ends
    // the session the others need.
    DevServiceHost host;
    ASSERT_TRUE(host.started());
    // Two accounts, so that there is a transfer the signed-in user does not own. It must be
    // missing from the list and refused when asked for by id.
    for (const char *name : {"ada", "bo"}) {
        vorlen::devservice::DevAccount account;
        account.username = QString::fromLatin1(name);
        account.email = account.username + QStringLiteral("@example.test");
        account.password = kPassword;
        host.service().add_account(account);
    }
    // The ids come back in the order of the array, and the rest of the test relies on it. The
    // first entry carries markup in its name and a key the window must not see; the second is the
    // one whose expiry may be extended.
    const QStringList ids = host.service().seed_cloud_transfers(QStringLiteral("ada"), QJsonArray{
        QJsonObject{{QStringLiteral("friendly_name"), QStringLiteral("<b>Quarterly</b>")},
                    {QStringLiteral("logical_bytes"), 4096},
                    {QStringLiteral("internal_note"), QStringLiteral("not for the window")}},
        // Only a subscription-funded transfer may be kept longer.
        QJsonObject{{QStringLiteral("friendly_name"), QStringLiteral("Second")}, {QStringLiteral("funding"), 3}},
        QJsonObject{{QStringLiteral("friendly_name"), QStringLiteral("Third")}},
    });
    // Fatal, because the ids are indexed up to ids[2] below.
    ASSERT_EQ(ids.size(), 3);
    const QStringList others = host.service().seed_cloud_transfers(
        QStringLiteral("bo"), QJsonArray{QJsonObject{{QStringLiteral("friendly_name"), QStringLiteral("Bo's")}}});
    ASSERT_EQ(others.size(), 1);

    Agent agent(host);
    ASSERT_TRUE(agent.start());

    // Signed out: options go without a cookie; everything else is refused before any request.
    const ipc::RpcResponse options = agent.request(QStringLiteral("cloudTransfers.options"));
    ASSERT_TRUE(options.valid);
    // Exactly one logged request is required first, so that the cookie check below has an entry to
    // look at and cannot pass over an empty log.
    ASSERT_EQ(route_count(host, "options"), 1);
    for (const QJsonValue &entry : host.service().cloud_log())
        EXPECT_FALSE(entry.toObject().value(u"cookie").toBool());
    expect_error(agent.request(QStringLiteral("cloudTransfers.list")), "authentication_required",
                 "Sign in to manage Cloud transfers.");

    agent.sign_in(host, QStringLiteral("ada"));
    // Taken after the sign-in, so that the missing session can no longer be the reason for a
    // refusal and only the id is judged.
    const qsizetype before = management_requests(host);
    // Four ids that must not pass: none at all, a real id in braces, the null UUID, and a number
    // instead of text. The braced one is a form QUuid itself would parse. An upper-case id is
    // accepted, as the read of ids[0] further down shows.
    for (const QJsonObject &params : {QJsonObject{}, QJsonObject{{QStringLiteral("transfer_id"), QStringLiteral("{") + ids[0] + u'}'}},
                                      QJsonObject{{QStringLiteral("transfer_id"), QStringLiteral("00000000-0000-0000-0000-000000000000")}},
                                      QJsonObject{{QStringLiteral("transfer_id"), 7}}}) {
        expect_error(agent.request(QStringLiteral("cloudTransfers.get"), params), "invalid_request",
                     "A transfer is required.");
    }
    EXPECT_EQ(management_requests(host), before);

    // The offer of a workspace the service does not let this account use says so, as a refusal
    // the window shows only while that workspace is open; any other failure stays generic.
    const ipc::RpcResponse refused_offer =
        agent.request(QStringLiteral("cloudTransfers.options"), {{QStringLiteral("workspace_id"), QStringLiteral("team-not-mine")}});
    expect_error(refused_offer, "cloud_transfer_forbidden", "Cloud transfers are not available to you in this workspace.");
    // Asking again would not change this answer, so it is not marked retryable, unlike the refusal
    // of another account's transfer below.
    EXPECT_FALSE(refused_offer.retryable);
    // The fault is queued for the path of the options request, so the service answers that with
    // status 500. The window must get the generic sentence and not the status.
    vorlen::devservice::DevFault broken;
    broken.status = 500;
    host.service().queue_fault(QStringLiteral("/api/v1/cloud-transfers/options"), broken);
    expect_error(agent.request(QStringLiteral("cloudTransfers.options")), "cloud_transfer_request_failed",
                 "Cloud transfer request failed. Try again.");

    // Two pages by cursor.
    ipc::RpcResponse page = agent.request(QStringLiteral("cloudTransfers.list"), {{QStringLiteral("limit"), 2}});
    ASSERT_TRUE(page.valid && page.ok) << page.error_message.toStdString();
    QJsonObject data = page.result.value(u"data").toObject();
    QJsonArray transfers = data.value(u"transfers").toArray();
    ASSERT_EQ(transfers.size(), 2);
    // With three transfers and a limit of 2 the first page holds two and must hand out a cursor;
    // the second page, asked for with that cursor, brings the remaining one.
    ASSERT_TRUE(data.value(u"cursor").isString());
    QStringList seen;
    for (const QJsonValue &t : transfers)
        seen << t.toObject().value(u"id").toString();
    page = agent.request(QStringLiteral("cloudTransfers.list"),
                         {{QStringLiteral("limit"), 2}, {QStringLiteral("cursor"), data.value(u"cursor")}});
    ASSERT_TRUE(page.valid && page.ok) << page.error_message.toStdString();
    for (const QJsonValue &t : page.result.value(u"data")[u"transfers"].toArray())
        seen << t.toObject().value(u"id").toString();
    // Both lists are sorted because the order of the pages is not under test. Comparing the full
    // lists still catches a transfer that is missing, one that appears on both pages, and one that
    // belongs to the other account.
    seen.sort();
    QStringList expected = ids;
    expected.sort();
    EXPECT_EQ(seen, expected);

    // One transfer: the allow-listed view, the name passed as data, unknown keys left out.
    const ipc::RpcResponse got = agent.request(QStringLiteral("cloudTransfers.get"), {{QStringLiteral("transfer_id"), ids[0].toUpper()}});
    ASSERT_TRUE(got.valid && got.ok) << got.error_message.toStdString();
    const QJsonObject transfer = got.result.value(u"data")[u"transfer"].toObject();
    // The request carried the id in upper case; the answer has it as the service seeded it.
    EXPECT_EQ(transfer.value(u"id").toString(), ids[0]);
    EXPECT_EQ(transfer.value(u"friendly_name").toString(), QStringLiteral("<b>Quarterly</b>"));
    EXPECT_FALSE(transfer.contains(u"internal_note"));
    // The view names the identifier "id", so the spelling used in request parameters must not turn
    // up in it.
    EXPECT_FALSE(transfer.contains(u"transfer_id"));

    // Another account's transfer, a refused name: the client's own sentence, retryable.
    const ipc::RpcResponse foreign = agent.request(QStringLiteral("cloudTransfers.get"), {{QStringLiteral("transfer_id"), others[0]}});
    EXPECT_EQ(foreign.error_code, QStringLiteral("cloud_transfer_request_failed"));
    // The code is the generic one, so the answer does not tell the window that the transfer exists
    // under another account.
    EXPECT_TRUE(foreign.retryable);
    EXPECT_FALSE(foreign.error_message.isEmpty());
    const ipc::RpcResponse empty_name = agent.request(QStringLiteral("cloudTransfers.rename"),
        {{QStringLiteral("transfer_id"), ids[1]}, {QStringLiteral("friendly_name"), QString()}});
    EXPECT_EQ(empty_name.error_code, QStringLiteral("cloud_transfer_request_failed"));

    const ipc::RpcResponse renamed = agent.request(QStringLiteral("cloudTransfers.rename"),
        {{QStringLiteral("transfer_id"), ids[1]}, {QStringLiteral("friendly_name"), QStringLiteral("Renamed")}});
    ASSERT_TRUE(renamed.valid && renamed.ok) << renamed.error_message.toStdString();
    // Read again instead of trusting the rename's own reply. The same answer supplies the creation
    // time from which the new expiry is worked out.
    const ipc::RpcResponse reread = agent.request(QStringLiteral("cloudTransfers.get"), {{QStringLiteral("transfer_id"), ids[1]}});
    EXPECT_EQ(reread.result.value(u"data")[u"transfer"][u"friendly_name"].toString(), QStringLiteral("Renamed"));

    // Expiry as decimal text and as a number reach the service as the same value.
    const qint64 created = reread.result.value(u"data")[u"transfer"][u"created_at"].toInteger();
    // Ten days after creation: 10 * 86400 adds 864000 seconds. The second transfer is used because
    // its funding is the one that allows an extension.
    const qint64 later = created + 10 * 86400;
    // The second pass asks for the expiry that the first has already set, and that must succeed
    // too. The read after the loop then shows one and the same value.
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
    // The reply to this list brings the new cookie, so this request alone proves little; the one
    // after it is the first that has to be sent with the new cookie.
    ASSERT_TRUE(agent.request(QStringLiteral("cloudTransfers.list")).ok);
    const ipc::RpcResponse after_rotation = agent.request(QStringLiteral("cloudTransfers.list"));
    EXPECT_TRUE(after_rotation.ok) << after_rotation.error_message.toStdString();

    // A sign-out while the service holds its reply: the late answer is stale.
    host.service().hold_cloud_reply(QStringLiteral("list"));
    // Counted before the request goes out, so that the loop below can tell this list from the
    // earlier ones.
    const qsizetype lists = route_count(host, "list");
    // Sent without waiting: the service keeps the reply back, and request() would sit here until
    // its deadline.
    const QString held = agent.send(QStringLiteral("cloudTransfers.list"));
    QDeadlineTimer deadline(kWaitMs);
    // The sign-out must fall between the service's receipt of the request and its answer, so the
    // test first waits until the log shows the request. Each short wait on the spy lets the event
    // loop run.
    while (route_count(host, "list") == lists && !deadline.hasExpired())
        agent.finished->wait(20);
    ASSERT_GT(route_count(host, "list"), lists);
    // This answer overtakes the held one, which works because wait_for() picks by id. Only then is
    // the held reply released, so it arrives for a session that is gone.
    ASSERT_TRUE(agent.request(QStringLiteral("auth.signOut")).ok);
    host.service().release_cloud();
    expect_error(agent.wait_for(held), "stale_session", "Cloud transfer request is no longer current.");
}

// Starts a cloud send of `size` random bytes in `folder`, paid by `funding`; its transfer id, empty
// when refused.
QString begin_cloud_send(vorlen::desktop::testing::RelayAgentProcess &sender, const QTemporaryDir &folder,
                         const QString &name, qint64 size, const QString &funding)
{
    // Writes the file, asks the agent to send it, and finds the new transfer by comparing the
    // agent's stored rows before and after. It returns once the send is accepted, not once it is
    // uploaded, so callers can step in while it runs.
    const QString path = folder.filePath(name);
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return {};
    QByteArray bytes(size, Qt::Uninitialized);
    // The fixed seed gives the same bytes on each run. The range is filled in 32-bit words, so
    // size must be a multiple of 4, or the last bytes stay uninitialised: 4096 bytes make 1024
    // words, 33 MiB make 8650752.
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    out.write(bytes);
    out.close();
    // Read after the file is closed, so the size and the modification time sent to the agent are
    // those of the finished file.
    const QFileInfo info(path);
    // An agent may already hold earlier sends, so the known queue ids are noted and the new parent
    // row is the one not among them.
    QStringList before;
    for (const auto &row : sender.stored_relay_rows())
        before << row.queue_id;
    const ipc::RpcResponse sent = sender.request(
        QStringLiteral("relay.beginSend"),
        {{QStringLiteral("files"),
          QJsonArray{QJsonObject{{QStringLiteral("local_path"), path},
                                 {QStringLiteral("display_name"), name},
                                 {QStringLiteral("size"), info.size()},
                                 {QStringLiteral("last_modified_ms"), info.lastModified().toMSecsSinceEpoch()}}}},
         {QStringLiteral("workspace_id"), QStringLiteral("private")},
         {QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")},
         {QStringLiteral("funding"), funding},
         {QStringLiteral("cloud_policy_accepted"), true},
         {QStringLiteral("friendly_name"), name}});
    // Three separate checks: an answer came, the call was accepted, and the relay result itself
    // says ok. A refusal can show in the last alone, so the whole result is printed.
    EXPECT_TRUE(sent.valid && sent.ok && sent.result.value(u"ok").toBool())
        << QJsonDocument(sent.result).toJson().toStdString();
    for (const auto &row : sender.stored_relay_rows())
        if (!before.contains(row.queue_id) && row.queue_id.startsWith(QStringLiteral("relay:cloud-parent:")))
            return row.transfer_id;
    return {};
}

// The sending agent of these tests, signed in as "sam" with confirmed uploads offered.
struct ManagingSender
{
    // The account and its options are set on the service before the agent starts and signs in. A
    // constructor cannot use the ASSERT macros, so the outcome is kept in started, which each test
    // must check first.
    explicit ManagingSender(DevServiceHost &host, const QString &profile)
        : agent(profile, vorlen::desktop::testing::RelayAgentProcess::service_config(host.service()))
    {
        vorlen::devservice::DevAccount account;
        account.username = QStringLiteral("sam");
        account.email = QStringLiteral("sam@example.test");
        account.password = kPassword;
        host.service().add_account(account);
        host.service().set_cloud_options(
            account.username,
            QJsonObject{{QStringLiteral("upload_processing_modes"), QJsonArray{QStringLiteral("confirmed_v1")}}});
        QString error;
        // The sign-in is tried only when the start succeeded, so error holds the text of the step
        // that failed.
        started = agent.start(&error) && agent.sign_in(host.service(), account.username, kPassword, &error);
        EXPECT_TRUE(started) << error.toStdString();
        // Asks for a forced refresh of the product context for the workspace the sends name. The
        // sender counts as started only if this succeeds as well.
        const ipc::RpcResponse limits = agent.request(
            QStringLiteral("relay.refreshProductContext"),
            {{QStringLiteral("expected_workspace_id"), QStringLiteral("private")}, {QStringLiteral("force"), true}});
        started = started && limits.valid && limits.ok;
    }
    // Reads the stored rows anew on each call and returns a copy. A value kept from before a
    // revoke does not change, so call it again to see the new state. Empty when there is no parent
    // row for the transfer.
    std::optional<vorlen::desktop::DesktopTransferQueueRecord> parent(const QString &transfer_id) const
    {
        for (const auto &row : agent.stored_relay_rows())
            if (row.transfer_id == transfer_id && row.queue_id.startsWith(QStringLiteral("relay:cloud-parent:")))
                return row;
        return std::nullopt;
    }

    vorlen::desktop::testing::RelayAgentProcess agent;
    QTemporaryDir files;
    bool started = false;
};

// Transfers the agents made themselves, managed from the sending agent: each listed; a rename and
// an extended expiry (of a transfer the subscription pays for) seen in the next list, a free one
// not extended; a revoke refuses the receiving agent's next look-up and its download's next
// segment at once, and the sender's saved link stays listed until it is forgotten.
TEST(AgentCloudTransferManagementProcess, TheAgentsOwnTransfersAreRenamedExtendedAndRevokedAtOnce)
{
    using vorlen::desktop::testing::RelayAgentProcess;
    using State = vorlen::desktop::DesktopTransferQueueState;
    DevServiceHost host;
    ASSERT_TRUE(host.started());
    ManagingSender managing(host, QStringLiteral("cloud-managed-sender"));
    ASSERT_TRUE(managing.started);
    RelayAgentProcess &sender = managing.agent;
    const QTemporaryDir &files = managing.files;
    RelayAgentProcess receiver(QStringLiteral("cloud-managed-receiver"),
                               RelayAgentProcess::service_config(host.service()));
    QString error;
    ASSERT_TRUE(receiver.start(&error)) << error.toStdString();
    // A send of `size` random bytes paid by `funding`; its transfer id and link once sealed.
    const auto send = [&](const QString &name, qint64 size, const QString &funding) -> std::pair<QString, QString> {
        const QString transfer_id = begin_cloud_send(sender, files, name, size, funding);
        QString link;
        // Done when the parent row is completed and the window's list shows a share link,
        // whichever comes last. The lambda returns a value and so cannot use ASSERT; the ids are
        // checked after both sends instead.
        EXPECT_TRUE(sender.wait_for([&] {
            for (const auto &row : sender.stored_relay_rows())
                if (row.transfer_id == transfer_id && row.queue_id.startsWith(QStringLiteral("relay:cloud-parent:"))
                    && row.state != State::completed)
                    return false;
            for (const QJsonValue &transfer : sender.transfers())
                if (transfer[u"queue_id"].toString().endsWith(transfer_id))
                    link = transfer[u"share_url"].toString();
            return !link.isEmpty();
        }, 90000)) << name.toStdString();
        return {transfer_id, link};
    };
    const auto [free_id, free_link] = send(QStringLiteral("free.bin"), 4096, QStringLiteral("free_account"));
    // Two segments, so a download can be caught between them.
    const auto [paid_id, paid_link] = send(QStringLiteral("paid.bin"), 33 * 1024 * 1024, QStringLiteral("relay_subscription"));
    ASSERT_FALSE(free_id.isEmpty());
    ASSERT_FALSE(paid_id.isEmpty());

    const auto listed = [&] {
        // Keyed by id, so that the checks do not depend on the order of the list. Each call asks
        // the agent again, which is how a change is shown to have reached the service.
        std::map<QString, QJsonObject> by_id;
        const ipc::RpcResponse page = sender.request(QStringLiteral("cloudTransfers.list"));
        EXPECT_TRUE(page.valid && page.ok) << page.error_message.toStdString();
        for (const QJsonValue &t : page.result.value(u"data")[u"transfers"].toArray())
            by_id[t[u"id"].toString()] = t.toObject();
        return by_id;
    };
    auto now = listed();
    // Checked before the map is indexed, because operator[] would quietly add an empty object for
    // an id that is not there.
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[free_id].value(u"friendly_name").toString(), QStringLiteral("free.bin"));
    EXPECT_EQ(now[paid_id].value(u"friendly_name").toString(), QStringLiteral("paid.bin"));

    const ipc::RpcResponse renamed = sender.request(
        QStringLiteral("cloudTransfers.rename"),
        {{QStringLiteral("transfer_id"), free_id}, {QStringLiteral("friendly_name"), QStringLiteral("Holiday, renamed")}});
    ASSERT_TRUE(renamed.valid && renamed.ok) << renamed.error_message.toStdString();
    // Five days, 432000 seconds, past the present expiry. The later comparison with this exact
    // value therefore cannot pass on the old one.
    const qint64 later = now[paid_id].value(u"expires_at").toInteger() + 5 * 86400;
    const ipc::RpcResponse extended = sender.request(
        QStringLiteral("cloudTransfers.extendExpiry"),
        {{QStringLiteral("transfer_id"), paid_id}, {QStringLiteral("expires_at"), later}});
    ASSERT_TRUE(extended.valid && extended.ok) << extended.error_message.toStdString();
    // Kept aside because now is replaced by a fresh list below; the refused extension must leave
    // exactly this value.
    const qint64 free_expiry = now[free_id].value(u"expires_at").toInteger();
    const ipc::RpcResponse refused = sender.request(
        QStringLiteral("cloudTransfers.extendExpiry"),
        {{QStringLiteral("transfer_id"), free_id}, {QStringLiteral("expires_at"), free_expiry + 86400}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error_code, QStringLiteral("cloud_transfer_request_failed"));
    now = listed();
    EXPECT_EQ(now[free_id].value(u"friendly_name").toString(), QStringLiteral("Holiday, renamed"));
    EXPECT_EQ(now[paid_id].value(u"expires_at").toInteger(), later);
    EXPECT_EQ(now[free_id].value(u"expires_at").toInteger(), free_expiry);

    // The receiver's download of the paid transfer is held after its first segment, then paused
    // there by its user.
    const auto dev_post = [&host](const QString &route, const QJsonObject &body) {
        // Posts to the service's own control route over HTTP and runs a local event loop until the
        // reply is finished. When no HTTP answer comes the status attribute is empty and the
        // result is 0, which the comparison with 200 catches.
        QNetworkAccessManager network;
        QNetworkRequest request(host.base_url().resolved(QUrl(QStringLiteral("/__dev/cloud/") + route)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QNetworkReply *reply = network.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        reply->deleteLater();
        return status;
    };
    // Set before the download starts. The file has two segments, so a stop after the first leaves
    // one committed and one still to fetch, a state the test could not hit reliably by timing.
    ASSERT_EQ(dev_post(QStringLiteral("hold"), {{QStringLiteral("transfer_id"), paid_id},
                                                {QStringLiteral("direction"), QStringLiteral("download")},
                                                {QStringLiteral("after_segments"), 1}}),
              200);
    QTemporaryDir into;
    const ipc::RpcResponse received = receiver.request(
        QStringLiteral("relay.beginReceive"),
        {{QStringLiteral("download_link"), paid_link}, {QStringLiteral("output_path"), into.path()}});
    ASSERT_TRUE(received.valid && received.ok && received.result.value(u"ok").toBool())
        << received.result.value(u"relay")[u"receive_error"].toString().toStdString();
    const QString parent_queue_id = QStringLiteral("relay:cloud-receive-parent:") + paid_id;
    // Named in the capture: clang 14 cannot capture a structured binding.
    const auto file_row = [&, &paid_id = paid_id] {
        // The file's row shares the transfer id as its batch id, and the parent's row is ruled out
        // by its queue id.
        for (const auto &row : receiver.stored_relay_rows())
            if (row.batch_id == paid_id && row.queue_id != parent_queue_id)
                return row;
        return vorlen::desktop::DesktopTransferQueueRecord{};
    };
    const auto committed = [&] {
        // Until the row exists its payload is empty, which parses to an empty object and reads as
        // 0, so the poll below simply goes on until one segment is committed.
        return QJsonDocument::fromJson(file_row().payload_json.toUtf8())
            .object()[u"cloud"][u"next_committed_segment"].toInteger();
    };
    ASSERT_TRUE(receiver.wait_for([&] { return committed() == 1; }, 90000));
    const ipc::RpcResponse paused = receiver.request(QStringLiteral("transferQueue.pause"),
                                                     {{QStringLiteral("queue_id"), parent_queue_id}});
    ASSERT_TRUE(paused.valid && paused.ok && paused.result.value(u"ok").toBool());
    // Released only after the pause has been accepted. The other way round the second segment
    // could be fetched before the revoke, and nothing would be left to refuse.
    ASSERT_EQ(dev_post(QStringLiteral("release"), {}), 200);

    const ipc::RpcResponse revoked = sender.request(QStringLiteral("cloudTransfers.revoke"),
                                                    {{QStringLiteral("transfer_id"), paid_id}});
    ASSERT_TRUE(revoked.valid && revoked.ok) << revoked.error_message.toStdString();
    // Looks at the service's own record and not just at the agent's reply. The same value is
    // expected in the last test once an owed revocation has been delivered.
    EXPECT_EQ(host.service().cloud_transfer(paid_id)[u"record"][u"delivery_state"].toInt(), 5);
    // At once: a new look-up of the link is refused with its text.
    ASSERT_NO_FATAL_FAILURE(expect_look_up_refused(receiver, paid_link));
    // Resumed, the download asks the service again and is refused: it stops where it was, its
    // second segment never fetched and nothing placed.
    const auto logged = [&, &paid_id = paid_id](const char *route) {
        int n = 0;
        for (const QJsonValue &entry : host.service().cloud_log(paid_id))
            n += entry[u"route"].toString() == QLatin1String(route);
        return n;
    };
    // Both baselines are taken after the revoke and the look-up, so that any growth in the log
    // comes from the resumed download.
    const int gets_before = logged("object_get");
    const int logged_before = int(host.service().cloud_log(paid_id).size());
    const ipc::RpcResponse resumed = receiver.request(QStringLiteral("transferQueue.resume"),
                                                      {{QStringLiteral("queue_id"), parent_queue_id}});
    ASSERT_TRUE(resumed.valid && resumed.ok && resumed.result.value(u"ok").toBool());
    // Declared outside the poll so that the failure message can print the last state seen.
    vorlen::desktop::DesktopTransferQueueRecord stopped;
    ASSERT_TRUE(receiver.wait_for([&] {
        for (const auto &row : receiver.stored_relay_rows())
            if (row.queue_id == parent_queue_id)
                stopped = row;
        // The row was already paused by the user before, so the state alone proves nothing. A
        // cleared user_paused together with an error text shows that the download was resumed and
        // then stopped by the refusal.
        return stopped.state == State::paused && !stopped.user_paused && !stopped.safe_error_message.isEmpty();
    }, 60000)) << int(stopped.state) << " " << stopped.safe_error_message.toStdString();
    EXPECT_EQ(stopped.safe_error_message, QStringLiteral("Cloud recipient route changed its authenticated descriptor."));
    EXPECT_GT(int(host.service().cloud_log(paid_id).size()), logged_before); // it did ask
    EXPECT_EQ(logged("object_get"), gets_before);
    // The first segment stays committed and the count does not move on; with the unchanged number
    // of object requests above, this shows that the second was not fetched.
    EXPECT_EQ(committed(), 1);
    EXPECT_NE(file_row().state, State::completed);
    EXPECT_FALSE(QFileInfo::exists(QDir(into.path()).filePath(QStringLiteral("paid.bin"))));

    // The sender keeps the revoked send's link until it is forgotten.
    const ipc::RpcResponse links = sender.request(QStringLiteral("cloudLinks.list"));
    ASSERT_TRUE(links.valid && links.ok);
    QStringList ids;
    for (const QJsonValue &link : links.result.value(u"links").toArray()) {
        ids << link[u"id"].toString();
        EXPECT_TRUE(link[u"can_forget"].toBool());
    }
    // Compared in order: the links come in the order in which the two sends were made, and the
    // revoke has neither removed nor moved the second.
    EXPECT_EQ(ids, (QStringList{free_id, paid_id}));
    const ipc::RpcResponse forgot = sender.request(QStringLiteral("cloudLinks.forget"),
                                                   {{QStringLiteral("transfer_ids"), QJsonArray{paid_id}}});
    ASSERT_TRUE(forgot.valid && forgot.ok) << forgot.error_code.toStdString();
    // The reply to a forget carries the links that remain, so no further list request is needed.
    ASSERT_EQ(forgot.result.value(u"links").toArray().size(), 1);
    EXPECT_EQ(forgot.result.value(u"links")[0][u"id"].toString(), free_id);
    for (RelayAgentProcess *agent : {&sender, &receiver})
        EXPECT_TRUE(agent->stop(&error)) << error.toStdString();
}

bool revoke_pending(const vorlen::desktop::DesktopTransferQueueRecord &row)
{
    // Text that does not parse and a missing key both read as false, so false means that no
    // revocation is marked as owed. Callers check that the row exists first.
    return QJsonDocument::fromJson(row.payload_json.toUtf8()).object().value(u"cloud_revoke_pending").toBool();
}

// The files of a send, its parent left out.
std::vector<vorlen::desktop::DesktopTransferQueueRecord> file_rows(
    const vorlen::desktop::testing::RelayAgentProcess &agent, const QString &transfer_id)
{
    // Meant for a sending agent: only the sender's parent prefix is filtered out. A receiving
    // agent's parent row has another prefix and would be returned among the files.
    std::vector<vorlen::desktop::DesktopTransferQueueRecord> rows;
    for (const auto &row : agent.stored_relay_rows())
        if (row.batch_id == transfer_id && !row.queue_id.startsWith(QStringLiteral("relay:cloud-parent:")))
            rows.push_back(row);
    return rows;
}

// Regression: a send revoked from the management list while it still went up kept running (and
// its link in use) until its user cancelled it. The service has ended it: parent and files end
// cancelled before the window hears of the revoke, nothing asks for a segment again, the
// receiver's next look-up is refused, no staging is left, and the saved link stays listed until it
// is forgotten, as a cancelled send's; forgotten, no secret of the send is left.
TEST(AgentCloudTransferManagementProcess, ASendRevokedWhileItUploadsEndsAtOnceAndLeavesNothingBehind)
{
    using vorlen::desktop::testing::RelayAgentProcess;
    using State = vorlen::desktop::DesktopTransferQueueState;
    DevServiceHost host;
    ASSERT_TRUE(host.started());
    ManagingSender managing(host, QStringLiteral("cloud-managed-running"));
    ASSERT_TRUE(managing.started);
    auto &sender = managing.agent;
    RelayAgentProcess receiver(QStringLiteral("cloud-managed-running-receiver"),
                               RelayAgentProcess::service_config(host.service()));
    QString error;
    ASSERT_TRUE(receiver.start(&error)) << error.toStdString();
    // Its first segment grants are asked for and held: the upload is under way.
    host.service().hold_cloud(QStringLiteral("authorize"));
    const QString transfer_id = begin_cloud_send(sender, managing.files, QStringLiteral("running.bin"),
                                                 33 * 1024 * 1024, QStringLiteral("relay_subscription"));
    ASSERT_FALSE(transfer_id.isEmpty());
    const auto logged = [&](const char *route) { return transfer_route_count(host, transfer_id, route); };
    // A logged request shows that the upload has reached the service, while the hold keeps it from
    // getting any further. On failure the transfer's log is printed.
    ASSERT_TRUE(sender.wait_for([&] { return logged("authorize") > 0; }, 60000))
        << QJsonDocument(host.service().cloud_log(transfer_id)).toJson().toStdString();
    // The saved link of the admitted send, as the window lists it.
    const ipc::RpcResponse saved = sender.request(QStringLiteral("cloudLinks.list"));
    ASSERT_TRUE(saved.valid && saved.ok);
    ASSERT_EQ(saved.result.value(u"links").toArray().size(), 1);
    // Taken from the saved links, since the upload is not finished. It is needed later for the
    // receiver's look-up.
    const QString link = saved.result.value(u"links")[0][u"share_url"].toString();
    ASSERT_FALSE(link.isEmpty());
    const QString parent_queue_id = managing.parent(transfer_id)->queue_id;
    // Together with the next check this keeps the later ones honest: the send was not cancelled
    // beforehand, and there are file rows for the loop over them to examine.
    ASSERT_NE(managing.parent(transfer_id)->state, State::cancelled);
    ASSERT_FALSE(file_rows(sender, transfer_id).empty());

    const ipc::RpcResponse revoked = sender.request(QStringLiteral("cloudTransfers.revoke"),
                                                    {{QStringLiteral("transfer_id"), transfer_id}});
    ASSERT_TRUE(revoked.valid && revoked.ok) << revoked.error_message.toStdString();
    // Already ended when the reply came: no scheduler pass in between.
    const auto parent = managing.parent(transfer_id);
    // Read straight after the reply, without wait_for(). Polling here would also accept an agent
    // that ends the send some time later.
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->state, State::cancelled);
    EXPECT_EQ(parent->safe_error_message, QStringLiteral("This Cloud transfer was revoked."));
    EXPECT_FALSE(revoke_pending(*parent)) << "the service ended it: nothing is owed";
    for (const auto &row : file_rows(sender, transfer_id))
        EXPECT_EQ(row.state, State::cancelled) << row.queue_id.toStdString();
    EXPECT_EQ(logged("revoke"), 1);
    // The number of grants asked for up to the revoke. It is compared again after the release and
    // after the forget, so a late request for a segment would show.
    const int grants_asked = logged("authorize");
    ASSERT_NO_FATAL_FAILURE(expect_look_up_refused(receiver, link));

    // The held grants are answered now; the ended files keep no staging, and the window's row
    // reads cancelled.
    host.service().release_cloud();
    ASSERT_TRUE(sender.wait_for([&] {
        const auto row = sender.queue_row(parent_queue_id);
        if (!row || (*row)[u"state"].toString() != QStringLiteral("cancelled"))
            return false;
        // The agent's database is opened anew on each poll, beside the running agent. A failed
        // open counts as not yet and is tried again, not as an error.
        vorlen::desktop::SqliteDesktopStateStore store(sender.state_database_path());
        if (!store.open())
            return false;
        for (const auto &file : file_rows(sender, transfer_id))
            if (store.cloud_upload_staging(file.queue_id, -1))
                return false;
        return true;
    }, 60000));
    EXPECT_EQ(logged("authorize"), grants_asked) << "no segment is asked for after the revoke";
    // No file data was stored and the transfer was not sealed, although the held grants have now
    // been answered.
    EXPECT_EQ(logged("object_put"), 0);
    EXPECT_EQ(logged("seal"), 0);
    EXPECT_EQ(logged("revoke"), 1);

    // The link may be forgotten once the ended files' transfers have gone quiet, which can come
    // a moment after their rows and staging.
    ipc::RpcResponse links;
    ASSERT_TRUE(sender.wait_for([&] {
        // Assigned to the outer variable, so the answer that met the condition is also the one
        // checked below.
        links = sender.request(QStringLiteral("cloudLinks.list"));
        return links.valid && links.ok && links.result.value(u"links").toArray().size() == 1
            && links.result.value(u"links")[0][u"can_forget"].toBool();
    }, 60000));
    EXPECT_EQ(links.result.value(u"links")[0][u"local_state"].toString(), QStringLiteral("cancelled"));
    const ipc::RpcResponse forgot = sender.request(QStringLiteral("cloudLinks.forget"),
                                                   {{QStringLiteral("transfer_ids"), QJsonArray{transfer_id}}});
    ASSERT_TRUE(forgot.valid && forgot.ok) << forgot.error_code.toStdString();
    EXPECT_TRUE(forgot.result.value(u"links").toArray().isEmpty());
    // Both kinds of key must be gone, and that may come after the reply to the forget, hence the
    // poll. On failure the keys still stored are listed; only their names are printed.
    ASSERT_TRUE(sender.wait_for([&] {
        return sender.secret_keys(QStringLiteral("vf_relay_bundle:")).isEmpty()
            && sender.secret_keys(QStringLiteral("cloud-context:")).isEmpty();
    })) << sender.secret_keys(QString()).join(u',').toStdString();
    EXPECT_EQ(logged("authorize"), grants_asked);
    for (RelayAgentProcess *agent : {&sender, &receiver})
        EXPECT_TRUE(agent->stop(&error)) << error.toStdString();
}

// A revoke the service answers otherwise: 404 (already gone) ends the send as revoked; 401 (the
// session ended) ends it with its revocation owed until the next sign-in; 409 changes nothing
// and the send goes on to completion.
TEST(AgentCloudTransferManagementProcess, ARevokeEndsTheSendOnlyWhenTheServiceEndedItOrOwesIt)
{
    using State = vorlen::desktop::DesktopTransferQueueState;
    // One kind of answer to the revoke. The name goes into the trace, so a failure in the loop
    // tells which case it belongs to.
    struct Case
    {
        const char *name;
        int status; // of the revoke's answer; 401 ends the account's sessions instead
    };
    const Case cases[] = {{"already gone", 404}, {"signed out", 401}, {"conflict", 409}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own service and sender, so no session, fault or row is carried over.
        // The host is declared first and so outlives the agent that talks to it.
        DevServiceHost host;
        ASSERT_TRUE(host.started());
        ManagingSender managing(host, QStringLiteral("cloud-managed-refused"));
        ASSERT_TRUE(managing.started);
        auto &sender = managing.agent;
        // Held before the send begins, so that in each case the revoke meets an upload that is
        // under way and cannot have completed.
        host.service().hold_cloud(QStringLiteral("authorize"));
        const QString transfer_id = begin_cloud_send(sender, managing.files, QStringLiteral("refused.bin"), 4096,
                                                     QStringLiteral("free_account"));
        ASSERT_FALSE(transfer_id.isEmpty());
        const auto logged = [&](const char *route) { return transfer_route_count(host, transfer_id, route); };
        ASSERT_TRUE(sender.wait_for([&] { return logged("authorize") > 0; }));
        if (c.status == 401) {
            // Ends the session itself instead of faking the answer, so the agent really is signed
            // out when it revokes. At least one session must have ended, or the case would test
            // nothing.
            ASSERT_GE(host.service().end_sessions(QStringLiteral("sam")), 1);
        } else {
            // The fault is bound to the revoke route and to this transfer, so the upload's other
            // requests are answered as usual.
            vorlen::devservice::DevCloudFault refusal;
            refusal.route = QStringLiteral("revoke");
            refusal.transfer_id = transfer_id;
            refusal.fault.status = c.status;
            refusal.fault.body = R"({"error":"refused"})";
            host.service().add_cloud_fault(refusal);
        }
        const ipc::RpcResponse revoked = sender.request(QStringLiteral("cloudTransfers.revoke"),
                                                        {{QStringLiteral("transfer_id"), transfer_id}});
        ASSERT_TRUE(revoked.valid);
        EXPECT_FALSE(revoked.ok);
        // The window gets the same code in all three cases. What sets them apart is what the agent
        // did with the stored rows, which is checked next.
        EXPECT_EQ(revoked.error_code, QStringLiteral("cloud_transfer_request_failed"));
        const auto parent = managing.parent(transfer_id);
        ASSERT_TRUE(parent);
        if (c.status == 404) {
            EXPECT_EQ(parent->state, State::cancelled);
            EXPECT_EQ(parent->safe_error_message, QStringLiteral("This Cloud transfer was revoked."));
            EXPECT_FALSE(revoke_pending(*parent));
            EXPECT_EQ(logged("revoke"), 1);
        } else if (c.status == 401) {
            EXPECT_EQ(parent->state, State::cancelled);
            // The send is over for the user, but the service has not heard of it. The marker in
            // the payload keeps the debt until a sign-in makes the request possible.
            EXPECT_TRUE(revoke_pending(*parent));
            EXPECT_EQ(parent->safe_error_message, QStringLiteral("Cloud cancellation will retry after sign in."));
            // Signed in again, the owed revocation goes out and the marker goes.
            QString error;
            ASSERT_TRUE(sender.sign_in(host.service(), QStringLiteral("sam"), kPassword, &error))
                << error.toStdString();
            ASSERT_TRUE(sender.wait_for([&] { return !revoke_pending(*managing.parent(transfer_id)); }, 60000))
                << managing.parent(transfer_id)->safe_error_message.toStdString();
            // The marker could vanish without the request having worked, so the service's own
            // record is checked too. The parent must also stay cancelled and not be revived by the
            // sign-in.
            EXPECT_EQ(host.service().cloud_transfer(transfer_id)[u"record"][u"delivery_state"].toInt(), 5);
            EXPECT_EQ(managing.parent(transfer_id)->state, State::cancelled);
        } else {
            // A conflict leaves the transfer alive at the service, so the local send must neither
            // end nor be marked as owing a revocation.
            EXPECT_NE(parent->state, State::cancelled);
            EXPECT_FALSE(revoke_pending(*parent));
        }
        // One comparison serves all cases: for 404 and 401 each file must be cancelled, for 409
        // none may be. It runs before the release, so no file can have moved on by itself.
        for (const auto &row : file_rows(sender, transfer_id))
            EXPECT_EQ(row.state == State::cancelled, c.status != 409) << row.queue_id.toStdString();
        host.service().release_cloud();
        if (c.status == 409) {
            // With the grants released, the send that was refused its revoke has to run to its
            // end, which shows that the attempt left nothing in its way.
            ASSERT_TRUE(sender.wait_for([&] { return managing.parent(transfer_id)->state == State::completed; },
                                        60000))
                << managing.parent(transfer_id)->safe_error_message.toStdString();
        }
        QString error;
        EXPECT_TRUE(sender.stop(&error)) << error.toStdString();
    }
}

} // namespace agent_cloud_transfer_management_process_test
