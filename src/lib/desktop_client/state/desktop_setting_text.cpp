#include "desktop_client/state/desktop_setting_text.h"

namespace vorlen::desktop {

bool desktop_setting_bool_value(const std::optional<QString> &stored, bool default_value)
{
    if (!stored)
        return default_value;
    const QString text = stored->trimmed().toLower();
    if (text == QLatin1String("1") || text == QLatin1String("true") || text == QLatin1String("yes")
        || text == QLatin1String("on"))
        return true;
    if (text == QLatin1String("0") || text == QLatin1String("false") || text == QLatin1String("no")
        || text == QLatin1String("off"))
        return false;
    return default_value;
}

} // namespace vorlen::desktop
