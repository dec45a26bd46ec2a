#include "native_relay/vault/vault_block_exchange.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QSocketNotifier>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThread>
#include <QThreadStorage>
#include <QTimer>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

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

QByteArray request_head(const VaultBlockExchangeRequest &request, bool keep_alive)
{
    const QByteArray target = url_target(request.url);
    QByteArray head = request.method + ' ' + target + " HTTP/1.1\r\nHost: " + host_header(request.url) + "\r\n";
    for (const auto &[name, value] : request.headers)
        head += name + ": " + value + "\r\n";
    if (request.method != "GET" && request.method != "HEAD")
        head += "Content-Length: " + QByteArray::number(static_cast<qint64>(request.body.size())) + "\r\n";
    // HTTP/1.1 keeps the connection unless a side says otherwise.
    head += keep_alive ? QByteArrayLiteral("\r\n") : QByteArrayLiteral("Connection: close\r\n\r\n");
    return head;
}

// "scheme://host:port", the connections a request may ride on.
QByteArray origin_of(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return scheme.toLatin1() + "://" + url.host(QUrl::FullyEncoded).toLower().toLatin1() + ':'
        + QByteArray::number(url.port(scheme == QLatin1String("https") ? 443 : 80));
}

// Connections whose last exchange ended cleanly, kept for the next block request to the same
// store from this thread. A connection is only kept when its reply was whole and said nothing
// against keeping it, so nothing of one exchange reaches the next; it never carries a cookie.
class IdleBlockConnections
{
public:
    // An open connection to `origin`, or null. One the store has closed, or that holds bytes
    // nobody asked for, is dropped here.
    std::unique_ptr<QTcpSocket> take(const QByteArray &origin)
    {
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (it->first != origin) {
                ++it;
                continue;
            }
            std::unique_ptr<QTcpSocket> socket = std::move(it->second);
            it = idle_.erase(it);
            if (still_open(*socket))
                return socket;
            socket->abort();
        }
        return nullptr;
    }

    void keep(const QByteArray &origin, std::unique_ptr<QTcpSocket> socket)
    {
        if (idle_.size() >= kMostIdle) {
            idle_.front().second->abort();
            idle_.erase(idle_.begin());
        }
        idle_.emplace_back(origin, std::move(socket));
    }

private:
    static constexpr std::size_t kMostIdle = 4;

    static bool still_open(QTcpSocket &socket)
    {
        if (socket.state() != QAbstractSocket::ConnectedState || socket.bytesAvailable() > 0)
            return false;
        const auto descriptor = static_cast<int>(socket.socketDescriptor());
        char byte = 0;
        const ssize_t n = ::recv(descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0)
            return false; // the store closed it
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        // Over TLS the store may send session records between requests; over plain TCP any
        // byte before a request is not a reply to it.
        return qobject_cast<QSslSocket *>(&socket) != nullptr;
    }

    std::vector<std::pair<QByteArray, std::unique_ptr<QTcpSocket>>> idle_;
};

// The calling thread's kept connections, dropped as the thread finishes. The application's
// main thread, whose end comes after the event machinery sockets need, keeps none.
IdleBlockConnections *thread_connections()
{
    static QThreadStorage<IdleBlockConnections *> connections;
    const QCoreApplication *application = QCoreApplication::instance();
    if (!application || QThread::currentThread() == application->thread())
        return nullptr;
    if (!connections.hasLocalData())
        connections.setLocalData(new IdleBlockConnections);
    return connections.localData();
}

} // namespace

bool vault_block_exchange_keeps_connections()
{
    return thread_connections() != nullptr;
}

namespace {

struct Attempt
{
    VaultBlockExchangeResult result;
    std::unique_ptr<QTcpSocket> kept; // the connection, when it may carry the next request
    bool unanswered = false; // a kept connection broke before any byte of a reply came back
    bool closed_unanswered = false; // any connection closed so, the request free to go again
};

Attempt exchange_once(const VaultBlockExchangeRequest &request,
    const VaultBlockReplyHandlers &handlers, std::unique_ptr<QTcpSocket> reused, bool keep_alive,
    qint64 timeout_ms);

} // namespace

