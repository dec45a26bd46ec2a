#pragma once

#include <QJsonObject>

// What the window sees of the service's cloud transfer records: allow-listed keys only.
namespace vorlen::desktop::agent_detail {

// One transfer: "transfer_id" as "id" when it is text, then the allowed keys as given.
[[nodiscard]] QJsonObject cloud_transfer_metadata(const QJsonObject &record);
// A page ("transfers" of the object items, "cursor" when the reply has one) or one "transfer".
[[nodiscard]] QJsonObject cloud_transfer_reply_data(const QJsonObject &body);

} // namespace vorlen::desktop::agent_detail
