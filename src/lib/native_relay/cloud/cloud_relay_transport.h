/*
 * Turns the relay calls for starting, restoring, pausing and cancelling a transfer into work on
 * one current Job, which holds the mutable state of the file in progress. Sending and receiving
 * share that Job type and the private start step, then follow separate chains of short steps.
 * Network replies and pool work come back later, so most steps carry the job, a segment number and
 * the epoch they were issued in, and current or receive_current tells whether that work still
 * counts. A send segment is prepared, authorized, uploaded and confirmed, with extra staging and
 * reconciliation steps in the staged mode.
 */
#pragma once

// The relay transport that moves one file of a cloud-backed transfer through object storage:
// encrypted segments, authorized and stored one by one, with a checkpoint per committed prefix.

#include "desktop_client/relay/relay_transport.h"
#include "desktop_client/relay/relay_types.h"
#include "native_relay/cloud/cloud_checkpoint.h"
#include "native_relay/cloud/cloud_transfer_context.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

class QNetworkReply;

namespace vorlen::desktop::relay {
class RelayTransfer;
}

namespace vorlen::native {

class TransferResourceOwner;
// An incomplete type is enough here because shared_ptr fixes its deleter when the object is
// created. A unique_ptr member, or code that reads the fields, would need the full definition.
struct CloudSendUpload;
struct CloudReceiveLifetime;

namespace cloud_relay_transport_detail {

// Called at a few named points of a send, for crash tests; harmless when unset.
void set_test_point_hook(std::function<void(const char *)> hook);
void test_point(const char *name);

} // namespace cloud_relay_transport_detail

// Serves one file at a time; lives on the thread that created it and must only be called
// there. It reports everything by applying events to the transfer it was handed.
class CloudRelayTransport : public QObject, public desktop::relay::RelayTransport
{
public:
    using RelayTransfer = desktop::relay::RelayTransfer;
    using Direction = desktop::relay::RelayTransferDirection;
    using ContextProvider = std::function<std::optional<CloudTransferContext>(
        const std::shared_ptr<RelayTransfer> &, Direction)>;
    using CheckpointLoader = std::function<std::optional<CloudCheckpoint>(
        const std::shared_ptr<RelayTransfer> &, Direction, const desktop::relay::RelayResumeMetadata &)>;
    using CheckpointCallback = std::function<bool(const CloudCheckpoint &)>;

    // Only declared here, so code that includes this header can hold and pass a job but not look
    // inside it. The definition is in the private header, which the transport's own sources and
    // tests include.
    class Job;

    // Lets worker threads reach the transport only while it exists.
    struct PreparationMailbox
    {
        // Hold this across both the null check and the use of the pointer. A QPointer turns null
        // by itself only in ~QObject, when this class's members are already destroyed, so the
        // pointer alone cannot close that gap for another thread.
        std::mutex mutex;
        QPointer<CloudRelayTransport> transport;
    };

    // Send resources of a replaced job that were still busy when it was replaced.
    struct SendRetirement
    {
        QString transfer_id;
        // Shared ownership keeps both resource owners alive after the job that used them has been
        // destroyed, so work still running against them has something valid to finish on.
        std::shared_ptr<TransferResourceOwner> cpu_owner;
        std::shared_ptr<TransferResourceOwner> storage_owner;
        // Shared and atomic, so other holders can change the count from their own threads after
        // the job is gone, while it is read here without a lock.
        std::shared_ptr<std::atomic<std::uint64_t>> outstanding_bodies;

        [[nodiscard]] bool quiet() const;
    };

    // The last two parameters have the same type, so swapping them compiles without a warning.
    // Keep progress before publisher at every construction site.
    CloudRelayTransport(ContextProvider context_provider, CheckpointLoader checkpoint_loader,
                        CheckpointCallback checkpoint_progress,
                        CheckpointCallback checkpoint_publisher);
    ~CloudRelayTransport() override;
    CloudRelayTransport(const CloudRelayTransport &) = delete;
    CloudRelayTransport &operator=(const CloudRelayTransport &) = delete;

