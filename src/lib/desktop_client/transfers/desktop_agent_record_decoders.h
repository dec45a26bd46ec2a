#pragma once

#include "desktop_client/session/desktop_active_session.h"
#include "desktop_client/transfers/desktop_transfer_queue_record.h"
#include "desktop_client/state/desktop_vault_sync_condition.h"

#include <QJsonArray>
#include <QJsonObject>

#include <optional>
#include <vector>

namespace vorlen::desktop {

// The window's readers of the agent's safe JSON. Secrets never travel, so the session's
// secure-store key and a queue row's secret reference stay empty.
[[nodiscard]] std::optional<DesktopActiveSession>
desktop_active_session_from_safe_json(const QJsonObject &object);
[[nodiscard]] std::optional<DesktopTransferQueueRecord>
desktop_transfer_queue_record_from_safe_json(const QJsonObject &object);
[[nodiscard]] std::vector<DesktopTransferQueueRecord>
desktop_transfer_queue_records_from_safe_json(const QJsonArray &array);
// Without an id the condition gets the one its identifying fields give; a condition without
// root, severity or category yields nothing.
[[nodiscard]] std::optional<DesktopVaultSyncCondition>
desktop_vault_sync_condition_from_safe_json(const QJsonObject &object);
[[nodiscard]] std::vector<DesktopVaultSyncCondition>
desktop_vault_sync_conditions_from_safe_json(const QJsonArray &array);

} // namespace vorlen::desktop
