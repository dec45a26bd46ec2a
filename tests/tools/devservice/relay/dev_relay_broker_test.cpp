/*
 * Runs the relay broker inside a DevServiceHost and talks to it over sockets: scripted peers play
 * sender and receiver, and the checks read what a peer hears, how its socket closes, and what
 * relay_transfer and relay_log recorded. The plain path is create, open_pair, download_ready,
 * "start", "fc_grant", data, "EOF" and the receiver's confirmation; the tests bend it with drops,
 * resumes, faults, wrong credentials and clock moves. Awaits take messages in arrival order, so a
 * test has to read "start" before it can see the grant behind it. Host, cookie, clock and the last
 * bundle's locator and expiry are shared inside a test through the fixture. The two tests at the
 * end build their own hosts instead and restart them over one folder.
 */
#include "crypto_hash/digest.h"
#include "desktop_client/relay/relay_bundle_manifest.h"
#include "desktop_client/relay/relay_http_client.h"
#include "desktop_client/relay/relay_protocol.h"
#include "devservice/core/dev_service_host.h"
#include "devservice/relay/dev_relay_broker.h"

#include "support/qt_gtest_printers.h"
#include "support/relay_scripted_peer.h"
#include "support/wait_until.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QFile>
#include <QUrlQuery>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace vorlen::devservice {
namespace dev_relay_broker_test {

using desktop::relay::CreateRelaySessionRequest;
using desktop::relay::RelayClientConfig;
using desktop::relay::RelayHttpClient;
using vorlen::test::RelayScriptedPeer;

// A full encrypted frame here carries this many file bytes and takes kMiB + 28 on the wire.
// Offsets in staking points and resumes count file bytes (kMiB after frame 0), while credit,
// acknowledgements and fault positions count wire bytes (1048604 after frame 0), so the two must
// not be mixed.
constexpr qint64 kMiB = 1048576;
// The length matters: the "short attempt id" row of Refusals cuts this to 21 characters and
// expects the handshake to be refused.
const QString kAttempt = QStringLiteral("attempt-0123456789abcd"); // 22 characters
// Tags are 43 characters; WindowedRefusals shows one of 42 being refused. The constants differ in
// their letter so that an answer with the wrong tag is seen: kTag0 goes with the start of a
// stream, kTag1 with the cursor after frame 0, kTagEnd with the end of the file.
const QString kTag0 = QString(43, QLatin1Char('A'));
const QString kTag1 = QString(43, QLatin1Char('B'));
const QString kTagEnd = QString(43, QLatin1Char('C'));

// What a sender's init needs to name its transfer. The two belong together: a token sent with
// another transfer's id is refused, and a refresh can hand out a new token, or after the rotate
// switch a new id as well.
struct Session
{
    QString id;
    QString token;
};

// googletest builds a new fixture for each test, so every test starts with its own host, account,
// clock value and empty fault list. Helpers that use ASSERT return void and only leave themselves
// on failure, which is why callers wrap them in ASSERT_NO_FATAL_FAILURE.
class RelayBrokerTest : public ::testing::Test
{
protected:
    // Brings up a service with one signed-in account. The account has to exist before open_session
    // is asked for its cookie, and config() then hands that cookie to the REST clients.
    void SetUp() override
    {
        // A fatal failure in SetUp keeps googletest from running the test body, so no test talks
        // to a host that did not start.
        ASSERT_TRUE(host.started());
        DevAccount account;
        account.username = QStringLiteral("ada");
        account.email = QStringLiteral("ada@example.test");
        account.password = QStringLiteral("correct horse");
        host.service().add_account(account);
        cookie = host.service().open_session(QStringLiteral("ada"));
        // From here the service reads its time from `now`. Tests expire tokens, channels and
        // bundles by moving that value, without waiting.
        host.service().set_clock([this] { return now.load(); });
        // The id "7" is the one ARotatedRefreshMovesTheSessionToANewId passes when it asks for an
        // authorization; the size limit is written as a decimal string, not as a JSON number.
        host.service().set_file_passes(QString(),
            R"([{"dero_zaru_id":"7","tier":"T2","max_file_size_raw_decimal":"100000000"}])");
    }

    // Returns a new value on each call, so a test can change its copy: UpgradeOnAnyPathBesideRest
    // clears the cookie in one to get an anonymous client without touching the fixture.
    RelayClientConfig config()
    {
        RelayClientConfig c;
        c.relay_http_base_url = host.base_url();
        c.session_cookie = cookie;
        c.http_timeout_ms = 5000;
        return c;
    }

    // Creates a transfer through the REST client. With a `code` the session is bound to that
    // authorization, and the sender's init must carry the same code. The result is checked with
    // EXPECT, since ASSERT cannot be used in a function that returns a value; after a failure the
    // caller goes on with whatever id and token the result holds.
    Session create(qint64 size, const QString &code = QString())
    {
        RelayHttpClient client(config());
        CreateRelaySessionRequest request;
        request.file_size = size;
        request.file_name = QStringLiteral("report.pdf");
        request.fp_auth_code = code;
        const auto result = client.create_transfer_session(request);
        EXPECT_TRUE(result.ok) << result.error.toStdString();
        return { result.transfer_id, result.relay_session_token };
    }

    // Without a region this is the host's default listener. Tests pass "US" to bring a side back
    // on the other listener and so show that a transfer is not tied to the socket address it began
    // on.
    QUrl relay_url(const QString &region = QString())
    {
        QUrl url = host.base_url(region);
        url.setScheme(QStringLiteral("ws"));
        url.setPath(QStringLiteral("/relay"));
        return url;
    }

    // The receiver's address from the sender's "ok": base64url of ws://<listener>/?token=...
    static QUrl direct_url(const QJsonObject &ok)
    {
        // The value is base64url text in the JSON answer, so it is decoded to bytes first and read
        // as UTF-8 after. An answer without "direct_url" decodes to nothing and gives an empty
        // URL, not a failure.
        return QUrl(QString::fromUtf8(QByteArray::fromBase64(ok.value(QStringLiteral("direct_url")).toString().toLatin1(),
            QByteArray::Base64UrlEncoding)));
    }
    static QString channel_token(const QJsonObject &ok)
    {
        // Gives an empty string when the URL or its token item is absent; open_pair checks for
        // that before it uses the token.
        return QUrlQuery(direct_url(ok)).queryItemValue(QStringLiteral("token"));
    }

    static QString status(const std::optional<QJsonObject> &message)
    {
        return message ? message->value(QStringLiteral("status")).toString() : QStringLiteral("<none>");
    }

    // The control words of the transfer's log in order: "> ok" went out, "< init" came in.
    QStringList control_words(const QString &transfer_id)
    {
        // Turns the log into short words that can be compared as a list. Entries that are not
        // control messages, or whose kind is not known here, are left out, so the result is the
        // order of known steps and not a full copy of the log.
        QStringList words;
        for (const QJsonValue &entry : host.service().relay_log(transfer_id)) {
            const QJsonObject line = entry.toObject();
            // The log also holds lines with neither key, such as byte counts per socket attempt,
            // frame lines and stream peaks; those are skipped.
            const bool out = line.contains(QStringLiteral("out"));
            if (!out && !line.contains(QStringLiteral("in")))
                continue;
            // The message is kept in the log as text, so it is parsed again here. Text that is not
            // a JSON object becomes an empty object, yields no word and is dropped below.
            const QJsonObject message
                = QJsonDocument::fromJson(line.value(out ? QStringLiteral("out") : QStringLiteral("in"))
                                              .toString()
                                              .toUtf8())
                      .object();
            // The status is tried first because message kinds share members: a "ready" also
            // carries receive_flow_control when a window was asked for, and would be listed as
            // "ack" if that member were tested before the status.
            QString word = message.value(QStringLiteral("status")).toString();
            if (word.isEmpty() && message.value(QStringLiteral("download_ready")).toBool())
                word = QStringLiteral("download_ready");
            if (word.isEmpty())
                word = message.value(QStringLiteral("action")).toString();
            // An acknowledgement has no status or action of its own; it is known by this member
            // alone, so the test has to come after the others have failed.
            if (word.isEmpty() && message.contains(QStringLiteral("receive_flow_control")))
                word = QStringLiteral("ack");
            if (word.isEmpty() && message.contains(QStringLiteral("vfws_set_resume_meta")))
                word = QStringLiteral("staking_point");
            // "__vf_pong__" is left out so that the expected lists name only steps of the
            // transfer, however many pongs were exchanged in between.
            if (word.isEmpty() || word == QLatin1String("__vf_pong__"))
                continue;
            // The arrow is seen from the broker: ">" is what it sent, "<" what it received. Sender
            // and receiver are not told apart, which is why a normal list shows "< init" twice.
            words.append((out ? QStringLiteral("> ") : QStringLiteral("< ")) + word);
        }
        // The words keep the log's order, so tests may compare a prefix with mid(0, 6) where the
        // number of later grants depends on timing.
        return words;
    }

    // Sender init and receiver init with the receiver's "ready" read.
    struct Pair
    {
        // Both sockets live as long as the Pair, so a test that leaves its scope drops the two
        // connections with it.
        RelayScriptedPeer sender;
        RelayScriptedPeer receiver;
        // The channel token from the sender's "ok". The receiver repeats it in its init and in
        // download_ready, and a second or returning receiver uses the same one.
        QString channel;
        // The whole message is kept, not just its status: tests take the epoch from it and compare
        // it with a repeated or changed "ready".
        QJsonObject ready;
    };
    // Takes both sides up to the point before download_ready, so the caller still decides what the
    // receiver sends first. `window` is the receive window the receiver asks for; with 0 the
    // "ready" carries no receive_flow_control and the stream runs without acknowledgements. An
    // encrypted pair starts with kAttempt and kTag0, which later resumes in the tests must match.
    void open_pair(Pair &pair, const Session &session, qint64 size, bool encrypted, qint64 window)
    {
        ASSERT_TRUE(pair.sender.open(relay_url()));
        if (encrypted)
            pair.sender.sender_encrypted_init(session.id, session.token, size, kAttempt, kTag0);
        else
            pair.sender.sender_init(session.id, session.token, size);
        // The sender's "ok" has to be read first, since the receiver's address and channel token
        // exist only in it.
        const auto ok = pair.sender.await_text();
        ASSERT_EQ(status(ok), QStringLiteral("ok"));
        pair.channel = channel_token(*ok);
        ASSERT_FALSE(pair.channel.isEmpty());
        // The receiver connects to the address the broker itself handed out, so the decoded link
        // is tested along with the handshake.
        ASSERT_TRUE(pair.receiver.open(direct_url(*ok)));
        pair.receiver.receiver_init(pair.channel, window);
        const auto ready = pair.receiver.await_text();
        ASSERT_EQ(status(ready), QStringLiteral("ready"));
        pair.ready = *ready;
    }

    // A bundle the service created, with each child's session and both capabilities.
    struct Child
    {
        // This id also serves as the child's transfer id in relay_transfer and relay_log, and as
        // the attempt id of its first encrypted stream.
        QString id;
        QString token;
        qint64 size = 0;
        // Sender and receiver hold the same bundle and child ids with different capabilities.
        // Using one side's grant for the other role is refused, which two tests rely on.
        RelayScriptedPeer::BundleChild sender;
        RelayScriptedPeer::BundleChild receiver;
    };
    // Registers a bundle and returns its children in the order of `sizes`, with the session tokens
    // filled in. Each call overwrites bundle_locator and bundle_expires_at, so a test that makes a
    // second bundle loses those of the first.
    QList<Child> create_bundle(const QList<qint64> &sizes, int stream_limit)
    {
        // Sets the account's limits before the bundle is created; stream_limit is how many
        // children may be attached per side at once. Sizes are given as decimal strings, the
        // stream limit as a number.
        host.service().set_entitlements(QString(),
            { { QStringLiteral("plan"), QStringLiteral("Free") },
                { QStringLiteral("max_file_size"), QStringLiteral("5368709120") },
                { QStringLiteral("max_concurrent_relay_streams"), stream_limit } });
        desktop::relay::CreateRelayBundleRequest request;
        request.bundle_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        request.workspace_id = QStringLiteral("private");
        // The service is sent only the SHA-256 of the locator. The plain value is kept in the
        // fixture because a later look-up has to start from it.
        bundle_locator = desktop::relay::relay_bundle_generate_locator();
        request.locator_hash = crypto::sha256(bundle_locator.toUtf8());
        request.manifest_ciphertext = QByteArray(64, 'm');
        // The service gets hashes, and the words "finalize" and "cancel" are the capabilities
        // themselves. Later finalize_bundle and cancel_bundle calls must pass exactly these bytes.
        request.finalize_capability_hash = crypto::sha256("finalize");
        request.cancel_capability_hash = crypto::sha256("cancel");
        QList<Child> children;
        for (const qint64 size : sizes) {
            Child child;
            child.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            child.size = size;
            // Each role gets its own generated capability; the request below carries only the
            // hashes of both.
            child.sender = { request.bundle_id, child.id, desktop::relay::relay_bundle_generate_capability() };
            child.receiver = { request.bundle_id, child.id, desktop::relay::relay_bundle_generate_capability() };
            // The total is built up from the same sizes as the children, so the two cannot
            // disagree in the request.
            request.total_size += size;
            // children.size() is read before the child is appended, so the positions run 0, 1, 2
            // in step with the list.
            request.children.append({ static_cast<int>(children.size()), child.id, size,
                crypto::sha256(child.sender.capability), crypto::sha256(child.receiver.capability) });
            children.append(child);
        }
        RelayHttpClient client(config());
        const auto result = client.create_bundle(request);
        // A failure is noted but does not stop the helper. The children then come back with empty
        // tokens, so callers check the returned list and their first handshake.
        EXPECT_TRUE(result.ok) << result.error.toStdString();
        // Tokens are matched to children by position. The loop stops at the shorter list, so an
        // incomplete answer leaves the remaining tokens empty and reads nothing out of range.
        for (qsizetype i = 0; i < children.size() && i < result.children.size(); ++i)
            children[i].token = result.children[i].relay_session_token;
        bundle_expires_at = result.expires_at;
        return children;
    }

    // One child of `size` bytes (one encrypted frame) streamed and confirmed by its receiver.
    void deliver(const Child &child, RelayScriptedPeer &sender, RelayScriptedPeer &receiver)
    {
        // The peers belong to the caller and stay open after the delivery. That matters for the
        // log: the byte count of a socket attempt is looked for only after the socket has closed.
        // No window is asked for, so there is nothing to acknowledge.
        ASSERT_TRUE(sender.open(relay_url()));
        sender.child_sender_init(child.sender, child.token, child.size, child.id, kTag0);
        ASSERT_EQ(status(sender.await_text()), QStringLiteral("ok"));
        ASSERT_TRUE(receiver.open(relay_url()));
        receiver.child_receiver_init(child.receiver);
        ASSERT_EQ(status(receiver.await_text()), QStringLiteral("ready"));
        receiver.child_download_ready(child.receiver);
        // "start" comes only after the receiver's download_ready, and the grant follows it; data
        // sent before the grant would have no credit.
        ASSERT_EQ(status(sender.await_text()), QStringLiteral("start"));
        ASSERT_EQ(status(sender.await_text()), QStringLiteral("fc_grant"));
        // A single frame with index 0 and the final flag is the whole file. For a child of 100
        // bytes it is 128 bytes on the wire.
        sender.send_binary(RelayScriptedPeer::fixed_frame(0, child.size, true));
        ASSERT_TRUE(receiver.await_binary());
        ASSERT_EQ(status(receiver.await_text()), QStringLiteral("EOF"));
        // This confirmation is what completes the child. The sender hears "pending_close" when its
        // data is through and "close" once the receiver has confirmed, in that order.
        receiver.download_eof();
        ASSERT_EQ(status(sender.await_text()), QStringLiteral("pending_close"));
        ASSERT_EQ(status(sender.await_text()), QStringLiteral("close"));
    }