QString vault_block_keep_failure_body(QByteArray &kept, const char *data, qint64 size)
{
    kept.append(data, std::clamp<qint64>(kVaultBlockKeptFailureBytes - kept.size(), 0, size));
    return kept.size() >= kVaultBlockKeptFailureBytes ? QStringLiteral("kept") : QString();
}

QList<QByteArray> vault_block_header_values(const VaultBlockHeaders &headers, QByteArrayView name)
{
    QList<QByteArray> values;
    for (const auto &[header, value] : headers) {
        if (QByteArrayView(header).compare(name, Qt::CaseInsensitive) == 0)
            values.append(value.trimmed());
    }
    return values;
}

VaultBlockReplyReader::VaultBlockReplyReader(VaultBlockReplyHandlers handlers, bool head_request)
    : handlers_(std::move(handlers))
    , head_request_(head_request)
{
}

VaultBlockReplyReader::State VaultBlockReplyReader::fail(int network_error)
{
    network_error_ = network_error;
    state_ = State::failed;
    return state_;
}

VaultBlockReplyReader::State VaultBlockReplyReader::feed(const char *data, qint64 size)
{
    if (size <= 0)
        return state_;
    if (state_ == State::head) {
        head_bytes_.append(data, size);
        if (!take_head() || state_ != State::body)
            return state_;
        const QByteArray rest = std::exchange(head_bytes_, QByteArray());
        if (!rest.isEmpty())
            take_body(rest.constData(), rest.size());
        return state_;
    }
    if (state_ == State::body)
        take_body(data, size);
    return state_;
}

VaultBlockReplyReader::State VaultBlockReplyReader::end()
{
    if (state_ == State::body && framing_ == Framing::until_close)
        state_ = State::done;
    else if (state_ == State::head || state_ == State::body)
        fail(QNetworkReply::RemoteHostClosedError);
    return state_;
}

// Takes the head once it is whole; false while it is not, or when the reply failed.
bool VaultBlockReplyReader::take_head()
{
    for (;;) {
        const qsizetype end = head_bytes_.indexOf("\r\n\r\n");
        if (end < 0) {
            if (head_bytes_.size() > kMostHeadBytes)
                fail(QNetworkReply::ProtocolFailure);
            return false;
        }
        const QList<QByteArray> lines = head_bytes_.left(end).split('\n');
        const int status = status_of(QByteArray(lines.front()).trimmed());
        if (status < 100) {
            fail(QNetworkReply::ProtocolFailure);
            return false;
        }
        if (status < 200 && status != 101) {
            // An interim answer; the real one follows.
            head_bytes_.remove(0, end + 4);
            continue;
        }
        VaultBlockHeaders headers;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            QByteArray line = lines.at(i);
            if (line.endsWith('\r'))
                line.chop(1);
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0) {
                fail(QNetworkReply::ProtocolFailure);
                return false;
            }
            headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        const bool version_keeps = QByteArray(lines.front()).startsWith("HTTP/1.1 ");
        head_bytes_.remove(0, end + 4);
        status_ = status;
        headers_ = std::move(headers);
        keeps_ = version_keeps;
        for (const QByteArray &value : vault_block_header_values(headers_, "Connection")) {
            for (const QByteArray &option : value.split(',')) {
                if (option.trimmed().compare("close", Qt::CaseInsensitive) == 0)
                    keeps_ = false;
            }
        }
        if (status == 101) {
            fail(QNetworkReply::ProtocolFailure);
            return false;
        }
        if (handlers_.head) {
            refusal_ = handlers_.head(status_, headers_);
            if (!refusal_.isEmpty()) {
                fail(0);
                return false;
            }
        }
        const QList<QByteArray> codings = vault_block_header_values(headers_, "Transfer-Encoding");
        const QList<QByteArray> lengths = vault_block_header_values(headers_, "Content-Length");
        left_ = 0;
        if (status == 204 || status == 304 || head_request_)
            framing_ = Framing::none;
        else if (!codings.isEmpty())
            framing_ = codings.back().toLower().endsWith("chunked") ? Framing::chunked : Framing::until_close;
        else if (lengths.size() == 1 && lengths.front().size() <= 18 && all_digits(lengths.front())) {
            framing_ = Framing::length;
            left_ = lengths.front().toLongLong();
        } else
            framing_ = Framing::until_close;
        state_ = framing_ == Framing::none || (framing_ == Framing::length && left_ == 0) ? State::done
                                                                                         : State::body;
        return true;
    }
}

