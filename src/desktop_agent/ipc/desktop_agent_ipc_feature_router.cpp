#include "desktop_agent/ipc/desktop_agent_ipc_feature_router.h"

#include "desktop_ipc/desktop_ipc_types.h"

namespace vorlen::desktop::agent_detail {

void AgentIpcFeatureRouter::register_handler(const QStringList &methods,
                                             const AgentIpcHandler &handler)
{
    for (const QString &method : methods) {
        const QString name = method.trimmed();
        if (!name.isEmpty())
            handlers_.insert(name, handler);
    }
}

bool AgentIpcFeatureRouter::dispatch(const QJsonObject &request, AgentIpcReply &reply) const
{
    const auto found = handlers_.constFind(ipc::request_method(request));
    if (found == handlers_.constEnd() || !found.value())
        return false;
    found.value()(request, std::move(reply));
    return true;
}

} // namespace vorlen::desktop::agent_detail
