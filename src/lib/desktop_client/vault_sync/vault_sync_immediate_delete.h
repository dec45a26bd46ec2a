#pragma once

// "Delete now": the local copies of vault items the user deleted at once go into the root's
// sync trash without waiting for a sync pass. The records, the checks that decide what a job
// may move, the run with its rollback, and the job record with its stored form. Everything
// here is a free function without state; the run and the storage checks block on the file
// system, the state database and the vault.

#include "desktop_client/state/desktop_vault_sync_item.h"
#include "desktop_client/state/desktop_vault_sync_root.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_sync_snapshot.h"
#include "desktop_client/vault_sync/vault_sync_filesystem.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vorlen::desktop::vault_sync {

// One local item to move into the sync trash.
struct VaultSyncImmediateTrashTarget
{
    QString object_id;
    QString relative_path; // vault side, below the root
    QString local_relative_path; // below the local folder
    QString object_kind; // "folder" covers the whole subtree
    // The ids whose tombstones may vouch for the deletion: the item itself first, then its
    // tracked ancestors.
    QStringList authority_object_ids;
};

struct VaultSyncImmediateTrashResolveResult
{
    std::vector<VaultSyncImmediateTrashTarget> targets;
    QStringList unmapped_object_ids;
};

using VaultSyncSnapshotProvider = std::function<vault::VaultSyncSnapshotResult(
    const QString &vault_id, const QString &scope_object_id)>;

// What one run needs; filled from a job by the runtime.
struct VaultSyncImmediateTrashContext
{
    DesktopVaultSyncRoot root;
    QString state_database_path;
    QString batch_id; // blank: the current UTC time
    QByteArray storage_device_id;
    std::optional<VaultSyncNativePathIdentity> root_identity;
    QString remote_root_object_id;
    std::shared_ptr<std::atomic_bool> cancel_flag; // null: never cancelled
    std::function<bool()> background_work_allowed; // empty: never waits
    vault::VaultClientConfig client_config;
    bool require_remote_authority = false;
    VaultSyncRenameBoundaryCallback before_rename;
    VaultSyncSnapshotProvider snapshot_provider; // set: used instead of a vault client
    std::vector<VaultSyncImmediateTrashTarget> targets;
    std::vector<DesktopVaultSyncItem> captured_tracking_items;
};

struct VaultSyncImmediateTrashTargetOutcome
{
    VaultSyncImmediateTrashTarget target;
    bool moved = false; // in the sync trash, or already gone
    bool already_absent = false;
    bool cancelled = false;
    bool retryable = false;
    QString trash_path;
    QString message;
    // A VaultSyncNoReplaceRenameStatus after a failed move; errno after a failed rollback.
    int native_error_code = 0;
    QString native_error;
    std::optional<VaultSyncNativePathIdentity> trashed_identity;
    int files = 0;
    int directories = 0;
};

struct VaultSyncImmediateTrashResult
{
    bool ok = false;
    QString message;
    std::vector<VaultSyncImmediateTrashTargetOutcome> outcomes;
    QStringList moved_local_relative_paths;
    int files = 0;
    int directories = 0;
    int failures = 0;
    bool cancelled = false;
    bool stale = false; // nothing left to do: every covered row was already gone
};

// One pending "Delete now" inside one root, and the facts that must still hold when it runs.
struct VaultSyncImmediateTrashJob
{
    DesktopVaultSyncRoot root;
    QString state_database_path; // never stored
    QString batch_id;
    QByteArray storage_device_id;
    std::optional<VaultSyncNativePathIdentity> root_identity;
    QString remote_root_object_id;
    vault::VaultClientConfig client_config; // never stored: it holds the session cookie
    bool require_remote_authority = true;
    std::int32_t retry_count = 0;
    std::int64_t not_before_epoch_ms = 0;
    QStringList requested_object_ids;
    QStringList protected_object_ids;
    std::vector<VaultSyncImmediateTrashTarget> targets;
    std::vector<DesktopVaultSyncItem> captured_tracking_items;
};

// ---- Shared helpers -------------------------------------------------------------------------

// The trimmed error, or the fallback when it is blank.
[[nodiscard]] QString vault_sync_fallback_error(const QString &error, const QString &fallback);

// ---- Storage and root binding ---------------------------------------------------------------

// The device of the folder's volume; empty when it cannot be asked.
[[nodiscard]] QByteArray vault_sync_immediate_trash_storage_device_id(const QString &path);
// Never true for an empty expectation.
[[nodiscard]] bool vault_sync_immediate_trash_storage_matches(
    const QString &path, const QByteArray &expected);
[[nodiscard]] bool vault_sync_root_is_eligible_for_immediate_trash(
    const DesktopVaultSyncRoot &root);
