#pragma once

#include <QString>

namespace vorlen::desktop::ui {

// Byte counts and rates as transfer rows show them, always in the C number conventions so a
// row reads the same whatever the user's locale.
[[nodiscard]] QString format_transfer_bytes(double bytes, int decimals);
// "--" for a rate that is unknown (negative) or not a number.
[[nodiscard]] QString format_network_speed(double rate);

} // namespace vorlen::desktop::ui
