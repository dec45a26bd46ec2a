// One file sent and received by the relay runtime's own clients over the devservice broker: real
// WebSocket transports on the lanes, resume state answered by the runtime on a real database.

#include "agent_relay_devservice_fixture.h"

#include "desktop_client/config/desktop_config.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/relay/relay_links.h"
#include "desktop_client/relay/relay_transfer.h"
#include "desktop_client/session/desktop_session_client.h"
#include "devservice/core/dev_service_host.h"
#include "native_relay/transport/worker_relay_transport_p.h"
#include "support/in_memory_secure_store.h"
#include "support/wait_until.h"
#include "support/tree_digests.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <gtest/gtest.h>

#include <map>

namespace vorlen::desktop::relay {
class WorkerRelayTransportTestAccess
{
public:
    static WorkerRelayTransport::Impl &impl(WorkerRelayTransport &transport)
    {
        return *transport.impl_;
    }
};
} // namespace vorlen::desktop::relay

namespace {

using namespace vorlen::desktop;
using namespace vorlen::desktop::relay;
using vf::relay_test::RelayRuntimeHarness;
using vf::test_support::wait_until;

// Every write of a resume row, as the file saw it: a second connection's triggers copy each
// written row into a table of their own.
class ResumeRowWrites
{
public:
    explicit ResumeRowWrites(const QString &database_path)
        : connection_(QUuid::createUuid().toString(QUuid::Id128))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_);
        db.setDatabaseName(database_path);
        EXPECT_TRUE(db.open());
        QSqlQuery query(db);
        QStringList columns;
        EXPECT_TRUE(query.exec(QStringLiteral("pragma table_info(relay_resume_transfers)")));
        while (query.next())
            columns << QStringLiteral("quote(new.%1)").arg(query.value(1).toString());
        EXPECT_FALSE(columns.isEmpty());
        EXPECT_TRUE(query.exec(QStringLiteral(
            "create table resume_row_writes (resume_key text not null, content text not null)")));
        for (const char *event : {"insert", "update"}) {
            EXPECT_TRUE(query.exec(QStringLiteral("create trigger resume_row_%1 after %1 on "
                                                  "relay_resume_transfers begin insert into "
                                                  "resume_row_writes values (new.resume_key, %2); end")
                                       .arg(QLatin1String(event), columns.join(QStringLiteral(" || '|' || ")))))
                << query.lastError().text().toStdString();
        }
    }
    ~ResumeRowWrites() { QSqlDatabase::removeDatabase(connection_); }

    [[nodiscard]] int count() const
    {
        QSqlQuery query(QSqlDatabase::database(connection_));
        EXPECT_TRUE(query.exec(QStringLiteral("select count(*) from resume_row_writes")));
        return query.next() ? query.value(0).toInt() : -1;
    }

    // Resume key to the contents written, in write order.
    [[nodiscard]] std::map<QString, QStringList> writes() const
    {
        std::map<QString, QStringList> result;
        QSqlQuery query(QSqlDatabase::database(connection_));
        EXPECT_TRUE(query.exec(QStringLiteral("select resume_key, content from resume_row_writes order by rowid")));
        while (query.next())
            result[query.value(0).toString()].append(query.value(1).toString());
        return result;
    }

private:
    QString connection_;
};

class AgentRelayRuntimeEndToEnd : public vf::relay_test::DevserviceRelayRuntimeTest
{
public:
    void SetUp() override
    {
        DevserviceRelayRuntimeTest::SetUp();
        if (HasFatalFailure())
            return;
        auto &impl = h.impl();
        impl.clock = relay_system_transfer_clock();
    }

    // What the runtime answered the transports, seen on its own thread: every commit and its
    // answer, and for each answer that wrote a resume row the fingerprint it stored.
    struct Answers
    {
        int commits = 0;
        int confirmed = 0;
        int rows_written = 0;
        std::map<QString, QStringList> fingerprints; // by transfer id, in write order
    };

