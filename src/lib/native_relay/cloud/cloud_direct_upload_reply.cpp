/*
 * Sends one HTTP/1.1 PUT over a socket of its own and presents the answer as a QNetworkReply. A
 * zero-delay timer opens the plain or TLS socket, the request is written once that is ready, and
 * from then on the socket's signals drive everything. Arriving bytes gather in `raw_`, the head is
 * parsed off their front, and body bytes move to `readable_` for the reader. An exchange ends
 * through `complete` or `fail`; both set `done_`, which the handlers check so that a late socket
 * signal cannot finish the reply twice.
 */
#include "native_relay/cloud/cloud_direct_upload_reply.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <optional>
#include <utility>

namespace vorlen::native {

namespace {

// A CR or LF inside a name or value would end its line early, and the rest would be read as a
// further header or as the body.
bool header_text_ok(const QByteArray &text)
{
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The errors the network access manager gives the same statuses, so retry decisions read the
// same either way.
QNetworkReply::NetworkError status_error(int status)
{
    switch (status) {
    case 400: return QNetworkReply::ProtocolInvalidOperationError;
    case 401: return QNetworkReply::AuthenticationRequiredError;
    case 403: return QNetworkReply::ContentAccessDenied;
    case 404: return QNetworkReply::ContentNotFoundError;
    case 405: return QNetworkReply::ContentOperationNotPermittedError;
    case 409: return QNetworkReply::ContentConflictError;
    case 410: return QNetworkReply::ContentGoneError;
    case 500: return QNetworkReply::InternalServerError;
    case 501: return QNetworkReply::OperationNotImplementedError;
    case 503: return QNetworkReply::ServiceUnavailableError;
    default: break;
    }
    // Codes without a row of their own fall back by range: 418 gives UnknownContentError, 502
    // UnknownServerError. A 3xx passes as NoError, so a redirect finishes as a plain answer that
    // the caller sees by its status attribute.
    if (status >= 400 && status < 500)
        return QNetworkReply::UnknownContentError;
    if (status >= 500)
        return QNetworkReply::UnknownServerError;
    return QNetworkReply::NoError;
}

QNetworkReply::NetworkError socket_error(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError: return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError: return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError: return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError: return QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError: return QNetworkReply::SslHandshakeFailedError;
    default: return QNetworkReply::UnknownNetworkError;
    }
}

// A chunked body decoded once whole; nullopt while its last chunk has not come.
std::optional<QByteArray> dechunked(const QByteArray &raw, bool *malformed)
{
    // Decoding starts again from the first byte on each call, since `raw` is not consumed. For
    // "4\r\nWiki\r\n0\r\n\r\n" the size line ends at 1, the data starts at 3, the next size line
    // at 9, and the zero chunk returns "Wiki".
    QByteArray out;
    qsizetype at = 0;
    for (;;) {
        const qsizetype line_end = raw.indexOf("\r\n", at);
        if (line_end < 0)
            return std::nullopt;
        QByteArray size_text = raw.mid(at, line_end - at);
        // A chunk extension is cut off before the hex size is read: "1a;x=y" becomes "1a", which
        // is 26.
        if (const qsizetype extension = size_text.indexOf(';'); extension >= 0)
            size_text.truncate(extension);
        bool ok = false;
        const qlonglong size = size_text.trimmed().toLongLong(&ok, 16);
        // The upper bound also keeps the sums with `size` below from overflowing.
        if (!ok || size < 0 || size > CloudDirectUploadReply::k_response_limit) {
            *malformed = true;
            return std::nullopt;
        }
        at = line_end + 2;
        if (size == 0)
            return raw.indexOf("\r\n", at) >= 0 ? std::optional<QByteArray>(out) : std::nullopt;
        // The two extra bytes are the CRLF after the chunk's data; a chunk is taken only when that
        // has come too.
        if (raw.size() - at < size + 2)
            return std::nullopt;
        out.append(raw.constData() + at, qsizetype(size));
        at += qsizetype(size) + 2;
    }
}

} // namespace

CloudDirectUploadReply::CloudDirectUploadReply(const QNetworkRequest &request, QByteArray body,
                                               std::shared_ptr<const void> keepalive,
                                               QObject *parent)
    : QNetworkReply(parent)
    , body_(std::move(body))
    , keepalive_(std::move(keepalive))
{
    setRequest(request);
    setUrl(request.url());
    setOperation(QNetworkAccessManager::PutOperation);
    // Unbuffered, so QIODevice keeps no read buffer of its own and reads are served by `readData`
    // straight from `readable_`.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    // Started from the event loop, as a manager's reply is, so a caller connects first.
    QTimer::singleShot(0, this, [this]() { start(); });
}

CloudDirectUploadReply::~CloudDirectUploadReply()
{
    if (socket_)
        socket_->abort();
}

bool CloudDirectUploadReply::usable_for(const QUrl &url, const QNetworkAccessManager &manager)
{
    const QString scheme = url.scheme();
    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty())
        return false;
    // DefaultProxy means the manager has no proxy of its own, which leaves the choice to the
    // application's settings queried below.
    const QNetworkProxy::ProxyType own = manager.proxy().type();
    if (own != QNetworkProxy::DefaultProxy && own != QNetworkProxy::NoProxy)
        return false;
    // A factory may choose differently for each request, so its presence alone rules the direct
    // connection out.
    if (manager.proxyFactory() != nullptr)
        return false;
    const QList<QNetworkProxy> proxies =
        QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url, QNetworkProxyQuery::UrlRequest));
    // Only the first proposal counts: a list of NoProxy then HttpProxy passes, the reverse order
    // does not.
    return proxies.isEmpty() || proxies.first().type() == QNetworkProxy::NoProxy
           || proxies.first().type() == QNetworkProxy::DefaultProxy;
}

