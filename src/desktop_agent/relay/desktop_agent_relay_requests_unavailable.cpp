#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "desktop_ipc/desktop_ipc_types.h"

// Requests of transfer kinds this version does not carry yet: each answers one fixed sentence,
// the same one the window shows, and touches nothing.
namespace vorlen::desktop::agent_detail {

QString relay_cloud_unavailable_message()
{
    return QStringLiteral("Cloud transfers are not available in this version yet.");
}

} // namespace vorlen::desktop::agent_detail
