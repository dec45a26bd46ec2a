/*
 * Serves the objects of transfers over signed URLs, and plain named blobs, from a small HTTP
 * server that can also misbehave on request. The store listens and deals each new socket to a
 * worker thread, where one connection object steps through head, body, reply and next request.
 * Connections share the store's records, fault rules, parked list and rate budget under its mutex.
 * An object needs expect() before its PUT; the body is streamed to a temporary file, hashed,
 * claimed and renamed, and becomes readable only when its log event is committed.
 */
#include "devservice/cloud/dev_cloud_object_store.h"
#include "devservice/core/dev_service_reply.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

#include <algorithm>

namespace vorlen::devservice {

namespace {

// Bounds both the whole request head and a single line still waiting for its end.
constexpr qsizetype kMaxHeadBytes = 16 * 1024;
// The header names that a grant covers, by method. signed_url() writes them into the URL and the
// signed text, and check_signature() demands the same list back.
const QString kPutHeaders = QStringLiteral("content-type;if-none-match");
const QString kGetHeaders = QStringLiteral("if-match");

// Headers any HTTP client adds on its own; a grant's own headers are checked separately.
bool transport_header(const QByteArray &lower)
{
    // Lower case throughout, because parse_head() stores header names that way.
    static const QList<QByteArray> names = { "host", "content-length", "connection", "user-agent",
        "accept-encoding", "accept-language", "expect", "accept" };
    return names.contains(lower);
}

QByteArray error_body(const QString &code)
{
    return QJsonDocument(QJsonObject { { QStringLiteral("error"), code } }).toJson(QJsonDocument::Compact);
}

// A status without an entry, such as an injected 503, goes out with the word "Status"; clients act
// on the number.
QByteArray store_reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    default: return "Status";
    }
}

// Gives two characters per byte: 24 for a temporary file's name, 32 for an ETag.
QString random_hex(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    for (char &c : raw)
        c = static_cast<char>(QRandomGenerator::system()->bounded(256));
    return QString::fromLatin1(raw.toHex());
}

// Counts from its own first call, so only differences between two readings mean anything. Unlike
// the wall clock it never jumps, which the rate budget depends on.
std::int64_t monotonic_ms()
{
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer.elapsed();
}

// The parts of an object path: transfer, file, segment; nothing for any other path.
std::optional<std::tuple<QString, QString, std::int64_t>> object_parts(const QString &path)
{
    // Lower-case ids and an index without leading zeros give each object a single spelling, so the
    // path itself can be the key of every map. Ten digits always fit a 64-bit number. file_of()
    // builds on this form when it appends the path to the folder.
    static const QRegularExpression pattern(QStringLiteral(
        "^/objects/([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})/"
        "([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})/(0|[1-9][0-9]{0,9})$"));
    const auto match = pattern.match(path);
    if (!match.hasMatch())
        return std::nullopt;
    return std::make_tuple(match.captured(1), match.captured(2), match.captured(3).toLongLong());
}

// 8 GiB. The cast comes before the shift because 8 << 30 does not fit an int.
constexpr qint64 kMaxBlobBytes = qint64(8) << 30;

bool blob_name(const QString &name)
{
    // With neither dot nor slash allowed, a name is always one plain file in the blobs folder.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    return pattern.match(name).hasMatch();
}

} // namespace

// One keep-alive connection on a worker thread: a request head, then a streamed body either way.
class DevCloudObjectConnection : public QObject
{
public:
    // Created on its worker's thread, since the socket has to live on the thread that serves it.
    DevCloudObjectConnection(DevCloudObjectStore *store, qintptr descriptor)
        : store_(store)
    {
        socket_ = new QTcpSocket(this);
        connect(socket_, &QTcpSocket::readyRead, this, [this] { advance(); });
        // Written bytes also include reply heads and bodies, which were never reserved. Taking the
        // smaller number settles only reserved GET bytes: with queued_ at 0, a 200-byte head
        // settles nothing. Room in the socket is also what lets a waiting send_body() go on.
        connect(socket_, &QTcpSocket::bytesWritten, this, [this](qint64 written) {
            const qint64 settled = std::min<qint64>(written, queued_);
            queued_ -= settled;
            store_->settle_queue(settled);
            advance();
        });
        connect(socket_, &QTcpSocket::disconnected, this, [this] { finish(); });
        // Deleted later and not here, because accept() still uses the new object to give it a
        // parent.
        if (!socket_->setSocketDescriptor(descriptor))
            deleteLater();
        // Bytes wait in the kernel, not here, until the body can take them.
        socket_->setReadBufferSize(DevCloudObjectStore::kPieceBytes);
    }
    // Also reached without finish(), when the store shuts down and deletes the worker. It
    // therefore hands back all that the store holds for this connection: its place among the
    // parked, its claim, its temporary file and its queued bytes.
    ~DevCloudObjectConnection() override
    {
        store_->unpark(this);
        // Only the store's own end gets here with an object placed and not noted: let it go.
        if (pending_object_)
            store_->unclaim(path_);
        discard_temp();
        store_->settle_queue(queued_);
    }

private:
    // advance() drives head, body, discard and sending. A parked connection moves on only through
    // the callback that was left when it parked, or ends when its client goes; closing stops the
    // loop.
    enum class Phase { head, body, discard, sending, parked, closing };

    // Can run twice, since abort() emits disconnected and some callers then call this as well.
    // Each step bears that: note() clears the pending object, the temporary file is reset, and the
    // closing phase keeps a cut body from being logged again.
    void finish()
    {
        store_->unpark(this);
        // A placed object is whole and matched: it stays, so the client's retry is told it exists.
        if (pending_object_)
            note(0, true);
        // A body cut off stores nothing.
        discard_temp();
        // Status 0 in an event stands for a request that got no answer.
        if (phase_ == Phase::body)
            note(0);
        phase_ = Phase::closing;
        deleteLater();
    }

    // Removes an unfinished upload and lets go of a file being read. Once a PUT is placed temp_ is
    // already empty, so this leaves the stored object alone.
    void discard_temp()
    {
        if (temp_) {
            temp_->close();
            temp_->remove();
            temp_.reset();
        }
        source_.reset();
    }

    // Reports one request to the store's observer. For a stored object the event carries the
    // commit that makes it visible; from then on the commit answers for the claim, so
    // pending_object_ is cleared and the destructor no longer gives the claim back.
    void note(int status, bool stored = false)
    {
        DevCloudObjectEvent event { method_, path_, status, cookie_, authorization_, stored, {} };
        if (stored && pending_object_) {
            // Captures the store and copies of path and object, never this connection, so the
            // observer may run it after the connection is gone.
            event.commit = [store = store_, path = path_, object = *pending_object_] {
                store->stored(path, object);
            };
            pending_object_.reset();
        }
        store_->notify(event);
    }

    // Runs steps until one reports that it can't move. The guard turns away calls that arrive
    // while a step is running, for instance through a socket signal; the loop outside picks up
    // whatever they announced.
    void advance()
    {
        if (advancing_)
            return;
        advancing_ = true;
        for (bool moved = true; moved && phase_ != Phase::closing;) {
            switch (phase_) {
            case Phase::head:
                moved = read_head();
                break;
            case Phase::body:
                moved = read_body();
                break;
            case Phase::sending:
                moved = send_body();
                break;
            case Phase::discard:
                moved = skip_body();
                break;
            default:
                moved = false;
            }
        }
        advancing_ = false;
    }

