#pragma once

#include "desktop_client/config/desktop_build_metadata.h"
#include "desktop_client/config/desktop_config.h"
#include "desktop_client/config/desktop_executable_identity.h"

#include <QCoreApplication>
#include <QString>

#include <optional>

namespace vorlen::desktop::agent_detail {

// Everything the composition needs that is fixed before any service exists.
struct AgentRuntimeBootstrapResult
{
    DesktopBuildMetadata metadata;
    // With its log folder replaced by the effective one.
    DesktopConfig config;
    DesktopExecutableIdentity executable_identity;
    QString profile_id;
    QString endpoint;
    // Absolute, when a non-default configuration file was requested.
    QString config_path;
    // Absolute: where this process logs, for the line a failed start prints.
    QString log_file;
};

class AgentRuntimeBootstrap
{
public:
    // Command line, configuration, --check-ipc-access, logger, crash dumps, executable
    // identity and endpoint. Nothing means: start no service and exit with `exit_code`.
    static std::optional<AgentRuntimeBootstrapResult> initialize(QCoreApplication &app,
                                                                 int &exit_code);
};

// 0 when the profile's stored IPC secret reads back as a valid secret, 3 otherwise, with the
// reason in `reason`. Writes, creates and logs nothing.
int check_ipc_access(const QString &profile_id, int secure_store_timeout_ms,
                     QString *reason = nullptr);

// A start that ends the process says why on standard error in one line, with where the log
// is: someone who started the agent by hand would otherwise see only an exit code.
void print_agent_start_notice(const QString &reason, const QString &log_file);

} // namespace vorlen::desktop::agent_detail
