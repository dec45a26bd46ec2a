// "Delete now" in the engine: a deletion in the vault browser is prepared against one root, its
// tracking rows and its storage device, reserved while the root's scan and matching transfers
// stop, committed once the vault deleted the items, then persisted and run one job at a time,
// with retries, until the local copies are in the root's Sync Trash. Runtime thread only.
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_service_p.h"

#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_context_service.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault_sync/vault_sync_immediate_trash_runtime.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"
#include "native_relay/vault/vault_transfer_worker.h"

#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace vorlen::desktop::agent_detail {

using vault_sync::VaultSyncImmediateTrashJob;
using vault_sync::VaultSyncImmediateTrashResult;
using vault_sync::VaultSyncImmediateTrashRuntime;
using vault_sync::VaultSyncImmediateTrashTarget;

namespace {

// Both drains in quiesce_immediate_trash_activity pass this as the pause between two looks at
// whether the scan or the transfers have stopped.
constexpr int kDrainPollMs = 10;
// Floor for the transfer drain. A client timeout of 300 ms still gives running transfers 1000 ms
// to stop, while a timeout of 5000 ms is used as it is.
constexpr int kMinimumDrainMs = 1000;
constexpr int kBackgroundWaitMs = 25;
// finish_immediate_trash queues a failed job again while its retry_count is below this, so a job
// that keeps failing runs nine times: the first run and eight retries.
constexpr int kMaximumRetries = 8;
// Upper bound for the doubling delay in finish_immediate_trash. The eighth retry waits 1000 << 8 =
// 256000 ms, which is still under it, so the bound takes effect once kMaximumRetries is raised.
constexpr qint64 kMaximumRetryDelayMs = 300000;

// Also returned when the job's root or workspace id is blank, since activation refuses both cases
// through the same branch.
const QString kAnotherReservation = QStringLiteral("Another local Vault Sync deletion is already being prepared.");

// Workspace ids, object ids and paths go through this before they reach a log line or a
// condition's object_fingerprint, so the raw text is not written there.
QString fp(const QString &text)
{
    return diagnostic_fingerprint(text, 12);
}

// The relative paths a resume record's transfer touches inside its root.
struct ActivityPaths
{
    QString relative_path;
    QString local_relative_path;
};

// A resume record with a blank local path is taken to use the same path on both sides. With
// relative_path "Docs/a.txt" and no local path, both results are the normalized "Docs/a.txt", so
// the matcher never sees an empty local path beside a filled remote one.
ActivityPaths activity_paths(const DesktopVaultResumeRecord &resume)
{
    const QString local = resume.local_relative_path.trimmed().isEmpty() ? resume.relative_path
                                                                         : resume.local_relative_path;
    return {vault_sync::normalize_relative_path(resume.relative_path), vault_sync::normalize_relative_path(local)};
}

// One matching target is enough. A job without targets matches nothing, so it neither cancels a
// transfer nor waits for one.
bool activity_touches_job(const VaultSyncImmediateTrashJob &job, const DesktopVaultResumeRecord &resume)
{
    const ActivityPaths paths = activity_paths(resume);
    return std::any_of(job.targets.cbegin(), job.targets.cend(), [&](const VaultSyncImmediateTrashTarget &target) {
        return vault_sync::vault_sync_immediate_trash_target_matches_activity(target, resume.object_id,
                                                                              paths.relative_path,
                                                                              paths.local_relative_path);
    });
}

// Every field the stored form of a captured row keeps, compared as a restored job reads it.
bool stored_fields_match(const DesktopVaultSyncItem &captured, const DesktopVaultSyncItem &row)
{
    // Uses the same fallback as activity_paths: a row with a blank local path and a row that
    // repeats its relative path there compare as equal, so this difference in spelling does not
    // stop a match.
    const auto local = [](const DesktopVaultSyncItem &item) {
        return vault_sync::normalize_relative_path(
            item.local_relative_path.trimmed().isEmpty() ? item.relative_path : item.local_relative_path);
    };
    // Ids are compared trimmed, paths normalized and the kind without regard to case, but
    // fingerprint, size, times, versions and flags must be identical. Loosening one of those would
    // let a row that changed since the capture lend its identity fields to the old capture.
    return captured.sync_root_id.trimmed() == row.sync_root_id.trimmed()
           && vault_sync::normalize_relative_path(captured.relative_path)
                  == vault_sync::normalize_relative_path(row.relative_path)
           && local(captured) == local(row) && captured.object_id.trimmed() == row.object_id.trimmed()
           && captured.parent_object_id.trimmed() == row.parent_object_id.trimmed()
           && captured.object_kind.trimmed().toLower() == row.object_kind.trimmed().toLower()
           && captured.local_fingerprint == row.local_fingerprint && captured.local_size == row.local_size
           && captured.local_last_modified_ms == row.local_last_modified_ms && captured.updated_at == row.updated_at
           && captured.object_version == row.object_version
           && captured.metadata_generation == row.metadata_generation && captured.deleted == row.deleted
           && captured.conflict == row.conflict;
}

// The stored form leaves out a row's native identity, missing-since time and change time, which
// the run's proof compares too: a row the store still holds unchanged gets them back from it.
void restore_unstored_tracking_fields(VaultSyncImmediateTrashJob *job, const std::vector<DesktopVaultSyncItem> &rows)
{
    // Changes the captured rows in place. For each of them the first matching stored row supplies
    // the three fields.
    for (DesktopVaultSyncItem &captured : job->captured_tracking_items) {
        const auto row = std::find_if(rows.cbegin(), rows.cend(), [&](const DesktopVaultSyncItem &candidate) {
            return stored_fields_match(captured, candidate);
        });
        // The row changed or disappeared while the job was stored. The captured copy keeps its
        // parsed values, so the three fields are not filled from a row that describes something
        // else.
        if (row == rows.cend())
            continue;
        captured.local_native_identity = row->local_native_identity;
        captured.local_missing_since_ms = row->local_missing_since_ms;
        captured.local_change_stamp = row->local_change_stamp;
    }
}

} // namespace

// ---- Reservations and what other parts of the engine see ------------------------------------

VaultSyncImmediateTrashRuntime *AgentVaultSyncEngineService::Impl::immediate_trash_runtime() const
{
    // resources() is used only once a runtime exists, here and in the two affects checks below.
    // The returned pointer is borrowed from the unique_ptr in the slot and can be null, so callers
    // test it before use.
    if (!runtime)
        return nullptr;
    std::unique_ptr<VaultSyncImmediateTrashRuntime> *slot = resources().immediate_trash_runtime;
    return slot ? slot->get() : nullptr;
}

// A root counts as affected from activation until its job leaves the queue. The reserved set
// covers the time up to commit and the runtime's jobs cover the time after it, so both have to be
// asked.
bool AgentVaultSyncEngineService::Impl::immediate_trash_affects_root(const QString &sync_root_id) const
{
    const QString id = sync_root_id.trimmed();
    // A blank id belongs to no root, so the answer is false without a lookup.
    if (id.isEmpty() || !runtime)
        return false;
    if (resources().reserved_root_ids->contains(id))
        return true;
    const VaultSyncImmediateTrashRuntime *jobs = immediate_trash_runtime();
    return jobs && jobs->affectsRoot(id);
}

