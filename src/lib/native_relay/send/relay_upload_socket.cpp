/*
 * Opens upload sockets, speaks the control protocol on them and decides what follows when one
 * closes. open_upload_socket passes a chain of gates and connects the signals that lead to
 * send_upload_init, handle_text_message and handle_socket_closed, and a close may lead back to a
 * scheduled open. The context carries the session from one socket to the next, while the control
 * generation and socket attempt tell delayed work whether it still belongs to the present
 * connection. A start message or an accepted resume schedules the pump for file bytes. Failure and
 * completion both end in finish_context, which may run again until the pipeline has settled and
 * then drops the context from the map.
 */
#include "native_relay/transport/relay_transport.h"

#include "core/desktop_diagnostics.h"
#include "core/fmt_qt.h"
#include "desktop_client/relay/relay_endpoint_rule.h"
#include "desktop_client/relay/relay_links.h"
#include "desktop_client/relay/relay_protocol.h"
#include "desktop_client/relay/relay_transfer.h"
#include "native_relay/send/local_relay_source.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QSslSocket>
#include <QWebSocket>

#include <algorithm>

namespace vorlen::desktop::relay {

namespace {

using namespace detail;

QString ul_fp(const QString &text)
{
    return diagnostic_fingerprint(text, 12);
}

RelayTransportEvent event_of(RelayTransportEventType type)
{
    RelayTransportEvent event;
    event.type = type;
    return event;
}

bool applied(const std::optional<bool> &result)
{
    // An empty optional and a false result both count as not applied. The retry path in
    // handle_socket_closed reads the optional itself because it treats the two differently.
    return result.value_or(false);
}

// Close reasons are outside text: only their code, delay and address reach the log.
QString logged_close_reason(const QString &reason)
{
    // A reason that is not a JSON object goes to the log through diagnostic_text. From an object
    // the fields are picked by name, so unknown ones are left out, and the address is shortened by
    // diagnostic_endpoint.
    const QJsonDocument document = QJsonDocument::fromJson(reason.toUtf8());
    if (!document.isObject())
        return diagnostic_text(reason);
    const QJsonObject object = document.object();
    QString text = QStringLiteral("code:") + diagnostic_text(object.value(QStringLiteral("code")).toString());
    if (object.contains(QStringLiteral("retry_after_ms")))
        text += QStringLiteral(",retry_after_ms:")
            + QString::number(object.value(QStringLiteral("retry_after_ms")).toInteger());
    if (object.contains(QStringLiteral("connect_to")))
        text += QStringLiteral(",connect_to:")
            + diagnostic_endpoint(QUrl(object.value(QStringLiteral("connect_to")).toString()));
    return text;
}

} // namespace

QString QWebSocketRelayTransport::server_fp(const UploadContext &context)
{
    return ul_fp(context.session.transfer_id);
}

// Tells delayed or reentrant work whether it may still act for this upload. The transfer must not
// be paused or ended, and both numbers must match: a timer set under attempt 4 does nothing once
// the attempt is 5.
bool QWebSocketRelayTransport::upload_attempt_is_current(
    const Context &context, quint64 generation, quint64 attempt) const
{
    if (!context || !context->transfer || context->stopped)
        return false;
    // Compares the context itself and not just the id, so an upload registered later under the
    // same transfer id makes the old context stale.
    if (upload_contexts.value(context->transfer->id()) != context)
        return false;
    if (context->socket_attempt != attempt)
        return false;
    const RelayTransferState state = context->transfer->snapshot().state;
    if (state == RelayTransferState::paused || relay_is_terminal_state(state))
        return false;
    return context->transfer->control_generation() == generation;
}

// Opens the socket later unless the generation or attempt has moved on by then. The timer keeps
// the context alive until it fires, and a negative delay counts as zero.
void QWebSocketRelayTransport::schedule_upload_open(const Context &context, const QUrl &url,
    bool resume, int delay_ms, quint64 generation, quint64 attempt)
{
    QTimer::singleShot(std::max(0, delay_ms), this, [this, context, url, resume, generation, attempt] {
        if (upload_attempt_is_current(context, generation, attempt))
            open_upload_socket(context, url, resume);
    });
}

// Passes the gates that must be open before a new socket is made. Gates that have to wait arrange
// the same open again under the same attempt number, so waiting does not use up an attempt. The
// former pipeline and socket are put away before admission and memory are asked for.
void QWebSocketRelayTransport::open_upload_socket(const Context &context, const QUrl &url, bool resume)
{
    if (!context || !context->transfer || context->stopped || context->session_phase == 0)
        return;
    const auto &transfer = context->transfer;
    if (relay_is_terminal_state(transfer->snapshot().state))
        return;
    const quint64 generation = transfer->control_generation();
    const quint64 attempt = context->socket_attempt;
    if (!upload_attempt_is_current(context, generation, attempt))
        return;
    if (context->single_link_publishing) {
        schedule_upload_open(context, url, resume, 10, generation, attempt);
        return;
    }
    // Zero or less means there is no deadline. Otherwise the second of expiry itself already
    // counts as expired.
    const qint64 expires = transfer->bundle_waiting_expires_at();
    if (expires > 0 && QDateTime::currentSecsSinceEpoch() >= expires) {
        fail_transfer(context, RelayErrorCategory::retry_exhausted,
            QStringLiteral("Zazuv bundle expired before recipient start."));
        return;
    }
    if (url.isEmpty()) {
        fail_transfer(context, RelayErrorCategory::invalid_transition,
            QStringLiteral("The Zazuv upload endpoint is unavailable."));
        return;
    }
    if (!background_work_allowed()) {
        schedule_upload_open(context, url, resume, 10, generation, attempt);
        return;
    }
    if (config.source_option && !ensure_upload_source_open(context))
        return;
    QPointer<QWebSocketRelayTransport> self(this);
    if (config.transfer_resources) {
        // The previous socket's pipeline and queued packets must be gone before a new one.
        stop_shared_send(context, false, true);
        // The stop above keeps the replay ring, so the new socket can resend from it. The drain
        // may itself fail the transfer when a pending restart cannot be carried out, which is why
        // stopped is tested before the result is used.
        const bool drained = drain_shared_send(context);
        if (!self || context->stopped)
            return;
        if (!drained) {
            schedule_upload_open(context, url, resume, 10, generation, attempt);
            return;
        }
    }
    // Both this gate and the memory gate may return false and leave the open to a later call, so
    // no value of the new attempt is written above this point.
    if (!acquire_upload_reconnect_admission(context, url, resume))
        return;
    if (!admit_upload_memory(context, url, resume, generation, attempt))
        return;

    RelayTransportEvent connecting = event_of(RelayTransportEventType::connecting);
    if (!applied(transfer->apply_transport_event_if_current(connecting, generation)) || !self
        || !upload_attempt_is_current(context, generation, attempt))
        return;

    // Raising the attempt makes timers and callbacks of the former socket stale. The old timing is
    // reported under the old number before it is cleared, and the counters kept per socket start
    // from zero.
    const quint64 socket_attempt = attempt + 1;
    context->socket_attempt = socket_attempt;
    report_payload_timing(context->payload_timing, transfer->id(), QStringLiteral("send"), attempt, false);
    context->payload_timing = native::RelayPayloadTiming();
    // A resume needs session phase 2, which an accepted init or resume sets. In an earlier phase
    // the socket begins with a plain init even if a resume was asked for.
    context->resume_socket = resume && context->session_phase == 2;
    context->resume_message_sent = false;
    context->pending_close_received = false;
    context->progress_event_count = 0;
    context->socket_queued_bytes = 0;
    context->drained_bytes = 0;
    context->last_progress.invalidate();

    // With a governor, stop_shared_send has already taken the former socket off the context;
    // without one, this is where it is retired.
    retire_relay_socket(context->socket, busy_depth);
    auto *socket = new QWebSocket();
    context->socket = socket;
    VF_LOG_INFO("desktop_relay socket_open direction=send transfer_fp={} server_transfer_fp={} "
                "resume={} url={}",
        ul_fp(transfer->id()), server_fp(*context), context->resume_socket, diagnostic_endpoint(url));
    // Armed before open(), so a connection that hangs from its first moment is caught too.
    arm_upload_socket_watchdog(context, socket);

    // Socket callbacks hold the context weakly: the context owns the socket.
    const std::weak_ptr<UploadContext> weak = context;
    // Returns the context while this very socket serves the current attempt and an empty pointer
    // otherwise, so late signals from a replaced socket are dropped.
    auto live = [this, weak, socket, generation, socket_attempt]() -> Context {
        Context c = weak.lock();
        if (!c || c->socket != socket || !upload_attempt_is_current(c, generation, socket_attempt))
            return {};
        return c;
    };
    connect(socket, &QWebSocket::connected, this, [this, live, generation] {
        BusyScope busy(this);
        const Context c = live();
        if (!c)
            return;
        const RelayTransferSnapshot snapshot = c->transfer->snapshot();
        VF_LOG_INFO("desktop_relay socket_connected direction=send transfer_fp={} "
                    "server_transfer_fp={} resume={} state={} retry_count={}",
            ul_fp(c->transfer->id()), server_fp(*c), c->resume_socket,
            relay_transfer_state_to_string(snapshot.state), snapshot.retry_count);
        // The first message goes out only if the transfer still accepts a connecting event for the
        // generation this socket was opened under.
        if (applied(c->transfer->apply_transport_event_if_current(
                event_of(RelayTransportEventType::connecting), generation)))
            send_upload_init(c, c->resume_socket);
    });
    connect(socket, &QWebSocket::textMessageReceived, this, [this, live](const QString &text) {
        if (const Context c = live())
            handle_text_message(c, text);
    });
    // Written bytes count as progress while file data is queued and the transfer is running. After
    // a pending close they no longer do.
    auto on_written = [this, weak, socket](qint64 bytes) {
        const Context c = weak.lock();
        if (!c || c->socket != socket || bytes <= 0 || c->stopped || c->socket_queued_bytes <= 0
            || c->pending_close_received
            || c->transfer->snapshot().state != RelayTransferState::transferring)
            return;
        c->last_progress.start();
        ++c->progress_event_count;
        arm_upload_progress_watchdog(c);
        // Deferred to a later turn of the event loop because the signal may come from inside
        // sendBinaryMessage, before send_shared_packet has moved the credit and the offset.
        QTimer::singleShot(0, this, [this, c, socket] {
            if (c->socket == socket)
                update_drained_upload_progress(c);
        });
    };
    connect(socket, &QWebSocket::bytesWritten, this, on_written);
    connect(socket, &QWebSocket::disconnected, this, [this, live] {
        BusyScope busy(this);
        if (const Context c = live())
            handle_socket_closed(c);
    });
    connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [live](QAbstractSocket::SocketError) {
        // An error is just logged. Whether to retry is decided in handle_socket_closed, which the
        // disconnected signal leads to.
        const Context c = live();
        if (!c)
            return;
        const RelayTransferSnapshot snapshot = c->transfer->snapshot();
        VF_LOG_WARNING("desktop_relay socket_error direction=send transfer_fp={} "
                       "server_transfer_fp={} state={} retry_count={}",
            ul_fp(c->transfer->id()), server_fp(*c), relay_transfer_state_to_string(snapshot.state),
            snapshot.retry_count);
    });
    socket->open(url);
    // On a TLS connection encrypted writes count as progress as well. Without such a child socket,
    // bytesWritten alone reports it.
    if (auto *tls = socket->findChild<QSslSocket *>())
        connect(tls, &QSslSocket::encryptedBytesWritten, this, on_written);
}

