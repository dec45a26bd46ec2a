// Peer enrolment grants: a one-time ingress endpoint for the process that enrolled, and custody
// of its socket until the first authenticated request.

#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_server_p.h"
#include "desktop_ipc/desktop_ipc_server_testing.h"

#include <QUuid>

#include <new>

namespace vorlen::desktop::ipc {

// Gives an enrolled peer a listener of its own, admits one matching connection from it and watches
// that socket until its first authenticated request. start_peer_enrollment registers
// create_peer_grant as the callback for tickets; accept_peer_grant then compares the connecting
// process with the ticket's capture and passes the socket to admit_socket. Grants wait in
// peer_grants and admitted sockets in peer_custodies, and a timer sweeps both until
// release_custody or expiry empties them. The checks share peer_ticket_current, so setting closed
// on a ticket ends it wherever it is held.
bool LocalRpcServerPrivate::peer_ticket_current(
    const std::shared_ptr<PeerEnrollmentTicket> &ticket) const
{
    if (!ticket || ticket->closed.load() || ticket->deadline.hasExpired())
        return false;
    // Changing either generation voids the tickets issued under the old one, without having to
    // find them.
    if (ticket->listener_generation != listener_generation
        || ticket->enrollment_generation != enrollment_generation)
        return false;
    // Our own process is recognised by its pid; capture.process is not consulted for it.
    if (ticket->capture.status == vf::process_memory::Capture::own_process)
        return ticket->process_identity == vf::process_memory::self_pid();
    // Any answer other than alive, including a missing process handle, makes the ticket not
    // current.
    return ticket->capture.process
           && ticket->capture.process->liveness() == vf::process_memory::Liveness::alive;
}

void LocalRpcServerPrivate::start_peer_enrollment()
{
    if (!process_memory_registry || !local_server->isListening()
        || !ipc_auth_secret_is_valid(auth_secret))
        return;
    // A generation that already exists is kept across repeated starts.
    if (enrollment_generation.isEmpty())
        enrollment_generation = QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (!peer_enrollment_server)
        peer_enrollment_server = std::make_unique<PeerEnrollmentServer>(q);
    // While this is false, create_peer_grant turns tickets away.
    peer_enrollment_active = peer_enrollment_server->start(
        endpoint_name, auth_secret, listener_generation, enrollment_generation,
        [this](const std::shared_ptr<PeerEnrollmentTicket> &ticket) {
            return create_peer_grant(ticket);
        });
}

bool peer_enrollment_sweep_active_for_tests(LocalRpcServer &server)
{
    LocalRpcServer *target = &server;
    // With a separate I/O server the timer lives there, so that object is asked instead.
    if (LocalRpcServer *io = server_private(&server)->io_server)
        target = io;
    bool active = false;
    const auto ask = [target, &active] {
        const QTimer *timer = server_private(target)->peer_enrollment_timer;
        active = timer && timer->isActive();
    };
    // A blocking queued call to the current thread would deadlock, hence the direct call. On the
    // other branch the wait also keeps the captured reference to active valid.
    if (target->thread() == QThread::currentThread())
        ask();
    else
        QMetaObject::invokeMethod(target, ask, Qt::BlockingQueuedConnection);
    return active;
}

void LocalRpcServerPrivate::arm_peer_enrollment_sweep()
{
    if (!peer_enrollment_timer) {
        peer_enrollment_timer = new QTimer(q);
        peer_enrollment_timer->setInterval(kEnrollmentSweepMs);
        QObject::connect(peer_enrollment_timer, &QTimer::timeout, q, [this] {
            // An exception must not leave a slot and travel through Qt's event loop, so running
            // out of memory ends enrolment instead.
            try {
                expire_peer_enrollments();
            } catch (const std::bad_alloc &) {
                fail_peer_enrollments();
            }
        });
    }
    if (!peer_enrollment_timer->isActive())
        peer_enrollment_timer->start();
}

// Returns nothing if enrolment is off, the ticket has lapsed, a limit is reached or no endpoint
// could be opened. The grant enters peer_grants only once it is listening, so an early return just
// drops it and its listener with it.
std::optional<PeerEnrollmentGrant>
LocalRpcServerPrivate::create_peer_grant(const std::shared_ptr<PeerEnrollmentTicket> &ticket)
{
    if (!peer_enrollment_active || !peer_ticket_current(ticket)
        || peer_grants.size() >= kMaxPendingGrants
        || established_socket_count() >= kMaxAdmittedSockets)
        return std::nullopt;
    auto grant = std::make_shared<PeerGrant>();
    grant->ticket = ticket;
    grant->grant_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Deleted later: the grant may end inside its own listener's signal.
    grant->listener = std::shared_ptr<QLocalServer>(new QLocalServer, [](QLocalServer *listener) {
        listener->close();
        listener->deleteLater();
    });
    QLocalServer *listener = grant->listener.get();
    // Access option and backlog take effect only if set before listen().
    listener->setSocketOptions(QLocalServer::UserAccessOption);
    listener->setMaxPendingConnections(4);
    listener->setListenBacklogSize(4);
    QString endpoint;
    for (int attempt = 0; attempt < kIngressListenAttempts && !listener->isListening();
         ++attempt) {
        // Each attempt takes a new name, so a name that is already in use does not spoil the next
        // try.
        endpoint = fresh_peer_ingress_endpoint();
        if (endpoint.isEmpty())
            return std::nullopt;
        listener->listen(endpoint);
    }
    // Checked again because the ticket may have run out while the endpoint was being opened.
    if (!listener->isListening() || !peer_ticket_current(ticket))
        return std::nullopt;
    // The grant owns the listener and the connection belongs to the listener, so a strong pointer
    // in the lambda would keep both alive for ever. The lock inside holds the grant while
    // accept_peer_grant removes it from peer_grants.
    std::weak_ptr<PeerGrant> weak = grant;
    QObject::connect(listener, &QLocalServer::newConnection, q, [this, weak] {
        const GrantPtr live = weak.lock();
        if (!live)
            return;
        try {
            accept_peer_grant(live);
        } catch (const std::bad_alloc &) {
            live->ticket->closed = true;
            fail_peer_enrollments();
        }
    });
    peer_grants.insert(grant->grant_id, grant);
    arm_peer_enrollment_sweep();
    return PeerEnrollmentGrant{endpoint, grant->grant_id};
}

// Takes waiting connections one by one until one matches the ticket, none is left or the grant is
// used up.
void LocalRpcServerPrivate::accept_peer_grant(const GrantPtr &grant)
{
    while (!grant->consumed) {
        QLocalSocket *connection = grant->listener->nextPendingConnection();
        if (!connection)
            return;
        const std::shared_ptr<PeerEnrollmentTicket> &ticket = grant->ticket;
        // The ticket is tested on both sides of the match, as its process may exit or its deadline
        // pass while the socket is being compared.
        if (peer_ticket_current(ticket)
            && vf::process_memory::socket_matches_process(connection->socketDescriptor(),
                                                          ticket->capture)
            && peer_ticket_current(ticket)) {
            // Marked used and closed before admit_socket, so nothing that runs during admission
            // can bring in a second connection on this grant.
            grant->consumed = true;
            grant->listener->close();
            if (!admit_socket(connection, ticket->capture, ticket))
                ticket->closed = true;
            peer_grants.remove(grant->grant_id);
            return;
        }
        connection->abort();
        connection->deleteLater();
        // The limit is the number of refusals allowed: were it 2, the third wrong connection would
        // end the grant.
        if (++grant->rejected_connections > kGrantRefusalsTolerated
            || !peer_ticket_current(ticket)) {
            ticket->closed = true;
            peer_grants.remove(grant->grant_id);
            return;
        }
    }
}

void LocalRpcServerPrivate::expire_peer_enrollments()
{
    for (auto it = peer_grants.begin(); it != peer_grants.end();) {
        if (!peer_ticket_current(it.value()->ticket)) {
            it.value()->ticket->closed = true;
            it = peer_grants.erase(it);
        } else {
            ++it;
        }
    }
    // Works on a copy, since close_peer may change peer_custodies. Each entry is then looked up
    // again, so a custody that has gone or been replaced in the meantime is skipped.
    const QList<CustodyPtr> custodies = peer_custodies.values();
    for (const CustodyPtr &custody : custodies) {
        QLocalSocket *socket = custody->socket;
        if (socket && peer_custodies.value(socket) == custody
            && !peer_ticket_current(custody->ticket))
            close_peer(socket, QStringLiteral("identity_expired"), true, nullptr);
    }
    // Nothing left to expire: the next grant or custody starts the sweep again.
    if (peer_grants.isEmpty() && peer_custodies.isEmpty() && peer_enrollment_timer)
        peer_enrollment_timer->stop();
}

void LocalRpcServerPrivate::stop_peer_enrollment()
{
    // Cleared first, so that no new grant is made while the existing ones are taken down.
    peer_enrollment_active = false;
    if (peer_enrollment_timer)
        peer_enrollment_timer->stop();
    for (const GrantPtr &grant : std::as_const(peer_grants))
        grant->ticket->closed = true;
    peer_grants.clear();
    // Every ticket is closed before the first socket is, so code that runs during close_peer finds
    // none of these custodies current.
    const QList<CustodyPtr> custodies = peer_custodies.values();
    for (const CustodyPtr &custody : custodies)
        custody->ticket->closed = true;
    for (const CustodyPtr &custody : custodies) {
        QLocalSocket *socket = custody->socket;
        if (!socket || peer_custodies.value(socket) != custody)
            continue;
        close_peer(socket, QStringLiteral("identity_revoked"), true, nullptr);
        // If close_peer left the custody in place, the socket is removed now and not left waiting.
        if (peer_custodies.value(socket) == custody)
            remove_socket(socket);
    }
    if (peer_enrollment_server)
        peer_enrollment_server->stop();
}

// The tickets are closed first by plain iteration, which copies no table, because this runs when
// memory is short. Should the full stop then throw, the tickets are already void.
void LocalRpcServerPrivate::fail_peer_enrollments()
{
    peer_enrollment_active = false;
    for (const GrantPtr &grant : std::as_const(peer_grants))
        grant->ticket->closed = true;
    for (const CustodyPtr &custody : std::as_const(peer_custodies))
        custody->ticket->closed = true;
    try {
        stop_peer_enrollment();
    } catch (...) {
    }
}

bool LocalRpcServerPrivate::has_custody(QLocalSocket *socket) const
{
    return peer_custodies.contains(socket);
}

// False also means "no custody", so callers need has_custody to tell the two apart: false and
// false is a peer that never enrolled, true and false an expired one.
bool LocalRpcServerPrivate::custody_ticket_current(QLocalSocket *socket) const
{
    const CustodyPtr custody = peer_custodies.value(socket);
    return custody && peer_ticket_current(custody->ticket);
}

// Ends the watch without closing the ticket or the socket.
void LocalRpcServerPrivate::release_custody(QLocalSocket *socket)
{
    const CustodyPtr custody = peer_custodies.take(socket);
    if (!custody)
        return;
    custody->socket = nullptr;
    // Qt deletes children with their parent, so the socket is moved to the server before the
    // holder is deleted.
    socket->setParent(q);
    delete custody->holder.data();
}

} // namespace vorlen::desktop::ipc
