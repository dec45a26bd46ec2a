#include "desktop_agent/transfers/desktop_agent_transfer_resource_snapshot_observer.h"

#include "desktop_agent/ipc/desktop_agent_ipc_snapshot_store.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/runtime_core/desktop_agent_snapshot_publisher.h"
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
    // The governor notifies many times a file (samples, reservations): the figures a snapshot
    // shows are read from it once, and each notification compares figures, not JSON.
    struct Shown
    {
        std::weak_ptr<const AgentIpcSnapshotCache> snapshot;
        // Empty when the section is not in the form this agent writes: compared as JSON then.
        std::optional<TransferResourceFigures> figures;
    };
    auto shown_before = std::make_shared<std::optional<Shown>>();
    // Connected first, so each notification is counted before its queued check is posted.
    counting_ = connect(
        &governor, &vorlen::native::TransferResources::capacityChanged, &governor,
        [notified = notified_] { notified->fetch_add(1); }, Qt::DirectConnection);
    // Queued: the governor emits on its own thread, the publisher lives on ours.
    connect(
        &governor, &vorlen::native::TransferResources::capacityChanged, this,
        [this, &governor, &store, &publisher, shown_before] {
            // The checks queued behind a busy runtime thread are one read of the governor's
            // figures, not one governor lock each.
            const std::uint64_t notified = notified_->load();
            if (notified == handled_)
                return;
            handled_ = notified;
            ++checks_;
            const auto published = store.load();
            if (!published) {
                publisher.schedule_broadcast();
                return;
            }
            std::optional<Shown> &before = *shown_before;
            const QJsonObject shown =
                published->snapshot.value(QStringLiteral("transfer_resources")).toObject();
            if (!before || before->snapshot.owner_before(published) || published.owner_before(before->snapshot))
                before = Shown{published, transfer_resource_figures_shown(shown)};
            const TransferResourceFigures now = transfer_resource_figures(governor);
            // Most notifications change no published figure.
            const bool changed = before->figures ? *before->figures != now : shown != transfer_resource_snapshot(now);
            if (changed)
                publisher.schedule_broadcast();
        },
        Qt::QueuedConnection);
}

AgentTransferResourceSnapshotObserver::~AgentTransferResourceSnapshotObserver()
{
    disconnect(counting_);
}

} // namespace vorlen::desktop::agent_detail