// Returns true when the open may go on: the transfer is not reconnecting, there is no admission
// hook, or admission was granted. Otherwise it asks and returns false. The grant calls
// open_upload_socket again, which then finds admission_granted set and passes this gate.
bool QWebSocketRelayTransport::acquire_upload_reconnect_admission(
    const Context &context, const QUrl &url, bool resume)
{
    if (!context || !context->transfer || context->stopped)
        return true;
    const auto &transfer = context->transfer;
    if (transfer->snapshot().state != RelayTransferState::reconnecting || context->admission_granted
        || !config.request_reconnect_admission)
        return true;
    // A request is still unanswered and its callback will carry on, so a repeated open must not
    // ask a second time.
    if (context->admission_requested)
        return false;
    context->admission_requested = true;
    const quint64 generation = transfer->control_generation();
    const quint64 attempt = context->socket_attempt;
    QPointer<QWebSocketRelayTransport> self(this);
    config.request_reconnect_admission(transfer->id(), RelayTransferDirection::send,
        [self, context, url, resume, generation, attempt](bool granted) {
            // An answer for an older generation or attempt changes nothing, as the flags may by
            // now describe a newer request.
            if (!self || context->transfer->control_generation() != generation
                || context->socket_attempt != attempt)
                return;
            context->admission_requested = false;
            context->admission_granted = granted;
            // A refusal starts no open from here, but the cleared request flag lets a later open
            // ask again.
            if (!granted)
                return;
            const RelayTransferState state = context->transfer->snapshot().state;
            // A grant that arrives after a pause or an end is given back at once instead of being
            // held by a transfer that cannot use it.
            if (!context->stopped && !relay_is_terminal_state(state)
                && state != RelayTransferState::paused)
                self->open_upload_socket(context, url, resume);
            else
                self->release_upload_reconnect_admission(context);
        });
    return false;
}

