#include "native_relay/vault/vault_block_exchange.h"

#include <QEventLoop>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QSocketNotifier>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

namespace vorlen::desktop::vault {

namespace {

// A write is queued only while less than this is waiting for the socket, so the body is not
// copied whole into the socket's buffer.
constexpr qint64 kWriteSlice = 1024 * 1024;
constexpr qsizetype kMostHeadBytes = 64 * 1024;
constexpr qsizetype kMostLineBytes = 4096;
constexpr qint64 kReadPiece = 256 * 1024;
constexpr qint64 kSendPiece = 4 * 1024 * 1024;

int reply_error_for(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError:
        return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError:
        return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError:
        return QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError:
        return QNetworkReply::SslHandshakeFailedError;
    case QAbstractSocket::ProxyConnectionRefusedError:
        return QNetworkReply::ProxyConnectionRefusedError;
    case QAbstractSocket::ProxyConnectionClosedError:
        return QNetworkReply::ProxyConnectionClosedError;
    case QAbstractSocket::ProxyNotFoundError:
        return QNetworkReply::ProxyNotFoundError;
    case QAbstractSocket::ProxyConnectionTimeoutError:
        return QNetworkReply::ProxyTimeoutError;
    case QAbstractSocket::ProxyAuthenticationRequiredError:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

bool all_digits(QByteArrayView text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "HTTP/1.x NNN reason": the status, or 0.
int status_of(QByteArrayView line)
{
    if (!line.startsWith("HTTP/1.") || line.size() < 12 || line[8] != ' ')
        return 0;
    const QByteArrayView code = line.sliced(9, 3);
    if (!all_digits(code) || (line.size() > 12 && line[12] != ' '))
        return 0;
    return code.toInt();
}

// The reply body's framing, undone piece by piece as the bytes arrive.
class BodyReader
{
public:
    enum class Framing { none, length, chunked, until_close };

    void start(Framing framing, qint64 length)
    {
        framing_ = framing;
        left_ = length;
        done_ = framing == Framing::none || (framing == Framing::length && length == 0);
    }

    [[nodiscard]] bool done() const { return done_; }
    [[nodiscard]] bool broken() const { return broken_; }
    [[nodiscard]] Framing framing() const { return framing_; }

    // Hands the body's own bytes to `sink`; false when the framing broke or `sink` refused.
    template<typename Sink>
    bool feed(const char *data, qint64 size, Sink &&sink)
    {
        while (size > 0 && !done_) {
            switch (framing_) {
            case Framing::none:
                done_ = true;
                return true;
            case Framing::until_close:
                return sink(data, size);
            case Framing::length: {
                const qint64 take = std::min(size, left_);
                if (!sink(data, take))
                    return false;
                left_ -= take;
                data += take;
                size -= take;
                done_ = left_ == 0;
                break;
            }
            case Framing::chunked:
                if (step_ == Step::data) {
                    const qint64 take = std::min(size, left_);
                    if (!sink(data, take))
                        return false;
                    left_ -= take;
                    data += take;
                    size -= take;
                    if (left_ == 0)
                        step_ = Step::data_end;
                    break;
                }
                // A line of the framing: a chunk size, the end of a chunk or a trailer.
                while (size > 0) {
                    const char c = *data++;
                    --size;
                    if (c == '\n')
                        break;
                    if (line_.size() >= kMostLineBytes)
                        return fail();
                    line_.append(c);
                    if (size == 0)
                        return true;
                }
                if (!end_line())
                    return fail();
                break;
            }
        }
        return true;
    }

private:
    enum class Step { size_line, data, data_end, trailer };

    bool fail()
    {
        broken_ = true;
        return false;
    }

    bool end_line()
    {
        QByteArray line = line_;
        line_.clear();
        if (line.endsWith('\r'))
            line.chop(1);
        switch (step_) {
        case Step::size_line: {
            const qsizetype cut = line.indexOf(';');
            const QByteArray size = (cut < 0 ? line : line.left(cut)).trimmed();
            bool parsed = false;
            const qint64 value = size.size() <= 15 ? size.toLongLong(&parsed, 16) : -1;
            if (!parsed || value < 0 || size.startsWith('+') || size.startsWith('-')
                || size.startsWith("0x") || size.startsWith("0X"))
                return false;
            left_ = value;
            step_ = value == 0 ? Step::trailer : Step::data;
            return true;
        }
        case Step::data_end:
            if (!line.isEmpty())
                return false;
            step_ = Step::size_line;
            return true;
        case Step::trailer:
            if (line.isEmpty())
                done_ = true;
            else if ((trailer_bytes_ += line.size()) > kMostHeadBytes)
                return false;
            return true;
        case Step::data:
            break;
        }
        return false;
    }

    Framing framing_ = Framing::none;
    qint64 left_ = 0;
    Step step_ = Step::size_line;
    QByteArray line_;
    qsizetype trailer_bytes_ = 0;
    bool done_ = false;
    bool broken_ = false;
};

QByteArray host_header(const QUrl &url)
{
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    const int default_port = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80;
    if (url.port() != -1 && url.port() != default_port)
        host += ':' + QByteArray::number(url.port());
    return host;
}

// The path and query as the address gives them, encoded as they go on the wire.
QByteArray url_target(const QUrl &url)
{
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    return target;
}

QByteArray request_head(const VaultBlockExchangeRequest &request)
{
    const QByteArray target = url_target(request.url);
    QByteArray head = request.method + ' ' + target + " HTTP/1.1\r\nHost: " + host_header(request.url) + "\r\n";
    for (const auto &[name, value] : request.headers)
        head += name + ": " + value + "\r\n";
    if (request.method == "PUT")
        head += "Content-Length: " + QByteArray::number(static_cast<qint64>(request.body.size())) + "\r\n";
    head += "Connection: close\r\n\r\n";
    return head;
}

} // namespace

QList<QByteArray> vault_block_header_values(const VaultBlockHeaders &headers, QByteArrayView name)
{
    QList<QByteArray> values;
    for (const auto &[header, value] : headers) {
        if (QByteArrayView(header).compare(name, Qt::CaseInsensitive) == 0)
            values.append(value.trimmed());
    }
    return values;
}

VaultBlockExchangeResult vault_block_exchange(
    const VaultBlockExchangeRequest &request, const VaultBlockReplyHandlers &handlers)
{
    VaultBlockExchangeResult result;
    const bool tls = request.url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    std::unique_ptr<QTcpSocket> socket;
    if (tls)
        socket = std::make_unique<QSslSocket>();
    else
        socket = std::make_unique<QTcpSocket>();
    // Read no further ahead of the caller than this.
    socket->setReadBufferSize(kReadPiece * 4);
    const auto stopped = [&] {
        return (request.cancel && request.cancel->load()) || (request.pause && request.pause->load());
    };

    QEventLoop loop;
    bool finished = false;
    const auto finish = [&] {
        finished = true;
        loop.quit();
    };
    const QByteArray head = request_head(request);
    qint64 head_out = 0;
    qint64 body_sent = 0;
    bool sending_over = false;
    // Over TLS the request goes through the socket's own buffer, a slice at a time. There a store
    // that answers early and closes at once can leave only the broken connection to be seen,
    // which fails the attempt as a closed connection, to be tried again.
    const auto feed_body = [&] {
        if (finished || head_out < head.size())
            return;
        while (body_sent < request.body.size() && socket->bytesToWrite() < kWriteSlice) {
            const qint64 n = std::min<qint64>(kWriteSlice, request.body.size() - body_sent);
            if (socket->write(request.body.data() + body_sent, n) != n) {
                result.network_error = QNetworkReply::UnknownNetworkError;
                finish();
                return;
            }
            body_sent += n;
        }
    };
    const auto send_through_socket = [&] {
        if (finished || head_out == head.size())
            return;
        if (socket->write(head) != head.size()) {
            result.network_error = QNetworkReply::UnknownNetworkError;
            finish();
            return;
        }
        head_out = head.size();
        feed_body();
    };
    // Over plain TCP it goes out with sends of our own on the socket's descriptor, straight from
    // the caller's memory. A send the store cut off (it answered early and closed) ends only the
    // sending, and the answer already on its way is still read: a failed write through the
    // socket would close the descriptor and lose the answer with it.
    std::unique_ptr<QSocketNotifier> writable;
    const auto send_directly = [&] {
        if (finished || sending_over)
            return;
        const int descriptor = static_cast<int>(socket->socketDescriptor());
        for (;;) {
            const bool in_head = head_out < head.size();
            const char *data = in_head ? head.constData() + head_out : request.body.data() + body_sent;
            const qint64 left = in_head ? head.size() - head_out : request.body.size() - body_sent;
            if (left == 0) {
                sending_over = true;
                writable->setEnabled(false);
                return;
            }
            const ssize_t n = ::send(descriptor, data, static_cast<size_t>(std::min(left, kSendPiece)),
                MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                (in_head ? head_out : body_sent) += n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            const bool later = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            sending_over = !later;
            writable->setEnabled(later);
            return;
        }
    };
    const auto start_sending = [&] {
        if (finished || writable)
            return;
        writable = std::make_unique<QSocketNotifier>(socket->socketDescriptor(), QSocketNotifier::Write);
        QObject::connect(writable.get(), &QSocketNotifier::activated, &loop, send_directly);
        send_directly();
    };

    QByteArray head_bytes;
    bool head_done = false;
    BodyReader body;
    const auto sink = [&](const char *data, qint64 size) {
        if (!handlers.body)
            return true;
        result.refusal = handlers.body(data, size);
        return result.refusal.isEmpty();
    };
    // Takes the reply's head once it is whole; what follows it is body.
    const auto take_head = [&]() -> bool {
        for (;;) {
            const qsizetype end = head_bytes.indexOf("\r\n\r\n");
            if (end < 0) {
                if (head_bytes.size() > kMostHeadBytes) {
                    result.network_error = QNetworkReply::ProtocolFailure;
                    finish();
                }
                return false;
            }
            const QList<QByteArray> lines = head_bytes.left(end).split('\n');
            const QByteArray rest = head_bytes.mid(end + 4);
            const int status = status_of(QByteArray(lines.front()).trimmed());
            if (status < 100) {
                result.network_error = QNetworkReply::ProtocolFailure;
                finish();
                return false;
            }
            if (status >= 100 && status < 200 && status != 101) {
                // An interim answer; the real one follows.
                head_bytes = rest;
                continue;
            }
            VaultBlockHeaders headers;
            for (qsizetype i = 1; i < lines.size(); ++i) {
                QByteArray line = lines.at(i);
                if (line.endsWith('\r'))
                    line.chop(1);
                const qsizetype colon = line.indexOf(':');
                if (colon <= 0) {
                    result.network_error = QNetworkReply::ProtocolFailure;
                    finish();
                    return false;
                }
                headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
            }
            result.status = status;
            result.headers = headers;
            head_done = true;
            head_bytes = rest;
            if (status == 101) {
                result.network_error = QNetworkReply::ProtocolFailure;
                finish();
                return false;
            }
            if (handlers.head) {
                result.refusal = handlers.head(status, headers);
                if (!result.refusal.isEmpty()) {
                    finish();
                    return false;
                }
            }
            const QList<QByteArray> codings = vault_block_header_values(headers, "Transfer-Encoding");
            const QList<QByteArray> lengths = vault_block_header_values(headers, "Content-Length");
            if (status == 204 || status == 304 || request.method == "HEAD") {
                body.start(BodyReader::Framing::none, 0);
            } else if (!codings.isEmpty()) {
                body.start(codings.back().toLower().endsWith("chunked") ? BodyReader::Framing::chunked
                                                                        : BodyReader::Framing::until_close,
                    0);
            } else if (lengths.size() == 1 && lengths.front().size() <= 18 && all_digits(lengths.front())) {
                body.start(BodyReader::Framing::length, lengths.front().toLongLong());
            } else {
                body.start(BodyReader::Framing::until_close, 0);
            }
            return true;
        }
    };
    const auto take_body = [&](const char *data, qint64 size) {
        if (!body.feed(data, size, sink)) {
            if (body.broken())
                result.network_error = QNetworkReply::ProtocolFailure;
            finish();
            return;
        }
        if (body.done()) {
            result.body_complete = true;
            finish();
        }
    };
    QByteArray piece(kReadPiece, Qt::Uninitialized);
    const auto read_reply = [&] {
        while (!finished && socket->bytesAvailable() > 0) {
            const qint64 n = socket->read(piece.data(), piece.size());
            if (n <= 0)
                return;
            if (head_done) {
                take_body(piece.constData(), n);
                continue;
            }
            head_bytes.append(piece.constData(), n);
            if (!take_head())
                continue;
            const QByteArray rest = std::exchange(head_bytes, QByteArray());
            if (body.done()) {
                result.body_complete = true;
                finish();
            } else if (!rest.isEmpty()) {
                take_body(rest.constData(), rest.size());
            }
        }
    };
    const auto ended = [&](QAbstractSocket::SocketError error) {
        if (finished)
            return;
        // Whatever came before the end is the reply's; a reply sent early and followed by the
        // end of the connection is still the answer.
        read_reply();
        if (finished)
            return;
        if (head_done && body.framing() == BodyReader::Framing::until_close) {
            result.body_complete = true;
        } else {
            result.network_error = head_done ? QNetworkReply::RemoteHostClosedError : reply_error_for(error);
        }
        finish();
    };

    QObject::connect(socket.get(), &QIODevice::readyRead, &loop, read_reply);
    QObject::connect(socket.get(), &QAbstractSocket::errorOccurred, &loop, ended);
    QObject::connect(socket.get(), &QAbstractSocket::disconnected, &loop,
        [&] { ended(QAbstractSocket::RemoteHostClosedError); });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, [&] {
        result.timed_out = true;
        finish();
    });
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (stopped()) {
            result.stopped = true;
            finish();
        }
    });

    if (stopped()) {
        result.stopped = true;
        return result;
    }
    const QString host = request.url.host();
    const quint16 port = static_cast<quint16>(request.url.port(tls ? 443 : 80));
    if (tls) {
        auto *secure = static_cast<QSslSocket *>(socket.get());
        QSslConfiguration configuration = secure->sslConfiguration();
        configuration.setAllowedNextProtocols({QByteArrayLiteral("http/1.1")});
        secure->setSslConfiguration(configuration);
        QObject::connect(secure, &QSslSocket::encrypted, &loop, send_through_socket);
        QObject::connect(secure, &QIODevice::bytesWritten, &loop, feed_body);
        secure->connectToHostEncrypted(host, port);
    } else {
        QObject::connect(socket.get(), &QAbstractSocket::connected, &loop, start_sending);
        socket->connectToHost(host, port);
    }
    limit.start(std::max(request.timeout_ms, 0));
    poll.start();
    if (!finished)
        loop.exec();
    QObject::disconnect(socket.get(), nullptr, &loop, nullptr);
    writable.reset();
    socket->abort();
    return result;
}

} // namespace vorlen::desktop::vault
