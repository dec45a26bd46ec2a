#include "desktop_agent/transfers/desktop_agent_transfer_resource_snapshot_observer.h"

#include "desktop_agent/ipc/desktop_agent_ipc_snapshot_store.h"
#include "desktop_agent/runtime/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/runtime/desktop_agent_snapshot_publisher.h"
#include "desktop_agent/transfers/desktop_agent_transfer_resource_settings.h"

#include "native_relay/governor/transfer_resources.h"

#include <memory>
#include <optional>

namespace vorlen::desktop::agent_detail {

AgentTransferResourceSnapshotObserver::AgentTransferResourceSnapshotObserver(
    const vorlen::native::TransferResources &governor, const AgentIpcSnapshotStore &store,
    AgentSnapshotPublisher &publisher, AgentIpcRuntimeCommandService &command_service)
    : QObject(&command_service)
{
    // What the last look found already shown: the governor notifies many times a file (samples,
    // reservations), and most change no figure, so the same snapshot and figures are not compared
    // as JSON again.
    struct Shown
    {
        std::weak_ptr<const AgentIpcSnapshotCache> snapshot;
        TransferResourceFigures figures;
    };
    auto shown_before = std::make_shared<std::optional<Shown>>();
    // Queued: the governor emits on its own thread, the publisher lives on ours.
    connect(
        &governor, &vorlen::native::TransferResources::capacityChanged, this,
        [&governor, &store, &publisher, shown_before] {
            const auto published = store.load();
            if (!published) {
                publisher.schedule_broadcast();
                return;
            }
            const TransferResourceFigures now = transfer_resource_figures(governor);
            std::optional<Shown> &before = *shown_before;
            if (before && before->figures == now && !before->snapshot.owner_before(published)
                && !published.owner_before(before->snapshot))
                return;
            const QJsonObject shown =
                published->snapshot.value(QStringLiteral("transfer_resources")).toObject();
            if (shown != transfer_resource_snapshot(now)) {
                before.reset();
                publisher.schedule_broadcast();
                return;
            }
            before = Shown{published, now};
        },
        Qt::QueuedConnection);
}

} // namespace vorlen::desktop::agent_detail
