#pragma once

#include <QString>

namespace vorlen::desktop::relay {

// The last component of a path (backslashes count as separators), or "Selected file" when
// there is none. Only a file name ever comes out, never a directory.
QString relay_display_name_for_path(const QString &path);

} // namespace vorlen::desktop::relay
