// relay.beginReceive and relay.fetchDownloadMetadata on live links: their refusals, the record
// a receive is admitted with, and a file sent and received through the requests over the
// devservice broker, with a real state database and the real worker pool.

#include "../agent_relay_devservice_session.h"
#include "../agent_relay_runtime_harness.h"

#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_client/config/desktop_config.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_links.h"
#include "desktop_client/relay/relay_path_utilities.h"
#include "desktop_client/relay/relay_transfer.h"
#include "desktop_client/session/desktop_session_client.h"
#include "devservice/core/dev_service_host.h"
#include "support/in_memory_secure_store.h"
#include "support/wait_until.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QSet>
#include <QTcpServer>
#include <QUuid>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace agent_relay_receive_request_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::relay;
using vf::relay_test::RelayRuntimeHarness;
using vf::test_support::wait_until;
using Record = DesktopTransferQueueRecord;

// One answer, with what the store held when it was given (before a launch could change it).
struct Answer
{
    // Read from the result object; a missing ok counts as false.
    bool ok = false;
    QJsonObject result;
    // Rows of the state database, in contrast to the queue the service holds in memory.
    std::vector<Record> rows;
    QHash<QString, QString> secrets;
};

// Two secret stores are kept apart: session_secrets serves the sign-in, store serves the relay.
// That is why tests can count the keys in store without meeting session entries.
class AgentRelayReceiveRequest : public ::testing::Test
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        ASSERT_TRUE(files.isValid());
        const QString cookie = vf::relay_test::open_devservice_account(host);
        ASSERT_FALSE(cookie.isEmpty());
        ASSERT_TRUE(vf::relay_test::connect_to_devservice(
            host, h.store, &session_secrets, &network, cookie, config, resolver, session_client));

        auto &impl = h.impl();
        impl.endpoint_resolver = resolver.get();
        impl.session_client = session_client.get();
        // The impl's raw pointer and the factory below lead to the same store, so a secret written
        // through either one shows up in store.
        impl.secure_store = store.get();
        impl.timer_context = &context;
        impl.worker_pool = &pool;
        // Must agree with the account part of the key in make_limits_ready, or the prepared limits
        // would belong to another account.
        impl.active_account_id = [] { return QStringLiteral("acct-1"); };
        impl.admission_secure_store_factory = [this]() -> std::shared_ptr<SecureStore> { return store; };
        impl.clock = relay_system_transfer_clock();
    }

    // Stops the pool before the members its jobs may still use are destroyed.
    void TearDown() override { pool.stop(5000); }

    // Sends one request with a fresh id, r-0, r-1 and so on, and returns without waiting. The
    // callback appends to answers, so the order there is the order of answering and need not be
    // the order of calling.
    void call(const QString &method, const QJsonObject &params)
    {
        h.service->handle_ipc(QJsonObject{{QStringLiteral("id"), QStringLiteral("r-%1").arg(calls++)},
                                  {QStringLiteral("method"), method}, {QStringLiteral("params"), params}},
            [this](const QJsonObject &response) {
                Answer answer;
                answer.result = response.value(QStringLiteral("result")).toObject();
                answer.ok = answer.result.value(QStringLiteral("ok")).toBool();
                answer.rows = stored_rows();
                for (const QString &key : store->keys())
                    answer.secrets.insert(key, store->value(key).value_or(QString()));
                answers.push_back(answer);
            });
    }

    void begin_receive(const QJsonObject &params) { call(QStringLiteral("relay.beginReceive"), params); }
    void fetch_metadata(const QString &link)
    {
        call(QStringLiteral("relay.fetchDownloadMetadata"), QJsonObject{{QStringLiteral("download_link"), link}});
    }

    // Hands out answers in order of arrival, one per call. With answers_taken at 1 it waits until
    // two have arrived and returns the one at index 1. On a time-out it returns nothing and does
    // not advance. The result is a copy, so it stays valid when answers grows.
    [[nodiscard]] std::optional<Answer> next_answer()
    {
        const size_t wanted = answers_taken + 1;
        if (!wait_until([&] { return answers.size() >= wanted; }, 30000))
            return std::nullopt;
        return answers.at(answers_taken++);
    }

    // Reads the database afresh on each call, so it shows what was really stored and not what the
    // service remembers.
    [[nodiscard]] std::vector<Record> stored_rows()
    {
        QString error;
        return h.store.transfer_queue_records(&error);
    }

    // Looks in the service's in-memory queue. Null means there is no such row yet; a second row of
    // the same direction fails the test. The pointer leads into the live list, so callers fetch it
    // again in each poll instead of keeping it while events run.
    [[nodiscard]] const Record *only_record(DesktopTransferQueueDirection direction) const
    {
        const Record *found = nullptr;
        for (const Record &r : h.impl().state.relay_queue_records) {
            if (r.direction == direction) {
                EXPECT_EQ(found, nullptr);
                found = &r;
            }
        }
        return found;
    }

    // Writes a ready record by hand, so that a send can be admitted without first loading the
    // limits from the service.
    void make_limits_ready()
    {
        auto &context = h.impl().state.product_context;
        context = {};
        context.context_key = QStringLiteral("acct-1:private");
        context.workspace_id = QStringLiteral("private");
        context.ready = true;
        context.entitlements.loaded = true;
        context.entitlements.plan = QStringLiteral("Free");
        // 64 MiB, well above the file of a little over 3 MiB that is sent.
        context.entitlements.max_file_size = 64 * 1048576;
        context.entitlements.resume_enabled = true;
        context.entitlements.max_concurrent_relay_streams = 3;
        context.account_settings.loaded = true;
    }

    vorlen::devservice::DevServiceHost host;
    RelayRuntimeHarness h;
    QTemporaryDir files;
    DesktopConfig config;
    std::unique_ptr<DesktopEndpointResolver> resolver;
    vorlen::test::InMemorySecureStore session_secrets;
    // Shared, because the admission factory hands out owning pointers to the same store that the
    // fixture inspects.
    std::shared_ptr<vorlen::test::InMemorySecureStore> store = std::make_shared<vorlen::test::InMemorySecureStore>();
    QNetworkAccessManager network;
    std::unique_ptr<DesktopSessionClient> session_client;
    QObject context;
    vorlen::desktop::agent_detail::AgentIpcBlockingWorkerPool pool;
    std::vector<Answer> answers;
    // Index of the next answer to hand out; answers beyond it have arrived but have not been
    // looked at.
    size_t answers_taken = 0;
    int calls = 0;
};

