/*
 * Formats byte counts in binary units and network rates in decimal bit units, falling back to
 * bytes per second for slow rates.
 */
#include "desktop_app/models/desktop_transfer_format.h"

#include <cmath>

namespace vorlen::desktop::ui {

QString format_transfer_bytes(double bytes, int decimals)
{
    if (!std::isfinite(bytes) || bytes <= 0)
        return QStringLiteral("0 B");
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(QString::number(std::floor(bytes + 0.5), 'f', 0));
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = bytes;
    int unit = -1;
    // The unit is fixed before rounding, so 1023.96 KiB prints as "1024.0 KiB".
    while (unit < 4 && (unit < 0 || value >= 1024)) {
        // The first pass is unconditional, as unit starts at -1: 1536 becomes 1.5 KiB. PiB is the
        // last unit, however large the value.
        value /= 1024;
        ++unit;
    }
    return QStringLiteral("%1 %2")
        .arg(QString::number(value, 'f', decimals), QLatin1String(units[unit]));
}

QString format_network_speed(double rate)
{
    if (!std::isfinite(rate) || rate < 0)
        return QStringLiteral("--");
    const double megabits = rate * 8 / 1000000;
    const double gigabits = megabits / 1000;
    if (gigabits >= 1)
        return QStringLiteral("%1 Gbps").arg(QString::number(gigabits, 'f', 1));
    if (megabits >= 1)
        return QStringLiteral("%1 Mbps").arg(QString::number(megabits, 'f', 1));
    // Below 1 Mbps the rate stays in bytes: 125000 gives "1.0 Mbps", 124999 gives "122.1 KiB/s".
    return QStringLiteral("%1/s").arg(format_transfer_bytes(rate, 1));
}

} // namespace vorlen::desktop::ui
