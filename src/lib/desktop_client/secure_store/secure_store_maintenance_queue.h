#pragma once

#include "desktop_client/secure_store/secure_store.h"

#include <QJsonObject>
#include <QMutex>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QObject;
class QThread;

namespace vorlen::desktop {

class SqliteDesktopStateStore;

struct SecureStoreMaintenanceSnapshot
{
    std::int32_t pending_secure_removes = 0;
    std::int32_t active_secure_remove_batches = 0;
    std::int32_t active_secure_remove_refs = 0;
    std::int64_t completed_secure_removes = 0;
    std::int64_t failed_secure_removes = 0;
    std::int32_t pending_file_removes = 0;
    std::int32_t active_file_remove_batches = 0;
    std::int32_t active_file_remove_paths = 0;
    std::int64_t completed_file_removes = 0;
    std::int64_t failed_file_removes = 0;
    std::int64_t completed_key_sweeps = 0;
    std::int64_t orphaned_keys_queued = 0;
    QString last_error;
};

// The 13 members of the agent's "maintenance" diagnostics.
[[nodiscard]] QJsonObject secure_store_maintenance_snapshot_to_json(
    const SecureStoreMaintenanceSnapshot &snapshot);

// Trimmed, empties dropped, first occurrences only (case-sensitive), in order.
[[nodiscard]] QStringList normalized_unique_values(const QStringList &values);

// Removes retired secrets and owned files on a low-priority thread of its own. Transfer
// secrets go through the state store's durable clean-up queue and are retried until removed;
// a secret that a live record still references is held back until it is released.
class SecureStoreMaintenanceQueue
{
public:
    using Factory = std::function<std::unique_ptr<SecureStore>()>;
    using Predicate = std::function<bool()>;

    // Every field is read and written under `mutex` only.
    struct SharedState
    {
        mutable QMutex mutex;
        // The counters and last error; its pending secure removes are the in-memory ones.
        SecureStoreMaintenanceSnapshot counters;
        bool stop_requested = false;
        std::int32_t durable_pending = 0;
        Predicate background_work_allowed;
    };

    // Used on the maintenance thread only.
    struct WorkerState
    {
        WorkerState();
        ~WorkerState();

        std::unique_ptr<SecureStore> secure_store;
        std::unique_ptr<SqliteDesktopStateStore> state_store;
        QStringList recovery_refs;
        std::int64_t next_drain_at = 0;
        bool sweep_enabled = false;
        std::int64_t next_sweep_at = 0;
        std::int32_t sweep_failures = 0;
        // Durable rows whose removal failed and has not gone through since; the error they
        // reported clears once none is left, whatever other rows stay deferred.
        QStringList failed_refs;
        // The last error this worker's durable passes reported.
        QString reported_error;
        // Wall clock in milliseconds since the epoch; tests inject their own.
        std::function<std::int64_t()> clock_ms;
        // When the last pass wants the next, in ms after it; none: only new work brings one.
        std::optional<std::int64_t> next_pass_in_ms;
        // Started by each pass for the next one; none when tests drive the passes.
        QPointer<QTimer> pass_timer;
    };

    // `state_store` may be null; when given it must outlive the queue.
    SecureStoreMaintenanceQueue(Factory factory, SqliteDesktopStateStore *state_store);
    // Returns once every thread the queue started has ended, even one a stop gave up on.
    ~SecureStoreMaintenanceQueue();
    SecureStoreMaintenanceQueue(const SecureStoreMaintenanceQueue &) = delete;
    SecureStoreMaintenanceQueue &operator=(const SecureStoreMaintenanceQueue &) = delete;

    bool start(QString *error = nullptr);
    void stop(std::int32_t wait_ms);
    void set_background_work_allowed(Predicate predicate);
    void enable_orphan_reconciliation();
    void enqueue_secure_removes(const QStringList &refs, const QString &reason);
    void enqueue_file_removes(const QStringList &paths, const QString &reason);
    [[nodiscard]] SecureStoreMaintenanceSnapshot snapshot() const;

    // The consistent copy behind snapshot(): pending secure removes include the durable rows.
    [[nodiscard]] static SecureStoreMaintenanceSnapshot snapshot_of(const SharedState &shared);
    // One durable pass; on the maintenance thread (tests drive it directly).
    static void drain_durable_removes(
        SharedState &shared, WorkerState &worker, const Factory &factory);

private:
    bool start_locked();
    void post_locked(std::function<void()> job);
    std::shared_ptr<SharedState> shared() const;

    // Guards the thread, the context, the worker state and the wishes below; start, stop and
    // the enqueue calls may come from any of the agent's threads.
    mutable QMutex control_mutex_;
    // Guards only the shared-state pointer, so that snapshot() never waits for a stop.
    mutable QMutex shared_pointer_mutex_;
    std::shared_ptr<SharedState> shared_;
    std::shared_ptr<WorkerState> worker_;
    Factory factory_;
    SqliteDesktopStateStore *state_store_;
    QString database_path_;
    bool orphan_sweep_wanted_ = false;
    Predicate background_work_allowed_;
    QThread *thread_ = nullptr;
    QObject *context_ = nullptr;
    // Threads a stop gave up waiting for; they delete themselves when they end, and the
    // destructor waits for those still running.
    std::vector<QPointer<QThread>> abandoned_;
};

} // namespace vorlen::desktop
