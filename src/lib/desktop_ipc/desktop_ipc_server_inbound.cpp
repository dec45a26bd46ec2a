// Admission, removal and the inbound half of LocalRpcServer: reading, framing, the channel
// handshake and opening sealed frames, large ones on a process-wide decode pool.

#include "desktop_ipc/desktop_ipc_server_p.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include "core/desktop_diagnostics.h"

#include <algorithm>
#include <new>

namespace vorlen::desktop::ipc {

namespace {

// Decode slots in use across every server in the process. try_take_inbound_decode_job raises the
// count and the destructor of InboundCryptoDecodeSlot lowers it, so each successful take must be
// followed by creating one slot object.
std::atomic<std::int32_t> inbound_crypto_decode_jobs{0};

// Built on first use, so it does not depend on the order in which static objects of different
// source files are initialised.
TargetRegistry &decode_registry()
{
    static TargetRegistry registry;
    return registry;
}

} // namespace

InboundCryptoDecodeSlot::~InboundCryptoDecodeSlot()
{
    // fetch_sub returns the value before the subtraction: going from 1 to 0 yields 1, and the
    // waiters are told that a place is free. A value of 0 means that nothing was held, so the
    // count, now -1, is set back to 0 and nobody is woken.
    const std::int32_t before = inbound_crypto_decode_jobs.fetch_sub(1);
    if (before > 0) {
        notify_inbound_crypto_decode_waiters();
    } else {
        inbound_crypto_decode_jobs.store(0);
    }
}

// Takes one place without a lock. A failed compare_exchange_weak reloads value, so the limit is
// tested again on each round: if two threads both see one place left, one wins, and the other then
// reads the full count and gets false.
bool try_take_inbound_decode_job()
{
    std::int32_t value = inbound_crypto_decode_jobs.load();
    while (value < kDecodeSlots) {
        if (inbound_crypto_decode_jobs.compare_exchange_weak(value, value + 1))
            return true;
    }
    return false;
}

void register_inbound_crypto_decode_target(const TargetPtr &target)
{
    decode_registry().add(target);
}

void unregister_inbound_crypto_decode_target(const TargetPtr &target)
{
    decode_registry().remove(target);
}

// The slots are shared by the whole process, so a slot freed by one server may be what a socket of
// another is waiting for. Each registered server is therefore told, through its own target, and
// goes through its own waiters.
void notify_inbound_crypto_decode_waiters()
{
    for (const TargetPtr &target : decode_registry().live()) {
        post_via_target(target, [](LocalRpcServer *server) {
            server_private(server)->schedule_inbound_crypto_decode_waiters();
        });
    }
}

// Must run before sockets are admitted: admit_socket copies reply_dispatch_target into each
// outbound state, and the encoder jobs post their results through that copy. The same target
// serves both registries, the outbound one only when queues are in use.
void LocalRpcServerPrivate::activate_reply_dispatch_target()
{
    auto target = std::make_shared<ReplyDispatchTarget>();
    target->server = q;
    target->active = true;
    reply_dispatch_target = target;
    register_inbound_crypto_decode_target(target);
    if (outbound_queue_enabled)
        register_outbound_encoder_target(target);
}

void LocalRpcServerPrivate::invalidate_reply_dispatch_target()
{
    if (!reply_dispatch_target)
        return;
    {
        // Both fields change under the target's mutex, so whoever reads them under that mutex sees
        // either an active target with its server or an inactive one without. Jobs still on a pool
        // hold the target by shared pointer, so the object outlives this call.
        std::lock_guard lock(reply_dispatch_target->mutex);
        reply_dispatch_target->active = false;
        reply_dispatch_target->server = nullptr;
    }
    unregister_outbound_encoder_target(reply_dispatch_target);
    unregister_inbound_crypto_decode_target(reply_dispatch_target);
}

void LocalRpcServerPrivate::handle_new_connection()
{
    // Drains all pending connections, as several may have queued up by the time this runs. Without
    // a ticket the socket becomes a child of the server, and without a capture admit_socket takes
    // one itself when a registry is set.
    while (QLocalSocket *socket = local_server->nextPendingConnection())
        admit_socket(socket, std::nullopt, nullptr);
}

// Returns true only if the socket is still in the tables at the end. After false the caller must
// not use it: it has been aborted, or removed by a slot of the count signal.
bool LocalRpcServerPrivate::admit_socket(QLocalSocket *socket,
                                         std::optional<vf::process_memory::Capture> capture,
                                         std::shared_ptr<PeerEnrollmentTicket> ticket)
{
    if (sockets_capped() && established_socket_count() >= kMaxAdmittedSockets) {
        note_dropped_socket("capacity");
        socket->abort();
        socket->deleteLater();
        return false;
    }
    // The newcomer takes the place of the socket that has waited longest for its handshake: a
    // client handshakes at once, so only idle sockets are old.
    if (ipc_auth_secret_is_valid(auth_secret)
        && handshaking_sockets.size() >= kMaxHandshakingSockets) {
        // Orders come from a counter that rises with each wait, so the smallest belongs to the
        // longest waiting socket: among 4, 7 and 5, the socket with 4 goes. This happens before
        // the newcomer gets its own entry, so the number of waiting sockets stays within the
        // limit.
        const auto oldest = std::min_element(
            handshaking_sockets.cbegin(), handshaking_sockets.cend(),
            [](const HandshakeWait &a, const HandshakeWait &b) { return a.order < b.order; });
        drop_handshaking_socket(oldest.key(), "handshake_capacity");
    }
    // Tells the catch block how far admission came: it is set only once the ticket branch has
    // created its holder object.
    QPointer<QObject> holder;
    try {
        if (ticket) {
            auto custody = std::make_shared<PeerSocketCustody>();
            custody->ticket = std::move(ticket);
            // With a ticket the socket has no Qt parent; its lifetime follows the custody object
            // instead of the server's child list.
            socket->setParent(nullptr);
            custody->socket = socket;
            holder = new QObject(q);
            custody->holder = holder;
            // The empty slot exists for its capture: the connection keeps a reference to the
            // custody until the holder is destroyed. Deleting the holder, as remove_socket does,
            // is thus what lets that reference go.
            QObject::connect(holder, &QObject::destroyed, [custody] {});
            peer_custodies.insert(socket, custody);
            arm_peer_enrollment_sweep();
        } else {
            socket->setParent(q);
        }
        if (process_memory_registry) {
            peer_captures.insert(socket, capture ? *capture
                                                 : vf::process_memory::capture_connected_process(
                                                       socket->socketDescriptor()));
        }
        // Bounds what Qt buffers for this socket, so a peer that sends faster than it is read is
        // held back by the transport instead of filling memory.
        socket->setReadBufferSize(kSocketReadBufferBytes);
        // Presence in this table is what the rest of the class tests to learn whether a socket is
        // still admitted, even while its buffer is empty.
        receive_buffers.insert(socket, QByteArray());
        // Zero stands for no receipt time yet; handle_ready_read sets it when the first bytes
        // enter an empty buffer.
        receive_started_at_us.insert(socket, 0);
        if (outbound_queue_enabled) {
            auto state = std::make_shared<OutboundSocketState>();
            // The state carries its own socket pointer, target and secret because encoder jobs
            // work from it on pool threads and do not reach into the server.
            state->socket = socket;
            state->reply_target = reply_dispatch_target;
            state->auth_secret = auth_secret;
            outbound_states.insert(socket, state);
        }
    } catch (const std::bad_alloc &) {
        socket->abort();
        if (holder) {
            if (receive_buffers.contains(socket) || peer_custodies.contains(socket))
                remove_socket(socket);
            holder->deleteLater();
        } else {
            socket->deleteLater();
        }
        return false;
    }
    // The signals are connected once the tables hold the socket, so no slot meets a half admitted
    // one.
    QObject::connect(socket, &QLocalSocket::readyRead, q,
                     [this, socket] { handle_ready_read_guarded(socket); });
    QObject::connect(socket, &QLocalSocket::bytesWritten, q, [this, socket](qint64 count) {
        // Looked up on each signal instead of being captured, since remove_socket takes the state
        // out of the table. Finished writes are settled first; the drained backlog may then let
        // the next item start.
        const OutboundStatePtr state = outbound_states.value(socket);
        if (!state)
            return;
        complete_outbound_socket_writes(state, count);
        start_next_outbound_item(state);
    });
    QObject::connect(socket, &QLocalSocket::disconnected, q,
                     [this, socket] { remove_socket(socket); });
    if (ipc_auth_secret_is_valid(auth_secret))
        start_handshake_wait(socket);
    emit q->connected_client_count_changed(static_cast<int>(receive_buffers.size()));
    // A slot of the signal above may have closed this socket, so its place in the table is checked
    // before it is touched again.
    if (!receive_buffers.contains(socket))
        return false;
    // Bytes that came in before readyRead was connected raise no new signal, so a read is
    // scheduled for them by hand.
    if (socket->bytesAvailable() > 0)
        schedule_read_dispatch(socket);
    return true;
}

// The one place where a socket leaves the tables. They are keyed by the bare pointer, so an entry
// left behind could be taken for that of a later socket at the same address. Deletion is deferred
// because this often runs inside a signal of the socket itself.
void LocalRpcServerPrivate::remove_socket(QLocalSocket *socket)
{
    if (!socket)
        return;
    // Comes first, so that nothing done below can enter this method again through the socket's own
    // signals.
    QObject::disconnect(socket, nullptr, q, nullptr);
    finish_handshake_wait(socket);
    receive_buffers.remove(socket);
    receive_started_at_us.remove(socket);
    read_dispatch_scheduled.remove(socket);
    for (EncoderWaiters &waiters : encoder_waiters)
        waiters.remove(socket);
    // The state is taken out of the table before it is stopped: stopping runs callbacks with
    // false, and one that tries to write to this socket again finds no queue.
    if (const OutboundStatePtr state = outbound_states.take(socket))
        stop_outbound_socket(state);
    // If a decode is running, this leaves its state alone; complete_inbound_crypto_decode then
    // sees that the socket is gone and gives the slot back.
    if (const InboundStatePtr state = inbound_crypto_states.take(socket))
        drop_inbound_state(state);
    inbound_crypto_decode_waiters.remove(socket);
    authenticated_sockets.remove(socket);
    event_sockets.remove(socket);
    peer_captures.remove(socket);
    published_identities.remove(socket);
    missing_identities.remove(socket);
    if (const CustodyPtr custody = peer_custodies.take(socket)) {
        if (custody->holder)
            custody->holder->deleteLater();
    } else {
        socket->deleteLater();
    }
    emit q->connected_client_count_changed(static_cast<int>(receive_buffers.size()));
}

void LocalRpcServerPrivate::start_handshake_wait(QLocalSocket *socket)
{
    auto *timer = new QTimer(socket);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, q, [this, socket, timer] {
        const auto found = handshaking_sockets.constFind(socket);
        // The entry must still name this very timer, so a time-out from an earlier wait cannot
        // drop a socket that has begun another one.
        if (found != handshaking_sockets.cend() && found->deadline == timer)
            drop_handshaking_socket(socket, "handshake_deadline");
    });
    handshaking_sockets.insert(socket, HandshakeWait{++next_handshake_order, timer});
    timer->start(handshake_deadline_ms());
}

