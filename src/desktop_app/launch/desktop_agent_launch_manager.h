#pragma once

#include "desktop_client/config/desktop_config.h"
#include "desktop_client/config/desktop_executable_identity.h"

#include <QJsonObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace vorlen::desktop {

inline constexpr auto kDesktopAgentExecutableName = "vorlenfile-agent";
inline constexpr auto kDesktopAgentPathVariable = "VF_AGENT_PATH";

// How the window's start-up found the agent; every outcome is one of these, never a throw.
struct DesktopAgentStartupResult
{
    bool connected = false;
    bool ipc_authenticated = false;
    bool start_pending = false;
    bool started = false;
    bool replaced_existing = false;
    QString endpoint;
    QString path;
    QString reported_path;
    QString replaced_path;
    QString expected_fp;
    QString reported_fp;
    QString replaced_fp;
    QString replacement_reason;
    QString error;
    QJsonObject hello;
};

enum class DesktopAgentCompanionMatch : int {
    match = 0,
    missing_identity = 1,
    path_mismatch = 2,
    hash_mismatch = 3,
};

// The enumerator's name, which is also the replacement reason.
[[nodiscard]] QString desktop_agent_companion_match_name(DesktopAgentCompanionMatch match);

// Compares what a running agent says it is (its agent.hello result) with the agent this
// window expects.
[[nodiscard]] DesktopAgentCompanionMatch
desktop_agent_companion_identity_match(const QJsonObject &hello,
                                       const DesktopExecutableIdentity &expected);

// Both paths in their stable form (links resolved, or cleaned when the file is missing) are
// equal, case-sensitively.
[[nodiscard]] bool desktop_executable_paths_equal(const QString &a, const QString &b);

// "--config <path>" only for a configuration named on the command line or in the
// environment, then "--profile <id>" for a non-blank id; values untrimmed.
[[nodiscard]] QStringList desktop_agent_start_arguments(const DesktopConfigLoadResult &load_result);

// The agent executable: `override_path` (VF_AGENT_PATH, trimmed) alone when it is not blank,
// else the first executable file of the places an installation puts it relative to
// `application_dir`. Empty with `error` set when there is none.
[[nodiscard]] QString locate_desktop_agent_executable(const QString &application_dir,
                                                      const QString &override_path,
                                                      QString *error);

// Observation and environment points for tests; the program uses none of them.
struct DesktopAgentLaunchHooks
{
    // Environments of the --check-ipc-access process and of the started agent; the process
    // environment when unset.
    std::optional<QProcessEnvironment> check_environment;
    std::optional<QProcessEnvironment> agent_environment;
    // The exit code of a check that finished normally.
    std::function<void(int exit_code)> check_exit_observed;
    // Each preparation of the shared IPC access, with its outcome.
    std::function<void(bool ok, const QString &error)> access_preparation_observed;
};

// Makes sure the profile's agent of this installation answers: probes it, replaces a
// foreign or outdated one, checks and starts it, and waits up to `budget_ms` for a started
// agent to answer. Blocks the calling thread; needs no event loop.
[[nodiscard]] DesktopAgentStartupResult
ensure_desktop_agent_running(const DesktopConfigLoadResult &load_result, int budget_ms);
[[nodiscard]] DesktopAgentStartupResult
ensure_desktop_agent_running(const DesktopConfigLoadResult &load_result, int budget_ms,
                             const DesktopAgentLaunchHooks &hooks);

} // namespace vorlen::desktop
