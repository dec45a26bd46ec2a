#pragma once

#include "desktop_client/vault/vault_transfer_snapshot.h"

#include <QJsonArray>
#include <QJsonObject>

#include <optional>
#include <vector>

namespace vorlen::desktop::vault {

// Text forms back to values; anything unknown, "unknown" included, is the first value.
[[nodiscard]] VaultTransferState vault_transfer_state_from_string(const QString &text);
[[nodiscard]] VaultTransferFailureReason
vault_transfer_failure_reason_from_string(const QString &text);
// The window's reader of the agent's published vault transfers; empty without a transfer id.
[[nodiscard]] std::optional<VaultTransferSnapshot>
vault_transfer_snapshot_from_json(const QJsonObject &object);
[[nodiscard]] std::vector<VaultTransferSnapshot>
vault_transfer_snapshots_from_json(const QJsonArray &array);

} // namespace vorlen::desktop::vault
