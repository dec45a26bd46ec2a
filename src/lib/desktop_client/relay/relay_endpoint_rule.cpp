/*
 * Decides whether a WebSocket address received at run time may be opened. Hosts on both sides are
 * first brought to one normal form, so that matching is plain string equality or a dotted suffix
 * test. The checks go from scheme and URL rule to downgrade and host, and the first refusal ends
 * them.
 */
#include "desktop_client/relay/relay_endpoint_rule.h"

#include "core/desktop_url_rule.h"

#include <QHostAddress>

namespace vorlen::desktop::relay {

namespace {

bool matches_exactly_only(const QString &host)
{
    return !host.contains(QLatin1Char('.')) || !QHostAddress(host).isNull();
}

bool host_matches(const QString &host, const QString &entry)
{
    if (entry.isEmpty())
        return false;
    if (host == entry)
        return true;
    if (matches_exactly_only(host) || matches_exactly_only(entry))
        return false;
    // The added dot keeps the match on a label boundary: for the entry example.com, a.example.com
    // matches and badexample.com does not.
    return host.endsWith(QLatin1Char('.') + entry);
}

} // namespace

QString relay_normalized_host(const QString &host)
{
    QString text = host.trimmed();
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    if (text.isEmpty())
        return {};
    if (const QHostAddress address(text); !address.isNull())
        return address.toString().toLower();
    const QByteArray ace = QUrl::toAce(text);
    if (ace.isEmpty())
        return {};
    return QString::fromLatin1(ace).toLower();
}

bool relay_endpoint_allowed(const QUrl &url, const RelayClientConfig &config, const QUrl &current)
{
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("ws") && scheme != QLatin1String("wss"))
        return false;
    if (!desktop_url_is_allowed(url, config.allow_local_http))
        return false;
    if (!url.userInfo().isEmpty() || url.hasFragment())
        return false;
    const QString host = relay_normalized_host(url.host(QUrl::FullyDecoded));
    if (host.isEmpty())
        return false;
    if (current.scheme().compare(QLatin1String("wss"), Qt::CaseInsensitive) == 0
        && scheme != QLatin1String("wss"))
        return false;
    if (!current.isEmpty() && host == relay_normalized_host(current.host(QUrl::FullyDecoded)))
        return true;
    for (const QString &domain : config.relay_domains) {
        if (host_matches(host, relay_normalized_host(domain)))
            return true;
    }
    return false;
}

} // namespace vorlen::desktop::relay
