/*
 * Shows vault entries as list rows, together with a selected id and a set of checked ids kept
 * outside the entries. Entries come either as a finished list or as picks from a larger one; both
 * ways leave the model untouched when the forms match, and reset it otherwise. Selection and
 * checks signal just their own role and survive a change of entries, so an id may stay marked
 * while no row carries it.
 */
#include "desktop_app/models/vault_entry_list_model.h"

#include <QCoreApplication>

using vorlen::desktop::vault::VaultEntry;

namespace {

// Gives the free functions here the same translation context as the model class.
QString tr_model(const char *text)
{
    return QCoreApplication::translate("VaultEntryListModel", text);
}

} // namespace

// Joins the parts that apply, in a fixed order. A folder pending deletion with no note, no type
// label, version "-" and updated label "Today" reads "Pending delete - Folder - Today".
QString vault_entry_detail_text(const VaultEntry &e)
{
    const bool folder = e.type == QLatin1String("folder");
    QString note = e.note.trimmed();
    // This MIME type only repeats that the entry is a folder; clearing it lets the folder label
    // below take its place.
    if (folder && note == QLatin1String("inode/directory"))
        note.clear();
    QStringList parts;
    if (e.is_pending_delete)
        parts.append(tr_model("Pending delete"));
    if (e.is_vault_intake_upload)
        parts.append(tr_model("Public intake"));
    // A note wins over the type label. An entry that is not a folder and has no note gets neither.
    if (!note.isEmpty()) {
        parts.append(note);
    } else if (folder) {
        const QString label = e.type_label.trimmed();
        parts.append(label.isEmpty() ? tr_model("Folder") : label);
    }
    if (!e.version_label.isEmpty() && e.version_label != QLatin1String("-"))
        parts.append(e.version_label);
    if (!e.updated_label.isEmpty())
        parts.append(e.updated_label);
    return parts.join(QStringLiteral(" - "));
}

bool vault_entry_same_form(const VaultEntry &a, const VaultEntry &b)
{
    // Equal records give equal forms; only records that differ need their forms compared.
    return a == b
        || vorlen::desktop::vault::vault_entry_to_json(a)
        == vorlen::desktop::vault::vault_entry_to_json(b);
}

VaultEntryListModel::VaultEntryListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int VaultEntryListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant VaultEntryListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.model() != this || index.row() < 0 || index.column() != 0
        || index.row() >= int(m_rows.size()))
        return {};
    const VaultEntry &e = m_rows[std::size_t(index.row())];
    switch (role) {
    case ObjectIdRole:
        return e.object_id;
    case NameRole:
        // Keeps a row readable when the entry has no name.
        return e.name.isEmpty() ? tr_model("Encrypted object") : e.name;
    case TypeRole:
        return e.type;
    case TypeLabelRole:
        return e.type_label;
    case DetailRole:
        return vault_entry_detail_text(e);
    case UpdatedLabelRole:
        return e.updated_label;
    case VersionLabelRole:
        return e.version_label;
    case FolderRole:
        return e.type == QLatin1String("folder");
    case FileRole:
        return e.type == QLatin1String("file");
    case MetadataAvailableRole:
        return e.metadata_available;
    case SelectedRole:
        return e.object_id == m_selectedObjectId;
    case PendingDeleteRole:
        return e.is_pending_delete;
    case ParentObjectIdRole:
        return e.parent_object_id;
    case MetadataGenerationRole:
        // Without an envelope there is no generation to show.
        return e.has_encrypted_metadata ? e.encrypted_metadata.metadata_generation : 0;
    case VaultIntakeUploadRole:
        return e.is_vault_intake_upload;
    case CheckedRole:
        // Looked up in the set on read, so checks need no flag in the entries.
        return m_checkedObjectIds.contains(e.object_id);
    default:
        return {};
    }
}

