// A bundle paused and resumed over IPC between two real agents: the broker holds the first
// child's data after a staking point, one side's bundle row is paused, the next child waits,
// and the resume carries on from the staking point.

#include "../agent_relay_process_harness.h"

namespace {

using namespace vf::relay_process_test;

constexpr qint64 kBigBytes = 16 * kMiB;
constexpr qint64 kSmallBytes = 300 * 1024 + 7;
// What the broker may send again after a pause: its window.
constexpr qint64 kResendAllowance = 8 * kMiB;
// Frame headers and tags of the encrypted stream, per 1 MiB frame.
constexpr qint64 kFrameOverheadAllowance = 64;
// The sender's row completes only after its refresh reads the receiver's finalize: up to its
// confirmation poll later.
constexpr int kBundleWaitMs = 60000;

enum class Paused { receiver, sender };

struct PauseCase
{
    const char *name;
    Paused side;
    // 1: the small child waits queued behind the big one; 2: both are held mid-stream.
    int streams;
};

const PauseCase kCases[] = {
    {"ReceiverRowSmallChildQueued", Paused::receiver, 1},
    {"ReceiverRowBothChildrenStreaming", Paused::receiver, 2},
    {"SenderRowSmallChildQueued", Paused::sender, 1},
    {"SenderRowBothChildrenStreaming", Paused::sender, 2},
};

class RelayAgentsBundlePaused : public RelayAgents, public ::testing::WithParamInterface<PauseCase>
{
protected:
    // Each child's state in the side's snapshot, by ordinal.
    static QStringList child_states(const Side &side)
    {
        QStringList states;
        if (const std::optional<QJsonObject> bundle = bundle_of(side)) {
            for (const QJsonValue &child : bundle->value(u"bundle_child_details").toArray())
                states.append(child[u"state"].toString());
        }
        return states;
    }

    static QStringList child_ids(const Side &side)
    {
        QStringList ids;
        if (const std::optional<QJsonObject> bundle = bundle_of(side)) {
            for (const QJsonValue &child : bundle->value(u"bundle_child_details").toArray())
                ids.append(child[u"childId"].toString());
        }
        return ids;
    }