// Hands the body's own bytes on; false once the reply failed.
bool VaultBlockReplyReader::take_body(const char *data, qint64 size)
{
    const auto hand_on = [&](const char *piece, qint64 length) {
        if (!handlers_.body || length == 0)
            return true;
        refusal_ = handlers_.body(piece, length);
        if (refusal_.isEmpty())
            return true;
        fail(0);
        return false;
    };
    // Hands on what is left of a counted stretch (the body's length, or a chunk's).
    const auto take_counted = [&] {
        const qint64 take = std::min(size, left_);
        if (!hand_on(data, take))
            return false;
        left_ -= take;
        data += take;
        size -= take;
        return true;
    };
    while (size > 0 && state_ == State::body) {
        switch (framing_) {
        case Framing::none:
            state_ = State::done;
            return true;
        case Framing::until_close:
            return hand_on(data, size);
        case Framing::length:
            if (!take_counted())
                return false;
            if (left_ == 0)
                state_ = State::done;
            break;
        case Framing::chunked:
            if (step_ == Step::data) {
                if (!take_counted())
                    return false;
                if (left_ == 0)
                    step_ = Step::data_end;
                break;
            }
            // A line of the framing: a chunk's size, the end of its data, or a trailer.
            for (;;) {
                if (size == 0)
                    return true;
                const char c = *data++;
                --size;
                if (c == '\n')
                    break;
                if (line_.size() >= kMostLineBytes) {
                    fail(QNetworkReply::ProtocolFailure);
                    return false;
                }
                line_.append(c);
            }
            if (!end_framing_line()) {
                fail(QNetworkReply::ProtocolFailure);
                return false;
            }
            break;
        }
    }
    return state_ != State::failed;
}

bool VaultBlockReplyReader::end_framing_line()
{
    QByteArray line = std::exchange(line_, QByteArray());
    if (line.endsWith('\r'))
        line.chop(1);
    switch (step_) {
    case Step::size_line: {
        const qsizetype cut = line.indexOf(';');
        const QByteArray digits = (cut < 0 ? line : line.left(cut)).trimmed();
        const bool hex = !digits.isEmpty() && digits.size() <= 15
            && std::all_of(digits.begin(), digits.end(), [](char c) {
                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
               });
        if (!hex)
            return false;
        left_ = digits.toLongLong(nullptr, 16);
        step_ = left_ == 0 ? Step::trailer : Step::data;
        return true;
    }
    case Step::data_end:
        if (!line.isEmpty())
            return false;
        step_ = Step::size_line;
        return true;
    case Step::trailer:
        if (line.isEmpty())
            state_ = State::done;
        else if ((trailer_bytes_ += line.size()) > kMostHeadBytes)
            return false;
        return true;
    case Step::data:
        break;
    }
    return false;
}