// Does nothing for a socket that is not waiting, so the success path, the drop path and
// remove_socket can each call it.
void LocalRpcServerPrivate::finish_handshake_wait(QLocalSocket *socket)
{
    if (const auto found = handshaking_sockets.find(socket); found != handshaking_sockets.end()) {
        // Possibly inside its own time-out.
        if (QTimer *timer = found->deadline.data()) {
            timer->stop();
            timer->deleteLater();
        }
        handshaking_sockets.erase(found);
    }
}

void LocalRpcServerPrivate::drop_handshaking_socket(QLocalSocket *socket, const char *reason)
{
    // Ends the wait before logging, so the count of handshaking sockets in the log line no longer
    // includes this one.
    finish_handshake_wait(socket);
    note_dropped_socket(reason);
    socket->abort();
    // abort() may raise disconnected at once, and that slot already runs remove_socket; the test
    // avoids removing twice and announcing the client count again.
    if (receive_buffers.contains(socket))
        remove_socket(socket);
}

void LocalRpcServerPrivate::note_dropped_socket(const char *reason)
{
    // One line per interval at most, however fast sockets are dropped; it counts those since.
    ++dropped_sockets_unlogged;
    // Zero means that nothing was logged so far, so the first drop is logged with count 1. If
    // three more follow within the interval and another after it, the next line says count 4 and
    // gives the reason of the last drop.
    const std::int64_t now = steady_now_us();
    if (dropped_sockets_logged_at_us != 0
        && now - dropped_sockets_logged_at_us < kDroppedSocketLogIntervalUs)
        return;
    VF_LOG_WARNING("desktop_ipc sockets_dropped reason={} count={} handshaking={} established={}",
                   reason, dropped_sockets_unlogged, handshaking_sockets.size(),
                   established_socket_count());
    dropped_sockets_unlogged = 0;
    dropped_sockets_logged_at_us = now;
}

