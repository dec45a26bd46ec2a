/*
 * Plays one end of a relay WebSocket connection, as a sender or a receiver, one message at a time
 * as the test dictates. Incoming texts and binaries go into two separate queues and the end of the
 * connection into close_; the await methods take from these while an event loop turns. The order
 * between a text and a binary is therefore not kept. open() must come first, and it empties what
 * an earlier connection left. Most control messages are built by the relay protocol's own payload
 * functions with desktop options.
 */
#include "support/relay_scripted_peer.h"

#include "desktop_client/relay/relay_protocol.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QTimer>

namespace vorlen::test {

namespace {

using namespace vorlen::desktop::relay;

// A window of 0 or less leaves the message as it is, so the peer offers no flow control at all.
// The size travels as decimal text, 65536 as "65536", like the count in acknowledge().
QJsonObject with_offer(QJsonObject message, qint64 offered_window)
{
    if (offered_window > 0)
        message.insert(QStringLiteral("receive_flow_control"),
            QJsonObject { { QStringLiteral("protocol"), QStringLiteral("wire-v1") },
                { QStringLiteral("window_bytes"), QString::number(offered_window) } });
    return message;
}

RelayDownloadInitOptions desktop_download_options()
{
    RelayDownloadInitOptions options;
    options.client_kind = vorlen::relay::RelayClientKind::desktop;
    options.durable_restart_resume = true;
    return options;
}

// The child's id serves twice, as the bundle child id and as the encryption attempt id, so a test
// that wants another attempt has to name it in the resume.
RelayDownloadInitOptions child_download_options(const RelayScriptedPeer::BundleChild &child)
{
    RelayDownloadInitOptions options = desktop_download_options();
    options.bundle_id = child.bundle_id;
    options.bundle_child_id = child.child_id;
    options.bundle_receiver_capability = child.capability;
    options.encryption_profile = QStringLiteral("fixed-v1");
    options.encryption_attempt_id = child.child_id;
    return options;
}

} // namespace

RelayScriptedPeer::RelayScriptedPeer(QObject *parent)
    : QObject(parent)
{
    connect(&socket_, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
        const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
        // Answered here and not queued, so await_text() never hands a ping to a test. This happens
        // only while an event loop turns; a test that blocks without one leaves pings unanswered.
        if (message.value(QStringLiteral("vfws_opt_code")) == QStringLiteral("__vf_ping__")) {
            send_json(relay_pong_payload());
            return;
        }
        // Text that is not a JSON object is queued too, as an empty object.
        texts_.push_back(message);
    });
    connect(&socket_, &QWebSocket::binaryMessageReceived, this,
        [this](const QByteArray &data) { binaries_.push_back(data); });
    // Besides keeping code and reason, a filled close_ ends the waits for messages early, as
    // nothing more can arrive.
    connect(&socket_, &QWebSocket::disconnected, this, [this] {
        close_ = Close { static_cast<int>(socket_.closeCode()), socket_.closeReason() };
    });
}

RelayScriptedPeer::~RelayScriptedPeer()
{
    // Disconnected first, so that the abort's own signals do not reach the handlers of an object
    // being torn down.
    socket_.disconnect(this);
    socket_.abort();
}

bool RelayScriptedPeer::wait(const std::function<bool()> &ready, int timeout_ms)
{
    // Messages that came in during an earlier wait are already queued, and no new signal would
    // announce them; without this test the loop would run to its limit.
    if (ready())
        return true;
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    const auto check = [&] {
        if (ready())
            loop.quit();
    };
    // Queued, so the check runs after the constructor's handlers have stored the message or the
    // close. The loop is the receiver, so the check is delivered while it turns.
    const auto a = connect(&socket_, &QWebSocket::textMessageReceived, &loop, check, Qt::QueuedConnection);
    const auto b = connect(&socket_, &QWebSocket::binaryMessageReceived, &loop, check, Qt::QueuedConnection);
    const auto c = connect(&socket_, &QWebSocket::disconnected, &loop, check, Qt::QueuedConnection);
    const auto d = connect(&socket_, &QWebSocket::connected, &loop, check, Qt::QueuedConnection);
    limit.start(timeout_ms);
    loop.exec();
    disconnect(a);
    disconnect(b);
    disconnect(c);
    disconnect(d);
    // Judged once more after the loop, as the limit also ends it and the condition may hold by
    // then.
    return ready();
}

bool RelayScriptedPeer::open(const QUrl &url, int timeout_ms)
{
    // Leftovers of an earlier connection would otherwise be taken for messages of the new one, and
    // an old close_ would end the wait below at once.
    texts_.clear();
    binaries_.clear();
    close_.reset();
    socket_.open(url);
    // A recorded close ends the wait early; the state test after it turns that case into false.
    return wait([this] { return socket_.state() == QAbstractSocket::ConnectedState || close_; },
               timeout_ms)
        && socket_.state() == QAbstractSocket::ConnectedState;
}

