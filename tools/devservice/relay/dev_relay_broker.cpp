/*
 * Relays file data between one WebSocket sender and one receiver per transfer, with credit, resume
 * and injected faults. A socket's first message is routed by role, checked and attached to a
 * stream kept by transfer id. Sender messages are then checked, buffered and forwarded as the
 * receiver's window allows, while receiver messages acknowledge bytes, stake restart points or
 * confirm the end. A leg starts once both sides are attached and the receiver is ready, and counts
 * from restart point R. Losing a side during a leg generally closes the other, and both come back
 * to R.
 */
#include "devservice/relay/dev_relay_broker.h"
#include "devservice/core/dev_service_reply.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QRegularExpression>
#include <QUuid>
#include <QWebSocket>

#include <algorithm>
#include <cmath>

namespace vorlen::devservice {

namespace {

constexpr std::int64_t kFrameBytes = 1048576;
// An encrypted frame travels as its payload plus these 28 bytes, so a full frame takes 1048576 +
// 28 = 1048604 bytes on the wire. File offsets leave the overhead out; credit and acknowledgements
// include it.
constexpr std::int64_t kFrameOverhead = 28;
// Credit normally grows by at least one full encrypted frame, so the sender is not sent a stream
// of tiny grants.
constexpr std::int64_t kGrantStep = kFrameBytes + kFrameOverhead;
constexpr std::int64_t kPlainWindow = 8388608; // the largest message a sender sends
constexpr std::int64_t kMaxGrantWindow = 8388608;
// A receiver that offers a smaller window is refused. Two frames of payload equal this minimum,
// but two full frames on the wire, 2097208 bytes, do not fit in it.
constexpr std::int64_t kMinOfferWindow = 2097152;

// Sent as the reason of a normal close, so the text has to stay within the 123 bytes a close frame
// leaves for a reason. The peer reads from it how long to wait before it comes back.
const QString kClaimPending = QStringLiteral(R"({"error":"relay_resume_claim_pending","retry_after_ms":250})");
const QString kClaimBusy = QStringLiteral(R"({"error":"relay_resume_claim_pending","retry_after_ms":1000})");

// A missing member and one of another type both read as an empty string, so callers can compare
// the result with the expected text without checking the type first.
QString text_of(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// A JSON number with an integral value of at most 2^53 - 1; nothing otherwise.
std::optional<std::int64_t> integer_of(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // 3.0 passes as 3 and 1.5 is rejected. Beyond 2^53 - 1 a double can no longer tell
    // neighbouring integers apart, so such a number might not be the one the peer wrote. The
    // finite check also keeps the cast below defined.
    if (!std::isfinite(number) || std::trunc(number) != number
        || std::fabs(number) > 9007199254740991.0)
        return std::nullopt;
    return static_cast<std::int64_t>(number);
}

// A JSON string holding a canonical non-negative decimal.
std::optional<std::int64_t> broker_canonical_decimal(const QJsonValue &value)
{
    // "0" and "42" match; "", "042" and "+5" do not. Nineteen digits can still exceed 64 bits, as
    // 9999999999999999999 does, and that case is caught by the conversion's own result below.
    static const QRegularExpression pattern(QStringLiteral("^(0|[1-9][0-9]{0,18})$"));
    if (!value.isString() || !pattern.match(value.toString()).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qlonglong parsed = value.toString().toLongLong(&ok, 10);
    return ok ? std::optional<std::int64_t>(parsed) : std::nullopt;
}

// An empty file still counts as one frame. Otherwise the count rounds up: 1048576 bytes make 1
// frame and 1048577 make 2.
std::int64_t frame_count(std::int64_t size)
{
    return size == 0 ? 1 : (size - 1) / kFrameBytes + 1;
}

// Gives the file offset at which a frame begins, with index == count standing for the end of the
// file. For 1500000 bytes, indexes 0, 1 and 2 give 0, 1048576 and 1500000, and 3 gives -1. Since a
// valid offset is not negative, -1 makes a comparison with a claimed offset fail. In an empty
// file, indexes 0 and 1 both give 0.
std::int64_t frame_offset(std::int64_t size, std::int64_t index)
{
    const std::int64_t count = frame_count(size);
    if (index < 0 || index > count)
        return -1;
    return index == count ? size : index * kFrameBytes;
}

bool attempt_id_is_valid(const QString &id)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    return pattern.match(id).hasMatch();
}

// The caller makes sure that at + 3 lies inside the data. Each byte goes through quint8 first,
// because a plain char of 0x80 or more could be negative and would fill the upper bits when
// widened.
quint32 be32(const QByteArray &data, int at)
{
    return (static_cast<quint32>(static_cast<quint8>(data[at])) << 24)
        | (static_cast<quint32>(static_cast<quint8>(data[at + 1])) << 16)
        | (static_cast<quint32>(static_cast<quint8>(data[at + 2])) << 8)
        | static_cast<quint32>(static_cast<quint8>(data[at + 3]));
}

// Bytes Qt writes for one message of `size` payload bytes from the server (no mask), cut into
// frames of `frame_size`.
qint64 wire_size(qint64 size, qint64 frame_size)
{
    // The sum has to agree with what Qt writes, since on_written() compares it with the bytes
    // reported. A frame header takes 2 bytes, 4 from 126 payload bytes and 10 from 65536: in a
    // single frame, 100 bytes become 102 and 70000 become 70010. An empty message is still one
    // frame of 2 bytes.
    const qint64 frames = size == 0 ? 1 : (size + frame_size - 1) / frame_size;
    qint64 total = size;
    for (qint64 i = 0; i < frames; ++i) {
        const qint64 length = std::min(frame_size, size - i * frame_size);
        total += 2 + (length >= 65536 ? 8 : (length >= 126 ? 2 : 0));
    }
    return total;
}

// A bundle capability sent as base64url whose SHA-256 is the stored hex hash.
bool capability_matches(const QJsonObject &message, const char *key, const QString &hash)
{
    // Refuses text that is not valid base64url, an empty capability and an empty stored hash.
    // Without the last two checks a session with no hash set would depend on the comparison alone.
    // The hash is compared as lower-case hex, which is what toHex() gives.
    const auto decoded = QByteArray::fromBase64Encoding(text_of(message, key).toLatin1(),
        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals
            | QByteArray::AbortOnBase64DecodingErrors);
    return !hash.isEmpty() && decoded && !decoded.decoded.isEmpty()
        && QString::fromLatin1(
               QCryptographicHash::hash(decoded.decoded, QCryptographicHash::Sha256).toHex())
        == hash;
}

const QString kBadCapability = QStringLiteral("Invalid bundle capability");

// The dp token of a share link: base64url of the listener's URL naming the channel token.
QString direct_url_of(const QString &authority, const QString &channel_token)
{
    // The caller passes the authority the sender connected through, so the link leads a receiver
    // to that same listener.
    QUrl direct;
    direct.setScheme(QStringLiteral("ws"));
    direct.setAuthority(authority);
    direct.setPath(QStringLiteral("/"));
    direct.setQuery(QStringLiteral("token=") + channel_token);
    return QString::fromLatin1(direct.toString().toUtf8().toBase64(
        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Members whose values open a transfer or a session; the log keeps their names only.
bool secret_member(const QString &key)
{
    static const QSet<QString> names { QStringLiteral("relay_session_token"), QStringLiteral("token"),
        QStringLiteral("direct_url"), QStringLiteral("fp_auth_code"), QStringLiteral("bundle_uploader_grant"),
        QStringLiteral("bundle_receiver_capability") };
    return names.contains(key);
}

// Works on its own copy, so the message being sent or handled keeps its values. A secret member is
// replaced whole, whatever its type; other objects are searched in turn.
QJsonObject without_secrets(QJsonObject object)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (secret_member(it.key()))
            it.value() = QStringLiteral("(removed)");
        else if (it.value().isObject())
            it.value() = without_secrets(it.value().toObject());
    }
    return object;
}

// A control message as the log keeps it: compact JSON without secret values. Text that is not
// a JSON object is kept only by its length, since nothing can tell its secrets apart.
QString loggable(const QByteArray &text)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return QStringLiteral("(not a JSON object, %1 bytes)").arg(text.size());
    return QString::fromUtf8(QJsonDocument(without_secrets(document.object())).toJson(QJsonDocument::Compact));
}

} // namespace

// One WebSocket connection and everything tied to its lifetime. accept() creates it, sockets_
// holds it while it is open, and on_closed() moves it to closed_, from where it is deleted on a
// later turn of the event loop. Streams point to it without owning it, so those pointers are
// cleared before that deletion.
struct DevRelayBroker::Socket
{
    enum class Role { unrouted, sender, receiver, metadata };
    QWebSocket *ws = nullptr;
    // The connection can go away before the WebSocket object does; code that touches it directly
    // checks for null first.
    QPointer<QAbstractSocket> connection; // the TCP connection under `ws`
    QString authority;
    // A socket is unrouted before its first message is accepted, and again once the broker has
    // detached it. In both states it gets no pings.
    Role role = Role::unrouted;
    QString transfer_id;
    // While this is set, outgoing messages collect in held_out instead of being written; release()
    // clears it.
    bool held = false;
    bool stalled = false; // nothing more is read from it until release()
    bool closing = false; // its close frame went out: nothing more to or from it is passed on
    QList<std::pair<bool, QByteArray>> held_out; // (binary, bytes) not yet delivered
    // Under the rate cap: what waits for its turn, in order, and the bytes it may still send.
    std::deque<std::pair<bool, QByteArray>> paced_out;
    // Can fall below zero, because a message is sent whole once the budget is positive. The debt
    // is then paid back over later ticks.
    qint64 pace_budget = 0;
    // Receiver write accounting: end position of each queued message and its payload when
    // binary, so written bytes can stand for acknowledgements.
    std::deque<std::pair<qint64, qint64>> in_flight;
    // These two totals count wire bytes including frame headers, for text and binary alike.
    // written_payload counts the payload of binary messages alone, and each message is added when
    // its last byte has been written.
    qint64 queued_total = 0;
    qint64 written_total = 0;
    qint64 written_payload = 0;
    // Lets the receiver's ready message count once per socket; a second one is refused as an
    // invalid message.
    bool download_ready = false;
    bool eof_sent = false;
    bool go = false; // the leg may move: start or resume_meta answered (sender), ready (receiver)
    bool resumed = false; // a receiver that came back with a resume
    // Kept apart from the role, which is reset when a socket is detached, so the closing log entry
    // can still name the side.
    QString attempt_side; // "sender" or "receiver" once the socket was attached
    qint64 binary_bytes = 0;
    bool awaiting_answer = false; // a sender's resume held for the receiver's cursor
    QString client_kind;
    bool durable = false;
    qsizetype upgrade = -1; // its record in upgrades_
};

// The state of one transfer across all its legs; sockets come and go while this stays in streams_.
// Offsets count bytes of the file, whereas received, forwarded, acknowledged and granted count
// wire bytes of the current leg. Two full encrypted frames move an offset by 2097152 and a wire
// count by 2097208.
struct DevRelayBroker::Stream
{
    QString transfer_id;
    QString bundle_id; // set for a bundle's child
    int max_streams = 1; // the bundle's limit of attached children per side
    bool sender_seen = false; // a child's receiver may come first; the sender fixes the profile
    std::int64_t size = 0;
    QString name;
    bool encrypted = false;
    QString attempt_id;
    QString first_tag;
    QString channel_token;
    std::int64_t channel_expires_at = 0;
    // Neither socket is owned here. Whoever detaches a socket clears its pointer, and a null
    // pointer means that side is absent.
    Socket *sender = nullptr;
    Socket *receiver = nullptr;
    // Stays true after the receiver leaves. It allows a resume by transfer id, and once R has
    // moved it stops a fresh init by channel token from claiming the stream again.
    bool receiver_claimed = false;
    // Restart point R, the last staking point.
    std::int64_t r_offset = 0;
    // The index of the next frame to send, not of the last one staked. It stays 0 for a plain
    // file.
    std::int64_t r_frame = 0;
    std::int64_t r_chunk = 0;
    QString r_tag;
    // The current leg, counted from where it began (R when it began).
    std::int64_t base_offset = 0;
    std::int64_t base_frame = 0;
    std::int64_t received = 0; // wire bytes from the sender
    std::int64_t forwarded = 0; // wire bytes to the receiver
    std::int64_t forwarded_frames = 0;
    std::int64_t acknowledged = 0;
    std::int64_t granted = 0;
    bool grant_short = false; // a short grant waits for release() to give the rest
    // The position expected next from the sender, ahead of what was forwarded by whatever still
    // waits in the buffer.
    std::int64_t next_frame = 0;
    std::int64_t next_offset = 0;
    std::int64_t window = 0; // 0: no window granted
    // An acknowledgement has to name this epoch. It changes with each granted window, so credit
    // meant for an earlier leg is not counted in this one.
    QString epoch;
    QSet<QString> epochs;
    // With a window granted, no data moves and no credit is given until the receiver has
    // acknowledged once; a total of 0 is enough.
    bool first_ack = false;
    bool ever_started = false;
    bool leg_started = false; // from start until EOF
    bool eof_sent = false;
    bool pending_close_sent = false;
    bool complete = false;
    bool at_end = false; // an end-of-file resume: nothing more is forwarded
    // Messages accepted from the sender and not yet forwarded. They are dropped with the leg,
    // since the sender sends them again from R.
    std::deque<QByteArray> buffer;
    QJsonArray points;
    QJsonArray resumes;
    QJsonArray epochs_log;
    QJsonArray faults_consumed;
    // Set when more than a window is outstanding, which the exceed_window fault can cause. It is
    // not cleared again and shows in the transfer's state.
    bool invariant_broken = false;
    // A split_messages fault: the seeded cut sizes and the bytes not cut off yet.
    std::optional<quint32> split_seed;
    QRandomGenerator split_random;
    QByteArray split_pending;
    // The furthest point any leg forwarded, which a receiver's cursor may not pass.
    std::int64_t furthest_frame = 0;
    std::int64_t furthest_offset = 0;
    // Unlike received, this is not reset between legs. Once it is above zero, the channel's expiry
    // no longer turns a receiver away.
    std::int64_t sender_wire_total = 0; // every binary byte received, all legs
};

DevRelayBroker::DevRelayBroker(SessionLookup lookup, TransferEvent on_event,
    std::function<std::int64_t()> now, QObject *parent)
    : QObject(parent)
    , lookup_(std::move(lookup))
    , on_event_(std::move(on_event))
    , now_(std::move(now))
{
    connect(&ping_timer_, &QTimer::timeout, this, [this] {
        // Sockets that have not been routed yet, or were detached and are closing, are left out of
        // the round.
        const QJsonObject ping { { QStringLiteral("vfws_opt_code"), QStringLiteral("__vf_ping__") } };
        for (Socket *socket : std::as_const(sockets_)) {
            if (socket->role != Socket::Role::unrouted)
                send_text(socket, ping);
        }
    });
    ping_timer_.start(settings_.ping_interval_ms);
    // The timer does not run yet: it is started by the first message that has to wait and stopped
    // by pace() when nothing waits any more.
    pace_timer_.setInterval(10);
    connect(&pace_timer_, &QTimer::timeout, this, [this] { pace(); });
    pace_clock_.start();
}

DevRelayBroker::~DevRelayBroker()
{
    for (Socket *socket : std::as_const(sockets_)) {
        // Disconnected first because an abort reports the close at once. on_closed() would
        // otherwise run here, change sockets_ during the loop and put this socket up for a second
        // deletion.
        socket->ws->disconnect(this);
        socket->ws->abort();
        socket->ws->deleteLater();
        delete socket;
    }
    qDeleteAll(streams_);
    qDeleteAll(closed_);
}

void DevRelayBroker::set_settings(const DevRelayBrokerSettings &settings)
{
    settings_ = settings;
    // Starting the timer again applies the new interval at once. The floor of 10 ms keeps a zero
    // or negative setting from firing the ping without pause.
    ping_timer_.start(std::max(settings_.ping_interval_ms, 10));
    // Lifting the cap lets everything waiting go at once.
    if (settings_.rate_bytes_per_second <= 0)
        pace();
}

void DevRelayBroker::add_fault(const DevRelaySocketFault &fault)
{
    faults_.append(fault);
}

void DevRelayBroker::accept(QWebSocket *ws, const QString &authority, QAbstractSocket *connection)
{
    auto *socket = new Socket;
    socket->ws = ws;
    socket->connection = connection;
    socket->authority = authority;
    sockets_.insert(ws, socket);
    // Headers outside this set are recorded by name alone, so the upgrade record does not carry
    // values such as cookies.
    static const QSet<QByteArray> handshake { "host", "upgrade", "connection", "sec-websocket-version",
        "sec-websocket-extensions", "sec-websocket-protocol" };
    const QNetworkRequest request = ws->request();
    QJsonArray headers;
    for (const QByteArray &name : request.rawHeaderList()) {
        const QByteArray lower = name.toLower();
        QJsonObject header { { QStringLiteral("name"), QString::fromLatin1(lower) } };
        if (handshake.contains(lower))
            header.insert(QStringLiteral("value"), QString::fromLatin1(request.rawHeader(name)));
        headers.append(header);
    }
    // The index is remembered because the role is unknown until the first message arrives; route()
    // fills it in then.
    socket->upgrade = upgrades_.size();
    upgrades_.append(QJsonObject { { QStringLiteral("authority"), authority },
        { QStringLiteral("path"), request.url().path() },
        { QStringLiteral("query"), request.url().hasQuery() },
        { QStringLiteral("role"), QString() }, { QStringLiteral("headers"), headers } });
    // Both message handlers flush after they return, when no code below them still holds a socket
    // or stream that the flush could change. A closing socket's messages are read and dropped.
    connect(ws, &QWebSocket::textMessageReceived, this, [this, socket](const QString &text) {
        if (socket->closing)
            return;
        on_text(socket, text);
        flush_owed();
    });
    connect(ws, &QWebSocket::binaryMessageReceived, this, [this, socket](const QByteArray &data) {
        if (socket->closing)
            return;
        on_binary(socket, data);
        flush_owed();
    });
    connect(ws, &QWebSocket::bytesWritten, this,
        [this, socket](qint64 bytes) { on_written(socket, bytes); });
    connect(ws, &QWebSocket::pong, this, [this, socket](quint64, const QByteArray &) {
        note(socket->transfer_id, QStringLiteral("pong"));
    });
    connect(ws, &QWebSocket::disconnected, this, [this, socket] { on_closed(socket); });
}

void DevRelayBroker::note(const QString &transfer_id, const QString &line)
{
    log_.append({ transfer_id, QJsonObject { { QStringLiteral("event"), line } } });
}

// Sends one control message and applies the faults tied to it. Faults that alter the content come
// first, then a socket fault that may swallow the message, then delivery, and last the faults that
// add something after it. Any role other than sender counts as the receiver side here.
void DevRelayBroker::send_text(Socket *socket, const QJsonObject &message)
{
    const QString kind = text_of(message, "status");
    const QString side = socket->role == Socket::Role::sender ? QStringLiteral("sender")
                                                              : QStringLiteral("receiver");
    const QString &id = socket->transfer_id;
    const Stream *stream = streams_.value(id);
    QJsonObject out = message;
    if (kind == QLatin1String("resume_meta") && take_fault(side, id, QStringLiteral("wrong_tag"), kind)) {
        QString tag = text_of(out, "checkpoint_tag");
        // Changes the first character alone, so the tag keeps its length and passes a check of its
        // form while no longer matching.
        if (!tag.isEmpty())
            tag[0] = tag[0] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
        out.insert(QStringLiteral("checkpoint_tag"), tag);
    }
    if (kind == QLatin1String("resume_meta") && stream
        && take_fault(side, id, QStringLiteral("resume_ahead"), kind)) {
        // One frame (or 1 MiB of a plain file) past the point the receiver holds.
        const std::int64_t offset = out.value(QLatin1String("staked_offset")).toInteger();
        // For a file of 3000000 bytes staked at 2097152, the 902848 bytes left are less than a
        // frame, so the answer says 3000000 and the frame index goes from 2 to 3. At the very end
        // of the file it points one byte past it.
        out.insert(QStringLiteral("staked_offset"),
            static_cast<qint64>(offset + std::min(kFrameBytes, std::max<std::int64_t>(stream->size - offset, 1))));
        if (stream->encrypted)
            out.insert(QStringLiteral("encrypted_next_frame_index"),
                out.value(QLatin1String("encrypted_next_frame_index")).toInteger() + 1);
    }
    if (out.contains(QLatin1String("receive_flow_control"))) {
        if (const auto fault = take_fault(side, id, QStringLiteral("bad_grant"), kind)) {
            // The fault makes one of three bad grants: the window as a JSON number instead of a
            // decimal string, an extra member when no text is given, or the given text as the
            // window.
            QJsonObject grant = out.value(QLatin1String("receive_flow_control")).toObject();
            if (fault->window_as_number)
                grant.insert(QStringLiteral("window_bytes"), grant.value(QLatin1String("window_bytes")).toString().toLongLong());
            else if (fault->window_text.isEmpty())
                grant.insert(QStringLiteral("unexpected"), true);
            else
                grant.insert(QStringLiteral("window_bytes"), fault->window_text);
            out.insert(QStringLiteral("receive_flow_control"), grant);
        }
    }
    if (kind == QLatin1String("ready") && take_fault(side, id, QStringLiteral("oversize_text"), kind)) {
        // The same answer padded to one UTF-16 unit past what a receiver must read.
        out.insert(QStringLiteral("pad"), QString());
        // Measured with the empty member already in place, so the padding brings the JSON to
        // 0x8001 = 32769 bytes: an answer of 300 bytes gets 32469 characters.
        const qsizetype bare = QJsonDocument(out).toJson(QJsonDocument::Compact).size();
        out.insert(QStringLiteral("pad"), QString(0x8001 - bare, QLatin1Char('x')));
    }
    const QByteArray text = QJsonDocument(out).toJson(QJsonDocument::Compact);
    // The wire position of -1 keeps faults set to a byte from firing here; those belong to the
    // data path. When a fault ends the connection, the message is logged but not delivered.
    if (fault_fires(socket, kind, -1)) {
        log_.append({ id, QJsonObject { { QStringLiteral("out"), loggable(text) },
                              { QStringLiteral("side"), side } } });
        return;
    }
    deliver_text(socket, text);
    if (kind == QLatin1String("ready")) {
        if (take_fault(side, id, QStringLiteral("repeat_ready"), kind))
            deliver_text(socket, text);
        if (take_fault(side, id, QStringLiteral("change_ready"), kind)) {
            QJsonObject changed = out;
            changed.insert(QStringLiteral("file_size"), out.value(QLatin1String("file_size")).toInteger() + 1);
            deliver_text(socket, QJsonDocument(changed).toJson(QJsonDocument::Compact));
        }
    }
    // Puts 44 bytes of binary right behind the answer, before the stream has any data to send.
    // They count in the socket's binary bytes but not in the stream's forwarded total.
    if ((kind == QLatin1String("ready") || kind == QLatin1String("resume_meta"))
        && take_fault(side, id, QStringLiteral("early_binary"), kind))
        send_binary(socket, QByteArray(kFrameOverhead + 16, '\x5a'));
    if (take_fault(side, id, QStringLiteral("malformed_text"), kind)) {
        const QByteArray broken = R"({"status":)";
        deliver_text(socket, broken);
    }
}

// Logs and writes one text message as it is, unless the socket is held.
void DevRelayBroker::deliver_text(Socket *socket, const QByteArray &text)
{
    log_.append({ socket->transfer_id,
        QJsonObject { { QStringLiteral("out"), loggable(text) },
            { QStringLiteral("side"),
                socket->role == Socket::Role::sender ? QStringLiteral("sender")
                                                     : QStringLiteral("receiver") } } });
    // The hold is checked before the rate cap: a held message joins the paced queue, if one is
    // needed, after release().
    if (socket->held) {
        socket->held_out.append({ false, text });
        return;
    }
    // A control message never overtakes data still waiting under the rate cap.
    if (!socket->paced_out.empty()) {
        socket->paced_out.push_back({ false, text });
        return;
    }
    write_text(socket, text);
}

void DevRelayBroker::write_text(Socket *socket, const QByteArray &text)
{
    if (socket->closing)
        return;
    // A text is entered with a payload of 0. Its bytes have to be counted so that the positions of
    // later messages stay right, but writing it acknowledges no file data.
    socket->queued_total += wire_size(text.size(), socket->ws->outgoingFrameSize());
    socket->in_flight.push_back({ socket->queued_total, 0 });
    socket->ws->sendTextMessage(QString::fromUtf8(text));
}

// Counts the bytes, then hands them on. release() calls pass_binary() directly, so a message that
// was held is not counted a second time.
void DevRelayBroker::send_binary(Socket *socket, const QByteArray &data)
{
    socket->binary_bytes += data.size();
    pass_binary(socket, data);
}

void DevRelayBroker::pass_binary(Socket *socket, const QByteArray &data)
{
    if (socket->held) {
        socket->held_out.append({ true, data });
        return;
    }
    // A message waits when others are already waiting, even if there is budget, because going
    // ahead would change the order. Only the receiver's side is paced.
    if (settings_.rate_bytes_per_second > 0 && socket->role == Socket::Role::receiver
        && (!socket->paced_out.empty() || socket->pace_budget <= 0)) {
        if (socket->paced_out.empty() && !pace_timer_.isActive()) {
            // The clock is read when the queue starts to fill, so the idle time before it earns no
            // budget.
            paced_at_ms_ = pace_clock_.elapsed();
            pace_timer_.start();
        }
        socket->paced_out.push_back({ true, data });
        return;
    }
    if (settings_.rate_bytes_per_second > 0 && socket->role == Socket::Role::receiver)
        socket->pace_budget -= data.size();
    write_binary(socket, data);
}

void DevRelayBroker::write_binary(Socket *socket, const QByteArray &data)
{
    if (socket->closing)
        return;
    socket->queued_total += wire_size(data.size(), socket->ws->outgoingFrameSize());
    socket->in_flight.push_back({ socket->queued_total, data.size() });
    socket->ws->sendBinaryMessage(data);
    // One entry per socket is enough, since a flush writes everything queued on it.
    if (!flush_owed_.contains(socket->ws))
        flush_owed_.append(socket->ws);
}

// What a handler queued goes out when it returns, not when this thread is next idle: until then
// it would wait behind whatever the other sockets have to be read first. Only here, where no
// handler holds a socket or stream, since a flush reports written bytes (and a lost peer) at once.
void DevRelayBroker::flush_owed()
{
    // A flush can report written bytes, and that handler can forward more data and add sockets to
    // the list. The flag keeps a nested call out; the running loop picks up what was added.
    if (flushing_)
        return;
    flushing_ = true;
    while (!flush_owed_.isEmpty()) {
        // Taken off the list before its flush, so data written to the same socket meanwhile can
        // put it back. The guarded pointer covers a socket destroyed before its turn.
        const QPointer<QWebSocket> ws = flush_owed_.takeFirst();
        if (ws)
            ws->flush();
    }
    flushing_ = false;
}

// Runs on each tick and pays every waiting socket for the time passed, then sends what the budget
// allows. It also runs once when the cap is lifted; the budget is then ignored and the queues
// empty completely.
void DevRelayBroker::pace()
{
    const qint64 now_ms = pace_clock_.elapsed();
    // Reads and resets the last tick in one step, so no stretch of time is paid twice. A late tick
    // simply pays for the longer time.
    const qint64 elapsed_ms = std::max<qint64>(0, now_ms - std::exchange(paced_at_ms_, now_ms));
    const std::int64_t rate = settings_.rate_bytes_per_second;
    // An idle socket saves at most a twentieth of a second's worth, so it cannot burst.
    const qint64 saved_at_most = rate > 0 ? std::max<qint64>(1, rate / 20) : 0;
    bool waiting = false;
    for (Socket *socket : std::as_const(sockets_)) {
        if (socket->paced_out.empty())
            continue;
        if (rate <= 0) {
            socket->pace_budget = 0;
        } else {
            // At 1000000 bytes a second, a tick of 10 ms adds 10000 bytes and at most 50000 can be
            // saved. Sending a full frame of 1048604 with a budget of 10000 leaves -1038604, so
            // the next data waits 104 ticks, a little over a second.
            socket->pace_budget = std::min(saved_at_most,
                socket->pace_budget + elapsed_ms * rate / 1000);
        }
        // A message may overdraw the budget; the next waits until it is paid back.
        while (!socket->paced_out.empty() && (rate <= 0 || socket->pace_budget > 0)) {
            auto [binary, bytes] = std::move(socket->paced_out.front());
            socket->paced_out.pop_front();
            if (binary) {
                socket->pace_budget -= bytes.size();
                write_binary(socket, bytes);
            } else {
                write_text(socket, bytes);
            }
        }
        // Control messages behind the last data go out with it.
        while (!socket->paced_out.empty() && !socket->paced_out.front().first) {
            write_text(socket, socket->paced_out.front().second);
            socket->paced_out.pop_front();
        }
        waiting = waiting || !socket->paced_out.empty();
    }
    if (!waiting)
        pace_timer_.stop();
}

// Turns bytes written into finished messages. For a receiver without a window this takes the place
// of acknowledgements, so finished data can free credit for the sender and let buffered messages
// go.
void DevRelayBroker::on_written(Socket *socket, qint64 bytes)
{
    socket->written_total += bytes;
    bool moved = false;
    // A message counts when its last byte is out. With messages ending at 102 and 302, 250 bytes
    // written finish the first and leave the second in the list.
    while (!socket->in_flight.empty() && socket->in_flight.front().first <= socket->written_total) {
        socket->written_payload += socket->in_flight.front().second;
        moved = moved || socket->in_flight.front().second > 0;
        socket->in_flight.pop_front();
    }
    if (!moved || socket->role != Socket::Role::receiver)
        return;
    Stream *stream = streams_.value(socket->transfer_id);
    // With a window, only the receiver's own acknowledgements move the stream. The comparison with
    // the stream's receiver leaves out a socket that has already been replaced.
    if (stream && stream->receiver == socket && stream->window == 0) {
        grant_credit(*stream, false);
        finish_stream_data(*stream);
    }
}

// Closes a socket with a code and reason after detaching it from its stream. The pointer is
// cleared before the close, so when on_closed() runs for this socket it finds nothing attached and
// does not drop the leg a second time.
void DevRelayBroker::refuse(Socket *socket, int code, const QString &reason)
{
    note(socket->transfer_id, QStringLiteral("close %1 %2").arg(code).arg(reason));
    Stream *stream = streams_.value(socket->transfer_id);
    // A socket refused during its hello may already carry the transfer's id without being
    // attached. In that case the stream and the sockets it has are left alone.
    bool attached = false;
    if (stream) {
        attached = stream->sender == socket || stream->receiver == socket;
        if (stream->sender == socket)
            stream->sender = nullptr;
        if (stream->receiver == socket)
            stream->receiver = nullptr;
    }
    socket->role = Socket::Role::unrouted;
    socket->ws->close(static_cast<QWebSocketProtocol::CloseCode>(code), reason);
    if (attached)
        side_lost(*stream, false);
}

// The bytes stay in the kernel and then in the peer's own queue, as behind a link that stopped
// moving. Triggered at a message the broker sends, no frame is half read, so Qt's wait for the
// rest of a frame never runs out meanwhile. The socket's signals wait too, its close included.
void DevRelayBroker::stop_reading(Socket *socket)
{
    QAbstractSocket *tcp = socket->connection;
    if (!tcp || socket->stalled)
        return;
    socket->stalled = true;
    // With the read buffer limited to 64 KiB and its signals silent, Qt stops taking data in, and
    // further bytes pile up in the kernel and then at the peer.
    tcp->setReadBufferSize(65536);
    tcp->blockSignals(true);
}

// The closing handshake as a server makes it: the close frame goes out, and the connection ends
// once the peer has answered it, or after a grace period. Qt's own close ends the connection at
// once, and a peer still sending then meets a reset, which can reach it ahead of the close frame
// and take the frame's code and reason with it. Until the end, what the peer still sends is read
// and dropped, and nothing more goes out to it.
void DevRelayBroker::close_after_handshake(Socket *socket, int code, const QString &reason)
{
    QAbstractSocket *tcp = socket->connection;
    // The plain close is used when there is no TCP connection to write to, when the socket is
    // stalled and the peer's answer would not be read, and when a closing handshake is already
    // under way.
    if (!tcp || socket->stalled || socket->closing) {
        socket->ws->close(static_cast<QWebSocketProtocol::CloseCode>(code), reason);
        return;
    }
    socket->closing = true;
    // A control frame carries at most 125 bytes: the code and up to 123 of the reason.
    const QByteArray text = reason.toUtf8().left(123);
    QByteArray frame;
    frame.append(char(0x88)); // final, close; a server's frames are not masked
    // The length byte covers the two code bytes and the reason. Code 1008 with the reason "bye"
    // gives the bytes 0x88, 5, 0x03, 0xF0 and then the three letters. Staying within 125 also
    // means no extended length field is needed.
    frame.append(char(2 + text.size()));
    frame.append(char((code >> 8) & 0xff));
    frame.append(char(code & 0xff));
    frame.append(text);
    tcp->write(frame);
    const QPointer<QWebSocket> ws = socket->ws;
    // The grace period is two seconds. The guarded pointer makes the timer do nothing if the peer
    // answered and the WebSocket object is gone.
    QTimer::singleShot(2000, this, [ws] {
        if (ws)
            ws->abort();
    });
}

void DevRelayBroker::resume_reading(Socket *socket)
{
    QAbstractSocket *tcp = socket->connection;
    socket->stalled = false;
    if (!tcp)
        return;
    tcp->blockSignals(false);
    // A size of 0 means no limit, which is Qt's default for a socket.
    tcp->setReadBufferSize(0);
    // What arrived meanwhile was never announced.
    QTimer::singleShot(0, tcp, [tcp] { Q_EMIT tcp->readyRead(); });
}

// Runs when a connection has ended, whichever side ended it. It takes the socket out of sockets_,
// logs what the attempt carried, detaches it from its stream and lets side_lost() decide what
// happens to the other side.
void DevRelayBroker::on_closed(Socket *socket)
{
    sockets_.remove(socket->ws);
    // The binary bytes this socket attempt carried, received from a sender or sent to a receiver.
    if (!socket->attempt_side.isEmpty()) {
        log_.append({ socket->transfer_id,
            QJsonObject { { QStringLiteral("attempt_side"), socket->attempt_side },
                { QStringLiteral("binary_bytes"), static_cast<qint64>(socket->binary_bytes) } } });
    }
    Stream *stream = streams_.value(socket->transfer_id);
    if (stream) {
        const bool was_sender = stream->sender == socket;
        const bool was_receiver = stream->receiver == socket;
        if (was_sender)
            stream->sender = nullptr;
        if (was_receiver)
            stream->receiver = nullptr;
        // The pointers are cleared before this call, so side_lost() sees only the side that is
        // left. A socket that was replaced or refused earlier matches neither pointer and changes
        // nothing.
        if (was_sender || was_receiver)
            side_lost(*stream, was_sender);
    }
    socket->role = Socket::Role::unrouted;
    socket->transfer_id.clear();
    socket->ws->deleteLater();
    // Callers up the stack may still hold the socket (an abort reports at once).
    closed_.push_back(socket);
    // Deletion waits for the event loop. When several sockets close in one turn, the first of
    // these calls deletes them all and the others find the list empty.
    QMetaObject::invokeMethod(
        this, [this] { qDeleteAll(std::exchange(closed_, {})); }, Qt::QueuedConnection);
}

// One side went away: while the stream is under way, the other side is told to come back and
// both restart from R. Once "EOF" went out the receiver holds every byte, so a sender leaving
// then changes nothing; a receiver leaving before it confirmed that end needs the leg again,
// and its sender must come back for it.
void DevRelayBroker::side_lost(Stream &stream, bool sender_side)
{
    if (!stream.leg_started || (stream.eof_sent && sender_side))
        return;
    // Cleared before the other socket is closed. Closing it can report back through on_closed()
    // into this method, which then returns at the check above.
    stream.leg_started = false;
    stream.buffer.clear();
    // The sender's next leg reaches the end again and hears so again.
    stream.pending_close_sent = false;
    note(stream.transfer_id, QStringLiteral("leg_dropped"));
    for (Socket *other : { stream.sender, stream.receiver }) {
        if (!other)
            continue;
        other->go = false;
        // Unrouted before the close, so no further ping goes to it and a message still arriving
        // from it is not taken as data of the leg.
        other->role = Socket::Role::unrouted;
        other->ws->close(QWebSocketProtocol::CloseCodeNormal, kClaimPending);
    }
    stream.sender = nullptr;
    stream.receiver = nullptr;
    on_event_(stream.transfer_id, QStringLiteral("stopped"));
}

// Takes every text message, from the first one on. It is logged before it is checked, so a message
// that gets the socket refused is on record too.
void DevRelayBroker::on_text(Socket *socket, const QString &text)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    // The first message names the transfer: its line is filed once routing has read it.
    const qsizetype line = log_.size();
    log_.append({ socket->transfer_id, QJsonObject { { QStringLiteral("in"), loggable(text.toUtf8()) } } });
    // Runs on every way out of the method. By then routing has set the socket's transfer id and
    // role, which the log line could not know when it was added.
    const auto file_line = qScopeGuard([this, socket, line] {
        if (line < log_.size()) {
            log_[line].first = socket->transfer_id;
            log_[line].second.insert(QStringLiteral("side"),
                socket->role == Socket::Role::sender ? QStringLiteral("sender")
                                                     : QStringLiteral("receiver"));
        }
    });
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        refuse(socket, 1008,
            socket->role == Socket::Role::unrouted ? QStringLiteral("Invalid relay handshake")
                                                   : QStringLiteral("Invalid relay message"));
        return;
    }
    const QJsonObject message = document.object();
    // Answered for any role and before routing, so a pong neither counts as a handshake nor as an
    // invalid message from a sender.
    if (text_of(message, "vfws_opt_code") == QLatin1String("__vf_pong__")) {
        note(socket->transfer_id, QStringLiteral("pong"));
        return;
    }
    switch (socket->role) {
    case Socket::Role::unrouted:
        route(socket, message);
        return;
    case Socket::Role::receiver: {
        Stream *stream = streams_.value(socket->transfer_id);
        // A message from a socket that is no longer the stream's receiver is ignored rather than
        // refused, since the stream has moved on without it.
        if (stream && stream->receiver == socket)
            receiver_message(socket, *stream, message);
        return;
    }
    case Socket::Role::sender:
    case Socket::Role::metadata:
        // After its hello a sender speaks in binary messages and pongs, and a metadata socket has
        // nothing more to say.
        refuse(socket, 1008, QStringLiteral("Invalid relay message"));
        return;
    }
}

