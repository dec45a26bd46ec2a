#pragma once

// A relay runtime signed in on the devservice as "acct-1", with its resolver, session client,
// secure store and timers in place, for tests that run transfers over real sockets.

#include "agent_relay_devservice_session.h"
#include "agent_relay_runtime_harness.h"
#include "support/in_memory_secure_store.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace vf::relay_test {

class DevserviceRelayRuntimeTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        ASSERT_TRUE(files.isValid());
        cookie = open_devservice_account(host);
        ASSERT_FALSE(cookie.isEmpty());

        ASSERT_TRUE(connect_to_devservice(host, h.store, &secrets, &network, cookie, config, resolver, session_client));

        auto &impl = h.impl();
        impl.endpoint_resolver = resolver.get();
        impl.session_client = session_client.get();
        impl.secure_store = &secrets;
        impl.timer_context = &context;
        impl.active_account_id = [] { return QStringLiteral("acct-1"); };
    }

    vorlen::devservice::DevServiceHost host;
    QString cookie;
    RelayRuntimeHarness h;
    QTemporaryDir files;
    vorlen::desktop::DesktopConfig config;
    std::unique_ptr<vorlen::desktop::DesktopEndpointResolver> resolver;
    vorlen::test::InMemorySecureStore secrets;
    QNetworkAccessManager network;
    std::unique_ptr<vorlen::desktop::DesktopSessionClient> session_client;
    QObject context;
};

} // namespace vf::relay_test
