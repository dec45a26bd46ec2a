// The real agent under the test keyring sends a file cloud-backed to the devservice over real
// sockets, as the window asks for it: one row in its relay list with the link, the file
// uploaded in two segments, one seal, and no secret of the transfer in its state files or log.

#include "devservice/core/dev_service.h"
#include "devservice/core/dev_service_host.h"
#include "desktop_client/relay/relay_bundle_manifest.h"
#include "desktop_client/relay/relay_transfer_snapshot_decoder.h"
#include "native_relay/send/relay_directory_selection.h"
#include "support/relay_agent_process.h"
#include "support/tree_digests.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

namespace agent_cloud_send_process_test {

using vorlen::desktop::testing::RelayAgentProcess;
namespace ipc = vorlen::desktop::ipc;

// A qint64, so sizes built from it are 64-bit. The type also matters where a loop runs over a
// braced list of pairs: 2 * kMiB and qint64(40) give the same pair type, and a plain int in one of
// them would not compile.
constexpr qint64 kMiB = 1024 * 1024;
// One account serves all the tests without clashing, because each test starts a DevServiceHost of
// its own and adds the account to that service.
const QString kUser = QStringLiteral("sam");
const QString kPassword = QStringLiteral("correct horse battery");

// The test account on `service`; with `confirmed` its cloud uploads are offered confirmed only.
void add_test_account(vorlen::devservice::DevService &service, bool confirmed = true)
{
    vorlen::devservice::DevAccount account;
    account.username = kUser;
    account.email = kUser + QStringLiteral("@example.test");
    account.password = kPassword;
    service.add_account(account);
    // The options are stored for the user name, so the account is added first. With false the
    // service keeps its own default; the background test and the cancelled-download test ask for
    // that.
    if (confirmed)
        service.set_cloud_options(
            kUser, QJsonObject{{QStringLiteral("upload_processing_modes"), QJsonArray{QStringLiteral("confirmed_v1")}}});
}

// One file of a "relay.beginSend" as the window lists it.
QJsonObject file_entry(const QString &path)
{
    // Size and modification time are read from the disk at this moment, so the file must be
    // written and closed before the call. QFile buffers its writes, and an entry taken too early
    // could carry a smaller size than the file ends up with.
    const QFileInfo info(path);
    return {{QStringLiteral("local_path"), path},
            {QStringLiteral("display_name"), info.fileName()},
            {QStringLiteral("size"), info.size()},
            {QStringLiteral("last_modified_ms"), info.lastModified().toMSecsSinceEpoch()}};
}

// Every byte of the agent's state database files and its log.
QByteArray stored_bytes(RelayAgentProcess &agent)
{
    // absolutePath() is the folder that holds the database, not the database file, so whatever is
    // kept beside it is read too. Subfolders are not entered, and a file that cannot be opened
    // adds nothing to the result.
    QByteArray all;
    const QFileInfo database(agent.state_database_path());
    for (const QFileInfo &file : QDir(database.absolutePath()).entryInfoList(QDir::Files)) {
        QFile in(file.absoluteFilePath());
        if (in.open(QIODevice::ReadOnly))
            all += in.readAll();
    }
    // The log has a path of its own in the fixture, so it is read separately from the database
    // folder.
    QFile log(agent.fixture().log_file());
    if (log.open(QIODevice::ReadOnly))
        all += log.readAll();
    // Callers search this for a secret's raw bytes. The tests call it while the agent is still
    // running, after the transfer in question has finished.
    return all;
}

// The send is watched from three sides: the agent's stored rows give the parent's id, its transfer
// list gives the link and the state, and the service's log gives the counts of seals and segments.
// The search for secrets comes last, when the whole send has had its chance to write them
// somewhere.
TEST(AgentCloudSendProcess, TheAgentSendsAFileCloudBackedAndListsOneRowWithItsLink)
{
    // Declared before the agent because the agent's configuration is made from this service, and
    // because locals are destroyed in reverse order: even when an ASSERT leaves the test early,
    // the agent goes before the service it talks to.
    vorlen::devservice::DevServiceHost host;
    ASSERT_TRUE(host.started());
    add_test_account(host.service());
    RelayAgentProcess sender(QStringLiteral("cloud-sender"), RelayAgentProcess::service_config(host.service()));
    QString error;
    ASSERT_TRUE(sender.start(&error)) << error.toStdString();
    ASSERT_TRUE(sender.sign_in(host.service(), kUser, kPassword, &error)) << error.toStdString();
    // Asks for the account's limits for the private workspace before the send. The profile and the
    // service are fresh to each other here, so the refresh is forced rather than left to what the
    // agent may already hold.
    const ipc::RpcResponse limits = sender.request(
        QStringLiteral("relay.refreshProductContext"),
        {{QStringLiteral("expected_workspace_id"), QStringLiteral("private")}, {QStringLiteral("force"), true}});
    // Three separate answers: valid and ok belong to the call itself, while the "ok" inside the
    // result says whether the agent did what was asked. A refused send, for example, comes back
    // valid and ok with a false "ok" in its result.
    ASSERT_TRUE(limits.valid && limits.ok && limits.result.value(u"ok").toBool());

    QTemporaryDir files;
    const QString path = files.filePath(QStringLiteral("holiday photos.bin"));
    {
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        // A fixed seed gives the same file on each run, and because one generator serves the whole
        // loop the 40 blocks differ from each other.
        QRandomGenerator random(40);
        // Left uninitialized because fillRange overwrites all of it: 1048576 bytes are 262144
        // words of four bytes, with no remainder.
        QByteArray block(kMiB, Qt::Uninitialized);
        // 40 blocks of 1 MiB against segments of 32 MiB: the first segment is full and the second
        // carries the remaining 8 MiB. That is where the two confirmations expected further down
        // come from; a file of 32 MiB or less would give one.
        for (int i = 0; i < 40; ++i) {
            random.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            out.write(block);
        }
    }
    const QFileInfo info(path);
    const QJsonObject file = file_entry(path);
    const ipc::RpcResponse sent = sender.request(
        QStringLiteral("relay.beginSend"),
        {{QStringLiteral("files"), QJsonArray{file}},
         {QStringLiteral("workspace_id"), QStringLiteral("private")},
         {QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")},
         {QStringLiteral("funding"), QStringLiteral("free_account")},
         {QStringLiteral("cloud_policy_accepted"), true},
         {QStringLiteral("friendly_name"), QStringLiteral("Holiday")}});
    // Checked in two steps so that each failure prints its own reason: the local error when the
    // call failed, the agent's relay error when the call worked but the send was refused.
    ASSERT_TRUE(sent.valid && sent.ok) << sent.local_error.toStdString();
    ASSERT_TRUE(sent.result.value(u"ok").toBool()) << sent.result.value(u"relay")[u"error"].toString().toStdString();

    // One row in the relay list for the whole send, never one for its file.
    QString parent_queue_id;
    // Stored rows include the rows of single files, which the transfer list must not show, so the
    // parent is picked by the prefix of its queue id.
    for (const auto &row : sender.stored_relay_rows())
        if (row.queue_id.startsWith(QStringLiteral("relay:cloud-parent:")))
            parent_queue_id = row.queue_id;
    ASSERT_FALSE(parent_queue_id.isEmpty());
    // The queue id is the prefix followed by the transfer id, so cutting the prefix off leaves the
    // id under which the service logs this transfer: "relay:cloud-parent:abc" gives "abc".
    const QString transfer_id = parent_queue_id.mid(QStringLiteral("relay:cloud-parent:").size());
    bool a_file_row_listed = false;
    QString link;
    QString state;
    // The predicate collects as well as decides. A foreign row seen in one pass sets a flag that
    // is not cleared again, so a file row that shows up briefly and is gone by the end still fails
    // the test. Link and state hold the last values seen, and the state is printed if the wait
    // runs out.
    ASSERT_TRUE(sender.wait_for([&] {
        for (const QJsonValue &transfer : sender.transfers()) {
            if (transfer[u"queue_id"].toString() != parent_queue_id) {
                a_file_row_listed = true;
                continue;
            }
            link = transfer[u"share_url"].toString();
            state = transfer[u"state"].toString();
        }
        return state == QLatin1String("completed");
    }, 120000)) << state.toStdString();
    EXPECT_FALSE(a_file_row_listed);
    ASSERT_FALSE(link.isEmpty());

    // The comparisons add 0 or 1 for each log entry. The service logs one "confirm" per uploaded
    // segment, so a third one would mean a segment was confirmed again, and a second "seal" that
    // the transfer was sealed twice.
    int seals = 0;
    int segments = 0;
    for (const QJsonValue &entry : host.service().cloud_log(transfer_id)) {
        const QString route = entry[u"route"].toString();
        seals += route == QLatin1String("seal");
        segments += route == QLatin1String("confirm");
    }
    EXPECT_EQ(seals, 1);
    EXPECT_EQ(segments, 2);

    // The link's locator and key live only in the encrypted local state and the keyring.
    const QUrlQuery fragment(QUrl(link).fragment());
    // The secrets travel in the part of the link after the '#', written like a query string, so
    // QUrlQuery can take it apart by the names "j" and "k".
    const QByteArray locator = fragment.queryItemValue(QStringLiteral("j")).toUtf8();
    const QByteArray key = fragment.queryItemValue(QStringLiteral("k")).toUtf8();
    // The lengths are pinned before the search so that it runs on whole values. A missing item
    // would come back empty, and an empty byte array counts as contained in anything, which would
    // make the failure below misleading.
    ASSERT_EQ(locator.size(), 22);
    ASSERT_EQ(key.size(), 43);
    const QByteArray stored = stored_bytes(sender);
    EXPECT_FALSE(stored.contains(locator));
    EXPECT_FALSE(stored.contains(key));
    // Stopped by hand and asserted, so a shutdown that goes wrong fails the test with its reason
    // instead of passing unseen in a destructor.
    ASSERT_TRUE(sender.stop(&error)) << error.toStdString();
}

// A Dero Zaru pays for the send: one authorization of that pass carried in the create, and the
// pass used up at the service once the upload completed; the agent keeps no release for it.
TEST(AgentCloudSendProcess, ADeroZaruPaysForACloudSend)
{
    // Two sends are tried with the same file and parameters, first with a pass the account lacks
    // and then with the one it holds. The outcome is read from the service's record of the
    // transfer, since using up the pass is the service's step.
    vorlen::devservice::DevServiceHost host;
    ASSERT_TRUE(host.started());
    add_test_account(host.service());
    // The service gets one pass, number 7, before the agent refreshes its limits. The size limit
    // is a decimal string in the JSON: 64 * kMiB puts 67108864 in the place of %1, well above the
    // 3 MiB file sent below.
    host.service().set_file_passes(
        QString(), QStringLiteral(R"([{"dero_zaru_id":"7","tier":"T2","max_file_size_raw_decimal":"%1"}])")
                       .arg(64 * kMiB)
                       .toUtf8());
    RelayAgentProcess sender(QStringLiteral("cloud-sender"), RelayAgentProcess::service_config(host.service()));
    QString error;
    ASSERT_TRUE(sender.start(&error)) << error.toStdString();
    ASSERT_TRUE(sender.sign_in(host.service(), kUser, kPassword, &error)) << error.toStdString();
    const ipc::RpcResponse limits = sender.request(
        QStringLiteral("relay.refreshProductContext"),
        {{QStringLiteral("expected_workspace_id"), QStringLiteral("private")}, {QStringLiteral("force"), true}});
    ASSERT_TRUE(limits.valid && limits.ok && limits.result.value(u"ok").toBool());
    QTemporaryDir files;
    const QString path = files.filePath(QStringLiteral("paid.bin"));
    {
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QByteArray(3 * kMiB, 'z'));
    }
    const QFileInfo info(path);
    // Kept changeable because the same object is sent twice with only "dero_zaru_id" different, 8
    // and then 7. The refusal can therefore be put down to the pass alone.
    QJsonObject params{{QStringLiteral("files"),
                        QJsonArray{file_entry(path)}},
                       {QStringLiteral("workspace_id"), QStringLiteral("private")},
                       {QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")},
                       {QStringLiteral("funding"), QStringLiteral("dero_zaru")},
                       {QStringLiteral("dero_zaru_id"), QStringLiteral("8")},
                       {QStringLiteral("cloud_policy_accepted"), true}};
    // A pass the account does not hold is refused before anything is stored.
    ipc::RpcResponse sent = sender.request(QStringLiteral("relay.beginSend"), params);
    // The refusal is an ordinary answer: the call succeeds, and only the result's own "ok" is
    // false, with the text for the user under "relay".
    ASSERT_TRUE(sent.valid && sent.ok);
    EXPECT_FALSE(sent.result.value(u"ok").toBool());
    EXPECT_EQ(sent.result.value(u"relay")[u"error"].toString(),
              QStringLiteral("Refresh Zazuv limits and select an eligible Dero Zaru before beginning."));
    // An empty store also matters for the next step: the loop after the accepted send takes the
    // parent row it finds, and a row left by the refused one could be mistaken for it.
    EXPECT_TRUE(sender.stored_relay_rows().empty());

    params.insert(QStringLiteral("dero_zaru_id"), QStringLiteral("7"));
    sent = sender.request(QStringLiteral("relay.beginSend"), params);
    ASSERT_TRUE(sent.valid && sent.ok);
    ASSERT_TRUE(sent.result.value(u"ok").toBool()) << sent.result.value(u"relay")[u"error"].toString().toStdString();
    QString transfer_id;
    for (const auto &row : sender.stored_relay_rows())
        if (row.queue_id.startsWith(QStringLiteral("relay:cloud-parent:")))
            transfer_id = row.transfer_id;
    ASSERT_FALSE(transfer_id.isEmpty());
    // Waits on the service's own dump of the transfer, not on the agent's row. Until the pass has
    // reached "used", or while the transfer has no such entry, the missing values read as empty
    // strings and the wait goes on.
    ASSERT_TRUE(sender.wait_for([&] {
        const QJsonObject dump = host.service().cloud_transfer(transfer_id);
        return dump.value(QStringLiteral("dero_zaru")).toObject().value(QStringLiteral("state")).toString()
            == QLatin1String("used");
    }, 60000)) << QJsonDocument(host.service().cloud_transfer(transfer_id)).toJson().toStdString();
    EXPECT_EQ(host.service().cloud_transfer(transfer_id).value(QStringLiteral("dero_zaru")).toObject().value(
                  QStringLiteral("dero_zaru_id")).toString(),
              QStringLiteral("7"));
    // Looked up by prefix in the keyring: an entry here would be a release of the pass that the
    // agent still meant to send, although the pass was spent.
    EXPECT_TRUE(sender.secret_keys(QStringLiteral("vf_relay_dero_zaru")).isEmpty());
    ASSERT_TRUE(sender.stop(&error)) << error.toStdString();
}

// A signed-in agent over the devservice, and the cloud sends it makes of small files.
struct CloudSendingAgent
{
    // A profile of its own: the keyring is shared by every test of this program.
    explicit CloudSendingAgent(const QString &profile)
        : agent(profile, RelayAgentProcess::service_config(host.service()))
    {
        // The account has to exist before sign_in(). The agent is already constructed at this
        // point but not running; it starts with start().
        add_test_account(host.service());
    }

    // Reports with ADD_FAILURE and a return value because ASSERT macros only work in functions
    // that return void; the caller wraps the call in ASSERT_TRUE. An empty crash point is a normal
    // run. It may be called again after the agent died, and then it continues on the same profile.
    bool start(const QString &crash_point = QString())
    {
        QString error;
        if (!agent.start(&error, crash_point)) {
            ADD_FAILURE() << error.toStdString();
            return false;
        }
        return true;
    }

    // Signs in and then refreshes the limits, as a user's window would before a send. A failed
    // sign-in records its reason here; a refused refresh only returns false, so the caller has to
    // assert the result.
    bool sign_in()
    {
        QString error;
        if (!agent.sign_in(host.service(), kUser, kPassword, &error)) {
            ADD_FAILURE() << error.toStdString();
            return false;
        }
        const ipc::RpcResponse limits = agent.request(
            QStringLiteral("relay.refreshProductContext"),
            {{QStringLiteral("expected_workspace_id"), QStringLiteral("private")}, {QStringLiteral("force"), true}});
        return limits.valid && limits.ok && limits.result.value(u"ok").toBool();
    }

    // The new send's cloud transfer id, empty when it was refused.
    QString send(const QString &name, qint64 size)
    {
        // The name serves twice, as the file's name on disk and as the friendly name of the send,
        // which lets a test recognise the send in the saved links. Sends within one test should
        // use different names, or the second would overwrite the first one's file.
        const QString path = files.filePath(name);
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly))
            return {};
        out.write(QByteArray(size, 'c'));
        // Closed before file_entry() reads the size and time, so the buffered bytes are on disk
        // and the modification time is final.
        out.close();
        const QFileInfo info(path);
        // Rows of earlier sends are still stored, so the ids present before the request are
        // remembered. The new parent is then the one row with the parent prefix that is not among
        // them; without this, a second send could return the first one's id.
        QSet<QString> before;
        for (const auto &row : agent.stored_relay_rows())
            before.insert(row.queue_id);
        const ipc::RpcResponse sent = agent.request(
            QStringLiteral("relay.beginSend"),
            {{QStringLiteral("files"),
              QJsonArray{file_entry(path)}},
             {QStringLiteral("workspace_id"), QStringLiteral("private")},
             {QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")},
             {QStringLiteral("funding"), QStringLiteral("free_account")},
             {QStringLiteral("cloud_policy_accepted"), true},
             {QStringLiteral("friendly_name"), name}});
        // A refusal is left to the caller, which gets an empty id. Nothing is recorded as a
        // failure here.
        if (!sent.valid || !sent.ok || !sent.result.value(u"ok").toBool())
            return {};
        for (const auto &row : agent.stored_relay_rows())
            if (!before.contains(row.queue_id) && row.queue_id.startsWith(QStringLiteral("relay:cloud-parent:")))
                return row.transfer_id;
        return {};
    }

    // Returns a copy of the row as it is stored at this moment, so a waiting test must call it
    // again to see a change. File rows are passed over by the prefix, and once the transfer has
    // been forgotten the result is empty and must not be dereferenced.
    std::optional<vorlen::desktop::DesktopTransferQueueRecord> parent(const QString &transfer_id) const
    {
        for (const auto &row : agent.stored_relay_rows())
            if (row.transfer_id == transfer_id && row.queue_id.startsWith(QStringLiteral("relay:cloud-parent:")))
                return row;
        return std::nullopt;
    }

    // Counts requests as the service logged them, repeats included. A request the service is
    // holding is counted as well, which is what lets a test wait until a held "confirm" has
    // arrived.
    int count(const QString &transfer_id, const QString &route)
    {
        int n = 0;
        for (const QJsonValue &entry : host.service().cloud_log(transfer_id))
            n += entry[u"route"].toString() == route;
        return n;
    }

    // Asks the service, not the agent. An unknown transfer or a dump without the field reads as
    // not revoked.
    bool revoked(const QString &transfer_id)
    {
        return host.service().cloud_transfer(transfer_id).value(QStringLiteral("revoked")).toBool();
    }

    // The order of these members is needed: the constructor builds the agent from the host's
    // service, so the host must be initialized first. On destruction the agent goes first, then
    // the folder with its source files, then the service.
    vorlen::devservice::DevServiceHost host;
    QTemporaryDir files;
    RelayAgentProcess agent;
};

bool revoke_pending(const vorlen::desktop::DesktopTransferQueueRecord &row)
{
    // The marker lives in the row's JSON payload. A payload without it, or one that does not
    // parse, yields an empty object and so counts as not pending.
    return QJsonDocument::fromJson(row.payload_json.toUtf8()).object().value(QStringLiteral("cloud_revoke_pending")).toBool();
}

// Over IPC: a held send cancelled with "transferQueue.cancel" ends with its file, one revoke
// reaches the service and recipients are refused; the saved links list it and a finished send,
// and forgetting both leaves no row and no secret of theirs.
TEST(AgentCloudSendProcess, ACancelledSendIsRevokedOnceAndItsLinkIsListedUntilForgotten)
{
    // The profile name is this test's own, because the end of the test expects certain groups of
    // keyring entries to be completely empty, and entries of another test would spoil that.
    CloudSendingAgent cloud(QStringLiteral("cloud-links"));
    ASSERT_TRUE(cloud.host.started());
    ASSERT_TRUE(cloud.start());
    ASSERT_TRUE(cloud.sign_in());
    const QString finished = cloud.send(QStringLiteral("done.bin"), 2048);
    ASSERT_FALSE(finished.isEmpty());
    ASSERT_TRUE(cloud.agent.wait_for([&] {
        const auto row = cloud.parent(finished);
        return row && row->state == vorlen::desktop::DesktopTransferQueueState::completed;
    }));

    // Set only after the first send has completed, otherwise that one would be stuck as well. From
    // here on a send uploads its data and then waits at the confirmation.
    cloud.host.service().hold_cloud(QStringLiteral("confirm"));
    const QString held = cloud.send(QStringLiteral("held.bin"), 2048);
    ASSERT_FALSE(held.isEmpty());
    // Waits until the confirmation has reached the service, so the cancel meets a send that is
    // really under way and not one that is still queued.
    ASSERT_TRUE(cloud.agent.wait_for([&] { return cloud.count(held, QStringLiteral("confirm")) > 0; }));
    // The cancel names the parent's queue id; the file's row has to follow from it, which is
    // checked after the revoke.
    const ipc::RpcResponse cancelled = cloud.agent.request(
        QStringLiteral("transferQueue.cancel"), {{QStringLiteral("queue_id"), cloud.parent(held)->queue_id}});
    ASSERT_TRUE(cancelled.valid && cancelled.ok);
    EXPECT_TRUE(cancelled.result.value(u"ok").toBool());
    // Let go only after the cancel has been answered, so the cancel is shown not to depend on the
    // held request finishing.
    cloud.host.service().release_cloud();
    // The answer to the cancel does not wait for the revoke, so the test waits for the service to
    // record it before it looks at the row.
    ASSERT_TRUE(cloud.agent.wait_for([&] { return cloud.revoked(held); }));
    const auto parent = cloud.parent(held);
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->state, vorlen::desktop::DesktopTransferQueueState::cancelled);
    EXPECT_FALSE(revoke_pending(*parent));
    // A file's row belongs to its send through batch_id, which holds the parent's transfer id.
    // Rows of the finished send have another batch and are not touched by this check.
    for (const auto &row : cloud.agent.stored_relay_rows()) {
        if (row.batch_id == held && row.queue_id != parent->queue_id) {
            EXPECT_EQ(row.state, vorlen::desktop::DesktopTransferQueueState::cancelled) << row.queue_id.toStdString();
        }
    }
    EXPECT_EQ(cloud.count(held, QStringLiteral("revoke")), 1);

