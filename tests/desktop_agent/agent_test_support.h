/*
 * Builds runtime snapshots for tests from default state records held in one fixture, and supplies
 * the Qt application object they need. A test sets the public fields it cares about and calls
 * build, which makes a new builder over the fixture for each snapshot.
 */
#pragma once

#include "desktop_agent/runtime_core/desktop_agent_runtime_snapshot_builder.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"

#include "desktop_client/config/desktop_build_metadata.h"

#include <QElapsedTimer>
#include <QJsonObject>

#include <memory>

namespace vorlen::desktop::agent_detail::testing {

// Every state record the snapshot reads, at its defaults, with a builder over them.
struct AgentStateFixture
{
    DesktopBuildMetadata metadata = desktop_build_metadata();
    QString profile_id = QStringLiteral("work");
    QString endpoint = QStringLiteral("/tmp/io.vorlen.test");
    QElapsedTimer uptime;
    AgentSessionState session;
    AgentAuthState auth;
    AgentPowerState power;
    AgentTeamsState teams;
    AgentRelayState relay;
    AgentUpdatesState updates;
    AgentVaultState vault;
    AgentMainLoopLag lag;
    // When false, the builder receives an empty function in place of the resources callback.
    bool with_transfer_resources = true;

    AgentStateFixture() { uptime.start(); }

    AgentRuntimeSnapshotBuilder builder()
    {
        std::function<QJsonObject()> resources;
        if (with_transfer_resources)
            resources = [] { return QJsonObject{{QStringLiteral("supported"), true}}; };
        // The values are matched to Dependencies by position, so their order matters. The relay
        // callback captures this, so a builder must not outlive its fixture.
        return AgentRuntimeSnapshotBuilder(AgentRuntimeSnapshotBuilder::Dependencies{
            metadata, profile_id, endpoint, uptime, [] { return 2; }, session, auth, power, teams,
            [this]() -> const AgentRelayState & { return relay; }, updates, vault, lag, {}, {},
            resources});
    }

    QJsonObject build(std::int64_t sequence) { return builder().build(sequence); }
};

} // namespace vorlen::desktop::agent_detail::testing

#include <QCoreApplication>

namespace vorlen::desktop::agent_detail::testing {

// Timers and queued calls need an application object; one for the whole test program.
inline QCoreApplication &test_application()
{
    // QCoreApplication keeps references to argc and argv, so they are static like the application
    // itself and are initialised before it.
    static int argc = 1;
    static char name[] = "desktop_agent_test";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

} // namespace vorlen::desktop::agent_detail::testing
