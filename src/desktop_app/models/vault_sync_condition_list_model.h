#pragma once

#include "desktop_client/state/desktop_vault_sync_condition.h"

#include <QAbstractListModel>

#include <vector>

// The open Vault Sync conditions the agent reports, in the agent's order, with their display
// texts and whether a failure can be cleared through its queue record.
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
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    // The same ids in the same order change in place, over the span that differs; any other
    // list resets. An equal list emits nothing.
    void setConditions(std::vector<vorlen::desktop::DesktopVaultSyncCondition> conditions);
    // Distinct queue records behind the clearable failures: several conditions of one record
    // are cleared together.
    [[nodiscard]] int clearableFailureCount() const;
    [[nodiscard]] const std::vector<vorlen::desktop::DesktopVaultSyncCondition> &conditions() const
    {
        return m_rows;
    }

private:
    std::vector<vorlen::desktop::DesktopVaultSyncCondition> m_rows;
};

// Severity "failure", trimmed, in any case.
[[nodiscard]] bool vault_sync_condition_is_failure(
    const vorlen::desktop::DesktopVaultSyncCondition &condition);
[[nodiscard]] bool vault_sync_condition_is_clearable_failure(
    const vorlen::desktop::DesktopVaultSyncCondition &condition);
[[nodiscard]] QString vault_sync_condition_severity_text(const QString &severity);
[[nodiscard]] QString vault_sync_condition_title(
    const vorlen::desktop::DesktopVaultSyncCondition &condition);