    // Listed at once; forgettable once the cancelled file's transport let go of it.
    QJsonArray links;
    // The size is tested before the second entry is read. The links come in the order of sending,
    // so entry 0 is the finished send and entry 1 the cancelled one; the assertions on the ids
    // below confirm it.
    ASSERT_TRUE(cloud.agent.wait_for([&] {
        const ipc::RpcResponse listed = cloud.agent.request(QStringLiteral("cloudLinks.list"));
        links = listed.result.value(u"links").toArray();
        return listed.valid && listed.ok && links.size() == 2 && links.at(1)[u"can_forget"].toBool();
    })) << QJsonDocument(links).toJson().toStdString();
    EXPECT_EQ(links.at(0)[u"id"].toString(), finished);
    EXPECT_EQ(links.at(1)[u"id"].toString(), held);
    EXPECT_EQ(links.at(1)[u"local_state"].toString(), QStringLiteral("cancelled"));
    EXPECT_EQ(links.at(0)[u"friendly_name"].toString(), QStringLiteral("done.bin"));
    for (const QJsonValue &link : links)
        EXPECT_TRUE(link[u"can_forget"].toBool());
    // The revoked link no longer opens for a recipient.
    const ipc::RpcResponse metadata = cloud.agent.request(
        QStringLiteral("relay.fetchDownloadMetadata"), {{QStringLiteral("download_link"), links.at(1)[u"share_url"].toString()}});
    ASSERT_TRUE(metadata.valid && metadata.ok);
    EXPECT_FALSE(metadata.result.value(u"ok").toBool());

    const ipc::RpcResponse forgot = cloud.agent.request(
        QStringLiteral("cloudLinks.forget"), {{QStringLiteral("transfer_ids"), QJsonArray{finished, held}}});
    // The answer already carries the remaining links and a new snapshot, so a window can update
    // itself without asking again.
    ASSERT_TRUE(forgot.valid && forgot.ok) << forgot.error_code.toStdString();
    EXPECT_TRUE(forgot.result.value(u"links").toArray().isEmpty());
    EXPECT_TRUE(forgot.result.value(u"snapshot").isObject());
    EXPECT_TRUE(cloud.agent.stored_relay_rows().empty());
    // The rows are gone with the answer, but the keyring entries are given time. Two groups must
    // become empty; if one does not, the message lists the keys that remain.
    ASSERT_TRUE(cloud.agent.wait_for([&] {
        return cloud.agent.secret_keys(QStringLiteral("vf_relay_bundle:")).isEmpty()
            && cloud.agent.secret_keys(QStringLiteral("cloud-context:")).isEmpty();
    })) << cloud.agent.secret_keys(QString()).join(u',').toStdString();
    QString error;
    ASSERT_TRUE(cloud.agent.stop(&error)) << error.toStdString();
}

