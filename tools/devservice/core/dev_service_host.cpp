#include "devservice/core/dev_service_host.h"

#include <QMetaObject>
#include <QNetworkInterface>

namespace vorlen::devservice {

DevServiceHost::DevServiceHost(const QStringList &regions, const QHostAddress &address,
    const std::function<bool(DevService &)> &prepare)
{
    thread_.setObjectName(QStringLiteral("DevService"));
    thread_.start();
    service_ = new DevService();
    service_->moveToThread(&thread_);
    QMetaObject::invokeMethod(
        service_,
        [this, &regions, &address, &prepare] {
            started_ = (!prepare || prepare(*service_)) && service_->start(regions, address);
        },
        Qt::BlockingQueuedConnection);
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
    QMetaObject::invokeMethod(
        service, [service] { delete service; }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
}

} // namespace vorlen::devservice
