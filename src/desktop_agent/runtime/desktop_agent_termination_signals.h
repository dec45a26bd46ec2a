#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace vorlen::desktop::agent_detail {

// Turns SIGTERM and SIGINT (session logout, service manager stop, Ctrl-C) into an ordinary
// application quit, so the agent stops its runtime, flushes its state and releases its endpoint
// as it does for agent.shutdownForUpdate. The handler only writes one byte into a socket pair;
// the quit happens on the main thread once its event loop reads it. One instance per process.
class AgentTerminationSignals : public QObject
{
    Q_OBJECT

public:
    explicit AgentTerminationSignals(QObject *parent = nullptr);
    // Restores the default dispositions.
    ~AgentTerminationSignals() override;

    AgentTerminationSignals(const AgentTerminationSignals &) = delete;
    AgentTerminationSignals &operator=(const AgentTerminationSignals &) = delete;

    [[nodiscard]] bool installed() const { return installed_; }

private:
    void on_readable();

    std::unique_ptr<QSocketNotifier> notifier_;
    bool installed_ = false;
};

} // namespace vorlen::desktop::agent_detail
