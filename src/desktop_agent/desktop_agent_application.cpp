/*
 * Runs the agent inside one try block and turns an escaped exception into a log line, a notice and
 * an exit code.
 */
#include "desktop_agent/desktop_agent_application.h"

#include "desktop_agent/runtime/desktop_agent_runtime.h"
#include "desktop_agent/runtime/desktop_agent_runtime_bootstrap.h"

#include "core/desktop_diagnostics.h"
#include "core/termination_signals.h"

#include <QCoreApplication>

#include <exception>

namespace vorlen::desktop {

int run_desktop_agent_application(int argc, char *argv[])
{
    // The constructors are inside the block too, so a failure while starting is reported the same
    // way. The runtime and the application object are already destroyed when a handler runs, so
    // the handlers must not rely on either.
    try {
        QCoreApplication app(argc, argv);
        const TerminationSignals termination_signals(QStringLiteral("desktop_agent"));
        // The runtime goes before the application object.
        DesktopAgentRuntime runtime;
        return runtime.run(app);
    } catch (const std::exception &error) {
        VF_LOG_ERROR("desktop_agent unhandled_exception error={}", error.what());
        agent_detail::print_agent_start_notice(
            QStringLiteral("stopped by an unexpected error (%1)").arg(QString::fromUtf8(error.what())),
            QString());
    } catch (...) {
        VF_LOG_ERROR("desktop_agent unhandled_exception error=unknown");
        agent_detail::print_agent_start_notice(QStringLiteral("stopped by an unexpected error"),
                                               QString());
    }
    // Reached only after a caught exception; a normal end returns the runtime's own code.
    return 2;
}

} // namespace vorlen::desktop
