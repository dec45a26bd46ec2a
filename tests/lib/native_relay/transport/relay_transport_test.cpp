/*
 * Sends files through a relay transport to an in-process dev service and checks both how a
 * transfer ends and what the service logged. A typical test writes random bytes, starts a send and
 * waits for its share link; the link is opened as a receiver would open it, and a scripted peer
 * receives, decrypts and confirms the file. Drops, holds, redirects and short grants are queued on
 * the service before the step they are meant to hit. A send runs on its own pumps unless the
 * configuration carries transfer_resources, which puts it through the pipeline.
 */
#include "native_relay/transport/relay_transport.h"

#include "client_side_crypto/ws_relay_encryption.h"
#include "desktop_client/relay/relay_http_client.h"
#include "desktop_client/relay/relay_links.h"
#include "desktop_client/relay/relay_transfer.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "devservice/relay/dev_relay_broker.h"
#include "devservice/core/dev_service_host.h"
#include "native_relay/send/local_relay_source.h"

#include "lib/native_relay/relay_devservice_fixture.h"
#include "support/random_bytes.h"
#include "support/qt_gtest_printers.h"
#include "support/transfer_host_memory_samples.h"
#include "support/relay_scripted_peer.h"
#include "support/wait_until.h"

#include "core/logger.h"
#include "support/tree_digests.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <array>
#include <atomic>

namespace vorlen::desktop::relay {
namespace relay_transport_test {

using devservice::DevRelaySocketFault;
using devservice::DevServiceHost;
using test::RelayScriptedPeer;
using relay_test::fast_policy;
using relay_test::FixedClock;
using vf::test_support::wait_until;

// Also the plaintext size of a full encrypted frame, so offsets at frame borders are multiples of
// it. Sealed, such a frame takes 28 bytes more on the wire, which is where the kMiB + 28 in the
// faults below comes from.
constexpr qint64 kMiB = 1048576;

// Holds the helpers for both ends of a transfer. The tests act as the sender's user and as the
// receiver, with the dev service of the base class between them. Two members carry results from
// one helper to a later check: the bytes of the latest file and the resume metadata committed so
// far.
class RelayTransportTest : public relay_test::RelayDevserviceTest
{
protected:
    // Accepts each commit and records it. A test that installs its own commit_resume_metadata
    // replaces this recording, so `committed` stays empty there unless the new callback fills it
    // too.
    RelayClientConfig config()
    {
        RelayClientConfig c = base_config();
        c.commit_resume_metadata = [this](const QString &, const RelayResumeMetadata &m) {
            committed.push_back(m);
            return true;
        };
        return c;
    }

    // Writes random bytes under the test's folder and remembers them in source_bytes. A second
    // call replaces them, so a test that loops over several files has to compare what it received
    // before it makes the next file. The same name overwrites the earlier file, which is why such
    // loops vary the name.
    RelayFileSnapshot make_file(qint64 size, const QString &name = QStringLiteral("report.bin"))
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        const QByteArray bytes = vf::test_support::random_bytes(size);
        file.write(bytes);
        file.close();
        source_bytes = bytes;
        // No source_id is set here; the tests that count reads through a source factory add one
        // themselves.
        RelayFileSnapshot snapshot;
        snapshot.local_path = path;
        snapshot.display_name = name;
        snapshot.size = size;
        return snapshot;
    }

    // The request carries a single file and leaves everything else at its defaults,
    // resumable_requested included; a test that needs another value changes the returned request
    // before it starts the send.
    StartRelaySendRequest request_for(const RelayFileSnapshot &file, bool encrypted)
    {
        StartRelaySendRequest request;
        request.files = { file };
        request.workspace_id = QStringLiteral("private");
        request.history_file_name = file.display_name;
        request.use_client_encryption = encrypted;
        return request;
    }

    // The id is "local-1", which tests then use to ask the transport about this transfer. Tests
    // that run several sends in a loop build their own transfer with a different id instead. In
    // both cases begin_preparing comes before start_send.
    std::shared_ptr<RelayTransfer> make_transfer(const StartRelaySendRequest &request)
    {
        auto transfer = std::make_shared<RelayTransfer>(QStringLiteral("local-1"), request,
            fast_policy(), std::make_shared<FixedClock>());
        EXPECT_TRUE(transfer->begin_preparing());
        return transfer;
    }

    RelayTransferState state(const std::shared_ptr<RelayTransfer> &t) { return t->snapshot().state; }

    // What a receiver learns from the share link: its socket address and the content key.
    struct Opened
    {
        QUrl direct;
        QByteArray key;
        // Needed together with the key to compute the checkpoint tag when the receiver resumes.
        QString attempt_id;
        // Stays empty when the share link is not a single link, since such a link does not name
        // the transfer; callers then take the id from the sender's snapshot.
        QString server_id;
    };
    // A single link holds only a locator and a key: the encrypted descriptor is fetched from the
    // service and opened with them. Any other link is read as a download link that carries its
    // endpoint, token and key itself. Both branches end with a socket address whose query holds
    // the token. On a failure the result is returned as far as it was filled.
    Opened open_link(const QUrl &share)
    {
        Opened opened;
        const RelaySingleLink link = parse_relay_single_link(share.toString());
        QString token;
        if (link.valid) {
            RelayClientConfig c = config();
            // The service address comes from the link, so the lookup goes where a real receiver
            // would go and not where the sender's configuration points.
            c.relay_http_base_url = link.origin;
            RelayHttpClient client(c);
            const auto stored = client.get_single_link(link.locator);
            EXPECT_TRUE(stored.ok) << stored.error.toStdString();
            EXPECT_GE(stored.revision, 1);
            // Opening the descriptor takes the locator and key from the link and the transfer id
            // from the service's answer. All three have to fit, or there is no descriptor.
            const auto descriptor = relay_single_link_decrypt_descriptor(
                stored.encrypted_descriptor, link.locator, link.key, stored.transfer_id);
            EXPECT_TRUE(descriptor.has_value());
            // EXPECT_TRUE records the failure but goes on, so this return is what prevents the
            // access to an empty optional.
            if (!descriptor)
                return opened;
            token = descriptor->direct_url_token;
            opened.key = descriptor->content_key;
            opened.attempt_id = descriptor->encryption_attempt_id;
            opened.server_id = stored.transfer_id;
        } else {
            const RelayDownloadLink plain = parse_relay_download_link(share.toString());
            EXPECT_TRUE(plain.valid) << plain.error.toStdString();
            opened.key = plain.content_key;
            opened.attempt_id = plain.encryption_attempt_id;
            opened.direct = plain.endpoint;
            // The endpoint's scheme and host are kept, while its path and query are replaced so
            // that the address has the same form as one from a single link.
            opened.direct.setPath(QStringLiteral("/"));
            opened.direct.setQuery(QStringLiteral("token=") + plain.token);
            return opened;
        }
        // The descriptor's token is the whole socket address in base64url and not only the value
        // of its token parameter.
        opened.direct = QUrl(QString::fromUtf8(
            QByteArray::fromBase64(token.toLatin1(), QByteArray::Base64UrlEncoding)));
        return opened;
    }

    // Receives the whole file as the scripted receiver and confirms it; returns the plaintext.
    // When the service drops the leg, the receiver resumes where the service says.
    std::optional<QByteArray> receive(const Opened &opened, qint64 size, bool encrypted)
    {
        // Held by pointer because finish_receive swaps in a new peer when the service drops the
        // socket and the receiver has to resume.
        auto receiver = std::make_unique<RelayScriptedPeer>();
        QString server_id;
        if (!start_receiver(*receiver, opened, &server_id))
            return std::nullopt;
        return finish_receive(std::move(receiver), server_id, opened, size, encrypted);
    }

    // The receiver's hello and its download_ready; the service may start the stream after it.
    bool start_receiver(RelayScriptedPeer &receiver, const Opened &opened, QString *server_id)
    {
        if (!receiver.open(opened.direct))
            return false;
        // The token in the query also serves as the channel name in the receiver's messages.
        const QString channel = QUrlQuery(opened.direct).queryItemValue(QStringLiteral("token"));
        receiver.receiver_init(channel, 0);
        // The service's "ready" has to come before download_ready is sent. It also brings the
        // transfer id, which a later resume needs because it no longer goes through the token.
        const auto ready = receiver.await_text();
        if (!ready || ready->value(QStringLiteral("status")).toString() != QLatin1String("ready"))
            return false;
        *server_id = ready->value(QStringLiteral("transfer_id")).toString();
        receiver.download_ready(channel);
        return true;
    }

    // Collects binary messages until the file is complete, then expects "EOF" and confirms it.
    // Encrypted frames are checked for order and for the final flag before they are opened; plain
    // data is appended as it comes. Returns nothing on a timeout, a wrong message, a frame that
    // does not open or a third drop, so callers only have to test the result and compare bytes.
    // The peer is owned here and is gone on return.
    std::optional<QByteArray> finish_receive(std::unique_ptr<RelayScriptedPeer> receiver,
        const QString &server_id, const Opened &opened, qint64 size, bool encrypted)
    {
        QByteArray plain;
        // An encrypted empty file still has one frame, so the loop below runs once for it. A plain
        // empty file has no binary message at all, and the loop is skipped.
        const qint64 frames = encrypted ? detail::relay_fixed_frame_count(size) : 0;
        qint64 index = 0;
        int resumes = 0;
        while (encrypted ? index < frames : plain.size() < size) {
            const auto data = receiver->await_binary(10000);
            if (!data) {
                // No data on an open socket is a timeout and ends the attempt at once. On a closed
                // socket the receiver resumes, twice at most: the first two drops raise the
                // counter to 1 and 2, the third to 3, which gives up.
                if (receiver->is_open() || ++resumes > 2)
                    return std::nullopt;
                // No staking point was published, so the stream starts over.
                plain.clear();
                // The frame number goes back together with the bytes; otherwise the first frame of
                // the restarted stream would fail the order check.
                index = 0;
                receiver = std::make_unique<RelayScriptedPeer>();
                // The resume uses the service's general relay address and names the transfer by
                // its id, instead of opening the token address a second time.
                QUrl relay = host.base_url();
                relay.setScheme(QStringLiteral("ws"));
                relay.setPath(QStringLiteral("/relay"));
                if (!receiver->open(relay))
                    return std::nullopt;
                // The tag proves the position asked for, here offset 0 and frame 0. A plain
                // transfer has no key to prove it with and sends an empty tag.
                const QString tag = encrypted ? detail::base64url_encode(detail::relay_fixed_checkpoint_tag(
                                                    opened.key, opened.attempt_id, 0, 0))
                                              : QString();
                receiver->receiver_resume(server_id, 0, 0, opened.attempt_id, 0, tag);
                // The service answers a resume with "resume_meta" before any data, so this text
                // has to be taken before the loop waits for binary messages again.
                const auto meta = receiver->await_text();
                if (!meta || meta->value(QStringLiteral("status")).toString() != QLatin1String("resume_meta"))
                    return std::nullopt;
                continue;
            }
            if (!encrypted) {
                plain += *data;
                continue;
            }
            crypto::VfHeader header;
            const auto *bytes = reinterpret_cast<const std::uint8_t *>(data->constData());
            // Besides a readable header, the frame must carry the next number, and the final flag
            // must be set on the last frame and on no other. For 3 MiB + 7 bytes there are four
            // frames, so the flag is expected at index 3 only; a stream cut short or continued too
            // long is refused here.
            if (!crypto::parse_header(bytes, std::size_t(data->size()), header)
                || header.chunk_index != index
                || bool(header.flags & crypto::kRelayFrameFinalFlag) != (index + 1 == frames))
                return std::nullopt;
            // The header gives the plaintext length, which is a full MiB except for the last
            // frame, so the buffer is sized per frame.
            QByteArray out(header.plaintext_length, Qt::Uninitialized);
            const auto *key = reinterpret_cast<const std::uint8_t *>(opened.key.constData());
            if (!crypto::decrypt_relay_frame_into(std::span<const std::uint8_t>(key, 32), header,
                    std::span<const std::uint8_t>(bytes, std::size_t(data->size())),
                    std::span<std::uint8_t>(reinterpret_cast<std::uint8_t *>(out.data()),
                        std::size_t(out.size()))))
                return std::nullopt;
            plain += out;
            ++index;
        }
        // "EOF" has to follow the last data directly; any other text or a timeout counts as a
        // failed receive.
        const auto eof = receiver->await_text();
        if (!eof || eof->value(QStringLiteral("status")).toString() != QLatin1String("EOF"))
            return std::nullopt;
        receiver->download_eof();
        // Waits for the service to answer once more after the confirmation, so the peer is not
        // destroyed while that confirmation is still on its way.
        receiver->round_trip();
        return plain;
    }

    // A governor whose budget the test chooses; its sample is valid, so sends reserve first.
    std::shared_ptr<native::TransferResources> governor(std::uint64_t budget = vf::test_support::kGiB)
    {
        // The host sample is built from a total of 16 GiB and a second figure of a tenth of it
        // plus the budget, so 1.6 GiB + 1 GiB with the default. Putting the result into
        // transfer_resources is what switches a send to the pipeline.
        const std::uint64_t total = 16 * vf::test_support::kGiB;
        return std::make_shared<native::TransferResources>(native::TransferResourceLimits {},
            [=] { return vf::test_support::host_memory(total, total / 10 + budget); });
    }

