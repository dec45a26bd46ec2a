#pragma once

#include <QJsonValue>

#include <cstdint>
#include <optional>

namespace vorlen::native {

// A JSON number as a 64-bit integer, its fraction cut towards zero. Nothing for a value that is
// not a number, is not finite or lies outside the 64-bit range: casting such a double is
// undefined behaviour, so service replies never get that far.
[[nodiscard]] std::optional<std::int64_t> json_int64(const QJsonValue &value);

} // namespace vorlen::native