    // Takes one line at a time, so bytes after the blank line, a body or the next request, stay in
    // the socket for the step that wants them. Returns true once a head was handled, whatever
    // phase that led to.
    bool read_head()
    {
        while (socket_->canReadLine()) {
            const QByteArray line = socket_->readLine(kMaxHeadBytes);
            head_ += line;
            if (head_.size() > kMaxHeadBytes) {
                reply_error(431, QStringLiteral("invalid_request"), true);
                return false;
            }
            if (line == "\r\n" || line == "\n") {
                parse_head();
                return true;
            }
        }
        // A line without an end never gets into head_, so what waits in the socket needs a bound
        // of its own.
        if (socket_->bytesAvailable() > kMaxHeadBytes)
            reply_error(431, QStringLiteral("invalid_request"), true);
        return false;
    }

    // Gives the first value of that name, and the same empty result for an absent header as for an
    // empty one. Where presence or repetition matters, header_count() is asked.
    QByteArray header(const QByteArray &lower) const
    {
        for (const auto &[name, value] : headers_) {
            if (name == lower)
                return value;
        }
        return {};
    }
    int header_count(const QByteArray &lower) const
    {
        return static_cast<int>(std::count_if(headers_.begin(), headers_.end(),
            [&lower](const auto &pair) { return pair.first == lower; }));
    }