bool AgentVaultSyncEngineService::Impl::immediate_trash_affects_workspace(const QString &workspace_id) const
{
    const QString id = workspace_id.trimmed();
    if (id.isEmpty() || !runtime)
        return false;
    // Activation inserts the workspace id together with the root id, and each release path removes
    // both, so this check and the root check agree about a reservation.
    if (resources().reserved_workspace_ids->contains(id))
        return true;
    const VaultSyncImmediateTrashRuntime *jobs = immediate_trash_runtime();
    return jobs && jobs->affectsWorkspace(id);
}

bool AgentVaultSyncEngineService::Impl::immediate_trash_intersects_restore(const QString &workspace_id,
                                                                           const QList<QString> &object_ids) const
{
    // Asks the job queue alone, not the reservation sets. Without a runtime there are no jobs and
    // the answer is false.
    const VaultSyncImmediateTrashRuntime *jobs = immediate_trash_runtime();
    return jobs && jobs->intersectsRestore(workspace_id, QStringList(object_ids));
}

// Records a warning on the root for the user to see. Callers pass empty paths and an empty object
// id when the problem concerns the whole root, and the path, name and fingerprint fields then stay
// empty as well.
void AgentVaultSyncEngineService::Impl::save_immediate_trash_warning(const DesktopVaultSyncRoot &root,
                                                                     const QString &reason, const QString &message,
                                                                     const QString &relative_path,
                                                                     const QString &local_relative_path,
                                                                     const QString &object_id)
{
    // With the store closed the warning is dropped without a trace. Callers do not learn of it and
    // carry on with their own failure handling.
    if (!state_store_open())
        return;
    DesktopVaultSyncCondition condition;
    condition.sync_root_id = root.sync_root_id.trimmed();
    condition.workspace_id = root.workspace_id.trimmed();
    condition.vault_id = root.vault_id.trimmed();
    condition.severity = QStringLiteral("warning");
    condition.category = QStringLiteral("local-filesystem");
    condition.reason = reason;
    condition.relative_path = vault_sync::normalize_relative_path(relative_path);
    condition.local_relative_path = vault_sync::normalize_relative_path(local_relative_path);
    // The absolute path is built only when there is a local relative path: root "/home/u/Vault"
    // with "Docs/a.txt" gives "/home/u/Vault/Docs/a.txt". Without this test a root-wide warning
    // would carry the root folder as if it were the failing item.
    condition.local_path = condition.local_relative_path.isEmpty()
                               ? QString()
                               : QDir::cleanPath(root.local_path + QLatin1Char('/') + condition.local_relative_path);
    condition.display_name = vault_sync::file_name(
        condition.local_relative_path.isEmpty() ? condition.relative_path : condition.local_relative_path);
    condition.message = message;
    condition.object_fingerprint = object_id.trimmed().isEmpty() ? QString() : fp(object_id.trimmed());
    condition.created_at = now_seconds();
    condition.updated_at = condition.created_at;
    condition.resolved_at = 0;
    // Computed after the other fields are filled because the id is derived from the condition
    // itself. A condition that yields a blank id is not saved.
    condition.condition_id = desktop_vault_sync_condition_id(condition);
    if (condition.condition_id.trimmed().isEmpty())
        return;
    QString error;
    // A failed save is logged and not reported to the caller, so a lost warning never changes how
    // the deletion goes on.
    if (!dependencies.state_store->save_vault_sync_condition(condition, &error))
        VF_LOG_WARNING("desktop_agent vault_sync immediate_trash_condition_save_failed "
                       "sync_root_fp={} error={}",
            diagnostic_fingerprint(condition.sync_root_id), error.trimmed());
}

