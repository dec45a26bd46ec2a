#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_jobs.h"

#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_coordinator_service.h"
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_service_p.h"

#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"
#include "desktop_client/vault_sync/vault_sync_safety_event.h"
#include "native_relay/vault/vault_download_output.h"
#include "native_relay/vault/vault_transfer_worker.h"

#include <QDateTime>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <exception>
#include <memory>

namespace vorlen::desktop::agent_detail {

namespace {

using Control = AgentVaultSyncEngineService::InteractiveControl;

const QString kRootUnavailable = QStringLiteral("Vault Sync root is unavailable.");

QString resume_id_of(const DesktopTransferQueueRecord &record)
{
    const QString resume = record.resume_id.trimmed();
    return resume.isEmpty() ? record.transfer_id.trimmed() : resume;
}

bool removes_transfers(Control control)
{
    return control == Control::cancel || control == Control::disable;
}

bool requeues(Control control)
{
    return control == Control::resume || control == Control::safety_apply
        || control == Control::safety_revert;
}

void persist_control(const AgentVaultSyncControlPersistenceRequest &request,
                     AgentVaultSyncControlPersistenceResult &result)
{
    const auto fail = [&result](const QString &text) { result.error = text; };
    DesktopVaultSyncRoot root = request.root;
    QString root_id = root.sync_root_id.trimmed();
    if (root_id.isEmpty())
        root_id = request.sync_root_id.trimmed();
    if (root_id.isEmpty())
        return fail(kRootUnavailable);

    std::unique_ptr<SqliteDesktopStateStore> store;
    QString error;
    if (!request.store_open) {
        if (root.sync_root_id.trimmed().isEmpty())
            return fail(kRootUnavailable);
    } else {
        if (request.database_path.trimmed().isEmpty())
            return fail(QStringLiteral("Local Vault Sync storage is unavailable."));
        store = std::make_unique<SqliteDesktopStateStore>(request.database_path);
        if (!store->open(&error))
            return fail(error);
    }
    if (store && root.sync_root_id.trimmed().isEmpty()) {
        std::optional<DesktopVaultSyncRoot> stored = store->vault_sync_root(root_id, &error);
        if (!stored)
            return fail(error.trimmed().isEmpty() ? kRootUnavailable : error);
        root = *stored;
    }
    root_id = root.sync_root_id.trimmed();
    // A disabled root may be disabled again; nothing else acts on one.
    if (request.control != Control::disable && !root.enabled)
        return fail(QStringLiteral("Enable Vault Sync first."));

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    switch (request.control) {
    case Control::pause:
        root.paused = true;
        break;
    case Control::disable:
        root.enabled = false;
        root.paused = false;
        break;
    default:
        root.paused = false;
        break;
    }
    root.last_error.clear();
    root.updated_at = now;

    if (store) {
        if (!store->save_vault_sync_root(root, &error))
            return fail(error);
        if (request.control == Control::disable && !store->clear_vault_sync_items(root_id, &error))
            return fail(error);
        if (request.control != Control::pause
            && !store->resolve_vault_sync_conditions_for_root(root_id, now, &error))
            return fail(error);
        if (!request.decision_key.trimmed().isEmpty()
            && !store->set_setting(request.decision_key, request.decision_value, &error))
            return fail(error);
        if (!request.pending_key.trimmed().isEmpty()
            && !store->remove_setting(request.pending_key, &error))
            return fail(error);
    }

    QHash<QString, DesktopVaultResumeRecord> resumes_by_id;
    for (const DesktopVaultResumeRecord &resume : request.resume_records) {
        const QString id = resume.transfer_id.trimmed();
        if (!id.isEmpty())
            resumes_by_id.insert(id, resume);
    }

    std::vector<DesktopTransferQueueRecord> updated;
    std::vector<DesktopTransferQueueRecord> to_remove;
    for (const DesktopTransferQueueRecord &record : request.queue_records) {
        if (!vault_sync_queue_record_belongs_to_root(record, root_id))
            continue;
        DesktopTransferQueueRecord copy = record;
        if (removes_transfers(request.control)) {
            to_remove.push_back(copy);
        } else if (requeues(request.control)) {
            if (copy.state != DesktopTransferQueueState::paused
                && copy.state != DesktopTransferQueueState::failed)
                continue;
            copy.user_paused = false;
            copy.state = DesktopTransferQueueState::queued;
            copy.safe_error_message.clear();
            copy.retry_count = 0;
            copy.next_attempt_at = 0;
            copy.updated_at = now;
            updated.push_back(copy);
        } else if (request.control == Control::pause) {
            if (copy.state == DesktopTransferQueueState::completed
                || copy.state == DesktopTransferQueueState::failed
                || copy.state == DesktopTransferQueueState::cancelled)
                continue;
            copy.user_paused = true;
            copy.state = DesktopTransferQueueState::paused;
            copy.next_attempt_at = 0;
            copy.updated_at = now;
            updated.push_back(copy);
        }
    }
    if (store && !updated.empty() && !store->save_transfer_queue_records(updated, &error))
        return fail(error);

    if (removes_transfers(request.control)) {
        std::vector<DesktopVaultResumeRecord> resume_rows;
        QSet<QString> handled;
        for (const DesktopTransferQueueRecord &record : to_remove) {
            const QString resume_id = resume_id_of(record);
            if (resume_id.isEmpty() || handled.contains(resume_id))
                continue;
            handled.insert(resume_id);
            const auto held = resumes_by_id.constFind(resume_id);
            if (held != resumes_by_id.constEnd() && !held->transfer_id.trimmed().isEmpty()) {
                resume_rows.push_back(*held);
                continue;
            }
            if (!store)
                continue;
            std::optional<DesktopVaultResumeRecord> stored = store->vault_resume_record(resume_id, &error);
            if (stored)
                resume_rows.push_back(*stored);
            else if (!error.trimmed().isEmpty())
                return fail(error);
        }
        if (!store) {
            result.removed_resume_records = resume_rows;
            for (const DesktopTransferQueueRecord &record : to_remove) {
                const QString id = record.queue_id.trimmed();
                if (!id.isEmpty())
                    result.removed_queue_ids.append(id);
            }
        } else {
            if (!resume_rows.empty()
                && !store->remove_vault_resume_records_and_upload_key_bundle_entries(
                    resume_rows, &result.removed_resume_records, &result.released_secret_refs, &error))
                return fail(error);
            for (const DesktopTransferQueueRecord &record : to_remove) {
                const QString id = record.queue_id.trimmed();
                if (id.isEmpty())
                    continue;
                if (!store->remove_transfer_queue_record(id, &error))
                    return fail(error);
                result.removed_queue_ids.append(id);
            }
        }
    }

    result.ok = true;
    result.root = root;
    result.updated_queue_records = std::move(updated);
}

} // namespace

bool vault_sync_queue_record_belongs_to_root(const DesktopTransferQueueRecord &record,
                                             const QString &sync_root_id)
{
    const QString root_id = sync_root_id.trimmed();
    if (record.product != DesktopTransferQueueProduct::vault || root_id.isEmpty())
        return false;
    return vault_sync::sync_root_id_from_batch_id(record.batch_id).value_or(QString()) == root_id;
}

AgentVaultSyncControlPersistenceResult run_vault_sync_control_persistence(
    const AgentVaultSyncControlPersistenceRequest &request)
{
    AgentVaultSyncControlPersistenceResult result;
    try {
        persist_control(request, result);
    } catch (const std::exception &failure) {
        result.ok = false;
        result.error = QString::fromUtf8(failure.what());
    } catch (...) {
        result.ok = false;
        result.error = QStringLiteral("Unexpected Vault Sync control persistence failure.");
    }
    return result;
}


// ---- Runtime thread ---------------------------------------------------------------------------

namespace {

using Impl = AgentVaultSyncEngineService::Impl;

struct ControlJob
{
    Control control = Control::disable;
    QString root_id;
    std::uint64_t control_generation = 0;
    std::uint64_t worker_generation = 0;
    AgentVaultSyncEngineService::Completion completion;
};

std::uint64_t worker_generation_of(const Impl &impl)
{
    return impl.dependencies.worker_generation ? *impl.dependencies.worker_generation : 0;
}

vault::VaultTransferWorker *worker_for(Impl &impl, const QString &transfer_id)
{
    return transfer_id.isEmpty() ? nullptr : impl.vault_state().transfer_workers.value(transfer_id, nullptr);
}

QString failure_fallback(Control control)
{
    switch (control) {
    case Control::disable:
        return QStringLiteral("Could not disable Vault Sync.");
    case Control::pause:
        return QStringLiteral("Could not pause Vault Sync.");
    case Control::cancel:
        return QStringLiteral("Could not cancel Vault Sync.");
    default:
        return QStringLiteral("Could not resume Vault Sync.");
    }
}

void control_follow_up(Impl &impl, Control control, const QString &root_id, bool root_was_current)
{
    AgentVaultSyncState &s = impl.sync_state();
    const AgentVaultSyncRuntime::Resources r = impl.resources();
    if (*r.control_busy)
        return;
    const bool stopping = control == Control::disable || control == Control::pause;
    if (root_was_current) {
        if (!s.root || s.root->sync_root_id.trimmed() != root_id)
            return;
        if (stopping)
            impl.reset_watcher(control == Control::disable ? QStringLiteral("sync-disabled")
                                                           : QStringLiteral("sync-paused"));
        else if (impl.vault_state().unlocked)
            impl.rebuild_watcher();
    }
    if (stopping) {
        r.poll_timer->stop();
        r.debounce_timer->stop();
        if (control == Control::disable && root_was_current)
            impl.refresh_trash_for_root(*s.root, false, false);
        return;
    }
    if (control != Control::cancel) {
        if (impl.dependencies.schedule_transfers)
            impl.dependencies.schedule_transfers();
        if (root_was_current && s.root->enabled && !s.root->paused && !s.pass_running
            && !s.immediate_trash_running && !*r.trash_operation_busy) {
            impl.run_root(*s.root, true);
            return;
        }
    }
    if (impl.vault_state().key_material_unlocked)
        impl.schedule_poll(impl.runtime->configuration().timer_interval_ms);
}

void apply_control_result(Impl &impl, const ControlJob &job, const AgentVaultSyncControlPersistenceResult &result)
{
    AgentVaultState &vs = impl.vault_state();
    AgentVaultSyncState &s = impl.sync_state();
    const AgentVaultSyncRuntime::Resources r = impl.resources();
    // The secrets of rows already gone are released whatever becomes of the rest.
    if (impl.dependencies.enqueue_secure_removes)
        impl.dependencies.enqueue_secure_removes(result.released_secret_refs,
                                                 QStringLiteral("vault-resume-cleanup"));
    if (*r.control_generation == job.control_generation)
        *r.control_busy = false;
    impl.interactive_operation_ended();
    if (*r.control_generation != job.control_generation || worker_generation_of(impl) != job.worker_generation) {
        if (job.completion)
            job.completion(false);
        return;
    }
    if (!result.ok) {
        vault_sync_mirror_removed_transfers(impl, result);
        s.error = impl.safe_error(result.error, failure_fallback(job.control));
        if (job.completion)
            job.completion(false);
        return;
    }
    const QString result_root_id = result.root.sync_root_id.trimmed();
    if (result_root_id.isEmpty() || result_root_id != job.root_id) {
        s.error = QStringLiteral("Vault Sync root changed while updating it.");
        if (job.completion)
            job.completion(false);
        return;
    }
    const bool current = (s.root && s.root->sync_root_id.trimmed() == job.root_id)
        || result.root.workspace_id == vs.selected_workspace_id;
    if (job.control == Control::disable || job.control == Control::pause || job.control == Control::cancel)
        vault_sync_interrupt_running_pass(impl, job.root_id);

    for (const DesktopTransferQueueRecord &record : result.updated_queue_records) {
        // As a queue control of the row: the late reports of a worker it overtook no longer move
        // the row. A small upload waiting on a lane behind another reports the pause asked of it
        // only once it starts, which may be after the root was resumed.
        if (impl.coordinator) {
            impl.coordinator->apply_persisted_queue_update(record,
                job.control == Control::pause ? AgentVaultTransferQueueControlOperation::pause
                                              : AgentVaultTransferQueueControlOperation::resume);
        } else if (job.control == Control::pause) {
            const QString resume = record.resume_id.trimmed().isEmpty() ? record.transfer_id.trimmed()
                                                                        : record.resume_id.trimmed();
            if (vault::VaultTransferWorker *worker = worker_for(impl, resume))
                worker->pause();
        }
    }
    vault_sync_mirror_removed_transfers(impl, result);

    if (current) {
        s.root = result.root;
        s.read_only = result.root.read_only;
        if (job.control != Control::pause)
            s.conditions.clear();
    }
    const bool decision = job.control == Control::safety_apply || job.control == Control::safety_revert;
    if ((job.control == Control::disable || decision) && s.safety_event
        && s.safety_event->sync_root_id.trimmed() == job.root_id)
        s.safety_event.reset();
    s.error.clear();
    if (current) {
        switch (job.control) {
        case Control::disable:
            s.status_text = QStringLiteral("Vault Sync is disabled");
            break;
        case Control::pause:
            s.status_text = QStringLiteral("Vault Sync is paused");
            break;
        case Control::cancel:
            s.status_text = result.removed_queue_ids.isEmpty() ? QStringLiteral("No active Vault Sync transfers")
                                                               : QStringLiteral("Vault Sync canceled");
            break;
        default:
            s.status_text = QStringLiteral("Vault Sync is enabled");
            break;
        }
    }
    if (job.completion)
        job.completion(true);
    QObject *context = impl.dependencies.runtime_context;
    if (!context)
        return;
    const std::weak_ptr<Impl> weak = impl.weak_self;
    const Control control = job.control;
    const QString root_id = job.root_id;
    QTimer::singleShot(0, context, [weak, control, root_id, current] {
        if (const std::shared_ptr<Impl> self = weak.lock())
            control_follow_up(*self, control, root_id, current);
    });
}

QString could_not(Control control)
{
    return failure_fallback(control);
}

} // namespace

bool vault_sync_interrupt_running_pass(AgentVaultSyncEngineService::Impl &impl, const QString &sync_root_id)
{
    AgentVaultSyncState &s = impl.sync_state();
    const QString id = sync_root_id.trimmed();
    if (!s.pass_running || id.isEmpty() || s.pass_root_id.trimmed() != id)
        return false;
    if (s.pass_cancel)
        s.pass_cancel->exchange(true);
    ++*impl.resources().run_sequence;
    s.pass_running = false;
    s.pass_root_id.clear();
    s.pass_workspace_id.clear();
    s.progress = AgentVaultSyncProgressState();
    s.pass_cancel.reset();
    // The stopped pass never reports its end; what waited for it goes on now.
    impl.start_pending_setting_persistence_if_ready();
    return true;
}

void vault_sync_mirror_removed_transfers(AgentVaultSyncEngineService::Impl &impl,
                                         const AgentVaultSyncControlPersistenceResult &result)
{
    AgentVaultState &vs = impl.vault_state();
    QSet<QString> stopped;
    for (const QString &queue_id : result.removed_queue_ids) {
        if (impl.coordinator) {
            if (const std::optional<DesktopTransferQueueRecord> record = impl.coordinator->queue_record(queue_id)) {
                const QString resume = resume_id_of(*record);
                if (!resume.isEmpty()) {
                    stopped.insert(resume);
                    if (vault::VaultTransferWorker *worker = worker_for(impl, resume))
                        worker->cancel();
                }
            }
            impl.coordinator->remove_queue_record(queue_id, false, false);
        }
    }
    for (const DesktopVaultResumeRecord &resume : result.removed_resume_records) {
        const QString id = resume.transfer_id.trimmed();
        if (id.isEmpty())
            continue;
        stopped.insert(id);
        if (vault::VaultTransferWorker *worker = worker_for(impl, id))
            worker->cancel();
        vs.resume_records.remove(id);
        if (resume.direction == vault::VaultTransferDirection::download && !resume.local_path.trimmed().isEmpty()
            && impl.dependencies.enqueue_file_removes)
            impl.dependencies.enqueue_file_removes({vault::vault_partial_download_path(resume.local_path, id)},
                                                   QStringLiteral("vault-partial-download-cleanup"));
    }
    if (stopped.isEmpty())
        return;
    auto &snapshots = vs.transfers;
    snapshots.erase(std::remove_if(snapshots.begin(), snapshots.end(),
                                   [&](const vault::VaultTransferSnapshot &snapshot) {
                                       return stopped.contains(snapshot.transfer_id);
                                   }),
                    snapshots.end());
}

void AgentVaultSyncEngineService::Impl::control_interactive(InteractiveControl control, const QString &sync_root_id,
                                                            Completion completion)
{
    vault_sync_drop_stale_pending_enable(*this);
    const QString busy = busy_refusal_text(false);
    if (!busy.isEmpty())
        return refuse(busy, completion);
    AgentVaultState &vs = vault_state();
    AgentVaultSyncState &s = sync_state();
    AgentVaultSyncControlPersistenceRequest request;
    request.control = control;
    request.database_path = state_database_path();
    request.store_open = dependencies.session_state && dependencies.session_state->state_store_open;
    request.queue_records = vs.vault_records;
    for (const DesktopVaultResumeRecord &resume : vs.resume_records)
        request.resume_records.push_back(resume);

    QString target;
    switch (control) {
    case Control::safety_apply:
    case Control::safety_revert: {
        const bool apply = control == Control::safety_apply;
        if (!s.safety_event)
            return refuse(QStringLiteral("There is no Vault Sync review to apply."), completion);
        target = s.safety_event->sync_root_id.trimmed();
        if (target.isEmpty())
            return refuse(QStringLiteral("Vault Sync review is unavailable."), completion);
        if (immediate_trash_affects_root(target))
            return refuse(apply ? QStringLiteral("Wait for Delete now to finish before continuing Vault Sync.")
                                : QStringLiteral("Wait for Delete now to finish before restoring from Vault."),
                          completion);
        request.control = Control::safety_apply;
        request.decision_value = apply ? QStringLiteral("apply") : QStringLiteral("revert");
        request.decision_key = vault_sync::vault_sync_safety_decision_key(target, s.safety_event->fingerprint);
        if (request.decision_key.isEmpty())
            return refuse(QStringLiteral("Vault Sync review is unavailable."), completion);
        break;
    }
    case Control::disable:
        if (!s.root) {
            if (completion)
                completion(true);
            return;
        }
        target = s.root->sync_root_id.trimmed();
        if (immediate_trash_affects_root(target))
            return refuse(QStringLiteral("Wait for Delete now to finish before disabling Vault Sync."), completion);
        break;
    default:
        target = sync_root_id.trimmed();
        if (target.isEmpty() && s.root)
            target = s.root->sync_root_id.trimmed();
        if (target.isEmpty())
            return refuse(could_not(control), completion);
        if (immediate_trash_affects_root(target))
            return refuse(QStringLiteral("Wait for Delete now to finish before changing Vault Sync."), completion);
        if (control == Control::resume && s.safety_event && s.safety_event->sync_root_id.trimmed() == target)
            return refuse(QStringLiteral("Inspect the Vault Sync review before resuming."), completion);
        break;
    }
    if (s.root && s.root->sync_root_id.trimmed() == target)
        request.root = *s.root;
    request.sync_root_id = target;
    if (control == Control::disable || request.control == Control::safety_apply)
        request.pending_key = vault_sync::vault_sync_safety_pending_key(target);
    enqueue_control_persistence(request, std::move(completion));
}

bool AgentVaultSyncEngineService::Impl::control_acts_on(const QString &sync_root_id) const
{
    const QString id = sync_root_id.trimmed();
    return *resources().control_busy && !id.isEmpty() && control_target.root_id == id;
}

bool AgentVaultSyncEngineService::Impl::control_stops_root(const QString &sync_root_id) const
{
    return control_target.stops_passes && control_acts_on(sync_root_id);
}

bool AgentVaultSyncEngineService::Impl::control_releases_root(const QString &sync_root_id) const
{
    return control_target.releases_binding && control_acts_on(sync_root_id);
}

void AgentVaultSyncEngineService::Impl::enqueue_control_persistence(
    const AgentVaultSyncControlPersistenceRequest &request, Completion completion)
{
    const AgentVaultSyncRuntime::Resources r = resources();
    auto job = std::make_shared<ControlJob>();
    job->control = request.control == Control::safety_revert ? Control::safety_apply : request.control;
    job->root_id = request.root.sync_root_id.trimmed().isEmpty() ? request.sync_root_id.trimmed()
                                                                 : request.root.sync_root_id.trimmed();
    *r.control_busy = true;
    const bool releases = job->control == Control::disable;
    control_target = { job->root_id,
        releases || job->control == Control::pause || job->control == Control::cancel, releases };
    job->control_generation = ++*r.control_generation;
    job->worker_generation = worker_generation_of(*this);
    job->completion = std::move(completion);
    const std::weak_ptr<Impl> weak = weak_self;
    QPointer<QObject> context(dependencies.runtime_context);
    const bool queued = enqueue_worker_job([weak, context, request, job] {
        const AgentVaultSyncControlPersistenceResult result = run_vault_sync_control_persistence(request);
        if (result.ok)
            agent_test_crash_point("vault_sync.control.saved");
        if (!context)
            return;
        QMetaObject::invokeMethod(
            context.data(),
            [weak, context, job, result] {
                if (!context)
                    return;
                if (const std::shared_ptr<Impl> self = weak.lock())
                    apply_control_result(*self, *job, result);
            },
            Qt::QueuedConnection);
    });
    if (queued)
        return;
    if (*r.control_generation == job->control_generation)
        *r.control_busy = false;
    interactive_operation_ended();
    refuse(QStringLiteral("IPC worker is unavailable."), job->completion);
}

} // namespace vorlen::desktop::agent_detail
