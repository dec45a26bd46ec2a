/*
 * Takes one segment of a receiving job from a download grant to ciphertext handed on for
 * preparing. A POST obtains the grant, a GET fetches the object it names, and access that has run
 * out leads to a timed wait and a fresh request for a download slot. Both replies pass in turn
 * through the record's one CloudSegmentResponse, where begin must come before finish and a later
 * begin replaces the earlier reply. The callbacks hold the job and record weakly and check the
 * epoch again, since either may be gone by the time a reply or a wait ends.
 */
#include "native_relay/cloud/cloud_segment_download.h"

#include "core/relay_allocator_tuning.h"
#include "native_relay/cloud/cloud_direct_object_reply.h"
#include "native_relay/cloud/cloud_receive_state.h"
#include "native_relay/cloud/cloud_relay_transport.h"
#include "native_relay/cloud/cloud_relay_transport_p.h"
#include "native_relay/governor/transfer_resources.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QThread>
#include <QTimer>
#include <QtDebug>

#include <algorithm>
#include <utility>

namespace vorlen::native {

using desktop::relay::RelayTransportEvent;
using desktop::relay::RelayTransportEventType;

namespace {

constexpr int k_renewal_cap_ms = 60000;

} // namespace

QNetworkRequest cloud_object_get_request(const cloud_replies::DownloadGrant &grant)
{
    QNetworkRequest request(grant.url);
    // A redirect then finishes like any other reply, with its 3xx status left for
    // check_object_answer to judge.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // Over HTTP/1.1 parallel segments travel on separate connections instead of sharing one as
    // HTTP/2 streams.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // Counted against the ciphertext size, so the bytes must arrive as stored.
    request.setRawHeader("If-Match", grant.if_match);
    // Without this header Qt offers compression itself and unpacks the body unasked; setting it by
    // hand turns both off.
    request.setRawHeader("Accept-Encoding", "identity");
    return request;
}

cloud_replies::ObjectAnswer cloud_object_answer(QNetworkReply *reply, bool complete, qint64 body_size)
{
    cloud_replies::ObjectAnswer answer;
    if (reply == nullptr)
        return answer;
    // Qt reports 4xx and 5xx answers as errors too, so this can be true beside a real HTTP status
    // and does not by itself mean that the connection failed.
    answer.network_error = reply->error() != QNetworkReply::NoError;
    answer.complete = complete;
    // Stays 0 when no status line arrived, because an invalid attribute converts to 0.
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->hasRawHeader("Content-Length"))
        answer.content_length = reply->rawHeader("Content-Length");
    if (reply->hasRawHeader("ETag"))
        answer.etag = reply->rawHeader("ETag");
    answer.content_range = reply->hasRawHeader("Content-Range");
    // Passed in by the caller: by now the bytes have been drained from the reply into the response
    // body, so the reply can no longer tell how many there were.
    answer.body_size = body_size;
    return answer;
}

int cloud_download_renewal_delay_ms(int renewals, int base_ms)
{
    // A base of zero or less would mean no wait at all, so it falls back to one second.
    const int base = base_ms > 0 ? base_ms : 1000;
    qint64 delay = base;
    // Stops doubling once the cap is reached, so a large count can neither overflow nor loop for
    // long. With base 1000, 0 renewals give 1000, 3 give 8000, and 6 reach 64000, which is cut to
    // 60000 below.
    for (int i = 0; i < renewals && delay < k_renewal_cap_ms; ++i)
        delay *= 2;
    return int(std::min<qint64>(delay, k_renewal_cap_ms));
}