// Gives back a slot that was reserved for a frame still arriving, and raises the generation so
// that its deadline timer does nothing. A running decode keeps its slot, since its worker is still
// busy.
void LocalRpcServerPrivate::drop_inbound_state(const InboundStatePtr &state)
{
    if (state && !state->decode_in_flight) {
        ++state->generation;
        state->decode_slot.reset();
    }
}

// Keeps at most one posted read per socket, however often it is asked. Going through the event
// loop lets other sockets have their turn between two batches.
void LocalRpcServerPrivate::schedule_read_dispatch(QLocalSocket *socket)
{
    if (!socket || !receive_buffers.contains(socket) || read_dispatch_scheduled.contains(socket))
        return;
    read_dispatch_scheduled.insert(socket);
    QPointer<QLocalSocket> guard(socket);
    post_to(q, [this, guard] {
        if (!guard)
            return;
        // Cleared before reading, so that the read can schedule the next one.
        read_dispatch_scheduled.remove(guard.data());
        handle_ready_read_guarded(guard.data());
    });
}

void LocalRpcServerPrivate::handle_ready_read_guarded(QLocalSocket *socket)
{
    // Whatever one peer's bytes cause stays with that peer's connection.
    try {
        handle_ready_read(socket);
    } catch (const std::exception &e) {
        VF_LOG_ERROR("desktop_ipc read_failed error={}", e.what());
        socket->abort();
    }
}

