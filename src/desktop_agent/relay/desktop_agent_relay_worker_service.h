#pragma once

#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_types.h"
#include "desktop_client/transfers/desktop_transfer_queue_record.h"
#include "native_relay/cloud/cloud_checkpoint.h"

namespace vorlen::desktop {
class SqliteDesktopStateStore;
}
namespace vorlen::desktop::agent_detail {
struct AgentRelayQueueAdmissionRequest;
struct AgentRelayQueueAdmissionResult;
struct AgentRelayQueueRollbackResult;
}

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

// Static operations of the relay runtime that run on their caller's thread (the runtime
// thread or a worker) and keep no state of their own.
namespace vorlen::desktop::agent_detail {

class AgentRelayWorkerService
{
public:
    AgentRelayWorkerService() = delete;

    // Validates a new record, authorizes its Dero Zaru or registers its bundle, keeps its secret
    // and saves its row; every failure undoes what was done and gives one sentence. Blocks:
    // worker threads only.
    [[nodiscard]] static AgentRelayQueueAdmissionResult admit_queue_record(
        const AgentRelayQueueAdmissionRequest &request);
    // Undoes an admission the runtime did not take; request.record is the admitted record. What
    // it could not undo is in the result, never reported as done.
    [[nodiscard]] static AgentRelayQueueRollbackResult rollback_queue_admission(
        const AgentRelayQueueAdmissionRequest &request);

    // Stores a cloud file's newer checkpoint: its secret in the journal, then its public half
    // in the record's payload, through the calling thread's own connections.
    [[nodiscard]] static bool persist_cloud_checkpoint(const DesktopTransferQueueRecord &record,
        const native::CloudCheckpoint &checkpoint, const QString &state_database_path,
        const QString &secure_store_service, int secure_store_timeout_ms, QString *error,
        bool allow_local_http = false);

    // The record as restored at start-up: only a cloud aggregate parent keeps its transfer id,
    // a bundle takes its canonical parent id, every other record loses it.
    [[nodiscard]] static DesktopTransferQueueRecord restore_relay_startup_identity(
        DesktopTransferQueueRecord record);
    // The safe state's bundle id unless the payload names another parent; empty when unknown.
    [[nodiscard]] static QString canonical_bundle_parent_transfer_id(
        const DesktopTransferQueueRecord &record);
    [[nodiscard]] static bool refresh_bundle_parent_matches(const DesktopTransferQueueRecord &record,
        const QString &first_id, const QString &second_id);

    // History only, or a bundle that is finished, cancelled or being cancelled or cleared:
    // no more work may be started or written for it.
    [[nodiscard]] static bool bundle_work_stopped(const DesktopTransferQueueRecord &record);

    // The scheduler's send rules: a send that may still start or reconnect, and the ready
    // order with the queue id moved to its end.
    [[nodiscard]] static bool send_reconnect_record_is_eligible(const DesktopTransferQueueRecord &record);
    [[nodiscard]] static QList<QString> rotate_send_queue_order(QList<QString> order, const QString &queue_id);

    // The state a bundle parent shows, from its record and its children.
    [[nodiscard]] static relay::RelayTransferState bundle_parent_state(
        const DesktopTransferQueueRecord &record, const relay::RelayBundleSafeState &state);
    // Every child not completed is cancelled; the parent waits 5 seconds past now_seconds (the
    // caller's clock) to retry the cancel (a send) or the local clear (a receive).
    [[nodiscard]] static DesktopTransferQueueRecord prepare_bundle_cancellation(
        DesktopTransferQueueRecord record, qint64 now_seconds);
    // Pauses the parent and its unfinished children; a stopped bundle is returned unchanged.
    [[nodiscard]] static DesktopTransferQueueRecord prepare_bundle_pause(DesktopTransferQueueRecord record);
    [[nodiscard]] static std::optional<DesktopTransferQueueRecord> apply_bundle_child_transient_snapshot(
        DesktopTransferQueueRecord record, const QString &child_id,
        const relay::RelayTransferSnapshot &snapshot);
    // Paused children queued again for a resume.
    [[nodiscard]] static std::optional<DesktopTransferQueueRecord> normalize_bundle_paused_children(
        DesktopTransferQueueRecord record);
    // The failed runtime transfers (in snapshot order) of this bundle's failed or paused
    // children; child_runtimes maps a child transfer id to its (bundle queue id, child id).
    [[nodiscard]] static QList<QString> failed_bundle_runtime_ids_for_resume(
        const DesktopTransferQueueRecord &record,
        const QHash<QString, std::pair<QString, QString>> &child_runtimes,
        const std::vector<relay::RelayTransferSnapshot> &snapshots);
    // Settles the queued empty children of a send: completed when their source is still the
    // recorded empty file, failed otherwise. Nothing when no such child exists.
    [[nodiscard]] static std::optional<DesktopTransferQueueRecord> revalidate_queued_bundle_empty_sources(
        DesktopTransferQueueRecord record, const QJsonArray &sources, long long completed_at);

    // Writes a child's resume point into its bundle's stored row by compare-and-save, reading
    // the row again after a lost race (three attempts); the saved row, or nothing.
    [[nodiscard]] static std::optional<DesktopTransferQueueRecord> persist_bundle_child_resume_tuple(
        SqliteDesktopStateStore &store, const QString &queue_id, const QString &child_id,
        const relay::RelayResumeMetadata &resume, QString *error);
    // Stops at the first failed removal; blank ids are skipped.
    [[nodiscard]] static bool remove_relay_resume_records(SqliteDesktopStateStore &store,
        relay::RelayTransferDirection direction, const QList<QString> &transfer_ids, QString *error);
};

// "bundle_recipient_started" when it is a JSON boolean; true otherwise.
[[nodiscard]] bool bundle_recipient_started(const QJsonObject &payload);

// Removes a bundle receive's empty leftovers: each child's ".part", ".committed" and proof file
// in the staging folder, then the folder when nothing else is in it. True only when the folder
// is gone. A symlink, a misplaced or misnamed path, or a recorded folder ownership (whose
// clean-up is not here yet) deletes nothing.
[[nodiscard]] bool cleanup_empty_bundle_staging(const QJsonObject &local_state);
// The same leftovers of a bundle receive whatever its folder tree; with remove_created_folders
// the tree's folders that are still empty and unchanged go too (a cancelled receive). Saved
// files are never touched. True only when everything asked for is gone.
[[nodiscard]] bool cleanup_bundle_receive_staging(const QJsonObject &local_state, bool remove_created_folders);

// Whether the source is still the recorded file; the snapshot passed in is never changed.
[[nodiscard]] bool relay_source_file_matches(const relay::RelayFileSnapshot &file, bool allow_empty);

} // namespace vorlen::desktop::agent_detail