// Clears both flags and calls the hook whether or not admission was held, so the failure and
// finish paths need no check of their own. The next open in the reconnecting state has to ask
// anew.
void QWebSocketRelayTransport::release_upload_reconnect_admission(const Context &context)
{
    if (!context || !context->transfer)
        return;
    context->admission_requested = false;
    context->admission_granted = false;
    if (config.release_reconnect_admission)
        config.release_reconnect_admission(context->transfer->id(), RelayTransferDirection::send);
}

// Aborts a socket that is stuck in its opening stage. The limit is at least one second: 250
// becomes 1000, while 15000 stays as it is. Weak pointers let the timer fire without effect once
// the context or socket is gone.
void QWebSocketRelayTransport::arm_upload_socket_watchdog(const Context &context, QWebSocket *socket)
{
    const int timeout = config.socket_open_timeout_ms <= 1000 ? 1000 : int(config.socket_open_timeout_ms);
    const std::weak_ptr<UploadContext> weak = context;
    QPointer<QWebSocket> guarded(socket);
    QTimer::singleShot(timeout, this, [this, weak, guarded, timeout] {
        const Context c = weak.lock();
        if (!c || c->stopped || !guarded || c->socket != guarded.data())
            return;
        // Time during which background work is not allowed is not held against the socket; a full
        // new period begins.
        if (!background_work_allowed()) {
            arm_upload_socket_watchdog(c, guarded.data());
            return;
        }
        const auto socket_state = guarded->state();
        if (socket_state != QAbstractSocket::ConnectingState
            && socket_state != QAbstractSocket::ConnectedState
            && socket_state != QAbstractSocket::HostLookupState)
            return;
        // A resume request that has been sent may wait for its answer longer than this timeout.
        if (socket_state == QAbstractSocket::ConnectedState && c->resume_socket && c->resume_message_sent)
            return;
        const RelayTransferSnapshot snapshot = c->transfer->snapshot();
        // In other states the transfer has moved past opening, and an abort would cut a connection
        // already in use.
        if (snapshot.state != RelayTransferState::preparing
            && snapshot.state != RelayTransferState::connecting
            && snapshot.state != RelayTransferState::reconnecting)
            return;
        VF_LOG_WARNING("desktop_relay socket_timeout direction=send transfer_fp={} "
                       "server_transfer_fp={} state={} retry_count={} timeout_ms={}",
            ul_fp(c->transfer->id()), server_fp(*c), relay_transfer_state_to_string(snapshot.state),
            snapshot.retry_count, timeout);
        // The transfer is not failed here. The abort ends the socket and leaves the choice of a
        // retry to handle_socket_closed.
        guarded->abort();
    });
}

// Sends the first message on a new connection, either an init or a resume of the known session.
// While background work is not allowed it calls itself again after 10 ms, and the tests above run
// anew, so a pause or stop in between ends the waiting.
void QWebSocketRelayTransport::send_upload_init(const Context &context, bool resume)
{
    if (!context || !context->transfer || context->stopped || !context->socket
        || context->request.files.isEmpty())
        return;
    const RelayTransferState state = context->transfer->snapshot().state;
    if (relay_is_terminal_state(state) || state == RelayTransferState::paused)
        return;
    if (!background_work_allowed()) {
        QTimer::singleShot(10, this, [this, context, resume] { send_upload_init(context, resume); });
        return;
    }
    const StartRelaySendRequest &request = context->request;
    RelayUploadInitOptions options;
    options.using_client_encryption = request.use_client_encryption;
    if (request.use_client_encryption) {
        options.encryption_profile = QString::fromLatin1(kRelayFixedProfileName);
        options.encryption_attempt_id = context->encryption_attempt_id;
        // These are the stored checkpoint values and not the present send position, which may be
        // ahead of them. handle_resume_accepted checks the answer against the same checkpoint.
        options.encrypted_next_frame_index = context->checkpoint_frame_index;
        options.staking_point = context->checkpoint_offset;
        options.checkpoint_tag = context->checkpoint_tag;
    }
    options.bundle_id = request.bundle_id;
    options.bundle_child_id = request.bundle_child_id;
    options.bundle_uploader_grant = request.bundle_uploader_grant;
    options.client_kind = config.client_kind;
    options.durable_restart_resume = config.durable_restart_resume;
    const QJsonObject message = resume
        ? relay_upload_resume_payload(request.files.first(), context->session.relay_session_token,
            context->session.transfer_id, request.fp_auth_code, options,
            request.dero_zaru_reservation_id)
        : relay_upload_init_payload(request.files.first(), context->session.relay_session_token,
            context->session.transfer_id, request.fp_auth_code, options,
            request.dero_zaru_reservation_id);
    context->socket->sendTextMessage(QString::fromUtf8(relay_control_message_text(message)));
    // The socket watchdog reads this and spares a connected socket whose resume request is out.
    context->resume_message_sent = resume;
}

