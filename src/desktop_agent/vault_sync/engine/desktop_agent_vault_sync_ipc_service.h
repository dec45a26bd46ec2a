#pragma once

#include "desktop_agent/ipc/desktop_agent_ipc_feature_router.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace vorlen::desktop::agent_detail {

class AgentVaultSyncEngineService;

// One Vault Sync request as the engine is to receive it. The values are read, never judged:
// a missing or mistyped member becomes the empty text or the method's default, and the
// engine decides what is refused.
struct AgentVaultSyncIpcCall
{
    enum class Operation {
        enable,
        control,
        sync_now,
        refresh_trash,
        mutate_trash,
        set_pause_on_empty_scan,
        set_restore_local_deletes,
        set_trash_retention_days,
        set_trash_auto_prune,
        refresh_context,
    };
    // The engine's control kinds, in the engine's order of values.
    enum class Control { disable = 0, pause = 1, resume = 2, cancel = 3, apply_review = 4, revert_review = 5 };

    Operation operation = Operation::sync_now;
    Control control = Control::disable;
    QString local_path;
    QString sync_root_id;
    bool restore = false;
    QString batch_id;
    QList<QString> relative_paths;
    bool enabled = false;
    int days = 14;

    bool operator==(const AgentVaultSyncIpcCall &) const = default;
};

// The call a request names; nothing for a method outside the fifteen.
[[nodiscard]] std::optional<AgentVaultSyncIpcCall> agent_vault_sync_ipc_call(
    const QString &method, const QJsonObject &params);

using AgentVaultSyncSnapshotResponse =
    std::function<QJsonObject(const QString &request_id, bool ok, const QJsonObject &snapshot)>;

// The engine's completion for one request: broadcasts a fresh snapshot and answers with it,
// once however often it is copied or called. Runtime thread only.
[[nodiscard]] std::function<void(bool)> agent_vault_sync_ipc_completion(
    std::function<QJsonObject()> broadcast_snapshot, AgentVaultSyncSnapshotResponse make_response,
    const QString &request_id, AgentIpcReply reply);

// The front door of the fifteen Vault Sync requests: decodes each, hands it to the engine's
// interactive operation and answers with the snapshot once the engine completes. Holds no
// Vault Sync state; runtime thread only.
class AgentVaultSyncIpcService
{
public:
    struct Dependencies
    {
        // Not owned; outlives this service.
        AgentVaultSyncEngineService *engine = nullptr;
        std::function<QJsonObject()> broadcast_snapshot;
        AgentVaultSyncSnapshotResponse make_snapshot_response;
    };

    explicit AgentVaultSyncIpcService(Dependencies dependencies);
    ~AgentVaultSyncIpcService();
    AgentVaultSyncIpcService(const AgentVaultSyncIpcService &) = delete;
    AgentVaultSyncIpcService &operator=(const AgentVaultSyncIpcService &) = delete;

    [[nodiscard]] static const QList<QString> &ipc_methods();
    // Any other "vault.sync." method that reaches it gets "method_not_found".
    void handle_ipc(const QJsonObject &request, AgentIpcReply reply);

private:
    struct Impl;
    std::shared_ptr<Impl> d;
};

} // namespace vorlen::desktop::agent_detail
