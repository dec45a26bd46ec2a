#pragma once

// The watcher's seams as the tests hold them: a clock and step queue the test moves by hand,
// and the real kernel with refusals and an overflow on demand.

#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_watcher_service.h"

#include <QFile>
#include <QFileInfo>

#include <sys/inotify.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>

namespace vorlen::desktop::vault_sync::testing {

// Steps run only when the test says so; time moves only when the test moves it.
class ManualScheduler : public VaultSyncWatcherScheduler {
public:
    qint64 now = 1'800'000'000'000;
    std::deque<std::function<void()>> steps;
    QList<int> delays;

    qint64 now_ms() override { return now; }
    void post(QObject *, int delay_ms, std::function<void()> step) override
    {
        delays.append(delay_ms);
        steps.push_back(std::move(step));
    }
    void run_all()
    {
        while (run_next()) {
        }
    }
    bool run_next()
    {
        if (steps.empty())
            return false;
        auto step = std::move(steps.front());
        steps.pop_front();
        step();
        return true;
    }
};

// The real kernel, except for watches refused (all, or on chosen folders) and one overflow on
// demand.
class FaultInotify : public VaultSyncInotifySystem {
public:
    QString refuse_name_prefix;
    bool refuse_all = false;
    int refused = 0;
    bool overflow_next_read = false;

    int add_watch(int fd, const QByteArray &path, std::uint32_t mask) override
    {
        if (refuse_all
            || (!refuse_name_prefix.isEmpty()
                && QFileInfo(QFile::decodeName(path)).fileName().startsWith(refuse_name_prefix))) {
            ++refused;
            errno = ENOSPC;
            return -1;
        }
        return VaultSyncInotifySystem::add_watch(fd, path, mask);
    }
    long read_events(int fd, char *buffer, unsigned long size) override
    {
        if (overflow_next_read && size >= sizeof(inotify_event)) {
            overflow_next_read = false;
            inotify_event event {};
            event.wd = -1;
            event.mask = IN_Q_OVERFLOW;
            std::memcpy(buffer, &event, sizeof(event));
            return static_cast<long>(sizeof(event));
        }
        return VaultSyncInotifySystem::read_events(fd, buffer, size);
    }
};

} // namespace vorlen::desktop::vault_sync::testing
