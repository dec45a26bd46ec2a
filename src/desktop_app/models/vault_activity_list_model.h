#pragma once

#include "desktop_client/vault/vault_activity_item.h"

#include <QAbstractListModel>

#include <cstdint>
#include <vector>

// One page of the active vault's activity.
class VaultActivityListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        ActivityIdRole = Qt::UserRole + 1,
        TitleRole,
        BodyRole,
        WhenRole,
        UserEmailRole,
        ObjectKindRole,
        BytesDeltaTextRole,
        TransferActivityRole,
        TargetNameRole,
        DetailRole,
    };
    Q_ENUM(Role)

    explicit VaultActivityListModel(QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    // An equal list changes nothing; any other list resets.
    void setItems(std::vector<vorlen::desktop::vault::VaultActivityItem> items);

private:
    std::vector<vorlen::desktop::vault::VaultActivityItem> m_rows;
};

// Texts the vault list models show: binary units with one decimal, "." as the point.
namespace vault_model_text {
[[nodiscard]] QString format_bytes(double bytes);
[[nodiscard]] QString signed_bytes_delta_text(std::int64_t delta);
[[nodiscard]] QString activity_detail(const vorlen::desktop::vault::VaultActivityItem &item);
} // namespace vault_model_text

[[nodiscard]] bool vault_activity_item_same_form(const vorlen::desktop::vault::VaultActivityItem &a,
    const vorlen::desktop::vault::VaultActivityItem &b);
