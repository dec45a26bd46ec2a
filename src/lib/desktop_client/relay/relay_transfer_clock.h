#pragma once

#include <QtGlobal>

#include <memory>

namespace vorlen::desktop::relay {

// Time and chance for relay transfers and clients: the speed meter, activity times, the idle
// clock, bundle expiry and retry jitter all read it, so tests can drive them without sleeping.
// Safe to call from any thread.
class RelayTransferClock
{
public:
    virtual ~RelayTransferClock();

    // Milliseconds of a steady clock (any origin).
    [[nodiscard]] virtual qint64 steady_ms() const;
    // Seconds since the epoch.
    [[nodiscard]] virtual qint64 wall_seconds() const;
    // A uniformly random 32-bit value.
    [[nodiscard]] virtual quint32 random_u32();
};

// The system's clock and random generator, shared.
[[nodiscard]] std::shared_ptr<RelayTransferClock> relay_system_transfer_clock();

} // namespace vorlen::desktop::relay
