#pragma once

#include "devservice/core/dev_service.h"

#include <QHostAddress>
#include <QThread>

#include <functional>

namespace vorlen::devservice {

// Runs a DevService on a thread of its own, so a test can block its own thread in a client
// call while the service answers.
class DevServiceHost
{
public:
    // Loopback unless a test asks for another local address (to be reached as a remote host).
    // `prepare` runs on the service's thread before start(); false leaves it unstarted.
    explicit DevServiceHost(const QStringList &regions = { QStringLiteral("EU") },
        const QHostAddress &address = QHostAddress::LocalHost,
        const std::function<bool(DevService &)> &prepare = {});
    ~DevServiceHost();
    DevServiceHost(const DevServiceHost &) = delete;
    DevServiceHost &operator=(const DevServiceHost &) = delete;

    // An up IPv4 address of this machine that is neither loopback nor link-local; null when
    // there is none.
    [[nodiscard]] static QHostAddress non_loopback_ipv4();

    [[nodiscard]] bool started() const { return started_; }
    // Stops the service, which writes a kept state, and starts a new one on the same address
    // and regions, the first region on the same port and each further one on the next, as
    // `--port` does; `prepare` as above. False when it did not come back on the same addresses.
    [[nodiscard]] bool restart(const std::function<bool(DevService &)> &prepare = {});
    [[nodiscard]] DevService &service() { return *service_; }
    [[nodiscard]] QUrl base_url(const QString &region = QString()) const
    {
        return service_->base_url(region);
    }

private:
    // Runs `work` on the service's thread and returns once it has run. The hand-back is a
    // standard mutex and condition, so a thread sanitizer sees the order Qt's own blocking
    // call keeps out of its sight.
    void run_on_service_thread(const std::function<void()> &work);

    QThread thread_;
    QStringList regions_;
    QHostAddress address_;
    DevService *service_ = nullptr;
    bool started_ = false;
};

} // namespace vorlen::devservice
