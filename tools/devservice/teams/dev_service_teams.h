#pragma once

#include "devservice/core/dev_service.h"

#include <QHash>
#include <QList>
#include <QString>

namespace vorlen::devservice {

// The one record of team membership, guarded by the service's mutex. Every route that takes a
// team id asks it; the vault side's view of its teams is made from it after each change.
struct DevService::Teams
{
    struct Membership
    {
        QString id; // the membership id clients name a member by
        QString guid; // empty while an invited e-mail has no account
        QString email; // lower case
        QString role = QStringLiteral("Zazuv");
        QString status = QStringLiteral("invited"); // or "active"
    };

    struct Team
    {
        QString id; // canonical lower-case UUID
        QString name;
        QString owner; // account guid
        QString home_region;
        bool require_same_region_members = false;
        QList<Membership> members; // the owner among them, active
        // Set through /__dev/teams/workspace.
        bool access_ready = true;
        QString open_url;
        // Vault permissions by vault id, then account guid; the grants themselves are the
        // vault's.
        QHash<QString, QHash<QString, QString>> permissions;
    };

    QHash<QString, Team> teams; // by id

    // The membership of an account in a team, active or invited; null when none.
    const Membership *membership_of(const QString &team_id, const QString &guid) const
    {
        const auto team = teams.constFind(team_id);
        if (team == teams.constEnd() || guid.isEmpty())
            return nullptr;
        for (const Membership &m : team->members) {
            if (m.guid == guid)
                return &m;
        }
        return nullptr;
    }

    bool active_member(const QString &team_id, const QString &guid) const
    {
        const Membership *m = membership_of(team_id, guid);
        return m && m->status == QLatin1String("active");
    }
};

} // namespace vorlen::devservice
