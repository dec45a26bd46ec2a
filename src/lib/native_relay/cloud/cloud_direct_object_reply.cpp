#include "native_relay/cloud/cloud_direct_object_reply.h"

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
std::optional<QByteArray> dechunked(const QByteArray &raw, qint64 limit, bool *malformed)
{
    QByteArray out;
    qsizetype at = 0;
    for (;;) {
        const qsizetype line_end = raw.indexOf("\r\n", at);
        if (line_end < 0)
            return std::nullopt;
        QByteArray size_text = raw.mid(at, line_end - at);
        if (const qsizetype extension = size_text.indexOf(';'); extension >= 0)
            size_text.truncate(extension);
        bool ok = false;
        const qlonglong size = size_text.trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0 || size > limit) {
            *malformed = true;
            return std::nullopt;
        }
        at = line_end + 2;
        if (size == 0)
            return raw.indexOf("\r\n", at) >= 0 ? std::optional<QByteArray>(out) : std::nullopt;
        if (raw.size() - at < size + 2)
            return std::nullopt;
        out.append(raw.constData() + at, qsizetype(size));
        at += qsizetype(size) + 2;
    }
}

} // namespace

CloudDirectObjectReply::CloudDirectObjectReply(const QNetworkRequest &request, QByteArray body,
                                               std::shared_ptr<const void> keepalive,
                                               QObject *parent)
    : QNetworkReply(parent)
    , body_(std::move(body))
    , keepalive_(std::move(keepalive))
{
    setRequest(request);
    setUrl(request.url());
    setOperation(QNetworkAccessManager::PutOperation);
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    // Started from the event loop, as a manager's reply is, so a caller connects first.
    QTimer::singleShot(0, this, [this]() { start(); });
}

CloudDirectObjectReply::CloudDirectObjectReply(const QNetworkRequest &request, qint64 body_limit,
                                               QObject *parent)
    : QNetworkReply(parent)
    , get_(true)
    , response_limit_(std::max<qint64>(body_limit, 0) + k_response_limit)
{
    setRequest(request);
    setUrl(request.url());
    setOperation(QNetworkAccessManager::GetOperation);
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    QTimer::singleShot(0, this, [this]() { start(); });
}

CloudDirectObjectReply::~CloudDirectObjectReply()
{
    if (socket_)
        socket_->abort();
}

bool CloudDirectObjectReply::usable_for(const QUrl &url, const QNetworkAccessManager &manager)
{
    const QString scheme = url.scheme();
    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty())
        return false;
    const QNetworkProxy::ProxyType own = manager.proxy().type();
    if (own != QNetworkProxy::DefaultProxy && own != QNetworkProxy::NoProxy)
        return false;
    if (manager.proxyFactory() != nullptr)
        return false;
    const QList<QNetworkProxy> proxies =
        QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url, QNetworkProxyQuery::UrlRequest));
    return proxies.isEmpty() || proxies.first().type() == QNetworkProxy::NoProxy
           || proxies.first().type() == QNetworkProxy::DefaultProxy;
}