void CloudDirectUploadReply::start()
{
    // An abort before the event loop got here has already finished the reply, so no connection may
    // be opened.
    if (done_)
        return;
    const QUrl target = url();
    const bool secure = target.scheme() == QLatin1String("https");
    const int port = target.port(secure ? 443 : 80);
    QAbstractSocket *socket = nullptr;
    if (secure) {
        auto *tls = new QSslSocket(this);
        QSslConfiguration configuration = request().sslConfiguration();
        // ALPN offers HTTP/1.1 alone because the request is written as HTTP/1.1 text; a server
        // that settled on HTTP/2 would expect binary frames.
        configuration.setAllowedNextProtocols({ QSslConfiguration::NextProtocolHttp1_1 });
        tls->setSslConfiguration(configuration);
        // Waits for `encrypted`, as a TLS socket reports `connected` before its handshake is
        // through.
        QObject::connect(tls, &QSslSocket::encrypted, this, [this]() { send_request(); });
        QObject::connect(tls, &QSslSocket::sslErrors, this, [this](const QList<QSslError> &) {
            fail(QNetworkReply::SslHandshakeFailedError,
                 QStringLiteral("The edge's certificate was refused."));
        });
        socket = tls;
    } else {
        socket = new QTcpSocket(this);
        QObject::connect(socket, &QAbstractSocket::connected, this, [this]() { send_request(); });
    }
    // Without this the socket would take the application's default proxy; it has to be set before
    // connecting.
    socket->setProxy(QNetworkProxy::NoProxy);
    socket_ = socket;
    QObject::connect(socket, &QAbstractSocket::readyRead, this, [this]() { take_bytes(); });
    QObject::connect(socket, &QAbstractSocket::disconnected, this, [this]() { conclude_at_close(); });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, this,
                     [this](QAbstractSocket::SocketError error) {
                         // The peer closing is not a failure in itself: an answer with no length
                         // ends exactly so, and `conclude_at_close` tells the cases apart.
                         if (error == QAbstractSocket::RemoteHostClosedError) {
                             conclude_at_close();
                             return;
                         }
                         if (socket_)
                             fail(socket_error(error), socket_->errorString());
                     });
    if (secure)
        static_cast<QSslSocket *>(socket)->connectToHostEncrypted(target.host(), quint16(port));
    else
        socket->connectToHost(target.host(), quint16(port));
}

