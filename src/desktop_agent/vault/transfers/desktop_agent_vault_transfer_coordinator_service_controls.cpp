#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_coordinator_service_p.h"

#include "native_relay/vault/vault_download_output.h"
#include "native_relay/vault/vault_transfer_worker.h"

#include <QSet>

#include <algorithm>

namespace vorlen::desktop::agent_detail {

using Operation = AgentVaultTransferQueueControlOperation;

void AgentVaultTransferCoordinatorService::Impl::mark_snapshot_cancelled(const QString &key)
{
    if (const std::optional<std::size_t> position = snapshot_position(key)) {
        vault::VaultTransferSnapshot &snapshot = state().transfers[*position];
        snapshot.state = vault::VaultTransferState::cancelled;
        if (deps.publish_transfer_snapshot)
            deps.publish_transfer_snapshot(snapshot);
    }
}

void AgentVaultTransferCoordinatorService::Impl::apply_persisted_queue_update(const DesktopTransferQueueRecord &record,
                                                                              Operation operation, bool persist,
                                                                              bool upsert_first)
{
    const QString key = transfer_key_of(record);
    vault::VaultTransferWorker *worker = key.isEmpty() ? nullptr : state().transfer_workers.value(key, nullptr);
    const bool running = !key.isEmpty() && state().transfer_workers.contains(key);
    // Late events of the running worker no longer move the row the user just changed.
    if (running)
        control_generations.insert(key, control_generation(key) + 1);
    if (operation == Operation::cancel && running)
        install_committed_batch_cancel_fence(key);
    if (upsert_first) {
        upsert_queue_record(record, persist, false);
        if (operation == Operation::cancel)
            mark_snapshot_cancelled(key);
    }
    bool skip_snapshot = false;
    if (running && worker && (operation == Operation::pause || operation == Operation::cancel)) {
        if (operation == Operation::cancel) {
            worker->cancel();
        } else {
            // The worker reports its own paused snapshot.
            worker->pause();
            skip_snapshot = true;
        }
    }
    if (!skip_snapshot && operation == Operation::cancel && !upsert_first)
        mark_snapshot_cancelled(key);
    if (!upsert_first)
        upsert_queue_record(record, persist, false);
}

void AgentVaultTransferCoordinatorService::apply_persisted_queue_update(const DesktopTransferQueueRecord &record,
                                                                        Operation operation)
{
    d->apply_persisted_queue_update(record, operation, false, false);
}

void AgentVaultTransferCoordinatorService::apply_committed_batch_cancel_queue_update(
    const DesktopTransferQueueRecord &record)
{
    const QString key = Impl::transfer_key_of(record);
    if (!key.isEmpty() && d->state().transfer_workers.contains(key))
        d->install_committed_batch_cancel_fence(key);
    d->apply_persisted_queue_update(record, Operation::cancel, true, true);
}

void AgentVaultTransferCoordinatorService::apply_persisted_queue_removal(const DesktopTransferQueueRecord &record,
                                                                         Operation operation)
{
    const QString key = Impl::transfer_key_of(record);
    if (operation == Operation::clear_failed && !key.isEmpty()) {
        if (vault::VaultTransferWorker *worker = d->state().transfer_workers.value(key, nullptr))
            worker->cancel();
        d->erase_transfer_snapshot(key);
    }
    d->remove_queue_record(record.queue_id, false, false);
}

void AgentVaultTransferCoordinatorService::apply_persisted_resume_removals(
    const std::vector<DesktopVaultResumeRecord> &resumes, Operation operation, const QStringList &kept_partial_ids)
{
    QSet<QString> erased;
    for (const DesktopVaultResumeRecord &resume : resumes) {
        const QString id = resume.transfer_id.trimmed();
        if (id.isEmpty())
            continue;
        d->state().resume_records.remove(id);
        d->unsaved_runs_started.remove(id);
        if (resume.direction == vault::VaultTransferDirection::download && !kept_partial_ids.contains(resume.transfer_id)
            && !resume.local_path.trimmed().isEmpty() && d->deps.queue_file_removals)
            d->deps.queue_file_removals({vault::vault_partial_download_path(resume.local_path, id)},
                                        QStringLiteral("vault-partial-download-cleanup"));
        if (operation == Operation::clear_failed)
            erased.insert(id);
    }
    if (erased.isEmpty())
        return;
    auto &snapshots = d->state().transfers;
    snapshots.erase(std::remove_if(snapshots.begin(), snapshots.end(),
                                   [&](const vault::VaultTransferSnapshot &s) { return erased.contains(s.transfer_id); }),
                    snapshots.end());
    // A window that never held one of them drops nothing.
    if (d->deps.publish_transfer_removal) {
        for (const QString &id : std::as_const(erased))
            d->deps.publish_transfer_removal(id);
    }
}

} // namespace vorlen::desktop::agent_detail
