// Agents killed at the points where a crash must lose nothing, then started again on the same
// profile and keyring: every transfer still arrives whole, once, and nothing is left behind.

#include "agent_relay_process_harness.h"

namespace agent_relay_kill_process_test {

using namespace vf::relay_process_test;

enum class Victim { sender, receiver, both };

enum class Reach {
    // The agent kills itself at its armed crash point.
    admission_saved,
    resume_row_saved,
    terminal_saved,
    // The test kills the victim once the sender's snapshot shows it waiting for the receiver.
    waiting_for_receiver,
    // The broker holds the receiver's data after a staking point past 0.
    mid_stream,
    // Killed mid-stream, then started near the session token's expiry with the renewal's
    // crash point armed.
    renewed_token_saved,
};

struct Trial
{
    const char *name;
    Victim victim;
    Reach reach;
};

const Trial kTrials[] = {
    {"sender: admission saved, before the reply", Victim::sender, Reach::admission_saved},
    {"sender: waiting for the receiver", Victim::sender, Reach::waiting_for_receiver},
    {"sender: mid-stream", Victim::sender, Reach::mid_stream},
    {"receiver: mid-stream after a staking point", Victim::receiver, Reach::mid_stream},
    {"receiver: resume row saved, queue row not yet bound", Victim::receiver, Reach::resume_row_saved},
    {"sender: renewed token stored, resume row not saved", Victim::sender, Reach::renewed_token_saved},
    {"receiver: completed row saved, clean-up not handed over", Victim::receiver, Reach::terminal_saved},
    {"both: mid-stream", Victim::both, Reach::mid_stream},
};

constexpr qint64 kTrialBytes = 16 * kMiB;
// What the broker may send again after an interruption: its window.
constexpr qint64 kResendAllowance = 8 * kMiB;
// Frame headers and tags of the encrypted stream, per 1 MiB frame.
constexpr qint64 kFrameOverheadAllowance = 64;
// How far the service's clock runs behind the agents, so that every session token it issues
// is 299 s from expiry by the agents' clocks.
constexpr qint64 kTokenSkewSeconds = 3600 - 299;

class RelayAgentsKilled : public RelayAgents
{
protected:
    bool involves(const Trial &trial, Victim side) const
    {
        return trial.victim == side || trial.victim == Victim::both;
    }

    static const char *crash_point(Reach reach)
    {
        switch (reach) {
        case Reach::admission_saved:
            return "relay.admission.saved";
        case Reach::resume_row_saved:
            return "relay.resume.row_saved";
        case Reach::terminal_saved:
            return "relay.terminal.saved";
        case Reach::renewed_token_saved:
            return "relay.resume_token.secret_saved";
        case Reach::waiting_for_receiver:
        case Reach::mid_stream:
            break;
        }
        return "";
    }

    void restart(RelayAgentProcess &agent, const QString &point = QString())
    {
        QString error;
        ASSERT_TRUE(agent.stop(&error)) << error.toStdString();
        start_again(agent, point);
    }

    // A started sender loads its Zazuv limits again, as the window asks it to.
    void start_again(RelayAgentProcess &agent, const QString &point = QString())
    {
        start(agent, point);
        if (&agent == sender.get())
            refresh_limits();
    }

