/*
 * Brings the destination file of a cloud download to the point where segments can be received, for
 * a new download or one resumed from a checkpoint. The free functions choose which file to open,
 * check what was opened, plan the next prefix read and hash it; initialize_receive drives them as
 * a state machine over the job's rx.stage. A new download opens, sizes its partial file and, if it
 * has a checkpoint, goes on to the initial checkpoint. A resumed one with committed bytes first
 * alternates verify_prefix and hash_prefix until the committed segments are rehashed. File and CPU
 * work is asynchronous: the stage holds an in-flight value meanwhile, and the completion chooses
 * the next one.
 */
#include "native_relay/cloud/cloud_receive_setup.h"

#include "desktop_client/relay/relay_file_placement.h"
#include "native_relay/cloud/cloud_receive_state.h"
#include "native_relay/cloud/cloud_relay_transport.h"
#include "native_relay/cloud/cloud_relay_transport_p.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"
#include "native_relay/cloud/cloud_transfer_resource_budget.h"
#include "native_relay/governor/transfer_resources.h"

#include <QFileInfo>
#include <QTimer>

#include <algorithm>

namespace vorlen::native {

namespace {

using desktop::relay::RelayNoFollowFileOpenMode;

const QString k_folder_failed = QStringLiteral("Could not create the cloud download folder.");
const QString k_path_unsafe =
    QStringLiteral("Cloud download staging path already exists or is unsafe.");
const QString k_no_recorder = QStringLiteral("Cloud download cleanup ownership is unavailable.");
const QString k_open_failed = QStringLiteral("Could not open the cloud download file.");
const QString k_output_changed = QStringLiteral("Cloud completed download output changed.");
const QString k_partial_changed = QStringLiteral("Cloud checkpoint partial file changed.");
const QString k_output_integrity =
    QStringLiteral("Cloud completed download output integrity changed.");
// The prefix digest that stands for no hashed segments. It is 128 characters, the length of a
// SHA-512 in hex, so it compares directly with a stored prefix.
const QString k_initial_prefix = QString(128, QLatin1Char('0'));
// Upper limit of one budgeted recovery read. Without a payload budget a segment is read whole
// instead.
constexpr quint64 k_recovery_chunk = 1048576;

// Lets a refusal be returned in one statement; a null error pointer just drops the message.
std::optional<TransferFileOpen> setup_refuse(QString *error, const QString &message)
{
    if (error != nullptr)
        *error = message;
    return std::nullopt;
}

bool setup_fail(cloud_replies::Failure *failure, int status, const QString &message)
{
    if (failure != nullptr)
        *failure = cloud_replies::Failure{status, message};
    return false;
}

} // namespace

// Picks the path and open mode from what is on disk now. Nothing is opened here: the session
// receives the returned plan, and cloud_receive_check_opened later judges the result.
std::optional<TransferFileOpen> cloud_receive_open_target(const CloudReceiveOpenPlan &plan,
                                                          QString *error)
{
    if (plan.partial_path.isEmpty() || plan.output_path.isEmpty())
        return setup_refuse(error, k_open_failed);
    // A resumed download without a partial file falls back to the output path, as if the receive
    // had already finished. Read-only suffices because a complete output is hashed but never
    // resized here.
    if (plan.restoring && !desktop::relay::relay_filesystem_entry_exists(plan.partial_path))
        return TransferFileOpen{plan.output_path, RelayNoFollowFileOpenMode::OpenExistingReadOnly,
                                {}};

    const QString folder = QFileInfo(plan.partial_path).absolutePath();
    if (!desktop::relay::relay_ensure_directory_no_follow(folder))
        return setup_refuse(error, k_folder_failed);
    // A link is refused in both cases. An existing entry is refused just for a new download, since
    // a resumed one needs its partial file to be there.
    if (QFileInfo(plan.partial_path).isSymLink()
        || (!plan.restoring && desktop::relay::relay_filesystem_entry_exists(plan.partial_path)))
        return setup_refuse(error, k_path_unsafe);
    // Read access serves the prefix check, write access the later resize and the remaining
    // segments.
    if (plan.restoring)
        return TransferFileOpen{plan.partial_path,
                                RelayNoFollowFileOpenMode::OpenExistingReadWrite, {}};

    TransferFileOpen open{plan.partial_path, RelayNoFollowFileOpenMode::CreateExclusive, {}};
    // A download without a checkpoint gets no creation receipt. One with a checkpoint must have a
    // recorder, otherwise the open is refused before a file is created.
    if (plan.checkpoint) {
        if (!plan.destination_recorder)
            return setup_refuse(error, k_no_recorder);
        // Recorded before the first byte, so a crash from here on leaves a file we can prove
        // is ours to remove.
        open.creation_receipt = [checkpoint = *plan.checkpoint,
                                 recorder = plan.destination_recorder](const QString &identity,
                                                                       QString *receipt_error) {
            // Works on a copy held by the lambda, so the plan's checkpoint keeps its old identity
            // and the receipt does not depend on the plan still existing.
            CloudCheckpoint created = checkpoint;
            created.recipient_destination_identity = identity;
            return recorder(created, receipt_error);
        };
    }
    return open;
}

// Decides whether the opened file is the one the checkpoint describes and which stage follows. The
// caller's opened is written on success alone and may be null, as may failure.
bool cloud_receive_check_opened(const CloudReceiveOpenPlan &plan, const TransferFileResult &result,
                                const CloudReceiveCommitted &committed,
                                CloudReceiveOpened *opened, cloud_replies::Failure *failure)
{
    if (!result.ok)
        return setup_fail(failure, 400, result.error.isEmpty() ? k_open_failed : result.error);
    // A new partial file keeps the default next stage of this struct; a resumed file has it chosen
    // below.
    CloudReceiveOpened found;
    found.identity = result.identity;
    found.size = result.size;
    // The open target was chosen inside the session, so the returned path is what tells the
    // finished output from the partial file.
    found.output_complete = result.path == plan.output_path;
    // True when the checkpoint already names this file. The size_partial stage then skips the
    // initial checkpoint.
    found.partial_bound = plan.restoring && plan.checkpoint
                          && plan.checkpoint->recipient_destination_identity == result.identity;

    const QString &changed = found.output_complete ? k_output_changed : k_partial_changed;
    // With zero committed bytes no prefix hashing will run, so the stored prefix is checked here:
    // it must be empty or the initial value.
    if (found.output_complete && committed.bytes == 0 && plan.checkpoint
        && !plan.checkpoint->recipient_prefix_sha512.isEmpty()
        && plan.checkpoint->recipient_prefix_sha512 != k_initial_prefix)
        return setup_fail(failure, 400, k_output_integrity);

    if (plan.restoring) {
        // The file may be longer than the committed bytes but not shorter. With 4,000,000
        // committed, a partial file of 5,000,000 passes and its tail is cut later, while one of
        // 3,999,999 is refused.
        if (!plan.checkpoint || plan.checkpoint->recipient_destination_identity.isEmpty()
            || plan.checkpoint->recipient_destination_identity != result.identity
            || found.size < committed.bytes)
            return setup_fail(failure, 400, changed);
        if (found.output_complete) {
            // A finished output gets no such slack: all segments must be committed, and file size,
            // committed bytes and logical size must be equal. The clamp keeps a negative size from
            // wrapping in the cast; the check below then refuses it.
            const auto geometry = cloud_transfer::segment_geometry(
                quint64(std::max<qint64>(committed.logical_size, 0)),
                committed.frames_per_segment);
            if (committed.logical_size < 0 || !geometry
                || committed.segments != geometry->segment_count
                || found.size != committed.bytes || committed.bytes != committed.logical_size)
                return setup_fail(failure, 400, changed);
        }
        // Nothing committed means nothing to hash, so verification is skipped.
        found.next = committed.bytes <= 0 ? CloudReceiveStage::size_partial
                                          : CloudReceiveStage::verify_prefix;
    } else if (found.output_complete) {
        // A fresh receive never opens the output.
        return setup_fail(failure, 400, k_output_changed);
    }
    if (opened != nullptr)
        *opened = std::move(found);
    return true;
}

// Plans the next read of a committed segment, where hashed is the number of its bytes already
// digested. For a budgeted segment of 3,000,000 bytes the reads are 1048576, 1048576 and 902848
// long, and the last one sets completes_segment.
std::optional<CloudPrefixRead> cloud_receive_prefix_read(qint64 logical_size,
                                                        quint64 frames_per_segment, quint64 segment,
                                                        qint64 hashed, bool budgeted,
                                                        cloud_replies::Failure *failure)
{
    // A negative size is refused before the cast, which would turn it into a huge unsigned value.
    const auto layout = logical_size < 0 ? std::nullopt
                                         : cloud_transfer::segment_layout(quint64(logical_size),
                                                                          frames_per_segment, segment);
    if (!layout) {
        setup_fail(failure, 400, QStringLiteral("Cloud checkpoint progress is invalid."));
        return std::nullopt;
    }
    const qint64 length = qint64(layout->plaintext_size);
    const qint64 remaining = length - hashed;
    // A finished or empty segment has nothing left to read. Without a budget the read covers the
    // whole segment, so it cannot start partway.
    if (hashed < 0 || remaining <= 0 || (!budgeted && hashed != 0)) {
        setup_fail(failure, 400, QStringLiteral("Cloud recovery chunk is invalid."));
        return std::nullopt;
    }
    CloudPrefixRead read;
    read.offset = qint64(layout->plaintext_offset) + hashed;
    read.length = budgeted ? std::min<qint64>(remaining, qint64(k_recovery_chunk)) : remaining;
    read.completes_segment = hashed + read.length == length;
    return read;
}

// Folds segment digests into a chain: each completed segment's SHA-512 is combined with the prefix
// so far. An empty result means failure, which is why a chunk in the middle of a segment returns
// the unchanged prefix rather than nothing.
QString cloud_receive_prefix_hash(const QString &prefix, QByteArrayView chunk,
                                  const CloudPrefixRead &read,
                                  std::shared_ptr<crypto::Digest> *running)
{
    if (chunk.size() != read.length)
        return {};
    // Without a running digest the chunk must be a whole segment, as there is nowhere to keep
    // partial state.
    if (running == nullptr)
        return read.completes_segment
                   ? cloud_checkpoint_prefix_step_digest(prefix, cloud_transfer::sha512_digest(chunk))
                   : QString();
    if (!*running)
        *running = std::make_shared<crypto::Digest>(crypto::HashAlgorithm::Sha512);
    if (!(*running)->update(chunk))
        return {};
    if (!read.completes_segment)
        return prefix;
    const auto digest = (*running)->finalize();
    // Dropped even when finalizing failed, so the next segment cannot continue a finished digest.
    running->reset();
    if (!digest || digest->size() != 64)
        return {};
    return cloud_checkpoint_prefix_step_digest(prefix, *digest);
}

} // namespace vorlen::native

