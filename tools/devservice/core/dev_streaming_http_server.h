#pragma once

#include "devservice/core/dev_service.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace vorlen::devservice {

// One request head; the body stays on the connection for the handler to stream.
struct DevStreamRequest
{
    QByteArray method;
    QString path; // percent-encoded as sent
    QString query;
    HeaderPairs headers;
    std::int64_t content_length = 0;
    std::uint64_t connection = 0; // the server's number of the connection it came on, from 1

    QList<QByteArray> header_values(const QByteArray &name) const;
};

// What a handler does with one request: read its body piecewise, answer with a head and a body
// that may go out in pieces. Blocking calls, on the connection's own thread.
class DevStreamExchange
{
public:
    DevStreamExchange(int fd, QByteArray &buffer, const DevStreamRequest &request);

    const DevStreamRequest &request() const { return request_; }
    // Up to `max` body bytes; 0 once the announced length is read, -1 when the peer went away.
    qint64 read_body(char *data, qint64 max);
    [[nodiscard]] std::int64_t body_left() const { return body_left_; }
    // The status line and headers with Content-Length `length`; never chunked, never compressed.
    bool write_head(int status, const HeaderPairs &headers, std::int64_t length);
    // The status line and exactly these headers (framing included, for replies that break the
    // rules on purpose); the connection ends after this exchange.
    bool write_head_as_given(int status, const HeaderPairs &headers);
    bool write_body(const char *data, qint64 size);
    // `size` bytes of an open file from `offset`, by the kernel; false when the peer went away.
    bool write_file(int file_descriptor, std::int64_t offset, std::int64_t size);
    // A whole small reply.
    bool respond(int status, const HeaderPairs &headers, const QByteArray &body);
    // The connection ends after this exchange (an unread body, a cut reply).
    void close_after() { close_after_ = true; }
    [[nodiscard]] bool closing() const { return close_after_; }

private:
    friend class DevStreamingHttpServer;
    bool send_all(const char *data, qint64 size);

    int fd_;
    QByteArray &buffer_; // bytes read past the head: the body's start, or the next request
    DevStreamRequest request_;
    std::int64_t body_left_ = 0;
    bool answered_ = false;
    bool continue_due_ = false; // "Expect: 100-continue": the interim reply before the body is read
    bool close_after_ = false;
};

// A small HTTP/1.1 server for bodies that must not pass through memory: Content-Length bodies
// only (chunked requests are refused), keep-alive, each connection on a thread of its own and
// the handler called there. The service's JSON listeners hold whole bodies; this one streams.
class DevStreamingHttpServer
{
public:
    using Handler = std::function<void(DevStreamExchange &)>;

    explicit DevStreamingHttpServer(Handler handler);
    ~DevStreamingHttpServer();
    DevStreamingHttpServer(const DevStreamingHttpServer &) = delete;
    DevStreamingHttpServer &operator=(const DevStreamingHttpServer &) = delete;

    // The port, or 0 when it could not listen.
    quint16 listen(const QHostAddress &address, quint16 port);
    // Stops accepting, cuts every open connection and waits for their threads.
    void close();
    // Ends every connection that lies idle between requests, as a server does when its
    // keep-alive time runs out; the number ended. A client that sends on one afterwards
    // finds it closed.
    int close_idle();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace vorlen::devservice