// Killed after the cancel was saved and before the revoke went out: the agent started again on
// the same profile revokes it once and clears the marker.
TEST(AgentCloudSendProcess, ACancelSavedBeforeItsRevokeIsRevokedAfterARestart)
{
    // Two runs of the agent on one profile: the first dies at a named point between saving and
    // sending, the second has only the saved state to go by. The service's log tells which of the
    // two sent the revoke.
    CloudSendingAgent cloud(QStringLiteral("cloud-revoke-restart"));
    ASSERT_TRUE(cloud.host.started());
    // The crash point is armed for this run only; the later start without one runs normally.
    ASSERT_TRUE(cloud.start(QStringLiteral("cloud.revoke.pending_saved")));
    ASSERT_TRUE(cloud.sign_in());
    cloud.host.service().hold_cloud(QStringLiteral("confirm"));
    const QString held = cloud.send(QStringLiteral("held.bin"), 2048);
    ASSERT_FALSE(held.isEmpty());
    ASSERT_TRUE(cloud.agent.wait_for([&] { return cloud.count(held, QStringLiteral("confirm")) > 0; }));
    (void)cloud.agent.send(QStringLiteral("transferQueue.cancel"), {{QStringLiteral("queue_id"), cloud.parent(held)->queue_id}});
    // The cancel above goes out with send() instead of request() because the agent dies while
    // handling it and no answer can be expected. The process must be gone before the crash is
    // examined.
    ASSERT_TRUE(cloud.agent.wait_for([&] { return !cloud.agent.fixture().running(); }));
    ASSERT_TRUE(cloud.agent.wait_for_crash(60000));
    // Freed before the restart, so the second run does not meet a service that still holds
    // confirmations.
    cloud.host.service().release_cloud();
    // The rows are read from the state database, which works while no agent is running. Marker set
    // and no revoke logged is the exact state between the two steps; without checking it, the
    // single revoke below could have come from the first run.
    ASSERT_TRUE(revoke_pending(*cloud.parent(held)));
    EXPECT_EQ(cloud.count(held, QStringLiteral("revoke")), 0);

    // No sign-in follows: the second run has to send the revoke with what the profile and the
    // keyring kept from the first.
    ASSERT_TRUE(cloud.start());
    // The row is tested for presence before its payload is read. The text after the assertion is
    // evaluated only if the assertion fails.
    ASSERT_TRUE(cloud.agent.wait_for([&] { return cloud.parent(held) && !revoke_pending(*cloud.parent(held)); }))
        << cloud.parent(held)->safe_error_message.toStdString();
    EXPECT_TRUE(cloud.revoked(held));
    EXPECT_EQ(cloud.count(held, QStringLiteral("revoke")), 1);
    EXPECT_EQ(cloud.parent(held)->state, vorlen::desktop::DesktopTransferQueueState::cancelled);
    QString error;
    ASSERT_TRUE(cloud.agent.stop(&error)) << error.toStdString();
}

