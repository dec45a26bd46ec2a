#pragma once

#include "desktop_client/vault/vault_workspace.h"

#include <QAbstractListModel>

#include <vector>

// The vault workspaces the account can open, with the one the window shows marked.
class VaultWorkspaceListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        WorkspaceIdRole = Qt::UserRole + 1,
        VaultIdRole,
        NameRole,
        DetailRole,
        KindLabelRole,
        ScopeLabelRole,
        SecondaryRole,
        TeamIdRole,
        SelectedRole,
        SharedScopeRole,
        VaultIntakeRole,
        CanWriteRole,
        StorageTextRole,
    };
    Q_ENUM(Role)

    explicit VaultWorkspaceListModel(QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    // An equal list changes nothing; the same ids in the same order patch the changed roles
    // of each row; anything else resets.
    void setWorkspaces(std::vector<vorlen::desktop::vault::VaultWorkspace> workspaces);
    void setSelectedWorkspaceId(QString id);
    [[nodiscard]] QString selectedWorkspaceId() const { return m_selectedWorkspaceId; }
    // Points into the rows: valid only until the next setWorkspaces.
    [[nodiscard]] const vorlen::desktop::vault::VaultWorkspace *workspaceById(
        const QString &id) const;
    [[nodiscard]] const std::vector<vorlen::desktop::vault::VaultWorkspace> &workspaces() const
    {
        return m_rows;
    }

private:
    std::vector<vorlen::desktop::vault::VaultWorkspace> m_rows;
    QString m_selectedWorkspaceId;
};

// The workspace's detail line: both labels joined, either one, or a fallback by its kind.
[[nodiscard]] QString vault_workspace_detail_text(
    const vorlen::desktop::vault::VaultWorkspace &workspace);
// True when the agent's JSON forms of the two records are equal.
[[nodiscard]] bool vault_workspace_same_form(const vorlen::desktop::vault::VaultWorkspace &a,
    const vorlen::desktop::vault::VaultWorkspace &b);
