#pragma once

#include <QtGlobal>

#include <utility>

namespace vorlen::native {

// Smooths the speed and ETA of a Cloud transfer whose agent figures jump between segments:
// a short seeding window, then two moving averages published at most once a second.
struct CloudDisplayMetrics
{
    bool started = false;
    bool seeded = false;
    bool stalled = false;
    qint64 lastSampleMs = 0;
    qint64 lastProgressMs = 0;
    qint64 seedingStartMs = 0;
    qint64 lastPublishMs = 0;
    qint64 lastBytes = 0;
    double accumulated = 0;
    double fastAverage = 0;
    double slowAverage = 0;
    double shownSpeed = -1;
    double shownEta = -1;

    void reset() { *this = CloudDisplayMetrics(); }
    // Returns the (speed, ETA) to show; -1 stands for unknown.
    std::pair<double, double> update(double rate, qint64 bytes, qint64 total, bool active,
        qint64 nowMs);
};

} // namespace vorlen::native
