#pragma once

#include <QAbstractListModel>

// Rows arrive with the feature that fills this list; until then the list is empty.
class VaultEntryListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        ObjectIdRole = Qt::UserRole + 1,
        NameRole,
        TypeRole,
        TypeLabelRole,
        DetailRole,
        UpdatedLabelRole,
        VersionLabelRole,
        FolderRole,
        FileRole,
        MetadataAvailableRole,
        SelectedRole,
        PendingDeleteRole,
        ParentObjectIdRole,
        MetadataGenerationRole,
        VaultIntakeUploadRole,
        CheckedRole,
    };
    Q_ENUM(Role)

    explicit VaultEntryListModel(QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
};
