/*
 * Turns a VaultOverview into a JSON object whose keys are spelled like the struct's fields, with
 * the summary cards as an array in their given order. Values go out as held, so an empty label
 * becomes an empty string, a zero count becomes 0, and no key is left out.
 * vault_overview_from_json looks up the same keys, so renaming one here means renaming it there
 * too.
 */
#include "desktop_client/vault/vault_overview.h"

#include <QJsonArray>

namespace vorlen::desktop::vault {

QJsonObject vault_overview_to_json(const VaultOverview &v)
{
    // Stays an empty array when there are no cards, so readers find the key either way.
    QJsonArray cards;
    for (const auto &c : v.summary_cards)
        cards.append(QJsonObject{{QStringLiteral("label"), c.label},
                                 {QStringLiteral("value"), c.value},
                                 {QStringLiteral("description"), c.description}});
    QJsonObject o;
    o.insert(QStringLiteral("vault_id"), v.vault_id);
    o.insert(QStringLiteral("display_name"), v.display_name);
    o.insert(QStringLiteral("summary_cards"), cards);
    o.insert(QStringLiteral("folder_count"), v.folder_count);
    o.insert(QStringLiteral("file_count"), v.file_count);
    o.insert(QStringLiteral("object_count"), v.object_count);
    o.insert(QStringLiteral("is_vault_intake"), v.is_vault_intake);
    o.insert(QStringLiteral("is_pending_delete"), v.is_pending_delete);
    o.insert(QStringLiteral("storage_billing_details_visible"), v.storage_billing_details_visible);
    o.insert(QStringLiteral("deleting_at"), v.deleting_at);
    o.insert(QStringLiteral("storage_current_size_label"), v.storage_current_size_label);
    o.insert(QStringLiteral("storage_workspace_current_size_label"),
             v.storage_workspace_current_size_label);
    o.insert(QStringLiteral("storage_included_size_label"), v.storage_included_size_label);
    o.insert(QStringLiteral("storage_overage_size_label"), v.storage_overage_size_label);
    o.insert(QStringLiteral("storage_offering_label"), v.storage_offering_label);
    return o;
}

} // namespace vorlen::desktop::vault