    void watch_resume_answers(RelayClientConfig &c, Answers &answers, const ResumeRowWrites &rows)
    {
        const auto observe = [this, &answers, &rows](const QString &id, const auto &answer) {
            const int before = rows.count();
            const auto result = answer();
            const int written = rows.count() - before;
            answers.rows_written += written;
            if (written > 0)
                answers.fingerprints[id].append(h.impl().state.resume_fingerprints.value(id));
            return result;
        };
        c.commit_resume_metadata = [observe, &answers, runtime = c.commit_resume_metadata](
                                       const QString &id, const RelayResumeMetadata &metadata) {
            ++answers.commits;
            const bool confirmed = observe(id, [&] { return runtime(id, metadata); });
            answers.confirmed += confirmed ? 1 : 0;
            return confirmed;
        };
        c.persist_resume_state = [observe, runtime = c.persist_resume_state](const QString &id) {
            observe(id, [&] {
                runtime(id);
                return true;
            });
        };
        if (c.reserve_encrypted_resume_state) {
            c.reserve_encrypted_resume_state = [observe, runtime = c.reserve_encrypted_resume_state](
                                                   const QString &id) {
                return observe(id, [&] { return runtime(id); });
            };
        }
    }

    static bool lanes_free(agent_detail::RelayRuntime &runtime)
    {
        auto *transport = dynamic_cast<WorkerRelayTransport *>(runtime.transport.get());
        if (transport == nullptr)
            return false;
        for (const auto &lane : WorkerRelayTransportTestAccess::impl(*transport).lanes) {
            if (!lane->current_id.isEmpty())
                return false;
        }
        return true;
    }

};