namespace {

Attempt exchange_once(const VaultBlockExchangeRequest &request,
    const VaultBlockReplyHandlers &handlers, std::unique_ptr<QTcpSocket> reused, bool keep_alive,
    qint64 timeout_ms)
{
    Attempt attempt;
    VaultBlockExchangeResult &result = attempt.result;
    const bool tls = request.url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    const bool is_reused = reused != nullptr;
    std::unique_ptr<QTcpSocket> socket = std::move(reused);
    if (!socket && tls)
        socket = std::make_unique<QSslSocket>();
    else if (!socket)
        socket = std::make_unique<QTcpSocket>();
    // Read no further ahead of the caller than this.
    socket->setReadBufferSize(kReadPiece * 4);
    // The body follows the head in a send of its own: on a kept connection, waiting for the
    // store to acknowledge the head would hold each small block for its delayed ACK.
    const auto send_at_once = [&] { socket->setSocketOption(QAbstractSocket::LowDelayOption, 1); };
    const auto stopped = [&] {
        return (request.cancel && request.cancel->load()) || (request.pause && request.pause->load())
            || (request.stop && request.stop->load());
    };

    QEventLoop loop;
    bool finished = false;
    const auto finish = [&] {
        finished = true;
        loop.quit();
    };
    const QByteArray head = request_head(request, keep_alive);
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
        send_at_once();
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
    // Made only once a send would block: most requests leave whole at their first send.
    std::unique_ptr<QSocketNotifier> writable;
    std::function<void()> send_again;
    bool sending_started = false;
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
                if (writable)
                    writable->setEnabled(false);
                return;
            }
            ssize_t n = 0;
            if (in_head && body_sent < request.body.size()) {
                // The head and the body's start in one send: a small request reaches the store
                // as one segment, read in one wake-up.
                const qint64 body_part = std::min<qint64>(request.body.size(), kSendPiece);
                iovec parts[2] = {{const_cast<char *>(data), static_cast<size_t>(left)},
                    {const_cast<char *>(request.body.data()), static_cast<size_t>(body_part)}};
                msghdr message {};
                message.msg_iov = parts;
                message.msg_iovlen = 2;
                n = ::sendmsg(descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    const qint64 of_head = std::min<qint64>(n, left);
                    head_out += of_head;
                    body_sent += n - of_head;
                    continue;
                }
            } else {
                n = ::send(descriptor, data, static_cast<size_t>(std::min(left, kSendPiece)),
                    MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    (in_head ? head_out : body_sent) += n;
                    continue;
                }
            }
            if (n < 0 && errno == EINTR)
                continue;
            const bool later = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            sending_over = !later;
            if (later && !writable) {
                writable = std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Write);
                QObject::connect(writable.get(), &QSocketNotifier::activated, &loop, send_again);
            }
            if (writable)
                writable->setEnabled(later);
            return;
        }
    };
    send_again = send_directly;
    const auto start_sending = [&] {
        if (finished || std::exchange(sending_started, true))
            return;
        // A kept connection had its option set by the exchange that opened it.
        if (!is_reused)
            send_at_once();
        send_directly();
    };

    VaultBlockReplyReader reader(handlers, request.method == "HEAD");
    // The reader's outcome, once it has one, is the exchange's.
    const auto settle = [&](VaultBlockReplyReader::State state) {
        if (state == VaultBlockReplyReader::State::head || state == VaultBlockReplyReader::State::body)
            return;
        result.body_complete = state == VaultBlockReplyReader::State::done;
        result.network_error = reader.network_error();
        finish();
    };
    // Grown to what has arrived, up to a read piece: most replies are a few hundred bytes, and a
    // whole piece on each of the many lanes' exchanges at once was megabytes of a sync's peak.
    QByteArray piece;
    bool replied = false;
    const auto read_reply = [&] {
        while (!finished && socket->bytesAvailable() > 0) {
            const qint64 wanted = std::min(socket->bytesAvailable(), kReadPiece);
            if (piece.size() < wanted)
                piece.resize(wanted);
            const qint64 n = socket->read(piece.data(), piece.size());
            if (n <= 0)
                return;
            replied = true;
            settle(reader.feed(piece.constData(), n));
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
        const bool had_head = reader.status() != 0;
        settle(reader.end());
        if (!had_head)
            result.network_error = reply_error_for(error);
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
            result.network_error = QNetworkReply::OperationCanceledError;
            finish();
        }
    });

    if (stopped()) {
        result.stopped = true;
        result.network_error = QNetworkReply::OperationCanceledError;
        if (is_reused)
            attempt.kept = std::move(socket); // nothing was sent on it
        return attempt;
    }
    const QString host = request.url.host();
    const quint16 port = static_cast<quint16>(request.url.port(tls ? 443 : 80));
    if (tls) {
        auto *secure = static_cast<QSslSocket *>(socket.get());
        QObject::connect(secure, &QIODevice::bytesWritten, &loop, feed_body);
        if (is_reused) {
            send_through_socket();
        } else {
            QSslConfiguration configuration = secure->sslConfiguration();
            configuration.setAllowedNextProtocols({QByteArrayLiteral("http/1.1")});
            secure->setSslConfiguration(configuration);
            QObject::connect(secure, &QSslSocket::encrypted, &loop, send_through_socket);
            secure->connectToHostEncrypted(host, port);
        }
    } else if (is_reused) {
        start_sending();
    } else {
        QObject::connect(socket.get(), &QAbstractSocket::connected, &loop, start_sending);
        socket->connectToHost(host, port);
    }
    limit.start(static_cast<int>(std::clamp<qint64>(timeout_ms, 0, std::numeric_limits<int>::max())));
    poll.start();
    if (!finished)
        loop.exec();
    if (!finished) {
        // The thread's own stop quit every event loop on it, this one too.
        result.stopped = true;
        result.network_error = QNetworkReply::OperationCanceledError;
    }
    result.status = reader.status();
    result.headers = reader.headers();
    result.refusal = reader.refusal();
    QObject::disconnect(socket.get(), nullptr, &loop, nullptr);
    writable.reset();
    const bool may_repeat = !replied && !result.timed_out && !result.stopped
        && (request.repeatable || head_out == 0);
    attempt.unanswered = is_reused && may_repeat && result.network_error != 0;
    attempt.closed_unanswered = may_repeat && result.network_error == QNetworkReply::RemoteHostClosedError;
    // Kept only after a whole reply to a wholly sent request, both sides content to go on.
    const bool whole = keep_alive && result.body_complete && result.network_error == 0
        && !result.timed_out && !result.stopped && result.refusal.isEmpty() && reader.keeps_connection()
        && head_out == head.size() && body_sent == request.body.size() && socket->bytesToWrite() == 0
        && socket->bytesAvailable() == 0 && socket->state() == QAbstractSocket::ConnectedState;
    if (whole)
        attempt.kept = std::move(socket);
    else
        socket->abort();
    return attempt;
}

} // namespace

