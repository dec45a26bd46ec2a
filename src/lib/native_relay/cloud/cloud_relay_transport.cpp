#include "native_relay/cloud/cloud_relay_transport.h"

#include "desktop_client/relay/relay_path_utilities.h"
#include "native_relay/cloud/cloud_receive_state.h"
#include "native_relay/cloud/cloud_relay_transport_p.h"
#include "native_relay/cloud/cloud_segment_retry.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"
#include "native_relay/cloud/cloud_transfer_resource_budget.h"
#include "native_relay/cloud/cloud_transport_replies.h"

#include <QThread>
#include <QUuid>

#include <mutex>
#include <utility>

namespace vorlen::native {

using desktop::relay::RelayErrorCategory;
using desktop::relay::RelayTransferDirection;
using desktop::relay::RelayTransferState;
using desktop::relay::RelayTransportEvent;
using desktop::relay::RelayTransportEventType;

namespace cloud_relay_transport_detail {

namespace {

std::mutex hook_lock;
std::function<void(const char *)> &hook()
{
    static std::function<void(const char *)> installed;
    return installed;
}

} // namespace

void set_test_point_hook(std::function<void(const char *)> installed)
{
    std::lock_guard guard(hook_lock);
    hook() = std::move(installed);
}

void test_point(const char *name)
{
    std::function<void(const char *)> copy;
    {
        std::lock_guard guard(hook_lock);
        copy = hook();
    }
    if (copy)
        copy(name);
}

} // namespace cloud_relay_transport_detail

namespace {

constexpr std::uint64_t k_transport_cpu_pending = 64;
constexpr std::uint64_t k_transport_storage_pending = 256;
// Enough to meet the next segments' asks as the window moves on; more would be memory that
// no reservation counts.
constexpr std::size_t k_kept_segment_buffers = 4;

bool canonical_uuid(const QString &text)
{
    const QUuid uuid(text);
    return !uuid.isNull() && uuid.toString(QUuid::WithoutBraces) == text;
}

bool transport_same_origin(const QUrl &a, const QUrl &b)
{
    const auto strip = QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment;
    return a.adjusted(strip) == b.adjusted(strip);
}

void apply_start_failure(const std::shared_ptr<desktop::relay::RelayTransfer> &transfer,
                         const QString &message)
{
    if (!transfer)
        return;
    RelayTransportEvent event;
    event.type = RelayTransportEventType::failed;
    event.error_category = RelayErrorCategory::unsupported;
    event.error_message = message;
    transfer->apply_transport_event(event);
}

// Every check a context passes before any job exists for it.
bool context_is_valid(const CloudTransferContext &context, RelayTransferDirection direction)
{
    const bool loopback = context.diagnostic_overrides || context.allow_loopback_http;
    if (context.job_key.size() != 32 || context.logical_size < 0)
        return false;
    if (!canonical_uuid(context.transfer_id) || !canonical_uuid(context.file_id))
        return false;
    if (context.generation == 0 || context.attempt == 0 || !context.resources)
        return false;
    if (!cloud_transfer::segment_geometry(quint64(context.logical_size),
                                          context.frames_per_segment))
        return false;
    if (!cloud_replies::valid_origin(context.api_origin, loopback)
        || !cloud_replies::valid_origin(context.edge_origin, loopback))
        return false;
    if (context.direction != direction)
        return false;
    if (context.background_upload) {
        if (direction != RelayTransferDirection::send || !context.checkpoint
            || context.checkpoint->checkpoint_version != 6 || !context.load_staged_segment
            || !context.save_staged_segment || !context.save_staging_progress)
            return false;
    }
    return true;
}

bool contexts_match_for_carry_over(const CloudTransferContext &a, const CloudTransferContext &b)
{
    return a.transfer_id == b.transfer_id && a.file_id == b.file_id
        && a.generation == b.generation && a.attempt == b.attempt
        && a.logical_size == b.logical_size && a.frames_per_segment == b.frames_per_segment
        && a.file_ordinal == b.file_ordinal && a.background_upload == b.background_upload
        && a.job_key == b.job_key && a.checkpoint && b.checkpoint
        && a.checkpoint->owner_identity == b.checkpoint->owner_identity
        && a.checkpoint->secret_ref == b.checkpoint->secret_ref
        && transport_same_origin(a.api_origin, b.api_origin) && transport_same_origin(a.edge_origin, b.edge_origin);
}

} // namespace

bool CloudRelayTransport::SendRetirement::quiet() const
{
    return (!cpu_owner || cpu_owner->idle()) && (!storage_owner || storage_owner->idle())
        && (!outstanding_bodies || outstanding_bodies->load() == 0);
}

// Job.

CloudSendPrepared::~CloudSendPrepared()
{
    if (!handed_over && reservation)
        (void)reservation->set_resident_bytes(0);
    if (buffers) {
        buffers->give_back(plaintext);
        buffers->give_back(ciphertext);
    }
}

CloudSendUpload::CloudSendUpload() = default;

CloudSendUpload::~CloudSendUpload()
{
    if (reservation)
        (void)reservation->set_resident_bytes(0);
    if (buffers)
        buffers->give_back(ciphertext);
}

CloudRelayTransport::Job::Job(CloudRelayTransport *owner)
    : QObject(nullptr)
    , CloudJobHttp(this)
    , transport(owner)
    , buffers(std::make_shared<CloudSegmentBuffers>(k_kept_segment_buffers))
{
    own_activity.set(QStringLiteral("queued"), -1, QString());
}

CloudRelayTransport::Job::~Job()
{
    // Pool work never holds a job: its Qt objects die on the transport's thread only.
    Q_ASSERT(QThread::currentThread() == thread());
    if (reply)
        reply->abort();
}

bool CloudRelayTransport::Job::transfer_paused_or_terminal() const
{
    const RelayTransferState state = transfer->snapshot().state;
    return state == RelayTransferState::paused || desktop::relay::relay_is_terminal_state(state);
}

bool CloudRelayTransport::Job::control_current() const
{
    if (!transfer)
        return false;
    if (preparing)
        return transfer->preparation_generation(control_generation, resume_metadata_present)
            .has_value();
    return transfer->control_generation() == control_generation && !transfer_paused_or_terminal();
}

void CloudRelayTransport::Job::event(RelayTransportEvent event)
{
    if (cancelled || !transfer)
        return;
    event.background_upload = context.background_upload;
    quint64 applied = control_generation;
    const auto result = transfer->apply_transport_event_if_current(
        event, control_generation, resume_metadata_present, &applied);
    if (!result)
        return;
    control_generation = applied;
    if (performance.enabled() && int(event.type) <= int(RelayTransportEventType::completed)) {
        const qint64 bytes = event.type == RelayTransportEventType::resume_metadata_updated
            ? 0
            : event.bytes;
        performance.on_event(event.type, bytes, committed_bytes, performance_shape());
    }
}

void CloudRelayTransport::Job::fail(int status, const QString &message, bool keep_resume)
{
    stopped = true;
    if (receive && transport)
        transport->stop_receiving(*this);
    stop_worker();
    close_source();
    if (cloud_retry::failure_ends_resume(status, keep_resume)) {
        if (auto metadata = transfer->resume_metadata(); metadata && metadata->resume_eligible) {
            metadata->resume_eligible = false;
            RelayTransportEvent update;
            update.type = RelayTransportEventType::resume_metadata_updated;
            update.resume_metadata = *metadata;
            event(update);
        }
    }
    RelayTransportEvent failure;
    failure.type = RelayTransportEventType::failed;
    failure.error_category = cloud_retry::failure_category(status, !receive);
    failure.error_message = message;
    event(failure);
}

void CloudRelayTransport::Job::stop_worker()
{
    if (stopped || cancelled) {
        memory.reset();
        buffers->clear();
    }
    if (!storage_commit_pending && worker_scope)
        worker_scope.reset();
}

void CloudRelayTransport::Job::close_source()
{
    if (source)
        source->close();
}

void CloudRelayTransport::Job::reject_source_reopen()
{
    stopped = true;
    close_source();
    stop_worker();
    RelayTransportEvent failure;
    failure.type = RelayTransportEventType::failed;
    failure.error_category = RelayErrorCategory::local_file_changed;
    failure.error_message = QStringLiteral("The selected file changed and cannot be resumed safely.");
    event(failure);
}

void CloudRelayTransport::Job::trim_paused_publication()
{
    if (!paused || !uploads.empty() || (cpu_owner && !cpu_owner->idle())
        || (storage_owner && !storage_owner->idle()) || outstanding_bodies->load() != 0)
        return;
    publication.reset();
    if (memory) {
        memory->release_retained_lifetime();
        if (!memory->reduce_to(524288) && memory->granted_bytes() > 0)
            memory.reset();
    }
}

CloudUploadStagingIdentity CloudRelayTransport::Job::staging_identity() const
{
    if (staging_progress)
        return staging_progress->identity;
    if (checkpoint)
        return cloud_upload_staging_identity(*checkpoint);
    return {};
}

void CloudRelayTransport::Job::activity_set(Activity &target, const QString &phase,
                                            qint64 retry_after_ms, const QString &reason)
{
    target.set(phase, retry_after_ms, reason);
    publish_activity();
}

void CloudRelayTransport::Job::publish_activity()
{
    if (paused || cancelled || stopped || !control_current())
        return;
    const Activity *chosen = receive && rx
        ? choose_cloud_activity(rx->downloads, committed_segments, &own_activity,
                                [](const std::shared_ptr<CloudReceiveDownload> &download)
                                    -> const Activity & { return download->activity; })
        : choose_cloud_activity(
            uploads, committed_segments, nullptr,
            [](const std::shared_ptr<Upload> &upload) -> const Activity & { return upload->activity; });
    if (chosen == nullptr)
        return;
    RelayTransportEvent update;
    update.type = RelayTransportEventType::activity_updated;
    update.activity = chosen->published();
    event(update);
}

CloudPerformanceShape CloudRelayTransport::Job::performance_shape() const
{
    CloudPerformanceShape shape;
    shape.receive = receive;
    shape.file_ordinal = context.file_ordinal;
    shape.background_upload = context.background_upload;
    shape.logical_size = context.logical_size;
    if (context.payload_budget) {
        shape.has_payload_budget = true;
        shape.budget_payloads = context.payload_budget->maximum_payloads();
        shape.budget_payload_bytes = context.payload_budget->maximum_payload_bytes();
    }
    if (context.resources)
        shape.governor_memory_budget_bytes = context.resources->snapshot().memory_budget_bytes;
    return shape;
}

void CloudRelayTransport::Job::add_performance_stage(const char *key, double value)
{
    performance.add_stage(key, value);
}

void CloudRelayTransport::Job::report_performance(const char *status, bool final)
{
    if (performance.enabled())
        (void)performance.report(status, final, performance_shape());
}

bool CloudRelayTransport::Job::publish_prepared()
{
    if (!preparing)
        return transfer->control_generation() == control_generation
            && !transfer_paused_or_terminal();
    const auto accepted =
        transfer->preparation_generation(control_generation, resume_metadata_present);
    if (!accepted) {
        stopped = true;
        stop_worker();
        close_source();
        return false;
    }
    control_generation = *accepted;
    preparing = false;
    RelayTransportEvent ready;
    ready.type = RelayTransportEventType::awaiting_receiver;
    ready.bytes_total = context.logical_size;
    ready.client_encrypted = true;
    event(ready);
    RelayTransportEvent connecting;
    connecting.type = RelayTransportEventType::connecting;
    event(connecting);
    RelayTransportEvent started;
    started.type = RelayTransportEventType::transfer_started;
    event(started);
    return control_current();
}

// Transport.

CloudRelayTransport::CloudRelayTransport(ContextProvider context_provider,
                                         CheckpointLoader checkpoint_loader,
                                         CheckpointCallback checkpoint_progress,
                                         CheckpointCallback checkpoint_publisher)
    : mailbox_(std::make_shared<PreparationMailbox>())
    , context_provider_(std::move(context_provider))
    , checkpoint_loader_(std::move(checkpoint_loader))
    , checkpoint_progress_(std::move(checkpoint_progress))
    , checkpoint_publisher_(std::move(checkpoint_publisher))
{
    mailbox_->transport = this;
    deferred_start_timer_.setSingleShot(true);
}

CloudRelayTransport::~CloudRelayTransport()
{
    {
        std::lock_guard guard(mailbox_->mutex);
        mailbox_->transport.clear();
    }
    if (job_) {
        job_->cancelled = true;
        job_->stopped = true;
        if (job_->source)
            job_->source->release_read_lease();
        stop_send(job_);
        if (job_->receive)
            stop_receiving(*job_);
        job_->stop_worker();
        if (job_->reply)
            job_->reply->abort();
    }
    QObject::disconnect(capacity_connection_);
}

bool CloudRelayTransport::current(const std::shared_ptr<Job> &job, unsigned long long epoch,
                                  bool check_stopped) const
{
    return job && job == job_ && job->epoch == epoch && !job->paused && !job->cancelled
        && (!check_stopped || !job->stopped) && job->control_current();
}

void CloudRelayTransport::start_send(const std::shared_ptr<RelayTransfer> &transfer,
                                     const desktop::relay::StartRelaySendRequest &request)
{
    if (request.files.size() != 1) {
        apply_start_failure(transfer, QStringLiteral("Cloud transport requires one file per lane."));
        return;
    }
    start(transfer, Direction::send, request.files.front(), {}, {}, std::nullopt, {});
}

void CloudRelayTransport::restore_send(const std::shared_ptr<RelayTransfer> &transfer,
                                       const desktop::relay::StartRelaySendRequest &request,
                                       const desktop::relay::RelayResumeMetadata &metadata)
{
    std::optional<CloudCheckpoint> loaded;
    if (checkpoint_loader_)
        loaded = checkpoint_loader_(transfer, Direction::send, metadata);
    if (!loaded) {
        apply_start_failure(transfer, QStringLiteral("Cloud checkpoint context is unavailable."));
        return;
    }
    start(transfer, Direction::send,
          request.files.isEmpty() ? desktop::relay::RelayFileSnapshot {} : request.files.front(),
          {}, {}, std::move(loaded), {});
}

void CloudRelayTransport::start_receive(const std::shared_ptr<RelayTransfer> &transfer,
                                        const desktop::relay::StartRelayReceiveRequest &request)
{
    start(transfer, Direction::receive, {}, request.output_path, request.partial_path,
          std::nullopt, request.preflight_check);
}

void CloudRelayTransport::restore_receive(const std::shared_ptr<RelayTransfer> &transfer,
                                          const desktop::relay::StartRelayReceiveRequest &request,
                                          const desktop::relay::RelayResumeMetadata &metadata)
{
    std::optional<CloudCheckpoint> loaded;
    if (checkpoint_loader_)
        loaded = checkpoint_loader_(transfer, Direction::receive, metadata);
    if (!loaded) {
        apply_start_failure(transfer, QStringLiteral("Cloud checkpoint context is unavailable."));
        return;
    }
    start(transfer, Direction::receive, {}, request.output_path, request.partial_path,
          std::move(loaded), request.preflight_check);
}

void CloudRelayTransport::fetch_download_metadata(
    const desktop::relay::StartRelayDownloadMetadataRequest &,
    std::function<void(desktop::relay::RelayDownloadMetadata)> callback)
{
    if (!callback)
        return;
    desktop::relay::RelayDownloadMetadata metadata;
    metadata.error = QStringLiteral("Cloud metadata requires a cloud context.");
    callback(metadata);
}

void CloudRelayTransport::start(const std::shared_ptr<RelayTransfer> &transfer,
                                Direction direction, desktop::relay::RelayFileSnapshot file,
                                QString destination, QString partial,
                                std::optional<CloudCheckpoint> checkpoint,
                                std::function<bool(QString *)> guard)
{
    deferred_start_timer_.stop();
    QObject::disconnect(&deferred_start_timer_, nullptr, this, nullptr);
    deferred_transfer_id_.clear();
    const quint64 generation = ++start_generation_;

    const quint64 control = transfer->control_generation();
    const bool metadata_present =
        control != 0 && checkpoint.has_value() && transfer->resume_metadata().has_value();

    // An old job still busy: stop it and come back every 10 ms until it is quiet.
    if (job_) {
        const std::shared_ptr<Job> old = job_;
        const bool busy = !old->storage_work.empty() || (old->cpu_owner && !old->cpu_owner->idle())
            || (old->storage_owner && !old->storage_owner->idle())
            || old->outstanding_bodies->load() != 0;
        if (busy) {
            old->cancelled = true;
            old->stopped = true;
            if (old->source)
                old->source->release_read_lease();
            stop_send(old);
            old->stop_worker();
            deferred_transfer_id_ = transfer->id();
            QObject::connect(&deferred_start_timer_, &QTimer::timeout, this,
                             [this, generation, transfer, direction, file, destination, partial,
                              checkpoint, guard]() {
                                 if (start_generation_ != generation)
                                     return;
                                 const RelayTransferState state = transfer->snapshot().state;
                                 if (desktop::relay::relay_is_terminal_state(state)) {
                                     deferred_transfer_id_.clear();
                                     return;
                                 }
                                 if (state == RelayTransferState::paused)
                                     return;
                                 start(transfer, direction, file, destination, partial,
                                       checkpoint, guard);
                             });
            deferred_start_timer_.start(10);
            return;
        }
    }

    std::optional<CloudTransferContext> provided;
    if (context_provider_)
        provided = context_provider_(transfer, direction);
    if (!provided || !context_is_valid(*provided, direction)
        || !transfer->preparation_generation(control, metadata_present)) {
        apply_start_failure(transfer, QStringLiteral("Cloud transfer context is invalid."));
        return;
    }
    CloudTransferContext context = std::move(*provided);

    std::optional<CloudUploadStagingProgress> carried_staging;
    if (job_) {
        const std::shared_ptr<Job> old = job_;
        if (!old->receive && old->checkpoint
            && contexts_match_for_carry_over(old->context, context)
            && old->source_path == file.local_path) {
            if (context.background_upload) {
                carried_staging = old->staging_progress;
            } else {
                std::optional<CloudCheckpoint> &candidate =
                    checkpoint ? checkpoint : context.checkpoint;
                if (candidate && candidate->source_identity == old->checkpoint->source_identity
                    && candidate->next_committed_segment
                        < old->checkpoint->next_committed_segment)
                    checkpoint = old->checkpoint;
            }
        }
        if ((old->cpu_owner && !old->cpu_owner->idle())
            || (old->storage_owner && !old->storage_owner->idle())
            || old->outstanding_bodies->load() != 0)
            send_retirements_.push_back({ old->context.transfer_id, old->cpu_owner,
                                          old->storage_owner, old->outstanding_bodies });
        old->cancelled = true;
        stop_send(old);
        if (old->source)
            old->source->release_read_lease();
        if (old->reply)
            old->reply->abort();
    }

    // A sending job is destroyed at once; the receiving side hands its own to the event loop.
    std::shared_ptr<Job> job(new Job(this), [](Job *gone) {
        if (gone->receive)
            gone->deleteLater();
        else
            delete gone;
    });
    job_ = job;
    job->transfer = transfer;
    job->control_generation = control;
    job->context = std::move(context);
    job->preparing = job->context.payload_budget != nullptr;
    job->checkpoint = job->context.checkpoint;
    job->receive = direction == Direction::receive;
    job->performance = CloudPerformanceReport(cloud_performance_enabled());
    if (!session_cookie_.isEmpty() && !job->receive)
        job->context.session_cookie = session_cookie_;
    job->api_origin = job->context.api_origin;
    job->session_cookie = job->context.session_cookie;
    job->session_cookie_changed = job->context.session_cookie_changed;
    job->resources = job->context.resources;

    const auto &resources = job->context.resources;
    job->cpu_owner = resources->register_owner(this, k_transport_cpu_pending);
    job->storage_owner = resources->register_owner(this, k_transport_storage_pending);
    QObject::disconnect(capacity_connection_);
    if (!job->cpu_owner || !job->storage_owner) {
        job->fail(500, QStringLiteral("Cloud upload resources are unavailable."));
        return;
    }
    capacity_connection_ = QObject::connect(resources.get(), &TransferResources::capacityChanged,
                                            this, [this]() { send_capacity_changed(); });
    job->resume_metadata_present = metadata_present;

    if (checkpoint) {
        const CloudCheckpoint &candidate = *checkpoint;
        const CloudTransferContext &c = job->context;
        QString ignored;
        const bool valid = cloud_checkpoint_is_valid(candidate, &ignored)
            && (!c.checkpoint || candidate.checkpoint_version == c.checkpoint->checkpoint_version)
            && candidate.transfer_id == c.transfer_id && candidate.file_id == c.file_id
            && candidate.generation == c.generation && candidate.attempt == c.attempt
            && candidate.frames_per_segment == c.frames_per_segment
            && candidate.logical_size == c.logical_size
            && transport_same_origin(candidate.api_origin, c.api_origin)
            && transport_same_origin(candidate.edge_origin, c.edge_origin);
        if (!valid) {
            apply_start_failure(transfer, QStringLiteral("Cloud checkpoint is invalid."));
            return;
        }
        job->committed_segments = candidate.next_committed_segment;
        job->committed_cursor = candidate.server_availability_cursor;
        if (job->committed_segments != 0) {
            const auto layout = cloud_transfer::segment_layout(
                quint64(c.logical_size), c.frames_per_segment, job->committed_segments - 1);
            if (!layout) {
                apply_start_failure(transfer,
                                    QStringLiteral("Cloud checkpoint progress is invalid."));
                return;
            }
            job->committed_bytes = qint64(layout->plaintext_offset + layout->plaintext_size);
        }
        job->checkpoint = candidate;
    }

    const auto expected_direction =
        job->receive ? CloudCheckpointDirection::receive : CloudCheckpointDirection::send;
    if (job->checkpoint && job->checkpoint->direction != expected_direction) {
        apply_start_failure(transfer, QStringLiteral("Cloud checkpoint direction is invalid."));
        return;
    }
    // The destination, the partial path and the guard serve the receiving side only.
    Q_UNUSED(destination);
    Q_UNUSED(partial);
    Q_UNUSED(guard);

    if (!job->preparing) {
        RelayTransportEvent ready;
        ready.type = RelayTransportEventType::awaiting_receiver;
        ready.bytes_total = job->context.logical_size;
        ready.client_encrypted = true;
        job->event(ready);
        RelayTransportEvent connecting;
        connecting.type = RelayTransportEventType::connecting;
        job->event(connecting);
        RelayTransportEvent started;
        started.type = RelayTransportEventType::transfer_started;
        job->event(started);
    }
    if (job->receive) {
        begin_receive(job, destination, partial, std::move(guard));
        return;
    }

    // The send side: the file must still be the one the transfer started with.
    const bool checkpoint_identity = job->checkpoint && !job->checkpoint->source_identity.isEmpty();
    const QString identity_text =
        checkpoint_identity ? job->checkpoint->source_identity : file.source_identity_json;
    job->source_path = file.local_path;
    if (!open_send_source(job, identity_text))
        return;
    if (checkpoint_identity && !file.source_identity_json.isEmpty()
        && file.source_identity_json != job->checkpoint->source_identity) {
        job->reject_source_reopen();
        return;
    }
    if (job->checkpoint) {
        job->checkpoint->source_identity = job->source_identity.source_identity_json;
        if (job->checkpoint->commitment_chain.isEmpty())
            job->checkpoint->commitment_chain =
                cloud_checkpoint_initial_commitment(*job->checkpoint);
        if (job->context.background_upload) {
            CloudUploadStagingProgress progress;
            progress.identity = cloud_upload_staging_identity(*job->checkpoint);
            progress.next_staged_segment = job->checkpoint->next_committed_segment;
            progress.commitment_chain = job->checkpoint->commitment_chain;
            if (progress.next_staged_segment != 0)
                job->staging_progress = progress;
        }
        if (carried_staging && job->context.background_upload) {
            const auto geometry = cloud_transfer::segment_geometry(
                quint64(job->context.logical_size), job->context.frames_per_segment);
            if (cloud_upload_staging_identity_matches(
                    carried_staging->identity, cloud_upload_staging_identity(*job->checkpoint))
                && geometry && carried_staging->next_staged_segment <= geometry->segment_count) {
                job->staging_progress = carried_staging;
                job->committed_segments = carried_staging->next_staged_segment;
                job->committed_bytes = 0;
                if (job->committed_segments != 0) {
                    const auto layout = cloud_transfer::segment_layout(
                        quint64(job->context.logical_size), job->context.frames_per_segment,
                        job->committed_segments - 1);
                    if (layout)
                        job->committed_bytes =
                            qint64(layout->plaintext_offset + layout->plaintext_size);
                }
            }
        }
    }
    if (!job->publish_prepared())
        return;

    job->next_segment = job->committed_segments;
    job->worker_scope.reset();
    job->worker_scope.emplace(false);
    resume(transfer->id());
}

void CloudRelayTransport::stop_send(const std::shared_ptr<Job> &job)
{
    if (!job || job->receive)
        return;
    const auto &resources = job->context.resources;
    if (resources && job->cpu_owner)
        resources->cancel(job->cpu_owner);
    job->storage_work.clear();
    if (resources && job->storage_owner && job->storage_owner->idle()
        && !job->storage_commit_pending)
        resources->cancel(job->storage_owner);
    if (job->pending_storage_commit && !job->pending_storage_commit->started) {
        job->pending_storage_commit.reset();
        job->storage_commit_pending = false;
    }
    ++job->epoch;
    if (job->context.payload_budget)
        job->context.payload_budget->remove(this);
    job->reconcile_pending = false;
    job->progress_window_end = 0;
    job->progress_statuses.clear();
    if (job->reply) {
        QNetworkReply *running = job->reply.data();
        job->reply.clear();
        running->abort();
    }
    CloudSegmentScheduler::instance().remove(this);
    CloudSegmentScheduler::requests().remove(this);
    CloudSegmentScheduler::authorizations(false).remove(this);
    CloudSegmentScheduler::authorizations(true).remove(this);
    job->parallel_authorizations = false;
    std::map<std::uint64_t, std::shared_ptr<Job::Upload>> abandoned;
    abandoned.swap(job->uploads);
    job->next_segment = job->committed_segments;
    for (auto &[index, upload] : abandoned) {
        Q_UNUSED(index);
        upload->abandoned = true;
        if (upload->reservation)
            (void)upload->reservation->set_resident_bytes(0);
        upload->ciphertext.clear();
        upload->preparation.reset();
        if (upload->reply) {
            QNetworkReply *running = upload->reply.data();
            upload->reply.clear();
            running->abort();
        }
        if (!upload->busy)
            upload->segment_lease.reset();
        upload->request_lease.reset();
        upload->authorization_lease.reset();
    }
}

void CloudRelayTransport::send_capacity_changed()
{
    const std::shared_ptr<Job> job = job_;
    if (job && job->receive && !job->cancelled && !job->stopped) {
        // Refused memory or work is tried again; while paused only the set-up may go on.
        if (job->paused)
            initialize_receive(job);
        else
            queue_receive(job);
        return;
    }
    if (!job || job->receive || job->cancelled || job->stopped)
        return;
    job->trim_paused_publication();
    pump_send_storage(job);
    if (job->resume_deferred) {
        if (job->transfer->control_generation() == job->resume_deferred_generation
            && job->transfer->snapshot().state != RelayTransferState::paused) {
            resume(job->transfer_id());
            return;
        }
        job->resume_deferred = false;
    }
    if (job->paused || !job->control_current())
        return;
    const auto &resources = job->context.resources;
    if (job->cpu_owner->stopped() || resources->snapshot().closed) {
        stop_send(job);
        job->fail(500, QStringLiteral("Cloud upload resources are unavailable."));
        return;
    }
    const auto records = job->uploads;
    const std::uint64_t epoch = job->epoch;
    for (const auto &[index, upload] : records) {
        if (!upload->segment_lease || upload->busy || upload->prepared || upload->staged
            || upload->staging_save_pending || upload->committed || upload->reply)
            continue;
        if (!upload->reservation
            || (job->context.background_upload && !upload->reconciled)
            || (upload->known_to_service && !upload->staging_verified))
            upload_segment(job, index, epoch);
        else
            prepare_upload(job, index, epoch);
        if (job != job_ || job->epoch != epoch)
            return;
    }
    if (job == job_ && !job->paused && !job->cancelled && !job->stopped && job->control_current())
        pump_send(job);
}

void CloudRelayTransport::schedule_retry(const std::shared_ptr<Job> &job, int delay_ms,
                                         std::function<void()> then)
{
    const CloudTransferContext &context = job->context;
    if (context.diagnostic_overrides && context.upload_retry_scheduler) {
        QPointer<CloudRelayTransport> self(this);
        context.upload_retry_scheduler(delay_ms, [self, then = std::move(then)]() {
            if (self)
                then();
        });
        return;
    }
    QTimer::singleShot(delay_ms, this, std::move(then));
}

} // namespace vorlen::native
