#pragma once

#include "devservice/core/dev_service.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <functional>

namespace vorlen::devservice {

// The host's own state, guarded by the service's mutex: the listeners' regions, the queued
// faults, the request log and the clock that every concern reads.
struct DevService::State
{
    QStringList regions;
    QHash<QString, QUrl> base_urls;
    QHash<QString, QUrl> block_urls; // each region's block store
    QHash<QString, QList<DevFault>> faults;
    QList<DevRequest> log;

    std::function<std::int64_t()> now = [] { return QDateTime::currentSecsSinceEpoch(); };
};

} // namespace vorlen::devservice
