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
                const std::int64_t before = clock.nsecsElapsed();
                if (before - last_event < quick_step_ns) {
                    if (yield_)
                        yield_();
                    else
                        std::this_thread::yield();
                    // Other threads are waiting for a CPU: a thread that looks only delays
                    // them and is itself put last, so this request waits asleep from now on.
                    if (clock.nsecsElapsed() - before > yielded_ns) {
                        looking = false;
                        backed_off_ = true;
                    }
                    continue;
                }
            }
            const std::int64_t slept_from = clock.nsecsElapsed();
            ++sleeps_;
            loop_.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            last_event = clock.nsecsElapsed();
            looking = !backed_off_ && last_event - slept_from < quick_step_ns;
        }
        loop_.quit();
    });
    loop_.exec();
}

} // namespace vorlen::native