void DevRelayBroker::route(Socket *socket, const QJsonObject &message)
{
    const QString role = text_of(message, "role");
    const QString action = text_of(message, "action");
    const bool resume = action == QLatin1String("resume");
    if (action != QLatin1String("init") && !resume) {
        refuse(socket, 1008, QStringLiteral("Invalid relay handshake"));
        return;
    }
    const bool metadata_only = role == QLatin1String("download")
        && message.value(QLatin1String("file_meta_only")).toBool();
    if (socket->upgrade >= 0 && socket->upgrade < upgrades_.size()) {
        QJsonObject record = upgrades_.at(socket->upgrade).toObject();
        // The role is text from the peer and may be anything, so at most 16 characters of it are
        // kept.
        record.insert(QStringLiteral("role"), metadata_only ? QStringLiteral("metadata") : role.left(16));
        upgrades_.replace(socket->upgrade, record);
    }
    if (role == QLatin1String("upload"))
        sender_hello(socket, message, resume);
    else if (role == QLatin1String("download") && message.value(QLatin1String("file_meta_only")).toBool())
        metadata_hello(socket, message);
    else if (role == QLatin1String("download"))
        receiver_hello(socket, message, resume);
    else
        refuse(socket, 1008, QStringLiteral("Invalid relay handshake"));
}

