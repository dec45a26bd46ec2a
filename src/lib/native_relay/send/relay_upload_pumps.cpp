/*
 * Feeds a selected file to an upload's web socket in short passes, as plain pieces or sealed
 * frames, and accounts for what has left the socket. pump_file_bytes picks the path; the pumps
 * here spend send credit, pass bytes to send_upload_bytes and stop while the socket queue is too
 * long. update_drained_upload_progress turns an emptied queue into a progress event and schedules
 * the next pass, and a watchdog aborts the socket when progress stalls. They share one
 * UploadContext, whose staked_offset counts file bytes given to the socket, not bytes the server
 * confirmed. ensure_upload_source_open has to succeed first, since without a source the pump
 * returns at once.
 */
#include "native_relay/transport/relay_transport.h"

#include "client_side_crypto/ws_relay_encryption.h"
#include "core/desktop_diagnostics.h"
#include "core/fmt_qt.h"
#include "desktop_client/relay/relay_transfer.h"
#include "desktop_client/transfers/desktop_upload_source.h"
#include "native_relay/send/local_relay_source.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QSslSocket>
#include <QWebSocket>

#include <algorithm>
#include <chrono>

namespace vorlen::desktop::relay {

namespace {

using namespace detail;

// The log lines below carry this fingerprint in place of the plain transfer id.
QString pumps_fp(const QString &text)
{
    return diagnostic_fingerprint(text, 12);
}

bool transferring(const QWebSocketRelayTransport::UploadContext &context)
{
    return context.transfer->snapshot().state == RelayTransferState::transferring;
}

// Counts bytes already encrypted by TLS but not yet written out, which bytesToWrite leaves out on
// a QSslSocket. A connection without TLS has no such child and yields 0.
qint64 tls_bytes_to_write(QWebSocket *socket)
{
    if (!socket)
        return 0;
    const auto *tls = socket->findChild<QSslSocket *>();
    return tls ? tls->encryptedBytesToWrite() : 0;
}

// What the socket still holds: its own queue and that of its one TCP child.
qint64 socket_bytes_to_write(QWebSocket *socket)
{
    if (!socket)
        return 0;
    qint64 total = socket->bytesToWrite();
    const auto children = socket->findChildren<QAbstractSocket *>(Qt::FindDirectChildrenOnly);
    for (const QAbstractSocket *child : children)
        total += child->bytesToWrite();
    return total;
}

// Uses the steady clock, so a change of the system time cannot make payload timings jump or run
// backwards.
std::int64_t pumps_steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// The offset alone is not enough with encryption: an empty file has 0 >= 0 before its frame is
// sent, so the flag for the last frame must be set as well.
bool QWebSocketRelayTransport::source_fully_handed_over(const UploadContext &context) const
{
    if (!context.source || context.request.files.isEmpty())
        return false;
    if (context.staked_offset < context.source->size())
        return false;
    return !context.request.use_client_encryption || context.all_frames_checkpointed;
}

void QWebSocketRelayTransport::pump_file_bytes(const Context &context)
{
    if (!context || !context->socket || !context->source || context->stopped
        || !transferring(*context))
        return;
    // The shared path branches off before the background check, so pump_shared_file_bytes is
    // entered whatever that check would say.
    if (config.transfer_resources) {
        pump_shared_file_bytes(context);
        return;
    }
    if (!background_work_allowed()) {
        schedule_upload_pump(context);
        return;
    }
    if (context->request.use_client_encryption)
        pump_encrypted_file_bytes(context);
    else
        pump_plain_file_bytes(context);
}

// Keeps at most one pass waiting per context, however often it is called. While background work is
// held back it looks again every 10 ms; otherwise the pass runs after 1 ms with shared resources,
// or as soon as the event loop is free.
void QWebSocketRelayTransport::schedule_upload_pump(const Context &context)
{
    if (!context || context->stopped || context->pump_scheduled)
        return;
    context->pump_scheduled = true;
    const int delay = !background_work_allowed() ? 10 : (config.transfer_resources ? 1 : 0);
    QTimer::singleShot(delay, this, [this, context] {
        // Cleared before the pump runs, because the pump may schedule again and would be turned
        // away by a flag still set.
        context->pump_scheduled = false;
        if (background_work_allowed())
            pump_file_bytes(context);
        else
            schedule_upload_pump(context);
    });
}

// Queue counters go up before the socket call, so that they already cover these bytes if the
// socket reports writes during it. pump_running holds off the drain accounting for that time,
// because the caller moves staked_offset only after this returns.
bool QWebSocketRelayTransport::send_upload_bytes(const Context &context, const QByteArray &bytes)
{
    const std::int64_t now = pumps_steady_ns();
    note_payload_started(*context, now);
    context->payload_timing.pending_wire_bytes += std::uint64_t(bytes.size());
    context->socket_queued_bytes += bytes.size();
    context->pump_running = true;
    const qint64 sent = context->socket->sendBinaryMessage(bytes);
    context->pump_running = false;
    if (sent < 0) {
        fail_transfer(context, RelayErrorCategory::network_error,
            QStringLiteral("Could not send the selected file."));
        return false;
    }
    // Credit is charged in wire bytes and only once the socket took the message, so an encrypted
    // frame also pays for its overhead.
    context->send_credit_bytes -= bytes.size();
    return true;
}

// Sends from the source's current position, which must match staked_offset. Running out of credit
// ends the loop without scheduling a pass.
void QWebSocketRelayTransport::pump_plain_file_bytes(const Context &context)
{
    // At least 1, so a chunk size of 0 still moves the file forward instead of asking for empty
    // reads.
    const qint64 piece = std::max<qint64>(1, context->request.chunk_size);
    QElapsedTimer pass;
    pass.start();
    int pieces = 0;
    qint64 sent_bytes = 0;
    while (context->send_credit_bytes > 0 && context->source->position() < context->source->size()
        && !context->stopped) {
        // A pass ends at the piece limit, the byte limit or after more than 5 ms, so the event
        // loop can serve the socket and other transfers before the rest goes out.
        if (!background_work_allowed() || pieces >= k_relay_pump_pieces_per_pass
            || sent_bytes >= k_relay_pump_bytes_per_pass || pass.elapsed() > 5) {
            schedule_upload_pump(context);
            return;
        }
        // No pass is scheduled here; the drain that empties the queue does that. The test comes
        // before the read, so the queue can pass the limit by one piece.
        if (context->socket_queued_bytes > k_relay_socket_queue_limit)
            return;
        QString error;
        if (!context->source->verify_identity(context->source_identity, &error)) {
            fail_transfer(context, RelayErrorCategory::local_file_changed, error);
            return;
        }
        // With 100000 bytes of credit and a chunk size of 65536, the first read asks for 65536
        // bytes and the next for the remaining 34464.
        const QByteArray bytes = context->source->read(std::min(context->send_credit_bytes, piece), &error);
        // An empty read without an error is accepted only at the end of the file; anywhere else it
        // fails the transfer.
        if (bytes.isEmpty()) {
            if (error.isEmpty() && context->source->position() >= context->source->size())
                return;
            fail_transfer(context, RelayErrorCategory::local_file_changed,
                QStringLiteral("Could not read the selected file."));
            return;
        }
        // Checked again after the read: a file that changed meanwhile may have given mixed
        // content, and these bytes must not reach the socket.
        if (!context->source->verify_identity(context->source_identity, &error)) {
            fail_transfer(context, RelayErrorCategory::local_file_changed, error);
            return;
        }
        if (!send_upload_bytes(context, bytes))
            return;
        context->payload_timing.pending_plain_bytes += std::uint64_t(bytes.size());
        context->staked_offset += bytes.size();
        ++pieces;
        sent_bytes += bytes.size();
        update_drained_upload_progress(context);
        arm_upload_progress_watchdog(context);
    }
}

// Works by frame index instead of source position, so a resume can start at any frame. A frame
// comes from the replay ring if it is still there, otherwise it is read and sealed again.
void QWebSocketRelayTransport::pump_encrypted_file_bytes(const Context &context)
{
    quint64 limit = config.encrypted_replay_limit_bytes;
    // The configured limit can only make the ring smaller; 0 turns it off, and frames are then
    // sealed anew on each resend.
    limit = std::min(limit, k_relay_encrypted_replay_ring_bytes);
    const qint64 file_size = context->source->size();
    QElapsedTimer pass;
    pass.start();
    int frames = 0;
    qint64 sent_plain = 0;
    while (context->encrypted_resume_frame_index < context->encrypted_frame_count
        && !context->stopped) {
        if (!background_work_allowed() || frames >= k_relay_pump_pieces_per_pass
            || sent_plain >= k_relay_pump_bytes_per_pass || pass.elapsed() > 5) {
            schedule_upload_pump(context);
            return;
        }
        if (context->socket_queued_bytes > k_relay_socket_queue_limit)
            return;
        const qint64 f = context->encrypted_resume_frame_index;
        const qint64 offset = relay_fixed_frame_offset(file_size, f);
        const qint64 length = relay_fixed_frame_length(file_size, f);
        // The header stores the index in 32 bits, so 4294967295 is the last usable frame; the next
        // one would wrap to 0.
        if (offset < 0 || length < 0 || f > 4294967295LL) {
            fail_transfer(context, RelayErrorCategory::unsupported,
                QStringLiteral("Zazuv encryption chunk limit exceeded."));
            return;
        }
        QByteArray frame;
        const auto cached = std::find_if(context->replay_frames.begin(), context->replay_frames.end(),
            [f](const UploadContext::EncryptedReplayFrame &entry) { return entry.frame_index == f; });
        if (cached != context->replay_frames.end() && !cached->bytes.isEmpty()) {
            // A frame goes out whole or not at all, so credit must cover its full sealed size.
            if (context->send_credit_bytes < cached->bytes.size())
                return;
            frame = cached->bytes;
        } else {
            // Tested before reading and sealing, so that no work is spent on a frame that cannot
            // be sent yet.
            if (context->send_credit_bytes < length + qint64(crypto::kRelayFrameOverheadBytes))
                return;
            QString error;
            // The seek is needed for each frame, because frames sent from the ring do not move the
            // source position.
            if (!context->source->verify_identity(context->source_identity, &error)
                || !context->source->seek(offset, &error)) {
                fail_transfer(context, RelayErrorCategory::local_file_changed,
                    error.isEmpty() ? QStringLiteral("Could not resume reading the file.") : error);
                return;
            }
            // An empty frame skips the read and passes the size check below as 0 == 0, so it is
            // still sealed and sent. A short read fails the transfer, since the header states the
            // full length.
            const QByteArray plain = length > 0 ? context->source->read(length, &error) : QByteArray();
            if (plain.size() != length) {
                fail_transfer(context, RelayErrorCategory::local_file_changed,
                    error.isEmpty() ? QStringLiteral("Could not read the selected file.") : error);
                return;
            }
            if (!context->source->verify_identity(context->source_identity, &error)) {
                fail_transfer(context, RelayErrorCategory::local_file_changed,
                    error.isEmpty() ? QStringLiteral("Could not read the selected file.") : error);
                return;
            }
            crypto::VfHeader header;
            header.version = crypto::kRelayFrameVersion;
            // Only the last frame carries the final flag: with 3 frames that is index 2.
            header.flags = f + 1 == context->encrypted_frame_count ? crypto::kRelayFrameFinalFlag : 0;
            header.chunk_index = std::uint32_t(f);
            header.plaintext_length = std::uint32_t(length);
            frame.resize(length + qint64(crypto::kRelayFrameOverheadBytes));
            const auto *key = reinterpret_cast<const std::uint8_t *>(context->encryption_key.constData());
            if (!crypto::encrypt_relay_frame_into(
                    std::span<const std::uint8_t>(key, std::size_t(context->encryption_key.size())),
                    header,
                    std::span<const std::uint8_t>(
                        reinterpret_cast<const std::uint8_t *>(plain.constData()), std::size_t(plain.size())),
                    std::span<std::uint8_t>(reinterpret_cast<std::uint8_t *>(frame.data()),
                        std::size_t(frame.size())))) {
                fail_transfer(context, RelayErrorCategory::unknown,
                    QStringLiteral("Could not encrypt the selected file chunk."));
                return;
            }
            // The ring keeps the newest frames; a resume behind it reads and seals again.
            if (limit > 0 && quint64(frame.size()) <= limit) {
                // Drops an older entry for the same index, including one whose bytes are empty, so
                // that a lookup finds a single match.
                context->replay_frames.erase(
                    std::remove_if(context->replay_frames.begin(), context->replay_frames.end(),
                        [f](const UploadContext::EncryptedReplayFrame &e) { return e.frame_index == f; }),
                    context->replay_frames.end());
                // Summed afresh because the erase above may have removed entries without lowering
                // the total.
                context->replay_bytes = 0;
                for (const auto &entry : context->replay_frames)
                    context->replay_bytes += entry.bytes.size();
                context->replay_frames.push_back({ f, {}, frame });
                context->replay_bytes += frame.size();
                // Evicts from the oldest end. With a limit of 10 and entries of 4 and 4, adding 4
                // gives 12, so the first goes and 8 remain. The new frame survives, because alone
                // it fits the limit.
                while (quint64(context->replay_bytes) > limit) {
                    context->replay_bytes -= context->replay_frames.front().bytes.size();
                    context->replay_frames.pop_front();
                }
            }
        }
        if (!send_upload_bytes(context, frame))
            return;
        context->payload_timing.pending_plain_bytes += std::uint64_t(length);
        // Set from the frame's own place in the file rather than added up, so it is also right
        // after a resume at an earlier frame.
        context->staked_offset = offset + length;
        ++context->encrypted_resume_frame_index;
        // Means here that the last frame was given to the socket; it says nothing of the server
        // having it.
        if (context->encrypted_resume_frame_index == context->encrypted_frame_count)
            context->all_frames_checkpointed = true;
        ++frames;
        sent_plain += length;
        update_drained_upload_progress(context);
        arm_upload_progress_watchdog(context);
    }
}

// Acts only when the socket and TLS queues are both empty, and then counts everything queued as
// drained at once. A partly written queue changes nothing. The pump_running test keeps it from
// publishing an offset that the current send has not yet moved.
void QWebSocketRelayTransport::update_drained_upload_progress(const Context &context)
{
    if (!context || context->stopped || context->pump_running || !context->socket
        || context->socket->state() != QAbstractSocket::ConnectedState
        || context->socket_queued_bytes < 1 || socket_bytes_to_write(context->socket) > 0
        || tls_bytes_to_write(context->socket) > 0)
        return;
    context->drained_bytes += context->socket_queued_bytes;
    context->socket_queued_bytes = 0;
    // These packets can go now that the socket holds none of their bytes.
    context->shared_packets.clear();
    auto &timing = context->payload_timing;
    timing.last_ns = pumps_steady_ns();
    // The pending totals become the reported ones only here, so the timing covers bytes that left
    // the socket rather than bytes merely queued.
    timing.plain_bytes = timing.pending_plain_bytes;
    timing.wire_bytes = timing.pending_wire_bytes;
    if (context->source && context->staked_offset == context->source->size())
        report_payload_timing(timing, context->transfer->id(), QStringLiteral("send"), context->socket_attempt, true);
    // The watchdog compares this count to tell a slow transfer from a stalled one.
    ++context->progress_event_count;
    if (transferring(*context)) {
        RelayTransportEvent event;
        event.type = RelayTransportEventType::progress;
        // Progress is given as a file offset, so frame overhead never shows in it.
        event.bytes = context->staked_offset;
        context->transfer->apply_transport_event(event);
    }
    arm_upload_progress_watchdog(context);
    // Restarts a pump that stopped at the queue limit.
    schedule_upload_pump(context);
}

// timing.report runs even without a callback and decides whether there is something to pass on;
// the callback is optional.
void QWebSocketRelayTransport::report_payload_timing(native::RelayPayloadTiming &timing,
    const QString &transfer_id, const QString &direction, quint64 attempt, bool payload_complete) const
{
    if (timing.report(transfer_id, direction, attempt, payload_complete) && config.report_payload_timing)
        config.report_payload_timing(transfer_id, direction, attempt, payload_complete, timing);
}

// Restarts the countdown, so each piece sent and each drain gives the transfer a full new
// interval. The timer is created once and reused.
void QWebSocketRelayTransport::arm_upload_progress_watchdog(const Context &context)
{
    if (!context || !context->transfer || !context->socket || context->stopped)
        return;
    // All bytes are handed over and the queue is empty, so only the end of the exchange is
    // awaited. An empty plain file gets here at once, with 0 == 0. Without a progress timeout that
    // wait has no limit and the timer stops below.
    if (context->source && context->staked_offset == context->source->size()
        && context->socket_queued_bytes == 0
        && (!context->request.use_client_encryption || context->all_frames_checkpointed))
        context->pending_close_received = true;
    if (!transferring(*context)
        || (context->pending_close_received && config.progress_timeout_ms < 1)) {
        if (context->progress_watchdog)
            context->progress_watchdog->stop();
        return;
    }
    if (!context->progress_watchdog) {
        context->progress_watchdog = std::make_unique<QTimer>();
        context->progress_watchdog->setSingleShot(true);
        context->progress_watchdog->setTimerType(Qt::CoarseTimer);
    }
    // A progress timeout of 0 falls back to the socket open timeout, and a setting of 250 is
    // raised to 1000 ms.
    int timeout = int(config.progress_timeout_ms >= 1 ? config.progress_timeout_ms
                                                      : config.socket_open_timeout_ms);
    timeout = std::max(timeout, 1000);
    const qint32 generation = ++context->progress_watchdog_generation;
    QTimer *timer = context->progress_watchdog.get();
    timer->stop();
    // Without this, each arming would add another connection and one timeout would run the handler
    // several times.
    timer->disconnect(this);
    // The context owns the timer, so a strong pointer in its handler would form a cycle and keep
    // both alive.
    const std::weak_ptr<UploadContext> weak = context;
    const QPointer<QWebSocket> socket(context->socket);
    const qint64 events = context->progress_event_count;
    connect(timer, &QTimer::timeout, this, [this, weak, socket, generation, events, timeout] {
        on_upload_progress_timeout(weak, socket, generation, events, timeout);
    });
    timer->start(timeout);
}

// Ends a stalled upload by aborting its socket. A timeout from an older arming, a replaced socket
// or a stopped context is ignored.
void QWebSocketRelayTransport::on_upload_progress_timeout(const std::weak_ptr<UploadContext> &weak,
    const QPointer<QWebSocket> &socket, qint32 generation, qint64 events, int timeout_ms)
{
    const Context context = weak.lock();
    if (!context || context->stopped || !socket || context->socket != socket.data()
        || context->progress_watchdog_generation != generation)
        return;
    // Time during which sending was held back on this side does not count as a stall, so a new
    // interval starts.
    if (!background_work_allowed()) {
        arm_upload_progress_watchdog(context);
        return;
    }
    if (socket->state() != QAbstractSocket::ConnectedState || !transferring(*context)
        || (context->pending_close_received && config.progress_timeout_ms < 1))
        return;
    if (context->progress_event_count != events) {
        arm_upload_progress_watchdog(context);
        return;
    }
    const RelayTransferSnapshot snapshot = context->transfer->snapshot();
    // Without shared resources the figures keep their default values, so one log call serves both
    // cases.
    const native::TransferResourcesSnapshot figures = config.transfer_resources
        ? config.transfer_resources->snapshot()
        : native::TransferResourcesSnapshot();
    VF_LOG_WARNING("desktop_relay transfer_progress_timeout direction=send transfer_fp={} "
                   "server_transfer_fp={} state={} retry_count={} bytes_sent={} "
                   "payload_bytes_pending={} payload_bytes_drained={} plaintext_queue_bytes={} "
                   "tls_queue_bytes={} last_payload_write_elapsed_ms={} timeout_ms={} "
                   "upload_credits={} pump_scheduled={} source_present={} shared_resources={} "
                   "shared_send_present={} shared_send_stopping={} shared_send_funding_blocked={} "
                   "shared_send_pending_work={} memory_budget_bytes={} memory_reserved_bytes={} "
                   "memory_probe_valid={} memory_waiters={} queued_io={} running_io={} "
                   "queued_cpu={} running_cpu={} queued_checkpoint={} running_checkpoint={}",
        pumps_fp(context->transfer->id()), server_fp(*context),
        relay_transfer_state_to_string(snapshot.state), snapshot.retry_count,
        context->staked_offset, context->socket_queued_bytes, context->drained_bytes,
        socket_bytes_to_write(socket.data()), tls_bytes_to_write(socket.data()),
        context->last_progress.isValid() ? context->last_progress.elapsed() : qint64(-1), timeout_ms,
        context->send_credit_bytes, context->pump_scheduled, bool(context->source),
        bool(config.transfer_resources), bool(context->send_pipeline), context->shared_stop_requested,
        context->send_pipeline && context->send_pipeline->funding_blocked,
        context->send_pipeline && context->send_pipeline->pending_work(), figures.memory_budget_bytes,
        figures.managed_reserved_bytes, figures.admission_sample_valid, figures.memory_waiters,
        figures.queued_io, figures.running_io, figures.queued_cpu, figures.running_cpu,
        figures.queued_checkpoint, figures.running_checkpoint);
    // Drops what the socket still holds instead of waiting for a close handshake that a stalled
    // peer may never answer. The transfer itself is not failed here.
    socket->abort();
}

// Opens the source and proves that it is the expected file before any byte is read. An already
// open source is kept as it is.
bool QWebSocketRelayTransport::ensure_upload_source_open(const Context &context)
{
    if (!context || context->request.files.isEmpty())
        return false;
    if (context->source && context->source->is_open())
        return true;
    RelayFileSnapshot &file = context->request.files.first();
    // A restored upload is measured against the identity saved with it, not against the request's
    // entry. It is a copy, so the write to the request's file below cannot alter it.
    const RelayFileSnapshot identity_snapshot
        = context->restored ? context->restored_metadata.file : file;
    bool local = false;
    if (!file.source_id.isEmpty() && config.source_factory) {
        context->source = config.source_factory->make_source(file.source_id);
    } else {
        context->source = std::make_unique<native::LocalRelaySource>(file.local_path,
            file.source_id, identity_snapshot.source_identity_json, config.source_option);
        local = true;
    }
    if (!context->source) {
        fail_transfer(context, RelayErrorCategory::local_file_missing,
            relay_safe_error_message(RelayErrorCategory::local_file_missing));
        return false;
    }
    QString error;
    if (!context->source->open(&error)) {
        // Failures other than a lock or a change, such as an unreadable file, are also reported as
        // missing.
        RelayErrorCategory category = RelayErrorCategory::local_file_missing;
        if (context->source->failure() == native::RelaySourceFailure::Locked)
            category = RelayErrorCategory::local_file_in_use;
        else if (context->source->failure() == native::RelaySourceFailure::Changed)
            category = RelayErrorCategory::local_file_changed;
        fail_transfer(context, category, error.isEmpty() ? relay_safe_error_message(category) : error);
        return false;
    }
    // A restored upload without a saved identity is refused, because nothing could show that the
    // file is still the one whose first part was sent.
    if ((context->restored && identity_snapshot.source_identity_json.isEmpty())
        || !relay_source_matches_snapshot(*context->source, identity_snapshot)) {
        fail_transfer(context, RelayErrorCategory::local_file_changed,
            desktop_upload_source_changed_error_message(file.local_path));
        return false;
    }
    context->source_identity = context->source->identity();
    // The saved identity wins over the fresh one, so the pumps keep checking against the file the
    // upload began with.
    if (!identity_snapshot.source_identity_json.isEmpty())
        context->source_identity.source_identity_json = identity_snapshot.source_identity_json;
    file.source_identity_json = context->source_identity.source_identity_json;
    // The plain pump reads on from the source position, so a resume at 65536 must seek there or it
    // would send the start again.
    if (context->staked_offset > 0 && !context->source->seek(context->staked_offset, &error)) {
        fail_transfer(context, RelayErrorCategory::local_file_changed,
            QStringLiteral("Could not resume reading the file."));
        return false;
    }
    if (local) {
        auto *source = static_cast<native::LocalRelaySource *>(context->source.get());
        // The source keeps this callback and the context owns the source, so the callback may hold
        // the context only weakly.
        const std::weak_ptr<UploadContext> weak = context;
        QPointer<QWebSocketRelayTransport> self(this);
        source->notify_on_lease_break(this, [self, weak] {
            const Context c = weak.lock();
            // A break matters only for the context still registered under this transfer id. A
            // paused upload is left alone, since the pumps here verify the identity again before
            // they read more.
            if (!self || !c || c->stopped || self->upload_contexts.value(c->transfer->id()) != c
                || c->transfer->snapshot().state == RelayTransferState::paused)
                return;
            // Nothing is left to read, so a later change to the file cannot affect what was sent
            // and the upload goes on.
            if (self->source_fully_handed_over(*c)) {
                // Every byte was read under a verified identity before the lease broke.
                VF_LOG_WARNING("desktop_relay source_changed_after_delivery transfer_fp={}",
                    pumps_fp(c->transfer->id()));
                return;
            }
            self->fail_transfer(c, RelayErrorCategory::local_file_changed,
                relay_safe_error_message(RelayErrorCategory::local_file_changed));
        });
    }
    return true;
}

// Gives up the lease on a local file, either alone or by closing the source. Other sources, and
// local ones that hold no lease, stay untouched even when close_source is true.
void QWebSocketRelayTransport::release_upload_read_lease(const Context &context, bool close_source)
{
    if (!context)
        return;
    // A null source passes through the cast as null and ends at the check below.
    auto *local = dynamic_cast<native::LocalRelaySource *>(context->source.get());
    if (!local || !local->read_lease())
        return;
    if (close_source)
        local->close();
    else
        local->release_read_lease();
}

} // namespace vorlen::desktop::relay
