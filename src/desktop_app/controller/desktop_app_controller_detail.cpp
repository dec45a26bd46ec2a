#include "desktop_app/controller/desktop_app_controller_detail.h"

namespace desktop_app_controller_detail {

std::optional<vorlen::native::RelayTransferPolicy> relay_policy_from_agent_json(
    const QJsonValue &value)
{
    // The agent forwards the service's own object, so the service reply's strict rules apply.
    return vorlen::native::detail::parse_relay_transfer_policy(value);
}

} // namespace desktop_app_controller_detail