// Handles one control message. Generation and attempt are read once at the start and tested again
// after calls that may run other code, so a message that has been overtaken does not act on a
// newer connection.
void QWebSocketRelayTransport::handle_text_message(const Context &context, const QString &text)
{
    BusyScope busy(this);
    if (!context || !context->transfer || context->stopped || !context->socket)
        return;
    const auto &transfer = context->transfer;
    const quint64 generation = transfer->control_generation();
    const quint64 attempt = context->socket_attempt;
    if (!upload_attempt_is_current(context, generation, attempt))
        return;
    QPointer<QWebSocketRelayTransport> self(this);
    const RelayUploadServerMessageParseResult parsed = parse_relay_upload_server_message(text);
    if (!parsed.ok) {
        fail_transfer(context, RelayErrorCategory::network_error,
            QStringLiteral("Zazuv server sent malformed JSON."), generation);
        return;
    }
    const RelayUploadServerMessage &m = parsed.message;
    const bool encrypted = context->request.use_client_encryption;
    const bool single_link = !context->single_link_locator.isEmpty();
    const QUrl socket_url = context->socket->requestUrl();
    switch (m.kind) {
    case RelayUploadServerMessageKind::Ok: {
        // The grant in this answer replaces the credit, because it starts a new count for the
        // socket, while FcGrant messages add to it. A negative value counts as zero.
        context->send_credit_bytes = std::max<qint64>(0, m.fc_grant);
        // Empty or zero fields in the answer leave the stored session values as they are.
        if (!m.relay_session_token.isEmpty())
            context->session.relay_session_token = m.relay_session_token;
        if (!m.relay_vertical.isEmpty())
            context->session.relay_vertical = m.relay_vertical;
        if (m.relay_token_expires_at > 0)
            context->session.relay_token_expires_at = m.relay_token_expires_at;
        QUrl built;
        if (!single_link) {
            built = encrypted ? relay_encrypted_share_url(context->connection.http_route,
                                    m.direct_url, context->encryption_key,
                                    context->encryption_attempt_id)
                              : relay_share_url(context->connection.http_route, m.direct_url);
        }
        // The sealed descriptor is dropped when the token is taken over, as a resume also does
        // when its token differs.
        context->direct_url_token = m.direct_url;
        context->sealed_descriptor.clear();
        // A later address from the service must stay where the socket in use is.
        if (!m.transfer_url.isEmpty() && relay_endpoint_allowed(m.transfer_url, config, socket_url))
            context->transfer_url = m.transfer_url;
        else if (context->transfer_url.isEmpty())
            context->transfer_url = context->connection.ws_url;
        // From here on a lost socket is reopened with a resume request instead of a new init.
        context->session_phase = 2;
        if (single_link) {
            // Resume metadata goes out before the link is published, so it has been emitted even
            // if publishing fails. It may also end this upload, hence the tests that follow.
            emit_upload_resume_metadata(context, context->transfer_url);
            if (!self)
                return;
            if (upload_attempt_is_current(context, generation, attempt)) {
                const bool published = publish_single_link(context, generation, attempt);
                if (!self || !upload_attempt_is_current(context, generation, attempt))
                    return;
                if (!published) {
                    fail_transfer(context, RelayErrorCategory::server_error,
                        QStringLiteral("Could not publish the Zazuv link. Check your connection "
                                       "and retry this transfer."),
                        generation);
                    return;
                }
            } else {
                return;
            }
        } else {
            context->share_url = built;
            context->share_expires_at = m.expires_at;
        }
        RelayTransportEvent ready = event_of(RelayTransportEventType::session_created);
        ready.share_url = context->share_url;
        ready.share_expires_at = context->share_expires_at;
        ready.transfer_url = context->transfer_url;
        ready.relay_vertical
            = m.relay_vertical.isEmpty() ? context->session.relay_vertical : m.relay_vertical;
        ready.peer_client_kind = m.peer_client_kind;
        ready.peer_durable_restart_resume = m.peer_durable_restart_resume;
        // The metadata is emitted again once the session event has been applied; in the single
        // link case this is the second time, now with the link published.
        if (applied(transfer->apply_transport_event_if_current(ready, generation)))
            emit_upload_resume_metadata(context, context->transfer_url);
        return;
    }
    case RelayUploadServerMessageKind::Start: {
        RelayTransportEvent started = event_of(RelayTransportEventType::transfer_started);
        started.peer_client_kind = m.peer_client_kind;
        started.peer_durable_restart_resume = m.peer_durable_restart_resume;
        if (!applied(transfer->apply_transport_event_if_current(started, generation)))
            return;
        emit_upload_resume_metadata(context, context->transfer_url);
        // On a first connection the pump begins here. Emitting the metadata may have ended or
        // replaced this upload, so the attempt is tested once more.
        if (self && upload_attempt_is_current(context, generation, attempt)) {
            arm_upload_progress_watchdog(context);
            schedule_upload_pump(context);
        }
        return;
    }
    case RelayUploadServerMessageKind::FcGrant:
        // Credit adds up: 40000 left and a grant of 65536 make 105536. The pump is scheduled even
        // when the grant is empty.
        if (m.grant_bytes > 0) {
            context->send_credit_bytes += m.grant_bytes;
            ++context->progress_event_count;
            arm_upload_progress_watchdog(context);
        }
        schedule_upload_pump(context);
        return;
    case RelayUploadServerMessageKind::PendingClose:
        // Once set, written bytes no longer count as progress in on_written. The next
        // open_upload_socket clears it.
        context->pending_close_received = true;
        arm_upload_progress_watchdog(context);
        return;
    case RelayUploadServerMessageKind::Close: {
        auto *local = dynamic_cast<native::LocalRelaySource *>(context->source.get());
        if (local && local->read_lease()) {
            QString error;
            if (!local->verify_identity(context->source_identity, &error)) {
                // The receiver committed and confirmed every byte, each read under a verified
                // identity; failing now would call a delivered transfer failed.
                VF_LOG_WARNING("desktop_relay source_changed_after_delivery transfer_fp={}",
                    ul_fp(transfer->id()));
            }
        }
        // A socket reopened after the receiver confirmed hears "close" before any "start";
        // the transfer passes through transferring on its way to completed.
        const RelayTransferState before = transfer->snapshot().state;
        if ((before == RelayTransferState::connecting || before == RelayTransferState::reconnecting)
            && !applied(transfer->apply_transport_event_if_current(
                event_of(RelayTransportEventType::transfer_started), generation)))
            return;
        // The completed event must be applied before finish_context, which reads the transfer
        // state to report the timing as completed or not.
        if (!applied(transfer->apply_transport_event_if_current(
                event_of(RelayTransportEventType::completed), generation))
            || !self)
            return;
        // Both flags are set before close(), so the disconnected handler finds the context stopped
        // and starts no reconnect.
        context->completed = true;
        context->stopped = true;
        context->socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
        finish_context(context);
        return;
    }
    case RelayUploadServerMessageKind::ResumeMeta:
        handle_resume_accepted(context, m, generation, attempt);
        return;
    case RelayUploadServerMessageKind::Ping:
        context->socket->sendTextMessage(
            QString::fromUtf8(relay_control_message_text(relay_pong_payload())));
        return;
    case RelayUploadServerMessageKind::Other:
        return;
    }
}

