/*
 * Reduces a profile id to the one spelling that other names are derived from, or refuses it.
 * Surrounding blanks are dropped first, so the checks and the result see the same text.
 */
#include "desktop_client/config/desktop_profile_id.h"

namespace vorlen::desktop {

std::optional<QString> canonical_desktop_profile_id(const QString &profile_id, QString *error)
{
    const QString trimmed = profile_id.trimmed();
    // The comparison is case-sensitive: " default " becomes "", while "Default" stays a named
    // profile of its own.
    if (trimmed.isEmpty() || trimmed == QLatin1String("default"))
        return QString();
    // The endpoint name sanitises the id; an id it would change could share a socket with
    // another profile, so those are refused here.
    bool ok = trimmed != QLatin1String(".") && trimmed != QLatin1String("..")
              && trimmed.size() <= 80 && !trimmed.startsWith(QLatin1Char('-'))
              && !trimmed.endsWith(QLatin1Char('-')) && !trimmed.contains(QLatin1String("--"));
    for (const QChar c : trimmed) {
        const char16_t u = c.unicode();
        // Plain ASCII ranges are compared on purpose: QChar::isLetterOrNumber() would also let
        // through letters such as an accented e.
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
                "The profile id must use only letters, digits, '.', '_' and '-', must not "
                "be \".\" or \"..\", must not begin or end with '-' or hold \"--\", and must "
                "have at most 80 characters.");
        return std::nullopt;
    }
    return trimmed;
}

} // namespace vorlen::desktop
