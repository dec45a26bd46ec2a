#pragma once

// Seams for the fixed vectors only: the exact binding bytes, and sealing under a given nonce.

#include "native_relay/cloud/cloud_upload_staging.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace vorlen::native::detail {

[[nodiscard]] QByteArray cloud_upload_staging_binding(const CloudUploadStagingIdentity &identity,
                                                      const QString &kind, quint64 index);
[[nodiscard]] QString protect_with_nonce(const QJsonObject &record, const QByteArray &key,
                                         const QByteArray &binding, const QByteArray &nonce);

} // namespace vorlen::native::detail
