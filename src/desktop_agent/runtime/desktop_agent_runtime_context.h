#pragma once

#include "desktop_agent/ipc/desktop_agent_ipc_snapshot_store.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/runtime/desktop_agent_runtime_join.h"

#include "desktop_ipc/desktop_ipc_server.h"

#include <QThread>

#include <atomic>
#include <cstdint>
#include <memory>

namespace vorlen::desktop::agent_detail {

// What lives across the whole run: the runtime thread, the IPC server, the runtime entry of
// deferred requests and the values the server's threads share with it. Members are
// destroyed in reverse order; the runtime thread has ended by then.
struct AgentRuntimeContext
{
    AgentRuntimeContext()
    {
        runtime_thread.setObjectName(QStringLiteral("DesktopAgentRuntime"));
        server.enable_dedicated_io_thread(true);
        server.enable_immediate_acknowledgements(true);
    }

    QThread runtime_thread;
    AgentRuntimeThreadExit thread_exit{runtime_thread};
    AgentIpcRuntimeCommandService command_service;
    ipc::LocalRpcServer server;
    std::shared_ptr<std::atomic<std::int32_t>> priority_depth =
        std::make_shared<std::atomic<std::int32_t>>(0);
    std::shared_ptr<std::atomic_bool> runtime_stopping = std::make_shared<std::atomic_bool>(false);
    std::shared_ptr<AgentIpcSnapshotStore> snapshot_store = std::make_shared<AgentIpcSnapshotStore>();
};

} // namespace vorlen::desktop::agent_detail