// A second agent receives the link as the window asks for it: the metadata first, then the
// receive into a folder; its file downloads through the cloud transport, is placed there, and the
// download completes with its staging folder gone.
TEST(AgentCloudSendProcess, ASecondAgentReceivesTheLinkIntoAFolderEndToEnd)
{
    // Sender and receiver are two agent processes on one service. Holds at the service, first on
    // "seal" and later on "saved", stop each side at a step that would otherwise pass too quickly
    // to be observed.
    vorlen::devservice::DevServiceHost host;
    ASSERT_TRUE(host.started());
    add_test_account(host.service());
    RelayAgentProcess sender(QStringLiteral("cloud-sender"), RelayAgentProcess::service_config(host.service()));
    // This agent is not signed in at any point, so the receive must work for someone without an
    // account. The check on cookies near the end relies on that.
    RelayAgentProcess receiver(QStringLiteral("cloud-receiver"), RelayAgentProcess::service_config(host.service()));
    QString error;
    ASSERT_TRUE(sender.start(&error)) << error.toStdString();
    ASSERT_TRUE(receiver.start(&error)) << error.toStdString();
    ASSERT_TRUE(sender.sign_in(host.service(), kUser, kPassword, &error)) << error.toStdString();

    QTemporaryDir files;
    const QString path = files.filePath(QStringLiteral("Grüße und Fotos.bin"));
    {
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        // Again 40 MiB and so two segments, with a seed different from the first test's, so the
        // download has to put a file together from more than one piece.
        QRandomGenerator random(41);
        QByteArray block(kMiB, Qt::Uninitialized);
        for (int i = 0; i < 40; ++i) {
            random.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            out.write(block);
        }
    }
    const QFileInfo info(path);
    // The seal is held, so the sender is seen finalizing its upload first.
    host.service().hold_cloud(QStringLiteral("seal"));
    const ipc::RpcResponse sent = sender.request(
        QStringLiteral("relay.beginSend"),
        {{QStringLiteral("files"), QJsonArray{file_entry(path)}},
         {QStringLiteral("workspace_id"), QStringLiteral("private")},
         {QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")},
         {QStringLiteral("funding"), QStringLiteral("free_account")},
         {QStringLiteral("cloud_policy_accepted"), true},
         {QStringLiteral("friendly_name"), QStringLiteral("Holiday")}});
    ASSERT_TRUE(sent.valid && sent.ok && sent.result.value(u"ok").toBool()) << sent.local_error.toStdString();
    // An EXPECT and not an ASSERT, so the test goes on to release the hold even when the phase is
    // missed. The transfer counts as found once it is marked finalizing, and its activity must
    // then name the matching phase.
    EXPECT_TRUE(sender.wait_for([&] {
        for (const QJsonValue &transfer : sender.transfers())
            if (transfer[u"finalizing"].toBool())
                return transfer[u"activity"][u"phase"].toString() == QLatin1String("finalizing_upload");
        return false;
    }, 60000));
    host.service().release_cloud();
    // The stored parent says when the send is sealed; the link is on its row from the start.
    QString link;
    QString transfer_id;
    // The link alone would not do, because the row has it before the upload is done. The id is
    // filled in only from a completed parent, so the wait ends with both only when the transfer is
    // sealed and can be received.
    ASSERT_TRUE(sender.wait_for([&] {
        for (const QJsonValue &transfer : sender.transfers())
            link = transfer[u"share_url"].toString();
        for (const auto &row : sender.stored_relay_rows())
            if (row.queue_id.startsWith(QStringLiteral("relay:cloud-parent:"))
                && row.state == vorlen::desktop::DesktopTransferQueueState::completed)
                transfer_id = row.transfer_id;
        return !link.isEmpty() && !transfer_id.isEmpty();
    }, 60000)) << QJsonDocument(sender.transfers()).toJson().toStdString()
               << QJsonDocument(host.service().cloud_log()).toJson().toStdString();

    // Only a lookup: it tells the window what it needs to ask the user before a receive starts,
    // here a folder and no password.
    const ipc::RpcResponse looked_up = receiver.request(
        QStringLiteral("relay.fetchDownloadMetadata"), {{QStringLiteral("download_link"), link}});
    ASSERT_TRUE(looked_up.valid && looked_up.ok);
    const QJsonObject metadata = looked_up.result.value(u"download_metadata").toObject();
    EXPECT_TRUE(metadata.value(u"ok").toBool()) << metadata.value(u"error").toString().toStdString();
    EXPECT_TRUE(metadata.value(u"requires_directory").toBool());
    // The default of true makes a missing field fail as well; with the usual default of false, an
    // answer without the field would pass.
    EXPECT_FALSE(metadata.value(u"password_required").toBool(true));
    EXPECT_EQ(metadata.value(u"transfer_id").toString(), transfer_id);

    // The saved confirmation is held, so the receiver is seen confirming its download.
    host.service().hold_cloud(QStringLiteral("saved"), transfer_id);
    QTemporaryDir into;
    const ipc::RpcResponse received = receiver.request(
        QStringLiteral("relay.beginReceive"),
        {{QStringLiteral("download_link"), link}, {QStringLiteral("output_path"), into.path()}});
    ASSERT_TRUE(received.valid && received.ok) << received.local_error.toStdString();
    ASSERT_TRUE(received.result.value(u"ok").toBool())
        << received.result.value(u"relay")[u"receive_error"].toString().toStdString();
    // The receiver's parent id is built from the transfer id, so it is known before the row is
    // looked for. Its prefix differs from that of a sender's parent.
    const QString parent_queue_id = QStringLiteral("relay:cloud-receive-parent:") + transfer_id;
    // The receive bearer, from the keyring, to look for everywhere else afterwards.
    QByteArray bearer;
    // The keyring entry is a JSON text with the bearer under "token". The entry is searched for by
    // prefix, since its key starts with the transfer id but may go on after it.
    for (const QString &key : receiver.secret_keys(QStringLiteral("cloud-receive-token:") + transfer_id)) {
        const QString text = receiver.secret_text(key).value_or(QString());
        bearer = QJsonDocument::fromJson(text.toUtf8()).object().value(u"token").toString().toUtf8();
    }
    // Also guards the searches further down: if no entry had been found the bearer would be empty,
    // and the test must stop here instead of searching for nothing.
    ASSERT_EQ(bearer.size(), 43);
    // The service knows it by its digest only: it is the session the download runs on.
    const QJsonArray sessions = host.service().cloud_transfer(transfer_id)[u"receive_sessions"][u"tokens"].toArray();
    // The service shows only the first characters of the digest in hex, so the full digest is
    // computed here and compared by its beginning. Exactly one session means the receive did not
    // open a second one.
    ASSERT_EQ(sessions.size(), 1);
    EXPECT_TRUE(QCryptographicHash::hash(bearer, QCryptographicHash::Sha256).toHex().startsWith(
        sessions.first()[u"token_sha256_prefix"].toString().toLatin1()));
    const QString placed = QDir(into.path()).filePath(info.fileName());
    // Every file downloaded and placed; the list shows the parent, never a row per file.
    bool a_file_row_listed = false;
    // Counts each stored row that is not the parent as a file. Asking for one child and one
    // completed child keeps the wait going while the row is not there yet, when zero of zero would
    // look finished. The flag for listed file rows gathers over all passes, as in the sender's
    // test.
    ASSERT_TRUE(receiver.wait_for([&] {
        for (const QJsonValue &transfer : receiver.transfers())
            a_file_row_listed = a_file_row_listed || transfer[u"queue_id"].toString() != parent_queue_id;
        int children = 0;
        int completed = 0;
        for (const auto &row : receiver.stored_relay_rows()) {
            if (row.queue_id == parent_queue_id)
                continue;
            ++children;
            completed += row.state == vorlen::desktop::DesktopTransferQueueState::completed;
        }
        return children == 1 && completed == 1;
    }, 90000));
    EXPECT_FALSE(a_file_row_listed);
    const auto digest = [](const QString &file) { return vf::test_support::sha256_of_file(file); };
    EXPECT_EQ(digest(placed), digest(path));
    // Two empty digests would compare equal on the line before, so the source's digest must be a
    // real one.
    EXPECT_FALSE(digest(path).isEmpty());
    // The file is in place but the "saved" request is still held, so the parent has not completed
    // and must say that it is confirming.
    EXPECT_TRUE(receiver.wait_for([&] {
        for (const QJsonValue &transfer : receiver.transfers())
            if (transfer[u"queue_id"].toString() == parent_queue_id && transfer[u"finalizing"].toBool())
                return transfer[u"activity"][u"phase"].toString() == QLatin1String("confirming_download");
        return false;
    }, 30000));
    host.service().release_cloud();
    // Once placed, the download proves its receipt, confirms it saved and lets its staging go;
    // the row says so once the folder is gone.
    ASSERT_TRUE(receiver.wait_for([&] {
        for (const auto &row : receiver.stored_relay_rows())
            if (row.queue_id == parent_queue_id)
                return row.state == vorlen::desktop::DesktopTransferQueueState::completed
                    && QJsonDocument::fromJson(row.payload_json.toUtf8())
                           .object()
                           .value(u"cloud_staging_cleanup_done")
                           .toBool();
        return false;
    }, 60000));
    // Only the file is left: the clean-up journal's recovery folder went with its finished job,
    // where it used to stay hidden in the folder for good.
    const QStringList left = QDir(into.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    EXPECT_EQ(left, QStringList{info.fileName()}) << left.join(u',').toStdString();
    // One "saved" although the service held that request for a while: the receiver waited for the
    // answer and did not send it again.
    int seals = 0;
    int saved = 0;
    for (const QJsonValue &entry : host.service().cloud_log(transfer_id)) {
        seals += entry[u"route"].toString() == QLatin1String("seal");
        saved += entry[u"route"].toString() == QLatin1String("saved");
    }
    EXPECT_EQ(seals, 1);
    EXPECT_EQ(saved, 1);

    // The same link again, once downloaded, is refused and creates nothing.
    QTemporaryDir again;
    // Uses an empty folder of its own, so anything the refused receive created would show up
    // there, hidden entries included.
    const ipc::RpcResponse repeated = receiver.request(
        QStringLiteral("relay.beginReceive"),
        {{QStringLiteral("download_link"), link}, {QStringLiteral("output_path"), again.path()}});
    ASSERT_TRUE(repeated.valid && repeated.ok);
    EXPECT_FALSE(repeated.result.value(u"ok").toBool());
    EXPECT_EQ(repeated.result.value(u"relay")[u"receive_error"].toString(),
              QStringLiteral("This Cloud download is already in Transfers."));
    EXPECT_TRUE(QDir(again.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));

    // The recipient's requests carry no cookie; those past its preview carry its bearer.
    const QSet<QString> recipient{QStringLiteral("bootstrap"), QStringLiteral("descriptor"), QStringLiteral("receive"),
                                  QStringLiteral("download_grant"), QStringLiteral("object_get"),
                                  QStringLiteral("inventory"), QStringLiteral("saved"), QStringLiteral("release")};
    // The first three routes and "object_get" are left out here, so the loop makes no claim about
    // a bearer on them.
    const QSet<QString> with_bearer{QStringLiteral("download_grant"), QStringLiteral("inventory"),
                                    QStringLiteral("saved"), QStringLiteral("release")};
    QSet<QString> recipient_routes;
    for (const QJsonValue &entry : host.service().cloud_log(transfer_id)) {
        const QString route = entry[u"route"].toString();
        if (route == QLatin1String("create") || route == QLatin1String("seal")) {
            EXPECT_TRUE(entry[u"cookie"].toBool()) << route.toStdString();
        }
        if (!recipient.contains(route))
            continue;
        recipient_routes.insert(route);
        EXPECT_FALSE(entry[u"cookie"].toBool()) << route.toStdString();
        if (with_bearer.contains(route)) {
            EXPECT_TRUE(entry[u"authorization"].toBool()) << route.toStdString();
        }
    }
    // Without these three the loop could pass by checking nothing: if a route were renamed, its
    // entries would be skipped as unknown. They make sure the steps that matter were really seen.
    EXPECT_TRUE(recipient_routes.contains(QStringLiteral("receive")));
    EXPECT_TRUE(recipient_routes.contains(QStringLiteral("download_grant")));
    EXPECT_TRUE(recipient_routes.contains(QStringLiteral("saved")));

    // The receiver keeps the link's locator and key only sealed and in the keyring.
    const QUrlQuery fragment(QUrl(link).fragment());
    const QByteArray locator = fragment.queryItemValue(QStringLiteral("j")).toUtf8();
    const QByteArray key = fragment.queryItemValue(QStringLiteral("k")).toUtf8();
    ASSERT_EQ(locator.size(), 22);
    const QByteArray stored = stored_bytes(receiver);
    // The receiver's answers to the window: the result of the receive, the transfer list and the
    // queue rows. The link was given to this agent, yet it must not come back in any of them.
    const QByteArray answer = QJsonDocument(received.result).toJson(QJsonDocument::Compact)
        + QJsonDocument(receiver.transfers()).toJson(QJsonDocument::Compact)
        + QJsonDocument(receiver.queue_rows()).toJson(QJsonDocument::Compact);
    // Each value is looked for on its own, so a link that was taken apart and stored in pieces
    // would be found too.
    for (const QByteArray &secret : {locator, key, bearer}) {
        EXPECT_FALSE(stored.contains(secret));
        EXPECT_FALSE(answer.contains(secret));
    }
    // The sender too: its files, log and answers hold none of them, its own row's link aside.
    std::function<QJsonValue(const QJsonValue &)> without_link = [&](const QJsonValue &value) -> QJsonValue {
        if (value.isArray()) {
            QJsonArray out;
            for (const QJsonValue &item : value.toArray())
                out.append(without_link(item));
            return out;
        }
        // Plain values end the recursion and are returned as they are.
        if (!value.isObject())
            return value;
        QJsonObject out;
        const QJsonObject in = value.toObject();
        // Drops a field only if it is called "share_url" and holds exactly this link. The link
        // under another name, or inside a longer text, stays in the copy and is caught by the
        // search.
        for (auto it = in.begin(); it != in.end(); ++it)
            if (it.key() != QLatin1String("share_url") || it.value().toString() != link)
                out.insert(it.key(), without_link(it.value()));
        return out;
    };
    // The sender made the link, so its own row may show it. The bearer belongs to the receiver's
    // session, and the sender should not have come across it at all.
    const QByteArray sender_stored = stored_bytes(sender);
    const QByteArray sender_answer
        = QJsonDocument(without_link(sent.result).toObject()).toJson(QJsonDocument::Compact)
        + QJsonDocument(without_link(sender.transfers()).toArray()).toJson(QJsonDocument::Compact)
        + QJsonDocument(without_link(sender.queue_rows()).toArray()).toJson(QJsonDocument::Compact);
    for (const QByteArray &secret : {locator, key, bearer}) {
        EXPECT_FALSE(sender_stored.contains(secret));
        EXPECT_FALSE(sender_answer.contains(secret));
    }

    ASSERT_TRUE(receiver.stop(&error)) << error.toStdString();
    ASSERT_TRUE(sender.stop(&error)) << error.toStdString();
}

// A link sent with a password: without it or with a wrong one the receiver is told a password
// is needed and creates nothing; with the right one it receives the file.
TEST(AgentCloudSendProcess, APasswordProtectedLinkIsReceivedOnlyWithItsPassword)
{
    // The order matters: the two refused attempts run first, while the receiver's store and the
    // target folder are still empty, so "nothing created" can be checked by plain emptiness. Only
    // then is the right password used.
    vorlen::devservice::DevServiceHost host;
    ASSERT_TRUE(host.started());
    add_test_account(host.service());
    RelayAgentProcess sender(QStringLiteral("cloud-pw-sender"), RelayAgentProcess::service_config(host.service()));
    RelayAgentProcess receiver(QStringLiteral("cloud-pw-receiver"), RelayAgentProcess::service_config(host.service()));
    QString error;
    ASSERT_TRUE(sender.start(&error)) << error.toStdString();
    ASSERT_TRUE(receiver.start(&error)) << error.toStdString();
    ASSERT_TRUE(sender.sign_in(host.service(), kUser, kPassword, &error)) << error.toStdString();

    QTemporaryDir files;
    const QString path = files.filePath(QStringLiteral("secret plan.txt"));
    {
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        // One byte more than 1 MiB, so the file needs a second frame that holds a single byte.
        out.write(QByteArray(1048577, 'p'));
    }
    const QFileInfo info(path);
    // Mixed case, spaces and a letter outside ASCII. The wrong password tried below is the same
    // text in lower case, so a comparison that ignored case would let it in.
    const QString transfer_password = QStringLiteral("Blue Ørange 42");
    const ipc::RpcResponse sent = sender.request(
        QStringLiteral("relay.beginSend"),
        {{QStringLiteral("files"), QJsonArray{file_entry(path)}},
         {QStringLiteral("workspace_id"), QStringLiteral("private")},
         {QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")},
         {QStringLiteral("funding"), QStringLiteral("free_account")},
         {QStringLiteral("cloud_policy_accepted"), true},
         {QStringLiteral("password"), transfer_password}});
    ASSERT_TRUE(sent.valid && sent.ok && sent.result.value(u"ok").toBool()) << sent.local_error.toStdString();
    QString link;
    QString transfer_id;
    // Waits for the sealed transfer before the receiver tries anything, so a refusal below is due
    // to the password and not to an unfinished upload.
    ASSERT_TRUE(sender.wait_for([&] {
        for (const QJsonValue &transfer : sender.transfers())
            link = transfer[u"share_url"].toString();
        for (const auto &row : sender.stored_relay_rows())
            if (row.queue_id.startsWith(QStringLiteral("relay:cloud-parent:"))
                && row.state == vorlen::desktop::DesktopTransferQueueState::completed)
                transfer_id = row.transfer_id;
        return !link.isEmpty() && !transfer_id.isEmpty();
    }, 60000)) << QJsonDocument(host.service().cloud_log()).toJson().toStdString();

    QTemporaryDir into;
    // Valid only until the first accepted receive, since it demands no rows and no entries at all.
    // It uses EXPECT, so one failed check does not hide the other.
    const auto nothing_created = [&] {
        EXPECT_TRUE(receiver.stored_relay_rows().empty());
        EXPECT_TRUE(QDir(into.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
    };
    // No password at all, then a wrong one. The lookup reports the same error code for both; only
    // the receive tells them apart in its message.
    for (const QString &wrong : {QString(), QStringLiteral("blue ørange 42")}) {
        SCOPED_TRACE(wrong.toStdString());
        const ipc::RpcResponse looked_up = receiver.request(
            QStringLiteral("relay.fetchDownloadMetadata"),
            {{QStringLiteral("download_link"), link}, {QStringLiteral("password"), wrong}});
        ASSERT_TRUE(looked_up.valid && looked_up.ok);
        const QJsonObject metadata = looked_up.result.value(u"download_metadata").toObject();
        // The default of true makes an answer without the field fail, so the refusal has to be
        // stated.
        EXPECT_FALSE(metadata.value(u"ok").toBool(true));
        EXPECT_TRUE(metadata.value(u"password_required").toBool());
        EXPECT_EQ(metadata.value(u"error_code").toString(), QStringLiteral("cloud_transfer_password_required"));
        // Until the password is right, the answer must not even name the transfer.
        EXPECT_FALSE(metadata.contains(u"transfer_id"));
        const ipc::RpcResponse refused = receiver.request(
            QStringLiteral("relay.beginReceive"),
            {{QStringLiteral("download_link"), link}, {QStringLiteral("output_path"), into.path()},
             {QStringLiteral("password"), wrong}});
        ASSERT_TRUE(refused.valid && refused.ok);
        EXPECT_FALSE(refused.result.value(u"ok").toBool(true));
        EXPECT_EQ(refused.result.value(u"relay")[u"receive_error"].toString(),
                  wrong.isEmpty() ? QStringLiteral("Enter the password for this Cloud link.")
                                  : QStringLiteral("Password was not accepted. Try again."));
        nothing_created();
    }
    // Seen from the service: four refused calls, two lookups and two receives, and not one receive
    // session opened. The password is turned down before a session is taken.
    EXPECT_TRUE(host.service().cloud_transfer(transfer_id)[u"receive_sessions"][u"tokens"].toArray().isEmpty());

    const ipc::RpcResponse looked_up = receiver.request(
        QStringLiteral("relay.fetchDownloadMetadata"),
        {{QStringLiteral("download_link"), link}, {QStringLiteral("password"), transfer_password}});
    ASSERT_TRUE(looked_up.valid && looked_up.ok);
    const QJsonObject metadata = looked_up.result.value(u"download_metadata").toObject();
    EXPECT_TRUE(metadata.value(u"ok").toBool()) << metadata.value(u"error").toString().toStdString();
    // With the right password given, the field means that nothing more has to be asked for,
    // although the link itself is still protected.
    EXPECT_FALSE(metadata.value(u"password_required").toBool(true));
    EXPECT_EQ(metadata.value(u"transfer_id").toString(), transfer_id);
    const ipc::RpcResponse received = receiver.request(
        QStringLiteral("relay.beginReceive"),
        {{QStringLiteral("download_link"), link}, {QStringLiteral("output_path"), into.path()},
         {QStringLiteral("password"), transfer_password}});
    ASSERT_TRUE(received.valid && received.ok);
    ASSERT_TRUE(received.result.value(u"ok").toBool())
        << received.result.value(u"relay")[u"receive_error"].toString().toStdString();
    const QString parent_queue_id = QStringLiteral("relay:cloud-receive-parent:") + transfer_id;
    // Waits for completion only, not for the staging folder to be removed, because the check that
    // follows reads just the placed file.
    ASSERT_TRUE(receiver.wait_for([&] {
        for (const auto &row : receiver.stored_relay_rows())
            if (row.queue_id == parent_queue_id)
                return row.state == vorlen::desktop::DesktopTransferQueueState::completed;
        return false;
    }, 60000));
    QFile placed(QDir(into.path()).filePath(info.fileName()));
    ASSERT_TRUE(placed.open(QIODevice::ReadOnly));
    EXPECT_EQ(placed.readAll(), QByteArray(1048577, 'p'));

    // The password lives only sealed: neither side's files, log or answers hold it in clear.
    const QByteArray clear = transfer_password.toUtf8();
    const QByteArray answers = QJsonDocument(received.result).toJson(QJsonDocument::Compact)
        + QJsonDocument(receiver.transfers()).toJson(QJsonDocument::Compact)
        + QJsonDocument(sender.transfers()).toJson(QJsonDocument::Compact)
        + QJsonDocument(sent.result).toJson(QJsonDocument::Compact);
    EXPECT_FALSE(stored_bytes(sender).contains(clear));
    EXPECT_FALSE(stored_bytes(receiver).contains(clear));
    EXPECT_FALSE(answers.contains(clear));

    ASSERT_TRUE(receiver.stop(&error)) << error.toStdString();
    ASSERT_TRUE(sender.stop(&error)) << error.toStdString();
}

using vf::test_support::describe;
using vf::test_support::tree_of;

// A folder sent as the window sends it ("files" plus "tree_manifest"), three levels deep with
// an empty folder, empty files, sizes around the frame and segment edges and names with spaces
// and non-ASCII letters, is rebuilt exactly; a folder without files completes without children.
TEST(AgentCloudSendProcess, AFolderTreeIsRebuiltExactlyAndAFolderWithoutFilesCompletes)
{
    // Three helpers carry the test: send_folder() sends and gives the transfer id,
    // completed_link() waits for the seal and gives the link, receive() downloads and waits for
    // the clean-up. They run in this order twice, for a tree with files and for one with folders
    // only.
    vorlen::devservice::DevServiceHost host;
    ASSERT_TRUE(host.started());
    add_test_account(host.service());
    RelayAgentProcess sender(QStringLiteral("cloud-tree-sender"), RelayAgentProcess::service_config(host.service()));
    RelayAgentProcess receiver(QStringLiteral("cloud-tree-receiver"), RelayAgentProcess::service_config(host.service()));
    QString error;
    ASSERT_TRUE(sender.start(&error)) << error.toStdString();
    ASSERT_TRUE(receiver.start(&error)) << error.toStdString();
    ASSERT_TRUE(sender.sign_in(host.service(), kUser, kPassword, &error)) << error.toStdString();

    QTemporaryDir files;
    // The sent folder sits inside the temporary one, so its own name is part of the tree that is
    // compared and has to be recreated on the other side.
    const QDir top(files.path());
    const QString root = top.filePath(QStringLiteral("Reise nach Zürich"));
    // mkpath creates missing parents, so these two paths make four folders. The first stays empty
    // on purpose: no file's path mentions it, so only the tree manifest can bring it across.
    for (const char *folder : {"Empty ständig", "Level one/Level two é/Level three"})
        ASSERT_TRUE(QDir().mkpath(QDir(root).filePath(QString::fromUtf8(folder))));
    // Chosen around the limits of 1 MiB per frame and 32 MiB per segment: nothing, one byte, one
    // byte short of a frame, a full frame, a full segment, and one byte past it, which needs a
    // second segment for that single byte.
    const std::vector<std::pair<const char *, qint64>> sizes{
        {"empty.txt", 0},
        {"Level one/leer auch", 0},
        {"Level one/one byte ü", 1},
        {"Level one/Level two é/just under.bin", kMiB - 1},
        {"Level one/Level two é/one frame.bin", kMiB},
        {"Level one/Level two é/Level three/one segment.bin", 32 * kMiB},
        {"Level one/Level two é/Level three/just over ñ.bin", 32 * kMiB + 1},
    };
    // One generator for all the files, so no two of them start with the same bytes and a mix-up
    // between files would show in the digests.
    QRandomGenerator random(7);
    for (const auto &[name, size] : sizes) {
        QFile out(QDir(root).filePath(QString::fromUtf8(name)));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        QByteArray bytes(size, Qt::Uninitialized);
        char *const bytes_out = bytes.data();
        // The bytes bounded(256) gives one call at a time (each word's top byte), drawn in one
        // fill: a call per byte costs seconds in this unoptimised program.
        std::vector<quint32> words(std::size_t{1} << 20);
        // Works in rounds of up to 1048576 bytes, one word drawn for each byte. The file of 32 MiB
        // + 1 takes 33 rounds, the last with n = 1; an empty file takes none, and writing its zero
        // bytes returns 0, which equals its size.
        for (qint64 at = 0; at < size; at += static_cast<qint64>(words.size())) {
            const qint64 n = std::min<qint64>(size - at, static_cast<qint64>(words.size()));
            random.fillRange(words.data(), static_cast<qsizetype>(n));
            for (qint64 i = 0; i < n; ++i)
                bytes_out[at + i] = static_cast<char>(words[static_cast<std::size_t>(i)] >> 24);
        }
        ASSERT_EQ(out.write(bytes), size);
    }

    // Scans the folder with the same code a window would use and sends both results: the files
    // with their sizes, and the manifest with the structure. It uses EXPECT because a lambda that
    // returns a value cannot contain ASSERT; the caller checks for an empty id.
    const auto send_folder = [&](const QString &folder) -> QString {
        const vorlen::native::RelayDirectorySelection selection
            = vorlen::native::relay_scan_directory_selection({folder}, {});
        EXPECT_TRUE(selection.ok) << selection.error.toStdString();
        const ipc::RpcResponse sent = sender.request(
            QStringLiteral("relay.beginSend"),
            {{QStringLiteral("files"), vorlen::desktop::relay::relay_file_snapshots_to_json(selection.files)},
             {QStringLiteral("tree_manifest"), vorlen::desktop::relay::relay_bundle_manifest_to_json(selection.manifest)},
             {QStringLiteral("workspace_id"), QStringLiteral("private")},
             {QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")},
             {QStringLiteral("funding"), QStringLiteral("free_account")},
             {QStringLiteral("cloud_policy_accepted"), true}});
        EXPECT_TRUE(sent.valid && sent.ok && sent.result.value(u"ok").toBool())
            << sent.result.value(u"relay")[u"error"].toString().toStdString();
        QString transfer_id;
        for (const auto &row : sender.stored_relay_rows())
            if (row.queue_id.startsWith(QStringLiteral("relay:cloud-parent:")))
                transfer_id = row.transfer_id;
        return transfer_id;
    };
    // The parent's completed state comes from the stored rows, the link from the transfer list.
    // The link stays empty if the wait runs out, which the caller asserts.
    const auto completed_link = [&](const QString &transfer_id) {
        QString link;
        EXPECT_TRUE(sender.wait_for([&] {
            for (const auto &row : sender.stored_relay_rows())
                if (row.transfer_id == transfer_id && row.queue_id.startsWith(QStringLiteral("relay:cloud-parent:"))
                    && row.state == vorlen::desktop::DesktopTransferQueueState::completed)
                    for (const QJsonValue &transfer : sender.transfers())
                        if (transfer[u"share_url"].toString().contains(QStringLiteral("cloud=")))
                            link = transfer[u"share_url"].toString();
            return !link.isEmpty();
        }, 120000)) << QJsonDocument(host.service().cloud_log(transfer_id)).toJson().toStdString();
        return link;
    };
    // Returns whether the download completed with its staging folder removed. Waiting for the
    // second part is needed here: the whole target folder is compared next, and a staging folder
    // still present would count as an extra entry.
    const auto receive = [&](const QString &link, const QString &transfer_id, const QString &into) {
        const ipc::RpcResponse received = receiver.request(
            QStringLiteral("relay.beginReceive"),
            {{QStringLiteral("download_link"), link}, {QStringLiteral("output_path"), into}});
        EXPECT_TRUE(received.valid && received.ok && received.result.value(u"ok").toBool())
            << received.result.value(u"relay")[u"receive_error"].toString().toStdString();
        const QString parent_queue_id = QStringLiteral("relay:cloud-receive-parent:") + transfer_id;
        return receiver.wait_for([&] {
            for (const auto &row : receiver.stored_relay_rows())
                if (row.queue_id == parent_queue_id)
                    return row.state == vorlen::desktop::DesktopTransferQueueState::completed
                        && QJsonDocument::fromJson(row.payload_json.toUtf8())
                               .object()
                               .value(u"cloud_staging_cleanup_done")
                               .toBool();
            return false;
        }, 120000);
    };

    const QString tree_id = send_folder(root);
    ASSERT_FALSE(tree_id.isEmpty());
    const QString tree_link = completed_link(tree_id);
    ASSERT_FALSE(tree_link.isEmpty());
    QTemporaryDir into;
    ASSERT_TRUE(receive(tree_link, tree_id, into.path()));
    // Taken before the second folder is created beside the first; the same temporary folder would
    // otherwise hold more than what was sent.
    const auto sent_tree = tree_of(files.path());
    const auto got_tree = tree_of(into.path());
    EXPECT_EQ(got_tree, sent_tree) << "sent:" << describe(sent_tree) << "\nreceived:" << describe(got_tree);
    // Five folders, counting the sent one itself, and seven files. The number guards the
    // comparison above, which two empty trees would pass as well.
    EXPECT_EQ(sent_tree.size(), 12u) << describe(sent_tree);

    // Only folders: sealed at once, and the receiver makes the folders without a child row.
    const QString bare = top.filePath(QStringLiteral("Nur Ordner"));
    // The outer folder holds nothing but another folder, so the list of files in the request is
    // empty and the manifest is all there is to send.
    ASSERT_TRUE(QDir().mkpath(QDir(bare).filePath(QStringLiteral("inner leer"))));
    const QString bare_id = send_folder(bare);
    ASSERT_FALSE(bare_id.isEmpty());
    const QString bare_link = completed_link(bare_id);
    ASSERT_FALSE(bare_link.isEmpty());
    QTemporaryDir bare_into;
    ASSERT_TRUE(receive(bare_link, bare_id, bare_into.path()));
    // In these maps a folder has "-" in the place of a file's digest, so a file that turned up
    // under a folder's name would not match.
    const std::map<QString, QByteArray> bare_tree{{QStringLiteral("Nur Ordner"), "-"},
                                                  {QStringLiteral("Nur Ordner/inner leer"), "-"}};
    EXPECT_EQ(tree_of(bare_into.path()), bare_tree)
        << describe(tree_of(bare_into.path()));
    // A file's row would carry the transfer id as its batch without having the parent prefix. The
    // rows of the first tree are still stored and are kept out by the batch.
    int bare_children = 0;
    for (const auto &row : receiver.stored_relay_rows())
        bare_children += row.batch_id == bare_id && !row.queue_id.startsWith(QStringLiteral("relay:cloud-receive-parent:"));
    EXPECT_EQ(bare_children, 0);

    ASSERT_TRUE(receiver.stop(&error)) << error.toStdString();
    ASSERT_TRUE(sender.stop(&error)) << error.toStdString();
}

// The service offers background processing: the seal is handed over once with the segments
// staged, the service's verdicts show on the parent's row, and the parent completes when the
// service reports the transfer complete; the receiver then downloads it.
TEST(AgentCloudSendProcess, ABackgroundSendHandsItsSealOverOnceAndCompletesWithTheService)
{
    // The parent is followed through forced verdicts: one that passes and lets the send complete,
    // then on a second send one that asks the user to act. In both cases the seal has already been
    // handed over, and the verdicts come in through polling.
    vorlen::devservice::DevServiceHost host;
    ASSERT_TRUE(host.started());
    add_test_account(host.service(), false);
    // Background processing offered; the service accounts for a few polls before it reports
    // complete, so the verdicts forced right after the hand-over are seen first.
    host.service().set_cloud_options(kUser, QJsonObject());
    // Read, changed and written back, so the service's other settings stay as they were.
    auto settings = host.service().cloud_settings();
    settings.accounting_pages = 4;
    host.service().set_cloud_settings(settings);
    RelayAgentProcess sender(QStringLiteral("cloud-bg-sender"), RelayAgentProcess::service_config(host.service()));
    RelayAgentProcess receiver(QStringLiteral("cloud-bg-receiver"), RelayAgentProcess::service_config(host.service()));
    QString error;
    ASSERT_TRUE(sender.start(&error)) << error.toStdString();
    ASSERT_TRUE(receiver.start(&error)) << error.toStdString();
    ASSERT_TRUE(sender.sign_in(host.service(), kUser, kPassword, &error)) << error.toStdString();

    QTemporaryDir files;
    const QString path = files.filePath(QStringLiteral("im Hintergrund.bin"));
    // The content stays in memory for the comparison at the end. 1048579 bytes hold 262144 whole
    // words; the last 3 bytes are not drawn, but the file is written from this buffer and compared
    // with it, so their value does not matter.
    QByteArray content(kMiB + 3, Qt::Uninitialized);
    QRandomGenerator(5).fillRange(reinterpret_cast<quint32 *>(content.data()), content.size() / 4);
    {
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(content);
    }
    const QFileInfo info(path);
    // The new parent's transfer id, empty when the send was refused.
    const auto send = [&](const QString &file) {
        const QFileInfo source(file);
        QSet<QString> before;
        for (const auto &row : sender.stored_relay_rows())
            before.insert(row.queue_id);
        const ipc::RpcResponse sent = sender.request(
            QStringLiteral("relay.beginSend"),
            {{QStringLiteral("files"), QJsonArray{file_entry(file)}},
             {QStringLiteral("workspace_id"), QStringLiteral("private")},
             {QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")},
             {QStringLiteral("funding"), QStringLiteral("free_account")},
             {QStringLiteral("cloud_policy_accepted"), true}});
        EXPECT_TRUE(sent.valid && sent.ok && sent.result.value(u"ok").toBool()) << sent.local_error.toStdString();
        for (const auto &row : sender.stored_relay_rows())
            if (!before.contains(row.queue_id) && row.queue_id.startsWith(QStringLiteral("relay:cloud-parent:")))
                return row.transfer_id;
        return QString();
    };
    // Not const on purpose: count, parent_row and shows capture this variable by reference, so
    // when the second send is assigned to it they all look at that transfer.
    QString transfer_id = send(path);
    ASSERT_FALSE(transfer_id.isEmpty());
    const auto count = [&](const char *route) {
        int n = 0;
        for (const QJsonValue &entry : host.service().cloud_log(transfer_id))
            n += entry[u"route"].toString() == QLatin1String(route);
        return n;
    };
    // Reaching one "seal" in the log means that the hand-over was made; the agent then has to
    // learn the outcome by asking.
    ASSERT_TRUE(sender.wait_for([&] { return count("seal") == 1; }, 60000))
        << QJsonDocument(host.service().cloud_log(transfer_id)).toJson().toStdString();
    // The forced poll right after the hand-over.
    ASSERT_TRUE(sender.wait_for([&] { return count("upload_progress") >= 1; }, 30000));

    // Looks in the list given to the window, where verdicts are shown. It returns an empty object
    // while the row is not listed, so the fields read from it are empty or false.
    const auto parent_row = [&]() -> QJsonObject {
        for (const QJsonValue &transfer : sender.transfers())
            if (transfer[u"transfer_id"].toString() == transfer_id
                && transfer[u"queue_id"].toString().startsWith(QStringLiteral("relay:cloud-parent:")))
                return transfer.toObject();
        return {};
    };
    // A verdict forced on the service shows on the parent's row while it stays running.
    const auto shows = [&](QJsonObject force, const QString &message, bool attention) {
        // The caller gives only the verdict; the transfer id is added here, into a copy, since the
        // parameter is taken by value.
        force.insert(QStringLiteral("transfer_id"), transfer_id);
        EXPECT_TRUE(host.service().force_cloud_progress(force));
        // Message and flag must match in the same reading of the row, otherwise a new message
        // together with an old flag could pass.
        EXPECT_TRUE(sender.wait_for([&] {
            const QJsonObject row = parent_row();
            return row.value(u"safe_error_message").toString() == message
                && row.value(u"cloud_upload_needs_attention").toBool() == attention;
        }, 30000)) << QJsonDocument(parent_row()).toJson().toStdString();
        // A verdict changes what the row says, not its state. If the parent were failed or paused
        // here, it could not complete by itself once the service reports good news.
        for (const auto &row : sender.stored_relay_rows()) {
            if (row.transfer_id == transfer_id && row.queue_id.startsWith(QStringLiteral("relay:cloud-parent:"))) {
                EXPECT_EQ(row.state, vorlen::desktop::DesktopTransferQueueState::running);
            }
        }
    };
    shows({{QStringLiteral("status"), QStringLiteral("unavailable")}},
          QStringLiteral("This cloud transfer is unavailable."), false);

    // The service's own verification again, run to its end: the parent completes, sealed once.
    ASSERT_TRUE(host.service().force_cloud_progress(QJsonObject{{QStringLiteral("transfer_id"), transfer_id},
                                                                {QStringLiteral("clear"), true}}));
    QString link;
    // The parent must complete after having shown "unavailable", which proves that the polling
    // went on after that verdict. The link is read only once the stored row is completed.
    ASSERT_TRUE(sender.wait_for([&] {
        for (const auto &row : sender.stored_relay_rows()) {
            if (row.transfer_id == transfer_id && row.queue_id.startsWith(QStringLiteral("relay:cloud-parent:"))
                && row.state == vorlen::desktop::DesktopTransferQueueState::completed)
                link = parent_row().value(u"share_url").toString();
        }
        return !link.isEmpty();
    }, 60000)) << QJsonDocument(parent_row()).toJson().toStdString();
    // Counted again at the end, because the verdicts and the polls in between could have led to a
    // second hand-over.
    EXPECT_EQ(count("seal"), 1);

    QTemporaryDir into;
    const ipc::RpcResponse received = receiver.request(
        QStringLiteral("relay.beginReceive"),
        {{QStringLiteral("download_link"), link}, {QStringLiteral("output_path"), into.path()}});
    ASSERT_TRUE(received.valid && received.ok && received.result.value(u"ok").toBool())
        << received.result.value(u"relay")[u"receive_error"].toString().toStdString();
    const QString parent_queue_id = QStringLiteral("relay:cloud-receive-parent:") + transfer_id;
    ASSERT_TRUE(receiver.wait_for([&] {
        for (const auto &row : receiver.stored_relay_rows())
            if (row.queue_id == parent_queue_id)
                return row.state == vorlen::desktop::DesktopTransferQueueState::completed;
        return false;
    }, 60000));
    QFile placed(QDir(into.path()).filePath(info.fileName()));
    ASSERT_TRUE(placed.open(QIODevice::ReadOnly));
    EXPECT_EQ(placed.readAll(), content);

    // Segments the service lost ask for a repair with the original files; the parent waits.
    transfer_id = send(path);
    ASSERT_FALSE(transfer_id.isEmpty());
    ASSERT_TRUE(sender.wait_for([&] { return count("seal") == 1; }, 60000));
    // One failed segment is enough to raise the attention flag, in contrast to the "unavailable"
    // verdict before, which left it false.
    shows({{QStringLiteral("failed_segments"), 1}},
          QStringLiteral("Cloud verification needs attention. Resume with the original files to repair missing uploads."),
          true);

    ASSERT_TRUE(receiver.stop(&error)) << error.toStdString();
    ASSERT_TRUE(sender.stop(&error)) << error.toStdString();
}

// A receiver cancels its download while the devservice lists only the first of three segments:
// the session is released once, only what the download made goes, and the same link is then
// received again. Killed right after the cancel was saved, it finishes the same after a restart.
TEST(AgentCloudSendProcess, ACancelledDownloadFreesItsLinkAndCleansUpOnlyWhatItMade)
{
    // One sender serves three trials, each with its own file, receiver and folder: cancelled while
    // running, killed after the cancel was saved, and cancelled with the partial file replaced by
    // one of the user's. All end alike, with a single release and a link that works again.
    vorlen::devservice::DevServiceHost host;
    ASSERT_TRUE(host.started());
    add_test_account(host.service(), false);
    RelayAgentProcess sender(QStringLiteral("cancel-sender"), RelayAgentProcess::service_config(host.service()));
    // Segments of one frame: three of them are 2 MiB, not 96.
    sender.fixture().set_environment_value(QStringLiteral("VF_TEST_CLOUD_FRAMES_PER_SEGMENT"), QStringLiteral("1"));
    QString error;
    ASSERT_TRUE(sender.start(&error)) << error.toStdString();
    ASSERT_TRUE(sender.sign_in(host.service(), kUser, kPassword, &error)) << error.toStdString();
    QTemporaryDir files;

    // The devservice's own switches, over its /__dev/cloud/ routes.
    const auto dev_post = [&host](const QString &route, const QJsonObject &body) {
        // Posts and then waits in a local event loop, so the call is finished when it returns. The
        // connection is made before the loop runs, so the end of the request is not missed.
        // Without an HTTP answer the status attribute is empty and reads as 0, which fails the
        // callers' comparison with 200.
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
    const auto payload_of = [](const vorlen::desktop::DesktopTransferQueueRecord &row) {
        return QJsonDocument::fromJson(row.payload_json.toUtf8()).object();
    };
    struct Trial
    {
        // An empty string stands for no crash point; the code below tells the trials apart by
        // testing its first character.
        const char *point;
        // The user puts a file of their own where the partial was before the cancel.
        bool replaced;
    };
    for (const auto &[point, replaced] : {Trial{"", false}, Trial{"cloud.cancel.saved", false}, Trial{"", true}}) {
        SCOPED_TRACE(point);
        SCOPED_TRACE(replaced);
        // Used in the file name and in the receiver's profile name, so the trials share neither
        // content nor stored state.
        const QString trial = replaced ? QStringLiteral("replaced")
                                       : *point == '\0' ? QStringLiteral("live") : QStringLiteral("killed");
        // Fresh files every trial: one of three segments.
        const QString path = files.filePath(QStringLiteral("three-%1.bin").arg(trial));
        {
            QFile out(path);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            // 2 MiB + 3 bytes with one frame of 1 MiB per segment: two full segments and a third
            // of 3 bytes. With the service letting only the first through, the download is stuck
            // with real data on disk.
            QByteArray bytes(2 * kMiB + 3, Qt::Uninitialized);
            QRandomGenerator random(replaced ? 63 : *point == '\0' ? 61 : 62);
            random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
            out.write(bytes);
        }
        const QFileInfo info(path);
        const ipc::RpcResponse sent = sender.request(
            QStringLiteral("relay.beginSend"),
            {{QStringLiteral("files"), QJsonArray{file_entry(path)}},
             {QStringLiteral("workspace_id"), QStringLiteral("private")},
             {QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")},
             {QStringLiteral("funding"), QStringLiteral("free_account")},
             {QStringLiteral("cloud_policy_accepted"), true}});
        ASSERT_TRUE(sent.valid && sent.ok && sent.result.value(u"ok").toBool()) << sent.local_error.toStdString();
        QString link;
        QString transfer_id;
        // Transfers of earlier trials are completed too and still stored. They are told apart by
        // the service's log: those have been opened by a receiver and show a "receive" entry, the
        // new one has none yet.
        ASSERT_TRUE(sender.wait_for([&] {
            for (const auto &row : sender.stored_relay_rows()) {
                if (row.queue_id.startsWith(QStringLiteral("relay:cloud-parent:"))
                    && row.state == vorlen::desktop::DesktopTransferQueueState::completed && row.transfer_id != transfer_id
                    && !host.service().cloud_log(row.transfer_id).isEmpty()) {
                    bool known = false;
                    for (const QJsonValue &entry : host.service().cloud_log(row.transfer_id))
                        known = known || entry[u"route"].toString() == QLatin1String("receive");
                    if (!known)
                        transfer_id = row.transfer_id;
                }
            }
            // Runs after the id has been looked for in the same pass, so when the wait ends the
            // link is taken from the row whose queue id ends with the new transfer's id.
            for (const QJsonValue &transfer : sender.transfers())
                if (transfer[u"queue_id"].toString().endsWith(transfer_id))
                    link = transfer[u"share_url"].toString();
            return !link.isEmpty() && !transfer_id.isEmpty();
        }, 90000));

        // Created inside the loop, so each trial has a process and a profile of its own and later
        // expects its keyring groups to be empty.
        RelayAgentProcess receiver(QStringLiteral("cancel-receiver-%1").arg(trial),
                                   RelayAgentProcess::service_config(host.service()));
        ASSERT_TRUE(receiver.start(&error, QString::fromLatin1(point))) << error.toStdString();
        // Every download grant past the first segment waits until the devservice lets go.
        ASSERT_EQ(dev_post(QStringLiteral("hold"), {{QStringLiteral("transfer_id"), transfer_id},
                                                    {QStringLiteral("direction"), QStringLiteral("download")},
                                                    {QStringLiteral("after_segments"), 1}}), 200);
        // Both this folder and the later one are new in each trial, so whatever is found there was
        // made by this trial.
        QTemporaryDir into;
        // The user's own file beside the download stays whatever happens.
        {
            QFile mine(QDir(into.path()).filePath(QStringLiteral("mine.txt")));
            ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
            mine.write("kept");
        }
        const ipc::RpcResponse received = receiver.request(
            QStringLiteral("relay.beginReceive"),
            {{QStringLiteral("download_link"), link}, {QStringLiteral("output_path"), into.path()}});
        ASSERT_TRUE(received.valid && received.ok && received.result.value(u"ok").toBool())
            << received.result.value(u"relay")[u"receive_error"].toString().toStdString();
        const QString parent_queue_id = QStringLiteral("relay:cloud-receive-parent:") + transfer_id;
        // Declared per trial because it captures this trial's transfer id. It counts what reached
        // the service, whichever run of the receiver sent it.
        const auto count = [&](const char *route) {
            int n = 0;
            for (const QJsonValue &entry : host.service().cloud_log(transfer_id))
                n += entry[u"route"].toString() == QLatin1String(route);
            return n;
        };
        // Walks through hidden and nested folders as well, since the partial may lie in a staging
        // folder below the target. The paths are collected afresh on each call.
        const auto partials = [&] {
            QStringList found;
            QDirIterator walk(into.path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                              QDirIterator::Subdirectories);
            while (walk.hasNext()) {
                const QString file = walk.next();
                if (file.endsWith(QStringLiteral(".part")) || file.endsWith(QStringLiteral(".partial")))
                    found.append(file);
            }
            return found;
        };
        // One segment fetched and its partial on disk: the download is mid-way.
        ASSERT_TRUE(receiver.wait_for([&] { return count("object_get") >= 1 && !partials().isEmpty(); }, 60000))
            << QStringList(QDirIterator(into.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories).nextFileInfo().absoluteFilePath()).join(u',').toStdString();
        // The release must come from the cancel, so none may have been sent while the download was
        // merely waiting.
        EXPECT_EQ(count("release"), 0);

        // The paths are saved now, because the third trial needs them after the cancel, when a new
        // search could no longer tell whose file it finds.
        const QStringList held_partials = partials();
        // The partial is deleted and a new file is created under its name, not rewritten in place.
        // The clean-up finds the path it knows but a file it did not make, and a decision by name
        // alone would delete the user's data.
        if (replaced) {
            for (const QString &file : held_partials) {
                ASSERT_TRUE(QFile::remove(file));
                QFile mine(file);
                ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
                mine.write("the user's own");
            }
        }
        // Without a crash point the cancel is answered normally. With one, the agent dies while
        // handling it, so the message is only sent and the end of the process is awaited.
        if (*point == '\0') {
            const ipc::RpcResponse cancelled = receiver.request(
                QStringLiteral("transferQueue.cancel"), {{QStringLiteral("queue_id"), parent_queue_id}});
            ASSERT_TRUE(cancelled.valid && cancelled.ok);
            EXPECT_TRUE(cancelled.result.value(u"ok").toBool());
        } else {
            (void)receiver.send(QStringLiteral("transferQueue.cancel"), {{QStringLiteral("queue_id"), parent_queue_id}});
            ASSERT_TRUE(receiver.wait_for([&] { return !receiver.fixture().running(); }));
            ASSERT_TRUE(receiver.wait_for_crash(60000));
            // Saved, not yet sent: the release is owed across the restart.
            for (const auto &row : receiver.stored_relay_rows()) {
                if (row.queue_id == parent_queue_id) {
                    EXPECT_EQ(row.state, vorlen::desktop::DesktopTransferQueueState::cancelled);
                    EXPECT_TRUE(payload_of(row).value(u"cloud_receive_release_pending").toBool());
                    EXPECT_EQ(row.safe_error_message, QStringLiteral("Download stopped. Waiting to free the link."));
                }
            }
            // Nothing was released before the crash, so the single release counted later must come
            // from the second run.
            EXPECT_EQ(count("release"), 0);
            ASSERT_TRUE(receiver.start(&error)) << error.toStdString();
        }
        if (replaced) {
            // Not ours any more: the file stays and the clean-up stays owed, retried until the
            // file is gone.
            ASSERT_TRUE(receiver.wait_for([&] {
                // The link is freed even though the clean-up cannot finish: the two duties are
                // independent, and a file in the way must not keep the link blocked.
                for (const auto &row : receiver.stored_relay_rows())
                    if (row.queue_id == parent_queue_id)
                        return payload_of(row).value(u"cloud_receive_release_done").toBool();
                return false;
            }, 60000));
            for (const QString &file : held_partials) {
                QFile mine(file);
                ASSERT_TRUE(mine.open(QIODevice::ReadOnly));
                EXPECT_EQ(mine.readAll(), QByteArray("the user's own"));
            }
            for (const auto &row : receiver.stored_relay_rows()) {
                if (row.queue_id == parent_queue_id) {
                    EXPECT_TRUE(payload_of(row).value(u"cloud_cleanup_pending").toBool());
                }
            }
            // The test now plays the user who takes the files away, which lets the pending
            // clean-up finish in the common check below.
            for (const QString &file : held_partials)
                ASSERT_TRUE(QFile::remove(file));
        }
        // All three markers are needed. A missing field reads as false, so a row on which nothing
        // had happened yet would pass the two "not pending" tests; only the "done" marker shows
        // that the release took place.
        ASSERT_TRUE(receiver.wait_for([&] {
            for (const auto &row : receiver.stored_relay_rows()) {
                if (row.queue_id != parent_queue_id)
                    continue;
                const QJsonObject payload = payload_of(row);
                return payload.value(u"cloud_receive_release_done").toBool()
                    && !payload.value(u"cloud_receive_release_pending").toBool()
                    && !payload.value(u"cloud_cleanup_pending").toBool();
            }
            return false;
        }, 60000)) << QJsonDocument(host.service().cloud_log(transfer_id)).toJson().toStdString();
        // Exactly one in each of the trials, including the one where the cancel was saved by one
        // process and finished by another.
        EXPECT_EQ(count("release"), 1);
        for (const auto &row : receiver.stored_relay_rows()) {
            // The file's row has to be cancelled along with the parent. The parent's message must
            // be empty again, because the note about waiting to free the link no longer applies.
            EXPECT_EQ(row.state, vorlen::desktop::DesktopTransferQueueState::cancelled) << row.queue_id.toStdString();
            if (row.queue_id == parent_queue_id) {
                EXPECT_TRUE(row.safe_error_message.isEmpty()) << row.safe_error_message.toStdString();
            }
        }
        // No partial, no staging folder: only the user's file is left, beside the clean-up
        // journal's own private folder, which serves later removals in the same folder.
        EXPECT_TRUE(partials().isEmpty());
        QStringList left = QDir(into.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        left.removeIf([](const QString &name) { return name.startsWith(QStringLiteral(".vorlenfile-cleanup-")); });
        EXPECT_EQ(left, QStringList{QStringLiteral("mine.txt")}) << left.join(u',').toStdString();

        // Cleared, the transfer leaves nothing of itself in the keyring.
        const ipc::RpcResponse cleared = receiver.request(QStringLiteral("transferQueue.clearCompleted"), {});
        ASSERT_TRUE(cleared.valid && cleared.ok);
        EXPECT_TRUE(receiver.wait_for([&] {
            return receiver.secret_keys(QStringLiteral("vf_relay_cloud_receive:")).isEmpty()
                && receiver.secret_keys(QStringLiteral("cloud-cleanup:")).isEmpty();
        }, 30000)) << receiver.secret_keys(QString()).join(u',').toStdString();

        // The link is free again: the same link downloads in full into another folder.
        ASSERT_EQ(dev_post(QStringLiteral("release"), {}), 200);
        QTemporaryDir again;
        const ipc::RpcResponse repeated = receiver.request(
            QStringLiteral("relay.beginReceive"),
            {{QStringLiteral("download_link"), link}, {QStringLiteral("output_path"), again.path()}});
        ASSERT_TRUE(repeated.valid && repeated.ok);
        ASSERT_TRUE(repeated.result.value(u"ok").toBool())
            << repeated.result.value(u"relay")[u"receive_error"].toString().toStdString();
        // The row is looked up under the same queue id as the cancelled one, so reaching
        // "completed" shows that the new attempt did not take over the old state.
        ASSERT_TRUE(receiver.wait_for([&] {
            for (const auto &row : receiver.stored_relay_rows())
                if (row.queue_id == parent_queue_id)
                    return row.state == vorlen::desktop::DesktopTransferQueueState::completed;
            return false;
        }, 90000)) << QJsonDocument(receiver.transfers()).toJson().toStdString()
                   << QJsonDocument(host.service().cloud_log(transfer_id)).toJson().toStdString();
        const auto digest = [](const QString &file) { return vf::test_support::sha256_of_file(file); };
        EXPECT_EQ(digest(QDir(again.path()).filePath(info.fileName())), digest(path));
        ASSERT_TRUE(receiver.stop(&error)) << error.toStdString();
    }
    ASSERT_TRUE(sender.stop(&error)) << error.toStdString();
}

// The window's queue controls on a held send, then a restart signed out and a resume after the
// next sign-in.
TEST(AgentCloudSendProcess, QueueControlsAndASignedOutRestartKeepASendWhole)
{
    using State = vorlen::desktop::DesktopTransferQueueState;
    // One send is taken through pause, resume, sign-out, restart and sign-in while the service
    // holds its confirmations. At the end the log and the rows must look like those of a send that
    // was not interrupted, apart from repeated confirmations.
    vorlen::devservice::DevServiceHost host;
    ASSERT_TRUE(host.started());
    add_test_account(host.service());
    RelayAgentProcess sender(QStringLiteral("cloud-controlled"), RelayAgentProcess::service_config(host.service()));
    QString error;
    ASSERT_TRUE(sender.start(&error)) << error.toStdString();
    ASSERT_TRUE(sender.sign_in(host.service(), kUser, kPassword, &error)) << error.toStdString();
    ASSERT_TRUE(sender.request(QStringLiteral("relay.refreshProductContext"),
                               {{QStringLiteral("expected_workspace_id"), QStringLiteral("private")},
                                {QStringLiteral("force"), true}})
                    .ok);
    QTemporaryDir files;
    QJsonArray sent_files;
    // Two files that fit into one segment each, 2 MiB and 40 bytes, so one confirmation per file
    // is the least the send can need.
    for (const auto &[name, size] : {std::pair{QStringLiteral("first.bin"), 2 * kMiB}, std::pair{QStringLiteral("second.txt"), qint64(40)}}) {
        const QString path = files.filePath(name);
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QByteArray(size, 'q'));
        out.close();
        const QFileInfo info(path);
        sent_files.append(file_entry(path));
    }
    // Keeps both files unfinished for as long as the test needs; nothing can complete between two
    // queue commands.
    host.service().hold_cloud(QStringLiteral("confirm"));
    const ipc::RpcResponse sent = sender.request(
        QStringLiteral("relay.beginSend"),
        {{QStringLiteral("files"), sent_files},
         {QStringLiteral("workspace_id"), QStringLiteral("private")},
         {QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")},
         {QStringLiteral("funding"), QStringLiteral("free_account")},
         {QStringLiteral("cloud_policy_accepted"), true}});
    ASSERT_TRUE(sent.valid && sent.ok && sent.result.value(u"ok").toBool());
    QString parent_id;
    QString transfer_id;
    for (const auto &row : sender.stored_relay_rows())
        if (row.queue_id.startsWith(QStringLiteral("relay:cloud-parent:"))) {
            parent_id = row.queue_id;
            transfer_id = row.transfer_id;
        }
    ASSERT_FALSE(parent_id.isEmpty());
    const auto confirms = [&] {
        int count = 0;
        for (const QJsonValue &entry : host.service().cloud_log(transfer_id))
            count += entry[u"route"].toString() == QLatin1String("confirm");
        return count;
    };
    ASSERT_TRUE(sender.wait_for([&] { return confirms() >= 1; }, 60000));
    // Reads the row anew on each call. If it is missing, a default record is returned, so the
    // waits simply do not match and no empty value is dereferenced.
    const auto parent_row = [&] {
        for (const auto &row : sender.stored_relay_rows())
            if (row.queue_id == parent_id)
                return row;
        return vorlen::desktop::DesktopTransferQueueRecord();
    };

    // The pause reaches the parent and every file that was not done.
    ASSERT_TRUE(sender.request(QStringLiteral("transferQueue.pause"), {{QStringLiteral("queue_id"), parent_id}}).ok);
    // Only this send is stored, so all rows belong to it. Both fields are checked because they say
    // different things: user_paused is the user's wish, state is what the row has reached.
    ASSERT_TRUE(sender.wait_for([&] {
        for (const auto &row : sender.stored_relay_rows())
            if (!row.user_paused || row.state != State::paused)
                return false;
        return true;
    }, 30000));
    ASSERT_TRUE(sender.request(QStringLiteral("transferQueue.resume"), {{QStringLiteral("queue_id"), parent_id}}).ok);
    // The reverse has to hold for all rows, and the parent must be running again; a parent left
    // merely queued does not end the wait.
    ASSERT_TRUE(sender.wait_for([&] {
        for (const auto &row : sender.stored_relay_rows())
            if (row.user_paused || row.state == State::paused)
                return false;
        return parent_row().state == State::running;
    }, 30000)) << parent_row().safe_error_message.toStdString();

    // Signed out at the next start: the send waits for a sign-in, then goes on when resumed.
    ASSERT_TRUE(sender.request(QStringLiteral("auth.signOut")).ok);
    ASSERT_TRUE(sender.stop(&error)) << error.toStdString();
    // The same profile without a session. The agent has to pause the send by itself at start-up
    // and say why; the wait looks at the state, and the text is checked after it.
    ASSERT_TRUE(sender.start(&error)) << error.toStdString();
    ASSERT_TRUE(sender.wait_for([&] { return parent_row().state == State::paused; }, 30000))
        << int(parent_row().state) << parent_row().safe_error_message.toStdString();
    EXPECT_EQ(parent_row().safe_error_message.toStdString(), "Sign in before resuming this cloud transfer.");
    // Signing in alone is not taken as enough: the test asks for the resume explicitly once the
    // hold is released.
    ASSERT_TRUE(sender.sign_in(host.service(), kUser, kPassword, &error)) << error.toStdString();
    // Every confirmation so far was held, so none committed: each file is sent once more at most.
    const int before_release = confirms();
    host.service().release_cloud();
    ASSERT_TRUE(sender.request(QStringLiteral("transferQueue.resume"), {{QStringLiteral("queue_id"), parent_id}}).ok);
    ASSERT_TRUE(sender.wait_for([&] { return parent_row().state == State::completed; }, 60000))
        << int(parent_row().state) << parent_row().safe_error_message.toStdString();
    int seals = 0;
    for (const QJsonValue &entry : host.service().cloud_log(transfer_id))
        seals += entry[u"route"].toString() == QLatin1String("seal");
    EXPECT_EQ(seals, 1);
    EXPECT_LE(confirms(), before_release + 2);
    // The parent and its two files: pausing, resuming and restarting have not stored a second set
    // of rows.
    EXPECT_EQ(sender.stored_relay_rows().size(), 3u);
    ASSERT_TRUE(sender.stop(&error)) << error.toStdString();
}

// The receiver killed at each point of its download (and, after the service moved the transfer,
// of its rebind); restarted on the same profile and keyring it finishes with one confirmation.
TEST(AgentCloudSendProcess, AKilledReceiverCompletesItsDownloadOnceAfterARestart)
{
    // Two homes are set up so that the transfer can be moved from one to the other in the last two
    // trials.
    vorlen::devservice::DevServiceHost host({QStringLiteral("EU"), QStringLiteral("US")});
    ASSERT_TRUE(host.started());
    add_test_account(host.service());
    RelayAgentProcess sender(QStringLiteral("cloud-fresh-sender"), RelayAgentProcess::service_config(host.service()));
    QString error;
    ASSERT_TRUE(sender.start(&error)) << error.toStdString();
    ASSERT_TRUE(sender.sign_in(host.service(), kUser, kPassword, &error)) << error.toStdString();
    QTemporaryDir files;

    struct Trial
    {
        // The name of the place where the agent is to die. It is passed to start(), at the first
        // start or, for a moved transfer, at the second.
        const char *point;
        // The transfer moved to another home while the receiver was down, before the point.
        bool moved;
    };
    const Trial trials[] = {
        {"cloud.receive.setup_saved", false},   {"cloud.receive.receipt_saved", false},
        {"cloud.receive.inventory_saved", false}, {"cloud.receive.completed", false},
        {"cloud.rebind.staged", true},          {"cloud.rebind.committed", true},
    };
    int index = 0;
    // Transfer ids of the earlier trials, which stay completed in the sender's store. The search
    // for the new transfer leaves them out.
    QSet<QString> seen;
    for (const Trial &trial : trials) {
        SCOPED_TRACE(trial.point);
        // Raised before use, so the first trial makes "large-1.bin" and "small-1.txt". The number
        // goes into the seed and the receiver's profile as well.
        ++index;
        // Fresh files every trial.
        QJsonArray sent_files;
        // Digest of the bytes in memory by file name. It serves as the list of expected names and
        // as the check of the contents after the download.
        QHash<QString, QByteArray> digests;
        for (const auto &[name, size] : {std::pair{QStringLiteral("large-%1.bin"), 3 * kMiB + 5},
                                         std::pair{QStringLiteral("small-%1.txt"), qint64(9)}}) {
            const QString path = files.filePath(name.arg(index));
            QFile out(path);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            QByteArray bytes(size, Qt::Uninitialized);
            QRandomGenerator random(100 + index);
            random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
            out.write(bytes);
            out.close();
            const QFileInfo info(path);
            digests.insert(info.fileName(), vf::test_support::sha256_of(bytes));
            sent_files.append(file_entry(path));
        }
        const ipc::RpcResponse sent = sender.request(
            QStringLiteral("relay.beginSend"),
            {{QStringLiteral("files"), sent_files},
             {QStringLiteral("workspace_id"), QStringLiteral("private")},
             {QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")},
             {QStringLiteral("funding"), QStringLiteral("free_account")},
             {QStringLiteral("cloud_policy_accepted"), true}});
        ASSERT_TRUE(sent.valid && sent.ok && sent.result.value(u"ok").toBool());
        QString link;
        QString transfer_id;
        // The id is settled first and the link looked up by the full queue id, so the link of an
        // earlier trial cannot be picked up.
        ASSERT_TRUE(sender.wait_for([&] {
            for (const auto &row : sender.stored_relay_rows())
                if (row.queue_id.startsWith(QStringLiteral("relay:cloud-parent:")) && !seen.contains(row.transfer_id)
                    && row.state == vorlen::desktop::DesktopTransferQueueState::completed)
                    transfer_id = row.transfer_id;
            for (const QJsonValue &transfer : sender.transfers())
                if (!transfer_id.isEmpty()
                    && transfer[u"queue_id"].toString() == QStringLiteral("relay:cloud-parent:") + transfer_id)
                    link = transfer[u"share_url"].toString();
            return !link.isEmpty();
        }, 60000));
        seen.insert(transfer_id);

        RelayAgentProcess receiver(QStringLiteral("cloud-killed-receiver-%1").arg(index),
                                   RelayAgentProcess::service_config(host.service()));
        QTemporaryDir into;
        // For a moved transfer the first run has no crash point. The held grant stops it with the
        // download set up but no data granted, and the test kills it by hand; the crash point
        // belongs to the next start.
        if (trial.moved) {
            host.service().hold_cloud(QStringLiteral("download_grant"), transfer_id);
            ASSERT_TRUE(receiver.start(&error)) << error.toStdString();
        } else {
            ASSERT_TRUE(receiver.start(&error, QString::fromLatin1(trial.point))) << error.toStdString();
        }
        const ipc::RpcResponse looked_up = receiver.request(
            QStringLiteral("relay.fetchDownloadMetadata"), {{QStringLiteral("download_link"), link}});
        ASSERT_TRUE(looked_up.valid && looked_up.ok);
        // Sent without waiting, because in the first trial the agent dies before it can answer.
        // The returned id is used to ask for the answer afterwards.
        const QString receive = receiver.send(
            QStringLiteral("relay.beginReceive"),
            {{QStringLiteral("download_link"), link}, {QStringLiteral("output_path"), into.path()}});
        // The set-up dies before its answer; the later points come after it.
        const std::optional<ipc::RpcResponse> answer = receiver.response(receive, 60000);
        // Dying while the set-up is being saved must leave the caller without a valid answer; in
        // the other trials the receive must have been accepted before the agent is lost.
        if (trial.point == QLatin1String("cloud.receive.setup_saved")) {
            ASSERT_FALSE(answer && answer->valid);
        } else {
            ASSERT_TRUE(answer && answer->valid && answer->result.value(u"ok").toBool())
                << (answer ? QJsonDocument(answer->result).toJson().toStdString() : std::string());
        }
        if (trial.moved) {
            // A grant request in the log proves that the download was running on the old home
            // before the agent is killed.
            ASSERT_TRUE(receiver.wait_for([&] {
                for (const QJsonValue &entry : host.service().cloud_log(transfer_id))
                    if (entry[u"route"].toString() == QLatin1String("download_grant"))
                        return true;
                return false;
            }, 60000));
            // The order matters: the agent is down first, then the hold is lifted and the transfer
            // moved, so the receiver can learn of the move only at its next start.
            receiver.kill();
            host.service().release_cloud();
            ASSERT_TRUE(host.service().move_cloud_transfer(transfer_id, QStringLiteral("US")));
            // The rebind runs at start-up: the agent dies before it is ready.
            (void)receiver.start(&error, QString::fromLatin1(trial.point));
        }
        // Makes sure the agent really died at the point; if it was not reached, the trial would
        // prove nothing about a restart.
        ASSERT_TRUE(receiver.wait_for_crash(60000));

        // Started without a crash point and without a new receive request: the download has to
        // continue from what was stored.
        ASSERT_TRUE(receiver.start(&error)) << error.toStdString();
        const QString parent_queue_id = QStringLiteral("relay:cloud-receive-parent:") + transfer_id;
        // Completed alone is not enough; the payload must also say that the staging folder is
        // gone, because the target folder is listed next.
        const auto parent_done = [&] {
            for (const auto &row : receiver.stored_relay_rows())
                if (row.queue_id == parent_queue_id)
                    return row.state == vorlen::desktop::DesktopTransferQueueState::completed
                        && QJsonDocument::fromJson(row.payload_json.toUtf8())
                               .object()
                               .value(u"cloud_staging_cleanup_done")
                               .toBool();
            return false;
        };
        ASSERT_TRUE(receiver.wait_for(parent_done, 90000)) << [&] {
            std::string out;
            for (const auto &row : receiver.stored_relay_rows())
                out += row.queue_id.toStdString() + " " + std::to_string(int(row.state)) + " "
                    + row.safe_error_message.toStdString() + "\n";
            return out;
        }();

        // One parent and one row per file, every file whole, one saved confirmation with one body.
        const auto rows = receiver.stored_relay_rows();
        // The parent and two files. A set-up that was repeated after the crash instead of
        // continued would show up as additional rows.
        EXPECT_EQ(rows.size(), 3u);
        // Hidden entries are included so that leftovers show; only the clean-up journal's own
        // folder is taken out. Both lists are sorted because the keys of a QHash come in no fixed
        // order.
        QStringList left = QDir(into.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        left.removeIf([](const QString &name) { return name.startsWith(QStringLiteral(".vorlenfile-cleanup-")); });
        left.sort();
        QStringList expected = digests.keys();
        expected.sort();
        EXPECT_EQ(left, expected) << left.join(u',').toStdString();
        for (auto it = digests.cbegin(); it != digests.cend(); ++it) {
            QFile in(QDir(into.path()).filePath(it.key()));
            ASSERT_TRUE(in.open(QIODevice::ReadOnly));
            EXPECT_EQ(vf::test_support::sha256_of(in.readAll()), it.value()) << it.key().toStdString();
        }
        int saved = 0;
        // The requests may repeat: a receiver that died after sending cannot know whether it
        // arrived and may send again. So one or more successful ones are accepted, but they must
        // all have had the same body, which leaves one digest in the set.
        QSet<QString> saved_bodies;
        for (const QJsonValue &entry : host.service().cloud_log(transfer_id))
            if (entry[u"route"].toString() == QLatin1String("saved") && entry[u"status"].toInt() / 100 == 2) {
                ++saved;
                saved_bodies.insert(entry[u"body_sha256"].toString());
            }
        EXPECT_GE(saved, 1);
        EXPECT_EQ(saved_bodies.size(), 1);
        // Every rebound secret is one a file row names; no staged rebind is left behind.
        QSet<QString> refs;
        for (const auto &row : rows)
            refs.insert(row.secret_ref);
        for (const QString &key : receiver.secret_keys(QStringLiteral("cloud-context:receive-rebind:")))
            EXPECT_TRUE(std::any_of(refs.begin(), refs.end(), [&](const QString &r) { return key.startsWith(r); }))
                << key.toStdString();
        // The receiver is done with this trial and is stopped before its folder is removed; the
        // sender keeps running for the next one.
        ASSERT_TRUE(receiver.stop(&error)) << error.toStdString();
    }
    ASSERT_TRUE(sender.stop(&error)) << error.toStdString();
}

} // namespace agent_cloud_send_process_test
