// The service's side of its relay broker: the broker asks the REST side about sessions, and the
// calls tests make to the broker run on the service's thread.
#include "devservice/core/dev_service.h"
#include "devservice/relay/dev_relay_broker.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMutexLocker>

#include <memory>

namespace vorlen::devservice {

// Hands the broker three callbacks into the service: one looks up a session, one records how a
// stream is going, one reads the clock. They capture this, so the broker must not run them once
// the service is gone. The other methods forward to broker_ through on_service_thread. Those that
// return a result fill a local captured by reference, so they depend on that call not returning
// before its lambda has finished.
std::unique_ptr<DevRelayBroker> DevService::make_relay_broker()
{
    return std::make_unique<DevRelayBroker>(
        [this](const QString &transfer_id, const QString &token, std::int64_t now) {
            // Relay state is guarded by mutex_, so the view is built entirely under the lock.
            QMutexLocker relay_lock(&mutex_);
            return relay_session_view_locked(transfer_id, token, now);
        },
        [this](const QString &transfer_id, const QString &event) {
            // Every event other than "complete" lands in the streaming flag: "streaming" passes
            // true and any other name passes false.
            if (event == QLatin1String("complete"))
                set_relay_transfer_complete(transfer_id);
            else
                set_relay_transfer_streaming(transfer_id, event == QLatin1String("streaming"));
        },
        [this] {
            QMutexLocker relay_lock(&mutex_);
            return product_clock();
        });
}

void DevService::set_relay_broker_settings(const DevRelayBrokerSettings &settings)
{
    on_service_thread([this, settings] { broker_->set_settings(settings); });
}

DevRelayBrokerSettings DevService::relay_broker_settings()
{
    DevRelayBrokerSettings settings;
    on_service_thread([&] { settings = broker_->settings(); });
    return settings;
}

void DevService::add_relay_fault(const DevRelaySocketFault &fault)
{
    on_service_thread([this, fault] { broker_->add_fault(fault); });
}

void DevService::release_relay()
{
    on_service_thread([this] { broker_->release(); });
}

QJsonObject DevService::relay_transfer(const QString &transfer_id) const
{
    QJsonObject state;
    on_service_thread([&] { state = broker_->transfer_state(transfer_id); });
    return state;
}

QJsonArray DevService::relay_upgrades() const
{
    QJsonArray upgrades;
    on_service_thread([&] { upgrades = broker_->upgrades(); });
    return upgrades;
}

QJsonArray DevService::relay_log(const QString &transfer_id) const
{
    QJsonArray log;
    on_service_thread([&] { log = broker_->log(transfer_id); });
    return log;
}

} // namespace vorlen::devservice