    void start_send(const std::shared_ptr<RelayTransfer> &transfer,
                    const desktop::relay::StartRelaySendRequest &request) override;
    void start_receive(const std::shared_ptr<RelayTransfer> &transfer,
                       const desktop::relay::StartRelayReceiveRequest &request) override;
    // The metadata is what CheckpointLoader needs as its third argument. start_send has none to
    // offer, which is why resuming has an entry point of its own.
    void restore_send(const std::shared_ptr<RelayTransfer> &transfer,
                      const desktop::relay::StartRelaySendRequest &request,
                      const desktop::relay::RelayResumeMetadata &metadata) override;
    void restore_receive(const std::shared_ptr<RelayTransfer> &transfer,
                         const desktop::relay::StartRelayReceiveRequest &request,
                         const desktop::relay::RelayResumeMetadata &metadata) override;
    // Takes no transfer to apply events to, so the result goes to the callback instead.
    void fetch_download_metadata(const desktop::relay::StartRelayDownloadMetadataRequest &request,
                                 std::function<void(desktop::relay::RelayDownloadMetadata)> callback) override;
    void cancel(const QString &id) override;
    void pause(const QString &id) override;
    void resume(const QString &id) override;
    void update_session_cookie(const QString &cookie) override;
    using RelayTransport::update_session_cookie;
    // Although const, this can drop entries from send_retirements_, so it is bound to the
    // transport's thread like the calls that change state.
    [[nodiscard]] bool is_quiescent(const QString &id) const override;

    // For tests: the current job, or null.
    [[nodiscard]] const std::shared_ptr<Job> &current_job() const { return job_; }

private:
    friend class Job;

    // Common to both directions. The destination, partial and guard arguments match those of
    // begin_receive, and an empty checkpoint means there is no saved prefix to continue from.
    void start(const std::shared_ptr<RelayTransfer> &transfer, Direction direction,
               desktop::relay::RelayFileSnapshot file, QString destination, QString partial,
               std::optional<CloudCheckpoint> checkpoint, std::function<bool(QString *)> guard);
    void stop_send(const std::shared_ptr<Job> &job);
    void send_capacity_changed();

    // Send source and segment preparation.
    bool open_send_source(std::shared_ptr<Job> job, const QString &identity_text);
    bool verify_send_source(const std::shared_ptr<Job> &job);
    void fail_send_source(std::shared_ptr<Job> job);
    void pump_send(const std::shared_ptr<Job> &job);
    void prepare_upload(const std::shared_ptr<Job> &job, unsigned long long segment,
                        unsigned long long epoch);
    void grant_segment(const std::shared_ptr<Job> &job, unsigned long long segment,
                       unsigned long long epoch);

    // Segment upload.
    using SegmentReplyHandler = void (CloudRelayTransport::*)(
        const std::shared_ptr<Job> &job, unsigned long long segment, unsigned long long epoch,
        const std::shared_ptr<CloudSendUpload> &upload, QNetworkReply *reply);
    // Hands the segment's finished reply to the handler while the job still exists.
    void on_segment_reply_finished(const std::shared_ptr<Job> &job, unsigned long long segment,
                                   unsigned long long epoch,
                                   const std::shared_ptr<CloudSendUpload> &upload,
                                   QNetworkReply *reply, SegmentReplyHandler handler);
    void upload_segment(const std::shared_ptr<Job> &job, unsigned long long segment,
                        unsigned long long epoch);
    void authorize_segment(const std::shared_ptr<Job> &job, unsigned long long segment,
                           unsigned long long epoch);
    void grant_received(const std::shared_ptr<Job> &job, unsigned long long segment,
                        unsigned long long epoch, const std::shared_ptr<CloudSendUpload> &upload,
                        QNetworkReply *reply);
    // Relies on the grant kept in the upload record: the PUT uses its URL and headers, and the
    // confirmation its edge origin, id and token. A new authorization has to replace them as a
    // set.
    void put_payload(const std::shared_ptr<Job> &job, unsigned long long segment,
                     unsigned long long epoch);
    void payload_finished(const std::shared_ptr<Job> &job, unsigned long long segment,
                          unsigned long long epoch, const std::shared_ptr<CloudSendUpload> &upload,
                        QNetworkReply *reply);
    void confirm_segment(const std::shared_ptr<Job> &job, unsigned long long segment,
                         unsigned long long epoch);
    void confirmation_finished(const std::shared_ptr<Job> &job, unsigned long long segment,
                               unsigned long long epoch, const std::shared_ptr<CloudSendUpload> &upload,
                        QNetworkReply *reply);
    // `phase` is a bare pointer, so it must stay valid for as long as anything keeps it; a string
    // literal does.
    void retry_segment(const std::shared_ptr<Job> &job, unsigned long long segment,
                       unsigned long long epoch, int status, bool payload, bool expired,
                       const char *phase);
    void read_staged_segment(const std::shared_ptr<Job> &job, unsigned long long segment,
                             unsigned long long epoch);

