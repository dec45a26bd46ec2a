#pragma once

#include <QCoreApplication>

#include <memory>

namespace vorlen::desktop {

// The agent's runtime: bootstrap, then the composition of every service.
class DesktopAgentRuntime
{
public:
    DesktopAgentRuntime();
    ~DesktopAgentRuntime();
    DesktopAgentRuntime(const DesktopAgentRuntime &) = delete;
    DesktopAgentRuntime &operator=(const DesktopAgentRuntime &) = delete;

    // The process exit code.
    int run(QCoreApplication &app);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace vorlen::desktop
