/*
 * Runs the bootstrap and hands its result to the composition, whose run() gives the exit code. If
 * the bootstrap returns nothing, after a failed start or a finished IPC access check, the code it
 * set is returned instead.
 */
#include "desktop_agent/runtime/desktop_agent_runtime.h"

#include "desktop_agent/runtime/desktop_agent_runtime_bootstrap.h"
#include "desktop_agent/runtime/desktop_agent_runtime_composition.h"

namespace vorlen::desktop {

struct DesktopAgentRuntime::Impl
{
};

DesktopAgentRuntime::DesktopAgentRuntime()
    : d(std::make_unique<Impl>())
{
}

DesktopAgentRuntime::~DesktopAgentRuntime() = default;

int DesktopAgentRuntime::run(QCoreApplication &app)
{
    int exit_code = 2;
    std::optional<agent_detail::AgentRuntimeBootstrapResult> result =
        agent_detail::AgentRuntimeBootstrap::initialize(app, exit_code);
    if (!result)
        return exit_code;
    agent_detail::AgentRuntimeComposition composition(app, std::move(*result));
    return composition.run();
}

} // namespace vorlen::desktop
