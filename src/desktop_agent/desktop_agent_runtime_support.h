#pragma once

#include <QString>

namespace vorlen::desktop::agent_detail::runtime_support {

// The message trimmed when it has any text, else the fallback unchanged.
QString fallback_error(const QString &message, const QString &fallback);

} // namespace vorlen::desktop::agent_detail::runtime_support
