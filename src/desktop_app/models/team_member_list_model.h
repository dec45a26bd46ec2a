/*
 * Declares the list model for team members, which owns its rows as one vector and offers both
 * role-based access for views and lookup by member id for C++ code. Both read the rows last given
 * to setMembers.
 */
#pragma once

#include "desktop_client/teams/teams_types.h"

#include <QAbstractListModel>

#include <vector>

// The members of the selected team.
class TeamMemberListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        // The first role is 257, just past Qt::UserRole; a new role also needs a case in data()
        // and an entry in roleNames().
        MemberIdRole = Qt::UserRole + 1,
        EmailRole,
        RoleNameRole,
        RoleLabelRole,
        StatusRole,
        StatusLabelRole,
        TeamOwnerRole,
        SelfRole,
        CanEditRoleRole,
        CanRemoveRole,
    };
    Q_ENUM(Role)

    explicit TeamMemberListModel(QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    void setMembers(std::vector<vorlen::desktop::teams::TeamMember> members);
    // Points into the rows: valid only until the next setMembers.
    [[nodiscard]] const vorlen::desktop::teams::TeamMember *memberById(const QString &id) const;

private:
    std::vector<vorlen::desktop::teams::TeamMember> m_rows;
};