    // A request as any client would send it: its status, Retry-After header and JSON answer.
    struct Answer
    {
        // Stays 0 when no HTTP answer was received, because the reply then has no status attribute
        // and toInt gives 0.
        int status = 0;
        QByteArray retry_after;
        QJsonObject body;
    };
    // Sends a raw request without the REST client in between, so a test sees the exact status,
    // header and error text. `signed_in` adds the fixture's session cookie; the routes that work
    // by capability are called without it.
    Answer http(const QByteArray &method, const QString &path, const QByteArray &body = {},
        bool signed_in = false)
    {
        QNetworkAccessManager network;
        QNetworkRequest request(host.base_url().resolved(QUrl(path)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        if (signed_in)
            request.setRawHeader("Cookie", "vf_sid=" + cookie.toUtf8());
        // sendCustomRequest takes the verb as data, so the same helper serves GET and POST, with
        // an empty body where there is none.
        QNetworkReply *reply = network.sendCustomRequest(request, method, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // Runs a local event loop until the reply is finished, which makes the call look
        // synchronous. The connection is made before exec, so the end of the reply cannot be
        // missed.
        loop.exec();
        Answer answer;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.retry_after = reply->rawHeader("Retry-After");
        // The body is read for error statuses too, since the tests check the "error" member of
        // refused requests. Anything but a JSON object becomes an empty object.
        answer.body = QJsonDocument::fromJson(reply->readAll()).object();
        reply->deleteLater();
        return answer;
    }

    // A POST to the control surface over HTTP: its status and JSON answer.
    std::pair<int, QJsonObject> post(const char *path, const QByteArray &body)
    {
        // Works like http() but always posts to the default listener without a cookie. The result
        // is a pair, so callers can take `.first` for the status or bind both parts.
        QNetworkAccessManager network;
        QNetworkRequest request(host.base_url().resolved(QUrl(QLatin1String(path))));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        QNetworkReply *reply = network.post(request, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QJsonObject object = QJsonDocument::fromJson(reply->readAll()).object();
        reply->deleteLater();
        return std::make_pair(status, object);
    }

    // Two regions give two listeners over one service, which lets a test reconnect through "US" to
    // a transfer that was opened through "EU".
    DevServiceHost host { { QStringLiteral("EU"), QStringLiteral("US") } };
    QString cookie;
    QString bundle_locator; // of the last bundle created
    // In seconds on the service's clock, so it can be compared with `now` and assigned to it with
    // an offset.
    qint64 bundle_expires_at = 0;
    // The service's time in seconds. It is atomic, so the clock callback may read it from a thread
    // other than the one running the test while the test moves it.
    std::atomic<std::int64_t> now { 1'800'000'000 };
};

// The reference run: an encrypted stream with a window from the first init to completion, with
// each control word checked, followed by claims on the finished transfer.
TEST_F(RelayBrokerTest, FreshEncryptedStream)
{
    // Gives three frames, two full ones and one of 100 bytes. With 28 extra bytes for each frame
    // the 2097252 file bytes become 2097336 on the wire.
    const qint64 size = 2 * kMiB + 100;
    const qint64 wire = size + 3 * 28;
    const Session session = create(size);
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(open_pair(pair, session, size, true, 7 * kMiB));
    const QJsonObject grant = pair.ready.value(QStringLiteral("receive_flow_control")).toObject();
    // Exactly three members are expected in a correct grant; DataFaultsAroundReady counts four
    // when the bad_grant fault is active.
    EXPECT_EQ(grant.size(), 3);
    // The window comes back as a decimal string: 7 * 1048576 = 7340032.
    EXPECT_EQ(grant.value(QStringLiteral("window_bytes")), QStringLiteral("7340032"));
    // The epoch names this leg's count of consumed bytes. Each acknowledgement must repeat it, and
    // the pattern requires a lower-case UUID.
    const QString epoch = grant.value(QStringLiteral("epoch")).toString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))
                    .match(epoch)
                    .hasMatch());
    EXPECT_EQ(pair.ready.value(QStringLiteral("file_size")).toInteger(), size);
    EXPECT_EQ(pair.ready.value(QStringLiteral("transfer_id")).toString(), session.id);

    // The arguments read as file offset, last frame, attempt, next frame, tag. At the very start
    // both frame numbers are 0; after frame 0 a staking point is (kMiB, 0, attempt, 1, tag).
    pair.receiver.staking_point(0, 0, kAttempt, 0, kTag0);
    // A receiver with a window acknowledges 0 for its epoch before it reports ready, and the
    // expected word list below fixes that order.
    pair.receiver.acknowledge(epoch, 0);
    pair.receiver.download_ready(pair.channel);
    EXPECT_EQ(status(pair.sender.await_text()), QStringLiteral("start"));
    const auto credit = pair.sender.await_text();
    ASSERT_EQ(status(credit), QStringLiteral("fc_grant"));
    // The window of 7 MiB is larger than what is left, so one grant covers the whole stream in
    // wire bytes and not in file bytes.
    EXPECT_EQ(credit->value(QStringLiteral("bytes")).toInteger(), wire);

    // Frames 0 and 1 are full, frame 2 has 100 bytes and the final flag. All three fit the single
    // grant, so they can go out without waiting.
    for (quint32 i = 0; i < 3; ++i)
        pair.sender.send_binary(RelayScriptedPeer::fixed_frame(i, i == 2 ? 100 : kMiB, i == 2));
    for (quint32 i = 0; i < 3; ++i) {
        const auto frame = pair.receiver.await_binary();
        ASSERT_TRUE(frame);
        // Whole frames are compared, so the broker must pass each message on unchanged and with
        // its boundaries kept.
        EXPECT_EQ(*frame, RelayScriptedPeer::fixed_frame(i, i == 2 ? 100 : kMiB, i == 2));
    }
    EXPECT_EQ(status(pair.receiver.await_text()), QStringLiteral("EOF"));
    EXPECT_EQ(status(pair.sender.await_text()), QStringLiteral("pending_close"));
    // Acknowledgements are running totals for the epoch: 2097336 after everything was consumed,
    // not the size of the last frame.
    pair.receiver.acknowledge(epoch, wire);
    // Sent before the confirmation so that the end of the file, frame 2 and kTagEnd are on record;
    // the late claim below is answered with this tag.
    pair.receiver.staking_point(size, 2, kAttempt, 3, kTagEnd);
    pair.receiver.download_eof();
    EXPECT_EQ(status(pair.sender.await_text()), QStringLiteral("close"));

    const QJsonObject state = host.service().relay_transfer(session.id);
    EXPECT_EQ(state.value(QStringLiteral("state")), QStringLiteral("complete"));
    EXPECT_FALSE(state.value(QStringLiteral("invariant_broken")).toBool());
    EXPECT_EQ(state.value(QStringLiteral("first_tag")), kTag0);
    // The one at offset 0 and the one at the end of the file.
    EXPECT_EQ(state.value(QStringLiteral("staking_points")).toArray().size(), 2);
    EXPECT_EQ(control_words(session.id),
        (QStringList { "< init", "> ok", "< init", "> ready", "< staking_point", "< ack",
            "< download_ready", "> start", "> fc_grant", "> EOF", "> pending_close", "< ack",
            "< staking_point", "< dl_EOF", "> close" }));

    // The end of the file may be claimed again after completion; any other cursor may not.
    pair.receiver.close();
    // Both sockets are closed first, so the claims below meet a finished transfer with nobody
    // attached.
    pair.sender.close();
    RelayScriptedPeer late;
    ASSERT_TRUE(late.open(relay_url(QStringLiteral("US"))));
    // The cursor is the recorded end: offset `size`, last frame 2, next frame 3, kTagEnd. The
    // broker echoes it and goes straight to "EOF", with no data in between.
    late.receiver_resume(session.id, size, 2, kAttempt, 3, kTagEnd);
    const auto echoed = late.await_text();
    ASSERT_EQ(status(echoed), QStringLiteral("resume_meta"));
    EXPECT_EQ(echoed->value(QStringLiteral("checkpoint_tag")), kTagEnd);
    EXPECT_EQ(echoed->value(QStringLiteral("staked_offset")).toInteger(), size);
    EXPECT_EQ(status(late.await_text()), QStringLiteral("EOF"));
    late.download_eof();
    late.close();
    RelayScriptedPeer wrong;
    ASSERT_TRUE(wrong.open(relay_url()));
    // An earlier cursor would need data to be sent again, which a completed transfer does not do,
    // so the socket is closed with a reason that says the transfer is over.
    wrong.receiver_resume(session.id, kMiB, 0, kAttempt, 1, kTag1);
    const auto closed = wrong.await_close();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1008);
    EXPECT_EQ(closed->reason, QStringLiteral("Transfer already completed"));
}

// Without a window, bytes written out to the receiver stand for acknowledgements, so 8 MiB
// messages move even with no broker buffer.
TEST_F(RelayBrokerTest, FreshPlainStreamOfLargeMessagesWithoutBuffer)
{
    // Settings are put in place before the session is created, so the stream runs under them from
    // its first byte.
    DevRelayBrokerSettings settings;
    settings.buffer_bytes = 0;
    host.service().set_relay_broker_settings(settings);
    // Just above 16 MiB, so two messages of 8 MiB cannot carry the file and a small last one of at
    // least 5 bytes is needed.
    const qint64 size = 16 * kMiB + 5;
    const Session session = create(size);
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(open_pair(pair, session, size, false, 0));
    // The window of 0 in open_pair means no window was asked for, and the answer then leaves the
    // member out.
    EXPECT_FALSE(pair.ready.contains(QStringLiteral("receive_flow_control")));
    pair.receiver.download_ready(pair.channel);
    EXPECT_EQ(status(pair.sender.await_text()), QStringLiteral("start"));
    qint64 sent = 0;
    qint64 credit = 0;
    qint64 received = 0;
    while (received < size) {
        // Blocks only while there is no credit at all; with some in hand it just collects grants
        // that have already arrived. Without a grant the sender could not go on, so waiting is
        // right there.
        while (credit == 0 || pair.sender.has_pending_text()) {
            const auto grant = pair.sender.await_text();
            ASSERT_EQ(status(grant), QStringLiteral("fc_grant"));
            credit += grant->value(QStringLiteral("bytes")).toInteger();
        }
        // The smallest of credit, message limit and what is left of the file. With 8 MiB of credit
        // each time the pieces are 8 MiB, 8 MiB and 5 bytes.
        const qint64 piece = std::min({ credit, 8 * kMiB, size - sent });
        if (piece > 0) {
            pair.sender.send_binary(QByteArray(piece, 'p'));
            sent += piece;
            credit -= piece;
        }
        // One message is read for each one sent. This keeps the stream moving, because with no
        // buffer new credit depends on bytes having gone out to the receiver.
        const auto data = pair.receiver.await_binary();
        ASSERT_TRUE(data);
        received += data->size();
    }
    EXPECT_EQ(status(pair.receiver.await_text()), QStringLiteral("EOF"));
    pair.receiver.download_eof();
    EXPECT_EQ(status(pair.sender.await_text()), QStringLiteral("pending_close"));
    EXPECT_EQ(status(pair.sender.await_text()), QStringLiteral("close"));
    const QStringList words = control_words(session.id);
    // Nothing in this stream acknowledges, so all the credit seen above came from the broker's own
    // count of what it wrote out.
    EXPECT_FALSE(words.contains(QStringLiteral("< ack")));
    // Only the first six words are compared; how many grants follow depends on how the credit was
    // split up.
    EXPECT_EQ(words.mid(0, 6),
        (QStringList { "< init", "> ok", "< init", "> ready", "< download_ready", "> start" }));
    EXPECT_FALSE(host.service().relay_transfer(session.id).value(QStringLiteral("invariant_broken")).toBool());
}

// The rate cap slows what the receiver is sent and nothing else: the bytes, their order, the
// control words and the end are those of an uncapped stream. Refused values leave the cap.
TEST_F(RelayBrokerTest, RateCapSlowsTheStreamOnly)
{
    constexpr qint64 rate = 4 * kMiB;
    // The cap is set through HTTP, so the route's parsing is tested together with its effect on
    // the stream.
    ASSERT_EQ(post("/__dev/relay/rate-limit", QByteArray("{\"bytes_per_second\":") + QByteArray::number(rate) + "}").first, 200);
    ASSERT_EQ(post("/__dev/relay/rate-limit", R"({"bytes_per_second":-5})").first, 400);
    // Read after the refused -5, so it shows that a bad value leaves the earlier cap in place and
    // does not reset it.
    EXPECT_EQ(host.service().relay_broker_settings().rate_bytes_per_second, rate);

    const qint64 size = 2 * kMiB + 5;
    const Session session = create(size);
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(open_pair(pair, session, size, false, 0));
    pair.receiver.download_ready(pair.channel);
    EXPECT_EQ(status(pair.sender.await_text()), QStringLiteral("start"));
    // Started after "start" was read, so the handshake does not count. The lower bound checked
    // below is (2097157 - 262144 - 209715) * 1000 / 4194304, which gives 387 ms for this size and
    // rate.
    QElapsedTimer clock;
    clock.start();
    qint64 sent = 0;
    qint64 credit = 0;
    QByteArray received;
    while (received.size() < size) {
        // The test on `sent` is needed here: once the whole file is out, the next text is
        // "pending_close", which would be read as a grant and fail the status check.
        while (sent < size && (credit == 0 || pair.sender.has_pending_text())) {
            const auto grant = pair.sender.await_text();
            ASSERT_EQ(status(grant), QStringLiteral("fc_grant"));
            credit += grant->value(QStringLiteral("bytes")).toInteger();
        }
        // Messages stay at 256 KiB or less. The time bound below allows for one such message ahead
        // of the rate, so a larger piece size would make that bound wrong.
        const qint64 piece = std::min({ credit, 256 * 1024LL, size - sent });
        if (piece > 0) {
            QByteArray data(piece, '\0');
            // Each byte depends on its position in the whole file. 251 does not divide the piece
            // size, so pieces start at different values (the second full one at 100) and swapped
            // or repeated pieces are found.
            for (qint64 i = 0; i < piece; ++i)
                data[i] = static_cast<char>((sent + i) % 251);
            pair.sender.send_binary(data);
            sent += piece;
            credit -= piece;
        }
        const auto data = pair.receiver.await_binary();
        ASSERT_TRUE(data);
        received += *data;
    }
    // At most a twentieth of a second saved up and one message overdrawn ahead of the rate.
    EXPECT_GE(clock.elapsed(), (size - 256 * 1024 - rate / 20) * 1000 / rate);
    // Stops at the first wrong byte and prints its position. Both sides are cast to char, so
    // values above 127 compare alike.
    for (qint64 i = 0; i < size; ++i)
        ASSERT_EQ(received[i], static_cast<char>(i % 251)) << i;
    EXPECT_EQ(status(pair.receiver.await_text()), QStringLiteral("EOF"));
    pair.receiver.download_eof();
    EXPECT_EQ(status(pair.sender.await_text()), QStringLiteral("pending_close"));
    EXPECT_EQ(status(pair.sender.await_text()), QStringLiteral("close"));
    EXPECT_EQ(host.service().relay_transfer(session.id).value(QStringLiteral("state")),
        QStringLiteral("complete"));
    EXPECT_FALSE(host.service().relay_transfer(session.id).value(QStringLiteral("invariant_broken")).toBool());
    // 0 removes the cap, and the route accepts it, unlike a negative number.
    ASSERT_EQ(post("/__dev/relay/rate-limit", R"({"bytes_per_second":0})").first, 200);
    EXPECT_EQ(host.service().relay_broker_settings().rate_bytes_per_second, 0);
}

// Every refusal closes its socket with the reason the clients map; nothing else changes.
TEST_F(RelayBrokerTest, Refusals)
{
    // Each row gets a peer whose socket is already open. Its script must bring the broker to close
    // that peer, since the loop at the end checks the peer's own close code and reason.
    struct Row
    {
        const char *name;
        std::function<void(RelayScriptedPeer &closing)> script;
        int code;
        QString reason;
    };
    // Leaves a plain stream with "start" and "fc_grant" already read, so the script can send data
    // at once and the next thing it hears is the refusal.
    const auto started_plain = [this](Pair &pair, qint64 size) {
        const Session session = create(size);
        open_pair(pair, session, size, false, 0);
        pair.receiver.download_ready(pair.channel);
        (void)pair.sender.await_text(); // start
        (void)pair.sender.await_text(); // fc_grant
    };
    const Row rows[] = {
        { "not json", [&](RelayScriptedPeer &peer) { peer.send_text("hello"); }, 1008,
            QStringLiteral("Invalid relay handshake") },
        { "unknown role",
            [&](RelayScriptedPeer &peer) { peer.send_text(R"({"role":"x","action":"init"})"); },
            1008, QStringLiteral("Invalid relay handshake") },
        { "bad token",
            [&](RelayScriptedPeer &peer) { peer.sender_init(create(10).id, QStringLiteral("nope"), 10); },
            1008, QStringLiteral("Invalid relay session token") },
        { "wrong size",
            [&](RelayScriptedPeer &peer) {
                // The session is for 10 bytes and the init states 11. The size is checked against
                // the session before anything is sent.
                const Session s = create(10);
                peer.sender_init(s.id, s.token, 11);
            },
            1008, QStringLiteral("Invalid relay handshake") },
        { "short attempt id",
            [&](RelayScriptedPeer &peer) {
                // The token and size are right, and the attempt id is one character short, so the
                // id alone causes the refusal.
                const Session s = create(10);
                peer.sender_encrypted_init(s.id, s.token, 10, kAttempt.left(21), kTag0);
            },
            1008, QStringLiteral("Invalid relay handshake") },
        { "expired token",
            [&](RelayScriptedPeer &peer) {
                const Session s = create(10);
                // The clock is moved an hour on and stays there. Later rows create their sessions
                // at the moved time, so they are not expired by it.
                now += 3600;
                peer.sender_init(s.id, s.token, 10);
            },
            1008, QStringLiteral("Relay session token expired") },
        { "another transfer's token",
            [&](RelayScriptedPeer &peer) { peer.sender_init(create(10).id, create(10).token, 10); },
            1008, QStringLiteral("Invalid relay session token") },
        { "resume with another transfer's token",
            [&](RelayScriptedPeer &peer) {
                // Two sessions are created, one giving the id and the other the token. The last
                // argument asks for a resume, which shows that this path checks the token against
                // the transfer as the plain init does.
                peer.sender_encrypted_init(create(10).id, create(10).token, 10, kAttempt, kTag0, true);
            },
            1008, QStringLiteral("Invalid relay session token") },
        { "resume of an expired session",
            [&](RelayScriptedPeer &peer) {
                const Session s = create(10);
                // An expired token is refused for a resume as well, with the same reason as for a
                // first init.
                now += 3600;
                peer.sender_encrypted_init(s.id, s.token, 10, kAttempt, kTag0, true);
            },
            1008, QStringLiteral("Relay session token expired") },
        { "auth code missing",
            [&](RelayScriptedPeer &peer) {
                // The session is created with an authorization code and the init leaves it out.
                // The session token is valid, so the missing code is what gets refused.
                RelayHttpClient client(config());
                const auto code = client.create_dero_zaru_authorization({ 10, {}, {}, {} });
                const Session s = create(10, code.auth_code);
                peer.sender_init(s.id, s.token, 10);
            },
            1008, QStringLiteral("Invalid dero zaru authorization") },
        { "unknown channel token",
            [&](RelayScriptedPeer &peer) { peer.receiver_init(QStringLiteral("nope")); }, 1001,
            QStringLiteral("Unknown token") },
        { "released auth code",
            [&](RelayScriptedPeer &peer) {
                RelayHttpClient client(config());
                const auto code = client.create_dero_zaru_authorization({ 10, {}, {}, {} });
                // The session is made while the code is still good, and the code is released
                // before the sender connects. The init is therefore checked against the code's
                // state at that moment, not at creation.
                const Session s = create(10, code.auth_code);
                EXPECT_TRUE(client.release_dero_zaru_authorization({ code.auth_code, {}, {} }).released);
                peer.sender_init(s.id, s.token, 10, code.auth_code);
            },
            1008, QStringLiteral("Invalid dero zaru authorization") },
        { "channel expired with nothing sent",
            [&](RelayScriptedPeer &peer) {
                // A sender opens the channel, then a day passes with no data. The receiver that
                // comes with the right token is told about the expiry with code 1001, which
                // differs from the 1008 of a bad handshake.
                const Session s = create(10);
                RelayScriptedPeer sender;
                EXPECT_TRUE(sender.open(relay_url()));
                sender.sender_init(s.id, s.token, 10);
                const auto ok = sender.await_text();
                now += 24 * 3600;
                peer.receiver_init(channel_token(ok.value_or(QJsonObject())));
                const auto closed = peer.await_close();
                // The clock goes back before the results are looked at, so the jump of a day does
                // not carry over into the rows that follow.
                now -= 24 * 3600;
                EXPECT_TRUE(closed);
                peer.send_text("hello"); // already closed; the row reads the close above
                if (closed) {
                    EXPECT_EQ(closed->code, 1001);
                    EXPECT_EQ(closed->reason,
                        QStringLiteral("Transfer expired time reached with no data transmitted"));
                }
            },
            1001, QStringLiteral("Transfer expired time reached with no data transmitted") },
        { "receiver sends data",
            [&](RelayScriptedPeer &peer) {
                // The refusal of interest happens on a separate pair and is checked inside the
                // script. The row's own peer then sends "hello" so that the common check has a
                // close to read.
                Pair keep;
                started_plain(keep, 10);
                keep.receiver.send_binary("x");
                const auto closed = keep.receiver.await_close();
                // Sent before the ASSERT, which would leave the script on failure. The loop then
                // still finds the peer closed as the row says.
                peer.send_text("hello");
                ASSERT_TRUE(closed);
                EXPECT_EQ(closed->reason, QStringLiteral("Invalid relay message"));
            },
            1008, QStringLiteral("Invalid relay handshake") },
        { "credit exceeded",
            [&](RelayScriptedPeer &peer) {
                Pair keep;
                started_plain(keep, 10);
                // The file has 10 bytes and so does the credit; one message of 11 bytes goes over
                // it by one.
                keep.sender.send_binary(QByteArray(11, 'x'));
                const auto closed = keep.sender.await_close();
                peer.send_text("hello");
                ASSERT_TRUE(closed);
                EXPECT_EQ(closed->reason, QStringLiteral("Relay credit exceeded"));
            },
            1008, QStringLiteral("Invalid relay handshake") },
    };
    // Each row opens a new socket, because the broker closes the one it refused.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        RelayScriptedPeer peer;
        ASSERT_TRUE(peer.open(relay_url()));
        row.script(peer);
        const auto closed = peer.await_close();
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->code, row.code);
        EXPECT_EQ(closed->reason, row.reason);
    }
}

