#include "native_client/form_encoding.h"
#include "native_client/session_cookie.h"

#include "support/qt_gtest_printers.h"

#include <gtest/gtest.h>

namespace vorlen::native {
namespace {

using Pair = std::pair<QByteArray, QByteArray>;

TEST(SessionCookieFromSetCookieHeaders, Cases)
{
    const struct
    {
        const char *name;
        RawHeaderPairs headers;
        QString expected;
    } cases[] = {
        { "lower-case header name with attributes",
            { Pair("set-cookie", "vf_sid=abc; Path=/; HttpOnly") }, QStringLiteral("abc") },
        { "obsolete Set-Cookie2 header", { Pair("Set-Cookie2", "vf_sid=abc") }, QString() },
        { "name in capitals is another cookie", { Pair("Set-Cookie", "VF_SID=abc") }, QString() },
        { "first of two headers wins",
            { Pair("Set-Cookie", "vf_sid=first"), Pair("Set-Cookie", "vf_sid=second") },
            QStringLiteral("first") },
        { "second cookie on a second line",
            { Pair("Set-Cookie", "other=1; Path=/\nvf_sid=two; HttpOnly") },
            QStringLiteral("two") },
        { "deleted cookie reads as none", { Pair("Set-Cookie", "vf_sid=; Max-Age=0; Path=/") },
            QString() },
        { "other headers are skipped",
            { Pair("Cookie", "vf_sid=sent"), Pair("X-Set-Cookie", "vf_sid=x") }, QString() },
        { "value kept untrimmed as UTF-8", { Pair("Set-Cookie", "vf_sid=a%20b") },
            QStringLiteral("a%20b") },
    };
    for (const auto &c : cases)
        EXPECT_EQ(session_cookie_from_set_cookie_headers(c.headers), c.expected) << c.name;
}

TEST(AdoptSessionCookieFromSetCookieHeaders, RotationOnlyForANewValue)
{
    const RawHeaderPairs headers = { Pair("Set-Cookie", "vf_sid=new; Path=/") };
    QString held = QStringLiteral("new");
    int calls = 0;
    auto count = [&](const QString &) { ++calls; };
    EXPECT_FALSE(adopt_session_cookie_from_set_cookie_headers(headers, &held, count));
    held = QStringLiteral("old");
    EXPECT_TRUE(adopt_session_cookie_from_set_cookie_headers(headers, &held, count));
    EXPECT_EQ(held, QStringLiteral("new"));
    EXPECT_EQ(calls, 1);

    QString seen;
    EXPECT_TRUE(adopt_session_cookie_from_set_cookie_headers(
        headers, nullptr, [&](const QString &cookie) { seen = cookie; }));
    EXPECT_EQ(seen, QStringLiteral("new"));
    EXPECT_FALSE(adopt_session_cookie_from_set_cookie_headers(
        { Pair("Set-Cookie", "vf_sid=") }, nullptr, count));
    EXPECT_EQ(calls, 1);
}

TEST(ServiceUrlForPath, AnIdThatIsAPathStepNamesNoEndpoint)
{
    const QUrl base(QStringLiteral("https://api.example:8443/"));
    const struct
    {
        const char *path;
        const char *url; // empty: refused
    } cases[] = {
        { "/api/v1/vaults/v1/overview", "https://api.example:8443/api/v1/vaults/v1/overview" },
        { "/api/v1/vaults/a.b/x?after=..", "https://api.example:8443/api/v1/vaults/a.b/x?after=.." },
        { "/api/v1/vaults/.../x", "https://api.example:8443/api/v1/vaults/.../x" },
        { "/api/v1/vaults/%2F../x", "https://api.example:8443/api/v1/vaults/%2F../x" },
        { "/api/v1/vaults/%252E%252E/x", "https://api.example:8443/api/v1/vaults/%252E%252E/x" },
        { "/api/v1/vaults/../overview", "" },
        { "/api/v1/vaults/./overview", "" },
        { "/api/v1/vaults/%2E%2e/overview", "" },
        { "/api/v1/vaults/%2E/overview", "" },
        { "/api/v1/vaults/..", "" },
        { "/../api/v1/vaults", "" },
    };
    for (const auto &c : cases) {
        const QUrl url = service_url_for_path(base, QUrl(QString::fromLatin1(c.path), QUrl::TolerantMode));
        EXPECT_EQ(url.toString(QUrl::FullyEncoded), QString::fromLatin1(c.url)) << c.path;
        if (!*c.url) {
            EXPECT_FALSE(build_session_request(url, QStringLiteral("sid"), false).has_value()) << c.path;
        }
    }
}

TEST(FormEncoding, Rfc3986)
{
    EXPECT_EQ(encode_form_fields({ { QStringLiteral("username"), QStringLiteral("a b&c=d+e") },
                  { QStringLiteral("empty"), QString() },
                  { QStringLiteral("keep"), QStringLiteral("Az09-._~") },
                  { QStringLiteral("u"), QStringLiteral("\u00e9/") } }),
        QByteArray("username=a%20b%26c%3Dd%2Be&empty=&keep=Az09-._~&u=%C3%A9%2F"));
}

} // namespace
} // namespace vorlen::native
