#pragma once

#include "desktop_client/vault/vault_intake_settings.h"

#include <QAbstractListModel>

#include <vector>

// The Vault Intake links of the active vault.
class VaultIntakeListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        VaultIntakeIdRole = Qt::UserRole + 1,
        NameRole,
        StatusRole,
        RouteLabelRole,
        MetaLabelRole,
        PublicUrlRole,
        InstructionsRole,
        DetailRole,
        ActiveRole,
    };
    Q_ENUM(Role)

    explicit VaultIntakeListModel(QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    // An equal list changes nothing; any other list resets.
    void setItems(std::vector<vorlen::desktop::vault::VaultIntakeSummary> items);
    // The first row with the trimmed id; valid only until the next setItems.
    [[nodiscard]] const vorlen::desktop::vault::VaultIntakeSummary *vaultIntakeById(
        const QString &id) const;

private:
    std::vector<vorlen::desktop::vault::VaultIntakeSummary> m_rows;
};

namespace vault_model_text {
// The settings of a Vault Intake in one line.
[[nodiscard]] QString vault_intake_detail(const vorlen::desktop::vault::VaultIntakeSummary &s);
} // namespace vault_model_text

[[nodiscard]] bool vault_intake_summary_same_form(
    const vorlen::desktop::vault::VaultIntakeSummary &a,
    const vorlen::desktop::vault::VaultIntakeSummary &b);
