/*
 * Runs the agent composition inside the test process and talks to it by local RPC from a second
 * thread. Each pass makes sure of the stored secret, queues a zero-delay timer and then calls
 * run(), which holds the main thread until the shutdown request ends it. The timer starts the
 * client thread, because the RPC calls wait for their replies and run() occupies the main thread.
 * What the client wrote is read only after that thread has been joined.
 */
#include "desktop_agent/runtime/desktop_agent_runtime_composition.h"

#include "desktop_client/secure_store/desktop_ipc_auth_secret.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/local_rpc_client.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

using namespace vorlen::desktop;
using namespace vorlen::desktop::agent_detail;

namespace {

// One limit for the secure store, for both RPC time-outs and for joining the client thread.
constexpr int kWaitMs = 15000;

AgentRuntimeBootstrapResult bootstrap_result(const QString &profile, const QString &log_dir)
{
    // Production defaults with the logs sent to a temporary folder. The endpoint comes from the
    // same function the client calls, so both sides arrive at the same name from the profile
    // alone.
    AgentRuntimeBootstrapResult result;
    result.metadata = desktop_build_metadata();
    result.config = DesktopConfig::production_defaults();
    result.config.log_dir = log_dir;
    result.executable_identity =
        desktop_executable_identity(QCoreApplication::applicationFilePath());
    result.profile_id = profile;
    result.endpoint = ipc::endpoint_name_for_profile(profile);
    return result;
}

} // namespace

// The whole agent in this process, so a use after free while it comes apart shows up in this
// test (run it in a VF_SANITIZE=address build).
TEST(AgentComposition, QuitsAfterShutdownForUpdateAndTearsDownInOrder)
{
    QTemporaryDir logs;
    const QString profile = QStringLiteral("in-process");
    // Provisioned first, as the window does when it starts before the agent; the agent then
    // finds it.
    const auto store =
        make_platform_secure_store(desktop_secure_store_service_name(profile), kWaitMs);
    QString error;
    const QByteArray secret = load_or_create_desktop_ipc_auth_secret(store.get(), &error);
    ASSERT_EQ(secret.size(), 32) << error.toStdString();

    // Declared outside the block below, since the timer and the client thread hold references to
    // them and the client may outlive the composition.
    ipc::RpcResponse reply;
    std::unique_ptr<QThread> client;
    // Runs once the event loop does, which is after the agent listens.
    QTimer::singleShot(0, [&] {
        client.reset(QThread::create([&] {
            reply = ipc::LocalRpcClient::call_once(ipc::endpoint_name_for_profile(profile),
                                                   QStringLiteral("agent.shutdownForUpdate"), {},
                                                   kWaitMs, kWaitMs, secret);
            // Without an accepted shutdown run() would never return. Quitting the application
            // turns a hang into a failed check of the reply.
            if (!reply.ok)
                QCoreApplication::quit();
        }));
        client->start();
    });

    int code = -1;
    {
        // The inner block destroys the composition before any check, so the teardown is part of
        // what the test runs.
        AgentRuntimeComposition composition(*QCoreApplication::instance(),
                                            bootstrap_result(profile, logs.path()));
        code = composition.run();
    }
    // Still null if the event loop never got to the timer. The wait must come before reply is
    // read, and before the QThread is destroyed, which is fatal while it runs.
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->wait(kWaitMs));
    EXPECT_TRUE(reply.valid && reply.ok) << reply.local_error.toStdString();
    EXPECT_EQ(code, 0);
}

// The lanes the agent starts follow the configured vault transfer limit, with room for the
// one-block uploads that run thirty-two at once; they and the vault refresh thread stop with the agent.
TEST(AgentComposition, TheVaultLaneFiguresFollowTheConfiguredLimit)
{
    struct Case
    {
        int max_active_vault;
        int lanes;
    };
    // The lanes do not grow in step with the limit: 1 gives a single lane, while 3 and 16 both
    // give 32.
    for (const Case c : {Case{3, 32}, Case{1, 1}, Case{16, 32}}) {
        QTemporaryDir logs;
        // A profile for each limit gives each pass its own endpoint and its own secret.
        const QString profile = QStringLiteral("in-process-lanes-%1").arg(c.max_active_vault);
        const auto store =
            make_platform_secure_store(desktop_secure_store_service_name(profile), kWaitMs);
        QString error;
        const QByteArray secret = load_or_create_desktop_ipc_auth_secret(store.get(), &error);
        ASSERT_EQ(secret.size(), 32) << error.toStdString();

        ipc::RpcResponse status;
        ipc::RpcResponse reply;
        std::unique_ptr<QThread> client;
        QTimer::singleShot(0, [&] {
            client.reset(QThread::create([&] {
                const QString endpoint = ipc::endpoint_name_for_profile(profile);
                // Status is asked first, because after the shutdown request there is no agent left
                // to answer.
                status = ipc::LocalRpcClient::call_once(endpoint, QStringLiteral("agent.status"), {},
                                                        kWaitMs, kWaitMs, secret);
                reply = ipc::LocalRpcClient::call_once(endpoint,
                                                       QStringLiteral("agent.shutdownForUpdate"), {},
                                                       kWaitMs, kWaitMs, secret);
                if (!reply.ok)
                    QCoreApplication::quit();
            }));
            client->start();
        });

        AgentRuntimeBootstrapResult result = bootstrap_result(profile, logs.path());
        // Has to be set before the result is moved into the composition.
        result.config.max_active_vault = c.max_active_vault;
        int code = -1;
        {
            AgentRuntimeComposition composition(*QCoreApplication::instance(), std::move(result));
            code = composition.run();
        }
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->wait(kWaitMs));
        EXPECT_EQ(code, 0);
        ASSERT_TRUE(status.valid && status.ok) << status.local_error.toStdString();
        const QJsonObject lanes = status.result.value(QStringLiteral("agent_diagnostics"))
                                      .toObject()
                                      .value(QStringLiteral("vault_transfer_lanes"))
                                      .toObject();
        // Compares the whole object, so an added key fails too. No transfer runs here, so busy is
        // 0 and available equals capacity: 32, 0, 32 for a limit of 3.
        EXPECT_EQ(lanes, (QJsonObject{{QStringLiteral("capacity"), c.lanes},
                                      {QStringLiteral("busy"), 0},
                                      {QStringLiteral("available"), c.lanes}}))
            << c.max_active_vault;
    }
}