// Builds the answer that tells a side where to restart: R as it stands now. The attempt id, frame
// index and tag are added for an encrypted stream alone, as a plain file has no frames to name.
QJsonObject DevRelayBroker::resume_meta(const Stream &stream, bool sender_side) const
{
    QJsonObject meta { { QStringLiteral("status"), QStringLiteral("resume_meta") },
        { QStringLiteral("transfer_id"), stream.transfer_id },
        { QStringLiteral("staked_offset"), static_cast<qint64>(stream.r_offset) },
        { QStringLiteral("encrypted_staked_chunk_index"), static_cast<qint64>(stream.r_chunk) } };
    if (stream.encrypted) {
        meta.insert(QStringLiteral("encryption_profile"), QStringLiteral("fixed-v1"));
        meta.insert(QStringLiteral("encryption_attempt_id"), stream.attempt_id);
        meta.insert(QStringLiteral("encrypted_next_frame_index"), static_cast<qint64>(stream.r_frame));
        meta.insert(QStringLiteral("checkpoint_tag"), stream.r_tag);
    }
    // The sender starts the leg without credit; what it may send comes in separate grants from
    // grant_credit().
    if (sender_side)
        meta.insert(QStringLiteral("fc_grant"), 0);
    return meta;
}

// Grants a window for the coming leg and makes the stream expect acknowledgements under a new
// epoch. The window is sent as a decimal string, the same form the receiver has to use in its
// offer.
QJsonObject DevRelayBroker::new_grant(Stream &stream, std::int64_t offered)
{
    QString epoch;
    // Draws again until the epoch is one this stream has not used, including those restored from
    // kept state.
    do {
        epoch = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    } while (stream.epochs.contains(epoch));
    // The fault repeats the previous epoch on purpose, which needs an earlier one to exist.
    if (!stream.epochs_log.isEmpty()
        && take_fault(QStringLiteral("receiver"), stream.transfer_id, QStringLiteral("reuse_epoch")))
        epoch = stream.epochs_log.last().toString();
    stream.epochs.insert(epoch);
    stream.epochs_log.append(epoch);
    stream.epoch = epoch;
    stream.window = std::min(offered, kMaxGrantWindow);
    stream.first_ack = false;
    return { { QStringLiteral("protocol"), QStringLiteral("wire-v1") },
        { QStringLiteral("window_bytes"), QString::number(stream.window) },
        { QStringLiteral("epoch"), epoch } };
}

