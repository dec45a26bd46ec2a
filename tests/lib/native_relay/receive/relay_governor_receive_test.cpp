#include "native_relay/transport/relay_transport.h"

#include "core/logger.h"
#include "desktop_client/relay/relay_transfer.h"
#include "devservice/relay/dev_relay_broker.h"
#include "devservice/core/dev_service_host.h"
#include "native_relay/files/relay_commit_proof.h"
#include "native_relay/governor/transfer_resources.h"
#include "native_relay/receive/relay_receive_socket.h"

#include "lib/native_relay/relay_devservice_fixture.h"
#include "support/random_bytes.h"
#include "support/transfer_host_memory_samples.h"
#include "support/wait_until.h"
#include "support/tree_digests.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <optional>

namespace vorlen::desktop::relay {
namespace relay_governor_receive_test {

using devservice::DevRelaySocketFault;
using relay_test::fast_policy;
using relay_test::FixedClock;
using vf::test_support::wait_until;

constexpr qint64 kMiB = 1048576;

// A transfer clock that moves only when the test moves it.
class SteppedClock : public FixedClock
{
public:
    qint64 steady_ms() const override { return 1000000 + offset_.load(); }
    void advance(qint64 ms) { offset_ += ms; }

private:
    std::atomic<qint64> offset_ { 0 };
};

// Log lines written while the object lives.
struct LogCapture
{
    LogCapture() { ::Logger::Init("governor-receive", triv::info, 1 << 20, 1, dir.path().toStdString(), false); }
    ~LogCapture() { ::Logger::ResetForTesting(); }
    QString text()
    {
        ::Logger::ResetForTesting();
        QString all;
        for (const QString &name : QDir(dir.path()).entryList(QDir::Files)) {
            QFile file(QDir(dir.path()).filePath(name));
            if (file.open(QIODevice::ReadOnly))
                all += QString::fromUtf8(file.readAll());
        }
        return all;
    }
    QTemporaryDir dir;
};

// The real sender publishes through the devservice; the receiver runs on a transfer governor
// whose memory budget the test sets.
// Keeps some of the governor's IO or CPU workers busy until released (or destroyed), so a
// test can see what waits for them.
class HeldWorkers
{
public:
    enum class Kind { io, cpu };

    HeldWorkers(native::TransferResources &governor, Kind kind) : governor_(governor), kind_(kind) {}
    ~HeldWorkers() { release(); }

    // True once `count` workers are held.
    [[nodiscard]] bool hold(int count)
    {
        for (int i = 0; i < count; ++i) {
            objects_.push_back(std::make_unique<QObject>());
            owners_.push_back(governor_.register_owner(objects_.back().get(), 1));
            if (!owners_.back())
                return false;
            const auto task = [this](const std::atomic_bool &) {
                ++held_;
                release_.wait();
            };
            const bool submitted = kind_ == Kind::io ? governor_.submit_io(owners_.back(), task, {})
                                                     : governor_.submit_cpu(owners_.back(), task, {});
            if (!submitted)
                return false;
        }
        return wait_until([&] { return held_.load() == count; });
    }

    void release()
    {
        if (!release_.try_wait())
            release_.count_down();
    }

private:
    native::TransferResources &governor_;
    Kind kind_;
    std::latch release_ { 1 };
    std::atomic_int held_ { 0 };
    std::vector<std::shared_ptr<native::TransferResourceOwner>> owners_;
    std::vector<std::unique_ptr<QObject>> objects_;
};

class RelayGovernorReceiveTest : public relay_test::RelayDevserviceTest
{
public:
    std::shared_ptr<native::TransferResources> make_governor()
    {
        auto budget = available;
        return std::make_shared<native::TransferResources>(native::TransferResourceLimits {},
            [budget] { return vf::test_support::host_memory(16 * vf::test_support::kGiB, budget->load()); });
    }

    RelayClientConfig governed_config()
    {
        RelayClientConfig c = base_config();
        c.transfer_resources = governor;
        c.commit_resume_metadata = [this](const QString &, const RelayResumeMetadata &m) {
            committed.push_back(m);
            return true;
        };
        c.background_work_allowed = [this] { return !background_gate || background_gate(); };
        be_patient(c);
        return c;
    }

    // A test whose steps take as long as the machine makes them, not one that proves a time-out,
    // gives no socket a deadline a loaded machine can miss.
    void be_patient(RelayClientConfig &c) const
    {
        if (!patient)
            return;
        c.socket_open_timeout_ms = 120000;
        c.progress_timeout_ms = 120000;
    }

