#include "devservice/core/dev_service_host.h"

#include <QMetaObject>
#include <QNetworkInterface>

#include <condition_variable>
#include <mutex>

namespace vorlen::devservice {

DevServiceHost::DevServiceHost(const QStringList &regions, const QHostAddress &address,
    const std::function<bool(DevService &)> &prepare)
{
    regions_ = regions;
    address_ = address;
    thread_.setObjectName(QStringLiteral("DevService"));
    thread_.start();
    service_ = new DevService();
    service_->moveToThread(&thread_);
    run_on_service_thread([this, &regions, &address, &prepare] {
        started_ = (!prepare || prepare(*service_)) && service_->start(regions, address);
    });
}

void DevServiceHost::run_on_service_thread(const std::function<void()> &work)
{
    std::mutex mutex;
    std::condition_variable ran;
    bool done = false;
    QMetaObject::invokeMethod(
        service_,
        [&] {
            work();
            // Told under the lock: the waiter's mutex and condition live on its stack and go
            // as soon as it sees `done`.
            const std::lock_guard lock(mutex);
            done = true;
            ran.notify_one();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(mutex);
    ran.wait(lock, [&] { return done; });
}

bool DevServiceHost::restart(const std::function<bool(DevService &)> &prepare)
{
    QList<QUrl> before;
    for (const QString &region : std::as_const(regions_))
        before.append(service_->base_url(region));
    const quint16 first_port = before.isEmpty() ? 0 : static_cast<quint16>(before.front().port());
    DevService *old = service_;
    run_on_service_thread([old] { delete old; });
    service_ = new DevService();
    service_->moveToThread(&thread_);
    run_on_service_thread([this, &prepare, first_port] {
        started_ = (!prepare || prepare(*service_)) && service_->start(regions_, address_, first_port);
    });
    if (!started_)
        return false;
    for (qsizetype i = 0; i < regions_.size(); ++i) {
        if (service_->base_url(regions_.at(i)) != before.at(i))
            return false;
    }
    return true;
}

QHostAddress DevServiceHost::non_loopback_ipv4()
{
    const auto wanted = QNetworkInterface::IsUp | QNetworkInterface::IsRunning;
    for (const QNetworkInterface &nic : QNetworkInterface::allInterfaces()) {
        if ((nic.flags() & wanted) != wanted || nic.flags().testFlag(QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry &entry : nic.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.protocol() == QAbstractSocket::IPv4Protocol && !ip.isLoopback() && !ip.isLinkLocal())
                return ip;
        }
    }
    return {};
}

DevServiceHost::~DevServiceHost()
{
    DevService *service = service_;
    run_on_service_thread([service] { delete service; });
    thread_.quit();
    thread_.wait();
}

} // namespace vorlen::devservice