QHash<int, QByteArray> VaultEntryListModel::roleNames() const
{
    return {
        { ObjectIdRole, QByteArrayLiteral("objectId") },
        { NameRole, QByteArrayLiteral("name") },
        { TypeRole, QByteArrayLiteral("type") },
        { TypeLabelRole, QByteArrayLiteral("typeLabel") },
        { DetailRole, QByteArrayLiteral("detail") },
        { UpdatedLabelRole, QByteArrayLiteral("updatedLabel") },
        { VersionLabelRole, QByteArrayLiteral("versionLabel") },
        { FolderRole, QByteArrayLiteral("folder") },
        { FileRole, QByteArrayLiteral("file") },
        { MetadataAvailableRole, QByteArrayLiteral("metadataAvailable") },
        { SelectedRole, QByteArrayLiteral("selected") },
        { PendingDeleteRole, QByteArrayLiteral("pendingDelete") },
        { ParentObjectIdRole, QByteArrayLiteral("parentObjectId") },
        { MetadataGenerationRole, QByteArrayLiteral("metadataGeneration") },
        { VaultIntakeUploadRole, QByteArrayLiteral("vaultIntakeUpload") },
        { CheckedRole, QByteArrayLiteral("checked") },
    };
}

void VaultEntryListModel::setEntries(std::vector<VaultEntry> entries)
{
    // Same length and same forms in the same order means nothing to show anew, so the views keep
    // their place. The stored entries then stay too, even if a field outside the JSON form
    // differs.
    if (entries.size() == m_rows.size()) {
        bool same = true;
        for (std::size_t i = 0; same && i < entries.size(); ++i)
            same = vault_entry_same_form(m_rows[i], entries[i]);
        if (same)
            return;
    }
    beginResetModel();
    m_rows = std::move(entries);
    endResetModel();
}

// Row i becomes source[indices[i]], so indices {2, 0} show the third entry and then the first.
// Indices are not checked and must lie within source.
void VaultEntryListModel::setEntriesFrom(
    const std::vector<VaultEntry> &source, const std::vector<std::size_t> &indices)
{
    // Compares through the indices before copying, so an unchanged pick costs no copies of the
    // entries.
    if (indices.size() == m_rows.size()) {
        bool same = true;
        for (std::size_t i = 0; same && i < indices.size(); ++i)
            same = vault_entry_same_form(m_rows[i], source[indices[i]]);
        if (same)
            return;
    }
    // Built completely before the reset begins, which keeps the time between begin and end down to
    // a move.
    std::vector<VaultEntry> rows;
    rows.reserve(indices.size());
    for (const std::size_t index : indices)
        rows.push_back(source[index]);
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

void VaultEntryListModel::setSelectedObjectId(QString id)
{
    // Object ids in the rows are compared as they are, so only the incoming id is trimmed.
    id = id.trimmed();
    if (id == m_selectedObjectId)
        return;
    m_selectedObjectId = std::move(id);
    // The old and the new row may be anywhere, so the whole range is signalled, limited to this
    // one role. The guard avoids asking for rows of an empty list.
    if (!m_rows.empty())
        emit dataChanged(index(0), index(int(m_rows.size()) - 1), { SelectedRole });
}

void VaultEntryListModel::setCheckedObjectIds(const QSet<QString> &ids)
{
    // Blank ids are dropped, and ids that differ only in outer spaces become one. Comparing the
    // cleaned set means such differences cause no signal.
    QSet<QString> kept;
    for (const QString &id : ids) {
        const QString trimmed = id.trimmed();
        if (!trimmed.isEmpty())
            kept.insert(trimmed);
    }
    if (kept == m_checkedObjectIds)
        return;
    m_checkedObjectIds = std::move(kept);
    if (!m_rows.empty())
        emit dataChanged(index(0), index(int(m_rows.size()) - 1), { CheckedRole });
}

// Null when no row has the id. The pointer leads into m_rows and must not be kept across a call
// that replaces the entries.
const VaultEntry *VaultEntryListModel::entryById(const QString &id) const
{
    const int row = rowOf(id.trimmed());
    return row < 0 ? nullptr : &m_rows[std::size_t(row)];
}

// Searches from the top and returns the first match, or -1; the time grows with the number of
// rows.
int VaultEntryListModel::rowOf(const QString &id) const
{
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].object_id == id)
            return int(i);
    }
    return -1;
}
