/*
 * Checks the receiving side of the relay transport against a devservice, from looking up a link's
 * file name and size to a full download written to disk. Except for the malformed links, each test
 * first calls publish(), which runs a real sender until it waits for a receiver and returns its
 * share link. The look-up tests then steer the broker with faults that hold or close the
 * receiver's socket. The end-to-end test runs both sides and compares the output with the bytes
 * kept in source_bytes. Callbacks arrive through the event loop, so the tests wait with wait_until
 * rather than block.
 */
#include "native_relay/relay_transport.h"

#include "desktop_client/relay/relay_links.h"
#include "desktop_client/relay/relay_transfer.h"
#include "devservice/dev_relay_broker.h"
#include "devservice/dev_service_host.h"
#include "native_relay/relay_commit_proof.h"

#include "support/qt_gtest_printers.h"
#include "support/wait_until.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vorlen::desktop::relay {
namespace {

using devservice::DevRelaySocketFault;
using devservice::DevServiceHost;
using vf::test_support::wait_until;

// Every draw is zero, so whatever is derived from it is the same in each run.
class FixedClock : public RelayTransferClock
{
public:
    quint32 random_u32() override { return 0; }
};

// Retries wait 10 to 50 ms instead of the regular delays, so a sender or receiver that has to
// retry still finishes within the waits used below.
RelayRetryPolicy fast_policy()
{
    RelayRetryPolicy policy = relay_transfer_retry_policy();
    policy.base_delay_ms = 10;
    policy.max_delay_ms = 50;
    policy.jitter_ms = 0;
    policy.max_attempts = 6;
    policy.unlimited = false;
    return policy;
}

// A devservice with one account, and a sender that publishes one file through the real send
// transport, so the receive side meets the links and streams the service really makes.
class RelayDownloadTest : public ::testing::Test
{
protected:
    // A failed ASSERT here makes googletest skip the test body, so no test runs against a service
    // that did not start.
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        ASSERT_TRUE(dir.isValid());
        devservice::DevAccount account;
        account.username = QStringLiteral("ada");
        account.email = QStringLiteral("ada@example.test");
        account.password = QStringLiteral("correct horse");
        host.service().add_account(account);
        cookie = host.service().open_session(QStringLiteral("ada"));
    }

    RelayClientConfig config()
    {
        RelayClientConfig c;
        c.relay_http_base_url = host.base_url();
        c.session_cookie = cookie;
        c.relay_domains = { host.base_url().host() };
        c.http_timeout_ms = 5000;
        c.socket_open_timeout_ms = 1000;
        c.progress_timeout_ms = 1000;
        // Agrees to each reservation without storing anything, so encrypted transfers can go ahead
        // without a resume store.
        c.reserve_encrypted_resume_state = [](const QString &) { return true; };
        return c;
    }

