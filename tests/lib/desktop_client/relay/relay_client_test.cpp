#include "desktop_client/relay/relay_client.h"

#include "relay_test_clock.h"

#include <QSet>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vorlen::desktop::relay {
namespace relay_client_test {

using State = RelayTransferState;

// Records every call; answers release and quiescence as the test says.
class RecordingTransport : public RelayTransport
{
public:
    void start_send(const std::shared_ptr<RelayTransfer> &transfer, const StartRelaySendRequest &) override
    {
        record(QStringLiteral("start_send ") + transfer->id());
        started_state = transfer->snapshot().state;
    }
    void start_receive(
        const std::shared_ptr<RelayTransfer> &transfer, const StartRelayReceiveRequest &) override
    {
        record(QStringLiteral("start_receive ") + transfer->id());
        started_state = transfer->snapshot().state;
    }
    void restore_send(const std::shared_ptr<RelayTransfer> &transfer, const StartRelaySendRequest &,
        const RelayResumeMetadata &) override
    {
        record(QStringLiteral("restore_send ") + transfer->id());
        started_state = transfer->snapshot().state;
    }
    void restore_receive(const std::shared_ptr<RelayTransfer> &transfer,
        const StartRelayReceiveRequest &, const RelayResumeMetadata &) override
    {
        record(QStringLiteral("restore_receive ") + transfer->id());
        started_state = transfer->snapshot().state;
    }
    void fetch_download_metadata(const StartRelayDownloadMetadataRequest &request,
        std::function<void(RelayDownloadMetadata)> callback) override
    {
        record(QStringLiteral("fetch ") + request.download_link);
        RelayDownloadMetadata metadata;
        metadata.ok = true;
        metadata.file_name = QStringLiteral("a.txt");
        callback(metadata);
    }
    void cancel(const QString &id) override { record(QStringLiteral("cancel ") + id); }
    void pause(const QString &id) override
    {
        record(QStringLiteral("pause ") + id);
        if (on_pause)
            on_pause();
    }
    void resume(const QString &id) override { record(QStringLiteral("resume ") + id); }
    void update_session_cookie(const QString &cookie) override
    {
        record(QStringLiteral("cookie ") + cookie);
    }
    bool is_quiescent(const QString &) const override { return quiescent; }

    void record(const QString &call)
    {
        std::lock_guard lock(mutex);
        calls.append(call);
    }
    QStringList taken()
    {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }

    std::mutex mutex;
    QStringList calls;
    State started_state = State::queued;
    std::atomic<bool> quiescent { true };
    std::function<void()> on_pause;
};

RelayTransportEvent event(RelayTransportEventType type)
{
    RelayTransportEvent e;
    e.type = type;
    return e;
}

StartRelaySendRequest send_request()
{
    StartRelaySendRequest request;
    RelayFileSnapshot file;
    file.local_path = QStringLiteral("/data/a.bin");
    file.size = 100;
    request.files.append(file);
    return request;
}

RelayResumeMetadata metadata_at(qint64 offset)
{
    RelayResumeMetadata metadata;
    metadata.transfer_id = QStringLiteral("server-1");
    metadata.staked_offset = offset;
    metadata.file.size = 100;
    return metadata;
}

struct ClientFixture : ::testing::Test
{
    std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
    std::shared_ptr<testing::ManualRelayClock> clock = testing::manual_clock();
    RelayClient client { transport, relay_transfer_retry_policy(), clock };
};

TEST_F(ClientFixture, StartsRegisterBeforeAnyoneHearsOfThem)
{
    State seen = State::queued;
    bool registered = false;
    const auto first = client.start_send(send_request(), [&](std::shared_ptr<RelayTransfer> t) {
        seen = t->snapshot().state;
        registered = client.transfer(t->id()) == t;
    });
    const auto second = client.start_send(send_request());
    EXPECT_EQ(seen, State::preparing);
    EXPECT_TRUE(registered);
    EXPECT_EQ(transport->started_state, State::preparing);
    EXPECT_NE(first->id(), second->id());
    EXPECT_FALSE(first->id().contains(QLatin1Char('{')));
    QSet<QString> listed;
    for (const RelayTransferSnapshot &s : client.list_transfers())
        listed.insert(s.transfer_id);
    EXPECT_EQ(listed, QSet<QString>({ first->id(), second->id() }));
    EXPECT_EQ(transport->taken(),
        QStringList({ QStringLiteral("start_send ") + first->id(),
            QStringLiteral("start_send ") + second->id() }));
    EXPECT_EQ(client.transfer(QStringLiteral("unknown")), nullptr);
}

TEST_F(ClientFixture, RestoredTransfersWaitPausedForTheUser)
{
    StartRelayReceiveRequest receive;
    receive.output_path = QStringLiteral("/data/out.bin");
    const auto staked = client.restore_receive(receive, metadata_at(40));
    EXPECT_EQ(transport->started_state, State::paused);
    EXPECT_EQ(staked->control_generation(), 1u);
    const auto fresh = client.restore_receive(receive, metadata_at(0));
    transport->taken();
    ASSERT_TRUE(client.resume_transfer(staked->id()));
    ASSERT_TRUE(client.resume_transfer(fresh->id()));
    EXPECT_EQ(staked->snapshot().state, State::reconnecting);
    EXPECT_EQ(fresh->snapshot().state, State::connecting);
    EXPECT_EQ(transport->taken(),
        QStringList({ QStringLiteral("resume ") + staked->id(),
            QStringLiteral("resume ") + fresh->id() }));

    bool created = false;
    const auto send = client.restore_send(send_request(), metadata_at(10),
        [&](std::shared_ptr<RelayTransfer> t) { created = t->snapshot().state == State::paused; });
    EXPECT_TRUE(created);
    EXPECT_EQ(transport->taken(), QStringList({ QStringLiteral("restore_send ") + send->id() }));
}

TEST_F(ClientFixture, RefusedControlNeverReachesTheTransport)
{
    const auto transfer = client.start_send(send_request());
    transport->taken();
    EXPECT_FALSE(client.resume_transfer(transfer->id()));
    EXPECT_FALSE(client.pause_transfer(QStringLiteral("unknown")));
    EXPECT_FALSE(client.cancel_transfer(QStringLiteral("unknown")));
    EXPECT_FALSE(client.resume_transfer(QStringLiteral("unknown")));
    EXPECT_TRUE(transport->taken().isEmpty());

    EXPECT_TRUE(client.cancel_transfer(transfer->id()));
    EXPECT_TRUE(client.cancel_transfer(transfer->id()));
    EXPECT_FALSE(client.pause_transfer(transfer->id()));
    EXPECT_EQ(transport->taken(),
        QStringList({ QStringLiteral("cancel ") + transfer->id(),
            QStringLiteral("cancel ") + transfer->id() }));
    EXPECT_EQ(transfer->snapshot().last_error_category, RelayErrorCategory::invalid_transition);
}

TEST_F(ClientFixture, ReleaseTable)
{
    const auto running = client.start_send(send_request());
    running->apply_transport_event(event(RelayTransportEventType::connecting));
    running->apply_transport_event(event(RelayTransportEventType::transfer_started));
    const auto failed = client.start_send(send_request());
    failed->apply_transport_event(event(RelayTransportEventType::failed));

    EXPECT_TRUE(client.release_terminal_transfer(QStringLiteral("unknown")));
    EXPECT_FALSE(client.release_terminal_transfer(running->id()));
    transport->quiescent = false;
    EXPECT_FALSE(client.release_terminal_transfer(failed->id()));
    EXPECT_EQ(client.transfer(failed->id()), failed);
    transport->quiescent = true;
    EXPECT_TRUE(client.release_terminal_transfer(failed->id()));
    EXPECT_EQ(client.transfer(failed->id()), nullptr);
    EXPECT_EQ(client.list_transfers().size(), 1);

    RelayClient bare(nullptr, relay_transfer_retry_policy(), clock);
    const auto lonely = bare.start_send(send_request());
    EXPECT_FALSE(bare.release_terminal_transfer(lonely->id()));
    EXPECT_TRUE(bare.cancel_transfer(lonely->id()));
    EXPECT_TRUE(bare.release_terminal_transfer(lonely->id()));
    EXPECT_TRUE(bare.list_transfers().isEmpty());
}

TEST_F(ClientFixture, MetadataLookups)
{
    QString file_name;
    client.fetch_download_metadata({ QStringLiteral("https://x.test/d#k") },
        [&](RelayDownloadMetadata m) { file_name = m.file_name; });
    EXPECT_EQ(file_name, QStringLiteral("a.txt"));

    RelayClient bare(nullptr, relay_transfer_retry_policy(), clock);
    std::optional<RelayDownloadMetadata> answer;
    bare.fetch_download_metadata({}, [&](RelayDownloadMetadata m) { answer = m; });
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->error, QStringLiteral("Zazuv transport is not available."));
    bare.fetch_download_metadata({}, {});
    // Without a transport transfers are still created and controlled.
    const auto transfer = bare.start_receive({});
    EXPECT_EQ(transfer->snapshot().state, State::preparing);
}

TEST_F(ClientFixture, TransportMayListFromInsideAControlCall)
{
    const auto transfer = client.start_send(send_request());
    qsizetype listed = -1;
    transport->on_pause = [&] { listed = client.list_transfers().size(); };
    EXPECT_TRUE(client.pause_transfer(transfer->id()));
    EXPECT_EQ(listed, 1);
}

TEST_F(ClientFixture, ConcurrentEventsSnapshotsAndControlsKeepTheInvariants)
{
    const auto transfer = client.start_send(send_request());
    transfer->apply_transport_event(event(RelayTransportEventType::connecting));
    transfer->apply_transport_event(event(RelayTransportEventType::transfer_started));
    std::atomic<bool> stop { false };
    std::atomic<int> violations { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                RelayTransportEvent e;
                e.type = static_cast<RelayTransportEventType>((i + t) % 18);
                e.bytes = (i * 37 + t) % 130 - 10;
                if (e.type == RelayTransportEventType::failed && i % 50 != 0)
                    e.type = RelayTransportEventType::progress;
                transfer->apply_transport_event_if_current(e, transfer->control_generation());
                clock->advance(1);
            }
        });
    }
    threads.emplace_back([&] {
        quint64 last_generation = 0;
        while (!stop) {
            const RelayTransferSnapshot s = transfer->snapshot();
            const quint64 generation = transfer->control_generation();
            if (s.bytes_sent < 0 || s.bytes_sent > s.bytes_total || s.uploaded_bytes < 0
                || s.uploaded_bytes > s.bytes_total || generation < last_generation)
                ++violations;
            last_generation = generation;
            static_cast<void>(client.list_transfers());
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 500 && !stop; ++i) {
            client.pause_transfer(transfer->id());
            client.resume_transfer(transfer->id());
        }
    });
    for (std::size_t i = 0; i < 3; ++i)
        threads[i].join();
    threads[4].join();
    stop = true;
    threads[3].join();
    EXPECT_EQ(violations.load(), 0);
    client.cancel_transfer(transfer->id());
    const State final_state = transfer->snapshot().state;
    EXPECT_TRUE(relay_is_terminal_state(final_state));
}

} // namespace relay_client_test
} // namespace vorlen::desktop::relay
