// Request preparation (validity, proof, replay cache, enrolment) and the road of every reply
// back to the socket it belongs to, whatever thread produced it.

#include "desktop_ipc/desktop_ipc_server_p.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include "core/desktop_diagnostics.h"

namespace vorlen::desktop::ipc {

// Checks decoded requests, runs the handler and carries each reply back to its socket, keeping a
// lifecycle record per valid request for the signals about it. dispatch_decoded_request is the way
// in: with a transport handler set, it calls prepare_request and hands over a reply callback that
// ends in deliver_reply; otherwise handle_request prepares and answers on the spot. Asynchronous
// replies come back through reply_dispatch_target, so the replying code does not touch the socket
// sets or request_lifecycles itself. With a secret set, a socket must pass authentication in
// prepare_request before mark_event_socket lets it receive events.
QJsonObject LocalRpcServerPrivate::prepare_request(QLocalSocket *socket,
                                                   const QJsonObject &request, bool *prepared,
                                                   const IpcAuthProof *proof)
{
    *prepared = false;
    QString message;
    if (!request_is_valid(request, &message)) {
        const QJsonValue id = request.value(QLatin1String("id"));
        // The request has just failed validation, so its id is echoed only if it is a string
        // within the length limit. A numeric id such as 7 comes back as an empty string.
        const QString safe_id =
            id.isString() && id.toString().size() <= kIpcMaxRequestIdLength ? id.toString()
                                                                              : QString();
        return make_error_response(safe_id, QStringLiteral("invalid_request"), message, false);
    }
    const QString method = request_method(request);
    // Methods in unauthenticated_methods skip this whole block, so calling one neither adds the
    // socket to authenticated_sockets nor ends its custody.
    if (ipc_auth_secret_is_valid(auth_secret) && !unauthenticated_methods.contains(method)) {
        // Both branches work on the same replay_cache; the proof branch is taken when the caller
        // already holds a proof for this request.
        const IpcAuthVerifyResult verified =
            proof ? commit_ipc_auth_proof(*proof, replay_cache, kIpcAuthWindowMs)
                  : verify_ipc_request_auth(request, auth_secret, replay_cache, kIpcAuthWindowMs);
        if (verified.error_code == QLatin1String("ipc_auth_replay_cache_full")) {
            const std::uint64_t count = ++replay_cache_full_count;
            // True when count is a power of two, so a full cache logs at 1, 2, 4, 8 and so on: 4 &
            // 3 is 0 and logs, 5 & 4 is 4 and does not.
            if ((count & (count - 1)) == 0)
                VF_LOG_WARNING("desktop_ipc replay_cache_full count={} capacity={}", count,
                               replay_cache.capacity());
        }
        if (!verified.ok)
            return make_error_response(request_id(request), verified.error_code,
                                       verified.error_message, false);
        if (socket) {
            const bool custody_current = custody_ticket_current(socket);
            // A socket that never enrolled has no custody and passes; one whose ticket lapsed
            // before its first authenticated request is refused even though its proof was good.
            if (has_custody(socket) && !custody_current)
                return make_error_response(request_id(request),
                                           QStringLiteral("identity_expired"),
                                           QStringLiteral("Peer identity enrollment expired."),
                                           false);
            authenticated_sockets.insert(socket);
            if (process_memory_registry && !published_identities.contains(socket)) {
                // A socket that connected without enrolling is proven by the capture taken from
                // the kernel at admission, as an enrolled one by its ticket's. One that cannot
                // be proven still counts, as unmeasured, until it goes.
                const auto capture = peer_captures.constFind(socket);
                using vf::process_memory::PublishResult;
                // Stays at missing when there is no capture or the descriptor does not match it,
                // which leads to the missing_identities entry below.
                PublishResult result = PublishResult::missing;
                if (capture != peer_captures.cend()
                    && vf::process_memory::socket_matches_process(socket->socketDescriptor(),
                                                                  *capture))
                    result = process_memory_registry->publish_authenticated(*capture);
                const bool published = result == PublishResult::published
                                       || result == PublishResult::already_published
                                       || result == PublishResult::own_process;
                if (!published)
                    missing_identities.insert(
                        socket, process_memory_registry->authenticated_identity_missing());
                // Inserted whether or not publishing worked, so the identity step runs once per
                // socket and a missing identity is not tried again on later requests.
                published_identities.insert(socket);
                // From here on the ticket no longer matters to this socket: without custody, the
                // expiry check above and the enrolment sweep both pass it by.
                release_custody(socket);
            }
        }
    }
    *prepared = true;
    // Callers go by *prepared, not by this empty object.
    return {};
}

// Synchronous path: the returned object is either the refusal from prepare_request, the handler's
// answer or an error made here.
QJsonObject LocalRpcServerPrivate::handle_request(QLocalSocket *socket,
                                                  const QJsonObject &request,
                                                  const IpcAuthProof *proof)
{
    bool prepared = false;
    QJsonObject error = prepare_request(socket, request, &prepared, proof);
    if (!prepared)
        return error;
    LocalRpcServer::RequestHandler handler;
    {
        // The handler is copied under the lock and called after it is released, so it may run
        // long, or lead to code that takes handler_mutex, without blocking or deadlocking.
        std::lock_guard lock(handler_mutex);
        handler = request_handler;
    }
    if (handler) {
        try {
            return handler(request);
        } catch (const std::exception &) {
            // The peer gets a fixed message; the exception's own text stays out of the reply.
            return make_error_response(request_id(request), QStringLiteral("internal_error"),
                                       QStringLiteral("IPC request handler failed"), false);
        }
    }
    return make_error_response(request_id(request), QStringLiteral("method_not_found"),
                               QStringLiteral("Unknown IPC method"), false);
}

// Chooses between the asynchronous transport handler and the synchronous one. Method and id are
// read only from a valid request, and they stay empty otherwise.
void LocalRpcServerPrivate::dispatch_decoded_request(QLocalSocket *socket,
                                                     const QJsonObject &request,
                                                     std::int64_t received_at_us,
                                                     const std::optional<IpcAuthProof> &proof)
{
    const bool valid = request_is_valid(request);
    const QString method = valid ? request_method(request) : QString();
    const QString id = valid ? request_id(request) : QString();
    const TargetPtr target = reply_dispatch_target;
    // Reports a reply that was really written, which is a later event than
    // request_response_queued. It captures the target instead of this, because the write may
    // finish when the server is no longer there to be called.
    LocalRpcServer::ReplyCallback write_completion = [target, method, id](bool written) {
        if (!written)
            return;
        post_via_target(target, [method, id](LocalRpcServer *server) {
            emit server->request_response_written(method, id);
        });
    };
    auto create_lifecycle = [&]() -> std::uint64_t {
        // 0 stands for "no record": release_admission and emit_request_stage_timing look it up,
        // find nothing and return.
        if (!valid)
            return 0;
        const std::uint64_t lifecycle = ++next_request_lifecycle_id;
        request_lifecycles[lifecycle] = RequestLifecycle{method, id, received_at_us, false};
        emit q->request_started(method, id);
        return lifecycle;
    };

    LocalRpcServer::TransportAsyncHandler transport;
    {
        std::lock_guard lock(handler_mutex);
        transport = transport_async_handler;
    }
    if (transport) {
        bool prepared = false;
        // Preparation comes before create_lifecycle on this path, so a refused request emits no
        // request_started and needs no closing signal.
        const QJsonObject error =
            prepare_request(socket, request, &prepared, proof ? &*proof : nullptr);
        if (!prepared) {
            if (!error.isEmpty())
                write_object(socket, error, {});
            return;
        }
        const std::uint64_t lifecycle = create_lifecycle();
        // The guard turns null when the socket is destroyed, while the raw pointer is kept beside
        // it as the key for the socket sets. deliver_reply tests the guard before it uses the raw
        // pointer.
        QPointer<QLocalSocket> guard(socket);
        LocalRpcServer::AsyncReply reply = [target, guard, socket, method, id, lifecycle,
                                            write_completion](const QJsonObject &object,
                                                              LocalRpcServer::AsyncReplyKind kind,
                                                              LocalRpcServer::ReplyCallback cb) {
            // Captures by value, since the handler may call reply long after this function has
            // returned and from another thread.
            post_via_target(target, [=](LocalRpcServer *server) {
                server_private(server)->deliver_reply(guard, socket, lifecycle, method, id,
                                                      write_completion, object, kind, cb);
            });
        };
        transport(request, std::move(reply));
        return;
    }

    // Here the record is opened before preparation, so a valid request that then fails its proof
    // still emits request_started and is closed below like an answered one.
    const std::uint64_t lifecycle = create_lifecycle();
    const QJsonObject response = handle_request(socket, request, proof ? &*proof : nullptr);
    // Marked after the handler has run and before the reply is written. With a secret set, an
    // event broadcast directly by the handler during a socket's first authenticated request
    // therefore does not reach that socket ahead of the reply.
    mark_event_socket(socket);
    const bool queued = !response.isEmpty() && write_object(socket, response, write_completion);
    if (valid) {
        // Admission is released before the timing call, because that call passes end as true and
        // erases the record both depend on.
        release_admission(lifecycle);
        emit_request_stage_timing(lifecycle, queued ? QStringLiteral("final")
                                                    : QStringLiteral("abandoned"),
                                  true);
        if (queued)
            emit q->request_response_queued(method, id);
        else
            emit q->request_abandoned(method, id);
    }
}

// A socket that has not authenticated is left out, so a reply to an unauthenticated method does
// not subscribe it to events.
void LocalRpcServerPrivate::mark_event_socket(QLocalSocket *socket)
{
    if (authenticated_sockets.contains(socket))
        event_sockets.insert(socket);
}

// Runs on the server side of post_via_target. An Accepted reply is an interim one and keeps the
// lifecycle open once sent; the other kinds write a last frame and close it. A destroyed socket or
// an empty object counts as abandoned, and the callback is then told false.
void LocalRpcServerPrivate::deliver_reply(QPointer<QLocalSocket> guard, QLocalSocket *socket,
                                          std::uint64_t lifecycle, const QString &method,
                                          const QString &id,
                                          LocalRpcServer::ReplyCallback write_completion,
                                          const QJsonObject &object,
                                          LocalRpcServer::AsyncReplyKind kind,
                                          LocalRpcServer::ReplyCallback callback)
{
    if (guard)
        mark_event_socket(socket);
    if (kind == LocalRpcServer::AsyncReplyKind::Accepted) {
        const TargetPtr target = reply_dispatch_target;
        // Shared by all copies of the callback below, so a second report about the same
        // acknowledgement, whether sent or failed, is ignored.
        auto once = std::make_shared<std::atomic<bool>>(false);
        LocalRpcServer *server = q;
        LocalRpcServer::ReplyCallback acknowledged = [=](bool sent) {
            if (once->exchange(true))
                return;
            {
                // The server may have gone between queueing and sending. The lock covers only this
                // check and is dropped before signals and the callback run, as they could come
                // back to the same mutex.
                std::lock_guard lock(target->mutex);
                if (!target->active || target->server != server)
                    return;
            }
            LocalRpcServerPrivate *self = server_private(server);
            if (sent)
                emit server->request_acknowledged(method, id);
            if (callback)
                callback(sent);
            self->release_admission(lifecycle);
            // Ends the record only if sending failed. After a successful send the final reply is
            // timed from the same start: received at 1000 us, accepted at 1400 and finished at
            // 9000 gives 400 and then 8000.
            self->emit_request_stage_timing(lifecycle,
                                             sent ? QStringLiteral("accepted")
                                                  : QStringLiteral("abandoned"),
                                             !sent);
            if (!sent)
                emit server->request_abandoned(method, id);
        };
        queue_accepted_object(guard.data(), object, acknowledged);
        return;
    }
    bool queued = false;
    if (guard && socket && !object.isEmpty()) {
        QJsonObject frame = object;
        // One counter serves all sockets and moves on even if the write then fails, so a single
        // client can see gaps: 1 and 3, say, when 2 went to another peer.
        if (kind == LocalRpcServer::AsyncReplyKind::Completion)
            frame = make_request_completed_event(
                object, static_cast<std::int64_t>(++request_completion_sequence));
        queued = write_object(socket, frame, write_completion);
    }
    release_admission(lifecycle);
    emit_request_stage_timing(lifecycle,
                              queued ? QStringLiteral("final") : QStringLiteral("abandoned"),
                              true);
    if (queued)
        emit q->request_response_queued(method, id);
    else
        emit q->request_abandoned(method, id);
    if (callback)
        callback(queued);
}

// Can be called repeatedly for one request: the flag lets the signal out once, after the
// acknowledgement or after the final reply, whichever comes first. The record itself stays for the
// timing.
void LocalRpcServerPrivate::release_admission(std::uint64_t lifecycle)
{
    const auto found = request_lifecycles.find(lifecycle);
    if (found == request_lifecycles.end() || found->second.admission_released)
        return;
    found->second.admission_released = true;
    emit q->request_admission_released(found->second.method, found->second.id);
}

void LocalRpcServerPrivate::emit_request_stage_timing(std::uint64_t lifecycle,
                                                      const QString &stage, bool end)
{
    const auto found = request_lifecycles.find(lifecycle);
    if (found == request_lifecycles.end())
        return;
    // Clamped so that a receive stamp later than the current reading gives 0 and not a negative
    // time.
    const std::int64_t elapsed = std::max<std::int64_t>(
        0, steady_now_us() - found->second.received_at_us);
    // Copied because erasing invalidates the iterator, and because a slot on the signal below may
    // change the map.
    const RequestLifecycle copy = found->second;
    if (end)
        request_lifecycles.erase(found);
    emit q->request_stage_timing(copy.method, copy.id, stage, elapsed < 1 ? 0 : elapsed);
}

void LocalRpcServerPrivate::abandon_pending_requests()
{
    // The map is emptied before the first signal, so a slot that calls back in, or a late reply,
    // finds no record and cannot release or time the same request twice.
    const std::map<std::uint64_t, RequestLifecycle> open = std::exchange(request_lifecycles, {});
    for (const auto &[lifecycle, record] : open) {
        if (!record.admission_released)
            emit q->request_admission_released(record.method, record.id);
        const std::int64_t elapsed =
            std::max<std::int64_t>(0, steady_now_us() - record.received_at_us);
        emit q->request_stage_timing(record.method, record.id, QStringLiteral("abandoned"),
                                     elapsed);
        emit q->request_abandoned(record.method, record.id);
    }
}

} // namespace vorlen::desktop::ipc
