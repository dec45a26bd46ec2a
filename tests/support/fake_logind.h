#pragma once

// Stands in for logind on the test's session bus, which an agent started with
// DBUS_SYSTEM_BUS_ADDRESS pointing at it takes for the system bus: each Inhibit hands out the
// write end of a pipe and keeps the read end, so the test sees when the agent lets the lock go,
// and the test sends the sleep and wake signals a real machine would. It answers on a thread of
// its own, so a busy test thread never makes the agent's call time out.

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QString>
#include <QThread>
#include <QVariant>

#include <mutex>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace vorlen::desktop::testing {

class FakeLogind : public QDBusVirtualObject
{
public:
    FakeLogind()
        : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("vault-fake-logind")))
    {
        thread_.start();
        moveToThread(&thread_);
        registered_ = bus_.isConnected() && bus_.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), this)
                      && bus_.registerService(QStringLiteral("org.freedesktop.login1"));
    }
    ~FakeLogind() override
    {
        bus_.unregisterService(QStringLiteral("org.freedesktop.login1"));
        bus_.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
        QDBusConnection::disconnectFromBus(QStringLiteral("vault-fake-logind"));
        thread_.quit();
        thread_.wait();
        for (const int fd : read_ends_)
            ::close(fd);
    }
    FakeLogind(const FakeLogind &) = delete;
    FakeLogind &operator=(const FakeLogind &) = delete;

    [[nodiscard]] bool registered() const { return registered_; }
    [[nodiscard]] int calls() const
    {
        const std::lock_guard lock(mutex_);
        return static_cast<int>(read_ends_.size());
    }
    // Locks handed out whose write end is still open somewhere.
    [[nodiscard]] int held() const
    {
        const std::lock_guard lock(mutex_);
        int open = 0;
        for (const int fd : read_ends_) {
            pollfd p{fd, POLLIN, 0};
            open += ::poll(&p, 1, 0) == 0;
        }
        return open;
    }
    // "PrepareForSleep": true as the machine goes to sleep, false as it wakes.
    bool prepare_for_sleep(bool start)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                         QStringLiteral("org.freedesktop.login1.Manager"),
                                                         QStringLiteral("PrepareForSleep"));
        signal << start;
        return bus_.send(signal);
    }

    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.interface() != QLatin1String("org.freedesktop.login1.Manager")
            || message.member() != QLatin1String("Inhibit"))
            return false;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return connection.send(message.createErrorReply(QDBusError::Failed, QStringLiteral("no pipe")));
        const QDBusUnixFileDescriptor handed(fds[1]); // a copy of its own
        ::close(fds[1]);
        {
            const std::lock_guard lock(mutex_);
            read_ends_.push_back(fds[0]);
        }
        return connection.send(message.createReply(QVariant::fromValue(handed)));
    }

private:
    QThread thread_;
    QDBusConnection bus_;
    bool registered_ = false;
    mutable std::mutex mutex_;
    std::vector<int> read_ends_;
};

} // namespace vorlen::desktop::testing