    // The bytes of the file made last, kept in memory because some tests change the file on disk
    // after the send has started.
    QByteArray source_bytes;
    // In the order of the commits: front() is the first state saved for a send, back() the newest.
    std::vector<RelayResumeMetadata> committed;
};

// One combination of size, encryption and send path. The name becomes part of the test's name,
// where only letters, digits and underscores are allowed.
struct EndToEndCase
{
    std::string name;
    qint64 size;
    bool encrypted;
    bool shared; // through the send pipeline on the transfer governor
};

class RelayTransportEndToEnd : public RelayTransportTest,
                               public ::testing::WithParamInterface<EndToEndCase>
{
};

// The whole way of an undisturbed send: session, link, transfer, confirmation. Beyond equal bytes
// it checks that the broker counts the transfer as complete, that the last saved metadata records
// the accepted init, and that the transport lets go of the transfer.
TEST_P(RelayTransportEndToEnd, ReceiverGetsTheSourceBytes)
{
    const EndToEndCase c = GetParam();
    const RelayFileSnapshot file = make_file(c.size);
    const StartRelaySendRequest request = request_for(file, c.encrypted);
    const auto transfer = make_transfer(request);
    RelayClientConfig cfg = config();
    if (c.shared)
        cfg.transfer_resources = governor();
    QWebSocketRelayTransport transport(cfg);
    transport.start_send(transfer, request);
    // Also stops at a terminal state, so that a send that fails early is reported at once with its
    // message instead of after the full wait.
    ASSERT_TRUE(wait_until([&] {
        return state(transfer) == RelayTransferState::waiting_for_receiver || relay_is_terminal_state(state(transfer));
    }));
    ASSERT_EQ(state(transfer), RelayTransferState::waiting_for_receiver)
        << transfer->snapshot().safe_error_message.toStdString();
    const RelayTransferSnapshot ready = transfer->snapshot();
    ASSERT_TRUE(parse_relay_single_link(ready.share_url.toString()).valid);
    const Opened opened = open_link(ready.share_url);
    // A plain send puts no key into its link, so the key must be empty and not merely unused.
    EXPECT_EQ(opened.key.size(), c.encrypted ? 32 : 0);
    const auto received = receive(opened, c.size, c.encrypted);
    ASSERT_TRUE(received.has_value());
    ASSERT_TRUE(wait_until([&] { return relay_is_terminal_state(state(transfer)); }, 10000));
    EXPECT_EQ(state(transfer), RelayTransferState::completed)
        << transfer->snapshot().safe_error_message.toStdString();
    // Compares digests, so a failure prints two short values and not up to 20 MiB of bytes.
    EXPECT_EQ(vf::test_support::sha256_of(*received),
        vf::test_support::sha256_of(source_bytes));
    const QJsonObject broker = host.service().relay_transfer(opened.server_id.isEmpty()
            ? ready.server_transfer_id
            : opened.server_id);
    EXPECT_EQ(broker.value(QStringLiteral("state")).toString(), QStringLiteral("complete"));
    // Set by the broker when its own bookkeeping does not add up, which a correct file at the
    // receiver would not reveal.
    EXPECT_FALSE(broker.value(QStringLiteral("invariant_broken")).toBool());
    ASSERT_FALSE(committed.empty());
    EXPECT_TRUE(committed.back().upload_init_accepted.value_or(false));
    // The transport drops its context some time after the transfer has become terminal, so this is
    // waited for and not expected at once.
    EXPECT_TRUE(wait_until([&] { return transport.is_quiescent(QStringLiteral("local-1")); }));
}

// Five sizes, encrypted or plain, on either send path: 5 * 2 * 2 = 20 cases. The name is put
// together from the same values, for example "OneMiBAndOneEncryptedPipelined", and stays unique as
// long as the size names are.
std::vector<EndToEndCase> end_to_end_cases()
{
    // The sizes sit on the frame borders: 0 and 1 byte and exactly 1 MiB all make one frame, and
    // one byte more makes a second frame of a single byte. The 20 MiB case needs many frames in a
    // row.
    const std::pair<const char *, qint64> sizes[] = { { "Empty", 0 }, { "OneByte", 1 },
        { "OneMiB", kMiB }, { "OneMiBAndOne", kMiB + 1 }, { "TwentyMiB", 20 * kMiB } };
    std::vector<EndToEndCase> cases;
    for (const auto &[name, size] : sizes) {
        for (const bool encrypted : { true, false }) {
            for (const bool shared : { false, true }) {
                cases.push_back({ std::string(name) + (encrypted ? "Encrypted" : "Plain")
                        + (shared ? "Pipelined" : ""),
                    size, encrypted, shared });
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Sizes, RelayTransportEndToEnd, ::testing::ValuesIn(end_to_end_cases()),
    [](const ::testing::TestParamInfo<EndToEndCase> &info) { return info.param.name; });

// An id the transport does not know is quiescent while nothing runs, but no id is while the
// transport is inside its own work. The commit callback is used as the place to ask, because it is
// called in the middle of the set-up.
TEST_F(RelayTransportTest, QuiescenceFollowsBusyWorkAndContexts)
{
    QWebSocketRelayTransport transport(config());
    EXPECT_TRUE(transport.is_quiescent(QStringLiteral("never-seen")));
    const RelayFileSnapshot file = make_file(10);
    const StartRelaySendRequest request = request_for(file, false);
    const auto transfer = make_transfer(request);
    bool quiet_while_busy = true;
    RelayClientConfig c = config();
    // The callback has to ask the transport that is built from this same configuration, so it goes
    // through a pointer that is filled in once the object exists. No callback runs before
    // start_send.
    QWebSocketRelayTransport *self = nullptr;
    c.commit_resume_metadata = [&](const QString &, const RelayResumeMetadata &) {
        // Asks about an id with no transfer behind it. The answer is still no, so a caller cannot
        // mistake a busy transport for an idle one by asking about the wrong id.
        quiet_while_busy = self->is_quiescent(QStringLiteral("another-id"));
        return true;
    };
    QWebSocketRelayTransport busy(c);
    self = &busy;
    busy.start_send(transfer, request);
    // Checked right after start_send, without a wait: the first commit has already happened when
    // the call returns.
    EXPECT_FALSE(quiet_while_busy);
    EXPECT_FALSE(busy.is_quiescent(QStringLiteral("local-1")));
    // The transfer is moved to cancelled first and the transport is told afterwards. The same
    // order, transfer before transport, is used for pause and resume throughout.
    ASSERT_TRUE(transfer->cancel());
    busy.cancel(QStringLiteral("local-1"));
    EXPECT_TRUE(wait_until([&] { return busy.is_quiescent(QStringLiteral("local-1")); }));
}

// Several HTTP clients can hold copies of the cookie at once. A rotation is accepted only from a
// client made after the latest change; one from an older client would put back a cookie that has
// been replaced since.
TEST_F(RelayTransportTest, CookieRotationsFromOlderClientsAreDropped)
{
    RelayClientConfig c = config();
    QStringList forwarded;
    c.on_session_cookie_rotated = [&](const QString &cookie) { forwarded.append(cookie); };
    QWebSocketRelayTransport transport(c);
    // A blank cookie is ignored and the old one stays; any other is stored without the spaces
    // around it.
    transport.update_session_cookie(QStringLiteral("   "));
    EXPECT_EQ(transport.config_for_tests().session_cookie, cookie);
    transport.update_session_cookie(QStringLiteral("  fresh  "));
    EXPECT_EQ(transport.config_for_tests().session_cookie, QStringLiteral("fresh"));

    const RelayClientConfig older = transport.make_http_client_config();
    transport.update_session_cookie(QStringLiteral("newest"));
    // This client was made before "newest" was set, so its rotation is neither stored nor passed
    // on to the owner's callback.
    older.on_session_cookie_rotated(QStringLiteral("stale"));
    EXPECT_EQ(transport.config_for_tests().session_cookie, QStringLiteral("newest"));
    EXPECT_TRUE(forwarded.isEmpty());

    const RelayClientConfig first = transport.make_http_client_config();
    const RelayClientConfig second = transport.make_http_client_config();
    // Both clients start from the same cookie. The second one's rotation is accepted and makes the
    // first one older, so "behind" is dropped although it arrives later. The rotated value is kept
    // with its spaces, unlike one given to update_session_cookie.
    second.on_session_cookie_rotated(QStringLiteral(" rotated "));
    first.on_session_cookie_rotated(QStringLiteral("behind"));
    EXPECT_EQ(transport.config_for_tests().session_cookie, QStringLiteral(" rotated "));
    EXPECT_EQ(forwarded, QStringList { QStringLiteral(" rotated ") });
}

TEST_F(RelayTransportTest, ParkedSetupWaitsForBackgroundWorkAndCancelRemovesOnlyIt)
{
    // Read by the transport through the callback below and changed by the test while the set-up is
    // parked.
    std::atomic<bool> allowed { false };
    RelayClientConfig c = config();
    c.background_work_allowed = [&] { return allowed.load(); };
    QWebSocketRelayTransport transport(c);
    const RelayFileSnapshot file = make_file(10);
    const StartRelaySendRequest request = request_for(file, false);
    const auto transfer = make_transfer(request);
    transport.start_send(transfer, request);
    // Parked means known to the transport but not begun, so the id is not quiescent although the
    // service has seen nothing of it.
    EXPECT_TRUE(transport.has_pending_setup_for_tests(QStringLiteral("local-1")));
    EXPECT_FALSE(transport.is_quiescent(QStringLiteral("local-1")));
    transport.cancel(QStringLiteral("local-1"));
    EXPECT_FALSE(transport.has_pending_setup_for_tests(QStringLiteral("local-1")));
    EXPECT_TRUE(transport.is_quiescent(QStringLiteral("local-1")));
    // Cancelling on the transport removes the parked set-up and leaves the transfer's own state
    // alone. That is why the same transfer can be started again below without another
    // begin_preparing.
    EXPECT_EQ(state(transfer), RelayTransferState::preparing);
    EXPECT_TRUE(host.service().relay_log().isEmpty());

    // Parked again, it runs by itself once background work is allowed.
    transport.start_send(transfer, request);
    // The transport is not called after this change; it has to notice by asking the callback
    // again.
    allowed = true;
    EXPECT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }));
}

// A way to make the set-up fail before a receiver is involved. The arrange function may change the
// service, the client configuration or both; the category and text are what the user's transfer
// must end with.
struct SetupFailureCase
{
    const char *name;
    std::function<void(DevServiceHost &, RelayClientConfig &)> arrange;
    RelayErrorCategory category;
    const char *message;
};

class RelayTransportSetupFailure : public RelayTransportTest,
                                   public ::testing::WithParamInterface<SetupFailureCase>
{
};

TEST_P(RelayTransportSetupFailure, FailsWithTheCategoryAndText)
{
    const SetupFailureCase c = GetParam();
    RelayClientConfig cfg = config();
    // Has to run before the transport is constructed from this configuration.
    c.arrange(host, cfg);
    QWebSocketRelayTransport transport(cfg);
    const RelayFileSnapshot file = make_file(10);
    const StartRelaySendRequest request = request_for(file, true);
    const auto transfer = make_transfer(request);
    transport.start_send(transfer, request);
    // Waits for a terminal state instead of for failure, so a send that completes or is cancelled
    // shows up as a wrong state and not as a timeout.
    ASSERT_TRUE(wait_until([&] { return relay_is_terminal_state(state(transfer)); }));
    const RelayTransferSnapshot s = transfer->snapshot();
    EXPECT_EQ(s.state, RelayTransferState::failed);
    EXPECT_EQ(s.last_error_category, c.category);
    EXPECT_EQ(s.safe_error_message, QString::fromUtf8(c.message));
    EXPECT_TRUE(wait_until([&] { return transport.is_quiescent(QStringLiteral("local-1")); }));
}

INSTANTIATE_TEST_SUITE_P(Table, RelayTransportSetupFailure,
    ::testing::Values(
        SetupFailureCase { "QuotaExceeded",
            [](DevServiceHost &h, RelayClientConfig &) {
                // Takes the current settings and changes a single field, so the rest of the
                // service behaves as in the other tests.
                devservice::DevRelaySettings s = h.service().relay_settings();
                s.transfers_left = 0;
                h.service().set_relay_settings(s);
            },
            RelayErrorCategory::quota_exceeded, "Zazuv quota has been exceeded." },
        SetupFailureCase { "ForeignWsHost",
            [](DevServiceHost &, RelayClientConfig &c) {
                // The service's socket address is then on no allowed domain. The attempts are used
                // up first, so the transfer ends as retry_exhausted and not with a category of its
                // own for the refused host.
                c.relay_domains = { QStringLiteral("relay.example.test") };
            },
            RelayErrorCategory::retry_exhausted, "Automated retry attempts were exhausted." },
        SetupFailureCase { "EncryptedResumeStateNotReserved",
            [](DevServiceHost &, RelayClientConfig &c) { c.reserve_encrypted_resume_state = {}; },
            RelayErrorCategory::unknown, "Could not reserve encrypted Zazuv resume state." }),
    [](const ::testing::TestParamInfo<SetupFailureCase> &info) { return std::string(info.param.name); });

TEST_F(RelayTransportTest, PlainSendWithoutSingleLinksUsesTheDirectUrl)
{
    devservice::DevRelaySettings s = host.service().relay_settings();
    // With no lookup address the service offers no single links, and the sender falls back to a
    // link that carries the download address itself. The send is plain, so no key has to travel in
    // that link.
    s.single_link_lookup = QString();
    host.service().set_relay_settings(s);
    const RelayFileSnapshot file = make_file(3000);
    const StartRelaySendRequest request = request_for(file, false);
    const auto transfer = make_transfer(request);
    QWebSocketRelayTransport transport(config());
    transport.start_send(transfer, request);
    ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }));
    const QUrl share = transfer->snapshot().share_url;
    // Makes sure that open_link below takes its second branch; otherwise the test would pass
    // without having used the direct link.
    EXPECT_FALSE(parse_relay_single_link(share.toString()).valid);
    const auto received = receive(open_link(share), 3000, false);
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, source_bytes);
    EXPECT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::completed; }));
}

// A close right after the handshake and the failure it must lead to. The code alone does not
// decide: four rows share 1011 and end in three different categories, depending on the reason text
// and on whether the send may resume.
struct CloseCase
{
    const char *name;
    int code;
    const char *reason;
    RelayErrorCategory category;
    const char *message;
    // False turns an ordinary interruption into the end of the send. With a resumable send the
    // same kind of close is retried, so these rows would not reach a terminal state at this point.
    bool resumable;
};

class RelayTransportCloseFailure : public RelayTransportTest,
                                   public ::testing::WithParamInterface<CloseCase>
{
};

// The service closes the sender's socket right after its "ok".
TEST_P(RelayTransportCloseFailure, ClosesAfterOkEndTheSendAsTheyMust)
{
    const CloseCase c = GetParam();
    // Queued before the send exists, so no transfer id can be given; the fault takes effect at the
    // first sender socket that reaches this message.
    DevRelaySocketFault fault;
    fault.side = QStringLiteral("sender");
    fault.on_message = QStringLiteral("ok");
    fault.action = QStringLiteral("close");
    fault.close_code = c.code;
    fault.close_reason = QString::fromUtf8(c.reason);
    host.service().add_relay_fault(fault);
    const RelayFileSnapshot file = make_file(100);
    StartRelaySendRequest request = request_for(file, true);
    request.resumable_requested = c.resumable;
    const auto transfer = make_transfer(request);
    QWebSocketRelayTransport transport(config());
    transport.start_send(transfer, request);
    ASSERT_TRUE(wait_until([&] { return relay_is_terminal_state(state(transfer)); }));
    const RelayTransferSnapshot s = transfer->snapshot();
    EXPECT_EQ(s.last_error_category, c.category);
    // The message is a fixed sentence per category and does not repeat the service's reason, which
    // in one row contains control characters.
    EXPECT_EQ(s.safe_error_message, QString::fromUtf8(c.message));
}

INSTANTIATE_TEST_SUITE_P(Table, RelayTransportCloseFailure,
    ::testing::Values(CloseCase { "PolicyViolation", 1008, "Invalid relay handshake",
                          RelayErrorCategory::invalid_transition,
                          "The Zazuv service refused to continue this transfer.", true },
        CloseCase { "NotResumeEligible", 1011, "Server restarting",
            RelayErrorCategory::network_error, "The network connection was interrupted.", false },
        CloseCase { "DeroZaruRefused", 1011, "Invalid dero zaru authorization",
            RelayErrorCategory::pass_required,
            "This Dero Zaru authorization is no longer available. Refresh Zazuv and select the "
            "pass again.",
            true },
        CloseCase { "ResumeFatal", 1011, "Failed resume attempt, should not retry",
            RelayErrorCategory::invalid_transition,
            "The Zazuv service refused to continue this transfer.", true },
        CloseCase { "ControlCharactersNotResumable", 1011, "bad\x01\x7f\nreason",
            RelayErrorCategory::network_error, "The network connection was interrupted.", false }),
    [](const ::testing::TestParamInfo<CloseCase> &info) { return std::string(info.param.name); });

// A hold before "ok": the watchdog aborts the socket and the init goes out again.
TEST_F(RelayTransportTest, HeldHandshakeIsAbortedAndRetried)
{
    DevRelaySocketFault fault;
    fault.side = QStringLiteral("sender");
    fault.on_message = QStringLiteral("ok");
    // The service keeps its "ok" back but leaves the socket open, so no close arrives and only a
    // timeout on the sender's side can end the wait.
    fault.action = QStringLiteral("hold");
    host.service().add_relay_fault(fault);
    const RelayFileSnapshot file = make_file(100);
    const StartRelaySendRequest request = request_for(file, false);
    const auto transfer = make_transfer(request);
    QWebSocketRelayTransport transport(config());
    transport.start_send(transfer, request);
    ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }, 10000))
        << transfer->snapshot().safe_error_message.toStdString();
    EXPECT_GE(transfer->snapshot().retry_count, 0);
    // Counts the hellos the service has logged for this transfer. Two are expected, both inits:
    // without an "ok" the sender cannot know that its first init was taken, so it has nothing to
    // resume.
    int inits = 0;
    for (const QJsonValue &line : host.service().relay_log(transfer->snapshot().server_transfer_id)) {
        const QString in = line.toObject().value(QStringLiteral("in")).toString();
        if (in.contains(QLatin1String("\"action\":\"init\"")))
            ++inits;
    }
    EXPECT_EQ(inits, 2);
}