// Refusals that need a running encrypted stream with a window: bad acknowledgements, bad staking
// points and bad frames. Each row starts its own transfer, since a refusal ends the socket.
TEST_F(RelayBrokerTest, WindowedRefusals)
{
    struct Row
    {
        const char *name;
        // The script gets the epoch of the pair's "ready" so that a row can send a correct
        // acknowledgement with a single thing wrong in it.
        std::function<void(Pair &pair, const QString &epoch)> script;
        // Tells which socket the broker closes: the one that sent the bad message. Frames come
        // from the sender, acknowledgements and staking points from the receiver.
        bool sender_closes;
        QString reason;
    };
    const Row rows[] = {
        { "ack of another epoch",
            [](Pair &pair, const QString &) {
                // Well formed as a UUID and with the allowed total of 0, so only the epoch is
                // wrong.
                pair.receiver.acknowledge(QStringLiteral("00000000-0000-4000-8000-000000000001"), 0);
            },
            false, QStringLiteral("Invalid receive acknowledgement") },
        { "ack beyond what was forwarded",
            [](Pair &pair, const QString &epoch) { pair.receiver.acknowledge(epoch, 1); }, false,
            QStringLiteral("Invalid receive acknowledgement") },
        { "staking point beyond the stream",
            [](Pair &pair, const QString &) { pair.receiver.staking_point(kMiB, 0, kAttempt, 1, kTag1); },
            false, QStringLiteral("Invalid staking point") },
        { "staking point of another attempt",
            [](Pair &pair, const QString &) {
                // Offset and frames are those of a valid start; the attempt id does not match the
                // one the sender opened with.
                pair.receiver.staking_point(0, 0, QStringLiteral("other"), 0, kTag1);
            },
            false, QStringLiteral("Invalid staking point") },
        { "ack with leading zeros",
            [](Pair &pair, const QString &epoch) {
                // Built by hand to control the exact text. "00" has the same value as "0", and the
                // broker refuses it, so totals have one accepted spelling.
                pair.receiver.send_json({ { QStringLiteral("receive_flow_control"),
                    QJsonObject { { QStringLiteral("epoch"), epoch },
                        { QStringLiteral("consumed_wire_bytes"), QStringLiteral("00") } } } });
            },
            false, QStringLiteral("Invalid receive acknowledgement") },
        { "ack as a number",
            [](Pair &pair, const QString &epoch) {
                // The total must be a string; the number 0 is refused although its value would be
                // allowed.
                pair.receiver.send_json({ { QStringLiteral("receive_flow_control"),
                    QJsonObject { { QStringLiteral("epoch"), epoch },
                        { QStringLiteral("consumed_wire_bytes"), 0 } } } });
            },
            false, QStringLiteral("Invalid receive acknowledgement") },
        { "ack going back",
            [](Pair &pair, const QString &epoch) {
                // The stream has to run first, so that a larger total is valid at all. After frame
                // 0 the receiver acknowledges 1048604 and then 1048576, and the lower total is
                // refused.
                pair.receiver.acknowledge(epoch, 0);
                pair.receiver.download_ready(pair.channel);
                (void)pair.sender.await_text();
                (void)pair.sender.await_text();
                pair.sender.send_binary(RelayScriptedPeer::fixed_frame(0, kMiB, false));
                (void)pair.receiver.await_binary();
                pair.receiver.acknowledge(epoch, kMiB + 28);
                pair.receiver.acknowledge(epoch, kMiB);
            },
            false, QStringLiteral("Invalid receive acknowledgement") },
        { "staking point off a frame boundary",
            [](Pair &pair, const QString &) { pair.receiver.staking_point(100, 0, kAttempt, 0, kTag1); },
            false, QStringLiteral("Invalid staking point") },
        { "staking point with a short tag",
            [](Pair &pair, const QString &) {
                // One character below the tag length, with everything else as in a valid first
                // staking point.
                pair.receiver.staking_point(0, 0, kAttempt, 0, kTag1.left(42));
            },
            false, QStringLiteral("Invalid staking point") },
        { "end of download before EOF",
            [](Pair &pair, const QString &) { pair.receiver.download_eof(); }, false,
            QStringLiteral("Invalid relay message") },
        { "frame out of order",
            [](Pair &pair, const QString &epoch) {
                // The handshake is completed and both texts are read, so the sender has credit and
                // the refusal can only be about the frame. Frame 1 is sent where frame 0 is due.
                pair.receiver.acknowledge(epoch, 0);
                pair.receiver.download_ready(pair.channel);
                (void)pair.sender.await_text();
                (void)pair.sender.await_text();
                pair.sender.send_binary(RelayScriptedPeer::fixed_frame(1, kMiB, false));
            },
            true, QStringLiteral("Relay frame rejected") },
        { "frame with the final flag too early",
            [](Pair &pair, const QString &epoch) {
                pair.receiver.acknowledge(epoch, 0);
                pair.receiver.download_ready(pair.channel);
                (void)pair.sender.await_text();
                (void)pair.sender.await_text();
                // Index and length are right for the first frame, and 2 MiB are still to come, so
                // the final flag contradicts the stated file size.
                pair.sender.send_binary(RelayScriptedPeer::fixed_frame(0, kMiB, true));
            },
            true, QStringLiteral("Relay frame rejected") },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const qint64 size = 3 * kMiB;
        const Session session = create(size);
        Pair pair;
        // The window of 2 MiB has room for one full frame (1048604 bytes) and not for two
        // (2097208), which is enough for the rows that send data.
        ASSERT_NO_FATAL_FAILURE(open_pair(pair, session, size, true, 2 * kMiB));
        const QString epoch = pair.ready.value(QStringLiteral("receive_flow_control"))
                                  .toObject()
                                  .value(QStringLiteral("epoch"))
                                  .toString();
        row.script(pair, epoch);
        // Both arms name objects of the same type, so the expression refers to the chosen peer
        // itself and does not copy a socket.
        const auto closed = (row.sender_closes ? pair.sender : pair.receiver).await_close();
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->code, 1008);
        EXPECT_EQ(closed->reason, row.reason);
        // No row leaves a staking point behind: a refused message must not move the place a later
        // resume would start from.
        EXPECT_TRUE(host.service().relay_transfer(session.id).value(QStringLiteral("staking_points")).toArray().isEmpty());
    }
}

// A receiver that drops mid-stream takes the sender down with it; both come back at R.
TEST_F(RelayBrokerTest, ResumeAfterReceiverDrop)
{
    // With no broker buffer, credit equals the receiver's window, so the exact number checked
    // below does not depend on a buffer size.
    DevRelayBrokerSettings settings;
    settings.buffer_bytes = 0;
    host.service().set_relay_broker_settings(settings);
    const qint64 size = 3 * kMiB;
    const Session session = create(size);
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(open_pair(pair, session, size, true, 2 * kMiB));
    QString epoch = pair.ready.value(QStringLiteral("receive_flow_control")).toObject().value(QStringLiteral("epoch")).toString();
    pair.receiver.acknowledge(epoch, 0);
    pair.receiver.download_ready(pair.channel);
    EXPECT_EQ(status(pair.sender.await_text()), QStringLiteral("start"));
    const auto credit = pair.sender.await_text();
    // 2097152 bytes, while two full frames need 2097208. The window therefore lets one frame
    // through, and the second has to wait for an acknowledgement.
    EXPECT_EQ(credit->value(QStringLiteral("bytes")).toInteger(), 2 * kMiB);
    pair.sender.send_binary(RelayScriptedPeer::fixed_frame(0, kMiB, false));
    ASSERT_TRUE(pair.receiver.await_binary());
    pair.receiver.acknowledge(epoch, kMiB + 28);
    // This sets R, the place both sides restart from: file offset kMiB, next frame 1, tag kTag1.
    // Without it a resume would go back to the start of the file.
    pair.receiver.staking_point(kMiB, 0, kAttempt, 1, kTag1);
    pair.receiver.close();

    const auto dropped = pair.sender.await_close();
    ASSERT_TRUE(dropped);
    // Code 1000 and a JSON reason are an invitation to come back after 250 ms, unlike the 1008
    // closes, which refuse.
    EXPECT_EQ(dropped->code, 1000);
    EXPECT_EQ(dropped->reason, QStringLiteral(R"({"error":"relay_resume_claim_pending","retry_after_ms":250})"));

    RelayScriptedPeer receiver;
    ASSERT_TRUE(receiver.open(relay_url(QStringLiteral("US"))));
    // The receiver returns on the other listener with the cursor it last announced. The last
    // argument is its window for the new leg.
    receiver.receiver_resume(session.id, kMiB, 0, kAttempt, 1, kTag1, 2 * kMiB);
    const auto answer = receiver.await_text();
    ASSERT_EQ(status(answer), QStringLiteral("resume_meta"));
    EXPECT_EQ(answer->value(QStringLiteral("staked_offset")).toInteger(), kMiB);
    EXPECT_EQ(answer->value(QStringLiteral("encrypted_next_frame_index")).toInteger(), 1);
    EXPECT_EQ(answer->value(QStringLiteral("checkpoint_tag")), kTag1);
    const QString epoch2 = answer->value(QStringLiteral("receive_flow_control")).toObject().value(QStringLiteral("epoch")).toString();
    // A new leg has a new epoch and its totals begin at 0 again, so a late acknowledgement from
    // the old leg cannot be taken for one of this leg.
    EXPECT_NE(epoch2, epoch);
    receiver.acknowledge(epoch2, 0);

    RelayScriptedPeer sender;
    ASSERT_TRUE(sender.open(relay_url()));
    // The sender states the same cursor: resume flag, offset kMiB, next frame 1 and the tag of
    // that place.
    sender.sender_encrypted_init(session.id, session.token, size, kAttempt, kTag1, true, kMiB, 1);
    const auto sender_answer = sender.await_text();
    ASSERT_EQ(status(sender_answer), QStringLiteral("resume_meta"));
    EXPECT_EQ(sender_answer->value(QStringLiteral("staked_offset")).toInteger(), kMiB);
    EXPECT_EQ(sender_answer->value(QStringLiteral("checkpoint_tag")), kTag1);
    // Credit may arrive in several grants, so they are added up until one whole frame (1048604
    // bytes) is covered. Sending before that would go over the credit.
    qint64 granted = 0;
    while (granted < kMiB + 28) {
        const auto grant = sender.await_text();
        ASSERT_EQ(status(grant), QStringLiteral("fc_grant"));
        granted += grant->value(QStringLiteral("bytes")).toInteger();
    }
    sender.send_binary(RelayScriptedPeer::fixed_frame(1, kMiB, false));
    ASSERT_TRUE(receiver.await_binary());
    receiver.acknowledge(epoch2, kMiB + 28);
    // The sum runs over the whole leg: two frames make 2097208 bytes, 56 more than the window. The
    // missing part is granted only after the acknowledgement above.
    while (granted < 2 * (kMiB + 28)) {
        const auto grant = sender.await_text();
        ASSERT_EQ(status(grant), QStringLiteral("fc_grant"));
        granted += grant->value(QStringLiteral("bytes")).toInteger();
    }
    // The file is an exact multiple of kMiB, so the last frame is a full one and the final flag
    // alone marks the end.
    sender.send_binary(RelayScriptedPeer::fixed_frame(2, kMiB, true));
    ASSERT_TRUE(receiver.await_binary());
    EXPECT_EQ(status(receiver.await_text()), QStringLiteral("EOF"));
    const QJsonObject state = host.service().relay_transfer(session.id);
    EXPECT_FALSE(state.value(QStringLiteral("invariant_broken")).toBool());
    // One entry for the receiver and one for the sender, as each side resumed once.
    EXPECT_EQ(state.value(QStringLiteral("resumes")).toArray().size(), 2);
}

// Checks who may share a transfer with an attached receiver: a second receiver is sent away for
// now, and a socket that only asks for the file's details is answered.
TEST_F(RelayBrokerTest, MetadataSocketAndSecondReceiver)
{
    const Session session = create(10);
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(open_pair(pair, session, 10, false, 0));

    RelayScriptedPeer second;
    ASSERT_TRUE(second.open(relay_url()));
    // The token is valid, so this is not a refusal of the credentials. The broker closes with 1000
    // and asks for a retry after 1000 ms, longer than the 250 ms used after a dropped peer.
    second.receiver_init(pair.channel);
    const auto busy = second.await_close();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->code, 1000);
    EXPECT_EQ(busy->reason, QStringLiteral(R"({"error":"relay_resume_claim_pending","retry_after_ms":1000})"));

    RelayScriptedPeer meta;
    ASSERT_TRUE(meta.open(relay_url()));
    // With this flag set in the init the answer is an "ok" with name and size and not a "ready",
    // and no stream is started.
    meta.send_json(desktop::relay::relay_download_init_payload(pair.channel, true, false, {}));
    const auto ok = meta.await_text();
    ASSERT_EQ(status(ok), QStringLiteral("ok"));
    EXPECT_EQ(ok->value(QStringLiteral("file_name")), QStringLiteral("report.pdf"));
    EXPECT_EQ(ok->value(QStringLiteral("file_size")).toInteger(), 10);
    EXPECT_TRUE(pair.receiver.is_open()) << "a metadata socket never claims the transfer";
}

// Cancelling through REST must reach sockets that are already open. Both sides get the same code
// and reason, before any data was asked for.
TEST_F(RelayBrokerTest, CancelClosesTheSockets)
{
    const Session session = create(10);
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(open_pair(pair, session, 10, false, 0));
    RelayHttpClient client(config());
    ASSERT_TRUE(client.cancel_transfer_session({ session.id }).ok);
    for (RelayScriptedPeer *peer : { &pair.sender, &pair.receiver }) {
        const auto closed = peer->await_close();
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->code, 1008);
        EXPECT_EQ(closed->reason, QStringLiteral("Transfer cancelled"));
    }
}

// A "close" fault that meets a sender in mid-stream: the closing handshake runs as a server makes
// it, so the close frame, its code and its reason reach the sender although its frames keep
// coming, and none of those frames is passed on. A connection ended with them unread would meet
// the sender with a reset, which can overtake the close frame.
TEST_F(RelayBrokerTest, ACloseFaultReachesASenderStillSending)
{
    // 24 full frames against a window of 7 MiB: far more than is granted, so plenty of data is
    // still on its way when the fault strikes.
    const qint64 size = 24 * kMiB;
    const Session session = create(size);
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(open_pair(pair, session, size, true, 7 * kMiB));
    const QString epoch = pair.ready.value(QStringLiteral("receive_flow_control")).toObject()
                              .value(QStringLiteral("epoch")).toString();
    pair.receiver.staking_point(0, 0, kAttempt, 0, kTag0);
    pair.receiver.acknowledge(epoch, 0);
    pair.receiver.download_ready(pair.channel);
    ASSERT_EQ(status(pair.sender.await_text()), QStringLiteral("start"));
    ASSERT_EQ(status(pair.sender.await_text()), QStringLiteral("fc_grant"));
    DevRelaySocketFault fault;
    fault.side = QStringLiteral("sender");
    // 2097208 wire bytes, the end of the second frame. The fault therefore meets frame 1, and
    // frame 0 is the one the receiver still gets.
    fault.at_wire_byte = 2 * (kMiB + 28);
    fault.action = QStringLiteral("close");
    fault.close_code = 4001;
    fault.close_reason = QStringLiteral("{\"connect_to\":\"ws://127.0.0.1:9/relay\"}");
    host.service().add_relay_fault(fault);
    // All the frames are sent in a row without waiting for credit. The expected close is still the
    // fault's, so frames that arrive after it must not turn into a credit refusal.
    for (quint32 i = 0; i < 24; ++i)
        pair.sender.send_binary(RelayScriptedPeer::fixed_frame(i, kMiB, i == 23));
    const auto closed = pair.sender.await_close();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 4001);
    EXPECT_EQ(closed->reason, fault.close_reason);
    // The receiver is told to come back, as for any sender that went away, and holds the one
    // frame that came before the fault: none of those after it was passed on.
    const auto told = pair.receiver.await_close();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->code, 1000);
    int delivered = 0;
    // Asking for pending data first keeps the loop from waiting for a frame that will not come; it
    // counts only what had arrived before the close.
    while (pair.receiver.has_pending_binary() && pair.receiver.await_binary())
        ++delivered;
    EXPECT_EQ(delivered, 1);
}

