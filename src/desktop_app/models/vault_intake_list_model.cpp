#include "desktop_app/models/vault_intake_list_model.h"

#include "desktop_app/models/vault_activity_list_model.h"

#include <QCoreApplication>

using vorlen::desktop::vault::VaultIntakeSummary;

namespace {

QString tr_intake_model(const char *text)
{
    return QCoreApplication::translate("VaultIntakeListModel", text);
}

} // namespace

namespace vault_model_text {

QString vault_intake_detail(const VaultIntakeSummary &s)
{
    const vorlen::desktop::vault::VaultIntakeSettings &v = s.settings;
    QStringList parts;
    if (v.require_sender_note)
        parts.append(tr_intake_model("Sender note required"));
    if (v.require_access_code)
        parts.append(v.access_code_configured ? tr_intake_model("Access code configured")
                                              : tr_intake_model("Access code required"));
    if (v.require_human_verification)
        parts.append(tr_intake_model("Human verification"));
    if (v.auto_expire)
        parts.append(v.expire_after_days <= 0
                ? tr_intake_model("Auto expire")
                : tr_intake_model("Expires after %1 days").arg(v.expire_after_days));
    if (v.notify_on_upload)
        parts.append(tr_intake_model("Notifications enabled"));
    if (v.allow_directory_uploads)
        parts.append(tr_intake_model("Directory uploads"));
    if (v.max_upload_size_bytes && *v.max_upload_size_bytes > 0)
        parts.append(
            tr_intake_model("Max %1").arg(format_bytes(static_cast<double>(*v.max_upload_size_bytes))));
    return parts.join(QStringLiteral(" - "));
}

} // namespace vault_model_text

bool vault_intake_summary_same_form(const VaultIntakeSummary &a, const VaultIntakeSummary &b)
{
    return a == b
        || vorlen::desktop::vault::vault_intake_summary_to_json(a)
        == vorlen::desktop::vault::vault_intake_summary_to_json(b);
}

VaultIntakeListModel::VaultIntakeListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int VaultIntakeListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant VaultIntakeListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.model() != this || index.row() < 0 || index.column() != 0
        || index.row() >= int(m_rows.size()))
        return {};
    const VaultIntakeSummary &s = m_rows[std::size_t(index.row())];
    switch (role) {
    case VaultIntakeIdRole:
        return s.id;
    case NameRole:
        return s.name.isEmpty() ? tr_intake_model("Vault Intake") : s.name;
    case StatusRole:
        return s.status.isEmpty() ? tr_intake_model("Active") : s.status;
    case RouteLabelRole:
        return s.route_label;
    case MetaLabelRole:
        return s.meta_label;
    case PublicUrlRole:
        return s.public_url;
    case InstructionsRole:
        return s.settings.instructions;
    case DetailRole:
        return vault_model_text::vault_intake_detail(s);
    case ActiveRole:
        return s.status.isEmpty()
            || s.status.compare(QLatin1String("Active"), Qt::CaseInsensitive) == 0;
    default:
        return {};
    }
}

QHash<int, QByteArray> VaultIntakeListModel::roleNames() const
{
    return {
        { VaultIntakeIdRole, QByteArrayLiteral("vaultIntakeId") },
        { NameRole, QByteArrayLiteral("name") },
        { StatusRole, QByteArrayLiteral("status") },
        { RouteLabelRole, QByteArrayLiteral("routeLabel") },
        { MetaLabelRole, QByteArrayLiteral("metaLabel") },
        { PublicUrlRole, QByteArrayLiteral("publicUrl") },
        { InstructionsRole, QByteArrayLiteral("instructions") },
        { DetailRole, QByteArrayLiteral("detail") },
        { ActiveRole, QByteArrayLiteral("active") },
    };
}

void VaultIntakeListModel::setItems(std::vector<VaultIntakeSummary> items)
{
    if (items.size() == m_rows.size()) {
        bool same = true;
        for (std::size_t i = 0; same && i < items.size(); ++i)
            same = vault_intake_summary_same_form(m_rows[i], items[i]);
        if (same)
            return;
    }
    beginResetModel();
    m_rows = std::move(items);
    endResetModel();
}

const VaultIntakeSummary *VaultIntakeListModel::vaultIntakeById(const QString &id) const
{
    const QString wanted = id.trimmed();
    for (const VaultIntakeSummary &row : m_rows) {
        if (row.id == wanted)
            return &row;
    }
    return nullptr;
}
