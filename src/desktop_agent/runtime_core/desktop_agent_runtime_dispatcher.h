#pragma once

#include "desktop_agent/ipc/desktop_agent_ipc_feature_router.h"

#include <QJsonObject>
#include <QObject>

namespace vorlen::desktop::agent_detail {

// The runtime thread's entry for every deferred request: the server's deferred handler and
// services re-entering with follow-up requests both come through execute. It is also the
// context object whose thread is the runtime thread.
class AgentIpcRuntimeCommandService : public QObject
{
    Q_OBJECT

public:
    using Handler = AgentIpcHandler;

    void set_handler(Handler handler);
    // Without a handler (before install, during teardown) the request gets no reply; the
    // reply callable is released with the request.
    void execute(const QJsonObject &request, AgentIpcReply reply);

private:
    Handler handler_;
};

} // namespace vorlen::desktop::agent_detail