// Takes over the restart point named by the service and brings offset, frame index, link and saved
// metadata into line with it. The order matters: an encrypted checkpoint is verified before it is
// stored, and the pump is scheduled after the metadata has been committed.
void QWebSocketRelayTransport::handle_resume_accepted(const Context &context,
    const RelayUploadServerMessage &m, quint64 generation, quint64 attempt)
{
    QPointer<QWebSocketRelayTransport> self(this);
    const auto &transfer = context->transfer;
    const bool encrypted = context->request.use_client_encryption;
    const qint64 file_size = context->request.files.first().size;
    clear_coordination_direct_attempt(*context);
    context->session_phase = 2;
    if (!m.transfer_id.isEmpty())
        context->session.transfer_id = m.transfer_id;
    if (!m.relay_session_token.isEmpty())
        context->session.relay_session_token = m.relay_session_token;
    if (!m.relay_vertical.isEmpty())
        context->session.relay_vertical = m.relay_vertical;
    if (m.relay_token_expires_at > 0)
        context->session.relay_token_expires_at = m.relay_token_expires_at;
    if (!m.transfer_url.isEmpty()
        && relay_endpoint_allowed(m.transfer_url, config, context->socket->requestUrl()))
        context->transfer_url = m.transfer_url;
    context->send_credit_bytes = std::max<qint64>(0, m.fc_grant);

    // An encrypted send restarts only from a checkpoint it can prove it made.
    if (encrypted) {
        // The index must lie between the last stored checkpoint and the frame count, the offset
        // must be the one this index gives, and the tag must match one computed here from the key.
        // With checkpoint 5 and 12 frames, 4 and 13 are refused, and 12 means that no frame is
        // left to send.
        const qint64 n = m.encrypted_next_frame_index;
        const qint64 s = m.staked_offset;
        const bool valid = m.encryption_profile == QLatin1String(kRelayFixedProfileName)
            && m.encryption_attempt_id == context->encryption_attempt_id && n >= 0
            && n <= context->encrypted_frame_count && relay_fixed_frame_offset(file_size, n) == s
            && n >= context->checkpoint_frame_index
            && relay_fixed_tag_matches(m.checkpoint_tag,
                relay_fixed_checkpoint_tag(context->encryption_key, context->encryption_attempt_id, s, n));
        if (!valid) {
            fail_transfer(context, RelayErrorCategory::invalid_transition,
                QStringLiteral("Zazuv encryption resume checkpoint is invalid."), generation);
            return;
        }
    }
    // An offset outside the file is pulled to its edge: for a file of 1000 bytes, 1200 becomes
    // 1000 and -5 becomes 0.
    const qint64 restart = std::clamp<qint64>(m.staked_offset, 0, std::max<qint64>(0, file_size));
    if (config.transfer_resources) {
        // The pipeline restarts from the service's point; the ring and the socket stay.
        stop_shared_send(context, false, false);
        // The seek itself is left to drain_shared_send, because the cancelled pipeline may still
        // be reading the source.
        context->shared_restart_offset = restart;
        context->shared_restart_pending = true;
    } else if (context->source) {
        QString error;
        if (!context->source->seek(restart, &error)) {
            fail_transfer(context, RelayErrorCategory::local_file_changed,
                error.isEmpty() ? QStringLiteral("Could not resume reading the file.") : error,
                generation);
            return;
        }
    }
    // The next pipeline starts at this value, and send_shared_packet refuses a packet that begins
    // anywhere else.
    context->staked_offset = restart;

    if (!m.direct_url.isEmpty() && m.direct_url != context->direct_url_token) {
        context->direct_url_token = m.direct_url;
        context->sealed_descriptor.clear();
    }
    // A published link has to follow the token, so a failed update ends the transfer before file
    // data goes out on this socket.
    if (!context->single_link_locator.isEmpty() && !context->direct_url_token.isEmpty()) {
        const bool published = publish_single_link(context, generation, attempt);
        if (!self || !upload_attempt_is_current(context, generation, attempt))
            return;
        if (!published) {
            fail_transfer(context, RelayErrorCategory::server_error,
                QStringLiteral("Could not update the Zazuv link. Check your connection and retry "
                               "this transfer."),
                generation);
            return;
        }
    }
    if (encrypted) {
        const qint64 n = m.encrypted_next_frame_index;
        // The pump looks for this frame in the replay ring first and builds a pipeline from here
        // if the ring does not hold it.
        context->encrypted_resume_frame_index = n;
        context->all_frames_checkpointed = n == context->encrypted_frame_count;
        // The stored checkpoint moves forward only, and its three values change together because
        // the tag is computed over the offset and the index.
        if (n > context->checkpoint_frame_index) {
            context->checkpoint_frame_index = n;
            context->checkpoint_offset = m.staked_offset;
            context->checkpoint_tag = m.checkpoint_tag;
        }
    }
    RelayResumeMetadata metadata = build_upload_resume_metadata(context, context->transfer_url);
    metadata.upload_init_accepted = true;
    metadata.resume_eligible = true;
    metadata.staked_offset = restart;
    metadata.encrypted_staked_chunk_index = m.encrypted_staked_chunk_index;
    metadata.peer_client_kind = m.peer_client_kind;
    metadata.peer_durable_restart_resume = m.peer_durable_restart_resume;
    if (encrypted) {
        metadata.encryption_profile = m.encryption_profile;
        metadata.encryption_attempt_id = m.encryption_attempt_id;
        metadata.encrypted_next_frame_index = m.encrypted_next_frame_index;
        metadata.checkpoint_tag = m.checkpoint_tag;
    }
    RelayTransportEvent event = event_of(RelayTransportEventType::resume_metadata_updated);
    event.resume_metadata = metadata;
    event.peer_client_kind = m.peer_client_kind;
    event.peer_durable_restart_resume = m.peer_durable_restart_resume;
    if (!applied(transfer->apply_transport_event_if_current(event, generation)))
        return;
    // Sending goes on only after the state has been saved; otherwise the transfer would continue
    // with a restart point that was not recorded.
    const bool committed = commit_resume_metadata(transfer->id(), metadata);
    if (!self || !upload_attempt_is_current(context, generation, attempt))
        return;
    if (!committed) {
        fail_transfer(context, RelayErrorCategory::unknown,
            QStringLiteral("Could not save Zazuv resume state."), generation);
        return;
    }
    // An upload in a bundle goes back to waiting for its receiver, and the Start message schedules
    // the pump later.
    if (!context->request.bundle_id.isEmpty()) {
        transfer->apply_transport_event_if_current(
            event_of(RelayTransportEventType::receiver_pending), generation);
        arm_upload_progress_watchdog(context);
        return;
    }
    RelayTransportEvent started = event_of(RelayTransportEventType::transfer_started);
    started.peer_client_kind = m.peer_client_kind;
    started.peer_durable_restart_resume = m.peer_durable_restart_resume;
    if (applied(transfer->apply_transport_event_if_current(started, generation))) {
        arm_upload_progress_watchdog(context);
        schedule_upload_pump(context);
    }
}