// Handles a bounded batch for one socket; frame, byte and time budgets keep a busy peer from
// holding the thread. Each round takes one frame from the buffer or reads more bytes. Without a
// secret, frames are plain requests; with an active session they are sealed; until then only a
// hello is accepted.
void LocalRpcServerPrivate::handle_ready_read(QLocalSocket *socket)
{
    if (!socket || !receive_buffers.contains(socket))
        return;
    // Nothing more is read while a large frame is on the pool, so requests are dispatched in the
    // order in which they were sent. The completion schedules the next read.
    if (const InboundStatePtr state = inbound_crypto_states.value(socket);
        state && state->decode_in_flight)
        return;
    const std::int64_t now_us = steady_now_us();
    QElapsedTimer elapsed;
    elapsed.start();
    std::int64_t bytes_read = 0;
    int frames_handled = 0;
    const bool secret_set = ipc_auth_secret_is_valid(auth_secret);

    // The time at which the buffer last went from empty to filled. A frame that began to arrive at
    // 5000 and was completed at 9000 is dated 5000.
    auto receipt_time = [&] {
        const std::int64_t started = receive_started_at_us.value(socket);
        return started < 1 ? now_us : started;
    };
    // Reads what the allowance and the socket give. Returns true to continue the loop; false
    // means the call ends (possibly after scheduling itself again).
    auto read_more = [&]() -> bool {
        if (bytes_read < kReadBudgetBytes) {
            // With 1000 bytes of allowance left and 4000 waiting, 1000 are read; the next call
            // finds the allowance spent and posts another read for the rest.
            const qint64 want =
                std::min<qint64>(kReadBudgetBytes - bytes_read, socket->bytesAvailable());
            if (want > 0) {
                const QByteArray chunk = socket->read(want);
                if (!chunk.isEmpty()) {
                    QByteArray &buffer = receive_buffers[socket];
                    if (buffer.isEmpty())
                        receive_started_at_us[socket] = now_us;
                    buffer.append(chunk);
                    bytes_read += chunk.size();
                    return true;
                }
            }
            // Nothing is waiting, so the call ends and the next readyRead resumes it.
            if (socket->bytesAvailable() <= 0)
                return false;
        }
        schedule_read_dispatch(socket);
        return false;
    };

    while (frames_handled < kFrameBudget) {
        if (elapsed.nsecsElapsed() > kReadTimeBudgetNs)
            break;
        // Dispatching a request can remove the socket, so this is tested anew before each round
        // touches its buffer.
        if (!receive_buffers.contains(socket))
            return;
        const InboundStatePtr state = inbound_crypto_states.value(socket);
        if (!secret_set) {
            const FrameDecodeResult frame = try_take_frame(receive_buffers[socket]);
            if (frame.status == FrameDecodeStatus::Error) {
                write_object(socket,
                             make_error_response(QString(), QStringLiteral("invalid_frame"),
                                                 frame.error, false),
                             {});
                socket->disconnectFromServer();
                return;
            }
            if (frame.status == FrameDecodeStatus::Incomplete) {
                if (!read_more())
                    return;
                continue;
            }
            // The empty last argument says that no proof was checked ahead of time; only the pool
            // job for large frames does that.
            dispatch_decoded_request(socket, frame.object, receipt_time(), std::nullopt);
            ++frames_handled;
            continue;
        }
        if (state && state->session && state->session->active()) {
            QByteArray &buffer = receive_buffers[socket];
            if (buffer.size() < kFrameLengthBytes) {
                if (!read_more())
                    return;
                continue;
            }
            const auto *p = reinterpret_cast<const unsigned char *>(buffer.constData());
            // The length prefix is read before the frame is taken because it decides where
            // decryption runs. It is big-endian: bytes 0, 1, 0, 2 give 65538.
            const std::uint32_t declared = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16)
                                           | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
            // Refused on the prefix alone, before the declared bytes are collected.
            if (declared > kMaxSealedFramePayload) {
                buffer.clear();
                socket->disconnectFromServer();
                return;
            }
            const bool large = declared > kInlineDecryptLimit;
            // The slot is reserved as soon as the prefix is known, perhaps long before the frame
            // is complete; later rounds find it already held. On refusal the frame stays in the
            // buffer and the socket waits to be woken.
            if (large && !reserve_inbound_crypto_decode(socket, state))
                return;
            RawFrameDecodeResult frame = try_take_raw_frame(buffer, kMaxSealedFramePayload);
            if (frame.status == FrameDecodeStatus::Error) {
                if (large)
                    release_inbound_crypto_decode(state);
                socket->disconnectFromServer();
                return;
            }
            if (frame.status == FrameDecodeStatus::Incomplete) {
                if (!read_more())
                    return;
                continue;
            }
            if (large) {
                start_inbound_crypto_decode(socket, state, std::move(frame.payload),
                                            receipt_time());
                return;
            }
            QJsonObject request;
            QString error;
            if (!state->session->decrypt_object(frame.payload, &request, &error)) {
                socket->disconnectFromServer();
                return;
            }
            dispatch_decoded_request(socket, request, receipt_time(), std::nullopt);
            ++frames_handled;
            continue;
        }
        // Nothing has been authenticated yet, so a hello is all this peer may send.
        const FrameDecodeResult frame =
            try_take_frame(receive_buffers[socket], kMaxHandshakeFramePayload);
        if (frame.status == FrameDecodeStatus::Error) {
            socket->disconnectFromServer();
            return;
        }
        if (frame.status == FrameDecodeStatus::Incomplete) {
            if (!read_more())
                return;
            continue;
        }
        if (!object_is_ipc_crypto_client_hello(frame.object)
            || !answer_handshake(socket, frame.object)) {
            socket->disconnectFromServer();
            return;
        }
        ++frames_handled;
    }
    if (!receive_buffers.contains(socket))
        return;
    // A partial frame in the buffer also schedules a read; if no bytes have come by then,
    // read_more ends that turn without another.
    if (receive_buffers.value(socket).isEmpty() && socket->bytesAvailable() <= 0)
        return;
    schedule_read_dispatch(socket);
}

