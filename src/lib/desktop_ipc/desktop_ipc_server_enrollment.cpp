// Peer enrolment grants: a one-time ingress endpoint for the process that enrolled, and custody
// of its socket until the first authenticated request.

#include "desktop_ipc/desktop_ipc_server_p.h"

namespace vorlen::desktop::ipc {

void LocalRpcServerPrivate::start_peer_enrollment() {}

void LocalRpcServerPrivate::stop_peer_enrollment() {}

bool LocalRpcServerPrivate::has_custody(QLocalSocket *) const
{
    return false;
}

bool LocalRpcServerPrivate::custody_ticket_current(QLocalSocket *) const
{
    return false;
}

void LocalRpcServerPrivate::release_custody(QLocalSocket *) {}

void LocalRpcServerPrivate::remove_custody(QLocalSocket *) {}

} // namespace vorlen::desktop::ipc