// Puts the transfer into waiting for its peer and gives up the reconnect admission meanwhile. On a
// false return the event was not applied, and the admission is left as it was.
bool QWebSocketRelayTransport::apply_peer_pending(const Context &context, quint64 generation)
{
    RelayTransportEvent event = event_of(RelayTransportEventType::resume_peer_pending);
    event.error_category = RelayErrorCategory::resume_peer_pending;
    event.error_message = relay_safe_error_message(RelayErrorCategory::resume_peer_pending);
    if (!applied(context->transfer->apply_transport_event_if_current(event, generation)))
        return false;
    release_upload_reconnect_admission(context);
    return true;
}

// Chooses what follows a lost connection. Final causes are tested first: cancelled, authorization
// gone, fatal refusal. Then come the fallback from a direct attempt, coordination, a redirect and
// at last an ordinary retry. A direct or coordination branch whose event is not applied falls
// through to the later ones.
void QWebSocketRelayTransport::handle_socket_closed(const Context &context)
{
    if (!context || !context->transfer || context->stopped)
        return;
    const auto &transfer = context->transfer;
    // Code, reason and address are read first because stop_shared_send takes the socket off the
    // context.
    const int code = context->socket ? int(context->socket->closeCode()) : 1000;
    const QString reason = context->socket ? context->socket->closeReason() : QString();
    const QUrl closing_url = context->socket ? context->socket->requestUrl() : QUrl();
    if (config.transfer_resources)
        stop_shared_send(context, false, true);
    const quint64 generation = transfer->control_generation();
    // Delayed work of the closed socket goes stale at once. Attempt 3 becomes 4 here, the next
    // open is scheduled under 4, and open_upload_socket then makes it 5.
    const quint64 attempt = ++context->socket_attempt;
    const bool resume = context->session_phase == 2;
    {
        const RelayTransferSnapshot snapshot = transfer->snapshot();
        VF_LOG_INFO("desktop_relay socket_closed direction=send transfer_fp={} "
                    "server_transfer_fp={} state={} retry_count={} reason={}",
            ul_fp(transfer->id()), server_fp(*context), relay_transfer_state_to_string(snapshot.state),
            snapshot.retry_count, logged_close_reason(reason));
    }
    auto coordination = relay_coordination_close_from_reason(reason);
    // An address that is not allowed is removed while the rest of the coordination stays, so the
    // transfer waits for the given delay and goes back to its stable address.
    if (coordination && coordination->connect_to
        && !relay_endpoint_allowed(*coordination->connect_to, config, closing_url))
        coordination->connect_to.reset();

    if (transfer->snapshot().state == RelayTransferState::cancelled) {
        context->stopped = true;
        finish_context(context);
        return;
    }
    if (relay_close_reason_is_dero_zaru_authorization_failure(reason)) {
        clear_coordination_direct_attempt(*context);
        fail_transfer(context, RelayErrorCategory::pass_required,
            QStringLiteral("This Dero Zaru authorization is no longer available. Refresh Zazuv "
                           "and select the pass again."),
            generation);
        return;
    }
    // 1008 is the WebSocket close code for a policy violation; it ends the transfer just as a
    // fatal reason does, without a retry.
    if (code == 1008 || relay_close_reason_is_resume_fatal(reason)) {
        clear_coordination_direct_attempt(*context);
        fail_transfer(context, RelayErrorCategory::invalid_transition,
            QStringLiteral("The Zazuv service refused to continue this transfer."), generation);
        return;
    }
    if (context->direct_attempt_active) {
        // The fallback is the address stored when the direct attempt began, then the transfer
        // address, then that of the connection. Address and delay are copied before the direct
        // attempt is cleared.
        QUrl fallback = context->direct_fallback_url;
        if (fallback.isEmpty())
            fallback = context->transfer_url;
        if (fallback.isEmpty())
            fallback = context->connection.ws_url;
        const int delay = context->direct_fallback_delay_ms;
        clear_coordination_direct_attempt(*context);
        if (relay_direct_owner_close_allows_stable_fallback(code, reason, coordination)
            && apply_peer_pending(context, generation)) {
            VF_LOG_INFO("desktop_relay coordination_direct_fallback direction=send "
                        "transfer_fp={} server_transfer_fp={} retry_after_ms={}",
                ul_fp(transfer->id()), server_fp(*context), delay);
            schedule_upload_open(context, fallback, resume, delay, generation, attempt);
            return;
        }
    }
    if (coordination) {
        const QUrl stable
            = context->transfer_url.isEmpty() ? context->connection.ws_url : context->transfer_url;
        if (apply_peer_pending(context, generation)) {
            // A given address is tried at once, with the stable one kept for the fallback branch
            // above. Without one, the stable address is tried after the delay the service asked
            // for.
            if (coordination->connect_to) {
                context->direct_attempt_active = true;
                context->direct_fallback_url = stable;
                context->direct_fallback_delay_ms = coordination->retry_after_ms;
                VF_LOG_INFO("desktop_relay coordination_direct_connect direction=send "
                            "transfer_fp={} server_transfer_fp={}",
                    ul_fp(transfer->id()), server_fp(*context));
                schedule_upload_open(context, *coordination->connect_to, resume, 0, generation, attempt);
            } else {
                schedule_upload_open(
                    context, stable, resume, coordination->retry_after_ms, generation, attempt);
            }
            return;
        }
    }
    if (const auto redirect = relay_redirect_url_from_close_reason(reason)) {
        const bool allowed = relay_endpoint_allowed(*redirect, config, closing_url);
        // The count moves only for allowed addresses. With a limit of 3, counts 0, 1 and 2 are
        // followed, and a fourth redirect is handled like an ordinary loss.
        if (allowed && context->redirect_count++ < config.max_reconnect_attempts) {
            // A stream under way cannot go back to connecting directly; it reconnects, and
            // the service answers the new socket's hello with its restart point.
            if (transfer->snapshot().state == RelayTransferState::transferring
                && !applied(transfer->apply_transport_event_if_current(
                    event_of(RelayTransportEventType::peer_disconnected), generation)))
                return;
            schedule_upload_open(context, *redirect, context->resume_socket, 0, generation, attempt);
            return;
        }
    }
    const RelayErrorCategory category = relay_close_reason_is_resume_retryable(reason)
        ? RelayErrorCategory::resume_peer_pending
        : RelayErrorCategory::network_error;
    const QString message = relay_safe_error_message(category);
    // A resume needs both the transfer id and the session token. Without them, or if resuming was
    // not asked for, the loss is final.
    if (!context->request.resumable_requested || context->session.transfer_id.isEmpty()
        || context->session.relay_session_token.isEmpty()) {
        fail_transfer(context, category, message, generation);
        return;
    }
    RelayTransportEvent retry = event_of(RelayTransportEventType::retry_requested);
    retry.error_category = category;
    retry.error_message = message;
    // There are three outcomes: no value leaves the transfer alone, true schedules the next open,
    // and false is a refused retry that is sorted out further down.
    const std::optional<bool> result = transfer->apply_transport_event_if_current(retry, generation);
    if (!result)
        return;
    if (*result) {
        release_upload_reconnect_admission(context);
        const int delay = std::max(0, transfer->next_retry_delay_ms());
        const RelayTransferSnapshot snapshot = transfer->snapshot();
        VF_LOG_INFO("desktop_relay retry_scheduled direction=send transfer_fp={} "
                    "server_transfer_fp={} state={} retry_count={} delay_ms={}",
            ul_fp(transfer->id()), server_fp(*context), relay_transfer_state_to_string(snapshot.state),
            snapshot.retry_count, delay);
        const QUrl url
            = context->transfer_url.isEmpty() ? context->connection.ws_url : context->transfer_url;
        schedule_upload_open(context, url, resume, delay, generation, attempt);
        return;
    }
    // The transfer has already recorded that its retries are used up, so the context is wound up
    // without a second failure event.
    if (transfer->snapshot().last_error_category == RelayErrorCategory::retry_exhausted) {
        context->stopped = true;
        finish_context(context);
        return;
    }
    fail_transfer(context, category, message, generation);
}

