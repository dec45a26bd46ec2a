#include "native_relay/vault/vault_reply_loop.h"

#include <QElapsedTimer>
#include <QTimer>

#include <thread>

namespace vorlen::native {

void VaultReplyLoop::exec()
{
    if (quit_)
        return;
    // Inside the loop's own exec, so that what is deleted later on this thread goes as it would
    // in a plain event loop.
    QTimer::singleShot(0, &loop_, [this] {
        QElapsedTimer clock;
        clock.start();
        bool looking = false;
        std::int64_t last_event = 0;
        while (!quit_) {
            if (looking) {
                if (loop_.processEvents(QEventLoop::AllEvents)) {
                    last_event = clock.nsecsElapsed();
                    continue;
                }
                if (clock.nsecsElapsed() - last_event < quick_step_ns) {
                    std::this_thread::yield();
                    continue;
                }
            }
            const std::int64_t slept_from = clock.nsecsElapsed();
            ++sleeps_;
            loop_.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            last_event = clock.nsecsElapsed();
            looking = last_event - slept_from < quick_step_ns;
        }
        loop_.quit();
    });
    loop_.exec();
}

} // namespace vorlen::native