    QUrl publish(qint64 size, bool encrypted)
    {
        devservice::DevRelaySettings s = host.service().relay_settings();
        s.single_link_lookup = QString();
        host.service().set_relay_settings(s);
        source_bytes = vf::test_support::random_bytes(size);
        RelayFileSnapshot file;
        file.local_path = dir.filePath(QStringLiteral("source.bin"));
        QFile out(file.local_path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(source_bytes);
        out.close();
        file.display_name = QStringLiteral("report.bin");
        file.size = size;
        StartRelaySendRequest request;
        request.files = { file };
        request.workspace_id = QStringLiteral("private");
        request.history_file_name = file.display_name;
        request.use_client_encryption = encrypted;
        sender = std::make_shared<RelayTransfer>(
            QStringLiteral("send-1"), request, fast_policy(), std::make_shared<FixedClock>());
        EXPECT_TRUE(sender->begin_preparing());
        RelayClientConfig send_config = base_config();
        be_patient(send_config);
        send_transport = std::make_unique<QWebSocketRelayTransport>(send_config);
        send_transport->start_send(sender, request);
        EXPECT_TRUE(wait_until([&] {
            const auto state = sender->snapshot().state;
            return state == RelayTransferState::waiting_for_receiver || relay_is_terminal_state(state);
        }));
        return sender->snapshot().share_url;
    }

    StartRelayReceiveRequest request_for(const QUrl &share, const QString &commit_id = QString(), int mode = 0)
    {
        StartRelayReceiveRequest request;
        request.download_link = share.toString();
        request.output_path = dir.filePath(QStringLiteral("out/report.bin"));
        if (!commit_id.isEmpty()) {
            request.commit_id = commit_id;
            request.commit_marker_path = dir.filePath(QStringLiteral("out/.report.bin.commit"));
            request.commit_mode = mode;
        }
        return request;
    }

    RelayTransferSnapshot start(QWebSocketRelayTransport &transport, const StartRelayReceiveRequest &request)
    {
        receiver = std::make_shared<RelayTransfer>(
            QStringLiteral("receive-1"), request, fast_policy(), std::make_shared<FixedClock>());
        EXPECT_TRUE(receiver->begin_preparing());
        transport.start_receive(receiver, request);
        return receiver->snapshot();
    }

    RelayTransferSnapshot finish()
    {
        EXPECT_TRUE(wait_until([&] { return relay_is_terminal_state(receiver->snapshot().state); }, 60000))
            << int(receiver->snapshot().state);
        return receiver->snapshot();
    }

    void add_fault(const QString &action, const std::function<void(DevRelaySocketFault &)> &shape = {})
    {
        DevRelaySocketFault fault;
        fault.side = QStringLiteral("receiver");
        fault.action = action;
        if (shape)
            shape(fault);
        host.service().add_relay_fault(fault);
    }

    QByteArray output_digest(const QString &path) { return vf::test_support::sha256_of_file(path); }

    // The acknowledgements the receiver sent, in order, as their consumed-bytes texts.
    QList<QJsonValue> acknowledgements()
    {
        QList<QJsonValue> acks;
        for (const QJsonValue &line : host.service().relay_log()) {
            const QJsonObject o = line.toObject();
            if (o.value(QStringLiteral("side")).toString() != QLatin1String("receiver"))
                continue;
            const QJsonObject in = QJsonDocument::fromJson(o.value(QStringLiteral("in")).toString().toUtf8()).object();
            const QJsonObject credit = in.value(QStringLiteral("receive_flow_control")).toObject();
            if (credit.contains(QStringLiteral("consumed_wire_bytes")))
                acks.append(credit.value(QStringLiteral("consumed_wire_bytes")));
        }
        return acks;
    }

    int receiver_sent(const QString &text)
    {
        int count = 0;
        for (const QJsonValue &line : host.service().relay_log()) {
            const QJsonObject o = line.toObject();
            count += o.value(QStringLiteral("side")).toString() == QLatin1String("receiver")
                && o.value(QStringLiteral("in")).toString().contains(text);
        }
        return count;
    }

    QStringList out_entries()
    {
        return QDir(dir.filePath(QStringLiteral("out"))).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

    std::function<bool()> background_gate;
    bool patient = false;
    std::shared_ptr<std::atomic<std::uint64_t>> available
        = std::make_shared<std::atomic<std::uint64_t>>(12 * vf::test_support::kGiB);
    std::shared_ptr<native::TransferResources> governor = make_governor();
    QByteArray source_bytes;
    std::vector<RelayResumeMetadata> committed;
    std::shared_ptr<RelayTransfer> sender;
    std::shared_ptr<RelayTransfer> receiver;
    std::unique_ptr<QWebSocketRelayTransport> send_transport;
};

struct GovernedShape
{
    const char *name;
    bool encrypted;
    const char *commit_id;
    int commit_mode;
};

class RelayGovernedEndToEnd : public RelayGovernorReceiveTest,
                              public ::testing::WithParamInterface<std::tuple<qint64, GovernedShape>>
{
};

// Frames pass the governor's queue and lane; acknowledgements, window and batching are held
// to what the service and the resume state rely on.
TEST_P(RelayGovernedEndToEnd, DestinationHoldsTheSourceBytes)
{
    const auto [size, shape] = GetParam();
    const QUrl share = publish(size, shape.encrypted);
    const StartRelayReceiveRequest request = request_for(share, QString::fromLatin1(shape.commit_id), shape.commit_mode);
    QWebSocketRelayTransport transport(governed_config());
    start(transport, request);
    const auto context = transport.download_context_for_tests(QStringLiteral("receive-1"));
    ASSERT_TRUE(context);
    const RelayTransferSnapshot s = finish();
    ASSERT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
    const QByteArray digest = output_digest(request.output_path);
    EXPECT_EQ(digest, vf::test_support::sha256_of(source_bytes));
    const bool commit = !request.commit_id.isEmpty();
    EXPECT_EQ(out_entries().size(), commit ? 3 : 1) << out_entries().join(QLatin1Char(',')).toStdString();
    if (commit) {
        QFile marker(request.commit_marker_path);
        ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
        EXPECT_EQ(marker.readAll(), QStringLiteral("%1:%2:committed").arg(request.commit_id).arg(size).toUtf8());
        QFile proof(native::relay_commit_proof_path(request.commit_marker_path));
        ASSERT_TRUE(proof.open(QIODevice::ReadOnly));
        EXPECT_EQ(native::parse_relay_commit_proof(proof.readAll(), request.commit_id, size), digest);
    }
    EXPECT_TRUE(wait_until([&] { return receiver_sent(QStringLiteral("dl_EOF")) == 1; }));
    const QJsonObject state = host.service().relay_transfer(s.server_transfer_id);
    if (shape.encrypted) {
        const QList<QJsonValue> acks = acknowledgements();
        ASSERT_FALSE(acks.isEmpty());
        EXPECT_EQ(acks.front(), QJsonValue(QStringLiteral("0")));
        for (const QJsonValue &ack : acks)
            EXPECT_TRUE(ack.isString()) << "acknowledgements are decimal strings";
        EXPECT_EQ(state.value(QStringLiteral("window")).toInteger(), 7340032);
        EXPECT_FALSE(state.value(QStringLiteral("invariant_broken")).toBool());
        // Single frames until a checkpoint is persisted; then at most 8 frames and 8 MiB, never
        // more than 8 MiB past the persisted offset. Taken in file order without a gap.
        qint64 taken = 0;
        for (const auto &[start_offset, end_offset, frames, persisted] : context->gather_log) {
            EXPECT_EQ(start_offset, taken);
            taken = end_offset;
            if (persisted < 0) {
                EXPECT_EQ(frames, 1) << start_offset;
            }
            EXPECT_LE(frames, 8);
            EXPECT_LE(end_offset - start_offset, 8 * kMiB);
            if (persisted >= 0 && frames > 1) {
                EXPECT_LE(end_offset, persisted + 8 * kMiB);
            }
        }
    } else {
        EXPECT_TRUE(acknowledgements().isEmpty()) << "a plain stream offers no window";
    }
    EXPECT_TRUE(wait_until([&] { return transport.is_quiescent(QStringLiteral("receive-1")); }));
}

INSTANTIATE_TEST_SUITE_P(Sizes, RelayGovernedEndToEnd,
    ::testing::Combine(::testing::Values(qint64(0), qint64(1), kMiB + 1, 20 * kMiB),
        ::testing::Values(GovernedShape { "EncryptedStreamedCommit", true, "commit-1", 1 },
            GovernedShape { "EncryptedDigestCommit", true, "commit-1", 0 },
            GovernedShape { "Encrypted", true, "", 0 }, GovernedShape { "Plain", false, "", 0 },
            GovernedShape { "PlainStreamedCommit", false, "commit-1", 1 })),
    [](const ::testing::TestParamInfo<std::tuple<qint64, GovernedShape>> &info) {
        return std::string(std::get<1>(info.param).name) + "Of" + std::to_string(std::get<0>(info.param));
    });

struct HostileCase
{
    const char *name;
    qint64 size;
    std::function<void(RelayGovernorReceiveTest &)> arrange;
    const char *error;
};

class RelayGovernedHostile : public RelayGovernorReceiveTest, public ::testing::WithParamInterface<HostileCase>
{
};

// A service that breaks the window or the stream's rules ends the receive with the fixed text,
// and nothing reaches the destination.
TEST_P(RelayGovernedHostile, FailsWithItsText)
{
    const HostileCase c = GetParam();
    const QUrl share = publish(c.size, true);
    c.arrange(*this);
    QWebSocketRelayTransport transport(governed_config());
    const StartRelayReceiveRequest request = request_for(share, QStringLiteral("commit-1"), 1);
    start(transport, request);
    const RelayTransferSnapshot s = finish();
    EXPECT_EQ(s.state, RelayTransferState::failed);
    EXPECT_EQ(s.safe_error_message.toStdString(), c.error);
    EXPECT_FALSE(QFileInfo::exists(request.output_path));
    EXPECT_TRUE(wait_until([&] { return transport.is_quiescent(QStringLiteral("receive-1")); }));
}

std::function<void(RelayGovernorReceiveTest &)> fault(
    const char *action, std::function<void(DevRelaySocketFault &)> shape = {})
{
    return [action, shape](RelayGovernorReceiveTest &t) { t.add_fault(QString::fromLatin1(action), shape); };
}

std::function<void(RelayGovernorReceiveTest &)> grant(const QString &window_text, bool number = false)
{
    return fault("bad_grant", [window_text, number](DevRelaySocketFault &f) {
        f.window_text = window_text;
        f.window_as_number = number;
    });
}

INSTANTIATE_TEST_SUITE_P(Faults, RelayGovernedHostile,
    ::testing::Values(
        HostileCase { "ExceedWindow", 12 * kMiB + 5,
            [](RelayGovernorReceiveTest &t) {
                // The receiver stops taking data once its first checkpoint is saved, so the
                // service meets the end of the window and oversteps it.
                t.background_gate = [&t] { return t.committed.empty(); };
                t.add_fault(QStringLiteral("exceed_window"));
            },
            "Zazuv server exceeded its receive window." },
        HostileCase { "EarlyBinary", 3 * kMiB + 5, fault("early_binary"), "Zazuv server exceeded its receive window." },
        HostileCase { "GrantBelowTheMinimum", 3 * kMiB + 5, grant(QStringLiteral("2097151")),
            "Zazuv receive window is invalid." },
        HostileCase { "GrantWithALeadingZero", 3 * kMiB + 5, grant(QStringLiteral("07340032")),
            "Zazuv receive window is invalid." },
        HostileCase { "GrantAsANumber", 3 * kMiB + 5, grant(QString(), true), "Zazuv receive window is invalid." },
        HostileCase { "GrantWithAFourthMember", 3 * kMiB + 5, grant(QString()), "Zazuv receive window is invalid." },
        HostileCase { "ReusedEpoch", 12 * kMiB + 5,
            [](RelayGovernorReceiveTest &t) {
                // The drop causes a resume, whose grant names the epoch of the first socket.
                t.add_fault(QStringLiteral("abort"), [](DevRelaySocketFault &f) { f.at_wire_byte = 10 * kMiB; });
                t.add_fault(QStringLiteral("reuse_epoch"));
            },
            "Zazuv receive window is invalid." },
        HostileCase { "ChangedReady", 3 * kMiB + 5, fault("change_ready"),
            "Zazuv metadata changed within its receive epoch." },
        HostileCase { "OversizeText", 3 * kMiB + 5, fault("oversize_text"),
            "Zazuv control message exceeds its receive allowance." },
        HostileCase { "CorruptFrame", 3 * kMiB + 5, fault("corrupt_frame"), "Could not decrypt Zazuv frame." },
        HostileCase { "DuplicateFrame", 3 * kMiB + 5, fault("duplicate_frame"),
            "Encrypted Zazuv frame completion is invalid." }),
    [](const ::testing::TestParamInfo<HostileCase> &info) { return std::string(info.param.name); });

// A repeated "ready" is acknowledged again and changes nothing else, also when both wait behind
// closed background work and the first one sets up the receive's CPU queue.
struct RepeatedReadyCase
{
    const char *name;
    bool behind_the_gate;
};

class RelayGovernorRepeatedReadyTest : public RelayGovernorReceiveTest,
                                       public ::testing::WithParamInterface<RepeatedReadyCase>
{
};

TEST_P(RelayGovernorRepeatedReadyTest, IsOnlyAcknowledgedAgain)
{
    // A socket a loaded machine lets time out would resume and acknowledge another offset.
    patient = true;
    const QUrl share = publish(2 * kMiB + 5, true);
    add_fault(QStringLiteral("repeat_ready"));
    bool hold = GetParam().behind_the_gate;
    const auto ready_sent = [this] {
        for (const QJsonValue &line : host.service().relay_log()) {
            const QJsonObject o = line.toObject();
            if (o.value(QStringLiteral("side")).toString() == QLatin1String("receiver")
                && o.value(QStringLiteral("out"))
                       .toString()
                       .contains(QLatin1String("\"status\":\"ready\"")))
                return true;
        }
        return false;
    };
    background_gate = [&] { return !hold || !ready_sent(); };
    QWebSocketRelayTransport transport(governed_config());
    const StartRelayReceiveRequest request = request_for(share);
    start(transport, request);
    if (hold) {
        const auto context = transport.download_context_for_tests(QStringLiteral("receive-1"));
        ASSERT_TRUE(context);
        ASSERT_TRUE(wait_until([&] { return context->deferred_events.size() == 2; }));
        hold = false;
    }
    const RelayTransferSnapshot s = finish();
    ASSERT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
    EXPECT_EQ(acknowledgements().count(QJsonValue(QStringLiteral("0"))), 2)
        << QJsonDocument(host.service().relay_log())
               .toJson(QJsonDocument::Compact)
               .left(4000)
               .toStdString();
    EXPECT_EQ(output_digest(request.output_path), vf::test_support::sha256_of(source_bytes));
}

INSTANTIATE_TEST_SUITE_P(Readies, RelayGovernorRepeatedReadyTest,
    ::testing::Values(
        RepeatedReadyCase { "AtOnce", false }, RepeatedReadyCase { "BehindClosedWork", true }),
    [](const ::testing::TestParamInfo<RepeatedReadyCase> &info) {
        return std::string(info.param.name);
    });

// A wrong checkpoint tag on the resume a dropped socket causes fails the receive, and the
// destination stays empty.
TEST_F(RelayGovernorReceiveTest, WrongTagOnTheResumeAfterADrop)
{
    const QUrl share = publish(12 * kMiB + 5, true);
    add_fault(QStringLiteral("abort"), [](DevRelaySocketFault &f) { f.at_wire_byte = 10 * kMiB; });
    add_fault(QStringLiteral("wrong_tag"));
    QWebSocketRelayTransport transport(governed_config());
    const StartRelayReceiveRequest request = request_for(share, QStringLiteral("commit-1"), 1);
    start(transport, request);
    const RelayTransferSnapshot s = finish();
    EXPECT_EQ(s.state, RelayTransferState::failed);
    EXPECT_EQ(s.safe_error_message, QStringLiteral("Zazuv fixed-v1 resume metadata is invalid."));
    EXPECT_FALSE(QFileInfo::exists(request.output_path));
    EXPECT_TRUE(wait_until([&] { return transport.is_quiescent(QStringLiteral("receive-1")); }));
}

// A drop mid-stream resumes from the durable checkpoint through a new queue and the same lane.
TEST_F(RelayGovernorReceiveTest, DropResumesFromTheDurableCheckpoint)
{
    const QUrl share = publish(14 * kMiB + 3, true);
    add_fault(QStringLiteral("abort"), [](DevRelaySocketFault &f) { f.at_wire_byte = 11 * kMiB; });
    QWebSocketRelayTransport transport(governed_config());
    const StartRelayReceiveRequest request = request_for(share, QStringLiteral("commit-1"), 1);
    start(transport, request);
    const RelayTransferSnapshot s = finish();
    ASSERT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
    EXPECT_EQ(output_digest(request.output_path), vf::test_support::sha256_of(source_bytes));
    EXPECT_GE(receiver_sent(QStringLiteral("\"action\":\"resume\"")), 1);
    EXPECT_TRUE(wait_until([&] { return transport.is_quiescent(QStringLiteral("receive-1")); }));
}

// Below the memory the receive is charged, it waits visibly and opens no socket; it goes on by
// itself once the budget rises.
TEST_F(RelayGovernorReceiveTest, WaitsForTransferMemoryThenCompletes)
{
    const QUrl share = publish(kMiB + 7, true);
    available->store(64 * vf::test_support::kMiB);
    governor = make_governor();
    QWebSocketRelayTransport transport(governed_config());
    const StartRelayReceiveRequest request = request_for(share, QStringLiteral("commit-1"), 1);
    start(transport, request);
    ASSERT_TRUE(wait_until([&] {
        return receiver->snapshot().activity.phase == QLatin1String("waiting_for_transfer_memory");
    })) << receiver->snapshot().safe_error_message.toStdString();
    EXPECT_EQ(receiver_sent(QStringLiteral("\"action\"")), 0) << "no socket spoke while waiting";
    available->store(12 * vf::test_support::kGiB);
    const RelayTransferSnapshot s = finish();
    ASSERT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
    EXPECT_TRUE(s.activity.phase.isEmpty());
    EXPECT_EQ(output_digest(request.output_path), vf::test_support::sha256_of(source_bytes));
}

// Without a valid memory sample the receive waits, but not in silence: once it has waited the
// bound on its own clock it shows why and logs it, and it still goes on by itself afterwards.
TEST_F(RelayGovernorReceiveTest, AWaitWithoutAValidMemorySampleIsReportedAfterItsBound)
{
    const QUrl share = publish(kMiB + 7, true);
    const auto measurable = std::make_shared<std::atomic_bool>(false);
    governor = std::make_shared<native::TransferResources>(native::TransferResourceLimits {}, [measurable] {
        auto h = vf::test_support::host_memory();
        h.peers_complete = measurable->load();
        return h;
    });
    governor->refresh_memory();
    ASSERT_FALSE(governor->snapshot().admission_sample_valid);
    LogCapture logs;
    QWebSocketRelayTransport transport(governed_config());
    const StartRelayReceiveRequest request = request_for(share, QStringLiteral("commit-1"), 1);
    const auto clock = std::make_shared<SteppedClock>();
    receiver = std::make_shared<RelayTransfer>(QStringLiteral("receive-1"), request, fast_policy(), clock);
    ASSERT_TRUE(receiver->begin_preparing());
    transport.start_receive(receiver, request);

    // Its first refusal shows nothing yet: a sample is normally moments away. A refused receive
    // stays the governor's memory waiter, and it stops being one when paused.
    const auto waiters = [&] { return governor->snapshot().memory_waiters; };
    ASSERT_TRUE(wait_until([&] { return waiters() == 1; }));
    EXPECT_TRUE(receiver->snapshot().activity.phase.isEmpty());

    // A pause starts the wait over, however long it lasted.
    ASSERT_TRUE(receiver->pause());
    transport.pause(QStringLiteral("receive-1"));
    ASSERT_TRUE(wait_until([&] { return waiters() == 0; }));
    clock->advance(detail::k_relay_memory_wait_report_ms);
    ASSERT_TRUE(receiver->resume());
    transport.resume(QStringLiteral("receive-1"));
    ASSERT_TRUE(wait_until([&] { return waiters() == 1; }));
    EXPECT_TRUE(receiver->snapshot().activity.phase.isEmpty());

    clock->advance(detail::k_relay_memory_wait_report_ms);
    ASSERT_TRUE(wait_until([&] {
        const RelayTransferActivity a = receiver->snapshot().activity;
        return a.phase == QLatin1String("waiting_for_transfer_memory")
            && a.reason == QLatin1String("memory_unmeasured");
    })) << receiver->snapshot().activity.phase.toStdString();
    EXPECT_EQ(receiver->snapshot().state, RelayTransferState::connecting);
    EXPECT_EQ(receiver_sent(QStringLiteral("\"action\"")), 0) << "no socket spoke while waiting";

    measurable->store(true);
    governor->refresh_memory();
    const RelayTransferSnapshot s = finish();
    ASSERT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
    EXPECT_TRUE(s.activity.phase.isEmpty());
    const QString log = logs.text();
    EXPECT_EQ(log.count(QStringLiteral("desktop_relay memory_wait direction=receive")), 1) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("waited_ms=30000 probe_valid=false"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("desktop_relay memory_wait_ended direction=receive")));
}

// A committed file is checked again before its socket opens; the relay then sends nothing and
// the end of file is acknowledged once more.
TEST_F(RelayGovernorReceiveTest, CommittedRecoveryIsVerifiedBeforeItsSocket)
{
    const QUrl share = publish(2 * kMiB + 9, true);
    const StartRelayReceiveRequest request = request_for(share, QStringLiteral("commit-1"), 1);
    {
        QWebSocketRelayTransport first(governed_config());
        start(first, request);
        ASSERT_EQ(finish().state, RelayTransferState::completed);
        ASSERT_TRUE(wait_until([&] { return first.is_quiescent(QStringLiteral("receive-1")); }));
    }
    ASSERT_FALSE(committed.empty());
    const RelayResumeMetadata m = committed.back();
    ASSERT_TRUE(wait_until([&] { return receiver_sent(QStringLiteral("dl_EOF")) == 1; }));
    const QDateTime modified = QFileInfo(request.output_path).lastModified();

    const auto restore = [&](const RelayResumeMetadata &metadata) {
        auto transport = std::make_unique<QWebSocketRelayTransport>(governed_config());
        receiver = std::make_shared<RelayTransfer>(
            QStringLiteral("receive-1"), request, fast_policy(), std::make_shared<FixedClock>());
        EXPECT_TRUE(receiver->restore_from_resume(metadata));
        transport->restore_receive(receiver, request, metadata);
        if (!relay_is_terminal_state(receiver->snapshot().state)) {
            EXPECT_TRUE(receiver->resume());
            transport->resume(QStringLiteral("receive-1"));
        }
        const RelayTransferSnapshot s = finish();
        EXPECT_TRUE(wait_until([&] { return transport->is_quiescent(QStringLiteral("receive-1")); }));
        return s;
    };
    const RelayTransferSnapshot again = restore(m);
    ASSERT_EQ(again.state, RelayTransferState::completed) << again.safe_error_message.toStdString();
    EXPECT_EQ(QFileInfo(request.output_path).lastModified(), modified) << "no byte was written";
    EXPECT_TRUE(wait_until([&] { return receiver_sent(QStringLiteral("dl_EOF")) == 2; }));

    const int upgrades_before = receiver_sent(QStringLiteral("\"action\""));
    {
        // One byte flipped, so the content differs whatever it held.
        QFile placed(request.output_path);
        ASSERT_TRUE(placed.open(QIODevice::ReadWrite));
        ASSERT_TRUE(placed.seek(5));
        const char flipped = char(placed.read(1).at(0) ^ 0x01);
        ASSERT_TRUE(placed.seek(5));
        ASSERT_EQ(placed.write(&flipped, 1), 1);
    }
    const RelayTransferSnapshot tampered = restore(m);
    EXPECT_EQ(tampered.state, RelayTransferState::failed);
    EXPECT_EQ(tampered.safe_error_message, QStringLiteral("The committed Zazuv file failed its content check."));
    EXPECT_EQ(receiver_sent(QStringLiteral("\"action\"")), upgrades_before) << "no socket spoke";
}

// A socket lost while the service's "ready" still waits in the held queue: the close waits for
// that answer to be handled, then resumes, and the receive completes.
TEST_F(RelayGovernorReceiveTest, CloseBehindAHeldReadyIsHandledAfterTheDrain)
{
    const QUrl share = publish(3 * kMiB + 1, true);
    QWebSocketRelayTransport transport(governed_config());
    bool hold = true;
    const auto ready_sent = [this] {
        for (const QJsonValue &line : host.service().relay_log()) {
            const QJsonObject o = line.toObject();
            if (o.value(QStringLiteral("side")).toString() == QLatin1String("receiver")
                && o.value(QStringLiteral("out")).toString().contains(QLatin1String("\"status\":\"ready\"")))
                return true;
        }
        return false;
    };
    background_gate = [&] { return !hold || !ready_sent(); };
    const StartRelayReceiveRequest request = request_for(share, QStringLiteral("commit-1"), 1);
    start(transport, request);
    const auto context = transport.download_context_for_tests(QStringLiteral("receive-1"));
    ASSERT_TRUE(context);
    ASSERT_TRUE(wait_until([&] { return !context->deferred_events.empty(); }));
    ASSERT_TRUE(context->socket.socket);
    context->socket.socket->abort();
    ASSERT_TRUE(wait_until([&] { return context->close_pending_drain; }));
    hold = false;
    const RelayTransferSnapshot s = finish();
    ASSERT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
    EXPECT_EQ(output_digest(request.output_path), vf::test_support::sha256_of(source_bytes));
    EXPECT_TRUE(wait_until([&] { return transport.is_quiescent(QStringLiteral("receive-1")); }));
}

// The same close while the "ready" waits for the output file's attach, which the file workers
// have not run yet: once they do, the close is handled and the receive resumes and completes.
TEST_F(RelayGovernorReceiveTest, CloseBehindAReadyWaitingForTheAttachResumesOnceAttached)
{
    const QUrl share = publish(3 * kMiB + 1, true);
    constexpr int kIoWorkers = 4;
    HeldWorkers held(*governor, HeldWorkers::Kind::io);
    ASSERT_TRUE(held.hold(kIoWorkers));

    QWebSocketRelayTransport transport(governed_config());
    const StartRelayReceiveRequest request = request_for(share, QStringLiteral("commit-1"), 1);
    start(transport, request);
    const auto context = transport.download_context_for_tests(QStringLiteral("receive-1"));
    ASSERT_TRUE(context);
    ASSERT_TRUE(wait_until([&] { return !context->deferred_events.empty(); }));
    ASSERT_TRUE(context->file_lane);
    ASSERT_EQ(context->file_lane->phase(), native::RelayReceiveFileLane::Phase::attaching);
    ASSERT_TRUE(context->socket.socket);
    context->socket.socket->abort();
    ASSERT_TRUE(wait_until([&] { return context->close_pending_drain; }));
    held.release();

    const RelayTransferSnapshot s = finish();
    ASSERT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
    EXPECT_EQ(output_digest(request.output_path), vf::test_support::sha256_of(source_bytes));
    EXPECT_TRUE(wait_until([&] { return transport.is_quiescent(QStringLiteral("receive-1")); }));
}

struct LateSenderCase
{
    const char *name;
    bool encrypted;
};

class RelayGovernedLateSender : public RelayGovernorReceiveTest, public ::testing::WithParamInterface<LateSenderCase>
{
};

// The sender drops after the service sent "EOF" and comes back while the receiver is still
// writing: it resumes, but nothing more is granted or forwarded to a receiver that already has
// the whole stream, and both ends complete.
TEST_P(RelayGovernedLateSender, ResumeAfterTheEndIsNotForwardedAgain)
{
    const LateSenderCase c = GetParam();
    const qint64 size = 2 * kMiB + 5;
    patient = true;
    const QUrl share = publish(size, c.encrypted);
    // The sender's socket goes down in place of the service's "pending_close", which follows the
    // receiver's "EOF".
    add_fault(QStringLiteral("abort"), [](DevRelaySocketFault &f) {
        f.side = QStringLiteral("sender");
        f.on_message = QStringLiteral("pending_close");
    });
    QWebSocketRelayTransport transport(governed_config());
    QWebSocketRelayTransport::Download context;
    bool hold = true;
    // Once its "ready" is answered, the receiver only holds what arrives.
    background_gate = [&] { return !hold || !context || !context->ready_accepted; };
    const StartRelayReceiveRequest request = request_for(share);
    start(transport, request);
    context = transport.download_context_for_tests(QStringLiteral("receive-1"));
    ASSERT_TRUE(context);

    const auto sender_lines = [this] {
        QStringList lines;
        for (const QJsonValue &line : host.service().relay_log()) {
            const QJsonObject o = line.toObject();
            if (o.value(QStringLiteral("side")).toString() == QLatin1String("sender") && o.contains(QStringLiteral("out")))
                lines << o.value(QStringLiteral("out")).toString();
        }
        return lines;
    };
    const auto resumed_at = [&] {
        const QStringList lines = sender_lines();
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (lines.at(i).contains(QLatin1String("\"status\":\"resume_meta\"")))
                return i;
        }
        return qsizetype(-1);
    };
    ASSERT_TRUE(wait_until([&] { return resumed_at() >= 0; }, 30000))
        << int(sender->snapshot().state) << sender->snapshot().safe_error_message.toStdString() << " "
        << QJsonDocument(host.service().relay_log()).toJson(QJsonDocument::Compact).left(20000).toStdString();
    EXPECT_TRUE(context->deferred_events.size() > 0 && !context->eof_received) << "the receiver held everything";
    const qsizetype resumed = resumed_at();
    hold = false;

