/*
 * Hands log lines to the current logger and prepares outside values for them. Identifiers become
 * short hashes, addresses are rebuilt without their private parts, and free text is cut and
 * escaped. Both address functions share one helper and differ only in whether the path is kept.
 */
#include "core/desktop_diagnostics.h"

#include "core/logger_current.h"
#include "crypto_hash/digest.h"

#include <QUuid>

#include <algorithm>

#include <exception>

namespace vorlen::desktop {

void desktop_log_message(triv::severity_level severity, std::uint32_t source_file_key,
                         std::int32_t line, const std::string &text) noexcept
{
    try {
        // No logger yet or any more: the message is dropped.
        (void)log_to_current_logger(severity, source_file_key, line, text);
    } catch (const std::exception &) {
        // Out of memory for the line: dropped as well.
    }
}

bool desktop_debug_logging_enabled() noexcept
{
    return current_logger_debug_enabled();
}

QString diagnostic_fingerprint(const QString &text, int length)
{
    // Trimming comes before hashing, so " abc " and "abc" give the same fingerprint. A SHA-256
    // digest has 64 hex digits, hence the upper bound; a length of 0 still yields 4.
    const QByteArray hex = vorlen::crypto::sha256(text.trimmed().toUtf8()).toHex();
    const int clamped = std::clamp(length, 4, 64);
    return QString::fromLatin1(hex.left(clamped));
}

namespace {

QString diagnostic_address(const QUrl &url, bool with_path)
{
    if (!url.isValid() || url.isEmpty())
        return QStringLiteral("<invalid>");
    // Built up from chosen parts instead of stripped down, so user info, query and fragment are
    // never copied in. QUrl reports a missing port as -1, which the check below leaves out.
    QUrl out;
    out.setScheme(url.scheme().toLower());
    out.setHost(url.host(QUrl::FullyDecoded).toLower());
    if (url.port() > 0)
        out.setPort(url.port());
    if (with_path)
        out.setPath(url.path(QUrl::FullyDecoded));
    return out.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment
                        | QUrl::PrettyDecoded);
}

} // namespace

QString diagnostic_url(const QUrl &url)
{
    return diagnostic_address(url, true);
}

QString diagnostic_endpoint(const QUrl &url)
{
    return diagnostic_address(url, false);
}

QString diagnostic_text(const QString &text, int max_chars)
{
    qsizetype end = text.size();
    for (const QLatin1String marker : { QLatin1String("://"), QLatin1String("token") }) {
        const qsizetype at = text.indexOf(marker, 0, Qt::CaseInsensitive);
        if (at >= 0)
            end = std::min(end, at);
    }
    bool cut = end < text.size();
    const int limit = std::max(0, max_chars);
    QString out;
    for (qsizetype i = 0; i < end; ++i) {
        const QChar c = text.at(i);
        QString piece;
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            piece = QLatin1Char('\\') + c;
        else if (c == QLatin1Char('\n'))
            piece = QStringLiteral("\\n");
        else if (c == QLatin1Char('\r'))
            piece = QStringLiteral("\\r");
        else if (c == QLatin1Char('\t'))
            piece = QStringLiteral("\\t");
        else if (c.unicode() < 0x20 || c.unicode() >= 0x7f)
            piece = QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            piece = c;
        // The limit counts escaped characters, and an escape is never split: with a limit of 3,
        // "ab" plus a newline stops after "ab", as \n would make 4. The cut mark is added
        // afterwards, outside this count.
        if (out.size() + piece.size() > limit) {
            cut = true;
            break;
        }
        out += piece;
    }
    if (cut)
        out += QChar(0x2026);
    return out;
}

QString new_diagnostic_correlation_id()
{
    // The first group of a UUID is 8 hex digits, so the cut ends just before the first dash.
    return QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
}

} // namespace vorlen::desktop