// Shows a fault that closes a socket at a named message and one that holds a message until the
// release, on the same transfer.
TEST_F(RelayBrokerTest, FaultsAct)
{
    const Session session = create(10);
    DevRelaySocketFault fault;
    fault.side = QStringLiteral("receiver");
    // The fault strikes where "ready" would be sent, so open_pair cannot be used here: it would
    // fail while waiting for that message.
    fault.on_message = QStringLiteral("ready");
    fault.action = QStringLiteral("close");
    fault.close_code = 1011;
    fault.close_reason = QStringLiteral("Server restarting");
    host.service().add_relay_fault(fault);
    Pair pair;
    ASSERT_TRUE(pair.sender.open(relay_url()));
    pair.sender.sender_init(session.id, session.token, 10);
    const auto ok = pair.sender.await_text();
    ASSERT_TRUE(pair.receiver.open(direct_url(*ok)));
    pair.receiver.receiver_init(channel_token(*ok));
    // The first thing the receiver hears is the close with the fault's own code and reason.
    const auto closed = pair.receiver.await_close();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1011);
    EXPECT_EQ(closed->reason, QStringLiteral("Server restarting"));

    // Held: the receiver gets nothing until the release.
    fault.on_message = QStringLiteral("EOF");
    fault.action = QStringLiteral("hold");
    host.service().add_relay_fault(fault);
    RelayScriptedPeer receiver;
    ASSERT_TRUE(receiver.open(relay_url()));
    // The same channel token works again. The closing fault has been used up by now, so this
    // receiver gets its "ready".
    receiver.receiver_init(channel_token(*ok));
    ASSERT_EQ(status(receiver.await_text()), QStringLiteral("ready"));
    receiver.download_ready(channel_token(*ok));
    EXPECT_EQ(status(pair.sender.await_text()), QStringLiteral("start"));
    EXPECT_EQ(status(pair.sender.await_text()), QStringLiteral("fc_grant"));
    pair.sender.send_binary(QByteArray(10, 'd'));
    // The sender's side goes on as usual while the receiver's "EOF" is held, so holding affects
    // one message on one side.
    EXPECT_EQ(status(pair.sender.await_text()), QStringLiteral("pending_close"));
    ASSERT_TRUE(receiver.await_binary());
    // A round trip completes only after what was sent earlier has arrived. An empty queue after it
    // shows that "EOF" was really held and was not merely late.
    ASSERT_TRUE(receiver.round_trip());
    EXPECT_FALSE(receiver.has_pending_text()) << "EOF is held";
    host.service().release_relay();
    EXPECT_EQ(status(receiver.await_text()), QStringLiteral("EOF"));
}

// Data held back and delivered at the release is counted once in the socket attempt's bytes.
TEST_F(RelayBrokerTest, HeldDataCountsOnce)
{
    // The fault is set with at_wire_byte = 1, so the first data message on the receiver's side
    // already triggers it and nothing gets through before the release.
    const Session session = create(10);
    DevRelaySocketFault fault;
    fault.side = QStringLiteral("receiver");
    fault.action = QStringLiteral("hold");
    fault.at_wire_byte = 1;
    host.service().add_relay_fault(fault);
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(open_pair(pair, session, 10, false, 0));
    pair.receiver.download_ready(pair.channel);
    EXPECT_EQ(status(pair.sender.await_text()), QStringLiteral("start"));
    EXPECT_EQ(status(pair.sender.await_text()), QStringLiteral("fc_grant"));
    pair.sender.send_binary(QByteArray(10, 'd'));
    // The first round trip makes sure that the broker has taken the sender's data, the second that
    // the receiver would have it by now. Both are needed before the queue can be called empty.
    ASSERT_TRUE(pair.sender.round_trip());
    ASSERT_TRUE(pair.receiver.round_trip());
    EXPECT_FALSE(pair.receiver.has_pending_binary()) << "the data is held";
    host.service().release_relay();
    const auto data = pair.receiver.await_binary();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->size(), 10);
    // The attempt's byte count is looked for in the log after its socket has ended, so the
    // receiver closes first.
    pair.receiver.close();
    // -1 stands for "no such line yet", because 0 would be a valid count. Counting the held data
    // twice would give 20.
    qint64 counted = -1;
    ASSERT_TRUE(vf::test_support::wait_until([&] {
        for (const QJsonValue &entry : host.service().relay_log(session.id)) {
            const QJsonObject line = entry.toObject();
            if (line.value(QStringLiteral("attempt_side")) == QStringLiteral("receiver"))
                counted = line.value(QStringLiteral("binary_bytes")).toInteger();
        }
        return counted >= 0;
    }));
    EXPECT_EQ(counted, 10);
}

// The upgrade gets its 101 with nothing in front of it, on any path, while REST still answers on
// the same port; the upgrade request is recorded and carries no cookie.
TEST_F(RelayBrokerTest, UpgradeOnAnyPathBesideRest)
{
    for (const char *path : { "/", "/any/path" }) {
        SCOPED_TRACE(path);
        // A bare TCP socket is used so that the first bytes of the answer are visible; a WebSocket
        // client would hide anything sent before the status line.
        QTcpSocket raw;
        raw.connectToHost(host.base_url().host(), static_cast<quint16>(host.base_url().port()));
        ASSERT_TRUE(raw.waitForConnected(5000));
        raw.write(QByteArray("GET ") + path
            + " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        QByteArray head;
        // Collects until the blank line that ends the headers. If nothing more arrives for five
        // seconds the loop ends, and the check below prints what was received.
        while (!head.contains("\r\n\r\n") && raw.waitForReadyRead(5000))
            head += raw.readAll();
        EXPECT_TRUE(head.startsWith("HTTP/1.1 101")) << head.toStdString();
    }
    // The lambda is called on the spot to build a configuration without the cookie, so the client
    // is anonymous from its construction.
    RelayHttpClient anonymous([this] {
        RelayClientConfig c = config();
        c.session_cookie.clear();
        return c;
    }());
    // 401 is an answer from the REST side, which is all that is needed: the same port still speaks
    // plain HTTP after the upgrades.
    EXPECT_EQ(anonymous.get_connection_meta().http_status, 401);
    int upgrades = 0;
    for (const DevRequest &request : host.service().requests()) {
        // Upgrades are recorded under this method name, so they can be told apart from the REST
        // request made above.
        if (request.method != "UPGRADE")
            continue;
        ++upgrades;
        EXPECT_TRUE(request.header_values("Cookie").isEmpty());
    }
    EXPECT_EQ(upgrades, 2);
}

// --- bundle children ---

QString epoch_of(const std::optional<QJsonObject> &message);
// Takes a plain object, such as Pair::ready. The declaration above is needed because the overload
// that does the work is defined after this one.
QString epoch_of(const QJsonObject &message)
{
    // The explicit optional selects the other overload; passing the object as it is would call
    // this function again without end.
    return epoch_of(std::optional<QJsonObject>(message));
}

QString epoch_of(const std::optional<QJsonObject> &message)
{
    // A missing message, a missing grant and a missing epoch all give an empty string, so a
    // following acknowledgement fails at the broker and not here.
    return message ? message->value(QStringLiteral("receive_flow_control"))
                         .toObject()
                         .value(QStringLiteral("epoch"))
                         .toString()
                   : QString();
}

// One child from handshake to completion through the bundle route, after both roles were tried
// with a capability that is not theirs.
TEST_F(RelayBrokerTest, BundleChildStreamsWithItsCapabilities)
{
    const QList<Child> children = create_bundle({ 100 }, 4);
    ASSERT_EQ(children.size(), 1);
    const Child &child = children.front();

    // A grant or capability that is not the child's own is refused, on either side.
    RelayScriptedPeer::BundleChild forged = child.sender;
    // 32 bytes of the wrong content, while ids and session token are the child's own. The
    // capability is therefore the single thing that can be refused.
    forged.capability = QByteArray(32, 'x');
    RelayScriptedPeer intruder;
    ASSERT_TRUE(intruder.open(relay_url()));
    intruder.child_sender_init(forged, child.token, child.size, child.id, kTag0);
    auto closed = intruder.await_close();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1008);
    EXPECT_EQ(closed->reason, QStringLiteral("Invalid bundle capability"));
    RelayScriptedPeer spy;
    ASSERT_TRUE(spy.open(relay_url()));
    spy.child_receiver_init(child.sender, 2 * kMiB); // the uploader's grant is not the receiver's
    closed = spy.await_close();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, QStringLiteral("Invalid bundle capability"));

    // The child's first attempt id is its child id, and it sends no auth code.
    RelayScriptedPeer sender;
    ASSERT_TRUE(sender.open(relay_url()));
    sender.child_sender_init(child.sender, child.token, child.size, child.id, kTag0);
    ASSERT_EQ(status(sender.await_text()), QStringLiteral("ok"));
    RelayScriptedPeer receiver;
    ASSERT_TRUE(receiver.open(relay_url(QStringLiteral("US"))));
    // The receiver connects to the plain relay path of the other region. It needs no link from the
    // sender's "ok", because its capability names the child.
    receiver.child_receiver_init(child.receiver, 2 * kMiB);
    const auto ready = receiver.await_text();
    ASSERT_EQ(status(ready), QStringLiteral("ready"));
    const QString epoch = epoch_of(ready);
    receiver.acknowledge(epoch, 0);
    receiver.child_download_ready(child.receiver);
    EXPECT_EQ(status(sender.await_text()), QStringLiteral("start"));
    EXPECT_EQ(status(sender.await_text()), QStringLiteral("fc_grant"));
    sender.send_binary(RelayScriptedPeer::fixed_frame(0, 100, true));
    ASSERT_TRUE(receiver.await_binary());
    EXPECT_EQ(status(receiver.await_text()), QStringLiteral("EOF"));
    EXPECT_EQ(status(sender.await_text()), QStringLiteral("pending_close"));
    // 100 file bytes in one frame make 128 bytes on the wire; the staking point that follows
    // counts the 100.
    receiver.acknowledge(epoch, 128);
    receiver.staking_point(100, 0, child.id, 1, kTagEnd);
    receiver.download_eof();
    EXPECT_EQ(status(sender.await_text()), QStringLiteral("close"));
    // The child is delivered: the bundle has nothing pending left.
    EXPECT_EQ(host.service().relay_transfer(child.id).value(QStringLiteral("state")),
        QStringLiteral("complete"));
}

// At most the bundle's limit of children per side at once; a child's newer socket takes its
// older one's place instead of counting twice.
TEST_F(RelayBrokerTest, BundleStreamLimit)
{
    // Three children with a limit of two, so the first two fill both sides and the third is the
    // one refused.
    const QList<Child> children = create_bundle({ 100, 100, 100 }, 2);
    ASSERT_EQ(children.size(), 3);
    // The peers are kept in arrays so that the sockets stay open through the whole test; a closed
    // one would free its place.
    RelayScriptedPeer senders[3];
    RelayScriptedPeer receivers[3];
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(senders[i].open(relay_url()));
        senders[i].child_sender_init(children[i].sender, children[i].token, 100, children[i].id, kTag0);
        ASSERT_EQ(status(senders[i].await_text()), QStringLiteral("ok"));
        ASSERT_TRUE(receivers[i].open(relay_url()));
        receivers[i].child_receiver_init(children[i].receiver);
        ASSERT_EQ(status(receivers[i].await_text()), QStringLiteral("ready"));
    }
    ASSERT_TRUE(senders[2].open(relay_url()));
    // Token and capability are valid, so the reason must be the limit. The receiver's side is
    // tried separately below, since each side is counted on its own.
    senders[2].child_sender_init(children[2].sender, children[2].token, 100, children[2].id, kTag0);
    auto closed = senders[2].await_close();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1008);
    EXPECT_EQ(closed->reason, QStringLiteral("Too many concurrent relay streams"));
    ASSERT_TRUE(receivers[2].open(relay_url()));
    receivers[2].child_receiver_init(children[2].receiver);
    closed = receivers[2].await_close();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, QStringLiteral("Too many concurrent relay streams"));

    // At the limit, a child's new socket replaces its old one on both sides.
    RelayScriptedPeer again_sender;
    ASSERT_TRUE(again_sender.open(relay_url()));
    // Child 1 already has a socket here, so this one takes over its place and the count stays at
    // two. The old socket gets 1000, a normal end and not a refusal.
    again_sender.child_sender_init(children[1].sender, children[1].token, 100, children[1].id, kTag0);
    ASSERT_EQ(status(again_sender.await_text()), QStringLiteral("ok"));
    closed = senders[1].await_close();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1000);
    RelayScriptedPeer again_receiver;
    ASSERT_TRUE(again_receiver.open(relay_url()));
    again_receiver.child_receiver_init(children[1].receiver);
    ASSERT_EQ(status(again_receiver.await_text()), QStringLiteral("ready"));
    closed = receivers[1].await_close();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1000);

    // A delivered child no longer counts.
    receivers[0].child_download_ready(children[0].receiver);
    // Child 0 kept its first sockets through all this, so its stream can now run to the end.
    EXPECT_EQ(status(senders[0].await_text()), QStringLiteral("start"));
    EXPECT_EQ(status(senders[0].await_text()), QStringLiteral("fc_grant"));
    senders[0].send_binary(RelayScriptedPeer::fixed_frame(0, 100, true));
    ASSERT_TRUE(receivers[0].await_binary());
    EXPECT_EQ(status(receivers[0].await_text()), QStringLiteral("EOF"));
    receivers[0].download_eof();
    EXPECT_EQ(status(senders[0].await_text()), QStringLiteral("pending_close"));
    EXPECT_EQ(status(senders[0].await_text()), QStringLiteral("close"));
    RelayScriptedPeer third;
    ASSERT_TRUE(third.open(relay_url()));
    // The same child that was refused above. Its place comes from child 0, which completed
    // although its sockets are still open.
    third.child_sender_init(children[2].sender, children[2].token, 100, children[2].id, kTag0);
    EXPECT_EQ(status(third.await_text()), QStringLiteral("ok"));

    // The log counts the refused attempts among the most attached at once.
    QHash<QString, int> peaks;
    // A later line for the same side replaces an earlier one in the map, so the value checked is
    // the last one logged.
    for (const QJsonValue &entry : host.service().relay_log(children[0].id)) {
        const QJsonObject line = entry.toObject();
        if (line.contains(QStringLiteral("peak_streams")))
            peaks.insert(line.value(QStringLiteral("side")).toString(),
                line.value(QStringLiteral("peak_streams")).toInt());
    }
    // 3 with a limit of 2: the refused third child was counted as an attempt at the moment it
    // tried.
    EXPECT_EQ(peaks.value(QStringLiteral("sender")), 3);
    EXPECT_EQ(peaks.value(QStringLiteral("receiver")), 3);
}

// A child's sender that resumes waits for its receiver: "start" follows the receiver's own
// resume and first acknowledgement.
TEST_F(RelayBrokerTest, BundleChildSenderWaitsForStartAfterResume)
{
    DevRelayBrokerSettings settings;
    settings.buffer_bytes = 0;
    host.service().set_relay_broker_settings(settings);
    // Exactly two full frames: one before the drop and one after the resume.
    const qint64 size = 2 * kMiB;
    const QList<Child> children = create_bundle({ size }, 4);
    ASSERT_EQ(children.size(), 1);
    const Child &child = children.front();
    RelayScriptedPeer sender;
    ASSERT_TRUE(sender.open(relay_url()));
    sender.child_sender_init(child.sender, child.token, size, child.id, kTag0);
    ASSERT_EQ(status(sender.await_text()), QStringLiteral("ok"));
    RelayScriptedPeer receiver;
    ASSERT_TRUE(receiver.open(relay_url()));
    receiver.child_receiver_init(child.receiver, 2 * kMiB);
    const QString epoch = epoch_of(receiver.await_text());
    // For a receiver with a window this acknowledgement comes before "start"; the resumed leg
    // below shows that the sender waits for it.
    receiver.acknowledge(epoch, 0);
    receiver.child_download_ready(child.receiver);
    EXPECT_EQ(status(sender.await_text()), QStringLiteral("start"));
    EXPECT_EQ(status(sender.await_text()), QStringLiteral("fc_grant"));
    sender.send_binary(RelayScriptedPeer::fixed_frame(0, kMiB, false));
    ASSERT_TRUE(receiver.await_binary());
    receiver.acknowledge(epoch, kMiB + 28);
    // Recorded under the child's id, which is its attempt id. The resumes below name the same
    // attempt, offset and tag.
    receiver.staking_point(kMiB, 0, child.id, 1, kTag1);
    receiver.close();
    auto closed = sender.await_close();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, QStringLiteral(R"({"error":"relay_resume_claim_pending","retry_after_ms":250})"));

    RelayScriptedPeer resumed_sender;
    ASSERT_TRUE(resumed_sender.open(relay_url()));
    resumed_sender.child_sender_init(child.sender, child.token, size, child.id, kTag1, true, kMiB, 1);
    const auto meta = resumed_sender.await_text();
    ASSERT_EQ(status(meta), QStringLiteral("resume_meta"));
    EXPECT_EQ(meta->value(QStringLiteral("staked_offset")).toInteger(), kMiB);
    EXPECT_EQ(meta->value(QStringLiteral("checkpoint_tag")), kTag1);
    // After "resume_meta" the sender hears nothing more. The round trip makes sure that a "start"
    // sent too early would already be in the queue.
    ASSERT_TRUE(resumed_sender.round_trip());
    EXPECT_FALSE(resumed_sender.has_pending_text());

    RelayScriptedPeer forged;
    ASSERT_TRUE(forged.open(relay_url()));
    // The cursor is right and the grant is the sender's, so a resume checks the capability of the
    // role just as a first init does.
    forged.child_receiver_resume(child.sender, kMiB, 0, child.id, 1, kTag1, 2 * kMiB);
    closed = forged.await_close();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, QStringLiteral("Invalid bundle capability"));

    RelayScriptedPeer resumed_receiver;
    ASSERT_TRUE(resumed_receiver.open(relay_url()));
    resumed_receiver.child_receiver_resume(child.receiver, kMiB, 0, child.id, 1, kTag1, 2 * kMiB);
    const auto answer = resumed_receiver.await_text();
    ASSERT_EQ(status(answer), QStringLiteral("resume_meta"));
    // The receiver's resume alone is not enough: the sender is still waiting at this point, and
    // the acknowledgement below releases it.
    ASSERT_TRUE(resumed_sender.round_trip());
    EXPECT_FALSE(resumed_sender.has_pending_text());
    resumed_receiver.acknowledge(epoch_of(answer), 0);
    EXPECT_EQ(status(resumed_sender.await_text()), QStringLiteral("start"));
    const auto credit = resumed_sender.await_text();
    ASSERT_EQ(status(credit), QStringLiteral("fc_grant"));
    // One frame is left, 1048604 bytes, which fits the window of 2 MiB, so it is granted in one
    // piece.
    EXPECT_EQ(credit->value(QStringLiteral("bytes")).toInteger(), kMiB + 28);
    resumed_sender.send_binary(RelayScriptedPeer::fixed_frame(1, kMiB, true));
    ASSERT_TRUE(resumed_receiver.await_binary());
    EXPECT_EQ(status(resumed_receiver.await_text()), QStringLiteral("EOF"));
    EXPECT_FALSE(host.service().relay_transfer(child.id).value(QStringLiteral("invariant_broken")).toBool());
}