bool LocalRpcServerPrivate::answer_handshake(QLocalSocket *socket, const QJsonObject &client_hello)
{
    // Every established place may be taken while this socket waited.
    if (sockets_capped() && handshaking_sockets.contains(socket)
        && established_socket_count() >= kMaxAdmittedSockets) {
        note_dropped_socket("capacity");
        return false;
    }
    auto session = std::make_shared<IpcCryptoSession>();
    QJsonObject server_hello;
    QString error;
    if (!make_ipc_crypto_server_hello(client_hello, endpoint_name, auth_secret, session.get(),
                                      &server_hello, &error))
        return false;
    // A hello that comes while a session is not yet active replaces the state of the earlier one.
    if (const InboundStatePtr previous = inbound_crypto_states.take(socket))
        drop_inbound_state(previous);
    auto state = std::make_shared<InboundCryptoSessionState>();
    state->session = session;
    inbound_crypto_states.insert(socket, state);
    const OutboundStatePtr outbound = outbound_states.value(socket);
    if (outbound) {
        // Encoder jobs read sender_session under this mutex. Sending gets a clone because sealing
        // runs on the encoder pool while opening uses the other session.
        std::lock_guard lock(outbound->mutex);
        if (!outbound->stopped)
            outbound->sender_session = session->clone_for_outbound_sender();
    }
    finish_handshake_wait(socket);
    const QByteArray frame = encode_frame(server_hello);
    if (outbound) {
        // The hello's bytes are entered before they are written, so that bytesWritten is not
        // charged to a later frame.
        if (!queue_outbound_socket_write(outbound, frame.size(), {})
            || socket->write(frame) < frame.size()) {
            stop_outbound_socket(outbound);
            return false;
        }
        return true;
    }
    return socket->write(frame) == frame.size();
}

