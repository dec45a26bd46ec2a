#pragma once

#include "desktop_client/vault_sync/vault_sync_immediate_delete.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QThread;

namespace vorlen::desktop::vault_sync {

using VaultSyncImmediateTrashCompletion
    = std::function<void(VaultSyncImmediateTrashJob job, VaultSyncImmediateTrashResult result)>;

// The agent's queue of "Delete now" jobs, run one at a time, each on a worker thread of its
// own. Everything but the worker's body runs on the thread that owns the runtime; the result
// comes back there.
class VaultSyncImmediateTrashRuntime : public QObject
{
public:
    explicit VaultSyncImmediateTrashRuntime(QObject *parent = nullptr);
    ~VaultSyncImmediateTrashRuntime() override;

    // Normalised and checked; merged into the first pending job of the same binding (never
    // the running one), else appended. False leaves everything as it was.
    bool enqueue(VaultSyncImmediateTrashJob job);
    // False while a job runs or when nothing is pending.
    bool startPendingFront(VaultSyncImmediateTrashCompletion completion);

    [[nodiscard]] bool busy() const;
    [[nodiscard]] bool running() const;
    [[nodiscard]] int pendingCount() const;
    // The running job, else the first pending one.
    [[nodiscard]] const VaultSyncImmediateTrashJob *frontJob() const;
    [[nodiscard]] const VaultSyncImmediateTrashJob *pendingFrontJob() const;
    // The running job first, then the pending ones: what the engine persists.
    [[nodiscard]] std::vector<VaultSyncImmediateTrashJob> jobs() const;
    bool discardPendingFront();

    [[nodiscard]] bool affectsRoot(const QString &sync_root_id) const;
    [[nodiscard]] bool affectsWorkspace(const QString &workspace_id) const;
    [[nodiscard]] QSet<QString> affectedRootIds() const;
    [[nodiscard]] QSet<QString> affectedWorkspaceIds() const;
    // A job of the workspace protects one of the objects a restore would bring back.
    [[nodiscard]] bool intersectsRestore(
        const QString &workspace_id, const QStringList &object_ids) const;

    void setBackgroundWorkAllowed(std::function<bool()> predicate);
    // Drops the pending jobs, cancels the running one and waits for its worker without a time
    // limit. No completion is called for any of them.
    void clearAndJoin();

private:
    void finish_run(QThread *thread, std::uint64_t sequence,
        const std::shared_ptr<VaultSyncImmediateTrashResult> &result,
        const VaultSyncImmediateTrashCompletion &completion);

    std::vector<VaultSyncImmediateTrashJob> pending_jobs_;
    std::optional<VaultSyncImmediateTrashJob> running_job_;
    QThread *worker_thread_ = nullptr;
    std::shared_ptr<std::atomic_bool> cancel_flag_;
    std::function<bool()> background_work_allowed_;
    std::uint64_t run_sequence_ = 0;
};

// Asks the activity to stop and waits, processing this thread's events, until `busy` answers
// false or `timeout_ms` passed (at least 1 ms each). True when it is idle at the end.
[[nodiscard]] bool drain_vault_sync_immediate_trash_activity(
    const std::function<void()> &request_stop, const std::function<bool()> &busy,
    std::int32_t timeout_ms, std::int32_t poll_ms);

} // namespace vorlen::desktop::vault_sync