// Marks the transfer as failed and winds up its context. With a generation the event is applied
// first, and if that yields no value the call leaves without touching the context. Without one,
// the event is applied once the context has been stopped.
void QWebSocketRelayTransport::fail_transfer(const Context &context, RelayErrorCategory category,
    const QString &message, std::optional<quint64> generation)
{
    if (!context || !context->transfer)
        return;
    const auto &transfer = context->transfer;
    RelayTransportEvent event = event_of(RelayTransportEventType::failed);
    event.error_category = category;
    event.error_message = message;
    if (generation && !transfer->apply_transport_event_if_current(event, *generation))
        return;
    const RelayTransferSnapshot snapshot = transfer->snapshot();
    if (!context->request.bundle_id.isEmpty()) {
        VF_LOG_WARNING("desktop_relay bundle_transfer_failed direction=send transfer_fp={} "
                       "server_transfer_fp={} state={} retry_count={} category={} "
                       "detail=local_bundle_failure",
            ul_fp(transfer->id()), server_fp(*context), relay_transfer_state_to_string(snapshot.state),
            snapshot.retry_count, relay_error_category_to_string(category));
    } else {
        VF_LOG_WARNING("desktop_relay transfer_failed direction=send transfer_fp={} "
                       "server_transfer_fp={} state={} retry_count={} category={} error={}",
            ul_fp(transfer->id()), server_fp(*context), relay_transfer_state_to_string(snapshot.state),
            snapshot.retry_count, relay_error_category_to_string(category), diagnostic_text(message));
    }
    release_upload_reconnect_admission(context);
    // Set before the event below, so code that runs in answer to it finds this attempt no longer
    // current.
    context->stopped = true;
    if (!generation)
        transfer->apply_transport_event(event);
    finish_context(context);
}

