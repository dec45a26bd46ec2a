/*
 * Stands in for the teams service: each request it is given gets an immediate error reply carrying
 * the caller's id, with no work queued or state touched.
 */
#include "desktop_agent/teams/desktop_agent_teams_unavailable.h"

#include "desktop_ipc/desktop_ipc_types.h"

namespace vorlen::desktop::agent_detail {

AgentIpcHandler agent_teams_unavailable_handler()
{
    return [](const QJsonObject &request, AgentIpcReply reply) {
        const QJsonValue id = request.value(QStringLiteral("id"));
        reply(ipc::make_error_response(id.toString(), QStringLiteral("method_not_found"),
            QStringLiteral("Teams are not available in this version."), false));
    };
}

} // namespace vorlen::desktop::agent_detail