// Runs both ends in one service: a send is admitted and launched, its share link is looked up and
// then received, and the two files are compared. The steps depend on each other, since the link
// does not exist before the sender is waiting.
TEST_F(AgentRelayReceiveRequest, AFileSentLiveIsLookedUpReceivedAndCommittedThroughTheRequests)
{
    auto &impl = h.impl();
    make_limits_ready();
    // 3145735 bytes, so the file does not end on a whole MiB.
    const qint64 size = 3 * 1048576 + 7;
    QByteArray bytes(size, Qt::Uninitialized);
    // The count is in 32-bit words: 3145735 / 4 rounds down to 786433, which stays within the
    // buffer.
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    const QString source = files.filePath(QStringLiteral("report.bin"));
    {
        // The inner block closes the file, so everything is written out before the send opens it.
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), size);
    }
    call(QStringLiteral("relay.beginSend"),
        QJsonObject{{QStringLiteral("workspace_id"), QStringLiteral("private")},
            {QStringLiteral("history_file_name"), QStringLiteral("report.bin")}, {QStringLiteral("files"),
                QJsonArray{QJsonObject{{QStringLiteral("local_path"), source},
                    {QStringLiteral("display_name"), QStringLiteral("report.bin")},
                    {QStringLiteral("size"), size}, {QStringLiteral("last_modified_ms"), 0}}}}});
    // This answers the admission alone; the transfer is started afterwards and is waited for
    // below.
    const auto sent = next_answer();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(sent->ok) << impl.state.error.toStdString();

    // The admission schedules the launch; the sender then waits for its receiver.
    std::shared_ptr<RelayTransfer> sender;
    // The row, its transfer id and the client appear one after another, so each is tested before
    // the next is used. The outer shared pointer keeps the transfer readable after the wait.
    ASSERT_TRUE(wait_until([&] {
        const Record *send = only_record(DesktopTransferQueueDirection::send);
        if (send == nullptr || send->transfer_id.isEmpty() || !impl.send_runtime.client)
            return false;
        sender = impl.send_runtime.client->transfer(send->transfer_id);
        return sender && sender->snapshot().state == RelayTransferState::waiting_for_receiver;
    }, 30000));
    const QString share = sender->snapshot().share_url.toString();
    ASSERT_FALSE(share.isEmpty());

    // The blanks around the link are there on purpose: a look-up must accept a pasted link with
    // spaces.
    fetch_metadata(QStringLiteral("  ") + share + QStringLiteral(" "));
    const auto metadata = next_answer();
    ASSERT_TRUE(metadata);
    ASSERT_TRUE(metadata->ok) << impl.state.receive_error.toStdString();
    const QJsonObject found = metadata->result.value(QStringLiteral("download_metadata")).toObject();
    // The metadata carries an ok of its own, separate from the ok of the answer around it.
    EXPECT_TRUE(found.value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(found.value(QStringLiteral("file_name")).toString(), QStringLiteral("report.bin"));
    EXPECT_EQ(found.value(QStringLiteral("file_size")).toInteger(), size);
    EXPECT_TRUE(found.value(QStringLiteral("error")).toString().isEmpty());
    EXPECT_FALSE(impl.state.download_metadata_busy);

    const QString output = files.filePath(QStringLiteral("out/report.bin"));
    // The test makes the folder itself, so the receive starts with an existing place for its file.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(output).absolutePath()));
    begin_receive(QJsonObject{{QStringLiteral("download_link"), share}, {QStringLiteral("output_path"), output}});
    const auto received = next_answer();
    ASSERT_TRUE(received);
    ASSERT_TRUE(received->ok) << impl.state.receive_error.toStdString();
    // The ids the two answers carried are the ones a client follows the rows by, to the end.
    const auto answered_id = [](const Answer &answer, DesktopTransferQueueDirection direction) {
        for (const Record &r : answer.rows) {
            if (r.direction == direction)
                return r.queue_id;
        }
        return QString();
    };
    // Taken from the rows as they stood when the request was answered, to be compared with the
    // rows at the end.
    const QString receive_id = answered_id(*received, DesktopTransferQueueDirection::receive);
    const QString send_id = answered_id(*sent, DesktopTransferQueueDirection::send);
    ASSERT_FALSE(receive_id.isEmpty());
    ASSERT_FALSE(send_id.isEmpty());
    // A set, so a row that keeps its id adds one entry however often it is noted, while a row
    // replaced under another id leaves two.
    QSet<QString> receive_ids_seen;
    // Called in every poll of the three waits that follow, so that a change of id in the middle of
    // the transfer is noticed too.
    const auto note_receive_id = [&] {
        if (const Record *receive = only_record(DesktopTransferQueueDirection::receive))
            receive_ids_seen.insert(receive->queue_id);
    };

    std::shared_ptr<RelayTransfer> receiver;
    ASSERT_TRUE(wait_until([&] {
        note_receive_id();
        const Record *receive = only_record(DesktopTransferQueueDirection::receive);
        if (receive == nullptr || receive->transfer_id.isEmpty() || !impl.receive_runtime.client)
            return false;
        receiver = impl.receive_runtime.client->transfer(receive->transfer_id);
        return receiver != nullptr;
    }, 30000)) << impl.state.receive_error.toStdString();
    // Waits for any final state and not for completion, so a failed transfer ends the wait early
    // and the next check can print its message.
    ASSERT_TRUE(wait_until([&] {
        note_receive_id();
        return relay_is_terminal_state(sender->snapshot().state) && relay_is_terminal_state(receiver->snapshot().state);
    }, 60000));
    // The receiver is checked first because its error text is printed with the failure.
    ASSERT_EQ(receiver->snapshot().state, RelayTransferState::completed)
        << receiver->snapshot().safe_error_message.toStdString();
    ASSERT_EQ(sender->snapshot().state, RelayTransferState::completed);
    // The queue row is updated separately from the transfer, so it may reach completed a little
    // later and needs its own wait.
    ASSERT_TRUE(wait_until([&] {
        note_receive_id();
        const Record *receive = only_record(DesktopTransferQueueDirection::receive);
        return receive != nullptr && receive->state == DesktopTransferQueueState::completed;
    }, 30000));
    // Equal only if one id was ever noted and it is the admitted one. Joining the set into text
    // makes a failure print the ids that were seen.
    EXPECT_EQ(QStringList(receive_ids_seen.values()).join(u' ').toStdString(), receive_id.toStdString());
    EXPECT_FALSE(h.removed.contains(receive_id));
    EXPECT_FALSE(h.removed.contains(send_id));
    // Both rows were bound to the service's transfer ids under the ids they were admitted with.
    for (const QString &id : {receive_id, send_id}) {
        // The same id must be found both in the database and in the in-memory queue.
        const auto stored = h.store.transfer_queue_record(id);
        ASSERT_TRUE(stored) << id.toStdString();
        EXPECT_FALSE(stored->resume_id.isEmpty()) << id.toStdString();
        EXPECT_NE(impl.relay_queue_record_by_id(id), nullptr) << id.toStdString();
    }
    // One send and one receive: binding the transfers has not left extra rows behind.
    EXPECT_EQ(stored_rows().size(), 2u);
    QFile out(output);
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    // Comparing digests keeps a failure message short; the contents would be over 3 MiB.
    EXPECT_EQ(QCryptographicHash::hash(out.readAll(), QCryptographicHash::Sha256),
        QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
    // No partial is left beside the chosen file.
    EXPECT_TRUE(QDir(QFileInfo(output).absolutePath())
                    .entryList({QStringLiteral("*.vfrelay-*.part")}, QDir::Files | QDir::Hidden)
                    .isEmpty());
}

TEST_F(AgentRelayReceiveRequest, AReceiveIsAdmittedWithItsLinkAsSentAndAPartialBesideItsOutput)
{
    // The outer blanks must survive into the stored secret: the admission keeps the link exactly
    // as it was given.
    const QString link = QStringLiteral(" https://x.test/dl#dp=abc ");
    // Ids of rows admitted by earlier cases. Its size also numbers the files, giving kept-0.bin
    // and kept-1.bin.
    QSet<QString> seen;
    const struct
    {
        const char *name;
        // No value leaves the key out of the request, which is how the default is tested.
        std::optional<bool> resumable;
    } cases[] = {{"resumable by default", std::nullopt}, {"not resumable", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QStringLiteral("kept-%1.bin").arg(seen.size());
        // The detour through sub/.. must be gone from the stored path, so the payload is later
        // compared with the plain path in the same folder.
        const QString output = files.filePath(QStringLiteral("sub/../") + name);
        QJsonObject params{{QStringLiteral("download_link"), link}, {QStringLiteral("output_path"), output}};
        if (c.resumable)
            params.insert(QStringLiteral("resumable_requested"), *c.resumable);
        begin_receive(params);
        const auto answer = next_answer();
        ASSERT_TRUE(answer);
        ASSERT_TRUE(answer->ok) << h.impl().state.receive_error.toStdString();
        // Rows of the previous case may still be stored, so the new one is found as the row whose
        // id has not been seen.
        const Record *added = nullptr;
        for (const Record &r : answer->rows) {
            if (!seen.contains(r.queue_id)) {
                ASSERT_EQ(added, nullptr);
                added = &r;
            }
        }
        ASSERT_NE(added, nullptr);
        // Refers into answer, which lives until the end of this pass.
        const Record &row = *added;
        seen.insert(row.queue_id);
        EXPECT_EQ(row.direction, DesktopTransferQueueDirection::receive);
        // Read from the rows saved with the answer; the launch that follows may already have moved
        // the live row on.
        EXPECT_EQ(row.state, DesktopTransferQueueState::queued);
        EXPECT_EQ(row.display_name, name);
        EXPECT_TRUE(row.workspace_id.isEmpty());
        // Skips the six characters of "relay:"; the secret's prefix is cut by its own length in
        // the next line.
        const QString queue_uuid = row.queue_id.mid(6);
        const QString secret_uuid = row.secret_ref.mid(QStringLiteral("vf_relay_download_link:").size());
        EXPECT_TRUE(row.queue_id.startsWith(QStringLiteral("relay:")));
        EXPECT_TRUE(row.secret_ref.startsWith(QStringLiteral("vf_relay_download_link:")));
        EXPECT_FALSE(QUuid::fromString(queue_uuid).isNull());
        EXPECT_FALSE(QUuid::fromString(secret_uuid).isNull());
        // The row and its secret get separate ids; the row names its secret through secret_ref.
        EXPECT_NE(queue_uuid, secret_uuid);
        EXPECT_EQ(answer->secrets.value(row.secret_ref), link);
        // One secret per admitted row: 1 after the first case and 2 after the second.
        EXPECT_EQ(answer->secrets.size(), qsizetype(seen.size()));

        const QJsonObject payload = vorlen::desktop::agent_detail::json_object_from_compact(row.payload_json);
        const QString absolute = files.filePath(name);
        EXPECT_EQ(payload.value(QStringLiteral("output_path")).toString(), absolute);
        // The payload repeats the row's id as the owner of the partial, and the partial's path is
        // built from that same id.
        EXPECT_EQ(payload.value(QStringLiteral("partial_queue_id")).toString(), row.queue_id);
        const QString partial = payload.value(QStringLiteral("partial_path")).toString();
        EXPECT_EQ(partial, relay_partial_download_path(absolute, row.queue_id, QString()));
        // The partial must lie in the folder of the chosen file, and not in a temporary folder
        // elsewhere.
        EXPECT_EQ(QFileInfo(partial).absolutePath(), QFileInfo(absolute).absolutePath());
        // A missing key would read as false, so the first case also proves that the default of
        // true is written out.
        EXPECT_EQ(payload.value(QStringLiteral("resumable_requested")).toBool(false), c.resumable.value_or(true));
        EXPECT_TRUE(h.impl().state.receive_error.isEmpty());
    }
}

// Covers parameters, output paths, damaged cloud links and a missing worker pool. The checks after
// the loop hold for the whole table.
TEST_F(AgentRelayReceiveRequest, RefusalsAnswerFalseWithTheirTextAndStoreNothing)
{
    const QString link = QStringLiteral("https://x.test/dl#dp=abc");
    const QString output = files.filePath(QStringLiteral("a.bin"));
    const QString choose = QStringLiteral("Choose where to save the download.");
    // A cloud link without an output gets the cloud text and not the request to choose a place, so
    // the kind of link is decided before the output is checked. A path that ends in a slash names
    // a folder and is refused like a relative one.
    const struct
    {
        const char *name;
        QJsonObject params;
        QString text;
        // Defaults to false, so just the last row has to set it.
        bool without_worker = false;
    } cases[] = {
        {"no parameters", QJsonObject(), choose},
        {"blank link", QJsonObject{{QStringLiteral("download_link"), QStringLiteral("  ")},
                           {QStringLiteral("output_path"), output}}, choose},
        {"blank output", QJsonObject{{QStringLiteral("download_link"), link},
                             {QStringLiteral("output_path"), QStringLiteral(" \t")}}, choose},
        {"output of another type", QJsonObject{{QStringLiteral("download_link"), link},
                                       {QStringLiteral("output_path"), 7}}, choose},
        {"relative output", QJsonObject{{QStringLiteral("download_link"), link},
                                {QStringLiteral("output_path"), QStringLiteral("a.bin")}}, choose},
        {"output naming a folder", QJsonObject{{QStringLiteral("download_link"), link},
                                       {QStringLiteral("output_path"), files.path() + QLatin1Char('/')}}, choose},
        // Called cloud by its fragment but unreadable: refused, never queued as a live link.
        {"cloud link", QJsonObject{{QStringLiteral("download_link"), QStringLiteral("https://x.test/c#cloud=v1&j=x")},
                           {QStringLiteral("output_path"), output}},
            QStringLiteral("Could not verify the cloud download link.")},
        {"cloud link without output", QJsonObject{{QStringLiteral("download_link"), QStringLiteral(" https://x.test/#cloud ")}},
            QStringLiteral("Could not verify the cloud download link.")},
        {"no worker pool", QJsonObject{{QStringLiteral("download_link"), link}, {QStringLiteral("output_path"), output}},
            QStringLiteral("IPC worker is unavailable."), true},
    };
    // Belongs to sending. Receive refusals write to receive_error, and this text must still be
    // there after the loop.
    h.impl().state.error = QStringLiteral("an earlier send error");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Set on every pass, so a row without a pool cannot affect another.
        h.impl().worker_pool = c.without_worker ? nullptr : &pool;
        begin_receive(c.params);
        // Exactly one new answer must exist without waiting, which also means that next_answer
        // below returns at once with a value.
        ASSERT_EQ(answers.size(), answers_taken + 1); // answered at once
        const auto answer = next_answer();
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(h.impl().state.receive_error, c.text);
    }
    EXPECT_EQ(h.impl().state.error, QStringLiteral("an earlier send error"));
    // A refusal must leave no trace in memory, in the database, in the secret store or on disk.
    EXPECT_TRUE(h.impl().state.relay_queue_records.empty());
    EXPECT_TRUE(stored_rows().empty());
    EXPECT_TRUE(store->keys().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(output));
}

TEST_F(AgentRelayReceiveRequest, MetadataRefusalsAndTheCloudAnswer)
{
    const QString refused = QStringLiteral("https://x.test/dl#dp=%%%");
    // Checks the precondition first: the parser must refuse this link and say why. The expected
    // text is then taken from the parser instead of being written out here.
    ASSERT_FALSE(parse_relay_download_link(refused).valid);
    const QString parser_text = parse_relay_download_link(refused).error;
    ASSERT_FALSE(parser_text.isEmpty());

    fetch_metadata(QStringLiteral("   "));
    auto answer = next_answer();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    // Compares the whole object, so a refusal with any further field would fail.
    EXPECT_EQ(answer->result.value(QStringLiteral("download_metadata")).toObject(),
        (QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("Paste a Zazuv download link first.")}}));
    EXPECT_EQ(h.impl().state.receive_error, QStringLiteral("Paste a Zazuv download link first."));
    // No runtime was built for an empty link.
    EXPECT_FALSE(h.impl().receive_runtime.client);

    fetch_metadata(refused);
    answer = next_answer();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    QJsonObject found = answer->result.value(QStringLiteral("download_metadata")).toObject();
    // The default of true makes a missing ok fail the check, which a plain toBool would let pass.
    EXPECT_FALSE(found.value(QStringLiteral("ok")).toBool(true));
    EXPECT_EQ(found.value(QStringLiteral("error")).toString(), parser_text);
    EXPECT_EQ(h.impl().state.receive_error, parser_text);
    // The busy flag has to come down after a refusal as well, not just after metadata was found.
    EXPECT_FALSE(h.impl().state.download_metadata_busy);

    // The path says nothing about the kind of link; the cloud item is found although it is second
    // in the fragment.
    fetch_metadata(QStringLiteral("https://x.test/anything#a=1&cloud=v2"));
    answer = next_answer();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    // A damaged cloud link is refused by the cloud preview, and nothing is stored.
    const QJsonObject cloud = answer->result.value(QStringLiteral("download_metadata")).toObject();
    EXPECT_FALSE(cloud.value(QStringLiteral("ok")).toBool(true));
    // Set even though the link was refused, so a client can already tell that this kind of link
    // needs a folder.
    EXPECT_TRUE(cloud.value(QStringLiteral("requires_directory")).toBool());
    // Must be present and false: with the default of true a missing key would fail.
    EXPECT_FALSE(cloud.value(QStringLiteral("password_required")).toBool(true));
    EXPECT_FALSE(cloud.contains(QStringLiteral("transfer_id")));
    EXPECT_FALSE(cloud.value(QStringLiteral("error")).toString().isEmpty());
    EXPECT_EQ(h.impl().state.receive_error, cloud.value(QStringLiteral("error")).toString());
    EXPECT_FALSE(h.impl().state.download_metadata_busy);
    EXPECT_TRUE(stored_rows().empty());
    EXPECT_TRUE(store->keys().isEmpty());
}

