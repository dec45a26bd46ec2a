#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"

namespace vorlen::desktop::agent_detail {

void AgentIpcRuntimeCommandService::set_handler(Handler handler)
{
    handler_ = std::move(handler);
}

void AgentIpcRuntimeCommandService::execute(const QJsonObject &request, AgentIpcReply reply)
{
    if (handler_)
        handler_(request, std::move(reply));
}

} // namespace vorlen::desktop::agent_detail
