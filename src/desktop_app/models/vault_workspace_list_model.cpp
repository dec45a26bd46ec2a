#include "desktop_app/models/vault_workspace_list_model.h"
#include "desktop_app/models/workspace_list_rows.h"

#include <QCoreApplication>

using vorlen::desktop::vault::VaultWorkspace;

namespace {

QString storage_text(const VaultWorkspace &w)
{
    return w.storage_workspace_current_size_label.isEmpty()
        ? w.storage_current_size_label
        : w.storage_workspace_current_size_label;
}

} // namespace

QString vault_workspace_detail_text(const VaultWorkspace &w)
{
    const QString &scope = w.scope_label;
    const QString &second = w.secondary;
    // One pass, so a "%1" typed into a label stays as typed.
    if (!scope.isEmpty() && !second.isEmpty())
        return QStringLiteral("%1 - %2").arg(scope, second);
    if (!second.isEmpty())
        return second;
    if (!scope.isEmpty())
        return scope;
    return w.is_shared_scope
        ? QCoreApplication::translate("VaultWorkspaceListModel", "Shared folder")
        : QCoreApplication::translate("VaultWorkspaceListModel", "Vault workspace");
}

bool vault_workspace_same_form(const VaultWorkspace &a, const VaultWorkspace &b)
{
    // Equal records give equal forms; only records that differ need their forms compared.
    return a == b
        || vorlen::desktop::vault::vault_workspace_to_json(a)
        == vorlen::desktop::vault::vault_workspace_to_json(b);
}

VaultWorkspaceListModel::VaultWorkspaceListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int VaultWorkspaceListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant VaultWorkspaceListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.model() != this || index.row() < 0 || index.column() != 0
        || index.row() >= int(m_rows.size()))
        return {};
    const VaultWorkspace &w = m_rows[std::size_t(index.row())];
    switch (role) {
    case WorkspaceIdRole:
        return w.workspace_id;
    case VaultIdRole:
        return w.vault_id;
    case NameRole:
        return w.name;
    case DetailRole:
        return vault_workspace_detail_text(w);
    case KindLabelRole:
        return w.kind_label;
    case ScopeLabelRole:
        return w.scope_label;
    case SecondaryRole:
        return w.secondary;
    case TeamIdRole:
        return w.team_id;
    case SelectedRole:
        return w.workspace_id == m_selectedWorkspaceId;
    case SharedScopeRole:
        return w.is_shared_scope;
    case VaultIntakeRole:
        return w.is_vault_intake;
    case CanWriteRole:
        return w.can_write;
    case StorageTextRole:
        return storage_text(w);
    default:
        return {};
    }
}

QHash<int, QByteArray> VaultWorkspaceListModel::roleNames() const
{
    return {
        { WorkspaceIdRole, QByteArrayLiteral("workspaceId") },
        { VaultIdRole, QByteArrayLiteral("vaultId") },
        { NameRole, QByteArrayLiteral("name") },
        { DetailRole, QByteArrayLiteral("detail") },
        { KindLabelRole, QByteArrayLiteral("kindLabel") },
        { ScopeLabelRole, QByteArrayLiteral("scopeLabel") },
        { SecondaryRole, QByteArrayLiteral("secondary") },
        { TeamIdRole, QByteArrayLiteral("teamId") },
        { SelectedRole, QByteArrayLiteral("selected") },
        { SharedScopeRole, QByteArrayLiteral("sharedScope") },
        { VaultIntakeRole, QByteArrayLiteral("vaultIntake") },
        { CanWriteRole, QByteArrayLiteral("canWrite") },
        { StorageTextRole, QByteArrayLiteral("storageText") },
    };
}

void VaultWorkspaceListModel::setWorkspaces(std::vector<VaultWorkspace> workspaces)
{
    const std::size_t count = workspaces.size();
    if (count == m_rows.size()) {
        bool same = true;
        bool sameIds = true;
        for (std::size_t i = 0; i < count; ++i) {
            if (m_rows[i].workspace_id != workspaces[i].workspace_id)
                sameIds = false;
            if (same && !vault_workspace_same_form(m_rows[i], workspaces[i]))
                same = false;
        }
        if (same)
            return;
        if (sameIds) {
            // Values changed, rows did not: tell the views which roles of which rows.
            std::vector<std::pair<int, QList<int>>> changed;
            for (std::size_t i = 0; i < count; ++i) {
                const VaultWorkspace &o = m_rows[i];
                const VaultWorkspace &n = workspaces[i];
                QList<int> roles;
                if (o.vault_id != n.vault_id)
                    roles.append(VaultIdRole);
                if (o.name != n.name)
                    roles.append(NameRole);
                if (vault_workspace_detail_text(o) != vault_workspace_detail_text(n))
                    roles.append(DetailRole);
                if (o.kind_label != n.kind_label)
                    roles.append(KindLabelRole);
                if (o.scope_label != n.scope_label)
                    roles.append(ScopeLabelRole);
                if (o.secondary != n.secondary)
                    roles.append(SecondaryRole);
                if (o.team_id != n.team_id)
                    roles.append(TeamIdRole);
                if (o.is_shared_scope != n.is_shared_scope)
                    roles.append(SharedScopeRole);
                if (o.is_vault_intake != n.is_vault_intake)
                    roles.append(VaultIntakeRole);
                if (o.can_write != n.can_write)
                    roles.append(CanWriteRole);
                if (storage_text(o) != storage_text(n))
                    roles.append(StorageTextRole);
                if (!roles.isEmpty())
                    changed.emplace_back(int(i), std::move(roles));
            }
            m_rows = std::move(workspaces);
            for (const auto &[row, roles] : changed)
                emit dataChanged(index(row), index(row), roles);
            return;
        }
    }
    beginResetModel();
    m_rows = std::move(workspaces);
    endResetModel();
}

void VaultWorkspaceListModel::setSelectedWorkspaceId(QString id)
{
    if (!move_selected_workspace_id(m_selectedWorkspaceId, std::move(id)))
        return;
    if (!m_rows.empty())
        emit dataChanged(index(0), index(int(m_rows.size()) - 1), { SelectedRole });
}

const VaultWorkspace *VaultWorkspaceListModel::workspaceById(const QString &id) const
{
    return workspace_row_by_id(m_rows, id);
}
