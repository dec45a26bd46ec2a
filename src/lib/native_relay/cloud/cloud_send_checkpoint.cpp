// Send checkpoints: the committed prefix folded into one save at a time, applied only once it
// is durable, and published only after the source was re-validated under the current control.

#include "native_relay/cloud/cloud_relay_transport.h"

#include "native_relay/cloud/cloud_relay_transport_p.h"

namespace vorlen::native {

using desktop::relay::RelayResumeMetadata;
using desktop::relay::RelayTransportEvent;
using desktop::relay::RelayTransportEventType;

namespace {

// Amount reserved when a save has no segment reservation to take over, and when a publication
// finds the job holding no memory.
constexpr std::uint64_t k_publication_bytes = 524288;

// Adds to a running total. A key not seen before reads as 0, so 40 and then 25 under one key leave
// 65.
void add_stage(QJsonObject &stages, const char *key, std::int64_t value)
{
    const QString name = QLatin1String(key);
    stages.insert(name, qint64(stages.value(name).toDouble() + double(value)));
}

} // namespace

// Walks the uploads from the committed mark, builds a SendCommit beside the job's own counters and
// queues its save. The counters move only in the completion, which calls back in here to pick up
// segments that were committed while the save ran.
void CloudRelayTransport::checkpoint_send(const std::shared_ptr<Job> &job)
{
    // A pending save turns further calls away, so two saves never start from the same mark.
    if (!job || job != job_ || job->storage_commit_pending || job->paused || job->cancelled
        || job->stopped || !job->control_current())
        return;
    if (job->source && job->source->read_lease() && !verify_send_source(job))
        return;
    const CloudTransferContext &context = job->context;
    auto commit = std::make_shared<Job::SendCommit>();
    commit->checkpoint = job->checkpoint;
    commit->next_committed_segment = job->committed_segments;
    commit->committed_bytes = job->committed_bytes;
    // The completion compares this with the job's epoch to tell whether sending was restarted
    // while the save was in flight.
    commit->commit_epoch = job->epoch;
    commit->save_clock.restart();
    // A background upload's completion advances staging_progress and leaves job->checkpoint as it
    // was, so the chain has to continue from the staged one. Starting from the job's checkpoint
    // would lose the links of earlier saves.
    if (context.background_upload && commit->checkpoint && job->staging_progress)
        commit->checkpoint->commitment_chain = job->staging_progress->commitment_chain;

    std::shared_ptr<TransferMemoryReservation> first_reservation;
    for (;;) {
        // Only an unbroken run counts. With the mark at 5 and segments 5, 6 and 8 committed, the
        // loop stops at 7 with two segments folded in, and 8 waits for a later save.
        const auto found = job->uploads.find(commit->next_committed_segment);
        if (found == job->uploads.end() || !found->second->committed)
            break;
        const Job::Upload &record = *found->second;
        if (commit->checkpoint) {
            // Each link takes in the previous chain value and the segment's own number, so this
            // must run in segment order and before next_committed_segment is incremented.
            const QString chain = cloud_checkpoint_next_commitment_digest(
                context.job_key, commit->checkpoint->commitment_chain, context.file_ordinal,
                commit->next_committed_segment, record.sha512_hex);
            if (chain.isEmpty()) {
                stop_send(job);
                job->fail(500, QStringLiteral("Cloud upload checkpoint integrity failed."));
                return;
            }
            commit->checkpoint->commitment_chain = chain;
        }
        // Timings are collected in the commit and reach the job only after a successful save, so
        // segments folded again after a failed one are not counted twice.
        if (job->performance.enabled()) {
            add_stage(commit->stages, "preparation_ms", record.preparation_ms);
            add_stage(commit->stages, "source_read_ms", record.source_read_ms);
            add_stage(commit->stages, "encryption_ms", record.encryption_ms);
            add_stage(commit->stages, "hash_ms", record.hash_ms);
            add_stage(commit->stages, "authorization_ms", record.authorization_ms);
            add_stage(commit->stages, "upload_ms", record.upload_ms);
            add_stage(commit->stages,
                      context.background_upload ? "staging_ms" : "confirmation_ms",
                      record.confirmation_ms);
            add_stage(commit->stages, "integrity_ms", record.integrity_ms);
            add_stage(commit->stages, "retries", record.retries);
            add_stage(commit->stages, "slot_wait_ms", record.slot_wait_ms);
            add_stage(commit->stages, "retry_wait_ms", record.retry_wait_ms);
        }
        // The first segment's reservation is carried through the save and on to publication.
        // Holding it here keeps it alive after the completion erases the upload record.
        if (!first_reservation)
            first_reservation = record.reservation;
        commit->committed_bytes += record.plaintext_bytes;
        ++commit->segments;
        ++commit->next_committed_segment;
    }
    // An empty file has no segment to trigger a save, yet its staging progress must be recorded
    // once. After that save staging_progress is set, so the completion's call back into this
    // method ends at the check below.
    const bool empty_staged_file = context.background_upload && !job->staging_progress
        && job->committed_bytes == 0 && context.logical_size == 0;
    if (commit->segments == 0 && !empty_staged_file)
        return;
    if (commit->checkpoint)
        commit->checkpoint->next_committed_segment = commit->next_committed_segment;
    if (commit->segments > 0 && first_reservation) {
        commit->reservation = first_reservation;
    } else {
        commit->reservation = context.resources->reserve_transfer_memory(
            job->storage_owner, k_publication_bytes, k_publication_bytes, 0);
        // Nothing has been marked pending yet, so a later call can simply build the commit again.
        if (!commit->reservation)
            return;
    }
    commit->progress.identity = job->staging_identity();
    commit->progress.next_staged_segment = commit->next_committed_segment;
    if (commit->checkpoint)
        commit->progress.commitment_chain = commit->checkpoint->commitment_chain;

    job->pending_storage_commit = commit;
    job->storage_commit_pending = true;
    job->commit_epoch = job->epoch;

    Job::StorageWork item;
    item.commit = commit;
    const bool background = context.background_upload;
    // The callbacks are copied so that the work uses neither the job nor this transport, only the
    // commit it shares with the completion.
    auto save_progress = context.save_staging_progress;
    auto save_checkpoint = checkpoint_progress_;
    item.work = [commit, background, save_progress, save_checkpoint](const std::atomic<bool> &) {
        if (background) {
            if (!save_progress)
                throw std::runtime_error("no staging progress writer");
            QString error;
            commit->saved = save_progress(commit->progress, &error);
        } else if (commit->checkpoint) {
            if (!save_checkpoint)
                throw std::runtime_error("no checkpoint writer");
            commit->saved = save_checkpoint(*commit->checkpoint);
        } else {
            // With no checkpoint to write there is nothing that can fail, and the committed mark
            // still has to advance.
            commit->saved = true;
        }
    };
    // The item is queued inside the job, so a strong pointer here would make the job keep itself
    // alive.
    std::weak_ptr<Job> weak = job;
    item.done = [this, weak, commit](std::exception_ptr error) {
        const std::shared_ptr<Job> held = weak.lock();
        if (!held || held != job_)
            return;
        // Cleared before anything else, because the checkpoint_send call further down would
        // otherwise return at its pending check.
        held->storage_commit_pending = false;
        held->pending_storage_commit.reset();
        const bool success = !error && commit->saved.load();
        // A successful save is applied even if the job was paused, cancelled or moved to another
        // epoch meanwhile, since the progress is already stored.
        if (success) {
            if (held->context.background_upload)
                held->staging_progress = commit->progress;
            else
                held->checkpoint = commit->checkpoint;
            held->committed_segments = commit->next_committed_segment;
            held->committed_bytes = commit->committed_bytes;
            // The epoch changed during the save, so sending continues from the new mark. If the
            // save covered segments up to 6, next_segment becomes 7.
            if (held->epoch != commit->commit_epoch)
                held->next_segment = commit->next_committed_segment;
            for (auto it = commit->stages.begin(); it != commit->stages.end(); ++it)
                held->add_performance_stage(it.key().toUtf8().constData(), it.value().toDouble());
            // Records below the mark are finished with. Those beyond it stay, including committed
            // ones still waiting behind a gap.
            for (auto it = held->uploads.begin(); it != held->uploads.end();) {
                if (it->first < commit->next_committed_segment)
                    it = held->uploads.erase(it);
                else
                    ++it;
            }
            held->add_performance_stage("checkpoint_ms", double(commit->save_clock.elapsed()));
            held->add_performance_stage("checkpoint_saves", 1);
            held->add_performance_stage("checkpoint_segments", double(commit->segments));
            held->checkpoint_unpublished = true;
            held->memory = commit->reservation;
            // A new number no longer equals validated_sequence, so this save needs its own source
            // check before it is published.
            ++held->checkpoint_sequence;
        }
        if (held->cancelled || held->stopped) {
            held->stop_worker();
            return;
        }
        if (held->paused || !held->control_current())
            return;
        // A failed save from an earlier epoch is not fatal: the unchanged mark is folded again
        // under the current one. Only a failure within the same epoch ends the job.
        if (success || held->epoch != commit->commit_epoch) {
            checkpoint_send(held);
            pump_send(held);
            return;
        }
        stop_send(held);
        held->fail(500, QStringLiteral("Could not durably save cloud upload progress."));
    };
    job->storage_work.push_back(std::move(item));
    pump_send_storage(job);
}

// Works in two passes. The first submits a source check and returns false; once that has
// succeeded, a later call finds the sequence and control generation matching, emits the events and
// returns true. It also returns true when nothing is waiting to be published.
bool CloudRelayTransport::publish_send_checkpoint(const std::shared_ptr<Job> &job)
{
    if (!job->checkpoint_unpublished)
        return true;
    if (job->paused || job->cancelled || job->stopped || !job->control_current())
        return false;
    const CloudTransferContext &context = job->context;
    if (!job->memory) {
        job->memory = context.resources->reserve_transfer_memory(
            job->storage_owner, k_publication_bytes, k_publication_bytes, 0);
        if (!job->memory)
            return false;
    }
    const std::uint64_t sequence = job->checkpoint_sequence;
    // Both values must match. A check made for save 4 under generation 2 does not cover save 5,
    // nor save 4 once the generation is 3.
    if (sequence == job->validated_sequence
        && job->transfer->control_generation() == job->validated_control_generation) {
        if (context.background_upload) {
            RelayTransportEvent stored;
            stored.type = RelayTransportEventType::upload_stored;
            stored.bytes = job->committed_bytes;
            job->event(stored);
        } else if (job->checkpoint) {
            RelayResumeMetadata metadata;
            metadata.transfer_id = context.transfer_id;
            metadata.staked_offset = job->committed_bytes;
            metadata.resume_eligible = true;
            metadata.partial_path = job->checkpoint->partial_path;
            RelayTransportEvent update;
            update.type = RelayTransportEventType::resume_metadata_updated;
            update.resume_metadata = metadata;
            job->event(update);
            RelayTransportEvent progress;
            progress.type = RelayTransportEventType::progress;
            progress.bytes = job->committed_bytes;
            job->event(progress);
        }
        // Event handlers may have changed the job's state. Returning here leaves
        // checkpoint_unpublished set, so the save remains to be published under the next control.
        if (!job->control_current())
            return false;
        // If a newer save landed during the events, the flag and the memory now belong to it and
        // must stay.
        if (job->checkpoint_sequence == sequence) {
            job->checkpoint_unpublished = false;
            job->memory.reset();
        }
        return true;
    }
    if (job->publication)
        return false;

    auto validation = std::make_shared<Job::SendValidation>();
    // The task's state holds its own reference to the memory and records what it was started for,
    // which the completion compares with the job.
    validation->reservation = job->memory;
    validation->sequence = sequence;
    validation->control_generation = job->transfer->control_generation();
    validation->epoch = job->epoch;
    const QString path = job->source_path;
    const RelaySourceIdentity identity = job->source_identity;
    auto lease = job->source ? job->source->read_lease() : nullptr;
    auto work = [validation, path, identity, lease](const std::atomic_bool &stop) {
        if (stop.load())
            return;
        // The check opens a separate source from copied values, so the job's own source object is
        // not used by the task.
        LocalRelaySource fresh(path, identity, lease);
        QString error;
        validation->valid = fresh.open(&error) && fresh.verify_identity(identity, &error);
        fresh.close();
    };
    std::weak_ptr<Job> weak = job;
    auto done = [this, weak, validation](std::exception_ptr error) {
        const std::shared_ptr<Job> held = weak.lock();
        if (!held || held != job_ || held->publication != validation)
            return;
        // Released before the staleness test, so that even a discarded result leaves room for
        // another check to be submitted.
        held->publication.reset();
        // A result for another epoch, control generation or save says nothing about the present
        // state, so it is dropped without failing the job.
        if (held->paused || held->cancelled || held->stopped || !held->control_current()
            || held->epoch != validation->epoch
            || held->transfer->control_generation() != validation->control_generation
            || held->checkpoint_sequence != validation->sequence)
            return;
        // An exception means the check could not be completed; a check that ran and found the
        // source invalid takes the separate path below.
        if (error) {
            stop_send(held);
            held->fail(500,
                       QStringLiteral("Could not validate the cloud upload source. Retry the transfer."));
            return;
        }
        if (!validation->valid.load()) {
            fail_send_source(held);
            return;
        }
        // Only the validated pair is recorded here. The events are left to the next
        // publish_send_checkpoint call, which compares it again.
        held->validated_sequence = validation->sequence;
        held->validated_control_generation = validation->control_generation;
        pump_send(held);
    };
    // Set only when the submission is accepted, so a refused one can be tried again by the next
    // call. The completion ignores its result unless it finds this value in place.
    if (context.resources->submit_io(job->cpu_owner, std::move(work), std::move(done)))
        job->publication = validation;
    return false;
}

} // namespace vorlen::native
