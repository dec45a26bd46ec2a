#pragma once

#include "native_relay/governor/transfer_resources.h"

#include <QJsonObject>

namespace vorlen::desktop::agent_detail {

// Everything the governor knows about memory, as one self-describing diagnostic object.
QJsonObject transfer_memory_observation(const vorlen::native::TransferResources &governor);

} // namespace vorlen::desktop::agent_detail
