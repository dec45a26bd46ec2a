/*
 * Declares a filtering list model that keeps the full set of access entries beside the visible
 * subset, so the selected vault can change without the entries being supplied again. Entries and
 * selection may be set in either order.
 */
#pragma once

#include "desktop_client/teams/teams_types.h"

#include <QAbstractListModel>

#include <vector>

// The access rules of the vault chosen in the vault access view; no vault chosen, no rows.
class TeamVaultAccessEntryListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        VaultIdRole = Qt::UserRole + 1,
        VaultNameRole,
        MemberIdRole,
        MemberEmailRole,
        MemberStatusRole,
        MemberStatusLabelRole,
        TeamRoleRole,
        PermissionRole,
        PermissionLabelRole,
        HasTmkGrantRole,
        CanModifyRole,
    };
    Q_ENUM(Role)

    explicit TeamVaultAccessEntryListModel(QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    void setEntries(std::vector<vorlen::desktop::teams::TeamVaultAccessEntry> entries);
    void setSelectedVaultId(QString id);
    [[nodiscard]] QString selectedVaultId() const { return m_selectedVaultId; }

private:
    // Call this only between beginResetModel and endResetModel, since it changes the rows without
    // notifying views.
    void rebuildVisibleEntries();

    // Every entry last supplied, whatever its vault; m_rows holds copies, so a change here shows
    // up only after a rebuild.
    std::vector<vorlen::desktop::teams::TeamVaultAccessEntry> m_entries;
    std::vector<vorlen::desktop::teams::TeamVaultAccessEntry> m_rows; // the visible entries
    // Stored trimmed; empty means that no vault is selected.
    QString m_selectedVaultId;
};
