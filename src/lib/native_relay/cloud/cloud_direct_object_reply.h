#pragma once

#include <QByteArray>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <memory>

class QAbstractSocket;
class QNetworkAccessManager;

namespace vorlen::native {

// A segment's object PUT or GET on a connection of its own, answered as a reply of the network
// access manager would be. Through the manager an upload body crosses to its network thread 16
// KiB at a time, every piece copied and announced across threads twice, which cost the sender
// more than sealing the same bytes; here the body is written whole from the array the segment
// holds. A download's body is read from the connection straight into the reader's buffer, on the
// reader's thread, instead of through the manager's thread and its fresh blocks.
// HTTP/1.1, one request per connection; TLS with the request's configuration and no error let
// pass; no redirect is followed and no cookie is sent or kept.
class CloudDirectObjectReply : public QNetworkReply
{
public:
    // `keepalive` holds what the body's bytes belong to until the reply goes.
    CloudDirectObjectReply(const QNetworkRequest &request, QByteArray body,
                           std::shared_ptr<const void> keepalive, QObject *parent = nullptr);
    // A GET whose body this reply never holds: what has come is read from the connection as it
    // is asked for. `body_limit` bounds a body whose head gives no length.
    CloudDirectObjectReply(const QNetworkRequest &request, qint64 body_limit,
                           QObject *parent = nullptr);
    ~CloudDirectObjectReply() override;

    // Whether a request to `url` may go on its own connection: http or https with no proxy to
    // honour, neither the manager's nor the application's.
    [[nodiscard]] static bool usable_for(const QUrl &url, const QNetworkAccessManager &manager);

    void abort() override;
    [[nodiscard]] qint64 bytesAvailable() const override;
    [[nodiscard]] bool isSequential() const override { return true; }

    // The longest reply head and body taken; past it the reply fails.
    static constexpr qint64 k_response_limit = 4 * 1024 * 1024;
    // What a GET's connection reads ahead of its reader, at most: the connection takes each read
    // in a block of its own, and blocks this size stay in the heap for the next reads, well below
    // the size the agent's allocator hands back to the kernel at once.
    static constexpr qint64 k_get_read_ahead = 512 * 1024;

protected:
    qint64 readData(char *data, qint64 max_size) override;

private:
    void start();
    void send_request();
    void take_bytes();
    [[nodiscard]] bool parse_head(qsizetype end);
    void conclude_at_close();
    void deliver(const QByteArray &bytes);
    void complete();
    void fail(NetworkError code, const QString &text);
    // A GET's body bytes waiting in the connection, up to its length.
    [[nodiscard]] qint64 socket_body_pending() const;
    // Moves what the connection still holds of a GET's body to `readable_`, before it closes.
    void keep_socket_body();
    [[nodiscard]] bool streaming() const { return get_ && head_done_ && !chunked_; }

    QPointer<QAbstractSocket> socket_;
    QByteArray body_;
    std::shared_ptr<const void> keepalive_;
    QByteArray raw_;
    QByteArray readable_;
    qint64 taken_ = 0;
    qint64 content_length_ = -1;
    qint64 body_received_ = 0;
    bool head_done_ = false;
    bool chunked_ = false;
    bool done_ = false;
    bool get_ = false;
    qint64 response_limit_ = k_response_limit;
};

} // namespace vorlen::native
