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
// access manager would be. Through the manager a body crosses to or from its network thread in
// pieces, each copied and announced across threads, which cost each side more than sealing or
// opening the same bytes; here a PUT's body is written whole from the array the segment holds,
// and a GET's body with a stated length is read from the socket straight into the caller's.
// HTTP/1.1, one request per connection; TLS with the request's configuration and no error let
// pass; no redirect is followed and no cookie is sent or kept.
class CloudDirectObjectReply : public QNetworkReply
{
public:
    // A PUT of `body`; `keepalive` holds what the body's bytes belong to until the reply ends.
    CloudDirectObjectReply(const QNetworkRequest &request, QByteArray body,
                           std::shared_ptr<const void> keepalive, QObject *parent = nullptr);
    // A GET.
    explicit CloudDirectObjectReply(const QNetworkRequest &request, QObject *parent = nullptr);
    ~CloudDirectObjectReply() override;

    // Whether a PUT to `url` may go on its own connection: http or https with no proxy to
    // honour, neither the manager's nor the application's.
    [[nodiscard]] static bool usable_for(const QUrl &url, const QNetworkAccessManager &manager);

    void abort() override;
    void setReadBufferSize(qint64 size) override;
    [[nodiscard]] qint64 bytesAvailable() const override;
    [[nodiscard]] bool isSequential() const override { return true; }

    // The longest reply head, and body unless streamed, taken; past it the reply fails.
    static constexpr qint64 k_response_limit = 4 * 1024 * 1024;

protected:
    qint64 readData(char *data, qint64 max_size) override;

private:
    void start();
    void send_request();
    void take_bytes();
    void stream_arrived();
    [[nodiscard]] qint64 streamed_waiting() const;
    [[nodiscard]] bool parse_head(qsizetype end);
    void conclude_at_close();
    void deliver(const QByteArray &bytes);
    void complete();
    void fail(NetworkError code, const QString &text);

    QPointer<QAbstractSocket> socket_;
    QByteArray body_;
    std::shared_ptr<const void> keepalive_;
    QByteArray raw_;
    QByteArray readable_;
    bool upload_ = true;
    // A GET's body of stated length stays in the socket until read; `readable_` holds what came
    // with the head.
    bool streaming_ = false;
    qint64 streamed_read_ = 0;
    qint64 taken_ = 0;
    qint64 content_length_ = -1;
    qint64 body_received_ = 0;
    bool head_done_ = false;
    bool chunked_ = false;
    bool done_ = false;
};

} // namespace vorlen::native