// Two ways for a look-up to lose its result: a newer look-up takes its place, or the state is
// cleared while it is open. Both still owe the client an answer, false and without metadata.
TEST_F(AgentRelayReceiveRequest, ASupersededOrDroppedMetadataLookupAnswersFalseWithoutMetadata)
{
    // Both look-ups report before either answer is processed: only the newer one publishes.
    const QString older = QStringLiteral("https://x.test/dl#dp=");
    const QString newer = QStringLiteral("https://x.test/dl#dp=%25");
    // If both links gave the same error, the checks below could not tell which look-up had
    // published it.
    ASSERT_NE(parse_relay_download_link(older).error, parse_relay_download_link(newer).error);
    fetch_metadata(older);
    fetch_metadata(newer);
    const auto first = next_answer();
    const auto second = next_answer();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->ok);
    EXPECT_FALSE(first->result.contains(QStringLiteral("download_metadata")));
    // The shared error belongs to the newer look-up; the older one must not have overwritten it.
    EXPECT_EQ(h.impl().state.receive_error,
        second->result.value(QStringLiteral("download_metadata")).toObject().value(QStringLiteral("error")).toString());
    EXPECT_EQ(h.impl().state.receive_error, parse_relay_download_link(newer).error);

    // A relay endpoint that accepts the socket and never answers keeps the look-up open; a
    // sign-out drops its transport, and the request is still answered.
    QTcpServer silent;
    // No port is named, so the system picks a free one, which is then written into the endpoint.
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    const QString endpoint = QStringLiteral("ws://127.0.0.1:%1/ws?token=t1").arg(silent.serverPort());
    fetch_metadata(QStringLiteral("https://x.test/dl#dp=") + relay_base64url_encode(endpoint.toUtf8()));
    // Also ends when an answer comes early, so a look-up that fails before connecting is reported
    // by the next line, with its error, instead of running into the time-out.
    ASSERT_TRUE(wait_until([&] { return silent.hasPendingConnections() || answers.size() > answers_taken; }));
    ASSERT_EQ(answers.size(), answers_taken) << h.impl().state.receive_error.toStdString();
    EXPECT_TRUE(h.impl().state.download_metadata_busy);
    h.service->clear_state();
    // Answered now, not when the socket's own time-out would have ended the look-up.
    ASSERT_TRUE(wait_until([&] { return answers.size() > answers_taken; }));
    const auto dropped = next_answer();
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(dropped->ok);
    EXPECT_FALSE(dropped->result.contains(QStringLiteral("download_metadata")));
    // Clearing the state must lower the flag too, or the look-up would still count as running.
    EXPECT_FALSE(h.impl().state.download_metadata_busy);
}

