#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <vector>

namespace vorlen::desktop {

// A problem or warning about one synchronised folder, shown until it is resolved.
struct DesktopVaultSyncCondition
{
    QString condition_id;
    QString sync_root_id;
    QString workspace_id;
    QString vault_id;
    QString severity;
    QString category;
    QString reason;
    QString relative_path;
    QString local_relative_path;
    QString local_path;
    QString display_name;
    QString message;
    QString queue_id;
    QString transfer_id;
    QString object_fingerprint;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    // 0 while open.
    std::int64_t resolved_at = 0;
};

// 64 lower-case hex digits of the normalised identifying fields, so the same problem keeps
// one row; empty when the root, severity or category is blank.
QString desktop_vault_sync_condition_id(const DesktopVaultSyncCondition &condition);
// Every field, timestamps as decimal strings.
QJsonObject desktop_vault_sync_condition_to_safe_json(const DesktopVaultSyncCondition &condition);
QJsonArray desktop_vault_sync_conditions_to_safe_json(
    const std::vector<DesktopVaultSyncCondition> &conditions);

} // namespace vorlen::desktop
