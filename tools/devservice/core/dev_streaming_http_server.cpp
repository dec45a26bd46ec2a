/*
 * Serves HTTP/1.1 over blocking sockets, with one thread accepting and one thread per connection.
 * Each connection thread reads a head into a buffer, parses it, hands the handler an exchange and
 * loops for the next request until something marks the connection as closing. The exchange shares
 * that buffer, since bytes received after the head may be body or the next request. Connection
 * threads record themselves in tables under one mutex, which is how closing finds the sockets to
 * cut and the threads to join.
 */
#include "devservice/core/dev_streaming_http_server.h"

#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace vorlen::devservice {

namespace {

constexpr qsizetype kServerMaxHeadBytes = 64 * 1024;

const char *reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// The head of one request out of `head` (without the blank line); nothing when malformed.
std::optional<DevStreamRequest> parse_head(const QByteArray &head)
{
    const QList<QByteArray> lines = head.split('\n');
    if (lines.isEmpty())
        return std::nullopt;
    const QList<QByteArray> start = lines.front().trimmed().split(' ');
    // Exactly three parts: a doubled space gives a fourth, empty one and the request is refused.
    if (start.size() != 3 || start.at(2) != "HTTP/1.1" || !start.at(1).startsWith('/'))
        return std::nullopt;
    DevStreamRequest request;
    request.method = start.at(0);
    const QByteArray target = start.at(1);
    const qsizetype mark = target.indexOf('?');
    // "/a?b=1" gives path "/a" and query "b=1"; without a '?' the query stays empty.
    request.path = QString::fromLatin1(mark < 0 ? target : target.left(mark));
    request.query = mark < 0 ? QString() : QString::fromLatin1(target.mid(mark + 1));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // The split was on '\n' alone, so every line but the last still carries its '\r'.
        const QByteArray line = lines.at(i).endsWith('\r') ? lines.at(i).chopped(1) : lines.at(i);
        const qsizetype colon = line.indexOf(':');
        // Refuses a line without a colon (-1) and one with an empty name (0).
        if (colon <= 0)
            return std::nullopt;
        request.headers.append({ line.left(colon).trimmed(), line.mid(colon + 1).trimmed() });
    }
    // Without this header the length stays 0 and the request has no body. Two of them are refused
    // even when equal, because the length decides where the next request starts.
    const QList<QByteArray> lengths = request.header_values("Content-Length");
    if (lengths.size() > 1)
        return std::nullopt;
    if (lengths.size() == 1) {
        bool ok = false;
        request.content_length = lengths.front().toLongLong(&ok);
        // toLongLong() accepts a leading '+', which is not a valid Content-Length, so it is
        // refused separately.
        if (!ok || request.content_length < 0 || lengths.front().startsWith('+'))
            return std::nullopt;
    }
    return request;
}

} // namespace

QList<QByteArray> DevStreamRequest::header_values(const QByteArray &name) const
{
    QList<QByteArray> values;
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            values.append(value);
    }
    return values;
}

DevStreamExchange::DevStreamExchange(int fd, QByteArray &buffer, const DevStreamRequest &request)
    : fd_(fd)
    , buffer_(buffer)
    , request_(request)
    , body_left_(request.content_length)
{
    for (const QByteArray &value : request.header_values("Expect"))
        continue_due_ = continue_due_ || value.compare("100-continue", Qt::CaseInsensitive) == 0;
}

// Takes bytes already in the connection's buffer first and goes to the socket only when that is
// empty. A call may return less than `max`, so a handler loops until 0 or -1.
qint64 DevStreamExchange::read_body(char *data, qint64 max)
{
    if (body_left_ == 0 || max <= 0)
        return 0;
    if (continue_due_) {
        // The sender waits for this before its body; a refusal answers without it instead.
        continue_due_ = false;
        static const char interim[] = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!send_all(interim, sizeof interim - 1))
            return -1;
    }
    // Never beyond this body: with 100 bytes buffered and 60 left of the body, at most 60 are
    // taken and the other 40 remain as the start of the next request.
    const qint64 want = std::min<qint64>(max, body_left_);
    if (!buffer_.isEmpty()) {
        const qint64 n = std::min<qint64>(want, buffer_.size());
        std::copy_n(buffer_.constData(), n, data);
        buffer_.remove(0, n);
        body_left_ -= n;
        return n;
    }
    for (;;) {
        const ssize_t n = ::recv(fd_, data, static_cast<size_t>(want), 0);
        if (n > 0) {
            body_left_ -= n;
            return n;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Reached on an error and also on an orderly end (n == 0), since the announced body is
        // still incomplete here.
        close_after_ = true;
        return -1;
    }
}

