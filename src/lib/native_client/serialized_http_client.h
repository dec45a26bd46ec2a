#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <memory>
#include <utility>

class QNetworkAccessManager;
class QNetworkRequest;
class QThread;

namespace vorlen::native {

// The outcome of one blocking exchange. network_error is the Qt reply error code: 99 when the
// request could not be issued, 299 when the body passed the cap, 5 when it was cancelled
// (end_waits_of), 0 on success.
struct SerializedHttpResponse
{
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QUrl url;
    std::int32_t http_status = 0;
    std::int32_t network_error = 0;
    QString error_message;
    std::int64_t elapsed_ms = 0;
};

// Blocking HTTP for any thread: one worker thread ("NativeHttp") owns the network access
// manager and runs requests strictly one at a time; the caller waits until the reply is
// complete, over the cap, timed out or failed. Cookies are never stored or sent by the
// network layer and redirects are not followed unless the request asks for it.
class SerializedHttpClient
{
public:
    // A manager living on the constructing thread is adopted and given back at destruction;
    // one from another thread is ignored.
    explicit SerializedHttpClient(QNetworkAccessManager *manager = nullptr);
    ~SerializedHttpClient();
    SerializedHttpClient(const SerializedHttpClient &) = delete;
    SerializedHttpClient &operator=(const SerializedHttpClient &) = delete;

    // max_body_bytes < 0 means no cap; timeout_ms below 1 counts as 1.
    [[nodiscard]] SerializedHttpResponse get(
        const QNetworkRequest &request, int timeout_ms, std::int64_t max_body_bytes);
    [[nodiscard]] SerializedHttpResponse post(const QNetworkRequest &request,
        const QByteArray &body, int timeout_ms, std::int64_t max_body_bytes);
    [[nodiscard]] SerializedHttpResponse remove(
        const QNetworkRequest &request, int timeout_ms, std::int64_t max_body_bytes);

    // Any thread. `thread` is being stopped (a quit, a cancelled flow) the way QThread::quit
    // ends its event-loop waits: the request it waits for now fails as cancelled, and so does
    // every later one until it starts again. Nothing happens for a thread that is not running.
    static void end_waits_of(QThread *thread);

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace vorlen::native