// How the first socket ends and which hello must follow. A plain drop and a redirect are both run
// on each send path.
struct MidStreamCase
{
    const char *name;
    const char *reason; // %1: the other region's relay address
    const char *hello; // the sender's action on its second socket
    bool shared;
};

class RelayTransportMidStream : public RelayTransportTest,
                                public ::testing::WithParamInterface<MidStreamCase>
{
};

// The sender's socket closes after frames have flowed. Dropped, it reopens as a resume;
// redirected, its first socket's hello (an init) goes to the new address. Either way the
// service answers with its restart point and the file still arrives whole.
TEST_P(RelayTransportMidStream, SenderResumesAtTheRestartPointAndCompletes)
{
    const MidStreamCase c = GetParam();
    // The second listener of the same service stands for another region. base_url is an HTTP
    // address, so scheme and path are changed to those of the relay socket.
    QUrl other = host.base_url(QStringLiteral("US"));
    other.setScheme(QStringLiteral("ws"));
    other.setPath(QStringLiteral("/relay"));
    // Three full frames and a last one of 7 bytes, so the drop after the first frame leaves full
    // and short frames to be sent again.
    const qint64 size = 3 * kMiB + 7;
    const RelayFileSnapshot file = make_file(size);
    const StartRelaySendRequest request = request_for(file, true);
    const auto transfer = make_transfer(request);
    RelayClientConfig cfg = config();
    if (c.shared)
        cfg.transfer_resources = governor();
    QWebSocketRelayTransport transport(cfg);
    transport.start_send(transfer, request);
    ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }));
    // Added only after the first handshake is over, so it can hit nothing but the data that flows
    // once the receiver is ready.
    DevRelaySocketFault fault;
    fault.side = QStringLiteral("sender");
    // The size of one sealed full frame: the socket closes when the sender's first frame has
    // crossed it.
    fault.at_wire_byte = kMiB + 28;
    fault.action = QStringLiteral("close");
    fault.close_code = 4001; // Qt's socket refuses 1012 as a protocol error
    fault.close_reason = QString::fromUtf8(c.reason);
    if (fault.close_reason.contains(QLatin1String("%1")))
        fault.close_reason = fault.close_reason.arg(other.toString());
    host.service().add_relay_fault(fault);
    const Opened opened = open_link(transfer->snapshot().share_url);
    const auto received = receive(opened, size, true);
    ASSERT_TRUE(received);
    EXPECT_EQ(vf::test_support::sha256_of(*received),
        vf::test_support::sha256_of(source_bytes));
    ASSERT_TRUE(wait_until([&] { return relay_is_terminal_state(state(transfer)); }, 10000));
    EXPECT_EQ(state(transfer), RelayTransferState::completed)
        << transfer->snapshot().safe_error_message.toStdString();
    const QJsonObject broker = host.service().relay_transfer(opened.server_id);
    EXPECT_FALSE(broker.value(QStringLiteral("invariant_broken")).toBool());
    // Without this a fault that never fired would leave an undisturbed send, and the comparison of
    // the bytes would pass all the same.
    EXPECT_EQ(broker.value(QStringLiteral("faults_consumed")).toArray().size(), 1);
    // Reads the sender's side of the service log: the action of each hello in order, and how often
    // the service named a restart point. Both kinds of close need exactly two hellos and one such
    // answer, even where the second hello is an init.
    QStringList hellos;
    int answers = 0;
    for (const QJsonValue &line : host.service().relay_log(opened.server_id)) {
        const QJsonObject entry = line.toObject();
        // The receiver's lines are in the same log and may hold a resume and a restart point of
        // their own.
        if (entry.value(QStringLiteral("side")).toString() != QLatin1String("sender"))
            continue;
        const QString in = entry.value(QStringLiteral("in")).toString();
        if (in.contains(QLatin1String("\"role\":\"upload\"")))
            hellos.append(QJsonDocument::fromJson(in.toUtf8()).object().value(QStringLiteral("action")).toString());
        answers += entry.value(QStringLiteral("out")).toString().contains(QLatin1String("\"resume_meta\"")) ? 1 : 0;
    }
    EXPECT_EQ(hellos, (QStringList { QStringLiteral("init"), QString::fromUtf8(c.hello) }));
    EXPECT_EQ(answers, 1);
    EXPECT_TRUE(wait_until([&] { return transport.is_quiescent(transfer->id()); }));
}

INSTANTIATE_TEST_SUITE_P(Table, RelayTransportMidStream,
    ::testing::Values(MidStreamCase { "Dropped", "Server restarting", "resume", false },
        MidStreamCase { "Redirected", R"({"connect_to":"%1"})", "init", false },
        MidStreamCase { "DroppedPipelined", "Server restarting", "resume", true },
        MidStreamCase { "RedirectedPipelined", R"({"connect_to":"%1"})", "init", true }),
    [](const ::testing::TestParamInfo<MidStreamCase> &info) { return std::string(info.param.name); });

// The service sends a restart point whose checkpoint tag is not the one the sender made, or
// one a frame ahead of what it proved: the send fails and its saved resume state stays at the
// last checkpoint it proved.
TEST_F(RelayTransportTest, ResumeWithAWrongCheckpointTagFails)
{
    // Each pass needs its own file, transfer id and transport, because the service and its log go
    // on from one pass to the next.
    for (const char *action : { "wrong_tag", "resume_ahead" }) {
        SCOPED_TRACE(action);
        // The checks below compare with the first commit, which has to be one of this pass.
        committed.clear();
        const qint64 size = 3 * kMiB + 7;
        const RelayFileSnapshot file = make_file(size, QString::fromUtf8(action) + QStringLiteral(".bin"));
        const StartRelaySendRequest request = request_for(file, true);
        auto transfer = std::make_shared<RelayTransfer>(QString::fromUtf8(action), request, fast_policy(),
            std::make_shared<FixedClock>());
        ASSERT_TRUE(transfer->begin_preparing());
        QWebSocketRelayTransport transport(config());
        transport.start_send(transfer, request);
        ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }));
        DevRelaySocketFault drop;
        // Ties the fault to this transfer, so it cannot be taken by a socket of another pass.
        drop.transfer_id = transfer->snapshot().server_transfer_id;
        drop.side = QStringLiteral("sender");
        drop.at_wire_byte = kMiB + 28;
        drop.action = QStringLiteral("close");
        drop.close_code = 4001;
        drop.close_reason = QStringLiteral("Server restarting");
        host.service().add_relay_fault(drop);
        // Waits its turn behind the drop: the first fault makes the sender reconnect, and this one
        // then spoils the restart point it is given.
        DevRelaySocketFault wrong;
        wrong.transfer_id = drop.transfer_id;
        wrong.side = QStringLiteral("sender");
        wrong.action = QString::fromUtf8(action);
        host.service().add_relay_fault(wrong);
        const Opened opened = open_link(transfer->snapshot().share_url);
        // Speaks to the peer directly and not through receive(), since the sender fails and no
        // complete file will arrive.
        RelayScriptedPeer receiver;
        ASSERT_TRUE(receiver.open(opened.direct));
        const QString channel = QUrlQuery(opened.direct).queryItemValue(QStringLiteral("token"));
        receiver.receiver_init(channel, 0);
        ASSERT_TRUE(receiver.await_text());
        // Taken before download_ready, because from that message on frames can flow and further
        // commits can follow.
        const size_t saved_before = committed.size();
        receiver.download_ready(channel);
        ASSERT_TRUE(wait_until([&] { return relay_is_terminal_state(state(transfer)); }, 10000));
        const RelayTransferSnapshot s = transfer->snapshot();
        EXPECT_EQ(s.state, RelayTransferState::failed);
        EXPECT_EQ(s.last_error_category, RelayErrorCategory::invalid_transition);
        EXPECT_EQ(s.safe_error_message, QStringLiteral("Zazuv encryption resume checkpoint is invalid."));
        ASSERT_FALSE(committed.empty());
        // A commit made after the data began may repeat the first proven position but must not
        // move past it. Saving the service's wrong restart point would make a later restore start
        // from a place the sender never confirmed.
        for (size_t i = saved_before; i < committed.size(); ++i) {
            EXPECT_EQ(committed[i].checkpoint_tag, committed.front().checkpoint_tag);
            EXPECT_EQ(committed[i].staked_offset, committed.front().staked_offset);
        }
        // Both faults must have fired, or the failure could have come from somewhere else.
        EXPECT_EQ(host.service().relay_transfer(opened.server_id).value(QStringLiteral("faults_consumed")).toArray().size(), 2);
        EXPECT_TRUE(wait_until([&] { return transport.is_quiescent(transfer->id()); }));
    }
}

// Broken text after "ok" ends the send as a network failure with its own sentence; no byte of
// the file goes out.
TEST_F(RelayTransportTest, MalformedTextToTheSenderFailsTheSend)
{
    DevRelaySocketFault broken;
    broken.side = QStringLiteral("sender");
    broken.on_message = QStringLiteral("ok");
    // The handshake itself succeeds and the unreadable text comes with it, so the socket is open
    // and the sender would be able to go on if it ignored the text.
    broken.action = QStringLiteral("malformed_text");
    host.service().add_relay_fault(broken);
    const RelayFileSnapshot file = make_file(kMiB + 5);
    const StartRelaySendRequest request = request_for(file, true);
    const auto transfer = make_transfer(request);
    QWebSocketRelayTransport transport(config());
    transport.start_send(transfer, request);
    ASSERT_TRUE(wait_until([&] { return relay_is_terminal_state(state(transfer)); }));
    const RelayTransferSnapshot s = transfer->snapshot();
    EXPECT_EQ(s.state, RelayTransferState::failed);
    EXPECT_EQ(s.last_error_category, RelayErrorCategory::network_error);
    EXPECT_EQ(s.safe_error_message, QStringLiteral("Zazuv server sent malformed JSON."));
    // A line of the service log has a "binary" entry when it stands for a data message, so
    // counting these entries counts the frames that reached the service.
    int binaries = 0;
    for (const QJsonValue &line : host.service().relay_log())
        binaries += line.toObject().contains(QStringLiteral("binary")) ? 1 : 0;
    EXPECT_EQ(binaries, 0);
    EXPECT_TRUE(wait_until([&] { return transport.is_quiescent(transfer->id()); }));
}

// Starts from resume metadata that is valid as a whole and lets one function break one thing. A
// row without a message is the one whose state must be accepted.
struct RestoreCase
{
    const char *name;
    std::function<void(RelayResumeMetadata &, StartRelaySendRequest &)> spoil;
    const char *message;
};

class RelayTransportRestore : public RelayTransportTest,
                              public ::testing::WithParamInterface<RestoreCase>
{
};

TEST_P(RelayTransportRestore, InvalidStoredStateFails)
{
    const RestoreCase c = GetParam();
    // Three frames: two full ones and a last one of 5 bytes. The saved position is after the
    // first.
    const qint64 size = 2 * kMiB + 5;
    const RelayFileSnapshot file = make_file(size);
    StartRelaySendRequest request = request_for(file, true);
    const QByteArray key(32, 'k');
    const QString attempt = QStringLiteral("attempt-0123456789abcd");
    RelayResumeMetadata m;
    m.transfer_id = QStringLiteral("server-1");
    m.transfer_url = QUrl(QStringLiteral("ws://127.0.0.1:1/relay/server-1"));
    m.relay_session_token = QStringLiteral("token");
    m.file = file;
    m.encryption_profile = QStringLiteral("fixed-v1");
    m.encryption_attempt_id = attempt;
    // The frame index and the offset describe the same position and must agree: frame 1 begins at
    // 1 MiB. One of the rows moves only the offset to show that the pair is checked.
    m.encrypted_next_frame_index = 1;
    m.staked_offset = kMiB;
    // Both tags are computed from the real key, attempt, size and position, so a failure of a
    // spoiled row comes from its own change and not from made-up tags.
    m.profile_tag = detail::base64url_encode(detail::relay_fixed_profile_tag(
        key, attempt, size, detail::relay_fixed_frame_count(size), QString()));
    m.checkpoint_tag
        = detail::base64url_encode(detail::relay_fixed_checkpoint_tag(key, attempt, kMiB, 1));
    m.upload_init_accepted = true;
    request.restore_content_key = key;
    // Last, so that it can spoil the metadata as well as the request, and before either is handed
    // to the transfer or the transport.
    c.spoil(m, request);
    auto transfer = std::make_shared<RelayTransfer>(
        QStringLiteral("local-1"), request, fast_policy(), std::make_shared<FixedClock>());
    // Takes the place of begin_preparing for a transfer that continues from saved state.
    ASSERT_TRUE(transfer->restore_from_resume(m));
    QWebSocketRelayTransport transport(config());
    transport.restore_send(transfer, request, m);
    // For the valid row it is enough to look at the context the transport has built; the address
    // leads nowhere useful, so the send itself is not followed.
    if (QString::fromUtf8(c.message).isEmpty()) {
        const auto context = transport.upload_context_for_tests(QStringLiteral("local-1"));
        ASSERT_TRUE(context);
        EXPECT_EQ(context->session_phase, 2);
        EXPECT_EQ(context->encrypted_resume_frame_index, 1);
        // The metadata has a ws address and the request an https one. The context ends up with
        // wss, so the request's address was taken and its scheme turned into that of a socket.
        EXPECT_EQ(context->transfer_url.scheme(), QStringLiteral("wss"));
        return;
    }
    // No wait is needed: the saved state is checked inside restore_send, which also leaves no
    // context behind for a refused transfer.
    EXPECT_EQ(state(transfer), RelayTransferState::failed);
    EXPECT_EQ(transfer->snapshot().last_error_category, RelayErrorCategory::invalid_transition);
    EXPECT_EQ(transfer->snapshot().safe_error_message, QString::fromUtf8(c.message));
    EXPECT_TRUE(transport.is_quiescent(QStringLiteral("local-1")));
}

INSTANTIATE_TEST_SUITE_P(Table, RelayTransportRestore,
    ::testing::Values(
        RestoreCase { "Valid",
            [](RelayResumeMetadata &, StartRelaySendRequest &r) {
                r.existing_transfer_id = QStringLiteral("server-1");
                r.transfer_url = QUrl(QStringLiteral("https://relay.example.test:8443/relay/x"));
            },
            "" },
        RestoreCase { "TagMismatch",
            [](RelayResumeMetadata &m, StartRelaySendRequest &) {
                // Forty-three characters are the length of an unpadded tag of 32 bytes, so this
                // row fails because the tag is wrong and not because of its form.
                m.checkpoint_tag = QString(43, QLatin1Char('A'));
            },
            "Encrypted Zazuv resume state is invalid." },
        RestoreCase { "OffsetNotAtFrame",
            [](RelayResumeMetadata &m, StartRelaySendRequest &) { m.staked_offset = kMiB + 1; },
            "Encrypted Zazuv resume state is invalid." },
        RestoreCase { "ShortKey",
            [](RelayResumeMetadata &, StartRelaySendRequest &r) { r.restore_content_key.chop(1); },
            "Zazuv encryption resume key is invalid." },
        RestoreCase { "NoProfile",
            [](RelayResumeMetadata &m, StartRelaySendRequest &) { m.encryption_profile.clear(); },
            "Encrypted Zazuv resumes require the fixed-v1 profile." }),
    [](const ::testing::TestParamInfo<RestoreCase> &info) { return std::string(info.param.name); });

// Reads of a pipelined send, counted per 1 MiB frame of the file.
using FrameReads = std::array<std::atomic<int>, 8>;

// Forwards to a real read handle and counts each read under the frame in which it starts. The
// counters belong to the factory, so reads through several handles of the same file add up.
class CountingReadHandle : public native::RelaySourceReadHandle
{
public:
    CountingReadHandle(std::shared_ptr<native::RelaySourceReadHandle> inner, FrameReads *reads)
        : inner(std::move(inner))
        , reads(reads)
    {
    }
    const native::RelaySourceIdentity &identity() const override { return inner->identity(); }
    native::RelaySourceReadResult read_at(long long offset, long long length, const std::atomic<bool> &cancel,
        std::span<char> buffer) override
    {
        // Offsets beyond the last slot are counted in it, so the index stays inside the array:
        // with eight slots an offset of 9 MiB goes to slot 7. The files tested with it have at
        // most four frames and each frame has its own slot.
        ++(*reads)[std::size_t(std::min<long long>(offset / kMiB, qint64(reads->size()) - 1))];
        return inner->read_at(offset, length, cancel, buffer);
    }
    bool close(QString *error) override { return inner->close(error); }