// Admits a sender. The session is checked first, then the auth code or the bundle grant, then the
// encryption profile, and the socket is attached after all of that has passed. A fresh transfer is
// answered with "ok" and a link; one that has already run gets resume_meta, and a finished one
// gets "close".
void DevRelayBroker::sender_hello(Socket *socket, const QJsonObject &message, bool resume)
{
    const QString transfer_id = text_of(message, "transfer_id");
    const QString token = text_of(message, "relay_session_token");
    // Set before the checks, so a refusal is logged under the transfer it was meant for.
    socket->transfer_id = transfer_id;
    const DevRelaySessionView view = lookup_(transfer_id, token, now_());
    const auto size = integer_of(message, "file_size");
    // An unknown transfer and a wrong token get the same answer. A token that was right but has
    // expired is told apart further down, after the check for cancellation.
    if (!view.exists || (!view.token_valid && !view.token_expired)) {
        refuse(socket, 1008, QStringLiteral("Invalid relay session token"));
        return;
    }
    if (view.cancelled) {
        refuse(socket, 1008, QStringLiteral("Transfer cancelled"));
        return;
    }
    if (view.token_expired) {
        refuse(socket, 1008, QStringLiteral("Relay session token expired"));
        return;
    }
    // A size that is missing or not an integer fails here as well as one that differs from the
    // session's.
    if (!size || *size != view.file_size) {
        refuse(socket, 1008, QStringLiteral("Invalid relay handshake"));
        return;
    }
    if (take_fault(QStringLiteral("sender"), transfer_id, QStringLiteral("pass_in_use"), QStringLiteral("init"))) {
        refuse(socket, 1008, QStringLiteral("Dero zaru is already in use"));
        return;
    }
    if (take_fault(QStringLiteral("sender"), transfer_id, QStringLiteral("expire"), QStringLiteral("init"))) {
        refuse(socket, 1008, QStringLiteral("Relay session token expired"));
        return;
    }
    if (!view.fp_auth_code.isEmpty()) {
        if (text_of(message, "fp_auth_code") != view.fp_auth_code || view.code_released) {
            refuse(socket, 1008, QStringLiteral("Invalid dero zaru authorization"));
            return;
        }
        if (view.code_in_use_elsewhere) {
            refuse(socket, 1008, QStringLiteral("Dero zaru is already in use"));
            return;
        }
    }
    const bool child = !view.bundle_id.isEmpty();
    // A child's bundle holds its auth code; the child proves itself with its uploader grant.
    if (child
        && (text_of(message, "bundle_id") != view.bundle_id
            || text_of(message, "bundle_child_id") != transfer_id
            || !capability_matches(message, "bundle_uploader_grant", view.uploader_grant_hash))) {
        refuse(socket, 1008, kBadCapability);
        return;
    }
    const bool encrypted = message.value(QLatin1String("using_client_encryption")).toBool();
    const QString attempt = text_of(message, "encryption_attempt_id");
    const QString tag = text_of(message, "checkpoint_tag");
    // A single file's attempt id is 22 characters; a child's first attempt uses its child id.
    if (encrypted
        && (text_of(message, "encryption_profile") != QLatin1String("fixed-v1")
            || integer_of(message, "encryption_size_offset") != 28 || !attempt_id_is_valid(attempt)
            || (!child && attempt.size() != 22) || tag.size() != 43)) {
        refuse(socket, 1008, QStringLiteral("Invalid relay handshake"));
        return;
    }

    // For a child this also refreshes the bundle's id and limit on a stream that exists already,
    // for example because its receiver came first.
    Stream *slot = child ? child_stream(transfer_id, view) : streams_.value(transfer_id);
    if (!slot) {
        slot = new Stream;
        streams_.insert(transfer_id, slot);
        slot->transfer_id = transfer_id;
        slot->size = view.file_size;
        slot->name = view.file_name;
        slot->bundle_id = view.bundle_id;
        slot->max_streams = view.bundle_max_streams;
        // The channel token is what a share link carries. It is registered in channels_, where a
        // receiver's init or a metadata request finds the stream by it.
        slot->channel_token = random_token(24);
        slot->channel_expires_at = now_() + settings_.channel_lifetime;
        channels_.insert(slot->channel_token, transfer_id);
    }
    // Here the receiver came before the sender and its cursor already carries the attempt id. The
    // sender has to use that same id, or the two sides would disagree about what a staked point
    // refers to.
    if (!slot->sender_seen && child && slot->receiver_claimed && slot->encrypted
        && (!encrypted || slot->attempt_id != attempt)) {
        refuse(socket, 1008, QStringLiteral("Invalid relay handshake"));
        return;
    }
    // The first sender fixes the stream's encryption and attempt id; later ones are held to them
    // below, since a restart at R makes sense only within the same attempt.
    if (!slot->sender_seen) {
        slot->sender_seen = true;
        slot->encrypted = encrypted;
        slot->attempt_id = attempt;
        slot->first_tag = tag;
        // The sender's first tag belongs to the start of the file. If a receiver has already moved
        // R, the tag that came with that point stays.
        if (slot->r_offset == 0 && slot->r_frame == 0)
            slot->r_tag = tag;
    } else if (slot->encrypted != encrypted || (encrypted && slot->attempt_id != attempt)) {
        refuse(socket, 1008, QStringLiteral("Invalid relay handshake"));
        return;
    }
    Stream &stream = *slot;
    if (child && !admit_bundle_child(socket, stream, true))
        return;
    if (stream.sender && stream.sender != socket) {
        Socket *older = stream.sender;
        // Cleared before the close, so the older socket's end is not taken for the loss of the new
        // sender.
        stream.sender = nullptr;
        older->role = Socket::Role::unrouted;
        older->ws->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("Replaced"));
        // A sender back before its old socket's end was seen has still left the leg.
        side_lost(stream, true);
    }
    socket->role = Socket::Role::sender;
    socket->attempt_side = QStringLiteral("sender");
    socket->client_kind = text_of(message, "client_kind");
    socket->durable = message.value(QLatin1String("durable_restart_resume")).toBool();
    stream.sender = socket;

    if (stream.complete) {
        send_text(socket, { { QStringLiteral("status"), QStringLiteral("close") } });
        return;
    }
    // A sender that says init on a stream that has already run is answered like a resume, because
    // the receiver may hold part of the file.
    if (resume || stream.ever_started) {
        // Restarting at the receiver's cursor needs that cursor first.
        if (settings_.resume_at_receiver_cursor && !(stream.receiver && stream.receiver->resumed)) {
            // No answer goes out now. receiver_hello() finds this flag once the receiver's resume
            // has set R, and answers then.
            socket->awaiting_answer = true;
            note(transfer_id, QStringLiteral("sender_resume_waits_for_receiver"));
            return;
        }
        answer_sender_resume(socket, stream);
        return;
    }
    QJsonObject ok { { QStringLiteral("status"), QStringLiteral("ok") },
        { QStringLiteral("direct_url"), direct_url_of(socket->authority, stream.channel_token) },
        { QStringLiteral("transfer_url"),
            QStringLiteral("ws://%1/relay/%2").arg(socket->authority, transfer_id) },
        { QStringLiteral("fc_grant"), 0 },
        { QStringLiteral("expires_at"), static_cast<qint64>(stream.channel_expires_at) } };
    if (stream.receiver) {
        ok.insert(QStringLiteral("peer_client_kind"), stream.receiver->client_kind);
        ok.insert(QStringLiteral("peer_durable_restart_resume"), stream.receiver->durable);
    }
    send_text(socket, ok);
    maybe_start(stream);
}