// Winds the upload down and takes it out of the map. It can run more than once: while the pipeline
// is still settling it returns early with the context registered, and the retirement timer calls
// it again. The source is closed last because running stages read through it.
void QWebSocketRelayTransport::finish_context(const Context &context)
{
    if (!context || !context->transfer)
        return;
    release_upload_read_lease(context, false);
    report_payload_timing(context->payload_timing, context->transfer->id(), QStringLiteral("send"),
        context->socket_attempt,
        context->transfer->snapshot().state == RelayTransferState::completed);
    release_upload_reconnect_admission(context);
    ++context->progress_watchdog_generation;
    // With the timer gone, the progress watchdog cannot act during a wind-down that may take
    // several passes.
    if (context->progress_watchdog) {
        context->progress_watchdog->stop();
        context->progress_watchdog->disconnect();
        context->progress_watchdog.reset();
    }
    if (config.transfer_resources) {
        stop_shared_send(context, true, true);
        if (!drain_shared_send(context)) {
            // Finished again by the retirement pass once the pipeline has settled.
            schedule_shared_send_retirement(context);
            return;
        }
        QObject::disconnect(context->resources_connection);
    }
    if (context->source)
        context->source->close();
    context->last_progress.invalidate();
    const QString id = context->transfer->id();
    // A newer context registered under the same id is left in place.
    if (upload_contexts.value(id) == context)
        upload_contexts.remove(id);
}

namespace {

// What outlives a destroyed send until its pipeline has settled.
struct DetachedSendRetirement
{
    std::deque<std::shared_ptr<const native::RelaySendPacket>> packets;
    std::unique_ptr<native::RelaySendPipeline> pipeline;
    std::unique_ptr<native::RelaySource> source;
};

void continue_detached_send_retirement(
    const std::shared_ptr<DetachedSendRetirement> &retirement, QObject *poster)
{
    // Packets can go at once, since the socket was handed to retire_relay_socket before this
    // began. The pipeline is polled every millisecond until it settles and is then freed before
    // the source it reads from.
    retirement->packets.clear();
    if (retirement->pipeline && !retirement->pipeline->settled()) {
        QTimer::singleShot(1, poster, [retirement, poster] {
            continue_detached_send_retirement(retirement, poster);
        });
        return;
    }
    retirement->pipeline.reset();
    if (retirement->source)
        retirement->source->close();
    retirement->source.reset();
    poster->deleteLater();
}

} // namespace

// Cancels the pipeline but does not block until it ends. If stages are still running, pipeline,
// packets and source move into a detached record that outlives the context; otherwise the source
// is closed on the spot.
QWebSocketRelayTransport::UploadContext::~UploadContext()
{
    if (auto *local = dynamic_cast<native::LocalRelaySource *>(source.get()))
        local->release_read_lease();
    if (send_pipeline)
        send_pipeline->cancel();
    retire_relay_socket(socket, transport_busy);
    socket = nullptr;
    if (send_pipeline && !send_pipeline->settled()) {
        // Stages still running read through the source's handle; both stay until they end.
        auto detached = std::make_shared<DetachedSendRetirement>();
        detached->packets = std::move(shared_packets);
        detached->pipeline = std::move(send_pipeline);
        detached->source = std::move(source);
        // The poster has no parent, so the polling goes on without the context or transport; it
        // deletes itself at the end.
        auto *poster = new QObject();
        QTimer::singleShot(0, poster, [detached, poster] {
            continue_detached_send_retirement(detached, poster);
        });
        return;
    }
    // Reached when there is no pipeline or it has settled, so no stage is reading when the source
    // is closed.
    if (source)
        source->close();
}

} // namespace vorlen::desktop::relay
