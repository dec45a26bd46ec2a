/*
 * Feeds a selected file to the upload socket through a memory-governed pipeline, and winds that
 * machinery down again. A pass of pump_shared_file_bytes first lets drain_shared_send clear old
 * work, then resends kept encrypted frames, then builds or continues the pipeline and hands its
 * packets to send_shared_packet. The upload context carries the shared state: send credit, staked
 * offset, next frame index, queued bytes and the replay ring. Stopping takes two steps:
 * stop_shared_send cancels, and drain_shared_send, polled by a timer, lets go once running work
 * has settled.
 */
#include "native_relay/transport/relay_transport.h"

#include "core/desktop_diagnostics.h"
#include "core/fmt_qt.h"
#include "desktop_client/relay/relay_transfer.h"

#include <QWebSocket>

#include <algorithm>
#include <chrono>
#include <set>

namespace vorlen::desktop::relay {

namespace {

using namespace detail;

QString up_fp(const QString &text)
{
    return diagnostic_fingerprint(text, 12);
}

bool up_transferring(const QWebSocketRelayTransport::UploadContext &context)
{
    return context.transfer->snapshot().state == RelayTransferState::transferring;
}

std::int64_t up_steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const QString kWaitingForMemory = QStringLiteral("waiting_for_transfer_memory");

} // namespace

// Starts the wait on the first call and answers whether it has lasted at least
// k_relay_memory_wait_report_ms. A clock reading below the start restarts the count, so the waited
// time cannot be negative.
bool QWebSocketRelayTransport::note_memory_wait(
    detail::RelayMemoryWait &wait, const RelayTransfer &transfer, const char *direction) const
{
    const qint64 now = transfer.clock_ms();
    if (wait.since_ms < 0 || now < wait.since_ms)
        wait.since_ms = now;
    const qint64 waited = now - wait.since_ms;
    if (waited < k_relay_memory_wait_report_ms)
        return false;
    // The exchange lets the warning out once per wait, while later calls still return true.
    // Without a governor the logged figures are the snapshot's defaults.
    if (!std::exchange(wait.reported, true)) {
        native::TransferResourcesSnapshot s;
        if (config.transfer_resources)
            s = config.transfer_resources->snapshot();
        VF_LOG_WARNING("desktop_relay memory_wait direction={} transfer_fp={} waited_ms={} "
                       "probe_valid={} budget_bytes={} reserved_bytes={} memory_waiters={}",
            direction, up_fp(transfer.id()), waited, s.admission_sample_valid, s.memory_budget_bytes,
            s.managed_reserved_bytes, s.memory_waiters);
    }
    return true;
}

void QWebSocketRelayTransport::end_memory_wait(
    detail::RelayMemoryWait &wait, const RelayTransfer &transfer, const char *direction) const
{
    // A wait too short to have been reported ends silently, so an end in the log follows a
    // warning.
    if (wait.reported)
        VF_LOG_INFO("desktop_relay memory_wait_ended direction={} transfer_fp={} waited_ms={}",
            direction, up_fp(transfer.id()), std::max<qint64>(0, transfer.clock_ms() - wait.since_ms));
    wait = {};
}

// Gets the first memory reservation before a socket is made. Without a governor, or while its
// sample is not valid, the open goes on unfunded. A false return means that the attempt is out of
// date or that a later open is already scheduled, so the caller just stops.
bool QWebSocketRelayTransport::admit_upload_memory(const Context &context, const QUrl &url,
    bool resume, quint64 generation, quint64 attempt)
{
    const auto &governor = config.transfer_resources;
    if (!governor || !governor->snapshot().admission_sample_valid)
        return true;
    QPointer<QWebSocketRelayTransport> self(this);
    // Owner and reservation stay on the context, so a repeated open reuses what it holds instead
    // of asking twice.
    if (!context->resource_owner)
        context->resource_owner = governor->register_owner(this, 256);
    if (!context->memory_reservation && context->resource_owner) {
        context->memory_reservation = native::RelaySendPipeline::reserve_first(
            governor, context->resource_owner, context->request.use_client_encryption);
    }
    const bool funded = bool(context->memory_reservation);
    if (funded)
        end_memory_wait(context->memory_wait, *context->transfer, "send");
    else
        note_memory_wait(context->memory_wait, *context->transfer, "send");
    const bool waiting = context->transfer->snapshot().activity.phase == kWaitingForMemory;
    // Equal values mean the displayed phase is out of step: waiting but now funded clears it, not
    // waiting but unfunded sets it. The other two pairs already agree and send no event.
    if (waiting == funded) {
        RelayTransportEvent event;
        event.type = RelayTransportEventType::activity_updated;
        if (!funded)
            event.activity.phase = kWaitingForMemory;
        context->transfer->apply_transport_event_if_current(event, generation);
        if (!self || !upload_attempt_is_current(context, generation, attempt))
            return false;
    }
    if (!funded) {
        // The reconnect admission is given back while there is no memory, so the open tried again
        // in one second has to acquire it anew.
        release_upload_reconnect_admission(context);
        schedule_upload_open(context, url, resume, 1000, generation, attempt);
        return false;
    }
    return true;
}

// Keeps an encrypted packet so that a resume from its frame index can send the same bytes again.
// The oldest frames leave first until the new one fits. With a limit of 100 and frames of 60 and
// 30 held, a packet of 20 would make 110, so the 60 goes and 50 bytes remain.
void QWebSocketRelayTransport::keep_replay_packet(
    UploadContext &context, const std::shared_ptr<const native::RelaySendPacket> &packet) const
{
    // A view of a working buffer is reused; it cannot be kept.
    if (packet->memory && packet->memory->region.size > 0)
        return;
    const qint64 index = packet->frame_index;
    // A frame resent from the ring comes through here too; this test stops it from being stored
    // and counted twice.
    if (std::any_of(context.replay_frames.begin(), context.replay_frames.end(),
            [index](const UploadContext::EncryptedReplayFrame &entry) { return entry.frame_index == index; }))
        return;
    const quint64 limit = std::min(config.encrypted_replay_limit_bytes, k_relay_encrypted_replay_ring_bytes);
    const qint64 size = packet->bytes.size();
    while (!context.replay_frames.empty() && quint64(context.replay_bytes + size) > limit) {
        context.replay_bytes -= context.replay_frames.front().bytes.size();
        context.replay_frames.pop_front();
    }
    // A packet larger than the whole limit has emptied the ring by now and is not stored.
    if (quint64(size) <= limit) {
        context.replay_frames.push_back({ index, packet, packet->bytes });
        context.replay_bytes += size;
    }
}

// Hands one packet to the socket and moves the send position past it. Refused ends the pass
// without failing the transfer here; failed means fail_transfer has already run and the caller
// must leave.
QWebSocketRelayTransport::PacketSend QWebSocketRelayTransport::send_shared_packet(
    const Context &context, const std::shared_ptr<const native::RelaySendPacket> &packet,
    bool check_generations, quint64 generation, quint64 attempt)
{
    if (!packet || !context->socket || !upload_attempt_is_current(context, generation, attempt))
        return PacketSend::refused;
    const qint64 size = packet->bytes.size();
    // Credit must cover the full wire size. The packet must also begin exactly at the staked
    // offset and, if encrypted, carry the next frame index, so the stream gets no gap and no
    // repeat.
    if (context->send_credit_bytes < size || packet->offset != context->staked_offset
        || (packet->encrypted && qint64(packet->frame_index) != context->encrypted_resume_frame_index))
        return PacketSend::refused;
    // Pipeline packets must carry the present generation and attempt. Ring packets may stem from
    // an earlier socket, so the replay loop turns this test off.
    if (check_generations
        && (packet->control_generation != generation || packet->attempt_generation != attempt))
        return PacketSend::refused;
    QString error;
    if (!context->source->verify_identity(context->source_identity, &error)) {
        fail_transfer(context, RelayErrorCategory::local_file_changed, error);
        return PacketSend::failed;
    }
    if (packet->encrypted)
        keep_replay_packet(*context, packet);
    // Packet and bytes are booked before the send because bytesWritten may fire inside it, and
    // that handler ignores writes while socket_queued_bytes is zero.
    context->shared_packets.push_back(packet);
    context->socket_queued_bytes += size;
    note_payload_started(*context, up_steady_ns());
    QPointer<QWebSocketRelayTransport> self(this);
    context->pump_running = true;
    const qint64 sent = context->socket->sendBinaryMessage(packet->bytes);
    context->pump_running = false;
    if (!self || !upload_attempt_is_current(context, generation, attempt))
        return PacketSend::refused;
    if (sent < 0) {
        fail_transfer(context, RelayErrorCategory::network_error,
            QStringLiteral("Could not send the selected file."));
        return PacketSend::failed;
    }
    // Credit is charged in wire bytes, the offset in file bytes. A packet at offset 131072 with
    // length 65536 moves staked_offset to 196608, whatever its encrypted size.
    context->send_credit_bytes -= size;
    context->payload_timing.pending_plain_bytes += std::uint64_t(packet->length);
    context->payload_timing.pending_wire_bytes += std::uint64_t(size);
    context->staked_offset = packet->offset + packet->length;
    if (packet->encrypted) {
        ++context->encrypted_resume_frame_index;
        context->all_frames_checkpointed = packet->final_frame;
    }
    update_drained_upload_progress(context);
    if (!self || !upload_attempt_is_current(context, generation, attempt))
        return PacketSend::refused;
    arm_upload_progress_watchdog(context);
    return PacketSend::sent;
}

// Runs one bounded pass of sending and asks for another while work remains. When old work is still
// settling it returns without rescheduling, because the retirement timer starts the pump again
// afterwards.
void QWebSocketRelayTransport::pump_shared_file_bytes(const Context &context)
{
    BusyScope busy(this);
    QPointer<QWebSocketRelayTransport> self(this);
    if (!drain_shared_send(context))
        return;
    if (!self || !context->socket || !context->source || context->stopped)
        return;
    const quint64 generation = context->transfer->control_generation();
    const quint64 attempt = context->socket_attempt;
    // Asked again after calls that may reenter this class. The transport pointer is tested first
    // because the rest reads its members.
    auto current = [&] {
        return self && context->socket && upload_attempt_is_current(context, generation, attempt)
            && context->socket->state() == QAbstractSocket::ConnectedState && up_transferring(*context);
    };
    if (!current())
        return;
    if (!background_work_allowed()) {
        // Finished stages still become packets; nothing new is asked for.
        if (context->send_pipeline)
            context->send_pipeline->pump(false, 0, 0);
        schedule_upload_pump(context);
        return;
    }
    update_drained_upload_progress(context);
    if (!current())
        return;

    const bool encrypted = context->request.use_client_encryption;
    int packets = 0;
    qint64 pass_bytes = 0;
    // The limits are checked before a packet is sent, so the last one of a pass may carry the byte
    // count past its limit.
    auto room = [&] {
        return packets < k_relay_pump_pieces_per_pass && pass_bytes < k_relay_pump_bytes_per_pass
            && context->socket_queued_bytes <= k_relay_socket_queue_limit;
    };

    // Frames still in the ring go out again as they were, without a read.
    bool replay_refused = false;
    if (!context->send_pipeline && encrypted) {
        while (room()) {
            const qint64 next = context->encrypted_resume_frame_index;
            const auto entry = std::find_if(context->replay_frames.begin(), context->replay_frames.end(),
                [next](const UploadContext::EncryptedReplayFrame &e) { return e.frame_index == next; });
            if (entry == context->replay_frames.end() || !entry->packet)
                break;
            const auto packet = entry->packet;
            const PacketSend result = send_shared_packet(context, packet, false, generation, attempt);
            if (result == PacketSend::failed)
                return;
            if (result == PacketSend::refused) {
                replay_refused = true;
                break;
            }
            ++packets;
            pass_bytes += packet->bytes.size();
        }
    }
    if (replay_refused) {
        // With bytes still queued the pass is tried again later; with none, a new credit grant can
        // restart it through handle_text_message.
        if (current() && context->socket_queued_bytes > 0)
            schedule_upload_pump(context);
        return;
    }
    if (!current())
        return;

    const qint64 file_size = context->request.files.first().size;
    // For an empty file the offset test holds at once, so an encrypted send also needs its frame
    // index to reach the frame count before it counts as fully handed over.
    if (!context->send_pipeline && context->staked_offset >= file_size
        && (!encrypted || context->encrypted_resume_frame_index >= context->encrypted_frame_count)) {
        if (context->socket_queued_bytes > 0)
            schedule_upload_pump(context);
        arm_upload_progress_watchdog(context);
        return;
    }

    if (!context->send_pipeline) {
        if (encrypted && context->encryption_key.size() != 32) {
            fail_transfer(context, RelayErrorCategory::unsupported,
                QStringLiteral("Zazuv encryption is unavailable."));
            return;
        }
        // The pipeline starts where the replay loop stopped, so frames sent from the ring are not
        // read again. The chunk size is kept between 1 and 65536: 0 becomes 1, and 1000000 becomes
        // 65536.
        native::RelaySendProfile profile;
        profile.file_size = file_size;
        profile.start_offset = context->staked_offset;
        profile.first_frame_index = context->encrypted_resume_frame_index;
        profile.frame_count = context->encrypted_frame_count;
        profile.chunk_bytes = std::clamp<qint64>(context->request.chunk_size, 1, 65536);
        profile.control_generation = generation;
        profile.attempt_generation = attempt;
        profile.encrypted = encrypted;
        if (encrypted)
            profile.key = context->encryption_key;
        try {
            context->send_pipeline = std::make_unique<native::RelaySendPipeline>(
                config.transfer_resources, this, profile, std::move(context->memory_reservation));
        } catch (const std::exception &error) {
            fail_transfer(context, RelayErrorCategory::unknown, QString::fromUtf8(error.what()));
            return;
        }
        // Left empty whatever the constructor did with it, so the next admission reserves afresh.
        context->memory_reservation.reset();
        // Connected once and reused by later pipelines of this context. The weak pointer keeps the
        // connection from holding the context alive; finish_context cuts it.
        if (!context->resources_connection) {
            const std::weak_ptr<UploadContext> weak = context;
            context->resources_connection = connect(config.transfer_resources.get(),
                &native::TransferResources::capacityChanged, this, [this, weak] {
                    const Context c = weak.lock();
                    if (c && !c->stopped && up_transferring(*c))
                        schedule_upload_pump(c);
                });
        }
    }

    native::RelaySendPipeline *pipeline = context->send_pipeline.get();
    // Memory still held by packets on the socket counts against this send's funding.
    std::uint64_t external = 0;
    {
        // Packets can share a reservation, so it is counted once, and the pipeline's base
        // reservation is left out. Two packets on one grant of 1000 bytes and a third on the base
        // add up to 1000.
        std::set<const native::TransferMemoryReservation *> seen;
        const auto base = pipeline->base_memory();
        for (const auto &packet : context->shared_packets) {
            if (packet->memory && packet->memory != base && seen.insert(packet->memory.get()).second)
                external += packet->memory->granted_bytes();
        }
    }
    auto fail_from_pipeline = [&] {
        fail_transfer(context,
            pipeline->source_changed ? RelayErrorCategory::local_file_changed : RelayErrorCategory::unknown,
            pipeline->failure);
    };
    // A false result without a failure is a wait: the ring's memory is given up and the pass is
    // tried again.
    if (!pipeline->prepare_reader(*context->source, context->source_identity, external)) {
        if (pipeline->failed) {
            fail_from_pipeline();
            return;
        }
        context->replay_frames.clear();
        context->replay_bytes = 0;
        schedule_upload_pump(context);
        return;
    }
    pipeline->pump(true, context->send_credit_bytes, external);
    if (pipeline->failed) {
        fail_from_pipeline();
        return;
    }
    if (pipeline->funding_blocked) {
        // The ring is what can be given up to fund the file itself.
        context->replay_frames.clear();
        context->replay_bytes = 0;
    }
    // Sending may lead to the pipeline being replaced, so the raw pointer is compared before it is
    // used again.
    auto same_pipeline = [&] { return context->send_pipeline.get() == pipeline; };
    while (current() && same_pipeline() && room()) {
        // The packet stays at the front until it has been sent, so a refusal loses nothing and a
        // later pass can begin with it.
        const auto packet = pipeline->front();
        if (!packet)
            break;
        const PacketSend result = send_shared_packet(context, packet, true, generation, attempt);
        if (result == PacketSend::failed)
            return;
        if (result == PacketSend::refused)
            break;
        ++packets;
        pass_bytes += packet->bytes.size();
        if (!current() || !same_pipeline())
            break;
        pipeline->consume_front();
    }
    // With nothing pending or queued the pump rests until something such as a credit grant, a
    // capacity change or a resume schedules it.
    if (current() && same_pipeline()
        && (pipeline->pending_work() || pipeline->funding_blocked || context->socket_queued_bytes > 0))
        schedule_upload_pump(context);
}

// Cancels the pipeline without waiting; drain_shared_send releases it later. A reconnect leaves
// clear_replay off, so the ring can serve the next socket.
void QWebSocketRelayTransport::stop_shared_send(
    const Context &context, bool clear_replay, bool retire_socket)
{
    if (!context)
        return;
    if (context->send_pipeline) {
        context->shared_stop_requested = true;
        context->send_pipeline->cancel();
    }
    if (clear_replay) {
        context->replay_frames.clear();
        context->replay_bytes = 0;
    }
    if (retire_socket) {
        // An open that is being retried has no socket yet, and a reservation it has already won
        // survives here. The test must come before the retirement below, which sets the socket to
        // null.
        if (clear_replay || context->socket) {
            context->memory_reservation.reset();
            context->resource_owner.reset();
        }
        retire_shared_upload_socket(context);
    }
    if ((context->send_pipeline && !context->send_pipeline->settled())
        || (context->shared_send_state && !context->shared_send_state->done))
        schedule_shared_send_retirement(context);
}

// Moves the socket and its packets into one record, so the packets are held until the socket has
// been put away. Signals are cut before abort(), so the handlers do not take it for a lost
// connection.
void QWebSocketRelayTransport::retire_shared_upload_socket(const Context &context)
{
    if (!context->socket)
        return;
    auto retired = std::make_shared<UploadContext::UploadSocketRetirement>();
    retired->socket = std::exchange(context->socket, nullptr);
    retired->packets = std::exchange(context->shared_packets, {});
    context->shared_send_state = retired;
    context->socket_queued_bytes = 0;
    retired->socket->disconnect(this);
    retired->socket->abort();
    // The socket may be the one whose signal runs now; it goes once no handler runs.
    auto *poster = new QObject();
    // The poster has no parent, so the retirement does not depend on the transport still being
    // there.
    QTimer::singleShot(0, poster, [retired, poster, busy = std::weak_ptr<const qint32>(busy_depth)] {
        retire_relay_socket(retired->socket, busy);
        retired->socket = nullptr;
        retired->packets.clear();
        retired->done = true;
        poster->deleteLater();
    });
}

// Returns true when no cancelled pipeline or retired socket stands in the way. A pipeline that was
// not asked to stop is left running, which is the usual case between two passes.
bool QWebSocketRelayTransport::drain_shared_send(const Context &context)
{
    if (context->shared_stop_requested) {
        if (context->send_pipeline) {
            if (!context->send_pipeline->settled())
                return false;
            const QString error = context->send_pipeline->close_error();
            if (!error.isEmpty()) {
                VF_LOG_WARNING("desktop_relay source_reader_close_failed transfer_fp={} error={}",
                    up_fp(context->transfer->id()), diagnostic_text(error));
            }
            context->send_pipeline.reset();
        }
        context->shared_stop_requested = false;
    }
    if (context->shared_send_state) {
        if (!context->shared_send_state->done)
            return false;
        context->shared_send_state.reset();
    }
    // The seek waits until here because stages of the old pipeline read through the same source. A
    // paused transfer keeps its restart pending.
    if (context->shared_restart_pending && !context->stopped
        && context->transfer->snapshot().state != RelayTransferState::paused) {
        QString error;
        const bool ready = context->source
            && context->source->verify_identity(context->source_identity, &error)
            && context->source->seek(context->shared_restart_offset, &error);
        if (!ready) {
            fail_transfer(context, RelayErrorCategory::local_file_changed,
                error.isEmpty() ? QStringLiteral("Could not resume reading the file.") : error);
            return false;
        }
        context->shared_restart_pending = false;
    }
    return true;
}

// Polls every millisecond until the drain succeeds; the flag keeps it to one timer per context.
// The timer holds the context strongly, so the context lives until the work has settled.
void QWebSocketRelayTransport::schedule_shared_send_retirement(const Context &context)
{
    if (!context || context->shared_retirement_scheduled)
        return;
    context->shared_retirement_scheduled = true;
    QTimer::singleShot(1, this, [this, context] {
        context->shared_retirement_scheduled = false;
        if (!drain_shared_send(context)) {
            schedule_shared_send_retirement(context);
            return;
        }
        if (context->stopped) {
            // The finish deferred for the winding-down pipeline completes now.
            if (context->transfer && upload_contexts.value(context->transfer->id()) == context)
                finish_context(context);
            return;
        }
        if (up_transferring(*context))
            schedule_upload_pump(context);
    });
}

} // namespace vorlen::desktop::relay
