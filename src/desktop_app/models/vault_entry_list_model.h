#pragma once

#include "desktop_client/vault/vault_browser.h"

#include <QAbstractListModel>
#include <QSet>

#include <vector>

// The entries of a browsed folder or search result, with the single selection and the checked
// entries marked; a second instance lists the folders of the move destination.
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
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    // An equal list changes nothing; any other list resets.
    void setEntries(std::vector<vorlen::desktop::vault::VaultEntry> entries);
    // The rows source[indices[0]], source[indices[1]], ...; nothing is copied when they already
    // are the rows held.
    void setEntriesFrom(const std::vector<vorlen::desktop::vault::VaultEntry> &source,
        const std::vector<std::size_t> &indices);
    void setSelectedObjectId(QString id);
    void setCheckedObjectIds(const QSet<QString> &ids);
    [[nodiscard]] QString selectedObjectId() const { return m_selectedObjectId; }
    [[nodiscard]] const QSet<QString> &checkedObjectIds() const { return m_checkedObjectIds; }
    // The first row with that id; valid only until the next setEntries.
    [[nodiscard]] const vorlen::desktop::vault::VaultEntry *entryById(const QString &id) const;
    // The first row with that (already trimmed) id, or -1.
    [[nodiscard]] int rowOf(const QString &id) const;
    [[nodiscard]] const std::vector<vorlen::desktop::vault::VaultEntry> &entries() const
    {
        return m_rows;
    }

private:
    std::vector<vorlen::desktop::vault::VaultEntry> m_rows;
    QString m_selectedObjectId;
    QSet<QString> m_checkedObjectIds;
};

// The one-line detail of an entry: delete and intake marks, note or folder label, version,
// update time.
[[nodiscard]] QString vault_entry_detail_text(const vorlen::desktop::vault::VaultEntry &entry);
// True when the agent's JSON forms of the two records are equal.
[[nodiscard]] bool vault_entry_same_form(
    const vorlen::desktop::vault::VaultEntry &a, const vorlen::desktop::vault::VaultEntry &b);