// Cancelling a bundle closes its children's sockets; the log keeps each socket attempt's bytes.
TEST_F(RelayBrokerTest, BundleCancelClosesChildSockets)
{
    // The child is cancelled in mid-delivery: its only frame has arrived, but the receiver has not
    // confirmed, so the transfer is not complete.
    const QList<Child> children = create_bundle({ 100 }, 4);
    ASSERT_EQ(children.size(), 1);
    const Child &child = children.front();
    RelayScriptedPeer sender;
    ASSERT_TRUE(sender.open(relay_url()));
    sender.child_sender_init(child.sender, child.token, child.size, child.id, kTag0);
    ASSERT_EQ(status(sender.await_text()), QStringLiteral("ok"));
    RelayScriptedPeer receiver;
    ASSERT_TRUE(receiver.open(relay_url()));
    receiver.child_receiver_init(child.receiver);
    ASSERT_EQ(status(receiver.await_text()), QStringLiteral("ready"));
    receiver.child_download_ready(child.receiver);
    EXPECT_EQ(status(sender.await_text()), QStringLiteral("start"));
    EXPECT_EQ(status(sender.await_text()), QStringLiteral("fc_grant"));
    // Frame 0 with the full length is the whole file; its bytes reach the receiver.
    sender.send_binary(RelayScriptedPeer::fixed_frame(0, 100, true));
    ASSERT_TRUE(receiver.await_binary());

    RelayHttpClient client(config());
    // "cancel" is the plain capability whose hash create_bundle registered; the bundle id comes
    // from the child's own grant.
    ASSERT_TRUE(client.cancel_bundle({ child.sender.bundle_id, "cancel" }).ok);
    for (RelayScriptedPeer *peer : { &sender, &receiver }) {
        const auto closed = peer->await_close();
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->code, 1008);
        EXPECT_EQ(closed->reason, QStringLiteral("Transfer cancelled"));
    }
    QHash<QString, qint64> attempts;
    // The lines for the two attempts appear as the sockets end, so the log is polled. The map is
    // cleared on each pass so that it reflects a single reading.
    ASSERT_TRUE(vf::test_support::wait_until([&] {
        attempts.clear();
        for (const QJsonValue &entry : host.service().relay_log(child.id)) {
            const QJsonObject line = entry.toObject();
            if (line.contains(QStringLiteral("attempt_side")))
                attempts.insert(line.value(QStringLiteral("attempt_side")).toString(),
                    line.value(QStringLiteral("binary_bytes")).toInteger());
        }
        return attempts.size() == 2;
    }));
    // 100 file bytes and 28 more for the frame, counted on both sides.
    EXPECT_EQ(attempts.value(QStringLiteral("sender")), 128);
    EXPECT_EQ(attempts.value(QStringLiteral("receiver")), 128);
    bool frame_line = false;
    for (const QJsonValue &entry : host.service().relay_log(child.id)) {
        const QJsonObject line = entry.toObject();
        // Both conditions are needed. A line without a "frame" member reads as 0 and would match
        // alone, so the byte count of 128 ties the match to the data message.
        frame_line = frame_line
            || (line.value(QStringLiteral("binary")).toInteger() == 128
                && line.value(QStringLiteral("frame")).toInteger() == 0);
    }
    EXPECT_TRUE(frame_line);
}

// A child whose delivery is taken back is reported pending by the next finalize and stays so
// until its receiver confirms it again from the end of the file, with no data sent again.
TEST_F(RelayBrokerTest, UnconfirmedChildIsConfirmedAgain)
{
    // Two children, so that finalize can report one as pending beside one that stays delivered.
    const QList<Child> children = create_bundle({ 100, 50 }, 4);
    ASSERT_EQ(children.size(), 2);
    const QString bundle_id = children.front().sender.bundle_id;
    RelayScriptedPeer senders[2];
    RelayScriptedPeer receivers[2];
    for (int i = 0; i < 2; ++i)
        ASSERT_NO_FATAL_FAILURE(deliver(children[i], senders[i], receivers[i]));
    // Ends the first receiver's attempt, so its 128 bytes are in the log before the confirming
    // socket adds its own line.
    receivers[0].close();

    // Returns the HTTP status alone, which is all the checks below look at.
    const auto unconfirm = [&](const QString &bundle, const QString &child) {
        return post("/__dev/relay/bundles/unconfirm",
            QJsonDocument(QJsonObject { { QStringLiteral("bundle_id"), bundle },
                              { QStringLiteral("child_id"), child } })
                .toJson(QJsonDocument::Compact))
            .first;
    };
    // A second bundle, needed only for a child id that exists and belongs elsewhere.
    const QList<Child> other = create_bundle({ 10 }, 4);
    struct Refused
    {
        QByteArray body;
        int status;
    };
    // Malformed bodies, missing members, members of the wrong type and empty ids give 400; a
    // well-formed request for an unknown bundle gives 404.
    const Refused refused[] = {
        { "not json", 400 },
        { "[]", 400 },
        { R"({"bundle_id":"b"})", 400 },
        { R"({"bundle_id":7,"child_id":"c"})", 400 },
        { R"({"bundle_id":"","child_id":"c"})", 400 },
        { R"({"bundle_id":"no-such-bundle","child_id":"c"})", 404 },
    };
    for (const Refused &row : refused) {
        SCOPED_TRACE(row.body.toStdString());
        EXPECT_EQ(post("/__dev/relay/bundles/unconfirm", row.body).first, row.status);
    }
    EXPECT_EQ(unconfirm(bundle_id, other.front().id), 404) << "a child of another bundle";
    EXPECT_EQ(unconfirm(bundle_id, bundle_id), 404);
    ASSERT_EQ(unconfirm(bundle_id, children[0].id), 200);

    RelayHttpClient client(config());
    // Asked twice to show that a refused finalize changes nothing: the second answer is the same
    // as the first, with one child pending and the other delivered.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto pending = client.finalize_bundle({ bundle_id, "finalize" });
        EXPECT_FALSE(pending.ok);
        EXPECT_EQ(pending.http_status, 409);
        EXPECT_EQ(pending.error, QStringLiteral("relay_bundle_incomplete"));
        ASSERT_TRUE(pending.children_reported);
        ASSERT_EQ(pending.children.size(), 2);
        EXPECT_EQ(pending.children[0].status, QStringLiteral("pending"));
        EXPECT_EQ(pending.children[1].status, QStringLiteral("delivered"));
    }
    EXPECT_EQ(host.service().relay_transfer(children[0].id).value(QStringLiteral("state")),
        QStringLiteral("waiting"));

    // The receiver comes back at the end of the file and confirms; nothing is sent again.
    RelayScriptedPeer again;
    ASSERT_TRUE(again.open(relay_url()));
    // The cursor is the end of the file: offset 100, last frame 0, next frame 1. deliver() sent no
    // staking point, so this claim is accepted without one on record.
    again.child_receiver_resume(children[0].receiver, 100, 0, children[0].id, 1, kTagEnd);
    ASSERT_EQ(status(again.await_text()), QStringLiteral("resume_meta"));
    ASSERT_EQ(status(again.await_text()), QStringLiteral("EOF"));
    EXPECT_FALSE(again.has_pending_binary());
    again.download_eof();
    // The confirmation has no answer on this socket that the test could wait for, so the
    // transfer's state is polled.
    ASSERT_TRUE(vf::test_support::wait_until([&] {
        return host.service().relay_transfer(children[0].id).value(QStringLiteral("state"))
            == QStringLiteral("complete");
    }));
    const auto finalized = client.finalize_bundle({ bundle_id, "finalize" });
    EXPECT_TRUE(finalized.ok) << finalized.error.toStdString();
    EXPECT_EQ(unconfirm(bundle_id, children[0].id), 409) << "a finalized bundle stays finalized";
    again.close();
    QList<qint64> carried; // by each receiver socket of the child, as it closed
    ASSERT_TRUE(vf::test_support::wait_until([&] {
        carried.clear();
        for (const QJsonValue &entry : host.service().relay_log(children[0].id)) {
            const QJsonObject line = entry.toObject();
            if (line.value(QStringLiteral("attempt_side")) == QStringLiteral("receiver"))
                carried.append(line.value(QStringLiteral("binary_bytes")).toInteger());
        }
        // Two receiver sockets have carried this child, the one in deliver() and the confirming
        // one, so two lines are waited for.
        return carried.size() == 2;
    }));
    // In the order the sockets closed: 128 bytes for the delivery and 0 for the confirmation.
    EXPECT_EQ(carried, (QList<qint64> { 128, 0 }));

    // The children ran one after the other, and the confirming socket is the same child's
    // stream: never more than one open at once on either side.
    QHash<QString, int> peaks;
    // Read over HTTP and filtered by bundle, since the whole log also holds lines of the other
    // bundle and of ordinary transfers.
    for (const QJsonValue &entry : http("GET", QStringLiteral("/__dev/relay/log")).body.value(QStringLiteral("log")).toArray()) {
        const QJsonObject line = entry.toObject();
        if (line.value(QStringLiteral("bundle_id")) == bundle_id)
            peaks.insert(line.value(QStringLiteral("side")).toString(),
                line.value(QStringLiteral("peak_streams")).toInt());
    }
    EXPECT_EQ(peaks, (QHash<QString, int> { { QStringLiteral("sender"), 1 }, { QStringLiteral("receiver"), 1 } }));
}

// Past its expiry a bundle hands out nothing pending: no lookup, refresh or finalize with an
// undelivered child. A delivered bundle can still be finalized, and then reads as completed.
TEST_F(RelayBrokerTest, BundleExpiresByTheServiceClock)
{
    const QList<Child> children = create_bundle({ 100 }, 4);
    ASSERT_EQ(children.size(), 1);
    const QString bundle_id = children.front().sender.bundle_id;
    // Makes sure the bundle starts out valid; otherwise the row before the expiry would prove
    // nothing.
    ASSERT_GT(bundle_expires_at, now.load());
    RelayHttpClient client(config());
    struct Row
    {
        // Added to bundle_expires_at to set the clock for the row, so -1 is the last valid second.
        qint64 at; // seconds from the expiry
        int lookup;
        int refresh;
        int finalize;
    };
    // The second of the expiry already counts as expired, since the rows for 0 and 1 are the same.
    // Finalize answers 409 in all three, and the error text tells an undelivered child from an
    // expired bundle.
    const Row rows[] = {
        { -1, 200, 200, 409 },
        { 0, 404, 409, 409 },
        { 1, 404, 409, 409 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.at);
        now = bundle_expires_at + row.at;
        // Looks the bundle up by its plain locator, the way a receiver would find it.
        const auto lookup = client.fetch_bundle_manifest(bundle_locator);
        EXPECT_EQ(lookup.http_status, row.lookup);
        const auto refreshed = client.refresh_bundle({ bundle_id, QString() });
        EXPECT_EQ(refreshed.http_status, row.refresh);
        const auto finalized = client.finalize_bundle({ bundle_id, "finalize" });
        EXPECT_EQ(finalized.http_status, row.finalize);
        EXPECT_EQ(finalized.error,
            row.at < 0 ? QStringLiteral("relay_bundle_incomplete")
                       : QStringLiteral("relay_transfer_not_resumable"));
        if (row.at >= 0) {
            EXPECT_EQ(refreshed.error, QStringLiteral("relay_transfer_not_resumable"));
        }
    }

    // Delivered just in time, under the session a refresh hands out then.
    now = bundle_expires_at - 1;
    // The clock is back before the expiry, so the refresh works again and gives the child a
    // session token to use now.
    const auto fresh = client.refresh_bundle({ bundle_id, QString() });
    ASSERT_EQ(fresh.children.size(), 1);
    Child child = children.front();
    // deliver() is run on a copy of the child with the new token in place of the one from the
    // creation.
    child.token = fresh.children.front().relay_session_token;
    RelayScriptedPeer sender;
    RelayScriptedPeer receiver;
    ASSERT_NO_FATAL_FAILURE(deliver(child, sender, receiver));
    now = bundle_expires_at + 1;
    // Past the expiry, but with nothing pending any more: the refresh succeeds and reports
    // "finalizing" where the rows above got 409.
    const auto finalizing = client.refresh_bundle({ bundle_id, QString() });
    EXPECT_EQ(finalizing.http_status, 200);
    EXPECT_EQ(finalizing.status, QStringLiteral("finalizing"));
    // Finalizing moves the status on, so the refresh after it reports "completed".
    EXPECT_TRUE(client.finalize_bundle({ bundle_id, "finalize" }).ok);
    const auto completed = client.refresh_bundle({ bundle_id, QString() });
    EXPECT_EQ(completed.status, QStringLiteral("completed"));
}

// The one-shot fault queue answers the bundle look-up, refresh and finalize in place of the
// service, once each, and the next request is served again.
TEST_F(RelayBrokerTest, BundleRoutesTakeQueuedFaults)
{
    const QList<Child> children = create_bundle({ 100 }, 4);
    ASSERT_EQ(children.size(), 1);
    const QString bundle_id = children.front().sender.bundle_id;
    // The look-up path ends in the hex form of the locator's SHA-256, the same hash create_bundle
    // registered.
    const QString lookup = QStringLiteral("/api/v1/relay-bundles/")
        + QString::fromLatin1(crypto::sha256(bundle_locator.toUtf8()).toHex());
    const QString refresh = QStringLiteral("/api/v1/relay-bundles/%1/refresh").arg(bundle_id);
    const QString finalize = QStringLiteral("/api/v1/relay-bundles/%1/finalize").arg(bundle_id);
    // The capability travels as base64url text without padding, unlike the client call in other
    // tests, which takes the plain bytes.
    const QByteArray capability = QJsonDocument(QJsonObject { { QStringLiteral("finalize_capability"),
                                                    QString::fromLatin1(QByteArray("finalize").toBase64(
                                                        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) } })
                                      .toJson(QJsonDocument::Compact);
    struct Route
    {
        QByteArray method;
        QString path;
        QByteArray body;
        bool signed_in;
        // For finalize this is 409, as the child is never delivered. That keeps the route
        // repeatable: a successful finalize would change the bundle and with it the answers of
        // later rounds.
        int served; // the service's own answer
    };
    const Route routes[] = {
        { "GET", lookup, {}, false, 200 },
        { "POST", refresh, "{}", true, 200 },
        { "POST", finalize, capability, false, 409 },
    };
    struct Fault
    {
        int status;
        // Empty where the fault sends no such header; the check below then also makes sure that
        // none arrives.
        QByteArray retry_after;
        const char *error;
    };
    const Fault faults[] = {
        { 503, "1", "service_unavailable" },
        { 401, {}, "session_expired" },
        { 404, {}, "relay_transfer_not_found" },
    };
    // Each of the three routes is tried with each of the three faults, and each round ends with
    // the route being served normally again.
    for (const Route &route : routes) {
        for (const Fault &fault : faults) {
            SCOPED_TRACE((route.path + QStringLiteral(" ") + QString::number(fault.status)).toStdString());
            // The fault is bound to one path, so it can only be taken by the request that follows.
            // The answer body is given as text and returned as it is.
            QJsonObject queued { { QStringLiteral("path"), route.path },
                { QStringLiteral("status"), fault.status },
                { QStringLiteral("body"),
                    QStringLiteral(R"({"error":"%1"})").arg(QLatin1String(fault.error)) } };
            if (!fault.retry_after.isEmpty())
                queued.insert(QStringLiteral("headers"),
                    QJsonArray { QJsonValue(QJsonArray { QStringLiteral("Retry-After"),
                        QString::fromLatin1(fault.retry_after) }) });
            ASSERT_EQ(post("/__dev/faults", QJsonDocument(queued).toJson(QJsonDocument::Compact)).first, 200);
            const Answer faulted = http(route.method, route.path, route.body, route.signed_in);
            EXPECT_EQ(faulted.status, fault.status);
            EXPECT_EQ(faulted.retry_after, fault.retry_after);
            EXPECT_EQ(faulted.body.value(QStringLiteral("error")).toString(), QLatin1String(fault.error));
            // The same request again, straight after the faulted one: the queue is empty, and the
            // service answers for itself.
            EXPECT_EQ(http(route.method, route.path, route.body, route.signed_in).status, route.served);
        }
    }
}

// With the receiver_cursor answer, a sender's resume waits for the receiver's, and both
// restart at the receiver's own cursor with its own tag.
TEST_F(RelayBrokerTest, ResumeAtTheReceiversCursor)
{
    DevRelayBrokerSettings settings;
    settings.buffer_bytes = 0;
    // Changes who decides the restart point. In the other resume tests it is the last announced
    // staking point; here it is the cursor in the receiver's own resume.
    settings.resume_at_receiver_cursor = true;
    host.service().set_relay_broker_settings(settings);
    // Four frames: 0 to 2 are full and frame 3 has 10 bytes. Two are delivered before the drop and
    // two after it.
    const qint64 size = 3 * kMiB + 10;
    const Session session = create(size);
    Pair pair;
    // A window of 3 MiB takes two frames (2097208 bytes) without an acknowledgement in between.
    ASSERT_NO_FATAL_FAILURE(open_pair(pair, session, size, true, 3 * kMiB));
    const QString epoch = epoch_of(pair.ready);
    pair.receiver.acknowledge(epoch, 0);
    pair.receiver.download_ready(pair.channel);
    EXPECT_EQ(status(pair.sender.await_text()), QStringLiteral("start"));
    EXPECT_EQ(status(pair.sender.await_text()), QStringLiteral("fc_grant"));
    for (quint32 i = 0; i < 2; ++i)
        pair.sender.send_binary(RelayScriptedPeer::fixed_frame(i, kMiB, false));
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(pair.receiver.await_binary());
    // Only frame 0 is announced; the receiver holds frame 1 durably as well.
    pair.receiver.staking_point(kMiB, 0, kAttempt, 1, kTag1);
    pair.receiver.close();
    ASSERT_TRUE(pair.sender.await_close());

    RelayScriptedPeer sender;
    ASSERT_TRUE(sender.open(relay_url()));
    sender.sender_encrypted_init(session.id, session.token, size, kAttempt, kTag1, true, kMiB, 1);
    // The sender has no answer yet, because the broker does not know the restart point before the
    // receiver comes back.
    ASSERT_TRUE(sender.round_trip());
    EXPECT_FALSE(sender.has_pending_text());

    // A cursor past what was ever forwarded is refused.
    RelayScriptedPeer ahead;
    ASSERT_TRUE(ahead.open(relay_url()));
    // Two frames were forwarded, so offset 3 MiB claims one that never left the broker. It is
    // refused, and the waiting sender is not affected.
    ahead.receiver_resume(session.id, 3 * kMiB, 2, kAttempt, 3, kTagEnd, 2 * kMiB);
    auto closed = ahead.await_close();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, QStringLiteral("Invalid staking point"));

    // A tag the broker has not seen before. When it turns up in the sender's answer it can only
    // have come from the receiver's resume.
    const QString kTag2 = QString(43, QLatin1Char('D'));
    RelayScriptedPeer receiver;
    ASSERT_TRUE(receiver.open(relay_url()));
    receiver.receiver_resume(session.id, 2 * kMiB, 1, kAttempt, 2, kTag2, 2 * kMiB);
    const auto echoed = receiver.await_text();
    ASSERT_EQ(status(echoed), QStringLiteral("resume_meta"));
    EXPECT_EQ(echoed->value(QStringLiteral("staked_offset")).toInteger(), 2 * kMiB);
    EXPECT_EQ(echoed->value(QStringLiteral("checkpoint_tag")), kTag2);
    const auto answer = sender.await_text();
    ASSERT_EQ(status(answer), QStringLiteral("resume_meta"));
    // The sender asked to continue at frame 1 and is told 2: the receiver's cursor wins, and frame
    // 1 is not sent again.
    EXPECT_EQ(answer->value(QStringLiteral("encrypted_next_frame_index")).toInteger(), 2);
    EXPECT_EQ(answer->value(QStringLiteral("checkpoint_tag")), kTag2);
    receiver.acknowledge(epoch_of(echoed), 0);
    EXPECT_EQ(status(sender.await_text()), QStringLiteral("fc_grant"));
    // What is left is 1048604 + 38 = 1048642 bytes, which fits the window of 2 MiB, so both frames
    // go out on one grant.
    sender.send_binary(RelayScriptedPeer::fixed_frame(2, kMiB, false));
    sender.send_binary(RelayScriptedPeer::fixed_frame(3, 10, true));
    ASSERT_TRUE(receiver.await_binary());
    ASSERT_TRUE(receiver.await_binary());
    EXPECT_EQ(status(receiver.await_text()), QStringLiteral("EOF"));
}

