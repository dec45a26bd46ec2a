#include "core/desktop_diagnostics.h"
#include "core/source_file_key.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>

using namespace vorlen::desktop;

TEST(DiagnosticFingerprintTest, MatchesTheDigestAndClampsTheLength)
{
    struct Case
    {
        const char *text;
        int length;
        const char *expected;
    };
    const Case cases[] = {
        {"", 12, "e3b0c44298fc"},
        {"   \t\n", 12, "e3b0c44298fc"},
        {"abc", 12, "ba7816bf8f01"},
        {"  abc  ", 12, "ba7816bf8f01"},
        {"abc", 0, "ba78"},
        {"abc", 3, "ba78"},
        {"abc", -5, "ba78"},
        {"abc", 64, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abc", 65, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(diagnostic_fingerprint(QString::fromUtf8(c.text), c.length),
                  QString::fromLatin1(c.expected))
            << '"' << c.text << "\" " << c.length;
    EXPECT_EQ(diagnostic_fingerprint(QStringLiteral("abc")), QStringLiteral("ba7816bf8f01"));
    EXPECT_NE(diagnostic_fingerprint(QStringLiteral("ABC")), diagnostic_fingerprint(QStringLiteral("abc")));
    EXPECT_NE(diagnostic_fingerprint(QStringLiteral("a bc")), diagnostic_fingerprint(QStringLiteral("abc")));
}

TEST(DiagnosticAddressTest, KeepsOnlySchemeHostPortAndPath)
{
    struct Case
    {
        const char *url;
        const char *as_url;
        const char *as_endpoint;
    };
    const Case cases[] = {
        {"https://user:secret@Example.COM:8443/Path/To?token=abc#frag",
         "https://example.com:8443/Path/To", "https://example.com:8443"},
        {"HTTPS://APP.EXAMPLE.COM/A%20B", "https://app.example.com/A B", "https://app.example.com"},
        {"https://example.com:443/", "https://example.com:443/", "https://example.com:443"},
        {"http://example.com:0/x", "http://example.com/x", "http://example.com"},
        {"wss://[::1]:9000/ws?sid=1", "wss://[::1]:9000/ws", "wss://[::1]:9000"},
        {"", "<invalid>", "<invalid>"},
        {"http://[::1", "<invalid>", "<invalid>"},
    };
    for (const Case &c : cases) {
        const QUrl url(QString::fromUtf8(c.url));
        EXPECT_EQ(diagnostic_url(url), QString::fromUtf8(c.as_url)) << c.url;
        EXPECT_EQ(diagnostic_endpoint(url), QString::fromUtf8(c.as_endpoint)) << c.url;
    }
    EXPECT_EQ(diagnostic_url(QUrl()), QStringLiteral("<invalid>"));
}

TEST(DiagnosticTextTest, EscapesCutsAndBounds)
{
    struct Case
    {
        QString text;
        int max_chars;
        QString expected;
    };
    const QString ellipsis(QChar(0x2026));
    const std::vector<Case> cases = {
        { QStringLiteral("going away"), 64, QStringLiteral("going away") },
        { QStringLiteral("line1\nline2\r\t\x01"), 64, QStringLiteral("line1\\nline2\\r\\t\\u0001") },
        { QStringLiteral("say \"hi\" \\ bye"), 64, QStringLiteral("say \\\"hi\\\" \\\\ bye") },
        { QString::fromUtf8("caf\u00e9 \u2028"), 64, QStringLiteral("caf\\u00e9 \\u2028") },
        { QStringLiteral("wss://h/?token=x"), 64, QStringLiteral("wss") + ellipsis },
        { QStringLiteral("bad TOKEN abc"), 64, QStringLiteral("bad ") + ellipsis },
        { QString(100, QLatin1Char('x')), 64, QString(64, QLatin1Char('x')) + ellipsis },
        { QStringLiteral("abc\n"), 4, QStringLiteral("abc") + ellipsis },
        { QString(), 64, QString() },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(diagnostic_text(c.text, c.max_chars), c.expected);
    }
}

TEST(DiagnosticCorrelationIdTest, EightRandomHexDigits)
{
    QSet<QString> seen;
    const QRegularExpression hex(QStringLiteral("^[0-9a-f]{8}$"));
    for (int i = 0; i < 64; ++i) {
        const QString id = new_diagnostic_correlation_id();
        EXPECT_TRUE(hex.match(id).hasMatch()) << id.toStdString();
        seen.insert(id);
    }
    EXPECT_GT(seen.size(), 60);
}

TEST(SourceFileKeyTest, IsFnv1aWithSlashesHashedAsBackslashes)
{
    static_assert(source_file_key("") == 0x811C9DC5u);
    static_assert(source_file_key("a") == 0xE40C292Cu);
    static_assert(source_file_key("foobar") == 0xBF9CF968u);
    static_assert(source_file_key("src/lib/x.cpp") == source_file_key("src\\lib\\x.cpp"));
    EXPECT_EQ(VF_SOURCE_FILE_KEY, source_file_key_of(__FILE__));
}

TEST(DesktopLogMessageTest, WithoutALoggerNothingThrowsOrPrints)
{
    Logger::ResetForTesting();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    int composed = 0;
    const auto count = [&composed] { return ++composed; };
    desktop_log_message(triv::error, 1, 2, "dropped");
    VF_LOG_INFO("dropped key={}", 1);
    VF_LOG_DEBUG("never composed {}", count());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(composed, 0);
    EXPECT_FALSE(desktop_debug_logging_enabled());
}