    // Sets up the state of one request and starts it. Errors that leave the end of the body
    // unknown close the connection, because the next request could not be found in the stream.
    void parse_head()
    {
        const QList<QByteArray> lines = head_.split('\n');
        head_.clear();
        headers_.clear();
        // value() yields an empty part where one is missing, so a request line of just "GET" ends
        // in an ordinary 404.
        const QList<QByteArray> request_line = lines.value(0).trimmed().split(' ');
        method_ = request_line.value(0);
        const QByteArray target = request_line.value(1);
        const qsizetype mark = target.indexOf('?');
        path_ = QString::fromLatin1(mark < 0 ? target : target.left(mark));
        query_ = mark < 0 ? QString() : QString::fromLatin1(target.mid(mark + 1));
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            if (line.isEmpty())
                continue;
            const qsizetype colon = line.indexOf(':');
            // A colon in first place would mean a header without a name, so that is refused as
            // well.
            if (colon <= 0) {
                reply_error(400, QStringLiteral("invalid_request"), true);
                return;
            }
            headers_.append({ line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed() });
        }
        cookie_ = header_count("cookie") > 0;
        authorization_ = header_count("authorization") > 0;
        // HTTP/1.1 keeps the connection unless told "close"; any other version closes after the
        // reply.
        keep_alive_ = request_line.value(2) == "HTTP/1.1"
            && header("connection").compare("close", Qt::CaseInsensitive) != 0;
        bool length_ok = false;
        const QByteArray length_text = header("content-length");
        // No header means no body. A value that is negative, not a number or given twice is
        // refused, since the body's end depends on it.
        length_ = length_text.isEmpty() ? 0 : length_text.toLongLong(&length_ok);
        if (!length_text.isEmpty() && (!length_ok || length_ < 0 || header_count("content-length") > 1)) {
            reply_error(400, QStringLiteral("invalid_request"), true);
            return;
        }
        // Bodies are read by their stated length only, so a chunked one cannot be followed and the
        // connection ends.
        if (header_count("transfer-encoding") > 0) {
            reply_error(411, QStringLiteral("length_required"), true);
            return;
        }
        // Left over from the last request on this connection. Without the reset, a fault taken for
        // that one would also shape a blob request, which never takes faults of its own.
        received_ = 0;
        discard_ = 0;
        fault_.reset();
        route_.clear();
        blob_ = path_.startsWith(QLatin1String("/__dev/blob/"));
        if (blob_)
            start_blob();
        else
            start_object();
    }

    void start_blob()
    {
        // 12 is the length of "/__dev/blob/".
        const QString name = path_.mid(12);
        if (!blob_name(name) || !query_.isEmpty()) {
            reply_error(404, QStringLiteral("not_found"), false, true);
            return;
        }
        target_ = store_->folder() + QStringLiteral("/blobs/") + name;
        if (method_ == "PUT") {
            // The baseline moves files as large as a transfer's, never the disk's whole.
            if (length_ > kMaxBlobBytes) {
                // Closes instead of skipping, so that a body of this size is not read just to be
                // thrown away.
                reply_error(413, QStringLiteral("too_large"), true);
                return;
            }
            return begin_put();
        }
        if (method_ == "GET" && length_ == 0)
            return begin_get(QString());
        if (method_ == "DELETE" && length_ == 0) {
            // Asked before removing, to tell a blob that isn't there (404) from one that can't be
            // deleted (500).
            if (!QFileInfo::exists(target_)) {
                reply_error(404, QStringLiteral("not_found"), false);
                return;
            }
            if (!QFile::remove(target_)) {
                reply_error(500, QStringLiteral("storage_unavailable"), false);
                return;
            }
            reply(204, {}, {});
            return;
        }
        reply_error(405, QStringLiteral("method_not_allowed"), false, true);
    }

    // The order of the checks matters. Method, credentials, path and signature come first, so a
    // fault rule is used up only by a request that storage would otherwise consider; the
    // expectation, the headers and the stored object are looked at after the faults.
    void start_object()
    {
        const bool put = method_ == "PUT";
        if (!put && method_ != "GET") {
            reply_error(405, QStringLiteral("method_not_allowed"), false, true);
            return;
        }
        route_ = put ? QStringLiteral("object_put") : QStringLiteral("object_get");
        // Storage never takes the service's credentials: a leak fails at once.
        if (cookie_ || authorization_) {
            reply_error(400, QStringLiteral("unexpected_credentials"), false, true);
            return;
        }
        if (!object_parts(path_)) {
            reply_error(404, QStringLiteral("not_found"), false, true);
            return;
        }
        const auto signature = store_->check_signature(method_, path_, query_);
        // A wrong signature and one that has run out get the same answer.
        if (!signature.ok || signature.expired) {
            reply_error(403, QStringLiteral("access_denied"), false, true);
            return;
        }
        // Counts from here until the answer is complete or the connection ends. A stalled or held
        // GET therefore stays counted, which is what most_gets_in_flight() is there to show.
        if (!put)
            get_in_flight_ = store_->begin_get(std::get<0>(*object_parts(path_)));
        // Also records in generation_ how many releases have happened, so that park() can tell
        // later whether one came in between.
        fault_ = store_->take_fault(route_, path_, &generation_);
        if (!put && fault_ && fault_->expire) {
            // As if the grant ran out on the way: the clock is past it, so is every check.
            store_->expire(signature.expires_at);
            reply_error(403, QStringLiteral("access_denied"), false, true);
            return;
        }
        if (fault_ && fault_->drop) {
            // Noted before the abort: the connection is still in the head phase, where finish()
            // logs nothing.
            note(0);
            socket_->abort();
            finish();
            return;
        }
        if (fault_ && fault_->stall) {
            // Never answered, nothing of the body read: the client's own deadline ends it.
            note(0);
            phase_ = Phase::parked;
            return;
        }
        if (fault_ && fault_->status / 100 == 3) {
            // Back to this very signed URL: a client that followed it would be answered.
            if (keep_alive_)
                discard_ = length_ - received_;
            // The origin has no path of its own, so appending path and query gives back the whole
            // address, with the signature still matching.
            const QByteArray location = store_->origin().toString().toLatin1() + path_.toLatin1()
                + (query_.isEmpty() ? QByteArray() : '?' + query_.toLatin1());
            reply(fault_->status, { { "Location", location }, { "Content-Type", "application/json" } },
                error_body(QStringLiteral("redirected")));
            return;
        }
        if (fault_ && fault_->status != 0) {
            reply_error(fault_->status, QStringLiteral("injected"), false, true);
            return;
        }
        target_ = store_->file_of(path_);
        if (!put) {
            // A GET that announces a body is refused and the connection closed, since nothing here
            // would read that body.
            if (length_ != 0) {
                reply_error(400, QStringLiteral("invalid_request"), true);
                return;
            }
            const auto object = store_->object(path_);
            if (!object) {
                reply_error(404, QStringLiteral("not_found"), false);
                return;
            }
            // Exactly one If-Match is needed, with the ETag in double quotes as the PUT's reply
            // gave it. A missing, unquoted or weak one fails.
            if (header_count("if-match") != 1
                || header("if-match") != QByteArray("\"") + object->etag.toLatin1() + '"') {
                reply_error(412, QStringLiteral("precondition_failed"), false);
                return;
            }
            return begin_get(object->etag);
        }
        // The size and digest registered through expect(). Without them a PUT is refused, however
        // good its signature.
        const auto expected = store_->expectation(path_);
        bool headers_ok = header_count("content-type") == 1
            && header("content-type") == "application/octet-stream" && header_count("if-none-match") == 1
            && header("if-none-match") == "*" && header_count("content-length") == 1;
        // Anything beyond the two granted headers and the ones clients add by themselves fails the
        // request, so a client that sends extra headers is noticed here.
        for (const auto &[name, value] : headers_) {
            if (!transport_header(name) && name != "content-type" && name != "if-none-match")
                headers_ok = false;
        }
        if (!expected || !headers_ok || length_ != expected->size) {
            reply_error(400, QStringLiteral("invalid_request"), false, true);
            return;
        }
        // An early answer that spares the upload. It does not decide a race: two PUTs can both
        // pass here, and claim() settles it in complete_put().
        if (store_->object(path_)) {
            // Nothing of the body is read into the store.
            reply_error(412, QStringLiteral("precondition_failed"), false, true);
            return;
        }
        expected_sha512_ = expected->sha512;
        begin_put();
    }

    // Uploads go to a folder inside the store's own, so that the final step can be a rename.
    // NewOnly fails on a name that exists, so two uploads can never write to one file.
    void begin_put()
    {
        QDir().mkpath(store_->folder() + QStringLiteral("/incoming"));
        temp_ = std::make_unique<QFile>(
            store_->folder() + QStringLiteral("/incoming/") + random_hex(12));
        if (!temp_->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            temp_.reset();
            reply_error(500, QStringLiteral("storage_unavailable"), true);
            return;
        }
        temp_->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        hash_.reset();
        // Sent only after every check has passed, so a client that waits for it sends no body for
        // a refused request.
        if (header("expect").compare("100-continue", Qt::CaseInsensitive) == 0)
            socket_->write("HTTP/1.1 100 Continue\r\n\r\n");
        phase_ = Phase::body;
        // With an empty body no bytes will come to make read_body() finish the PUT.
        if (length_ == 0)
            complete_put();
    }

    // Moves one piece from the socket to the temporary file. The piece is cut to what the body
    // still lacks, to the fault's next mark and to what has arrived. With a length of 1000 and a
    // hold at 300 it never reads past 300 before it parks; a hold at 1000 or more is left to
    // complete_put(), where it delays only the reply.
    bool read_body()
    {
        if (fault_ && fault_->hold_after_bytes >= 0 && received_ >= fault_->hold_after_bytes
            && received_ < length_) {
            // park() returns false when the hold was already released; the loop then goes straight
            // on.
            return !park();
        }
        std::int64_t want = std::min<std::int64_t>(length_ - received_, DevCloudObjectStore::kPieceBytes);
        if (fault_ && fault_->hold_after_bytes >= 0 && fault_->hold_after_bytes > received_)
            want = std::min(want, fault_->hold_after_bytes - received_);
        if (fault_ && fault_->drop_after_bytes >= 0)
            want = std::min(want, std::max<std::int64_t>(fault_->drop_after_bytes - received_, 0));
        want = std::min<std::int64_t>(want, socket_->bytesAvailable());
        // A mark of 0 cuts the connection before any body byte is read. finish() logs it, as the
        // phase is still body.
        if (fault_ && fault_->drop_after_bytes >= 0 && received_ >= fault_->drop_after_bytes) {
            socket_->abort();
            finish();
            return false;
        }
        if (want <= 0)
            return false;
        // Asked before reading, so bytes over the budget stay in the socket and the sender slows
        // down by itself.
        const std::int64_t allowed = store_->take_budget(want);
        if (allowed <= 0) {
            wait_for_budget();
            return false;
        }
        const QByteArray piece = socket_->read(allowed);
        received_ += piece.size();
        // Blobs are hashed too, so the benchmark's figures pay what an object PUT pays.
        hash_.add(piece);
        // A short write means that the disk did not take the piece. The rest of the body is still
        // on its way, so the connection closes.
        if (temp_->write(piece) != piece.size()) {
            discard_temp();
            reply_error(500, QStringLiteral("storage_unavailable"), true);
            return false;
        }
        if (received_ == length_)
            complete_put();
        return true;
    }

    // Turns a fully received upload into a stored object or blob. The file is closed first so that
    // everything is written out before it is renamed.
    void complete_put()
    {
        temp_->close();
        // The body arrived whole, but nothing is kept and no claim is taken, so a retry of the
        // same PUT starts afresh.
        if (fault_ && fault_->request_timeout) {
            discard_temp();
            reply(408, { { "Content-Type", "application/xml" } },
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>RequestTimeout</Code>"
                "<Message>Your socket connection to the server was not read from or written to "
                "within the timeout period.</Message></Error>");
            return;
        }
        // Objects must match the digest given to expect(); a blob has none to match.
        if (hash_.hex() != expected_sha512_ && !blob_) {
            discard_temp();
            reply_error(400, QStringLiteral("bad_digest"), false);
            return;
        }
        QDir().mkpath(QFileInfo(target_).absolutePath());
        // Of PUTs racing to one object one places it and the others are told it exists, as the
        // real service tells them; the check and the claim are one step under the store's lock.
        if (!blob_ && !store_->claim(path_)) {
            discard_temp();
            reply_error(412, QStringLiteral("precondition_failed"), false);
            return;
        }
        // A blob is replaced; under an object's claim a file in the way is one the store never
        // noted (an earlier run's).
        QFile::remove(target_);
        // Renamed only now, whole and matched: a reader never sees a partial object.
        if (!temp_->rename(target_)) {
            // Without this the path would stay claimed and every retry would be told that the
            // object exists.
            if (!blob_)
                store_->unclaim(path_);
            discard_temp();
            reply_error(500, QStringLiteral("storage_unavailable"), false);
            return;
        }
        // After a rename QFile names the target file. If temp_ were kept, the discard_temp() in
        // reply() would delete the object just stored.
        temp_.reset();
        const QString etag = random_hex(16);
        // Visible with its count, when the PUT is noted just below.
        if (!blob_) {
            // From here until the event's commit the object is on disk and claimed but not yet in
            // the store's records. The placed hook runs inside that gap.
            pending_object_ = DevCloudObjectStore::Object { length_, etag };
            store_->placed(path_);
        }
        const QList<std::pair<QByteArray, QByteArray>> headers = { { "ETag", '"' + etag.toLatin1() + '"' } };
        // The hold lies at or past the end of the body: with a length of 1000, a hold at 1000
        // stores the object and keeps back only the answer.
        if (fault_ && fault_->hold_after_bytes >= 0 && fault_->hold_after_bytes >= length_) {
            // Stored now, so it is logged now; only the reply waits.
            note(200, true);
            phase_ = Phase::parked;
            const bool parked = store_->park(this, generation_, [this, headers] {
                // The client may have gone in the meantime; then the connection is closing and
                // nothing may be written.
                if (phase_ != Phase::parked)
                    return;
                phase_ = Phase::head;
                // Without logging, because note() has already reported this PUT before it was
                // parked.
                reply(200, headers, {}, true, false);
                // The release arrives as a posted call, not as a socket signal, so a next request
                // that is already waiting has to be picked up here.
                advance();
            });
            if (parked)
                return;
            // The release came before the hold was reached, so the reply goes out at once.
            phase_ = Phase::head;
            reply(200, headers, {}, true, false);
            return;
        }
        reply(200, headers, {}, true);
    }

    // Sends the head and leaves the content to send_body(). Objects pass their ETag; a blob passes
    // none and gets no ETag header.
    void begin_get(const QString &etag)
    {
        source_ = std::make_unique<QFile>(target_);
        if (!source_->open(QIODevice::ReadOnly)) {
            source_.reset();
            reply_error(404, QStringLiteral("not_found"), false);
            return;
        }
        remaining_ = source_->size();
        QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
        const bool wrong = fault_ && fault_->wrong_length;
        // length_delta changes what is announced, body_delta what is sent. For an object of 1000
        // bytes, a length_delta of 5 announces 1005. A positive body_delta adds zero bytes after
        // the object, a negative one cuts its end; neither figure goes below zero.
        const std::int64_t announced = std::max<std::int64_t>(remaining_ + (wrong ? fault_->length_delta : 0), 0);
        extra_ = wrong && fault_->body_delta > 0 ? fault_->body_delta : 0;
        head += "Content-Length: " + QByteArray::number(announced) + "\r\n";
        if (!etag.isEmpty()) {
            head += QByteArray("ETag: ") + (fault_ && fault_->weak_etag ? "W/" : "") + '"'
                + etag.toLatin1() + "\"\r\n";
        }
        if (fault_ && fault_->content_range) {
            head += "Content-Range: bytes 0-" + QByteArray::number(std::max<std::int64_t>(remaining_ - 1, 0))
                + '/' + QByteArray::number(remaining_) + "\r\n";
        }
        if (fault_) {
            for (const auto &[name, value] : fault_->headers)
                head += name + ": " + value + "\r\n";
        }
        head += keep_alive_ ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
        // A GET is logged when its head is ready, not when its body is through. A connection that
        // breaks while sending adds no further event.
        note(200);
        // The stated length was fixed above; what is sent is cut here.
        if (wrong && fault_->body_delta < 0)
            remaining_ = std::max<std::int64_t>(remaining_ + fault_->body_delta, 0);
        sent_ = 0;
        if (fault_ && fault_->delay_ms > 0) {
            // The worker's own timer: no thread waits while the answer is late.
            phase_ = Phase::parked;
            // The delay is set to zero as it is read, so it counts once. The parked phase keeps
            // advance() from sending content before the head is out.
            QTimer::singleShot(std::exchange(fault_->delay_ms, 0), this, [this, head] {
                if (phase_ != Phase::parked)
                    return;
                socket_->write(head);
                phase_ = Phase::sending;
                advance();
            });
            return;
        }
        socket_->write(head);
        phase_ = Phase::sending;
    }

    // Reads past the body of a refused request, so that the next request on the connection starts
    // where its head does.
    bool skip_body()
    {
        const qint64 skipped = socket_->skip(std::min<qint64>(discard_, socket_->bytesAvailable()));
        if (skipped <= 0)
            return false;
        discard_ -= skipped;
        if (discard_ == 0)
            phase_ = Phase::head;
        return true;
    }

    // Queues one piece of the file, within three limits: the socket's own queue, the store's total
    // across connections, and the rate budget. When one of them says no, a later bytesWritten or
    // the budget timer calls advance() again.
    bool send_body()
    {
        // Tested before the hold, so a hold at or past the object's size never parks a GET.
        if (remaining_ == 0) {
            source_.reset();
            get_in_flight_.reset();
            if (extra_ > 0) {
                socket_->write(QByteArray(static_cast<qsizetype>(extra_), '\0'));
                extra_ = 0;
            }
            // The client can't tell where such a body ends, so the connection can't carry another
            // request.
            if (fault_ && fault_->wrong_length) {
                close_after_flush();
                return false;
            }
            return next_request();
        }
        if (fault_ && fault_->hold_after_bytes >= 0 && sent_ >= fault_->hold_after_bytes) {
            return !park();
        }
        // Only a bounded queue: memory stays flat whatever the object's size.
        std::int64_t want = std::min<std::int64_t>(remaining_, DevCloudObjectStore::kPieceBytes);
        // A hold's bytes only are reserved, so held connections do not fill the store's bound.
        if (fault_ && fault_->hold_after_bytes >= 0)
            want = std::min(want, fault_->hold_after_bytes - sent_);
        if (socket_->bytesToWrite() + want > DevCloudObjectStore::kQueueBytes)
            return false;
        // The store's own bound across connections, so memory does not grow with their count.
        if (!store_->reserve_queue(want)) {
            // While this socket still has bytes to write, its bytesWritten will wake it. With
            // none, no signal would come, because the room is taken by other connections; a timer
            // has to ask again.
            if (socket_->bytesToWrite() == 0)
                wait_for_budget();
            return false;
        }
        const std::int64_t allowed = store_->take_budget(want);
        // Only what goes out now stays reserved; a capped rate must not leak the rest.
        store_->settle_queue(want - std::max<std::int64_t>(allowed, 0));
        if (allowed <= 0) {
            wait_for_budget();
            return false;
        }
        // This connection's share of the store's total. It is given back as the socket writes, and
        // whatever is left goes back in the destructor.
        queued_ += allowed;
        const QByteArray piece = source_->read(allowed);
        // The file gave less than its size promised. The announced length can't be met any more,
        // so the connection is cut.
        if (piece.size() != allowed) {
            socket_->abort();
            return false;
        }
        socket_->write(piece);
        remaining_ -= piece.size();
        sent_ += piece.size();
        return true;
    }

    // True when the connection now waits for release.
    bool park()
    {
        if (phase_ == Phase::parked)
            return true;
        // Remembered so that a held upload goes on reading and a held download goes on sending.
        const Phase resume_to = phase_;
        const auto resume = [this, resume_to] {
            // A client gone while parked has ended the connection; its body is not read on.
            if (phase_ != Phase::parked)
                return;
            // The mark has been reached, so if it stayed set, the same test would park the
            // connection again at once.
            if (fault_)
                fault_->hold_after_bytes = -1;
            phase_ = resume_to;
            advance();
        };
        phase_ = Phase::parked;
        if (!store_->park(this, generation_, resume)) {
            // Released before the hold was reached: go on at once.
            if (fault_)
                fault_->hold_after_bytes = -1;
            phase_ = resume_to;
            return false;
        }
        return true;
    }

    // One timer at a time, however often a step runs dry. The wait is never under 2 ms, so a
    // budget_wait_ms() of 0 can't make the connection spin.
    void wait_for_budget()
    {
        if (budget_timer_)
            return;
        budget_timer_ = true;
        QTimer::singleShot(std::max(store_->budget_wait_ms(), 2), this, [this] {
            budget_timer_ = false;
            advance();
        });
    }

    // disconnectFromHost() lets what is already written go out first; the disconnected signal then
    // leads to finish().
    void close_after_flush()
    {
        phase_ = Phase::closing;
        socket_->disconnectFromHost();
    }

    // False when the connection ends here, so that callers stop working on it.
    bool next_request()
    {
        if (!keep_alive_) {
            close_after_flush();
            return false;
        }
        phase_ = Phase::head;
        return true;
    }

    // `close`: the connection cannot go on; `skip_body`: the refused body is read past unstored.
    void reply_error(int status, const QString &code, bool close, bool skip_body = false)
    {
        if (close)
            keep_alive_ = false;
        // Only worthwhile if the connection goes on: the part of the body not yet read has to be
        // passed over before the next head.
        if (skip_body && keep_alive_)
            discard_ = length_ - received_;
        reply(status, { { "Content-Type", "application/json" } }, error_body(code));
    }

    // Builds and sends a complete answer, except for GET content. Everything that `note` needs has
    // to be in place before the call, since the log entry, and with it a stored object's commit,
    // comes before the first byte is written.
    void reply(int status, const QList<std::pair<QByteArray, QByteArray>> &headers,
        const QByteArray &body, bool stored = false, bool log = true)
    {
        QByteArray payload = body;
        // A fault's patch changes only bodies that are JSON objects; an empty or XML body goes out
        // as it is. The length header is written afterwards and so states the patched size.
        if (fault_ && !fault_->patch.isEmpty()) {
            const QJsonDocument document = QJsonDocument::fromJson(body);
            if (document.isObject())
                payload = QJsonDocument(merged_object(document.object(), fault_->patch)).toJson(QJsonDocument::Compact);
        }
        QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + store_reason(status) + "\r\n";
        for (const auto &[name, value] : headers)
            out += name + ": " + value + "\r\n";
        if (fault_) {
            for (const auto &[name, value] : fault_->headers)
                out += name + ": " + value + "\r\n";
        }
        out += "Content-Length: " + QByteArray::number(payload.size()) + "\r\n";
        out += keep_alive_ ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
        out += payload;
        // Logged before the client can see the reply, so a test reading the log is never early.
        if (log)
            note(status, stored);
        discard_temp();
        // A delayed answer is kept whole in the timer's copy, and the delay is set to zero so that
        // it counts once.
        if (fault_ && fault_->delay_ms > 0 && phase_ != Phase::parked) {
            // The worker's own timer: no thread waits while the answer is late.
            phase_ = Phase::parked;
            QTimer::singleShot(std::exchange(fault_->delay_ms, 0), this, [this, out] {
                if (phase_ != Phase::parked)
                    return;
                // Has to leave the parked phase first, because after_reply() does nothing while
                // parked.
                phase_ = Phase::head;
                socket_->write(out);
                after_reply();
                advance();
            });
            return;
        }
        socket_->write(out);
        after_reply();
    }

    // Decides what follows an answer: closing, skipping a refused body, or the next head.
    void after_reply()
    {
        if (phase_ == Phase::parked)
            return;
        get_in_flight_.reset();
        if (!next_request())
            return;
        // Set after next_request(), which has just chosen the head phase; the rest of the old body
        // would otherwise be read as a request.
        if (discard_ > 0)
            phase_ = Phase::discard;
    }

    DevCloudObjectStore *store_;
    QTcpSocket *socket_ = nullptr;
    Phase phase_ = Phase::head;
    // True while advance() runs its loop; see there.
    bool advancing_ = false;
    bool budget_timer_ = false;
    QByteArray head_;
    QByteArray method_;
    QString path_;
    QString query_;
    QString route_;
    QString target_;
    QList<std::pair<QByteArray, QByteArray>> headers_;
    bool cookie_ = false;
    bool authorization_ = false;
    bool keep_alive_ = true;
    bool blob_ = false;
    // The body length that the request stated; received_ counts towards it.
    std::int64_t length_ = 0;
    std::int64_t received_ = 0;
    // A stored PUT's object until its note makes it visible.
    std::optional<DevCloudObjectStore::Object> pending_object_;
    // File bytes that a GET has still to queue, while sent_ counts those queued, for the hold
    // mark.
    std::int64_t remaining_ = 0;
    std::int64_t extra_ = 0; // bytes past the object a wrong length adds
    std::int64_t sent_ = 0;
    // Bytes of a refused request's body still to be read past.
    std::int64_t discard_ = 0;
    std::uint64_t generation_ = 0; // releases seen when the fault was taken
    std::int64_t queued_ = 0; // GET bytes handed to the socket and not yet written
    std::shared_ptr<void> get_in_flight_; // an object GET not yet answered whole
    QString expected_sha512_;
    DevStreamHash hash_ { DevStreamHash::Sha512 };
    std::unique_ptr<QFile> temp_;
    std::unique_ptr<QFile> source_;
    std::optional<DevCloudObjectFault> fault_;
};

