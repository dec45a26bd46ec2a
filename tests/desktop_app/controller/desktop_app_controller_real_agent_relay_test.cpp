// The window's relay send and receive preparation against the real agent, in a throw-away
// keyring, and the devservice over real sockets: the workspace's limits, Begin Transfer, the
// new row with its link and queue row, the receive lookup of that link, cancel and clear, a
// file changed after staging, and a send beyond the plan's cap through a Dero Zaru.

#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app_controller_test_access.h"

#include "desktop_app/models/transfer_queue_list_model.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "devservice/core/dev_service_host.h"
#include "native_client/serialized_http_client.h"
#include "support/relay_agent_process.h"
#include "support/wait_until.h"

#include <QClipboard>
#include <QDateTime>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace desktop_app_controller_real_agent_relay_test {

using vf::test_support::wait_until;
using vorlen::desktop::testing::RelayAgentProcess;

// The limit in milliseconds for a single wait or HTTP call, not for a whole test. A wait ends as
// soon as its condition holds, so a long limit costs time only when something fails.
constexpr int kWaitMs = 30000;
constexpr qint64 kMiB = 1024 * 1024;
const QString kUser = QStringLiteral("sam");
const QString kPassword = QStringLiteral("correct horse battery");
// Requests to this route are counted to learn how often the workspace limits were read. Tests
// compare with a count taken earlier, because signing in already causes reads.
const QString kEntitlements = QStringLiteral("/api/v1/get-user-entitlements");
// A request here means that a pass is being reserved, so the count tells whether one was touched
// before the user confirmed.
const QString kCreatePass = QStringLiteral("/api/v1/create-fp-auth-code");

// One model row as role name → value.
QVariantMap row_at(const QAbstractItemModel &model, int row)
{
    // The model's own role names become the keys, so a test reads a row by the same names a view
    // would bind to.
    const QHash<int, QByteArray> names = model.roleNames();
    QVariantMap map;
    for (auto it = names.constBegin(); it != names.constEnd(); ++it)
        map.insert(QString::fromLatin1(it.value()), model.index(row, 0).data(it.key()));
    return map;
}

// The first row whose `role` holds `value`.
std::optional<QVariantMap> row_where(
    const QAbstractItemModel &model, const QByteArray &role, const QVariant &value)
{
    const QHash<int, QByteArray> names = model.roleNames();
    // Looks the role's number up by its name. An unknown name gives -1, for which a model normally
    // has no data, so the search then ends without a match instead of failing.
    const int key = names.key(role, -1);
    for (int row = 0; row < model.rowCount(); ++row) {
        if (model.index(row, 0).data(key) == value)
            return row_at(model, row);
    }
    return std::nullopt;
}