// True means that the state holds a slot, newly taken or from an earlier round. False leaves the
// socket among the waiters, and the caller must stop reading.
bool LocalRpcServerPrivate::reserve_inbound_crypto_decode(QLocalSocket *socket,
                                                          const InboundStatePtr &state)
{
    if (!socket || !state)
        return false;
    if (state->decode_slot)
        return true;
    if (!try_take_inbound_decode_job()) {
        inbound_crypto_decode_waiters.insert(socket);
        return false;
    }
    state->decode_slot = std::make_shared<InboundCryptoDecodeSlot>();
    inbound_crypto_decode_waiters.remove(socket);
    // Ties the timer to this reservation. If it is number 5, starting the decode makes it 6, and
    // the timer for 5 then does nothing. The timer thus strikes only a frame that has not fully
    // arrived in time.
    const std::uint64_t generation = ++state->generation;
    QPointer<QLocalSocket> guard(socket);
    auto *timer = new QTimer(q);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, q, [this, guard, state, generation, timer] {
        timer->deleteLater();
        if (!guard || state->decode_in_flight || !state->decode_slot
            || state->generation != generation
            || inbound_crypto_states.value(guard.data()) != state)
            return;
        release_inbound_crypto_decode(state);
        guard->disconnectFromServer();
    });
    timer->start(kDecodeDeadlineMs);
    return true;
}