    std::shared_ptr<native::RelaySourceReadHandle> inner;
    // Not owned; the factory that holds the counters has to outlive the handles.
    FrameReads *reads;
};

// Counts the reads of the file, so a test can tell a resent frame from one read again.
class CountingSource : public native::RelaySource
{
public:
    // Opens the same local file as an ordinary source. Reads made on the source itself go to one
    // counter and reads made through its handles to the other, which tells the two send paths
    // apart.
    CountingSource(const QString &path, const QString &source_id, std::atomic<int> *reads,
        FrameReads *handle_reads)
        : inner(path, source_id, QString(), false)
        , reads(reads)
        , handle_reads(handle_reads)
    {
    }
    bool open(QString *error) override { return inner.open(error); }
    void close() override { inner.close(); }
    bool is_open() const override { return inner.is_open(); }
    native::RelaySourceFailure failure() const override { return inner.failure(); }
    long long size() const override { return inner.size(); }
    long long position() const override { return inner.position(); }
    bool seek(long long position, QString *error) override { return inner.seek(position, error); }
    QByteArray read(long long max_bytes, QString *error) override
    {
        // Counts calls and not bytes, and counts a read even when it then fails.
        ++*reads;
        return inner.read(max_bytes, error);
    }
    native::RelaySourceIdentity identity() const override { return inner.identity(); }
    bool verify_identity(const native::RelaySourceIdentity &expected, QString *error) const override
    {
        return inner.verify_identity(expected, error);
    }
    std::shared_ptr<native::RelaySourceReadHandle> make_read_handle(
        const native::RelaySourceIdentity &expected, QString *error) override
    {
        auto handle = inner.make_read_handle(expected, error);
        // A missing handle is passed on as it is, with the error already filled in. Wrapped, it
        // would look like a valid handle and crash at its first use.
        if (!handle)
            return handle;
        return std::make_shared<CountingReadHandle>(std::move(handle), handle_reads);
    }

    native::LocalRelaySource inner;
    std::atomic<int> *reads;
    FrameReads *handle_reads;
};

// Gives out counting sources for one path. The counters live here and not in the sources, so a
// source that is closed and made again during a resume does not start from zero.
class CountingFactory : public native::RelaySourceFactory
{
public:
    explicit CountingFactory(QString path)
        : path(std::move(path))
    {
    }
    // Opens the given path whatever id is asked for; the id is only handed on to the source.
    std::unique_ptr<native::RelaySource> make_source(const QString &source_id) override
    {
        return std::make_unique<CountingSource>(path, source_id, &reads, &handle_reads);
    }
    QString path;
    std::atomic<int> reads { 0 };
    FrameReads handle_reads {};
};

// The sender's socket drops with its first frame, which the broker never takes; the broker
// then restarts the stream at frame 0. Frames still in the replay ring go out again as they
// were, on either path; without a ring each one is read and sealed again.
TEST_F(RelayTransportTest, ResumedSendResendsFromTheReplayRing)
{
    // The modes cover two switches: even ones keep a replay ring, and from 2 on the send uses the
    // pipeline. So 0 is own pumps with a ring and 3 the pipeline without one.
    for (const int mode : { 0, 1, 2, 3 }) {
        const bool ring = mode % 2 == 0;
        const bool shared = mode >= 2;
        SCOPED_TRACE(std::string(ring ? "ring" : "no ring") + (shared ? ", pipelined" : ", own pumps"));
        const qint64 size = 3 * kMiB + 7;
        RelayFileSnapshot file = make_file(size, QStringLiteral("r%1.bin").arg(mode));
        file.source_id = QStringLiteral("source-1");
        const StartRelaySendRequest request = request_for(file, true);
        auto transfer = std::make_shared<RelayTransfer>(QStringLiteral("t%1").arg(mode),
            request, fast_policy(), std::make_shared<FixedClock>());
        ASSERT_TRUE(transfer->begin_preparing());
        RelayClientConfig c = config();
        auto factory = std::make_shared<CountingFactory>(file.local_path);
        c.source_factory = factory;
        // Zero turns the ring off. The other value is far more than the file needs, so no frame is
        // pushed out before it has to be sent again.
        c.encrypted_replay_limit_bytes = ring ? quint64(1) << 40 : 0;
        if (shared)
            c.transfer_resources = governor();
        QWebSocketRelayTransport transport(c);
        transport.start_send(transfer, request);
        ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }))
            << int(state(transfer)) << transfer->snapshot().safe_error_message.toStdString();
        DevRelaySocketFault fault;
        fault.transfer_id = transfer->snapshot().server_transfer_id;
        fault.side = QStringLiteral("sender");
        fault.at_wire_byte = kMiB + 28;
        fault.action = QStringLiteral("close");
        fault.close_code = 4001;
        fault.close_reason = QStringLiteral("Server restarting");
        host.service().add_relay_fault(fault);
        // Returns only when the whole file has been confirmed, so the sender's drop and its resume
        // both lie inside this call.
        const auto received = receive(open_link(transfer->snapshot().share_url), size, true);
        ASSERT_TRUE(received);
        EXPECT_EQ(*received, source_bytes);
        ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::completed; }, 10000))
            << transfer->snapshot().safe_error_message.toStdString();
        // The pipeline reads through handles and never through the source itself, so its plain
        // read counter must stay at zero.
        if (shared) {
            // The pipeline reads ahead, so only frame 0, sent before the drop, tells.
            EXPECT_EQ(factory->reads.load(), 0);
            if (ring)
                EXPECT_EQ(factory->handle_reads[0].load(), 1);
            else
                EXPECT_GE(factory->handle_reads[0].load(), 2);
        } else if (ring) {
            // The file of 3 MiB + 7 bytes has four frames. Four reads mean that each was read once
            // and the frame lost in the drop came from the ring.
            EXPECT_EQ(factory->reads.load(), 4);
        } else {
            // Without a ring the lost frame has to be read again, which takes at least a fifth
            // read.
            EXPECT_GT(factory->reads.load(), 4);
        }
        EXPECT_EQ(host.service().relay_transfer(transfer->snapshot().server_transfer_id)
                      .value(QStringLiteral("faults_consumed")).toArray().size(),
            1);
    }
}

// A grant one byte short of a whole sealed frame (1 MiB + 28) moves nothing, on either path;
// the rest of the credit, once it comes, moves the whole file.
TEST_F(RelayTransportTest, GrantShortOfAFrameHoldsTheFrameBack)
{
    // Both paths must treat credit by whole frames. A sender that sent part of a frame, or went
    // one byte below zero, would fail here.
    for (const bool shared : { false, true }) {
        SCOPED_TRACE(shared ? "pipelined" : "own pumps");
        const qint64 size = 3 * kMiB + 9;
        RelayFileSnapshot file = make_file(size, shared ? QStringLiteral("s.bin") : QStringLiteral("o.bin"));
        const StartRelaySendRequest request = request_for(file, true);
        auto transfer = std::make_shared<RelayTransfer>(shared ? QStringLiteral("s") : QStringLiteral("o"),
            request, fast_policy(), std::make_shared<FixedClock>());
        ASSERT_TRUE(transfer->begin_preparing());
        RelayClientConfig c = config();
        // No stall abort while the test holds the credit back.
        c.progress_timeout_ms = 60000;
        if (shared)
            c.transfer_resources = governor();
        QWebSocketRelayTransport transport(c);
        transport.start_send(transfer, request);
        ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }));
        DevRelaySocketFault short_grant;
        short_grant.transfer_id = transfer->snapshot().server_transfer_id;
        short_grant.side = QStringLiteral("sender");
        short_grant.action = QStringLiteral("short_grant");
        // A full sealed frame needs kMiB + 28, so this is the largest grant that still allows
        // nothing.
        short_grant.grant_bytes = kMiB + 27;
        host.service().add_relay_fault(short_grant);
        const Opened opened = open_link(transfer->snapshot().share_url);
        auto receiver = std::make_unique<RelayScriptedPeer>();
        QString server_id;
        // The receiver is started separately from the rest of the receive, because the checks in
        // between need a receiver that is ready but has got nothing yet.
        ASSERT_TRUE(start_receiver(*receiver, opened, &server_id));
        // Waits until the short grant has arrived. Checked earlier, an empty log would only show
        // that there was no credit at all.
        ASSERT_TRUE(wait_until([&] {
            const auto context = transport.upload_context_for_tests(transfer->id());
            return context && context->send_credit_bytes == kMiB + 27;
        }));
        // Three round trips over fresh sockets pass through the same service, which gives the
        // sender several chances to act and the service time to log it. A frame sent by mistake
        // would then show up below, without a fixed pause.
        for (int i = 0; i < 3; ++i) {
            QUrl relay = host.base_url();
            relay.setScheme(QStringLiteral("ws"));
            relay.setPath(QStringLiteral("/relay"));
            RelayScriptedPeer round;
            ASSERT_TRUE(round.open(relay));
            ASSERT_TRUE(round.round_trip());
        }
        const auto held = transport.upload_context_for_tests(transfer->id());
        ASSERT_TRUE(held);
        // The credit is untouched: the frame was not sent and nothing was set aside for it either.
        EXPECT_EQ(held->send_credit_bytes, kMiB + 27);
        int binaries = 0;
        for (const QJsonValue &line : host.service().relay_log(opened.server_id))
            binaries += line.toObject().contains(QStringLiteral("binary")) ? 1 : 0;
        EXPECT_EQ(binaries, 0);
        // Lets the service send the credit it has kept back since the short grant.
        host.service().release_relay();
        const auto received = finish_receive(std::move(receiver), server_id, opened, size, true);
        ASSERT_TRUE(received);
        EXPECT_EQ(*received, source_bytes);
        ASSERT_TRUE(wait_until([&] { return relay_is_terminal_state(state(transfer)); }, 10000));
        EXPECT_EQ(state(transfer), RelayTransferState::completed)
            << transfer->snapshot().safe_error_message.toStdString();
        EXPECT_FALSE(host.service().relay_transfer(opened.server_id).value(QStringLiteral("invariant_broken")).toBool());
    }
}

// A ring configured far above 32 MiB keeps at most 32 MiB of sealed frames: on a file of more
// than 32 frames it fills towards the cap and never past it.
TEST_F(RelayTransportTest, ReplayRingAboveItsCapHoldsAtMost32MiB)
{
    // Thirty-five frames. Sealed, 32 full frames would take 32 * 28 = 896 bytes more than 32 MiB,
    // so at most 31 of them fit into the ring and the oldest have to leave it during the send.
    const qint64 size = 34 * kMiB + 5;
    const RelayFileSnapshot file = make_file(size);
    const StartRelaySendRequest request = request_for(file, true);
    const auto transfer = make_transfer(request);
    RelayClientConfig c = config();
    // A limit of one TiB, so what holds the ring back is the built-in cap and not this setting.
    c.encrypted_replay_limit_bytes = quint64(1) << 40;
    QWebSocketRelayTransport transport(c);
    transport.start_send(transfer, request);
    ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }));
    qint64 most = 0;
    QTimer sample;
    // Looks at the ring once a millisecond while the receive below runs the event loop. The
    // context can be missing at the end of the send, so each look asks for it again.
    QObject::connect(&sample, &QTimer::timeout, [&] {
        if (const auto context = transport.upload_context_for_tests(transfer->id()))
            most = std::max(most, context->replay_bytes);
    });
    sample.start(1);
    const auto received = receive(open_link(transfer->snapshot().share_url), size, true);
    sample.stop();
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, source_bytes);
    ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::completed; }, 10000))
        << transfer->snapshot().safe_error_message.toStdString();
    // The upper limit is the rule under test. The lower one makes sure that the ring was in use,
    // since an empty ring would meet the upper limit as well.
    EXPECT_LE(most, 32 * kMiB);
    EXPECT_GE(most, 24 * kMiB) << "the ring was filling towards the cap";
}

// Appending to the file before its first read fails the send as changed; nothing is sent.
TEST_F(RelayTransportTest, FileAppendedBeforeItsReadFailsAsChanged)
{
    const RelayFileSnapshot file = make_file(2 * kMiB);
    const StartRelaySendRequest request = request_for(file, false);
    const auto transfer = make_transfer(request);
    QWebSocketRelayTransport transport(config());
    transport.start_send(transfer, request);
    ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }));
    {
        // The block closes the file and so writes out the added bytes before the receiver is let
        // in. The sender has not read anything at this point.
        QFile appended(file.local_path);
        ASSERT_TRUE(appended.open(QIODevice::Append));
        appended.write("more");
    }
    const Opened opened = open_link(transfer->snapshot().share_url);
    RelayScriptedPeer receiver;
    ASSERT_TRUE(receiver.open(opened.direct));
    const QString channel = QUrlQuery(opened.direct).queryItemValue(QStringLiteral("token"));
    receiver.receiver_init(channel, 0);
    ASSERT_TRUE(receiver.await_text());
    // From here the sender may read. It has to compare the file with what it was at the start
    // before it sends the first piece.
    receiver.download_ready(channel);
    ASSERT_TRUE(wait_until([&] { return relay_is_terminal_state(state(transfer)); }));
    EXPECT_EQ(transfer->snapshot().last_error_category, RelayErrorCategory::local_file_changed);
    int binaries = 0;
    for (const QJsonValue &line : host.service().relay_log(opened.server_id))
        binaries += line.toObject().contains(QStringLiteral("binary")) ? 1 : 0;
    EXPECT_EQ(binaries, 0);
}

// The file grows after its first piece has gone out while the sender waits for more credit:
// the next piece is not sent and the send fails as changed, on either path.
TEST_F(RelayTransportTest, FileAppendedMidSendFailsAsChanged)
{
    for (const bool shared : { false, true }) {
        SCOPED_TRACE(shared ? "pipelined, encrypted" : "own pumps, plain");
        const RelayFileSnapshot file = make_file(3 * kMiB, shared ? QStringLiteral("s.bin") : QStringLiteral("o.bin"));
        const StartRelaySendRequest request = request_for(file, shared);
        auto transfer = std::make_shared<RelayTransfer>(shared ? QStringLiteral("s") : QStringLiteral("o"),
            request, fast_policy(), std::make_shared<FixedClock>());
        ASSERT_TRUE(transfer->begin_preparing());
        RelayClientConfig c = config();
        c.progress_timeout_ms = 60000;
        if (shared)
            c.transfer_resources = governor();
        QWebSocketRelayTransport transport(c);
        transport.start_send(transfer, request);
        ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }));
        // One piece as it appears on the wire: sealed on the pipelined and encrypted pass, bare on
        // the plain one. Granting exactly this much lets the first piece out and stops the sender
        // before the second.
        const qint64 first = shared ? kMiB + 28 : kMiB;
        DevRelaySocketFault short_grant;
        short_grant.transfer_id = transfer->snapshot().server_transfer_id;
        short_grant.side = QStringLiteral("sender");
        short_grant.action = QStringLiteral("short_grant");
        short_grant.grant_bytes = first;
        host.service().add_relay_fault(short_grant);
        const Opened opened = open_link(transfer->snapshot().share_url);
        RelayScriptedPeer receiver;
        QString server_id;
        ASSERT_TRUE(start_receiver(receiver, opened, &server_id));
        // All three have to hold before the file is changed: the sender has moved on by one piece,
        // its credit is used up, and the service has received the piece. Otherwise the change
        // could fall before the first piece and the test would repeat the one above.
        ASSERT_TRUE(wait_until([&] {
            const auto context = transport.upload_context_for_tests(transfer->id());
            return context && context->staked_offset == kMiB && context->send_credit_bytes == 0
                && host.service().relay_transfer(opened.server_id).value(QStringLiteral("received")).toInteger() == first;
        }));
        {
            QFile appended(file.local_path);
            ASSERT_TRUE(appended.open(QIODevice::Append));
            appended.write("more");
        }
        // The remaining credit wakes the sender, which must notice the longer file before it sends
        // the next piece.
        host.service().release_relay();
        ASSERT_TRUE(wait_until([&] { return relay_is_terminal_state(state(transfer)); }));
        EXPECT_EQ(state(transfer), RelayTransferState::failed);
        EXPECT_EQ(transfer->snapshot().last_error_category, RelayErrorCategory::local_file_changed);
        // Records the size of each data message, so the comparison shows both that one piece went
        // out and that it was the whole first piece.
        std::vector<qint64> binaries;
        for (const QJsonValue &line : host.service().relay_log(opened.server_id)) {
            if (line.toObject().contains(QStringLiteral("binary")))
                binaries.push_back(line.toObject().value(QStringLiteral("binary")).toInteger());
        }
        EXPECT_EQ(binaries, std::vector<qint64> { first });
        EXPECT_TRUE(wait_until([&] { return transport.is_quiescent(transfer->id()); }));
    }
}