// Builds a job without reserving or stopping anything. There are three outcomes: applies is false
// when no local work belongs to the deletion, prepared is false with a message when local work
// exists but cannot be bound, and otherwise job is filled for
// activate_immediate_trash_reservation. Apart from the result, saved warnings are all it leaves
// behind.
AgentVaultSyncImmediateTrashPreparation
AgentVaultSyncEngineService::Impl::prepare_immediate_trash(const QString &requested_workspace_id,
                                                           const QList<QString> &object_ids)
{
    AgentVaultSyncImmediateTrashPreparation result;
    const QString workspace_id = requested_workspace_id.trimmed();
    if (!state_store_open() || !immediate_trash_runtime() || workspace_id.isEmpty() || object_ids.isEmpty())
        return result;
    SqliteDesktopStateStore &store = *dependencies.state_store;
    QString error;
    const std::optional<DesktopVaultSyncRoot> loaded = store.vault_sync_root_for_workspace(workspace_id, &error);
    if (!loaded) {
        // An empty result has two meanings, and the error text tells them apart. No error means
        // the workspace has no sync root, so the deletion has no local side. An error means the
        // root may exist but could not be read, which has to be reported.
        if (error.trimmed().isEmpty())
            return result;
        VF_LOG_WARNING("desktop_agent vault_sync immediate_trash_root_load_failed workspace_fp={} error={}",
                       fp(workspace_id), error.trimmed());
        // No warning is saved here, unlike in the later failures, because a condition needs the
        // root that failed to load.
        result.applies = true;
        result.prepared = false;
        result.message = QStringLiteral("Could not read the Vault Sync root before deletion.");
        return result;
    }
    const DesktopVaultSyncRoot root = *loaded;
    if (!vault_sync::vault_sync_root_is_eligible_for_immediate_trash(root))
        return result;
    result.applies = true;
    // Saves a root-wide warning with one text and returns another to the caller. Because applies
    // is already true, the caller can tell this refusal from a deletion that has no local side.
    const auto fail = [&](const QString &reason, const QString &condition_message, const QString &returned) {
        save_immediate_trash_warning(root, reason, condition_message, {}, {}, {});
        result.prepared = false;
        result.message = returned;
        return result;
    };

    // The device and the folder identity are captured before the tracking rows are read and
    // compared again after the targets are resolved. A folder swapped or a volume remounted in
    // between is then noticed instead of being paired with rows that describe the old one.
    const QByteArray device = vault_sync::vault_sync_immediate_trash_storage_device_id(root.local_path);
    if (device.isEmpty())
        return fail(QStringLiteral("immediate-trash-storage-unavailable"),
                    QStringLiteral("Could not bind local deletion to the current storage device. No local item "
                                   "was moved."),
                    QStringLiteral("Could not verify the storage device for the local Vault Sync folder."));
    const std::optional<vault_sync::VaultSyncNativePathIdentity> identity =
        vault_sync::vault_sync_native_path_identity(root.local_path);
    if (!identity)
        return fail(QStringLiteral("immediate-trash-root-identity-unavailable"),
                    QStringLiteral("Could not bind local deletion to the current sync folder. No local item was "
                                   "moved."),
                    QStringLiteral("Could not verify the local Vault Sync folder before deletion."));
    error.clear();
    const std::vector<DesktopVaultSyncItem> items = store.vault_sync_items(root.sync_root_id, &error);
    // An empty list is a valid answer for a root without tracked items, so failure is recognised
    // by the error text and not by the list's size.
    if (!error.trimmed().isEmpty()) {
        VF_LOG_WARNING(
            "desktop_agent vault_sync immediate_trash_state_load_failed sync_root_fp={} error={}",
            diagnostic_fingerprint(root.sync_root_id), error.trimmed());
        return fail(QStringLiteral("immediate-trash-state-unavailable"),
                    QStringLiteral("Could not read local Vault Sync tracking state."),
                    QStringLiteral("Could not read local Vault Sync tracking state before deletion."));
    }
    const vault::VaultWorkspace *workspace =
        dependencies.workspace_context ? dependencies.workspace_context->workspace_by_id(root.workspace_id) : nullptr;
    // The workspace must still belong to the vault the root was set up for. Otherwise the object
    // ids of the request and the ids in the tracking rows could come from different vaults.
    if (!workspace || workspace->vault_id.trimmed() != root.vault_id.trimmed())
        return fail(QStringLiteral("immediate-trash-workspace-unavailable"),
                    QStringLiteral("Could not verify the matching Vault workspace before local deletion."),
                    QStringLiteral("Could not verify the matching Vault workspace before deletion."));
    const QString remote_root = dependencies.workspace_context->active_root_object_id(*workspace).trimmed();
    const QString scope = root.scope_object_id.trimmed();
    // A blank scope accepts whatever root object is active. A set scope must equal it: scope "A"
    // with active root "B" is refused, because the local folder mirrors another remote tree.
    if (remote_root.isEmpty() || (!scope.isEmpty() && remote_root != scope))
        return fail(QStringLiteral("immediate-trash-remote-root-unavailable"),
                    QStringLiteral("Could not bind local deletion to the matching remote sync root."),
                    QStringLiteral("Could not verify the matching remote Vault Sync root before deletion."));

    const vault_sync::VaultSyncImmediateTrashResolveResult resolved =
        vault_sync::resolve_vault_sync_immediate_trash_targets(items, QStringList(object_ids));

    VaultSyncImmediateTrashJob job;
    job.root = root;
    job.state_database_path = state_database_path();
    // UTC keeps the text independent of time zone and clock changes. The resolution is one second,
    // so two jobs prepared within the same second get the same batch id.
    job.batch_id = QDateTime::fromMSecsSinceEpoch(now_ms(), Qt::UTC).toString(QStringLiteral("yyyyMMdd-hhmmss"));
    job.storage_device_id = device;
    job.root_identity = identity;
    job.remote_root_object_id = remote_root;
    // The configuration is copied into the job now. Commit may still replace its session cookie
    // and bind the session before the job is queued.
    if (dependencies.vault_config_for_workspace)
        job.client_config = dependencies.vault_config_for_workspace(*workspace);
    job.require_remote_authority = true;
    job.requested_object_ids = QStringList(object_ids);
    // Starts with the requested ids and grows below by the object id of each tracking row a target
    // covers, so items inside a deleted folder are included too.
    job.protected_object_ids = QStringList(object_ids);
    job.targets = resolved.targets;

    // Gathers the authority ids of all targets in one set, so the loop over the rows needs a
    // single lookup for rows that no target covers.
    QSet<QString> authority;
    for (const VaultSyncImmediateTrashTarget &target : job.targets) {
        for (const QString &id : target.authority_object_ids) {
            if (!id.trimmed().isEmpty())
                authority.insert(id.trimmed());
        }
    }
    for (const DesktopVaultSyncItem &item : items) {
        const QString object_id = item.object_id.trimmed();
        const bool covered = std::any_of(job.targets.cbegin(), job.targets.cend(), [&](const auto &target) {
            return vault_sync::vault_sync_immediate_trash_target_covers_tracking_item(target, item);
        });
        // A covered row is part of what will be moved, so it is captured and its object id is
        // protected.
        if (covered) {
            job.captured_tracking_items.push_back(item);
            if (!object_id.isEmpty())
                job.protected_object_ids.append(object_id);
        } else if (!object_id.isEmpty() && authority.contains(object_id)) {
            // This row lies outside the targets but carries one of their authority ids. It is
            // captured so that validation notices a change to it, yet it is not protected, and
            // quiesce_immediate_trash_activity leaves it out of the covered list.
            job.captured_tracking_items.push_back(item);
        }
    }

    // Second half of the binding check begun above. It runs after the last use of the rows, so the
    // whole of the preparation lies between the two readings of the folder.
    if (!vault_sync::vault_sync_immediate_trash_storage_matches(root.local_path, device)
        || !vault_sync::vault_sync_native_path_identity_matches(root.local_path, identity))
        return fail(QStringLiteral("immediate-trash-root-binding-changed"),
                    QStringLiteral("The local sync folder or storage device changed while deletion was queued. No "
                                   "local item was moved."),
                    QStringLiteral("The local Vault Sync folder changed before deletion could start."));

    // Every unmapped object gets its own warning, even though one of them is enough to refuse the
    // whole request below.
    for (const QString &id : resolved.unmapped_object_ids)
        save_immediate_trash_warning(root, QStringLiteral("immediate-trash-local-unmapped"),
                                     QStringLiteral("The local Vault item could not be mapped immediately. Normal "
                                                    "Vault Sync will retry it."),
                                     {}, {}, id);
    // The resolver neither found a target nor reported a problem, so there is nothing local to do
    // and applies is taken back.
    if (job.targets.empty() && resolved.unmapped_object_ids.isEmpty()) {
        result.applies = false;
        return result;
    }
    // All or nothing: with three requested ids of which one is unmapped, one warning is saved and
    // no job is returned, not even for the two that were mapped.
    if (!resolved.unmapped_object_ids.isEmpty()) {
        result.prepared = false;
        result.message = QStringLiteral("A selected local Vault Sync item could not be mapped safely.");
        return result;
    }
    result.job = std::move(job);
    return result;
}

bool AgentVaultSyncEngineService::Impl::activate_immediate_trash_reservation(const VaultSyncImmediateTrashJob &job,
                                                                             QString *error)
{
    if (error)
        error->clear();
    const QString root_id = job.root.sync_root_id.trimmed();
    const QString workspace_id = job.root.workspace_id.trimmed();
    const AgentVaultSyncRuntime::Resources r = resources();
    // Root and workspace are checked separately, and either one being reserved is enough to
    // refuse. A refusal here changes nothing, so the reservation that is already held stays
    // intact.
    if (root_id.isEmpty() || workspace_id.isEmpty() || r.reserved_root_ids->contains(root_id)
        || r.reserved_workspace_ids->contains(workspace_id)) {
        if (error)
            *error = kAnotherReservation;
        return false;
    }
    // Reserved before the drains start, so the affects checks already answer true while they run.
    // Reserving afterwards would leave time for new work on the root to begin between the drain
    // and the reservation.
    r.reserved_root_ids->insert(root_id);
    r.reserved_workspace_ids->insert(workspace_id);
    QString reason;
    if (quiesce_immediate_trash_activity(job, &reason))
        return true;
    // The sets may have been cleared by a Vault reset while the drains ran.
    const AgentVaultSyncRuntime::Resources after = resources();
    // A failed activation releases its own reservation, so the caller has nothing to abandon.
    after.reserved_root_ids->remove(root_id);
    after.reserved_workspace_ids->remove(workspace_id);
    // The drains may already have cancelled a scan or some transfers, so the root is planned again
    // to pick that work up.
    schedule_replan(root_id);
    if (error)
        *error = reason.trimmed().isEmpty() ? QStringLiteral("Could not safely stop active Vault Sync work.")
                                            : reason.trimmed();
    return false;
}

