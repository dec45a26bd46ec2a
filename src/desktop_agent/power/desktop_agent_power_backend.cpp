#include "desktop_agent/power/desktop_agent_power_backend.h"

#include "core/desktop_diagnostics.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QPointer>

#include <bit>

namespace vorlen::desktop::agent_detail {

namespace {

const QString logind_service = QStringLiteral("org.freedesktop.login1");
const QString logind_path = QStringLiteral("/org/freedesktop/login1");
const QString logind_interface = QStringLiteral("org.freedesktop.login1.Manager");

} // namespace

AgentPowerBackend::~AgentPowerBackend() = default;

void AgentPowerBackend::set_availability_handler(std::function<void()>) {}

bool UnavailablePowerBackend::acquire_sleep_inhibition()
{
    // A long-lived agent asks again each time transfers start; a warning per call adds up.
    ++failures_;
    if (std::has_single_bit(failures_))
        VF_LOG_WARNING("desktop_agent power_inhibition_unavailable count={}", failures_);
    return false;
}

void UnavailablePowerBackend::release_sleep_inhibition() {}

void UnavailablePowerBackend::set_sleep_state_handler(std::function<void(bool)> handler)
{
    handler_ = std::move(handler);
}

LogindPowerBackend::LogindPowerBackend(QDBusConnection bus) : bus_(std::move(bus))
{
    notifications_connected_ = bus_.connect(logind_service, logind_path, logind_interface,
                                            QStringLiteral("PrepareForSleep"), this,
                                            SLOT(on_prepare_for_sleep(bool)));
    if (!notifications_connected_)
        VF_LOG_WARNING("desktop_agent power_notification_register_failed platform=logind");
    auto *watcher = new QDBusServiceWatcher(logind_service, bus_,
                                            QDBusServiceWatcher::WatchForRegistration, this);
    connect(watcher, &QDBusServiceWatcher::serviceRegistered, this,
            [this] { on_logind_registered(); });
}

LogindPowerBackend::~LogindPowerBackend()
{
    release_sleep_inhibition();
    set_sleep_state_handler({});
    if (notifications_connected_)
        bus_.disconnect(logind_service, logind_path, logind_interface,
                        QStringLiteral("PrepareForSleep"), this,
                        SLOT(on_prepare_for_sleep(bool)));
}

bool LogindPowerBackend::acquire_sleep_inhibition()
{
    if (inhibitor_.isValid())
        return true;
    QDBusMessage call = QDBusMessage::createMethodCall(logind_service, logind_path,
                                                      logind_interface, QStringLiteral("Inhibit"));
    call << QStringLiteral("idle") << QStringLiteral("VorlenFile")
         << QStringLiteral("Active VorlenFile transfer") << QStringLiteral("block");
    const QDBusReply<QDBusUnixFileDescriptor> reply = bus_.call(call, QDBus::Block,
                                                                call_timeout_ms);
    if (!reply.isValid() || !reply.value().isValid()) {
        VF_LOG_WARNING("desktop_agent power_inhibition_acquire_failed platform=logind error={}",
                       reply.error().name());
        return false;
    }
    inhibitor_ = reply.value();
    return true;
}

void LogindPowerBackend::release_sleep_inhibition()
{
    // Closing our copy of the descriptor is what releases the lock.
    inhibitor_ = QDBusUnixFileDescriptor();
}

void LogindPowerBackend::set_sleep_state_handler(std::function<void(bool)> handler)
{
    std::lock_guard lock(handler_mutex_);
    handler_ = std::move(handler);
}

void LogindPowerBackend::set_availability_handler(std::function<void()> handler)
{
    std::lock_guard lock(handler_mutex_);
    availability_handler_ = std::move(handler);
}

void LogindPowerBackend::on_logind_registered()
{
    // The lock died with the logind that granted it.
    inhibitor_ = QDBusUnixFileDescriptor();
    VF_LOG_INFO("desktop_agent power_backend_available platform=logind");
    std::function<void()> handler;
    {
        std::lock_guard lock(handler_mutex_);
        handler = availability_handler_;
    }
    if (handler)
        handler();
}

void LogindPowerBackend::on_prepare_for_sleep(bool start)
{
    std::function<void(bool)> handler;
    {
        std::lock_guard lock(handler_mutex_);
        handler = handler_;
    }
    if (handler)
        handler(start);
}

std::unique_ptr<AgentPowerBackend> make_agent_power_backend(const QDBusConnection &bus)
{
    if (!bus.isConnected() || !bus.interface()
        || !bus.interface()->isServiceRegistered(logind_service).value()) {
        VF_LOG_WARNING("desktop_agent power_backend_unavailable reason=no-logind");
        return std::make_unique<UnavailablePowerBackend>();
    }
    return std::make_unique<LogindPowerBackend>(bus);
}

std::unique_ptr<AgentPowerBackend> make_agent_native_power_backend()
{
    return make_agent_power_backend(QDBusConnection::systemBus());
}

AgentPowerMonitor::AgentPowerMonitor(std::unique_ptr<AgentPowerBackend> backend, QObject *parent)
    : QObject(parent), backend_(backend ? std::move(backend)
                                        : std::make_unique<UnavailablePowerBackend>())
{
    QPointer<AgentPowerMonitor> self(this);
    backend_->set_sleep_state_handler([self](bool suspended) {
        if (self)
            self->dispatch_sleep_state(suspended);
    });
    backend_->set_availability_handler([self] {
        if (self)
            self->dispatch_availability();
    });
}

AgentPowerMonitor::~AgentPowerMonitor()
{
    release_sleep_inhibition();
    backend_->set_sleep_state_handler({});
    backend_->set_availability_handler({});
}

bool AgentPowerMonitor::acquire_sleep_inhibition()
{
    if (inhibited_)
        return true;
    inhibited_ = backend_->acquire_sleep_inhibition();
    return inhibited_;
}

void AgentPowerMonitor::release_sleep_inhibition()
{
    if (!inhibited_)
        return;
    backend_->release_sleep_inhibition();
    inhibited_ = false;
}

void AgentPowerMonitor::set_sleep_state_handler(std::function<void(bool)> handler)
{
    handler_ = std::move(handler);
}

void AgentPowerMonitor::set_availability_handler(std::function<void()> handler)
{
    availability_handler_ = std::move(handler);
}

void AgentPowerMonitor::dispatch_availability()
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (inhibited_) {
                backend_->release_sleep_inhibition();
                inhibited_ = false;
            }
            if (availability_handler_)
                availability_handler_();
        },
        Qt::QueuedConnection);
}

void AgentPowerMonitor::dispatch_sleep_state(bool suspended)
{
    QMetaObject::invokeMethod(
        this,
        [this, suspended] {
            if (handler_)
                handler_(suspended);
        },
        Qt::QueuedConnection);
}

} // namespace vorlen::desktop::agent_detail
