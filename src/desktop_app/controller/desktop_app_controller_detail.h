#pragma once

#include "native_client/workspace_relay_policy.h"

#include <QJsonValue>

#include <optional>

// Free functions of the desktop controller, kept apart so they can be tested on their own.
namespace desktop_app_controller_detail {

// The relay transfer policy the agent passes on from the service, accepted only when it is
// internally consistent; anything else is no policy.
[[nodiscard]] std::optional<vorlen::native::RelayTransferPolicy>
relay_policy_from_agent_json(const QJsonValue &value);

} // namespace desktop_app_controller_detail