// Trimmed, '/' separated and cleaned, until another round changes nothing.
[[nodiscard]] QString vault_sync_immediate_trash_root_binding_path(const QString &path);
[[nodiscard]] bool vault_sync_immediate_trash_root_binding_matches(
    const DesktopVaultSyncRoot &expected, const DesktopVaultSyncRoot &current);

// ---- Coverage and targets -------------------------------------------------------------------

[[nodiscard]] DesktopVaultSyncItemCoverage vault_sync_immediate_trash_target_coverage(
    const VaultSyncImmediateTrashTarget &target);
[[nodiscard]] bool vault_sync_immediate_trash_target_covers_tracking_item(
    const VaultSyncImmediateTrashTarget &target, const DesktopVaultSyncItem &item);
// Whether an activity on that object and those paths touches the target.
[[nodiscard]] bool vault_sync_immediate_trash_target_matches_activity(
    const VaultSyncImmediateTrashTarget &target, const QString &object_id,
    const QString &relative_path, const QString &local_relative_path);
// One target per requested id that maps safely onto the root's tracking rows, shallowest
// first, none inside another's folder.
[[nodiscard]] VaultSyncImmediateTrashResolveResult resolve_vault_sync_immediate_trash_targets(
    const std::vector<DesktopVaultSyncItem> &items, const QStringList &requested_object_ids);

// ---- Remote proof ---------------------------------------------------------------------------

// The vault recorded the deletion of the target or an ancestor, none of them is alive, and
// no deletion on the chain is newer than the snapshot or of the wrong kind.
[[nodiscard]] bool vault_sync_immediate_trash_target_is_authoritative(
    const VaultSyncImmediateTrashTarget &target, const vault::VaultSyncSnapshotResult &snapshot);
// The snapshot is of the job's vault, scope and remote root, and not older than `previous`.
[[nodiscard]] bool vault_sync_immediate_trash_snapshot_matches_binding(
    const VaultSyncImmediateTrashContext &context, const vault::VaultSyncSnapshotResult &snapshot,
    const vault::VaultSyncSnapshotResult *previous, QString *error);
[[nodiscard]] QString vault_sync_immediate_trash_snapshot_error(
    const vault::VaultSyncSnapshotResult &snapshot, const QString &fallback);

// ---- The run --------------------------------------------------------------------------------

// Moves the targets into the sync trash after proving the folder, its tracking and the
// vault's deletions, drops their tracking rows, and moves them back when a later proof fails.
// Never deletes anything. Blocks until done.
[[nodiscard]] VaultSyncImmediateTrashResult run_vault_sync_immediate_trash(
    const VaultSyncImmediateTrashContext &context);
// Whether the trash entry of a moved target may go back to `destination`, its former place.
[[nodiscard]] bool vault_sync_validate_immediate_trash_rollback(
    const VaultSyncImmediateTrashContext &context,
    const VaultSyncImmediateTrashTargetOutcome &outcome, const QString &destination,
    QString *error);

// ---- The job record -------------------------------------------------------------------------

// The canonical form: trimmed ids, binding paths, sorted id lists, nested targets absorbed
// by their folder, one captured row per path. Null does nothing.
void normalize_vault_sync_immediate_trash_job(VaultSyncImmediateTrashJob *job);
[[nodiscard]] bool vault_sync_immediate_trash_same_binding(
    const VaultSyncImmediateTrashJob &a, const VaultSyncImmediateTrashJob &b);
// The stored root still matches the job, and its folder is still on the job's device with
// the job's identity.
[[nodiscard]] bool vault_sync_immediate_trash_binding_is_current(
    const VaultSyncImmediateTrashJob &job, const DesktopVaultSyncRoot &root);
// Only jobs of one binding merge; `into` keeps its place, root and batch.
void merge_vault_sync_immediate_trash_jobs(
    VaultSyncImmediateTrashJob *into, VaultSyncImmediateTrashJob other);

// The stored form holds neither the client settings nor the state database path.
[[nodiscard]] QJsonObject vault_sync_immediate_trash_job_to_safe_json(
    const VaultSyncImmediateTrashJob &job);
[[nodiscard]] std::optional<VaultSyncImmediateTrashJob>
vault_sync_immediate_trash_job_from_safe_json(const QJsonObject &object);
[[nodiscard]] QJsonArray vault_sync_immediate_trash_jobs_to_safe_json(
    const std::vector<VaultSyncImmediateTrashJob> &jobs);
// Elements that are not jobs are dropped.
[[nodiscard]] std::vector<VaultSyncImmediateTrashJob>
vault_sync_immediate_trash_jobs_from_safe_json(const QJsonArray &array);

// The settings key of an account's pending jobs (the compact text of the array above).
[[nodiscard]] QString vault_sync_immediate_trash_jobs_setting_key(const QString &account_guid);

} // namespace vorlen::desktop::vault_sync
