/*
 * Presents vault activity records as list rows and builds the short texts shown with them. Size
 * and detail texts are made on each read from the raw record, the detail text using the signed
 * size text, which in turn uses the plain one. A new list is compared with the current one by form
 * and resets the model only when something differs.
 */
#include "desktop_app/models/vault_activity_list_model.h"

#include <QCoreApplication>

#include <cmath>

using vorlen::desktop::vault::VaultActivityItem;

namespace vault_model_text {

QString format_bytes(double bytes)
{
    // Zero, negative, infinite and NaN input all end here; the negated comparison is also true for
    // NaN.
    if (!std::isfinite(bytes) || !(bytes > 0))
        return QStringLiteral("0 B");
    if (bytes < 1024.0)
        return QStringLiteral("%1 B").arg(static_cast<qint64>(bytes + 0.5));
    static const char *const kUnits[] = { "KiB", "MiB", "GiB", "TiB", "PiB" };
    double value = bytes / 1024.0;
    int unit = 0;
    // Stops at the last unit, so the index stays inside kUnits and larger sizes become bigger PiB
    // numbers. 1536 bytes give "1.5 KiB", 1,048,576 give "1.0 MiB".
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    // QString::number never uses the locale, so the point is "." everywhere.
    return QStringLiteral("%1 %2").arg(
        QString::number(value, 'f', 1), QString::fromLatin1(kUnits[unit]));
}

QString signed_bytes_delta_text(std::int64_t delta)
{
    if (delta == 0)
        return QStringLiteral("0 B");
    // Converted before negating, because the lowest 64-bit value has no positive counterpart and
    // negating it as an integer would overflow. -2048 gives "-2.0 KiB".
    const double magnitude = delta < 0 ? -static_cast<double>(delta) : static_cast<double>(delta);
    return (delta > 0 ? QStringLiteral("+") : QStringLiteral("-")) + format_bytes(magnitude);
}

QString activity_detail(const VaultActivityItem &item)
{
    // Empty parts are skipped, so no stray separators appear. Kind "file" with a delta of 1536 and
    // no email gives "file - +1.5 KiB".
    QStringList parts;
    if (!item.user_email.isEmpty())
        parts.append(item.user_email);
    if (!item.object_kind.isEmpty())
        parts.append(item.object_kind);
    if (item.bytes_delta != 0)
        parts.append(signed_bytes_delta_text(item.bytes_delta));
    return parts.join(QStringLiteral(" - "));
}

} // namespace vault_model_text

// The cheap comparison goes first; JSON is built only for records that differ. A difference that
// does not reach the JSON counts as none.
bool vault_activity_item_same_form(const VaultActivityItem &a, const VaultActivityItem &b)
{
    return a == b
        || vorlen::desktop::vault::vault_activity_item_to_json(a)
        == vorlen::desktop::vault::vault_activity_item_to_json(b);
}

VaultActivityListModel::VaultActivityListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int VaultActivityListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant VaultActivityListModel::data(const QModelIndex &index, int role) const
{
    // Also refuses indexes that belong to another model, whose rows need not match these.
    if (!index.isValid() || index.model() != this || index.row() < 0 || index.column() != 0
        || index.row() >= int(m_rows.size()))
        return {};
    const VaultActivityItem &a = m_rows[std::size_t(index.row())];
    switch (role) {
    case ActivityIdRole:
        return a.id;
    case TitleRole:
        // An untitled record still gets a readable, translated heading.
        return a.title.isEmpty()
            ? QCoreApplication::translate("VaultActivityListModel", "Vault activity")
            : a.title;
    case BodyRole:
        return a.body;
    case WhenRole:
        return a.when;
    case UserEmailRole:
        return a.user_email;
    case ObjectKindRole:
        return a.object_kind;
    case BytesDeltaTextRole:
        return vault_model_text::signed_bytes_delta_text(a.bytes_delta);
    case TransferActivityRole:
        return a.is_transfer_activity;
    case TargetNameRole:
        return a.display_target_name;
    case DetailRole:
        return vault_model_text::activity_detail(a);
    default:
        return {};
    }
}

QHash<int, QByteArray> VaultActivityListModel::roleNames() const
{
    return {
        { ActivityIdRole, QByteArrayLiteral("activityId") },
        { TitleRole, QByteArrayLiteral("title") },
        { BodyRole, QByteArrayLiteral("body") },
        { WhenRole, QByteArrayLiteral("when") },
        { UserEmailRole, QByteArrayLiteral("userEmail") },
        { ObjectKindRole, QByteArrayLiteral("objectKind") },
        { BytesDeltaTextRole, QByteArrayLiteral("bytesDeltaText") },
        { TransferActivityRole, QByteArrayLiteral("transferActivity") },
        { TargetNameRole, QByteArrayLiteral("targetName") },
        { DetailRole, QByteArrayLiteral("detail") },
    };
}

void VaultActivityListModel::setItems(std::vector<VaultActivityItem> items)
{
    // Rows are compared in order and the loop stops at the first difference. Returning early
    // spares the views a reset, which would cost them their scroll position.
    if (items.size() == m_rows.size()) {
        bool same = true;
        for (std::size_t i = 0; same && i < items.size(); ++i)
            same = vault_activity_item_same_form(m_rows[i], items[i]);
        if (same)
            return;
    }
    beginResetModel();
    m_rows = std::move(items);
    endResetModel();
}
