/*
 * Shows the access entries of one selected vault out of a full list covering any number of vaults.
 * setEntries replaces the full list and setSelectedVaultId changes the filter; both end in
 * rebuildVisibleEntries, which copies the matching entries into the rows that rowCount() and
 * data() read. Both wrap that rebuild in a model reset, which the rebuild itself doesn't signal.
 */
#include "desktop_app/models/team_vault_access_entry_list_model.h"

using namespace vorlen::desktop::teams;

TeamVaultAccessEntryListModel::TeamVaultAccessEntryListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int TeamVaultAccessEntryListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant TeamVaultAccessEntryListModel::data(const QModelIndex &index, int role) const
{
    // Bounds are checked against the visible rows, not the full list: with 5 entries and 2
    // visible, row 2 is already out of range.
    if (!index.isValid() || index.model() != this || index.row() < 0 || index.column() != 0
        || index.row() >= int(m_rows.size()))
        return {};
    const TeamVaultAccessEntry &r = m_rows[std::size_t(index.row())];
    switch (role) {
    case VaultIdRole:
        return r.vault_id;
    case VaultNameRole:
        return r.vault_name;
    case MemberIdRole:
        return r.member_id;
    case MemberEmailRole:
        return r.member_email;
    case MemberStatusRole:
        return r.member_status;
    case MemberStatusLabelRole:
        return team_member_status_label(r.member_status);
    case TeamRoleRole:
        return r.team_role;
    case PermissionRole:
        return r.permission;
    case PermissionLabelRole:
        return r.permission_label;
    case HasTmkGrantRole:
        return r.has_tmk_grant;
    case CanModifyRole:
        return r.can_modify;
    default:
        return {};
    }
}

QHash<int, QByteArray> TeamVaultAccessEntryListModel::roleNames() const
{
    return {
        { VaultIdRole, QByteArrayLiteral("vaultId") },
        { VaultNameRole, QByteArrayLiteral("vaultName") },
        { MemberIdRole, QByteArrayLiteral("memberId") },
        { MemberEmailRole, QByteArrayLiteral("memberEmail") },
        { MemberStatusRole, QByteArrayLiteral("memberStatus") },
        { MemberStatusLabelRole, QByteArrayLiteral("memberStatusLabel") },
        { TeamRoleRole, QByteArrayLiteral("teamRole") },
        { PermissionRole, QByteArrayLiteral("permission") },
        { PermissionLabelRole, QByteArrayLiteral("permissionLabel") },
        { HasTmkGrantRole, QByteArrayLiteral("hasTmkGrant") },
        { CanModifyRole, QByteArrayLiteral("canModify") },
    };
}

void TeamVaultAccessEntryListModel::setEntries(std::vector<TeamVaultAccessEntry> entries)
{
    beginResetModel();
    m_entries = std::move(entries);
    // Filters with the selection already in force, so the chosen vault stays chosen when fresh
    // entries arrive. It must run before endResetModel, when views start reading the new rows.
    rebuildVisibleEntries();
    endResetModel();
}

void TeamVaultAccessEntryListModel::setSelectedVaultId(QString id)
{
    // Trimming comes before the comparison, so with "v1" selected, " v1 " counts as no change and
    // causes no reset, which would cost views their current item and selection.
    id = id.trimmed();
    if (id == m_selectedVaultId)
        return;
    beginResetModel();
    m_selectedVaultId = std::move(id);
    rebuildVisibleEntries();
    endResetModel();
}

void TeamVaultAccessEntryListModel::rebuildVisibleEntries()
{
    // Clearing first means an empty selection leaves no rows, even if some entry has an empty
    // vault id.
    m_rows.clear();
    if (m_selectedVaultId.isEmpty())
        return;
    for (const TeamVaultAccessEntry &entry : m_entries) {
        // Entries for v1, v2, v1 with v1 selected give two rows, in their original order; an id
        // that matches nothing gives none.
        if (entry.vault_id == m_selectedVaultId)
            m_rows.push_back(entry);
    }
}