// A worker thread's receiver of new connections.
class DevCloudObjectWorker : public QObject
{
public:
    explicit DevCloudObjectWorker(DevCloudObjectStore *store)
        : store_(store)
    {
    }
    // Runs on the worker's thread. Making the connection a child of the worker means that deleting
    // the worker ends it too.
    void accept(qintptr descriptor) { (new DevCloudObjectConnection(store_, descriptor))->setParent(this); }

private:
    DevCloudObjectStore *store_;
};

// The secret is drawn anew for each store, so URLs signed by an earlier one are refused, even over
// the same folder. Without a folder the store uses a temporary directory that goes when the store
// does.
DevCloudObjectStore::DevCloudObjectStore(const QString &folder)
    : secret_(32, Qt::Uninitialized)
{
    for (char &c : secret_)
        c = static_cast<char>(QRandomGenerator::system()->bounded(256));
    if (folder.isEmpty()) {
        temporary_ = std::make_unique<QTemporaryDir>();
        folder_ = temporary_->path();
    } else {
        folder_ = QDir(folder).absolutePath();
    }
    QDir().mkpath(folder_);
    QFile::setPermissions(folder_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    now_ = [] { return QDateTime::currentSecsSinceEpoch(); };
}

// Stops listening first, so that no new socket reaches a worker being deleted. Each delete is
// waited for, so every connection has ended while the store's members still exist. Destroying the
// store from one of its own workers would wait for itself.
DevCloudObjectStore::~DevCloudObjectStore()
{
    close();
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        DevCloudObjectWorker *worker = workers_.at(i);
        // Connections are the worker's children's siblings: end them on their own thread.
        QMetaObject::invokeMethod(
            worker, [worker] { delete worker; }, Qt::BlockingQueuedConnection);
        threads_.at(i)->quit();
        threads_.at(i)->wait();
    }
}

