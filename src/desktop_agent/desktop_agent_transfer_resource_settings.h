#pragma once

#include "native_relay/transfer_resources.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace vorlen::desktop::agent_detail {

QString transfer_resource_setting_key();
// The stored limits, or the defaults when the value is absent or unusable.
vorlen::native::TransferResourceLimits
transfer_resource_setting_value(const std::optional<QString> &stored);
// The "transfer_resources" section of the agent snapshot, from one governor snapshot.
QJsonObject transfer_resource_snapshot(const vorlen::native::TransferResources &governor);
int available_cpu_workers();

} // namespace vorlen::desktop::agent_detail
