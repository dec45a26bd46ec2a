/*
 * Turns a vault's settings and branding into JSON objects. The settings writer nests the branding
 * object and the intake settings inside its own, and the branding writer can also be used alone.
 * Every field is written whatever its value, so a reader finds the same keys for each vault.
 * Nothing is checked or derived here: flags, labels and times go out as the structs hold them.
 */
#include "desktop_client/vault/vault_settings.h"

namespace vorlen::desktop::vault {

// The logo keys are written even when `has_logo` is false, then holding whatever the struct has,
// by default empty texts and "0".
QJsonObject vault_branding_to_json(const VaultBranding &b)
{
    QJsonObject o;
    o.insert(QStringLiteral("vault_id"), b.vault_id);
    o.insert(QStringLiteral("branding_enabled"), b.branding_enabled);
    o.insert(QStringLiteral("branding_display_name"), b.branding_display_name);
    o.insert(QStringLiteral("has_logo"), b.has_logo);
    o.insert(QStringLiteral("logo_url"), b.logo_url);
    o.insert(QStringLiteral("logo_content_type"), b.logo_content_type);
    o.insert(QStringLiteral("logo_size_label"), b.logo_size_label);
    // Sent as text because readers that keep JSON numbers as doubles lose whole values past 2^53:
    // 9007199254740993 would come back as 9007199254740992.
    o.insert(QStringLiteral("logo_size_bytes"),
             QString::number(static_cast<qlonglong>(b.logo_size_bytes)));
    o.insert(QStringLiteral("logo_updated_at"), b.logo_updated_at);
    o.insert(QStringLiteral("logo_updated_at_epoch"),
             QString::number(static_cast<qlonglong>(b.logo_updated_at_epoch)));
    return o;
}

QJsonObject vault_settings_to_json(const VaultSettings &s)
{
    QJsonObject o;
    o.insert(QStringLiteral("vault_id"), s.vault_id);
    o.insert(QStringLiteral("display_name"), s.display_name);
    o.insert(QStringLiteral("is_vault_intake"), s.is_vault_intake);
    o.insert(QStringLiteral("is_team_vault"), s.is_team_vault);
    o.insert(QStringLiteral("updated_at"), s.updated_at);
    o.insert(QStringLiteral("keep_revision_count"), s.keep_revision_count);
    o.insert(QStringLiteral("versioning_enabled"), s.versioning_enabled);
    o.insert(QStringLiteral("soft_delete_grace_days"), s.soft_delete_grace_days);
    o.insert(QStringLiteral("recovery_material_required"), s.recovery_material_required);
    o.insert(QStringLiteral("is_pending_delete"), s.is_pending_delete);
    o.insert(QStringLiteral("storage_billing_details_visible"), s.storage_billing_details_visible);
    o.insert(QStringLiteral("deleting_at"), s.deleting_at);
    o.insert(QStringLiteral("fully_deleted_at"), s.fully_deleted_at);
    // Present for a vault that is no intake vault too; `is_vault_intake` tells the reader which
    // case it has.
    o.insert(QStringLiteral("vault_intake_settings"),
             vault_intake_settings_to_safe_json(s.vault_intake_settings));
    // The nested object carries its own `vault_id` beside the outer one, and nothing here compares
    // the two.
    o.insert(QStringLiteral("branding"), vault_branding_to_json(s.branding));
    o.insert(QStringLiteral("storage_current_size_label"), s.storage_current_size_label);
    o.insert(QStringLiteral("storage_workspace_current_size_label"),
             s.storage_workspace_current_size_label);
    o.insert(QStringLiteral("storage_included_size_label"), s.storage_included_size_label);
    o.insert(QStringLiteral("storage_offering_label"), s.storage_offering_label);
    return o;
}

} // namespace vorlen::desktop::vault