void AgentVaultSyncEngineService::Impl::abandon_immediate_trash_reservation(const VaultSyncImmediateTrashJob &job)
{
    const QString root_id = job.root.sync_root_id.trimmed();
    const AgentVaultSyncRuntime::Resources r = resources();
    // Does nothing unless the root is still reserved. A second call, or a call after commit or a
    // reset, therefore triggers no needless replanning.
    if (root_id.isEmpty() || !r.reserved_root_ids->contains(root_id))
        return;
    // Activation stopped the root's scan and matching transfers, and no job will follow now, so
    // normal sync has to plan the root again.
    schedule_replan(root_id);
    r.reserved_root_ids->remove(root_id);
    r.reserved_workspace_ids->remove(job.root.workspace_id.trimmed());
}

void AgentVaultSyncEngineService::Impl::commit_immediate_trash_reservation(VaultSyncImmediateTrashJob job,
                                                                           const QString &session_cookie,
                                                                           const QString &account_guid)
{
    const QString root_id = job.root.sync_root_id.trimmed();
    const QString workspace_id = job.root.workspace_id.trimmed();
    const AgentVaultSyncRuntime::Resources r = resources();
    // The job is queued only under a live reservation. If a reset cleared the sets in the
    // meantime, what the drains established no longer holds and the job is dropped.
    if (root_id.isEmpty() || !r.reserved_root_ids->contains(root_id))
        return;
    // The deletion's own client answers with the cookie it ended on; a blank one keeps the
    // cookie the job was prepared with.
    if (!session_cookie.trimmed().isEmpty())
        job.client_config.session_cookie = session_cookie;
    // Runs after the cookie has been replaced, so the binding sees the configuration the job will
    // really use.
    if (dependencies.bind_vault_sync_session)
        dependencies.bind_vault_sync_session(&job.client_config, account_guid);
    // Queued before the reservation is lifted, so at no moment do both the sets and the queue
    // disown the root. Reversing the order would open a gap in which a scan could start on it.
    enqueue_immediate_trash(std::move(job));
    r.reserved_root_ids->remove(root_id);
    r.reserved_workspace_ids->remove(workspace_id);
}

// ---- Quiesce and enqueue --------------------------------------------------------------------

bool AgentVaultSyncEngineService::Impl::quiesce_immediate_trash_activity(const VaultSyncImmediateTrashJob &job,
                                                                         QString *error)
{
    // Each failure goes through this, so the error is set whenever the function returns false. The
    // reservation itself is left for activate_immediate_trash_reservation to release.
    const auto failed = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    const QString root_id = job.root.sync_root_id.trimmed();
    const int limit_ms = std::max(job.client_config.timeout_ms, kMinimumDrainMs);
    // The drain callbacks hold the engine weakly and lock it on every call. An engine that goes
    // away while a drain runs then reads as having no activity, which ends the wait, instead of
    // being kept alive by its own callbacks.
    const std::weak_ptr<Impl> weak = weak_self;
    const auto pass_of_root_runs = [weak, root_id] {
        const std::shared_ptr<Impl> self = weak.lock();
        if (!self)
            return false;
        const AgentVaultSyncState &s = self->sync_state();
        // Only a pass over this root counts. A scan of another root is neither cancelled nor
        // waited for.
        return s.pass_running && s.pass_root_id.trimmed() == root_id;
    };
    // The scan is stopped before the transfers, since a running pass could still start transfers
    // that the second drain would then have to chase. A limit of zero or less is raised to 1 ms.
    const bool scan_stopped = vault_sync::drain_vault_sync_immediate_trash_activity(
        [weak, pass_of_root_runs] {
            const std::shared_ptr<Impl> self = weak.lock();
            if (self && pass_of_root_runs() && self->sync_state().pass_cancel)
                self->sync_state().pass_cancel->store(true);
        },
        pass_of_root_runs, std::max(immediate_trash_scan_stop_limit_ms, 1), kDrainPollMs);
    if (!scan_stopped)
        return failed(QStringLiteral("An active Vault Sync scan did not stop before deletion."));
    // The first callback cancels and the second reports whether a matching worker is still
    // registered. Both use the same batch and path test, so the wait concerns workers that were
    // told to stop.
    const bool transfers_stopped = vault_sync::drain_vault_sync_immediate_trash_activity(
        [weak, job] {
            if (const std::shared_ptr<Impl> self = weak.lock())
                self->cancel_immediate_trash_activity(job);
        },
        [weak, job] {
            const std::shared_ptr<Impl> self = weak.lock();
            return self && self->immediate_trash_worker_active(job);
        },
        limit_ms, kDrainPollMs);
    if (!transfers_stopped)
        return failed(QStringLiteral("An active Vault Sync transfer did not stop before deletion."));
    // From here on everything learned during preparation is checked again, because the store, the
    // root, the rows or the workspace may have changed while the drains waited.
    if (!state_store_open())
        return failed(QStringLiteral("The Vault Sync folder changed while active transfers were stopping."));

    SqliteDesktopStateStore &store = *dependencies.state_store;
    QString store_error;
    const std::optional<DesktopVaultSyncRoot> stored = store.vault_sync_root(root_id, &store_error);
    // A root that is missing without a store error counts as changed, so the general message is
    // returned, while a real store error is passed on as its own text.
    if (!stored || !vault_sync::vault_sync_immediate_trash_binding_is_current(job, *stored))
        return failed(store_error.trimmed().isEmpty()
                          ? QStringLiteral("The Vault Sync folder changed while active transfers were stopping.")
                          : store_error.trimmed());
    // Coverage describes the area each target claims and the covered list holds the captured rows
    // inside it. Given both, the store can also notice a row that appeared inside a target after
    // the capture.
    std::vector<DesktopVaultSyncItemCoverage> coverage;
    coverage.reserve(job.targets.size());
    for (const VaultSyncImmediateTrashTarget &target : job.targets)
        coverage.push_back(vault_sync::vault_sync_immediate_trash_target_coverage(target));
    std::vector<DesktopVaultSyncItem> covered;
    for (const DesktopVaultSyncItem &item : job.captured_tracking_items) {
        if (std::any_of(job.targets.cbegin(), job.targets.cend(), [&](const VaultSyncImmediateTrashTarget &target) {
                return vault_sync::vault_sync_immediate_trash_target_covers_tracking_item(target, item);
            }))
            covered.push_back(item);
    }
    bool tracking_current = false;
    QString validation_error;
    // There are two ways to fail: the check could not run, or it ran and found a difference. Both
    // stop the deletion, and the fallback text is used when the store gave no error.
    if (!store.validate_vault_sync_tracking_state_and_coverage(job.root, job.captured_tracking_items, covered,
                                                               coverage, &tracking_current, &validation_error)
        || !tracking_current)
        return failed(validation_error.trimmed().isEmpty()
                          ? QStringLiteral("Vault Sync tracking changed while active transfers were stopping.")
                          : validation_error.trimmed());
    const vault::VaultWorkspace *workspace =
        dependencies.workspace_context ? dependencies.workspace_context->workspace_by_id(job.root.workspace_id)
                                       : nullptr;
    // The job is tied to the remote root it was prepared against. If the workspace now shows
    // another one, the vault deletion and the local rows would no longer concern the same tree.
    if (!workspace || workspace->vault_id != job.root.vault_id
        || dependencies.workspace_context->active_root_object_id(*workspace).trimmed()
               != job.remote_root_object_id.trimmed())
        return failed(QStringLiteral("The remote Vault Sync root changed while active transfers were stopping."));
    if (error)
        error->clear();
    return true;
}

