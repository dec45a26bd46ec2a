/*
 * Runs the receive side of QWebSocketRelayTransport from a share link to the placed file over real
 * local sockets. A test usually publishes a file through the real sender, arms faults or settings
 * on the devservice broker, runs a receive to a terminal state, and then checks the output's
 * digest, the error text and what the broker logged. Where the frames themselves must be shaped by
 * hand, ScriptedRelay plays the service instead. Two callbacks of the client configuration, the
 * background gate and the resume-state commit, let a test stop the receiver at a known moment.
 * Faults have to be armed before the socket they are meant for reaches their trigger.
 */
#include "native_relay/transport/relay_transport.h"

#include "desktop_client/relay/relay_links.h"
#include "desktop_client/relay/relay_transfer.h"
#include "devservice/core/dev_service_host.h"
#include "devservice/relay/dev_relay_broker.h"
#include "client_side_crypto/ws_relay_encryption.h"
#include "native_relay/files/relay_commit_file_digest.h"
#include "native_relay/files/relay_commit_proof.h"
#include "native_relay/governor/transfer_resources.h"

#include "lib/native_relay/relay_devservice_fixture.h"
#include "support/random_bytes.h"
#include "support/qt_gtest_printers.h"
#include "core/logger.h"
#include "support/wait_until.h"
#include "support/tree_digests.h"

#include <QDir>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace vorlen::desktop::relay {
namespace {

using devservice::DevRelaySocketFault;
using devservice::DevServiceHost;
using relay_test::fast_policy;
using relay_test::FixedClock;
using vf::test_support::wait_until;

// A devservice with one account, and a sender that publishes one file through the real send
// transport, so the receive side meets the links and streams the service really makes.
class RelayDownloadTest : public relay_test::RelayDevserviceTest
{
public:
    // This and the helpers below are public because the arrange functions of the case tables are
    // plain lambdas that receive a RelayDownloadTest & and act on it from outside the class.
    RelayClientConfig config() { return base_config(); }

    // The bytes are kept in source_bytes as well as in the file, and the next call replaces them.
    // After two publishes, source_digest() therefore speaks for the later file, and a repeated
    // name overwrites the earlier source on disk.
    QString write_source(qint64 size, const QString &name = QStringLiteral("source.bin"))
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        const QByteArray bytes = vf::test_support::random_bytes(size);
        file.write(bytes);
        source_bytes = bytes;
        return path;
    }

    // Starts the real sender and returns its share link once it waits for a receiver.
    QUrl publish(qint64 size, bool encrypted, bool single_link = true,
        const QString &source_name = QStringLiteral("source.bin"))
    {
        if (!single_link) {
            // Clearing the look-up setting is what makes the sender hand out a plain link. Nothing
            // here sets it back, so a test that needs both kinds on one host publishes the
            // single-file link first, as ARefreshNamingAnotherTransferFails does.
            devservice::DevRelaySettings s = host.service().relay_settings();
            s.single_link_lookup = QString();
            host.service().set_relay_settings(s);
        }
        RelayFileSnapshot file;
        file.local_path = write_source(size, source_name);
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
        RelayClientConfig c = config();
        // Zero keeps the timeout of the shared configuration, so only tests that hold the stream
        // for long need to set the member, and they must do so before publishing.
        if (sender_progress_timeout_ms > 0)
            c.progress_timeout_ms = sender_progress_timeout_ms;
        if (on_sender_commit) {
            // Returning true tells the sender that its state was saved. The lambda reads
            // on_sender_commit through the fixture at call time, so whatever that function
            // captures must stay alive as long as send_transport does.
            c.commit_resume_metadata = [this](const QString &, const RelayResumeMetadata &m) {
                on_sender_commit(m);
                return true;
            };
        }
        // Assigning here destroys the transport of an earlier publish. A test that needs the first
        // transfer to stay live moves send_transport out, and copies sender, before publishing
        // again.
        send_transport = std::make_unique<QWebSocketRelayTransport>(c);
        send_transport->start_send(sender, request);
        // The wait also ends on a terminal state, so a sender that fails early is reported at once
        // with its own message rather than after the whole timeout.
        EXPECT_TRUE(wait_until([&] {
            const auto state = sender->snapshot().state;
            return state == RelayTransferState::waiting_for_receiver || relay_is_terminal_state(state);
        }));
        EXPECT_EQ(sender->snapshot().state, RelayTransferState::waiting_for_receiver)
            << sender->snapshot().safe_error_message.toStdString();
        return sender->snapshot().share_url;
    }

    // An empty result means that no callback came within timeout_ms, which differs from an answer
    // whose ok is false. To see the look-up's own timeout error, its limit must be shorter than
    // the one given here. When calls is passed, it counts every callback of this request,
    // including one that comes after the first.
    std::optional<RelayDownloadMetadata> fetch(QWebSocketRelayTransport &transport, const QString &link,
        int *calls = nullptr, int timeout_ms = 5000)
    {
        std::optional<RelayDownloadMetadata> answer;
        StartRelayDownloadMetadataRequest request;
        request.download_link = link;
        transport.fetch_download_metadata(request, [&answer, calls](RelayDownloadMetadata m) {
            answer = std::move(m);
            if (calls)
                ++*calls;
        });
        if (!wait_until([&] { return answer.has_value(); }, timeout_ms))
            return std::nullopt;
        return answer;
    }

    StartRelayReceiveRequest receive_request(const QUrl &share, bool commit = false)
    {
        StartRelayReceiveRequest request;
        request.download_link = share.toString();
        request.output_path = dir.filePath(QStringLiteral("out/report.bin"));
        // Setting the id and the marker path asks for a verified commit, which leaves a marker and
        // a proof beside the file. The commit mode keeps its default, in which the placed file is
        // read again for the digest; a test that wants the digest taken during writing sets the
        // mode itself.
        if (commit) {
            request.commit_id = QStringLiteral("commit-1");
            request.commit_marker_path = dir.filePath(QStringLiteral("out/.report.bin.commit"));
        }
        return request;
    }

    // Runs one receive to its end with the transport the caller configured.
    RelayTransferSnapshot run_receive(QWebSocketRelayTransport &transport,
        const StartRelayReceiveRequest &request, int timeout_ms = 20000)
    {
        // The transfer is stored in the fixture rather than returned, so that a gate or callback
        // running while this call still waits can look at its state.
        receiver = std::make_shared<RelayTransfer>(
            QStringLiteral("receive-1"), request, fast_policy(), std::make_shared<FixedClock>());
        EXPECT_TRUE(receiver->begin_preparing());
        transport.start_receive(receiver, request);
        // A timeout fails the test but does not leave it: the caller still gets a snapshot, in
        // whatever state the receive had reached, and its own checks on that state follow.
        EXPECT_TRUE(wait_until([&] { return relay_is_terminal_state(receiver->snapshot().state); }, timeout_ms))
            << int(receiver->snapshot().state);
        return receiver->snapshot();
    }

    QByteArray output_digest(const StartRelayReceiveRequest &request)
    {
        return vf::test_support::sha256_of_file(request.output_path);
    }

    // Receives `share` to completion with the log captured in a fresh folder, and reads the log
    // once the receive has let go of its socket, where its last timing line is written.
    void receive_with_log(const QUrl &share, const char *log_name, QString *text)
    {
        const QString log_dir = dir.filePath(QStringLiteral("logs"));
        // The folder is emptied first because callers loop over cases with the same log name and
        // count lines, so text of an earlier pass would be added to the count.
        QDir(log_dir).removeRecursively();
        Logger::Init(log_name, triv::trace, std::uint64_t(1) << 30, 2, log_dir.toStdString(), false);
        // An ASSERT below leaves the function early, and the guard then resets the logger in its
        // place. On the normal path the reset is done by hand before the log is read, and the
        // guard is dismissed so that it does not run twice.
        auto reset = qScopeGuard([] { Logger::ResetForTesting(); });
        QWebSocketRelayTransport transport(config());
        const StartRelayReceiveRequest request = receive_request(share);
        // The output path is the same in every pass of a loop. With the earlier file gone, the
        // digest check can only be met by what this receive placed.
        QFile::remove(request.output_path);
        const RelayTransferSnapshot s = run_receive(transport, request);
        ASSERT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
        EXPECT_EQ(output_digest(request), source_digest());
        ASSERT_TRUE(wait_until([&] { return !transport.download_context_for_tests(QStringLiteral("receive-1")); }));
        Logger::ResetForTesting();
        reset.dismiss();
        QFile log(QDir(log_dir).filePath(QString::fromLatin1(log_name) + QStringLiteral(".log")));
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        *text = QString::fromUtf8(log.readAll());
    }

    QByteArray source_digest() const { return vf::test_support::sha256_of(source_bytes); }

    // The event must match in full. A hold, for example, is noted as "fault hold receiver", which
    // tests wait for to know that the stream has really stopped.
    bool broker_noted(const QString &event)
    {
        for (const QJsonValue &line : host.service().relay_log()) {
            if (line.toObject().value(QStringLiteral("event")).toString() == event)
                return true;
        }
        return false;
    }

    // The receiver's messages of the stream that contain `text`.
    int receiver_sent(const QString &text)
    {
        // Matching is by substring on the raw text, so a search such as "action":"resume" depends
        // on the receiver writing compact JSON with no space after the colon. The two sides of the
        // && give a bool, which adds 0 or 1.
        int count = 0;
        for (const QJsonValue &line : host.service().relay_log()) {
            const QJsonObject o = line.toObject();
            count += o.value(QStringLiteral("side")).toString() == QLatin1String("receiver")
                && o.value(QStringLiteral("in")).toString().contains(text);
        }
        return count;
    }

    // A fault is tied to a named message, to a byte position on the wire, or to neither when both
    // defaults stay. Positions count sealed bytes: an encrypted 1 MiB frame takes 1048576 + 28.
    // The close code and reason matter only to the "close" action, and faults added here always
    // hit the receiver's socket.
    void add_fault(const QString &action, const QString &on_message = QString(), qint64 at_wire_byte = -1,
        int close_code = 1000, const QString &close_reason = QString())
    {
        DevRelaySocketFault fault;
        fault.side = QStringLiteral("receiver");
        fault.action = action;
        fault.on_message = on_message;
        fault.at_wire_byte = at_wire_byte;
        fault.close_code = close_code;
        fault.close_reason = close_reason;
        host.service().add_relay_fault(fault);
    }

    // Set before publish(): sees each resume state the sender saves.
    std::function<void(const RelayResumeMetadata &)> on_sender_commit;
    // A test that holds the stream for as long as it needs sets a long sender timeout, so the
    // sender does not spend its retries while the relay is held.
    int sender_progress_timeout_ms = 0;
    // Belongs to the latest publish; source_digest() hashes this copy, not the file on disk.
    QByteArray source_bytes;
    // Members are destroyed in reverse order, so send_transport goes before the transfers declared
    // above it.
    std::shared_ptr<RelayTransfer> sender;
    std::shared_ptr<RelayTransfer> receiver;
    std::unique_ptr<QWebSocketRelayTransport> send_transport;
};

struct MetadataLinkCase
{
    const char *name;
    bool encrypted;
    bool single_link;
};

class RelayMetadataLinks : public RelayDownloadTest,
                           public ::testing::WithParamInterface<MetadataLinkCase>
{
};

TEST_P(RelayMetadataLinks, AnswersNameAndSize)
{
    const MetadataLinkCase c = GetParam();
    const QUrl share = publish(4321, c.encrypted, c.single_link);
    // Checks the precondition of the case: without it, a service that handed out the other kind of
    // link would leave this path untested while the test still passed.
    ASSERT_EQ(parse_relay_single_link(share.toString()).valid, c.single_link);
    QWebSocketRelayTransport transport(config());
    const auto answer = fetch(transport, share.toString());
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok) << answer->error.toStdString();
    EXPECT_EQ(answer->file_name, QStringLiteral("report.bin"));
    EXPECT_EQ(answer->file_size, 4321);
    EXPECT_TRUE(transport.is_quiescent(QStringLiteral("anything")));
}

INSTANTIATE_TEST_SUITE_P(Table, RelayMetadataLinks,
    ::testing::Values(MetadataLinkCase { "PlainLink", false, false },
        MetadataLinkCase { "EncryptedLink", true, false },
        MetadataLinkCase { "SingleFileLink", true, true },
        MetadataLinkCase { "PlainSingleFileLink", false, true }),
    [](const ::testing::TestParamInfo<MetadataLinkCase> &info) { return std::string(info.param.name); });

// The link is refused while it is being parsed, so the callback runs inside
// fetch_download_metadata. That is why the answer is checked directly after the call, with no wait
// in between.
TEST_F(RelayDownloadTest, MetadataOfBadLinksAnswersBeforeTheCallReturns)
{
    struct Case
    {
        QString link;
        QString error;
    };
    const QString origin = host.base_url().toString(QUrl::RemovePath);
    // The cases fail at successive stages: single-file values that do not parse, a fragment with
    // no dp value, and a dp value that decodes well but names an unencrypted address on another
    // host.
    const QList<Case> cases {
        { origin + QStringLiteral("/dl#single=1&l=zz"), QStringLiteral("Zazuv single-file link is invalid.") },
        { origin + QStringLiteral("/dl#x=1"), QStringLiteral("Download link is missing its Zazuv token.") },
        // The endpoint is outside input: a plain-text address on another host is never opened.
        { QStringLiteral("https://relay.example.test/dl#dp=")
                + QString::fromLatin1(QByteArray("http://relay.example.test/?token=abc")
                                          .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)),
            QStringLiteral("Invalid Zazuv download link.") },
    };
    QWebSocketRelayTransport transport(config());
    for (const Case &c : cases) {
        std::optional<RelayDownloadMetadata> answer;
        StartRelayDownloadMetadataRequest request;
        request.download_link = c.link;
        transport.fetch_download_metadata(request, [&answer](RelayDownloadMetadata m) { answer = m; });
        ASSERT_TRUE(answer.has_value()) << c.link.toStdString();
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->error, c.error) << c.link.toStdString();
    }
    const QJsonArray log = host.service().relay_log();
    EXPECT_TRUE(log.isEmpty()) << "no socket was opened";
}

TEST_F(RelayDownloadTest, MetadataAnswersAPingAndKeepsWaiting)
{
    const QUrl share = publish(10, false, false);
    devservice::DevRelayBrokerSettings settings;
    // Pings every 10 ms make one all but immediate once the socket is open, so the test need not
    // wait out a normal interval.
    settings.ping_interval_ms = 10;
    host.service().set_relay_broker_settings(settings);
    // The answer waits until the socket has been pinged and has answered.
    DevRelaySocketFault hold;
    hold.side = QStringLiteral("receiver");
    hold.on_message = QStringLiteral("ok");
    hold.action = QStringLiteral("hold");
    host.service().add_relay_fault(hold);
    QWebSocketRelayTransport transport(config());
    std::optional<RelayDownloadMetadata> answer;
    StartRelayDownloadMetadataRequest request;
    request.download_link = share.toString();
    transport.fetch_download_metadata(request, [&answer](RelayDownloadMetadata m) { answer = m; });
    const auto pongs = [&] {
        int count = 0;
        for (const QJsonValue &line : host.service().relay_log())
            count += line.toObject().value(QStringLiteral("event")).toString() == QLatin1String("pong");
        return count;
    };
    // The pong has to be seen before the hold is released. In the other order the answer could
    // arrive first and close the socket before any ping, and the test would show nothing about
    // waiting through one.
    ASSERT_TRUE(wait_until([&] { return pongs() > 0; }));
    EXPECT_FALSE(answer.has_value());
    host.service().release_relay();
    ASSERT_TRUE(wait_until([&] { return answer.has_value(); }));
    EXPECT_TRUE(answer->ok) << answer->error.toStdString();
}