    const RelayTransferSnapshot s = finish();
    ASSERT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
    EXPECT_EQ(output_digest(request.output_path), vf::test_support::sha256_of(source_bytes));
    EXPECT_TRUE(wait_until([&] { return relay_is_terminal_state(sender->snapshot().state); }, 30000));
    EXPECT_EQ(sender->snapshot().state, RelayTransferState::completed) << sender->snapshot().safe_error_message.toStdString();
    const QStringList after = sender_lines().mid(resumed);
    EXPECT_TRUE(after.filter(QStringLiteral("\"status\":\"fc_grant\"")).isEmpty()) << after.join(u'\n').toStdString();
    const qint64 wire = c.encrypted ? size + 3 * 28 : size;
    EXPECT_EQ(host.service().relay_transfer(s.server_transfer_id).value(QStringLiteral("forwarded")).toInteger(), wire);
    EXPECT_TRUE(wait_until([&] { return transport.is_quiescent(QStringLiteral("receive-1")); }));
    background_gate = {};
}

INSTANTIATE_TEST_SUITE_P(Links, RelayGovernedLateSender,
    ::testing::Values(LateSenderCase { "Encrypted", true }, LateSenderCase { "Plain", false }),
    [](const ::testing::TestParamInfo<LateSenderCase> &info) { return std::string(info.param.name); });

// Frames that wait together for the lane go to disk as one durable batch. The governor's CPU
// workers are held until the queue is full, then the hand-over is held until every frame in it
// is decrypted, so the next hand-over finds them all ready.
TEST_F(RelayGovernorReceiveTest, FramesWaitingTogetherAreWrittenAsOneBatch)
{
    const QUrl share = publish(12 * kMiB + 5, true);
    const int workers = governor->snapshot().effective_cpu_workers;
    HeldWorkers held(*governor, HeldWorkers::Kind::cpu);
    ASSERT_TRUE(held.hold(workers));

    QWebSocketRelayTransport transport(governed_config());
    const StartRelayReceiveRequest request = request_for(share);
    start(transport, request);
    const auto context = transport.download_context_for_tests(QStringLiteral("receive-1"));
    ASSERT_TRUE(context);
    // The queue admits max(2, workers) frames and the 7 MiB window six; none is decrypted
    // while the workers are held.
    const std::size_t admitted = std::min<std::size_t>(std::size_t(std::max(2, std::min(workers, 64))), 6);
    ASSERT_TRUE(wait_until([&] { return context->receive_cpu && context->receive_cpu->record_count() == admitted; }, 30000))
        << (context->receive_cpu ? context->receive_cpu->record_count() : 0);
    bool hold = true;
    background_gate = [&] { return !hold; };
    held.release();
    ASSERT_TRUE(wait_until([&] { return context->receive_cpu->settled(); }));
    EXPECT_TRUE(context->gather_log.empty()) << "nothing was handed over yet";
    ASSERT_EQ(context->receive_cpu->record_count(), admitted);
    hold = false;

    const RelayTransferSnapshot s = finish();
    ASSERT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
    EXPECT_EQ(output_digest(request.output_path), vf::test_support::sha256_of(source_bytes));
    ASSERT_FALSE(context->gather_log.empty());
    const auto &[start_offset, end_offset, frames, persisted] = context->gather_log.front();
    EXPECT_EQ(start_offset, 0);
    EXPECT_EQ(frames, qint64(admitted));
    EXPECT_EQ(end_offset, frames * kMiB);
    EXPECT_GE(context->gather_max_frames, 2u);
    for (const auto &[from, to, count, saved] : context->gather_log) {
        EXPECT_LE(count, 8);
        EXPECT_LE(to - from, 8 * kMiB);
    }
    EXPECT_TRUE(wait_until([&] { return transport.is_quiescent(QStringLiteral("receive-1")); }));
    background_gate = {};
}

// A checkpoint waits on the agent's durable commit of its resume state: a decrypted frame
// waiting at that moment is already with the lane, so the disk does not stand idle meanwhile.
TEST_F(RelayGovernorReceiveTest, CheckpointCommitFindsTheWaitingFrameWithTheLane)
{
    const qint64 size = 40 * kMiB + 7;
    const QUrl share = publish(size, true);
    RelayClientConfig c = governed_config();
    std::shared_ptr<QWebSocketRelayTransport::DownloadContext> context;
    int midstream = 0;
    int lane_idle_beside_a_frame = 0;
    c.commit_resume_metadata = [&](const QString &, const RelayResumeMetadata &m) {
        committed.push_back(m);
        if (context && m.staked_offset > 0 && m.staked_offset < size) {
            ++midstream;
            const auto *queue = context->receive_cpu.get();
            const bool waiting = queue && queue->front() && queue->front()->ok
                && queue->front()->offset == context->durable_offset;
            lane_idle_beside_a_frame += waiting && context->file_lane && context->file_lane->ready();
        }
        return true;
    };
    QWebSocketRelayTransport transport(c);
    const StartRelayReceiveRequest request = request_for(share);
    start(transport, request);
    context = transport.download_context_for_tests(QStringLiteral("receive-1"));
    ASSERT_TRUE(context);

    const RelayTransferSnapshot s = finish();
    ASSERT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
    EXPECT_EQ(output_digest(request.output_path), vf::test_support::sha256_of(source_bytes));
    EXPECT_GE(midstream, 4);
    EXPECT_EQ(lane_idle_beside_a_frame, 0);
    // The checkpoints still record only durable bytes, every 8 MiB at least.
    for (std::size_t i = 1; i < committed.size(); ++i)
        EXPECT_GE(committed[i].staked_offset, committed[i - 1].staked_offset);
    for (const auto &[from, to, frames, persisted] : context->gather_log)
        EXPECT_LE(to, std::max<qint64>(persisted, 0) + 8 * kMiB);
    EXPECT_TRUE(wait_until([&] { return transport.is_quiescent(QStringLiteral("receive-1")); }));
}

struct SocketReservationCase
{
    const char *name;
    bool encrypted;
    std::uint64_t granted;
};

class RelayGovernedSocketReservation : public RelayGovernorReceiveTest,
                                       public ::testing::WithParamInterface<SocketReservationCase>
{
};

// Each receive socket keeps the queue's reservation for the data it may still hold: the ingress
// charge for frames, the plain path's for bodies. Nothing stays charged once it retired.
TEST_P(RelayGovernedSocketReservation, SocketHoldsTheQueueReservation)
{
    const SocketReservationCase c = GetParam();
    const QUrl share = publish(kMiB + 3, c.encrypted);
    QWebSocketRelayTransport transport(governed_config());
    const StartRelayReceiveRequest request = request_for(share);
    start(transport, request);
    const auto context = transport.download_context_for_tests(QStringLiteral("receive-1"));
    ASSERT_TRUE(context);
    std::optional<std::uint64_t> held;
    ASSERT_TRUE(wait_until([&] {
        const auto state = context->socket.state;
        if (!state)
            return false;
        std::lock_guard lock(state->mutex);
        if (!state->lease)
            return false;
        held = state->lease->reservation ? state->lease->reservation->granted_bytes() : 0;
        return true;
    }));
    EXPECT_EQ(held, c.granted);
    const RelayTransferSnapshot s = finish();
    ASSERT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
    EXPECT_EQ(output_digest(request.output_path), vf::test_support::sha256_of(source_bytes));
    EXPECT_TRUE(wait_until([&] { return transport.is_quiescent(QStringLiteral("receive-1")); }));
    EXPECT_EQ(governor->snapshot().managed_reserved_bytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Links, RelayGovernedSocketReservation,
    ::testing::Values(SocketReservationCase { "Encrypted", true, 157417584 },
        SocketReservationCase { "Plain", false, 131072 }),
    [](const ::testing::TestParamInfo<SocketReservationCase> &info) { return std::string(info.param.name); });

// Every file under the test folder whose name marks a staged copy.
QStringList staged_copies(const QString &root)
{
    QStringList found;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QFileInfo(path).fileName().startsWith(QLatin1String(".vorlenfile-copy-")))
            found << path;
    }
    return found;
}

// A partial file kept in another folder reaches its destination through a staged copy, also
// when the socket is gone at the moment of promotion: the receive resumes and completes.
class RelayGovernedStagedCopy : public RelayGovernorReceiveTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(RelayGovernedStagedCopy, PlacesTheFileAcrossFolders)
{
    const bool close_at_promotion = GetParam();
    {
        const QUrl share = publish(12 * kMiB + 17, true);
        StartRelayReceiveRequest request = request_for(share);
        request.partial_root_dir = dir.filePath(QStringLiteral("partials"));
        QWebSocketRelayTransport transport(governed_config());
        QWebSocketRelayTransport::Download context;
        bool hold = close_at_promotion;
        // Completion, and with it the promotion, waits while the finished copy is held.
        background_gate = [&] { return !hold || !context || !context->staged_copy || !context->staged_copy->finished(); };
        start(transport, request);
        context = transport.download_context_for_tests(QStringLiteral("receive-1"));
        ASSERT_TRUE(context);
        if (close_at_promotion) {
            ASSERT_TRUE(wait_until([&] { return context->staged_copy && context->staged_copy->finished(); }, 30000));
            EXPECT_FALSE(QFileInfo::exists(request.output_path));
            ASSERT_TRUE(context->socket.socket);
            context->socket.socket->abort();
            hold = false;
        }
        const RelayTransferSnapshot s = finish();
        ASSERT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
        EXPECT_EQ(output_digest(request.output_path), vf::test_support::sha256_of(source_bytes));
        EXPECT_TRUE(wait_until([&] { return transport.is_quiescent(QStringLiteral("receive-1")); }));
        EXPECT_EQ(staged_copies(dir.path()), QStringList());
        EXPECT_EQ(out_entries(), QStringList { QStringLiteral("report.bin") });
        EXPECT_TRUE(QDir(request.partial_root_dir).isEmpty(QDir::Files | QDir::Hidden | QDir::System))
            << "the partial file is gone";
        if (close_at_promotion) {
            EXPECT_GE(receiver_sent(QStringLiteral("\"action\":\"resume\"")), 1);
        }
        EXPECT_TRUE(wait_until([&] { return receiver_sent(QStringLiteral("dl_EOF")) == 1; }));
        background_gate = {};
    }
}

INSTANTIATE_TEST_SUITE_P(Socket, RelayGovernedStagedCopy, ::testing::Bool(),
    [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "ClosedAtPromotion" : "Open"; });

} // namespace relay_governor_receive_test
} // namespace vorlen::desktop::relay
