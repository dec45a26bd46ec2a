#pragma once

// One synchronisation pass of one sync root. The reconcile service builds the context, runs
// the pass on a thread of its own and turns the returned result into the root's status,
// conditions, safety review and queued transfers. A pass reports its failures in the result,
// never by exceptions, and every exit carries the working root.

#include "desktop_agent/vault_sync/pass/vault_sync_held_uploads.h"
#include "desktop_agent/vault_sync/pass/vault_sync_upload_receipts.h"
#include "desktop_client/state/desktop_vault_sync_condition.h"
#include "desktop_client/state/desktop_vault_sync_item.h"
#include "desktop_client/state/desktop_vault_sync_root.h"
#include "desktop_client/state/desktop_vault_sync_safety_event.h"
#include "desktop_client/transfers/desktop_upload_source.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault/vault_mutation_requests.h"
#include "desktop_client/vault/vault_mutation_result.h"
#include "desktop_client/vault/vault_sync_snapshot.h"
#include "desktop_client/vault/vault_workspace.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"
#include "vault_sync_planner/vault_sync_types.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vorlen::native {
class TransferResources;
}

namespace vorlen::desktop::vault_sync {

// One upload the engine queues for the pass.
struct VaultSyncUploadQueueSpec
{
    QString local_path;
    QString parent_object_id;
    QString relative_path;
    QString local_relative_path;
    // Of this pass's snapshot.
    QString authorization_generation;
    // The metadata generation of the vault file this upload replaces, as the snapshot had it;
    // 1 for a new file. The upload goes up only over that version.
    std::int32_t expected_metadata_generation = 1;
    // Of an upload held since an earlier pass: what its scan proved the file to be. The upload
    // is queued only while the file opened is still that one.
    std::optional<DesktopUploadSourceIdentity> expected_source_identity;
};

// One download the engine queues for the pass.
struct VaultSyncDownloadQueueSpec
{
    vault::VaultSyncItem item;
    // The queue falls back to the file name of `local_path` when this is empty.
    QString display_name;
    QString relative_path;
    QString local_relative_path;
    QString local_path;
    // A local file was set aside in the Sync Trash before this download replaces it.
    bool replaces_local_file = false;
};

using VaultSyncSnapshotCall = std::function<vault::VaultSyncSnapshotResult(
    const QString &vault_id, const QString &scope_object_id,
    std::shared_ptr<std::atomic_bool> cancel)>;
using VaultSyncCreateFolderCall = std::function<vault::VaultMutationResult(
    const QString &vault_id, const vault::VaultCreateFolderRequest &request)>;
using VaultSyncRenameObjectCall = std::function<vault::VaultMutationResult(
    const QString &vault_id, const vault::VaultRenameObjectRequest &request)>;
using VaultSyncMoveObjectCall = std::function<vault::VaultMutationResult(
    const QString &vault_id, const vault::VaultMoveObjectRequest &request)>;
using VaultSyncDeleteObjectCall = std::function<vault::VaultMutationResult(
    const QString &vault_id, const vault::VaultDeleteObjectRequest &request)>;
using VaultSyncRestoreObjectCall = std::function<vault::VaultMutationResult(
    const QString &vault_id, const vault::VaultRestoreObjectRequest &request)>;

// Everything one pass needs, copied for it: the pass never reads the engine's state. Shared
// with the engine's thread are only the cancel flag and the transfer resources.
struct VaultSyncWorkerContext
{
    // Replaces the policy the folder's volume would give.
    std::optional<LocalPathPolicy> local_path_policy_override;
    QString run_id;
    DesktopVaultSyncRoot root;
    vault::VaultWorkspace workspace;
    vault::VaultClientConfig vault_config;
    QString state_database_path;
    QString search_scope_object_id;
    // The folder a pass sets its large tables aside in, as unnamed files: the state database's,
    // the agent's own; none without a database.
    [[nodiscard]] QString aside_folder() const;
    vault::Key32 metadata_key{};
    vault::VaultIntakeKeyContext intake_key_context;
    // Normalized sync-relative paths with a vault transfer in flight; the pass leaves them be.
    QSet<QString> active_transfer_paths;
    // By normalized vault-side path: uploads that completed since the root's last pass; none
    // when null. Only the content comparison reads them, and a large first sync's pass confirms
    // tens of thousands: shared, so that the pass can let go of them once compared.
    std::shared_ptr<const VaultSyncUploadReceipts> upload_receipts;
    // Normalized path to the local fingerprint of the source its last upload was refused with.
    QHash<QString, QString> refused_upload_fingerprints;
    // Those of them held back only while the vault's 409 back-off lasts; the engine counts them.
    QSet<QString> held_upload_paths;
    // Empty: never set.
    std::shared_ptr<std::atomic_bool> cancel_flag;
    std::shared_ptr<native::TransferResources> transfer_resources;
    std::int32_t transfer_admission_limit = -1;
    std::int32_t hash_concurrency = 1;
    std::int64_t parallel_hash_min_bytes = 67108864;
    std::int64_t hash_memory_budget_bytes = 268435456;
    // What the root's last scan found; 0 when none. The scan makes its lists and tables that
    // large from the start: a folder larger than its rows (a first sync's) would grow each of
    // them while the pass holds the vault's items and the rows, and be held twice as it did.
    std::int32_t expected_local_files = 0;
    std::int32_t expected_local_dirs = 0;
    bool pause_on_empty_scan = true;
    bool restore_local_deletes = false;
    std::uint64_t context_generation = 0;
    bool remote_delete_reconcile = true;
    bool transfer_queue_empty = true;
    // Polled by the wait gate; empty means always allowed.
    std::function<bool()> background_work_allowed;

