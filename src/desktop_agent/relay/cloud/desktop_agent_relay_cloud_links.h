#pragma once

#include "desktop_client/transfers/desktop_transfer_queue_record.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

namespace vorlen::desktop::agent_detail {

// The cloud link of a transfer: "/dl" on the API origin (its query dropped), the version, the
// locator and the key in the fragment. Version 2 writes "v2", anything else "v1".
[[nodiscard]] QUrl cloud_link_from_credentials(const QUrl &api_origin, const QString &locator,
                                               const QByteArray &key, int version);
// The stored link of a finished cloud send, only when it is a well-formed link for the
// record's API origin made from the locator and key the agent holds; else empty.
[[nodiscard]] QUrl cloud_link_from_local_state(const DesktopTransferQueueRecord &record,
                                               const QJsonObject &local_state,
                                               bool allow_local_http = false);

} // namespace vorlen::desktop::agent_detail