// The workers have to be there before listen(), because incomingConnection() picks one by index.
// Port 0 lets the system choose a free port, which origin() then reports.
bool DevCloudObjectStore::start(const QHostAddress &address)
{
    for (int i = 0; i < kWorkers; ++i) {
        auto thread = std::make_unique<QThread>();
        thread->setObjectName(QStringLiteral("ObjectStore%1").arg(i));
        thread->start();
        auto *worker = new DevCloudObjectWorker(this);
        // Possible only because the worker has no parent. From here on its slots and posted jobs
        // run on the new thread.
        worker->moveToThread(thread.get());
        workers_.push_back(worker);
        threads_.push_back(std::move(thread));
    }
    return listen(address, 0);
}

// Holds the real port only after start() has succeeded, so URLs must not be signed before that.
QUrl DevCloudObjectStore::origin() const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(serverAddress().toString());
    url.setPort(serverPort());
    return url;
}

// Hands the raw descriptor over in turn and leaves it to the worker to make the socket on its own
// thread.
void DevCloudObjectStore::incomingConnection(qintptr descriptor)
{
    DevCloudObjectWorker *worker = workers_.at(static_cast<std::size_t>(next_worker_));
    next_worker_ = (next_worker_ + 1) % kWorkers;
    QMetaObject::invokeMethod(worker, [worker, descriptor] { worker->accept(descriptor); }, Qt::QueuedConnection);
}