// The service grants the whole file and then stops reading the sender's socket. The sender
// hands a packet over only while at most 8,388,607 bytes wait on the socket, so the queue
// never holds more than that plus one packet and the send stands still; read again, the
// socket drains and the file arrives whole.
TEST_F(RelayTransportTest, SocketQueueStaysWithinItsBound)
{
    // Room for the whole file, so credit is not what holds the sender back.
    devservice::DevRelayBrokerSettings broker;
    // Must be set before the transfers are made. The files are 24 MiB + 3 bytes, well below it.
    broker.buffer_bytes = 64 * kMiB;
    host.service().set_relay_broker_settings(broker);
    struct Mode
    {
        const char *name;
        bool encrypted;
        bool shared;
        // The largest single message of this mode, which is how far the queue may go beyond the
        // limit.
        qint64 packet;
    };
    // The plain send has smaller packets than the encrypted ones, and the two encrypted passes
    // differ in the path they take.
    for (const Mode m : { Mode { "own pumps, plain", false, false, kMiB },
             Mode { "own pumps, encrypted", true, false, kMiB + 28 },
             Mode { "pipelined, encrypted", true, true, kMiB + 28 } }) {
        SCOPED_TRACE(m.name);
        const qint64 size = 24 * kMiB + 3;
        const QString id = QString::fromUtf8(m.name);
        // The first letters of the mode's name and the encryption flag make the names own0.bin,
        // own1.bin and pip1.bin, so no pass overwrites the file of another.
        const RelayFileSnapshot file = make_file(size, id.left(3) + QString::number(m.encrypted) + QStringLiteral(".bin"));
        const StartRelaySendRequest request = request_for(file, m.encrypted);
        auto transfer = std::make_shared<RelayTransfer>(id, request, fast_policy(), std::make_shared<FixedClock>());
        ASSERT_TRUE(transfer->begin_preparing());
        RelayClientConfig c = config();
        // No stall abort while the service is not reading.
        c.progress_timeout_ms = 60000;
        if (m.shared)
            c.transfer_resources = governor();
        QWebSocketRelayTransport transport(c);
        transport.start_send(transfer, request);
        ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }));
        DevRelaySocketFault stall;
        stall.transfer_id = transfer->snapshot().server_transfer_id;
        stall.side = QStringLiteral("sender");
        // The service sends its grant and stops reading after it, so the sender has full credit
        // and a socket that no longer drains.
        stall.on_message = QStringLiteral("fc_grant");
        stall.action = QStringLiteral("stall");
        host.service().add_relay_fault(stall);
        qint64 peak = 0;
        QTimer sample;
        // Keeps the highest queue seen during the whole send, including the time after the service
        // reads again, where the sender fills the socket anew.
        QObject::connect(&sample, &QTimer::timeout, [&] {
            if (const auto context = transport.upload_context_for_tests(transfer->id()))
                peak = std::max(peak, context->socket_queued_bytes);
        });
        sample.start(1);
        const Opened opened = open_link(transfer->snapshot().share_url);
        auto receiver = std::make_unique<RelayScriptedPeer>();
        QString server_id;
        ASSERT_TRUE(start_receiver(*receiver, opened, &server_id));
        const auto context = transport.upload_context_for_tests(transfer->id());
        ASSERT_TRUE(context);
        // The queue must go above the limit once: the last packet is handed over while the queue
        // is still within it. This is the state in which the sender has to stop.
        ASSERT_TRUE(wait_until([&] { return context->socket_queued_bytes > detail::k_relay_socket_queue_limit; }, 20000))
            << context->socket_queued_bytes << " queued, " << context->staked_offset << " handed over";
        // The plaintext handed to the socket so far. It must stay the same over the following
        // round trips.
        const qint64 handed_over = context->staked_offset;
        EXPECT_LT(handed_over, size);
        EXPECT_GE(context->send_credit_bytes, size - handed_over) << "credit is not what holds it";
        // Gives the sender time in which it could hand over more. It must not, because no byte
        // leaves the socket meanwhile.
        for (int i = 0; i < 3; ++i) {
            QUrl relay = host.base_url();
            relay.setScheme(QStringLiteral("ws"));
            relay.setPath(QStringLiteral("/relay"));
            RelayScriptedPeer round;
            ASSERT_TRUE(round.open(relay));
            ASSERT_TRUE(round.round_trip());
        }
        EXPECT_EQ(context->staked_offset, handed_over);
        // For the plain mode this is 8,388,607 + 1,048,576 = 9,437,183 bytes; sealed packets add
        // 28 more.
        EXPECT_LE(context->socket_queued_bytes, detail::k_relay_socket_queue_limit + m.packet);
        host.service().release_relay();
        const auto received = finish_receive(std::move(receiver), server_id, opened, size, m.encrypted);
        sample.stop();
        ASSERT_TRUE(received);
        EXPECT_EQ(vf::test_support::sha256_of(*received),
            vf::test_support::sha256_of(source_bytes));
        ASSERT_TRUE(wait_until([&] { return relay_is_terminal_state(state(transfer)); }, 10000));
        EXPECT_EQ(state(transfer), RelayTransferState::completed)
            << transfer->snapshot().safe_error_message.toStdString();
        // The same limit applied to the sampled peak, which also covers the drain after the
        // service was released.
        EXPECT_LE(peak, detail::k_relay_socket_queue_limit + m.packet);
        const QJsonObject kept = host.service().relay_transfer(server_id);
        EXPECT_FALSE(kept.value(QStringLiteral("invariant_broken")).toBool());
        // Exactly one fault, the stall: the sender did not reconnect or trip over anything else in
        // between.
        EXPECT_EQ(kept.value(QStringLiteral("faults_consumed")).toArray(), QJsonArray { QStringLiteral("stall") });
    }
}

// A pause drops the socket and its close changes nothing; resume reopens as a resume and the
// file then arrives whole.
TEST_F(RelayTransportTest, PauseThenResumeBeforeTheReceiver)
{
    const qint64 size = kMiB + 3;
    const RelayFileSnapshot file = make_file(size);
    const StartRelaySendRequest request = request_for(file, true);
    const auto transfer = make_transfer(request);
    QWebSocketRelayTransport transport(config());
    transport.start_send(transfer, request);
    ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }));
    const QString id = transfer->id();
    // The transfer is paused before the transport closes its socket, so the close finds a paused
    // transfer and is not taken for an interruption.
    ASSERT_TRUE(transfer->pause());
    transport.pause(id);
    // A round trip on another socket gives the close of the sender's socket time to be handled;
    // only then do the checks below show that it changed nothing.
    RelayScriptedPeer probe;
    QUrl relay = host.base_url();
    relay.setScheme(QStringLiteral("ws"));
    relay.setPath(QStringLiteral("/relay"));
    ASSERT_TRUE(probe.open(relay));
    ASSERT_TRUE(probe.round_trip());
    EXPECT_EQ(state(transfer), RelayTransferState::paused);
    // A close that the user asked for must not use up a retry.
    EXPECT_EQ(transfer->snapshot().retry_count, 0);
    // A paused transfer keeps its context for the resume, so the transport is not done with it.
    EXPECT_FALSE(transport.is_quiescent(id));

    ASSERT_TRUE(transfer->resume());
    transport.resume(id);
    const auto received = receive(open_link(transfer->snapshot().share_url), size, true);
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, source_bytes);
    ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::completed; }, 10000))
        << transfer->snapshot().safe_error_message.toStdString();
    // The scripted receiver says hello with an init here, so a resume in this log comes from the
    // sender. One is expected: the socket opened after the pause.
    int resumes = 0;
    for (const QJsonValue &line : host.service().relay_log(transfer->snapshot().server_transfer_id))
        resumes += line.toObject().value(QStringLiteral("in")).toString().contains(
                       QLatin1String("\"action\":\"resume\""))
            ? 1
            : 0;
    EXPECT_EQ(resumes, 1);
}

// A close that must not end the send. A %1 in the reason is replaced by the second listener's
// address when the test runs, because its port is not known before.
struct RecoveryCase
{
    const char *name;
    int code;
    const char *reason; // %1: the other region's relay address
};

class RelayTransportRecovery : public RelayTransportTest,
                               public ::testing::WithParamInterface<RecoveryCase>
{
};

// Closes in place of "ok" that the sender survives: it says hello again and the file arrives.
TEST_P(RelayTransportRecovery, SenderResumesAndTheFileArrives)
{
    const RecoveryCase c = GetParam();
    QUrl other = host.base_url(QStringLiteral("US"));
    other.setScheme(QStringLiteral("ws"));
    other.setPath(QStringLiteral("/relay"));
    DevRelaySocketFault fault;
    fault.side = QStringLiteral("sender");
    fault.on_message = QStringLiteral("ok");
    fault.action = QStringLiteral("close");
    fault.close_code = c.code;
    fault.close_reason = QString::fromUtf8(c.reason);
    if (fault.close_reason.contains(QLatin1String("%1")))
        fault.close_reason = fault.close_reason.arg(other.toString());
    // Must be queued before the send starts, since it replaces the first "ok" of the handshake.
    host.service().add_relay_fault(fault);
    const qint64 size = kMiB + 9;
    const RelayFileSnapshot file = make_file(size);
    const StartRelaySendRequest request = request_for(file, true);
    const auto transfer = make_transfer(request);
    QWebSocketRelayTransport transport(config());
    transport.start_send(transfer, request);
    // Waits for the link and not for a state: it is what the receiver needs, and it appears once a
    // handshake has succeeded.
    ASSERT_TRUE(wait_until([&] {
        return !transfer->snapshot().share_url.isEmpty() || relay_is_terminal_state(state(transfer));
    })) << int(state(transfer));
    ASSERT_FALSE(relay_is_terminal_state(state(transfer)))
        << transfer->snapshot().safe_error_message.toStdString();
    const Opened opened = open_link(transfer->snapshot().share_url);
    const auto received = receive(opened, size, true);
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, source_bytes);
    ASSERT_TRUE(wait_until([&] { return relay_is_terminal_state(state(transfer)); }, 10000));
    EXPECT_EQ(state(transfer), RelayTransferState::completed)
        << transfer->snapshot().safe_error_message.toStdString();
    // The first "ok" never arrived, so the second hello is an init again.
    int sender_inits = 0;
    // Looks through the log of all transfers, which holds just this one, and takes each hello with
    // the upload role.
    for (const QJsonValue &line : host.service().relay_log()) {
        const QJsonObject entry = line.toObject();
        if (entry.value(QStringLiteral("in")).toString().contains(QLatin1String("\"role\":\"upload\"")))
            ++sender_inits;
    }
    EXPECT_EQ(sender_inits, 2);
}

// The rows differ in where the second hello goes. The address on a foreign host is not followed,
// but the close still counts as coordination and the sender tries again at the address it had.
INSTANTIATE_TEST_SUITE_P(Table, RelayTransportRecovery,
    ::testing::Values(RecoveryCase { "OkForRetry", 1011, "Failed resume attempt, ok for retry" },
        RecoveryCase { "CoordinationDirect", 4000,
            R"({"code":"relay_resume_claim_pending","retry_after_ms":100,"connect_to":"%1"})" },
        RecoveryCase { "CoordinationForeignAddressIgnored", 4000,
            R"({"code":"relay_resume_claim_pending","retry_after_ms":100,"connect_to":"ws://relay.elsewhere.test/relay"})" },
        RecoveryCase { "Redirect", 4001, R"({"connect_to":"%1"})" }),
    [](const ::testing::TestParamInfo<RecoveryCase> &info) { return std::string(info.param.name); });

// What happens to the socket that was opened at the address named by a coordination close, and
// whether the sender may then go back to the stable address without a retry.
struct DirectCase
{
    const char *name;
    const char *action; // what ends the direct socket at its "ok"
    int code;
    const char *reason;
    bool falls_back;
};

class RelayTransportDirect : public RelayTransportTest, public ::testing::WithParamInterface<DirectCase>
{
};

// A coordination close naming the other region's listener sends the sender there at once. When
// that direct socket drops (1006) the sender goes back to the stable address after
// retry_after_ms; closed with 4000 and a reason of its own, it does not fall back but retries as
// after any close.
TEST_P(RelayTransportDirect, DirectSocketCloseDecidesTheFallback)
{
    const DirectCase c = GetParam();
    QUrl other = host.base_url(QStringLiteral("US"));
    other.setScheme(QStringLiteral("ws"));
    other.setPath(QStringLiteral("/relay"));
    // Two faults for the same message are used up in order: this one ends the first socket and
    // names the other listener, the next one ends the socket opened there.
    DevRelaySocketFault coordination;
    coordination.side = QStringLiteral("sender");
    coordination.on_message = QStringLiteral("ok");
    coordination.action = QStringLiteral("close");
    coordination.close_code = 4000;
    coordination.close_reason
        = QStringLiteral(R"({"code":"relay_resume_claim_pending","retry_after_ms":100,"connect_to":"%1"})")
              .arg(other.toString());
    host.service().add_relay_fault(coordination);
    DevRelaySocketFault direct;
    direct.side = QStringLiteral("sender");
    direct.on_message = QStringLiteral("ok");
    direct.action = QString::fromUtf8(c.action);
    direct.close_code = c.code;
    direct.close_reason = QString::fromUtf8(c.reason);
    host.service().add_relay_fault(direct);
    // A small file is enough, because everything tested here happens before the first byte of it
    // is sent.
    const RelayFileSnapshot file = make_file(100);
    const StartRelaySendRequest request = request_for(file, true);
    const auto transfer = make_transfer(request);
    QWebSocketRelayTransport transport(config());
    transport.start_send(transfer, request);
    ASSERT_TRUE(wait_until([&] {
        return state(transfer) == RelayTransferState::waiting_for_receiver || relay_is_terminal_state(state(transfer));
    }, 10000)) << int(state(transfer));
    ASSERT_EQ(state(transfer), RelayTransferState::waiting_for_receiver)
        << transfer->snapshot().safe_error_message.toStdString();
    // The service records each socket upgrade with the host and port it was made to, which gives
    // the sender's path in order. No receiver has connected yet, so the list holds the sender's
    // sockets only.
    QStringList listeners;
    for (const QJsonValue &upgrade : host.service().relay_upgrades())
        listeners.append(upgrade.toObject().value(QStringLiteral("authority")).toString());
    const QString stable = host.base_url().authority();
    // Both rows visit the same three addresses, so the path alone does not tell a fallback from a
    // retry. The retry count below does.
    EXPECT_EQ(listeners, (QStringList { stable, other.authority(), stable }));
    // A fallback is no retry; a close that allows none is one.
    EXPECT_EQ(transfer->snapshot().retry_count, c.falls_back ? 0 : 1);
    const auto received = receive(open_link(transfer->snapshot().share_url), 100, true);
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, source_bytes);
    EXPECT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::completed; }, 10000));
}

