/*
 * Computes the turn order on copies, so a turn counts only once the caller stores the returned
 * list.
 */
#include "native_relay/transport/relay_ready_queue.h"

namespace vorlen::native {

QList<QString> RelayReadyQueue::rotate(QList<QString> order, const QString &id)
{
    if (id.isEmpty())
        return order;
    order.removeAll(id);
    order.append(id);
    return order;
}

QList<QString> RelayReadyQueue::with_reconnects(
    const QList<QString> &ready, const QList<QString> &reconnects)
{
    QList<QString> result = ready;
    // Testing result instead of ready also drops an id repeated within reconnects.
    for (const QString &id : reconnects) {
        if (!id.isEmpty() && !result.contains(id, Qt::CaseSensitive))
            result.append(id);
    }
    return result;
}

} // namespace vorlen::native
