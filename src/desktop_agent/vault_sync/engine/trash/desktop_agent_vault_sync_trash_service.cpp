/*
 * Owns the timer and the job runtime for immediate trashing and winds them down in a fixed order:
 * the timer first, then the running jobs, then the reserved ids.
 */
#include "desktop_agent/vault_sync/engine/trash/desktop_agent_vault_sync_trash_service.h"

#include "desktop_client/vault_sync/vault_sync_immediate_trash_runtime.h"

#include <QThread>
#include <QTimer>

#include <algorithm>

namespace vorlen::desktop::agent_detail {

AgentVaultSyncTrashService::AgentVaultSyncTrashService(int immediate_trash_interval_ms)
    : timer_(std::make_unique<QTimer>())
    , runtime_(std::make_unique<vault_sync::VaultSyncImmediateTrashRuntime>())
{
    timer_->setSingleShot(true);
    // An interval of 0 or less becomes 1 ms, since a zero-interval QTimer fires as soon as the
    // event loop is idle.
    timer_->setInterval(std::max(immediate_trash_interval_ms, 1));
}

AgentVaultSyncTrashService::~AgentVaultSyncTrashService()
{
    timer_->stop();
    if (runtime_)
        runtime_->clearAndJoin();
    reserved_root_ids_.clear();
    reserved_workspace_ids_.clear();
    runtime_.reset();
    timer_.reset();
}

void AgentVaultSyncTrashService::invalidate()
{
    timer_->stop();
    if (runtime_)
        runtime_->clearAndJoin();
    reserved_root_ids_.clear();
    reserved_workspace_ids_.clear();
}

void AgentVaultSyncTrashService::set_background_work_allowed(std::function<bool()> predicate)
{
    if (runtime_)
        runtime_->setBackgroundWorkAllowed(std::move(predicate));
}

void AgentVaultSyncTrashService::move_runtime_objects_to_thread(QThread *thread)
{
    // A QTimer must be started and stopped from the thread it lives in, so later stop_timer and
    // invalidate calls belong to that thread.
    timer_->moveToThread(thread);
    if (runtime_)
        runtime_->moveToThread(thread);
}

void AgentVaultSyncTrashService::stop_timer()
{
    timer_->stop();
}

} // namespace vorlen::desktop::agent_detail