void CloudDirectUploadReply::send_request()
{
    if (done_ || !socket_)
        return;
    const QUrl target = url();
    // The fully encoded form is plain ASCII, so the conversion to Latin-1 loses nothing.
    QByteArray path = target.path(QUrl::FullyEncoded).toLatin1();
    if (path.isEmpty())
        path = "/";
    if (target.hasQuery())
        path += '?' + target.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = target.host(QUrl::FullyEncoded).toLatin1();
    // An IPv6 literal needs brackets to keep its colons apart from the port's: host ::1 on port
    // 8080 is sent as [::1]:8080.
    if (host.contains(':'))
        host = '[' + host + ']';
    const bool secure = target.scheme() == QLatin1String("https");
    if (target.port() != -1 && target.port() != (secure ? 443 : 80))
        host += ':' + QByteArray::number(target.port());
    QByteArray head = "PUT " + path + " HTTP/1.1\r\nHost: " + host
                      + "\r\nContent-Length: " + QByteArray::number(body_.size())
                      + "\r\nConnection: close\r\n";
    for (const QByteArray &name : request().rawHeaderList()) {
        const QByteArray lower = name.toLower();
        // These three are already in the head; a second copy could contradict the first, as with
        // two different lengths.
        if (lower == "host" || lower == "content-length" || lower == "connection")
            continue;
        const QByteArray value = request().rawHeader(name);
        // The head is written to the socket only after this loop, so a refused header means no
        // part of the request was sent.
        if (!header_text_ok(name) || !header_text_ok(value) || name.contains(':')) {
            fail(QNetworkReply::ProtocolInvalidOperationError,
                 QStringLiteral("An upload header cannot be sent."));
            return;
        }
        head += name + ": " + value + "\r\n";
    }
    head += "\r\n";
    socket_->write(head);
    // Written as the array itself: the socket keeps a reference, not a copy.
    if (!body_.isEmpty())
        socket_->write(body_);
}

void CloudDirectUploadReply::take_bytes()
{
    if (done_ || !socket_)
        return;
    const QByteArray bytes = socket_->readAll();
    // Counts everything received, interim heads and chunk framing included, so the limit bounds
    // the whole answer and not just the decoded body.
    taken_ += bytes.size();
    if (taken_ > k_response_limit) {
        fail(QNetworkReply::ProtocolFailure, QStringLiteral("The upload reply is too long."));
        return;
    }
    raw_.append(bytes);
    // Interim heads are passed over here: a 100 head and the 200 head behind it in one read take
    // two turns. An incomplete head stays in `raw_` for the next call.
    while (!head_done_) {
        const qsizetype end = raw_.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        if (!parse_head(end))
            return;
    }
    // A chunked body stays in `raw_` until its end has come, then is delivered in one piece; the
    // reader sees nothing of it earlier.
    if (chunked_) {
        bool malformed = false;
        const auto whole = dechunked(raw_, &malformed);
        if (malformed) {
            fail(QNetworkReply::ProtocolFailure, QStringLiteral("The upload reply is malformed."));
            return;
        }
        if (whole) {
            deliver(*whole);
            complete();
        }
        return;
    }
    if (!raw_.isEmpty()) {
        qsizetype use = raw_.size();
        // Bytes beyond the announced length are dropped: with a length of 10, 8 received and 5
        // waiting, 2 are used and 3 discarded.
        if (content_length_ >= 0)
            use = qsizetype(std::min<qint64>(use, content_length_ - body_received_));
        body_received_ += use;
        deliver(raw_.left(use));
        raw_.clear();
    }
    // Also ends an answer with Content-Length 0 right after its head. Without a length the reply
    // stays open until the connection closes.
    if (content_length_ >= 0 && body_received_ >= content_length_)
        complete();
}

