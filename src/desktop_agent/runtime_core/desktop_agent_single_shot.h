#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <memory>
#include <type_traits>
#include <utility>

namespace vorlen::desktop::agent_detail {

// A single-shot whose work runs on the thread its context lives on when the time comes.
// QTimer::singleShot fires on the thread the context lived on when the timer was started, and
// the runtime's objects move to their own thread after start-up has already started timers:
// such a timer would otherwise run its work beside the runtime thread's. Dropped with the
// context, as QTimer's own is.
template <typename F>
void agent_single_shot(int delay_ms, QObject *context, F &&work)
{
    auto shared = std::make_shared<std::decay_t<F>>(std::forward<F>(work));
    QTimer::singleShot(delay_ms, context, [guard = QPointer<QObject>(context), shared] {
        if (guard.isNull())
            return;
        if (guard->thread() == QThread::currentThread()) {
            (*shared)();
            return;
        }
        QMetaObject::invokeMethod(guard.data(), [shared] { (*shared)(); }, Qt::QueuedConnection);
    });
}

} // namespace vorlen::desktop::agent_detail
