// One segment from prepared to committed: authorization, the object PUT, then the edge's
// confirmation (or, staged, the "uploaded" report); the retry decision of every step.

#include "native_relay/cloud/cloud_relay_transport.h"

#include "native_relay/cloud/cloud_relay_transport_p.h"
#include "native_relay/cloud/cloud_direct_object_reply.h"
#include "native_relay/cloud/cloud_segment_retry.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"
#include "native_relay/cloud/cloud_transport_replies.h"
#include "native_relay/files/transfer_buffer_device.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QtGlobal>

#include <algorithm>
#include <stdexcept>

namespace vorlen::native {

using desktop::relay::RelayTransportEvent;
using desktop::relay::RelayTransportEventType;

namespace {

// Largest response body kept for one request. A body of exactly this size is accepted, and one
// byte more counts as overflow.
constexpr qint64 k_segment_reply_limit = 2097152;

// Memory to reserve for a segment of p plaintext and c ciphertext bytes, with a floor for small
// ones. For p = 8388608 and c = 8388624 the sum is 35651632, above the floor, giving 36175920; a
// segment of a few kilobytes gets 33554432 + 524288 = 34078720.
std::uint64_t segment_memory_request(std::uint64_t p, std::uint64_t c)
{
    return std::max<std::uint64_t>(p + 3 * c + 2097152, 33554432) + 524288;
}

bool loopback_allowed(const CloudTransferContext &context)
{
    return context.diagnostic_overrides || context.allow_loopback_http;
}

// The injected clock counts only together with diagnostic overrides; on its own it is ignored.
// Results are whole seconds since the epoch, the unit the grant expiry times are compared in.
qint64 now_seconds(const CloudTransferContext &context)
{
    if (context.diagnostic_overrides && context.clock_seconds)
        return context.clock_seconds();
    return QDateTime::currentSecsSinceEpoch();
}

QString segment_path(const CloudTransferContext &context, quint64 index, const char *action)
{
    return QStringLiteral("/api/v1/cloud-transfers/%1/segments/%2/%3/%4")
        .arg(context.transfer_id, context.file_id)
        .arg(index)
        .arg(QLatin1String(action));
}

// Gives 0 when the reply carries no HTTP status, as after an abort before any header arrived. The
// retry code relies on 0 meaning "no answer".
int http_status(QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// Size the grant and the receipt are checked against; -1 when the index has no valid layout, which
// no real size can equal.
qint64 segment_ciphertext_size(const CloudTransferContext &context, quint64 index)
{
    const auto layout = cloud_transfer::segment_layout(quint64(context.logical_size),
                                                       context.frames_per_segment, index);
    return layout ? qint64(layout->ciphertext_size) : -1;
}

bool is_2xx(int status)
{
    return status >= 200 && status < 300;
}

} // namespace

namespace cloud_send_detail {

QByteArray segment_report_body(const CloudTransferContext &context, const QByteArray &sha512_hex)
{
    return QJsonDocument(QJsonObject { { QStringLiteral("generation"), qint64(context.generation) },
                                       { QStringLiteral("attempt"), qint64(context.attempt) },
                                       { QStringLiteral("sha512"), QString::fromLatin1(sha512_hex) } })
        .toJson(QJsonDocument::Compact);
}

// Prepares a fresh reply: resets the record's response state so nothing of an earlier try leaks
// in, gathers the body up to the limit and sets the deadline. With timeout_marks the deadline also
// sets timed_out, which the retry decision reads; without it an expired deadline looks like any
// other unanswered request.
void arm_segment_reply(CloudRelayTransport::Job &job, const std::shared_ptr<CloudSendUpload> &upload,
                       QNetworkReply *reply, int deadline_ms, bool timeout_marks)
{
    job.fund_reply(reply, upload->reservation);
    upload->response.clear();
    upload->response_overflow = false;
    upload->timed_out = false;
    upload->reply = reply;
    // One byte above the limit, so that an oversized body can be noticed instead of stalling with
    // the buffer exactly full.
    reply->setReadBufferSize(k_segment_reply_limit + 1);
    auto *timer = new QTimer(reply);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, reply, [upload, reply, timeout_marks]() {
        // Must precede the abort, which can run the finished handlers at once, and those read the
        // flag.
        if (timeout_marks)
            upload->timed_out = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, timer, &QTimer::stop);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [upload, reply]() {
        if (upload->response_overflow)
            return;
        const QByteArray bytes = reply->readAll();
        // With 2000000 bytes held, 97152 more just fit, while 97153 overflow and end the request.
        if (upload->response.size() + bytes.size() > k_segment_reply_limit) {
            upload->response_overflow = true;
            reply->abort();
            return;
        }
        upload->response.append(bytes);
    });
    timer->start(deadline_ms);
}

// First step of each finished handler: picks up bytes that came without a last readyRead, under
// the same limit, so that the response is complete before it is parsed. Handlers go on reading
// status and error from the reply afterwards, so retiring must leave the object alive until they
// return.
void collect_segment_reply(const std::shared_ptr<CloudRelayTransport::Job> &job,
                           const std::shared_ptr<CloudSendUpload> &upload, QNetworkReply *reply)
{
    if (reply->isOpen() && !upload->response_overflow) {
        const QByteArray rest = reply->readAll();
        if (upload->response.size() + rest.size() > k_segment_reply_limit)
            upload->response_overflow = true;
        else
            upload->response.append(rest);
    }
    // Cleared only if it still points at this reply; a newer request may already have taken its
    // place.
    if (upload->reply.data() == reply)
        upload->reply.clear();
    CloudJobHttp::retire_reply(*job, job, reply, upload);
}

} // namespace cloud_send_detail

using cloud_send_detail::arm_segment_reply;
using cloud_send_detail::collect_segment_reply;
using cloud_send_detail::segment_report_body;

// Passes on the index and epoch as they were at sending, which lets the handler recognize an
// answer that arrives after the job has moved on. The job is held weakly, so a dropped job gets no
// call.
void CloudRelayTransport::on_segment_reply_finished(const std::shared_ptr<Job> &job,
                                                    unsigned long long i, unsigned long long epoch,
                                                    const std::shared_ptr<CloudSendUpload> &upload,
                                                    QNetworkReply *reply,
                                                    SegmentReplyHandler handler)
{
    std::weak_ptr<Job> weak = job;
    QObject::connect(reply, &QNetworkReply::finished, this,
                     [this, weak, upload, i, epoch, reply, handler]() {
                         if (const auto held = weak.lock())
                             (this->*handler)(held, i, epoch, upload, reply);
                     });
}

// The single entry for moving a segment forward. Each waiting step ends by calling it again, and
// it walks past what the record already has: memory, source check, background recovery,
// ciphertext, request slot, authorization slot. The order matters, and every pass repeats the
// checks because anything may have changed during a wait.
void CloudRelayTransport::upload_segment(const std::shared_ptr<Job> &job, unsigned long long i,
                                         unsigned long long epoch)
{
    if (!current(job, epoch))
        return;
    const auto found = job->uploads.find(i);
    if (found == job->uploads.end())
        return;
    const std::shared_ptr<Job::Upload> upload = found->second;
    const CloudTransferContext &context = job->context;
    // Under a payload budget a segment needs a grant, a reservation made earlier or a preparation
    // under way; with none of them the call returns and changes nothing.
    if (context.payload_budget && !upload->budget_grant && !upload->reservation
        && !upload->preparation)
        return;
    if (!upload->reservation) {
        const auto layout = cloud_transfer::segment_layout(quint64(context.logical_size),
                                                           context.frames_per_segment, i);
        if (!layout) {
            stop_send(job);
            job->fail(400, QStringLiteral("Cloud upload geometry is invalid."));
            return;
        }
        const std::uint64_t p = layout->plaintext_size;
        const std::uint64_t c = layout->ciphertext_size;
        upload->reservation = context.resources->reserve_transfer_memory(
            job->cpu_owner, segment_memory_request(p, c), p + c, 0);
        // Refused memory is a wait and not a failure. The phase comparison keeps repeated attempts
        // from announcing the same activity again.
        if (!upload->reservation) {
            if (context.resources->snapshot().memory_constrained
                && upload->activity.phase != QLatin1String("waiting_for_transfer_memory"))
                job->activity_set(upload->activity, QStringLiteral("waiting_for_transfer_memory"));
            return;
        }
    }
    // From here the budget grant lives as long as the reservation, and the budget test above is
    // passed through the reservation on later calls.
    if (upload->budget_grant) {
        upload->reservation->retain_lifetime(std::move(upload->budget_grant));
        upload->budget_grant.reset();
    }
    if (!verify_send_source(job))
        return;
    if (context.background_upload) {
        // Background uploads first learn what the service already knows. Bytes already stored go
        // straight to the report, and a segment known to the service needs its local record read
        // and verified before it may go on.
        if (!upload->reconciled) {
            reconcile_upload(job, i, epoch);
            return;
        }
        if (upload->payload_uploaded && upload->prepared) {
            stage_upload(job, i, epoch);
            return;
        }
        if (upload->known_to_service && !upload->staging_verified) {
            // Busy means a read is in progress; its completion calls back here, so a second one is
            // not queued.
            if (!upload->busy)
                read_staged_segment(job, i, epoch);
            return;
        }
    }
    // Empty ciphertext alone does not call for preparation: the buffer may have been given back
    // after the bytes were stored, and such a segment still needs a new grant to be confirmed.
    if (upload->ciphertext.isEmpty() && !upload->prepared) {
        prepare_upload(job, i, epoch);
        return;
    }
    if (!job->control_current())
        return;
    std::weak_ptr<Job> weak = job;
    std::weak_ptr<Job::Upload> weak_upload = upload;
    // The callback waits in a process-wide queue, so it holds job and record weakly. If either is
    // gone or the epoch has passed, the lease is dropped with the callback and the slot goes to
    // the next waiter.
    if (!upload->request_lease) {
        job->activity_set(upload->activity, QStringLiteral("queued"));
        upload->wait_clock.restart();
        CloudSegmentScheduler::requests().acquire(
            this, [this, weak, weak_upload, i, epoch](std::shared_ptr<CloudSegmentScheduler::Lease> lease) {
                const auto held = weak.lock();
                const auto record = weak_upload.lock();
                if (!record || !current(held, epoch))
                    return;
                record->request_lease = std::move(lease);
                // Counts the wait for the request slot; the wait for an authorization slot is not
                // added.
                record->slot_wait_ms += record->wait_clock.elapsed();
                upload_segment(held, i, epoch);
            });
        return;
    }
    // Taken after the request slot, in the same order for each segment, so two segments cannot
    // each hold one slot while waiting for the other's. Without parallel authorizations the
    // scheduler has a capacity of one for the whole process.
    if (!upload->authorization_lease) {
        if (upload->activity.phase != QLatin1String("queued"))
            job->activity_set(upload->activity, QStringLiteral("queued"));
        CloudSegmentScheduler::authorizations(job->parallel_authorizations)
            .acquire(this, [this, weak, weak_upload, i, epoch](
                               std::shared_ptr<CloudSegmentScheduler::Lease> lease) {
                const auto held = weak.lock();
                const auto record = weak_upload.lock();
                if (!record || !current(held, epoch))
                    return;
                record->authorization_lease = std::move(lease);
                upload_segment(held, i, epoch);
            });
        return;
    }
    authorize_segment(job, i, epoch);
}

// Asks the service for an upload grant. The caller must hold both leases, and the record must
// exist, since at() throws for an unknown index. Each retry that comes this way gets a new grant,
// so old URLs and tokens are not reused.
void CloudRelayTransport::authorize_segment(const std::shared_ptr<Job> &job, unsigned long long i,
                                            unsigned long long epoch)
{
    const std::shared_ptr<Job::Upload> upload = job->uploads.at(i);
    const CloudTransferContext &context = job->context;
    QNetworkRequest request(job->api(segment_path(context, i, "authorize")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (!job->headers(request, true)) {
        stop_send(job);
        job->fail(400, QStringLiteral("Cloud upload grant is invalid."));
        return;
    }
    job->activity_set(upload->activity, upload->retries > 0
                                            ? QStringLiteral("renewing_upload_access")
                                            : QStringLiteral("authorizing"));
    upload->request_clock.restart();
    QNetworkReply *reply = job->network->post(request, segment_report_body(context, upload->sha512_hex));
    arm_segment_reply(*job, upload, reply,
                      cloud_retry::response_deadline_ms(context.diagnostic_overrides,
                                                        context.response_deadline_ms),
                      true);
    on_segment_reply_finished(job, i, epoch, upload, reply, &CloudRelayTransport::grant_received);
}

// Turns the answer into grant data on the record, then chooses between sending the bytes and, if
// they are already stored, confirming them. Transport trouble goes to the retry decision, while a
// grant that does not pass the checks fails the job at once.
void CloudRelayTransport::grant_received(const std::shared_ptr<Job> &job, unsigned long long i,
                                         unsigned long long epoch,
                                         const std::shared_ptr<CloudSendUpload> &upload,
                                         QNetworkReply *reply)
{
    collect_segment_reply(job, upload, reply);
    if (!current(job, epoch))
        return;
    CloudTransferContext &context = job->context;
    if (adopt_session_cookie_from_reply(reply, &job->session_cookie, context.session_cookie_changed))
        context.session_cookie = job->session_cookie;
    // Freed before the PUT starts, so with serial authorization the next segment can be authorized
    // while this one transfers.
    upload->authorization_lease.reset();
    upload->authorization_ms += upload->request_clock.elapsed();
    int status = http_status(reply);
    const QJsonObject body = QJsonDocument::fromJson(upload->response).object();
    const bool network_error = reply->error() != QNetworkReply::NoError;
    if (upload->response_overflow || upload->timed_out || network_error || !is_2xx(status)) {
        // A 200 whose body was cut off or timed out is treated as unanswered, so the retry
        // decision does not see a success code. An overflow keeps its status.
        if (is_2xx(status) && !upload->response_overflow)
            status = 0;
        retry_segment(job, i, epoch, status, false, false, "authorization");
        return;
    }
    const bool loopback = loopback_allowed(context);
    cloud_replies::UploadGrant grant;
    cloud_replies::Failure failure;
    if (!cloud_replies::check_upload_grant(body, context.edge_origin, loopback, &grant, &failure)) {
        stop_send(job);
        job->fail(failure.status, failure.message);
        return;
    }
    QString error;
    // A changed source is not judged here: upload_segment runs verify_send_source before anything
    // else is sent.
    if (!job->source || !job->source->verify_identity(job->source_identity, &error)) {
        upload_segment(job, i, epoch);
        return;
    }
    const qint64 now = now_seconds(context);
    cloud_replies::DirectUpload direct;
    if (!cloud_replies::check_direct_upload(grant, segment_ciphertext_size(context, i),
                                            upload->payload_uploaded, loopback, now, &direct,
                                            &failure)) {
        stop_send(job);
        job->fail(failure.status, failure.message);
        return;
    }
    // Stored together so that PUT, expiry tests and confirmation all use one grant, even when a
    // retry replaces an earlier one.
    upload->upload_url = direct.url;
    upload->upload_headers = direct.headers;
    upload->upload_expires_at = direct.upload_expires_at;
    upload->grant_expires_at = direct.grant_expires_at;
    upload->confirm_edge_origin = grant.edge_origin;
    upload->grant_id = grant.grant_id;
    upload->grant_token = grant.grant_token;
    // A grant already expired on arrival is reported as 408 with the expired flag, without
    // spending a PUT on it.
    if (direct.expired) {
        retry_segment(job, i, epoch, 408, false, true, "authorization");
        return;
    }
    if (upload->payload_uploaded) {
        confirm_segment(job, i, epoch);
        return;
    }
    put_payload(job, i, epoch);
}

// Sends the ciphertext to the granted URL. Redirects are not followed and cookies are neither sent
// nor stored, which keeps the session cookie away from the object store.
void CloudRelayTransport::put_payload(const std::shared_ptr<Job> &job, unsigned long long i,
                                      unsigned long long epoch)
{
    const std::shared_ptr<Job::Upload> upload = job->uploads.at(i);
    const CloudTransferContext &context = job->context;
    QNetworkRequest request(upload->upload_url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setHeader(QNetworkRequest::ContentLengthHeader, upload->ciphertext.size());
    // Set last, so a granted header replaces one of the same name set above.
    for (const auto &[name, value] : upload->upload_headers)
        request.setRawHeader(name, value);
    upload->request_clock.restart();
    job->activity_set(upload->activity, QStringLiteral("uploading"));
    TransferBufferInput input;
    input.bytes = upload->ciphertext;
    // The body gets its own share of the reservation and the segment lease, because the record may
    // let go of its copies while the network layer still holds the bytes.
    input.keepalive = std::make_shared<CloudJobHttp::SendBodyOwnership>(
        job->outstanding_bodies, upload->reservation, upload->segment_lease);
    QNetworkReply *reply = nullptr;
    if (CloudDirectObjectReply::usable_for(upload->upload_url, *job->network)) {
        reply = new CloudDirectObjectReply(request, std::move(input.bytes), std::move(input.keepalive),
                                           job->network.get());
    } else {
        auto *device = new TransferBufferDevice(std::move(input));
        // The device has no parent until the reply exists, so this path must delete it by hand.
        if (!device->open(QIODevice::ReadOnly)) {
            delete device;
            stop_send(job);
            job->fail(500, QStringLiteral("Cloud upload data is unavailable."));
            return;
        }
        reply = job->network->put(request, device);
        // The request reads from the device for as long as it runs, so the reply takes ownership
        // and both go together.
        device->setParent(reply);
    }
    arm_segment_reply(*job, upload, reply,
                      cloud_retry::payload_deadline_ms(context.diagnostic_overrides,
                                                       context.payload_deadline_ms),
                      true);
    on_segment_reply_finished(job, i, epoch, upload, reply, &CloudRelayTransport::payload_finished);
}

// Sorts the PUT's outcome. 2xx and 412 count as stored, other definite answers go to the retry
// decision, and 0 or 408 leave it open whether the bytes arrived, so the flow goes on to
// confirmation.
void CloudRelayTransport::payload_finished(const std::shared_ptr<Job> &job, unsigned long long i,
                                           unsigned long long epoch,
                                           const std::shared_ptr<CloudSendUpload> &upload,
                                           QNetworkReply *reply)
{
    collect_segment_reply(job, upload, reply);
    if (!current(job, epoch, false))
        return;
    upload->upload_ms += upload->request_clock.elapsed();
    int status = http_status(reply);
    const bool network_error = reply->error() != QNetworkReply::NoError;
    if (is_2xx(status) && network_error)
        status = 0;
    // 412 is handled as success: the object is taken to be in place already, as after an earlier
    // PUT whose answer was lost.
    if (status == 412 || is_2xx(status)) {
        upload->payload_uploaded = true;
        // Stored: no later step of this attempt sends the bytes again, so the next segment may
        // have the buffer while this one waits for its confirmation.
        if (upload->buffers && upload->reservation) {
            upload->buffers->give_back(upload->ciphertext);
            (void)upload->reservation->set_resident_bytes(0);
        }
        cloud_relay_transport_detail::test_point("cloud.send.segment_stored");
        if (!current(job, epoch, false))
            return;
    } else if (status == 403) {
        // The expiry test is inclusive: a URL valid until 1000 counts as expired when the clock
        // reads 1000.
        retry_segment(job, i, epoch, 403, true, upload->upload_expires_at <= now_seconds(job->context),
                      "payload_put");
        return;
    } else if (status != 0 && status != 408) {
        retry_segment(job, i, epoch, status, true, false, "payload_put");
        return;
    }
    // A timeout halves the shared request capacity, for example 16 to 8; leases already out are
    // kept. A connection that broke for another reason does not.
    if (status == 408 || upload->timed_out)
        CloudSegmentScheduler::requests().timed_out();
    confirm_segment(job, i, epoch);
}

// Settles a segment after its PUT. In background mode stored bytes lead to the staged report, and
// an uncertain PUT is retried as a 408; otherwise the edge is asked, even if the PUT went
// unanswered, which can save sending the bytes again.
void CloudRelayTransport::confirm_segment(const std::shared_ptr<Job> &job, unsigned long long i,
                                          unsigned long long epoch)
{
    if (!current(job, epoch, false))
        return;
    const auto found = job->uploads.find(i);
    if (found == job->uploads.end())
        return;
    const std::shared_ptr<Job::Upload> upload = found->second;
    const CloudTransferContext &context = job->context;
    if (context.background_upload) {
        if (upload->payload_uploaded)
            stage_upload(job, i, epoch);
        else
            retry_segment(job, i, epoch, 408, true, false, "payload_put");
        return;
    }
    // An expired grant is not tried; the retry fetches a new one, and grant_received comes
    // straight back here if the bytes are stored.
    if (upload->grant_expires_at <= now_seconds(context)) {
        retry_segment(job, i, epoch, 408, false, true, "confirmation");
        return;
    }
    // The path starts with a slash, so it replaces any path the edge origin has.
    QUrl url = upload->confirm_edge_origin.resolved(
        QUrl(QStringLiteral("/v1/segments/") + upload->grant_id + QStringLiteral("/confirm")));
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // The token is sent to the edge origin alone, since redirects are not followed.
    request.setRawHeader("Authorization", "Bearer " + upload->grant_token.toUtf8());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    upload->request_clock.restart();
    job->activity_set(upload->activity, QStringLiteral("verifying"));
    QNetworkReply *reply = job->network->post(request, QByteArray("{}"));
    arm_segment_reply(*job, upload, reply, cloud_retry::k_confirmation_deadline_ms, true);
    on_segment_reply_finished(job, i, epoch, upload, reply, &CloudRelayTransport::confirmation_finished);
}

// Commits the segment once the edge's receipt matches this transfer, index, size and hash. A
// mismatched receipt fails the job without a retry, while a missing or refused answer is retried.
void CloudRelayTransport::confirmation_finished(const std::shared_ptr<Job> &job,
                                                unsigned long long i, unsigned long long epoch,
                                                const std::shared_ptr<CloudSendUpload> &upload,
                                                QNetworkReply *reply)
{
    collect_segment_reply(job, upload, reply);
    if (!current(job, epoch))
        return;
    const CloudTransferContext &context = job->context;
    upload->confirmation_ms += upload->request_clock.elapsed();
    const int status = http_status(reply);
    const bool network_error = reply->error() != QNetworkReply::NoError;
    if (!is_2xx(status) || upload->response_overflow) {
        if (status == 403)
            retry_segment(job, i, epoch, 403, false,
                          now_seconds(context) >= upload->grant_expires_at, "confirmation");
        else
            retry_segment(job, i, epoch, status, false, false, "confirmation");
        return;
    }
    // A success status with a broken transfer is passed on as 0, because the receipt may be
    // incomplete.
    if (network_error) {
        retry_segment(job, i, epoch, 0, false, false, "confirmation");
        return;
    }
    const cloud_replies::SendIdentity identity { context.transfer_id, context.file_id,
                                                 context.generation, context.attempt,
                                                 context.file_ordinal };
    cloud_replies::CommitReceipt receipt;
    cloud_replies::Failure failure;
    if (!cloud_replies::check_commit_receipt(QJsonDocument::fromJson(upload->response).object(),
                                             identity, i, segment_ciphertext_size(context, i),
                                             upload->sha512_hex, &receipt, &failure)) {
        stop_send(job);
        job->fail(failure.status, failure.message);
        return;
    }
    upload->integrity_ms += receipt.integrity_ms;
    QString error;
    // Checked again before committing, so a source that changed during the upload is not recorded
    // as sent.
    if (!job->source || !job->source->verify_identity(job->source_identity, &error)) {
        upload_segment(job, i, epoch);
        return;
    }
    upload->committed = true;
    job->activity_set(upload->activity, QStringLiteral("recording_progress"));
    upload->request_lease.reset();
    (void)upload->reservation->set_resident_bytes(0);
    // The buffer goes back to its pool before the clear, which would otherwise leave nothing to
    // return.
    if (upload->buffers)
        upload->buffers->give_back(upload->ciphertext);
    upload->ciphertext.clear();
    upload->segment_lease.reset();
    cloud_relay_transport_detail::test_point("cloud.send.segment_committed");
    // The job may have moved on while the test hook ran, and the checkpoint must not be written
    // for an old epoch.
    if (!current(job, epoch))
        return;
    checkpoint_send(job);
    pump_send(job);
}

// Common end of each failed step outside the staged report. The flag payload says the PUT was at
// fault, and expired that a grant or URL ran out; decide_segment_retry combines them with the
// record's state. A retry starts over at upload_segment, which skips what is already done.
void CloudRelayTransport::retry_segment(const std::shared_ptr<Job> &job, unsigned long long i,
                                        unsigned long long epoch, int status, bool payload,
                                        bool expired, const char *phase)
{
    const auto found = job->uploads.find(i);
    if (found == job->uploads.end())
        return;
    const std::shared_ptr<Job::Upload> upload = found->second;
    const CloudTransferContext &context = job->context;
    cloud_retry::SegmentAttempt attempt;
    attempt.status = status;
    attempt.payload = payload;
    attempt.expired = expired;
    attempt.timed_out = upload->timed_out;
    attempt.response_overflow = upload->response_overflow;
    attempt.retries = upload->retries;
    attempt.base_ms = cloud_retry::retry_base_ms(context.diagnostic_overrides,
                                                 context.upload_retry_base_ms);
    const cloud_retry::SegmentRetry decision = cloud_retry::decide_segment_retry(attempt);
    // Both shared limits shrink here, so the effect reaches other jobs in the process too.
    if (decision.halve_capacities) {
        CloudSegmentScheduler::instance().timed_out();
        CloudSegmentScheduler::requests().timed_out();
    }
    // Released whether or not a retry follows, so a waiting or failed segment holds no request
    // slot; upload_segment asks for a new one.
    upload->request_lease.reset();
    if (!decision.retry) {
        qWarning("%s", qPrintable(cloud_retry::failure_line(phase, attempt, decision,
                                                              upload->response)));
        stop_send(job);
        // The job fails with the status the decision settled on, which need not be the one passed
        // in.
        job->fail(decision.effective_status,
                  cloud_retry::segment_failure_message(decision.effective_status), expired);
        return;
    }
    upload->retries = decision.retries;
    RelayTransportEvent notice;
    notice.type = RelayTransportEventType::retry_noted;
    job->event(notice);
    job->activity_set(upload->activity, QStringLiteral("retry_wait"), decision.delay_ms,
                      decision.reason);
    qInfo("%s", qPrintable(cloud_retry::retry_line(attempt, decision)));
    upload->wait_clock.restart();
    std::weak_ptr<Job> weak = job;
    std::weak_ptr<Job::Upload> weak_upload = upload;
    schedule_retry(job, int(decision.delay_ms), [this, weak, weak_upload, i, epoch]() {
        const auto held = weak.lock();
        if (!held)
            return;
        // The wait is counted only while the job is still current. upload_segment makes its own
        // epoch check, so calling it afterwards is harmless.
        if (const auto record = weak_upload.lock(); record && current(held, epoch, false))
            record->retry_wait_ms += record->wait_clock.elapsed();
        upload_segment(held, i, epoch);
    });
}

// Reads the local record of a segment the service already knows, through the same ordered queue as
// the saves. The record must exist, and busy stays set until the completion runs.
void CloudRelayTransport::read_staged_segment(const std::shared_ptr<Job> &job, unsigned long long i,
                                              unsigned long long epoch)
{
    const std::shared_ptr<Job::Upload> upload = job->uploads.at(i);
    upload->busy = true;
    struct Receipt
    {
        QByteArray sha512_hex;
        QString error;
        bool ok = false;
    };
    // Filled by the work and read by the completion, which may outlive the call that queued them.
    auto receipt = std::make_shared<Receipt>();
    auto load = job->context.load_staged_segment;
    const CloudUploadStagingIdentity identity = job->staging_identity();
    Job::StorageWork item;
    item.work = [receipt, load, identity, i](const std::atomic<bool> &) {
        if (!load)
            throw std::runtime_error("no staging reader");
        QString error;
        const auto record = load(i, &error);
        cloud_replies::Failure failure;
        // A record counts only if it fits this transfer's identity and this index; the load error
        // goes into the same check.
        receipt->ok = cloud_replies::check_staged_segment(record, error, identity, i,
                                                          &receipt->sha512_hex, &failure);
    };
    std::weak_ptr<Job> weak = job;
    std::weak_ptr<Job::Upload> weak_upload = upload;
    item.done = [this, weak, weak_upload, receipt, i, epoch](std::exception_ptr error) {
        const auto held = weak.lock();
        const auto record = weak_upload.lock();
        if (!held || held != job_)
            return;
        // Cleared before the epoch check, so that a read which ended in an old epoch does not
        // block a new one.
        if (record)
            record->busy = false;
        if (!record || !current(held, epoch))
            return;
        if (error || !receipt->ok) {
            stop_send(held);
            held->fail(500, QStringLiteral("Cloud staging recovery storage could not be read safely."));
            return;
        }
        // Set before going back in, or upload_segment would queue the same read again. The stored
        // hash replaces the record's own and is what later requests report.
        record->staging_verified = true;
        record->sha512_hex = receipt->sha512_hex;
        upload_segment(held, i, epoch);
    };
    job->storage_work.push_back(std::move(item));
    pump_send_storage(job);
}

} // namespace vorlen::native