// Resetting the slot runs its destructor, which lowers the shared count and wakes the waiters. The
// raised generation disarms the deadline timer.
void LocalRpcServerPrivate::release_inbound_crypto_decode(const InboundStatePtr &state)
{
    ++state->generation;
    state->decode_slot.reset();
}

void LocalRpcServerPrivate::start_inbound_crypto_decode(QLocalSocket *socket,
                                                        const InboundStatePtr &state,
                                                        QByteArray payload,
                                                        std::int64_t received_at_us)
{
    if (!socket || !state->session || !state->decode_slot || state->decode_in_flight)
        return;
    // From here the deadline, drop_inbound_state and further reads all leave this state alone
    // until the completion clears the flag.
    state->decode_in_flight = true;
    ++state->generation;
    // All that the job needs is copied here, on the server's thread, so the worker does not touch
    // the server, which may close meanwhile.
    TargetPtr target = reply_dispatch_target;
    std::shared_ptr<IpcCryptoSession> session = state->session;
    QPointer<QLocalSocket> guard(socket);
    QByteArray secret = auth_secret;
    QSet<QString> unauthenticated = unauthenticated_methods;
    const bool started = start_ipc_worker_job(IpcWorkerPool::InboundDecode,
                                              [=, payload = std::move(payload)]() mutable {
        QJsonObject request;
        QString error;
        const bool decrypted = session->decrypt_object(payload, &request, &error);
        std::optional<IpcAuthProof> proof;
        // The proof stays empty for a frame that did not open, an invalid request or a method that
        // needs no authentication.
        if (decrypted && request_is_valid(request) && ipc_auth_secret_is_valid(secret)
            && !unauthenticated.contains(request_method(request)))
            proof = verify_ipc_request_auth_proof(request, secret, kIpcAuthWindowMs);
        secret.fill('\0');
        post_via_target(target, [=](LocalRpcServer *server) {
            server_private(server)->complete_inbound_crypto_decode(
                guard.data(), state, session, decrypted, request, proof, received_at_us);
        });
    });
    if (!started) {
        // The application is ending: the request is not read, and its peer is let go.
        state->decode_in_flight = false;
        release_inbound_crypto_decode(state);
        socket->disconnectFromServer();
    }
}

void LocalRpcServerPrivate::complete_inbound_crypto_decode(
    QLocalSocket *socket, const InboundStatePtr &state,
    const std::shared_ptr<IpcCryptoSession> &session, bool decrypted, const QJsonObject &request,
    const std::optional<IpcAuthProof> &proof, std::int64_t received_at_us)
{
    // The socket may have gone, or taken a new session, while the worker ran. Such a late result
    // is discarded, but the slot must still be returned.
    const bool current = socket && receive_buffers.contains(socket)
                         && socket->state() == QLocalSocket::ConnectedState
                         && inbound_crypto_states.value(socket) == state
                         && state->session == session;
    state->decode_in_flight = false;
    if (!current) {
        ++state->generation;
        state->decode_slot.reset();
        return;
    }
    // Given back before the dispatch, so the request's handler does not run with a slot held.
    release_inbound_crypto_decode(state);
    if (!decrypted) {
        socket->disconnectFromServer();
        return;
    }
    dispatch_decoded_request(socket, request, received_at_us, proof);
    // Bytes that arrived during the decode raised readyRead while reading was on hold, so a read
    // is needed now.
    if (receive_buffers.contains(socket))
        schedule_read_dispatch(socket);
}

void LocalRpcServerPrivate::schedule_inbound_crypto_decode_waiters()
{
    // The set is emptied first because a read that again finds no slot puts its socket back. With
    // three waiters and one free slot, one goes on and two wait again.
    const QSet<QLocalSocket *> waiters = std::exchange(inbound_crypto_decode_waiters, {});
    for (QLocalSocket *socket : waiters)
        if (receive_buffers.contains(socket))
            schedule_read_dispatch(socket);
}

} // namespace vorlen::desktop::ipc