// The status is the one given to renew_download: 408 for a grant that had already expired on
// arrival, 403 for an object answer that calls for renewal.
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
    // Body, limit and overflow have no lock; they rely on the timer, the reply's signals and the
    // callers all running on this one thread.
    Q_ASSERT(context_ == nullptr || QThread::currentThread() == context_->thread());
    deadline_.stop();
    // Removes the timeout handler of an earlier begin. The old reply's readyRead connection may
    // remain, but its handler compares that reply with the current one and does nothing.
    QObject::disconnect(&deadline_, nullptr, nullptr, nullptr);
    // The grant step passes no reservation, so its small JSON body is not counted against the
    // segment's memory.
    reservation_ = std::move(reservation);
    reply = source;
    body = QByteArray();
    limit = byte_limit;
    // A negative limit counts as overflowed from the start: nothing is collected and finish
    // returns false.
    overflow = byte_limit < 0;
    set_resident();
    // A kept buffer is taken once the first bytes arrive: the fetches queued behind the
    // connections in use then take buffers of segments already written, not fresh ones.
    take_on_arrival_ = payload && byte_limit > 0 && buffers;
    // With no buffer pool the whole limit is reserved now, so the resizes in collect do not move
    // the body as it grows.
    if (payload && byte_limit > 0 && !take_on_arrival_) {
        body.reserve(qsizetype(byte_limit));
        desktop::advise_filled_whole(body.data(), std::size_t(body.capacity()));
    }
    peak_capacity = std::max<qint64>(peak_capacity, body.capacity());
    if (source == nullptr)
        return;
    // The network thread queues at most this much ahead of collection; the rest waits in the
    // socket. A segment's worth would be a second copy of it in small heap blocks whenever this
    // thread is busy, which the allocator keeps long after the download ended.
    const qint64 read_buffer = std::max<qint64>(byte_limit, 0) + 1;
    // The extra byte lets a body that is too long show itself, and it keeps a limit of 0 from
    // becoming a read buffer of 0, which Qt takes as unlimited.
    source->setReadBufferSize(
        payload ? std::min(read_buffer, k_cloud_segment_read_buffer) : read_buffer);
    QPointer<QNetworkReply> armed = source;
    // One deadline for the whole response: a slow trickle does not keep it alive.
    // Both connections go with this object, so a record dropped mid-reply is never reached.
    QObject::connect(&deadline_, &QTimer::timeout, &deadline_, [this, armed]() {
        // Aborting makes the reply emit finished, so a timeout ends in the same handler as any
        // other outcome.
        if (armed && armed == reply)
            armed->abort();
    });
    QObject::connect(source, &QNetworkReply::readyRead, &deadline_, [this, armed]() {
        if (armed && armed == reply && !overflow)
            collect(armed);
    });
    deadline_.start(std::max(deadline_ms, 0));
}

// True means that the bytes stayed within the limit and were read, not that the request succeeded;
// callers still check the network error, status and size.
bool CloudSegmentResponse::finish(QNetworkReply *source)
{
    if (source == nullptr || source != reply)
        return false;
    deadline_.stop();
    // Picks up what arrived after the last readyRead was handled.
    if (!overflow)
        collect(source);
    return !overflow;
}

void CloudSegmentResponse::stop()
{
    deadline_.stop();
    if (reply)
        reply->abort();
    // Cleared after the abort, not before: abort emits finished, and a handler running inside it
    // can still collect into the body.
    reply = nullptr;
    body = QByteArray();
    take_on_arrival_ = false;
    // Must come before the reservation is released here, as the download record may share it and
    // would otherwise go on showing the old byte count.
    set_resident();
    reservation_.reset();
}

void CloudSegmentResponse::collect(QNetworkReply *source)
{
    const qint64 available = source->bytesAvailable();
    if (available <= 0)
        return;
    // Checked before anything is read, so the body never grows past the limit: with a limit of 100
    // and 90 held, 10 more are taken but 11 end the response.
    if (body.size() + available > limit) {
        // A byte past the limit ends the response: nothing of it is trusted.
        overflow = true;
        body = QByteArray();
        set_resident();
        // The overflow flag has to be set by now, because abort can run the finished handler at
        // once, and finish then skips collecting and returns false.
        source->abort();
        return;
    }
    // The exchange makes this happen once per begin; later arrivals append to the same buffer.
    if (std::exchange(take_on_arrival_, false)) {
        body = buffers->take(qsizetype(limit));
        // Empties the array but keeps its capacity, so the following resizes stay within the
        // memory just taken.
        body.resize(0);
    }
    // Straight into the body's reserved room: a piece read apart would be one more allocation
    // and copy per arrival, on the thread that also runs every completion of the receive.
    const qsizetype held = body.size();
    body.resize(held + qsizetype(available));
    const qint64 read = source->read(body.data() + held, available);
    // The body has already been grown, so a short or failed read would leave undefined bytes at
    // its end; the whole response is given up instead.
    if (read != available) {
        overflow = true;
        body = QByteArray();
        set_resident();
        source->abort();
        return;
    }
    peak_capacity = std::max<qint64>(peak_capacity, body.capacity());
    set_resident();
}

void CloudSegmentResponse::set_resident()
{
    // Reports the bytes held, not the capacity, so the figure grows with each arrival and drops to
    // 0 when the body is let go.
    if (reservation_)
        (void)reservation_->set_resident_bytes(quint64(body.size()));
}

// Grants, object fetches and renewals of a receiving job.

