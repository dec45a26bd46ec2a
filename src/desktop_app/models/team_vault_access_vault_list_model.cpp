/*
 * Offers a list of vaults by id and name, replaced as a whole by setVaults and searched by
 * vaultById.
 */
#include "desktop_app/models/team_vault_access_vault_list_model.h"

using namespace vorlen::desktop::teams;

TeamVaultAccessVaultListModel::TeamVaultAccessVaultListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int TeamVaultAccessVaultListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant TeamVaultAccessVaultListModel::data(const QModelIndex &index, int role) const
{
    // Refuses indexes of other models and rows outside the list, so an empty list yields an empty
    // QVariant for any index.
    if (!index.isValid() || index.model() != this || index.row() < 0 || index.column() != 0
        || index.row() >= int(m_rows.size()))
        return {};
    const TeamVaultAccessVault &r = m_rows[std::size_t(index.row())];
    switch (role) {
    case VaultIdRole:
        return r.vault_id;
    case NameRole:
        return r.name;
    default:
        return {};
    }
}

QHash<int, QByteArray> TeamVaultAccessVaultListModel::roleNames() const
{
    return {
        { VaultIdRole, QByteArrayLiteral("vaultId") },
        { NameRole, QByteArrayLiteral("name") },
    };
}

void TeamVaultAccessVaultListModel::setVaults(std::vector<TeamVaultAccessVault> vaults)
{
    beginResetModel();
    // Replaces the vector's contents, so pointers obtained earlier from vaultById must not be used
    // after this.
    m_rows = std::move(vaults);
    endResetModel();
}

const TeamVaultAccessVault *TeamVaultAccessVaultListModel::vaultById(const QString &id) const
{
    // Trimmed once before the loop; the search then runs in row order, returns the first match and
    // gives null when there is none.
    const QString wanted = id.trimmed();
    for (const TeamVaultAccessVault &row : m_rows) {
        if (row.vault_id == wanted)
            return &row;
    }
    return nullptr;
}
