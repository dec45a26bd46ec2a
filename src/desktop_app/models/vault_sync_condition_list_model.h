#pragma once

#include "desktop_client/state/desktop_vault_sync_condition.h" // h102-controller

#include <QAbstractListModel>

#include <vector> // h102-controller

// Rows arrive with the feature that fills this list; until then the list is empty.
class VaultSyncConditionListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        ConditionIdRole = Qt::UserRole + 1,
        SeverityRole,
        SeverityTextRole,
        CategoryRole,
        ReasonRole,
        TitleRole,
        MessageRole,
        RelativePathRole,
        LocalRelativePathRole,
        LocalPathRole,
        DisplayNameRole,
        QueueIdRole,
        TransferIdRole,
        UpdatedAtRole,
        UpdatedTextRole,
        RetryableRole,
    };
    Q_ENUM(Role)

    explicit VaultSyncConditionListModel(QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;

    void setConditions(std::vector<vorlen::desktop::DesktopVaultSyncCondition> conditions); // h102-controller
    [[nodiscard]] int clearableFailureCount() const; // h102-controller

private:
    std::vector<vorlen::desktop::DesktopVaultSyncCondition> m_conditions; // h102-controller
};
