#pragma once

#include <QString>

#include <cstdint>

namespace vorlen::desktop {

// The last agreed state of one file or folder of a synchronised root.
struct DesktopVaultSyncItem
{
    QString sync_root_id;
    QString relative_path;
    // Blank means the same as `relative_path`.
    QString local_relative_path;
    QString object_id;
    QString parent_object_id;
    QString object_kind;
    QString local_fingerprint;
    QString local_native_identity;
    std::int64_t local_size = 0;
    std::int64_t local_last_modified_ms = 0;
    std::int64_t local_missing_since_ms = 0;
    // The file's status-change time when the row last agreed on it, in ns since 1970; 0 when
    // not known (a folder, or a row saved before the time was kept).
    std::int64_t local_change_stamp = 0;
    std::int32_t object_version = 1;
    std::int32_t metadata_generation = 1;
    bool deleted = false;
    bool conflict = false;
    std::int64_t updated_at = 0;
};

// One target of a Delete now job; a folder covers its whole subtree.
struct DesktopVaultSyncItemCoverage
{
    QString object_id;
    QString relative_path;
    QString local_relative_path;
    bool folder = false;
};

} // namespace vorlen::desktop
