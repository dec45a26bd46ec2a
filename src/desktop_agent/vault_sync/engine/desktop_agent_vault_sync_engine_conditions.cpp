#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/transfers/desktop_transfer_queue_record.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"

#include <QDateTime>
#include <QSet>

namespace vorlen::desktop::agent_detail {

namespace {

bool condition_is_failure(const DesktopVaultSyncCondition &condition)
{
    return condition.severity.trimmed().compare(QLatin1String("failure"), Qt::CaseInsensitive) == 0;
}

} // namespace

bool AgentVaultSyncEngineService::Impl::condition_names_queue_record(const DesktopVaultSyncCondition &condition,
                                                                     const DesktopTransferQueueRecord &record)
{
    const QString queue_id = record.queue_id.trimmed();
    const QString transfer_id = record.transfer_id.trimmed();
    const QString resume_id = record.resume_id.trimmed();
    const QString named_queue = condition.queue_id.trimmed();
    const QString named_transfer = condition.transfer_id.trimmed();
    return (!queue_id.isEmpty() && named_queue == queue_id)
           || (!named_transfer.isEmpty() && (named_transfer == transfer_id || named_transfer == resume_id));
}

DesktopVaultSyncCondition AgentVaultSyncEngineService::Impl::normalize_condition(DesktopVaultSyncCondition condition)
{
    condition.sync_root_id = condition.sync_root_id.trimmed();
    condition.workspace_id = condition.workspace_id.trimmed();
    condition.vault_id = condition.vault_id.trimmed();
    condition.reason = condition.reason.trimmed();
    condition.queue_id = condition.queue_id.trimmed();
    condition.transfer_id = condition.transfer_id.trimmed();
    condition.object_fingerprint = condition.object_fingerprint.trimmed();
    condition.severity = condition.severity.trimmed().toLower();
    condition.category = condition.category.trimmed().toLower();
    condition.relative_path = vault_sync::normalize_relative_path(condition.relative_path);
    condition.local_relative_path = vault_sync::normalize_relative_path(condition.local_relative_path);
    const std::int64_t now = QDateTime::currentSecsSinceEpoch();
    if (condition.created_at <= 0)
        condition.created_at = now;
    condition.updated_at = now;
    if (condition.condition_id.trimmed().isEmpty())
        condition.condition_id = desktop_vault_sync_condition_id(condition);
    return condition;
}

bool AgentVaultSyncEngineService::Impl::save_conditions_and_resolve_stale(
    const DesktopVaultSyncRoot &root, const std::vector<DesktopVaultSyncCondition> &conditions)
{
    const QString root_id = root.sync_root_id.trimmed();
    if (!state_store_open() || root_id.isEmpty())
        return false;
    QSet<QString> current;
    std::vector<DesktopVaultSyncCondition> to_save;
    to_save.reserve(conditions.size());
    for (const DesktopVaultSyncCondition &reported : conditions) {
        DesktopVaultSyncCondition condition = reported;
        if (condition.sync_root_id.trimmed().isEmpty())
            condition.sync_root_id = root.sync_root_id;
        if (condition.workspace_id.trimmed().isEmpty())
            condition.workspace_id = root.workspace_id;
        if (condition.vault_id.trimmed().isEmpty())
            condition.vault_id = root.vault_id;
        condition = normalize_condition(std::move(condition));
        const QString id = condition.condition_id.trimmed();
        // Without a root, severity or category there is no id, and nothing to keep one row by.
        if (id.isEmpty())
            continue;
        current.insert(id);
        to_save.push_back(std::move(condition));
    }
    SqliteDesktopStateStore &store = *dependencies.state_store;
    QString error;
    if (!to_save.empty() && !store.save_vault_sync_conditions(to_save, &error)) {
        VF_LOG_WARNING(
            "desktop_agent vault_sync conditions_save_failed sync_root_fp={} count={} error={}",
            diagnostic_fingerprint(root_id), to_save.size(), error);
        return false;
    }
    error.clear();
    const std::vector<DesktopVaultSyncCondition> open = store.vault_sync_conditions(root_id, &error);
    if (!error.trimmed().isEmpty()) {
        VF_LOG_WARNING(
            "desktop_agent vault_sync conditions_prune_load_failed sync_root_fp={} error={}",
            diagnostic_fingerprint(root_id), error);
        refresh_conditions_for_root(root_id, true);
        return false;
    }
    // Failures end only when their transfer does or the root's conditions are reset.
    const std::int64_t now = QDateTime::currentSecsSinceEpoch();
    for (const DesktopVaultSyncCondition &condition : open) {
        if (condition_is_failure(condition) || current.contains(condition.condition_id.trimmed()))
            continue;
        QString resolve_error;
        if (!store.resolve_vault_sync_condition(condition.condition_id, now, &resolve_error))
            VF_LOG_WARNING("desktop_agent vault_sync condition_resolve_stale_failed "
                           "sync_root_fp={} condition_fp={} "
                           "error={}",
                diagnostic_fingerprint(root_id), diagnostic_fingerprint(condition.condition_id, 12),
                resolve_error);
    }
    refresh_conditions_for_root(root_id, true);
    return true;
}

bool AgentVaultSyncEngineService::Impl::upsert_condition(DesktopVaultSyncCondition condition)
{
    condition = normalize_condition(std::move(condition));
    if (!state_store_open() || condition.condition_id.trimmed().isEmpty())
        return false;
    QString error;
    if (!dependencies.state_store->save_vault_sync_condition(condition, &error)) {
        VF_LOG_WARNING("desktop_agent vault_sync condition_save_failed sync_root_fp={} "
                       "condition_fp={} error={}",
            diagnostic_fingerprint(condition.sync_root_id),
            diagnostic_fingerprint(condition.condition_id, 12), error);
        return false;
    }
    refresh_conditions_for_root(condition.sync_root_id, true);
    return true;
}

void AgentVaultSyncEngineService::Impl::resolve_selected_conditions_for_root(const QString &sync_root_id)
{
    const QString id = sync_root_id.trimmed();
    if (!state_store_open() || id.isEmpty())
        return;
    QString error;
    if (!dependencies.state_store->resolve_vault_sync_conditions_for_root(id, 0, &error)) {
        VF_LOG_WARNING(
            "desktop_agent vault_sync conditions_resolve_root_failed sync_root_fp={} error={}",
            diagnostic_fingerprint(id), error);
        return;
    }
    const AgentVaultSyncState &sync = sync_state();
    if (sync.root && sync.root->sync_root_id.trimmed() == id
        && sync.root->workspace_id == vault_state().selected_workspace_id) {
        sync_state().conditions.clear();
        schedule_broadcast();
    }
}

bool AgentVaultSyncEngineService::Impl::resolve_conditions_for_queue_record(const DesktopTransferQueueRecord &record,
                                                                             bool publish)
{
    const std::optional<QString> root_id = vault_sync::sync_root_id_from_batch_id(record.batch_id);
    if (!state_store_open() || !root_id)
        return false;
    SqliteDesktopStateStore &store = *dependencies.state_store;
    QString error;
    const std::vector<DesktopVaultSyncCondition> open = store.vault_sync_conditions(*root_id, &error);
    if (!error.trimmed().isEmpty()) {
        VF_LOG_WARNING("desktop_agent vault_sync transfer_conditions_load_failed sync_root_fp={} "
                       "queue_fp={} error={}",
            diagnostic_fingerprint(*root_id), diagnostic_fingerprint(record.queue_id, 12), error);
        return false;
    }
    const std::int64_t now = QDateTime::currentSecsSinceEpoch();
    bool resolved = false;
    for (const DesktopVaultSyncCondition &condition : open) {
        if (!condition_names_queue_record(condition, record))
            continue;
        QString resolve_error;
        if (store.resolve_vault_sync_condition(condition.condition_id, now, &resolve_error))
            resolved = true;
        else
            VF_LOG_WARNING("desktop_agent vault_sync transfer_condition_resolve_failed "
                           "sync_root_fp={} condition_fp={} "
                           "error={}",
                diagnostic_fingerprint(*root_id),
                diagnostic_fingerprint(condition.condition_id, 12), resolve_error);
    }
    if (!resolved)
        return false;
    refresh_conditions_for_root(*root_id, publish);
    return true;
}

} // namespace vorlen::desktop::agent_detail
