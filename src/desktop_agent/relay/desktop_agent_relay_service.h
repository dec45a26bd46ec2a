#pragma once

#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_client/relay/relay_retry_policy.h"
#include "desktop_client/relay/relay_types.h"
#include "desktop_client/transfers/desktop_transfer_queue_record.h"
#include "native_relay/cloud/cloud_control.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QObject;
class QThread;

namespace vorlen::native {
class TransferResources;
}

namespace vorlen::desktop {
class DesktopEndpointResolver;
class DesktopSessionClient;
class SecureStore;
class SqliteDesktopStateStore;
namespace relay {
class RelayTransferClock;
}
namespace teams {
struct TeamWorkspace;
}
} // namespace vorlen::desktop

namespace vorlen::desktop::agent_detail {

class AgentIpcBlockingWorkerPool;

// The agent's relay runtime: the in-memory relay queue in step with its stored rows, the send
// and receive relay clients, resume persistence and the scheduler. Every member runs on the
// runtime thread once `move_runtime_objects_to_thread` has moved its timers there.
class AgentRelayRuntimeService
{
public:
    struct Dependencies
    {
        // Services the composition creates before the runtime and destroys after it.
        const AgentSessionState *session_state = nullptr;
        DesktopEndpointResolver *endpoint_resolver = nullptr;
        DesktopSessionClient *session_client = nullptr;
        SqliteDesktopStateStore *state_store = nullptr;
        SecureStore *secure_store = nullptr; // may be null
        QObject *timer_context = nullptr;
        AgentIpcBlockingWorkerPool *worker_pool = nullptr;
        int secure_store_timeout_ms = 0;

        std::function<QString()> active_account_id;
        std::function<const teams::TeamWorkspace *()> selected_team_workspace;
        std::function<void()> refresh_session_state;
        std::function<std::function<void(const QString &)>()> make_cookie_rotation_handler;
        // Also asked on lane threads: must stay a lock-free predicate.
        std::function<bool()> relay_work_allowed;
        std::function<bool()> new_work_admission;
        // True while a transfer-queue control's job writes rows: a launch then would race it.
        std::function<bool()> queue_control_in_flight;
        std::function<void(QList<QString>, const QString &)> clean_up_secrets;
        std::function<void(QList<QString>, const QString &)> clean_up_files;
        std::function<void(const relay::RelayTransferSnapshot &)> on_relay_transfer_changed;
        std::function<void(const relay::RelayTransferSnapshot &)> relay_transfer_observer;
        std::function<void(const DesktopTransferQueueRecord &)> on_relay_queue_changed;
        std::function<void(const QString &)> on_relay_queue_removed;
        std::function<QJsonObject()> publish_snapshot;
        std::function<QJsonObject(const QString &, bool, const QJsonObject &)>
            snapshot_response_builder;
        std::function<QString(const QString &, const QString &)> fallback_error;

        int process_stream_ceiling = 10;
        int bundle_lookup_timeout_ms = 60000;
        relay::RelayRetryPolicy bundle_lookup_retry_policy = relay::relay_runtime_operation_retry_policy();
        std::shared_ptr<native::TransferResources> transfer_resources;
        // The cloud coordinator's control requests; empty sends them to the active session's
        // API over the runtime's own network access (tests script it).
        native::CloudControlExecutor cloud_control;
        // Wall seconds, steady milliseconds and jitter of the runtime; the system clock when
        // empty.
        std::shared_ptr<relay::RelayTransferClock> clock;
    };

    enum class QueueControlOperation { pause = 0, resume = 1, cancel = 2 };

    struct Impl;

    explicit AgentRelayRuntimeService(Dependencies dependencies);
    ~AgentRelayRuntimeService();
    AgentRelayRuntimeService(const AgentRelayRuntimeService &) = delete;
    AgentRelayRuntimeService &operator=(const AgentRelayRuntimeService &) = delete;

    [[nodiscard]] static QList<QString> ipc_methods();
    void initialize();
    void handle_ipc(const QJsonObject &request, std::function<void(QJsonObject)> reply);

    void clear_state();
    void invalidate_product_context();
    void refresh_product_context();
    void move_runtime_objects_to_thread(QThread *thread);
    void schedule_queue();

    [[nodiscard]] const AgentRelayState &state() const;
    [[nodiscard]] qint64 queue_generation() const;
    void set_queue_error(const QString &text);
    [[nodiscard]] const std::vector<DesktopTransferQueueRecord> &queue_records() const;
    [[nodiscard]] std::optional<DesktopTransferQueueRecord> queue_record_for_request(
        const QString &id) const;
    [[nodiscard]] bool queue_transfer_quiescent(const QString &id) const;
    [[nodiscard]] QString queue_id_for_transfer(const QString &transfer_id) const;

    // Called by the transfer-queue service once it saved a change of a relay row: the runtime
    // catches up without saving the change again. Cloud records are left as they are.
    void apply_persisted_queue_update(DesktopTransferQueueRecord record, QueueControlOperation operation);
    // While a resume is planned, before it is saved.
    void prepare_bundle_resume(const DesktopTransferQueueRecord &record);
    void apply_persisted_queue_removal(const DesktopTransferQueueRecord &record);
    void apply_persisted_queue_history(const DesktopTransferQueueRecord &record);
    void apply_persisted_queue_activity_clear(const DesktopTransferQueueRecord &record);
    // The transfer-queue service's two control operations that save by themselves: the clear
    // of a failed bundle and the cancel of a bundle.
    [[nodiscard]] bool clear_failed_bundle_queue_record(const QString &request_id);
    [[nodiscard]] bool cancel_bundle_queue_record(const QString &request_id);
    // A management revoke of `transfer_id`: a cloud send of it still under way ends cancelled at
    // once. `revoked_at_service` false (the service refused the session) leaves its revocation
    // to the cancel path's retry.
    void end_revoked_cloud_send(const QString &transfer_id, bool revoked_at_service);

    // For tests of this library, which drive the runtime state directly.
    [[nodiscard]] Impl *impl() const { return d.get(); }

private:
    std::shared_ptr<Impl> d;
};

} // namespace vorlen::desktop::agent_detail