VaultBlockExchangeResult vault_block_exchange(
    const VaultBlockExchangeRequest &request, const VaultBlockReplyHandlers &handlers)
{
    IdleBlockConnections *connections = thread_connections();
    const QByteArray origin = connections ? origin_of(request.url) : QByteArray();
    QElapsedTimer elapsed;
    elapsed.start();
    bool repeated = false;
    if (connections) {
        if (std::unique_ptr<QTcpSocket> idle = connections->take(origin)) {
            Attempt first = exchange_once(request, handlers, std::move(idle), true, request.timeout_ms);
            if (!first.unanswered) {
                if (first.kept)
                    connections->keep(origin, std::move(first.kept));
                return first.result;
            }
            // The store closed the kept connection before any of the reply came (it ends idle
            // ones when it likes): the same body to the same address again, on a new one.
            repeated = true;
        }
    }
    const auto remaining = [&] { return std::max<qint64>(0, request.timeout_ms - elapsed.elapsed()); };
    Attempt attempt = exchange_once(request, handlers, nullptr, connections != nullptr, remaining());
    if (!repeated && request.repeat_on_new_connection && attempt.closed_unanswered)
        attempt = exchange_once(request, handlers, nullptr, connections != nullptr, remaining());
    if (attempt.kept)
        connections->keep(origin, std::move(attempt.kept));
    return attempt.result;
}

} // namespace vorlen::desktop::vault