// A sender back on the stream restarts exactly where the receiver will.
void DevRelayBroker::answer_sender_resume(Socket *socket, Stream &stream)
{
    // From here the sender's side of the leg counts from R: its next message has to be the one at
    // R, and received and granted start at zero again.
    socket->awaiting_answer = false;
    stream.resumes.append(QJsonObject { { QStringLiteral("side"), QStringLiteral("sender") },
        { QStringLiteral("offset"), static_cast<qint64>(stream.r_offset) },
        { QStringLiteral("frame"), static_cast<qint64>(stream.r_frame) } });
    // A child's sender waits again for its receiver and hears "start" once it is back.
    socket->go = stream.bundle_id.isEmpty();
    // Old credit does not carry over. It was counted from the start of the previous leg and would
    // let the sender run past the window.
    stream.granted = 0;
    stream.received = 0;
    stream.next_frame = stream.r_frame;
    stream.next_offset = stream.r_offset;
    QJsonObject answer = resume_meta(stream, true);
    if (take_fault(QStringLiteral("sender"), stream.transfer_id, QStringLiteral("new_direct_url"),
            QStringLiteral("resume_meta"))) {
        // The transfer moves to the listener the sender came back on, under a new channel token:
        // only a link the sender publishes again leads a receiver there.
        channels_.remove(stream.channel_token);
        stream.channel_token = random_token(24);
        channels_.insert(stream.channel_token, stream.transfer_id);
        answer.insert(QStringLiteral("direct_url"), direct_url_of(socket->authority, stream.channel_token));
    }
    send_text(socket, answer);
    maybe_start(stream);
}

// Admits a receiver. The stream is found in one of three ways: a bundle's child by its capability,
// a resume by transfer id, and a first visit by the channel token of the link. A resume also
// settles R for the next leg. The stream's leg counters are reset after the last check, so a
// refused receiver does not disturb them.
void DevRelayBroker::receiver_hello(Socket *socket, const QJsonObject &message, bool resume)
{
    Stream *found = nullptr;
    const bool child = !text_of(message, "bundle_id").isEmpty();
    if (child) {
        // A child's receiver is bound by its capability rather than by a channel token.
        const QString transfer_id = text_of(message, "transfer_id");
        socket->transfer_id = transfer_id;
        // Looked up without a session token, because a child's receiver has none; the bundle id
        // and capability prove its claim instead.
        const DevRelaySessionView view = lookup_(transfer_id, QString(), now_());
        if (!view.exists || view.bundle_id != text_of(message, "bundle_id")
            || text_of(message, "bundle_child_id") != transfer_id
            || !capability_matches(message, "bundle_receiver_capability", view.receiver_capability_hash)) {
            refuse(socket, 1008, kBadCapability);
            return;
        }
        if (view.cancelled) {
            refuse(socket, 1008, QStringLiteral("Transfer cancelled"));
            return;
        }
        found = child_stream(transfer_id, view);
        if (!found) {
            found = new Stream;
            streams_.insert(transfer_id, found);
            found->transfer_id = transfer_id;
            found->size = view.file_size;
            found->name = view.file_name;
            found->bundle_id = view.bundle_id;
            found->max_streams = view.bundle_max_streams;
            found->encrypted = text_of(message, "encryption_profile") == QLatin1String("fixed-v1");
            // A receiver may come before the child's sender: its points at 0 carry the attempt id
            // both derive from the child, which the sender's hello then has to match.
            if (found->encrypted && attempt_id_is_valid(text_of(message, "encryption_attempt_id")))
                found->attempt_id = text_of(message, "encryption_attempt_id");
            found->channel_token = random_token(24);
            found->channel_expires_at = now_() + settings_.channel_lifetime;
            channels_.insert(found->channel_token, transfer_id);
        }
    } else if (resume) {
        found = streams_.value(text_of(message, "transfer_id"));
        // A resume needs a stream that some receiver has claimed before. Kept state restores that
        // mark, so it still works after a restart of the service.
        if (!found || !found->receiver_claimed) {
            refuse(socket, 1008, QStringLiteral("Invalid relay handshake"));
            return;
        }
    } else {
        const QString transfer_id = channels_.value(text_of(message, "token"));
        found = streams_.value(transfer_id);
        if (!found) {
            refuse(socket, 1001, QStringLiteral("Unknown token"));
            return;
        }
    }
    Stream &stream = *found;
    socket->transfer_id = stream.transfer_id;
    const bool expire_now = !resume
        && take_fault(QStringLiteral("receiver"), stream.transfer_id, QStringLiteral("expire"),
            QStringLiteral("init"));
    // Expiry applies to a first visit, and only while the sender has not sent a single byte. Once
    // data has come in, a late init is still let through.
    if (!resume && (expire_now || now_() >= stream.channel_expires_at) && stream.sender_wire_total == 0) {
        refuse(socket, 1001, QStringLiteral("Transfer expired time reached with no data transmitted"));
        return;
    }
    if (!child && stream.receiver && stream.receiver != socket) {
        note(stream.transfer_id, QStringLiteral("receiver_busy"));
        // Closed directly, since this socket was not attached. The receiver already there keeps
        // the stream, and the newcomer is told to try again in 1000 ms.
        socket->ws->close(QWebSocketProtocol::CloseCodeNormal, kClaimBusy);
        return;
    }
    // An offered window, when present, must be well formed.
    std::int64_t offered = 0;
    if (message.contains(QLatin1String("receive_flow_control"))) {
        const QJsonObject offer = message.value(QLatin1String("receive_flow_control")).toObject();
        const auto window = broker_canonical_decimal(offer.value(QLatin1String("window_bytes")));
        // Accepts decimal strings from "2097152" to "8388608". Without an offer the window stays
        // 0, and bytes written to the receiver's socket stand for its acknowledgements.
        if (text_of(offer, "protocol") != QLatin1String("wire-v1") || !window
            || *window < kMinOfferWindow || *window > kMaxGrantWindow) {
            refuse(socket, 1008, QStringLiteral("Invalid relay handshake"));
            return;
        }
        offered = *window;
    }
    const std::int64_t end_frame = frame_count(stream.size);
    QJsonObject answer;
    if (resume) {
        const auto offset = integer_of(message, "staking_point");
        const auto frame = integer_of(message, "encrypted_next_frame_index");
        // A missing offset or frame compares unequal, so an incomplete cursor does not count as
        // the end. For an encrypted file of 1500000 bytes the end is offset 1500000 with frame 2.
        const bool cursor_at_end = offset == stream.size && (!stream.encrypted || frame == end_frame);
        if (stream.complete && !cursor_at_end) {
            refuse(socket, 1008, QStringLiteral("Transfer already completed"));
            return;
        }
        stream.resumes.append(QJsonObject { { QStringLiteral("side"), QStringLiteral("receiver") },
            { QStringLiteral("offset"), offset ? static_cast<qint64>(*offset) : -1 },
            { QStringLiteral("frame"), frame ? static_cast<qint64>(*frame) : -1 } });
        if (settings_.resume_at_receiver_cursor && !cursor_at_end) {
            // The cursor must be a frame boundary the stream has already reached.
            const QString tag = text_of(message, "checkpoint_tag");
            // An encrypted cursor must name a frame and its exact offset, such as frame 1 at
            // 1048576, and may not pass the furthest frame forwarded on any leg. A plain file has
            // no frames, so any offset up to the furthest one is accepted.
            const bool valid = offset && *offset >= 0
                && (stream.encrypted ? frame && frame_offset(stream.size, *frame) == *offset
                            && *frame <= stream.furthest_frame && tag.size() == 43
                            && text_of(message, "encryption_attempt_id") == stream.attempt_id
                                     : *offset <= stream.furthest_offset);
            if (!valid) {
                refuse(socket, 1008, QStringLiteral("Invalid staking point"));
                return;
            }
            // R can move either way here: back, when the receiver kept less than it staked, or
            // forward, when it holds more than its last staking point.
            stream.r_offset = *offset;
            stream.r_frame = stream.encrypted ? *frame : 0;
            stream.r_chunk = message.value(QLatin1String("encrypted_staked_chunk_index")).toInteger();
            stream.r_tag = stream.encrypted ? tag : QString();
        }
        if (cursor_at_end) {
            // The receiver placed the whole file: echo its own cursor and end the stream.
            stream.r_offset = stream.size;
            stream.r_frame = stream.encrypted ? end_frame : 0;
            stream.r_chunk = message.value(QLatin1String("encrypted_staked_chunk_index")).toInteger();
            stream.r_tag = text_of(message, "checkpoint_tag");
            // From now on frame_wire_total() gives 0 for this stream, so no data is asked for and
            // the receiver gets "EOF" right after its answer.
            stream.at_end = true;
        }
        answer = resume_meta(stream, false);
    } else {
        if (stream.complete) {
            refuse(socket, 1008, QStringLiteral("Transfer already completed"));
            return;
        }
        // A second first visit is allowed while R is still at the start, as nothing would be lost.
        // Once a point has been staked, the receiver has to resume instead.
        if (stream.receiver_claimed && (stream.r_offset > 0 || stream.r_frame > 0)) {
            refuse(socket, 1008, QStringLiteral("Transfer already claimed by a receiver"));
            return;
        }
        answer = { { QStringLiteral("status"), QStringLiteral("ready") },
            { QStringLiteral("file_name"), stream.name },
            { QStringLiteral("file_size"), static_cast<qint64>(stream.size) },
            { QStringLiteral("transfer_id"), stream.transfer_id },
            { QStringLiteral("transfer_url"),
                QStringLiteral("ws://%1/relay/%2").arg(socket->authority, stream.transfer_id) },
            { QStringLiteral("plan_entitlement"), QStringLiteral("Free") } };
        if (stream.sender) {
            answer.insert(QStringLiteral("peer_client_kind"), stream.sender->client_kind);
            answer.insert(QStringLiteral("peer_durable_restart_resume"), stream.sender->durable);
        }
    }
    if (child && !admit_bundle_child(socket, stream, false))
        return;
    if (child && stream.receiver && stream.receiver != socket) {
        // A child's newer socket takes the place of its older one; a stream under way restarts.
        Socket *older = std::exchange(stream.receiver, nullptr);
        older->role = Socket::Role::unrouted;
        older->ws->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("Replaced"));
        side_lost(stream, false);
    }
    stream.receiver_claimed = true;
    stream.receiver = socket;
    socket->role = Socket::Role::receiver;
    socket->attempt_side = QStringLiteral("receiver");
    socket->client_kind = text_of(message, "client_kind");
    socket->durable = message.value(QLatin1String("durable_restart_resume")).toBool();
    // A new leg from R.
    stream.base_offset = stream.r_offset;
    stream.base_frame = stream.r_frame;
    // The counters restart with the leg, matching a new receiver socket whose own count of written
    // payload also begins at 0.
    stream.forwarded = 0;
    stream.forwarded_frames = 0;
    stream.acknowledged = 0;
    stream.buffer.clear();
    // Bytes a re-cut still held were meant for the lost socket, not for this leg.
    stream.split_pending.clear();
    stream.eof_sent = false;
    // With no window and no epoch, an acknowledgement from the previous leg would be refused. A
    // new window is granted below if one was offered.
    stream.window = 0;
    stream.epoch.clear();
    if (offered > 0)
        answer.insert(QStringLiteral("receive_flow_control"), new_grant(stream, offered));
    send_text(socket, answer);
    if (resume) {
        // A resume counts as ready by itself, while a first visit has to send download_ready
        // before data may move.
        socket->go = true;
        socket->resumed = true;
        // Now that R is settled, the sender whose resume was waiting can be told the same point.
        if (stream.sender && stream.sender->awaiting_answer)
            answer_sender_resume(stream.sender, stream);
        if (stream.at_end || stream.complete) {
            stream.eof_sent = true;
            socket->eof_sent = true;
            send_text(socket, { { QStringLiteral("status"), QStringLiteral("EOF") } });
            return;
        }
        maybe_start(stream);
    }
}

