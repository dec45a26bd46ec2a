/*
 * Checks two text formatters, one for byte counts and one for speeds, by comparing their output
 * with tables of inputs and expected strings.
 */
#include "desktop_app/models/desktop_transfer_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using vorlen::desktop::ui::format_network_speed;
using vorlen::desktop::ui::format_transfer_bytes;

struct FormatCase
{
    double value;
    const char *text;
};

TEST(DesktopTransferFormat, TransferBytes)
{
    const double inf = std::numeric_limits<double>::infinity();
    // Negative, NaN and infinite inputs read as "0 B". The unit is picked before rounding, so
    // 1023.5 stays in bytes and prints "1024 B", and halves round up: 2.5 gives 3. PiB is the last
    // unit.
    const FormatCase cases[] = {
        {0, "0 B"},
        {-5, "0 B"},
        {std::nan(""), "0 B"},
        {inf, "0 B"},
        {-inf, "0 B"},
        {0.3, "0 B"},
        {0.5, "1 B"},
        {2.5, "3 B"},
        {1023, "1023 B"},
        {1023.5, "1024 B"},
        {1023.6, "1024 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048575, "1024.0 KiB"},
        {1048576, "1.0 MiB"},
        {1073741824, "1.0 GiB"},
        {std::pow(1024.0, 4), "1.0 TiB"},
        {std::pow(1024.0, 5), "1.0 PiB"},
        {std::pow(1024.0, 6), "1024.0 PiB"},
        {std::pow(1024.0, 7), "1048576.0 PiB"},
    };
    for (const FormatCase &c : cases)
        EXPECT_EQ(format_transfer_bytes(c.value, 1).toStdString(), c.text) << c.value;
    EXPECT_EQ(format_transfer_bytes(1536, 2).toStdString(), "1.50 KiB");
    EXPECT_EQ(format_transfer_bytes(1536, 0).toStdString(), "2 KiB");
}

TEST(DesktopTransferFormat, NetworkSpeed)
{
    // Below 125000 bytes per second the text uses binary units; from there on it uses decimal
    // bits: 125000 * 8 = 1000000 bits, "1.0 Mbps". Negative zero counts as zero, not as an unknown
    // speed.
    const FormatCase cases[] = {
        {-1, "--"},
        {-0.0001, "--"},
        {std::nan(""), "--"},
        {std::numeric_limits<double>::infinity(), "--"},
        {0, "0 B/s"},
        {-0.0, "0 B/s"},
        {512, "512 B/s"},
        {124999, "122.1 KiB/s"},
        {125000, "1.0 Mbps"},
        {500000, "4.0 Mbps"},
        {124999999, "1000.0 Mbps"},
        {125000000, "1.0 Gbps"},
        {1250000000, "10.0 Gbps"},
    };
    for (const FormatCase &c : cases)
        EXPECT_EQ(format_network_speed(c.value).toStdString(), c.text) << c.value;
}

} // namespace