// The devservice, the real agent pointed at it and the controller on that agent, signed in
// through the controller with the plan limits and passes set at the service beforehand.
class RealAgentRelay : public ::testing::Test
{
protected:
    // Starts just the service and its account. The agent and the controller wait for
    // start_signed_in(), so that a test can first set the plan and passes that the first read of
    // the limits should find.
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        ASSERT_TRUE(files.isValid());
        vorlen::devservice::DevAccount account;
        account.username = kUser;
        account.email = kUser + QStringLiteral("@example.test");
        account.password = kPassword;
        host.service().add_account(account);
    }

    // The controller goes first, while the agent it talks to is still running. The agent is then
    // stopped explicitly so that a failed stop is reported; it is null when a test ended before
    // starting one.
    void TearDown() override
    {
        controller.reset();
        if (agent) {
            QString error;
            EXPECT_TRUE(agent->stop(&error)) << error.toStdString();
        }
    }

    // Through the service's own control route, as a script would set them.
    void post_control(const QString &path, const QJsonObject &body)
    {
        vorlen::native::SerializedHttpClient http;
        QNetworkRequest request(host.base_url().resolved(QUrl(path)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        const auto reply = http.post(
            request, QJsonDocument(body).toJson(QJsonDocument::Compact), kWaitMs, -1);
        // A failed ASSERT leaves only this helper, not the test that called it. Callers that must
        // not go on wrap such helpers in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(reply.http_status, 200) << reply.body.toStdString();
    }

    // Call this before start_signed_in(), since nothing here tells a running controller about the
    // new plan. The size is given in bytes and sent as decimal text: 5 * 1024 * kMiB goes out as
    // "5368709120".
    void set_plan(qint64 max_file_size)
    {
        post_control(QStringLiteral("/__dev/entitlements"),
            { { QStringLiteral("entitlements"),
                QJsonObject { { QStringLiteral("plan"), QStringLiteral("Pro") },
                    { QStringLiteral("max_file_size"), QString::number(max_file_size) },
                    { QStringLiteral("resume_enabled"), true },
                    { QStringLiteral("max_concurrent_relay_streams"), 4 } } } });
    }

    // The account's own settings route, as its settings page saves a switch.
    void store_file_names()
    {
        // Opens a session of its own for the account, apart from the one the controller gets
        // later, so the setting can be saved before the agent or the window exists.
        const QString cookie = host.service().open_session(kUser);
        ASSERT_FALSE(cookie.isEmpty());
        vorlen::native::SerializedHttpClient http;
        QNetworkRequest request(
            host.base_url().resolved(QUrl(QStringLiteral("/api/v1/save-user-account-settings"))));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        request.setRawHeader("Cookie", "vf_sid=" + cookie.toUtf8());
        const auto reply = http.post(request, R"({"store_file_names_enabled":true})", kWaitMs, -1);
        ASSERT_EQ(reply.http_status, 200) << reply.body.toStdString();
    }

    // Brings up the agent, the window's store and settings, and the controller, then signs in and
    // waits until the limits and the workspace have settled. Each step needs the one before it.
    // After it returns without a failure, a test can stage and begin a send at once.
    void start_signed_in(const QString &profile)
    {
        // Each test passes a profile name of its own, which keeps its agent's data apart from that
        // of the other tests.
        agent = std::make_unique<RelayAgentProcess>(
            profile, RelayAgentProcess::service_config(host.service()));
        QString error;
        ASSERT_TRUE(agent->start(&error)) << error.toStdString();
        // The store's name is derived from the agent's profile, so the window and the agent look
        // in the same place for their secrets.
        store = vorlen::desktop::make_platform_secure_store(
            vorlen::desktop::desktop_secure_store_service_name(agent->profile()), 5000);
        config = vorlen::desktop::DesktopConfig::production_defaults();
        // Both base addresses lead to the local service instead of the production defaults. It is
        // reached over plain HTTP, which is why allow_local_http is set below.
        config.bootstrap_app_base_url = host.base_url();
        config.bootstrap_api_base_url = host.base_url();
        config.allow_local_http = true;
        resolver = std::make_unique<vorlen::desktop::DesktopEndpointResolver>(config, nullptr);
        vorlen::desktop::DesktopAgentStartupResult startup;
        // Hands the controller the endpoint of the agent started above, marked as still starting.
        // The wait for "Agent ready" below then covers the connection.
        startup.endpoint = agent->fixture().endpoint();
        startup.start_pending = true;
        // state_store is null unless a test has opened it beforehand. The controller takes the raw
        // pointer here, so opening one later would have no effect on it.
        controller = std::make_unique<DesktopAppController>(
            resolver.get(), store.get(), host.base_url(), true, state_store.get(), nullptr, startup);
        access = std::make_unique<DesktopAppControllerTestAccess>(*controller);
        ASSERT_TRUE(wait_until(
            [&] { return controller->agentStatusText() == QLatin1String("Agent ready"); }, kWaitMs))
            << controller->agentErrorText().toStdString();

        // A client the service already trusts: no browser step.
        host.service().verify_next_desktop_challenge(host.service().regions().front());
        // The verification above applies to the next challenge, so it has to be arranged before
        // this call raises one.
        ASSERT_TRUE(controller->signIn(kUser, kPassword, true));
        ASSERT_TRUE(wait_until([&] { return controller->signedIn(); }, kWaitMs))
            << controller->authError().toStdString();
        // Being signed in is not enough to begin a send: the limits arrive separately, by way of
        // the agent.
        ASSERT_TRUE(wait_until([&] { return controller->relayProductContextReady(); }, kWaitMs))
            << controller->relayContextError().toStdString();
        // The teams refresh after sign-in settles the active workspace; a send begun before it
        // lands would be dropped as one of another workspace.
        ASSERT_TRUE(wait_until(
            [&] { return controller->activeWorkspaceId() == QLatin1String("private_workspace"); }, kWaitMs))
            << controller->teamsError().toStdString();
        // Waits a second time because the workspace settling in between can call for new limits.
        // The first success says nothing about the state after it.
        ASSERT_TRUE(wait_until([&] { return controller->relayProductContextReady(); }, kWaitMs))
            << controller->relayContextError().toStdString();
    }

    // Writes `size` bytes of filler and returns the path. The file object closes when the function
    // returns, so the content is complete on disk before a test stages it. A size of 0 gives an
    // empty file.
    QString write_file(const QString &name, qint64 size)
    {
        const QString path = files.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The block holds at most 1 MiB, so a large file needs no buffer of its own size. A file
        // of 2 MiB is written from the same block twice, and the last write is cut to what
        // remains.
        QByteArray block(static_cast<qsizetype>(std::min<qint64>(size, kMiB)), 'v');
        for (qint64 written = 0; written < size;)
            written += file.write(block.constData(), std::min<qint64>(block.size(), size - written));
        return path;
    }

    // Counts from the start of the service, not from the last call. Tests therefore keep an
    // earlier count and compare with it, as in limitReads + 1.
    [[nodiscard]] qsizetype requests_to(const QString &path)
    {
        return host.service().requests_to(path).size();
    }

    // Has the agent publish its whole snapshot to every client, the controller included, and
    // waits until the controller applied it.
    [[nodiscard]] bool controller_sees_a_new_snapshot()
    {
        // Subscribing makes the agent publish, and the answer carries the sequence number to wait
        // for. This gives a fixed point after which an old value still on screen is known to have
        // survived a publication.
        const vorlen::desktop::ipc::RpcResponse subscribed
            = agent->request(QStringLiteral("agent.subscribe"));
        // A missing number reads as 0, which the check below treats as a failure. Otherwise the
        // wait would be met at once by whatever the controller had already seen.
        const qint64 sequence = subscribed.result.value(u"sequence").toInteger();
        // Compares with >= because a later publication may have overtaken the one asked for. If
        // the subscription failed, the wait is skipped.
        return subscribed.ok && sequence > 0
            && wait_until([&] { return controller->agentLastSequence() >= sequence; }, kWaitMs);
    }

    // What the relay screen would show, for failure messages.
    std::string relay_state() const
    {
        return QStringLiteral("error \"%1\", context error \"%2\", loading %3, ready %4, busy %5, "
                              "staged %6, confirmation %7, rows %8")
            .arg(controller->relayError(), controller->relayContextError())
            .arg(controller->relayContextLoading())
            .arg(controller->relayProductContextReady())
            .arg(controller->relayBeginSendAdmissionBusy())
            .arg(controller->relayHasStagedFile())
            .arg(controller->relayFilePassConfirmationVisible())
            .arg(controller->relayVisibleTransferCount())
            .toStdString();
    }

    // The rows the window lists and the transfers the agent holds, for failure messages.
    std::string relay_rows_state()
    {
        // Puts three views of the same transfers side by side: the rows in the window, those in
        // the agent's store and those in its snapshot. A failure then shows where a row got lost.
        // The text is streamed into assertions, which evaluate it only when they fail, so a
        // passing test sends no extra request.
        QStringList shown;
        const QAbstractItemModel &model = relay_rows();
        for (int row = 0; row < model.rowCount(); ++row) {
            const QVariantMap map = row_at(model, row);
            shown.append(QStringLiteral("%1/%2/%3/%4")
                             .arg(map.value(QStringLiteral("direction")).toString(),
                                 map.value(QStringLiteral("state")).toString(),
                                 map.value(QStringLiteral("queueId")).toString(),
                                 map.value(QStringLiteral("transferId")).toString()));
        }
        const auto snapshot = agent->request(QStringLiteral("agent.snapshot"));
        const QJsonObject relay
            = snapshot.result.value(u"snapshot").toObject().value(u"relay").toObject();
        QStringList stored;
        for (const auto &record : agent->stored_relay_rows())
            stored.append(
                QStringLiteral("%1/%2/%3")
                    .arg(record.queue_id,
                        vorlen::desktop::desktop_transfer_queue_state_to_string(record.state),
                        record.safe_error_message));
        QStringList logged;
        for (const QString &line : agent->fixture().log_text().split(QLatin1Char('\n')))
            if (line.contains(QLatin1String("relay")))
                logged.append(line);
        // Prints at most the last 60 matching lines. With 100 lines it starts at 40; with 20 the
        // difference would be negative, so the start is held at 0.
        qWarning().noquote()
            << "agent relay log:\n"
            << logged.mid(std::max<qsizetype>(0, logged.size() - 60)).join(QLatin1Char('\n'));
        return relay_state() + ", stored [" + stored.join(QLatin1Char(' ')).toStdString()
            + "], shown [" + shown.join(QLatin1Char(' ')).toStdString() + "], agent "
            + QJsonDocument(relay).toJson(QJsonDocument::Compact).left(1500).toStdString();
    }

    // The paths the service was asked for, in order, for failure messages.
    std::string request_paths()
    {
        QStringList paths;
        for (const auto &request : host.service().requests())
            paths.append(request.path);
        return paths.join(QLatin1Char(' ')).toStdString();
    }

    // Gives the controller's list through the general model interface, as row_at() and row_where()
    // expect it. The controller must exist and the object must be an item model, since the
    // reference is taken straight from the cast.
    QAbstractItemModel &relay_rows() const
    {
        return *qobject_cast<QAbstractItemModel *>(controller->relayTransfers());
    }
    QAbstractItemModel &queue_rows() const
    {
        return *qobject_cast<QAbstractItemModel *>(controller->transferQueue());
    }

    // The order of the members is also the order of ownership: they are destroyed from the last to
    // the first, so the service outlives everything that talks to it. The controller's raw
    // pointers to the resolver and the stores stay valid until TearDown() has removed the
    // controller.
    vorlen::devservice::DevServiceHost host;
    QTemporaryDir files;
    std::unique_ptr<RelayAgentProcess> agent;
    std::unique_ptr<vorlen::desktop::SecureStore> store;
    vorlen::desktop::DesktopConfig config;
    std::unique_ptr<vorlen::desktop::DesktopEndpointResolver> resolver;
    // The window's own settings database, for the tests that need one.
    std::unique_ptr<vorlen::desktop::SqliteDesktopStateStore> state_store;
    std::unique_ptr<DesktopAppController> controller;
    std::unique_ptr<DesktopAppControllerTestAccess> access;
};

// Follows one transfer through its whole life in the window. The link, transfer id and queue id
// found early on are reused for the lookup, the cancel and the clearing, so the steps cannot be
// reordered.
TEST_F(RealAgentRelay, ASendWaitsForItsReceiverIsLookedUpByItsLinkAndIsCancelledAndCleared)
{
    // 5 * 1024 * 1 MiB is 5 GiB, which the policy text below must show as "5.00 GiB". The sent
    // file has 64 KiB, so the cap plays no part in this test.
    set_plan(5 * 1024 * kMiB);
    // The service keeps the file's name, so the receiver's lookup can offer it.
    ASSERT_NO_FATAL_FAILURE(store_file_names());
    ASSERT_NO_FATAL_FAILURE(start_signed_in(QStringLiteral("controller-relay-send")));
    EXPECT_TRUE(controller->relayStoreFileNamesEnabled());
    EXPECT_EQ(controller->relayTransferSizePolicyText(), QStringLiteral("Plan max 5.00 GiB"));
    EXPECT_EQ(controller->relayMaxFileSize(), 5 * 1024 * kMiB);

    const QString source = write_file(QStringLiteral("holiday notes.txt"), 64 * 1024);
    ASSERT_TRUE(controller->relayStageFile(QUrl::fromLocalFile(source)))
        << controller->relayError().toStdString();
    ASSERT_TRUE(controller->relayHasStagedFile());

    // The spies and the count are taken before the send begins, or an early signal or request
    // would be missed.
    QSignalSpy started(controller.get(), &DesktopAppController::relayTransferStarted);
    QSignalSpy focused(controller.get(), &DesktopAppController::relayTransferFocusRequested);
    const qsizetype limitReads = requests_to(kEntitlements);
    // True means that the request was taken up, not that a transfer exists. That is seen later
    // from the started and focus signals.
    ASSERT_TRUE(controller->relayBeginTransfer()) << controller->relayError().toStdString();
    // The limits are read again before anything is admitted.
    EXPECT_TRUE(controller->relayBeginSendAdmissionBusy());
    EXPECT_TRUE(controller->relayContextLoading());
    ASSERT_TRUE(wait_until([&] { return !focused.isEmpty(); }, kWaitMs))
        << controller->relayError().toStdString();
    // Exactly one more read: the send neither relies on the limits it already had nor asks for
    // them twice.
    EXPECT_EQ(requests_to(kEntitlements), limitReads + 1);
    ASSERT_EQ(started.size(), 1);
    // The second argument is empty, so the row to follow comes from the focus signal and not from
    // this one.
    EXPECT_EQ(started.first(), QVariantList({ QStringLiteral("send"), QString() }));
    EXPECT_FALSE(controller->relayHasStagedFile());
    EXPECT_TRUE(controller->relayError().isEmpty());
    ASSERT_EQ(focused.size(), 1);
    const QString key = focused.first().at(0).toString();
    ASSERT_FALSE(key.isEmpty());

    // The focused row waits for its receiver with a link to copy, and has its queue row. A
    // single send carries no queue id of its own: its key is its direction and transfer id.
    std::optional<QVariantMap> row;
    // Builds the key again from each row and compares it with the one in the signal, for example
    // "send:" followed by the transfer id. It returns a copy, so a caller must ask again to see
    // later changes.
    const auto focused_row = [&] {
        for (int i = 0; i < relay_rows().rowCount(); ++i) {
            const QVariantMap candidate = row_at(relay_rows(), i);
            if (candidate.value(QStringLiteral("direction")).toString() + QLatin1Char(':')
                    + candidate.value(QStringLiteral("transferId")).toString()
                == key)
                return std::optional<QVariantMap>(candidate);
        }
        return std::optional<QVariantMap>();
    };
    ASSERT_TRUE(wait_until(
        [&] {
            // Stored outside the lambda so that the last row seen is available both to the failure
            // message and to the checks after the wait. The state and the link have to hold in the
            // same reading.
            row = focused_row();
            return row && row->value(QStringLiteral("canCopyShareUrl")).toBool()
                && row->value(QStringLiteral("stateText")) == QLatin1String("Waiting for receiver");
        },
        kWaitMs))
        << (row ? row->value(QStringLiteral("stateText")).toString().toStdString() : "no row");
    EXPECT_EQ(key, QStringLiteral("send:") + row->value(QStringLiteral("transferId")).toString());
    const QString id = row->value(QStringLiteral("transferId")).toString();
    const QString link = row->value(QStringLiteral("shareUrl")).toString();
    ASSERT_FALSE(link.isEmpty());
    EXPECT_EQ(controller->relayVisibleTransferCount(), 1);
    std::optional<QVariantMap> queued;
    // The queue row is waited for separately, because the relay list and the queue are two models
    // and one may be filled before the other.
    ASSERT_TRUE(wait_until(
        [&] { return (queued = row_where(queue_rows(), "transferId", id)).has_value(); }, kWaitMs));
    // Kept for after the cancel, when the row is looked up by its queue id.
    const QString queueId = queued->value(QStringLiteral("queueId")).toString();
    EXPECT_FALSE(queueId.isEmpty());
    EXPECT_EQ(controller->transferQueueCount(), 1);

    // Emptied first so that text left by something else cannot pass for the copied link.
    QGuiApplication::clipboard()->clear();
    ASSERT_TRUE(controller->relayCopyShareUrl(id)) << controller->relayError().toStdString();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), link);

    // A Cloud link the service does not know goes to the agent, whose refusal shows on the
    // receive line and outlives the agent's next publication of its own (empty) receive error.
    const QString cloud = host.base_url().toString() + QStringLiteral("/r/abc#cloud=v2");
    // True again only means that the lookup was started. The refusal arrives later, when the busy
    // flag drops.
    ASSERT_TRUE(controller->relayPrepareDownload(cloud));
    ASSERT_TRUE(wait_until([&] { return !controller->relayDownloadMetadataBusy(); }, kWaitMs));
    const QString refused = controller->relayReceiveError();
    EXPECT_FALSE(refused.isEmpty());
    EXPECT_FALSE(controller->relayDownloadPasswordRequested());
    ASSERT_TRUE(controller_sees_a_new_snapshot());
    // Compared after a snapshot that surely came later than the refusal, so this checks that the
    // text stayed and not merely that it had not been replaced yet.
    EXPECT_EQ(controller->relayReceiveError(), refused);

    // The same window prepares the receive of that link: the agent looks it up at the service.
    QSignalSpy save(controller.get(), &DesktopAppController::relayDownloadSaveRequested);
    ASSERT_TRUE(controller->relayPrepareDownload(link)) << controller->relayReceiveError().toStdString();
    // Stops on success and on an error alike, so a refused lookup fails at the next line with its
    // reason instead of running into the time limit.
    ASSERT_TRUE(wait_until([&] { return !save.isEmpty() || !controller->relayReceiveError().isEmpty(); },
        kWaitMs));
    ASSERT_EQ(save.size(), 1) << controller->relayReceiveError().toStdString();
    // Of the signal's arguments, the first is the link, the second the suggested place to save and
    // the fourth the file name. The name appears in both of the last two.
    EXPECT_EQ(save.first().at(0).toString(), link);
    EXPECT_EQ(save.first().at(3).toString(), QStringLiteral("holiday notes.txt"));
    EXPECT_EQ(save.first().at(1).toUrl().fileName(), QStringLiteral("holiday notes.txt"));
    EXPECT_FALSE(controller->relayDownloadMetadataBusy());

    // Cancelled from its row: the relay list lets it go and its queue row says so.
    ASSERT_TRUE(controller->relayCancelTransfer(id));
    ASSERT_TRUE(wait_until(
        [&] {
            // Both lists are read in one pass: the relay row must be gone while the queue row is
            // still there and marked as cancelled. Either change alone is not the end of the
            // cancel.
            queued = row_where(queue_rows(), "queueId", queueId);
            return !focused_row() && queued
                && queued->value(QStringLiteral("stateText")) == QLatin1String("Cancelled");
        },
        kWaitMs))
        << (queued ? queued->value(QStringLiteral("stateText")).toString().toStdString() : "no queue row");
    EXPECT_EQ(controller->relayVisibleTransferCount(), 0);
    EXPECT_TRUE(controller->transferQueueCanClearDone());

    // Clearing works here because the cancelled row counts as done, which the check just above
    // confirms.
    ASSERT_TRUE(controller->transferQueueClearCompleted());
    ASSERT_TRUE(wait_until([&] { return queue_rows().rowCount() == 0; }, kWaitMs));
    EXPECT_EQ(controller->transferQueueCount(), 0);
    // The window's list is already empty at this point. This checks the agent's own store too,
    // from which a leftover row could come back.
    EXPECT_TRUE(agent->wait_for([&] { return agent->stored_relay_rows().empty(); }, kWaitMs));
}