DevRelayBroker::Stream *DevRelayBroker::child_stream(
    const QString &transfer_id, const DevRelaySessionView &view)
{
    Stream *stream = streams_.value(transfer_id);
    if (stream) {
        stream->bundle_id = view.bundle_id;
        stream->max_streams = view.bundle_max_streams;
    }
    return stream;
}

// Decides whether one more child of the bundle may attach on this side. With a limit of 2, a child
// is admitted while one other is attached and refused while two are. The stream itself is left out
// of the count, so a child replacing its own older socket does not use a second place.
bool DevRelayBroker::admit_bundle_child(Socket *socket, Stream &stream, bool sender_side)
{
    int attached = 0;
    for (const Stream *other : std::as_const(streams_)) {
        if (other != &stream && other->bundle_id == stream.bundle_id && !other->complete
            && (sender_side ? other->sender : other->receiver))
            ++attached;
    }
    int &peak = bundle_peaks_[stream.bundle_id
        + (sender_side ? QStringLiteral(" sender") : QStringLiteral(" receiver"))];
    // Recorded before the limit is tested, so a refused attempt shows too: a third child against a
    // limit of 2 gives a peak of 3.
    peak = std::max(peak, attached + 1);
    if (attached < stream.max_streams)
        return true;
    refuse(socket, 1008, QStringLiteral("Too many concurrent relay streams"));
    return false;
}

// Gives the name and size behind a link. The socket is not attached as the receiver, so asking
// neither claims the transfer nor blocks someone from receiving it.
void DevRelayBroker::metadata_hello(Socket *socket, const QJsonObject &message)
{
    Stream *stream = streams_.value(channels_.value(text_of(message, "token")));
    if (!stream) {
        refuse(socket, 1001, QStringLiteral("Unknown token"));
        return;
    }
    socket->role = Socket::Role::metadata;
    socket->transfer_id = stream->transfer_id;
    send_text(socket,
        { { QStringLiteral("status"), QStringLiteral("ok") },
            { QStringLiteral("file_name"), stream->name },
            { QStringLiteral("file_size"), static_cast<qint64>(stream->size) } });
}

void DevRelayBroker::receiver_message(Socket *socket, Stream &stream, const QJsonObject &message)
{
    // The object must hold this member alone; with anything beside it the message falls through
    // and is refused at the end.
    if (message.contains(QLatin1String("receive_flow_control")) && message.size() == 1) {
        acknowledge(socket, stream, message.value(QLatin1String("receive_flow_control")).toObject());
        return;
    }
    if (message.contains(QLatin1String("vfws_set_resume_meta")) && message.size() == 1) {
        staking_point(socket, stream, message.value(QLatin1String("vfws_set_resume_meta")).toObject());
        return;
    }
    const QString action = text_of(message, "action");
    if (action == QLatin1String("init") && message.value(QLatin1String("download_ready")).toBool()
        && !socket->download_ready) {
        socket->download_ready = true;
        socket->go = true;
        // An empty plain file has no message to forward, so "EOF" is sent here. An encrypted empty
        // file still has one frame to come and takes the normal way.
        if (stream.size == 0 && !stream.encrypted) {
            stream.eof_sent = true;
            socket->eof_sent = true;
            send_text(socket, { { QStringLiteral("status"), QStringLiteral("EOF") } });
        }
        maybe_start(stream);
        return;
    }
    // The receiver's confirmation is believed only after "EOF" went to this very socket, or when
    // the stream is already complete. It ends the leg first, so neither side closing afterwards
    // counts as a loss.
    if (action == QLatin1String("dl_EOF") && (socket->eof_sent || stream.complete)) {
        stream.complete = true;
        stream.leg_started = false;
        on_event_(stream.transfer_id, QStringLiteral("complete"));
        if (stream.sender)
            send_text(stream.sender, { { QStringLiteral("status"), QStringLiteral("close") } });
        return;
    }
    refuse(socket, 1008, QStringLiteral("Invalid relay message"));
}

// The number is the total consumed on this leg, not an increase. After 2097208 bytes were
// forwarded, 1048604 and then 2097208 are accepted, and going back to 1048604 is refused.
// Repeating a total is allowed, and so is a first total of 0, which opens the stream.
void DevRelayBroker::acknowledge(Socket *socket, Stream &stream, const QJsonObject &credit)
{
    const auto consumed = broker_canonical_decimal(credit.value(QLatin1String("consumed_wire_bytes")));
    if (stream.window == 0 || credit.size() != 2 || text_of(credit, "epoch") != stream.epoch
        || !consumed || *consumed < stream.acknowledged || *consumed > stream.forwarded) {
        refuse(socket, 1008, QStringLiteral("Invalid receive acknowledgement"));
        return;
    }
    stream.acknowledged = *consumed;
    stream.first_ack = true;
    // Buffered messages go out first, using the room just freed. maybe_start() then covers a first
    // acknowledgement that was the last thing the leg waited for.
    finish_stream_data(stream);
    maybe_start(stream);
    grant_credit(stream, false);
}

// Moves R forward to a point the receiver has stored. Nothing is changed unless the whole point is
// valid, so R's offset, frame, chunk and tag belong together.
void DevRelayBroker::staking_point(Socket *socket, Stream &stream, const QJsonObject &point)
{
    const auto offset = integer_of(point, "staking_point");
    const auto frame = integer_of(point, "encrypted_next_frame_index");
    const auto chunk = integer_of(point, "encrypted_staked_chunk_index");
    bool valid = offset && chunk && *offset >= stream.r_offset;
    if (valid && stream.encrypted) {
        // The furthest frame this leg can vouch for: a leg begun at frame 2 with 3 frames
        // forwarded accepts points up to frame 5.
        const std::int64_t forwarded_to = stream.base_frame + stream.forwarded_frames;
        valid = frame && frame_offset(stream.size, *frame) == *offset && *frame >= stream.r_frame
            && (*frame <= forwarded_to || stream.at_end)
            && text_of(point, "encryption_profile") == QLatin1String("fixed-v1")
            && text_of(point, "encryption_attempt_id") == stream.attempt_id
            && text_of(point, "checkpoint_tag").size() == 43;
    } else if (valid) {
        // A plain file has no overhead, so wire bytes forwarded equal file bytes and can be added
        // to the leg's base offset.
        valid = *offset <= stream.base_offset + stream.forwarded && *offset <= stream.size;
    }
    if (!valid) {
        refuse(socket, 1008, QStringLiteral("Invalid staking point"));
        return;
    }
    stream.r_offset = *offset;
    stream.r_frame = stream.encrypted ? *frame : 0;
    stream.r_chunk = *chunk;
    stream.r_tag = text_of(point, "checkpoint_tag");
    stream.points.append(QJsonObject { { QStringLiteral("offset"), static_cast<qint64>(*offset) },
        { QStringLiteral("frame"), static_cast<qint64>(stream.r_frame) },
        { QStringLiteral("tag"), stream.r_tag } });
}

// Starts the leg as soon as nothing is missing. It is called after each event that could supply a
// missing condition, and can be called again safely in the sense that "start" and the streaming
// event are not repeated within a leg.
void DevRelayBroker::maybe_start(Stream &stream)
{
    Socket *sender = stream.sender;
    Socket *receiver = stream.receiver;
    if (!sender || !receiver || !receiver->go || (stream.window > 0 && !stream.first_ack))
        return;
    // A single file's sender that resumed may already move and gets no "start". For the others the
    // position is set to the leg's base before the message goes out, as data may follow at once.
    if (!sender->go) {
        sender->go = true;
        stream.granted = 0;
        stream.received = 0;
        stream.next_frame = stream.base_frame;
        stream.next_offset = stream.base_offset;
        QJsonObject start { { QStringLiteral("status"), QStringLiteral("start") },
            { QStringLiteral("dl_is_resume_capable"), receiver->durable },
            { QStringLiteral("peer_client_kind"), receiver->client_kind },
            { QStringLiteral("peer_durable_restart_resume"), receiver->durable } };
        send_text(sender, start);
    }
    if (!stream.leg_started && !stream.eof_sent) {
        stream.leg_started = true;
        stream.ever_started = true;
        on_event_(stream.transfer_id, QStringLiteral("streaming"));
    }
    // Forced, so the first grant goes out even when it is smaller than a full step.
    grant_credit(stream, true);
}

