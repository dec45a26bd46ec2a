/*
 * Reads the system's steady clock, wall clock and global random generator through overridable
 * calls, and hands out one instance for callers to share.
 */
#include "desktop_client/relay/relay_transfer_clock.h"

#include <QDateTime>
#include <QRandomGenerator>

#include <chrono>

namespace vorlen::desktop::relay {

RelayTransferClock::~RelayTransferClock() = default;

qint64 RelayTransferClock::steady_ms() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

qint64 RelayTransferClock::wall_seconds() const
{
    return QDateTime::currentSecsSinceEpoch();
}

quint32 RelayTransferClock::random_u32()
{
    return QRandomGenerator::global()->generate();
}

std::shared_ptr<RelayTransferClock> relay_system_transfer_clock()
{
    // A function-local static is initialised once even when threads race here, so they get the
    // same object.
    static const auto clock = std::make_shared<RelayTransferClock>();
    return clock;
}

} // namespace vorlen::desktop::relay
