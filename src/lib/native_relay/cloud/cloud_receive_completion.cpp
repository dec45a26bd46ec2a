/*
 * Ends a cloud receive: saves progress as checkpoints, publishes them, and puts the finished file
 * in its place. Progress passes through three steps: segments become durable, a save covering them
 * runs on the storage pool, and its completion on the transport moves the job's committed position
 * and offers the checkpoint to the publisher. When the pump finds the whole file committed,
 * finishing runs as a poll over several pump passes. The first passes wait for quiet, one asks the
 * file session to close with the placing action, and later ones read the result and report it.
 * Callbacks may pause, end or destroy the job, so its state is checked again after them.
 */
#include "native_relay/cloud/cloud_receive_completion.h"

#include "desktop_client/relay/relay_file_placement.h"
#include "desktop_client/transfers/desktop_upload_source.h"
#include "native_relay/cloud/cloud_receive_state.h"
#include "native_relay/cloud/cloud_relay_transport.h"
#include "native_relay/cloud/cloud_relay_transport_p.h"
#include "native_relay/files/relay_file_sync.h"
#include "native_relay/governor/transfer_resources.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <atomic>

namespace vorlen::native {

using desktop::relay::RelayTransportEvent;
using desktop::relay::RelayTransportEventType;

namespace {

// Returns false so a failing step can report and leave in one statement; a null `error` drops the
// message.
bool refuse(QString *error, const char *message)
{
    if (error != nullptr)
        *error = QString::fromLatin1(message);
    return false;
}

} // namespace

// An empty identity is refused before anything is opened, so a file whose identity lookup comes
// back empty can never count as a match.
bool cloud_path_names_open_destination(const QString &path, const QString &identity)
{
    if (identity.isEmpty() || QFileInfo(path).isSymLink())
        return false;
    QFile file;
    if (!desktop::relay::relay_open_regular_file_no_follow(
            &file, path, desktop::relay::RelayNoFollowFileOpenMode::OpenExistingReadOnly))
        return false;
    QString error;
    return desktop::desktop_open_file_stable_identity(file, &error) == identity;
}

// The placement moves into the returned closure, so the action needs nothing from the job when it
// runs later. The first failing step ends it, and the lower-level text in `ignored` is replaced by
// a fixed message.
TransferFileSession::FinalOperation cloud_receive_close_action(CloudReceivePlacement placement)
{
    return [placement = std::move(placement)](TransferFileIo &io, QString *error) {
        QString ignored;
        // Two separate questions: whether the path still leads to the open file, and whether the
        // open file is the one recorded when the download opened it.
        if (!io.matches_path(&ignored) || io.identity() != placement.opened_identity)
            return refuse(error, "Cloud download staging file changed.");
        const auto size = io.size(&ignored);
        // The length must be equal, not just sufficient: for a logical size of 1000, both 999 and
        // 1001 bytes are refused.
        if (!size || *size != placement.logical_size)
            return refuse(error, "Cloud download length is incomplete.");
        if (!io.close(&ignored))
            return refuse(error, "Could not close the cloud download.");
        // An output that is already complete skips the rename but still goes through both folder
        // syncs and the final identity check.
        if (!placement.output_complete) {
            // Never replaces: an entry that appeared at the output keeps it, and we keep ours.
            const auto renamed = desktop::relay::relay_atomic_no_replace_rename(
                placement.partial_path, placement.output_path);
            if (renamed.status != desktop::relay::RelayAtomicRenameStatus::Completed)
                return refuse(error, "Could not safely place the cloud download.");
        }
        // A rename can change two folders, the one losing the entry and the one gaining it, so
        // both are synced. A failure from here on is reported even though the file may already
        // stand at the output path.
        if (!desktop::relay::detail::relay_sync_parent_directory(placement.partial_path)
            || !desktop::relay::detail::relay_sync_parent_directory(placement.output_path))
            return refuse(error, "Could not durably place the cloud download.");
        if (placement.placed)
            placement.placed();
        // The session's handle is closed by now, so this opens the output afresh by its path and
        // compares identities.
        if (!cloud_path_names_open_destination(placement.output_path, placement.opened_identity))
            return refuse(error, "Cloud completed download output changed.");
        return true;
    };
}

// Checkpoints of a receiving job and its end.

namespace {

// Reads the identity as two decimal numbers around one colon: "2049:131" gives device 2049 and
// inode 131, while "2049", "a:131" and "2049:131:7" remove nothing. Both numbers go to the removal
// so that it can tell our file from another at the same path. The outcome is ignored, since the
// caller is already failing.
void remove_unbound_partial(const CloudReceiveState &rx)
{
    const QString &identity = rx.opened_identity;
    bool device_ok = false;
    bool inode_ok = false;
    const quint64 device = identity.section(QLatin1Char(':'), 0, 0).toULongLong(&device_ok);
    const quint64 inode = identity.section(QLatin1Char(':'), 1, 1).toULongLong(&inode_ok);
    if (device_ok && inode_ok && identity.count(QLatin1Char(':')) == 1 && !rx.partial_path.isEmpty())
        (void)desktop::relay::relay_remove_regular_file_no_follow(rx.partial_path, qint64(device),
                                                                  qint64(inode));
}

} // namespace

// Runs on a pump pass and does two things: it freezes the durable position into a save when none
// is pending, then submits a save that is in state 2. Submission moves it to state 3, so further
// passes leave it alone until its completion clears it.
void CloudRelayTransport::save_receive_checkpoint(const std::shared_ptr<Job> &job)
{
    CloudReceiveState &rx = *job->rx;
    // With 3 segments committed and 5 durable, the save covers segments 3 and 4, last_segment is
    // 4, and its completion sets committed_segments to 5.
    if (!rx.save && rx.durable.segments > job->committed_segments) {
        auto save = std::make_shared<CloudReceiveSave>();
        save->last_segment = rx.durable.segments - 1;
        save->bytes = rx.durable.bytes;
        save->cursor = rx.durable.cursor;
        save->checkpoint = rx.durable.checkpoint;
        // Leaving at the first index past the durable position relies on the downloads being
        // ordered by index.
        for (const auto &[index, record] : rx.downloads) {
            if (index >= rx.durable.segments)
                break;
            // A segment below the durable position must be both written and prepared; anything
            // else means the bookkeeping contradicts itself, so no checkpoint is made from it.
            if (!record->durable || !record->prepared) {
                job->fail(500, QStringLiteral("Cloud download durable progress is invalid."));
                return;
            }
            save->prepared_list.push_back(record->prepared);
        }
        rx.save = std::move(save);
    }
    if (!rx.save || rx.save->state != 2)
        return;
    const std::shared_ptr<CloudReceiveSave> save = rx.save;
    struct Result
    {
        std::atomic_bool ok{false};
        qint64 elapsed_ms = 0;
    };
    // Shared by the storage task and its completion. The task gets copies of the saver and
    // checkpoint and never touches the job or the transport, which may be gone when it runs.
    auto result = std::make_shared<Result>();
    const auto saver = checkpoint_progress_;
    const std::optional<CloudCheckpoint> checkpoint = save->checkpoint;
    const std::weak_ptr<Job> weak = job;
    const QPointer<CloudRelayTransport> self = this;
    const bool accepted = job->context.resources->submit_checkpoint(
        job->storage_owner,
        [result, saver, checkpoint](const std::atomic_bool &) {
            QElapsedTimer timer;
            if (cloud_performance_enabled())
                timer.start();
            // With no checkpoint to store or no saver installed, the save counts as successful.
            result->ok = !checkpoint || !saver || saver(*checkpoint);
            result->elapsed_ms = timer.isValid() ? timer.elapsed() : 0;
        },
        [self, weak, save, result](std::exception_ptr error) {
            // A pause is deliberately not among these conditions: a save already submitted may
            // land while the job is paused and still moves the committed position. A save that was
            // replaced or dropped in the meantime is ignored.
            const auto job = weak.lock();
            if (!self || !job || job != self->job_ || !job->rx || job->cancelled || job->stopped
                || job->rx->save != save)
                return;
            CloudReceiveState &rx = *job->rx;
            job->add_performance_stage("checkpoint_ms", double(result->elapsed_ms));
            job->add_performance_stage("checkpoint_saves", 1);
            rx.save.reset();
            if (error || !result->ok) {
                // Puts the first save back to its starting stage, so that a paused job whose
                // failure is not reported here can make it again after resuming.
                if (save->initial) {
                    rx.stage = CloudReceiveStage::initial_checkpoint;
                    rx.initial_save_pending = false;
                }
                if (!job->paused && job->control_current()) {
                    // No checkpoint names the partial this attempt made, so a retry would refuse
                    // it as a stranger's: it goes now, while it is still the file we created.
                    if (save->initial && !rx.restoring && !rx.partial_bound)
                        remove_unbound_partial(rx);
                    job->fail(500, save->initial
                                       ? QStringLiteral("Could not durably save cloud download destination.")
                                       : QStringLiteral("Could not durably save cloud download progress."));
                } else {
                    self->queue_receive(job);
                }
                return;
            }
            job->checkpoint = save->checkpoint;
            if (save->initial) {
                rx.initial_save_pending = false;
                rx.partial_bound = true;
                // The first checkpoint binds the partial file, and durable progress starts level
                // with the committed position.
                rx.durable = {job->committed_segments, job->committed_bytes, job->committed_cursor,
                              job->checkpoint};
                rx.stage = CloudReceiveStage::receiving;
            } else {
                job->committed_bytes = save->bytes;
                job->committed_segments = save->last_segment + 1;
                job->committed_cursor = save->cursor;
                // A pause sets next_segment back to the committed position, and a save landing
                // afterwards can pass it: with next_segment at 3 and 5 segments now committed,
                // fetching must go on from 5.
                job->next_segment = std::max(job->next_segment, job->committed_segments);
                std::erase_if(rx.inventory.items, [&](const auto &entry) {
                    return entry.first < job->committed_segments;
                });
                // The inventory has to be read again from an earlier cursor. The new generation
                // tells inventory_finished that a page still in flight was asked for before the
                // rewind.
                if (rx.inventory.rewind) {
                    rx.inventory_after = std::min(rx.inventory_after, *rx.inventory.rewind);
                    rx.inventory.rewind.reset();
                    ++rx.inventory_generation;
                }
                std::erase_if(rx.downloads, [&](const auto &entry) {
                    return entry.first < job->committed_segments;
                });
            }
            rx.publish_pending = job->checkpoint && self->checkpoint_publisher_;
            // Lets publish_receive_checkpoint notice a newer checkpoint that arrived while its
            // callback was running.
            ++rx.publish_sequence;
            self->publish_receive_checkpoint(job);
            // The publisher is outside code and may have destroyed the transport or ended the job.
            if (!self || job != self->job_ || job->cancelled || job->stopped)
                return;
            if (!save->initial && !job->paused && job->control_current()) {
                RelayTransportEvent progress;
                progress.type = RelayTransportEventType::progress;
                progress.bytes = job->committed_bytes;
                job->event(progress);
            }
            self->queue_receive(job);
        });
    // A refused submission leaves the save in state 2 for a later pass, unless the storage owner
    // has stopped or the resources are closed, when waiting could not help.
    if (accepted) {
        if (save->initial)
            rx.initial_save_pending = true;
        save->state = 3;
    } else if (job->storage_owner->stopped() || job->context.resources->snapshot().closed) {
        job->fail(500, QStringLiteral("Cloud download progress storage is unavailable."));
    }
}

// True means the caller may go on, also when there was nothing to publish. After a refusal
// publish_pending stays set, so the next call, from finish_receive or a resume, offers the
// checkpoint again.
bool CloudRelayTransport::publish_receive_checkpoint(const std::shared_ptr<Job> &job)
{
    CloudReceiveState &rx = *job->rx;
    if (!rx.publish_pending || !job->checkpoint || !checkpoint_publisher_)
        return true;
    if (job->paused || !job->control_current())
        return false;
    const quint64 sequence = rx.publish_sequence;
    const QPointer<CloudRelayTransport> self = this;
    const bool published = checkpoint_publisher_(*job->checkpoint);
    if (!self || job != job_ || !published)
        return false;
    // If the sequence moved during the callback, the flag belongs to a newer checkpoint and must
    // stay set.
    if (rx.publish_sequence == sequence)
        rx.publish_pending = false;
    if (job->paused || job->cancelled || job->stopped)
        return false;
    return job->control_current();
}

void CloudRelayTransport::finish_receive(const std::shared_ptr<Job> &job)
{
    if (!publish_receive_checkpoint(job))
        return;
    CloudReceiveState &rx = *job->rx;
    const auto &lifetime = rx.lifetime;
    const auto idle = [](const std::shared_ptr<TransferResourceOwner> &owner) {
        return !owner || owner->idle();
    };
    const auto later = [this, job]() {
        // Nothing signals a quiet pool or a settled file: look again shortly.
        QTimer::singleShot(10, this, [this, job]() { queue_receive(job); });
    };
    // Reached on passes after the close was requested. The result is read once both pools are idle
    // and the file session has settled.
    if (rx.stage == CloudReceiveStage::closing) {
        if (!idle(lifetime->cpu_owner) || !idle(lifetime->storage_owner)
            || !lifetime->file_session->idle() || !lifetime->file_session->settled())
            return later();
        const auto closed = lifetime->file_session->close_result();
        if (!closed || !closed->ok) {
            job->fail(400, closed && !closed->error.isEmpty()
                               ? closed->error
                               : QStringLiteral("Could not close the cloud download."));
            return;
        }
        // Set before stop_receiving, which then takes its path for an ended receive and keeps the
        // lifetime until it is quiet. The event goes last, when nothing here needs the job any
        // more.
        job->stopped = true;
        stop_receiving(*job);
        job->stop_worker();
        RelayTransportEvent completed;
        completed.type = RelayTransportEventType::completed;
        completed.bytes = job->context.logical_size;
        completed.local_path = rx.output_path;
        job->event(completed);
        return;
    }
    // A pending save or write still needs the file, so the close waits for them too.
    if (!idle(lifetime->cpu_owner) || !idle(lifetime->storage_owner)
        || !lifetime->file_session->idle() || rx.save || rx.durable_write)
        return later();
    QString refusal;
    const bool guarded = !rx.destination_guard || rx.destination_guard(&refusal);
    // The guard may have paused or ended the job; its answer then no longer matters and a refusal
    // is not reported.
    if (job != job_ || job->paused || job->cancelled || job->stopped || !job->control_current())
        return;
    if (!guarded) {
        job->fail(400, refusal.isEmpty() ? QStringLiteral("Could not safely place the cloud download.")
                                         : refusal);
        return;
    }
    // From here each pass takes the closing branch above, so the close is requested once.
    rx.stage = CloudReceiveStage::closing;
    CloudReceivePlacement placement{rx.partial_path, rx.output_path, rx.opened_identity,
                                    job->context.logical_size, rx.output_complete,
                                    [] { cloud_relay_transport_detail::test_point("cloud.receive.placed"); }};
    if (!lifetime->file_session->request_close(cloud_receive_close_action(std::move(placement)))) {
        job->fail(500, QStringLiteral("Cloud download storage is unavailable."));
        return;
    }
    later();
}

} // namespace vorlen::native
