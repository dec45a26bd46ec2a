#pragma once

#include <QList>
#include <QString>

namespace vorlen::native {

// The order in which the relay scheduler tries queue ids: records take turns because every
// started or granted id moves to the end.
class RelayReadyQueue
{
public:
    RelayReadyQueue() = delete;

    // Every entry equal to `id` removed and `id` appended; an empty id changes nothing.
    [[nodiscard]] static QList<QString> rotate(QList<QString> order, const QString &id);
    // `ready`, then each non-empty id of `reconnects` it does not hold yet, in order: waiting
    // reconnects are tried after every queued record.
    [[nodiscard]] static QList<QString> with_reconnects(
        const QList<QString> &ready, const QList<QString> &reconnects);
};

} // namespace vorlen::native
