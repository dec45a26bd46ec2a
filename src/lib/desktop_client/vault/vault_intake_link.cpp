#include "desktop_client/vault/vault_intake_link.h"

#include <QStringList>

#include <algorithm>

namespace vorlen::desktop::vault {

QString vault_intake_token_from_url(const QUrl &url)
{
    if (!url.isValid())
        return QString();
    const QStringList parts = url.path(QUrl::FullyEncoded).split(QLatin1Char('/'));
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == QLatin1String("vault-intake"))
            return QUrl::fromPercentEncoding(parts[i + 1].toLatin1()).trimmed();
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
        const bool digits = !part.isEmpty() && part.size() <= 3
            && std::all_of(part.begin(), part.end(), [](QChar c) { return c.isDigit() && c.unicode() < 128; });
        if (!ok || !digits || value < 0 || value > 255)
            return false;
    }
    return parts.front().toInt() == 127;
}

} // namespace vorlen::desktop::vault
