#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QSocketNotifier;

namespace vorlen::desktop {

// Turns SIGTERM and SIGINT (session logout, service manager stop, Ctrl-C) into an ordinary
// application quit, so a program runs its normal teardown (the agent stops its runtime and
// releases its endpoint as for agent.shutdownForUpdate; the window closes its engine and
// stores) instead of dying in the middle. The handler only writes one byte into a socket pair;
// the quit happens on the main thread once its event loop reads it. One instance per process;
// `log_area` opens its log lines ("desktop_agent", "desktop_app").
class TerminationSignals : public QObject
{
    Q_OBJECT

public:
    explicit TerminationSignals(QString log_area, QObject *parent = nullptr);
    // Restores the default dispositions.
    ~TerminationSignals() override;

    TerminationSignals(const TerminationSignals &) = delete;
    TerminationSignals &operator=(const TerminationSignals &) = delete;

    [[nodiscard]] bool installed() const { return installed_; }

private:
    void on_readable();

    QString log_area_;
    std::unique_ptr<QSocketNotifier> notifier_;
    bool installed_ = false;
};

} // namespace vorlen::desktop