// --- data faults ---

DevRelaySocketFault data_fault(const char *action, const char *side = "receiver")
{
    // Leaves the trigger, seed and window text at their defaults. Actions that need a trigger,
    // such as "abort" or "malformed_text", get it from the caller afterwards.
    DevRelaySocketFault fault;
    fault.side = QLatin1String(side);
    fault.action = QLatin1String(action);
    return fault;
}

// Faults that change what the receiver hears right after its "ready".
TEST_F(RelayBrokerTest, DataFaultsAroundReady)
{
    struct Row
    {
        DevRelaySocketFault fault;
        // Runs after open_pair, so the first "ready" is already in pair.ready and the check looks
        // either into it or at what comes next.
        std::function<void(Pair &)> check;
    };
    // The window text is sent as written, in place of the decimal string a client expects.
    DevRelaySocketFault stated_window = data_fault("bad_grant");
    stated_window.window_text = QStringLiteral("7 MiB");
    DevRelaySocketFault malformed = data_fault("malformed_text");
    // This action has to be told which message to act on; the others in the list work around
    // "ready" by themselves.
    malformed.on_message = QStringLiteral("ready");
    const QList<Row> rows = {
        { stated_window,
            [](Pair &pair) {
                EXPECT_EQ(pair.ready.value(QStringLiteral("receive_flow_control"))
                              .toObject()
                              .value(QStringLiteral("window_bytes")),
                    QStringLiteral("7 MiB"));
            } },
        { data_fault("bad_grant"),
            [](Pair &pair) {
                // A correct grant has three members, so a fourth one is the damage this fault does
                // when no window text is given.
                EXPECT_EQ(pair.ready.value(QStringLiteral("receive_flow_control")).toObject().size(), 4);
            } },
        { data_fault("repeat_ready"),
            [](Pair &pair) { EXPECT_EQ(pair.receiver.await_text(), pair.ready); } },
        { data_fault("change_ready"),
            [](Pair &pair) {
                // A second "ready" whose file size is one more than the first said, so a client
                // that compares the two can notice.
                const auto changed = pair.receiver.await_text();
                ASSERT_EQ(status(changed), QStringLiteral("ready"));
                EXPECT_EQ(changed->value(QStringLiteral("file_size")).toInteger(),
                    pair.ready.value(QStringLiteral("file_size")).toInteger() + 1);
            } },
        { data_fault("early_binary"), [](Pair &pair) { EXPECT_TRUE(pair.receiver.await_binary()); } },
        // The peer reads a text that is not JSON as an empty object.
        { malformed, [](Pair &pair) { EXPECT_EQ(pair.receiver.await_text(), QJsonObject()); } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.fault.action.toStdString());
        // Added before the session exists, so it waits for the first stream that fits it.
        host.service().add_relay_fault(row.fault);
        const Session session = create(kMiB);
        Pair pair;
        ASSERT_NO_FATAL_FAILURE(open_pair(pair, session, kMiB, true, 2 * kMiB));
        row.check(pair);
        // The transfer names the faults that acted on it. One entry shows that the fault struck,
        // and struck once.
        EXPECT_EQ(host.service().relay_transfer(session.id).value(QStringLiteral("faults_consumed")),
            QJsonArray { row.fault.action });
    }
}

// Faults on the forwarded data.
TEST_F(RelayBrokerTest, DataFaultsOnFrames)
{
    const qint64 size = 2 * kMiB + 100;
    const QList<QByteArray> frames = { RelayScriptedPeer::fixed_frame(0, kMiB, false),
        RelayScriptedPeer::fixed_frame(1, kMiB, false), RelayScriptedPeer::fixed_frame(2, 100, true) };
    // The expected stream as one run of bytes, for the case where message boundaries are changed
    // on purpose.
    const QByteArray whole = frames[0] + frames[1] + frames[2];
    // Runs a stream with a window of 7 MiB (or `window`) and returns what the receiver got
    // before it acknowledged anything.
    const auto run = [&](const DevRelaySocketFault &fault, qint64 window, int messages) {
        // `messages` is how many arrivals to wait for, which differs by fault: a duplicated frame
        // makes four out of three. The loop gives up when nothing more comes, and the size checks
        // then report the shortfall.
        host.service().add_relay_fault(fault);
        const Session session = create(size);
        Pair pair;
        QList<QByteArray> got;
        open_pair(pair, session, size, true, window);
        pair.receiver.acknowledge(epoch_of(pair.ready), 0);
        pair.receiver.download_ready(pair.channel);
        EXPECT_EQ(status(pair.sender.await_text()), QStringLiteral("start"));
        EXPECT_EQ(status(pair.sender.await_text()), QStringLiteral("fc_grant"));
        for (const QByteArray &frame : frames)
            pair.sender.send_binary(frame);
        while (got.size() < messages) {
            const auto binary = pair.receiver.await_binary();
            if (!binary)
                break;
            got.append(*binary);
        }
        // The state is read while the pair is still attached, so it shows the stream as the fault
        // left it and not after the sockets have gone.
        return std::make_pair(got, host.service().relay_transfer(session.id));
    };

    auto [corrupt, state] = run(data_fault("corrupt_frame"), 7 * kMiB, 3);
    ASSERT_EQ(corrupt.size(), 3);
    EXPECT_NE(corrupt[0], frames[0]);
    // All but the last byte is equal, so the damage is a single byte at the end of the first
    // frame; the next frame is whole again.
    EXPECT_EQ(corrupt[0].chopped(1), frames[0].chopped(1));
    EXPECT_EQ(corrupt[1], frames[1]);

    auto [twice, state2] = run(data_fault("duplicate_frame"), 7 * kMiB, 4);
    ASSERT_EQ(twice.size(), 4);
    EXPECT_EQ(twice[0], frames[0]);
    // The copy follows its original at once and the stream then goes on with frame 1, so nothing
    // is lost or moved.
    EXPECT_EQ(twice[1], frames[0]);
    EXPECT_EQ(twice[2], frames[1]);

    DevRelaySocketFault split = data_fault("split_messages");
    split.seed = 7;
    // Written out here because the number of pieces is not known ahead: the loop counts bytes
    // until the whole stream has arrived, where run() counts messages.
    const auto [pieces, state3] = [&] {
        host.service().add_relay_fault(split);
        const Session session = create(size);
        Pair pair;
        QList<QByteArray> got;
        open_pair(pair, session, size, true, 7 * kMiB);
        pair.receiver.acknowledge(epoch_of(pair.ready), 0);
        pair.receiver.download_ready(pair.channel);
        EXPECT_EQ(status(pair.sender.await_text()), QStringLiteral("start"));
        EXPECT_EQ(status(pair.sender.await_text()), QStringLiteral("fc_grant"));
        for (const QByteArray &frame : frames)
            pair.sender.send_binary(frame);
        qsizetype total = 0;
        while (total < whole.size()) {
            const auto binary = pair.receiver.await_binary();
            if (!binary)
                break;
            got.append(*binary);
            total += binary->size();
        }
        EXPECT_EQ(status(pair.receiver.await_text()), QStringLiteral("EOF"));
        return std::make_pair(got, host.service().relay_transfer(session.id));
    }();
    // Joined together the pieces give the original bytes, so the fault moves the boundaries and
    // nothing else. The first piece being shorter than a frame shows that it did act.
    EXPECT_EQ(pieces.join(), whole);
    ASSERT_FALSE(pieces.isEmpty());
    EXPECT_LT(pieces.front().size(), frames[0].size());

    // A window of 2 MiB holds one frame; the fault sends the second before any acknowledgement.
    auto [past, state4] = run(data_fault("exceed_window"), 2 * kMiB, 2);
    EXPECT_EQ(past.size(), 2);
    // Two frames make 2097208 bytes against a window of 2097152. The broker records that its own
    // rule was broken, which the corrupt frame in the check below does not cause.
    EXPECT_TRUE(state4.value(QStringLiteral("invariant_broken")).toBool());
    EXPECT_FALSE(state.value(QStringLiteral("invariant_broken")).toBool());
}

// A receiver lost in the middle of a re-cut stream: what the cut still held belongs to the lost
// socket, and the next leg starts with its own bytes only.
TEST_F(RelayBrokerTest, SplitRemainderStaysWithTheLostLeg)
{
    // Four full frames, so two can be delivered before the drop and two are left to be caught in
    // the cut.
    const qint64 size = 4 * kMiB;
    const qint64 frame_wire = kMiB + 28;
    QList<QByteArray> frames;
    for (quint32 i = 0; i < 4; ++i)
        frames.append(RelayScriptedPeer::fixed_frame(i, kMiB, i == 3));
    const QByteArray whole = frames.join();
    DevRelaySocketFault split = data_fault("split_messages");
    split.seed = 7;
    host.service().add_relay_fault(split);
    // A 3 MiB window holds frames 2 and 3 until the first two are acknowledged; they then go
    // out in one pass, and the socket drops as the second of them is due.
    DevRelaySocketFault drop = data_fault("abort");
    // 4194416 wire bytes, the end of the last frame. By then the first of the two remaining frames
    // has been through the cut, and part of it may still be held there.
    drop.at_wire_byte = 4 * frame_wire;
    host.service().add_relay_fault(drop);
    const Session session = create(size);
    Pair pair;
    // Two frames fit 3 MiB, while a third would make 3145812 bytes against 3145728.
    ASSERT_NO_FATAL_FAILURE(open_pair(pair, session, size, true, 3 * kMiB));
    pair.receiver.acknowledge(epoch_of(pair.ready), 0);
    pair.receiver.download_ready(pair.channel);
    EXPECT_EQ(status(pair.sender.await_text()), QStringLiteral("start"));
    EXPECT_EQ(status(pair.sender.await_text()), QStringLiteral("fc_grant"));
    for (const QByteArray &frame : frames)
        pair.sender.send_binary(frame);
    QByteArray first;
    // Counts bytes, not messages, because the split fault decides how many pieces a frame becomes.
    while (first.size() < 2 * frame_wire) {
        const auto piece = pair.receiver.await_binary();
        ASSERT_TRUE(piece);
        first += *piece;
    }
    ASSERT_EQ(first, whole.left(2 * frame_wire));
    // Makes room for both remaining frames at once, which is the step that sets off the drop.
    pair.receiver.acknowledge(epoch_of(pair.ready), 2 * frame_wire);
    ASSERT_TRUE(pair.receiver.await_close());
    ASSERT_TRUE(pair.sender.await_close());

    RelayScriptedPeer receiver;
    ASSERT_TRUE(receiver.open(relay_url()));
    // No staking point was sent, so the restart is at offset 0 with kTag0. A window of 8 MiB takes
    // the whole stream with no further acknowledgement.
    receiver.receiver_resume(session.id, 0, 0, kAttempt, 0, kTag0, 8 * kMiB);
    const auto answer = receiver.await_text();
    ASSERT_EQ(status(answer), QStringLiteral("resume_meta"));
    EXPECT_EQ(answer->value(QStringLiteral("staked_offset")).toInteger(), 0);
    receiver.acknowledge(epoch_of(answer), 0);
    RelayScriptedPeer sender;
    ASSERT_TRUE(sender.open(relay_url()));
    sender.sender_encrypted_init(session.id, session.token, size, kAttempt, kTag0, true, 0, 0);
    ASSERT_EQ(status(sender.await_text()), QStringLiteral("resume_meta"));
    ASSERT_EQ(status(sender.await_text()), QStringLiteral("fc_grant"));
    for (const QByteArray &frame : frames)
        sender.send_binary(frame);
    QByteArray again;
    while (again.size() < whole.size()) {
        const auto piece = receiver.await_binary();
        ASSERT_TRUE(piece) << again.size();
        again += *piece;
    }
    // The size is compared first for a readable number, and the content as a plain true or false,
    // so that a failure does not print megabytes.
    EXPECT_EQ(again.size(), whole.size());
    EXPECT_TRUE(again == whole) << "the new leg carries the stream from its restart point only";
    EXPECT_EQ(status(receiver.await_text()), QStringLiteral("EOF"));
}

