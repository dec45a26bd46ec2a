/*
 * Saves the four Vault Sync settings and starts a pass when the user asks for one. A setter passes
 * the busy rule, raises `settings_busy`, takes a new settings generation and leaves one write in
 * the waiting slot, which goes to the worker pool once no pass runs. The worker posts its outcome
 * back to the runtime thread, where the flag is lowered, the settings are read again and the
 * caller is answered. An outcome counts only while its generation is still the current one. A sync
 * request is answered first, and its pass starts in a later turn of the event loop.
 */
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_jobs.h"

#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_service_p.h"
#include "desktop_client/vault_sync/vault_sync_settings.h"
#include "desktop_agent/vault_sync/engine/reconcile/desktop_agent_vault_sync_reconcile_service.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"

#include <QPointer>
#include <QTimer>

#include <exception>

namespace vorlen::desktop::agent_detail {

// Runs on a worker thread with copied arguments and touches no engine state. Each failure,
// exceptions included, comes back in the outcome: the caller has to post something, or
// `settings_busy` would stay raised.
AgentVaultSyncSettingWriteOutcome run_vault_sync_setting_write(
    const QString &database_path, bool store_open, const QString &key, const QString &value)
{
    AgentVaultSyncSettingWriteOutcome outcome;
    try {
        if (!store_open || database_path.trimmed().isEmpty()) {
            outcome.error = QStringLiteral("Local state storage is required for Vault Sync settings.");
            return outcome;
        }
        if (key.trimmed().isEmpty()) {
            outcome.error = QStringLiteral("Vault Sync setting key is unavailable.");
            return outcome;
        }
        // The job opens its own store from the path instead of borrowing the engine's
        // `state_store`, which the runtime thread reads.
        SqliteDesktopStateStore store(database_path);
        if (!store.open(&outcome.error) || !store.set_setting(key, value, &outcome.error))
            return outcome;
        outcome.ok = true;
        outcome.error.clear();
    } catch (const std::exception &failure) {
        outcome.ok = false;
        outcome.error = QString::fromUtf8(failure.what());
    } catch (...) {
        outcome.ok = false;
        outcome.error = QStringLiteral("Unexpected Vault Sync settings persistence failure.");
    }
    return outcome;
}


namespace {

using Impl = AgentVaultSyncEngineService::Impl;
namespace settings = vault_sync_settings;

// Runs one event loop turn or more after the request was answered, so every condition is checked
// afresh. The id comparison stops it from syncing a different root that became active in between.
void sync_now_follow_up(Impl &impl, const QString &root_id)
{
    AgentVaultSyncState &s = impl.sync_state();
    const AgentVaultSyncRuntime::Resources r = impl.resources();
    if (*r.control_busy || *r.trash_operation_busy || !s.root || s.root->sync_root_id != root_id
        || s.root->paused || !s.root->enabled)
        return;
    if (s.pass_running || s.immediate_trash_running) {
        // The running pass may have scanned before the edit the user asks about.
        if (impl.reconcile && impl.reconcile->request_pass_after_running(root_id))
            return;
        // Reached when no follow-up pass could be requested. The request then falls back to the
        // ordinary poll interval, and only while the key material is unlocked.
        if (impl.vault_state().key_material_unlocked)
            impl.schedule_poll(impl.runtime->configuration().timer_interval_ms);
        return;
    }
    impl.run_root(*s.root, true);
}

void apply_setting_outcome(Impl &impl, const Impl::PendingSettingWrite &write,
                           const AgentVaultSyncSettingWriteOutcome &outcome)
{
    const AgentVaultSyncRuntime::Resources r = impl.resources();
    // A newer write or a reset has moved the counter, for example write 4 against counter 5.
    // `settings_busy` may now belong to someone else, so this outcome leaves the flag, the timers
    // and the settings alone and only answers its caller.
    if (write.generation != *r.settings_generation) {
        if (write.completion)
            write.completion(false);
        return;
    }
    *r.settings_busy = false;
    impl.interactive_operation_ended();
    // The flag must be down before this call: with it raised the refresh would only mark itself
    // pending and read nothing.
    impl.refresh_settings_from_store();
    impl.schedule_poll(impl.runtime->configuration().timer_interval_ms);
    AgentVaultSyncState &s = impl.sync_state();
    if (outcome.ok) {
        // Runs after the refresh, so the new value reaches memory even if reading the store back
        // failed, and the follow-up work in `apply` sees all settings as they now stand.
        if (write.apply)
            write.apply(impl);
        if (!s.error.isEmpty())
            s.error.clear();
        if (write.completion)
            write.completion(true);
    } else {
        s.error = impl.safe_error(outcome.error, QStringLiteral("Could not save app settings."));
        if (write.completion)
            write.completion(false);
    }
    impl.broadcast_now();
}

// The common path of the four setters. The busy rule is asked before `unchanged`, so even a value
// that is already set is refused while another operation is busy.
void set_setting(Impl &impl, bool unchanged, const QString &key, const QString &value,
                 std::function<void(Impl &)> apply, AgentVaultSyncEngineService::Completion completion,
                 bool advance_sync_generation)
{
    vault_sync_drop_stale_pending_enable(impl);
    const QString busy = impl.busy_refusal_text(true);
    if (!busy.isEmpty())
        return impl.refuse(busy, completion);
    // An unchanged value succeeds without a write, which also spares the running pass: queuing a
    // write would cancel it and stop the timers.
    if (unchanged) {
        if (completion)
            completion(true);
        return;
    }
    impl.enqueue_setting_persistence(key, value, std::move(apply), std::move(completion),
                                     advance_sync_generation);
}

// The prune limit is forgotten, so the refresh after a retention or pruning change prunes now.
void refresh_trash_after_trash_setting(Impl &impl)
{
    AgentVaultSyncState &s = impl.sync_state();
    impl.last_prune_ms_by_root.clear();
    // Pruning is allowed, and the settings are not reloaded because the caller has just put the
    // new value in memory.
    if (s.root)
        impl.refresh_trash_for_root(*s.root, true, false);
}

} // namespace

// True means the request was taken, not that a pass has finished or even started. With work
// already in the way it is answered true as well; only a missing, disabled or paused root is
// refused.
void AgentVaultSyncEngineService::Impl::sync_now_interactive(Completion completion)
{
    vault_sync_drop_stale_pending_enable(*this);
    AgentVaultSyncState &s = sync_state();
    const AgentVaultSyncRuntime::Resources r = resources();
    // An edit waiting out a repeated 409 goes with the next pass, also when one runs now.
    if (s.root && reconcile && reconcile->offer_held_uploads_now(s.root->sync_root_id) && s.pass_running)
        reconcile->schedule_replan(s.root->sync_root_id);
    // The running pass may already be past the file the user has in mind, so another one is asked
    // for behind it.
    if (s.pass_running && s.root && reconcile)
        (void)reconcile->request_pass_after_running(s.root->sync_root_id);
    if (s.pass_running || s.immediate_trash_running || *r.trash_operation_busy || *r.control_busy) {
        // The operation in the way asks for nothing when it ends: the watcher asks then.
        if (!s.pass_running && (*r.trash_operation_busy || *r.control_busy) && s.root)
            runtime->watcher_service().note_change_not_scheduled(s.root->sync_root_id);
        if (!s.error.isEmpty())
            s.error.clear();
        if (completion)
            completion(true);
        return;
    }
    if (!s.root || !s.root->enabled)
        return refuse(QStringLiteral("Enable Vault Sync first."), completion);
    if (s.root->paused) {
        const bool review = s.safety_event && s.safety_event->sync_root_id == s.root->sync_root_id;
        return refuse(review ? QStringLiteral("Inspect the Vault Sync review before syncing.")
                             : QStringLiteral("Resume Vault Sync before syncing."),
                      completion);
    }
    // The answer goes out before the pass is started, and the zero timer lets the caller return
    // first. The root's id is copied because the active root may change before the timer fires.
    if (completion)
        completion(true);
    const QString root_id = s.root->sync_root_id;
    const std::weak_ptr<Impl> weak = weak_self;
    if (QObject *context = dependencies.runtime_context) {
        QTimer::singleShot(0, context, [weak, root_id] {
            if (const std::shared_ptr<Impl> self = weak.lock())
                sync_now_follow_up(*self, root_id);
        });
    }
}

void AgentVaultSyncEngineService::Impl::set_pause_on_empty_scan_interactive(bool enabled, Completion completion)
{
    set_setting(*this, sync_state().pause_on_empty_scan == enabled, settings::pause_on_empty_scan_key(),
                settings::bool_text(enabled),
                [enabled](Impl &impl) { impl.sync_state().pause_on_empty_scan = enabled; },
                std::move(completion), false);
}

// Unlike the other three setters this one advances the worker context generation, so work begun
// under the old choice no longer matches the counter. A debounced run then plans with the new one.
void AgentVaultSyncEngineService::Impl::set_restore_local_deletes_interactive(bool enabled, Completion completion)
{
    set_setting(*this, sync_state().restore_local_deletes == enabled, settings::restore_local_deletes_key(),
                settings::bool_text(enabled),
                [enabled](Impl &impl) {
                    impl.sync_state().restore_local_deletes = enabled;
                    if (impl.sync_state().root)
                        impl.schedule_debounced_run();
                },
                std::move(completion), true);
}

// The number is clamped before it is compared. A request beyond the limit, made while the limit
// itself is in force, therefore counts as unchanged and writes nothing.
void AgentVaultSyncEngineService::Impl::set_trash_retention_days_interactive(int days, Completion completion)
{
    const int clamped = settings::clamp_trash_retention_days(days);
    set_setting(*this, sync_state().trash_retention_days == clamped, settings::trash_retention_days_key(),
                settings::int_text(clamped),
                [clamped](Impl &impl) {
                    impl.sync_state().trash_retention_days = clamped;
                    refresh_trash_after_trash_setting(impl);
                },
                std::move(completion), false);
}

void AgentVaultSyncEngineService::Impl::set_trash_auto_prune_interactive(bool enabled, Completion completion)
{
    set_setting(*this, sync_state().trash_auto_prune_enabled == enabled, settings::trash_auto_prune_key(),
                settings::bool_text(enabled),
                [enabled](Impl &impl) {
                    impl.sync_state().trash_auto_prune_enabled = enabled;
                    refresh_trash_after_trash_setting(impl);
                },
                std::move(completion), false);
}

// Expects a caller that has passed the busy rule, since there is only one waiting slot. Everything
// the worker will need is copied into the write here, so it does not depend on later changes to
// the session.
void AgentVaultSyncEngineService::Impl::enqueue_setting_persistence(QString key, QString value,
                                                                    std::function<void(Impl &)> apply,
                                                                    Completion completion,
                                                                    bool advance_sync_generation)
{
    const AgentVaultSyncRuntime::Resources r = resources();
    *r.settings_busy = true;
    // The counter is raised first and then copied: from 7 both become 8, and they stay equal until
    // something else moves the counter.
    const std::uint64_t generation = ++*r.settings_generation;
    if (advance_sync_generation)
        r.worker_context_generation->fetch_add(1);
    // Neither timer may fire while the write is under way. The poll is scheduled again when the
    // write ends, whether it succeeded or not.
    r.poll_timer->stop();
    r.debounce_timer->stop();
    auto write = std::make_shared<PendingSettingWrite>();
    write->generation = generation;
    write->state_database_path = state_database_path();
    write->state_store_open = dependencies.session_state && dependencies.session_state->state_store_open;
    write->key = std::move(key);
    write->value = std::move(value);
    write->apply = std::move(apply);
    write->completion = std::move(completion);
    write->advance_sync_generation = advance_sync_generation;
    pending_setting_write = std::move(write);
    // A pass runs with one set of settings: it ends early and the write waits for its end.
    AgentVaultSyncState &s = sync_state();
    if (s.pass_running && s.pass_cancel)
        s.pass_cancel->exchange(true);
    start_pending_setting_persistence_if_ready();
}

// May be called at any moment: with nothing waiting, or with a pass still running, the write stays
// where it is until a later call.
void AgentVaultSyncEngineService::Impl::start_pending_setting_persistence_if_ready()
{
    // A folder change waits for the same pass to end.
    start_pending_enable_if_ready();
    if (!pending_setting_write || sync_state().pass_running)
        return;
    // The slot is emptied before the job is queued, so a second call cannot start the same write
    // twice.
    std::shared_ptr<PendingSettingWrite> write = std::exchange(pending_setting_write, {});
    const std::weak_ptr<Impl> weak = weak_self;
    QPointer<QObject> context(dependencies.runtime_context);
    // The worker holds the engine only weakly; it is locked in the posted call, on the runtime
    // thread. The context is checked on both sides because it can go away while the job runs or
    // while the call waits in the queue.
    const bool queued = enqueue_worker_job([weak, context, write] {
        const AgentVaultSyncSettingWriteOutcome outcome = run_vault_sync_setting_write(
            write->state_database_path, write->state_store_open, write->key, write->value);
        if (!context)
            return;
        QMetaObject::invokeMethod(
            context.data(),
            [weak, context, write, outcome] {
                if (!context)
                    return;
                if (const std::shared_ptr<Impl> self = weak.lock())
                    apply_setting_outcome(*self, *write, outcome);
            },
            Qt::QueuedConnection);
    });
    if (queued)
        return;
    // The pool took no job, so no outcome will ever arrive and the busy state is undone here. The
    // generation check keeps this from lowering a flag that a newer write has raised.
    const AgentVaultSyncRuntime::Resources r = resources();
    if (write->generation == *r.settings_generation) {
        *r.settings_busy = false;
        interactive_operation_ended();
        refresh_settings_from_store();
        schedule_poll(runtime->configuration().timer_interval_ms);
    }
    sync_state().error = QStringLiteral("IPC worker is unavailable.");
    if (write->completion)
        write->completion(false);
    broadcast_now();
}

// While a write is under way the store may hold either the old or the new value, so the refresh is
// only noted. The end of the write calls this again with the flag down.
void AgentVaultSyncEngineService::Impl::refresh_settings_from_store()
{
    const AgentVaultSyncRuntime::Resources r = resources();
    if (*r.settings_busy) {
        *r.settings_refresh_pending = true;
        return;
    }
    *r.settings_refresh_pending = false;
    AgentVaultSyncState &s = sync_state();
    // Without an open store all four settings return to their defaults together, replacing what
    // was in memory.
    if (!state_store_open()) {
        s.pause_on_empty_scan = settings::kPauseOnEmptyScanDefault;
        s.restore_local_deletes = settings::kRestoreLocalDeletesDefault;
        s.trash_auto_prune_enabled = settings::kTrashAutoPruneDefault;
        s.trash_retention_days = settings::kTrashRetentionDaysDefault;
        return;
    }
    SqliteDesktopStateStore &store = *dependencies.state_store;
    // The order of the keys fixes the meaning of `values[0]` to `values[3]` below, so both places
    // must change together.
    const QString keys[] = {settings::pause_on_empty_scan_key(), settings::restore_local_deletes_key(),
                            settings::trash_auto_prune_key(), settings::trash_retention_days_key()};
    std::optional<QString> values[4];
    // Nothing is assigned until all four reads have succeeded. If the third fails, the first two
    // are thrown away and memory keeps its earlier set.
    for (int i = 0; i < 4; ++i) {
        QString error;
        values[i] = store.setting(keys[i], &error);
        if (!error.trimmed().isEmpty()) {
            // Half a set would plan a pass with settings that were never chosen together.
            VF_LOG_WARNING("desktop_agent vault_sync settings_read_failed error={}", error.trimmed());
            return;
        }
    }
    s.pause_on_empty_scan = settings::bool_value(values[0], settings::kPauseOnEmptyScanDefault);
    s.restore_local_deletes = settings::bool_value(values[1], settings::kRestoreLocalDeletesDefault);
    s.trash_auto_prune_enabled = settings::bool_value(values[2], settings::kTrashAutoPruneDefault);
    s.trash_retention_days = settings::trash_retention_days_value(values[3]);
}

} // namespace vorlen::desktop::agent_detail
