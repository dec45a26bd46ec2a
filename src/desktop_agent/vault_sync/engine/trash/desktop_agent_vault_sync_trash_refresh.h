#pragma once

// The off-thread halves of the Sync Trash requests: the walk a refresh thread runs (pruning,
// then the statistics), the settings read of an interactive refresh and the restore or empty
// of a worker job, each over the copies it is given; and the batch list the window receives.

#include "desktop_client/state/desktop_vault_sync_root.h"
#include "desktop_client/vault_sync/vault_sync_trash_store.h"

#include <QJsonArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <functional>
#include <memory>

namespace vorlen::desktop::agent_detail {

// Written by the refresh thread before it finishes, read by the runtime thread after.
struct AgentVaultSyncTrashRefreshResult
{
    vault_sync::VaultSyncTrashStats stats;
    QString stats_error;
    QString prune_error;
    int pruned_batches = 0;
    bool prune_attempted = false;
};

struct AgentVaultSyncTrashRefreshJob
{
    QString local_path;
    bool prune = false;
    int retention_days = 0;
    // Batches the prune leaves whatever their age.
    QSet<QString> kept_batches;
    // Taken when the refresh started, from the engine's clock.
    qint64 now_seconds = 0;
    // Empty: always allowed.
    std::function<bool()> background_work_allowed;
    // Null: never set.
    std::shared_ptr<std::atomic_bool> runtime_stopping;
};

// The refresh thread's body. While background work is not allowed it waits in 25 ms steps; it
// gives up once the runtime stops or the thread is asked to stop, leaving what it did not
// reach zeroed.
void run_vault_sync_trash_refresh(
    const AgentVaultSyncTrashRefreshJob &job, AgentVaultSyncTrashRefreshResult *result);

struct AgentVaultSyncTrashSettingsRead
{
    bool ok = true;
    QString error;
    bool pause_on_empty_scan = true;
    bool restore_local_deletes = false;
    bool trash_auto_prune = true;
    int trash_retention_days = 14;
};

// The four Vault Sync settings over a connection of its own; the defaults when the store is
// not open. Blocking; any thread.
[[nodiscard]] AgentVaultSyncTrashSettingsRead run_vault_sync_trash_settings_read(
    const QString &database_path, bool store_open);

struct AgentVaultSyncTrashMutationRequest
{
    DesktopVaultSyncRoot root;
    bool restore = false;
    QString batch_id;
    // Empty: the whole batch.
    QList<QString> relative_paths;
};

struct AgentVaultSyncTrashMutationOutcome
{
    bool ok = false;
    QString error;
};

// Restores from a batch or empties the root's Sync Trash; always returns, failures in `error`.
[[nodiscard]] AgentVaultSyncTrashMutationOutcome run_vault_sync_trash_mutation(
    const AgentVaultSyncTrashMutationRequest &request);

// "" for 0 or less, "512 B", then one decimal in KiB ... PiB.
[[nodiscard]] QString vault_sync_trash_size_text(qint64 bytes);
// One object of eleven members per batch, in the list's order.
[[nodiscard]] QJsonArray trash_batches_to_json(
    const QList<vault_sync::VaultSyncTrashBatch> &batches);

} // namespace vorlen::desktop::agent_detail
