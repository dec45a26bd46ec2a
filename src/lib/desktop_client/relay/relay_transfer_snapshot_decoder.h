#pragma once

#include "desktop_client/relay/relay_types.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>

#include <optional>
#include <vector>

namespace vorlen::desktop::relay {

// The window's reader of the agent's published relay snapshots; empty without a transfer id.
[[nodiscard]] std::optional<RelayTransferSnapshot>
relay_transfer_snapshot_from_json(const QJsonObject &object);
[[nodiscard]] std::vector<RelayTransferSnapshot>
relay_transfer_snapshots_from_json(const QJsonArray &array);
// Ten seconds without progress in a published phase marks a transfer as stalled.
[[nodiscard]] bool relay_transfer_activity_delayed(const RelayTransferActivity &activity);
[[nodiscard]] QJsonArray relay_file_snapshots_to_json(const QList<RelayFileSnapshot> &files);

} // namespace vorlen::desktop::relay