void AgentVaultSyncEngineService::Impl::enqueue_immediate_trash(VaultSyncImmediateTrashJob job)
{
    VaultSyncImmediateTrashRuntime *jobs = immediate_trash_runtime();
    const QString root_id = job.root.sync_root_id.trimmed();
    // The queue is given a copy, since the job is still read below for its root, status text and
    // log counts. If it is refused, the vault deletion has already happened, so a warning is saved
    // and normal sync is asked to deal with the root.
    if (!jobs || !jobs->enqueue(job)) {
        save_immediate_trash_warning(job.root, QStringLiteral("immediate-trash-binding-unavailable"),
                                     QStringLiteral("Could not preserve a safe local deletion binding. Normal Vault "
                                                    "Sync will retry it."),
                                     {}, {}, {});
        schedule_replan(root_id);
        return;
    }
    (void)persist_immediate_trash_jobs();
    refresh_immediate_trash_runtime_state();
    // Placed after the queue has been persisted, so a test that stops here can check that the job
    // comes back through restore_immediate_trash_jobs.
    agent_test_crash_point("vault_sync.immediate_trash.queued");
    // The status text and conditions describe the selected workspace. A job for another one is
    // queued without touching them.
    if (job.root.workspace_id.trimmed() == vault_state().selected_workspace_id.trimmed()) {
        sync_state().status_text = job.root.paused
                                       ? QStringLiteral("Local deletion is queued. Vault Sync remains paused")
                                       : QStringLiteral("Local deletion queued for Sync Trash");
        refresh_conditions_for_root(root_id, false);
    }
    // The first run is left to the timer, so the caller returns without waiting for any file to be
    // moved.
    restart_immediate_trash_timer(runtime->configuration().immediate_trash_interval_ms);
    VF_LOG_INFO("desktop_agent vault_sync immediate_trash_queued sync_root_fp={} pending_jobs={} "
                "targets={} "
                "protected_objects={}",
        diagnostic_fingerprint(root_id), jobs->pendingCount(), job.targets.size(),
        job.protected_object_ids.size());
    broadcast_now();
}

// ---- The queue: persistence, restore, processing and completion -----------------------------

QString AgentVaultSyncEngineService::Impl::immediate_trash_jobs_setting_key() const
{
    const QString account = dependencies.active_account_guid ? dependencies.active_account_guid().trimmed()
                                                             : QString();
    // The key is separate for each account, so one account's queue is never restored under
    // another. Without an account the key is blank, and persisting and restoring both do nothing.
    return account.isEmpty() ? QString() : vault_sync::vault_sync_immediate_trash_jobs_setting_key(account);
}

bool AgentVaultSyncEngineService::Impl::persist_immediate_trash_jobs()
{
    const VaultSyncImmediateTrashRuntime *jobs = immediate_trash_runtime();
    const QString key = immediate_trash_jobs_setting_key();
    if (!state_store_open() || !jobs || key.isEmpty())
        return false;
    // Writes the whole queue each time instead of a single change, so callers invoke it after
    // every enqueue, drop or finished run. An empty queue removes the setting, which leaves
    // nothing to restore.
    const std::vector<VaultSyncImmediateTrashJob> all = jobs->jobs();
    QString error;
    const bool ok =
        all.empty()
            ? dependencies.state_store->remove_setting(key, &error)
            : dependencies.state_store->set_setting(
                  key,
                  QString::fromUtf8(QJsonDocument(vault_sync::vault_sync_immediate_trash_jobs_to_safe_json(all))
                                        .toJson(QJsonDocument::Compact)),
                  &error);
    if (!ok)
        VF_LOG_WARNING("desktop_agent vault_sync immediate_trash_persist_failed error={}", error.trimmed());
    return ok;
}

// Copies the queue's view into the sync state. It has to be called after every change to the
// queue, or the state keeps showing a finished job's root as busy. Without a runtime all fields
// are cleared.
void AgentVaultSyncEngineService::Impl::refresh_immediate_trash_runtime_state()
{
    AgentVaultSyncState &s = sync_state();
    const VaultSyncImmediateTrashRuntime *jobs = immediate_trash_runtime();
    s.immediate_trash_running = jobs && jobs->busy();
    s.immediate_trash_root_ids = jobs ? jobs->affectedRootIds() : QSet<QString>();
    s.immediate_trash_workspace_ids = jobs ? jobs->affectedWorkspaceIds() : QSet<QString>();
    const VaultSyncImmediateTrashJob *front = jobs ? jobs->frontJob() : nullptr;
    s.immediate_trash_root_id = front ? front->root.sync_root_id : QString();
    s.immediate_trash_workspace_id = front ? front->root.workspace_id : QString();
}

void AgentVaultSyncEngineService::Impl::restart_immediate_trash_timer(qint64 delay_ms)
{
    QTimer *timer = resources().immediate_trash_timer;
    timer->stop();
    // QTimer takes an int, so the 64-bit delay is clamped first: -5 becomes 0, and anything above
    // the int maximum becomes that maximum instead of wrapping to a negative interval.
    timer->setInterval(static_cast<int>(std::clamp<qint64>(delay_ms, 0, std::numeric_limits<int>::max())));
    timer->start();
}

