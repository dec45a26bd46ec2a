#include "desktop_client/relay/relay_path_utilities.h"

namespace vorlen::desktop::relay {

QString relay_display_name_for_path(const QString &path)
{
    QString normalized = path;
    normalized.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString name = normalized.section(QLatin1Char('/'), -1);
    return name.isEmpty() ? QStringLiteral("Selected file") : name;
}

} // namespace vorlen::desktop::relay