// The set-up steps of a receiving transport job.

namespace vorlen::native {

namespace {

const QString k_storage_unavailable = QStringLiteral("Cloud download storage is unavailable.");

} // namespace

// Runs the current stage, and is called again after each completion. When a submission is neither
// accepted nor unavailable, the stage stays as it is and a later call retries it. The in-flight
// stage is assigned after the submit call returns, so a completion must not run inside that call,
// or its stage would be overwritten.
void CloudRelayTransport::initialize_receive(const std::shared_ptr<Job> &job)
{
    if (!job || job != job_ || !job->rx || job->cancelled || job->stopped || job->rx->failure)
        return;
    CloudReceiveState &rx = *job->rx;
    // Closed lifetimes of earlier receives are dropped first. While one is still open, this
    // receive does not touch its file and looks again after 10 ms.
    std::erase_if(receive_lifetimes_, [](const auto &entry) { return entry.second->closed(); });
    if (!receive_lifetimes_.empty()) {
        QTimer::singleShot(10, this, [this, job]() { queue_receive(job); });
        return;
    }
    // A new file is cut to nothing and bound by its first checkpoint even while paused.
    const bool fresh = !rx.restoring && job->committed_segments == 0;
    // The initial checkpoint is exempt until its save is pending. Resumed downloads and the other
    // stages wait while the job is paused or its control is not current.
    const bool exempt = fresh
        && (rx.stage == CloudReceiveStage::size_partial
            || (rx.stage == CloudReceiveStage::initial_checkpoint && !rx.initial_save_pending));
    if (!exempt && (job->paused || !job->control_current()))
        return;
    const CloudTransferContext &c = job->context;
    TransferFileSession &session = *rx.lifetime->file_session;
    const std::weak_ptr<Job> weak = job;
    const QPointer<CloudRelayTransport> self = this;
    // Completions hold the job weakly and call this first, before they use the transport. It gives
    // null once the transport is gone, the job was replaced, or the job was cancelled or stopped.
    const auto live = [self, weak]() -> std::shared_ptr<Job> {
        auto held = weak.lock();
        if (!self || !held || held != self->job_ || !held->rx || held->cancelled || held->stopped)
            return nullptr;
        return held;
    };

    switch (rx.stage) {
    case CloudReceiveStage::open: {
        // The plan and the committed counts are captured by value, so the opened file is judged
        // against the same figures it was chosen with.
        CloudReceiveOpenPlan plan{rx.partial_path, rx.output_path, rx.restoring, job->checkpoint,
                                  c.destination_recorder};
        const CloudReceiveCommitted committed{job->committed_segments, job->committed_bytes,
                                              c.logical_size, c.frames_per_segment};
        const auto status = session.open(
            [plan](QString *error) { return cloud_receive_open_target(plan, error); },
            [this, live, plan, committed](TransferFileResult result) {
                const auto held = live();
                if (!held)
                    return;
                CloudReceiveOpened opened;
                cloud_replies::Failure failure;
                if (!cloud_receive_check_opened(plan, result, committed, &opened, &failure))
                    return receive_failure(held, failure.status, failure.message);
                // Created, recorded and named; nothing written yet.
                if (!plan.restoring && !opened.output_complete)
                    cloud_relay_transport_detail::test_point("cloud.receive.partial_created");
                CloudReceiveState &state = *held->rx;
                state.opened_identity = opened.identity;
                state.opened_size = opened.size;
                state.output_complete = opened.output_complete;
                state.partial_bound = opened.partial_bound;
                state.stage = opened.next;
                // Enters the next stage directly; for a new download, sizing the file goes ahead
                // even if the job is paused.
                initialize_receive(held);
                queue_receive(held);
            });
        if (status == TransferFileSubmitStatus::accepted)
            rx.stage = CloudReceiveStage::opening;
        else if (status == TransferFileSubmitStatus::unavailable)
            receive_failure(job, 500, k_storage_unavailable);
        return;
    }
    case CloudReceiveStage::verify_prefix: {
        // prefix_segment counts fully hashed segments. With 3 committed, segments 0, 1 and 2 are
        // chained first, and at 3 the result must equal the checkpoint's digest before the file
        // may be resized.
        if (rx.prefix_segment == job->committed_segments) {
            if (job->checkpoint && rx.prefix_digest == job->checkpoint->recipient_prefix_sha512) {
                rx.stage = CloudReceiveStage::size_partial;
                return initialize_receive(job);
            }
            return receive_failure(job, 400,
                                   rx.output_complete
                                       ? QStringLiteral("Cloud completed download output integrity changed.")
                                       : QStringLiteral("Cloud checkpoint partial file integrity changed."));
        }
        cloud_replies::Failure failure;
        const auto read = cloud_receive_prefix_read(c.logical_size, c.frames_per_segment,
                                                    rx.prefix_segment, rx.prefix_offset,
                                                    c.payload_budget != nullptr, &failure);
        if (!read)
            return receive_failure(job, failure.status, failure.message);
        // The budget is asked first and may answer later. The stage stays verify_prefix meanwhile,
        // and the pending flag keeps repeated calls from asking twice.
        if (c.payload_budget && !rx.prefix_budget_lease) {
            if (rx.prefix_budget_pending)
                return;
            // Set before asking, so a grant delivered inside acquire clears the flag instead of
            // being overwritten by it.
            rx.prefix_budget_pending = true;
            const quint64 epoch = job->epoch;
            // Asks for the read plus a fixed 1048576 bytes, so a full chunk of 1048576 asks for
            // 2097152.
            const bool asked = c.payload_budget->acquire(
                this, read->length + 1048576,
                [this, weak, epoch](CloudTransferResourceBudget::Token token) {
                    const auto held = weak.lock();
                    if (!held || held != job_ || !held->rx || held->epoch != epoch)
                        return;
                    // Cleared before the pause check, or the request could not be repeated after
                    // resume.
                    held->rx->prefix_budget_pending = false;
                    // Granted while paused: given back, and asked for again after resume.
                    if (!receive_current(held, epoch))
                        return;
                    held->rx->prefix_budget_lease = std::move(token);
                    queue_receive(held);
                });
            if (!asked)
                return receive_failure(job, 400,
                                       QStringLiteral("Cloud recovery exceeds the mobile memory budget."));
            return;
        }
        auto reservation = c.resources->reserve_transfer_memory(
            job->cpu_owner, quint64(read->length) + 1048576, quint64(read->length), 0);
        if (!reservation)
            return; // a later pump asks again
        // The budget's share goes with the memory it funds.
        if (rx.prefix_budget_lease)
            reservation->retain_lifetime(std::move(rx.prefix_budget_lease));
        // Leaves no lease behind, so the next read has to obtain its own share.
        rx.prefix_budget_lease.reset();
        const auto status = session.read(
            read->offset, read->length, reservation, [this, live, read](TransferFileResult result) {
                const auto held = live();
                if (!held)
                    return;
                CloudReceiveState &state = *held->rx;
                // A short read counts as changed content, because the committed range is known to
                // be that long.
                if (!result.ok || !result.buffer || result.buffer->bytes.size() != read->length)
                    return receive_failure(
                        held, 400,
                        state.output_complete
                            ? QStringLiteral("Cloud completed download output integrity changed.")
                            : QStringLiteral("Cloud checkpoint partial file integrity changed."));
                // prefix_offset has not moved, so the same chunk is read again after resume.
                if (held->paused || !held->control_current()) {
                    state.stage = CloudReceiveStage::verify_prefix;
                    return;
                }
                state.prefix_read = *read;
                state.prefix_chunk = std::make_shared<QByteArray>(result.buffer->bytes);
                // Held as long as the chunk, and released with it once hashing has completed.
                state.prefix_reservation = result.buffer->reservation;
                state.stage = CloudReceiveStage::hash_prefix;
                queue_receive(held);
            });
        if (status == TransferFileSubmitStatus::accepted)
            rx.stage = CloudReceiveStage::reading_prefix;
        else if (status == TransferFileSubmitStatus::unavailable)
            receive_failure(job, 500, k_storage_unavailable);
        return;
    }
    case CloudReceiveStage::hash_prefix: {
        if (!rx.prefix_read || !rx.prefix_chunk)
            return receive_failure(job, 400, QStringLiteral("Cloud recovery geometry is invalid."));
        const bool budgeted = c.payload_budget != nullptr;
        if (budgeted && !rx.prefix_hash)
            rx.prefix_hash = std::make_shared<crypto::Digest>(crypto::HashAlgorithm::Sha512);
        auto output = std::make_shared<QString>();
        // The worker gets its own holder for the digest pointer. Its reset at the end of a segment
        // therefore leaves rx.prefix_hash alone, which the completion updates, while the digest
        // object itself carries over from chunk to chunk.
        auto running = std::make_shared<std::shared_ptr<crypto::Digest>>(rx.prefix_hash);
        const QString prefix = rx.prefix_digest;
        const CloudPrefixRead read = *rx.prefix_read;
        const auto chunk = rx.prefix_chunk;
        const bool accepted = c.resources->submit_cpu(
            job->cpu_owner,
            [output, running, prefix, read, chunk, budgeted](const std::atomic_bool &cancelled) {
                // Leaves the output empty, which the completion treats as a failure if the job is
                // still live and not paused.
                if (cancelled.load())
                    return;
                *output = cloud_receive_prefix_hash(prefix, *chunk, read,
                                                    budgeted ? running.get() : nullptr);
            },
            [this, live, output, running, read](std::exception_ptr error) {
                const auto held = live();
                if (!held || held->paused)
                    return;
                CloudReceiveState &state = *held->rx;
                if (error || output->isEmpty())
                    return receive_failure(held, 500, QStringLiteral("Could not verify cloud download recovery."));
                // For a budgeted segment of 3,000,000 bytes, prefix_offset goes 0, 1048576,
                // 2097152 and then back to 0 as prefix_segment rises by one.
                if (read.completes_segment) {
                    state.prefix_digest = *output;
                    ++state.prefix_segment;
                    state.prefix_offset = 0;
                    state.prefix_hash.reset();
                } else {
                    state.prefix_hash = *running;
                    state.prefix_offset += read.length;
                }
                state.prefix_chunk.reset();
                state.prefix_reservation.reset();
                state.prefix_read.reset();
                state.stage = CloudReceiveStage::verify_prefix;
                queue_receive(held);
            });
        // A refusal while the job's CPU owner and the resources are still open is not an error:
        // the chunk stays held and a later call submits it again.
        if (accepted)
            rx.stage = CloudReceiveStage::hashing_prefix;
        else if (job->cpu_owner->stopped() || c.resources->snapshot().closed)
            receive_failure(job, 500, QStringLiteral("Cloud download processing is unavailable."));
        return;
    }
    case CloudReceiveStage::size_partial: {
        const auto committed = [job]() {
            CloudReceiveState &state = *job->rx;
            state.durable = {job->committed_segments, job->committed_bytes, job->committed_cursor,
                             job->checkpoint};
        };
        // A finished output was opened read-only, so it skips the resize and its committed
        // progress becomes durable at once.
        if (rx.output_complete) {
            committed();
            rx.stage = CloudReceiveStage::receiving;
            return queue_receive(job);
        }
        // Cuts away bytes beyond the last committed segment, such as the final 1,000,000 of a
        // 5,000,000 byte file with 4,000,000 committed. A new file is sized to its committed zero
        // bytes.
        const auto status = session.resize(job->committed_bytes, [this, live](TransferFileResult result) {
            const auto held = live();
            if (!held)
                return;
            CloudReceiveState &state = *held->rx;
            if (!result.ok)
                return receive_failure(held, 500, QStringLiteral("Could not safely recover the cloud download file."));
            // Taken over after the resize has succeeded, so the durable progress matches the
            // file's length.
            state.durable = {held->committed_segments, held->committed_bytes, held->committed_cursor,
                             held->checkpoint};
            // The initial checkpoint is needed when no segment is committed and the checkpoint
            // does not yet name this file. A resumed file that is already bound, or a job without
            // a checkpoint, goes straight to receiving.
            state.stage = held->checkpoint && held->checkpoint->next_committed_segment == 0
                    && !state.partial_bound
                ? CloudReceiveStage::initial_checkpoint
                : CloudReceiveStage::receiving;
            initialize_receive(held);
            queue_receive(held);
        });
        if (status == TransferFileSubmitStatus::accepted)
            rx.stage = CloudReceiveStage::sizing_partial;
        else if (status == TransferFileSubmitStatus::unavailable)
            receive_failure(job, 500, k_storage_unavailable);
        return;
    }
    case CloudReceiveStage::initial_checkpoint: {
        // Built once and kept in rx.save, so entering this stage again reuses the same save. It
        // binds the checkpoint to the identity of the file that was opened.
        if (!rx.save && job->checkpoint) {
            auto save = std::make_shared<CloudReceiveSave>();
            save->initial = true;
            save->checkpoint = job->checkpoint;
            save->checkpoint->recipient_destination_identity = rx.opened_identity;
            rx.save = std::move(save);
        }
        save_receive_checkpoint(job);
        return;
    }
    default:
        return; // an operation is in flight, or the pump has taken over
    }
}

} // namespace vorlen::native
