#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"

namespace vorlen::desktop_agent {

bool CloudRelayQueueAdapter::is_cloud_backed(const QJsonObject &payload)
{
    return payload.value(QStringLiteral("transport_mode")).toString() == QLatin1String("cloud_backed");
}

bool CloudRelayQueueAdapter::is_cloud_aggregate_parent(const QJsonObject &payload)
{
    return payload.value(QStringLiteral("cloud_parent_draft")).toBool()
        || payload.value(QStringLiteral("cloud_recipient_parent")).toBool();
}

} // namespace vorlen::desktop_agent