// A staged file is checked again when the send begins. The test changes the file in between and
// then looks for traces of a transfer in the window, the agent and the service.
TEST_F(RealAgentRelay, AFileTouchedAfterStagingIsRefusedAndNothingIsAdmitted)
{
    set_plan(5 * 1024 * kMiB);
    ASSERT_NO_FATAL_FAILURE(start_signed_in(QStringLiteral("controller-relay-touched")));
    const QString source = write_file(QStringLiteral("draft.txt"), 4096);
    ASSERT_TRUE(controller->relayStageFile(QUrl::fromLocalFile(source)));

    QFile touched(source);
    ASSERT_TRUE(touched.open(QIODevice::ReadWrite));
    // Moves the modification time back by an hour and leaves the content and size alone, so the
    // time by itself must be enough for the refusal. Qt needs the file to be open for this.
    ASSERT_TRUE(touched.setFileTime(
        touched.fileTime(QFileDevice::FileModificationTime).addSecs(-3600),
        QFileDevice::FileModificationTime));
    touched.close();

    QSignalSpy started(controller.get(), &DesktopAppController::relayTransferStarted);
    const qsizetype limitReads = requests_to(kEntitlements);
    ASSERT_TRUE(controller->relayBeginTransfer());
    // Ends on a refusal or on a start. If the send wrongly went ahead, the checks below would
    // report it instead of a timeout.
    ASSERT_TRUE(wait_until(
        [&] { return !controller->relayError().isEmpty() || !started.isEmpty(); }, kWaitMs))
        << relay_state();
    // The limits were read even though the send was refused, as on the way to a normal send.
    EXPECT_EQ(requests_to(kEntitlements), limitReads + 1);
    const QString refused = QStringLiteral("A selected file changed or is missing. Select the files "
                                           "again before beginning the transfer.");
    EXPECT_EQ(controller->relayError(), refused);
    // The agent's next publication, which repeats its own empty error, leaves the refusal shown.
    ASSERT_TRUE(controller_sees_a_new_snapshot());
    EXPECT_EQ(controller->relayError(), refused);
    EXPECT_FALSE(controller->relayBeginSendAdmissionBusy());
    EXPECT_TRUE(started.isEmpty());
    // The staging stays for the user to choose again; the agent admitted nothing.
    EXPECT_TRUE(controller->relayHasStagedFile());
    const vorlen::desktop::ipc::RpcResponse snapshot = agent->request(QStringLiteral("agent.snapshot"));
    ASSERT_TRUE(snapshot.valid && snapshot.ok);
    EXPECT_TRUE(agent->transfers().isEmpty());
    EXPECT_TRUE(agent->queue_rows().isEmpty());
    EXPECT_TRUE(agent->stored_relay_rows().empty());
    EXPECT_EQ(controller->transferQueueCount(), 0);
    // The window and the agent could be empty and the service still have been asked for a session,
    // so its request log is checked as well.
    EXPECT_TRUE(host.service().requests_to(QStringLiteral("/api/v1/create-transfer-session")).isEmpty());
}

