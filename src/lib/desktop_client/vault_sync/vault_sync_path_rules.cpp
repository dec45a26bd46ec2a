#include "desktop_client/vault_sync/vault_sync_path_rules.h"

#include <QDir>
#include <QStringList>

namespace vorlen::desktop::vault_sync {

// ---- Remote names made into local ones ------------------------------------------------------

namespace {

// The canonical relative form: '/' separators, no leading "./", no "//", never ".".
QString canonical_relative_path(const QString &path)
{
    QString text = QDir::fromNativeSeparators(path).trimmed();
    while (text.startsWith(QLatin1String("./")))
        text.remove(0, 2);
    while (text.contains(QLatin1String("//")))
        text.replace(QLatin1String("//"), QLatin1String("/"));
    return text == QLatin1String(".") ? QString() : text;
}

// This machine's file systems take any character but the separators, as macOS does.
bool windows_rules(LocalPathPlatform platform)
{
    return platform == LocalPathPlatform::Windows;
}

bool reserved_on_windows(const QString &name)
{
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    const QString base = (dot < 0 ? name : name.left(dot)).trimmed().toUpper();
    if (base == QLatin1String("CON") || base == QLatin1String("PRN") || base == QLatin1String("AUX")
        || base == QLatin1String("NUL"))
        return true;
    return base.size() == 4 && (base.startsWith(QLatin1String("COM")) || base.startsWith(QLatin1String("LPT")))
           && base.at(3) >= QLatin1Char('1') && base.at(3) <= QLatin1Char('9');
}

QString safe_fallback(const QString &fallback, LocalPathPlatform platform)
{
    if (fallback.trimmed().isEmpty())
        return QStringLiteral("Vault item");
    return materialize_path_segment(fallback, QString(), platform);
}

} // namespace

QString materialize_path_segment(const QString &name, const QString &fallback, LocalPathPlatform platform)
{
    QString s = name.trimmed();
    s.replace(QLatin1Char('\\'), QLatin1Char('/'));
    s = s.mid(s.lastIndexOf(QLatin1Char('/')) + 1).trimmed();

    const bool windows = windows_rules(platform);
    static const QString windows_unusable = QStringLiteral("<>:\"|?*");
    QString t;
    t.reserve(s.size());
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s.at(i);
        bool unusable = c.unicode() < 0x20 || c == QLatin1Char('/') || c == QLatin1Char('\\')
                        || (windows && windows_unusable.contains(c));
        if (c.isHighSurrogate()) {
            if (i + 1 < s.size() && s.at(i + 1).isLowSurrogate()) {
                t.append(c);
                t.append(s.at(++i));
                continue;
            }
            unusable = true;
        } else if (c.isLowSurrogate()) {
            unusable = true;
        }
        t.append(unusable ? QChar(QLatin1Char('_')) : c);
    }
    t = t.trimmed();

    if (t == QLatin1String(".") || t == QLatin1String(".."))
        return fallback.isEmpty() ? QStringLiteral("Vault item") : materialize_path_segment(fallback, QString(), platform);
    if (windows) {
        while (!t.isEmpty() && (t.endsWith(QLatin1Char('.')) || t.endsWith(QLatin1Char(' '))))
            t.chop(1);
        if (!t.isEmpty() && reserved_on_windows(t))
            t.prepend(QLatin1Char('_'));
    }
    return t.isEmpty() ? safe_fallback(fallback, platform) : t;
}

QString materialize_relative_path(const QString &path, const QString &fallback, LocalPathPlatform platform)
{
    const QString canonical = canonical_relative_path(path);
    if (canonical.isEmpty())
        return QString();
    QStringList segments;
    for (const QString &segment : canonical.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        segments.append(materialize_path_segment(segment, fallback, platform));
    return canonical_relative_path(segments.join(QLatin1Char('/')));
}

} // namespace vorlen::desktop::vault_sync