TEST_F(RelayDownloadTest, MetadataFollowsThreeRedirectsAndNotAFourth)
{
    struct Case
    {
        int redirects;
        bool ok;
    };
    // Each close uses up one armed fault, and each redirect opens one more socket. With three
    // faults the fourth socket gets the real answer; with four, the fourth socket is closed as
    // well and the look-up gives up.
    for (const Case c : { Case { 3, true }, Case { 4, false } }) {
        const QUrl share = publish(10, false, false);
        QUrl other = host.base_url(QStringLiteral("US"));
        // The base URL is an HTTP one, so scheme and path are changed to give the WebSocket
        // address of the second listener.
        other.setScheme(QStringLiteral("ws"));
        other.setPath(QStringLiteral("/relay"));
        for (int i = 0; i < c.redirects; ++i) {
            DevRelaySocketFault fault;
            fault.side = QStringLiteral("receiver");
            fault.on_message = QStringLiteral("ok");
            fault.action = QStringLiteral("close");
            fault.close_code = 4001;
            // The address inside the reason text is what makes this close a redirect. Code 4001
            // alone does not: the same code with "Server restarting" is used elsewhere for a plain
            // drop.
            fault.close_reason = QStringLiteral("{\"connect_to\":\"%1\"}").arg(other.toString());
            host.service().add_relay_fault(fault);
        }
        QWebSocketRelayTransport transport(config());
        const auto answer = fetch(transport, share.toString());
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->ok, c.ok) << c.redirects;
        if (!c.ok) {
            EXPECT_EQ(answer->error, QStringLiteral("Could not read Zazuv download metadata."));
        }
    }
}

TEST_F(RelayDownloadTest, MetadataTimesOutOnceAndALateAnswerIsIgnored)
{
    const QUrl share = publish(10, false, false);
    DevRelaySocketFault hold;
    hold.side = QStringLiteral("receiver");
    hold.on_message = QStringLiteral("ok");
    hold.action = QStringLiteral("hold");
    host.service().add_relay_fault(hold);
    RelayClientConfig c = config();
    // The setting asks for 500 ms, but the look-up applies a floor of one second, which the
    // elapsed time below confirms. The helper's 5000 ms leaves room for that timeout to answer
    // first.
    c.socket_open_timeout_ms = 500;
    QWebSocketRelayTransport transport(c);
    int calls = 0;
    QElapsedTimer clock;
    clock.start();
    const auto answer = fetch(transport, share.toString(), &calls);
    ASSERT_TRUE(answer.has_value());
    EXPECT_GE(clock.elapsed(), 1000) << "the look-up waits at least a second";
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->error, QStringLiteral("Zazuv metadata request timed out."));
    host.service().release_relay();
    // The held answer now goes out; a round trip through a second look-up shows it arrived.
    const auto second = fetch(transport, share.toString());
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->ok);
    // The second look-up was not given the counter, so the 1 is the timeout's own callback. A late
    // answer that still reached the first request would make it 2.
    EXPECT_EQ(calls, 1);
}

struct ReceiveCase
{
    const char *name;
    qint64 size;
};

struct ReceiveShape
{
    bool encrypted;
    bool single_link;
    bool commit;
};

// Every size is combined with every shape, so each size is received both encrypted and plain,
// through both kinds of link, and with and without a commit.
class RelayReceiveEndToEnd : public RelayDownloadTest,
                             public ::testing::WithParamInterface<std::tuple<ReceiveCase, ReceiveShape>>
{
};

// The real sender, the devservice and the receiver over real sockets.
TEST_P(RelayReceiveEndToEnd, DestinationHoldsTheSourceBytes)
{
    const auto [c, shape] = GetParam();
    const QUrl share = publish(c.size, shape.encrypted, shape.single_link);
    ASSERT_EQ(parse_relay_single_link(share.toString()).valid, shape.single_link);
    StartRelayReceiveRequest request;
    request.download_link = share.toString();
    request.output_path = dir.filePath(QStringLiteral("out/report.bin"));
    if (shape.commit) {
        request.commit_id = QStringLiteral("commit-1");
        request.commit_marker_path = dir.filePath(QStringLiteral("out/.report.bin.commit"));
    }
    auto receiver = std::make_shared<RelayTransfer>(
        QStringLiteral("receive-1"), request, fast_policy(), std::make_shared<FixedClock>());
    ASSERT_TRUE(receiver->begin_preparing());
    std::vector<RelayResumeMetadata> committed;
    QStringList retained;
    RelayClientConfig c_config = config();
    // The callback stands for a successful save. Keeping every state lets the test check that the
    // last one covers the whole file.
    c_config.commit_resume_metadata = [&committed](const QString &, const RelayResumeMetadata &m) {
        committed.push_back(m);
        return true;
    };
    // Called with the path of the placed file; returning true lets the commit go on. Comparing the
    // whole list later shows that it ran exactly once and for the destination.
    c_config.retain_received_file = [&retained](const QString &, const QString &path) {
        retained << path;
        return true;
    };
    QWebSocketRelayTransport transport(c_config);
    transport.start_receive(receiver, request);
    ASSERT_TRUE(wait_until([&] { return relay_is_terminal_state(receiver->snapshot().state); }, 30000))
        << int(receiver->snapshot().state);
    ASSERT_EQ(receiver->snapshot().state, RelayTransferState::completed)
        << receiver->snapshot().safe_error_message.toStdString();
    QFile out(request.output_path);
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    const QByteArray digest = vf::test_support::sha256_of(out.readAll());
    EXPECT_EQ(digest, vf::test_support::sha256_of(source_bytes));
    // The hidden filter is needed because the marker's name starts with a dot. Three files are the
    // output, its marker and its proof; a partial file left behind would raise either count by
    // one.
    EXPECT_EQ(QDir(dir.filePath(QStringLiteral("out"))).entryList(QDir::Files | QDir::Hidden).size(),
        shape.commit ? 3 : 1)
        << "only the file, and with a commit its marker and proof, are left";
    if (shape.commit) {
        QFile marker(request.commit_marker_path);
        ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
        // For the case of 1048577 bytes the marker reads commit-1:1048577:committed, so it ties
        // the commit id to the size as well as recording the outcome.
        EXPECT_EQ(marker.readAll(), QStringLiteral("commit-1:%1:committed").arg(c.size).toUtf8());
        QFile proof(native::relay_commit_proof_path(request.commit_marker_path));
        ASSERT_TRUE(proof.open(QIODevice::ReadOnly));
        // The parser is given the id and the size that the proof must belong to, and what it
        // returns is compared with the digest of the file actually read back.
        EXPECT_EQ(native::parse_relay_commit_proof(proof.readAll(), request.commit_id, c.size), digest);
        EXPECT_EQ(retained, QStringList { request.output_path });
    }
    // The sender ends on its own once the receiver's end has reached it, so it may still be
    // running when the receive is already complete.
    EXPECT_TRUE(wait_until([&] { return relay_is_terminal_state(sender->snapshot().state); }, 10000));
    EXPECT_EQ(sender->snapshot().state, RelayTransferState::completed);
    const QString server_id = receiver->snapshot().server_transfer_id;
    ASSERT_FALSE(server_id.isEmpty());
    int eofs = 0;
    for (const QJsonValue &line : host.service().relay_log(server_id))
        eofs += line.toObject().value(QStringLiteral("in")).toString().contains(QLatin1String("dl_EOF"));
    // One acknowledgement of the end of file is expected. More than one would mean that completion
    // ran twice for the same transfer.
    EXPECT_EQ(eofs, 1);
    ASSERT_FALSE(committed.empty());
    // The last saved state must reach the end of the file; for the empty file that offset is 0.
    EXPECT_EQ(committed.back().staked_offset, c.size);
    EXPECT_TRUE(wait_until([&] { return transport.is_quiescent(QStringLiteral("receive-1")); }));
}

// The sizes sit on the edges of the 1 MiB frame: none, one byte, exactly one frame, one frame and
// a byte (two frames), and twenty full frames. Five sizes times four shapes give twenty cases.
INSTANTIATE_TEST_SUITE_P(Sizes, RelayReceiveEndToEnd,
    ::testing::Combine(::testing::Values(ReceiveCase { "Empty", 0 }, ReceiveCase { "OneByte", 1 },
                           ReceiveCase { "OneMiB", 1048576 }, ReceiveCase { "OneMiBAndOne", 1048577 },
                           ReceiveCase { "TwentyMiB", 20 * 1048576 }),
        ::testing::Values(ReceiveShape { true, true, false }, ReceiveShape { false, true, true },
            ReceiveShape { true, false, true }, ReceiveShape { false, false, false })),
    [](const ::testing::TestParamInfo<std::tuple<ReceiveCase, ReceiveShape>> &info) {
        const ReceiveCase &c = std::get<0>(info.param);
        const ReceiveShape &shape = std::get<1>(info.param);
        return std::string(c.name) + (shape.encrypted ? "Encrypted" : "Plain")
            + (shape.single_link ? "SingleLink" : "PlainLink") + (shape.commit ? "Committed" : "");
    });

struct ResumeCase
{
    const char *name;
    bool encrypted;
    // Runs after publish, so the link exists and the sender waits, but before the receive opens
    // its first socket. Faults armed here can therefore hit that first socket.
    std::function<void(RelayDownloadTest &)> arrange;
    const char *error; // empty: the receive completes with the source's bytes
};

class RelayReceiveResume : public RelayDownloadTest, public ::testing::WithParamInterface<ResumeCase>
{
};

