#include "desktop_client/relay/relay_endpoint_rule.h"

#include "support/qt_gtest_printers.h"

#include <gtest/gtest.h>

namespace vorlen::desktop::relay {
namespace {

TEST(RelayEndpointRuleTest, Cases)
{
    RelayClientConfig config;
    config.relay_domains = { QStringLiteral("relay.example.com"), QStringLiteral("EU.Example.net."),
        QStringLiteral("10.0.0.7"), QStringLiteral("devbox") };
    RelayClientConfig local = config;
    local.allow_local_http = true;
    struct Case
    {
        const char *name;
        const char *url;
        const char *current;
        bool local_http;
        bool allowed;
    };
    const std::vector<Case> cases = {
        { "relay domain itself", "wss://relay.example.com/ws", "", false, true },
        { "subdomain of a relay domain", "wss://n1.relay.example.com:8443/ws?t=1", "", false, true },
        { "case and trailing dot", "wss://N1.Relay.Example.COM./ws", "", false, true },
        { "entry with capitals and a dot", "wss://r.eu.example.net/", "", false, true },
        { "look-alike suffix", "wss://relay.example.com.evil.net/ws", "", false, false },
        { "glued suffix", "wss://evilrelay.example.com/ws", "", false, false },
        { "look-alike IDN host", "wss://relay.ex\u0430mple.com/ws", "", false, false },
        { "unrelated host", "wss://other.example.org/ws", "", false, false },
        { "https scheme", "https://relay.example.com/ws", "", false, false },
        { "http scheme", "http://relay.example.com/ws", "", true, false },
        { "user info", "wss://user:pw@relay.example.com/ws", "", false, false },
        { "user name only", "wss://user@relay.example.com/ws", "", false, false },
        { "fragment", "wss://relay.example.com/ws#k", "", false, false },
        { "empty fragment", "wss://relay.example.com/ws#", "", false, false },
        { "no host", "wss:///ws", "", false, false },
        { "plain ws to a remote host", "ws://relay.example.com/ws", "", false, false },
        { "plain ws with local http allowed", "ws://relay.example.com/ws", "", true, true },
        { "plain ws to loopback", "ws://127.0.0.1:9000/ws", "ws://127.0.0.1:9000/a", false, true },
        { "never a downgrade", "ws://relay.example.com/ws", "wss://relay.example.com/a", true, false },
        { "the closing socket's own host", "wss://odd.host.test/next", "wss://odd.host.test/ws", false,
            true },
        { "same host under a wss socket", "wss://relay.example.com/b", "wss://relay.example.com/a",
            false, true },
        { "another host than the closing socket's", "wss://odd2.host.test/", "wss://odd.host.test/",
            false, false },
        { "IP literal exactly", "wss://10.0.0.7/ws", "", false, true },
        { "IP literal is no suffix", "wss://1.10.0.0.7/ws", "", false, false },
        { "other IP", "wss://10.0.0.8/ws", "", false, false },
        { "single-label exactly", "wss://devbox/ws", "", false, true },
        { "below a single label", "wss://a.devbox/ws", "", false, false },
        { "IPv6 literal", "wss://[::1]/ws", "", false, false },
        { "invalid", "wss://exa mple.com/", "", false, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(relay_endpoint_allowed(QUrl(QString::fromUtf8(c.url)), c.local_http ? local : config,
                      QUrl(QString::fromUtf8(c.current))),
            c.allowed);
    }
}

} // namespace
} // namespace vorlen::desktop::relay