INSTANTIATE_TEST_SUITE_P(Table, RelayTransportDirect,
    ::testing::Values(DirectCase { "DroppedFallsBack", "abort", 1000, "", true },
        DirectCase { "ClosedWithReasonRetries", "close", 4000, "Server restarting", false }),
    [](const ::testing::TestParamInfo<DirectCase> &info) { return std::string(info.param.name); });

// The first socket opens freely; a reconnect after a drop waits for the admission the
// configuration grants, opens nothing meanwhile, and gives the admission back afterwards.
TEST_F(RelayTransportTest, ReconnectWaitsForItsAdmission)
{
    RelayClientConfig c = config();
    // The callbacks are kept and not answered, so the test itself decides when the reconnect may
    // go on.
    std::vector<std::function<void(bool)>> asked;
    int released = 0;
    c.request_reconnect_admission
        = [&](const QString &id, RelayTransferDirection direction, std::function<void(bool)> done) {
              EXPECT_EQ(id, QStringLiteral("local-1"));
              EXPECT_EQ(direction, RelayTransferDirection::send);
              asked.push_back(std::move(done));
          };
    // Counts how often an admission is given back; it must happen once the reconnect is over, or
    // later reconnects would wait for it.
    c.release_reconnect_admission = [&](const QString &, RelayTransferDirection) { ++released; };
    const qint64 size = kMiB + 9;
    const RelayFileSnapshot file = make_file(size);
    const StartRelaySendRequest request = request_for(file, true);
    const auto transfer = make_transfer(request);
    QWebSocketRelayTransport transport(c);
    transport.start_send(transfer, request);
    ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }));
    // The first socket is open by now and has asked for nothing.
    EXPECT_TRUE(asked.empty());
    DevRelaySocketFault drop;
    drop.transfer_id = transfer->snapshot().server_transfer_id;
    drop.side = QStringLiteral("sender");
    drop.at_wire_byte = kMiB + 28;
    drop.action = QStringLiteral("close");
    drop.close_code = 4001;
    drop.close_reason = QStringLiteral("Server restarting");
    host.service().add_relay_fault(drop);
    const Opened opened = open_link(transfer->snapshot().share_url);
    // Kept in a variable because the receiver stays connected while the sender waits; its transfer
    // is finished further down on the same socket.
    auto receiver = std::make_unique<RelayScriptedPeer>();
    QString server_id;
    ASSERT_TRUE(start_receiver(*receiver, opened, &server_id));
    // The drop has been noticed and the sender has asked once. From here it may not open a socket
    // until the callback is called.
    ASSERT_TRUE(wait_until([&] { return asked.size() == 1; }));
    // Counts the upgrades that are not a receiver's. The probes below have not said a role and are
    // counted too, so their number is added to the expectation.
    const auto sender_upgrades = [&] {
        int count = 0;
        for (const QJsonValue &upgrade : host.service().relay_upgrades())
            count += upgrade.toObject().value(QStringLiteral("role")).toString() != QLatin1String("download") ? 1 : 0;
        return count;
    };
    // Taken before the probes run. If the sender opened a socket during them, the count would come
    // out higher than this.
    const int before = sender_upgrades() + 3; // and the probes
    QUrl relay = host.base_url();
    relay.setScheme(QStringLiteral("ws"));
    relay.setPath(QStringLiteral("/relay"));
    for (int i = 0; i < 3; ++i) {
        RelayScriptedPeer probe;
        ASSERT_TRUE(probe.open(relay));
        ASSERT_TRUE(probe.round_trip());
    }
    EXPECT_EQ(sender_upgrades(), before) << "no socket before the admission";
    EXPECT_EQ(state(transfer), RelayTransferState::reconnecting);
    // Grants the admission; with it the sender opens one more socket and resumes.
    asked.front()(true);
    const auto received = finish_receive(std::move(receiver), server_id, opened, size, true);
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, source_bytes);
    ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::completed; }, 10000))
        << transfer->snapshot().safe_error_message.toStdString();
    EXPECT_EQ(sender_upgrades(), before + 1);
    // One question for one reconnect: waiting longer must not make the sender ask again.
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_GE(released, 1);
}

// A receiver that stops taking data leaves the sender without credit; the progress watchdog
// aborts the socket after its second, the sender resumes, and the file still arrives whole.
TEST_F(RelayTransportTest, StalledSendIsAbortedByTheProgressWatchdogAndResumes)
{
    // Large compared with the 2 MiB after which the receiver's side is held, so the sender still
    // has most of the file to send when its credit stops growing.
    const qint64 size = 24 * kMiB;
    const RelayFileSnapshot file = make_file(size);
    const StartRelaySendRequest request = request_for(file, false);
    const auto transfer = make_transfer(request);
    QWebSocketRelayTransport transport(config());
    transport.start_send(transfer, request);
    ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }));
    DevRelaySocketFault fault;
    fault.transfer_id = transfer->snapshot().server_transfer_id;
    // The fault is on the receiver's leg. The sender's own socket stays healthy, which means that
    // only the lack of progress can make it reconnect.
    fault.side = QStringLiteral("receiver");
    fault.at_wire_byte = 2 * kMiB;
    fault.action = QStringLiteral("hold");
    host.service().add_relay_fault(fault);
    const Opened opened = open_link(transfer->snapshot().share_url);
    const auto received = receive(opened, size, false);
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, source_bytes);
    ASSERT_TRUE(wait_until([&] { return relay_is_terminal_state(state(transfer)); }, 10000));
    EXPECT_EQ(state(transfer), RelayTransferState::completed)
        << transfer->snapshot().safe_error_message.toStdString();
    // Both action and role are checked, because receive() may resume as well and its hello is in
    // the same log.
    int sender_resumes = 0;
    for (const QJsonValue &line : host.service().relay_log()) {
        const QString in = line.toObject().value(QStringLiteral("in")).toString();
        if (in.contains(QLatin1String("\"action\":\"resume\""))
            && in.contains(QLatin1String("\"role\":\"upload\"")))
            ++sender_resumes;
    }
    EXPECT_GE(sender_resumes, 1);
}

// Every line the sender logs names identifiers only by fingerprint: neither a session token,
// a content or link key, a locator, a channel token nor a server transfer id appears.
TEST_F(RelayTransportTest, LogHoldsNoSecretOrIdentifier)
{
    const QString log_dir = dir.filePath(QStringLiteral("logs"));
    // Trace is the most detailed level, so the search below covers lines that a normal run would
    // not write.
    Logger::Init("RelayTransportTest", triv::trace, std::uint64_t(1) << 30, 2, log_dir.toStdString(), false);
    // A failed assertion must not leave the process-wide logger writing into this folder.
    const auto reset = qScopeGuard([] { Logger::ResetForTesting(); });
    const qint64 size = kMiB + 1;
    const RelayFileSnapshot file = make_file(size);
    const StartRelaySendRequest request = request_for(file, true);
    const auto transfer = make_transfer(request);
    QWebSocketRelayTransport transport(config());
    transport.start_send(transfer, request);
    ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }));
    DevRelaySocketFault fault;
    fault.transfer_id = transfer->snapshot().server_transfer_id;
    fault.side = QStringLiteral("sender");
    fault.at_wire_byte = kMiB + 28;
    fault.action = QStringLiteral("close");
    fault.close_code = 4000;
    // The reason carries the transfer id in an additional field, so the test also catches a sender
    // that logs the service's close reason as it came.
    fault.close_reason = QStringLiteral(
        "{\"code\":\"relay_resume_claim_pending\",\"retry_after_ms\":100,\"token\":\"%1\"}")
                             .arg(transfer->snapshot().server_transfer_id);
    host.service().add_relay_fault(fault);
    const Opened opened = open_link(transfer->snapshot().share_url);
    ASSERT_TRUE(receive(opened, size, true));
    ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::completed; }, 10000));
    ASSERT_FALSE(committed.empty());
    // The last committed metadata holds the real tokens, keys and ids of this send, which are the
    // texts to look for.
    const RelayResumeMetadata secrets = committed.back();
    // Ends the logging before the file is read; the guard above covers the ways out before this
    // point.
    Logger::ResetForTesting();

    QFile log(QDir(log_dir).filePath(QStringLiteral("RelayTransportTest.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    EXPECT_TRUE(text.contains(QLatin1String("desktop_relay socket_open direction=send")));
    EXPECT_TRUE(text.contains(QLatin1String("desktop_relay socket_closed")));
    // The dropped attempt and the one that finished, each once; the last one drained the file.
    EXPECT_EQ(text.count(QLatin1String("desktop_relay payload_timing direction=send")), 2);
    // The last report belongs to the attempt that finished. Its line is looked at in a window of
    // 200 characters, so a match further down in the log does not count.
    const qsizetype last = text.lastIndexOf(QLatin1String("desktop_relay payload_timing"));
    EXPECT_TRUE(text.mid(last, 200).contains(QStringLiteral("payload_complete=true plain_bytes=%1 ").arg(size)));
    // Covers what the metadata holds and also the receiver's channel token and the content key in
    // the form in which links carry it.
    const QStringList hidden { secrets.relay_session_token, secrets.local_encryption_key,
        secrets.single_link_locator, secrets.single_link_key, secrets.transfer_id,
        QUrlQuery(opened.direct).queryItemValue(QStringLiteral("token")),
        secrets.share_url.toString(), detail::base64url_encode(opened.key) };
    for (const QString &secret : hidden) {
        // Every text has to be there, or the search for it would prove nothing.
        ASSERT_FALSE(secret.isEmpty());
        // Prints only the first four characters on a failure, so the test's own output does not
        // contain the secret.
        EXPECT_FALSE(text.contains(secret)) << secret.left(4).toStdString();
    }
}

// Once a send's metadata first names its single link, the service holds that link's write
// unanswered; `link_path` keeps the link's path.
void hold_first_link_write(DevServiceHost &host, const RelayResumeMetadata &m, QString *link_path)
{
    // Metadata is committed many times. Only the first one with a locator queues the fault; later
    // calls leave the path and the service as they are.
    if (!link_path->isEmpty() || m.single_link_locator.isEmpty())
        return;
    *link_path = QStringLiteral("/api/v1/relay-single-links/") + relay_single_link_locator_hash(m.single_link_locator);
    devservice::DevFault unanswered;
    // Nothing of the answer is sent: the service has taken the request, but the client goes on
    // waiting until the reply is released or its own timeout ends the wait.
    unanswered.hold_after_bytes = 0;
    host.service().queue_fault(*link_path, unanswered);
}

// Counts requests as the service has logged them, including those whose answer is still held back,
// which lets a test notice that a held request has arrived.
int count_requests(DevServiceHost &host, const QString &path)
{
    int count = 0;
    for (const auto &request : host.service().requests())
        count += request.path == path ? 1 : 0;
    return count;
}

// The user cancels while the session is being created: once it exists, it is cancelled on
// the service too.
TEST_F(RelayTransportTest, CancelDuringSessionCreationCancelsTheSessionOnTheService)
{
    devservice::DevFault held;
    held.hold_after_bytes = 0;
    host.service().queue_fault(QStringLiteral("/api/v1/create-transfer-session"), held);
    const RelayFileSnapshot file = make_file(10);
    const StartRelaySendRequest request = request_for(file, false);
    const auto transfer = make_transfer(request);
    QWebSocketRelayTransport transport(config());
    // Runs inside the blocking create call's event loop once the service holds its reply;
    // the reply goes out only after the cancel.
    QTimer watch;
    watch.setInterval(5);
    // The lambda cancels while start_send is still waiting for its answer. The order matters:
    // releasing the reply first could let the send go on before it is cancelled.
    QObject::connect(&watch, &QTimer::timeout, &transport, [&] {
        if (count_requests(host, QStringLiteral("/api/v1/create-transfer-session")) != 1)
            return;
        // Stopped before anything else, so that the cancel cannot run a second time if the calls
        // below turn the event loop.
        watch.stop();
        EXPECT_TRUE(transfer->cancel());
        transport.cancel(transfer->id());
        host.service().release_held();
    });
    watch.start();
    // Returns after the timer above has done its work, so the state can be checked without a wait.
    transport.start_send(transfer, request);
    EXPECT_EQ(state(transfer), RelayTransferState::cancelled);
    // The transport learns the session's id only from the late answer and then has to cancel it
    // with a request of its own. It is not finished before that request has been made.
    EXPECT_TRUE(wait_until([&] {
        return count_requests(host, QStringLiteral("/api/v1/cancel-transfer-session")) == 1
            && transport.is_quiescent(transfer->id());
    }));
    EXPECT_TRUE(host.service().relay_log().isEmpty());
}

// A 429 rate limit on session creation is retried after the transfer's own delay.
TEST_F(RelayTransportTest, RateLimitedSessionCreationIsRetried)
{
    // A single fault answers the first request with 429; the second request gets the service's
    // normal answer.
    devservice::DevFault limited;
    limited.status = 429;
    limited.body = R"({"error":"rate_limited"})";
    host.service().queue_fault(QStringLiteral("/api/v1/create-transfer-session"), limited);
    const RelayFileSnapshot file = make_file(10);
    const StartRelaySendRequest request = request_for(file, false);
    const auto transfer = make_transfer(request);
    QWebSocketRelayTransport transport(config());
    transport.start_send(transfer, request);
    ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }))
        << transfer->snapshot().safe_error_message.toStdString();
    // Two requests and one retry: the first creation was refused, the second one succeeded.
    EXPECT_EQ(count_requests(host, QStringLiteral("/api/v1/create-transfer-session")), 2);
    EXPECT_EQ(transfer->snapshot().retry_count, 1);
}

// A pause during a stalled connection lookup parks the set-up; resume starts it again.
TEST_F(RelayTransportTest, PauseDuringConnectionLookupParksTheSetup)
{
    devservice::DevFault held;
    held.hold_after_bytes = 0;
    host.service().queue_fault(QStringLiteral("/api/v1/get-conx-meta"), held);
    const RelayFileSnapshot file = make_file(10);
    const StartRelaySendRequest request = request_for(file, false);
    const auto transfer = make_transfer(request);
    QWebSocketRelayTransport transport(config());
    // Runs from the event loop that turns while start_send waits for the lookup. The wait inside
    // it makes sure that the request has reached the service before the pause. An assertion that
    // fails here leaves only the lambda, so the checks after start_send still run.
    QTimer::singleShot(0, &transport, [&] {
        ASSERT_TRUE(wait_until([&] {
            return count_requests(host, QStringLiteral("/api/v1/get-conx-meta")) == 1;
        }));
        ASSERT_TRUE(transfer->pause());
        transport.pause(transfer->id());
        host.service().release_held();
    });
    transport.start_send(transfer, request);
    // The answer to the lookup arrives after the pause and must not carry the set-up any further:
    // no session is created for a paused transfer.
    EXPECT_EQ(state(transfer), RelayTransferState::paused);
    EXPECT_TRUE(transport.has_pending_setup_for_tests(transfer->id()));
    EXPECT_EQ(count_requests(host, QStringLiteral("/api/v1/create-transfer-session")), 0);
    ASSERT_TRUE(transfer->resume());
    transport.resume(transfer->id());
    ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }))
        << transfer->snapshot().safe_error_message.toStdString();
    // The lookup is made again after the resume; the set-up starts from its beginning and not from
    // the answer that came during the pause.
    EXPECT_EQ(count_requests(host, QStringLiteral("/api/v1/get-conx-meta")), 2);
}

