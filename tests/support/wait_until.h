#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

namespace vf::test_support {

// Runs the event loop until `done` holds or the deadline passes; returns whether it held.
// Each turn blocks until an event arrives (at most 10 ms), so nothing spins or sleeps.
template <typename Predicate>
[[nodiscard]] bool wait_until(Predicate done, int timeout_ms = 5000)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

} // namespace vf::test_support
