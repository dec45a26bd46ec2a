/*
 * Lists team members together with what decides whether a vault grant can be offered to them.
 * data() reads most roles straight from the row but works out the status label and grant
 * eligibility on each call, so neither can lag behind the row. setMembers swaps in a new list
 * under a model reset, and memberById searches that list.
 */
#include "desktop_app/models/team_vault_access_member_list_model.h"

using namespace vorlen::desktop::teams;

TeamVaultAccessMemberListModel::TeamVaultAccessMemberListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int TeamVaultAccessMemberListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant TeamVaultAccessMemberListModel::data(const QModelIndex &index, int role) const
{
    // Past this check the row is within 0 to size - 1, which the unchecked vector access below
    // relies on.
    if (!index.isValid() || index.model() != this || index.row() < 0 || index.column() != 0
        || index.row() >= int(m_rows.size()))
        return {};
    const TeamVaultAccessMember &r = m_rows[std::size_t(index.row())];
    switch (role) {
    case MemberIdRole:
        return r.member_id;
    case EmailRole:
        return r.email;
    case StatusRole:
        return r.status;
    case StatusLabelRole:
        return team_member_status_label(r.status);
    case TeamRoleRole:
        return r.team_role;
    case TeamOwnerRole:
        return r.is_team_owner;
    case HasVaultKeyMaterialRole:
        return r.has_vault_key_material;
    case EligibleForGrantRole:
        // Both conditions must hold: a member with key material is eligible, while an owner with
        // it, or a member without it, is not.
        return !r.is_team_owner && r.has_vault_key_material;
    default:
        return {};
    }
}

QHash<int, QByteArray> TeamVaultAccessMemberListModel::roleNames() const
{
    return {
        { MemberIdRole, QByteArrayLiteral("memberId") },
        { EmailRole, QByteArrayLiteral("email") },
        { StatusRole, QByteArrayLiteral("status") },
        { StatusLabelRole, QByteArrayLiteral("statusLabel") },
        { TeamRoleRole, QByteArrayLiteral("teamRole") },
        { TeamOwnerRole, QByteArrayLiteral("teamOwner") },
        { HasVaultKeyMaterialRole, QByteArrayLiteral("hasVaultKeyMaterial") },
        { EligibleForGrantRole, QByteArrayLiteral("eligibleForGrant") },
    };
}

void TeamVaultAccessMemberListModel::setMembers(std::vector<TeamVaultAccessMember> members)
{
    // A full reset, even for an identical list, so views lose their selection on each call.
    beginResetModel();
    m_rows = std::move(members);
    endResetModel();
}

const TeamVaultAccessMember *TeamVaultAccessMemberListModel::memberById(const QString &id) const
{
    // Surrounding spaces in the argument are ignored, but case counts: " m1 " finds "m1" and "M1"
    // does not.
    const QString wanted = id.trimmed();
    for (const TeamVaultAccessMember &row : m_rows) {
        if (row.member_id == wanted)
            return &row;
    }
    return nullptr;
}
