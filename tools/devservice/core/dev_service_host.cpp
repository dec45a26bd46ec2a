#include "devservice/core/dev_service_host.h"

#include <QMetaObject>

namespace vorlen::devservice {

DevServiceHost::DevServiceHost(const QStringList &regions)
{
    thread_.setObjectName(QStringLiteral("DevService"));
    thread_.start();
    service_ = new DevService();
    service_->moveToThread(&thread_);
    QMetaObject::invokeMethod(
        service_, [this, &regions] { started_ = service_->start(regions); },
        Qt::BlockingQueuedConnection);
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
