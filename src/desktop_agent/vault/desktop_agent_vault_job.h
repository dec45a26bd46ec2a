#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <utility>

namespace vorlen::desktop::agent_detail {

// Hands a worker job's continuation to the runtime thread, or drops it when the runtime's
// context object is gone (the agent is quitting; nobody is left to answer).
template <typename Continuation>
void post_to_runtime(const QPointer<QObject> &context, Continuation continuation)
{
    QObject *target = context.data();
    if (!target)
        return;
    QMetaObject::invokeMethod(
        target,
        [context, continuation = std::move(continuation)]() mutable {
            if (context)
                continuation();
        },
        Qt::QueuedConnection);
}

} // namespace vorlen::desktop::agent_detail
