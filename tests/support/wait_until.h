#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

namespace vf::test_support {

// Runs the event loop until `done` holds or the deadline passes; returns whether it held.
// Each turn blocks until an event arrives; a 10 ms tick bounds the block, so a condition set
// from another thread without an event is still seen. QCoreApplication::processEvents with a
// time limit returns as soon as the queue is empty, which would spin a core instead.
template <typename Predicate>
[[nodiscard]] bool wait_until(Predicate done, int timeout_ms = 5000)
{
    QDeadlineTimer deadline(timeout_ms);
    QTimer tick;
    tick.setInterval(10);
    tick.start();
    QEventLoop loop;
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

} // namespace vf::test_support