// The clock gives seconds, and expiry is measured against it. It may be called from any worker
// thread, outside the store's lock.
void DevCloudObjectStore::set_clock(std::function<std::int64_t()> now_seconds)
{
    QMutexLocker lock(&mutex_);
    now_ = std::move(now_seconds);
}

// Keeps two tallies, one for the transfer and one under the empty key for all of them, each as a
// pair of current and highest. Two overlapping GETs leave the highest at 2 even after both have
// ended. The returned handle lowers the current count when its last copy goes.
std::shared_ptr<void> DevCloudObjectStore::begin_get(const QString &transfer_id)
{
    std::shared_ptr<GetsInFlight> gets = gets_;
    {
        std::lock_guard lock(gets->mutex);
        for (const QString &key : { transfer_id, QString() }) {
            auto &[now, most] = gets->counts[key];
            most = std::max(most, ++now);
        }
    }
    // A shared_ptr runs its deleter even when it holds a null pointer, and that is all this one is
    // for. It also shares the tallies themselves, so they outlive the store if a handle does.
    return std::shared_ptr<void>(nullptr, [gets, transfer_id](void *) {
        std::lock_guard lock(gets->mutex);
        gets->counts[transfer_id].first -= 1;
        gets->counts[QString()].first -= 1;
    });
}

// An empty id asks for all transfers together; an unknown one gives 0.
int DevCloudObjectStore::most_gets_in_flight(const QString &transfer_id) const
{
    std::lock_guard lock(gets_->mutex);
    return gets_->counts.value(transfer_id).second;
}

// With an observer set, the store no longer commits by itself. The observer has to run
// event.commit whenever there is one, or the object stays claimed and never becomes readable.
void DevCloudObjectStore::set_observer(std::function<void(const DevCloudObjectEvent &)> observer)
{
    QMutexLocker lock(&mutex_);
    observer_ = std::move(observer);
}

void DevCloudObjectStore::set_expirer(std::function<void(std::int64_t expires_at)> expirer)
{
    QMutexLocker lock(&mutex_);
    expirer_ = std::move(expirer);
}

// The callback is copied under the lock and called outside it, so it can use the store's own
// locking methods. now(), notify() and placed() do the same.
void DevCloudObjectStore::expire(std::int64_t expires_at) const
{
    std::function<void(std::int64_t)> expirer;
    {
        QMutexLocker lock(&mutex_);
        expirer = expirer_;
    }
    if (expirer)
        expirer(expires_at);
}

std::int64_t DevCloudObjectStore::now() const
{
    std::function<std::int64_t()> clock;
    {
        QMutexLocker lock(&mutex_);
        clock = now_;
    }
    return clock();
}

// Without an observer the commit runs right here, so an object is visible by the time its PUT is
// answered.
void DevCloudObjectStore::notify(const DevCloudObjectEvent &event) const
{
    std::function<void(const DevCloudObjectEvent &)> observer;
    {
        QMutexLocker lock(&mutex_);
        observer = observer_;
    }
    if (observer)
        observer(event);
    else if (event.commit)
        event.commit();
}

// Builds the form that object_parts() takes apart again.
QString DevCloudObjectStore::object_path(const QString &transfer_id, const QString &file_id, std::int64_t index)
{
    return QStringLiteral("/objects/%1/%2/%3").arg(transfer_id, file_id).arg(index);
}

namespace {
QString signature_of(const QByteArray &secret, const QByteArray &method, const QString &path,
    std::int64_t expires_at, const QString &signed_headers)
{
    // Method, path, expiry and header list are all covered, one per line so that none can run into
    // the next. A URL signed for GET is therefore no good for PUT, nor for another path or a later
    // expiry.
    const QByteArray text = method + '\n' + path.toUtf8() + '\n' + QByteArray::number(expires_at) + '\n'
        + signed_headers.toLatin1();
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(text, secret, QCryptographicHash::Sha256).toHex());
}
} // namespace

QUrl DevCloudObjectStore::signed_url(const QByteArray &method, const QString &path, std::int64_t expires_at) const
{
    const QString headers = method == "PUT" ? kPutHeaders : kGetHeaders;
    QUrl url = origin();
    url.setPath(path);
    QUrlQuery query;
    // The semicolon is escaped by hand here; check_signature() decodes the item fully before
    // comparing it with the plain list.
    query.addQueryItem(QStringLiteral("X-Amz-SignedHeaders"), QString(headers).replace(QLatin1Char(';'), QLatin1String("%3B")));
    query.addQueryItem(QStringLiteral("expires"), QString::number(expires_at));
    query.addQueryItem(QStringLiteral("signature"), signature_of(secret_, method, path, expires_at, headers));
    url.setQuery(query);
    return url;
}

DevCloudObjectStore::Signed DevCloudObjectStore::check_signature(
    const QByteArray &method, const QString &path, const QString &query_text) const
{
    const QUrlQuery query(query_text);
    const auto items = query.queryItems(QUrl::FullyDecoded);
    // Exactly the three items that signed_url() writes; any addition makes the URL invalid, though
    // the signature itself does not cover it.
    if (items.size() != 3)
        return {};
    const QString headers = query.queryItemValue(QStringLiteral("X-Amz-SignedHeaders"), QUrl::FullyDecoded);
    const QString expires_text = query.queryItemValue(QStringLiteral("expires"));
    const QString given = query.queryItemValue(QStringLiteral("signature"));
    bool number = false;
    const std::int64_t expires_at = expires_text.toLongLong(&number);
    if (!number || headers != (method == "PUT" ? kPutHeaders : kGetHeaders))
        return {};
    const QString wanted = signature_of(secret_, method, path, expires_at, headers);
    // Compared in full whatever differs first.
    int difference = given.size() == wanted.size() ? 0 : 1;
    for (qsizetype i = 0; i < std::min(given.size(), wanted.size()); ++i)
        difference |= given.at(i).unicode() ^ wanted.at(i).unicode();
    if (difference != 0)
        return {};
    // A valid signature that has run out is reported with its expiry time, not as invalid. It
    // counts as expired from the very second named: with 1000 in the URL, 999 is the last good
    // one.
    return { true, now() >= expires_at, expires_at };
}