namespace {

constexpr qint64 k_grant_reply_limit = 2097152;

qint64 download_now_seconds(const CloudTransferContext &context)
{
    // The injected clock counts only with diagnostic overrides on. The grant check and the object
    // check both read the time here, so expiry is judged by one clock.
    if (context.diagnostic_overrides && context.clock_seconds)
        return context.clock_seconds();
    return QDateTime::currentSecsSinceEpoch();
}

cloud_replies::ReceiveIdentity receive_identity(const CloudTransferContext &c)
{
    return {c.transfer_id, c.file_id, c.generation, c.attempt, quint64(c.logical_size),
            c.frames_per_segment};
}

} // namespace

void CloudRelayTransport::download_segment(const std::shared_ptr<Job> &job,
                                           unsigned long long index, unsigned long long epoch)
{
    // A call for an epoch that has passed is dropped silently; it does not fail the job.
    if (!receive_current(job, epoch))
        return;
    const auto found = job->rx->downloads.find(index);
    if (found == job->rx->downloads.end())
        return;
    const std::shared_ptr<CloudReceiveDownload> record = found->second;
    job->activity_set(record->activity, record->renewals == 0
                                            ? QStringLiteral("authorizing")
                                            : QStringLiteral("renewing_download_access"));
    const QString path = QStringLiteral("/api/v1/cloud-transfers/%1/segments/%2/%3/download-grant")
                             .arg(job->context.transfer_id, job->context.file_id)
                             .arg(index);
    QNetworkRequest request(job->api(path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (!job->headers(request, false)) {
        job->fail(400, QStringLiteral("Cloud download authorization failed."));
        return;
    }
    record->request_clock.restart();
    QNetworkReply *reply = job->network->post(request, QByteArray());
    record->response.begin(reply, k_grant_reply_limit, k_cloud_grant_deadline_ms, false);
    // A strong reference would let the pending reply's handler keep the job, and with it the
    // network manager behind the reply, alive.
    const std::weak_ptr<Job> weak = job;
    const std::weak_ptr<CloudReceiveDownload> weak_record = record;
    QObject::connect(reply, &QNetworkReply::finished, this, [this, weak, weak_record, index, epoch, reply]() {
        // Comes first so that each return below still frees the reply; deletion waits for the
        // event loop, so reading it here stays valid.
        reply->deleteLater();
        const auto job = weak.lock();
        const auto record = weak_record.lock();
        if (!record || !receive_current(job, epoch))
            return;
        const bool ok = record->response.finish(reply);
        record->response.reply = nullptr;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Anything but a JSON object parses to an empty one, so malformed answers need no branch
        // of their own and go to check_download_grant.
        const QJsonObject body = QJsonDocument::fromJson(record->response.body).object();
        record->response.body = QByteArray();
        if (!ok || status != 200 || reply->error() != QNetworkReply::NoError) {
            job->fail(status, QStringLiteral("Cloud download authorization failed."));
            return;
        }
        job->add_performance_stage("authorization_ms", double(record->request_clock.elapsed()));
        const CloudTransferContext &c = job->context;
        cloud_replies::Failure failure;
        cloud_replies::DownloadGrant grant;
        if (!cloud_replies::check_download_grant(body, receive_identity(c), index, record->item,
                                                 record->layout.ciphertext_size,
                                                 c.diagnostic_overrides || c.allow_loopback_http,
                                                 download_now_seconds(c), &grant, &failure)) {
            job->fail(failure.status, failure.message);
            return;
        }
        // A grant that ran out before use is renewed, not treated as a failure of the job.
        if (grant.expired) {
            renew_download(job, index, epoch, 408);
            return;
        }
        record->grant = std::move(grant);
        fetch_segment(job, index, epoch);
    });
}

void CloudRelayTransport::fetch_segment(const std::shared_ptr<Job> &job, unsigned long long index,
                                        unsigned long long epoch)
{
    const auto found = job->rx->downloads.find(index);
    if (found == job->rx->downloads.end())
        return;
    const std::shared_ptr<CloudReceiveDownload> record = found->second;
    // Restarted so that download_ms leaves out the time spent on authorization.
    record->request_clock.restart();
    job->activity_set(record->activity, QStringLiteral("downloading"));
    const QNetworkRequest request = cloud_object_get_request(record->grant);
    QNetworkReply *reply = nullptr;
    if (CloudDirectObjectReply::usable_for(record->grant.url, *job->network))
        reply = new CloudDirectObjectReply(request, qint64(record->layout.ciphertext_size),
                                           job->network.get());
    else
        reply = job->network->get(request);
    // Must be set before begin, which looks at it to choose between taking a kept buffer on
    // arrival and reserving memory at once.
    record->response.buffers = job->buffers;
    record->response.begin(reply, qint64(record->layout.ciphertext_size),
                           k_cloud_payload_deadline_ms, true, record->reservation);
    const std::weak_ptr<Job> weak = job;
    const std::weak_ptr<CloudReceiveDownload> weak_record = record;
    QObject::connect(reply, &QNetworkReply::finished, this, [this, weak, weak_record, index, epoch, reply]() {
        reply->deleteLater();
        const auto job = weak.lock();
        const auto record = weak_record.lock();
        if (!record || !receive_current(job, epoch))
            return;
        const bool ok = record->response.finish(reply);
        record->response.reply = nullptr;
        // Let go of before the answer is judged, so neither a renewal wait nor the preparing that
        // follows holds it.
        record->lease.reset();
        job->add_performance_stage("download_ms", double(record->request_clock.elapsed()));
        const cloud_replies::ObjectAnswer answer =
            cloud_object_answer(reply, ok, record->response.body.size());
        cloud_replies::Failure failure;
        const auto verdict = cloud_replies::check_object_answer(
            answer, record->grant.object_etag, record->layout.ciphertext_size,
            record->grant.expires_at, download_now_seconds(job->context), &failure);
        if (verdict == cloud_replies::ObjectVerdict::renew) {
            renew_download(job, index, epoch, 403);
            return;
        }
        if (verdict != cloud_replies::ObjectVerdict::accepted) {
            job->fail(failure.status, failure.message);
            return;
        }
        auto prepared = std::make_shared<CloudReceivePrepared>();
        prepared->reservation = record->reservation;
        prepared->buffers = job->buffers;
        // Moved, so the ciphertext passes on without a copy; the reservation and the buffer pool
        // go along with it.
        prepared->ciphertext = std::move(record->response.body);
        record->response.body = QByteArray();
        record->prepared = prepared;
        prepare_download(job, index, epoch);
    });
}

void CloudRelayTransport::renew_download(const std::shared_ptr<Job> &job, unsigned long long index,
                                         unsigned long long epoch, int status)
{
    if (!receive_current(job, epoch))
        return;
    const auto found = job->rx->downloads.find(index);
    if (found == job->rx->downloads.end())
        return;
    const std::shared_ptr<CloudReceiveDownload> record = found->second;
    // When the grant itself had expired the lease is still held here; releasing it keeps the wait
    // from occupying a slot.
    record->lease.reset();
    record->renewal_pending = true;
    if (record->reservation)
        (void)record->reservation->set_resident_bytes(0);
    record->response.body = QByteArray();
    record->sha512.clear();
    // Ten renewals are allowed; the call that finds ten already spent fails the job.
    if (record->renewals >= k_cloud_download_renewal_limit) {
        job->fail(status, QStringLiteral("Cloud download authorization renewal limit reached."),
                  status == 403);
        return;
    }
    const CloudTransferContext &c = job->context;
    const int base = c.diagnostic_overrides && c.download_retry_base_ms >= 1
                             && c.download_retry_base_ms <= 999
                         ? c.download_retry_base_ms
                         : 1000;
    // Uses the count before it is raised: the first renewal waits 1000 ms, the second 2000, and
    // from the seventh on 60000.
    const int delay = cloud_download_renewal_delay_ms(record->renewals, base);
    ++record->renewals;
    RelayTransportEvent noted;
    noted.type = RelayTransportEventType::retry_noted;
    job->event(noted);
    job->activity_set(record->activity, QStringLiteral("retry_wait"), delay,
                      QStringLiteral("expired_access"));
    qInfo().noquote() << cloud_download_retry_line(record->renewals, status, delay);
    // An injected scheduler may run the callback after this object is gone, which the single-shot
    // timer, bound to this object, would not.
    const QPointer<CloudRelayTransport> self = this;
    const std::weak_ptr<Job> weak = job;
    const std::weak_ptr<CloudReceiveDownload> weak_record = record;
    auto then = [self, weak, weak_record, index, epoch]() {
        const auto job = weak.lock();
        const auto record = weak_record.lock();
        if (!self || !record || !self->receive_current(job, epoch))
            return;
        // The index may have been removed or given to a new record during the wait; only the
        // record that began the wait may go on.
        const auto at = job->rx->downloads.find(index);
        if (at == job->rx->downloads.end() || at->second != record)
            return;
        record->renewal_pending = false;
        // Goes back through the slot request because the lease was given up before the wait.
        self->request_download_slot(job, index, epoch);
    };
    if (c.diagnostic_overrides && c.download_retry_scheduler)
        c.download_retry_scheduler(delay, std::move(then));
    else
        QTimer::singleShot(delay, this, std::move(then));
}

} // namespace vorlen::native