    // Staging and reconciliation (the staged upload mode).
    void stage_upload(const std::shared_ptr<Job> &job, unsigned long long segment,
                      unsigned long long epoch);
    void staging_finished(const std::shared_ptr<Job> &job, unsigned long long segment,
                          unsigned long long epoch, const std::shared_ptr<CloudSendUpload> &upload,
                        QNetworkReply *reply);
    void save_staged_segment(const std::shared_ptr<Job> &job, unsigned long long segment,
                             unsigned long long epoch);
    // Works on the job's ordered storage queue, not on one segment. Each entry's `done` takes an
    // exception_ptr, so a failure on the pool can be handed over as a value.
    void pump_send_storage(const std::shared_ptr<Job> &job);
    void reconcile_upload(const std::shared_ptr<Job> &job, unsigned long long segment,
                          unsigned long long epoch);
    void progress_finished(const std::shared_ptr<Job> &job, unsigned long long segment,
                           unsigned long long epoch, const std::shared_ptr<CloudSendUpload> &upload,
                        QNetworkReply *reply);

    // Checkpoints.
    void checkpoint_send(const std::shared_ptr<Job> &job);
    // The job keeps validated_sequence and a validated control generation beside
    // checkpoint_sequence, so a source check made for checkpoint 6 can be told from one that
    // covers checkpoint 7.
    bool publish_send_checkpoint(const std::shared_ptr<Job> &job);

    // The job's work may go on for this epoch; `check_stopped` false lets a payload already on
    // the wire be confirmed.
    [[nodiscard]] bool current(const std::shared_ptr<Job> &job, unsigned long long epoch,
                               bool check_stopped = true) const;
    // Has no epoch parameter, so a continuation that belongs to one has to capture it in `then`.
    void schedule_retry(const std::shared_ptr<Job> &job, int delay_ms, std::function<void()> then);

    // The receiving side.
    void begin_receive(const std::shared_ptr<Job> &job, const QString &destination,
                       const QString &partial, std::function<bool(QString *)> guard);
    void resume_receive(const std::shared_ptr<Job> &job);
    void queue_receive(const std::shared_ptr<Job> &job);
    void pump_receive(const std::shared_ptr<Job> &job);
    void initialize_receive(const std::shared_ptr<Job> &job);
    void request_inventory(const std::shared_ptr<Job> &job);
    // Does not fit SegmentReplyHandler, since an inventory belongs to no single segment. The
    // cursor and generation of the request travel with the reply, so a late answer can be matched
    // to what was asked.
    void inventory_finished(const std::shared_ptr<Job> &job, unsigned long long epoch,
                            qint64 after, unsigned long long generation, QNetworkReply *reply);
    void request_download_slot(const std::shared_ptr<Job> &job, unsigned long long index,
                               unsigned long long epoch);
    void download_segment(const std::shared_ptr<Job> &job, unsigned long long index,
                          unsigned long long epoch);
    void fetch_segment(const std::shared_ptr<Job> &job, unsigned long long index,
                       unsigned long long epoch);
    void renew_download(const std::shared_ptr<Job> &job, unsigned long long index,
                        unsigned long long epoch, int status);
    void prepare_download(const std::shared_ptr<Job> &job, unsigned long long index,
                          unsigned long long epoch);
    // Takes no index, unlike the download steps: which segment comes next is the job's state, not
    // the caller's choice.
    bool write_next_segment(const std::shared_ptr<Job> &job);
    void save_receive_checkpoint(const std::shared_ptr<Job> &job);
    bool publish_receive_checkpoint(const std::shared_ptr<Job> &job);
    void finish_receive(const std::shared_ptr<Job> &job);
    // A plain reference does not extend the job's life, so nothing started here may rely on it to
    // keep the job for later.
    void stop_receiving(Job &job);
    void receive_failure(const std::shared_ptr<Job> &job, int code, const QString &message);
    // Has no check_stopped switch, because the exception for a payload already on the wire exists
    // only when sending.
    [[nodiscard]] bool receive_current(const std::shared_ptr<Job> &job,
                                       unsigned long long epoch) const;

    std::shared_ptr<Job> job_;
    // Pruned by is_quiescent, which the runtime asks through a const interface.
    mutable std::vector<SendRetirement> send_retirements_;
    std::vector<std::pair<QString, std::shared_ptr<CloudReceiveLifetime>>> receive_lifetimes_;
    // Kept so the connection can be cut explicitly; destroying a Connection handle does not
    // disconnect it.
    QMetaObject::Connection capacity_connection_;
    quint64 start_generation_ = 0;
    QTimer deferred_start_timer_;
    // There is room for one id, so at most one deferred start can be remembered at a time.
    QString deferred_transfer_id_;
    // Held through a shared_ptr so that workers can keep the mailbox, and its mutex, after the
    // transport is gone.
    std::shared_ptr<PreparationMailbox> mailbox_;
    ContextProvider context_provider_;
    CheckpointLoader checkpoint_loader_;
    CheckpointCallback checkpoint_progress_;
    CheckpointCallback checkpoint_publisher_;
    QString session_cookie_;
};

} // namespace vorlen::native
