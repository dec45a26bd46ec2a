#pragma once

#include "desktop_client/relay/relay_types.h"
#include "desktop_client/transfers/desktop_transfer_queue_record.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <utility>
#include <vector>

namespace vorlen::desktop::relay {
class RelayClient;
}

// The rules of one relay scheduler pass: the stream tallies over the relay clients' snapshots
// and the admission tests of a queue record. They read the runtime through a view and change
// nothing but the pass's own counters.
namespace vorlen::desktop::agent_detail {

// What the pass rules read of the relay runtime; every reference outlives the pass.
struct RelaySchedulerView
{
    const std::vector<DesktopTransferQueueRecord> &records;
    // Child transfer id → (bundle queue id, child id).
    const QHash<QString, std::pair<QString, QString>> &bundle_child_runtimes;
    // The relay client of a direction as it is when asked, or null: a launch in the pass may
    // create the client or build it anew.
    std::function<const relay::RelayClient *(relay::RelayTransferDirection direction)> client;
    // The runtime's own lookups of a queue id.
    std::function<QString(const QString &transfer_id)> queue_id_for_transfer;
    std::function<QString(relay::RelayTransferDirection direction,
        const QString &server_transfer_id)>
        queue_id_for_server_resume;
};

// The record's workspace id, or "private" when it is blank.
[[nodiscard]] QString relay_stream_workspace_key(const DesktopTransferQueueRecord &record);

// A relay send that may still be started or reconnected: not finished, not paused by the user
// and not kept for history only.
[[nodiscard]] bool relay_send_reconnect_record_is_eligible(
    const DesktopTransferQueueRecord &record);

// True when a finished transfer's record still reads as queued, running or retrying (and is
// not paused by the user): the runtime then arms its follow-up pass so the record is reduced.
[[nodiscard]] bool relay_terminal_snapshot_awaits_reduction(
    const RelaySchedulerView &view, const relay::RelayTransferSnapshot &snapshot);

class RelaySchedulerPass
{
public:
    RelaySchedulerPass(RelaySchedulerView view, int stream_ceiling);

    // Counters of this pass.
    int stream_ceiling = 10;
    int active_send_streams = 0;
    QHash<QString, int> workspace_send_streams; // by stream workspace key
    // Single-stream bundle sends that own their workspace's stream without a socket: a launch
    // asking the service first, or a bundle between two children once its recipient started.
    // Another row's start waits for them; their own goes on.
    QHash<QString, QSet<QString>> workspace_held_send_streams; // queue ids by stream workspace key
    QHash<QString, int> parent_active_children; // by policy holder queue id
    QHash<QString, int> parent_reconnecting_children;
    QHash<QString, int> reconnect_grants; // by policy holder or bundle queue id

    // Counts a send that holds a stream now.
    void tally_send_stream(const relay::RelayTransferSnapshot &snapshot);
    // Holds the workspace stream for a single-stream bundle send whose recipient started and
    // whose children are not all finished.
    void tally_bundle_send_in_progress(const DesktopTransferQueueRecord &record);
    // Looks again at a holder after its launch ended without a stream: true when it no longer
    // holds its workspace's stream. `current` is its record now, or null when it is gone.
    bool release_stale_hold(const QString &queue_id, const DesktopTransferQueueRecord *current);
    // The stream is held by a send other than the record.
    [[nodiscard]] bool workspace_stream_held_by_another(const DesktopTransferQueueRecord &record) const;
    // Counts a cloud child for its policy holder, as live or reconnecting.
    void tally_cloud_child_stream(const relay::RelayTransferSnapshot &snapshot);

    // The record itself, or the loaded cloud aggregate parent of a cloud child; null when the
    // child's parent is not loaded.
    [[nodiscard]] const DesktopTransferQueueRecord *cloud_policy_holder(
        const DesktopTransferQueueRecord &record) const;
    // 1..stream_ceiling.
    [[nodiscard]] int holder_stream_allowance(const DesktopTransferQueueRecord &record) const;
    // Whether the record is one of the single streams a workspace may run at a time.
    [[nodiscard]] bool counts_against_workspace_limit(
        const DesktopTransferQueueRecord &record) const;
    [[nodiscard]] bool stream_slot_available(
        const DesktopTransferQueueRecord &record, bool reconnect) const;

private:
    [[nodiscard]] const DesktopTransferQueueRecord *record_by_id(const QString &queue_id) const;
    [[nodiscard]] QString queue_id_for_transfer(const QString &transfer_id) const;
    [[nodiscard]] int capped_limit(qint64 limit) const;

    RelaySchedulerView view_;
};

} // namespace vorlen::desktop::agent_detail
