#pragma once

#include "native_client/workspace_relay_policy.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>

namespace vorlen::native {

// Plan limits and feature switches of the personal or a team workspace.
struct WorkspaceEntitlements
{
    bool loaded = false;
    QString plan;
    std::int64_t max_file_size = 0;
    bool resume_enabled = false;
    bool teams_enabled = false;
    bool overage_enabled = false;
    bool billing_enabled = true;
    bool vault_sync_enabled = false;
    std::int32_t max_concurrent_relay_streams = 1;
    RelayTransferPolicy relay_transfer_policy;
};

// The four account-wide switches.
struct WorkspaceAccountSettings
{
    bool loaded = false;
    bool client_side_encryption_enabled = true;
    bool resumable_transfers_enabled = true;
    bool detailed_transfer_tracking_enabled = false;
    bool store_file_names_enabled = false;
};

// Nothing when the reply's stream limit or relay policy has a shape the service never sends.
[[nodiscard]] std::optional<WorkspaceEntitlements> parse_workspace_entitlements(
    const QJsonObject &object);
[[nodiscard]] WorkspaceAccountSettings parse_workspace_account_settings(const QJsonObject &object);

// Largest relay transfer in bytes; 0 means none allowed or unknown.
[[nodiscard]] std::int64_t effective_relay_max_file_size(const WorkspaceEntitlements &entitlements);
[[nodiscard]] bool relay_has_no_fixed_size_cap(const WorkspaceEntitlements &entitlements);
// Whether a relay transfer of `size` bytes needs more than the workspace allows by itself;
// unknown limits allow nothing but an empty transfer.
[[nodiscard]] bool relay_transfer_exceeds_fixed_size_cap(
    const WorkspaceEntitlements &entitlements, std::int64_t size);
[[nodiscard]] std::int32_t effective_max_concurrent_relay_streams(
    const WorkspaceEntitlements &entitlements, bool raise_to_ten);

} // namespace vorlen::native
