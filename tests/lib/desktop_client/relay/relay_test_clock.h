#pragma once

#include "desktop_client/relay/relay_transfer_clock.h"

#include <atomic>
#include <memory>

namespace vorlen::desktop::relay::testing {

// A clock the test moves by hand, with a fixed "random" value.
class ManualRelayClock : public RelayTransferClock
{
public:
    qint64 steady_ms() const override { return steady.load(); }
    qint64 wall_seconds() const override { return wall.load(); }
    quint32 random_u32() override { return random.load(); }

    void advance(qint64 ms) { steady += ms; }

    std::atomic<qint64> steady { 1000000 };
    std::atomic<qint64> wall { 1700000000 };
    std::atomic<quint32> random { 0 };
};

inline std::shared_ptr<ManualRelayClock> manual_clock()
{
    return std::make_shared<ManualRelayClock>();
}

} // namespace vorlen::desktop::relay::testing

namespace vorlen::desktop::relay {

class RelayTransfer;

// Reaches the transfer's private move and state for tests of the transition table.
class RelayTransferTestAccess
{
public:
    static void force_state(RelayTransfer &transfer, RelayTransferState state);
    static bool transition_to(RelayTransfer &transfer, RelayTransferState state);
    static void confirm_background_completion(RelayTransfer &transfer);
    static qint64 counted_bytes(const RelayTransfer &transfer);
    static qint64 last_progress_at_ms(const RelayTransfer &transfer);
};

} // namespace vorlen::desktop::relay