// The plan allows 1 MiB, the pass 4 MiB and the file has 2 MiB, so the send is possible only with
// the pass. The test checks what is asked, when the pass is reserved and how often the limits are
// read.
TEST_F(RealAgentRelay, ASendBeyondThePlanCapIsConfirmedWithItsPassAndRefreshesTheLimits)
{
    set_plan(kMiB);
    // The list of passes is handed over as finished JSON text. The pass size is decimal text as
    // well: 4 * kMiB becomes "4194304".
    post_control(QStringLiteral("/__dev/file-passes"),
        { { QStringLiteral("body"),
            QStringLiteral(R"([{"dero_zaru_id":"20","tier":"T2","max_file_size_raw_decimal":"%1"}])")
                .arg(4 * kMiB) } });
    ASSERT_NO_FATAL_FAILURE(start_signed_in(QStringLiteral("controller-relay-pass")));
    EXPECT_EQ(controller->relayTransferSizePolicyText(), QStringLiteral("Plan max 1.00 MiB"));

    const QString source = write_file(QStringLiteral("film.bin"), 2 * kMiB);
    ASSERT_TRUE(controller->relayStageFile(QUrl::fromLocalFile(source)));
    // Cloud Dero Zarues are offered: the first attempt turns itself into a Cloud send on the
    // pass and asks for the policy. The user picks Live Zazuv instead and begins again.
    ASSERT_TRUE(wait_until([&] { return controller->relayCloudFilePassAvailable(); }, kWaitMs))
        << relay_state();
    ASSERT_TRUE(controller->relayBeginTransfer());
    ASSERT_TRUE(wait_until(
        [&] { return controller->relayTransportMode() == QLatin1String("cloud_backed"); }, kWaitMs))
        << relay_state();
    EXPECT_EQ(controller->relayCloudFunding(), QStringLiteral("dero_zaru"));
    EXPECT_FALSE(controller->relayCloudPolicyConfirmationId().isEmpty());
    EXPECT_FALSE(controller->relayFilePassConfirmationVisible());
    // The first attempt left a policy question open and the mode set to Cloud. Both must be undone
    // before the second attempt can ask for the pass instead.
    controller->dismissRelayCloudPolicy();
    controller->setRelayTransportMode(QStringLiteral("live"));
    // Counted only now, so that reads caused by the first attempt do not enter the sums below.
    const qsizetype limitReads = requests_to(kEntitlements);
    ASSERT_TRUE(controller->relayBeginTransfer());
    ASSERT_TRUE(wait_until([&] { return controller->relayFilePassConfirmationVisible(); }, kWaitMs))
        << relay_state();
    EXPECT_EQ(requests_to(kEntitlements), limitReads + 1);
    EXPECT_EQ(controller->relayPendingFilePassTier(), QStringLiteral("T2"));
    EXPECT_EQ(controller->relayPendingFilePassMaxFileSizeText(), QStringLiteral("4.00 MiB"));
    // Showing the confirmation must not use the pass. The reservation is made only after the user
    // agrees.
    EXPECT_EQ(requests_to(kCreatePass), 0);

    QSignalSpy started(controller.get(), &DesktopAppController::relayTransferStarted);
    ASSERT_TRUE(controller->relayConfirmFilePass()) << controller->relayError().toStdString();
    ASSERT_TRUE(wait_until([&] { return !started.isEmpty(); }, kWaitMs))
        << controller->relayError().toStdString();
    ASSERT_TRUE(wait_until([&] { return requests_to(kCreatePass) == 1; }, kWaitMs));
    // The body is form data, so it is parsed like a URL query. The id must be the "20" set at the
    // start, which shows that the pass on offer is the one reserved.
    const QUrlQuery form(QString::fromUtf8(host.service().requests_to(kCreatePass).first().body));
    EXPECT_EQ(form.queryItemValue(QStringLiteral("dero_zaru_id")), QStringLiteral("20"));

    // The spent pass changes what the workspace offers: one forced read follows.
    ASSERT_TRUE(wait_until([&] { return requests_to(kEntitlements) == limitReads + 2; }, kWaitMs));
    ASSERT_TRUE(wait_until([&] { return controller->relayProductContextReady(); }, kWaitMs));
    EXPECT_FALSE(controller->relayFilePassConfirmationVisible());
    ASSERT_TRUE(wait_until([&] { return controller->relayVisibleTransferCount() == 1; }, kWaitMs))
        << relay_rows_state() << " requests " << request_paths();
    // A round trip to the agent: no further read was asked for meanwhile.
    ASSERT_TRUE(agent->request(QStringLiteral("agent.snapshot")).ok);
    // Repeated after the round trip, because a further read might have come in after the earlier
    // wait had ended.
    EXPECT_EQ(requests_to(kEntitlements), limitReads + 2) << request_paths();
}

