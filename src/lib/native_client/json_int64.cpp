#include "native_client/json_int64.h"

#include <cmath>

namespace vorlen::native {

std::optional<std::int64_t> json_int64(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = std::trunc(value.toDouble());
    // -2^63 and 2^63 are exact doubles; every double in [-2^63, 2^63) converts exactly.
    constexpr double kLimit = 9223372036854775808.0;
    if (!std::isfinite(number) || number < -kLimit || number >= kLimit)
        return std::nullopt;
    return static_cast<std::int64_t>(number);
}

} // namespace vorlen::native