// The wire bytes a leg has to carry from the given offset to the end. An encrypted file of 1500000
// bytes takes 1500000 + 2 * 28 = 1500056 from 0, and 451424 + 28 = 451452 from 1048576. At its end
// the frame index is taken from the frame count, as dividing would give frame 1 and leave 28 bytes
// that no one sends.
std::int64_t DevRelayBroker::frame_wire_total(const Stream &stream, std::int64_t from_offset) const
{
    if (stream.at_end)
        return 0;
    if (!stream.encrypted)
        return stream.size - from_offset;
    // An empty file still has its one empty frame to send until the stream is at its end.
    const std::int64_t from_frame = from_offset == stream.size && stream.size > 0
        ? frame_count(stream.size)
        : from_offset / kFrameBytes;
    return (stream.size - from_offset) + kFrameOverhead * (frame_count(stream.size) - from_frame);
}

void DevRelayBroker::grant_credit(Stream &stream, bool force)
{
    Socket *sender = stream.sender;
    Socket *receiver = stream.receiver;
    // A leg whose "EOF" went out wants nothing more: a sender back meanwhile restarts at R, and
    // what it sent again would reach the receiver past the end it was promised.
    if (!sender || !sender->go || !receiver || !receiver->go || !stream.leg_started || stream.eof_sent)
        return;
    const bool windowed = stream.window > 0;
    if (windowed && !stream.first_ack)
        return;
    const std::int64_t window = windowed ? stream.window : kPlainWindow;
    // Without a window the written payload is used. It is capped at the forwarded total, because a
    // fault can write extra binary that belongs to no part of the stream.
    const std::int64_t acked = windowed ? stream.acknowledged
                                        : std::min<std::int64_t>(receiver->written_payload, stream.forwarded);
    const std::int64_t total = frame_wire_total(stream, stream.base_offset);
    const std::int64_t allowance
        = std::min(acked + window + std::max<std::int64_t>(settings_.buffer_bytes, 0), total);
    const std::int64_t grow = allowance - stream.granted;
    // Nothing new to grant ends the call, except for a forced call on a leg with no bytes at all,
    // where a grant of 0 is sent.
    if (grow <= 0 && !(force && grow == 0 && stream.granted == 0 && total == 0))
        return;
    // An increase below 1048604 bytes waits until more has been taken. The last one is let through
    // at any size, or the sender would be left without credit for the end of the file.
    if (!force && grow < kGrantStep && allowance != total)
        return;
    // A short grant gives only part of what is free and holds the sender's later messages until
    // release(), as a service that grants in small steps behind a slow receiver does.
    std::int64_t given = std::max<std::int64_t>(grow, 0);
    bool hold_after = false;
    if (const auto fault = take_fault(QStringLiteral("sender"), sender->transfer_id, QStringLiteral("short_grant"),
            QStringLiteral("fc_grant"));
        fault && fault->grant_bytes > 0 && fault->grant_bytes < given) {
        given = fault->grant_bytes;
        hold_after = true;
    }
    stream.granted += given;
    send_text(sender,
        { { QStringLiteral("status"), QStringLiteral("fc_grant") }, { QStringLiteral("bytes"), static_cast<qint64>(given) } });
    if (hold_after) {
        // Set after the grant was sent, so the short grant itself still reaches the sender and
        // what follows is held.
        sender->held = true;
        stream.grant_short = true;
    }
}

// Takes one data message from the sender: it is logged, checked for credit and form, buffered, and
// forwarded as far as the window allows. A message that fails a check closes the socket and does
// not reach the buffer.
void DevRelayBroker::on_binary(Socket *socket, const QByteArray &data)
{
    QJsonObject line { { QStringLiteral("binary"), static_cast<qint64>(data.size()) } };
    if (data.size() >= 12 && data[0] == 'V' && data[1] == 'F')
        line.insert(QStringLiteral("frame"), static_cast<qint64>(be32(data, 4)));
    log_.append({ socket->transfer_id, line });
    socket->binary_bytes += data.size();
    Stream *found = streams_.value(socket->transfer_id);
    // Data is refused from a receiver, from a socket that has been replaced, and from a sender
    // that has not yet been told to start.
    if (socket->role != Socket::Role::sender || !found || found->sender != socket || !socket->go) {
        refuse(socket, 1008, QStringLiteral("Invalid relay message"));
        return;
    }
    Stream &stream = *found;
    stream.sender_wire_total += data.size();
    if (stream.at_end || stream.complete)
        return; // the receiver already has everything
    // Credit is checked for the whole message: with 1048604 bytes granted and none received, one
    // full frame fits and a single byte more does not.
    if (stream.received + data.size() > stream.granted) {
        refuse(socket, 1008, QStringLiteral("Relay credit exceeded"));
        return;
    }
    // A sender-side fault at a wire byte drops the message that reaches it, as a lost socket would.
    if (fault_fires(socket, QString(), stream.received + data.size()))
        return;
    if (stream.encrypted) {
        const std::int64_t count = frame_count(stream.size);
        const std::int64_t offset = frame_offset(stream.size, stream.next_frame);
        const std::int64_t length = std::min(kFrameBytes, stream.size - offset);
        const bool last = stream.next_frame + 1 == count;
        // The size is tested before the bytes are read, and it is at least 28, so the header
        // positions exist. In a file of 1500000 bytes, frame 1 must be 451452 bytes long and carry
        // flag 1 for the last frame, index 1 at byte 4 and length 451424 at byte 8.
        const bool valid = stream.next_frame < count && data.size() == length + kFrameOverhead
            && data[0] == 'V' && data[1] == 'F' && data[2] == 2
            && static_cast<quint8>(data[3]) == (last ? 1 : 0)
            && be32(data, 4) == static_cast<quint32>(stream.next_frame)
            && be32(data, 8) == static_cast<quint32>(length);
        if (!valid) {
            refuse(socket, 1008, QStringLiteral("Relay frame rejected"));
            return;
        }
        ++stream.next_frame;
        stream.next_offset = offset + length;
    } else {
        // A plain file may be cut anywhere. An empty message is refused, and so is one that would
        // run past the end of the file.
        if (data.isEmpty() || data.size() > stream.size - stream.next_offset) {
            refuse(socket, 1008, QStringLiteral("Relay frame rejected"));
            return;
        }
        stream.next_offset += data.size();
    }
    stream.received += data.size();
    stream.buffer.push_back(data);
    finish_stream_data(stream);
    // Tells the sender once per leg that its last byte has arrived. The frame count is checked
    // too, because an empty encrypted file is at its final offset before its one frame has come.
    if (stream.next_offset == stream.size && (!stream.encrypted || stream.next_frame == frame_count(stream.size))
        && !stream.pending_close_sent) {
        stream.pending_close_sent = true;
        send_text(socket, { { QStringLiteral("status"), QStringLiteral("pending_close") } });
    }
}

// Forwards what the window allows and sends EOF once the whole stream went out.
void DevRelayBroker::finish_stream_data(Stream &stream)
{
    Socket *receiver = stream.receiver;
    if (!receiver || !receiver->go)
        return;
    const bool windowed = stream.window > 0;
    const std::int64_t window = windowed ? stream.window : kPlainWindow;
    const std::int64_t acked
        = windowed ? stream.acknowledged : std::min<std::int64_t>(receiver->written_payload, stream.forwarded);
    while (!stream.buffer.empty()) {
        // A reference into the buffer, valid until the message is removed at the end of the round.
        const QByteArray &front = stream.buffer.front();
        if (windowed && !stream.first_ack)
            break;
        const std::int64_t reach = stream.forwarded + front.size();
        // With a window of 2097152 and nothing acknowledged, the first full frame goes out. The
        // second would bring the total to 2097208, so it waits for an acknowledgement.
        if (reach - acked > window
            && !take_fault(QStringLiteral("receiver"), stream.transfer_id,
                QStringLiteral("exceed_window"), QString(), reach))
            break;
        // A fault that ends the connection can drop the leg and clear the buffer, after which the
        // reference above points to nothing. So the method returns without touching either.
        if (fault_fires(receiver, QString(), reach))
            return;
        forward(stream, receiver, front);
        stream.forwarded += front.size();
        if (stream.encrypted)
            ++stream.forwarded_frames;
        // Kept over all legs as the limit for a resume cursor: by frames when encrypted, by offset
        // for a plain file.
        stream.furthest_frame = std::max(stream.furthest_frame, stream.base_frame + stream.forwarded_frames);
        if (!stream.encrypted)
            stream.furthest_offset = std::max(stream.furthest_offset, stream.base_offset + stream.forwarded);
        stream.buffer.pop_front();
    }
    // What a split left over goes out before anything else is said to the receiver.
    if (!stream.split_pending.isEmpty()) {
        send_binary(receiver, stream.split_pending);
        stream.split_pending.clear();
    }
    if (windowed && stream.forwarded - stream.acknowledged > stream.window)
        stream.invariant_broken = true;
    const std::int64_t total = frame_wire_total(stream, stream.base_offset);
    // Compared for equality with the whole leg, so "EOF" goes out after the last message and once
    // per leg. A leg that has not started sends none, whatever the totals say.
    if (!stream.eof_sent && stream.leg_started && stream.forwarded == total) {
        stream.eof_sent = true;
        receiver->eof_sent = true;
        send_text(receiver, { { QStringLiteral("status"), QStringLiteral("EOF") } });
    }
    grant_credit(stream, false);
}

// One whole message on to the receiver, changed by a data fault when one is due.
void DevRelayBroker::forward(Stream &stream, Socket *receiver, const QByteArray &message)
{
    const QString side = QStringLiteral("receiver");
    const std::int64_t reach = stream.forwarded + message.size();
    // Once taken, the fault stays in force for the stream: split_seed remains set, and later
    // messages are cut up as well.
    if (!stream.split_seed) {
        if (const auto fault = take_fault(side, stream.transfer_id, QStringLiteral("split_messages"), QString(), reach)) {
            stream.split_seed = fault->seed;
            stream.split_random.seed(fault->seed);
        }
    }
    if (stream.split_seed) {
        // Re-cut the byte stream at seeded sizes that ignore frame boundaries.
        stream.split_pending.append(message);
        while (true) {
            // Sizes run from 1 to 1048603, as the upper bound is excluded. The same seed gives the
            // same sequence of draws. A size larger than what is pending is dropped, and the next
            // message draws a new one.
            const qsizetype cut = static_cast<qsizetype>(
                stream.split_random.bounded(qint64 { 1 }, qint64 { kGrantStep }));
            if (stream.split_pending.size() < cut)
                break;
            send_binary(receiver, stream.split_pending.left(cut));
            stream.split_pending.remove(0, cut);
        }
        return;
    }
    // A copy, so the changed byte does not alter the message in the stream's buffer.
    QByteArray out = message;
    if (take_fault(side, stream.transfer_id, QStringLiteral("corrupt_frame"), QString(), reach) && !out.isEmpty())
        out[out.size() - 1] = static_cast<char>(out[out.size() - 1] ^ 0x01);
    send_binary(receiver, out);
    // The repeated frame is not added to the forwarded total, which the caller raises once per
    // message.
    if (take_fault(side, stream.transfer_id, QStringLiteral("duplicate_frame"), QString(), reach))
        send_binary(receiver, out);
}

