/*
 * Serves team members to a view as a flat, read-only list. setMembers replaces the whole list
 * inside a model reset, data() answers one field of one row by role, and roleNames() gives the
 * names under which QML delegates reach those roles. memberById searches the same rows for C++
 * callers.
 */
#include "desktop_app/models/team_member_list_model.h"

using namespace vorlen::desktop::teams;

TeamMemberListModel::TeamMemberListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int TeamMemberListModel::rowCount(const QModelIndex &parent) const
{
    // A list has no nested rows, so a valid parent, meaning a row of the list, has 0 children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant TeamMemberListModel::data(const QModelIndex &index, int role) const
{
    // An index from another model, such as a proxy, is refused because its row number may count in
    // a different order. With 3 rows, row 3 is refused too, and the negative check must precede
    // the cast to size_t, which would wrap.
    if (!index.isValid() || index.model() != this || index.row() < 0 || index.column() != 0
        || index.row() >= int(m_rows.size()))
        return {};
    const TeamMember &r = m_rows[std::size_t(index.row())];
    switch (role) {
    case MemberIdRole:
        return r.member_id;
    case EmailRole:
        return r.email;
    case RoleNameRole:
        return r.role;
    case RoleLabelRole:
        return team_role_label(r.role, r.is_team_owner, false);
    case StatusRole:
        return r.status;
    case StatusLabelRole:
        return team_member_status_label(r.status);
    case TeamOwnerRole:
        return r.is_team_owner;
    case SelfRole:
        return r.is_self;
    case CanEditRoleRole:
        return r.can_edit_role;
    case CanRemoveRole:
        return r.can_remove;
    default:
        return {};
    }
}

QHash<int, QByteArray> TeamMemberListModel::roleNames() const
{
    return {
        { MemberIdRole, QByteArrayLiteral("memberId") },
        { EmailRole, QByteArrayLiteral("email") },
        { RoleNameRole, QByteArrayLiteral("roleName") },
        { RoleLabelRole, QByteArrayLiteral("roleLabel") },
        { StatusRole, QByteArrayLiteral("status") },
        { StatusLabelRole, QByteArrayLiteral("statusLabel") },
        { TeamOwnerRole, QByteArrayLiteral("teamOwner") },
        { SelfRole, QByteArrayLiteral("selfMember") },
        { CanEditRoleRole, QByteArrayLiteral("canEditRole") },
        { CanRemoveRole, QByteArrayLiteral("canRemove") },
    };
}

void TeamMemberListModel::setMembers(std::vector<TeamMember> members)
{
    // The rows may change only between begin and end, so that views drop their old indexes before
    // reading again.
    beginResetModel();
    m_rows = std::move(members);
    endResetModel();
}

const TeamMember *TeamMemberListModel::memberById(const QString &id) const
{
    // Just the argument is trimmed: " m1 " finds a stored "m1". The first match wins, and no match
    // gives null.
    const QString wanted = id.trimmed();
    for (const TeamMember &row : m_rows) {
        if (row.member_id == wanted)
            return &row;
    }
    return nullptr;
}