// The limits read again while a pass send is still being admitted (the window asks for that
// read once the pass is spent) leave the send standing; it used to end in an empty refusal.
TEST_F(RealAgentRelay, ALimitsReadDuringAPassSendsAdmissionLeavesTheSendStanding)
{
    // The same sizes as in the test before: 2 MiB lies over the plan's 1 MiB and within the pass's
    // 4 MiB, so the send has to go through the pass confirmation.
    set_plan(kMiB);
    post_control(QStringLiteral("/__dev/file-passes"),
        { { QStringLiteral("body"),
            QStringLiteral(R"([{"dero_zaru_id":"21","tier":"T2","max_file_size_raw_decimal":"%1"}])")
                .arg(4 * kMiB) } });
    ASSERT_NO_FATAL_FAILURE(start_signed_in(QStringLiteral("controller-relay-pass-reread")));
    const QString source = write_file(QStringLiteral("cut.bin"), 2 * kMiB);
    ASSERT_TRUE(controller->relayStageFile(QUrl::fromLocalFile(source)));
    // Live chosen: with Cloud Dero Zarues offered, an unchosen mode would switch to one.
    controller->setRelayTransportMode(QStringLiteral("live"));
    ASSERT_TRUE(controller->relayBeginTransfer());
    ASSERT_TRUE(wait_until([&] { return controller->relayFilePassConfirmationVisible(); }, kWaitMs))
        << relay_state();

    // The pass's reservation is the admission's last call to the service; its answer waits.
    vorlen::devservice::DevFault hold;
    // The service records the request but keeps its answer back until release_held(). That gives a
    // window of known position, instead of a delay, in which the admission is certainly
    // unfinished. It has to be queued before the confirmation sends the request.
    hold.hold_reply = true;
    host.service().queue_fault(kCreatePass, hold);
    QSignalSpy started(controller.get(), &DesktopAppController::relayTransferStarted);
    ASSERT_TRUE(controller->relayConfirmFilePass()) << controller->relayError().toStdString();
    // Once the service has seen the request, the admission is waiting for the held answer. Reading
    // the limits any earlier would miss the moment under test.
    ASSERT_TRUE(wait_until([&] { return requests_to(kCreatePass) == 1; }, kWaitMs));
    const qsizetype reads = requests_to(kEntitlements);
    // Sent straight to the agent rather than through the controller, so the time of the read is in
    // the test's hands. It is forced, so that limits already held do not answer it.
    const auto reread = agent->request(QStringLiteral("relay.refreshProductContext"),
        { { QStringLiteral("expected_workspace_id"), QStringLiteral("private") },
            { QStringLiteral("force"), true } });
    // Two levels are checked: that the call was answered at all, and that the answer itself
    // reports success.
    ASSERT_TRUE(reread.ok && reread.result.value(u"ok").toBool())
        << QJsonDocument(reread.result).toJson().left(600).toStdString();
    // Any increase will do here. What matters is that a read reached the service while the answer
    // was still held.
    EXPECT_GT(requests_to(kEntitlements), reads);
    // Shows that the read fell before the end of the admission. If the send had already started,
    // the rest would prove nothing.
    EXPECT_TRUE(started.isEmpty());

    // From here the admission can finish. The send must now start and appear as a row without an
    // error.
    host.service().release_held();
    ASSERT_TRUE(wait_until([&] { return !started.isEmpty(); }, kWaitMs))
        << controller->relayError().toStdString();
    ASSERT_TRUE(wait_until([&] { return controller->relayVisibleTransferCount() == 1; }, kWaitMs))
        << relay_state();
    EXPECT_TRUE(controller->relayError().isEmpty()) << controller->relayError().toStdString();
}