    ::testing::AssertionResult wait_for_bundle_state(const Side &side, DesktopTransferQueueState state, int ms)
    {
        const QString name = vorlen::desktop::desktop_transfer_queue_state_to_string(state);
        const bool reached = side.agent->wait_for([&] {
            const std::vector<DesktopTransferQueueRecord> rows = new_rows(side);
            return row_state(side) == name && rows.size() == 1 && rows.front().state == state;
        }, ms);
        if (reached)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << side.agent->profile().toStdString() << "'s bundle row is not "
                                             << name.toStdString() << ": " << describe(side)
                                             << relay_log_lines(*side.agent);
    }
};

TEST_P(RelayAgentsBundlePaused, PausedMidChildIsQuietAndResumesFromTheStakingPoint)
{
    const PauseCase &c = GetParam();
    set_free_plan_streams(c.streams);
    const QString big = write_random_file(QStringLiteral("big.bin"), kBigBytes, 71);
    const QString small = write_random_file(QStringLiteral("small.bin"), kSmallBytes, 72);
    const QString destination = files.filePath(QStringLiteral("received"));
    ASSERT_TRUE(QDir().mkpath(destination));

    const Side sent = side_of(*sender);
    {
        const ipc::RpcResponse answer
            = sender->request(QStringLiteral("relay.beginSend"), bundle_files_params({big, small}));
        ASSERT_TRUE(answer.valid && answer.ok && answer.result.value(u"ok").toBool()) << describe(sent);
        ASSERT_TRUE(wait_for_one_new_row(sent));
    }
    QString link;
    QStringList children;
    ASSERT_TRUE(sender->wait_for([&] {
        const std::optional<QJsonObject> bundle = bundle_of(sent);
        link = bundle ? bundle->value(u"share_url").toString() : QString();
        children = child_ids(sent);
        return !link.isEmpty() && children.size() == 2 && !children.contains(QString());
    }, kWaitMs)) << describe(sent);
    // The big child is held after a staking point; with two streams the small one too, early.
    const QString child = children.front();
    hold_receiver_data_at(kHeldBytes, child);
    if (c.streams == 2)
        hold_receiver_data_at(kSmallBytes / 2, children.back());
    const Side received = side_of(*receiver);
    {
        const ipc::RpcResponse answer = receiver->request(
            QStringLiteral("relay.beginBundleReceive"),
            {{QStringLiteral("download_link"), link}, {QStringLiteral("destination_directory"), destination}});
        ASSERT_TRUE(answer.valid && answer.ok && answer.result.value(u"ok").toBool()) << describe(received);
        ASSERT_TRUE(wait_for_one_new_row(received));
    }
    ASSERT_TRUE(wait_for_hold_after_a_staking_point(child));
    if (c.streams == 2) {
        ASSERT_TRUE(sender->wait_for([&] {
            return host.service().relay_transfer(children.back()).value(u"faults_consumed").toArray().contains(
                QStringLiteral("hold"));
        }, kWaitMs)) << QJsonDocument(host.service().relay_transfer(children.back())).toJson().toStdString();
    }

    const Side &paused = c.side == Paused::receiver ? received : sent;
    const Side &other = c.side == Paused::receiver ? sent : received;
    const char *const attached = c.side == Paused::receiver ? "receiver_attached" : "sender_attached";
    // The row, then its children: the held one and the one still waiting.
    ASSERT_EQ(control(paused, QStringLiteral("transferQueue.pause")), true) << describe(paused);
    ASSERT_TRUE(wait_for_bundle_state(paused, DesktopTransferQueueState::paused, kWaitMs));
    ASSERT_TRUE(paused.agent->wait_for([&] {
        return child_states(paused) == QStringList{QStringLiteral("paused"), QStringLiteral("paused")};
    }, kWaitMs)) << describe(paused) << relay_log_lines(*paused.agent);
    const QStringList streaming = c.streams == 2 ? children : QStringList{child};
    for (const QString &id : streaming) {
        ASSERT_TRUE(paused.agent->wait_for([&] {
            return !host.service().relay_transfer(id).value(QLatin1String(attached)).toBool(true);
        }, kWaitMs)) << QJsonDocument(host.service().relay_transfer(id)).toJson().toStdString();
    }
    EXPECT_NE(row_state(other), u"completed");

    // Released by the broker, the paused side still moves nothing: what it has not taken (or
    // given) stays at the broker, and the waiting child gets no socket.
    const char *const moved = c.side == Paused::receiver ? "forwarded" : "received";
    QList<qint64> moved_when_paused;
    for (const QString &id : streaming)
        moved_when_paused.append(host.service().relay_transfer(id).value(QLatin1String(moved)).toInteger());
    host.service().release_relay();
    for (RelayAgentProcess *agent : {sender.get(), receiver.get()})
        ASSERT_TRUE(agent->request(QStringLiteral("agent.snapshot")).ok);
    for (qsizetype i = 0; i < streaming.size(); ++i)
        EXPECT_EQ(host.service().relay_transfer(streaming[i]).value(QLatin1String(moved)).toInteger(),
                  moved_when_paused[i]);
    EXPECT_EQ(child_states(paused), (QStringList{QStringLiteral("paused"), QStringLiteral("paused")}));
    if (c.streams == 1) {
        // The waiting child never got a socket.
        for (const QJsonValue &line : host.service().relay_log(children.back()))
            EXPECT_FALSE(line.toObject().contains(u"transfer_id")) << QJsonDocument(line.toObject()).toJson().toStdString();
    }

    ASSERT_EQ(control(paused, QStringLiteral("transferQueue.resume")), true) << describe(paused);
    const auto broker_view = [&] {
        std::string text;
        for (const QString &id : children)
            text += "\n" + QJsonDocument(host.service().relay_transfer(id)).toJson(QJsonDocument::Compact).toStdString()
                    + "\n" + QJsonDocument(host.service().relay_log(id)).toJson(QJsonDocument::Compact).right(6000).toStdString();
        return text;
    };
    ASSERT_TRUE(wait_for_bundle_state(received, DesktopTransferQueueState::completed, kBundleWaitMs)) << broker_view();
    ASSERT_TRUE(wait_for_bundle_state(sent, DesktopTransferQueueState::completed, kBundleWaitMs));
    EXPECT_EQ(sha256_of(destination + QStringLiteral("/big.bin")), sha256_of(big));
    EXPECT_EQ(sha256_of(destination + QStringLiteral("/small.bin")), sha256_of(small));

    // The held child came back at its staking point: the broker sent each child again at most
    // the window it had in flight.
    EXPECT_TRUE(resumed_past_zero(child));
    for (const QString &id : children) {
        const qint64 size = id == child ? kBigBytes : kSmallBytes;
        const qint64 frames = (size + kMiB - 1) / kMiB;
        EXPECT_LE(forwarded(id).to_receivers, size + frames * kFrameOverheadAllowance + kResendAllowance);
    }

    for (RelayAgentProcess *agent : {sender.get(), receiver.get()}) {
        const ipc::RpcResponse cleared = agent->request(QStringLiteral("transferQueue.clearCompleted"));
        ASSERT_TRUE(cleared.valid && cleared.ok && cleared.result.value(u"ok").toBool());
        EXPECT_TRUE(agent->wait_for([&] { return agent->queue_rows().isEmpty(); }, kWaitMs));
    }
    EXPECT_TRUE(wait_for_no_leftovers());
}

INSTANTIATE_TEST_SUITE_P(Rows, RelayAgentsBundlePaused, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PauseCase> &info) { return std::string(info.param.name); });

} // namespace