void AgentVaultSyncEngineService::Impl::restore_immediate_trash_jobs()
{
    VaultSyncImmediateTrashRuntime *jobs = immediate_trash_runtime();
    const QString key = immediate_trash_jobs_setting_key();
    // Restores into an idle queue only. With jobs already present, the stored list could queue the
    // same deletion twice.
    if (!state_store_open() || !jobs || jobs->busy() || key.isEmpty())
        return;
    SqliteDesktopStateStore &store = *dependencies.state_store;
    const std::optional<QString> text = store.setting(key);
    if (!text || text->trimmed().isEmpty())
        return;
    QJsonParseError parse;
    const QJsonDocument document = QJsonDocument::fromJson(text->toUtf8(), &parse);
    // Text that cannot be parsed is removed as well as reported, since it would fail in the same
    // way at every later restore.
    if (parse.error != QJsonParseError::NoError || !document.isArray()) {
        VF_LOG_WARNING("desktop_agent vault_sync immediate_trash_restore_invalid error={}",
                       parse.error != QJsonParseError::NoError ? parse.errorString()
                                                               : QStringLiteral("not an array"));
        QString error;
        if (!store.remove_setting(key, &error))
            VF_LOG_WARNING("desktop_agent vault_sync immediate_trash_persist_failed error={}", error.trimmed());
        return;
    }
    const QString account = dependencies.active_account_guid ? dependencies.active_account_guid().trimmed()
                                                             : QString();
    for (VaultSyncImmediateTrashJob job : vault_sync::vault_sync_immediate_trash_jobs_from_safe_json(document.array())) {
        QString error;
        const std::optional<DesktopVaultSyncRoot> stored = store.vault_sync_root(job.root.sync_root_id, &error);
        const vault::VaultWorkspace *workspace =
            dependencies.workspace_context ? dependencies.workspace_context->workspace_by_id(job.root.workspace_id)
                                           : nullptr;
        // A stored job may be much older than the folder it names, so root row, folder identity,
        // storage device, vault and remote root must all still match. A folder recreated at the
        // same path fails the identity comparison even though its path is equal.
        const bool current =
            stored && workspace && workspace->vault_id == job.root.vault_id
            && vault_sync::vault_sync_immediate_trash_root_binding_matches(job.root, *stored)
            && vault_sync::vault_sync_native_path_identity_matches(stored->local_path, job.root_identity)
            && vault_sync::vault_sync_immediate_trash_storage_device_id(stored->local_path) == job.storage_device_id
            && dependencies.workspace_context->active_root_object_id(*workspace).trimmed()
                   == job.remote_root_object_id.trimmed();
        if (!current) {
            VF_LOG_WARNING(
                "desktop_agent vault_sync immediate_trash_restore_stale sync_root_fp={} error={}",
                diagnostic_fingerprint(job.root.sync_root_id), error.trimmed());
            // The skipped job is not queued, and the persist after the loop writes only what was
            // queued, so it also disappears from the setting.
            continue;
        }
        // The current row replaces the stored copy, so later code sees the present paused flag and
        // other settings. This has to come after the binding comparison, which needs the old
        // values.
        job.root = *stored;
        job.state_database_path = state_database_path();
        restore_unstored_tracking_fields(&job, store.vault_sync_items(job.root.sync_root_id));
        // The client configuration and session are rebuilt for the current account instead of
        // being taken from the stored job. Without a provider the job gets a default
        // configuration.
        job.client_config = dependencies.vault_config_for_workspace ? dependencies.vault_config_for_workspace(*workspace)
                                                                    : vault::VaultClientConfig();
        if (dependencies.bind_vault_sync_session)
            dependencies.bind_vault_sync_session(&job.client_config, account);
        if (!jobs->enqueue(job))
            VF_LOG_WARNING(
                "desktop_agent vault_sync immediate_trash_restore_stale sync_root_fp={} error={}",
                diagnostic_fingerprint(job.root.sync_root_id),
                QStringLiteral("incomplete binding"));
    }
    (void)persist_immediate_trash_jobs();
    refresh_immediate_trash_runtime_state();
    // Jobs that survived are handled on the next timer event, where a retry's not_before_epoch_ms
    // is still respected.
    if (jobs->busy())
        restart_immediate_trash_timer(0);
}

// One timer step: it starts at most one job. Each early return either sets the timer again or
// leaves a case that needs none, namely an empty queue or a running job whose completion sets it.
void AgentVaultSyncEngineService::Impl::process_immediate_trash()
{
    const int interval = runtime->configuration().immediate_trash_interval_ms;
    if (dependencies.background_work_allowed && !dependencies.background_work_allowed()) {
        restart_immediate_trash_timer(kBackgroundWaitMs);
        return;
    }
    VaultSyncImmediateTrashRuntime *jobs = immediate_trash_runtime();
    if (!jobs || jobs->running() || !jobs->pendingFrontJob())
        return;
    // A scan or an interactive operation may be using the same files and rows, so the job stays at
    // the front and is tried again after the interval.
    if (sync_state().pass_running || interactive_operation_busy()) {
        restart_immediate_trash_timer(interval);
        return;
    }
    // Taken by value because drop_front removes the queue's own entry while the root and targets
    // are still read afterwards.
    const VaultSyncImmediateTrashJob job = *jobs->pendingFrontJob();
    const qint64 now = now_ms();
    // Waits out a retry delay: with now at 10000 and a start time of 12000, the timer is set to
    // 2000 ms. Jobs behind this one wait as well, since only the front is looked at.
    if (now < job.not_before_epoch_ms) {
        restart_immediate_trash_timer(std::min<qint64>(job.not_before_epoch_ms - now, std::numeric_limits<int>::max()));
        return;
    }
    const QString root_id = job.root.sync_root_id.trimmed();
    const bool active_workspace = job.root.workspace_id.trimmed() == vault_state().selected_workspace_id.trimmed();
    QString error;
    const std::optional<DesktopVaultSyncRoot> stored =
        state_store_open() ? dependencies.state_store->vault_sync_root(root_id, &error) : std::nullopt;
    // Removal, persisting and refreshing belong together. Without the persist, a dropped job would
    // return at the next restore.
    const auto drop_front = [&] {
        (void)jobs->discardPendingFront();
        (void)persist_immediate_trash_jobs();
        refresh_immediate_trash_runtime_state();
    };
    // The root may have been moved, changed or removed since the job was queued, so the binding is
    // checked once more just before files are touched. A mismatch drops the job without a retry,
    // since the old binding would not match later either.
    if (!stored || !vault_sync::vault_sync_immediate_trash_binding_is_current(job, *stored)) {
        save_immediate_trash_warning(job.root, QStringLiteral("immediate-trash-root-changed"),
                                     QStringLiteral("The Vault Sync folder changed before local deletion started. No "
                                                    "local item was moved."),
                                     {}, {}, {});
        VF_LOG_WARNING(
            "desktop_agent vault_sync immediate_trash_binding_changed sync_root_fp={} error={}",
            diagnostic_fingerprint(root_id), error.trimmed());
        drop_front();
        if (active_workspace) {
            refresh_conditions_for_root(root_id, false);
            sync_state().status_text = QStringLiteral("Local deletion stopped because Vault Sync changed");
        }
        broadcast_now();
        if (jobs->busy())
            restart_immediate_trash_timer(0);
        return;
    }
    // Nothing can be moved for a job without targets, so it is dropped and the status leaves the
    // deletion to normal sync.
    if (job.targets.empty()) {
        drop_front();
        if (active_workspace) {
            sync_state().status_text = stored->paused
                                           ? QStringLiteral("Local deletion is pending. Vault Sync remains paused")
                                           : QStringLiteral("Local deletion is pending normal Vault Sync");
            refresh_conditions_for_root(root_id, false);
        }
        broadcast_now();
        if (jobs->busy())
            restart_immediate_trash_timer(0);
        return;
    }
    // Cancelled again even though activation drained the transfers, because time has passed since
    // then and a restored job never went through activation.
    cancel_immediate_trash_activity(job);
    // Unlike activation, this does not wait in place. The timer brings the job back after the
    // interval, so the runtime thread stays free while the workers stop.
    if (immediate_trash_worker_active(job)) {
        restart_immediate_trash_timer(interval);
        return;
    }
    QStringList watched;
    if (active_workspace) {
        // The list is taken before install_root_watcher runs, so it still names the directories
        // watched up to now, and finish_immediate_trash can hand them back. Sorting gives a stable
        // order, which a QSet does not.
        if (const QSet<QString> *paths = resources().watched_paths)
            watched = QStringList(paths->cbegin(), paths->cend());
        std::sort(watched.begin(), watched.end());
        if (!stored->paused)
            install_root_watcher(*stored, QStringLiteral("immediate-trash-start-root-only"));
        sync_state().status_text = stored->paused
                                       ? QStringLiteral("Deleted items are being moved to Sync Trash. Vault Sync "
                                                        "remains paused")
                                       : QStringLiteral("Moving deleted items to Sync Trash");
    }
    refresh_immediate_trash_runtime_state();
    broadcast_now();
    const std::weak_ptr<Impl> weak = weak_self;
    // The completion holds the engine weakly, so a result that arrives after the engine is gone is
    // ignored. The watched list travels with it, since nothing else keeps it for the duration of
    // the run.
    const bool started = jobs->startPendingFront(
        [weak, watched](VaultSyncImmediateTrashJob finished_job, VaultSyncImmediateTrashResult result) {
            if (const std::shared_ptr<Impl> self = weak.lock())
                self->finish_immediate_trash(finished_job, result, watched);
        });
    // No completion will arrive in this case, so the timer is set here. Otherwise the queue would
    // stand still.
    if (!started) {
        refresh_immediate_trash_runtime_state();
        restart_immediate_trash_timer(interval);
    }
}

