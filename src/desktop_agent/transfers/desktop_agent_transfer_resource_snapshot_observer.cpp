#include "desktop_agent/transfers/desktop_agent_transfer_resource_snapshot_observer.h"

#include "desktop_agent/ipc/desktop_agent_ipc_snapshot_store.h"
#include "desktop_agent/runtime/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/runtime/desktop_agent_snapshot_publisher.h"
#include "desktop_agent/transfers/desktop_agent_transfer_resource_settings.h"

#include "native_relay/governor/transfer_resources.h"

namespace vorlen::desktop::agent_detail {

AgentTransferResourceSnapshotObserver::AgentTransferResourceSnapshotObserver(
    const vorlen::native::TransferResources &governor, const AgentIpcSnapshotStore &store,
    AgentSnapshotPublisher &publisher, AgentIpcRuntimeCommandService &command_service)
    : QObject(&command_service)
{
    // Queued: the governor emits on its own thread, the publisher lives on ours.
    connect(
        &governor, &vorlen::native::TransferResources::capacityChanged, this,
        [&governor, &store, &publisher] {
            const auto published = store.load();
            if (!published) {
                publisher.schedule_broadcast();
                return;
            }
            // Most notifications (samples, reservations) change no published figure.
            const QJsonObject shown =
                published->snapshot.value(QStringLiteral("transfer_resources")).toObject();
            if (shown != transfer_resource_snapshot(governor))
                publisher.schedule_broadcast();
        },
        Qt::QueuedConnection);
}

} // namespace vorlen::desktop::agent_detail
