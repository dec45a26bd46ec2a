#pragma once

#include "desktop_agent/ipc/desktop_agent_ipc_feature_router.h"

namespace vorlen::desktop::agent_detail {

// Answers every teams method with a refusal until the teams service exists, so the window
// shows why instead of an unknown-method error. Registered where that service will be.
[[nodiscard]] AgentIpcHandler agent_teams_unavailable_handler();

} // namespace vorlen::desktop::agent_detail
