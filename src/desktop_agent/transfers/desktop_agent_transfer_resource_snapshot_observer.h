#pragma once

#include <QObject>

namespace vorlen::native {
class TransferResources;
}

namespace vorlen::desktop::agent_detail {

class AgentIpcRuntimeCommandService;
class AgentIpcSnapshotStore;
class AgentSnapshotPublisher;

// Asks for a snapshot broadcast when the governor's published figures changed. A child of
// the command service, so its handler runs on the runtime thread; the governor, the store
// and the publisher must outlive it.
class AgentTransferResourceSnapshotObserver : public QObject
{
    Q_OBJECT

public:
    AgentTransferResourceSnapshotObserver(const vorlen::native::TransferResources &governor,
                                          const AgentIpcSnapshotStore &store,
                                          AgentSnapshotPublisher &publisher,
                                          AgentIpcRuntimeCommandService &command_service);
};

} // namespace vorlen::desktop::agent_detail