    void run(const Trial &trial, int index);
};

void RelayAgentsKilled::run(const Trial &trial, int index)
{
    SCOPED_TRACE(trial.name);
    const QString name = QStringLiteral("trial-%1.bin").arg(index);
    const QString source = write_random_file(name, kTrialBytes, 1000 + index);
    const QByteArray digest = sha256_of(source);
    const QString output = files.filePath(QStringLiteral("received/") + name);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(output).path()));
    // No file at the output path may ever hold other bytes.
    const auto output_sound = [&] { return !QFile::exists(output) || sha256_of(output) == digest; };
    const QString point = QString::fromLatin1(crash_point(trial.reach));

    if (trial.reach == Reach::renewed_token_saved)
        host.service().set_clock([] { return QDateTime::currentSecsSinceEpoch() - kTokenSkewSeconds; });
    const auto clock_back = qScopeGuard([&] {
        host.service().set_clock([] { return QDateTime::currentSecsSinceEpoch(); });
    });

    Side sent;
    if (trial.reach == Reach::admission_saved) {
        ASSERT_NO_FATAL_FAILURE(restart(*sender, point));
        sent = side_of(*sender);
        const QString request = sender->send(QStringLiteral("relay.beginSend"), send_params(source));
        const std::optional<ipc::RpcResponse> answer = sender->response(request, kWaitMs);
        ASSERT_FALSE(answer && answer->valid) << QJsonDocument(answer->result).toJson().toStdString();
        ASSERT_TRUE(sender->wait_for_crash(kWaitMs));
        start_again(*sender);
        ASSERT_TRUE(wait_for_one_new_row(sent));
    } else {
        sent = begin_send(source);
    }
    // The link the user already handed on stays the one the receiver uses.
    const QString link = wait_for_share_link(sent);
    ASSERT_FALSE(link.isEmpty());

    if (trial.reach == Reach::waiting_for_receiver) {
        ASSERT_TRUE(sender->wait_for([&] { return transfer_state(sent) == u"waiting_for_receiver"; }, kWaitMs))
            << describe(sent);
        sender->kill();
        start_again(*sender);
    }
    const bool held = trial.reach == Reach::mid_stream || trial.reach == Reach::renewed_token_saved;
    if (held)
        hold_receiver_data_at(kHeldBytes);
    if (trial.reach == Reach::resume_row_saved || trial.reach == Reach::terminal_saved) {
        ASSERT_NO_FATAL_FAILURE(restart(*receiver, point));
    }

    const bool receiver_crashes = trial.reach == Reach::resume_row_saved || trial.reach == Reach::terminal_saved;
    Side received = side_of(*receiver);
    if (receiver_crashes) {
        // The launch that follows the admission may reach the crash point before the answer
        // is written: the row the admission saved is what counts.
        (void)receiver->send(QStringLiteral("relay.beginReceive"), receive_params(link, output));
        ASSERT_TRUE(wait_for_one_new_row(received));
    } else {
        received = begin_receive(link, output);
    }
    const QString transfer_id = wait_for_server_transfer_id(sent);

    if (held) {
        ASSERT_TRUE(wait_for_hold_after_a_staking_point(transfer_id));
        if (involves(trial, Victim::sender))
            sender->kill();
        if (involves(trial, Victim::receiver))
            receiver->kill();
        EXPECT_TRUE(output_sound());
        host.service().release_relay();
        if (trial.reach == Reach::renewed_token_saved) {
            QString error;
            ASSERT_TRUE(sender->run_to_crash_point(point, kWaitMs, &error)) << error.toStdString();
            EXPECT_TRUE(output_sound());
        }
        if (involves(trial, Victim::sender))
            start_again(*sender);
        if (involves(trial, Victim::receiver))
            start(*receiver);
    } else if (trial.reach == Reach::resume_row_saved || trial.reach == Reach::terminal_saved) {
        ASSERT_TRUE(receiver->wait_for_crash(kWaitMs));
        EXPECT_TRUE(output_sound());
        start(*receiver);
    }

    ASSERT_TRUE(wait_for_completion(sent, received));
    EXPECT_EQ(sha256_of(output), digest);
    // One row per transfer and agent, none duplicated.
    EXPECT_EQ(new_rows(sent).size(), 1u);
    EXPECT_EQ(new_rows(received).size(), 1u);
    EXPECT_TRUE(wait_for_no_leftovers());

    if (held) {
        EXPECT_TRUE(resumed_past_zero(transfer_id));
        const ForwardedBytes bytes = forwarded(transfer_id);
        EXPECT_GE(bytes.interruptions, 1);
        const qint64 frames = (kTrialBytes + kMiB - 1) / kMiB;
        EXPECT_LE(bytes.to_receivers,
                  kTrialBytes + frames * kFrameOverheadAllowance + bytes.interruptions * kResendAllowance);
    }
}

// Every kill point, in two halves on agents of their own so that the halves can run at once;
// a trial keeps its index, and with it its file, in either half.
class RelayAgentsKilledHalf : public RelayAgentsKilled, public ::testing::WithParamInterface<int>
{
};

TEST_P(RelayAgentsKilledHalf, EveryKillPointLosesNothingAndLeavesNothing)
{
    constexpr int count = static_cast<int>(std::size(kTrials));
    const int first = GetParam() == 0 ? 0 : (count + 1) / 2;
    const int end = GetParam() == 0 ? (count + 1) / 2 : count;
    for (int index = first; index < end; ++index) {
        ASSERT_NO_FATAL_FAILURE(run(kTrials[index], index));
    }
}

INSTANTIATE_TEST_SUITE_P(Halves, RelayAgentsKilledHalf, ::testing::Values(0, 1));

} // namespace agent_relay_kill_process_test