// Faults on the answer to a receiver's resume, and on the handshakes.
TEST_F(RelayBrokerTest, DataFaultsOnResumeAndHandshake)
{
    const qint64 size = 3 * kMiB;
    // Makes a transfer that waits at offset kMiB with both sides gone. Session and epoch are
    // handed back through the parameters, because the pair ends with the lambda.
    const auto dropped_stream = [&](Session &session, QString &epoch) {
        session = create(size);
        Pair pair;
        open_pair(pair, session, size, true, 2 * kMiB);
        epoch = epoch_of(pair.ready);
        pair.receiver.acknowledge(epoch, 0);
        pair.receiver.download_ready(pair.channel);
        EXPECT_EQ(status(pair.sender.await_text()), QStringLiteral("start"));
        pair.sender.send_binary(RelayScriptedPeer::fixed_frame(0, kMiB, false));
        EXPECT_TRUE(pair.receiver.await_binary());
        pair.receiver.staking_point(kMiB, 0, kAttempt, 1, kTag1);
        pair.receiver.close();
        // When the sender has been closed, the broker has dealt with the receiver's drop and with
        // the staking point before it. A resume after this finds R in place.
        EXPECT_TRUE(pair.sender.await_close());
    };
    struct Row
    {
        const char *action;
        std::function<void(const QJsonObject &answer, const QString &old_epoch)> check;
    };
    const Row rows[] = {
        { "wrong_tag",
            [](const QJsonObject &answer, const QString &) {
                // The tag keeps its length and all but its first character, so a client that
                // checks only the form would accept it.
                const QString tag = answer.value(QStringLiteral("checkpoint_tag")).toString();
                ASSERT_EQ(tag.size(), 43);
                EXPECT_NE(tag, kTag1);
                EXPECT_EQ(tag.mid(1), kTag1.mid(1));
            } },
        { "resume_ahead",
            [](const QJsonObject &answer, const QString &) {
                // One frame past R: the receiver claimed offset kMiB and is told 2 MiB and frame
                // 2.
                EXPECT_EQ(answer.value(QStringLiteral("staked_offset")).toInteger(), 2 * kMiB);
                EXPECT_EQ(answer.value(QStringLiteral("encrypted_next_frame_index")).toInteger(), 2);
            } },
        { "reuse_epoch",
            [](const QJsonObject &answer, const QString &old_epoch) {
                // An answer normally has a new epoch, as ResumeAfterReceiverDrop checks; here the
                // old one comes back.
                EXPECT_EQ(epoch_of(answer), old_epoch);
            } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.action);
        Session session;
        QString epoch;
        dropped_stream(session, epoch);
        // Added after the drop, so that the first stream runs undisturbed and the fault is left
        // for the resume.
        host.service().add_relay_fault(data_fault(row.action));
        RelayScriptedPeer receiver;
        ASSERT_TRUE(receiver.open(relay_url()));
        receiver.receiver_resume(session.id, kMiB, 0, kAttempt, 1, kTag1, 2 * kMiB);
        const auto answer = receiver.await_text();
        ASSERT_EQ(status(answer), QStringLiteral("resume_meta"));
        row.check(*answer, epoch);
    }

    // Handshakes that are correct and refused all the same by a fault. "expire" gives a different
    // code and text on each side, so both are listed.
    struct Refusal
    {
        const char *action;
        const char *side;
        int code;
        QString reason;
    };
    const Refusal refusals[] = {
        { "pass_in_use", "sender", 1008, QStringLiteral("Dero zaru is already in use") },
        { "expire", "sender", 1008, QStringLiteral("Relay session token expired") },
        { "expire", "receiver", 1001,
            QStringLiteral("Transfer expired time reached with no data transmitted") },
    };
    for (const Refusal &row : refusals) {
        SCOPED_TRACE(std::string(row.action) + " " + row.side);
        const Session session = create(10);
        host.service().add_relay_fault(data_fault(row.action, row.side));
        RelayScriptedPeer sender;
        ASSERT_TRUE(sender.open(relay_url()));
        sender.sender_init(session.id, session.token, 10);
        // Points to the socket that should be closed. For a fault on the receiver the sender's
        // handshake has to succeed first, as the receiver's address comes from its "ok".
        RelayScriptedPeer *refused = &sender;
        RelayScriptedPeer receiver;
        if (QLatin1String(row.side) == QLatin1String("receiver")) {
            const auto ok = sender.await_text();
            ASSERT_EQ(status(ok), QStringLiteral("ok"));
            ASSERT_TRUE(receiver.open(direct_url(*ok)));
            receiver.receiver_init(channel_token(*ok));
            refused = &receiver;
        }
        const auto closed = refused->await_close();
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->code, row.code);
        EXPECT_EQ(closed->reason, row.reason);
    }
}

// The receiver role is bound: a resume needs a claim, an init after R moved is refused, and
// before that a new init gets a fresh "ready" while the sender restarts at the start.
TEST_F(RelayBrokerTest, ResumeBinding)
{
    const qint64 size = 3 * kMiB;
    {
        // A transfer whose sender is connected and which no receiver has claimed. Knowing the
        // transfer id and a valid starting cursor is not enough to take the receiver's role.
        const Session session = create(size);
        RelayScriptedPeer sender;
        ASSERT_TRUE(sender.open(relay_url()));
        sender.sender_encrypted_init(session.id, session.token, size, kAttempt, kTag0);
        ASSERT_EQ(status(sender.await_text()), QStringLiteral("ok"));
        RelayScriptedPeer thief;
        ASSERT_TRUE(thief.open(relay_url()));
        thief.receiver_resume(session.id, 0, 0, kAttempt, 0, kTag0);
        const auto closed = thief.await_close();
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->code, 1008);
        EXPECT_EQ(closed->reason, QStringLiteral("Invalid relay handshake"));
    }

    const Session session = create(size);
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(open_pair(pair, session, size, true, 2 * kMiB));
    const QString epoch = epoch_of(pair.ready);
    pair.receiver.acknowledge(epoch, 0);
    pair.receiver.download_ready(pair.channel);
    EXPECT_EQ(status(pair.sender.await_text()), QStringLiteral("start"));
    pair.receiver.close(); // nothing durable yet: R is still the start
    ASSERT_TRUE(pair.sender.await_close());

    RelayScriptedPeer receiver;
    ASSERT_TRUE(receiver.open(relay_url()));
    receiver.receiver_init(pair.channel, 2 * kMiB);
    const auto ready = receiver.await_text();
    ASSERT_EQ(status(ready), QStringLiteral("ready"));
    // The same receiver with a plain init gets a new leg, and its old epoch no longer counts.
    EXPECT_NE(epoch_of(ready), epoch);
    RelayScriptedPeer sender;
    ASSERT_TRUE(sender.open(relay_url()));
    // No resume flag here, and the answer is still "resume_meta" at offset 0: the broker knows the
    // stream has begun and tells the sender where to restart.
    sender.sender_encrypted_init(session.id, session.token, size, kAttempt, kTag0);
    const auto answer = sender.await_text();
    ASSERT_EQ(status(answer), QStringLiteral("resume_meta"));
    EXPECT_EQ(answer->value(QStringLiteral("staked_offset")).toInteger(), 0);
    EXPECT_EQ(answer->value(QStringLiteral("checkpoint_tag")), kTag0);
    receiver.acknowledge(epoch_of(ready), 0);
    receiver.download_ready(pair.channel);
    // The next text is the grant. "start" was already given in the first leg and is not repeated
    // for this ordinary transfer.
    EXPECT_EQ(status(sender.await_text()), QStringLiteral("fc_grant"));
    sender.send_binary(RelayScriptedPeer::fixed_frame(0, kMiB, false));
    ASSERT_TRUE(receiver.await_binary());
    // R moves to kMiB with this, which is the difference between the init accepted above and the
    // one refused below.
    receiver.staking_point(kMiB, 0, kAttempt, 1, kTag1);
    receiver.close();
    // Waits until the broker has handled the receiver's end; otherwise the late init could meet a
    // transfer that still has a receiver attached.
    ASSERT_TRUE(sender.await_close());

    RelayScriptedPeer late;
    ASSERT_TRUE(late.open(relay_url()));
    late.receiver_init(pair.channel, 2 * kMiB);
    const auto closed = late.await_close();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1008);
    EXPECT_EQ(closed->reason, QStringLiteral("Transfer already claimed by a receiver"));
}

// The control surface over HTTP: sessions, switches and faults, refusing what it cannot use.
TEST_F(RelayBrokerTest, ControlSurface)
{
    // Signs in without a password and hands back the cookie, which the service itself must accept
    // as valid.
    const auto [session_status, session] = post("/__dev/sessions", R"({"username":"ada"})");
    EXPECT_EQ(session_status, 200);
    EXPECT_TRUE(host.service().session_is_valid(session.value(QStringLiteral("cookie")).toString()));

    struct Row
    {
        const char *path;
        QByteArray body;
        int status;
    };
    // Covers unknown actions and sides, faults without a trigger, unknown setting values, and
    // rates that are negative, fractional, too large, missing or not numbers. The accepted stall
    // names a transfer that does not exist, so it does not disturb the stream below.
    const Row rows[] = {
        { "/__dev/relay/faults", R"({"side":"receiver","action":"melt"})", 400 },
        { "/__dev/relay/faults", R"({"side":"middle","action":"repeat_ready"})", 400 },
        { "/__dev/relay/faults", R"({"side":"receiver","action":"abort"})", 400 }, // no trigger
        { "/__dev/relay/faults", R"({"side":"sender","action":"stall"})", 400 }, // no trigger
        { "/__dev/relay/faults", R"({"side":"sender","action":"stall","on_message":"fc_grant","transfer_id":"none"})", 200 },
        { "/__dev/relay/settings", R"({"resume_answer":"sometimes"})", 400 },
        { "/__dev/relay/settings", R"({"lb_http_route":"sideways"})", 400 },
        { "/__dev/relay/bundle-complete", R"({"bundle_id":"no-such-bundle"})", 404 },
        { "/__dev/relay/rate-limit", R"({"bytes_per_second":-1})", 400 },
        { "/__dev/relay/rate-limit", R"({"bytes_per_second":"fast"})", 400 },
        { "/__dev/relay/rate-limit", R"({"bytes_per_second":1.5})", 400 },
        { "/__dev/relay/rate-limit", R"({"bytes_per_second":1e15})", 400 },
        { "/__dev/relay/rate-limit", R"({})", 400 },
        { "/__dev/relay/rate-limit", "not json", 400 },
        { "/__dev/relay/rate-limit", R"({"bytes_per_second":0})", 200 },
        { "/__dev/relay/faults", R"({"side":"receiver","action":"repeat_ready"})", 200 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.body.toStdString());
        EXPECT_EQ(post(row.path, row.body).first, row.status);
    }
    // The last row queued a repeat_ready. Seeing "ready" twice shows that an accepted fault takes
    // effect and that the refused ones left nothing in its way.
    const Session created = create(10);
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(open_pair(pair, created, 10, false, 0));
    EXPECT_EQ(pair.receiver.await_text(), pair.ready);
}

// After the switch, one refresh answers the session under a new id: the old id is unknown from
// then on, and the new id with its token (and the session's pass) opens the stream.
TEST_F(RelayBrokerTest, ARotatedRefreshMovesTheSessionToANewId)
{
    RelayHttpClient client(config());
    // The authorization names pass "7" from SetUp. It has to go on working after the id has
    // changed, as the last handshake shows.
    const auto code = client.create_dero_zaru_authorization({ 10, {}, QStringLiteral("7"), QStringLiteral("res-r") });
    ASSERT_TRUE(code.ok);
    const Session session = create(10, code.auth_code);
    // Arms the switch for a single refresh; the refresh itself is then an ordinary client call.
    EXPECT_EQ(post("/__dev/relay/rotate-next-refresh", "{}").first, 200);

    const auto rotated = client.refresh_transfer_session({ session.id, 10 });
    ASSERT_TRUE(rotated.ok) << rotated.error.toStdString();
    ASSERT_NE(rotated.transfer_id, session.id);
    // The link has to follow the new id, since the old one no longer leads anywhere.
    EXPECT_TRUE(rotated.transfer_url.path().endsWith(rotated.transfer_id));
    EXPECT_NE(rotated.relay_session_token, session.token);
    // The old id gets 404 at the REST side. The stale socket below shows the same at the relay.
    const auto old = client.refresh_transfer_session({ session.id, 10 });
    EXPECT_EQ(old.http_status, 404);
    EXPECT_EQ(old.error, QStringLiteral("relay_transfer_not_found"));
    // One refresh only: the next keeps the id it answers.
    const auto again = client.refresh_transfer_session({ rotated.transfer_id, 10 });
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.transfer_id, rotated.transfer_id);

    RelayScriptedPeer stale;
    ASSERT_TRUE(stale.open(relay_url()));
    // The token is the current one and only the id is old, so the refusal shows that the token is
    // no longer tied to that id.
    stale.sender_init(session.id, again.relay_session_token, 10, code.auth_code);
    const auto closed = stale.await_close();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, QStringLiteral("Invalid relay session token"));
    RelayScriptedPeer sender;
    ASSERT_TRUE(sender.open(relay_url()));
    // Uses the new id with the token of the latest refresh and the first authorization code, which
    // moved over with the session.
    sender.sender_init(rotated.transfer_id, again.relay_session_token, 10, code.auth_code);
    EXPECT_EQ(status(sender.await_text()), QStringLiteral("ok"));
}

// A sender that drops mid-stream takes the receiver down with it; the receiver resumes at R and
// the sender, reopening with an init, is answered at R with the recorded tag.
TEST_F(RelayBrokerTest, ResumeAfterSenderDrop)
{
    // Three frames: two full and one of 10 bytes. The first is delivered before the drop.
    const qint64 size = 2 * kMiB + 10;
    const Session session = create(size);
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(open_pair(pair, session, size, true, 2 * kMiB));
    const QString epoch = epoch_of(pair.ready);
    pair.receiver.acknowledge(epoch, 0);
    pair.receiver.download_ready(pair.channel);
    EXPECT_EQ(status(pair.sender.await_text()), QStringLiteral("start"));
    EXPECT_EQ(status(pair.sender.await_text()), QStringLiteral("fc_grant"));
    pair.sender.send_binary(RelayScriptedPeer::fixed_frame(0, kMiB, false));
    ASSERT_TRUE(pair.receiver.await_binary());
    pair.receiver.staking_point(kMiB, 0, kAttempt, 1, kTag1);
    // The staking point and the close below travel on different sockets, with no order between
    // them. The round trip makes sure that the broker has recorded R before it sees the sender
    // leave.
    ASSERT_TRUE(pair.receiver.round_trip());
    pair.sender.close();
    const auto dropped = pair.receiver.await_close();
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->code, 1000);
    EXPECT_EQ(dropped->reason, QStringLiteral(R"({"error":"relay_resume_claim_pending","retry_after_ms":250})"));

    RelayScriptedPeer receiver;
    ASSERT_TRUE(receiver.open(relay_url(QStringLiteral("US"))));
    receiver.receiver_resume(session.id, kMiB, 0, kAttempt, 1, kTag1, 2 * kMiB);
    const auto answer = receiver.await_text();
    ASSERT_EQ(status(answer), QStringLiteral("resume_meta"));
    EXPECT_EQ(answer->value(QStringLiteral("checkpoint_tag")), kTag1);
    receiver.acknowledge(epoch_of(answer), 0);

    RelayScriptedPeer sender;
    ASSERT_TRUE(sender.open(relay_url()));
    // A plain init with the first tag, as from a sender that has lost its place. The answer gives
    // it offset kMiB, frame 1 and kTag1.
    sender.sender_encrypted_init(session.id, session.token, size, kAttempt, kTag0);
    const auto meta = sender.await_text();
    ASSERT_EQ(status(meta), QStringLiteral("resume_meta"));
    EXPECT_EQ(meta->value(QStringLiteral("staked_offset")).toInteger(), kMiB);
    EXPECT_EQ(meta->value(QStringLiteral("encrypted_next_frame_index")).toInteger(), 1);
    EXPECT_EQ(meta->value(QStringLiteral("checkpoint_tag")), kTag1);
    // The rest of the stream from R fits the window and the broker buffer at once.
    const auto credit = sender.await_text();
    ASSERT_EQ(status(credit), QStringLiteral("fc_grant"));
    EXPECT_EQ(credit->value(QStringLiteral("bytes")).toInteger(), kMiB + 28 + 10 + 28);
    sender.send_binary(RelayScriptedPeer::fixed_frame(1, kMiB, false));
    ASSERT_TRUE(receiver.await_binary());
    receiver.acknowledge(epoch_of(answer), kMiB + 28);
    sender.send_binary(RelayScriptedPeer::fixed_frame(2, 10, true));
    ASSERT_TRUE(receiver.await_binary());
    EXPECT_EQ(status(receiver.await_text()), QStringLiteral("EOF"));
    const QJsonArray resumes = host.service().relay_transfer(session.id).value(QStringLiteral("resumes")).toArray();
    // In the order the sides came back: the receiver first, then the sender, which restarts at
    // frame 1.
    ASSERT_EQ(resumes.size(), 2);
    EXPECT_EQ(resumes[1].toObject().value(QStringLiteral("side")), QStringLiteral("sender"));
    EXPECT_EQ(resumes[1].toObject().value(QStringLiteral("frame")).toInteger(), 1);
}

// Once "EOF" went out the receiver holds every byte: a sender that leaves then changes nothing
// and the receiver still confirms. A receiver that leaves before it confirmed (its file could not
// be placed) needs the leg again: its sender is sent back, and both resume from R.
TEST_F(RelayBrokerTest, LeavingAfterTheEndOfFile)
{
    // Frames 0 and 1 are full and frame 2 has 10 bytes. Frame 0 is staked and the other two are
    // only received, so R stays at kMiB in both rounds.
    const qint64 size = 2 * kMiB + 10;
    for (const bool receiver_leaves : { false, true }) {
        SCOPED_TRACE(receiver_leaves ? "receiver leaves" : "sender leaves");
        const Session session = create(size);
        Pair pair;
        ASSERT_NO_FATAL_FAILURE(open_pair(pair, session, size, true, 7 * kMiB));
        const QString epoch = epoch_of(pair.ready);
        pair.receiver.acknowledge(epoch, 0);
        pair.receiver.download_ready(pair.channel);
        ASSERT_EQ(status(pair.sender.await_text()), QStringLiteral("start"));
        ASSERT_EQ(status(pair.sender.await_text()), QStringLiteral("fc_grant"));
        pair.sender.send_binary(RelayScriptedPeer::fixed_frame(0, kMiB, false));
        ASSERT_TRUE(pair.receiver.await_binary());
        // The last staking point of this leg. The frames after it arrive but are not announced,
        // which is why a resume has to send them again.
        pair.receiver.staking_point(kMiB, 0, kAttempt, 1, kTag1);
        pair.sender.send_binary(RelayScriptedPeer::fixed_frame(1, kMiB, false));
        pair.sender.send_binary(RelayScriptedPeer::fixed_frame(2, 10, true));
        ASSERT_TRUE(pair.receiver.await_binary());
        ASSERT_TRUE(pair.receiver.await_binary());
        ASSERT_EQ(status(pair.receiver.await_text()), QStringLiteral("EOF"));
        ASSERT_EQ(status(pair.sender.await_text()), QStringLiteral("pending_close"));

        if (!receiver_leaves) {
            pair.sender.close();
            // The broker has to notice the end of the socket before the rest means anything, so
            // its own view of the sender is polled.
            ASSERT_TRUE(vf::test_support::wait_until([&] {
                return !host.service().relay_transfer(session.id).value(QStringLiteral("sender_attached")).toBool();
            }));
            // If the sender's leaving had closed the receiver too, this round trip would fail.
            ASSERT_TRUE(pair.receiver.round_trip());
            EXPECT_TRUE(pair.receiver.is_open());
            pair.receiver.download_eof();
            ASSERT_TRUE(vf::test_support::wait_until([&] {
                return host.service().relay_transfer(session.id).value(QStringLiteral("state"))
                    == QStringLiteral("complete");
            }));
            RelayScriptedPeer sender;
            ASSERT_TRUE(sender.open(relay_url()));
            // A sender that missed the end comes back with a resume and is told "close" at once,
            // so it learns that the transfer is finished without sending data.
            sender.sender_encrypted_init(session.id, session.token, size, kAttempt, kTag1, true, kMiB, 1);
            EXPECT_EQ(status(sender.await_text()), QStringLiteral("close"));
            continue;
        }

        pair.receiver.close();
        const auto dropped = pair.sender.await_close();
        ASSERT_TRUE(dropped);
        EXPECT_EQ(dropped->code, 1000);
        EXPECT_EQ(dropped->reason, QStringLiteral(R"({"error":"relay_resume_claim_pending","retry_after_ms":250})"));

        RelayScriptedPeer sender;
        ASSERT_TRUE(sender.open(relay_url()));
        // Here the sender resumes before the receiver and is answered at R straight away. Its
        // grant follows after the receiver's resume and acknowledgement.
        sender.sender_encrypted_init(session.id, session.token, size, kAttempt, kTag1, true, kMiB, 1);
        const auto meta = sender.await_text();
        ASSERT_EQ(status(meta), QStringLiteral("resume_meta"));
        EXPECT_EQ(meta->value(QStringLiteral("staked_offset")).toInteger(), kMiB);
        RelayScriptedPeer receiver;
        ASSERT_TRUE(receiver.open(relay_url(QStringLiteral("US"))));
        receiver.receiver_resume(session.id, kMiB, 0, kAttempt, 1, kTag1, 7 * kMiB);
        const auto answer = receiver.await_text();
        ASSERT_EQ(status(answer), QStringLiteral("resume_meta"));
        EXPECT_EQ(answer->value(QStringLiteral("staked_offset")).toInteger(), kMiB);
        receiver.acknowledge(epoch_of(answer), 0);
        // No second "start" is expected; the grant is the next text, as in the other resumed legs
        // of ordinary transfers.
        ASSERT_EQ(status(sender.await_text()), QStringLiteral("fc_grant"));
        sender.send_binary(RelayScriptedPeer::fixed_frame(1, kMiB, false));
        sender.send_binary(RelayScriptedPeer::fixed_frame(2, 10, true));
        ASSERT_TRUE(receiver.await_binary());
        ASSERT_TRUE(receiver.await_binary());
        ASSERT_EQ(status(receiver.await_text()), QStringLiteral("EOF"));
        // The leg that reached the end again says so again.
        EXPECT_EQ(status(sender.await_text()), QStringLiteral("pending_close"));
        receiver.download_eof();
        EXPECT_EQ(status(sender.await_text()), QStringLiteral("close"));
        EXPECT_FALSE(host.service().relay_transfer(session.id).value(QStringLiteral("invariant_broken")).toBool());
    }
}