// Redirects are followed three times; a fourth redirect is an ordinary close and is retried.
TEST_F(RelayTransportTest, RedirectsStopAtTheLimit)
{
    QUrl other = host.base_url(QStringLiteral("US"));
    other.setScheme(QStringLiteral("ws"));
    other.setPath(QStringLiteral("/relay"));
    // Each hello uses up one fault, so the first four sockets are all redirected and the fifth
    // gets its "ok".
    for (int i = 0; i < 4; ++i) {
        DevRelaySocketFault fault;
        fault.side = QStringLiteral("sender");
        fault.on_message = QStringLiteral("ok");
        fault.action = QStringLiteral("close");
        fault.close_code = 4001; // Qt's socket refuses 1012 as a protocol error
        fault.close_reason = QStringLiteral("{\"connect_to\":\"%1\"}").arg(other.toString());
        host.service().add_relay_fault(fault);
    }
    const RelayFileSnapshot file = make_file(100);
    const StartRelaySendRequest request = request_for(file, true);
    const auto transfer = make_transfer(request);
    QWebSocketRelayTransport transport(config());
    transport.start_send(transfer, request);
    ASSERT_TRUE(wait_until([&] {
        return state(transfer) == RelayTransferState::waiting_for_receiver
            || relay_is_terminal_state(state(transfer));
    })) << int(state(transfer));
    EXPECT_EQ(state(transfer), RelayTransferState::waiting_for_receiver)
        << transfer->snapshot().safe_error_message.toStdString();
    // The first three redirects cost no retry. The fourth is over the limit and is counted as one.
    EXPECT_EQ(transfer->snapshot().retry_count, 1);
    // Neither redirects nor the retry make a new session; the sender keeps the one it has.
    EXPECT_EQ(count_requests(host, QStringLiteral("/api/v1/create-transfer-session")), 1);
    int hellos = 0;
    for (const QJsonValue &line : host.service().relay_log())
        hellos += line.toObject().value(QStringLiteral("in")).toString().contains(
                      QLatin1String("\"role\":\"upload\""))
            ? 1
            : 0;
    // The first hello, three after followed redirects and one after the retry: 1 + 3 + 1 = 5.
    EXPECT_EQ(hellos, 5);
}

// Without credit nothing is read or sent; the grant, once it comes, moves the whole file.
TEST_F(RelayTransportTest, ZeroCreditReadsAndSendsNothing)
{
    // Odd modes are encrypted, and from 2 on the send uses the pipeline. Together they cover each
    // kind of send on either path.
    for (const int mode : { 0, 1, 2, 3 }) {
        const bool encrypted = mode % 2 == 1;
        const bool shared = mode >= 2;
        SCOPED_TRACE(mode);
        const qint64 size = 2 * kMiB + 5;
        RelayFileSnapshot file = make_file(size, QStringLiteral("f%1.bin").arg(mode));
        file.source_id = QStringLiteral("source-1");
        const StartRelaySendRequest request = request_for(file, encrypted);
        auto transfer = std::make_shared<RelayTransfer>(QStringLiteral("t%1").arg(mode), request,
            fast_policy(), std::make_shared<FixedClock>());
        ASSERT_TRUE(transfer->begin_preparing());
        RelayClientConfig c = config();
        auto factory = std::make_shared<CountingFactory>(file.local_path);
        c.source_factory = factory;
        // No stall abort while the test holds the credit back.
        c.progress_timeout_ms = 60000;
        // The pipeline reads through read handles, ahead of the credit; only its sends count.
        if (shared)
            c.transfer_resources = governor();
        QWebSocketRelayTransport transport(c);
        transport.start_send(transfer, request);
        ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }));
        DevRelaySocketFault held;
        held.transfer_id = transfer->snapshot().server_transfer_id;
        held.side = QStringLiteral("sender");
        // Holds the first grant, so the receiver is ready and the sender knows it but has no
        // credit at all. In the short-grant test above there is some.
        held.on_message = QStringLiteral("fc_grant");
        held.action = QStringLiteral("hold");
        host.service().add_relay_fault(held);
        const Opened opened = open_link(transfer->snapshot().share_url);
        auto receiver = std::make_unique<RelayScriptedPeer>();
        QString server_id;
        ASSERT_TRUE(start_receiver(*receiver, opened, &server_id));
        // The state changes with the receiver's arrival and not with the first byte, so it is
        // reached without credit.
        ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::transferring; }));
        if (shared && encrypted) {
            // Sealed frames wait at the front of the pipeline for credit.
            ASSERT_TRUE(wait_until([&] {
                const auto context = transport.upload_context_for_tests(transfer->id());
                return context && context->send_pipeline && context->send_pipeline->front();
            }));
        }
        for (int i = 0; i < 3; ++i) {
            QUrl relay = host.base_url();
            relay.setScheme(QStringLiteral("ws"));
            relay.setPath(QStringLiteral("/relay"));
            RelayScriptedPeer round;
            ASSERT_TRUE(round.open(relay));
            ASSERT_TRUE(round.round_trip());
        }
        // Reading ahead without credit would load data that may never be sent. The pipeline's
        // reads go through handles and are not in this counter.
        EXPECT_EQ(factory->reads.load(), 0);
        int binaries = 0;
        for (const QJsonValue &line : host.service().relay_log(opened.server_id))
            binaries += line.toObject().contains(QStringLiteral("binary")) ? 1 : 0;
        EXPECT_EQ(binaries, 0);
        host.service().release_relay();
        const auto received = finish_receive(std::move(receiver), server_id, opened, size, encrypted);
        ASSERT_TRUE(received);
        ASSERT_TRUE(wait_until([&] { return relay_is_terminal_state(state(transfer)); }, 10000));
        EXPECT_EQ(state(transfer), RelayTransferState::completed)
            << transfer->snapshot().safe_error_message.toStdString();
        EXPECT_EQ(*received, source_bytes);
        // Makes sure that the counter works: on the sender's own pumps the file must have been
        // read through it once there was credit.
        if (!shared) {
            EXPECT_GT(factory->reads.load(), 0);
        }
    }
}


// The first write of the link lands but its answer never comes: the next write reads the
// link back first and goes on from the revision it finds instead of running into a conflict.
TEST_F(RelayTransportTest, TimedOutFirstLinkWriteIsReadBackBeforeTheNextWrite)
{
    RelayClientConfig c = config();
    // Ends the wait for the held answer after a second; with a longer limit the test would have to
    // wait for it.
    c.http_timeout_ms = 1000;
    // The socket waits for its "ok" handling while the link is written.
    c.socket_open_timeout_ms = 30000;
    QString link_path;
    // Records the commit and queues the fault from inside the callback, because the link's path is
    // known only once the locator has been chosen, shortly before the link is written.
    c.commit_resume_metadata = [&](const QString &, const RelayResumeMetadata &m) {
        committed.push_back(m);
        hold_first_link_write(host, m, &link_path);
        return true;
    };
    const RelayFileSnapshot file = make_file(100);
    const StartRelaySendRequest request = request_for(file, true);
    const auto transfer = make_transfer(request);
    QWebSocketRelayTransport transport(c);
    transport.start_send(transfer, request);
    ASSERT_TRUE(wait_until([&] {
        return state(transfer) == RelayTransferState::waiting_for_receiver || relay_is_terminal_state(state(transfer));
    }, 10000));
    ASSERT_EQ(state(transfer), RelayTransferState::waiting_for_receiver)
        << transfer->snapshot().safe_error_message.toStdString();
    // The methods of all requests to this link, in order. The GET between the two PUTs shows that
    // the sender looked at what the first write had left before it wrote again.
    QList<QByteArray> methods;
    for (const auto &logged : host.service().requests()) {
        if (logged.path == link_path)
            methods.append(logged.method);
    }
    // Compared before open_link, which sends a GET of its own to the same link.
    EXPECT_EQ(methods, (QList<QByteArray> { "PUT", "GET", "PUT" }));
    const Opened opened = open_link(transfer->snapshot().share_url);
    EXPECT_EQ(opened.key.size(), 32);
    const auto received = receive(opened, 100, true);
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, source_bytes);
    // The answer to the first PUT has been held until now; it is let go so that nothing remains
    // held when the test ends.
    host.service().release_held();
}


// A cancel that arrives while the socket's "ok" handler waits for the link write (a local event
// loop, with the socket's own signal below it on the stack) retires the socket, which is
// deleted only once the handler has returned.
TEST_F(RelayTransportTest, CancelDuringTheLinkWriteKeepsTheSocketUntilItsHandlerReturns)
{
    RelayClientConfig c = config();
    c.transfer_resources = governor();
    QString link_path;
    c.commit_resume_metadata = [&](const QString &, const RelayResumeMetadata &m) {
        hold_first_link_write(host, m, &link_path);
        return true;
    };
    const RelayFileSnapshot file = make_file(100);
    const StartRelaySendRequest request = request_for(file, true);
    const auto transfer = make_transfer(request);
    QWebSocketRelayTransport transport(c);
    // Becomes null by itself when the socket is deleted, so the test can watch for the deletion
    // without keeping the socket alive.
    QPointer<QWebSocket> socket;
    // The depth of nested event loops at two moments: inside the handler and at the deletion. Both
    // start at -1, which no running loop has.
    int handler_loop_level = -1;
    int deleted_at_loop_level = -1;
    // Runs inside the handler's event loop once the service holds the link write; the write is
    // answered two event passes after the cancel, when a retirement posted by it has had its turn.
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, &transport, [&] {
        // Waits for the moment at which the service has the link write and the handler is
        // therefore blocked in its own loop.
        if (link_path.isEmpty() || count_requests(host, link_path) != 1)
            return;
        watch.stop();
        const auto context = transport.upload_context_for_tests(transfer->id());
        ASSERT_TRUE(context && context->socket);
        socket = context->socket;
        // The signal comes from the socket's destructor, so the level noted here is that of the
        // loop in which the deletion took place.
        QObject::connect(socket.data(), &QObject::destroyed, [&] {
            deleted_at_loop_level = QThread::currentThread()->loopLevel();
        });
        handler_loop_level = QThread::currentThread()->loopLevel();
        EXPECT_TRUE(transfer->cancel());
        transport.cancel(transfer->id());
        // Two turns instead of one: a deletion posted by the cancel gets its chance to run inside
        // the handler's loop, so a socket deleted too early would be noticed.
        QTimer::singleShot(0, &transport, [&] {
            QTimer::singleShot(0, &transport, [&] { host.service().release_held(); });
        });
    });
    watch.start();
    transport.start_send(transfer, request);
    ASSERT_TRUE(wait_until([&] { return handler_loop_level >= 0 && socket.isNull(); }));
    // A lower level means an outer loop. If the handler waits at level 2, the deletion has to come
    // at level 1 or below, where the handler has already returned.
    EXPECT_LT(deleted_at_loop_level, handler_loop_level);
    EXPECT_EQ(state(transfer), RelayTransferState::cancelled);
    EXPECT_TRUE(wait_until([&] { return transport.is_quiescent(transfer->id()); }));
}

// While the governor has no memory for it, the send opens no socket and says why; it goes on
// by itself once memory comes free.
TEST_F(RelayTransportTest, SendWaitsForTransferMemoryBeforeItsSocket)
{
    const auto resources = governor();
    const std::uint64_t budget = resources->snapshot().memory_budget_bytes;
    // Stands for another transfer as the owner of the reserved memory. It is declared before the
    // reservation and so outlives it.
    QObject other;
    // Takes all of the budget but 64 KiB, which is less than one frame and therefore not enough
    // for the send.
    auto blocker = resources->reserve_memory(resources->register_owner(&other, 4), budget - 65536);
    ASSERT_TRUE(blocker);
    RelayClientConfig c = config();
    c.transfer_resources = resources;
    const RelayFileSnapshot file = make_file(kMiB + 1);
    const StartRelaySendRequest request = request_for(file, true);
    const auto transfer = make_transfer(request);
    QWebSocketRelayTransport transport(c);
    transport.start_send(transfer, request);
    // The reason for the wait is shown in the transfer's activity, while its state is not failed;
    // the message is printed only if the wait runs out.
    ASSERT_TRUE(wait_until([&] {
        return transfer->snapshot().activity.phase == QLatin1String("waiting_for_transfer_memory");
    })) << int(state(transfer)) << transfer->snapshot().safe_error_message.toStdString();
    // The service logs a socket opening as a request with the method UPGRADE, so this counts
    // sockets and not the HTTP calls that set up the session.
    int upgrades = 0;
    for (const auto &logged : host.service().requests())
        upgrades += logged.method == "UPGRADE" ? 1 : 0;
    EXPECT_EQ(upgrades, 0);
    // Gives the memory back. Nothing is called on the transport, so the send has to be woken by
    // the governor.
    blocker.reset();
    ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }))
        << transfer->snapshot().safe_error_message.toStdString();
    EXPECT_TRUE(transfer->snapshot().activity.phase.isEmpty());
    const auto received = receive(open_link(transfer->snapshot().share_url), kMiB + 1, true);
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, source_bytes);
    ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::completed; }, 10000));
    EXPECT_TRUE(wait_until([&] { return transport.is_quiescent(transfer->id()); }));
}


// A pause while sealed frames wait for credit stops the pipeline and lets it wind down; the
// resumed send builds a new one from the service's restart point and the file arrives whole.
TEST_F(RelayTransportTest, PausedPipelinedSendWindsDownAndResumes)
{
    const qint64 size = 3 * kMiB + 11;
    const RelayFileSnapshot file = make_file(size);
    const StartRelaySendRequest request = request_for(file, true);
    const auto transfer = make_transfer(request);
    RelayClientConfig c = config();
    c.transfer_resources = governor();
    // Keeps the progress watchdog out of the test: the grant is held, and without this the sender
    // would reconnect by itself.
    c.progress_timeout_ms = 60000;
    QWebSocketRelayTransport transport(c);
    transport.start_send(transfer, request);
    ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }));
    DevRelaySocketFault held;
    held.transfer_id = transfer->snapshot().server_transfer_id;
    held.side = QStringLiteral("sender");
    held.on_message = QStringLiteral("fc_grant");
    held.action = QStringLiteral("hold");
    host.service().add_relay_fault(held);
    const Opened opened = open_link(transfer->snapshot().share_url);
    auto receiver = std::make_unique<RelayScriptedPeer>();
    QString server_id;
    ASSERT_TRUE(start_receiver(*receiver, opened, &server_id));
    const QString id = transfer->id();
    // A front element means that at least one sealed frame is ready and waiting, so the pause
    // meets a pipeline that has work in it.
    ASSERT_TRUE(wait_until([&] {
        const auto context = transport.upload_context_for_tests(id);
        return context && context->send_pipeline && context->send_pipeline->front();
    }));
    ASSERT_TRUE(transfer->pause());
    transport.pause(id);
    // Asked for once more after the pause: the context survives it, while the socket is gone at
    // once.
    const auto context = transport.upload_context_for_tests(id);
    ASSERT_TRUE(context);
    EXPECT_FALSE(context->socket);
    // The pipeline needs time to stop, so its end is waited for. Both members must be empty before
    // a resume can build new ones.
    EXPECT_TRUE(wait_until([&] { return !context->send_pipeline && !context->shared_send_state; }));
    EXPECT_FALSE(transport.is_quiescent(id));
    EXPECT_EQ(state(transfer), RelayTransferState::paused);

    ASSERT_TRUE(transfer->resume());
    transport.resume(id);
    // The receiver has stayed on its socket all the while. The held grant is never released; the
    // resumed socket gets its credit from a grant of its own.
    const auto received = finish_receive(std::move(receiver), server_id, opened, size, true);
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, source_bytes);
    ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::completed; }, 10000))
        << transfer->snapshot().safe_error_message.toStdString();
    EXPECT_TRUE(wait_until([&] { return transport.is_quiescent(id); }));
    EXPECT_FALSE(host.service().relay_transfer(opened.server_id).value(QStringLiteral("invariant_broken")).toBool());
}