// Works in two passes: first queue records that have not ended, through the coordinator, then
// workers that are registered for a transfer. It does not wait for them;
// immediate_trash_worker_active tells when they are gone.
void AgentVaultSyncEngineService::Impl::cancel_immediate_trash_activity(const VaultSyncImmediateTrashJob &job)
{
    const QString root_id = job.root.sync_root_id.trimmed();
    const QString batch = vault_sync::batch_id(root_id);
    AgentVaultState &vs = vault_state();
    // Loops over a copy, so changes to the queue made by a cancellation cannot invalidate the
    // iteration.
    const std::vector<DesktopTransferQueueRecord> records = vs.vault_records;
    for (const DesktopTransferQueueRecord &record : records) {
        const std::optional<QString> named = vault_sync::sync_root_id_from_batch_id(record.batch_id);
        // Skips records whose batch names no sync root or another one, and records that have
        // already ended.
        if (!named || named->trimmed() != root_id || desktop_transfer_queue_state_is_terminal(record.state))
            continue;
        // Resume records are looked up by resume id, or by transfer id when the queue record has
        // none.
        const QString key = record.resume_id.trimmed().isEmpty() ? record.transfer_id.trimmed()
                                                                 : record.resume_id.trimmed();
        const auto resume = vs.resume_records.constFind(key);
        // Without a resume record there are no paths to compare, so the transfer is left alone
        // instead of being cancelled on suspicion.
        if (resume == vs.resume_records.constEnd() || !activity_touches_job(job, *resume))
            continue;
        if (coordinator)
            (void)coordinator->cancel_queue_record(record.queue_id);
    }
    for (const DesktopVaultResumeRecord &resume : vs.resume_records) {
        if (resume.batch_id != batch)
            continue;
        vault::VaultTransferWorker *worker = vs.transfer_workers.value(resume.transfer_id, nullptr);
        if (worker && activity_touches_job(job, resume))
            worker->cancel();
    }
}

// Must stay in step with the worker test in cancel_immediate_trash_activity. If this matched more
// than the cancellation does, the drain would wait for a worker nobody told to stop and run into
// its limit.
bool AgentVaultSyncEngineService::Impl::immediate_trash_worker_active(const VaultSyncImmediateTrashJob &job) const
{
    const QString batch = vault_sync::batch_id(job.root.sync_root_id.trimmed());
    const AgentVaultState &vs = vault_state();
    for (const DesktopVaultResumeRecord &resume : vs.resume_records) {
        if (resume.batch_id == batch && vs.transfer_workers.contains(resume.transfer_id)
            && activity_touches_job(job, resume))
            return true;
    }
    return false;
}

