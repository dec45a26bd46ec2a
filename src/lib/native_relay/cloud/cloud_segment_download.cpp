#include "native_relay/cloud/cloud_segment_download.h"

#include "native_relay/governor/transfer_resources.h"

#include <QNetworkReply>

#include <algorithm>

namespace vorlen::native {

namespace {

constexpr int k_renewal_cap_ms = 60000;

} // namespace

QNetworkRequest cloud_object_get_request(const cloud_replies::DownloadGrant &grant)
{
    QNetworkRequest request(grant.url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // Counted against the ciphertext size, so the bytes must arrive as stored.
    request.setRawHeader("If-Match", grant.if_match);
    request.setRawHeader("Accept-Encoding", "identity");
    return request;
}

cloud_replies::ObjectAnswer cloud_object_answer(QNetworkReply *reply, bool complete, qint64 body_size)
{
    cloud_replies::ObjectAnswer answer;
    if (reply == nullptr)
        return answer;
    answer.network_error = reply->error() != QNetworkReply::NoError;
    answer.complete = complete;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->hasRawHeader("Content-Length"))
        answer.content_length = reply->rawHeader("Content-Length");
    if (reply->hasRawHeader("ETag"))
        answer.etag = reply->rawHeader("ETag");
    answer.content_range = reply->hasRawHeader("Content-Range");
    answer.body_size = body_size;
    return answer;
}

int cloud_download_renewal_delay_ms(int renewals, int base_ms)
{
    const int base = base_ms > 0 ? base_ms : 1000;
    qint64 delay = base;
    for (int i = 0; i < renewals && delay < k_renewal_cap_ms; ++i)
        delay *= 2;
    return int(std::min<qint64>(delay, k_renewal_cap_ms));
}

QString cloud_download_retry_line(int renewal, int status, int delay_ms)
{
    return QStringLiteral("vorlenfile.cloud.retry direction=receive retry=%1 status=%2 "
                          "expired_authorization=true delay_ms=%3")
        .arg(renewal)
        .arg(status)
        .arg(delay_ms);
}

CloudSegmentResponse::CloudSegmentResponse(QObject *context)
    : context_(context)
{
    deadline_.setSingleShot(true);
}

void CloudSegmentResponse::begin(QNetworkReply *source, qint64 byte_limit, int deadline_ms,
                                 bool payload, std::shared_ptr<TransferMemoryReservation> reservation)
{
    deadline_.stop();
    QObject::disconnect(&deadline_, nullptr, nullptr, nullptr);
    reservation_ = std::move(reservation);
    reply = source;
    body = QByteArray();
    limit = byte_limit;
    overflow = byte_limit < 0;
    set_resident();
    if (payload && byte_limit > 0)
        body.reserve(qsizetype(byte_limit));
    peak_capacity = std::max<qint64>(peak_capacity, body.capacity());
    if (source == nullptr)
        return;
    source->setReadBufferSize(std::max<qint64>(byte_limit, 0) + 1);
    QPointer<QNetworkReply> armed = source;
    // One deadline for the whole response: a slow trickle does not keep it alive.
    QObject::connect(&deadline_, &QTimer::timeout, context_, [this, armed]() {
        if (armed && armed == reply)
            armed->abort();
    });
    QObject::connect(source, &QNetworkReply::readyRead, context_, [this, armed]() {
        if (armed && armed == reply && !overflow)
            collect(armed);
    });
    deadline_.start(std::max(deadline_ms, 0));
}

bool CloudSegmentResponse::finish(QNetworkReply *source)
{
    if (source == nullptr || source != reply)
        return false;
    deadline_.stop();
    if (!overflow)
        collect(source);
    return !overflow;
}

void CloudSegmentResponse::stop()
{
    deadline_.stop();
    if (reply)
        reply->abort();
    reply = nullptr;
    body = QByteArray();
    set_resident();
    reservation_.reset();
}

void CloudSegmentResponse::collect(QNetworkReply *source)
{
    const qint64 available = source->bytesAvailable();
    if (available <= 0)
        return;
    if (body.size() + available > limit) {
        // A byte past the limit ends the response: nothing of it is trusted.
        overflow = true;
        body = QByteArray();
        set_resident();
        source->abort();
        return;
    }
    const QByteArray piece = source->read(available);
    if (piece.size() != available) {
        overflow = true;
        source->abort();
        return;
    }
    body.append(piece);
    peak_capacity = std::max<qint64>(peak_capacity, body.capacity());
    set_resident();
}

void CloudSegmentResponse::set_resident()
{
    if (reservation_)
        (void)reservation_->set_resident_bytes(quint64(body.size()));
}

} // namespace vorlen::native
