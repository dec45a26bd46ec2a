/*
 * Turns on syncing for one local folder in two halves: a worker job does the blocking network,
 * disk and database work, and the runtime thread starts that job and applies its result. A request
 * goes through enable_interactive, enable_with and start_enable_job to run_vault_sync_enable_job,
 * then back through a queued call to apply_enable_result, which schedules enable_follow_up. The
 * job carries copies of its inputs and of several generation counters; if a counter has moved by
 * the time it returns, the result is stale and is retried or failed rather than shown as enabled.
 * control_busy stays set from the moment a request is accepted until its result arrives or
 * queueing fails. When the folder or vault place changes while a pass of that root is running, the
 * job is parked in pending_enable until the pass has stopped.
 */
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_jobs.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_context_service.h"
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_service_p.h"

#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault_sync/vault_sync_immediate_delete.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"
#include "desktop_client/vault_sync/vault_sync_safety_event.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <QUuid>

#include <sys/stat.h>

#include <exception>
#include <memory>

namespace vorlen::desktop::agent_detail {

namespace {

// Several of these texts serve both halves: the runtime thread tests storage, sign-in and folder
// before queueing, the job tests them again, and the user reads the same words from either.
const QString kStorageRequired = QStringLiteral("Local state storage is required for Vault Sync.");
const QString kSignIn = QStringLiteral("Sign in before enabling Vault Sync.");
const QString kCouldNotVerify = QStringLiteral("Could not verify Vault Sync availability.");
const QString kNotInPlan = QStringLiteral("Vault Sync is not available for this plan.");
const QString kChooseFolder = QStringLiteral("Choose a local folder for Vault Sync.");
const QString kCouldNotCreate = QStringLiteral("Could not create the local sync folder.");
const QString kCouldNotSave = QStringLiteral("Could not save Vault Sync settings.");
const QString kOwnFiles =
    QStringLiteral("This folder holds VorlenFile's own files. Choose another folder for Vault Sync.");
const QString kOverlap = QStringLiteral("This folder overlaps another Vault Sync folder. Choose another folder.");

// The cleaned path and, when it exists, the path with its links resolved: a link into the
// agent's folders or another root must not slip past the check.
QStringList path_forms(const QString &path)
{
    QStringList forms;
    const QString clean = vault_sync::vault_sync_clean_absolute_path(path);
    if (!clean.isEmpty())
        forms.append(clean);
    // canonicalFilePath is empty for a path that does not exist, so a folder still to be created
    // has one form only. An existing /home/u/link that points to /data/x yields both /home/u/link
    // and /data/x. A path that cannot be cleaned yields an empty list.
    const QString canonical = QFileInfo(clean).canonicalFilePath();
    if (!canonical.isEmpty() && canonical != clean)
        forms.append(canonical);
    return forms;
}

// Containment is tested in both directions, since a sync folder inside an agent folder and one
// that encloses it are equally refused: /a against /a/b overlaps whichever comes first. One
// matching pair of forms is enough, and an empty list overlaps nothing.
bool paths_overlap(const QStringList &a, const QStringList &b)
{
    for (const QString &x : a) {
        for (const QString &y : b) {
            if (vault_sync::vault_sync_path_inside_or_equal(x, y)
                || vault_sync::vault_sync_path_inside_or_equal(y, x))
                return true;
        }
    }
    return false;
}

// Creates the missing folders one level at a time, owner-only, never through a link.
bool create_folder_tree(const QString &absolute_path)
{
    // Climbs from the wanted folder to the first entry that exists, then creates downwards. With
    // /home/u present and /home/u/a/b wanted, the list becomes /home/u/a, /home/u/a/b.
    QStringList missing;
    QString current = absolute_path;
    for (;;) {
        struct stat info {};
        // lstat looks at the entry itself, so a dangling link counts as present and ends the
        // climb.
        if (::lstat(QFile::encodeName(current).constData(), &info) == 0)
            break;
        // Only ENOENT means that the folder is missing. After another error, such as a denied
        // search, nothing is known about what is there, so nothing is created.
        if (errno != ENOENT)
            return false;
        // Prepending puts parents before children, the order mkdir needs.
        missing.prepend(current);
        const QString parent = QFileInfo(current).path();
        // A path that is its own parent, such as "/", would otherwise keep the loop running
        // forever.
        if (parent == current)
            return false;
        current = parent;
    }
    for (const QString &folder : std::as_const(missing)) {
        // EEXIST is accepted because another process may have created the folder since the climb.
        // Whether the final entry really is a directory is tested by the caller afterwards.
        if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// Runs the whole job in order: plan check, folder check, folder creation, release of an old
// binding, save. result.ok is set as the very last step, while http_status, context and
// released_binding are filled in along the way and stay in the result after a later failure, where
// apply_enable_result uses them.
void enable(const AgentVaultSyncEnableRequest &request, AgentVaultSyncEnableResult &result)
{
    const auto fail = [&result](const QString &text) { result.error = text; };
    if (!request.store_open || request.database_path.trimmed().isEmpty())
        return fail(kStorageRequired);
    if (!request.product_context.api_base_url.isValid()
        || request.product_context.session_cookie.trimmed().isEmpty())
        return fail(kSignIn);

    try {
        WorkspaceProductContextClient client(request.product_context);
        const QString team_id = request.team_id.trimmed();
        // An empty team id means a personal workspace, whose plan hangs on the user and not on a
        // team.
        result.context = team_id.isEmpty() ? client.load_user_entitlements()
                                           : client.load_team_entitlements(team_id);
    } catch (const std::exception &failure) {
        return fail(QString::fromUtf8(failure.what()));
    } catch (...) {
        return fail(kCouldNotVerify);
    }
    // Copied before the ok test so that a refused request still carries its status back; the
    // runtime side hands it to the auth rejection check.
    result.http_status = result.context.http_status;
    if (!result.context.ok) {
        const QString text = result.context.error_message.trimmed();
        return fail(text.isEmpty() ? kCouldNotVerify : text);
    }
    // Entitlements that were not loaded count as a refusal, so a half-filled answer cannot enable
    // sync.
    if (!result.context.entitlements.loaded || !result.context.entitlements.vault_sync_enabled)
        return fail(kNotInPlan);

    DesktopVaultSyncRoot root = request.root;
    const QString path = root.local_path.trimmed();
    // A relative path would be resolved against the agent's own working folder.
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        return fail(kChooseFolder);

    SqliteDesktopStateStore store(request.database_path);
    QString error;
    // Captures error by reference and so reports what the latest store call wrote, with the
    // general text when that call left it blank.
    const auto store_failure = [&] {
        return fail(error.trimmed().isEmpty() ? kCouldNotSave : error.trimmed());
    };
    if (!store.open(&error))
        return store_failure();
    std::vector<DesktopVaultSyncRoot> other_roots;
    {
        // An empty list is also a normal answer, so the error text is what tells a failed read
        // from a database without roots.
        const std::vector<DesktopVaultSyncRoot> roots = store.vault_sync_roots(&error);
        if (!error.trimmed().isEmpty())
            return store_failure();
        for (const DesktopVaultSyncRoot &other : roots) {
            // Disabled roots do not reserve their folder. The root being enabled is left out by
            // its id, otherwise enabling it again on the same folder would overlap with itself.
            if (other.enabled && other.sync_root_id.trimmed() != root.sync_root_id.trimmed())
                other_roots.push_back(other);
        }
    }
    QStringList own_folders = request.own_folders;
    // The database's own folder joins the list, since the agent writes there while syncing.
    own_folders.append(QFileInfo(request.database_path).absolutePath());
    // Checked before anything is created, so no folder appears inside the agent's own.
    if (const std::optional<QString> refusal =
            vault_sync_enable_folder_refusal(path, own_folders, other_roots))
        return fail(*refusal);

    // exists follows links and reports a dangling one as missing. The isSymLink test keeps
    // creation away from such a link, and the folder test below then refuses it.
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink() && !create_folder_tree(path))
        return fail(kCouldNotCreate);
    const QFileInfo folder(path);
    if (!folder.exists() || !folder.isDir() || !folder.isReadable())
        return fail(kChooseFolder);
    root.local_path = vault_sync::vault_sync_clean_absolute_path(folder.absoluteFilePath());
    // The second check is not a repeat: now that the folder exists, its links can be resolved. For
    // /home/u/link/new the first check may have seen only that spelling; this one also compares
    // the place the link leads to, before anything is saved.
    if (const std::optional<QString> refusal =
            vault_sync_enable_folder_refusal(root.local_path, own_folders, other_roots))
        return fail(*refusal);

    const QString root_id = root.sync_root_id.trimmed();
    // No row and no error is a first enable; no row with an error is a failed read and must stop
    // here, or an old binding would be overwritten without being released.
    std::optional<DesktopVaultSyncRoot> stored = store.vault_sync_root(root_id, &error);
    if (!stored && !error.trimmed().isEmpty())
        return store_failure();
    // The stored tracking describes the old folder and vault place: kept for a new one, every
    // item missing there would go to Vault Trash. Release it as a disable does and pair afresh.
    if (stored && !vault_sync::vault_sync_immediate_trash_root_binding_matches(*stored, root)) {
        AgentVaultSyncControlPersistenceRequest release;
        release.control = AgentVaultSyncEngineService::InteractiveControl::disable;
        release.database_path = request.database_path;
        release.store_open = true;
        // The release works on the stored row and not on the new root, because it is the old
        // folder's tracking that has to go.
        release.root = *stored;
        release.sync_root_id = root_id;
        release.queue_records = request.queue_records;
        release.resume_records = request.resume_records;
        release.pending_key = request.safety_pending_key;
        // Stored in the result before ok is tested, so the runtime thread hears of a release even
        // when it, or a later save, fails.
        result.released_binding = run_vault_sync_control_persistence(release);
        if (!result.released_binding->ok) {
            error = result.released_binding->error;
            return store_failure();
        }
    }

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The save must come after the release, which leaves this root disabled on disk; the other way
    // round, the release would undo the new binding.
    if (!store.save_vault_sync_root(root, &error))
        return store_failure();
    // Open conditions were raised before this enable, so they are resolved once the root is saved;
    // the runtime side empties its own list to match.
    if (!store.resolve_vault_sync_conditions_for_root(root_id, now, &error))
        return store_failure();
    if (!request.safety_pending_key.trimmed().isEmpty()
        && !store.remove_setting(request.safety_pending_key, &error))
        return store_failure();
    result.ok = true;
    result.root = root;
}

} // namespace

// Returns the text to show, or nullopt when the folder may be used. The agent's own folders are
// compared before the other roots, so a folder that clashes with both gets the own-files text.
// Forms are computed afresh on each call, so the answer can change once the folder exists.
std::optional<QString> vault_sync_enable_folder_refusal(
    const QString &absolute_folder, const QStringList &own_folders,
    const std::vector<DesktopVaultSyncRoot> &other_enabled_roots)
{
    const QStringList folder = path_forms(absolute_folder);
    if (folder.isEmpty())
        return kChooseFolder;
    // The root of the file system encloses everything. It is refused by name so that the answer
    // does not depend on what the two lists hold.
    if (folder.contains(QStringLiteral("/")))
        return kOwnFiles;
    for (const QString &own : own_folders) {
        if (!own.trimmed().isEmpty() && paths_overlap(folder, path_forms(own.trimmed())))
            return kOwnFiles;
    }
    for (const DesktopVaultSyncRoot &other : other_enabled_roots) {
        if (!other.local_path.trimmed().isEmpty()
            && paths_overlap(folder, path_forms(other.local_path.trimmed())))
            return kOverlap;
    }
    return std::nullopt;
}

AgentVaultSyncEnableResult run_vault_sync_enable_job(const AgentVaultSyncEnableRequest &request)
{
    // Declared outside the try so that what enable() had already recorded, such as a released
    // binding, survives an exception. The catch blocks keep exceptions from reaching the worker.
    AgentVaultSyncEnableResult result;
    try {
        enable(request, result);
    } catch (const std::exception &failure) {
        result.ok = false;
        result.error = QString::fromUtf8(failure.what());
    } catch (...) {
        result.ok = false;
        result.error = QStringLiteral("Unexpected Vault Sync enable failure.");
    }
    // Reached only after a successful save, at the point where the database holds the new root and
    // the runtime thread has not yet heard of it.
    if (result.ok)
        agent_test_crash_point("vault_sync.enable.saved");
    return result;
}


// ---- Runtime thread ---------------------------------------------------------------------------

struct AgentVaultSyncEngineService::Impl::PendingEnable
{
    // The job reads this copy and not live runtime state, which may change while it runs.
    AgentVaultSyncEnableRequest request;
    vault::VaultWorkspace workspace;
    // Counter values taken when the request was accepted. On return a difference in any of the
    // five makes the result stale; a moved control generation also means that control_busy belongs
    // to someone else.
    std::uint64_t worker_generation = 0;
    std::uint64_t workspaces_generation = 0;
    std::uint64_t selection_generation = 0;
    std::uint64_t control_generation = 0;
    std::uint64_t context_generation = 0;
    Completion completion;
    // Reruns made so far, 0 for the user's own request. With a limit of 3, runs numbered 0, 1 and
    // 2 may be repeated and run 3 may not, so one request starts at most four jobs.
    int reruns = 0;
};

namespace {

using Impl = AgentVaultSyncEngineService::Impl;
using Completion = AgentVaultSyncEngineService::Completion;

const QString kWorkspaceChanged =
    QStringLiteral("The Vault workspace changed while Vault Sync was being enabled. Enable it again.");
// A refresh that lands during the job is common right after start; a list that keeps
// changing must still end the request.
constexpr int kMaxEnableReruns = 3;

// Declared early because the two call each other in a circle: a stale result asks for a new
// enable, which starts a job whose result comes back here.
void enable_with(Impl &impl, const QString &local_path, Completion completion,
                 const QString &rerun_root_id, int reruns);

// A counter that is not wired up reads as 0 both when captured and when compared, so it never
// makes a result stale.
std::uint64_t value_of(const std::uint64_t *counter)
{
    return counter ? *counter : 0;
}

bool vault_keys_ready(const AgentVaultState &state)
{
    return state.unlocked && state.key_material_unlocked;
}

void enable_follow_up(Impl &impl, const QString &root_id)
{
    AgentVaultSyncState &s = impl.sync_state();
    // This runs in a later turn of the event loop, so another control operation may have started
    // or another root been selected since; either one ends the follow-up.
    if (*impl.resources().control_busy || !s.root || s.root->sync_root_id != root_id)
        return;
    // A copy, so that the calls below keep working on this root even if s.root is replaced
    // meanwhile.
    const DesktopVaultSyncRoot root = *s.root;
    if (impl.vault_state().unlocked)
        impl.rebuild_watcher();
    impl.refresh_trash_for_root(root, true, false);
    // When a pass cannot start now, the poll timer is armed instead, so the first sync is put off
    // and not lost. Without key material no poll is scheduled.
    if (!root.enabled || root.paused || s.pass_running || s.immediate_trash_running
        || *impl.resources().trash_operation_busy) {
        if (impl.vault_state().key_material_unlocked)
            impl.schedule_poll(impl.runtime->configuration().timer_interval_ms);
        return;
    }
    impl.run_root(root, true);
}

// Works in three steps whose order matters: first memory follows what the job has already changed
// on disk, then the counters decide whether the result is stale, and only then is success or
// failure shown.
void apply_enable_result(Impl &impl, const Impl::PendingEnable &job, AgentVaultSyncEnableResult result)
{
    AgentVaultState &vs = impl.vault_state();
    AgentVaultSyncState &s = impl.sync_state();
    const AgentVaultSyncRuntime::Resources r = impl.resources();
    const QString workspace_id = job.workspace.workspace_id;
    // A folder change already released the old binding on disk, stale or not: memory follows.
    if (result.released_binding) {
        if (impl.dependencies.enqueue_secure_removes)
            impl.dependencies.enqueue_secure_removes(result.released_binding->released_secret_refs,
                                                     QStringLiteral("vault-resume-cleanup"));
        vault_sync_interrupt_running_pass(impl, job.request.root.sync_root_id.trimmed());
        vault_sync_mirror_removed_transfers(impl, *result.released_binding);
        // Until the new folder is saved the root is the released one, disabled, as the
        // database holds it; a save that failed leaves it so.
        const DesktopVaultSyncRoot &released = result.released_binding->root;
        // Only a release that succeeded, and only for the root now in memory, replaces s.root;
        // another workspace's root may have been loaded meanwhile.
        if (result.released_binding->ok && s.root && !released.sync_root_id.trimmed().isEmpty()
            && s.root->sync_root_id.trimmed() == released.sync_root_id.trimmed())
            s.root = released;
    }

    bool stale = false;
    // With a moved control generation the busy flag is no longer this job's, so it is left alone.
    // Otherwise it is cleared before anything else, because a rerun would be refused while it is
    // set.
    if (*r.control_generation != job.control_generation) {
        stale = true;
    } else {
        *r.control_busy = false;
        impl.interactive_operation_ended();
        const vault::VaultWorkspace *selected =
            impl.dependencies.workspace_context ? impl.dependencies.workspace_context->selected_workspace()
                                                : nullptr;
        // Keys locked during the job count as stale too, although the workspace itself has not
        // changed.
        stale = value_of(impl.dependencies.worker_generation) != job.worker_generation
            || value_of(impl.dependencies.workspaces_generation) != job.workspaces_generation
            || value_of(impl.dependencies.workspace_selection_generation) != job.selection_generation
            || *r.context_generation != job.context_generation || !selected
            || selected->workspace_id != workspace_id || selected->vault_id != job.workspace.vault_id
            || !vault_keys_ready(vs);
    }
    if (stale) {
        // The loading flag is cleared only while the context is still this job's; a newer load has
        // set it for itself.
        if (s.context_workspace_id == workspace_id && *r.context_generation == job.context_generation)
            s.context_loading = false;
        // Only a Vault reset moves the control generation, and it owns the state now.
        const bool owned = *r.control_generation == job.control_generation;
        const vault::VaultWorkspace *selected =
            impl.dependencies.workspace_context ? impl.dependencies.workspace_context->selected_workspace()
                                                : nullptr;
        const bool same_workspace = selected && selected->workspace_id == workspace_id
            && selected->vault_id == job.workspace.vault_id;
        // The folder is still the user's choice for this workspace: ask again against the new
        // context, with the root id the job may already have saved.
        if (owned && same_workspace && job.reruns < kMaxEnableReruns) {
            VF_LOG_INFO("desktop_agent vault_sync enable_rerun sync_root_fp={} attempt={}",
                diagnostic_fingerprint(job.request.root.sync_root_id), job.reruns + 1);
            // Goes through the full set of checks again and captures new counter values. The
            // completion travels along, so the caller gets its answer from the last run.
            return enable_with(impl, job.request.root.local_path, job.completion,
                               job.request.root.sync_root_id, job.reruns + 1);
        }
        // When the control generation has moved, s.error is left untouched and only the completion
        // is answered.
        if (owned)
            s.error = same_workspace && !vault_keys_ready(vs)
                ? QStringLiteral("Unlock key material before enabling sync.")
                : kWorkspaceChanged;
        if (job.completion)
            job.completion(false);
        return;
    }

    s.context_loading = false;
    // The plan is remembered even when the enable failed later on, for example on the folder,
    // since the entitlement answer itself was good.
    if (result.context.ok && result.context.entitlements.loaded)
        s.entitlements_by_workspace.insert(workspace_id, result.context.entitlements);
    if (!result.ok) {
        if (impl.dependencies.schedule_auth_rejection_confirmation)
            impl.dependencies.schedule_auth_rejection_confirmation(result.http_status);
        const QString text =
            impl.safe_error(result.error, QStringLiteral("Could not verify Vault Sync availability."));
        s.entitlement_errors_by_workspace.insert(workspace_id, text);
        s.context_error = text;
        s.error = text;
        if (job.completion)
            job.completion(false);
        return;
    }
    s.entitlements_by_workspace.insert(workspace_id, result.context.entitlements);
    s.entitlement_errors_by_workspace.remove(workspace_id);
    s.context_workspace_id = workspace_id;
    s.entitlements = result.context.entitlements;
    s.context_error.clear();
    // Memory takes the root as the job saved it, with the cleaned path, and not the one the
    // request was built from.
    s.root = result.root;
    s.conditions.clear();
    s.safety_event.reset();
    s.read_only = result.root.read_only;
    s.error.clear();
    s.status_text = QStringLiteral("Vault Sync is enabled");
    // Answered before the first pass is started, so the caller does not wait for a sync.
    if (job.completion)
        job.completion(true);
    const QString root_id = result.root.sync_root_id;
    const std::weak_ptr<Impl> weak = impl.weak_self;
    QObject *context = impl.dependencies.runtime_context;
    if (!context)
        return;
    // A zero timer lets this call and the completion unwind first. Only the id is captured, and
    // enable_follow_up compares it with the root then in memory; the weak pointer drops the call
    // if the service is gone.
    QTimer::singleShot(0, context, [weak, root_id] {
        if (const std::shared_ptr<Impl> self = weak.lock())
            enable_follow_up(*self, root_id);
    });
}

// Hands the job to the worker and brings the result back to the runtime thread. The job is shared
// by both closures, so it lives until the result has been applied or dropped.
void start_enable_job(Impl &impl, std::shared_ptr<Impl::PendingEnable> job)
{
    const AgentVaultSyncRuntime::Resources r = impl.resources();
    const std::uint64_t control_generation = job->control_generation;
    const std::uint64_t context_generation = job->context_generation;
    const QString workspace_id = job->workspace.workspace_id;
    const std::weak_ptr<Impl> weak = impl.weak_self;
    QPointer<QObject> context(impl.dependencies.runtime_context);
    const bool queued = impl.enqueue_worker_job([weak, context, job] {
        AgentVaultSyncEnableResult result = run_vault_sync_enable_job(job->request);
        if (!context)
            return;
        // The queued connection runs the closure in the context object's thread, so runtime state
        // is never touched from the worker. The context and the service are tested again there, as
        // both may go away while the call waits.
        QMetaObject::invokeMethod(
            context.data(),
            [weak, context, job, result = std::move(result)]() mutable {
                if (!context)
                    return;
                if (const std::shared_ptr<Impl> self = weak.lock())
                    apply_enable_result(*self, *job, std::move(result));
            },
            Qt::QueuedConnection);
    });
    if (queued)
        return;
    AgentVaultSyncState &s = impl.sync_state();
    // No result will come back, so what enable_with had set is undone here: the busy flag and the
    // loading flag, each only if its generation is still this job's.
    if (*r.control_generation == control_generation)
        *r.control_busy = false;
    impl.interactive_operation_ended();
    if (*r.context_generation == context_generation && s.context_workspace_id == workspace_id)
        s.context_loading = false;
    impl.refuse(QStringLiteral("IPC worker is unavailable."), job->completion);
}

} // namespace

void AgentVaultSyncEngineService::Impl::enable_interactive(const QString &local_path, Completion completion)
{
    enable_with(*this, local_path, std::move(completion), QString(), 0);
}

namespace {

// Checks a request, builds the root and the job, then starts or parks it. The refusals come before
// the counters move and control_busy is set, so a refused request does not take control from
// anyone.
void enable_with(Impl &impl, const QString &local_path, Completion completion,
                 const QString &rerun_root_id, int reruns)
{
    // Goes first so that a parked enable which has lost its control generation is answered with
    // false and cannot occupy the slot this request may need.
    vault_sync_drop_stale_pending_enable(impl);
    const QString busy = impl.busy_refusal_text(false);
    if (!busy.isEmpty())
        return impl.refuse(busy, completion);
    if (!impl.dependencies.session_state || !impl.dependencies.session_state->state_store_open)
        return impl.refuse(kStorageRequired, completion);
    const QString cookie = impl.dependencies.session_cookie ? impl.dependencies.session_cookie() : QString();
    if (!impl.dependencies.session_state->signed_in || cookie.trimmed().isEmpty())
        return impl.refuse(kSignIn, completion);
    const vault::VaultWorkspace *selected =
        impl.dependencies.workspace_context ? impl.dependencies.workspace_context->selected_workspace() : nullptr;
    if (!selected)
        return impl.refuse(QStringLiteral("Select a Vault workspace first."), completion);
    // A copy, because the result is later compared with this workspace, when the selection may
    // have moved.
    const vault::VaultWorkspace workspace = *selected;
    if (impl.immediate_trash_affects_workspace(workspace.workspace_id))
        return impl.refuse(QStringLiteral("Wait for Delete now to finish before changing the sync folder."),
                      completion);
    if (!vault_keys_ready(impl.vault_state()))
        return impl.refuse(QStringLiteral("Unlock key material before enabling sync."), completion);

    AgentVaultSyncState &s = impl.sync_state();
    // Only this workspace's root may be re-bound; another's is never taken over by its id.
    DesktopVaultSyncRoot root;
    if (s.root && s.root->workspace_id.trimmed() == workspace.workspace_id.trimmed())
        root = *s.root;
    // Kept as it was before the edits below, to tell a new folder from the same one enabled again.
    const DesktopVaultSyncRoot previous = root;
    // An earlier run may have saved its row already. With a fresh id, that row would look like
    // another enabled root on the same folder and the rerun would be refused as an overlap with
    // itself.
    if (root.sync_root_id.trimmed().isEmpty() && !rerun_root_id.trimmed().isEmpty())
        root.sync_root_id = rerun_root_id;
    if (root.sync_root_id.trimmed().isEmpty())
        root.sync_root_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    root.workspace_id = workspace.workspace_id;
    root.vault_id = workspace.vault_id;
    root.scope_object_id = workspace.is_shared_scope && impl.dependencies.workspace_context
                               ? impl.dependencies.workspace_context->search_scope_object_id(workspace)
                               : QString();
    root.local_path = local_path;
    root.enabled = true;
    root.paused = false;
    // A shared scope is read-only even when the workspace can be written; a personal one is
    // read-only only when can_write is false.
    root.read_only = workspace.is_shared_scope || !workspace.can_write;
    root.last_error.clear();
    root.updated_at = impl.now_seconds();
    if (local_path.trimmed().isEmpty())
        return impl.refuse(kChooseFolder, completion);
    const vault::VaultClientConfig config = impl.dependencies.vault_config_for_workspace
                                                ? impl.dependencies.vault_config_for_workspace(workspace)
                                                : vault::VaultClientConfig();
    if (!config.api_base_url.isValid() || config.session_cookie.trimmed().isEmpty())
        return impl.refuse(kSignIn, completion);

    auto job = std::make_shared<Impl::PendingEnable>();
    AgentVaultSyncEnableRequest &request = job->request;
    request.database_path = impl.state_database_path();
    request.store_open = impl.dependencies.session_state->state_store_open;
    request.root = root;
    request.product_context.api_base_url = config.api_base_url;
    request.product_context.session_cookie = config.session_cookie;
    request.product_context.on_session_cookie_rotated = config.on_session_cookie_changed;
    request.product_context.timeout_ms = config.timeout_ms;
    request.product_context.allow_local_http = config.allow_local_http;
    request.team_id = workspace.team_id;
    request.safety_pending_key = vault_sync::vault_sync_safety_pending_key(root.sync_root_id);
    request.own_folders = impl.dependencies.own_file_folders;
    const AgentVaultState &vs = impl.vault_state();
    request.queue_records = vs.vault_records;
    for (const DesktopVaultResumeRecord &resume : vs.resume_records)
        request.resume_records.push_back(resume);

    const AgentVaultSyncRuntime::Resources r = impl.resources();
    ++*r.context_generation;
    // Moved before the job copies the counters below: copies taken earlier would make this job's
    // own result look stale. The step also outdates the results of earlier jobs.
    ++*r.control_generation;
    *r.control_busy = true;
    s.context_workspace_id = workspace.workspace_id;
    s.context_loading = true;
    s.context_error.clear();
    s.error.clear();
    job->workspace = workspace;
    job->worker_generation = value_of(impl.dependencies.worker_generation);
    job->workspaces_generation = value_of(impl.dependencies.workspaces_generation);
    job->selection_generation = value_of(impl.dependencies.workspace_selection_generation);
    job->control_generation = *r.control_generation;
    job->context_generation = *r.context_generation;
    job->completion = std::move(completion);
    job->reruns = reruns;
    // The window shows the plan check while the job waits and runs, not only once something
    // else changes.
    impl.schedule_broadcast();

    // A pass of this root still works on the old folder and its tracking; a new folder waits
    // until that pass has stopped, so no row it writes outlives the release.
    const bool rebinding = !previous.sync_root_id.trimmed().isEmpty()
        && !vault_sync::vault_sync_immediate_trash_root_binding_matches(
            previous, [&] {
                // The saved path is in cleaned form, so the new one is cleaned before comparing.
                // Otherwise a mere difference in spelling would count as a new folder and release
                // the tracking.
                DesktopVaultSyncRoot next = root;
                next.local_path = vault_sync::vault_sync_clean_absolute_path(root.local_path.trimmed());
                return next;
            }());
    // A rerun of an enable whose root memory no longer holds may find a stored binding to
    // release as well.
    const bool may_release = rebinding
        || (previous.sync_root_id.trimmed().isEmpty() && !rerun_root_id.trimmed().isEmpty());
    // Both flags are true for a changed folder or vault place, and for a rerun with no root in
    // memory. They are false for the same folder enabled again and for a first enable.
    impl.control_target = { root.sync_root_id.trimmed(), may_release, may_release };
    if (rebinding && s.pass_running && s.pass_root_id.trimmed() == root.sync_root_id.trimmed()) {
        // Only asks the pass to stop. The job stays parked, with control_busy still set, until
        // start_pending_enable_if_ready finds that no pass is running.
        if (s.pass_cancel)
            s.pass_cancel->exchange(true);
        impl.pending_enable = std::move(job);
        return;
    }
    start_enable_job(impl, std::move(job));
}

} // namespace

void AgentVaultSyncEngineService::Impl::start_pending_enable_if_ready()
{
    if (!pending_enable || sync_state().pass_running)
        return;
    // The slot is emptied before anything else runs, so a completion that leads to another enable
    // finds it free.
    std::shared_ptr<PendingEnable> job = std::exchange(pending_enable, {});
    // Control has passed to someone else while the job was parked. It is answered with false, and
    // the busy flag is left to its new owner.
    if (*resources().control_generation != job->control_generation) {
        if (job->completion)
            job->completion(false);
        return;
    }
    // The pass may have queued transfers before it stopped: the release must see them.
    job->request.queue_records = vault_state().vault_records;
    // Cleared before refilling, or the records captured when the job was parked would appear
    // twice.
    job->request.resume_records.clear();
    for (const DesktopVaultResumeRecord &resume : vault_state().resume_records)
        job->request.resume_records.push_back(resume);
    start_enable_job(*this, std::move(job));
}

void vault_sync_drop_stale_pending_enable(AgentVaultSyncEngineService::Impl &impl)
{
    if (impl.pending_enable && *impl.resources().control_generation != impl.pending_enable->control_generation)
        impl.fail_pending_enable();
}

void AgentVaultSyncEngineService::Impl::fail_pending_enable()
{
    if (!pending_enable)
        return;
    // Takes the job out of the slot before calling the completion, which may itself come back into
    // this code.
    const Completion completion = std::exchange(pending_enable, {})->completion;
    if (completion)
        completion(false);
}

// Checks a root that should already have its folder: unlike the enable job it creates nothing, so
// a missing folder is an error. On success it rewrites local_path in cleaned absolute form and
// clears old error text; error may be null.
bool AgentVaultSyncEngineService::Impl::validate_local_folder(DesktopVaultSyncRoot *root, QString *error)
{
    if (!root || root->local_path.trimmed().isEmpty()) {
        if (error)
            *error = kChooseFolder;
        return false;
    }
    const QFileInfo folder(root->local_path);
    if (!folder.exists() || !folder.isDir() || !folder.isReadable()) {
        if (error)
            *error = QStringLiteral("The local sync folder is missing or cannot be read.");
        return false;
    }
    root->local_path = vault_sync::vault_sync_clean_absolute_path(folder.absoluteFilePath());
    if (error && !error->isEmpty())
        error->clear();
    return true;
}

// Always false: no pass was started.
bool AgentVaultSyncEngineService::Impl::pause_root_for_error(DesktopVaultSyncRoot root, const QString &error)
{
    // root is a private copy. The same changed copy goes to the database and, for the selected
    // workspace, to memory, so the two agree when the write succeeds.
    root.paused = true;
    root.last_error =
        safe_error(error, QStringLiteral("Vault Sync paused because the local sync folder is not safe to scan."));
    root.updated_at = now_seconds();
    // The pause holds in memory even when the row cannot be written.
    if (state_store_open())
        (void)dependencies.state_store->save_vault_sync_root(root);
    AgentVaultSyncState &s = sync_state();
    // s.root describes the selected workspace, so a pause of another workspace's root must not
    // replace it or show its error.
    const bool selected = root.workspace_id == vault_state().selected_workspace_id;
    if (selected) {
        s.root = root;
        s.error = root.last_error;
        s.status_text = QStringLiteral("Vault Sync is paused");
    }
    s.pass_running = false;
    s.pass_root_id.clear();
    s.pass_workspace_id.clear();
    s.progress = AgentVaultSyncProgressState();
    // The pass state is reset at once, but the worker may still be running; the flag tells it to
    // stop.
    if (s.pass_cancel)
        s.pass_cancel->exchange(true);
    const AgentVaultSyncRuntime::Resources r = resources();
    // Moving the sequence is what makes a result still on its way count as outdated.
    ++*r.run_sequence;
    // Both timers are stopped so that neither a poll nor a late file change starts a pass on the
    // folder just paused.
    r.poll_timer->stop();
    r.debounce_timer->stop();
    if (selected)
        reset_watcher(QStringLiteral("local-root-invalid"));
    // The pass's result is now stale and never reports its end: what waited for it goes on.
    start_pending_setting_persistence_if_ready();
    // A pause the watcher found (the folder gone, with nothing asked) has no reply to carry it:
    // the window hears of it from the snapshot.
    schedule_broadcast();
    return false;
}

} // namespace vorlen::desktop::agent_detail