bool DevStreamExchange::send_all(const char *data, qint64 size)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the process. A send may also take only part of the data, hence the loop.
        const ssize_t n = ::send(fd_, data, static_cast<size_t>(size), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close_after_ = true;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

bool DevStreamExchange::write_head(int status, const HeaderPairs &headers, std::int64_t length)
{
    // Set before sending, so that serve() does not add a 500 after a head that failed halfway.
    answered_ = true;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
    for (const auto &[name, value] : headers)
        head += name + ": " + value + "\r\n";
    head += "Content-Length: " + QByteArray::number(static_cast<qint64>(length)) + "\r\n";
    // A handler that wants keep-alive reads the whole body before it answers: with 10 bytes
    // announced and 4 read, 6 are left and the connection closes. Dropping the pending interim
    // reply keeps a later read_body() from writing "100 Continue" into the middle of this answer.
    if (close_after_ || body_left_ > 0) {
        continue_due_ = false;
        // An unread body cannot be told from the next request: the connection ends.
        close_after_ = true;
        head += "Connection: close\r\n";
    }
    head += "\r\n";
    return send_all(head.constData(), head.size());
}

// Adds no Content-Length of its own; if `headers` has none either, the end of the connection marks
// the end of the body.
bool DevStreamExchange::write_head_as_given(int status, const HeaderPairs &headers)
{
    answered_ = true;
    continue_due_ = false;
    close_after_ = true;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
    for (const auto &[name, value] : headers)
        head += name + ": " + value + "\r\n";
    head += "Connection: close\r\n\r\n";
    return send_all(head.constData(), head.size());
}

// The size is not counted against the length given to write_head(): the handler has to send
// exactly that many bytes in total, or the client loses track of where the next reply begins.
bool DevStreamExchange::write_body(const char *data, qint64 size)
{
    return send_all(data, size);
}

bool DevStreamExchange::write_file(int file_descriptor, std::int64_t offset, std::int64_t size)
{
    // sendfile() advances this copy and leaves the file's own offset alone, so the descriptor's
    // read position does not matter.
    off_t position = static_cast<off_t>(offset);
    while (size > 0) {
        const ssize_t n = ::sendfile(fd_, file_descriptor, &position, static_cast<size_t>(std::min<std::int64_t>(size, 1 << 30)));
        if (n < 0 && errno == EINTR)
            continue;
        // 0 means the file ended before `size` bytes were sent. The promised length can no longer
        // be met, so the connection has to end.
        if (n <= 0) {
            close_after_ = true;
            return false;
        }
        size -= n;
    }
    return true;
}

bool DevStreamExchange::respond(int status, const HeaderPairs &headers, const QByteArray &body)
{
    return write_head(status, headers, body.size()) && write_body(body.constData(), body.size());
}

// The mutex guards the tables, `closing` and the counter. `handler` and `listen_fd` are set before
// the acceptor starts, and connection threads call `handler` without the lock, so it may run on
// several threads at once.
struct DevStreamingHttpServer::Impl
{
    Handler handler;
    int listen_fd = -1;
    std::thread acceptor;
    std::mutex mutex;
    std::set<int> open; // connection descriptors, cut by close()
    std::map<int, std::thread> workers; // by connection descriptor
    std::vector<std::thread> finished; // ended, to be joined by the acceptor or close()
    bool closing = false;

    std::set<int> idle; // connections waiting for the first byte of their next request
    std::uint64_t connections_made = 0;

    void set_idle(int fd, bool is_idle)
    {
        std::lock_guard lock(mutex);
        if (is_idle)
            idle.insert(fd);
        else
            idle.erase(fd);
    }

    // Runs on the connection's own thread and returns when the connection is to end; the caller
    // then closes the descriptor. `buffer` outlives each request, so requests sent back to back
    // are served in order from it.
    void serve(int fd, std::uint64_t connection)
    {
        QByteArray buffer;
        char chunk[16384];
        for (;;) {
            // The head: up to the blank line.
            qsizetype end = buffer.indexOf("\r\n\r\n");
            // The limit is checked before each read, so the buffer can pass it by up to one chunk.
            // Without a blank line by then, the connection ends with no reply.
            while (end < 0 && buffer.size() <= kServerMaxHeadBytes) {
                // Idle only while nothing of a request has arrived, so close_idle() leaves a
                // half-received head alone. A new connection that has sent nothing counts as idle
                // too.
                if (buffer.isEmpty())
                    set_idle(fd, true);
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                set_idle(fd, false);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return;
                buffer.append(chunk, n);
                end = buffer.indexOf("\r\n\r\n");
            }
            if (end < 0)
                return;
            const QByteArray head = buffer.left(end);
            buffer.remove(0, end + 4);
            std::optional<DevStreamRequest> request = parse_head(head);
            if (request)
                request->connection = connection;
            QByteArray dummy;
            if (!request) {
                DevStreamExchange bad(fd, dummy, {});
                // Set before respond(), so that the head already says "Connection: close". Where
                // this request's body ends is unknown, so nothing after it can be parsed.
                bad.close_after();
                bad.respond(400, { { "Content-Type", "text/plain" } }, "malformed request\n");
                return;
            }
            if (!request->header_values("Transfer-Encoding").isEmpty()) {
                DevStreamExchange refused(fd, dummy, {});
                refused.close_after();
                refused.respond(411, { { "Content-Type", "text/plain" } }, "a Content-Length body only\n");
                return;
            }
            DevStreamExchange exchange(fd, buffer, *request);
            for (const QByteArray &value : request->header_values("Connection")) {
                if (value.compare("close", Qt::CaseInsensitive) == 0)
                    exchange.close_after();
            }
            handler(exchange);
            // A handler that returned without writing a head still gets the client an answer, an
            // empty 500.
            if (!exchange.answered_)
                exchange.respond(500, {}, {});
            if (exchange.closing())
                return;
        }
    }
};

DevStreamingHttpServer::DevStreamingHttpServer(Handler handler)
    : impl_(std::make_unique<Impl>())
{
    impl_->handler = std::move(handler);
}

DevStreamingHttpServer::~DevStreamingHttpServer()
{
    close();
}

// Port 0 lets the kernel choose one; getsockname() then reads back the real number for the caller.
quint16 DevStreamingHttpServer::listen(const QHostAddress &address, quint16 port)
{
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_storage storage {};
    socklen_t length = 0;
    if (v6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        // The IPv6 bytes are already in network order, while toIPv4Address() gives a host-order
        // integer that needs htonl().
        const Q_IPV6ADDR raw = address.toIPv6Address();
        std::copy(std::begin(raw.c), std::end(raw.c), in6->sin6_addr.s6_addr);
        length = sizeof(sockaddr_in6);
    } else {
        auto *in4 = reinterpret_cast<sockaddr_in *>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        in4->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return 0;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length);
    const quint16 bound = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port
                                   : reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
    impl_->listen_fd = fd;
    // The raw `impl` pointer stays valid because the destructor runs close(), which joins this
    // thread and the connection threads before `impl_` is released.
    impl_->acceptor = std::thread([impl = impl_.get(), fd] {
        for (;;) {
            const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            std::vector<std::thread> ended;
            {
                std::lock_guard lock(impl->mutex);
                // close() may have run between accept4() and this lock. It has then already cut
                // the sockets in `open`, so this one would be missed and is closed here.
                if (impl->closing) {
                    ::close(connection);
                    return;
                }
                ended.swap(impl->finished);
                // Head and body go out in separate sends; without this a small body could wait for
                // the client to acknowledge the head.
                const int on = 1;
                ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                impl->open.insert(connection);
                const std::uint64_t number = ++impl->connections_made;
                // Started while the mutex is held: even a connection that ends at once has to wait
                // for the lock, and by then its entry is in `workers`.
                impl->workers.emplace(connection, std::thread([impl, connection, number] {
                    impl->serve(connection, number);
                    std::lock_guard inner(impl->mutex);
                    impl->open.erase(connection);
                    impl->idle.erase(connection);
                    // The descriptor number may come back with the next connection: this
                    // thread leaves the table before it is closed.
                    const auto self = impl->workers.find(connection);
                    // The entry is gone when close() has already taken the thread over to join it.
                    if (self != impl->workers.end()) {
                        impl->finished.push_back(std::move(self->second));
                        impl->workers.erase(self);
                    }
                    ::close(connection);
                }));
            }
            // Threads of connections that ended are joined here, so a long run keeps none.
            for (std::thread &thread : ended)
                thread.join();
        }
    });
    return bound;
}

// Only shuts the sockets down: the blocked recv() returns, serve() ends and the connection's own
// thread closes the descriptor.
int DevStreamingHttpServer::close_idle()
{
    std::lock_guard lock(impl_->mutex);
    for (const int fd : impl_->idle)
        ::shutdown(fd, SHUT_RDWR);
    const auto ended = static_cast<int>(impl_->idle.size());
    impl_->idle.clear();
    return ended;
}

// Later calls return at once, so the destructor may follow an explicit close(). Not to be called
// from a handler, whose own thread is among those joined here.
void DevStreamingHttpServer::close()
{
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closing)
            return;
        impl_->closing = true;
        // Shutting down the listening socket wakes the acceptor out of accept4() with an error
        // that ends its loop.
        if (impl_->listen_fd >= 0)
            ::shutdown(impl_->listen_fd, SHUT_RDWR);
        for (const int fd : impl_->open)
            ::shutdown(fd, SHUT_RDWR);
    }
    // Once the acceptor is gone no connection can be added, so the tables collected next are
    // complete.
    if (impl_->acceptor.joinable())
        impl_->acceptor.join();
    {
        std::lock_guard lock(impl_->mutex);
        for (auto &[fd, thread] : impl_->workers)
            workers.push_back(std::move(thread));
        impl_->workers.clear();
        for (std::thread &thread : impl_->finished)
            workers.push_back(std::move(thread));
        impl_->finished.clear();
    }
    // Joined without the mutex, because each ending connection thread needs it to leave the
    // tables.
    for (std::thread &worker : workers)
        worker.join();
    // Closed only after the acceptor has ended, so its descriptor number cannot be reused while
    // accept4() still works on it.
    if (impl_->listen_fd >= 0)
        ::close(impl_->listen_fd);
    impl_->listen_fd = -1;
}

} // namespace vorlen::devservice
