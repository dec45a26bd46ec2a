#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace vorlen::desktop::agent_detail {

// The platform's way to keep the machine awake and to hear about sleep and wake.
class AgentPowerBackend
{
public:
    virtual ~AgentPowerBackend();
    // True when the inhibition is held afterwards.
    virtual bool acquire_sleep_inhibition() = 0;
    virtual void release_sleep_inhibition() = 0;
    // The handler receives true when the system is going to sleep, false when it woke.
    virtual void set_sleep_state_handler(std::function<void(bool)> handler) = 0;
    // The handler runs when the platform's power service (re)appears: an inhibition it refused
    // may be granted now, and one held from before is gone. A backend that cannot tell never
    // calls it.
    virtual void set_availability_handler(std::function<void()> handler);
};

// No power management: every acquisition fails.
class UnavailablePowerBackend final : public AgentPowerBackend
{
public:
    bool acquire_sleep_inhibition() override;
    void release_sleep_inhibition() override;
    void set_sleep_state_handler(std::function<void(bool)> handler) override;

private:
    std::function<void(bool)> handler_;
    std::uint64_t failures_ = 0;
};

// systemd-logind over D-Bus: an idle inhibitor lock held as a file descriptor, and the
// PrepareForSleep signal for sleep and wake. Takes no delay lock, so sleep never waits on us.
class LogindPowerBackend final : public QObject, public AgentPowerBackend
{
    Q_OBJECT

public:
    static constexpr int call_timeout_ms = 2000;

    explicit LogindPowerBackend(QDBusConnection bus);
    ~LogindPowerBackend() override;

    bool acquire_sleep_inhibition() override;
    void release_sleep_inhibition() override;
    void set_sleep_state_handler(std::function<void(bool)> handler) override;
    // Runs when logind registers on the bus again (a restart of logind).
    void set_availability_handler(std::function<void()> handler) override;

    bool notifications_connected() const { return notifications_connected_; }

private slots:
    void on_prepare_for_sleep(bool start);

private:
    void on_logind_registered();

    QDBusConnection bus_;
    QDBusUnixFileDescriptor inhibitor_;
    bool notifications_connected_ = false;
    std::mutex handler_mutex_;
    std::function<void(bool)> handler_;
    std::function<void()> availability_handler_;
};

// The logind backend on the system bus, or the unavailable one without a system bus or logind.
std::unique_ptr<AgentPowerBackend> make_agent_native_power_backend();
std::unique_ptr<AgentPowerBackend> make_agent_power_backend(const QDBusConnection &bus);

// Owns the backend, remembers whether the inhibition is held and hands sleep and wake to one
// handler on its own thread.
class AgentPowerMonitor : public QObject
{
    Q_OBJECT

public:
    explicit AgentPowerMonitor(std::unique_ptr<AgentPowerBackend> backend
                               = make_agent_native_power_backend(),
                               QObject *parent = nullptr);
    ~AgentPowerMonitor() override;

    bool acquire_sleep_inhibition();
    void release_sleep_inhibition();
    void set_sleep_state_handler(std::function<void(bool)> handler);
    void dispatch_sleep_state(bool suspended);
    // The handler runs on the monitor's thread once the backend came back; an inhibition held
    // before is forgotten first, since the platform service that granted it is gone.
    void set_availability_handler(std::function<void()> handler);
    void dispatch_availability();
    bool inhibited() const { return inhibited_; }

private:
    std::unique_ptr<AgentPowerBackend> backend_;
    std::function<void(bool)> handler_;
    std::function<void()> availability_handler_;
    bool inhibited_ = false;
};

} // namespace vorlen::desktop::agent_detail
