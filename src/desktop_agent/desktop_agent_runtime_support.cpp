/*
 * Trims before testing, so a message of only spaces gives the fallback.
 */
#include "desktop_agent_runtime_support.h"

namespace vorlen::desktop::agent_detail::runtime_support {

QString fallback_error(const QString &message, const QString &fallback)
{
    const QString trimmed = message.trimmed();
    return trimmed.isEmpty() ? fallback : trimmed;
}

} // namespace vorlen::desktop::agent_detail::runtime_support