// Must come before the PUT of that path. A second call replaces the first expectation.
void DevCloudObjectStore::expect(const QString &path, const Expectation &expectation)
{
    QMutexLocker lock(&mutex_);
    expectations_.insert(path, expectation);
}

std::optional<DevCloudObjectStore::Expectation> DevCloudObjectStore::expectation(const QString &path) const
{
    QMutexLocker lock(&mutex_);
    const auto it = expectations_.constFind(path);
    if (it == expectations_.constEnd())
        return std::nullopt;
    return *it;
}

// Knows committed objects only. One that is placed but whose event is not yet committed still
// reads as absent.
std::optional<DevCloudObjectStore::Object> DevCloudObjectStore::object(const QString &path) const
{
    QMutexLocker lock(&mutex_);
    const auto it = objects_.constFind(path);
    if (it == objects_.constEnd())
        return std::nullopt;
    return *it;
}

// Record and claim change under one lock, so there is no moment at which the path is neither
// stored nor claimed and another PUT could take it.
void DevCloudObjectStore::stored(const QString &path, const Object &object)
{
    QMutexLocker lock(&mutex_);
    objects_.insert(path, object);
    claims_.remove(path);
}

// The winner has to end its claim, through stored() on success or unclaim() on failure.
bool DevCloudObjectStore::claim(const QString &path)
{
    QMutexLocker lock(&mutex_);
    if (objects_.contains(path) || claims_.contains(path))
        return false;
    claims_.insert(path);
    return true;
}

void DevCloudObjectStore::unclaim(const QString &path)
{
    QMutexLocker lock(&mutex_);
    claims_.remove(path);
}

void DevCloudObjectStore::set_placed_hook(std::function<void(const QString &path)> hook)
{
    QMutexLocker lock(&mutex_);
    placed_hook_ = std::move(hook);
}

// Runs on the worker thread of the PUT, before that PUT is logged, so a slow hook holds up every
// connection of that worker.
void DevCloudObjectStore::placed(const QString &path) const
{
    std::function<void(const QString &)> hook;
    {
        QMutexLocker lock(&mutex_);
        hook = placed_hook_;
    }
    if (hook)
        hook(path);
}

QHash<QString, DevCloudObjectStore::Object> DevCloudObjectStore::objects() const
{
    QMutexLocker lock(&mutex_);
    return objects_;
}

QHash<QString, DevCloudObjectStore::Expectation> DevCloudObjectStore::expectations() const
{
    QMutexLocker lock(&mutex_);
    return expectations_;
}

// Replaces the records only. The files must already lie in the folder; a recorded object without
// its file is answered with 404.
void DevCloudObjectStore::restore(const QHash<QString, Object> &objects, const QHash<QString, Expectation> &expectations)
{
    QMutexLocker lock(&mutex_);
    objects_ = objects;
    expectations_ = expectations;
}

// The path starts with a slash, so it can follow the folder directly.
QString DevCloudObjectStore::file_of(const QString &path) const
{
    return folder_ + path;
}

bool DevCloudObjectStore::remove(const QString &path)
{
    // The file goes under the lock too, so it never takes a new PUT's object placed after the record.
    QMutexLocker lock(&mutex_);
    if (!objects_.remove(path))
        return false;
    QFile::remove(file_of(path));
    return true;
}

// Alters one byte on disk and leaves size, ETag and records as they were. The second seek is
// needed because reading moved the position on by one. XOR with a non-zero value always changes
// the byte, and a second call at the same offset puts it back.
bool DevCloudObjectStore::damage(const QString &path, std::int64_t offset)
{
    if (!object(path))
        return false;
    QFile file(file_of(path));
    if (offset < 0 || !file.open(QIODevice::ReadWrite) || offset >= file.size() || !file.seek(offset))
        return false;
    char byte = 0;
    if (!file.getChar(&byte) || !file.seek(offset))
        return false;
    return file.putChar(static_cast<char>(byte ^ 0x5a));
}

// Hands the file over piece by piece instead of loading it whole. A false result can come after
// some pieces have been passed on, so a caller must not use what it gathered until this returns
// true.
bool DevCloudObjectStore::read_object(const QString &path, const std::function<void(const QByteArray &)> &check) const
{
    if (!object(path))
        return false;
    QFile file(file_of(path));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    while (!file.atEnd()) {
        const QByteArray piece = file.read(kPieceBytes);
        // Not at the end and yet nothing read means a read error; without this the loop would
        // never finish.
        if (piece.isEmpty())
            return false;
        check(piece);
    }
    return true;
}

void DevCloudObjectStore::add_fault(const DevCloudObjectFault &fault)
{
    QMutexLocker lock(&mutex_);
    faults_.append(fault);
}

// Lists a field only when it differs from "not set", so a rule for any file shows no file_id.
// times is the number of uses left, as take_fault() counts it down.
QJsonArray DevCloudObjectStore::faults_json() const
{
    QMutexLocker lock(&mutex_);
    QJsonArray rules;
    for (const DevCloudObjectFault &fault : faults_) {
        QJsonObject rule { { QStringLiteral("route"), fault.route }, { QStringLiteral("times"), fault.times } };
        if (!fault.transfer_id.isEmpty())
            rule.insert(QStringLiteral("transfer_id"), fault.transfer_id);
        if (!fault.file_id.isEmpty())
            rule.insert(QStringLiteral("file_id"), fault.file_id);
        if (fault.segment_index >= 0)
            rule.insert(QStringLiteral("segment_index"), static_cast<qint64>(fault.segment_index));
        if (fault.status != 0)
            rule.insert(QStringLiteral("status"), fault.status);
        if (fault.drop_after_bytes >= 0)
            rule.insert(QStringLiteral("drop_after_bytes"), static_cast<qint64>(fault.drop_after_bytes));
        if (fault.hold_after_bytes >= 0)
            rule.insert(QStringLiteral("after_bytes"), static_cast<qint64>(fault.hold_after_bytes));
        if (fault.delay_ms > 0)
            rule.insert(QStringLiteral("delay_ms"), fault.delay_ms);
        const std::pair<const char *, bool> flags[] = { { "weak_etag", fault.weak_etag },
            { "content_range", fault.content_range }, { "wrong_length", fault.wrong_length },
            { "request_timeout", fault.request_timeout }, { "drop", fault.drop }, { "stall", fault.stall } };
        for (const auto &[name, set] : flags) {
            if (set)
                rule.insert(QLatin1String(name), true);
        }
        if (!fault.headers.isEmpty()) {
            QJsonArray headers;
            for (const auto &[name, value] : fault.headers)
                headers.append(QJsonArray { QString::fromLatin1(name), QString::fromLatin1(value) });
            rule.insert(QStringLiteral("headers"), headers);
        }
        if (!fault.patch.isEmpty())
            rule.insert(QStringLiteral("patch"), fault.patch);
        rules.append(rule);
    }
    return rules;
}