// Returns false only after `fail`. True covers an interim head as well as the final one;
// `head_done_` tells the caller which it was.
bool CloudDirectUploadReply::parse_head(qsizetype end)
{
    const QList<QByteArray> lines = raw_.left(end).split('\n');
    raw_.remove(0, end + 4);
    // `value` gives an empty item where a line or word is absent, so a short status line fails the
    // check below instead of indexing out of range.
    const QList<QByteArray> status_line = lines.value(0).trimmed().split(' ');
    bool ok = false;
    const int status = status_line.value(1).toInt(&ok);
    if (status_line.size() < 2 || !status_line.first().startsWith("HTTP/1.") || !ok || status < 100
        || status > 599) {
        fail(QNetworkReply::ProtocolFailure, QStringLiteral("The upload reply is malformed."));
        return false;
    }
    // An interim answer ends with its own head; the real one follows.
    if (status < 200)
        return true;
    head_done_ = true;
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute,
                 QString::fromLatin1(status_line.mid(2).join(' ')));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        // Repeated names are folded into one value: lines with "a" and "b" read back as "a, b".
        const QByteArray before = rawHeader(name);
        setRawHeader(name, before.isEmpty() ? value : before + ", " + value);
        if (name.compare("content-length", Qt::CaseInsensitive) == 0) {
            bool valid = false;
            content_length_ = value.toLongLong(&valid);
            // -1 marks an absent length in `content_length_`, so a negative value from the wire
            // must not pass for one.
            if (!valid || content_length_ < 0) {
                fail(QNetworkReply::ProtocolFailure, QStringLiteral("The upload reply is malformed."));
                return false;
            }
        }
        // Chunking wins over a length if both are present, because `take_bytes` tests `chunked_`
        // first.
        if (name.compare("transfer-encoding", Qt::CaseInsensitive) == 0
            && value.toLower().contains("chunked"))
            chunked_ = true;
    }
    // An error status does not stop the exchange: the body is still read, and `complete` emits the
    // error once it has all come.
    if (const NetworkError error = status_error(status); error != QNetworkReply::NoError)
        setError(error, QString::fromLatin1(status_line.mid(2).join(' ')));
    emit metaDataChanged();
    return true;
}

void CloudDirectUploadReply::conclude_at_close()
{
    // One close can arrive both as `disconnected` and as an error; whichever comes second stops
    // here.
    if (done_)
        return;
    // The last bytes may still sit in the socket when it closes, and may be what completes the
    // answer.
    if (socket_ && socket_->bytesAvailable() > 0)
        take_bytes();
    if (done_)
        return;
    // Closed before a whole answer: as the manager says of a connection that went away.
    if (!head_done_ || chunked_ || (content_length_ >= 0 && body_received_ < content_length_)) {
        fail(QNetworkReply::RemoteHostClosedError,
             QStringLiteral("The connection closed before the upload was answered."));
        return;
    }
    // What remains is a body with neither length nor chunking, whose regular end is the close.
    complete();
}

void CloudDirectUploadReply::deliver(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    readable_.append(bytes);
    emit readyRead();
}

void CloudDirectUploadReply::complete()
{
    // A slot on `readyRead`, emitted by `deliver` just before, may have aborted the reply already.
    if (done_)
        return;
    // Set before the socket is touched, since disconnecting can emit `disconnected` at once and
    // lead back into `conclude_at_close`.
    done_ = true;
    if (socket_)
        socket_->disconnectFromHost();
    keepalive_.reset();
    body_ = QByteArray();
    // Precedes the signals, so `isFinished` already holds true in their slots.
    setFinished(true);
    if (error() != QNetworkReply::NoError)
        emit errorOccurred(error());
    emit finished();
}

void CloudDirectUploadReply::fail(NetworkError code, const QString &text)
{
    if (done_)
        return;
    done_ = true;
    if (socket_)
        socket_->abort();
    keepalive_.reset();
    body_ = QByteArray();
    // Replaces an error set from the status: a 503 whose body breaks off ends as
    // RemoteHostClosedError.
    setError(code, text);
    setFinished(true);
    emit errorOccurred(code);
    emit finished();
}

void CloudDirectUploadReply::abort()
{
    // On a finished reply `fail` does nothing and only the close is left.
    fail(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
    close();
}

qint64 CloudDirectUploadReply::bytesAvailable() const
{
    return readable_.size() + QNetworkReply::bytesAvailable();
}

qint64 CloudDirectUploadReply::readData(char *data, qint64 max_size)
{
    const qint64 count = std::min<qint64>(max_size, readable_.size());
    // 0 tells the reader that more may come, -1 that the body is at its end.
    if (count <= 0)
        return done_ ? -1 : 0;
    std::copy_n(readable_.constData(), count, data);
    readable_.remove(0, qsizetype(count));
    return count;
}

} // namespace vorlen::native