TEST(AgentRelayBundleConflictName, AlternativesKeepTheSuffixWithinTheNameLimit)
{
    using vorlen::desktop::agent_detail::bundle_conflict_name;
    // Four bytes in UTF-8 but two QChars in UTF-16, so a cut by bytes and a cut by QChars give
    // different results.
    const QString smile = QString::fromUcs4(U"\U0001F600");
    QString long_stem;
    for (int i = 0; i < 70; ++i)
        long_stem += smile; // 280 bytes
    // In the last row " (2).txt" takes 8 of the 255 bytes and leaves 247. That holds 61 whole
    // characters of 4 bytes, 244 in all, hence left(2 * 61) in QChars and a name of 252 bytes. For
    // ".bashrc" the stem is empty, so the number goes in front of the dot.
    const struct
    {
        const char *name;
        QString input;
        qint64 n;
        QString expected;
    } cases[] = {
        {"suffix", QStringLiteral("report.pdf"), 2, QStringLiteral("report (2).pdf")},
        {"no dot", QStringLiteral("notes"), 3, QStringLiteral("notes (3)")},
        {"last dot only", QStringLiteral("x.tar.gz"), 2, QStringLiteral("x.tar (2).gz")},
        {"leading dot is all suffix", QStringLiteral(".bashrc"), 2, QStringLiteral(" (2).bashrc")},
        {"trailing dot stays in the stem", QStringLiteral("a."), 4, QStringLiteral("a. (4)")},
        {"large n", QStringLiteral("b.txt"), 1234567890123, QStringLiteral("b (1234567890123).txt")},
        {"long stem cut to whole characters", long_stem + QStringLiteral(".txt"), 2,
            long_stem.left(2 * 61) + QStringLiteral(" (2).txt")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString named = bundle_conflict_name(c.input, c.n);
        EXPECT_EQ(named, c.expected);
        // The limit is counted in UTF-8 bytes and not in characters.
        EXPECT_LE(named.toUtf8().size(), 255);
    }
    // A suffix too long for the limit is cut too; the result still fits.
    const QString long_suffix = QStringLiteral("a.") + QString(300, QLatin1Char('e'));
    const QString named = bundle_conflict_name(long_suffix, 2);
    // "a (2)." takes 6 bytes, so 249 of the 300 suffix letters fit and the name is exactly 255
    // bytes long.
    EXPECT_EQ(named, QStringLiteral("a (2).") + QString(249, QLatin1Char('e')));
    EXPECT_EQ(named.toUtf8().size(), 255);
}

// Decides by the names of the items in the fragment, whatever the path or the item's value.
TEST(AgentRelayCloudLink, AFragmentItemNamedCloudMakesACloudLink)
{
    using vorlen::desktop::agent_detail::relay_link_is_cloud;
    EXPECT_TRUE(relay_link_is_cloud(QStringLiteral("https://x.test/any/path#cloud=v1&j=1")));
    // An item without a value counts too, it need not come first, and the blank after it is
    // trimmed.
    EXPECT_TRUE(relay_link_is_cloud(QStringLiteral(" https://x.test/#k=2&cloud ")));
    // The same name in the query has no effect, because the query is not part of the fragment.
    EXPECT_FALSE(relay_link_is_cloud(QStringLiteral("https://x.test/dl?cloud=v1#dp=abc")));
    // The whole name must match, so clouds does not pass for cloud.
    EXPECT_FALSE(relay_link_is_cloud(QStringLiteral("https://x.test/dl#dp=abc&clouds=1")));
    EXPECT_FALSE(relay_link_is_cloud(QString()));
}

} // namespace agent_relay_receive_request_test
