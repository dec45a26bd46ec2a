#pragma once

#include <QString>

#include <optional>

namespace vorlen::desktop {

// A stored boolean setting as both programs read it: trimmed, any case, "1", "true", "yes",
// "on" or "0", "false", "no", "off"; anything else, or no row, is the default.
[[nodiscard]] bool desktop_setting_bool_value(const std::optional<QString> &stored, bool default_value);

} // namespace vorlen::desktop