    // Injection points for tests; the engine leaves them empty.
    VaultSyncSnapshotCall sync_snapshot_override;
    VaultSyncCreateFolderCall create_folder_override;
    VaultSyncRenameObjectCall rename_object_override;
    VaultSyncMoveObjectCall move_object_override;
    VaultSyncDeleteObjectCall delete_object_override;
    VaultSyncRestoreObjectCall restore_object_override;

    std::function<bool(std::uint64_t)> context_generation_is_current;
    std::function<void(const Action &)> before_apply_action;
};

struct VaultSyncWorkerResult
{
    bool ok = false;
    bool cancelled = false;
    // The folder could not be bound or read, or the safety gate stopped the pass.
    bool paused = false;
    bool replan_requested = false;
    QString message;
    std::int32_t http_status = 0;
    QString error_code;
    QString error_category;
    bool authorization_generation_failure = false;
    DesktopVaultSyncRoot root;
    QList<VaultSyncUploadQueueSpec> upload_specs;
    QList<VaultSyncDownloadQueueSpec> download_specs;
    std::int32_t deletions = 0;
    std::int32_t local_tree_trash_ops = 0;
    std::int32_t tree_files = 0;
    std::int32_t tree_directories = 0;
    std::int32_t tree_failures = 0;
    std::int32_t remote_authoritative_preserves = 0;
    std::int32_t tombstones_written = 0;
    std::int32_t tombstones_retained = 0;
    std::int32_t tombstones_cleared = 0;
    std::int32_t subtree_tracking_rows_removed = 0;
    std::int32_t skipped = 0;
    // Of those, the local entries skipped because the vault holds their name as another's in
    // the same folder (conditions of reason "vault-name-collision"): never current while above 0.
    std::int32_t vault_name_collision_skips = 0;
    std::int32_t deferred_uploads = 0;
    std::int32_t deferred_downloads = 0;
    std::int32_t local_files = 0;
    std::int32_t local_dirs = 0;
    std::int32_t remote_items = 0;
    std::int32_t remote_deletes = 0;
    // The pass changed the vault itself (a folder made, a rename, a move, a move to Vault Trash
    // or a restore), also when it ended early afterwards.
    bool vault_changed = false;
    std::int32_t tracked_file_items = 0;
    std::int32_t metadata_unreadable = 0;
    // What of the folder waits once the plan is made, apart from what the plan took in hand
    // (the inputs of `vault_sync_root_status` of the same names).
    std::int32_t entries_waiting_for_vault = 0;
    std::int32_t local_deletions_waiting = 0;
    std::int32_t refused_uploads = 0;
    std::int32_t name_skips = 0;
    std::int32_t pending_delete_folder_entries = 0;
    // False for a pass that ended before it looked at the whole folder (recovery settled an
    // intent and asked for a pass of its own): what waits is not known yet.
    bool entries_counted = true;
    // Fingerprints of the first ten unreadable items' object ids.
    QStringList unreadable_metadata_fingerprints;
    std::vector<DesktopVaultSyncCondition> conditions;
    // Set only when the pass completes; empty after a cancel or a failure.
    QStringList watch_directories;
    std::optional<DesktopVaultSyncSafetyEvent> safety_event;
    // The uploads this pass planned beyond what it queued, for the next batches; only from a
    // pass that completed and asked for no follow-up of its own.
    std::shared_ptr<const VaultSyncHeldUploads> held_uploads;
    // How long the pass took from its start to this result.
    std::int64_t pass_elapsed_ms = 0;
};

struct VaultSyncProgressUpdate
{
    QString phase;
    QString detail;
    std::int64_t completed = 0;
    std::int64_t total = 0;
    bool indeterminate = false;
    // A content hash of the pass waits for transfer memory.
    bool waiting_for_memory = false;
};

using VaultSyncProgressCallback = std::function<void(const VaultSyncProgressUpdate &)>;

// Runs one pass on the calling thread; `progress` (may be empty) is called on it synchronously.
[[nodiscard]] VaultSyncWorkerResult run_vault_sync_worker(
    const VaultSyncWorkerContext &context, const VaultSyncProgressCallback &progress);

// The same pass, whose result goes to `deliver` before the pass's own tables are freed: over
// a large folder they take a good part of a second to give back, which need not hold the
// result up. Returns once they are freed, on the calling thread. The context is the pass's
// own: what it holds for one phase alone (the upload receipts) goes once that phase is done.
void run_vault_sync_worker(VaultSyncWorkerContext context,
    const VaultSyncProgressCallback &progress,
    const std::function<void(VaultSyncWorkerResult)> &deliver);

// What a scan reads of the regular file at the path itself (a link is not followed); none for
// anything else or when it cannot be looked at.
struct VaultSyncRegularFileStatus
{
    std::int64_t size = 0;
    std::int64_t last_modified_ms = 0;
    // The status-change time, in ns since 1970.
    std::int64_t change_stamp = 0;
};
[[nodiscard]] std::optional<VaultSyncRegularFileStatus> vault_sync_regular_file_status(const QString &path);

// The row of a problem with one item. Its id hashes the identifying fields, so the same
// problem of the same item is one row in every pass.
[[nodiscard]] DesktopVaultSyncCondition make_vault_sync_condition(const DesktopVaultSyncRoot &root,
    const vault::VaultWorkspace &workspace, const QString &severity, const QString &category,
    const QString &reason, const QString &relative_path, const QString &local_relative_path,
    const QString &local_path, const QString &display_name, const QString &message,
    const QString &queue_id, const QString &transfer_id, const QString &object_fingerprint);

// The translated sentence for a condition that its stage gave no message.
[[nodiscard]] QString vault_sync_condition_message(const QString &severity, const QString &reason);

// The review a paused pass hands the engine. For "empty-tracked-local-scan" its fingerprint
// covers the root and every tracked row's path, object id, kind and version, so the user's
// answer holds while that state stands and is asked again once it changes. No side effects.
[[nodiscard]] DesktopVaultSyncSafetyEvent build_vault_sync_safety_event(const QString &reason,
    const DesktopVaultSyncRoot &root, const vault::VaultWorkspace &workspace,
    const std::vector<DesktopVaultSyncItem> &tracked_items, int local_files, int local_dirs,
    int remote_items, int planned_remote_deletions, int tracked_file_items);

// "download_replacement:<root>:<object>" of the trimmed ids: one id per root and object in
// every pass, so preserving the same file again replaces the earlier intent.
[[nodiscard]] QString vault_sync_download_replacement_intent_id(
    const QString &sync_root_id, const QString &object_id);

} // namespace vorlen::desktop::vault_sync
