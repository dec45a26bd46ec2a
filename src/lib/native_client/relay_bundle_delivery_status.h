#pragma once

#include <QJsonValue>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace vorlen::desktop::relay {

// One child of a finalize reply that the service refused because the bundle is incomplete.
struct RelayBundleChildDeliveryState
{
    QString child_transfer_id;
    qint32 ordinal = 0;
    QString status; // "pending", "delivered", "failed" or "cancelled"
};

} // namespace vorlen::desktop::relay

namespace vorlen::native {

inline constexpr qsizetype kRelayBundleMaxDeliveryStatuses = 10000;

// The "children" array of a finalize reply, in its order; nothing unless every entry is well
// formed and no id or ordinal repeats.
[[nodiscard]] std::optional<QList<desktop::relay::RelayBundleChildDeliveryState>>
parse_relay_bundle_delivery_statuses(const QJsonValue &value);

} // namespace vorlen::native