TEST_F(AgentRelayRuntimeEndToEnd, OneFileThroughTheRuntimesOwnSendAndReceiveClients)
{
    auto &impl = h.impl();
    const ResumeRowWrites rows(h.store.database_path());

    const qint64 size = 3 * 1048576 + 17;
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    const QString source_path = files.filePath(QStringLiteral("report.bin"));
    {
        QFile source(source_path);
        ASSERT_TRUE(source.open(QIODevice::WriteOnly));
        ASSERT_EQ(source.write(bytes), size);
    }

    ASSERT_TRUE(impl.ensure_relay_session_cookie());
    Answers send_answers;
    Answers receive_answers;
    RelayClientConfig send_config = impl.relay_config_for_send();
    EXPECT_EQ(send_config.session_cookie, cookie);
    EXPECT_EQ(send_config.relay_http_base_url, host.base_url());
    watch_resume_answers(send_config, send_answers, rows);
    ASSERT_TRUE(impl.ensure_relay_runtime(impl.send_runtime, send_config)) << impl.state.error.toStdString();

    RelayFileSnapshot file;
    file.local_path = source_path;
    file.display_name = QStringLiteral("report.bin");
    file.size = size;
    StartRelaySendRequest send_request;
    send_request.files = {file};
    send_request.workspace_id = QStringLiteral("private");
    send_request.history_file_name = file.display_name;
    send_request.use_client_encryption = true;
    const auto sender = impl.send_runtime.client->start_send(send_request);
    ASSERT_TRUE(sender);
    DesktopTransferQueueRecord record;
    record.queue_id = QStringLiteral("relay:send:pending-1");
    record.product = DesktopTransferQueueProduct::relay;
    record.direction = DesktopTransferQueueDirection::send;
    record.state = DesktopTransferQueueState::running;
    record.workspace_id = QStringLiteral("private");
    record.transfer_id = sender->id();
    ASSERT_TRUE(impl.upsert_relay_queue_record(record, true, false));

    ASSERT_TRUE(wait_until([&] {
        const auto state = sender->snapshot().state;
        return state == RelayTransferState::waiting_for_receiver || relay_is_terminal_state(state);
    }, 30000));
    ASSERT_EQ(sender->snapshot().state, RelayTransferState::waiting_for_receiver)
        << sender->snapshot().safe_error_message.toStdString();
    const QUrl share = sender->snapshot().share_url;
    ASSERT_TRUE(parse_relay_single_link(share.toString()).valid);

    RelayClientConfig receive_config = impl.relay_config_for_receive();
    EXPECT_EQ(receive_config.relay_http_base_url, host.base_url());
    EXPECT_EQ(receive_config.transfer_resources, impl.transfer_resources);
    // The transport refuses a receive on the shared governor until its pipelined receive path
    // exists; this receive takes the transport's own path.
    receive_config.transfer_resources.reset();
    watch_resume_answers(receive_config, receive_answers, rows);
    ASSERT_TRUE(impl.ensure_relay_runtime(impl.receive_runtime, receive_config)) << impl.state.error.toStdString();
    StartRelayReceiveRequest receive_request;
    receive_request.download_link = share.toString();
    receive_request.output_path = files.filePath(QStringLiteral("out/report.bin"));
    const auto receiver = impl.receive_runtime.client->start_receive(receive_request);
    ASSERT_TRUE(receiver);
    // Its record is in place before the runtime's thread answers the receive's first commit.
    DesktopTransferQueueRecord receive_record = record;
    receive_record.queue_id = QStringLiteral("relay:receive:pending-1");
    receive_record.direction = DesktopTransferQueueDirection::receive;
    receive_record.transfer_id = receiver->id();
    ASSERT_TRUE(impl.upsert_relay_queue_record(receive_record, true, false));

    ASSERT_TRUE(wait_until([&] {
        return relay_is_terminal_state(sender->snapshot().state)
            && relay_is_terminal_state(receiver->snapshot().state);
    }, 60000)) << int(sender->snapshot().state) << " " << int(receiver->snapshot().state) << " "
                << receiver->snapshot().safe_error_message.toStdString();
    ASSERT_EQ(receiver->snapshot().state, RelayTransferState::completed)
        << receiver->snapshot().safe_error_message.toStdString();
    ASSERT_EQ(sender->snapshot().state, RelayTransferState::completed)
        << sender->snapshot().safe_error_message.toStdString();
    QFile out(receive_request.output_path);
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    EXPECT_EQ(vf::test_support::sha256_of(out.readAll()),
        vf::test_support::sha256_of(bytes));

    // The runtime confirmed every commit both transports asked for.
    EXPECT_GT(send_answers.commits, 0);
    EXPECT_EQ(send_answers.confirmed, send_answers.commits);
    EXPECT_GT(receive_answers.commits, 0);
    EXPECT_EQ(receive_answers.confirmed, receive_answers.commits);

    // Every resume row write came from one of those answers, and each for resume state that
    // differed from what that transfer had saved before.
    const QString server_id = sender->snapshot().server_transfer_id;
    ASSERT_FALSE(server_id.isEmpty());
    EXPECT_EQ(send_answers.rows_written + receive_answers.rows_written, rows.count());
    EXPECT_EQ(rows.writes().size(), 2u);
    EXPECT_TRUE(rows.writes().count(QStringLiteral("send:") + server_id));
    for (const Answers *answers : {&send_answers, &receive_answers}) {
        ASSERT_EQ(answers->fingerprints.size(), 1u);
        const QStringList &written = answers->fingerprints.begin()->second;
        EXPECT_EQ(qsizetype(QSet<QString>(written.begin(), written.end()).size()), written.size())
            << written.join(QLatin1Char(' ')).toStdString();
        EXPECT_FALSE(written.contains(QString()));
    }
    const auto stored = h.store.relay_resume_record(RelayTransferDirection::send, server_id);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->local_encryption_key_ref.isEmpty());
    EXPECT_FALSE(stored->metadata.share_url.isValid() && !stored->metadata.share_url.isEmpty());
    // The queue record follows the service's transfer id.
    EXPECT_NE(impl.relay_queue_record_by_id(QStringLiteral("relay:send:") + server_id), nullptr);
    EXPECT_FALSE(h.store.transfer_queue_record(QStringLiteral("relay:send:pending-1")));
    EXPECT_TRUE(h.removed.contains(QStringLiteral("relay:send:pending-1")));

    // No lane is held once both transfers are done.
    EXPECT_TRUE(wait_until([&] {
        return lanes_free(impl.send_runtime) && lanes_free(impl.receive_runtime)
            && impl.send_runtime.transport->is_quiescent(sender->id())
            && impl.receive_runtime.transport->is_quiescent(receiver->id());
    }));
    EXPECT_TRUE(impl.send_runtime.transport->release_terminal_transfer(sender->id()));
    EXPECT_TRUE(impl.receive_runtime.transport->release_terminal_transfer(receiver->id()));
}

} // namespace