// Faults of the service's receiver side: the receive comes back in resume mode and either
// completes with the source's digest or fails with the fixed text.
TEST_P(RelayReceiveResume, ResumesOrFailsAsTheCursorSays)
{
    const ResumeCase c = GetParam();
    // Seven full frames and a last one of 5 bytes: the drop at 5 MiB falls inside the stream, with
    // data both behind it and ahead of it.
    const QUrl share = publish(7 * 1048576 + 5, c.encrypted, false);
    c.arrange(*this);
    QWebSocketRelayTransport transport(config());
    const StartRelayReceiveRequest request = receive_request(share);
    const RelayTransferSnapshot s = run_receive(transport, request);
    if (QByteArray(c.error).isEmpty()) {
        ASSERT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
        EXPECT_EQ(output_digest(request), source_digest());
    } else {
        EXPECT_EQ(s.state, RelayTransferState::failed);
        EXPECT_EQ(s.safe_error_message.toStdString(), c.error);
        EXPECT_FALSE(QFile::exists(request.output_path)) << "nothing reaches the destination";
    }
    // Checked for the failing cases too: it proves that the fault struck and that the receiver
    // tried to come back, rather than failing on its first socket.
    EXPECT_GE(receiver_sent(QStringLiteral("\"action\":\"resume\"")), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, RelayReceiveResume,
    ::testing::Values(
        ResumeCase { "AbortAt5MiBPlain", false,
            [](RelayDownloadTest &t) { t.add_fault(QStringLiteral("abort"), QString(), 5 * 1048576); }, "" },
        ResumeCase { "AbortAt5MiBEncrypted", true,
            [](RelayDownloadTest &t) { t.add_fault(QStringLiteral("abort"), QString(), 5 * 1048576); }, "" },
        ResumeCase { "SenderDroppedEncrypted", true,
            [](RelayDownloadTest &t) {
                // The receiver is closed with the claim-pending reason and both come back at R.
                DevRelaySocketFault drop;
                drop.side = QStringLiteral("sender");
                // The position counts sealed frames, so this is the end of the fifth: 5 * 1048604
                // = 5243020 bytes on the wire.
                drop.at_wire_byte = 5 * (1048576 + 28);
                drop.action = QStringLiteral("close");
                drop.close_code = 4001;
                drop.close_reason = QStringLiteral("Server restarting");
                t.host.service().add_relay_fault(drop);
            },
            "" },
        ResumeCase { "ReceiverCursorEncrypted", true,
            [](RelayDownloadTest &t) {
                devservice::DevRelayBrokerSettings settings;
                // By default the service chooses where to resume; with this setting it goes on
                // from the cursor that the receiver names.
                settings.resume_at_receiver_cursor = true;
                t.host.service().set_relay_broker_settings(settings);
                t.add_fault(QStringLiteral("abort"), QString(), 5 * 1048576);
            },
            "" },
        ResumeCase { "ResumeAhead", false,
            [](RelayDownloadTest &t) {
                devservice::DevRelayBrokerSettings settings;
                settings.resume_at_receiver_cursor = true;
                t.host.service().set_relay_broker_settings(settings);
                t.add_fault(QStringLiteral("abort"), QString(), 5 * 1048576);
                // The abort only brings about a resume; this second fault then alters the answer
                // to it, so that the service would go on beyond the bytes the receiver holds.
                // Accepting that would leave a gap in the file, so the receive fails.
                t.add_fault(QStringLiteral("resume_ahead"), QStringLiteral("resume_meta"));
            },
            "Local download resume data is behind the server staking point." },
        ResumeCase { "WrongTag", true,
            [](RelayDownloadTest &t) {
                t.add_fault(QStringLiteral("abort"), QString(), 5 * 1048576);
                // The stream itself is intact here. Only the tag in the resume answer is wrong,
                // and the receiver must refuse before it takes another frame.
                t.add_fault(QStringLiteral("wrong_tag"), QStringLiteral("resume_meta"));
            },
            "Zazuv fixed-v1 resume metadata is invalid." }),
    [](const ::testing::TestParamInfo<ResumeCase> &info) { return std::string(info.param.name); });

TEST_F(RelayDownloadTest, ReceiverCursorResumeTruncatesNothing)
{
    const QUrl share = publish(7 * 1048576 + 5, false, false);
    devservice::DevRelayBrokerSettings settings;
    settings.resume_at_receiver_cursor = true;
    host.service().set_relay_broker_settings(settings);
    add_fault(QStringLiteral("abort"), QString(), 5 * 1048576);
    QWebSocketRelayTransport transport(config());
    const StartRelayReceiveRequest request = receive_request(share);
    const RelayTransferSnapshot s = run_receive(transport, request);
    ASSERT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
    EXPECT_EQ(output_digest(request), source_digest());
    // The resume names the durable cursor, and the service continues from exactly there.
    qint64 asked = -1;
    qint64 answered = -1;
    for (const QJsonValue &line : host.service().relay_log()) {
        const QJsonObject o = line.toObject();
        // The sender's leg also exchanges resume messages, so lines of the other side are skipped
        // before anything is read from them.
        if (o.value(QStringLiteral("side")).toString() != QLatin1String("receiver"))
            continue;
        // "in" is what the service got from the receiver and "out" what it sent back. A line that
        // lacks one of them parses to an empty object, whose fields match neither test below.
        const QJsonObject in = QJsonDocument::fromJson(o.value(QStringLiteral("in")).toString().toUtf8()).object();
        const QJsonObject out = QJsonDocument::fromJson(o.value(QStringLiteral("out")).toString().toUtf8()).object();
        if (in.value(QStringLiteral("action")).toString() == QLatin1String("resume"))
            asked = in.value(QStringLiteral("staking_point")).toInteger();
        if (out.value(QStringLiteral("status")).toString() == QLatin1String("resume_meta") && answered < 0)
            answered = out.value(QStringLiteral("staked_offset")).toInteger();
    }
    // Both offsets start at -1, so without this check a run in which no resume took place would
    // pass the comparison with -1 equal to -1.
    EXPECT_GE(asked, 0);
    EXPECT_EQ(answered, asked);
}

TEST_F(RelayDownloadTest, RedirectBeforeAnythingIsDurableReopensWithAnInit)
{
    const QUrl share = publish(3000, true, false);
    QUrl other = host.base_url(QStringLiteral("US"));
    other.setScheme(QStringLiteral("ws"));
    other.setPath(QStringLiteral("/relay"));
    // The close is tied to "ready", the answer to the first init, so no payload has been received
    // and there is no cursor to resume from.
    add_fault(QStringLiteral("close"), QStringLiteral("ready"), -1, 4001,
        QStringLiteral("{\"connect_to\":\"%1\"}").arg(other.toString()));
    QWebSocketRelayTransport transport(config());
    const StartRelayReceiveRequest request = receive_request(share);
    const RelayTransferSnapshot s = run_receive(transport, request);
    ASSERT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
    EXPECT_EQ(output_digest(request), source_digest());
    EXPECT_EQ(receiver_sent(QStringLiteral("\"action\":\"resume\"")), 0) << "nothing was durable to resume from";
    int inits = 0;
    for (const QJsonValue &line : host.service().relay_log()) {
        const QJsonObject o = line.toObject();
        const QJsonObject in = QJsonDocument::fromJson(o.value(QStringLiteral("in")).toString().toUtf8()).object();
        // The receiver sends init twice on a socket: first to open, then with download_ready set
        // once it can take data. Leaving out the second kind makes the count equal to the sockets
        // opened with an init.
        inits += in.value(QStringLiteral("role")).toString() == QLatin1String("download")
            && in.value(QStringLiteral("action")).toString() == QLatin1String("init")
            && !in.value(QStringLiteral("download_ready")).toBool();
    }
    EXPECT_GE(inits, 2) << "the redirected socket opens with an init and gets a fresh ready";
}

struct FailureCase
{
    const char *name;
    bool encrypted;
    std::function<void(RelayDownloadTest &)> arrange;
    // The category is checked beside the text because the two can vary separately: several cases
    // below share invalid_transition yet show different messages.
    RelayErrorCategory category;
    const char *error;
};

class RelayReceiveFailure : public RelayDownloadTest, public ::testing::WithParamInterface<FailureCase>
{
};

// Intake and close faults end the receive with the category and fixed text, and nothing
// reaches the destination.
TEST_P(RelayReceiveFailure, FailsWithTheFixedText)
{
    const FailureCase c = GetParam();
    const QUrl share = publish(1048577, c.encrypted, false);
    c.arrange(*this);
    QWebSocketRelayTransport transport(config());
    const StartRelayReceiveRequest request = receive_request(share);
    const RelayTransferSnapshot s = run_receive(transport, request);
    EXPECT_EQ(s.state, RelayTransferState::failed);
    EXPECT_EQ(s.last_error_category, c.category);
    EXPECT_EQ(s.safe_error_message.toStdString(), c.error);
    EXPECT_FALSE(QFile::exists(request.output_path));
    // A failure must also release what the receive was using; the wait allows for a socket that is
    // still closing when the transfer is already marked failed.
    EXPECT_TRUE(wait_until([&] { return transport.is_quiescent(QStringLiteral("receive-1")); }));
}

INSTANTIATE_TEST_SUITE_P(Table, RelayReceiveFailure,
    ::testing::Values(
        FailureCase { "MalformedJson", false,
            [](RelayDownloadTest &t) { t.add_fault(QStringLiteral("malformed_text"), QStringLiteral("ready")); },
            RelayErrorCategory::network_error, "Zazuv server sent malformed JSON." },
        FailureCase { "CorruptFrame", true,
            [](RelayDownloadTest &t) { t.add_fault(QStringLiteral("corrupt_frame")); },
            RelayErrorCategory::unknown, "Could not decrypt Zazuv frame." },
        FailureCase { "DuplicateFrame", true,
            [](RelayDownloadTest &t) { t.add_fault(QStringLiteral("duplicate_frame")); },
            RelayErrorCategory::invalid_transition, "Encrypted Zazuv frame completion is invalid." },
        FailureCase { "PolicyClose", false,
            [](RelayDownloadTest &t) {
                // This close and the next one strike at the same message, and only code and reason
                // differ. 1008 ends the receive as refused by the service instead of being retried
                // like a drop.
                t.add_fault(QStringLiteral("close"), QStringLiteral("ready"), -1, 1008, QStringLiteral("Invalid relay message"));
            },
            RelayErrorCategory::invalid_transition, "The Zazuv service refused to continue this transfer." },
        FailureCase { "DeroZaruRefused", false,
            [](RelayDownloadTest &t) {
                // Here the reason text matters: it turns the close into pass_required, with a
                // message asking the user to choose the pass again.
                t.add_fault(QStringLiteral("close"), QStringLiteral("ready"), -1, 1011,
                    QStringLiteral("Invalid dero zaru authorization"));
            },
            RelayErrorCategory::pass_required,
            "This Dero Zaru authorization is no longer available. Refresh Zazuv and select the pass again." },
        FailureCase { "ExpiredLink", false,
            [](RelayDownloadTest &t) { t.add_fault(QStringLiteral("expire"), QStringLiteral("init")); },
            RelayErrorCategory::invalid_transition,
            "This Zazuv download link has expired. Ask the sender for a new link." }),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

TEST_F(RelayDownloadTest, UnknownTokenOnANeverConnectedPlainLink)
{
    // The transfer published here is not the one asked for; its link is ignored and a new one is
    // put together by hand for the same service.
    publish(10, false, false);
    QUrl endpoint = host.base_url();
    endpoint.setScheme(QStringLiteral("ws"));
    endpoint.setQuery(QStringLiteral("token=unknown-token"));
    // A plain link is the endpoint's address, token included, in unpadded base64url after dp=. The
    // address is real and reachable, so the failure comes from the token and not from the
    // connection.
    const QUrl share(host.base_url().toString(QUrl::RemovePath) + QStringLiteral("/dl#dp=")
        + QString::fromLatin1(endpoint.toString().toUtf8().toBase64(
            QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
    QWebSocketRelayTransport transport(config());
    const RelayTransferSnapshot s = run_receive(transport, receive_request(share));
    EXPECT_EQ(s.state, RelayTransferState::failed);
    EXPECT_EQ(s.safe_error_message,
        QStringLiteral("This Zazuv download link is no longer available. Ask the sender for a new link."));
}

TEST_F(RelayDownloadTest, SplitMessagesAreReassembled)
{
    const QUrl share = publish(3 * 1048576 + 77, true, false);
    DevRelaySocketFault split;
    split.side = QStringLiteral("receiver");
    split.action = QStringLiteral("split_messages");
    // A set seed keeps the cuts the same from run to run, so a failure can be repeated.
    split.seed = 7;
    host.service().add_relay_fault(split);
    QWebSocketRelayTransport transport(config());
    const StartRelayReceiveRequest request = receive_request(share);
    const RelayTransferSnapshot s = run_receive(transport, request);
    ASSERT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
    EXPECT_EQ(output_digest(request), source_digest());
}

TEST_F(RelayDownloadTest, CancelPauseAndResumeOfAReceive)
{
    const QUrl share = publish(12 * 1048576, false, false);
    // The stream stops after 5 MiB until released, so pause meets a receive under way.
    add_fault(QStringLiteral("hold"), QString(), 5 * 1048576);
    RelayClientConfig c = config();
    // A long progress timeout keeps the watchdog quiet during the hold; otherwise it would abort
    // the socket and turn the pause into a reconnect.
    c.progress_timeout_ms = 60000;
    QWebSocketRelayTransport transport(c);
    const StartRelayReceiveRequest request = receive_request(share);
    receiver = std::make_shared<RelayTransfer>(
        QStringLiteral("receive-1"), request, fast_policy(), std::make_shared<FixedClock>());
    ASSERT_TRUE(receiver->begin_preparing());
    transport.start_receive(receiver, request);
    ASSERT_TRUE(wait_until([&] { return broker_noted(QStringLiteral("fault hold receiver")); }));
    // The state change and the transport call are separate steps, with the transfer going first:
    // the transport then acts on a transfer that is already paused. Resume and cancel below keep
    // the same order.
    ASSERT_TRUE(receiver->pause());
    transport.pause(QStringLiteral("receive-1"));
    const auto context = transport.download_context_for_tests(QStringLiteral("receive-1"));
    ASSERT_TRUE(context);
    EXPECT_TRUE(QFile::exists(context->partial_path)) << "pause keeps the partial file";
    // The hold is let go while the receive is paused, so the resumed stream is not stopped again
    // at the same place.
    host.service().release_relay();
    ASSERT_TRUE(receiver->resume());
    transport.resume(QStringLiteral("receive-1"));
    ASSERT_TRUE(wait_until([&] { return relay_is_terminal_state(receiver->snapshot().state); }, 20000));
    ASSERT_EQ(receiver->snapshot().state, RelayTransferState::completed)
        << receiver->snapshot().safe_error_message.toStdString();
    EXPECT_EQ(output_digest(request), source_digest());

    // A cancel closes the socket normally and ends the context.
    const QUrl second = publish(12 * 1048576, false, false);
    add_fault(QStringLiteral("hold"), QString(), 1048576);
    QWebSocketRelayTransport other(c);
    auto cancelled = std::make_shared<RelayTransfer>(QStringLiteral("receive-2"), receive_request(second),
        fast_policy(), std::make_shared<FixedClock>());
    ASSERT_TRUE(cancelled->begin_preparing());
    other.start_receive(cancelled, receive_request(second));
    ASSERT_TRUE(wait_until([&] { return cancelled->snapshot().state == RelayTransferState::transferring; }));
    ASSERT_TRUE(cancelled->cancel());
    other.cancel(QStringLiteral("receive-2"));
    // A cancel drops the context before the call returns, whereas the socket needs further turns
    // of the event loop to close. Hence this line checks at once and the next one waits.
    EXPECT_FALSE(other.download_context_for_tests(QStringLiteral("receive-2")));
    EXPECT_TRUE(wait_until([&] { return other.is_quiescent(QStringLiteral("receive-2")); }));
    host.service().release_relay();
}

TEST_F(RelayDownloadTest, ResumeDuringSetupOnlyMarksIt)
{
    StartRelayReceiveRequest request;
    request.output_path = dir.filePath(QStringLiteral("out/report.bin"));
    auto transfer = std::make_shared<RelayTransfer>(
        QStringLiteral("receive-3"), request, fast_policy(), std::make_shared<FixedClock>());
    ASSERT_TRUE(transfer->begin_preparing());
    // The set-up re-enters while the link look-up is retried; resume meanwhile only marks it.
    RelayClientConfig c = config();
    // The gate is closed before the restore begins, so the set-up cannot get past its first step
    // and stays pending.
    bool allowed = false;
    c.background_work_allowed = [&allowed] { return allowed; };
    QWebSocketRelayTransport gated(c);
    RelayResumeMetadata metadata;
    gated.restore_receive(transfer, request, metadata);
    const auto context = gated.download_context_for_tests(QStringLiteral("receive-3"));
    ASSERT_TRUE(context);
    EXPECT_TRUE(context->setup_pending);
    // The gate opens and resume follows at once, with no turn of the event loop in between. The
    // pending set-up has had no chance to run, so resume finds it unfinished and leaves a mark for
    // it.
    allowed = true;
    gated.resume(QStringLiteral("receive-3"));
    EXPECT_TRUE(context->resume_after_setup);
    // No socket has been opened, neither by the restore nor by the resume call.
    EXPECT_TRUE(host.service().relay_log().isEmpty());
}

// A checkpoint saved at the moment the window holds background work back (an IPC request in
// flight) is still staked at the service once the gate opens again, although no byte follows.
TEST_F(RelayDownloadTest, ACheckpointSavedWhileTheGateIsClosedIsStakedOnceItOpens)
{
    sender_progress_timeout_ms = 60000;
    const QUrl share = publish(16 * 1048576, true, false);
    // Nothing follows the first checkpoint until the test lets the stream go on.
    add_fault(QStringLiteral("hold"), QString(), 16 * 1048576 * 60 / 100);
    RelayClientConfig c = config();
    c.progress_timeout_ms = 60000;
    QString server_id;
    int closed_calls = 0;
    c.commit_resume_metadata = [&](const QString &, const RelayResumeMetadata &m) {
        // The first state with a positive offset gives the transfer id, which the service is asked
        // about later. Because the id is then set, later saves do not close the gate again.
        if (m.staked_offset > 0 && server_id.isEmpty()) {
            server_id = m.transfer_id;
            closed_calls = 1; // the check right after the save finds the gate closed
        }
        return true;
    };
    // The gate refuses exactly once after the save and is open from then on. A receiver that tried
    // to stake only at the moment of saving would miss its one chance, since the held stream
    // brings no later event to try again on.
    c.background_work_allowed = [&closed_calls] {
        if (closed_calls == 0)
            return true;
        --closed_calls;
        return false;
    };
    QWebSocketRelayTransport transport(c);
    const StartRelayReceiveRequest request = receive_request(share);
    receiver = std::make_shared<RelayTransfer>(
        QStringLiteral("receive-1"), request, fast_policy(), std::make_shared<FixedClock>());
    ASSERT_TRUE(receiver->begin_preparing());
    transport.start_receive(receiver, request);
    // The service's own record is read rather than the receiver's, so a staking point counts only
    // once it has arrived there.
    const auto staked_past_zero = [&] {
        if (server_id.isEmpty())
            return false;
        for (const QJsonValue &point : host.service().relay_transfer(server_id).value(u"staking_points").toArray()) {
            if (point[u"offset"].toInteger() > 0)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(wait_until(staked_past_zero, 20000))
        << QJsonDocument(host.service().relay_transfer(server_id)).toJson().toStdString();
    // The count has gone back to 0, which shows that the gate was really consulted while closed.
    EXPECT_EQ(closed_calls, 0);
    // A release lets go only of a hold in place; the stake can come before the stream reaches
    // the held byte, so the test waits for the hold itself.
    EXPECT_TRUE(wait_until([&] {
        return host.service().relay_transfer(server_id).value(u"faults_consumed").toArray().contains(QStringLiteral("hold"));
    }, 20000));
    host.service().release_relay();
    ASSERT_TRUE(wait_until([&] { return relay_is_terminal_state(receiver->snapshot().state); }, 20000))
        << relay_transfer_state_to_string(receiver->snapshot().state).toStdString() << " at "
        << receiver->snapshot().bytes_sent << " of " << receiver->snapshot().bytes_total << "; sender "
        << relay_transfer_state_to_string(sender->snapshot().state).toStdString() << "; relay "
        << QJsonDocument(host.service().relay_transfer(server_id)).toJson(QJsonDocument::Compact).toStdString();
    ASSERT_EQ(receiver->snapshot().state, RelayTransferState::completed)
        << receiver->snapshot().safe_error_message.toStdString();
    EXPECT_EQ(output_digest(request), source_digest());
}

// The service resumed below the checkpoint the receiver had saved (its staking point never
// reached the service): the file was cut back first and the lower checkpoint saved after, so
// an agent stopped in between restarted on a checkpoint past the end of its file and failed.
TEST_F(RelayDownloadTest, AResumeBelowTheSavedCheckpointSavesItBeforeTheFileIsCut)
{
    sender_progress_timeout_ms = 60000;
    const QUrl share = publish(16 * 1048576, true, false);
    add_fault(QStringLiteral("abort"), QString(), 9 * 1048576);
    RelayClientConfig c = config();
    c.progress_timeout_ms = 60000;
    QString server_id;
    // Both numbers are taken at the same moment, inside the commit callback, because the rule
    // under test is about order: how long the partial file still is when a checkpoint is saved.
    struct Commit
    {
        qint64 staked_offset = 0;
        qint64 file_size = 0;
    };
    std::vector<Commit> commits;
    c.commit_resume_metadata = [&](const QString &, const RelayResumeMetadata &m) {
        if (m.staked_offset > 0 && server_id.isEmpty())
            server_id = m.transfer_id;
        commits.push_back({m.staked_offset, QFileInfo(m.partial_path).size()});
        return true;
    };
    // The first checkpoint's staking point stays owed until the socket dropped.
    const auto dropped = [&] {
        return host.service().relay_transfer(server_id).value(u"faults_consumed").toArray().contains(
            QStringLiteral("abort"));
    };
    // The gate is open until the first positive checkpoint, closed until the drop, then open
    // again. The service therefore does not learn of that checkpoint in time and resumes below it.
    c.background_work_allowed = [&] { return server_id.isEmpty() || dropped(); };
    QWebSocketRelayTransport transport(c);
    const StartRelayReceiveRequest request = receive_request(share);
    const RelayTransferSnapshot s = run_receive(transport, request, 60000);
    ASSERT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
    EXPECT_EQ(output_digest(request), source_digest());
    bool lowered = false;
    for (std::size_t i = 1; i < commits.size(); ++i) {
        // Only steps backwards matter. If the commits went from 8 MiB to 0, the file must still
        // hold at least 8 MiB at the second one; a shorter file would mean it was cut while the
        // saved checkpoint still pointed past its new end.
        if (commits[i].staked_offset >= commits[i - 1].staked_offset)
            continue;
        lowered = true;
        EXPECT_GE(commits[i].file_size, commits[i - 1].staked_offset)
            << "the file was cut to " << commits[i].file_size << " before the checkpoint at "
            << commits[i - 1].staked_offset << " went back to " << commits[i].staked_offset;
    }
    EXPECT_TRUE(lowered) << "the service never resumed below the saved checkpoint";
}

// A receive interrupted with its durable checkpoint committed, then rebuilt after its
// transport is gone.
class RelayReceiveRestore : public RelayDownloadTest
{
protected:
    // Receives until the first checkpoint past 8 MiB is committed, then drops the transport.
    std::optional<RelayResumeMetadata> interrupted_receive(const StartRelayReceiveRequest &request)
    {
        // The hold lies beyond the 8 MiB checkpoint and short of the end, so the saved state stays
        // in the middle of the file.
        add_fault(QStringLiteral("hold"), QString(), 9 * 1048576);
        RelayClientConfig c = config();
        c.progress_timeout_ms = 60000;
        // The commits go into the fixture because the wait below watches them, and the tests read
        // the last one as the state an interrupted process would find on disk.
        c.commit_resume_metadata = [this](const QString &, const RelayResumeMetadata &m) {
            committed.push_back(m);
            return true;
        };
        auto transport = std::make_unique<QWebSocketRelayTransport>(c);
        auto first = std::make_shared<RelayTransfer>(
            QStringLiteral("receive-1"), request, fast_policy(), std::make_shared<FixedClock>());
        EXPECT_TRUE(first->begin_preparing());
        transport->start_receive(first, request);
        const bool staked = wait_until([&] { return !committed.empty() && committed.back().staked_offset > 0; }, 20000);
        // The transport goes before the relay is released. In the other order the freed stream
        // could move the file and its checkpoint on, and the returned state would no longer be the
        // last one.
        transport.reset();
        host.service().release_relay();
        if (!staked)
            return std::nullopt;
        return committed.back();
    }

    RelayTransferSnapshot restore_and_resume(const StartRelayReceiveRequest &request, const RelayResumeMetadata &m)
    {
        // A new transport with no memory of the first receive: all it knows comes from the
        // metadata and from the partial file on disk. A further call replaces it again.
        restored_transport = std::make_unique<QWebSocketRelayTransport>(config());
        receiver = std::make_shared<RelayTransfer>(
            QStringLiteral("receive-1"), request, fast_policy(), std::make_shared<FixedClock>());
        // The transfer takes over the saved state first and the transport checks it afterwards, in
        // restore_receive. An inconsistent state fails there, with no socket opened.
        EXPECT_TRUE(receiver->restore_from_resume(m));
        restored_transport->restore_receive(receiver, request, m);
        // Returning here matters for the refused states: a transfer that has already failed cannot
        // be resumed, so the expectation below would fail for the wrong reason.
        if (relay_is_terminal_state(receiver->snapshot().state))
            return receiver->snapshot();
        EXPECT_TRUE(receiver->resume());
        restored_transport->resume(QStringLiteral("receive-1"));
        EXPECT_TRUE(wait_until([&] { return relay_is_terminal_state(receiver->snapshot().state); }, 20000));
        return receiver->snapshot();
    }

    std::vector<RelayResumeMetadata> committed;
    std::unique_ptr<QWebSocketRelayTransport> restored_transport;
};

TEST_F(RelayReceiveRestore, AValidStateResumesAndCompletes)
{
    const QUrl share = publish(12 * 1048576 + 3, true, true);
    const StartRelayReceiveRequest request = receive_request(share);
    const auto m = interrupted_receive(request);
    ASSERT_TRUE(m.has_value());
    // Offset and frame index describe the same place in plaintext: eight frames of 1048576 bytes
    // are done, so the next one has index 8. The 28 extra bytes of each sealed frame are not part
    // of the offset.
    EXPECT_EQ(m->staked_offset, 8 * 1048576);
    EXPECT_EQ(m->encrypted_next_frame_index, 8);
    const RelayTransferSnapshot s = restore_and_resume(request, *m);
    ASSERT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
    EXPECT_EQ(output_digest(request), source_digest());
    EXPECT_GE(receiver_sent(QStringLiteral("\"action\":\"resume\"")), 1);
}

TEST_F(RelayReceiveRestore, FixedCursorMismatchesFailWithoutASocket)
{
    const QUrl share = publish(12 * 1048576 + 3, true, false);
    const StartRelayReceiveRequest request = receive_request(share);
    const auto m = interrupted_receive(request);
    ASSERT_TRUE(m.has_value());
    // Each case spoils one field of a state that is otherwise valid. One byte added to the offset
    // no longer matches frame 8, and index 99 lies beyond the 13 frames of a file of 12 MiB and 3
    // bytes.
    const QList<std::pair<const char *, std::function<void(RelayResumeMetadata &)>>> cases {
        { "tag", [](RelayResumeMetadata &x) { x.checkpoint_tag[0] = x.checkpoint_tag[0] == 'A' ? 'B' : 'A'; } },
        { "attempt", [](RelayResumeMetadata &x) { x.encryption_attempt_id += QStringLiteral("x"); } },
        { "profile", [](RelayResumeMetadata &x) { x.encryption_profile = QStringLiteral("fixed-v2"); } },
        { "offset not at the frame", [](RelayResumeMetadata &x) { x.staked_offset += 1; } },
        { "index beyond the count", [](RelayResumeMetadata &x) { x.encrypted_next_frame_index = 99; } },
    };
    // The difference is what counts: the same number after all cases shows that none of the broken
    // states got as far as asking the service to resume.
    const int resumes_before = receiver_sent(QStringLiteral("\"action\":\"resume\""));
    for (const auto &[name, change] : cases) {
        // A fresh copy for every case, so that one change does not carry over into the next.
        RelayResumeMetadata broken = *m;
        change(broken);
        const RelayTransferSnapshot s = restore_and_resume(request, broken);
        EXPECT_EQ(s.state, RelayTransferState::failed) << name;
        EXPECT_EQ(s.safe_error_message.toStdString(), "Encrypted Zazuv resume state is invalid.") << name;
    }
    EXPECT_EQ(receiver_sent(QStringLiteral("\"action\":\"resume\"")), resumes_before);
}

TEST_F(RelayReceiveRestore, CommittedRecoveryWritesNothingAndATamperedFileFails)
{
    const QUrl share = publish(2 * 1048576 + 9, true, false);
    const StartRelayReceiveRequest request = receive_request(share, true);
    RelayClientConfig c = config();
    c.commit_resume_metadata = [this](const QString &, const RelayResumeMetadata &m) {
        committed.push_back(m);
        return true;
    };
    {
        // The transport lives only in this block, so the restore below meets a finished file with
        // no receive still attached to it.
        QWebSocketRelayTransport first(c);
        ASSERT_EQ(run_receive(first, request).state, RelayTransferState::completed);
    }
    ASSERT_FALSE(committed.empty());
    const RelayResumeMetadata m = committed.back();
    const QFileInfo before(request.output_path);
    const QDateTime modified = before.lastModified();
    // The first acknowledgement is awaited before the restore. If it could still be on its way,
    // the later count of two would not prove that the recovery sent its own.
    ASSERT_TRUE(wait_until([&] { return receiver_sent(QStringLiteral("dl_EOF")) == 1; }));
    const RelayTransferSnapshot s = restore_and_resume(request, m);
    ASSERT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
    EXPECT_EQ(output_digest(request), source_digest());
    // Recovery finds the committed file and acknowledges it again; writing the same bytes once
    // more would pass the digest check but change this time stamp.
    EXPECT_EQ(QFileInfo(request.output_path).lastModified(), modified) << "no byte was written";
    EXPECT_TRUE(wait_until([&] { return receiver_sent(QStringLiteral("dl_EOF")) == 2; }));

    // One byte of the placed file flipped: the content check refuses it.
    {
        // The size, the marker and the proof stay as they were, so only reading the content can
        // reveal the change. Leaving the block closes the file, which gets the byte to disk before
        // the restore reads it.
        QFile placed(request.output_path);
        ASSERT_TRUE(placed.open(QIODevice::ReadWrite));
        ASSERT_TRUE(placed.seek(5));
        const char flipped = char(placed.read(1).at(0) ^ 0x01);
        // The read moved the position on to 6, so it has to be set back to 5 before the write.
        ASSERT_TRUE(placed.seek(5));
        ASSERT_EQ(placed.write(&flipped, 1), 1);
    }
    const RelayTransferSnapshot tampered = restore_and_resume(request, m);
    EXPECT_EQ(tampered.state, RelayTransferState::failed);
    EXPECT_EQ(tampered.safe_error_message, QStringLiteral("The committed Zazuv file failed its content check."));
}

// A receive stopped with every byte durable but before its end-of-file acknowledgement: the
// restore steps back one frame, so the relay sends the last frame again and completion runs on it.
TEST_F(RelayReceiveRestore, AFullyDurableFileStepsBackOneFrame)
{
    // Three frames: two full ones and a last one of 9 bytes.
    constexpr qint64 size = 2 * 1048576 + 9;
    const QUrl share = publish(size, true, false);
    const StartRelayReceiveRequest request = receive_request(share);
    QWebSocketRelayTransport::Download context;
    RelayClientConfig c = config();
    c.progress_timeout_ms = 60000;
    // Background work stops once the whole file's resume state is saved, before its end of file
    // is acknowledged.
    c.background_work_allowed = [this] { return committed.empty() || committed.back().staked_offset != size; };
    c.commit_resume_metadata = [this](const QString &, const RelayResumeMetadata &m) {
        committed.push_back(m);
        return true;
    };
    auto first = std::make_unique<QWebSocketRelayTransport>(c);
    auto transfer = std::make_shared<RelayTransfer>(
        QStringLiteral("receive-1"), request, fast_policy(), std::make_shared<FixedClock>());
    ASSERT_TRUE(transfer->begin_preparing());
    first->start_receive(transfer, request);
    context = first->download_context_for_tests(QStringLiteral("receive-1"));
    ASSERT_TRUE(context);
    // Both conditions are needed for the state under test: the end of file has arrived, and the
    // saved state covers every byte.
    ASSERT_TRUE(wait_until([&] { return context->eof_received; }, 20000));
    ASSERT_TRUE(wait_until([&] { return !committed.empty() && committed.back().staked_offset == size; }));
    // The gate stays closed until the transport is gone, so the end of file is never acknowledged.
    first.reset();
    context.reset();
    // Proves the starting point: the service has not been told that the file is complete.
    EXPECT_EQ(receiver_sent(QStringLiteral("dl_EOF")), 0);
    const RelayResumeMetadata m = committed.back();
    const qint64 frames = detail::relay_fixed_frame_count(size);
    ASSERT_EQ(m.encrypted_next_frame_index, frames);

    restored_transport = std::make_unique<QWebSocketRelayTransport>(config());
    receiver = std::make_shared<RelayTransfer>(
        QStringLiteral("receive-1"), request, fast_policy(), std::make_shared<FixedClock>());
    ASSERT_TRUE(receiver->restore_from_resume(m));
    restored_transport->restore_receive(receiver, request, m);
    const auto restored = restored_transport->download_context_for_tests(QStringLiteral("receive-1"));
    ASSERT_TRUE(restored);
    // With three frames the saved index is 3, past the last frame. The restore goes back to index
    // 2 at offset 2097152, so only the final 9 bytes have to come again.
    EXPECT_EQ(restored->next_frame_index, frames - 1);
    EXPECT_EQ(restored->durable_offset, detail::relay_fixed_frame_offset(size, frames - 1));
    ASSERT_TRUE(receiver->resume());
    restored_transport->resume(QStringLiteral("receive-1"));
    ASSERT_TRUE(wait_until([&] { return relay_is_terminal_state(receiver->snapshot().state); }, 20000));
    ASSERT_EQ(receiver->snapshot().state, RelayTransferState::completed)
        << receiver->snapshot().safe_error_message.toStdString();
    EXPECT_EQ(output_digest(request), source_digest());
    EXPECT_TRUE(wait_until([&] { return receiver_sent(QStringLiteral("dl_EOF")) == 1; }));
}

// The command-line peer receives through the same transport, waits inside its retain step
// until told to go, and reports the destination's digest; it proves the commit either by
// reading the file again or by the digest it took while writing.
TEST_F(RelayDownloadTest, CommandLinePeerReceivesAndWaitsAtRetain)
{
    // One pass for each way of proving the commit. The names differ per pass, so the second peer
    // finds neither the output nor the state database of the first.
    for (const bool streamed : { false, true }) {
        SCOPED_TRACE(streamed ? "streamed digest" : "digest read back");
        const QString name = streamed ? QStringLiteral("streamed") : QStringLiteral("read");
        const QUrl share = publish(3 * 1048576 + 11, true, true, name + QStringLiteral(".src"));
        const QString marker = dir.filePath(QStringLiteral("out/.%1.bin.commit").arg(name));
        QStringList arguments { QStringLiteral("receive"), QStringLiteral("-"),
            dir.filePath(QStringLiteral("out/%1.bin").arg(name)), QStringLiteral("--commit-id"), QStringLiteral("commit-1"),
            QStringLiteral("--marker"), marker, QStringLiteral("--state"),
            dir.filePath(QStringLiteral("%1.db").arg(name)), QStringLiteral("--pause-at-retain") };
        if (streamed)
            arguments << QStringLiteral("--streamed-digest");
        QProcess peer;
        peer.setProgram(QStringLiteral(VF_RELAY_PEER));
        peer.setArguments(arguments);
        peer.start();
        ASSERT_TRUE(peer.waitForStarted());
        // The link goes in on standard input, never on the command line.
        peer.write(share.toString().toUtf8() + "\n");
        // Events are collected for the whole run, so seen() can be asked about something that
        // happened earlier, and the last entry is the outcome.
        std::vector<QJsonObject> events;
        QByteArray pending;
        const auto read_events = [&] {
            pending += peer.readAllStandardOutput();
            // Standard output arrives in arbitrary pieces. Only text up to a line break is parsed,
            // and an unfinished line stays in pending until its rest comes.
            while (pending.contains('\n')) {
                const qsizetype end = pending.indexOf('\n');
                events.push_back(QJsonDocument::fromJson(pending.left(end)).object());
                pending.remove(0, end + 1);
            }
        };
        const auto seen = [&](const char *event) {
            read_events();
            return std::any_of(events.begin(), events.end(),
                [event](const QJsonObject &e) { return e.value(QStringLiteral("event")).toString() == QLatin1String(event); });
        };
        // The wait also ends when the peer exits, so a crash shows its error output straight away
        // through the check that follows.
        ASSERT_TRUE(wait_until([&] { return seen("retain_waiting") || peer.state() == QProcess::NotRunning; }, 20000));
        ASSERT_TRUE(seen("retain_waiting")) << peer.readAllStandardError().toStdString();
        EXPECT_TRUE(seen("ready"));
        EXPECT_TRUE(seen("placed"));
        EXPECT_FALSE(seen("completed")) << "the service hears of nothing before the file is retained";
        // The peer stands still inside its retain step until this line arrives on its standard
        // input.
        peer.write("go\n");
        ASSERT_TRUE(wait_until([&] { return peer.state() == QProcess::NotRunning; }, 20000));
        // A last read after the exit picks up what was written between the previous look and the
        // end; without it the final event could be missing.
        read_events();
        EXPECT_EQ(peer.exitCode(), 0);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().value(QStringLiteral("event")).toString(), QStringLiteral("completed"));
        EXPECT_EQ(events.back().value(QStringLiteral("sha256")).toString(),
            QString::fromLatin1(source_digest().toHex()));
        QFile proof(native::relay_commit_proof_path(marker));
        ASSERT_TRUE(proof.open(QIODevice::ReadOnly));
        EXPECT_EQ(native::parse_relay_commit_proof(proof.readAll(), QStringLiteral("commit-1"), 3 * 1048576 + 11),
            source_digest());
        // The last progress event must report the full size. The -1 keeps a run without any
        // progress event from passing.
        qint64 last_progress = -1;
        for (const QJsonObject &e : events) {
            if (e.value(QStringLiteral("event")).toString() == QLatin1String("progress"))
                last_progress = e.value(QStringLiteral("bytes")).toInteger();
        }
        EXPECT_EQ(last_progress, 3 * 1048576 + 11);
    }
}

TEST_F(RelayDownloadTest, ReceiveLogHoldsNoSecretOrIdentifier)
{
    const QString log_dir = dir.filePath(QStringLiteral("logs"));
    const QUrl share = publish(3 * 1048576, true, true);
    // The reason given at the close contains the real transfer id, so a receiver that copied the
    // reason into its log would be caught by the check on the id below.
    add_fault(QStringLiteral("close"), QString(), 2 * 1048576, 4000,
        QStringLiteral("{\"code\":\"relay_resume_claim_pending\",\"retry_after_ms\":50,\"token\":\"%1\"}")
            .arg(sender->snapshot().server_transfer_id));
    Logger::Init("RelayDownloadTest", triv::trace, std::uint64_t(1) << 30, 2, log_dir.toStdString(), false);
    const auto reset = qScopeGuard([] { Logger::ResetForTesting(); });
    std::vector<RelayResumeMetadata> committed;
    RelayClientConfig c = config();
    c.commit_resume_metadata = [&committed](const QString &, const RelayResumeMetadata &m) {
        committed.push_back(m);
        return true;
    };
    QWebSocketRelayTransport transport(c);
    const StartRelayReceiveRequest request = receive_request(share);
    ASSERT_EQ(run_receive(transport, request).state, RelayTransferState::completed);
    ASSERT_FALSE(committed.empty());
    Logger::ResetForTesting();
    QFile log(QDir(log_dir).filePath(QStringLiteral("RelayDownloadTest.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    // These two lines prove that the log covers the receive. Otherwise an empty log would pass all
    // the checks for hidden values.
    EXPECT_TRUE(text.contains(QLatin1String("desktop_relay socket_open direction=receive")));
    EXPECT_TRUE(text.contains(QLatin1String("desktop_relay socket_closed direction=receive")));
    const RelayResumeMetadata m = committed.back();
    const QStringList hidden { m.local_encryption_key, m.single_link_locator, m.single_link_key, m.transfer_id,
        share.toString(), share.fragment() };
    for (const QString &secret : hidden) {
        // The value must be present in the metadata for its absence from the log to mean anything.
        // On failure only its first four characters are printed, so the test output does not
        // spread it either.
        ASSERT_FALSE(secret.isEmpty());
        EXPECT_FALSE(text.contains(secret)) << secret.left(4).toStdString();
    }
    EXPECT_FALSE(text.contains(cookie));
}

// A receiver-side hold after the stream began: the progress watchdog aborts the socket, the
// receive resumes on a new one and completes.
TEST_F(RelayDownloadTest, StalledReceiveIsAbortedByItsWatchdogAndResumes)
{
    const QUrl share = publish(3 * 1048576 + 1, true, false);
    add_fault(QStringLiteral("hold"), QString(), 1048576);
    const QString log_dir = dir.filePath(QStringLiteral("logs"));
    Logger::Init("RelayDownloadWatchdog", triv::trace, std::uint64_t(1) << 30, 2, log_dir.toStdString(), false);
    const auto reset = qScopeGuard([] { Logger::ResetForTesting(); });
    // The shared configuration's short progress timeout is left in place, unlike in the tests that
    // hold a stream on purpose, because here the watchdog has to fire.
    QWebSocketRelayTransport transport(config());
    const StartRelayReceiveRequest request = receive_request(share);
    const RelayTransferSnapshot s = run_receive(transport, request);
    // The relay is released only after the receive has ended, so the completion cannot be owed to
    // the held socket going on; it came through another one.
    host.service().release_relay();
    ASSERT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
    EXPECT_EQ(output_digest(request), source_digest());
    EXPECT_GE(receiver_sent(QStringLiteral("\"action\":\"resume\"")), 1);
    Logger::ResetForTesting();
    QFile log(QDir(log_dir).filePath(QStringLiteral("RelayDownloadWatchdog.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(log.readAll()).contains(
        QLatin1String("desktop_relay transfer_progress_timeout direction=receive")));
}

// The answer to a resume is held: the handshake watchdog aborts the socket and the close is
// taken as the other side not being back yet, which is retried.
TEST_F(RelayDownloadTest, HeldResumeAnswerIsRetriedAsPeerPending)
{
    const QUrl share = publish(3 * 1048576 + 1, false, false);
    // The two faults act in turn: the abort ends the first socket, and the hold then stops the
    // answer to the resume that follows it.
    add_fault(QStringLiteral("abort"), QString(), 1048576);
    add_fault(QStringLiteral("hold"), QStringLiteral("resume_meta"));
    const QString log_dir = dir.filePath(QStringLiteral("logs"));
    Logger::Init("RelayDownloadHandshake", triv::trace, std::uint64_t(1) << 30, 2, log_dir.toStdString(), false);
    const auto reset = qScopeGuard([] { Logger::ResetForTesting(); });
    RelayClientConfig c = config();
    // This limit applies to the wait for the resume answer and is separate from the progress
    // timeout, which covers a stream already under way.
    c.resume_handshake_timeout_ms = 1000;
    QWebSocketRelayTransport transport(c);
    const StartRelayReceiveRequest request = receive_request(share);
    const RelayTransferSnapshot s = run_receive(transport, request);
    host.service().release_relay();
    ASSERT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
    EXPECT_EQ(output_digest(request), source_digest());
    Logger::ResetForTesting();
    QFile log(QDir(log_dir).filePath(QStringLiteral("RelayDownloadHandshake.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    EXPECT_TRUE(text.contains(QLatin1String("desktop_relay resume_handshake_timeout direction=receive")));
    EXPECT_TRUE(text.contains(QLatin1String("category=resume_peer_pending")));
}

// With background work held back, binary messages wait in the deferred queue; past its limit
// the socket is dropped, and once work may run again the receive resumes and completes.
TEST_F(RelayDownloadTest, DeferredQueueOverflowDropsTheSocketAndResumes)
{
    // The file has to be well above the 8 MiB limit: part of it may be handled before the gate
    // closes, and more than the limit must still follow.
    const QUrl share = publish(12 * 1048576, false, false);
    bool allowed = true;
    RelayClientConfig c = config();
    c.background_work_allowed = [&allowed] { return allowed; };
    c.progress_timeout_ms = 60000;
    QWebSocketRelayTransport transport(c);
    const StartRelayReceiveRequest request = receive_request(share);
    receiver = std::make_shared<RelayTransfer>(
        QStringLiteral("receive-1"), request, fast_policy(), std::make_shared<FixedClock>());
    ASSERT_TRUE(receiver->begin_preparing());
    transport.start_receive(receiver, request);
    ASSERT_TRUE(wait_until([&] { return receiver->snapshot().state == RelayTransferState::transferring; }));
    // Closed as soon as the transfer state appears, while most of the file is still to come.
    allowed = false;
    // More than 8 MiB arrives while nothing may be handled: the queue overflows.
    ASSERT_TRUE(wait_until([&] { return receiver->snapshot().state == RelayTransferState::reconnecting; }, 10000));
    allowed = true;
    ASSERT_TRUE(wait_until([&] { return relay_is_terminal_state(receiver->snapshot().state); }, 20000));
    ASSERT_EQ(receiver->snapshot().state, RelayTransferState::completed)
        << receiver->snapshot().safe_error_message.toStdString();
    EXPECT_EQ(output_digest(request), source_digest());
    EXPECT_GE(receiver_sent(QStringLiteral("\"action\":\"resume\"")), 1);
}

// A relay that speaks only what a case scripts: it answers the init with "ready", and once the
// receiver is ready hands the socket to the case, which writes the frames as it likes.
class ScriptedRelay : public QObject
{
public:
    ScriptedRelay()
        : server(QStringLiteral("scripted-relay"), QWebSocketServer::NonSecureMode)
    {
        // Without a port argument the system picks a free one, so tests do not collide; link()
        // reads it back from the server.
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
        connect(&server, &QWebSocketServer::newConnection, this, [this] {
            QWebSocket *socket = server.nextPendingConnection();
            connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString &text) {
                const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
                // Every message is kept in order, so a test can count inits or wait for an
                // acknowledgement or a pong after the fact.
                received.push_back(message);
                if (message.value(QStringLiteral("action")).toString() == QLatin1String("init")
                    && !message.value(QStringLiteral("download_ready")).toBool()) {
                    // This much is needed for the receiver to begin: the name, the declared size
                    // against which it measures the stream, and a transfer id.
                    QJsonObject ready { { QStringLiteral("status"), QStringLiteral("ready") },
                        { QStringLiteral("file_name"), QStringLiteral("report.bin") },
                        { QStringLiteral("file_size"), size },
                        { QStringLiteral("transfer_id"), QStringLiteral("7d6c5b4a-3928-4716-a5b4-c3d2e1f00a1b") } };
                    socket->sendTextMessage(QString::fromUtf8(QJsonDocument(ready).toJson(QJsonDocument::Compact)));
                } else if (message.value(QStringLiteral("download_ready")).toBool() && script) {
                    // Runs once for each socket that reports ready, so after a reconnect the
                    // script is called again with the new socket.
                    script(*socket);
                }
            });
        });
    }

    // Both forms carry the endpoint as unpadded base64url in dp. The encrypted form adds the key
    // that frame() seals with and an attempt id, so the receiver can open the frames without any
    // look-up.
    QString link(bool encrypted) const
    {
        const QString endpoint = QStringLiteral("ws://127.0.0.1:%1/?token=channel").arg(server.serverPort());
        const QString dp = QString::fromLatin1(
            endpoint.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        const QUrl origin(QStringLiteral("https://relay.example.test"));
        return encrypted ? relay_encrypted_share_url(origin, dp, key, QStringLiteral("attempt-1")).toString()
                         : relay_share_url(origin, dp).toString();
    }

    // Frame `index` of the file, sealed with the link's key; `final` as the case says.
    QByteArray frame(const QByteArray &file, quint32 index, bool final) const
    {
        // Frame 4 starts at 4194304, for instance. The last frame is simply shorter, and for an
        // empty file frame 0 holds no plaintext at all.
        const qint64 offset = qint64(index) * 1048576;
        const QByteArray plain = file.mid(offset, 1048576);
        crypto::VfHeader header;
        // The flag follows the argument and is not worked out from the position, so a case can
        // leave it off the last frame or set it twice.
        header.flags = final ? crypto::kRelayFrameFinalFlag : 0;
        header.chunk_index = index;
        header.plaintext_length = quint32(plain.size());
        // A sealed frame is 28 bytes longer than its plaintext: 10 bytes become 38.
        QByteArray out(plain.size() + 28, Qt::Uninitialized);
        const auto *k = reinterpret_cast<const std::uint8_t *>(key.constData());
        EXPECT_TRUE(crypto::encrypt_relay_frame_into(std::span<const std::uint8_t>(k, 32), header,
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(plain.constData()),
                std::size_t(plain.size())),
            std::span<std::uint8_t>(reinterpret_cast<std::uint8_t *>(out.data()), std::size_t(out.size()))));
        return out;
    }

    QWebSocketServer server;
    QByteArray key = QByteArray(32, '\x42');
    qint64 size = 0;
    // May be left empty; the relay then records the messages but sends no payload.
    std::function<void(QWebSocket &)> script;
    std::vector<QJsonObject> received;
};

void send_eof(QWebSocket &socket)
{
    socket.sendTextMessage(QStringLiteral("{\"status\":\"EOF\"}"));
}

struct IntakeCase
{
    const char *name;
    bool encrypted;
    qint64 size;
    std::function<void(ScriptedRelay &, const QByteArray &file, QWebSocket &)> send;
    const char *error; // empty: completes with the file's bytes
};

class RelayReceiveIntake : public RelayDownloadTest, public ::testing::WithParamInterface<IntakeCase>
{
};

TEST_P(RelayReceiveIntake, TakesWhatIsWholeAndRefusesTheRest)
{
    const IntakeCase c = GetParam();
    ScriptedRelay relay;
    relay.size = c.size;
    const QByteArray file = vf::test_support::random_bytes(c.size);
    // The script refers to locals of the test. They are declared before the transport, so they
    // outlive the socket that may still call it.
    relay.script = [&relay, &file, &c](QWebSocket &socket) { c.send(relay, file, socket); };
    QWebSocketRelayTransport transport(config());
    StartRelayReceiveRequest request = receive_request(QUrl(relay.link(c.encrypted)));
    const RelayTransferSnapshot s = run_receive(transport, request);
    if (QByteArray(c.error).isEmpty()) {
        ASSERT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
        EXPECT_EQ(output_digest(request), vf::test_support::sha256_of(file));
        // The acknowledgement travels over the socket, so it can reach the relay a little after
        // the receiver reports completion.
        EXPECT_TRUE(wait_until([&] {
            return std::any_of(relay.received.begin(), relay.received.end(), [](const QJsonObject &m) {
                return m.value(QStringLiteral("action")).toString() == QLatin1String("dl_EOF");
            });
        }));
    } else {
        EXPECT_EQ(s.state, RelayTransferState::failed);
        EXPECT_EQ(s.safe_error_message.toStdString(), c.error);
        EXPECT_FALSE(QFile::exists(request.output_path)) << "nothing reaches the destination";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RelayReceiveIntake,
    ::testing::Values(
        IntakeCase { "HeaderSplitFiveFiveTwo", true, 100,
            [](ScriptedRelay &r, const QByteArray &file, QWebSocket &socket) {
                const QByteArray frame = r.frame(file, 0, true);
                // The 12 bytes of the header come in three messages of 5, 5 and 2 bytes, followed
                // by the remaining 116 of the 128. The receiver must gather the header before it
                // can know the length of the frame.
                for (const auto &[from, length] : { std::pair { 0, 5 }, std::pair { 5, 5 }, std::pair { 10, 2 },
                         std::pair { 12, int(frame.size()) - 12 } })
                    socket.sendBinaryMessage(frame.mid(from, length));
                send_eof(socket);
            },
            "" },
        IntakeCase { "TwoFramesInOneMessage", true, 1048576 + 10,
            [](ScriptedRelay &r, const QByteArray &file, QWebSocket &socket) {
                // One message of 1048604 + 38 bytes holds both frames, so the receiver has to go
                // on parsing after the first instead of dropping the rest.
                socket.sendBinaryMessage(r.frame(file, 0, false) + r.frame(file, 1, true));
                send_eof(socket);
            },
            "" },
        IntakeCase { "UnknownStatusesAreIgnored", true, 10,
            [](ScriptedRelay &r, const QByteArray &file, QWebSocket &socket) {
                // Statuses that the receiver has no use for at this point must neither end the
                // receive nor disturb the frames that follow.
                socket.sendTextMessage(QStringLiteral("{\"status\":\"mystery\"}"));
                socket.sendTextMessage(QStringLiteral("{\"status\":\"ok\"}"));
                socket.sendBinaryMessage(r.frame(file, 0, true));
                send_eof(socket);
            },
            "" },
        IntakeCase { "EmptyFileHasOneEmptyFinalFrame", true, 0,
            [](ScriptedRelay &r, const QByteArray &file, QWebSocket &socket) {
                // Even with no content there is one frame of 28 bytes. It authenticates the end of
                // the file, which the plain "EOF" text alone could not do.
                socket.sendBinaryMessage(r.frame(file, 0, true));
                send_eof(socket);
            },
            "" },
        IntakeCase { "LastFrameWithoutTheFinalFlag", true, 1048577,
            [](ScriptedRelay &r, const QByteArray &file, QWebSocket &socket) {
                socket.sendBinaryMessage(r.frame(file, 0, false));
                // The byte count is complete with this frame, but the sealed flag says that more
                // follows. The receive must fail despite the right size and the "EOF" that comes
                // after.
                socket.sendBinaryMessage(r.frame(file, 1, false));
                send_eof(socket);
            },
            "Encrypted Zazuv frame completion is invalid." },
        IntakeCase { "FrameAfterTheFinalOne", true, 10,
            [](ScriptedRelay &r, const QByteArray &file, QWebSocket &socket) {
                socket.sendBinaryMessage(r.frame(file, 0, true));
                // The first frame already completed the file. A valid frame after it is refused,
                // although its content is the same.
                socket.sendBinaryMessage(r.frame(file, 0, true));
                send_eof(socket);
            },
            "Encrypted Zazuv frame completion is invalid." },
        IntakeCase { "FrameTooLarge", true, 10,
            [](ScriptedRelay &, const QByteArray &, QWebSocket &socket) {
                // A header announcing one byte above the largest plaintext a frame may hold.
                QByteArray header("VF\x02\x01\x00\x00\x00\x00", 8);
                // The length is refused from the header alone, with no body sent: 0x03ffffe5 plus
                // the 28 bytes of a sealed frame is one byte more than 64 MiB. The explicit length
                // of 8 above keeps the zero bytes, at which the text would otherwise end.
                header += QByteArray::fromHex("03ffffe5");
                socket.sendBinaryMessage(header);
            },
            "Encrypted Zazuv frame is too large." },
        IntakeCase { "PlainBytesPastTheSize", false, 10,
            [](ScriptedRelay &, const QByteArray &file, QWebSocket &socket) {
                // Eleven bytes against a declared size of 10. A plain stream has no frames to
                // check, so the size is the limit that applies.
                socket.sendBinaryMessage(file + "x");
                send_eof(socket);
            },
            "Zazuv download exceeded its declared size." }),
    [](const ::testing::TestParamInfo<IntakeCase> &info) { return std::string(info.param.name); });

TEST_F(RelayDownloadTest, SingleFileLinkIsLookedUpAgainOnResume)
{
    const QUrl share = publish(3 * 1048576 + 5, true, true);
    add_fault(QStringLiteral("abort"), QString(), 2 * 1048576);
    QWebSocketRelayTransport transport(config());
    const StartRelayReceiveRequest request = receive_request(share);
    // The list is cleared after publishing, so the count below holds only what the receive asked
    // for.
    host.service().clear_requests();
    const RelayTransferSnapshot s = run_receive(transport, request);
    ASSERT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
    EXPECT_EQ(output_digest(request), source_digest());
    int lookups = 0;
    for (const auto &r : host.service().requests())
        lookups += r.path.startsWith(QLatin1String("/api/v1/relay-single-links/")) && r.method == QByteArray("GET");
    EXPECT_EQ(lookups, 2) << "one look-up to start and one to resume";
}

// A single-file receive whose link `republish` points elsewhere at the service once the first
// resume state is saved; a drop at 2 MiB then makes the resume look the link up again.
class RelaySingleLinkRefresh : public RelayDownloadTest
{
protected:
    RelayTransferSnapshot receive_across_republish(const QUrl &share, const std::function<void()> &republish)
    {
        add_fault(QStringLiteral("abort"), QString(), 2 * 1048576);
        RelayClientConfig c = config();
        bool republished = false;
        c.commit_resume_metadata = [&](const QString &, const RelayResumeMetadata &) {
            // exchange returns the old value and sets the flag in one step, so republish runs at
            // the first save and not at the later ones.
            if (!std::exchange(republished, true))
                republish();
            return true;
        };
        transport = std::make_unique<QWebSocketRelayTransport>(c);
        request = receive_request(share);
        host.service().clear_requests();
        const RelayTransferSnapshot s = run_receive(*transport, request);
        // Without this a receive that never saved a state would leave the link unchanged, and the
        // outcome would say nothing about a refresh.
        EXPECT_TRUE(republished);
        return s;
    }

    int lookups()
    {
        int count = 0;
        for (const auto &r : host.service().requests())
            count += r.path.startsWith(QLatin1String("/api/v1/relay-single-links/")) && r.method == QByteArray("GET");
        return count;
    }

    // Kept in the fixture so that the receive's context outlasts the helper and the test decides
    // when it goes.
    std::unique_ptr<QWebSocketRelayTransport> transport;
    StartRelayReceiveRequest request;
};

TEST_F(RelaySingleLinkRefresh, ARefreshNamingAnotherTransferFails)
{
    const QUrl share = publish(3 * 1048576 + 5, false, true);
    const RelaySingleLink single = parse_relay_single_link(share.toString());
    ASSERT_TRUE(single.valid);
    // Publishing again replaces both members. The first sender and its transport are held here so
    // that its transfer stays live while the receive reads from it.
    const auto first_sender = sender;
    auto first_transport = std::move(send_transport);
    // A second live transfer, whose descriptor the test seals under the first link's key.
    const QUrl other = publish(1000, false, false, QStringLiteral("other.bin"));
    RelaySingleLinkDescriptor descriptor;
    descriptor.transfer_id = sender->snapshot().server_transfer_id;
    descriptor.direct_url_token = detail::download_fragment_value(other.toString(), QStringLiteral("dp"));
    descriptor.encryption = QStringLiteral("none");
    ASSERT_NE(descriptor.transfer_id, first_sender->snapshot().server_transfer_id);
    // The descriptor is sealed properly with the locator and key of the first link, so the
    // receiver can open it. Only the transfer it names is different, and that has to be the ground
    // for refusing.
    const auto sealed = relay_single_link_encrypt_descriptor(descriptor, single.locator, single.key);
    ASSERT_TRUE(sealed.has_value());
    std::int64_t revision = 0;
    const RelayTransferSnapshot s = receive_across_republish(share, [&] {
        revision = host.service().republish_relay_single_link(
            relay_single_link_locator_hash(single.locator), descriptor.transfer_id, *sealed);
    });
    // The sender's own publication was revision 1, so a value of 2 shows that the service took the
    // replacement for this very link.
    EXPECT_EQ(revision, 2);
    EXPECT_EQ(s.state, RelayTransferState::failed);
    EXPECT_EQ(s.safe_error_message.toStdString(), "Zazuv single-file link could not be refreshed.");
    // One look-up at the start and one for the resume; the refusal is final and is not tried
    // again.
    EXPECT_EQ(lookups(), 2);
    EXPECT_FALSE(QFile::exists(request.output_path)) << "nothing reaches the destination";
    transport.reset();
    first_transport.reset();
}

// The service drops the sender mid-stream and sends it to the other listener, where the
// transfer now lives under a new channel token. The sender publishes its single-file link
// again (revision 2); the receiver, told to come back, looks the link up again and follows it
// there.
TEST_F(RelayDownloadTest, SingleFileLinkRepublishedByTheDroppedSenderIsFollowed)
{
    // Follows the highest link revision the sender has saved. The callback has to be set before
    // publish, because revision 1 is saved while publishing.
    qint64 revision = 0;
    on_sender_commit = [&revision](const RelayResumeMetadata &m) {
        revision = std::max(revision, m.single_link_revision);
    };
    const QUrl share = publish(3 * 1048576 + 5, true, true);
    ASSERT_EQ(revision, 1);
    QUrl other = host.base_url(QStringLiteral("US"));
    other.setScheme(QStringLiteral("ws"));
    other.setPath(QStringLiteral("/relay"));
    DevRelaySocketFault drop;
    drop.side = QStringLiteral("sender");
    // The drop comes after two sealed frames, 2097208 bytes on the wire, with part of the file
    // still to go.
    drop.at_wire_byte = 2 * (1048576 + 28);
    drop.action = QStringLiteral("close");
    drop.close_code = 4001;
    drop.close_reason = QStringLiteral("{\"connect_to\":\"%1\"}").arg(other.toString());
    host.service().add_relay_fault(drop);
    DevRelaySocketFault move;
    move.side = QStringLiteral("sender");
    // The second fault meets the sender when it comes back: the service then gives the transfer
    // another direct address, which makes the published link out of date.
    move.action = QStringLiteral("new_direct_url");
    host.service().add_relay_fault(move);
    // The receiver's reconnect waits behind its background gate until the sender has published
    // again, so the look-up cannot overtake the republish.
    RelayClientConfig c = config();
    // Closed only while the receive is reconnecting and revision 2 is still to come; the first
    // connection and the streaming pass freely. The null test covers a call made before
    // run_receive has created the transfer.
    c.background_work_allowed = [this, &revision] {
        return !receiver || receiver->snapshot().state != RelayTransferState::reconnecting || revision >= 2;
    };
    QWebSocketRelayTransport transport(c);
    const StartRelayReceiveRequest request = receive_request(share);
    host.service().clear_requests();
    const RelayTransferSnapshot s = run_receive(transport, request);
    ASSERT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
    EXPECT_EQ(output_digest(request), source_digest());
    ASSERT_TRUE(wait_until([&] { return relay_is_terminal_state(sender->snapshot().state); }));
    EXPECT_EQ(sender->snapshot().state, RelayTransferState::completed);
    EXPECT_EQ(revision, 2);
    EXPECT_TRUE(broker_noted(QStringLiteral("leg_dropped")));
    EXPECT_GE(receiver_sent(QStringLiteral("\"action\":\"resume\"")), 1);
    int lookups = 0;
    for (const auto &r : host.service().requests())
        lookups += r.path.startsWith(QLatin1String("/api/v1/relay-single-links/")) && r.method == QByteArray("GET");
    EXPECT_EQ(lookups, 2) << "one look-up to start and one to resume";
    // Every receive socket before the resume's look-up went where revision 1 pointed, the first
    // after it where revision 2 does. A socket there that closes before its resume is answered
    // (its handshake timing out on a loaded machine, say) falls back to the stable transfer
    // address, so a later one may be back at the first listener.
    QStringList receive_listeners;
    for (const QJsonValue &value : host.service().relay_upgrades()) {
        const QJsonObject upgrade = value.toObject();
        if (upgrade.value(QStringLiteral("role")).toString() == QLatin1String("download"))
            receive_listeners.append(upgrade.value(QStringLiteral("authority")).toString());
    }
    const std::string listeners = receive_listeners.join(QLatin1Char(' ')).toStdString();
    const qsizetype followed = receive_listeners.indexOf(other.authority());
    // indexOf gives -1 when no socket went to the other listener, and 0 would mean that the
    // receive started there. Both are refused by asking for at least 1.
    ASSERT_GE(followed, 1) << listeners;
    for (qsizetype i = 0; i < followed; ++i)
        EXPECT_EQ(receive_listeners.at(i), host.base_url().authority()) << listeners;
    // The sender's commit callback writes to the local revision, so the transport that calls it
    // has to go before this function returns.
    send_transport.reset();
}

// The sockets of a metadata fetch and of a receive carry the WebSocket handshake and nothing
// else: no cookie, no other header, no path or query.
TEST_F(RelayDownloadTest, ReceiveAndMetadataSocketsSendOnlyTheHandshake)
{
    const QUrl share = publish(1048576 + 1, true, true);
    QWebSocketRelayTransport transport(config());
    // The look-up opens the socket with the metadata role; the receive below opens the one for the
    // download. Both are needed for the set of roles checked at the end.
    ASSERT_TRUE(fetch(transport, share.toString()).has_value());
    const StartRelayReceiveRequest request = receive_request(share);
    const RelayTransferSnapshot s = run_receive(transport, request);
    ASSERT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
    // The full list of what may appear, with names in lower case as the service records them. Any
    // other header fails the test by name.
    static const QSet<QString> handshake { QStringLiteral("host"), QStringLiteral("upgrade"),
        QStringLiteral("connection"), QStringLiteral("sec-websocket-key"), QStringLiteral("sec-websocket-version"),
        QStringLiteral("sec-websocket-extensions"), QStringLiteral("sec-websocket-protocol") };
    const QJsonArray upgrades = host.service().relay_upgrades();
    QSet<QString> roles;
    for (const QJsonValue &value : upgrades) {
        const QJsonObject upgrade = value.toObject();
        const QString role = upgrade.value(QStringLiteral("role")).toString();
        // The sender's sockets come to the same service but are not the subject here.
        if (role == QLatin1String("upload"))
            continue;
        roles.insert(role);
        SCOPED_TRACE(role.toStdString());
        const QString path = upgrade.value(QStringLiteral("path")).toString();
        EXPECT_TRUE(path.isEmpty() || path == QLatin1String("/")) << path.toStdString();
        // The record says only whether there was a query. The link's token belongs to the
        // messages, not to the address that is requested.
        EXPECT_FALSE(upgrade.value(QStringLiteral("query")).toBool());
        QSet<QString> names;
        for (const QJsonValue &header : upgrade.value(QStringLiteral("headers")).toArray()) {
            const QString name = header.toObject().value(QStringLiteral("name")).toString();
            names.insert(name);
            EXPECT_TRUE(handshake.contains(name)) << name.toStdString();
        }
        // Two headers of every handshake must be present; a record with an empty list would
        // otherwise pass the loop above.
        EXPECT_TRUE(names.contains(QStringLiteral("host")) && names.contains(QStringLiteral("sec-websocket-key")));
    }
    EXPECT_EQ(roles, (QSet<QString> { QStringLiteral("download"), QStringLiteral("metadata") }));
    const QByteArray text = QJsonDocument(upgrades).toJson(QJsonDocument::Compact);
    const RelaySingleLink single = parse_relay_single_link(share.toString());
    // The key is compared in its unpadded base64url form, the one in which a link carries it. Raw
    // bytes would not be found in JSON text even if the key were there.
    for (const QString &secret : { cookie, single.locator, QString::fromLatin1(single.key.toBase64(
                                                  QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) })
        EXPECT_FALSE(text.contains(secret.toUtf8()));
}

// Every attempt is dropped: the transfer's policy gives up once, with its own text, and no
// second failure replaces it.
TEST_F(RelayDownloadTest, ExhaustedRetriesEndTheReceiveOnce)
{
    const QUrl share = publish(10, false, false);
    // Twelve aborts are more than the retry policy of these tests allows, so it gives up before a
    // socket gets through.
    for (int i = 0; i < 12; ++i)
        add_fault(QStringLiteral("abort"), QStringLiteral("ready"));
    QWebSocketRelayTransport transport(config());
    const RelayTransferSnapshot s = run_receive(transport, receive_request(share));
    EXPECT_EQ(s.state, RelayTransferState::failed);
    EXPECT_EQ(s.last_error_category, RelayErrorCategory::retry_exhausted);
    // The context must be gone as well: a retry still scheduled from it could report a second
    // failure.
    EXPECT_FALSE(transport.download_context_for_tests(QStringLiteral("receive-1")));
}

// A socket that closes while the transfer is paused changes nothing; resume continues.
TEST_F(RelayDownloadTest, CloseWhilePausedDoesNothing)
{
    const QUrl share = publish(3 * 1048576, false, false);
    add_fault(QStringLiteral("hold"), QString(), 1048576);
    RelayClientConfig c = config();
    c.progress_timeout_ms = 60000;
    QWebSocketRelayTransport transport(c);
    const StartRelayReceiveRequest request = receive_request(share);
    receiver = std::make_shared<RelayTransfer>(
        QStringLiteral("receive-1"), request, fast_policy(), std::make_shared<FixedClock>());
    ASSERT_TRUE(receiver->begin_preparing());
    transport.start_receive(receiver, request);
    ASSERT_TRUE(wait_until([&] { return broker_noted(QStringLiteral("fault hold receiver")); }));
    // Only the transfer is paused: its socket is still open when the service closes it.
    ASSERT_TRUE(receiver->pause());
    const auto context = transport.download_context_for_tests(QStringLiteral("receive-1"));
    ASSERT_TRUE(context);
    QWebSocket *socket = context->socket.socket.data();
    ASSERT_TRUE(socket);
    // Aborting the transport's own socket produces the close directly, without the transport
    // having asked for it.
    socket->abort();
    // The close may show in any of three ways, depending on how far the transport has got. The
    // pointer is tested first, since the context may already have let go of the socket.
    ASSERT_TRUE(wait_until([&] { return !context->socket.socket || context->socket.state->released.load()
        || socket->state() == QAbstractSocket::UnconnectedState; }));
    // A close during streaming would normally lead to reconnecting. Here the pause has to win, and
    // the context stays ready for the resume.
    EXPECT_EQ(receiver->snapshot().state, RelayTransferState::paused);
    EXPECT_FALSE(context->finished);
    host.service().release_relay();
    // The transport's pause is made up for only now, after the close, so that transfer and
    // transport agree again before the resume.
    transport.pause(QStringLiteral("receive-1"));
    ASSERT_TRUE(receiver->resume());
    transport.resume(QStringLiteral("receive-1"));
    ASSERT_TRUE(wait_until([&] { return relay_is_terminal_state(receiver->snapshot().state); }, 20000));
    ASSERT_EQ(receiver->snapshot().state, RelayTransferState::completed)
        << receiver->snapshot().safe_error_message.toStdString();
    EXPECT_EQ(output_digest(request), source_digest());
}

struct StreamedCase
{
    const char *name;
    bool encrypted;
    qint64 abort_at; // -1: no drop
};

class RelayReceiveStreamedDigest : public RelayDownloadTest,
                                   public ::testing::WithParamInterface<StreamedCase>
{
};

// A verified receive that keeps its digest as it writes: after a drop the digest of the saved
// prefix is rebuilt from the file, and the proof beside the placed file is the source's digest.
TEST_P(RelayReceiveStreamedDigest, ProofMatchesTheSource)
{
    const StreamedCase c = GetParam();
    const QUrl share = publish(7 * 1048576 + 3, c.encrypted, false);
    if (c.abort_at >= 0) {
        // The service resumes at the receiver's own cursor, so the prefix behind it is hashed again.
        devservice::DevRelayBrokerSettings settings;
        settings.resume_at_receiver_cursor = true;
        host.service().set_relay_broker_settings(settings);
        add_fault(QStringLiteral("abort"), QString(), c.abort_at);
    }
    StartRelayReceiveRequest request = receive_request(share, true);
    // Mode 1 takes the digest while the bytes are written, in place of reading the placed file
    // again.
    request.commit_mode = 1;
    QStringList phases;
    RelayClientConfig config_with_phases = config();
    // The names of the reported phases are collected because the reading pass would show up among
    // them as "verifying".
    config_with_phases.report_receive_phase = [&phases](const QString &, const QString &phase, qint64, qint64) {
        phases << phase;
    };
    QWebSocketRelayTransport transport(config_with_phases);
    const RelayTransferSnapshot s = run_receive(transport, request);
    ASSERT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
    EXPECT_EQ(output_digest(request), source_digest());
    QFile proof(native::relay_commit_proof_path(request.commit_marker_path));
    ASSERT_TRUE(proof.open(QIODevice::ReadOnly));
    // The proof must equal the source's digest also after the drop, which tests that the rebuilt
    // prefix and the bytes written later join without a gap or an overlap.
    EXPECT_EQ(native::parse_relay_commit_proof(proof.readAll(), request.commit_id, 7 * 1048576 + 3), source_digest());
    EXPECT_FALSE(phases.contains(QStringLiteral("verifying"))) << "the placed file is not read again";
}

INSTANTIATE_TEST_SUITE_P(Table, RelayReceiveStreamedDigest,
    ::testing::Values(StreamedCase { "Plain", false, -1 }, StreamedCase { "Encrypted", true, -1 },
        StreamedCase { "PlainDroppedAt5MiB", false, 5 * 1048576 },
        StreamedCase { "EncryptedDroppedAt5MiB", true, 5 * 1048576 }),
    [](const ::testing::TestParamInfo<StreamedCase> &info) { return std::string(info.param.name); });

TEST_F(RelayReceiveRestore, AChangedSingleFileIdentityFails)
{
    const QUrl share = publish(12 * 1048576 + 3, true, true);
    const StartRelayReceiveRequest request = receive_request(share);
    const auto m = interrupted_receive(request);
    ASSERT_TRUE(m.has_value());
    // The state must carry the identity of the link in the first place; otherwise changing it
    // would prove nothing.
    ASSERT_FALSE(m->single_link_transfer_id.isEmpty());
    // Each change is well formed in itself: another valid-looking transfer id, another 32-byte
    // key, an empty format. The refusal therefore has to come from comparing the state with what
    // the link says.
    const QList<std::tuple<const char *, std::function<void(RelayResumeMetadata &)>, const char *>> cases {
        { "transfer", [](RelayResumeMetadata &x) { x.single_link_transfer_id = QStringLiteral("0f8e2c1a-5b7d-4c3e-9a10-2b3c4d5e6f70"); },
            "Zazuv single-file link identity changed." },
        { "key", [](RelayResumeMetadata &x) { x.local_encryption_key = detail::base64url_encode(QByteArray(32, '\x07')); },
            "Zazuv single-file encryption identity changed." },
        { "format", [](RelayResumeMetadata &x) { x.client_encryption_format.clear(); },
            "Zazuv single-file encryption identity changed." },
    };
    for (const auto &[name, change, error] : cases) {
        RelayResumeMetadata changed = *m;
        change(changed);
        const RelayTransferSnapshot s = restore_and_resume(request, changed);
        EXPECT_EQ(s.state, RelayTransferState::failed) << name;
        EXPECT_EQ(s.safe_error_message.toStdString(), error) << name;
    }
}

// The service asks the receiver to come back through another listener: it reconnects there
// directly, in resume mode. That socket is lost before its answer, so the receive falls back to
// the stable address after the coordination delay and completes there.
TEST_F(RelayDownloadTest, CoordinationCloseWithAnAddressConnectsThereDirectly)
{
    const QUrl share = publish(3 * 1048576 + 1, true, false);
    QUrl other = host.base_url(QStringLiteral("US"));
    other.setScheme(QStringLiteral("ws"));
    other.setPath(QStringLiteral("/relay"));
    // The position is the end of the first sealed frame, so the close leaves one frame behind it.
    // Its reason gives both a delay and an address, and the address is to be tried first.
    add_fault(QStringLiteral("close"), QString(), 1048576 + 28, 4000,
        QStringLiteral("{\"code\":\"relay_resume_claim_pending\",\"retry_after_ms\":120,\"connect_to\":\"%1\"}")
            .arg(other.toString()));
    // Strikes the socket at the other listener, the first to ask for a resume, just as its answer
    // is due.
    add_fault(QStringLiteral("abort"), QStringLiteral("resume_meta"));
    const QString log_dir = dir.filePath(QStringLiteral("logs"));
    Logger::Init("RelayDownloadDirect", triv::trace, std::uint64_t(1) << 30, 2, log_dir.toStdString(), false);
    const auto reset = qScopeGuard([] { Logger::ResetForTesting(); });
    QWebSocketRelayTransport transport(config());
    const StartRelayReceiveRequest request = receive_request(share);
    const RelayTransferSnapshot s = run_receive(transport, request);
    ASSERT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
    EXPECT_EQ(output_digest(request), source_digest());
    Logger::ResetForTesting();
    QFile log(QDir(log_dir).filePath(QStringLiteral("RelayDownloadDirect.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    EXPECT_TRUE(text.contains(QLatin1String("desktop_relay coordination_direct_connect direction=receive")));
    EXPECT_TRUE(text.contains(QLatin1String("desktop_relay coordination_direct_fallback direction=receive")));
    EXPECT_TRUE(text.contains(QLatin1String("retry_after_ms=120")));
    QStringList listeners;
    for (const QJsonValue &value : host.service().relay_upgrades()) {
        const QJsonObject upgrade = value.toObject();
        if (upgrade.value(QStringLiteral("role")).toString() == QLatin1String("download"))
            listeners.append(upgrade.value(QStringLiteral("authority")).toString());
    }
    // The full order of the receive sockets: the first listener, the address from the close, and
    // then the first listener again after the fallback.
    EXPECT_EQ(listeners,
        (QStringList { host.base_url().authority(), other.authority(), host.base_url().authority() }));
}


// A plain receive from the scripted relay whose background gate the case opens and closes; the
// case writes the relay's messages itself once the receiver is ready.
class RelayReceiveGated : public RelayDownloadTest
{
public:
    // Returns once the receiver is ready for data. The ASSERTs in here leave only this function,
    // so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well. The gate must be open
    // during the call, since the set-up passes through it.
    void start(qint64 size, bool copy = false, bool encrypted = false)
    {
        relay.size = size;
        file = vf::test_support::random_bytes(size);
        // The script sends nothing and just hands the socket to the test. After a reconnect, peer
        // would point to the newer socket.
        relay.script = [this](QWebSocket &socket) { peer = &socket; };
        RelayClientConfig c = config();
        c.progress_timeout_ms = 60000;
        // The lambda calls the member rather than a copy of it, so a test can put a new gate in
        // place after start() has returned.
        c.background_work_allowed = [this] { return gate(); };
        if (encrypted) // sealed frames go through the receive CPU queue, as the agent's do
            c.transfer_resources = std::make_shared<native::TransferResources>();
        transport = std::make_unique<QWebSocketRelayTransport>(c);
        request = receive_request(QUrl(relay.link(encrypted)));
        if (copy) {
            // With its own folder the partial file no longer lies beside the destination.
            request.partial_root_dir = dir.filePath(QStringLiteral("partials"));
            ASSERT_TRUE(QDir().mkpath(request.partial_root_dir));
        }
        receiver = std::make_shared<RelayTransfer>(
            QStringLiteral("receive-1"), request, fast_policy(), std::make_shared<FixedClock>());
        ASSERT_TRUE(receiver->begin_preparing());
        transport->start_receive(receiver, request);
        context = transport->download_context_for_tests(QStringLiteral("receive-1"));
        ASSERT_TRUE(context);
        // The socket opens on the event loop; a loaded two-core machine can take seconds.
        ASSERT_TRUE(wait_until([&] { return peer != nullptr; }, 20000));
    }

    // Inits without download_ready open a socket, so this is the number of sockets the receive has
    // started afresh.
    int inits() const
    {
        return int(std::count_if(relay.received.begin(), relay.received.end(), [](const QJsonObject &m) {
            return m.value(QStringLiteral("action")).toString() == QLatin1String("init")
                && !m.value(QStringLiteral("download_ready")).toBool();
        }));
    }

    void expect_completed()
    {
        ASSERT_TRUE(wait_until([&] { return relay_is_terminal_state(receiver->snapshot().state); }, 20000));
        ASSERT_EQ(receiver->snapshot().state, RelayTransferState::completed)
            << receiver->snapshot().safe_error_message.toStdString();
        EXPECT_EQ(output_digest(request), vf::test_support::sha256_of(file));
        EXPECT_EQ(inits(), 1) << "the receive never needed a second socket";
    }

    // Open by default, and declared before the transport so that it still exists while the
    // transport is being destroyed. The relay is placed before it for the same reason.
    std::function<bool()> gate = [] { return true; };
    ScriptedRelay relay;
    QByteArray file;
    QWebSocket *peer = nullptr;
    std::unique_ptr<QWebSocketRelayTransport> transport;
    StartRelayReceiveRequest request;
    QWebSocketRelayTransport::Download context;
};

TEST_F(RelayReceiveGated, ExactlyEightMiBFitsOnlyWhenNothingWaits)
{
    bool allowed = true;
    gate = [&allowed] { return allowed; };
    ASSERT_NO_FATAL_FAILURE(start(8388608));
    allowed = false;
    // One message of 8388608 bytes, exactly the limit. With nothing waiting ahead of it, it is
    // held without an overflow.
    peer->sendBinaryMessage(file);
    ASSERT_TRUE(wait_until([&] { return context->deferred_bytes == 8388608; }));
    EXPECT_FALSE(context->deferred_overflow);
    allowed = true;
    // The queue is emptied before the end of file is sent, so that text does not have to wait in
    // it.
    ASSERT_TRUE(wait_until([&] { return context->deferred_events.empty(); }));
    send_eof(*peer);
    expect_completed();
}

// A whole frame left in the carry (the gate closed just before it was handed on) is taken up by
// the deferred pump; the gate can close again between the pump's own check and the hand-over,
// and the frame must then stay for the next pump instead of being lost.
TEST_F(RelayReceiveGated, ACarriedFrameSurvivesTheGateClosingAsThePumpHandsItOn)
{
    ASSERT_NO_FATAL_FAILURE(start(3 * 1048576, false, true));
    const qsizetype whole = 1048576 + 28;
    int closes = 0;
    // Steers by the size of the carry instead of by counting calls. The first refusal comes when a
    // whole frame of 1048604 bytes is in the carry, the second when the pump has emptied it but
    // has not yet passed the frame on.
    gate = [&] {
        const qsizetype carried = context->carry_bytes.size();
        if (closes == 0 && carried == whole)
            return ++closes, false; // the frame stays in the carry for the pump
        if (closes == 1 && carried == 0)
            return ++closes, false; // the pump has just taken the carry up
        return true;
    };
    peer->sendBinaryMessage(relay.frame(file, 0, false));
    // Both refusals have happened, so the frame really met the gap between the pump's check and
    // the hand-over.
    ASSERT_TRUE(wait_until([&] { return closes == 2; }));
    ASSERT_TRUE(wait_until([&] { return context->carry_bytes.isEmpty() && context->deferred_events.empty(); }));
    // The remaining frames follow only after the first has left the queue. Had it been lost, frame
    // 1 would arrive out of turn and the receive would fail.
    peer->sendBinaryMessage(relay.frame(file, 1, false));
    peer->sendBinaryMessage(relay.frame(file, 2, true));
    send_eof(*peer);
    expect_completed();
}

// Whole frames are taken straight from the message that holds them, beside a frame begun in one
// message and ended in the next; a frame still held when the gate closes outlives its message.
TEST_F(RelayReceiveGated, FramesWholeInAMessageAndSplitAcrossMessagesAreWrittenInOrder)
{
    ASSERT_NO_FATAL_FAILURE(start(4 * 1048576 + 99, false, true));
    const qsizetype whole = 1048576 + 28;
    int closes = 0;
    gate = [&] {
        // Refuses once, at the moment the third frame has been put together in the carry from its
        // pieces.
        if (closes == 0 && context->carry_bytes.size() == whole)
            return ++closes, false;
        return true;
    };
    const QByteArray first = relay.frame(file, 0, false) + relay.frame(file, 1, false);
    const QByteArray third = relay.frame(file, 2, false);
    const QByteArray rest = relay.frame(file, 3, false) + relay.frame(file, 4, true);
    // The first message holds two whole frames and 5 bytes of the third, less than its header.
    peer->sendBinaryMessage(first + third.left(5));
    peer->sendBinaryMessage(third.mid(5, 70000));
    // The third frame ends here after 5 + 70000 bytes already sent. Behind it come the whole
    // fourth frame and 87 of the 127 bytes of the fifth (99 of content and 28 more); the last 40
    // follow on their own.
    peer->sendBinaryMessage(third.mid(70005) + rest.left(rest.size() - 40));
    peer->sendBinaryMessage(rest.right(40));
    send_eof(*peer);
    expect_completed();
    EXPECT_EQ(closes, 1) << "the gate never closed on a whole frame";
}

TEST_F(RelayReceiveGated, EightMiBBehindAWaitingByteOverflows)
{
    bool allowed = true;
    gate = [&allowed] { return allowed; };
    // One byte more than the limit: the single byte and the 8388608 behind it would each fit
    // alone, but not together.
    ASSERT_NO_FATAL_FAILURE(start(8388609));
    allowed = false;
    peer->sendBinaryMessage(file.left(1));
    ASSERT_TRUE(wait_until([&] { return context->deferred_bytes == 1; }));
    peer->sendBinaryMessage(file.mid(1));
    // The queue is discarded and the socket dropped; the receive resumes on a new one.
    ASSERT_TRUE(wait_until([&] { return peer->state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_TRUE(context->deferred_events.empty());
    // The byte count has to be cleared with the queue. A leftover would use up room on the next
    // socket and make it overflow too soon.
    EXPECT_EQ(context->deferred_bytes, 0);
    // The gate is still closed here, and a reconnect waits behind it, so the receive stays in this
    // state.
    EXPECT_EQ(receiver->snapshot().state, RelayTransferState::reconnecting);
}

TEST_F(RelayReceiveGated, ConsecutiveBinaryMessagesMergeIntoOneEvent)
{
    bool allowed = true;
    gate = [&allowed] { return allowed; };
    ASSERT_NO_FATAL_FAILURE(start(100 * 1024));
    allowed = false;
    // A hundred messages of 1024 bytes, 102400 in all, far below the byte limit, so only a limit
    // on the number of events could stand in the way.
    for (int i = 0; i < 100; ++i)
        peer->sendBinaryMessage(file.mid(i * 1024, 1024));
    ASSERT_TRUE(wait_until([&] { return context->deferred_bytes == 100 * 1024; }));
    EXPECT_EQ(context->deferred_events.size(), 1u) << "a hundred messages, past the event limit, held as one";
    EXPECT_FALSE(context->deferred_overflow);
    allowed = true;
    send_eof(*peer);
    expect_completed();
}

TEST_F(RelayReceiveGated, StaleEventIsDroppedAndTheOnesBehindItAreHandled)
{
    bool allowed = true;
    gate = [&allowed] { return allowed; };
    ASSERT_NO_FATAL_FAILURE(start(4096));
    allowed = false;
    peer->sendBinaryMessage(file);
    send_eof(*peer);
    // The end of file is text and does not merge with the bytes before it, so the queue holds two
    // events.
    ASSERT_TRUE(wait_until([&] { return context->deferred_events.size() == 2; }));
    // Bytes of a socket that was replaced meanwhile stand in front of the live ones.
    QWebSocketRelayTransport::DownloadContext::DeferredEvent stale = context->deferred_events.front();
    // One generation lower marks the event as coming from the socket before the present one.
    --stale.identity.socket_generation;
    // As long as the real file but with other content: if these bytes were taken, the digest would
    // be wrong or the declared size exceeded.
    stale.bytes = QByteArray(4096, 'x');
    context->deferred_events.push_front(stale);
    // The test enters the event by hand and must raise the byte count too, because the pump is
    // expected to take it off again when it drops the event.
    context->deferred_bytes += stale.bytes.size();
    allowed = true;
    expect_completed();
}

TEST_F(RelayReceiveGated, EndOfFileBehindDeferredEventsCompletesOnceTheyDrain)
{
    bool allowed = true;
    gate = [&allowed] { return allowed; };
    ASSERT_NO_FATAL_FAILURE(start(3 * 1048576));
    allowed = false;
    for (int i = 0; i < 3; ++i)
        peer->sendBinaryMessage(file.mid(i * 1048576, 1048576));
    send_eof(*peer);
    // The three binary messages have merged into one event, and the end of file is the second.
    ASSERT_TRUE(wait_until([&] { return context->deferred_events.size() == 2; }));
    // The end of file keeps its place behind the bytes. Handled on arrival, it would find a file
    // with nothing written.
    EXPECT_FALSE(context->eof_received);
    EXPECT_EQ(context->durable_offset, 0);
    allowed = true;
    expect_completed();
}

// The relay closes right after its end of file while completion still waits: the receive
// finishes from what it has instead of resuming and asking for the end of file again.
TEST_F(RelayReceiveGated, SocketClosedAfterAVerifiedEndOfFileCompletesWithoutReconnecting)
{
    bool hold = true;
    // Open until the end of file has been taken in, then closed for as long as hold is set. The
    // context is tested for null because the gate is already asked during start(), before that
    // member is assigned.
    gate = [this, &hold] { return !(hold && context && context->eof_received); };
    ASSERT_NO_FATAL_FAILURE(start(2 * 1048576 + 3, true));
    peer->sendBinaryMessage(file);
    // All bytes are durable before the end of file is sent, so nothing but completion is left to
    // be done when the socket closes.
    ASSERT_TRUE(wait_until([&] { return context->durable_offset == file.size(); }));
    send_eof(*peer);
    peer->close();
    // Waits for both halves of the situation: completion is scheduled but held by the gate, and
    // the socket is already gone.
    ASSERT_TRUE(wait_until([&] {
        QWebSocket *s = context->socket.socket.data();
        return context->finalization_scheduled && s && s->state() == QAbstractSocket::UnconnectedState;
    }));
    // The close has not turned the state to reconnecting, and expect_completed() later confirms
    // that there was one init only.
    EXPECT_EQ(receiver->snapshot().state, RelayTransferState::transferring);
    hold = false;
    expect_completed();
}

// A saved-prefix check cut short by a socket change still reports its end, once, before the
// next socket opens.
TEST_F(RelayDownloadTest, CheckingSavedEndIsReportedBeforeTheNextSocket)
{
    const QUrl share = publish(3 * 1048576, false, false);
    add_fault(QStringLiteral("hold"), QString(), 1048576);
    RelayClientConfig c = config();
    c.progress_timeout_ms = 60000;
    struct Phase
    {
        QString phase;
        qint64 done;
        qint64 total;
        // How many resumes the service had received when the phase was reported, which puts the
        // report and the next socket in order.
        int resumes_sent;
    };
    std::vector<Phase> phases;
    c.report_receive_phase = [&](const QString &, const QString &phase, qint64 done, qint64 total) {
        phases.push_back({ phase, done, total, receiver_sent(QStringLiteral("\"action\":\"resume\"")) });
    };
    QWebSocketRelayTransport transport(c);
    const StartRelayReceiveRequest request = receive_request(share);
    receiver = std::make_shared<RelayTransfer>(
        QStringLiteral("receive-1"), request, fast_policy(), std::make_shared<FixedClock>());
    ASSERT_TRUE(receiver->begin_preparing());
    transport.start_receive(receiver, request);
    ASSERT_TRUE(wait_until([&] { return broker_noted(QStringLiteral("fault hold receiver")); }));
    ASSERT_TRUE(receiver->pause());
    transport.pause(QStringLiteral("receive-1"));
    const auto context = transport.download_context_for_tests(QStringLiteral("receive-1"));
    ASSERT_TRUE(context);
    // Set by hand to imitate a saved-prefix check that had announced itself and was then cut off
    // by the pause.
    context->checking_saved_reported = true;
    host.service().release_relay();
    ASSERT_TRUE(receiver->resume());
    transport.resume(QStringLiteral("receive-1"));
    ASSERT_TRUE(wait_until([&] { return relay_is_terminal_state(receiver->snapshot().state); }, 20000));
    ASSERT_EQ(receiver->snapshot().state, RelayTransferState::completed)
        << receiver->snapshot().safe_error_message.toStdString();
    EXPECT_EQ(output_digest(request), source_digest());
    const auto finished = std::count_if(phases.begin(), phases.end(),
        [](const Phase &p) { return p.phase == QLatin1String("checking_saved_finished"); });
    ASSERT_EQ(finished, 1);
    const auto it = std::find_if(phases.begin(), phases.end(),
        [](const Phase &p) { return p.phase == QLatin1String("checking_saved_finished"); });
    // Zero of zero: the closing report carries no progress, because the check did not run to its
    // end.
    EXPECT_EQ(it->done, 0);
    EXPECT_EQ(it->total, 0);
    EXPECT_EQ(it->resumes_sent, 0) << "reported before the next socket asked to resume";
}

TEST_F(RelayReceiveGated, PingIsAnsweredWhileTheGateIsClosedAndMessagesWait)
{
    bool allowed = true;
    gate = [&allowed] { return allowed; };
    ASSERT_NO_FATAL_FAILURE(start(2048));
    allowed = false;
    peer->sendBinaryMessage(file);
    ASSERT_TRUE(wait_until([&] { return context->deferred_events.size() == 1; }));
    // The ping is an ordinary text message of the relay's protocol and not a WebSocket control
    // frame, so Qt does not answer it and the receiver must do so itself.
    peer->sendTextMessage(QStringLiteral("{\"vfws_opt_code\":\"__vf_ping__\"}"));
    ASSERT_TRUE(wait_until([&] {
        return std::any_of(relay.received.begin(), relay.received.end(), [](const QJsonObject &m) {
            return m.value(QStringLiteral("vfws_opt_code")).toString() == QLatin1String("__vf_pong__");
        });
    }));
    // The ping was handled ahead of the queue, without joining it or setting off the pump.
    EXPECT_EQ(context->deferred_events.size(), 1u) << "the waiting bytes stay queued";
    EXPECT_EQ(context->durable_offset, 0);
    allowed = true;
    send_eof(*peer);
    expect_completed();
}

// Three redirects are followed; a fourth is not: its close is an ordinary drop that the retry
// policy resumes. Only the socket that carried payload writes a payload-timing line.
TEST_F(RelayDownloadTest, AFourthReceiveRedirectIsNotFollowed)
{
    for (const int redirects : { 3, 4 }) {
        SCOPED_TRACE(redirects);
        const QUrl share = publish(3000, false, false);
        QUrl other = host.base_url(QStringLiteral("US"));
        other.setScheme(QStringLiteral("ws"));
        other.setPath(QStringLiteral("/relay"));
        // The faults are used up one per socket, at its "ready". After the third redirect the
        // fourth socket streams; with a fourth fault that socket is closed too, and a fifth is
        // needed.
        for (int i = 0; i < redirects; ++i)
            add_fault(QStringLiteral("close"), QStringLiteral("ready"), -1, 4001,
                QStringLiteral("{\"connect_to\":\"%1\"}").arg(other.toString()));
        QString text;
        ASSERT_NO_FATAL_FAILURE(receive_with_log(share, "RelayDownloadTest", &text));
        // Redirects reconnect without the retry policy, so three of them schedule no retry, and
        // the fourth close schedules one.
        EXPECT_EQ(text.count(QLatin1String("desktop_relay retry_scheduled direction=receive")), redirects == 4 ? 1 : 0);
        EXPECT_EQ(text.count(QLatin1String("desktop_relay socket_open direction=receive")), redirects + 1);
        EXPECT_EQ(text.count(QLatin1String("desktop_relay payload_timing direction=receive")), 1);
        // The sender of this pass is taken down before the next publish starts another on the same
        // host.
        send_transport.reset();
    }
}

// One payload-timing line per socket that carried payload: none for an empty plain file, whose
// receive sees no binary message, and one for the empty encrypted file's single frame.
TEST_F(RelayDownloadTest, PayloadTimingLinesFollowThePayload)
{
    // Lines are expected by binary messages and not by file size: the empty file gives none when
    // plain, but one when encrypted.
    const struct
    {
        qint64 size;
        bool encrypted;
        int lines;
    } cases[] = { { 0, false, 0 }, { 0, true, 1 }, { 1, false, 1 } };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << (c.encrypted ? " encrypted" : " plain"));
        const QUrl share = publish(c.size, c.encrypted, false);
        QString text;
        ASSERT_NO_FATAL_FAILURE(receive_with_log(share, "RelayDownloadTiming", &text));
        EXPECT_EQ(text.count(QLatin1String("desktop_relay payload_timing direction=receive")), c.lines);
        send_transport.reset();
    }
}

// A commit digest of 1 GiB (a sparse file read first, at the pace of a real one) with the
// socket gone, so the finalisation keeps asking whether the receive may complete: the resume
// record is written only when what it holds changed, so not once while the digest runs.
TEST_F(RelayDownloadTest, ACommitDigestRewritesNoResumeRecord)
{
    constexpr qint64 kLong = qint64(1) << 30;
    const QString sparse = dir.filePath(QStringLiteral("sparse.bin"));
    {
        QFile file(sparse);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Resizing gives the file its length without writing 1 GiB; reading it still goes through
        // every byte.
        ASSERT_TRUE(file.resize(kLong));
    }
    native::RelayCommitFileDigest long_digest(sparse, kLong);
    const QUrl share = publish(2 * 1048576 + 9, false, false);
    const StartRelayReceiveRequest request = receive_request(share, true);
    // Only the mode that reads the placed file again has a digest phase long enough to observe.
    ASSERT_NE(request.commit_mode, 1) << "the placed file is read again";
    int writes = 0;
    int writes_while_digesting = 0;
    int steps = 0;
    bool digesting = false;
    RelayClientConfig c = config();
    c.progress_timeout_ms = 60000;
    // Counts every save, and separately those that fall between the first digest step and the end
    // of the real digest.
    c.commit_resume_metadata = [&](const QString &, const RelayResumeMetadata &) {
        ++writes;
        if (digesting)
            ++writes_while_digesting;
        return true;
    };
    QWebSocketRelayTransport transport(c);
    // Takes the place of each digest step of the transport, which keeps calling until it is told
    // that the digest has finished or failed.
    transport.commit_digest_step_for_tests
        = [&](native::RelayCommitFileDigest &digest, const std::function<bool()> &keep_going) {
              digesting = true;
              if (++steps == 1) {
                  // The relay lets go of the socket once the end of file arrived: the
                  // finalisation then asks on every turn until the digest ends.
                  const auto context = transport.download_context_for_tests(QStringLiteral("receive-1"));
                  if (context && context->socket.socket)
                      context->socket.socket->close();
              }
              // The long file is read first, and its last step also reports More, so the transport
              // goes on to its own digest. A failure is passed through, so the test does not wait
              // for an end that cannot come.
              if (long_digest.bytes_read() < kLong) {
                  const int r = long_digest.advance(keep_going);
                  return r == native::RelayCommitFileDigest::Failed ? r : int(native::RelayCommitFileDigest::More);
              }
              const int r = digest.advance(keep_going);
              if (r == native::RelayCommitFileDigest::Finished)
                  digesting = false;
              return r;
          };
    const RelayTransferSnapshot s = run_receive(transport, request, 240000);
    ASSERT_EQ(s.state, RelayTransferState::completed) << s.safe_error_message.toStdString();
    EXPECT_EQ(output_digest(request), source_digest());
    EXPECT_EQ(long_digest.bytes_read(), kLong);
    // 1 GiB in at least 1024 steps means at most 1 MiB a step on average, so the finalisation had
    // many turns between them in which it could have written.
    EXPECT_GE(steps, 1024);
    // Guards the check below: with a callback that was never used, the count of writes during the
    // digest would be 0 as well.
    EXPECT_GE(writes, 1);
    EXPECT_EQ(writes_while_digesting, 0);
}

} // namespace
} // namespace vorlen::desktop::relay