void AgentVaultSyncEngineService::Impl::finish_immediate_trash(const VaultSyncImmediateTrashJob &job,
                                                               const VaultSyncImmediateTrashResult &result,
                                                               const QStringList &watched_directories)
{
    VaultSyncImmediateTrashRuntime *jobs = immediate_trash_runtime();
    if (!jobs)
        return;
    // Comes before the queue is persisted again, so a test that stops here leaves the setting
    // without the outcome of this run.
    agent_test_crash_point("vault_sync.immediate_trash.finished");
    const QString root_id = job.root.sync_root_id.trimmed();
    for (const vault_sync::VaultSyncImmediateTrashTargetOutcome &outcome : result.outcomes) {
        // A moved target needs no warning. Every other one gets its own, with its paths and object
        // id, whether or not it will be retried.
        if (outcome.moved)
            continue;
        save_immediate_trash_warning(
            job.root, QStringLiteral("immediate-trash-local-failed"),
            outcome.message.trimmed().isEmpty()
                ? QStringLiteral("The local Vault item could not be moved immediately. Review the local item and "
                                 "retry the deletion if needed.")
                : outcome.message.trimmed(),
            outcome.target.relative_path, outcome.target.local_relative_path, outcome.target.object_id);
        VF_LOG_WARNING("desktop_agent vault_sync immediate_trash_failed sync_root_fp={} path_fp={} "
                       "object_fp={} "
                       "error={} native_error_code={} native_error={}",
            diagnostic_fingerprint(root_id),
            fp(vault_sync::normalize_relative_path(outcome.target.local_relative_path)),
            fp(outcome.target.object_id.trimmed()), outcome.message.trimmed(),
            outcome.native_error_code, outcome.native_error.trimmed());
    }
    // This message concerns the job as a whole and not one target, so it is saved without paths.
    // It can be present even when all targets were moved.
    if (!result.message.trimmed().isEmpty())
        save_immediate_trash_warning(job.root, QStringLiteral("immediate-trash-state-cleanup-failed"),
                                     result.message.trimmed(), {}, {}, {});
    // A stale job is never retried, even if some outcomes are marked retryable, because its
    // captured rows or binding no longer describe the root.
    if (result.stale) {
        VF_LOG_INFO("desktop_agent vault_sync immediate_trash_stale_job_discarded sync_root_fp={} "
                    "targets={}",
            diagnostic_fingerprint(root_id), job.targets.size());
    } else {
        std::vector<VaultSyncImmediateTrashTarget> retry;
        for (const vault_sync::VaultSyncImmediateTrashTargetOutcome &outcome : result.outcomes) {
            if (!outcome.moved && outcome.retryable)
                retry.push_back(outcome.target);
        }
        // The run failed as a whole before it had an outcome for any target, so all targets are
        // tried again. A cancelled run is excluded, and so is one whose outcomes exist but are not
        // retryable.
        if (retry.empty() && !result.cancelled && !result.message.trimmed().isEmpty() && result.outcomes.empty())
            retry = job.targets;
        if (!retry.empty() && job.retry_count < kMaximumRetries) {
            VaultSyncImmediateTrashJob again = job;
            // The retry is narrowed to the unfinished targets. If five were requested and two
            // failed in a retryable way, its rows, requested ids and protected ids are rebuilt
            // from those two, so the three others are not handled again.
            again.captured_tracking_items.clear();
            for (const DesktopVaultSyncItem &item : job.captured_tracking_items) {
                if (std::any_of(retry.cbegin(), retry.cend(), [&](const VaultSyncImmediateTrashTarget &target) {
                        return vault_sync::vault_sync_immediate_trash_target_covers_tracking_item(target, item);
                    }))
                    again.captured_tracking_items.push_back(item);
            }
            again.requested_object_ids.clear();
            again.protected_object_ids.clear();
            for (const VaultSyncImmediateTrashTarget &target : retry) {
                again.requested_object_ids.append(target.object_id);
                again.protected_object_ids.append(target.authority_object_ids);
            }
            for (const DesktopVaultSyncItem &item : again.captured_tracking_items)
                again.protected_object_ids.append(item.object_id);
            again.retry_count = job.retry_count + 1;
            // The delay doubles from the already raised count: the first retry waits 1000 << 1 =
            // 2000 ms, the second 4000 ms, the third 8000 ms. The 64-bit constant keeps the shift
            // from overflowing an int.
            const qint64 delay = std::min<qint64>(1000LL << again.retry_count, kMaximumRetryDelayMs);
            again.not_before_epoch_ms = now_ms() + delay;
            again.targets = retry;
            (void)jobs->enqueue(std::move(again));
        } else if (!retry.empty()) {
            // Nothing is queued any more for these targets. The warnings saved above remain as the
            // visible trace.
            VF_LOG_WARNING("desktop_agent vault_sync immediate_trash_retry_exhausted "
                           "sync_root_fp={} targets={} "
                           "retries={}",
                diagnostic_fingerprint(root_id), retry.size(), job.retry_count);
        }
    }
    (void)persist_immediate_trash_jobs();

    QStringList kept;
    for (const QString &directory : watched_directories) {
        // Directories that were moved away must not be watched again at their old place. With root
        // "/v" and "Docs" moved, "/v/Docs/Sub" is dropped and "/v/Photos" is kept.
        const bool inside_moved =
            std::any_of(result.moved_local_relative_paths.cbegin(), result.moved_local_relative_paths.cend(),
                        [&](const QString &moved) {
                            return vault_sync::vault_sync_path_inside_or_equal(
                                directory, QDir::cleanPath(job.root.local_path + QLatin1Char('/') + moved));
                        });
        if (!inside_moved)
            kept.append(directory);
    }
    // For a job outside the selected workspace the watched list was empty from the start, so the
    // last argument is false.
    restore_watcher_after_reconcile(job.root, job.root.local_path, kept, !kept.isEmpty());
    refresh_immediate_trash_runtime_state();

    if (job.root.workspace_id.trimmed() == vault_state().selected_workspace_id.trimmed()) {
        refresh_trash_for_root(job.root, true, true);
        refresh_conditions_for_root(root_id, false);
        const std::optional<DesktopVaultSyncRoot> &current = sync_state().root;
        // The root may have been paused or resumed during the run, so the live state is preferred.
        // The job's copy serves when the state now shows another root.
        const bool paused =
            current && current->sync_root_id.trimmed() == root_id ? current->paused : job.root.paused;
        // Success needs both no failed target and no job-wide message, so a run that moved
        // everything but could not update its state is still shown as pending.
        if (result.failures == 0 && result.message.trimmed().isEmpty()) {
            const int moved = std::max(0, static_cast<int>(result.outcomes.size()) - result.failures);
            sync_state().status_text = paused
                                           ? QStringLiteral("Moved %1 item(s) to Sync Trash. Vault Sync remains paused")
                                                 .arg(moved)
                                           : QStringLiteral("Moved %1 item(s) to Sync Trash").arg(moved);
        } else {
            sync_state().status_text = paused
                                           ? QStringLiteral("Some local deletions are pending. Vault Sync remains paused")
                                           : QStringLiteral("Some local deletions are pending normal Vault Sync");
        }
    }
    VF_LOG_INFO("desktop_agent vault_sync immediate_trash_finished sync_root_fp={} targets={} "
                "files={} directories={} "
                "failures={}",
        diagnostic_fingerprint(root_id), result.outcomes.size(), result.files, result.directories,
        result.failures);
    broadcast_now();
    // The next job starts without delay. With the queue empty, a normal poll follows after a
    // second so sync catches up with the changed folder, unless the root was paused when the job
    // was made.
    if (jobs->busy())
        restart_immediate_trash_timer(0);
    else if (!job.root.paused)
        schedule_poll(1000);
}

// ---- The service's forwards -----------------------------------------------------------------

AgentVaultSyncImmediateTrashPreparation
AgentVaultSyncEngineService::prepare_immediate_trash(const QString &workspace_id, const QList<QString> &object_ids)
{
    // First of the calls in order. The job in its result goes to activate, and after a successful
    // activation exactly one of commit or abandon has to follow, or the root stays reserved.
    return d->prepare_immediate_trash(workspace_id, object_ids);
}

bool AgentVaultSyncEngineService::activate_immediate_trash_reservation(const VaultSyncImmediateTrashJob &job,
                                                                       QString *error)
{
    // On false the reservation has already been released and the error text explains why.
    return d->activate_immediate_trash_reservation(job, error);
}

void AgentVaultSyncEngineService::abandon_immediate_trash_reservation(const VaultSyncImmediateTrashJob &job)
{
    d->abandon_immediate_trash_reservation(job);
}

void AgentVaultSyncEngineService::commit_immediate_trash_reservation(VaultSyncImmediateTrashJob job,
                                                                     const QString &session_cookie,
                                                                     const QString &account_guid)
{
    // Moves the job on, since the queue works with its own copy from here and the caller has no
    // further use for this one.
    d->commit_immediate_trash_reservation(std::move(job), session_cookie, account_guid);
}

bool AgentVaultSyncEngineService::immediate_trash_intersects_restore(const QString &workspace_id,
                                                                     const QList<QString> &object_ids) const
{
    return d->immediate_trash_intersects_restore(workspace_id, object_ids);
}

} // namespace vorlen::desktop::agent_detail