    // Random content makes lost, repeated or reordered parts change the digest. The bytes are kept
    // in source_bytes for the comparison after the download; a second call replaces both the file
    // and that copy.
    QString write_source(qint64 size)
    {
        const QString path = dir.filePath(QStringLiteral("source.bin"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray bytes(size, Qt::Uninitialized);
        for (qint64 i = 0; i < size; ++i)
            bytes[i] = char(QRandomGenerator::global()->bounded(256));
        file.write(bytes);
        source_bytes = bytes;
        return path;
    }

    // Starts the real sender and returns its share link once it waits for a receiver.
    QUrl publish(qint64 size, bool encrypted, bool single_link = true)
    {
        if (!single_link) {
            devservice::DevRelaySettings s = host.service().relay_settings();
            // With the look-up setting empty, the sender ends up with a link that
            // parse_relay_single_link() does not accept. It must be set before the send starts,
            // and it stays so for the rest of the test, since nothing here restores it.
            s.single_link_lookup = QString();
            host.service().set_relay_settings(s);
        }
        RelayFileSnapshot file;
        file.local_path = write_source(size);
        file.display_name = QStringLiteral("report.bin");
        file.size = size;
        StartRelaySendRequest request;
        request.files = { file };
        request.workspace_id = QStringLiteral("private");
        request.history_file_name = file.display_name;
        request.use_client_encryption = encrypted;
        // Sender and transport are kept in the fixture because the sending has to go on after this
        // function returns. A second publish() in the same test replaces both.
        sender = std::make_shared<RelayTransfer>(
            QStringLiteral("send-1"), request, fast_policy(), std::make_shared<FixedClock>());
        EXPECT_TRUE(sender->begin_preparing());
        send_transport = std::make_unique<QWebSocketRelayTransport>(config());
        send_transport->start_send(sender, request);
        // A terminal state ends the wait too, so a failed send is reported at once with its own
        // message and not as a timeout.
        EXPECT_TRUE(wait_until([&] {
            const auto state = sender->snapshot().state;
            return state == RelayTransferState::waiting_for_receiver || relay_is_terminal_state(state);
        }));
        EXPECT_EQ(sender->snapshot().state, RelayTransferState::waiting_for_receiver)
            << sender->snapshot().safe_error_message.toStdString();
        return sender->snapshot().share_url;
    }

    // An empty result means that no callback came in time, which differs from an answer whose ok
    // is false. The optional counter lets a caller notice a callback that comes more than once.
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

    // Members are destroyed in reverse order: the transport goes first, then the transfer it
    // serves, and the service they talk to goes last.
    DevServiceHost host { { QStringLiteral("EU"), QStringLiteral("US") } };
    QString cookie;
    QTemporaryDir dir;
    QByteArray source_bytes;
    std::shared_ptr<RelayTransfer> sender;
    std::unique_ptr<QWebSocketRelayTransport> send_transport;
};

struct MetadataLinkCase
{
    // Becomes part of the test name, where googletest accepts only letters, digits and
    // underscores.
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
    // Confirms that the service made the kind of link this row asks for; otherwise two rows could
    // exercise the same path unnoticed.
    ASSERT_EQ(parse_relay_single_link(share.toString()).valid, c.single_link);
    QWebSocketRelayTransport transport(config());
    const auto answer = fetch(transport, share.toString());
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok) << answer->error.toStdString();
    EXPECT_EQ(answer->file_name, QStringLiteral("report.bin"));
    EXPECT_EQ(answer->file_size, 4321);
    // No transfer ever used this id. A completed look-up must not leave the transport looking busy
    // for it.
    EXPECT_TRUE(transport.is_quiescent(QStringLiteral("anything")));
}

INSTANTIATE_TEST_SUITE_P(Table, RelayMetadataLinks,
    ::testing::Values(MetadataLinkCase { "PlainLink", false, false },
        MetadataLinkCase { "EncryptedLink", true, false },
        MetadataLinkCase { "SingleFileLink", true, true },
        MetadataLinkCase { "PlainSingleFileLink", false, true }),
    [](const ::testing::TestParamInfo<MetadataLinkCase> &info) { return std::string(info.param.name); });

TEST_F(RelayDownloadTest, MetadataOfBadLinksAnswersBeforeTheCallReturns)
{
    struct Case
    {
        QString link;
        QString error;
    };
    const QString origin = host.base_url().toString(QUrl::RemovePath);
    // The rows fail at different points: a single-file link with a malformed value, a link with no
    // token, and a link whose embedded endpoint is refused. The last is built by encoding a
    // readable http address as unpadded base64url, the form a link fragment can carry.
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
        // Checked with no wait in between: the callback must have run inside the call itself.
        ASSERT_TRUE(answer.has_value()) << c.link.toStdString();
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->error, c.error) << c.link.toStdString();
    }
    // Nothing was published in this test, so a single log entry would mean that one of the links
    // led to a connection.
    const QJsonArray log = host.service().relay_log();
    EXPECT_TRUE(log.isEmpty()) << "no socket was opened";
}

