/*
 * Pins down how a status, a body and two header values become a failure kind, a user message and
 * optional service codes, and which service codes are kept as tokens. The classification cases
 * share one table that compares all four result fields, while a separate test covers the overload
 * that takes a reply pointer. A second table covers service_error_token. No network is used, since
 * each input is built in the test.
 */
#include "native_client/http_failure.h"

#include "support/qt_gtest_printers.h"

#include <gtest/gtest.h>

namespace vorlen::native {
namespace {

// Passed as the fallback to each call here, so a case that expects it shows that the body gave no
// usable message.
const QString kFallback = QStringLiteral("Could not load workspace limits.");
const QString kSignIn = QStringLiteral("Sign in required");

// One row: the inputs of classify_http_failure, then the expected result. The last two members
// default to empty, so a row that leaves them out still asserts that no code or category is
// reported.
struct FailureCase
{
    const char *name;
    int status;
    QByteArray body;
    QByteArray content_type;
    QByteArray cf_mitigated;
    HttpFailureKind kind;
    QString message;
    QString error_code = {};
    QString error_category = {};
};

TEST(ClassifyHttpFailure, Table)
{
    // Its case wraps these 800 letters in two spaces on each side and expects 500 letters, so
    // trimming must come before the cut. Cutting first would leave only 498.
    const QByteArray long_text(800, 'p');
    // The 70000 spaces push the marker past the first 65536 bytes, where the challenge search no
    // longer sees it. The message is still found, because it is trimmed before it is cut.
    const QByteArray hidden_marker = QByteArray(70000, ' ') + "Just a moment";
    // Some rows are best read together. On a 403, session_expired and login_required ask for a new
    // sign-in, while authentication_required stays Other and is reported as message and code. For
    // HTML, either the content type or a leading doctype is enough to give the fallback.
    const FailureCase cases[] = {
        { "401 keeps code and category", 401,
            R"({"error":"session_gone","error_category":"auth","message":"x"})", "application/json",
            "", HttpFailureKind::AuthenticationRequired, kSignIn, QStringLiteral("session_gone"),
            QStringLiteral("auth") },
        { "429", 429, "", "", "", HttpFailureKind::RateLimited,
            QStringLiteral("Request was rate limited. Wait a moment and try again.") },
        { "403 cf-mitigated any case and spaces", 403, "{}", "application/json", "  ChAlLeNgE ",
            HttpFailureKind::CloudflareChallenge, cloudflare_challenge_message() },
        { "403 html page with lower-case marker", 403, "<html>just a moment...</html>", "text/html",
            "", HttpFailureKind::CloudflareChallenge, cloudflare_challenge_message() },
        { "403 marker beyond the first 64 KiB", 403, hidden_marker, "text/plain", "",
            HttpFailureKind::Other, QStringLiteral("Just a moment") },
        { "403 detail session expired in capitals", 403, R"({"detail":"  SESSION EXPIRED  "})",
            "application/json", "", HttpFailureKind::AuthenticationRequired, kSignIn },
        { "403 error session_expired", 403, R"({"error":"session_expired"})", "", "",
            HttpFailureKind::AuthenticationRequired, kSignIn, QStringLiteral("session_expired") },
        { "403 authentication_required is not a rejection word", 403,
            R"({"error":"authentication_required"})", "application/json", "",
            HttpFailureKind::Other, QStringLiteral("authentication_required"),
            QStringLiteral("authentication_required") },
        { "403 code login_required", 403, R"({"code":"login_required"})", "", "",
            HttpFailureKind::AuthenticationRequired, kSignIn, QStringLiteral("login_required") },
        { "500 detail after empty message", 500, R"({"message":"","detail":"  broke  "})",
            "application/json", "", HttpFailureKind::Other, QStringLiteral("broke") },
        { "502 plain text cut to 500", 502, "  " + long_text + "  ", "text/plain", "",
            HttpFailureKind::Other, QString::fromLatin1(long_text.left(500)) },
        { "502 html content type", 502, "Bad gateway", "text/html; charset=utf-8", "",
            HttpFailureKind::Other, kFallback },
        { "502 doctype in capitals after white space", 502, "\n  <!DOCTYPE HTML><p>x</p>",
            "text/plain", "", HttpFailureKind::Other, kFallback },
        { "empty json array without content type", 500, "[]", "", "", HttpFailureKind::Other,
            kFallback },
        { "numeric code is ignored", 400, R"({"code":42})", "application/json", "",
            HttpFailureKind::Other, kFallback },
        { "problem+json counts as json", 400, "not really json", "application/problem+json", "",
            HttpFailureKind::Other, kFallback },
        { "status 0 empty body", 0, "", "", "", HttpFailureKind::Other, kFallback },
    };
    for (const FailureCase &c : cases) {
        const HttpFailure failure
            = classify_http_failure(c.status, c.body, c.content_type, c.cf_mitigated, kFallback);
        EXPECT_EQ(failure.kind, c.kind) << c.name;
        EXPECT_EQ(failure.message, c.message) << c.name;
        EXPECT_EQ(failure.error_code, c.error_code) << c.name;
        EXPECT_EQ(failure.error_category, c.error_category) << c.name;
    }
}

TEST(ClassifyHttpFailure, NullReplyIsStatusZero)
{
    // The typed null selects the overload that takes a reply. With no reply to ask, the body is
    // still parsed, and its message wins over the fallback.
    const HttpFailure failure = classify_http_failure(
        static_cast<const QNetworkReply *>(nullptr), R"({"message":"from body"})", kFallback);
    EXPECT_EQ(failure.kind, HttpFailureKind::Other);
    EXPECT_EQ(failure.message, QStringLiteral("from body"));
}

// One rule for every client's service codes: a plain token or nothing.
TEST(ServiceErrorToken, OnlyAPlainTokenIsKept)
{
    // 128 characters is the longest token kept. One more gives an empty result, not a shortened
    // token.
    const QString long_token(128, QLatin1Char('a'));
    // Outer spaces are trimmed, but a space, tab or line break inside rejects the whole string.
    // QString treats null and empty as equal, so these rows do not tell the two apart.
    const struct
    {
        QString in;
        QString out;
    } cases[] = {
        {QStringLiteral("vault_authorization_generation_stale"),
         QStringLiteral("vault_authorization_generation_stale")},
        {QStringLiteral("  a.b:c-d_9  "), QStringLiteral("a.b:c-d_9")},
        {long_token, long_token},
        {long_token + QLatin1Char('a'), QString()},
        {QString(200, QLatin1Char('c')), QString()},
        {QStringLiteral("two words"), QString()},
        {QStringLiteral("quote\"d"), QString()},
        {QStringLiteral("single'quote"), QString()},
        {QStringLiteral("<b>x</b>"), QString()},
        {QStringLiteral("line\nbreak"), QString()},
        {QStringLiteral("tab\there"), QString()},
        {QStringLiteral("caf\u00e9"), QString()},
        {QStringLiteral("a/b"), QString()},
        {QStringLiteral("   "), QString()},
        {QString(), QString()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(service_error_token(c.in), c.out) << c.in.toStdString();
}

} // namespace
} // namespace vorlen::native
