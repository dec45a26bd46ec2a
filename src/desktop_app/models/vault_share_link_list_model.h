#pragma once

#include "desktop_client/vault/vault_share_link.h"

#include <QAbstractListModel>

#include <vector>

// The share links of the active vault.
class VaultShareLinkListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        ShareLinkIdRole = Qt::UserRole + 1,
        TargetObjectIdRole,
        TargetNameRole,
        TargetTypeRole,
        TargetPathRole,
        StatusRole,
        CreatedAtRole,
        ExpiresAtRole,
        ObjectCountRole,
        DownloadCountRole,
        MaxDownloadsRole,
        CanRevokeRole,
        ActiveRole,
    };
    Q_ENUM(Role)

    explicit VaultShareLinkListModel(QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    // An equal list changes nothing; any other list resets.
    void setShareLinks(std::vector<vorlen::desktop::vault::VaultShareLink> links);
    // The first link with the trimmed id; valid only until the next setShareLinks.
    [[nodiscard]] const vorlen::desktop::vault::VaultShareLink *shareLinkById(
        const QString &id) const;

private:
    std::vector<vorlen::desktop::vault::VaultShareLink> m_rows;
};

[[nodiscard]] bool vault_share_link_same_form(const vorlen::desktop::vault::VaultShareLink &a,
    const vorlen::desktop::vault::VaultShareLink &b);