TEST_F(RelayDownloadTest, MetadataAnswersAPingAndKeepsWaiting)
{
    const QUrl share = publish(10, false, false);
    devservice::DevRelayBrokerSettings settings;
    // Short enough for a ping to arrive soon after the look-up connects.
    settings.ping_interval_ms = 10;
    host.service().set_relay_broker_settings(settings);
    // The answer waits until the socket has been pinged and has answered.
    DevRelaySocketFault hold;
    hold.side = QStringLiteral("receiver");
    hold.on_message = QStringLiteral("ok");
    hold.action = QStringLiteral("hold");
    // Added before the look-up starts, because the fault acts on a message of the receiver's own
    // connection.
    host.service().add_relay_fault(hold);
    QWebSocketRelayTransport transport(config());
    std::optional<RelayDownloadMetadata> answer;
    StartRelayDownloadMetadataRequest request;
    request.download_link = share.toString();
    transport.fetch_download_metadata(request, [&answer](RelayDownloadMetadata m) { answer = m; });
    const auto pongs = [&] {
        // The comparison yields 0 or 1, so the sum is the number of pong lines; a line without an
        // event adds 0.
        int count = 0;
        for (const QJsonValue &line : host.service().relay_log())
            count += line.toObject().value(QStringLiteral("event")).toString() == QLatin1String("pong");
        return count;
    };
    ASSERT_TRUE(wait_until([&] { return pongs() > 0; }));
    // The reply is still held, so the ping exchange alone must not have produced an answer.
    // Checking this before release_relay() is what gives it meaning.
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
    // The two rows sit on either side of the limit: after three closes the fourth connection gets
    // its reply, while a fourth close ends the look-up with an error.
    for (const Case c : { Case { 3, true }, Case { 4, false } }) {
        const QUrl share = publish(10, false, false);
        QUrl other = host.base_url(QStringLiteral("US"));
        other.setScheme(QStringLiteral("ws"));
        other.setPath(QStringLiteral("/relay"));
        // One fault is used up per connection, so the number added equals the number of redirects
        // met.
        for (int i = 0; i < c.redirects; ++i) {
            DevRelaySocketFault fault;
            fault.side = QStringLiteral("receiver");
            fault.on_message = QStringLiteral("ok");
            fault.action = QStringLiteral("close");
            // A redirect is a close with this code and a JSON reason whose connect_to field holds
            // the next socket address, here the relay of the other region.
            fault.close_code = 4001;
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
    // Deliberately below the one-second minimum checked further down: the look-up must wait 1000
    // ms even though the setting says 500.
    c.socket_open_timeout_ms = 500;
    QWebSocketRelayTransport transport(c);
    int calls = 0;
    QElapsedTimer clock;
    // Started before the look-up, so the measured time cannot come out shorter than the actual
    // wait.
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
    EXPECT_EQ(calls, 1);
}

struct ReceiveCase
{
    const char *name;
    qint64 size;
};

// Says how the file is sent, which kind of link is used, and whether the receive request carries a
// commit id and marker path.
struct ReceiveShape
{
    bool encrypted;
    bool single_link;
    bool commit;
};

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
    // Nothing here creates the out folder, so the receiver has to.
    request.output_path = dir.filePath(QStringLiteral("out/report.bin"));
    if (shape.commit) {
        // The marker is placed beside the output on purpose, so that it is counted in the folder
        // listing below.
        request.commit_id = QStringLiteral("commit-1");
        request.commit_marker_path = dir.filePath(QStringLiteral("out/.report.bin.commit"));
    }
    auto receiver = std::make_shared<RelayTransfer>(
        QStringLiteral("receive-1"), request, fast_policy(), std::make_shared<FixedClock>());
    ASSERT_TRUE(receiver->begin_preparing());
    std::vector<RelayResumeMetadata> committed;
    QStringList retained;
    RelayClientConfig c_config = config();
    // Records each resume point and reports it as stored. The vector is declared before the
    // transport and so outlives it.
    c_config.commit_resume_metadata = [&committed](const QString &, const RelayResumeMetadata &m) {
        committed.push_back(m);
        return true;
    };
    // Returning true tells the receiver that the file was taken over. The recorded paths show how
    // often this was asked and for which file.
    c_config.retain_received_file = [&retained](const QString &, const QString &path) {
        retained << path;
        return true;
    };
    QWebSocketRelayTransport transport(c_config);
    transport.start_receive(receiver, request);
    // Any terminal state ends the wait, so a failure shows its message below without using up the
    // 30 seconds that leave room for the largest file.
    ASSERT_TRUE(wait_until([&] { return relay_is_terminal_state(receiver->snapshot().state); }, 30000))
        << int(receiver->snapshot().state);
    ASSERT_EQ(receiver->snapshot().state, RelayTransferState::completed)
        << receiver->snapshot().safe_error_message.toStdString();
    QFile out(request.output_path);
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    // Used twice: against the source bytes here, and against the digest stored in the commit
    // proof.
    const QByteArray digest = QCryptographicHash::hash(out.readAll(), QCryptographicHash::Sha256);
    EXPECT_EQ(digest, QCryptographicHash::hash(source_bytes, QCryptographicHash::Sha256));
    // QDir::Hidden is needed to see the marker, whose name starts with a dot, and any hidden file
    // left behind by the receiver.
    EXPECT_EQ(QDir(dir.filePath(QStringLiteral("out"))).entryList(QDir::Files | QDir::Hidden).size(),
        shape.commit ? 3 : 1)
        << "only the file, and with a commit its marker and proof, are left";
    if (shape.commit) {
        QFile marker(request.commit_marker_path);
        ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
        // For the one-MiB row the whole marker reads commit-1:1048576:committed, with no line
        // break at the end.
        EXPECT_EQ(marker.readAll(), QStringLiteral("commit-1:%1:committed").arg(c.size).toUtf8());
        QFile proof(native::relay_commit_proof_path(request.commit_marker_path));
        ASSERT_TRUE(proof.open(QIODevice::ReadOnly));
        EXPECT_EQ(native::parse_relay_commit_proof(proof.readAll(), request.commit_id, c.size), digest);
        // One entry only: the receiver must offer the finished file exactly once, under its final
        // path.
        EXPECT_EQ(retained, QStringList { request.output_path });
    }
    // The two sides finish independently, so a completed receiver does not mean that the sender is
    // done yet.
    EXPECT_TRUE(wait_until([&] { return relay_is_terminal_state(sender->snapshot().state); }, 10000));
    EXPECT_EQ(sender->snapshot().state, RelayTransferState::completed);
    const QString server_id = receiver->snapshot().server_transfer_id;
    ASSERT_FALSE(server_id.isEmpty());
    int eofs = 0;
    // Counts the messages carrying dl_EOF that this transfer's log records as incoming. There must
    // be exactly one, for the empty file as well.
    for (const QJsonValue &line : host.service().relay_log(server_id))
        eofs += line.toObject().value(QStringLiteral("in")).toString().contains(QLatin1String("dl_EOF"));
    EXPECT_EQ(eofs, 1);
    ASSERT_FALSE(committed.empty());
    // The last resume point covers the whole file. An empty file still needs one, with offset 0.
    EXPECT_EQ(committed.back().staked_offset, c.size);
    // Waited for and not checked at once, since the transfer can reach its final state before the
    // transport has let go of it.
    EXPECT_TRUE(wait_until([&] { return transport.is_quiescent(QStringLiteral("receive-1")); }));
}

// Five sizes and four shapes make 20 tests. The sizes include nothing, one byte, and both sides of
// a MiB boundary. The shapes are half of the eight possible, chosen so that every pair of settings
// occurs in each combination of on and off.
INSTANTIATE_TEST_SUITE_P(Sizes, RelayReceiveEndToEnd,
    ::testing::Combine(::testing::Values(ReceiveCase { "Empty", 0 }, ReceiveCase { "OneByte", 1 },
                           ReceiveCase { "OneMiB", 1048576 }, ReceiveCase { "OneMiBAndOne", 1048577 },
                           ReceiveCase { "TwentyMiB", 20 * 1048576 }),
        ::testing::Values(ReceiveShape { true, true, false }, ReceiveShape { false, true, true },
            ReceiveShape { true, false, true }, ReceiveShape { false, false, false })),
    [](const ::testing::TestParamInfo<std::tuple<ReceiveCase, ReceiveShape>> &info) {
        const ReceiveCase &c = std::get<0>(info.param);
        const ReceiveShape &shape = std::get<1>(info.param);
        // Gives names such as OneMiBPlainSingleLinkCommitted. Each setting that differs must
        // appear here, as googletest requires the names in a suite to be unique.
        return std::string(c.name) + (shape.encrypted ? "Encrypted" : "Plain")
            + (shape.single_link ? "SingleLink" : "PlainLink") + (shape.commit ? "Committed" : "");
    });

} // namespace
} // namespace vorlen::desktop::relay
