/*
 * Declares the list model of grant candidates, holding one vector of members that setMembers
 * replaces as a whole. Views read it by role, and C++ code can fetch a whole member by id.
 */
#pragma once

#include "desktop_client/teams/teams_types.h"

#include <QAbstractListModel>

#include <vector>

// The team members as candidates for a vault grant.
class TeamVaultAccessMemberListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        MemberIdRole = Qt::UserRole + 1,
        EmailRole,
        StatusRole,
        StatusLabelRole,
        TeamRoleRole,
        TeamOwnerRole,
        HasVaultKeyMaterialRole,
        // Has no field of its own in the row: data() derives it from the owner flag and the key
        // material flag, so a change to either input must reach the model through setMembers.
        EligibleForGrantRole,
    };
    Q_ENUM(Role)

    explicit TeamVaultAccessMemberListModel(QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    void setMembers(std::vector<vorlen::desktop::teams::TeamVaultAccessMember> members);
    // Points into the rows: valid only until the next setMembers.
    [[nodiscard]] const vorlen::desktop::teams::TeamVaultAccessMember *memberById(
        const QString &id) const;

private:
    std::vector<vorlen::desktop::teams::TeamVaultAccessMember> m_rows;
};
