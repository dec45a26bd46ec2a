#pragma once

#include "devservice/core/dev_service.h"

#include <QHash>
#include <QSet>

namespace vorlen::devservice {

// The account-wide product state of the local service, guarded by the service's mutex.
struct DevService::Product
{
    QHash<QString, QJsonObject> entitlements; // by scope: "" the user, else a team id
    QHash<QString, QJsonObject> settings; // by scope
    QHash<QString, QByteArray> file_passes; // raw reply body by scope
    QHash<QString, QString> pending_email; // by account guid
    QHash<QString, QByteArray> pending_totp; // by account guid
    QSet<QString> moving_region; // account guids
    QSet<QString> deletion_requested; // account guids
    QList<DevRelease> releases;

    QJsonObject entitlements_for(const QString &scope) const
    {
        return entitlements.value(scope,
            { { QStringLiteral("plan"), QStringLiteral("Free") },
                { QStringLiteral("max_file_size"), QStringLiteral("5368709120") },
                { QStringLiteral("resume_enabled"), true },
                { QStringLiteral("max_concurrent_relay_streams"), 4 } });
    }
    QJsonObject settings_for(const QString &scope) const
    {
        return settings.value(scope,
            { { QStringLiteral("client_side_encryption_enabled"), true },
                { QStringLiteral("resumable_transfers_enabled"), true },
                { QStringLiteral("detailed_transfer_tracking_enabled"), false },
                { QStringLiteral("store_file_names_enabled"), false } });
    }
};


} // namespace vorlen::devservice
