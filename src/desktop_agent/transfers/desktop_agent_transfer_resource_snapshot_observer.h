#pragma once

#include <QObject>

#include <atomic>
#include <cstdint>
#include <memory>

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
    ~AgentTransferResourceSnapshotObserver() override;

    // How many times the governor's figures were read and compared.
    std::uint64_t checks_for_testing() const { return checks_; }

private:
    // Counted on the governor's thread as each notification is sent.
    std::shared_ptr<std::atomic<std::uint64_t>> notified_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::uint64_t handled_ = 0;
    std::uint64_t checks_ = 0;
    QMetaObject::Connection counting_;
};

} // namespace vorlen::desktop::agent_detail
