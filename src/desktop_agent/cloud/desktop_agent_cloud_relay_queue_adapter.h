#pragma once

// valid_admission_mode is the library's; its readers include it through this header.
#include "native_relay/cloud/cloud_transfer_policy.h"

#include <QJsonObject>
#include <QString>

// What the relay runtime reads of a cloud-backed queue payload. The cloud transfer issues
// extend the adapter; these tests read payload keys only.
namespace vorlen::desktop_agent {

class CloudRelayQueueAdapter
{
public:
    CloudRelayQueueAdapter() = delete;

    // "transport_mode" is exactly "cloud_backed".
    [[nodiscard]] static bool is_cloud_backed(const QJsonObject &payload);
    // A cloud sender parent ("cloud_parent_draft") or recipient parent
    // ("cloud_recipient_parent"): never launched itself.
    [[nodiscard]] static bool is_cloud_aggregate_parent(const QJsonObject &payload);
};

} // namespace vorlen::desktop_agent
