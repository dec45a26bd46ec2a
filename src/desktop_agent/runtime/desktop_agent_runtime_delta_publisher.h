#pragma once

#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_agent/runtime_core/desktop_agent_snapshot_publisher.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace vorlen::desktop::agent_detail {

// Collects per-key change marks of transfers and queue records and sends them as the three
// delta events, at most one flush per debounce window, numbered on the snapshot counter.
// A flush never outruns the IPC event path: it waits for room and sends large batches in
// bounded slices. Runtime thread only.
class AgentRuntimeDeltaPublisher
{
public:
    // Runs `fire` once after `delay_ms`; empty means a single-shot timer on the context.
    using FlushTimer = std::function<void(int delay_ms, std::function<void()> fire)>;

    struct Dependencies
    {
        QObject *context = nullptr;
        AgentIpcEventBroadcaster broadcaster;
        AgentSnapshotPublisher *snapshot_publisher = nullptr;
        std::function<const AgentRelayState &()> relay_state;
        const AgentVaultState *vault_state = nullptr;
        int debounce_ms = 250;
        FlushTimer flush_timer = {};
        // How many more events the IPC event path takes (`LocalRpcServer::event_room`); a
        // flush waits for room instead of overflowing it. Empty means always room.
        std::function<int()> event_room = {};
        // Rows of one list per event, so a batch of thousands goes out in frames far below the
        // IPC limit; the rest follows in the next flushes.
        int max_rows_per_event = 256;
        // How soon a flush that waited for room, or left rows for later, tries again.
        int retry_ms = 25;
    };

    explicit AgentRuntimeDeltaPublisher(Dependencies dependencies);
    ~AgentRuntimeDeltaPublisher();
    AgentRuntimeDeltaPublisher(const AgentRuntimeDeltaPublisher &) = delete;
    AgentRuntimeDeltaPublisher &operator=(const AgentRuntimeDeltaPublisher &) = delete;

    void mark_vault_transfer_changed(const vault::VaultTransferSnapshot &snapshot);
    // The transfer left the agent's list: a window that holds it lets it go.
    void mark_vault_transfer_removed(const QString &transfer_id);
    void mark_relay_transfer_changed(const relay::RelayTransferSnapshot &snapshot);
    void mark_relay_queue_changed(const DesktopTransferQueueRecord &record);
    void mark_relay_queue_removed(const QString &queue_id);
    void mark_vault_queue_changed(const DesktopTransferQueueRecord &record);
    void mark_vault_queue_removed(const QString &queue_id);

private:
    struct Impl;
    std::shared_ptr<Impl> d;
};

} // namespace vorlen::desktop::agent_detail