// A sign-out while the pass send is being admitted undoes the admission, and the refusal says
// why instead of answering with no text.
TEST_F(RealAgentRelay, ASignOutDuringAPassSendsAdmissionRefusesItWithItsReason)
{
    // The same arrangement as in the test before, with a sign-out in place of the new read while
    // the answer is held.
    set_plan(kMiB);
    post_control(QStringLiteral("/__dev/file-passes"),
        { { QStringLiteral("body"),
            QStringLiteral(R"([{"dero_zaru_id":"22","tier":"T2","max_file_size_raw_decimal":"%1"}])")
                .arg(4 * kMiB) } });
    ASSERT_NO_FATAL_FAILURE(start_signed_in(QStringLiteral("controller-relay-pass-signout")));
    const QString source = write_file(QStringLiteral("reel.bin"), 2 * kMiB);
    ASSERT_TRUE(controller->relayStageFile(QUrl::fromLocalFile(source)));
    // Live chosen: with Cloud Dero Zarues offered, an unchosen mode would switch to one.
    controller->setRelayTransportMode(QStringLiteral("live"));
    ASSERT_TRUE(controller->relayBeginTransfer());
    ASSERT_TRUE(wait_until([&] { return controller->relayFilePassConfirmationVisible(); }, kWaitMs))
        << relay_state();

    vorlen::devservice::DevFault hold;
    hold.hold_reply = true;
    host.service().queue_fault(kCreatePass, hold);
    QSignalSpy started(controller.get(), &DesktopAppController::relayTransferStarted);
    ASSERT_TRUE(controller->relayConfirmFilePass()) << controller->relayError().toStdString();
    ASSERT_TRUE(wait_until([&] { return requests_to(kCreatePass) == 1; }, kWaitMs));
    // Comes after the reservation has reached the service and before its answer is released, so
    // the sign-out falls in the middle of the admission.
    ASSERT_TRUE(controller->signOut());
    ASSERT_TRUE(wait_until([&] { return !controller->signedIn(); }, kWaitMs));
    host.service().release_held();
    // The busy flag is the sign that the admission has ended one way or the other. Checking for a
    // start before that would succeed too early.
    ASSERT_TRUE(wait_until([&] { return !controller->relayBeginSendAdmissionBusy(); }, kWaitMs));
    EXPECT_TRUE(started.isEmpty());
    const auto snapshot = agent->request(QStringLiteral("agent.snapshot"));
    ASSERT_TRUE(snapshot.ok);
    const QJsonObject relay = snapshot.result.value(u"snapshot").toObject().value(u"relay").toObject();
    // Read from the agent's snapshot and not from the window, since the reason is expected from
    // the agent itself. The whole text is compared, so an empty refusal fails.
    EXPECT_EQ(relay.value(u"error").toString(),
        QStringLiteral("Zazuv limits changed while the transfer was queued. Try again."))
        << QJsonDocument(relay).toJson().left(800).toStdString();
    EXPECT_EQ(controller->relayVisibleTransferCount(), 0);
}

