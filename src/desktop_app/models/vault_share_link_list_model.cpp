#include "desktop_app/models/vault_share_link_list_model.h"

#include <QCoreApplication>

using vorlen::desktop::vault::VaultShareLink;

namespace {

QString tr_share_link_model(const char *text)
{
    return QCoreApplication::translate("VaultShareLinkListModel", text);
}

} // namespace

bool vault_share_link_same_form(const VaultShareLink &a, const VaultShareLink &b)
{
    return a == b
        || vorlen::desktop::vault::vault_share_link_to_json(a)
        == vorlen::desktop::vault::vault_share_link_to_json(b);
}

VaultShareLinkListModel::VaultShareLinkListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int VaultShareLinkListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant VaultShareLinkListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.model() != this || index.row() < 0 || index.column() != 0
        || index.row() >= int(m_rows.size()))
        return {};
    const VaultShareLink &l = m_rows[std::size_t(index.row())];
    switch (role) {
    case ShareLinkIdRole:
        return l.id;
    case TargetObjectIdRole:
        return l.target_object_id;
    case TargetNameRole:
        return l.target_name.isEmpty() ? tr_share_link_model("Shared object") : l.target_name;
    case TargetTypeRole:
        return l.target_type;
    case TargetPathRole:
        return l.target_path;
    case StatusRole:
        if (!l.status.isEmpty())
            return l.status;
        return l.is_active ? tr_share_link_model("Active") : tr_share_link_model("Inactive");
    case CreatedAtRole:
        return l.created_at;
    case ExpiresAtRole:
        return l.expires_at.isEmpty() ? tr_share_link_model("Never") : l.expires_at;
    case ObjectCountRole:
        return l.object_count;
    case DownloadCountRole:
        return l.download_count;
    case MaxDownloadsRole:
        return l.max_downloads;
    case CanRevokeRole:
        return l.can_revoke;
    case ActiveRole:
        return l.is_active;
    default:
        return {};
    }
}

QHash<int, QByteArray> VaultShareLinkListModel::roleNames() const
{
    return {
        { ShareLinkIdRole, QByteArrayLiteral("shareLinkId") },
        { TargetObjectIdRole, QByteArrayLiteral("targetObjectId") },
        { TargetNameRole, QByteArrayLiteral("targetName") },
        { TargetTypeRole, QByteArrayLiteral("targetType") },
        { TargetPathRole, QByteArrayLiteral("targetPath") },
        { StatusRole, QByteArrayLiteral("status") },
        { CreatedAtRole, QByteArrayLiteral("createdAt") },
        { ExpiresAtRole, QByteArrayLiteral("expiresAt") },
        { ObjectCountRole, QByteArrayLiteral("objectCount") },
        { DownloadCountRole, QByteArrayLiteral("downloadCount") },
        { MaxDownloadsRole, QByteArrayLiteral("maxDownloads") },
        { CanRevokeRole, QByteArrayLiteral("canRevoke") },
        { ActiveRole, QByteArrayLiteral("active") },
    };
}

void VaultShareLinkListModel::setShareLinks(std::vector<VaultShareLink> links)
{
    if (links.size() == m_rows.size()) {
        bool same = true;
        for (std::size_t i = 0; same && i < links.size(); ++i)
            same = vault_share_link_same_form(m_rows[i], links[i]);
        if (same)
            return;
    }
    beginResetModel();
    m_rows = std::move(links);
    endResetModel();
}

const VaultShareLink *VaultShareLinkListModel::shareLinkById(const QString &id) const
{
    const QString wanted = id.trimmed();
    for (const VaultShareLink &row : m_rows) {
        if (row.id == wanted)
            return &row;
    }
    return nullptr;
}
