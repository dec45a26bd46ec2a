/*
 * Writes vault workspaces as JSON, one object per workspace and an array for a list. Apart from
 * the encrypted metadata, every key is written each time, even when its value is empty or false,
 * so a reader need not treat a missing key as a special case.
 */
#include "desktop_client/vault/vault_workspace.h"
#include "desktop_client/transfers/json_list.h"

namespace vorlen::desktop::vault {

QJsonObject vault_workspace_to_json(const VaultWorkspace &w)
{
    QJsonObject o;
    // Availability is narrowed on the way out: it is true just when the record says so and the
    // version is exactly 1. Version 2 with the flag set is written as version 2, available false,
    // so a reader can rely on the flag without knowing the versions.
    o.insert(QStringLiteral("verification_export"),
             QJsonObject{{QStringLiteral("version"), w.verification_export_version},
                         {QStringLiteral("available"),
                          w.verification_export_available && w.verification_export_version == 1}});
    // The keys match the member names, so renaming a key here changes what readers must look for.
    // The order of the inserts has no effect, since QJsonObject keeps its keys sorted.
    o.insert(QStringLiteral("vault_id"), w.vault_id);
    o.insert(QStringLiteral("workspace_id"), w.workspace_id);
    o.insert(QStringLiteral("name"), w.name);
    o.insert(QStringLiteral("label"), w.label);
    o.insert(QStringLiteral("kind_label"), w.kind_label);
    o.insert(QStringLiteral("scope_label"), w.scope_label);
    o.insert(QStringLiteral("secondary"), w.secondary);
    o.insert(QStringLiteral("team_id"), w.team_id);
    o.insert(QStringLiteral("workspace_type"), w.workspace_type);
    o.insert(QStringLiteral("metadata_privacy_mode"), w.metadata_privacy_mode);
    o.insert(QStringLiteral("root_object_id"), w.root_object_id);
    o.insert(QStringLiteral("scope_object_id"), w.scope_object_id);
    o.insert(QStringLiteral("search_scope_object_id"), w.search_scope_object_id);
    o.insert(QStringLiteral("encrypted_names_enabled"), w.encrypted_names_enabled);
    o.insert(QStringLiteral("is_vault_intake"), w.is_vault_intake);
    o.insert(QStringLiteral("is_shared_scope"), w.is_shared_scope);
    o.insert(QStringLiteral("can_write"), w.can_write);
    o.insert(QStringLiteral("is_pending_delete"), w.is_pending_delete);
    o.insert(QStringLiteral("storage_billing_details_visible"), w.storage_billing_details_visible);
    // Written whether or not a delete is pending; the flag is_pending_delete is what says if one
    // is.
    o.insert(QStringLiteral("deleting_at"), w.deleting_at);
    // The flag goes out even when false, so a reader can tell that metadata is absent on purpose.
    o.insert(QStringLiteral("has_encrypted_metadata"), w.has_encrypted_metadata);
    if (w.has_encrypted_metadata)
        o.insert(QStringLiteral("encrypted_metadata"),
                 vault_encrypted_metadata_to_json(w.encrypted_metadata));
    o.insert(QStringLiteral("storage_current_size_label"), w.storage_current_size_label);
    o.insert(QStringLiteral("storage_workspace_current_size_label"),
             w.storage_workspace_current_size_label);
    o.insert(QStringLiteral("storage_included_size_label"), w.storage_included_size_label);
    o.insert(QStringLiteral("storage_offering_label"), w.storage_offering_label);
    o.insert(QStringLiteral("authorization_generation"), w.authorization_generation);
    return o;
}

QJsonArray vault_workspaces_to_json(const std::vector<VaultWorkspace> &workspaces)
{
    // The single-object writer is passed in as the element encoder, so a field added there reaches
    // lists too.
    return encode_json_list(workspaces, vault_workspace_to_json);
}

} // namespace vorlen::desktop::vault