// The Cloud choices of the relay screen reach the service: the account's offer, one policy
// prompt for the selection, the send created with the funding, retention and name chosen, and
// the Cloud tab's list, rename and revoke of that transfer.
TEST_F(RealAgentRelay, ACloudSendAsksForThePolicyOnceAndCarriesItsChoicesToTheService)
{
    // The 100 MiB plan leaves ample room for the 4 KiB file, so no size limit interferes with the
    // Cloud choices.
    set_plan(100 * kMiB);
    start_signed_in(QStringLiteral("cloud-send"));
    controller->relayRefreshCloudOptions();
    // The offer is fetched in the background. The getters below are read only once it has been
    // confirmed.
    ASSERT_TRUE(wait_until([&] { return controller->relayCloudOptionsVerified(); }, kWaitMs));
    EXPECT_TRUE(controller->relayCloudOffered());
    EXPECT_TRUE(controller->relayCloudFilePassAvailable());
    EXPECT_TRUE(controller->relayCloudFreeFundingVisible());
    EXPECT_TRUE(controller->relayCloudSubscriptionFundingVisible());
    EXPECT_EQ(controller->relayCloudFunding(), QStringLiteral("free_account"));
    // 86400 seconds are one day, the shortest time a file can be kept under this offer.
    EXPECT_EQ(controller->relayCloudMinimumRetentionSeconds(), 86400);

    const QString path = write_file(QStringLiteral("cloud notes.txt"), 4096);
    ASSERT_TRUE(controller->relayStageFileUrls({ QUrl::fromLocalFile(path) }));
    // Staging by URLs scans the selection in the background, so beginning before the scan ends
    // would test an unfinished selection.
    ASSERT_TRUE(wait_until([&] { return !controller->relaySelectionScanning(); }, kWaitMs));
    controller->setRelayTransportMode(QStringLiteral("cloud_backed"));
    controller->setRelayCloudFunding(QStringLiteral("relay_subscription"));
    // 2592000 seconds are 30 days. The check follows the change of funding because the limit is
    // read for the funding now chosen. The three days set next, 259200 seconds, lie between the
    // minimum and this maximum.
    EXPECT_EQ(controller->relayCloudMaximumRetentionSeconds(), 2592000);
    controller->setRelayCloudRetentionSeconds(3 * 86400);
    // The spaces around the name must be gone when it reaches the service, which is checked in the
    // creation request below.
    controller->setRelayCloudFriendlyName(QStringLiteral("  Holiday notes "));
    controller->setRelayCloudPassword(QStringLiteral("open sesame"));

    QSignalSpy prompt(controller.get(), &DesktopAppController::relayCloudPolicyAcceptanceRequired);
    QSignalSpy started(controller.get(), &DesktopAppController::relayTransferStarted);
    // False here means that an answer to the policy question is needed first. The second call
    // repeats this while the question is open, and the count of one shows that it does not ask
    // again.
    EXPECT_FALSE(controller->relayBeginTransfer());
    EXPECT_FALSE(controller->relayBeginTransfer());
    EXPECT_EQ(prompt.count(), 1);
    const QString id = controller->relayCloudPolicyConfirmationId();
    ASSERT_FALSE(id.isEmpty());
    // Collects the bodies of creation requests. The method is checked because other requests may
    // use the same path, and those must not be counted as a creation.
    const auto creations = [&] {
        QList<QJsonObject> bodies;
        for (const auto &request : host.service().requests_to(QStringLiteral("/api/v1/cloud-transfers"))) {
            if (request.method == "POST")
                bodies.append(QJsonDocument::fromJson(request.body).object());
        }
        return bodies;
    };
    // Nothing may be created at the service before the policy is accepted.
    EXPECT_TRUE(creations().isEmpty());

    // The seal waits, so the send is still running when the saved links are read below.
    host.service().hold_cloud(QStringLiteral("seal"));
    // The id ties the answer to the question asked above. No further relayBeginTransfer() is
    // needed, as accepting lets the send go on.
    controller->acceptRelayCloudPolicy(id, false);
    ASSERT_TRUE(wait_until([&] { return !started.isEmpty() || !controller->relayError().isEmpty(); },
        kWaitMs))
        << relay_state();
    ASSERT_EQ(started.size(), 1) << relay_state();
    EXPECT_FALSE(controller->relayHasStagedFile());
    // The options are back to their defaults for the next send.
    EXPECT_EQ(controller->relayTransportMode(), QStringLiteral("live"));
    EXPECT_TRUE(controller->relayCloudPassword().isEmpty());
    ASSERT_TRUE(wait_until([&] { return !creations().isEmpty(); }, kWaitMs)) << request_paths();
    // What the service received is compared with what was set on the screen, so each choice is
    // checked across the window and the agent. The options are already reset by now, which shows
    // that the send kept its own copy of them.
    const QJsonObject created = creations().first();
    EXPECT_EQ(created.value(QStringLiteral("funding")).toString(), QStringLiteral("relay_subscription"));
    EXPECT_EQ(created.value(QStringLiteral("retention_seconds")).toInteger(), 3 * 86400);
    EXPECT_EQ(created.value(QStringLiteral("friendly_name")).toString(), QStringLiteral("Holiday notes"));
    EXPECT_EQ(created.value(QStringLiteral("cloud_policy_accepted")), QJsonValue(true));
    EXPECT_EQ(prompt.count(), 1);

    // The Cloud tab lists it; a rename and a revoke reach the service and the list reloads.
    const QString transferId = created.value(QStringLiteral("transfer_id")).toString();
    ASSERT_FALSE(transferId.isEmpty());
    // True once the service's log for this transfer shows the seal request. As the seal is held,
    // the transfer then stays at that point while the list, the rename and the revoke are tried.
    const auto sealAsked = [&] {
        for (const QJsonValue &entry : host.service().cloud_log(transferId))
            if (entry[u"route"].toString() == QLatin1String("seal"))
                return true;
        return false;
    };
    ASSERT_TRUE(wait_until(sealAsked, kWaitMs)) << request_paths();
    // Searches the current list again at each call, so the result is fresh after a reload. Ids are
    // compared without regard to case, so a different spelling of the same id still matches.
    const auto row = [&]() -> std::optional<QVariantMap> {
        for (const QVariant &entry : controller->cloudTransfers()) {
            const QVariantMap map = entry.toMap();
            if (map.value(QStringLiteral("id")).toString().compare(transferId, Qt::CaseInsensitive) == 0)
                return map;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(controller->cloudTransfersRefresh(0, 0, QStringLiteral("recent")));
    ASSERT_TRUE(wait_until([&] { return !controller->cloudTransfersLoading(); }, kWaitMs));
    ASSERT_TRUE(row().has_value()) << controller->cloudTransfersError().toStdString() << " "
                                   << request_paths();
    EXPECT_EQ(row()->value(QStringLiteral("friendly_name")).toString(), QStringLiteral("Holiday notes"));

    const QString cloudId = row()->value(QStringLiteral("id")).toString();
    // The name contains markup on purpose: it must come back character for character, neither
    // stripped nor escaped.
    ASSERT_TRUE(controller->cloudTransfersRename(cloudId, QStringLiteral("Renamed <b>notes</b>")));
    ASSERT_TRUE(wait_until(
        [&] {
            // Waits for the reloaded list to show the new name. An error ends the wait as well,
            // and the check after it then reports the failure.
            const auto current = row();
            return !controller->cloudTransfersError().isEmpty()
                || (current
                    && current->value(QStringLiteral("friendly_name")).toString()
                        == QLatin1String("Renamed <b>notes</b>"));
        },
        kWaitMs))
        << controller->cloudTransfersError().toStdString();
    EXPECT_TRUE(controller->cloudTransfersError().isEmpty());

    ASSERT_TRUE(controller->cloudTransfersRevoke(cloudId));
    ASSERT_TRUE(wait_until(
        [&] {
            // The revoke is accepted long before it is visible, so the list is watched until the
            // row's state changes. The row itself stays in the list.
            const auto current = row();
            return !controller->cloudTransfersError().isEmpty()
                || (current && current->value(QStringLiteral("delivery_state")).toInt() == 5);
        },
        kWaitMs))
        << controller->cloudTransfersError().toStdString();
    EXPECT_TRUE(controller->cloudTransfersError().isEmpty());

    // The saved links are a list of their own, apart from the Cloud tab's. An empty result means
    // that no saved link belongs to this transfer.
    const auto savedLink = [&]() -> std::optional<QVariantMap> {
        for (const QVariant &entry : controller->savedCloudLinks()) {
            const QVariantMap map = entry.toMap();
            if (map.value(QStringLiteral("id")).toString().compare(transferId, Qt::CaseInsensitive) == 0)
                return map;
        }
        return std::nullopt;
    };
    // The revoke ended the transfer at the service, so the agent ends its own send at once: no
    // cancel is needed before the saved links list the link as forgettable and a forget drops it.
    host.service().release_cloud();
    std::optional<QVariantMap> link;
    ASSERT_TRUE(wait_until(
        [&] {
            // Each poll does one of three things: it waits while a load is running, stops when the
            // link can be forgotten, or asks for a new list. The last line is inverted on purpose:
            // a refresh that started returns true and keeps the wait going, while one that was
            // refused ends it and leaves the checks below to report why.
            if (controller->savedCloudLinksLoading())
                return false;
            link = savedLink();
            if (link && link->value(QStringLiteral("can_forget")).toBool())
                return true;
            return !controller->cloudLinksRefresh();
        },
        kWaitMs))
        << controller->savedCloudLinksError().toStdString() << " "
        << QJsonDocument(QJsonArray::fromVariantList(controller->savedCloudLinks())).toJson().toStdString()
        << relay_state();
    ASSERT_TRUE(link.has_value()) << controller->savedCloudLinksError().toStdString();
    EXPECT_TRUE(controller->savedCloudLinksError().isEmpty())
        << controller->savedCloudLinksError().toStdString();
    // The link is forgotten by the id the saved list itself gives, not by the transfer id from the
    // creation request, which may be spelled differently.
    const QString linkId = link->value(QStringLiteral("id")).toString();
    // The part after "#" marks the link as a Cloud one. Only its presence is checked, as its
    // content differs from transfer to transfer.
    EXPECT_TRUE(link->value(QStringLiteral("share_url")).toString().contains(QStringLiteral("#cloud=")))
        << link->value(QStringLiteral("share_url")).toString().toStdString();

    // Takes a list of ids, here with a single one. The result is seen after loading ends, so the
    // wait has to come before the check.
    ASSERT_TRUE(controller->cloudLinksForget({ linkId }));
    ASSERT_TRUE(wait_until([&] { return !controller->savedCloudLinksLoading(); }, kWaitMs));
    EXPECT_TRUE(controller->savedCloudLinksError().isEmpty())
        << controller->savedCloudLinksError().toStdString();
    EXPECT_FALSE(savedLink().has_value());
    // A fresh list from the agent agrees: the link is gone from its store, not just the view.
    ASSERT_TRUE(controller->cloudLinksRefresh());
    ASSERT_TRUE(wait_until([&] { return !controller->savedCloudLinksLoading(); }, kWaitMs));
    EXPECT_TRUE(controller->savedCloudLinksError().isEmpty());
    EXPECT_FALSE(savedLink().has_value());
}

// "Always agree" saved on this device: a Cloud send goes out without a prompt, still carrying
// the agreement the service requires.
TEST_F(RealAgentRelay, WithAlwaysAgreeSavedACloudSendIsNotAskedAbout)
{
    // The database must be open and hold the setting before start_signed_in(), which passes the
    // pointer to the new controller. It lies in the temporary folder, so nothing remains on the
    // device.
    state_store = std::make_unique<vorlen::desktop::SqliteDesktopStateStore>(
        files.filePath(QStringLiteral("window-state.sqlite")));
    QString error;
    ASSERT_TRUE(state_store->open(&error)) << error.toStdString();
    ASSERT_TRUE(state_store->set_setting(
        QStringLiteral("cloud_transfer_always_agree_policy_revision"), QStringLiteral("1"), &error))
        << error.toStdString();
    set_plan(100 * kMiB);
    start_signed_in(QStringLiteral("cloud-always"));
    // Confirms that the stored setting was picked up. Without it, a missing prompt further down
    // could not be explained by the saved agreement.
    EXPECT_TRUE(controller->relayCloudAlwaysAgreePolicy());
    controller->relayRefreshCloudOptions();
    ASSERT_TRUE(wait_until([&] { return controller->relayCloudOptionsVerified(); }, kWaitMs));

    const QString path = write_file(QStringLiteral("agreed.txt"), 2048);
    ASSERT_TRUE(controller->relayStageFileUrls({ QUrl::fromLocalFile(path) }));
    ASSERT_TRUE(wait_until([&] { return !controller->relaySelectionScanning(); }, kWaitMs));
    // Only the mode is chosen. The funding is left alone, so the request must carry the default
    // "free_account" checked at the end.
    controller->setRelayTransportMode(QStringLiteral("cloud_backed"));
    QSignalSpy prompt(controller.get(), &DesktopAppController::relayCloudPolicyAcceptanceRequired);
    QSignalSpy started(controller.get(), &DesktopAppController::relayTransferStarted);
    // True at the first call, where the test without the saved agreement gets false and a prompt.
    ASSERT_TRUE(controller->relayBeginTransfer()) << relay_state();
    ASSERT_TRUE(wait_until([&] { return !started.isEmpty() || !controller->relayError().isEmpty(); },
        kWaitMs))
        << relay_state();
    EXPECT_EQ(started.size(), 1) << relay_state();
    // Checked after the start, when a prompt would already have been raised.
    EXPECT_EQ(prompt.count(), 0);
    QList<QJsonObject> created;
    ASSERT_TRUE(wait_until(
        [&] {
            // The list is built anew at each poll. Without this, a request seen in one round would
            // be added again in the next.
            created.clear();
            for (const auto &request : host.service().requests_to(QStringLiteral("/api/v1/cloud-transfers"))) {
                if (request.method == "POST")
                    created.append(QJsonDocument::fromJson(request.body).object());
            }
            return !created.isEmpty();
        },
        kWaitMs))
        << request_paths();
    // The agreement must be in the request although nobody was asked in this run: the saved
    // setting replaces the question, not the field.
    EXPECT_EQ(created.first().value(QStringLiteral("cloud_policy_accepted")), QJsonValue(true));
    EXPECT_EQ(created.first().value(QStringLiteral("funding")).toString(), QStringLiteral("free_account"));
    // The preference outlives the send.
    EXPECT_TRUE(controller->relayCloudAlwaysAgreePolicy());
}

} // namespace desktop_app_controller_real_agent_relay_test
