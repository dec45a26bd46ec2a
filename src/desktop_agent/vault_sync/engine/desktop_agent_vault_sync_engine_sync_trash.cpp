// The Sync Trash half of the engine: its figures measured on a refresh thread per call (only
// the latest refresh of a root still current is published), old batches pruned at most hourly
// but never one holding a local file a pending download is to replace, and the restore and
// empty requests run one at a time on the worker pool.
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_service_p.h"
#include "desktop_agent/vault_sync/engine/trash/desktop_agent_vault_sync_trash_refresh.h"
#include "desktop_agent/vault_sync/pass/vault_sync_intent_recovery.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault_sync/vault_sync_immediate_delete.h"
#include "desktop_client/vault_sync/vault_sync_trash_store.h"
#include "desktop_ipc/desktop_ipc_server.h"

#include <QJsonArray>
#include <QPointer>
#include <QThread>

namespace vorlen::desktop::agent_detail {

namespace {

using Impl = AgentVaultSyncEngineService::Impl;

// One hour in milliseconds, compared with the start times of two prunes of the same root.
constexpr qint64 kTrashPruneSpacingMs = 3600000;

// The root handed in is a copy taken when a refresh or request began, and the loaded root may have
// been replaced or unloaded since. Results coming back from a thread or the worker pool pass this
// test before they touch the shown state. No loaded root counts as not current.
bool root_still_current(const Impl &impl, const DesktopVaultSyncRoot &root)
{
    const AgentVaultSyncState &s = impl.sync_state();
    return s.root && vault_sync::vault_sync_immediate_trash_root_binding_matches(root, *s.root);
}

// A counter that was not supplied reads as 0 both when a request starts and when it returns, so
// its before-and-after comparison passes instead of blocking the request.
std::uint64_t generation_of(const std::uint64_t *counter)
{
    return counter ? *counter : 0;
}

// The batches holding the set-aside copy of a local file that a download has yet to replace:
// until that download lands the copy may be the only one of the user's version. False when the
// intents cannot be read; the caller then prunes nothing.
bool open_replacement_trash_batches(
    const Impl &impl, const QString &root_id, QSet<QString> *batches)
{
    const auto skipped = [&root_id](const QString &error) {
        VF_LOG_WARNING("desktop_agent vault_sync trash_prune_skipped sync_root_fp={} "
                       "reason=intents-unreadable error={}",
            diagnostic_fingerprint(root_id), error.trimmed());
        return false;
    };
    if (!impl.state_store_open())
        return skipped(QStringLiteral("state store closed"));
    QString error;
    const std::vector<DesktopVaultSyncMutationIntent> intents
        = impl.dependencies.state_store->vault_sync_mutation_intents(root_id, &error);
    // The error text is what tells a failed read from a root with no open intents. Taking an empty
    // list at face value here would leave the kept set empty and let the prune delete copies that
    // are still needed.
    if (!error.trimmed().isEmpty())
        return skipped(error);
    for (const DesktopVaultSyncMutationIntent &intent : intents) {
        if (intent.mutation_kind.trimmed()
            != QLatin1String(vault_sync::vault_sync_intent_kind_download_replacement))
            continue;
        // A destination that lies in no trash batch yields no value and protects nothing. Several
        // intents pointing into the same batch collapse to one entry in the set.
        if (const std::optional<QString> batch
            = vault_sync::vault_sync_trash_batch_of(intent.destination_local_relative_path))
            batches->insert(*batch);
    }
    return true;
}

// Sync Trash refusals go to "trash_error", never to the Vault Sync error.
void refuse_with_trash_error(AgentVaultSyncState &s, const QString &text,
    const AgentVaultSyncEngineService::Completion &completion)
{
    // The text is stored before the completion runs, so a completion that reads the state already
    // finds the reason for its false.
    s.trash_error = text;
    if (completion)
        completion(false);
}

// A prune deletes for good on its thread whether or not its figures are still wanted, so it is
// logged and spaced even when a newer refresh overtook it.
void record_refresh_prune(Impl &impl, const AgentVaultSyncTrashRefreshResult &result,
    const DesktopVaultSyncRoot &root, qint64 started_ms, int retention_days)
{
    // A prune that failed or was not tried leaves the recorded time alone, so the next refresh may
    // try again without waiting out the hour. One that ran and found nothing to delete still
    // counts and is recorded.
    if (!result.prune_attempted || !result.prune_error.trimmed().isEmpty())
        return;
    // The spacing runs from the start of the refresh, not from its end. The key is trimmed here
    // just as it is for the lookup in start_trash_refresh; the two must stay alike or the spacing
    // would not take effect.
    impl.last_prune_ms_by_root.insert(root.sync_root_id.trimmed(), started_ms);
    if (result.pruned_batches > 0) {
        VF_LOG_INFO(
            "desktop_agent vault_sync trash_pruned sync_root_fp={} batches={} retention_days={}",
            diagnostic_fingerprint(root.sync_root_id.trimmed()), result.pruned_batches,
            retention_days);
    }
}

// The caller must already have checked the generation and the root, as nothing is checked here.
// The figures are replaced as one set before the broadcast, so a client does not see a new size
// beside an old batch list.
void apply_refresh_result(Impl &impl, const AgentVaultSyncTrashRefreshResult &result)
{
    AgentVaultSyncState &s = impl.sync_state();
    const vault_sync::VaultSyncTrashStats &stats = result.stats;
    s.trash_bytes = stats.bytes;
    s.trash_files = stats.files;
    s.trash_batches = stats.batch_count;
    s.trash_oldest_created_at = stats.oldest_created_at;
    s.trash_batch_list = trash_batches_to_json(stats.batches);
    // A prune error takes precedence over a measuring error. When both are empty this also clears
    // the previous text.
    s.trash_error
        = result.prune_error.trimmed().isEmpty() ? result.stats_error : result.prune_error;
    impl.broadcast_now();
}

// Last step of a restore or empty request, posted back from the worker pool. It gives up the busy
// flag, drops an outcome that no longer applies, and otherwise sets the status, starts new figures
// and answers the completion.
void finish_trash_mutation(Impl &impl, const AgentVaultSyncTrashMutationRequest &request,
    std::uint64_t generation, const AgentVaultSyncTrashMutationOutcome &outcome,
    const AgentVaultSyncEngineService::Completion &completion)
{
    const AgentVaultSyncRuntime::Resources r = impl.resources();
    // The flag belongs to the operation with the latest number. If operation 4 returns when the
    // counter already stands at 5, clearing the flag would open the door to a second operation
    // beside number 5.
    const bool current = generation == *r.trash_operation_generation;
    if (current)
        *r.trash_operation_busy = false;
    // Comes before the early return below, so the watcher is told of the end even when the outcome
    // is stale.
    impl.interactive_operation_ended();
    // The state may by now describe another root, so a stale outcome answers false and leaves the
    // trash error and status text untouched.
    if (!current || !root_still_current(impl, request.root)) {
        if (completion)
            completion(false);
        return;
    }
    AgentVaultSyncState &s = impl.sync_state();
    if (!outcome.ok) {
        // The refresh starts by clearing the trash error: the reason is set after it, so the
        // answer carries it until the new figures arrive.
        impl.refresh_trash_for_root(request.root, false, false);
        s.trash_error = impl.safe_error(outcome.error,
            request.restore ? QStringLiteral("Could not restore sync trash.")
                            : QStringLiteral("Could not empty sync trash."));
        if (completion)
            completion(false);
        return;
    }
    s.trash_error.clear();
    s.status_text = request.restore ? QStringLiteral("Sync trash restored")
                                    : QStringLiteral("Sync trash emptied");
    if (request.restore) {
        impl.rebuild_watcher();
        // The watcher is told to overlook our own moves, so it will not ask for the pass that
        // takes the restored items to the vault: ask for it here, at once.
        if (request.root.enabled && !request.root.paused
            && impl.vault_state().key_material_unlocked)
            impl.schedule_replan(request.root.sync_root_id);
    }
    // Measures without pruning and without reading the settings again. The completion below does
    // not wait for the figures, which reach clients through their own broadcast.
    impl.refresh_trash_for_root(request.root, false, false);
    if (completion)
        completion(true);
}

} // namespace

// Resets the same fields that apply_refresh_result fills. It sends no broadcast, so a caller that
// wants clients to see the zeros must schedule one.
void AgentVaultSyncEngineService::Impl::clear_trash_snapshot()
{
    AgentVaultSyncState &sync = sync_state();
    sync.trash_bytes = 0;
    sync.trash_files = 0;
    sync.trash_batches = 0;
    sync.trash_oldest_created_at = 0;
    sync.trash_batch_list = QJsonArray();
    sync.trash_error.clear();
}

void AgentVaultSyncEngineService::Impl::refresh_trash_for_root(
    const DesktopVaultSyncRoot &root, bool allow_prune, bool reload_settings)
{
    (void)start_trash_refresh(root, allow_prune, reload_settings);
}

// True means that a measuring thread was started, or that there was no folder to measure and the
// figures were zeroed. It does not mean that new figures are ready. Settings still in motion or a
// missing runtime context give false.
bool AgentVaultSyncEngineService::Impl::start_trash_refresh(
    const DesktopVaultSyncRoot &root, bool allow_prune, bool reload_settings)
{
    AgentVaultSyncState &s = sync_state();
    const QString local_path = root.local_path.trimmed();
    if (local_path.isEmpty()) {
        clear_trash_snapshot();
        schedule_broadcast();
        return true;
    }
    s.trash_error.clear();
    const AgentVaultSyncRuntime::Resources r = resources();
    // While a settings write or read is outstanding, the prune switch and retention days used
    // below could be out of date, and a prune cannot be undone. No thread is started in that case.
    if (reload_settings) {
        refresh_settings_from_store();
        if (*r.settings_busy || *r.settings_refresh_pending)
            return false;
    }
    // The finished handler runs in this object's thread, which is what lets it change the state
    // without a lock. Without the object a result could not be delivered.
    QObject *context = dependencies.runtime_context;
    if (!context)
        return false;
    const qint64 started_ms = now_ms();
    const QString root_id = root.sync_root_id.trimmed();
    // 0 stands for no prune recorded for this root and makes one due at once.
    const qint64 last_prune_ms = last_prune_ms_by_root.value(root_id, 0);
    const int retention_days = s.trash_retention_days;
    AgentVaultSyncTrashRefreshJob job;
    job.local_path = local_path;
    // Every condition must hold, and a retention below one day turns pruning off. With a last
    // prune at 1,000,000 ms, a refresh started at 4,599,999 ms only measures, while one started at
    // 4,600,000 ms may prune.
    job.prune = allow_prune && s.trash_auto_prune_enabled && retention_days >= 1
        && !root_has_active_work(root_id)
        && (last_prune_ms <= 0 || started_ms - last_prune_ms >= kTrashPruneSpacingMs);
    // The intents are read just when a prune is otherwise due. If they cannot be read the prune is
    // dropped, but the thread still measures the trash.
    if (job.prune && !open_replacement_trash_batches(*this, root_id, &job.kept_batches))
        job.prune = false;
    job.retention_days = retention_days;
    job.now_seconds = started_ms / 1000;
    job.background_work_allowed = dependencies.background_work_allowed;
    job.runtime_stopping = dependencies.runtime_stopping;
    // Taking a new number retires the refreshes still running. If number 7 is under way when 8
    // starts, 7 fails the equality test in its finished handler and its figures are dropped,
    // whichever ends first.
    const std::uint64_t generation = ++*r.trash_refresh_generation;

    // Written by the thread and read by the finished handler, which runs after the work has
    // returned, so no lock is needed. Both lambdas share ownership, so the result outlives
    // whichever is destroyed first.
    auto result = std::make_shared<AgentVaultSyncTrashRefreshResult>();
    QThread *thread
        = QThread::create([job, result] { run_vault_sync_trash_refresh(job, result.get()); });
    r.refresh_threads->insert(thread);
    const std::weak_ptr<Impl> weak = weak_self;
    // A server that was given and is gone means the agent is going down: nobody to publish to.
    const QPointer<QObject> server(dependencies.ipc_server);
    // A QPointer is null both when no server was given and when the server has been destroyed.
    // This flag tells the two apart, so an engine set up without a server still applies its
    // figures.
    const bool had_server = dependencies.ipc_server != nullptr;
    QObject::connect(thread, &QThread::finished, context,
        [weak, server, had_server, thread, result, root, generation, started_ms, retention_days] {
            const std::shared_ptr<Impl> self = weak.lock();
            if (!self)
                return;
            const AgentVaultSyncRuntime::Resources res = self->resources();
            // The thread leaves the set before the freshness tests, since an overtaken refresh has
            // ended too and would otherwise stay listed after its deletion.
            res.refresh_threads->remove(thread);
            record_refresh_prune(*self, *result, root, started_ms, retention_days);
            if ((had_server && !server) || generation != *res.trash_refresh_generation
                || !root_still_current(*self, root))
                return;
            apply_refresh_result(*self, *result);
        });
    // The thread is its own receiver here, so it is deleted even if the runtime context or the
    // engine has gone. Both connections are made before the start, so a very short run cannot
    // finish unheard.
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start(QThread::LowPriority);
    return true;
}

// Runs in three steps: refusals at once, a settings read on the worker pool, then a refresh back
// on the runtime that is allowed to prune. A true answer says that the refresh was started, not
// that its figures have arrived.
void AgentVaultSyncEngineService::Impl::refresh_trash_interactive(Completion completion)
{
    AgentVaultSyncState &s = sync_state();
    const AgentVaultSyncRuntime::Resources r = resources();
    const auto refuse_trash
        = [&s, &completion](const QString &text) { refuse_with_trash_error(s, text, completion); };
    if (*r.control_busy)
        return refuse_trash(QStringLiteral("A Vault Sync control update is already in progress."));
    if (*r.settings_busy)
        return refuse_trash(
            QStringLiteral("Wait for the active Vault Sync settings update to finish."));
    if (*r.trash_operation_busy)
        return refuse_trash(QStringLiteral("A Sync Trash operation is already in progress."));
    // Having no root is a valid state with an empty trash, so it answers true and not with a
    // refusal.
    if (!s.root) {
        clear_trash_snapshot();
        if (completion)
            completion(true);
        return;
    }
    const DesktopVaultSyncRoot root = *s.root;
    // These counters are noted before the job leaves and compared when it returns. A change in any
    // of them means the values read may belong to an earlier situation, and the request answers
    // false.
    const std::uint64_t worker_generation = generation_of(dependencies.worker_generation);
    const std::uint64_t workspaces_generation = generation_of(dependencies.workspaces_generation);
    const std::uint64_t settings_generation = *r.settings_generation;
    // Path and open flag are taken here, so the worker job works on copies and does not touch the
    // engine's state from another thread.
    const QString database_path = state_database_path();
    const bool store_open
        = dependencies.session_state && dependencies.session_state->state_store_open;
    const std::weak_ptr<Impl> weak = weak_self;
    const QPointer<QObject> context(dependencies.runtime_context);
    auto done = std::make_shared<Completion>(completion);
    const bool queued
        = enqueue_worker_job([weak, context, done, root, worker_generation, workspaces_generation,
                                 settings_generation, database_path, store_open] {
              const AgentVaultSyncTrashSettingsRead read
                  = run_vault_sync_trash_settings_read(database_path, store_open);
              post_to_runtime(weak, context,
                  [done, root, worker_generation, workspaces_generation, settings_generation, read](
                      Impl &impl) {
                      const Completion &completion = *done;
                      const auto answer = [&completion](bool ok) {
                          if (completion)
                              completion(ok);
                      };
                      const AgentVaultSyncRuntime::Resources res = impl.resources();
                      if (generation_of(impl.dependencies.worker_generation) != worker_generation
                          || generation_of(impl.dependencies.workspaces_generation)
                              != workspaces_generation
                          || !root_still_current(impl, root))
                          return answer(false);
                      // A setting written meanwhile is newer than what was read.
                      if (*res.settings_busy || *res.settings_generation != settings_generation)
                          return answer(false);
                      AgentVaultSyncState &s = impl.sync_state();
                      if (!read.ok) {
                          s.trash_error = impl.safe_error(
                              read.error, QStringLiteral("Could not load Vault Sync settings."));
                          return answer(false);
                      }
                      // These must be stored before start_trash_refresh, which takes the prune
                      // switch and retention days from the state. It is told not to reload the
                      // settings, as they have just been read.
                      s.pause_on_empty_scan = read.pause_on_empty_scan;
                      s.restore_local_deletes = read.restore_local_deletes;
                      s.trash_auto_prune_enabled = read.trash_auto_prune;
                      s.trash_retention_days = read.trash_retention_days;
                      answer(impl.start_trash_refresh(root, true, false));
                  });
          });
    if (!queued)
        refuse_trash(QStringLiteral("IPC worker is unavailable."));
}

// The busy flag is taken before the job is queued and given back either in finish_trash_mutation
// or in the failure path at the end. A new way out between the two must release it as well, or
// later requests would be refused.
void AgentVaultSyncEngineService::Impl::mutate_trash_interactive(
    InteractiveTrashMutation mutation, Completion completion)
{
    AgentVaultSyncState &s = sync_state();
    const AgentVaultSyncRuntime::Resources r = resources();
    const auto refuse_trash
        = [&s, &completion](const QString &text) { refuse_with_trash_error(s, text, completion); };
    // A disabled root's result could never be applied: its restore would land unreported.
    if (!s.root || !s.root->enabled)
        return refuse_trash(QStringLiteral("Enable Vault Sync first."));
    if (*r.control_busy)
        return refuse_trash(QStringLiteral("A Vault Sync control update is already in progress."));
    if (*r.trash_operation_busy)
        return refuse_trash(QStringLiteral("A Sync Trash operation is already in progress."));
    if (*r.settings_busy)
        return refuse_trash(
            QStringLiteral("Wait for the active Vault Sync settings update to finish."));
    // A restore or empty changes files that a running pass may be working on, so it waits until
    // the root has no active work.
    if (root_has_active_work(s.root->sync_root_id))
        return refuse_trash(mutation.restore
                ? QStringLiteral(
                    "Pause or finish active Vault Sync work before restoring sync trash.")
                : QStringLiteral(
                    "Pause or finish active Vault Sync work before emptying sync trash."));

    // The worker gets its own copy of the root and the selection. The same copy comes back with
    // the outcome, to be compared with whichever root is loaded by then.
    AgentVaultSyncTrashMutationRequest request;
    request.root = *s.root;
    request.restore = mutation.restore;
    request.batch_id = std::move(mutation.batch_id);
    request.relative_paths = std::move(mutation.relative_paths);
    *r.trash_operation_busy = true;
    const std::uint64_t generation = ++*r.trash_operation_generation;
    const std::weak_ptr<Impl> weak = weak_self;
    const QPointer<QObject> context(dependencies.runtime_context);
    auto done = std::make_shared<Completion>(completion);
    const bool queued = enqueue_worker_job([weak, context, done, request, generation] {
        const AgentVaultSyncTrashMutationOutcome outcome = run_vault_sync_trash_mutation(request);
        post_to_runtime(weak, context, [done, request, generation, outcome](Impl &impl) {
            finish_trash_mutation(impl, request, generation, outcome, *done);
        });
    });
    if (queued)
        return;
    // With nothing queued, finish_trash_mutation will not run, so its clean-up is done here: the
    // flag is released, the watcher is told the operation is over, and the caller gets its
    // refusal.
    if (generation == *r.trash_operation_generation)
        *r.trash_operation_busy = false;
    interactive_operation_ended();
    refuse_trash(QStringLiteral("IPC worker is unavailable."));
}

} // namespace vorlen::desktop::agent_detail
