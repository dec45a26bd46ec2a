#pragma once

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

namespace vorlen::cloud_transfer {

// One of the admission modes the service may grant a cloud sender.
[[nodiscard]] bool valid_admission_mode(const QString &mode);

} // namespace vorlen::cloud_transfer
