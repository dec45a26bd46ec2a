#pragma once

#include <QString>

#include <cstdint>

namespace vorlen::desktop {

// One synchronised folder: a local folder bound to a vault folder.
struct DesktopVaultSyncRoot
{
    QString sync_root_id;
    QString workspace_id;
    QString vault_id;
    QString scope_object_id;
    // Kept exactly as given, never trimmed.
    QString local_path;
    bool enabled = true;
    bool paused = false;
    bool read_only = false;
    std::int64_t last_scan_at = 0;
    QString last_error;
    std::int64_t updated_at = 0;
};

} // namespace vorlen::desktop
