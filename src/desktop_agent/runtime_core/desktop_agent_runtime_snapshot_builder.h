#pragma once

#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_agent/runtime_core/desktop_agent_snapshot_row_cache.h"

#include "desktop_client/config/desktop_build_metadata.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QJsonValue>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace vorlen::desktop::agent_detail {

// Tens of thousands of transfer rows do not fit one IPC message, and an event that does not fit
// drops every client. Past this many a list keeps its unfinished rows first, then its newest
// finished ones (the list's end), in the list's order; the counts still cover every row.
inline constexpr std::size_t kSnapshotRowsPerList = 1000;

// Builds the agent snapshot document from the live state records, on the runtime thread.
class AgentRuntimeSnapshotBuilder
{
public:
    struct Dependencies
    {
        const DesktopBuildMetadata &metadata;
        const QString &profile_id;
        const QString &endpoint;
        const QElapsedTimer &uptime;
        // The IPC server's connected-client count.
        std::function<int()> connected_clients;
        const AgentSessionState &session;
        const AgentAuthState &auth;
        const AgentPowerState &power;
        const AgentTeamsState &teams;
        // Required.
        std::function<const AgentRelayState &()> relay_state;
        const AgentUpdatesState &updates;
        const AgentVaultState &vault;
        const AgentMainLoopLag &main_loop_lag;
        // "maintenance" and "vault_transfer_lanes" of agent_diagnostics; {} while their
        // owners do not exist.
        std::function<QJsonObject()> maintenance_snapshot;
        std::function<QJsonObject()> vault_transfer_lanes_snapshot;
        // Optional: without it the document has no "transfer_resources".
        std::function<QJsonObject()> transfer_resources;
    };

    explicit AgentRuntimeSnapshotBuilder(Dependencies dependencies);

    QJsonObject build(std::int64_t sequence) const;

    // The queue rows, vault transfers and folder listing of the last build, with their JSON: a
    // build converts only what changed since.
    struct RowCaches
    {
        AgentSnapshotRowCache<DesktopTransferQueueRecord> relay_queue;
        AgentSnapshotRowCache<DesktopTransferQueueRecord> vault_queue;
        AgentSnapshotRowCache<vault::VaultTransferSnapshot> vault_transfers;
        struct Listing
        {
            bool filled = false;
            vault::VaultBrowser browser;
            QJsonObject json;
            qsizetype listed = 0;
        } listing;
    };

private:
    Dependencies d;
    std::unique_ptr<RowCaches> rows_ = std::make_unique<RowCaches>();
};

// A folder listing of more entries than this is measured before it goes into a snapshot.
inline constexpr qsizetype snapshot_entries_always_listed = 256;
// The listing's share of one IPC message (16 MiB), leaving room for the rest of the document.
inline constexpr qsizetype snapshot_listing_budget_bytes = 12 * 1024 * 1024;

QJsonObject make_relay_snapshot(const AgentRelayState &relay);
QJsonObject make_vault_sync_snapshot(const AgentVaultState &vault);
// The decimal text of a present value, null for an absent one.
QJsonValue optional_decimal_string(const std::optional<std::int64_t> &value);

} // namespace vorlen::desktop::agent_detail

namespace vorlen::desktop::vault_sync {

QJsonObject vault_sync_safety_event_to_json(const DesktopVaultSyncSafetyEvent &event);

} // namespace vorlen::desktop::vault_sync
