#pragma once

#include "native_relay/cloud/cloud_segment_scheduler.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace vorlen::native {

class TransferMemoryReservation;
class TransferResources;

// How a cloud job addresses, funds, buffers, times out and disposes of every request it sends.
// A job derives from it; everything runs on the thread of the context object it was built for.
class CloudJobHttp
{
public:
    static constexpr qint64 k_reply_body_limit = 2097152;

    // Keeps a request body or reply funded. Counted in outstanding_bodies while it lives.
    struct SendBodyOwnership
    {
        SendBodyOwnership(std::shared_ptr<std::atomic<std::uint64_t>> counter,
                          std::shared_ptr<TransferMemoryReservation> reservation,
                          std::shared_ptr<CloudSegmentScheduler::Lease> lease);
        ~SendBodyOwnership();
        SendBodyOwnership(const SendBodyOwnership &) = delete;
        SendBodyOwnership &operator=(const SendBodyOwnership &) = delete;

        std::shared_ptr<std::atomic<std::uint64_t>> counter;
        std::shared_ptr<TransferMemoryReservation> reservation;
        std::shared_ptr<CloudSegmentScheduler::Lease> lease;
    };

    explicit CloudJobHttp(QObject *context);
    virtual ~CloudJobHttp();
    CloudJobHttp(const CloudJobHttp &) = delete;
    CloudJobHttp &operator=(const CloudJobHttp &) = delete;

    [[nodiscard]] QUrl api(const QString &path) const;
    // The cookie form carries "vf_sid" to exactly this address, the bearer form the receive
    // token; never both. Neither follows a redirect or touches the cookie jar. False, changing
    // nothing, for an address that may not be requested.
    [[nodiscard]] bool headers(QNetworkRequest &request, bool cookie) const;

    void fund_reply(QNetworkReply *reply, const std::shared_ptr<TransferMemoryReservation> &reservation);
    // Arms the one buffered control reply; the caller has pointed `reply` at it already.
    void begin_response(QNetworkReply *reply, qint64 limit, int deadline_ms);
    // True when the whole body arrived within the limit.
    [[nodiscard]] bool finish_response(QNetworkReply *reply);
    // Hands a finished reply to a disposer on the next event-loop turn; until then the reply,
    // `owner` (the job) and `payload` live on and the funding stays counted.
    static void retire_reply(CloudJobHttp &http, std::shared_ptr<void> owner, QNetworkReply *reply,
                             std::shared_ptr<void> payload);

    // The response deadline of `armed_for`; nothing once another reply is the job's.
    void expire_response(QNetworkReply *armed_for);

    // From the context.
    QUrl api_origin;
    QString session_cookie;
    std::function<void(const QString &)> session_cookie_changed;
    QString receive_session_token;
    std::weak_ptr<TransferResources> resources;

    QPointer<QNetworkReply> reply;
    QTimer response_timer;
    QByteArray response_body;
    qint64 response_limit = 0;
    bool response_overflow = false;
    std::map<QNetworkReply *, std::shared_ptr<SendBodyOwnership>> reply_funding;
    std::shared_ptr<std::atomic<std::uint64_t>> outstanding_bodies;

    // Last, so it goes first: replies it still parents die before what their handlers touch.
    std::unique_ptr<QNetworkAccessManager> network;

private:
    bool append_within_limit(QNetworkReply *source);

    QObject *context_;
};

// Takes a session cookie the reply rotated; false for a null reply or no new cookie.
bool adopt_session_cookie_from_reply(QNetworkReply *reply, QString *held,
                                     const std::function<void(const QString &)> &rotated);

} // namespace vorlen::native
