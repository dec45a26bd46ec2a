// The staged upload mode reads the service's upload progress before a segment is prepared, a
// page at a time, so a segment the service already holds is never uploaded again.

#include "native_relay/cloud/cloud_relay_transport.h"

#include "native_relay/cloud/cloud_relay_transport_p.h"
#include "native_relay/cloud/cloud_segment_retry.h"
#include "native_relay/cloud/cloud_transport_replies.h"

#include <QJsonDocument>
#include <QNetworkRequest>

#include <vector>

namespace vorlen::native {

using desktop::relay::RelayTransportEvent;
using desktop::relay::RelayTransportEventType;

namespace {

constexpr int k_progress_deadline_ms = 30000;

} // namespace

void CloudRelayTransport::reconcile_upload(const std::shared_ptr<Job> &job, unsigned long long i,
                                           unsigned long long epoch)
{
    if (i >= job->progress_window_begin && i < job->progress_window_end) {
        const auto found = job->uploads.find(i);
        if (found == job->uploads.end())
            return;
        const std::shared_ptr<Job::Upload> upload = found->second;
        const auto listed = job->progress_statuses.find(i);
        if (listed != job->progress_statuses.end() && listed->second == QLatin1String("failed")) {
            stop_send(job);
            job->fail(400, QStringLiteral("Cloud integrity verification failed. Start a new transfer."));
            return;
        }
        upload->reconciled = true;
        upload->known_to_service = listed != job->progress_statuses.end()
            && listed->second != QLatin1String("needs_upload");
        upload_segment(job, i, epoch);
        return;
    }
    if (job->reconcile_pending)
        return;
    const auto found = job->uploads.find(i);
    if (found == job->uploads.end())
        return;
    const std::shared_ptr<Job::Upload> upload = found->second;
    const CloudTransferContext &context = job->context;
    job->reconcile_pending = true;
    QUrl url = job->api(QStringLiteral("/api/v1/cloud-transfers/%1/upload-progress").arg(context.transfer_id));
    const QString query = cloud_replies::upload_progress_query(context.file_ordinal, i);
    if (!query.isEmpty())
        url.setQuery(query);
    QNetworkRequest request(url);
    if (!job->headers(request, true)) {
        stop_send(job);
        job->fail(400, QStringLiteral("Could not reconcile cloud upload progress."));
        return;
    }
    QNetworkReply *reply = job->network->get(request);
    job->reply = reply;
    job->fund_reply(reply, upload->reservation);
    job->begin_response(reply, CloudJobHttp::k_reply_body_limit, k_progress_deadline_ms);
    on_segment_reply_finished(job, i, epoch, upload, reply, &CloudRelayTransport::progress_finished);
}

void CloudRelayTransport::progress_finished(const std::shared_ptr<Job> &job, unsigned long long i,
                                            unsigned long long epoch,
                                            const std::shared_ptr<CloudSendUpload> &upload,
                                            QNetworkReply *reply)
{
    (void)job->finish_response(reply);
    if (job->reply.data() == reply)
        job->reply.clear();
    CloudJobHttp::retire_reply(*job, job, reply, upload);
    const QByteArray body = std::exchange(job->response_body, QByteArray());
    if (!current(job, epoch))
        return;
    CloudTransferContext &context = job->context;
    if (adopt_session_cookie_from_reply(reply, &job->session_cookie, context.session_cookie_changed))
        context.session_cookie = job->session_cookie;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (cloud_retry::progress_status_retryable(status, job->response_overflow)) {
        const qint32 before = job->reconcile_retries++;
        if (before <= cloud_retry::k_max_retries - 1) {
            RelayTransportEvent notice;
            notice.type = RelayTransportEventType::retry_noted;
            job->event(notice);
            const qint64 delay = cloud_retry::retry_delay_ms(
                before, cloud_retry::retry_base_ms(context.diagnostic_overrides,
                                                   context.upload_retry_base_ms));
            std::weak_ptr<Job> weak = job;
            schedule_retry(job, int(delay), [this, weak, i, epoch]() {
                const auto held = weak.lock();
                if (!current(held, epoch))
                    return;
                held->reconcile_pending = false;
                reconcile_upload(held, i, epoch);
            });
            return;
        }
    }
    const bool ok_reply = status >= 200 && status < 300 && !job->response_overflow
        && reply->error() == QNetworkReply::NoError;
    if (!ok_reply) {
        stop_send(job);
        job->fail(status, QStringLiteral("Could not reconcile cloud upload progress."));
        return;
    }
    const cloud_replies::SendIdentity identity { context.transfer_id, context.file_id,
                                                 context.generation, context.attempt,
                                                 context.file_ordinal };
    cloud_replies::UploadProgressPage page;
    cloud_replies::Failure failure;
    if (!cloud_replies::check_upload_progress_page(QJsonDocument::fromJson(body).object(), identity,
                                                   i, status, &page, &failure)) {
        stop_send(job);
        job->fail(failure.status, failure.message);
        return;
    }
    job->progress_statuses = std::move(page.statuses);
    job->parallel_authorizations = page.parallel_authorizations;
    job->progress_window_begin = i;
    job->progress_window_end = page.window_end;
    job->reconcile_pending = false;
    job->reconcile_retries = 0;
    std::vector<std::uint64_t> waiting;
    for (const auto &[index, record] : job->uploads)
        if (!record->reconciled && record->segment_lease)
            waiting.push_back(index);
    for (const std::uint64_t index : waiting) {
        if (job != job_ || job->epoch != epoch)
            return;
        upload_segment(job, index, epoch);
    }
}

} // namespace vorlen::native
