#pragma once

#include <QString>

namespace vorlen::native {

// The absolute, cleaned form of a path (no ".", "..", doubled or trailing separators); empty
// for an empty path. A path is canonical when it equals this form.
[[nodiscard]] QString cloud_checkpoint_canonical_path(const QString &path);

} // namespace vorlen::native