// A sender back mid-stream, on another listener and under the new_direct_url fault, learns a
// new channel token there; the old one no longer names the transfer. A sender socket that
// replaces one whose end the broker has not seen yet still ends the leg.
TEST_F(RelayBrokerTest, SenderBackWithANewDirectUrl)
{
    // Three full frames, of which the first is delivered and staked before the sender changes its
    // socket.
    const qint64 size = 3 * kMiB;
    const Session session = create(size);
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(open_pair(pair, session, size, true, 2 * kMiB));
    const QString epoch = epoch_of(pair.ready);
    pair.receiver.acknowledge(epoch, 0);
    pair.receiver.download_ready(pair.channel);
    EXPECT_EQ(status(pair.sender.await_text()), QStringLiteral("start"));
    pair.sender.send_binary(RelayScriptedPeer::fixed_frame(0, kMiB, false));
    ASSERT_TRUE(pair.receiver.await_binary());
    pair.receiver.acknowledge(epoch, kMiB + 28);
    pair.receiver.staking_point(kMiB, 0, kAttempt, 1, kTag1);
    // Settles the staking point before the new sender socket arrives on another connection, so the
    // answer is sure to be at kMiB.
    ASSERT_TRUE(pair.receiver.round_trip());
    host.service().add_relay_fault(data_fault("new_direct_url", "sender"));

    // The old sender socket is still open when its successor arrives on the other listener.
    RelayScriptedPeer sender;
    ASSERT_TRUE(sender.open(relay_url(QStringLiteral("US"))));
    sender.sender_encrypted_init(session.id, session.token, size, kAttempt, kTag1, true, kMiB, 1);
    const auto answer = sender.await_text();
    ASSERT_EQ(status(answer), QStringLiteral("resume_meta"));
    EXPECT_EQ(answer->value(QStringLiteral("staked_offset")).toInteger(), kMiB);
    const QUrl moved = direct_url(*answer);
    // The link must lead to the listener the sender is on now, so its port is the one of "US".
    EXPECT_EQ(moved.port(), relay_url(QStringLiteral("US")).port());
    const QString fresh = QUrlQuery(moved).queryItemValue(QStringLiteral("token"));
    // The new token has the same form as the old one and a different value.
    EXPECT_EQ(fresh.size(), pair.channel.size());
    EXPECT_NE(fresh, pair.channel);
    const auto replaced = pair.sender.await_close();
    ASSERT_TRUE(replaced);
    // The older socket learns that it was replaced, while the receiver is told to come back after
    // 250 ms, as for a sender that was lost.
    EXPECT_EQ(replaced->reason, QStringLiteral("Replaced"));
    const auto dropped = pair.receiver.await_close();
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->reason, QStringLiteral(R"({"error":"relay_resume_claim_pending","retry_after_ms":250})"));

    RelayScriptedPeer stale;
    ASSERT_TRUE(stale.open(relay_url()));
    // Asks only for the file's details with the old token. Even that is refused, so the token is
    // unknown in general and not just barred from streaming.
    stale.send_json(desktop::relay::relay_download_init_payload(pair.channel, true, false, {}));
    const auto unknown = stale.await_close();
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->code, 1001);
    EXPECT_EQ(unknown->reason, QStringLiteral("Unknown token"));
    RelayScriptedPeer meta;
    ASSERT_TRUE(meta.open(moved));
    meta.send_json(desktop::relay::relay_download_init_payload(fresh, true, false, {}));
    EXPECT_EQ(status(meta.await_text()), QStringLiteral("ok"));

    RelayScriptedPeer receiver;
    ASSERT_TRUE(receiver.open(moved));
    receiver.receiver_resume(session.id, kMiB, 0, kAttempt, 1, kTag1, 2 * kMiB);
    const auto resumed = receiver.await_text();
    ASSERT_EQ(status(resumed), QStringLiteral("resume_meta"));
    EXPECT_EQ(resumed->value(QStringLiteral("staked_offset")).toInteger(), kMiB);
    // The link is for the sender to publish; a receiver's resume answer does not carry it.
    EXPECT_FALSE(resumed->contains(QStringLiteral("direct_url")));
}

// The log keeps every control message but no session token, channel token, direct URL, auth
// code or bundle capability.
TEST_F(RelayBrokerTest, LogHoldsNoTokenValues)
{
    // Builds a transfer and a bundle child that between them use each kind of credential, and then
    // searches the whole log for the values.
    RelayHttpClient client(config());
    const auto code = client.create_dero_zaru_authorization({ 10, {}, {}, {} });
    ASSERT_FALSE(code.auth_code.isEmpty());
    const Session session = create(10, code.auth_code);
    RelayScriptedPeer sender;
    ASSERT_TRUE(sender.open(relay_url()));
    sender.sender_init(session.id, session.token, 10, code.auth_code);
    const auto ok = sender.await_text();
    ASSERT_EQ(status(ok), QStringLiteral("ok"));
    const QString channel = channel_token(*ok);
    RelayScriptedPeer receiver;
    ASSERT_TRUE(receiver.open(direct_url(*ok)));
    receiver.receiver_init(channel);
    ASSERT_EQ(status(receiver.await_text()), QStringLiteral("ready"));
    receiver.download_ready(channel);
    EXPECT_EQ(status(sender.await_text()), QStringLiteral("start"));
    receiver.plain_staking_point(0);
    // Makes sure the staking point has reached the broker and its log before the log is read.
    ASSERT_TRUE(receiver.round_trip());

    const QList<Child> children = create_bundle({ 10 }, 1);
    ASSERT_EQ(children.size(), 1);
    RelayScriptedPeer child_sender;
    ASSERT_TRUE(child_sender.open(relay_url()));
    child_sender.child_sender_init(children[0].sender, children[0].token, 10, children[0].id, kTag0);
    EXPECT_EQ(status(child_sender.await_text()), QStringLiteral("ok"));
    RelayScriptedPeer child_receiver;
    ASSERT_TRUE(child_receiver.open(relay_url()));
    child_receiver.child_receiver_init(children[0].receiver);
    EXPECT_EQ(status(child_receiver.await_text()), QStringLiteral("ready"));

    // Capabilities are sent as unpadded base64url text, so this is the form to search for; the raw
    // bytes would not show up in JSON.
    const auto encoded = [](const QByteArray &bytes) {
        return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    };
    // Taken without a transfer id, so the lines of the plain transfer and of the child are
    // searched together.
    const QString text = QString::fromUtf8(QJsonDocument(host.service().relay_log()).toJson(QJsonDocument::Compact));
    for (const QString &secret : { session.token, code.auth_code, channel,
             ok->value(QStringLiteral("direct_url")).toString(), children[0].token,
             encoded(children[0].sender.capability), encoded(children[0].receiver.capability) }) {
        // Guards the search itself: an empty value is contained in any text, and a very short one
        // could match by chance.
        ASSERT_GE(secret.size(), 8);
        EXPECT_FALSE(text.contains(secret)) << secret.left(4).toStdString();
    }
    // What the tests read stays: the routing members and the staking point.
    const QStringList words = control_words(session.id);
    EXPECT_EQ(words.mid(0, 6),
        (QStringList { "< init", "> ok", "< init", "> ready", "< download_ready", "> start" }));
    EXPECT_TRUE(words.contains(QStringLiteral("< staking_point")));
    bool named = false;
    for (const QJsonValue &entry : host.service().relay_log(session.id)) {
        const QString in = entry.toObject().value(QStringLiteral("in")).toString();
        // One upload message must show its role next to the text "(removed)": the token's value is
        // replaced, and the member stays, so the log can still be read.
        named = named
            || (in.contains(QLatin1String("\"role\":\"upload\""))
                && in.contains(QLatin1String("\"relay_session_token\":\"(removed)\"")));
    }
    EXPECT_TRUE(named);
}

// A service that keeps its state in `folder` across restarts.
std::unique_ptr<DevServiceHost> kept_state_host(const QString &folder)
{
    // The callback sets the folder first and turns state keeping on after that; && skips the
    // second step when the first fails, and an empty text from keep_state counts as success. The
    // folder is captured by value, so the callback does not depend on the caller's string.
    return std::make_unique<DevServiceHost>(QStringList { QStringLiteral("EU") }, QHostAddress::LocalHost,
        [folder](DevService &service) { return service.set_data_dir(folder) && service.keep_state().isEmpty(); });
}

// A signed-in account's relay session for a ten-byte file.
void open_ten_byte_session(DevServiceHost &host, Session *session)
{
    // Fills `session` through a pointer because ASSERT needs a void function. The account is
    // created first, as the cookie is opened for its name. The service keeps its own clock here,
    // unlike in the fixture.
    DevAccount account;
    account.username = QStringLiteral("ada");
    account.email = QStringLiteral("ada@example.test");
    account.password = QStringLiteral("correct horse");
    host.service().add_account(account);
    RelayClientConfig config;
    config.relay_http_base_url = host.base_url();
    config.session_cookie = host.service().open_session(QStringLiteral("ada"));
    config.http_timeout_ms = 5000;
    RelayHttpClient client(config);
    CreateRelaySessionRequest request;
    request.file_size = 10;
    request.file_name = QStringLiteral("report.pdf");
    const auto created = client.create_transfer_session(request);
    ASSERT_TRUE(created.ok) << created.error.toStdString();
    *session = { created.transfer_id, created.relay_session_token };
}

// The kept state file held every relay session token in clear, so a copy of it let anyone
// open a sender's stream. It keeps the token's SHA-256 only; a file of the old form still
// loads, its tokens hashed as they are read, and is written back in the new form.
TEST(RelayTokensKeptOnDisk, AreStoredAsTheirHashAndStillOpenTheStreamAfterARestart)
{
    // Removed with all its content at the end of the test. The service gets a folder inside it,
    // and the hosts of this test, one after the other, use the same one.
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    const QString folder = data.filePath(QStringLiteral("service"));
    const QString state_path = folder + QStringLiteral("/state.json");
    const auto kept = [&folder] { return kept_state_host(folder); };
    // Gives an empty result when the file cannot be opened, which the check after the first save
    // would report.
    const auto read_state = [&state_path] {
        QFile file(state_path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    const auto sha256_hex = [](const QString &text) {
        return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
    };
    Session session;
    {
        // The host lives only in this block. It is gone before the file is read and edited, so no
        // running service holds the state that is being changed.
        auto host = kept();
        ASSERT_TRUE(host->started());
        ASSERT_NO_FATAL_FAILURE(open_ten_byte_session(*host, &session));
        ASSERT_TRUE(host->service().save_state());
    }
    const QByteArray hashed = read_state();
    ASSERT_FALSE(hashed.isEmpty());
    // Both halves are needed: the token is absent, and its hash is present, so the test cannot
    // pass on a file that simply left the session out.
    EXPECT_FALSE(hashed.contains(session.token.toUtf8()));
    EXPECT_TRUE(hashed.contains(sha256_hex(session.token).toUtf8()));

    // The same file with the token itself where its hash was, as files were written before.
    QJsonObject legacy = QJsonDocument::fromJson(hashed).object();
    QJsonObject relay = legacy.value(QStringLiteral("relay")).toObject();
    QJsonArray transfers = relay.value(QStringLiteral("transfers")).toArray();
    ASSERT_EQ(transfers.size(), 1);
    QJsonObject transfer = transfers.at(0).toObject();
    QJsonObject token = transfer.value(QStringLiteral("token")).toObject();
    // Checks the shape that is about to be edited; without the member the edit would produce a
    // file that proves nothing.
    ASSERT_TRUE(token.contains(QStringLiteral("hash")));
    token.remove(QStringLiteral("hash"));
    token.insert(QStringLiteral("value"), session.token);
    transfer.insert(QStringLiteral("token"), token);
    transfers.replace(0, transfer);
    relay.insert(QStringLiteral("transfers"), transfers);
    legacy.insert(QStringLiteral("relay"), relay);

    const struct
    {
        const char *name;
        QByteArray file;
    } cases[] = { { "hashed", hashed }, { "token in clear", QJsonDocument(legacy).toJson() } };
    // Both forms go through the same steps, so an old file must behave like a new one from the
    // load on.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            QFile file(state_path);
            // Written in a block of its own, so the file is closed and complete on disk before the
            // host starts and reads it.
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            ASSERT_EQ(file.write(c.file), c.file.size());
        }
        auto host = kept();
        ASSERT_TRUE(host->started());
        // Built anew for each host, because a restarted one may listen on another port.
        QUrl relay_url = host->base_url();
        relay_url.setScheme(QStringLiteral("ws"));
        relay_url.setPath(QStringLiteral("/relay"));
        RelayScriptedPeer stranger;
        ASSERT_TRUE(stranger.open(relay_url));
        // Presents the hash from the file as if it were the token. It is refused, so what the file
        // contains does not open the stream.
        stranger.sender_init(session.id, sha256_hex(session.token), 10);
        const auto closed = stranger.await_close();
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->reason, QStringLiteral("Invalid relay session token")) << "the stored hash is no token";
        RelayScriptedPeer sender;
        ASSERT_TRUE(sender.open(relay_url));
        sender.sender_init(session.id, session.token, 10);
        const auto ok = sender.await_text();
        EXPECT_EQ(ok ? ok->value(QStringLiteral("status")).toString() : QString(), QStringLiteral("ok"));
        ASSERT_TRUE(host->service().save_state());
        // Saved again after loading. For the file with the token in clear this shows the
        // conversion: the value is gone once the service has written its state.
        EXPECT_FALSE(read_state().contains(session.token.toUtf8()));
    }
}

// A direct channel's token is handed out again, not only checked: a sender back on a stream
// that has not started after a restart is answered the link it already published, so the kept
// state must still hold the token itself (its hash alone could not rebuild that link).
TEST(RelayTokensKeptOnDisk, ASenderBackAfterARestartIsAnsweredTheChannelItAlreadyPublished)
{
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    const QString folder = data.filePath(QStringLiteral("service"));
    const auto kept = [&folder] { return kept_state_host(folder); };
    // Gives the channel token inside the sender's answer, or an empty string when no answer came.
    // The first use checks for that, so two missing answers cannot compare as equal.
    const auto channel_of = [](const std::optional<QJsonObject> &answer) {
        if (!answer)
            return QString();
        const QUrl direct(QString::fromUtf8(QByteArray::fromBase64(
            answer->value(QStringLiteral("direct_url")).toString().toLatin1(), QByteArray::Base64UrlEncoding)));
        return QUrlQuery(direct).queryItemValue(QStringLiteral("token"));
    };
    const auto relay_url_of = [](DevServiceHost &host) {
        QUrl url = host.base_url();
        url.setScheme(QStringLiteral("ws"));
        url.setPath(QStringLiteral("/relay"));
        return url;
    };
    Session session;
    QString published;
    {
        // The first life of the service: the sender gets its link, and the state is saved while
        // the stream has not started. The peer is declared after the host, so it goes first when
        // the block ends.
        auto host = kept();
        ASSERT_TRUE(host->started());
        ASSERT_NO_FATAL_FAILURE(open_ten_byte_session(*host, &session));
        RelayScriptedPeer sender;
        ASSERT_TRUE(sender.open(relay_url_of(*host)));
        sender.sender_init(session.id, session.token, 10);
        published = channel_of(sender.await_text());
        ASSERT_FALSE(published.isEmpty());
        ASSERT_TRUE(host->service().save_state());
    }
    auto host = kept();
    ASSERT_TRUE(host->started());
    RelayScriptedPeer sender;
    ASSERT_TRUE(sender.open(relay_url_of(*host)));
    // The same init as before the restart, with no resume flag and no data sent in between.
    sender.sender_init(session.id, session.token, 10);
    // Compares the token alone and not the whole link, as the port in it may differ after a
    // restart.
    EXPECT_EQ(channel_of(sender.await_text()), published);
}

} // namespace dev_relay_broker_test
} // namespace vorlen::devservice
