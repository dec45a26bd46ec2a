// The whole relay, sender, devservice broker and receiver, over real sockets: seeded network
// faults that must never leave a wrong file behind, and one large file end to end.

#include "lib/native_relay/relay_devservice_fixture.h"

#include "desktop_client/relay/relay_transfer.h"
#include "devservice/relay/dev_relay_broker.h"
#include "native_relay/files/relay_commit_proof.h"
#include "native_relay/governor/transfer_resources.h"

#include "support/qt_gtest_printers.h"
#include "support/wait_until.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QSet>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace vorlen::desktop::relay::relay_test {
namespace relay_fault_seeds_test {

using devservice::DevRelaySocketFault;
using vf::test_support::wait_until;

constexpr qint64 kMiB = 1048576;
// A fixed-v1 frame carries 1 MiB of the file and 28 bytes of its own.
constexpr qint64 kFrameWire = kMiB + 28;

QByteArray sha256_of(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result();
}

int env_count(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

RelayRetryPolicy patient_policy()
{
    RelayRetryPolicy policy = fast_policy();
    policy.max_attempts = 20;
    return policy;
}

// One in-process sender and receiver against the hosted devservice.
class RelayWholeTest : public RelayDevserviceTest
{
protected:
    QString write_source(qint64 size, quint32 seed)
    {
        const QString path = dir.filePath(QStringLiteral("source.bin"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        QRandomGenerator random(seed);
        QByteArray block(int(4 * kMiB), Qt::Uninitialized);
        for (qint64 written = 0; written < size;) {
            random.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            const qint64 n = std::min<qint64>(block.size(), size - written);
            EXPECT_EQ(file.write(block.constData(), n), n);
            written += n;
        }
        file.close();
        source_digest = sha256_of(path);
        return path;
    }

    // Starts the sender; true once it waits for its receiver.
    bool publish(qint64 size, bool encrypted, bool governor_send, quint32 seed)
    {
        RelayFileSnapshot file;
        file.local_path = write_source(size, seed);
        file.display_name = QStringLiteral("report.bin");
        file.size = size;
        StartRelaySendRequest request;
        request.files = {file};
        request.workspace_id = QStringLiteral("private");
        request.history_file_name = file.display_name;
        request.use_client_encryption = encrypted;
        sender = std::make_shared<RelayTransfer>(QStringLiteral("send-1"), request, patient_policy(),
                                                 std::make_shared<FixedClock>());
        EXPECT_TRUE(sender->begin_preparing());
        RelayClientConfig c = base_config();
        if (governor_send)
            c.transfer_resources = std::make_shared<native::TransferResources>();
        send_transport = std::make_unique<QWebSocketRelayTransport>(c);
        send_transport->start_send(sender, request);
        static_cast<void>(wait_until([&] {
            const auto state = sender->snapshot().state;
            return state == RelayTransferState::waiting_for_receiver || relay_is_terminal_state(state);
        }, 30000));
        return sender->snapshot().state == RelayTransferState::waiting_for_receiver;
    }

    StartRelayReceiveRequest receive_request(bool commit) const
    {
        StartRelayReceiveRequest request;
        request.download_link = sender->snapshot().share_url.toString();
        request.output_path = dir.filePath(QStringLiteral("out/report.bin"));
        if (commit) {
            request.commit_id = QStringLiteral("commit-1");
            request.commit_marker_path = dir.filePath(QStringLiteral("out/.report.bin.commit"));
        }
        return request;
    }

    // `stall`: the receiver stops taking data once its first checkpoint is saved, so the service
    // meets the end of the window. `first_socket_lives`: the socket's open watchdog waits for as
    // long as the receive may take, so the first socket is never given up.
    RelayTransferSnapshot run_receive(const StartRelayReceiveRequest &request, bool governor, int timeout_ms,
                                      bool stall = false, bool first_socket_lives = false)
    {
        RelayClientConfig c = base_config();
        if (first_socket_lives)
            c.socket_open_timeout_ms = quint32(timeout_ms);
        if (governor)
            c.transfer_resources = std::make_shared<native::TransferResources>();
        if (stall) {
            c.commit_resume_metadata = [this](const QString &, const RelayResumeMetadata &) {
                ++checkpoints;
                return true;
            };
            c.background_work_allowed = [this] { return checkpoints == 0; };
        }
        receive_transport = std::make_unique<QWebSocketRelayTransport>(c);
        receiver = std::make_shared<RelayTransfer>(QStringLiteral("receive-1"), request, patient_policy(),
                                                   std::make_shared<FixedClock>());
        EXPECT_TRUE(receiver->begin_preparing());
        receive_transport->start_receive(receiver, request);
        EXPECT_TRUE(wait_until([&] { return relay_is_terminal_state(receiver->snapshot().state); }, timeout_ms))
            << int(receiver->snapshot().state);
        return receiver->snapshot();
    }

    // Whatever the outcome, a file at the destination is the source's; a completed receive leaves
    // nothing of its own beside it but the marker and its proof.
    void expect_no_wrong_file(const StartRelayReceiveRequest &request, bool completed)
    {
        if (QFileInfo::exists(request.output_path)) {
            EXPECT_EQ(sha256_of(request.output_path).toHex(), source_digest.toHex()) << "a wrong-digest commit";
        }
        if (!completed)
            return;
        QStringList expected{QFileInfo(request.output_path).fileName()};
        if (!request.commit_id.isEmpty()) {
            expected << QFileInfo(request.commit_marker_path).fileName()
                     << QFileInfo(native::relay_commit_proof_path(request.commit_marker_path)).fileName();
        }
        QStringList left = QDir(dir.filePath(QStringLiteral("out"))).entryList(QDir::Files | QDir::Hidden);
        left.sort();
        expected.sort();
        EXPECT_EQ(left, expected);
    }

    QByteArray source_digest;
    int checkpoints = 0;
    std::shared_ptr<RelayTransfer> sender;
    std::shared_ptr<RelayTransfer> receiver;
    std::unique_ptr<QWebSocketRelayTransport> send_transport;
    std::unique_ptr<QWebSocketRelayTransport> receive_transport;
};

// What one seed does: its file, its path and its faults, in words for a failing seed's report.
struct SeedPlan
{
    qint64 size = 0;
    bool encrypted = false;
    bool governor_receive = false;
    bool governor_send = false;
    bool commit = false;
    QList<DevRelaySocketFault> faults;
    QString expected_error; // empty: the receive must complete
    QStringList words;
};

// Chosen so that the 64 seeds of a default run meet every fault below at least once.
constexpr quint32 kSeedSalt = 0x35030;

SeedPlan plan_for(int seed, const QString &transfer_id, const QUrl &other)
{
    QRandomGenerator random(kSeedSalt + quint32(seed));
    SeedPlan plan;
    // A third of the seeds take a size on or next to a frame or batch boundary.
    static const qint64 boundaries[] = {0, 1, kMiB - 1, kMiB, kMiB + 1, 7 * kMiB, 8 * kMiB, 8 * kMiB + 1,
                                        16 * kMiB, 24 * kMiB - 1, 24 * kMiB};
    if (random.bounded(3) == 0)
        plan.size = boundaries[random.bounded(int(std::size(boundaries)))];
    else
        plan.size = qint64(random.bounded(24 * kMiB + 1));
    plan.encrypted = random.bounded(2) == 1;
    plan.governor_receive = random.bounded(2) == 1;
    plan.governor_send = plan.encrypted && random.bounded(2) == 1;
    plan.commit = random.bounded(2) == 1;
    plan.words << QStringLiteral("seed %1").arg(seed) << QStringLiteral("size %1").arg(plan.size)
               << (plan.encrypted ? QStringLiteral("encrypted") : QStringLiteral("plain"))
               << (plan.governor_receive ? QStringLiteral("governor receive") : QStringLiteral("own receive"))
               << (plan.governor_send ? QStringLiteral("governor send") : QStringLiteral("own send"))
               << (plan.commit ? QStringLiteral("commit") : QStringLiteral("no commit"));

    const qint64 wire = plan.encrypted ? plan.size + ((plan.size + kMiB - 1) / kMiB) * 28 : plan.size;
    const auto some_byte = [&] { return wire > 0 ? qint64(random.bounded(wire)) : 0; };
    const auto side = [&] { return random.bounded(2) == 0 ? QStringLiteral("sender") : QStringLiteral("receiver"); };
    const auto fault = [&](const QString &on_side, const QString &action) {
        DevRelaySocketFault f;
        f.transfer_id = transfer_id;
        f.side = on_side;
        f.action = action;
        return f;
    };

    // A plain stream carries no tags, so hostile bytes are only tried on encrypted seeds.
    const bool hostile = plan.encrypted && plan.size >= 2 * kMiB && random.bounded(3) == 0;
    if (hostile) {
        int kind = random.bounded(plan.governor_receive ? 5 : 3);
        if (kind == 2 && plan.size < 6 * kMiB)
            kind = 0;
        // The broker can only run past the window when more than a window is still to come.
        if (kind == 3 && plan.size < 12 * kMiB)
            kind = 4;
        switch (kind) {
        case 0:
            plan.faults << fault(QStringLiteral("receiver"), QStringLiteral("corrupt_frame"));
            plan.expected_error = QStringLiteral("Could not decrypt Zazuv frame.");
            break;
        case 1:
            plan.faults << fault(QStringLiteral("receiver"), QStringLiteral("duplicate_frame"));
            plan.expected_error = QStringLiteral("Encrypted Zazuv frame completion is invalid.");
            break;
        case 2: {
            // A drop well past the first durable frames, so the resume has a tag to get wrong.
            DevRelaySocketFault drop = fault(QStringLiteral("receiver"), QStringLiteral("abort"));
            drop.at_wire_byte = 5 * kFrameWire + qint64(random.bounded(wire - 6 * kFrameWire));
            DevRelaySocketFault wrong = fault(QStringLiteral("receiver"), QStringLiteral("wrong_tag"));
            wrong.on_message = QStringLiteral("resume_meta");
            plan.faults << drop << wrong;
            plan.expected_error = QStringLiteral("Zazuv fixed-v1 resume metadata is invalid.");
            break;
        }
        case 3:
            plan.faults << fault(QStringLiteral("receiver"), QStringLiteral("exceed_window"));
            plan.expected_error = QStringLiteral("Zazuv server exceeded its receive window.");
            break;
        default: {
            DevRelaySocketFault change = fault(QStringLiteral("receiver"), QStringLiteral("change_ready"));
            change.on_message = QStringLiteral("ready");
            plan.faults << change;
            plan.expected_error = QStringLiteral("Zazuv metadata changed within its receive epoch.");
            break;
        }
        }
    } else {
        const int count = 1 + random.bounded(3);
        for (int i = 0; i < count; ++i) {
            DevRelaySocketFault f;
            switch (random.bounded(6)) {
            case 0:
                // 1006 is never sent in a close frame: it is what a dropped connection reads as.
                f = fault(side(), QStringLiteral("abort"));
                f.at_wire_byte = some_byte();
                break;
            case 1: {
                static const int codes[] = {1000, 1001};
                f = fault(side(), QStringLiteral("close"));
                f.close_code = codes[random.bounded(2)];
                f.close_reason = QStringLiteral("Server restarting");
                f.at_wire_byte = some_byte();
                break;
            }
            case 2: {
                f = fault(side(), QStringLiteral("close"));
                f.close_code = 4000;
                f.close_reason = random.bounded(2) == 0
                    ? QStringLiteral("{\"code\":\"relay_resume_claim_pending\",\"retry_after_ms\":50}")
                    : QStringLiteral("{\"code\":\"relay_resume_claim_pending\",\"retry_after_ms\":50,\"connect_to\":\"%1\"}")
                          .arg(other.toString());
                f.at_wire_byte = some_byte();
                break;
            }
            case 3:
                f = fault(side(), QStringLiteral("close"));
                f.close_code = 4001;
                f.close_reason = QStringLiteral("{\"connect_to\":\"%1\"}").arg(other.toString());
                f.at_wire_byte = some_byte();
                break;
            case 4:
                // Nothing more arrives until the 1000 ms progress watchdog gives up the socket.
                f = fault(side(), QStringLiteral("hold"));
                f.at_wire_byte = some_byte();
                break;
            default:
                f = fault(QStringLiteral("receiver"), QStringLiteral("split_messages"));
                f.seed = random.generate();
                break;
            }
            plan.faults << f;
        }
    }
    for (const DevRelaySocketFault &f : std::as_const(plan.faults)) {
        plan.words << QStringLiteral("%1 %2%3%4%5")
                          .arg(f.action, f.side,
                               f.at_wire_byte >= 0 ? QStringLiteral(" at %1").arg(f.at_wire_byte) : QString(),
                               f.action == QLatin1String("close") ? QStringLiteral(" code %1").arg(f.close_code)
                                                                  : QString(),
                               f.close_reason.contains(QLatin1String("connect_to")) ? QStringLiteral(" connect_to")
                                                                                    : QString());
    }
    return plan;
}

// What kinds of fault a plan holds, by action, close code and redirect target; abort and hold by side.
QSet<QString> fault_kinds(const SeedPlan &plan)
{
    QSet<QString> kinds;
    for (const DevRelaySocketFault &f : plan.faults) {
        QString kind = f.action;
        if (f.action == QLatin1String("close"))
            kind += QStringLiteral(" %1").arg(f.close_code);
        if (f.close_reason.contains(QLatin1String("connect_to")))
            kind += QStringLiteral(" connect_to");
        if (f.action == QLatin1String("abort") || f.action == QLatin1String("hold"))
            kind += u' ' + f.side;
        kinds.insert(kind);
    }
    return kinds;
}

QSet<QString> required_kinds()
{
    QSet<QString> kinds{QStringLiteral("abort sender"), QStringLiteral("abort receiver"), QStringLiteral("close 1000"),
                        QStringLiteral("close 1001"), QStringLiteral("close 4000"),
                        QStringLiteral("close 4000 connect_to"), QStringLiteral("close 4001 connect_to"),
                        QStringLiteral("hold sender"), QStringLiteral("hold receiver"), QStringLiteral("split_messages"),
                        QStringLiteral("corrupt_frame"), QStringLiteral("duplicate_frame"), QStringLiteral("wrong_tag"),
                        QStringLiteral("exceed_window"), QStringLiteral("change_ready")};
    return kinds;
}

int seed_count()
{
    return env_count("VF_RELAY_FAULT_SEEDS", 64);
}

class RelayFaultSeed : public RelayWholeTest, public ::testing::WithParamInterface<int>
{
protected:
    void SetUp() override
    {
        // Minutes of streaming: these run as native_relay_fault_seeds_test, apart from the rest.
        if (qEnvironmentVariableIsEmpty("VF_RELAY_LONG_RUN"))
            GTEST_SKIP() << "runs as native_relay_fault_seeds_test";
        RelayWholeTest::SetUp();
    }
};

// Each seed: a file, a path and recoverable faults that must still deliver the source's bytes,
// or one hostile fault that must fail with its text. No seed may leave a wrong file behind.
TEST_P(RelayFaultSeed, CompletesWithTheSourceDigestOrFailsWithTheFaultsText)
{
    const int seed = GetParam();
    QUrl other = host.base_url(QStringLiteral("US"));
    other.setScheme(QStringLiteral("ws"));
    other.setPath(QStringLiteral("/relay"));
    // The plan is drawn twice: first for the file, then with the transfer it binds its faults to.
    const SeedPlan draft = plan_for(seed, QString(), other);
    ASSERT_TRUE(publish(draft.size, draft.encrypted, draft.governor_send, quint32(seed)))
        << draft.words.join(QStringLiteral(", ")).toStdString() << ": "
        << sender->snapshot().safe_error_message.toStdString();
    const SeedPlan plan = plan_for(seed, sender->snapshot().server_transfer_id, other);
    const std::string words = plan.words.join(QStringLiteral(", ")).toStdString();
    SCOPED_TRACE(words);
    for (const DevRelaySocketFault &f : plan.faults)
        host.service().add_relay_fault(f);

    const StartRelayReceiveRequest request = receive_request(plan.commit);
    const bool stall = std::any_of(plan.faults.cbegin(), plan.faults.cend(), [](const DevRelaySocketFault &f) {
        return f.action == QLatin1String("exceed_window");
    });
    // A changed "ready" is a violation only on the socket whose epoch its first copy began. On a
    // loaded machine the first copy can wait for its output file past the open watchdog, which
    // then gives the socket up before that epoch starts: the changed copy is read as a fresh
    // "ready" of a gone socket, and its size fails the receive at the last frame instead.
    const bool epoch_fault = std::any_of(plan.faults.cbegin(), plan.faults.cend(), [](const DevRelaySocketFault &f) {
        return f.action == QLatin1String("change_ready");
    });
    const RelayTransferSnapshot s = run_receive(request, plan.governor_receive, 120000, stall, epoch_fault);
    if (plan.expected_error.isEmpty()) {
        EXPECT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
        EXPECT_EQ(sha256_of(request.output_path).toHex(), source_digest.toHex());
        EXPECT_TRUE(wait_until([&] { return relay_is_terminal_state(sender->snapshot().state); }, 60000));
        EXPECT_EQ(sender->snapshot().state, RelayTransferState::completed)
            << sender->snapshot().safe_error_message.toStdString();
    } else {
        EXPECT_EQ(s.state, RelayTransferState::failed);
        EXPECT_EQ(s.safe_error_message, plan.expected_error);
        EXPECT_FALSE(QFileInfo::exists(request.output_path)) << "nothing unverified is placed";
    }
    expect_no_wrong_file(request, s.state == RelayTransferState::completed);
    // A hostile fault breaks the broker's own rules on purpose; recoverable ones never may.
    if (plan.expected_error.isEmpty()) {
        EXPECT_FALSE(host.service()
                         .relay_transfer(sender->snapshot().server_transfer_id)
                         .value(QStringLiteral("invariant_broken"))
                         .toBool());
    }
    EXPECT_TRUE(wait_until([&] { return receive_transport->is_quiescent(QStringLiteral("receive-1")); }));
    if (plan.expected_error.isEmpty()) {
        EXPECT_TRUE(wait_until([&] { return send_transport->is_quiescent(QStringLiteral("send-1")); }));
    }
    // A failing seed names itself and its faults on the console, to be replayed with
    // --gtest_filter='*RelayFaultSeed*/<seed>'.
    if (HasFailure())
        std::fprintf(stderr, "failing relay fault seed: %s\n", words.c_str());
}

INSTANTIATE_TEST_SUITE_P(Seeds, RelayFaultSeed, ::testing::Range(0, seed_count()));

// The default seeds meet every fault, both sides, both encodings, an empty file and sizes on a
// frame boundary; a change to the planning that loses one shows here.
TEST(RelayFaultSeedPlans, TheDefaultSeedsMeetEveryFault)
{
    const QUrl other(QStringLiteral("ws://127.0.0.1:1/relay"));
    QSet<QString> kinds;
    bool empty = false, boundary = false, plain = false, encrypted = false;
    for (int seed = 0; seed < 64; ++seed) {
        const SeedPlan plan = plan_for(seed, QStringLiteral("t"), other);
        kinds += fault_kinds(plan);
        empty = empty || plan.size == 0;
        boundary = boundary || (plan.size > 0 && plan.size % kMiB == 0);
        (plan.encrypted ? encrypted : plain) = true;
    }
    const QSet<QString> missing = required_kinds() - kinds;
    EXPECT_TRUE(missing.isEmpty()) << QStringList(missing.cbegin(), missing.cend()).join(u',').toStdString();
    EXPECT_TRUE(empty);
    EXPECT_TRUE(boundary);
    EXPECT_TRUE(plain);
    EXPECT_TRUE(encrypted);
}

class RelayLargeFileTest : public RelayWholeTest
{
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("VF_RELAY_LONG_RUN"))
            GTEST_SKIP() << "runs as native_relay_e2e_test";
        RelayWholeTest::SetUp();
    }
};

// One large encrypted file with a commit id, received on the transfer governor; VF_RELAY_E2E_MIB
// sets its size (1024 for the full gibibyte).
TEST_F(RelayLargeFileTest, ArrivesWholeWithItsProof)
{
    const qint64 size = qint64(env_count("VF_RELAY_E2E_MIB", 256)) * kMiB;
    ASSERT_TRUE(publish(size, true, true, 1)) << sender->snapshot().safe_error_message.toStdString();
    const StartRelayReceiveRequest request = receive_request(true);
    const RelayTransferSnapshot s = run_receive(request, true, 1800000);
    ASSERT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
    const QByteArray digest = sha256_of(request.output_path);
    EXPECT_EQ(digest.toHex(), source_digest.toHex());
    QFile proof(native::relay_commit_proof_path(request.commit_marker_path));
    ASSERT_TRUE(proof.open(QIODevice::ReadOnly));
    EXPECT_EQ(native::parse_relay_commit_proof(proof.readAll(), request.commit_id, size), digest);
    QFile marker(request.commit_marker_path);
    ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
    EXPECT_EQ(marker.readAll(), QStringLiteral("commit-1:%1:committed").arg(size).toUtf8());
    expect_no_wrong_file(request, true);
    EXPECT_TRUE(wait_until([&] { return relay_is_terminal_state(sender->snapshot().state); }, 60000));
    EXPECT_EQ(sender->snapshot().state, RelayTransferState::completed);
    EXPECT_TRUE(wait_until([&] { return receive_transport->is_quiescent(QStringLiteral("receive-1")); }));
    EXPECT_TRUE(wait_until([&] { return send_transport->is_quiescent(QStringLiteral("send-1")); }));
}

} // namespace relay_fault_seeds_test
} // namespace vorlen::desktop::relay::relay_test
