#pragma once

#include "desktop_agent/runtime/desktop_agent_runtime_bootstrap.h"

#include <QCoreApplication>

#include <memory>

namespace vorlen::desktop::agent_detail {

// The agent's one place of assembly: builds every service in a fixed order, wires them and
// hands over to the runtime lifecycle. Everything lives for one call of run().
class AgentRuntimeComposition
{
public:
    AgentRuntimeComposition(QCoreApplication &app, AgentRuntimeBootstrapResult result);
    ~AgentRuntimeComposition();
    AgentRuntimeComposition(const AgentRuntimeComposition &) = delete;
    AgentRuntimeComposition &operator=(const AgentRuntimeComposition &) = delete;

    // The process exit code.
    int run();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace vorlen::desktop::agent_detail
