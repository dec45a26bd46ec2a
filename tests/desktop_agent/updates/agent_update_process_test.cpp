/*
 * Starts an agent through the process fixture against a dev service that lives inside the test,
 * and talks to it over the local RPC channel. The dev service publishes a mandatory release before
 * the agent starts, so the agent's first poll finds it and the gate closes. From then on an
 * ordinary call is refused while download and install requests still get through. Progress is
 * followed in the agent's log, because the download reply can arrive before the package is staged.
 * A second start on the same fixture checks that the requirement was kept.
 */
#include "support/agent_process_fixture.h"

#include "desktop_client/config/desktop_build_metadata.h"
#include "desktop_ipc/local_rpc_client.h"
#include "devservice/core/dev_service_host.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace vorlen::desktop;
using vorlen::desktop::testing::AgentProcessFixture;
using vorlen::desktop::testing::AgentProcessOptions;

namespace {

constexpr int kWaitMs = 15000;

// One request on a fresh channel, as the window's launcher makes it.
ipc::RpcResponse call(AgentProcessFixture &agent, const QByteArray &secret, const QString &method)
{
    return ipc::LocalRpcClient::call_once(agent.endpoint(), method, {}, kWaitMs, kWaitMs, secret);
}

} // namespace

TEST(AgentUpdateProcess, MandatoryReleaseFoundAtStartClosesTheGateAndOpensItOnlyForUpdates)
{
    vorlen::devservice::DevServiceHost host;
    ASSERT_TRUE(host.started());
    const DesktopBuildMetadata &build = desktop_build_metadata();
    vorlen::devservice::DevRelease release;
    release.component_code = QStringLiteral("VF_DESKTOP_TAR");
    release.distribution_channel = build.distribution_channel;
    release.latest_version = QStringLiteral("9.0.0");
    // Counted up from the running build, so the release is newer whatever code that build carries:
    // a build with code 100 would see 200.
    release.latest_version_code = build.version_code + 100;
    release.mandatory = true;
    release.filename = QStringLiteral("VorlenFile-9.0.0.tar.gz");
    release.package = QByteArrayLiteral("the next build\n");
    host.service().publish_release(release);

    AgentProcessOptions options;
    options.profile = QStringLiteral("update-gate");
    // The agent learns the dev service's address from this setting, so the host has to be running
    // before its base URL is read here.
    options.config = QJsonObject{
        {QStringLiteral("bootstrap_app_base_url"), host.base_url().toString()}};
    AgentProcessFixture agent(options);
    QString error;
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    const QByteArray secret = agent.ipc_secret(&error);
    ASSERT_EQ(secret.size(), 32) << error.toStdString();

    // The first poll runs as soon as the agent serves.
    ASSERT_TRUE(agent.wait_for_log(QStringLiteral("desktop_agent updates available"), kWaitMs))
        << agent.log_text().toStdString();
    const ipc::RpcResponse refused = call(agent, secret, QStringLiteral("vault.sync.now"));
    // valid and error_code answer different questions: the exchange itself worked, and the agent
    // chose to refuse.
    ASSERT_TRUE(refused.valid) << refused.local_error.toStdString();
    EXPECT_EQ(refused.error_code, QStringLiteral("client_update_required"));
    EXPECT_EQ(refused.error_message,
              QStringLiteral("A required VorlenFile update must be installed before continuing."));
    EXPECT_FALSE(refused.retryable);

    const ipc::RpcResponse download = call(agent, secret, QStringLiteral("updates.download"));
    ASSERT_TRUE(download.valid && download.ok) << download.local_error.toStdString();
    // The outer ok covers the RPC call and the ok inside result is the update service's own
    // answer; the install call below succeeds in the first and fails in the second.
    EXPECT_TRUE(download.result.value(u"ok").toBool());
    const QJsonObject gate = download.result.value(u"updates").toObject();
    EXPECT_TRUE(gate.value(u"hard_gate_active").toBool());
    EXPECT_EQ(gate.value(u"required_version_code").toInteger(), release.latest_version_code);
    // A good download reply means the transfer was accepted, not finished, so the install request
    // has to wait for this log entry.
    ASSERT_TRUE(agent.wait_for_log(QStringLiteral("desktop_agent updates staged"), kWaitMs))
        << agent.log_text().toStdString();

    const ipc::RpcResponse install = call(agent, secret, QStringLiteral("updates.install"));
    ASSERT_TRUE(install.valid && install.ok) << install.local_error.toStdString();
    EXPECT_FALSE(install.result.value(u"ok").toBool());
    const QJsonObject staged = install.result.value(u"updates").toObject();
    EXPECT_TRUE(staged.value(u"ready_to_install").toBool());
    EXPECT_EQ(staged.value(u"error").toString(),
              QStringLiteral("This update is not managed by the system package manager."));
    QFile package(staged.value(u"staged_file_path").toString());
    ASSERT_TRUE(package.open(QIODevice::ReadOnly));
    EXPECT_EQ(package.readAll(), release.package);

    // The requirement outlives the process: the next start raises the gate from the store.
    ASSERT_TRUE(agent.request_shutdown(kWaitMs, &error)) << error.toStdString();
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    EXPECT_TRUE(agent.wait_for_log(
        QStringLiteral("desktop_agent updates persisted_requirement_active"), kWaitMs));
    ASSERT_TRUE(agent.request_shutdown(kWaitMs, &error)) << error.toStdString();
}
