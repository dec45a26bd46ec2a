#pragma once

// The blocking halves of enabling a root, of a root control and of a setting write: each runs
// on a thread of the IPC worker pool over its own state store connection, works only on the
// copies it is given and returns everything it did, so the runtime thread can mirror it.

#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_service.h"

#include "desktop_client/session/workspace_product_context_client.h"
#include "desktop_client/state/desktop_vault_resume_record.h"
#include "desktop_client/state/desktop_vault_sync_root.h"
#include "desktop_client/transfers/desktop_transfer_queue_record.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>
#include <vector>

namespace vorlen::desktop::agent_detail {

struct AgentVaultSyncControlPersistenceRequest
{
    AgentVaultSyncEngineService::InteractiveControl control =
        AgentVaultSyncEngineService::InteractiveControl::disable;
    QString database_path;
    // False: nothing is read or written; the root must come with the request.
    bool store_open = false;
    // Default when the engine does not hold the target root: the job reads it by id.
    DesktopVaultSyncRoot root;
    QString sync_root_id;
    // Every queue and vault resume record the engine holds, of all products and roots.
    std::vector<DesktopTransferQueueRecord> queue_records;
    std::vector<DesktopVaultResumeRecord> resume_records;
    // Safety decisions only.
    QString decision_key;
    QString decision_value;
    // Disable and the safety decisions.
    QString pending_key;
};

struct AgentVaultSyncControlPersistenceResult
{
    bool ok = false;
    QString error;
    DesktopVaultSyncRoot root;
    std::vector<DesktopTransferQueueRecord> updated_queue_records;
    // Filled as the rows go, so a failure part-way still says what is gone.
    QStringList removed_queue_ids;
    std::vector<DesktopVaultResumeRecord> removed_resume_records;
    QStringList released_secret_refs;
};

// Writes one control of one root; always returns, failures in `error`.
[[nodiscard]] AgentVaultSyncControlPersistenceResult run_vault_sync_control_persistence(
    const AgentVaultSyncControlPersistenceRequest &request);

// The queue record belongs to the root: a vault row whose batch id names exactly that root.
[[nodiscard]] bool vault_sync_queue_record_belongs_to_root(
    const DesktopTransferQueueRecord &record, const QString &sync_root_id);

struct AgentVaultSyncEnableRequest
{
    QString database_path;
    bool store_open = false;
    DesktopVaultSyncRoot root;
    WorkspaceProductContextClientConfig product_context;
    QString team_id;
    QString safety_pending_key;
    // The agent's own data, log and configuration folders; the database's folder is added.
    QStringList own_folders;
    // For a folder change, which first releases the old folder as a disable does.
    std::vector<DesktopTransferQueueRecord> queue_records;
    std::vector<DesktopVaultResumeRecord> resume_records;
};

struct AgentVaultSyncEnableResult
{
    bool ok = false;
    QString error;
    int http_status = 0;
    WorkspaceProductContextResult context;
    DesktopVaultSyncRoot root;
    // Set when the stored root was bound elsewhere and was disabled before the new folder was
    // saved; its removals stand even when a later step failed.
    std::optional<AgentVaultSyncControlPersistenceResult> released_binding;
};

[[nodiscard]] AgentVaultSyncEnableResult run_vault_sync_enable_job(
    const AgentVaultSyncEnableRequest &request);

// The refusal for a folder Vault Sync must not take, else nothing. Both paths are compared
// cleaned and, where they exist, with their links resolved.
[[nodiscard]] std::optional<QString> vault_sync_enable_folder_refusal(
    const QString &absolute_folder, const QStringList &own_folders,
    const std::vector<DesktopVaultSyncRoot> &other_enabled_roots);

struct AgentVaultSyncSettingWriteOutcome
{
    bool ok = false;
    QString error;
};

[[nodiscard]] AgentVaultSyncSettingWriteOutcome run_vault_sync_setting_write(
    const QString &database_path, bool store_open, const QString &key, const QString &value);

// ---- Runtime thread: what enable and the controls both apply --------------------------------

// Ends the published view of the root's running pass and makes its result stale; its thread
// stops at its next check. False when no pass of that root runs.
bool vault_sync_interrupt_running_pass(AgentVaultSyncEngineService::Impl &impl,
                                       const QString &sync_root_id);

// A waiting enable whose generation a Vault state reset moved on completes with false.
void vault_sync_drop_stale_pending_enable(AgentVaultSyncEngineService::Impl &impl);

// Mirrors in memory the queue and resume rows a job removed: their workers cancelled, the
// records and snapshots gone, the hidden partial downloads queued for removal.
void vault_sync_mirror_removed_transfers(AgentVaultSyncEngineService::Impl &impl,
                                         const AgentVaultSyncControlPersistenceResult &result);

} // namespace vorlen::desktop::agent_detail