void CloudDirectObjectReply::start()
{
    if (done_)
        return;
    const QUrl target = url();
    const bool secure = target.scheme() == QLatin1String("https");
    const int port = target.port(secure ? 443 : 80);
    QAbstractSocket *socket = nullptr;
    if (secure) {
        auto *tls = new QSslSocket(this);
        QSslConfiguration configuration = request().sslConfiguration();
        configuration.setAllowedNextProtocols({ QSslConfiguration::NextProtocolHttp1_1 });
        tls->setSslConfiguration(configuration);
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
    socket->setProxy(QNetworkProxy::NoProxy);
    // Bounded, so a reader that falls behind holds the sender back instead of this heap.
    if (get_)
        socket->setReadBufferSize(readBufferSize() > 0 ? std::min(readBufferSize(), k_get_read_ahead)
                                                       : k_get_read_ahead);
    socket_ = socket;
    QObject::connect(socket, &QAbstractSocket::readyRead, this, [this]() { take_bytes(); });
    QObject::connect(socket, &QAbstractSocket::disconnected, this, [this]() { conclude_at_close(); });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, this,
                     [this](QAbstractSocket::SocketError error) {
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

void CloudDirectObjectReply::send_request()
{
    if (done_ || !socket_)
        return;
    const QUrl target = url();
    QByteArray path = target.path(QUrl::FullyEncoded).toLatin1();
    if (path.isEmpty())
        path = "/";
    if (target.hasQuery())
        path += '?' + target.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = target.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    const bool secure = target.scheme() == QLatin1String("https");
    if (target.port() != -1 && target.port() != (secure ? 443 : 80))
        host += ':' + QByteArray::number(target.port());
    QByteArray head = (get_ ? "GET " : "PUT ") + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
    if (!get_)
        head += "Content-Length: " + QByteArray::number(body_.size()) + "\r\n";
    head += "Connection: close\r\n";
    for (const QByteArray &name : request().rawHeaderList()) {
        const QByteArray lower = name.toLower();
        if (lower == "host" || lower == "content-length" || lower == "connection")
            continue;
        const QByteArray value = request().rawHeader(name);
        if (!header_text_ok(name) || !header_text_ok(value) || name.contains(':')) {
            fail(QNetworkReply::ProtocolInvalidOperationError,
                 get_ ? QStringLiteral("A download header cannot be sent.")
                      : QStringLiteral("An upload header cannot be sent."));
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

void CloudDirectObjectReply::take_bytes()
{
    if (done_ || !socket_)
        return;
    if (streaming()) {
        // The reader takes the body from the connection itself, in its own buffer.
        const qint64 pending = socket_body_pending();
        if (content_length_ < 0 && body_received_ + pending > response_limit_) {
            fail(QNetworkReply::ProtocolFailure, QStringLiteral("The download reply is too long."));
            return;
        }
        if (pending > 0 || !readable_.isEmpty())
            emit readyRead();
        if (!done_ && content_length_ >= 0 && body_received_ + socket_body_pending() >= content_length_)
            complete();
        return;
    }
    const QByteArray bytes = socket_->readAll();
    taken_ += bytes.size();
    if (taken_ > response_limit_) {
        fail(QNetworkReply::ProtocolFailure, get_ ? QStringLiteral("The download reply is too long.")
                                                  : QStringLiteral("The upload reply is too long."));
        return;
    }
    raw_.append(bytes);
    while (!head_done_) {
        const qsizetype end = raw_.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        if (!parse_head(end))
            return;
    }
    if (chunked_) {
        bool malformed = false;
        const auto whole = dechunked(raw_, response_limit_, &malformed);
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
        if (content_length_ >= 0)
            use = qsizetype(std::min<qint64>(use, content_length_ - body_received_));
        body_received_ += use;
        deliver(raw_.left(use));
        raw_.clear();
    }
    if (done_)
        return;
    if (streaming()) {
        // What came with the head was delivered; the rest is read from the connection.
        take_bytes();
        return;
    }
    if (content_length_ >= 0 && body_received_ >= content_length_)
        complete();
}

qint64 CloudDirectObjectReply::socket_body_pending() const
{
    if (!streaming() || !socket_)
        return 0;
    const qint64 available = socket_->bytesAvailable();
    return content_length_ >= 0 ? std::min(available, content_length_ - body_received_) : available;
}

void CloudDirectObjectReply::keep_socket_body()
{
    const qint64 pending = socket_body_pending();
    if (pending <= 0)
        return;
    const qsizetype held = readable_.size();
    readable_.resize(held + qsizetype(pending));
    const qint64 read = socket_->read(readable_.data() + held, pending);
    readable_.resize(held + qsizetype(std::max<qint64>(read, 0)));
    body_received_ += std::max<qint64>(read, 0);
}

bool CloudDirectObjectReply::parse_head(qsizetype end)
{
    const QList<QByteArray> lines = raw_.left(end).split('\n');
    raw_.remove(0, end + 4);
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
        const QByteArray before = rawHeader(name);
        setRawHeader(name, before.isEmpty() ? value : before + ", " + value);
        if (name.compare("content-length", Qt::CaseInsensitive) == 0) {
            bool valid = false;
            content_length_ = value.toLongLong(&valid);
            if (!valid || content_length_ < 0) {
                fail(QNetworkReply::ProtocolFailure, QStringLiteral("The upload reply is malformed."));
                return false;
            }
        }
        if (name.compare("transfer-encoding", Qt::CaseInsensitive) == 0
            && value.toLower().contains("chunked"))
            chunked_ = true;
    }
    if (const NetworkError error = status_error(status); error != QNetworkReply::NoError)
        setError(error, QString::fromLatin1(status_line.mid(2).join(' ')));
    emit metaDataChanged();
    return true;
}

void CloudDirectObjectReply::conclude_at_close()
{
    if (done_)
        return;
    if (socket_ && socket_->bytesAvailable() > 0)
        take_bytes();
    if (done_)
        return;
    keep_socket_body();
    if (get_ && content_length_ < 0 && body_received_ > response_limit_) {
        fail(QNetworkReply::ProtocolFailure, QStringLiteral("The download reply is too long."));
        return;
    }
    // Closed before a whole answer: as the manager says of a connection that went away.
    if (!head_done_ || chunked_ || (content_length_ >= 0 && body_received_ < content_length_)) {
        fail(QNetworkReply::RemoteHostClosedError,
             get_ ? QStringLiteral("The connection closed before the download was answered.")
                  : QStringLiteral("The connection closed before the upload was answered."));
        return;
    }
    complete();
}

void CloudDirectObjectReply::deliver(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    readable_.append(bytes);
    emit readyRead();
}

void CloudDirectObjectReply::complete()
{
    if (done_)
        return;
    keep_socket_body();
    done_ = true;
    if (socket_)
        socket_->disconnectFromHost();
    keepalive_.reset();
    body_ = QByteArray();
    setFinished(true);
    if (error() != QNetworkReply::NoError)
        emit errorOccurred(error());
    emit finished();
}

void CloudDirectObjectReply::fail(NetworkError code, const QString &text)
{
    if (done_)
        return;
    done_ = true;
    if (socket_)
        socket_->abort();
    keepalive_.reset();
    body_ = QByteArray();
    setError(code, text);
    setFinished(true);
    emit errorOccurred(code);
    emit finished();
}

void CloudDirectObjectReply::abort()
{
    fail(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
    close();
}

qint64 CloudDirectObjectReply::bytesAvailable() const
{
    return readable_.size() + (done_ ? 0 : socket_body_pending()) + QNetworkReply::bytesAvailable();
}

qint64 CloudDirectObjectReply::readData(char *data, qint64 max_size)
{
    qint64 count = std::min<qint64>(max_size, readable_.size());
    if (count > 0) {
        std::copy_n(readable_.constData(), count, data);
        readable_.remove(0, qsizetype(count));
    }
    if (!done_ && count < max_size) {
        const qint64 want = std::min(max_size - count, socket_body_pending());
        const qint64 read = want > 0 ? socket_->read(data + count, want) : 0;
        if (read > 0) {
            count += read;
            body_received_ += read;
        }
    }
    if (count <= 0)
        return done_ ? -1 : 0;
    return count;
}

} // namespace vorlen::native
