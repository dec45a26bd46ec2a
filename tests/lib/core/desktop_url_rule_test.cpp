#include "core/desktop_url_rule.h"

#include <gtest/gtest.h>

using vorlen::desktop::desktop_url_is_allowed;

namespace {

struct UrlCase
{
    const char *url;
    bool allowed_strict;
    bool allowed_local_http;
};

const UrlCase kUrlCases[] = {
    {"https://app.example.com", true, true},
    {"wss://relay.example.com/ws", true, true},
    {"HTTPS://APP.EXAMPLE.COM/", true, true},
    {"http://localhost:8080", true, true},
    {"HTTP://LOCALHOST:8080/api", true, true},
    {"http://127.0.0.1", true, true},
    {"ws://[::1]:9000", true, true},
    {"http://127.0.0.2", false, true},
    {"http://localhost.example.com", false, true},
    {"http://app.example.com", false, true},
    {"ws://relay.example.com", false, true},
    {"ftp://localhost/file", false, false},
    {"file:///etc/passwd", false, false},
    {"javascript:alert(1)", false, false},
    {"", false, false},
    {"http://[::1", false, false},
};

} // namespace

TEST(DesktopUrlRuleTest, AllowsSecureSchemesEverywhereAndPlainOnlyOnLoopbackOrWhenWidened)
{
    for (const UrlCase &c : kUrlCases) {
        const QUrl url(QString::fromLatin1(c.url), QUrl::TolerantMode);
        EXPECT_EQ(desktop_url_is_allowed(url, false), c.allowed_strict) << c.url;
        EXPECT_EQ(desktop_url_is_allowed(url, true), c.allowed_local_http) << c.url;
    }
}
