#pragma once

#include <QString>

namespace vorlen::desktop::vault_sync {

// The naming rule set of a local file system. `Host` is this machine's own.
enum class LocalPathPlatform : int
{
    Host = 0,
    MacOS = 1,
    Windows = 2,
};

// ---- Remote names made into local ones ------------------------------------------------------

// One safe local name for a vault name: only its last part after a '/' or '\', trimmed; '_' for
// a control character, an unpaired UTF-16 surrogate (it cannot round-trip through UTF-8) and
// each character the platform cannot hold; Windows' trailing dots and spaces dropped and its
// device names prefixed. "." and "..", or nothing left, become the fallback made safe the same
// way, else "Vault item". Never empty, never "." or "..", never holding a '/'.
[[nodiscard]] QString materialize_path_segment(const QString &name, const QString &fallback,
                                               LocalPathPlatform platform);

// Each segment of a vault relative path made safe as above; empty for an empty path.
[[nodiscard]] QString materialize_relative_path(const QString &path, const QString &fallback,
                                                LocalPathPlatform platform);

} // namespace vorlen::desktop::vault_sync
