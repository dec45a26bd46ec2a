// The staged upload mode: a stored segment is reported as uploaded and, once the service has
// staged it, recorded durably; and the job's one queue of durable work.

#include "native_relay/cloud/cloud_relay_transport.h"

#include "native_relay/cloud/cloud_relay_transport_p.h"
#include "native_relay/cloud/cloud_segment_retry.h"
#include "native_relay/cloud/cloud_transport_replies.h"

#include <QJsonDocument>
#include <QNetworkRequest>

#include <stdexcept>

namespace vorlen::native {

using desktop::relay::RelayTransportEvent;
using desktop::relay::RelayTransportEventType;

namespace {

// Thirty seconds from arming, the same in every mode: diagnostic overrides do not change it,
// unlike the authorization and payload deadlines.
constexpr int k_report_deadline_ms = 30000;

} // namespace

// Posts the segment's hash to the service and leaves the answer to staging_finished. It is reached
// from upload_segment and confirm_segment in background mode once the bytes are stored; a segment
// already marked staged returns at once, so a repeated call sends no second report.
void CloudRelayTransport::stage_upload(const std::shared_ptr<Job> &job, unsigned long long i,
                                       unsigned long long epoch)
{
    const auto found = job->uploads.find(i);
    if (found == job->uploads.end())
        return;
    const std::shared_ptr<Job::Upload> upload = found->second;
    if (upload->staged)
        return;
    if (job->source && job->source->read_lease() && !verify_send_source(job))
        return;
    const CloudTransferContext &context = job->context;
    QNetworkRequest request(job->api(QStringLiteral("/api/v1/cloud-transfers/%1/segments/%2/%3/uploaded")
                                         .arg(context.transfer_id, context.file_id)
                                         .arg(i)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (!job->headers(request, true)) {
        stop_send(job);
        job->fail(400, QStringLiteral("Could not durably stage the cloud upload."));
        return;
    }
    job->activity_set(upload->activity, QStringLiteral("recording_progress"));
    upload->request_clock.restart();
    QNetworkReply *reply =
        job->network->post(request, cloud_send_detail::segment_report_body(context, upload->sha512_hex));
    // This deadline only aborts: a report that goes unanswered ends with status 0.
    cloud_send_detail::arm_segment_reply(*job, upload, reply, k_report_deadline_ms, false);
    // The connection holds the job weakly, so a reply in flight does not keep a dropped job alive,
    // but the upload strongly, because the reply's bytes are gathered in that record.
    std::weak_ptr<Job> weak = job;
    QObject::connect(reply, &QNetworkReply::finished, this, [this, weak, upload, i, epoch, reply]() {
        if (const auto held = weak.lock())
            staging_finished(held, i, epoch, upload, reply);
    });
}

void CloudRelayTransport::staging_finished(const std::shared_ptr<Job> &job, unsigned long long i,
                                           unsigned long long epoch,
                                           const std::shared_ptr<CloudSendUpload> &upload,
                                           QNetworkReply *reply)
{
    // Comes before the epoch check so that even the reply of a superseded epoch is drained and
    // retired.
    cloud_send_detail::collect_segment_reply(job, upload, reply);
    if (!current(job, epoch))
        return;
    CloudTransferContext &context = job->context;
    if (adopt_session_cookie_from_reply(reply, &job->session_cookie, context.session_cookie_changed))
        context.session_cookie = job->session_cookie;
    upload->confirmation_ms += upload->request_clock.elapsed();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Unanswered (0), 408, 429 and 5xx are worth another try; an overflowed answer or, say, a 404
    // falls through to the failure below. The count is the record's own, shared with
    // authorization, PUT and confirmation, so retries spent there leave fewer here.
    if (!upload->response_overflow
        && (status >= 500 || status == 0 || status == 408 || status == 429)
        && upload->retries <= cloud_retry::k_max_retries - 1) {
        // The delay is computed from the count before the increment: the first retry passes 0, the
        // second 1.
        const qint32 before = upload->retries++;
        const qint64 delay = cloud_retry::retry_delay_ms(
            before, cloud_retry::retry_base_ms(context.diagnostic_overrides,
                                               context.upload_retry_base_ms));
        RelayTransportEvent notice;
        notice.type = RelayTransportEventType::retry_noted;
        job->event(notice);
        // The request slot is free for other work during the wait, while the segment lease stays
        // with the record.
        upload->request_lease.reset();
        job->activity_set(upload->activity, QStringLiteral("retry_wait"), delay,
                          QStringLiteral("service_unavailable"));
        std::weak_ptr<Job> weak = job;
        schedule_retry(job, int(delay), [this, weak, i, epoch]() {
            if (const auto held = weak.lock())
                upload_segment(held, i, epoch);
        });
        return;
    }
    // A 2xx status is not enough: the body must also say the segment was staged. Bytes that are
    // not JSON parse to an empty object and go through the same check.
    const bool staged = !upload->response_overflow && status >= 200 && status < 300
        && reply->error() == QNetworkReply::NoError
        && cloud_replies::upload_was_staged(QJsonDocument::fromJson(upload->response).object());
    if (!staged) {
        stop_send(job);
        job->fail(status, QStringLiteral("Could not durably stage the cloud upload."));
        return;
    }
    upload->staged = true;
    if (upload->reservation)
        (void)upload->reservation->set_resident_bytes(0);
    if (upload->buffers)
        upload->buffers->give_back(upload->ciphertext);
    upload->ciphertext.clear();
    // The slots are given up before the local save is queued, so a slow disk does not hold back
    // network work of other segments.
    upload->segment_lease.reset();
    upload->request_lease.reset();
    upload->authorization_lease.reset();
    save_staged_segment(job, i, epoch);
    pump_send(job);
}

// Queues the local record of a staged segment. A save already waiting or a committed segment makes
// this a no-op, so one record is not written twice at the same time.
void CloudRelayTransport::save_staged_segment(const std::shared_ptr<Job> &job, unsigned long long i,
                                              unsigned long long epoch)
{
    const auto found = job->uploads.find(i);
    if (found == job->uploads.end())
        return;
    const std::shared_ptr<Job::Upload> upload = found->second;
    if (upload->staging_save_pending || upload->committed)
        return;
    upload->staging_save_pending = true;
    CloudUploadStagingSegment record;
    record.identity = job->staging_identity();
    record.segment = i;
    record.sha512 = upload->sha512_hex;
    // Work and completion are separate callables, so they share the outcome through this flag. The
    // work uses its own captures and does not touch the job.
    auto saved = std::make_shared<std::atomic<bool>>(false);
    auto save = job->context.save_staged_segment;
    auto reservation = upload->reservation;
    Job::StorageWork item;
    item.work = [record, saved, save, reservation](const std::atomic<bool> &) {
        if (!save)
            throw std::runtime_error("no staging writer");
        QString error;
        saved->store(save(record, &error));
    };
    std::weak_ptr<Job> weak = job;
    std::weak_ptr<Job::Upload> weak_upload = upload;
    // A thrown error and a writer that returned false end alike, in a failed job. A job that has
    // been replaced is ignored before its record is touched.
    item.done = [this, weak, weak_upload, saved, epoch](std::exception_ptr error) {
        const auto held = weak.lock();
        const auto record = weak_upload.lock();
        if (!held || !record || held != job_)
            return;
        // Cleared before the epoch check; otherwise a save that finished in an old epoch would
        // block the segment from being saved in the next one.
        record->staging_save_pending = false;
        if (!current(held, epoch))
            return;
        if (error || !saved->load()) {
            stop_send(held);
            held->fail(500, QStringLiteral("Could not durably save cloud staging recovery data."));
            return;
        }
        // Committed means durable here: it is set after the writer reported success, and the
        // checkpoint that follows relies on that.
        record->committed = true;
        cloud_relay_transport_detail::test_point("cloud.send.segment_committed");
        if (!current(held, epoch))
            return;
        checkpoint_send(held);
        pump_send(held);
    };
    job->storage_work.push_back(std::move(item));
    pump_send_storage(job);
}

// Hands queued items over strictly from the front. A refused item stays first and ends the loop,
// so nothing overtakes it, and a later call tries it again; the job fails only if the storage
// owner has stopped or the resources are closed.
void CloudRelayTransport::pump_send_storage(const std::shared_ptr<Job> &job)
{
    if (!job || job != job_ || job->paused || job->cancelled || job->stopped
        || !job->control_current())
        return;
    const auto &resources = job->context.resources;
    while (!job->storage_work.empty()) {
        Job::StorageWork &front = job->storage_work.front();
        if (!resources->submit_checkpoint(job->storage_owner, front.work, front.done)) {
            if (job->storage_owner->stopped() || resources->snapshot().closed) {
                stop_send(job);
                job->fail(500, QStringLiteral("Cloud upload storage is unavailable."));
            }
            return;
        }
        // Marked while the item is still in the queue, since the pop destroys what front refers
        // to.
        if (front.commit)
            front.commit->started = true;
        job->storage_work.pop_front();
    }
}

} // namespace vorlen::native
