#pragma once

// The per-file state of the cloud transport. Private to the transport and its tests.

#include "desktop_client/relay/relay_transfer.h"
#include "desktop_client/relay/relay_transport_event.h"
#include "native_relay/cloud/cloud_job_http.h"
#include "native_relay/cloud/cloud_segment_buffers.h"
#include "native_relay/cloud/cloud_relay_transport.h"
#include "native_relay/cloud/cloud_segment_scheduler.h"
#include "native_relay/cloud/cloud_transfer_activity.h"
#include "native_relay/cloud/cloud_upload_staging.h"
#include "native_relay/governor/transfer_resources.h"
#include "native_relay/send/local_relay_source.h"

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace vorlen::native {

struct CloudReceiveState;

struct CloudSendFramePrepared
{
    bool ok = false;
    std::int64_t encryption_ms = 0;
};

// One segment's preparation: read once, frames encrypted in parallel, then hashed. Shared
// by the record and every stage in flight; the pool stages touch nothing else.
struct CloudSendPrepared
{
    ~CloudSendPrepared();

    std::shared_ptr<TransferMemoryReservation> reservation;
    std::shared_ptr<CloudSegmentScheduler::Lease> segment_lease;
    // The job's buffers, which the segment's are taken from and go back to.
    std::shared_ptr<CloudSegmentBuffers> buffers;
    QByteArray plaintext;
    QByteArray ciphertext;
    QByteArray sha512_hex;
    const char *plaintext_data = nullptr;
    char *ciphertext_data = nullptr;
    std::uint64_t plaintext_size = 0;
    std::vector<CloudSendFramePrepared> frames;
    std::uint64_t next_frame = 0;
    std::uint64_t frames_done = 0;
    std::uint64_t ciphertext_done = 0;
    std::int32_t stage = 0;
    bool ok = false;
    bool source_changed = false;
    bool handed_over = false;
    std::int64_t source_read_ms = 0;
    std::int64_t encryption_ms = 0;
    std::int64_t hash_ms = 0;
};

// The send record of one segment in the window.
struct CloudSendUpload
{
    CloudSendUpload();
    ~CloudSendUpload();

    CloudTransferActivity activity;
    std::shared_ptr<TransferMemoryReservation> reservation;
    std::shared_ptr<CloudSegmentScheduler::Lease> segment_lease;
    std::shared_ptr<CloudSendPrepared> preparation;
    std::shared_ptr<CloudSegmentBuffers> buffers;
    QByteArray ciphertext;
    QByteArray sha512_hex;
    QByteArray response;
    QPointer<QNetworkReply> reply;
    std::shared_ptr<CloudSegmentScheduler::Lease> request_lease;
    std::shared_ptr<CloudSegmentScheduler::Lease> authorization_lease;
    std::shared_ptr<void> budget_grant;
    std::int64_t plaintext_bytes = 0;
    std::int32_t retries = 0;
    bool committed = false;
    bool response_overflow = false;
    bool timed_out = false;
    bool busy = false;
    bool payload_uploaded = false;
    bool reconciled = false;
    bool known_to_service = false;
    bool prepared = false;
    bool staged = false;
    bool staging_save_pending = false;
    bool staging_verified = false;
    bool abandoned = false;
    DiagnosticClock request_clock;
    DiagnosticClock wait_clock;
    std::int64_t preparation_ms = 0;
    std::int64_t authorization_ms = 0;
    std::int64_t upload_ms = 0;
    std::int64_t confirmation_ms = 0;
    std::int64_t integrity_ms = 0;
    std::int64_t source_read_ms = 0;
    std::int64_t encryption_ms = 0;
    std::int64_t hash_ms = 0;
    std::int64_t slot_wait_ms = 0;
    std::int64_t retry_wait_ms = 0;
    // The grant of the authorization in flight: what the PUT and confirmation use.
    QUrl upload_url;
    QList<std::pair<QByteArray, QByteArray>> upload_headers;
    QUrl confirm_edge_origin;
    QString grant_id;
    QString grant_token;
    qint64 upload_expires_at = 0;
    qint64 grant_expires_at = 0;
};

class CloudRelayTransport::Job : public QObject, public CloudJobHttp
{
public:
    using Activity = CloudTransferActivity;

    using SendFramePrepared = CloudSendFramePrepared;
    using SendPrepared = CloudSendPrepared;
    using Upload = CloudSendUpload;

    // One queued durable operation of the send side, run in order on the checkpoint pool.
    struct SendCommit;
    struct StorageWork
    {
        std::function<void(const std::atomic<bool> &)> work;
        std::function<void(std::exception_ptr)> done;
        std::shared_ptr<SendCommit> commit;
    };

    struct SendCommit
    {
        std::shared_ptr<TransferMemoryReservation> reservation;
        std::optional<CloudCheckpoint> checkpoint;
        CloudUploadStagingProgress progress;
        std::uint64_t next_committed_segment = 0;
        std::uint64_t commit_epoch = 0;
        std::int64_t committed_bytes = 0;
        std::uint64_t segments = 0;
        QJsonObject stages;
        std::atomic<bool> saved { false };
        bool started = false;
        DiagnosticClock save_clock;
    };

    struct SendValidation
    {
        std::shared_ptr<TransferMemoryReservation> reservation;
        std::uint64_t sequence = 0;
        std::uint64_t control_generation = 0;
        std::uint64_t epoch = 0;
        std::atomic<bool> valid { false };
    };

    explicit Job(CloudRelayTransport *owner);
    ~Job() override;
    Job(const Job &) = delete;
    Job &operator=(const Job &) = delete;

    using QObject::event;
    // Applies one event to the transfer while the job's control generation is current.
    void event(desktop::relay::RelayTransportEvent event);
    void fail(int status, const QString &message, bool keep_resume = false);
    void stop_worker();
    [[nodiscard]] bool control_current() const;
    [[nodiscard]] bool publish_prepared();
    void reject_source_reopen();
    void trim_paused_publication();
    void close_source();

    void activity_set(Activity &target, const QString &phase, qint64 retry_after_ms = -1,
                      const QString &reason = QString());
    void publish_activity();
    void add_performance_stage(const char *key, double value);
    void report_performance(const char *status, bool final);
    [[nodiscard]] CloudPerformanceShape performance_shape() const;
    [[nodiscard]] bool transfer_paused_or_terminal() const;

    [[nodiscard]] CloudUploadStagingIdentity staging_identity() const;
    // The relay transfer's own id, which control calls name.
    [[nodiscard]] QString transfer_id() const { return transfer ? transfer->id() : QString(); }

    QPointer<CloudRelayTransport> transport;
    Activity own_activity;
    std::shared_ptr<RelayTransfer> transfer;
    CloudTransferContext context;
    std::optional<CloudCheckpoint> checkpoint;
    std::unique_ptr<LocalRelaySource> source;
    RelaySourceIdentity source_identity;
    QString source_path;
    std::uint64_t committed_segments = 0;
    std::int64_t committed_bytes = 0;
    std::int64_t committed_cursor = 0;
    bool paused = false;
    bool cancelled = false;
    bool stopped = false;
    // Selects the receive pipeline for the job's whole life.
    bool receive = false;
    std::shared_ptr<TransferResourceOwner> cpu_owner;
    std::shared_ptr<TransferResourceOwner> storage_owner;
    std::shared_ptr<TransferMemoryReservation> memory;
    // Segment buffers for the next segments; let go of when the job pauses or ends.
    std::shared_ptr<CloudSegmentBuffers> buffers;
    bool resume_deferred = false;
    std::uint64_t resume_deferred_generation = 0;
    bool resume_metadata_present = false;
    bool preparing = false;
    std::optional<CloudFileWorkerScope> worker_scope;
    std::uint64_t epoch = 0;
    std::uint64_t next_segment = 0;
    std::uint64_t control_generation = 0;
    bool storage_commit_pending = false;
    bool checkpoint_unpublished = false;
    std::uint64_t checkpoint_sequence = 0;
    std::uint64_t validated_sequence = 0;
    std::uint64_t validated_control_generation = 0;
    std::shared_ptr<SendValidation> publication;
    std::optional<CloudUploadStagingProgress> staging_progress;
    bool reconcile_pending = false;
    bool parallel_authorizations = false;
    std::uint64_t progress_window_begin = 0;
    std::uint64_t progress_window_end = 0;
    std::int32_t reconcile_retries = 0;
    std::map<quint64, QString> progress_statuses;
    std::uint64_t commit_epoch = 0;
    CloudPerformanceReport performance;
    std::map<std::uint64_t, std::shared_ptr<Upload>> uploads;
    std::shared_ptr<SendCommit> pending_storage_commit;
    std::deque<StorageWork> storage_work;
    // The receiving side's state, for a receiving job only (cloud_receive_state.h).
    std::shared_ptr<CloudReceiveState> rx;
};

namespace cloud_send_detail {

// The compact {"generation", "attempt", "sha512"} body of an authorization or an uploaded report.
[[nodiscard]] QByteArray segment_report_body(const CloudTransferContext &context,
                                             const QByteArray &sha512_hex);
// Funds a segment request and buffers its reply into the record, at most 2 MiB, with a deadline
// that aborts it (and, when `timeout_marks`, counts as the record's own time-out).
void arm_segment_reply(CloudRelayTransport::Job &job, const std::shared_ptr<CloudSendUpload> &upload,
                       QNetworkReply *reply, int deadline_ms, bool timeout_marks);
// Reads what is left of a finished segment reply and retires it.
void collect_segment_reply(const std::shared_ptr<CloudRelayTransport::Job> &job,
                           const std::shared_ptr<CloudSendUpload> &upload, QNetworkReply *reply);

} // namespace cloud_send_detail

} // namespace vorlen::native