// Uses the WebSocket's ping frame, not the relay's ping message. Frames keep their order on a
// connection, so once the pong is here, whatever the other end sent before it has arrived too.
// That lets a test check that something did not come.
bool RelayScriptedPeer::round_trip(int timeout_ms)
{
    bool answered = false;
    // Set by the pong alone, which tells an answer from the limit: both end the loop.
    const auto connection = connect(&socket_, &QWebSocket::pong, this, [&answered] { answered = true; });
    socket_.ping();
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(&socket_, &QWebSocket::pong, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    limit.start(timeout_ms);
    if (!answered)
        loop.exec();
    disconnect(connection);
    return answered;
}

bool RelayScriptedPeer::is_open() const
{
    return socket_.state() == QAbstractSocket::ConnectedState;
}

// Sends the text without checking it, so a test can also send what is no valid control message.
void RelayScriptedPeer::send_text(const QByteArray &text)
{
    socket_.sendTextMessage(QString::fromUtf8(text));
}

void RelayScriptedPeer::send_json(const QJsonObject &message)
{
    send_text(relay_control_message_text(message));
}

void RelayScriptedPeer::send_binary(const QByteArray &data)
{
    socket_.sendBinaryMessage(data);
}

void RelayScriptedPeer::close()
{
    socket_.close();
    // Waits for the closing to finish, for at most 5 s, and ignores the result; the code and
    // reason can be read afterwards with await_close().
    wait([this] { return close_.has_value(); }, 5000);
}

// Only announces a file: name and size go into the init message, and the test sends the content
// itself with send_binary().
void RelayScriptedPeer::sender_init(const QString &transfer_id, const QString &token,
    qint64 file_size, const QString &fp_auth_code)
{
    RelayFileSnapshot file;
    file.local_path = QStringLiteral("/tmp/report.pdf");
    file.size = file_size;
    RelayUploadInitOptions options;
    options.client_kind = vorlen::relay::RelayClientKind::desktop;
    options.durable_restart_resume = true;
    send_json(relay_upload_init_payload(file, token, transfer_id, fp_auth_code, options, QString()));
}

namespace {

// What a desktop sender resuming durably with the fixed test profile puts into its init.
RelayUploadInitOptions encrypted_sender_options(const QString &attempt_id,
    const QString &checkpoint_tag, qint64 offset, qint64 next_frame)
{
    RelayUploadInitOptions options;
    options.using_client_encryption = true;
    options.encryption_profile = QStringLiteral("fixed-v1");
    options.encryption_attempt_id = attempt_id;
    options.encrypted_next_frame_index = next_frame;
    options.staking_point = offset;
    options.checkpoint_tag = checkpoint_tag;
    options.client_kind = vorlen::relay::RelayClientKind::desktop;
    options.durable_restart_resume = true;
    return options;
}

} // namespace

// Offset and next frame go into the options in both cases; `resume` decides only which of the two
// messages is built from them.
void RelayScriptedPeer::sender_encrypted_init(const QString &transfer_id, const QString &token,
    qint64 file_size, const QString &attempt_id, const QString &checkpoint_tag, bool resume,
    qint64 offset, qint64 next_frame)
{
    RelayFileSnapshot file;
    file.local_path = QStringLiteral("/tmp/report.pdf");
    file.size = file_size;
    RelayUploadInitOptions options =
        encrypted_sender_options(attempt_id, checkpoint_tag, offset, next_frame);
    send_json(resume
            ? relay_upload_resume_payload(file, token, transfer_id, QString(), options, QString())
            : relay_upload_init_payload(file, token, transfer_id, QString(), options, QString()));
}

// Builds a frame 28 bytes longer than `length`: a twelve-byte header, with filler in all the rest.
// Index 258 and length 5 give 33 bytes, where bytes 4 to 7 hold 0, 0, 1, 2 and bytes 8 to 11 hold
// 0, 0, 0, 5.
QByteArray RelayScriptedPeer::fixed_frame(quint32 index, quint32 length, bool final)
{
    QByteArray frame(static_cast<qsizetype>(length) + 28, '\x5a');
    frame[0] = 'V';
    frame[1] = 'F';
    frame[2] = 2;
    frame[3] = final ? 1 : 0;
    // Writes both numbers with the highest byte first; the shifts run 24, 16, 8, 0.
    for (int i = 0; i < 4; ++i) {
        frame[4 + i] = static_cast<char>((index >> (24 - 8 * i)) & 0xff);
        frame[8 + i] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
    }
    return frame;
}

void RelayScriptedPeer::child_sender_init(const BundleChild &child, const QString &token,
    qint64 file_size, const QString &attempt_id, const QString &checkpoint_tag, bool resume,
    qint64 offset, qint64 next_frame)
{
    RelayFileSnapshot file;
    file.local_path = QStringLiteral("/tmp/child.bin");
    file.size = file_size;
    RelayUploadInitOptions options =
        encrypted_sender_options(attempt_id, checkpoint_tag, offset, next_frame);
    options.bundle_id = child.bundle_id;
    options.bundle_child_id = child.child_id;
    // The same field is sent as the receiver capability by the child's receiver messages, so the
    // BundleChild passed here must carry the uploader's grant instead.
    options.bundle_uploader_grant = child.capability;
    send_json(resume
            ? relay_upload_resume_payload(file, token, child.child_id, QString(), options, QString())
            : relay_upload_init_payload(file, token, child.child_id, QString(), options, QString()));
}

// The channel token stays empty; the bundle fields in the options name the child instead.
void RelayScriptedPeer::child_receiver_init(const BundleChild &child, qint64 offered_window)
{
    send_json(with_offer(
        relay_download_init_payload(QString(), false, false, child_download_options(child)),
        offered_window));
}

void RelayScriptedPeer::child_download_ready(const BundleChild &child)
{
    send_json(relay_download_ready_payload(QString(), child_download_options(child)));
}

// The child's id stands in for the transfer id. The attempt is passed on its own, beside the child
// id that the options carry as attempt.
void RelayScriptedPeer::child_receiver_resume(const BundleChild &child, qint64 offset, qint64 chunk,
    const QString &attempt_id, qint64 next_frame, const QString &checkpoint_tag,
    qint64 offered_window)
{
    send_json(with_offer(relay_download_resume_payload(child.child_id, offset, chunk,
                             QStringLiteral("fixed-v1"), attempt_id, next_frame, checkpoint_tag,
                             child_download_options(child)),
        offered_window));
}

void RelayScriptedPeer::receiver_init(const QString &channel_token, qint64 offered_window)
{
    send_json(with_offer(
        relay_download_init_payload(channel_token, false, false, desktop_download_options()),
        offered_window));
}

void RelayScriptedPeer::download_ready(const QString &channel_token)
{
    send_json(relay_download_ready_payload(channel_token, desktop_download_options()));
}

// Nothing here counts what was received, so the test chooses the number and can hold an
// acknowledgement back.
void RelayScriptedPeer::acknowledge(const QString &epoch, qint64 consumed)
{
    send_json({ { QStringLiteral("receive_flow_control"),
        QJsonObject { { QStringLiteral("epoch"), epoch },
            { QStringLiteral("consumed_wire_bytes"), QString::number(consumed) } } } });
}

void RelayScriptedPeer::staking_point(qint64 offset, qint64 chunk, const QString &attempt_id,
    qint64 next_frame, const QString &checkpoint_tag)
{
    send_json(relay_download_staking_point_payload(
        offset, chunk, QStringLiteral("fixed-v1"), attempt_id, next_frame, checkpoint_tag));
}

// The form without encryption: no profile, attempt or tag, and chunk and next frame are 0.
void RelayScriptedPeer::plain_staking_point(qint64 offset)
{
    send_json(relay_download_staking_point_payload(offset, 0, QString(), QString(), 0, QString()));
}

void RelayScriptedPeer::receiver_resume(const QString &transfer_id, qint64 offset, qint64 chunk,
    const QString &attempt_id, qint64 next_frame, const QString &checkpoint_tag,
    qint64 offered_window)
{
    // An empty attempt id makes this a resume without encryption, so the profile is left empty
    // with it.
    send_json(with_offer(relay_download_resume_payload(transfer_id, offset, chunk,
                             attempt_id.isEmpty() ? QString() : QStringLiteral("fixed-v1"),
                             attempt_id, next_frame, checkpoint_tag, desktop_download_options()),
        offered_window));
}

void RelayScriptedPeer::download_eof()
{
    send_json(relay_download_eof_payload());
}

std::optional<QJsonObject> RelayScriptedPeer::await_text(int timeout_ms)
{
    // What was queued before the connection closed is still handed out. With two texts and then a
    // close, two calls return the texts, oldest first, and the third returns nothing without
    // waiting.
    if (!wait([this] { return !texts_.empty() || close_.has_value(); }, timeout_ms)
        || texts_.empty())
        return std::nullopt;
    QJsonObject message = texts_.front();
    texts_.pop_front();
    return message;
}

std::optional<QByteArray> RelayScriptedPeer::await_binary(int timeout_ms)
{
    // An arriving text wakes this wait but does not end it; it stays queued for await_text().
    if (!wait([this] { return !binaries_.empty() || close_.has_value(); }, timeout_ms)
        || binaries_.empty())
        return std::nullopt;
    QByteArray data = binaries_.front();
    binaries_.pop_front();
    return data;
}

std::optional<RelayScriptedPeer::Close> RelayScriptedPeer::await_close(int timeout_ms)
{
    // The close is not used up: later calls return it again until open() resets it, and messages
    // still queued can be taken afterwards.
    wait([this] { return close_.has_value(); }, timeout_ms);
    return close_;
}

} // namespace vorlen::test