// The socket drops where "close" was due, after the receiver confirmed the file: the sender
// reconnects, hears "close" at once and completes instead of waiting on its new socket.
TEST_F(RelayTransportTest, CloseHeardRightAfterAReconnectCompletes)
{
    // Run on both paths, since each has its own way of ending a send.
    for (const bool shared : { false, true }) {
        SCOPED_TRACE(shared ? "pipelined" : "own pumps");
        const RelayFileSnapshot file = make_file(100, shared ? QStringLiteral("s.bin") : QStringLiteral("o.bin"));
        const StartRelaySendRequest request = request_for(file, true);
        auto transfer = std::make_shared<RelayTransfer>(shared ? QStringLiteral("s") : QStringLiteral("o"),
            request, fast_policy(), std::make_shared<FixedClock>());
        ASSERT_TRUE(transfer->begin_preparing());
        RelayClientConfig c = config();
        if (shared)
            c.transfer_resources = governor();
        QWebSocketRelayTransport transport(c);
        transport.start_send(transfer, request);
        ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }));
        DevRelaySocketFault fault;
        fault.transfer_id = transfer->snapshot().server_transfer_id;
        fault.side = QStringLiteral("sender");
        // The service has finished with the transfer at this message, so after the reconnect there
        // is nothing left to send and no further confirmation from the receiver to wait for.
        fault.on_message = QStringLiteral("close");
        fault.action = QStringLiteral("close");
        fault.close_code = 4001;
        fault.close_reason = QStringLiteral("Server restarting");
        host.service().add_relay_fault(fault);
        // The receiver has confirmed the file when this returns, so what remains is how the sender
        // learns of it.
        const auto received = receive(open_link(transfer->snapshot().share_url), 100, true);
        ASSERT_TRUE(received);
        EXPECT_EQ(*received, source_bytes);
        ASSERT_TRUE(wait_until([&] { return relay_is_terminal_state(state(transfer)); }, 10000))
            << int(state(transfer));
        EXPECT_EQ(state(transfer), RelayTransferState::completed)
            << transfer->snapshot().safe_error_message.toStdString();
        EXPECT_TRUE(wait_until([&] { return transport.is_quiescent(transfer->id()); }));
    }
}


// The command-line peer sends one file, with the cookie on standard input; the share link is
// printed only when asked for, and the resume metadata lands in the state database.
TEST_F(RelayTransportTest, CommandLinePeerSendsOneFile)
{
    // The peer is a separate program, so these passes check the whole chain of options, events on
    // standard output and saved state, and not the transport object.
    for (const bool encrypted : { false, true }) {
        SCOPED_TRACE(encrypted ? "encrypted through the governor" : "plain on its own pumps");
        const qint64 size = kMiB + 17;
        const RelayFileSnapshot file = make_file(size, encrypted ? QStringLiteral("e.bin") : QStringLiteral("p.bin"));
        // A database for each pass, so the record found at the end can only come from this run.
        const QString state_path = dir.filePath(encrypted ? QStringLiteral("e.db") : QStringLiteral("p.db"));
        QStringList arguments { QStringLiteral("send"), file.local_path, QStringLiteral("--service"),
            host.base_url().toString(), QStringLiteral("--state"), state_path, QStringLiteral("--print-link") };
        if (encrypted)
            arguments << QStringLiteral("--governor");
        else
            arguments << QStringLiteral("--plain");
        QProcess peer;
        peer.setProgram(QStringLiteral(VF_RELAY_PEER));
        peer.setArguments(arguments);
        // No Secret Service: the record is written, without the references a restore needs.
        QProcessEnvironment no_store = QProcessEnvironment::systemEnvironment();
        no_store.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent"));
        peer.setProcessEnvironment(no_store);
        peer.start();
        ASSERT_TRUE(peer.waitForStarted());
        // The program reads one line, so the newline is needed to end the cookie.
        peer.write(cookie.toUtf8() + "\n");
        std::vector<QJsonObject> events;
        QByteArray pending;
        // Output arrives in arbitrary pieces. Only complete lines are parsed; the rest stays in
        // `pending` until its newline comes, and parsed events are kept for later searches.
        const auto read_events = [&] {
            pending += peer.readAllStandardOutput();
            while (pending.contains('\n')) {
                const qsizetype end = pending.indexOf('\n');
                events.push_back(QJsonDocument::fromJson(pending.left(end)).object());
                pending.remove(0, end + 1);
            }
        };
        // Gives the first event with this name and reads new output before it looks, so it can be
        // called again and again while waiting.
        const auto find = [&](const char *event) -> std::optional<QJsonObject> {
            read_events();
            for (const QJsonObject &e : events) {
                if (e.value(QStringLiteral("event")).toString() == QLatin1String(event))
                    return e;
            }
            return std::nullopt;
        };
        // Also ends when the program has stopped, so an early failure is reported with its error
        // output and not after 20 seconds.
        ASSERT_TRUE(wait_until([&] { return find("session_ready") || peer.state() == QProcess::NotRunning; }, 20000));
        const auto ready = find("session_ready");
        ASSERT_TRUE(ready) << peer.readAllStandardError().toStdString();
        const QUrl share(ready->value(QStringLiteral("share_link")).toString());
        ASSERT_TRUE(parse_relay_single_link(share.toString()).valid);
        const Opened opened = open_link(share);
        EXPECT_EQ(opened.key.size(), encrypted ? 32 : 0);
        const auto received = receive(opened, size, encrypted);
        ASSERT_TRUE(received);
        EXPECT_EQ(*received, source_bytes);
        ASSERT_TRUE(wait_until([&] { return peer.state() == QProcess::NotRunning; }, 20000));
        // Collects what the program wrote just before it ended; without it the last event might
        // still be unread.
        read_events();
        EXPECT_EQ(peer.exitCode(), 0);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().value(QStringLiteral("event")).toString(), QStringLiteral("completed"));
        const auto progress = find("progress");
        EXPECT_TRUE(progress);
        const auto timing = find("payload_timing");
        ASSERT_TRUE(timing);
        EXPECT_EQ(timing->value(QStringLiteral("direction")).toString(), QStringLiteral("send"));
        EXPECT_TRUE(timing->value(QStringLiteral("payload_complete")).toBool());
        EXPECT_EQ(timing->value(QStringLiteral("attempt")).toInteger(), 1);
        EXPECT_EQ(timing->value(QStringLiteral("plain_bytes")).toInteger(), size);
        // The file has two frames, a full one and one of 17 bytes, so encryption adds 2 * 28 = 56
        // bytes. A plain send has the same number on both sides.
        EXPECT_EQ(timing->value(QStringLiteral("wire_bytes")).toInteger(), size + (encrypted ? 2 * 28 : 0));
        const qint64 first_ns = timing->value(QStringLiteral("first_ns")).toInteger();
        const qint64 last_ns = timing->value(QStringLiteral("last_ns")).toInteger();
        EXPECT_GE(first_ns, 0);
        EXPECT_EQ(timing->value(QStringLiteral("elapsed_ns")).toInteger(), last_ns - first_ns);
        EXPECT_GE(last_ns, first_ns);
        EXPECT_EQ(timing->value(QStringLiteral("scope")).toString(),
            QStringLiteral("first_payload_enqueue_to_last_socket_drain"));
        // The transfer is named by a fingerprint of 12 characters, not by its id.
        EXPECT_EQ(timing->value(QStringLiteral("transfer_fp")).toString().size(), 12);
        // Opened after the program has ended, so the record is read in its final form.
        SqliteDesktopStateStore store(state_path);
        ASSERT_TRUE(store.open());
        const auto saved = store.relay_resume_record(RelayTransferDirection::send, opened.server_id);
        ASSERT_TRUE(saved);
        EXPECT_TRUE(saved->metadata.upload_init_accepted.value_or(false));
        EXPECT_TRUE(saved->metadata.relay_session_token.isEmpty()) << "no secret in the database";
    }
}


// A command-line peer's JSON lines, read as they arrive.
struct PeerLines
{
    // A reference, so the process has to live longer than this object. The initial list at the
    // point of use gives the two buffers empty.
    QProcess &process;
    std::vector<QJsonObject> events;
    QByteArray pending;

    // Returns the first event with this name, whenever it arrived. Events are never removed, so
    // the order of the calls does not matter and the last event stays available at the back.
    std::optional<QJsonObject> find(const char *event)
    {
        pending += process.readAllStandardOutput();
        while (pending.contains('\n')) {
            const qsizetype end = pending.indexOf('\n');
            events.push_back(QJsonDocument::fromJson(pending.left(end)).object());
            pending.remove(0, end + 1);
        }
        for (const QJsonObject &e : events) {
            if (e.value(QStringLiteral("event")).toString() == QLatin1String(event))
                return e;
        }
        return std::nullopt;
    }
};


// An encrypted send killed while it waits for its receiver is continued by a second peer with
// --restore: the metadata comes from the state database, the session token and content key
// from the Secret Service, and the receiver opens the first peer's link with its key.
TEST_F(RelayTransportTest, CommandLinePeerRestoresAKilledSend)
{
    // The test needs a Secret Service that may be written to, so without the variable it is
    // skipped and does not touch the user's own keyring.
    if (qEnvironmentVariableIsEmpty("VF_TEST_KEYRING"))
        GTEST_SKIP() << "needs the throw-away keyring of native_relay_peer_restore_test";
    const qint64 size = kMiB + 17;
    const RelayFileSnapshot file = make_file(size, QStringLiteral("r.bin"));
    const QString state_path = dir.filePath(QStringLiteral("r.db"));
    // Both programs get the same file, service and database. The file and the database are what
    // lets the second one find the send of the first.
    const QStringList common { QStringLiteral("send"), file.local_path, QStringLiteral("--service"),
        host.base_url().toString(), QStringLiteral("--state"), state_path };

    QProcess first;
    first.setProgram(QStringLiteral(VF_RELAY_PEER));
    first.setArguments(common + QStringList { QStringLiteral("--print-link") });
    first.start();
    ASSERT_TRUE(first.waitForStarted());
    first.write(cookie.toUtf8() + "\n");
    PeerLines first_lines { first, {}, {} };
    ASSERT_TRUE(wait_until([&] { return first_lines.find("session_ready") || first.state() == QProcess::NotRunning; }, 20000));
    const auto ready = first_lines.find("session_ready");
    ASSERT_TRUE(ready) << first.readAllStandardError().toStdString();
    // Opened while the first program is still running. The same result is used for the receive
    // after the restore, which shows that the link and its key remain valid.
    const Opened opened = open_link(QUrl(ready->value(QStringLiteral("share_link")).toString()));
    ASSERT_EQ(opened.key.size(), 32);
    std::optional<DesktopRelayResumeRecord> saved;
    // Opens the database anew for each look, so it sees what the other process has written since.
    // The kill has to wait until the init is recorded as accepted and the key has a reference in
    // the Secret Service; before that there is nothing complete to restore.
    ASSERT_TRUE(wait_until([&] {
        SqliteDesktopStateStore store(state_path);
        if (!store.open())
            return false;
        saved = store.relay_resume_record(RelayTransferDirection::send, opened.server_id);
        return saved && saved->metadata.upload_init_accepted.value_or(false)
            && !saved->local_encryption_key_ref.isEmpty();
    }, 20000));
    EXPECT_FALSE(saved->metadata.relay_session_token_ref.isEmpty());
    EXPECT_TRUE(saved->metadata.relay_session_token.isEmpty()) << "no secret in the database";
    EXPECT_TRUE(saved->metadata.share_url.isEmpty()) << "the link carries its key";
    // Ends the program without giving it a chance to save or close anything, so the restore
    // depends on what was already stored.
    first.kill();
    ASSERT_TRUE(first.waitForFinished());

    QProcess second;
    second.setProgram(QStringLiteral(VF_RELAY_PEER));
    second.setArguments(common + QStringList { QStringLiteral("--restore") });
    second.start();
    ASSERT_TRUE(second.waitForStarted());
    second.write(cookie.toUtf8() + "\n");
    PeerLines second_lines { second, {}, {} };
    // Waits for the event by which the program reports that it has picked up the saved send; a
    // program that starts a new one would not report it.
    ASSERT_TRUE(wait_until([&] { return second_lines.find("restored") || second.state() == QProcess::NotRunning; }, 20000));
    ASSERT_TRUE(second_lines.find("restored")) << second.readAllStandardError().toStdString();
    const auto received = receive(opened, size, true);
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, source_bytes);
    ASSERT_TRUE(wait_until([&] { return second.state() == QProcess::NotRunning; }, 20000));
    EXPECT_EQ(second.exitCode(), 0);
    // The search also reads the remaining output, so the last event can be checked afterwards.
    ASSERT_TRUE(second_lines.find("completed"));
    EXPECT_EQ(second_lines.events.back().value(QStringLiteral("event")).toString(), QStringLiteral("completed"));
}


// A peer asked to restore a file with no saved send fails with a clear line and sends nothing.
TEST_F(RelayTransportTest, CommandLinePeerRestoreWithoutSavedSendFails)
{
    const RelayFileSnapshot file = make_file(10, QStringLiteral("n.bin"));
    QProcess peer;
    peer.setProgram(QStringLiteral(VF_RELAY_PEER));
    peer.setArguments({ QStringLiteral("send"), file.local_path, QStringLiteral("--service"), host.base_url().toString(),
        QStringLiteral("--state"), dir.filePath(QStringLiteral("n.db")), QStringLiteral("--restore") });
    // Points the program at a bus that does not exist, so the result does not depend on a keyring
    // on the machine.
    QProcessEnvironment no_store = QProcessEnvironment::systemEnvironment();
    no_store.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent"));
    peer.setProcessEnvironment(no_store);
    peer.start();
    ASSERT_TRUE(peer.waitForStarted());
    peer.write(cookie.toUtf8() + "\n");
    // The program ends by itself, so no event has to be awaited and all output can be read at once
    // afterwards.
    ASSERT_TRUE(peer.waitForFinished(20000));
    EXPECT_EQ(peer.exitCode(), 1);
    PeerLines lines { peer, {}, {} };
    const auto failed = lines.find("failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->value(QStringLiteral("message")).toString(), QStringLiteral("No saved send state for this file."));
}


// A resume while background work is not allowed waits, asking again every 10 ms, and opens
// nothing until work is allowed again.
TEST_F(RelayTransportTest, ResumeWaitsWhileBackgroundWorkIsNotAllowed)
{
    // Starts as true so the send can get to its link first; only the resume is meant to meet the
    // closed gate.
    std::atomic<bool> allowed { true };
    RelayClientConfig c = config();
    c.background_work_allowed = [&] { return allowed.load(); };
    const RelayFileSnapshot file = make_file(5000);
    const StartRelaySendRequest request = request_for(file, true);
    const auto transfer = make_transfer(request);
    QWebSocketRelayTransport transport(c);
    transport.start_send(transfer, request);
    ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }));
    const QString id = transfer->id();
    ASSERT_TRUE(transfer->pause());
    transport.pause(id);
    // Counts all sockets the service has accepted, the probes below included. Taken as a
    // difference, the count shows whether the sender opened one.
    const auto upgrades = [&] {
        int count = 0;
        for (const auto &logged : host.service().requests())
            count += logged.method == "UPGRADE" ? 1 : 0;
        return count;
    };
    const int before = upgrades();
    allowed = false;
    ASSERT_TRUE(transfer->resume());
    transport.resume(id);
    QUrl relay = host.base_url();
    relay.setScheme(QStringLiteral("ws"));
    relay.setPath(QStringLiteral("/relay"));
    // The probes take up the time in which a sender that ignored the gate would have reconnected.
    for (int i = 0; i < 3; ++i) {
        RelayScriptedPeer probe;
        ASSERT_TRUE(probe.open(relay));
        ASSERT_TRUE(probe.round_trip());
    }
    EXPECT_EQ(upgrades(), before + 3) << "only the probes";
    // The waiting resume still belongs to the transport, so the transfer must not look finished.
    EXPECT_FALSE(transport.is_quiescent(id));
    // As with a parked set-up, nothing but this value changes; the next question of the waiting
    // resume finds it and opens the socket.
    allowed = true;
    ASSERT_TRUE(wait_until([&] { return upgrades() > before + 3; }));
    const auto received = receive(open_link(transfer->snapshot().share_url), 5000, true);
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, source_bytes);
    ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::completed; }, 10000))
        << transfer->snapshot().safe_error_message.toStdString();
}

} // namespace relay_transport_test
} // namespace vorlen::desktop::relay
