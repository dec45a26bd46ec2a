/*
 * Turns the uneven rate samples of one transfer into a calm speed and ETA. A sample first passes
 * the checks for inactivity, gaps and stalls, then joins a two-second mean that seeds two
 * exponential averages. The fast one is shown as the speed, the slow one divides the remaining
 * bytes into the ETA. Callers must pass times from one clock, in milliseconds.
 */
#include "desktop_app/models/cloud_display_metrics.h"

#include <cmath>

namespace vorlen::native {

namespace {

constexpr qint64 kGapResetMs = 10000;
constexpr qint64 kStallMs = 10000;
constexpr qint64 kSeedingMs = 2000;
constexpr qint64 kPublishMs = 1000;
constexpr double kFastTauMs = 5000;
constexpr double kSlowTauMs = 10000;

} // namespace

std::pair<double, double> CloudDisplayMetrics::update(
    double rate, qint64 bytes, qint64 total, bool active, qint64 nowMs)
{
    if (!active || !std::isfinite(rate) || rate < 0) {
        reset();
        return {-1, -1};
    }
    if (started) {
        // A clock running backwards, a gap above 10 s or a shrinking byte count means the history
        // no longer fits.
        bool restart = nowMs < lastSampleMs || nowMs - lastSampleMs > kGapResetMs
            || bytes < lastBytes;
        if (!restart && bytes > lastBytes) {
            lastProgressMs = nowMs;
            // The first growth after a stall measures afresh rather than averaging the pause.
            restart = stalled;
        }
        if (restart) {
            // Falls through to the end, where this sample opens a new seeding window.
            reset();
        } else {
            lastBytes = bytes;
            const qint64 prev = lastSampleMs;
            lastSampleMs = nowMs;
            if (nowMs - lastProgressMs >= kStallMs) {
                stalled = true;
                shownSpeed = 0;
                shownEta = -1;
                return {0, -1};
            }
            const double dt = static_cast<double>(nowMs - prev);
            if (seeded) {
                // Weighted by elapsed time, so irregular samples count fairly: after 1000 ms the
                // fast average moves about 18% towards the rate, the slow one about 10%.
                fastAverage += (rate - fastAverage) * (1 - std::exp(-dt / kFastTauMs));
                slowAverage += (rate - slowAverage) * (1 - std::exp(-dt / kSlowTauMs));
            } else {
                // A time-weighted mean: 1000 B/s for 1 s, then 3000 B/s for 1 s, seeds both
                // averages with 2000.
                accumulated += rate * dt;
                if (nowMs - seedingStartMs < kSeedingMs)
                    return {shownSpeed, shownEta};
                fastAverage = slowAverage
                    = accumulated / static_cast<double>(nowMs - seedingStartMs);
                seeded = true;
            }
            if (nowMs - lastPublishMs < kPublishMs)
                return {shownSpeed, shownEta};
            lastPublishMs = nowMs;
            shownSpeed = fastAverage;
            double eta = -1;
            if (total > bytes && slowAverage > 0) {
                const double quotient = static_cast<double>(total - bytes) / slowAverage;
                if (std::isfinite(quotient))
                    eta = std::ceil(quotient);
            }
            shownEta = eta;
            return {shownSpeed, shownEta};
        }
    }
    started = true;
    lastSampleMs = lastProgressMs = seedingStartMs = lastPublishMs = nowMs;
    lastBytes = bytes;
    return {shownSpeed, shownEta};
}

} // namespace vorlen::native