void DevCloudObjectStore::clear_faults()
{
    QMutexLocker lock(&mutex_);
    faults_.clear();
}

// The first rule that fits wins, in the order they were added; an empty id or a negative index
// fits everything. The release count is read under the same lock as the match, so no release can
// slip in between the two.
std::optional<DevCloudObjectFault> DevCloudObjectStore::take_fault(
    const QString &route, const QString &path, std::uint64_t *generation)
{
    const auto parts = object_parts(path);
    if (!parts)
        return std::nullopt;
    const auto &[transfer_id, file_id, index] = *parts;
    QMutexLocker lock(&mutex_);
    *generation = released_.load();
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->route != route || (!it->transfer_id.isEmpty() && it->transfer_id != transfer_id)
            || (!it->file_id.isEmpty() && it->file_id != file_id)
            || (it->segment_index >= 0 && it->segment_index != index))
            continue;
        // Copied before the rule may be erased just below.
        const DevCloudObjectFault fault = *it;
        // A rule with times 2 fits twice and is then gone. With 0 or less it is never counted down
        // and stays until the faults are cleared or, for a hold, released.
        if (it->times > 0 && --it->times == 0)
            faults_.erase(it);
        return fault;
    }
    return std::nullopt;
}

// False when a release has happened since the fault was taken: the hold it belongs to is already
// over, and parking now would wait for a release that may never come. The caller then has to carry
// on by itself.
bool DevCloudObjectStore::park(QObject *connection, std::uint64_t generation, std::function<void()> resume)
{
    QMutexLocker lock(&mutex_);
    if (generation != released_.load())
        return false;
    parked_.append({ QPointer<QObject>(connection), std::move(resume) });
    return true;
}

int DevCloudObjectStore::parked_count() const
{
    QMutexLocker lock(&mutex_);
    // A connection whose client went away is no longer waiting on the hold.
    return static_cast<int>(std::count_if(
        parked_.cbegin(), parked_.cend(), [](const auto &entry) { return !entry.first.isNull(); }));
}

// Ends all holds, whether reached, taken or still waiting for a request. As park() compares the
// count under the same lock, a connection is either in the list and gets its callback posted, or
// sees the new count and does not park.
void DevCloudObjectStore::release()
{
    QMutexLocker lock(&mutex_);
    QList<std::pair<QPointer<QObject>, std::function<void()>>> parked;
    parked.swap(parked_);
    // Holds still waiting to match are released too, and so are holds taken but not reached.
    faults_.removeIf([](const DevCloudObjectFault &fault) { return fault.hold_after_bytes >= 0; });
    released_.fetch_add(1);
    // Posted under the lock: a connection unparks itself under it before it can be deleted.
    for (auto &[connection, resume] : parked) {
        // The callback runs later on the connection's own thread. If the client has gone by then,
        // the callback finds another phase and does nothing.
        if (connection)
            QMetaObject::invokeMethod(connection.data(), std::move(resume), Qt::QueuedConnection);
    }
}

void DevCloudObjectStore::unpark(QObject *connection)
{
    QMutexLocker lock(&mutex_);
    parked_.removeIf([connection](const auto &entry) { return entry.first.data() == connection; });
}

// Needs start() to have run. The job shares its thread with live connections, so a long one holds
// them up. Jobs take turns by a counter of their own, apart from the one for sockets.
void DevCloudObjectStore::run_on_worker(std::function<void()> job)
{
    QMutexLocker lock(&mutex_);
    DevCloudObjectWorker *worker = workers_.at(static_cast<std::size_t>(next_job_worker_));
    next_job_worker_ = (next_job_worker_ + 1) % kWorkers;
    QMetaObject::invokeMethod(worker, std::move(job), Qt::QueuedConnection);
}

// Either the whole amount is reserved or none of it. The check and the addition have to be one
// step, or two connections could each see room and together pass the bound.
bool DevCloudObjectStore::reserve_queue(std::int64_t bytes)
{
    std::int64_t queued = queued_.load();
    while (true) {
        if (queued + bytes > kStoreQueueBytes)
            return false;
        // On failure this loads the current total into `queued`, so the bound is tested again with
        // the fresh number.
        if (queued_.compare_exchange_weak(queued, queued + bytes))
            return true;
    }
}

// Every reserved byte has to come back exactly once: unused ones straight after the budget is
// known, the others when written or when the connection ends.
void DevCloudObjectStore::settle_queue(std::int64_t bytes)
{
    queued_.fetch_sub(bytes);
}

// Zero or less means no limit. The bucket starts empty, so a new limit gives no opening burst.
void DevCloudObjectStore::set_rate_limit(std::int64_t bytes_per_second)
{
    QMutexLocker lock(&mutex_);
    rate_ = bytes_per_second;
    bucket_ = 0;
    bucket_at_ms_ = rate_now_ms();
}

void DevCloudObjectStore::set_rate_clock(std::function<std::int64_t()> now_ms, std::function<void()> spent)
{
    QMutexLocker lock(&mutex_);
    rate_clock_ = std::move(now_ms);
    budget_spent_ = std::move(spent);
    // The new clock may count from another zero, so the last reading has to be taken again from
    // it.
    bucket_at_ms_ = rate_now_ms();
}

// Its callers hold mutex_, so a test's clock runs under the lock, unlike the other callbacks.
std::int64_t DevCloudObjectStore::rate_now_ms() const
{
    return rate_clock_ ? rate_clock_() : monotonic_ms();
}

// Grants as many bytes as have built up since the last call, possibly none. At 1,000,000 bytes a
// second with an empty bucket, 20 ms bring 20,000, so a wish for 65,536 gets 20,000; after a long
// pause the cap leaves 100,000. The cap is at least 1, so that even a rate below ten a second
// moves.
std::int64_t DevCloudObjectStore::take_budget(std::int64_t wanted)
{
    QMutexLocker lock(&mutex_);
    if (rate_ <= 0)
        return wanted;
    const std::int64_t at = rate_now_ms();
    // At most a tenth of a second's bytes saved up, so the rate holds over short windows too.
    bucket_ = std::min<double>(bucket_ + static_cast<double>(at - bucket_at_ms_) * rate_ / 1000.0,
        std::max<double>(static_cast<double>(rate_) / 10.0, 1.0));
    bucket_at_ms_ = at;
    const std::int64_t allowed = std::min<std::int64_t>(wanted, static_cast<std::int64_t>(bucket_));
    // Only whole bytes are granted; the fraction stays in the bucket, so slow rates lose nothing
    // to rounding.
    bucket_ -= static_cast<double>(allowed);
    if (allowed < wanted && budget_spent_) {
        const std::function<void()> spent = budget_spent_;
        // Called outside the lock so that the callback can use the store, for instance to move a
        // test's clock on.
        lock.unlock();
        spent();
    }
    return allowed;
}

// A fixed pause, not a computed one: a connection that finds too little after it simply waits
// again.
int DevCloudObjectStore::budget_wait_ms() const
{
    QMutexLocker lock(&mutex_);
    if (rate_ <= 0)
        return 0;
    return 10;
}

} // namespace vorlen::devservice
