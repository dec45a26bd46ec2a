/*
 * Verifies a received file by hashing it and moves it into place through a staged copy, both in
 * short steps driven by timers on the transport's thread. Each step is a pump call; unfinished
 * work schedules the next one, and finished work leads back to completion or to opening the
 * download again. Generation counters in the context make queued timers ignore work that was
 * stopped or replaced. Stopped work isn't destroyed at once: hashes move to a retirement list and
 * copies stay in the context, pumped until they have wound down.
 */
#include "native_relay/transport/relay_transport.h"

#include "core/desktop_diagnostics.h"
#include "core/logger.h"
#include "desktop_client/relay/relay_file_placement.h"
#include "desktop_client/relay/relay_transfer.h"

#include <QFileInfo>
#include <QWebSocket>

namespace vorlen::desktop::relay {

namespace {

// Lets log lines tell transfers and stage files apart without printing their ids or names.
QString commit_fp(const QString &text)
{
    return diagnostic_fingerprint(text, 12);
}

} // namespace

void QWebSocketRelayTransport::schedule_shared_download_commit_digest(
    const Download &context, const QUrl &url, bool resume)
{
    if (!context || context->finished || context->commit_digest_scheduled || !context->commit_digest)
        return;
    if (!context->shared_commit_hash) {
        if (context->receive_cpu) {
            // Records still waiting in the receive stage have to be handled before the file is
            // hashed, so this only keeps that stage pumping. Once the count is zero the stage is
            // stopped. A socket close that was held back for the drain is then handled in place of
            // the hash.
            if (context->receive_cpu->record_count() > 0) {
                schedule_receive_cpu_pump(context, false);
                return;
            }
            const bool close_pending = context->close_pending_drain;
            stop_receive_cpu(context);
            if (close_pending) {
                handle_download_socket_closed(context);
                return;
            }
        }
        const QString path = context->committed_recovery ? context->request.output_path
                                                         : ensure_download_partial_path(context);
        // The hash keeps this callback and may outlive the call, so it holds a guarded pointer.
        // The answer is true when the transport is gone or background work isn't allowed.
        const QPointer<QWebSocketRelayTransport> guard(this);
        context->shared_commit_hash = std::make_unique<native::RelayReceiveCommitHash>(config.transfer_resources,
            path, context->file_size, [guard] { return !guard || !guard->background_work_allowed(); });
    }
    context->commit_digest_scheduled = true;
    // Both counters are captured by value. Stopping the hash changes the first and a control
    // change the second, and either makes this timer return without touching the hash.
    const quint64 n = context->commit_digest_generation;
    const quint64 g = context->transfer->control_generation();
    const QPointer<QWebSocketRelayTransport> self(this);
    QTimer::singleShot(background_work_allowed() ? 1 : 10, Qt::PreciseTimer, this, [self, context, url, resume, n, g] {
        if (!self || context->finished || context->commit_digest_generation != n || !context->shared_commit_hash
            || !self->download_control_is_current(context, g))
            return;
        BusyScope busy(self.data());
        context->commit_digest_scheduled = false;
        context->shared_commit_hash->pump();
        const bool finished = context->shared_commit_hash->finished();
        // Progress goes out at most once per 100 ms, except that the first and the finishing step
        // are reported regardless, so a short file still shows its end.
        if (self->config.report_receive_phase
            && (!context->phase_report_clock.isValid() || context->phase_report_clock.elapsed() >= 100 || finished)) {
            context->phase_report_clock.restart();
            self->config.report_receive_phase(context->transfer->id(), QStringLiteral("verifying"),
                context->shared_commit_hash->bytes_read(), context->file_size);
            // The report runs outside code, which may destroy the transport or stop this hash. The
            // conditions are therefore tested again before the hash is used.
            if (!self || !self->download_control_is_current(context, g) || context->commit_digest_generation != n
                || !context->shared_commit_hash)
                return;
        }
        if (!finished) {
            self->schedule_shared_download_commit_digest(context, url, resume);
            return;
        }
        const native::RelayReceiveHashReceipt receipt = context->shared_commit_hash->receipt();
        // In committed recovery the digest must also equal the one recorded for the commit.
        // commit_digest then has to adopt it for the same file identity, which ties the result to
        // the file that was read.
        const bool accepted = receipt.verified
            && (!context->committed_recovery || receipt.digest == context->commit_sha256)
            && context->commit_digest && context->commit_digest->adopt_verified_digest(receipt.identity, receipt.digest);
        if (!accepted) {
            self->fail_download(context, RelayErrorCategory::local_file_changed,
                QStringLiteral("The committed Zazuv file failed its content check."));
            return;
        }
        context->shared_commit_hash.reset();
        context->commit_digest_ready = true;
        // An empty URL means that no connection is needed and completion goes on locally.
        // Otherwise the download is opened with the verified digest in place.
        if (url.isEmpty()) {
            self->maybe_complete_download(context);
            return;
        }
        // Having all the bytes isn't enough: an encrypted download must also have passed at least
        // one frame, and in the fixed profile the index must equal the frame count, such as 5 for
        // a file of 5 frames.
        context->fully_received = context->link.encrypted && context->durable_offset == context->file_size
            && context->next_frame_index > 0
            && (context->link.resume_profile != QLatin1String(detail::kRelayFixedProfileName)
                || context->next_frame_index == detail::relay_fixed_frame_count(context->file_size));
        self->schedule_download_open(context, url, resume, 0, g, false);
    });
}

// Cancelling doesn't end the hash at once, so ownership moves to the retirement list, where it is
// pumped until it reports finished. The context is then free to start another hash.
void QWebSocketRelayTransport::stop_shared_download_commit_digest(const Download &context)
{
    context->commit_digest_scheduled = false;
    if (!context->shared_commit_hash)
        return;
    ++context->commit_digest_generation;
    context->shared_commit_hash->cancel();
    CommitHashRetirement retirement;
    retirement.transfer_id = context->transfer ? context->transfer->id() : QString();
    retirement.hash = std::move(context->shared_commit_hash);
    commit_hash_retirements.push_back(std::move(retirement));
    schedule_commit_hash_retirement();
}

void QWebSocketRelayTransport::discard_download_commit_digest(const Download &context)
{
    stop_shared_download_commit_digest(context);
    // The stop above raises the generation only if a hash exists. Raising it here as well makes
    // queued timers stale in either case.
    ++context->commit_digest_generation;
    context->commit_digest_ready = false;
    context->commit_digest_scheduled = false;
    context->commit_digest.reset();
}

// One timer serves the whole list. It schedules itself again after each round and stops when the
// list is empty; erasing an entry destroys its hash.
void QWebSocketRelayTransport::schedule_commit_hash_retirement()
{
    if (commit_hash_retirement_scheduled || commit_hash_retirements.empty())
        return;
    commit_hash_retirement_scheduled = true;
    QTimer::singleShot(1, Qt::PreciseTimer, this, [this] {
        commit_hash_retirement_scheduled = false;
        for (CommitHashRetirement &retirement : commit_hash_retirements) {
            if (retirement.hash && !retirement.hash->finished())
                retirement.hash->pump();
        }
        std::erase_if(commit_hash_retirements,
            [](const CommitHashRetirement &r) { return !r.hash || r.hash->finished(); });
        schedule_commit_hash_retirement();
    });
}

// Called repeatedly until the file is in place. True means the rename to the destination has been
// done; false means either that the copy still needs time or that the download was failed or its
// closed socket handled, so the caller just returns.
bool QWebSocketRelayTransport::advance_receive_staged_copy(
    const Download &context, const QString &source, const QString &destination)
{
    if (context->staged_copy_started)
        return true;
    if (!context->staged_copy) {
        // The receive stage is stopped before the source identity is taken, so that it can't alter
        // the partial file after the copy has recorded what it reads.
        if (context->receive_cpu) {
            const bool close_pending = context->close_pending_drain;
            stop_receive_cpu(context);
            if (close_pending) {
                handle_download_socket_closed(context);
                return false;
            }
        }
        const auto identity = native::relay_commit_file_identity(source);
        if (!identity || identity->size != context->file_size) {
            fail_download(context, RelayErrorCategory::local_file_changed,
                QStringLiteral("The Zazuv partial file changed before copying."));
            return false;
        }
        try {
            context->staged_copy = std::make_unique<native::RelayReceiveStagedCopy>(
                config.transfer_resources, this, source, destination, context->file_size, *identity);
        } catch (const std::exception &) {
            fail_download(context, RelayErrorCategory::local_file_changed,
                QStringLiteral("Could not move the downloaded file into place."));
            return false;
        }
        context->staged_copy_winding_down = false;
        context->copy_pump_scheduled = false;
        context->copy_cleanup_reported = false;
        // Makes timers left from an earlier copy in this context return without pumping the new
        // one.
        ++context->staged_copy_generation;
    }
    native::RelayReceiveStagedCopy &copy = *context->staged_copy;
    copy.pump();
    if (!copy.finished()) {
        schedule_receive_copy_pump(context);
        return false;
    }
    const native::RelayStagedCopyResult &result = copy.result();
    const auto source_now = native::relay_commit_file_identity(source);
    const auto staged_now = result.staged_path.isEmpty()
        ? std::optional<native::RelayCommitFileIdentity>()
        : native::relay_commit_file_identity(result.staged_path);
    // Both files are looked up again after the copy. The source must match what the copy read, and
    // the staged file what it wrote, or altered content could be promoted.
    const bool intact = result.error.isEmpty() && result.staged_identity && source_now
        && *source_now == result.source_identity && staged_now && *staged_now == *result.staged_identity;
    if (!intact) {
        fail_download(context, RelayErrorCategory::local_file_changed,
            result.error.isEmpty() ? QStringLiteral("The staged Zazuv file changed before promotion.") : result.error);
        return false;
    }
    // Tested before the rename because that step can't be taken back. The finished copy stays in
    // the context, so the next call repeats the identity checks and goes on from here without
    // copying again.
    QWebSocket *live = live_download_socket(*context);
    if (!live || live->state() != QAbstractSocket::ConnectedState) {
        // "dl_EOF" needs the socket: the promotion waits for the completion on a new one.
        context->completion_retry_pending = true;
        schedule_receive_finalization(context);
        return false;
    }
    if (!relay_atomic_replace_rename(result.staged_path, destination)) {
        fail_download(context, RelayErrorCategory::local_file_changed,
            QStringLiteral("Could not move the downloaded file into place."));
        return false;
    }
    // Set once the rename has succeeded: the first flag makes repeated calls return true, the
    // second leaves later pumps only the cleanup. The partial file is removed last, so a failure
    // further up still leaves it on disk.
    context->staged_copy_started = true;
    context->staged_copy_winding_down = true;
    copy.promoted();
    QFile::remove(source);
    schedule_receive_copy_pump(context);
    return true;
}

void QWebSocketRelayTransport::schedule_receive_copy_pump(const Download &context)
{
    if (!context->staged_copy || context->copy_pump_scheduled)
        return;
    context->copy_pump_scheduled = true;
    const quint64 generation = context->staged_copy_generation;
    const QPointer<QWebSocketRelayTransport> self(this);
    QTimer::singleShot(1, Qt::PreciseTimer, this, [self, context, generation] {
        if (!self || !context->staged_copy || context->staged_copy_generation != generation)
            return;
        BusyScope busy(self.data());
        context->copy_pump_scheduled = false;
        context->staged_copy->pump();
        // After promotion or cancellation the pump only waits for cleanup. If the download has
        // finished meanwhile, its context is released here, once the copy no longer needs it.
        if (context->staged_copy_winding_down) {
            if (context->staged_copy->cleanup_settled()) {
                self->report_receive_copy_cleanup(context);
                if (context->finished && context->transfer
                    && self->download_contexts.value(context->transfer->id()) == context)
                    self->finish_download_context(context);
            } else {
                self->schedule_receive_copy_pump(context);
            }
            return;
        }
        if (context->staged_copy->finished())
            self->maybe_complete_download(context);
        else
            self->schedule_receive_copy_pump(context);
    });
}

void QWebSocketRelayTransport::stop_receive_staged_copy(const Download &context)
{
    if (!context->staged_copy)
        return;
    // The queued timer becomes stale, and clearing the flag lets a new one be scheduled under the
    // new generation.
    ++context->staged_copy_generation;
    context->copy_pump_scheduled = false;
    // A promoted copy is already winding down and must not be cancelled; only its cleanup is left
    // to run.
    if (!context->staged_copy_winding_down) {
        context->staged_copy->cancel();
        context->staged_copy_winding_down = true;
    }
    if (!context->staged_copy->cleanup_settled())
        schedule_receive_copy_pump(context);
    report_receive_copy_cleanup(context);
}

// Warns at most once per copy, and only when the cleanup has settled with an error. Before that it
// returns quietly, so both the pump and the stop path can call it.
void QWebSocketRelayTransport::report_receive_copy_cleanup(const Download &context)
{
    if (!context->staged_copy || context->copy_cleanup_reported || !context->staged_copy->cleanup_settled())
        return;
    const QString error = context->staged_copy->cleanup_error();
    if (error.isEmpty())
        return;
    context->copy_cleanup_reported = true;
    const auto identity = context->staged_copy->cleanup_identity();
    VF_LOG_WARNING("desktop_relay staged_copy_cleanup_failed transfer_fp={} stage_file_fp={} device={} inode={} error={}",
        commit_fp(context->transfer ? context->transfer->id() : QString()),
        commit_fp(QFileInfo(context->staged_copy->cleanup_path()).fileName()), identity ? identity->device : 0,
        identity ? identity->inode : 0, diagnostic_text(error));
}

} // namespace vorlen::desktop::relay
