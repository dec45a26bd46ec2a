/*
 * Runs the receiving end of a relay transfer over a WebSocket: it opens the socket, sends an init
 * or resume message, takes in control and data messages, and decides after a close whether to
 * retry, reroute or fail. An open passes a row of gates and is scheduled again when one is not met
 * yet. Messages that cannot be handled at once wait in a deferred queue, which a timer drains in
 * arrival order. Callbacks and queued packets carry the socket and the generations they belong to,
 * so late ones fall away after a pause or reconnect. The process functions share one convention:
 * true means the input is done with, false means keep it and try again.
 */
#include "native_relay/transport/relay_transport.h"

#include "client_side_crypto/ws_relay_encryption.h"
#include "core/desktop_diagnostics.h"
#include "core/desktop_url_rule.h"
#include "core/fmt_qt.h"
#include "desktop_client/relay/relay_endpoint_rule.h"
#include "desktop_client/relay/relay_file_placement.h"
#include "desktop_client/relay/relay_links.h"
#include "desktop_client/relay/relay_path_utilities.h"
#include "desktop_client/relay/relay_protocol.h"
#include "desktop_client/relay/relay_transfer.h"

#include <QAbstractSocket>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QWebSocket>

#include <chrono>
#include <limits>

namespace vorlen::desktop::relay {

namespace {

using namespace detail;

// Covers the queued events together with the partial frame in carry_bytes. Text is charged at two
// bytes per UTF-16 unit, binary at its size.
constexpr qint64 kDeferredLimitBytes = 8388608;
// Binary messages merged into the last queued event do not add to this count.
constexpr int kDeferredLimitEvents = 64;
// Compared with the length a frame header declares before memory is reserved for that frame. It
// lies 28 below 67108864, the largest message size set on a socket here.
constexpr qint64 kMaxFramePlaintext = 67108836;
// Compared with QString::size(), so it counts UTF-16 units, 32768 of them, and applies when this
// socket offered a receive window.
constexpr int kControlAllowance = 0x8000;

// Log lines name a transfer by this fingerprint instead of by its id.
QString fp(const QString &text)
{
    return diagnostic_fingerprint(text, 12);
}

// The other fields keep their defaults, so a caller fills in what its event type needs.
RelayTransportEvent dl_event_of(RelayTransportEventType type)
{
    RelayTransportEvent event;
    event.type = type;
    return event;
}

// Taken from the steady clock, so the difference between two readings does not jump when the wall
// clock is set.
std::int64_t steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The message is serialised to UTF-8 bytes, while QWebSocket::sendTextMessage takes a QString.
QString control_text(const QJsonObject &object)
{
    return QString::fromUtf8(relay_control_message_text(object));
}

// The link's profile name alone decides. A fixed link gets checkpoint tags, frame sizes that
// follow from the file size, and the offer of a receive window.
bool is_fixed(const RelayDownloadLink &link)
{
    return link.resume_profile == QLatin1String(kRelayFixedProfileName);
}

// Close reasons are outside text and may carry tokens: only their code, delay and address
// reach the log.
QString logged_reason(const QString &reason)
{
    // A reason that is not a JSON object, such as a plain sentence, goes to the log through
    // diagnostic_text as a whole.
    const QJsonDocument document = QJsonDocument::fromJson(reason.toUtf8());
    if (!document.isObject())
        return diagnostic_text(reason);
    const QJsonObject object = document.object();
    // Other keys are dropped. A reason holding the code busy, retry_after_ms 500 and a token is
    // logged as code:busy,retry_after_ms:500.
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

// Opens a socket after a delay, provided the transfer is still under the same control generation
// when the timer fires. The lambda holds the context by shared pointer, and using this as the
// receiver cancels the timer if the transport is destroyed first.
void QWebSocketRelayTransport::schedule_download_open(const Download &context, const QUrl &url,
    bool resume, int delay_ms, quint64 generation, bool clear_refresh)
{
    QTimer::singleShot(std::max(0, delay_ms), Qt::PreciseTimer, this,
        [this, context, url, resume, generation, clear_refresh] {
            // A pause, resume or finish during the wait makes this open obsolete; whoever caused
            // the change has to schedule its own.
            if (!download_control_is_current(context, generation))
                return;
            // Cleared when the timer fires and not when it is set, so a dropped timer leaves the
            // flags as they were. With both cleared, a resume over a single-file link resolves the
            // link again.
            if (clear_refresh) {
                context->single_link_refreshed = false;
                context->single_link_refresh_used = false;
            }
            open_download_socket(context, url, resume);
        });
}

// Passes the gates in a set order: transfer state, background work, committed file, link refresh,
// admission, earlier file work, memory. Per-socket state is reset after the last gate, so an
// attempt turned back earlier has not disturbed it.
void QWebSocketRelayTransport::open_download_socket(const Download &context, const QUrl &url, bool resume)
{
    BusyScope busy(this);
    if (!context || !context->transfer || context->finished)
        return;
    const auto transfer = context->transfer;
    // A paused transfer is opened again by its resume, so nothing is scheduled here.
    const RelayTransferState state = transfer->snapshot().state;
    if (state == RelayTransferState::paused || relay_is_terminal_state(state))
        return;
    // Read once and used for the rest of this attempt, including the socket's callbacks. Steps
    // below can run outside code, so they are followed by a check against it.
    const quint64 g = transfer->control_generation();
    // One socket per context: a second open while one is live would replace it under its own
    // callbacks.
    if (live_download_socket(*context))
        return;
    // Asked again every 10 ms with the same arguments for as long as background work is held back.
    if (!background_work_allowed()) {
        schedule_download_open(context, url, resume, 10, g, false);
        return;
    }
    // In committed recovery the output already stands at its final path and incoming data is
    // checked against it. Its digest must be ready, the file unchanged and the certification
    // passed before a connection is worth making.
    if (context->committed_recovery) {
        if (!context->commit_digest_ready) {
            schedule_download_commit_digest(context, url, resume);
            return;
        }
        // A changed file cannot be matched against the transfer any more, so this ends the
        // download instead of retrying.
        if (!context->commit_digest || !context->commit_digest->unchanged()) {
            fail_download(context, RelayErrorCategory::local_file_changed,
                QStringLiteral("The committed Zazuv file changed."));
            return;
        }
        // A false that neither finished nor paused the transfer means not yet, and the open is
        // tried again in 10 ms.
        if (!certify_committed_download(context)) {
            if (!context->finished && transfer->snapshot().state != RelayTransferState::paused)
                schedule_download_open(context, url, resume, 10, g, false);
            return;
        }
    }
    // A resume over a single-file link resolves that link once more before connecting.
    // single_link_refreshed keeps the nested call below from doing it a second time.
    if (resume && !context->single_link_refreshed
        && parse_relay_single_link(context->request.download_link).valid) {
        RelayDownloadLink fresh;
        QString fresh_id;
        RelayErrorCategory category = RelayErrorCategory::invalid_transition;
        // The transfer may be paused or restarted while the link is being resolved, so control is
        // checked before the result is used.
        const bool resolved = resolve_single_link(context->request.download_link, &fresh, &fresh_id, &category);
        if (!download_control_is_current(context, g))
            return;
        if (resolved) {
            // An empty stored id accepts the first one seen. A different id would mean another
            // transfer, whose bytes must not continue the saved prefix.
            if (!context->single_link_transfer_id.isEmpty() && context->single_link_transfer_id != fresh_id) {
                fail_download(context, RelayErrorCategory::invalid_transition,
                    QStringLiteral("Zazuv single-file link could not be refreshed."), g);
                return;
            }
            // The saved prefix and the checkpoint tag depend on key, profile and attempt id, so
            // for an encrypted link all three must match. For a plain link it is enough that both
            // are plain.
            const bool same_identity = fresh.encrypted == context->link.encrypted
                && (!fresh.encrypted
                    || (fresh.content_key == context->link.content_key
                        && fresh.resume_profile == context->link.resume_profile
                        && fresh.encryption_attempt_id == context->link.encryption_attempt_id));
            if (!same_identity) {
                fail_download(context, RelayErrorCategory::invalid_transition,
                    QStringLiteral("Zazuv single-file encryption identity changed."), g);
                return;
            }
            // The endpoint has just come from outside, so it is held to the URL rule before it
            // replaces the stored link.
            if (!desktop_url_is_allowed(fresh.endpoint, config.allow_local_http)) {
                fail_download(context, RelayErrorCategory::invalid_transition,
                    QStringLiteral("Invalid Zazuv download link."), g);
                return;
            }
            // Link, id and flag are set before the nested call, which then skips this block and
            // passes the earlier gates again with the fresh endpoint instead of the url given
            // here.
            context->link = fresh;
            context->single_link_transfer_id = fresh_id;
            context->single_link_refreshed = true;
            open_download_socket(context, fresh.endpoint, true);
            return;
        }
        // These categories may pass with time and are retried with the transfer's own delay.
        // Others go straight to the failure below.
        if (category == RelayErrorCategory::server_error || category == RelayErrorCategory::network_error
            || category == RelayErrorCategory::rate_limited) {
            RelayTransportEvent retry = dl_event_of(RelayTransportEventType::retry_requested);
            retry.error_category = category;
            retry.error_message = QStringLiteral("Refreshing the Zazuv link. Retrying shortly.");
            // An empty result means the control generation has moved on and this attempt has no
            // more say. False means the transfer did not take the retry, and the failure below
            // applies.
            const auto taken = transfer->apply_transport_event_if_current(retry, g);
            if (!taken)
                return;
            if (*taken) {
                // The reconnect slot is given back for the length of the wait and asked for again
                // by the next open.
                release_download_reconnect_admission(context);
                schedule_download_open(context, url, true, transfer->next_retry_delay_ms(), g, false);
                return;
            }
        }
        // A failed resolve may leave the category at none, which would make a failure without a
        // cause, so it is replaced.
        fail_download(context,
            category == RelayErrorCategory::none ? RelayErrorCategory::invalid_transition : category,
            QStringLiteral("Zazuv single-file link could not be refreshed. Check the link and retry."), g);
        return;
    }
    // False means the admission callback will open the socket, now or later, or that an earlier
    // request is still waiting.
    if (!acquire_download_reconnect_admission(context, url, resume))
        return;
    // An outdated generation and a refused event both stop the attempt here. The second check
    // covers observers that react to the event by pausing or cancelling.
    if (!transfer->apply_transport_event_if_current(dl_event_of(RelayTransportEventType::connecting), g)
             .value_or(false)
        || !download_control_is_current(context, g))
        return;
    // Connecting to the remembered transfer address uses up the one alternative route of this
    // refresh, so the close handler will not choose it again.
    if (context->single_link_refreshed && url == context->transfer_url)
        context->single_link_refresh_used = true;
    // File work of the earlier attempt has to be drained before this one resets the receive state.
    // If that has not finished the context, the open is tried again in 10 ms.
    if (!drain_receive_file_epoch(context)) {
        if (!context->finished)
            schedule_download_open(context, url, resume, 10, g, false);
        return;
    }
    // A saved-prefix check cut short by the last socket still owes its end report.
    if (std::exchange(context->checking_saved_reported, false) && config.report_receive_phase) {
        // The report calls outside code that may destroy the transport, hence the guarded pointer.
        // The open is scheduled anew instead of continued, so the gates are checked again after
        // the callback.
        const QPointer<QWebSocketRelayTransport> self(this);
        config.report_receive_phase(transfer->id(), QStringLiteral("checking_saved_finished"), 0, 0);
        if (self)
            schedule_download_open(context, url, resume, 0, g, false);
        return;
    }
    {
        // Below the memory the receive needs it waits visibly and asks again, never for less.
        // Without a valid memory sample the wait is expected to be short; one that lasts is
        // shown and logged all the same, with the reason.
        const bool ready = ensure_receive_cpu(context);
        // Set by note_memory_wait once the wait has gone on long enough to be shown without a
        // valid memory sample.
        bool lasting = false;
        if (config.transfer_resources) {
            const QPointer<QWebSocketRelayTransport> self(this);
            const QString waiting_phase = QStringLiteral("waiting_for_transfer_memory");
            const RelayTransferActivity current = transfer->snapshot().activity;
            const bool waiting = current.phase == waiting_phase;
            const bool admission = config.transfer_resources->snapshot().admission_sample_valid;
            // The wait record is closed as soon as memory is there, even if the wait was never
            // shown.
            if (ready)
                end_memory_wait(context->memory_wait, *transfer, "receive");
            else
                lasting = note_memory_wait(context->memory_wait, *transfer, "receive");
            // With a valid sample the wait shows at once; without one it shows when it lasts, and
            // then with the unmeasured reason.
            const bool shown = !ready && (admission || lasting);
            const QString reason = shown && !admission
                ? QString::fromLatin1(k_relay_memory_unmeasured_reason)
                : QString();
            // An event is posted just when the shown state or its reason changes, so polling does
            // not flood observers. Waiting already shown for the same reason posts nothing; memory
            // arriving posts an event with an empty phase, which ends the display.
            if (shown != waiting || (shown && current.reason != reason)) {
                RelayTransportEvent activity = dl_event_of(RelayTransportEventType::activity_updated);
                if (shown) {
                    activity.activity.phase = waiting_phase;
                    activity.activity.reason = reason;
                }
                transfer->apply_transport_event_if_current(activity, g);
                // Observers of the activity event may have destroyed the transport or changed the
                // transfer.
                if (!self || !download_control_is_current(context, g))
                    return;
            }
        }
        if (!ready) {
            // Polls at 10 ms while the wait is young and at 1000 ms once it lasts.
            int delay = lasting ? 1000 : 10;
            // With a valid sample the shortage is real and may go on, so the reconnect slot is
            // given back and the poll slows to one second.
            if (config.transfer_resources && config.transfer_resources->snapshot().admission_sample_valid) {
                release_download_reconnect_admission(context);
                delay = 1000;
            }
            schedule_download_open(context, url, resume, delay, g, false);
            return;
        }
    }

    // From here on the attempt goes ahead. The per-socket state is cleared before the new socket
    // exists, so its callbacks cannot meet values left by the last one.
    context->socket_resume = resume;
    context->resume_handshake_pending = false;
    context->ready_accepted = false;
    // Makes packet identities and pump timers of the previous socket outdated.
    ++context->socket_generation;
    context->deferred_pump_scheduled = false;
    // Owed to the previous socket; the resume message sent on the new one states the position
    // itself.
    context->staking_point_owed = false;
    context->deferred_events.clear();
    context->deferred_bytes = 0;
    context->carry_bytes.clear();
    context->reset_compatibility_receive();
    context->progress_ticks = 0;
    context->eof_received = false;
    context->deferred_overflow = false;
    // Cleared so that the first descriptor on this socket is not taken for a repeat of, or a
    // change to, one from the last socket.
    context->ready_descriptor = QJsonObject();
    context->resume_descriptor = QJsonObject();

    // Closes the timing of the previous attempt under its own number before the record is replaced
    // and the count goes up.
    report_payload_timing(context->payload_timing, transfer->id(), QStringLiteral("receive"),
        context->socket_attempts, false);
    context->payload_timing = native::RelayPayloadTiming();
    ++context->socket_attempts;
    // Only frames that pass the receive queue are held to a window. The socket keeps the
    // queue's reservation (ingress, else the plain path's) for the data it may still hold.
    std::shared_ptr<native::TransferMemoryReservation> held;
    if (context->receive_cpu) {
        held = context->receive_cpu->ingress_reservation();
        if (!held)
            held = context->receive_cpu->plain_control_reservation();
    }
    // Offers a 7 MiB window if memory is reserved for it and the link is fixed. Zero means no
    // offer: the init message then leaves out receive_flow_control.
    context->receive_credit.reset(held && is_fixed(context->link) ? 7340032 : 0);

    context->socket = native::RelayReceiveSocket::create(transfer->id(), held);
    // Records of sockets already released are dropped here, so the list does not grow with each
    // reconnect.
    std::erase_if(receive_socket_states, [](const auto &s) { return !s || s->released.load(); });
    receive_socket_states.push_back(context->socket.state);
    QWebSocket *socket = context->socket.socket.data();
    // Caps at 8 MiB what Qt reads ahead from the network while this side is slow.
    socket->setReadBufferSize(8388608);
    // An encrypted message may be up to 8 MiB on a fixed link and up to 64 MiB otherwise; Qt
    // refuses larger ones.
    if (context->link.encrypted)
        socket->setMaxAllowedIncomingMessageSize(is_fixed(context->link) ? 8388608 : 67108864);
    else if (config.transfer_resources && config.transfer_resources->snapshot().admission_sample_valid)
        socket->setMaxAllowedIncomingMessageSize(context->request.expected_size < 0
                ? 67108864
                : std::clamp<qint64>(context->request.expected_size, 131072, 67108864));

    VF_LOG_INFO("desktop_relay socket_open direction=receive transfer_fp={} server_transfer_fp={} "
                "resume={} url={}",
        fp(transfer->id()), fp(context->server_transfer_id), resume, diagnostic_endpoint(url));
    // Armed before open(), so a connection attempt that hangs is covered from its start.
    arm_download_socket_watchdog(context, socket);

    const QPointer<QWebSocketRelayTransport> self(this);
    const QPointer<QWebSocket> guarded(socket);
    // Captured by value in the handlers, so the record stays valid even if a handler drops the
    // socket.
    const auto state_record = context->socket.state;
    // Guards the handlers below: transport and socket still exist, the socket is still the
    // context's live one, and control has not moved on.
    const auto current = [self, context, guarded, g] {
        return self && guarded && live_download_socket(*context) == guarded.data()
            && self->download_control_is_current(context, g);
    };
    // Built when a message arrives and not once per socket, because the cpu generation can change
    // while the socket stays open.
    const auto identity = [context, guarded, g] {
        return DownloadPacketIdentity { guarded, g, context->cpu_generation, context->socket_generation };
    };
    connect(socket, &QWebSocket::connected, this, [this, context, guarded, g, state_record, current, resume] {
        // Lives as long as the handler and marks the socket record as in use for that time.
        native::RelayReceiveSocketCallback in_use(state_record);
        if (!current())
            return;
        const RelayTransferSnapshot s = context->transfer->snapshot();
        VF_LOG_INFO("desktop_relay socket_connected direction=receive transfer_fp={} "
                    "server_transfer_fp={} resume={} state={} retry_count={}",
            fp(context->transfer->id()), fp(context->server_transfer_id), resume,
            relay_transfer_state_to_string(s.state), s.retry_count);
        // Observers may pause or cancel in response, which is why the check is repeated before the
        // init message goes out.
        context->transfer->apply_transport_event_if_current(dl_event_of(RelayTransportEventType::connecting), g);
        if (!current())
            return;
        send_download_init(context, resume);
        if (!current())
            return;
        // QWebSocket keeps its network socket as a direct child. Watching it shows bytes arriving
        // before Qt has a full frame to report, so a slow link is not taken for a stalled one.
        // Without such a child the polling is left out.
        if (auto *network = guarded->findChild<QAbstractSocket *>(QString(), Qt::FindDirectChildrenOnly)) {
            // A child of the socket, so it is deleted together with it.
            auto *poll = new QTimer(guarded.data());
            auto seen = std::make_shared<qint64>(0);
            // Held weakly, so the repeating timer does not keep the context alive.
            const std::weak_ptr<DownloadContext> weak = context;
            const QPointer<QAbstractSocket> net(network);
            const QPointer<QWebSocketRelayTransport> self(this);
            connect(poll, &QTimer::timeout, this, [self, weak, guarded, net, g, seen] {
                const auto c = weak.lock();
                if (!self || !c || !guarded || !net || live_download_socket(*c) != guarded.data()
                    || !self->download_control_is_current(c, g))
                    return;
                const qint64 n = std::max<qint64>(0, net->bytesAvailable());
                // Growth since the last look counts as progress; a drop just lowers the mark.
                // Readings of 0, 4000, 1000 and 5000 bytes give two ticks, at 4000 and at 5000.
                if (n > *seen) {
                    ++c->progress_ticks;
                    self->arm_download_progress_watchdog(c);
                }
                *seen = n;
            });
            connect(guarded.data(), &QWebSocket::disconnected, poll, &QTimer::stop);
            poll->start(100);
        }
    });
    connect(socket, &QWebSocket::textMessageReceived, this,
        [this, context, state_record, current, identity](const QString &text) {
            native::RelayReceiveSocketCallback in_use(state_record);
            if (current())
                handle_download_text_message(context, text, identity());
        });
    // The identity is taken here, at arrival, and stays with the bytes if they have to wait in the
    // deferred queue.
    connect(socket, &QWebSocket::binaryMessageReceived, this,
        [this, context, state_record, current, identity](const QByteArray &bytes) {
            native::RelayReceiveSocketCallback in_use(state_record);
            if (current())
                handle_download_binary_message(context, bytes, identity());
        });
    // Fires for each frame of a message, before the message is whole, so a large fragmented
    // message keeps the progress watchdog content. The payload itself is handled by the message
    // signal above.
    connect(socket, &QWebSocket::binaryFrameReceived, this,
        [this, context, state_record, current](const QByteArray &fragment, bool) {
            native::RelayReceiveSocketCallback in_use(state_record);
            if (fragment.isEmpty() || !current())
                return;
            note_payload_started(*context, steady_ns());
            ++context->progress_ticks;
            arm_download_progress_watchdog(context);
        });
    // Reached after a close by the service as well as after the abort() calls in this code, so
    // retry decisions have one place.
    connect(socket, &QWebSocket::disconnected, this, [this, context, state_record, current] {
        native::RelayReceiveSocketCallback in_use(state_record);
        if (current())
            handle_download_socket_closed(context);
    });
    // Writes a log line and nothing more; what follows is decided when the socket disconnects.
    // After a deferred overflow this side dropped the socket itself, so there is no error to log.
    connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
        [context, state_record, current](QAbstractSocket::SocketError) {
            native::RelayReceiveSocketCallback in_use(state_record);
            if (!current() || context->deferred_overflow)
                return;
            const RelayTransferSnapshot s = context->transfer->snapshot();
            VF_LOG_WARNING("desktop_relay socket_error direction=receive transfer_fp={} "
                           "server_transfer_fp={} state={} retry_count={}",
                fp(context->transfer->id()), fp(context->server_transfer_id),
                relay_transfer_state_to_string(s.state), s.retry_count);
        });
    // Comes last, when the handlers are connected and the watchdog runs.
    socket->open(url);
}

// Returns true when the open may go on: no reconnect is under way, the slot is already granted, or
// no admission hook is configured. On false the caller must return, since the hook's answer opens
// the socket.
bool QWebSocketRelayTransport::acquire_download_reconnect_admission(
    const Download &context, const QUrl &url, bool resume)
{
    if (!context || !context->transfer || context->finished
        || context->transfer->snapshot().state != RelayTransferState::reconnecting
        || context->admission_granted || !config.request_reconnect_admission)
        return true;
    // A request is still unanswered; asking again would produce two answers and two opens.
    if (context->admission_requested)
        return false;
    // Set before the hook is called, because the answer may arrive inside that call.
    context->admission_requested = true;
    const quint64 g = context->transfer->control_generation();
    const QPointer<QWebSocketRelayTransport> self(this);
    config.request_reconnect_admission(context->transfer->id(), RelayTransferDirection::receive,
        [self, context, url, resume, g](bool granted) {
            if (!self || !context->transfer || context->transfer->control_generation() != g)
                return;
            // Cleared for a refusal too, so that a later open can ask again.
            context->admission_requested = false;
            context->admission_granted = granted;
            if (!granted)
                return;
            const RelayTransferState state = context->transfer->snapshot().state;
            // The open passes its gates again and finds admission_granted set. If the transfer has
            // finished or paused in the meantime, the slot goes straight back.
            if (!context->finished && !relay_is_terminal_state(state) && state != RelayTransferState::paused)
                self->open_download_socket(context, url, resume);
            else
                self->release_download_reconnect_admission(context);
        });
    return false;
}

// Clears the flags and tells the hook, whether or not a slot was held. Callers use it before a
// timed wait and on failure, so a transfer that is not connecting does not occupy a slot.
void QWebSocketRelayTransport::release_download_reconnect_admission(const Download &context)
{
    if (!context || !context->transfer)
        return;
    context->admission_requested = false;
    context->admission_granted = false;
    if (config.release_reconnect_admission)
        config.release_reconnect_admission(context->transfer->id(), RelayTransferDirection::receive);
}

// Limits the time between opening the socket and the start of the transfer. It aborts the socket;
// the close handler then picks the retry.
void QWebSocketRelayTransport::arm_download_socket_watchdog(const Download &context, QWebSocket *socket)
{
    if (!context || !context->transfer || !socket)
        return;
    // Kept between one second and INT_MAX, since QTimer takes an int: 250 becomes 1000, and 30000
    // stays as it is.
    const int timeout = config.socket_open_timeout_ms <= 1000
        ? 1000
        : int(std::min<quint32>(config.socket_open_timeout_ms, INT_MAX));
    const QPointer<QWebSocket> guarded(socket);
    QTimer::singleShot(timeout, Qt::PreciseTimer, this, [this, context, guarded, timeout] {
        // A timer from an earlier socket finds another one live, or none, and does nothing.
        if (!context->transfer || context->finished || !guarded
            || live_download_socket(*context) != guarded.data())
            return;
        // While background work is held back, answers are not processed here, so the delay is not
        // the service's. A full new timeout starts.
        if (!background_work_allowed()) {
            arm_download_socket_watchdog(context, guarded.data());
            return;
        }
        const auto state = guarded->state();
        // A socket that is closing or closed reports through its disconnected handler.
        if (state != QAbstractSocket::ConnectingState && state != QAbstractSocket::ConnectedState)
            return;
        // A resume waiting for its answer has its own watchdog with its own timeout.
        if (state == QAbstractSocket::ConnectedState && context->socket_resume && context->resume_handshake_pending)
            return;
        const RelayTransferSnapshot s = context->transfer->snapshot();
        // In other states the transfer has moved on, and the progress watchdog covers it.
        if (s.state != RelayTransferState::preparing && s.state != RelayTransferState::connecting
            && s.state != RelayTransferState::reconnecting)
            return;
        VF_LOG_WARNING("desktop_relay socket_timeout direction=receive transfer_fp={} "
                       "server_transfer_fp={} state={} retry_count={} timeout_ms={}",
            fp(context->transfer->id()), fp(context->server_transfer_id),
            relay_transfer_state_to_string(s.state), s.retry_count, timeout);
        guarded->abort();
    });
}

// Sends the first message on a connected socket: a resume with offset and proof if the service's
// transfer id is known, a plain init otherwise. If background work is held back, it tries again
// every 10 ms on the same socket.
void QWebSocketRelayTransport::send_download_init(const Download &context, bool resume)
{
    if (!context || !context->transfer || context->finished
        || relay_is_terminal_state(context->transfer->snapshot().state))
        return;
    QWebSocket *socket = live_download_socket(*context);
    if (!socket)
        return;
    const quint64 g = context->transfer->control_generation();
    if (!download_control_is_current(context, g))
        return;
    const QPointer<QWebSocket> guarded(socket);
    // The retry names the socket it was meant for, so it cannot send an init on a later one.
    const auto retry_later = [this, context, resume, g, guarded] {
        QTimer::singleShot(10, Qt::PreciseTimer, this, [this, context, resume, g, guarded] {
            if (download_control_is_current(context, g) && guarded
                && live_download_socket(*context) == guarded.data())
                send_download_init(context, resume);
        });
    };
    if (!background_work_allowed()) {
        retry_later();
        return;
    }
    // Without a transfer id the service has nothing to resume, so a resume request falls back to a
    // plain init.
    const bool resuming = resume && !context->server_transfer_id.isEmpty();
    // Progress is saved locally before the service hears of it, so a restart does not find a
    // checkpoint behind the offset claimed here.
    if (resuming && context->durable_offset > context->persisted_resume_offset) {
        if (!persist_download_resume_metadata(context))
            return;
        // Saving can take time or run other code; control and socket are checked before the
        // message is built.
        if (!download_control_is_current(context, g) || live_download_socket(*context) != guarded.data())
            return;
        if (!background_work_allowed()) {
            retry_later();
            return;
        }
    }
    qint64 offset = context->durable_offset;
    qint64 next = context->next_frame_index;
    const bool fixed = is_fixed(context->link);
    if (resume && fixed && !context->committed_recovery && offset == context->file_size
        && next == relay_fixed_frame_count(context->file_size)) {
        // A whole durable file asks for its last frame again, so completion runs on it.
        next = next - 1;
        // Offset and index have to describe the same point. For a file of three frames the index
        // goes from 3 to 2, and the offset falls back to where that last frame begins.
        offset = relay_fixed_frame_offset(context->file_size, next);
    }
    RelayDownloadInitOptions options = bundle_download_options(context->request);
    options.client_kind = config.client_kind;
    options.durable_restart_resume = config.durable_restart_resume;
    const bool bundle = !context->request.bundle_id.isEmpty();
    QByteArray tag;
    // The tag ties key and attempt id to this offset and index. A bundle sends one even on a first
    // init, a single file on a fixed resume.
    if (bundle || (resuming && fixed))
        tag = relay_fixed_checkpoint_tag(
            context->link.content_key, context->link.encryption_attempt_id, offset, next);
    // A tag of another length means it could not be made, and a resume without valid proof is not
    // sent.
    if (fixed && (bundle || (resuming && fixed)) && tag.size() != 32) {
        fail_download(context, RelayErrorCategory::unknown,
            QStringLiteral("Could not authenticate Zazuv resume state."), g);
        return;
    }
    const QString tag_text = tag.isEmpty() ? QString() : base64url_encode(tag);
    // A bundle puts its position and proof in the options, which go with an init as well as with a
    // resume.
    if (bundle) {
        options.encryption_profile = context->link.resume_profile;
        options.encryption_attempt_id = context->link.encryption_attempt_id;
        options.staking_point = offset;
        options.encrypted_next_frame_index = next;
        options.checkpoint_tag = tag_text;
    }
    QJsonObject message;
    if (resuming) {
        // Names the last encrypted frame held instead of the next one wanted: next 5 gives 4,
        // while next 1, or an offset of 0, gives 0. The form that is not fixed passes this value
        // in both index places.
        const qint64 chunk = context->link.encrypted && offset > 0 && next >= 2 ? next - 1 : 0;
        message = fixed ? relay_download_resume_payload(context->server_transfer_id, offset, chunk,
                              context->link.resume_profile, context->link.encryption_attempt_id, next,
                              tag_text, options)
                        : relay_download_resume_payload(context->server_transfer_id, offset, chunk,
                              QString(), QString(), chunk, QString(), options);
    } else {
        message = relay_download_init_payload(context->link.token, false, false, options);
    }
    // Sent just when a window was offered for this socket; the answer is checked in
    // accepts_descriptor and configure.
    if (context->receive_credit.offered_window_bytes != 0)
        message.insert(QStringLiteral("receive_flow_control"), context->receive_credit.offer());
    socket->sendTextMessage(control_text(message));
    // Set here so that the resume watchdog takes over from the socket watchdog. After a plain init
    // the socket watchdog stays in charge.
    context->resume_handshake_pending = resuming;
    if (resuming)
        arm_download_resume_handshake_watchdog(context);
    else
        stop_download_resume_handshake_watchdog(context);
}

// Sorts messages by kind. Descriptors and the end notice must stay in order with the data, so they
// queue behind whatever already waits. A ping jumps the queue, because its answer does not depend
// on the receive state.
void QWebSocketRelayTransport::handle_download_text_message(
    const Download &context, const QString &text, const DownloadPacketIdentity &identity)
{
    if (!context || !context->transfer || context->finished || !live_download_socket(*context)
        || !download_packet_is_current(context, identity))
        return;
    const RelayDownloadServerMessageParseResult parsed = parse_relay_download_server_message(text);
    // The stream cannot be trusted to stay in step after this, so the download fails instead of
    // skipping the message.
    if (!parsed.ok) {
        fail_download(context, RelayErrorCategory::network_error,
            QStringLiteral("Zazuv server sent malformed JSON."), identity.control_generation);
        return;
    }
    using Kind = RelayDownloadServerMessageKind;
    switch (parsed.message.kind) {
    case Kind::Ok:
    case Kind::Other:
        return;
    case Kind::Ping:
        // Answered at once, whatever else waits.
        live_download_socket(*context)->sendTextMessage(control_text(relay_pong_payload()));
        return;
    case Kind::Ready:
    case Kind::ResumeMeta:
    case Kind::Eof:
        break;
    }
    const bool descriptor = parsed.message.kind != Kind::Eof;
    // The answer is here and waits just because background work is held back; the resume watchdog
    // must not abort the socket for that.
    if (descriptor && !background_work_allowed())
        stop_download_resume_handshake_watchdog(context);
    // Older data goes first, which often leaves the queue empty, so this message can then be
    // handled directly.
    if (background_work_allowed() && (!context->deferred_events.empty() || !context->carry_bytes.isEmpty())) {
        process_deferred_download_events(context);
        if (!download_packet_is_current(context, identity))
            return;
    }
    // Something older is still waiting. An end notice that overtook it would be looked at before
    // the last bytes were written.
    if (!background_work_allowed() || !context->deferred_events.empty() || !context->carry_bytes.isEmpty()) {
        DownloadContext::DeferredEvent event;
        event.text = text;
        event.identity = identity;
        if (enqueue_deferred_download_event(context, std::move(event)) && background_work_allowed())
            process_deferred_download_events(context);
        return;
    }
    if (config.transfer_resources && descriptor && !context->link.encrypted) {
        // Held behind the deferred queue, the message comes back with memory that accounts for it.
        DownloadContext::DeferredEvent event;
        event.text = text;
        event.identity = identity;
        // Runs at once, so the detour through the queue costs no timer delay when nothing holds it
        // up.
        if (enqueue_deferred_download_event(context, std::move(event)))
            process_deferred_download_events(context);
        return;
    }
    // False means not now, for example while the output file is still being attached. The message
    // is kept and handled again from its start.
    if (!process_download_text_phase(context, text, identity) && download_packet_is_current(context, identity)) {
        DownloadContext::DeferredEvent event;
        event.text = text;
        event.identity = identity;
        enqueue_deferred_download_event(context, std::move(event));
    }
}

// Handles one control message. True means it is done with, also when it was outdated or ended in a
// failure; false means nothing final was decided and the caller must keep the text and call again.
// A repeated call runs the whole case again, so steps ahead of a false return have to bear
// repetition.
bool QWebSocketRelayTransport::process_download_text_phase(const Download &context, const QString &text,
    const DownloadPacketIdentity &identity, const std::shared_ptr<native::TransferMemoryReservation> &reservation)
{
    if (!context || !context->transfer || context->finished || !live_download_socket(*context)
        || !download_packet_is_current(context, identity))
        return true;
    if (!background_work_allowed())
        return false;
    const quint64 g = identity.control_generation;
    // Fails the download and drops the socket for a breach of the protocol. The identity check
    // keeps a message from an older socket from ending a newer one. It returns true, as the
    // message must not be retried.
    const auto violation = [this, context, &identity, g](const QString &message) {
        if (!download_packet_is_current(context, identity))
            return true;
        fail_download(context, RelayErrorCategory::invalid_transition, message, g);
        if (QWebSocket *socket = live_download_socket(*context))
            socket->abort();
        return true;
    };
    // Window accounting counts binary data alone, so control text gets a limit of its own.
    if (context->receive_credit.offered_window_bytes != 0 && text.size() > kControlAllowance)
        return violation(QStringLiteral("Zazuv control message exceeds its receive allowance."));
    const RelayDownloadServerMessageParseResult parsed = parse_relay_download_server_message(text);
    if (!parsed.ok) {
        fail_download(context, RelayErrorCategory::network_error, QStringLiteral("Zazuv server sent malformed JSON."));
        return true;
    }
    const RelayDownloadServerMessage &m = parsed.message;
    using Kind = RelayDownloadServerMessageKind;
    // Parsed again as a raw object, because descriptors are compared field for field below,
    // including fields the parsed message may not carry.
    const QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
    if (m.kind == Kind::Ready || m.kind == Kind::ResumeMeta) {
        if (!context->receive_credit.accepts_descriptor(object))
            return violation(QStringLiteral("Zazuv receive window is invalid."));
        const QJsonObject &remembered
            = m.kind == Kind::Ready ? context->ready_descriptor : context->resume_descriptor;
        // With flow control, a second descriptor on the same socket must equal the first. An exact
        // repeat is answered with the current credit and resets nothing.
        if (object.contains(QStringLiteral("receive_flow_control")) && !remembered.isEmpty()) {
            if (object == remembered) {
                send_receive_credit(context, identity.socket.data(), g, identity.cpu_generation);
                return true;
            }
            // A differing resume answer that names another transfer id is let through to the full
            // handling below.
            if (m.kind == Kind::Ready || m.transfer_id == context->server_transfer_id)
                return violation(QStringLiteral("Zazuv metadata changed within its receive epoch."));
        }
    }
    const auto current = [this, context, &identity] { return download_packet_is_current(context, identity); };
    // Publishes name, size, addresses and peer details under this message's generation, so an
    // outdated message cannot overwrite newer details.
    const auto post_metadata = [context, g](const RelayDownloadServerMessage &message) {
        RelayTransportEvent event = dl_event_of(RelayTransportEventType::details_updated);
        event.local_file_display_name = context->file_name;
        event.local_path = context->request.output_path;
        event.bytes_total = context->file_size;
        event.transfer_url = context->transfer_url;
        event.client_encrypted = context->link.encrypted;
        event.plan_entitlement = context->plan_entitlement;
        event.server_transfer_id = context->server_transfer_id;
        event.peer_client_kind = message.peer_client_kind;
        event.peer_durable_restart_resume = message.peer_durable_restart_resume;
        context->transfer->apply_transport_event_if_current(event, g);
    };
    // The last step for both descriptors. The descriptor is remembered when credit is active, so a
    // repeat can be recognised. The message is captured by value and does not depend on the parse
    // result.
    const auto accept_transferring = [this, context, g, m](const QJsonObject &object_seen, bool ready) {
        if (context->receive_credit.active())
            (ready ? context->ready_descriptor : context->resume_descriptor) = object_seen;
        // Tells the close handler that this socket reached a real transfer, which rules out the
        // alternative route kept for a refused resume.
        context->ready_accepted = true;
        RelayTransportEvent event = dl_event_of(RelayTransportEventType::transfer_started);
        event.peer_client_kind = m.peer_client_kind;
        event.peer_durable_restart_resume = m.peer_durable_restart_resume;
        context->transfer->apply_transport_event_if_current(event, g);
        arm_download_progress_watchdog(context);
    };
    switch (m.kind) {
    // A ready message starts the file from byte 0. The file has to be attached before the cursor
    // is reset, and the credit configured before the answer goes out.
    case Kind::Ready: {
        context->reset_compatibility_receive();
        stop_download_resume_handshake_watchdog(context);
        // The committed file is complete, so the service must describe the same transfer with the
        // same size.
        if (context->committed_recovery
            && (m.file_size != context->file_size || m.transfer_id != context->server_transfer_id)) {
            fail_download(context, RelayErrorCategory::invalid_transition,
                QStringLiteral("Zazuv metadata does not match the committed file."));
            return true;
        }
        // Falls back to the name in the output path when the service sends none.
        context->file_name = m.file_name.isEmpty() ? relay_display_name_for_path(context->request.output_path)
                                                   : m.file_name;
        context->file_size = m.file_size;
        // A negative expected size means none was given, and the check does not apply.
        if (context->request.expected_size >= 0 && context->request.expected_size != m.file_size) {
            fail_download(context, RelayErrorCategory::invalid_transition,
                QStringLiteral("Zazuv bundle child size does not match its manifest."));
            return true;
        }
        context->server_transfer_id = m.transfer_id;
        // Addresses the service hands over are held to the rule against the socket in use.
        context->transfer_url = !m.transfer_url.isEmpty()
                && relay_endpoint_allowed(m.transfer_url, config, identity.socket->requestUrl())
            ? m.transfer_url
            : QUrl();
        context->plan_entitlement = m.plan_entitlement;
        if (!relay_ensure_directory_no_follow(
                QFileInfo(relay_absolute_clean_path(context->request.output_path)).absolutePath())) {
            fail_download(context, RelayErrorCategory::local_file_missing,
                QStringLiteral("Could not create the download destination folder."));
            return true;
        }
        // The file is about to be written anew, so a digest over earlier content no longer
        // describes it. In committed recovery the digest still holds and is kept.
        if (!context->committed_recovery) {
            discard_download_commit_digest(context);
        }
        QString error;
        const bool ensured = ensure_receive_file(context, true, &error, reservation);
        if (!current())
            return true;
        if (!ensured) {
            // No error text means the file is still being attached. The message goes back to the
            // queue and this case runs again.
            if (error.isEmpty())
                return false;
            fail_download(context, RelayErrorCategory::local_file_missing, error);
            return true;
        }
        // Offset and index are zeroed before the receive queue is configured, so that both begin
        // at the first frame.
        context->durable_offset = 0;
        context->next_frame_index = 0;
        context->fully_received = false;
        configure_receive_cpu(context, g);
        // Configuring may fail the download or let another generation take over, so nothing more
        // is sent without this check.
        if (!current() || context->finished)
            return true;
        post_metadata(m);
        if (!current())
            return true;
        // The resume data is put out before the service is told to start, so that the new transfer
        // id is on record before data arrives.
        emit_download_resume_metadata(context, true);
        if (!current())
            return true;
        RelayDownloadInitOptions options = bundle_download_options(context->request);
        options.client_kind = config.client_kind;
        options.durable_restart_resume = config.durable_restart_resume;
        if (!context->request.bundle_id.isEmpty()) {
            // A bundle proves its starting point too, here offset 0 and index 0.
            const QByteArray tag = relay_fixed_checkpoint_tag(
                context->link.content_key, context->link.encryption_attempt_id, 0, 0);
            if (is_fixed(context->link) && tag.size() != 32) {
                fail_download(context, RelayErrorCategory::unknown,
                    QStringLiteral("Could not authenticate Zazuv resume state."));
                return true;
            }
            options.encryption_profile = context->link.resume_profile;
            options.encryption_attempt_id = context->link.encryption_attempt_id;
            options.checkpoint_tag = base64url_encode(tag);
        }
        // This memory was kept for handling a plain descriptor, which has now been done.
        if (context->receive_cpu && !context->link.encrypted)
            context->receive_cpu->release_plain_control();
        // Has to come before the ready answer: the service may send data once it has read that,
        // and data arriving before the grant is configured counts as a breach.
        if (!configure_receive_credit(context, object, identity.socket.data(), g, identity.cpu_generation))
            return true;
        live_download_socket(*context)->sendTextMessage(
            control_text(relay_download_ready_payload(context->link.token, options)));
        // Sending can close the socket, so the transfer is not marked as started without a fresh
        // check.
        if (current())
            accept_transferring(object, true);
        return true;
    }
    // A resume answer names the point the service will send from. It may lie at or below the local
    // position; queue, file, saved checkpoint and counters are all taken back to it before data is
    // accepted.
    case Kind::ResumeMeta: {
        if (context->receive_cpu && context->receive_cpu->record_count() > 0) {
            // Frames still in flight belong to the old cursor: the answer waits until they drained.
            schedule_receive_cpu_pump(context, false);
            return false;
        }
        stop_download_resume_handshake_watchdog(context);
        // An answer on this socket ends the trial of a direct address, so a later close is not
        // sent to that trial's fallback.
        clear_coordination_direct_attempt(*context);
        context->resume_handshake_pending = false;
        if (context->committed_recovery && !m.transfer_id.isEmpty() && m.transfer_id != context->server_transfer_id) {
            fail_download(context, RelayErrorCategory::invalid_transition,
                QStringLiteral("Zazuv resume identity does not match the committed file."));
            return true;
        }
        // The service may not start beyond what is held here. With 2048 durable bytes and a
        // service offset of 4096, bytes 2048 to 4095 would come from nowhere. A lower offset is
        // fine and leads to a rewind.
        if (m.staked_offset > context->durable_offset) {
            fail_download(context, RelayErrorCategory::local_file_changed,
                QStringLiteral("Local download resume data is behind the server staking point."));
            return true;
        }
        qint64 index = 0;
        if (is_fixed(context->link)) {
            const qint64 count = relay_fixed_frame_count(context->file_size);
            const QByteArray tag = relay_fixed_checkpoint_tag(context->link.content_key,
                context->link.encryption_attempt_id, m.staked_offset, m.encrypted_next_frame_index);
            // Profile, attempt, index, offset and tag must all agree. The index range is tested
            // before the index is used to compute an offset, and the tag is recomputed locally and
            // compared, so changing one value alone does not pass.
            const bool valid = m.encryption_profile == context->link.resume_profile
                && m.encryption_attempt_id == context->link.encryption_attempt_id
                && m.encrypted_next_frame_index >= 0 && m.encrypted_next_frame_index <= count
                && relay_fixed_frame_offset(context->file_size, m.encrypted_next_frame_index) == m.staked_offset
                && relay_fixed_tag_matches(m.checkpoint_tag, tag);
            if (!valid) {
                fail_download(context, RelayErrorCategory::invalid_transition,
                    QStringLiteral("Zazuv fixed-v1 resume metadata is invalid."));
                return true;
            }
            index = m.encrypted_next_frame_index;
        } else {
            index = m.encrypted_staked_chunk_index;
            // The index must lie between 0 and 4294967296, both included. A plain link has no
            // frames, so its value is not checked.
            if (context->link.encrypted && (index < 0 || quint64(index) > 0x100000000ULL)) {
                fail_download(context, RelayErrorCategory::invalid_transition,
                    QStringLiteral("Zazuv encryption resume index is invalid."));
                return true;
            }
        }
        // The saved checkpoint goes back to the service's point before the file is cut to it:
        // a stop in between must find a checkpoint the file still holds.
        if (is_fixed(context->link) && !lower_saved_download_checkpoint(context, m.staked_offset, index))
            return true;
        if (!current())
            return true;
        // With a receive queue the file belongs to the file lane, so it must be attached and then
        // cut back there before the cursor moves.
        if (context->receive_cpu) {
            if (!context->committed_recovery) {
                discard_download_commit_digest(context);
            }
            QString error;
            const bool ensured = ensure_receive_file(context, false, &error, reservation);
            if (!current())
                return true;
            if (!ensured) {
                // No error text again means not yet; the resume answer stays queued.
                if (error.isEmpty())
                    return false;
                fail_download(context, RelayErrorCategory::local_file_changed, error);
                return true;
            }
            // False without a finished context means the rewind is still running, and the message
            // is handled again later.
            const bool rewound = rewind_receive_file(context, m.staked_offset);
            if (!current())
                return true;
            if (!rewound)
                return context->finished;
        }
        // Follows the same rule: a failure has finished the context, and otherwise the message is
        // retried.
        if (!position_download_checkpoint(context, m.staked_offset))
            return context->finished;
        if (!current())
            return true;
        // The partial frame in the carry is about to be thrown away, but its bytes did use up
        // window. They are counted as consumed, or the window would stay smaller for the rest of
        // the transfer.
        if (context->receive_credit.active()) {
            const qint64 carried = context->carry_bytes.size();
            // Unconsumed bytes must at least cover the carry. With 1000 received, 900 consumed and
            // a carry of 100, consumed becomes 1000; with 950 consumed the counts contradict each
            // other and the download fails.
            if (!context->receive_credit.acknowledgment_sent
                || context->receive_credit.received_wire_bytes - context->receive_credit.consumed_wire_bytes < carried)
                return violation(QStringLiteral("Zazuv receive wire accounting is invalid."));
            context->receive_credit.consumed_wire_bytes += carried;
        }
        context->carry_bytes.clear();
        if (!m.transfer_id.isEmpty())
            context->server_transfer_id = m.transfer_id;
        // A refused or empty address leaves the previous one in place, whereas a ready message
        // clears it.
        if (!m.transfer_url.isEmpty() && relay_endpoint_allowed(m.transfer_url, config, identity.socket->requestUrl()))
            context->transfer_url = m.transfer_url;
        // Stays true just when nothing has to be sent again: encrypted, whole file durable,
        // service at the end and the same index. Going back to the last frame clears it, so that
        // frame and its final flag are accepted once more. It has to be worked out before
        // next_frame_index is overwritten.
        context->fully_received = context->fully_received && context->link.encrypted
            && context->durable_offset == context->file_size && m.staked_offset == context->file_size
            && index == context->next_frame_index;
        context->next_frame_index = index;
        // The queue starts over from the offset and index set just above.
        configure_receive_cpu(context, g);
        if (!current() || context->finished)
            return true;
        post_metadata(m);
        if (!current())
            return true;
        emit_download_resume_metadata(context, true);
        if (!current())
            return true;
        if (context->receive_cpu && !context->link.encrypted)
            context->receive_cpu->release_plain_control();
        // A resume gets no ready answer; the credit acknowledgment, if there is one, is the whole
        // reply.
        if (!configure_receive_credit(context, object, identity.socket.data(), g, identity.cpu_generation))
            return true;
        if (current())
            accept_transferring(object, false);
        return true;
    }
    case Kind::Eof:
        // Noted as well as acted on, because the last bytes may still be on their way to the file.
        // The deferred pump looks at it again when its queue is empty.
        context->eof_received = true;
        maybe_complete_download(context);
        return true;
    case Kind::Ping:
        live_download_socket(*context)->sendTextMessage(control_text(relay_pong_payload()));
        return true;
    case Kind::Ok:
    case Kind::Other:
        return true;
    }
    return true;
}

// Sends the current acknowledgment. True means it was sent, there was nothing to send, or the
// socket is already closing; false means the caller must stop, because this socket or generation
// is no longer the one in use or the send failed.
bool QWebSocketRelayTransport::send_receive_credit(
    const Download &context, QWebSocket *socket, quint64 control_generation, quint64 cpu_generation)
{
    if (!socket || live_download_socket(*context) != socket || cpu_generation != context->cpu_generation
        || !download_control_is_current(context, control_generation))
        return false;
    // An empty acknowledgment means nothing to report, which includes a socket without flow
    // control.
    const QJsonObject ack = context->receive_credit.acknowledgment();
    if (ack.isEmpty())
        return true;
    if (context->finished)
        return false;
    // The close handler will take over, so this is not treated as a failure.
    if (socket->state() != QAbstractSocket::ConnectedState)
        return true;
    const QByteArray text = relay_control_message_text(ack);
    const QPointer<QWebSocket> guarded(socket);
    // Qt returns the number of bytes sent, so it is compared with the UTF-8 length and not with
    // the QString's.
    const qint64 written = socket->sendTextMessage(QString::fromUtf8(text));
    // Out now, not when this thread next returns to its loop: until the service reads it, the
    // window stays shut and the bytes it frees wait behind it.
    if (guarded && written == text.size())
        socket->flush();
    // Sending and flushing may run handlers that close or replace the socket, so the credit record
    // is left alone unless everything still matches.
    if (!guarded || live_download_socket(*context) != socket || cpu_generation != context->cpu_generation
        || !download_control_is_current(context, control_generation))
        return false;
    // A short write leaves the service without this credit, and it could then wait for a window
    // that does not open. Dropping the socket leads to a clean resume.
    if (written != text.size()) {
        socket->abort();
        return false;
    }
    // Recorded after the send has succeeded. Bytes consumed later are then measured against this
    // mark.
    if (context->receive_credit.active()) {
        context->receive_credit.acknowledgment_sent = true;
        context->receive_credit.acknowledged_wire_bytes = context->receive_credit.consumed_wire_bytes;
    }
    return true;
}

// Takes the window from a descriptor and sends the first acknowledgment. On false the caller must
// not answer the descriptor or start the transfer.
bool QWebSocketRelayTransport::configure_receive_credit(const Download &context, const QJsonObject &message,
    QWebSocket *socket, quint64 control_generation, quint64 cpu_generation)
{
    if (!socket || live_download_socket(*context) != socket || cpu_generation != context->cpu_generation
        || !download_control_is_current(context, control_generation))
        return false;
    // Remembered so the negotiated window is logged once, when it first becomes active.
    const bool was_active = context->receive_credit.active() && context->receive_credit.window_bytes > 0;
    if (!context->receive_credit.configure(message)) {
        fail_download(context, RelayErrorCategory::invalid_transition,
            QStringLiteral("Zazuv receive window is invalid."), control_generation);
        if (QWebSocket *live = live_download_socket(*context))
            live->abort();
        return false;
    }
    // Installed before the acknowledgment goes out, since that may let the service start sending.
    install_receive_ready_callbacks(context, control_generation);
    // There is an acknowledgment to send and no open connection to send it on. send_receive_credit
    // alone would report success for a closing socket, and the caller would go on.
    if (!context->receive_credit.acknowledgment().isEmpty()
        && (!live_download_socket(*context) || socket->state() != QAbstractSocket::ConnectedState))
        return false;
    const bool sent = send_receive_credit(context, socket, control_generation, cpu_generation);
    if (sent && !was_active && context->receive_credit.active() && context->receive_credit.window_bytes > 0)
        VF_LOG_INFO("desktop_relay receive_window_negotiated transfer_fp={} window_bytes={} generation={}",
            fp(context->transfer->id()), context->receive_credit.window_bytes, control_generation);
    return sent;
}

// Checks a data message against the receive window, counts it, and then processes it directly or
// queues what could not be taken. Data already in the queue goes first, so bytes reach the file in
// the order they arrived.
void QWebSocketRelayTransport::handle_download_binary_message(
    const Download &context, const QByteArray &message, const DownloadPacketIdentity &identity)
{
    if (!context || !context->transfer || context->finished)
        return;
    const QPointer<QWebSocketRelayTransport> self(this);
    if (!download_packet_is_current(context, identity))
        return;
    native::RelayReceiveCredit &credit = context->receive_credit;
    const qint64 n = message.size();
    // Data before the grant was taken is outside any window: the service may send none while
    // its answer to the offer is still unread.
    const bool before_grant = credit.state == 1 && n > 0;
    // The overflow test subtracts instead of adding, because the sum itself could exceed the range
    // of qint64.
    if (before_grant || credit.received_wire_bytes > std::numeric_limits<qint64>::max() - n || !credit.admits(n)) {
        fail_download(context, RelayErrorCategory::invalid_transition,
            QStringLiteral("Zazuv server exceeded its receive window."), identity.control_generation);
        if (QWebSocket *live = live_download_socket(*context))
            live->abort();
        return;
    }
    // Counted on arrival, even if the bytes wait in the queue: the window limits what the service
    // has sent, not what has been written.
    credit.received_wire_bytes += n;
    if (n > 0) {
        // A negative value means that no payload has been timed on this socket yet.
        if (context->payload_timing.first_ns < 0)
            context->payload_timing.first_ns = steady_ns();
        context->payload_timing.pending_wire_bytes += std::uint64_t(n);
    }
    if (background_work_allowed() && !context->deferred_events.empty()) {
        process_deferred_download_events(context);
        if (!self || !download_packet_is_current(context, identity))
            return;
    }
    // Tested again, because the pump may have stopped halfway or background work may have been
    // held back during it.
    if (background_work_allowed() && context->deferred_events.empty()) {
        qint64 consumed = 0;
        const bool done = process_download_binary_data(context, message, identity, &consumed);
        if (!self || done || !download_packet_is_current(context, identity))
            return;
        // Keeps just the part that was not taken. If 600 of 1000 bytes were consumed, bytes 600 to
        // 999 go into the queue with the same identity.
        if (consumed < n) {
            DownloadContext::DeferredEvent event;
            event.binary = true;
            event.bytes = message.mid(consumed);
            event.identity = identity;
            enqueue_deferred_download_event(context, std::move(event));
        } else {
            // The whole message was taken, but its last frame could not be passed on and sits in
            // the carry. No event holds it, so the pump has to be started for it.
            schedule_deferred_download_pump(context);
        }
        return;
    }
    // Reached when background work is held back or older events are still queued, so this message
    // has to wait behind them.
    DownloadContext::DeferredEvent event;
    event.binary = true;
    event.bytes = message;
    event.identity = identity;
    if (enqueue_deferred_download_event(context, std::move(event)) && background_work_allowed())
        process_deferred_download_events(context);
}

// Turns data bytes into file content. True means done, failed or outdated; false means call again
// later with the bytes after *consumed. Bytes copied into carry_bytes count as consumed even
// though their frame is incomplete, so a caller must not pass them again.
bool QWebSocketRelayTransport::process_download_binary_data(const Download &context, const QByteArray &bytes,
    const DownloadPacketIdentity &identity, qint64 *consumed,
    const std::shared_ptr<native::TransferMemoryReservation> &reservation)
{
    qint64 taken = 0;
    if (consumed)
        *consumed = 0;
    // Keeps the caller's count up to date at each step, so an early return reports exactly what
    // has been taken.
    const auto done_with = [&](qint64 count) {
        taken = count;
        if (consumed)
            *consumed = taken;
    };
    if (!context || !context->transfer || context->finished || !download_packet_is_current(context, identity))
        return true;
    if (!background_work_allowed())
        return false;
    // An empty call is still useful while the carry holds a frame that was turned away before.
    if (bytes.isEmpty() && context->carry_bytes.isEmpty())
        return true;
    // The file is being closed and made final, so further data would change it under the lane.
    if (context->file_lane && context->file_lane->closing()) {
        fail_download(context, RelayErrorCategory::invalid_transition,
            QStringLiteral("Zazuv data arrived after output finalization started."));
        return true;
    }
    // The file may have been closed since the last message. After reopening, the write position
    // goes to the durable offset, so new bytes follow directly on what is kept.
    if (!context->output_file || !context->output_file->isOpen()) {
        QString error;
        if (!open_download_partial_file(context, false, &error)) {
            fail_download(context, RelayErrorCategory::local_file_missing,
                error.isEmpty() ? QStringLiteral("Could not open the destination file.") : error);
            return true;
        }
        if (!context->output_file->seek(context->durable_offset)) {
            fail_download(context, RelayErrorCategory::local_file_changed,
                download_write_error(context, QStringLiteral("Could not prepare the partial output file.")));
            return true;
        }
    }
    const QPointer<QWebSocketRelayTransport> self(this);
    // Data may arrive while the transfer is not yet in its transferring state. The watchdog is
    // armed after the change, as it stops itself in other states.
    if (context->transfer->snapshot().state != RelayTransferState::transferring) {
        context->transfer->apply_transport_event(dl_event_of(RelayTransportEventType::transfer_started));
        if (!self || !download_packet_is_current(context, identity))
            return true;
        arm_download_progress_watchdog(context);
    }
    // Runs after the durable offset has moved. Completion is tried last, because it can finish the
    // context; the steps ahead of it still need a running transfer.
    const auto after_write = [this, self, context, &identity](qint64 written) {
        context->payload_timing.last_ns = steady_ns();
        context->payload_timing.plain_bytes += std::uint64_t(written);
        context->payload_timing.wire_bytes = context->payload_timing.pending_wire_bytes;
        RelayTransportEvent progress = dl_event_of(RelayTransportEventType::progress);
        progress.bytes = context->durable_offset;
        context->transfer->apply_transport_event_if_current(progress, identity.control_generation);
        if (!self || !download_packet_is_current(context, identity))
            return;
        arm_download_progress_watchdog(context);
        emit_download_resume_metadata(context, false);
        if (self && download_packet_is_current(context, identity))
            maybe_complete_download(context);
    };

    if (!context->link.encrypted && context->receive_cpu) {
        if (!background_work_allowed())
            return false;
        // A plain message is taken whole or not at all, so consumed is set on acceptance alone and
        // stays 0 when the queue is busy.
        switch (context->receive_cpu->try_push_plain(bytes, context->committed_recovery, reservation)) {
        case native::RelayReceivePushResult::accepted:
            done_with(bytes.size());
            schedule_receive_cpu_pump(context, false);
            return true;
        case native::RelayReceivePushResult::busy:
            // The queue should not keep waiting for memory on behalf of a message that goes back
            // to the caller.
            context->receive_cpu->withdraw_memory_request();
            schedule_receive_cpu_pump(context, false);
            return false;
        case native::RelayReceivePushResult::failed:
            fail_download(context, RelayErrorCategory::invalid_transition, context->receive_cpu->failure());
            return true;
        case native::RelayReceivePushResult::stopped:
            fail_download(context, RelayErrorCategory::invalid_transition, QStringLiteral("Zazuv processing stopped."));
            return true;
        }
        return true;
    }
    if (!context->link.encrypted) {
        // False either ended the download or means not now, in which case the whole message is
        // kept.
        if (!write_or_compare_download_bytes(context, bytes))
            return context->finished;
        context->durable_offset += bytes.size();
        done_with(bytes.size());
        if (flush_download_file(context, false, QStringLiteral("Could not write the download file.")))
            after_write(bytes.size());
        return true;
    }

    // Moves finished frames on first, which may make room for the frames of this message.
    if (context->receive_cpu) {
        pump_receive_cpu(context);
        if (!self || !download_packet_is_current(context, identity) || context->finished)
            return true;
    }
    qint64 position = 0;
    const qint64 total = bytes.size();
    // A frame held whole by this message is taken as a view of it, not copied out: the queue
    // copies it once into a pooled block. The message is not ours to keep, so a view still held
    // when we return becomes a copy.
    const auto own_carry = qScopeGuard([&context, &bytes, total] {
        // A pointer inside the message's own buffer shows that the carry is a view. It is then
        // copied, because the caller may free or change those bytes after this function returns.
        const char *held = context ? context->carry_bytes.constData() : nullptr;
        if (held && !context->carry_bytes.isEmpty() && held >= bytes.constData() && held < bytes.constData() + total)
            context->carry_bytes = QByteArray(held, context->carry_bytes.size());
    });
    // Each pass gathers one frame: its header, then its body, then delivery. The loop also runs
    // with no new bytes if the carry holds a frame from an earlier call.
    while (!context->carry_bytes.isEmpty() || position < total) {
        if (!self || !download_packet_is_current(context, identity))
            return true;
        if (!background_work_allowed())
            return false;
        // Looks ahead for a frame that lies complete in this message. If the header does not parse
        // or is too large, nothing is taken here and the gradual path below reports the error.
        crypto::VfHeader ahead;
        if (context->carry_bytes.isEmpty() && total - position >= qint64(crypto::kRelayFrameHeaderBytes)
            && crypto::parse_header(reinterpret_cast<const std::uint8_t *>(bytes.constData() + position),
                crypto::kRelayFrameHeaderBytes, ahead)
            && ahead.plaintext_length <= kMaxFramePlaintext
            && total - position >= qint64(ahead.plaintext_length) + qint64(crypto::kRelayFrameOverheadBytes)) {
            const qint64 wire = qint64(ahead.plaintext_length) + qint64(crypto::kRelayFrameOverheadBytes);
            context->carry_identity = identity;
            // The carry now holds exactly one whole frame, so the header and body steps below add
            // nothing to it.
            context->carry_bytes = QByteArray::fromRawData(bytes.constData() + position, wire);
            position += wire;
            done_with(position);
        }
        if (context->carry_bytes.size() < qsizetype(crypto::kRelayFrameHeaderBytes)) {
            // The identity belongs to the first byte of the frame. The pump uses it to drop a
            // carry left over from an older socket.
            if (context->carry_bytes.isEmpty())
                context->carry_identity = identity;
            // Takes no more than the header still lacks. The rest of the message waits until the
            // header has given the frame's length.
            const qint64 need = qint64(crypto::kRelayFrameHeaderBytes) - context->carry_bytes.size();
            const qint64 take = std::min(need, total - position);
            context->carry_bytes.append(bytes.constData() + position, take);
            position += take;
            done_with(position);
            if (context->carry_bytes.size() < qsizetype(crypto::kRelayFrameHeaderBytes))
                return true;
        }
        crypto::VfHeader header;
        if (!crypto::parse_header(reinterpret_cast<const std::uint8_t *>(context->carry_bytes.constData()),
                crypto::kRelayFrameHeaderBytes, header)) {
            fail_download(context, RelayErrorCategory::unknown, QStringLiteral("Could not parse encrypted Zazuv frame."));
            return true;
        }
        const qint64 length = header.plaintext_length;
        // Checked before the length is used to compute the frame's wire size and to reserve
        // memory.
        if (length > kMaxFramePlaintext) {
            fail_download(context, RelayErrorCategory::unknown, QStringLiteral("Encrypted Zazuv frame is too large."));
            return true;
        }
        // Makes sure the subtraction further down starts from a sensible size and offset.
        if (context->file_size < 0 || context->durable_offset < 0 || context->durable_offset > context->file_size) {
            fail_download(context, RelayErrorCategory::invalid_transition,
                QStringLiteral("Encrypted Zazuv download size is invalid."));
            return true;
        }
        native::RelayReceiveCpuQueue *queue = context->receive_cpu.get();
        // The queue accepts frames before they are written, so its cursor can run ahead of the
        // durable offset. A new frame must follow the last one accepted, not the last one stored.
        const qint64 expected_offset = queue ? queue->cursor() : context->durable_offset;
        const qint64 expected_index = queue ? qint64(queue->next_index()) : context->next_frame_index;
        const bool closed = queue ? queue->final_received() : context->fully_received;
        const qint64 remaining = context->file_size - expected_offset;
        const bool final_flag = (header.flags & crypto::kRelayFrameFinalFlag) != 0;
        // The final flag must sit on exactly the frame that fills the file. With 100 bytes
        // remaining, a length of 100 needs the flag, 60 must not have it, and 120 is refused. An
        // index out of step, or a frame after the final one, is refused as well.
        if (closed || qint64(header.chunk_index) != expected_index
            || length > remaining || final_flag != (length == remaining)) {
            fail_download(context, RelayErrorCategory::invalid_transition,
                QStringLiteral("Encrypted Zazuv frame completion is invalid."));
            return true;
        }
        // On a fixed link a frame has the full fixed length, apart from the last one, which has
        // what remains. Offsets can therefore be worked out from the index alone.
        if (is_fixed(context->link) && length != std::min<qint64>(remaining, kRelayFixedFrameBytes)) {
            fail_download(context, RelayErrorCategory::invalid_transition,
                QStringLiteral("Encrypted Zazuv fixed-v1 frame size is invalid."));
            return true;
        }
        const qint64 wire = length + qint64(crypto::kRelayFrameOverheadBytes);
        if (context->carry_bytes.size() > wire) {
            fail_download(context, RelayErrorCategory::unknown,
                QStringLiteral("Encrypted Zazuv frame exceeds its declared size."));
            return true;
        }
        // Takes as much of the body as this message has. For a frame of 1000 bytes with 300 held
        // and 500 at hand it takes 500 and waits for 200 more. It is zero for a view, which
        // therefore stays uncopied.
        const qint64 take = std::min<qint64>(wire - context->carry_bytes.size(), total - position);
        if (take > 0) {
            // Grown in steps, the carry would take twice the frame, past what the heap keeps for reuse.
            if (context->carry_bytes.capacity() < wire)
                context->carry_bytes.reserve(wire);
            context->carry_bytes.append(bytes.constData() + position, take);
        }
        position += take;
        done_with(position);
        // The rest of the frame comes with a later message; what is here stays in the carry.
        if (context->carry_bytes.size() < wire)
            return true;
        if (!background_work_allowed())
            return false;
        if (queue) {
            // The queue gets the parsed header together with the sealed frame and decrypts it on
            // its own side. The carry is cleared on acceptance alone.
            switch (queue->try_push(header, context->carry_bytes)) {
            case native::RelayReceivePushResult::accepted:
                context->carry_bytes.clear();
                schedule_receive_cpu_pump(context, false);
                continue;
            case native::RelayReceivePushResult::busy:
                // The frame stays in the carry and has been counted as consumed. The caller
                // therefore keeps just the bytes behind it, and the pump offers the frame again.
                schedule_receive_cpu_pump(context, false);
                return false;
            case native::RelayReceivePushResult::failed:
                fail_download(context, RelayErrorCategory::invalid_transition, queue->failure());
                return true;
            case native::RelayReceivePushResult::stopped:
                fail_download(context, RelayErrorCategory::invalid_transition,
                    QStringLiteral("Zazuv receive processing stopped."));
                return true;
            }
        }
        // Without a queue the frame is decrypted and written right here. The carry is emptied
        // first, and the frame is put back if it cannot be written yet.
        const QByteArray frame = std::exchange(context->carry_bytes, QByteArray());
        QByteArray plain;
        // Plaintext kept from an earlier pass means this frame was decrypted already and just the
        // write has to be repeated.
        if (context->compat_carry.isNull()) {
            plain.resize(length);
            const auto *key = reinterpret_cast<const std::uint8_t *>(context->link.content_key.constData());
            // The key length is tested first, because the span below reads 32 bytes from it.
            if (context->link.content_key.size() != 32
                || !crypto::decrypt_relay_frame_into(std::span<const std::uint8_t>(key, 32), header,
                    std::span<const std::uint8_t>(
                        reinterpret_cast<const std::uint8_t *>(frame.constData()), std::size_t(frame.size())),
                    std::span<std::uint8_t>(reinterpret_cast<std::uint8_t *>(plain.data()), std::size_t(length)))) {
                fail_download(context, RelayErrorCategory::unknown, QStringLiteral("Could not decrypt Zazuv frame."));
                return true;
            }
            // In compat_carry null stands for no plaintext kept, so the plaintext of a frame
            // without payload must not be null.
            if (plain.isNull())
                plain = QByteArray("");
        } else {
            plain = context->compat_carry;
        }
        const qint64 end = context->durable_offset + plain.size();
        // The same end-of-file rule as for the header, now applied to the plaintext in hand before
        // it touches the file.
        if (end > context->file_size || (end == context->file_size) != final_flag) {
            fail_download(context, RelayErrorCategory::invalid_transition,
                QStringLiteral("Encrypted Zazuv frame completion is invalid."));
            return true;
        }
        // The frame goes back to the carry, as it has already been counted as consumed and would
        // otherwise be lost.
        if (!background_work_allowed()) {
            context->carry_bytes = frame;
            return false;
        }
        if (!write_or_compare_download_bytes(context, plain)) {
            if (context->finished)
                return true;
            // Frame and plaintext are kept together: the frame passes the header checks again, and
            // the plaintext saves a second decryption.
            context->carry_bytes = frame;
            context->compat_carry = plain;
            return false;
        }
        context->compat_carry = QByteArray();
        if (!self || !download_packet_is_current(context, identity))
            return true;
        context->durable_offset = end;
        if (!flush_download_file(context, false, QStringLiteral("Could not write the download file.")))
            return true;
        // Index and final mark move after the flush has succeeded, so a failed flush does not
        // count the frame as received.
        context->next_frame_index = qint64(header.chunk_index) + 1;
        context->fully_received = final_flag;
        after_write(plain.size());
        // after_write may have completed the download, in which case the rest of the message is of
        // no interest.
        if (!self || context->finished)
            return true;
    }
    return true;
}

// Holds back a message that cannot be handled now, together with memory that accounts for it.
// False means it was not kept: the message was outdated, or a limit was passed and the socket is
// being dropped.
bool QWebSocketRelayTransport::enqueue_deferred_download_event(
    const Download &context, DownloadContext::DeferredEvent event)
{
    if (!context || !context->transfer || context->finished
        || !download_packet_is_current(context, event.identity))
        return false;
    const auto same = [](const DownloadPacketIdentity &a, const DownloadPacketIdentity &b) {
        return a.socket == b.socket && a.control_generation == b.control_generation
            && a.cpu_generation == b.cpu_generation && a.socket_generation == b.socket_generation;
    };
    // Merging is allowed with the last event alone and under an equal identity, so the byte order
    // and the check for outdated packets both stay right.
    const bool coalesce = event.binary && !context->deferred_events.empty()
        && context->deferred_events.back().binary && same(context->deferred_events.back().identity, event.identity);
    // A text of 4194304 units costs 8388608 bytes and just fits an empty queue. From 4194305 units
    // on, the size is set to one above the limit.
    const qint64 size = event.binary ? event.bytes.size()
                                     : (event.text.size() >= 4194305 ? kDeferredLimitBytes + 1 : 2 * qint64(event.text.size()));
    // The size is compared with the limit before it is subtracted from it, so the last comparison
    // never sees a negative remainder.
    bool overflow = context->deferred_overflow
        || (!coalesce && int(context->deferred_events.size()) >= kDeferredLimitEvents) || size > kDeferredLimitBytes
        || context->deferred_bytes + context->carry_bytes.size() > kDeferredLimitBytes - size;
    if (!overflow && context->link.encrypted && context->receive_cpu) {
        // Frames held here are already charged to the queue's ingress.
        event.reservation = context->receive_cpu->ingress_reservation();
    } else if (!overflow && !context->link.encrypted && config.transfer_resources) {
        if (!event.binary) {
            const quint64 units = quint64(std::max(event.text.size(), event.text.capacity()));
            // Scales with the larger of length and capacity: a text with 1000 units of both asks
            // for 4000 plus 65536, which is 69536 bytes.
            const quint64 need = 4 * units + 65536;
            if (context->receive_cpu) {
                // The memory set aside for plain control messages is used first if it is large
                // enough; otherwise a new reservation is asked for.
                auto control = context->receive_cpu->take_plain_control();
                if (control && control->granted_bytes() >= need)
                    event.reservation = std::move(control);
            }
            if (!event.reservation)
                event.reservation = reserve_plain_deferred_memory(context, need, 0);
        } else {
            const DownloadContext::DeferredEvent *last = coalesce ? &context->deferred_events.back() : nullptr;
            const quint64 held = last ? quint64(last->bytes.size()) : 0;
            const quint64 c = held + quint64(size);
            // Covers the old buffer, the new bytes and the merged result, doubled, plus a fixed
            // 65536. A first event of 1000 bytes with equal capacity asks for 2 * (0 + 1000 +
            // 1000) + 65536 = 69536.
            const quint64 request = 2 * ((last ? quint64(last->bytes.capacity()) : 0)
                                            + std::max<quint64>(quint64(event.bytes.capacity()), quint64(size)) + c)
                + 65536;
            // The least that will do: the merged bytes, plus the same again up to 8 MiB in
            // committed recovery. For 1000 bytes that is 1000, or 2000 in recovery.
            const quint64 floor = c + (context->committed_recovery ? std::min<quint64>(c, 8388608) : 0);
            event.reservation = reserve_plain_deferred_memory(context, request, floor);
        }
        // Without a reservation the message would take memory nobody accounts for, so this counts
        // as an overflow too.
        overflow = !event.reservation;
    }
    if (overflow) {
        // Nothing more is held for this socket: it is dropped and the receive resumes from its
        // last durable checkpoint on a new one.
        context->deferred_overflow = true;
        // The close handler reads deferred_overflow and schedules a quick resume if the transfer
        // can be resumed.
        context->deferred_events.clear();
        context->deferred_bytes = 0;
        context->carry_bytes.clear();
        if (QWebSocket *socket = live_download_socket(*context))
            socket->abort();
        return false;
    }
    if (coalesce) {
        // The new reservation was sized for the merged bytes. It replaces the old one after the
        // append, so the held bytes stay accounted for throughout.
        context->deferred_events.back().bytes.append(event.bytes);
        context->deferred_events.back().identity = event.identity;
        context->deferred_events.back().reservation = std::move(event.reservation);
    } else {
        context->deferred_events.push_back(std::move(event));
    }
    // The pump subtracts by the same measure when it removes an event, so the two must be changed
    // together.
    context->deferred_bytes += size;
    schedule_deferred_download_pump(context);
    return true;
}

// Keeps at most one pump timer pending per socket. It fires after 1 ms, or after 10 ms while
// background work is held back.
void QWebSocketRelayTransport::schedule_deferred_download_pump(const Download &context)
{
    if (!context || !context->transfer || context->finished || context->deferred_pump_scheduled)
        return;
    context->deferred_pump_scheduled = true;
    const quint64 generation = context->socket_generation;
    QTimer::singleShot(background_work_allowed() ? 1 : 10, Qt::PreciseTimer, this, [this, context, generation] {
        // A new socket has cleared the flag and may have set it for its own timer, so a timer from
        // an older generation must not touch it.
        if (context->finished || context->socket_generation != generation)
            return;
        context->deferred_pump_scheduled = false;
        if (background_work_allowed())
            process_deferred_download_events(context);
        else
            schedule_deferred_download_pump(context);
    });
}

// Hands waiting data on in order: an owed staking point, then the partial frame in the carry, then
// the queued events. It stops at the first thing that cannot be taken and sets a timer to come
// back.
void QWebSocketRelayTransport::process_deferred_download_events(const Download &context)
{
    if (!context || !context->transfer || context->finished)
        return;
    const QPointer<QWebSocketRelayTransport> self(this);
    BusyScope busy(this);
    // The generations are read before background_work_allowed() and compared after it, because
    // that call may itself let the transfer change. If work is not allowed, the pump is scheduled
    // again.
    const auto step_ok = [this, self, context] {
        const quint64 g = context->transfer->control_generation();
        const quint64 cpu = context->cpu_generation;
        const quint64 sg = context->socket_generation;
        QWebSocket *live = live_download_socket(*context);
        const bool allowed = background_work_allowed();
        if (!self || context->finished || g != context->transfer->control_generation()
            || cpu != context->cpu_generation || sg != context->socket_generation
            || live != live_download_socket(*context))
            return false;
        if (!allowed) {
            schedule_deferred_download_pump(context);
            return false;
        }
        return true;
    };
    if (!step_ok())
        return;
    // Sent once, when background work is allowed again, and from the metadata last saved, so the
    // service does not hear of progress that is not on record.
    if (std::exchange(context->staking_point_owed, false) && context->persisted_resume_metadata)
        send_download_staking_point(context, *context->persisted_resume_metadata);
    // A partial frame from another socket or generation cannot be completed with the bytes that
    // follow now.
    if (!context->carry_bytes.isEmpty() && !download_packet_is_current(context, context->carry_identity))
        context->carry_bytes.clear();
    if (!context->carry_bytes.isEmpty()) {
        // The held bytes are passed in as if they had just arrived. The carry is emptied first, or
        // they would be appended to themselves.
        const QByteArray copy = context->carry_bytes;
        const DownloadPacketIdentity identity = context->carry_identity;
        context->carry_bytes.clear();
        qint64 consumed = 0;
        const bool handled = process_download_binary_data(context, copy, identity, &consumed);
        if (!self)
            return;
        if (!handled) {
            // Background work may stop between our check and the call's own: what the call did not
            // take goes back to the carry, or the frame it belongs to would be lost.
            if (consumed < copy.size() && download_packet_is_current(context, identity)) {
                // The call may have put the first part back into the carry already; what it did
                // not consume is appended behind it, which keeps the order.
                if (context->carry_bytes.isEmpty())
                    context->carry_identity = identity;
                context->carry_bytes.append(copy.constData() + consumed, copy.size() - consumed);
            }
            schedule_deferred_download_pump(context);
            return;
        }
        if (context->finished)
            return;
    }
    while (!context->deferred_events.empty()) {
        if (!step_ok())
            return;
        // A copy, because handling the event can clear or change the queue while its text, bytes
        // and reservation are in use.
        const DownloadContext::DeferredEvent front = context->deferred_events.front();
        const quint64 socket_generation = context->socket_generation;
        // The same measure as in enqueue_deferred_download_event, so that the total returns to
        // zero when the queue is empty.
        const qint64 accounted = front.binary ? front.bytes.size() : 2 * qint64(front.text.size());
        // Left over from a socket or generation no longer in use: it is dropped without being
        // looked at.
        if (!download_packet_is_current(context, front.identity)) {
            context->deferred_bytes = std::max<qint64>(0, context->deferred_bytes - accounted);
            context->deferred_events.pop_front();
            continue;
        }
        qint64 consumed = 0;
        const bool handled = front.binary
            ? process_download_binary_data(context, front.bytes, front.identity, &consumed, front.reservation)
            : process_download_text_phase(context, front.text, front.identity, front.reservation);
        // After a change of socket or a cleared queue the front is no longer this event, so
        // nothing may be removed from it.
        if (!self || context->finished || context->socket_generation != socket_generation
            || context->deferred_events.empty())
            return;
        if (handled) {
            context->deferred_bytes = std::max<qint64>(0, context->deferred_bytes - accounted);
            context->deferred_events.pop_front();
            continue;
        }
        // Cuts off what was taken, so that it is not processed twice. With 600 of 1000 bytes
        // consumed, 400 stay and the total falls by 600. An event consumed whole goes away, as its
        // last frame is now in the carry.
        if (front.binary && consumed > 0) {
            auto &event = context->deferred_events.front();
            const qint64 cut = std::min<qint64>(consumed, event.bytes.size());
            event.bytes.remove(0, cut);
            context->deferred_bytes = std::max<qint64>(0, context->deferred_bytes - cut);
            if (event.bytes.isEmpty())
                context->deferred_events.pop_front();
        }
        schedule_deferred_download_pump(context);
        return;
    }
    // The end notice may have been handled while the last data was still being written, so
    // completion is tried again here.
    if (context->eof_received && !context->finished)
        maybe_complete_download(context);
}

// Makes the output file ready for writing. False with an empty error means not yet, and the caller
// should come back; false with a text means it failed. A fresh call starts the file anew,
// otherwise the existing content is kept.
bool QWebSocketRelayTransport::ensure_receive_file(const Download &context, bool fresh, QString *error,
    std::shared_ptr<native::TransferMemoryReservation> reservation)
{
    if (context->receive_cpu) {
        if (!context->file_lane) {
            // A new lane starts with no file attached, no rewind and no pump scheduled, so what
            // belonged to an earlier lane is reset with it.
            ++context->cpu_pump_token;
            context->cpu_pump_scheduled = false;
            context->cpu_pump_immediate = false;
            context->lane_file_attached = false;
            context->rewind_pending = false;
            try {
                // The lane owns the share reserved for it beside the queue's ingress memory.
                context->file_lane = std::make_unique<native::RelayReceiveFileLane>(config.transfer_resources,
                    context->request.commit_mode == 1 && !context->committed_recovery,
                    context->receive_cpu->take_lane_reservation());
            } catch (const std::exception &) {
                if (error)
                    *error = QStringLiteral("Could not attach the Zazuv output file.");
                return false;
            }
        }
        native::RelayReceiveFileLane &lane = *context->file_lane;
        // Attaching goes on outside this call; pumping collects its result, so repeated calls move
        // towards ready.
        lane.pump();
        if (lane.failed()) {
            if (error)
                *error = lane.error();
            return false;
        }
        // While a rewind is pending the file is already attached, and the caller needs true here
        // to get on with that rewind.
        if (lane.ready() || context->rewind_pending)
            return true;
        // The flag keeps later calls from opening the file again while the lane is still attaching
        // it.
        if (!context->lane_file_attached) {
            if (!open_download_partial_file(context, fresh, error))
                return false;
            context->lane_file_attached = true;
        }
        // In committed recovery the lane works on the final file and is given -1 as its size;
        // otherwise it gets the partial file and the announced size.
        const QString path = context->committed_recovery ? context->request.output_path
                                                         : ensure_download_partial_path(context);
        const long long expected = context->committed_recovery ? -1 : context->file_size;
        // Result 2 is the one turned into an error. In other cases the error stays empty and false
        // means come back, even if the attachment has gone well.
        if (lane.attach(*context->output_file, path, std::move(reservation), expected) == 2 && error)
            *error = QStringLiteral("Could not attach the Zazuv output file.");
        return false;
    }
    // Without a receive queue the file is used directly. A file already open is kept for a resume
    // and reopened for a fresh start.
    if (context->output_file && context->output_file->isOpen() && !fresh)
        return true;
    if (context->output_file && context->output_file->isOpen())
        context->output_file->close();
    return open_download_partial_file(context, fresh, error);
}

// Drops a connected socket on which nothing has moved for a whole timeout. Arming again after
// progress replaces the earlier deadline.
void QWebSocketRelayTransport::arm_download_progress_watchdog(const Download &context)
{
    if (!context || !context->transfer || context->finished)
        return;
    QWebSocket *live = live_download_socket(*context);
    if (!live)
        return;
    // Other states have their own watchdogs, so a timer still running from before is stopped.
    if (context->transfer->snapshot().state != RelayTransferState::transferring) {
        if (context->progress_watchdog)
            context->progress_watchdog->stop();
        return;
    }
    if (!context->progress_watchdog) {
        context->progress_watchdog = std::make_unique<QTimer>();
        context->progress_watchdog->setSingleShot(true);
        context->progress_watchdog->setTimerType(Qt::CoarseTimer);
    }
    // A progress timeout of 0 means none was set, and the socket-open timeout is used instead.
    const quint32 configured = config.progress_timeout_ms ? config.progress_timeout_ms : config.socket_open_timeout_ms;
    const int timeout = configured <= 1000 ? 1000 : int(std::min<quint32>(configured, INT_MAX));
    // A timeout already on its way from an earlier arming finds another number and does nothing.
    const qint32 generation = ++context->progress_watchdog_generation;
    // Progress is judged against both durable bytes and ticks. The ticks count arriving data that
    // has not been written yet, as with a large frame still coming in.
    const qint64 baseline = std::max<qint64>(0, context->durable_offset);
    const qint64 ticks = context->progress_ticks;
    const std::weak_ptr<DownloadContext> weak = context;
    const QPointer<QWebSocketRelayTransport> self(this);
    const QPointer<QWebSocket> guarded(live);
    context->progress_watchdog->stop();
    // The timer is reused, so the old handler has to go, or each arming would add one more.
    context->progress_watchdog->disconnect(this);
    connect(context->progress_watchdog.get(), &QTimer::timeout, this,
        [self, weak, guarded, generation, baseline, ticks, timeout] {
            const auto c = weak.lock();
            if (!self || !c || !c->transfer || c->finished || !guarded
                || live_download_socket(*c) != guarded.data() || c->progress_watchdog_generation != generation)
                return;
            // Data may be waiting here unprocessed, so the silence is not held against the
            // connection.
            if (!self->background_work_allowed()) {
                self->arm_download_progress_watchdog(c);
                return;
            }
            if (guarded->state() != QAbstractSocket::ConnectedState
                || c->transfer->snapshot().state != RelayTransferState::transferring)
                return;
            // Something moved since the timer was set, so a new period starts from the present
            // values.
            if (std::max<qint64>(0, c->durable_offset) > baseline || c->progress_ticks != ticks) {
                self->arm_download_progress_watchdog(c);
                return;
            }
            VF_LOG_WARNING("desktop_relay transfer_progress_timeout direction=receive transfer_fp={} "
                           "server_transfer_fp={} bytes_received={} timeout_ms={}",
                fp(c->transfer->id()), fp(c->server_transfer_id), c->durable_offset, timeout);
            // The close handler sees a lost connection and resumes from the durable offset where
            // it can.
            guarded->abort();
        });
    context->progress_watchdog->start(timeout);
}

// Limits the wait for the service's answer to a resume message. It is stopped when that answer is
// processed or has to wait for background work.
void QWebSocketRelayTransport::arm_download_resume_handshake_watchdog(const Download &context)
{
    if (!context || !context->transfer || context->finished || !context->resume_handshake_pending)
        return;
    QWebSocket *live = live_download_socket(*context);
    if (!live)
        return;
    if (!context->handshake_watchdog) {
        context->handshake_watchdog = std::make_unique<QTimer>();
        context->handshake_watchdog->setSingleShot(true);
        context->handshake_watchdog->setTimerType(Qt::CoarseTimer);
    }
    const quint32 configured = config.resume_handshake_timeout_ms;
    const int timeout = configured <= 1000 ? 1000 : int(std::min<quint32>(configured, INT_MAX));
    const qint32 generation = ++context->handshake_watchdog_generation;
    const std::weak_ptr<DownloadContext> weak = context;
    const QPointer<QWebSocketRelayTransport> self(this);
    const QPointer<QWebSocket> guarded(live);
    context->handshake_watchdog->stop();
    // Removes the handler of the previous arming, since the timer is reused.
    context->handshake_watchdog->disconnect(this);
    connect(context->handshake_watchdog.get(), &QTimer::timeout, this, [self, weak, guarded, generation, timeout] {
        const auto c = weak.lock();
        if (!self || !c || !c->transfer || c->finished || !guarded || live_download_socket(*c) != guarded.data()
            || c->handshake_watchdog_generation != generation)
            return;
        // The answer could not be processed meanwhile, so a full new period begins.
        if (!self->background_work_allowed()) {
            self->arm_download_resume_handshake_watchdog(c);
            return;
        }
        if (guarded->state() != QAbstractSocket::ConnectedState)
            return;
        const RelayTransferState state = c->transfer->snapshot().state;
        // The answer has come in by another path, or the transfer has moved on or ended.
        if (state == RelayTransferState::transferring || relay_is_terminal_state(state) || !c->socket_resume
            || !c->resume_handshake_pending)
            return;
        VF_LOG_WARNING("desktop_relay resume_handshake_timeout direction=receive transfer_fp={} "
                       "server_transfer_fp={} timeout_ms={}",
            fp(c->transfer->id()), fp(c->server_transfer_id), timeout);
        // Tells the close handler that the peer did not answer, so the retry is shown as waiting
        // for the other side and not as a network error.
        c->close_pending_retry = true;
        guarded->abort();
    });
    context->handshake_watchdog->start(timeout);
}

// Moving the generation on matters as much as stopping the timer: it also silences a timeout that
// is already being delivered.
void QWebSocketRelayTransport::stop_download_resume_handshake_watchdog(const Download &context)
{
    if (!context)
        return;
    ++context->handshake_watchdog_generation;
    if (context->handshake_watchdog)
        context->handshake_watchdog->stop();
}

// Decides what a closed socket means. It first finishes or drains what has arrived, then clears
// the per-socket state, and then tries the explanations from the most specific to the most
// general: ended by the user, refused by the service, sent elsewhere, own overflow, and last an
// ordinary retry with a growing count.
void QWebSocketRelayTransport::handle_download_socket_closed(const Download &context)
{
    if (!context || !context->transfer || context->finished)
        return;
    const auto transfer = context->transfer;
    // Read and cleared in one step, so it affects this close alone.
    const bool retry_pending = std::exchange(context->completion_retry_pending, false);
    // A socket closed after the whole file arrived and was verified is no failure: finish it.
    if (!retry_pending && !context->committed_recovery && verified_receive_eof(context)) {
        // Tells the pump that a close is waiting behind its remaining work.
        if (context->receive_cpu)
            context->close_pending_drain = true;
        schedule_receive_finalization(context);
        return;
    }
    const QPointer<QWebSocketRelayTransport> self(this);
    stop_receive_staged_copy(context);
    stop_shared_download_commit_digest(context);
    RelayTransferSnapshot snapshot = transfer->snapshot();
    // Work the queue already holds is made durable before the close decides what follows.
    if (!std::exchange(context->close_drained, false) && context->receive_cpu
        && (context->receive_cpu->record_count() > 0 || !context->deferred_events.empty()
            || !context->carry_bytes.isEmpty())
        && snapshot.state != RelayTransferState::paused && snapshot.state != RelayTransferState::cancelled) {
        // Returns with the socket still in place. The flag read above lets a later pass skip this
        // wait, so the drain cannot repeat without end.
        context->close_pending_drain = true;
        schedule_receive_cpu_pump(context, false);
        return;
    }
    stop_receive_cpu(context);
    // Read again, because stopping the work above may have changed the state or the generation.
    snapshot = transfer->snapshot();
    const quint64 g = transfer->control_generation();
    stop_download_resume_handshake_watchdog(context);
    // Saved before the state is cleared, since it selects the quick resume further down.
    const bool overflow = std::exchange(context->deferred_overflow, false);
    // Packets and timers of this socket are outdated from here on, even before a new one is
    // opened.
    ++context->socket_generation;
    context->deferred_pump_scheduled = false;
    context->staking_point_owed = false;
    context->deferred_events.clear();
    context->deferred_bytes = 0;
    context->carry_bytes.clear();
    context->reset_compatibility_receive();
    context->eof_received = false;

    QWebSocket *live = live_download_socket(*context);
    // Code and reason must be read before the socket is released. If it is already gone, 1000, a
    // normal closure, stands in with no reason.
    const int code = live ? int(live->closeCode()) : 1000;
    const QString reason = live ? live->closeReason() : QString();
    if (snapshot.state != RelayTransferState::paused)
        VF_LOG_INFO("desktop_relay socket_closed direction=receive transfer_fp={} server_transfer_fp={} "
                    "state={} retry_count={} reason={}",
            fp(transfer->id()), fp(context->server_transfer_id), relay_transfer_state_to_string(snapshot.state),
            snapshot.retry_count, logged_reason(reason));
    context->socket.reset();
    const auto coordination = relay_coordination_close_from_reason(reason);
    const bool handshake_timed_out = std::exchange(context->close_pending_retry, false);
    // The address in use for this transfer: the one the service named, or else the link's own.
    // Redirect targets are judged against it and retries return to it.
    const QUrl current_url = context->transfer_url.isEmpty() ? context->link.endpoint : context->transfer_url;

    if (snapshot.state == RelayTransferState::cancelled) {
        context->finished = true;
        finish_download_context(context);
        return;
    }
    // The context is kept as it is; resuming opens a new socket.
    if (snapshot.state == RelayTransferState::paused)
        return;
    // These plain reasons are believed just at first contact on a simple link, before a transfer
    // id or address is known. Later the same close is an ordinary interruption and may be retried.
    // Both texts end the download, since waiting does not bring a link back.
    if (!context->direct_attempt_active && context->server_transfer_id.isEmpty()
        && context->transfer_url.isEmpty() && context->single_link_locator.isEmpty()
        && context->request.bundle_id.isEmpty() && context->request.bundle_child_id.isEmpty() && code == 1001) {
        const QString trimmed = reason.trimmed();
        if (trimmed.compare(QLatin1String("Unknown token"), Qt::CaseInsensitive) == 0) {
            fail_download(context, RelayErrorCategory::invalid_transition,
                QStringLiteral("This Zazuv download link is no longer available. Ask the sender for a new link."), g);
            return;
        }
        if (trimmed.compare(QLatin1String("Transfer expired time reached with no data transmitted"), Qt::CaseInsensitive) == 0) {
            fail_download(context, RelayErrorCategory::invalid_transition,
                QStringLiteral("This Zazuv download link has expired. Ask the sender for a new link."), g);
            return;
        }
    }
    // Another attempt would present the same authorization, so this fails with its own category
    // instead of retrying.
    if (relay_close_reason_is_dero_zaru_authorization_failure(reason)) {
        clear_coordination_direct_attempt(*context);
        fail_download(context, RelayErrorCategory::pass_required,
            QStringLiteral("This Dero Zaru authorization is no longer available. Refresh Zazuv and select the pass again."), g);
        return;
    }
    // 1008 is the WebSocket code for a policy violation. Neither case can be cured by
    // reconnecting.
    if (code == 1008 || relay_close_reason_is_resume_fatal(reason)) {
        clear_coordination_direct_attempt(*context);
        // The service's own reason never reaches the user.
        fail_download(context, RelayErrorCategory::invalid_transition,
            QStringLiteral("The Zazuv service refused to continue this transfer."), g);
        return;
    }
    // Moves the transfer to waiting for its peer and frees the reconnect slot. If the transfer
    // does not accept that, it returns false and the caller tries its next explanation or stops.
    const auto reconnecting = [this, context, transfer, g] {
        RelayTransportEvent event = dl_event_of(RelayTransportEventType::resume_peer_pending);
        event.error_category = RelayErrorCategory::resume_peer_pending;
        event.error_message = QStringLiteral("Waiting for the other side to reconnect.");
        if (!transfer->apply_transport_event_if_current(event, g).value_or(false))
            return false;
        release_download_reconnect_admission(context);
        return true;
    };
    if (context->direct_attempt_active) {
        // Fallback address and delay are copied first, because clearing the direct attempt comes
        // before they are used.
        const QUrl fallback = context->direct_fallback_url.isEmpty() ? current_url : context->direct_fallback_url;
        const int delay = context->direct_retry_after_ms;
        clear_coordination_direct_attempt(*context);
        if (relay_direct_owner_close_allows_stable_fallback(code, reason, coordination) && reconnecting()) {
            VF_LOG_INFO("desktop_relay coordination_direct_fallback direction=receive transfer_fp={} "
                        "server_transfer_fp={} retry_after_ms={}",
                fp(transfer->id()), fp(context->server_transfer_id), delay);
            schedule_download_open(context, fallback, true, delay, g, false);
            return;
        }
    }
    // The service asked for a pause or named another address. With retry_after_ms at 500 and no
    // usable address, the current one is opened again after 500 ms; with an address it is tried at
    // once, and the 500 ms are kept for the way back.
    if (coordination) {
        const bool has_target = coordination->connect_to
            && relay_endpoint_allowed(*coordination->connect_to, config, current_url);
        if (reconnecting()) {
            if (has_target) {
                // Recorded before the open is scheduled, so a close of the direct socket finds its
                // way back to the present address.
                context->direct_attempt_active = true;
                context->direct_fallback_url = current_url;
                context->direct_retry_after_ms = coordination->retry_after_ms;
                VF_LOG_INFO("desktop_relay coordination_direct_connect direction=receive transfer_fp={} "
                            "server_transfer_fp={}",
                    fp(transfer->id()), fp(context->server_transfer_id));
                schedule_download_open(context, *coordination->connect_to, true, 0, g, false);
            } else {
                schedule_download_open(context, current_url, true, coordination->retry_after_ms, g, false);
            }
            return;
        }
    }
    if (const auto redirect = relay_redirect_url_from_close_reason(reason);
        redirect && relay_endpoint_allowed(*redirect, config, current_url)
        && context->direct_attempts++ < config.max_reconnect_attempts) {
        // A redirected open resumes if there is both a transfer id and durable data; otherwise it
        // starts with an init.
        if (reconnecting())
            schedule_download_open(context, *redirect, !context->server_transfer_id.isEmpty()
                    && context->durable_offset > 0, 0, g, false);
        return;
    }
    // The refreshed link's endpoint did not accept the resume, but the address used before is
    // still known. It gets one try, provided it is a plain ws or wss address without user info,
    // query or fragment and differs from the link's endpoint.
    if (context->single_link_refreshed && context->socket_resume && !context->ready_accepted
        && !context->single_link_refresh_used && context->transfer_url.isValid()
        && !context->transfer_url.host().isEmpty() && context->transfer_url.userInfo().isEmpty()
        && !context->transfer_url.hasQuery() && !context->transfer_url.hasFragment()
        && context->transfer_url.port() != 0
        && (context->transfer_url.scheme().toLower() == QLatin1String("wss")
            || context->transfer_url.scheme().toLower() == QLatin1String("ws"))
        && context->transfer_url != context->link.endpoint
        && relay_direct_owner_close_allows_stable_fallback(code, reason, coordination) && reconnecting()) {
        context->single_link_refresh_used = true;
        schedule_download_open(context, context->transfer_url, true, 0, g, false);
        return;
    }
    // This side dropped the socket because too much was waiting. The transfer is told the peer
    // disconnected, not that a retry was requested, and reopens after a fixed 10 ms.
    if (overflow && !context->server_transfer_id.isEmpty() && context->request.resumable_requested) {
        bool go = true;
        if (transfer->snapshot().state != RelayTransferState::reconnecting)
            go = transfer->apply_transport_event_if_current(dl_event_of(RelayTransportEventType::peer_disconnected), g)
                     .value_or(false);
        if (go) {
            release_download_reconnect_admission(context);
            const RelayTransferSnapshot now = transfer->snapshot();
            VF_LOG_INFO("desktop_relay gate_resume_scheduled direction=receive transfer_fp={} "
                        "server_transfer_fp={} state={} retry_count={}",
                fp(transfer->id()), fp(context->server_transfer_id), relay_transfer_state_to_string(now.state),
                now.retry_count);
            schedule_download_open(context, current_url, true, 10, g, true);
            return;
        }
    }
    // A resume that got no answer, or a reason known to pass, is shown as waiting for the peer;
    // anything else counts as a network error.
    const RelayErrorCategory category = handshake_timed_out || relay_close_reason_is_resume_retryable(reason)
        ? RelayErrorCategory::resume_peer_pending
        : RelayErrorCategory::network_error;
    // Made from the category, so text from the service does not reach the user here either.
    const QString message = relay_safe_error_message(category);
    // Cases without a transfer id that can still start over: a bundle child with a valid link, or
    // a link with a usable endpoint.
    const bool fresh_bundle = context->server_transfer_id.isEmpty() && !context->request.bundle_id.isEmpty()
        && !context->request.bundle_child_id.isEmpty() && context->link.valid;
    const bool routable = context->server_transfer_id.isEmpty() && context->link.valid
        && context->link.endpoint.isValid() && !context->link.endpoint.host().isEmpty();
    // A retry needs somewhere to go and a transfer that was asked to be resumable.
    if ((!context->server_transfer_id.isEmpty() || routable || fresh_bundle) && context->request.resumable_requested) {
        RelayTransportEvent retry = dl_event_of(RelayTransportEventType::retry_requested);
        retry.error_category = category;
        retry.error_message = message;
        const auto taken = transfer->apply_transport_event_if_current(retry, g);
        // Control has moved on, so the newer generation decides what happens next.
        if (!taken)
            return;
        if (*taken) {
            release_download_reconnect_admission(context);
            const RelayTransferSnapshot after = transfer->snapshot();
            const int delay = transfer->next_retry_delay_ms();
            VF_LOG_INFO("desktop_relay retry_scheduled direction=receive transfer_fp={} server_transfer_fp={} "
                        "state={} retry_count={} delay_ms={} category={}",
                fp(transfer->id()), fp(context->server_transfer_id), relay_transfer_state_to_string(after.state),
                after.retry_count, delay, relay_error_category_to_string(category));
            // Without a transfer id the next socket sends an init; with one it resumes.
            const bool resume = !fresh_bundle && !context->server_transfer_id.isEmpty();
            schedule_download_open(context, current_url, resume, delay, g, true);
            return;
        }
        // The transfer has recorded its own final failure, so the context is closed without
        // sending a second one.
        if (transfer->snapshot().last_error_category == RelayErrorCategory::retry_exhausted) {
            context->finished = true;
            finish_download_context(context);
            return;
        }
        fail_download(context, category, message, g);
        return;
    }
    fail_download(context, category, message, g);
}

// Ends the download for good: reports the failure, frees the reconnect slot, drops the socket and
// closes the context. With a generation given, it does nothing if that generation is no longer
// current, so late callbacks cannot end a restarted transfer.
void QWebSocketRelayTransport::fail_download(const Download &context, RelayErrorCategory category,
    const QString &message, std::optional<quint64> generation)
{
    if (!context || !context->transfer)
        return;
    const auto transfer = context->transfer;
    RelayTransportEvent event = dl_event_of(RelayTransportEventType::failed);
    event.error_category = category;
    event.error_message = message;
    // Just an empty result stops here, meaning the generation has passed. An event the transfer
    // looked at but did not take still closes the context.
    if (generation && !transfer->apply_transport_event_if_current(event, *generation))
        return;
    const RelayTransferSnapshot snapshot = transfer->snapshot();
    VF_LOG_WARNING("desktop_relay transfer_failed direction=receive transfer_fp={} server_transfer_fp={} "
                   "state={} retry_count={} category={} error={}",
        fp(transfer->id()), fp(context->server_transfer_id), relay_transfer_state_to_string(snapshot.state),
        snapshot.retry_count, relay_error_category_to_string(category), diagnostic_text(message));
    release_download_reconnect_admission(context);
    // Set before abort(), which can deliver the disconnect at once. The close handler then returns
    // immediately instead of planning a retry.
    context->finished = true;
    if (QWebSocket *socket = live_download_socket(*context))
        socket->abort();
    // Without a generation the event was not applied above, so it is applied now, after the socket
    // has been dropped.
    if (!generation)
        transfer->apply_transport_event(event);
    finish_download_context(context);
}

} // namespace vorlen::desktop::relay
