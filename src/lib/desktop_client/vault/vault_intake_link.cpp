/*
 * Turns pasted text into an intake token, an API origin and a page address. The text first becomes
 * a candidate URL, whose path yields the token; a new origin is then built from its scheme, host
 * and port and put to the URL rule. The page is rebuilt from that origin and token, so user info,
 * query, fragment and other path parts of the pasted text are dropped. The loopback test is purely
 * textual and looks up no names.
 */
#include "desktop_client/vault/vault_intake_link.h"

#include "core/desktop_url_rule.h"

#include <QStringList>

#include <algorithm>

namespace vorlen::desktop::vault {

namespace {

// Encoding keeps the token within one path part: "a/b" becomes "a%2Fb".
QString encoded_token(const QString &token)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(token));
}

// The leading slash replaces the base's whole path, so a base at "/x/y" gives "/vault-intake/abc",
// not a page below "/x".
QUrl intake_page_on(const QUrl &base, const QString &token)
{
    return base.resolved(QUrl(QStringLiteral("/vault-intake/") + encoded_token(token), QUrl::StrictMode));
}

} // namespace

QString vault_intake_token_from_url(const QUrl &url)
{
    if (!url.isValid())
        return QString();
    // The path is split while still encoded, so a "%2F" inside a token does not cut it in two;
    // only the chosen part is decoded afterwards.
    const QStringList parts = url.path(QUrl::FullyEncoded).split(QLatin1Char('/'));
    // The first match decides. "/vault-intake/" has an empty part after the name and so gives an
    // empty token, which the parser treats as no link.
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] != QLatin1String("vault-intake"))
            continue;
        const QString token = QUrl::fromPercentEncoding(parts[i + 1].toLatin1()).trimmed();
        // "." and ".." are steps within a path, never a page's name: the intake page built from
        // such a token would resolve to another page than the one it names.
        if (token == QLatin1String(".") || token == QLatin1String(".."))
            return QString();
        return token;
    }
    return QString();
}

bool vault_intake_host_is_loopback(const QString &host)
{
    const QString name = host.trimmed().toLower();
    if (name == QLatin1String("localhost") || name == QLatin1String("::1"))
        return true;
    const QStringList parts = name.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString &part : parts) {
        bool ok = false;
        const int value = part.toInt(&ok, 10);
        // toInt alone would accept a sign, as in "+1"; requiring one to three ASCII digits refuses
        // that and "0127".
        const bool digits = !part.isEmpty() && part.size() <= 3
            && std::all_of(part.begin(), part.end(), [](QChar c) { return c.isDigit() && c.unicode() < 128; });
        if (!ok || !digits || value < 0 || value > 255)
            return false;
    }
    return parts.front().toInt() == 127;
}

ParsedVaultIntakeLink parse_vault_intake_link(const QString &text, const QUrl &base_url,
                                                           bool allow_local_http)
{
    const QString link = text.trimmed();
    if (link.isEmpty())
        return {};
    QUrl candidate;
    // The order of the cases matters: a leading slash uses the base when there is one. Text with a
    // dot or slash is taken for a host, so only a token with neither can be pasted bare.
    if (link.startsWith(QLatin1Char('/')) && base_url.isValid() && !base_url.isEmpty())
        candidate = base_url.resolved(QUrl(link, QUrl::TolerantMode));
    else if (link.contains(QLatin1String("://")) || link.startsWith(QLatin1Char('/')))
        candidate = QUrl::fromUserInput(link);
    else if (link.contains(QLatin1Char('/')) || link.contains(QLatin1Char('.')))
        // Without a scheme the link means the secure one, never plain http.
        candidate = QUrl::fromUserInput(QStringLiteral("https://") + link);
    else
        candidate = intake_page_on(base_url, link);
    ParsedVaultIntakeLink parsed;
    const QString token = vault_intake_token_from_url(candidate);
    if (token.isEmpty())
        return {};
    QUrl api;
    api.setScheme(candidate.scheme());
    api.setHost(candidate.host(QUrl::FullyDecoded));
    // port() is -1 when the link names none, and setPort(-1) leaves it unset.
    api.setPort(candidate.port());
    if (!api.isValid() || api.host().isEmpty() || !desktop_url_is_allowed(api, allow_local_http))
        return {};
    parsed.api_base_url = api;
    parsed.public_url = intake_page_on(api, token);
    parsed.token = token;
    return parsed;
}

} // namespace vorlen::desktop::vault
