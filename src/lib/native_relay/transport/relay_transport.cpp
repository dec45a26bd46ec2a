/*
 * Holds the parts of the transport that uploads, downloads and metadata lookups share: the busy
 * count, socket retirement, cookie rotation, and cancel, pause and resume by transfer id. Cancel
 * ends a transfer's context, while pause stops its sockets and timers but leaves the context in
 * its map, where resume finds it. Work that outlives a context is tracked separately, so
 * is_quiescent can stay false for a while after cancel.
 */
#include "native_relay/transport/relay_transport.h"

#include "desktop_client/relay/relay_transfer.h"
#include "native_relay/send/local_relay_source.h"

#include <QWebSocket>

namespace vorlen::desktop::relay {

// Nested scopes add up, so the count returns to 0 only when the outermost one ends. A null
// transport makes the scope do nothing.
BusyScope::BusyScope(QWebSocketRelayTransport *t)
    : depth(t ? t->busy_depth : nullptr)
{
    if (depth)
        ++*depth;
}

BusyScope::~BusyScope()
{
    if (depth)
        --*depth;
}

namespace {

constexpr int k_retired_socket_recheck_ms = 10;

// Puts off deletion while a BusyScope is open, since code further up the stack may still be using
// the socket. An expired count means the transport is gone and there is nothing left to wait for.
void delete_socket_when_idle(QWebSocket *socket, const std::weak_ptr<const qint32> &transport_busy)
{
    const auto depth = transport_busy.lock();
    if (!depth || *depth == 0) {
        socket->deleteLater();
        return;
    }
    // The socket is the timer's context object, so the recheck is dropped if something else
    // deletes the socket first.
    QTimer::singleShot(k_retired_socket_recheck_ms, socket, [socket, transport_busy] {
        delete_socket_when_idle(socket, transport_busy);
    });
}

} // namespace

// Takes over the socket: the caller must not use it afterwards. Signals are cut and blocked before
// abort, so the forced close does not reach the owner's handlers.
void retire_relay_socket(QWebSocket *socket, const std::weak_ptr<const qint32> &transport_busy)
{
    if (!socket)
        return;
    socket->disconnect();
    socket->blockSignals(true);
    socket->abort();
    delete_socket_when_idle(socket, transport_busy);
}

void clear_coordination_direct_attempt(QWebSocketRelayTransport::UploadContext &context)
{
    context.direct_attempt_active = false;
    context.direct_fallback_url = QUrl();
    context.direct_fallback_delay_ms = 1000;
}

QWebSocketRelayTransport::QWebSocketRelayTransport(RelayClientConfig c, QObject *parent)
    : QObject(parent)
    , config(std::move(c))
{
}

QWebSocketRelayTransport::~QWebSocketRelayTransport()
{
    pending_upload_setups.clear();
    upload_contexts.clear();
    metadata_contexts.clear();
    download_contexts.clear();
}

// A blank cookie is ignored and the current one stays. Raising the generation marks every client
// built so far as outdated: one built as number 4 can no longer rotate the cookie once this call
// has applied 5.
void QWebSocketRelayTransport::update_session_cookie(const QString &cookie)
{
    const QString trimmed = cookie.trimmed();
    if (trimmed.isEmpty())
        return;
    config.session_cookie = trimmed;
    ++cookie_generation;
    applied_cookie_generation = cookie_generation;
}

RelayClientConfig QWebSocketRelayTransport::make_http_client_config()
{
    RelayClientConfig copy = config;
    // Each client gets its own number. If clients 1 and 2 exist and 2 rotates first, a later
    // cookie from 1 is dropped; in the order 1, 2 both are taken.
    const quint64 generation = ++cookie_generation;
    // The client may report a cookie after the transport is destroyed; the guarded pointer then
    // reads null.
    QPointer<QWebSocketRelayTransport> self(this);
    auto wrapped = config.on_session_cookie_rotated;
    copy.on_session_cookie_rotated = [self, generation, wrapped](const QString &cookie) {
        // A client built before a newer cookie arrived must not bring an older one back.
        if (!self || generation <= self->applied_cookie_generation)
            return;
        self->applied_cookie_generation = generation;
        self->config.session_cookie = cookie;
        if (wrapped)
            wrapped(cookie);
    };
    return copy;
}

bool QWebSocketRelayTransport::background_work_allowed() const
{
    return !config.background_work_allowed || config.background_work_allowed();
}

// A commit callback decides the result. The older persist callback reports none, so that path,
// like having no callback at all, counts as success.
bool QWebSocketRelayTransport::commit_resume_metadata(
    const QString &id, const RelayResumeMetadata &metadata)
{
    if (config.commit_resume_metadata)
        return config.commit_resume_metadata(id, metadata);
    if (config.persist_resume_state)
        config.persist_resume_state(id);
    return true;
}

// True when nothing of this transfer is left: no context, pending setup, unreleased receive socket
// or retiring background work.
bool QWebSocketRelayTransport::is_quiescent(const QString &id) const
{
    std::erase_if(receive_socket_states, [](const auto &s) { return !s || s->released.load(); });
    for (const auto &state : receive_socket_states) {
        if (state->transfer_id == id)
            return false;
    }
    // The busy count belongs to the whole transport, so an open scope of one transfer makes every
    // id report false.
    if (*busy_depth != 0)
        return false;
    for (const ReceiveCpuRetirement &retirement : receive_cpu_retirements) {
        if (retirement.transfer_id == id)
            return false;
    }
    for (const CommitHashRetirement &retirement : commit_hash_retirements) {
        if (retirement.transfer_id == id)
            return false;
    }
    return !upload_contexts.contains(id) && !download_contexts.contains(id)
        && !pending_upload_setups.contains(id);
}

void QWebSocketRelayTransport::cancel(const QString &id)
{
    pending_upload_setups.remove(id);
    if (const Download download = download_contexts.value(id)) {
        // The download is marked finished before its socket closes, so handlers triggered by the
        // close see it as ended.
        release_download_reconnect_admission(download);
        download->finished = true;
        if (QWebSocket *socket = live_download_socket(*download))
            socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
        finish_download_context(download);
        return;
    }
    const Context context = upload_contexts.value(id);
    if (!context)
        return;
    release_upload_reconnect_admission(context);
    context->stopped = true;
    // Worked out before finish_context tears the upload down. The queued call holds the context,
    // which keeps it alive after it has left the map.
    const bool reconcile
        = !context->session.transfer_id.trimmed().isEmpty() && context->session_phase == 1;
    if (context->socket)
        context->socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
    finish_context(context);
    if (reconcile) {
        QTimer::singleShot(0, this, [this, context] { reconcile_cancelled_upload_session(context, 0); });
    }
}

void QWebSocketRelayTransport::pause(const QString &id)
{
    if (const Context context = upload_contexts.value(id)) {
        if (config.transfer_resources)
            stop_shared_send(context, true, true);
        release_upload_read_lease(context, true);
        release_upload_reconnect_admission(context);
        context->last_progress.invalidate();
        // A wait for memory starts over after a pause.
        context->memory_wait = {};
        if (context->progress_watchdog)
            context->progress_watchdog->stop();
        if (context->socket)
            context->socket->abort();
    }
    if (const Download download = download_contexts.value(id)) {
        // The partial file and the resume state stay; every packet and timer of the socket
        // becomes stale.
        download->resume_after_setup = false;
        stop_receive_staged_copy(download);
        stop_shared_download_commit_digest(download);
        ++download->commit_digest_generation;
        download->commit_digest_scheduled = false;
        ++download->socket_generation;
        download->deferred_pump_scheduled = false;
        download->deferred_events.clear();
        download->deferred_bytes = 0;
        download->carry_bytes.clear();
        download->eof_received = false;
        stop_receive_cpu(download);
        release_download_reconnect_admission(download);
        download->memory_wait = {};
        if (download->progress_watchdog)
            download->progress_watchdog->stop();
        if (QWebSocket *socket = live_download_socket(*download)) {
            socket->abort();
            download->socket.reset();
        }
    }
}

// Picks up whatever exists under the id: a pending upload setup first, then a live upload, then a
// download. An unknown id does nothing.
void QWebSocketRelayTransport::resume(const QString &id)
{
    BusyScope busy(this);
    if (!background_work_allowed()) {
        // Tries again every 10 ms until background work is allowed, and looks the id up afresh
        // each time, so a transfer cancelled meanwhile is not revived.
        QTimer::singleShot(10, this, [this, id] { resume(id); });
        return;
    }
    if (pending_upload_setups.contains(id)) {
        restart_pending_upload_setup(id, pending_upload_setups.value(id).generation);
        return;
    }
    const Context context = upload_contexts.value(id);
    if (!context || context->stopped || context->session_phase == 0) {
        const Download download = download_contexts.value(id);
        if (!download || download->finished)
            return;
        // Setup is still running, so the wish is only recorded; opening a socket now would compete
        // with it.
        if (download->setup_pending) {
            download->resume_after_setup = true;
            return;
        }
        // Prefers the address the transfer last used over the one in the link.
        const QUrl url = download->transfer_url.isEmpty() ? download->link.endpoint : download->transfer_url;
        download->single_link_refreshed = false;
        download->single_link_refresh_used = false;
        release_download_reconnect_admission(download);
        open_download_socket(download, url, true);
        return;
    }
    // Without a readable source there is nothing to send, so no socket is opened.
    if (!ensure_upload_source_open(context))
        return;
    const QUrl url = context->transfer_url.isEmpty() ? context->restored_metadata.transfer_url
                                                     : context->transfer_url;
    release_upload_reconnect_admission(context);
    open_upload_socket(context, url, context->session_phase == 2);
}

} // namespace vorlen::desktop::relay
