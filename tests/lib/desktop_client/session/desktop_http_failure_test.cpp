/*
 * Checks how a failed HTTP reply is turned into a failure kind and a message for the user. A table
 * feeds status, body, content type and the cf-mitigated value to the classifier and compares both
 * results, and a second test covers a missing reply and the text names of the kinds.
 */
#include "desktop_client/session/desktop_http_failure.h"

#include "support/qt_gtest_printers.h"

#include <gtest/gtest.h>

namespace vorlen::desktop {
namespace {

const QString kFallback = QStringLiteral("Session validation failed");

TEST(DesktopHttpFailure, Table)
{
    // Longer than the 500 characters that a plain-text message may keep, so the row using it shows
    // the cut.
    const QByteArray long_text(800, 't');
    // A 401 is decided by status alone, while a 403 depends on its details: a challenge header or
    // page, then an expired session named in the JSON, and otherwise Other with the JSON's own
    // message. Markup is never shown to the user, so the 500 HTML row ends with the fallback.
    const struct
    {
        const char *name;
        int status;
        QByteArray body;
        QByteArray content_type;
        QByteArray cf_mitigated;
        DesktopHttpFailureKind kind;
        QString message;
    } cases[] = {
        { "401 whatever the body", 401, "<html>oops</html>", "text/html", "",
            DesktopHttpFailureKind::AuthenticationRequired, QStringLiteral("Sign in required") },
        { "429", 429, "{}", "application/json", "", DesktopHttpFailureKind::RateLimited,
            QStringLiteral("Request was rate limited. Wait a moment and try again.") },
        { "403 cf-mitigated Challenge", 403, "", "", "Challenge",
            DesktopHttpFailureKind::CloudflareChallenge, desktop_cloudflare_challenge_message() },
        { "403 Just a moment page", 403, "<title>Just a moment...</title>", "text/html", "",
            DesktopHttpFailureKind::CloudflareChallenge, desktop_cloudflare_challenge_message() },
        { "403 session_expired", 403, R"({"error":"session_expired"})", "application/json", "",
            DesktopHttpFailureKind::AuthenticationRequired, QStringLiteral("Sign in required") },
        { "403 unrelated error", 403, R"({"error":"forbidden","message":"No access."})",
            "application/json", "", DesktopHttpFailureKind::Other, QStringLiteral("No access.") },
        { "500 plain text", 500, long_text, "text/plain", "", DesktopHttpFailureKind::Other,
            QString::fromLatin1(long_text.left(500)) },
        { "500 html", 500, "<html><body>err</body></html>", "text/html", "",
            DesktopHttpFailureKind::Other, kFallback },
    };
    for (const auto &c : cases) {
        const DesktopHttpFailure failure = classify_desktop_http_failure(
            c.status, c.body, c.content_type, c.cf_mitigated, kFallback);
        // The row name identifies the failing case, as the loop carries on after a mismatch.
        EXPECT_EQ(failure.kind, c.kind) << c.name;
        EXPECT_EQ(failure.message, c.message) << c.name;
    }
}

TEST(DesktopHttpFailure, NullReplyAndNames)
{
    // The typed null selects the overload that takes a reply. Without one there is nothing to
    // classify, so the caller's fallback text is returned.
    const DesktopHttpFailure failure = classify_desktop_http_failure(
        static_cast<const QNetworkReply *>(nullptr), QByteArray(), kFallback);
    EXPECT_EQ(failure.kind, DesktopHttpFailureKind::Other);
    EXPECT_EQ(failure.message, kFallback);
    // A value that matches none of the kinds used here still gets a name, "other", instead of an
    // empty string.
    EXPECT_EQ(desktop_http_failure_kind_to_string(static_cast<DesktopHttpFailureKind>(7)),
        QStringLiteral("other"));
    EXPECT_EQ(desktop_http_failure_kind_to_string(DesktopHttpFailureKind::RateLimited),
        QStringLiteral("rate_limited"));
    EXPECT_EQ(desktop_http_failure_kind_to_string(DesktopHttpFailureKind::CloudflareChallenge),
        QStringLiteral("cloudflare_challenge"));
    EXPECT_EQ(desktop_http_failure_kind_to_string(DesktopHttpFailureKind::AuthenticationRequired),
        QStringLiteral("authentication_required"));
}

} // namespace
} // namespace vorlen::desktop
