#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <optional>

namespace vorlen::relay {

// A byte count as the receive window protocol writes it: a JSON string holding a non-negative
// decimal that prints back to the same text. A JSON number, a sign, a leading zero or a blank
// has no value.
std::optional<long long> credit_cursor(const QJsonValue &value);

} // namespace vorlen::relay

namespace vorlen::native {

// The receive window of one download socket: what the receiver offered, what the service
// granted, and how many wire bytes were received, made durable and acknowledged. A plain value,
// so a grant can be tried on a copy first.
struct RelayReceiveCredit
{
    static constexpr long long k_min_window = 0x200000;
    static constexpr long long k_max_window = 0x800000;
    // The 12-byte header and the 16-byte tag each frame carries beside its plaintext.
    static constexpr long long k_frame_overhead = 28;

    int state = 0; // 0 no offer, 1 offered, 2 active
    long long offered_window_bytes = 0;
    long long window_bytes = 0;
    long long received_wire_bytes = 0;
    long long consumed_wire_bytes = 0;
    long long acknowledged_wire_bytes = 0;
    QString epoch;
    QString previous_epoch;
    bool acknowledgment_sent = false;

    // Throws std::invalid_argument for an offer that is neither 0 nor within the fixed limits.
    void reset(long long offered_window);
    [[nodiscard]] QJsonObject offer() const;
    // Takes the grant out of a whole "ready" or "resume_meta" object; false when refused.
    bool configure(const QJsonObject &message);
    [[nodiscard]] bool accepts_descriptor(const QJsonObject &message) const;
    [[nodiscard]] QJsonObject acknowledgment() const;
    [[nodiscard]] bool active() const { return state == 2; }
    // Room for a binary message of `size` wire bytes under the active window.
    [[nodiscard]] bool admits(long long size) const;
};

// One latency figure of the receive pipeline in steady-clock nanoseconds. Counts and sums stop
// at their maximum instead of wrapping; `saturated` says a sum or count is no longer exact.
struct RelayReceiveDelayStats
{
    std::uint64_t samples = 0;
    std::uint64_t sum_ns = 0;
    std::uint64_t max_ns = 0;
    bool saturated = false;

    void add(long long start_ns, long long end_ns);
};

} // namespace vorlen::native
