/*
 * Provides a fixture with a running devservice, an open session and a matching client
 * configuration, plus a clock and retry policy that make retries quick and repeatable. SetUp()
 * must have succeeded before base_config() is used, because the configuration takes its address
 * and session cookie from the started host.
 */
#pragma once

#include "native_relay/transport/relay_transport.h"

#include "desktop_client/relay/relay_retry_policy.h"
#include "desktop_client/relay/relay_transfer_clock.h"
#include "devservice/core/dev_service_host.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vorlen::desktop::relay::relay_test {

// A clock whose retry jitter is fixed.
class FixedClock : public RelayTransferClock
{
public:
    quint32 random_u32() override { return 0; }
};

inline RelayRetryPolicy fast_policy()
{
    // Starts from the regular transfer policy, so fields not set here keep their normal values.
    // Waits stay between 10 and 50 ms.
    RelayRetryPolicy policy = relay_transfer_retry_policy();
    policy.base_delay_ms = 10;
    policy.max_delay_ms = 50;
    policy.jitter_ms = 0;
    policy.max_attempts = 6;
    policy.unlimited = false;
    return policy;
}

// A devservice with one signed-in account, and the client settings that reach it.
class RelayDevserviceTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        ASSERT_TRUE(dir.isValid());
        devservice::DevAccount account;
        account.username = QStringLiteral("ada");
        account.email = QStringLiteral("ada@example.test");
        account.password = QStringLiteral("correct horse");
        host.service().add_account(account);
        // Opened directly on the service, after the account it names was added; no login request
        // is sent.
        cookie = host.service().open_session(QStringLiteral("ada"));
    }

    RelayClientConfig base_config()
    {
        RelayClientConfig c;
        c.relay_http_base_url = host.base_url();
        c.session_cookie = cookie;
        c.relay_domains = { host.base_url().host() };
        c.http_timeout_ms = 5000;
        c.socket_open_timeout_ms = 1000;
        c.progress_timeout_ms = 1000;
        c.reserve_encrypted_resume_state = [](const QString &) { return true; };
        return c;
    }

    // Declared first and so destroyed last, after the cookie and folder.
    devservice::DevServiceHost host { { QStringLiteral("EU"), QStringLiteral("US") } };
    QString cookie;
    QTemporaryDir dir;
};

} // namespace vorlen::desktop::relay::relay_test