// Looks for the first queued fault with this action, side and transfer, and removes it, so each
// fault works once. A fault without a transfer id fits any transfer. The result is empty when none
// is due.
std::optional<DevRelaySocketFault> DevRelayBroker::take_fault(const QString &side,
    const QString &transfer_id, const QString &action, const QString &message_kind,
    std::int64_t wire_byte)
{
    for (qsizetype i = 0; i < faults_.size(); ++i) {
        const DevRelaySocketFault &fault = faults_.at(i);
        if (fault.action != action || fault.side != side
            || (!fault.transfer_id.isEmpty() && fault.transfer_id != transfer_id))
            continue;
        // A fault with no trigger fires the first time its action is asked for.
        const bool untriggered = fault.on_message.isEmpty() && fault.at_wire_byte < 0;
        const bool by_kind = !fault.on_message.isEmpty() && fault.on_message == message_kind;
        // Fires on the message that reaches the byte, not on an exact match: a fault at byte 1000
        // is due when a message brings the count to 1048604.
        const bool by_byte = fault.at_wire_byte >= 0 && wire_byte >= fault.at_wire_byte;
        if (!untriggered && !by_kind && !by_byte)
            continue;
        // Copied out while it is removed, because the reference taken above does not survive the
        // change to the list.
        const DevRelaySocketFault spent = faults_.takeAt(i);
        if (Stream *stream = streams_.value(transfer_id))
            stream->faults_consumed.append(spent.action);
        note(transfer_id, QStringLiteral("fault %1 %2").arg(spent.action, side));
        return spent;
    }
    return std::nullopt;
}

void DevRelayBroker::release()
{
    for (Socket *socket : std::as_const(sockets_)) {
        if (socket->stalled)
            resume_reading(socket);
        if (!socket->held)
            continue;
        // Cleared before the waiting messages are passed on; otherwise they would go straight back
        // into the held queue.
        socket->held = false;
        const auto waiting = std::exchange(socket->held_out, {});
        for (const auto &[binary, bytes] : waiting) {
            // Counted when it was held already.
            if (binary)
                pass_binary(socket, bytes);
            else if (!socket->paced_out.empty())
                socket->paced_out.push_back({ false, bytes });
            else if (!socket->closing)
                socket->ws->sendTextMessage(QString::fromUtf8(bytes));
        }
    }
    for (Stream *stream : std::as_const(streams_)) {
        // Done after the sockets are no longer held, so the rest of the credit can reach the
        // sender. Forced, since that rest may be less than a full step.
        if (std::exchange(stream->grant_short, false))
            grant_credit(*stream, true);
    }
}

void DevRelayBroker::expect_confirmation(const QString &transfer_id)
{
    Stream *stream = streams_.value(transfer_id);
    if (!stream)
        return; // a receiver's resume at the end starts a stream that waits for it
    // Opens a finished stream again, so that a receiver's next confirmation is what completes it.
    stream->complete = false;
    stream->at_end = false;
    note(transfer_id, QStringLiteral("confirmation_expected"));
}

void DevRelayBroker::cancel_transfer(const QString &transfer_id)
{
    Stream *stream = streams_.value(transfer_id);
    if (!stream)
        return;
    // Cleared before the sockets are closed, so their end does not count as a lost side and
    // neither is told to come back.
    stream->leg_started = false;
    for (Socket *socket : { stream->sender, stream->receiver }) {
        if (!socket)
            continue;
        socket->role = Socket::Role::unrouted;
        socket->ws->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("Transfer cancelled"));
    }
    stream->sender = nullptr;
    stream->receiver = nullptr;
}

// A queued fault that matches the socket, its side and the trigger is spent here: "abort" drops
// the connection, "close" closes it with the fault's code and reason (nothing is delivered),
// "hold" stops delivery until release() and lets this message wait too; "stall" delivers it
// and then stops reading the socket until release().
bool DevRelayBroker::fault_fires(Socket *socket, const QString &message_kind, std::int64_t wire_byte)
{
    const QString side = socket->role == Socket::Role::sender ? QStringLiteral("sender")
                                                              : QStringLiteral("receiver");
    for (qsizetype i = 0; i < faults_.size(); ++i) {
        const DevRelaySocketFault &fault = faults_.at(i);
        const bool socket_fault = fault.action == QLatin1String("abort")
            || fault.action == QLatin1String("close") || fault.action == QLatin1String("hold")
            || fault.action == QLatin1String("stall");
        if (!socket_fault || fault.side != side
            || (!fault.transfer_id.isEmpty() && fault.transfer_id != socket->transfer_id))
            continue;
        // Unlike in take_fault(), a fault without a trigger does not fire here.
        const bool by_kind = !fault.on_message.isEmpty() && fault.on_message == message_kind;
        const bool by_byte = fault.at_wire_byte >= 0 && wire_byte >= fault.at_wire_byte;
        if (!by_kind && !by_byte)
            continue;
        const DevRelaySocketFault spent = faults_.takeAt(i);
        if (Stream *stream = streams_.value(socket->transfer_id))
            stream->faults_consumed.append(spent.action);
        note(socket->transfer_id, QStringLiteral("fault %1 %2").arg(spent.action, side));
        if (spent.action == QLatin1String("hold")) {
            socket->held = true;
            // Returning false lets the caller go on with the message, which then finds the socket
            // held and joins the queue.
            return false;
        }
        if (spent.action == QLatin1String("stall")) {
            stop_reading(socket);
            return false;
        }
        if (spent.action == QLatin1String("abort"))
            socket->ws->abort();
        else
            close_after_handshake(socket, spent.close_code, spent.close_reason);
        return true;
    }
    return false;
}

// Copies out what a stream needs to go on after a restart: its identity, R, the epochs used and
// the furthest points reached. Leg counters, buffered data and sockets are left out, because the
// next leg builds them again from R.
std::vector<DevRelayKeptStream> DevRelayBroker::kept_streams() const
{
    std::vector<DevRelayKeptStream> kept;
    for (const Stream *stream : std::as_const(streams_)) {
        DevRelayKeptStream k;
        k.transfer_id = stream->transfer_id;
        k.bundle_id = stream->bundle_id;
        k.max_streams = stream->max_streams;
        k.sender_seen = stream->sender_seen;
        k.size = stream->size;
        k.name = stream->name;
        k.encrypted = stream->encrypted;
        k.attempt_id = stream->attempt_id;
        k.first_tag = stream->first_tag;
        k.channel_token = stream->channel_token;
        k.channel_expires_at = stream->channel_expires_at;
        k.receiver_claimed = stream->receiver_claimed;
        k.r_offset = stream->r_offset;
        k.r_frame = stream->r_frame;
        k.r_chunk = stream->r_chunk;
        k.r_tag = stream->r_tag;
        for (const QJsonValue &epoch : stream->epochs_log)
            k.epochs.append(epoch.toString());
        k.ever_started = stream->ever_started;
        k.complete = stream->complete;
        k.furthest_frame = stream->furthest_frame;
        k.furthest_offset = stream->furthest_offset;
        k.sender_wire_total = stream->sender_wire_total;
        k.points = stream->points;
        kept.push_back(std::move(k));
    }
    // The hash has no fixed order, so sorting by id makes the same streams come out the same way
    // each time.
    std::sort(kept.begin(), kept.end(),
        [](const DevRelayKeptStream &a, const DevRelayKeptStream &b) { return a.transfer_id < b.transfer_id; });
    return kept;
}

void DevRelayBroker::restore_streams(const std::vector<DevRelayKeptStream> &streams)
{
    for (const DevRelayKeptStream &k : streams) {
        // An entry whose transfer id or channel token is already in use is passed over, so a live
        // stream is not replaced and a link does not change its target.
        if (streams_.contains(k.transfer_id) || channels_.contains(k.channel_token))
            continue;
        auto *stream = new Stream;
        stream->transfer_id = k.transfer_id;
        stream->bundle_id = k.bundle_id;
        stream->max_streams = k.max_streams;
        stream->sender_seen = k.sender_seen;
        stream->size = k.size;
        stream->name = k.name;
        stream->encrypted = k.encrypted;
        stream->attempt_id = k.attempt_id;
        stream->first_tag = k.first_tag;
        stream->channel_token = k.channel_token;
        stream->channel_expires_at = k.channel_expires_at;
        stream->receiver_claimed = k.receiver_claimed;
        stream->r_offset = k.r_offset;
        stream->r_frame = k.r_frame;
        stream->r_chunk = k.r_chunk;
        stream->r_tag = k.r_tag;
        for (const QString &epoch : k.epochs) {
            // Kept in the set as well as in the log, so a new window does not draw an epoch from
            // before the restart.
            stream->epochs.insert(epoch);
            stream->epochs_log.append(epoch);
        }
        stream->ever_started = k.ever_started;
        stream->complete = k.complete;
        stream->furthest_frame = k.furthest_frame;
        stream->furthest_offset = k.furthest_offset;
        stream->sender_wire_total = k.sender_wire_total;
        stream->points = k.points;
        // Both sides come back on the next leg from R.
        stream->base_offset = k.r_offset;
        stream->base_frame = k.r_frame;
        stream->next_offset = k.r_offset;
        stream->next_frame = k.r_frame;
        streams_.insert(k.transfer_id, stream);
        channels_.insert(k.channel_token, k.transfer_id);
    }
}

// A snapshot for outside use. The byte counts are those of the current leg and start again with
// it, while points, resumes, epochs and faults build up over the stream's life. An unknown id
// gives an empty object.
QJsonObject DevRelayBroker::transfer_state(const QString &transfer_id) const
{
    const Stream *stream = streams_.value(transfer_id);
    if (!stream)
        return {};
    return { { QStringLiteral("transfer_id"), transfer_id },
        { QStringLiteral("state"),
            stream->complete ? QStringLiteral("complete")
                             : (stream->leg_started ? QStringLiteral("streaming")
                                                    : QStringLiteral("waiting")) },
        { QStringLiteral("sender_attached"), stream->sender != nullptr },
        { QStringLiteral("receiver_attached"), stream->receiver != nullptr },
        { QStringLiteral("received"), static_cast<qint64>(stream->received) },
        { QStringLiteral("forwarded"), static_cast<qint64>(stream->forwarded) },
        { QStringLiteral("acknowledged"), static_cast<qint64>(stream->acknowledged) },
        { QStringLiteral("granted"), static_cast<qint64>(stream->granted) },
        { QStringLiteral("window"), static_cast<qint64>(stream->window) },
        { QStringLiteral("first_tag"), stream->first_tag },
        { QStringLiteral("staking_points"), stream->points },
        { QStringLiteral("resumes"), stream->resumes },
        { QStringLiteral("epochs"), stream->epochs_log },
        { QStringLiteral("faults_consumed"), stream->faults_consumed },
        { QStringLiteral("invariant_broken"), stream->invariant_broken } };
}

QJsonArray DevRelayBroker::transfers_state() const
{
    QJsonArray list;
    for (auto it = streams_.cbegin(); it != streams_.cend(); ++it)
        list.append(transfer_state(it.key()));
    return list;
}

// Returns the log of one transfer, or the whole log for an empty id, in the order the entries were
// added. Each line is a copy with its transfer id filled in.
QJsonArray DevRelayBroker::log(const QString &transfer_id) const
{
    QJsonArray list;
    for (const auto &[id, entry] : log_) {
        if (transfer_id.isEmpty() || id == transfer_id) {
            QJsonObject line = entry;
            line.insert(QStringLiteral("transfer_id"), id);
            list.append(line);
        }
    }
    // The bundle's peaks of attached children, for the whole log or a child's.
    const Stream *stream = streams_.value(transfer_id);
    for (auto it = bundle_peaks_.cbegin(); it != bundle_peaks_.cend(); ++it) {
        // The key is the bundle id, a space and the side, as admit_bundle_child() wrote it. Asking
        // for a child's id gives the peaks of its bundle; a single file has no bundle and gets
        // none.
        const QStringList key = it.key().split(QLatin1Char(' '));
        if (!transfer_id.isEmpty() && (!stream || stream->bundle_id != key.front()))
            continue;
        list.append(QJsonObject { { QStringLiteral("bundle_id"), key.front() },
            { QStringLiteral("side"), key.back() }, { QStringLiteral("peak_streams"), it.value() } });
    }
    return list;
}

} // namespace vorlen::devservice
