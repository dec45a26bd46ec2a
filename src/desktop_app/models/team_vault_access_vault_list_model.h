#pragma once

#include "desktop_client/teams/teams_types.h"

#include <QAbstractListModel>

#include <vector>

// The team vaults that access can be granted to.
class TeamVaultAccessVaultListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        VaultIdRole = Qt::UserRole + 1,
        NameRole,
    };
    Q_ENUM(Role)

    explicit TeamVaultAccessVaultListModel(QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    void setVaults(std::vector<vorlen::desktop::teams::TeamVaultAccessVault> vaults);
    // Points into the rows: valid only until the next setVaults.
    [[nodiscard]] const vorlen::desktop::teams::TeamVaultAccessVault *vaultById(
        const QString &id) const;

private:
    std::vector<vorlen::desktop::teams::TeamVaultAccessVault> m_rows;
};
