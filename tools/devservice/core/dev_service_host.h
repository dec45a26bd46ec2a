#pragma once

#include "devservice/core/dev_service.h"

#include <QThread>

namespace vorlen::devservice {

// Runs a DevService on a thread of its own, so a test can block its own thread in a client
// call while the service answers.
class DevServiceHost
{
public:
    explicit DevServiceHost(const QStringList &regions = { QStringLiteral("EU") });
    ~DevServiceHost();
    DevServiceHost(const DevServiceHost &) = delete;
    DevServiceHost &operator=(const DevServiceHost &) = delete;

    [[nodiscard]] bool started() const { return started_; }
    [[nodiscard]] DevService &service() { return *service_; }
    [[nodiscard]] QUrl base_url(const QString &region = QString()) const
    {
        return service_->base_url(region);
    }

private:
    QThread thread_;
    DevService *service_ = nullptr;
    bool started_ = false;
};

} // namespace vorlen::devservice
