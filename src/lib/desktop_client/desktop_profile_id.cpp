#include "desktop_client/desktop_profile_id.h"

namespace vorlen::desktop {

std::optional<QString> canonical_desktop_profile_id(const QString &profile_id, QString *error)
{
    const QString trimmed = profile_id.trimmed();
    if (trimmed.isEmpty() || trimmed == QLatin1String("default"))
        return QString();
    bool ok = trimmed != QLatin1String(".") && trimmed != QLatin1String("..");
    for (const QChar c : trimmed) {
        const char16_t u = c.unicode();
        const bool allowed = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')
                             || (u >= '0' && u <= '9') || u == '.' || u == '_' || u == '-';
        if (!allowed) {
            ok = false;
            break;
        }
    }
    if (!ok) {
        if (error)
            *error = QStringLiteral(
                "The profile id must use only letters, digits, '.', '_' and '-', and must not "
                "be \".\" or \"..\".");
        return std::nullopt;
    }
    return trimmed;
}

} // namespace vorlen::desktop
