// The send source, the send pump and segment preparation: one read into the buffer that goes
// out, frames of 1 MiB sealed there in parallel on the CPU pool, then one SHA-512, within a
// memory reservation.

#include "native_relay/cloud/cloud_relay_transport.h"

#include "native_relay/cloud/cloud_relay_transport_p.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"
#include "native_relay/cloud/cloud_transfer_resource_budget.h"

#include <algorithm>

namespace vorlen::native {

using desktop::relay::RelayErrorCategory;
using desktop::relay::RelayTransportEvent;
using desktop::relay::RelayTransportEventType;

namespace {

// Unit of reading and sealing: plaintext frame k starts k * 1048576 bytes into its segment, and
// the last frame may be shorter.
constexpr std::uint64_t k_frame_bytes = 1048576;
// A sealed frame is 28 bytes longer than its plaintext, so sealed frames lie 1048604 bytes apart
// in the buffer and frame 2 starts at 2097208.
constexpr std::uint64_t k_frame_overhead = 28;
// Segments may start at most this far past the committed count, however many upload slots are
// free.
constexpr std::uint64_t k_window_segments = 64;
constexpr std::int32_t k_payloads_without_budget = 16;

// Bytes to reserve for a segment with p plaintext and c ciphertext bytes, with a 32 MiB floor
// before the last 512 KiB is added. For p = 1048576 and c = 1048604 the sum is 6291540, so the
// floor applies and the result is 34078720. For p = 8388608 and c = 8388832 the sum 35652256 wins
// and the result is 36176544.
std::uint64_t preparation_segment_memory_request(std::uint64_t p, std::uint64_t c)
{
    return std::max<std::uint64_t>(p + 3 * c + 2097152, 33554432) + 524288;
}

// Only emits the event and leaves the job's state alone, so callers mark the job stopped and close
// its source first.
void post_failure(CloudRelayTransport::Job &job, RelayErrorCategory category, const QString &text)
{
    RelayTransportEvent failure;
    failure.type = RelayTransportEventType::failed;
    failure.error_category = category;
    failure.error_message = text;
    job.event(failure);
}

std::int64_t elapsed_ms_since(std::int64_t start_ns)
{
    // A negative start means no time was taken and counts as 0 ms. Other spans are cut to whole
    // milliseconds, so 2999999 ns gives 2.
    if (start_ns < 0)
        return 0;
    return (cloud_relay_transport_detail::steady_now_ns() - start_ns) / 1000000;
}

} // namespace

// Opens the job's file and fixes the identity that every later check compares against. On false
// the job has already been failed or rejected here, so the caller has nothing left to report.
bool CloudRelayTransport::open_send_source(std::shared_ptr<Job> job, const QString &identity_text)
{
    job->source = std::make_unique<LocalRelaySource>(job->source_path, QString(), identity_text,
                                                     job->context.source_open_flag);
    QString error;
    const bool opened = job->source->open(&error);
    // A file that opens but has a different size than the context expects takes the same path as
    // one that does not open. Unless the source reports Missing or Locked, the category becomes
    // local_file_changed.
    if (!opened || job->source->size() != job->context.logical_size) {
        const RelaySourceFailure failure = job->source->failure();
        if (job->context.source_open_flag && failure == RelaySourceFailure::Changed) {
            job->reject_source_reopen();
            return false;
        }
        const RelayErrorCategory category = failure == RelaySourceFailure::Missing
            ? RelayErrorCategory::local_file_missing
            : failure == RelaySourceFailure::Locked ? RelayErrorCategory::local_file_in_use
                                                    : RelayErrorCategory::local_file_changed;
        // The flag goes up before the teardown and the event, so a pump_send call made from either
        // returns at its first check.
        job->stopped = true;
        job->close_source();
        job->stop_worker();
        post_failure(*job, category, QStringLiteral("The selected file is unavailable or changed."));
        return false;
    }
    RelaySourceIdentity identity = job->source->identity();
    // A caller that passes a stored identity has the file compared with that text. With an empty
    // text the check below runs against the identity just taken from the open file.
    if (!identity_text.isEmpty())
        identity.source_identity_json = identity_text;
    if (!job->source->verify_identity(identity, &error)) {
        job->reject_source_reopen();
        return false;
    }
    job->source_identity = identity;
    std::weak_ptr<Job> weak = job;
    // The callback holds the job weakly because the job owns the source that it is registered on.
    // When it fires, a job that has been replaced, paused, cancelled or stopped is left alone.
    job->source->notify_on_lease_break(this, [this, weak]() {
        const std::shared_ptr<Job> held = weak.lock();
        if (held && held == job_ && !held->paused && !held->cancelled && !held->stopped
            && held->control_current())
            fail_send_source(held);
    });
    return true;
}

// On false the job has already been failed through fail_send_source, so callers just return. A job
// without a source counts as a failed check too.
bool CloudRelayTransport::verify_send_source(const std::shared_ptr<Job> &job)
{
    QString error;
    if (job->source && job->source->verify_identity(job->source_identity, &error))
        return true;
    fail_send_source(job);
    return false;
}

// Takes the pointer by value, so the job lives until the event is posted even if stop_send or
// close_source drops the reference the caller passed in.
void CloudRelayTransport::fail_send_source(std::shared_ptr<Job> job)
{
    job->stopped = true;
    job->close_source();
    stop_send(job);
    job->stop_worker();
    post_failure(*job, RelayErrorCategory::local_file_changed,
                 QStringLiteral("The selected file changed and cannot be uploaded safely."));
}

// Moves the send forward by one step and can be called again at any time: it rechecks the job,
// finishes it once everything is committed, or tops up the queued segments. Each new segment then
// goes from a scheduler slot to grant_segment and upload_segment, with prepare_upload producing
// its ciphertext.
void CloudRelayTransport::pump_send(const std::shared_ptr<Job> &job)
{
    if (!job || job != job_ || job->paused || job->cancelled || job->stopped
        || !job->control_current() || !job->source)
        return;
    if (job->source->read_lease() && !verify_send_source(job))
        return;
    // A storage commit begun under another epoch is still pending, so nothing new is started until
    // it clears.
    if (job->storage_commit_pending && job->commit_epoch != job->epoch)
        return;
    if (!publish_send_checkpoint(job))
        return;
    // Publishing the checkpoint can change the job's state or replace the current job, so these
    // conditions are tested a second time.
    if (job != job_ || job->stopped || job->paused)
        return;
    // Capacity is reset only when this job has no uploads and the scheduler as a whole is idle, so
    // slots in use are not disturbed.
    if (job->uploads.empty() && CloudSegmentScheduler::idle())
        CloudSegmentScheduler::reset_capacity();
    const auto geometry = cloud_transfer::segment_geometry(quint64(job->context.logical_size),
                                                           job->context.frames_per_segment);
    if (!geometry) {
        stop_send(job);
        job->fail(400, QStringLiteral("Cloud geometry changed."));
        return;
    }
    // All segments being committed is not enough to finish: the upload map must be empty and no
    // storage commit pending, and the next check also waits for CPU work, storage work and request
    // bodies to drain.
    if (job->committed_segments == geometry->segment_count && job->uploads.empty()
        && !job->storage_commit_pending) {
        if (!job->cpu_owner->idle() || !job->storage_owner->idle() || !job->storage_work.empty()
            || job->outstanding_bodies->load() > 0)
            return;
        // A background upload needs staging progress before it may report upload_finished. Without
        // it a checkpoint is made and the job stays open for a later pump.
        if (job->context.background_upload && !job->staging_progress) {
            checkpoint_send(job);
            return;
        }
        job->close_source();
        // Success raises the same stopped flag as failure, so a later pump returns early and the
        // final event is not sent twice.
        job->stopped = true;
        job->stop_worker();
        RelayTransportEvent done;
        done.type = job->context.background_upload ? RelayTransportEventType::upload_finished
                                                   : RelayTransportEventType::completed;
        done.bytes = job->committed_bytes;
        job->event(done);
        return;
    }

    // Staged and committed uploads may still sit in the map, but they no longer use up a slot.
    std::int32_t in_flight = 0;
    for (const auto &[index, upload] : job->uploads) {
        Q_UNUSED(index);
        if (!upload->committed && !upload->staged)
            ++in_flight;
    }
    const std::int32_t limit = job->context.payload_budget
        ? job->context.payload_budget->maximum_payloads()
        : k_payloads_without_budget;
    // With 10 of 200 segments committed the window ends at 74. With 150 committed it is cut to
    // 200, the end of the file.
    const std::uint64_t end =
        std::min<std::uint64_t>(job->committed_segments + k_window_segments, geometry->segment_count);
    const std::uint64_t epoch = job->epoch;
    while (in_flight < limit && job->next_segment < end) {
        // The index advances before the request is made, so this loop does not hand out the same
        // segment twice.
        const std::uint64_t i = job->next_segment++;
        auto upload = std::make_shared<Job::Upload>();
        upload->activity.set(QStringLiteral("queued"), -1, QString());
        upload->wait_clock.restart();
        // The record has to be in the map before the slot is requested, because the callback
        // accepts a lease only if it finds this same record under i.
        job->uploads.emplace(i, upload);
        job->publish_activity();
        std::weak_ptr<Job> weak = job;
        std::weak_ptr<Job::Upload> weak_upload = upload;
        CloudSegmentScheduler::instance().acquire(
            this, [this, weak, weak_upload, i, epoch](std::shared_ptr<CloudSegmentScheduler::Lease> lease) {
                const std::shared_ptr<Job> held = weak.lock();
                const std::shared_ptr<Job::Upload> record = weak_upload.lock();
                if (!record || !current(held, epoch))
                    return;
                // Finding the index is not enough: after a restart another record may sit under
                // the same i, and this lease was not requested for it. An early return drops the
                // reference to the lease.
                const auto found = held->uploads.find(i);
                if (found == held->uploads.end() || found->second != record)
                    return;
                record->segment_lease = std::move(lease);
                record->slot_wait_ms += record->wait_clock.elapsed();
                grant_segment(held, i, epoch);
            });
        ++in_flight;
    }
}

// Second gate after the scheduler slot: with a payload budget the segment also waits for a memory
// token, without one it goes straight to upload_segment.
void CloudRelayTransport::grant_segment(const std::shared_ptr<Job> &job, unsigned long long i,
                                        unsigned long long epoch)
{
    const auto &budget = job->context.payload_budget;
    if (!budget) {
        upload_segment(job, i, epoch);
        return;
    }
    const auto layout = cloud_transfer::segment_layout(quint64(job->context.logical_size),
                                                       job->context.frames_per_segment, i);
    std::weak_ptr<Job> weak = job;
    // The token covers the plaintext, twice the ciphertext and 1 MiB: 26214848 bytes for p =
    // 8388608 and c = 8388832. A missing layout and a refused request both leave queued false and
    // fail the job.
    const bool queued = layout
        && budget->acquire(this,
                           std::int64_t(layout->plaintext_size + 2 * layout->ciphertext_size
                                        + 1048576),
                           [this, weak, i, epoch](CloudTransferResourceBudget::Token token) {
                               const std::shared_ptr<Job> held = weak.lock();
                               if (!current(held, epoch))
                                   return;
                               const auto found = held->uploads.find(i);
                               if (found == held->uploads.end())
                                   return;
                               // The token is parked on the record until prepare_upload ties it to
                               // the memory reservation.
                               found->second->budget_grant = std::move(token);
                               upload_segment(held, i, epoch);
                           });
    if (!queued) {
        stop_send(job);
        job->fail(400, QStringLiteral("Cloud payload exceeds the mobile memory budget."));
    }
}

// Runs one segment through its stages and is entered again after each finished task: 0 read, 1
// reading, 2 frame setup, 3 sealing, 4 ready to hash, 5 hashing, 6 hand-over. A refused submission
// leaves the stage as it was, so a later call picks up at the same point.
void CloudRelayTransport::prepare_upload(const std::shared_ptr<Job> &job, unsigned long long i,
                                         unsigned long long epoch)
{
    if (!current(job, epoch))
        return;
    const auto found = job->uploads.find(i);
    if (found == job->uploads.end())
        return;
    const std::shared_ptr<Job::Upload> upload = found->second;
    // With a payload budget, preparation waits for its token. Once the token has moved into the
    // reservation, the reservation or the preparation stands in for it.
    if (job->context.payload_budget && !upload->budget_grant && !upload->reservation
        && !upload->preparation)
        return;
    // The busy flag keeps a second call from submitting the read or the hash again while that task
    // is running.
    if (!upload->segment_lease || upload->prepared || upload->busy || upload->abandoned)
        return;
    if (job->context.background_upload && upload->known_to_service && !upload->staging_verified)
        return;
    if (job->source && job->source->read_lease() && !verify_send_source(job))
        return;
    const CloudTransferContext &context = job->context;
    const auto layout =
        cloud_transfer::segment_layout(quint64(context.logical_size), context.frames_per_segment, i);
    if (!layout) {
        stop_send(job);
        job->fail(400, QStringLiteral("Cloud upload geometry is invalid."));
        return;
    }
    const std::uint64_t p = layout->plaintext_size;
    const std::uint64_t c = layout->ciphertext_size;
    const auto &resources = context.resources;

    if (!upload->preparation) {
        if (!upload->reservation) {
            // When no memory is available the call returns without failing the job, and a later
            // call tries again. A reservation once made stays on the record and is not requested
            // twice.
            upload->reservation = resources->reserve_transfer_memory(
                job->cpu_owner, preparation_segment_memory_request(p, c), p + c, 0);
            if (!upload->reservation)
                return;
        }
        // From here the budget token lives as long as the reservation, so the budget is not freed
        // while this segment's memory is still reserved.
        if (upload->budget_grant) {
            upload->reservation->retain_lifetime(std::move(upload->budget_grant));
            upload->budget_grant.reset();
        }
        // Worker tasks hold this object strongly but the record only weakly. It therefore shares
        // the reservation, the slot lease and the buffer pool, which outlive a dropped upload
        // until the last task ends.
        auto preparation = std::make_shared<Job::SendPrepared>();
        preparation->reservation = upload->reservation;
        preparation->segment_lease = upload->segment_lease;
        // A digest already known to the record travels along and lets the read stage skip reading,
        // sealing and hashing.
        preparation->sha512_hex = upload->sha512_hex;
        preparation->buffers = job->buffers;
        upload->preparation = preparation;
    }
    const std::shared_ptr<Job::SendPrepared> prepared = upload->preparation;
    upload->busy = true;
    if (upload->activity.phase != QLatin1String("preparing"))
        job->activity_set(upload->activity, QStringLiteral("preparing"));

    std::weak_ptr<Job> weak = job;
    std::weak_ptr<Job::Upload> weak_upload = upload;
    // A failed stage: a changed file is the file's fault, anything else the preparation's.
    auto stage_failed = [this](const std::shared_ptr<Job> &held,
                               const std::shared_ptr<Job::SendPrepared> &what) {
        QString error;
        // Even when the worker did not blame the file, its identity is checked again before the
        // failure is put down to preparation.
        if (!what->source_changed && held->source
            && held->source->verify_identity(held->source_identity, &error)) {
            stop_send(held);
            held->fail(500, QStringLiteral("Cloud preparation failed."));
        } else {
            fail_send_source(held);
        }
    };
    // Called after a refused submission. A full queue is no error: busy is cleared and the segment
    // waits for another call. The job fails only if its CPU owner has stopped or the resources are
    // closed.
    auto resource_check = [this, job, upload]() {
        upload->busy = false;
        if (job->cpu_owner->stopped() || job->context.resources->snapshot().closed) {
            stop_send(job);
            job->fail(500, QStringLiteral("Cloud upload resources are unavailable."));
        }
    };
    // Shared by the read and hash stages. Results for a dropped record or an older epoch are
    // ignored.
    auto completion = [this, weak, weak_upload, prepared, epoch, i, stage_failed](std::exception_ptr error) {
        const std::shared_ptr<Job> held = weak.lock();
        const std::shared_ptr<Job::Upload> record = weak_upload.lock();
        if (!record || !current(held, epoch) || !held->uploads.count(i)
            || held->uploads.at(i) != record)
            return;
        // Must be cleared before prepare_upload is called below, or its busy check would return
        // and the segment would stall.
        record->busy = false;
        if (error || !prepared->ok) {
            stage_failed(held, prepared);
            return;
        }
        // A read that found the digest already known skips straight to the hand-over.
        if (prepared->stage == 1)
            prepared->stage = prepared->plaintext_data ? 2 : 6;
        else if (prepared->stage == 5)
            prepared->stage = 6;
        prepare_upload(held, i, epoch);
    };

    switch (prepared->stage) {
    case 0: {
        const QString path = job->source_path;
        const RelaySourceIdentity identity = job->source_identity;
        // Path, identity and lease are copied here so that the worker does not touch the job.
        auto lease = job->source ? job->source->read_lease() : nullptr;
        const std::uint64_t offset = layout->plaintext_offset;
        auto read = [prepared, path, identity, lease, offset, p, c](const std::atomic_bool &stop) {
            const std::int64_t start = cloud_relay_transport_detail::steady_now_ns();
            // ok starts false, so every early return below counts as a failed stage unless it sets
            // ok itself.
            prepared->ok = false;
            prepared->source_changed = false;
            if (stop.load())
                return;
            // Each read opens its own source, so segments read in parallel do not share a seek
            // position.
            LocalRelaySource fresh(path, identity, lease);
            QString error;
            if (!fresh.open(&error) || !fresh.verify_identity(identity, &error)
                || !fresh.seek(qint64(offset), &error)) {
                prepared->source_changed = true;
                return;
            }
            // 128 hex characters are a complete SHA-512 digest. plaintext_data stays null on this
            // path, which sends the completion to stage 6.
            if (prepared->sha512_hex.size() == 128) {
                fresh.close();
                prepared->ok = true;
                return;
            }
            // Each frame's plaintext is read into its place in the ciphertext and sealed there:
            // no plaintext buffer, so half the fresh memory a segment would fault in.
            prepared->ciphertext = prepared->buffers->take(qsizetype(c));
            // A pooled buffer may be larger than requested. More than 1 MiB over c ends the stage
            // with ok still false.
            if (std::uint64_t(prepared->ciphertext.capacity()) > c + 1048576)
                return;
            char *const room = prepared->ciphertext.data();
            bool read = true;
            // For p = 2621440 the loop reads 1048576, 1048576 and 524288 bytes, and k gives each
            // piece its place in the buffer.
            for (std::uint64_t at = 0, k = 0; read && at < p; at += k_frame_bytes, ++k) {
                const std::uint64_t length = std::min<std::uint64_t>(p - at, k_frame_bytes);
                read = fresh.read_into(
                    std::span<char>(room + cloud_transfer::in_place_plaintext_offset(k), length), &error);
            }
            (void)prepared->reservation->set_resident_bytes(c);
            // The identity is checked again after the last read, so a file altered during reading
            // is not sent as a mix of two versions.
            if (!read || !fresh.verify_identity(identity, &error)) {
                prepared->source_changed = true;
                fresh.close();
                return;
            }
            fresh.close();
            // Both pointers name the same buffer and are valid only while the ciphertext is not
            // resized or swapped. plaintext_data also tells the completion that there is something
            // to seal.
            prepared->plaintext_data = room;
            prepared->ciphertext_data = room;
            prepared->plaintext_size = p;
            prepared->source_read_ms = cloud_performance_enabled() ? elapsed_ms_since(start) : 0;
            prepared->ok = !stop.load();
        };
        // The completion advances from stage 1, so it must run after this assignment and not
        // inside submit_io.
        if (resources->submit_io(job->cpu_owner, std::move(read), completion))
            prepared->stage = 1;
        else
            resource_check();
        return;
    }
    case 2:
        // Sized once before any frame is submitted, because workers write into their elements and
        // a later resize could move them.
        prepared->frames.resize(layout->frame_count);
        prepared->stage = 3;
        [[fallthrough]];
    case 3: {
        // Busy is dropped while frames are still running, since each finished frame calls
        // prepare_upload again to submit more or to notice the end.
        upload->busy = false;
        const QByteArray key = context.job_key;
        const cloud_transfer::SegmentIdentity identity { context.transfer_id, context.file_id,
                                                         context.generation, i, context.attempt };
        const std::uint64_t size = quint64(context.logical_size);
        const std::uint64_t fps = context.frames_per_segment;
        while (prepared->next_frame < layout->frame_count) {
            const std::uint64_t k = prepared->next_frame;
            auto encrypt = [prepared, key, identity, size, fps, k](const std::atomic_bool &stop) {
                if (stop.load())
                    return;
                const std::int64_t start = cloud_relay_transport_detail::steady_now_ns();
                const std::uint64_t offset = k * k_frame_bytes;
                // With 2621440 plaintext bytes, frame 2 starts at 2097152 and has 524288 left, so
                // its sealed slice is 524316 bytes long.
                const std::uint64_t length =
                    std::min<std::uint64_t>(prepared->plaintext_size - offset, k_frame_bytes);
                // Each frame touches only its own slice of the shared buffer.
                const bool ok = cloud_transfer::seal_segment_frames_in_place(
                    key, identity, size, fps, k, 1,
                    std::span<char>(prepared->ciphertext_data + k * (k_frame_bytes + k_frame_overhead),
                                    length + k_frame_overhead));
                prepared->frames[k].ok = ok && !stop.load();
                prepared->frames[k].encryption_ms =
                    cloud_performance_enabled() ? elapsed_ms_since(start) : 0;
            };
            // Frames have their own callback because the stage may move on only when all of them
            // are done, not after the first.
            auto frame_done = [this, weak, weak_upload, prepared, epoch, i, k, stage_failed](
                                  std::exception_ptr error) {
                const std::shared_ptr<Job> held = weak.lock();
                const std::shared_ptr<Job::Upload> record = weak_upload.lock();
                if (!record || !current(held, epoch) || !held->uploads.count(i)
                    || held->uploads.at(i) != record)
                    return;
                if (error || !prepared->frames[k].ok) {
                    prepared->ok = false;
                    stage_failed(held, prepared);
                    return;
                }
                const std::uint64_t offset = k * k_frame_bytes;
                const std::uint64_t length =
                    std::min<std::uint64_t>(prepared->plaintext_size - offset, k_frame_bytes);
                ++prepared->frames_done;
                prepared->ciphertext_done += length + k_frame_overhead;
                // Adds up the time of frames that may run side by side, so the total can exceed
                // the wall time of sealing.
                prepared->encryption_ms += prepared->frames[k].encryption_ms;
                (void)prepared->reservation->set_resident_bytes(
                    quint64(prepared->ciphertext.size()));
                prepare_upload(held, i, epoch);
            };
            // On refusal next_frame stays put, so the same frame is offered again on the next
            // call.
            if (!resources->submit_cpu(job->cpu_owner, std::move(encrypt), std::move(frame_done)))
                break;
            ++prepared->next_frame;
        }
        // Counts finished frames, not submitted ones, so hashing does not start while a worker is
        // still writing to the buffer.
        if (prepared->frames_done == layout->frame_count) {
            prepared->stage = 4;
            upload->busy = false;
            prepare_upload(job, i, epoch);
            return;
        }
        // Only frames that could not be submitted need the resource check. If all are submitted,
        // their callbacks carry on.
        if (prepared->next_frame < layout->frame_count)
            resource_check();
        return;
    }
    case 4: {
        auto hash = [prepared](const std::atomic_bool &stop) {
            // ok is still true from the read stage and must be cleared, or a stopped hash would
            // pass as finished.
            prepared->ok = false;
            if (stop.load())
                return;
            const std::int64_t start = cloud_relay_transport_detail::steady_now_ns();
            prepared->plaintext_data = nullptr;
            prepared->ciphertext_data = nullptr;
            prepared->frames.clear();
            (void)prepared->reservation->set_resident_bytes(quint64(prepared->ciphertext.size()));
            // The digest covers the sealed bytes as they will be sent, not the file's plaintext.
            prepared->sha512_hex = cloud_transfer::sha512_digest(prepared->ciphertext).toHex();
            prepared->hash_ms = cloud_performance_enabled() ? elapsed_ms_since(start) : 0;
            prepared->ok = prepared->sha512_hex.size() == 128 && !stop.load();
        };
        if (resources->submit_cpu(job->cpu_owner, std::move(hash), completion))
            prepared->stage = 5;
        else
            resource_check();
        return;
    }
    case 6:
        break;
    default:
        resource_check();
        return;
    }

    // Hand the results over to the record.
    upload->busy = false;
    upload->reservation = prepared->reservation;
    // Swapping hands over the buffer without copying the ciphertext.
    upload->ciphertext.swap(prepared->ciphertext);
    upload->buffers = prepared->buffers;
    prepared->handed_over = true;
    upload->sha512_hex = prepared->sha512_hex;
    upload->plaintext_bytes = qint64(p);
    upload->source_read_ms = prepared->source_read_ms;
    upload->encryption_ms = prepared->encryption_ms;
    upload->hash_ms = prepared->hash_ms;
    upload->preparation_ms = upload->source_read_ms + upload->encryption_ms + upload->hash_ms;
    upload->prepared = true;
    // The service already holds this payload, so only the digest was needed: the upload is marked
    // as sent and the buffer goes back to the pool.
    if (context.background_upload && upload->known_to_service) {
        upload->payload_uploaded = true;
        (void)upload->reservation->set_resident_bytes(0);
        upload->buffers->give_back(upload->ciphertext);
    }
    upload->preparation.reset();
    upload_segment(job, i, epoch);
}

} // namespace vorlen::native
