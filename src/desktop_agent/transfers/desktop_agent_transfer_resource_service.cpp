#include "desktop_agent/transfers/desktop_agent_transfer_resource_service.h"

#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/ipc/desktop_agent_ipc_method_registry.h"
#include "desktop_agent/transfers/desktop_agent_transfer_memory_observation.h"
#include "desktop_agent/transfers/desktop_agent_transfer_resource_settings.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "native_relay/governor/transfer_resources.h"

#include <QJsonDocument>
#include <QPointer>

namespace vorlen::desktop::agent_detail {

using vorlen::native::TransferResourceLimits;

namespace {

const QString busy_text = QStringLiteral("Transfer settings are busy. Try again.");

// The reply callback of one set-limits request, shared by the job and its continuation so
// whichever runs last on the runtime thread can take it.
using SharedReply = std::shared_ptr<AgentIpcReply>;

struct SaveOutcome
{
    bool saved = false;
    QString error;
};

SaveOutcome save_limits(const QString &path, const TransferResourceLimits &limits)
{
    SaveOutcome outcome;
    try {
        SqliteDesktopStateStore store(path);
        if (!store.open(&outcome.error))
            return outcome;
        const QString value =
            QString::fromUtf8(QJsonDocument(limits.to_json()).toJson(QJsonDocument::Compact));
        outcome.saved = store.set_setting(transfer_resource_setting_key(), value, &outcome.error);
    } catch (...) {
        outcome = {false, QStringLiteral("Could not save transfer settings.")};
    }
    return outcome;
}

} // namespace

struct AgentTransferResourceService::Impl
{
    Dependencies deps;
    bool busy = false;

    void finish(const QString &id, bool ok, const QString &error, const AgentIpcReply &reply)
    {
        // Every outcome carries a fresh snapshot, so the window's view of the limits is
        // current whatever happened.
        const QJsonObject snapshot = deps.broadcast_snapshot ? deps.broadcast_snapshot()
                                                             : QJsonObject();
        const QJsonObject outcome{
            {QStringLiteral("ok"), ok},
            {QStringLiteral("error"), error},
            {QStringLiteral("snapshot"), snapshot},
            {QStringLiteral("sequence"), snapshot.value(QStringLiteral("sequence"))},
        };
        if (reply)
            reply(ipc::make_success_response(id, outcome));
    }

    static void continue_on_runtime(const std::weak_ptr<Impl> &weak, const SharedReply &holder,
                                    const QString &id, const TransferResourceLimits &limits,
                                    const SaveOutcome &saved)
    {
        const std::shared_ptr<Impl> self = weak.lock();
        if (!self || !holder || !*holder)
            return;
        self->busy = false;
        AgentIpcReply reply = std::move(*holder);
        *holder = {};
        if (saved.saved && self->deps.governor && self->deps.governor->set_limits(limits)) {
            VF_LOG_INFO("desktop_agent transfer_resources_limits_applied cpu_workers={} "
                        "memory_percent={}",
                        limits.cpu_workers, limits.memory_percent);
            self->finish(id, true, QString(), reply);
            return;
        }
        const QString error = saved.error.isEmpty()
                                  ? QStringLiteral("Transfer settings could not be applied.")
                                  : saved.error;
        VF_LOG_WARNING("desktop_agent transfer_resources_limits_failed saved={} error={}",
                       saved.saved, error);
        self->finish(id, false, error, reply);
    }
};

AgentTransferResourceService::AgentTransferResourceService(Dependencies dependencies)
    : d(std::make_shared<Impl>())
{
    d->deps = std::move(dependencies);
}

AgentTransferResourceService::~AgentTransferResourceService() = default;

const QStringList &AgentTransferResourceService::ipc_methods()
{
    return agent_transfer_resource_ipc_methods();
}

void AgentTransferResourceService::handle_ipc(const QJsonObject &request, AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    const QString method = ipc::request_method(request);

    if (method == QLatin1String("transfers.resources.memoryObservation")) {
        if (!d->deps.governor) {
            reply(ipc::make_error_response(id, QStringLiteral("resources_unavailable"),
                                           QStringLiteral("Transfer memory observation is unavailable."),
                                           false));
            return;
        }
        reply(ipc::make_success_response(id, transfer_memory_observation(*d->deps.governor)));
        return;
    }

    const std::optional<TransferResourceLimits> limits =
        TransferResourceLimits::from_json(ipc::request_params(request));
    if (!limits || limits->cpu_workers > available_cpu_workers()) {
        reply(ipc::make_error_response(
            id, QStringLiteral("invalid_params"),
            QStringLiteral("Choose automatic CPU workers or an available thread count, and 10 "
                           "to 90 percent RAM."),
            false));
        return;
    }
    if (d->busy || !d->deps.governor || d->deps.governor->snapshot().closed) {
        d->finish(id, false, busy_text, reply);
        return;
    }
    if (!d->deps.state_store_available || d->deps.state_database_path.isEmpty()) {
        d->finish(id, false,
                  QStringLiteral("Local state storage is required to save transfer settings."),
                  reply);
        return;
    }

    auto holder = std::make_shared<AgentIpcReply>(std::move(reply));
    d->busy = true;
    const bool queued = d->deps.worker_pool
                        && d->deps.worker_pool->enqueue(
                            [weak = std::weak_ptr<Impl>(d),
                             context = QPointer<QObject>(d->deps.runtime_context), holder, id,
                             limits = *limits, path = d->deps.state_database_path] {
                                const SaveOutcome saved = save_limits(path, limits);
                                if (!context)
                                    return;
                                QMetaObject::invokeMethod(
                                    context.data(),
                                    [weak, holder, id, limits, saved] {
                                        Impl::continue_on_runtime(weak, holder, id, limits, saved);
                                    },
                                    Qt::QueuedConnection);
                            });
    if (!queued) {
        d->busy = false;
        AgentIpcReply taken = std::move(*holder);
        *holder = {};
        d->finish(id, false, QStringLiteral("Transfer settings could not be saved. Try again."),
                  taken);
    }
}

} // namespace vorlen::desktop::agent_detail
