#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

namespace vorlen::desktop {

// A pass that would act on an empty scan of a tracked folder stops and asks the user first;
// this is what it shows and what the answer is stored against (`fingerprint`).
struct DesktopVaultSyncSafetyEvent
{
    bool pending = false;
    QString sync_root_id;
    QString workspace_id;
    QString vault_id;
    QString scope_object_id;
    QString reason;
    QString fingerprint;
    QString title;
    QString message;
    QString local_path;
    std::int32_t affected_count = 0;
    std::int32_t planned_remote_deletions = 0;
    std::int32_t tracked_file_items = 0;
    std::int32_t local_files = 0;
    std::int32_t local_dirs = 0;
    std::int32_t remote_items = 0;
    QStringList affected_paths;
    std::int64_t created_at = 0;
};

} // namespace vorlen::desktop
