#pragma once

// For the other disk code of Vault Sync (the sync trash store), so it binds a root the same way.

#include "desktop_client/relay/relay_file_placement.h"

#include <QString>

namespace vorlen::desktop::vault_sync::detail {

// The root folder itself, opened without following a link at its own name; the folders above
// it are the user's choice and are reached as the system resolves them. Invalid for a path
// that is empty, relative or holds a NUL.
[[nodiscard]] relay::Descriptor open_sync_root_directory(const QString &clean_root);

} // namespace vorlen::desktop::vault_sync::detail
